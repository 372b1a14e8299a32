// The LwM2M client application in the booted image: its command queue in
// group 2, its start-up and command task in group 4, and a run through to
// an orderly shutdown with and without "/datatx/lwm2m_app_autostart".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system_boot.h"

namespace {

using sysboot::bytes;
using sysboot::put;

bool has(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Lwm2mClientSystem, TheClientStartsInItsGroupsAndTheImageShutsDownInOrderWithAndWithoutAutostart) {
  for (bool autostart : {false, true}) {
    const std::string state = harness::fresh_state_dir(autostart ? "lwm2m-client-on" : "lwm2m-client-off");
    if (autostart) {
      const std::string one = "1";
      ASSERT_EQ(put(state, bytes(one.begin(), one.end()), "/datatx/lwm2m_app_autostart"), 0);
      // Without the location client: the location engine it would start
      // keeps objects past the image's end (see README's limits).
      const std::string cfg = "{\n  ENABLE_LOCATION=0;\n}\n";
      ASSERT_EQ(put(state, bytes(cfg.begin(), cfg.end()), "/datatx/lwm2m_cfg"), 0);
    }
    harness::image_result r =
        harness::run_image({"--clock", "virtual", "--for", "20s", "--console", "--state", state});
    ASSERT_EQ(r.exit_status, 0) << r.console;
    const std::vector<std::string> lines = harness::console_lines(r.console);
    EXPECT_TRUE(has(lines, "group 2 func_hash 932bdb1 func_name lwm2m_cmdq")) << autostart;
    EXPECT_TRUE(has(lines, "func_name lwm2m_client, took")) << autostart;
    EXPECT_TRUE(has(lines, "handshake group 4 task_hash c05834b task_name lwm2m_cmdq_task")) << autostart;
    EXPECT_TRUE(has(lines, "rcinit: termination ends 0")) << autostart << r.console;
  }
}

}  // namespace
