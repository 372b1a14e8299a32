// The Device object (3): identity, firmware, memory, time and binding read
// from the module; the RTC's time and zone set by a server; reboot,
// factory reset and error-code reset.
#include "ostra_objects.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "efs_types.h"
#include "nimb_appmng.h"
#include "nimb_item.h"
#include "nimb_rtc.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_device_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 3;
constexpr uint32_t kRebootMs = 4000;

struct device_data {
  uint32_t Count;
  int32_t Codes[10];
};

int skip(const ostra_resource_def *r) { return r->Id == 30000 && getClientCustomization() != LWM2M_CUSTOM_VZW; }

const ostra_resource_def kResources[] = {
    {0, "Manufacturer", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {1, "Model", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {2, "Serial Number", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {3, "Firmware Version", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {4, "Reboot", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, 0},
    {5, "FactoryReset", ResourceTypeEnum_TypeNone, 0, 1, Operations_E, 0},
    {6, "AvailablePowerSources", ResourceTypeEnum_TypeInteger, 1, 3, Operations_R, 3},
    {7, "PowerSourceVoltage", ResourceTypeEnum_TypeInteger, 1, 3, Operations_R, 3},
    {8, "PowerSourceCurrent", ResourceTypeEnum_TypeInteger, 1, 3, Operations_R, 3},
    {9, "BatteryLevel", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {10, "MemoryFree", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {11, "ErrorCode", ResourceTypeEnum_TypeInteger, 1, 10, Operations_R, 1},
    {12, "ResetErrorCode", ResourceTypeEnum_TypeNone, 0, 1, Operations_E, 0},
    {13, "CurrentTime", ResourceTypeEnum_TypeTime, 0, 1, Operations_RW, 0},
    {14, "UTCOffset", ResourceTypeEnum_TypeString, 0, 1, Operations_RW, 0},
    {16, "SupportedBindingandModes", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {17, "DeviceType", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {18, "Hardware Version", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {19, "Software Version", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {20, "Battery Status", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {21, "Memory Total", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {30000, "LWM2M_OBJ_DEVICE_CUSTOM_VZW", ResourceTypeEnum_TypeString, 2, 2, Operations_R, 2},
};

int init_cb(void *client, int32_t objectId, int32_t instanceId);

const ostra_object_def kDef = {kObject, "Device", 1, 1, 1, kResources, sizeof kResources / sizeof kResources[0],
                               ostra_device_object_handler, sizeof(device_data), nullptr, skip, init_cb};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_device_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

typedef int32_t (*text_fn)(char *, uint32_t);

int read_text(ostra_tmp_vars *t, text_fn fn, void **data, uint32_t *size) {
  char text[OSTRA_TEXT_SIZE] = {};
  if (fn(text, sizeof text) != 0) return 500;
  return ostra_answer_text(t, text, data, size);
}

int read_memory(ostra_tmp_vars *t, bool total, void **data, uint32_t *size) {
  efs_statvfs_type st = {};
  if (nimb_fs_statvfs("/", &st) != 0) return 500;
  uint32_t blocks = total ? st.f_blocks : st.f_bavail;
  return ostra_answer_int32(t, static_cast<int32_t>((st.f_bsize * blocks) >> 10), data, size);
}

bool vzw() { return getClientCustomization() == LWM2M_CUSTOM_VZW; }

int read_zone(ostra_tmp_vars *t, void **data, uint32_t *size) {
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (fd < 0) {
    LWM2M_ERR("nimb_rtc_open failed");
    return 500;
  }
  nimb_rtc_time tm = {};
  int32_t r = nimb_rtc_ioctl(fd, NIMB_RTC_GET_TIME, &tm);
  nimb_rtc_close(fd);
  if (r != 0) {
    LWM2M_ERR("Error Reading RTC SYSTEM_TIME ");
    return 500;
  }
  int z = tm.zone;
  char text[32];
  int h = z / 4, m = (z % 4) * 15;
  snprintf(text, sizeof text, vzw() ? "UTC%c%02d:%02d" : "%c%02d:%02d", z < 0 ? '-' : '+', h < 0 ? -h : h,
           m < 0 ? -m : m);
  return ostra_answer_text(t, text, data, size);
}

int read_time(ostra_tmp_vars *t, void **data, uint32_t *size) {
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (fd < 0) {
    LWM2M_ERR("nimb_rtc_open failed");
    return 500;
  }
  uint32_t s = 0;
  int32_t r = nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, &s);
  nimb_rtc_close(fd);
  if (r != 0) {
    LWM2M_ERR("Error Reading RTC TIMEVAL");
    return 500;
  }
  return ostra_answer_int64(t, static_cast<int64_t>(s), data, size);
}

int do_read(ostra_tmp_vars *t, MgmtInstance *rec, int32_t r, int32_t ri, void **data, uint32_t *size) {
  lwm2m_client_config *cfg = getClientConfig();
  switch (r) {
  case 0: return read_text(t, ostra_lwm2m_utils_get_manufacturer, data, size);
  case 1: return read_text(t, ostra_lwm2m_utils_get_model, data, size);
  case 2: return read_text(t, ostra_lwm2m_utils_get_imei, data, size);
  case 3: return read_text(t, ostra_lwm2m_utils_get_fw_version, data, size);
  case 18: return read_text(t, ostra_lwm2m_utils_get_hw_version, data, size);
  case 10: return read_memory(t, false, data, size);
  case 21: return read_memory(t, true, data, size);
  case 11: {
    auto *d = static_cast<device_data *>(rec->PrivateData);
    int32_t i = ri < 0 ? 0 : ri;
    if (!d || i >= 10 || d->Codes[i] < 0 || d->Codes[i] > 8) return 500;
    return ostra_answer_int32(t, d->Codes[i], data, size);
  }
  case 13: return read_time(t, data, size);
  case 14: return read_zone(t, data, size);
  case 16:
  case 17:
    if (!cfg) return 500;
    return ostra_answer_text(t, r == 16 ? cfg->dm_binding_mode : cfg->misc_dev_type, data, size);
  case 19:
    if (!cfg || getClientCustomization() == LWM2M_CUSTOM_ATT) return read_text(t, ostra_lwm2m_utils_get_svn, data, size);
    return read_text(t, ostra_lwm2m_utils_get_sw_version, data, size);
  case 30000: {
    if (!vzw()) return 500;
    if (ri == 0) {
      char iccid[21] = {};
      size_t n = ostra_lwm2m_utils_get_iccid(iccid) == 0 ? strlen(iccid) : 0;
      return n >= 1 && n <= 20 ? ostra_answer_text(t, iccid, data, size) : 500;
    }
    int32_t status = 0;
    if (ri != 1 || ostra_lwm2m_utils_get_reg_status(&status) != 0) return 500;
    if (status == 1) return ostra_answer_text(t, "Home", data, size);
    if (status == 5) return ostra_answer_text(t, "Roaming", data, size);
    return 500;
  }
  default: return 500;  // 6, 7, 8, 9 and 20 are the value store's
  }
}

int write_time(ostra_tmp_vars *t, const void *value, uint32_t length, bool *changed) {
  if (length > 8) return 500;
  int64_t v = 0;
  if (ostra_value_int64(value, length, &v) != 0) return 500;
  t->Int64 = v;
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (fd < 0) {
    LWM2M_ERR("Write of resource %d failed. INVALID HANDLE", 13);
    return 500;
  }
  uint32_t s = static_cast<uint32_t>(v);
  int32_t r = nimb_rtc_ioctl(fd, NIMB_RTC_SET_SECONDS, &s);
  nimb_rtc_close(fd);
  if (r != 0) {
    LWM2M_ERR("Write of resource %d failed.", 13);
    return 500;
  }
  *changed = true;
  return 204;
}

int write_zone(const void *value, uint32_t length, bool *changed) {
  char text[OSTRA_TEXT_SIZE];
  memcpy(text, value, length);
  text[length] = 0;
  int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (fd < 0) {
    LWM2M_ERR("Write of resource %d failed. INVALID HANDLE", 14);
    return 500;
  }
  nimb_rtc_time tm = {};
  if (nimb_rtc_ioctl(fd, NIMB_RTC_GET_TIME, &tm) != 0) {
    nimb_rtc_close(fd);
    LWM2M_ERR("Write of resource %d failed. No valid data read.", 14);
    return 500;
  }
  char sign = 0;
  int h = 0, m = -1, tail = 0;
  int got = sscanf(text, vzw() ? "UTC%c%d:%d%n" : "%c%d:%d%n", &sign, &h, &m, &tail);
  // The whole text must be the zone: "+05:30x" is no zone.
  if (got != 3 || text[tail] != 0 || (sign != '+' && sign != '-') || h < -24 || h > 24 || m < 0 || m % 15 != 0 ||
      m >= 60) {
    nimb_rtc_close(fd);
    LWM2M_ERR("Write of resource %d failed. Wrong UTC settings.", 14);
    return 400;
  }
  if (sign == '-') h = -h, m = -m;
  tm.zone = static_cast<int16_t>(4 * h + m / 15);
  int32_t r = nimb_rtc_ioctl(fd, NIMB_RTC_SET_TIME, &tm);
  nimb_rtc_close(fd);
  if (r != 0) {
    LWM2M_ERR("Write of resource %d failed.", 14);
    return 500;
  }
  *changed = true;
  return 204;
}

void reboot_cb(nimb_hw_timer_t, uint32_t) {
  LWM2M_LOG("Reboot scheduled from server");
  nimb_sys_reboot();
}

nimb_hw_timer_t g_reboot_timer;

int factory_reset(void) {
  const char *folder = getTaskCustomizationName(0);
  if (!folder || !folder[0] || strcmp(folder, "---") == 0) {
    LWM2M_ERR("error in task dir path retrieving");
    return 500;
  }
  char path[56];
  if (snprintf(path, sizeof path, "%s/%s/%s", "lwm2m", folder, "factoryReset") >= static_cast<int>(sizeof path))
    return 500;
  if (ostra_lwm2m_utils_files_exists(path) != 0 && ostra_lwm2m_utils_files_createFile(path) != 0) {
    LWM2M_ERR("Failure when creating the Factory Reset file marker");
    return 500;
  }
  return ostra_device_object_schedule_reboot() == 0 ? 200 : 500;
}

}  // namespace

extern "C" {

void ostra_device_object_define(Lwm2mStaticClient *client) {
  ostra_object_define(client, &kDef);
  // Power sources and battery are the value store's (the start-up gives
  // them); the handler would refuse them.
  Lwm2mCore *core = StaticClient_GetCore(client);
  for (int32_t r : {6, 7, 8, 9, 20})
    if (ResourceDefinition *d = core ? definition_lookup_resource(core->Data.Definitions, kObject, r) : nullptr)
      d->Live = 0;
}

int32_t ostra_device_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_device_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_device_object_create_instance(client, instanceId);
}

int32_t ostra_device_object_create_default(Lwm2mStaticClient *client) {
  if (ostra_device_object_create_instance(client, 0) != 0) return -1;
  // The values of the module that no service measures: three power
  // sources, a full battery, the device type, battery status normal.
  Lwm2mCore *core = StaticClient_GetCore(client);
  const int64_t zero = 0, full = 100;
  for (int32_t r = 6; r <= 8; ++r)
    for (int32_t ri = 0; ri < 3; ++ri) {
      store_create_resource(core->Data.Store, kObject, 0, r);
      bool changed = false;
      store_set_value(core->Data.Store, kObject, 0, r, ri, 8, &zero, 0, 8, &changed);
    }
  for (auto [r, v] : {std::pair<int32_t, const int64_t *>{9, &full}, {20, &zero}}) {
    store_create_resource(core->Data.Store, kObject, 0, r);
    bool changed = false;
    store_set_value(core->Data.Store, kObject, 0, r, 0, 8, v, 0, 8, &changed);
  }
  return 0;
}

int32_t ostra_device_object_schedule_reboot(void) {
  if (g_reboot_timer) return 0;  // one is on its way
  if (ostra_lwm2m_utils_tmr_start(&g_reboot_timer, kRebootMs, reboot_cb, 0) != 0) {
    g_reboot_timer = nullptr;
    return 1;
  }
  if (getTaskStateMachine()) {
    auto *info = static_cast<uint8_t *>(nimb_os_calloc(1, 20));
    if (info) {
      info[0] = 1;  // device reboot
      memcpy(info + 4, &kRebootMs, 4);
      if (ostra_lwm2m_primitive_send(getTaskIdentifier(0), OSTRA_INFO_IND, info) != 0) nimb_os_free(info);
    }
  }
  return 0;
}

int ostra_device_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int c = ostra_object_common_ops(client, &kDef, operation, instanceId, "Device")) return c;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, rec, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !*data || !changed || *size >= 255) return 500;
    if (resourceId == 13) return write_time(t, *data, *size, changed);
    if (resourceId == 14) return write_zone(*data, *size, changed);
    return 500;
  case OstraOp_Execute:
    LWM2M_LOG("Executing resource: %d", static_cast<int>(resourceId));
    if (resourceId == 4) {
      if (ostra_device_object_schedule_reboot() == 0) return 200;
      LWM2M_ERR("error while triggering a module reboot");
      return 500;
    }
    if (resourceId == 5) return factory_reset();
    if (resourceId == 12) {
      auto *d = static_cast<device_data *>(rec->PrivateData);
      if (!d) return 500;
      memset(d, 0, sizeof *d);
      return 200;
    }
    return 500;
  default: return 500;
  }
}

// Tests: no reboot pending.
void ostra_device_object_reset_state(void) { g_reboot_timer = nullptr; }

}  // extern "C"
