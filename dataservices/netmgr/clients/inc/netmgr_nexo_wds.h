// The records of the WDS messages: a call started, stopped and aborted, its
// statistics and bearers, the packet-service and event reports, the rate
// controls and the IPv6 addresses.
#ifndef NETMGR_NEXO_WDS_H
#define NETMGR_NEXO_WDS_H

#include "netmgr_nexo_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t txn_id;
} nm_wds_abort_req;

/* The call parameters, each a presence flag and its value. */
typedef struct __attribute__((packed)) {
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
  uint8_t auth_pref_valid;
  uint8_t auth_pref;
  uint8_t username_valid;
  char username[NM_TEXT_MAX + 1];
  uint8_t password_valid;
  char password[NM_TEXT_MAX + 1];
  uint8_t ip_family_pref_valid;
  int32_t ip_family_pref;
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
} nm_wds_start_req;

/* The modem's verbose call-end reason: its type and the reason within it. */
typedef struct {
  uint32_t type;
  uint16_t reason;
} nm_verbose_reason;

typedef struct {
  nm_std_resp resp;
  uint8_t pkt_data_handle_valid;
  uint32_t pkt_data_handle;
  uint8_t call_end_reason_valid;
  uint16_t call_end_reason;
  uint8_t verbose_reason_valid;
  nm_verbose_reason verbose_reason;
  uint8_t mux_id_valid;
  uint8_t mux_id;
} nm_wds_start_resp;

typedef struct {
  uint32_t pkt_data_handle;
} nm_wds_stop_req;

typedef struct {
  uint32_t mask;
} nm_wds_stats_req;

typedef struct {
  nm_std_resp resp;
  uint8_t tx_ok_valid;
  uint32_t tx_ok;
  uint8_t rx_ok_valid;
  uint32_t rx_ok;
  uint8_t tx_bytes_valid;
  uint64_t tx_bytes;
  uint8_t rx_bytes_valid;
  uint64_t rx_bytes;
  uint8_t tx_dropped_valid;
  uint32_t tx_dropped;
  uint8_t rx_dropped_valid;
  uint32_t rx_dropped;
} nm_wds_stats_resp;

typedef struct {
  uint8_t reset;
} nm_wds_reset_stats_req;

typedef struct {
  int32_t technology;
  uint32_t rat;
  uint64_t so_mask;
} nm_ext_bearer;

typedef struct {
  nm_std_resp resp;
  uint8_t bearer_valid;
  nm_ext_bearer bearer;
} nm_wds_ext_bearer_resp;

typedef struct {
  int32_t current_nw;
  uint32_t rat_mask;
  uint32_t so_mask;
} nm_cur_bearer;

typedef struct {
  nm_std_resp resp;
  uint8_t bearer_valid;
  nm_cur_bearer bearer;
} nm_wds_cur_bearer_resp;

/* Binding a client to the data port of a mux id (WDS, NIPD, DFS). */
typedef struct {
  uint8_t ep_valid;
  nm_ep ep;
  uint8_t mux_id_valid;
  uint8_t mux_id;
  uint8_t ip_pref_valid;
  int32_t ip_pref; /* DFS only: 4 or 6 */
} nm_bind_req;

typedef struct {
  uint8_t status; /* 1 disconnected, 2 connected */
  uint8_t reconfiguration_required;
} nm_pkt_srvc_state;

typedef struct {
  uint8_t addr[16];
  uint8_t prefix_len;
} nm_ipv6_addr;

/* Bits of the changed-configuration mask: which settings the indication brings. */
#define NM_CHANGED_DNS 0x0010u
#define NM_CHANGED_ADDR 0x0100u
#define NM_CHANGED_GATEWAY 0x0200u
#define NM_CHANGED_MTU 0x2000u
#define NM_CHANGED_FAMILY 0x8000u

/* IPv4 values in host order. */
typedef struct {
  nm_pkt_srvc_state state;
  uint8_t call_end_reason_valid;
  uint16_t call_end_reason;
  uint8_t ip_family_valid;
  uint8_t ip_family;
  uint8_t verbose_reason_valid;
  nm_verbose_reason verbose_reason;
  uint8_t tech_valid;
  uint32_t tech;
  uint8_t changed_valid;
  uint16_t changed;
  uint8_t ipv4_addr_valid;
  uint32_t ipv4_addr;
  uint8_t ipv6_addr_valid;
  nm_ipv6_addr ipv6_addr;
  uint8_t ipv4_gateway_valid;
  uint32_t ipv4_gateway;
  uint8_t ipv4_subnet_valid;
  uint32_t ipv4_subnet;
  uint8_t ipv6_gateway_valid;
  nm_ipv6_addr ipv6_gateway;
  uint8_t dns4_primary_valid;
  uint32_t dns4_primary;
  uint8_t dns4_secondary_valid;
  uint32_t dns4_secondary;
  uint8_t dns6_primary_valid;
  uint8_t dns6_primary[16];
  uint8_t dns6_secondary_valid;
  uint8_t dns6_secondary[16];
  uint8_t mtu_valid;
  uint32_t mtu;
} nm_wds_pkt_srvc_status_ind;

/* The event report: the bearer and the call's packet counters since the
 * last report. */
typedef struct {
  uint8_t tx_ok_valid;
  uint32_t tx_ok;
  uint8_t rx_ok_valid;
  uint32_t rx_ok;
  uint8_t bearer_valid;
  uint8_t bearer;
  uint8_t tx_bytes_valid;
  uint64_t tx_bytes;
  uint8_t rx_bytes_valid;
  uint64_t rx_bytes;
  uint8_t tx_dropped_valid;
  uint32_t tx_dropped;
  uint8_t rx_dropped_valid;
  uint32_t rx_dropped;
} nm_wds_event_report_ind;

/* The extended-configuration and throttle indications: one word each. */
typedef struct {
  uint8_t value_valid;
  uint32_t value;
} nm_wds_word_ind;

typedef struct {
  uint64_t status;
} nm_wds_transfer_status_req;

typedef struct {
  uint8_t enabled;
  uint32_t max_messages;
} nm_splmn_rate_control;

typedef struct {
  nm_std_resp resp;
  uint8_t rate_control_valid;
  nm_splmn_rate_control rate_control;
} nm_wds_splmn_rc_resp;

typedef struct {
  uint8_t enabled;
  uint32_t max_uplink_rate;
  uint32_t time_unit;
} nm_apn_rate_control;

typedef struct {
  nm_std_resp resp;
  uint8_t rate_control_valid;
  nm_apn_rate_control rate_control;
} nm_wds_apn_rc_resp;

/* The event report asked for: the statistics (period in seconds, mask of
 * counters) and the bearer technology. */
typedef struct {
  uint8_t period;
  uint32_t mask;
} nm_stats_report;

typedef struct {
  uint8_t stats_valid;
  nm_stats_report stats;
  uint8_t bearer_valid;
  uint8_t bearer;
} nm_wds_event_report_req;

/* The IPv6 addresses the modem keeps for the call, the first the preferred. */
typedef struct {
  nm_std_resp resp;
  uint8_t addrs_valid;
  uint32_t addrs_len;
  nm_ipv6_addr addrs[NM_EXT_IPV6_MAX];
} nm_wds_ext_ipv6_resp;

#ifdef __cplusplus
}
#endif

#endif
