// The nimb API's networking end to end: a sample module loaded by the image
// from its file system brings a PDP context up through family 4 over the
// modem peer's data call, shares it between two handles, reads its address
// and takes it down again; what it got is in the file it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modem_client.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::put;
using sysboot::read_file;

bytes get(const std::string &state, const std::string &path) {
  std::string host = state + ".get";
  fs::remove(host);
  harness::run_hxfs({"--state", state, "get", path, host});
  bytes b = read_file(host);
  fs::remove(host);
  return b;
}

uint32_t word(const bytes &b, size_t i) {
  uint32_t v = 0;
  if ((i + 1) * 4 <= b.size()) memcpy(&v, b.data() + i * 4, 4);
  return v;
}

// Boots state with the module of the image's loader list and stops the
// image once the module has printed done_text (or the bound has passed).
harness::image_result boot_module(const std::string &state, const std::string &module, const char *done_text) {
  EXPECT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + module), "/datatx/" + module), 0);
  EXPECT_EQ(put(state, bytes(module.begin(), module.end()), "/datatx/oem_app_path.ini"), 0);
  return harness::run_image_acting({"--clock", "real", "--for", "150s", "--console", "--state", state}, {done_text},
                                   {[](int pid, const std::string &) { kill(pid, SIGTERM); }});
}

// Two handles on cid 1: one data call, both told it is up; the first to
// deactivate is told at once and the call stays up for the other, whose
// deactivation stops it and tells it through the call's own end.
TEST(NimbNet, TwoHandlesShareACidsCallAndEachIsToldOfItsEnd) {
  std::string state = harness::fresh_state_dir("nimb-pdp");
  harness::image_result r = boot_module(state, "pdp_app.mbn", "pdp_app: done");
  ASSERT_NE(r.console.find("pdp_app: done"), std::string::npos) << r.console;
  bytes out = get(state, "/datatx/pdp.out");
  ASSERT_EQ(out.size(), 84u) << r.console;
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"context opened", 0},
              {"first init", 1},
              {"second init", 1},
              {"first activation", 1},
              {"second activation joins", 1},
              {"both told up", 3},
              {"state up", 1},
              {"address read", 1},
              {},
              {},
              {"first deactivation", 1},
              {"the first told down, the second not", 1},
              {"second deactivation", 1},
              {"both told down", 3},
              {"state down after the end", 0},
              {"an APN outside the module refused by the dispatcher", 0xEE00u + 11},
              {"a handle never made", 0},
              {"class 7", 1},
              {"class 7's cid", 6}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    if (rows[i].what) {
      EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
    }
  }
  EXPECT_NE(word(out, 8), 0u) << "the call's IPv4 address";
  EXPECT_EQ(word(out, 19), 4u) << "two ups and two downs, no more";
  EXPECT_EQ(word(out, 20), 1u) << "the call still up for the second handle";
  fs::remove_all(state);
}

// The registration status from the modem peer's scenario (LTE, full
// service: registered, RAT 9), then its change at run time to limited
// service told as the registration indication (state 2, no RAT given).
TEST(NimbNet, TheRegistrationStatusFollowsTheModemsScenario) {
  std::string state = harness::fresh_state_dir("nimb-net");
  const std::string module = "net_app.mbn";
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + module), "/datatx/" + module), 0);
  ASSERT_EQ(put(state, bytes(module.begin(), module.end()), "/datatx/oem_app_path.ini"), 0);
  const std::string control = state + "/modem/control.sock";
  std::string set;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "150s", "--console", "--state", state}, {"net_app: ready", "net_app: done"},
      {[&](int, const std::string &) { set = modem_client::ask(control, "scenario set nas.lte 1"); },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  ASSERT_NE(r.console.find("net_app: done"), std::string::npos) << set << r.console;
  bytes out = get(state, "/datatx/net.out");
  ASSERT_EQ(out.size(), 52u) << r.console;
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"context opened", 0}, {"init", 1},          {"status asked", 1},       {"answered", 0},
              {"registered", 1},     {"on LTE", 9},        {"indication enabled", 1}, {"limited service", 2},
              {"no RAT while limited", 0xFF}, {"signal not available", 0}, {"mode 2 refused", 0}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
  EXPECT_EQ(word(out, 11), 2u) << "the answer and one indication";
  EXPECT_EQ(word(out, 12), 1u) << "deinit";
  fs::remove_all(state);
}

}  // namespace
