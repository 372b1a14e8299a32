// The device object (3): one instance with the module's identity texts (the
// modem's, or an application's, kept in "/datatx/lwm2m/device_obj_pr"),
// memory, battery, error codes, time and timezone, and the reboot, factory
// reset and reset-error-code executions.
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "batt.h"
#include "efs.h"
#include "iotapp_nexo.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_obj_app_records.h"
#include "lwm2m_service.h"
#include "memheap.h"
#include "time_genoff.h"
#include "time_jul.h"
#include "vekt.h"

#define DEV_FILE "lwm2m_obj_device.c"
#define DLOG(level, ...) lwm2m_log(DEV_FILE, __LINE__, level, __VA_ARGS__)
#define NULL_ARG(fn) DLOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", fn, DEV_FILE)

lwm2m_device_sources_t lwm2m_device_sources;
// The client configuration's battery_level_threshold key sets it at start.
uint8_t lwm2m_battery_level_threshold = 20;
uint32_t lwm2m_low_memory_threshold = 0;
int32_t lwm2m_low_signal_threshold = -80;

namespace {

const char kPlaceholder[] = " ";
char *placeholder() { return const_cast<char *>(kPlaceholder); }

// Made by whichever thread asks first, an application's or the client's.
// Two first callers at once may both create it: the kernel refuses the
// second create of a mutex already on its list, so both take the one mutex.
vekt_mutex_t g_ext_mutex;
std::atomic<bool> g_ext_mutex_ready{false};
void ext_lock() {
  if (!g_ext_mutex_ready.load(std::memory_order_acquire)) {
    vekt_pimutex_init(&g_ext_mutex);
    g_ext_mutex_ready.store(true, std::memory_order_release);
  }
  vekt_pimutex_lock(&g_ext_mutex);
}
void ext_unlock() { vekt_pimutex_unlock(&g_ext_mutex); }

timer_type g_battery_timer, g_time_timer, g_memory_timer;
bool g_timers_defined = false;

// Resource ids of the texts.
constexpr uint16_t kTextRes[DEVICE_TXT_COUNT] = {2, 18, 19, 3, 0, 17, 1};
// The order of the persistence file's records.
constexpr int kFileOrder[DEVICE_TXT_COUNT] = {DEVICE_TXT_SERIAL,     DEVICE_TXT_MANUFACTURER, DEVICE_TXT_MODEL,
                                              DEVICE_TXT_HW_VERSION, DEVICE_TXT_SW_VERSION,   DEVICE_TXT_FW_VERSION,
                                              DEVICE_TXT_DEVICE_TYPE};
const char *const kLoadLog[DEVICE_TXT_COUNT] = {
    "load_device_persistent_info serial_no=%s\n",  "load_device_persistent_info hw_version=%s\n",
    "load_device_persistent_info sw_version=%s\n", "load_device_persistent_info fm_version=%s\n",
    "load_device_persistent_info mnfctre_code=%s\n", "load_device_persistent_info device_type=%s\n",
    "load_device_persistent_info model_no=%s\n"};

int text_index(uint16_t res) {
  for (int k = 0; k < DEVICE_TXT_COUNT; k++)
    if (kTextRes[k] == res) return k;
  return -1;
}

void free_text(device_instance *d, int k) {
  if (d->text[k] != nullptr && d->text[k] != kPlaceholder) lwm2m_free(d->text[k]);
  d->text[k] = placeholder();
}

struct tz_row {
  char offset[7];
  char name[25];
};
const tz_row kStandard[] = {
    {"-11:00", "Pacific/Midwayk"},      {"-10:00", "America/Adak"},         {"-09:30", "Pacific/Marquesas"},
    {"-09:00", "America/Anchorage"},    {"-08:00", "America/Los_Angeles"},  {"-07:00", "America/Mazatlan"},
    {"-06:00", "America/Mexico_city"},  {"-05:00", "America/New_York"},     {"-04:00", "America/Montserrat"},
    {"-03:30", "America/St_Johns"},     {"-03:00", "America/Montevideo"},   {"-02:00", "America/Noronha"},
    {"-01:00", "America/Scoresbysund"}, {"+00:00", "Africa/Abidjan"},       {"+01:00", "Africa/Algiers"},
    {"+02:00", "Africa/cairo"},         {"+03:00", "Africa/Addis_Ababa"},   {"+03:30", "Asia/Tehran"},
    {"+04:00", "Asia/Dubai"},           {"+04:30", "Asia/Kathmandu"},       {"+05:00", "Asia/Karachi"},
    {"+05:30", "Asia/kolkata"},         {"+05:45", "Asia/Kathmandu"},       {"+06:00", "Asia/Kashgar"},
    {"+06:30", "Asia/Rangoon"},         {"+07:00", "Asia/Bangkok"},         {"+08:00", "Asia/Macao"},
    {"+08:30", "Asia/Pyongyang"},       {"+08:45", "Australia/Eucla"},      {"+09:00", "Asia/chaita"},
    {"+09:30", "Australia/Adelaide"},   {"+10:00", "Australia/Hobart"},     {"+10:30", "Australia/Lord_Howe"},
    {"+11:00", "Antartica/Casey"},      {"+12:00", "Antarctica/McMurdo"},   {"+12:45", "Pacific/Chatham"},
    {"+13:00", "Pacific/Apia"},         {"+14:00", "Pacific/Kiritimati"}};
const tz_row kDaylight[] = {
    {"-11:00", "Pacific/Midwayk"},      {"-10:00", "Pacific/Honolulu"},    {"-09:30", "Pacific/Marquesas"},
    {"-09:00", "America/Adak"},         {"-08:00", "America/Anchorage"},   {"-07:00", "America/Los_Angeles"},
    {"-06:00", "America/Mazatlan"},     {"-05:00", "America/New_York"},    {"-04:00", "America/Montserrat"},
    {"-03:00", "America/Montevideo"},   {"-02:30", "America/St_Johns"},    {"-02:00", "America/Noronha"},
    {"-01:00", "America/Scoresbysund"}, {"+00:00", "Africa/Abidjan"},      {"+01:00", "Africa/Algiers"},
    {"+02:00", "Africa/cairo"},         {"+03:00", "Africa/Addis_Ababa"},  {"+04:00", "Asia/Dubai"},
    {"+04:30", "Asia/Kathmandu"},       {"+05:00", "Asia/Karachi"},        {"+05:30", "Asia/kolkata"},
    {"+05:45", "Asia/Kathmandu"},       {"+06:00", "Asia/Kashgar"},        {"+06:30", "Asia/Rangoon"},
    {"+07:00", "Asia/Bangkok"},         {"+08:00", "Asia/Macao"},          {"+08:30", "Asia/Pyongyang"},
    {"+08:45", "Australia/Eucla"},      {"+09:00", "Asia/chita"},          {"+10:00", "Australia/Brisbane"},
    {"+10:30", "Australia/Adelaide"},   {"+11:00", "Australia/Hobart"},    {"+12:00", "Pacific/Tarawa"},
    {"+13:00", "Antarctica/McMurdo"},   {"+13:45", "Pacific/Chatham"},     {"+14:00", "Pacific/Apia"}};

void default_heap_stats(uint32_t *freeBytes, uint32_t *totalBytes) {
  memheap_stats_type st{};
  memheap_get_stats(sysheap_get(), &st);
  *freeBytes = st.free_bytes;
  *totalBytes = st.total_bytes;
}

void default_set_time(uint32_t secs) {
  time_julian_type j{};
  time_jul_from_secs(secs, &j);
  time_set_julian(&j);
}

void refresh_memory(device_instance *d) {
  uint32_t f = 0, t = 0;
  if (lwm2m_device_sources.heap_stats != nullptr) lwm2m_device_sources.heap_stats(&f, &t);
  d->memFree = f / 1024u;
  d->memTotal = t / 1024u;
}

int read_battery(uint8_t *level) {
  if (lwm2m_device_sources.battery_level == nullptr) return BATT_ERR_NOT_AVAILABLE;
  return lwm2m_device_sources.battery_level(level);
}

device_instance *instance_of(lwm2m_object_t *o, uint16_t id) {
  return reinterpret_cast<device_instance *>(lwm2m_list_find(o->instanceList, id));
}

// Steps 5 to 8 of the construction: the figures, the modem's texts for
// those no application set, the offset and the battery.
void fill_instance(device_instance *d) {
  refresh_memory(d);
  d->errorCode = 0;
  d->currentTime = time_get_secs();
  for (int k = 0; k < DEVICE_TXT_COUNT; k++) {
    if (k == DEVICE_TXT_DEVICE_TYPE) continue;
    if (d->appSet[k] && d->text[k] != nullptr) continue;
    char *(*src)(void) = lwm2m_device_sources.text[k];
    char *t = src != nullptr ? src() : nullptr;
    if (t != nullptr) {
      d->text[k] = lwm2m_strdup(t);
      free(t);  // the modem clients' texts come from the C heap
    }
    if (d->text[k] == nullptr) d->text[k] = placeholder();
  }
  device_update_utc_offset(d);
  d->batteryStatus = 0;
  uint8_t level = 0;
  const int rc = read_battery(&level);
  if (rc == BATT_OK) {
    d->batteryLevel = level;
    d->batteryStatus = level < lwm2m_battery_level_threshold ? 4 : 0;
  } else if (rc == BATT_ERR_NOT_AVAILABLE) {
    d->batteryStatus = 5;
  } else {
    DLOG(LWM2M_LOG_ERROR, "battery_level fetch failed\n %d err ", rc);
  }
  if (!d->appSet[DEVICE_TXT_DEVICE_TYPE] || d->text[DEVICE_TXT_DEVICE_TYPE] == nullptr) {
    d->text[DEVICE_TXT_DEVICE_TYPE] = lwm2m_strdup("Smart Device");
    if (d->text[DEVICE_TXT_DEVICE_TYPE] == nullptr) d->text[DEVICE_TXT_DEVICE_TYPE] = placeholder();
  }
}

void free_instance(device_instance *d) {
  if (d == nullptr) return;
  for (int k = 0; k < DEVICE_TXT_COUNT; k++)
    if (d->text[k] != nullptr && d->text[k] != kPlaceholder) lwm2m_free(d->text[k]);
  ext_lock();
  while (d->extDevInfo != nullptr) {
    device_ext_info *n = d->extDevInfo->next;
    lwm2m_free(d->extDevInfo);
    d->extDevInfo = n;
  }
  ext_unlock();
  lwm2m_free(d);
}

void stop_timers() {
  if (!g_timers_defined) return;
  timer_undef(&g_battery_timer);
  timer_undef(&g_time_timer);
  timer_undef(&g_memory_timer);
  g_timers_defined = false;
}

void define_timers() {
  if (g_timers_defined) return;
  g_timers_defined =
      timer_def(&g_battery_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(device_battery_timer_cb),
                0) == TIMER_OK &&
      timer_def(&g_time_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(device_time_timer_cb), 0) ==
          TIMER_OK &&
      timer_def(&g_memory_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(device_memory_timer_cb),
                0) == TIMER_OK;
  if (!g_timers_defined) DLOG(LWM2M_LOG_ERROR, "device refresh timers not defined\n");
}

// Resource 11: the error codes present, in their order; none is one 0.
uint8_t error_codes(device_instance *d, lwm2m_data_t *v) {
  int64_t codes[4];
  int n = 0;
  if (d->errorCode != 0) codes[n++] = d->errorCode;
  uint32_t f = 0, t = 0;
  if (lwm2m_device_sources.heap_stats != nullptr) lwm2m_device_sources.heap_stats(&f, &t);
  if (f < lwm2m_low_memory_threshold) codes[n++] = 5;
  if (lwm2m_device_sources.signal_strength != nullptr &&
      lwm2m_device_sources.signal_strength("4G Signal Strength") < lwm2m_low_signal_threshold)
    codes[n++] = 4;
  uint8_t level = 0;
  const int rc = read_battery(&level);
  if (rc != BATT_OK && rc != BATT_ERR_NOT_AVAILABLE) {
    DLOG(LWM2M_LOG_ERROR, "battery_level fetch failed\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (rc == BATT_OK && level < lwm2m_battery_level_threshold) codes[n++] = 1;
  if (n == 0) codes[n++] = 0;
  lwm2m_data_t *c = lwm2m_data_new(n);
  if (c == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  for (int k = 0; k < n; k++) {
    c[k].id = static_cast<uint16_t>(k);
    lwm2m_data_encode_int(codes[k], &c[k]);
  }
  lwm2m_data_include(c, static_cast<size_t>(n), v);
  return COAP_205_CONTENT;
}

uint8_t ext_links(device_instance *d, lwm2m_data_t *v, uint16_t resInst) {
  ext_lock();
  int n = 0;
  for (device_ext_info *e = d->extDevInfo; e != nullptr; e = e->next) n++;
  uint8_t rc = COAP_205_CONTENT;
  if (resInst != LWM2M_NO_RES_INST) {
    device_ext_info *e = d->extDevInfo;
    for (int k = 0; e != nullptr && k < resInst; k++) e = e->next;
    if (e == nullptr && !(n == 0 && resInst == 0)) {
      rc = COAP_404_NOT_FOUND;
    } else {
      lwm2m_data_t *c = lwm2m_data_new(1);
      if (c == nullptr) {
        rc = COAP_500_INTERNAL_SERVER_ERROR;
      } else {
        c[0].id = resInst;
        lwm2m_data_encode_objlink(e != nullptr ? e->link : 0xFFFFFFFFu, &c[0]);
        lwm2m_data_include(c, 1, v);
      }
    }
  } else {
    const int count = n == 0 ? 1 : n;
    lwm2m_data_t *c = lwm2m_data_new(count);
    if (c == nullptr) {
      rc = COAP_500_INTERNAL_SERVER_ERROR;
    } else {
      if (n == 0) {
        lwm2m_data_encode_objlink(0xFFFFFFFFu, &c[0]);
      } else {
        int k = 0;
        for (device_ext_info *e = d->extDevInfo; e != nullptr; e = e->next, k++) {
          c[k].id = static_cast<uint16_t>(k);
          lwm2m_data_encode_objlink(e->link, &c[k]);
        }
      }
      lwm2m_data_include(c, static_cast<size_t>(count), v);
    }
  }
  ext_unlock();
  return rc;
}

uint8_t prv_set_value(lwm2m_data_t *v, device_instance *d, uint16_t resInst, lwm2m_server_t *server,
                      bool appRead = false) {
  if (v == nullptr || d == nullptr) {
    NULL_ARG("prv_set_value");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  const int k = text_index(v->id);
  if (k >= 0) {
    lwm2m_data_encode_string(d->text[k] != nullptr ? d->text[k] : kPlaceholder, v);
    return COAP_205_CONTENT;
  }
  switch (v->id) {
    case 4:
    case 5:
    case 12: return COAP_405_METHOD_NOT_ALLOWED;
    case 9: {
      uint8_t level = 0;
      const int rc = read_battery(&level);
      if (rc == BATT_ERR_NOT_AVAILABLE) {
        level = 0;
      } else if (rc != BATT_OK) {
        DLOG(LWM2M_LOG_ERROR, "battery_level fetch failed : %d err\n", rc);
        return COAP_500_INTERNAL_SERVER_ERROR;
      }
      d->batteryLevel = level;
      lwm2m_data_encode_int(level, v);
      return COAP_205_CONTENT;
    }
    case 10:
      refresh_memory(d);
      lwm2m_data_encode_int(static_cast<int64_t>(d->memFree), v);
      return COAP_205_CONTENT;
    case 21:
      refresh_memory(d);
      lwm2m_data_encode_int(static_cast<int64_t>(d->memTotal), v);
      return COAP_205_CONTENT;
    case 11: return error_codes(d, v);
    case 13: lwm2m_data_encode_int(static_cast<int64_t>(lwm2m_gettime()) + LWM2M_GPS_TO_UNIX_OFFSET, v); return COAP_205_CONTENT;
    case 14:
      device_update_utc_offset(d);
      lwm2m_data_encode_string(d->utcOffset, v);
      return COAP_205_CONTENT;
    case 15:
      device_update_utc_offset(d);
      lwm2m_data_encode_string(d->timezone, v);
      return COAP_205_CONTENT;
    case 16: {
      // An application's read has no requesting server: the client's own
      // version stands for it.
      float version = 0;
      if (server != nullptr)
        version = server->version;
      else if (appRead)
        version = lwm2m_config.VERSION;
      else
        return COAP_500_INTERNAL_SERVER_ERROR;
      lwm2m_data_encode_string(version < 1.05f ? "UQS" : "UN", v);
      return COAP_205_CONTENT;
    }
    case 20: {
      uint8_t level = 0;
      const int rc = read_battery(&level);
      if (rc == BATT_ERR_NOT_AVAILABLE) {
        DLOG(LWM2M_LOG_INFO, "battery not present \n");
        d->batteryStatus = 5;
      } else if (rc != BATT_OK) {
        DLOG(LWM2M_LOG_ERROR, "battery_level fetch failed\n");
        return COAP_500_INTERNAL_SERVER_ERROR;
      } else {
        d->batteryStatus = level == 0 ? 5 : level < lwm2m_battery_level_threshold ? 4 : 0;
      }
      lwm2m_data_encode_int(d->batteryStatus, v);
      return COAP_205_CONTENT;
    }
    case 22: return ext_links(d, v, resInst);
    default: return COAP_404_NOT_FOUND;
  }
}

constexpr uint16_t kReadIds[] = {0, 1, 2, 3, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 17, 21, 22};
constexpr uint16_t kDiscoverIds[] = {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 17, 21, 22};

uint8_t prv_device_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                        uint16_t resInstId, lwm2m_server_t *server) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_device_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_instance *d = instanceId == 0 ? instance_of(object, 0) : nullptr;
  if (d == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    const int n = static_cast<int>(sizeof kReadIds / sizeof kReadIds[0]);
    *dataArray = lwm2m_data_new(n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int k = 0; k < n; k++) (*dataArray)[k].id = kReadIds[k];
  }
  for (int k = 0; k < *numData; k++) {
    const uint8_t rc = prv_set_value(&(*dataArray)[k], d, resInstId, server);
    if (rc != COAP_205_CONTENT) return rc;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_device_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_device_discover");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_instance *d = instanceId == 0 ? instance_of(object, 0) : nullptr;
  if (d == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    const int n = static_cast<int>(sizeof kDiscoverIds / sizeof kDiscoverIds[0]);
    *dataArray = lwm2m_data_new(n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int k = 0; k < n; k++) (*dataArray)[k].id = kDiscoverIds[k];
  }
  for (int k = 0; k < *numData; k++) {
    lwm2m_data_t *v = &(*dataArray)[k];
    bool known = false;
    for (uint16_t id : kDiscoverIds) known = known || id == v->id;
    if (!known) return COAP_404_NOT_FOUND;
    if (v->id == 11 || v->id == 22) {
      lwm2m_data_t tmp{};
      tmp.id = v->id;
      uint32_t count = 0;
      if (prv_set_value(&tmp, d, LWM2M_NO_RES_INST, nullptr) == COAP_205_CONTENT &&
          tmp.type == LWM2M_TYPE_MULTIPLE_RESOURCE)
        count = tmp.value.asChildren.count;
      if (tmp.type == LWM2M_TYPE_MULTIPLE_RESOURCE)
        lwm2m_data_free(static_cast<int>(tmp.value.asChildren.count), tmp.value.asChildren.array);
      v->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      v->value.asChildren.count = count;
      v->value.asChildren.array = nullptr;
    }
  }
  return COAP_205_CONTENT;
}

uint8_t prv_device_check_write(uint16_t, int numData, lwm2m_data_t *data, lwm2m_object_t *object, uint32_t origin) {
  if (data == nullptr || object == nullptr) {
    DLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  for (int k = 0; k < numData; k++) {
    const uint16_t id = data[k].id;
    if (id == 13 || id == 14 || id == 15 || origin != 0) continue;
    DLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for resource id %d\n", id);
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  return COAP_204_CHANGED;
}

uint8_t prv_device_write_resources(lwm2m_object_t *object, int numData, lwm2m_data_t *data, uint16_t, uint32_t) {
  if (object == nullptr || data == nullptr) {
    NULL_ARG("prv_device_write_resources");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_instance *d = instance_of(object, 0);
  if (d == nullptr) return COAP_404_NOT_FOUND;
  uint8_t rc = COAP_204_CHANGED;
  for (int k = 0; k < numData && rc == COAP_204_CHANGED; k++) {
    const uint16_t id = data[k].id;
    if (id == 13) {
      int64_t v = 0;
      if (lwm2m_data_decode_int(&data[k], &v) != 1) return COAP_400_BAD_REQUEST;
      // Above 2^32 seconds the clock cannot hold it.
      if (v < static_cast<int64_t>(LWM2M_GPS_TO_UNIX_OFFSET) ||
          v - LWM2M_GPS_TO_UNIX_OFFSET > static_cast<int64_t>(UINT32_MAX)) {
        DLOG(LWM2M_LOG_ERROR, "Given time value is less than standard gps to unix offset value\n");
        return COAP_400_BAD_REQUEST;
      }
      d->currentTime = v;
      if (lwm2m_device_sources.set_time != nullptr)
        lwm2m_device_sources.set_time(static_cast<uint32_t>(v - LWM2M_GPS_TO_UNIX_OFFSET));
      d->currentTime = time_get_secs();
    } else if (id <= 5 || (id >= 9 && id <= 22)) {
      if (numData == 1) rc = COAP_405_METHOD_NOT_ALLOWED;
    } else {
      if (numData == 1) rc = COAP_404_NOT_FOUND;
    }
  }
  return rc;
}

uint8_t prv_device_write(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                         uint16_t resInstId, uint32_t origin, uint32_t writeKind) {
  if (data == nullptr || object == nullptr) {
    NULL_ARG("prv_device_write");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instanceId != 0 || instance_of(object, 0) == nullptr) return COAP_404_NOT_FOUND;
  const uint8_t rc = prv_device_check_write(instanceId, numData, data, object, origin);
  if (rc != COAP_204_CHANGED) {
    DLOG(LWM2M_LOG_ERROR, "Write operation failed due to write on Readable resource. \n");
    return rc;
  }
  return prv_device_write_resources(object, numData, data, resInstId, writeKind);
}

uint8_t prv_device_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *, int, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_device_execute");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_instance *d = instanceId == 0 ? instance_of(object, 0) : nullptr;
  if (d == nullptr) return COAP_404_NOT_FOUND;
  switch (resourceId) {
    case 4:
      stop_timers();
      DLOG(LWM2M_LOG_INFO, "REBOOT\n");
      lwm2m_raise_signal(LWM2M_SIG_REBOOT);
      return COAP_204_CHANGED;
    case 5:
      stop_timers();
      lwm2m_raise_signal(LWM2M_SIG_FACTORY_RESET);
      DLOG(LWM2M_LOG_INFO, "FACTORY RESET\n");
      return COAP_204_CHANGED;
    case 12:
      DLOG(LWM2M_LOG_INFO, "RESET ERROR CODE\n");
      d->errorCode = 0;
      return COAP_204_CHANGED;
    default:
      if (resourceId <= 3 || resourceId == 9 || resourceId == 10 || (resourceId >= 13 && resourceId <= 22))
        return COAP_405_METHOD_NOT_ALLOWED;
      return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_device_create(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                          uint32_t origin) {
  if (object == nullptr || (numData > 0 && data == nullptr)) {
    DLOG(LWM2M_LOG_ERROR, "Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (object->instanceList != nullptr) {
    DLOG(LWM2M_LOG_ERROR, "Device object instance already exist\n");
    return COAP_400_BAD_REQUEST;
  }
  if (origin == 0) {
    for (uint16_t must : {static_cast<uint16_t>(11), static_cast<uint16_t>(16)}) {
      bool found = false;
      for (int k = 0; k < numData; k++) found = found || data[k].id == must;
      if (!found) {
        DLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for mandatory resource id %d \n", must);
        return COAP_400_BAD_REQUEST;
      }
    }
  }
  if (numData > 0 && prv_device_check_write(instanceId, numData, data, object, 1) != COAP_204_CHANGED) {
    DLOG(LWM2M_LOG_ERROR, "LWM2M_LOG :Creating instance failed \n");
    return COAP_400_BAD_REQUEST;
  }
  auto *d = static_cast<device_instance *>(lwm2m_calloc(1, sizeof(device_instance)));
  if (d == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  d->instanceId = instanceId;
  fill_instance(d);
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(d));
  uint8_t rc = COAP_204_CHANGED;
  if (numData > 0) rc = prv_device_write_resources(object, numData, data, LWM2M_NO_RES_INST, 2);
  if (rc != COAP_204_CHANGED) {
    lwm2m_list_t *removed = nullptr;
    object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
    free_instance(d);
    return COAP_400_BAD_REQUEST;
  }
  efs_unlink(DEVICE_OBJ_DELETE_FILE);
  return COAP_201_CREATED;
}

}  // namespace

extern "C" {

void lwm2m_device_sources_defaults(void) {
  lwm2m_device_sources = lwm2m_device_sources_t{};
  lwm2m_device_sources.text[DEVICE_TXT_SERIAL] = get_device_serial_number;
  lwm2m_device_sources.text[DEVICE_TXT_HW_VERSION] = get_device_hw_version;
  lwm2m_device_sources.text[DEVICE_TXT_SW_VERSION] = get_device_sw_version;
  lwm2m_device_sources.text[DEVICE_TXT_FW_VERSION] = get_device_fw_version;
  lwm2m_device_sources.text[DEVICE_TXT_MANUFACTURER] = get_device_manufacturer;
  lwm2m_device_sources.text[DEVICE_TXT_MODEL] = get_device_model_number;
  lwm2m_device_sources.battery_level = batt_level_get;
  lwm2m_device_sources.signal_strength = nas_get_signal_strength;
  lwm2m_device_sources.network_time = nexo_nas_get_network_time;
  lwm2m_device_sources.heap_stats = default_heap_stats;
  lwm2m_device_sources.set_time = default_set_time;
}

lwm2m_object_t *object_device_new(void) {
  if (lwm2m_device_sources.heap_stats == nullptr) lwm2m_device_sources_defaults();
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 3;
  o->readFunc = prv_device_read;
  o->discoverFunc = prv_device_discover;
  o->writeFunc = prv_device_write;
  o->executeFunc = prv_device_execute;
  o->createFunc = prv_device_create;
  o->setValueFunc = reinterpret_cast<void *>(device_app_set);
  o->getValueFunc = reinterpret_cast<void *>(device_app_get);
  efs_stat_type st{};
  if (efs_stat(DEVICE_OBJ_DELETE_FILE, &st) != 0) {
    auto *d = static_cast<device_instance *>(lwm2m_calloc(1, sizeof(device_instance)));
    if (d == nullptr) {
      lwm2m_free(o);
      return nullptr;
    }
    device_load_persistence(d);
    fill_instance(d);
    o->instanceList = lwm2m_list_add(o->instanceList, reinterpret_cast<lwm2m_list_t *>(d));
  }
  define_timers();
  return o;
}

void free_object_device(lwm2m_object_t *object) {
  if (object == nullptr) return;
  stop_timers();
  // Detached under the device mutex: an application dropping its link finds
  // the instance whole or not at all.
  ext_lock();
  lwm2m_list_t *list = object->instanceList;
  object->instanceList = nullptr;
  ext_unlock();
  while (list != nullptr) {
    lwm2m_list_t *n = list->next;
    free_instance(reinterpret_cast<device_instance *>(list));
    list = n;
  }
  lwm2m_free(object);
}

uint8_t device_change(lwm2m_data_t *value, lwm2m_object_t *object) {
  if (value == nullptr || object == nullptr) {
    NULL_ARG("device_change");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_instance *d = instance_of(object, 0);
  if (d == nullptr) return COAP_404_NOT_FOUND;
  int64_t v = 0;
  switch (value->id) {
    case 9:
      if (lwm2m_data_decode_int(value, &v) != 1 || v < 0 || v > 100 || v == d->batteryLevel)
        return COAP_400_BAD_REQUEST;
      d->batteryLevel = static_cast<uint8_t>(v);
      DLOG(LWM2M_LOG_INFO, "Battery Value changed\n");
      return COAP_204_CHANGED;
    case 10:
    case 21: {
      uint64_t &figure = value->id == 10 ? d->memFree : d->memTotal;
      if (lwm2m_data_decode_int(value, &v) != 1 || v < 0) return COAP_400_BAD_REQUEST;
      if (static_cast<uint64_t>(v) == figure) return COAP_400_BAD_REQUEST;
      figure = static_cast<uint64_t>(v);
      DLOG(LWM2M_LOG_INFO, value->id == 10 ? " memory free Value changed\n" : "Total free Value changed\n");
      return COAP_204_CHANGED;
    }
    case 11:
      if (lwm2m_data_decode_int(value, &v) != 1) return COAP_400_BAD_REQUEST;
      d->errorCode = v;
      return COAP_204_CHANGED;
    default: return COAP_405_METHOD_NOT_ALLOWED;
  }
}

int device_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *object) {
  if (data == nullptr || object == nullptr || data->instance_info == nullptr ||
      data->instance_info->resource_info == nullptr || data->instance_info->next != nullptr) {
    DLOG(LWM2M_LOG_ERROR, "Passed arguments are NULL\n");
    return 0;
  }
  device_instance *d = instance_of(object, 0);
  if (d == nullptr) return 0;
  lwm2m_resource_info *r = data->instance_info->resource_info;
  const int k = text_index(r->resource_id);
  if (k >= 0 && r->type == ZUBO_LWM2M_TYPE_STRING) {
    const uint32_t n = r->value.as_buffer.length;
    if (n > 0 && r->value.as_buffer.buffer == nullptr) return 0;
    auto *t = static_cast<char *>(lwm2m_malloc(n + 1));
    if (t == nullptr) {
      DLOG(LWM2M_LOG_ERROR, "Unable to allocate memory");
      return 0;
    }
    if (n > 0) memcpy(t, r->value.as_buffer.buffer, n);
    t[n] = 0;
    free_text(d, k);
    d->text[k] = t;
    d->appSet[k] = 1;
    device_store_persistence(d);
    lwm2m_objrec::resource_changed(3, 0, r->resource_id);
    return 1;
  }
  if (r->resource_id == 22 && r->type == ZUBO_LWM2M_TYPE_OBJLINK) {
    ext_lock();
    device_ext_info **tail = &d->extDevInfo;
    bool present = false;
    for (; *tail != nullptr; tail = &(*tail)->next) present = present || (*tail)->link == r->value.as_objlink;
    int ok = 1;
    if (!present) {
      auto *e = static_cast<device_ext_info *>(lwm2m_calloc(1, sizeof(device_ext_info)));
      if (e == nullptr) {
        DLOG(LWM2M_LOG_ERROR, "Unable to allocate memory for external device information resource");
        ok = 0;
      } else {
        e->link = r->value.as_objlink;
        *tail = e;
      }
    }
    ext_unlock();
    return ok;
  }
  DLOG(LWM2M_LOG_ERROR, "Write not supported for resource in Device Object");
  return 0;
}

int device_app_get(uint32_t, uint32_t selector, uint16_t instanceId, uint16_t resourceId,
                   lwm2m_object_info_v2 *out, lwm2m_object_t *object) {
  if (out == nullptr || object == nullptr) {
    DLOG(LWM2M_LOG_ERROR, "PASSED ARGUMENTS ARE NULL \n");
    return -1;
  }
  const uint32_t flags = selector & 0xFFu;
  lwm2m_instance_info_v2 *inst = out->instance_info;
  int n = 0;
  lwm2m_data_t *values = nullptr;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    DLOG(LWM2M_LOG_INFO, "RESOURCE IS REQUESTED \n");
    if (inst == nullptr || inst->resource_info == nullptr) {
      DLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR RESOURCE \n");
      return -1;
    }
    n = 1;
    values = lwm2m_data_new(1);
    if (values == nullptr) return -1;
    values[0].id = resourceId;
  } else if (flags & LWM2M_URI_FLAG_INSTANCE_ID) {
    DLOG(LWM2M_LOG_INFO, "INSTANCE  IS REQUESTED \n");
    if (inst == nullptr) {
      DLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR INASTANCE \n");
      return -1;
    }
    n = static_cast<int>(sizeof kReadIds / sizeof kReadIds[0]);
    values = lwm2m_data_new(n);
    if (values == nullptr) {
      DLOG(LWM2M_LOG_ERROR, "MALLOC FAILED \n");
      return -1;
    }
    for (int k = 0; k < n; k++) values[k].id = kReadIds[k];
  } else {
    DLOG(LWM2M_LOG_ERROR, "OBJECT INFO IS REQUESTED \n");
    return -1;
  }
  device_instance *d = instance_of(object, instanceId);
  int rc = d != nullptr ? 0 : -1;
  for (int k = 0; rc == 0 && k < n; k++)
    if (prv_set_value(&values[k], d, LWM2M_NO_RES_INST, nullptr, true) != COAP_205_CONTENT) rc = -1;
  if (rc == 0) rc = lwm2m_objrec::fill_app_read(flags, n, values, inst, inst->resource_info);
  if (rc == 0 && (flags & LWM2M_URI_FLAG_RESOURCE_ID)) inst->no_resources = 1;
  lwm2m_data_free(n, values);
  return rc;
}

void device_ext_info_remove(uint16_t objectId, uint16_t instanceId) {
  if (objectId == 0xFFFF && instanceId == 0xFFFF) {
    DLOG(LWM2M_LOG_ERROR, "Invalid input paramters - obj_id[%d], inst_id[%d]", objectId, instanceId);
    return;
  }
  // Looked up under the device mutex, which the object's release takes to
  // detach its instance: the client thread may free the object meanwhile.
  ext_lock();
  if (lwm2m_client_context == nullptr) {
    ext_unlock();
    return;
  }
  lwm2m_object_t *o = lwm2m_find_object(lwm2m_client_context, 3);
  // Only this object's instances are device records.
  device_instance *d = o != nullptr && o->readFunc == prv_device_read ? instance_of(o, 0) : nullptr;
  if (d == nullptr) {
    ext_unlock();
    DLOG(LWM2M_LOG_ERROR, "Object information[%d] is not valid!\n", 3);
    return;
  }
  const uint32_t link = static_cast<uint32_t>(objectId) << 16 | instanceId;
  for (device_ext_info **p = &d->extDevInfo; *p != nullptr; p = &(*p)->next) {
    if ((*p)->link == link) {
      device_ext_info *e = *p;
      *p = e->next;
      lwm2m_free(e);
      break;
    }
  }
  ext_unlock();
}

void device_observe_cancelled(const lwm2m_uri_t *uri) {
  if (uri == nullptr || uri->objectId != 3 || !LWM2M_URI_IS_SET_RESOURCE(uri) || !g_timers_defined) return;
  timer_type *t = uri->resourceId == 9 ? &g_battery_timer : uri->resourceId == 10 ? &g_memory_timer
                                                         : uri->resourceId == 13 ? &g_time_timer
                                                                                 : nullptr;
  if (t != nullptr) timer_clr(t, TIMER_UNIT_SEC, nullptr);
}

void device_update_utc_offset(device_instance *d) {
  if (d == nullptr) return;
  uint8_t dst = 0;
  int minutes = -1;
  if (lwm2m_device_sources.network_time != nullptr) minutes = lwm2m_device_sources.network_time(&dst);
  if (minutes == -1) {
    strcpy(d->utcOffset, " ");
  } else if (minutes >= 0) {
    snprintf(d->utcOffset, sizeof d->utcOffset, "+%02d:%02d", (minutes / 60) % 100, minutes % 60);
  } else {
    snprintf(d->utcOffset, sizeof d->utcOffset, "-%02d:%02d", (-(minutes / 60)) % 100, -(minutes % 60));
  }
  DLOG(LWM2M_LOG_INFO, "Offset value :%s\n", d->utcOffset);
  device_update_timezone(d, dst);
}

void device_update_timezone(device_instance *d, uint8_t daylightSaving) {
  if (d == nullptr) return;
  strcpy(d->timezone, " ");
  const tz_row *rows = daylightSaving ? kDaylight : kStandard;
  const size_t n = daylightSaving ? sizeof kDaylight / sizeof kDaylight[0] : sizeof kStandard / sizeof kStandard[0];
  for (size_t k = 0; k < n; k++) {
    if (strcmp(rows[k].offset, d->utcOffset) == 0) {
      snprintf(d->timezone, sizeof d->timezone, "%s", rows[k].name);
      return;
    }
  }
}

int device_store_persistence(device_instance *d) {
  if (d == nullptr) return 0;
  // Written under a temporary name and renamed: a power cut leaves the old
  // or the new texts, never a mix.
  static const char kTmp[] = DEVICE_OBJ_FILE ".tmp";
  const int fd = efs_open(kTmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    DLOG(LWM2M_LOG_ERROR, "failed to open device-object persistence file\n");
    return 0;
  }
  bool ok = true;
  for (int k : kFileOrder) {
    if (!d->appSet[k] || d->text[k] == nullptr) continue;
    size_t len = strlen(d->text[k]);
    if (len > 255) len = 255;
    if (write_stringTlv_to_file(fd, kTextRes[k], static_cast<uint8_t>(len),
                                reinterpret_cast<const uint8_t *>(d->text[k])) != 1) {
      ok = false;
      break;
    }
  }
  efs_close(fd);
  if (!ok || efs_rename(kTmp, DEVICE_OBJ_FILE) != 0) {
    efs_unlink(kTmp);
    DLOG(LWM2M_LOG_ERROR, "save device-object persistence file failed\n");
    return 0;
  }
  DLOG(LWM2M_LOG_INFO, "save device-object persistence file success\n");
  return 1;
}

int device_load_persistence(device_instance *d) {
  if (d == nullptr) return 0;
  const int fd = efs_open(DEVICE_OBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    DLOG(LWM2M_LOG_INFO, "failed to open device-object persistence file\n");
    return 0;
  }
  for (;;) {
    uint32_t tag = 0;
    uint8_t len = 0;
    uint8_t *value = nullptr;
    const int r = read_stringTlv_from_file(fd, &tag, &len, &value);
    if (r == 0) break;
    if (r < 0) {
      // A damaged file: the modem's values stand.
      efs_close(fd);
      efs_unlink(DEVICE_OBJ_FILE);
      for (int k = 0; k < DEVICE_TXT_COUNT; k++) {
        if (!d->appSet[k]) continue;
        if (d->text[k] != nullptr && d->text[k] != kPlaceholder) lwm2m_free(d->text[k]);
        d->text[k] = nullptr;
        d->appSet[k] = 0;
      }
      return 1;
    }
    const int k = tag <= 0xFFFF ? text_index(static_cast<uint16_t>(tag)) : -1;
    if (k < 0) {
      lwm2m_free(value);
      continue;
    }
    if (d->text[k] != nullptr && d->text[k] != kPlaceholder) lwm2m_free(d->text[k]);
    d->text[k] = reinterpret_cast<char *>(value);
    d->appSet[k] = 1;
    DLOG(LWM2M_LOG_INFO, kLoadLog[k], d->text[k]);
  }
  efs_close(fd);
  return 1;
}

void device_battery_timer_cb(timer_cb_data_type) { lwm2m_raise_signal(LWM2M_SIG_BATTERY_READ); }

// The time and memory refreshes go in as local changes, so that the
// observers hear of a new value and only of a new one.
static void write_by_path(const char *path, uint64_t value) {
  char text[24];
  const int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  if (n > 0) lwm2m_change_value_by_path(path, text, static_cast<size_t>(n));
}

void device_time_timer_cb(timer_cb_data_type) {
  const uint64_t now = static_cast<uint64_t>(time_get_secs()) + LWM2M_GPS_TO_UNIX_OFFSET;
  DLOG(LWM2M_LOG_INFO, "time: %d\n", static_cast<int>(now));
  write_by_path("/3/0/13", now);
}
void device_memory_timer_cb(timer_cb_data_type) {
  uint32_t freeBytes = 0, totalBytes = 0;
  if (lwm2m_device_sources.heap_stats != nullptr) lwm2m_device_sources.heap_stats(&freeBytes, &totalBytes);
  write_by_path("/3/0/10", freeBytes / 1024u);
}

}  // extern "C"
