// The agent's connectivity against the modem peer: the agent brings the
// context of its APN class up through the nimb PDP family once, hears it
// come up, takes down only what it brought up, and leaves a context the
// user brought up alone.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

std::atomic<int> g_user_ups;

uint8_t quiet(const char *, uint32_t, uint32_t, uint32_t, const char *) { return 1; }

int32_t status_of(uint8_t cid) {
  int32_t s = -1;
  run_on_thread([&] { s = ostra_lwm2m_utils_get_pdp_status_by_cid(cid); });
  return s;
}

TEST(Lwm2mConnectivityPeer, TheAgentsContextComesUpOnceAndOnlyWhatItBroughtUpGoesDown) {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  g_user_ups = 0;
  cpe::with_call_path({"hx300-lwm2m-conn-", "", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    ostra_lwm2m_utils_debug_emit_set(quiet);
    initTaskDetails();
    // Every helper thread is one task to the registry (none is a nimb
    // task), so the steps below share the agent's slot.
    int32_t r = -1;
    run_on_thread([&] {
      setTaskIdentifier(0, 1);
      r = ostra_lwm2m_utils_pdp_init();
    });
    ASSERT_EQ(r, 0);
    run_on_thread([&] { r = ostra_lwm2m_utils_activate_apnclass(2); });
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(eventually([] { return status_of(2) == 1; })) << cpe::ask("netsvc");
    ASSERT_TRUE(eventually([] { return getTaskContextNotify(0) == 1; })) << "the agent heard its context come up";
    EXPECT_EQ(getTaskContext(0), 2);
    uint8_t flag = 0;
    run_on_thread([&] { getTaskPdpLwm2mActivated(0, 2, &flag, nullptr); });
    EXPECT_EQ(flag, 1) << "the agent brought it up itself";
    uint32_t ip = 0;
    run_on_thread([&] { ip = ostra_lwm2m_utils_get_my_ip_by_class(2); });
    EXPECT_NE(ip, 0u);
    run_on_thread([&] { r = ostra_lwm2m_utils_activate_apnclass(2); });
    EXPECT_EQ(r, 0) << "an active context is not asked again";

    // The user's own context on class 7 (cid 6).
    nimb_pdp_handle user = nullptr;
    ASSERT_EQ(nimb_pdp_init(&user, [](nimb_pdp_handle, uint32_t e, uint8_t, void *) {
      if (e == NIMB_PDP_UP) g_user_ups++;
    }, nullptr), 1);
    run_on_thread([&] { r = nimb_pdp_activate(user, 6, "", "", "", NIMB_PDP_IPV4); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_user_ups.load() == 1; }));
    run_on_thread([&] { r = ostra_lwm2m_utils_deactivate_apnclass(7); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(status_of(6), 1) << "the user's context stays up";

    // The agent's own goes down, and the down event clears its flag.
    run_on_thread([&] { r = ostra_lwm2m_utils_deactivate_apnclass(2); });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(eventually([] { return status_of(2) == 0; }));
    run_on_thread([&] { getTaskPdpLwm2mActivated(0, 2, &flag, nullptr); });
    EXPECT_EQ(flag, 0);

    run_on_thread([&] {
      nimb_pdp_deactivate(user, 6);
      nimb_pdp_deinit(user);
      ostra_lwm2m_utils_pdp_deinit();
    });
    ostra_lwm2m_utils_debug_emit_set(nullptr);
  });
}

}  // namespace
