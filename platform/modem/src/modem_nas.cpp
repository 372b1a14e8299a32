// The modem's network access service (3) for the PSM test application: the
// system information from the scenario ("nas.lte", "nas.wcdma", "nas.gsm":
// a service status, 2 being full service; "none" leaves the technology out;
// LTE has full service unless told otherwise), answered to a query and sent
// as an indication to the registered clients whenever one of the keys
// changes ("scenario set nas.lte 0").
#include <stdio.h>
#include <stdlib.h>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "psm_nas.h"

namespace {

modem_nexo_service *g_svc;
uint32_t g_queries, g_indications, g_registrations;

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

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case NAS_INDICATION_REGISTER: {
    nas_indication_register_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    if (in.sys_info_valid && in.sys_info) g_registrations++;
    const nas_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NAS_GET_SYS_INFO: {
    nas_get_sys_info_resp r{};
    r.info = sys_info();
    g_queries++;
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

void changed(const std::string &) {
  if (!g_svc) return;
  const nas_sys_info info = sys_info();
  if (modem_nexo_indicate(g_svc, NAS_SYS_INFO_IND, &info, sizeof info) > 0) g_indications++;
}

}  // namespace

void modem_nas_start(void) {
  g_svc = modem_nexo_service_add(&psm_nas::kService, 0, on_request);
  if (!g_svc) {
    fprintf(stderr, "modem: the network access service has no port\n");
    return;
  }
  for (const char *key : {"nas.lte", "nas.wcdma", "nas.gsm"}) modem_scenario_watch(key, changed);
}

// "nas": what the service answered and sent.
std::string modem_nas_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: nas";
  return "OK registrations " + std::to_string(g_registrations) + " queries " + std::to_string(g_queries) +
         " indications " + std::to_string(g_indications);
}
