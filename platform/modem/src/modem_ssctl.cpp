// The modem's side of subsystem control: its own service, which the
// processor's system monitor tells of a shutdown or asks for a hibernation
// hand-shake (answered by the indication that the modem is ready), and a
// client of the processor's service driven from the control socket.
#include "modem_ssctl.h"

#include <stdlib.h>
#include <string.h>

#include "modem_nexo_service.h"
#include "ssctl_v02.h"

namespace {

constexpr uint32_t kProcessorInstance = 0;

struct ssctl_state {
  uint32_t served = 0;
  uint32_t last = 0;
  modem_nexo_client *client = nullptr;
  std::string answer = "none";
} g_ssctl;

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  g_ssctl.served++;
  g_ssctl.last = req.msg_id;
  const ssctl_result_resp_v02 ok{{0, 0}};
  switch (req.msg_id) {
  case SSCTL_SHUTDOWN_V02:
  case SSCTL_RESTART_V02:
  case SSCTL_SUBSYS_EVENT_V02:
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    break;
  case SSCTL_HIBERNATION_V02: {
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    const ssctl_empty_req_v02 ind{};
    modem_nexo_indicate_to(svc, req.client, SSCTL_HIBERNATION_V02, &ind, sizeof ind);
    break;
  }
  default:
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    break;
  }
}

template <typename Req, typename Resp>
std::string ask(uint16_t msg_id, const Req &req, std::string (*show)(const Resp &)) {
  if (!g_ssctl.client) g_ssctl.client = modem_nexo_client_open(&ssctl_v02::kObject, kProcessorInstance);
  if (!g_ssctl.client) return "ERROR no port";
  const int txn = modem_nexo_client_send(g_ssctl.client, msg_id, &req, sizeof req,
                                         [show](int status, const modem_nexo_request &resp) {
                                           Resp out{};
                                           if (status != 0) g_ssctl.answer = "gone";
                                           else if (modem_nexo_client_decode(g_ssctl.client, resp, &out, sizeof out) != 0)
                                             g_ssctl.answer = "undecodable";
                                           else g_ssctl.answer = show(out);
                                         });
  if (txn < 0) return "ERROR no server";
  g_ssctl.answer = "pending";
  return "OK txn " + std::to_string(txn);
}

std::string result_of(const ssctl_resp_v02 &r) {
  return "result " + std::to_string(r.result) + " error " + std::to_string(r.error);
}
std::string show_result(const ssctl_result_resp_v02 &r) { return result_of(r.resp); }
std::string show_reason(const ssctl_get_failure_reason_resp_v02 &r) {
  const uint32_t n = r.error_msg_len < sizeof r.error_msg ? r.error_msg_len : (uint32_t)sizeof r.error_msg;
  return result_of(r.resp) + " sfr " + std::string(r.error_msg, n);
}

}  // namespace

void modem_ssctl_start(void) {
  modem_nexo_service_add(&ssctl_v02::kObject, SSCTL_MODEM_INSTANCE_V02, on_request);
}

std::string modem_ssctl_command(const std::vector<std::string> &w) {
  if (w.size() == 1)
    return "OK served " + std::to_string(g_ssctl.served) + " last " + std::to_string(g_ssctl.last);
  const ssctl_empty_req_v02 empty{};
  if (w.size() == 2 && w[1] == "last") return "OK " + g_ssctl.answer;
  if (w.size() == 2 && w[1] == "restart") return ask(SSCTL_RESTART_V02, empty, show_result);
  if (w.size() == 2 && w[1] == "shutdown") return ask(SSCTL_SHUTDOWN_V02, empty, show_result);
  if (w.size() == 2 && w[1] == "sfr") return ask(SSCTL_GET_FAILURE_REASON_V02, empty, show_reason);
  if (w.size() == 4 && w[1] == "event" && w[2].size() <= SSCTL_SUBSYS_NAME_LEN_V02) {
    ssctl_subsys_event_req_v02 req{};
    req.subsys_name_len = (uint32_t)w[2].size();
    memcpy(req.subsys_name, w[2].data(), w[2].size());
    req.event = atoi(w[3].c_str());
    return ask(SSCTL_SUBSYS_EVENT_V02, req, show_result);
  }
  return "ERROR commands: ssctl | ssctl restart|shutdown|sfr | ssctl event NAME CODE | ssctl last";
}
