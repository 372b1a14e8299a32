// The trace subsystem: stimulus-port writes turn into MIPI STPv2 packets
// (nibbles, least significant nibble of each byte first; data and time
// stamps most significant nibble first), which pass the funnel's STM port and
// land in the ETB's circular RAM inside CoreSight formatter frames of 16
// bytes (trace id of the STM's trace control). The ETR, the replicator, the
// system registers, the cross-trigger interfaces, the hardware-event
// selection registers and the TPDA and TPDMs keep what is written. With the ETB as a FIFO (mode 2)
// the frames go to the ETR, which writes them into its circular buffer in
// RAM and gives them out again on its read-data register.
#include <string.h>

#include <deque>
#include <map>

#include "board_bam.h"
#include "board_internal.h"
#include "board_stm.h"

namespace {

constexpr uint32_t kClaimSet = 0xFA0, kClaimClr = 0xFA4, kLockAccess = 0xFB0, kLockStatus = 0xFB4,
                   kAuthStatus = 0xFB8;
constexpr uint32_t kUnlockKey = 0xC5ACCE55u;

// Every CoreSight block: its claim bits and the software lock that makes
// other writes take effect.
struct cs_block {
  std::map<uint32_t, uint32_t> regs;
  uint32_t claim = 0;
  bool locked = true;
};

struct stp_state {
  bool synced = false;
  int master = -1;
  int channel = -1;
  bool half = false;  // a nibble waits for its partner in `pending`
  uint8_t pending = 0;
};

struct formatter {
  uint8_t frame[16] = {};
  unsigned used = 0;  // data bytes in the frame, 0 to 14
};

struct trace_state {
  cs_block stm, funnel, repl, etb, etr, sysreg, cti_apps, cti_kelp, hwe_cs, hwe_mux, tpda, tpdm_kelp, tpdm_vsense;
  bool debug_allowed = true;
  stp_state stp;
  formatter fmt;
  std::deque<uint8_t> etb_ram;
  std::deque<uint8_t> etr_unread;  // what the ETR wrote and its read port has not given out
  bool etb_stopped = false;
  bool etr_stopped = false;
  uint32_t etb_bytes_in = 0;
  uint32_t etr_usb_dropped = 0;
};
trace_state *g_trace;

// ---- common registers ------------------------------------------------------

bool common_read(cs_block &b, uint32_t off, uint32_t *v) {
  switch (off) {
  case kClaimSet: *v = b.claim; return true;
  case kClaimClr: *v = b.claim; return true;
  case kLockStatus: *v = b.locked ? 3u : 1u; return true;
  case kAuthStatus: *v = g_trace->debug_allowed ? 0xCu : 0x4u; return true;
  default: return false;
  }
}

// True when the write is consumed here or must be ignored (block locked).
bool common_write(cs_block &b, uint32_t off, uint32_t v) {
  if (off == kLockAccess) {
    b.locked = v != kUnlockKey;
    return true;
  }
  if (b.locked) return true;
  if (off == kClaimSet) {
    b.claim |= v & 0xF;
    return true;
  }
  if (off == kClaimClr) {
    b.claim &= ~v;
    return true;
  }
  return false;
}

uint32_t reg(const cs_block &b, uint32_t off) {
  auto it = b.regs.find(off);
  return it == b.regs.end() ? 0 : it->second;
}

// ---- ETB: formatter and RAM --------------------------------------------------

bool etb_capturing() {
  trace_state &t = *g_trace;
  return (reg(t.etb, 0x020) & 1) && !t.etb_stopped && reg(t.etb, 0x028) == 0;
}

// The ETB as a FIFO in front of the ETR, which writes into the circular
// buffer at its buffer address (RAM size in words).
bool etr_capturing() {
  trace_state &t = *g_trace;
  return (reg(t.etb, 0x020) & 1) && reg(t.etb, 0x028) == 2 && (reg(t.etr, 0x020) & 1) && !t.etr_stopped;
}

// The USB path (QDSS system register 0x030: path 1, enabled by bit 2): the
// ETR writes into the trace BAM's producer pipe, whose engine fills the
// data FIFO it shares with the USB core's BAM. What the pipe cannot place
// waits in it up to a bound; past that the ETR drops whole frames and
// counts them: a host that stopped reading never gets overwritten data,
// and what it missed is known.
constexpr uint32_t kSysregUsbPath = 0x030, kEtrUsbPendingMax = 0x10000;
bool etr_to_usb_bam() { return (reg(g_trace->sysreg, kSysregUsbPath) & 7u) == 5u; }

void etr_store(const uint8_t *frame) {
  trace_state &t = *g_trace;
  if (etr_to_usb_bam()) {
    if (board_bam_pending_locked(BOARD_BAM_TRACE_BASE, 0) >= kEtrUsbPendingMax) {
      t.etr_usb_dropped++;
      return;
    }
    board_bam_produce_locked(BOARD_BAM_TRACE_BASE, 0, frame, 16, 0);
    return;
  }
  const uint32_t size = reg(t.etr, 0x004) * 4, base = reg(t.etr, 0x118);
  if (size < 16) return;
  uint32_t wp = reg(t.etr, 0x018);
  if (wp < base || wp + 16 > base + size) wp = base;
  if (void *host = board_phys_to_host(wp, 16)) memcpy(host, frame, 16);
  wp += 16;
  t.etr.regs[0x018] = wp >= base + size ? base : wp;
  t.etr_unread.insert(t.etr_unread.end(), frame, frame + 16);
  while (t.etr_unread.size() > size) t.etr_unread.erase(t.etr_unread.begin(), t.etr_unread.begin() + 16);
  uint32_t level = reg(t.etr, 0x02C) + 4;
  t.etr.regs[0x02C] = level > size / 4 ? size / 4 : level;
}

void etb_store(const uint8_t *frame) {
  trace_state &t = *g_trace;
  if (etr_capturing()) {
    etr_store(frame);
    return;
  }
  t.etb_ram.insert(t.etb_ram.end(), frame, frame + 16);
  while (t.etb_ram.size() > BOARD_ETB_RAM_WORDS * 4) t.etb_ram.erase(t.etb_ram.begin(), t.etb_ram.begin() + 16);
}

// Frame layout: byte 0 switches to the trace id (taking effect before byte
// 1), bytes 1 to 14 carry data (the even ones with their low bit in the
// auxiliary byte 15).
void fmt_byte(uint8_t d) {
  formatter &f = g_trace->fmt;
  if (f.used == 0) {
    uint32_t id = (reg(g_trace->stm, 0xE80) >> 16) & 0x7F;
    for (uint8_t &b : f.frame) b = 0;
    f.frame[0] = uint8_t(id << 1 | 1);
  }
  unsigned pos = f.used + 1;
  if (pos % 2 == 0) {
    f.frame[pos] = d & 0xFE;
    if (d & 1) f.frame[15] |= uint8_t(1u << (pos / 2));
  } else {
    f.frame[pos] = d;
  }
  if (++f.used == 14) {
    etb_store(f.frame);
    f.used = 0;
  }
}

void etb_in(uint8_t byte) {
  trace_state &t = *g_trace;
  if (!etb_capturing() && !etr_capturing()) return;
  t.etb_bytes_in++;
  if ((reg(t.etb, 0x304) & 1) || etr_capturing())
    fmt_byte(byte);
  else {
    t.etb_ram.push_back(byte);
    if (t.etb_ram.size() > BOARD_ETB_RAM_WORDS * 4) t.etb_ram.pop_front();
  }
}

// ---- STM: STP packets ----------------------------------------------------------

void nibble(uint8_t n) {
  stp_state &s = g_trace->stp;
  if (!s.half) {
    s.pending = n & 0xF;
    s.half = true;
    return;
  }
  s.half = false;
  uint8_t byte = uint8_t(s.pending | (n & 0xF) << 4);
  if (reg(g_trace->funnel, 0x000) & (1u << BOARD_FUNNEL_PORT_STM)) etb_in(byte);
}

void nibbles(uint64_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) nibble(uint8_t(value >> (4 * i)));
}

// Time stamps: a length nibble (14: sixteen nibbles follow), then the count.
void timestamp() {
  nibble(14);
  nibbles(board_clock_now(), 16);
}

void stp_flush() {
  if (g_trace->stp.half) nibble(0);  // a NULL packet completes the byte
}

void stp_head(uint32_t port) {
  stp_state &s = g_trace->stp;
  if (!s.synced) {
    nibbles(0xFFFFFFFFFFFFFFFFull, 16);  // ASYNC: twenty 0xF nibbles and a 0
    nibbles(0xFFFF0, 5);
    nibbles(0xF003, 4);  // VERSION 3
    s.synced = true;
    s.master = s.channel = -1;
  }
  if (s.master != int(BOARD_STM_MASTER_APPS)) {
    nibble(1);  // M8
    nibbles(BOARD_STM_MASTER_APPS, 2);
    s.master = BOARD_STM_MASTER_APPS;
    s.channel = -1;
  }
  if (s.channel != int(port)) {
    if (port < 256) {
      nibble(3);  // C8
      nibbles(port, 2);
    } else {
      nibbles(0xF3, 2);  // C16
      nibbles(port, 4);
    }
    s.channel = int(port);
  }
}

void stimulus_write(uint32_t offset, uint32_t value, unsigned size) {
  trace_state &t = *g_trace;
  uint32_t port = offset / BOARD_STM_SP_PORT_SIZE;
  uint32_t kind = offset % BOARD_STM_SP_PORT_SIZE & 0x78;  // guaranteed and invariant forms alike
  if (!(reg(t.stm, 0xE80) & 1) || !(reg(t.stm, 0xE00) & (1u << (port % 32)))) return;
  unsigned width = size == 1 ? 0 : size == 2 ? 1 : 2;  // D8, D16, D32
  stp_head(port);
  switch (kind) {
  case 0x00:  // data, marker, time stamp
    nibble(uint8_t(0x8 + width));
    nibbles(value, 2 * size);
    timestamp();
    break;
  case 0x08:  // data with marker
    nibbles(0xF8 + width, 2);
    nibbles(value, 2 * size);
    break;
  case 0x10:  // data with time stamp
    nibbles(0xF4 + width, 2);
    nibbles(value, 2 * size);
    timestamp();
    break;
  case 0x18:  // data
    nibble(uint8_t(0x4 + width));
    nibbles(value, 2 * size);
    break;
  case 0x60:  // flag with time stamp
    nibble(0xE);
    timestamp();
    break;
  case 0x68:  // flag
    nibbles(0xFE, 2);
    break;
  case 0x70:  // trigger with time stamp
    nibbles(0xF07, 3);
    nibbles(value & 0xFF, 2);
    timestamp();
    break;
  case 0x78:  // trigger
    nibbles(0xF06, 3);
    nibbles(value & 0xFF, 2);
    break;
  default:
    break;  // reserved offsets emit nothing
  }
}

void etb_flush(uint32_t ffcr, bool etr) {
  trace_state &t = *g_trace;
  stp_flush();
  formatter &f = t.fmt;
  if (f.used) {
    while (f.used) fmt_byte(0);  // NULL packets fill the frame
  }
  if (ffcr & (1u << 12)) (etr ? t.etr_stopped : t.etb_stopped) = true;
}

// ---- register blocks -------------------------------------------------------------

uint32_t block_read(void *ctx, uint32_t off, unsigned) {
  auto &b = *static_cast<cs_block *>(ctx);
  trace_state &t = *g_trace;
  uint32_t v = 0;
  if (common_read(b, off, &v)) return v;
  if (&b == &t.etb) {
    switch (off) {
    case 0x004: return BOARD_ETB_RAM_WORDS;
    case 0x00C: {
      uint32_t sts = t.etb_bytes_in >= BOARD_ETB_RAM_WORDS * 4 ? 1u : 0u;
      if (!etb_capturing()) sts |= 4;
      if (t.etb_ram.empty()) sts |= 8;
      return sts;
    }
    case 0x010: {
      if (t.etb_ram.size() < 4) return 0xFFFFFFFFu;
      uint32_t w = 0;
      for (unsigned i = 0; i < 4; i++) w |= uint32_t(t.etb_ram[i]) << (8 * i);
      t.etb_ram.erase(t.etb_ram.begin(), t.etb_ram.begin() + 4);
      return w;
    }
    case 0x300: return 0;  // no flush in progress: flushes complete at once
    default: break;
    }
  }
  if (&b == &t.etr && off == 0x00C) return etr_capturing() ? 0 : 4;
  if (&b == &t.etr && off == 0x010) {
    if (t.etr_unread.size() < 4) return 0xFFFFFFFFu;
    uint32_t w = 0;
    for (unsigned i = 0; i < 4; i++) w |= uint32_t(t.etr_unread[i]) << (8 * i);
    t.etr_unread.erase(t.etr_unread.begin(), t.etr_unread.begin() + 4);
    return w;
  }
  if (&b == &t.stm && off == 0xEA0) return 0x00C00000u | 0x3u;
  return reg(b, off);
}

void block_write(void *ctx, uint32_t off, uint32_t value, unsigned) {
  auto &b = *static_cast<cs_block *>(ctx);
  trace_state &t = *g_trace;
  if (common_write(b, off, value)) return;
  if (&b == &t.stm && off == 0xE80) {
    if (!(reg(b, off) & 1) && (value & 1)) t.stp.synced = false;  // enabling emits synchronisation first
    b.regs[off] = value & 0x007F0027u;
    return;
  }
  if (&b == &t.etb && off == 0x020) {
    if (value & 1) t.etb_stopped = false;
    b.regs[off] = value & 1;
    return;
  }
  if ((&b == &t.etb || &b == &t.etr) && off == 0x304) {
    b.regs[off] = value & ~(1u << 6);
    if (value & (1u << 6)) etb_flush(value, &b == &t.etr);
    return;
  }
  if (&b == &t.etr && off == 0x020) {
    if (value & 1) t.etr_stopped = false;
    b.regs[off] = value & 1;
    return;
  }
  if (&b == &t.etr && off == 0x118) t.etr.regs[0x018] = value;  // a new buffer is written from its start
  if (&b == &t.etb && off == 0x010) return;
  b.regs[off] = value;
}

void stimulus_write_op(void *, uint32_t offset, uint32_t value, unsigned size) {
  if (size == 8) return;  // the 64-bit forms are not used on this board
  stimulus_write(offset, value, size);
}

uint32_t stimulus_read(void *, uint32_t, unsigned) { return 0; }

const board_mmio_ops kBlockOps = {.read = block_read, .write = block_write};
const board_mmio_ops kStimulusOps = {.read = stimulus_read, .write = stimulus_write_op};

}  // namespace

static void board_stm_init(void) {
  delete g_trace;
  g_trace = new trace_state;
  trace_state &t = *g_trace;
  board_mmio_add("QDSS_SYSREG", BOARD_QDSS_SYSREG_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.sysreg);
  board_mmio_add("STM", BOARD_STM_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.stm);
  board_mmio_add("FUNNEL", BOARD_FUNNEL_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.funnel);
  board_mmio_add("REPLICATOR", BOARD_REPLICATOR_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.repl);
  board_mmio_add("ETB", BOARD_ETB_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.etb);
  board_mmio_add("ETR", BOARD_ETR_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.etr);
  board_mmio_add("CTI_APPS", BOARD_CTI_APPS_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.cti_apps);
  board_mmio_add("CTI_KELP", BOARD_CTI_KELP_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.cti_kelp);
  board_mmio_add("HWEVENT_CS", BOARD_HWEVENT_CS_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.hwe_cs);
  t.hwe_mux.locked = false;  // plain registers: no software lock
  board_mmio_add("HWEVENT_MUX", BOARD_HWEVENT_MUX_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.hwe_mux);
  board_mmio_add("TPDA_KELP", BOARD_TPDA_KELP_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.tpda);
  board_mmio_add("TPDM_KELP", BOARD_TPDM_KELP_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.tpdm_kelp);
  board_mmio_add("TPDM_VSENSE", BOARD_TPDM_VSENSE_BASE, BOARD_TRACE_BLOCK_SIZE, &kBlockOps, &t.tpdm_vsense);
  board_mmio_add("STM_SP", BOARD_STM_SP_BASE, BOARD_STM_SP_PORTS * BOARD_STM_SP_PORT_SIZE, &kStimulusOps, nullptr);
}

static void board_stm_fini(void) {
  delete g_trace;
  g_trace = nullptr;
}

extern const board_model board_model_stm = {.name = "STM", .init = board_stm_init, .fini = board_stm_fini};

extern "C" void board_stm_set_debug_allowed(int allowed) {
  board_lock_guard lock;
  if (g_trace) g_trace->debug_allowed = allowed != 0;
}

extern "C" uint32_t board_etr_usb_frames_dropped(void) {
  board_lock_guard lock;
  return g_trace ? g_trace->etr_usb_dropped : 0;
}

extern "C" uint32_t board_etb_bytes_in(void) {
  board_lock_guard lock;
  return g_trace ? g_trace->etb_bytes_in : 0;
}
