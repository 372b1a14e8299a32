// Cache and TLB maintenance of the calling core (64-byte lines). The board
// counts each operation; it has no instruction-cache line operation, so a
// range of the instruction cache is invalidated whole, which covers it.
#include "board.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

// The caches hold two levels; whole-cache operations walk both.
constexpr uint32_t kCacheLevels = 2;

void data_range(uint32_t address, uint32_t size, uint32_t operation) {
  uint64_t end = (uint64_t)address + size;
  uint64_t first = address & ~(uint64_t)(kCacheLine - 1);
  for (uint64_t line = first; line < end; line += kCacheLine) {
    board_maint_op op = BOARD_MAINT_DCACHE_FLUSH_LINE;
    if (operation == VEKT_CACHE_OP_CLEAN) {
      op = BOARD_MAINT_DCACHE_CLEAN_LINE;
    } else if (operation == VEKT_CACHE_OP_INVALIDATE) {
      // A line the range only partly covers holds someone else's data too:
      // it is written back before it is dropped.
      bool partial = line < address || line + kCacheLine > end;
      op = partial ? BOARD_MAINT_DCACHE_FLUSH_LINE : BOARD_MAINT_DCACHE_INVALIDATE_LINE;
    }
    board_cache_maint(op, (uint32_t)line);
  }
  if (operation != VEKT_CACHE_OP_CLEAN) dsb();
}

void data_all(bool invalidate) {
  for (uint32_t level = 1; level <= kCacheLevels; level++) {
    board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_ALL, level);
    if (invalidate) board_cache_maint(BOARD_MAINT_DCACHE_INVALIDATE_ALL, level);
  }
  dsb();
}

void instruction_all() {
  board_cache_maint(BOARD_MAINT_ICACHE_INVALIDATE_ALL, 0);
  board_cache_maint(BOARD_MAINT_BRANCH_PREDICTOR_INVALIDATE, 0);
  dsb(); // with the ISB that follows on the processor
}

}  // namespace

extern "C" int vekt_mem_cache_clean(uint32_t address, uint32_t size, uint32_t operation, uint32_t cache) {
  if ((cache != VEKT_CACHE_DATA && cache != VEKT_CACHE_INSTRUCTION) || operation > VEKT_CACHE_OP_TLB)
    return VEKT_MEM_ERR_INVALID;
  if (operation == VEKT_CACHE_OP_TLB) {
    board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ALL, 0);
    dsb();
    return 0;
  }
  if (cache == VEKT_CACHE_INSTRUCTION) {
    if (operation >= VEKT_CACHE_OP_CLEAN_ALL || size) instruction_all();
    return 0;
  }
  if (operation >= VEKT_CACHE_OP_CLEAN_ALL)
    data_all(operation == VEKT_CACHE_OP_FLUSH_ALL);
  else
    data_range(address, size, operation);
  return 0;
}
