// Boots the timer tests' board and gives each run a fresh nimb memory pool.
#include "nimb_os_env.h"

#include <gtest/gtest.h>

#include <utility>

#include "nimb_os.h"
#include "rtos_timer_env.h"
#include "vekt.h"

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

beside::beside(const char *name, bool ahead, std::function<void()> body) : body_(std::move(body)) {
  mine_ = vekt_thread_get_priority(vekt_thread_get_id());
  EXPECT_EQ(vekt_signal_init(&done_), VEKT_OK) << name;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, static_cast<uint16_t>(ahead ? mine_ - 1 : mine_ + 1));
  vekt_thread_attr_set_stack_size(&attr, 0x8000);
  vekt_thread_t t = nullptr;
  EXPECT_EQ(vekt_thread_create(&t, &attr, run, this), VEKT_OK) << name;
  thread_ = t;
}

beside::~beside() { join(); }

// The test's thread is no thread of vekt's, so it cannot join one: it
// waits for the body's end, then lifts the thread above itself to let it
// finish at once.
void beside::join() {
  if (!thread_) return;
  vekt_signal_wait(&done_, 1, VEKT_SIGNAL_ANY);
  vekt_thread_set_priority(static_cast<vekt_thread_t>(thread_), static_cast<uint16_t>(mine_ - 1));
  vekt_signal_destroy(&done_);
  thread_ = nullptr;
}

void *beside::run(void *self) {
  auto *me = static_cast<beside *>(self);
  me->body_();
  vekt_signal_set(&me->done_, 1);
  return nullptr;
}

}  // namespace nimbt
