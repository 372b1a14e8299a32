// The modem's network access service (NAS, service 3) as the
// network-information API asks it: the system information with each RAT's
// service domain, network identity, area and cell, the signal, the error
// rate, the cell lists, the network scan and the eDRX settings. The
// answers the device-information API and the PSM test application read
// are the same messages: their TLVs keep their types and shapes, and the
// ones added here come after them (a client skips the optional TLVs it
// does not know). The modem peer serves the service from these tables.
#ifndef NIMB_NET_NEXO_H
#define NIMB_NET_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "psm_nas.h"

#define NIMB_NAS_NETWORK_SCAN 0x21u
#define NIMB_NAS_GET_CELL_LOC 0x43u
#define NIMB_NAS_GET_SIG_INFO 0x4Fu
#define NIMB_NAS_GET_ERR_RATE 0x52u
#define NIMB_NAS_SET_EDRX 0xC0u
#define NIMB_NAS_GET_EDRX 0xC1u

/* List bounds of the answers. */
#define NIMB_NAS_GSM_NMR_MAX 6u
#define NIMB_NAS_CELLS_MAX 8u
#define NIMB_NAS_SCAN_MAX 16u

/* Modem RATs of the scan's RAT list. */
#define NIMB_NAS_RAT_GSM 4u
#define NIMB_NAS_RAT_UMTS 5u
#define NIMB_NAS_RAT_LTE 8u

#ifdef __cplusplus
extern "C" {
#endif

/* One RAT's system information beyond its service status; the MCC and MNC
 * are digit texts, 0xFF for a digit that is not there (a two-digit MNC). */
typedef struct {
  uint8_t domain_valid;
  uint8_t network_valid;
  uint8_t area_valid;
  uint8_t cell_valid;
  uint32_t domain;
  char mcc[3];
  char mnc[3];
  uint16_t area;
  uint32_t cell;
} nimb_nas_rat_sys;

typedef struct {
  nas_sys_info status; /* the service statuses (TLVs 0x10 to 0x18) */
  uint8_t gsm_valid;
  nimb_nas_rat_sys gsm;
  uint8_t wcdma_valid;
  nimb_nas_rat_sys wcdma;
  uint8_t lte_valid;
  nimb_nas_rat_sys lte;
  uint8_t ciot_mode_valid;
  uint32_t ciot_mode; /* the camped CIoT LTE operating mode: 1 M1, 2 NB1 */
} nimb_nas_sys_info;

typedef struct {
  nas_std_resp resp;
  nimb_nas_sys_info info;
} nimb_nas_sys_info_resp;

/* Signal: LTE RSSI and RSRQ (dBm, dB) first, as the device-information
 * API reads them, then GSM and UMTS RSSI, the UMTS Ec/Io and the LTE RSRP
 * and SNR; each a signed value in 32 bits. */
typedef struct {
  nas_std_resp resp;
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
} nimb_nas_sig_resp;

typedef struct {
  nas_std_resp resp;
  uint8_t gsm_valid;
  uint32_t gsm;
  uint8_t wcdma_valid;
  uint32_t wcdma;
} nimb_nas_err_rate_resp;

/* Cell lists; PLMNs packed as three BCD octets; LTE levels in tenths of a
 * dB, GSM received levels as the modem's 0..63 scale. */
typedef struct {
  uint32_t cell_id;
  uint8_t plmn[3];
  uint8_t bsic;
  uint16_t lac;
  uint16_t arfcn;
  uint32_t timing_advance;
  uint16_t rx_lev;
  uint16_t pad;
} nimb_nas_gsm_serving;
typedef struct {
  uint32_t cell_id;
  uint16_t lac;
  uint16_t arfcn;
  uint8_t bsic;
  uint8_t pad;
  uint16_t rx_lev;
} nimb_nas_gsm_nmr;
typedef struct {
  uint16_t cell_id;
  uint8_t plmn[3];
  uint8_t pad;
  uint16_t lac;
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
} nimb_nas_umts_serving;
typedef struct {
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
} nimb_nas_umts_cell;
typedef struct {
  uint16_t arfcn;
  uint8_t ncc;
  uint8_t bcc;
  int16_t rssi;
} nimb_nas_umts_gsm_cell;
typedef struct {
  uint8_t idle;
  uint8_t plmn[3];
  uint16_t tac;
  uint16_t earfcn;
  uint32_t global_cell_id;
  uint16_t serving_pci;
  uint16_t pad;
} nimb_nas_lte_serving;
typedef struct {
  uint16_t earfcn; /* 0 in the intra-frequency list: the serving cell's */
  uint16_t pci;
  int16_t rsrq;
  int16_t rsrp;
  int16_t rssi;
  int16_t srxlev;
} nimb_nas_lte_cell;
typedef struct {
  uint16_t arfcn;
  uint8_t bsic;
  uint8_t pad;
  int16_t rssi;
  int16_t srxlev;
} nimb_nas_lte_gsm_cell;
typedef struct {
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecno;
  int16_t srxlev;
  uint16_t pad;
} nimb_nas_lte_wcdma_cell;

typedef struct {
  nas_std_resp resp;
  /* The serving cell as the device-information API reads it (0x10 to 0x17). */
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
  /* The cell lists of one RAT. */
  uint8_t gsm_valid;
  nimb_nas_gsm_serving gsm;
  uint8_t gsm_nmr_valid;
  uint32_t gsm_nmr_len;
  nimb_nas_gsm_nmr gsm_nmr[NIMB_NAS_GSM_NMR_MAX];
  uint8_t umts_valid;
  nimb_nas_umts_serving umts;
  uint8_t umts_cells_valid;
  uint32_t umts_cells_len;
  nimb_nas_umts_cell umts_cells[NIMB_NAS_CELLS_MAX];
  uint8_t umts_gsm_valid;
  uint32_t umts_gsm_len;
  nimb_nas_umts_gsm_cell umts_gsm[NIMB_NAS_CELLS_MAX];
  uint8_t lte_valid;
  nimb_nas_lte_serving lte;
  uint8_t lte_intra_valid;
  uint32_t lte_intra_len;
  nimb_nas_lte_cell lte_intra[NIMB_NAS_CELLS_MAX];
  uint8_t lte_inter_valid;
  uint32_t lte_inter_len;
  nimb_nas_lte_cell lte_inter[NIMB_NAS_CELLS_MAX];
  uint8_t lte_gsm_valid;
  uint32_t lte_gsm_len;
  nimb_nas_lte_gsm_cell lte_gsm[NIMB_NAS_CELLS_MAX];
  uint8_t lte_wcdma_valid;
  uint32_t lte_wcdma_len;
  nimb_nas_lte_wcdma_cell lte_wcdma[NIMB_NAS_CELLS_MAX];
} nimb_nas_cell_loc_resp;

/* Network scan: the networks with the modem's status bits (0-1 current 1,
 * available 2; 4-5 forbidden 1) and, apart, the RAT each was seen on. */
typedef struct {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t status;
  uint8_t pad[3];
} nimb_nas_scan_network;
typedef struct {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t rat;
  uint8_t pad[3];
} nimb_nas_scan_rat;
typedef struct {
  nas_std_resp resp;
  uint8_t networks_valid;
  uint32_t networks_len;
  nimb_nas_scan_network networks[NIMB_NAS_SCAN_MAX];
  uint8_t rats_valid;
  uint32_t rats_len;
  nimb_nas_scan_rat rats[NIMB_NAS_SCAN_MAX];
} nimb_nas_scan_resp;

/* eDRX: the access technology (8 LTE with its sub-type 1 M1, 2 NB1, 3
 * NB2), the cycle length and the paging time window. */
typedef struct {
  uint8_t tech_valid;
  uint8_t tech;
  uint8_t sub_type_valid;
  uint8_t sub_type;
} nimb_nas_get_edrx_req;
typedef struct {
  nas_std_resp resp;
  uint8_t enabled_valid;
  uint8_t enabled;
  uint8_t cycle_valid;
  uint8_t cycle;
  uint8_t ptw_valid;
  uint8_t ptw;
  uint8_t tech_valid;
  uint8_t tech;
  uint8_t sub_type_valid;
  uint8_t sub_type;
} nimb_nas_get_edrx_resp;
typedef struct {
  uint8_t mode_valid;
  uint8_t mode;
  uint8_t cycle_valid;
  uint8_t cycle;
  uint8_t ptw_valid;
  uint8_t ptw;
  uint8_t tech_valid;
  uint8_t tech;
  uint8_t sub_type_valid;
  uint8_t sub_type;
} nimb_nas_set_edrx_req;

#ifdef __cplusplus
}

namespace nimb_net_idl {

#define NN_LO(x) static_cast<uint8_t>((x) & 0xFF)
#define NN_HI(x) static_cast<uint8_t>(((x) >> 8) & 0xFF)
#define NN_AT(S, f) NN_LO(offsetof(S, f)), NN_HI(offsetof(S, f))
#define NN_U8(S, f) 0x80, NN_AT(S, f)
#define NN_U16(S, f) 0x81, NN_AT(S, f)
#define NN_U32(S, f) 0x82, NN_AT(S, f)
#define NN_BYTES(S, f, n) 0xC0, NN_AT(S, f), static_cast<uint8_t>(n)
#define NN_AGG(S, f, type) 0x87, NN_AT(S, f), static_cast<uint8_t>(type), 0x00
#define NN_VARAGG(S, f, max, count, type) \
  0xD7, NN_AT(S, f), static_cast<uint8_t>(max), static_cast<uint8_t>(offsetof(S, f) - offsetof(S, count)), \
      static_cast<uint8_t>(type), 0x00
#define NN_OPT(last, S, flag, f, type) \
  static_cast<uint8_t>(((last) ? 0xC0 : 0x40) | (offsetof(S, f) - offsetof(S, flag))), (type)
// An optional TLV named by its field, its flag being field_valid.
#define NN_O32(last, S, f, type) NN_OPT(last, S, f##_valid, f, type), NN_U32(S, f)
#define NN_O8(last, S, f, type) NN_OPT(last, S, f##_valid, f, type), NN_U8(S, f)
#define NN_OAGG(last, S, f, type, t) NN_OPT(last, S, f##_valid, f, type), NN_AGG(S, f, t)
#define NN_OLIST(last, S, f, type, max, t) NN_OPT(last, S, f##_valid, f, type), NN_VARAGG(S, f, max, f##_len, t)
#define NN_STD 0x02, 0x07, 0x00, 0x00, 0x00

// Types: 0 the standard response, 1 a RAT's system information, 2 to 12
// the cell lists' entries, 13 and 14 the scan's.
inline const uint8_t kStdRespType[] = {0x85, NN_AT(nas_std_resp, result), 0x85, NN_AT(nas_std_resp, error), 0x20};
#define NN_S nimb_nas_rat_sys
inline const uint8_t kRatSysType[] = {NN_U8(NN_S, domain_valid), NN_U8(NN_S, network_valid), NN_U8(NN_S, area_valid),
                                      NN_U8(NN_S, cell_valid),   NN_U32(NN_S, domain),        NN_BYTES(NN_S, mcc, 3),
                                      NN_BYTES(NN_S, mnc, 3),    NN_U16(NN_S, area),          NN_U32(NN_S, cell),
                                      0x20};
#undef NN_S
#define NN_S nimb_nas_gsm_serving
inline const uint8_t kGsmServingType[] = {NN_U32(NN_S, cell_id), NN_BYTES(NN_S, plmn, 3), NN_U8(NN_S, bsic),
                                          NN_U16(NN_S, lac),     NN_U16(NN_S, arfcn),     NN_U32(NN_S, timing_advance),
                                          NN_U16(NN_S, rx_lev),  0x20};
#undef NN_S
#define NN_S nimb_nas_gsm_nmr
inline const uint8_t kGsmNmrType[] = {NN_U32(NN_S, cell_id), NN_U16(NN_S, lac),    NN_U16(NN_S, arfcn),
                                      NN_U8(NN_S, bsic),     NN_U16(NN_S, rx_lev), 0x20};
#undef NN_S
#define NN_S nimb_nas_umts_serving
inline const uint8_t kUmtsServingType[] = {NN_U16(NN_S, cell_id), NN_BYTES(NN_S, plmn, 3), NN_U16(NN_S, lac),
                                           NN_U16(NN_S, uarfcn),  NN_U16(NN_S, psc),        NN_U16(NN_S, rscp),
                                           NN_U16(NN_S, ecio),    0x20};
#undef NN_S
#define NN_S nimb_nas_umts_cell
inline const uint8_t kUmtsCellType[] = {NN_U16(NN_S, uarfcn), NN_U16(NN_S, psc), NN_U16(NN_S, rscp),
                                        NN_U16(NN_S, ecio), 0x20};
#undef NN_S
#define NN_S nimb_nas_umts_gsm_cell
inline const uint8_t kUmtsGsmType[] = {NN_U16(NN_S, arfcn), NN_U8(NN_S, ncc), NN_U8(NN_S, bcc), NN_U16(NN_S, rssi),
                                       0x20};
#undef NN_S
#define NN_S nimb_nas_lte_serving
inline const uint8_t kLteServingType[] = {NN_U8(NN_S, idle),   NN_BYTES(NN_S, plmn, 3),        NN_U16(NN_S, tac),
                                          NN_U16(NN_S, earfcn), NN_U32(NN_S, global_cell_id), NN_U16(NN_S, serving_pci),
                                          0x20};
#undef NN_S
#define NN_S nimb_nas_lte_cell
inline const uint8_t kLteCellType[] = {NN_U16(NN_S, earfcn), NN_U16(NN_S, pci),  NN_U16(NN_S, rsrq),
                                       NN_U16(NN_S, rsrp),   NN_U16(NN_S, rssi), NN_U16(NN_S, srxlev), 0x20};
#undef NN_S
#define NN_S nimb_nas_lte_gsm_cell
inline const uint8_t kLteGsmType[] = {NN_U16(NN_S, arfcn), NN_U8(NN_S, bsic), NN_U16(NN_S, rssi), NN_U16(NN_S, srxlev),
                                      0x20};
#undef NN_S
#define NN_S nimb_nas_lte_wcdma_cell
inline const uint8_t kLteWcdmaType[] = {NN_U16(NN_S, uarfcn), NN_U16(NN_S, psc),    NN_U16(NN_S, rscp),
                                        NN_U16(NN_S, ecno),   NN_U16(NN_S, srxlev), 0x20};
#undef NN_S
inline const uint8_t kScanNetworkType[] = {NN_U16(nimb_nas_scan_network, mcc), NN_U16(nimb_nas_scan_network, mnc),
                                           NN_U8(nimb_nas_scan_network, status), 0x20};
inline const uint8_t kScanRatType[] = {NN_U16(nimb_nas_scan_rat, mcc), NN_U16(nimb_nas_scan_rat, mnc),
                                       NN_U8(nimb_nas_scan_rat, rat), 0x20};

enum : uint8_t {
  kTStd,
  kTRatSys,
  kTGsmServing,
  kTGsmNmr,
  kTUmtsServing,
  kTUmtsCell,
  kTUmtsGsm,
  kTLteServing,
  kTLteCell,
  kTLteGsm,
  kTLteWcdma,
  kTScanNetwork,
  kTScanRat,
  kTypeCount
};
inline const nexo_idl_type_table_entry kTypes[] = {
    {sizeof(nas_std_resp), kStdRespType},
    {sizeof(nimb_nas_rat_sys), kRatSysType},
    {sizeof(nimb_nas_gsm_serving), kGsmServingType},
    {sizeof(nimb_nas_gsm_nmr), kGsmNmrType},
    {sizeof(nimb_nas_umts_serving), kUmtsServingType},
    {sizeof(nimb_nas_umts_cell), kUmtsCellType},
    {sizeof(nimb_nas_umts_gsm_cell), kUmtsGsmType},
    {sizeof(nimb_nas_lte_serving), kLteServingType},
    {sizeof(nimb_nas_lte_cell), kLteCellType},
    {sizeof(nimb_nas_lte_gsm_cell), kLteGsmType},
    {sizeof(nimb_nas_lte_wcdma_cell), kLteWcdmaType},
    {sizeof(nimb_nas_scan_network), kScanNetworkType},
    {sizeof(nimb_nas_scan_rat), kScanRatType},
};
static_assert(sizeof kTypes / sizeof kTypes[0] == kTypeCount);

// The system information: the service statuses where the PSM test
// application reads them, then each RAT's system information and the CIoT
// mode.
#define NN_STATUS(S, b)                                                                                         \
  NN_OPT(0, S, b.cdma.srv_status_valid, b.cdma.srv_status, 0x10), NN_U32(S, b.cdma.srv_status),                \
      NN_OPT(0, S, b.hdr.srv_status_valid, b.hdr.srv_status, 0x11), NN_U32(S, b.hdr.srv_status),               \
      NN_OPT(0, S, b.tdscdma.srv_status_valid, b.tdscdma.srv_status, 0x12), NN_U32(S, b.tdscdma.srv_status),   \
      NN_OPT(0, S, b.gsm.srv.srv_status_valid, b.gsm.srv.srv_status, 0x13), NN_U32(S, b.gsm.srv.srv_status),   \
      NN_OPT(0, S, b.gsm.roam_status_valid, b.gsm.roam_status, 0x14), NN_U32(S, b.gsm.roam_status),            \
      NN_OPT(0, S, b.wcdma.srv.srv_status_valid, b.wcdma.srv.srv_status, 0x15), NN_U32(S, b.wcdma.srv.srv_status), \
      NN_OPT(0, S, b.wcdma.roam_status_valid, b.wcdma.roam_status, 0x16), NN_U32(S, b.wcdma.roam_status),      \
      NN_OPT(0, S, b.lte.srv.srv_status_valid, b.lte.srv.srv_status, 0x17), NN_U32(S, b.lte.srv.srv_status),   \
      NN_OPT(0, S, b.lte.roam_status_valid, b.lte.roam_status, 0x18), NN_U32(S, b.lte.roam_status)
#define NN_SYS_INFO(S, b)                                                                                     \
  NN_STATUS(S, b.status), NN_OAGG(0, S, b.gsm, 0x19, kTRatSys), NN_OAGG(0, S, b.wcdma, 0x1A, kTRatSys),        \
      NN_OAGG(0, S, b.lte, 0x1B, kTRatSys), NN_O32(1, S, b.ciot_mode, 0x1C)
struct ind_shape {
  nimb_nas_sys_info info;
};
inline const uint8_t kSysInfoResp[] = {NN_STD, NN_SYS_INFO(nimb_nas_sys_info_resp, info)};
inline const uint8_t kSysInfoInd[] = {NN_SYS_INFO(ind_shape, info)};
inline const uint8_t kIndicationRegisterReq[] = {
    NN_O8(1, nas_indication_register_req, sys_info, 0x10)};
inline const uint8_t kStdResp[] = {0x80 | 0x02, 0x07, 0x00, 0x00, 0x00};
#define NN_S nimb_nas_sig_resp
inline const uint8_t kSigResp[] = {NN_STD,
                                   NN_O32(0, NN_S, lte_rssi, 0x10),
                                   NN_O32(0, NN_S, lte_rsrq, 0x11),
                                   NN_O32(0, NN_S, gsm_rssi, 0x18),
                                   NN_O32(0, NN_S, wcdma_rssi, 0x19),
                                   NN_O32(0, NN_S, wcdma_ecio, 0x1A),
                                   NN_O32(0, NN_S, lte_rsrp, 0x1B),
                                   NN_O32(1, NN_S, lte_snr, 0x1C)};
#undef NN_S
inline const uint8_t kErrRateResp[] = {NN_STD, NN_O32(0, nimb_nas_err_rate_resp, gsm, 0x10),
                                       NN_O32(1, nimb_nas_err_rate_resp, wcdma, 0x11)};
#define NN_S nimb_nas_cell_loc_resp
inline const uint8_t kCellLocResp[] = {NN_STD,
                                       NN_O32(0, NN_S, cell_id, 0x10),
                                       NN_O32(0, NN_S, tac, 0x11),
                                       NN_O32(0, NN_S, lac, 0x12),
                                       NN_O32(0, NN_S, base_station, 0x13),
                                       NN_O32(0, NN_S, pci, 0x14),
                                       NN_O32(0, NN_S, earfcn, 0x15),
                                       NN_O32(0, NN_S, rrc, 0x16),
                                       NN_O32(0, NN_S, emm, 0x17),
                                       NN_OAGG(0, NN_S, gsm, 0x18, kTGsmServing),
                                       NN_OLIST(0, NN_S, gsm_nmr, 0x19, NIMB_NAS_GSM_NMR_MAX, kTGsmNmr),
                                       NN_OAGG(0, NN_S, umts, 0x1A, kTUmtsServing),
                                       NN_OLIST(0, NN_S, umts_cells, 0x1B, NIMB_NAS_CELLS_MAX, kTUmtsCell),
                                       NN_OLIST(0, NN_S, umts_gsm, 0x1C, NIMB_NAS_CELLS_MAX, kTUmtsGsm),
                                       NN_OAGG(0, NN_S, lte, 0x1D, kTLteServing),
                                       NN_OLIST(0, NN_S, lte_intra, 0x1E, NIMB_NAS_CELLS_MAX, kTLteCell),
                                       NN_OLIST(0, NN_S, lte_inter, 0x1F, NIMB_NAS_CELLS_MAX, kTLteCell),
                                       NN_OLIST(0, NN_S, lte_gsm, 0x20, NIMB_NAS_CELLS_MAX, kTLteGsm),
                                       NN_OLIST(1, NN_S, lte_wcdma, 0x21, NIMB_NAS_CELLS_MAX, kTLteWcdma)};
#undef NN_S
inline const uint8_t kScanResp[] = {NN_STD,
                                    NN_OLIST(0, nimb_nas_scan_resp, networks, 0x10, NIMB_NAS_SCAN_MAX, kTScanNetwork),
                                    NN_OLIST(1, nimb_nas_scan_resp, rats, 0x11, NIMB_NAS_SCAN_MAX, kTScanRat)};
inline const uint8_t kGetEdrxReq[] = {NN_O8(0, nimb_nas_get_edrx_req, tech, 0x10),
                                      NN_O8(1, nimb_nas_get_edrx_req, sub_type, 0x11)};
#define NN_S nimb_nas_get_edrx_resp
inline const uint8_t kGetEdrxResp[] = {NN_STD,
                                       NN_O8(0, NN_S, enabled, 0x10),
                                       NN_O8(0, NN_S, cycle, 0x11),
                                       NN_O8(0, NN_S, ptw, 0x12),
                                       NN_O8(0, NN_S, tech, 0x13),
                                       NN_O8(1, NN_S, sub_type, 0x14)};
#undef NN_S
#define NN_S nimb_nas_set_edrx_req
inline const uint8_t kSetEdrxReq[] = {NN_O8(0, NN_S, mode, 0x10), NN_O8(0, NN_S, cycle, 0x11),
                                      NN_O8(0, NN_S, ptw, 0x12), NN_O8(0, NN_S, tech, 0x13),
                                      NN_O8(1, NN_S, sub_type, 0x14)};
#undef NN_S

enum : uint16_t {
  kMsgEmpty,
  kMsgStdResp,
  kMsgIndicationRegisterReq,
  kMsgSysInfoResp,
  kMsgSysInfoInd,
  kMsgSigResp,
  kMsgErrRateResp,
  kMsgCellLocResp,
  kMsgScanResp,
  kMsgGetEdrxReq,
  kMsgGetEdrxResp,
  kMsgSetEdrxReq,
  kMessageCount
};
inline const nexo_idl_message_table_entry kMessages[] = {
    {0, nullptr},
    {sizeof(nas_std_resp), kStdResp},
    {sizeof(nas_indication_register_req), kIndicationRegisterReq},
    {sizeof(nimb_nas_sys_info_resp), kSysInfoResp},
    {sizeof(nimb_nas_sys_info), kSysInfoInd},
    {sizeof(nimb_nas_sig_resp), kSigResp},
    {sizeof(nimb_nas_err_rate_resp), kErrRateResp},
    {sizeof(nimb_nas_cell_loc_resp), kCellLocResp},
    {sizeof(nimb_nas_scan_resp), kScanResp},
    {sizeof(nimb_nas_get_edrx_req), kGetEdrxReq},
    {sizeof(nimb_nas_get_edrx_resp), kGetEdrxResp},
    {sizeof(nimb_nas_set_edrx_req), kSetEdrxReq},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kMessageCount);
inline const nexo_idl_type_table_object kTable = {kTypeCount, kMessageCount, 1, kTypes, kMessages, nullptr, nullptr};

constexpr uint16_t kMax = 2048;
// Sorted by message id: the codec looks them up by halves.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {NAS_INDICATION_REGISTER, kMsgIndicationRegisterReq, kMax}, {NIMB_NAS_NETWORK_SCAN, kMsgEmpty, kMax},
    {NIMB_NAS_GET_CELL_LOC, kMsgEmpty, kMax},                   {NAS_GET_SYS_INFO, kMsgEmpty, kMax},
    {NIMB_NAS_GET_SIG_INFO, kMsgEmpty, kMax},                   {NIMB_NAS_GET_ERR_RATE, kMsgEmpty, kMax},
    {NIMB_NAS_SET_EDRX, kMsgSetEdrxReq, kMax},                  {NIMB_NAS_GET_EDRX, kMsgGetEdrxReq, kMax}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {NAS_INDICATION_REGISTER, kMsgStdResp, kMax}, {NIMB_NAS_NETWORK_SCAN, kMsgScanResp, kMax},
    {NIMB_NAS_GET_CELL_LOC, kMsgCellLocResp, kMax}, {NAS_GET_SYS_INFO, kMsgSysInfoResp, kMax},
    {NIMB_NAS_GET_SIG_INFO, kMsgSigResp, kMax},     {NIMB_NAS_GET_ERR_RATE, kMsgErrRateResp, kMax},
    {NIMB_NAS_SET_EDRX, kMsgStdResp, kMax},         {NIMB_NAS_GET_EDRX, kMsgGetEdrxResp, kMax}};
inline const nexo_idl_service_message_table_entry kInds[] = {{NAS_SYS_INFO_IND, kMsgSysInfoInd, kMax}};
inline const nexo_idl_service_object kNas = {6,       1, NAS_SERVICE_ID, kMax, {8, 8, 1}, {kReqs, kResps, kInds},
                                             &kTable, 0, nullptr};

#undef NN_SYS_INFO
#undef NN_STATUS
#undef NN_STD
#undef NN_OLIST
#undef NN_OAGG
#undef NN_O8
#undef NN_O32
#undef NN_OPT
#undef NN_VARAGG
#undef NN_AGG
#undef NN_BYTES
#undef NN_U32
#undef NN_U16
#undef NN_U8
#undef NN_AT
#undef NN_HI
#undef NN_LO

}  // namespace nimb_net_idl
#endif

#endif
