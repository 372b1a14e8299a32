// The executive's command thread and the call state machine it drives.
// Every command, the clients' message commands among them, is fed to the
// machine as its input on the command thread; the machine's actions hand
// the work on to the message dispatcher and the interface configuration.
#include "netmgr_exec.h"

#include <string.h>

#include <iterator>

#include "ds_log.h"
#include "err.h"
#include "memheap.h"

namespace {

// The do/while wrapper makes the macro one statement, usable after an unbraced if. The text
// argument must be a string literal, since it is pasted between the neighbouring literals.
#define NETMGR_FATAL_IF(cond, text)                                                                \
  do {                                                                                             \
    if (cond) {                                                                                    \
      DS_LOG("%s, %d - Fatal Error: '" text "'", __FILE__, __LINE__);                              \
      ERR_FATAL(__LINE__, 0, 0);                                                                   \
    }                                                                                              \
  } while (0)

ds_cmdq_info_t g_queue;
// Goes true only after ds_cmdq_init has succeeded. Queueing, waiting and teardown test it before
// they touch g_queue.
bool g_queue_up;
// A null member selects a built-in fallback: netmgr_nexo_process_cmd for messages, follow_modem_up
// and follow_modem_down for the interface.
netmgr_exec_handlers g_handlers;

// Indexed directly by command type, so the order must match the types' numeric values. It differs
// from the column order of kInputs.
const char *const kCmdNames[NETMGR_CMD_TYPES] = {"NETMGR_NEXO_MSG_CMD", "NETMGR_CALL_CONNECT_CMD",
                                                 "NETMGR_CALL_DISCONNECT_CMD", "NETMGR_WDS_CONNECTED_EV",
                                                 "NETMGR_WDS_DISCONNECTED_EV"};

// Each link owns three consecutive instances. Instance 7 gives 7 / 3 = link 2, and the remainder 7
// % 3 = 1 picks the slot in that link's call_state.
uint32_t link_of(const stm2_instance *sm) { return stm2_get_instance_num(sm) / 3u; }

// Without handlers (an executive started alone) the call's state follows
// the modem: the link record says what the modem reported, and no stack
// interface is touched.
int32_t follow_modem_up(netmgr_cmd *cmd, int) {
  if (cmd->link) cmd->link->call_state[cmd->sm_instance % 3u] = NETMGR_STATE_UP;
  return NETMGR_STATE_UP;
}
int32_t follow_modem_down(netmgr_cmd *cmd, int) {
  if (cmd->link) cmd->link->call_state[cmd->sm_instance % 3u] = NETMGR_STATE_INITED;
  return NETMGR_STATE_INITED;
}

// The call manager's records are checked before use: a command queued
// for a record freed since is dropped with the call left where it is.
int32_t call_up(netmgr_cmd *cmd, int reconfig) {
  // INITED is not UP, so configure_up then puts the instance into INITED.
  if (!netmgr_call_mgr_link_live(cmd->link)) return NETMGR_STATE_INITED;
  return reconfig ? netmgr_iface_reconfig_bringup(cmd->client, cmd->link)
                  : netmgr_iface_config_bringup(cmd->client, cmd->link);
}
// The returned state goes no further: configure_down ends in INITED whether or not the link record
// was still live.
int32_t call_down(netmgr_cmd *cmd, int clear) {
  if (!netmgr_call_mgr_link_live(cmd->link)) return NETMGR_STATE_INITED;
  return netmgr_iface_config_bringdown(cmd->client, cmd->link, clear);
}

// Only for inputs whose payload is the netmgr_cmd itself. Message inputs carry a
// netmgr_nexo_msg_cmd, which is why process_message makes its own checks.
netmgr_cmd *checked_cmd(stm2_instance *sm, void *payload) {
  NETMGR_FATAL_IF(sm == nullptr, "sm == NULL");
  NETMGR_FATAL_IF(payload == nullptr, "payload == NULL");
  return static_cast<netmgr_cmd *>(payload);
}

// Only records that a connect was asked for. The interface is configured later, when
// NETMGR_WDS_CONNECTED_EV reaches configure_up.
stm2_state_t to_coming_up(stm2_instance *sm, void *payload) {
  checked_cmd(sm, payload);
  return NETMGR_STATE_COMING_UP;
}
// The interface stays untouched here. In GOING_DOWN the table has a state-changing transition only
// for NETMGR_WDS_DISCONNECTED_EV, so that event has to arrive before a new connect can take
// effect.
stm2_state_t to_going_down(stm2_instance *sm, void *payload) {
  checked_cmd(sm, payload);
  return NETMGR_STATE_GOING_DOWN;
}

// Sits in the message column of every state and returns NOCHANGE, so a message never disturbs a
// call. A dispatcher failure is logged and not passed back to the machine.
stm2_state_t process_message(stm2_instance *sm, void *payload) {
  NETMGR_FATAL_IF(sm == nullptr, "sm == NULL");
  NETMGR_FATAL_IF(payload == nullptr, "payload == NULL");
  const auto *msg = static_cast<const netmgr_nexo_msg_cmd *>(payload);
  const int rc = g_handlers.process_msg ? g_handlers.process_msg(msg) : netmgr_nexo_process_cmd(msg);
  if (rc != 0) DS_LOG("NEXO message[%d] processing failed for link[%d]", (int)msg->msg_id, (int)msg->link_index);
  return STM2_STATE_NOCHANGE;
}

// Reads the pkt_srvc member of the body, so whoever posts NETMGR_WDS_CONNECTED_EV must have filled
// that one. It also runs in UP, where a further connected event configures the interface again.
stm2_state_t configure_up(stm2_instance *sm, void *payload) {
  netmgr_cmd *cmd = checked_cmd(sm, payload);
  const int reconfig = cmd->body.pkt_srvc.state.reconfiguration_required != 0;
  // The log lines below show the handler's raw answer, which can differ from the state taken: an
  // answer of COMING_UP is logged as such, yet the call ends in INITED.
  const int32_t next = (g_handlers.iface_up ? g_handlers.iface_up : follow_modem_up)(cmd, reconfig);
  if (reconfig)
    DS_LOG("Interface bring-up re-configuration transitioned the link[%d] to state[%d]", (int)link_of(sm),
           (int)next);
  else
    DS_LOG("Interface bring-up configuration transitioned the link[%d] to state[%d]", (int)link_of(sm), (int)next);
  // A bring-up that failed leaves the call where a disconnect would.
  return next == NETMGR_STATE_UP ? NETMGR_STATE_UP : NETMGR_STATE_INITED;
}

// The handler's result is ignored, so the call returns to INITED even if the bring-down failed.
// The 1 passed on is the clear argument of call_down.
stm2_state_t configure_down(stm2_instance *sm, void *payload) {
  netmgr_cmd *cmd = checked_cmd(sm, payload);
  (g_handlers.iface_down ? g_handlers.iface_down : follow_modem_down)(cmd, 1);
  DS_LOG("Interface bring-down configuration transitioned the link[%d] to state[%d]", (int)link_of(sm),
         NETMGR_STATE_INITED);
  return NETMGR_STATE_INITED;
}

// These stubs do nothing, as the work is done in the transition functions. Failures are reported
// from the return code of stm2_process_input, not through no_error.
void no_entry(stm2_instance *, void *, stm2_state_t) {}
void no_exit(stm2_instance *, void *, stm2_state_t) {}
void no_hook(stm2_instance *, void *) {}
void no_error(int32_t, const char *, uint32_t, stm2_instance *) {}
void no_debug(uint32_t, stm2_instance *, int32_t, void *) {}

// The rows of kTable follow this order, so a state added here needs its row at the same position.
const stm2_state_map kStates[] = {
    {"NETMGR_STATE_INITED", no_entry, no_exit, nullptr},
    {"NETMGR_STATE_COMING_UP", no_entry, no_exit, nullptr},
    {"NETMGR_STATE_UP", no_entry, no_exit, nullptr},
    {"NETMGR_STATE_GOING_DOWN", no_entry, no_exit, nullptr},
};
// The position in this list selects the column in kTable. NETMGR_WDS_CONNECTED_EV is third, so in
// COMING_UP it finds configure_up, while in INITED that cell is empty. NETMGR_EVENTS_CMD has no
// column because execute handles it before the machine.
const stm2_input_map kInputs[] = {
    {"NETMGR_CALL_CONNECT_CMD", NETMGR_CALL_CONNECT_CMD},
    {"NETMGR_NEXO_MSG_CMD", NETMGR_NEXO_MSG_CMD},
    {"NETMGR_WDS_CONNECTED_EV", NETMGR_WDS_CONNECTED_EV},
    {"NETMGR_WDS_DISCONNECTED_EV", NETMGR_WDS_DISCONNECTED_EV},
    {"NETMGR_CALL_DISCONNECT_CMD", NETMGR_CALL_DISCONNECT_CMD},
};
// Rows in the order of the states, columns in the order of the inputs.
const stm2_transition_fn kTable[] = {
    to_coming_up, process_message, nullptr,      nullptr,        nullptr,        // INITED
    nullptr,      process_message, configure_up, configure_down, to_going_down,  // COMING_UP
    nullptr,      process_message, configure_up, configure_down, to_going_down,  // UP
    nullptr,      process_message, nullptr,      configure_down, nullptr,        // GOING_DOWN
};
// Shared by all instances and constant; what changes for each call lives in g_sm.
const stm2_const_data kMachine = {
    .num_instances = NETMGR_SM_INSTANCES,
    .num_states = std::size(kStates),
    .state_map = kStates,
    .num_inputs = std::size(kInputs),
    .input_map = kInputs,
    .transitions = kTable,
    .powerup_f = no_hook,
    .shutdown_f = no_hook,
    .error_f = no_error,
    .debug_f = no_debug,
    .initial_state = NETMGR_STATE_INITED,
};
// Four states by five inputs need 20 cells. This catches a missing row or column but not cells in
// the wrong order.
static_assert(std::size(kTable) == std::size(kStates) * std::size(kInputs), "a transition for each state and input");
// Written out by hand: if NETMGR_SM_INSTANCES grows, the added elements would be zero-filled with
// a null machine pointer, so extend the list with it.
const stm2_pi_const_data kInstances[NETMGR_SM_INSTANCES] = {
    {&kMachine, "NETMGR_SM[0]", 0, 0},   {&kMachine, "NETMGR_SM[1]", 0, 1},   {&kMachine, "NETMGR_SM[2]", 0, 2},
    {&kMachine, "NETMGR_SM[3]", 0, 3},   {&kMachine, "NETMGR_SM[4]", 0, 4},   {&kMachine, "NETMGR_SM[5]", 0, 5},
    {&kMachine, "NETMGR_SM[6]", 0, 6},   {&kMachine, "NETMGR_SM[7]", 0, 7},   {&kMachine, "NETMGR_SM[8]", 0, 8},
    {&kMachine, "NETMGR_SM[9]", 0, 9},   {&kMachine, "NETMGR_SM[10]", 0, 10}, {&kMachine, "NETMGR_SM[11]", 0, 11},
};
stm2_instance g_sm[NETMGR_SM_INSTANCES];

// Ties each instance to its constant data and marks it deactivated. netmgr_exec_init needs this
// done before it activates them.
void reset_instances() {
  for (uint32_t i = 0; i < NETMGR_SM_INSTANCES; ++i) g_sm[i] = {&kInstances[i], STM2_STATE_DEACTIVATED, -1, 0, 0, 0, {}};
}

const char *name_of(uint32_t type) { return type < NETMGR_CMD_TYPES ? kCmdNames[type] : "UNKNOWN"; }

void log_process(uint32_t type, uint32_t link) {
  DS_LOG("Process command with event name[%s] for link_id[%d] in v4state[%d]/v6state[%d]", name_of(type), (int)link,
         (int)netmgr_exec_state(link, NETMGR_IDX_V4), (int)netmgr_exec_state(link, NETMGR_IDX_V6));
}

// The cast from the queue's head relies on cmd being the first member of netmgr_cmd. The data
// pointer must equal the command itself, as netmgr_exec_get_cmd sets it; otherwise the command is
// dropped.
void execute(ds_cmd_t *head, void *data) {
  auto *cmd = reinterpret_cast<netmgr_cmd *>(head);
  if (data != cmd) {
    DS_LOG("Invalid command self reference[%p/%p]", data, (void *)cmd);
    return;
  }
  // Carries no call input: it only gets the pending events flushed on the command thread.
  if (cmd->type == NETMGR_EVENTS_CMD) {
    netmgr_event_flush();
    return;
  }
  log_process(cmd->type, cmd->link_index);
  // A message posted as the executive's own command reaches the dispatcher
  // in the clients' form, its body as the message.
  netmgr_nexo_msg_cmd msg{};
  void *payload = cmd;
  if (cmd->type == NETMGR_NEXO_MSG_CMD) {
    msg.type = NETMGR_NEXO_MSG_CMD;
    msg.link_index = cmd->link_index;
    msg.link = cmd->link;
    msg.kind = cmd->kind;
    msg.client = cmd->client;
    msg.msg_id = cmd->msg_id;
    // Points into the queued command, and msg itself is on the stack, so a handler that needs the
    // data after it returns must copy it.
    msg.data = cmd->body.bytes;
    // The size of the whole body, whatever the message id, not the length of the particular
    // message.
    msg.data_len = sizeof cmd->body;
    payload = &msg;
  }
  const int rc = stm2_process_input(0, g_sm, cmd->sm_instance, cmd->type, payload);
  if (rc != 0)
    DS_LOG("Process command with event name[%s] for link[%d] failed[%d]!", name_of(cmd->type), (int)cmd->link_index,
           rc);
  // Reached after a failed input as well as a successful one.
  netmgr_event_flush();
}

// Frees the block allocated by netmgr_exec_get_cmd, and only while its self pointer is intact.
void release(ds_cmd_t *head, void *data) {
  auto *cmd = reinterpret_cast<netmgr_cmd *>(head);
  if (data != cmd) {
    DS_LOG("Invalid command self reference[%p/%p]", data, (void *)cmd);
    return;
  }
  sys_free(cmd);
}

// The clients' answers and indications: their message commands run through
// the machine like the executive's own. They carry no call, so any
// instance serves; the transition never changes a state.
void on_message(const netmgr_nexo_msg_cmd *msg) {
  log_process(NETMGR_NEXO_MSG_CMD, 0);
  // The const_cast only satisfies the machine's void pointer; process_message turns it back to
  // const and writes nothing through it.
  const int rc = stm2_process_input(0, g_sm, 0, NETMGR_NEXO_MSG_CMD, const_cast<netmgr_nexo_msg_cmd *>(msg));
  if (rc != 0) DS_LOG("Process command with event name[%s] for link[%d] failed[%d]!", name_of(NETMGR_NEXO_MSG_CMD), 0, rc);
  netmgr_event_flush();
}

}  // namespace

// Installed by netmgr_dss_task ahead of netmgr_exec_init. Unlike the fallbacks, these check the
// link record and configure the interface.
const netmgr_exec_handlers netmgr_call_handlers = {
    .process_msg = netmgr_nexo_process_cmd,
    .iface_up = call_up,
    .iface_down = call_down,
};

// The structure is copied, so the caller's need not outlive the call. Null restores the fallbacks.
extern "C" void netmgr_exec_set_handlers(const netmgr_exec_handlers *handlers) {
  g_handlers = handlers ? *handlers : netmgr_exec_handlers{};
}

// The instances are activated before the queue is started, so the first command finds a working
// machine. If the queue fails, g_queue_up is not set and netmgr_exec_put_cmd refuses commands.
extern "C" int netmgr_exec_init(void) {
  reset_instances();
  for (uint32_t i = 0; i < NETMGR_SM_INSTANCES; ++i)
    if (stm2_activate(g_sm, i, nullptr) != 0) {
      DS_LOG("Failed to initialize state machine instance[%d]", (int)i);
      return -1;
    }
  if (ds_cmdq_init(&g_queue, NETMGR_EXEC_QUEUE_MAX, NETMGR_EXEC_PRIORITY, "netmgr_cmdq") != 0) {
    DS_LOG("Failed to initialize the net manager command queue for async command processing");
    return -1;
  }
  g_queue_up = true;
  // Done last, so clients get the queue only once it is up.
  netmgr_clients_set_queue(&g_queue, on_message);
  DS_LOG("Net manager executive control module successfully initialized!");
  return 0;
}

// Returns a zeroed command, or null when allocation fails. The caller fills in the type, instance,
// link and body, then queues it or hands it to netmgr_exec_release_cmd.
extern "C" netmgr_cmd *netmgr_exec_get_cmd(void) {
  auto *cmd = static_cast<netmgr_cmd *>(sys_malloc(sizeof(netmgr_cmd)));
  if (!cmd) {
    DS_LOG("Net manager executive module command allocation failed");
    return nullptr;
  }
  memset(cmd, 0, sizeof *cmd);
  cmd->cmd.execute_f = execute;
  cmd->cmd.free_f = release;
  cmd->cmd.data = cmd;
  return cmd;
}

extern "C" int netmgr_exec_put_cmd(netmgr_cmd *cmd) {
  // sm_instance later indexes g_sm, so it is bounded here for every type, NETMGR_EVENTS_CMD
  // included; the zero left by netmgr_exec_get_cmd passes.
  if (!cmd || (cmd->type >= NETMGR_CMD_TYPES && cmd->type != NETMGR_EVENTS_CMD) ||
      cmd->sm_instance >= NETMGR_SM_INSTANCES) {
    DS_LOG("Invalid params, cmd[%p]", (void *)cmd);
    return -1;
  }
  DS_LOG("Enqueuing command with event name[%s] for link_id[%d]", name_of(cmd->type), (int)cmd->link_index);
  // The flag is tested first, so a queue that is not up is never touched. This function frees
  // nothing itself on failure.
  if (!g_queue_up || ds_cmdq_enq(&g_queue, &cmd->cmd) != 0) {
    DS_LOG("Enqueuing command with event name[%s] for link_id[%d] failed!", name_of(cmd->type), (int)cmd->link_index);
    return -1;
  }
  return 0;
}

// Goes through free_f, so the self-pointer check in release applies here too. Null is accepted.
extern "C" void netmgr_exec_release_cmd(netmgr_cmd *cmd) {
  if (cmd && cmd->cmd.free_f) cmd->cmd.free_f(&cmd->cmd, cmd->cmd.data);
}

// Clients are detached before the queue is flushed and taken down. A failed flush does not stop
// the teardown, and the flag is cleared either way, so a second call returns -1.
extern "C" int netmgr_exec_deinit(void) {
  if (!g_queue_up) return -1;
  netmgr_clients_set_queue(nullptr, nullptr);
  int rc = 0;
  if (ds_cmdq_flush(&g_queue) != 0) {
    DS_LOG("Failed to flush the net manager command queue");
    rc = -1;
  }
  if (ds_cmdq_deinit(&g_queue) != 0) {
    DS_LOG("Failed to de-initialize the net manager command queue");
    rc = -1;
  }
  g_queue_up = false;
  return rc;
}

// Blocks until the queue's thread ends. Once netmgr_exec_deinit has cleared the flag, this returns
// -1 without waiting.
extern "C" int netmgr_exec_wait(void) {
  if (!g_queue_up || ds_cmdq_join_thread(&g_queue) != 0) {
    DS_LOG("Failed to wait on exit of the command queue thread");
    return -1;
  }
  return 0;
}

extern "C" int32_t netmgr_exec_state(uint32_t link_index, uint32_t family_index) {
  if (link_index >= NETMGR_MAX_LINKS || family_index >= NETMGR_IDX_COUNT) return STM2_STATE_DEACTIVATED;
  const stm2_instance *sm = &g_sm[NETMGR_SM_INSTANCE(link_index, family_index)];
  // Before the first reset_instances the array is all zero, so the null pointer is reported as
  // deactivated.
  return sm->pi_const_data ? stm2_get_state(sm) : STM2_STATE_DEACTIVATED;
}

extern "C" const char *netmgr_exec_cmd_name(uint32_t type) { return name_of(type); }

extern "C" void netmgr_forget_boot(void) {
  netmgr_clients_forget_boot();
  netmgr_event_forget_boot();
  netmgr_dpm_reset();
  netmgr_call_mgr_reset();
  // The queue and its thread went with the earlier boot's kernel.
  g_queue_up = false;
  g_queue = {};
  g_handlers = {};
  reset_instances();
  // Lets netmgr_dss_task run the full start-up again instead of returning early.
  g_netmgr_ctx.initialised = 0;
}

// For a queue that still exists, unlike netmgr_forget_boot: it is taken down properly before the
// handlers and instances its commands use are cleared.
extern "C" void netmgr_exec_reset(void) {
  if (g_queue_up) netmgr_exec_deinit();
  g_handlers = {};
  reset_instances();
}
