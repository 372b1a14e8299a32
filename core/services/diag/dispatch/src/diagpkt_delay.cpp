// Delayed responses: blocks of the system heap that any task may allocate
// and commit after the immediate answer went out; the diag task frames them
// to the host from their own queue. Also the delayed-response ids.
#include <string.h>

#include "diag.h"
#include "diagbuf.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"

namespace {

queue_type g_delay_q;
bool g_delay_q_ready;
diagpkt_delay_response *g_sending;
diag_fwd_frame g_frame;
uint32_t g_fail;
uint32_t g_success;
uint16_t g_last_id;
uint16_t g_wrap_flag;
uint32_t g_wrap_count;

diagpkt_delay_response *header_of(void *bytes) {
  return reinterpret_cast<diagpkt_delay_response *>(static_cast<uint8_t *>(bytes) -
                                                    offsetof(diagpkt_delay_response, bytes));
}

void count(uint32_t &counter) {
  if (counter != 0xFFFFFFFFu) counter++;
}

const diagpkt_subsys_hdr_v2_type *v2_header(const void *packet) {
  auto *p = static_cast<const uint8_t *>(packet);
  if (!p || p[0] != DIAG_SUBSYS_CMD_VER_2_F) ERR_FATAL(p, p ? p[0] : 0, 0);
  return static_cast<const diagpkt_subsys_hdr_v2_type *>(packet);
}

diagpkt_subsys_hdr_v2_type *v2_header(void *packet) {
  return const_cast<diagpkt_subsys_hdr_v2_type *>(v2_header(static_cast<const void *>(packet)));
}

} // namespace

void diagpkt_delay_queue_init(void) {
  if (!g_delay_q_ready) queue_init(&g_delay_q);
  g_delay_q_ready = true;
}

uint16_t diagpkt_last_delayed_rsp_id(void) { return g_last_id; }

extern "C" void *diagpkt_delay_alloc(uint8_t code, uint32_t length) {
  if (length > DIAGPKT_DELAY_MAX_LEN) {
    count(g_fail);
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "diag: delayed response of %d bytes refused", length);
    return nullptr;
  }
  auto *d = static_cast<diagpkt_delay_response *>(sys_malloc((length + 21) & ~3u));
  if (!d) {
    count(g_fail);
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_ERROR, "diag: no memory for a delayed response of %d bytes", length);
    return nullptr;
  }
  count(g_success);
  d->link.next_ptr = nullptr;
  d->guard = DIAGPKT_HDR_PATTERN;
  d->length = length;
  d->bytes[length] = DIAGPKT_OVERRUN_BYTE_0;
  d->bytes[length + 1] = DIAGPKT_OVERRUN_BYTE_1;
  if (length) d->bytes[0] = code;
  return d->bytes;
}

extern "C" void *diagpkt_delay_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint16_t delayed_rsp_id,
                                            uint32_t length) {
  if (length < sizeof(diagpkt_subsys_hdr_v2_type)) ERR_FATAL(subsys_id, subsys_cmd_code, length);
  void *rsp = diagpkt_delay_alloc(DIAG_SUBSYS_CMD_VER_2_F, length);
  if (!rsp) return nullptr;
  diagpkt_subsys_hdr_v2_type hdr = {DIAG_SUBSYS_CMD_VER_2_F, subsys_id, subsys_cmd_code, 0, delayed_rsp_id, 1};
  memcpy(rsp, &hdr, sizeof hdr);
  return rsp;
}

extern "C" void diagpkt_delay_commit(void *response) {
  if (!response) return;
  diagpkt_delay_response *d = header_of(response);
  if (d->guard == DIAGPKT_COMMITTED_PATTERN) return;
  if (d->guard != DIAGPKT_HDR_PATTERN) ERR_FATAL(d, d->guard, 0);
  d->guard = DIAGPKT_COMMITTED_PATTERN;
  if (d->bytes[d->length] != DIAGPKT_OVERRUN_BYTE_0 || d->bytes[d->length + 1] != DIAGPKT_OVERRUN_BYTE_1)
    ERR_FATAL(d, d->length, d->bytes[0]);
  if (d->length == 0 || !g_delay_q_ready) {
    sys_free(d);
    return;
  }
  queue_put(&g_delay_q, d);
  diag_delayed_rsp_notify();
}

extern "C" void diagpkt_send_delayed_responses(void) {
  if (!g_delay_q_ready) return;
  for (;;) {
    if (!g_sending) {
      g_sending = static_cast<diagpkt_delay_response *>(queue_get(&g_delay_q));
      if (!g_sending) return;
      g_frame = {.start = g_sending->bytes,
                 .end = g_sending->bytes + g_sending->length - 1,
                 .last = 1,
                 .state = DIAG_FWD_FRAME_NEW,
                 .kind = 1,
                 .stream = 1};
    }
    diagbuf_send_pkt(&g_frame, DIAGBUF_SEND_FRAME);
    if (g_frame.state != DIAG_FWD_FRAME_DONE) return;
    sys_free(g_sending);
    g_sending = nullptr;
  }
}

extern "C" uint32_t diagpkt_subsys_get_status(const void *packet) { return v2_header(packet)->status; }
extern "C" void diagpkt_subsys_set_status(void *packet, uint32_t status) { v2_header(packet)->status = status; }
extern "C" uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *packet) {
  return v2_header(packet)->delayed_rsp_id;
}
extern "C" void diagpkt_subsys_reset_delayed_rsp_id(void *packet) { v2_header(packet)->delayed_rsp_id = 0; }
extern "C" void diagpkt_subsys_set_rsp_cnt(void *packet, uint16_t count) { v2_header(packet)->rsp_cnt = count; }

extern "C" uint16_t diagpkt_next_delayed_rsp_id(uint16_t previous) {
  uint16_t next;
  if (g_wrap_flag) {
    next = previous == 0xFFFF ? 1 : (uint16_t)(previous + 1);
    if (previous == 0xFFFF) g_wrap_count++;
  } else {
    next = previous == 0xFFFF ? 0xFFFF : (uint16_t)(previous + 1);
  }
  g_last_id = next;
  return next;
}

extern "C" uint32_t diagpkt_set_wrap_flag(uint16_t value) {
  if (g_wrap_flag == 0) g_wrap_flag = value;
  return g_wrap_count;
}

extern "C" uint16_t diagpkt_get_wrap_flag(void) { return g_wrap_flag; }

extern "C" uint32_t diagpkt_delay_fail_count(void) { return g_fail; }
extern "C" uint32_t diagpkt_delay_success_count(void) { return g_success; }
extern "C" void diagpkt_delay_counts_clear(void) { g_fail = g_success = 0; }
extern "C" void diagpkt_delay_wrap_reset(void) {
  g_wrap_flag = 0;
  g_wrap_count = 0;
}
