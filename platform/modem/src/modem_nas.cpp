// The modem's network access service (3). One service answers three
// clients' descriptions: the network-information API's (whose system
// information the PSM test application reads a part of) and the
// device-information API's requests.
//
// The system information (indication registration, the query and its
// indication) comes from "nas.lte", "nas.wcdma", "nas.gsm": a service
// status (0 none, 1 limited, 2 full), or "none" to leave the technology
// out; LTE has full service unless told otherwise. Each technology with a
// status has its system information: nas.domain (the service domain, 3;
// 4 camped), nas.mcc and nas.mnc, nas.lac (GSM, UMTS) or nas.tac (LTE),
// nas.cell_id; nas.roaming gives the roaming status and nas.lte_mode 2 or
// 3 the camped CIoT mode (1 M1, 2 NB1). A change of one of these keys is
// sent as an indication to the clients that registered.
//
// The network-information answers ("-" leaves a value out):
//   signal: nas.signal, nas.rsrq (LTE), nas.rsrp (-95), nas.snr (10),
//     nas.gsm_rssi (-70), nas.wcdma_rssi (-75), nas.wcdma_ecio (-6), each
//     for a technology with a status
//   error rate: nas.ber (0), for GSM and UMTS with a status
//   cells, of the first technology with a status in the order GSM, UMTS,
//   LTE: nas.arfcn (50), nas.bsic (0x25), nas.timing_advance (1),
//     nas.rx_lev (40), nas.gsm_cells "cell/lac/arfcn/bsic/rx_lev;..."
//     (GSM); nas.uarfcn (10700), nas.psc (300), nas.rscp (-80), nas.ecio
//     (-6), nas.umts_cells "uarfcn/psc/rscp/ecio;...", nas.umts_gsm
//     "arfcn/ncc/bcc/rssi;..." (UMTS); nas.idle (0), nas.lte_intra
//     "pci/rsrq/rsrp/rssi/srxlev;..." in tenths of a dB (the serving
//     cell's own row among them), nas.lte_inter
//     "earfcn/pci/rsrq/rsrp/rssi/srxlev;...", nas.lte_gsm
//     "arfcn/bsic/rssi/srxlev;...", nas.lte_wcdma
//     "uarfcn/psc/rscp/ecno/srxlev;..." (LTE)
//   scan: nas.scan "mcc/mnc/status/rat;..." (status bits 0-1: 1 current,
//     2 available; 4-5: 1 forbidden; modem RATs 4 GSM, 5 UMTS, 8 LTE)
//   eDRX: nas.edrx.enabled (1), nas.edrx.cycle (5), nas.edrx.ptw (3),
//     nas.edrx.tech (8), nas.edrx.sub_type (1); a set request stores what
//     it carries in these keys
//
// The device-information requests answer from these keys; "-" leaves a
// value out of the answer (the modem does not know it):
//   nas.service 0|1 (1), nas.roaming 0|1 (0), nas.lte_mode 0..3 (2),
//   nas.mcc (001), nas.mnc (01), nas.signal (-85), nas.rsrq (-10),
//   nas.cell_id (0x1A2B3C), nas.tac (0x10), nas.lac (0x20),
//   nas.base_station (0x1A2B), nas.pci (101), nas.earfcn (6300),
//   nas.rrc 0|1 (1), nas.emm (10), nas.time_zone (quarters of an hour, 4)
//   nas.error   the error every request is refused with (unset: answered)
//   nas.hold    1: requests are held unanswered until it is set to 0
// The IoT application's system-selection preference: nas.sel.mode (0x18),
// nas.sel.ciot (2), nas.sel.m1 (0x80000), nas.sel.nb1 (0x80), nas.sel.order
// ("8/4"), kept as a set request changes them (nas.sel.domain and
// nas.sel.usage too; nas.sel.error refuses a set with that error); the
// network time: nas.time_zone and nas.dst (0); the MDN: nas.mdn ("-": none).
// The IoT application's signal-report configuration is answered; a change
// of a signal key is sent to the clients as a signal indication.
// Control: "nas" (OK N registrations R queries Q indications I: the
// device-information requests served, then the system information's).
#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "device_info_nexo.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "nimb_net_nexo.h"
#include "psm_nas.h"

namespace {

uint32_t g_served;
std::vector<modem_nexo_request> g_held;
modem_nexo_service *g_nas;
uint32_t g_queries, g_indications, g_registrations;

// The network-information API's messages, with the device-information
// ones as the description's parent.
const nexo_idl_service_object kNas = {6,
                                      1,
                                      NAS_SERVICE_ID,
                                      nimb_net_idl::kMax,
                                      {8, 8, 1},
                                      {nimb_net_idl::kReqs, nimb_net_idl::kResps, nimb_net_idl::kInds},
                                      &nimb_net_idl::kTable,
                                      0,
                                      &di_nas::kNas};

void fill(nas_srv_status *s, const char *key, const char *fallback) {
  const std::string v = modem_scenario_get(key, fallback);
  char *end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 0);
  if (v.empty() || v == "none" || *end) return;
  s->srv_status_valid = 1;
  s->srv_status = (uint32_t)n;
}

// The key's number, or false when it is left out.
bool number(const char *key, long fallback, uint32_t *out) {
  const std::string v = modem_scenario_get(key, std::to_string(fallback));
  if (v == "-") return false;
  *out = (uint32_t)strtol(v.c_str(), nullptr, 0);
  return true;
}

template <typename T>
bool number_as(const char *key, long fallback, T *out) {
  uint32_t v = 0;
  if (!number(key, fallback, &v)) return false;
  *out = (T)v;
  return true;
}

bool text(const char *key, const char *fallback, char *out, size_t max) {
  const std::string v = modem_scenario_get(key, fallback);
  if (v == "-") return false;
  strncpy(out, v.c_str(), max);
  out[max] = 0;
  return true;
}

// Three digit texts, 0xFF where a digit is not there.
void digits(const std::string &v, char out[3]) {
  for (size_t i = 0; i < 3; i++) out[i] = i < v.size() && isdigit((unsigned char)v[i]) ? v[i] : (char)0xFF;
}

// The MCC and MNC packed as three BCD octets (MNC digit 3 0xF for two).
void packed_plmn(uint8_t out[3]) {
  char mcc[3], mnc[3];
  digits(modem_scenario_get("nas.mcc", "001"), mcc);
  digits(modem_scenario_get("nas.mnc", "01"), mnc);
  auto d = [](char c) { return (uint8_t)((uint8_t)c == 0xFF ? 0xF : c - '0'); };
  out[0] = (uint8_t)(d(mcc[1]) << 4 | d(mcc[0]));
  out[1] = (uint8_t)(d(mnc[2]) << 4 | d(mcc[2]));
  out[2] = (uint8_t)(d(mnc[1]) << 4 | d(mnc[0]));
}

void rat_sys(const nas_rat_status &status, uint8_t *valid, nimb_nas_rat_sys *out, bool lte) {
  if (!status.srv.srv_status_valid) return;
  *valid = 1;
  out->domain_valid = number("nas.domain", 3, &out->domain);
  const std::string mcc = modem_scenario_get("nas.mcc", "001"), mnc = modem_scenario_get("nas.mnc", "01");
  if (mcc != "-" && mnc != "-") {
    out->network_valid = 1;
    digits(mcc, out->mcc);
    digits(mnc, out->mnc);
  }
  out->area_valid = number_as(lte ? "nas.tac" : "nas.lac", lte ? 0x10 : 0x20, &out->area);
  out->cell_valid = number("nas.cell_id", 0x1A2B3C, &out->cell);
}

nimb_nas_sys_info sys_info() {
  nimb_nas_sys_info info{};
  fill(&info.status.lte.srv, "nas.lte", "2");
  fill(&info.status.wcdma.srv, "nas.wcdma", "none");
  fill(&info.status.gsm.srv, "nas.gsm", "none");
  for (nas_rat_status *r : {&info.status.gsm, &info.status.wcdma, &info.status.lte})
    if (r->srv.srv_status_valid) r->roam_status_valid = number("nas.roaming", 0, &r->roam_status);
  rat_sys(info.status.gsm, &info.gsm_valid, &info.gsm, false);
  rat_sys(info.status.wcdma, &info.wcdma_valid, &info.wcdma, false);
  rat_sys(info.status.lte, &info.lte_valid, &info.lte, true);
  const uint32_t lte_mode = (uint32_t)modem_scenario_number("nas.lte_mode", 2);
  if (info.status.lte.srv.srv_status_valid && (lte_mode == 2 || lte_mode == 3)) {
    info.ciot_mode_valid = 1;
    info.ciot_mode = lte_mode - 1;
  }
  return info;
}

bool has_status(const char *key, const char *fallback) {
  nas_srv_status s{};
  fill(&s, key, fallback);
  return s.srv_status_valid;
}

// Rows of "a/b/c;d/e/f": each row's numbers, at most `max` rows.
std::vector<std::vector<long>> rows(const char *key, const char *fallback, size_t max) {
  std::vector<std::vector<long>> out;
  const std::string v = modem_scenario_get(key, fallback);
  size_t at = 0;
  while (at < v.size() && out.size() < max) {
    const size_t end = std::min(v.find(';', at), v.size());
    std::vector<long> row;
    for (size_t p = at; p < end;) {
      const size_t slash = std::min(v.find('/', p), end);
      row.push_back(strtol(v.substr(p, slash - p).c_str(), nullptr, 0));
      p = slash + 1;
    }
    if (!row.empty()) out.push_back(row);
    at = end + 1;
  }
  return out;
}

long at(const std::vector<long> &row, size_t i) { return i < row.size() ? row[i] : 0; }

nimb_nas_sig_resp signal() {
  nimb_nas_sig_resp r{};
  // The device-information API reads the LTE values whatever the status.
  r.lte_rssi_valid = number_as("nas.signal", -85, &r.lte_rssi);
  r.lte_rsrq_valid = number_as("nas.rsrq", -10, &r.lte_rsrq);
  if (has_status("nas.lte", "2")) {
    r.lte_rsrp_valid = number_as("nas.rsrp", -95, &r.lte_rsrp);
    r.lte_snr_valid = number_as("nas.snr", 10, &r.lte_snr);
  }
  if (has_status("nas.gsm", "none")) r.gsm_rssi_valid = number_as("nas.gsm_rssi", -70, &r.gsm_rssi);
  if (has_status("nas.wcdma", "none")) {
    r.wcdma_rssi_valid = number_as("nas.wcdma_rssi", -75, &r.wcdma_rssi);
    r.wcdma_ecio_valid = number_as("nas.wcdma_ecio", -6, &r.wcdma_ecio);
  }
  return r;
}

void cells(nimb_nas_cell_loc_resp *r) {
  r->cell_id_valid = number("nas.cell_id", 0x1A2B3C, &r->cell_id);
  r->tac_valid = number("nas.tac", 0x10, &r->tac);
  r->lac_valid = number("nas.lac", 0x20, &r->lac);
  r->base_station_valid = number("nas.base_station", 0x1A2B, &r->base_station);
  r->pci_valid = number("nas.pci", 101, &r->pci);
  r->earfcn_valid = number("nas.earfcn", 6300, &r->earfcn);
  r->rrc_valid = number("nas.rrc", 1, &r->rrc);
  r->emm_valid = number("nas.emm", 10, &r->emm);
  if (has_status("nas.gsm", "none")) {
    r->gsm_valid = 1;
    number("nas.cell_id", 0x1A2B3C, &r->gsm.cell_id);
    packed_plmn(r->gsm.plmn);
    number_as("nas.lac", 0x20, &r->gsm.lac);
    number_as("nas.arfcn", 50, &r->gsm.arfcn);
    number_as("nas.bsic", 0x25, &r->gsm.bsic);
    number("nas.timing_advance", 1, &r->gsm.timing_advance);
    number_as("nas.rx_lev", 40, &r->gsm.rx_lev);
    for (const auto &row : rows("nas.gsm_cells", "", NIMB_NAS_GSM_NMR_MAX)) {
      nimb_nas_gsm_nmr &c = r->gsm_nmr[r->gsm_nmr_len++];
      c = {(uint32_t)at(row, 0), (uint16_t)at(row, 1), (uint16_t)at(row, 2), (uint8_t)at(row, 3), 0,
           (uint16_t)at(row, 4)};
    }
    r->gsm_nmr_valid = 1;
  } else if (has_status("nas.wcdma", "none")) {
    r->umts_valid = 1;
    number_as("nas.cell_id", 0x1A2B3C, &r->umts.cell_id);
    packed_plmn(r->umts.plmn);
    number_as("nas.lac", 0x20, &r->umts.lac);
    number_as("nas.uarfcn", 10700, &r->umts.uarfcn);
    number_as("nas.psc", 300, &r->umts.psc);
    number_as("nas.rscp", -80, &r->umts.rscp);
    number_as("nas.ecio", -6, &r->umts.ecio);
    for (const auto &row : rows("nas.umts_cells", "", NIMB_NAS_CELLS_MAX))
      r->umts_cells[r->umts_cells_len++] = {(uint16_t)at(row, 0), (uint16_t)at(row, 1), (int16_t)at(row, 2),
                                             (int16_t)at(row, 3)};
    for (const auto &row : rows("nas.umts_gsm", "", NIMB_NAS_CELLS_MAX))
      r->umts_gsm[r->umts_gsm_len++] = {(uint16_t)at(row, 0), (uint8_t)at(row, 1), (uint8_t)at(row, 2),
                                         (int16_t)at(row, 3)};
    r->umts_cells_valid = r->umts_gsm_valid = 1;
  } else if (has_status("nas.lte", "2")) {
    r->lte_valid = 1;
    number_as("nas.idle", 0, &r->lte.idle);
    packed_plmn(r->lte.plmn);
    number_as("nas.tac", 0x10, &r->lte.tac);
    number_as("nas.earfcn", 6300, &r->lte.earfcn);
    number("nas.cell_id", 0x1A2B3C, &r->lte.global_cell_id);
    number_as("nas.pci", 101, &r->lte.serving_pci);
    for (const auto &row : rows("nas.lte_intra", "101/-105/-955/-652/31;102/-121/-1012/-701/18", NIMB_NAS_CELLS_MAX))
      r->lte_intra[r->lte_intra_len++] = {0,
                                           (uint16_t)at(row, 0),
                                           (int16_t)at(row, 1),
                                           (int16_t)at(row, 2),
                                           (int16_t)at(row, 3),
                                           (int16_t)at(row, 4)};
    for (const auto &row : rows("nas.lte_inter", "", NIMB_NAS_CELLS_MAX))
      r->lte_inter[r->lte_inter_len++] = {(uint16_t)at(row, 0), (uint16_t)at(row, 1), (int16_t)at(row, 2),
                                           (int16_t)at(row, 3), (int16_t)at(row, 4),  (int16_t)at(row, 5)};
    for (const auto &row : rows("nas.lte_gsm", "", NIMB_NAS_CELLS_MAX))
      r->lte_gsm[r->lte_gsm_len++] = {(uint16_t)at(row, 0), (uint8_t)at(row, 1), 0, (int16_t)at(row, 2),
                                       (int16_t)at(row, 3)};
    for (const auto &row : rows("nas.lte_wcdma", "", NIMB_NAS_CELLS_MAX))
      r->lte_wcdma[r->lte_wcdma_len++] = {(uint16_t)at(row, 0), (uint16_t)at(row, 1), (int16_t)at(row, 2),
                                           (int16_t)at(row, 3), (int16_t)at(row, 4),  0};
    r->lte_intra_valid = r->lte_inter_valid = r->lte_gsm_valid = r->lte_wcdma_valid = 1;
  }
}

void scan(nimb_nas_scan_resp *r) {
  for (const auto &row : rows("nas.scan", "001/01/1/8", NIMB_NAS_SCAN_MAX)) {
    r->networks[r->networks_len++] = {(uint16_t)at(row, 0), (uint16_t)at(row, 1), (uint8_t)at(row, 2), {}};
    r->rats[r->rats_len++] = {(uint16_t)at(row, 0), (uint16_t)at(row, 1), (uint8_t)at(row, 3), {}};
  }
  r->networks_valid = r->rats_valid = 1;
}

// The technology and sub-type of a get or set request name the settings;
// the peer keeps one set, whatever they name.
void edrx_get(nimb_nas_get_edrx_resp *r) {
  r->enabled_valid = number_as("nas.edrx.enabled", 1, &r->enabled);
  r->cycle_valid = number_as("nas.edrx.cycle", 5, &r->cycle);
  r->ptw_valid = number_as("nas.edrx.ptw", 3, &r->ptw);
  r->tech_valid = number_as("nas.edrx.tech", 8, &r->tech);
  r->sub_type_valid = number_as("nas.edrx.sub_type", 1, &r->sub_type);
}

void edrx_set(const nimb_nas_set_edrx_req &in) {
  if (in.mode_valid) modem_scenario_set("nas.edrx.enabled", std::to_string(in.mode));
  if (in.cycle_valid) modem_scenario_set("nas.edrx.cycle", std::to_string(in.cycle));
  if (in.ptw_valid) modem_scenario_set("nas.edrx.ptw", std::to_string(in.ptw));
  if (in.tech_valid) modem_scenario_set("nas.edrx.tech", std::to_string(in.tech));
  if (in.tech_valid) modem_scenario_set("nas.edrx.sub_type", in.sub_type_valid ? std::to_string(in.sub_type) : "-");
}

// False for a request that is not the system information's.
bool sys_info_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case NAS_INDICATION_REGISTER: {
    nas_indication_register_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return true;
    }
    if (in.sys_info_valid && in.sys_info) g_registrations++;
    const nas_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return true;
  }
  case NAS_GET_SYS_INFO: {
    nimb_nas_sys_info_resp r{};
    r.info = sys_info();
    g_queries++;
    modem_nexo_respond(svc, req, &r, sizeof r);
    return true;
  }
  default: return false;
  }
}

void sys_info_changed(const std::string &) {
  if (!g_nas) return;
  const nimb_nas_sys_info info = sys_info();
  if (modem_nexo_indicate(g_nas, NAS_SYS_INFO_IND, &info, sizeof info) > 0) g_indications++;
}

void answer(modem_nexo_service *svc, const modem_nexo_request &req);

void on_nas(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (sys_info_request(svc, req)) return;
  g_served++;
  if (modem_scenario_number("nas.hold", 0)) {
    g_held.push_back(req);
    return;
  }
  answer(svc, req);
}

void answer(modem_nexo_service *svc, const modem_nexo_request &req) {
  const uint32_t error = (uint32_t)modem_scenario_number("nas.error", 0);
  if (error) {
    modem_nexo_respond_error(svc, req, (uint16_t)error);
    return;
  }
  switch (req.msg_id) {
  case DI_NAS_GET_SERVING: {
    di_nas_serving_resp r{};
    r.service_valid = number("nas.service", 1, &r.service);
    r.roaming_valid = number("nas.roaming", 0, &r.roaming);
    r.lte_mode_valid = number("nas.lte_mode", 2, &r.lte_mode);
    r.mcc_valid = text("nas.mcc", "001", r.mcc, DI_NAS_PLMN_MAX);
    r.mnc_valid = text("nas.mnc", "01", r.mnc, DI_NAS_PLMN_MAX);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NAS_GET_SIG_INFO: {
    const nimb_nas_sig_resp r = signal();
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NAS_GET_CELL_LOC: {
    auto r = std::make_unique<nimb_nas_cell_loc_resp>();
    cells(r.get());
    modem_nexo_respond(svc, req, r.get(), sizeof *r);
    return;
  }
  case NIMB_NAS_GET_ERR_RATE: {
    nimb_nas_err_rate_resp r{};
    if (has_status("nas.gsm", "none")) r.gsm_valid = number("nas.ber", 0, &r.gsm);
    if (has_status("nas.wcdma", "none")) r.wcdma_valid = number("nas.ber", 0, &r.wcdma);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NAS_NETWORK_SCAN: {
    nimb_nas_scan_resp r{};
    scan(&r);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NAS_GET_EDRX: {
    nimb_nas_get_edrx_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    nimb_nas_get_edrx_resp r{};
    edrx_get(&r);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NAS_SET_EDRX: {
    nimb_nas_set_edrx_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    edrx_set(in);
    const nas_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case DI_NAS_GET_SYS_SEL_PREF: {
    di_nas_sys_sel_pref_resp r{};
    r.pref.mode_pref_valid = number_as("nas.sel.mode", 0x18, &r.pref.mode_pref);
    uint32_t v = 0;
    if ((r.pref.ciot_valid = number("nas.sel.ciot", 2, &v))) r.pref.ciot = v;
    if ((r.pref.m1_band_valid = number("nas.sel.m1", 0x80000, &v))) r.pref.m1_band = v;
    if ((r.pref.nb1_band_valid = number("nas.sel.nb1", 0x80, &v))) r.pref.nb1_band = v;
    const auto order = rows("nas.sel.order", "8/4", 1);
    r.pref.order_valid = modem_scenario_get("nas.sel.order", "8/4") != "-";
    if (r.pref.order_valid && !order.empty())
      for (long x : order[0])
        if (r.pref.order_len < DI_NAS_RAT_ORDER_MAX) r.pref.order[r.pref.order_len++] = (uint8_t)x;
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DI_NAS_SET_SYS_SEL_PREF: {
    di_nas_sys_sel_pref in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    const uint32_t refuse = (uint32_t)modem_scenario_number("nas.sel.error", 0);
    if (refuse) {
      modem_nexo_respond_error(svc, req, (uint16_t)refuse);
      return;
    }
    if (in.mode_pref_valid) modem_scenario_set("nas.sel.mode", std::to_string(in.mode_pref));
    if (in.ciot_valid) modem_scenario_set("nas.sel.ciot", std::to_string((unsigned long long)in.ciot));
    if (in.m1_band_valid) modem_scenario_set("nas.sel.m1", std::to_string((unsigned long long)in.m1_band));
    if (in.nb1_band_valid) modem_scenario_set("nas.sel.nb1", std::to_string((unsigned long long)in.nb1_band));
    if (in.srv_domain_pref_valid) modem_scenario_set("nas.sel.domain", std::to_string(in.srv_domain_pref));
    if (in.usage_pref_valid) modem_scenario_set("nas.sel.usage", std::to_string(in.usage_pref));
    if (in.order_valid) {
      std::string o;
      for (uint32_t i = 0; i < in.order_len && i < DI_NAS_RAT_ORDER_MAX; i++) o += (i ? "/" : "") + std::to_string(in.order[i]);
      modem_scenario_set("nas.sel.order", o);
    }
    const nas_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case DI_NAS_GET_NETWORK_TIME: {
    di_nas_network_time_resp r{};
    r.time_zone_valid = number_as("nas.time_zone", 4, &r.time_zone);
    r.dst_valid = number_as("nas.dst", 0, &r.dst);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DI_NAS_GET_MDN: {
    di_nas_mdn_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    di_nas_mdn_resp r{};
    r.mdn_valid = text("nas.mdn", "-", r.mdn, DI_NAS_MDN_MAX);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DI_NAS_CONFIG_SIG_INFO2: {
    nas_config_sig_info2_req_msg_v01 in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    const nas_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case DI_NAS_GET_TIME_ZONE: {
    di_nas_time_zone_resp r{};
    r.time_zone_valid = number("nas.time_zone", 4, &r.time_zone);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
}

}  // namespace

void modem_nas_start(void) {
  g_nas = modem_nexo_service_add(&kNas, 0, on_nas);
  if (!g_nas) {
    fprintf(stderr, "modem: the network access service has no port\n");
    return;
  }
  for (const char *key : {"nas.lte", "nas.wcdma", "nas.gsm", "nas.roaming", "nas.domain", "nas.lac", "nas.tac",
                          "nas.cell_id", "nas.lte_mode"})
    modem_scenario_watch(key, sys_info_changed);
  // The IoT application's signal reports: the signal answer's values.
  for (const char *key : {"nas.signal", "nas.rsrq", "nas.rsrp", "nas.gsm_rssi", "nas.wcdma_rssi", "nas.wcdma_ecio"})
    modem_scenario_watch(key, [](const std::string &) {
      const nimb_nas_sig_resp r = signal();
      di_nas_sig_ind ind{};
      static_assert(sizeof ind == sizeof r - offsetof(nimb_nas_sig_resp, lte_rssi_valid), "the answer less its result");
      memcpy(&ind, &r.lte_rssi_valid, sizeof ind);
      if (modem_nexo_indicate(g_nas, DI_NAS_SIG_INFO_IND, &ind, sizeof ind) > 0) g_indications++;
    });
  modem_scenario_watch("nas.hold", [](const std::string &v) {
    if (strtoul(v.c_str(), nullptr, 0) || !g_nas) return;
    std::vector<modem_nexo_request> held;
    held.swap(g_held);
    for (const modem_nexo_request &r : held) answer(g_nas, r);
  });
}

std::string modem_nas_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: nas";
  return "OK " + std::to_string(g_served) + " registrations " + std::to_string(g_registrations) + " queries " +
         std::to_string(g_queries) + " indications " + std::to_string(g_indications);
}
