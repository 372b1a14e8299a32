// The update routine's wait for the AT parser on the nimb OS's own timer and
// semaphore, with the timer service running: it ends once the parser's
// handle shows and leaves neither its timer nor its semaphore behind.
#include <gtest/gtest.h>

#include "../fota_i.h"
#include "nimb_atp.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "nimb_os_env.h"

namespace {

TEST(FotaWait, TheParserWaitEndsOnTheTimersExpiryAndFreesItsObjects) {
  nimbt::boot([] {
    nimb_atp_reset_state();
    fota_update_env env{};
    env.period_ms = 2;
    fota_update_env_set(&env);
    const uint32_t before = nimbt::pool_free();
    fota_wait_for_at_parser();
    EXPECT_EQ(nimbt::pool_free(), before);
    nimb_atp_handle h = nullptr;
    ASSERT_EQ(nimb_atp_get_atp_handle(&h), 1u);  // the routine's own, for its URCs
    nimb_atp_deinit(h);
    fota_update_env_set(nullptr);
  });
}

}  // namespace
