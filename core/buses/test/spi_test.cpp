// The SPI stack against the serial-core model: loopback below and at the
// BAM threshold, the register-map device, the bounded wait, and the zubo
// calls' per-application handles.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board_yub.h"
#include "bus_test_env.h"
#include "dal.h"
#include "memheap.h"
#include "spi.h"
#include "spi_dev.h"
#include "spi_log.h"
#include "sysdrv_test_env.h"
#include "vekt.h"
#include "zubo_test_app.h"

namespace {

// Attaches and opens SPI device 1 for one scope, then closes and detaches in the destructor, in
// that order. A failed attach or open is only recorded here, because a constructor cannot end the
// test; h stays null if the attach fills nothing in, so the tests check d.h before using it.
struct device {
  DalDeviceHandle *h = nullptr;
  device() {
    EXPECT_EQ(DalDev_AttachById(DALDEVICEID_SPI_DEVICE_1, &h), 0);
    if (h) {
      EXPECT_EQ(h->iface->Open(h, 1), 0);
    }
  }
  ~device() {
    if (!h) return;
    h->iface->Close(h);
    DalDev_Detach(h);
  }
};

// Value initialisation leaves the fields not set here at zero. Tests change single fields of the
// returned copy before they hand it to the driver.
SpiConfig config(uint32_t cs) {
  SpiConfig c{};
  c.hz = 1000000;
  c.bits_per_word = 8;
  c.cs_index = cs;
  c.word10 = 1;
  return c;
}

// Buffers in board RAM, where the BAM can reach them.
struct ram {
  // Owned by this object and freed in the destructor. A copy would free the same block twice, so
  // helpers take ram by reference.
  uint8_t *p;
  explicit ram(uint32_t n) : p(static_cast<uint8_t *>(sys_malloc(n))) { memset(p, 0, n); }
  ~ram() { sys_free(p); }
};

TEST(Spi, LoopbackBelowTheThresholdUsesTheFifosAndAtItBam) {
  // The body is a lambda returning void, so a failed ASSERT leaves the lambda and the destructors
  // of device and ram still run on the way out.
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    ASSERT_EQ(DalSpi_ConfigureDevice(d.h, &c), 0);
    // 63 is the last length below the BAM threshold and 64 the first at it, so DalSpi_LastUsedBam
    // has to answer 0, 1 and 1 over the three rounds.
    for (uint32_t len : {63u, 64u, 300u}) {
      ram tx(len), rx(len);
      // The step of 7 is odd, so the pattern does not repeat within 256 bytes, and adding len
      // shifts it from round to round: it starts at 63, then 64, then 44 (300 modulo 256).
      for (uint32_t i = 0; i < len; i++) tx.p[i] = (uint8_t)(i * 7 + len);
      board_bus_event ev[1];
      // A take with room for 0 events, made before the transfer, so that the take afterwards can
      // be expected to return exactly len. ev is there to give it a valid pointer.
      board_yub_bus_take(BOARD_YUB_SPI_BASE, ev, 0);
      EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, len, rx.p, len), (int)SPI_TRANSFER_DONE) << len;
      EXPECT_EQ(memcmp(tx.p, rx.p, len), 0) << len;
      EXPECT_EQ(DalSpi_LastUsedBam(d.h), len >= 64 ? 1 : 0) << len;
      // Eight spare entries let surplus bus traffic show up as a count above len, where a buffer
      // of exactly len would hide it.
      std::vector<board_bus_event> bus(len + 8);
      EXPECT_EQ(board_yub_bus_take(BOARD_YUB_SPI_BASE, bus.data(), len + 8), len);
      EXPECT_EQ(bus[len - 1].byte, tx.p[len - 1]);
      // On the loopback chip select the byte driven out and the byte sampled on the way in are the
      // same. Looking at the last event also shows that the bytes reached the bus in buffer order.
      EXPECT_EQ(bus[len - 1].miso, tx.p[len - 1]);
    }
  });
}

// Words wider than a byte: the counts are in words, every byte still moves
// (block mode below the threshold, BAM at it).
TEST(Spi, SixteenBitWordsEchoEveryByte) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    c.bits_per_word = 16;
    ASSERT_EQ(DalSpi_ConfigureDevice(d.h, &c), 0);
    // 8 bytes make 4 words and 64 bytes make 32, yet the bus record is expected to hold 8 and 64
    // events, one for each byte and not for each word.
    for (uint32_t len : {8u, 64u}) {
      ram tx(len), rx(len);
      for (uint32_t i = 0; i < len; i++) tx.p[i] = (uint8_t)(0xA0 + i);
      board_bus_event ev[1];
      board_yub_bus_take(BOARD_YUB_SPI_BASE, ev, 0);
      EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, len, rx.p, len), (int)SPI_TRANSFER_DONE) << len;
      EXPECT_EQ(memcmp(tx.p, rx.p, len), 0) << len;
      std::vector<board_bus_event> bus(len + 8);
      EXPECT_EQ(board_yub_bus_take(BOARD_YUB_SPI_BASE, bus.data(), len + 8), len) << len;
    }
  });
}

TEST(Spi, RegisterMapDeviceAnswersItsRegisters) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    SpiConfig c = config(BOARD_SPI_CS_REGMAP);
    ASSERT_EQ(DalSpi_ConfigureDevice(d.h, &c), 0);
    ram tx(3), rx(3);
    // Bit 0x80 set in the first byte makes this a read. That byte carries the register address, so
    // the answer arrives one position later, in rx.p[1].
    tx.p[0] = 0x80 | BOARD_SPI_REGMAP_WHOAMI;
    ASSERT_EQ(DalSpi_Transfer(d.h, tx.p, 3, rx.p, 3), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(rx.p[1], BOARD_SPI_REGMAP_WHOAMI_VALUE);
    // With bit 0x80 clear this is a write starting at register 0x20. The address moves on after
    // each data byte, so 0x5C lands in 0x20 and 0x5D in 0x21.
    tx.p[0] = 0x20;
    tx.p[1] = 0x5C;
    tx.p[2] = 0x5D;
    ASSERT_EQ(DalSpi_Transfer(d.h, tx.p, 3, rx.p, 3), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(board_spi_regmap_get(0x20), 0x5C);
    EXPECT_EQ(board_spi_regmap_get(0x21), 0x5D);
  });
}

TEST(Spi, AStalledCoreEndsTheTransferWithTheTimeOutAndTheQueueMovesOn) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    DalSpi_ConfigureDevice(d.h, &c);
    ram tx(16), rx(16);
    // While the core is stalled the transfer cannot finish, so the synchronous call must come back
    // by its own time limit and report a failure.
    board_yub_stall(BOARD_YUB_SPI_BASE, 1);
    EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 16, rx.p, 16), (int)SPI_TRANSFER_FAILED);
    board_yub_stall(BOARD_YUB_SPI_BASE, 0);
    // The receive buffer started out zeroed and the failed transfer sent only zeros, so 0x42 in
    // rx.p[0] can come only from the second transfer.
    tx.p[0] = 0x42;
    EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 16, rx.p, 16), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(rx.p[0], 0x42);
  });
}

// Shared by the asynchronous tests and cleared by the loopback constructor. A state of 0 stands
// for a context that has not been called back; g_calls counts callbacks, so a second one for the
// same context would show.
uint32_t g_states[16], g_calls;
void on_state(uint32_t state, void *ctx) {
  // ctx is an index cast to a pointer, not an address, and a null ctx is index 0. Nothing checks
  // the range here, so callers must keep it below 16.
  g_states[reinterpret_cast<uintptr_t>(ctx)] = state;
  g_calls++;
}

// Twelve asynchronous transfers queue (contexts 0 to 11); a thirteenth is refused.
void fill_queue(DalDeviceHandle *h, const ram &tx, const ram &rx) {
  // Callers stall the core and start with an empty queue. On a running core finished transfers
  // could free slots while this loop adds more, and the thirteenth might then be accepted.
  for (uintptr_t i = 0; i < 12; i++)
    EXPECT_EQ(DalSpi_TransferAsync(h, tx.p, 8, rx.p, 8, on_state, reinterpret_cast<void *>(i)),
              (int)SPI_TRANSFER_QUEUED);
  EXPECT_EQ(DalSpi_TransferAsync(h, tx.p, 8, rx.p, 8, on_state, nullptr), (int)SPI_QUEUE_FULL);
}

// A loopback device with 8-byte buffers and the callback records cleared.
struct loopback {
  device d;
  // Members are destroyed in reverse order, so these buffers are freed before the device is
  // closed. A test must therefore let its queued transfers finish before the object goes out of
  // scope.
  ram tx{8}, rx{8};
  loopback() {
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    if (d.h) DalSpi_ConfigureDevice(d.h, &c);
    g_calls = 0;
    for (uint32_t &st : g_states) st = 0;
  }
};

TEST(Spi, TwelveTransfersQueueAndAThirteenthIsRefusedWhileTheyWait) {
  bst::run([] {
    loopback lb;
    // A reference, because a copied device would close and detach the same handle a second time.
    device &d = lb.d;
    ASSERT_NE(d.h, nullptr);
    ram &tx = lb.tx, &rx = lb.rx;
    board_yub_stall(BOARD_YUB_SPI_BASE, 1);
    fill_queue(d.h, tx, rx);
    // Neither queueing nor the refusal calls back: the refused caller learns of it from the return
    // value alone.
    EXPECT_EQ(g_calls, 0u);
    // Released: the work loop runs them all, in order, on its own thread.
    board_yub_stall(BOARD_YUB_SPI_BASE, 0);
    // Polls in steps of 10 ms for at most 100 rounds, about a second, and stops as soon as the
    // twelfth callback is in.
    for (int i = 0; i < 100 && g_calls < 12; i++) vekt_timer_sleep_nondeferrable(VEKT_COUNTS_PER_MS * 10);
    EXPECT_EQ(g_calls, 12u);
    // Twelve calls in total and a final state in each of the twelve contexts together mean one
    // callback per transfer.
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(g_states[i], SPI_TRANSFER_DONE) << i;
    EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 8, rx.p, 8), (int)SPI_TRANSFER_DONE);
  });
}

// Views the handle's interface table as the SPI one, which gives the tests the calls that take or
// return transfer ids. The handle must belong to an SPI device.
const SpiInterface *spi(DalDeviceHandle *h) { return reinterpret_cast<const SpiInterface *>(h->iface); }

void let_run() { vekt_timer_sleep_nondeferrable(VEKT_COUNTS_PER_MS * 10); }

TEST(Spi, CancelEndsTheQueuedTransfersAndLeavesTheRunningOneToTheWorkLoop) {
  bst::run([] {
    loopback lb;
    device &d = lb.d;
    ASSERT_NE(d.h, nullptr);
    ram &tx = lb.tx, &rx = lb.rx;
    EXPECT_EQ(spi(d.h)->CancelTransfer(d.h), 0);  // nothing scheduled
    board_yub_stall(BOARD_YUB_SPI_BASE, 1);
    uint32_t ids[4];
    for (uintptr_t i = 0; i < 4; i++)
      ASSERT_EQ(spi(d.h)->StartTransferAsync(d.h, tx.p, 8, rx.p, 8, on_state, reinterpret_cast<void *>(i), &ids[i]),
                (int)SPI_TRANSFER_QUEUED);
    // The first transfer has to be running before the cancel. Cancelled earlier, it could still be
    // waiting in the queue and be ended with the others, and the count of 3 below would not hold.
    for (int i = 0; i < 100 && spi(d.h)->GetTransferStatus(d.h, ids[0]) != (int)SPI_TRANSFER_RUNNING; i++) let_run();
    ASSERT_EQ(spi(d.h)->GetTransferStatus(d.h, ids[0]), (int)SPI_TRANSFER_RUNNING);
    EXPECT_EQ(DalSpi_CancelTransfer(d.h), 0);
    // Checked without waiting: the callbacks of the three queued transfers have run by the time
    // the cancel returns, and context 0 is not among them.
    EXPECT_EQ(g_calls, 3u);
    for (uint32_t i = 1; i < 4; i++) {
      EXPECT_EQ(g_states[i], SPI_TRANSFER_FAILED) << i;
      EXPECT_EQ(spi(d.h)->GetTransferStatus(d.h, ids[i]), (int)SPI_TRANSFER_FAILED) << i;
    }
    board_yub_stall(BOARD_YUB_SPI_BASE, 0);
    for (int i = 0; i < 100 && g_calls < 4; i++) let_run();
    EXPECT_EQ(g_calls, 4u);
    // Whether the running transfer ends as done or failed is left open; what matters is that its
    // callback delivered some state, 0 being the cleared value.
    EXPECT_NE(g_states[0], 0u);
    // The queue's count survived: twelve fit again, and a thirteenth does not.
    board_yub_stall(BOARD_YUB_SPI_BASE, 1);
    fill_queue(d.h, tx, rx);
    // Ids are handed out in sequence. The four transfers above took ids[0] to ids[0] + 3, so the
    // first one from fill_queue is ids[0] + 4.
    for (int i = 0; i < 100 && spi(d.h)->GetTransferStatus(d.h, ids[0] + 4) != (int)SPI_TRANSFER_RUNNING; i++)
      let_run();
    EXPECT_EQ(DalSpi_CancelTransfer(d.h), 0);
    board_yub_stall(BOARD_YUB_SPI_BASE, 0);
    // 4 callbacks from the first part plus 12 from the refilled queue make 16: an accepted
    // transfer calls back once, whether it was cancelled or run. The contexts 0 to 11 are reused,
    // so the count is what tells.
    for (int i = 0; i < 100 && g_calls < 16; i++) let_run();
    EXPECT_EQ(g_calls, 16u);
    tx.p[0] = 0x5A;
    EXPECT_EQ(spi(d.h)->WriteRead(d.h, tx.p, 8, rx.p, 8, &ids[0]), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(rx.p[0], 0x5A);
    EXPECT_EQ(spi(d.h)->Write(d.h, tx.p, 8, &ids[0]), (int)SPI_TRANSFER_DONE);
  });
}

// The queue's twelve slots are reused in turn: a transfer's status is read
// while its slot holds it, and a reused slot answers 7 for the old id.
TEST(Spi, TransferStatusOfAReusedSlotIsUnknown) {
  bst::run([] {
    loopback lb;
    ASSERT_NE(lb.d.h, nullptr);
    uint32_t ids[13];
    // Thirteen transfers go through twelve slots, so the last one takes over the slot of ids[0],
    // while ids[1] to ids[12] still hold theirs.
    for (uint32_t &id : ids)
      ASSERT_EQ(spi(lb.d.h)->WriteRead(lb.d.h, lb.tx.p, 8, lb.rx.p, 8, &id), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(spi(lb.d.h)->GetTransferStatus(lb.d.h, ids[0]), (int)SPI_TRANSFER_UNKNOWN);
    EXPECT_EQ(spi(lb.d.h)->GetTransferStatus(lb.d.h, ids[1]), (int)SPI_TRANSFER_DONE);
    EXPECT_EQ(spi(lb.d.h)->GetTransferStatus(lb.d.h, ids[12]), (int)SPI_TRANSFER_DONE);
  });
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Spi, TheLogWritesErrorsFromLevelTwoAndInformationFromLevelFour) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    ram tx(4), rx(4);
    EXPECT_EQ(spi_log_level(), 2u);  // the board data's "LOGGING_LEVEL"
    EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 4, rx.p, 4), (int)SPI_TRANSFER_DONE);
    // A device without board data fails its initialisation: an error.
    DalDeviceHandle *none = nullptr;
    // The attach is expected to fail, and the test looks at the log line it leaves behind rather
    // than at its result. The handle is detached only if one was returned.
    DalDev_AttachById(0x20000B9, &none);
    if (none) DalDev_Detach(none);
    std::vector<std::string> lines = sdt::read_log("SPI_Log");
    EXPECT_TRUE(has_line(lines, "ERROR Spi_DeviceInit: Error in initialization of SPI driver, device=0x20000b9"));
    EXPECT_FALSE(has_line(lines, "INFO "));
    // Levels above the highest are limited to it: 9 is stored as 5.
    spi_log_set_level(9);
    EXPECT_EQ(spi_log_level(), 5u);
    EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 4, rx.p, 4), (int)SPI_TRANSFER_DONE);
    lines = sdt::read_log("SPI_Log");
    EXPECT_TRUE(has_line(lines, "INFO Added TX id"));
    EXPECT_TRUE(has_line(lines, "INFO Transfer("));
    spi_log_set_level(1);
    DalDev_AttachById(0x20000B9, &none);
    if (none) DalDev_Detach(none);
    // Reading the log also consumes it. The ERROR line from the first failed attach was taken by
    // an earlier read, so this one shows what the second attach wrote at level 1.
    EXPECT_FALSE(has_line(sdt::read_log("SPI_Log"), "ERROR "));
  });
}

size_t count_lines(const std::vector<std::string> &lines, const std::string &text) {
  size_t n = 0;
  // Adds 0 or 1 per line, so a line containing the text twice counts once.
  for (const std::string &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// The last detach deinitialises the device (and says so); the next attach
// finds it ready and it moves data again.
TEST(Spi, TheLastDetachDeinitialisesAndTheNextAttachWorks) {
  bst::run([] {
    // The device goes out of scope at the end of each round, which makes that detach the last one
    // and forces the next round to initialise again.
    for (int round = 0; round < 2; round++) {
      device d;
      ASSERT_NE(d.h, nullptr);
      spi_log_set_level(4);  // over the board data's, read at each initialisation
      SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
      ASSERT_EQ(DalSpi_ConfigureDevice(d.h, &c), 0);
      ram tx(8), rx(8);
      tx.p[3] = (uint8_t)(0x30 + round);
      EXPECT_EQ(DalSpi_Transfer(d.h, tx.p, 8, rx.p, 8), (int)SPI_TRANSFER_DONE) << round;
      EXPECT_EQ(rx.p[3], 0x30 + round);
    }
    // Read after the loop, since the second round's line is written only when its device is
    // destroyed.
    std::vector<std::string> lines = sdt::read_log("SPI_Log");
    EXPECT_EQ(count_lines(lines, "INFO DE-INITIALIZED, Device=0x2000048"), 2u);
  });
}


// The device layer on its own (no DAL device attached), with and without
// command-element lists.
TEST(SpiDevice, ABatchWithCommandDescriptorsIsQueuedWholeAndWaitedForOnce) {
  bst::run([] {
    // With no device attached the test creates the log itself, under the name that read_log is
    // given below.
    ULogHandle log = nullptr;
    ASSERT_EQ(ULogFront_CreateLog(&log, "SPI_Log", 8192, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                  ULOG_LOCK_OS),
              ULOG_SUCCESS);
    spi_props props{};
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    // Starts at a value no call here should report, so the 3 checked after the batch must have
    // been written by it.
    uint32_t done = 7;
    for (uint8_t cmd : {0, 1}) {
      // Read afresh in each pass, so that only cmd_desc differs from the board data. It has to be
      // changed before SpiDevice_Init receives the properties.
      ASSERT_EQ(SpiDevProp_GetDevCfg(DALDEVICEID_SPI_DEVICE_1, &props), 0u);
      spi_log_set_level(4);  // over the board data's
      props.cmd_desc = cmd;
      spi_dev *dev = nullptr;
      ASSERT_EQ(SpiDevice_Init(&props, &dev), 0u);
      ASSERT_EQ(SpiDevice_SetPowerState(dev, 2), 0u);
      ram tx(120), rx(120);
      for (uint32_t i = 0; i < 120; i++) tx.p[i] = (uint8_t)(i * 13 + cmd);
      // 40 bytes each, 120 together: the batch goes through BAM.
      SpiBatchTransfer list[3] = {{rx.p, 40, tx.p, 40}, {rx.p + 40, 40, tx.p + 40, 40}, {rx.p + 80, 40, tx.p + 80, 40}};
      // Empties the log so that the callback counts below cover this batch alone.
      sdt::read_log("SPI_Log");
      board_bus_event ev[1];
      board_yub_bus_take(BOARD_YUB_SPI_BASE, ev, 0);
      EXPECT_EQ(SpiDevice_BatchTransfer(dev, list, 3, &c, &done), 0u) << (int)cmd;
      EXPECT_EQ(done, 3u);
      // The elements sit at offsets 0, 40 and 80, so one comparison over 120 bytes covers all
      // three and the seams between them.
      EXPECT_EQ(memcmp(tx.p, rx.p, 120), 0) << (int)cmd;
      EXPECT_TRUE(SpiDevice_LastUsedBam(dev));
      std::vector<board_bus_event> bus(130);
      EXPECT_EQ(board_yub_bus_take(BOARD_YUB_SPI_BASE, bus.data(), 130), 120u);
      std::vector<std::string> lines = sdt::read_log("SPI_Log");
      // Each element's data ends its transfer on both pipes.
      EXPECT_EQ(count_lines(lines, "INFO spiDeviceBamCallBack: Write Tag Callback"), 3u) << (int)cmd;
      EXPECT_EQ(count_lines(lines, "INFO spiDeviceBamCallBack: Read Tag Callback"), 3u) << (int)cmd;
      // With command descriptors one is queued for each element, 3 in all; without them the line
      // must not appear.
      EXPECT_EQ(count_lines(lines, "INFO spiDeviceBamQueueCmdDescs: Cmd Desc Queued"), cmd ? 3u : 0u) << (int)cmd;
      // A single transfer after the batch starts from a clean core.
      memset(rx.p, 0, 120);
      // The device layer takes the receive buffer before the transmit buffer, the reverse of
      // DalSpi_Transfer. The batch elements above follow the same order.
      EXPECT_EQ(SpiDevice_WriteRead(dev, &c, rx.p, 64, tx.p, 64), 0u);
      EXPECT_EQ(memcmp(tx.p, rx.p, 64), 0);
      SpiDevice_SetPowerState(dev, 0);
      EXPECT_EQ(SpiDevice_DeInit(dev), 0u);
    }
    spi_dev *dev = nullptr;
    ASSERT_EQ(SpiDevProp_GetDevCfg(DALDEVICEID_SPI_DEVICE_1, &props), 0u);
    ASSERT_EQ(SpiDevice_Init(&props, &dev), 0u);
    // An element without a buffer in either direction. Counted as one element it gives the no-data
    // error; with a count of 0 the same list is an empty batch.
    SpiBatchTransfer one = {nullptr, 0, nullptr, 0};
    EXPECT_EQ(SpiDevice_BatchTransfer(nullptr, &one, 1, &c, &done), SPIDEV_ERR_NULL);
    EXPECT_EQ(SpiDevice_BatchTransfer(dev, nullptr, 1, &c, &done), SPIDEV_ERR_NULL_LIST);
    EXPECT_EQ(SpiDevice_BatchTransfer(dev, &one, 1, &c, nullptr), SPIDEV_ERR_NULL_LIST);
    EXPECT_EQ(SpiDevice_BatchTransfer(dev, &one, 0, &c, &done), SPIDEV_ERR_EMPTY_BATCH);
    EXPECT_EQ(SpiDevice_BatchTransfer(dev, &one, 1, &c, &done), SPIDEV_ERR_NO_DATA);
    // done still held 3 from the last good batch, so a rejected batch also resets the count.
    EXPECT_EQ(done, 0u);
    SpiDevice_DeInit(dev);
  });
}

// Transfer lengths around the block size (16 bytes), the BAM threshold (64)
// and the FIFO size (128), each run after a BAM transfer and after a block
// one: the core must leave each mode ready for the other.
TEST(SpiDevice, EveryLengthMovesAfterABamTransferAndAfterABlockOne) {
  bst::run([] {
    const uint32_t kLengths[] = {1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 127, 128, 129};
    // 200 bytes go through BAM and 4 through block mode, which gives the two starting conditions.
    const uint32_t kBefore[] = {200, 4};
    struct mode {
      uint8_t irq, cmd;
    };
    SpiConfig c = config(BOARD_SPI_CS_LOOPBACK);
    // Four modes, two preceding lengths and thirteen lengths make 104 pairs. One device serves the
    // 26 pairs of a mode, so whatever a transfer leaves in the core carries over to the next.
    for (mode m : {mode{1, 1}, mode{1, 0}, mode{0, 1}, mode{0, 0}}) {
      spi_props props{};
      ASSERT_EQ(SpiDevProp_GetDevCfg(DALDEVICEID_SPI_DEVICE_1, &props), 0u);
      props.irq_mode = m.irq;
      props.cmd_desc = m.cmd;
      spi_dev *dev = nullptr;
      ASSERT_EQ(SpiDevice_Init(&props, &dev), 0u);
      ASSERT_EQ(SpiDevice_SetPowerState(dev, 2), 0u);
      ram tx(256), rx(256);
      for (uint32_t before : kBefore)
        for (uint32_t len : kLengths) {
          SCOPED_TRACE(testing::Message() << "irq " << (int)m.irq << " cmd " << (int)m.cmd << ", " << len
                                          << " bytes after " << before);
          for (uint32_t i = 0; i < 256; i++) tx.p[i] = (uint8_t)(i * 11 + len + before);
          memset(rx.p, 0, 256);
          EXPECT_EQ(SpiDevice_WriteRead(dev, &c, rx.p, before, tx.p, before), 0u);
          EXPECT_EQ(SpiDevice_LastUsedBam(dev), before >= 64);
          EXPECT_EQ(memcmp(tx.p, rx.p, before), 0);
          // The preceding transfer filled up to 200 bytes of rx. Without this clearing its data
          // would trip the check of rx.p[len] below.
          memset(rx.p, 0, 256);
          board_bus_event ev[1];
          board_yub_bus_take(BOARD_YUB_SPI_BASE, ev, 0);
          // Sending from tx.p + 1 gives the transfer an unaligned source, and data that differs at
          // each position from the preceding transfer's. The longest run ends at offset 130, well
          // inside the 256 bytes.
          EXPECT_EQ(SpiDevice_WriteRead(dev, &c, rx.p, len, tx.p + 1, len), 0u);
          EXPECT_EQ(SpiDevice_LastUsedBam(dev), len >= 64);
          EXPECT_EQ(memcmp(tx.p + 1, rx.p, len), 0);
          EXPECT_EQ(rx.p[len], 0) << "nothing past the end";
          std::vector<board_bus_event> bus(len + 8);
          EXPECT_EQ(board_yub_bus_take(BOARD_YUB_SPI_BASE, bus.data(), len + 8), len);
        }
      SpiDevice_SetPowerState(dev, 0);
      EXPECT_EQ(SpiDevice_DeInit(dev), 0u);
    }
  });
}

TEST(ZuboSpi, HandlesArePerApplicationAndStaleOnesTouchNothing) {
  bst::run([] {
    // Each array is one application's memory. In mem_a the returned handle is at offset 0, the
    // descriptor at 16, the two data buffers at 32 and 64, and the request arguments at 128.
    alignas(8) static uint8_t mem_a[256], mem_b[256];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    auto *args_a = reinterpret_cast<zubo_request_args *>(mem_a + 128);
    auto *args_b = reinterpret_cast<zubo_request_args *>(mem_b + 128);
    uint32_t *out = reinterpret_cast<uint32_t *>(mem_a);
    // 7 and 24 are valid numbers without a device, while 0 and 25 are rejected as invalid, so the
    // accepted range is 1 to 24.
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 7, zbt::addr(out), {}), ZUBO_SPI_ERR_NO_DEVICE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 25, zbt::addr(out), {}), ZUBO_SPI_ERR_INVALID);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 24, zbt::addr(out), {}), ZUBO_SPI_ERR_NO_DEVICE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 0, zbt::addr(out), {}), ZUBO_SPI_ERR_INVALID);
    // Eight handles an application; the ninth open is refused.
    uint32_t handles[8];
    for (uint32_t &hh : handles) {
      ASSERT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 1, zbt::addr(out), {}), 0);
      // Copied at once, because the next open writes its handle to the same place.
      hh = *out;
    }
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 1, zbt::addr(out), {}), ZUBO_SPI_ERR_NO_DEVICE);
    // Closing the eight frees their places, which the successful open after this loop depends on.
    for (uint32_t hh : handles) EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_CLOSE, hh, 0, {}), 0);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_OPEN, 1, zbt::addr(out), {}), 0);
    uint32_t h = *out;
    // Application b presents a handle that belongs to a. Both calls are refused, and a's own
    // power-on afterwards shows that b's close left the handle open.
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_SPIM_POWER_ON, h, 0, {}), ZUBO_SPI_ERR_INVALID);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_SPIM_CLOSE, h, 0, {}), ZUBO_SPI_ERR_INVALID);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_POWER_ON, h, 0, {}), 0);
    auto *desc = reinterpret_cast<zubo_SPI_Descriptor *>(mem_a + 16);
    *desc = zubo_SPI_Descriptor{zbt::addr(mem_a + 32), zbt::addr(mem_a + 64), 8};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_FULL_DUPLEX, h, 0, {zbt::addr(desc), 0, 0}), -1);  // no callback
    // Lies outside mem_a, so the application may not name it as a buffer. The call below passes 1
    // as the callback, since with 0 it would already fail on the missing callback and not reach
    // the buffer check.
    static uint8_t firmware[64];
    *desc = zubo_SPI_Descriptor{zbt::addr(firmware), zbt::addr(mem_a + 64), 8};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_FULL_DUPLEX, h, 0, {zbt::addr(desc), 1, 0}), ZUBO_SPI_ERR_BUFFER);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_POWER_OFF, h, 0, {}), 0);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_CLOSE, h, 0, {}), 0);
    // The handle is stale once closed: closing it again or powering it on is refused like a handle
    // that was never given out.
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_CLOSE, h, 0, {}), ZUBO_SPI_ERR_INVALID);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_SPIM_POWER_ON, h, 0, {}), ZUBO_SPI_ERR_INVALID);
  });
}

}  // namespace
