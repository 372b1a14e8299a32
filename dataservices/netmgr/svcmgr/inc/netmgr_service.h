/* The net manager's service manager: the store behind each data-service
 * handle, its call parameters, bring-up and teardown through the call
 * manager, and the queries about a call. Every operation is a synchronous
 * call on the caller's thread; 0 success, -1 failure. */
#ifndef NETMGR_SERVICE_H
#define NETMGR_SERVICE_H

#include <stdint.h>

#include "net_dss.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t netmgr_hndl;

#define NETMGR_MAX_STORES 20
#define NETMGR_MAX_LINKS 4
#define NETMGR_CALL_STATE_UP 2
#define NETMGR_APN_MAX 150
#define NETMGR_TEXT_MAX 127
#define NETMGR_DEV_NAME_MIN 13
#define NETMGR_NON_IP_TECH ((int32_t)(int16_t)0x8884) /* -30588 */
/* A link's technology, as the modem reports it, and its call technology. */
#define NETMGR_LINK_TECH_3GPP ((int32_t)(int16_t)0x8001)
#define NETMGR_LINK_TECH_3GPP2 ((int32_t)(int16_t)0x8004)
#define NETMGR_CALL_TECH_3GPP 1
#define NETMGR_CALL_TECH_3GPP2 2
/* The exception-data type that sends non-IP data (call parameter 10). */
#define NETMGR_MO_EXCEPTION_NON_IP 2

/* Families of a call (the store's call IP family) and per-family indexes. */
#define NETMGR_FAMILY_NONE 0
#define NETMGR_FAMILY_NON_IP 2
#define NETMGR_FAMILY_V4 4
#define NETMGR_FAMILY_V6 6
#define NETMGR_FAMILY_V4V6 10
enum { NETMGR_IDX_V4 = 0, NETMGR_IDX_V6 = 1, NETMGR_IDX_NON_IP = 2, NETMGR_IDX_COUNT = 3 };

/* The identifiers of netmgr_service_set_data_call_param. */
enum {
  NETMGR_PARAM_PROFILE_3GPP = 1,
  NETMGR_PARAM_APN = 2,
  NETMGR_PARAM_USERNAME = 3,
  NETMGR_PARAM_PASSWORD = 4,
  NETMGR_PARAM_AUTH_PREF = 5,
  NETMGR_PARAM_PROFILE_3GPP2 = 6,
  NETMGR_PARAM_TECHNOLOGY = 7,
  NETMGR_PARAM_IP_FAMILY = 8,
  NETMGR_PARAM_EXT_TECH_PREF = 9,
  NETMGR_PARAM_MO_EXCEPTION = 10,
  NETMGR_PARAM_LAST = NETMGR_PARAM_MO_EXCEPTION
};

/* An event's payload (dss_evt_payload) is the stack's record: the non-IP
 * sockets take their downlink in it. */

/* The data-services API's record of one client (five words). */
typedef struct dss_client_record {
  netmgr_hndl handle;
  void (*event_cb)(netmgr_hndl handle, void *user_data, int32_t event, dss_evt_payload *payload, int32_t link_index);
  void *user_data;
  void (*nipd_rx_cb)(netmgr_hndl handle, void *user_data, int32_t event, dss_evt_payload *payload);
  void *nipd_user_data;
} dss_client_record;

typedef struct {
  int16_t type;
  int32_t code;
} netmgr_call_end_reason;

/* The call parameters, in the form of the modem's start-network-interface
 * request: each a presence flag followed by its value. */
typedef struct __attribute__((packed)) {
  uint8_t apn_valid;
  char apn[NETMGR_APN_MAX + 1];
  uint8_t auth_pref_valid;
  uint8_t auth_pref;
  uint8_t username_valid;
  char username[NETMGR_TEXT_MAX + 1];
  uint8_t password_valid;
  char password[NETMGR_TEXT_MAX + 1];
  uint8_t ip_family_pref_valid;
  int32_t ip_family_pref; /* 4, 6 or 8 */
  uint8_t tech_pref_valid;
  uint8_t tech_pref;
  uint8_t profile_3gpp_valid;
  uint8_t profile_3gpp;
  uint8_t profile_3gpp2_valid;
  uint8_t profile_3gpp2;
  uint8_t ext_tech_pref_valid;
  int32_t ext_tech_pref;
  uint8_t mo_exception_valid;
  uint8_t mo_exception;
} netmgr_call_params;

typedef struct netmgr_store {
  netmgr_hndl handle;
  dss_client_record *client;
  int32_t call_family;
  int32_t mo_exception_type;
  int32_t technology;
  uint8_t release_pending;
  uint8_t stop_asked; /* the handle's own stop is under way */
  netmgr_call_params params;
  netmgr_call_end_reason end_reason[NETMGR_IDX_COUNT];
} netmgr_store;

typedef struct {
  uint32_t pkts_tx;
  uint32_t pkts_rx;
  uint64_t bytes_tx;
  uint64_t bytes_rx;
  uint32_t pkts_dropped_tx;
  uint32_t pkts_dropped_rx;
} netmgr_data_stats;

/* A call's address record: the valid flag first; copied whole. */
typedef struct {
  uint8_t valid;
  uint8_t family;
  uint8_t prefix_len;
  uint8_t reserved;
  uint8_t addr[16];
  uint8_t gateway[16];
  uint8_t dns_primary[16];
  uint8_t dns_secondary[16];
} netmgr_addr_record;

struct netmgr_link_info;

#define NETMGR_NIPD_MAX 16384

/* The NIPD send request. */
typedef struct {
  uint32_t length;
  uint8_t payload[NETMGR_NIPD_MAX];
  uint8_t mo_exception_valid;
  uint8_t mo_exception;
} netmgr_nipd_send_req;

/* The mobile-originated exception-data filters. A filter: its IP version
 * (4 or 6) first; addresses in network order (IPv4 in the first four
 * bytes); a protocol or port range of 0 matches any. */
#define NETMGR_FILTERS_MAX 255
typedef struct {
  uint8_t ip_version;
  uint8_t protocol;
  uint8_t src_prefix_len;
  uint8_t dst_prefix_len;
  uint8_t src_addr[16];
  uint8_t dst_addr[16];
  uint16_t src_port;
  uint16_t src_port_range;
  uint16_t dst_port;
  uint16_t dst_port_range;
} netmgr_filter;

typedef struct {
  uint8_t list_valid;
  uint32_t count;
  netmgr_filter filters[NETMGR_FILTERS_MAX];
} netmgr_filter_req;

typedef struct {
  uint32_t filter_index;
  uint32_t error;
} netmgr_filter_error;

/* Indexed by the request's filters: a handle where the modem took the
 * filter, an error entry where it refused it. */
typedef struct {
  uint8_t handles_valid;
  uint32_t handle_count;
  uint32_t handles[NETMGR_FILTERS_MAX];
  uint8_t errors_valid;
  uint32_t error_count;
  netmgr_filter_error errors[NETMGR_FILTERS_MAX];
} netmgr_filter_rsp;

typedef struct {
  uint32_t count;
  uint32_t handles[NETMGR_FILTERS_MAX];
} netmgr_filter_remove_req;

/* The APN's uplink rate control: the rate and its time unit. */
typedef struct {
  uint32_t max_uplink_rate;
  uint32_t time_unit;
} netmgr_apn_rate_control;

/* What the service manager asks of a link's message clients: WDS per
 * family, NIPD for the non-IP call, DFS per IP family. */
typedef struct {
  int (*get_pkt_stats)(struct netmgr_link_info *link, int family_index, uint32_t mask, netmgr_data_stats *out);
  int (*reset_pkt_stats)(struct netmgr_link_info *link, int family_index);
  int (*get_ext_bearer_tech)(struct netmgr_link_info *link, int family_index, int32_t *technology, uint32_t *rat,
                             uint64_t *so_mask);
  int (*get_bearer_tech)(struct netmgr_link_info *link, int family_index, int32_t *current_nw, uint32_t *rat_mask,
                         uint32_t *so_mask);
  int (*nipd_send)(struct netmgr_link_info *link, const netmgr_nipd_send_req *request);
  /* A request with one filter; the answer's lists, also when refused. */
  int (*dfs_add_filters)(struct netmgr_link_info *link, int family_index, const netmgr_filter_req *request,
                         netmgr_filter_rsp *response);
  int (*dfs_remove_filters)(struct netmgr_link_info *link, int family_index, const netmgr_filter_remove_req *request);
  int (*set_transfer_status)(struct netmgr_link_info *link, int family_index, uint32_t status);
  int (*get_apn_rate_control)(struct netmgr_link_info *link, int family_index, netmgr_apn_rate_control *out);
  int (*get_splmn_rate_control)(struct netmgr_link_info *link, int family_index, uint32_t *out);
} netmgr_link_client_ops;

/* One family's call on a link, as the call manager keeps it. */
typedef struct {
  uint32_t start_txn; /* 0xffffffff when none */
  uint8_t start_pending;
  int32_t start_status; /* 0 success, -2 failure */
  int32_t start_error;
  uint32_t pkt_data_handle; /* from the start answer, for the stop */
  uint32_t stop_txn;
  uint8_t stop_pending;
  int32_t stop_status;
  int32_t stop_error;
} netmgr_family_call;

/* The link object of a call, owned by the call manager; the service
 * manager reads its names, states, flags, MTUs, addresses and clients. */
typedef struct netmgr_link_info {
  char name[16];                           /* "rmnet_data0" to "rmnet_data3" */
  int32_t call_state[NETMGR_IDX_COUNT];    /* NETMGR_CALL_STATE_UP when up */
  uint8_t call_flag[NETMGR_IDX_COUNT];     /* a family call exists */
  uint8_t non_ip;                          /* created as a non-IP link */
  uint32_t mtu[NETMGR_IDX_COUNT];
  int32_t technology;                      /* 0x8001, 0x8004, sign-extended */
  netmgr_addr_record addr[2];              /* IPv4, IPv6 */
  const netmgr_link_client_ops *clients;   /* null while the link has none */
  uint32_t wds[2];                         /* a WDS client per family (IPv4, IPv6), or 0 */
  uint32_t nipd;                           /* the NIPD client, or 0 */
  int32_t link_index;                      /* from the start answer's mux id, -1 before */
  uint32_t dfs[2];                         /* a DFS client per IP family, or 0 */
  uint32_t ipv4_mask;                      /* network order */
  netmgr_family_call fam[NETMGR_IDX_COUNT];
} netmgr_link_info;

/* The call manager's side of bring-up and teardown. */
typedef struct {
  netmgr_link_info *(*link_create)(netmgr_store *store, int link_index);
  int (*start_iface)(netmgr_link_info *link, netmgr_store *store, int32_t ip_family_pref, int mode);
  int (*stop_iface)(netmgr_link_info *link, netmgr_store *store, int family_index);
  int (*release_clients)(netmgr_link_info *link);
  void (*link_free)(netmgr_link_info *link);
} netmgr_call_mgr_ops;

typedef struct netmgr_store_entry {
  uint8_t in_use;
  int32_t link_id;
  netmgr_link_info *link;
  netmgr_store *store;
} netmgr_store_entry;

typedef struct {
  vekt_mutex_t lock;
  int32_t refs[NETMGR_IDX_COUNT]; /* handles sharing each family's call (call manager) */
} netmgr_link_entry;

typedef struct netmgr_apn_stats_entry {
  struct netmgr_apn_stats_entry *next;
  char apn[NETMGR_APN_MAX + 1];
  int32_t link_id; /* -1 when no call is up on the APN */
  netmgr_data_stats saved[2]; /* IPv4, IPv6 */
  uint8_t valid; /* the modem has reported counters for the APN */
} netmgr_apn_stats_entry;

typedef struct {
  uint8_t initialised;
  vekt_mutex_t service_lock;
  vekt_mutex_t call_lock;
  netmgr_store_entry stores[NETMGR_MAX_STORES];
  netmgr_link_entry links[NETMGR_MAX_LINKS];
  netmgr_apn_stats_entry *apn_stats;
  const netmgr_call_mgr_ops *call_mgr;
  uint32_t (*random_u32)(void); /* 0 is the generator's failure */
} netmgr_ctx;

extern netmgr_ctx g_netmgr_ctx;

/* The executive's part of the start-up: locks, tables, the flag. Prepare
 * leaves the flag clear, for a start-up that sets it only once the rest of
 * the network manager is up. */
int netmgr_ctx_init(const netmgr_call_mgr_ops *call_mgr);
int netmgr_ctx_prepare(const netmgr_call_mgr_ops *call_mgr);

typedef struct {
  dss_client_record *client;
  netmgr_hndl *handle;
} netmgr_srvc_hndls;

typedef struct {
  const void *pointer; /* or the value, for the numeric parameters */
  int32_t number;      /* the value or the text's length */
} netmgr_param_info;

typedef struct {
  int16_t type;
  int32_t code;
  uint8_t family_index;
} netmgr_end_reason_query;

int netmgr_service_get_data_srvc_hndl(netmgr_srvc_hndls *pair);
int netmgr_service_rel_data_srvc_hndl(netmgr_hndl handle);
int netmgr_service_set_data_call_param(netmgr_hndl handle, uint32_t identifier, const netmgr_param_info *info);
int netmgr_service_start_data_call(netmgr_hndl handle);
int netmgr_service_stop_data_call(netmgr_hndl handle);
int netmgr_service_get_pkt_stats(netmgr_hndl handle, netmgr_data_stats *stats);
int netmgr_service_reset_pkt_stats(netmgr_hndl handle);
int netmgr_service_get_call_end_reason(netmgr_hndl handle, netmgr_end_reason_query *reason);
int netmgr_service_get_call_tech(netmgr_hndl handle, uint8_t *tech);
int netmgr_service_get_device_name(netmgr_hndl handle, char *buffer, uint32_t length);
int netmgr_service_get_nexo_port_name(netmgr_hndl handle, char *buffer, uint32_t length);
int netmgr_service_get_ip_addr_count(netmgr_hndl handle, uint32_t *count);
int netmgr_service_get_ip_addr(netmgr_hndl handle, netmgr_addr_record *records, uint32_t count);
int netmgr_service_get_ip_addr_per_family(netmgr_hndl handle, netmgr_addr_record *record, int32_t family);
int netmgr_service_get_link_mtu(netmgr_hndl handle, uint32_t *mtu);
int netmgr_service_get_link_mtu_per_family(netmgr_hndl handle, uint32_t *mtu, uint32_t family_index);
int netmgr_service_get_current_data_bearer_tech(netmgr_hndl handle, uint8_t *bearer);
int netmgr_service_nipd_send(netmgr_hndl handle, const void *data, uint32_t length, uint32_t data_type);
int netmgr_nipd_register_callback(netmgr_hndl handle, dss_client_record *const *pair);

/* Each filter goes alone to the DFS client of its IP version, when the
 * call carries that family; 0 when the modem took at least one. */
int netmgr_service_add_mo_exception_ipdata_filters(netmgr_hndl handle, const netmgr_filter_req *request,
                                                   netmgr_filter_rsp *response);
/* Each handle to the IPv4 DFS client, else the IPv6 one. */
int netmgr_service_remove_mo_exception_ipdata_filters(netmgr_hndl handle, const netmgr_filter_remove_req *request);
/* status 0 to 2, on the WDS client of an IP family that is up. */
int netmgr_service_set_data_transfer_status(netmgr_hndl handle, uint32_t status);
/* On the WDS client of a family that is up (IPv4, IPv6 or non-IP). */
int netmgr_service_get_apn_rate_control(netmgr_hndl handle, netmgr_apn_rate_control *out);
int netmgr_service_get_splmn_rate_control(netmgr_hndl handle, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif
