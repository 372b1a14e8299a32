// Dispatch of one request: the search keys, the filter, the first table row
// whose range holds the key, and the handler's response committed for the
// host or handed to the requester's completion callback.
#include <string.h>

#include "diag.h"
#include "diag_compress.h"
#include "diagcomm_remote.h"
#include "diagpkt_internal.h"

namespace {

uint8_t g_filter;

void begin(diag_cmd_rsp callback, void *parameter) {
  if (callback) diag_activity_set(DIAG_ACTIVITY_CALLBACK);
  diagpkt_ctx = {1, callback, parameter};
}

// No response was allocated for the request: its requester still hears of
// the end.
void end(diag_cmd_rsp callback, void *parameter) {
  if (!diagpkt_ctx.active) return;
  diagpkt_ctx = {};
  if (callback) {
    diag_activity_clear(DIAG_ACTIVITY_CALLBACK);
    callback(nullptr, 0, parameter);
  }
}

// Error responses go where a handler's response would, so that a queued
// request's requester is told as well.
void answer_error(uint8_t code, const void *request, uint16_t length, diag_cmd_rsp callback, void *parameter) {
  begin(callback, parameter);
  diagpkt_response_commit(diagpkt_error_response(code, request, length));
  end(callback, parameter);
}

// What a command served here and by the modem does there: sent to it
// (and then the local answer dropped when the modem's replaces it), and
// the masks the modem must apply too marked for it.
struct mirror_rule {
  bool forward;
  bool drop_if_forwarded;
  uint32_t update; // mask kind for diag_update_remote_masks, 0 none
};

mirror_rule mirror_rule_of(const uint8_t *req, uint16_t length) {
  auto at = [&](uint16_t i) -> uint8_t { return i < length ? req[i] : 0; };
  switch (req[0]) {
  case 31:
    return {false, false, DIAG_REMOTE_MASK_F3};
  case 93:
    return at(1) == 0 && at(2) == 0 ? mirror_rule{true, true, 0} : mirror_rule{false, false, DIAG_REMOTE_MASK_LOG};
  case 96:
  case 130:
    // Their handlers send the event masks to the modem at once.
    return {false, false, 0};
  case 115: {
    const uint32_t op = static_cast<uint32_t>(at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24);
    if (op == 0 || op == 3) return {false, false, DIAG_REMOTE_MASK_LOG_PRESET};
    if (op == 1 || op == 2 || op == 4) return {true, true, 0};
    return {true, false, 0};
  }
  case 125:
    if (at(1) >= 1 && at(1) <= 3) return {true, true, 0};
    if (at(1) == 4) return {false, false, DIAG_REMOTE_MASK_F3_PRESET};
    if (at(1) == 5) return {false, false, DIAG_REMOTE_MASK_F3};
    return {true, false, 0};
  case 129:
    return {true, true, 0};
  case DIAG_SUBSYS_CMD_F:
    if (at(1) == DIAG_SUBSYS_DIAG_SERV) {
      const uint16_t code = static_cast<uint16_t>(at(2) | at(3) << 8);
      const uint8_t op = at(5);
      if (code == 96) return {op == 1, true, 0};
      if (code == 97) return {op >= 1 && op <= 3, true, 0};
      if (code == 98) return {op == 1 || op == 2 || op == 4, true, 0};
    }
    return {true, false, 0};
  default:
    return {true, false, 0};
  }
}

// R2 bit 0x08 says the modem wants none of them; buffering keeps them
// here unless the modem takes them while buffering (R1 bit 0x10).
bool mirror_allowed() {
  uint8_t r[2];
  if (!diagcomm_feature_mask_remote(r) || (r[1] & 0x08)) return false;
  return diag_buffering_mode_get() == DIAG_BUFFERING_STREAMING || (r[0] & 0x10);
}

void *mirror(const uint8_t *req, uint16_t length, void *rsp, diag_cmd_rsp callback) {
  const mirror_rule rule = mirror_rule_of(req, length);
  // A queued request's requester hears the local answer only.
  if (rule.forward && !callback && mirror_allowed() &&
      diagcomm_send(req, length, 0, 0) == static_cast<int32_t>(length) && rule.drop_if_forwarded && rsp) {
    diagpkt_response_free(rsp);
    rsp = nullptr;
  }
  if (rule.update) diag_update_remote_masks(rule.update, 1, 1, false);
  return rsp;
}

} // namespace

diagpkt_context diagpkt_ctx;

extern "C" void diagpkt_process_request(void *request, uint16_t length, diag_cmd_rsp callback, void *parameter,
                                        uint8_t internal) {
  if (!request || length == 0) return;
  auto *req = static_cast<const uint8_t *>(request);
  uint8_t code = req[0];
  // The version, build-id, 12 and command 41 routing to the modem waits
  // for a modem that answers them: they are handled here.
  uint16_t cmd_code = DIAGPKT_NO_SUBSYS_ID, subsys_id = DIAGPKT_NO_SUBSYS_ID, key = code;
  if (code == DIAG_SUBSYS_CMD_F || code == DIAG_SUBSYS_CMD_VER_2_F) {
    if (length < 4) {
      answer_error(DIAG_BAD_LEN_F, request, length, callback, parameter);
      return;
    }
    subsys_id = req[1];
    memcpy(&key, req + 2, 2);
    if (code == DIAG_SUBSYS_CMD_VER_2_F) cmd_code = DIAG_SUBSYS_CMD_VER_2_F;
  }
  if (!internal && g_filter && !diagpkt_filter_allowed(request, length)) return;

  // Routing by the modem's feature mask (R1 its first byte): the delayed-id
  // command goes to a modem that registered one of the special commands
  // (while streaming, or always when R1 has 0x10); two commands stay here
  // while buffering.
  uint8_t r[2];
  bool here_only = false;
  if (code == DIAG_SUBSYS_CMD_F && !callback && diagcomm_feature_mask_remote(r)) {
    const bool buffered = diag_buffering_mode_get() != DIAG_BUFFERING_STREAMING;
    if (subsys_id == DIAG_SUBSYS_PARAMS && key == 3 && diagpkt_remote_special() && ((r[0] & 0x10) || !buffered) &&
        diagcomm_send(request, length, 0, 0) == static_cast<int32_t>(length))
      return;
    here_only = buffered && ((subsys_id == 4 && key == 14) || (subsys_id == 8 && key == 2));
  }

  const diagpkt_table_desc *desc = nullptr;
  const diagpkt_table_entry *row = diagpkt_find(cmd_code, subsys_id, key, &desc);
  if (!row) {
    // The modem's registered tables next: its command channel answers, to
    // the host, so a request queued with a completion callback stays here.
    if (!here_only && !callback && diagpkt_remote_find(cmd_code, subsys_id, key) && diagcomm_feature_mask_sent() &&
        diagcomm_send(request, length, 0, 0) == static_cast<int32_t>(length))
      return;
    answer_error(DIAG_BAD_CMD_F, request, length, callback, parameter);
    return;
  }
  if (!row->func_ptr && row->match_word == 0) {
    answer_error(DIAG_BAD_CMD_F, request, length, callback, parameter);
    return;
  }
  begin(callback, parameter);
  void *rsp = row->func_ptr ? row->func_ptr(request, length) : nullptr;
  end(callback, parameter);
  if (desc->proc_id == DIAGPKT_PROC_MIRRORED) rsp = mirror(req, length, rsp, callback);
  diagpkt_response_commit(rsp);
}

extern "C" void diagpkt_set_filter(uint8_t on) { g_filter = on ? 1 : 0; }
extern "C" uint8_t diagpkt_filter_on(void) { return g_filter; }

extern "C" uint16_t diagpkt_subsys_cmd_code_get(const void *packet) {
  auto *p = static_cast<const uint8_t *>(packet);
  if (!p || (p[0] != DIAG_SUBSYS_CMD_F && p[0] != DIAG_SUBSYS_CMD_VER_2_F)) return DIAGPKT_NO_SUBSYS_CODE;
  uint16_t code;
  memcpy(&code, p + 2, 2);
  return code;
}

extern "C" uint8_t diagpkt_subsys_id_get(const void *packet) {
  auto *p = static_cast<const uint8_t *>(packet);
  if (!p || (p[0] != DIAG_SUBSYS_CMD_F && p[0] != DIAG_SUBSYS_CMD_VER_2_F)) return 0xFF;
  return p[1];
}

extern "C" uint8_t diagpkt_get_cmd_code(const void *packet) {
  return packet ? *static_cast<const uint8_t *>(packet) : 0xFF;
}
