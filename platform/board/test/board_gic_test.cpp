// The GIC registers and the IPC register as the interrupt and IPC drivers
// program them, checked against lines raised the way device models raise them.
#include <gtest/gtest.h>

#include "board.h"
#include "board_up.h"
#include "board_gic.h"

namespace {

uint32_t dist(uint32_t off) { return board_reg_read32(BOARD_GIC_DIST_BASE + off); }
void dist_w(uint32_t off, uint32_t v) { board_reg_write32(BOARD_GIC_DIST_BASE + off, v); }
uint32_t cpu(uint32_t off) { return board_reg_read32(BOARD_GIC_CPU_BASE + off); }
void cpu_w(uint32_t off, uint32_t v) { board_reg_write32(BOARD_GIC_CPU_BASE + off, v); }

void raise(uint32_t line, int level) {
  board_lock();
  board_irq_set_level(line, level);
  board_unlock();
}

TEST(BoardGic, DistributorProgrammingDecidesWhatTheCpuInterfaceHandsOut) {
  board_up b;
  EXPECT_EQ(dist(BOARD_GICD_TYPER) & 0x1Fu, BOARD_IRQ_LINES / 32 - 1);
  // Line 200 level, priority 0x98; line 201 edge, priority 0xA0; both enabled.
  board_reg_write8(BOARD_GIC_DIST_BASE + BOARD_GICD_IPRIORITYR + 200, 0x98);
  dist_w(BOARD_GICD_ICFGR + 4 * (201 / 16), 2u << (2 * (201 % 16)));
  dist_w(BOARD_GICD_ISENABLER + 4 * (200 / 32), (1u << (200 % 32)) | (1u << (201 % 32)));
  EXPECT_EQ(board_reg_read8(BOARD_GIC_DIST_BASE + BOARD_GICD_IPRIORITYR + 201), 0xA0);
  EXPECT_EQ((dist(BOARD_GICD_ICFGR + 4 * (201 / 16)) >> (2 * (201 % 16))) & 3u, 2u);
  EXPECT_EQ(dist(BOARD_GICD_ICFGR), 0xAAAAAAAAu);  // lines 0 to 15 are edges

  raise(201, 1);
  raise(201, 0);
  raise(200, 1);
  EXPECT_EQ(cpu(BOARD_GICC_HPPIR), 200u);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), 200u);  // more urgent
  EXPECT_EQ(cpu(BOARD_GICC_RPR), 0x98u);
  EXPECT_NE(dist(BOARD_GICD_ISACTIVER + 4 * (200 / 32)) & (1u << (200 % 32)), 0u);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), 201u);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), BOARD_IRQ_SPURIOUS);
  cpu_w(BOARD_GICC_EOIR, 201);
  cpu_w(BOARD_GICC_EOIR, 200);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), 200u);  // the level is still held
  cpu_w(BOARD_GICC_EOIR, 200);

  // The priority mask holds back lines whose priority is not below it.
  cpu_w(BOARD_GICC_PMR, 0x98);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), BOARD_IRQ_SPURIOUS);
  EXPECT_EQ(cpu(BOARD_GICC_HPPIR), 200u);  // still pending
  board_lock();
  EXPECT_FALSE(board_irq_cpu_asserted());
  board_unlock();
  cpu_w(BOARD_GICC_PMR, 0x99);
  EXPECT_EQ(cpu(BOARD_GICC_IAR), 200u);
  cpu_w(BOARD_GICC_EOIR, 200);

  // So do the distributor's and the CPU interface's group enables.
  for (uint32_t reg : {BOARD_GIC_DIST_BASE + BOARD_GICD_CTLR, BOARD_GIC_CPU_BASE + BOARD_GICC_CTLR}) {
    board_reg_write32(reg, 0);
    EXPECT_EQ(cpu(BOARD_GICC_IAR), BOARD_IRQ_SPURIOUS);
    board_reg_write32(reg, 1);
  }
  dist_w(BOARD_GICD_ICENABLER + 4 * (200 / 32), 1u << (200 % 32));
  EXPECT_EQ(cpu(BOARD_GICC_IAR), BOARD_IRQ_SPURIOUS);
  EXPECT_EQ(dist(BOARD_GICD_ISPENDR + 4 * (200 / 32)) & (1u << (200 % 32)), 1u << (200 % 32));
}

TEST(BoardGic, SoftwareInterruptRegisterPendsOnlyWhatReachesThisProcessor) {
  struct sgi_case {
    uint32_t value;
    bool pends;
  };
  const sgi_case cases[] = {
      {0x02000000u, true},           // this processor alone
      {0x00010000u, true},           // a target list naming processor 0
      {0x00020000u, false},          // a list without it
      {0x01000000u, false},          // every other processor
  };
  board_up b;
  for (const sgi_case &c : cases) {
    for (uint32_t line = 0; line < BOARD_GIC_SGI_LINES; line++) {
      dist_w(BOARD_GICD_SGIR, c.value | line);
      bool pending = dist(BOARD_GICD_ISPENDR) & (1u << line);
      EXPECT_EQ(pending, c.pends) << std::hex << c.value << " line " << line;
      dist_w(BOARD_GICD_ICPENDR, 1u << line);
    }
  }
}

TEST(BoardIpc, WritesAreRecordedAndHandedToTheListener) {
  board_up b;
  std::vector<uint32_t> seen;
  std::vector<uint32_t> second;
  const board_ipc_listener record = [](void *ctx, uint32_t v) { static_cast<std::vector<uint32_t> *>(ctx)->push_back(v); };
  board_ipc_add_listener(record, &seen);
  board_ipc_add_listener(record, &seen);  // kept once
  board_ipc_add_listener(record, &second);
  board_reg_write32(BOARD_IPC_REG, 0x2);
  board_reg_write32(BOARD_IPC_REG, 0x8002);
  board_reg_write32(BOARD_IPC_BLOCK_BASE, 0x1);  // not the IPC register
  EXPECT_EQ(board_reg_read32(BOARD_IPC_REG), 0u);  // write-only
  EXPECT_EQ(board_ipc_last_value(), 0x8002u);
  EXPECT_EQ(board_ipc_write_count(), 2u);
  EXPECT_EQ(board_ipc_bit_count(1), 2u);
  EXPECT_EQ(board_ipc_bit_count(15), 1u);
  EXPECT_EQ(board_ipc_bit_count(0), 0u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x2, 0x8002}));
  EXPECT_EQ(second, seen);
  board_ipc_remove_listener(record, &second);
  board_reg_write32(BOARD_IPC_REG, 0x4);
  EXPECT_EQ(seen.back(), 0x4u);
  EXPECT_EQ(second.size(), 2u);
  board_ipc_remove_listener(record, &seen);
}

}  // namespace
