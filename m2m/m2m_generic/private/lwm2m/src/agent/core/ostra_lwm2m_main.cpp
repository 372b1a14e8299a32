// The agent's service task and agent tasks: the start decisions, the
// start-up of an agent, its loop, the context supervision, and the locks,
// waits and clocks of the agent.
#define LWM2M_SRC "ostra_lwm2m_main"
#include "ostra_lwm2m_main.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lwm2m_obj_if.h"
#include "lwm2m_sms_manager.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_rtc.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"
#include "tx_api.h"

namespace {

const lwm2m_nv_ops kNoNv = {};
std::atomic<const lwm2m_nv_ops *> g_nv{&kNoNv};
char g_carrier[4];
nimb_os_ev_t g_nv_ev;
lwm2m_task_create_fn g_create;

struct named_mutex {
  const char *name, *user;
  nimb_os_mtx_t m;
};
named_mutex g_mtx[] = {{"myMtxAppConfig", "myUserMtxAppConfig", nullptr},
                       {"myMtxAgentObjInit", "myUserMtxAgentObjInit", nullptr},
                       {"myMtxCoapInit", "myUserMtxCoapInit", nullptr},
                       {"myMtxDtls", "myUserMtxDtls", nullptr},
                       {"myMtxConnConfig", "myUserMtxConnConfig", nullptr},
                       {"myMtxConnStat", "myMtxConnStat", nullptr}};

// Static per agent: the task's argument outlives the service task.
char g_paths[2][LWM2M_CFG_PATH_SIZE];

bool exists(const char *path) { return ostra_lwm2m_utils_files_exists(path) == 0; }

// The customisation index of the agent's configuration ("OPERATOR"), which
// the start-up rules name; the task's customisation id is its agent id.
uint8_t customisation_index() { return getClientCustomization(); }

void kernel_entry(ULONG arg) { lwm2m_agent_run(reinterpret_cast<const char *>(arg)); }

int32_t kernel_create(const char *name, const char *path, uint32_t *task) {
  nimb_task_record *t = nullptr;
  uint32_t r = nimb_os_task_create(&t, name, kernel_entry, reinterpret_cast<ULONG>(path), LWM2M_AGENT_STACK,
                                   LWM2M_AGENT_PRIORITY, LWM2M_AGENT_PRIORITY);
  if (r != 0 || !t) return -1;
  *task = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t));
  return 0;
}

bool psm_enabled(const char *read_error) {
  uint8_t on = 0;
  if (ostra_lwm2m_utils_psm_init() != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_psm_init error");
    return false;
  }
  if (ostra_lwm2m_utils_psm_get_psm_enabled(&on) != 0) {
    LWM2M_ERR("%s", read_error);
    on = 0;
  }
  if (ostra_lwm2m_utils_psm_deinit() != 0) LWM2M_ERR("ostra_lwm2m_utils_psm_deinit error");
  return on != 0;
}

void read_carrier_name() {
  const lwm2m_nv_ops *nv = g_nv.load();
  uint32_t h = 0;
  g_carrier[0] = 0;
  if (!nv->init || nv->init(&h, nv_ind_cb) != 1) {
    LWM2M_ERR("Cannot init NV item");
    return;
  }
  if (ostra_lwm2m_utils_os_ev_init(&g_nv_ev) == 0) {
    int8_t size = static_cast<int8_t>(nv->get_size ? nv->get_size(h, LWM2M_CARRIER_NV_ITEM) : 0);
    char *buffer = size > 0 ? static_cast<char *>(nimb_os_calloc(1, static_cast<uint32_t>(size))) : nullptr;
    if (buffer && nv->read && nv->read(h, LWM2M_CARRIER_NV_ITEM, buffer, static_cast<uint32_t>(size)) == 1) {
      LWM2M_DBG("Wait for the NV callback...");
      uint32_t got = 0;
      nimb_os_ev_get(g_nv_ev, 1u, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
    } else {
      LWM2M_ERR("Cannot read NV item...");
    }
    ostra_lwm2m_utils_os_ev_deinit(g_nv_ev);
    g_nv_ev = nullptr;
    nimb_os_free(buffer);
  }
  int32_t r = nv->deinit ? nv->deinit(h) : -1;
  LWM2M_DBG("nimb_nv_deinit returning %d", (int)r);
}

// On or off by its skip marker and configuration file.
bool agent_on(const char *name, const char *cfg, char *buffer) {
  snprintf(buffer, 128, "%s/%s/%s", "lwm2m", name, LWM2M_SKIP_FILE);
  if (lwm2m_check_skip_file(buffer)) {
    LWM2M_LOG("lwm2m '%s' agent is being skipped", name);
    return false;
  }
  return name[0] && exists(cfg);
}

}  // namespace

extern "C" void lwm2m_agent_nv_ops_set(const lwm2m_nv_ops *ops) { g_nv.store(ops ? ops : &kNoNv); }
extern "C" void lwm2m_agent_task_create_set(lwm2m_task_create_fn fn) { g_create = fn; }
extern "C" const char *lwm2m_agent_carrier_name(void) { return g_carrier; }

extern "C" void nv_ind_cb(uint32_t, uint32_t event, int32_t result, const void *data, uint32_t length) {
  if (event == LWM2M_NV_EV_READ) {
    LWM2M_DBG("NV read result %d (len=%d)", (int)result, (int)length);
    if (result == 1 && data && length > 0) {
      uint32_t n = length < 3 ? length : 3;
      memcpy(g_carrier, data, n);
      g_carrier[n] = 0;
      LWM2M_LOG("NV READ: value=%s", g_carrier);
    } else if (result == 1) {
      LWM2M_ERR("NV READ ERROR: null pData");
    } else {
      LWM2M_ERR("NV READ ERROR: wrong pData (%d %d %d)", (int)result, data ? 1 : 0, (int)length);
    }
    if (g_nv_ev) nimb_os_ev_set(g_nv_ev, 1u, TX_OR);
  } else if (event == LWM2M_NV_EV_WRITE) {
    LWM2M_DBG("NV write result %d", (int)result);
  } else {
    LWM2M_ERR("nv_ind_cb wrong nv event");
  }
}

extern "C" int32_t lwm2m_check_skip_file(const char *path) {
  if (!path) {
    LWM2M_ERR("Invalid parameters");
    return 1;
  }
  if (exists(path)) {
    LWM2M_LOG("LWM2M Skip file '%s' exists...", path);
    return 1;
  }
  return 0;
}

extern "C" void lwm2m_agent_main(void) {
  LWM2M_LOG("Task synchronized");
  LWM2M_LOG("lwm2m main started...");
  initTaskDetails();
  lwm2m_agent_mutexes_init();
  if (psm_enabled("Unable to get PSM mode")) {
    LWM2M_LOG("File lwm2m_enabled not removed: PSM is enabled...");
  } else if (exists(LWM2M_ENABLED_MARKER)) {
    if (ostra_lwm2m_utils_files_removeFileFromEfs(LWM2M_ENABLED_MARKER) == 0)
      LWM2M_LOG("PSM disabled, ostra_lwm2m_utils_files_removeFileFromEfs Success");
    else
      LWM2M_ERR(" PSM disabled, ostra_lwm2m_utils_files_removeFileFromEfs Error");
  }
  read_carrier_name();
  g_carrier[3] = 0;
  setDefaultCustomizationID(g_carrier);
  uint8_t carrier_id = getCustomizationIDByName(g_carrier);
  // The agents' files live under "lwm2m". A factory reset asked before the
  // restart, or the first start after an update, clears the carrier
  // agent's state (and the own agent's) before any agent loads it; without
  // a carrier the own agent's folder is the one checked.
  agent_file_root_flag_set(1);
  {
    const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
    const char *who = g_carrier[0] ? g_carrier : "KRV";
    if (core->check_factory_reset && core->check_factory_reset(agent_file_root_flag(), who) != 0)
      LWM2M_ERR("Factory reset check of '%s' failed", who);
  }
  snprintf(g_paths[0], sizeof g_paths[0], "%s/%s/lwm2m_%s.ini", "lwm2m", "KRV", "KRV");
  snprintf(g_paths[1], sizeof g_paths[1], "%s/%s/lwm2m_%s.ini", "lwm2m", g_carrier, g_carrier);
  {
    lwm2m_client_config own;
    loadClientConfig(&own, exists(g_paths[0]) ? g_paths[0] : nullptr);
    if (lwm2m_sms_manager_init(&own.apn_class) != 0) LWM2M_ERR("lwm2m_sms_manager_init failed!");
  }
  if (exists(LWM2M_SKIP_FILE)) {
    LWM2M_LOG("Any lwm2m agent is being skipped by AT command!");
    return;
  }
  auto *buffer = static_cast<char *>(nimb_os_malloc(128));
  if (!buffer) {
    LWM2M_ERR("not enough space in HEAP, lwm2m agents won't be executed");
    return;
  }
  bool carrier = g_carrier[0] && agent_on(g_carrier, g_paths[1], buffer);
  bool own = agent_on("KRV", g_paths[0], buffer);
  if (carrier && carrier_id == 2 && !exists(LWM2M_ATT_FLAG_FILE)) {
    LWM2M_LOG("\"%s\" file check: special ATT agent skip!", LWM2M_ATT_FLAG_FILE);
    carrier = false;
  }
  nimb_os_free(buffer);
  if (!carrier && !own) {
    LWM2M_LOG("INI file DOESN'T exist. Bye bye LWM2M...");
    return;
  }
  LWM2M_LOG("INI file exists: go on!");
  LWM2M_LOG("Creating tasks!");
  uint32_t task = 0;
  if (own) lwm2m_create_agent_task(g_paths[0], "KRV", &task);
  if (carrier) lwm2m_create_agent_task(g_paths[1], g_carrier, &task);
}

extern "C" int32_t lwm2m_create_agent_task(const char *path, const char *name, uint32_t *task) {
  if (!path || !name || !task) return -1;
  lwm2m_task_create_fn create = g_create ? g_create : kernel_create;
  if (create(name, path, task) != 0) {
    LWM2M_ERR("Agent%s task creation failed", name);
    return -1;
  }
  if (setTaskCustomizationIDForTask(*task, name) != 0) LWM2M_ERR("Agent%s customisation not set", name);
  if (setTaskDirPath(*task, ostra_lwm2m_utils_files_isDir("lwm2m") == 0) != 0)
    LWM2M_ERR("Agent%s working directory not set", name);
  return 0;
}

extern "C" int32_t lwm2m_manage_primitives(uint32_t budget) {
  uint8_t agent = getTaskIdentifier(0);
  if (agent >= LWM2M_AGENT_IDS) {
    LWM2M_ERR("Invalid task id: %d", agent);
    return -1;
  }
  uint32_t done = 0;
  for (;;) {
    uint8_t id = 0;
    void *payload = nullptr;
    if (lwm2m_primitive_get(agent, &id, &payload) != 0) {
      ostra_lwm2m_state_machine_update(OSTRA_MSG_NONE, nullptr);
      return 0;
    }
    int32_t r = ostra_lwm2m_state_machine_update(id, payload);
    LWM2M_DBG("State machine returned %d", (int)r);
    if (budget && ++done >= budget) return 0;
    if (!budget) tx_thread_sleep(nimb_os_ms2ticks(50));
  }
}

extern "C" int32_t lwm2m_agent_force_deregister(void) {
  auto *r = static_cast<lwm2m_srv_info *>(nimb_os_calloc(1, sizeof(lwm2m_srv_info)));
  if (!r) {
    LWM2M_ERR("Error sending dereg request. HEAP ERR");
    return -1;
  }
  r->server_event = 6;
  if (ostra_lwm2m_primitive_send(getTaskIdentifier(0), OSTRA_DEREGISTERED_IND, r) != 0) {
    LWM2M_ERR("Error sending deregister request");
    nimb_os_free(r);
    return -1;
  }
  return 0;
}

extern "C" int32_t lwm2m_agent_deactivate(uint32_t task) {
  uint8_t agent = getTaskIdentifier(task);
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  void *client = getTaskClientRecord(task, nullptr) ? getTaskClientRecord(task, nullptr)->client_instance : nullptr;
  if (agent >= LWM2M_AGENT_IDS) {
    LWM2M_ERR("Error deactivating TASK %X [%d]", (unsigned)task, agent);
    return -1;
  }
  if (agent == 0) {
    auto *r = static_cast<lwm2m_enable_record *>(nimb_os_calloc(1, sizeof(lwm2m_enable_record)));
    if (!r) {
      LWM2M_ERR("Error sending disable request. HEAP ERR");
      return -1;
    }
    if (ostra_lwm2m_primitive_send(0, OSTRA_NIMB_TO_CL_DISABLE_REQ, r) != 0) {
      LWM2M_ERR("Error sending disable request");
      nimb_os_free(r);
      LWM2M_ERR("Error deactivating TASK %X [%d]", (unsigned)task, agent);
      return -1;
    }
    ostra_lwm2m_utils_debug_urc("FORCE_EXIT", 1);
    return 0;
  }
  if (agent == 1 && getTaskApnUpdates(task) == 0) {
    LWM2M_LOG("Update APN profile.");
    if (ostra_lwm2m_utils_update_class3_apn() != 0) LWM2M_ERR("Error setting new APN profile.");
  }
  if (core->deregister) core->deregister(client);
  return 0;
}

extern "C" int32_t checkClientSetup(uint32_t task, uint8_t enabled, uint8_t check, uint32_t *failures) {
  lwm2m_client_config *cfg = getClientConfig();
  if (!cfg || !failures) return -1;
  bool own_cfg = customisation_index() == LWM2M_CUSTOM_OSTRA;
  uint8_t cid = 0;
  bool known = ostra_lwm2m_utils_apnclass2cid(cfg->apn_class, &cid) == 0;
  if (known && (cid < 1 || cid > 6)) {
    LWM2M_ERR("Bad class to cid conversion.");
    return -1;
  }
  bool up = ostra_lwm2m_utils_is_apnclass_active(cfg->apn_class) != 0;
  uint8_t by_user = 0, activated = 0;
  if (getPdpManagedByUser(&by_user) != 0) {
    LWM2M_ERR("Error retrieving pdp management option!");
    by_user = 0;
  }
  if (getTaskPdpLwm2mActivated(task, cid, &activated, nullptr) != 0) {
    LWM2M_ERR("Error retrieving lwm2m pdp management option!");
    activated = 0;
  }
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  lwm2m_client_record *rec = getTaskClientRecord(task, nullptr);
  void *client = rec ? rec->client_instance : nullptr;
  bool radio_off = core->disable_radio_state && core->disable_radio_state() == 2;
  if (enabled && !radio_off && !up) {
    if (own_cfg && by_user) {
      if (check) LWM2M_LOG("Waiting activation from CA...");
    } else if (check) {
      LWM2M_LOG("Ctx down. It should be activated again!");
      if (ostra_lwm2m_utils_activate_apnclass(cfg->apn_class) != 0) {
        LWM2M_ERR("Error activating context!");
        if (!own_cfg) (*failures)++;
        return -1;
      }
      if (!own_cfg) (*failures)++;
    }
  }
  if (enabled && up && by_user && activated) {
    LWM2M_LOG("Ctx is going to be managed by user...");
    if (ostra_lwm2m_utils_deactivate_apnclass(cfg->apn_class) == 0) {
      uint64_t now = 0;
      if (ostra_lwm2m_utils_get_time_ms(&now) != 0) LWM2M_ERR("Error retrieving timestamp info");
      if (setTaskPdpLwm2mActivated(task, cid, 0, now) != 0) LWM2M_ERR("Error resetting lwm2m pdp management option!");
    }
  }
  bool run_out = core->run_out_state && core->run_out_state(client) == 1;
  bool session = core->has_session && core->has_session(client) == 1;
  if ((!enabled || run_out) && !session) {
    if (up) {
      if (own_cfg && by_user) {
        if (check) LWM2M_LOG("Waiting deactivation from CA...");
      } else if (activated && check) {
        LWM2M_LOG("Ctx is up! Should be deactivated...");
        if (ostra_lwm2m_utils_deactivate_apnclass(cfg->apn_class) != 0) {
          LWM2M_ERR("Error deactivating context!");
          return -1;
        }
      }
    } else if (activated) {
      setTaskPdpLwm2mActivated(task, cid, 0, 0);
    }
    if (check && (!own_cfg || lwm2m_sm_is_enabled())) {
      LWM2M_LOG("Forcing deregistration");
      if (lwm2m_agent_force_deregister() != 0) LWM2M_ERR("Error forcing SM to deregistered.");
      if (!own_cfg && getTaskRequiredAction(task) != LWM2M_ACTION_STOP &&
          setTaskRequiredAction(task, LWM2M_ACTION_STOP) != 0) {
        LWM2M_ERR("Error deactivating LwM2M agent instance.");
        return -1;
      }
    }
  }
  if (!own_cfg && *failures > LWM2M_CONTEXT_FAILURES_MAX) {
    LWM2M_ERR("!!!CLIENT-CONTEXT CRITICAL CONDITION!!! Give up and stop the client after %d attempts", (int)*failures);
    if (lwm2m_agent_deactivate(task) != 0) {
      LWM2M_ERR("Error deactivating agent");
      return -1;
    }
  }
  if (up) {
    *failures = 0;
    if (getTaskContextNotify(task) && core->notify_context && core->notify_context(client, getTaskContext(task)) == 0)
      setTaskContextNotify(task, 0);
  }
  return 0;
}

extern "C" int32_t lwm2m_agent_check_sms_push(void) {
  int32_t h = static_cast<int32_t>(getTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH));
  uint32_t *used = getTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH);
  if (!used || *used != 1 || ostra_lwm2m_sms_push_pending(h) == 0) return 0;
  return ostra_lwm2m_primitive_send(getTaskIdentifier(0), OSTRA_SMS_PUSH_IND, nullptr);
}

extern "C" void lwm2m_agent_start_handles(uint32_t task) {
  // The info and NV families are the client core's; the others are here.
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  if (core->start_families) core->start_families();
  ostra_lwm2m_utils_net_init();
  ostra_lwm2m_utils_sys_init();
  ostra_lwm2m_utils_pdp_init();
  nimb_os_ev_t ev = nullptr;
  if (ostra_lwm2m_utils_os_ev_init(&ev) == 0)
    setTaskLwm2mHandle(task, LWM2M_HND_TASK_EV, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ev)));
  int32_t push = -1;
  if (ostra_lwm2m_sms_push_open(&push) == 0) {
    LWM2M_DBG("SMS handle #%d", (int)push);
    setTaskLwm2mHandle(task, LWM2M_HND_SMS_PUSH, static_cast<uint32_t>(push));
    setTaskLwm2mHandleData(task, LWM2M_HND_SMS_PUSH, 1);
  }
}

// The families of the customisation, opened while the agent is enabled
// and closed while it is not; 0 when every one answered.
extern "C" int32_t lwm2m_agent_handles_update(uint32_t, uint8_t enabled) {
  uint8_t c = customisation_index();
  bool sms_psm = c == LWM2M_CUSTOM_TMO || c == LWM2M_CUSTOM_OSTRA || c == LWM2M_CUSTOM_TESTFEST ||
                 c == LWM2M_CUSTOM_CUSTOM;
  int32_t r = 0;
  LWM2M_LOG(enabled ? "Initializing handles..." : "Deinitializing handles...");
  // The AT information and FOTA families serve the client core's objects,
  // which hold their callbacks.
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  if (core->enabled_families && core->enabled_families(c, enabled) != 0) r = -1;
  if (sms_psm) {
    if ((enabled ? ostra_lwm2m_utils_sms_init() : ostra_lwm2m_utils_sms_deinit()) != 0) r = -1;
    if ((enabled ? ostra_lwm2m_utils_psm_init() : ostra_lwm2m_utils_psm_deinit()) != 0) r = -1;
  }
  // The AT parser has no close: it stays open once it is.
  if (enabled && ostra_lwm2m_utils_atp_init() != 0) r = -1;
  return r;
}

namespace {

// The activation check: one agent id runs once.
bool activate(uint32_t task, lwm2m_client_config *cfg) {
  nimb_os_mtx_t m = lwm2m_mtx_app_config();
  if (lwm2m_lock(LWM2M_SRC, __LINE__, m) != 0) return false;
  bool ok = false;
  if (cfg->agent_run_out) {
    LWM2M_ERR("Activation of agent %d denied.", cfg->agent_id);
  } else if (isAgentRunning(cfg->agent_id) == 0) {
    LWM2M_ERR("Error activating agent %d. Already running. ", cfg->agent_id);
  } else {
    ok = setTaskIdentifier(task, cfg->agent_id) == 0 && setTaskRequiredAction(task, LWM2M_ACTION_RUNNING) == 0 &&
         setTaskCurrentAction(task, LWM2M_ACTION_RUNNING) == 0;
  }
  lwm2m_unlock(LWM2M_SRC, __LINE__, m);
  return ok;
}

void wait_for_enable(uint32_t task) {
  auto ev = reinterpret_cast<nimb_os_ev_t>(static_cast<uintptr_t>(getTaskLwm2mHandle(task, LWM2M_HND_TASK_EV)));
  LWM2M_DBG("Waiting for primitive! evtHndl=0x%X mask=0x%X", (unsigned)reinterpret_cast<uintptr_t>(ev),
            LWM2M_EV_REQUEST | LWM2M_EV_ENABLE);
  bool psm = psm_enabled("ostra_lwm2m_utils_psm_get_psm_enabled Error");
  bool marker = exists(LWM2M_ENABLED_MARKER);
  LWM2M_DBG(marker ? "file lwm2m_enabled is present" : "file lwm2m_enabled is not present");
  if (psm && marker) {
    LWM2M_LOG("PSM is enabled and file lwm2m_enabled is present...");
    uint8_t rtc = 0;
    if (ostra_lwm2m_utils_get_pon_reason_rtc(&rtc) == 0 && rtc) {
      LWM2M_LOG("pon_reason is rtc");
      auto *r = static_cast<lwm2m_enable_record *>(nimb_os_calloc(1, sizeof(lwm2m_enable_record)));
      if (r && ostra_lwm2m_primitive_send(getTaskIdentifier(task), OSTRA_NIMB_TO_CL_ENABLE_REQ, r) != 0)
        nimb_os_free(r);
    } else {
      LWM2M_LOG("get_pon_reason_rtc FAILED or pon is not rtc");
    }
  }
  for (;;) {
    uint32_t bits = 0;
    if (ostra_lwm2m_utils_wait_resource_ready(ev, LWM2M_EV_REQUEST | LWM2M_EV_ENABLE, &bits) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_wait_resource_ready fail");
      if (!ev) return;
      continue;
    }
    if (lwm2m_manage_primitives(0) != 0) LWM2M_ERR("failed to manage the primitives");
    if (bits & LWM2M_EV_ENABLE) {
      lwm2m_client_config *cfg = getClientConfig();
      uint8_t cid = 0;
      if (cfg && ostra_lwm2m_utils_apnclass2cid(cfg->apn_class, &cid) == 0) notifyContextUsers(cid);
      LWM2M_LOG("Enable PRIM received (mask=0x%X)! Start the engine!", (unsigned)bits);
      return;
    }
    if (getTaskRequiredAction(task) == LWM2M_ACTION_STOP) return;
  }
}

void main_loop(uint32_t task, void *client) {
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  uint32_t n = 0, failures = 0;
  uint8_t enabled = 0, last_report = lwm2m_sm_is_enabled();
  int32_t give_up = -1, handles = -1;
  uint8_t agent = getTaskIdentifier(task);
  bool own_cfg = customisation_index() == LWM2M_CUSTOM_OSTRA;
  while (getTaskCurrentAction(task) != LWM2M_ACTION_STOP) {
    uint8_t report = lwm2m_sm_is_enabled();
    if (report && n % 12 == 0) setNetRegisteredStatus(static_cast<uint8_t>(ostra_lwm2m_task_context_active() == 0));
    uint8_t check = n % 60 == 0;
    checkClientSetup(task, enabled, check, &failures);
    if (n % 10 == 0 && handles != 0) handles = lwm2m_agent_handles_update(task, enabled);
    if (check && ostra_lwm2m_utils_update_srxlev() != 0) LWM2M_DBG("error in updating srxlev!");
    n++;
    bool ctx_up = false;
    if (client) {
      if (getTaskRequiredAction(task) == LWM2M_ACTION_RUNNING) {
        lwm2m_client_config *cfg = getClientConfig();
        ctx_up = cfg && ostra_lwm2m_utils_is_apnclass_active(cfg->apn_class);
        if (ctx_up && core->poll) core->poll(client);
        if (lwm2m_manage_primitives(3) != 0) LWM2M_ERR("failed to manage the primitives");
      }
      if (own_cfg && lwm2m_sm_take_forced_dereg()) {
        LWM2M_LOG("DEREGISTER to be forced!");
        if (core->deregister) core->deregister(client);
      }
      if (own_cfg) lwm2m_agent_check_sms_push();
      uint8_t now = agent != 0 ? 1 : (lwm2m_sm_is_enabled() && !lwm2m_sm_in_deregistration());
      if (now != enabled) {
        LWM2M_LOG("Task changed status... from %d to %d", enabled, now);
        enabled = now;
        n = 0;
        give_up = -1;
        handles = -1;
        if (core->set_enabled) core->set_enabled(client, now);
        lwm2m_client_config *cfg = getClientConfig();
        uint8_t cid = 0;
        if (now && cfg && ostra_lwm2m_utils_apnclass2cid(cfg->apn_class, &cid) == 0) notifyContextUsers(cid);
      }
      if (enabled && core->run_out_state && core->run_out_state(client) == 1 && give_up != 0) {
        LWM2M_ERR("!!!CLIENT CRITICAL CONDITION!!! Give up and stop the client");
        give_up = lwm2m_agent_deactivate(task);
        if (give_up != 0) LWM2M_ERR("Error deactivating agent");
      }
      report = lwm2m_sm_is_enabled();
      if (report && ctx_up) {
        if (core->step) core->step(client);
      } else if (lwm2m_sm_in_deregistration() && core->deregistration_step) {
        core->deregistration_step(client);
      }
      if (last_report && !report && core->clear_transactions && core->clear_transactions(client) != 0)
        LWM2M_ERR("Clear of transactions failed.");
      last_report = report;
    }
    if (getTaskRequiredAction(task) == LWM2M_ACTION_STOP && getTaskCurrentAction(task) != LWM2M_ACTION_STOP) {
      LWM2M_LOG("Terminating task %x... ", (unsigned)task);
      setTaskCurrentAction(task, LWM2M_ACTION_STOP);
      break;
    }
    tx_thread_sleep(nimb_os_ms2ticks(lwm2m_sm_period()));
  }
}

}  // namespace

extern "C" int32_t lwm2m_agent_run(const char *path) {
  uint32_t task = getCurrentTaskHandle();
  setTaskRequiredAction(task, LWM2M_ACTION_STARTING);
  setTaskCurrentAction(task, LWM2M_ACTION_STARTING);
  bool ok = path && strlen(path) > 10;
  auto *rec = ok ? static_cast<lwm2m_client_record *>(nimb_os_calloc(1, sizeof(lwm2m_client_record))) : nullptr;
  auto *cfg = rec ? static_cast<lwm2m_client_config *>(nimb_os_calloc(1, sizeof(lwm2m_client_config))) : nullptr;
  if (rec && cfg) {
    rec->values = cfg;
    setTaskClientRecord(task, rec);
    setClientConfigFileName(path + 10);
    loadClientConfig(cfg, path);
  } else {
    LWM2M_ERR("Error retrieving application data.");
    ok = false;
  }
  if (ok && cfg->agent_id == LWM2M_AGENT_NONE) {
    cfg->agent_id = getTaskCustomizationID(task);
    LWM2M_LOG("TaskID is undefined. New Value %d.", cfg->agent_id);
  }
  if (ok) ok = activate(task, cfg);
  if (!ok) {
    LWM2M_ERR("Error activating agent...%s ", path ? path : "");
    if (rec && getTaskCurrentAction(task) != LWM2M_ACTION_RUNNING) {
      setTaskClientRecord(task, nullptr);
      nimb_os_free(cfg);
      nimb_os_free(rec);
    }
    return 0;
  }
  const char *dir = getTaskDirPath(task);
  if (dir && dir[0]) ostra_lwm2m_utils_files_makeDirs(dir);
  lwm2m_agent_start_handles(task);
  const lwm2m_core_ops *core = ostra_lwm2m_core_ops();
  // The endpoint name and the client instance come from the client core.
  void *client = core->create_client ? core->create_client("", dir) : nullptr;
  if (core->create_client && !client) {
    LWM2M_ERR("Failed to register lwm2m for task %x... ", (unsigned)task);
    return 0;
  }
  rec->client_instance = client;
  bool own_cfg = customisation_index() == LWM2M_CUSTOM_OSTRA;
  if (own_cfg && setPdpManagedByUser(0) != 0) LWM2M_ERR("Failed to disable PdpUserActivatedStatus");
  uint8_t cid = 0;
  if (ostra_lwm2m_utils_apnclass2cid(cfg->apn_class, &cid) == 0) setTaskContext(task, cid);
  if (lwm2m_primitive_create(cfg->agent_id) != 0) LWM2M_DBG("Queue of agent %d already there", cfg->agent_id);
  lwm2m_sm_init(cfg->agent_id, client, own_cfg ? 0 : 1);
  if (own_cfg) wait_for_enable(task);
  main_loop(task, client);
  lwm2m_sm_free();
  return 0;
}

extern "C" int32_t m2m_get_timeofday(lwm2m_agent_time_record *out) {
  if (!out) {
    LWM2M_ERR("m2m_get_timeofday failed. BAD ARGS");
    return -2;
  }
  uint64_t ms = 0;
  if (ostra_lwm2m_utils_get_time_ms(&ms) != 0) {
    LWM2M_ERR("m2m_get_timeofday failed. TIME ERR");
    return -1;
  }
  out->seconds = static_cast<uint32_t>(ms / 1000);
  out->fraction = static_cast<uint32_t>(ms % 1000);
  return 0;
}

extern "C" int32_t lwm2m_gettimeofday(lwm2m_agent_time_record *out) {
  if (!out) return -2;
  if (m2m_get_timeofday(out) != 0) {
    LWM2M_ERR("gettimeofday failed. TIME ERR");
    return -1;
  }
  out->fraction *= 1000u;
  return 0;
}

extern "C" uint32_t lwm2m_time(uint32_t *out) {
  lwm2m_agent_time_record t;
  if (m2m_get_timeofday(&t) != 0) {
    LWM2M_ERR("lwm2m_time failed. TIME ERR");
    return 0;
  }
  if (out) *out = t.seconds;
  return t.seconds;
}

extern "C" int32_t lwm2m_agent_mutexes_init(void) {
  int32_t r = 0;
  for (auto &m : g_mtx) {
    if (m.m) continue;
    // The registry's and the object-interface mutexes are the registry's own.
    if (strcmp(m.name, "myMtxAppConfig") == 0) {
      m.m = lwm2m_mtx_app_config();
    } else if (strcmp(m.name, "myMtxAgentObjInit") == 0) {
      m.m = lwm2m_mtx_agent_obj_init();
    } else if (strcmp(m.name, "myMtxConnConfig") == 0) {
      m.m = lwm2m_mtx_conn_config();
    } else {
      nimb_os_attr_t attr = nullptr;
      if (nimb_os_mtx_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_ITEM_RECORD_NAME,
                                  NIMB_OS_MTX_ITEM_INHERIT, 0u, reinterpret_cast<uint32_t>(m.name),
                                  reinterpret_cast<uint32_t>(m.user), 1u) == 0)
        nimb_os_mtx_init(&m.m, &attr);
      if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    }
    LWM2M_DBG("%s. Handle %x.", m.name, (unsigned)reinterpret_cast<uintptr_t>(m.m));
    if (!m.m) r = -1;
  }
  return r;
}

extern "C" nimb_os_mtx_t lwm2m_mtx_coap_init(void) { return g_mtx[2].m; }
extern "C" nimb_os_mtx_t lwm2m_mtx_dtls(void) { return g_mtx[3].m; }
extern "C" nimb_os_mtx_t lwm2m_mtx_conn_stat(void) { return g_mtx[5].m; }

extern "C" int32_t lwm2m_lock(const char *file, uint32_t line, nimb_os_mtx_t mtx) {
  if (!mtx) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error acquiring mutex. INVALID ARG");
    return -1;
  }
  uint32_t r = nimb_os_mtx_get(mtx, TX_WAIT_FOREVER);
  if (r != 0) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error acquiring mutex %X. ERR %d ",
                                  (unsigned)reinterpret_cast<uintptr_t>(mtx), (int)r);
    return -1;
  }
  return 0;
}

extern "C" int32_t lwm2m_unlock(const char *file, uint32_t line, nimb_os_mtx_t mtx) {
  if (!mtx) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error releasing mutex. INVALID ARG. ");
    return -1;
  }
  uint32_t r = nimb_os_mtx_put(mtx);
  if (r != 0) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error releasing mutex %X. ERR %d ",
                                  (unsigned)reinterpret_cast<uintptr_t>(mtx), (int)r);
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_wait_resource_ready(nimb_os_ev_t ev, uint32_t mask, uint32_t *bits) {
  if (!ev || !bits) return -2;
  return nimb_os_ev_get(ev, mask, TX_OR_CLEAR, bits, TX_WAIT_FOREVER) == 0 ? 0 : -1;
}

extern "C" int32_t lwm2m_signal_bits(nimb_os_ev_t ev, uint32_t bits) {
  return ev && nimb_os_ev_set(ev, bits, TX_OR) == 0 ? 0 : -1;
}

extern "C" int32_t lwm2m_clear_bits(nimb_os_ev_t ev, uint32_t bits) {
  return ev && nimb_os_ev_set(ev, bits, TX_AND) == 0 ? 0 : -1;
}

extern "C" void lwm2m_agent_main_reset_state(void) {
  g_carrier[0] = 0;
  agent_file_root_flag_set(0);
  g_nv.store(&kNoNv);
  g_create = nullptr;
  for (auto &m : g_mtx) {
    if (m.m && m.m != lwm2m_mtx_app_config() && m.m != lwm2m_mtx_agent_obj_init() && m.m != lwm2m_mtx_conn_config())
      nimb_os_mtx_deinit(m.m);
    m.m = nullptr;
  }
}
