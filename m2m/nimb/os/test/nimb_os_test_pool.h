// The nimb memory pool as the tests of its users measure it and use it up.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "nimb_os.h"

namespace nimb_os_test {

// The pool's bytes not handed out: its free bytes count one block header
// per free fragment, and freeing in another order than the pool split
// leaves more fragments for the same use.
inline uint32_t pool_free() {
  uint32_t available = 0, fragments = 0;
  EXPECT_EQ(nimb_os_pool_info(nimb_os_mem_pool(), 1, &available), 0u);
  EXPECT_EQ(nimb_os_pool_info(nimb_os_mem_pool(), 0, &fragments), 0u);
  return available + fragments * 2u * sizeof(void *);
}

// Takes every block the pool can still give, largest first, and gives them
// back in reverse order.
struct pool_drain {
  std::vector<void *> held;
  pool_drain() {
    for (uint32_t n = 1u << 20; n >= 8;)
      if (void *p = nimb_os_malloc(n)) held.push_back(p);
      else n /= 2;
  }
  ~pool_drain() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) nimb_os_free(*it);
  }
};

}  // namespace nimb_os_test
