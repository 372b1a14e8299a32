// Monitoring white list (shared, behind "myMtxAgentObjInit") and the
// notify-acknowledge lists (one per agent, behind its own semaphore).
#define LWM2M_SRC "ostra_lwm2m_obj_if_monitoring"
#include "ostra_lwm2m_obj_if_monitor.h"

#include <string.h>

#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

struct mon_entry {
  mon_entry *next;
  lwm2m_monitor_key key;
};
mon_entry *g_mon;
bool g_mon_created;

struct nfy_entry {
  nfy_entry *next;
  lwm2m_nfyack_uri uri;
};
struct nfy_agent {
  nimb_os_sem_t sem;
  uint8_t enable;
  bool created;
  nfy_entry *list;
};
nfy_agent g_nfy[LWM2M_AGENT_IDS];

class obj_lock {
 public:
  obj_lock() : m_(lwm2m_mtx_agent_obj_init()), ok_(m_ && nimb_os_mtx_get(m_, TX_WAIT_FOREVER) == 0) {}
  ~obj_lock() {
    if (ok_) nimb_os_mtx_put(m_);
  }
  bool ok() const { return ok_; }

 private:
  nimb_os_mtx_t m_;
  bool ok_;
};

uint32_t mon_count() {
  uint32_t n = 0;
  for (mon_entry *e = g_mon; e; e = e->next) n++;
  return n;
}

bool same(const lwm2m_monitor_key &a, const lwm2m_monitor_key &b) {
  return a.object == b.object && a.instance == b.instance && a.resource == b.resource &&
         a.resource_instance == b.resource_instance;
}

mon_entry *GetOrCreateWhiteListMonitor(const lwm2m_monitor_key *key, bool create, uint32_t maximum) {
  mon_entry **at = &g_mon;
  for (; *at; at = &(*at)->next)
    if (same((*at)->key, *key)) return *at;
  g_mon_created = true;
  uint32_t n = mon_count();
  if (!create || n >= maximum) {
    LWM2M_DBG("Unable to proceed: create option is(%d), list number is (%d) ", create ? 1 : 0, (int)n);
    return nullptr;
  }
  auto *e = static_cast<mon_entry *>(nimb_os_calloc(1, sizeof(mon_entry)));
  if (!e) {
    LWM2M_ERR("GetOrCreateWhiteListMonitor: element not valid");
    return nullptr;
  }
  e->key = *key;
  *at = e;
  return e;
}

// The agent's semaphore, made once under the registry mutex so two first
// users cannot both make one.
nimb_os_sem_t getSemaphoreNfyAck(uint16_t agent) {
  nfy_agent &a = g_nfy[agent];
  if (a.sem) return a.sem;
  nimb_os_mtx_t reg = lwm2m_mtx_app_config();
  if (!reg || nimb_os_mtx_get(reg, TX_WAIT_FOREVER) != 0) return nullptr;
  if (!a.sem) {
    nimb_os_attr_t attr = nullptr;
    nimb_os_sem_t made = nullptr;
    uint32_t r = nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME,
                                         NIMB_OS_SEM_ITEM_COUNT, 0u, reinterpret_cast<uint32_t>("lwm2mNfyAckSem"), 1u);
    if (r != 0) {
      LWM2M_ERR("nimb_os_sem_setAttrItem creation failed. Error %hu", (unsigned short)r);
    } else if ((r = nimb_os_sem_init(&made, &attr)) != 0) {
      LWM2M_ERR("nimb_os_sem_init failed. Error %hu", (unsigned short)r);
      made = nullptr;
    }
    if (attr && (r = nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u)) != 0)
      LWM2M_ERR("nimb_os_sem_setAttrItem deletion failed. Error %hu", (unsigned short)r);
    a.sem = made;
  }
  nimb_os_mtx_put(reg);
  return a.sem;
}

class nfy_lock {
 public:
  explicit nfy_lock(uint16_t agent) : sem_(getSemaphoreNfyAck(agent)) {
    if (!sem_) {
      LWM2M_ERR("getSemaphoreNfyAck unable to get semaphore for taskID %hu", agent);
      return;
    }
    uint32_t r = nimb_os_sem_get(sem_, TX_WAIT_FOREVER);
    if (r != 0) {
      LWM2M_ERR("nimb_os_sem_get failed. Error %hu", (unsigned short)r);
      return;
    }
    ok_ = true;
  }
  ~nfy_lock() {
    if (!ok_) return;
    uint32_t r = nimb_os_sem_put(sem_);
    if (r != 0) LWM2M_ERR("nimb_os_sem_put failed. Error %hu", (unsigned short)r);
  }
  bool ok() const { return ok_; }

 private:
  nimb_os_sem_t sem_;
  bool ok_ = false;
};

nfy_entry *lwm2m_nfyack_find(uint16_t agent, const lwm2m_nfyack_uri *uri, bool create, uint32_t maximum) {
  nfy_agent &a = g_nfy[agent];
  a.created = true;
  uint32_t n = 0;
  nfy_entry **at = &a.list;
  for (; *at; at = &(*at)->next, n++)
    if ((*at)->uri.object == uri->object && (*at)->uri.instance == uri->instance &&
        (*at)->uri.resource == uri->resource)
      return *at;
  if (!create) return nullptr;
  if (n >= maximum) {
    LWM2M_ERR("List full, impossible to add further elements");
    return nullptr;
  }
  auto *e = static_cast<nfy_entry *>(nimb_os_calloc(1, sizeof(nfy_entry)));
  if (!e) return nullptr;
  e->uri = *uri;
  *at = e;
  return e;
}

}  // namespace

extern "C" int32_t addResourceToWhiteListMonitor(const lwm2m_monitor_key *key, uint32_t maximum) {
  obj_lock hold;
  if (key && hold.ok() && GetOrCreateWhiteListMonitor(key, true, maximum)) {
    LWM2M_DBG("addResourceToWhiteListMonitor succeeded");
    return 0;
  }
  LWM2M_ERR("addResourceToWhiteListMonitor failed while adding the list element");
  return 1;
}

extern "C" int32_t lwm2m_monitor_remove(const lwm2m_monitor_key *key) {
  obj_lock hold;
  if (!key || !hold.ok()) return 6;
  if (!g_mon_created) return 0;
  for (mon_entry **at = &g_mon; *at; at = &(*at)->next)
    if (same((*at)->key, *key)) {
      mon_entry *e = *at;
      *at = e->next;
      nimb_os_free(e);
      return 0;
    }
  return 6;
}

extern "C" int32_t lwm2m_monitor_list(lwm2m_monitor_key *out, uint32_t maximum) {
  if (!out) {
    LWM2M_ERR("Invalid parameter");
    return -1;
  }
  obj_lock hold;
  if (!hold.ok()) return -1;
  if (!g_mon_created) {
    LWM2M_ERR("Ipossible to retrieve data from a non-existing list");
    return -1;
  }
  memset(out, 0, maximum * sizeof *out);
  uint32_t i = 0;
  for (mon_entry *e = g_mon; e && i < maximum; e = e->next) out[i++].object = e->key.object;
  return 0;
}

extern "C" int32_t setActivatedMonStatus(const lwm2m_monitor_key *key, uint8_t mode, uint32_t maximum) {
  int32_t r;
  if (mode == 1)
    r = addResourceToWhiteListMonitor(key, maximum) == 0 ? 0 : -1;
  else if (mode == 0)
    r = lwm2m_monitor_remove(key) == 0 ? 0 : -1;
  else
    r = -2;
  LWM2M_DBG("setActivatedMonStatus is returning (%d)", (int)r);
  return r;
}

extern "C" int32_t lwm2m_monitor_check(const lwm2m_monitor_key *changed) {
  if (!changed) {
    LWM2M_ERR("Uri invalid");
    return -1;
  }
  uint8_t agent = getTaskIdentifier(0);
  bool listed = false;
  {
    obj_lock hold;
    if (!hold.ok()) return -1;
    lwm2m_monitor_key object_key = {changed->object, 0, 0, 0};
    for (mon_entry *e = g_mon; e; e = e->next)
      if (same(e->key, object_key)) listed = true;
  }
  if (!listed || agent != 0) {
    LWM2M_DBG("Monitoring not active/client is not KRV");
    return -3;
  }
  LWM2M_DBG("Monitoring active on %d/%d/%d/%d", changed->object, changed->instance, changed->resource,
            changed->resource_instance);
  if (!lwm2m_primitive_ready(0)) {
    LWM2M_ERR("Unable to send primitive for monitoring");
    return -1;
  }
  auto *r = static_cast<lwm2m_monitor_ind *>(nimb_os_malloc(sizeof(lwm2m_monitor_ind)));
  if (!r) {
    LWM2M_ERR("Monitoring not possible: heap memory too short");
    return -1;
  }
  *r = *changed;
  if (ostra_lwm2m_primitive_send(0, OSTRA_MONITOR_IND, r) != 0) {
    LWM2M_ERR("Monitoring not possible: primitive sending failed!");
    nimb_os_free(r);
    return -1;
  }
  return 0;
}

extern "C" int32_t lwm2m_nfyack_remove(uint16_t agent, const lwm2m_nfyack_uri *uri) {
  if (agent >= LWM2M_AGENT_IDS || !uri) {
    LWM2M_ERR("Invalid parameter(s): taskID %hu, pUri %p", agent, static_cast<const void *>(uri));
    return -2;
  }
  nfy_lock hold(agent);
  if (!hold.ok()) return -1;
  for (nfy_entry **at = &g_nfy[agent].list; *at; at = &(*at)->next)
    if ((*at)->uri.object == uri->object && (*at)->uri.instance == uri->instance &&
        (*at)->uri.resource == uri->resource) {
      nfy_entry *e = *at;
      *at = e->next;
      nimb_os_free(e);
      return 0;
    }
  return 6;
}

extern "C" int32_t lwm2m_nfyack_status(uint16_t agent, uint8_t operation, uint8_t *value) {
  if (agent >= LWM2M_AGENT_IDS || !value) {
    LWM2M_ERR("Invalid taskID %hu", agent);
    return -2;
  }
  nfy_lock hold(agent);
  if (!hold.ok()) return -1;
  if (operation == 1)
    g_nfy[agent].enable = *value;
  else
    *value = g_nfy[agent].enable;
  return 0;
}

extern "C" int32_t lwm2m_nfyack_set_uri(uint16_t agent, uint8_t action, const lwm2m_nfyack_uri *uri) {
  if (agent >= LWM2M_AGENT_IDS || !uri) {
    LWM2M_ERR("Invalid parameter(s) taskID %hu, pUri %p", agent, static_cast<const void *>(uri));
    return -2;
  }
  if (action == 1) {
    nfy_lock hold(agent);
    if (!hold.ok()) return -1;
    if (!lwm2m_nfyack_find(agent, uri, true, LWM2M_NFYACK_MAX)) {
      LWM2M_ERR("Unable to add resource for taskID %hu", agent);
      return -1;
    }
    return 0;
  }
  int32_t r = lwm2m_nfyack_remove(agent, uri);
  if (r != 0 && r != 6) {
    LWM2M_ERR("Unable to remove resource for taskID %hu", agent);
    return -1;
  }
  return 0;
}

extern "C" int32_t lwm2m_nfyack_list(uint16_t agent, lwm2m_monitor_key *out, uint16_t *count) {
  if (agent >= LWM2M_AGENT_IDS || !out || !count) {
    LWM2M_ERR("Invalid taskID %hu", agent);
    return -2;
  }
  nfy_lock hold(agent);
  if (!hold.ok()) return -1;
  memset(out, 0, *count * sizeof *out);
  if (!g_nfy[agent].created) {
    LWM2M_DBG("Impossible to retrieve data from a non-existing list");
    *count = 0;
    return 0;
  }
  uint16_t i = 0;
  for (nfy_entry *e = g_nfy[agent].list; e && i < *count; e = e->next, i++)
    out[i] = {e->uri.object, e->uri.instance, e->uri.resource, 0};
  *count = i;
  return 0;
}

extern "C" int32_t lwm2m_nfyack_check(uint16_t agent, const lwm2m_monitor_key *uri, uint16_t short_server_id,
                                      uint8_t acknowledged) {
  if (agent >= LWM2M_AGENT_IDS || !uri) {
    LWM2M_ERR("Invalid parameter(s) taskID %hu, pUri %p", agent, static_cast<const void *>(uri));
    return -2;
  }
  {
    nfy_lock hold(agent);
    if (!hold.ok()) return -1;
    if (g_nfy[agent].enable != 1) {
      LWM2M_DBG("Notify Ack reporting skipped. Service not enabled");
      return -3;
    }
    lwm2m_nfyack_uri key = {uri->object, uri->instance, uri->resource};
    if (!lwm2m_nfyack_find(agent, &key, false, 0)) return -3;
  }
  LWM2M_DBG("Notify Ack reporting active on %hu/%hu/%hu/%hu, for taskID %hu", uri->object, uri->instance,
            uri->resource, uri->resource_instance, agent);
  if (!lwm2m_primitive_ready(agent)) {
    LWM2M_ERR("Unable to send primitive for Notify Ack reporting");
    return -1;
  }
  auto *r = static_cast<lwm2m_nfyack_ind *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_ind)));
  if (!r) {
    LWM2M_ERR("Notify Ack reporting not possible: heap memory too short");
    return -1;
  }
  *r = {uri->object, uri->instance, uri->resource, agent, short_server_id, static_cast<uint8_t>(acknowledged ? 1 : 0)};
  if (ostra_lwm2m_primitive_send(agent, OSTRA_NFYACK_IND, r) != 0) {
    LWM2M_ERR("Notify Ack reporting not possible: primitive sending failed!");
    nimb_os_free(r);
    return -1;
  }
  return 0;
}

extern "C" void lwm2m_monitor_reset_state(void) {
  while (g_mon) {
    mon_entry *e = g_mon;
    g_mon = e->next;
    nimb_os_free(e);
  }
  g_mon_created = false;
  for (auto &a : g_nfy) {
    while (a.list) {
      nfy_entry *e = a.list;
      a.list = e->next;
      nimb_os_free(e);
    }
    a = nfy_agent{};
  }
}
