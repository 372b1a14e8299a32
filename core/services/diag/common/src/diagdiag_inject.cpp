// Fault injection for crash testing over diagnostics: an armed crash of one
// of four kinds (fatal error, watchdog bite, data abort, division by zero),
// an RPM abort, emergency download and the download-mode command, each
// carried out later from a timer when the host asks for a delay.
#include <string.h>

#include "board.h"
#include "dalprop.h"
#include "diagbuf.h"
#include "diag.h"
#include "diagdiag.h"
#include "diagpkt.h"
#include "dog.h"
#include "err.h"
#include "err_action.h"
#include "f3_msg.h"
#include "rpm.h"
#include "timer.h"

namespace {

constexpr uint8_t kSubsysInject = 37;
constexpr uint8_t kSubsysEdl = 101;
constexpr uint16_t kEdlCode = 1;
constexpr uint16_t kCrashCode = 3;
constexpr uint16_t kRpmAbortCode = 13;
constexpr uint8_t kDloadCmd = 58;
constexpr uint32_t kCrashKinds = 4;
constexpr uint32_t kDevcfgMinDelayS = 60;
constexpr uint32_t kEdlDefaultDelayMs = 50;
constexpr uint32_t kDloadFlushMs = 400;
constexpr uint32_t kDloadSettleMs = 1000;
constexpr uint32_t kEdlCookie = 1;

struct inject_state {
  bool crash_armed;
  uint8_t crash_kind;
  uint8_t crash_delay;
  bool rpm_in_progress;
  uint8_t rpm_delay;
  bool edl_pending;
  bool timers_ready;
};
inject_state g;
timer_type g_crash_timer, g_rpm_timer, g_edl_timer;

uint16_t image_code(uint16_t offset) { return (uint16_t)(diagdiag_image_id() << 8) + offset; }

// A read from address 0 and a division by zero are what the test asks the
// processor to do: the exception path, not the sanitizers, must see them.
__attribute__((no_sanitize("address", "undefined"), noinline)) void data_abort() {
  volatile uintptr_t zero = 0;
  uint32_t v = *reinterpret_cast<volatile uint32_t *>(zero);
  (void)v;
}

__attribute__((no_sanitize("undefined"), noinline)) void divide_by_zero() {
  volatile int zero = 0, one = 1;
  volatile int v = one / zero;
  (void)v;
}

void crash_now() {
  uint8_t kind = g.crash_kind;
  switch (kind) {
  case 0:
    ERR_FATAL(kind, g.crash_delay, 0);
  case 1:
    dog_force_bite();
    // The bite comes at the counter's next tick; the board's virtual clock
    // does not move for a spin, so the reset is taken here.
    board_chip_reset("watchdog bite");
  case 2:
    data_abort();
    break;
  case 3:
    divide_by_zero();
    break;
  default:
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "eic: unknown crash kind %d", kind);
    break;
  }
  g.crash_armed = false;
}

void crash_timer_cb(timer_cb_data_type) { crash_now(); }

void rpm_abort_now() {
  rpm_msg_to_misc_resource_to_abort();
  g.rpm_in_progress = false;
}

void rpm_timer_cb(timer_cb_data_type) { rpm_abort_now(); }

[[noreturn]] void edl_now() {
  F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "tms_edl: entering emergency download");
  dload_reset_cookie(kEdlCookie);
}

void edl_timer_cb(timer_cb_data_type) { edl_now(); }

void def_timer(timer_type *t, timer_t1_cb_type cb) {
  if (timer_def(t, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(cb), 0) != TIMER_OK) ERR_FATAL(0, 0, 0);
}

void timers_init() {
  if (g.timers_ready) return;
  def_timer(&g_crash_timer, crash_timer_cb);
  def_timer(&g_rpm_timer, rpm_timer_cb);
  def_timer(&g_edl_timer, edl_timer_cb);
  g.timers_ready = true;
}

// Arms a crash of kind after delay_s seconds (0: at once). False when one
// is armed already or the kind is unknown.
bool arm_crash(uint8_t kind, uint8_t delay_s) {
  if (kind >= kCrashKinds) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "eic: crash kind %d ignored", kind);
    return false;
  }
  if (g.crash_armed) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_ERROR, "eic: a crash is armed already");
    return false;
  }
  g.crash_armed = true;
  g.crash_kind = kind;
  g.crash_delay = delay_s;
  if (delay_s == 0) crash_now();
  else timer_set(&g_crash_timer, delay_s, 0, TIMER_UNIT_SEC);
  return true;
}

void *crash_cmd(void *request, uint16_t length) {
  if (length != 5 && length != 6) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *req = static_cast<const uint8_t *>(request);
  void *r = diagpkt_subsys_simple_response(request);
  if (!r) return nullptr;
  // Answered first: a crash at once still leaves its answer queued.
  diagpkt_response_commit(r);
  arm_crash(req[4], length == 6 ? req[5] : 0);
  return nullptr;
}

void *rpm_abort_cmd(void *request, uint16_t length) {
  if (length != 6) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *req = static_cast<const uint8_t *>(request);
  void *r = diagpkt_subsys_simple_response(request);
  if (!r) return nullptr;
  if (req[4] != 0) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "eic: RPM abort with option %d ignored", req[4]);
  } else if (g.rpm_in_progress) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_ERROR, "eic: an RPM abort is in progress");
  } else {
    g.rpm_in_progress = true;
    g.rpm_delay = req[5];
    if (req[5] == 0) rpm_abort_now();
    else timer_set(&g_rpm_timer, req[5], 0, TIMER_UNIT_SEC);
  }
  return r;
}

void *edl_cmd(void *request, uint16_t length) {
  void *r = diagpkt_subsys_simple_response(request);
  if (!r) return nullptr;
  if (length != 4 && length != 5) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "tms_edl: request of %d bytes ignored", length);
  } else if (g.edl_pending) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_ERROR, "tms_edl: emergency download pending already");
  } else {
    g.edl_pending = true;
    uint32_t ms = length == 5 ? static_cast<const uint8_t *>(request)[4] : kEdlDefaultDelayMs;
    timer_set(&g_edl_timer, ms ? ms : 1, 0, TIMER_UNIT_MSEC);
  }
  return r;
}

// Answered at once, the buffer flushed to the host, then the restart into
// download mode. The settling second is a wait: a spin would never end on
// the board's virtual clock.
void *dload_cmd(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_response_alloc(kDloadCmd, 1));
  if (!r) return nullptr;
  r[0] = kDloadCmd;
  diagpkt_response_commit(r);
  diagpkt_send_responses();
  diagbuf_flush_timeout(kDloadFlushMs);
  diag_pause(kDloadSettleMs);
  dload_reset_now();
}

const diagpkt_table_entry kDloadRows[] = {{kDloadCmd, kDloadCmd, dload_cmd, 0}};
diagpkt_table_desc g_dload = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kDloadRows};
diagpkt_table_entry g_crash_rows[1];
diagpkt_table_desc g_crash = {0, 0xFF, kSubsysInject, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, g_crash_rows};
diagpkt_table_entry g_rpm_rows[1];
diagpkt_table_desc g_rpm = {0, 0xFF, kSubsysInject, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, g_rpm_rows};
const diagpkt_table_entry kEdlRows[] = {{kEdlCode, kEdlCode, edl_cmd, 0}};
diagpkt_table_desc g_edl = {0, 0xFF, kSubsysEdl, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kEdlRows};

uint32_t prop(const DalPropHandle *props, const char *name, uint32_t fallback, bool *found = nullptr) {
  DalPropValue v;
  bool ok = DalProp_GetValue(props, name, 0, &v) == DAL_SUCCESS;
  if (found) *found = ok;
  return ok ? v.value : fallback;
}

} // namespace

extern "C" uint8_t diagdiag_image_id(void) {
  DalPropHandle props;
  if (DalProp_GetHandleByName("tms_diag", &props) != DAL_SUCCESS) return DIAGDIAG_IMAGE_ID_DEFAULT;
  return (uint8_t)prop(&props, "image_id", DIAGDIAG_IMAGE_ID_DEFAULT);
}

extern "C" void diagdiag_dload_init(void) { diagpkt_table_register(&g_dload); }

extern "C" void err_inject_crash_init(void) {
  timers_init();
  g_crash_rows[0] = {image_code(kCrashCode), image_code(kCrashCode), crash_cmd, 0};
  diagpkt_table_register(&g_crash);
  DalPropHandle props;
  if (DalProp_GetHandleByName("tms_eic", &props) != DAL_SUCCESS) return;
  if (!prop(&props, "eic_crash_enable", 0)) return;
  uint32_t kind = prop(&props, "eic_crash_type", kCrashKinds);
  if (kind >= kCrashKinds || g.crash_armed) return;
  uint32_t delay = prop(&props, "eic_crash_delay", kDevcfgMinDelayS);
  if (delay < kDevcfgMinDelayS) delay = kDevcfgMinDelayS;
  g.crash_armed = true;
  g.crash_kind = (uint8_t)kind;
  g.crash_delay = delay > 255 ? 255 : (uint8_t)delay;
  timer_set(&g_crash_timer, delay, 0, TIMER_UNIT_SEC);
}

extern "C" void eic_rpm_init(void) {
  timers_init();
  g_rpm_rows[0] = {image_code(kRpmAbortCode), image_code(kRpmAbortCode), rpm_abort_cmd, 0};
  diagpkt_table_register(&g_rpm);
}

extern "C" void tms_edl_init(void) {
  timers_init();
  diagpkt_table_register(&g_edl);
}
