// The port variants clients open: memcpy ports over the client's buffer
// hooks (optionally framed by the packet layer), the loopback server, DSM
// ports over watermark queues, and lite ports read and written directly on
// the caller's thread.
#include <string.h>

#include <atomic>

#include "dsm.h"
#include "err.h"
#include "memheap.h"
#include "smd_internal.h"
#include "smem.h"
#include "smsm.h"

using namespace smd_shared;

namespace {

void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Starts a fresh session on both FIFOs. The state machine runs it through reset_stream before our
// state becomes OPENING, so the remote finds zeroed indexes once it sees us opening.
void memcpy_reset(smd_port *p) {
  p->head = 0;
  p->rx_tail = 0;
  // Each half holds its owner's head and the tail of the FIFO its owner writes. Our read position
  // therefore lives in the remote's half, and this side writes that one index there.
  smd_set_head(p->ours, p->word, 0);
  smd_set_tail(p->theirs, p->word, 0);
  p->tx_len = 0;
  p->rx_have = false;
  p->rx_filled = 0;
  // Switching the layer off and on replaces it with a zeroed one, so a half-read header or a
  // payload still owed from the previous session is forgotten.
  if (p->pkt) {
    packet_layer *keep = p->pkt;
    smd_packet_layer_set(p, false);
    (void)keep;
    smd_packet_layer_set(p, true);
  }
  // A DSM port has no packet_layer but keeps framing state of its own. This hook clears it, after
  // rx_have and tx_len are cleared, so the reader and writer no longer point into items about to
  // be freed.
  if (p->pkt_reset_cb) p->pkt_reset_cb(p->pkt_reset_data);
}

// The state machine calls this on each entry to OPENED, so after a finished flush as well as after
// the first open. Data the client had ready before then goes out here.
void memcpy_opened(smd_port *p) { smd_stream_write(p); }

void memcpy_closed(smd_port *p) { smd_packet_layer_set(p, false); }

}  // namespace

const smd_port_ops smd_memcpy_ops = {
    .reset = memcpy_reset,
    .opened = memcpy_opened,
    .process = smd_stream_process,
    .closed = memcpy_closed,
};

// The packet layer: a 20-byte header before each packet in the FIFO.
struct packet_layer {
  uint8_t tx_hdr[SMD_PKT_HDR_SIZE];
  uint32_t tx_stage; // 0 none, 1 header handed, 2 payload handed
  uint8_t *payload;
  uint32_t payload_len;
  uint8_t rx_hdr[SMD_PKT_HDR_SIZE];
  uint32_t rx_stage; // 0 header, 1 payload
  uint32_t hdr_fill, remaining;
  // The value -1 also occurs, just after a header completes: it keeps the header's 20 bytes from
  // being reported to the client as payload.
  int window; // 0 header, 1 the client's buffer, 2 scratch
  // A buffer the client handed over when it took back the last one. It may belong to a later
  // packet, so it is kept until payload needs it; a next_size of 0 means none is in hand.
  uint8_t *next_buf;
  uint32_t next_size;
  uint8_t scratch[256];
};

// Repeating the current setting does nothing. The zeroed allocation matters, because stage 0 in
// both directions means that a header comes next.
void smd_packet_layer_set(smd_port *p, bool on) {
  if (on && !p->pkt) {
    p->pkt = static_cast<packet_layer *>(sys_calloc(1, sizeof(packet_layer)));
    if (!p->pkt) ERR_FATAL(p->id, 0, 0);
  } else if (!on && p->pkt) {
    sys_free(p->pkt);
    p->pkt = nullptr;
  }
}

// Without the layer the client's hook is called directly. With it, one client buffer takes two
// calls: for 100 bytes the first call returns the 20-byte header with 100 in its first word, the
// second returns the 100 bytes without asking the client, and the third asks the client again. The
// client must therefore leave its buffer intact until its hook is next called. A length of 0 means
// there is nothing to send.
void smd_memcpy_get_tx(smd_port *p, uint8_t **buf, uint32_t *len) {
  packet_layer *k = p->pkt;
  if (!k) {
    p->client_tx(p->hook_data, buf, len);
    return;
  }
  for (;;) {
    if (k->tx_stage == 1) {
      k->tx_stage = 2;
      *buf = k->payload;
      *len = k->payload_len;
      return;
    }
    k->tx_stage = 0;
    uint8_t *data = nullptr;
    uint32_t n = 0;
    p->client_tx(p->hook_data, &data, &n);
    if (!n) {
      *len = 0;
      return;
    }
    memset(k->tx_hdr, 0, sizeof k->tx_hdr);
    put32(k->tx_hdr, n);
    k->payload = data;
    k->payload_len = n;
    k->tx_stage = 1;
    *buf = k->tx_hdr;
    *len = SMD_PKT_HDR_SIZE;
    return;
  }
}

// Reports the bytes put into the last window and returns the next window; size 0 stops the reader.
// With 256-byte client buffers, a 300-byte packet gives a 20-byte header window, then 256 bytes,
// then the 44 that remain, then a header window again. Windows are cut to the remaining length, so
// payload never runs into the next header and the subtraction cannot wrap.
void smd_memcpy_get_rx(smd_port *p, uint32_t written, uint8_t **buf, uint32_t *size) {
  packet_layer *k = p->pkt;
  if (!k) {
    p->client_rx(p->hook_data, written, buf, size);
    return;
  }
  if (k->rx_stage == 0) {
    k->hdr_fill += written;
    if (k->hdr_fill < SMD_PKT_HDR_SIZE) {
      *buf = k->rx_hdr + k->hdr_fill;
      *size = SMD_PKT_HDR_SIZE - k->hdr_fill;
      k->window = 0;
      return;
    }
    k->hdr_fill = 0;
    k->remaining = get32(k->rx_hdr);
    k->rx_stage = 1;
    // These bytes were header, already counted in hdr_fill; they must not be subtracted from the
    // payload below.
    written = 0;
    k->window = -1;
  }
  if (k->window == 1) {
    k->remaining -= written;
    // The client takes back its filled buffer and hands the next.
    p->client_rx(p->hook_data, written, &k->next_buf, &k->next_size);
  } else if (k->window == 2) {
    k->remaining -= written;
    if (p->client_skip) p->client_skip(p->hook_data, written);
  }
  // The packet is complete. A header that announces 0 bytes also ends here, without a call to the
  // client.
  if (!k->remaining) {
    k->rx_stage = 0;
    k->window = 0;
    *buf = k->rx_hdr;
    *size = SMD_PKT_HDR_SIZE;
    return;
  }
  // A written count of 0 asks for a buffer without returning one, which happens when no spare
  // buffer is in hand.
  if (!k->next_size) p->client_rx(p->hook_data, 0, &k->next_buf, &k->next_size);
  if (k->next_size) {
    *buf = k->next_buf;
    *size = k->next_size < k->remaining ? k->next_size : k->remaining;
    k->next_size = 0;
    k->window = 1;
  } else {
    // No buffer for the rest of this packet: it is read and dropped.
    *buf = k->scratch;
    *size = k->remaining < sizeof k->scratch ? k->remaining : (uint32_t)sizeof k->scratch;
    k->window = 2;
  }
}

// When the port is open, no handed-over bytes are left and the remote has read up to our head, the
// callback runs at once and the state stays as it is. Otherwise the port enters FLUSHING, and
// smd_stream_write raises FLUSH_DONE when the remote's tail reaches the head. During OPENING the
// request is only noted, so nothing is written yet.
void smd_memcpy_flush(smd_port *p) {
  uint32_t s = smd_state_of(p->ours);
  if ((s == SMD_STATE_OPENED) && !p->tx_len && smd_tail_of(p, p->ours) == p->head) {
    smd_flush_cb cb = p->flush_cb;
    // Cleared before the call, so the callback can start another flush without its new pointer
    // being wiped afterwards.
    p->flush_cb = nullptr;
    if (cb) cb(p->flush_data, SMD_FLUSH_DONE);
    return;
  }
  smd_state_event(p, SMD_EV_FLUSH);
  if (smd_port_get(p->id) == p && smd_state_of(p->ours) == SMD_STATE_FLUSHING) smd_stream_write(p);
}

// Claims the channel's table entry and fills a port record, but touches neither its control block
// nor its FIFO; the caller still has to open it. Missing hooks, an empty name or values out of
// range are fatal. Fields in param count only when their flag is set, and the defaults stand
// otherwise.
smd_port *smd_memcpy_prepare(const char *name, uint32_t edge, void *data, smd_get_tx_fn tx, smd_get_rx_fn rx,
                             smd_rx_skip_fn skip, const smd_open_param *param, bool packet_layer) {
  if (!tx || !rx || !skip || !name || !name[0]) ERR_FATAL(edge, 0, 0);
  uint32_t fifo = SMD_FIFO_DEFAULT, priority = SMD_PRIORITY_DEFAULT, xfr = SMD_XFR_NONE;
  if (param) {
    if (param->flags & SMD_OPEN_FIFO_SIZE) fifo = param->fifo_size;
    if (param->flags & SMD_OPEN_PRIORITY) priority = param->priority;
    if (param->flags & SMD_OPEN_XFR_TYPE) xfr = param->xfr_type;
  }
  if (!fifo_size_ok(fifo) || priority > 3 || xfr > 2) ERR_FATAL(fifo, priority, xfr);
  smd_port_id id = smd_alloc_channel(name, edge, xfr);
  smd_port *p = smd_port_alloc(id);
  strncpy(p->name, name, SMD_NAME_LEN - 1);
  p->edge = edge;
  // A port id holds the remote host above bit 8 and the table index in the low 8 bits: 0x105 is
  // host 1, index 5.
  p->remote = id >> 8;
  p->fifo_size = fifo;
  // Four bytes stay free. Equal indexes mean an empty FIFO, so a FIFO filled to the last byte
  // would look empty.
  p->max_xfer = fifo - 4;
  p->priority = (uint8_t)priority;
  p->xfr_type = xfr;
  p->flow_tx = p->flow_rx = SMD_FLOW_HARDWARE;
  p->tx_obeys_cts = p->rx_flow = true;
  p->hook_data = data;
  p->client_tx = tx;
  p->client_rx = rx;
  p->client_skip = skip;
  p->ops = &smd_memcpy_ops;
  // Only packet channels get the layer, and only when the caller asks; loopback and DSM ports pass
  // false. fill_rx makes the reader fill a window completely before reporting it, where a plain
  // port reports each run of bytes as it comes.
  if (packet_layer && xfr == SMD_XFR_PACKET) {
    p->xfr_mode = SMD_XFR_PACKET;
    p->fill_rx = 1;
    smd_packet_layer_set(p, true);
  }
  p->loopback_bit = strncmp(name, SMD_LOOPBACK_NAME, kNameCompare) == 0;
  return p;
}

// The record is complete before the command that carries it is sent. The returned id names the
// channel and does not mean the remote has opened its side.
extern "C" smd_port_id smd_open_memcpy_3(const char *name, uint32_t edge, void *data, smd_get_tx_fn get_tx,
                                         smd_get_rx_fn get_rx, smd_rx_skip_fn rx_skip, const smd_open_param *param) {
  smd_port *p = smd_memcpy_prepare(name, edge, data, get_tx, get_rx, rx_skip, param, true);
  smd_cmd c{nullptr, SMD_CMD_OPEN_MEMCPY, p->id, 0, 0, 0, p};
  smd_cmd_send(&c);
  return p->id;
}

extern "C" smd_port_id smd_open_memcpy_2(const char *name, uint32_t edge, void *tx_data, void *rx_data,
                                         void *skip_data, smd_get_tx_fn get_tx, smd_get_rx_fn get_rx,
                                         smd_rx_skip_fn rx_skip, const smd_open_param *param) {
  // The record has a single hook_data for all three hooks, so three different pointers could not
  // be kept.
  if (tx_data != rx_data || rx_data != skip_data) ERR_FATAL(0, 0, 0);
  return smd_open_memcpy_3(name, edge, tx_data, get_tx, get_rx, rx_skip, param);
}

// The loopback server: whatever arrives goes back through one 512-byte
// buffer; the reader waits while an echo is on its way.
namespace {

struct loopback {
  smd_port_id id;
  uint8_t buf[512];
  // Bytes waiting to be echoed; 0 means buf is free for reading.
  uint32_t len;
  // True from the moment the writer gets buf until it asks again. The writer asks only after it
  // has copied out everything it was given, so that second call is the sign that buf can be
  // reused.
  bool handed;
};
loopback *g_loop;

// If 100 bytes arrived, the first call hands out those 100. The next call finds handed set, frees
// the buffer, returns length 0 and kicks the reader, which had stopped for want of a window.
void loop_tx(void *data, uint8_t **buf, uint32_t *len) {
  auto *l = static_cast<loopback *>(data);
  if (l->len && !l->handed) {
    l->handed = true;
    *buf = l->buf;
    *len = l->len;
    return;
  }
  *len = 0;
  if (l->handed) {
    l->handed = false;
    l->len = 0;
    smd_kick_read(l->id);
  }
}

// Reports 512 free bytes when nothing waits and 0 while an echo is pending. Without that 0 the
// reader would overwrite bytes the writer has not copied yet.
void loop_rx(void *data, uint32_t written, uint8_t **buf, uint32_t *size) {
  auto *l = static_cast<loopback *>(data);
  if (written) {
    l->len = written;
    smd_kick_write(l->id);
  }
  *buf = l->buf;
  *size = l->len ? 0 : (uint32_t)sizeof l->buf;
}

// smd_memcpy_prepare refuses a null skip hook, so the server supplies one.
uint32_t loop_skip(void *, uint32_t count) { return count; }

}  // namespace

// Does nothing when this processor already has the port open. A table entry alone is not enough,
// as entries outlive the port; the record is what counts. The open is carried out here on the
// calling thread instead of through an open command.
void smd_loopback_open(void) {
  int at = smd_find_channel(SMD_LOOPBACK_NAME, SMD_APPS_MODEM);
  if (at >= 0 && smd_port_get((smd_port_id)(SMEM_HOST_MODEM << 8 | (uint32_t)at))) return;
  if (!g_loop) {
    g_loop = static_cast<loopback *>(sys_calloc(1, sizeof(loopback)));
    if (!g_loop) ERR_FATAL(0, 0, 0);
  }
  *g_loop = loopback{};
  smd_open_param param{SMD_OPEN_FIFO_SIZE | SMD_OPEN_PRIORITY | SMD_OPEN_XFR_TYPE, SMD_FIFO_DEFAULT, 1, SMD_XFR_PACKET};
  // Echoed as bytes: the frames the sender made come back as they were.
  smd_port *p = smd_memcpy_prepare(SMD_LOOPBACK_NAME, SMD_APPS_MODEM, g_loop, loop_tx, loop_rx, loop_skip, &param,
                                   false);
  // The name matches, so smd_memcpy_prepare has just set this bit; the server's own end clears it
  // again.
  p->loopback_bit = false;
  p->is_loopback_server = true;
  g_loop->id = p->id;
  // This sets ours and theirs, which all the lines below write or read through.
  smd_shm_setup(p->id, p);
  p->remote_state = smd_state_of(p->theirs);
  smd_set_state(p->ours, SMD_STATE_CLOSED);
  // The halves may still hold signals and flags from an earlier session; they are cleared before
  // the new signals go up.
  for (uint32_t f = dsr; f <= block_reads; f++) smd_set(p->ours, p->word, f, 0);
  smd_set(p->ours, p->word, smd_shared::dsr, 1);
  // The reader checks our own cts because rx_flow is set, so without this nothing would be read.
  smd_set(p->ours, p->word, smd_shared::cts, 1);
  smd_state_event(p, SMD_EV_OPEN);
  // Must follow the event, since the stream reset clears this flag. It also covers the case where
  // the remote is still OPENED from before: our state then stays CLOSED and smd_state_event sends
  // no notice.
  smd_set(p->ours, p->word, state_changed, 1);
  smd_notify_remote(p->id);
}

// DSM ports.
struct smd_dsm_port {
  smd_port_id id;
  dsm_watermark_type *tx_wm, *rx_wm;
  smd_wm_rx_cb rx_cb;
  void *rx_data;
  dsm_pool_id pool;
  uint32_t xfr;
  // tx_pkt is the part of the packet not yet handed out. sent is the item the writer may still be
  // copying from, so it is freed on the next call of dsm_tx and not before.
  dsm_item_type *tx_pkt, *sent;
  bool tx_hdr_sent;
  uint8_t tx_hdr[SMD_PKT_HDR_SIZE], rx_hdr[SMD_PKT_HDR_SIZE];
  uint32_t hdr_fill, expect;
  int rx_stage; // 0 header, 1 payload
  // rx_first to rx_last is the chain received so far. rx_cur is the item being filled and is not
  // linked in yet, so it has to be freed separately.
  dsm_item_type *rx_first, *rx_last, *rx_cur;
  bool rx_first_fields;
  uint32_t words[4];
  bool tx_blocked, closed;
  smd_close_cb close_cb;
  void *close_data;
  smd_plain_cb dtr_plain;
  smd_signal_cb dtr_cb;
  void *dtr_data;
  uint32_t stored_word;
  uint8_t stored_byte;
  uint32_t packets;
};

namespace {

// Hands the writer one item at a time. A packet with items of 300, 0 and 50 bytes gives a header
// saying 350, then 300 bytes, then 50. In stream mode there is no header. While tx_blocked is set
// nothing is handed out, even in the middle of a packet, and the next call after unblocking
// continues where it stopped.
void dsm_tx(void *data, uint8_t **buf, uint32_t *len) {
  auto *d = static_cast<smd_dsm_port *>(data);
  if (d->sent) dsm_free_packet(&d->sent, __FILE__, __LINE__);
  *len = 0;
  if (d->tx_blocked) return;
  for (;;) {
    if (!d->tx_pkt) {
      d->tx_pkt = dsm_dequeue(d->tx_wm, __FILE__, __LINE__);
      if (!d->tx_pkt) return;
      d->tx_hdr_sent = false;
    }
    if (d->xfr == SMD_XFR_PACKET && !d->tx_hdr_sent) {
      uint32_t total = dsm_length_packet(d->tx_pkt);
      if (total > SMD_DSM_MAX_PACKET) ERR_FATAL(d->id, total, 0);
      memset(d->tx_hdr, 0, sizeof d->tx_hdr);
      put32(d->tx_hdr, total);
      put32(d->tx_hdr + 4, d->tx_pkt->app_word);
      put32(d->tx_hdr + 8, d->tx_pkt->aux_word);
      put32(d->tx_hdr + 12, d->tx_pkt->kind);
      put32(d->tx_hdr + 16, d->tx_pkt->priority);
      d->tx_hdr_sent = true;
      d->packets++;
      *buf = d->tx_hdr;
      *len = SMD_PKT_HDR_SIZE;
      return;
    }
    // The item is cut from the chain first, so that freeing it later does not take the rest of the
    // packet with it.
    dsm_item_type *item = d->tx_pkt;
    d->tx_pkt = item->next;
    item->next = nullptr;
    d->sent = item;
    // An empty item is freed and passed over, because a length of 0 would tell the writer that
    // there is nothing left to send.
    if (item->used) {
      *buf = item->data;
      *len = item->used;
      return;
    }
    dsm_free_packet(&d->sent, __FILE__, __LINE__);
  }
}

// Ownership of the packet goes to the callback, else to the receive queue. With neither it is
// freed here.
void deliver(smd_dsm_port *d, dsm_item_type *pkt) {
  if (d->rx_cb) d->rx_cb(d->id, pkt, d->rx_data);
  else if (d->rx_wm) dsm_enqueue(d->rx_wm, &pkt, __FILE__, __LINE__);
  else dsm_free_packet(&pkt, __FILE__, __LINE__);
}

// A port with its own pool gets no second choice. Otherwise up to 512 bytes try the small pool
// first and larger requests the large one, then the other pool. The item can be smaller than asked
// for, and dsm_rx then chains several. Null when nothing is available.
dsm_item_type *new_item(smd_dsm_port *d, uint32_t want) {
  dsm_pool_id first = d->pool ? d->pool : want <= 512 ? &dsm_small_item_pool : &dsm_large_item_pool;
  dsm_item_type *i = dsm_new_buffer(first, __FILE__, __LINE__);
  if (!i && !d->pool) i = dsm_new_buffer(first == &dsm_small_item_pool ? &dsm_large_item_pool : &dsm_small_item_pool,
                                         __FILE__, __LINE__);
  return i;
}

// Stream ports deliver each run of bytes as an item of its own. Packet ports read the 20-byte
// header and then fill items until expect reaches 0. From a pool of 512-byte items, a 700-byte
// packet takes windows of 512 and 188 bytes, delivered as one chain. Size 0 stops the reader with
// the state kept, so a later call with written 0 just tries the allocation again.
void dsm_rx(void *data, uint32_t written, uint8_t **buf, uint32_t *size) {
  auto *d = static_cast<smd_dsm_port *>(data);
  *size = 0;
  if (d->xfr != SMD_XFR_PACKET) {
    if (d->rx_cur && written) {
      d->rx_cur->used = (uint16_t)written;
      deliver(d, d->rx_cur);
      d->rx_cur = nullptr;
    }
    if (!d->rx_cur) d->rx_cur = new_item(d, DSM_LARGE_ITEM_SIZ);
    if (!d->rx_cur) return;
    *buf = d->rx_cur->data;
    *size = d->rx_cur->size;
    return;
  }
  if (d->rx_stage == 0) {
    d->hdr_fill += written;
    if (d->hdr_fill < SMD_PKT_HDR_SIZE) {
      *buf = d->rx_hdr + d->hdr_fill;
      *size = SMD_PKT_HDR_SIZE - d->hdr_fill;
      return;
    }
    d->hdr_fill = 0;
    d->expect = get32(d->rx_hdr);
    // The length comes from the remote and is bounded before any item is allocated for it.
    if (d->expect == 0 || d->expect > SMD_DSM_MAX_PACKET) ERR_FATAL(d->id, d->expect, 0);
    // The four words follow the length in the order dsm_tx writes them: app_word, aux_word, kind,
    // priority.
    for (int w = 0; w < 4; w++) d->words[w] = get32(d->rx_hdr + 4 + 4 * w);
    d->rx_stage = 1;
    d->rx_first = d->rx_last = d->rx_cur = nullptr;
    written = 0;
  }
  if (d->rx_cur) {
    d->rx_cur->used = (uint16_t)(d->rx_cur->used + written);
    d->expect -= written;
    // The header's fields go on the first item alone; later items are only linked behind it.
    if (!d->rx_first) {
      d->rx_first = d->rx_cur;
      d->rx_cur->app_word = d->words[0];
      d->rx_cur->aux_word = d->words[1];
      d->rx_cur->kind = (uint8_t)d->words[2];
      d->rx_cur->priority = (uint8_t)d->words[3];
    } else {
      d->rx_last->next = d->rx_cur;
    }
    d->rx_last = d->rx_cur;
    d->rx_cur = nullptr;
  }
  if (!d->expect) {
    dsm_item_type *pkt = d->rx_first;
    d->rx_first = d->rx_last = nullptr;
    d->rx_stage = 0;
    deliver(d, pkt);
    *buf = d->rx_hdr;
    *size = SMD_PKT_HDR_SIZE;
    return;
  }
  // No item now: the reader stops and comes back on the next kick.
  d->rx_cur = new_item(d, d->expect);
  if (!d->rx_cur) return;
  *buf = d->rx_cur->data;
  *size = d->rx_cur->size < d->expect ? d->rx_cur->size : d->expect;
}

uint32_t dsm_skip(void *, uint32_t count) { return count; }

// Used when the stream restarts and when the port closes. A partly received packet is dropped, and
// the next bytes are taken as a header.
void dsm_pkt_reset(void *data) {
  auto *d = static_cast<smd_dsm_port *>(data);
  if (d->rx_first) dsm_free_packet(&d->rx_first, __FILE__, __LINE__);
  if (d->rx_cur) dsm_free_packet(&d->rx_cur, __FILE__, __LINE__);
  d->rx_last = nullptr;
  d->rx_stage = 0;
  d->hdr_fill = 0;
  d->tx_hdr_sent = false;
}

// The port's dtr hook points here and not at the client, so the ioctls can change either client
// callback by writing to the DSM record alone. Both are called when both are set.
void dsm_dtr_relay(void *data) {
  auto *d = static_cast<smd_dsm_port *>(data);
  if (d->dtr_plain) d->dtr_plain();
  if (d->dtr_cb) d->dtr_cb(d->dtr_data);
}

// Runs as the port's close callback, after the port record has been freed. Unsent items go back to
// their pools, while the receive queue is left to its owner. The client's callback is copied out
// first and called last, as the record holding it is freed in between.
void dsm_closed(void *data) {
  auto *d = static_cast<smd_dsm_port *>(data);
  if (d->tx_wm) dsm_empty_queue(d->tx_wm, __FILE__, __LINE__);
  if (d->tx_pkt) dsm_free_packet(&d->tx_pkt, __FILE__, __LINE__);
  if (d->sent) dsm_free_packet(&d->sent, __FILE__, __LINE__);
  dsm_pkt_reset(d);
  smd_close_cb cb = d->close_cb;
  void *cb_data = d->close_data;
  sys_free(d);
  if (cb) cb(cb_data);
}

// Null for a port that is not open here and for one that is not a DSM port.
smd_dsm_port *dsm_of(smd_port_id id) {
  smd_port *p = smd_port_get(id);
  return p ? p->dsm : nullptr;
}

}  // namespace

// Wraps a memcpy port around a DSM record used as hook data. The transfer type must be given
// explicitly. The record's id and the port's hooks are filled in before the open command goes out,
// because the hooks use them once data flows.
extern "C" smd_port_id smd_wm_open_3(const char *name, uint32_t edge, dsm_watermark_type *tx_wm,
                                     dsm_watermark_type *rx_wm, smd_wm_rx_cb rx_cb, void *rx_data, uint32_t reserved,
                                     dsm_pool_id pool, const smd_open_param *param) {
  if (edge == 20 || !name || !name[0] || reserved != 0) ERR_FATAL(edge, reserved, 0);
  if (!param || !(param->flags & SMD_OPEN_XFR_TYPE) || (param->xfr_type != SMD_XFR_STREAM && param->xfr_type != SMD_XFR_PACKET))
    ERR_FATAL(edge, param ? param->xfr_type : 0, 1);
  auto *d = static_cast<smd_dsm_port *>(sys_calloc(1, sizeof(smd_dsm_port)));
  if (!d) ERR_FATAL(0, 0, 0);
  d->tx_wm = tx_wm;
  d->rx_wm = rx_wm;
  d->rx_cb = rx_cb;
  d->rx_data = rx_data;
  d->pool = pool;
  d->xfr = param->xfr_type;
  // The DSM layer frames packets itself, with the items' fields in the header.
  smd_port *p = smd_memcpy_prepare(name, edge, d, dsm_tx, dsm_rx, dsm_skip, param, false);
  p->dsm = d;
  d->id = p->id;
  p->pkt_reset_cb = dsm_pkt_reset;
  p->pkt_reset_data = d;
  p->dtr_cb = dsm_dtr_relay;
  p->dtr_data = d;
  // smd_memcpy_prepare sets this only together with its own packet layer. Without it each partial
  // read would end an item, and a packet would be spread over many nearly empty ones.
  if (d->xfr == SMD_XFR_PACKET) p->fill_rx = 1;
  smd_cmd c{nullptr, SMD_CMD_OPEN_MEMCPY, p->id, 0, 0, 0, p};
  smd_cmd_send(&c);
  return p->id;
}

extern "C" smd_port_id smd_wm_open_xfr(const char *name, uint32_t edge, dsm_watermark_type *tx_wm,
                                       dsm_watermark_type *rx_wm, uint32_t xfr_type) {
  // The zero sizes and priority are ignored because their flags are not set. The null callback
  // sends received packets to rx_wm.
  smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, (uint8_t)xfr_type};
  return smd_wm_open_3(name, edge, tx_wm, rx_wm, nullptr, nullptr, 0, nullptr, &param);
}

extern "C" smd_port_id smd_wm_open_xfr_fifo(const char *name, uint32_t edge, dsm_watermark_type *tx_wm,
                                            dsm_watermark_type *rx_wm, uint32_t xfr_type, uint32_t fifo_size) {
  smd_open_param param{SMD_OPEN_XFR_TYPE | SMD_OPEN_FIFO_SIZE, fifo_size, 0, (uint8_t)xfr_type};
  return smd_wm_open_3(name, edge, tx_wm, rx_wm, nullptr, nullptr, 0, nullptr, &param);
}

// Setting closed stops further transmit kicks. The client's callback is kept in the record and
// called by dsm_closed, which frees the record first.
extern "C" void smd_wm_close(smd_port_id port, smd_close_cb cb, void *data, int flush) {
  smd_dsm_port *d = dsm_of(port);
  if (!d) ERR_FATAL(port, 0, 0);
  d->closed = true;
  d->close_cb = cb;
  d->close_data = data;
  smd_close(port, dsm_closed, d, flush);
}

// Handles the commands that concern the DSM record and passes the rest to smd_ioctl. A null arg
// reads as value 0 and clears callbacks. An unknown port is fatal.
extern "C" void smd_wm_ioctl(smd_port_id port, uint32_t command, smd_ioctl_arg *arg) {
  smd_dsm_port *d = dsm_of(port);
  if (!d) ERR_FATAL(port, command, 0);
  uint32_t v = arg ? arg->value : 0;
  switch (command) {
  case SMD_IOCTL_ENABLE_DTR_EVENT: d->dtr_plain = arg ? reinterpret_cast<smd_plain_cb>(arg->cb) : nullptr; break;
  case SMD_IOCTL_DISABLE_DTR_EVENT: d->dtr_plain = nullptr; break;
  case 22: smd_flush(port, arg ? reinterpret_cast<smd_flush_cb>(reinterpret_cast<void (*)()>(arg->cb)) : nullptr, arg ? arg->data : nullptr); break;
  case 25: if (arg && arg->out) *arg->out = d->stored_word; break;
  case 26: d->stored_word = v; break;
  case 29: if (arg && arg->out) *arg->out = d->stored_byte; break;
  case 30:
    d->stored_byte = (uint8_t)v;
    smd_ioctl(port, command, arg);
    break;
  case 31: if (arg && arg->out) *arg->out = d->xfr; break;
  case 32: d->xfr = v == SMD_XFR_PACKET ? SMD_XFR_PACKET : SMD_XFR_STREAM; break;
  case SMD_IOCTL_ENABLE_DTR_EVENT_EXT:
    d->dtr_cb = arg ? reinterpret_cast<smd_signal_cb>(arg->cb) : nullptr;
    d->dtr_data = arg ? arg->data : nullptr;
    break;
  case SMD_IOCTL_DISABLE_DTR_EVENT_EXT: d->dtr_cb = nullptr; break;
  // The serial layer's change of mode hands the new receive queue over.
  case SMD_IOCTL_CHANGE_RX_QUEUE: d->rx_wm = arg ? static_cast<dsm_watermark_type *>(arg->data) : nullptr; break;
  // While the value is nonzero dsm_tx returns nothing. Only a change from blocked to unblocked
  // kicks the writer: 1 then 0 kicks, 0 then 0 does not.
  case 47: {
    bool was = d->tx_blocked;
    d->tx_blocked = v != 0;
    if (was && !d->tx_blocked) smd_kick_write(port);
    break;
  }
  default: smd_ioctl(port, command, arg); break;
  }
}

// A port that is unknown or closing is ignored here, while smd_wm_close and smd_wm_ioctl treat an
// unknown one as fatal.
extern "C" void smd_wm_transmit_kick(smd_port_id port) {
  smd_dsm_port *d = dsm_of(port);
  if (d && !d->closed) smd_kick_write(port);
}

// Lite ports.
struct smdl_handle_s {
  smd_port *port;
  smd_port_id id;
  // rmx covers the read position and skip, wmx a whole write, and emx the fetch of the callback.
  vekt_mutex_t rmx, wmx, emx;
  smdl_callback_t cb;
  void *data;
  bool stream;
  uint32_t fifo_asked;
  // Bytes still to arrive or be consumed from a packet that has already been delivered in part;
  // lite_avail discards them before looking for the next header.
  uint32_t skip;
  // Set when a write returned 0. The next tail_moved flag then raises one WRITE event and clears
  // it.
  bool write_pending;
  uint32_t last_state;
};

namespace {

// The lock is released before the call, so the callback may itself raise events without
// deadlocking on emx.
void lite_event(smdl_handle_s *h, int event) {
  vekt_pimutex_lock(&h->emx);
  smdl_callback_t cb = h->cb;
  vekt_pimutex_unlock(&h->emx);
  if (cb) cb(h, event, h->data);
}

void lite_reset(smd_port *p) {
  p->head = 0;
  p->rx_tail = 0;
  smd_set_head(p->ours, p->word, 0);
  smd_set_tail(p->theirs, p->word, 0);
  if (p->lite) p->lite->skip = 0;
}

void lite_opened(smd_port *p) { lite_event(p->lite, SMDL_EVENT_OPEN); }

// The bytes of the next packet that can be delivered, 0 while incomplete;
// the header's length is bounded by what the FIFO can hold.
uint32_t lite_complete(smd_port *p, uint32_t avail, uint32_t *length) {
  uint32_t w[5];
  if (!read_header(p->rx_fifo, p->fifo_size, p->rx_tail, avail, w)) return 0;
  // The most a packet can have in the FIFO at once: with 8192 bytes, 4 kept free and 20 of header
  // leave 8168. A 9000-byte packet is delivered as its first 8168 bytes, and smdl_read puts the
  // other 832 into skip.
  uint32_t cap = p->fifo_size - 4 - SMD_PKT_HDR_SIZE;
  uint32_t deliver = w[0] < cap ? w[0] : cap;
  *length = w[0];
  return avail >= SMD_PKT_HDR_SIZE + deliver ? deliver : 0;
}

// Consumes skipped bytes of an earlier packet; the bytes then available.
uint32_t lite_avail(smd_port *p, bool *moved) {
  // Needs rmx. With skip at 832 and 500 bytes present, the tail moves 500, skip becomes 332 and
  // the result is 0. When 400 more arrive, 332 are discarded and 68 are reported. If moved is set,
  // the caller must call lite_tail_moved after unlocking, or the remote is not told of the room.
  uint32_t head = smd_head_of(p, p->theirs);
  uint32_t avail = used(head, p->rx_tail, p->fifo_size);
  smdl_handle_s *h = p->lite;
  if (h->skip && avail) {
    uint32_t n = h->skip < avail ? h->skip : avail;
    p->rx_tail = (p->rx_tail + n) % p->fifo_size;
    smd_set_tail(p->theirs, p->word, p->rx_tail);
    h->skip -= n;
    avail -= n;
    *moved = true;
  }
  return h->skip ? 0 : avail;
}

// The remote sets block_reads when it has nothing waiting for room, and is then not interrupted.
// The fence keeps the new tail ahead of the reading of that flag.
void lite_tail_moved(smd_port *p) {
  barrier();
  if (!smd_get(p->theirs, p->word, block_reads)) {
    smd_set(p->ours, p->word, tail_moved, 1);
    smd_notify_remote(p->id);
  }
}

// Handles the remote's change flags in the order state, tail, head. Each flag is cleared before
// its work is done, so a change that arrives meanwhile sets it again and is not lost.
void lite_process(smd_port *p) {
  smdl_handle_s *h = p->lite;
  smd_port_id id = p->id;
  bool headm = smd_get(p->theirs, p->word, head_moved) != 0;
  bool tailm = smd_get(p->theirs, p->word, tail_moved) != 0;
  if (smd_get(p->theirs, p->word, state_changed)) {
    smd_set(p->theirs, p->word, state_changed, 0);
    uint32_t before = smd_state_of(p->ours);
    smd_handle_remote_state(p);
    // The state change may have freed the port, and the lite handle with it; neither may be
    // touched after that.
    if (smd_port_get(id) != p) return;
    if (smd_port_is_open(p)) smd_handle_signals(p);
    uint32_t now = smd_state_of(p->ours);
    if (now == SMD_STATE_CLOSING && before != SMD_STATE_CLOSING) lite_event(h, SMDL_EVENT_REMOTE_CLOSE);
  }
  if (tailm) {
    smd_set(p->theirs, p->word, tail_moved, 0);
    if (h->write_pending) {
      h->write_pending = false;
      lite_event(h, SMDL_EVENT_WRITE);
    }
  }
  // While the port is not open head_moved stays set, so data that arrives early is still noticed
  // once it opens.
  if (headm && smd_port_is_open(p)) {
    smd_set(p->theirs, p->word, head_moved, 0);
    vekt_pimutex_lock(&h->rmx);
    bool moved = false;
    uint32_t avail = lite_avail(p, &moved);
    uint32_t length = 0;
    int event = 0;
    // A stream reports any bytes. A packet port reports READ once a packet can be delivered and
    // READ_PARTIAL while one is still arriving.
    if (h->stream) event = avail ? SMDL_EVENT_READ : 0;
    else if (lite_complete(p, avail, &length)) event = SMDL_EVENT_READ;
    else if (avail) event = SMDL_EVENT_READ_PARTIAL;
    vekt_pimutex_unlock(&h->rmx);
    if (moved) lite_tail_moved(p);
    if (event) lite_event(h, event);
  }
}

// Called from smd_port_free. The handle's port is cleared first, so calls made from the CLOSE
// callback get -1. Once that callback returns the handle is freed and must not be used again.
void lite_closed(smd_port *p) {
  smdl_handle_s *h = p->lite;
  if (!h) return;
  h->port = nullptr;
  lite_event(h, SMDL_EVENT_CLOSE);
  vekt_pimutex_destroy(&h->rmx);
  vekt_pimutex_destroy(&h->wmx);
  vekt_pimutex_destroy(&h->emx);
  sys_free(h);
}

void lite_sig(void *data, int event) { lite_event(static_cast<smdl_handle_s *>(data), event); }
void lite_dsr(void *d) { lite_sig(d, SMDL_EVENT_DSR); }
void lite_cts(void *d) { lite_sig(d, SMDL_EVENT_CTS); }
void lite_cd(void *d) { lite_sig(d, SMDL_EVENT_CD); }
void lite_ri(void *d) { lite_sig(d, SMDL_EVENT_RI); }

const smd_port_ops kLiteOps = {
    .reset = lite_reset,
    .opened = lite_opened,
    .process = lite_process,
    .closed = lite_closed,
};

void make_mutex(vekt_mutex_t *m) {
  memset(m, 0, sizeof *m);
  if (vekt_pimutex_init(m) != VEKT_OK) ERR_FATAL(0, 0, 0);
}

// Free bytes for our next write.
uint32_t lite_room(smd_port *p) {
  uint32_t u = used(p->head, smd_tail_of(p, p->ours), p->fifo_size);
  // The test keeps the unsigned subtraction from wrapping. With 8192 bytes and 8000 in use, 188
  // are free.
  return u < p->fifo_size - 4 ? p->fifo_size - 4 - u : 0;
}

}  // namespace

// smd_shm_setup may have taken over the size another opener chose. Memcpy ports accept that, but a
// lite port must have exactly the size it asked for. Shared memory has to be set up before this
// runs.
void smd_lite_open_cmd(smd_port *p) {
  if (p->fifo_size != p->lite->fifo_asked) ERR_FATAL(p->id, p->fifo_size, p->lite->fifo_asked);
  smd_set(p->ours, p->word, smd_shared::dsr, 1);
  smd_set(p->ours, p->word, smd_shared::cd, 1);
  // The remote's writer holds back until it sees this signal.
  smd_set(p->ours, p->word, smd_shared::cts, 1);
}

// Bad arguments return null, unlike the memcpy open, where they are fatal. Opening a channel this
// processor already has open is still fatal, in smd_port_alloc. The handle is returned without the
// remote being ready; the OPEN event tells when it is.
extern "C" smdl_handle_type smdl_open(const char *name, uint32_t edge, uint32_t flags, uint32_t fifo_size,
                                      smdl_callback_t notify, void *data) {
  // Maps the masked flag value to the port's priority: 0 gives 1, 1 gives 2, 2 gives 0 and 3 stays
  // 3.
  static const uint8_t kPriority[4] = {1, 2, 0, 3};
  if (!name || !name[0]) return nullptr;
  if (fifo_size == 0) fifo_size = SMD_FIFO_DEFAULT;
  if (!fifo_size_ok(fifo_size)) return nullptr;
  uint32_t first, second;
  // One end of the edge must be processor 0, this one. The two checks below require the other
  // end's interrupt to be enabled.
  if (!edge_procs(edge, &first, &second) || (first != 0 && second != 0)) return nullptr;
  if (!smd_intr_enabled_for(first) && first != 0) return nullptr;
  if (!smd_intr_enabled_for(second) && second != 0) return nullptr;
  bool stream = flags & SMDL_OPEN_FLAGS_MODE_STREAM;
  smd_port_id id = smd_alloc_channel(name, edge, stream ? SMD_XFR_STREAM : SMD_XFR_PACKET);
  smd_port *p = smd_port_alloc(id);
  auto *h = static_cast<smdl_handle_s *>(sys_calloc(1, sizeof(smdl_handle_s)));
  if (!h) ERR_FATAL(id, 0, 0);
  make_mutex(&h->rmx);
  make_mutex(&h->wmx);
  make_mutex(&h->emx);
  h->port = p;
  h->id = id;
  h->cb = notify;
  h->data = data;
  h->stream = stream;
  h->fifo_asked = fifo_size;
  strncpy(p->name, name, SMD_NAME_LEN - 1);
  p->edge = edge;
  p->remote = id >> 8;
  p->fifo_size = fifo_size;
  p->max_xfer = fifo_size - 4;
  p->priority = kPriority[flags & SMDL_OPEN_FLAGS_PRIORITY_MASK];
  p->xfr_type = stream ? SMD_XFR_STREAM : SMD_XFR_PACKET;
  p->flow_tx = p->flow_rx = SMD_FLOW_HARDWARE;
  p->tx_obeys_cts = true;
  p->lite = h;
  p->ops = &kLiteOps;
  // The remote's dsr arrives through the dtr hook. All four signals end up as events on the one
  // client callback.
  p->dtr_cb = lite_dsr, p->dtr_data = h;
  p->cts_cb = lite_cts, p->cts_data = h;
  p->cd_cb = lite_cd, p->cd_data = h;
  p->ri_cb = lite_ri, p->ri_data = h;
  smd_cmd c{nullptr, SMD_CMD_OPEN_LITE, id, 0, 0, 0, p};
  smd_cmd_send(&c);
  return h;
}

// Only starts the close. The handle stays valid until the CLOSE event, after which lite_closed
// frees it.
extern "C" int smdl_close(smdl_handle_type h) {
  if (!h) return -1;
  smd_close(h->id, nullptr, nullptr, 0);
  return 0;
}

// For packets this is the size of the next whole packet, or 0 while it is incomplete. Peeking can
// move the tail, when leftovers of an earlier packet have to be discarded first.
extern "C" int32_t smdl_rx_peek(smdl_handle_type h) {
  if (!h || !h->port) return -1;
  smd_port *p = h->port;
  if (!smd_port_is_open(p)) return 0;
  vekt_pimutex_lock(&h->rmx);
  bool moved = false;
  uint32_t avail = lite_avail(p, &moved), length = 0;
  int32_t n = h->stream ? (int32_t)avail : (int32_t)lite_complete(p, avail, &length);
  vekt_pimutex_unlock(&h->rmx);
  if (moved) lite_tail_moved(p);
  return n;
}

extern "C" int32_t smdl_tx_peek(smdl_handle_type h) {
  if (!h || !h->port) return -1;
  smd_port *p = h->port;
  if (smd_state_of(p->ours) != SMD_STATE_OPENED || !smd_get(p->theirs, p->word, smd_shared::cts)) return 0;
  uint32_t room = lite_room(p);
  if (h->stream) return (int32_t)room;
  // The header needs room too: 100 free bytes allow an 80-byte packet, and 20 or fewer allow none.
  return room > SMD_PKT_HDR_SIZE ? (int32_t)(room - SMD_PKT_HDR_SIZE) : 0;
}

// Returns the bytes copied, 0 when nothing can be delivered yet, and -1 for a bad argument or a
// closed handle. Copying happens on the caller's thread under rmx.
extern "C" int32_t smdl_read(smdl_handle_type h, uint32_t len, void *buffer) {
  if (!h || !h->port || !buffer || !len) return -1;
  smd_port *p = h->port;
  if (!smd_port_is_open(p)) return 0;
  vekt_pimutex_lock(&h->rmx);
  bool moved = false;
  uint32_t avail = lite_avail(p, &moved);
  uint32_t got = 0;
  if (h->stream) {
    got = avail < len ? avail : len;
    if (got) ring_read(p->rx_fifo, p->fifo_size, p->rx_tail, static_cast<uint8_t *>(buffer), got);
    p->rx_tail = (p->rx_tail + got) % p->fifo_size;
  } else {
    uint32_t length = 0;
    uint32_t deliver = lite_complete(p, avail, &length);
    if (deliver) {
      // A packet is consumed whole even when the buffer is short: reading 50 bytes of a 200-byte
      // packet moves the tail by 220, and the other 150 are gone.
      got = deliver < len ? deliver : len;
      uint32_t at = (p->rx_tail + SMD_PKT_HDR_SIZE) % p->fifo_size;
      ring_read(p->rx_fifo, p->fifo_size, at, static_cast<uint8_t *>(buffer), got);
      p->rx_tail = (p->rx_tail + SMD_PKT_HDR_SIZE + deliver) % p->fifo_size;
      // What did not fit the buffer, or the FIFO, is dropped.
      h->skip = length - deliver;
    }
  }
  // The bytes must be copied before the tail is published, because the remote may overwrite them
  // as soon as it sees the new tail.
  if (got) {
    barrier();
    smd_set_tail(p->theirs, p->word, p->rx_tail);
    moved = true;
  }
  vekt_pimutex_unlock(&h->rmx);
  if (moved) lite_tail_moved(p);
  return (int32_t)got;
}

namespace {

// Write mutex held: the bytes put into the FIFO, 0 when the write waits for
// the remote or for room.
uint32_t lite_write_locked(smdl_handle_type h, uint32_t len, const void *buffer) {
  smd_port *p = h->port;
  // Stricter than smd_port_is_open: a port that is FLUSHING takes no new data.
  if (smd_state_of(p->ours) != SMD_STATE_OPENED || !smd_get(p->theirs, p->word, smd_shared::cts)) {
    h->write_pending = true;
    return 0;
  }
  uint32_t room = lite_room(p), n;
  if (h->stream) {
    n = len < room ? len : room;
  } else {
    // A packet goes in whole or not at all, while a stream write may be cut to the room there is.
    n = len + SMD_PKT_HDR_SIZE <= room ? len : 0;
  }
  if (!n) {
    h->write_pending = true;
    return 0;
  }
  smd_set(p->ours, p->word, block_reads, 0);
  if (!h->stream) {
    uint8_t hdr[SMD_PKT_HDR_SIZE] = {};
    put32(hdr, len);
    ring_write(p->tx_fifo, p->fifo_size, p->head, hdr, sizeof hdr);
    // Only the private head moves here. The shared head is published once, after the payload, so
    // the remote never sees a header without its data.
    p->head = (p->head + SMD_PKT_HDR_SIZE) % p->fifo_size;
  }
  ring_write(p->tx_fifo, p->fifo_size, p->head, static_cast<const uint8_t *>(buffer), n);
  barrier();
  p->head = (p->head + n) % p->fifo_size;
  smd_set_head(p->ours, p->word, p->head);
  if (!h->write_pending) smd_set(p->ours, p->word, block_reads, 1);
  smd_set(p->ours, p->word, head_moved, 1);
  return n;
}

}  // namespace

// The length check adds in 64 bits, since 0xFFFFFFF0 plus 20 would wrap to 4 in 32 bits and pass.
// A return of 0 means nothing was written and the caller has to try again.
extern "C" int32_t smdl_write(smdl_handle_type h, uint32_t len, const void *buffer, uint32_t flags) {
  if (!h || !h->port || !buffer || !len) return -1;
  smd_port *p = h->port;
  // A packet that can never fit is refused before anything changes.
  if (!h->stream && (uint64_t)len + SMD_PKT_HDR_SIZE > p->fifo_size - 4) return -1;
  uint32_t n;
  {
    vekt_mutex_guard hold(&h->wmx);
    n = lite_write_locked(h, len, buffer);
  }
  if (!n) return 0;
  // Without the interrupt the data and the head_moved flag are still in shared memory.
  if (!(flags & SMDL_WRITE_FLAG_NOINTR)) smd_notify_remote(p->id);
  return (int32_t)n;
}

// Tells whether the channel's control block and FIFO exist in shared memory; the states of the two
// sides are not looked at.
extern "C" int smdl_is_port_open(const char *name, uint32_t edge) {
  if (!name) return 0;
  int at = smd_find_channel(name, edge);
  int remote = edge_remote(edge);
  if (at < 0 || remote < 0) return 0;
  // The item numbers 14 and 338 must stay equal to kControlItem and kFifoItem in the protocol
  // code.
  smem_alloc_params c{(uint16_t)remote, (uint16_t)(14 + at), 0, nullptr, 0};
  smem_alloc_params f{(uint16_t)remote, (uint16_t)(338 + at), 0, nullptr, 0};
  return smem_get_addr_ex(&c) == SMEM_STATUS_SUCCESS && smem_get_addr_ex(&f) == SMEM_STATUS_SUCCESS;
}

void smd_ports_reset_state(void) { g_loop = nullptr; }
