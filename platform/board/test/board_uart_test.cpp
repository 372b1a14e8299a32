// The UART model's receive side as a host types into its pty without flow
// control: the line hands bytes to the FIFO at the programmed rate while the
// processor runs, a stall of the processor holds them on the wire, and a
// FIFO nobody drains overruns visibly. Its transmit side as a host reads
// the pty slowly, or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "board.h"
#include "board_clkctl.h"
#include "board_uart.h"
#include "board_up.h"

namespace {

constexpr uint32_t kMr1 = 0x00, kMr2 = 0x04, kNcft = 0x40, kCsr = 0xA0, kSr = 0xA4, kCr = 0xA8, kRxfs = 0x50,
                   kTxFifo = 0x100, kRxFifo = 0x140;
constexpr uint32_t kSrRxRdy = 1u << 0, kSrTxRdy = 1u << 2, kSrTxEmt = 1u << 3, kSrOverrun = 1u << 4;
constexpr uint32_t kRxBytes = 256;  // the receive half of the FIFO store as it comes out of reset

uint32_t reg(uint32_t off) { return board_reg_read32(BOARD_UART1_BASE + off); }
void reg(uint32_t off, uint32_t v) { board_reg_write32(BOARD_UART1_BASE + off, v); }

// What the processor does at each preemption point: due alarms fire.
void run_point() {
  board_lock_guard lock;
  board_poll_locked();
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (char)('A' + i * 7 % 53);
  return s;
}

// UART1 on the crystal oscillator over 384: 50000 baud, 8N1, no automatic
// RFR, receiver on; a character takes 200 us.
struct uart1_up {
  board_up up{BOARD_CLOCK_REAL};
  int host = -1;
  uart1_up() {
    board_reg_write32(BOARD_GCC_BASE + 0x50940, 1);  // gcc_blsp1_uart1_apps_clk
    reg(kCsr, 0x77);
    reg(kMr2, 0x34);
    reg(kMr1, 0);
    reg(kCr, 0x01);
    host = open(board_uart_pty(0), O_RDWR | O_NOCTTY);
    if (host < 0) return;
    termios t;
    tcgetattr(host, &t);
    cfmakeraw(&t);
    tcsetattr(host, TCSANOW, &t);
  }
  ~uart1_up() {
    if (host >= 0) close(host);
  }
};

TEST(BoardUart, AStalledProcessorFindsTheTypedBurstStillOnTheWireAndDrainsItWhole) {
  uart1_up u;
  ASSERT_EQ(board_uart_baud(0), 50000u);
  ASSERT_GE(u.host, 0);
  const std::string sent = pattern(1000);
  ASSERT_EQ(write(u.host, sent.data(), sent.size()), (ssize_t)sent.size());
  // The host keeps the processor off for 750 character times: the line
  // must not deliver them all at the next point, into 256 bytes of FIFO.
  usleep(150000);
  run_point();
  EXPECT_LE(reg(kRxfs) & 0x7F, 1u) << "the stall's characters came in one burst";
  EXPECT_EQ(reg(kSr) & kSrOverrun, 0u);
  std::string got;
  bool overrun = false;
  for (double end = seconds() + 60; got.size() < sent.size() && seconds() < end;) {
    run_point();
    uint32_t sr = reg(kSr);
    overrun = overrun || (sr & kSrOverrun);
    if (!(sr & kSrRxRdy)) continue;
    uint32_t w = reg(kRxFifo);
    for (int i = 0; i < 4; i++) got += (char)(w >> (8 * i));
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(board_uart_overruns(0), 0u);
}

TEST(BoardUart, AFifoNobodyDrainsKeepsItsFirstBytesAndCountsEveryLostOne) {
  uart1_up u;
  ASSERT_GE(u.host, 0);
  const std::string sent = pattern(1000);
  ASSERT_EQ(write(u.host, sent.data(), sent.size()), (ssize_t)sent.size());
  // The processor runs but never reads: the line goes on at its rate.
  for (double end = seconds() + 60; board_uart_overruns(0) + kRxBytes < sent.size() && seconds() < end;) run_point();
  EXPECT_EQ(board_uart_overruns(0), sent.size() - kRxBytes);
  EXPECT_NE(reg(kSr) & kSrOverrun, 0u);
  std::string got;
  while (reg(kSr) & kSrRxRdy) {
    uint32_t w = reg(kRxFifo);
    for (int i = 0; i < 4; i++) got += (char)(w >> (8 * i));
  }
  EXPECT_EQ(got, sent.substr(0, kRxBytes));
  // Resetting the error status clears the flag; the count of what was
  // lost stays.
  reg(kCr, 0x30);
  EXPECT_EQ(reg(kSr) & kSrOverrun, 0u);
  EXPECT_EQ(board_uart_overruns(0), sent.size() - kRxBytes);
}

// The processor sends more than the pty can buffer (a character takes
// under 9 us at 1.2 Mbaud). A user who has the pty open but reads only once
// it is full gets every byte in order: the line held while the pty was
// full, and nothing was dropped. With nobody attached the firmware is not
// held up: what the full pty refused is dropped, and a user who attaches
// later finds what it took.
TEST(BoardUart, ALineToASlowReaderHoldsAndDropsOnlyWhenNobodyIsAttached) {
  struct row {
    bool attached;
  };
  for (row r : {row{true}, row{false}}) {
    SCOPED_TRACE(r.attached ? "attached" : "nobody attached");
    uart1_up u;
    ASSERT_GE(u.host, 0);
    close(u.host);
    u.host = -1;
    reg(kCsr, 0xFF);
    ASSERT_EQ(board_uart_baud(0), 1200000u);
    const std::string sent = pattern(64 * 1024);
    int host = r.attached ? open(board_uart_pty(0), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (r.attached) {
      ASSERT_GE(host, 0);
    }
    std::atomic<bool> sent_all{false};
    std::string got;
    const double end = seconds() + 60;
    // The host: it reads once the line has met a full pty, then to the end.
    std::thread reader([&] {
      if (r.attached) {
        while (board_uart_dropped(0) == 0 && board_uart_tx_holds(0) == 0 && seconds() < end) std::this_thread::yield();
      } else {
        while (!sent_all && seconds() < end) std::this_thread::yield();
        host = open(board_uart_pty(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (host < 0) return;
      }
      char buf[4096];
      while (got.size() + board_uart_dropped(0) < sent.size() && seconds() < end) {
        pollfd p = {host, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(host, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
      }
    });
    // The firmware: it fills the FIFO as it has room until the line is done.
    reg(kNcft, (uint32_t)sent.size());
    reg(kCr, 0x04);
    size_t loaded = 0;
    while (!(loaded == sent.size() && (reg(kSr) & kSrTxEmt)) && seconds() < end) {
      run_point();
      for (; loaded < sent.size() && (reg(kSr) & kSrTxRdy); loaded += 4) {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) w |= (uint32_t)(uint8_t)sent[loaded + i] << (8 * i);
        reg(kTxFifo, w);
      }
    }
    sent_all = true;
    reader.join();
    EXPECT_EQ(loaded, sent.size());
    EXPECT_NE(reg(kSr) & kSrTxEmt, 0u) << "the line did not finish";
    ASSERT_GE(host, 0);
    close(host);
    if (r.attached) {
      EXPECT_EQ(board_uart_dropped(0), 0u);
      EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
    } else {
      EXPECT_GT(board_uart_dropped(0), 0u);
      EXPECT_EQ(got.size() + board_uart_dropped(0), sent.size());
      EXPECT_TRUE(got == sent.substr(0, got.size())) << "not the bytes first sent";
    }
  }
}

}  // namespace
