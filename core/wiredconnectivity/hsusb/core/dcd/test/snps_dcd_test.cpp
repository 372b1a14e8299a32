// The controller driver's commands and hard interrupt on the board's USB
// controller: a command's status comes back and the PHY's suspend bit is
// given back after it; the event count moves the write pointer, wrapping at
// the buffer's end, and is handed back to the controller.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "board.h"
#include "board_control.h"
#include "board_up.h"
#include "board_usb.h"
#include "hsu_hal.h"
#include "hsu_min_core.h"
#include "hsu_os.h"
#include "snps_dcd.h"
#include "timetick.h"

namespace {

uint32_t reg(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
void set_reg(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }

// Runs commands and the hard interrupt on a softc that was not attached, so SetUp fills in by hand
// the little they need. The board is declared before the softc and so outlives it.
struct dcd_fixture : ::testing::Test {
  board_up up;
  snps_dcd_softc sc{};
  void SetUp() override {
    hsu_hal_reset_all();
    hsu_hal_init();
    // 4 is kSpeedUnknown; the zero left by sc{} would read as kSpeedLow.
    sc.speed = 4;
    hsu_os_spinlock_init(&sc.int_spinlock);  // as the attach does
  }
};

TEST_F(dcd_fixture, EndpointCommandReturnsItsStatusAndGivesThePhyItsSuspendBack) {
  // Bit 14 is expected to be cleared for good when the PHY was suspended, while bit 3 must
  // survive. A driver that rewrote the whole register instead of changing its own bits would lose
  // bit 3.
  set_reg(SNPS_GUSB2PHYCFG, SNPS_GUSB2PHYCFG_SUSPHY | 1u << 14 | 1u << 3);
  uint16_t status = 0;
  const uint32_t trb = BOARD_DDR_BASE + 0x01F00000u;
  // 0x406 is the Start Transfer command word. The TRB's address goes in as the second of the three
  // parameter words and is looked for in DEPCMDPAR1 below.
  ASSERT_EQ(snps_dcd_write_ep_command(&sc, 5, 0x406 | SNPS_CMD_ACTIVE, 0, trb, 0, &status), 0);
  EXPECT_EQ(status & 0x7F, 5u) << "Start Transfer's resource";
  EXPECT_EQ(reg(SNPS_DEPCMDPAR1(5)), trb);
  EXPECT_EQ(reg(SNPS_GUSB2PHYCFG), SNPS_GUSB2PHYCFG_SUSPHY | 1u << 3) << "suspend back, companions cleared";
  // A PHY that was awake stays as it was.
  set_reg(SNPS_GUSB2PHYCFG, 1u << 14);
  // With the suspend bit clear beforehand, bit 14 has to stay set, unlike in the first case. The
  // null status pointer shows that a caller may ignore the command's status.
  ASSERT_EQ(snps_dcd_write_ep_command(&sc, 2, 0x402 | SNPS_CMD_ACTIVE, 1, 0, 0, nullptr), 0);
  EXPECT_EQ(reg(SNPS_GUSB2PHYCFG), 1u << 14);
  EXPECT_EQ(snps_dcd_write_general_command(&sc, 0x402 | SNPS_CMD_ACTIVE, 20), 0);
  EXPECT_EQ(reg(SNPS_DGCMDPAR), 20u);
}

TEST_F(dcd_fixture, HardInterruptMovesTheWritePointerByTheCountAndWraps) {
  const uint32_t phys = BOARD_DDR_BASE + 0x01F00000u;
  uint8_t *virt = static_cast<uint8_t *>(board_phys_to_host(phys, 16));
  // Sixteen bytes hold four events of 4 bytes, small enough to wrap with six. The read and write
  // pointers both start at virt, so each later position is the sum of the counts modulo 16.
  sc.event_buffer = snps_dcd_event_buffer{virt, phys, nullptr, 16, virt + 16, virt, virt};
  // Nothing enables the controller in this test, so it is told by hand where the same buffer lies
  // and how long it is.
  set_reg(SNPS_GEVNTADRLO(0), phys);
  set_reg(SNPS_GEVNTSIZ(0), 16);
  EXPECT_EQ(snps_dcd_intr(&sc), 0) << "nothing to do";
  // 0x502 is Set Transfer Resource (0x402) with the kCmdIoc bit (0x100), so each command posts one
  // 4-byte completion event. The ASSERT leaves only the lambda; the test goes on after a failed
  // command.
  auto events = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(snps_dcd_write_ep_command(&sc, 4, 0x502 | SNPS_CMD_ACTIVE, 0, 0, 0, nullptr), 0);
  };
  events(3);
  EXPECT_EQ(snps_dcd_intr(&sc), 1);
  EXPECT_EQ(sc.event_buffer.wr, virt + 12);
  EXPECT_EQ(reg(SNPS_GEVNTCOUNT(0)), 0u) << "the count is handed back";
  events(3);
  EXPECT_EQ(snps_dcd_intr(&sc), 1);
  // The second count of 12 takes the offset to 12 + 12 = 24, and 24 % 16 = 8.
  EXPECT_EQ(sc.event_buffer.wr, virt + 8) << "past the end, wrapped by the size";
  EXPECT_EQ(sc.soft_events, 0u);
}

}  // namespace

// ---- attach and bring-up ---------------------------------------------------

namespace {

uint32_t wrap_reg(uint32_t off) { return board_reg_read32(BOARD_USB_WRAPPER_BASE + off); }

constexpr uint32_t kDma = BOARD_DDR_BASE + 0x01E00000u, kDmaSize = 0x10000u;

// Leaves the attach to each test, so that a test can change the DMA window or preset registers
// first.
struct bringup_fixture : ::testing::Test {
  board_up up;
  snps_dcd_softc sc{};
  void SetUp() override {
    hsu_hal_reset_all();
    hsu_hal_init();
    sc.dma_phys = kDma;
    sc.dma_size = kDmaSize;
  }
  // Runs even when an ASSERT ended the test early or the test has already detached, so it relies
  // on detach accepting a detached softc.
  void TearDown() override { snps_usb3_dcd_detach(&sc); }
  // Waits for the event buffer to hold n more bytes than it did (the model
  // posts from the USB/IP side too), up to a generous bound.
  bool wait_count(uint32_t bytes) {
    // The bound is a number of yields, not a time. These tests do not run the hard interrupt, so
    // nothing hands the count back and it grows by 4 for each event; waiting for 12 means three
    // events.
    for (int i = 0; i < 2000000 && reg(SNPS_GEVNTCOUNT(0)) < bytes; i++) std::this_thread::yield();
    return reg(SNPS_GEVNTCOUNT(0)) >= bytes;
  }
  // Reads the raw word at an index from the buffer's start, not from the read pointer, so index 0
  // is the first event only while the controller has started at the beginning and has not wrapped.
  uint32_t event(uint32_t index) { return reinterpret_cast<const uint32_t *>(sc.event_buffer.virt)[index]; }
};

TEST_F(bringup_fixture, AttachBuildsTheEndpointRecordsAndTheEventBuffer) {
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_ATTACHED);
  EXPECT_EQ(sc.speed, 2u) << "high-speed PHY";
  EXPECT_EQ(sc.num_eps, BOARD_USB_PHYS_EPS);
  EXPECT_EQ(sc.num_in_eps, BOARD_USB_IN_EPS);
  struct row { uint8_t n, logical, fifo, in, types, ring; };
  // The rows follow n = 2 * logical + in: 14 is endpoint 7 OUT and 15 is endpoint 7 IN. An IN
  // endpoint's FIFO has its logical number, while the OUT rows all have FIFO 0. A types value of
  // 0x0F admits four pipe types, endpoint 0's 0x01 just one.
  const row rows[] = {{0, 0, 0, 0, 0x01, 2}, {1, 0, 0, 1, 0x01, 3}, {2, 1, 0, 0, 0x0F, 9},
                      {3, 1, 1, 1, 0x0F, 3}, {14, 7, 0, 0, 0x0F, 9}, {15, 7, 7, 1, 0x0F, 3}};
  for (const row &r : rows) {
    const snps_dcd_ep &ep = sc.eps[r.n];
    SCOPED_TRACE(r.n);
    EXPECT_EQ(ep.phys_num, r.n);
    EXPECT_EQ(ep.logical_num, r.logical);
    EXPECT_EQ(ep.fifo_num, r.fifo);
    EXPECT_EQ(ep.is_in, r.in);
    EXPECT_EQ(ep.allowed_types, r.types);
    EXPECT_EQ(ep.ring_size, r.ring);
    EXPECT_EQ(ep.sc, &sc);
  }
  EXPECT_EQ(sc.event_buffer.size, BOARD_USB_PHYS_EPS * 80u);
  EXPECT_EQ(sc.event_buffer.phys % 256, 0u);
  EXPECT_EQ(sc.event_buffer.end, sc.event_buffer.virt + sc.event_buffer.size);
  EXPECT_EQ(sc.event_buffer.rd, sc.event_buffer.virt);
  // The refused second attach must leave the first one intact, since the detach below still has
  // everything to give back.
  EXPECT_EQ(snps_usb3_dcd_attach(&sc, &sc), SNPS_DCD_EATTACHED);
  // Detach gives it all back; a second detach is harmless.
  EXPECT_EQ(snps_usb3_dcd_detach(&sc), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_DETACHED);
  EXPECT_EQ(sc.eps, nullptr);
  EXPECT_EQ(snps_usb3_dcd_detach(&sc), 0);
}

TEST_F(bringup_fixture, AttachWithoutDmaMemoryFailsAndLeavesItDetached) {
  sc.dma_size = 100;  // less than the event buffer
  EXPECT_EQ(snps_usb3_dcd_attach(&sc, &sc), SNPS_DCD_ENOMEM);
  EXPECT_EQ(sc.state, SNPS_STATE_DETACHED);
  EXPECT_EQ(sc.eps, nullptr);
  // The second attach runs on the same softc, so it succeeds only if the failed one left nothing
  // behind that blocks it.
  sc.dma_size = kDmaSize;
  EXPECT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0) << "and may attach again";
}

TEST_F(bringup_fixture, AttachHoldsTheBusResourcesUntilDetach) {
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  ASSERT_NE(sc.mem_res, nullptr);
  ASSERT_NE(sc.irq_res, nullptr);
  EXPECT_EQ(sc.mem_res->base, BOARD_USB_BASE) << "the controller's registers";
  EXPECT_EQ(sc.irq_res->base, HSU_OS_BUS_CORE_IRQ);
  EXPECT_EQ(snps_usb3_dcd_detach(&sc), 0);
  EXPECT_EQ(sc.mem_res, nullptr);
  EXPECT_EQ(sc.irq_res, nullptr);
}

// Endpoint 0's rings fit, its setup packet's 8 bytes do not: the driver lets
// go of the controller, a later enable is refused, and it attaches again.
TEST_F(bringup_fixture, NoRoomForTheSetupPacketDetachesTheDriver) {
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  // Cuts the window to what attach has already used plus 64 bytes, so that the shortage shows up
  // during enable and not during attach.
  sc.dma_size = sc.dma_used + 2 * 32;
  EXPECT_EQ(snps_dcd_ops_enable(&sc, 0), SNPS_DCD_EATTACHED);
  EXPECT_EQ(sc.state, SNPS_STATE_DETACHED);
  EXPECT_EQ(sc.eps, nullptr);
  EXPECT_EQ(sc.mem_res, nullptr);
  EXPECT_EQ(sc.dma_nblocks, 0u) << "every block given back";
  EXPECT_EQ(reg(SNPS_DEVTEN), 0u) << "no events from a driver that let go";
  EXPECT_EQ(snps_dcd_ops_enable(&sc, 0), SNPS_DCD_ENOTENABLED);
  // Disabling a driver that has let go is accepted but must not lift its state back to attached,
  // which the next check makes sure of.
  EXPECT_EQ(snps_dcd_ops_disable(&sc), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_DETACHED);
  sc.dma_size = kDmaSize;
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  EXPECT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
}

TEST_F(bringup_fixture, EnableProgramsCoreEventsAndEndpointZeroButWaitsForEnumeration) {
  // Presetting the bits to ones makes fields that enable must clear visible. The GCTL value
  // shifted right by 19 can only become 2 if the old ones are removed, not just ORed over.
  set_reg(SNPS_GCTL, 0xFFFFFFFFu);
  set_reg(SNPS_GSBUSCFG1, 0xFFFu);
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_ENABLED);
  EXPECT_EQ(reg(SNPS_DCFG), 1u << 17 | 1u << 22) << "high speed, address 0, one receive buffer, LPM, interrupter 0";
  EXPECT_EQ(reg(SNPS_GSBUSCFG0), 0x0Eu);
  EXPECT_EQ(reg(SNPS_GSBUSCFG1), 0x0FFu);
  const uint32_t gctl = reg(SNPS_GCTL);
  EXPECT_EQ(gctl & 1u, 1u);
  EXPECT_EQ(gctl & (3u << 6 | 1u << 8 | 1u << 3 | 1u << 16), 0u);
  EXPECT_EQ((gctl >> 12) & 3, 2u) << "device port";
  EXPECT_EQ(gctl >> 19, 2u);
  EXPECT_EQ(wrap_reg(0x808) & 2u, 2u);
  EXPECT_EQ(wrap_reg(BOARD_USB_DBM_RESET), 0u) << "DBM out of reset";
  EXPECT_EQ(reg(SNPS_GEVNTADRLO(0)), sc.event_buffer.phys);
  EXPECT_EQ(reg(SNPS_GEVNTADRHI(0)), 0u);
  // The plain size is expected, so the SNPS_GEVNTSIZ_MASK bit has to be clear as well.
  EXPECT_EQ(reg(SNPS_GEVNTSIZ(0)), sc.event_buffer.size) << "unmasked";
  // The wrapper holds its own copy of the event buffer's address and size, which must agree with
  // the controller's.
  EXPECT_EQ(wrap_reg(0x260), sc.event_buffer.phys);
  EXPECT_EQ(wrap_reg(0x268), sc.event_buffer.size);
  EXPECT_EQ(reg(SNPS_DEVTEN), 0x277u);
  const uint32_t dctl = reg(SNPS_DCTL);
  EXPECT_EQ((dctl >> 20) & 0xF, 8u);
  EXPECT_EQ((dctl >> 24) & 0x1F, 7u);
  EXPECT_EQ(dctl & (SNPS_DCTL_RUN_STOP | SNPS_DCTL_LINK_REQUEST_MASK), 0u) << "not running: enumeration not allowed";
  // The connect is remembered rather than lost: allow_enumeration carries it out later, and
  // pre_reconfig can drop it.
  EXPECT_EQ(sc.vbus_connect_pending, 1u);
  // Bits 0 and 1 are physical endpoints 0 and 1, the two directions of endpoint 0.
  EXPECT_EQ(reg(SNPS_DALEPENA), 3u);
  EXPECT_EQ(wrap_reg(0x80C), 0u);
  // Endpoint 0 OUT waits with its setup TRB.
  ASSERT_NE(sc.eps[0].rings, nullptr);
  const snps_trb &t = sc.eps[0].rings[0].trbs[0];
  EXPECT_EQ(t.buf_lo, sc.setup_phys);
  EXPECT_EQ(t.size_sts, 64u) << "8 bytes rounded up to a whole control packet";
  // HWO hands the TRB to the controller; the test for the first setup packet sees it cleared again
  // once the packet has landed.
  EXPECT_EQ(t.ctrl & (SNPS_TRB_HWO | SNPS_TRB_TYPE_MASK), SNPS_TRB_HWO | 2u << SNPS_TRB_TYPE_SHIFT);
  EXPECT_EQ(reg(SNPS_GEVNTCOUNT(0)), 0u);
}

TEST_F(bringup_fixture, AllowedEnumerationConnectsAndTheFirstSetupPacketLands) {
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  EXPECT_EQ(snps_dcd_ops_vbus_connect(&sc), SNPS_DCD_ENOTENABLED) << "not enabled yet";
  ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(reg(SNPS_GEVNTCOUNT(0)), 0u) << "VBUS alone does not connect";
  ASSERT_EQ(snps_dcd_ops_allow_enumeration(&sc), 0);
  EXPECT_EQ(sc.vbus_connect_pending, 0u);
  EXPECT_NE(reg(SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u);
  EXPECT_EQ(wrap_reg(BOARD_USB_HS_PHY_CTRL) & (1u << 20 | 1u << 28), 1u << 20 | 1u << 28);
  ASSERT_TRUE(wait_count(12));
  EXPECT_EQ(event(0), 1u | 1u << 8) << "USB reset first";
  EXPECT_EQ(event(1), 1u | 2u << 8) << "then connection done";
  // In an endpoint event bit 0 is clear, bits 1 to 5 hold the physical endpoint and bits 6 to 9
  // the event type. 0x40 is therefore endpoint 0 OUT with type 1; the mask drops the status bits
  // above.
  EXPECT_EQ(event(2) & 0x3FFu, (uint32_t)(1u << 6)) << "XferComplete of endpoint 0 OUT: the setup packet";
  EXPECT_EQ(sc.eps[0].rings[0].trbs[0].ctrl & SNPS_TRB_HWO, 0u);
  const uint8_t get_device_desc[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  EXPECT_EQ(memcmp(sc.setup_buf, get_device_desc, 8), 0);
  // Addressing and configuration as the core drives them.
  ASSERT_EQ(snps_dcd_ops_set_address_state(&sc, 0x85, 1), 0);
  // Only the low seven bits of 0x85 may reach the address field, which starts at bit 3: 0x85 &
  // 0x7F = 5.
  EXPECT_EQ((reg(SNPS_DCFG) >> 3) & 0x7F, 5u);
  EXPECT_EQ(sc.state, SNPS_STATE_ADDRESSED);
  EXPECT_EQ(wrap_reg(0x210) & 1u, 0u) << "not SuperSpeed";
  uint16_t frame = 0;
  snps_dcd_get_frame_number(&sc, &frame);
  EXPECT_EQ(frame, 5u);
  // Configuration 0 means not configured, so the device stays in the addressed state until a
  // nonzero value arrives.
  EXPECT_EQ(snps_dcd_ops_set_config_state(&sc, 0), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_ADDRESSED);
  EXPECT_EQ(snps_dcd_ops_set_config_state(&sc, 1), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_CONFIGURED);
  // Disallowing lets go of the bus only for a bound core; without one it
  // only forgets the permission.
  snps_dcd_ops_disallow_enumeration(&sc);
  EXPECT_NE(reg(SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u) << "no core bound";
  EXPECT_EQ(sc.enum_allowed, 0u);
  hsu_min_core core{};
  ASSERT_EQ(hsu_min_core_register(&core, &sc), 0);
  // The permission is already gone after the first call, yet this second call must still clear
  // run/stop now that a core is bound.
  snps_dcd_ops_disallow_enumeration(&sc);
  EXPECT_EQ(reg(SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u);
  EXPECT_EQ(sc.enum_allowed, 0u);
}

TEST_F(bringup_fixture, PreReconfigDropsAPendingConnect) {
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
  ASSERT_EQ(sc.vbus_connect_pending, 1u);
  EXPECT_EQ(snps_dcd_pre_reconfig(&sc), 0);
  // Permission alone must not start the controller: with the pending connect dropped,
  // allow_enumeration has nothing to carry out.
  ASSERT_EQ(snps_dcd_ops_allow_enumeration(&sc), 0);
  EXPECT_EQ(reg(SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u);
}

TEST_F(bringup_fixture, ReEnableDiscardsEventsOfTheEarlierRun) {
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
  // Set directly, so that enable connects by itself and leaves no connect pending.
  sc.enum_allowed = 1;
  ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
  ASSERT_TRUE(wait_count(8)) << "the connection's reset";
  // Shut down with the events unread, then a host reset while the
  // controller is down: none of it may reach the next run.
  ASSERT_EQ(snps_dcd_ops_disable(&sc), 0);
  EXPECT_EQ(sc.state, SNPS_STATE_ATTACHED);
  EXPECT_EQ(reg(SNPS_DEVTEN), 0u);
  EXPECT_NE(reg(SNPS_GEVNTSIZ(0)) & SNPS_GEVNTSIZ_MASK, 0u);
  EXPECT_EQ(reg(SNPS_DALEPENA), 0u);
  EXPECT_EQ(sc.eps[0].rings, nullptr);
  // Dropping and raising VBUS plays the host's reset while the driver is disabled.
  ASSERT_EQ(board_control_command("vbus 0"), "OK");
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  set_reg(SNPS_DCTL, reg(SNPS_DCTL) & ~SNPS_DCTL_RUN_STOP);
  ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
  ASSERT_TRUE(wait_count(8));
  // event() reads from the start of the buffer, so this also requires that the new run writes from
  // there again. 0x101 is a reset and 0x201 the connection done.
  EXPECT_EQ(event(0), 1u | 1u << 8) << "the new run starts with its own reset";
  EXPECT_EQ(event(1), 1u | 2u << 8);
}

TEST_F(bringup_fixture, SetSelProgramsTheDeepestAcceptedExitLatency) {
  struct row { uint32_t accept; uint8_t data[6]; uint32_t param; };
  const row rows[] = {
      {1u << 12 | 1u << 10, {10, 20, 30, 0, 100, 0}, 100},  // U2 wins over U1
      {1u << 12, {10, 20, 30, 0, 126, 0}, 0},               // above 125: 0
      {1u << 12, {10, 20, 30, 0, 125, 0}, 125},
      {1u << 10, {10, 20, 30, 0, 100, 0}, 20},              // U1PEL
      {0, {10, 20, 30, 0, 100, 0}, 0},
  };
  for (const row &r : rows) {
    // A nonzero start value proves that an expected 0 was really written.
    set_reg(SNPS_DGCMDPAR, 0xFFFF);
    set_reg(SNPS_DCTL, r.accept);
    EXPECT_EQ(snps_usb3_dcd_ioctl(&sc, SNPS_IOCTL_SET_SEL, const_cast<uint8_t *>(r.data)), 0);
    EXPECT_EQ(reg(SNPS_DGCMDPAR), r.param) << r.accept;
    EXPECT_EQ(reg(SNPS_DGCMD) & 0xFF, 0x02u) << "set periodic parameters";
  }
  EXPECT_EQ(snps_usb3_dcd_ioctl(&sc, SNPS_IOCTL_SET_SEL, nullptr), SNPS_DCD_EINVAL);
  EXPECT_EQ(snps_usb3_dcd_ioctl(&sc, 0x1D, nullptr), 0);
  // A request that is known but not supported gets a code of its own, distinct from the
  // SNPS_DCD_EINVAL of the unknown 0x55.
  EXPECT_EQ(snps_usb3_dcd_ioctl(&sc, SNPS_IOCTL_SET_ISOCH_DELAY, nullptr), SNPS_DCD_ENOTSUP);
  EXPECT_EQ(snps_usb3_dcd_ioctl(&sc, 0x55, nullptr), SNPS_DCD_EINVAL);
}

TEST_F(bringup_fixture, TestModeAndU1U2Fields) {
  // Sets all of DCTL except run/stop and soft reset, which would start or reset the controller.
  // Bits that a call should clear or leave alone can then be told apart.
  set_reg(SNPS_DCTL, 0xFFFFFFFFu & ~SNPS_DCTL_RUN_STOP & ~SNPS_DCTL_SOFT_RESET);
  snps_dcd_ops_set_test_mode(&sc, 0x14);
  // The field is four bits wide and starts at 0xF, so reading 4 shows that it was cleared first
  // and that 0x14 was cut to its low four bits.
  EXPECT_EQ((reg(SNPS_DCTL) >> 1) & 0xF, 4u);
  snps_dcd_set_u1u2_init(&sc, 0);
  EXPECT_EQ(reg(SNPS_DCTL) & (1u << 9 | 1u << 11), 0u);
  EXPECT_EQ(reg(SNPS_DCTL) & (1u << 10 | 1u << 12), 1u << 10 | 1u << 12) << "accept bits untouched";
  snps_dcd_set_u1u2_init(&sc, 1);
  EXPECT_EQ(reg(SNPS_DCTL) & (1u << 9 | 1u << 11), 1u << 9 | 1u << 11);
}

}  // namespace
