// The nimb API end to end: the sample module nimb_app, loaded by the image
// from its file system, opens its context, asks the OS family, and runs a
// hardware timer whose expiries reach its own callback thread through the
// request-support tasks; what it got is in the file it writes.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::put;
using sysboot::read_file;

using sysboot::get;
using sysboot::word;

TEST(NimbApp, SampleModuleUsesTheNimbOsServicesEndToEnd) {
  std::string state = harness::fresh_state_dir("nimb-app");
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/nimb_app.mbn"), "/datatx/nimb_app.mbn"), 0);
  const std::string list = "nimb_app.mbn";
  ASSERT_EQ(put(state, bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini"), 0);

  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  // The timer family's deliveries are bound to the module's callback thread.
  EXPECT_NE(r.console.find("txm: module nimb_app.mbn bound callback type NIMB, identity 0xb"), std::string::npos)
      << r.console;

  bytes out = get(state, "/datatx/nimb.out");
  ASSERT_EQ(out.size(), 36u) << r.console;
  const float tick = 10.185f;
  uint32_t tick_bits;
  memcpy(&tick_bits, &tick, 4);
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"context opened", 0},   {"tick length asked", 0}, {"tick length", tick_bits}, {"timer asked", 0},
              {"timer created", 0},    {"timer stopped", 0},     {"period", 100000}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
  EXPECT_GE(word(out, 7), 5u) << "expiries delivered";
  EXPECT_EQ(word(out, 8), tick_bits) << "the same request through the file system's id";
  fs::remove_all(state);
}

}  // namespace
