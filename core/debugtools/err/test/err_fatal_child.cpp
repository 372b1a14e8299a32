// A small image for the error-fatal tests: brings the board up, raises a fatal
// error in the way its first argument names, and leaves the board's dump.
// Usage: err_fatal_child MODE --state DIR. It prints key=value notes on
// stdout (the raising lines, the thread) for the test to check the dump with.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "appsfw_image.h"
#include "board.h"
#include "dal.h"
#include "err.h"
#include "err_hooks.h"
#include "f3_trace.h"
#include "sfr_buffer.h"
#include "tx_api.h"
#include "secure_peer_env.h"

namespace {

const char *g_mode = "";
TX_THREAD g_thread;
ULONG g_stack[4096];
TX_THREAD g_monitor;
ULONG g_monitor_stack[4096];

void monitor_entry(ULONG) { err_exception_monitor(); }

// Which callbacks ran, in what order: a region of its own in the dump.
uint32_t g_cb_order[ERR_CRASH_CB_SLOTS];
uint32_t g_cb_count;

void note(const char *key, uint32_t value) { dprintf(STDOUT_FILENO, "%s=%u\n", key, value); }

// The image's table with a watchdog kick that logs which step the crash
// record names at each kick: a region of its own in the dump.
struct kick_log {
  uint32_t count;
  uint32_t step[31];
};
kick_log g_kicks;
void logged_kick() {
  if (g_kicks.count < sizeof g_kicks.step / sizeof g_kicks.step[0])
    g_kicks.step[g_kicks.count] = err_crash_record.current_function;
  g_kicks.count++;
}
err_fatal_hooks g_logged_hooks;
// The time services' stamp at the failure, as the "time" mode's hook gives it.
constexpr uint64_t kTimeOfDay = 0x0123456789ABCDEFull;

#define RAISE(key, a, b, c)                                                                        \
  do {                                                                                             \
    note(key, __LINE__);                                                                           \
    ERR_FATAL(a, b, c);                                                                            \
  } while (0)

template <int N>
void record_cb() {
  g_cb_order[N] = ++g_cb_count;
}

void raising_cb() { RAISE("cb_line", 7, 8, 9); }

// A host thread that is no firmware thread: fault signals sent to itself
// and to the whole process, as `kill -SEGV` sends one.
std::atomic<bool> g_sent;
void *send_stray(void *) {
  raise(SIGSEGV);
  kill(getpid(), SIGSEGV);
  kill(getpid(), SIGBUS);
  g_sent = true;
  return nullptr;
}

void fault_now() {
  // The address comes through a volatile so the compiler cannot see it.
  static volatile uintptr_t nowhere_address = 0x10;
  volatile uint32_t *nowhere = reinterpret_cast<volatile uint32_t *>(nowhere_address);
  *nowhere = 1;
}

void run_mode() {
  if (!strcmp(g_mode, "full") || !strcmp(g_mode, "kicks") || !strcmp(g_mode, "no_hooks") ||
      !strcmp(g_mode, "time")) {
    err_init();
    err_crash_cb_register(record_cb<0>);
    err_crash_cb_register(record_cb<1>);
    err_crash_cb_register(record_cb<2>);
    RAISE("line", 17, -2, 300);
  } else if (!strcmp(g_mode, "reentrant")) {
    err_init();
    err_crash_cb_register(record_cb<0>);
    err_crash_cb_register(raising_cb);
    err_crash_cb_register(record_cb<2>);
    RAISE("line", 1, 2, 3);
  } else if (!strcmp(g_mode, "sfr_locked")) {
    err_init();
    // What the system monitor leaves after a modem failure.
    snprintf(sys_m_sfr_get(), ERR_SFR_BUFFER_SIZE, "ssr:return:VCX-MPSS:modem text");
    sys_m_sfr_lock();
    RAISE("line", 5, 5, 5);
  } else if (!strcmp(g_mode, "fault") || !strcmp(g_mode, "fault_after_stray")) {
    // A kernel-side thread touches memory that is not there.
    err_init();
    err_crash_cb_register(record_cb<0>);
    tx_thread_create(&g_monitor, const_cast<CHAR *>("kernel_root"), monitor_entry, 0, g_monitor_stack,
                     sizeof g_monitor_stack, 1, 1, TX_NO_TIME_SLICE, TX_AUTO_START);
    if (!strcmp(g_mode, "fault_after_stray")) {
      pthread_t sender;
      pthread_create(&sender, nullptr, send_stray, nullptr);
      while (!g_sent) {
      }
      pthread_join(sender, nullptr);
    }
    fault_now();
  } else if (!strcmp(g_mode, "f3_trace")) {
    // Arguments on, no time stamp, level filter 0x4 only: the medium
    // message is not kept, the high one and the error's record are.
    err_init();
    static const f3_msg_const high = {41, 0, F3_LVL_HIGH, {"err_fatal_child.cpp:kept %d"}};
    static const f3_msg_const med = {42, 0, F3_LVL_MED, {"err_fatal_child.cpp:dropped %d"}};
    f3_trace_set_config(0x01, 0x20 | 0x01);
    const uint32_t args[] = {7};
    f3_trace_write(&high, args, 1, nullptr, 0, F3_TRACE_KIND_HASHED);
    f3_trace_write(&med, args, 1, nullptr, 0, F3_TRACE_KIND_HASHED);
    note("kept_record", (uint32_t)(uintptr_t)&high);
    // The error's record has level 0x10: widen the filter to keep it.
    f3_trace_set_config(0x01, 0x20 | 0x80 | 0x01);
    RAISE("line", 0x101, 2, 3);
  } else if (!strcmp(g_mode, "file49") || !strcmp(g_mode, "file50")) {
    // A source name at the crash record's 49 characters, and one more.
    err_init();
    static const char k49[] = "a_source_file_name_of_forty_nine_characters_xxx.c";
    static const char k50[] = "a_source_file_name_of_fifty_characters_long_xxxx.c";
    static_assert(sizeof k49 == 50 && sizeof k50 == 51);
    note("line", __LINE__ + 1);
    ERR_FATAL_FILE(!strcmp(g_mode, "file49") ? k49 : k50, 1, 2, 3);
  } else if (!strcmp(g_mode, "init_then_reset")) {
    // A reset that the error path did not cause.
    err_init();
    board_chip_reset("watchdog bite");
  }
}

void thread_entry(ULONG) {
  note("thread", (uint32_t)(uintptr_t)tx_thread_identify());
  // The drivers are up before the error services, as at boot.
  if (strcmp(g_mode, "early") != 0) dalsys();
  run_mode();
  tx_port_kernel_stop(1);
}

void define(void *) {
  tx_thread_create(&g_thread, const_cast<CHAR *>("err_child"), thread_entry, 0, g_stack, sizeof g_stack, 16, 16,
                   TX_NO_TIME_SLICE, TX_AUTO_START);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODE [--state DIR]\n", argv[0]);
    return 2;
  }
  g_mode = argv[1];
  board_config cfg;
  board_config_default(&cfg);
  if (board_parse_args(argc - 1, argv + 1, &cfg) != 0) return 2;
  secure_peer::use();
  board_init(&cfg);
  // As the image registers them before its boot.
  if (!strcmp(g_mode, "kicks")) {
    g_logged_hooks = err_fatal_image_hooks;
    g_logged_hooks.kick_watchdog = logged_kick;
    err_fatal_hooks_set(&g_logged_hooks);
    note("cb0", (uint32_t)(uintptr_t)record_cb<0>);
    note("cb1", (uint32_t)(uintptr_t)record_cb<1>);
    note("cb2", (uint32_t)(uintptr_t)record_cb<2>);
  } else if (!strcmp(g_mode, "time")) {
    g_logged_hooks = err_fatal_image_hooks;
    g_logged_hooks.read_time_of_day = [](uint64_t *stamp) { *stamp = kTimeOfDay; };
    err_fatal_hooks_set(&g_logged_hooks);
  } else if (strcmp(g_mode, "no_hooks") != 0) {
    err_fatal_hooks_set(&err_fatal_image_hooks);
  }
  board_retain_region("child_callbacks", g_cb_order, sizeof g_cb_order);
  board_retain_region("child_kicks", &g_kicks, sizeof g_kicks);
  if (!strcmp(g_mode, "early")) {
    // Before err_init, and before the kernel runs: no thread to name.
    err_crash_cb_register(record_cb<0>);
    RAISE("line", 4, 5, 6);
  }
  tx_port_kernel_run(define, nullptr);
  // Reached only when the mode did not end in a reset.
  board_shutdown();
  return 1;
}
