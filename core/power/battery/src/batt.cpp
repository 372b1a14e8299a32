// The battery and charger: the charger configured at first use, each query
// an I2C transaction of its own (the bus is free between them), the level
// from the battery voltage, and the zubo kernel calls.
#include "batt.h"

#include "adc.h"
#include "chipinfo.h"
#include "dal.h"
#include "i2c.h"
#include "pm.h"
#include "zubo_handles.h"

namespace {
constexpr uint8_t kCharger = 0x12;
constexpr uint32_t kPmicModel = 36;
constexpr uint32_t kPlatformNoCharger = 15;
constexpr uint32_t kChipNoBattery = 99;

struct batt_state {
  uint8_t batteryAvailable = 1;
  uint8_t initialised = 0;
  uint8_t chargerPresent = 1;
  uint8_t vbus = 0;
  uint32_t voltage_mv = 0;
  uint8_t level = 0;
  uint32_t i2c_open_failures = 0, i2c_close_failures = 0, i2c_read_failures = 0, i2c_write_failures = 0;
};
batt_state g;

const I2cClientConfig kConfig = {100, 2500, 0, 0};

// The link to the charger for one query.
struct link {
  DalDeviceHandle *h = nullptr;
  bool open() {
    if (DalDev_AttachById(DALDEVICEID_I2C_DEVICE_2, &h) != DAL_SUCCESS || !h) {
      h = nullptr;
      g.i2c_open_failures++;
      return false;
    }
    if (h->iface->Open(h, 1) != DAL_SUCCESS) {
      DalDev_Detach(h);
      h = nullptr;
      g.i2c_open_failures++;
      return false;
    }
    return true;
  }
  bool close() {
    if (!h) return true;
    bool ok = h->iface->Close(h) == DAL_SUCCESS;
    DalDev_Detach(h);
    h = nullptr;
    if (!ok) g.i2c_close_failures++;
    return ok;
  }
  ~link() { close(); }
  bool read(uint8_t reg, uint8_t *out) {
    I2cBuffDesc wd = {&reg, 1}, rd = {out, 1};
    I2cTransfer t[2] = {{&wd, 1, 1, kCharger, I2C_WRITE, I2C_SEQ_FIRST, 0}, {&rd, 1, 1, kCharger, I2C_READ, I2C_SEQ_LAST, 0}};
    I2cSequence s = {t, 2};
    I2cIoResult r{};
    bool ok = DalI2C_BatchTransfer(h, &s, &kConfig, &r) == DAL_SUCCESS && r.read == 1;
    if (!ok) g.i2c_read_failures++;
    return ok;
  }
  bool write(uint8_t reg, uint8_t value) {
    uint8_t b[2] = {reg, value};
    I2cBuffDesc d = {b, 2};
    I2cTransfer t = {&d, 1, 2, kCharger, I2C_WRITE, I2C_SEQ_ALONE, 0};
    uint32_t moved = 0;
    bool ok = DalI2C_Write(h, &t, &kConfig, &moved) == DAL_SUCCESS && moved == 2;
    if (!ok) g.i2c_write_failures++;
    return ok;
  }
};

uint32_t platform_type() {
  DalDeviceHandle *h = nullptr;
  uint32_t type = 0;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h) == DAL_SUCCESS && h) {
    PlatformInfo_GetPlatform(h, &type);
    DalDev_Detach(h);
  }
  return type;
}

// The ADC channel's result value in its channel's unit: "VBATT" is scaled
// to millivolts here, "BATT_ID" to ohms.
int adc_read(const char *channel, int32_t *value) {
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_ADC, &h) != DAL_SUCCESS || !h) return BATT_ERR_ADC_DEVICE;
  adc_input_props props{};
  int rc = BATT_OK;
  adc_result r{};
  if (Adc_GetInputProperties(h, channel, 0, &props) != 0) rc = BATT_ERR_ADC_CHANNEL;
  else if (Adc_Read(h, &props, &r) != 0) rc = BATT_ERR_ADC_READ;
  else if (r.eStatus != ADC_RESULT_VALID) rc = BATT_ERR_ADC_CHANNEL;
  else *value = r.nPhysical;
  DalDev_Detach(h);
  return rc;
}

int init() {
  if (g.initialised || platform_type() == kPlatformNoCharger) return BATT_OK;
  link l;
  if (!l.open()) {
    g.chargerPresent = 0;
    return BATT_ERR_READ;
  }
  uint8_t v = 0;
  g.chargerPresent = l.read(0x00, &v) ? 1 : 0;
  bool ok = true;
  if (g.chargerPresent) {
    uint8_t r30 = 0;
    ok = l.read(0x30, &r30) && ok;
    r30 |= 0x80;
    int32_t id = 0;
    if (adc_read("BATT_ID", &id) == BATT_OK && id >= 6375 && id <= 8625) r30 |= 0x02;
    ok = l.write(0x30, r30) && ok;
    uint8_t r06 = 0;
    ok = l.read(0x06, &r06) && ok;
    ok = l.write(0x06, (uint8_t)(r06 | 0x03)) && ok;
    uint8_t r09 = 0;
    ok = l.read(0x09, &r09) && ok;
    ok = l.write(0x09, (uint8_t)(r09 | 0x20)) && ok;
  }
  uint8_t r39 = 0;
  if (l.read(0x39, &r39) && (r39 & 0x10)) g.batteryAvailable = 0;
  else if (!g.chargerPresent) ok = false;
  ok = l.close() && ok;
  g.initialised = 1;
  return ok ? BATT_OK : BATT_ERR_TRANSFER;
}

// The common frame of a query: initialised, a pointer, a battery, and the
// charger's register read on a link of its own.
int with_register(uint8_t *out, uint8_t reg, uint8_t *value) {
  init();
  if (!out) return BATT_ERR_NULL;
  if (!g.batteryAvailable) return BATT_ERR_NOT_AVAILABLE;
  link l;
  if (!l.open()) return BATT_ERR_READ;
  if (!l.read(reg, value)) return BATT_ERR_READ;
  return l.close() ? BATT_OK : BATT_ERR_TRANSFER;
}
}  // namespace

extern "C" int batt_level_get(uint8_t *out) {
  init();
  if (!out) return BATT_ERR_NULL;
  if (!g.batteryAvailable) return BATT_ERR_NOT_AVAILABLE;
  int32_t mv = 0;
  int rc = adc_read("VBATT", &mv);
  int64_t v = mv;
  if (pm_get_pmic_model(0) == kPmicModel) {
    link l;
    uint8_t r3c = 0;
    if (!l.open() || !l.read(0x3C, &r3c)) return BATT_ERR_READ;
    if (r3c & 0x04) v = v - (v - 2500) / 50 - 265;  // the charger's drop while VBUS charges
    if (!l.close()) rc = rc ? rc : BATT_ERR_TRANSFER;
  }
  if (rc != BATT_OK && rc != BATT_ERR_TRANSFER) return rc;
  if (v < 3200) v = 3200;
  int64_t level = (v - 3200) * 100 / 1000;
  if (level > 100) level = 100;
  g.voltage_mv = (uint32_t)v;
  g.level = (uint8_t)level;
  *out = g.level;
  return rc;
}

extern "C" int batt_charge_state_get(uint8_t *out) {
  uint8_t r = 0;
  int rc = with_register(out, 0x39, &r);
  if (rc == BATT_OK || rc == BATT_ERR_TRANSFER) {
    uint8_t m = r & 0x54;
    *out = m == 0x04 ? 1 : m == 0x10 ? 2 : m == 0x40 ? 0 : 3;
  }
  return rc;
}

extern "C" int batt_status_a_get(uint8_t *out) {
  uint8_t r = 0;
  int rc = with_register(out, 0x38, &r);
  if (rc == BATT_OK || rc == BATT_ERR_TRANSFER) {
    uint8_t m = r & 0x55;
    *out = (m == 0x01 || m == 0x10 || m == 0x11) ? 0 : (m == 0x04 || m == 0x40 || m == 0x44) ? 1 : 2;
  }
  return rc;
}

extern "C" int batt_status_b_get(uint8_t *out) {
  init();
  if (!g.batteryAvailable) return BATT_ERR_NOT_AVAILABLE;
  if (!out) return BATT_ERR_NULL;
  *out = 0;
  return BATT_OK;
}

extern "C" int batt_status_c_get(uint8_t *out) {
  uint8_t r = 0;
  int rc = with_register(out, 0x3D, &r);
  if (rc == BATT_OK || rc == BATT_ERR_TRANSFER) *out = (r & 0x06) ? 1 : 0;
  return rc;
}

extern "C" int batt_status_d_get(uint8_t *out) {
  DalDeviceHandle *h = nullptr;
  uint32_t chip = 0;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) == DAL_SUCCESS && h) {
    ChipInfo_GetChipId(h, &chip);
    DalDev_Detach(h);
  }
  if (chip == kChipNoBattery) return BATT_ERR_NOT_SUPPORTED;
  uint8_t r = 0;
  int rc = with_register(out, 0x3E, &r);
  if (rc == BATT_OK || rc == BATT_ERR_TRANSFER) {
    uint8_t m = r & 0x0F;
    *out = !g.vbus ? 3 : m == 1 ? 0 : (m == 2 || m == 3) ? 1 : 2;
  }
  return rc;
}

extern "C" uint32_t batt_last_voltage_mv(void) { return g.voltage_mv; }
extern "C" void batt_vbus_note(uint8_t present) { g.vbus = present ? 1 : 0; }
extern "C" void batt_reset_state(void) { g = batt_state{}; }

extern "C" int32_t zubo_BATT_Handler(uint32_t id, uint32_t a1, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (!a1 || !zubo_handles::in_app_memory(a1, 1)) return ZUBO_BATT_ERR_PARAM;
  int (*query)(uint8_t *) = nullptr;
  switch (id) {
  case ZUBO_BATT_LEVEL: query = batt_level_get; break;
  case ZUBO_BATT_CHARGE_STATE: query = batt_charge_state_get; break;
  case ZUBO_BATT_STATUS_A: query = batt_status_a_get; break;
  case ZUBO_BATT_STATUS_B: query = batt_status_b_get; break;
  case ZUBO_BATT_STATUS_C: query = batt_status_c_get; break;
  case ZUBO_BATT_STATUS_D: query = batt_status_d_get; break;
  default: return 0;
  }
  uint8_t value = 0;
  int rc = query(&value);
  if (rc == BATT_OK) vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(a1)), 1, &value, 1);
  switch (rc) {
  case BATT_OK: return 0;
  case BATT_ERR_NOT_SUPPORTED: return ZUBO_BATT_ERR_NOT_SUPPORTED;
  case 15: return ZUBO_BATT_ERR_PARAM;
  case BATT_ERR_NOT_AVAILABLE: return ZUBO_BATT_ERR_NOT_AVAILABLE;
  default: return ZUBO_BATT_ERR;
  }
}
