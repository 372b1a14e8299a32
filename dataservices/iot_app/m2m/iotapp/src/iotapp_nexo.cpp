// The IoT application's modem clients: five NEXO clients kept by reference
// count, the operations the LwM2M objects and the device information ask
// of them, and the indication handlers that turn the modem's reports into
// device-information indications and the data calls' network events.
#include "iotapp_nexo.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "device_info_nexo.h"
#include "iot_dss.h"
#include "netmgr_clients.h"
#include "netmgr_nexo_msgs.h"
#include "nimb_info_nexo.h"
#include "nimb_net_nexo.h"
#include "psm_nas.h"
#include "vekt.h"
#include "zubo_device_info.h"

#define FILE_NAME "iotapp_nexo"
#define LOG_INFO(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_INFO, __VA_ARGS__)
#define LOG_ERR(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_ERROR, __VA_ARGS__)

extern "C" {
uint8_t iotapp_nexo_clients_initialised = 0;
}

namespace {

constexpr uint32_t kAnyInstance = 0xFFFF;


struct client {
  nexo_client_type handle;
  uint32_t refs;
};

struct shared_state {
  client dms, nas, dsd, wds, uim;
  uint8_t rat;
  uint8_t bearer_hint;
  // None reported yet: the first report is told whatever its bearer (GSM's
  // is 0).
  uint32_t last_bearer = UINT32_MAX;
  uint8_t roaming;
  uint8_t roaming_feature;
  bool nas_mutex_made;
  vekt_mutex_t nas_mutex;
};
shared_state g;

struct nas_hold {
  nas_hold() { vekt_pimutex_lock(&g.nas_mutex); }
  ~nas_hold() { vekt_pimutex_unlock(&g.nas_mutex); }
};

char *dup_text(const char *s, size_t n) {
  char *d = static_cast<char *>(malloc(n + 1));
  if (!d) return nullptr;
  memcpy(d, s, n);
  d[n] = 0;
  return d;
}

int32_t send(const client &c, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
             const char *fn) {
  if (!c.handle) return -1;
  const int32_t rc = nexo_client_send_msg_sync(c.handle, msg, req, req_len, resp, resp_len, IOTAPP_NEXO_TIMEOUT_MS);
  if (rc != 0) LOG_ERR("\n %s() : nexo_client_send_msg_sync failed, err %d\n", fn, static_cast<int>(rc));
  return rc;
}

bool ok(int32_t sent, const void *resp) { return sent == 0 && static_cast<const nm_std_resp *>(resp)->result == 0; }

nexo_client_os_params os_params() {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  return os;
}

// A device-information indication: a short text, to the kernel's clients
// and the applications'.
void info_text(uint8_t item, const char *format, ...) __attribute__((format(printf, 2, 3)));
void info_text(uint8_t item, const char *format, ...) {
  device_info_rec r{};
  r.item_id = item;
  r.type = DEVICE_INFO_TYPE_TEXT;
  char t[17];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(t, sizeof t, format, ap);
  va_end(ap);
  const size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof t ? static_cast<size_t>(n) : sizeof t - 1;
  memcpy(r.value.text.text, t, len);
  r.value.text.length = static_cast<uint32_t>(len);
  device_info_notify_clients(&r);
  device_info_notify_app_clients_ext(&r);
}

void info_bytes(uint8_t item, const char *bytes, uint32_t n) {
  device_info_rec r{};
  r.item_id = item;
  r.type = DEVICE_INFO_TYPE_TEXT;
  memcpy(r.value.text.text, bytes, n);
  r.value.text.length = n;
  device_info_notify_clients(&r);
  device_info_notify_app_clients_ext(&r);
}

void network_event(uint8_t up) {
  iot_dss_network_status(up);
  device_info_dispatch_ind(up);
  device_info_notify_app_clients(up);
}

bool in_packet_service(const nas_srv_status &s, const nimb_nas_rat_sys &sys, uint8_t sys_valid) {
  return s.srv_status_valid && s.srv_status == NAS_SRV_FULL && sys_valid && sys.domain_valid &&
         (sys.domain == 2 || sys.domain == 3);
}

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

// The digits of a PLMN half (0xFF where a digit is absent).
uint32_t digit_count(const char d[3], bool mnc) { return mnc && static_cast<uint8_t>(d[2]) == 0xFF ? 2 : 3; }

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

// LTE (3) and the FDD/TDD split; GSM (2); WCDMA (1). -1 for another.
int bearer_of(const nm_ext_bearer &s, bool exact_tdd) {
  switch (s.technology) {
  case NM_DSD_TECH_LTE:
    if (exact_tdd) return s.so_mask == NM_DSD_SO_LTE_TDD ? IOTAPP_BEARER_LTE_TDD : IOTAPP_BEARER_LTE_FDD;
    if (s.so_mask & NM_DSD_SO_LTE_FDD) return IOTAPP_BEARER_LTE_FDD;
    return s.so_mask & NM_DSD_SO_LTE_TDD ? IOTAPP_BEARER_LTE_TDD : IOTAPP_BEARER_LTE_FDD;
  case NM_DSD_TECH_GSM: return IOTAPP_BEARER_GSM;
  case NM_DSD_TECH_WCDMA: return IOTAPP_BEARER_WCDMA;
  default: return -1;
  }
}

uint8_t rat_of_tech(int32_t tech) {
  return tech == NM_DSD_TECH_LTE ? IOTAPP_RAT_LTE : tech == NM_DSD_TECH_GSM ? IOTAPP_RAT_GSM : IOTAPP_RAT_WCDMA;
}

// One system-status request: the preferred system, logged with `tag`.
bool dsd_system(nm_ext_bearer *out, const char *tag) {
  auto *r = static_cast<nm_dsd_status_resp *>(calloc(1, sizeof(nm_dsd_status_resp)));
  if (!r) return false;
  const int32_t rc = g.dsd.handle ? nexo_client_send_msg_sync(g.dsd.handle, NM_DSD_GET_SYSTEM_STATUS, nullptr, 0, r,
                                                              sizeof *r, IOTAPP_NEXO_TIMEOUT_MS)
                                  : -1;
  const bool got = rc == 0 && r->resp.result == 0 && r->avail_sys_valid && r->avail_sys_len > 0;
  if (!got) LOG_ERR("\n send msg failed :%d \n", static_cast<int>(rc ? rc : r->resp.error));
  if (got) {
    *out = r->avail_sys[0];
    LOG_INFO(tag, static_cast<int>(out->technology));
  }
  free(r);
  return got;
}

void log_bearer(int bearer, uint64_t so_mask) {
  switch (bearer) {
  case IOTAPP_BEARER_LTE_FDD:
    LOG_INFO("\n network bearer= LTE     lte mode = FDD(%d) \n", static_cast<int>(so_mask));
    break;
  case IOTAPP_BEARER_LTE_TDD:
    LOG_INFO("\n network bearer= LTE     lte mode = TDD(%d) \n", static_cast<int>(so_mask));
    break;
  case IOTAPP_BEARER_GSM: LOG_INFO("\n NETWORK BEARER = GSM\n"); break;
  case IOTAPP_BEARER_WCDMA: LOG_INFO("\n NETWORK BEARER = WCDMA\n"); break;
  default: break;
  }
}

// The profile walk: the 3GPP list, then each profile's settings; visit
// returns true to stop.
template <typename Visit>
void profile_walk(Visit visit) {
  auto *list = static_cast<nm_wds_profile_list_resp *>(calloc(1, sizeof(nm_wds_profile_list_resp)));
  auto *s = static_cast<nm_wds_profile_settings_resp *>(calloc(1, sizeof(nm_wds_profile_settings_resp)));
  if (list && s) {
    const nm_wds_list_profiles_req q{1, 0};
    const int32_t rc = send(g.wds, NM_WDS_LIST_PROFILES, &q, sizeof q, list, sizeof *list, "profile_walk");
    if (rc == 0) LOG_INFO("\n result :%d\t error :%d \t \n", static_cast<int>(list->resp.result),
                          static_cast<int>(list->resp.error));
    if (rc == 0 && list->resp.result == 0 && list->list_valid) {
      for (uint32_t i = 0; i < list->list_len && i < NM_PROFILES_MAX; i++) {
        const nm_wds_profile_settings_req r{{0, list->list[i].profile_index}};
        *s = nm_wds_profile_settings_resp{};
        if (!ok(send(g.wds, NM_WDS_GET_PROFILE_SETTINGS, &r, sizeof r, s, sizeof *s, "profile_walk"), s)) continue;
        if (visit(list->list[i].profile_index, s->settings)) break;
      }
    }
  }
  free(list);
  free(s);
}

}  // namespace

extern "C" {

// The life cycle of the five clients: the first init makes the client,
// the last release lets it go.
void iotapp_nexo_dms_init(void) {
  if (g.dms.refs++ && g.dms.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc = nexo_client_init_instance(&di_dms::kDms, kAnyInstance, iotapp_dms_ind_cb, nullptr, &os,
                                               IOTAPP_NEXO_TIMEOUT_MS, &g.dms.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() : nexo_client_init_instance failed, err %d\n", __func__, static_cast<int>(rc));
    g.dms.handle = 0;
  }
}

void iotapp_nexo_nas_init(void) {
  if (g.nas.refs++ && g.nas.handle) return;
  const nexo_idl_service_object *svc = nas_service_object_v01(1, 244, 6);
  if (!svc) {
    LOG_ERR("%s(): NAS service object not available", __func__);
    return;
  }
  nexo_client_os_params os = os_params();
  const int32_t rc =
      nexo_client_init_instance(svc, kAnyInstance, iotapp_nexo_nas_ind_cb, nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.nas.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() : nexo_client_init_instance failed, err %d\n", __func__, static_cast<int>(rc));
    g.nas.handle = 0;
    return;
  }
  g.rat = IOTAPP_RAT_LTE;
  g.bearer_hint = 0;
  if (!g.nas_mutex_made) {
    vekt_pimutex_init(&g.nas_mutex);
    g.nas_mutex_made = true;
  }
  di_nas_ind_register_req reg{1, 1, 1, 1};
  nm_std_resp resp{};
  const int32_t sent = send(g.nas, NAS_INDICATION_REGISTER, &reg, sizeof reg, &resp, sizeof resp, __func__);
  if (!ok(sent, &resp)) {
    LOG_ERR(" Indication register request failed :%d", static_cast<int>(sent ? sent : resp.error));
    return;
  }
  LOG_INFO("IOT_COMMON: Indication register request is success....!!!!\n");
  auto *cfg = static_cast<nas_config_sig_info2_req_msg_v01 *>(calloc(1, sizeof(nas_config_sig_info2_req_msg_v01)));
  auto *cfg_resp = static_cast<nas_config_sig_info2_resp_msg_v01 *>(calloc(1, sizeof(nas_config_sig_info2_resp_msg_v01)));
  if (!cfg) LOG_ERR("%s(): Failed to allocate memory for nas_config_sig_info2_req_msg_v01 ", __func__);
  if (!cfg_resp) LOG_ERR("%s(): Failed to allocate memory for nas_config_sig_info2_resp_msg_v01 ", __func__);
  if (cfg && cfg_resp) {
    cfg->report_step_valid = 1;
    cfg->report_step = 10;
    const int32_t c = send(g.nas, DI_NAS_CONFIG_SIG_INFO2, cfg, sizeof *cfg, cfg_resp, sizeof *cfg_resp, __func__);
    if (ok(c, cfg_resp))
      LOG_INFO("IOT_COMMON: Config_Sig_Info2 is success....!!!!\n");
    else
      LOG_ERR(" Config_Sig_Info2 failed :%d", static_cast<int>(c ? c : cfg_resp->resp.error));
  }
  free(cfg);
  free(cfg_resp);
}

void iotapp_nexo_dsd_init(void) {
  if (g.dsd.refs++ && g.dsd.handle) return;
  nexo_client_os_params os = os_params();
  if (nexo_client_init_instance(&nm_msgs::kDsd, kAnyInstance, iotapp_nexo_dsd_ind_cb, nullptr, &os,
                                IOTAPP_NEXO_TIMEOUT_MS, &g.dsd.handle) != 0) {
    LOG_ERR("%s(): DSD init failed ", __func__);
    g.dsd.handle = 0;
    return;
  }
  nm_dsd_register_req reg{};
  static_assert(sizeof reg == 6 && sizeof(nm_std_resp) == 8, "the registration's shapes");
  nm_std_resp resp{};
  const int32_t rc = nexo_client_send_msg_sync(g.dsd.handle, NM_DSD_SYSTEM_STATUS_REGISTER, &reg, sizeof reg, &resp,
                                               sizeof resp, IOTAPP_NEXO_TIMEOUT_MS);
  if (rc != 0 || resp.result != 0) LOG_ERR("\n send msg failed :%d \n", static_cast<int>(rc ? rc : resp.error));
}

void iotapp_nexo_wds_init(void) {
  if (g.wds.refs++ && g.wds.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc = nexo_client_wds_init_instance("rmnet_data0", &nm_msgs::kWdsIot, kAnyInstance, iotapp_nexo_wds_ind_cb,
                                                   nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.wds.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() :  failed, err %d\n", __func__, static_cast<int>(rc));
    g.wds.handle = 0;
  }
}

void iotapp_nexo_uim_init(void) {
  if (g.uim.refs++ && g.uim.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc =
      nexo_client_init_instance(&nimb_info_idl::kSim, kAnyInstance, nullptr, nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.uim.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() :  failed, err %d\n", __func__, static_cast<int>(rc));
    g.uim.handle = 0;
  }
}

}  // extern "C"

namespace {

bool release(client &c) {
  if (c.refs == 0) return false;
  if (--c.refs > 0 || !c.handle) return false;
  if (nexo_client_release(c.handle) != 0) return false;
  c.handle = 0;
  return true;
}

}  // namespace

extern "C" {

void iotapp_nexo_dms_release(void) {
  if (release(g.dms)) LOG_INFO("IOT_COMMON: DMS release success \n");
}
void iotapp_nexo_nas_release(void) {
  if (release(g.nas)) LOG_INFO("IOT_COMMON: nas client release success \n");
}
void iotapp_nexo_dsd_release(void) {
  if (release(g.dsd)) LOG_INFO("IOT_COMMON: dsd client release success \n");
}
void iotapp_nexo_wds_release(void) { release(g.wds); }
void iotapp_nexo_uim_release(void) { release(g.uim); }

int iotapp_nexo_init_all(void) {
  iotapp_nexo_nas_init();
  iotapp_nexo_dms_init();
  iotapp_nexo_uim_init();
  iotapp_nexo_wds_init();
  iotapp_nexo_dsd_init();
  iotapp_nexo_clients_initialised = 1;
  return 0;
}

// DMS: one text each.
}  // extern "C"

namespace {

char *dms_text(uint32_t msg, const char *fn) {
  auto *r = static_cast<nimb_dms_text_resp *>(calloc(1, sizeof(nimb_dms_text_resp)));
  if (!r) return nullptr;
  char *out = nullptr;
  if (ok(send(g.dms, msg, nullptr, 0, r, sizeof *r, fn), r) && r->text_valid)
    out = dup_text(r->text, strnlen(r->text, sizeof r->text));
  free(r);
  return out;
}

}  // namespace

extern "C" {

char *get_device_serial_number(void) {
  nimb_dms_serial_resp r{};
  if (!ok(send(g.dms, NIMB_DMS_GET_SERIAL, nullptr, 0, &r, sizeof r, __func__), &r) || !r.imei_valid) return nullptr;
  return dup_text(r.imei, strnlen(r.imei, sizeof r.imei));
}
char *get_device_manufacturer(void) { return dms_text(NIMB_DMS_GET_MANUFACTURER, __func__); }
char *get_device_model_number(void) { return dms_text(NIMB_DMS_GET_MODEL, __func__); }
char *get_device_fw_version(void) { return dms_text(NIMB_DMS_GET_REVISION, __func__); }
char *get_device_hw_version(void) { return dms_text(DI_DMS_GET_HW_REVISION, __func__); }

int get_device_power_state(void) {
  di_dms_power_state_resp r{};
  if (!ok(send(g.dms, DI_DMS_GET_POWER_STATE, nullptr, 0, &r, sizeof r, __func__), &r)) return -1;
  return static_cast<int16_t>(r.power_status * 256 + r.battery_level);
}

}  // extern "C"

namespace {

// The software version, its extended text and the images: the text that
// pick takes from the answer.
template <typename Pick>
char *sw_version(const char *fn, Pick pick) {
  auto *r = static_cast<di_dms_sw_version_resp *>(calloc(1, sizeof(di_dms_sw_version_resp)));
  if (!r) return nullptr;
  char *out = nullptr;
  if (ok(send(g.dms, DI_DMS_GET_SW_VERSION, nullptr, 0, r, sizeof *r, fn), r)) {
    const char *t = pick(*r);
    if (t) out = dup_text(t, strnlen(t, NIMB_DMS_TEXT_MAX + 1));
  }
  free(r);
  return out;
}

}  // namespace

extern "C" {

char *get_device_sw_version(void) {
  return sw_version(__func__, [](const di_dms_sw_version_resp &r) -> const char * {
    return r.ext_version_valid ? r.ext_version : r.version_valid ? r.version : nullptr;
  });
}

char *get_device_modem_build_id(void) {
  return sw_version(__func__, [](const di_dms_sw_version_resp &r) -> const char * {
    for (uint32_t i = 0; r.images_valid && i < r.images_len && i < DI_DMS_IMAGES_MAX; i++)
      if (r.images[i].type == DI_DMS_IMAGE_MODEM) return r.images[i].version;
    return nullptr;
  });
}
char *get_msisdn_frm_uim(void) { return dms_text(NIMB_DMS_GET_MSISDN, __func__); }

int set_psm_params(const dms_psm_config *request) {
  if (!request) return -1;
  static_assert(sizeof(dms_psm_config) == 16, "the caller's 16-byte request");
  dms_std_resp r{};
  return ok(send(g.dms, DMS_SET_PSM_CONFIG, request, sizeof *request, &r, sizeof r, __func__), &r) ? 0 : -1;
}

dms_get_psm_config_resp *get_psm_params(void) {
  auto *r = static_cast<dms_get_psm_config_resp *>(calloc(1, sizeof(dms_get_psm_config_resp)));
  if (!r) {
    LOG_ERR("Memory allocation failure\n");
    return nullptr;
  }
  if (!ok(send(g.dms, DMS_GET_PSM_CONFIG, nullptr, 0, r, sizeof *r, __func__), r)) {
    free(r);
    return nullptr;
  }
  return r;
}

int register_psm_cfg_change(void) {
  dms_indication_register_req q{};
  q.report_psm_cfg_change_valid = 1;
  q.report_psm_cfg_change = 1;
  dms_std_resp r{};
  return ok(send(g.dms, DMS_INDICATION_REGISTER, &q, sizeof q, &r, sizeof r, __func__), &r) ? 0 : -1;
}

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

// DSD.
int iotapp_nexo_dsd_get_network_bearer(void) {
  nm_ext_bearer s{};
  if (!dsd_system(&s, "\n Network bearer - srvc_type :%d \n")) return -1;
  const int bearer = bearer_of(s, false);
  log_bearer(bearer, s.so_mask);
  return bearer;
}

int iotapp_nexo_dsd_update_network_bearer(iotapp_bearer_record *record) {
  if (!record) return -1;
  nm_ext_bearer s{};
  if (!dsd_system(&s, "\n srvc_type :%d \n")) return -1;
  const int bearer = bearer_of(s, false);
  if (bearer < 0) return -1;
  log_bearer(bearer, s.so_mask);
  record->network_bearer = static_cast<uint16_t>(bearer);
  g.last_bearer = static_cast<uint32_t>(bearer);
  g.rat = rat_of_tech(s.technology);
  return 0;
}

// WDS.
int iotapp_nexo_wds_get_profile_id(const char *apn) {
  if (!apn) return -1;
  int found = -1;
  profile_walk([&](uint8_t index, const nm_profile_settings &s) {
    if (!s.apn_valid || strncmp(s.apn, apn, sizeof s.apn) != 0) return false;
    found = index;
    return true;
  });
  return found;
}

int iotapp_nexo_wds_get_profile_by_number(uint8_t value) {
  int found = -1;
  profile_walk([&](uint8_t index, const nm_profile_settings &s) {
    if (s.profile_number_valid && s.profile_number == value) found = index;
    return false;
  });
  return found;
}

void iotapp_nexo_wds_set_profile_apn(uint8_t index, const char *apn) {
  if (!apn) return;
  auto *q = static_cast<nm_wds_modify_settings_req *>(calloc(1, sizeof(nm_wds_modify_settings_req)));
  if (!q) return;
  q->id = {0, index};
  q->settings.apn_valid = 1;
  strncpy(q->settings.apn, apn, NM_APN_MAX);
  nm_wds_ext_error_resp r{};
  send(g.wds, NM_WDS_MODIFY_PROFILE_SETTINGS, q, sizeof *q, &r, sizeof r, __func__);
  free(q);
}

}  // extern "C"

namespace {

// The three APN-profile requests share their answer: the result, and the
// extended error when there is one.
int apn_result(int32_t sent, const nm_wds_ext_error_resp &r) {
  if (sent == 0 && r.resp.result == 0) return 0;
  LOG_ERR("\n result :%d\t error :%d extended error %d\t \n", static_cast<int>(r.resp.result),
          static_cast<int>(r.resp.error), r.ext_error_valid ? static_cast<int>(r.ext_error) : 0);
  return -1;
}

void copy_text(char *out, size_t size, const char *in, size_t max) {
  const size_t n = strnlen(in, max < size - 1 ? max : size - 1);
  memcpy(out, in, n);
  out[n] = 0;
}

// A create and a modify carry the same profile fields; a modify also names
// the profile and whether its PDN code changes, which only it fills.
template <typename Request, typename Extra>
int send_apn_profile(const iotapp_apn_profile_request *request, uint32_t msg, const char *who, Extra fill_extra) {
  if (!request) return -1;
  auto *q = static_cast<Request *>(calloc(1, sizeof(Request)));
  if (!q) return -1;
  fill_extra(q);
  q->pdn_code = request->pdn_code;
  q->apn_valid = 1;
  copy_text(q->apn, sizeof q->apn, request->apn, NM_APN_MAX);
  q->disabled_valid = 1;
  q->disabled = request->enable == 0 ? 1 : 0;
  q->auth_valid = request->auth_set;
  q->auth = request->auth;
  q->username_valid = request->user_set;
  if (request->user_set) copy_text(q->username, sizeof q->username, request->user, NM_TEXT_MAX);
  q->password_valid = request->secret_set;
  if (request->secret_set) copy_text(q->password, sizeof q->password, request->secret, NM_TEXT_MAX);
  nm_wds_ext_error_resp r{};
  const int32_t sent = send(g.wds, msg, q, sizeof *q, &r, sizeof r, who);
  free(q);
  return apn_result(sent, r);
}

}  // namespace

extern "C" {

int iotapp_nexo_wds_create_apn_profile(const iotapp_apn_profile_request *request) {
  return send_apn_profile<nm_wds_create_apn_req>(request, NM_WDS_CREATE_APN_PROFILE, __func__,
                                                 [](nm_wds_create_apn_req *) {});
}

int iotapp_nexo_wds_modify_apn_profile(const iotapp_apn_profile_request *request) {
  return send_apn_profile<nm_wds_modify_apn_req>(request, NM_WDS_MODIFY_APN_PROFILE, __func__,
                                                 [request](nm_wds_modify_apn_req *q) {
                                                   q->profile_index = request->profile_index;
                                                   q->pdn_code_valid = request->modify;
                                                 });
}

int iotapp_nexo_wds_update_apn_name(uint32_t number, const char *apn) {
  if (!apn) return -1;
  nm_wds_update_apn_req q{};
  q.number = number;
  q.apn_valid = 1;
  copy_text(q.apn, sizeof q.apn, apn, NM_APN_MAX);
  nm_wds_ext_error_resp r{};
  return apn_result(send(g.wds, NM_WDS_UPDATE_APN_NAME, &q, sizeof q, &r, sizeof r, __func__), r);
}

int iotapp_nexo_wds_find_apn_profile(uint8_t modemPdnCode, const char *apn, uint8_t *profileIndex,
                                     uint8_t *profileType) {
  if (!apn || !profileIndex || !profileType) return -1;
  auto *r = static_cast<nm_wds_find_apn_resp *>(calloc(1, sizeof(nm_wds_find_apn_resp)));
  if (!r) return -1;
  const nm_wds_find_apn_req q{0};
  const int32_t sent = send(g.wds, NM_WDS_FIND_APN_PROFILES, &q, sizeof q, r, sizeof *r, __func__);
  if (!ok(sent, r) || !r->list_valid) {
    if (sent == 0)
      LOG_ERR("\n result :%d\t error :%d \t \n", static_cast<int>(r->resp.result), static_cast<int>(r->resp.error));
    free(r);
    return -1;
  }
  // A dual-stack profile carries either single family; a single-family
  // one is only a start for a dual-stack request.
  const nm_apn_profile_entry *exact = nullptr, *covering = nullptr, *v4 = nullptr, *v6 = nullptr;
  for (uint32_t i = 0; i < r->list_len && i < NM_APN_PROFILES_MAX; i++) {
    const nm_apn_profile_entry &e = r->list[i];
    if (strncmp(e.apn, apn, NM_APN_MAX) != 0) continue;
    if (e.pdn_code == modemPdnCode) {
      if (!exact) exact = &e;
    } else if (e.pdn_code == 3 && (modemPdnCode == 0 || modemPdnCode == 2)) {
      if (!covering) covering = &e;
    } else if (modemPdnCode == 3 && e.pdn_code == 0) {
      if (!v4) v4 = &e;
    } else if (modemPdnCode == 3 && e.pdn_code == 2) {
      if (!v6) v6 = &e;
    }
  }
  int found = 2;
  const nm_apn_profile_entry *use = exact ? exact : covering ? covering : v4 ? v4 : v6;
  if (exact || covering) {
    found = 0;
  } else if (use) {
    found = 1;
    // The IPv4 profile becomes the dual-stack one; an IPv6 profile left
    // with the same APN would claim the APN's IPv6 calls as well.
    if (v4 && v6 && iotapp_nexo_wds_update_apn_name(v6->profile_index, "") != 0) found = -1;
  }
  if (use && found >= 0) {
    *profileIndex = use->profile_index;
    *profileType = static_cast<uint8_t>(use->pdn_code);
  }
  free(r);
  return found;
}

int iotapp_nexo_wds_apn_profile_disabled(uint8_t modemPdnCode, const char *apn) {
  if (!g.wds.handle || !apn) return 1;
  auto *q = static_cast<nm_wds_apn_state_req *>(calloc(1, sizeof(nm_wds_apn_state_req)));
  if (!q) return -1;
  q->pdn_code = modemPdnCode;
  q->apn_valid = 1;
  copy_text(q->apn, sizeof q->apn, apn, NM_APN_MAX);
  nm_wds_apn_state_resp r{};
  const int32_t sent = send(g.wds, NM_WDS_APN_PROFILE_STATE, q, sizeof *q, &r, sizeof r, __func__);
  free(q);
  if (!ok(sent, &r)) {
    if (sent == 0)
      LOG_ERR("\n result :%d\t error :%d extended error %d\t \n", static_cast<int>(r.resp.result),
              static_cast<int>(r.resp.error), r.ext_error_valid ? static_cast<int>(r.ext_error) : 0);
    return -1;
  }
  return r.disabled_valid && r.disabled ? 1 : 0;
}

}  // extern "C"

namespace {

// A whole transparent file of a session under its path (16-bit
// elements, low byte first).
bool uim_read(uint8_t session, uint16_t file, const uint16_t *path, uint32_t elements, nimb_sim_read_resp *r,
              const char *fn) {
  nimb_sim_read_req q{};
  q.session_type = session;
  q.file_id = file;
  for (uint32_t i = 0; i < elements; i++) {
    q.path[q.path_len++] = static_cast<uint8_t>(path[i]);
    q.path[q.path_len++] = static_cast<uint8_t>(path[i] >> 8);
  }
  *r = nimb_sim_read_resp{};
  return ok(send(g.uim, NIMB_SIM_READ_TRANSPARENT, &q, sizeof q, r, sizeof *r, fn), r) && r->content_valid;
}

}  // namespace

extern "C" {

char *get_iccid_frm_physical_slot(void) {
  const uint16_t path[] = {0x3F00};
  nimb_sim_read_resp r;
  if (!uim_read(6, 0x2FE2, path, 1, &r, __func__)) return nullptr;
  static const char kHex[] = "0123456789abcdef";
  char *out = static_cast<char *>(calloc(1, 30));
  if (!out) return nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; i < r.content_len && i < NIMB_SIM_CONTENT_MAX; i++) {
    LOG_INFO("nexo_uim:read_result.content[%d] = %d\n", static_cast<int>(i), r.content[i]);
    if (n < 29) out[n++] = kHex[r.content[i] & 0x0F];
    if (n < 29) out[n++] = kHex[r.content[i] >> 4];
  }
  return out;
}

char *get_imsi_frm_physical_slot(void) {
  const uint16_t path[] = {0x3F00, 0x7FFF};
  nimb_sim_read_resp r;
  if (!uim_read(0, 0x6F07, path, 2, &r, __func__) || r.content_len < 2) return nullptr;
  char t[16];
  uint32_t n = 0;
  // The digits after the parity nibble, two a byte from the second.
  uint8_t nibbles[15];
  uint32_t count = 0;
  nibbles[count++] = r.content[1] >> 4;
  for (uint32_t i = 2; i < 9 && i < r.content_len; i++) {
    nibbles[count++] = r.content[i] & 0x0F;
    nibbles[count++] = r.content[i] >> 4;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (nibbles[i] > 9) {
      if (nibbles[i] != 0xF) return nullptr;
      break;
    }
    t[n++] = static_cast<char>('0' + nibbles[i]);
  }
  return dup_text(t, n);
}

// NAS indications.
// A changed power-saving configuration (the report object 10 registers
// for) gives its timers to the device-information clients, the LwM2M
// client's /10/0/4 and /10/0/5 among them; only while PSM is on.
void iotapp_dms_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != DMS_PSM_CONFIG_CHANGE_IND) return;
  dms_psm_config c{};
  if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &c, sizeof c) != 0) return;
  if (!c.psm_enabled_valid || !c.psm_enabled) return;
  if (c.active_timer_valid) info_text(DEVICE_INFO_ACTIVE_TIMER, "%u", static_cast<unsigned>(c.active_timer));
  if (c.periodic_update_timer_valid)
    info_text(DEVICE_INFO_PSM_TIMER, "%u", static_cast<unsigned>(c.periodic_update_timer));
}

void iotapp_nexo_nas_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  LOG_INFO("\n Received Indication form the NAS service :%d\n", static_cast<int>(msg_id));
  if (msg_id == NAS_SYS_INFO_IND) {
    nimb_nas_sys_info i{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &i, sizeof i) != 0) return;
    LOG_INFO("service status of lte :%d\n", static_cast<int>(i.status.lte.srv.srv_status));
    LOG_INFO("service status of gsm :%d\n", static_cast<int>(i.status.gsm.srv.srv_status));
    LOG_INFO("service status of wcdma :%d\n", static_cast<int>(i.status.wcdma.srv.srv_status));
    const nimb_nas_rat_sys *sys = nullptr;
    const nas_rat_status *status = nullptr;
    if (in_packet_service(i.status.lte.srv, i.lte, i.lte_valid)) {
      g.rat = IOTAPP_RAT_LTE, sys = &i.lte, status = &i.status.lte;
      if (i.ciot_mode_valid) {
        const uint32_t mode = i.ciot_mode + 1;
        if (mode == 3) g.bearer_hint = IOTAPP_BEARER_NB_IOT;
        info_text(DEVICE_INFO_LTE_OP_MODE, "%hd", static_cast<short>(mode));
      }
    } else if (in_packet_service(i.status.gsm.srv, i.gsm, i.gsm_valid)) {
      g.rat = IOTAPP_RAT_GSM, sys = &i.gsm, status = &i.status.gsm;
    } else if (in_packet_service(i.status.wcdma.srv, i.wcdma, i.wcdma_valid)) {
      g.rat = IOTAPP_RAT_WCDMA, sys = &i.wcdma, status = &i.status.wcdma;
    }
    if (!sys) {
      if (i.status.lte.srv.srv_status_valid || i.status.gsm.srv.srv_status_valid ||
          i.status.wcdma.srv.srv_status_valid) {
        network_event(0);
      } else {
        LOG_INFO("No Valid service \n");
      }
      return;
    }
    LOG_INFO(" Full Service : %d , Service domain :%d\n", static_cast<int>(status->srv.srv_status),
             static_cast<int>(sys->domain));
    LOG_INFO(" Service domain capability :%d\n", static_cast<int>(sys->domain));
    // The roaming feature is the LwM2M client's setting, given when it reads
    // its configuration (iotapp_nexo_set_roaming_feature).
    if (g.roaming_feature) {
      if (!status->roam_status_valid) {
        LOG_INFO("nas-ind: Roaming value is not set\n");
      } else if (status->roam_status > 0) {
        info_text(DEVICE_INFO_ROAMING, "%d", 1);
        LOG_INFO("In Roaming\n");
        g.roaming = 1;
      } else if (g.roaming) {
        g.roaming = 0;
        info_text(DEVICE_INFO_ROAMING, "%d", 0);
      }
    }
    if (sys->network_valid) {
      info_bytes(DEVICE_INFO_MCC, sys->mcc, 3);
      info_bytes(DEVICE_INFO_MNC, sys->mnc, digit_count(sys->mnc, true));
    }
    if (sys->cell_valid) info_text(DEVICE_INFO_CELL_ID, "%u", static_cast<unsigned>(sys->cell));
    return;
  }
  if (msg_id == DI_NAS_SIG_INFO_IND) {
    di_nas_sig_ind s{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &s, sizeof s) != 0) return;
    if (g.rat == IOTAPP_RAT_LTE && s.lte_rsrp_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.lte_rsrp));
      if (s.lte_rsrq_valid) info_text(36, "%hd", static_cast<short>(s.lte_rsrq));
    } else if (g.rat == IOTAPP_RAT_GSM && s.gsm_rssi_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.gsm_rssi));
    } else if (g.rat == IOTAPP_RAT_WCDMA && s.wcdma_rssi_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.wcdma_rssi));
    }
    return;
  }
  if (msg_id == DI_NAS_ERR_RATE_IND) {
    di_nas_err_rate_ind e{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &e, sizeof e) != 0) return;
    if (g.rat == IOTAPP_RAT_GSM && e.gsm_valid) info_text(36, "%hd", static_cast<short>(e.gsm / 100));
  }
}

void iotapp_nexo_dsd_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != NM_DSD_SYSTEM_STATUS_IND) return;
  LOG_INFO("\n Test success values are getting !!\n");
  auto *ind = static_cast<nm_dsd_status_ind *>(calloc(1, sizeof(nm_dsd_status_ind)));
  if (!ind) return;
  const bool decoded =
      nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, ind, sizeof *ind) == 0;
  if (decoded && ind->avail_sys_valid && ind->avail_sys_len > 0) {
    const nm_ext_bearer s = ind->avail_sys[0];
    LOG_INFO("Valid sys indication with avail_sys: %d!!\n", static_cast<int>(ind->avail_sys_len));
    const int bearer = bearer_of(s, true);
    if (bearer < 0) {
      LOG_INFO("Not handling %d networkBearer value\n", static_cast<int>(s.technology));
    } else {
      g.rat = rat_of_tech(s.technology);
      if (static_cast<uint32_t>(bearer) != g.last_bearer) {
        g.last_bearer = static_cast<uint32_t>(bearer);
        LOG_INFO("Updated networkBearer to: %d\n", bearer);
        info_text(DEVICE_INFO_NETWORK_BEARER, "%d", bearer);
      }
      network_event(1);
    }
  }
  free(ind);
}

void iotapp_nexo_wds_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != NM_WDS_SET_EVENT_REPORT) return;
  nm_wds_event_report_ind r{};
  const int32_t rc = nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &r, sizeof r);
  if (rc != 0) {
    LOG_ERR(" nexo_client_message_decode failed err :%d \n", static_cast<int>(rc));
    return;
  }
  // The report's counters since the last one: transmitted, then received.
  if (r.tx_ok_valid) info_bytes(37, "0", 1);
  if (r.rx_ok_valid) info_bytes(38, "0", 1);
}

uint8_t iotapp_nexo_current_rat(void) { return g.rat; }
uint8_t iotapp_nexo_bearer_hint(void) { return g.bearer_hint; }
uint8_t iotapp_nexo_roaming(void) { return g.roaming; }
void iotapp_nexo_set_roaming_feature(uint8_t on) { g.roaming_feature = on; }

void iotapp_nexo_reset(void) {
  for (client *c : {&g.dms, &g.nas, &g.dsd, &g.wds, &g.uim})
    if (c->handle) nexo_client_release(c->handle);
  g = shared_state{};
  iotapp_nexo_clients_initialised = 0;
}

}  // extern "C"
