// The network-access service's operations: the signal, the serving system
// and its cells, eDRX, the system-selection preference, the network time and
// the MDN.
#include "iotapp_nexo_internal.h"

#include <stdlib.h>
#include <string.h>

#include "device_info_nexo.h"

using namespace iotapp_nexo_impl;

namespace iotapp_nexo_impl {

bool in_packet_service(const nas_srv_status &s, const nimb_nas_rat_sys &sys, uint8_t sys_valid) {
  return s.srv_status_valid && s.srv_status == NAS_SRV_FULL && sys_valid && sys.domain_valid &&
         (sys.domain == 2 || sys.domain == 3);
}

// The digits of a PLMN half (0xFF where a digit is absent).
uint32_t digit_count(const char d[3], bool mnc) { return mnc && static_cast<uint8_t>(d[2]) == 0xFF ? 2 : 3; }

}  // namespace iotapp_nexo_impl

namespace {

struct nas_hold {
  nas_hold() { vekt_pimutex_lock(&g.nas_mutex); }
  ~nas_hold() { vekt_pimutex_unlock(&g.nas_mutex); }
};

// The NAS operations' one system-information request.
bool sys_info(nimb_nas_sys_info_resp *r, const char *fn) {
  *r = nimb_nas_sys_info_resp{};
  return ok(send(g.nas, NAS_GET_SYS_INFO, nullptr, 0, r, sizeof *r, fn), r);
}

const nimb_nas_rat_sys *current_sys(const nimb_nas_sys_info &i) {
  switch (g.rat) {
  case IOTAPP_RAT_LTE: return i.lte_valid ? &i.lte : nullptr;
  case IOTAPP_RAT_GSM: return i.gsm_valid ? &i.gsm : nullptr;
  case IOTAPP_RAT_WCDMA: return i.wcdma_valid ? &i.wcdma : nullptr;
  default: return nullptr;
  }
}

const nas_rat_status *current_status(const nimb_nas_sys_info &i) {
  switch (g.rat) {
  case IOTAPP_RAT_LTE: return &i.status.lte;
  case IOTAPP_RAT_GSM: return &i.status.gsm;
  case IOTAPP_RAT_WCDMA: return &i.status.wcdma;
  default: return nullptr;
  }
}

int digits_number(const char *d, uint32_t n) {
  int v = 0;
  for (uint32_t i = 0; i < n; i++) v = v * 10 + (d[i] - '0');
  return v;
}

int rxqual(bool *present) {
  nimb_nas_err_rate_resp r{};
  *present = false;
  if (!ok(send(g.nas, NIMB_NAS_GET_ERR_RATE, nullptr, 0, &r, sizeof r, "nas_get_rxqual_gsm"), &r) || !r.gsm_valid)
    return -1;
  *present = true;
  return static_cast<int>(r.gsm / 100);
}

}  // namespace

extern "C" {

// NAS.
int nas_get_rxqual_gsm(void) {
  bool present = false;
  return rxqual(&present);
}

int nas_get_signal_strength(const char *key) {
  if (!g.nas.handle || !key) return -1;
  const bool strength = strcmp(key, "4G Signal Strength") == 0, rsrq = strcmp(key, "RSRQ") == 0;
  if (!strength && !rsrq) return -1;
  if (rsrq && g.rat == IOTAPP_RAT_GSM) {
    bool present = false;
    const int q = rxqual(&present);
    return present ? q / 100 : -1;
  }
  nimb_nas_sig_resp r{};
  if (!ok(send(g.nas, NIMB_NAS_GET_SIG_INFO, nullptr, 0, &r, sizeof r, __func__), &r)) return -1;
  switch (g.rat) {
  case IOTAPP_RAT_LTE:
    if (strength) return r.lte_rsrp_valid ? r.lte_rsrp : -1;
    return r.lte_rsrq_valid ? r.lte_rsrq : -1;
  case IOTAPP_RAT_GSM: return r.gsm_rssi_valid ? r.gsm_rssi : -1;
  case IOTAPP_RAT_WCDMA:
    if (strength) return r.wcdma_rssi_valid ? r.wcdma_rssi : -1;
    return r.wcdma_ecio_valid ? r.wcdma_ecio : -1;
  default: return -1;
  }
}

char *get_mcc_mnc_info(const char *key) {
  if (!g.nas.handle || !key) return nullptr;
  const bool mcc = strcmp(key, "MCC") == 0;
  if (!mcc && strcmp(key, "MNC") != 0) return nullptr;
  nimb_nas_sys_info_resp r;
  if (!sys_info(&r, __func__)) return nullptr;
  const nimb_nas_rat_sys *sys = current_sys(r.info);
  if (!sys || !sys->network_valid) return nullptr;
  const char *d = mcc ? sys->mcc : sys->mnc;
  const uint32_t n = digit_count(d, !mcc);
  for (uint32_t i = 0; i < n; i++) LOG_INFO(mcc ? "\n mcc[%d] = %d " : "\n mnc[%d] = %d ", static_cast<int>(i), d[i] - '0');
  char *out = dup_text(d, n);
  if (out && !mcc) LOG_INFO("\n MNC = %s ", out);
  return out;
}

int nas_get_ue_info(const char *key) {
  if (!g.nas.handle || !key) return -1;
  nimb_nas_sys_info_resp r;
  if (!sys_info(&r, __func__)) return -1;
  const nimb_nas_rat_sys *sys = current_sys(r.info);
  if (strcmp(key, "RoamStatus") == 0) {
    const nas_rat_status *st = current_status(r.info);
    if (!st || !st->roam_status_valid) {
      LOG_ERR("return EFAILURE- invalid roaming status \n");
      return -1;
    }
    if (st->roam_status) {
      g.roaming = 1;
      LOG_INFO("roam status is set to true\n");
      return 1;
    }
    LOG_INFO(" roam status off \n");
    return 0;
  }
  if (!sys) return -1;
  if (strcmp(key, "Base Station ID") == 0) return sys->cell_valid ? static_cast<int>(sys->cell) : -1;
  if (strcmp(key, "MCC") == 0 || strcmp(key, "MNC") == 0) {
    if (!sys->network_valid) return -1;
    const bool mnc = key[1] == 'N';
    const char *d = mnc ? sys->mnc : sys->mcc;
    return digits_number(d, digit_count(d, mnc));
  }
  if (strcmp(key, "TAC") == 0) return g.rat == IOTAPP_RAT_LTE && sys->area_valid ? sys->area : -1;
  if (strcmp(key, "LAC") == 0) return g.rat == IOTAPP_RAT_GSM && sys->area_valid ? sys->area : -1;
  return -1;
}

int m2m_get_connectivity_info(iotapp_connectivity_info *record, uint32_t *error_mask) {
  if (!record || !error_mask) return -1;
  nimb_nas_sig_resp s{};
  if (!ok(send(g.nas, NIMB_NAS_GET_SIG_INFO, nullptr, 0, &s, sizeof s, __func__), &s)) {
    *error_mask |= IOTAPP_NO_SIGNAL | IOTAPP_NO_LINK_QUALITY;
  } else {
    uint8_t sv = 0, qv = 0;
    switch (g.rat) {
    case IOTAPP_RAT_LTE:
      sv = s.lte_rsrp_valid, record->radio_signal_strength = s.lte_rsrp;
      qv = s.lte_rsrq_valid, record->link_quality = s.lte_rsrq;
      break;
    case IOTAPP_RAT_GSM: {
      sv = s.gsm_rssi_valid, record->radio_signal_strength = s.gsm_rssi;
      bool present = false;
      const int q = rxqual(&present);
      qv = present, record->link_quality = q / 100;
      break;
    }
    case IOTAPP_RAT_WCDMA:
      sv = s.wcdma_rssi_valid, record->radio_signal_strength = s.wcdma_rssi;
      qv = s.wcdma_ecio_valid, record->link_quality = s.wcdma_ecio;
      break;
    default: break;
    }
    if (!sv) *error_mask |= IOTAPP_NO_SIGNAL;
    if (!qv) *error_mask |= IOTAPP_NO_LINK_QUALITY;
  }
  nimb_nas_sys_info_resp r;
  const nimb_nas_rat_sys *sys = sys_info(&r, __func__) ? current_sys(r.info) : nullptr;
  if (!sys) {
    *error_mask |= IOTAPP_NO_CELL_ID | IOTAPP_NO_MCC | IOTAPP_NO_MNC;
    return 0;
  }
  if (sys->cell_valid)
    record->cell_id = sys->cell;
  else
    *error_mask |= IOTAPP_NO_CELL_ID;
  if (sys->network_valid) {
    record->mcc = digits_number(sys->mcc, 3);
    record->mnc = digits_number(sys->mnc, digit_count(sys->mnc, true));
  } else {
    *error_mask |= IOTAPP_NO_MCC | IOTAPP_NO_MNC;
  }
  return 0;
}

int iotapp_nexo_get_cell_loc_info(const char *key) {
  if (!g.nas.handle || !key) return -1;
  auto *r = static_cast<nimb_nas_cell_loc_resp *>(calloc(1, sizeof(nimb_nas_cell_loc_resp)));
  if (!r) return -1;
  int v = -1;
  if (ok(send(g.nas, NIMB_NAS_GET_CELL_LOC, nullptr, 0, r, sizeof *r, __func__), r)) {
    if (strcmp(key, "RCCS") == 0) {
      v = r->rrc_valid ? static_cast<int>(r->rrc) : -1;
    } else if (strcmp(key, "EMMS") == 0) {
      v = r->emm_valid ? static_cast<int>(r->emm) : -1;
    } else if (strcmp(key, "TADV") == 0) {
      v = r->gsm_valid ? static_cast<int>(r->gsm.timing_advance) : -1;
    } else if (strcmp(key, "SERVING_PCI") == 0) {
      // GSM has no such value: none.
      if (g.rat == IOTAPP_RAT_LTE && r->lte_valid) v = r->lte.serving_pci;
      if (g.rat == IOTAPP_RAT_WCDMA && r->umts_valid) v = r->umts.psc;
    } else if (strcmp(key, "SERVING_EARFCN") == 0) {
      if (g.rat == IOTAPP_RAT_LTE && r->lte_valid) v = r->lte.earfcn;
      if (g.rat == IOTAPP_RAT_GSM && r->gsm_valid) v = r->gsm.arfcn;
      if (g.rat == IOTAPP_RAT_WCDMA && r->umts_valid) v = r->umts.uarfcn;
    }
  }
  free(r);
  return v;
}

int nas_get_neighbour_intra_cell_measurement_info(const char *key) {
  if (!g.nas.handle || !key) return -1;
  auto *r = static_cast<nimb_nas_cell_loc_resp *>(calloc(1, sizeof(nimb_nas_cell_loc_resp)));
  if (!r) return -1;
  int v = -1;
  if (ok(send(g.nas, NIMB_NAS_GET_CELL_LOC, nullptr, 0, r, sizeof *r, __func__), r) && r->lte_valid) {
    const bool cells = r->lte_intra_valid && r->lte_intra_len > 0;
    const nimb_nas_lte_cell &c = r->lte_intra[0];
    if (strcmp(key, "RSRP") == 0 && cells) v = c.rsrp;
    if (strcmp(key, "RSRQ") == 0 && cells) v = c.rsrq;
    if (strcmp(key, "PCI") == 0 && cells) v = c.pci;
    if (strcmp(key, "EARFCN") == 0) v = r->lte.earfcn;
  }
  free(r);
  return v;
}

int iotapp_nexo_get_service_status(void) {
  if (!g.nas.handle || !g.nas_mutex_made) return -1;
  nas_hold h;
  nimb_nas_sys_info_resp r;
  if (!sys_info(&r, __func__)) return -1;
  const nimb_nas_sys_info &i = r.info;
  LOG_INFO("\nLTE STATUS = %d\n", static_cast<int>(i.status.lte.srv.srv_status));
  if (in_packet_service(i.status.lte.srv, i.lte, i.lte_valid)) {
    g.rat = IOTAPP_RAT_LTE;
    // The CIoT mode (1 M1, 2 NB1) is the LTE operating mode less one.
    if (i.ciot_mode_valid && i.ciot_mode + 1 == 3) g.bearer_hint = IOTAPP_BEARER_NB_IOT;
    return 1;
  }
  LOG_INFO("\nGSM STATUS = %d\n", static_cast<int>(i.status.gsm.srv.srv_status));
  if (in_packet_service(i.status.gsm.srv, i.gsm, i.gsm_valid)) {
    g.rat = IOTAPP_RAT_GSM;
    return 1;
  }
  LOG_INFO("\nWCDMA STATUS = %d\n", static_cast<int>(i.status.wcdma.srv.srv_status));
  if (in_packet_service(i.status.wcdma.srv, i.wcdma, i.wcdma_valid)) {
    g.rat = IOTAPP_RAT_WCDMA;
    return 1;
  }
  return 0;
}

int nexo_nas_get_lte_op_mode(void) {
  if (!g.nas.handle || !g.nas_mutex_made) return -1;
  nas_hold h;
  nimb_nas_sys_info_resp r;
  if (!sys_info(&r, __func__)) return -1;
  if (!in_packet_service(r.info.status.lte.srv, r.info.lte, r.info.lte_valid)) return 0;
  return r.info.ciot_mode_valid ? static_cast<int>(r.info.ciot_mode + 1) : 1;
}

// eDRX of LTE with the sub-type of the bearer: NB1 on NB-IoT, else M1.
int nexo_nas_set_edrx_params(uint8_t value) {
  nimb_nas_set_edrx_req q{};
  q.mode_valid = 1, q.mode = 1;
  q.cycle_valid = 1, q.cycle = static_cast<uint8_t>(value & 15);
  q.ptw_valid = 1, q.ptw = static_cast<uint8_t>(value >> 4);
  q.tech_valid = 1, q.tech = NIMB_NAS_RAT_LTE;
  q.sub_type_valid = 1, q.sub_type = g.bearer_hint == IOTAPP_BEARER_NB_IOT ? 2 : 1;
  nas_std_resp r{};
  const int32_t rc = send(g.nas, NIMB_NAS_SET_EDRX, &q, sizeof q, &r, sizeof r, __func__);
  if (rc != 0 || r.result != 0) {
    LOG_ERR("Failed to get the response of setting the smsc address from nexo nexo_err = %d.",
            static_cast<int>(rc ? rc : r.error));
    return -1;
  }
  return 0;
}

int nexo_nas_get_edrx_params(uint8_t *out) {
  if (!out) return -1;
  nimb_nas_get_edrx_req q{1, NIMB_NAS_RAT_LTE, 1, static_cast<uint8_t>(g.bearer_hint == IOTAPP_BEARER_NB_IOT ? 2 : 1)};
  nimb_nas_get_edrx_resp r{};
  const int32_t rc = send(g.nas, NIMB_NAS_GET_EDRX, &q, sizeof q, &r, sizeof r, __func__);
  if (rc != 0 || r.resp.result != 0 || !r.cycle_valid || !r.ptw_valid) {
    LOG_ERR("NEXO error while fetching EDRX Parameters. error = %d", static_cast<int>(rc ? rc : r.resp.error));
    return -1;
  }
  *out = static_cast<uint8_t>(r.cycle + r.ptw * 16);
  return 0;
}

int iotapp_nexo_get_mode_pref(void) {
  di_nas_sys_sel_pref_resp r{};
  if (!ok(send(g.nas, DI_NAS_GET_SYS_SEL_PREF, nullptr, 0, &r, sizeof r, __func__), &r)) return -1;
  return r.pref.mode_pref_valid ? r.pref.mode_pref : 0;
}

iotapp_sys_sel_pref *nexo_nas_get_sys_sel_pref(uint8_t item) {
  if (item < IOTAPP_SEL_CIOT || item > IOTAPP_SEL_ORDER) return nullptr;
  di_nas_sys_sel_pref_resp r{};
  if (!ok(send(g.nas, DI_NAS_GET_SYS_SEL_PREF, nullptr, 0, &r, sizeof r, __func__), &r)) return nullptr;
  iotapp_sys_sel_pref out{};
  out.count = di_nas::sel_pref_values(r.pref, item, out.values);
  if (!out.count) return nullptr;
  auto *rec = static_cast<iotapp_sys_sel_pref *>(malloc(sizeof out));
  if (rec) *rec = out;
  return rec;
}

int nexo_nas_set_sys_sel_pref(uint8_t item, uint32_t count, const uint32_t *values) {
  di_nas_sys_sel_pref q{};
  const int made = di_nas::sel_pref_request(item, count, values, &q);
  if (made != 0) return made;
  nm_std_resp r{};
  const int32_t rc = send(g.nas, DI_NAS_SET_SYS_SEL_PREF, &q, sizeof q, &r, sizeof r, __func__);
  if (rc != 0) return -1;
  if (r.result != 0) return r.error == DI_NAS_ERR_NOT_ALLOWED ? -8 : -1;
  LOG_INFO("......successfully set the value.......  \n");
  return 0;
}

int nexo_nas_get_network_time(uint8_t *daylight_saving) {
  if (!daylight_saving) return 0;
  di_nas_network_time_resp r{};
  if (!ok(send(g.nas, DI_NAS_GET_NETWORK_TIME, nullptr, 0, &r, sizeof r, __func__), &r) || !r.time_zone_valid) return 0;
  LOG_INFO("\n Time zone :%d\n", r.time_zone);
  *daylight_saving = r.dst_valid && r.dst ? 1 : 0;
  return r.time_zone * 15;
}

char *iotapp_nexo_nas_get_mdn_info(void) {
  di_nas_mdn_req q{0xFF, 1, 2};
  di_nas_mdn_resp r{};
  if (!ok(send(g.nas, DI_NAS_GET_MDN, &q, sizeof q, &r, sizeof r, __func__), &r) || !r.mdn_valid) return nullptr;
  return dup_text(r.mdn, strnlen(r.mdn, sizeof r.mdn));
}

}  // extern "C"
