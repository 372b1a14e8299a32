// The data services' operations: the data system's bearer, the WDS 3GPP
// profiles and the APN connection profiles.
#include "iotapp_nexo_internal.h"

#include <stdlib.h>
#include <string.h>

using namespace iotapp_nexo_impl;

namespace iotapp_nexo_impl {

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

}  // namespace iotapp_nexo_impl

namespace {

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
