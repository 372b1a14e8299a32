// The BAM DMA engine model: the core and EE registers, and per pipe the
// registers, the descriptor walk over the ring in RAM, the data path to the
// attached peripheral (or, BAM-to-BAM, through the shared FIFOs to the peer
// pipe) and the interrupt status that drives the BAM's line.
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "board_bam.h"
#include "board_internal.h"
#include "modem_a2.h"

namespace {

constexpr uint32_t kPipeRegs = 0x13000, kPipeStride = 0x1000;
constexpr uint32_t kEeRegs = 0x3000, kEeStride = 0x1000, kEes = 4;

struct pipe_model {
  uint32_t ctrl, halt, status, enable, timer, timer_ctrl, prod_sb, cons_sb;
  uint32_t hw_off, evt, desc_addr, sizes, data_addr, evt_thresh, peer_evt;
  uint32_t filled;  // bytes written into the producer descriptor at hw_off
  bool hold;
  std::vector<uint8_t> pending;  // producer bytes waiting for descriptors
  std::vector<uint8_t> sink;     // consumed with nothing attached
  bool pending_eot;
  const board_bam_port *port;
  void *port_ctx;
};

struct bam_model {
  uint32_t base, size, irq, pipes;
  uint32_t ctrl, thresh, status, enable, cfg, revision, test_sel;
  uint32_t err_ctrl, err_addr, err_data;
  uint32_t ee_mask[kEes];
  bool line;
  pipe_model pipe[BOARD_BAM_BLSP1_PIPES];
};

bam_model g_bams[4]; // the BLSP BAM, the modem data engine's BAM, the trace BAM, the USB core's BAM

// With a modem peer, the data engine's far side is the peer: what its
// transmit pipe consumes goes whole into the ring towards the modem, and
// the transfers the peer leaves in the ring towards this processor are
// produced into its receive pipe one at a time, each ended by EOT.
constexpr uint32_t kA2Tx = 4, kA2Rx = 5;
struct a2_link {
  void *area = nullptr;
  void (*notify)(void) = nullptr;
  std::vector<uint8_t> partial;
  std::deque<std::vector<uint8_t>> to_apps;
};
a2_link g_a2;

bool a2_linked(const bam_model &b, const pipe_model &p, uint32_t pipe) {
  return g_a2.area && &b == &g_bams[1] && &p == &b.pipe[pipe];
}

bam_model *find(uint32_t base) {
  for (bam_model &b : g_bams)
    if (b.base == base) return &b;
  return nullptr;
}

uint32_t fifo_size(const pipe_model &p) { return p.sizes & 0xFFFF; }
uint32_t next_off(const pipe_model &p, uint32_t off) {
  uint32_t n = off + 8;
  return (fifo_size(p) && n >= fifo_size(p)) ? 0 : n;
}
bool enabled(const pipe_model &p) { return (p.ctrl & 0x2) != 0; }
bool producer(const pipe_model &p) { return (p.ctrl & 0x8) != 0; }
bool system_mode(const pipe_model &p) { return (p.ctrl & 0x20) != 0; }

uint32_t sources(const bam_model &b) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < b.pipes; i++)
    if (b.pipe[i].status & b.pipe[i].enable) s |= 1u << i;
  if (b.status & b.enable) s |= 1u << 31;
  return s;
}

void update_line(bam_model &b) {
  bool level = (sources(b) & b.ee_mask[0]) != 0;
  if (level == b.line) return;
  b.line = level;
  board_irq_set_level(b.irq, level);
}

// A descriptor is read and written as RAM; a ring outside RAM is a bus error.
uint8_t *desc_at(bam_model &b, pipe_model &p, uint32_t off) {
  uint8_t *d = static_cast<uint8_t *>(board_phys_to_host(p.desc_addr + off, 8));
  if (!d) {
    b.status |= 0x2;
    b.err_addr = p.desc_addr + off;
  }
  return d;
}

void complete(pipe_model &p, uint32_t word1) {
  if (word1 & 0x80000000u) p.status |= BOARD_BAM_P_DESC_DONE;
  if (word1 & 0x40000000u) p.status |= BOARD_BAM_P_EOT;
}

void peer_event(uint32_t addr, uint32_t offset);

void run_consumer(bam_model &b, pipe_model &p) {
  const uint32_t start = p.hw_off;
  bool told = false;
  while (!p.hold && enabled(p) && p.hw_off != p.evt && fifo_size(p)) {
    uint8_t *d = desc_at(b, p, p.hw_off);
    if (!d) break;
    uint32_t addr, word1;
    memcpy(&addr, d, 4);
    memcpy(&word1, d + 4, 4);
    uint32_t len = word1 & 0xFFFF;
    const uint8_t *data = len ? static_cast<const uint8_t *>(board_phys_to_host(addr, len)) : nullptr;
    if (len && !data) {
      b.status |= 0x2;
      b.err_addr = addr;
      p.status |= 0x10;
      break;
    }
    if (word1 & 0x08000000u) {
      for (uint32_t i = 0; i + 16 <= len; i += 16) {
        uint32_t ce[4];
        memcpy(ce, data + i, 16);
        if (p.port && p.port->command) p.port->command(p.port_ctx, ce[0] & 0xFFFFFF, ce[1], ce[2]);
      }
    } else if (a2_linked(b, p, kA2Tx)) {
      // A transfer the modem has no room for yet waits in the ring.
      modem_a2::ring *r = modem_a2::ring_at(g_a2.area, MODEM_A2_TO_MODEM);
      if (!modem_a2::fits(r, (uint32_t)g_a2.partial.size() + len)) break;
      if (data) g_a2.partial.insert(g_a2.partial.end(), data, data + len);
      if ((word1 & 0x40000000u) || g_a2.partial.size() >= MODEM_A2_MAX_TRANSFER) {
        modem_a2::put(r, g_a2.partial.data(), (uint32_t)g_a2.partial.size());
        g_a2.partial.clear();
        told = true;
      }
    } else if (p.port && p.port->consume) {
      p.port->consume(p.port_ctx, data, len, (word1 & 0x40000000u) != 0);
    } else if (data) {
      p.sink.insert(p.sink.end(), data, data + len);
    }
    p.hw_off = next_off(p, p.hw_off);
    complete(p, word1);
  }
  // BAM-to-BAM: what was consumed is handed back to the producer.
  if (!system_mode(p) && p.hw_off != start && p.peer_evt) peer_event(p.peer_evt, p.hw_off);
  if (told && g_a2.notify) g_a2.notify();
}

// BAM-to-BAM producer: the engine writes the descriptors itself, each slot
// of the ring owning an equal share of the data FIFO, and tells the peer
// consumer through its event register. One slot stays free.
void run_peer_producer(bam_model &b, pipe_model &p) {
  uint32_t slots = fifo_size(p) / 8, data_size = p.sizes >> 16;
  uint32_t share = slots ? std::min<uint32_t>(data_size / slots, 0xFFFF) : 0;
  const uint32_t start = p.hw_off;
  size_t at = 0;
  while (enabled(p) && share && next_off(p, p.hw_off) != p.evt && (at < p.pending.size() || p.pending_eot)) {
    uint8_t *d = desc_at(b, p, p.hw_off);
    if (!d) break;
    uint32_t n = (uint32_t)std::min<size_t>(share, p.pending.size() - at);
    uint32_t addr = p.data_addr + (p.hw_off / 8) * share;
    if (n) {
      uint8_t *dst = static_cast<uint8_t *>(board_phys_to_host(addr, n));
      if (!dst) {
        b.status |= 0x2;
        b.err_addr = addr;
        p.status |= 0x10;
        break;
      }
      memcpy(dst, p.pending.data() + at, n);
      at += n;
    }
    uint32_t word1 = n;
    if (p.pending_eot && at == p.pending.size()) {
      word1 |= 0x40000000u;
      p.pending_eot = false;
    }
    memcpy(d, &addr, 4);
    memcpy(d + 4, &word1, 4);
    p.hw_off = next_off(p, p.hw_off);
    complete(p, word1);
  }
  p.pending.erase(p.pending.begin(), p.pending.begin() + (long)at);
  if (p.hw_off != start && p.peer_evt) peer_event(p.peer_evt, p.hw_off);
}

// Producer descriptors fill in order; one completes when full or when the
// transfer ends inside it (its size and EOT are written back, as the engine
// reports a short descriptor).
void run_producer(bam_model &b, pipe_model &p) {
  size_t at = 0;
  while (enabled(p) && system_mode(p) && p.hw_off != p.evt && fifo_size(p) &&
         (at < p.pending.size() || (p.pending_eot && p.filled))) {
    uint8_t *d = desc_at(b, p, p.hw_off);
    if (!d) break;
    uint32_t addr, word1;
    memcpy(&addr, d, 4);
    memcpy(&word1, d + 4, 4);
    uint32_t room = (word1 & 0xFFFF) - p.filled;
    uint32_t n = (uint32_t)std::min<size_t>(room, p.pending.size() - at);
    if (n) {
      uint8_t *dst = static_cast<uint8_t *>(board_phys_to_host(addr + p.filled, n));
      if (!dst) {
        b.status |= 0x2;
        b.err_addr = addr + p.filled;
        p.status |= 0x10;
        break;
      }
      memcpy(dst, p.pending.data() + at, n);
      at += n;
      p.filled += n;
    }
    bool ended = p.pending_eot && at == p.pending.size();
    if (p.filled < (word1 & 0xFFFF) && !ended) break;
    if (ended) {
      word1 = (word1 & 0xFFFF0000u) | p.filled | 0x40000000u;
      memcpy(d + 4, &word1, 4);
      p.pending_eot = false;
    }
    p.filled = 0;
    p.hw_off = next_off(p, p.hw_off);
    complete(p, word1);
  }
  p.pending.erase(p.pending.begin(), p.pending.begin() + (long)at);
}

// The next transfer for this processor once the last one is all produced.
void feed_a2(bam_model &b, pipe_model &p) {
  while (p.pending.empty() && !p.pending_eot && !g_a2.to_apps.empty()) {
    p.pending = std::move(g_a2.to_apps.front());
    g_a2.to_apps.pop_front();
    p.pending_eot = true;
    run_producer(b, p);
  }
}

void run_pipe(bam_model &b, pipe_model &p) {
  if (producer(p)) system_mode(p) ? run_producer(b, p) : run_peer_producer(b, p);
  else run_consumer(b, p);
  if (a2_linked(b, p, kA2Rx)) feed_a2(b, p);
}

void reset_pipe(pipe_model &p) {
  const board_bam_port *port = p.port;
  void *ctx = p.port_ctx;
  bool hold = p.hold;
  std::vector<uint8_t> sink = std::move(p.sink);
  p = pipe_model{};
  p.port = port;
  p.port_ctx = ctx;
  p.hold = hold;
  p.sink = std::move(sink);
}

// A transfer for this processor that the engine had not begun survives a
// reset of its pipe: it is the modem's, and waits for the pipe to return.
void reset_pipe_of(bam_model &b, pipe_model &p) {
  if (a2_linked(b, p, kA2Rx) && !p.pending.empty() && !p.filled) g_a2.to_apps.push_front(std::move(p.pending));
  if (a2_linked(b, p, kA2Tx)) g_a2.partial.clear();
  reset_pipe(p);
}

void reset_core(bam_model &b) {
  b.status = b.enable = b.thresh = b.cfg = 0;
  for (uint32_t &m : b.ee_mask) m = 0;
  for (uint32_t i = 0; i < b.pipes; i++) reset_pipe_of(b, b.pipe[i]);
}

uint32_t test_bus(const bam_model &b) { return 0xB0000000u | (b.test_sel & 0x7F) << 8 | b.revision; }

uint32_t pipe_read(bam_model &b, uint32_t n, uint32_t reg) {
  pipe_model &p = b.pipe[n];
  switch (reg) {
  case 0x000: return p.ctrl;
  case 0x008: return p.halt;
  case 0x010: return p.status;
  case 0x018: return p.enable;
  case 0x01C: return p.timer;
  case 0x020: return p.timer_ctrl;
  case 0x024: return p.prod_sb | ((producer(p) && next_off(p, p.evt) == p.hw_off && fifo_size(p)) ? 0x10000u : 0);
  case 0x028: return p.cons_sb;
  case 0x800: return p.hw_off;
  case 0x818: return p.evt;
  case 0x81C: return p.desc_addr;
  case 0x820: return p.sizes;
  case 0x824: return p.data_addr;
  case 0x828: return p.evt_thresh;
  case 0x82C: return p.peer_evt;
  default: return 0;
  }
}

void pipe_write(bam_model &b, uint32_t n, uint32_t reg, uint32_t v) {
  pipe_model &p = b.pipe[n];
  switch (reg) {
  case 0x000:
    p.ctrl = v;
    run_pipe(b, p);
    break;
  case 0x004:
    if (v & 1) reset_pipe_of(b, p);
    break;
  case 0x014: p.status &= ~v; break;
  case 0x018: p.enable = v; break;
  case 0x020:
    p.timer_ctrl = v;
    if (v & 0x80000000u) p.timer = 0;
    break;
  case 0x818:
    // An offset the ring cannot hold is an error of the software: the
    // engine stops the pipe's walk and reports it.
    if ((v & 0xFFFF) >= fifo_size(p) || (v & 7)) {
      p.status |= 0x10;
      break;
    }
    p.evt = v & 0xFFFF;
    run_pipe(b, p);
    if (producer(p) && p.port && p.port->room) p.port->room(p.port_ctx);
    break;
  case 0x81C: p.desc_addr = v; break;
  case 0x820: p.sizes = v; break;
  case 0x824: p.data_addr = v; break;
  case 0x828: p.evt_thresh = v; break;
  case 0x82C: p.peer_evt = v; break;
  default: break;
  }
}

bool pipe_reg(const bam_model &b, uint32_t offset, uint32_t *n, uint32_t *reg) {
  if (offset < kPipeRegs) return false;
  *n = (offset - kPipeRegs) / kPipeStride;
  *reg = (offset - kPipeRegs) % kPipeStride;
  return *n < b.pipes;
}

// A write of a peer pipe's event register, by its physical address; a peer
// that is not modelled hears nothing.
void peer_event(uint32_t addr, uint32_t offset) {
  for (bam_model &b : g_bams) {
    uint32_t n, reg;
    if (addr < b.base || addr >= b.base + b.size || !pipe_reg(b, addr - b.base, &n, &reg) || reg != 0x818) continue;
    pipe_write(b, n, reg, offset);
    update_line(b);
  }
}

uint32_t bam_read(void *ctx, uint32_t offset, unsigned) {
  bam_model &b = *static_cast<bam_model *>(ctx);
  uint32_t n, reg;
  if (pipe_reg(b, offset, &n, &reg)) return pipe_read(b, n, reg);
  if (offset >= kEeRegs && offset < kEeRegs + kEes * kEeStride) {
    uint32_t ee = (offset - kEeRegs) / kEeStride;
    switch ((offset - kEeRegs) % kEeStride) {
    case 0x0: return sources(b);
    case 0x4: return b.ee_mask[ee];
    case 0xC: return (b.ctrl & 0x2) ? 0x80000000u : 0;
    default: return 0;
    }
  }
  switch (offset) {
  case 0x0000: return b.ctrl;
  case 0x0008: return b.thresh;
  case 0x0014: return b.status;
  case 0x001C: return b.enable;
  case 0x007C: return b.cfg;
  case 0x1000: return b.revision | 0x00FF0000u;
  case 0x1004: return 0x00000001u;
  case 0x1008: return b.pipes;
  case 0x1010: return b.test_sel;
  case 0x1014: return test_bus(b);
  case 0x1024: return b.err_ctrl;
  case 0x1028: return b.err_addr;
  case 0x102C: return b.err_data;
  default: return 0;
  }
}

void bam_write(void *ctx, uint32_t offset, uint32_t value, unsigned) {
  bam_model &b = *static_cast<bam_model *>(ctx);
  uint32_t n, reg;
  if (pipe_reg(b, offset, &n, &reg)) {
    pipe_write(b, n, reg, value);
  } else if (offset >= kEeRegs && offset < kEeRegs + kEes * kEeStride) {
    uint32_t ee = (offset - kEeRegs) / kEeStride;
    if ((offset - kEeRegs) % kEeStride == 0x4) b.ee_mask[ee] = value;
  } else {
    switch (offset) {
    case 0x0000:
      if ((value & 1) && !(b.ctrl & 1)) reset_core(b);
      b.ctrl = value;
      break;
    case 0x0008: b.thresh = value; break;
    case 0x0018: b.status &= ~value; break;
    case 0x001C: b.enable = value; break;
    case 0x007C: b.cfg = value; break;
    case 0x1010: b.test_sel = value & 0x7F; break;
    default: break;
    }
  }
  update_line(b);
}

const board_bam_port kNone = {nullptr, nullptr, nullptr};
const board_mmio_ops kBamOps = {.read = bam_read, .write = bam_write};

template <typename F>
void with_pipe(uint32_t base, uint32_t pipe, F f) {
  board_lock_guard lock;
  bam_model *b = find(base);
  if (b && pipe < b->pipes) {
    f(*b, b->pipe[pipe]);
    update_line(*b);
  }
}

}  // namespace

static void board_bam_init(void) {
  bam_model &b = g_bams[0];
  b = bam_model{};
  b.base = BOARD_BAM_BLSP1_BASE;
  b.size = BOARD_BAM_BLSP1_SIZE;
  b.irq = BOARD_BAM_BLSP1_IRQ;
  b.pipes = BOARD_BAM_BLSP1_PIPES;
  b.revision = BOARD_BAM_REVISION_DEFAULT;
  b.ctrl = 0x2;  // left running by the processor that owns its start-up
  board_mmio_add("BLSP1_BAM", b.base, b.size, &kBamOps, &b);
  // The data engine's BAM: this processor brings it up itself.
  bam_model &a2 = g_bams[1];
  a2 = bam_model{};
  a2.base = BOARD_BAM_A2_BASE;
  a2.size = BOARD_BAM_A2_SIZE;
  a2.irq = BOARD_BAM_A2_IRQ;
  a2.pipes = BOARD_BAM_A2_PIPES;
  a2.revision = BOARD_BAM_REVISION_DEFAULT;
  board_mmio_add("A2_BAM", a2.base, a2.size, &kBamOps, &a2);
  bam_model &trace = g_bams[2];
  trace = bam_model{};
  trace.base = BOARD_BAM_TRACE_BASE;
  trace.size = BOARD_BAM_TRACE_SIZE;
  trace.irq = BOARD_BAM_TRACE_IRQ;
  trace.pipes = BOARD_BAM_TRACE_PIPES;
  trace.revision = BOARD_BAM_REVISION_DEFAULT;
  board_mmio_add("TRACE_BAM", trace.base, trace.size, &kBamOps, &trace);
  bam_model &usb = g_bams[3];
  usb = bam_model{};
  usb.base = BOARD_BAM_USB_BASE;
  usb.size = BOARD_BAM_USB_SIZE;
  usb.irq = BOARD_BAM_USB_IRQ;
  usb.pipes = BOARD_BAM_USB_PIPES;
  usb.revision = BOARD_BAM_REVISION_DEFAULT;
  board_mmio_add("USB_BAM", usb.base, usb.size, &kBamOps, &usb);
}

static void board_bam_fini(void) {
  for (bam_model &b : g_bams) b = bam_model{};
  g_a2 = a2_link{};
}

extern "C" void board_bam_a2_link(void *area, void (*notify)(void)) {
  g_a2 = a2_link{};
  g_a2.area = area;
  g_a2.notify = notify;
}

extern "C" void board_bam_a2_from_modem_locked(void) {
  if (!g_a2.area) return;
  bam_model &b = g_bams[1];
  modem_a2::ring *r = modem_a2::ring_at(g_a2.area, MODEM_A2_TO_APPS);
  std::vector<uint8_t> buf(MODEM_A2_MAX_TRANSFER);
  int32_t n;
  // The model holds what the receive pipe has no descriptors for yet; the
  // peer's ring bounds how much that is.
  while ((n = modem_a2::take(r, buf.data())) != -1) {
    if (n < 0) {
      board_trace("board: the modem's data engine ring was inconsistent: emptied");
      break;
    }
    g_a2.to_apps.emplace_back(buf.begin(), buf.begin() + n);
  }
  feed_a2(b, b.pipe[kA2Rx]);
  // The peer may have made room for what the transmit pipe holds back.
  run_consumer(b, b.pipe[kA2Tx]);
  update_line(b);
}

extern "C" int board_bam_port_attach(uint32_t base, uint32_t pipe, const board_bam_port *port, void *ctx) {
  bam_model *b = find(base);
  if (!b || pipe >= b->pipes) return -1;
  b->pipe[pipe].port = port ? port : &kNone;
  b->pipe[pipe].port_ctx = ctx;
  return 0;
}

extern "C" void board_bam_produce_locked(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len, int eot) {
  bam_model *b = find(base);
  if (!b || pipe >= b->pipes) return;
  pipe_model &p = b->pipe[pipe];
  p.pending.insert(p.pending.end(), data, data + len);
  if (eot) p.pending_eot = true;
  run_pipe(*b, p);
  update_line(*b);
}

extern "C" void board_bam_hold_locked(uint32_t base, uint32_t pipe, int hold) {
  bam_model *b = find(base);
  if (!b || pipe >= b->pipes) return;
  b->pipe[pipe].hold = hold != 0;
  if (!hold) run_pipe(*b, b->pipe[pipe]);
  update_line(*b);
}

extern "C" uint32_t board_bam_pending_locked(uint32_t base, uint32_t pipe) {
  bam_model *b = find(base);
  return b && pipe < b->pipes ? (uint32_t)b->pipe[pipe].pending.size() : 0;
}

extern "C" uint32_t board_bam_sink_take(uint32_t base, uint32_t pipe, uint8_t *out, uint32_t max) {
  uint32_t total = 0;
  with_pipe(base, pipe, [&](bam_model &, pipe_model &p) {
    total = (uint32_t)p.sink.size();
    if (total && max) memcpy(out, p.sink.data(), std::min(total, max));
    p.sink.clear();
  });
  return total;
}

extern "C" void board_bam_produce(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len, int eot) {
  board_lock_guard lock;
  board_bam_produce_locked(base, pipe, data, len, eot);
}

extern "C" void board_bam_hold(uint32_t base, uint32_t pipe, int hold) {
  with_pipe(base, pipe, [&](bam_model &b, pipe_model &p) {
    p.hold = hold != 0;
    run_pipe(b, p);
  });
}

extern "C" void board_bam_raise(uint32_t base, uint32_t pipe, uint32_t bits) {
  with_pipe(base, pipe, [&](bam_model &, pipe_model &p) { p.status |= bits; });
}

extern "C" void board_bam_raise_bam(uint32_t base, uint32_t bits, uint32_t err_addr, uint32_t err_data) {
  with_pipe(base, 0, [&](bam_model &b, pipe_model &) {
    b.status |= bits;
    b.err_addr = err_addr;
    b.err_data = err_data;
  });
}

extern "C" void board_bam_set_revision(uint32_t base, uint32_t revision) {
  board_lock_guard lock;
  if (bam_model *b = find(base)) b->revision = revision;
}

extern const board_model board_model_bam = {.name = "BAM", .init = board_bam_init, .fini = board_bam_fini};
