// The modem's network-access service (3) as the device-information API
// asks it: the serving system, the signal, the serving cell and the
// network's time zone, each value optional in the answer (absent: the
// modem does not know it). The modem peer serves it from the same tables.
#ifndef DEVICE_INFO_NEXO_H
#define DEVICE_INFO_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "netmgr_nexo_msgs.h"
#include "nexo_service_objects.h"

#define DI_NAS_SERVICE_ID 3u

#define DI_NAS_GET_SERVING 0x24u
#define DI_NAS_GET_SIGNAL 0x4Fu
#define DI_NAS_GET_CELL 0x43u
#define DI_NAS_GET_TIME_ZONE 0x5Cu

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

/* Signal: the LTE signal strength and RSRQ (signed, in 32 bits). */
typedef struct {
  nm_std_resp resp;
  uint8_t strength_valid;
  uint32_t strength;
  uint8_t rsrq_valid;
  uint32_t rsrq;
} di_nas_signal_resp;

/* The serving cell. */
typedef struct {
  nm_std_resp resp;
  uint8_t cell_id_valid;
  uint32_t cell_id;
  uint8_t tac_valid;
  uint32_t tac;
  uint8_t lac_valid;
  uint32_t lac;
  uint8_t base_station_valid;
  uint32_t base_station;
  uint8_t pci_valid;
  uint32_t pci;
  uint8_t earfcn_valid;
  uint32_t earfcn;
  uint8_t rrc_valid;
  uint32_t rrc;
  uint8_t emm_valid;
  uint32_t emm;
} di_nas_cell_resp;

/* The network's time zone (signed quarters of an hour, in 32 bits). */
typedef struct {
  nm_std_resp resp;
  uint8_t time_zone_valid;
  uint32_t time_zone;
} di_nas_time_zone_resp;

#ifdef __cplusplus
}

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
inline const uint8_t kSignal[] = {DI_STD, DI_O(di_nas_signal_resp, strength, 0x10),
                                  DI_O_LAST(di_nas_signal_resp, rsrq, 0x11)};
inline const uint8_t kCell[] = {DI_STD,
                                DI_O(di_nas_cell_resp, cell_id, 0x10),
                                DI_O(di_nas_cell_resp, tac, 0x11),
                                DI_O(di_nas_cell_resp, lac, 0x12),
                                DI_O(di_nas_cell_resp, base_station, 0x13),
                                DI_O(di_nas_cell_resp, pci, 0x14),
                                DI_O(di_nas_cell_resp, earfcn, 0x15),
                                DI_O(di_nas_cell_resp, rrc, 0x16),
                                DI_O_LAST(di_nas_cell_resp, emm, 0x17)};
inline const uint8_t kTimeZone[] = {DI_STD, DI_O_LAST(di_nas_time_zone_resp, time_zone, 0x10)};
inline const uint8_t kStd[] = {NM_LAST | 0x02, 0x07, 0x00, 0x00, 0x00};

#undef DI_O
#undef DI_O_LAST
#undef DI_STD

// Messages: 0 no TLVs, 1 the standard response, then the four answers.
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(nm_std_resp), kStd},
                                                         {sizeof(di_nas_serving_resp), kServing},
                                                         {sizeof(di_nas_signal_resp), kSignal},
                                                         {sizeof(di_nas_cell_resp), kCell},
                                                         {sizeof(di_nas_time_zone_resp), kTimeZone}};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), nm_msgs::kStdRespType}};
inline const nexo_idl_type_table_object kTable = {1, 6, 1, kTypes, kMessages, nullptr, nullptr};

constexpr uint16_t kMax = 256;
NEXO_COMMON_TABLE_LIST(kTables, kTable);
// Sorted by message id: the codec looks them up by halves.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    NEXO_COMMON_REQ_ENTRIES, {DI_NAS_GET_SERVING, 0, 0}, {DI_NAS_GET_CELL, 0, 0}, {DI_NAS_GET_SIGNAL, 0, 0}, {DI_NAS_GET_TIME_ZONE, 0, 0}};
inline const nexo_idl_service_message_table_entry kResps[] = {NEXO_COMMON_RESP_ENTRIES,
                                                              {DI_NAS_GET_SERVING, 2, kMax},
                                                              {DI_NAS_GET_CELL, 4, kMax},
                                                              {DI_NAS_GET_SIGNAL, 3, kMax},
                                                              {DI_NAS_GET_TIME_ZONE, 5, kMax}};
inline const nexo_idl_service_object kNas = {6, 1, DI_NAS_SERVICE_ID, 36643, {6, 6, 0}, {kReqs, kResps, nullptr},
                                             &kTables, 244, nullptr};

}  // namespace di_nas
#endif

#endif
