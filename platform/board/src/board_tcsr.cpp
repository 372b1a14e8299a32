// The CORE_TOP_CSR register block: the hardware mutexes the processors share,
// the target-info register that leads to shared memory, and the chip version
// register; and the shared-memory region as the boot chain prepares it.
#include "board_tcsr.h"

#include <string.h>

#include "board_internal.h"

namespace {

struct tcsr_state {
  uint8_t owner[BOARD_TCSR_MUTEX_COUNT];
  uint32_t soc_hw_version;
};
tcsr_state g_tcsr;

bool mutex_at(uint32_t offset, uint32_t *n) {
  if (offset < BOARD_TCSR_MUTEX_OFFSET || offset % BOARD_TCSR_MUTEX_STRIDE != 0) return false;
  *n = (offset - BOARD_TCSR_MUTEX_OFFSET) / BOARD_TCSR_MUTEX_STRIDE;
  return *n < BOARD_TCSR_MUTEX_COUNT;
}

uint32_t tcsr_read(void *, uint32_t offset, unsigned) {
  uint32_t n;
  if (mutex_at(offset, &n)) return g_tcsr.owner[n];
  switch (offset) {
  case BOARD_TCSR_SMEM_TARG_INFO_OFFSET: return BOARD_SMEM_TARG_INFO_ADDR;
  case BOARD_TCSR_SOC_HW_VERSION_OFFSET: return g_tcsr.soc_hw_version;
  default: return 0;
  }
}

// Every write through the register path comes from this processor: it takes
// a free mutex with its id and frees only a mutex it holds.
void tcsr_write(void *, uint32_t offset, uint32_t value, unsigned) {
  uint32_t n;
  if (!mutex_at(offset, &n)) return;
  uint8_t id = (uint8_t)value;
  if (id != 0) {
    if (g_tcsr.owner[n] == 0) g_tcsr.owner[n] = id;
  } else if (g_tcsr.owner[n] == BOARD_TCSR_APPS_PROC_ID) {
    g_tcsr.owner[n] = 0;
  }
}

const board_mmio_ops kTcsrOps = {tcsr_read, tcsr_write};

void put32(uint8_t *base, uint32_t offset, uint32_t value) { memcpy(base + offset, &value, 4); }

// What the boot chain leaves behind: the target-info record and a shared
// heap that starts after the fixed items. Fresh RAM is zero, so the table of
// contents is empty.
void smem_prepare() {
  if (board_ram_add("SMEM_TARG_INFO", BOARD_SMEM_TARG_INFO_ADDR, 0x1000) != 0 ||
      board_ram_add("SMEM", BOARD_SMEM_BASE, BOARD_SMEM_SIZE) != 0) {
    board_trace("board: shared memory cannot be mapped");
    return;
  }
  uint8_t *info = static_cast<uint8_t *>(board_phys_to_host(BOARD_SMEM_TARG_INFO_ADDR, 16));
  put32(info, 0, BOARD_SMEM_TARG_INFO_MAGIC);
  put32(info, 4, BOARD_SMEM_SIZE);
  put32(info, 8, BOARD_SMEM_BASE);
  uint8_t *smem = static_cast<uint8_t *>(board_phys_to_host(BOARD_SMEM_BASE, BOARD_SMEM_SIZE));
  put32(smem, BOARD_SMEM_HEAP_STATE_OFFSET, 1);
  put32(smem, BOARD_SMEM_HEAP_STATE_OFFSET + 4, BOARD_SMEM_FIXED_END);
  put32(smem, BOARD_SMEM_HEAP_STATE_OFFSET + 8, BOARD_SMEM_SIZE - BOARD_SMEM_FIXED_END - 0x1000);
}

}  // namespace

static void board_tcsr_init(void) {
  g_tcsr = tcsr_state{};
  g_tcsr.soc_hw_version = BOARD_TCSR_SOC_HW_VERSION_DEFAULT;
  board_mmio_add("CORE_TOP_CSR", BOARD_CORE_TOP_CSR_BASE, BOARD_CORE_TOP_CSR_SIZE, &kTcsrOps, nullptr);
  smem_prepare();
}

extern "C" void board_tcsr_set_chip_version(uint32_t value) {
  board_lock();
  g_tcsr.soc_hw_version = value;
  board_unlock();
}

extern "C" void board_tcsr_mutex_force(uint32_t n, uint32_t owner) {
  if (n >= BOARD_TCSR_MUTEX_COUNT) return;
  board_lock();
  g_tcsr.owner[n] = (uint8_t)owner;
  board_unlock();
}

extern "C" uint32_t board_tcsr_mutex_owner(uint32_t n) {
  if (n >= BOARD_TCSR_MUTEX_COUNT) return 0;
  board_lock();
  uint32_t owner = g_tcsr.owner[n];
  board_unlock();
  return owner;
}

extern const board_model board_model_tcsr = {"TCSR", board_tcsr_init, nullptr};
