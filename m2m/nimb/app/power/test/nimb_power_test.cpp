// Family 20: a reboot and a shutdown through an application's handle reach
// the system monitor once, a second request while one is under way and a
// bad handle are refused, and an unknown command answers 255.
#include <gtest/gtest.h>
#include <string.h>

#include "nimb_appmng.h"
#include "nimb_os_env.h"
#include "nimb_power.h"
#include "nimb_rm.h"

namespace {

int g_reboots, g_shutdowns;

TEST(NimbPower, ARebootOrShutdownReachesTheSystemMonitorOnceAndBadRequestsAreRefused) {
  nimbt::boot([] {
    g_reboots = g_shutdowns = 0;
    nimb_power_reset_state();
    nimb_sys_reboot_hook_set([] { g_reboots++; });
    nimb_sys_shutdown_hook_set([] { g_shutdowns++; });
    nimb_rm_context ctx{};
    uint32_t answer = 0;
    auto call = [&](uint16_t sub, uint32_t handle, uint32_t command = 0) {
      nimb_dev_req q{sizeof q, 0, handle, command, 0, 0, 0};
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      answer = nimb_power_dispatcher_req_priv(sub, &q, &resp, &ctx);
      return resp.result;
    };
    const uint32_t handle = 0x20;
    ASSERT_EQ(call(NIMB_POWER_SUB_INIT, handle), 1u);
    EXPECT_EQ(call(NIMB_POWER_SUB_INIT, handle), 0u) << "the handle is taken";
    EXPECT_EQ(call(NIMB_POWER_SUB_INIT, 0), 0u);
    EXPECT_EQ(call(NIMB_POWER_SUB_REQUEST, 0x21, 0), 0u) << "no such handle";
    EXPECT_EQ(g_reboots, 0);
    EXPECT_EQ(call(NIMB_POWER_SUB_REQUEST, handle, 2), 255u);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(call(NIMB_POWER_SUB_REQUEST, handle, 0), 1u);
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(g_reboots, 1);
    EXPECT_EQ(call(NIMB_POWER_SUB_REQUEST, handle, 1), 0u) << "a reboot is under way";
    EXPECT_EQ(g_shutdowns, 0);
    nimb_power_reset_state();
    EXPECT_EQ(call(NIMB_POWER_SUB_REQUEST, handle, 1), 1u);
    EXPECT_EQ(g_shutdowns, 1);
    EXPECT_EQ(call(NIMB_POWER_SUB_DEINIT, handle), 1u);
    EXPECT_EQ(call(NIMB_POWER_SUB_DEINIT, handle), 0u) << "released once";
    EXPECT_EQ(call(3, handle), 0xEEEEEEEEu);
    EXPECT_EQ(answer, NIMB_REQIND_ERROR_SUBFAMILY);
    nimb_power_reset_state();
    nimb_sys_reboot_hook_set(nullptr);
    nimb_sys_shutdown_hook_set(nullptr);
  });
}

}  // namespace
