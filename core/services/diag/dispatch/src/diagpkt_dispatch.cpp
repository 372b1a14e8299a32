// Dispatch of one request: the search keys, the filter, the first table row
// whose range holds the key, and the handler's response committed for the
// host or handed to the requester's completion callback.
#include <string.h>

#include "diag.h"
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

} // namespace

diagpkt_context diagpkt_ctx;

extern "C" void diagpkt_process_request(void *request, uint16_t length, diag_cmd_rsp callback, void *parameter,
                                        uint8_t internal) {
  if (!request || length == 0) return;
  auto *req = static_cast<const uint8_t *>(request);
  uint8_t code = req[0];
  // Requests that belong to the modem's diagnostic service (command 41, the
  // version and build-id commands in streaming mode, the special subsystem
  // commands) are sent there once its command channel exists; until then
  // they are handled here like any other.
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

  const diagpkt_table_desc *desc = nullptr;
  const diagpkt_table_entry *row = diagpkt_find(cmd_code, subsys_id, key, &desc);
  // With no local match the modem's registered tables are searched next;
  // they come with its control channel, so for now the answer is 19.
  if (!row || (!row->func_ptr && row->match_word == 0)) {
    answer_error(DIAG_BAD_CMD_F, request, length, callback, parameter);
    return;
  }
  begin(callback, parameter);
  void *rsp = row->func_ptr ? row->func_ptr(request, length) : nullptr;
  end(callback, parameter);
  // Mirroring processor-2 commands to the modem waits for its channels.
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
