/* The network manager's message clients of the modem's WDS, NIPD, DFS, WDA
 * and DPM services. Requests run on the caller's thread and wait at most
 * NETMGR_NEXO_TIMEOUT_MS; 0 success, -1 failure (-2 for a non-IP send the
 * modem's flow control refused). Indications and asynchronous responses
 * come on the framework's thread and are only copied or decoded and posted
 * to the command queue as NETMGR_NEXO_MSG_CMD commands. */
#ifndef NETMGR_CLIENTS_H
#define NETMGR_CLIENTS_H

#include <stdint.h>

#include "ds_cmdq.h"
#include "netmgr_nexo_msgs.h"
#include "netmgr_service.h"
#include "nexo_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETMGR_NEXO_TIMEOUT_MS 10000u
#define NETMGR_NEXO_MSG_CMD 0u

/* Kinds of a NETMGR_NEXO_MSG_CMD command. */
#define NETMGR_NEXO_KIND_IND 1u
#define NETMGR_NEXO_KIND_ASYNC_RESP 2u
#define NETMGR_NEXO_KIND_NIPD_DL 3u

typedef struct {
  ds_cmd_t cmd; /* the queue's head; execute and free are this module's */
  uint32_t type;
  int32_t link_index;
  netmgr_link_info *link;
  uint32_t kind;
  nexo_client_type client;
  uint32_t msg_id;
  void *data; /* the decoded indication, the response or the downlink data */
  uint32_t data_len;
} netmgr_nexo_msg_cmd;

/* Where the commands go, and who handles them on the command thread (the
 * network manager's executive); without a handler a command is dropped
 * when it runs. The command and its data are freed after the handler. */
typedef void (*netmgr_nexo_cmd_handler)(const netmgr_nexo_msg_cmd *cmd);
void netmgr_clients_set_queue(ds_cmdq_info_t *queue, netmgr_nexo_cmd_handler handler);

/* WDS. */
int32_t nexo_client_wds_init_instance(const char *dev_name, const nexo_idl_service_object *service,
                                      uint32_t instance, nexo_client_ind_cb ind_cb, void *ind_cb_data,
                                      nexo_client_os_params *os_params, uint32_t timeout_ms,
                                      nexo_client_type *handle);
int32_t nexo_client_nipd_init_instance(const char *dev_name, const nexo_idl_service_object *service,
                                       uint32_t instance, nexo_client_ind_cb ind_cb, void *ind_cb_data,
                                       nexo_client_os_params *os_params, uint32_t timeout_ms,
                                       nexo_client_type *handle);
int netmgr_wds_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle);
int netmgr_wds_client_release(netmgr_link_info *link, int link_index, nexo_client_type handle);
/* Asynchronous: the response comes as a command. *txn_id is 0 until the
 * request is queued, then its transaction id. */
int netmgr_wds_start_nw_if(nexo_client_type handle, int link_index, const netmgr_call_params *params,
                           uint32_t *txn_id);
/* Asynchronous with txn_id, else synchronous. */
int netmgr_wds_stop_nw_if(nexo_client_type handle, int link_index, uint32_t pkt_data_handle, uint32_t *txn_id);
/* *aborted is 1 when the modem aborted it, 0 when there was nothing to abort. */
int netmgr_wds_abort(nexo_client_type handle, int link_index, uint16_t txn_id, uint8_t *aborted);
int netmgr_wds_get_pkt_stats(nexo_client_type handle, int link_index, uint32_t mask, netmgr_data_stats *out);
int netmgr_wds_reset_pkt_stats(nexo_client_type handle, int link_index);
int netmgr_wds_get_ext_bearer(nexo_client_type handle, int link_index, int32_t *technology, uint32_t *rat,
                              uint64_t *so_mask);
int netmgr_wds_get_current_bearer(nexo_client_type handle, int link_index, int32_t *current_nw,
                                  uint32_t *rat_mask, uint32_t *so_mask);

int netmgr_wds_set_data_transfer_status(nexo_client_type handle, int link_index, uint32_t status);
/* Fails unless the modem's answer says the rate control is there and enabled. */
int netmgr_wds_get_splmn_rate_control(nexo_client_type handle, int link_index, nm_splmn_rate_control *out);
int netmgr_wds_get_apn_rate_control(nexo_client_type handle, int link_index, nm_apn_rate_control *out);
/* The modem's event reports for the client (statistics, bearer). */
int netmgr_wds_set_event_report(nexo_client_type handle, int link_index, const nm_wds_event_report_req *request);
/* The first of the IPv6 addresses the modem keeps for the call. */
int netmgr_wds_get_ext_ipv6_addr(nexo_client_type handle, int link_index, nm_ipv6_addr *out);

/* NIPD. */
int netmgr_nipd_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle);
int netmgr_nipd_client_release(nexo_client_type handle);
int netmgr_nipd_register_dl(nexo_client_type handle);
int netmgr_nipd_send_ul(nexo_client_type handle, const netmgr_nipd_send_req *request);
int netmgr_nipd_get_capability(nexo_client_type handle, uint32_t *max_ul_size);
int netmgr_nipd_bind(nexo_client_type handle, uint8_t mux_id);
int netmgr_nipd_get_binding_stats(nexo_client_type handle, nm_nipd_binding_stats *out);

/* DFS. */
int netmgr_dfs_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle);
int netmgr_dfs_client_release(nexo_client_type handle);
int netmgr_dfs_bind(nexo_client_type handle, uint8_t mux_id, int32_t ip_pref);
/* The reply holds the modem's handle and error lists, also when it refused. */
int netmgr_dfs_add_filters(nexo_client_type handle, int link_index, const netmgr_filter_req *request,
                           netmgr_filter_rsp *reply);
int netmgr_dfs_remove_filters(nexo_client_type handle, int link_index, const netmgr_filter_remove_req *request);

/* WDA: a client for each operation, released after it. */
int netmgr_wda_get_data_format(const char *dev_name, nm_wda_format *format);
/* On rejection *counter (when given) holds the modem's counter-offer. */
int netmgr_wda_set_data_format(const char *dev_name, const nm_wda_format *format, nm_wda_format *counter);
int netmgr_wda_set_wendel_settings(const char *dev_name, uint8_t ibfc);
/* From the data-format answer: fails when the modem gives no limits. */
int netmgr_wda_get_ul_aggr_limits(const char *dev_name, uint32_t *max_datagrams, uint32_t *max_size);

/* The service objects of the modem services the data clients call, each
 * only for exactly its IDL version (WDS 1.165, NIPD 1.0, DFS 1.11, WDA 1.21,
 * DPM 1.5) and library version 6, else null. */
const nexo_idl_service_object *wds_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *nipd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *dfs_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *wda_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

/* DPM. */
const nexo_idl_service_object *dpm_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
/* Waits for the service, then opens the data port until it opens. */
int netmgr_dpm_init(void);
/* For tests: forget the ports' state of an earlier run. */
void netmgr_dpm_reset(void);
/* For tests, at the start of a boot: forget an earlier boot's clients, their
 * callback records, the command queue and the WDS notifier. */
void netmgr_clients_forget_boot(void);

/* The link's message clients for the service manager (WDS per family, NIPD). */
extern const netmgr_link_client_ops netmgr_nexo_link_clients;

#ifdef __cplusplus
}
#endif

#endif
