// Boots the timer tests' board and gives each run a fresh nimb memory pool.
#include "nimb_os_env.h"

#include <gtest/gtest.h>

#include "nimb_os.h"
#include "rtos_timer_env.h"

namespace nimbt {

void boot(const std::function<void()> &body) {
  alignas(8) static uint8_t memory[NIMB_OS_MEM_POOL_SIZE];
  rtt::boot([&] {
    ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
    body();
  });
}

uint32_t pool_free() {
  // A split block's header counts as used until the pool merges it again:
  // free bytes and fragments together stay put across splits and merges.
  uint32_t free_bytes = 0, fragments = 0;
  nimb_os_pool_info(nullptr, 1, &free_bytes);
  nimb_os_pool_info(nullptr, 0, &fragments);
  return free_bytes + 8 * fragments;
}

}  // namespace nimbt
