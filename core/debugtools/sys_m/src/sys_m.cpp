// The system monitor's task "sys_m": carries out reset and power-off
// requests (tells the local clients "ssr:shutdown" and collects their
// acknowledgements before the end), the modem watchdog's bite, and the
// mode-change diagnostic command.
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "dal.h"
#include "diagpkt.h"
#include "err.h"
#include "intctl.h"
#include "pm.h"
#include "rcinit.h"
#include "sfr_buffer.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "timer.h"
#include "vekt.h"

namespace {

constexpr uint32_t kBeginShutdown = 0x1000;
constexpr uint32_t kFinish = 0x100;
constexpr uint32_t kModeCmd = 41;
constexpr uint32_t kModeDelayMs = 50;
constexpr uint8_t kModeReset = 2;
constexpr uint8_t kModePowerOff = 6;
constexpr err_fatal_const kModemBite = {460, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoIntctl = {840, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoPwrKey = {__LINE__, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr char kModemBiteText[] = "ssr:return:VCX-Z4SW:Wdog bite";

struct sys_m_state_type {
  uint8_t shutting_down;
  uint8_t reset_requested;
  uint8_t wdog_bite_seen;
  uint8_t mode_pending;
  uint32_t shutdown_timeout_ms = SYS_M_SHUTDOWN_TIMEOUT_MS;
};
sys_m_state_type g_state;
vekt_signal_t g_sig;
bool g_sig_ready;
timer_type g_shutdown_timer;
timer_type g_mode_timer;
bool g_mode_timer_ready;
DalDeviceHandle *g_intc;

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

// The reset and power device (0x2000144) waits for the power driver; its two
// operations are the board's own: a chip reset, or the end of the run.
[[noreturn]] void sys_m_finish() {
  if (g_state.reset_requested) board_chip_reset("system monitor reset");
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

const diagpkt_table_entry kModeRows[] = {{kModeCmd, kModeCmd, mode_change, 0}};
diagpkt_table_desc g_mode_table = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kModeRows};

}  // namespace

extern "C" void sys_m_reset_state(void) {
  g_state = sys_m_state_type{};
  g_sig_ready = false;
  g_mode_timer_ready = false;
  g_intc = nullptr;
  sys_m_smp2p_reset_state();
  sys_m_sfr_reset_state();
}

extern "C" uint8_t sys_m_shutting_down(void) { return g_state.shutting_down; }
extern "C" uint8_t sys_m_reset_requested(void) { return g_state.reset_requested; }

extern "C" void sys_m_request_reset(void) {
  g_state.reset_requested = 1;
  raise_bits(kBeginShutdown);
}

extern "C" void sys_m_request_poweroff(void) { raise_bits(kBeginShutdown); }

void sys_m_shutdown_now() { raise_bits(kFinish); }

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

// Only a host-attached platform drives the host-interface lines.
extern "C" void sys_m_gpio_init(void) {}

extern "C" void sys_m_init(void) {
  g_state.shutdown_timeout_ms = SYS_M_SHUTDOWN_TIMEOUT_MS;
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS ||
      IntCtl_RegisterIsr(g_intc, SYS_M_MODEM_WDOG_IRQ, modem_wdog_bite_isr, nullptr, INTCTL_CONFIG(0, 4)) != 0)
    err_fatal_raise(&kNoIntctl, 0, 0, 0);
  // A long press of the power key powers the module off; the PMIC layer
  // decides when a press is long and whether the hardware reset is armed.
  if (pm_pwrkey_init(sys_m_request_poweroff) != 0) err_fatal_raise(&kNoPwrKey, 0, 0, 0);
  // Attaching the reset and power device waits for the power driver, and the
  // power-management event handler (PMIC event 0) for the USB configuration
  // selector that signals it.
  g_mode_timer_ready = true;
  diagpkt_table_register(&g_mode_table);
}

extern "C" void sys_m_task(uint32_t) {
  vekt_signal_init(&g_sig);
  g_sig_ready = true;
  timer_def(&g_shutdown_timer, nullptr, TIMER_NOTIFY_SIGNAL, &g_sig, kFinish);
  rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g_sig, kBeginShutdown | kFinish, VEKT_SIGNAL_ANY);
    if (bits & kBeginShutdown) {
      vekt_signal_clear(&g_sig, kBeginShutdown);
      if (!g_state.shutting_down) {
        g_state.shutting_down = 1;
        // The SSCTL shutdown request to the modem waits for the message
        // interface; the modem learns of the end from its timer.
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
