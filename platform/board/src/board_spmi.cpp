// The SPMI arbiter model (PMIC_ARB): 128 channels, each bound to one
// (slave, peripheral) of the PMIC, with their command, status and data
// registers per execution environment, the channels' interrupt registers
// and owner summaries, and the bus interrupt line.
#include <string.h>

#include "board_internal.h"
#include "board_pmic.h"
#include "board_pmic_internal.h"

namespace {

// An access to the arbiter's registers enters at read_op or write_op, which split the offset into
// a block, a channel and a register. Writing a command register runs the whole PMIC transfer
// inside execute, so status and data are settled before that write returns, and later reads only
// fetch them. Interrupts travel the other way: board_spmi_peripheral_interrupt_locked latches bits
// in a channel and update_line derives the line from them. All of it shares g_spmi, which
// board_spmi_init must fill before a command can reach a peripheral.
constexpr uint32_t kChannels = BOARD_SPMI_CHANNELS;
// Channel 2's write block starts at 0x400000 + 2 * 0x8000 = 0x410000. Each channel spans eight
// environment strides, and taking the offset modulo kEeStride folds them onto the same registers.
constexpr uint32_t kWriteBlocks = 0x400000, kReadBlocks = 0xC00000, kChannelStride = 0x8000, kEeStride = 0x1000;
constexpr uint32_t kIrqBlocks = 0x1800000, kIrqStride = 0x1000, kSummary = 0x1900000;
// A command that never completes reads as not done for this many polls.
constexpr uint32_t kHangReads = 400;

struct channel {
  uint8_t slave, periph;
  bool used;
  uint32_t wdata[2], rdata[2];
  uint32_t wstatus, rstatus;
  // Polls left before a hung command reads as done; set only by an injected failure whose status
  // is 0.
  uint32_t hang_reads[2];  // write block, read block
  uint32_t config;
  uint32_t irq_enable;
  uint8_t irq_status;
};

struct spmi_state {
  channel ch[kChannels];
  uint32_t commands;
  // Injected failures: fail_skip commands run normally first, then fail_count commands end with
  // fail_status.
  uint32_t fail_skip, fail_count, fail_status;
  bool bus_error;
};
spmi_state g_spmi;

// Recomputed over all channels, so clearing one leaves the line high while another is still
// pending. Must follow every change to irq_enable or irq_status.
void update_line() {
  bool level = false;
  for (const channel &c : g_spmi.ch) level = level || ((c.irq_enable & 1) && c.irq_status);
  board_irq_set_level(BOARD_SPMI_IRQ, level);
}

// Command 0x08000401 decodes to opcode 1, offset 0x40 and count 2: a two-byte read.
void execute(channel &c, bool read, uint32_t cmd, uint32_t *status) {
  g_spmi.commands++;
  uint32_t opcode = cmd >> 27;
  uint32_t offset = (cmd >> 4) & 0xFF, count = (cmd & 7) + 1;
  if (g_spmi.fail_skip) {
    g_spmi.fail_skip--;
  } else if (g_spmi.fail_count) {
    // An injected failure returns before the PMIC is touched, and rdata keeps its old contents.
    g_spmi.fail_count--;
    *status = g_spmi.fail_status;
    if (g_spmi.fail_status == 0) c.hang_reads[read ? 1 : 0] = kHangReads;
    return;
  }
  if (!c.used || opcode != (read ? 1u : 0u)) {
    *status = 0x3;  // done with the error bit: no such peripheral or a command of the other block
    return;
  }
  uint8_t bytes[8] = {};
  if (read) {
    // The offset wraps within the peripheral: four bytes from 0xFE touch 0xFE, 0xFF, 0x00 and
    // 0x01.
    for (uint32_t i = 0; i < count; i++)
      bytes[i] = board_pmic_read_locked(c.slave, (uint32_t)c.periph << 8 | ((offset + i) & 0xFF));
    // Both words are replaced, so bytes past count read as zero.
    memcpy(c.rdata, bytes, sizeof bytes);
  } else {
    memcpy(bytes, c.wdata, sizeof bytes);
    for (uint32_t i = 0; i < count; i++)
      board_pmic_write_locked(c.slave, (uint32_t)c.periph << 8 | ((offset + i) & 0xFF), bytes[i]);
  }
  *status = 1;
}

// With kHangReads at 400, the 400th poll still returns 0 but stores the done status, which the
// 401st sees.
uint32_t read_status(channel &c, bool read) {
  uint32_t &hang = c.hang_reads[read ? 1 : 0];
  if (hang) {
    if (--hang == 0) (read ? c.rstatus : c.wstatus) = 1;  // the bus gives up and frees the channel
    return 0;
  }
  return read ? c.rstatus : c.wstatus;
}

uint32_t read_op(void *, uint32_t off, unsigned) {
  if (off == 0xA028) return g_spmi.bus_error ? 1 : 0;
  if (off == 0xA02C || off == 0xB000) return 0;
  if (off >= 0xA700 && off < 0xA700 + 4 * kChannels) return 0;  // every channel is this environment's
  if (off >= 0xF800 && off < 0xF800 + 4 * kChannels) {
    const channel &c = g_spmi.ch[(off - 0xF800) / 4];
    // Slave 1, peripheral 0x40 reads as 0x14000.
    return c.used ? ((uint32_t)c.slave << 16 | (uint32_t)c.periph << 8) : 0;
  }
  if (off >= kWriteBlocks && off < kWriteBlocks + kChannels * kChannelStride) {
    channel &c = g_spmi.ch[(off - kWriteBlocks) / kChannelStride];
    switch (off % kEeStride) {
    case 0x4: return c.config;
    case 0x8: return read_status(c, false);
    case 0x10: return c.wdata[0];
    case 0x14: return c.wdata[1];
    default: return 0;
    }
  }
  if (off >= kReadBlocks && off < kReadBlocks + kChannels * kChannelStride) {
    channel &c = g_spmi.ch[(off - kReadBlocks) / kChannelStride];
    switch (off % kEeStride) {
    case 0x8: return read_status(c, true);
    case 0x18: return c.rdata[0];
    case 0x1C: return c.rdata[1];
    default: return 0;
    }
  }
  if (off >= kIrqBlocks && off < kIrqBlocks + kChannels * kIrqStride) {
    const channel &c = g_spmi.ch[(off - kIrqBlocks) / kIrqStride];
    switch (off % kIrqStride) {
    case 0x0: return c.irq_enable;
    case 0x4: return c.irq_status;
    default: return 0;
    }
  }
  // Four words of 32 channels: channel 37 is bit 5 of word 1. Only the first environment's summary
  // can be non-zero.
  if (off >= kSummary && off < kSummary + 8 * kEeStride && off % kEeStride < 16) {
    uint32_t w = (off % kEeStride) / 4, bits = 0;
    if ((off - kSummary) / kEeStride != 0) return 0;
    for (uint32_t b = 0; b < 32; b++) {
      const channel &c = g_spmi.ch[32 * w + b];
      if ((c.irq_enable & 1) && c.irq_status) bits |= 1u << b;
    }
    return bits;
  }
  return 0;
}

void write_op(void *, uint32_t off, uint32_t value, unsigned) {
  if (off >= kWriteBlocks && off < kWriteBlocks + kChannels * kChannelStride) {
    channel &c = g_spmi.ch[(off - kWriteBlocks) / kChannelStride];
    switch (off % kEeStride) {
    case 0x0: execute(c, false, value, &c.wstatus); break;
    case 0x4: c.config = value & 1; break;
    case 0x10: c.wdata[0] = value; break;
    case 0x14: c.wdata[1] = value; break;
    default: break;
    }
  } else if (off >= kReadBlocks && off < kReadBlocks + kChannels * kChannelStride) {
    channel &c = g_spmi.ch[(off - kReadBlocks) / kChannelStride];
    if (off % kEeStride == 0) execute(c, true, value, &c.rstatus);
  } else if (off >= kIrqBlocks && off < kIrqBlocks + kChannels * kIrqStride) {
    channel &c = g_spmi.ch[(off - kIrqBlocks) / kIrqStride];
    if (off % kIrqStride == 0) c.irq_enable = value & 1;
    // Write one to clear: bits written as 0 stay latched.
    if (off % kIrqStride == 0x8) c.irq_status &= (uint8_t)~value;
    update_line();
  }
}

const board_mmio_ops kOps = {.read = read_op, .write = write_op};

}  // namespace

// Bits latch even while the channel's interrupt is disabled, and raise the line once it is
// enabled. A peripheral without a channel is ignored.
extern "C" void board_spmi_peripheral_interrupt_locked(uint32_t slave, uint32_t periph, uint8_t bits) {
  for (channel &c : g_spmi.ch) {
    if (c.used && c.slave == slave && c.periph == periph) {
      c.irq_status |= bits;
      update_line();
      return;
    }
  }
}

static void board_spmi_init(void) {
  g_spmi = spmi_state{};
  uint16_t pairs[kChannels - 1];
  uint32_t n = board_pmic_peripherals(pairs, kChannels - 1);  // the last channel is reserved
  for (uint32_t i = 0; i < n; i++) {
    channel &c = g_spmi.ch[i];
    c.used = true;
    // Pair 0x0140 means slave 1, peripheral 0x40.
    c.slave = (uint8_t)(pairs[i] >> 8);
    c.periph = (uint8_t)pairs[i];
  }
  for (channel &c : g_spmi.ch) c.wstatus = c.rstatus = 1;  // idle: done
  board_irq_set_trigger(BOARD_SPMI_IRQ, BOARD_IRQ_LEVEL);
  board_mmio_add("PMIC_ARB", BOARD_SPMI_BASE, BOARD_SPMI_SIZE, &kOps, nullptr);
}

// A status of 0 makes the commands hang instead of failing at once. The bus error flag stays as
// set until the next injection call or init.
extern "C" void board_spmi_fail_next(uint32_t count, uint32_t status, int bus_error) {
  board_lock_guard lock;
  g_spmi.fail_skip = 0;
  g_spmi.fail_count = count;
  g_spmi.fail_status = status;
  g_spmi.bus_error = bus_error != 0;
}

extern "C" void board_spmi_fail_after(uint32_t skip, uint32_t count, uint32_t status) {
  board_lock_guard lock;
  g_spmi.fail_skip = skip;
  g_spmi.fail_count = count;
  g_spmi.fail_status = status;
  g_spmi.bus_error = false;
}

// Counts failed and refused commands too.
extern "C" uint32_t board_spmi_commands(void) {
  board_lock_guard lock;
  uint32_t n = g_spmi.commands;
  return n;
}

extern const board_model board_model_spmi = {.name = "SPMI", .init = board_spmi_init, .fini = nullptr};
