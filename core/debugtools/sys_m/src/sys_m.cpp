// The system monitor's task "sys_m": carries out reset, power-off and
// hibernation requests (tells the local clients "ssr:shutdown" or
// "system:hibernation" and collects their acknowledgements before the end),
// the modem watchdog's bite, and its diagnostic commands.
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "chippower.h"
#include "dal.h"
#include "diagdiag.h"
#include "diagpkt.h"
#include "err.h"
#include "intctl.h"
#include "pm.h"
#include "rcinit.h"
#include "rpm.h"
#include "sfr_buffer.h"
#include "ssctl_v02.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "timer.h"
#include "timetick.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr uint32_t kBeginShutdown = 0x1000;
constexpr uint32_t kFinish = 0x100;
constexpr uint32_t kBeginHibernation = 0x10;
constexpr uint32_t kHibernateNow = 0x20;
constexpr uint32_t kHibernationSent = 64; // on the second signal
constexpr uint32_t kHostCommand = 0x2;
constexpr uint32_t kTaskBits = kBeginShutdown | kFinish | kBeginHibernation | kHibernateNow | kHostCommand;
constexpr uint32_t kHibernateResource = RPM_KEY('h', 'i', 'b', 'r');
constexpr uint32_t kHibernateTime = RPM_KEY('t', 'i', 'm', 'e');
constexpr uint16_t kOptionCode = 11;
constexpr uint16_t kHibernateCode = 14;
constexpr uint32_t kModeCmd = 41;
constexpr uint32_t kModeDelayMs = 50;
constexpr uint8_t kModeReset = 2;
constexpr uint8_t kModePowerOff = 6;
constexpr err_fatal_const kModemBite = {460, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoIntctl = {840, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoPwrKey = {__LINE__, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoPowerDevice = {846, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoPmEvent = {851, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr char kModemBiteText[] = "ssr:return:VCX-Z4SW:Wdog bite";

struct sys_m_state {
  uint8_t shutting_down;
  uint8_t reset_requested;
  uint8_t wdog_bite_seen;
  uint8_t mode_pending;
  uint8_t hibernation_requested;
  uint8_t hibernate; // the shutdown ends in a hibernation
  uint8_t diag_option;
  uint32_t hibernation_ms;
  uint32_t shutdown_timeout_ms = SYS_M_SHUTDOWN_TIMEOUT_MS;
};
sys_m_state g_state;
uint32_t g_pm_events;  // the power-management events taken
vekt_signal_t g_sig;
vekt_signal_t g_sig2; // kHibernationSent
bool g_sig_ready;
timer_type g_shutdown_timer;
timer_type g_hibernation_timer;
ULogHandle g_log;
timer_type g_mode_timer;
bool g_mode_timer_ready;
DalDeviceHandle *g_intc;
DalDeviceHandle *g_power;  // the reset and power device

void raise_bits(uint32_t bits) {
  if (g_sig_ready) vekt_signal_set(&g_sig, bits);
}

void modem_wdog_bite_isr(void *) {
  char *sfr = sys_m_sfr_get();
  memset(sfr, 0, ERR_SFR_BUFFER_SIZE);
  memcpy(sfr, kModemBiteText, sizeof kModemBiteText);
  sys_m_sfr_lock();
  g_state.wdog_bite_seen = 1;
  err_fatal_raise(&kModemBite, 0, 0, 0);
}

void log_line(const char *format, uint32_t line, uint32_t value = 0) { sys_m_log(format, line, value); }

// The RPM powers the chip down for hibernation_ms: the key "time" holds the
// time in system-timer ticks.
void send_hibernation_command() {
  DalDeviceHandle *timer = nullptr;
  if (DalDev_AttachByName(TIMETICK_DEVICE_NAME, &timer) != DAL_SUCCESS || !timer)
    ERR_FATAL(0, 0, 0);
  uint64_t ticks = 0;
  Timetick_CvtToTimetick64(timer, g_state.hibernation_ms, TIMETICK_UNIT_MSEC, &ticks);
  DalDev_Detach(timer);
  log_line("APSS:%s:%d:Hibernation: Sending command to RPM.", __LINE__);
  kvp_t *kvp = kvp_create(16);
  kvp_put(kvp, kHibernateTime, sizeof ticks, &ticks);
  uint32_t msg = rpm_post_request(RPM_ACTIVE_SET, kHibernateResource, 0, kvp);
  kvp_destroy(kvp);
  if (msg) rpm_barrier(msg);
}

// Clients of "system:hibernation" acknowledge with "system:hibernation_ack".
void hibernate_now() {
  log_line("APSS:%s:%d:Hibernation: Notify clients start.", __LINE__);
  (void)rcinit_notify_and_collect("system:hibernation", "system:hibernation_ack", g_state.shutdown_timeout_ms);
  log_line("APSS:%s:%d:Hibernation: Notify clients end.", __LINE__);
  send_hibernation_command();
  vekt_signal_set(&g_sig2, kHibernationSent);
}

// Both ends go through the chip power device, which drops the power hold
// once the PMIC knows what the drop is to do. Its operation 9
// (DalChipPower_PowerOff) sets the PMIC's reset type 4, a hard reset: the
// chip restarts; operation 10 (DalChipPower_Reset) programs the shutdown:
// the chip powers off. Without the device a reset is the board's chip reset
// and a power-off just ends the run.
[[noreturn]] void sys_m_finish() {
  if (!g_state.reset_requested) sys_m_host_ack_line_low();
  // The one who asked hears the answer: the modem its indication, else the host.
  if (!sys_m_ssctl_finish()) sys_m_send_to_host("ssr:ack", 7);
  if (g_state.reset_requested) {
    if (g_power) DalChipPower_PowerOff(g_power);
    board_chip_reset("system monitor reset");
  }
  if (g_state.hibernate) {
    send_hibernation_command();
    vekt_signal_set(&g_sig2, kHibernationSent);
    // The chip goes down under the RPM; nothing here runs on.
    for (;;) vekt_signal_wait(&g_sig, 0x80000000u, VEKT_SIGNAL_ANY);
  }
  if (g_power) DalChipPower_Reset(g_power);
  board_lock();
  board_request_stop_locked(0);
  board_unlock();
  for (;;) vekt_signal_wait(&g_sig, 0x80000000u, VEKT_SIGNAL_ANY);
}

void mode_timer_cb(timer_cb_data_type data) {
  if (data == kModeReset) {
    sys_m_request_reset();
  } else {
    sys_m_request_poweroff();
  }
}

// Command 41: the 3-byte request is answered as it came; modes 2 (reset) and
// 6 (power off) act after 50 ms, once.
void *mode_change(void *request, uint16_t length) {
  if (length < 3) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  const uint8_t *req = static_cast<const uint8_t *>(request);
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(kModeCmd, 3));
  if (!rsp) return nullptr;
  memcpy(rsp, req, 3);
  uint8_t mode = req[1];
  if ((mode == kModeReset || mode == kModePowerOff) && !g_state.mode_pending && g_mode_timer_ready) {
    g_state.mode_pending = 1;
    timer_def(&g_mode_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(mode_timer_cb), mode);
    timer_set(&g_mode_timer, kModeDelayMs, 0, TIMER_UNIT_MSEC);
  }
  return rsp;
}

constexpr uint8_t kSubsysTest = 37;

void *option_cmd(void *request, uint16_t length) {
  if (length != 5) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  void *r = diagpkt_subsys_simple_response(request);
  if (r) g_state.diag_option = static_cast<const uint8_t *>(request)[4];
  return r;
}

// Answered first: the hibernation that follows takes the shutdown time-out.
void *hibernate_cmd(void *request, uint16_t length) {
  if (length != 5) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  void *r = diagpkt_subsys_simple_response(request);
  if (!r) return nullptr;
  diagpkt_response_commit(r);
  uint32_t ms = static_cast<const uint8_t *>(request)[4] * 1000u;
  if (sys_m_hibernation(ms) == 0) log_line("APSS:%s:%d:sys_m_hibernation: Success.", __LINE__);
  else log_line("APSS:%s:%d:sys_m_hibernation: Invalid hibernation time error.", __LINE__);
  return nullptr;
}

const diagpkt_table_entry kModeRows[] = {{kModeCmd, kModeCmd, mode_change, 0}};
diagpkt_table_desc g_mode_table = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kModeRows};
diagpkt_table_entry g_test_rows[2];
diagpkt_table_desc g_test_table = {0, 0xFF, kSubsysTest, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, g_test_rows};

// Delivered to the local clients of its named event, and reported to the
// modem as a subsystem event.
void notify(const sys_m_notification &n) {
  (void)rcinit_notify_and_collect(n.event, "ssr:ack", g_state.shutdown_timeout_ms);
  ssctl_subsys_event_req_v02 req{};
  req.subsys_name_len = (uint32_t)strnlen(n.processor, SSCTL_SUBSYS_NAME_LEN_V02);
  memcpy(req.subsys_name, n.processor, req.subsys_name_len);
  req.event = n.kind;
  if (sys_m_ssctl_request(SSCTL_SUBSYS_EVENT_V02, &req, sizeof req) != 0)
    log_line("APSS:%s:%d:SSCTL subsystem event request failed", __LINE__);
}

void host_command() {
  const char *text = sys_m_host_command();
  const sys_m_host_verdict v = sys_m_host_judge(text, (uint32_t)strlen(text));
  switch (v.action) {
  case sys_m_host_action::reset:
    sys_m_host_ack_line_low();
    sys_m_send_to_host(v.answer, (uint32_t)strlen(v.answer));
    sys_m_request_reset();
    break;
  case sys_m_host_action::poweroff:
    sys_m_send_to_host(v.answer, (uint32_t)strlen(v.answer));
    sys_m_request_poweroff();
    break;
  case sys_m_host_action::send_sfr: {
    const char *sfr = sys_m_sfr_get();
    sys_m_send_to_host(sfr, (uint32_t)strnlen(sfr, ERR_SFR_BUFFER_SIZE));
    break;
  }
  case sys_m_host_action::notify:
    notify(sys_m_notifications[v.notification]);
    sys_m_send_to_host(v.answer, (uint32_t)strlen(v.answer));
    break;
  case sys_m_host_action::answer: sys_m_send_to_host(v.answer, (uint32_t)strlen(v.answer)); break;
  }
}

}  // namespace

void sys_m_log(const char *format, uint32_t line, uint32_t value) {
  if (g_log) ULogFront_Printf(g_log, 3, format, "sys_m", line, value);
}

void sys_m_host_command_raise() { raise_bits(kHostCommand); }

extern "C" void sys_m_reset_state(void) {
  g_state = sys_m_state{};
  g_pm_events = 0;
  g_sig_ready = false;
  g_mode_timer_ready = false;
  g_intc = nullptr;
  g_power = nullptr;
  g_log = nullptr;
  sys_m_smp2p_reset_state();
  sys_m_sfr_reset_state();
  sys_m_nexo_reset_state();
  sys_m_host_reset_state();
}

extern "C" uint8_t sys_m_shutting_down(void) { return g_state.shutting_down; }
extern "C" uint8_t sys_m_reset_requested(void) { return g_state.reset_requested; }

extern "C" void sys_m_request_reset(void) {
  g_state.reset_requested = 1;
  raise_bits(kBeginShutdown);
}

extern "C" void sys_m_request_poweroff(void) { raise_bits(kBeginShutdown); }

extern "C" uint32_t sys_m_hibernation(uint32_t ms) {
  log_line("APSS:%s:%d:sys_m_hibernation for time (ms) = %d", __LINE__, ms);
  if (ms <= g_state.shutdown_timeout_ms || !g_sig_ready) return 1;
  g_state.hibernation_ms = ms;
  g_state.hibernate = 1;
  raise_bits(kBeginShutdown);
  vekt_signal_wait(&g_sig2, kHibernationSent, VEKT_SIGNAL_ANY);
  return 0;
}

void sys_m_shutdown_now() { raise_bits(kFinish); }
void sys_m_hibernate_now() { raise_bits(kHibernateNow); }

// The fourth word of the platform record (operation 10 of the platform-
// information device); no device or no record: no external host.
extern "C" uint32_t sys_m_host_attached(void) {
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h) != DAL_SUCCESS || !h) return 0;
  PlatformInfoType info{};
  uint32_t attached = PlatformInfo_GetPlatformInfo(h, &info) == 0 ? info.word3 : 0;
  DalDev_Detach(h);
  return attached;
}

// The power-management event: the USB configuration selector signals it at
// the end of every USB start. Taken as a request to power off on a platform
// without an external host, it would end every boot as soon as the USB
// stack is up, so on either platform it is only logged.
static void pm_event(uint32_t event) {
  ++g_pm_events;
  log_line("APSS:%s:%d:power-management event %d", __LINE__, event);
}

uint32_t sys_m_pm_events() { return g_pm_events; }

extern "C" void sys_m_init(void) {
  g_state.shutdown_timeout_ms = SYS_M_SHUTDOWN_TIMEOUT_MS;
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS ||
      IntCtl_RegisterIsr(g_intc, SYS_M_MODEM_WDOG_IRQ, modem_wdog_bite_isr, nullptr, INTCTL_CONFIG(0, 4)) != 0)
    err_fatal_raise(&kNoIntctl, 0, 0, 0);
  // A long press of the power key powers the module off; the PMIC layer
  // decides when a press is long and whether the hardware reset is armed.
  if (pm_pwrkey_init(sys_m_request_poweroff) != 0) err_fatal_raise(&kNoPwrKey, 0, 0, 0);
  if (DalDev_AttachById(DALDEVICEID_CHIPPOWER, &g_power) != DAL_SUCCESS || !g_power)
    err_fatal_raise(&kNoPowerDevice, 0, 0, 0);
  // A start after a reset of this state (the tests' boots) takes no second row.
  pm_app_event_unregister(pm_event);
  if (pm_app_event_register(pm_event, PM_APP_EVENT_USB_STARTED) == 0) err_fatal_raise(&kNoPmEvent, 0, 0, 0);
  sys_m_host_sfr_init();
  g_mode_timer_ready = true;
  diagpkt_table_register(&g_mode_table);
  const uint16_t image = (uint16_t)(diagdiag_image_id() << 8);
  g_test_rows[0] = {(uint16_t)(image + kOptionCode), (uint16_t)(image + kOptionCode), option_cmd, 0};
  g_test_rows[1] = {(uint16_t)(image + kHibernateCode), (uint16_t)(image + kHibernateCode), hibernate_cmd, 0};
  diagpkt_table_register(&g_test_table);
}

extern "C" void sys_m_task(uint32_t) {
  vekt_signal_init(&g_sig);
  vekt_signal_init(&g_sig2);
  if (!g_log && ULogFront_CreateLog(&g_log, "sys_m", 1024, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                    ULOG_LOCK_OS) != ULOG_SUCCESS)
    g_log = nullptr;
  // A modem that never answers is left to these timers: they must wake the
  // idle processor, or the shutdown waits for some unrelated wake-up.
  timer_def(&g_shutdown_timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &g_sig, kFinish);
  timer_def(&g_hibernation_timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &g_sig, kHibernateNow);
  g_sig_ready = true;
  rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g_sig, kTaskBits, VEKT_SIGNAL_ANY);
    log_line("APSS:%s:%d:event received at sys_m_task %d", __LINE__, bits);
    if (bits & kHostCommand) {
      vekt_signal_clear(&g_sig, kHostCommand);
      host_command();
    }
    if (bits & kBeginHibernation) {
      vekt_signal_clear(&g_sig, kBeginHibernation);
      if (!g_state.hibernation_requested) {
        g_state.hibernation_requested = 1;
        // The modem's indication ends the wait, or the timer does.
        if (sys_m_ssctl_request(SSCTL_HIBERNATION_V02) != 0) log_line("APSS:%s:%d:SSCTL hibernation request failed", __LINE__);
        timer_set(&g_hibernation_timer, g_state.shutdown_timeout_ms, 0, TIMER_UNIT_MSEC);
      }
    }
    if (bits & kHibernateNow) {
      timer_clr(&g_hibernation_timer, TIMER_UNIT_MSEC, nullptr);
      vekt_signal_clear(&g_sig, kHibernateNow);
      hibernate_now();
    }
    if (bits & kBeginShutdown) {
      vekt_signal_clear(&g_sig, kBeginShutdown);
      if (!g_state.shutting_down) {
        g_state.shutting_down = 1;
        // A modem that does not answer learns of the end from its timer.
        if (sys_m_ssctl_request(SSCTL_SHUTDOWN_V02) != 0) log_line("APSS:%s:%d:SSCTL shutdown request failed", __LINE__);
        timer_set(&g_shutdown_timer, g_state.shutdown_timeout_ms, 0, TIMER_UNIT_MSEC);
      }
    } else if (bits & kFinish) {
      timer_clr(&g_shutdown_timer, TIMER_UNIT_MSEC, nullptr);
      vekt_signal_clear(&g_sig, kFinish);
      (void)rcinit_request_shutdown(g_state.shutdown_timeout_ms);
      sys_m_finish();
    }
  }
}
