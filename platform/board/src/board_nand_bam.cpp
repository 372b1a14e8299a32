// The QPIC block's BAM: three system-mode pipes wired to the NAND controller.
// The command pipe's command elements become register accesses of the
// controller, in descriptor order; the write pipe feeds program data, the
// read pipe takes what the controller reads. Registers as the BLSP BAM's.
#include <string.h>

#include <algorithm>
#include <vector>

#include "board_nand.h"
#include "board_nand_internal.h"

namespace {

constexpr uint32_t kPipeRegs = 0x13000, kPipeStride = 0x1000;

struct qpipe {
  uint32_t ctrl, status, enable, hw_off, evt, desc_addr, sizes, evt_thresh;
  uint32_t ce_done;  // command elements of the current descriptor already run
  uint32_t filled;   // producer bytes in the descriptor at hw_off
};

struct qbam {
  uint32_t ctrl, status, enable, cfg, thresh, ee_mask;
  qpipe pipe[BOARD_QPIC_BAM_PIPES];
  std::vector<uint8_t> pending;  // read data waiting for descriptors
  bool running;
};

qbam g_bam;

uint32_t fifo_size(const qpipe &p) { return p.sizes & 0xFFFF; }
uint32_t next_off(const qpipe &p, uint32_t off) { return off + 8 >= fifo_size(p) ? 0 : off + 8; }
bool ready(const qpipe &p) { return (p.ctrl & 0x2) && (p.ctrl & 0x20) && fifo_size(p) && p.hw_off != p.evt; }

void finish_desc(qpipe &p, uint32_t word1) {
  if (word1 & 0x80000000u) p.status |= 0x01;
  if (word1 & 0x40000000u) p.status |= 0x20;
  p.hw_off = next_off(p, p.hw_off);
  p.ce_done = 0;
  p.filled = 0;
}

bool desc_words(qpipe &p, uint32_t *addr, uint32_t *word1) {
  const uint8_t *d = static_cast<const uint8_t *>(board_phys_to_host(p.desc_addr + p.hw_off, 8));
  if (!d) {
    g_bam.status |= 0x2;
    return false;
  }
  memcpy(addr, d, 4);
  memcpy(word1, d + 4, 4);
  return true;
}

// Returns true when any descriptor completed.
bool run_write() {
  qpipe &p = g_bam.pipe[BOARD_NAND_PIPE_WRITE];
  bool moved = false;
  while (ready(p)) {
    uint32_t addr, w1;
    if (!desc_words(p, &addr, &w1)) break;
    uint32_t len = w1 & 0xFFFF;
    const uint8_t *src = len ? static_cast<const uint8_t *>(board_phys_to_host(addr, len)) : nullptr;
    if (len && !src) {
      p.status |= 0x10;
      break;
    }
    if (len) board_nandc_take_data(src, len);
    finish_desc(p, w1);
    moved = true;
  }
  return moved;
}

bool run_cmd() {
  qpipe &p = g_bam.pipe[BOARD_NAND_PIPE_CMD];
  bool moved = false;
  while (ready(p)) {
    uint32_t addr, w1;
    if (!desc_words(p, &addr, &w1)) break;
    uint32_t len = w1 & 0xFFFF;
    const uint8_t *ces = len ? static_cast<const uint8_t *>(board_phys_to_host(addr, len)) : nullptr;
    if (len && !ces) {
      p.status |= 0x10;
      break;
    }
    bool stalled = false;
    if (w1 & 0x08000000u) {
      for (; p.ce_done * 16 + 16 <= len; p.ce_done++) {
        uint32_t ce[4];
        memcpy(ce, ces + p.ce_done * 16, 16);
        if (!board_nandc_command(ce[0] & 0xFFFFFF, ce[0] >> 24, ce[1])) {
          stalled = true;
          break;
        }
        moved = true;
      }
    }
    if (stalled) break;
    finish_desc(p, w1);
    moved = true;
  }
  return moved;
}

bool run_read() {
  qpipe &p = g_bam.pipe[BOARD_NAND_PIPE_READ];
  bool moved = false;
  size_t at = 0;
  while (ready(p) && at < g_bam.pending.size()) {
    uint32_t addr, w1;
    if (!desc_words(p, &addr, &w1)) break;
    uint32_t size = w1 & 0xFFFF;
    uint32_t n = (uint32_t)std::min<size_t>(size - p.filled, g_bam.pending.size() - at);
    uint8_t *dst = n ? static_cast<uint8_t *>(board_phys_to_host(addr + p.filled, n)) : nullptr;
    if (n && !dst) {
      p.status |= 0x10;
      break;
    }
    if (n) memcpy(dst, g_bam.pending.data() + at, n);
    at += n;
    p.filled += n;
    if (p.filled < size) break;
    finish_desc(p, w1);
    moved = true;
  }
  g_bam.pending.erase(g_bam.pending.begin(), g_bam.pending.begin() + (long)at);
  return moved;
}

// The engine runs until no pipe can move; a command stalled on program data
// goes on once the write pipe has delivered it.
void run_engine() {
  if (g_bam.running) return;  // produce() from inside a command element
  g_bam.running = true;
  bool moved;
  do {
    moved = run_write();
    moved |= run_cmd();
    moved |= run_read();
  } while (moved);
  g_bam.running = false;
}

uint32_t sources() {
  uint32_t s = 0;
  for (uint32_t i = 0; i < BOARD_QPIC_BAM_PIPES; i++)
    if (g_bam.pipe[i].status & g_bam.pipe[i].enable) s |= 1u << i;
  if (g_bam.status & g_bam.enable) s |= 1u << 31;
  return s;
}

uint32_t pipe_read(qpipe &p, uint32_t reg) {
  switch (reg) {
  case 0x000: return p.ctrl;
  case 0x010: return p.status;
  case 0x018: return p.enable;
  case 0x024: return ((p.ctrl & 0x8) && fifo_size(p) && next_off(p, p.evt) == p.hw_off) ? 0x10000u : 0;
  case 0x800: return p.hw_off;
  case 0x818: return p.evt;
  case 0x81C: return p.desc_addr;
  case 0x820: return p.sizes;
  case 0x828: return p.evt_thresh;
  default: return 0;
  }
}

void pipe_write(qpipe &p, uint32_t reg, uint32_t v) {
  switch (reg) {
  case 0x000: p.ctrl = v; break;
  case 0x004:
    if (v & 1) p = qpipe{};
    break;
  case 0x014: p.status &= ~v; break;
  case 0x018: p.enable = v; break;
  case 0x818:
    if ((v & 0xFFFF) >= fifo_size(p) || (v & 7)) {
      p.status |= 0x10;
      return;
    }
    p.evt = v & 0xFFFF;
    break;
  case 0x81C: p.desc_addr = v; break;
  case 0x820: p.sizes = v; break;
  case 0x828: p.evt_thresh = v; break;
  default: return;
  }
  run_engine();
}

uint32_t bam_read(void *, uint32_t off, unsigned) {
  if (off >= kPipeRegs) {
    uint32_t n = (off - kPipeRegs) / kPipeStride;
    return n < BOARD_QPIC_BAM_PIPES ? pipe_read(g_bam.pipe[n], (off - kPipeRegs) % kPipeStride) : 0;
  }
  switch (off) {
  case 0x0000: return g_bam.ctrl;
  case 0x0008: return g_bam.thresh;
  case 0x0014: return g_bam.status;
  case 0x001C: return g_bam.enable;
  case 0x007C: return g_bam.cfg;
  case 0x1000: return BOARD_QPIC_BAM_REVISION | 0x00FF0000u;
  case 0x1004: return 1;
  case 0x1008: return BOARD_QPIC_BAM_PIPES;
  case 0x3000: return sources();
  case 0x3004: return g_bam.ee_mask;
  case 0x300C: return (g_bam.ctrl & 0x2) ? 0x80000000u : 0;
  default: return 0;
  }
}

void bam_write(void *, uint32_t off, uint32_t v, unsigned) {
  if (off >= kPipeRegs) {
    uint32_t n = (off - kPipeRegs) / kPipeStride;
    if (n < BOARD_QPIC_BAM_PIPES) pipe_write(g_bam.pipe[n], (off - kPipeRegs) % kPipeStride, v);
    return;
  }
  switch (off) {
  case 0x0000: g_bam.ctrl = v; break;
  case 0x0008: g_bam.thresh = v; break;
  case 0x0018: g_bam.status &= ~v; break;
  case 0x001C: g_bam.enable = v; break;
  case 0x007C: g_bam.cfg = v; break;
  case 0x3004: g_bam.ee_mask = v; break;
  default: break;
  }
}

}  // namespace

// The boot chain leaves the QPIC BAM enabled for the flash driver; this
// processor only programs its pipes. It is polled, so it raises no line.
void board_qpic_bam_reset(void) {
  g_bam = qbam{};
  g_bam.ctrl = 0x2;
}

void board_qpic_bam_produce(const uint8_t *data, uint32_t len) {
  g_bam.pending.insert(g_bam.pending.end(), data, data + len);
  run_engine();
}

const board_mmio_ops board_qpic_bam_ops = {.read = bam_read, .write = bam_write};
