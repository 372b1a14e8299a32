// The PMIC's power-on block: reset configuration, the key's hardware reset
// and its timers, debounce, the interrupt bits, triggers, the reason
// registers; and the power-key handler that watches the key through its
// SPMI interrupt and, on a long press, arms the reset or calls the system
// monitor.
#include "dsr.h"
#include "pm_internal.h"
#include "spmi.h"
#include "timer.h"
#include "timetick.h"

namespace {

constexpr uint16_t kBase = 0x0800;
constexpr uint32_t kS1[16] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
constexpr uint32_t kS2[8] = {0, 10, 50, 100, 250, 500, 1000, 2000};
constexpr uint32_t kSecondary[8] = {0, 2, 4, 8, 16, 32, 64, 128};
constexpr uint32_t kDebounce1[13] = {60, 120, 240, 490, 980, 2000, 3900, 7800, 15600, 31200, 62500, 125000, 250000};
constexpr uint32_t kDebounce[8] = {15600, 31200, 62500, 125000, 250000, 500000, 1000000, 2000000};

struct key_group {
  uint32_t source;
  uint16_t s1, s2, ctl, ctl2;
};
constexpr key_group kKeyGroups[] = {{0, 0x840, 0x841, 0x842, 0x843}, {1, 0x844, 0x845, 0x846, 0x847},
                                    {2, 0x848, 0x849, 0x84A, 0x84B}, {4, 0x850, 0x851, 0x852, 0x853},
                                    {5, 0x84C, 0x84D, 0x84E, 0x84F}};

struct pon_state {
  bool initialised;
  pm_peripheral_info info;
};
pon_state g;

struct key_state {
  bool initialised;
  uint32_t long_press_ms;
  timer_type timer;
  timer_group_type group;
  volatile bool down;
  bool reset_not_armed = true;
  pm_pwrkey_cb callback;
  dsr_obj *dsr;
  uint32_t lost;
  DalDeviceHandle *spmi;
};
key_state k;

constexpr uint32_t kSlave0 = 0;

int rd(uint16_t a, uint8_t *v) { return pm_comm_read_byte(kSlave0, a, v, 0); }
int rdm(uint16_t a, uint8_t m, uint8_t *v) { return pm_comm_read_byte_mask(kSlave0, a, m, v, 0); }
int wr(uint16_t a, uint8_t v) { return pm_comm_write_byte(kSlave0, a, v, 0); }
int wrm(uint16_t a, uint8_t m, uint8_t v) { return pm_comm_write_byte_mask(kSlave0, a, m, v, 0); }

void init_once() {
  if (g.initialised) return;
  pm_slave_entry slave{0, 0, 0};
  g.info = pm_peripheral_info{};
  g.info.base_address = kBase;
  int rc = pm_get_peripheral_info(&slave, &g.info);
  if (rc == PM_ERR_FLAG_SUCCESS && g.info.subtype == 1) {
    uint8_t r[2] = {};
    rc = pm_comm_read_byte_array(kSlave0, 0x80A, 2, r, 0);
    if (!rc && (r[0] || r[1])) rc = wrm(0x88D, 0x01, 0x01);
  }
  if (rc == PM_ERR_FLAG_SUCCESS) g.initialised = true;
}

bool subtype1() { return g.info.type == 1 && g.info.subtype == 1; }
bool subtype457() { return g.info.subtype == 4 || g.info.subtype == 5 || g.info.subtype == 7; }

// The register value of a reset type; 0 where the type has none.
uint8_t reset_value(uint32_t type, char group) {
  switch (type) {
  case 0: return 1;
  case 1: return 4;
  case 2: return 5;
  case 3: return 6;
  case 4: return 7;
  case 5: return 8;
  case 6: return group == 'A' ? 8 : 0;
  case 7: return 9;
  case 8: return group == 'K' ? 0 : 2;
  case 14: return 15;
  default: return 0;
  }
}

const key_group *key_group_of(uint32_t source) {
  for (const key_group &kg : kKeyGroups)
    if (kg.source == source) return &kg;
  return nullptr;
}

int slave_check(uint32_t pmic) {
  uint32_t id = 0;
  return pm_get_slave_id(pmic, 0, &id) == 0 ? 0 : PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
}

int read_reason(uint32_t pmic, uint16_t a1, uint16_t a457, bool have457, uint32_t count, uint8_t *out) {
  init_once();
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  uint16_t a = 0x0000;
  if (subtype1()) a = a1;
  else if (subtype457()) {
    if (!have457) return PM_ERR_FLAG_NOT_AVAILABLE;
    a = a457;
  }
  return pm_comm_read_byte_array(2 * pmic, a, count, out, 0);
}

// ---- power key ----

int arm_key_reset() {
  int rc = pm_pon_key_reset_enable(0, 0, 1);
  if (!rc) rc = pm_pon_key_reset_cfg(0, 0, 10256, 2000, 1);
  return rc;
}

void long_press_expired(timer_cb_data_type) { k.down = false; }

void key_event(dsr_obj *, void *, void *) {
  uint8_t level = 0;
  (void)pm_pon_int_clear(0, 0);
  (void)pm_pon_int_status(0, 0, 0, &level);
  if (level) {
    timer_set(&k.timer, k.long_press_ms, 0, TIMER_UNIT_MSEC);
    k.down = true;
  } else if (k.down) {
    timer_clr(&k.timer, TIMER_UNIT_MSEC, nullptr);
    k.down = false;
  } else if (!k.reset_not_armed) {
    if (k.callback) k.callback();
  } else {
    k.reset_not_armed = false;
    (void)arm_key_reset();
  }
}

void key_isr(void *, uint32_t) {
  if (!dsr_enqueue(k.dsr, nullptr)) k.lost++;
}

}  // namespace

extern "C" uint32_t pm_pon_interval_index(uint32_t value, const uint32_t *t, uint32_t n) {
  if (value == 0) return 0;
  if (n == 1 || value == t[n - 1]) return n - 1;
  for (uint32_t i = 0; i + 1 < n; i++)
    if (t[i] < value && value <= t[i + 1]) return i + 1;
  return n - 1;
}

extern "C" int pm_pon_reset_cfg_a(uint32_t pmic, uint32_t type) {
  init_once();
  if (type >= 15) return PM_ERR_FLAG_PARAMETER2;
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  uint8_t v = reset_value(type, 'A');
  if (!v) return PM_ERR_FLAG_NOT_AVAILABLE;
  uint32_t s = 2 * pmic;
  int rc = pm_comm_write_byte(s, 0x85B, 0, 0);
  if (rc) return rc;
  busywait_us(300);
  rc = pm_comm_write_byte(s, 0x85A, v, 0);
  if (!rc) rc = pm_comm_write_byte(s, 0x85B, 0x80, 0);
  return rc;
}

extern "C" int pm_pon_reset_cfg_b(uint32_t pmic, uint32_t type) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!subtype1()) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (type >= 15) return PM_ERR_FLAG_PARAMETER2;
  int rc = wrm(0x867, 0x80, 0);
  if (rc) return rc;
  busywait_us(300);
  uint8_t v = type == 0 || type == 5 ? 0 : reset_value(type, 'B');
  if (v) rc = wrm(0x866, 0x0F, v);
  int en = wrm(0x867, 0x80, 0x80);
  if (rc) return rc;
  if (en) return en;
  return v ? PM_ERR_FLAG_SUCCESS : PM_ERR_FLAG_NOT_AVAILABLE;
}

extern "C" int pm_pon_key_reset_cfg(uint32_t pmic, uint32_t source, uint32_t s1, uint32_t s2, uint32_t type) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (s1 > kS1[15]) return PM_ERR_FLAG_PARAMETER3;
  if (s2 > kS2[7]) return PM_ERR_FLAG_PARAMETER4;
  if (type >= 15) return PM_ERR_FLAG_PARAMETER5;
  const key_group *kg = key_group_of(source);
  if (!kg) return PM_ERR_FLAG_PARAMETER2;
  uint8_t v = reset_value(type, 'K');
  if (!v) return PM_ERR_FLAG_PARAMETER5;
  uint32_t i1 = pm_pon_interval_index(s1, kS1, 16), i2 = pm_pon_interval_index(s2, kS2, 8);
  uint8_t ctl2 = 0;
  int rc = rd(kg->ctl2, &ctl2);
  if (rc) return rc;
  bool was_enabled = ctl2 & 0x80;
  if (was_enabled) {
    if ((rc = wrm(kg->ctl2, 0x80, 0))) return rc;
    busywait_us(300);
  }
  if (source == 0) {
    if ((rc = wrm(0x880, 0x80, 0))) return rc;
    busywait_us(150);
  }
  if ((rc = wrm(kg->s1, 0x0F, (uint8_t)i1))) return rc;
  if (source == 0 && (rc = wrm(0x880, 0x80, 0x80))) return rc;
  if ((rc = wrm(kg->s2, 0x07, (uint8_t)i2))) return rc;
  if ((rc = wrm(kg->ctl, 0x0F, v))) return rc;
  if (was_enabled) rc = wrm(kg->ctl2, 0x80, 0x80);
  return rc;
}

extern "C" int pm_pon_key_reset_enable(uint32_t pmic, uint32_t source, uint32_t enable) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  const key_group *kg = key_group_of(source);
  if (!kg) return PM_ERR_FLAG_PARAMETER2;
  return wrm(kg->ctl2, 0x80, enable ? 0x80 : 0);
}

extern "C" int pm_pon_secondary_cfg(uint32_t pmic, uint32_t mode, uint32_t time) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (time > 128) return PM_ERR_FLAG_PARAMETER3;
  if (mode > 3) return PM_ERR_FLAG_PARAMETER2;
  int rc = wrm(0x874, 0x03, (uint8_t)mode);
  if (!rc) rc = wr(0x8D0, 0xA5);
  if (!rc) rc = wrm(0x875, 0x07, (uint8_t)pm_pon_interval_index(time, kSecondary, 8));
  return rc;
}

extern "C" int pm_pon_debounce(uint32_t pmic, uint32_t us) {
  init_once();
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  const uint32_t *t = g.info.subtype == 1 ? kDebounce1 : kDebounce;
  uint32_t n = g.info.subtype == 1 ? 13 : 8;
  if (us > t[n - 1]) return PM_ERR_FLAG_PARAMETER2;
  int rc = pm_comm_write_byte_mask(2 * pmic, 0x871, 0x07, (uint8_t)pm_pon_interval_index(us, t, n), 0);
  if (!rc) busywait_us(150);
  return rc;
}

extern "C" int pm_pon_int_enable(uint32_t pmic, uint32_t bit, uint32_t on) {
  init_once();
  if (bit >= 8) return PM_ERR_FLAG_NOT_AVAILABLE;
  return pm_comm_write_byte(2 * pmic, on ? 0x815 : 0x816, (uint8_t)(1u << bit), 0);
}

extern "C" int pm_pon_int_clear(uint32_t pmic, uint32_t bit) {
  init_once();
  if (bit >= 8) return PM_ERR_FLAG_NOT_AVAILABLE;
  return pm_comm_write_byte(2 * pmic, 0x814, (uint8_t)(1u << bit), 0);
}

extern "C" int pm_pon_int_trigger(uint32_t pmic, uint32_t bit, uint32_t trigger) {
  init_once();
  static const uint8_t kValues[5][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
  if (bit >= 8 || trigger >= 5) return PM_ERR_FLAG_NOT_AVAILABLE;
  uint8_t m = (uint8_t)(1u << bit);
  uint32_t s = 2 * pmic;
  // The three writes all run; their results are ORed.
  int rc = pm_comm_write_byte_mask(s, 0x811, m, kValues[trigger][0] ? 0xFF : 0, 0);
  rc |= pm_comm_write_byte_mask(s, 0x812, m, kValues[trigger][1] ? 0xFF : 0, 0);
  rc |= pm_comm_write_byte_mask(s, 0x813, m, kValues[trigger][2] ? 0xFF : 0, 0);
  return rc;
}

extern "C" int pm_pon_int_status(uint32_t pmic, uint32_t bit, uint32_t kind, uint8_t *out) {
  init_once();
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  static const uint16_t kRegs[3] = {0x810, 0x818, 0x819};
  if (bit >= 8 || kind > 2) return PM_ERR_FLAG_NOT_AVAILABLE;
  uint8_t v = 0;
  int rc = pm_comm_read_byte(2 * pmic, kRegs[kind], &v, 0);
  if (!rc) *out = (v >> bit) & 1;
  return rc;
}

extern "C" int pm_pon_trigger_enable(uint32_t pmic, uint32_t trigger, uint32_t on) {
  init_once();
  if (pmic != 0 || trigger >= 7) return PM_ERR_FLAG_TRIGGER;
  busywait_us(100);
  uint8_t m = (uint8_t)(1u << (trigger + 1));
  return wrm(0x880, m, on ? m : 0);
}

extern "C" int pm_pon_level_cfg(uint32_t pmic, uint32_t level, uint32_t step) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!subtype1()) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (level < 2875 || level > 3225 || step < 175 || step > 425) return PM_ERR_FLAG_NOT_AVAILABLE;
  uint8_t code = step <= 237 ? 0 : step <= 362 ? 2 : 4;
  int rc = wr(0x8D0, 0xA5);
  if (!rc) rc = wrm(0x8F2, 0x06, code);
  if (!rc) rc = wr(0x8D0, 0xA5);
  if (!rc) rc = wrm(0x8F2, 0xF8, (uint8_t)(((level - 1650) / 50) << 3));
  return rc;
}

extern "C" int pm_pon_spare_get(uint32_t pmic, uint8_t *out) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  return rdm(0x88D, 0x01, out);
}

extern "C" int pm_pon_spare_clear(uint32_t pmic) {
  init_once();
  if (pmic != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  return wrm(0x88D, 0x01, 0);
}

extern "C" int pm_pon_spare_read(uint32_t pmic, uint32_t index, uint8_t *out) {
  init_once();
  if (pmic != 0 || index >= 5 || !out) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (index == 0) return PM_ERR_FLAG_NOT_AVAILABLE;
  return rd((uint16_t)(0x88C + index - 1), out);
}

extern "C" int pm_pon_status_bit(uint32_t pmic, uint32_t which, uint8_t *out) {
  init_once();
  if (which >= 2 || !out) return PM_ERR_FLAG_NOT_AVAILABLE;
  uint8_t v = 0;
  int rc = pm_comm_read_byte(2 * pmic, 0x807, &v, 0);
  if (!rc) *out = (v >> (which == 0 ? 7 : 6)) & 1;
  return rc;
}

extern "C" int pm_pon_read_reason1(uint32_t pmic, uint8_t *out) { return read_reason(pmic, 0x808, 0x8C0, true, 1, out); }
extern "C" int pm_pon_read_reason2(uint32_t pmic, uint8_t out[2]) { return read_reason(pmic, 0x80C, 0x8C5, true, 2, out); }
extern "C" int pm_pon_read_reason3(uint32_t pmic, uint8_t out[2]) { return read_reason(pmic, 0x80A, 0x8C2, true, 2, out); }
extern "C" int pm_pon_read_reason4(uint32_t pmic, uint8_t out[2]) { return read_reason(pmic, 0x80E, 0, false, 2, out); }

extern "C" int pm_pon_read_reasons(uint32_t pmic, uint8_t out[8]) {
  init_once();
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!subtype1()) return PM_ERR_FLAG_NOT_AVAILABLE;
  return pm_comm_read_byte_array(2 * pmic, 0x808, 8, out, 0);
}

extern "C" int pm_pon_read_reasons_ext(uint32_t pmic, uint8_t out[8], uint8_t out2[4]) {
  init_once();
  if (!out || !out2) return PM_ERR_FLAG_NULL_POINTER;
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (g.info.subtype != 4) return PM_ERR_FLAG_NOT_AVAILABLE;
  int rc = pm_comm_read_byte_array(2 * pmic, 0x8C0, 8, out, 0);
  if (!rc) rc = pm_comm_read_byte_array(2 * pmic, 0x8C8, 4, out2, 0);
  return rc;
}

extern "C" int pm_pon_read_reason_raw(uint32_t pmic, uint8_t *out) {
  init_once();
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  if (slave_check(pmic)) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!(g.info.type == 1 && g.info.subtype == 4)) return PM_ERR_FLAG_NOT_AVAILABLE;
  return pm_comm_read_byte(2 * pmic, 0x808, out, 0);
}

extern "C" int pm_pwrkey_init(pm_pwrkey_cb callback) {
  if (pm_platform_no_scan()) return PM_ERR_FLAG_SUCCESS;
  const pm_pwrkey_cfg *cfg = static_cast<const pm_pwrkey_cfg *>(pm_target_information_get_specific_info(PM_PROP_PWRKEY));
  if (!cfg) return PM_ERR_FLAG_NULL_POINTER;
  if (k.initialised) return PM_ERR_FLAG_SUCCESS;
  k.long_press_ms = cfg->long_press_ms;
  timer_def(&k.timer, &k.group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(long_press_expired), 0);
  k.callback = callback;
  int rc = pm_pon_key_reset_enable(0, 0, 0);
  if (!rc) rc = pm_pon_int_trigger(0, 0, 4);
  if (!rc) rc = pm_pon_int_clear(0, 0);
  if (!rc) rc = pm_pon_int_enable(0, 0, 1);
  if (!rc) {
    if (DalDev_AttachByName(SPMI_DEVICE_NAME, &k.spmi) != DAL_SUCCESS || !k.spmi ||
        k.spmi->iface->Open(k.spmi, 1) != DAL_SUCCESS || Spmi_RegisterIsr(k.spmi, 0x0008, 0xFF, key_isr, nullptr) != 0)
      rc = PM_ERR_FLAG_SPMI_SETUP;
  }
  if (!dsr_create(&k.dsr, key_event, nullptr, 1, DSR_CONTEXT_ISR)) return PM_ERR_FLAG_DEFERRED_CALL;
  k.initialised = true;
  uint8_t level = 0, reason = 0, spare = 0;
  if (pm_pon_int_status(0, 0, 0, &level)) level = 0;
  (void)pm_pon_read_reason1(0, &reason);
  if (pm_pon_spare_get(0, &spare)) spare = 0;
  if (!level && !spare && !(reason & 0x05) && k.callback) k.callback();
  if (!level && (reason & 0x01)) {
    (void)arm_key_reset();
    k.reset_not_armed = false;
  }
  return rc;
}

extern "C" uint32_t pm_pwrkey_lost_events(void) { return k.lost; }
extern "C" int pm_pwrkey_is_down(void) { return k.down ? 1 : 0; }

void pm_pon_reset_state(void) {
  if (k.spmi) {
    Spmi_UnregisterIsr(k.spmi, 0x0008, 0xFF);
    DalDev_Detach(k.spmi);
  }
  g = pon_state{};
  k = key_state{};
}
