/* The network manager's executive: its start-up task, the command thread
 * "netmgr_cmdq" through which every modem answer and indication passes, and
 * the call state machine of each link and family that the commands drive.
 * Commands run one at a time on the command thread, in the order posted. */
#ifndef NETMGR_EXEC_H
#define NETMGR_EXEC_H

#include <stdint.h>

#include "ds_cmdq.h"
#include "netmgr_clients.h"
#include "netmgr_service.h"
#include "stm2.h"
#include "zubo_dss.h" /* the handles' events */

#ifdef __cplusplus
extern "C" {
#endif

/* Command types, which are also the state machine's inputs. The message
 * commands are the clients' own (NETMGR_NEXO_MSG_CMD, netmgr_clients.h). */
#define NETMGR_CALL_CONNECT_CMD 1u
#define NETMGR_CALL_DISCONNECT_CMD 2u
#define NETMGR_WDS_CONNECTED_EV 3u
#define NETMGR_WDS_DISCONNECTED_EV 4u
#define NETMGR_CMD_TYPES 5u
/* Not an input of the machine: delivers the events raised outside the
 * command thread (a caller's stop), from the command thread. */
#define NETMGR_EVENTS_CMD 0x7fu

/* Call states. */
#define NETMGR_STATE_INITED 0
#define NETMGR_STATE_COMING_UP 1
#define NETMGR_STATE_UP 2
#define NETMGR_STATE_GOING_DOWN 3

#define NETMGR_SM_INSTANCES 12u
#define NETMGR_CMD_BODY_MAX 680u
#define NETMGR_EXEC_QUEUE_MAX 100
#define NETMGR_EXEC_PRIORITY 49u

/* One instance per link and family (NETMGR_IDX_V4, _V6, _NON_IP), so that
 * no two calls ever share a machine. */
#define NETMGR_SM_INSTANCE(link_index, family_index) ((uint32_t)(link_index) * 3u + (uint32_t)(family_index))

/* A command of the executive, allocated zeroed for each event. */
typedef struct {
  ds_cmd_t cmd; /* data: the command itself, checked before it runs and is freed */
  uint8_t type;
  uint8_t link_index;
  netmgr_link_info *link;
  uint8_t sm_instance;
  uint8_t kind; /* NETMGR_NEXO_KIND_* of the message the command came from */
  nexo_client_type client;
  uint32_t msg_id;
  union {
    uint8_t bytes[NETMGR_CMD_BODY_MAX];
    nm_wds_pkt_srvc_status_ind pkt_srvc; /* the connected and disconnected events */
    nm_wds_start_resp start_resp;
    uint64_t align_;
  } body;
} netmgr_cmd;

/* The work of the call manager, the message dispatcher and the interface
 * configuration that the state machine's actions hand on to. The
 * configuration returns the call's next state. A null entry keeps the
 * executive's own behaviour (netmgr_exec.cpp). */
typedef struct {
  int (*process_msg)(const netmgr_nexo_msg_cmd *msg);
  int32_t (*iface_up)(netmgr_cmd *cmd, int reconfiguration);
  int32_t (*iface_down)(netmgr_cmd *cmd, int clear_addresses);
} netmgr_exec_handlers;
void netmgr_exec_set_handlers(const netmgr_exec_handlers *handlers);

int netmgr_exec_init(void);
netmgr_cmd *netmgr_exec_get_cmd(void);
/* -1 when the command is refused; the caller then releases it. */
int netmgr_exec_put_cmd(netmgr_cmd *cmd);
void netmgr_exec_release_cmd(netmgr_cmd *cmd);
int netmgr_exec_deinit(void);
int netmgr_exec_wait(void);

/* The state of a call's machine, or STM2_STATE_DEACTIVATED before start-up. */
int32_t netmgr_exec_state(uint32_t link_index, uint32_t family_index);
const char *netmgr_exec_cmd_name(uint32_t type);

/* The message dispatcher: the executive's handling of the clients' answers
 * and indications on the command thread. */
int netmgr_nexo_init(void);
int netmgr_nexo_process_cmd(const netmgr_nexo_msg_cmd *msg);

/* The event relay: events raised under the network manager's locks are
 * held until the command in hand is done, then each goes to its handle's
 * callback with no lock held (the callback may call the service manager):
 * the non-IP data callback when the event has data and one is registered,
 * else the event callback with the link index. The data, if any, is
 * copied and valid during the call. */
void netmgr_event_post(netmgr_hndl handle, int32_t event, int32_t link_index, const void *data, uint32_t length);
void netmgr_event_flush(void);
/* For tests: the events still to be delivered, forgotten with the boot. */
void netmgr_event_forget_boot(void);

/* The call manager: the link records and their clients, the start and
 * stop of each family's call, the modem's answers and the reference counts
 * of calls several handles share. */
extern const netmgr_call_mgr_ops netmgr_call_mgr_table;
int netmgr_call_mgr_start_rsp(nexo_client_type client, int32_t status, int32_t error, const nm_wds_start_resp *rsp,
                              netmgr_link_info *link);
int netmgr_call_mgr_stop_rsp(nexo_client_type client, int32_t status, int32_t error, netmgr_link_info *link);
void netmgr_call_mgr_set_end_reason(netmgr_store *store, int family_index, uint8_t valid,
                                    const nm_verbose_reason *reason);
/* Under the link's lock; -1 for a link index above 3. */
int netmgr_call_mgr_ref_get(int32_t link_index, int family_index, int32_t *count);
int netmgr_call_mgr_ref_inc(int32_t link_index, int family_index);
int netmgr_call_mgr_ref_dec(int32_t link_index, int family_index);
/* Releases the record's clients, unbinds the store slots that point to it,
 * frees the stores waiting for it, and frees it. */
void netmgr_call_mgr_link_drop(netmgr_link_info *link);
/* 1 while the record is one the call manager made and has not freed. */
int netmgr_call_mgr_link_live(const netmgr_link_info *link);
/* For tests: forget the data format's configuration and the live records. */
void netmgr_call_mgr_reset(void);

/* The interface configuration: the call's addresses on the link's stack
 * interface; the next state of the call. */
int32_t netmgr_iface_config_bringup(nexo_client_type client, netmgr_link_info *link);
int32_t netmgr_iface_reconfig_bringup(nexo_client_type client, netmgr_link_info *link);
int32_t netmgr_iface_config_bringdown(nexo_client_type client, netmgr_link_info *link, int clear_addresses);
/* The executive's handlers over the call manager and interface configuration. */
extern const netmgr_exec_handlers netmgr_call_handlers;

/* The start-up task "netmgr_dss". */
void netmgr_dss_task(uint32_t argument);
/* For tests: forget an earlier start-up. */
void netmgr_exec_reset(void);
/* For tests, at the start of each boot, before the start-up task: forget
 * what the network manager kept of an earlier boot (its records went with
 * that boot's heap, its queue and locks with its kernel). */
void netmgr_forget_boot(void);

#ifdef __cplusplus
}
#endif

#endif
