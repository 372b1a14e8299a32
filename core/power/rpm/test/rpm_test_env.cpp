// The RPM client tests' boot: G-Link and its transport against the board's
// RPM model, then NPA and the client's own start-up.
#include "rpm_test_env.h"

#include "rpm_internal.h"
#include "sysdrv_test_env.h"

namespace rpm_test {

void run(const std::function<void()> &body, const std::function<void()> &before) {
  glink_test::run([&] {
    sdt::start_npa();
    if (before) before();
    rpm_forget_boot();
    rpm_init();
    body();
  });
}

std::vector<std::string> log_lines() { return sdt::read_log("RPMMasterLog"); }

}  // namespace rpm_test
