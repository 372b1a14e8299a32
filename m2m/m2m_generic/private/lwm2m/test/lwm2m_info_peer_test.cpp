// The agent's device data against the modem peer's information service:
// the software version the objects publish is the running image's version
// alone, as the firmware version is, not the modem's whole version string
// with its title and line ends.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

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

}  // namespace
