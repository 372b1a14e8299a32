// "parvo_task": every producer copies what it was handed into a heap
// command and queues it; the task drains the queue and runs the handlers
// one command at a time, so the manager's records are only ever touched
// here.
#include <string.h>

#include "ds_log.h"
#include "err.h"
#include "memheap.h"
#include "parvo.h"
#include "parvo_ecm.h"
#include "rcinit.h"

parvo_task_state parvo_task_state_rec;
parvo_mgr_t *parvo_mgr;
uint8_t *parvo_roaming_allowed;
uint32_t *parvo_client_data;

namespace {

queue_type g_cmdq;
parvo_task_state *g_state;

[[noreturn]] void fatal(const char *why) {
  DS_LOG("%s", why);
  ERR_FATAL(0, 0, 0);
  __builtin_unreachable();
}

void *alloc_or_fatal(size_t size, const char *why) {
  void *p = sys_malloc(size);
  if (!p) fatal(why);
  return p;
}

void queue_new(uint8_t id, void *data, uint8_t byte_arg) {
  parvo_cmd *cmd = parvo_get_cmd_buffer();
  if (!cmd) fatal("Cannot obtain command buffer. Assert");
  cmd->cmd_id = id;
  cmd->data = data;
  cmd->byte_arg = byte_arg;
  parvo_enqueue_cmd(cmd);
  parvo_set_signal();
}

void run(parvo_cmd *cmd) {
  void *data = cmd->data;
  const uint8_t arg = cmd->byte_arg;
  switch (cmd->cmd_id) {
  case PARVO_MOBILEAP_ENABLE_REQ_EVT: parvo_mobile_ap_enable(data, arg); break;
  case PARVO_MOBILEAP_DISABLE_REQ_EVT: parvo_mobile_ap_disable(data, arg); break;
  case PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT: parvo_bring_up_wwan(data, arg); break;
  case PARVO_MOBILEAP_TEAR_DOWN_WWAN_REQ_EVT: parvo_tear_down_wwan(data, arg); break;
  case PARVO_MOBILEAP_SET_AUTOCONNECT_REQ_EVT: parvo_set_auto_connect(data, arg); break;
  case PARVO_MOBILEAP_GET_AUTOCONNECT_REQ_EVT: parvo_get_auto_connect(data, arg); break;
  case PARVO_MOBILEAP_SET_ROAMING_REQ_EVT: parvo_set_roaming(data, arg); break;
  case PARVO_MOBILEAP_GET_ROAMING_REQ_EVT: parvo_get_roaming(data, arg); break;
  case PARVO_MOBILEAP_SET_DMZIP_REQ_EVT: parvo_set_dmz(data, arg); break;
  case PARVO_MOBILEAP_DELETE_DMZIP_REQ_EVT: parvo_delete_dmz(data, arg); break;
  case PARVO_NEXO_NAS_IN_SERVICE_EVT: {
    const uint8_t gone = data ? *static_cast<uint8_t *>(data) : 0;
    sys_free(data);
    parvo_nas_service_evt(gone);
    break;
  }
  case PARVO_TLX_EVT: parvo_update_dtr_reg(arg); break;
  case PARVO_DTR_CHANGE_EVT: parvo_dtr_changed(); break;
  case PARVO_NEXO_NAS_IND_EVT: parvo_cm_process_nexo_nas_ind(static_cast<parvo_nas_ind *>(data)); break;
  case PARVO_DSS_IND_EVT: parvo_process_dss_net_evt(static_cast<parvo_dss_evt *>(data)); break;
  case PARVO_V4_AUTOCONNECT_TIMEOUT_EVT:
  case PARVO_V6_AUTOCONNECT_TIMEOUT_EVT: parvo_auto_connect_timeout(cmd->cmd_id); break;
  default: break; // an id without a handler is accepted and has no effect
  }
}

}  // namespace

extern "C" void parvo_cmdq_init(parvo_task_state *state) {
  if (!state) {
    DS_LOG("PARVO State is NULL ");
    return;
  }
  g_state = state;
  state->cmdq = queue_init(&g_cmdq);
}

extern "C" int parvo_task_init(void) {
  memset(&parvo_task_state_rec, 0, sizeof parvo_task_state_rec);
  parvo_cmdq_init(&parvo_task_state_rec);
  // The ECM port's DTR watch hands its changes to this task.
  parvo_ecm_set_queue([](uint32_t command) { queue_new(static_cast<uint8_t>(command), nullptr, 0); });
  return zubo_DSS_Init(0);
}

extern "C" void parvo_rcinit(void) {
  if (parvo_task_init() != 0) DS_LOG("parvo_task_init: data-service API init failed");
}

extern "C" parvo_cmd *parvo_get_cmd_buffer(void) {
  auto *cmd = static_cast<parvo_cmd *>(sys_malloc(sizeof(parvo_cmd)));
  if (!cmd) DS_LOG("Command buffer allocation faled");
  return cmd;
}

extern "C" void parvo_enqueue_cmd(parvo_cmd *cmd) {
  DS_LOG("parvo_enqueue_cmd: cmd %u, commands queued %d", cmd->cmd_id, (int)queue_cnt(g_state->cmdq));
  queue_link(cmd, &cmd->link);
  queue_put(g_state->cmdq, cmd);
  DS_LOG("parvo_enqueue_cmd: commands queued now %d", (int)queue_cnt(g_state->cmdq));
}

extern "C" parvo_cmd *parvo_get_next_cmd(void) {
  auto *cmd = static_cast<parvo_cmd *>(queue_get(g_state->cmdq));
  DS_LOG("parvo_get_next_cmd: commands left %d", (int)queue_cnt(g_state->cmdq));
  return cmd;
}

extern "C" void parvo_set_signal(void) {
  vekt_pimutex_lock(&g_state->mutex);
  vekt_signal_set(&g_state->signal, PARVO_SIG_CMD);
  vekt_pimutex_unlock(&g_state->mutex);
}

extern "C" void parvo_process_cmd(void) {
  while (parvo_cmd *cmd = parvo_get_next_cmd()) {
    DS_LOG("Command ptr: 0x%x, cmd_id: %d", (unsigned)(uintptr_t)cmd, cmd->cmd_id);
    if (cmd->cmd_id == 0 || cmd->cmd_id > PARVO_CMD_MAX) DS_LOG("Command ID Range check failed");
    else run(cmd);
    sys_free(cmd);
  }
}

extern "C" void parvo_make_shared_records(void) {
  parvo_mgr = static_cast<parvo_mgr_t *>(alloc_or_fatal(sizeof(parvo_mgr_t), "kx_mgr == NULL"));
  memset(parvo_mgr, 0, sizeof *parvo_mgr);
  vekt_pimutex_init(&parvo_mgr->lock);
  parvo_roaming_allowed = static_cast<uint8_t *>(alloc_or_fatal(1, "kx_bck_wan == NULL"));
  *parvo_roaming_allowed = 0;
  parvo_client_data = static_cast<uint32_t *>(alloc_or_fatal(2 * sizeof(uint32_t), "client_data_t == NULL"));
  parvo_client_data[0] = parvo_client_data[1] = 0;
}

extern "C" void parvo_task_run_once(void) {
  const uint32_t bits = vekt_signal_wait(&g_state->signal, PARVO_SIG_CMD, VEKT_SIGNAL_ANY);
  // Cleared before the drain, not after: a producer that queues after the
  // drain's last look at the queue sets the bit again and wakes the next
  // round, where a clear after the drain would leave its command waiting
  // for the one after it.
  vekt_pimutex_lock(&g_state->mutex);
  vekt_signal_clear(&g_state->signal, PARVO_SIG_CMD);
  vekt_pimutex_unlock(&g_state->mutex);
  if (bits & PARVO_SIG_CMD) parvo_process_cmd();
}

extern "C" void parvo_task_entry(uint32_t) {
  rcinit_handshake_startup();
  vekt_pimutex_init(&g_state->mutex);
  vekt_signal_init(&g_state->signal);
  parvo_make_shared_records();
  parvo_create_auto_timers();
  for (;;) parvo_task_run_once();
}

// ---- producers ----

extern "C" void parvo_dss_net_cb_fcn(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload,
                                     int32_t) {
  auto *rec = static_cast<parvo_dss_evt *>(sys_malloc(sizeof(parvo_dss_evt)));
  if (!rec) fatal("Cannot assign memory for dss buffer Assert");
  rec->handle = handle;
  rec->user_data = user_data;
  rec->event = static_cast<uint8_t>(event);
  rec->payload = payload;
  queue_new(PARVO_DSS_IND_EVT, rec, 0);
}

extern "C" void parvo_cm_nexo_nas_ind(nexo_client_type client, uint32_t msg_id, const void *buffer, uint32_t length,
                                      void *) {
  auto *rec = static_cast<parvo_nas_ind *>(sys_malloc(sizeof(parvo_nas_ind)));
  if (!rec) fatal("Cannot assign memory for nas buffer. Assert");
  void *copy = nullptr;
  if (length) {
    copy = sys_malloc(length);
    if (!copy) fatal("Cannot assign memory for ind_buf buffer. Assert");
    memcpy(copy, buffer, length);
  }
  *rec = parvo_nas_ind{client, msg_id, copy, length, 0};
  queue_new(PARVO_NEXO_NAS_IND_EVT, rec, 0);
}

extern "C" void parvo_nas_notify_cb(nexo_client_type, const nexo_idl_service_object *, uint32_t event, void *) {
  auto *gone = static_cast<uint8_t *>(sys_malloc(1));
  if (!gone) fatal("Cannot assign memory for nexo service buffer. Assert");
  *gone = event != 0 ? 1 : 0;
  queue_new(PARVO_NEXO_NAS_IN_SERVICE_EVT, gone, 0);
}

extern "C" void tlx_parvo_cb(uint16_t stream_id) {
  queue_new(PARVO_TLX_EVT, nullptr, static_cast<uint8_t>(stream_id));
}

extern "C" void parvo_v4_timer_cb(timer_cb_data_type) { queue_new(PARVO_V4_AUTOCONNECT_TIMEOUT_EVT, nullptr, 0); }
extern "C" void parvo_v6_timer_cb(timer_cb_data_type) { queue_new(PARVO_V6_AUTOCONNECT_TIMEOUT_EVT, nullptr, 0); }
