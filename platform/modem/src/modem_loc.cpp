// The modem's location service (80) for the GNSS API: registrations and
// stops are taken, and each fix start is answered with a position report of
// its session from the scenario ("gnss.latitude", "gnss.longitude", in
// degrees; none while "gnss.fix" is 0).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "nimb_gnss_nexo.h"

namespace {

uint32_t g_starts, g_reports;

void put_double(uint8_t *b, uint32_t at, double v) { memcpy(b + at, &v, sizeof v); }

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const nimb_nexo_std_resp ok{0, 0};
  switch (req.msg_id) {
  case NIMB_LOC_REG_EVENTS:
  case NIMB_LOC_STOP: modem_nexo_respond(svc, req, &ok, sizeof ok); return;
  case NIMB_LOC_START: {
    nimb_loc_start_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    g_starts++;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    if (modem_scenario_number("gnss.fix", 1) == 0) return;
    nimb_loc_report_ind r{};
    r.bytes[4] = in.bytes[0];  // the session
    r.bytes[5] = 1;
    put_double(r.bytes, 8, atof(modem_scenario_get("gnss.latitude", "51.5").c_str()));
    r.bytes[16] = 1;
    put_double(r.bytes, 24, atof(modem_scenario_get("gnss.longitude", "-0.12").c_str()));
    if (modem_nexo_indicate_to(svc, req.client, NIMB_LOC_POSITION_REPORT, &r, sizeof r) == 1) g_reports++;
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
  }
}

}  // namespace

void modem_loc_start(void) {
  if (!modem_nexo_service_add(&nimb_loc_idl::kLoc, 0, on_request))
    fprintf(stderr, "modem: the location service has no port\n");
}

// "loc": the fix starts and the reports sent.
std::string modem_loc_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: loc";
  return "OK starts " + std::to_string(g_starts) + " reports " + std::to_string(g_reports);
}
