// The radio-disable period: the radio off for the minutes a server asked, and
// back on by the period's timer; the real-time clock it is measured on.
#include "ostra_lwm2m_utils_internal.h"

#include "nimb_rtc.h"
#include "ostra_lwm2m_utils_os.h"

using namespace ostra_lwm2m_utils_impl;

namespace {

constexpr uint32_t kRadioTimerMs = 10000;

}  // namespace

namespace ostra_lwm2m_utils_impl {

radio_state g_radio = {0, 0, 0, nullptr, 0, -1};

// The exchange is the agent's: the period's timer calls this on the timer
// thread, which has no system family of its own. The persistent flag rides
// in the mode's high byte.
int32_t system_operating_mode(uint32_t agent, uint8_t mode, uint8_t persistent) {
  return ostra_lwm2m_utils_sys_set_operating_mode(agent, static_cast<uint16_t>(persistent << 8 | mode));
}
lwm2m_operating_mode_fn g_operating_mode = system_operating_mode;

}  // namespace ostra_lwm2m_utils_impl

extern "C" {

// ---- real-time clock ----

int32_t ostra_lwm2m_utils_rtc_init(void) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_init failed to get mutex");
    return -1;
  }
  if (g_radio.rtc < 0) g_radio.rtc = nimb_rtc_open(NIMB_RTC_PATH, 0);
  return g_radio.rtc >= 0 ? 0 : -1;
}

int32_t ostra_lwm2m_utils_rtc_deinit(void) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_deinit failed to get mutex");
    return -1;
  }
  if (g_radio.rtc >= 0) nimb_rtc_close(g_radio.rtc);
  g_radio.rtc = -1;
  return 0;
}

int32_t ostra_lwm2m_utils_rtc_get_timeval(uint32_t *seconds) {
  if (!seconds) return -2;
  if (ostra_lwm2m_utils_rtc_init() != 0) return -1;
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_get_timeval failed to get mutex");
    return -1;
  }
  return nimb_rtc_ioctl(g_radio.rtc, NIMB_RTC_GET_SECONDS, seconds) == 0 ? 0 : -1;
}

// ---- radio-disable period ----

void ostra_lwm2m_utils_operating_mode_set(lwm2m_operating_mode_fn fn) {
  g_operating_mode = fn ? fn : system_operating_mode;
}

int32_t ostra_lwm2m_utils_set_disable_radio_period(uint32_t agent, uint16_t minutes) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_set_disable_radio_period failed to get mutex");
    return -1;
  }
  g_radio.period = minutes;
  uint8_t mode = 0;
  int32_t r = 0;
  if (minutes == 0) {
    g_radio.start = g_radio.deadline = 0;
    if (g_radio.timer) ostra_lwm2m_utils_tmr_stop(g_radio.timer);
    g_radio.timer = nullptr;
  } else {
    mode = 1;
    r = ostra_lwm2m_utils_set_disable_radio_deadline(minutes);
    if (r == 0 && !g_radio.timer) r = ostra_lwm2m_utils_disable_radio_timer_start(agent);
  }
  if (r == 0) r = g_operating_mode(agent, mode, 0);
  return r == 0 ? 0 : -1;
}

// The period starts now: start is the clock, deadline the minutes after
// it (under the data mutex, which its callers hold).
int32_t ostra_lwm2m_utils_set_disable_radio_deadline(uint16_t minutes) {
  uint32_t now = 0;
  if (ostra_lwm2m_utils_rtc_get_timeval(&now) != 0) return -1;
  g_radio.start = now;
  g_radio.deadline = now + static_cast<uint32_t>(minutes) * 60u;
  return 0;
}

int32_t ostra_lwm2m_utils_get_disable_radio_period(uint16_t *minutes) {
  if (!minutes) return -2;
  data_lock l(LWM2M_SRC, __LINE__);
  *minutes = g_radio.period;
  return 0;
}

int32_t ostra_lwm2m_utils_disable_radio_timer_start(uint32_t agent) {
  g_radio.context = agent;
  return ostra_lwm2m_utils_tmr_start(&g_radio.timer, kRadioTimerMs, ostra_lwm2m_utils_disable_radio_timer_cbk, agent);
}

int32_t ostra_lwm2m_utils_check_disable_radio_state(uint32_t agent) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return -1;
  if (g_radio.start == 0 || g_radio.start > g_radio.deadline) return 4;
  uint32_t now = 0;
  if (ostra_lwm2m_utils_rtc_get_timeval(&now) != 0) return -1;
  if (now < g_radio.deadline) return now >= g_radio.start ? 2 : 3;
  // The period is over: the radio comes back on.
  ostra_lwm2m_utils_set_disable_radio_period(agent, 0);
  ostra_lwm2m_utils_rtc_deinit();
  return 1;
}

void ostra_lwm2m_utils_disable_radio_timer_cbk(nimb_hw_timer_t timer, uint32_t context) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return;
  if (timer != g_radio.timer || context != g_radio.context) {
    LWM2M_ERR("ostra_lwm2m_utils_disable_radio_timer_cbk error!");
    return;
  }
  if (ostra_lwm2m_utils_check_disable_radio_state(context) == 2) {
    if (ostra_lwm2m_utils_tmr_restart(timer) != 0) LWM2M_ERR("ostra_lwm2m_utils_tmr_restart error!");
    return;
  }
  // A finished period stopped the timer already through the set of 0.
  if (g_radio.timer) {
    if (ostra_lwm2m_utils_tmr_stop(g_radio.timer) != 0) LWM2M_ERR("ostra_lwm2m_utils_tmr_stop error!");
    g_radio.timer = nullptr;
  }
}

}  // extern "C"
