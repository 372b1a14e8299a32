// The UART DM model: one register block per BLSP1 UART, bound to a host pty
// made at reset. Bytes move at the programmed rate (the UART clock from the
// clock controller over the divisor of the clock selection): a character
// costs its bit time of board time each way, so on the virtual clock a
// transfer takes its time exactly and on the real clock output is paced.
// Bytes typed on the pty wait on the wire while automatic RFR holds them
// off (the host honours flow control), and while the processor does not
// run (the line never hands over in one burst what a stall let pass:
// without flow control that would overrun a FIFO no firmware could have
// drained), then land in the receive FIFO,
// packed four to a word; the line going quiet for the stale time-out after
// data ends the transfer with the stale event. A block with BLSP BAM pipes
// can move both ways over them: received words leave the FIFO for the
// receive pipe while a transfer is open, the transfer ending (EOT) at its
// length or at the stale event; the transmit pipe's bytes enter the FIFO
// as it has room.
// Bytes sent go to the pty as the line sends them. A user who has the pty
// open but reads slowly fills its buffer: the line then holds, as a host
// with flow control holds CTS off, so the FIFO stops draining and nothing
// is lost, and goes on as soon as the pty takes bytes again. With nobody
// attached the bytes the full pty refuses are counted dropped: a port
// without a terminal must not stall the firmware.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "board_bam.h"
#include "board_internal.h"
#include "board_uart.h"
#include "board_control.h"
#include "board_tlmm.h"

namespace {

constexpr uint32_t kWireBytes = 4096;  // typed bytes the wire holds before the pty backs up
constexpr uint32_t kGenLog2 = 7;       // 128 words of FIFO store

// Registers (byte offsets).
enum : uint32_t {
  MR1 = 0x00, MR2 = 0x04, IPR = 0x18, TFWR = 0x1C, RFWR = 0x20, HCR = 0x24, DMRX = 0x34, DMEN = 0x3C,
  NCFT = 0x40, BADR = 0x44, TXFS = 0x4C, RXFS = 0x50, SIM = 0x80, CSR = 0xA0, SR = 0xA4, CR = 0xA8,
  MISR = 0xAC, IMR = 0xB0, ISR = 0xB4, IRDA = 0xB8, SNAP = 0xBC, CCTL = 0xC4, BCR = 0xC8, RCTL = 0xCC,
  DDBG = 0xD0, FSM = 0xD4, VER = 0xD8, GEN = 0xDC, TXFIFO = 0x100, RXFIFO = 0x140,
};
// Commands written to CR.
enum : uint32_t {
  CR_RX_ENABLE = 0x01, CR_RX_DISABLE = 0x02, CR_TX_ENABLE = 0x04, CR_TX_DISABLE = 0x08,
  CR_RESET_RX = 0x10, CR_RESET_TX = 0x20, CR_RESET_ERROR = 0x30, CR_RESET_BREAK_IRQ = 0x40,
  CR_START_BREAK = 0x50, CR_STOP_BREAK = 0x60, CR_RESET_CTS = 0x70, CR_RESET_STALE_IRQ = 0x80,
  CR_SET_RFR = 0xD0, CR_RESET_RFR = 0xE0, CR_RESET_TX_READY = 0x300, CR_STALE_ENABLE = 0x500,
  CR_STALE_DISABLE = 0x600, CR_RESET_BREAK_START = 0x820, CR_RX_TRANSFER = 0x850, CR_TX_BY_END = 0x860,
};
// Interrupt bits.
constexpr uint32_t kTxLev = 1u << 0, kRxStale = 1u << 3, kRxLev = 1u << 4, kDeltaCts = 1u << 5,
                   kCurrentCts = 1u << 6, kTxReady = 1u << 7, kBreakStart = 1u << 10;
// Status bits.
constexpr uint32_t kRxRdy = 1u << 0, kRxFull = 1u << 1, kTxRdy = 1u << 2, kTxEmt = 1u << 3, kOverrun = 1u << 4;

struct word {
  uint32_t value;
  uint32_t bytes;
};

struct port;
// An alarm that knows its port (the alarm comes first, so the board's
// pointer to it is a pointer to this).
struct port_alarm {
  board_alarm a;
  port *owner;
};

struct port {
  const char *name;
  uint32_t base, line, cbcr;
  // registers as written
  uint32_t mr1, mr2, ipr, tfwr, rfwr, hcr, dmrx, dmen, ncft, badr, csr, imr, irda, sim, cctl, bcr, rctl;
  uint32_t cxm[32];
  // state behind them
  uint32_t isr_latched;  // stale, transmit ready and CTS change
  bool cts;              // the CTS input: the host's RTS on the control socket
  uint32_t sr_errors;
  bool rx_on, tx_on, stale_on, rfr_manual, brk;
  bool host_brk;  // the host holds the receive line (a break from the control socket)
  uint32_t tx_left;  // characters of the transfer not yet loaded
  std::deque<word> txf, rxf;
  std::deque<uint8_t> tx_shift;  // bytes of the head word still to go out
  uint32_t pack, pack_bytes, snap, snap_latched;
  bool rx_since_stale;
  std::deque<uint8_t> wire;  // typed, not yet received
  port_alarm tx_alarm, rx_alarm, stale_alarm;
  uint64_t tx_due, rx_due;
  int master = -1;
  int watch = -1;  // the slave's opens, on the reader's notify descriptor
  std::string pty;
  // Nobody has the slave open (the master hangs up); the reader leaves the
  // master out of its poll until the slave is opened again.
  bool detached;
  // A user is attached but the pty's buffer is full: the line holds until
  // the master is writable again.
  bool tx_held;
  uint32_t tx_holds;
  uint32_t dropped;
  uint32_t overrun_bytes;  // received into a full FIFO and lost
  // The BAM path: the pipes (none: -1), the transmit pipe's bytes not yet
  // in the FIFO, and the open receive transfer.
  int32_t tx_pipe = -1, rx_pipe = -1;
  std::deque<uint8_t> tx_bam;
  bool tx_bam_eot, tx_by_eot;  // the pipe's transfer has ended; its end is the count
  bool rx_xfer;
  uint32_t rx_xfer_bytes;  // given to the pipe in this transfer
};

struct uart_state {
  port p[BOARD_UART_PORTS];
  pthread_t reader;
  bool reader_running, stopping;
  int wake[2] = {-1, -1};
  int notify = -1;
};
uart_state g;

const uint32_t kBases[BOARD_UART_PORTS] = {BOARD_UART1_BASE, BOARD_UART2_BASE};
const uint32_t kLines[BOARD_UART_PORTS] = {BOARD_UART1_IRQ, BOARD_UART2_IRQ};
// The branches of gcc_blsp1_uart1_apps_clk and gcc_blsp1_uart2_apps_clk (roots 9 and 10).
const uint32_t kCbcrs[BOARD_UART_PORTS] = {0x50940, 0x50A40};
const char *const kNames[BOARD_UART_PORTS] = {"UART1", "UART2"};
// The BLSP BAM pipes of each block {transmit, receive}: the second UART's
// are pipes 2 and 3; the first has none.
const int32_t kPipes[BOARD_UART_PORTS][2] = {{-1, -1}, {2, 3}};

uint32_t divisor_of(uint32_t csr) {
  static const uint32_t kDiv[16] = {24576, 12288, 6144, 3072, 1536, 768, 512, 384,
                                    256,   192,   128,  96,   64,   48,  32,  16};
  uint32_t lo = csr & 0xF;
  if ((csr >> 4 & 0xF) != lo) return 0;  // the two halves select the same divisor
  return kDiv[lo];
}

uint32_t baud_of(const port &u) {
  uint32_t div = divisor_of(u.csr);
  uint32_t hz = board_clkctl_branch_hz_locked(u.cbcr);
  return div && hz ? (uint32_t)(((uint64_t)hz + div / 2) / div) : 0;
}

// Board counts one character takes on the line: start bit, data, parity, stop.
uint64_t char_counts(const port &u) {
  uint32_t baud = baud_of(u);
  if (!baud) return 0;
  uint32_t bits = 1 + 5 + ((u.mr2 >> 4) & 3) + ((u.mr2 & 3) ? 1 : 0) + (((u.mr2 >> 2) & 3) >= 2 ? 2 : 1);
  return (bits * BOARD_COUNTS_PER_SECOND + baud - 1) / baud;
}

uint32_t fifo_words() { return 1u << kGenLog2; }
uint32_t tx_capacity(const port &u) { return u.badr < fifo_words() ? u.badr : fifo_words(); }
uint32_t rx_capacity(const port &u) { return fifo_words() - tx_capacity(u); }
bool loopback(const port &u) { return (u.mr2 & 0x480) == 0x480; }

// A pty has no modem lines: they travel on the board's control socket,
// where the host's RTS is this block's CTS input and its RFR output is what
// the host reads as CTS.
uint32_t isr_of(const port &u) {
  uint32_t v = u.isr_latched | (u.cts ? kCurrentCts : 0);
  if (u.txf.size() <= u.tfwr) v |= kTxLev;
  if (u.rxf.size() > u.rfwr) v |= kRxLev;
  return v;
}

uint32_t sr_of(const port &u) {
  uint32_t v = u.sr_errors;
  if (!u.rxf.empty()) v |= kRxRdy;
  if (u.rxf.size() >= rx_capacity(u)) v |= kRxFull;
  if (u.txf.size() < tx_capacity(u)) v |= kTxRdy;
  if (u.txf.empty() && u.tx_shift.empty() && u.tx_bam.empty()) v |= kTxEmt;
  if (u.brk || u.host_brk) v |= 1u << 8;
  return v;
}

uint32_t uart_number(const port &u) { return (uint32_t)(&u - g.p) + 1; }

bool rx_held(const port &u);

// RFR asserted: set by command, or under automatic RFR while the receive
// FIFO has room below its level.
bool rfr_of(const port &u) { return (u.mr1 & 0x80) ? !rx_held(u) : u.rfr_manual; }

void update_line(port &u) {
  board_v24_module_set(uart_number(u), BOARD_V24_CTS, rfr_of(u));
  board_irq_set_level(u.line, (isr_of(u) & u.imr) != 0);
}

// The receive pad of each UART on the TLMM (BLSP1 UART1 RX is GPIO 5; the
// second UART's pins are not routed on this board).
constexpr int32_t kRxPads[BOARD_UART_PORTS] = {5, -1};

// Called with the machine lock held.
void host_line_changed(void *ctx, uint32_t, board_v24_line line, int level) {
  port &u = *static_cast<port *>(ctx);
  if (line == BOARD_V24_BREAK) {
    // A break holds the receive line low: the block latches its start, and
    // the pad follows the line, so its end is a rising edge on the pin.
    u.host_brk = level != 0;
    if (u.host_brk) u.isr_latched |= kBreakStart;
    int32_t pad = kRxPads[uart_number(u) - 1];
    if (pad >= 0) board_tlmm_set_input((uint32_t)pad, u.host_brk ? 0 : 1);
    update_line(u);
    return;
  }
  if (line != BOARD_V24_RTS) return;
  u.cts = level != 0;
  u.isr_latched |= kDeltaCts;
  update_line(u);
}

uint32_t fill_code(uint32_t words) { return (words & 0x7F) | ((words >> 7) << 14); }

// ---- transmit ---------------------------------------------------------------

void tx_start_locked(port &u) {
  if (u.tx_alarm.a.armed || !u.tx_on || u.tx_held) return;
  if (u.tx_shift.empty() && u.txf.empty()) return;
  uint64_t c = char_counts(u);
  if (!c) return;  // no clock: the line stands still
  u.tx_due = board_clock_now() + c;
  board_alarm_set(&u.tx_alarm.a, u.tx_due);
}

void rx_start_locked(port &u);

// Someone has the pty's slave open: asked of the master at once, so that a
// user who has just closed it does not hold the line.
bool attached(const port &u) {
  pollfd p = {u.master, 0, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void wake_reader() {
  if (g.wake[1] >= 0 && write(g.wake[1], "w", 1) < 0) {
  }
}

// Returns the bytes the line gave up: all of them, but for those a full pty
// refused while a user is attached, which stay on the line.
size_t emit(port &u, const uint8_t *b, size_t n) {
  if (!n) return 0;
  if (loopback(u)) {
    for (size_t i = 0; i < n; i++)
      if (u.wire.size() < kWireBytes) u.wire.push_back(b[i]);
    rx_start_locked(u);
    return n;
  }
  ssize_t w = u.master >= 0 ? write(u.master, b, n) : -1;
  if (w < 0) w = 0;
  if ((size_t)w == n) return n;
  if (u.master >= 0 && attached(u)) {
    u.tx_held = true;
    u.tx_holds++;
    wake_reader();  // to wait for the master to be writable
    return (size_t)w;
  }
  u.dropped += (uint32_t)(n - (size_t)w);  // nobody reads the pty and its buffer is full
  return n;
}

// Sends what the line shifted out; what it could not give up goes back in
// front of the shift register, to go first when the line goes on.
void flush_out(port &u, const uint8_t *b, size_t n) {
  size_t took = emit(u, b, n);
  if (took < n) u.tx_shift.insert(u.tx_shift.begin(), b + took, b + n);
}

void tx_load(port &u);

void tx_expire(board_alarm *a) {
  port &u = *reinterpret_cast<port_alarm *>(a)->owner;
  uint64_t c = char_counts(u), now = board_clock_now();
  uint8_t out[256];
  size_t n = 0;
  while (c && u.tx_on && !u.tx_held && u.tx_due <= now) {
    if (u.tx_shift.empty()) {
      if (u.txf.empty()) break;
      word w = u.txf.front();
      u.txf.pop_front();
      tx_load(u);  // room for the pipe's next word
      for (uint32_t i = 0; i < w.bytes; i++) u.tx_shift.push_back((uint8_t)(w.value >> (8 * i)));
      if (u.tx_shift.empty()) continue;
    }
    out[n++] = u.tx_shift.front();
    u.tx_shift.pop_front();
    if (n == sizeof out) {
      flush_out(u, out, n);
      n = 0;
    }
    u.tx_due += c;
  }
  flush_out(u, out, n);
  if (c && u.tx_on && !u.tx_held && !(u.tx_shift.empty() && u.txf.empty())) board_alarm_set(&u.tx_alarm.a, u.tx_due);
  update_line(u);
}

void tx_fifo_write(port &u, uint32_t value) {
  if (u.txf.size() >= tx_capacity(u) || u.tx_left == 0) return;  // no room, or nothing announced
  uint32_t n = u.tx_left < 4 ? u.tx_left : 4;
  u.txf.push_back({value, n});
  u.tx_left -= n;
  if (u.tx_left == 0) u.isr_latched |= kTxReady;
  tx_start_locked(u);
}

// Transmit over BAM (DMEN bit 2): the pipe's bytes enter the FIFO as it has
// room, counted against NCFT, or, after CR_TX_BY_END, until the pipe's transfer
// ends; either end latches transmit ready.
bool tx_from_bam(const port &u) { return u.tx_pipe >= 0 && (u.dmen & 0x4); }

void tx_load(port &u) {
  if (!tx_from_bam(u)) return;
  while (!u.tx_bam.empty() && u.txf.size() < tx_capacity(u)) {
    uint32_t n = u.tx_bam.size() < 4 ? (uint32_t)u.tx_bam.size() : 4, value = 0;
    for (uint32_t i = 0; i < n; i++) {
      value |= (uint32_t)u.tx_bam.front() << (8 * i);
      u.tx_bam.pop_front();
    }
    u.txf.push_back({value, n});
    if (u.tx_left) {
      u.tx_left -= n < u.tx_left ? n : u.tx_left;
      if (u.tx_left == 0) u.isr_latched |= kTxReady;
    }
  }
  if (u.tx_bam.empty() && u.tx_bam_eot) {
    u.tx_bam_eot = false;
    if (u.tx_by_eot) u.isr_latched |= kTxReady;
    u.tx_by_eot = false;
  }
}

void bam_consume(void *ctx, const uint8_t *data, uint32_t len, int eot) {
  port &u = *static_cast<port *>(ctx);
  if (data) u.tx_bam.insert(u.tx_bam.end(), data, data + len);
  if (eot) u.tx_bam_eot = true;
  tx_load(u);
  tx_start_locked(u);
  update_line(u);
}

const board_bam_port kTxPort = {bam_consume, nullptr, nullptr};

// ---- receive ----------------------------------------------------------------

uint32_t rfr_level(const port &u) { return ((u.mr1 & 0x3F) | ((u.mr1 >> 8) << 6)) * 4 + 4; }

bool rx_held(const port &u) {
  if (!(u.mr1 & 0x80)) return false;  // no automatic RFR: the host sends as it likes
  return u.rxf.size() * 4 + u.pack_bytes >= rfr_level(u);
}

void push_word(port &u, uint32_t value, uint32_t bytes) {
  if (u.rxf.size() >= rx_capacity(u)) {
    u.sr_errors |= kOverrun;
    u.overrun_bytes += bytes;
    return;
  }
  u.rxf.push_back({value, bytes});
}

// Receive over BAM (DMEN bit 3) while a transfer is open: the FIFO's words
// go to the receive pipe; the transfer's end (eot) closes the pipe's
// descriptor with what it holds.
bool rx_to_bam(const port &u) { return u.rx_pipe >= 0 && (u.dmen & 0x8) && u.rx_xfer; }

void rx_pump(port &u, bool eot) {
  uint8_t out[BOARD_UART_FIFO_WORDS * 4];
  uint32_t n = 0;
  while (!u.rxf.empty() && n + 4 <= sizeof out) {
    word w = u.rxf.front();
    u.rxf.pop_front();
    for (uint32_t i = 0; i < w.bytes; i++) out[n++] = (uint8_t)(w.value >> (8 * i));
  }
  u.rx_xfer_bytes += n;
  // A transfer that carried nothing has no descriptor to close.
  if (n || (eot && u.rx_xfer_bytes)) board_bam_produce_locked(BOARD_BAM_BLSP1_BASE, (uint32_t)u.rx_pipe, out, n, eot);
}

void stale_disarm(port &u);

// The transfer ends at its length (DMRX) or at the stale event.
void rx_end_transfer(port &u) {
  if (u.pack_bytes) {
    push_word(u, u.pack, u.pack_bytes);
    u.pack = u.pack_bytes = 0;
  }
  rx_pump(u, true);
  u.rx_xfer = false;
  u.rx_xfer_bytes = 0;
  u.snap_latched = u.snap;
  u.rx_since_stale = false;
  u.stale_on = false;  // the next transfer enables it again
  stale_disarm(u);
}

void arm_stale(port &u) {
  uint32_t t = (u.ipr & 0x1F) | ((u.ipr >> 7) << 5);
  if (!t) t = 1;
  uint64_t c = char_counts(u);
  if (c) board_alarm_set(&u.stale_alarm.a, board_clock_now() + t * c);
}

void rx_start_locked(port &u) {
  if (u.rx_alarm.a.armed || u.wire.empty() || rx_held(u)) return;
  uint64_t c = char_counts(u);
  if (!c) return;
  u.rx_due = board_clock_now() + c;
  board_alarm_set(&u.rx_alarm.a, u.rx_due);
}

void rx_expire(board_alarm *a) {
  port &u = *reinterpret_cast<port_alarm *>(a)->owner;
  uint64_t c = char_counts(u), now = board_clock_now();
  bool got = false, freed = false;
  // An expiry a character or more late means the processor did not run
  // (the host held it off): the characters of that gap are still on the
  // wire, not owed in one burst that the FIFO could not hold and the
  // firmware had no chance to drain. The line goes on from now.
  if (c && now >= u.rx_due + c) u.rx_due = now;
  while (c && !u.wire.empty() && u.rx_due <= now && !rx_held(u)) {
    uint8_t b = u.wire.front();
    u.wire.pop_front();
    freed = true;
    u.rx_due += c;
    if (!u.rx_on) continue;  // a receiver that is off hears nothing
    u.pack |= (uint32_t)b << (8 * u.pack_bytes);
    if (++u.pack_bytes == 4) {
      push_word(u, u.pack, 4);
      u.pack = u.pack_bytes = 0;
    }
    u.snap++;
    u.rx_since_stale = true;
    got = true;
    if (rx_to_bam(u)) {
      if (u.dmrx && u.snap >= u.dmrx)
        rx_end_transfer(u);
      else
        rx_pump(u, false);
    }
  }
  if (got && u.rx_since_stale) arm_stale(u);
  if (c && !u.wire.empty() && !rx_held(u)) board_alarm_set(&u.rx_alarm.a, u.rx_due > now ? u.rx_due : now + c);
  if (freed && g.wake[1] >= 0 && write(g.wake[1], "r", 1) < 0) {
  }
  update_line(u);
}

// The line has been quiet for the stale time-out: a partly packed word goes
// into the FIFO and the transfer ends.
void stale_expire(board_alarm *a) {
  port &u = *reinterpret_cast<port_alarm *>(a)->owner;
  if (!u.stale_on || !u.rx_since_stale) return;  // enabling the event looks again
  // Due alarms fire in list order, not by deadline: a character due before
  // the line went quiet is received first, and the quiet starts after it.
  if (u.rx_alarm.a.armed && u.rx_alarm.a.deadline <= u.stale_alarm.a.deadline) {
    u.rx_alarm.a.armed = 0;
    rx_expire(&u.rx_alarm.a);
    if (u.stale_alarm.a.armed) return;
  }
  if (rx_to_bam(u)) {
    // The stale event ends the transfer on the pipe; there is nothing left
    // in the FIFO for software to take.
    rx_end_transfer(u);
    rx_start_locked(u);  // room again under automatic RFR
    update_line(u);
    return;
  }
  if (u.pack_bytes) {
    push_word(u, u.pack, u.pack_bytes);
    u.pack = u.pack_bytes = 0;
  }
  u.rx_since_stale = false;
  u.stale_on = false;
  u.snap_latched = u.snap;  // the count of the transfer the event ends
  u.isr_latched |= kRxStale;
  update_line(u);
}

void stale_disarm(port &u) { board_alarm_clear(&u.stale_alarm.a); }

uint32_t rx_fifo_read(port &u) {
  if (u.rxf.empty()) return 0;
  uint32_t v = u.rxf.front().value;
  u.rxf.pop_front();
  rx_start_locked(u);  // room again under automatic RFR
  return v;
}

void reset_rx(port &u) {
  u.rxf.clear();
  u.pack = u.pack_bytes = 0;
  u.snap = u.snap_latched = 0;
  u.rx_since_stale = false;
  u.stale_on = false;
  u.isr_latched &= ~kRxStale;
  u.rx_xfer = false;
  u.rx_xfer_bytes = 0;
  board_alarm_clear(&u.stale_alarm.a);
}

void reset_tx(port &u) {
  u.txf.clear();
  u.tx_shift.clear();
  u.tx_left = 0;
  u.tx_bam.clear();
  u.tx_bam_eot = u.tx_by_eot = false;
  u.isr_latched &= ~kTxReady;
  board_alarm_clear(&u.tx_alarm.a);
}

void command(port &u, uint32_t v) {
  switch (v) {
  case CR_RX_ENABLE: u.rx_on = true; break;
  case CR_RX_DISABLE: u.rx_on = false; break;
  case CR_TX_ENABLE: u.tx_on = true; tx_start_locked(u); break;
  case CR_TX_DISABLE: u.tx_on = false; board_alarm_clear(&u.tx_alarm.a); break;
  case CR_RESET_RX: reset_rx(u); break;
  case CR_RESET_TX: reset_tx(u); break;
  case CR_RESET_ERROR: u.sr_errors = 0; break;
  case CR_START_BREAK: u.brk = true; break;
  case CR_STOP_BREAK: u.brk = false; break;
  case CR_RESET_CTS: u.isr_latched &= ~kDeltaCts; break;
  case CR_RESET_STALE_IRQ: u.isr_latched &= ~kRxStale; break;
  case CR_SET_RFR: u.rfr_manual = true; break;
  case CR_RESET_RFR: u.rfr_manual = false; break;
  case CR_RESET_TX_READY: u.isr_latched &= ~kTxReady; break;
  case CR_RESET_BREAK_IRQ:
  case CR_RESET_BREAK_START: u.isr_latched &= ~kBreakStart; break;  // the break-start interrupt's resets
  case CR_STALE_ENABLE:
    u.stale_on = true;
    if (u.rx_since_stale && !u.stale_alarm.a.armed) arm_stale(u);
    break;
  case CR_STALE_DISABLE: u.stale_on = false; break;
  case CR_TX_BY_END:
    // A transmission over the pipe without a count: its end is the count.
    u.tx_by_eot = true;
    u.tx_left = 0;
    u.isr_latched &= ~kTxReady;
    break;
  default: break;  // CR_RX_TRANSFER: a receive transfer opens at its DMRX write
  }
}

uint32_t read_op(void *ctx, uint32_t off, unsigned) {
  port &u = *static_cast<port *>(ctx);
  switch (off) {
  case MR1: return u.mr1;
  case MR2: return u.mr2;
  case IPR: return u.ipr;
  case TFWR: return u.tfwr;
  case RFWR: return u.rfwr;
  case HCR: return u.hcr;
  case DMRX: return u.dmrx;
  case DMEN: return u.dmen;
  case NCFT: return u.ncft;
  case BADR: return u.badr;
  case TXFS: return fill_code((uint32_t)u.txf.size());
  case RXFS: return fill_code((uint32_t)u.rxf.size()) | (u.pack_bytes << 7);
  case SIM: return u.sim;
  case CSR: return u.csr;
  case SR: return sr_of(u);
  case MISR: return isr_of(u) & u.imr;
  case IMR: return u.imr;
  case ISR: return isr_of(u);
  case IRDA: return u.irda;
  case SNAP: return u.snap_latched;
  case CCTL: return u.cctl;
  case BCR: return u.bcr;
  case RCTL: return u.rctl;
  case VER: return 0x10050000u;
  case GEN: return kGenLog2;
  case RXFIFO: {
    uint32_t v = rx_fifo_read(u);
    update_line(u);
    return v;
  }
  default:
    if (off >= 0x1A4 && off < 0x224) return u.cxm[(off - 0x1A4) / 4];
    return 0;
  }
}

void write_op(void *ctx, uint32_t off, uint32_t v, unsigned) {
  port &u = *static_cast<port *>(ctx);
  switch (off) {
  case MR1: u.mr1 = v; rx_start_locked(u); break;
  case MR2: u.mr2 = v; break;
  case IPR: u.ipr = v; break;
  case TFWR: u.tfwr = v; break;
  case RFWR: u.rfwr = v; break;
  case HCR: u.hcr = v; break;
  case DMRX: {
    // A new transfer: it counts what is already waiting in the FIFO, which
    // the last one left to it.
    u.dmrx = v;
    uint32_t held = u.pack_bytes;
    for (const word &w : u.rxf) held += w.bytes;
    u.snap = held;
    u.snap_latched = 0;
    u.rx_xfer = u.rx_pipe >= 0;
    u.rx_xfer_bytes = 0;
    if (rx_to_bam(u)) {
      if (u.dmrx && u.snap >= u.dmrx)
        rx_end_transfer(u);
      else
        rx_pump(u, false);
      rx_start_locked(u);
    }
    break;
  }
  case DMEN:
    u.dmen = v;
    // The transmit pipe feeds the block only while it takes transfers over
    // BAM; a pipe with nothing attached keeps what it consumes.
    if (u.tx_pipe >= 0)
      board_bam_port_attach(BOARD_BAM_BLSP1_BASE, (uint32_t)u.tx_pipe, (v & 0x4) ? &kTxPort : nullptr, &u);
    tx_load(u);
    tx_start_locked(u);
    if (rx_to_bam(u)) {
      rx_pump(u, false);
      rx_start_locked(u);
    }
    break;
  case NCFT:
    u.ncft = v;
    u.tx_left = v;
    u.isr_latched &= ~kTxReady;
    break;
  case BADR: u.badr = v; break;
  case SIM: u.sim = v; break;
  case CSR: u.csr = v & 0xFF; break;
  case CR: command(u, v); break;
  case IMR: u.imr = v & 0x1FFFF; break;
  case IRDA: u.irda = v; break;
  case CCTL: u.cctl = v; break;
  case BCR: u.bcr = v; break;
  case RCTL: u.rctl = v; break;
  case TXFIFO: tx_fifo_write(u, v); break;
  default:
    if (off >= 0x1A4 && off < 0x224) u.cxm[(off - 0x1A4) / 4] = v;
    break;
  }
  update_line(u);
}

const board_mmio_ops kOps = {.read = read_op, .write = write_op};

// ---- host side --------------------------------------------------------------

bool open_pty(port &u) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return false;
  }
  // The slave is made raw, so that bytes pass as they are, without echo;
  // the pty keeps that while the master is open. The board then closes it:
  // the slave is open exactly while a user has it open, which the master's
  // hang-up tells.
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (s < 0 || tcgetattr(s, &t) != 0) {
    if (s >= 0) close(s);
    close(m);
    return false;
  }
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  close(s);
  u.master = m;
  u.pty = name;
  u.detached = true;
  return true;
}

// A held line goes on from now, at its rate.
void tx_resume_locked(port &u) {
  u.tx_held = false;
  tx_start_locked(u);
  board_kick_locked();
}

void *reader(void *) {
  constexpr uint32_t kWake = BOARD_UART_PORTS, kNotify = BOARD_UART_PORTS + 1;
  for (;;) {
    pollfd fds[BOARD_UART_PORTS + 2];
    bool stop;
    {
      board_lock_guard lock;
      stop = g.stopping;
      for (uint32_t i = 0; i < BOARD_UART_PORTS; i++) {
        const port &u = g.p[i];
        short events = (short)((u.wire.size() < kWireBytes && !u.detached ? POLLIN : 0) | (u.tx_held ? POLLOUT : 0));
        // A hung-up master reports it at every poll: it is left out while
        // nothing is wanted of it.
        fds[i] = {events ? u.master : -1, events, 0};
      }
    }
    if (stop) return nullptr;
    fds[kWake] = {g.wake[0], POLLIN, 0};
    fds[kNotify] = {g.notify, POLLIN, 0};
    if (poll(fds, BOARD_UART_PORTS + 2, -1) < 0 && errno != EINTR) return nullptr;
    if (fds[kWake].revents & POLLIN) {
      char drain[64];
      while (read(g.wake[0], drain, sizeof drain) > 0) {
      }
    }
    for (uint32_t i = 0; i < BOARD_UART_PORTS; i++) {
      short ev = fds[i].revents;
      if (!ev) continue;
      uint8_t buf[512];
      board_lock_guard lock;
      port &u = g.p[i];
      // Writable again, or the user has gone and what is held is dropped.
      if (u.tx_held && (ev & (POLLOUT | POLLHUP | POLLERR))) tx_resume_locked(u);
      if (ev & POLLIN) {
        size_t room = kWireBytes - u.wire.size();
        ssize_t n = read(u.master, buf, room < sizeof buf ? room : sizeof buf);
        if (n > 0) {
          u.wire.insert(u.wire.end(), buf, buf + n);
          rx_start_locked(u);
          board_kick_locked();
        }
      } else if (ev & POLLHUP) {
        u.detached = true;  // and nothing typed is left to read
      }
    }
    // After the hang-ups above: an open seen here is newer than them.
    if (fds[kNotify].revents & POLLIN) {
      alignas(inotify_event) char evs[1024];
      ssize_t n;
      while ((n = read(g.notify, evs, sizeof evs)) > 0) {
        board_lock_guard lock;
        for (ssize_t at = 0; at < n;) {
          const inotify_event *e = reinterpret_cast<const inotify_event *>(evs + at);
          // The next poll shows whether it still is; a lost event might
          // have been any port's.
          for (port &u : g.p)
            if (u.watch == e->wd || (e->mask & IN_Q_OVERFLOW)) u.detached = false;
          at += (ssize_t)(sizeof *e + e->len);
        }
      }
    }
  }
}

void write_ports_file() {
  for (uint32_t i = 0; i < BOARD_UART_PORTS; i++) board_ports_set(g.p[i].name, g.p[i].pty.c_str());
}

}  // namespace

static void board_uart_init(void) {
  g.stopping = false;
  g.reader_running = false;
  for (uint32_t i = 0; i < BOARD_UART_PORTS; i++) {
    port &u = g.p[i];
    u = port{};
    u.name = kNames[i];
    u.base = kBases[i];
    u.line = kLines[i];
    u.cbcr = kCbcrs[i];
    u.tx_pipe = kPipes[i][0];
    u.rx_pipe = kPipes[i][1];
    u.badr = fifo_words() / 2;
    // The host's RTS starts raised, as a terminal's does once it opens the
    // port (the control socket's table starts the same way).
    u.cts = true;
    u.tx_alarm.a.expire = tx_expire;
    u.rx_alarm.a.expire = rx_expire;
    u.stale_alarm.a.expire = stale_expire;
    u.tx_alarm.owner = u.rx_alarm.owner = u.stale_alarm.owner = &u;
    board_alarm_add(&u.tx_alarm.a);
    board_alarm_add(&u.rx_alarm.a);
    board_alarm_add(&u.stale_alarm.a);
    board_irq_set_trigger(u.line, BOARD_IRQ_LEVEL);
    board_mmio_add(i == 0 ? "BLSP1_UART1" : "BLSP1_UART2", u.base, BOARD_UART_SIZE, &kOps, &u);
    if (!open_pty(u)) board_fatal("board: no pty for %s: %s", u.name, strerror(errno));
    board_v24_listen(i + 1, host_line_changed, &u);
  }
  if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0) board_fatal("board: no UART wake pipe");
  g.notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (g.notify < 0) board_fatal("board: no UART notify descriptor: %s", strerror(errno));
  for (port &u : g.p) {
    u.watch = inotify_add_watch(g.notify, u.pty.c_str(), IN_OPEN);
    if (u.watch < 0) board_fatal("board: no watch on %s: %s", u.pty.c_str(), strerror(errno));
    u.detached = !attached(u);  // an open before the watch is seen here
  }
  write_ports_file();
  if (pthread_create(&g.reader, nullptr, reader, nullptr) != 0) board_fatal("board: no UART reader thread");
  g.reader_running = true;
}

static void board_uart_fini(void) {
  g.stopping = true;
  if (g.wake[1] >= 0 && write(g.wake[1], "x", 1) < 0) {
  }
  if (g.reader_running) {
    board_unlock();  // the reader takes the machine lock
    pthread_join(g.reader, nullptr);
    board_lock();
    g.reader_running = false;
  }
  for (port &u : g.p) {
    board_v24_listen(uart_number(u), nullptr, nullptr);
    board_alarm_remove(&u.tx_alarm.a);
    board_alarm_remove(&u.rx_alarm.a);
    board_alarm_remove(&u.stale_alarm.a);
    if (u.master >= 0) close(u.master);
    u.master = u.watch = -1;
    u.pty.clear();
  }
  for (int &fd : g.wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (g.notify >= 0) close(g.notify);
  g.notify = -1;
  for (const port &u : g.p) board_ports_remove(u.name);
}

extern "C" const char *board_uart_pty(uint32_t n) {
  // The path lives as long as the board is up; tests read it between boots.
  static char copy[BOARD_UART_PORTS][128];
  if (n >= BOARD_UART_PORTS) return "";
  board_lock_guard lock;
  snprintf(copy[n], sizeof copy[n], "%s", g.p[n].pty.c_str());
  return copy[n];
}

extern "C" uint32_t board_uart_baud(uint32_t n) {
  if (n >= BOARD_UART_PORTS) return 0;
  board_lock_guard lock;
  return baud_of(g.p[n]);
}

extern "C" uint32_t board_uart_dropped(uint32_t n) {
  if (n >= BOARD_UART_PORTS) return 0;
  board_lock_guard lock;
  return g.p[n].dropped;
}

extern "C" uint32_t board_uart_tx_holds(uint32_t n) {
  if (n >= BOARD_UART_PORTS) return 0;
  board_lock_guard lock;
  return g.p[n].tx_holds;
}

extern "C" uint32_t board_uart_overruns(uint32_t n) {
  if (n >= BOARD_UART_PORTS) return 0;
  board_lock_guard lock;
  return g.p[n].overrun_bytes;
}

extern const board_model board_model_uart = {.name = "UART DM", .init = board_uart_init, .fini = board_uart_fini};

void board_uart_pad_changed(uint32_t pin, int level) {
  static const struct {
    uint32_t pin;
    board_v24_line line;
  } kLines[] = {{BOARD_UART1_DSR_PIN, BOARD_V24_DSR}, {BOARD_UART1_DCD_PIN, BOARD_V24_DCD}, {BOARD_UART1_RI_PIN, BOARD_V24_RI}};
  for (const auto &l : kLines)
    if (l.pin == pin) board_v24_module_set(1, l.line, level);
}
