// The shared pools every service draws from, created by the start-up
// initialiser "dsm" in group 0 with the memory levels their users watch.
#include <stddef.h>
#include <stdint.h>

#include "dsm_pool.h"

dsm_pool_type dsm_small_item_pool;
dsm_pool_type dsm_large_item_pool;
dsm_pool_type dsm_dup_item_pool;

namespace {

// 64-aligned, so that the blocks' sizes give exactly the item counts they
// were sized for (31 bytes of each go to alignment).
alignas(64) uint8_t dsm_small_item_array[DSM_SMALL_ITEM_MEM_BYTES];
alignas(64) uint8_t dsm_large_item_array[DSM_LARGE_ITEM_MEM_BYTES];
alignas(64) uint8_t dsm_dup_item_array[DSM_DUP_ITEM_MEM_BYTES];

struct level_def {
  int8_t level;
  uint16_t threshold;
};

constexpr level_def kSmallLevels[] = {{0, 3},  {1, 6},  {2, 10}, {3, 10}, {4, 10},  {5, 10},
                                      {6, 10}, {7, 10}, {8, 10}, {9, 20}, {10, 20}, {11, 20}};
constexpr level_def kLargeLevels[] = {{0, 1}, {2, 3}, {3, 7}, {6, 7}, {7, 7}, {10, 11}, {11, 11}};
constexpr level_def kDupLevels[] = {{6, 25}, {10, 50}};

template <size_t N>
void define_levels(dsm_pool_id pool, const level_def (&levels)[N]) {
  for (const level_def &l : levels) dsm_reg_mem_event_level(pool, l.level, l.threshold);
}

}  // namespace

extern "C" void dsm_init(void) {
  dsm_init_pool(&dsm_small_item_pool, dsm_small_item_array, sizeof dsm_small_item_array, DSM_SMALL_ITEM_SIZ, 0, 0,
                __FILE_NAME__, __LINE__);
  dsm_init_pool(&dsm_large_item_pool, dsm_large_item_array, sizeof dsm_large_item_array, DSM_LARGE_ITEM_SIZ, 0, 0,
                __FILE_NAME__, __LINE__);
  dsm_init_pool(&dsm_dup_item_pool, dsm_dup_item_array, sizeof dsm_dup_item_array, 0, 0, 0, __FILE_NAME__,
                __LINE__);
  define_levels(&dsm_small_item_pool, kSmallLevels);
  define_levels(&dsm_large_item_pool, kLargeLevels);
  define_levels(&dsm_dup_item_pool, kDupLevels);
}
