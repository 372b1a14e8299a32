// The RPM's side of G-Link and of its request protocol: it reads the
// processor's FIFO in the message RAM when rung, answers negotiation and
// channel commands, applies each request message to the state it keeps per
// set, resource and key, and acknowledges through its own FIFO and line 200.
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "board_gic.h"
#include "board_internal.h"
#include "board_mpm.h"
#include "board_pmic_internal.h"
#include "board_rpm.h"
#include "board_rpm_ram.h"

namespace {

constexpr uint32_t kTocMagic = 0x67727430;
constexpr uint32_t kApToRpmId = 0x61703272;
constexpr uint32_t kRpmToApId = 0x72326170;
constexpr uint32_t kOurCid = 1;
constexpr const char *kChannel = "rpm_requests";
constexpr uint32_t kMisc = 0x6373696D;   // "misc"
constexpr uint32_t kAbort = 0x74726261;  // "abrt"
constexpr uint32_t kHibernate = 0x72626968;  // "hibr"
constexpr uint32_t kTime = 0x656D6974;       // "time"
constexpr uint32_t kSmpa = 0x61706D73;   // "smpa"
constexpr uint32_t kLdoa = 0x616F646C;   // "ldoa"

enum : uint16_t { VERSION = 0, VERSION_ACK = 1, OPEN = 2, CLOSE = 3, OPEN_ACK = 4, TX_DATA = 9, CLOSE_ACK = 11 };

// For a delayed acknowledgement, due is the board clock count from which it may be sent.
struct ack {
  uint32_t msg_id;
  int32_t error;  // -1: a plain acknowledgement
  uint64_t due;
};

using key_t_ = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // set, type, id, key
using res_t = std::tuple<uint32_t, uint32_t, uint32_t>;

struct rpm_state {
  bool negotiated;
  bool ap_open;    // the processor opened its side and we acknowledged
  bool our_open;   // our open was acknowledged
  uint32_t ap_cid;
  std::map<key_t_, std::vector<uint8_t>> values;
  std::map<res_t, uint32_t> per_resource;
  uint32_t messages, last_msg_id, aborts;
  uint64_t delay;
  bool hold;
  uint32_t drop;
  // Pending acknowledgements wait for the clock, held ones for an explicit release. Pending goes
  // out strictly from the front: an entry that is due earlier still waits behind one queued before
  // it.
  std::deque<ack> pending, held;
  board_alarm alarm;
  bool hold_reads;
  board_alarm read_alarm;  // a delayed release of the reads
};
rpm_state *g_rpm;
// Outlives the board: what the last hibernation asked for, for the test.
uint64_t g_hibernation_ticks;

uint8_t *ram() { return board_rpm_msg_ram(); }
uint32_t rd(uint32_t off) {
  uint32_t v;
  memcpy(&v, ram() + off, 4);
  return v;
}
void wr(uint32_t off, uint32_t v) { memcpy(ram() + off, &v, 4); }

// Our FIFO to the processor: we own its write index.
bool send_words(const std::vector<uint32_t> &words) {
  // A FIFO starts with its read index, then its write index, both byte offsets into the data area
  // that begins at base + 8.
  const uint32_t base = BOARD_RPM_RX_FIFO_OFFSET, size = BOARD_RPM_FIFO_SIZE;
  uint32_t read = rd(base), write = rd(base + 4);
  if (read >= size || write >= size) return false;
  // Commands take whole 8-byte units: five words are 20 bytes and take 24.
  uint32_t total = ((uint32_t)words.size() * 4 + 7u) & ~7u;
  uint32_t space = write < read ? read - write : size - write + read;
  // Equal indexes mean an empty FIFO, so 8 bytes stay free. Filling it completely would bring the
  // write index round to the read index and make all of its content vanish for the reader.
  if (space < total + 8) return false;
  uint32_t pos = write;
  for (uint32_t w : words) {
    wr(base + 8 + pos, w);
    pos = (pos + 4) % size;
  }
  pos = ((pos + 7u) & ~7u) % size;
  // The index moves only once the words are in place, and the interrupt follows it, so the
  // processor finds a whole command when it looks.
  wr(base + 4, pos);
  board_irq_pulse(BOARD_RPM_GLINK_IRQ);
  return true;
}

bool send_packet(const void *bytes, uint32_t length) {
  // The length word holds the exact byte count while the payload is zero-filled to whole words. A
  // 12-byte message makes 4 + 3 = 7 words, which send_words rounds from 28 to 32 bytes.
  std::vector<uint32_t> w = {TX_DATA | kOurCid << 16, 0, length, 0};
  for (uint32_t i = 0; i < length; i += 4) {
    uint32_t v = 0;
    memcpy(&v, static_cast<const uint8_t *>(bytes) + i, std::min<uint32_t>(4, length - i));
    w.push_back(v);
  }
  return send_words(w);
}

void send_ack(const ack &a) {
  if (a.error < 0) {
    // The low half of the first word is the length after that word, as apply_request reads it in
    // the other direction: 4 for the id alone, 8 with an error code behind it. The third byte, 3
    // or 4, tells the two forms apart.
    uint32_t m[2] = {1u << 24 | 3u << 16 | 4u, a.msg_id};
    send_packet(m, sizeof m);
  } else {
    uint32_t m[3] = {1u << 24 | 4u << 16 | 8u, a.msg_id, (uint32_t)a.error};
    send_packet(m, sizeof m);
  }
}

// Sends what is due from the front, then points the one alarm at the new front, or clears it when
// nothing waits.
void flush_due() {
  uint64_t now = board_clock_now();
  while (!g_rpm->pending.empty() && g_rpm->pending.front().due <= now) {
    ack a = g_rpm->pending.front();
    g_rpm->pending.pop_front();
    send_ack(a);
  }
  if (g_rpm->pending.empty()) board_alarm_clear(&g_rpm->alarm);
  else board_alarm_set(&g_rpm->alarm, g_rpm->pending.front().due);
}

void alarm_expired(board_alarm *) { flush_due(); }

void answer(uint32_t msg_id, int32_t error) {
  // Dropping comes before holding, so a dropped acknowledgement is never queued and cannot be
  // released later.
  if (g_rpm->drop) {
    g_rpm->drop--;
    return;
  }
  ack a{msg_id, error, board_clock_now() + g_rpm->delay};
  if (g_rpm->hold) {
    g_rpm->held.push_back(a);
    return;
  }
  // The direct path is open only while nothing is pending. After the delay is set back to 0, a new
  // acknowledgement would otherwise overtake the older ones still waiting.
  if (!g_rpm->delay && g_rpm->pending.empty()) {
    send_ack(a);
    return;
  }
  g_rpm->pending.push_back(a);
  flush_due();
}

// One request message: 0 and its length, or an error code for the reply.
int32_t apply_request(const uint8_t *m, uint32_t avail, uint32_t *consumed, uint32_t *msg_id) {
  if (avail < 16) return 1;
  uint16_t len;
  memcpy(&len, m, 2);
  // The length field leaves out the first four bytes. One key with a 4-byte value has 8 + 4 = 12
  // bytes of data, so the field is 24 and the message 28 bytes, 16 of them header.
  uint32_t total = (uint32_t)len + 4;
  memcpy(msg_id, m + 4, 4);
  // Error 1 leaves the consumed length at 0, since no usable length is known, and on_data stops
  // there. The later errors come after it is set, so the next message in the packet is still
  // handled.
  if (total < 16 || total > avail) return 1;
  *consumed = total;
  if (m[2] != 0 || m[3] != 1) return 3;
  uint32_t type;
  uint16_t data_len, sid;
  memcpy(&type, m + 8, 4);
  memcpy(&data_len, m + 12, 2);
  memcpy(&sid, m + 14, 2);
  // The set is in the top four bits and the id in the lower twelve: 0x1003 is set 1, id 3.
  uint32_t set = sid >> 12, id = sid & 0xFFFu;
  if (set > 2 || 16u + data_len > total) return 2;
  // Counted before the keys are walked, so a message that fails on one of its keys still shows in
  // the counts.
  g_rpm->messages++;
  g_rpm->last_msg_id = *msg_id;
  g_rpm->per_resource[{set, type, id}]++;
  auto &vals = g_rpm->values;
  if (data_len == 0) {
    // Every key of the resource in this set is dropped.
    for (auto it = vals.begin(); it != vals.end();)
      it = std::get<0>(it->first) == set && std::get<1>(it->first) == type && std::get<2>(it->first) == id
               ? vals.erase(it)
               : std::next(it);
    return 0;
  }
  const uint8_t *kv = m + 16;
  uint32_t off = 0;
  while (off + 8 <= data_len) {
    uint32_t key, vlen;
    memcpy(&key, kv + off, 4);
    memcpy(&vlen, kv + off + 4, 4);
    off += 8;
    uint32_t padded = (vlen + 3u) & ~3u;
    // The raw length is tested first because rounding up a length near the top of 32 bits wraps to
    // 0 and would pass the second test. Keys are applied as they are met, so those before a bad
    // one keep their effect.
    if (vlen > data_len || padded > data_len - off) return 2;
    if (type == kMisc && id == 0 && key == kAbort) {
      uint32_t guard = 0;
      if (vlen == 4) memcpy(&guard, kv + off, 4);
      if (vlen != 4 || guard != BOARD_RPM_ABORT_GUARD) return 2;
      g_rpm->aborts++;
    }
    // A hibernation powers the chip down for the time given: the run ends
    // as a power-off does.
    if (type == kHibernate && id == 0 && key == kTime && set == 0) {
      if (vlen != 8) return 2;
      memcpy(&g_hibernation_ticks, kv + off, 8);
      board_trace("rpm: hibernation for %llu ticks", (unsigned long long)g_hibernation_ticks);
      board_request_stop_locked(0);
    }
    // The RPM drives the PMIC's regulators by their active-set requests.
    if (set == 0 && vlen == 4 && (type == kSmpa || type == kLdoa)) {
      uint32_t value = 0;
      memcpy(&value, kv + off, 4);
      board_pmic_rpm_regulator_locked(type == kLdoa, id, key, value);
    }
    // A key with an empty value removes just that key, whereas a message with no data clears the
    // whole resource in its set.
    if (vlen == 0) vals.erase({set, type, id, key});
    else vals[{set, type, id, key}] = std::vector<uint8_t>(kv + off, kv + off + vlen);
    off += padded;
  }
  // Fewer than 8 bytes left over cannot hold another key header. With 14 bytes of data and a first
  // key taking 12, the last 2 make the message fail.
  return off == data_len ? 0 : 2;
}

void on_data(const std::vector<uint8_t> &pkt) {
  // A packet holds one message, or the next-active set's messages back to back.
  uint32_t off = 0;
  while (off < pkt.size()) {
    uint32_t used = 0, msg_id = 0;
    int32_t err = apply_request(pkt.data() + off, (uint32_t)pkt.size() - off, &used, &msg_id);
    // Each message gets its own answer. Success becomes -1 here because send_ack takes 0 and above
    // as an error code to send.
    answer(msg_id, err ? err : -1);
    if (!used) break;
    off += used;
  }
}

// The processor's FIFO: we own its read index.
void drain() {
  const uint32_t base = BOARD_RPM_TX_FIFO_OFFSET, size = BOARD_RPM_FIFO_SIZE;
  uint32_t read = rd(base), write = rd(base + 4);
  // Positions wrap at the end of the data area, so a command may begin near the end and continue
  // at offset 0.
  auto word = [&](uint32_t at) { return rd(base + 8 + at % size); };
  // The write index is sampled once. A command added after that waits for the next ring.
  while (read != write && read < size && write < size) {
    uint32_t cmd = word(read);
    uint16_t id = (uint16_t)cmd, p1 = (uint16_t)(cmd >> 16);
    uint32_t p2 = word(read + 4);
    uint32_t length = 8;
    switch (id) {
    case VERSION:
      send_words({VERSION_ACK | 1u << 16, 0});
      if (p1 == 1 && !g_rpm->negotiated) board_trace("rpm: G-Link version 1 agreed");
      if (p1 == 1) g_rpm->negotiated = true;
      break;
    case VERSION_ACK: break;
    case OPEN: {
      // The name is padded to 8 bytes in the FIFO: a length of 13 takes 16, which makes the whole
      // command 24 bytes.
      uint32_t name_len = (p2 + 7u) & ~7u;
      if (name_len >= size) return;
      std::string name;
      for (uint32_t i = 0; i < p2 && i < 64; i++) {
        char c = (char)(word(read + 8 + (i & ~3u)) >> (8 * (i & 3u)));
        if (!c) break;
        name.push_back(c);
      }
      length += name_len;
      send_words({OPEN_ACK | (uint32_t)p1 << 16});
      // An open for another name is acknowledged but gets no open in return. For this channel the
      // RPM opens its own side too, with length 13 for the twelve characters and the ending zero.
      if (name == kChannel) {
        g_rpm->ap_cid = p1;
        g_rpm->ap_open = true;
        uint32_t n[3];
        memcpy(n, "rpm_requests", 12);
        send_words({OPEN | kOurCid << 16, 13, n[0], n[1], n[2], 0});
      }
      break;
    }
    case OPEN_ACK:
      if (p1 == kOurCid && !g_rpm->our_open) board_trace("rpm: channel \"%s\" open", kChannel);
      if (p1 == kOurCid) g_rpm->our_open = true;
      break;
    case CLOSE:
      send_words({CLOSE_ACK | (uint32_t)p1 << 16});
      // The processor closing its side makes the RPM close its own. our_open drops only when the
      // processor acknowledges that.
      if (p1 == g_rpm->ap_cid && g_rpm->ap_open) {
        g_rpm->ap_open = false;
        send_words({CLOSE | kOurCid << 16});
      }
      break;
    case CLOSE_ACK:
      if (p1 == kOurCid) g_rpm->our_open = false;
      break;
    case TX_DATA: {
      uint32_t n = word(read + 8);
      if (n >= size) return;
      std::vector<uint8_t> pkt(n);
      for (uint32_t i = 0; i < n; i += 4) {
        uint32_t v = word(read + 16 + i);
        memcpy(pkt.data() + i, &v, std::min<uint32_t>(4, n - i));
      }
      // The 16-byte header is followed by the data padded to 8, so 28 bytes of data advance the
      // index by 16 + 32 = 48. Data for a channel that is not open is passed over in the same way,
      // without being applied.
      length = 16 + ((n + 7u) & ~7u);
      if (p1 == g_rpm->ap_cid && g_rpm->ap_open) on_data(pkt);
      break;
    }
    default: break;  // signals and anything else: nothing the RPM acts on
    }
    read = ((read + length + 7u) & ~7u) % size;
    // Written back after each command has been handled, which is when the processor gets that
    // space back.
    wr(base, read);
  }
}

void rung(void *, uint32_t value) {
  // While reads are held the ring is ignored and the commands stay in the FIFO, which lets the
  // processor see it fill up.
  if ((value & (1u << BOARD_RPM_IPC_BIT)) && !g_rpm->hold_reads) drain();
}

// Rings during the hold left no trace, so the FIFO is drained here without waiting for another.
// Clearing the alarm keeps an earlier timed release from ending a later hold.
void release_reads() {
  board_alarm_clear(&g_rpm->read_alarm);
  g_rpm->hold_reads = false;
  drain();
}

void read_alarm_expired(board_alarm *) { release_reads(); }

}  // namespace

static void board_rpm_init(void) {
  delete g_rpm;
  g_rpm = new rpm_state{};
  g_rpm->alarm.expire = alarm_expired;
  board_alarm_add(&g_rpm->alarm);
  g_rpm->read_alarm.expire = read_alarm_expired;
  board_alarm_add(&g_rpm->read_alarm);
  // The RPM publishes its FIFOs before the processor looks for them.
  const uint32_t toc = BOARD_RPM_TOC_OFFSET;
  // The table is a magic word and the number of entries, then three words for each FIFO: its id,
  // offset and size. The second entry therefore starts at 8 + 12 = 20.
  wr(toc, kTocMagic);
  wr(toc + 4, 2);
  wr(toc + 8, kApToRpmId);
  wr(toc + 12, BOARD_RPM_TX_FIFO_OFFSET);
  wr(toc + 16, BOARD_RPM_FIFO_SIZE);
  wr(toc + 20, kRpmToApId);
  wr(toc + 24, BOARD_RPM_RX_FIFO_OFFSET);
  wr(toc + 28, BOARD_RPM_FIFO_SIZE);
  for (uint32_t f : {BOARD_RPM_TX_FIFO_OFFSET, BOARD_RPM_RX_FIFO_OFFSET}) {
    // Both indexes at 0 make the FIFO empty.
    wr(f, 0);
    wr(f + 4, 0);
  }
  board_ipc_add_listener(rung, nullptr);
}

// Only the alarms are taken out. The state stays allocated until the next init, so the counters
// and values can still be read after the board is down.
static void board_rpm_fini(void) {
  if (!g_rpm) return;
  board_alarm_remove(&g_rpm->alarm);
  board_alarm_remove(&g_rpm->read_alarm);
}

extern "C" int board_rpm_link_up(void) {
  board_lock_guard l;
  return g_rpm->negotiated;
}

extern "C" int board_rpm_channel_open(void) {
  board_lock_guard l;
  return g_rpm->ap_open && g_rpm->our_open;
}

extern "C" int board_rpm_value(uint32_t set, uint32_t type, uint32_t id, uint32_t key, void *out, uint32_t size) {
  board_lock_guard l;
  auto it = g_rpm->values.find({set, type, id, key});
  if (it == g_rpm->values.end()) return -1;
  // At most size bytes are copied, but the full stored length is returned, so a caller can tell a
  // cut value. A null out asks for the length alone.
  if (out) memcpy(out, it->second.data(), std::min<size_t>(size, it->second.size()));
  return (int)it->second.size();
}

extern "C" uint32_t board_rpm_value32(uint32_t set, uint32_t type, uint32_t id, uint32_t key, uint32_t def) {
  uint32_t v = 0;
  // A stored value of any length but 4 gives the default, as a missing key does.
  return board_rpm_value(set, type, id, key, &v, 4) == 4 ? v : def;
}

extern "C" uint32_t board_rpm_message_count(void) {
  board_lock_guard l;
  return g_rpm->messages;
}

extern "C" uint32_t board_rpm_resource_messages(uint32_t set, uint32_t type, uint32_t id) {
  board_lock_guard l;
  auto it = g_rpm->per_resource.find({set, type, id});
  return it == g_rpm->per_resource.end() ? 0 : it->second;
}

extern "C" uint32_t board_rpm_last_msg_id(void) {
  board_lock_guard l;
  return g_rpm->last_msg_id;
}

extern "C" uint64_t board_rpm_hibernation_ticks(void) { return g_hibernation_ticks; }

extern "C" uint32_t board_rpm_abort_count(void) {
  board_lock_guard l;
  return g_rpm->aborts;
}

extern "C" void board_rpm_set_ack_delay(uint64_t counts) {
  board_lock_guard l;
  // Applies to answers made from now on; those already pending keep their due time.
  g_rpm->delay = counts;
}

extern "C" void board_rpm_hold_acks(int hold) {
  board_lock_guard l;
  // Ending the hold sends nothing by itself: what was held waits for board_rpm_release_acks.
  g_rpm->hold = hold != 0;
}

extern "C" uint32_t board_rpm_release_acks(int reverse) {
  board_lock_guard l;
  std::deque<ack> out;
  // Held acknowledgements go out at once, whatever the delay, and in reverse order if asked, which
  // gives the processor replies out of order. The hold itself stays on.
  out.swap(g_rpm->held);
  if (reverse) std::reverse(out.begin(), out.end());
  for (const ack &a : out) send_ack(a);
  return (uint32_t)out.size();
}

extern "C" void board_rpm_drop_acks(uint32_t n) {
  board_lock_guard l;
  // Replaces what was left of an earlier count, so 0 ends the dropping.
  g_rpm->drop = n;
}

extern "C" void board_rpm_hold_reads(int hold) {
  board_lock_guard l;
  if (hold) {
    g_rpm->hold_reads = true;
    // An open-ended hold cancels a timed release set before it.
    board_alarm_clear(&g_rpm->read_alarm);
  } else {
    release_reads();
  }
}

extern "C" void board_rpm_release_reads_after(uint64_t counts) {
  board_lock_guard l;
  // The hold begins at once and the alarm ends it, unless board_rpm_hold_reads releases the reads
  // sooner.
  g_rpm->hold_reads = true;
  board_alarm_set(&g_rpm->read_alarm, board_clock_now() + counts);
}

extern "C" int board_rpm_send(const void *bytes, uint32_t length) {
  board_lock_guard l;
  // Both directions must be open. The same -1 is returned when the FIFO has no room for the
  // packet.
  if (!(g_rpm->ap_open && g_rpm->our_open)) return -1;
  return send_packet(bytes, length) ? 0 : -1;
}

extern const board_model board_model_rpm = {.name = "RPM", .init = board_rpm_init, .fini = board_rpm_fini};
