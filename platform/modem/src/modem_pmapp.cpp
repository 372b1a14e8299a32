// The modem's PMIC application service (service 17): the processor's VBUS
// detection reports each VBUS change to it (0x0027). "pmapp" shows how many
// reports came and the last level.
#include <stdio.h>

#include <string>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "pmapp_vbus.h"

namespace {
uint32_t g_reports;
int g_last_vbus = -1;  // -1 until a report carries the level

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id != PMAPP_VBUS_REPORT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  pmapp_vbus_report_req in{};
  const bool decoded = modem_nexo_decode(svc, req, &in, sizeof in) == 0;
  // Taken out of the request at once: GCC -O3 otherwise warns of a dangling
  // pointer to it after the calls below.
  const int level = in.vbus_valid ? in.vbus : -1;
  if (!decoded || level > 1) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  g_reports++;
  if (level >= 0) g_last_vbus = level;
  const pmapp_vbus_report_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}
}  // namespace

void modem_pmapp_start(void) {
  if (!modem_nexo_service_add(&pmapp_vbus::kService, 0, on_request))
    fprintf(stderr, "modem: the PMIC application service has no port\n");
}

// "pmapp": OK reports N vbus V (V "-" before any level came).
std::string modem_pmapp_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: pmapp";
  return "OK reports " + std::to_string(g_reports) + " vbus " + (g_last_vbus < 0 ? "-" : std::to_string(g_last_vbus));
}
