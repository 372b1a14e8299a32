// The PSM part of the modem's device-management service (one service with
// the identity part of modem_dms.cpp, whose requests it sees first): the PSM
// configuration, capability and operating mode from the scenario ("psm.*"
// keys), the active time the daemon sets, and the enter-PSM request, which
// the modem answers with its PSM status indication ("psm.enter_answer":
// entered, rejected or none). A set's active and periodic update timers are
// kept in "psm.active_timer" and "psm.tau" and read back (unset: absent),
// its enabled flag in "psm.enabled". The operating mode the system family
// sets is kept in "psm.oprt_mode" and reported to the clients that asked
// for operating-mode reports. The control line "psm" shows what the daemon
// asked and how many mode sets came; "psm status ..." and "psm config ..."
// send indications.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "nimb_info_nexo.h"
#include "nimb_sys.h"
#include "nimb_sys_nexo.h"
#include "psm_dms.h"

namespace {

modem_nexo_service *g_svc;
uint32_t g_enters, g_last_duration, g_last_status, g_active_timer, g_active_sets, g_mode_sets;
bool g_last_duration_valid;

bool has(const char *key) { return !modem_scenario_get(key).empty(); }
uint32_t number(const char *key, uint32_t fallback) { return (uint32_t)modem_scenario_number(key, fallback); }

void psm_status(uint32_t status, bool reason_valid, uint32_t reason, bool tau_valid, uint32_t tau) {
  dms_psm_status_ind ind{};
  ind.status = status;
  ind.reason_valid = reason_valid;
  ind.reason = reason;
  ind.periodic_update_timer_valid = tau_valid;
  ind.periodic_update_timer = tau;
  modem_nexo_indicate(g_svc, DMS_PSM_STATUS_IND, &ind, sizeof ind);
}

void respond_ok(modem_nexo_service *svc, const modem_nexo_request &req) {
  const dms_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

// The service's description: the PSM messages, then the identity ones.
const nexo_idl_service_object kDms = {6,
                                      1,
                                      DMS_SERVICE_ID,
                                      512,
                                      {9, 9, 3},
                                      {psm_dms::kReqs, psm_dms::kResps, psm_dms::kInds},
                                      &psm_dms::kTables,
                                      0,
                                      &nimb_info_idl::kDms};

bool is_psm(uint16_t id) {
  if (id == NIMB_DMS_SET_OPERATING_MODE) return true;
  for (const auto &e : psm_dms::kReqs)
    if (e.message_id == id) return true;
  return false;
}

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case DMS_SET_EVENT_REPORT:
  case DMS_INDICATION_REGISTER: respond_ok(svc, req); return;
  case DMS_GET_OPERATING_MODE: {
    dms_get_operating_mode_resp r{};
    r.oprt_mode = number("psm.oprt_mode", 0);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_DMS_SET_OPERATING_MODE: {
    nimb_dms_set_operating_mode_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    // An offline modem only leaves by a reset; shutting down is the
    // modem's own business; the rest are modes it knows.
    const uint32_t now = number("psm.oprt_mode", 0);
    const uint32_t to = in.oprt_mode;
    if (to == NIMB_DMS_OPRT_SHUTTING_DOWN || to > NIMB_DMS_OPRT_MODE_ONLY_LOW_POWER ||
        (now == NIMB_SYS_MODE_OFFLINE && to != NIMB_SYS_MODE_RESET && to != now)) {
      modem_nexo_respond_error(svc, req, NIMB_NEXO_ERR_INVALID_TRANSITION);
      return;
    }
    g_mode_sets++;
    modem_scenario_set("psm.oprt_mode", std::to_string(to));
    respond_ok(svc, req);
    // Clients that asked for operating-mode reports (the PSM daemon) hear
    // of the change.
    if (to != now) {
      dms_event_report_ind ind{};
      ind.oprt_mode_valid = 1;
      ind.oprt_mode = to;
      modem_nexo_indicate(svc, DMS_SET_EVENT_REPORT, &ind, sizeof ind);
    }
    return;
  }
  case DMS_GET_PSM_CONFIG: {
    dms_get_psm_config_resp r{};
    r.psm_enabled_valid = 1;
    r.psm_enabled = (uint8_t)number("psm.enabled", 1);
    r.threshold_valid = 1;
    r.threshold = number("psm.threshold", 600);
    r.oos_duration_valid = has("psm.oos_duration");
    r.oos_duration = number("psm.oos_duration", 0);
    r.randomization_window_valid = 1;
    r.randomization_window = number("psm.randomization_window", 0);
    r.bootup_adjustment_valid = has("psm.bootup_adjustment");
    r.bootup_adjustment = number("psm.bootup_adjustment", 0);
    // The timers a set stored (the device information reads them).
    r.active_timer_valid = has("psm.active_timer");
    r.active_timer = number("psm.active_timer", 0);
    r.periodic_update_timer_valid = has("psm.tau");
    r.periodic_update_timer = number("psm.tau", 0);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DMS_GET_CAPABILITY: {
    dms_get_capability_resp r{};
    r.psm_version_valid = 1;
    r.psm_version = number("psm.capability", 1);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DMS_SET_PSM_CONFIG: {
    dms_psm_config in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    if (in.active_timer_valid) {
      g_active_timer = in.active_timer;
      g_active_sets++;
      modem_scenario_set("psm.active_timer", std::to_string(in.active_timer));
    }
    if (in.periodic_update_timer_valid) modem_scenario_set("psm.tau", std::to_string(in.periodic_update_timer));
    // The PSM family's switch; the configuration is read back from the
    // same key.
    if (in.psm_enabled_valid) modem_scenario_set("psm.enabled", std::to_string(in.psm_enabled ? 1 : 0));
    respond_ok(svc, req);
    return;
  }
  case DMS_ENTER_PSM: {
    dms_enter_psm_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    g_enters++;
    g_last_duration_valid = in.duration_valid != 0;
    g_last_duration = in.duration;
    g_last_status = in.status;
    respond_ok(svc, req);
    const std::string answer = modem_scenario_get("psm.enter_answer", "entered");
    if (in.status != 1 || answer == "none") return;
    if (answer == "rejected") psm_status(DMS_PSM_STATUS_REJECTED, true, number("psm.reject_reason", 2), false, 0);
    else psm_status(DMS_PSM_STATUS_ENTERED, false, 0, false, 0);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

bool parse(const std::string &s, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

}  // namespace

const nexo_idl_service_object *modem_psm_dms_object(void) { return &kDms; }

void modem_psm_attach(modem_nexo_service *dms) { g_svc = dms; }

bool modem_psm_dms_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (!is_psm(req.msg_id)) return false;
  on_request(svc, req);
  return true;
}

// psm | psm status STATUS [reason R] [tau T] | psm config enabled 0|1 [active A] [tau T]
std::string modem_psm_command(const std::vector<std::string> &w) {
  static const char kUsage[] =
      "ERROR commands: psm | psm status STATUS [reason R] [tau T] | psm config enabled 0|1 [active A] [tau T]";
  if (w.size() == 1) {
    char b[160];
    snprintf(b, sizeof b, "OK enters %u duration %s%u status %u active %u sets %u clients %u mode sets %u", g_enters,
             g_last_duration_valid ? "" : "-", g_last_duration, g_last_status, g_active_timer, g_active_sets,
             g_svc ? modem_nexo_client_count(g_svc) : 0, g_mode_sets);
    return b;
  }
  if (!g_svc) return "ERROR no service";
  uint32_t status = 0, reason = 0, tau = 0;
  if (w[1] == "status" && w.size() >= 3 && parse(w[2], &status)) {
    bool has_reason = false, has_tau = false;
    for (size_t i = 3; i + 1 < w.size(); i += 2) {
      if (w[i] == "reason" && parse(w[i + 1], &reason)) has_reason = true;
      else if (w[i] == "tau" && parse(w[i + 1], &tau)) has_tau = true;
      else return kUsage;
    }
    if ((w.size() - 3) % 2) return kUsage;
    dms_psm_status_ind ind{};
    ind.status = status;
    ind.reason_valid = has_reason;
    ind.reason = reason;
    ind.periodic_update_timer_valid = has_tau;
    ind.periodic_update_timer = tau;
    return "OK sent " + std::to_string(modem_nexo_indicate(g_svc, DMS_PSM_STATUS_IND, &ind, sizeof ind));
  }
  uint32_t enabled = 0;
  if (w[1] == "config" && w.size() >= 4 && w.size() % 2 == 0 && w[2] == "enabled" && parse(w[3], &enabled) &&
      enabled <= 1) {
    dms_psm_config ind{};
    // The timers a changed configuration reports, as the scenario then holds.
    for (size_t i = 4; i + 1 < w.size(); i += 2) {
      uint32_t v = 0;
      if (!parse(w[i + 1], &v)) return kUsage;
      if (w[i] == "active") ind.active_timer_valid = 1, ind.active_timer = v;
      else if (w[i] == "tau") ind.periodic_update_timer_valid = 1, ind.periodic_update_timer = v;
      else return kUsage;
    }
    modem_scenario_set("psm.enabled", std::to_string(enabled));
    if (ind.active_timer_valid) modem_scenario_set("psm.active_timer", std::to_string(ind.active_timer));
    if (ind.periodic_update_timer_valid) modem_scenario_set("psm.tau", std::to_string(ind.periodic_update_timer));
    ind.psm_enabled_valid = 1;
    ind.psm_enabled = (uint8_t)enabled;
    return "OK sent " + std::to_string(modem_nexo_indicate(g_svc, DMS_PSM_CONFIG_CHANGE_IND, &ind, sizeof ind));
  }
  return kUsage;
}
