// The control and command channels toward the modem: control messages
// batched into one send buffer with a resend queue on the control heap,
// the feature masks and pending mask updates, the parser of the modem's
// control datagrams, the command requests sent to it and its responses
// framed for the host, and the modem's data packets forwarded to the host.
#include <string.h>

#include "diag.h"
#include "diag_compress.h"
#include "diagbuf.h"
#include "diag_event.h"
#include "diag_fwd.h"
#include "diag_hdlc.h"
#include "diagcomm_io.h"
#include "diagcomm_remote.h"
#include "diagcomm_sio.h"
#include "diagdsm.h"
#include "diagpkt.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "queue.h"
#include "tx_port.h"

namespace {

#define LOG1(...) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, __VA_ARGS__)
#define LOG0(text) F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, text)

constexpr uint8_t kFeatureFwd = DIAG_FEATURE_FWD_RESPONSES;
constexpr uint32_t kStaging = 16384;

struct resend_node {
  queue_link_type link;
  uint8_t *buf;
  uint32_t length;
  bool feature_mask; // the batch carries our feature mask
};

struct ctrl_state {
  uint8_t send_buf[DIAG_CTRL_BUF_SIZE];
  uint16_t fill = 0;
  bool fill_feature_mask = false; // the batch being filled carries our feature mask
  vekt_mutex_t send_mutex{};
  const char *send_mutex_name = "MUTEX_DIAG_SEND_CTRL_CS";
  bool ready = false;
  mem_heap_type heap{};
  uint8_t heap_area[DIAG_CTRL_HEAP_SIZE];
  uint32_t heap_allocs = 0, heap_frees = 0, heap_failures = 0;
  queue_type resend{};
  uint32_t pending[2] = {}; // per preset; only preset 1 exists
  uint8_t local_mask[2] = {0x77, 0x2A};
  uint8_t remote_mask[2] = {};
  bool remote_mask_valid = false;
  uint8_t trace_path = 0xFF;  // the modem's log trace path setting, 0xFF: never set
  bool mask_sent = false;
};

ctrl_state g_ctrl;

diagcomm_io_conn_type &remote(uint32_t channel) { return diagcomm_io_conn[channel][DIAGCOMM_PORT_SMD]; }

// The modem's data and command datagrams being framed for the host.
struct intake {
  uint8_t buf[kStaging];
  uint32_t length = 0, pos = 0;
  diag_fwd_frame frame{.start = nullptr,
                       .end = nullptr,
                       .last = 1,
                       .state = DIAG_FWD_FRAME_DONE,
                       .kind = 0,
                       .stream = 0};
};
intake g_data, g_cmd;
uint8_t g_ctrl_staging[8192];
// The modem's data datagram on its way into the remote data pool.
uint8_t g_data_staging[kStaging];
// A response framed for the host, before it is cut into command items:
// every byte escaped at worst, the check bytes and the flag.
constexpr uint32_t kCmdChainMax = 32768;
uint8_t g_cmd_framed[2 * kStaging + 8];
// The command connections' receive queues, by port type: over the pools
// command 1 and command 2.
dsm_watermark_type g_cmd_wm[DIAGCOMM_PORT_TYPES][2];
queue_type g_cmd_q[DIAGCOMM_PORT_TYPES][2];
bool g_cmd_wm_ready[DIAGCOMM_PORT_TYPES];
// The kernel run whose heap holds each port's queue locks: a new run (a
// test booting a fresh board) sets them up again.
ULONG g_cmd_wm_run[DIAGCOMM_PORT_TYPES];

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void check_stream_preset(uint8_t stream, uint8_t preset) {
  if (stream != 1 || preset != 1) ERR_FATAL(stream, preset, 0);
}

void check_port(uint8_t port_type, uint8_t port) {
  if (port_type >= DIAGCOMM_PORT_TYPES || port != 0) ERR_FATAL(port_type, port, 0);
}

void ctrl_init_once() {
  if (g_ctrl.ready) return;
  vekt_pimutex_init(&g_ctrl.send_mutex);
  memheap_init(&g_ctrl.heap, g_ctrl.heap_area, sizeof g_ctrl.heap_area, nullptr);
  queue_init(&g_ctrl.resend);
  g_ctrl.ready = true;
}

void *heap_alloc(uint32_t size) {
  void *p = memheap_malloc(&g_ctrl.heap, size);
  if (p) {
    g_ctrl.heap_allocs++;
  } else {
    g_ctrl.heap_failures++;
    LOG1("diag_ctrl_heap_malloc allocation failed: %d", size);
  }
  return p;
}

void heap_free(void *p) {
  if (!p) return;
  memheap_free(&g_ctrl.heap, p);
  g_ctrl.heap_frees++;
}

// A failed send keeps a copy for the resend; -2 when the heap has no room.
int queue_for_resend(const uint8_t *buf, uint32_t length, bool feature_mask) {
  if (!buf || !length) return -1;
  auto *node = static_cast<resend_node *>(heap_alloc(sizeof(resend_node)));
  if (!node) {
    LOG1("diag_ctrl_heap_malloc failed for item length %d", (int)sizeof(resend_node));
    return -2;
  }
  node->buf = static_cast<uint8_t *>(heap_alloc(length));
  if (!node->buf) {
    LOG1("diag_ctrl_heap_malloc failed for buffer length: %d", length);
    heap_free(node);
    return -2;
  }
  memcpy(node->buf, buf, length);
  node->length = length;
  node->feature_mask = feature_mask;
  queue_put(&g_ctrl.resend, node);
  return 0;
}

// Sends the queued messages in order, under the send mutex; a node leaves
// the queue only once it went out.
void resend_locked() {
  auto *node = static_cast<resend_node *>(queue_check(&g_ctrl.resend));
  if (!node) LOG0("q_get returned NULL");
  for (; node; node = static_cast<resend_node *>(queue_check(&g_ctrl.resend))) {
    if (diagcomm_io_transmit(&remote(DIAGCOMM_IO_CTRL), node->buf, node->length) != static_cast<int32_t>(node->length)) {
      LOG0("q_get returned NULL");
      return;
    }
    queue_get(&g_ctrl.resend);
    if (node->feature_mask) g_ctrl.mask_sent = true;
    heap_free(node->buf);
    heap_free(node);
  }
  remote(DIAGCOMM_IO_CTRL).blocked = false;
}

void flush_locked(bool *sent) {
  if (g_ctrl.fill == 0) return;
  // A queue left from a socket since closed has no resume to wait for: it
  // is tried first, and a refusal now blocks this socket, whose resume
  // sends the rest.
  if (queue_check(&g_ctrl.resend) && !remote(DIAGCOMM_IO_CTRL).blocked) resend_locked();
  // Behind messages still waiting for the modem's room, a batch waits too:
  // the modem applies them in the order they were made.
  const int32_t rc = queue_check(&g_ctrl.resend) ? -1 : diagcomm_io_transmit(&remote(DIAGCOMM_IO_CTRL), g_ctrl.send_buf, g_ctrl.fill);
  // Our feature mask counts as delivered only once it left: a copy kept for
  // the resend is delivered when the resend sends it.
  if (rc == g_ctrl.fill && g_ctrl.fill_feature_mask) g_ctrl.mask_sent = true;
  if (rc != g_ctrl.fill) queue_for_resend(g_ctrl.send_buf, g_ctrl.fill, g_ctrl.fill_feature_mask);
  g_ctrl.fill = 0;
  g_ctrl.fill_feature_mask = false;
  if (sent) *sent = true;
}

// Appends one message (and its tail) to the batch, sending the batch first
// when the message would not fit, and at once with send_now.
uint32_t send_mult_locked(const void *msg, uint32_t msg_len, const void *tail, uint32_t tail_len, bool send_now,
                          bool *sent, bool feature_mask) {
  uint32_t taken = 0;
  if (msg) {
    const uint32_t n = msg_len + (tail ? tail_len : 0);
    if (g_ctrl.fill && g_ctrl.fill + n > DIAG_CTRL_BUF_SIZE) flush_locked(sent);
    if (g_ctrl.fill + n > DIAG_CTRL_BUF_SIZE) ERR_FATAL(n, g_ctrl.fill, 0);
    memcpy(g_ctrl.send_buf + g_ctrl.fill, msg, msg_len);
    if (tail && tail_len) memcpy(g_ctrl.send_buf + g_ctrl.fill + msg_len, tail, tail_len);
    g_ctrl.fill = static_cast<uint16_t>(g_ctrl.fill + n);
    g_ctrl.fill_feature_mask = g_ctrl.fill_feature_mask || feature_mask;
    taken = n;
  }
  if (send_now || !msg) flush_locked(sent);
  return taken;
}

// The modem's feature mask arrived: its command connection opens, and
// blocks stop carrying the flag once both sides forward responses.
void remote_feature_mask(const uint8_t *mask, uint32_t n) {
  g_ctrl.remote_mask[0] = n > 0 ? mask[0] : 0;
  g_ctrl.remote_mask[1] = n > 1 ? mask[1] : 0;
  g_ctrl.remote_mask_valid = true;
  diag_compress_set_block_flag(diagcomm_feature_both(kFeatureFwd) ? 0 : 1);
  // Each feature mask starts a modem's life: its command server is looked
  // up again (a restarted modem's is on a new port).
  diagcomm_cmd_close(DIAGCOMM_PORT_SMD, 0);
  diagcomm_cmd_open(DIAGCOMM_PORT_SMD, 0);
  // Our feature mask answers each of the modem's (a restarted modem has not
  // got it), then the masks the channel's open marked pending go now that
  // the modem told what it understands.
  diag_set_internal_sigs(DIAG_INT_FEAT_UPDATE_SIG | DIAG_INT_RESEND_MASKS_SIG);
}

bool host_between_packets() { return diagbuf_host_ready() && diagbuf_between_packets(); }

// Frames the modem's data packets {start, version, u16 length, payload,
// end} of the staged datagram for the host; false while host items are
// short (the rest waits for the next pass).
bool forward_data() {
  intake &in = g_data;
  while (in.pos < in.length || in.frame.state != DIAG_FWD_FRAME_DONE) {
    if (in.frame.state == DIAG_FWD_FRAME_DONE) {
      if (in.length - in.pos < 5) {
        LOG1("diag: %d bytes of the modem's data are no packet", in.length - in.pos);
        in.pos = in.length;
        break;
      }
      const uint32_t n = in.buf[in.pos + 2] | in.buf[in.pos + 3] << 8;
      if (n == 0 || n > in.length - in.pos - 5) {
        LOG1("diag: a modem packet of %d bytes runs past its datagram", n);
        in.pos = in.length;
        break;
      }
      in.frame = {.start = in.buf + in.pos + 4,
                  .end = in.buf + in.pos + 3 + n,
                  .last = 1,
                  .state = DIAG_FWD_FRAME_NEW,
                  .kind = 0,
                  .stream = 1};
      in.pos += n + 5;
    }
    diagbuf_send_pkt(&in.frame, DIAGBUF_SEND_FRAME);
    if (in.frame.state != DIAG_FWD_FRAME_DONE) return false;
  }
  in.length = in.pos = 0;
  return true;
}

// The modem's data datagram is taken from its slot into the remote data
// pool and queued for forwarding, while the pool is not low: a datagram
// left in its slot holds the modem's next ones in the socket. False when
// nothing was taken.
bool remote_data_intake() {
  diagcomm_io_conn_type &d = remote(DIAGCOMM_IO_DATA);
  if (!d.pending || !diagcomm_remote_flow_on()) return false;
  const uint32_t n = diagcomm_io_take_pending(&d, g_data_staging, sizeof g_data_staging);
  if (n == 0) return false;
  dsm_item_type *pkt = nullptr;
  const uint16_t pushed =
      dsm_pushdown_tail(&pkt, g_data_staging, static_cast<uint16_t>(n), diagdsm_pool(DIAGDSM_REMOTE_DATA),
                        __FILE_NAME__, __LINE__);
  if (pushed != n) {
    LOG1("diag: %d bytes of the modem's data dropped: no remote data items", n);
    if (pkt) dsm_free_packet(&pkt, __FILE_NAME__, __LINE__);
    return true;
  }
  dsm_enqueue(diag_fwd_queue(), &pkt, __FILE_NAME__, __LINE__);
  diag_fwd_process(0);
  return true;
}

// The next of the modem's queued packets into the framing buffer.
bool remote_data_next() {
  dsm_item_type *pkt = diag_fwd_remote_take();
  if (!pkt) return false;
  intake &in = g_data;
  in.length = dsm_pullup(&pkt, in.buf, sizeof in.buf, __FILE_NAME__, __LINE__);
  in.pos = 0;
  if (pkt) dsm_free_packet(&pkt, __FILE_NAME__, __LINE__);
  return true;
}

// Cuts a framed response into chained command items (marked 0x7F) and
// writes the chain to the host at once; a command item short after the
// first drops the whole response.
void send_cmd_chain(const uint8_t *framed, uint32_t length) {
  uint32_t done = 0;
  for (bool first = true; done < length; first = false) {
    uint32_t size = 0;
    dsm_item_type *item = diagcomm_sio_tx_alloc(&size, !first, true);
    if (!item) break;
    const uint32_t n = length - done < size ? length - done : size;
    memcpy(item->data, framed + done, n);
    item->used = static_cast<uint16_t>(n);
    done += n;
  }
  if (done < length) {
    LOG1("diag: modem response of %d bytes dropped: no command items", length);
    diagcomm_sio_chain_free(DIAGCOMM_SIO_CMD);
    return;
  }
  diagcomm_sio_send(DIAGCOMM_SIO_CMD, true);
}

} // namespace

// A command response {2 bytes, u16 length, payload} goes to the host at
// once, when both sides forward responses; else it is dropped. False while
// host items are short (the rest waits for the next pass).
bool diagcomm_cmd_fwd_response(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  intake &in = g_cmd;
  if (in.frame.state == DIAG_FWD_FRAME_DONE) {
    const uint32_t n = in.length >= 4 ? (in.buf[2] | in.buf[3] << 8) : 0;
    if (port_type != DIAGCOMM_PORT_SMD || !diagcomm_feature_both(kFeatureFwd) || n == 0 || n > in.length - 4) {
      if (in.length) LOG1("diag: modem response of %d bytes dropped", in.length);
      in.length = 0;
      return true;
    }
    const bool off = diagbuf_hdlc_off() != 0;
    if (off || diagbuf_hdlc_encode_get()) {
      // Framed here for the host, as the buffer's framer would.
      const uint32_t framed = off ? diag_hdlc_off_encode(in.buf + 4, n, g_cmd_framed, sizeof g_cmd_framed)
                                  : diag_hdlc_encode(in.buf + 4, n, g_cmd_framed, sizeof g_cmd_framed);
      if (framed == 0 || framed > kCmdChainMax) LOG1("diag: modem response of %d bytes too long for the host", n);
      else send_cmd_chain(g_cmd_framed, framed);
      in.length = 0;
      return true;
    }
    // Raw bytes without framing: the buffer's own framer knows that form.
    in.frame = {.start = in.buf + 4,
                .end = in.buf + 3 + n,
                .last = 1,
                .state = DIAG_FWD_FRAME_NEW,
                .kind = 1,
                .stream = 1};
  }
  diagbuf_send_pkt(&in.frame, DIAGBUF_SEND_FRAME);
  if (in.frame.state != DIAG_FWD_FRAME_DONE) return false;
  in.length = 0;
  return true;
}

void diagcomm_ctrl_init(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_conn_type &c = diagcomm_io_conn[DIAGCOMM_IO_CTRL][port_type];
  c.channel_type = DIAGCOMM_IO_CTRL;
  c.port_num = static_cast<int8_t>(port);
  c.port_type = port_type;
  diagcomm_io_close(&c);
  ctrl_init_once();
}

bool diagcomm_ctrl_open(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_conn_type &c = diagcomm_io_conn[DIAGCOMM_IO_CTRL][port_type];
  if (!c.open && diagcomm_io_open(&c) && port_type == DIAGCOMM_PORT_SMD) {
    ctrl_init_once();
    // Every mask is sent once the channel is up.
    g_ctrl.pending[1] |= DIAG_CTRL_MASK_F3 | DIAG_CTRL_MASK_EVENT | DIAG_CTRL_MASK_LOG;
  }
  return c.open;
}

void diagcomm_ctrl_close(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_close(&diagcomm_io_conn[DIAGCOMM_IO_CTRL][port_type]);
  if (port_type != DIAGCOMM_PORT_SMD) return;
  g_ctrl.mask_sent = false;
  g_ctrl.remote_mask_valid = false;
}

bool diagcomm_ctrl_status(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  return diagcomm_io_status(&diagcomm_io_conn[DIAGCOMM_IO_CTRL][port_type]);
}

// The diagnostic task's control signal: the modem's control datagram is
// copied out, which frees the slot for the reader, then parsed.
void diagcomm_ctrl_rx(void) {
  const uint32_t n = diagcomm_io_take_pending(&remote(DIAGCOMM_IO_CTRL), g_ctrl_staging, sizeof g_ctrl_staging);
  if (n) diagcomm_ctrl_parse(g_ctrl_staging, n);
}

void diagcomm_cmd_init(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_conn_type &c = diagcomm_io_conn[DIAGCOMM_IO_CMD][port_type];
  c.channel_type = DIAGCOMM_IO_CMD;
  c.port_type = port_type;
  c.port_num = 0;
  diagcomm_io_close(&c);
  // Inbound command packets (the USB diagnostic function's command
  // interface) queue here; the queues are bounded by their pools.
  if (g_cmd_wm_ready[port_type] && g_cmd_wm_run[port_type] == tx_port_run_count()) {
    dsm_empty_queue(&g_cmd_wm[port_type][0], __FILE_NAME__, __LINE__);
    dsm_empty_queue(&g_cmd_wm[port_type][1], __FILE_NAME__, __LINE__);
  } else {
    dsm_queue_init(&g_cmd_wm[port_type][0], diagdsm_pool_bytes(DIAGDSM_CMD_1), &g_cmd_q[port_type][0]);
    dsm_queue_init(&g_cmd_wm[port_type][1], diagdsm_pool_bytes(DIAGDSM_CMD_2), &g_cmd_q[port_type][1]);
    g_cmd_wm_ready[port_type] = true;
    g_cmd_wm_run[port_type] = tx_port_run_count();
  }
  c.rx_wm = &g_cmd_wm[port_type][0];
  c.tx_wm = &g_cmd_wm[port_type][1];
}

bool diagcomm_cmd_rx_pending(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  return diagcomm_io_rx_pending(&diagcomm_io_conn[DIAGCOMM_IO_CMD][port_type]);
}

void diagcomm_cmd_open(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_conn_type &c = diagcomm_io_conn[DIAGCOMM_IO_CMD][port_type];
  if (!c.open && !diagcomm_io_open(&c) && c.io_type != DIAGCOMM_IO_TYPE_INVALID)
    LOG0("diag: the command connection did not open");
}

void diagcomm_cmd_close(uint8_t port_type, uint8_t port) {
  check_port(port_type, port);
  diagcomm_io_close(&diagcomm_io_conn[DIAGCOMM_IO_CMD][port_type]);
  if (port_type != DIAGCOMM_PORT_SMD) return;
  g_cmd.length = 0;
  g_cmd.frame.state = DIAG_FWD_FRAME_DONE;
}

extern "C" int diagcomm_remote_open(void) {
  // The modem's records take the socket transport at the host port's open;
  // the control connection first: it starts the reader.
  for (uint32_t ch = 0; ch < DIAGCOMM_IO_CHANNELS; ch++) remote(ch).io_type = DIAGCOMM_IO_TYPE_IPCR_UDP;
  if (!diagcomm_ctrl_open(DIAGCOMM_PORT_SMD, 0)) return -1;
  diagcomm_io_conn_type &data = remote(DIAGCOMM_IO_DATA);
  if (data.open) return 0;
  // A serial transport's record and port (nothing for a socket).
  diagcomm_io_set_port(&data);
  diagcomm_io_conn_init(&data);
  return diagcomm_io_open(&data) ? 0 : -1;
}

extern "C" void diagcomm_remote_close(void) {
  diagcomm_io_close(&remote(DIAGCOMM_IO_DATA));
  diagcomm_cmd_close(DIAGCOMM_PORT_SMD, 0);
  diagcomm_ctrl_close(DIAGCOMM_PORT_SMD, 0);
  g_data.length = 0;
  g_data.frame.state = DIAG_FWD_FRAME_DONE;
  // What the modem sent before it went is not framed for the host.
  while (dsm_item_type *pkt = diag_fwd_remote_take()) dsm_free_packet(&pkt, __FILE_NAME__, __LINE__);
}

extern "C" bool diagcomm_remote_status(diagcomm_remote_conn which) {
  uint32_t channel = DIAGCOMM_IO_CHANNELS;
  switch (which) {
  case DIAGCOMM_REMOTE_CTRL: channel = DIAGCOMM_IO_CTRL; break;
  case DIAGCOMM_REMOTE_DATA: channel = DIAGCOMM_IO_DATA; break;
  case DIAGCOMM_REMOTE_CMD: channel = DIAGCOMM_IO_CMD; break;
  default: break;
  }
  return channel < DIAGCOMM_IO_CHANNELS && diagcomm_io_status(&remote(channel));
}

extern "C" uint32_t diagcomm_ctrl_send_mult_pkt(const void *msg, uint32_t msg_len, const void *tail, uint32_t tail_len,
                                                bool send_now, bool *sent) {
  if (sent) *sent = false;
  ctrl_init_once();
  if (!diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL)) return 0;
  vekt_pimutex_lock(&g_ctrl.send_mutex);
  const uint32_t taken = send_mult_locked(msg, msg_len, tail, tail_len, send_now, sent, false);
  vekt_pimutex_unlock(&g_ctrl.send_mutex);
  return taken;
}

extern "C" bool diagcomm_ctrl_mask_pending(uint32_t bits, uint8_t stream, uint8_t preset) {
  check_stream_preset(stream, preset);
  return (g_ctrl.pending[preset] & bits) != 0;
}
extern "C" void diagcomm_ctrl_mask_set(uint32_t bits, uint8_t stream, uint8_t preset) {
  check_stream_preset(stream, preset);
  g_ctrl.pending[preset] |= bits;
}
extern "C" void diagcomm_ctrl_mask_clear(uint32_t bits, uint8_t stream, uint8_t preset) {
  check_stream_preset(stream, preset);
  g_ctrl.pending[preset] &= ~bits;
}

extern "C" void diagcomm_ctrl_send_feature_mask(void) {
  uint8_t m[14];
  put32(m, DIAG_CTRL_MSG_FEATURE_MASK);
  put32(m + 4, 6);
  put32(m + 8, 2);
  m[12] = g_ctrl.local_mask[0];
  m[13] = g_ctrl.local_mask[1];
  ctrl_init_once();
  if (!diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL)) return;
  vekt_pimutex_lock(&g_ctrl.send_mutex);
  send_mult_locked(m, sizeof m, nullptr, 0, true, nullptr, true);
  vekt_pimutex_unlock(&g_ctrl.send_mutex);
}

extern "C" void diagcomm_ctrl_send_mode(uint8_t mode) {
  uint8_t m[8 + 36] = {};
  put32(m, DIAG_CTRL_MSG_MODE);
  put32(m + 4, 36);
  put32(m + 8, 1);
  const uint32_t streaming = mode == DIAG_BUFFERING_STREAMING ? 1 : 0;
  put32(m + 12, streaming);
  put32(m + 16, streaming);
  diagcomm_ctrl_send_mult_pkt(m, sizeof m, nullptr, 0, true, nullptr);
}

extern "C" void diagcomm_ctrl_trace_path_set(uint8_t value) {
  g_ctrl.trace_path = value;
  diag_set_internal_sigs(DIAG_INT_SEND_LOG_MODE_SIG);
}

extern "C" uint8_t diagcomm_ctrl_trace_path(void) { return g_ctrl.trace_path; }

extern "C" void diagcomm_ctrl_send_trace_path(void) {
  if (g_ctrl.trace_path == 0xFF || !diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL)) return;
  uint8_t m[9] = {};
  put32(m, DIAG_CTRL_MSG_TRACE_PATH);
  put32(m + 4, 1);
  m[8] = g_ctrl.trace_path;
  diagcomm_ctrl_send_mult_pkt(m, sizeof m, nullptr, 0, true, nullptr);
}

extern "C" void diagcomm_ctrl_resend(void) {
  ctrl_init_once();
  resend_locked();
}

extern "C" uint32_t diagcomm_ctrl_parse(const uint8_t *buf, uint32_t length) {
  uint32_t at = 0, count = 0;
  while (buf && length - at >= 8) {
    const uint32_t type = get32(buf + at);
    const uint32_t n = get32(buf + at + 4);
    if (n > length - at - 8) {
      LOG1("diag: control message of type %d runs past its datagram", type);
      break;
    }
    const uint8_t *body = buf + at + 8;
    switch (type) {
    case DIAG_CTRL_MSG_FEATURE_MASK:
      if (n >= 4) {
        const uint32_t mask_len = get32(body);
        if (mask_len <= n - 4) remote_feature_mask(body + 4, mask_len);
      }
      break;
    case DIAG_CTRL_MSG_REG:
      diagpkt_remote_register(body, n, DIAGCOMM_PORT_SMD);
      break;
    case DIAG_CTRL_MSG_DEREG:
      diagpkt_remote_deregister(body, n, DIAGCOMM_PORT_SMD);
      break;
    case DIAG_CTRL_MSG_TRACE_PATH:
      // The modem's switch of our log trace path: no trace channel is open
      // here (see the log service), so it is only logged.
      if (n >= 1) LOG1("diag: the modem's trace-path switch %d: no trace channel is open", body[0]);
      break;
    case DIAG_CTRL_MSG_EVENT_MASK:
    case DIAG_CTRL_MSG_EVENT_MASK_PRESET:
    case DIAG_CTRL_MSG_LAST_EVENT_ID:
      diag_event_mask_from_remote(type, body, n);
      break;
    default:
      break;
    }
    at += 8 + n;
    count++;
  }
  return count;
}

extern "C" const uint8_t *diagcomm_feature_mask_local(void) { return g_ctrl.local_mask; }

extern "C" bool diagcomm_feature_mask_remote(uint8_t out[2]) {
  if (!g_ctrl.remote_mask_valid) return false;
  out[0] = g_ctrl.remote_mask[0];
  out[1] = g_ctrl.remote_mask[1];
  return true;
}

extern "C" bool diagcomm_feature_mask_sent(void) { return g_ctrl.mask_sent; }

extern "C" bool diagcomm_feature_both(uint8_t bit) {
  return g_ctrl.remote_mask_valid && (g_ctrl.local_mask[0] & bit) && (g_ctrl.remote_mask[0] & bit);
}

extern "C" uint32_t diagcomm_ctrl_heap_failures(void) { return g_ctrl.heap_failures; }

extern "C" int32_t diagcomm_send(const void *buf, uint32_t length, uint32_t port_num, uint32_t flag) {
  if (port_num != 0) {
    LOG1("diagcomm_send: Invalid port_num (%d)", port_num);
    return -1;
  }
  if (!buf) ERR_FATAL(0, length, 0);
  if (flag != 0 || !diagbuf_host_ready() || !diagcomm_remote_status(DIAGCOMM_REMOTE_CMD)) return -1;
  return diagcomm_io_transmit(&remote(DIAGCOMM_IO_CMD), buf, length);
}

extern "C" void diagcomm_remote_process(void) {
  diagcomm_io_conn_type &ctrl = remote(DIAGCOMM_IO_CTRL);
  if (ctrl.resumed) {
    ctrl.resumed = false;
    vekt_pimutex_lock(&g_ctrl.send_mutex);
    diagcomm_ctrl_resend();
    vekt_pimutex_unlock(&g_ctrl.send_mutex);
  }
  if (remote(DIAGCOMM_IO_CTRL).pending) diagcomm_ctrl_rx();
  // The modem's data leaves its slot whatever the host does: the remote
  // data pool's flow control decides how much is held.
  while (remote_data_intake()) {
  }
  // Host frames go out whole: the modem's packets start only between two
  // of the service's own.
  if (!host_between_packets() && g_data.frame.state == DIAG_FWD_FRAME_DONE && g_cmd.frame.state == DIAG_FWD_FRAME_DONE)
    return;
  if (g_cmd.length || g_cmd.frame.state != DIAG_FWD_FRAME_DONE || remote(DIAGCOMM_IO_CMD).pending) {
    if (!g_cmd.length && g_cmd.frame.state == DIAG_FWD_FRAME_DONE)
      g_cmd.length = diagcomm_io_take_pending(&remote(DIAGCOMM_IO_CMD), g_cmd.buf, sizeof g_cmd.buf);
    if (!diagcomm_cmd_fwd_response(DIAGCOMM_PORT_SMD, 0)) return;
  }
  for (;;) {
    if (!g_data.length && g_data.frame.state == DIAG_FWD_FRAME_DONE && !remote_data_next()) break;
    if (!forward_data()) return;
    // Items freed by the framing may have let the held datagram in.
    while (remote_data_intake()) {
    }
  }
  diagbuf_send_pending();
}

extern "C" void diag_update_remote_masks(uint32_t kind, uint8_t stream, uint8_t preset, bool send_now) {
  if (stream > 1 || preset > 1) return;
  uint32_t bit = 0;
  if (kind == DIAG_REMOTE_MASK_F3 || kind == DIAG_REMOTE_MASK_F3_PRESET) bit = DIAG_CTRL_MASK_F3;
  if (kind == DIAG_REMOTE_MASK_EVENT) bit = DIAG_CTRL_MASK_EVENT;
  if (kind == DIAG_REMOTE_MASK_LOG || kind == DIAG_REMOTE_MASK_LOG_PRESET) bit = DIAG_CTRL_MASK_LOG;
  if (!bit) return;
  // Preset 0 names every preset; only preset 1 exists.
  g_ctrl.pending[1] |= bit;
  if (!send_now) {
    diag_set_internal_sigs(DIAG_INT_RESEND_MASKS_SIG);
    return;
  }
  if (bit == DIAG_CTRL_MASK_EVENT) diag_event_mask_to_remote(DIAGCOMM_PORT_SMD, 0, 1, 1, true);
  // The F3 message and log masks stay pending: their messages to the modem
  // (types 11/16 and 9/14) have no layout this firmware knows yet.
}

extern "C" void diag_remote_masks_resend(void) {
  if (!diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL)) return;
  diag_event_mask_to_remote(DIAGCOMM_PORT_SMD, 0, 1, 1, true);
}
