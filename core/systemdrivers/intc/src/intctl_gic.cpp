// GIC version 2 programming for the interrupt controller driver: one bit
// per line in the enable and pending registers, a byte per line for
// priority and target, two bits per line of configuration.
#include "intctl_gic.h"

#include "board.h"

namespace intctl_gic {
namespace {

constexpr uint32_t kCtlr = 0x000;
constexpr uint32_t kTyper = 0x004;
constexpr uint32_t kIsEnabler = 0x100;
constexpr uint32_t kIcEnabler = 0x180;
constexpr uint32_t kIsPendr = 0x200;
constexpr uint32_t kIcPendr = 0x280;
constexpr uint32_t kIPriorityr = 0x400;
constexpr uint32_t kITargetsr = 0x800;
constexpr uint32_t kIcfgr = 0xC00;
constexpr uint32_t kSgir = 0xF00;

constexpr uint32_t kCpuCtlr = 0x00;
constexpr uint32_t kCpuPmr = 0x04;
constexpr uint32_t kCpuHppir = 0x18;

constexpr uint32_t kEnableGroup0 = 1u << 0;
constexpr uint32_t kEnableGroup1 = 1u << 1;
constexpr uint32_t kCpuAckCtl = 1u << 2;
constexpr uint32_t kCpuFiqEn = 1u << 3;
// Software interrupt: only the processor that writes it.
constexpr uint32_t kSgiNsatt = 1u << 15;
constexpr uint32_t kSgiSelf = 0x02000000u;

uint32_t g_dist;
uint32_t g_cpu;

uint32_t bit_reg(uint32_t base, uint32_t line) { return g_dist + base + 4 * (line / 32); }
uint32_t bit(uint32_t line) { return 1u << (line % 32); }

}  // namespace

void set_blocks(uint32_t distributor, uint32_t cpu, uint32_t, uint32_t) {
  // The third and fourth blocks (virtual interface) are not programmed.
  g_dist = distributor;
  g_cpu = cpu;
}

void init(bool two_groups) {
  uint32_t groups = (board_reg_read32(g_dist + kTyper) & 0x1Fu) + 1;
  for (uint32_t g = 0; g < groups; g++) board_reg_write32(g_dist + kIcPendr + 4 * g, 0xFFFFFFFFu);
  for (uint32_t g = 0; g < groups; g++) board_reg_write32(g_dist + kIcEnabler + 4 * g, 0xFFFFFFFFu);
  if (two_groups) {
    board_reg_write32(g_cpu + kCpuCtlr, board_reg_read32(g_cpu + kCpuCtlr) | kCpuAckCtl | kCpuFiqEn);
    board_reg_write32(g_dist + kCtlr, board_reg_read32(g_dist + kCtlr) | kEnableGroup1);
    board_reg_write32(g_cpu + kCpuCtlr, board_reg_read32(g_cpu + kCpuCtlr) | kEnableGroup1);
  }
  board_reg_write32(g_dist + kCtlr, board_reg_read32(g_dist + kCtlr) | kEnableGroup0);
  board_reg_write32(g_cpu + kCpuCtlr, board_reg_read32(g_cpu + kCpuCtlr) | kEnableGroup0);
  board_reg_write32(g_cpu + kCpuPmr, 0xFF);
}

void enable(uint32_t line) { board_reg_write32(bit_reg(kIsEnabler, line), bit(line)); }
void disable(uint32_t line) { board_reg_write32(bit_reg(kIcEnabler, line), bit(line)); }
bool is_enabled(uint32_t line) { return board_reg_read32(bit_reg(kIsEnabler, line)) & bit(line); }
void set_pending(uint32_t line) { board_reg_write32(bit_reg(kIsPendr, line), bit(line)); }
void clear_pending(uint32_t line) { board_reg_write32(bit_reg(kIcPendr, line), bit(line)); }
bool is_pending(uint32_t line) { return board_reg_read32(bit_reg(kIsPendr, line)) & bit(line); }

void set_priority(uint32_t line, uint8_t priority) { board_reg_write8(g_dist + kIPriorityr + line, priority); }
void set_target(uint32_t line, uint8_t targets) { board_reg_write8(g_dist + kITargetsr + line, targets); }

void set_edge(uint32_t line, bool edge) {
  uint32_t reg = g_dist + kIcfgr + 4 * (line / 16);
  uint32_t edge_bit = 2u << (2 * (line % 16));
  bool was_enabled = is_enabled(line);
  if (was_enabled) disable(line);
  uint32_t v = board_reg_read32(reg);
  board_reg_write32(reg, edge ? (v | edge_bit) : (v & ~edge_bit));
  if (was_enabled) enable(line);
}

bool is_edge(uint32_t line) {
  return board_reg_read32(g_dist + kIcfgr + 4 * (line / 16)) & (2u << (2 * (line % 16)));
}

void send_sgi(uint32_t line) { board_reg_write32(g_dist + kSgir, line | kSgiNsatt | kSgiSelf); }

uint32_t highest_pending() { return board_reg_read32(g_cpu + kCpuHppir) & 0x3FFu; }

}  // namespace intctl_gic
