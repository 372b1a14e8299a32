// The SPMI driver on the arbiter and PMIC models: transfers and their
// chunks, the arbiter's failures as result codes and records, the command
// refusal, read-modify-write, and interrupt registration and dispatch.
#include <gtest/gtest.h>

#include "board.h"
#include "board_pmic.h"
#include "spmi.h"
#include "sysdrv_test_env.h"

namespace {

// Drives the exported Spmi_* calls against the board models and checks the outcome both in the
// returned codes and in model registers read past the driver. All tests but the open check run
// inside with_spmi, which boots the DAL, resets the driver and hands over one attached, opened
// client. Failures are injected with board_spmi_fail_next and cleared with zeros. Interrupt tests
// change a model input and then give the simulated kernel a point at which to deliver it.
constexpr uint32_t kPonChannel = 1;  // the model's second peripheral

// An ASSERT failing inside body returns from body only, so the detach and the clearing of the
// injected failure still run. One failing here, before body, leaves the lambda and skips the rest.
void with_spmi(const std::function<void(DalDeviceHandle *)> &body) {
  sdt::with_dal([&] {
    spmi_reset_state();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByName(SPMI_DEVICE_NAME, &h), DAL_SUCCESS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->iface->Open(h, 1), DAL_SUCCESS);
    body(h);
    DalDev_Detach(h);
    // A failure still armed would otherwise hit the first transfer of the next test.
    board_spmi_fail_next(0, 0, 0);
  });
}

TEST(Spmi, ReadsTheRevisionBlockAndSplitsLongWritesIntoChunksOfEight) {
  with_spmi([](DalDeviceHandle *h) {
    uint8_t rev[4] = {};
    uint32_t done = 0;
    // Four bytes from 0x0102 end at 0x0105, so rev[2] is register 0x0104 and rev[3] is 0x0105.
    ASSERT_EQ(Spmi_ReadLong(h, 0, 0, 0x0102, rev, 4, &done), SPMI_SUCCESS);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(rev[2], 0x51);
    EXPECT_EQ(rev[3], BOARD_PMIC_MODEL);
    uint8_t data[12];
    for (uint8_t i = 0; i < 12; i++) data[i] = (uint8_t)(0xA0 + i);
    uint32_t before = board_spmi_commands();
    ASSERT_EQ(Spmi_WriteLong(h, 0, 0, 0x0840, data, 12), SPMI_SUCCESS);
    // Twelve bytes go out as 8 and 4, hence two commands. The counter is compared with its earlier
    // value because the read above has already used commands.
    EXPECT_EQ(board_spmi_commands() - before, 2u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(board_pmic_peek(0, 0x0840 + i), 0xA0 + i) << i;
    uint8_t back[12] = {};
    ASSERT_EQ(Spmi_ReadLong(h, 0, 0, 0x0840, back, 12, &done), SPMI_SUCCESS);
    EXPECT_EQ(done, 12u);
    EXPECT_EQ(memcmp(back, data, 12), 0);
  });
}

TEST(Spmi, ArbiterFailuresBecomeTheirResultCodesAndAreRecorded) {
  with_spmi([](DalDeviceHandle *h) {
    uint8_t b = 0;
    EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0840, nullptr, 1, nullptr), SPMI_FAILURE_NULL_DATA);
    // A length of zero is reported with the same code as a null buffer.
    EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0840, &b, 0, nullptr), SPMI_FAILURE_NULL_DATA);
    EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x9900, &b, 1, nullptr), SPMI_FAILURE_NO_CHANNEL);
    uint32_t fi = 0;
    const SpmiFailureRecord *f = spmi_failure_log(&fi);
    EXPECT_EQ(f[fi].transaction.address, 0x9900);
    EXPECT_EQ(f[fi].transaction.result, SPMI_FAILURE_NO_CHANNEL);
    // The high nibble of the vsid is the bus, so 0x10 asks for bus 1 on a board that has only bus
    // 0.
    EXPECT_EQ(Spmi_ReadLong(h, 0x10, 0, 0x0840, &b, 1, nullptr), SPMI_FAILURE_INVALID_BUS);
    struct {
      uint32_t status;
      int bus_error;
      // Each row arms one failure and names the code it must become. With status 0 the outcome
      // hangs on bus_error: a timeout without it, a bus error with it.
      int result;
    } cases[] = {{0, 0, SPMI_FAILURE_TIMEOUT}, {0, 1, SPMI_FAILURE_BUS_ERROR}, {0x3, 0, SPMI_FAILURE_TRANSACTION_DENIED},
                 {0x5, 0, SPMI_FAILURE_TRANSACTION_DROPPED}, {0x9, 0, SPMI_FAILURE_TRANSACTION_FAILED}};
    for (const auto &c : cases) {
      board_spmi_fail_next(1, c.status, c.bus_error);
      EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0840, &b, 1, nullptr), c.result) << c.status;
      // The channel is free again for the next transaction.
      board_spmi_fail_next(0, 0, 0);
      EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0840, &b, 1, nullptr), SPMI_SUCCESS) << c.status;
    }
    // Only the first row times out, so a count of 1 also shows that the other failures and the
    // good reads in between are not counted as timeouts.
    EXPECT_EQ(spmi_result_count(SPMI_FAILURE_TIMEOUT), 1u);
    EXPECT_TRUE(sdt::has_line(sdt::read_log("Spmi Log"), "SPMI Fatal: Timeout while executing SPMI transaction"));
  });
}

TEST(Spmi, CommandsAreRefusedAndReadModifyWriteKeepsTheUnmaskedBits) {
  with_spmi([](DalDeviceHandle *h) {
    // Commands 0 and 3 pass the range check of the DAL layer and are refused by the bus core,
    // while 4 is refused by the check itself. The caller sees one code for both.
    for (uint32_t c : {0u, 3u, 4u}) EXPECT_EQ(Spmi_ExecCommand(h, 0, 0, c), SPMI_FAILURE_COMMAND_NOT_SUPPORTED);
    uint8_t v = 0x3C, back = 0;
    ASSERT_EQ(Spmi_WriteLong(h, 0, 0, 0x0850, &v, 1), SPMI_SUCCESS);
    ASSERT_EQ(Spmi_ReadModifyWriteLongByte(h, 0, 0, 0x0850, 0xA5, 0x0F, &back), SPMI_SUCCESS);
    // The high nibble of 0x3C is kept and the low nibble of 0xA5 put in: 0x30 | 0x05 = 0x35. The
    // read-back is the new value, not the one found before the write.
    EXPECT_EQ(back, 0x35);
    EXPECT_EQ(board_pmic_peek(0, 0x0850), 0x35);
    // A failed read leaves the register and the read-back alone.
    back = 0x77;
    board_spmi_fail_next(1, 0x3, 0);
    EXPECT_EQ(Spmi_ReadModifyWriteLongByte(h, 0, 0, 0x0850, 0xFF, 0xFF, &back), SPMI_FAILURE_TRANSACTION_DENIED);
    EXPECT_EQ(back, 0x77);
    EXPECT_EQ(board_pmic_peek(0, 0x0850), 0x35);
  });
}

// Boots by hand because with_spmi would open the client. The first two calls have a valid handle
// and fail on the opened flag; the null handle is already turned away by the exported function.
TEST(Spmi, ClientsMustOpenTheDeviceFirst) {
  sdt::with_dal([] {
    spmi_reset_state();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByName(SPMI_DEVICE_NAME, &h), DAL_SUCCESS);
    uint8_t b = 0;
    EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0104, &b, 1, nullptr), DAL_ERROR);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0008, 1, [](void *, uint32_t) {}, nullptr), DAL_ERROR);
    EXPECT_EQ(Spmi_ReadLong(nullptr, 0, 0, 0x0104, &b, 1, nullptr), DAL_ERROR);
    ASSERT_EQ(h->iface->Open(h, 1), DAL_SUCCESS);
    EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0104, &b, 1, nullptr), SPMI_SUCCESS);
    DalDev_Detach(h);
  });
}

// The number of calls and the union of the bits are kept apart, so a handler called twice for one
// bit can be told from one called once.
struct hits {
  uint32_t count = 0, bits = 0;
};

void on_irq(void *ctx, uint32_t bits) {
  hits *x = static_cast<hits *>(ctx);
  x->count++;
  x->bits |= bits;
}

// Reads the channel's enable register straight from the model: channel 1 lies at offset 0x1800000
// + 0x1000 = 0x1801000.
uint32_t channel_irq_enable(uint32_t ch) { return board_reg_read32(BOARD_SPMI_BASE + 0x1800000 + ch * 0x1000); }

TEST(Spmi, PowerKeyInterruptReachesItsHandlerAndUnregisteringTheLastDisablesTheChannel) {
  with_spmi([](DalDeviceHandle *h) {
    hits a, b;
    // Identifier 0x0008 is peripheral 8 of slave 0, whose registers are the 0x08xx addresses
    // written below.
    ASSERT_EQ(Spmi_RegisterIsr(h, 0x0008, 0x01, on_irq, &a), SPMI_SUCCESS);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0008, 0x03, on_irq, &b), DAL_ERROR);  // bit 0 is taken
    ASSERT_EQ(Spmi_RegisterIsr(h, 0x0008, 0x02, on_irq, &b), SPMI_SUCCESS);
    EXPECT_EQ(channel_irq_enable(kPonChannel), 1u);
    // The power-on block latches the key's rising edge.
    uint8_t cfg[] = {1, 1, 0};
    ASSERT_EQ(Spmi_WriteLong(h, 0, 0, 0x0811, cfg, 3), SPMI_SUCCESS);
    uint8_t en = 1;
    ASSERT_EQ(Spmi_WriteLong(h, 0, 0, 0x0815, &en, 1), SPMI_SUCCESS);
    board_pmic_power_key(1);
    // Gives the simulated kernel the chance to run the pending interrupt; the counts mean nothing
    // before it.
    kt::preemption_point();
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(a.bits, 1u);
    // Both handlers sit on the same channel, so this shows that dispatch goes by mask bit and not
    // by peripheral alone.
    EXPECT_EQ(b.count, 0u);
    board_pmic_power_key(0);
    kt::preemption_point();
    EXPECT_EQ(a.count, 1u);  // the release is not a rising edge
    ASSERT_EQ(Spmi_UnregisterIsr(h, 0x0008, 0x01), SPMI_SUCCESS);
    // Still enabled, because the second registration holds bit 1.
    EXPECT_EQ(channel_irq_enable(kPonChannel), 1u);
    ASSERT_EQ(Spmi_UnregisterIsr(h, 0x0008, 0x02), SPMI_SUCCESS);
    EXPECT_EQ(channel_irq_enable(kPonChannel), 0u);
    EXPECT_EQ(Spmi_UnregisterIsr(h, 0x0008, 0x02), DAL_ERROR);  // nothing left to match
  });
}

TEST(Spmi, AClientHasEightInterruptSlots) {
  with_spmi([](DalDeviceHandle *h) {
    hits x;
    // One bit each keeps the masks disjoint, so eight registrations on a single peripheral fill
    // all eight slots.
    for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(Spmi_RegisterIsr(h, 0x0008, 1u << i, on_irq, &x), SPMI_SUCCESS) << i;
    // Refused for want of a slot, while the next line is refused for its mask, which is checked
    // before any slot is looked at.
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x00C0, 1, on_irq, &x), DAL_ERROR);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x00C0, 0x100, on_irq, &x), DAL_ERROR);
  });
}

TEST(Spmi, TheFetcherBitOfAPeripheralsChannelIsSetAndCleared) {
  with_spmi([](DalDeviceHandle *h) {
    // For channel 1 this is offset 0x400000 + 0x8000 + 0x4 = 0x408004.
    uint32_t cfg = BOARD_SPMI_BASE + 0x400000 + kPonChannel * 0x8000 + 0x4;
    uint32_t ch = 1;  // asks for the channel back
    ASSERT_EQ(Spmi_ConfigureFetcherChannel(h, 0x0008, 1, &ch), DAL_SUCCESS);
    EXPECT_EQ(ch, kPonChannel);
    EXPECT_EQ(board_reg_read32(cfg) & 1, 1u);
    // The channel output is optional, so null is accepted here.
    ASSERT_EQ(Spmi_ConfigureFetcherChannel(h, 0x0008, 0, nullptr), DAL_SUCCESS);
    EXPECT_EQ(board_reg_read32(cfg) & 1, 0u);
    EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, 0x0099, 1, nullptr), DAL_ERROR);  // no channel
    EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, 0x1008, 1, nullptr), DAL_ERROR);  // no bus 1
  });
}

}  // namespace
