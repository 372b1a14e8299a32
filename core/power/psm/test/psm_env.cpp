// The PSM tests' boot over the PMIC tests' one, with the test file system.
#include "psm_env.h"

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "pm_env.h"
#include "test_fs.h"

namespace psmt {

void run(const std::function<void()> &body) {
  pmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    fs_profile_init();
    tfs::boot();
    efs_stream_init();
    psm_reset_state();
    ASSERT_EQ(psm_rtc_enable_rtc(), 0);
    pm_rtc_julian j{};
    pm_rtc_app_rtc_secs_to_julian(kStart, &j);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), 0);
    ASSERT_EQ(psm_core_server_init(), 0);
    body();
    psm_list_free_all();
    psm_reset_state();
  });
}

uint32_t rtc_now() {
  uint32_t s = 0;
  psm_rtc_get_time(&s);
  return s;
}

void rtc_forward(uint32_t seconds) {
  pm_rtc_julian j{};
  pm_rtc_app_rtc_secs_to_julian(rtc_now() + seconds, &j);
  pm_rtc_rw_cmd(0, &j);
}

std::string take_statuses() {
  std::string out;
  psm_status_msg m{};
  while (vekt_pipe_try_receive(psm_state().status_pipe, &m) == 0)
    out += std::to_string(m.client_id) + ":" + std::to_string(m.status) + "/" + std::to_string(m.reason) + " ";
  return out;
}

std::string take_requests() {
  std::string out;
  psm_request r{};
  while (vekt_pipe_try_receive(psm_state().request_pipe, &r) == 0)
    out += std::to_string(r.client_id) + ":" + std::to_string(r.request_type) + "(" + std::to_string(r.wakeup_type) +
           "," + std::to_string(r.active_time) + "," + std::to_string(r.start_psm_time) + "," +
           std::to_string(r.end_psm_time) + ") ";
  return out;
}

}  // namespace psmt
