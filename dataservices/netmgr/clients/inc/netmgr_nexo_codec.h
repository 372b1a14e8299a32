// The codec's descriptions of every message the network manager's clients and
// the modem peer exchange: the types, the messages and the service objects.
#ifndef NETMGR_NEXO_CODEC_H
#define NETMGR_NEXO_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "netmgr_nexo_data.h"
#include "netmgr_nexo_ids.h"
#include "netmgr_nexo_profiles.h"
#include "netmgr_nexo_wds.h"
#include "nexo_idl.h"
#include "nexo_service_objects.h"

namespace nm_msgs {

#define NM_LO(x) static_cast<uint8_t>((x) & 0xFF)
#define NM_HI(x) static_cast<uint8_t>(((x) >> 8) & 0xFF)
#define NM_AT(S, f) NM_LO(offsetof(S, f)), NM_HI(offsetof(S, f))
// Elements at 16-bit offsets: 1, 2, 4, 8 bytes, a 1- and a 2-byte enum
// (4 bytes in the structure), a string, counted bytes and an aggregate.
#define NM_U8(S, f) 0x80, NM_AT(S, f)
#define NM_U16(S, f) 0x81, NM_AT(S, f)
#define NM_U32(S, f) 0x82, NM_AT(S, f)
#define NM_U64(S, f) 0x83, NM_AT(S, f)
#define NM_ENUM1(S, f) 0x84, NM_AT(S, f)
#define NM_ENUM2(S, f) 0x85, NM_AT(S, f)
#define NM_BYTES(S, f, n) 0xC0, NM_AT(S, f), static_cast<uint8_t>(n)
#define NM_STR(S, f, max) 0xC6, NM_AT(S, f), static_cast<uint8_t>(max)
#define NM_VARBYTES(S, f, max, count) \
  0xF0, NM_AT(S, f), NM_LO(max), NM_HI(max), static_cast<uint8_t>(offsetof(S, f) - offsetof(S, count))
#define NM_AGG(S, f, type) 0x87, NM_AT(S, f), static_cast<uint8_t>(type), 0x00
#define NM_VARAGG(S, f, max, count, type) \
  0xD7, NM_AT(S, f), static_cast<uint8_t>(max), static_cast<uint8_t>(offsetof(S, f) - offsetof(S, count)), \
      static_cast<uint8_t>(type), 0x00
// TLV headers: a mandatory TLV by its type (1 to 15); an optional one by
// its valid flag's distance back from the field, then its type.
#define NM_LAST 0x80
#define NM_OPT(S, flag, f, type) static_cast<uint8_t>(0x40 | (offsetof(S, f) - offsetof(S, flag))), (type)
#define NM_OPT_LAST(S, flag, f, type) static_cast<uint8_t>(0xC0 | (offsetof(S, f) - offsetof(S, flag))), (type)

// Types of every service's table: 0 the standard response, 1 an endpoint,
// 2 the extended bearer, 3 the current bearer, 4 the packet-service state,
// 5 and 6 the serving-PLMN and APN rate controls, 7 a verbose call-end
// reason, 8 an IPv6 address with its prefix length, 9 a data filter, 10 a
// filter handle, 11 a filter's error, 12 a statistics report, 13 the
// non-IP binding's statistics, 14 a profile's number, 15 a profile-list
// entry, 16 an entry of the IoT application's profile search.
inline const uint8_t kStdRespType[] = {NM_ENUM2(nm_std_resp, result), NM_ENUM2(nm_std_resp, error), 0x20};
inline const uint8_t kEpType[] = {NM_U32(nm_ep, ep_type), NM_U32(nm_ep, iface_id), 0x20};
inline const uint8_t kExtBearerType[] = {NM_U32(nm_ext_bearer, technology), NM_U32(nm_ext_bearer, rat),
                                         NM_U64(nm_ext_bearer, so_mask), 0x20};
inline const uint8_t kCurBearerType[] = {NM_ENUM1(nm_cur_bearer, current_nw), NM_U32(nm_cur_bearer, rat_mask),
                                         NM_U32(nm_cur_bearer, so_mask), 0x20};
inline const uint8_t kPktStateType[] = {NM_U8(nm_pkt_srvc_state, status),
                                        NM_U8(nm_pkt_srvc_state, reconfiguration_required), 0x20};
inline const uint8_t kSplmnRcType[] = {NM_U8(nm_splmn_rate_control, enabled),
                                       NM_U32(nm_splmn_rate_control, max_messages), 0x20};
inline const uint8_t kApnRcType[] = {NM_U8(nm_apn_rate_control, enabled), NM_U32(nm_apn_rate_control, max_uplink_rate),
                                     NM_U32(nm_apn_rate_control, time_unit), 0x20};
inline const uint8_t kVerboseType[] = {NM_U32(nm_verbose_reason, type), NM_U16(nm_verbose_reason, reason), 0x20};
inline const uint8_t kIpv6Type[] = {NM_BYTES(nm_ipv6_addr, addr, 16), NM_U8(nm_ipv6_addr, prefix_len), 0x20};
#define NM_S nm_dfs_filter
inline const uint8_t kFilterType[] = {NM_U8(NM_S, ip_version),      NM_U8(NM_S, protocol),
                                      NM_U8(NM_S, src_prefix_len),  NM_U8(NM_S, dst_prefix_len),
                                      NM_BYTES(NM_S, src_addr, 16), NM_BYTES(NM_S, dst_addr, 16),
                                      NM_U16(NM_S, src_port),       NM_U16(NM_S, src_port_range),
                                      NM_U16(NM_S, dst_port),       NM_U16(NM_S, dst_port_range), 0x20};
#undef NM_S
inline const uint8_t kFilterHandleType[] = {NM_U32(nm_dfs_handle, handle), 0x20};
inline const uint8_t kFilterErrorType[] = {NM_U32(nm_dfs_error, filter_index), NM_U32(nm_dfs_error, error), 0x20};
inline const uint8_t kStatsReportType[] = {NM_U8(nm_stats_report, period), NM_U32(nm_stats_report, mask), 0x20};
#define NM_S nm_nipd_binding_stats
inline const uint8_t kBindingStatsType[] = {NM_U32(NM_S, ul_pkts), NM_U64(NM_S, ul_bytes), NM_U32(NM_S, dl_pkts),
                                            NM_U64(NM_S, dl_bytes), NM_U32(NM_S, ul_dropped), 0x20};
#undef NM_S
inline const uint8_t kProfileIdType[] = {NM_U8(nm_profile_id, profile_type), NM_U8(nm_profile_id, profile_index),
                                         0x20};
inline const uint8_t kProfileKeyType[] = {NM_U8(nm_profile_key, profile_index), NM_STR(nm_profile_key, apn, NM_APN_MAX),
                                          NM_U32(nm_profile_key, ip_type), 0x20};
inline const uint8_t kApnProfileEntryType[] = {NM_U32(nm_apn_profile_entry, pdn_code),
                                              NM_STR(nm_apn_profile_entry, apn, NM_APN_MAX),
                                              NM_U8(nm_apn_profile_entry, profile_index), 0x20};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), kStdRespType},
                                                   {sizeof(nm_ep), kEpType},
                                                   {sizeof(nm_ext_bearer), kExtBearerType},
                                                   {sizeof(nm_cur_bearer), kCurBearerType},
                                                   {sizeof(nm_pkt_srvc_state), kPktStateType},
                                                   {sizeof(nm_splmn_rate_control), kSplmnRcType},
                                                   {sizeof(nm_apn_rate_control), kApnRcType},
                                                   {sizeof(nm_verbose_reason), kVerboseType},
                                                   {sizeof(nm_ipv6_addr), kIpv6Type},
                                                   {sizeof(nm_dfs_filter), kFilterType},
                                                   {sizeof(nm_dfs_handle), kFilterHandleType},
                                                   {sizeof(nm_dfs_error), kFilterErrorType},
                                                   {sizeof(nm_stats_report), kStatsReportType},
                                                   {sizeof(nm_nipd_binding_stats), kBindingStatsType},
                                                   {sizeof(nm_profile_id), kProfileIdType},
                                                   {sizeof(nm_profile_key), kProfileKeyType},
                                                   {sizeof(nm_apn_profile_entry), kApnProfileEntryType}};

// Descriptions. A response's result is mandatory TLV 2.
inline const uint8_t kStdResp[] = {NM_LAST | 0x02, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kAbortReq[] = {NM_LAST | 0x01, NM_U16(nm_wds_abort_req, txn_id)};
#define NM_S nm_wds_start_req
inline const uint8_t kStartReq[] = {
    NM_OPT(NM_S, apn_valid, apn, 0x14), NM_STR(NM_S, apn, NM_APN_MAX),
    NM_OPT(NM_S, auth_pref_valid, auth_pref, 0x16), NM_U8(NM_S, auth_pref),
    NM_OPT(NM_S, username_valid, username, 0x17), NM_STR(NM_S, username, NM_TEXT_MAX),
    NM_OPT(NM_S, password_valid, password, 0x18), NM_STR(NM_S, password, NM_TEXT_MAX),
    NM_OPT(NM_S, ip_family_pref_valid, ip_family_pref, 0x19), NM_ENUM1(NM_S, ip_family_pref),
    NM_OPT(NM_S, tech_pref_valid, tech_pref, 0x30), NM_U8(NM_S, tech_pref),
    NM_OPT(NM_S, profile_3gpp_valid, profile_3gpp, 0x31), NM_U8(NM_S, profile_3gpp),
    NM_OPT(NM_S, profile_3gpp2_valid, profile_3gpp2, 0x32), NM_U8(NM_S, profile_3gpp2),
    NM_OPT(NM_S, ext_tech_pref_valid, ext_tech_pref, 0x34), NM_U32(NM_S, ext_tech_pref),
    NM_OPT_LAST(NM_S, mo_exception_valid, mo_exception, 0x3A), NM_U8(NM_S, mo_exception)};
#undef NM_S
#define NM_S nm_wds_start_resp
inline const uint8_t kStartResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                     NM_OPT(NM_S, pkt_data_handle_valid, pkt_data_handle, 0x01),
                                     NM_U32(NM_S, pkt_data_handle),
                                     NM_OPT(NM_S, call_end_reason_valid, call_end_reason, 0x10),
                                     NM_U16(NM_S, call_end_reason),
                                     NM_OPT(NM_S, verbose_reason_valid, verbose_reason, 0x11),
                                     NM_AGG(NM_S, verbose_reason, 7),
                                     NM_OPT_LAST(NM_S, mux_id_valid, mux_id, 0x13), NM_U8(NM_S, mux_id)};
#undef NM_S
inline const uint8_t kStopReq[] = {NM_LAST | 0x01, NM_U32(nm_wds_stop_req, pkt_data_handle)};
inline const uint8_t kStatsReq[] = {NM_LAST | 0x01, NM_U32(nm_wds_stats_req, mask)};
#define NM_S nm_wds_stats_resp
inline const uint8_t kStatsResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                     NM_OPT(NM_S, tx_ok_valid, tx_ok, 0x10), NM_U32(NM_S, tx_ok),
                                     NM_OPT(NM_S, rx_ok_valid, rx_ok, 0x11), NM_U32(NM_S, rx_ok),
                                     NM_OPT(NM_S, tx_bytes_valid, tx_bytes, 0x19), NM_U64(NM_S, tx_bytes),
                                     NM_OPT(NM_S, rx_bytes_valid, rx_bytes, 0x1A), NM_U64(NM_S, rx_bytes),
                                     NM_OPT(NM_S, tx_dropped_valid, tx_dropped, 0x1B), NM_U32(NM_S, tx_dropped),
                                     NM_OPT_LAST(NM_S, rx_dropped_valid, rx_dropped, 0x1C),
                                     NM_U32(NM_S, rx_dropped)};
#undef NM_S
inline const uint8_t kResetReq[] = {NM_LAST | 0x01, NM_U8(nm_wds_reset_stats_req, reset)};
inline const uint8_t kExtBearerResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                         NM_OPT_LAST(nm_wds_ext_bearer_resp, bearer_valid, bearer, 0x10),
                                         NM_AGG(nm_wds_ext_bearer_resp, bearer, 2)};
inline const uint8_t kCurBearerResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                         NM_OPT_LAST(nm_wds_cur_bearer_resp, bearer_valid, bearer, 0x01),
                                         NM_AGG(nm_wds_cur_bearer_resp, bearer, 3)};
#define NM_S nm_bind_req
inline const uint8_t kBindReq[] = {NM_OPT(NM_S, ep_valid, ep, 0x10), NM_AGG(NM_S, ep, 1),
                                   NM_OPT(NM_S, mux_id_valid, mux_id, 0x11), NM_U8(NM_S, mux_id),
                                   NM_OPT_LAST(NM_S, ip_pref_valid, ip_pref, 0x12), NM_ENUM1(NM_S, ip_pref)};
#undef NM_S
#define NM_S nm_wds_pkt_srvc_status_ind
inline const uint8_t kPktStatusInd[] = {0x01, NM_AGG(NM_S, state, 4),
                                        NM_OPT(NM_S, call_end_reason_valid, call_end_reason, 0x10),
                                        NM_U16(NM_S, call_end_reason),
                                        NM_OPT(NM_S, ip_family_valid, ip_family, 0x12), NM_U8(NM_S, ip_family),
                                        NM_OPT(NM_S, verbose_reason_valid, verbose_reason, 0x11),
                                        NM_AGG(NM_S, verbose_reason, 7),
                                        NM_OPT(NM_S, tech_valid, tech, 0x13), NM_U32(NM_S, tech),
                                        NM_OPT(NM_S, changed_valid, changed, 0x14), NM_U16(NM_S, changed),
                                        NM_OPT(NM_S, ipv4_addr_valid, ipv4_addr, 0x15), NM_U32(NM_S, ipv4_addr),
                                        NM_OPT(NM_S, ipv6_addr_valid, ipv6_addr, 0x16), NM_AGG(NM_S, ipv6_addr, 8),
                                        NM_OPT(NM_S, ipv4_gateway_valid, ipv4_gateway, 0x17),
                                        NM_U32(NM_S, ipv4_gateway),
                                        NM_OPT(NM_S, ipv4_subnet_valid, ipv4_subnet, 0x18), NM_U32(NM_S, ipv4_subnet),
                                        NM_OPT(NM_S, ipv6_gateway_valid, ipv6_gateway, 0x19),
                                        NM_AGG(NM_S, ipv6_gateway, 8),
                                        NM_OPT(NM_S, dns4_primary_valid, dns4_primary, 0x1A),
                                        NM_U32(NM_S, dns4_primary),
                                        NM_OPT(NM_S, dns4_secondary_valid, dns4_secondary, 0x1B),
                                        NM_U32(NM_S, dns4_secondary),
                                        NM_OPT(NM_S, dns6_primary_valid, dns6_primary, 0x1C),
                                        NM_BYTES(NM_S, dns6_primary, 16),
                                        NM_OPT(NM_S, dns6_secondary_valid, dns6_secondary, 0x1D),
                                        NM_BYTES(NM_S, dns6_secondary, 16),
                                        NM_OPT_LAST(NM_S, mtu_valid, mtu, 0x1E), NM_U32(NM_S, mtu)};
#undef NM_S
#define NM_S nm_wds_event_report_ind
inline const uint8_t kEventReportInd[] = {NM_OPT(NM_S, tx_ok_valid, tx_ok, 0x10), NM_U32(NM_S, tx_ok),
                                          NM_OPT(NM_S, rx_ok_valid, rx_ok, 0x11), NM_U32(NM_S, rx_ok),
                                          NM_OPT(NM_S, bearer_valid, bearer, 0x17), NM_U8(NM_S, bearer),
                                          NM_OPT(NM_S, tx_bytes_valid, tx_bytes, 0x19), NM_U64(NM_S, tx_bytes),
                                          NM_OPT(NM_S, rx_bytes_valid, rx_bytes, 0x1A), NM_U64(NM_S, rx_bytes),
                                          NM_OPT(NM_S, tx_dropped_valid, tx_dropped, 0x1B), NM_U32(NM_S, tx_dropped),
                                          NM_OPT_LAST(NM_S, rx_dropped_valid, rx_dropped, 0x1C),
                                          NM_U32(NM_S, rx_dropped)};
#undef NM_S
inline const uint8_t kWordInd[] = {NM_OPT_LAST(nm_wds_word_ind, value_valid, value, 0x10),
                                   NM_U32(nm_wds_word_ind, value)};
inline const uint8_t kTransferReq[] = {NM_LAST | 0x01, NM_U64(nm_wds_transfer_status_req, status)};
inline const uint8_t kSplmnRcResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                       NM_OPT_LAST(nm_wds_splmn_rc_resp, rate_control_valid, rate_control, 0x10),
                                       NM_AGG(nm_wds_splmn_rc_resp, rate_control, 5)};
inline const uint8_t kApnRcResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                     NM_OPT_LAST(nm_wds_apn_rc_resp, rate_control_valid, rate_control, 0x10),
                                     NM_AGG(nm_wds_apn_rc_resp, rate_control, 6)};
inline const uint8_t kRegisterReq[] = {NM_LAST | 0x01, NM_U8(nm_nipd_register_req, report)};
inline const uint8_t kCapabilityResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                          NM_OPT_LAST(nm_nipd_capability_resp, max_ul_size_valid, max_ul_size, 0x10),
                                          NM_U32(nm_nipd_capability_resp, max_ul_size)};
inline const uint8_t kNipdData[] = {0x01, NM_VARBYTES(nm_nipd_data, data, NM_NIPD_DATA_MAX, length),
                                    NM_OPT_LAST(nm_nipd_data, mo_exception_valid, mo_exception, 0x10),
                                    NM_U8(nm_nipd_data, mo_exception)};
#define NM_F(S, base, flag, f, type) NM_OPT(S, base.flag, base.f, type)
#define NM_FORMAT_TLVS(S, base)                                                                                  \
  NM_F(S, base, qos_format_valid, qos_format, 0x10), NM_U8(S, base.qos_format),                                  \
      NM_F(S, base, ll_prot_valid, ll_prot, 0x11), NM_U32(S, base.ll_prot),                                      \
      NM_F(S, base, ul_aggr_valid, ul_aggr, 0x12), NM_U32(S, base.ul_aggr),                                      \
      NM_F(S, base, dl_aggr_valid, dl_aggr, 0x13), NM_U32(S, base.dl_aggr),                                      \
      NM_F(S, base, dl_max_datagrams_valid, dl_max_datagrams, 0x15), NM_U32(S, base.dl_max_datagrams),           \
      NM_F(S, base, dl_max_size_valid, dl_max_size, 0x16), NM_U32(S, base.dl_max_size),                          \
      NM_F(S, base, qos_header_valid, qos_header, 0x18), NM_U32(S, base.qos_header),                             \
      NM_F(S, base, dl_padding_valid, dl_padding, 0x1A), NM_U8(S, base.dl_padding)
inline const uint8_t kFormatReq[] = {NM_FORMAT_TLVS(nm_wda_format_req, format),
                                     NM_F(nm_wda_format_req, format, flow_control_valid, flow_control, 0x1B),
                                     NM_U8(nm_wda_format_req, format.flow_control),
                                     NM_OPT_LAST(nm_wda_format_req, ep_valid, ep, 0x17),
                                     NM_AGG(nm_wda_format_req, ep, 1)};
inline const uint8_t kFormatResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_FORMAT_TLVS(nm_wda_format_resp, format),
    NM_F(nm_wda_format_resp, format, flow_control_valid, flow_control, 0x1B),
    NM_U8(nm_wda_format_resp, format.flow_control),
    NM_OPT(nm_wda_format_resp, ul_max_datagrams_valid, ul_max_datagrams, 0x1C),
    NM_U32(nm_wda_format_resp, ul_max_datagrams),
    NM_OPT_LAST(nm_wda_format_resp, ul_max_size_valid, ul_max_size, 0x1D), NM_U32(nm_wda_format_resp, ul_max_size)};
#undef NM_FORMAT_TLVS
#undef NM_F
inline const uint8_t kGetFormatReq[] = {NM_OPT_LAST(nm_wda_get_format_req, ep_valid, ep, 0x10),
                                        NM_AGG(nm_wda_get_format_req, ep, 1)};
#define NM_S nm_wds_event_report_req
inline const uint8_t kEventReportReq[] = {NM_OPT(NM_S, stats_valid, stats, 0x11), NM_AGG(NM_S, stats, 12),
                                          NM_OPT_LAST(NM_S, bearer_valid, bearer, 0x12), NM_U8(NM_S, bearer)};
#undef NM_S
inline const uint8_t kExtIpv6Resp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                       NM_OPT_LAST(nm_wds_ext_ipv6_resp, addrs_valid, addrs, 0x10),
                                       NM_VARAGG(nm_wds_ext_ipv6_resp, addrs, NM_EXT_IPV6_MAX, addrs_len, 8)};
inline const uint8_t kBindingStatsResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                            NM_OPT_LAST(nm_nipd_binding_stats_resp, stats_valid, stats, 0x10),
                                            NM_AGG(nm_nipd_binding_stats_resp, stats, 13)};
inline const uint8_t kFilterAddReq[] = {NM_OPT_LAST(nm_dfs_add_req, filters_valid, filters, 0x10),
                                        NM_VARAGG(nm_dfs_add_req, filters, NM_DFS_FILTERS_MAX, filters_len, 9)};
#define NM_S nm_dfs_add_resp
inline const uint8_t kFilterAddResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(NM_S, result.handles_valid, result.handles, 0x10),
    NM_VARAGG(NM_S, result.handles, NM_DFS_FILTERS_MAX, result.handles_len, 10),
    NM_OPT_LAST(NM_S, result.errors_valid, result.errors, 0x11),
    NM_VARAGG(NM_S, result.errors, NM_DFS_FILTERS_MAX, result.errors_len, 11)};
#undef NM_S
inline const uint8_t kFilterRemoveReq[] = {NM_OPT_LAST(nm_dfs_remove_req, handles_valid, handles, 0x10),
                                           NM_VARAGG(nm_dfs_remove_req, handles, NM_DFS_FILTERS_MAX, handles_len, 10)};
#define NM_S nm_wda_wendel_req
inline const uint8_t kWendelReq[] = {NM_OPT(NM_S, ep_valid, ep, 0x10), NM_AGG(NM_S, ep, 1),
                                     NM_OPT_LAST(NM_S, ibfc_valid, ibfc, 0x11), NM_U8(NM_S, ibfc)};
#undef NM_S
inline const uint8_t kDpmOpenReq[] = {NM_OPT_LAST(nm_dpm_open_req, ports_valid, ports, 0x11),
                                      NM_VARAGG(nm_dpm_open_req, ports, NM_DPM_PORTS_MAX, ports_len, 1)};

#define NM_P(S, base, flag, f, type) NM_OPT(S, base.flag, base.f, type)
#define NM_PROFILE_TLVS(S, base)                                                                              \
  NM_P(S, base, apn_valid, apn, 0x10), NM_STR(S, base.apn, NM_APN_MAX),                                       \
      NM_P(S, base, pdp_type_valid, pdp_type, 0x11), NM_U32(S, base.pdp_type),                                \
      NM_P(S, base, pdp_context_valid, pdp_context, 0x12), NM_U8(S, base.pdp_context),                        \
      NM_P(S, base, apn_class_valid, apn_class, 0x13), NM_U8(S, base.apn_class),                              \
      NM_P(S, base, apn_disabled_valid, apn_disabled, 0x14), NM_U8(S, base.apn_disabled),                     \
      NM_P(S, base, username_valid, username, 0x15), NM_STR(S, base.username, NM_TEXT_MAX),                   \
      NM_P(S, base, password_valid, password, 0x16), NM_STR(S, base.password, NM_TEXT_MAX),                   \
      NM_P(S, base, auth_type_valid, auth_type, 0x17), NM_U8(S, base.auth_type),                              \
      NM_P(S, base, profile_name_valid, profile_name, 0x18), NM_STR(S, base.profile_name, NM_PROFILE_NAME_MAX),   \
      static_cast<uint8_t>(0xC0 | (offsetof(S, base.profile_number) - offsetof(S, base.profile_number_valid))),   \
      0x31, NM_U8(S, base.profile_number)
inline const uint8_t kProfileSettingsReq[] = {NM_LAST | 0x01, NM_AGG(nm_wds_profile_settings_req, id, 14)};
inline const uint8_t kProfileByApnReq[] = {NM_LAST | 0x01, NM_AGG(nm_wds_profile_by_apn_req, key, 15)};
inline const uint8_t kProfileSettingsResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(nm_wds_profile_settings_resp, ext_error_valid, ext_error, 0xE0),
    NM_U16(nm_wds_profile_settings_resp, ext_error), NM_PROFILE_TLVS(nm_wds_profile_settings_resp, settings)};
inline const uint8_t kModifyProfileReq[] = {0x01, NM_AGG(nm_wds_modify_profile_req, key, 15),
                                            NM_PROFILE_TLVS(nm_wds_modify_profile_req, settings)};
inline const uint8_t kModifySettingsReq[] = {0x01, NM_AGG(nm_wds_modify_settings_req, id, 14),
                                             NM_PROFILE_TLVS(nm_wds_modify_settings_req, settings)};
#undef NM_PROFILE_TLVS
#undef NM_P
inline const uint8_t kExtErrorResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                        NM_OPT_LAST(nm_wds_ext_error_resp, ext_error_valid, ext_error, 0xE0),
                                        NM_U16(nm_wds_ext_error_resp, ext_error)};
#define NM_S nm_wds_create_profile_req
inline const uint8_t kCreateProfileReq[] = {0x01, NM_U8(NM_S, profile_type),
                                            NM_OPT(NM_S, pdp_context_valid, pdp_context, 0x10), NM_U8(NM_S, pdp_context),
                                            NM_OPT_LAST(NM_S, apn_class_valid, apn_class, 0x11), NM_U8(NM_S, apn_class)};
#undef NM_S
#define NM_S nm_wds_create_profile_resp
inline const uint8_t kCreateProfileResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                             NM_OPT(NM_S, profile_valid, profile, 0x01), NM_AGG(NM_S, profile, 14),
                                             NM_OPT_LAST(NM_S, ext_error_valid, ext_error, 0xE0), NM_U16(NM_S, ext_error)};
#undef NM_S
#define NM_S nm_wds_profile_list_resp
inline const uint8_t kProfileListResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(NM_S, list_valid, list, 0x01),
                                           NM_VARAGG(NM_S, list, NM_PROFILES_MAX, list_len, 15),
                                           NM_OPT_LAST(NM_S, list_error_valid, list_error, 0x10), NM_U16(NM_S, list_error)};
#undef NM_S
#define NM_S nm_wds_attach_params_resp
inline const uint8_t kAttachParamsResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(NM_S, apn_valid, apn, 0x10),
                                            NM_STR(NM_S, apn, NM_APN_MAX),
                                            NM_OPT_LAST(NM_S, ip_type_valid, ip_type, 0x11), NM_U32(NM_S, ip_type)};
#undef NM_S
inline const uint8_t kListProfilesReq[] = {
    NM_OPT_LAST(nm_wds_list_profiles_req, profile_type_valid, profile_type, 0x10),
    NM_U8(nm_wds_list_profiles_req, profile_type)};
#define NM_S nm_wds_create_apn_req
inline const uint8_t kCreateApnReq[] = {0x01, NM_U32(NM_S, pdn_code),
                                        NM_OPT(NM_S, apn_valid, apn, 0x10), NM_STR(NM_S, apn, NM_APN_MAX),
                                        NM_OPT(NM_S, disabled_valid, disabled, 0x1D), NM_U8(NM_S, disabled),
                                        NM_OPT(NM_S, auth_valid, auth, 0x17), NM_U8(NM_S, auth),
                                        NM_OPT(NM_S, username_valid, username, 0x15), NM_STR(NM_S, username, NM_TEXT_MAX),
                                        NM_OPT_LAST(NM_S, password_valid, password, 0x16),
                                        NM_STR(NM_S, password, NM_TEXT_MAX)};
#undef NM_S
#define NM_S nm_wds_modify_apn_req
inline const uint8_t kModifyApnReq[] = {0x01, NM_U32(NM_S, profile_index),
                                        NM_OPT(NM_S, pdn_code_valid, pdn_code, 0x12), NM_U32(NM_S, pdn_code),
                                        NM_OPT(NM_S, apn_valid, apn, 0x10), NM_STR(NM_S, apn, NM_APN_MAX),
                                        NM_OPT(NM_S, disabled_valid, disabled, 0x1F), NM_U8(NM_S, disabled),
                                        NM_OPT(NM_S, auth_valid, auth, 0x19), NM_U8(NM_S, auth),
                                        NM_OPT(NM_S, username_valid, username, 0x17), NM_STR(NM_S, username, NM_TEXT_MAX),
                                        NM_OPT_LAST(NM_S, password_valid, password, 0x18),
                                        NM_STR(NM_S, password, NM_TEXT_MAX)};
#undef NM_S
inline const uint8_t kUpdateApnReq[] = {0x01, NM_U32(nm_wds_update_apn_req, number),
                                        NM_OPT_LAST(nm_wds_update_apn_req, apn_valid, apn, 0x10),
                                        NM_STR(nm_wds_update_apn_req, apn, NM_APN_MAX)};
inline const uint8_t kFindApnReq[] = {NM_LAST | 0x01, NM_U8(nm_wds_find_apn_req, profile_type)};
#define NM_S nm_wds_find_apn_resp
inline const uint8_t kFindApnResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT_LAST(NM_S, list_valid, list, 0x01),
                                       NM_VARAGG(NM_S, list, NM_APN_PROFILES_MAX, list_len, 16)};
#undef NM_S
inline const uint8_t kApnStateReq[] = {0x01, NM_U32(nm_wds_apn_state_req, pdn_code),
                                       NM_OPT_LAST(nm_wds_apn_state_req, apn_valid, apn, 0x10),
                                       NM_STR(nm_wds_apn_state_req, apn, NM_APN_MAX)};
#define NM_S nm_wds_apn_state_resp
inline const uint8_t kApnStateResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(NM_S, ext_error_valid, ext_error, 0xE0),
                                        NM_U16(NM_S, ext_error), NM_OPT_LAST(NM_S, disabled_valid, disabled, 0x10),
                                        NM_U8(NM_S, disabled)};
#undef NM_S
#define NM_S nm_dsd_register_req
inline const uint8_t kDsdRegisterReq[] = {NM_OPT(NM_S, limited_valid, limited, 0x10), NM_U8(NM_S, limited),
                                          NM_OPT(NM_S, pref_tech_valid, pref_tech, 0x11), NM_U8(NM_S, pref_tech),
                                          NM_OPT_LAST(NM_S, null_bearer_valid, null_bearer, 0x12),
                                          NM_U8(NM_S, null_bearer)};
#undef NM_S
inline const uint8_t kDsdStatusResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT_LAST(nm_dsd_status_resp, avail_sys_valid, avail_sys, 0x10),
    NM_VARAGG(nm_dsd_status_resp, avail_sys, NM_DSD_SYSTEMS_MAX, avail_sys_len, 2)};
inline const uint8_t kDsdStatusInd[] = {NM_OPT_LAST(nm_dsd_status_ind, avail_sys_valid, avail_sys, 0x10),
                                        NM_VARAGG(nm_dsd_status_ind, avail_sys, NM_DSD_SYSTEMS_MAX, avail_sys_len, 2)};

// One message table for the five services: each service's ids point into it.
enum : uint16_t {
  kMsgNone, kMsgStdResp, kMsgAbortReq, kMsgStartReq, kMsgStartResp, kMsgStopReq, kMsgStatsReq, kMsgStatsResp,
  kMsgResetReq, kMsgExtBearerResp, kMsgCurBearerResp, kMsgBindReq, kMsgPktStatusInd, kMsgEventReportInd,
  kMsgWordInd, kMsgRegisterReq, kMsgCapabilityResp, kMsgNipdData, kMsgFormatReq, kMsgFormatResp,
  kMsgGetFormatReq, kMsgDpmOpenReq, kMsgTransferReq, kMsgSplmnRcResp, kMsgApnRcResp, kMsgEventReportReq,
  kMsgExtIpv6Resp, kMsgBindingStatsResp, kMsgFilterAddReq, kMsgFilterAddResp, kMsgFilterRemoveReq, kMsgWendelReq,
  kMsgProfileSettingsReq, kMsgProfileByApnReq, kMsgProfileSettingsResp, kMsgModifyProfileReq, kMsgExtErrorResp,
  kMsgCreateProfileReq, kMsgCreateProfileResp, kMsgProfileListResp, kMsgAttachParamsResp,
  kMsgListProfilesReq, kMsgModifySettingsReq, kMsgDsdRegisterReq, kMsgDsdStatusResp, kMsgDsdStatusInd,
  kMsgCreateApnReq, kMsgModifyApnReq, kMsgUpdateApnReq, kMsgFindApnReq, kMsgFindApnResp, kMsgApnStateReq,
  kMsgApnStateResp,
  kMsgCount
};
inline const nexo_idl_message_table_entry kMessages[] = {
    {0, nullptr},
    {sizeof(nm_std_resp), kStdResp},
    {sizeof(nm_wds_abort_req), kAbortReq},
    {sizeof(nm_wds_start_req), kStartReq},
    {sizeof(nm_wds_start_resp), kStartResp},
    {sizeof(nm_wds_stop_req), kStopReq},
    {sizeof(nm_wds_stats_req), kStatsReq},
    {sizeof(nm_wds_stats_resp), kStatsResp},
    {sizeof(nm_wds_reset_stats_req), kResetReq},
    {sizeof(nm_wds_ext_bearer_resp), kExtBearerResp},
    {sizeof(nm_wds_cur_bearer_resp), kCurBearerResp},
    {sizeof(nm_bind_req), kBindReq},
    {sizeof(nm_wds_pkt_srvc_status_ind), kPktStatusInd},
    {sizeof(nm_wds_event_report_ind), kEventReportInd},
    {sizeof(nm_wds_word_ind), kWordInd},
    {sizeof(nm_nipd_register_req), kRegisterReq},
    {sizeof(nm_nipd_capability_resp), kCapabilityResp},
    {sizeof(nm_nipd_data), kNipdData},
    {sizeof(nm_wda_format_req), kFormatReq},
    {sizeof(nm_wda_format_resp), kFormatResp},
    {sizeof(nm_wda_get_format_req), kGetFormatReq},
    {sizeof(nm_dpm_open_req), kDpmOpenReq},
    {sizeof(nm_wds_transfer_status_req), kTransferReq},
    {sizeof(nm_wds_splmn_rc_resp), kSplmnRcResp},
    {sizeof(nm_wds_apn_rc_resp), kApnRcResp},
    {sizeof(nm_wds_event_report_req), kEventReportReq},
    {sizeof(nm_wds_ext_ipv6_resp), kExtIpv6Resp},
    {sizeof(nm_nipd_binding_stats_resp), kBindingStatsResp},
    {sizeof(nm_dfs_add_req), kFilterAddReq},
    {sizeof(nm_dfs_add_resp), kFilterAddResp},
    {sizeof(nm_dfs_remove_req), kFilterRemoveReq},
    {sizeof(nm_wda_wendel_req), kWendelReq},
    {sizeof(nm_wds_profile_settings_req), kProfileSettingsReq},
    {sizeof(nm_wds_profile_by_apn_req), kProfileByApnReq},
    {sizeof(nm_wds_profile_settings_resp), kProfileSettingsResp},
    {sizeof(nm_wds_modify_profile_req), kModifyProfileReq},
    {sizeof(nm_wds_ext_error_resp), kExtErrorResp},
    {sizeof(nm_wds_create_profile_req), kCreateProfileReq},
    {sizeof(nm_wds_create_profile_resp), kCreateProfileResp},
    {sizeof(nm_wds_profile_list_resp), kProfileListResp},
    {sizeof(nm_wds_attach_params_resp), kAttachParamsResp},
    {sizeof(nm_wds_list_profiles_req), kListProfilesReq},
    {sizeof(nm_wds_modify_settings_req), kModifySettingsReq},
    {sizeof(nm_dsd_register_req), kDsdRegisterReq},
    {sizeof(nm_dsd_status_resp), kDsdStatusResp},
    {sizeof(nm_dsd_status_ind), kDsdStatusInd},
    {sizeof(nm_wds_create_apn_req), kCreateApnReq},
    {sizeof(nm_wds_modify_apn_req), kModifyApnReq},
    {sizeof(nm_wds_update_apn_req), kUpdateApnReq},
    {sizeof(nm_wds_find_apn_req), kFindApnReq},
    {sizeof(nm_wds_find_apn_resp), kFindApnResp},
    {sizeof(nm_wds_apn_state_req), kApnStateReq},
    {sizeof(nm_wds_apn_state_resp), kApnStateResp},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kMsgCount, "one entry a message");
inline const nexo_idl_type_table_object kTable = {sizeof kTypes / sizeof kTypes[0], kMsgCount, 1, kTypes, kMessages,
                                                  nullptr, nullptr};

// The longest TLV body any of these messages has (the non-IP data).
constexpr uint16_t kMaxBody = 7 + 3 + 2 + NM_NIPD_DATA_MAX + 3 + 1 + 16;
constexpr uint16_t kSmall = 512;  // every other message but the profiles
// A profile's settings with every text at its longest; the profile list
// with every entry's APN at its longest.
constexpr uint16_t kProfile = 1024;
constexpr uint16_t kProfileList = 4096;
static_assert(kProfileList >= 7 + 3 + 1 + NM_PROFILES_MAX * (1 + 1 + NM_APN_MAX + 4) + 5, "the whole list fits");
constexpr uint16_t kApnProfileList = 4800;
static_assert(kApnProfileList >= 7 + 3 + 1 + NM_APN_PROFILES_MAX * (4 + 1 + NM_APN_MAX + 1), "the whole search fits");

// WDS and WDA take the common messages 0x1E and 0x1F from the shared table.
NEXO_COMMON_TABLE_LIST(kTables, kTable);

// Each table in the order of its ids: the codec searches them by halves.
inline const nexo_idl_service_message_table_entry kWdsReqs[] = {
    {NM_WDS_SET_EVENT_REPORT, kMsgEventReportReq, kSmall},
    {NM_WDS_ABORT, kMsgAbortReq, kSmall},      NEXO_COMMON_REQ_ENTRIES, {NM_WDS_START_NETWORK, kMsgStartReq, kSmall},
    {NM_WDS_STOP_NETWORK, kMsgStopReq, kSmall}, {NM_WDS_GET_PKT_STATS, kMsgStatsReq, kSmall},
    {NM_WDS_CREATE_PROFILE, kMsgCreateProfileReq, kSmall},
    {NM_WDS_MODIFY_PROFILE_SETTINGS, kMsgModifySettingsReq, kProfile}, {NM_WDS_LIST_PROFILES, kMsgListProfilesReq, kSmall},
    {NM_WDS_GET_PROFILE_SETTINGS, kMsgProfileSettingsReq, kSmall},
    {NM_WDS_GET_CURRENT_BEARER, kMsgNone, 0},   {NM_WDS_GET_LTE_ATTACH_PARAMS, kMsgNone, 0},
    {NM_WDS_RESET_PKT_STATS, kMsgResetReq, kSmall},
    {NM_WDS_GET_EXT_BEARER, kMsgNone, 0},       {NM_WDS_BIND_MUX_DATA_PORT, kMsgBindReq, kSmall},
    {NM_WDS_SET_DATA_TRANSFER_STATUS, kMsgTransferReq, kSmall}, {NM_WDS_GET_EXT_IPV6_ADDR, kMsgNone, 0},
    {NM_WDS_MODIFY_PROFILE_BY_APN, kMsgModifyProfileReq, kProfile},
    {NM_WDS_GET_PROFILE_BY_APN, kMsgProfileByApnReq, kSmall}, {NM_WDS_GET_PROFILE_LIST, kMsgNone, 0},
    {NM_WDS_GET_SPLMN_RATE_CONTROL, kMsgNone, 0},  {NM_WDS_GET_APN_RATE_CONTROL, kMsgNone, 0}};
inline const nexo_idl_service_message_table_entry kWdsResps[] = {
    {NM_WDS_SET_EVENT_REPORT, kMsgStdResp, kSmall},
    {NM_WDS_ABORT, kMsgStdResp, kSmall},          NEXO_COMMON_RESP_ENTRIES, {NM_WDS_START_NETWORK, kMsgStartResp, kSmall},
    {NM_WDS_STOP_NETWORK, kMsgStdResp, kSmall},   {NM_WDS_GET_PKT_STATS, kMsgStatsResp, kSmall},
    {NM_WDS_CREATE_PROFILE, kMsgCreateProfileResp, kSmall},
    {NM_WDS_MODIFY_PROFILE_SETTINGS, kMsgExtErrorResp, kSmall}, {NM_WDS_LIST_PROFILES, kMsgProfileListResp, kProfileList},
    {NM_WDS_GET_PROFILE_SETTINGS, kMsgProfileSettingsResp, kProfile},
    {NM_WDS_GET_CURRENT_BEARER, kMsgCurBearerResp, kSmall}, {NM_WDS_GET_LTE_ATTACH_PARAMS, kMsgAttachParamsResp, kSmall},
    {NM_WDS_RESET_PKT_STATS, kMsgStdResp, kSmall},
    {NM_WDS_GET_EXT_BEARER, kMsgExtBearerResp, kSmall},     {NM_WDS_BIND_MUX_DATA_PORT, kMsgStdResp, kSmall},
    {NM_WDS_SET_DATA_TRANSFER_STATUS, kMsgStdResp, kSmall}, {NM_WDS_GET_EXT_IPV6_ADDR, kMsgExtIpv6Resp, kSmall},
    {NM_WDS_MODIFY_PROFILE_BY_APN, kMsgExtErrorResp, kSmall},
    {NM_WDS_GET_PROFILE_BY_APN, kMsgProfileSettingsResp, kProfile},
    {NM_WDS_GET_PROFILE_LIST, kMsgProfileListResp, kProfileList},
    {NM_WDS_GET_SPLMN_RATE_CONTROL, kMsgSplmnRcResp, kSmall}, {NM_WDS_GET_APN_RATE_CONTROL, kMsgApnRcResp, kSmall}};
inline const nexo_idl_service_message_table_entry kWdsInds[] = {{NM_WDS_SET_EVENT_REPORT, kMsgEventReportInd, kSmall},
                                                                {NM_WDS_PKT_SRVC_STATUS_IND, kMsgPktStatusInd, kSmall},
                                                                {NM_WDS_EXT_IP_CONFIG_IND, kMsgWordInd, kSmall},
                                                                {NM_WDS_THROTTLE_IND, kMsgWordInd, kSmall}};
inline const nexo_idl_service_message_table_entry kNipdReqs[] = {{NM_NIPD_REGISTER_DL, kMsgRegisterReq, kSmall},
                                                                 {NM_NIPD_BIND_CLIENT, kMsgBindReq, kSmall},
                                                                 {NM_NIPD_GET_BINDING_STATS, kMsgNone, 0},
                                                                 {NM_NIPD_GET_CAPABILITY, kMsgNone, 0},
                                                                 {NM_NIPD_SEND_UL, kMsgNipdData, kMaxBody}};
inline const nexo_idl_service_message_table_entry kNipdResps[] = {{NM_NIPD_REGISTER_DL, kMsgStdResp, kSmall},
                                                                  {NM_NIPD_BIND_CLIENT, kMsgStdResp, kSmall},
                                                                  {NM_NIPD_GET_BINDING_STATS, kMsgBindingStatsResp, kSmall},
                                                                  {NM_NIPD_GET_CAPABILITY, kMsgCapabilityResp, kSmall},
                                                                  {NM_NIPD_SEND_UL, kMsgStdResp, kSmall}};
inline const nexo_idl_service_message_table_entry kNipdInds[] = {{NM_NIPD_DL_DATA_IND, kMsgNipdData, kMaxBody}};
inline const nexo_idl_service_message_table_entry kDfsReqs[] = {{NM_DFS_BIND_CLIENT, kMsgBindReq, kSmall},
                                                                {NM_DFS_REMOVE_FILTERS, kMsgFilterRemoveReq, kMaxBody},
                                                                {NM_DFS_ADD_FILTERS, kMsgFilterAddReq, kMaxBody}};
inline const nexo_idl_service_message_table_entry kDfsResps[] = {{NM_DFS_BIND_CLIENT, kMsgStdResp, kSmall},
                                                                 {NM_DFS_REMOVE_FILTERS, kMsgStdResp, kSmall},
                                                                 {NM_DFS_ADD_FILTERS, kMsgFilterAddResp, kMaxBody}};
inline const nexo_idl_service_message_table_entry kWdaReqs[] = {NEXO_COMMON_REQ_ENTRIES, {NM_WDA_SET_DATA_FORMAT, kMsgFormatReq, kSmall},
                                                                {NM_WDA_GET_DATA_FORMAT, kMsgGetFormatReq, kSmall},
                                                                {NM_WDA_SET_WENDEL, kMsgWendelReq, kSmall}};
inline const nexo_idl_service_message_table_entry kWdaResps[] = {NEXO_COMMON_RESP_ENTRIES, {NM_WDA_SET_DATA_FORMAT, kMsgFormatResp, kSmall},
                                                                 {NM_WDA_GET_DATA_FORMAT, kMsgFormatResp, kSmall},
                                                                 {NM_WDA_SET_WENDEL, kMsgStdResp, kSmall}};
inline const nexo_idl_service_message_table_entry kDsdReqs[] = {{NM_DSD_GET_SYSTEM_STATUS, kMsgNone, 0},
                                                                {NM_DSD_SYSTEM_STATUS_REGISTER, kMsgDsdRegisterReq, kSmall}};
inline const nexo_idl_service_message_table_entry kDsdResps[] = {{NM_DSD_GET_SYSTEM_STATUS, kMsgDsdStatusResp, kSmall},
                                                                 {NM_DSD_SYSTEM_STATUS_REGISTER, kMsgStdResp, kSmall}};
inline const nexo_idl_service_message_table_entry kDsdInds[] = {{NM_DSD_SYSTEM_STATUS_IND, kMsgDsdStatusInd, kSmall}};
inline const nexo_idl_service_message_table_entry kDpmReqs[] = {{NM_DPM_OPEN_PORT, kMsgDpmOpenReq, kSmall}};
inline const nexo_idl_service_message_table_entry kDpmResps[] = {{NM_DPM_OPEN_PORT, kMsgStdResp, kSmall}};

#define NM_N(a) static_cast<uint16_t>(sizeof(a) / sizeof((a)[0]))
// The largest message of each service, as its clients and the modem know it.
constexpr uint32_t kWdsMax = 42261, kNipdMax = 16401, kDfsMax = 38010, kWdaMax = 8204;
inline const nexo_idl_service_object kWds = {
    6, 1, NM_WDS_SERVICE_ID, kWdsMax, {NM_N(kWdsReqs), NM_N(kWdsResps), NM_N(kWdsInds)}, {kWdsReqs, kWdsResps, kWdsInds},
    &kTables, 165, nullptr};
inline const nexo_idl_service_object kNipd = {6, 1, NM_NIPD_SERVICE_ID, kNipdMax,
                                              {NM_N(kNipdReqs), NM_N(kNipdResps), NM_N(kNipdInds)},
                                              {kNipdReqs, kNipdResps, kNipdInds}, &kTable, 0, nullptr};
inline const nexo_idl_service_object kDfs = {
    6, 1, NM_DFS_SERVICE_ID, kDfsMax, {NM_N(kDfsReqs), NM_N(kDfsResps), 0}, {kDfsReqs, kDfsResps, nullptr},
    &kTable, 11, nullptr};
inline const nexo_idl_service_object kWda = {
    6, 1, NM_WDA_SERVICE_ID, kWdaMax, {NM_N(kWdaReqs), NM_N(kWdaResps), 0}, {kWdaReqs, kWdaResps, nullptr},
    &kTables, 21, nullptr};
inline const nexo_idl_service_object kDpm = {
    6, 1, NM_DPM_SERVICE_ID, kSmall, {NM_N(kDpmReqs), NM_N(kDpmResps), 0}, {kDpmReqs, kDpmResps, nullptr},
    &kTable, 5, nullptr};
// The IoT application's WDS: its five APN-profile messages, then the
// network manager's description (whose 0xEE, 0xF0 and 0xF1 these shadow).
inline const nexo_idl_service_message_table_entry kWdsIotReqs[] = {
    {NM_WDS_CREATE_APN_PROFILE, kMsgCreateApnReq, kProfile}, {NM_WDS_MODIFY_APN_PROFILE, kMsgModifyApnReq, kProfile},
    {NM_WDS_UPDATE_APN_NAME, kMsgUpdateApnReq, kSmall},      {NM_WDS_APN_PROFILE_STATE, kMsgApnStateReq, kSmall},
    {NM_WDS_FIND_APN_PROFILES, kMsgFindApnReq, kSmall}};
inline const nexo_idl_service_message_table_entry kWdsIotResps[] = {
    {NM_WDS_CREATE_APN_PROFILE, kMsgExtErrorResp, kSmall}, {NM_WDS_MODIFY_APN_PROFILE, kMsgExtErrorResp, kSmall},
    {NM_WDS_UPDATE_APN_NAME, kMsgExtErrorResp, kSmall},    {NM_WDS_APN_PROFILE_STATE, kMsgApnStateResp, kSmall},
    {NM_WDS_FIND_APN_PROFILES, kMsgFindApnResp, kApnProfileList}};
inline const nexo_idl_service_object kWdsIot = {
    6, 1, NM_WDS_SERVICE_ID, kWdsMax, {NM_N(kWdsIotReqs), NM_N(kWdsIotResps), 0}, {kWdsIotReqs, kWdsIotResps, nullptr},
    &kTables, 165, &kWds};
// The modem peer's WDS: the network manager's tables first, the IoT
// application's creation and new name after them.
inline const nexo_idl_service_object kWdsPeer = {
    6, 1, NM_WDS_SERVICE_ID, kWdsMax, {NM_N(kWdsReqs), NM_N(kWdsResps), NM_N(kWdsInds)}, {kWdsReqs, kWdsResps, kWdsInds},
    &kTables, 165, &kWdsIot};

// The data-system service as the IoT application asks it (IDL 1.23).
inline const nexo_idl_service_object kDsd = {
    6, 1, NM_DSD_SERVICE_ID, 7419, {NM_N(kDsdReqs), NM_N(kDsdResps), NM_N(kDsdInds)}, {kDsdReqs, kDsdResps, kDsdInds},
    &kTable, 23, nullptr};
#undef NM_N

}  // namespace nm_msgs

#endif
