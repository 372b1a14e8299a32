// The agent's task registry and common record. The agent code keeps no
// per-agent globals: each accessor finds the caller's slot by its task
// handle, claiming a free slot on a task's first access. The registry
// mutex admits nesting by its holder, as the accessors trace while they
// hold it and the trace looks the agent name up.
#define LWM2M_SRC "ostra_lwm2m_init"
#include "ostra_lwm2m_init.h"

#include <stdio.h>
#include <string.h>

#include "nimb_os_task.h"
#include "lwm2m_mgmt_data.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

struct agent_row {
  uint8_t id;
  char name[6];
};
constexpr agent_row kAgents[LWM2M_AGENT_IDS] = {{0, "KRV"}, {1, "VZW"}, {2, "ATT"},
                                                 {3, "TMO"}, {4, "HE2"}, {5, "HWW"}};

struct block_names {
  const char *name;
  const char *user;
};
constexpr block_names kBlockNames[LWM2M_BLOCKS] = {{"myMtxNetObjInit", "myUserMtxNetObjInit"},
                                                   {"myMtxSmsObjInit", "myUserSmsNetObjInit"},
                                                   {"myMtxSysObjInit", "myUserSysNetObjInit"},
                                                   {"myMtxPsmObjInit", "myUserPsmNetObjInit"}};

lwm2m_task_details g_slots[LWM2M_TASK_SLOTS];
lwm2m_common_details g_common;
nimb_os_mtx_t g_app_config, g_agent_obj_init, g_conn_config;

nimb_os_mtx_t make_mutex(const char *name) {
  nimb_os_attr_t attr = nullptr;
  nimb_os_mtx_t m = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                              reinterpret_cast<uint32_t>(name), 1u) == 0)
    nimb_os_mtx_init(&m, &attr);
  if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return m;
}

// Holds a mutex for its scope; ok() says whether it was got.
class mtx_hold {
 public:
  explicit mtx_hold(nimb_os_mtx_t m) : m_(m), ok_(m && nimb_os_mtx_get(m, TX_WAIT_FOREVER) == 0) {}
  ~mtx_hold() {
    if (ok_) nimb_os_mtx_put(m_);
  }
  bool ok() const { return ok_; }
  mtx_hold(const mtx_hold &) = delete;
  mtx_hold &operator=(const mtx_hold &) = delete;

 private:
  nimb_os_mtx_t m_;
  bool ok_;
};

void free_list(lwm2m_fn_entry **head) {
  while (lwm2m_fn_entry *e = *head) {
    *head = e->next;
    nimb_os_free(e);
  }
}

void clear_slot(lwm2m_task_details *d) {
  free_list(&d->terminate_fns);
  free_list(&d->init_fns);
  if (d->nv_value) nimb_os_free(d->nv_value);
  memset(d, 0, sizeof *d);
  d->agent_id = LWM2M_AGENT_NONE;
  d->customization_id = LWM2M_AGENT_NONE;
}

uint32_t resolve(uint32_t task) { return task == 0 ? getCurrentTaskHandle() : task; }

// The slot of a task that has one, without claiming.
lwm2m_task_details *find_slot(uint32_t task) {
  task = resolve(task);
  for (auto &d : g_slots)
    if (d.task_handle == task) return &d;
  return nullptr;
}

lwm2m_task_details *slot_of(uint32_t task) {
  uint32_t idx = getTaskIndex(task);
  return idx < LWM2M_TASK_SLOTS ? &g_slots[idx] : nullptr;
}

// An idle task (current action 0) answers with a running task of its agent.
lwm2m_task_details *running_twin(lwm2m_task_details *d) {
  if (!d || d->current_action != 0) return d;
  for (auto &o : g_slots)
    if (&o != d && o.task_handle && o.agent_id == d->agent_id && o.current_action != 0) return &o;
  return d;
}

int32_t add_fn(uint32_t task, lwm2m_fn_entry **(*head)(lwm2m_task_details *),
               lwm2m_object_fn fn, uint16_t object_id) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  lwm2m_fn_entry **at = head(d);
  for (; *at; at = &(*at)->next)
    if ((*at)->object_id == object_id) return 0;  // the first registration wins
  auto *e = static_cast<lwm2m_fn_entry *>(nimb_os_calloc(1, sizeof(lwm2m_fn_entry)));
  if (!e) return -1;
  e->fn = fn;
  e->object_id = object_id;
  *at = e;
  return 0;
}
lwm2m_fn_entry **terminate_head(lwm2m_task_details *d) { return &d->terminate_fns; }
lwm2m_fn_entry **init_head(lwm2m_task_details *d) { return &d->init_fns; }

uint64_t now_ms() {
  uint64_t t = 0;
  if (ostra_lwm2m_utils_get_time_ms(&t) != 0) t = 0;
  return t;
}

}  // namespace

extern "C" nimb_os_mtx_t lwm2m_mtx_app_config(void) { return g_app_config; }
extern "C" nimb_os_mtx_t lwm2m_mtx_agent_obj_init(void) { return g_agent_obj_init; }
extern "C" nimb_os_mtx_t lwm2m_mtx_conn_config(void) { return g_conn_config; }

extern "C" void initTaskDetails(void) {
  // Called once, before any agent task exists (a test's fresh kernel calls
  // it again and gets fresh objects).
  g_app_config = make_mutex("myMtxAppConfig");
  g_agent_obj_init = make_mutex("myMtxAgentObjInit");
  g_conn_config = make_mutex("myMtxConnConfig");
  if (!g_app_config || !g_agent_obj_init || !g_conn_config) LWM2M_ERR("Init of Mutexes failed");
  ostra_lwm2m_utils_os_start();
  memset(&g_common, 0, sizeof g_common);
  for (uint32_t b = 0; b < LWM2M_BLOCKS; b++) {
    nimb_os_mtx_t m = nullptr;
    {
      nimb_os_attr_t attr = nullptr;
      if (nimb_os_mtx_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_ITEM_RECORD_NAME,
                                  NIMB_OS_MTX_ITEM_INHERIT, 0u, reinterpret_cast<uint32_t>(kBlockNames[b].name),
                                  reinterpret_cast<uint32_t>(kBlockNames[b].user), 1u) != 0) {
        LWM2M_ERR("Error occurs setting %s mutex attributes.", kBlockNames[b].name);
      } else if (nimb_os_mtx_init(&m, &attr) != 0) {
        m = nullptr;
        LWM2M_ERR("Error occurs initializing %s mutex", kBlockNames[b].name);
      } else {
        LWM2M_LOG("initCommonDetailsMutex. Handle %x.", (unsigned)reinterpret_cast<uintptr_t>(m));
      }
      if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    }
    g_common.block[b].mtx = m;
    if (!m) LWM2M_ERR("Init of common details %u mutex failed", (unsigned)b);
  }
  g_common.default_customization_id = LWM2M_AGENT_NONE;
  for (auto &d : g_slots) {
    // Entries of an earlier kernel are not this pool's to free.
    d.terminate_fns = d.init_fns = nullptr;
    d.nv_value = nullptr;
    clear_slot(&d);
  }
  g_common.net_registered = 1;
}

extern "C" uint32_t getCurrentTaskHandle(void) {
  nimb_task_record *t = nimb_os_taskGetCurrent();
  return t ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)) : LWM2M_TASK_HANDLE_NONE;
}

extern "C" uint32_t getTaskIndex(uint32_t task) {
  task = resolve(task);
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return LWM2M_TASK_INDEX_NONE;
  uint32_t free_slot = LWM2M_TASK_INDEX_NONE;
  for (uint32_t i = 0; i < LWM2M_TASK_SLOTS; i++) {
    if (g_slots[i].task_handle == task) return i;
    if (g_slots[i].task_handle == 0 && free_slot == LWM2M_TASK_INDEX_NONE) free_slot = i;
  }
  if (free_slot != LWM2M_TASK_INDEX_NONE) g_slots[free_slot].task_handle = task;
  return free_slot;
}

extern "C" lwm2m_task_details *getTaskDetails(uint32_t task) { return slot_of(task); }

extern "C" int32_t TerminateTask(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  lwm2m_fn_entry *entries;
  {
    mtx_hold hold(g_app_config);
    if (!d || !hold.ok()) return -1;
    LWM2M_LOG("TerminateTask.");
    entries = d->terminate_fns;
    d->terminate_fns = nullptr;
  }
  // The removal takes the object mutex and looks the client up: outside
  // the registry's lock, which the object code takes after its own.
  for (lwm2m_fn_entry *e = entries; e; e = e->next)
    if (e->fn)
      mgmt_remove_object(nullptr, reinterpret_cast<MgmtDeleteCallback>(reinterpret_cast<void (*)(void)>(e->fn)),
                         e->object_id);
  free_list(&entries);
  return 0;
}

extern "C" int32_t resetTaskDetails(uint32_t task) {
  uint32_t idx = getTaskIndex(task);
  if (idx >= LWM2M_TASK_SLOTS) {
    LWM2M_ERR("Error. Not able to retrieve task data. ");
    return -1;
  }
  TerminateTask(task);
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  LWM2M_LOG("resetting task on index %d", (int)idx);
  clear_slot(&g_slots[idx]);
  return 0;
}

extern "C" uint8_t getTaskIdentifier(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->agent_id : LWM2M_AGENT_NONE;
}

extern "C" int32_t setTaskIdentifier(uint32_t task, uint8_t id) {
  uint32_t idx = getTaskIndex(task);
  mtx_hold hold(g_app_config);
  if (idx >= LWM2M_TASK_SLOTS || !hold.ok()) {
    LWM2M_ERR("Error. Not able to set task identifier. ");
    return -1;
  }
  g_slots[idx].agent_id = id;
  LWM2M_LOG("New task indentifier for task 0x%x: %d [idx %d - state %d] ", (unsigned)g_slots[idx].task_handle, id,
            (int)idx, g_slots[idx].current_action);
  return 0;
}

extern "C" uint8_t getTaskCustomizationID(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->customization_id : LWM2M_AGENT_NONE;
}

namespace {
uint8_t id_of_name(const char *name) {
  if (!name) return LWM2M_AGENT_NONE;
  for (const auto &r : kAgents)
    if (strcmp(r.name, name) == 0) return r.id;
  return LWM2M_AGENT_NONE;
}
}  // namespace

extern "C" int32_t setTaskCustomizationIDForTask(uint32_t task, const char *name) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->customization_id = id_of_name(name);
  return 0;
}

extern "C" int32_t setDefaultCustomizationID(const char *name) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  g_common.default_customization_id = id_of_name(name);
  return 0;
}

extern "C" uint8_t getCustomizationIDByName(const char *name) {
  if (!name) return LWM2M_AGENT_NONE;
  size_t n = strnlen(name, 6);
  if (n < 1 || n > 5) return LWM2M_AGENT_NONE;
  for (const auto &r : kAgents)
    if (strncmp(r.name, name, n) == 0) return r.id;
  return LWM2M_AGENT_NONE;
}

extern "C" const char *getCustomizationName(uint32_t id) {
  for (const auto &r : kAgents)
    if (r.id == id) return r.name;
  return "---";
}

extern "C" const char *getTaskCustomizationName(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  return getCustomizationName(d ? d->agent_id : LWM2M_AGENT_NONE);
}

extern "C" const char *getDefaultCustomizationName(void) {
  return getCustomizationName(g_common.default_customization_id);
}

extern "C" const char *lwm2m_trace_agent_name(void) {
  // The trace never claims a slot: a callback thread or the AT task that
  // traces would otherwise keep a slot for good, and ten of them leave no
  // slot for an agent.
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return nullptr;
  lwm2m_task_details *d = find_slot(0);
  return d ? getCustomizationName(d->agent_id) : nullptr;
}

extern "C" int32_t isAgentRunning(uint8_t agent_id) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  LWM2M_DBG("Check if task %d is already running.", agent_id);
  for (const auto &d : g_slots) {
    if (d.task_handle && d.current_action != 0 && d.agent_id == agent_id) {
      LWM2M_DBG("Found same with handle %x. ", (unsigned)d.task_handle);
      return 0;
    }
  }
  return -1;
}

extern "C" uint32_t countActiveAgents(void) {
  uint32_t n = 0;
  for (const auto &d : g_slots)
    if (d.task_handle && d.current_action == 2 && d.agent_id < LWM2M_AGENT_IDS) n++;
  return n;
}

extern "C" int32_t signalAllAgentTasks(uint32_t bits) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  int32_t result = 0;
  for (const auto &d : g_slots) {
    if (!d.task_handle || d.agent_id >= LWM2M_AGENT_IDS) continue;
    auto ev = reinterpret_cast<nimb_os_ev_t>(d.handles[LWM2M_HND_TASK_EV]);
    if (!ev || nimb_os_ev_set(ev, bits, TX_OR) != 0) {
      LWM2M_ERR("Error in SIGNAL");
      result = -1;
    }
  }
  return result;
}

extern "C" uint32_t getTaskLwm2mHandle(uint32_t task, uint32_t index) {
  uint32_t idx = getTaskIndex(task);
  if (idx >= LWM2M_TASK_SLOTS || index >= LWM2M_HANDLE_SLOTS) {
    LWM2M_ERR("getTaskLwm2mHandle Fails to set  for index %d. TaskIdx %d ", (int)index, (int)idx);
    return 0;
  }
  mtx_hold hold(g_app_config);
  if (!hold.ok()) {
    LWM2M_ERR("getTaskLwm2mHandle Fails to set for index %d. NULL MTX. TaskIdx %d ", (int)index, (int)idx);
    return 0;
  }
  return g_slots[idx].handles[index];
}

extern "C" int32_t setTaskLwm2mHandle(uint32_t task, uint32_t index, uint32_t value) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || index >= LWM2M_HANDLE_SLOTS || !hold.ok()) return -1;
  d->handles[index] = value;
  return 0;
}

extern "C" uint32_t *getTaskLwm2mHandleData(uint32_t task, uint32_t index) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || index >= LWM2M_HANDLE_SLOTS || !hold.ok()) return nullptr;
  return &d->handle_data[index];
}

extern "C" int32_t setTaskLwm2mHandleData(uint32_t task, uint32_t index, uint32_t value) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || index >= LWM2M_HANDLE_SLOTS || !hold.ok()) return -1;
  d->handle_data[index] = value;
  return 0;
}

extern "C" lwm2m_client_record *getTaskClientRecord(uint32_t task, uint32_t *slot) {
  lwm2m_task_details *d = slot_of(task);
  if (!d) return nullptr;
  if (slot) *slot = static_cast<uint32_t>(d - g_slots);
  return running_twin(d)->client;
}

extern "C" int32_t setTaskClientRecord(uint32_t task, lwm2m_client_record *record) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->client = record;
  return 0;
}

extern "C" lwm2m_client_record *getActiveAgentClientRecord(uint8_t agent_id) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return nullptr;
  for (const auto &d : g_slots)
    if (d.task_handle && d.agent_id == agent_id && d.client && d.current_action != 0) return d.client;
  return nullptr;
}

extern "C" lwm2m_client_record **getActiveAgentClientRecords(uint32_t *count) {
  if (count) *count = 0;
  if (!count) return nullptr;
  uint32_t n = 0;
  for (const auto &d : g_slots)
    if (d.task_handle && d.current_action == 2 && d.agent_id < LWM2M_AGENT_IDS && d.client) n++;
  if (n == 0) return nullptr;
  auto **out = static_cast<lwm2m_client_record **>(nimb_os_calloc(n, sizeof(lwm2m_client_record *)));
  if (!out) {
    LWM2M_ERR("Not enough heap space");
    return nullptr;
  }
  uint32_t i = 0;
  for (const auto &d : g_slots)
    if (i < n && d.task_handle && d.current_action == 2 && d.agent_id < LWM2M_AGENT_IDS && d.client)
      out[i++] = d.client;
  *count = i;
  return out;
}

extern "C" void *getTaskStateMachine(void) {
  lwm2m_task_details *d = slot_of(0);
  return d ? d->state_machine : nullptr;
}

extern "C" int32_t setTaskStateMachine(void *record) {
  lwm2m_task_details *d = slot_of(0);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->state_machine = record;
  return 0;
}

extern "C" void *getAgentStateMachine(uint8_t agent_id) {
  for (const auto &d : g_slots)
    if (d.task_handle && d.agent_id == agent_id) return d.state_machine;
  return nullptr;
}

extern "C" int32_t setDestroyCB(uint32_t task, lwm2m_destroy_cb cb) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) {
    LWM2M_ERR("setDestroyCB FAILS. ");
    return -1;
  }
  d->destroy_cb = cb;
  return 0;
}

extern "C" lwm2m_destroy_cb getTaskDestroyCB(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  return d ? d->destroy_cb : nullptr;
}

extern "C" int32_t addTerminateFn(uint32_t task, lwm2m_object_fn fn, uint16_t object_id) {
  int32_t r = add_fn(task, terminate_head, fn, object_id);
  if (r != 0) LWM2M_ERR("addTerminateFn. ObjID %d. FAILS. ", object_id);
  return r;
}

extern "C" int32_t addInitFn(uint32_t task, lwm2m_object_fn fn, uint16_t object_id) {
  int32_t r = add_fn(task, init_head, fn, object_id);
  if (r != 0) LWM2M_ERR("addInitFn. ObjID %d. FAILS. ", object_id);
  return r;
}

extern "C" lwm2m_object_fn getInitFn(uint32_t task, uint16_t object_id) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return nullptr;
  for (lwm2m_fn_entry *e = d->init_fns; e; e = e->next)
    if (e->object_id == object_id) return e->fn;
  return nullptr;
}

extern "C" int32_t setTaskLwm2mHandleNVData(uint32_t task, const void *data, uint32_t length) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!data || !d || !hold.ok()) {
    LWM2M_ERR("NVData update fails: taskIndex %d ", d ? (int)(d - g_slots) : (int)LWM2M_TASK_INDEX_NONE);
    return -1;
  }
  auto *copy = static_cast<char *>(nimb_os_malloc(length + 1));
  if (!copy) return -1;
  memcpy(copy, data, length);
  copy[length] = 0;
  if (d->nv_value) nimb_os_free(d->nv_value);
  d->nv_value = copy;
  d->nv_length = length;
  return 0;
}

extern "C" int32_t getTaskLwm2mHandleNVData(uint32_t task, char *out, uint32_t size) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!out || size == 0 || !d || !hold.ok() || !d->nv_value) return -1;
  uint32_t n = d->nv_length < size - 1 ? d->nv_length : size - 1;
  memcpy(out, d->nv_value, n);
  out[n] = 0;
  return 0;
}

extern "C" int32_t setTaskLwm2mNVStatus(uint32_t task, int32_t status) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->nv_status = status;
  return 0;
}

extern "C" int32_t getTaskLwm2mNVStatus(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->nv_status : -1;
}

namespace {
int32_t set_action(uint32_t task, uint8_t action, bool required) {
  uint32_t idx = getTaskIndex(task);
  mtx_hold hold(g_app_config);
  if (action >= LWM2M_ACTIONS || idx >= LWM2M_TASK_SLOTS || !hold.ok()) {
    LWM2M_ERR("Error. Not able to set task action data. ");
    return -1;
  }
  lwm2m_task_details &d = g_slots[idx];
  if (required) {
    d.required_action = action;
    d.required_action_time = now_ms();
    LWM2M_LOG("New required action for task %x: %d [idx %d - state %d] ", (unsigned)d.task_handle, action, (int)idx,
              d.current_action);
  } else {
    d.current_action = action;
    d.current_action_time = now_ms();
    LWM2M_LOG("New current action for task %x: %d [idx %d - state %d] ", (unsigned)d.task_handle, action, (int)idx,
              d.current_action);
  }
  return 0;
}
}  // namespace

extern "C" int32_t setTaskRequiredAction(uint32_t task, uint8_t action) { return set_action(task, action, true); }
extern "C" int32_t setTaskCurrentAction(uint32_t task, uint8_t action) { return set_action(task, action, false); }

extern "C" uint8_t getTaskRequiredAction(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  return d ? d->required_action : 2;
}
extern "C" uint8_t getTaskCurrentAction(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  return d ? d->current_action : 2;
}
extern "C" uint64_t getTaskCurrentActionTime(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  return d ? d->current_action_time : 0;
}

extern "C" int32_t getTaskContext(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->context : -1;
}

extern "C" int32_t setTaskContext(uint32_t task, int32_t cid) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) {
    LWM2M_ERR("Error. Not able to set context. ");
    return -1;
  }
  d->context = cid;
  return 0;
}

extern "C" uint32_t getTaskContextNotify(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->context_notify : 0;
}

extern "C" int32_t setTaskContextNotify(uint32_t task, uint32_t flag) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) {
    LWM2M_ERR("Error. Not able to set context notify. ");
    return -1;
  }
  d->context_notify = flag;
  return 0;
}

extern "C" void notifyContextUsers(int32_t cid) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return;
  for (auto &d : g_slots)
    if (d.task_handle && d.context == cid) d.context_notify = 1;
}

extern "C" int32_t setTaskApnUpdates(uint32_t task, uint32_t flag) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->apn_updates = flag ? d->apn_updates + 1 : 0;
  return 0;
}

extern "C" uint32_t getTaskApnUpdates(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  return d && hold.ok() ? d->apn_updates : 0;
}

extern "C" uint32_t nextTaskPollingCycle(void) {
  lwm2m_task_details *d = slot_of(0);
  return d ? d->polling_cycle++ : 0;
}

extern "C" int32_t setTaskDeltaInfo(uint32_t task, uint8_t value) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  d->delta_info = value;
  return 0;
}

extern "C" int32_t getTaskDeltaInfo(uint32_t task, uint8_t *out) {
  if (!out) return -2;
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  *out = d->delta_info;
  return 0;
}

extern "C" const char *getTaskDirPath(uint32_t task) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return nullptr;
  return running_twin(d)->dir_path;
}

extern "C" int32_t lwm2m_task_dir_store(uint32_t task, const char *path) {
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok() || !path || strlen(path) >= LWM2M_DIR_PATH_SIZE) return -1;
  strcpy(d->dir_path, path);
  return 0;
}

extern "C" int32_t setTaskPdpLwm2mActivated(uint32_t task, uint8_t cid, uint8_t flag, uint64_t time) {
  if (cid < 1 || cid > LWM2M_PDP_CIDS) return -1;
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  LWM2M_LOG("PDP LwM2M activated change status from %d to %d T %llu , cid %d", d->pdp_activated[cid - 1], flag,
            (unsigned long long)time, cid);
  d->pdp_activated[cid - 1] = flag;
  d->pdp_activated_time[cid - 1] = time;
  return 0;
}

extern "C" int32_t getTaskPdpLwm2mActivated(uint32_t task, uint8_t cid, uint8_t *flag, uint64_t *time) {
  if (!flag) return -2;
  if (cid < 1 || cid > LWM2M_PDP_CIDS) return -1;
  lwm2m_task_details *d = slot_of(task);
  mtx_hold hold(g_app_config);
  if (!d || !hold.ok()) return -1;
  *flag = d->pdp_activated[cid - 1];
  if (time) *time = d->pdp_activated_time[cid - 1];
  return 0;
}

// Common record: each block behind its own mutex.
namespace {

template <typename Fn>
int32_t with_block(uint32_t block, const char *who, Fn fn) {
  nimb_os_mtx_t m = g_common.block[block].mtx;
  mtx_hold hold(m);
  if (!hold.ok()) {
    LWM2M_ERR("%s failed to get mutex", who);
    return -1;
  }
  return fn(g_common);
}

}  // namespace

extern "C" int32_t getTaskLwm2mNetHandleData(uint32_t, uint32_t index, int32_t *value) {
  if (index >= LWM2M_NET_DATA || !value) return -1;
  return with_block(LWM2M_BLOCK_NET, "getTaskLwm2mNetHandleData", [&](lwm2m_common_details &c) {
    *value = c.net_data[index];
    return 0;
  });
}
extern "C" int32_t setTaskLwm2mNetHandleData(uint32_t, uint32_t index, int32_t value) {
  if (index >= LWM2M_NET_DATA) return -1;
  return with_block(LWM2M_BLOCK_NET, "setTaskLwm2mNetHandleData", [&](lwm2m_common_details &c) {
    c.net_data[index] = value;
    return 0;
  });
}

namespace {
int32_t get_last(uint32_t block, const char *who, int32_t *value) {
  if (!value) return -1;
  return with_block(block, who, [&](lwm2m_common_details &c) {
    *value = c.block[block].last_result;
    return 0;
  });
}
int32_t set_last(uint32_t block, const char *who, int32_t value) {
  return with_block(block, who, [&](lwm2m_common_details &c) {
    c.block[block].last_result = value;
    return 0;
  });
}
}  // namespace

extern "C" int32_t getTaskLwm2mNetHandleLastResult(uint32_t, int32_t *v) {
  return get_last(LWM2M_BLOCK_NET, "getTaskLwm2mNetHandleLastResult", v);
}
extern "C" int32_t setTaskLwm2mNetHandleLastResult(uint32_t, int32_t v) {
  return set_last(LWM2M_BLOCK_NET, "setTaskLwm2mNetHandleLastResult", v);
}
extern "C" int32_t getTaskLwm2mSMSHandleLastResult(uint32_t, int32_t *v) {
  return get_last(LWM2M_BLOCK_SMS, "getTaskLwm2mSMSHandleLastResult", v);
}
extern "C" int32_t setTaskLwm2mSMSHandleLastResult(uint32_t, int32_t v) {
  return set_last(LWM2M_BLOCK_SMS, "setTaskLwm2mSMSHandleLastResult", v);
}
extern "C" int32_t getTaskLwm2mSYSHandleLastResult(uint32_t, int32_t *v) {
  return get_last(LWM2M_BLOCK_SYS, "getTaskLwm2mSYSHandleLastResult", v);
}
extern "C" int32_t setTaskLwm2mSYSHandleLastResult(uint32_t, int32_t v) {
  return set_last(LWM2M_BLOCK_SYS, "setTaskLwm2mSYSHandleLastResult", v);
}
extern "C" int32_t getTaskLwm2mPSMHandleLastResult(uint32_t, int32_t *v) {
  return get_last(LWM2M_BLOCK_PSM, "getTaskLwm2mPSMHandleLastResult", v);
}
extern "C" int32_t setTaskLwm2mPSMHandleLastResult(uint32_t, int32_t v) {
  return set_last(LWM2M_BLOCK_PSM, "setTaskLwm2mPSMHandleLastResult", v);
}

extern "C" int32_t getTaskLwm2mNetHandleEdrx(uint32_t, uint32_t rat, uint8_t *value, uint8_t *mode) {
  if (rat >= LWM2M_EDRX_RATS || !value || !mode) return -1;
  return with_block(LWM2M_BLOCK_NET, "getTaskLwm2mNetHandleEdrx", [&](lwm2m_common_details &c) {
    *value = c.edrx_value[rat];
    *mode = c.edrx_mode[rat];
    return 0;
  });
}

extern "C" int32_t setTaskLwm2mNetHandleEdrx(uint32_t, uint32_t rat, uint8_t value, uint8_t mode) {
  if (rat >= LWM2M_EDRX_RATS) return -1;
  return with_block(LWM2M_BLOCK_NET, "setTaskLwm2mNetHandleEdrx", [&](lwm2m_common_details &c) {
    c.edrx_value[rat] = value;
    if (mode > 1) return -1;
    c.edrx_mode[rat] = mode;
    return 0;
  });
}

extern "C" int32_t getTaskLwm2mSMSHandleSCA(uint32_t, char *address) {
  if (!address) return -1;
  return with_block(LWM2M_BLOCK_SMS, "getTaskLwm2mSMSHandleSCA", [&](lwm2m_common_details &c) {
    memcpy(address, c.sca, LWM2M_SCA_SIZE);
    return 0;
  });
}

extern "C" int32_t setTaskLwm2mSMSHandleSCA(uint32_t task, const char *address) {
  if (!address || strnlen(address, LWM2M_SCA_SIZE) >= LWM2M_SCA_SIZE) {
    LWM2M_ERR("SMS sca update fails to set: taskIndex %d", (int)getTaskIndex(task));
    return -1;
  }
  return with_block(LWM2M_BLOCK_SMS, "setTaskLwm2mSMSHandleSCA", [&](lwm2m_common_details &c) {
    memset(c.sca, 0, sizeof c.sca);
    strcpy(c.sca, address);
    return 0;
  });
}

extern "C" int32_t getTaskLwm2mSYSHandleOperatingMode(uint32_t, uint16_t *mode) {
  if (!mode) return -1;
  return with_block(LWM2M_BLOCK_SYS, "getTaskLwm2mSYSHandleOperatingMode", [&](lwm2m_common_details &c) {
    *mode = c.operating_mode;
    return 0;
  });
}

extern "C" int32_t setTaskLwm2mSYSHandleOperatingMode(uint32_t, uint16_t mode) {
  if ((mode & 0xFFu) >= 5) return -1;
  return with_block(LWM2M_BLOCK_SYS, "setTaskLwm2mSYSHandleOperatingMode", [&](lwm2m_common_details &c) {
    c.operating_mode = mode;
    return 0;
  });
}

extern "C" int32_t getTaskLwm2mPSMHandleConfParam(uint32_t, uint32_t param, uint32_t *value) {
  if (param > 2 || !value) return -1;
  return with_block(LWM2M_BLOCK_PSM, "getTaskLwm2mPSMHandleConfParam", [&](lwm2m_common_details &c) {
    *value = param == 0 ? c.psm_enabled : param == 1 ? c.psm_active_timer : c.psm_periodic_timer;
    return 0;
  });
}

extern "C" int32_t setTaskLwm2mPSMHandleConfParam(uint32_t, uint32_t param, uint32_t value) {
  if (param > 2) return -1;
  return with_block(LWM2M_BLOCK_PSM, "setTaskLwm2mPSMHandleConfParam", [&](lwm2m_common_details &c) {
    if (param == 0) {
      if (value > 1) {
        LWM2M_ERR("setTaskLwm2mPSMHandleConfParam got invalid confParamValue");
        return -2;
      }
      c.psm_enabled = static_cast<uint8_t>(value);
    } else if (param == 1) {
      c.psm_active_timer = value;
    } else {
      c.psm_periodic_timer = value;
    }
    return 0;
  });
}

extern "C" int32_t setLwm2mUrcEnabled(uint8_t flag) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  LWM2M_LOG("Changing value to [%d]", flag);
  g_common.urc_enabled = flag;
  return 0;
}

extern "C" uint8_t getLwm2mUrcEnabled(void) {
  // Only the module maker's own configuration may turn the debug URCs on.
  if (getClientCustomization() != LWM2M_CUSTOM_OSTRA) return 0;
  mtx_hold hold(g_app_config);
  return hold.ok() ? g_common.urc_enabled : 0;
}

extern "C" int32_t setNetRegisteredStatus(uint8_t status) {
  mtx_hold hold(g_app_config);
  if (!hold.ok()) return -1;
  if (g_common.net_registered != status) LWM2M_LOG("Changing net registered status to %d", status);
  g_common.net_registered = status;
  return 0;
}

extern "C" uint8_t getNetRegisteredStatus(void) {
  mtx_hold hold(g_app_config);
  return hold.ok() ? g_common.net_registered : 1;
}
