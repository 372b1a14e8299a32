// The modem's network-access service (3) as the device-information API
// and the IoT application ask it: the serving system, the signal, the
// serving cell and the network's time zone, each value optional in the
// answer (absent: the modem does not know it), and the IoT application's
// registration, signal-report configuration and indications. The modem
// peer serves it from the same tables.
#ifndef DEVICE_INFO_NEXO_H
#define DEVICE_INFO_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "netmgr_nexo_msgs.h"
#include "nexo_service_objects.h"
#include "nimb_info_nexo.h"
#include "nimb_net_nexo.h"
#include "psm_dms.h"

#define DI_NAS_SERVICE_ID 3u

#define DI_NAS_GET_SERVING 0x24u
#define DI_NAS_GET_SIGNAL 0x4Fu
#define DI_NAS_GET_CELL 0x43u
#define DI_NAS_GET_TIME_ZONE 0x5Cu
#define DI_NAS_CONFIG_SIG_INFO2 0x6Cu
#define DI_NAS_SET_SYS_SEL_PREF 0x33u
#define DI_NAS_GET_SYS_SEL_PREF 0x34u
#define DI_NAS_GET_MDN 0x3Eu
#define DI_NAS_GET_NETWORK_TIME 0x7Du
#define DI_NAS_RAT_ORDER_MAX 5u
#define DI_NAS_MDN_MAX 15u
#define DI_NAS_ERR_NOT_ALLOWED 25
#define DI_NAS_SIG_INFO_IND 0x51u
#define DI_NAS_ERR_RATE_IND 0x53u

#define DI_NAS_PLMN_MAX 3u

#ifdef __cplusplus
extern "C" {
#endif

/* Serving system: service 0 none, 1 service; roaming 0 off, 1 on; LTE mode
 * 0 no service, 1 LTE WB, 2 LTE M1, 3 LTE NB; MCC and MNC as digits. */
typedef struct {
  nm_std_resp resp;
  uint8_t service_valid;
  uint32_t service;
  uint8_t roaming_valid;
  uint32_t roaming;
  uint8_t lte_mode_valid;
  uint32_t lte_mode;
  uint8_t mcc_valid;
  char mcc[DI_NAS_PLMN_MAX + 1];
  uint8_t mnc_valid;
  char mnc[DI_NAS_PLMN_MAX + 1];
} di_nas_serving_resp;

/* The signal and the serving cell are the network-information messages
 * (nimb_net_nexo.h), which this description takes from its parent. */

/* The IoT application's indication registration: the system information
 * (0x18) and the signal information (0x19) reports. */
typedef struct {
  uint8_t sys_info_valid;
  uint8_t sys_info;
  uint8_t sig_info_valid;
  uint8_t sig_info;
} di_nas_ind_register_req;

/* The signal-report configuration: the reporting step (0x27). */
typedef struct {
  uint8_t report_step_valid;
  uint16_t report_step;
} nas_config_sig_info2_req_msg_v01;

typedef struct {
  nm_std_resp resp;
} nas_config_sig_info2_resp_msg_v01;

/* The system-selection preference: the mode preference, the CIoT LTE
 * preference and the LTE M1 and NB1 bands (64-bit), the service-domain
 * and usage preferences, and the acquisition order of the radio access
 * technologies. A set request carries the fields it changes; the two
 * preferences sit at bytes 60/64 and 68/72 (presence, value). */
#define DI_ALIGN8 __attribute__((aligned(8)))
typedef struct {
  uint8_t mode_pref_valid;
  uint16_t mode_pref;
  uint8_t ciot_valid;
  uint64_t ciot DI_ALIGN8;
  uint8_t m1_band_valid;
  uint64_t m1_band DI_ALIGN8;
  uint8_t nb1_band_valid;
  uint64_t nb1_band DI_ALIGN8;
  uint8_t unused[12];
  uint8_t srv_domain_pref_valid;
  uint32_t srv_domain_pref;
  uint8_t usage_pref_valid;
  uint32_t usage_pref;
  uint8_t order_valid;
  uint32_t order_len;
  uint8_t order[DI_NAS_RAT_ORDER_MAX];
} di_nas_sys_sel_pref;
#undef DI_ALIGN8

typedef struct {
  nm_std_resp resp;
  di_nas_sys_sel_pref pref;
} di_nas_sys_sel_pref_resp;

/* The network's time zone (signed quarters of an hour) and daylight-saving
 * adjustment (hours). */
typedef struct {
  nm_std_resp resp;
  uint8_t time_zone_valid;
  int8_t time_zone;
  uint8_t dst_valid;
  uint8_t dst;
} di_nas_network_time_resp;

/* The subscription's MDN, asked for a NAM and an information mask. */
typedef struct {
  uint8_t nam;
  uint8_t info_mask_valid;
  uint8_t info_mask;
} di_nas_mdn_req;

typedef struct {
  nm_std_resp resp;
  uint8_t mdn_valid;
  char mdn[DI_NAS_MDN_MAX + 1];
} di_nas_mdn_resp;

/* The signal and error-rate indications: the fields of the network-
 * information answers (0x4F, 0x52), without the result. */
typedef struct {
  uint8_t lte_rssi_valid;
  int32_t lte_rssi;
  uint8_t lte_rsrq_valid;
  int32_t lte_rsrq;
  uint8_t gsm_rssi_valid;
  int32_t gsm_rssi;
  uint8_t wcdma_rssi_valid;
  int32_t wcdma_rssi;
  uint8_t wcdma_ecio_valid;
  int32_t wcdma_ecio;
  uint8_t lte_rsrp_valid;
  int32_t lte_rsrp;
  uint8_t lte_snr_valid;
  int32_t lte_snr;
} di_nas_sig_ind;

typedef struct {
  uint8_t gsm_valid;
  uint32_t gsm;
  uint8_t wcdma_valid;
  uint32_t wcdma;
} di_nas_err_rate_ind;

/* The network's time zone (signed quarters of an hour, in 32 bits). */
typedef struct {
  nm_std_resp resp;
  uint8_t time_zone_valid;
  uint32_t time_zone;
} di_nas_time_zone_resp;

/* The device-management messages the IoT application asks beyond the
 * identity texts and the power-saving ones: the power state (0x26), the
 * hardware revision (0x2C) and the software version with its extended
 * text and the modem's images (0x51). */
#define DI_DMS_GET_POWER_STATE 0x26u
#define DI_DMS_GET_HW_REVISION 0x2Cu
#define DI_DMS_GET_SW_VERSION 0x51u
#define DI_DMS_IMAGES_MAX 8u
#define DI_DMS_IMAGE_VERSION_MAX 32u
#define DI_DMS_IMAGE_MODEM 9u

typedef struct {
  nm_std_resp resp;
  uint8_t power_status;
  uint8_t battery_level;
} di_dms_power_state_resp;

typedef struct {
  uint32_t type;
  char version[DI_DMS_IMAGE_VERSION_MAX + 1];
} di_dms_image;

typedef struct {
  nm_std_resp resp;
  uint8_t version_valid;
  char version[NIMB_DMS_TEXT_MAX + 1];
  uint8_t ext_version_valid;
  char ext_version[NIMB_DMS_TEXT_MAX + 1];
  uint8_t images_valid;
  uint32_t images_len;
  di_dms_image images[DI_DMS_IMAGES_MAX];
} di_dms_sw_version_resp;

/* The SIM's card status as the device information reads it: the card and
 * PIN1 states (TLV 0x10, the information API's), then the card's
 * applications, each its type (1 SIM, 2 USIM) and state (TLV 0x11). */
#define DI_SIM_APPS_MAX 8u
typedef struct {
  uint8_t type;
  uint8_t state;
} di_sim_app;

typedef struct {
  nm_std_resp resp;
  uint8_t status_valid;
  uint8_t card_state;
  uint8_t pin1_state;
  uint8_t apps_valid;
  uint32_t apps_len;
  di_sim_app apps[DI_SIM_APPS_MAX];
} di_sim_card_status_resp;

#ifdef __cplusplus
}

static_assert(offsetof(di_nas_sys_sel_pref, srv_domain_pref_valid) == 60 &&
                  offsetof(di_nas_sys_sel_pref, srv_domain_pref) == 64 &&
                  offsetof(di_nas_sys_sel_pref, usage_pref_valid) == 68 &&
                  offsetof(di_nas_sys_sel_pref, usage_pref) == 72,
              "the two preferences' places in the request");

namespace di_nas {

#define DI_O(S, f, t) NM_OPT(S, f##_valid, f, t), NM_U32(S, f)
#define DI_O_LAST(S, f, t) NM_OPT_LAST(S, f##_valid, f, t), NM_U32(S, f)
#define DI_STD 0x02, 0x07, 0x00, 0x00, 0x00

inline const uint8_t kServing[] = {DI_STD,
                                   DI_O(di_nas_serving_resp, service, 0x10),
                                   DI_O(di_nas_serving_resp, roaming, 0x11),
                                   DI_O(di_nas_serving_resp, lte_mode, 0x12),
                                   NM_OPT(di_nas_serving_resp, mcc_valid, mcc, 0x13),
                                   NM_STR(di_nas_serving_resp, mcc, DI_NAS_PLMN_MAX),
                                   NM_OPT_LAST(di_nas_serving_resp, mnc_valid, mnc, 0x14),
                                   NM_STR(di_nas_serving_resp, mnc, DI_NAS_PLMN_MAX)};
inline const uint8_t kIndRegister[] = {NM_OPT(di_nas_ind_register_req, sys_info_valid, sys_info, 0x18),
                                      NM_U8(di_nas_ind_register_req, sys_info),
                                      NM_OPT_LAST(di_nas_ind_register_req, sig_info_valid, sig_info, 0x19),
                                      NM_U8(di_nas_ind_register_req, sig_info)};
inline const uint8_t kConfigSig[] = {
    NM_OPT_LAST(nas_config_sig_info2_req_msg_v01, report_step_valid, report_step, 0x27),
    NM_U16(nas_config_sig_info2_req_msg_v01, report_step)};
inline const uint8_t kSigInd[] = {DI_O(di_nas_sig_ind, lte_rssi, 0x10),   DI_O(di_nas_sig_ind, lte_rsrq, 0x11),
                                  DI_O(di_nas_sig_ind, gsm_rssi, 0x18),   DI_O(di_nas_sig_ind, wcdma_rssi, 0x19),
                                  DI_O(di_nas_sig_ind, wcdma_ecio, 0x1A), DI_O(di_nas_sig_ind, lte_rsrp, 0x1B),
                                  DI_O_LAST(di_nas_sig_ind, lte_snr, 0x1C)};
#define DI_P(S, b, f, t) NM_OPT(S, b f##_valid, b f, t)
#define DI_SEL_TLVS(S, b)                                                                                     \
  DI_P(S, b, mode_pref, 0x10), NM_U16(S, b mode_pref), DI_P(S, b, ciot, 0x11), NM_U64(S, b ciot),              \
      DI_P(S, b, m1_band, 0x12), NM_U64(S, b m1_band), DI_P(S, b, nb1_band, 0x13), NM_U64(S, b nb1_band),     \
      DI_P(S, b, srv_domain_pref, 0x14), NM_U32(S, b srv_domain_pref), DI_P(S, b, usage_pref, 0x15),          \
      NM_U32(S, b usage_pref), NM_OPT_LAST(S, b order_valid, b order, 0x16),                                  \
      NM_VARBYTES(S, b order, DI_NAS_RAT_ORDER_MAX, b order_len)
inline const uint8_t kSelPrefReq[] = {DI_SEL_TLVS(di_nas_sys_sel_pref, )};
inline const uint8_t kSelPrefResp[] = {DI_STD, DI_SEL_TLVS(di_nas_sys_sel_pref_resp, pref.)};
#undef DI_SEL_TLVS
#undef DI_P
inline const uint8_t kNetworkTimeResp[] = {
    DI_STD, NM_OPT(di_nas_network_time_resp, time_zone_valid, time_zone, 0x10), NM_U8(di_nas_network_time_resp, time_zone),
    NM_OPT_LAST(di_nas_network_time_resp, dst_valid, dst, 0x11), NM_U8(di_nas_network_time_resp, dst)};
inline const uint8_t kMdnReq[] = {0x01, NM_U8(di_nas_mdn_req, nam),
                                  NM_OPT_LAST(di_nas_mdn_req, info_mask_valid, info_mask, 0x10),
                                  NM_U8(di_nas_mdn_req, info_mask)};
inline const uint8_t kMdnResp[] = {DI_STD, NM_OPT_LAST(di_nas_mdn_resp, mdn_valid, mdn, 0x10),
                                   NM_STR(di_nas_mdn_resp, mdn, DI_NAS_MDN_MAX)};
inline const uint8_t kErrRateInd[] = {DI_O(di_nas_err_rate_ind, gsm, 0x10), DI_O_LAST(di_nas_err_rate_ind, wcdma, 0x11)};
inline const uint8_t kTimeZone[] = {DI_STD, DI_O_LAST(di_nas_time_zone_resp, time_zone, 0x10)};
inline const uint8_t kStd[] = {NM_LAST | 0x02, 0x07, 0x00, 0x00, 0x00};

#undef DI_O
#undef DI_O_LAST
#undef DI_STD

// Messages: 0 no TLVs, 1 the standard response, the serving system, the
// time zone, the IoT application's registration, the signal-report
// configuration and the two indications.
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(nm_std_resp), kStd},
                                                         {sizeof(di_nas_serving_resp), kServing},
                                                         {sizeof(di_nas_time_zone_resp), kTimeZone},
                                                         {sizeof(di_nas_ind_register_req), kIndRegister},
                                                         {sizeof(nas_config_sig_info2_req_msg_v01), kConfigSig},
                                                         {sizeof(di_nas_sig_ind), kSigInd},
                                                         {sizeof(di_nas_err_rate_ind), kErrRateInd},
                                                         {sizeof(di_nas_sys_sel_pref), kSelPrefReq},
                                                         {sizeof(di_nas_sys_sel_pref_resp), kSelPrefResp},
                                                         {sizeof(di_nas_network_time_resp), kNetworkTimeResp},
                                                         {sizeof(di_nas_mdn_req), kMdnReq},
                                                         {sizeof(di_nas_mdn_resp), kMdnResp}};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), nm_msgs::kStdRespType}};
inline const nexo_idl_type_table_object kTable = {1, 13, 1, kTypes, kMessages, nullptr, nullptr};

constexpr uint16_t kMax = 256;
// One flat description of the whole service: this table first, the shared
// messages second, the network-information table third (its signal,
// cells, system information, error rate, scan and eDRX).
inline const nexo_idl_type_table_object *const kTableRefs[] = {&kTable, &nexo_common_msgs_type_table,
                                                               &nimb_net_idl::kTable};
inline const nexo_idl_type_table_object kTables = {0, 0, 1, nullptr, nullptr, kTableRefs, nullptr};
#define DI_NN(m) static_cast<uint16_t>(0x2000u | nimb_net_idl::m)
constexpr uint16_t kNn = nimb_net_idl::kMax;
// Sorted by message id: the codec looks them up by halves.
inline const nexo_idl_service_message_table_entry kReqs[] = {{NAS_INDICATION_REGISTER, 4, kMax},
                                                             NEXO_COMMON_REQ_ENTRIES,
                                                             {NIMB_NAS_NETWORK_SCAN, DI_NN(kMsgEmpty), kNn},
                                                             {DI_NAS_GET_SERVING, 0, 0},
                                                             {DI_NAS_SET_SYS_SEL_PREF, 8, kMax},
                                                             {DI_NAS_GET_SYS_SEL_PREF, 0, 0},
                                                             {DI_NAS_GET_MDN, 11, kMax},
                                                             {NIMB_NAS_GET_CELL_LOC, DI_NN(kMsgEmpty), kNn},
                                                             {NAS_GET_SYS_INFO, DI_NN(kMsgEmpty), kNn},
                                                             {NIMB_NAS_GET_SIG_INFO, DI_NN(kMsgEmpty), kNn},
                                                             {NIMB_NAS_GET_ERR_RATE, DI_NN(kMsgEmpty), kNn},
                                                             {DI_NAS_GET_TIME_ZONE, 0, 0},
                                                             {DI_NAS_CONFIG_SIG_INFO2, 5, kMax},
                                                             {DI_NAS_GET_NETWORK_TIME, 0, 0},
                                                             {NIMB_NAS_SET_EDRX, DI_NN(kMsgSetEdrxReq), kNn},
                                                             {NIMB_NAS_GET_EDRX, DI_NN(kMsgGetEdrxReq), kNn}};
inline const nexo_idl_service_message_table_entry kResps[] = {{NAS_INDICATION_REGISTER, 1, kMax},
                                                              NEXO_COMMON_RESP_ENTRIES,
                                                              {NIMB_NAS_NETWORK_SCAN, DI_NN(kMsgScanResp), kNn},
                                                              {DI_NAS_GET_SERVING, 2, kMax},
                                                              {DI_NAS_SET_SYS_SEL_PREF, 1, kMax},
                                                              {DI_NAS_GET_SYS_SEL_PREF, 9, kMax},
                                                              {DI_NAS_GET_MDN, 12, kMax},
                                                              {NIMB_NAS_GET_CELL_LOC, DI_NN(kMsgCellLocResp), kNn},
                                                              {NAS_GET_SYS_INFO, DI_NN(kMsgSysInfoResp), kNn},
                                                              {NIMB_NAS_GET_SIG_INFO, DI_NN(kMsgSigResp), kNn},
                                                              {NIMB_NAS_GET_ERR_RATE, DI_NN(kMsgErrRateResp), kNn},
                                                              {DI_NAS_GET_TIME_ZONE, 3, kMax},
                                                              {DI_NAS_CONFIG_SIG_INFO2, 1, kMax},
                                                              {DI_NAS_GET_NETWORK_TIME, 10, kMax},
                                                              {NIMB_NAS_SET_EDRX, DI_NN(kMsgStdResp), kNn},
                                                              {NIMB_NAS_GET_EDRX, DI_NN(kMsgGetEdrxResp), kNn}};
inline const nexo_idl_service_message_table_entry kInds[] = {{NAS_SYS_INFO_IND, DI_NN(kMsgSysInfoInd), kNn},
                                                             {DI_NAS_SIG_INFO_IND, 6, kMax},
                                                             {DI_NAS_ERR_RATE_IND, 7, kMax}};
#undef DI_NN
#define DI_N(a) static_cast<uint16_t>(sizeof(a) / sizeof((a)[0]))
inline const nexo_idl_service_object kNas = {6, 1, DI_NAS_SERVICE_ID, 36643, {DI_N(kReqs), DI_N(kResps), DI_N(kInds)},
                                             {kReqs, kResps, kInds}, &kTables, 244, nullptr};
#undef DI_N

// The set request of a system-selection item: 40 to 42 the 64-bit
// preferences from the first value (sign-extended), 43 the mode
// preference, 44 the acquisition order (count values), 45 and 46 the two
// preference settings (0 and 4, or 0 and 3). 0, -1 without values, -2 for
// another item.
inline int sel_pref_request(uint8_t item, uint32_t count, const uint32_t *values, di_nas_sys_sel_pref *q) {
  if (item < 40 || item > 46) return -2;
  if (item <= 44 && (!values || count == 0)) return -1;
  *q = di_nas_sys_sel_pref{};
  const uint64_t wide = item <= 42 ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(values[0]))) : 0;
  switch (item) {
  case 40: q->ciot_valid = 1, q->ciot = wide; break;
  case 41: q->m1_band_valid = 1, q->m1_band = wide; break;
  case 42: q->nb1_band_valid = 1, q->nb1_band = wide; break;
  case 43: q->mode_pref_valid = 1, q->mode_pref = static_cast<uint16_t>(values[0]); break;
  case 44:
    q->order_valid = 1;
    q->order_len = count < DI_NAS_RAT_ORDER_MAX ? count : DI_NAS_RAT_ORDER_MAX;
    for (uint32_t i = 0; i < q->order_len; i++) q->order[i] = static_cast<uint8_t>(values[i]);
    break;
  default:
    q->srv_domain_pref_valid = 1, q->srv_domain_pref = 0;
    q->usage_pref_valid = 1, q->usage_pref = item == 45 ? 4 : 3;
    break;
  }
  return 0;
}

// The values of a system-selection item (40 to 44) of an answer: their
// count (1, or 5 for the acquisition order), 0 when the answer lacks it.
inline uint32_t sel_pref_values(const di_nas_sys_sel_pref &p, uint8_t item, uint32_t out[5]) {
  switch (item) {
  case 40: return p.ciot_valid ? (out[0] = static_cast<uint32_t>(p.ciot), 1) : 0;
  case 41: return p.m1_band_valid ? (out[0] = static_cast<uint32_t>(p.m1_band), 1) : 0;
  case 42: return p.nb1_band_valid ? (out[0] = static_cast<uint32_t>(p.nb1_band), 1) : 0;
  case 43: return p.mode_pref_valid ? (out[0] = p.mode_pref, 1) : 0;
  case 44:
    if (!p.order_valid) return 0;
    for (uint32_t i = 0; i < 5; i++) out[i] = i < p.order_len ? p.order[i] : 0;
    return 5;
  default: return 0;
  }
}

}  // namespace di_nas

namespace di_dms {

inline const uint8_t kStd[] = {NM_LAST | 0x02, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kImageType[] = {NM_U32(di_dms_image, type),
                                     NM_STR(di_dms_image, version, DI_DMS_IMAGE_VERSION_MAX), 0x20};
inline const uint8_t kPowerState[] = {0x02, 0x07, 0x00, 0x00, 0x00, NM_LAST | 0x01,
                                      NM_BYTES(di_dms_power_state_resp, power_status, 2)};
inline const uint8_t kHwRevision[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                      NM_OPT_LAST(nimb_dms_text_resp, text_valid, text, 0x10),
                                      NM_STR(nimb_dms_text_resp, text, NIMB_DMS_TEXT_MAX)};
inline const uint8_t kSwVersion[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(di_dms_sw_version_resp, version_valid, version, 0x10),
    NM_STR(di_dms_sw_version_resp, version, NIMB_DMS_TEXT_MAX),
    NM_OPT(di_dms_sw_version_resp, ext_version_valid, ext_version, 0x11),
    NM_STR(di_dms_sw_version_resp, ext_version, NIMB_DMS_TEXT_MAX),
    NM_OPT_LAST(di_dms_sw_version_resp, images_valid, images, 0x12),
    NM_VARAGG(di_dms_sw_version_resp, images, DI_DMS_IMAGES_MAX, images_len, 1)};
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(nm_std_resp), kStd},
                                                         {sizeof(di_dms_power_state_resp), kPowerState},
                                                         {sizeof(nimb_dms_text_resp), kHwRevision},
                                                         {sizeof(di_dms_sw_version_resp), kSwVersion}};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), nm_msgs::kStdRespType},
                                                   {sizeof(di_dms_image), kImageType}};
inline const nexo_idl_type_table_object kTable = {2, 5, 1, kTypes, kMessages, nullptr, nullptr};

constexpr uint16_t kMax = 4096;
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {DI_DMS_GET_POWER_STATE, 0, 0}, {DI_DMS_GET_HW_REVISION, 0, 0}, {DI_DMS_GET_SW_VERSION, 0, 0}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {DI_DMS_GET_POWER_STATE, 2, kMax}, {DI_DMS_GET_HW_REVISION, 3, kMax}, {DI_DMS_GET_SW_VERSION, 4, kMax}};
// The power-saving messages, with the identity texts as their parent.
inline const nexo_idl_service_object kPsm = {6, 1, DMS_SERVICE_ID, 12311, {9, 9, 3},
                                             {psm_dms::kReqs, psm_dms::kResps, psm_dms::kInds},
                                             &psm_dms::kTables, 70, &nimb_info_idl::kDms};
// The whole device-management service (IDL 1.70) as the IoT application
// and the modem peer know it: these three messages, then the rest.
inline const nexo_idl_service_object kDms = {6, 1, DMS_SERVICE_ID, 12311, {3, 3, 0}, {kReqs, kResps, nullptr},
                                             &kTable, 70, &kPsm};

}  // namespace di_dms

namespace di_sim {

inline const uint8_t kAppType[] = {NM_U8(di_sim_app, type), NM_U8(di_sim_app, state), 0x20};
inline const uint8_t kCardStatusResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, NM_OPT(di_sim_card_status_resp, status_valid, card_state, 0x10),
    NM_BYTES(di_sim_card_status_resp, card_state, 2), NM_OPT_LAST(di_sim_card_status_resp, apps_valid, apps, 0x11),
    NM_VARAGG(di_sim_card_status_resp, apps, DI_SIM_APPS_MAX, apps_len, 1)};
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(nimb_sim_card_status_req), nimb_info_idl::kCardStatusReq},
                                                         {sizeof(di_sim_card_status_resp), kCardStatusResp}};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), nm_msgs::kStdRespType},
                                                   {sizeof(di_sim_app), kAppType}};
inline const nexo_idl_type_table_object kTable = {2, 3, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {{NIMB_SIM_GET_CARD_STATUS, 1, 3 + 2}};
inline const nexo_idl_service_message_table_entry kResps[] = {{NIMB_SIM_GET_CARD_STATUS, 2, 512}};
// The SIM service (IDL 1.58): the card status with its applications, then
// the information API's description.
inline const nexo_idl_service_object kSim = {6, 1, NIMB_SIM_SERVICE_ID, 8204, {1, 1, 0}, {kReqs, kResps, nullptr},
                                             &kTable, 58, &nimb_info_idl::kSim};

}  // namespace di_sim
#endif

#endif
