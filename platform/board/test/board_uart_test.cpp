// The UART model's receive side as a host types into its pty without flow
// control: the line hands bytes to the FIFO at the programmed rate while the
// processor runs, a stall of the processor holds them on the wire, and a
// FIFO nobody drains overruns visibly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "board_clkctl.h"
#include "board_uart.h"
#include "board_up.h"

namespace {

constexpr uint32_t kMr1 = 0x00, kMr2 = 0x04, kCsr = 0xA0, kSr = 0xA4, kCr = 0xA8, kRxfs = 0x50, kRxFifo = 0x140;
constexpr uint32_t kSrRxRdy = 1u << 0, kSrOverrun = 1u << 4;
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

}  // namespace
