// The RPM message RAM and the RPM's side of the virtual MPM registers in it:
// the RPM reads the block when it is rung, as the configuration it would
// program into the always-on MPM, and latches fired inputs into the status
// words on the processor's behalf.
#include <string.h>

#include "board_gic.h"
#include "board_internal.h"
#include "board_mpm.h"
#include "board_rpm_ram.h"

namespace {

constexpr uint32_t kWords = BOARD_RPM_MSG_RAM_SIZE / 4;
constexpr uint32_t kVmpm = BOARD_VMPM_BASE - BOARD_RPM_MSG_RAM_BASE;

struct rpm_view {
  uint64_t enable;
  uint64_t trigger_bits[3];  // detection bit 0, detection bit 1, polarity
};

struct mpm_state {
  uint32_t ram[kWords];
  rpm_view seen;
  uint32_t rings;
};
mpm_state g_mpm;

uint64_t field(uint32_t offset) {
  uint32_t w = (kVmpm + offset) / 4;
  return (uint64_t)g_mpm.ram[w + 1] << 32 | g_mpm.ram[w];
}

void set_field(uint32_t offset, uint64_t value) {
  uint32_t w = (kVmpm + offset) / 4;
  g_mpm.ram[w] = (uint32_t)value;
  g_mpm.ram[w + 1] = (uint32_t)(value >> 32);
}

// Byte-addressed like the RAM it is: any access size at any aligned offset.
uint32_t ram_read(void *, uint32_t offset, unsigned size) {
  uint32_t value = 0;
  memcpy(&value, reinterpret_cast<const uint8_t *>(g_mpm.ram) + offset, size);
  return value;
}

void ram_write(void *, uint32_t offset, uint32_t value, unsigned size) {
  memcpy(reinterpret_cast<uint8_t *>(g_mpm.ram) + offset, &value, size);
}

const board_mmio_ops kRamOps = {.read = ram_read, .write = ram_write};

// Lock held (the IPC register's listener).
void rung(void *, uint32_t value) {
  if (!(value & (1u << BOARD_MPM_IPC_BIT))) return;
  g_mpm.rings++;
  g_mpm.seen.enable = field(BOARD_VMPM_ENABLE);
  g_mpm.seen.trigger_bits[0] = field(BOARD_VMPM_DETECT);
  g_mpm.seen.trigger_bits[1] = field(BOARD_VMPM_DETECT1);
  g_mpm.seen.trigger_bits[2] = field(BOARD_VMPM_POLARITY);
}

}  // namespace

uint8_t *board_rpm_msg_ram(void) { return reinterpret_cast<uint8_t *>(g_mpm.ram); }

static void board_mpm_init(void) {
  memset(&g_mpm, 0, sizeof g_mpm);
  board_mmio_add("RPM_MSG_RAM", BOARD_RPM_MSG_RAM_BASE, BOARD_RPM_MSG_RAM_SIZE, &kRamOps, nullptr);
  board_ipc_add_listener(rung, nullptr);
}

extern "C" uint32_t board_mpm_ring_count(void) {
  board_lock_guard lock;
  return g_mpm.rings;
}

extern "C" uint64_t board_mpm_rpm_enable(void) {
  board_lock_guard lock;
  return g_mpm.seen.enable;
}

extern "C" uint32_t board_mpm_rpm_trigger(uint32_t input) {
  if (input >= BOARD_VMPM_INPUTS) return 0;
  board_lock_guard lock;
  uint32_t t = 0;
  for (uint32_t b = 0; b < 3; b++)
    if (g_mpm.seen.trigger_bits[b] >> input & 1u) t |= 1u << b;
  return t;
}

extern "C" int board_mpm_fire(uint32_t input, int wake) {
  if (input >= BOARD_VMPM_INPUTS) return -1;
  board_lock_guard lock;
  if (!(g_mpm.seen.enable >> input & 1u)) return 0;
  set_field(BOARD_VMPM_STATUS, field(BOARD_VMPM_STATUS) | 1ull << input);
  if (wake) board_irq_pulse(BOARD_MPM_RPM_WAKEUP_IRQ);
  return 1;
}

extern const board_model board_model_mpm = {.name = "RPM message RAM", .init = board_mpm_init, .fini = nullptr};
