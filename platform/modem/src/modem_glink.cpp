// The modem's side of the G-Link shared-memory transport: its FIFO (item
// 480) and the application processor's (479) with their index pairs in item
// 478, version negotiation, channel opens and closes, intents both ways and
// data in fragments, rung on line 60. A channel in loop-back mode echoes
// every packet it receives. Everything the application processor wrote is
// read with the project's own wire decoder and bounded by its FIFO; a
// transport showing a bad index or length is refused from then on.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "modem_link.h"
#include "modem_peer.h"
#include "xport_smem_wire.h"

namespace {

using namespace xport_smem;

// The most this side ever accepts: the processor's offer is cut to these bits, so an offer of 7 is
// answered with 7 & 3 = 3.
constexpr uint32_t kFeatures = 3;
constexpr uint32_t kPriority = 100;
constexpr uint32_t kInitialIntents = 2, kInitialIntentSize = 16384;
constexpr uint32_t kMaxIntent = 1024 * 1024;
// At the echo limit, loop-back intents are held back, which slows the sender. At the receive
// limit, packets nobody has read yet make new ones drop, though their intents still go back.
constexpr size_t kEchoLimit = 256 * 1024, kReceiveLimit = 4 * 1024 * 1024;

// A packet on its way out. It is bound once it owns an intent of the processor (iid), and sent
// then counts the bytes already in our FIFO, so a full FIFO can interrupt it at any fragment.
struct packet {
  std::string data;
  size_t sent = 0;
  bool bound = false;
  uint32_t iid = 0;
};

// One channel by name, with two ids: lcid is ours and rcid is the processor's. Arriving open acks
// and close acks name lcid, the other channel commands rcid. An id counts only while its open flag
// is set, since old values stay behind after a close.
struct channel {
  uint32_t lcid = 0, rcid = 0;
  bool served = false, loopback = false;
  bool local_open = false, closing = false, acked = false, remote_open = false;
  // At most one intent request is outstanding per channel; a new intent, a refusal or the
  // processor's close clears it.
  bool req_pending = false;
  uint32_t remote_sigs = 0;
  std::map<uint32_t, uint32_t> apps_intents;  // the application processor's free intents: id -> size
  std::map<uint32_t, uint32_t> apps_busy;     // ... holding our packets
  std::map<uint32_t, uint32_t> intents;       // ours: id -> size
  std::map<uint32_t, std::string> partial;    // packets being received, by our intent id
  std::map<uint32_t, uint32_t> expect;        // their total size
  std::deque<packet> out;
  size_t out_bytes = 0;
  std::deque<uint32_t> done_later;  // our intents to hand back once the echo drains
  std::deque<std::string> received;
  size_t received_bytes = 0;
  const modem_glink_client *client = nullptr;  // a part of the peer speaking on the channel
};

const modem_smem *g_m;
// Words 0 and 3 are the ones this side stores (our read index, our write index). Words 1 and 2
// belong to the processor and are checked before use.
volatile uint32_t *g_desc;  // words 0,1: the processor's FIFO; 2,3: ours
ring g_tx, g_rx;
// Our own copies of the two indices we advance; they are not read back from shared memory, where
// the other side could change them.
uint32_t g_tx_write, g_rx_read;
bool g_up, g_broken, g_rang;
uint32_t g_features;
uint32_t g_next_lcid = 1, g_next_iid = 1;
std::deque<std::string> g_cmds;  // commands waiting for room, in order
std::map<std::string, channel> g_ch;
bool g_in_pass;  // a client callback's writes wait for the end of the pass

// Acquire here and release in store make the FIFO bytes visible before the index that announces
// them.
uint32_t load(volatile uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(volatile uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The refusal is final: nothing here clears g_broken, and pass() then returns at once. Only the
// first reason is printed.
void refuse(const char *why, uint32_t a, uint32_t b) {
  if (!g_broken) fprintf(stderr, "modem: glink: %s (0x%x, 0x%x): transport refused\n", why, a, b);
  g_broken = true;
}

// A bad read index refuses the transport and reports no room, so callers stop as they do for a
// full FIFO.
uint32_t tx_free() {
  uint32_t read = load(&g_desc[2]);
  if (read >= g_tx.size) {
    refuse("bad read index of our FIFO", read, g_tx.size);
    return 0;
  }
  return ring_free(read, g_tx_write, g_tx.size);
}

// Moves only the private index, so the processor sees nothing until publish(). The caller must
// have checked the room.
void put(const void *src, uint32_t n) {
  ring_write(g_tx, g_tx_write, src, n);
  g_tx_write = ring_advance(g_tx_write, n, g_tx.size);
}

// Keeps the write index on a multiple of 8, where the next command must start. From index 0, an
// open for "abc" takes 8 + 4 = 12 bytes, and 4 zeros bring the index to 16.
void put_padded(const std::string &bytes) {
  put(bytes.data(), (uint32_t)bytes.size());
  static const uint8_t zeros[8] = {};
  uint32_t n = round8(g_tx_write) - g_tx_write;
  if (n) put(zeros, n);
}

// Call after the bytes are in place. The interrupt is only noted here and raised once by pass(),
// so code that sends outside a pass has to call pass() afterwards.
void publish() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  store(&g_desc[3], g_tx_write);
  g_rang = true;
}

std::string cmd(uint16_t id, uint32_t param1, uint32_t param2, const void *trailer = nullptr, uint32_t len = 0) {
  uint8_t h[8];
  header(h, id, (uint16_t)param1, param2);
  std::string s(reinterpret_cast<char *>(h), 8);
  if (len) s.append(static_cast<const char *>(trailer), len);
  return s;
}

// Limits read notifications to one per pass; flush_cmds and pump share it and pass() clears it.
bool read_notif_written;

// Commands go out in order while they fit (16 bytes stay free for a read
// notification); false when some wait.
bool flush_cmds() {
  while (!g_cmds.empty() && !g_broken) {
    const std::string &c = g_cmds.front();
    // An intent command of 8 + 8 bytes needs 32 free here, 16 for itself and 16 kept in reserve.
    // Without the reserve a full FIFO could not ask the processor to tell us when it has read.
    if (tx_free() < round8((uint32_t)c.size()) + 16) {
      if (!read_notif_written && tx_free() >= 16) {
        put_padded(cmd(CMD_READ_NOTIF, 0, 0));
        read_notif_written = true;
        publish();
      }
      return false;
    }
    put_padded(c);
    g_cmds.pop_front();
    publish();
  }
  return true;
}

// Goes through the queue even when there is room, so that a command cannot overtake one still
// waiting.
void send(const std::string &c) {
  g_cmds.push_back(c);
  flush_cmds();
}

// With the priority feature, open and open ack carry the priority of our
// one transport.
uint32_t prio_half() { return g_features & kFeaturePriority ? kPriority << 16 : 0; }

// Each opening takes a fresh id, kept within 1 to 0xFFFF because the header has 16 bits for it.
// The length counts the final NUL: "abc" with the priority feature gives 100 << 16 | 4 = 0x640004.
void send_open(const std::string &name, channel &c) {
  c.lcid = g_next_lcid++;
  if (g_next_lcid > 0xFFFF) g_next_lcid = 1;
  c.local_open = true;
  c.acked = false;
  send(cmd(CMD_OPEN, c.lcid, ((uint32_t)name.size() + 1) | prio_half(), name.c_str(), (uint32_t)name.size() + 1));
}

// The intent is recorded before it is announced, since data for an unknown id refuses the
// transport. Ids are drawn from one counter for all channels.
void give_intent(channel &c, uint32_t size) {
  uint32_t id = g_next_iid++;
  c.intents[id] = size;
  uint32_t rec[2] = {size, id};
  send(cmd(CMD_RX_INTENT, c.lcid, 1, rec, sizeof rec));
}

// Needs both directions open and our open acknowledged; starting a close ends it at once, before
// the ack.
bool connected(const channel &c) { return c.local_open && !c.closing && c.acked && c.remote_open; }

// The first intents are queued before the client hears of the connection, so they precede whatever
// it writes in the callback.
void on_connected(channel &c) {
  for (uint32_t i = 0; i < kInitialIntents; i++) give_intent(c, kInitialIntentSize);
  if (c.client) c.client->connected();
}

void forget_remote(channel &c) {
  // Taken before remote_open is cleared, as connected() depends on it. The client is told
  // afterwards, so a write from its callback already fails as not connected. Packets in received
  // survive for a later read.
  const bool was = connected(c);
  c.remote_open = false;
  if (was && c.client) c.client->disconnected();
  c.apps_intents.clear();
  c.apps_busy.clear();
  c.partial.clear();
  c.expect.clear();
  c.out.clear();
  c.out_bytes = 0;
  c.done_later.clear();
  c.intents.clear();
  c.req_pending = false;
}

channel *by_rcid(uint32_t rcid) {
  for (auto &[n, c] : g_ch)
    if (c.remote_open && c.rcid == rcid) return &c;
  return nullptr;
}
channel *by_lcid(uint32_t lcid) {
  for (auto &[n, c] : g_ch)
    if (c.local_open && c.lcid == lcid) return &c;
  return nullptr;
}

// Holding intents back bounds the echo queue. With 16384-byte packets and none sent yet, 15 make
// 245760 bytes and their intents return; the 16th reaches 262144 and its intent waits until pump()
// has sent something.
void hand_back(channel &c) {
  while (!c.done_later.empty() && c.out_bytes < kEchoLimit) {
    send(cmd(CMD_RX_DONE_REUSE, c.lcid, c.done_later.front()));
    c.done_later.pop_front();
  }
}

void delivered(channel &c, uint32_t iid, std::string data) {
  if (c.loopback) {
    c.out_bytes += data.size();
    packet p;
    p.data = std::move(data);
    c.out.push_back(std::move(p));
    c.done_later.push_back(iid);
    hand_back(c);
    return;
  }
  if (c.client) {
    c.client->rx(data);
  } else if (c.received_bytes + data.size() <= kReceiveLimit) {
    c.received_bytes += data.size();
    c.received.push_back(std::move(data));
  }
  // Also reached when the packet was dropped at the receive limit; otherwise the processor would
  // lose an intent for each drop.
  send(cmd(CMD_RX_DONE_REUSE, c.lcid, iid));
}

void rx_data(const command &k) {
  channel *c = by_rcid(k.param1);
  if (!c || !connected(*c)) return;  // nothing of ours to receive into: skipped
  auto it = c->intents.find(k.param2);
  // An intent stays in the map after use because it is always handed back for reuse, so the same
  // id may carry many packets.
  if (it == c->intents.end()) return refuse("data for an intent never given", k.param2, k.param1);
  uint32_t size = it->second;
  std::string frag(k.frag_size, '\0');
  if (k.frag_size) ring_read(g_rx, k.data_at, frag.data(), k.frag_size);
  bool first = k.id == CMD_TX_DATA || k.id == CMD_TRACER;
  if (first) {
    // The sum is made in 64 bits: 0x10 + 0xFFFFFFF8 would wrap to 8 in 32 bits and pass as a small
    // packet.
    if ((uint64_t)k.frag_size + k.remaining > size) return refuse("packet larger than its intent", k.frag_size, size);
    c->partial[k.param2] = frag;
    c->expect[k.param2] = k.frag_size + k.remaining;
  } else {
    auto p = c->partial.find(k.param2);
    // The total declared by the first fragment is the bound, whatever later fragments claim to
    // remain.
    if (p == c->partial.end() || p->second.size() + frag.size() > c->expect[k.param2])
      return refuse("continued fragment beyond its packet", k.frag_size, k.param2);
    p->second += frag;
  }
  if (k.remaining != 0) return;
  std::string data = std::move(c->partial[k.param2]);
  // A first fragment of 60 with 40 remaining declares 100; a last one of 30 with 0 remaining makes
  // 90 and is refused.
  if (data.size() != c->expect[k.param2]) return refuse("packet ended short", (uint32_t)data.size(), k.param2);
  c->partial.erase(k.param2);
  c->expect.erase(k.param2);
  delivered(*c, k.param2, std::move(data));
}

void on_command(const command &k) {
  switch (k.id) {
  case CMD_VERSION:
    if (k.param1 == 1) {
      g_features = k.param2 & kFeatures;
      send(cmd(CMD_VERSION_ACK, 1, g_features));
      g_up = true;
    } else {
      // Another version is answered with version 1 and our features, and the link stays down until
      // version 1 is agreed.
      send(cmd(CMD_VERSION_ACK, 1, kFeatures));
    }
    break;
  case CMD_VERSION_ACK:
    if (k.param1 != 1) break;
    // An ack may only narrow our offer: 1 is taken as it is, while 7 exceeds 3, so a new offer of
    // 7 & 3 = 3 goes out.
    if ((k.param2 & kFeatures) == k.param2) {
      g_features = k.param2;
      g_up = true;
    } else {
      send(cmd(CMD_VERSION, 1, k.param2 & kFeatures));
    }
    break;
  case CMD_OPEN: {
    // Creates the entry for a name nobody serves yet. The open is remembered, and a later
    // modem_glink_open() completes the connection.
    channel &c = g_ch[k.name];
    c.rcid = k.param1;
    c.remote_open = true;
    send(cmd(CMD_OPEN_ACK, k.param1, prio_half()));
    // If a close of ours is still running, neither branch applies, and the close ack sends the new
    // open.
    if (c.served && !c.local_open) send_open(k.name, c);
    else if (connected(c)) on_connected(c);
    break;
  }
  case CMD_OPEN_ACK: {
    channel *c = by_lcid(k.param1);
    if (!c || c->closing) break;
    c->acked = true;
    if (connected(*c)) on_connected(*c);
    break;
  }
  case CMD_CLOSE: {
    channel *c = by_rcid(k.param1);
    // Acknowledged even for an unknown id, so the processor is not left waiting.
    send(cmd(CMD_CLOSE_ACK, k.param1, 0));
    if (!c) break;
    forget_remote(*c);
    // Our side closes too, so that the next open from the processor meets
    // an open of ours.
    if (c->local_open && !c->closing) {
      c->closing = true;
      send(cmd(CMD_CLOSE, c->lcid, 0));
    }
    break;
  }
  case CMD_CLOSE_ACK:
    for (auto &[name, c] : g_ch)
      if (c.local_open && c.closing && c.lcid == k.param1) {
        // The flags must be cleared first: send_open() does not reset closing, and a channel left
        // closing would never count as connected.
        c.local_open = c.closing = c.acked = false;
        if (c.served) send_open(name, c);
        break;
      }
    break;
  case CMD_RX_INTENT: {
    channel *c = by_rcid(k.param1);
    if (!c) break;
    for (uint32_t i = 0; i < k.count; i++) {
      uint32_t rec[2];
      // Records are 8 bytes, size then id, and ring_advance handles a list that wraps round the
      // FIFO's end.
      ring_read(g_rx, ring_advance(k.records_at, 8 * i, g_rx.size), rec, sizeof rec);
      c->apps_intents[rec[1]] = rec[0];
    }
    c->req_pending = false;
    break;
  }
  case CMD_RX_DONE:
  case CMD_RX_DONE_REUSE: {
    channel *c = by_rcid(k.param1);
    if (!c) break;
    auto it = c->apps_busy.find(k.param2);
    // A done for an intent we do not hold is ignored, so it cannot add a free intent. A plain done
    // uses the intent up; the reuse form makes it free again.
    if (it == c->apps_busy.end()) break;
    if (k.id == CMD_RX_DONE_REUSE) c->apps_intents[it->first] = it->second;
    c->apps_busy.erase(it);
    break;
  }
  case CMD_RX_INTENT_REQ: {
    channel *c = by_rcid(k.param1);
    if (!c) break;
    bool grant = k.param2 > 0 && k.param2 <= kMaxIntent;
    if (grant) give_intent(*c, k.param2);
    send(cmd(CMD_RX_INTENT_REQ_ACK, c->lcid, grant ? 1 : 0));
    break;
  }
  case CMD_RX_INTENT_REQ_ACK: {
    channel *c = by_rcid(k.param1);
    if (!c) break;
    // Granted: the intent follows (it clears the request). Refused: the
    // packet can never go.
    if ((k.param2 & 0xFF) != 0) break;
    // A packet already bound has its intent, so the refusal cannot concern it and it stays.
    if (!c->out.empty() && !c->out.front().bound) {
      c->out_bytes -= c->out.front().data.size();
      c->out.pop_front();
      hand_back(*c);
    }
    c->req_pending = false;
    break;
  }
  case CMD_TX_DATA:
  case CMD_TX_DATA_CONT:
  case CMD_TRACER:
  case CMD_TRACER_CONT: rx_data(k); break;
  case CMD_READ_NOTIF:
    // The processor waits for room: it hears of our reading at once.
    store(&g_desc[0], k.next_read);
    // This index covers the earlier commands of the batch too; otherwise word 0 moves only when
    // receive() ends.
    g_rx_read = k.next_read;
    g_rang = true;
    break;
  case CMD_SIGNALS: {
    channel *c = by_rcid(k.param1);
    if (c) c->remote_sigs = k.param2;
    break;
  }
  default: break;
  }
}

// Our packets go fragment by fragment into the processor's intents while
// there is room; false when the FIFO filled.
bool pump() {
  for (auto &[name, c] : g_ch) {
    while (connected(c) && !c.out.empty() && !g_broken) {
      packet &p = c.out.front();
      if (!p.bound) {
        auto fit = c.apps_intents.end();
        // Takes the first intent large enough in id order, not the tightest fit.
        for (auto it = c.apps_intents.begin(); it != c.apps_intents.end(); ++it)
          if (it->second >= p.data.size()) {
            fit = it;
            break;
          }
        if (fit == c.apps_intents.end()) {
          // With no fit, one intent of the packet's size is requested and the channel waits, while
          // the other channels go on.
          if (!c.req_pending) {
            c.req_pending = true;
            send(cmd(CMD_RX_INTENT_REQ, c.lcid, (uint32_t)p.data.size()));
          }
          break;
        }
        p.bound = true;
        p.iid = fit->first;
        // Marked busy before the first fragment leaves, so that the processor's done finds it.
        c.apps_busy[fit->first] = fit->second;
        c.apps_intents.erase(fit);
      }
      while (p.sent < p.data.size()) {
        uint32_t room = tx_free();
        if (room <= 32) {
          if (!read_notif_written && room >= 16) {
            put_padded(cmd(CMD_READ_NOTIF, 0, 0));
            read_notif_written = true;
            publish();
          }
          // The packet keeps its intent and its count of bytes sent; the next pass resumes at that
          // byte.
          return false;
        }
        uint32_t left = (uint32_t)(p.data.size() - p.sent);
        uint32_t frag = left < kMaxFragment ? left : kMaxFragment;
        // The 32 bytes are 16 of command and lengths plus the 16 in reserve. With 200 free, at
        // most 168 bytes of data go: the block takes 184 and 16 remain.
        if (frag > room - 32) frag = room - 32;
        uint32_t rest = left - frag;
        uint32_t word[2] = {frag, rest};
        std::string block = cmd(p.sent == 0 ? CMD_TX_DATA : CMD_TX_DATA_CONT, c.lcid, p.iid, word, sizeof word);
        block.append(p.data, p.sent, frag);
        put_padded(block);
        publish();
        p.sent += frag;
      }
      c.out_bytes -= p.data.size();
      c.out.pop_front();
      hand_back(c);
    }
  }
  return true;
}

// Tried on each pass until the processor's FIFO exists; a nonzero g_rx.size marks it found. The
// size is cut to a multiple of 8, and the processor's read index must be 0, as we have written
// nothing yet.
void detect() {
  if (g_rx.size) return;
  uint32_t size = 0;
  void *fifo = modem_smem_part_find(g_m, kApssFifoItem, &size);
  size &= ~7u;
  if (!fifo || size < 64 || load(&g_desc[2]) != 0) return;
  g_rx = ring{static_cast<uint8_t *>(fifo), size};
  g_rx_read = 0;
  send(cmd(CMD_VERSION, 1, kFeatures));
}

void receive() {
  // Read once, so commands added during the loop wait for another pass and the loop is bounded.
  uint32_t write = load(&g_desc[1]);
  if (write >= g_rx.size || write % 8 || g_rx_read >= g_rx.size) return refuse("bad indices", write, g_rx_read);
  uint32_t read = g_rx_read;
  while (read != write && !g_broken) {
    command k;
    if (decode(g_rx, read, write, &k) != DECODED) return refuse("bad command", k.id, read);
    read = k.next_read;
    on_command(k);
  }
  if (g_broken) return;
  g_rx_read = read;
  store(&g_desc[0], read);
}

// Reads first, then sends waiting commands, and packets only once no command waits. The guard
// turns the pass() of a client's write inside a callback into a no-op; the outer pass sends what
// it queued.
void pass() {
  if (g_broken || !g_desc || g_in_pass) return;
  g_in_pass = true;
  read_notif_written = false;
  detect();
  if (g_rx.size) receive();
  if (flush_cmds() && g_up) pump();
  if (g_rang) {
    g_rang = false;
    modem_ring_apps(MODEM_IRQ_GLINK);
  }
  g_in_pass = false;
}

}  // namespace

void modem_glink_start(const modem_smem *m) {
  g_m = m;
  g_desc = static_cast<volatile uint32_t *>(modem_smem_part_alloc(m, kDescriptorItem, kDescriptorSize));
  void *fifo = modem_smem_part_alloc(m, kRemoteFifoItem, kFifoSize);
  if (!g_desc || !fifo) {
    fprintf(stderr, "modem: glink: no room for the transport's items\n");
    // A null descriptor turns pass() into a no-op and makes modem_glink_open() answer "no
    // transport".
    g_desc = nullptr;
    return;
  }
  g_tx = ring{static_cast<uint8_t *>(fifo), kFifoSize};
  // A restart starts our indices over; the processor's restart has done
  // the same to its own.
  store(&g_desc[0], 0);
  store(&g_desc[3], 0);
  pass();
}

void modem_glink_rung(void) { pass(); }

int modem_glink_open(const char *name, bool loopback, std::string *why) {
  if (strlen(name) == 0 || strlen(name) >= kMaxNameLen) return *why = "bad channel name", -1;
  if (!g_desc) return *why = "no transport", -1;
  channel &c = g_ch[name];
  // A channel a part of the peer speaks on is the control socket's to
  // take over (tests play its far side themselves).
  if (c.served && c.client) {
    // A takeover sends no close: the channel stays connected for the processor, and only the
    // client is detached and told.
    const modem_glink_client *was = c.client;
    c.client = nullptr;
    c.loopback = loopback;
    if (connected(c)) was->disconnected();
    pass();
    return 0;
  }
  if (c.served) return *why = "already open", -1;
  c.served = true;
  c.loopback = loopback;
  // When this does not send the open, it follows from the close ack if a close is running, or from
  // the processor's own open of the name.
  if (!c.local_open && g_up) send_open(name, c);
  pass();
  return 0;
}

int modem_glink_attach(const char *name, const modem_glink_client *client, std::string *why) {
  // Set before the open, whose pass may already connect the channel and call the client.
  g_ch[name].client = client;
  if (modem_glink_open(name, false, why) == 0) return 0;
  g_ch[name].client = nullptr;
  return -1;
}

int modem_glink_close(const char *name, std::string *why) {
  auto it = g_ch.find(name);
  if (it == g_ch.end() || !it->second.served) return *why = "not open", -1;
  channel &c = it->second;
  // Cleared before the close goes out, or its ack would open the channel again.
  c.served = false;
  if (c.local_open && !c.closing) {
    c.closing = true;
    send(cmd(CMD_CLOSE, c.lcid, 0));
  }
  pass();
  return 0;
}

int modem_glink_write(const char *name, const std::string &data, std::string *why) {
  auto it = g_ch.find(name);
  if (it == g_ch.end() || !connected(it->second)) return *why = "not connected", -1;
  if (data.empty() || data.size() > kMaxIntent) return *why = "bad length", -1;
  packet p;
  p.data = data;
  it->second.out_bytes += data.size();
  it->second.out.push_back(std::move(p));
  pass();
  // Success means queued, not delivered: the packet waits for an intent and is dropped if the
  // processor refuses one.
  return 0;
}

int modem_glink_sigs(const char *name, uint32_t sigs, std::string *why) {
  auto it = g_ch.find(name);
  if (it == g_ch.end() || !connected(it->second)) return *why = "not connected", -1;
  send(cmd(CMD_SIGNALS, it->second.lcid, sigs));
  pass();
  return 0;
}

// Empties the store as it reads: packets 01 ab and ff come out as "01ab ff" with a count of 2.
int modem_glink_read(const char *name, std::string *out, uint32_t *count, std::string *why) {
  auto it = g_ch.find(name);
  if (it == g_ch.end()) return *why = "no such channel", -1;
  channel &c = it->second;
  *count = (uint32_t)c.received.size();
  out->clear();
  for (const std::string &p : c.received) {
    if (!out->empty()) *out += ' ';
    for (unsigned char b : p) {
      char h[3];
      snprintf(h, sizeof h, "%02x", b);
      *out += h;
    }
  }
  c.received.clear();
  c.received_bytes = 0;
  return 0;
}

uint32_t modem_glink_free_intents(const char *name) {
  auto it = g_ch.find(name);
  return it == g_ch.end() ? 0 : (uint32_t)it->second.apps_intents.size();
}

std::string modem_glink_describe(void) {
  std::string s = g_broken ? "link refused" : g_up ? "link up" : "link down";
  char f[24];
  snprintf(f, sizeof f, " features %u", g_features);
  s += f;
  for (const auto &[name, c] : g_ch) {
    if (c.client) continue;  // told by its own part's command
    s += " " + name + "=";
    // The first match wins, so a channel of ours that is closing still shows as "opening" until
    // the ack.
    s += connected(c) ? "connected" : c.local_open ? "opening" : c.remote_open ? "remote" : "closed";
    if (c.loopback) s += ",loopback";
  }
  return s;
}
