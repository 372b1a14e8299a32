// The modem's data-system service (42) for the IoT application: the
// available systems come from "dsd.systems", rows "TECH/RAT/SO_MASK;..."
// with the preferred first (TECH 3 LTE, 2 GSM, 1 WCDMA; unset: one LTE FDD
// system, "3/0/0x1000"; "none": no system). The registration is answered;
// a change of "dsd.systems" is sent as a system-status indication to every
// client that has asked the service something.
// Control: "dsd" (OK N indications I: the requests served, the indications sent).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "netmgr_nexo_msgs.h"

namespace {

modem_nexo_service *g_dsd;
uint32_t g_served, g_indications;

// The systems of "dsd.systems" into the answer's list.
template <typename Out>
void systems(Out *out) {
  const std::string v = modem_scenario_get("dsd.systems", "3/0/0x1000");
  out->avail_sys_valid = v != "none";
  size_t at = 0;
  while (out->avail_sys_valid && at < v.size() && out->avail_sys_len < NM_DSD_SYSTEMS_MAX) {
    const size_t end = std::min(v.find(';', at), v.size());
    const std::string row = v.substr(at, end - at);
    char *p = nullptr;
    nm_ext_bearer &s = out->avail_sys[out->avail_sys_len++];
    s.technology = (int32_t)strtol(row.c_str(), &p, 0);
    s.rat = *p == '/' ? (uint32_t)strtoul(p + 1, &p, 0) : 0;
    s.so_mask = *p == '/' ? strtoull(p + 1, &p, 0) : 0;
    at = end + 1;
  }
}

void on_dsd(modem_nexo_service *svc, const modem_nexo_request &req) {
  g_served++;
  switch (req.msg_id) {
  case NM_DSD_SYSTEM_STATUS_REGISTER: {
    nm_dsd_register_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    const nm_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_DSD_GET_SYSTEM_STATUS: {
    nm_dsd_status_resp r{};
    systems(&r);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
}

}  // namespace

void modem_dsd_start(void) {
  g_dsd = modem_nexo_service_add(&nm_msgs::kDsd, 0, on_dsd);
  if (!g_dsd) {
    fprintf(stderr, "modem: the data-system service has no port\n");
    return;
  }
  modem_scenario_watch("dsd.systems", [](const std::string &) {
    nm_dsd_status_ind ind{};
    systems(&ind);
    if (modem_nexo_indicate(g_dsd, NM_DSD_SYSTEM_STATUS_IND, &ind, sizeof ind) > 0) g_indications++;
  });
}

std::string modem_dsd_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: dsd";
  return "OK " + std::to_string(g_served) + " indications " + std::to_string(g_indications);
}
