// The PSM tests' boot over the PMIC tests' one, with the test file system.
#include "psm_env.h"

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "pm_env.h"
#include "test_fs.h"
#include "ulog.h"

#include <vector>

namespace psmt {

namespace {
std::vector<psm_status_msg> g_seen;
std::vector<int32_t> g_ackers;

// The status pipe is only 24 deep: what came is kept here, and the clients
// that acknowledge health checks do so as their prompt arrives.
void drain_statuses() {
  psm_status_msg m{};
  while (vekt_pipe_try_receive(psm_state().status_pipe, &m) == 0) {
    g_seen.push_back(m);
    if (m.status != PSM_STATUS_HEALTH_CHECK) continue;
    for (int32_t id : g_ackers)
      if (id == m.client_id) psm_client_health_check_ack(id);
  }
}
}  // namespace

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
    vekt_pipe_attr_t attr;
    psm_os_pipe_attr_init(&attr);
    psm_os_pipe_attr_set_elements(&attr, 24);
    psm_os_pipe_attr_set_element_size(&attr, sizeof(psm_event));
    ASSERT_EQ(psm_os_pipe_create(&psm_state().event_pipe, &attr), 0);
    g_seen.clear();
    g_ackers.clear();
    body();
    g_ackers.clear();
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


std::string take_statuses(bool with_health_checks) {
  drain_statuses();
  std::string out;
  for (const psm_status_msg &m : g_seen)
    if (with_health_checks || m.status != PSM_STATUS_HEALTH_CHECK)
      out += std::to_string(m.client_id) + ":" + std::to_string(m.status) + "/" + std::to_string(m.reason) + " ";
  g_seen.clear();
  return out;
}

void ack_health_checks(std::initializer_list<int32_t> ids) { g_ackers.assign(ids.begin(), ids.end()); }

std::string take_requests() {
  std::string out;
  psm_request r{};
  while (vekt_pipe_try_receive(psm_state().request_pipe, &r) == 0)
    out += std::to_string(r.client_id) + ":" + std::to_string(r.request_type) + "(" + std::to_string(r.wakeup_type) +
           "," + std::to_string(r.active_time) + "," + std::to_string(r.start_psm_time) + "," +
           std::to_string(r.end_psm_time) + ") ";
  return out;
}

namespace {
std::string handle(psm_event &e) {
  std::string id = std::to_string(e.event_id) + " ";
  psm_core_process_event(&e);
  return id;
}
}  // namespace

std::string pump() {
  std::string out;
  for (bool more = true; more;) {
    more = false;
    drain_statuses();
    psm_request r{};
    while (vekt_pipe_try_receive(psm_state().request_pipe, &r) == 0) {
      psm_core_process_request_from_client(&r);
      more = true;
    }
    psm_event e{};
    while (vekt_pipe_try_receive(psm_state().event_pipe, &e) == 0) {
      out += handle(e);
      more = true;
    }
  }
  return out;
}

std::string wait_event(uint32_t until, uint32_t ms) {
  std::string out = pump();
  const std::string wanted = std::to_string(until);
  auto seen = [&] { return (" " + out).find(" " + wanted + " ") != std::string::npos; };
  // Board time passes a second at a time (the timers' call-backs queue
  // their events meanwhile), so that a prompt sent meanwhile is answered
  // before the daemon's next look at the flags.
  for (uint32_t waited = 0; !seen() && waited < ms; waited += 1000) {
    psm_os_sleep(1000);
    out += pump();
  }
  return out;
}

std::string take_ulog() {
  std::string out;
  ULogHandle h = psm_ulog_handle();
  if (!h) return out;
  std::vector<uint8_t> buf(16384);
  uint32_t length = 0;
  if (ULogCore_Read(h, (uint32_t)buf.size(), buf.data(), &length, ULOG_READ_NO_LIMIT) != 0) return out;
  for (uint32_t pos = 4; pos + 4 <= length;) {
    char text[512];
    uint32_t consumed = 0;
    if (ULogParsers_FormatMsg(buf.data() + pos, text, sizeof text, &consumed) != 0 || consumed == 0) break;
    std::string line = text;
    size_t stamp = line.find(": ");
    if (line.rfind("0x", 0) == 0 && stamp != std::string::npos) line = line.substr(stamp + 2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out += line + "\n";
    pos += consumed;
  }
  return out;
}

uint32_t rtc_alarm() {
  pm_rtc_julian j{};
  if (pm_rtc_alarm_rw_cmd(1, 1, &j) != 0) return 0;
  return pm_rtc_app_julian_to_secs(&j);
}

}  // namespace psmt
