// The receive side of the diagnostic task: host input decoded into whole
// requests, one per wake-up, the unframed mode's way back to HDLC framing,
// and the queue of requests that other tasks hand to the task.
#include <string.h>

#include "diag_hdlc.h"
#include "diag_internal.h"
#include "diagbuf.h"
#include "diagcomm_port.h"
#include "err.h"
#include "f3_msg.h"

namespace {

// Unframed input is judged over this window; past this many bad bytes the
// host is taken to speak HDLC again.
constexpr uint32_t kHdlcOffTimeoutMs = 500;
constexpr uint32_t kHdlcOffErrorBytes = 500;
constexpr uint8_t kCmdEventReport = 96;

uint8_t g_rx_buf[DIAG_RX_BUF_SIZE];
diag_hdlc_decoder g_decoder;
bool g_decoder_off; // the framing the decoder's partial input was read in
bool g_queue_ready;

// The inbound chunk being decoded.
struct {
  const uint8_t *src;
  uint32_t pos;
  uint32_t len;
} g_source;

void source_done() {
  diagcomm_sio_inbound_complete(g_source.src);
  g_source = {};
}

bool more_input() { return g_source.src != nullptr || diagcomm_sio_rx_count() > 0; }

void unframed_undeliverable(uint32_t bytes) {
  if (diag_srv.hdlc_off_resync == DIAG_RESYNC_IDLE) {
    diag_srv.hdlc_off_resync = DIAG_RESYNC_FIRST_ERROR;
    if (timer_set(&diag_timers.hdlc_off, kHdlcOffTimeoutMs, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(0, 0, 0);
    return;
  }
  diag_srv.hdlc_off_err_bytes += bytes;
  if (diag_srv.hdlc_off_err_bytes > kHdlcOffErrorBytes) {
    diagbuf_hdlc_off_clear();
    diag_hdlc_off_timer_stop();
    diag_srv.hdlc_off_resync = DIAG_RESYNC_IDLE;
    diag_srv.hdlc_off_err_bytes = 0;
  }
}

void unframed_delivered() {
  if (diag_srv.hdlc_off_resync == DIAG_RESYNC_FIRST_ERROR) {
    diag_srv.hdlc_off_resync = DIAG_RESYNC_RECOVERING;
  } else if (diag_srv.hdlc_off_resync == DIAG_RESYNC_RECOVERING) {
    diag_hdlc_off_timer_stop();
    diag_srv.hdlc_off_resync = DIAG_RESYNC_IDLE;
    diag_srv.hdlc_off_err_bytes = 0;
  }
}

// Decodes host input until one request is whole; its length, or 0 when the
// input ran out first.
uint32_t diag_get_rx_pkt() {
  for (;;) {
    if (!g_source.src) {
      uint32_t len = 0;
      const uint8_t *chunk = diagcomm_sio_inbound_pkt(&len);
      if (!chunk) return 0;
      g_source = {chunk, 0, len};
    }
    bool off = diagbuf_hdlc_off() != 0;
    if (off != g_decoder_off) {
      diag_hdlc_decoder_reset(&g_decoder);
      g_decoder_off = off;
    }
    uint32_t length = 0;
    diag_hdlc_result r = off ? diag_hdlc_off_decode(&g_decoder, g_source.src, g_source.len, &g_source.pos, &length)
                             : diag_hdlc_decode(&g_decoder, g_source.src, g_source.len, &g_source.pos, &length);
    if (r == DIAG_HDLC_BAD_PACKET) {
      // An undeliverable unframed input is dropped whole.
      uint32_t bytes = g_source.len;
      source_done();
      diag_srv.rx_bad_frames++;
      unframed_undeliverable(bytes);
      continue;
    }
    if (g_source.pos >= g_source.len) source_done();
    switch (r) {
    case DIAG_HDLC_PACKET:
      if (off) unframed_delivered();
      if (more_input()) diag_rx_notify();
      return length;
    case DIAG_HDLC_BAD_CRC:
      diag_srv.rx_bad_frames++;
      F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "diag: request with a bad frame check dropped");
      break;
    case DIAG_HDLC_TOO_LONG:
      diag_srv.rx_bad_frames++;
      F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "diag: request longer than the receive buffer dropped");
      break;
    default:
      break;
    }
  }
}

} // namespace

uint8_t *diag_rx_buffer() { return g_rx_buf; }

void diag_rx_init() {
  diag_hdlc_decoder_init(&g_decoder, g_rx_buf, sizeof g_rx_buf);
  g_decoder_off = false;
  g_source = {};
  g_queue_ready = true;
}

void diag_rx_reset() {
  diag_hdlc_decoder_reset(&g_decoder);
  if (g_source.src) source_done();
  diag_srv.hdlc_off_resync = DIAG_RESYNC_IDLE;
  diag_srv.hdlc_off_err_bytes = 0;
}

void diag_rx_process() {
  if (diag_srv.first_rx) {
    diag_srv.first_rx = 0;
    diag_tx_notify();
  }
  diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 0);
  uint32_t length = diag_get_rx_pkt();
  if (length) {
    diag_activity_set(DIAG_ACTIVITY_HOST);
    const uint8_t code = g_rx_buf[0];
    diagpkt_process_request(g_rx_buf, (uint16_t)length, nullptr, nullptr, 0);
    // The event-report setting outlives a restart in ".DIAGCFG".
    if (code == kCmdEventReport) diag_cfg_write();
  }
  while (auto *item = static_cast<diag_req_queue_item *>(queue_get(&diag_req_q))) {
    diagpkt_process_request(item->request, (uint16_t)item->length, item->callback, item->parameter, 1);
    diag_request_free(item);
  }
  diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 1);
}

extern "C" bool diag_queue_request(const void *request, uint32_t length, diag_cmd_rsp callback, void *parameter) {
  if (!g_queue_ready || !request || length == 0 || length > 0xFFFF) return false;
  auto *item = static_cast<diag_req_queue_item *>(diag_request_malloc(sizeof(diag_req_queue_item) + length));
  if (!item) return false;
  queue_link(item, &item->link);
  item->callback = callback;
  item->parameter = parameter;
  item->flag = 1;
  item->length = length;
  memcpy(item->request, request, length);
  queue_put(&diag_req_q, item);
  diag_rx_notify();
  return true;
}

extern "C" uint32_t diag_rx_bad_frame_count(void) { return diag_srv.rx_bad_frames; }
