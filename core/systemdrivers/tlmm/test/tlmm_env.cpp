// The pin controller's test boot: the shared DAL boot with the pin controller
// attached, and the "TLMM Log" kept for the run.
#include "tlmm_env.h"

#include "sysdrv_test_env.h"
#include "tlmm.h"

namespace tlt {

namespace {
sdt::log_record g_log("TLMM Log");
}  // namespace

void run(const std::function<void(DalDeviceHandle *)> &body) {
  g_log.clear();
  sdt::with_device(DALDEVICEID_TLMM, body);
}

bool logged(const std::string &line) { return g_log.has(line); }

}  // namespace tlt
