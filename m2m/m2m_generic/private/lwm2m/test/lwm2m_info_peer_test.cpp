// The agent's device data and families against the modem peer: the
// software version the objects publish is the running image's version
// alone, as the firmware version is, not the modem's whole version string
// with its title and line ends; an agent task's start opens its info and NV
// families, and its enable the AT information, FOTA and AT-parser ones of
// the module maker's own agent, which its disable closes again.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "lwm2m_agent_client.h"
#include "nimb_ati.h"
#include "nimb_atp.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

using cpe::run_on_thread;

alignas(8) uint8_t g_pool[NIMB_OS_MEM_POOL_SIZE];

TEST(Lwm2mInfoPeer, TheSoftwareVersionIsTheImageVersionAlone) {
  cpe::with_call_path({"hx300-lwm2m-info-", "", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    initTaskDetails();
    int32_t init = -1, sw = -1, fw = -1, deinit = -1;
    char sw_text[128] = {}, fw_text[128] = {};
    run_on_thread([&] {
      setTaskIdentifier(0, 1);
      init = ostra_lwm2m_utils_info_init();
      sw = ostra_lwm2m_utils_get_sw_version(sw_text, sizeof sw_text);
      fw = ostra_lwm2m_utils_get_fw_version(fw_text, sizeof fw_text);
      deinit = ostra_lwm2m_utils_info_deinit();
    });
    ASSERT_EQ(init, 0);
    ASSERT_EQ(sw, 0);
    ASSERT_EQ(fw, 0);
    EXPECT_EQ(deinit, 0);
    EXPECT_NE(sw_text[0], 0);
    EXPECT_EQ(strcspn(sw_text, "\r\n"), strlen(sw_text)) << "no line end in \"" << sw_text << "\"";
    EXPECT_STREQ(sw_text, fw_text) << "one version";
  });
}

TEST(Lwm2mInfoPeer, TheStartAndTheEnableOpenTheAgentsFamilies) {
  cpe::with_call_path({"hx300-lwm2m-families-", "", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    initTaskDetails();
    lwm2m_agent_client_install();
    nimb_atp_link_start();  // the AT parser's stack, which the AT information family opens on
    lwm2m_client_config cfg;
    lwm2m_config_defaults(&cfg);
    cfg.customization = LWM2M_CUSTOM_OSTRA;
    lwm2m_client_record rec{};
    rec.values = &cfg;
    auto slot = [](uint32_t s) { return getTaskLwm2mHandle(0, s); };
    uint32_t started[2] = {}, enabled[3] = {}, disabled[3] = {9, 9, 0};
    int32_t on = -1, off = -1;
    run_on_thread([&] {
      setTaskIdentifier(0, 0);
      setTaskClientRecord(0, &rec);
      lwm2m_agent_start_handles(0);
      started[0] = slot(LWM2M_HND_INFO);
      started[1] = slot(LWM2M_HND_NV);
      on = lwm2m_agent_handles_update(0, 1);
      enabled[0] = slot(LWM2M_HND_ATI);
      enabled[1] = slot(LWM2M_HND_FOTA);
      enabled[2] = slot(LWM2M_HND_ATP);
      off = lwm2m_agent_handles_update(0, 0);
      disabled[0] = slot(LWM2M_HND_ATI);
      disabled[1] = slot(LWM2M_HND_FOTA);
      disabled[2] = slot(LWM2M_HND_ATP);
      ostra_lwm2m_utils_info_deinit();
      ostra_lwm2m_utils_nv_deinit();
      ostra_lwm2m_utils_net_deinit();
      ostra_lwm2m_utils_sys_deinit();
      ostra_lwm2m_utils_pdp_deinit();
      int32_t push = static_cast<int32_t>(slot(LWM2M_HND_SMS_PUSH));
      if (getTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH) && *getTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH) == 1)
        ostra_lwm2m_sms_push_close(push);
      ostra_lwm2m_utils_os_ev_deinit(reinterpret_cast<nimb_os_ev_t>(static_cast<uintptr_t>(slot(LWM2M_HND_TASK_EV))));
      setTaskClientRecord(0, nullptr);
    });
    ostra_lwm2m_core_ops_set(nullptr);
    nimb_ati_stack_set(nullptr);
    EXPECT_NE(started[0], 0u) << "info";
    EXPECT_NE(started[1], 0u) << "NV";
    EXPECT_EQ(on, 0) << "every family of the own agent answered";
    EXPECT_NE(enabled[0], 0u) << "AT information";
    EXPECT_NE(enabled[1], 0u) << "FOTA";
    EXPECT_NE(enabled[2], 0u) << "AT parser";
    EXPECT_EQ(off, 0);
    EXPECT_EQ(disabled[0], 0u) << "AT information closed";
    EXPECT_EQ(disabled[1], 0u) << "FOTA closed";
    EXPECT_NE(disabled[2], 0u) << "the AT parser has no close";
  });
}

}  // namespace
