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

/* The start-up task "netmgr_dss". */
void netmgr_dss_task(uint32_t argument);
/* For tests: forget an earlier start-up. */
void netmgr_exec_reset(void);

#ifdef __cplusplus
}
#endif

#endif
