// The agent's client of the remote trace-control service: one NEXO client
// per subsystem, made on the first request to it and kept; a connection
// that fails is tried again by the next request. The RPM has no service of
// its own and is reached through the modem, or the ADSP once the modem has
// failed it.
#include <string.h>

#include "debug_agent_internal.h"
#include "kelp_nexo_ctrl_v01.h"
#include "nexo_client.h"

namespace {

constexpr uint32_t kRequestMs = 10;
constexpr uint32_t kSubsystems = 11;
constexpr uint8_t kRpmVia[] = {2, 5};

struct remote_client {
  uint32_t connected;
  nexo_client_type client;
};

struct remote_state {
  remote_client clients[kSubsystems];
  nexo_client_os_params wait;
  uint8_t rpm_via;  // index into kRpmVia
} g_remote;

nexo_client_type client_of(uint8_t ss) {
  if (ss < 1 || ss >= kSubsystems) return 0;
  remote_client &c = g_remote.clients[ss];
  if (c.connected) return c.client;
  // Only a server already known is taken: the agent does not wait for a
  // processor that serves nothing, the next request looks again.
  nexo_service_info info{};
  nexo_client_type h = 0;
  if (nexo_client_get_any_service(&kelp_nexo_ctrl_v01::kObject, ss, &info) != 0 ||
      nexo_client_init(&info, &kelp_nexo_ctrl_v01::kObject, nullptr, nullptr, &g_remote.wait, &h) != 0)
    return 0;
  c = remote_client{1, h};
  return h;
}

// resp starts with the result pair; a transport error or a non-zero result
// is a failure.
bool request(uint8_t ss, uint16_t msg_id, const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
  const nexo_client_type h = client_of(ss);
  if (!h) return false;
  const kelp_nexo_ctrl_empty_req empty{};
  if (!req) {
    req = &empty;
    req_len = sizeof empty;
  }
  memset(resp, 0, resp_len);
  if (nexo_client_send_msg_sync(h, msg_id, req, req_len, resp, resp_len, kRequestMs) != 0) return false;
  return static_cast<const kelp_nexo_ctrl_resp *>(resp)->result == 0;
}

bool set(uint8_t ss, uint16_t msg_id, const void *req, uint32_t req_len) {
  kelp_nexo_ctrl_resp resp;
  return request(ss, msg_id, req, req_len, &resp, sizeof resp);
}

// Through the modem first; once it fails, through the ADSP from then on.
bool rpm_set(uint16_t msg_id, const void *req, uint32_t req_len) {
  if (set(kRpmVia[g_remote.rpm_via], msg_id, req, req_len)) return true;
  if (g_remote.rpm_via + 1u >= sizeof kRpmVia) return false;
  g_remote.rpm_via++;
  return set(kRpmVia[g_remote.rpm_via], msg_id, req, req_len);
}

}  // namespace

extern "C" const nexo_idl_service_object *kelp_ctrl_service_object_v01(uint32_t major, uint32_t minor,
                                                                      uint32_t library) {
  const nexo_idl_service_object &o = kelp_nexo_ctrl_v01::kObject;
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

// Start-up initialiser (group 1): nothing connects until the first remote
// command. Clients of an earlier boot are forgotten, not released: their
// framework went with that boot.
extern "C" void kelp_nexo_ctrl_client(void) { g_remote = remote_state{}; }

namespace debug_agent {

bool remote_get(uint8_t ss, uint16_t msg_id, const uint32_t *arg, uint32_t *state) {
  kelp_nexo_ctrl_value_req req{arg ? *arg : 0};
  kelp_nexo_ctrl_state_resp resp;
  // A state the answer leaves out is no state: it is not reported as 0.
  if (!request(ss, msg_id, arg ? &req : nullptr, arg ? sizeof req : 0, &resp, sizeof resp) || !resp.state_valid)
    return false;
  *state = resp.state;
  return true;
}

bool remote_set(uint8_t ss, uint16_t msg_id, uint32_t value) {
  const kelp_nexo_ctrl_value_req req{value};
  return set(ss, msg_id, &req, sizeof req);
}

bool remote_set_pair(uint8_t ss, uint16_t msg_id, uint32_t id, uint32_t value) {
  const kelp_nexo_ctrl_pair_req req{id, value};
  return set(ss, msg_id, &req, sizeof req);
}

bool remote_entities(uint8_t ss, uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN]) {
  kelp_nexo_ctrl_entities_resp resp;
  if (!request(ss, KELP_NEXO_CTRL_GET_ENTITY_ALL, nullptr, 0, &resp, sizeof resp) || !resp.mask_valid) return false;
  memcpy(mask, resp.mask, sizeof resp.mask);
  return true;
}

bool remote_tag(uint8_t ss, char tag[KELP_NEXO_CTRL_TAG_LEN + 1]) {
  kelp_nexo_ctrl_tag_resp resp;
  if (!request(ss, KELP_NEXO_CTRL_GET_TAG, nullptr, 0, &resp, sizeof resp) || !resp.tag_valid) return false;
  memcpy(tag, resp.tag, sizeof resp.tag);
  tag[KELP_NEXO_CTRL_TAG_LEN] = '\0';
  return true;
}

bool remote_etm_config_get(uint8_t ss, const char *name, char out[KELP_NEXO_CTRL_TEXT_MAX + 1]) {
  kelp_nexo_ctrl_text_req req{};
  if (strlen(name) > KELP_NEXO_CTRL_TEXT_MAX) return false;
  strcpy(req.text, name);
  kelp_nexo_ctrl_text_resp resp;
  if (!request(ss, KELP_NEXO_CTRL_GET_ETM_CONFIG, &req, sizeof req, &resp, sizeof resp) || !resp.text_valid)
    return false;
  memcpy(out, resp.text, sizeof resp.text);
  out[KELP_NEXO_CTRL_TEXT_MAX] = '\0';
  return true;
}

bool remote_etm_config_set(uint8_t ss, const char *text) {
  kelp_nexo_ctrl_text_req req{};
  if (strlen(text) > KELP_NEXO_CTRL_TEXT_MAX) return false;
  strcpy(req.text, text);
  return set(ss, KELP_NEXO_CTRL_SET_ETM_CONFIG, &req, sizeof req);
}

bool remote_rpm_event(uint32_t destination, uint32_t group, uint64_t mask) {
  const kelp_nexo_ctrl_rpm_event_req req{destination, group, mask};
  return rpm_set(KELP_NEXO_CTRL_SET_RPM_EVENT, &req, sizeof req);
}

bool remote_rpm_etm(uint32_t state) {
  const kelp_nexo_ctrl_value_req req{state};
  return rpm_set(KELP_NEXO_CTRL_SET_RPM_ETM, &req, sizeof req);
}

}  // namespace debug_agent
