// Immediate responses: blocks of the task's response heap, open while the
// handler fills them, committed onto the response queue, framed to the host
// (or handed to the requester's callback) and freed by the diag task.
#include <string.h>

#include "diag.h"
#include "diagbuf.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "timer.h"

namespace {

// How long an allocation waits for the sender to free space before it
// tries the sender again: the framer may have been out of host items.
constexpr uint32_t kRspRetryMs = 10;

queue_type g_rsp_q;
bool g_rsp_q_ready;
diagpkt_response *g_sending;
diag_fwd_frame g_frame;
uint32_t g_dropped;
timer_type g_retry_timer; // DIAG_RSP_SIG after kRspRetryMs

diagpkt_response *header_of(void *bytes) {
  return reinterpret_cast<diagpkt_response *>(static_cast<uint8_t *>(bytes) - offsetof(diagpkt_response, bytes));
}

void mark_end(diagpkt_response *r) {
  r->bytes[r->length] = DIAGPKT_OVERRUN_BYTE_0;
  r->bytes[r->length + 1] = DIAGPKT_OVERRUN_BYTE_1;
}

// The heap is full: send what is queued (which frees it) and try again, as
// long as something queued can still free space.
bool wait_for_room() {
  if (!g_sending && queue_cnt(&g_rsp_q) == 0) return false;
  if (timer_set(&g_retry_timer, kRspRetryMs, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(0, 0, 0);
  osal_wait(diag_tcb(), DIAG_RPT_TIMER_SIG | DIAG_RSP_SIG);
  diag_kick_watchdog();
  osal_reset_sigs(diag_tcb(), DIAG_RPT_TIMER_SIG, nullptr);
  timer_clr(&g_retry_timer, TIMER_UNIT_MSEC, nullptr);
  osal_reset_sigs(diag_tcb(), DIAG_RSP_SIG, nullptr);
  diagpkt_send_responses();
  return true;
}

} // namespace

extern "C" void diagpkt_rsp_init(void) {
  if (timer_def(&g_retry_timer, nullptr, TIMER_NOTIFY_SIGNAL, &diag_tcb()->signal, DIAG_RSP_SIG) != TIMER_OK)
    ERR_FATAL(0, 0, 0);
  if (!g_rsp_q_ready) queue_init(&g_rsp_q);
  g_rsp_q_ready = true;
  diagpkt_delay_queue_init();
}

extern "C" void *diagpkt_response_alloc(uint8_t code, uint32_t length) {
  if (length > DIAGPKT_RSP_MAX_BLOCK - DIAGPKT_RSP_OVERHEAD) {
    if (g_dropped != 0xFFFFFFFFu) g_dropped++;
    return nullptr;
  }
  if (!diag_task_is_current() || !g_rsp_q_ready) return nullptr;
  diagpkt_response *r;
  while (!(r = static_cast<diagpkt_response *>(diag_rsp_malloc(length + DIAGPKT_RSP_OVERHEAD)))) {
    if (!wait_for_room()) {
      // Nothing queued can free the heap: the handler goes without.
      if (g_dropped != 0xFFFFFFFFu) g_dropped++;
      return nullptr;
    }
  }
  r->link.next_ptr = nullptr;
  r->guard = DIAGPKT_HDR_PATTERN;
  if (diagpkt_ctx.active) {
    r->callback = diagpkt_ctx.callback;
    r->parameter = diagpkt_ctx.parameter;
  } else {
    r->callback = nullptr;
    r->parameter = nullptr;
  }
  diagpkt_ctx = {};
  r->capacity = r->length = length;
  mark_end(r);
  if (length) r->bytes[0] = code;
  return r->bytes;
}

extern "C" void *diagpkt_subsys_response_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint32_t length) {
  if (!diag_task_is_current() || length < 4) ERR_FATAL(subsys_id, subsys_cmd_code, length);
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(DIAG_SUBSYS_CMD_F, length));
  if (!rsp) return nullptr;
  rsp[1] = subsys_id;
  memcpy(rsp + 2, &subsys_cmd_code, 2);
  return rsp;
}

extern "C" void *diagpkt_delay_subsys_response_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint32_t length) {
  if (!diag_task_is_current() || length < sizeof(diagpkt_subsys_hdr_v2_type))
    ERR_FATAL(subsys_id, subsys_cmd_code, length);
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(DIAG_SUBSYS_CMD_VER_2_F, length));
  if (!rsp) return nullptr;
  const diagpkt_table_desc *desc = nullptr;
  const diagpkt_table_entry *row = diagpkt_find(DIAG_SUBSYS_CMD_VER_2_F, subsys_id, subsys_cmd_code, &desc);
  diagpkt_subsys_hdr_v2_type hdr = {};
  hdr.command_code = DIAG_SUBSYS_CMD_VER_2_F;
  hdr.subsys_id = subsys_id;
  hdr.subsys_cmd_code = subsys_cmd_code;
  hdr.delayed_rsp_id = row && desc->delay_flag ? diagpkt_next_delayed_rsp_id(diagpkt_last_delayed_rsp_id()) : 0;
  memcpy(rsp, &hdr, sizeof hdr);
  return rsp;
}

extern "C" void diagpkt_response_shorten(void *response, uint32_t length) {
  if (!response) return;
  diagpkt_response *r = header_of(response);
  if (length >= r->capacity) return;
  r->length = length;
  mark_end(r);
}

extern "C" void diagpkt_response_commit(void *response) {
  if (!response) return;
  diagpkt_response *r = header_of(response);
  if (r->guard == DIAGPKT_COMMITTED_PATTERN) return;
  if (r->guard != DIAGPKT_HDR_PATTERN) ERR_FATAL(r, r->guard, 0);
  r->guard = DIAGPKT_COMMITTED_PATTERN;
  if (r->bytes[r->length] != DIAGPKT_OVERRUN_BYTE_0 || r->bytes[r->length + 1] != DIAGPKT_OVERRUN_BYTE_1)
    ERR_FATAL(r, r->length, r->bytes[0]);
  if (r->length == 0) {
    diag_rsp_free(r);
    return;
  }
  queue_put(&g_rsp_q, r);
  diag_rsp_notify();
}

extern "C" void diagpkt_response_free(void *response) {
  if (!response) return;
  diagpkt_response *r = header_of(response);
  if (r->guard != DIAGPKT_HDR_PATTERN) ERR_FATAL(r, r->guard, 0);
  diag_rsp_free(r);
}

extern "C" void *diagpkt_error_response(uint8_t code, const void *request, uint32_t length) {
  if (!request && length) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "diag: error response %d without its request", code);
    return nullptr;
  }
  uint32_t echo = length < DIAGPKT_ERR_ECHO_MAX ? length : DIAGPKT_ERR_ECHO_MAX;
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(code, echo + 1));
  if (rsp && echo) memcpy(rsp + 1, request, echo);
  return rsp;
}

extern "C" void *diagpkt_subsys_simple_response(const void *request) {
  auto *req = static_cast<const uint8_t *>(request);
  uint16_t code;
  memcpy(&code, req + 2, 2);
  return diagpkt_subsys_response_alloc(req[1], code, 4);
}

extern "C" void diagpkt_send_responses(void) {
  if (!g_rsp_q_ready) return;
  for (;;) {
    if (!g_sending) {
      auto *r = static_cast<diagpkt_response *>(queue_get(&g_rsp_q));
      if (!r) return;
      if (r->callback) {
        diag_activity_clear(DIAG_ACTIVITY_CALLBACK);
        r->callback(r->bytes, r->length, r->parameter);
        diag_rsp_free(r);
        continue;
      }
      g_sending = r;
      g_frame = {.start = r->bytes,
                 .end = r->bytes + r->length - 1,
                 .last = 1,
                 .state = DIAG_FWD_FRAME_NEW,
                 .kind = 1,
                 .stream = 1};
    }
    diagbuf_send_pkt(&g_frame, DIAGBUF_SEND_FRAME);
    // Out of host items: the rest goes at the next send.
    if (g_frame.state != DIAG_FWD_FRAME_DONE) return;
    diag_rsp_free(g_sending);
    g_sending = nullptr;
  }
}

extern "C" uint32_t diagpkt_dropped_rsp_count(void) { return g_dropped; }
