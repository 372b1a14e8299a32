// The USB 2.0 PHY's tuning registers at 0x0006C000, which the PHY bring-up
// writes its table into one byte at a time: byte registers that keep what
// was written. The PHY's behaviour (its ULPI registers, its L2 events) is
// the USB controller model's.
#include <string.h>

#include "board_internal.h"

namespace {

constexpr uint32_t kBase = 0x0006C000u, kSize = 0x1000u;
uint8_t g_regs[kSize];  // under the machine lock, as every register access is

uint32_t phy_read(void *, uint32_t offset, unsigned size) {
  uint32_t v = 0;
  for (unsigned i = 0; i < size && offset + i < kSize; i++) v |= (uint32_t)g_regs[offset + i] << (8 * i);
  return v;
}

void phy_write(void *, uint32_t offset, uint32_t value, unsigned size) {
  for (unsigned i = 0; i < size && offset + i < kSize; i++) g_regs[offset + i] = (uint8_t)(value >> (8 * i));
}

const board_mmio_ops kOps = {.read = phy_read, .write = phy_write};

void board_usb_phy_init(void) {
  memset(g_regs, 0, sizeof g_regs);
  board_mmio_add("USB_HS_PHY", kBase, kSize, &kOps, nullptr);
}

}  // namespace

extern const board_model board_model_usb_phy = {.name = "USB HS PHY", .init = board_usb_phy_init, .fini = nullptr};
