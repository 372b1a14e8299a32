// The Services Management object (33211): GNSS, the agent's URCs to the
// host and the host's management of the PDP context switched by a server;
// the period of the agent's observation polling and up to ten critical
// observations. The polling re-announces observed resources, so that a
// value the module changed without telling the client core is notified.
#include "ostra_objects.h"

#include <stdio.h>
#include <string.h>

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_service_mgmt_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 33211;
constexpr uint32_t kServices = 3;
constexpr uint32_t kDefaultPeriod = 1800;
enum { kGnss = 0, kUrc = 1, kPdpByUser = 2 };
nimb_os_ev_t g_polling_ev[11];

struct service {
  uint32_t Id;
  uint8_t Status;
  uint8_t Enabled;
};

struct service_mgmt {
  service Services[kServices];
  ostra_critical_observation Slots[OSTRA_CRITICAL_SLOTS];
  // The non-empty slots in slot order.
  ostra_critical_observation List[OSTRA_CRITICAL_SLOTS];
  uint32_t Count;
};

const ostra_resource_def kResources[] = {
    {0, "Service Enable", ResourceTypeEnum_TypeBoolean, 3, 3, Operations_RW, 3},
    {1, "Service Status", ResourceTypeEnum_TypeBoolean, 3, 3, Operations_R, 3},
    {2, "External Observations Period", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {3, "Critical Observations", ResourceTypeEnum_TypeString, 10, 10, Operations_RW, 10},
};

void init_data(Lwm2mStaticClient *, int32_t, void *p) {
  auto *m = static_cast<service_mgmt *>(p);
  for (uint32_t k = 0; k < kServices; ++k) m->Services[k] = service{k, 0, 0};
  // The polling period a new instance starts from.
  if (lwm2m_client_config *cfg = getClientConfig()) cfg->polling_period = kDefaultPeriod;
}

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_service_mgmt_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Ostra Services Management", 1, 1, 1, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_service_mgmt_object_handler,
                               sizeof(service_mgmt), init_data, nullptr, init_cb};

service_mgmt *record_of(Lwm2mStaticClient *client) {
  MgmtInstance *rec = nullptr;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
    rec = mgmt_get_instance(client, kObject, 0, nullptr, false);
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  return rec ? static_cast<service_mgmt *>(rec->PrivateData) : nullptr;
}

void rebuild(service_mgmt *m) {
  m->Count = 0;
  for (const ostra_critical_observation &s : m->Slots)
    if (s.ObjectId != 0) m->List[m->Count++] = s;
}

int do_read(ostra_tmp_vars *t, service_mgmt *m, int32_t r, int32_t ri, void **data, uint32_t *size) {
  switch (r) {
  case 0: {
    if (ri == kPdpByUser) {
      uint8_t v = 0;
      if (getPdpManagedByUser(&v) != 0) {
        LWM2M_ERR("Could not read resource instance %d/%d/%d/%d", static_cast<int>(kObject), 0, static_cast<int>(r),
                  static_cast<int>(ri));
        return 500;
      }
      return ostra_answer_bool(t, v, data, size);
    }
    if (ri < 0 || static_cast<uint32_t>(ri) >= kServices) {
      LWM2M_ERR("the service %d is not managed", static_cast<int>(ri));
      return 500;
    }
    return ostra_answer_bool(t, m->Services[ri].Enabled, data, size);
  }
  case 1:
    if (ri < 0 || static_cast<uint32_t>(ri) >= kServices) return 500;
    return ostra_answer_int32(t, m->Services[ri].Status, data, size);
  case 2: {
    lwm2m_client_config *cfg = getClientConfig();
    if (!cfg) return 500;
    return ostra_answer_int32(t, static_cast<int32_t>(cfg->polling_period), data, size);
  }
  case 3: {
    if (ri < 0 || ri >= static_cast<int32_t>(OSTRA_CRITICAL_SLOTS)) return 500;
    const ostra_critical_observation &s = m->Slots[ri];
    char text[24] = "";
    if (s.ObjectId != 0) snprintf(text, sizeof text, "/%u/%u/%u", s.ObjectId, s.InstanceId, s.ResourceId);
    return ostra_answer_text(t, text, data, size);
  }
  default: return 500;
  }
}

int write_service(Lwm2mStaticClient *client, service_mgmt *m, int32_t ri, const void *value, uint32_t length,
                  bool *changed) {
  if (ri == kUrc && StaticClient_IsBootstrapping(client)) {
    LWM2M_ERR("Writing URC activation is not allowed during bootstrap");
    return 400;
  }
  if (!value || !length) {
    LWM2M_ERR("invalid input parameters");
    return 500;
  }
  if (length >= 255) {
    LWM2M_ERR("invalid input length: (%d)", static_cast<int>(length));
    return 500;
  }
  if (ri < 0 || static_cast<uint32_t>(ri) >= kServices) return 500;
  // A boolean is one byte; a wider value is no boolean.
  uint8_t v = *static_cast<const uint8_t *>(value);
  if (length != 1 || !ostra_lwm2m_utils_is_bool(v)) {
    LWM2M_ERR("input data in invalid format: (%d)", static_cast<int>(v));
    return 400;
  }
  service &s = m->Services[ri];
  uint8_t current = s.Enabled;
  if (ri == kPdpByUser && getPdpManagedByUser(&current) != 0) {
    LWM2M_ERR("Failed to get PdpUserActivatedStatus");
    return 204;
  }
  if (current == v) {
    *changed = true;
    return 204;
  }
  int32_t ok = -1;
  switch (ri) {
  case kGnss:
    ok = v ? ostra_lwm2m_utils_gnss_start() : ostra_lwm2m_utils_gnss_stop();
    if (ok != 0) LWM2M_ERR(v ? "unable to start gnss service" : "unable to stop gnss service");
    break;
  case kUrc:
    ostra_lwm2m_utils_set_agent_flag(v);
    ok = 0;
    break;
  case kPdpByUser: ok = setPdpManagedByUser(v); break;
  default: LWM2M_ERR("service not managed (%d)", static_cast<int>(ri)); return 400;
  }
  if (ok == 0) {
    s.Enabled = s.Status = v;
    *changed = true;
  }
  return 204;
}

int write_critical(service_mgmt *m, int32_t ri, const void *value, uint32_t length, bool *changed) {
  if (ri < 0 || ri >= static_cast<int32_t>(OSTRA_CRITICAL_SLOTS)) return 400;
  if ((!value && length) || length >= 255) return 500;
  char text[256];
  if (length) memcpy(text, value, length);
  text[length] = 0;
  if (!length || !text[0]) {
    m->Slots[ri] = ostra_critical_observation{};
  } else {
    unsigned o = 0, i = 0, r = 0;
    int used = 0;
    // The whole text is the path: anything behind it is no path.
    if (strlen(text) != length || sscanf(text, "/%5u/%5u/%5u%n", &o, &i, &r, &used) != 3 ||
        used != static_cast<int>(length) || o < 1 || o > 65534 || i >= 65535 || r >= 65535) {
      LWM2M_ERR("invalid param");
      return 400;
    }
    m->Slots[ri] = ostra_critical_observation{static_cast<uint16_t>(o), static_cast<uint16_t>(i),
                                              static_cast<uint16_t>(r), 0};
  }
  rebuild(m);
  *changed = true;
  return 204;
}

int do_write(Lwm2mStaticClient *client, service_mgmt *m, int32_t r, int32_t ri, const void *value, uint32_t length,
             bool *changed) {
  switch (r) {
  case 0: return write_service(client, m, ri, value, length, changed);
  case 2: {
    if (!value) return 500;
    int64_t v = 0;
    if (length >= 255 || ostra_value_int64(value, length, &v) != 0 || v < 2 || v > 0xFFFFFFFFll) {
      LWM2M_ERR("invalid param");
      return 400;
    }
    lwm2m_client_config *cfg = getClientConfig();
    if (!cfg) return 500;
    cfg->polling_period = static_cast<uint32_t>(v);
    *changed = true;
    return 204;
  }
  case 3: return write_critical(m, ri, value, length, changed);
  default: return 400;
  }
}

}  // namespace

extern "C" {

void ostra_service_mgmt_object_define(Lwm2mStaticClient *client) {
  if (!client) {
    LWM2M_ERR("Not able to define object %d. NULL client pointer", static_cast<int>(kObject));
    return;
  }
  ostra_object_define(client, &kDef);
}

int32_t ostra_service_mgmt_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  if (ostra_object_create_instance(client, &kDef, instanceId) != 0) {
    LWM2M_ERR("Not able to create the resources for %d object", static_cast<int>(kObject));
    return -1;
  }
  return 0;
}

int32_t ostra_service_mgmt_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_service_mgmt_object_create_instance(client, instanceId);
}

int32_t ostra_service_mgmt_object_create_default(Lwm2mStaticClient *client) {
  return ostra_service_mgmt_object_create_instance(client, 0);
}

const ostra_critical_observation *ostra_service_mgmt_object_get_critical(Lwm2mStaticClient *client,
                                                                         uint32_t *count) {
  service_mgmt *m = client ? record_of(client) : nullptr;
  if (count) *count = m ? m->Count : 0;
  return m ? m->List : nullptr;
}

int ostra_service_mgmt_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                      bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (operation == OstraOp_Delete) {
    int count = 0;
    nimb_os_mtx_t m = Lwm2mData_GetMutex();
    if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
      mgmt_get_instance(client, kObject, instanceId, &count, false);
      Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
    }
    // The one instance stays.
    if (count <= 1) return 405;
    return ostra_object_common_ops(client, &kDef, operation, instanceId, "");
  }
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "ServiceMgmt")) return k;
  auto *m = static_cast<service_mgmt *>(rec->PrivateData);
  if (!m) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, m, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return do_write(client, m, resourceId, resourceInstanceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

int32_t ostra_lwm2m_utils_polling_critical(Lwm2mStaticClient *client) {
  uint32_t n = 0;
  const ostra_critical_observation *list = ostra_service_mgmt_object_get_critical(client, &n);
  if (!list || n < 1 || n > OSTRA_CRITICAL_SLOTS) return 0;
  for (uint32_t k = 0; k < n; ++k)
    if (mgmt_is_dynamic_object(client, list[k].ObjectId) == -1)
      StaticClient_ResourceChanged(client, list[k].ObjectId, list[k].InstanceId, list[k].ResourceId);
  return 0;
}

int32_t ostra_lwm2m_utils_polling_cycle(Lwm2mStaticClient *client) {
  if (!client) {
    LWM2M_ERR("core_client descriptor undefined");
    return -1;
  }
  lwm2m_client_config *cfg = getClientConfig();
  auto *t = static_cast<ostra_tmp_vars *>(StaticClient_GetApplicationContext(client));
  if (!cfg || cfg->polling_period < 2 || !t) return 0;
  uint32_t now = 0;
  if (ostra_lwm2m_utils_rtc_get_timeval(&now) != 0) return 0;
  // A clock set back by a server counts as time passed: polling must not
  // stop until the clock is past the old time again.
  if (now >= t->LastPollingTime && now - t->LastPollingTime < 2) return 0;
  uint32_t c = nextTaskPollingCycle();
  if (c % (cfg->polling_period / 2) == 0)
    StaticClient_NotifyAllObservers(client);
  else
    ostra_lwm2m_utils_polling_critical(client);
  t->LastPollingTime = now;
  return 0;
}

int32_t ostra_lwm2m_utils_polling_init(void) {
  // The agent task's own event group already in the slot serves the
  // polling; only one made here is deleted again.
  if (getTaskLwm2mHandle(0, LWM2M_HND_TASK_EV)) return 0;
  nimb_os_ev_t ev = nullptr;
  if (ostra_lwm2m_utils_os_ev_init(&ev) != 0 || !ev) return -1;
  if (setTaskLwm2mHandle(0, LWM2M_HND_TASK_EV, reinterpret_cast<uint32_t>(ev)) != 0) {
    ostra_lwm2m_utils_os_ev_deinit(ev);
    return -1;
  }
  g_polling_ev[ostra_lwm2m_current_agent_index() % 11] = ev;
  return 0;
}

int32_t ostra_lwm2m_utils_polling_deinit(void) {
  nimb_os_ev_t &own = g_polling_ev[ostra_lwm2m_current_agent_index() % 11];
  if (!own) return 0;
  if (reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(0, LWM2M_HND_TASK_EV)) == own)
    setTaskLwm2mHandle(0, LWM2M_HND_TASK_EV, 0);
  int32_t r = ostra_lwm2m_utils_os_ev_deinit(own) == 0 ? 0 : -1;
  own = nullptr;
  return r;
}

}  // extern "C"
