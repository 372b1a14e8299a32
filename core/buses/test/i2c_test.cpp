// The I2C stack against the serial-core model with its EEPROM: tag streams,
// chunking, data written and read back, NACK, time-outs, the asynchronous
// path, and the zubo calls' per-application handles.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "board_yub.h"
#include "bus_test_env.h"
#include "dal.h"
#include "i2c.h"
#include "memheap.h"
#include "sysdrv_test_env.h"
#include "tx_port.h"
#include "vekt.h"
#include "zubo_test_app.h"

namespace {

constexpr uint8_t kEeprom = BOARD_EEPROM_ADDRESS;

struct device {
  DalDeviceHandle *h = nullptr;
  device() {
    EXPECT_EQ(DalDev_AttachById(DALDEVICEID_I2C_DEVICE_2, &h), 0);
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

const I2cClientConfig kCfg = {400, 200, 0, 0};

uint32_t write(DalDeviceHandle *h, uint8_t slave, std::vector<uint8_t> bytes, uint8_t pos = I2C_SEQ_ALONE) {
  I2cBuffDesc seg = {bytes.data(), (uint32_t)bytes.size()};
  I2cTransfer t = {&seg, 1, (uint32_t)bytes.size(), slave, I2C_WRITE, pos, 0};
  uint32_t moved = 0;
  return (uint32_t)DalI2C_Write(h, &t, &kCfg, &moved);
}

uint32_t read(DalDeviceHandle *h, uint8_t slave, uint8_t *out, uint32_t len, uint32_t *moved) {
  I2cBuffDesc seg = {out, len};
  I2cTransfer t = {&seg, 1, len, slave, I2C_READ, I2C_SEQ_ALONE, 0};
  return (uint32_t)DalI2C_Read(h, &t, &kCfg, moved);
}

// Page writes of the 24C256: two address bytes, then up to a page.
void fill_eeprom(DalDeviceHandle *h, uint32_t at, const std::vector<uint8_t> &data) {
  for (uint32_t done = 0; done < data.size();) {
    uint32_t room = BOARD_EEPROM_PAGE - (at + done) % BOARD_EEPROM_PAGE;
    uint32_t n = std::min<uint32_t>(room, (uint32_t)data.size() - done);
    std::vector<uint8_t> w = {(uint8_t)((at + done) >> 8), (uint8_t)(at + done)};
    w.insert(w.end(), data.begin() + done, data.begin() + done + n);
    ASSERT_EQ(write(h, kEeprom, w), 0u);
    done += n;
  }
}

std::vector<uint8_t> output(uint32_t max = 4096) {
  std::vector<uint8_t> out(max);
  uint32_t n = board_yub_output_take(BOARD_YUB_I2C_BASE, out.data(), max);
  out.resize(std::min(n, max));
  return out;
}

TEST(I2c, ThreeHundredByteReadEmitsItsTagsAndReturnsWhatWasWritten) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    std::vector<uint8_t> data(300);
    for (uint32_t i = 0; i < 300; i++) data[i] = (uint8_t)(i * 13 + 1);
    fill_eeprom(d.h, 0x0100, data);
    std::vector<uint8_t> check(300);
    board_eeprom_read(0x0100, check.data(), 300);
    EXPECT_EQ(check, data);
    ASSERT_EQ(write(d.h, kEeprom, {0x01, 0x00}), 0u);
    output();
    board_bus_event events[400];
    board_yub_bus_take(BOARD_YUB_I2C_BASE, events, 400);
    std::vector<uint8_t> got(300);
    uint32_t moved = 0;
    ASSERT_EQ(read(d.h, kEeprom, got.data(), 300, &moved), 0u);
    EXPECT_EQ(moved, 300u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(output(), (std::vector<uint8_t>{0x81, kEeprom << 1 | 1, 0x85, 254, 0x87, 46}));
    uint32_t n = board_yub_bus_take(BOARD_YUB_I2C_BASE, events, 400);
    ASSERT_EQ(n, 303u);
    EXPECT_EQ(events[0].kind, BOARD_BUS_START);
    EXPECT_EQ(events[1].byte, kEeprom << 1 | 1);
    EXPECT_EQ(events[2].kind, BOARD_BUS_READ);
    EXPECT_EQ(events[2].byte, data[0]);
    EXPECT_EQ(events[302].kind, BOARD_BUS_STOP);
  });
}

// A sequence whose read reaches the threshold (1024) runs on the BAM pipes:
// the tags go out from the tag buffer with the input end marker, the read
// data lands straight in the caller's buffers (in RAM, where the BAM reaches).
TEST(I2c, ALargeSequenceRunsInBamModeWithItsTagsAndData) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    constexpr uint32_t kLen = 1100;
    std::vector<uint8_t> data(kLen);
    for (uint32_t i = 0; i < kLen; i++) data[i] = (uint8_t)(i * 7 + 3);
    fill_eeprom(d.h, 0x0200, data);
    auto *addr = static_cast<uint8_t *>(sys_malloc(2));
    auto *got = static_cast<uint8_t *>(sys_malloc(kLen));
    ASSERT_TRUE(addr && got);
    addr[0] = 0x02;
    addr[1] = 0x00;
    memset(got, 0, kLen);
    // The read lands in two segments, the first ending inside a chunk.
    I2cBuffDesc wseg = {addr, 2}, rseg[2] = {{got, 300}, {got + 300, kLen - 300}};
    I2cTransfer t[2] = {{&wseg, 1, 2, kEeprom, I2C_WRITE, I2C_SEQ_FIRST, 0},
                        {rseg, 2, kLen, kEeprom, I2C_READ, I2C_SEQ_LAST, 0}};
    I2cSequence seq = {t, 2};
    I2cIoResult r{};
    output();
    ASSERT_EQ(DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r), 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.read, kLen);
    EXPECT_EQ(r.written, 2u);
    EXPECT_EQ(memcmp(got, data.data(), kLen), 0);
    // Chunks of 254 (the last two 254 + 84: no two-byte tail), then the
    // marker after the last length.
    EXPECT_EQ(output(), (std::vector<uint8_t>{0x81, kEeprom << 1, 0x82, 2, 0x02, 0x00, 0x81, kEeprom << 1 | 1, 0x85,
                                              254, 0x85, 254, 0x85, 254, 0x85, 254, 0x87, 84, 0x93}));
    // The next, small, transfer runs in FIFO mode on a clean core.
    uint32_t moved = 0;
    ASSERT_EQ(write(d.h, kEeprom, {0x02, 0x00}), 0u);
    std::vector<uint8_t> small(8);
    ASSERT_EQ(read(d.h, kEeprom, small.data(), 8, &moved), 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(data.begin(), data.begin() + 8));
    // An absent address in BAM mode is the NACK error, and the pipes are
    // clean for the next sequence.
    t[0].slave_address = t[1].slave_address = 0x33;
    uint32_t rc = (uint32_t)DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r);
    EXPECT_EQ(rc & 0xF0000000u, I2CDEV_ERR_BUS_ERROR);
    EXPECT_NE(rc & I2CDEV_STATUS_NACK, 0u);
    t[0].slave_address = t[1].slave_address = kEeprom;
    memset(got, 0, kLen);
    ASSERT_EQ(DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r), 0);
    EXPECT_EQ(memcmp(got, data.data(), kLen), 0);
    sys_free(addr);
    sys_free(got);
  });
}

std::vector<board_bus_event> bus_events() {
  std::vector<board_bus_event> ev(1024);
  uint32_t n = board_yub_bus_take(BOARD_YUB_I2C_BASE, ev.data(), 1024);
  ev.resize(std::min<uint32_t>(n, 1024));
  return ev;
}

// A random read: the address written, then a repeated start and the read,
// with the bus kept between them (a STOP there would end the sequence),
// whether the two go as one batch or as two calls of one sequence.
TEST(I2c, WriteThenReadKeepsTheBusWithARepeatedStart) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    fill_eeprom(d.h, 0x0040, {0x11, 0x22, 0x33, 0x44});
    for (bool batch : {true, false}) {
      uint8_t addr[2] = {0x00, 0x40}, got[4] = {};
      I2cBuffDesc wseg = {addr, 2}, rseg = {got, 4};
      I2cTransfer t[2] = {{&wseg, 1, 2, kEeprom, I2C_WRITE, I2C_SEQ_FIRST, 0},
                          {&rseg, 1, 4, kEeprom, I2C_READ, I2C_SEQ_LAST, 0}};
      bus_events();
      if (batch) {
        I2cSequence seq = {t, 2};
        I2cIoResult r{};
        ASSERT_EQ(DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r), 0);
        EXPECT_EQ(r.written, 2u);
        EXPECT_EQ(r.read, 4u);
      } else {
        uint32_t moved = 0;
        ASSERT_EQ((uint32_t)DalI2C_Write(d.h, &t[0], &kCfg, &moved), 0u);
        EXPECT_EQ(moved, 2u);
        ASSERT_EQ((uint32_t)DalI2C_Read(d.h, &t[1], &kCfg, &moved), 0u);
        EXPECT_EQ(moved, 4u);
      }
      EXPECT_EQ(memcmp(got, "\x11\x22\x33\x44", 4), 0) << batch;
      std::vector<board_bus_event> ev = bus_events();
      const uint8_t kinds[] = {BOARD_BUS_START, BOARD_BUS_ADDRESS, BOARD_BUS_WRITE, BOARD_BUS_WRITE,
                               BOARD_BUS_START, BOARD_BUS_ADDRESS, BOARD_BUS_READ,  BOARD_BUS_READ,
                               BOARD_BUS_READ,  BOARD_BUS_READ,    BOARD_BUS_STOP};
      ASSERT_EQ(ev.size(), sizeof kinds) << batch;
      for (size_t i = 0; i < ev.size(); i++) EXPECT_EQ(ev[i].kind, kinds[i]) << batch << " event " << i;
      EXPECT_EQ(ev[1].byte, kEeprom << 1);
      EXPECT_EQ(ev[5].byte, kEeprom << 1 | 1);
    }
    // The sequence ended with its STOP: a transfer alone starts afresh.
    uint8_t got[2] = {};
    uint32_t moved = 0;
    ASSERT_EQ(write(d.h, kEeprom, {0x00, 0x42}), 0u);
    ASSERT_EQ(read(d.h, kEeprom, got, 2, &moved), 0u);
    EXPECT_EQ(got[0], 0x33);
    EXPECT_EQ(got[1], 0x44);
  });
}

// After a NACK in BAM mode the failed sequence's input descriptors (into
// its buffer) must be gone: the next reads, into another buffer with other
// lengths, fill that buffer only, exactly, over enough sequences for the
// descriptor rings to wrap.
TEST(I2c, AfterABamNackTheNextReadsFillOnlyTheirOwnBuffer) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    constexpr uint32_t kA = 1100, kGuard = 16;
    std::vector<uint8_t> data(1200);
    for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 5 + 1);
    fill_eeprom(d.h, 0x0400, data);
    auto *addr = static_cast<uint8_t *>(sys_malloc(2));
    auto *a = static_cast<uint8_t *>(sys_malloc(kA));
    auto *b = static_cast<uint8_t *>(sys_malloc(1200 + kGuard));
    ASSERT_TRUE(addr && a && b);
    addr[0] = 0x04;
    addr[1] = 0x00;
    memset(a, 0xEE, kA);
    I2cBuffDesc wseg = {addr, 2}, aseg = {a, kA};
    I2cTransfer t[2] = {{&wseg, 1, 2, 0x33, I2C_WRITE, I2C_SEQ_FIRST, 0},
                        {&aseg, 1, kA, 0x33, I2C_READ, I2C_SEQ_LAST, 0}};
    I2cSequence seq = {t, 2};
    I2cIoResult r{};
    uint32_t rc = (uint32_t)DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r);
    ASSERT_EQ(rc & 0xF0000000u, I2CDEV_ERR_BUS_ERROR);
    EXPECT_NE(rc & I2CDEV_STATUS_NACK, 0u);
    for (uint32_t len : {1030u, 1199u, 1024u, 1100u}) {
      memset(b, 0xCC, 1200 + kGuard);
      I2cBuffDesc bseg = {b, len};
      I2cTransfer u[2] = {{&wseg, 1, 2, kEeprom, I2C_WRITE, I2C_SEQ_FIRST, 0},
                          {&bseg, 1, len, kEeprom, I2C_READ, I2C_SEQ_LAST, 0}};
      I2cSequence useq = {u, 2};
      ASSERT_EQ(DalI2C_BatchTransfer(d.h, &useq, &kCfg, &r), 0) << len;
      EXPECT_EQ(r.read, len);
      EXPECT_EQ(memcmp(b, data.data(), len), 0) << len;
      for (uint32_t i = len; i < 1200 + kGuard; i++) ASSERT_EQ(b[i], 0xCC) << len << " at " << i;
      for (uint32_t i = 0; i < kA; i++) ASSERT_EQ(a[i], 0xEE) << len << " at " << i;
    }
    sys_free(addr);
    sys_free(a);
    sys_free(b);
  });
}

// BAM mode from a cost of exactly the threshold (1024 input bytes: a read
// of 1016 in four chunks), the FIFOs below it; in BAM mode a pipe takes 31
// descriptors (its 32-slot ring keeps one free): a read of 15 full chunks
// needs 31 on the input pipe, one more segment or one more byte is refused.
TEST(I2c, BamThresholdAndDescriptorLimitsHoldExactly) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    auto *buf = static_cast<uint8_t *>(sys_malloc(4096));
    ASSERT_NE(buf, nullptr);
    struct row {
      uint32_t len, split;  // split: the first segment's length, 0 for one segment
      uint32_t result;
      bool bam;
    };
    const row rows[] = {{1015, 0, 0, false},          {1016, 0, 0, true},           {3810, 0, 0, true},
                        {3810, 100, 0xE000001Eu, true}, {3811, 0, 0xE000001Eu, true}, {8, 0, 0, false}};
    for (const row &r : rows) {
      I2cBuffDesc seg[2] = {{buf, r.split ? r.split : r.len}, {buf + r.split, r.len - r.split}};
      I2cTransfer t = {seg, r.split ? 2u : 1u, r.len, kEeprom, I2C_READ, I2C_SEQ_ALONE, 0};
      uint32_t moved = 0;
      output(0);
      EXPECT_EQ((uint32_t)DalI2C_Read(d.h, &t, &kCfg, &moved), r.result) << r.len << "/" << r.split;
      EXPECT_EQ(moved, r.result ? 0u : r.len) << r.len;
      std::vector<uint8_t> out = output();
      if (!r.result) {
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back() == 0x93, r.bam) << r.len;  // the BAM input end marker
      }
    }
    sys_free(buf);
  });
}

vekt_signal_t g_pool_done;
uint32_t g_pool_calls;
void on_pool_done(uint32_t, void *) {
  if (++g_pool_calls == 16) vekt_signal_set(&g_pool_done, 1);
}

// Sixteen transaction records: sixteen asynchronous transfers pending at
// once are taken, the seventeenth is refused, and once they end all sixteen
// are free again.
TEST(I2c, SixteenPendingAsynchronousTransfersAndNotASeventeenth) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    auto *buf = static_cast<uint8_t *>(sys_malloc(4));
    I2cBuffDesc seg = {buf, 4};
    I2cTransfer t = {&seg, 1, 4, kEeprom, I2C_READ, I2C_SEQ_ALONE, 0};
    I2cIoResult r{};
    vekt_signal_init(&g_pool_done);
    for (int round = 0; round < 2; round++) {
      g_pool_calls = 0;
      vekt_signal_clear(&g_pool_done, 1);
      board_yub_stall(BOARD_YUB_I2C_BASE, 1);
      for (int i = 0; i < 16; i++)
        ASSERT_EQ(DalI2C_AsyncRead(d.h, &t, &kCfg, &r, on_pool_done, &r), 0) << round << " " << i;
      EXPECT_EQ((uint32_t)DalI2C_AsyncRead(d.h, &t, &kCfg, &r, on_pool_done, &r), I2CDRV_ERR_NO_RECORD);
      board_yub_stall(BOARD_YUB_I2C_BASE, 0);
      vekt_signal_wait(&g_pool_done, 1, VEKT_SIGNAL_ANY);
      EXPECT_EQ(g_pool_calls, 16u);
    }
    vekt_signal_destroy(&g_pool_done);
    sys_free(buf);
  });
}

TEST(I2c, ChunksCutAt254WithNoTwoByteReadTail) {
  struct row {
    uint8_t dir;
    uint32_t len;
    std::vector<uint8_t> chunks;
  };
  const row rows[] = {{I2C_READ, 256, {253, 3}}, {I2C_READ, 255, {254, 1}}, {I2C_READ, 254, {254}},
                      {I2C_WRITE, 509, {254, 254, 1}}};
  bst::run([&] {
    device d;
    ASSERT_NE(d.h, nullptr);
    for (const row &r : rows) {
      std::vector<uint8_t> buf(r.len, 0x5A);
      output();
      uint32_t moved = 0;
      if (r.dir == I2C_READ) {
        ASSERT_EQ(read(d.h, kEeprom, buf.data(), r.len, &moved), 0u);
      } else {
        ASSERT_EQ(write(d.h, kEeprom, buf), 0u);
      }
      std::vector<uint8_t> out = output(8192), lens;
      // Walk the stream: start, address, then a tag and a length per chunk
      // (and the data of write chunks).
      for (size_t at = 2; at + 1 < out.size();) {
        lens.push_back(out[at + 1]);
        at += 2 + (r.dir == I2C_WRITE ? out[at + 1] : 0);
      }
      EXPECT_EQ(lens, r.chunks) << r.len;
      EXPECT_EQ(out[2 + (r.dir == I2C_WRITE ? 0 : 2 * (r.chunks.size() - 1))], r.dir == I2C_READ ? 0x87 : 0x82);
    }
  });
}

TEST(I2c, AbsentAddressReportsTheNack) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    uint32_t rc = write(d.h, 0x33, {1, 2, 3});
    EXPECT_EQ(rc & 0xF0000000u, I2CDEV_ERR_BUS_ERROR);
    EXPECT_NE(rc & I2CDEV_STATUS_NACK, 0u);
    board_bus_event ev[8];
    uint32_t n = board_yub_bus_take(BOARD_YUB_I2C_BASE, ev, 8);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(ev[2].kind, BOARD_BUS_NACK);
    // The core is usable again at once.
    EXPECT_EQ(write(d.h, kEeprom, {0, 0, 0x42}), 0u);
  });
}

bool has_text(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The device log "I2C_2000022" traces the calls of both layers: entry and
// exit, the error of a failed call, and an abort.
TEST(I2c, TheDeviceLogTracesCallsErrorsAndAborts) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    sdt::read_log("I2C_2000022");
    uint8_t buf[4];
    uint32_t moved = 0;
    ASSERT_EQ(read(d.h, kEeprom, buf, 4, &moved), 0u);
    I2cBuffDesc seg = {buf, 4};
    I2cTransfer t = {&seg, 1, 4, kEeprom, I2C_READ, I2C_SEQ_ALONE, 0};
    I2cSequence seq = {&t, 1};
    I2cIoResult r{};
    ASSERT_EQ(DalI2C_BatchTransfer(d.h, &seq, &kCfg, &r), 0);
    std::vector<std::string> lines = sdt::read_log("I2C_2000022");
    EXPECT_TRUE(has_text(lines, "I2CDEV_Read hdev="));
    EXPECT_TRUE(has_text(lines, "] I2CDEV_Read()=0"));
    EXPECT_FALSE(has_text(lines, "Error ="));
    EXPECT_TRUE(has_text(lines, "I2CDRV: I2CDRV_ProcessSynchronousTransaction pDev=0x"));
    EXPECT_TRUE(has_text(lines, "I2CDRV: I2CDRV_ProcessSynchronousTransaction EVTCTRL pDev=0x"));
    EXPECT_TRUE(has_text(lines, "I2CDRV: I2CDRV_BatchTransfer ENTRY pDev=0x"));
    EXPECT_TRUE(has_text(lines, "I2CDRV: I2CDRV_BatchTransfer()=0x0"));
    board_yub_stall(BOARD_YUB_I2C_BASE, 1);
    uint32_t rc = read(d.h, kEeprom, buf, 4, &moved);
    board_yub_stall(BOARD_YUB_I2C_BASE, 0);
    EXPECT_EQ(rc & 0xF0000000u, I2CDEV_ERR_ABORTED);
    lines = sdt::read_log("I2C_2000022");
    EXPECT_TRUE(has_text(lines, "I2CDEV_AbortTransfer(pDev="));
    EXPECT_TRUE(has_text(lines, "] I2CDEV_Read() Error ="));
  });
}

TEST(I2c, AStalledBusAbortsAfterTheByteBudgetNotLater) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    board_yub_stall(BOARD_YUB_I2C_BASE, 1);
    uint8_t buf[10];
    uint32_t moved = 0;
    uint64_t t0 = board_clock_now();
    uint32_t rc = read(d.h, kEeprom, buf, 10, &moved);
    uint64_t took = board_clock_now() - t0;
    board_yub_stall(BOARD_YUB_I2C_BASE, 0);
    EXPECT_EQ(rc & 0xF0000000u, I2CDEV_ERR_ABORTED);
    // (4 output + 12 input bytes) x 200 us = 3.2 ms, in whole kernel ticks.
    EXPECT_GE(took, 3 * BOARD_COUNTS_PER_MS);
    EXPECT_LE(took, 4 * BOARD_COUNTS_PER_MS + TX_PORT_COUNTS_PER_TICK);
    EXPECT_EQ(write(d.h, kEeprom, {0, 0}), 0u);
  });
}

vekt_signal_t g_done;
uint32_t g_result;
void on_done(uint32_t result, void *) {
  g_result = result;
  vekt_signal_set(&g_done, 1);
}

TEST(I2c, AsynchronousReadCompletesOnAnInterruptModeDevice) {
  bst::run([] {
    device d;
    ASSERT_NE(d.h, nullptr);
    fill_eeprom(d.h, 0x0040, {9, 8, 7, 6});
    ASSERT_EQ(write(d.h, kEeprom, {0x00, 0x40}), 0u);
    vekt_signal_init(&g_done);
    g_result = 0xFFFFFFFF;
    uint8_t *buf = static_cast<uint8_t *>(sys_malloc(4));
    I2cBuffDesc seg = {buf, 4};
    I2cTransfer t = {&seg, 1, 4, kEeprom, I2C_READ, I2C_SEQ_ALONE, 0};
    I2cIoResult r{};
    uint64_t t0 = board_clock_now();
    ASSERT_EQ(DalI2C_AsyncRead(d.h, &t, &kCfg, &r, on_done, &r), 0);
    vekt_signal_wait(&g_done, 1, VEKT_SIGNAL_ANY);
    EXPECT_EQ(g_result, 0u);
    EXPECT_LT(board_clock_now() - t0, BOARD_COUNTS_PER_MS);  // completed, not timed out
    EXPECT_EQ(memcmp(buf, "\x09\x08\x07\x06", 4), 0);
    sys_free(buf);
    vekt_signal_destroy(&g_done);
  });
}

TEST(I2c, WithoutAClockDriverTheDeviceDoesNotAttach) {
  bst::run([] {
    DalDeviceHandle *h = nullptr;
    EXPECT_NE(DalDev_AttachById(DALDEVICEID_I2C_DEVICE_2, &h), 0);
    EXPECT_EQ(h, nullptr);
  }, {.clock = false});
}

TEST(ZuboI2c, HandlesArePerApplicationAndStaleOnesTouchNothing) {
  bst::run([] {
    alignas(8) static uint8_t mem_a[256], mem_b[256];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    auto *args_a = reinterpret_cast<zubo_request_args *>(mem_a + 128);
    auto *args_b = reinterpret_cast<zubo_request_args *>(mem_b + 128);
    uint32_t *out_a = reinterpret_cast<uint32_t *>(mem_a);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 13, zbt::addr(out_a), {}), ZUBO_I2C_ERR_NO_DEVICE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 0, zbt::addr(out_a), {}), ZUBO_I2C_ERR_INSTANCE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 25, zbt::addr(out_a), {}), ZUBO_I2C_ERR_INSTANCE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 24, zbt::addr(out_a), {}), ZUBO_I2C_ERR_NO_DEVICE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 0x102, zbt::addr(out_a), {}), ZUBO_I2C_OK);  // the low byte
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, *out_a, 0, {}), ZUBO_I2C_OK);
    // Eight handles an application; the ninth open is refused and leaves
    // the device as it was.
    uint32_t handles[8];
    for (uint32_t &hh : handles) {
      ASSERT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(out_a), {}), ZUBO_I2C_OK);
      hh = *out_a;
    }
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(out_a), {}), ZUBO_I2C_ERR_NO_DEVICE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, handles[7], 0, {}), ZUBO_I2C_OK);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(out_a), {}), ZUBO_I2C_OK);
    handles[7] = *out_a;
    for (uint32_t hh : handles) EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, hh, 0, {}), ZUBO_I2C_OK);
    static uint32_t firmware_word;
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(&firmware_word), {}), ZUBO_I2C_ERR_INSTANCE);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(out_a), {}), ZUBO_I2C_OK);
    uint32_t h = *out_a;
    EXPECT_NE(h, 0u);
    // Another application's call with this number finds nothing of its own.
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_I2CM_POWER_ON, h, 0, {}), ZUBO_I2C_ERR_INVALID);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_I2CM_CLOSE, h, 0, {}), ZUBO_I2C_ERR_CLOSE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_POWER_OFF, h, 0, {}), ZUBO_I2C_OK);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_POWER_ON, h, 0, {}), ZUBO_I2C_OK);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, h, 0, {}), ZUBO_I2C_OK);
    // Closed: the number is stale, also after the entry is taken again.
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, h, 0, {}), ZUBO_I2C_ERR_CLOSE);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_OPEN, 2, zbt::addr(out_a), {}), ZUBO_I2C_OK);
    EXPECT_NE(*out_a, h);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_POWER_ON, h, 0, {}), ZUBO_I2C_ERR_INVALID);
    // A transfer needs a descriptor with a length, and a buffer of the caller's.
    auto *desc = reinterpret_cast<zubo_I2C_Descriptor *>(mem_a + 16);
    auto *cfg = reinterpret_cast<zubo_I2C_Config *>(mem_a + 48);
    *cfg = zubo_I2C_Config{400, kEeprom, 0, 0, 0, 0};
    *desc = zubo_I2C_Descriptor{zbt::addr(mem_a + 96), 0, 0, ZUBO_I2C_FLAG_READ};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_TRANSFER, *out_a, zbt::addr(cfg), {zbt::addr(desc), 1, 1, 0}),
              ZUBO_I2C_ERR_INVALID);
    *desc = zubo_I2C_Descriptor{zbt::addr(&firmware_word), 4, 0, ZUBO_I2C_FLAG_READ};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_TRANSFER, *out_a, zbt::addr(cfg), {zbt::addr(desc), 1, 1, 0}),
              ZUBO_I2C_ERR_BUFFER);
    *desc = zubo_I2C_Descriptor{zbt::addr(mem_a + 96), 4, 0, ZUBO_I2C_FLAG_READ};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_TRANSFER, h, zbt::addr(cfg), {zbt::addr(desc), 1, 1, 0}),
              ZUBO_I2C_ERR_HANDLE);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_TRANSFER, *out_a, zbt::addr(cfg), {zbt::addr(desc), 0, 1, 0}),
              ZUBO_I2C_ERR_COUNT);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_TRANSFER, *out_a, zbt::addr(cfg), {zbt::addr(desc), 1, 0, 0}),
              ZUBO_I2C_ERR_CALLBACK);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_I2CM_CLOSE, *out_a, 0, {}), ZUBO_I2C_OK);
  });
}

}  // namespace

namespace {

// A started application: its callback routine records what the transfers
// report, on the application's own callback thread.
struct app_result {
  TX_THREAD *thread;
  uint32_t result, context;
};
std::vector<app_result> g_app_results;
alignas(8) uint8_t g_app_data[1024];

ULONG app_i2c_done(ULONG result, ULONG context, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  g_app_results.push_back({tx_thread_identify(), (uint32_t)result, (uint32_t)context});
  return 0;
}
ULONG app_code_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
VOID app_start(ULONG) {}

TEST(ZuboI2c, AsynchronousTransfersEndInTheApplicationsCallback) {
  bst::run([] {
    g_app_results.clear();
    static zbt::manager_app a;
    a = zbt::manager_app{};
    a.start("i2c_app", reinterpret_cast<void *>(app_i2c_done), reinterpret_cast<void *>(app_code_end), g_app_data,
            sizeof g_app_data, app_start);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto *args = reinterpret_cast<zubo_request_args *>(g_app_data);
    auto *out = reinterpret_cast<uint32_t *>(g_app_data + 64);
    auto *cfg = reinterpret_cast<zubo_I2C_Config *>(g_app_data + 96);
    auto *desc = reinterpret_cast<zubo_I2C_Descriptor *>(g_app_data + 160);
    uint8_t *buf = g_app_data + 256;
    ASSERT_EQ(zbt::call(&a.m, args, ZUBO_I2CM_OPEN, 2, zbt::addr(out), {}), ZUBO_I2C_OK);
    uint32_t h = *out;
    *cfg = zubo_I2C_Config{400, kEeprom, 0, 0, 0, 0};
    const uint8_t page[6] = {0x02, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(buf, page, sizeof page);
    *desc = zubo_I2C_Descriptor{zbt::addr(buf), sizeof page, 0, ZUBO_I2C_FLAG_WRITE};
    uint32_t cb = zbt::addr(reinterpret_cast<void *>(app_i2c_done));
    ASSERT_EQ(zbt::call(&a.m, args, ZUBO_I2CM_TRANSFER, h, zbt::addr(cfg), {zbt::addr(desc), 1, cb, 0x77}), 0);
    for (int i = 0; i < 100 && g_app_results.empty(); i++) vekt_timer_sleep_nondeferrable(VEKT_COUNTS_PER_MS * 10);
    ASSERT_EQ(g_app_results.size(), 1u);
    EXPECT_EQ(g_app_results[0].result, 0u);
    EXPECT_EQ(g_app_results[0].context, 0x77u);
    EXPECT_EQ(g_app_results[0].thread, &a.m.txm_module_instance_callback_thread);
    uint8_t stored[4];
    board_eeprom_read(0x0200, stored, 4);
    EXPECT_EQ(memcmp(stored, page + 2, 4), 0);
    EXPECT_EQ(zbt::call(&a.m, args, ZUBO_I2CM_CLOSE, h, 0, {}), ZUBO_I2C_OK);
    zbt::leave();
    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
  });
}

}  // namespace
