// The GIC version 2 registers of the application processor, decoded onto
// the board's interrupt controller (board_intc.cpp), and the outgoing IPC
// register that records what the processor rings.
#include <array>

#include "board_gic.h"

#include "board_internal.h"

namespace {

// Handlers get offsets from BOARD_GIC_BASE: those below this size go to the distributor, and those
// from kCpuOffset on go to the processor interface.
constexpr uint32_t kDistSize = 0x1000;
constexpr uint32_t kCpuOffset = BOARD_GIC_CPU_BASE - BOARD_GIC_BASE;
constexpr uint32_t kCpuSize = 0x2000;
constexpr uint32_t kBitWords = BOARD_IRQ_LINES / 32;
constexpr uint32_t kGic400Dist = 0x0200143Bu;
constexpr uint32_t kGic400Cpu = 0x0202143Bu;
constexpr uint32_t kSgiFilterShift = 24;
constexpr uint32_t kSgiFilterList = 0, kSgiFilterSelf = 2;
constexpr uint32_t kSgiTargetsShift = 16;
constexpr uint32_t kCpu0 = 1;  // the one processor's bit in a target list

// Kept so that a read gives back the last value written; no choice of interrupt in these handlers
// uses it.
uint32_t g_bpr;

// The bit register (one bit per line, 32 lines a word) of an offset, or -1.
int bit_register(uint32_t offset, uint32_t base) {
  if (offset < base || offset >= base + 4 * kBitWords) return -1;
  return (int)((offset - base) / 4);
}

board_intc_line_state line_state(uint32_t line) {
  board_intc_line_state s;
  board_intc_line_get(line, &s);
  return s;
}

uint32_t collect_bits(uint32_t word, bool (*pick)(const board_intc_line_state &)) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < 32; b++)
    if (pick(line_state(word * 32 + b))) v |= 1u << b;
  return v;
}

uint32_t line_bytes(uint32_t offset, uint32_t base, unsigned size, bool target) {
  uint32_t first = offset - base;
  uint32_t v = 0;
  for (unsigned i = 0; i < size; i++) {
    uint32_t line = first + i;
    if (line >= BOARD_IRQ_LINES) break;
    board_intc_line_state s = line_state(line);
    // Lines 0 to 31 belong to this processor alone: their targets read as it.
    uint8_t byte = target ? (line < 32 ? (uint8_t)kCpu0 : s.target) : s.priority;
    v |= (uint32_t)byte << (8 * i);
  }
  return v;
}

uint32_t config_word(uint32_t word) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 16; i++)
    if (line_state(word * 16 + i).edge) v |= 2u << (2 * i);
  return v;
}

uint32_t dist_read(uint32_t offset, unsigned size) {
  if (offset >= BOARD_GICD_IPRIORITYR && offset < BOARD_GICD_IPRIORITYR + BOARD_IRQ_LINES)
    return line_bytes(offset, BOARD_GICD_IPRIORITYR, size, false);
  if (offset >= BOARD_GICD_ITARGETSR && offset < BOARD_GICD_ITARGETSR + BOARD_IRQ_LINES)
    return line_bytes(offset, BOARD_GICD_ITARGETSR, size, true);
  // Taken before the next line clears the two low bits it depends on.
  uint32_t shift = 8 * (offset & 3u);
  offset &= ~3u;
  uint32_t v = 0;
  int w;
  if (offset == BOARD_GICD_CTLR) {
    v = board_intc_distributor_groups();
  } else if (offset == BOARD_GICD_TYPER) {
    // The field holds the number of 32-line words less one.
    v = kBitWords - 1;
  } else if (offset == BOARD_GICD_IIDR) {
    v = kGic400Dist;
  } else if ((w = bit_register(offset, BOARD_GICD_IGROUPR)) >= 0) {
    v = collect_bits((uint32_t)w, [](const board_intc_line_state &s) { return s.group != 0; });
  } else if ((w = bit_register(offset, BOARD_GICD_ISENABLER)) >= 0 ||
             (w = bit_register(offset, BOARD_GICD_ICENABLER)) >= 0) {
    // The set and clear registers are two ways to write one state, so both read back the same
    // bits.
    v = collect_bits((uint32_t)w, [](const board_intc_line_state &s) { return s.enabled; });
  } else if ((w = bit_register(offset, BOARD_GICD_ISPENDR)) >= 0 ||
             (w = bit_register(offset, BOARD_GICD_ICPENDR)) >= 0) {
    v = collect_bits((uint32_t)w, [](const board_intc_line_state &s) { return s.pending; });
  } else if ((w = bit_register(offset, BOARD_GICD_ISACTIVER)) >= 0 ||
             (w = bit_register(offset, BOARD_GICD_ICACTIVER)) >= 0) {
    v = collect_bits((uint32_t)w, [](const board_intc_line_state &s) { return s.active; });
  } else if (offset >= BOARD_GICD_ICFGR && offset < BOARD_GICD_ICFGR + BOARD_IRQ_LINES / 4) {
    v = config_word((offset - BOARD_GICD_ICFGR) / 4);
  }
  return v >> shift;
}

void write_line_bytes(uint32_t offset, uint32_t base, uint32_t value, unsigned size, bool target) {
  uint32_t first = offset - base;
  for (unsigned i = 0; i < size; i++) {
    uint32_t line = first + i;
    if (line >= BOARD_IRQ_LINES) break;
    uint8_t byte = (uint8_t)(value >> (8 * i));
    if (!target) {
      board_irq_set_priority(line, byte);
    } else if (line >= 32) {
      board_intc_set_target(line, byte);
    }
  }
}

void write_config(uint32_t word, uint32_t value) {
  if (word == 0) return;  // software-generated interrupts are always edges
  for (uint32_t i = 0; i < 16; i++) {
    uint32_t line = word * 16 + i;
    bool edge = (value >> (2 * i + 1)) & 1u;
    // The trigger is set only where it differs, so rewriting the same configuration makes no call
    // into the controller.
    if (line_state(line).edge != edge) board_irq_set_trigger(line, edge ? BOARD_IRQ_EDGE : BOARD_IRQ_LEVEL);
  }
}

void write_sgi(uint32_t value) {
  uint32_t line = value & 0xFu;
  uint32_t filter = (value >> kSgiFilterShift) & 3u;
  uint32_t targets = (value >> kSgiTargetsShift) & 0xFFu;
  // One processor: "all but me" reaches nobody; a list reaches it only
  // when it names processor 0.
  if (filter == kSgiFilterSelf || (filter == kSgiFilterList && (targets & kCpu0))) board_irq_pulse(line);
}

template <typename Fn>
void for_each_bit(uint32_t word, uint32_t bits, Fn fn) {
  for (; bits; bits &= bits - 1) fn(word * 32 + (uint32_t)__builtin_ctz(bits));
}

void dist_write(uint32_t offset, uint32_t value, unsigned size) {
  if (offset >= BOARD_GICD_IPRIORITYR && offset < BOARD_GICD_IPRIORITYR + BOARD_IRQ_LINES) {
    write_line_bytes(offset, BOARD_GICD_IPRIORITYR, value, size, false);
    return;
  }
  if (offset >= BOARD_GICD_ITARGETSR && offset < BOARD_GICD_ITARGETSR + BOARD_IRQ_LINES) {
    write_line_bytes(offset, BOARD_GICD_ITARGETSR, value, size, true);
    return;
  }
  // A narrower write of a bit register touches only the lines of its bytes.
  value <<= 8 * (offset & 3u);
  offset &= ~3u;
  int w;
  if (offset == BOARD_GICD_CTLR) {
    // The controller takes both group settings in one call, so the processor interface's half is
    // read and handed back unchanged. The BOARD_GICC_CTLR write does the reverse.
    board_intc_set_groups(value, board_intc_cpu_groups());
  } else if ((w = bit_register(offset, BOARD_GICD_IGROUPR)) >= 0) {
    for (uint32_t b = 0; b < 32; b++) board_intc_set_group((uint32_t)w * 32 + b, (value >> b) & 1u);
  } else if ((w = bit_register(offset, BOARD_GICD_ISENABLER)) >= 0) {
    // In the set and clear registers only the one bits act; a zero leaves its line as it was.
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_irq_enable(line, 1); });
  } else if ((w = bit_register(offset, BOARD_GICD_ICENABLER)) >= 0) {
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_irq_enable(line, 0); });
  } else if ((w = bit_register(offset, BOARD_GICD_ISPENDR)) >= 0) {
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_irq_pulse(line); });
  } else if ((w = bit_register(offset, BOARD_GICD_ICPENDR)) >= 0) {
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_irq_clear_pending(line); });
  } else if ((w = bit_register(offset, BOARD_GICD_ISACTIVER)) >= 0) {
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_intc_set_active(line, 1); });
  } else if ((w = bit_register(offset, BOARD_GICD_ICACTIVER)) >= 0) {
    for_each_bit((uint32_t)w, value, [](uint32_t line) { board_intc_set_active(line, 0); });
  } else if (offset >= BOARD_GICD_ICFGR && offset < BOARD_GICD_ICFGR + BOARD_IRQ_LINES / 4) {
    write_config((offset - BOARD_GICD_ICFGR) / 4, value);
  } else if (offset == BOARD_GICD_SGIR) {
    write_sgi(value);
  }
}

uint32_t cpu_read(uint32_t offset) {
  switch (offset) {
  case BOARD_GICC_CTLR: return board_intc_cpu_groups();
  case BOARD_GICC_PMR: return board_intc_priority_mask();
  case BOARD_GICC_BPR: return g_bpr;
  // This read changes state: it acknowledges the interrupt, which must later be ended through
  // BOARD_GICC_EOIR. A register dump must not touch it casually.
  case BOARD_GICC_IAR: return board_irq_acknowledge();
  case BOARD_GICC_RPR: return board_intc_running_priority();
  case BOARD_GICC_HPPIR: return board_intc_highest_pending();
  case BOARD_GICC_IIDR: return kGic400Cpu;
  default: return 0;
  }
}

void cpu_write(uint32_t offset, uint32_t value) {
  switch (offset) {
  case BOARD_GICC_CTLR: board_intc_set_groups(board_intc_distributor_groups(), value); break;
  case BOARD_GICC_PMR: board_intc_set_priority_mask((uint8_t)value); break;
  case BOARD_GICC_BPR: g_bpr = value & 7u; break;
  case BOARD_GICC_EOIR: board_irq_end(value & 0x3FFu); break;
  default: break;
  }
}

// Offsets between or beyond the two blocks read as zero, and gic_write ignores them. The context
// is unused because the state is global.
uint32_t gic_read(void *, uint32_t offset, unsigned size) {
  if (offset < kDistSize) return dist_read(offset, size);
  if (offset >= kCpuOffset && offset < kCpuOffset + kCpuSize) return cpu_read(offset - kCpuOffset);
  return 0;
}

void gic_write(void *, uint32_t offset, uint32_t value, unsigned size) {
  if (offset < kDistSize) {
    dist_write(offset, value, size);
  } else if (offset >= kCpuOffset && offset < kCpuOffset + kCpuSize) {
    cpu_write(offset - kCpuOffset, value);
  }
}

const board_mmio_ops kGicOps = {.read = gic_read, .write = gic_write};

// ---- outgoing IPC register ----------------------------------------------------

constexpr uint32_t kIpcOffset = BOARD_IPC_REG - BOARD_IPC_BLOCK_BASE;

// A write of zero still counts in writes and replaces last, though it adds to no bit's count.
struct ipc_record {
  uint32_t last;
  uint32_t writes;
  uint32_t bit_writes[32];
};
ipc_record g_ipc;
struct ipc_listener {
  board_ipc_listener fn;
  void *ctx;
};
constexpr unsigned kIpcListeners = 8;
// A null fn marks a free slot. Removal leaves holes, so users walk the whole table.
std::array<ipc_listener, kIpcListeners> g_ipc_listeners;

uint32_t ipc_read(void *, uint32_t, unsigned) { return 0; }  // the register is write-only

// The record is updated before any listener runs, so a listener that asks for the counts sees this
// write included. A value of 0x5 adds one to writes and one each to bits 0 and 2.
void ipc_write(void *, uint32_t offset, uint32_t value, unsigned) {
  if (offset != kIpcOffset) return;
  g_ipc.last = value;
  g_ipc.writes++;
  for_each_bit(0, value, [](uint32_t bit) { g_ipc.bit_writes[bit]++; });
  // Copied first: a listener may add or remove listeners while it runs.
  const auto listeners = g_ipc_listeners;
  // Walking the copy means that a listener removed by an earlier one is still called for this
  // write, and one added now first hears the next write.
  for (const ipc_listener &l : listeners)
    if (l.fn) l.fn(l.ctx, value);
}

const board_mmio_ops kIpcOps = {.read = ipc_read, .write = ipc_write};

}  // namespace

// Empties the listener table, so a listener must be added after this model is up or it is lost.
static void board_gic_init(void) {
  g_bpr = 2;
  g_ipc = ipc_record{};
  g_ipc_listeners = {};
  board_mmio_add("A7SS_GIC", BOARD_GIC_BASE, BOARD_GIC_SIZE, &kGicOps, nullptr);
  board_mmio_add("APCS_IPC", BOARD_IPC_BLOCK_BASE, BOARD_IPC_BLOCK_SIZE, &kIpcOps, nullptr);
}

// Adding the same function and context twice keeps one entry. The free slot is only noted during
// the scan, since the same pair may sit beyond a hole left by a removal.
extern "C" void board_ipc_add_listener(board_ipc_listener fn, void *ctx) {
  board_lock_unless_held_guard guard;
  ipc_listener *free_slot = nullptr;
  for (ipc_listener &l : g_ipc_listeners) {
    if (l.fn == fn && l.ctx == ctx) return;
    if (!l.fn && !free_slot) free_slot = &l;
  }
  // board_fatal aborts, so the store below is reached only with a slot in hand.
  if (!free_slot) board_fatal("board: more than %u IPC listeners", kIpcListeners);
  *free_slot = ipc_listener{fn, ctx};
}

// The function and context must both match; a pair that was never added changes nothing.
extern "C" void board_ipc_remove_listener(board_ipc_listener fn, void *ctx) {
  board_lock_unless_held_guard guard;
  for (ipc_listener &l : g_ipc_listeners)
    if (l.fn == fn && l.ctx == ctx) l = ipc_listener{};
}

extern "C" uint32_t board_ipc_last_value(void) {
  board_lock_unless_held_guard guard;
  return g_ipc.last;
}

extern "C" uint32_t board_ipc_write_count(void) {
  board_lock_unless_held_guard guard;
  return g_ipc.writes;
}

extern "C" uint32_t board_ipc_bit_count(uint32_t bit) {
  // Checked before the array is indexed; a bit outside the register counts as never rung.
  if (bit >= 32) return 0;
  board_lock_unless_held_guard guard;
  return g_ipc.bit_writes[bit];
}

extern const board_model board_model_gic = {.name = "GIC and IPC", .init = board_gic_init, .fini = nullptr};
