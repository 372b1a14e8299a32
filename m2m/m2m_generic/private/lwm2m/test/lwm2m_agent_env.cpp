// Boots the agent tests' board: timers, nimb pool, test file system, the
// RTC over the time services, the registry; trace lines go to a list.
#include "lwm2m_agent_env.h"

#include <gtest/gtest.h>

#include <mutex>

#include "efs.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "nimb_os.h"
#include "nimb_os_env.h"
#include "nimb_os_task.h"
#include "nimb_lwm2m.h"
#include "nimb_rtc.h"
#include "lwm2m_sms_manager.h"
#include "network_abstraction.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils_debug.h"
#include "test_fs.h"
#include "time_genoff.h"
#include "tx_api.h"

// Runs a test body on a freshly reset board and gives it helpers for tasks, files, the clock and
// captured trace lines. boot resets the layers, installs tap as the trace sink, runs the body,
// then resets the agent's state and removes the sink. Trace lines gather in one list shared under
// a mutex, so tasks can trace while a test reads.
extern "C" void time_genoff_init_bases(void);

namespace lat {
namespace {

std::mutex g_m;
std::vector<line> g_lines;

uint8_t tap(const char *file, uint32_t, uint32_t, uint32_t level, const char *text) {
  // Null pointers become empty strings, since a std::string must not be built from null.
  std::lock_guard<std::mutex> l(g_m);
  g_lines.push_back({file ? file : "", level, text ? text : ""});
  return 1;
}

int rtc_unreadable(uint32_t command, time_julian_type *) { return command == 0 ? 0 : 9; }
const time_genoff_hooks kNoRtc = {.set_display_mode = nullptr, .unused = nullptr, .rtc_rw = rtc_unreadable,
                                  .check_julian = nullptr, .file_get = nullptr, .file_put = nullptr};

}  // namespace

void boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    efs_stream_init();
    nimb_rtc_reset_state();
    time_genoff_reset_state();
    // The hooks go in after the reset and before the bases are initialised, so that step already
    // runs with rtc_unreadable in place.
    time_genoff_set_hooks(&kNoRtc);
    time_genoff_init_bases();
    set_clock(1700000000u);
    // Cleared here and not after the body, so a test can still read the lines once boot has
    // returned.
    clear_lines();
    ostra_lwm2m_utils_debug_emit_set(tap);
    lwm2m_debug_reset_state();
    initTaskDetails();
    // The server records the agent cached lay in the heap of the boot
    // before, which went with it.
    network_address_reset_state();
    body();
    lwm2m_sms_manager_reset_state();
    ostra_lwm2m_sms_push_reset_state();
    nimb_lwm2m_reset_state();
    lwm2m_monitor_reset_state();
    lwm2m_primitive_reset_state();
    ostra_lwm2m_utils_debug_emit_set(nullptr);
    time_genoff_reset_state();
  });
}

void on_task(const char *name, const std::function<void()> &fn) {
  struct run {
    const std::function<void()> *fn;
    TX_SEMAPHORE done;
  } r{&fn, {}};
  // The count starts at 0, so the get below blocks until the task has run fn and put once. That
  // wait also keeps r, which lives on this stack, valid while the task uses it.
  tx_semaphore_create(&r.done, const_cast<CHAR *>("on_task"), 0);
  nimb_task_record *t = nullptr;
  ASSERT_EQ(nimb_os_task_create(
                &t, name,
                [](ULONG arg) {
                  auto *rr = reinterpret_cast<run *>(arg);
                  (*rr->fn)();
                  tx_semaphore_put(&rr->done);
                },
                reinterpret_cast<ULONG>(&r), 16384, 100, 100),
            0u);
  tx_semaphore_get(&r.done, TX_WAIT_FOREVER);
  nimb_os_task_delete(t);
  tx_semaphore_delete(&r.done);
}

std::vector<line> lines() {
  // The copy is made under the lock, so the caller can walk it while tasks go on tracing.
  std::lock_guard<std::mutex> l(g_m);
  return g_lines;
}

bool traced(const std::string &part) {
  std::lock_guard<std::mutex> l(g_m);
  for (const auto &x : g_lines)
    if (x.text.find(part) != std::string::npos) return true;
  return false;
}

void clear_lines() {
  std::lock_guard<std::mutex> l(g_m);
  g_lines.clear();
}

int put(const std::string &path, const std::string &text) {
  // Creates each parent directory in turn, starting at index 1 to skip the leading slash: "/a/b/c"
  // makes "/a", then "/a/b". The mkdir results are ignored; the write's result is what the caller
  // gets.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    efs_mkdir(path.substr(0, at).c_str(), 0755);
  return tfs::write_file(path.c_str(), text);
}

void set_clock(uint32_t seconds) {
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_SECONDS, &seconds), 0);
  nimb_rtc_close(fd);
}

}  // namespace lat
