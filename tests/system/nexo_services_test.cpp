// The NEXO services this processor offers the modem are up after a boot:
// each service thread registered its service, so its name reached the
// modem's router.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "image.h"
#include "modem_client.h"

namespace {

TEST(SystemNexoServices, TheRtcAlarmServiceIsNamedToTheModem) {
  const std::string state = harness::fresh_state_dir("nexo-services");
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "300s", "--state", state}));
  const std::string sock = state + "/modem/control.sock";
  EXPECT_EQ(modem_client::ask_until(sock, "router find 234", "OK 1 ", 180).rfind("OK 1 234:257@2:", 0), 0u);
  kill(image.pid(), SIGTERM);
  EXPECT_EQ(image.wait().exit_status, 0);
  std::filesystem::remove_all(state);
}

}  // namespace
