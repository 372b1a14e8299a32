// The USB layers' test boot (see hsu_test_env.h): the timers' test boot
// with the memory map set up before the start-up entries run.
#include "hsu_test_env.h"

#include "rtos_timer_env.h"

namespace hsut {

void boot(const std::function<void()> &body) { rtt::boot(body, true); }

}  // namespace hsut
