// The optional remote-wakeup GPIO: a line driven high to wake a host out of
// band, which the host must answer with a clear-feature in time.
#include "dal.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "tlmm.h"

namespace {

constexpr uint8_t kTimerIdGpio = 9;

struct hsu_lpm_gpio_state {
  uint8_t initialised, driven, timeout_enabled;
  uint32_t assertions, clear_features, timeout_ms;
  hsu_timer_handle_type timer;
  DalDeviceHandle *gpio;
  uint32_t out_config;
};

hsu_lpm_gpio_state g;

// The host never cleared the feature: it missed the wake-up.
void timed_out(uint32_t) {
  if (g.timeout_enabled) ERR_FATAL(g.timeout_ms, g.assertions, 0);
}

} // namespace

extern "C" void hsu_lpm_gpio_remote_wakeup_gpio_init(void) {
  if (g.initialised) return;
  g = hsu_lpm_gpio_state{};
  uint32_t pin = hsu_plat_config_get()->remote_wakeup_gpio & 0x3ff;
  if (DalDev_AttachById(DALDEVICEID_TLMM, &g.gpio) != 0 || g.gpio == nullptr) ERR_FATAL(0, 0, 0);
  TLMM_ConfigGpio(g.gpio, pin << 4 | 0x20404000u, 1);
  g.out_config = pin << 4 | 0x20004000u;
  if (TLMM_ConfigGpio(g.gpio, g.out_config, 1) != 0) ERR_FATAL(pin, 0, 0);
  g.timeout_ms = hsu_plat_config_get()->gpio_remote_wakeup_timeout_ms;
  if (g.timeout_ms) {
    g.timeout_enabled = 1;
    g.timer = hsu_timer_init(kTimerIdGpio, HSU_TIMER_F_GIANT, timed_out, 0);
  }
  g.initialised = 1;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, gpio %u", pin);
}

extern "C" void hsu_lpm_gpio_remote_wakeup_gpio_high(void) {
  if (!g.initialised) return;
  if (TLMM_GpioOut(g.gpio, g.out_config, 1) != 0) ERR_FATAL(0, 0, 0);
  g.driven = 1;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, hsu_gpio_high, remote_wakeup_counter %u", g.assertions);
  g.assertions++;
  if (g.timeout_enabled) hsu_timer_set(&g.timer, g.timeout_ms, HSU_TIMER_UNIT_MS);
}

extern "C" void hsu_lpm_gpio_remote_wakeup_gpio_low(void) {
  if (!g.driven) return;
  if (TLMM_GpioOut(g.gpio, g.out_config, 0) != 0) ERR_FATAL(0, 0, 0);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s");
}

extern "C" void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void) {
  if (!g.driven) return;
  g.driven = 0;
  if (g.timeout_enabled) hsu_timer_cancel(&g.timer);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, clear_feature, clear_feature_counter %u", g.clear_features);
  g.clear_features++;
}

extern "C" void hsu_lpm_gpio_reset(void) { g = hsu_lpm_gpio_state{}; }
