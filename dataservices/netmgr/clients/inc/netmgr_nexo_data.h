// The records of the data path's services: NIPD's non-IP data, DFS's filters,
// WDA's data format and flow control, DPM's ports, and the data-system status.
#ifndef NETMGR_NEXO_DATA_H
#define NETMGR_NEXO_DATA_H

#include "netmgr_nexo_ids.h"
#include "netmgr_nexo_wds.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t report;
} nm_nipd_register_req;

/* What the client's binding has carried. */
typedef struct {
  uint32_t ul_pkts;
  uint64_t ul_bytes;
  uint32_t dl_pkts;
  uint64_t dl_bytes;
  uint32_t ul_dropped;
} nm_nipd_binding_stats;

typedef struct {
  nm_std_resp resp;
  uint8_t stats_valid;
  nm_nipd_binding_stats stats;
} nm_nipd_binding_stats_resp;

/* A data filter: the IP version first; addresses in network order (IPv4
 * in the first four bytes); a protocol or port range of 0 matches any. */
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
} nm_dfs_filter;

typedef struct {
  uint32_t handle;
} nm_dfs_handle;

typedef struct {
  uint32_t filter_index;
  uint32_t error;
} nm_dfs_error;

typedef struct {
  uint8_t filters_valid;
  uint32_t filters_len;
  nm_dfs_filter filters[NM_DFS_FILTERS_MAX];
} nm_dfs_add_req;

typedef struct {
  uint8_t handles_valid;
  uint32_t handles_len;
  nm_dfs_handle handles[NM_DFS_FILTERS_MAX];
  uint8_t errors_valid;
  uint32_t errors_len;
  nm_dfs_error errors[NM_DFS_FILTERS_MAX];
} nm_dfs_add_result;

typedef struct {
  nm_std_resp resp;
  nm_dfs_add_result result;
} nm_dfs_add_resp;

typedef struct {
  uint8_t handles_valid;
  uint32_t handles_len;
  nm_dfs_handle handles[NM_DFS_FILTERS_MAX];
} nm_dfs_remove_req;

/* In-band flow control of the data port. */
typedef struct {
  uint8_t ep_valid;
  nm_ep ep;
  uint8_t ibfc_valid;
  uint8_t ibfc;
} nm_wda_wendel_req;

typedef struct {
  nm_std_resp resp;
  uint8_t max_ul_size_valid;
  uint32_t max_ul_size;
} nm_nipd_capability_resp;

/* The uplink request and the downlink indication share one shape. */
typedef struct {
  uint32_t length;
  uint8_t data[NM_NIPD_DATA_MAX];
  uint8_t mo_exception_valid;
  uint8_t mo_exception;
} nm_nipd_data;

typedef struct {
  uint8_t qos_format_valid;
  uint8_t qos_format;
  uint8_t ll_prot_valid;
  uint32_t ll_prot;
  uint8_t ul_aggr_valid;
  uint32_t ul_aggr;
  uint8_t dl_aggr_valid;
  uint32_t dl_aggr;
  uint8_t dl_max_datagrams_valid;
  uint32_t dl_max_datagrams;
  uint8_t dl_max_size_valid;
  uint32_t dl_max_size;
  uint8_t qos_header_valid;
  uint32_t qos_header;
  uint8_t dl_padding_valid;
  uint8_t dl_padding;
  uint8_t flow_control_valid;
  uint8_t flow_control;
} nm_wda_format;

typedef struct {
  nm_wda_format format;
  uint8_t ep_valid;
  nm_ep ep;
} nm_wda_format_req;

/* The answer to a set or get: the format, and the modem's uplink
 * aggregation limits. */
typedef struct {
  nm_std_resp resp;
  nm_wda_format format;
  uint8_t ul_max_datagrams_valid;
  uint32_t ul_max_datagrams;
  uint8_t ul_max_size_valid;
  uint32_t ul_max_size;
} nm_wda_format_resp;

typedef struct {
  uint8_t ep_valid;
  nm_ep ep;
} nm_wda_get_format_req;

typedef struct {
  uint8_t ports_valid;
  uint32_t ports_len;
  nm_ep ports[NM_DPM_PORTS_MAX];
} nm_dpm_open_req;

/* The data-system registration: which changes to report (none set: the
 * system status only). */
typedef struct {
  uint8_t limited_valid;
  uint8_t limited;
  uint8_t pref_tech_valid;
  uint8_t pref_tech;
  uint8_t null_bearer_valid;
  uint8_t null_bearer;
} nm_dsd_register_req;

/* The available systems, the preferred first: each a technology
 * (NM_DSD_TECH_*), its RAT and its service-option mask. */
typedef struct {
  nm_std_resp resp;
  uint8_t avail_sys_valid;
  uint32_t avail_sys_len;
  nm_ext_bearer avail_sys[NM_DSD_SYSTEMS_MAX];
} nm_dsd_status_resp;

typedef struct {
  uint8_t avail_sys_valid;
  uint32_t avail_sys_len;
  nm_ext_bearer avail_sys[NM_DSD_SYSTEMS_MAX];
} nm_dsd_status_ind;

#ifdef __cplusplus
}
#endif

#endif
