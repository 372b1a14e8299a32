// The firmware update in the booted image: a module has the FOTA API
// download a package of hx_fotapkg from python's http.server on the host's
// loopback through the data call, checks and starts it; the next starts
// apply it phase by phase, the start on the new firmware announces the
// upgrade on UART1 and leaves "FOTA_SUCCESS".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fota_package.h"
#include "host_http_dir.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::get;
using sysboot::put;
using sysboot::read_file;
using sysboot::word;



bool on_root(const std::string &state, const std::string &name) {
  return harness::run_hxfs({"--state", state, "ls", "/"}).console.find(name) != std::string::npos;
}

TEST(FotaSystem, AModulesHttpDownloadIsAppliedByTheNextStartsAndAnnouncedOnTheAtPort) {
  const std::string state = harness::fresh_state_dir("fota");
  const std::string pkgdir = state + "-pkg";
  fs::create_directories(pkgdir);
  // 300 KiB of new "apps" content: several erase blocks of the package area.
  ASSERT_EQ(fota_make_test_package(pkgdir, "pkg.bin", 300 * 1024, 11), 0);
  host_http_dir http(pkgdir);
  ASSERT_NE(http.port, 0);
  const uint16_t kHttp = http.port;
  const std::string ini = "host=10.0.2.2\nport=" + std::to_string(kHttp) + "\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/fota_app.ini"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/fota_app.mbn"), "/datatx/fota_app.mbn"), 0);
  const std::string list = "fota_app.mbn";
  ASSERT_EQ(put(state, bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini"), 0);

  harness::image_result first =
      harness::run_image_acting({"--clock", "real", "--for", "200s", "--console", "--state", state},
                                {"fota_app: "}, {[](int pid, const std::string &) { kill(pid, SIGTERM); }});
  ASSERT_NE(first.console.find("fota_app: started"), std::string::npos) << first.console;
  bytes out = get(state, "/datatx/fota.out");
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(word(out, 7), 0u) << "an HTTP download's end";
  EXPECT_EQ(word(out, 8), 0u) << "downloaded";
  EXPECT_EQ(word(out, 9), 1u) << "checked";
  EXPECT_EQ(word(out, 10), 1u) << "started";
  EXPECT_EQ(word(out, 11), 0u) << "the next start applies phase 0";
  // The module is not to order the update again at the later starts.
  ASSERT_EQ(put(state, bytes{'-'}, "/datatx/oem_app_path.ini"), 0);

  // The next starts apply the package, one restart after the other, until
  // the start on the new firmware, which announces it on UART1.
  std::string console, uart;
  for (int start = 0; start < 6 && !on_root(state, "FOTA_SUCCESS"); ++start) {
    harness::image_result r = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
      uart += sysboot::read_until(fd, "Module Upgraded To New Fw", 40);
    });
    console += r.console;
  }
  ASSERT_TRUE(on_root(state, "FOTA_SUCCESS")) << console;
  EXPECT_NE(console.find("fota: FW Update... from phase 0"), std::string::npos) << console;
  EXPECT_NE(console.find("fota: Update OK"), std::string::npos) << console;
  EXPECT_NE(uart.find("#OTAEV: Module Upgraded To New Fw"), std::string::npos) << uart;
  fs::remove_all(state);
  fs::remove_all(pkgdir);
}

}  // namespace
