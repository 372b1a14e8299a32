// The G-Link transport to the modem over shared memory: our FIFO and the
// modem's, each with its index pair in the descriptor item, commands in
// 8-byte units, data in fragments of at most 4096 bytes, commands that do
// not fit deferred behind a read notification, and an IPC interrupt each
// way. Everything read from the modem's FIFO goes through the wire decoder,
// which bounds it by what the modem published.
#include "xport_smem.h"

#include <stdio.h>
#include <string.h>

#include "err.h"
#include "glink_internal.h"
#include "smem.h"
#include "smsm.h"
#include "xport_smem_wire.h"

using namespace xport_smem;

namespace {

// Carries G-Link commands and packet data between this processor and the modem through two rings
// in shared memory. The core calls in through the table that xport_smem_init fills; what it sends
// is written at a private index, published once the bytes are in place, and announced by an
// interrupt. The modem's interrupt runs receive, which decodes up to the modem's published index
// and calls the core back command by command. A receive pass also restarts sending: deferred
// commands go first, then the core resumes data. All of it shares the one state object g.
constexpr uint32_t kCachedFlag = 0x80000000u;
constexpr uint32_t kDefaultPriority = 100;
constexpr uint32_t kCmdSlack = 16;   // a read notification can always follow a command
constexpr uint32_t kDataSlack = 32;  // and a data fragment

// A command that could not be written at once. The header is held ready encoded and the trailer is
// an owned copy, so the flush needs nothing from the original caller.
struct deferred {
  deferred *next;
  uint8_t header[8];
  uint32_t trailer_len;
  uint8_t *trailer;
};

struct smem_xport {
  glink_transport_if_type xif;  // first: the core's pointer is ours
  volatile uint32_t *tx_pair;   // {read (the modem's), write (ours)}
  volatile uint32_t *rx_pair;   // {read (ours), write (the modem's)}
  ring tx, rx;                  // rx.size 0 until the modem's FIFO is found
  bool rx_cached;
  // Private indices, which run ahead of the shared words: the modem sees tx_write at publish, and
  // rx_read when a receive pass stores it.
  uint32_t rx_read, tx_write;
  uint32_t version, features;
  bool prio_form;
  // Set under the transmit lock when tx finds no room or finds commands waiting. While it is set
  // tx_locked writes nothing; flush_deferred clears it and then calls the core's tx_resume.
  bool tx_blocked;
  deferred *queue, *spare;
  // queue_lock covers the head of the queue and spare_lock the spare list; tx_lock covers tx_write
  // and tx_blocked, and rx_lock the receive ring and rx_read.
  glink_os_mutex queue_lock, spare_lock, rx_lock, tx_lock;
  glink_os_irq *irq;
};
smem_xport g;

// Acquire here pairs with a release store of the index on the other side: bytes written before the
// index was published are visible once the new index is seen.
uint32_t load(volatile uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(volatile uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void internal(const char *what, uint32_t value) {
  glink_log_event(0, "GLINK_EVENT_XPORT_INTERNAL", what, "SMEM", "mpss", value);
}

void ring_remote() { glink_os_send_interrupt(XPORT_SMEM_OUT_TARGET, XPORT_SMEM_OUT_IRQ); }

uint32_t and_features(glink_transport_if_type *, const glink_core_version_type *entry, uint32_t features) {
  return entry->features & features;
}
// One version is offered. Its feature mask 3 includes kFeaturePriority (2) but not kFeatureTracer
// (4), and and_features keeps the bits both sides have.
const glink_core_version_type kVersions[] = {{.version = 1, .features = 3, .negotiate_features = and_features}};

// ---- transmit side (transmit lock held) ------------------------------------------

uint32_t tx_free() {
  uint32_t read = load(&g.tx_pair[0]);
  // The modem writes this index, so it is checked before the ring arithmetic. Returning 0 makes a
  // bad index look like a full ring, and the callers then defer or block instead of writing.
  if (read >= g.tx.size) {
    char text[96];
    snprintf(text, sizeof text, "Invalid TX read_ind=0x%X index, ctx_ptr=0x%p.", read, static_cast<void *>(&g));
    ULogFront_String(glink_err_log, text);
    return 0;
  }
  return ring_free(read, g.tx_write, g.tx.size);
}

// Does no room check of its own: callers compare against tx_free first. The bytes stay invisible
// to the modem until publish.
void put(const void *src, uint32_t n) {
  ring_write(g.tx, g.tx_write, src, n);
  g.tx_write = ring_advance(g.tx_write, n, g.tx.size);
}

void pad() {
  static const uint8_t zeros[8] = {};
  // Commands start on multiples of 8. With tx_write at 19 this adds 5 zeros to reach 24; at 16381
  // it adds 3 and the index wraps to 0.
  uint32_t n = round8(g.tx_write) - g.tx_write;
  if (n) put(zeros, n);
}

void publish() {
  // The fence keeps the ring bytes ahead of the index store; were the index seen first, the modem
  // could decode stale bytes.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  store(&g.tx_pair[1], g.tx_write);
  internal("Tx write ind", g.tx_write);
}

bool write_cmd(const uint8_t header[8], const void *trailer, uint32_t len) {
  // Tested before the first byte goes in, so false leaves tx_write as it was. A 12-byte trailer
  // takes 16 + 8 = 24 bytes but needs 40 free, which leaves the 16 that write_read_notif asks for.
  if (tx_free() < round8(len) + 8 + kCmdSlack) return false;
  put(header, 8);
  if (len) {
    put(trailer, len);
    pad();
  }
  return true;
}

bool write_read_notif() {
  uint8_t h[8];
  header(h, CMD_READ_NOTIF, 0, 0);
  // Uses 8 bytes but wants 16, because equal indices mean an empty ring: filling the last 8 would
  // make a full ring read as empty.
  if (tx_free() < 8 + 8) return false;
  put(h, 8);
  return true;
}

// The trailer goes back to the heap, while the node moves to the spare list, where send_cmd_locked
// looks before it allocates a new one.
void recycle(deferred *d) {
  glink_os_free(d->trailer);
  d->trailer = nullptr;
  glink_os_lock_guard hold(&g.spare_lock);
  d->next = g.spare;
  g.spare = d;
}

// Transmit lock held: the command written, or queued behind the others
// until the modem has read. *ring when the remote is to be interrupted.
glink_err_type send_cmd_locked(const uint8_t *h, const void *trailer, uint32_t len, bool *ring) {
  *ring = false;
  bool empty;
  {
    // The answer stays true after this guard ends, since the places that change the queue also
    // hold the transmit lock. Writing past a waiting command would let the modem see the two out
    // of order.
    glink_os_lock_guard queue(&g.queue_lock);
    empty = !g.queue;
  }
  if (empty && write_cmd(h, trailer, len)) {
    publish();
    *ring = true;
    return GLINK_STATUS_SUCCESS;
  }
  // Behind others, or no room: kept in order until the modem has read.
  uint8_t *copy = nullptr;
  // The trailer must be copied because it may live on the caller's stack, as the record in
  // tx_cmd_local_rx_intent does.
  if (len && !(copy = static_cast<uint8_t *>(glink_os_calloc(len)))) return GLINK_STATUS_OUT_OF_RESOURCES;
  if (len) memcpy(copy, trailer, len);
  deferred *d;
  {
    glink_os_lock_guard spare(&g.spare_lock);
    d = g.spare;
    if (d) g.spare = d->next;
  }
  if (!d && !(d = static_cast<deferred *>(glink_os_calloc(sizeof(deferred))))) {
    glink_os_free(copy);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  memcpy(d->header, h, 8);
  d->trailer_len = len;
  d->trailer = copy;
  d->next = nullptr;
  {
    glink_os_lock_guard queue(&g.queue_lock);
    // The list has a head but no tail pointer, so the walk finds the end; appending there keeps
    // the order of sending.
    deferred **p = &g.queue;
    while (*p) p = &(*p)->next;
    *p = d;
  }
  *ring = write_read_notif();
  if (*ring) publish();
  return GLINK_STATUS_SUCCESS;
}

glink_err_type send_cmd(uint16_t id, uint16_t param1, uint32_t param2, const void *trailer = nullptr,
                        uint32_t len = 0) {
  uint8_t h[8];
  header(h, id, param1, param2);
  internal("send cmd", id);
  bool ring;
  glink_err_type rc;
  {
    // The lock ends with this block, so the interrupt to the modem is raised after it is released.
    glink_os_lock_guard tx(&g.tx_lock);
    rc = send_cmd_locked(h, trailer, len, &ring);
  }
  if (rc != GLINK_STATUS_SUCCESS) ULogFront_String(glink_err_log, "add cmd failed");
  if (ring) ring_remote();
  return rc;
}

// Receive pass, step 6: what was deferred goes out in order while it fits.
void flush_deferred() {
  bool wrote = false, resume;
  {
    glink_os_lock_guard tx(&g.tx_lock);
    for (;;) {
      deferred *d;
      {
        glink_os_lock_guard queue(&g.queue_lock);
        d = g.queue;
      }
      if (!d) break;
      uint32_t mark = g.tx_write;
      // Stops at the first command that does not fit, even if a shorter one behind it would, to
      // keep the order.
      if (!write_cmd(d->header, d->trailer, d->trailer_len)) {
        g.tx_write = mark;
        break;
      }
      wrote = true;
      {
        glink_os_lock_guard queue(&g.queue_lock);
        g.queue = d->next;
      }
      recycle(d);
    }
    // One publish covers the whole batch, so the modem sees the flushed commands together and gets
    // one interrupt.
    if (wrote) publish();
    resume = g.tx_blocked;
    g.tx_blocked = false;
  }
  if (wrote) ring_remote();
  // Called with the transmit lock released, because the core's way back in, tx, takes that lock
  // itself.
  if (resume) g.xif.glink_core_if_ptr->tx_resume(&g.xif);
}

// ---- the operations the core calls -----------------------------------------------

void tx_cmd_version(glink_transport_if_type *, uint32_t version, uint32_t features) {
  send_cmd(CMD_VERSION, (uint16_t)version, features);
}
void tx_cmd_version_ack(glink_transport_if_type *, uint32_t version, uint32_t features) {
  send_cmd(CMD_VERSION_ACK, (uint16_t)version, features);
}
uint32_t set_version(glink_transport_if_type *, uint32_t version, uint32_t features) {
  g.version = version;
  g.features = features;
  // Decides the layout of later open and open ack commands in both directions: with the feature
  // the upper half of param2 is the priority, without it those bits are sent as 0 and ignored on
  // receipt.
  g.prio_form = (features & kFeaturePriority) != 0;
  return GLINK_CAPABILITY_SIG_SUPPORT;
}
glink_err_type tx_cmd_ch_open(glink_transport_if_type *, uint32_t lcid, const char *name, uint32_t prio) {
  uint32_t len = (uint32_t)strlen(name) + 1;
  // The low half is the name length with its terminator. Opening "DS" at priority 100 gives length
  // 3 and, in the priority form, 0x00640003.
  uint32_t param2 = (len & 0xFFFFu) | (g.prio_form ? (prio & 0xFFFFu) << 16 : 0);
  return send_cmd(CMD_OPEN, (uint16_t)lcid, param2, name, len);
}
glink_err_type tx_cmd_ch_close(glink_transport_if_type *, uint32_t lcid) {
  return send_cmd(CMD_CLOSE, (uint16_t)lcid, 0);
}
void tx_cmd_ch_remote_open_ack(glink_transport_if_type *, uint32_t rcid, uint32_t prio) {
  send_cmd(CMD_OPEN_ACK, (uint16_t)rcid, g.prio_form ? (prio & 0xFFFFu) << 16 : 0);
}
void tx_cmd_ch_remote_close_ack(glink_transport_if_type *, uint32_t rcid) {
  send_cmd(CMD_CLOSE_ACK, (uint16_t)rcid, 0);
}

// One block: the vector, its one segment, then the data.
struct intent_block {
  glink_iovec vec;
  glink_iovec_seg seg;
};

// A single allocation holds the vector, its segment and the buffer, so deallocate_rx_intent frees
// all three through intent->iovec. The size limit keeps the sum with the block header from
// wrapping in 32 bits.
glink_err_type allocate_rx_intent(glink_transport_if_type *, size_t size, glink_rx_intent_type *intent) {
  if (size > 0x7FFFFFFFu) return GLINK_STATUS_OUT_OF_RESOURCES;
  auto *b = static_cast<intent_block *>(glink_os_calloc(sizeof(intent_block) + size));
  if (!b) return GLINK_STATUS_OUT_OF_RESOURCES;
  b->seg = glink_iovec_seg{nullptr, b + 1, 0, size};
  b->vec = glink_iovec{&b->seg, &b->seg, nullptr, nullptr};
  intent->iovec = b;
  intent->vprovider = glink_iovec_provider;
  intent->pprovider = glink_iovec_provider2;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type deallocate_rx_intent(glink_transport_if_type *, glink_rx_intent_type *intent) {
  glink_os_free(intent->iovec);
  intent->iovec = nullptr;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type tx_cmd_local_rx_intent(glink_transport_if_type *, uint32_t lcid, size_t size, uint32_t liid) {
  // The record is size first, then intent id; receive_locked reads the modem's records in the same
  // layout.
  uint32_t rec[2] = {(uint32_t)size, liid};
  return send_cmd(CMD_RX_INTENT, (uint16_t)lcid, 1, rec, sizeof rec);
}
void tx_cmd_local_rx_done(glink_transport_if_type *, uint32_t lcid, uint32_t liid, int reuse) {
  send_cmd(reuse ? CMD_RX_DONE_REUSE : CMD_RX_DONE, (uint16_t)lcid, liid);
}
glink_err_type tx_cmd_rx_intent_req(glink_transport_if_type *, uint32_t lcid, size_t size) {
  return send_cmd(CMD_RX_INTENT_REQ, (uint16_t)lcid, (uint32_t)size);
}
glink_err_type tx_cmd_remote_rx_intent_req_ack(glink_transport_if_type *, uint32_t lcid, int granted) {
  return send_cmd(CMD_RX_INTENT_REQ_ACK, (uint16_t)lcid, granted ? 1 : 0);
}
glink_err_type tx_cmd_set_sigs(glink_transport_if_type *, uint32_t lcid, uint32_t sigs) {
  return send_cmd(CMD_SIGNALS, (uint16_t)lcid, sigs);
}

// Transmit lock held: sends the next fragment when the FIFO has room. True
// when the remote is to be interrupted.
bool tx_locked(uint32_t lcid, glink_tx_pkt_type *pkt, void *seg, uint32_t frag) {
  // When nothing is sent pkt->size_remaining stays unchanged, and that is how the core can tell,
  // since tx returns success either way.
  if (g.tx_blocked) return false;
  bool queued;
  {
    glink_os_lock_guard hold(&g.queue_lock);
    queued = g.queue != nullptr;
  }
  if (queued) {
    g.tx_blocked = true;
    return false;
  }
  uint32_t room = tx_free();
  if (room <= kDataSlack) {
    // Full: the modem interrupts us once it has read, and the worker resumes.
    g.tx_blocked = true;
    bool notified = write_read_notif();
    if (notified) publish();
    return notified;
  }
  // The 32 spare bytes cover the 16-byte block and leave 16 for a read notification. With 40 bytes
  // free the fragment is cut to 8: 16 + 8 are written and 16 remain.
  if (frag > room - kDataSlack) frag = room - kDataSlack;
  uint32_t left = (uint32_t)pkt->size_remaining - frag;
  uint8_t block[16];
  // An untouched packet starts with CMD_TX_DATA and later pieces use CMD_TX_DATA_CONT. A
  // 10000-byte packet in 4096-byte pieces has 5904, 1808 and then 0 left after each.
  header(block, pkt->size_remaining == pkt->size ? CMD_TX_DATA : CMD_TX_DATA_CONT, (uint16_t)lcid, pkt->iid);
  memcpy(block + 8, &frag, 4);
  memcpy(block + 12, &left, 4);
  put(block, sizeof block);
  put(seg, frag);
  pad();
  publish();
  internal("Tx frag size", frag);
  pkt->size_remaining = left;
  return true;
}

glink_err_type tx(glink_transport_if_type *, uint32_t lcid, glink_tx_pkt_type *pkt) {
  size_t offset = pkt->size - pkt->size_remaining;
  size_t len = 0;
  void *seg = pkt->vprovider ? pkt->vprovider(pkt->iovec, offset, &len) : nullptr;
  if (!seg || !len) GLINK_FATAL(lcid, offset, pkt->size);
  // A fragment must be contiguous in memory, so it is the smallest of the segment from this
  // offset, the bytes left and kMaxFragment. tx_locked may cut it further for room.
  uint32_t frag = (uint32_t)(len < pkt->size_remaining ? len : pkt->size_remaining);
  if (frag > kMaxFragment) frag = kMaxFragment;
  bool ring;
  {
    glink_os_lock_guard hold(&g.tx_lock);
    ring = tx_locked(lcid, pkt, seg, frag);
  }
  if (ring) ring_remote();
  return GLINK_STATUS_SUCCESS;
}

void ssr(glink_transport_if_type *) {
  glink_os_lock_guard tx(&g.tx_lock);
  deferred *d;
  {
    glink_os_lock_guard queue(&g.queue_lock);
    d = g.queue;
    g.queue = nullptr;
  }
  while (d) {
    deferred *n = d->next;
    recycle(d);
    d = n;
  }
  glink_os_lock_guard rx(&g.rx_lock);
  g.tx_blocked = false;
  // Clears the two index words this side owns. The modem's own words are left to it, and
  // detect_link waits until its read index of our ring is 0.
  store(&g.rx_pair[0], 0);
  store(&g.tx_pair[1], 0);
  g.rx_read = 0;
  g.tx_write = 0;
  // Size 0 makes receive_locked stop early until detect_link has found a FIFO again.
  g.rx = ring{nullptr, 0};
  g.prio_form = false;
}

// ---- receive side ---------------------------------------------------------------------

// Receive lock held. The modem's FIFO, once it has allocated it and has not
// read anything of ours yet (a modem still reading a FIFO of before a
// restart is not up).
void detect_link() {
  if (g.rx.size) return;
  smem_alloc_params p{SMEM_HOST_MODEM, kRemoteFifoItem, 0, nullptr, kPartitionFlag};
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS || !p.buffer) return;
  // Rounded down to a multiple of 8, which the ring arithmetic and the decoder rely on.
  uint32_t size = p.size & ~7u;
  if (size < 64 || load(&g.tx_pair[0]) != 0) return;
  g.rx = ring{static_cast<uint8_t *>(p.buffer), size};
  g.rx_cached = (p.flags & kCachedFlag) != 0;
  g.rx_read = 0;
  g.xif.glink_core_if_ptr->link_up(&g.xif);
}

void copy_into(glink_rx_intent_type *intent, size_t offset, uint32_t at, uint32_t n) {
  // Both sides can be split: the intent may be a scatter list and the source may wrap at the end
  // of the ring. Each turn copies what fits the current segment, and ring_read deals with the
  // wrap.
  while (n) {
    size_t len = 0;
    void *seg = intent->vprovider ? intent->vprovider(intent->iovec, offset, &len) : nullptr;
    if (!seg || !len) GLINK_FATAL(intent->iid, offset, n);
    uint32_t chunk = len < n ? (uint32_t)len : n;
    ring_read(g.rx, at, seg, chunk);
    at = ring_advance(at, chunk, g.rx.size);
    offset += chunk;
    n -= chunk;
  }
}

void rx_data(const command &c) {
  glink_core_if_type *core = g.xif.glink_core_if_ptr;
  glink_rx_intent_type *intent = core->rx_get_pkt_ctx(&g.xif, c.param1, c.param2);
  // The packet is lost but the stream stays in step, because receive_locked has already moved its
  // read index past the fragment.
  if (!intent) {
    ULogFront_String(glink_err_log, "Dropping RX packet as intent was not queued or channel might be closed.");
    return;
  }
  uint32_t f = c.frag_size, s = c.remaining;
  if (c.id == CMD_TX_DATA || c.id == CMD_TRACER) {
    // The 64-bit sum comes first because a 32-bit one can wrap: f = 0x1000 with s = 0xFFFFF000
    // would add up to 0 and pass the size test.
    if ((uint64_t)f + s > 0xFFFFFFFFu || f + s > intent->size || f > intent->size) {
      ULogFront_String(glink_err_log, "Invalid RX packet");
      GLINK_FATAL(f, s, intent->size);
    }
    copy_into(intent, 0, c.data_at, f);
    intent->pkt_sz = f + s;
    intent->used = f;
  } else {
    // Later fragments are held to the total recorded by the first one. Comparing with what is
    // left, after checking used against pkt_sz, avoids a subtraction that goes below 0.
    if (intent->used > intent->pkt_sz || f > intent->pkt_sz - intent->used) {
      ULogFront_String(glink_err_log, "Invalid RX packet");
      GLINK_FATAL(f, intent->used, intent->pkt_sz);
    }
    copy_into(intent, intent->used, c.data_at, f);
    intent->used += f;
  }
  core->rx_put_pkt_ctx(&g.xif, c.param1, intent, s == 0);
}

uint32_t open_prio(uint32_t param2) { return g.prio_form ? param2 >> 16 : kDefaultPriority; }

// Receive lock held: runs the commands the modem wrote. False when there is
// no FIFO yet or its indices are bad.
bool receive_locked(glink_core_if_type *core) {
  detect_link();
  if (!g.rx.size) return false;
  uint32_t write = load(&g.rx_pair[1]), read = g.rx_read;
  internal("SMEM ISR write ind", write);
  internal("SMEM ISR read ind", read);
  // Both indices must lie inside the ring, and commands end on multiples of 8. Returning false
  // also skips the flush of deferred commands.
  if (write >= g.rx.size || write % 8 || read >= g.rx.size) {
    char text[112];
    snprintf(text, sizeof text, "Invalid RX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", write, read,
             static_cast<void *>(&g));
    ULogFront_String(glink_err_log, text);
    return false;
  }
  // (A cached FIFO would have the new bytes invalidated here; the cache
  // operations do nothing on this board.)
  while (read != write && g.rx.size) {
    command c;
    verdict v = decode(g.rx, read, write, &c);
    if (v == BAD_NAME_LEN) {
      ULogFront_String(glink_err_log, "Invalid channel name length.");
      // With a bad length the start of the next command is unknown, so everything published up to
      // write is skipped.
      read = write;
      break;
    }
    if (v != DECODED) {
      ULogFront_String(glink_err_log, "Invalid RX packet");
      GLINK_FATAL(c.id, read, write);
    }
    uint32_t low = (uint32_t)c.id | (uint32_t)c.param1 << 16;
    internal("Cmd Rx", low);
    // Moved on before the dispatch, so that CMD_READ_NOTIF below publishes an index that already
    // includes itself.
    read = c.next_read;
    switch (c.id) {
    case CMD_VERSION: core->rx_cmd_version(&g.xif, c.param1, c.param2); break;
    case CMD_VERSION_ACK: core->rx_cmd_version_ack(&g.xif, c.param1, c.param2); break;
    case CMD_OPEN: core->rx_cmd_ch_remote_open(&g.xif, c.param1, c.name, open_prio(c.param2)); break;
    case CMD_CLOSE: core->rx_cmd_ch_remote_close(&g.xif, c.param1); break;
    case CMD_OPEN_ACK: core->rx_cmd_ch_open_ack(&g.xif, c.param1, open_prio(c.param2)); break;
    case CMD_RX_INTENT:
      for (uint32_t i = 0; i < c.count; i++) {
        uint32_t rec[2];
        ring_read(g.rx, ring_advance(c.records_at, 8 * i, g.rx.size), rec, sizeof rec);
        // Records hold size then id, while the core takes id then size.
        core->rx_cmd_remote_rx_intent_put(&g.xif, c.param1, rec[1], rec[0]);
      }
      break;
    case CMD_RX_DONE: core->rx_cmd_tx_done(&g.xif, c.param1, c.param2, 0); break;
    case CMD_RX_DONE_REUSE: core->rx_cmd_tx_done(&g.xif, c.param1, c.param2, 1); break;
    case CMD_RX_INTENT_REQ: core->rx_cmd_remote_rx_intent_req(&g.xif, c.param1, c.param2); break;
    case CMD_RX_INTENT_REQ_ACK: core->rx_cmd_rx_intent_req_ack(&g.xif, c.param1, (int)(c.param2 & 0xFF)); break;
    case CMD_TX_DATA:
    case CMD_TX_DATA_CONT:
    case CMD_TRACER:
    case CMD_TRACER_CONT: rx_data(c); break;
    case CMD_CLOSE_ACK: core->rx_cmd_ch_close_ack(&g.xif, c.param1); break;
    case CMD_READ_NOTIF:
      // The modem asked to be told of progress, so the index is published and the interrupt raised
      // now instead of at the end of the pass.
      g.rx_read = read;
      store(&g.rx_pair[0], read);
      ring_remote();
      break;
    case CMD_SIGNALS: core->rx_cmd_remote_sigs(&g.xif, c.param1, c.param2); break;
    default: break;  // unused and unknown ids are the header alone
    }
  }
  // If the ring is gone, ssr has set the indices back to 0 and this pass's position must not
  // overwrite them.
  if (g.rx.size) {
    g.rx_read = read;
    store(&g.rx_pair[0], read);
  }
  return true;
}

void receive() {
  glink_core_if_type *core = g.xif.glink_core_if_ptr;
  bool flush;
  {
    glink_os_lock_guard hold(&g.rx_lock);
    flush = receive_locked(core);
  }
  // Runs even when no command was found, since the interrupt may mean just that the modem has read
  // and made room.
  if (flush) flush_deferred();
}

void rx_isr(void *) { receive(); }

// The modem's watchdog bite leaves its reset bit set: G-Link's restart for
// the modem, then the worker looks at its queues again (the channels are no
// longer open, so what they held is aborted).
void modem_state(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
  // Acts on the change from clear to set, so further state changes while the bit stays set do not
  // repeat the restart.
  if (!(new_state & SMSM_RESET) || (old_state & SMSM_RESET)) return;
  internal("modem reset", new_state);
  glink_ssr("mpss");
  g.xif.glink_core_if_ptr->tx_resume(&g.xif);
}

}  // namespace

extern "C" void xport_smem_init(void) {
  g = smem_xport{};
  smem_alloc_params d{SMEM_HOST_MODEM, kDescriptorItem, kDescriptorSize, nullptr, kPartitionFlag};
  smem_alloc_params f{SMEM_HOST_MODEM, kApssFifoItem, kFifoSize, nullptr, kPartitionFlag};
  if (smem_alloc_ex(&d) != SMEM_STATUS_SUCCESS || smem_alloc_ex(&f) != SMEM_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_REGISTER_XPORT", "", "SMEM", "mpss", 0);
    return;
  }
  if (!d.buffer || !f.buffer || d.size < kDescriptorSize || f.size < kFifoSize) GLINK_FATAL(d.size, f.size, 0);
  auto *words = static_cast<volatile uint32_t *>(d.buffer);
  g.tx_pair = words;
  // Words 0 and 1 of the descriptor serve our FIFO and words 2 and 3 the modem's, each pair as
  // read index then write index.
  g.rx_pair = words + 2;
  g.tx = ring{static_cast<uint8_t *>(f.buffer), kFifoSize};
  store(&g.rx_pair[0], 0);
  store(&g.tx_pair[1], 0);
  glink_os_mutex_init(&g.queue_lock);
  glink_os_mutex_init(&g.spare_lock);
  glink_os_mutex_init(&g.rx_lock);
  glink_os_mutex_init(&g.tx_lock);
  g.xif.tx_cmd_version = tx_cmd_version;
  g.xif.tx_cmd_version_ack = tx_cmd_version_ack;
  g.xif.set_version = set_version;
  g.xif.tx_cmd_ch_open = tx_cmd_ch_open;
  g.xif.tx_cmd_ch_close = tx_cmd_ch_close;
  g.xif.tx_cmd_ch_remote_open_ack = tx_cmd_ch_remote_open_ack;
  g.xif.tx_cmd_ch_remote_close_ack = tx_cmd_ch_remote_close_ack;
  g.xif.allocate_rx_intent = allocate_rx_intent;
  g.xif.deallocate_rx_intent = deallocate_rx_intent;
  g.xif.tx_cmd_local_rx_intent = tx_cmd_local_rx_intent;
  g.xif.tx_cmd_local_rx_done = tx_cmd_local_rx_done;
  g.xif.tx = tx;
  g.xif.tx_cmd_rx_intent_req = tx_cmd_rx_intent_req;
  g.xif.tx_cmd_remote_rx_intent_req_ack = tx_cmd_remote_rx_intent_req_ack;
  g.xif.tx_cmd_set_sigs = tx_cmd_set_sigs;
  g.xif.ssr = ssr;
  g.xif.glink_priority = kDefaultPriority;
  glink_core_transport_cfg_type cfg{"SMEM", "mpss", kVersions, 1, 0xFFFF};
  // On failure the interrupt and the modem state callback are not registered, so neither can call
  // into a core that has not accepted this transport.
  if (glink_register_transport(&g.xif, &cfg) != GLINK_STATUS_SUCCESS) return;
  g.irq = glink_os_irq_register(XPORT_SMEM_IN_IRQ, rx_isr, nullptr);
  smsm_init();
  smsm_cb_register(SMSM_MODEM_STATE, SMSM_RESET, modem_state, nullptr);
  ring_remote();
  glink_os_lock_guard hold(&g.rx_lock);
  // The modem may have set up its FIFO already; if not, a later interrupt from it tries again
  // through receive_locked.
  detect_link();
}
