// Boots the location tests' board and catches the location log lines.
#include "loc_test_env.h"

#include <gtest/gtest.h>
#include <stdarg.h>

#include "efs.h"
#include "f3_msg_sink.h"
#include "loc_log.h"
#include "system_status.h"
#include "location_api.h"
#include "rtos_timer_env.h"
#include "test_fs.h"
#include "time_genoff.h"
#include "tx_api.h"

namespace loct {
namespace {

// Runs a test body inside a fresh board boot and keeps the text of the location log lines it
// causes. boot installs a message sink whose sprintf hook appends to this list, and logged and
// count_logged search it. The list is emptied at the start of a boot, not at its end, so a test
// can still check the lines after boot returns.
std::vector<std::string> g_logs;

void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void on_sprintf(const f3_msg_const_full *rec, va_list args) {
  // Records of other subsystems are dropped here. The first variable argument is taken to be the
  // line's whole text, and it is read from a copy so that the caller's list stays where it was.
  if (rec->desc.ssid != LOC_SSID) return;
  va_list copy;
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  if (text) g_logs.emplace_back(text);
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}

const f3_msg_sink kSink = {
    .send = no_send,
    .send_var = no_var,
    .send_log = no_log,
    .send_sprintf = on_sprintf,
    .send_ext = no_ext,
    .send_ext_var = no_ext_var,
    .wants_sprintf = nullptr,
};

}  // namespace

void boot(const std::function<void()> &body) {
  g_logs.clear();
  f3_msg_sink_set(&kSink);
  loc_log_settings_set(LOC_LEVEL_VERBOSE, 0);
  rtt::boot([&] {
    // Each boot starts as the module's does: no location objects and no
    // time of day from a boot before.
    location_reset_state();
    time_genoff_reset_state();
    tfs::boot();
    body();
    // The status reports are host memory, which outlives the boot.
    ravel_core::SystemStatus::destroyInstance();
  });
  f3_msg_sink_set(nullptr);
}

std::vector<std::string> &logs() { return g_logs; }

bool logged(const std::string &part) { return count_logged(part) > 0; }

uint32_t count_logged(const std::string &part) {
  uint32_t n = 0;
  for (const auto &l : g_logs)
    if (l.find(part) != std::string::npos) n++;
  return n;
}

void write_file(const std::string &path, const std::string &data) {
  // The search starts at 1 to skip the leading slash: "/a/b/c.txt" makes "/a", then "/a/b". The
  // results of efs_mkdir are ignored, so a directory that already exists does not matter.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    efs_mkdir(path.substr(0, at).c_str(), 0755);
  int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(efs_write(fd, data.data(), (uint32_t)data.size()), (int32_t)data.size());
  efs_close(fd);
}

void settle() { tx_thread_sleep(1); }

}  // namespace loct
