// A synchronous face on the asynchronous system and PSM families: the
// callback stores the answer in the common record and raises the family's
// bit on the task's event group; the request sends, blocks on the bit and
// reads. Exchanges of one family are serialised, since the record holds
// one answer a family for every agent. Also the agent's clock and timers.
#define LWM2M_SRC "ostra_lwm2m_utils_os"
#include "ostra_lwm2m_utils_os.h"

#include <stdio.h>
#include <string.h>

#include "nimb_rtc.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"
#include "vekt_intlock.h"

namespace {

const lwm2m_sys_family_ops *g_sys;
const lwm2m_psm_family_ops *g_psm;

// The event groups' names live as long as their groups (the kernel keeps
// the pointer): one row a group.
struct ev_name {
  nimb_os_ev_t ev;
  char text[24];
};
ev_name g_names[64];

TX_MUTEX g_sys_exchange, g_psm_exchange;
bool g_exchange_made;

}  // namespace

// Made once by the service's start (initTaskDetails), before any agent
// task exchanges.
extern "C" void ostra_lwm2m_utils_os_start(void) {
  g_exchange_made = true;
  memset(g_names, 0, sizeof g_names);
  tx_mutex_create(&g_sys_exchange, const_cast<CHAR *>("lwm2mSysXchg"), TX_INHERIT);
  tx_mutex_create(&g_psm_exchange, const_cast<CHAR *>("lwm2mPsmXchg"), TX_INHERIT);
}

namespace {

class exchange_hold {
 public:
  explicit exchange_hold(TX_MUTEX *m) : m_(m) {
    tx_mutex_get(m_, TX_WAIT_FOREVER);
  }
  ~exchange_hold() { tx_mutex_put(m_); }
  exchange_hold(const exchange_hold &) = delete;
  exchange_hold &operator=(const exchange_hold &) = delete;

 private:
  TX_MUTEX *m_;
};

// The task an exchange is for: the caller when it is an agent task, else
// the one given.
uint32_t exchange_task(uint32_t given) {
  return getCurrentTaskHandle() == LWM2M_TASK_HANDLE_NONE ? given : 0;
}

nimb_os_ev_t event_of(uint32_t task, uint32_t slot) {
  return reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(task, slot));
}

bool wait_bit(nimb_os_ev_t ev, uint32_t bit) {
  uint32_t actual = 0;
  return nimb_os_ev_get(ev, bit, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER) == 0;
}

void clear_bit(nimb_os_ev_t ev, uint32_t bit) {
  uint32_t actual = 0;
  nimb_os_ev_get(ev, bit, TX_OR_CLEAR, &actual, TX_NO_WAIT);
}

// Opens a family for the calling task: its event in ev_slot, its handle in
// api_slot. 0, or -1 with what was made taken back.
struct family_texts {
  const char *not_initialised;
  const char *not_stored;
};

int32_t open_family(uint32_t api_slot, uint32_t ev_slot, int32_t (*init)(uint32_t *, lwm2m_family_cb, void *),
                    int32_t (*deinit)(uint32_t), lwm2m_family_cb cb, const family_texts &texts) {
  if (getTaskLwm2mHandle(0, api_slot) && getTaskLwm2mHandle(0, ev_slot)) return 0;
  if (!getTaskLwm2mHandle(0, ev_slot)) {
    nimb_os_ev_t ev = nullptr;
    if (ostra_lwm2m_utils_os_ev_init(&ev) != 0) return -1;
    if (setTaskLwm2mHandle(0, ev_slot, reinterpret_cast<uint32_t>(ev)) != 0) {
      ostra_lwm2m_utils_os_ev_deinit(ev);
      return -1;
    }
  }
  if (!getTaskLwm2mHandle(0, api_slot)) {
    uint32_t h = 0;
    if (!init || init(&h, cb, getTaskDetails(0)) != 1 || h == 0) {
      LWM2M_ERR("%s", texts.not_initialised);
      return -1;
    }
    if (setTaskLwm2mHandle(0, api_slot, h) != 0) {
      LWM2M_ERR("%s", texts.not_stored);
      deinit(h);
      return -1;
    }
  }
  return 0;
}

int32_t close_family(uint32_t api_slot, uint32_t ev_slot, int32_t (*deinit)(uint32_t)) {
  int32_t result = 0;
  nimb_os_ev_t ev = event_of(0, ev_slot);
  if (ev && ostra_lwm2m_utils_os_ev_deinit(ev) != 0) result = -1;
  setTaskLwm2mHandle(0, ev_slot, 0);
  uint32_t h = getTaskLwm2mHandle(0, api_slot);
  if (h && (!deinit || deinit(h) != 1)) result = -1;
  setTaskLwm2mHandle(0, api_slot, 0);
  return result;
}

}  // namespace

extern "C" void ostra_lwm2m_utils_sys_family_set(const lwm2m_sys_family_ops *ops) { g_sys = ops; }
extern "C" void ostra_lwm2m_utils_psm_family_set(const lwm2m_psm_family_ops *ops) { g_psm = ops; }

extern "C" int32_t ostra_lwm2m_utils_os_ev_init(nimb_os_ev_t *handle) {
  if (!handle) return -1;
  ev_name *row = nullptr;
  {
    vekt_int_lock_guard masked;
    for (auto &n : g_names)
      if (!n.ev && !n.text[0]) {
        row = &n;
        n.text[0] = '?';  // taken
        break;
      }
  }
  if (!row) {
    LWM2M_ERR("NIMB_OS_EV_ATTR init failed!");
    return -1;
  }
  snprintf(row->text, sizeof row->text, "%s%d", "OSEV", static_cast<int>(reinterpret_cast<intptr_t>(handle)));
  nimb_os_attr_t attr = nullptr;
  if (nimb_os_ev_setAttrItem(&attr, 2, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 0u,
                             reinterpret_cast<uint32_t>(row->text)) != 0) {
    LWM2M_ERR("NIMB_OS_EV_ATTR init failed!");
    row->text[0] = 0;
    return -1;
  }
  uint32_t r = nimb_os_ev_init(handle, &attr);
  if (attr) nimb_os_ev_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0) {
    LWM2M_ERR("NIMB_OS_EV init failed! [%d]", (int)r);
    row->text[0] = 0;
    return -1;
  }
  row->ev = *handle;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_os_ev_deinit(nimb_os_ev_t handle) {
  if (!handle || nimb_os_ev_deinit(handle) != 0) {
    LWM2M_ERR("NIMB_OS_EV deinit failed %x!", (unsigned)reinterpret_cast<uintptr_t>(handle));
    return -1;
  }
  for (auto &n : g_names)
    if (n.ev == handle) {
      n.ev = nullptr;
      n.text[0] = 0;
    }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_sys_init(void) {
  LWM2M_LOG("ostra_lwm2m_utils_sys_init start...");
  int32_t r = open_family(LWM2M_HND_SYS, LWM2M_HND_SYS_EV, g_sys ? g_sys->init : nullptr,
                          g_sys ? g_sys->deinit : nullptr, lwm2m_sysCallback,
                          family_texts{"nimb_sys_init returned NULL sysHandle!", "setTaskLwm2mHandle failed!"});
  LWM2M_LOG("ostra_lwm2m_utils_sys_init end (%d)", (int)r);
  return r;
}

extern "C" int32_t ostra_lwm2m_utils_sys_deinit(void) {
  return close_family(LWM2M_HND_SYS, LWM2M_HND_SYS_EV, g_sys ? g_sys->deinit : nullptr);
}

extern "C" int32_t ostra_lwm2m_utils_psm_init(void) {
  return open_family(LWM2M_HND_PSM, LWM2M_HND_PSM_EV, g_psm ? g_psm->init : nullptr, g_psm ? g_psm->deinit : nullptr,
                     lwm2m_psmCallback,
                     family_texts{"nimb_psm_init failed - Not well initialized",
                                  "ostra_lwm2m_utils_psm_init failed - Not able to store handle value"});
}

extern "C" int32_t ostra_lwm2m_utils_psm_deinit(void) {
  return close_family(LWM2M_HND_PSM, LWM2M_HND_PSM_EV, g_psm ? g_psm->deinit : nullptr);
}

extern "C" uint8_t ostra_lwm2m_utils_psm_is_init(void) {
  return getTaskLwm2mHandle(0, LWM2M_HND_PSM) && getTaskLwm2mHandle(0, LWM2M_HND_PSM_EV);
}

namespace {

// One system exchange: clear the bit, send, wait, read the last result.
int32_t sys_exchange(uint32_t task, int32_t (*send)(uint32_t handle)) {
  uint32_t h = getTaskLwm2mHandle(task, LWM2M_HND_SYS);
  nimb_os_ev_t ev = event_of(task, LWM2M_HND_SYS_EV);
  if (!g_sys || !h || !ev) return -1;
  clear_bit(ev, LWM2M_SIGNAL_MASK_SYS);
  if (send(h) != 1) return -1;
  if (!wait_bit(ev, LWM2M_SIGNAL_MASK_SYS)) return -1;
  int32_t last = -1;
  getTaskLwm2mSYSHandleLastResult(task, &last);
  return last;
}

uint8_t g_set_mode, g_set_persistent;  // under the system exchange lock

}  // namespace

extern "C" int32_t ostra_lwm2m_utils_sys_get_operating_mode(uint32_t task, uint16_t *mode) {
  if (!mode) return -1;
  task = exchange_task(task);
  exchange_hold hold(&g_sys_exchange);
  if (sys_exchange(task, [](uint32_t h) { return g_sys->get_operating_mode(h); }) != 0) return -1;
  return getTaskLwm2mSYSHandleOperatingMode(task, mode);
}

extern "C" int32_t ostra_lwm2m_utils_sys_set_operating_mode(uint32_t task, uint16_t mode) {
  task = exchange_task(task);
  exchange_hold hold(&g_sys_exchange);
  uint16_t now = 0;
  if (sys_exchange(task, [](uint32_t h) { return g_sys->get_operating_mode(h); }) != 0 ||
      getTaskLwm2mSYSHandleOperatingMode(task, &now) != 0)
    return -1;
  if (now == mode) return 0;
  g_set_mode = static_cast<uint8_t>(mode & 0xFFu);
  g_set_persistent = static_cast<uint8_t>(mode >> 8);
  if (sys_exchange(task, [](uint32_t h) { return g_sys->set_operating_mode(h, g_set_mode, g_set_persistent); }) != 0)
    return -1;
  if (getTaskLwm2mSYSHandleOperatingMode(task, &now) != 0) return -1;
  return now == mode ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_get_pon_reason_rtc(uint8_t *flag) {
  uint32_t h = getTaskLwm2mHandle(0, LWM2M_HND_SYS);
  if (!flag || !h || !g_sys) {
    LWM2M_ERR("ostra_lwm2m_utils_get_pon_reason_rtc ERROR: wrong values");
    return -2;
  }
  uint32_t reason = 0;
  if (g_sys->get_pon_reason(h, &reason) != 1) {
    LWM2M_ERR("ostra_lwm2m_utils_get_pon_reason_rtc ERROR");
    return -1;
  }
  *flag = (reason & LWM2M_PON_REASON_RTC) ? 1 : 0;
  return 0;
}

namespace {

// One PSM exchange, opening the family for this call when it is closed.
template <typename Send>
int32_t psm_exchange(const char *who, Send send) {
  exchange_hold hold(&g_psm_exchange);
  if (!g_psm) return -1;
  bool opened = false;
  if (!ostra_lwm2m_utils_psm_is_init()) {
    if (ostra_lwm2m_utils_psm_init() != 0) return -1;
    opened = true;
  }
  int32_t result = -1;
  uint32_t h = getTaskLwm2mHandle(0, LWM2M_HND_PSM);
  nimb_os_ev_t ev = event_of(0, LWM2M_HND_PSM_EV);
  if (send(h) == 1 && wait_bit(ev, LWM2M_SIGNAL_MASK_PSM)) getTaskLwm2mPSMHandleLastResult(0, &result);
  if (opened && ostra_lwm2m_utils_psm_deinit() != 0) LWM2M_ERR("%s", who);
  return result;
}

int32_t psm_get(uint32_t param, uint32_t *out, const char *who, int32_t (*send)(uint32_t)) {
  if (!out) return -1;
  if (psm_exchange(who, send) != 0) return -1;
  return getTaskLwm2mPSMHandleConfParam(0, param, out);
}

uint32_t g_psm_value;  // under the PSM exchange lock

int32_t psm_set(uint32_t param, uint32_t value, const char *who, int32_t (*send)(uint32_t)) {
  g_psm_value = value;
  int32_t r = psm_exchange(who, send);
  if (r != 0) return r;
  return setTaskLwm2mPSMHandleConfParam(0, param, value);
}

}  // namespace

extern "C" int32_t ostra_lwm2m_utils_psm_get_psm_enabled(uint8_t *out) {
  uint32_t v = 0;
  if (!out) return -1;
  int32_t r = psm_get(0, &v, "ostra_lwm2m_utils_psm_get_psm_enabled failed to disable psm family", [](uint32_t h) { return g_psm->get_enabled(h); });
  if (r == 0) *out = static_cast<uint8_t>(v);
  return r;
}
extern "C" int32_t ostra_lwm2m_utils_psm_set_psm_enabled(uint8_t value) {
  if (value > 1) return -1;
  return psm_set(0, value, "ostra_lwm2m_utils_psm_set_psm_enabled failed to disable psm family",
                 [](uint32_t h) { return g_psm->set_enabled(h, static_cast<uint8_t>(g_psm_value)); });
}
extern "C" int32_t ostra_lwm2m_utils_psm_get_active_timer(uint32_t *out) {
  return psm_get(1, out, "ostra_lwm2m_utils_psm_get_active_timer failed to disable psm family",
                 [](uint32_t h) { return g_psm->get_active_timer(h); });
}
extern "C" int32_t ostra_lwm2m_utils_psm_set_active_timer(uint32_t value) {
  return psm_set(1, value, "ostra_lwm2m_utils_psm_set_active_timer failed to disable psm family",
                 [](uint32_t h) { return g_psm->set_active_timer(h, g_psm_value); });
}
extern "C" int32_t ostra_lwm2m_utils_psm_get_periodic_timer(uint32_t *out) {
  return psm_get(2, out, "ostra_lwm2m_utils_psm_get_periodic_timer failed to disable psm family",
                 [](uint32_t h) { return g_psm->get_periodic_timer(h); });
}
extern "C" int32_t ostra_lwm2m_utils_psm_set_periodic_timer(uint32_t value) {
  return psm_set(2, value, "ostra_lwm2m_utils_psm_set_periodic_timer failed to disable psm family",
                 [](uint32_t h) { return g_psm->set_periodic_timer(h, g_psm_value); });
}

namespace {
void raise(const lwm2m_task_details *d, uint32_t slot, uint32_t bit, const char *message) {
  auto ev = reinterpret_cast<nimb_os_ev_t>(d->handles[slot]);
  if (!ev || nimb_os_ev_set(ev, bit, TX_OR) != 0) LWM2M_ERR("%s", message);
}
}  // namespace

extern "C" void lwm2m_sysCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response,
                                  void *user_data) {
  LWM2M_DBG("lwm2m_sysCallback - H %x event %d usedData %x", (unsigned)handle, (int)event,
            (unsigned)reinterpret_cast<uintptr_t>(user_data));
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d) {
    LWM2M_ERR("Error updating SYS Data %x", (unsigned)handle);
    return;
  }
  uint32_t task = d->task_handle;
  setTaskLwm2mSYSHandleLastResult(task, -1);
  auto *r = static_cast<const uint8_t *>(response);
  if (!r) {
    LWM2M_ERR("Error updating SYS Data %x", (unsigned)handle);
  } else if (event == LWM2M_SYS_EV_GET_MODE && size >= 3) {
    LWM2M_LOG("H %x - SYS GET Operating Mode resp is err %d, operatingMode %d, persistent %d", (unsigned)handle, r[0],
              r[1], r[2]);
    if (r[0] == 0 && setTaskLwm2mSYSHandleOperatingMode(task, static_cast<uint16_t>(r[1] | (r[2] << 8))) == 0)
      setTaskLwm2mSYSHandleLastResult(task, 0);
  } else if (event == LWM2M_SYS_EV_SET_MODE && size >= 2) {
    auto response_code = static_cast<int8_t>(r[1]);
    LWM2M_LOG("H %x - SYS SET Operating Mode resp is err %d, response %d", (unsigned)handle, r[0], response_code);
    // An accepted set is answered again by the change indication, which
    // releases the waiter.
    if (r[0] == 0 && response_code == 1) return;
    setTaskLwm2mSYSHandleLastResult(task, response_code == -1 ? -2 : -1);
  } else if (event == LWM2M_SYS_EV_MODE_CHANGED && size >= 2) {
    LWM2M_LOG("H %x - SYS Operating Mode changed, operatingMode: %d, persistent %d", (unsigned)handle, r[0], r[1]);
    if (setTaskLwm2mSYSHandleOperatingMode(task, static_cast<uint16_t>(r[0] | (r[1] << 8))) == 0)
      setTaskLwm2mSYSHandleLastResult(task, 0);
  } else {
    LWM2M_ERR("H %x - Unexpected SYS callback! (%d)", (unsigned)handle, (int)event);
  }
  raise(d, LWM2M_HND_SYS_EV, LWM2M_SIGNAL_MASK_SYS, "Error setting LWM2M_SIGNAL_MASK_SYS");
}

extern "C" void lwm2m_psmCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response,
                                  void *user_data) {
  LWM2M_DBG("lwm2m_psmCallback - H %x event %d usedData %x", (unsigned)handle, (int)event,
            (unsigned)reinterpret_cast<uintptr_t>(user_data));
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d) {
    LWM2M_ERR("Error updating PSM Data %x", (unsigned)handle);
    return;
  }
  uint32_t task = d->task_handle;
  setTaskLwm2mPSMHandleLastResult(task, -1);
  auto *r = static_cast<const uint8_t *>(response);
  uint32_t word = 0;
  if (r && size >= 8) memcpy(&word, r + 4, sizeof word);
  if (!r || size < 2) {
    LWM2M_ERR("Error updating PSM Data %x", (unsigned)handle);
  } else if (event == 1) {
    LWM2M_LOG("H %x - PSM GET PSM ENABLED resp is err %d, psmEnabled %d", (unsigned)handle, r[0], r[1]);
    if (r[0] == 0 && setTaskLwm2mPSMHandleConfParam(task, 0, r[1]) == 0) setTaskLwm2mPSMHandleLastResult(task, 0);
  } else if ((event == 3 || event == 5) && size >= 8) {
    LWM2M_LOG(event == 3 ? "H %x - PSM GET ACTIVE TIMER resp is err %d, activeTimer %d"
                         : "H %x - PSM GET PERIODIC TIMER resp is err %d, periodicTimer %d",
              (unsigned)handle, r[0], (int)word);
    if (r[0] == 0 && setTaskLwm2mPSMHandleConfParam(task, event == 3 ? 1 : 2, word) == 0)
      setTaskLwm2mPSMHandleLastResult(task, 0);
  } else if (event == 2 || event == 4 || event == 6) {
    LWM2M_LOG("H %x - PSM SET PSM CONFIG PARAM resp is err %d, response %d", (unsigned)handle, r[0], r[1]);
    setTaskLwm2mPSMHandleLastResult(task, r[0] == 0 && r[1] == 1 ? 0 : r[1] == 255 ? -2 : -1);
  } else {
    LWM2M_ERR("H %x - Unexpected PSM callback! (%d)", (unsigned)handle, (int)event);
  }
  raise(d, LWM2M_HND_PSM_EV, LWM2M_SIGNAL_MASK_PSM, "Error setting LWM2M_SIGNAL_MASK_PSM");
}

extern "C" int32_t ostra_lwm2m_utils_get_time_ms(uint64_t *out) {
  if (!out) return -2;
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (fd < 0) return -1;
  // The RTC API answers whole seconds.
  uint32_t seconds = 0;
  int32_t r = nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, &seconds);
  nimb_rtc_close(fd);
  if (r != 0) return -1;
  *out = static_cast<uint64_t>(seconds) * 1000u;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_get_elapsed_ms(uint64_t start, uint64_t *out) {
  uint64_t now = 0;
  int32_t r = ostra_lwm2m_utils_get_time_ms(&now);
  if (r != 0) return r;
  *out = now - start;
  return 0;
}

extern "C" uint64_t ostra_lwm2m_utils_ms_to_s(uint64_t ms) { return ms < 1000 ? 0 : ms / 1000; }

extern "C" int32_t ostra_lwm2m_utils_tmr_start(nimb_hw_timer_t *handle, uint32_t ms, lwm2m_tmr_cb cb,
                                               uint32_t argument) {
  if (!handle || !cb || ms == 0 || ms > 0xFFFFFFFFu / 1000u) return -1;
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_hwTmr_setAttrItem(&attr, 5, NIMB_OS_ATTR_CREATE, NIMB_HW_TMR_ITEM_CALLBACK,
                                         NIMB_HW_TMR_ITEM_ARGUMENT, NIMB_HW_TMR_ITEM_PERIOD_US,
                                         NIMB_HW_TMR_ITEM_PERIODIC, 0u, reinterpret_cast<uint32_t>(cb), argument,
                                         ms * 1000u, 0u);
  nimb_hw_timer_t t = nullptr;
  if (r == 0) r = nimb_os_hwTmr_init(&t, &attr);
  if (attr && nimb_os_hwTmr_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u) != 0)
    LWM2M_ERR("ostra_lwm2m_utils_tmr_start - nimb_os_tmr_setAttrItem NIMB_OS_TMR_SEL_CMD_DEL_ATTR failed");
  if (r != 0 || !t) return -1;
  if (nimb_os_hwTmr_start(t) != 0) {
    nimb_os_hwTmr_deinit(t);
    return -1;
  }
  *handle = t;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_tmr_restart(nimb_hw_timer_t handle) {
  if (!handle) return -1;
  nimb_os_hwTmr_stop(handle);  // a running one starts over
  return nimb_os_hwTmr_start(handle) == 0 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_tmr_stop(nimb_hw_timer_t handle) {
  if (!handle) return -1;
  nimb_os_hwTmr_stop(handle);  // an expired one is already stopped
  return nimb_os_hwTmr_deinit(handle) == 0 ? 0 : -1;
}
