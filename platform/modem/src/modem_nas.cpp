// The modem's network access service (3). One service answers two
// clients' descriptions: the PSM test application's system information and
// the device-information API's requests.
//
// The system information (indication registration, the query and its
// indication) comes from "nas.lte", "nas.wcdma", "nas.gsm": a service
// status, 2 being full service, or "none" to leave the technology out; LTE
// has full service unless told otherwise. A change of one of these keys is
// sent as an indication to the clients that registered.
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
// Control: "nas" (OK N registrations R queries Q indications I: the
// device-information requests served, then the system information's).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "device_info_nexo.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "psm_nas.h"

namespace {

uint32_t g_served;
std::vector<modem_nexo_request> g_held;
modem_nexo_service *g_nas;
uint32_t g_queries, g_indications, g_registrations;

// The system information's messages, with the device-information ones as
// the description's parent.
const nexo_idl_service_object kNas = {6,
                                      1,
                                      NAS_SERVICE_ID,
                                      512,
                                      {2, 2, 1},
                                      {psm_nas::kReqs, psm_nas::kResps, psm_nas::kInds},
                                      &psm_nas::kTable,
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

nas_sys_info sys_info() {
  nas_sys_info info{};
  fill(&info.lte.srv, "nas.lte", "2");
  fill(&info.wcdma.srv, "nas.wcdma", "none");
  fill(&info.gsm.srv, "nas.gsm", "none");
  return info;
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
    nas_get_sys_info_resp r{};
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
  const nas_sys_info info = sys_info();
  if (modem_nexo_indicate(g_nas, NAS_SYS_INFO_IND, &info, sizeof info) > 0) g_indications++;
}

// The key's number, or false when it is left out.
bool number(const char *key, long fallback, uint32_t *out) {
  const std::string v = modem_scenario_get(key, std::to_string(fallback));
  if (v == "-") return false;
  *out = (uint32_t)strtol(v.c_str(), nullptr, 0);
  return true;
}

bool text(const char *key, const char *fallback, char *out, size_t max) {
  const std::string v = modem_scenario_get(key, fallback);
  if (v == "-") return false;
  strncpy(out, v.c_str(), max);
  out[max] = 0;
  return true;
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
  case DI_NAS_GET_SIGNAL: {
    di_nas_signal_resp r{};
    r.strength_valid = number("nas.signal", -85, &r.strength);
    r.rsrq_valid = number("nas.rsrq", -10, &r.rsrq);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case DI_NAS_GET_CELL: {
    di_nas_cell_resp r{};
    r.cell_id_valid = number("nas.cell_id", 0x1A2B3C, &r.cell_id);
    r.tac_valid = number("nas.tac", 0x10, &r.tac);
    r.lac_valid = number("nas.lac", 0x20, &r.lac);
    r.base_station_valid = number("nas.base_station", 0x1A2B, &r.base_station);
    r.pci_valid = number("nas.pci", 101, &r.pci);
    r.earfcn_valid = number("nas.earfcn", 6300, &r.earfcn);
    r.rrc_valid = number("nas.rrc", 1, &r.rrc);
    r.emm_valid = number("nas.emm", 10, &r.emm);
    modem_nexo_respond(svc, req, &r, sizeof r);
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
  for (const char *key : {"nas.lte", "nas.wcdma", "nas.gsm"}) modem_scenario_watch(key, sys_info_changed);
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
