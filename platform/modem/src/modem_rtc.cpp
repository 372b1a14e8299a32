// The modem as a client of the processor's RTC alarm service (234,
// instance 1): "rtc set SECONDS" and "rtc delete" send a request whose
// answer a later receive pass brings ("rtc last"); "rtc inds" counts the
// alarm indications heard and gives the last one's status.
#include <stdlib.h>

#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "nexo_rtc_service_v01.h"

namespace {

modem_nexo_client *g_client;
std::string g_last = "none";
uint32_t g_inds;
uint32_t g_ind_status;

modem_nexo_client *client() {
  if (g_client) return g_client;
  g_client = modem_nexo_client_open(&rtc_service_v01::kObject, NEXO_RTC_INSTANCE);
  if (!g_client) return nullptr;
  modem_nexo_client_on_indication(g_client, [](const modem_nexo_request &ind) {
    nexo_rtc_alarm_ind in{};
    if (ind.msg_id != NEXO_RTC_ALARM_IND || modem_nexo_client_decode_ind(g_client, ind, &in, sizeof in) != 0) return;
    g_inds++;
    g_ind_status = in.status;
  });
  return g_client;
}

std::string send(uint16_t msg_id, const void *req, uint32_t len) {
  modem_nexo_client *c = client();
  if (!c) return "ERROR no port";
  const int txn = modem_nexo_client_send(c, msg_id, req, len, [](int status, const modem_nexo_request &resp) {
    nexo_rtc_alarm_resp r{};
    if (status != 0) {
      g_last = std::to_string(resp.txn) + " gone";
      return;
    }
    if (modem_nexo_client_decode(g_client, resp, &r, sizeof r) != 0) {
      g_last = std::to_string(resp.txn) + " undecodable";
      return;
    }
    g_last = std::to_string(resp.txn) + " result " + std::to_string(r.result) + " status " + std::to_string(r.status);
  });
  if (txn < 0) return "ERROR no service";
  g_last = std::to_string(txn) + " pending";
  return "OK txn " + std::to_string(txn);
}

}  // namespace

// rtc set SECONDS | rtc delete | rtc last | rtc inds
std::string modem_rtc_command(const std::vector<std::string> &w) {
  if (w.size() == 3 && w[1] == "set") {
    char *end = nullptr;
    const unsigned long v = strtoul(w[2].c_str(), &end, 0);
    if (w[2].empty() || *end || v > 0xFFFFFFFFul) return "ERROR seconds";
    nexo_rtc_set_alarm_req req{(uint32_t)v};
    return send(NEXO_RTC_SET_ALARM, &req, sizeof req);
  }
  if (w.size() == 2 && w[1] == "delete") return send(NEXO_RTC_DELETE_ALARM, nullptr, 0);
  if (w.size() == 2 && w[1] == "last") return "OK " + g_last;
  if (w.size() == 2 && w[1] == "inds")
    return "OK inds " + std::to_string(g_inds) + " status " + std::to_string(g_ind_status);
  return "ERROR commands: rtc set SECONDS | rtc delete | rtc last | rtc inds";
}
