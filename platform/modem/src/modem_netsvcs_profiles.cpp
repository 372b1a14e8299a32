// The modem's 3GPP profiles as WDS serves them: the network manager's reads,
// changes, creations and list, and the IoT application's APN profiles, search
// and state query in its own shapes. Every change goes to the running copy.
#include "modem_netsvcs_internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace modem_netsvcs_impl {

std::vector<profile> g_profiles;
bool g_profiles_read;

std::vector<profile> &profiles() {
  if (g_profiles_read) return g_profiles;
  g_profiles_read = true;
  std::istringstream in(modem_scenario_get("wds.profiles", "1,,0 2,,0 3,,0 4,,0 5,,0 6,,0"));
  for (std::string w; in >> w && g_profiles.size() < NM_PROFILES_MAX;) {
    const size_t a = w.find(','), b = w.find(',', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    profile p;
    p.index = (uint8_t)strtoul(w.c_str(), nullptr, 10);
    p.apn = w.substr(a + 1, b - a - 1).substr(0, NM_APN_MAX);
    char *end = nullptr;
    p.pdp_type = (uint32_t)strtoul(w.c_str() + b + 1, &end, 10);
    if (*end == ',') p.number = (int)strtoul(end + 1, nullptr, 10);
    p.pdp_context = p.index;
    if (p.index) g_profiles.push_back(p);
  }
  std::sort(g_profiles.begin(), g_profiles.end(), [](const profile &x, const profile &y) { return x.index < y.index; });
  return g_profiles;
}

profile *profile_numbered(uint32_t index) {
  for (profile &p : profiles())
    if (p.index == index) return &p;
  return nullptr;
}

// The IP family a call on the profile takes: the list's IP type.
uint32_t family_of(uint32_t pdp_type) {
  switch (pdp_type) {
  case 2: return 6;
  case 3: return 10;
  case 4: return 0;
  default: return 4;
  }
}

std::string text_of(const char *field, size_t max) { return std::string(field, strnlen(field, max)); }

// The entry's profile when its number, APN and IP type still match.
profile *profile_of_key(const nm_profile_key &k) {
  profile *p = profile_numbered(k.profile_index);
  if (!p || p->apn != text_of(k.apn, NM_APN_MAX) || family_of(p->pdp_type) != k.ip_type) return nullptr;
  return p;
}

void put(char *out, size_t size, const std::string &text) {
  const size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The settings a read answers: never the password.
void settings_of(const profile &p, nm_profile_settings &s) {
  s.apn_valid = 1;
  put(s.apn, sizeof s.apn, p.apn);
  s.pdp_type_valid = 1;
  s.pdp_type = p.pdp_type;
  s.pdp_context_valid = 1;
  s.pdp_context = p.pdp_context;
  s.apn_class_valid = 1;
  s.apn_class = p.apn_class;
  s.apn_disabled_valid = 1;
  s.apn_disabled = p.apn_disabled;
  s.username_valid = !p.username.empty();
  put(s.username, sizeof s.username, p.username);
  s.auth_type_valid = 1;
  s.auth_type = p.auth_type;
  s.profile_name_valid = !p.name.empty();
  put(s.profile_name, sizeof s.profile_name, p.name);
  s.profile_number_valid = p.number >= 0;
  s.profile_number = (uint8_t)(p.number >= 0 ? p.number : 0);
}

void apply(profile &p, const nm_profile_settings &s) {
  if (s.apn_valid) p.apn = text_of(s.apn, NM_APN_MAX);
  if (s.pdp_type_valid) p.pdp_type = s.pdp_type;
  if (s.pdp_context_valid) p.pdp_context = s.pdp_context;
  if (s.apn_class_valid) p.apn_class = s.apn_class;
  if (s.apn_disabled_valid) p.apn_disabled = s.apn_disabled;
  if (s.username_valid) p.username = text_of(s.username, NM_TEXT_MAX);
  if (s.password_valid) p.password = text_of(s.password, NM_TEXT_MAX);
  if (s.auth_type_valid) p.auth_type = s.auth_type;
  if (s.profile_name_valid) p.name = text_of(s.profile_name, NM_PROFILE_NAME_MAX);
  if (s.profile_number_valid) p.number = s.profile_number;
}

template <typename Resp>
void respond_no_profile(modem_nexo_service *svc, const modem_nexo_request &req, Resp &out) {
  out.resp = {1, NM_ERR_EXTENDED};
  out.ext_error_valid = 1;
  out.ext_error = NM_EXT_ERR_NO_PROFILE;
  modem_nexo_respond(svc, req, &out, sizeof out);
}

// The IoT application's APN profiles: a creation (its PDP type, APN,
// credentials and disabled flag), a change of the profile of an index, a
// new APN name for the profile of an index.
void iot_apn_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  nm_wds_ext_error_resp out{};
  const auto texts = [](profile &p, uint8_t apn_valid, const char *apn, uint8_t disabled_valid, uint8_t disabled,
                        uint8_t auth_valid, uint8_t auth, uint8_t user_valid, const char *user, uint8_t pass_valid,
                        const char *pass) {
    if (apn_valid) p.apn = text_of(apn, NM_APN_MAX);
    if (disabled_valid) p.apn_disabled = disabled;
    if (auth_valid) p.auth_type = auth;
    if (user_valid) p.username = text_of(user, NM_TEXT_MAX);
    if (pass_valid) p.password = text_of(pass, NM_TEXT_MAX);
  };
  switch (req.msg_id) {
  case NM_WDS_CREATE_APN_PROFILE: {
    auto in = std::make_unique<nm_wds_create_apn_req>();
    if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                                in.get(), sizeof *in) != 0)
      break;
    std::vector<profile> &all = profiles();
    if (all.size() >= NM_PROFILES_MAX) {
      out.resp = {1, NM_ERR_EXTENDED};
      out.ext_error_valid = 1;
      out.ext_error = 1;  // no room for another profile
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    profile p;
    p.index = (uint8_t)(all.empty() ? 1 : all.back().index + 1);
    p.pdp_context = p.index;
    p.pdp_type = in->pdn_code;
    texts(p, in->apn_valid, in->apn, in->disabled_valid, in->disabled, in->auth_valid, in->auth, in->username_valid,
          in->username, in->password_valid, in->password);
    all.push_back(p);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_MODIFY_APN_PROFILE: {
    auto in = std::make_unique<nm_wds_modify_apn_req>();
    if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                                in.get(), sizeof *in) != 0)
      break;
    profile *p = profile_numbered(in->profile_index);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    if (in->pdn_code_valid) p->pdp_type = in->pdn_code;
    texts(*p, in->apn_valid, in->apn, in->disabled_valid, in->disabled, in->auth_valid, in->auth, in->username_valid,
          in->username, in->password_valid, in->password);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_UPDATE_APN_NAME: {
    nm_wds_update_apn_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    profile *p = profile_numbered(in.number);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    if (in.apn_valid) p->apn = text_of(in.apn, NM_APN_MAX);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  default: break;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

// The IoT application's answers are in its own shapes; a scenario may cut
// them short, as a modem that sent a broken message would.
void iot_respond(modem_nexo_service *svc, const modem_nexo_request &req, const void *out, uint32_t len) {
  if (!modem_scenario_number("wds.apn.malformed", 0)) {
    modem_nexo_respond_as(svc, &m::kWdsIot, req, out, len);
    return;
  }
  uint32_t max = 0, n = 0;
  std::vector<uint8_t> body;
  if (nexo_idl_get_max_message_len(&m::kWdsIot, NEXO_IDL_RESPONSE, req.msg_id, &max) == 0) body.resize(max);
  if (body.empty() ||
      nexo_idl_message_encode(&m::kWdsIot, NEXO_IDL_RESPONSE, req.msg_id, out, len, body.data(), max, &n) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  body.resize(n ? n - 1 : 0);
  modem_nexo_respond_body(svc, req, body);
}

// The search: every 3GPP profile with its PDN code, APN and number.
void iot_find_profiles(modem_nexo_service *svc, const modem_nexo_request &req) {
  nm_wds_find_apn_req in{};
  if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                              &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  auto out = std::make_unique<nm_wds_find_apn_resp>();
  out->list_valid = 1;
  if (in.profile_type == 0)
    for (const profile &p : profiles()) {
      if (out->list_len >= NM_APN_PROFILES_MAX) break;
      nm_apn_profile_entry &e = out->list[out->list_len++];
      e.pdn_code = p.pdp_type;
      put(e.apn, sizeof e.apn, p.apn);
      e.profile_index = p.index;
    }
  iot_respond(svc, req, out.get(), sizeof *out);
}

// The query: the profile of the APN with the PDN code named, else an IPv4v6
// one that carries the single family named.
void iot_profile_state(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_wds_apn_state_req>();
  if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                              in.get(), sizeof *in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  const std::string apn = in->apn_valid ? text_of(in->apn, NM_APN_MAX) : "";
  const profile *exact = nullptr, *covering = nullptr;
  for (const profile &p : profiles()) {
    if (p.apn != apn) continue;
    if (p.pdp_type == in->pdn_code && !exact) exact = &p;
    if (p.pdp_type == 3 && (in->pdn_code == 0 || in->pdn_code == 2) && !covering) covering = &p;
  }
  const profile *p = exact ? exact : covering;
  nm_wds_apn_state_resp out{};
  if (!p) {
    out.resp = {1, NM_ERR_EXTENDED};
    out.ext_error_valid = 1;
    out.ext_error = NM_EXT_ERR_NO_PROFILE;
  } else {
    out.disabled_valid = 1;
    out.disabled = p->apn_disabled;
  }
  iot_respond(svc, req, &out, sizeof out);
}

void profile_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case NM_WDS_LIST_PROFILES:
  case NM_WDS_GET_PROFILE_LIST: {
    if (req.msg_id == NM_WDS_FIND_APN_PROFILES && !req.body.empty()) {
      iot_find_profiles(svc, req);
      return;
    }
    if (req.msg_id == NM_WDS_LIST_PROFILES) {
      nm_wds_list_profiles_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
      // Only the 3GPP profiles are kept: another type lists none.
      if (in.profile_type_valid && in.profile_type != 0) {
        auto none = std::make_unique<nm_wds_profile_list_resp>();
        none->list_valid = 1;
        modem_nexo_respond(svc, req, none.get(), sizeof *none);
        return;
      }
    }
    auto out = std::make_unique<nm_wds_profile_list_resp>();
    out->list_valid = 1;
    for (const profile &p : profiles()) {
      nm_profile_key &k = out->list[out->list_len++];
      k.profile_index = p.index;
      put(k.apn, sizeof k.apn, p.apn);
      k.ip_type = family_of(p.pdp_type);
    }
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  case NM_WDS_GET_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_BY_APN: {
    profile *p = nullptr;
    if (req.msg_id == NM_WDS_GET_PROFILE_SETTINGS) {
      nm_wds_profile_settings_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
      if (in.id.profile_type == 0) p = profile_numbered(in.id.profile_index);
    } else {
      auto in = std::make_unique<nm_wds_profile_by_apn_req>();
      if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
        iot_profile_state(svc, req);
        return;
      }
      p = profile_of_key(in->key);
    }
    auto out = std::make_unique<nm_wds_profile_settings_resp>();
    if (!p) {
      respond_no_profile(svc, req, *out);
      return;
    }
    settings_of(*p, out->settings);
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  case NM_WDS_MODIFY_PROFILE_BY_APN: {
    auto in = std::make_unique<nm_wds_modify_profile_req>();
    // The IoT application's change of an APN profile shares the id: its
    // profile is a bare index, not a list entry.
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
      iot_apn_request(svc, req);
      return;
    }
    nm_wds_ext_error_resp out{};
    profile *p = profile_of_key(in->key);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    apply(*p, in->settings);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_MODIFY_PROFILE_SETTINGS: {
    auto in = std::make_unique<nm_wds_modify_settings_req>();
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) break;
    nm_wds_ext_error_resp out{};
    profile *p = in->id.profile_type == 0 ? profile_numbered(in->id.profile_index) : nullptr;
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    apply(*p, in->settings);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_CREATE_PROFILE: {
    nm_wds_create_profile_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    nm_wds_create_profile_resp out{};
    std::vector<profile> &all = profiles();
    if (in.profile_type != 0 || all.size() >= NM_PROFILES_MAX) {
      out.resp = {1, NM_ERR_EXTENDED};
      out.ext_error_valid = 1;
      out.ext_error = 1;  // no room for another profile
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    profile p;
    p.index = (uint8_t)(all.empty() ? 1 : all.back().index + 1);
    p.pdp_context = in.pdp_context_valid ? in.pdp_context : p.index;
    if (in.apn_class_valid) p.apn_class = in.apn_class;
    all.push_back(p);
    out.profile_valid = 1;
    out.profile = {0, p.index};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_LTE_ATTACH_PARAMS: {
    auto out = std::make_unique<nm_wds_attach_params_resp>();
    const std::string apn = modem_scenario_get("wds.attach_apn");
    if (!apn.empty()) {
      out->apn_valid = out->ip_type_valid = 1;
      put(out->apn, sizeof out->apn, apn);
      out->ip_type = 4;
    }
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

}  // namespace modem_netsvcs_impl
