// The device-information API: the client table under the stack's resource
// lock 12, the items read on demand from the modem's services, the battery
// driver, the time services and the chip-information device, and the
// change notifications to kernel and application clients.
#include "zubo_device_info.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "batt.h"
#include "chipinfo.h"
#include "dal.h"
#include "device_info_nexo.h"
#include "ds_log.h"
#include "memheap.h"
#include "net_os.h"
#include "nexo_client.h"
#include "nimb_info_nexo.h"
#include "sys_m.h"
#include "time_genoff.h"
#include "time_svc.h"

static_assert(sizeof(device_info_rec) == 144, "the record's layout");
static_assert(offsetof(device_info_rec, value) == 8 && offsetof(device_info_rec, value.text.length) == 136,
              "the value from the ninth byte, a text's length at the 137th");

namespace {

constexpr uint32_t kConnectMs = 10000;
// A modem that does not answer fails the item, as the SIM's card status
// does after its 10 s; no reader waits for ever.
constexpr uint32_t kRequestMs = 10000;
constexpr uint32_t kKernelSlots = 5;

struct client_record {
  zubo_Device_Info_Hndl handle;
  zubo_Device_Info_Cb callback;
};

struct kernel_slot {
  device_info_kernel_cb callback;
  uint8_t active;
};

client_record *g_clients[DEVICE_INFO_MAX_CLIENTS];
uint32_t g_count;
kernel_slot g_kernel[kKernelSlots];
nexo_client_type g_nas, g_dms, g_sim, g_wds, g_dsd;
uint32_t (*g_random)(void) = secure_random_u32;

nexo_client_type client_open(const nexo_idl_service_object *svc) {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type notifier = 0, client = 0;
  if (nexo_client_notifier_init(svc, &os, &notifier) != 0) return 0;
  if (nexo_client_init_instance(svc, 0, nullptr, nullptr, &os, kConnectMs, &client) != 0) client = 0;
  nexo_client_release(notifier);
  return client;
}

// The modem's clients, opened with the first handle. A client that could
// not be opened leaves its items failing.
void clients_open() {
  g_nas = client_open(nas_service_object_v01(1, 244, 6));
  g_dms = client_open(&di_dms::kDms);
  g_sim = client_open(&di_sim::kSim);
  g_wds = client_open(&nm_msgs::kWds);
  g_dsd = client_open(&nm_msgs::kDsd);
  if (!g_nas || !g_dms || !g_sim || !g_wds || !g_dsd)
    DS_LOG("ZUBO_DEVICE_INFO : modem clients not opened: nas %d dms %d sim %d wds %d dsd %d", g_nas ? 1 : 0,
           g_dms ? 1 : 0, g_sim ? 1 : 0, g_wds ? 1 : 0, g_dsd ? 1 : 0);
}

void clients_close() {
  for (nexo_client_type *c : {&g_nas, &g_dms, &g_sim, &g_wds, &g_dsd}) {
    if (*c) nexo_client_release(*c);
    *c = 0;
  }
}

int find_slot(zubo_Device_Info_Hndl handle) {
  for (uint32_t i = 0; i < DEVICE_INFO_MAX_CLIENTS; i++)
    if (g_clients[i] && g_clients[i]->handle == handle) return static_cast<int>(i);
  return -1;
}

bool answered(int32_t sent, const void *resp) {
  const auto *r = static_cast<const nm_std_resp *>(resp);
  return sent == 0 && r->result == 0;
}

void put_text(device_info_rec *rec, const char *text, size_t n) {
  if (n > DEVICE_INFO_TEXT_MAX - 1) n = DEVICE_INFO_TEXT_MAX - 1;
  rec->type = DEVICE_INFO_TYPE_TEXT;
  memset(rec->value.text.text, 0, sizeof rec->value.text.text);
  memcpy(rec->value.text.text, text, n);
  rec->value.text.length = static_cast<uint32_t>(n);
}

void put_int(device_info_rec *rec, int64_t v) {
  rec->type = DEVICE_INFO_TYPE_INT;
  rec->value.integer = v;
}

int dms_text(uint32_t msg, device_info_rec *rec) {
  if (!g_dms) return -1;
  auto *r = static_cast<nimb_dms_text_resp *>(sys_calloc(1, sizeof(nimb_dms_text_resp)));
  if (!r) return -1;
  int32_t sent = nexo_client_send_msg_sync(g_dms, msg, nullptr, 0, r, sizeof *r, kRequestMs);
  int rc = -1;
  if (sent == 0 && r->resp.result == 0 && r->text_valid) {
    put_text(rec, r->text, strnlen(r->text, sizeof r->text));
    rc = 0;
  }
  sys_free(r);
  return rc;
}

int dms_imei(device_info_rec *rec) {
  if (!g_dms) return -1;
  nimb_dms_serial_resp r{};
  int32_t sent = nexo_client_send_msg_sync(g_dms, NIMB_DMS_GET_SERIAL, nullptr, 0, &r, sizeof r, kRequestMs);
  if (sent != 0 || r.resp.result != 0 || !r.imei_valid) return -1;
  put_text(rec, r.imei, strnlen(r.imei, sizeof r.imei));
  return 0;
}

// A whole transparent file of the primary session under its path (16-bit
// elements, low byte first).
int sim_read(uint16_t file, const uint16_t *path, uint32_t elements, nimb_sim_read_resp *r) {
  if (!g_sim) return -1;
  nimb_sim_read_req q{};
  q.file_id = file;
  for (uint32_t i = 0; i < elements; i++) {
    q.path[q.path_len++] = static_cast<uint8_t>(path[i]);
    q.path[q.path_len++] = static_cast<uint8_t>(path[i] >> 8);
  }
  int32_t sent = nexo_client_send_msg_sync(g_sim, NIMB_SIM_READ_TRANSPARENT, &q, sizeof q, r, sizeof *r, kRequestMs);
  return sent == 0 && r->resp.result == 0 && r->content_valid ? 0 : -1;
}

char digit(uint8_t n) { return static_cast<char>(n < 10 ? '0' + n : 'A' + n - 10); }

// EF IMSI: its length byte, the first digit in the high nibble of the
// first byte, then two digits a byte, low nibble first.
int sim_imsi(device_info_rec *rec) {
  const uint16_t path[] = {0x3F00, 0x7FFF};
  nimb_sim_read_resp r{};
  if (sim_read(0x6F07, path, 2, &r) != 0 || r.content_len < 9) return -1;
  char t[16];
  size_t n = 0;
  t[n++] = digit(r.content[1] >> 4);
  for (int i = 2; i < 9; i++) {
    t[n++] = digit(r.content[i] & 0x0F);
    if ((r.content[i] >> 4) == 0xF) break;
    t[n++] = digit(r.content[i] >> 4);
  }
  put_text(rec, t, n);
  return 0;
}

int sim_iccid(device_info_rec *rec) {
  const uint16_t path[] = {0x3F00};
  nimb_sim_read_resp r{};
  if (sim_read(0x2FE2, path, 1, &r) != 0) return -1;
  char t[2 * NIMB_SIM_CONTENT_MAX];
  size_t n = 0;
  for (uint32_t i = 0; i < r.content_len && i < NIMB_SIM_CONTENT_MAX; i++) {
    const uint8_t lo = r.content[i] & 0x0F, hi = r.content[i] >> 4;
    if (lo == 0xF) break;
    t[n++] = digit(lo);
    if (hi == 0xF) break;
    t[n++] = digit(hi);
  }
  if (!n) return -1;
  put_text(rec, t, n);
  return 0;
}

template <typename Resp>
bool nas_ask(uint32_t msg, Resp *r) {
  if (!g_nas) return false;
  *r = Resp{};
  const int32_t sent = nexo_client_send_msg_sync(g_nas, msg, nullptr, 0, r, sizeof *r, kRequestMs);
  if (sent != 0 || r->resp.result != 0)
    DS_LOG("ZUBO_DEVICE_INFO : network-access message 0x%x failed: %d result %d error %d", (unsigned)msg, (int)sent,
           (int)r->resp.result, (int)r->resp.error);
  return answered(sent, r);
}

int nas_int(uint8_t item, device_info_rec *rec) {
  uint8_t valid = 0;
  uint32_t v = 0;
  switch (item) {
  case DEVICE_INFO_SERVICE_STATE:
  case DEVICE_INFO_NETWORK_IND:
  case DEVICE_INFO_ROAMING:
  case DEVICE_INFO_LTE_OP_MODE: {
    di_nas_serving_resp r;
    if (!nas_ask(DI_NAS_GET_SERVING, &r)) return -1;
    if (item == DEVICE_INFO_ROAMING) {
      valid = r.roaming_valid;
      v = r.roaming;
    } else if (item == DEVICE_INFO_LTE_OP_MODE) {
      valid = r.lte_mode_valid;
      v = r.lte_mode;
    } else {
      valid = r.service_valid;
      v = r.service;
    }
    break;
  }
  case DEVICE_INFO_4G_SIG_STRENGTH:
  case DEVICE_INFO_SERVING_RSRQ: {
    nimb_nas_sig_resp r;
    if (!nas_ask(DI_NAS_GET_SIGNAL, &r)) return -1;
    valid = item == DEVICE_INFO_4G_SIG_STRENGTH ? r.lte_rssi_valid : r.lte_rsrq_valid;
    v = static_cast<uint32_t>(item == DEVICE_INFO_4G_SIG_STRENGTH ? r.lte_rssi : r.lte_rsrq);
    break;
  }
  case DEVICE_INFO_TIME_ZONE: {
    di_nas_time_zone_resp r;
    if (!nas_ask(DI_NAS_GET_TIME_ZONE, &r)) return -1;
    valid = r.time_zone_valid;
    v = r.time_zone;
    break;
  }
  default: {
    // The cell lists make the answer large: it is not kept on the stack.
    auto *cell = static_cast<nimb_nas_cell_loc_resp *>(sys_calloc(1, sizeof(nimb_nas_cell_loc_resp)));
    if (!cell) return -1;
    const nimb_nas_cell_loc_resp &r = *cell;
    const bool ok = nas_ask(DI_NAS_GET_CELL, cell);
    switch (ok ? item : 0xFF) {
    case DEVICE_INFO_BASE_STATION_ID: valid = r.base_station_valid, v = r.base_station; break;
    case DEVICE_INFO_TAC: valid = r.tac_valid, v = r.tac; break;
    case DEVICE_INFO_CELL_ID: valid = r.cell_id_valid, v = r.cell_id; break;
    case DEVICE_INFO_RCCS: valid = r.rrc_valid, v = r.rrc; break;
    case DEVICE_INFO_EMMS: valid = r.emm_valid, v = r.emm; break;
    case DEVICE_INFO_SERVING_PCI: valid = r.pci_valid, v = r.pci; break;
    case DEVICE_INFO_SERVING_EARFCN: valid = r.earfcn_valid, v = r.earfcn; break;
    case DEVICE_INFO_LAC: valid = r.lac_valid, v = r.lac; break;
    default: break;
    }
    sys_free(cell);
    if (!ok) return -1;
  }
  }
  if (!valid) return -1;
  // Signed quantities (the signal, RSRQ, the time zone) travel in 32 bits.
  put_int(rec, static_cast<int32_t>(v));
  return 0;
}

int nas_plmn(uint8_t item, device_info_rec *rec) {
  di_nas_serving_resp r;
  if (!nas_ask(DI_NAS_GET_SERVING, &r)) return -1;
  const bool mcc = item == DEVICE_INFO_MCC;
  if (!(mcc ? r.mcc_valid : r.mnc_valid)) return -1;
  const char *t = mcc ? r.mcc : r.mnc;
  put_text(rec, t, strnlen(t, DI_NAS_PLMN_MAX + 1));
  return 0;
}

// The number of the first 3GPP profile whose APN is the record's text:
// the list, then each profile's settings by number.
int wds_apn_profile(device_info_rec *rec) {
  if (!g_wds || rec->type != DEVICE_INFO_TYPE_TEXT) return -1;
  const char *apn = rec->value.text.text;
  const size_t apn_len = strnlen(apn, std::min<size_t>(rec->value.text.length, DEVICE_INFO_TEXT_MAX));
  nm_wds_list_profiles_req q{1, 0};
  auto *list = static_cast<nm_wds_profile_list_resp *>(sys_calloc(1, sizeof(nm_wds_profile_list_resp)));
  auto *settings = static_cast<nm_wds_profile_settings_resp *>(sys_calloc(1, sizeof(nm_wds_profile_settings_resp)));
  int rc = -1;
  if (list && settings &&
      nexo_client_send_msg_sync(g_wds, NM_WDS_LIST_PROFILES, &q, sizeof q, list, sizeof *list, kRequestMs) == 0 &&
      list->resp.result == 0 && list->list_valid) {
    for (uint32_t i = 0; i < list->list_len && i < NM_PROFILES_MAX && rc != 0; i++) {
      nm_wds_profile_settings_req s{{0, list->list[i].profile_index}};
      *settings = nm_wds_profile_settings_resp{};
      if (nexo_client_send_msg_sync(g_wds, NM_WDS_GET_PROFILE_SETTINGS, &s, sizeof s, settings, sizeof *settings,
                                    kRequestMs) != 0 ||
          settings->resp.result != 0 || !settings->settings.apn_valid)
        continue;
      if (strnlen(settings->settings.apn, sizeof settings->settings.apn) != apn_len ||
          memcmp(settings->settings.apn, apn, apn_len) != 0)
        continue;
      put_int(rec, list->list[i].profile_index);
      rc = 0;
    }
  }
  sys_free(list);
  sys_free(settings);
  return rc;
}

// The state of the card's last SIM or USIM application (types 1 and 2).
int sim_state(device_info_rec *rec) {
  if (!g_sim) return -1;
  nimb_sim_card_status_req q{};
  di_sim_card_status_resp r{};
  const int32_t sent = nexo_client_send_msg_sync(g_sim, NIMB_SIM_GET_CARD_STATUS, &q, sizeof q, &r, sizeof r, kRequestMs);
  if (sent != 0 || r.resp.result != 0 || !r.status_valid || !r.apps_valid) return -1;
  int state = -1;
  for (uint32_t i = 0; i < r.apps_len && i < DI_SIM_APPS_MAX; i++)
    if (r.apps[i].type == 1 || r.apps[i].type == 2) state = r.apps[i].state;
  if (state < 0) return -1;
  put_int(rec, state);
  return 0;
}

// The LwM2M network bearer of the preferred available system: LTE FDD 6
// (TDD 5), GSM 0, WCDMA 2.
int dsd_bearer(device_info_rec *rec) {
  if (!g_dsd) return -1;
  auto *r = static_cast<nm_dsd_status_resp *>(sys_calloc(1, sizeof(nm_dsd_status_resp)));
  if (!r) return -1;
  int rc = -1;
  if (nexo_client_send_msg_sync(g_dsd, NM_DSD_GET_SYSTEM_STATUS, nullptr, 0, r, sizeof *r, kRequestMs) == 0 &&
      r->resp.result == 0 && r->avail_sys_valid && r->avail_sys_len > 0) {
    const nm_ext_bearer &sys = r->avail_sys[0];
    switch (sys.technology) {
    case NM_DSD_TECH_LTE:
      rc = 0, put_int(rec, (sys.so_mask & NM_DSD_SO_LTE_FDD) ? 6 : (sys.so_mask & NM_DSD_SO_LTE_TDD) ? 5 : 6);
      break;
    case NM_DSD_TECH_GSM: rc = 0, put_int(rec, 0); break;
    case NM_DSD_TECH_WCDMA: rc = 0, put_int(rec, 2); break;
    default: break;
    }
  }
  sys_free(r);
  return rc;
}

// The system-selection preference items: a list of one value, or five
// for the acquisition order.
int sel_pref(uint8_t item, device_info_rec *rec) {
  di_nas_sys_sel_pref_resp r;
  if (!nas_ask(DI_NAS_GET_SYS_SEL_PREF, &r)) return -1;
  uint32_t values[5] = {};
  const uint32_t n = di_nas::sel_pref_values(r.pref, item, values);
  if (!n) return -1;
  rec->type = DEVICE_INFO_TYPE_LIST;
  memcpy(rec->value.list.values, values, sizeof values);
  rec->value.list.count = n;
  return 0;
}

// The PSM timer (the periodic update timer) and the active timer, seconds.
int psm_timer(uint8_t item, device_info_rec *rec) {
  if (!g_dms) return -1;
  dms_get_psm_config_resp r{};
  const int32_t sent = nexo_client_send_msg_sync(g_dms, DMS_GET_PSM_CONFIG, nullptr, 0, &r, sizeof r, kRequestMs);
  if (sent != 0 || r.resp.result != 0) return -1;
  const bool psm = item == DEVICE_INFO_PSM_TIMER;
  if (!(psm ? r.periodic_update_timer_valid : r.active_timer_valid)) return -1;
  put_int(rec, psm ? r.periodic_update_timer : r.active_timer);
  return 0;
}

// A record's values: a list's, or an integer as one.
uint32_t values_of(const device_info_rec *rec, uint32_t out[5]) {
  if (rec->type == DEVICE_INFO_TYPE_LIST) {
    const uint32_t n = rec->value.list.count < 5 ? rec->value.list.count : 5;
    memcpy(out, rec->value.list.values, n * sizeof(uint32_t));
    return n;
  }
  out[0] = static_cast<uint32_t>(rec->value.integer);
  return 1;
}

int set_item(uint8_t item, const device_info_rec *rec) {
  uint32_t values[5] = {};
  const uint32_t n = values_of(rec, values);
  if (item <= 46) {
    di_nas_sys_sel_pref q{};
    if (!g_nas || di_nas::sel_pref_request(item, n, values, &q) != 0) return DEVICE_INFO_ESOURCE;
    nm_std_resp r{};
    return answered(nexo_client_send_msg_sync(g_nas, DI_NAS_SET_SYS_SEL_PREF, &q, sizeof q, &r, sizeof r, kRequestMs), &r)
               ? DEVICE_INFO_OK
               : DEVICE_INFO_ESOURCE;
  }
  if (!g_dms) return DEVICE_INFO_ESOURCE;
  dms_psm_config q{};
  if (item == DEVICE_INFO_PSM_TIMER) {
    q.periodic_update_timer_valid = 1;
    q.periodic_update_timer = values[0];
  } else {
    q.active_timer_valid = 1;
    q.active_timer = values[0];
  }
  nm_std_resp r{};
  return answered(nexo_client_send_msg_sync(g_dms, DMS_SET_PSM_CONFIG, &q, sizeof q, &r, sizeof r, kRequestMs), &r)
             ? DEVICE_INFO_OK
             : DEVICE_INFO_ESOURCE;
}

int battery(uint8_t item, device_info_rec *rec) {
  uint8_t v = 0;
  if ((item == DEVICE_INFO_BATTERY_STATUS ? batt_charge_state_get(&v) : batt_level_get(&v)) != 0) return -1;
  put_int(rec, v);
  return 0;
}

// The calendar time less the uptime: the time set, else the item fails.
int last_power_on(device_info_rec *rec) {
  time_julian_type now{};
  time_get_julian(&now);
  const uint32_t up = static_cast<uint32_t>(time_get_uptime_ms() / 1000u);
  DS_LOG("up time :%u\n", up);
  if (now.year == 1980) return -1;
  char t[48];
  const uint32_t n = device_info_power_on_text(&now, up, t, sizeof t);
  DS_LOG("last power on :%s\n", t);
  put_text(rec, t, n);
  return 0;
}

int chip_id(device_info_rec *rec) {
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) != 0 || !h) return -1;
  char name[DEVICE_INFO_TEXT_MAX] = {};
  const int rc = ChipInfo_GetChipIdString(h, name, sizeof name);
  if (rc != 0) return -1;
  put_text(rec, name, strnlen(name, sizeof name));
  return 0;
}

bool supported(uint8_t item) {
  if (item > 50) return false;
  switch (item) {
  case 20:
  case 24:
  case 25:
  case 26:
  case 27:
  case 28:
  case 36:
  case 37:
  case 38:
  case 39:
  case 45:
  case 46: return false;
  default: return true;
  }
}

// The item's value from its source; -1 when the source gives nothing.
int read_item(uint8_t item, device_info_rec *rec) {
  switch (item) {
  case DEVICE_INFO_BUILD_ID: return dms_text(NIMB_DMS_GET_REVISION, rec);
  case DEVICE_INFO_IMEI: return dms_imei(rec);
  case DEVICE_INFO_IMSI: return sim_imsi(rec);
  case DEVICE_INFO_OS_VERSION: return dms_text(NIMB_DMS_GET_VERSION, rec);
  case DEVICE_INFO_MANUFACTURER: return dms_text(NIMB_DMS_GET_MANUFACTURER, rec);
  case DEVICE_INFO_MODEL: return dms_text(NIMB_DMS_GET_MODEL, rec);
  case DEVICE_INFO_MDN: return dms_text(NIMB_DMS_GET_MSISDN, rec);
  case DEVICE_INFO_BATTERY_STATUS:
  case DEVICE_INFO_BATTERY_LEVEL: return battery(item, rec);
  case DEVICE_INFO_ICCID: return sim_iccid(rec);
  case DEVICE_INFO_MCC:
  case DEVICE_INFO_MNC: return nas_plmn(item, rec);
  case DEVICE_INFO_LAST_POWER_ON: return last_power_on(rec);
  case DEVICE_INFO_CHIPID_STRING: return chip_id(rec);
  case DEVICE_INFO_APN_PROFILE_ID: return wds_apn_profile(rec);
  case DEVICE_INFO_SIM_STATE: return sim_state(rec);
  case DEVICE_INFO_NETWORK_BEARER: return dsd_bearer(rec);
  case DEVICE_INFO_CIOT_LTE_MODE_PREF:
  case DEVICE_INFO_LTE_M1_BAND_PREF:
  case DEVICE_INFO_LTE_NB1_BAND_PREF:
  case DEVICE_INFO_MODE_PREF:
  case DEVICE_INFO_RAT_ACQ_ORDER: return sel_pref(item, rec);
  case DEVICE_INFO_PSM_TIMER:
  case DEVICE_INFO_ACTIVE_TIMER: return psm_timer(item, rec);
  default: return nas_int(item, rec);
  }
}

void log_item(const device_info_rec *rec) {
  const char *t = rec->value.text.text;
  const long long v = static_cast<long long>(rec->value.integer);
  switch (rec->item_id) {
  case DEVICE_INFO_BUILD_ID: DS_LOG("Build id: %s", t); break;
  case DEVICE_INFO_IMEI: DS_LOG("IMEI: %s", t); break;
  case DEVICE_INFO_IMSI: DS_LOG("IMSI: %s", t); break;
  case DEVICE_INFO_OS_VERSION: DS_LOG("OS version: %s", t); break;
  case DEVICE_INFO_MANUFACTURER: DS_LOG("Manufacturer: %s", t); break;
  case DEVICE_INFO_MODEL: DS_LOG("Device Model id: %s", t); break;
  case DEVICE_INFO_ICCID: DS_LOG("ICCID: %s", t); break;
  case DEVICE_INFO_MDN: DS_LOG("MDN: %s", t); break;
  case DEVICE_INFO_CHIPID_STRING: DS_LOG("Chip id: %s", t); break;
  case DEVICE_INFO_4G_SIG_STRENGTH: DS_LOG("4G Signal Strength: %lld", v); break;
  case DEVICE_INFO_BASE_STATION_ID: DS_LOG("Base Station ID: %lld", v); break;
  case DEVICE_INFO_MCC: DS_LOG("MCC: %s", t); break;
  case DEVICE_INFO_MNC: DS_LOG("MNC: %s", t); break;
  case DEVICE_INFO_TAC: DS_LOG("TAC: %lld", v); break;
  case DEVICE_INFO_RCCS: DS_LOG("RCCS: %lld", v); break;
  case DEVICE_INFO_EMMS: DS_LOG("EMMS: %lld", v); break;
  case DEVICE_INFO_SERVING_PCI: DS_LOG("SERVING_PCI: %lld", v); break;
  case DEVICE_INFO_SERVING_RSRQ: DS_LOG("RSRQ: %lld", v); break;
  case DEVICE_INFO_SERVING_EARFCN: DS_LOG("SERVING_EARFCN: %lld", v); break;
  case DEVICE_INFO_ROAMING: DS_LOG("RoamStatus: %lld", v); break;
  case DEVICE_INFO_LAC: DS_LOG("LAC: %lld", v); break;
  case DEVICE_INFO_SIM_STATE: DS_LOG("Sim state: %d", static_cast<int>(v)); break;
  default:
    if (rec->type == DEVICE_INFO_TYPE_TEXT)
      DS_LOG("item %d: %s", static_cast<int>(rec->item_id), t);
    else
      DS_LOG("item %d: %lld", static_cast<int>(rec->item_id), v);
  }
}

}  // namespace

extern "C" uint32_t device_info_power_on_text(const time_julian_type *now, uint32_t up, char *out, uint32_t size) {
  int32_t second = now->second - static_cast<int32_t>(up % 60);
  int32_t minute = now->minute - static_cast<int32_t>(up / 60 % 60);
  int32_t hour = now->hour - static_cast<int32_t>(up / 3600 % 24);
  int32_t days = static_cast<int32_t>(up / 86400);
  if (second < 0) second += 60, minute--;
  if (minute < 0) minute += 60, hour--;
  if (hour < 0) hour += 24, days++;
  int32_t day = now->day, month = now->month, year = now->year;
  static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  while (days-- > 0) {
    if (--day > 0) continue;
    if (--month < 1) month = 12, year--;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  }
  const int n = snprintf(out, size, "%d-%d-%d %d:%d:%d", static_cast<int>(month), static_cast<int>(day),
                         static_cast<int>(year), static_cast<int>(hour), static_cast<int>(minute),
                         static_cast<int>(second));
  return n < 0 ? 0u : static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

extern "C" int device_info_notifiable(uint8_t item) {
  switch (item) {
  case 10:
  case 12:
  case 13:
  case 17:
  case 29:
  case 30:
  case 35:
  case 36:
  case 37:
  case 38:
  case 39:
  case 49: return 1;
  default: return 0;
  }
}

extern "C" void device_info_set_random(uint32_t (*random_u32)(void)) { g_random = random_u32 ? random_u32 : secure_random_u32; }

extern "C" void device_info_reset_state(void) {
  for (client_record *&c : g_clients) {
    if (c) sys_free(c);
    c = nullptr;
  }
  g_count = 0;
  memset(g_kernel, 0, sizeof g_kernel);
  g_nas = g_dms = g_sim = g_wds = g_dsd = 0;
  g_random = secure_random_u32;
}

extern "C" int zubo_Device_Info_Init(zubo_Device_Info_Hndl *handle) {
  net_lock_guard l(NET_LOCK_DEVINFO);
  if (!handle) return DEVICE_INFO_EINVAL;
  int slot = -1;
  for (uint32_t i = 0; i < DEVICE_INFO_MAX_CLIENTS && slot < 0; i++)
    if (!g_clients[i]) slot = static_cast<int>(i);
  if (slot < 0) return DEVICE_INFO_ENOSLOT;
  auto *c = static_cast<client_record *>(sys_calloc(1, sizeof(client_record)));
  if (!c) return DEVICE_INFO_ENOMEM;
  if (g_count == 0) clients_open();
  g_count++;
  zubo_Device_Info_Hndl h;
  do h = g_random();
  while (h == 0 || find_slot(h) >= 0);
  c->handle = h;
  g_clients[slot] = c;
  *handle = h;
  return DEVICE_INFO_OK;
}

extern "C" int zubo_Device_Info_Get2(zubo_Device_Info_Hndl handle, uint8_t item, device_info_rec *record) {
  {
    net_lock_guard l(NET_LOCK_DEVINFO);
    if (g_count == 0) {
      DS_LOG("zubo_Device_Info_Get2 : Not initialized \n");
      return DEVICE_INFO_EINIT;
    }
    if (!record) {
      DS_LOG("zubo_Device_Info_Get2 : Invalid param \n");
      return DEVICE_INFO_EINVAL;
    }
    if (find_slot(handle) < 0) {
      DS_LOG("zubo_Device_Info_Get2 : Invalid device info hndl\n");
      return DEVICE_INFO_EHNDL;
    }
  }
  // The sources are slow (the modem's answers): readers do not hold the
  // lock meanwhile.
  if (!supported(item)) return DEVICE_INFO_EINVAL;
  record->item_id = item;
  if (read_item(item, record) != 0) return DEVICE_INFO_ESOURCE;
  log_item(record);
  return DEVICE_INFO_OK;
}

extern "C" int zubo_Device_Info_Set(zubo_Device_Info_Hndl handle, uint8_t item, const device_info_rec *record) {
  {
    net_lock_guard l(NET_LOCK_DEVINFO);
    if (g_count == 0) {
      DS_LOG("zubo_Device_Info_Set : Not initialized \n");
      return DEVICE_INFO_EINIT;
    }
    if (find_slot(handle) < 0) {
      DS_LOG("zubo_Device_Info_Set : Invalid device info hndl\n");
      return DEVICE_INFO_EHNDL;
    }
  }
  if (!record) return DEVICE_INFO_ESOURCE;
  // The system-selection preference (40 to 46) and the power-saving timers
  // (47, 48): the modem's answer, without the lock.
  if (item >= 40 && item <= 48) return set_item(item, record);
  return DEVICE_INFO_EINVAL;
}

extern "C" int zubo_Device_Info_Set_Callback(zubo_Device_Info_Hndl handle, uint8_t item, zubo_Device_Info_Cb callback) {
  if (!callback) {
    DS_LOG("zubo_Device_Info_Set_Callback2 : Invalid param \n");
    return DEVICE_INFO_EINVAL;
  }
  net_lock_guard l(NET_LOCK_DEVINFO);
  const int slot = find_slot(handle);
  if (slot < 0) {
    DS_LOG("zubo_Device_Info_Get2 : Invalid device info hndl\n");
    return DEVICE_INFO_EHNDL;
  }
  if (device_info_notifiable(item)) g_clients[slot]->callback = callback;
  return DEVICE_INFO_OK;
}

extern "C" int zubo_Device_Info_Release(zubo_Device_Info_Hndl handle) {
  net_lock_guard l(NET_LOCK_DEVINFO);
  const int slot = find_slot(handle);
  if (slot < 0) {
    DS_LOG("zubo_Device_Info_Release2 : Invalid hndl \n");
    return DEVICE_INFO_EHNDL;
  }
  sys_free(g_clients[slot]);
  g_clients[slot] = nullptr;
  if (--g_count == 0) clients_close();
  return DEVICE_INFO_OK;
}

extern "C" int zubo_Device_Info_Reset(zubo_Device_Info_Hndl handle) {
  {
    net_lock_guard l(NET_LOCK_DEVINFO);
    if (find_slot(handle) < 0) {
      DS_LOG("zubo_Device_Info_Release2 : Invalid hndl \n");
      return DEVICE_INFO_EHNDL;
    }
  }
  sys_m_request_reset();
  return DEVICE_INFO_OK;
}

extern "C" int device_info_register_ind(uint8_t item, device_info_kernel_cb callback) {
  if (!device_info_notifiable(item) || !callback) return 0;
  net_lock_guard l(NET_LOCK_DEVINFO);
  for (const kernel_slot &s : g_kernel)
    if (s.active && s.callback == callback) return 0;
  for (kernel_slot &s : g_kernel)
    if (!s.active) {
      s.callback = callback;
      s.active = 1;
      return 0;
    }
  return 0;
}

extern "C" void device_info_notify_clients(const device_info_rec *record) {
  if (!record) return;
  kernel_slot slots[kKernelSlots];
  {
    net_lock_guard l(NET_LOCK_DEVINFO);
    memcpy(slots, g_kernel, sizeof slots);
  }
  for (const kernel_slot &s : slots) {
    if (!s.active || !s.callback) continue;
    auto *copy = static_cast<device_info_rec *>(sys_malloc(sizeof(device_info_rec)));
    if (!copy) {
      DS_LOG("ZUBO_LWM2M_LOG : kernel space memory allocation failure \n");
      return;
    }
    memcpy(copy, record, sizeof *copy);
    s.callback(copy);
    sys_free(copy);
  }
}

extern "C" void device_info_dispatch_ind(uint8_t value) {
  device_info_rec r{};
  r.item_id = DEVICE_INFO_NETWORK_IND;
  r.type = 0;
  r.value.raw[0] = value;
  device_info_notify_clients(&r);
}

namespace {

// Each client with a callback gets its own copy, made and freed here; a
// loaded application's callback (zubo_device_info_kcall.cpp) moves it into
// the application's region itself. The table is read under the lock and
// the callbacks run without it.
void notify_apps(const device_info_rec *record) {
  client_record copies[DEVICE_INFO_MAX_CLIENTS];
  uint32_t n = 0;
  {
    net_lock_guard l(NET_LOCK_DEVINFO);
    for (client_record *c : g_clients)
      if (c && c->callback) copies[n++] = *c;
  }
  for (uint32_t i = 0; i < n; i++) {
    auto *copy = static_cast<device_info_rec *>(sys_malloc(sizeof(device_info_rec)));
    if (!copy) {
      DS_LOG("ZUBO_LWM2M_LOG : kernel space memory allocation failure \n");
      return;
    }
    memcpy(copy, record, sizeof *copy);
    copies[i].callback(copies[i].handle, copy);
    sys_free(copy);
  }
}

}  // namespace

extern "C" void device_info_notify_app_clients(uint8_t value) {
  device_info_rec r{};
  r.item_id = DEVICE_INFO_NETWORK_IND;
  r.type = 0;
  r.value.raw[0] = value;
  notify_apps(&r);
}

extern "C" void device_info_notify_app_clients_ext(const device_info_rec *record) {
  if (record) notify_apps(record);
}

extern "C" const nexo_idl_service_object *nas_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = di_nas::kNas;
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}
