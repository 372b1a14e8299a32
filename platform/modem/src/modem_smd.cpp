// The modem's SMD side on its edge with the application processor (edge 0):
// it finds or claims channel-table entries, owns half-channel 1 and FIFO 1
// of each channel it opens, moves data both ways (obeying the application
// processor's CTS), and rings it on line 57. A channel in loop-back mode
// echoes what arrives. Every index the application processor wrote is
// checked against the FIFO before use; a channel showing a bad one is
// refused from then on.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "modem_link.h"
#include "modem_peer.h"
#include "smd_shared.h"

namespace {

using namespace smd_shared;

// Control and FIFO items are numbered from the channel's table index: entry 2 uses items 16 and
// 340.
constexpr uint16_t kTableItem = 13, kControlItem = 14, kFifoItem = 338;
constexpr uint32_t kHeapLock = 3, kEdge = 0;
constexpr uint32_t kClosed = 0, kOpening = 1, kOpened = 2, kFlushing = 3, kClosing = 4;
constexpr size_t kEchoLimit = 64 * 1024, kReceiveLimit = 4 * 1024 * 1024;
constexpr uint32_t kLoopbackBit = 0x00800000u;

// `head` and `rx_tail` are this side's own copies of the two indices it writes; the shared words
// are written from them and never read back. `pending` holds bytes not yet in the transmit FIFO,
// `received` bytes taken in but not yet asked for by modem_smd_read.
struct channel {
  uint32_t index = 0, fifo = 0;
  bool loopback = false, packet = false, broken = false;
  volatile uint8_t *mine = nullptr, *apps = nullptr; // half-channels 1 and 0
  volatile uint8_t *tx = nullptr, *rx = nullptr;     // FIFOs 1 and 0
  uint32_t head = 0, rx_tail = 0;
  std::string pending, received;
};

const modem_smem *g_m;
std::map<std::string, channel> g_channels;
// Set by ring() and cleared by flush_rings(), so a pass over many channels raises one interrupt at
// most.
bool g_rang;

uint32_t get32(const volatile uint8_t *p) {
  uint32_t v;
  memcpy(&v, const_cast<const uint8_t *>(p), 4);
  return v;
}
void put32(volatile uint8_t *p, uint32_t v) { memcpy(const_cast<uint8_t *>(p), &v, 4); }
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

uint32_t flag(volatile uint8_t *half, uint32_t f) { return half[field_offset(false, f)]; }
void set_flag(volatile uint8_t *half, uint32_t f, uint32_t v) { half[field_offset(false, f)] = (uint8_t)v; }

// Only notes that a ring is due, after a fence that orders the shared writes before it. An entry
// point that may reach this has to end with flush_rings(), or the application processor is not
// told.
void ring() {
  fence();
  g_rang = true;
}

void flush_rings() {
  if (!g_rang) return;
  g_rang = false;
  modem_ring_apps(MODEM_IRQ_SMD);
}

// The entry of name on edge 0, claimed when absent; -1 when the table is
// full or its entry's type word is corrupt.
int claim(const char *name, uint32_t xfr, std::string *why, uint32_t *type_out) {
  auto *table = static_cast<uint8_t *>(modem_smem_part_alloc(g_m, kTableItem, kTableBytes));
  if (!table) return *why = "no channel table", -1;
  // Search and claim happen under one hold of the lock; otherwise both processors could take the
  // same free entry, or each add the same name.
  modem_smem_lock(g_m, kHeapLock);
  int at = -1, free_at = -1;
  for (uint32_t i = 0; i < kTableEntries; i++) {
    if (!entry_used(table, i)) {
      // Entry 0 is matched by name like the others but is never handed out as free.
      if (free_at < 0 && i > 0) free_at = (int)i;
      continue;
    }
    entry e = read_entry(table, i);
    if (name_matches(e, name) && (e.type & 0xFFu) == kEdge) {
      at = (int)i;
      break;
    }
  }
  if (at >= 0) {
    uint8_t *e = table + at * kEntrySize;
    uint32_t type = get32(e + 24), have = (type >> 8) & 0xFu;
    // A transfer type of 0, on either side, means unspecified and conflicts with nothing. Two
    // different nonzero types do.
    if (!type_word_ok(type) || (xfr && have && have != xfr)) {
      modem_smem_unlock(g_m, kHeapLock);
      return *why = "transfer type conflict", -1;
    }
    // Fills in a type the first opener left open: a word of 0x000 with xfr 2 becomes 0x200.
    if (!have && xfr) put32(e + 24, (type & ~0xF00u) | (xfr << 8));
    *type_out = (get32(e + 24) >> 8) & 0xFu;
    // The word at offset 28 counts openers; modem_smd_close and close_left_halves take one off
    // again.
    put32(e + 28, get32(e + 28) + 1);
  } else if (free_at >= 0) {
    uint8_t *e = table + free_at * kEntrySize;
    memset(e, 0, kEntrySize);
    // The entry was zeroed and at most kNameLen - 1 bytes are copied, so the name stays
    // terminated.
    strncpy(reinterpret_cast<char *>(e), name, kNameLen - 1);
    put32(e + 20, (uint32_t)free_at);
    put32(e + 24, kEdge | (xfr << 8));
    put32(e + 28, 1);
    *type_out = xfr;
    at = free_at;
  } else {
    *why = "channel table full";
  }
  fence();
  modem_smem_unlock(g_m, kHeapLock);
  return at;
}

// Zeroes the two indices this side writes: the head in its own half and the tail in the other
// half, since the reader of a FIFO keeps its tail in the writer's half. Unsent bytes are dropped,
// while `received` is kept for a later read.
void reset_stream(channel &c) {
  c.head = 0;
  c.rx_tail = 0;
  put32(c.mine + head_offset(false), 0);
  put32(c.apps + tail_offset(false), 0);
  for (uint32_t f = head_moved; f <= block_reads; f++) set_flag(c.mine, f, 0);
  c.pending.clear();
}

// The state word goes in before its flag, so a peer that sees the flag finds the new state.
void set_state(channel &c, uint32_t s) {
  put32(c.mine, s);
  set_flag(c.mine, state_changed, 1);
  ring();
}

// `broken` is never cleared on a channel: process() skips it until it is closed and opened again
// as a fresh one.
bool bad(channel &c, uint32_t v) {
  if (index_ok(v, c.fifo)) return false;
  fprintf(stderr, "modem: smd channel %u shows index %u beyond its FIFO of %u: refused\n", c.index, v, c.fifo);
  c.broken = true;
  return true;
}

void write_out(channel &c) {
  // Bytes that cannot go out now stay in `pending`; a later process() tries them again.
  if (get32(c.mine) != kOpened || !flag(c.apps, cts)) return;
  uint32_t tail = get32(c.mine + tail_offset(false));
  if (bad(c, tail)) return;
  bool wrote = false;
  while (!c.pending.empty()) {
    uint32_t u = used(c.head, tail, c.fifo);
    // Four bytes always stay free, so a full FIFO never has head equal to tail, which means empty.
    // With 8192 bytes, head 8000 and tail 100, 7900 are used and 288 may go in; the head wraps to
    // 96 and 8188 are used.
    if (u >= c.fifo - 4) break;
    uint32_t n = c.fifo - 4 - u;
    if (n > c.pending.size()) n = (uint32_t)c.pending.size();
    ring_write(c.tx, c.fifo, c.head, reinterpret_cast<const uint8_t *>(c.pending.data()), n);
    // The data has to be visible before the head that announces it, or the peer could read stale
    // bytes.
    fence();
    c.head = (c.head + n) % c.fifo;
    put32(c.mine + head_offset(false), c.head);
    c.pending.erase(0, n);
    wrote = true;
  }
  // Asks for a tail signal only while bytes are left waiting for room; with nothing pending the
  // peer may stay quiet. read_in honours the same flag from the other side.
  set_flag(c.mine, block_reads, c.pending.empty() ? 1 : 0);
  if (wrote) {
    set_flag(c.mine, head_moved, 1);
    ring();
  }
}

void read_in(channel &c) {
  uint32_t state = get32(c.mine);
  if (state != kOpened) return;
  uint32_t head = get32(c.apps + head_offset(false));
  if (bad(c, head)) return;
  // Looped-back bytes go straight to the transmit queue, where write_out finds them.
  std::string &into = c.loopback ? c.pending : c.received;
  size_t limit = c.loopback ? kEchoLimit : kReceiveLimit;
  bool any = false;
  uint32_t avail;
  // At the limit the rest stays in the FIFO with the tail unmoved, so the sender is held back and
  // nothing is lost.
  while ((avail = used(head, c.rx_tail, c.fifo)) != 0 && into.size() < limit) {
    uint32_t n = avail;
    if (n > limit - into.size()) n = (uint32_t)(limit - into.size());
    size_t at = into.size();
    into.resize(at + n);
    ring_read(c.rx, c.fifo, c.rx_tail, reinterpret_cast<uint8_t *>(&into[at]), n);
    // The copy has to finish before the tail moves, since the peer may overwrite the space as soon
    // as it sees the new tail.
    fence();
    c.rx_tail = (c.rx_tail + n) % c.fifo;
    put32(c.apps + tail_offset(false), c.rx_tail);
    any = true;
  }
  if (any && !flag(c.apps, block_reads)) {
    set_flag(c.mine, tail_moved, 1);
    ring();
  }
}

void process(channel &c) {
  if (c.broken) return;
  uint32_t apps_state = get32(c.apps);
  if (flag(c.apps, state_changed)) {
    set_flag(c.apps, state_changed, 0);
    uint32_t mine = get32(c.mine);
    bool up = apps_state == kOpening || apps_state == kOpened || apps_state == kFlushing;
    if ((mine == kOpening || mine == kClosing) && up) {
      // Indices of the ended session mean nothing in the new one, so they are zeroed before OPENED
      // is shown.
      if (mine == kClosing) reset_stream(c);
      set_state(c, kOpened);
    } else if (mine == kOpened && (apps_state == kClosed || apps_state == kClosing)) {
      // The application processor went away: wait for it to open again.
      set_state(c, kClosing);
      c.pending.clear();
    }
  }
  // Both signals are cleared before the indices are read. Clearing afterwards could wipe a signal
  // for data that arrived in between, and that data would wait for the next ring.
  if (flag(c.apps, tail_moved)) set_flag(c.apps, tail_moved, 0);
  if (flag(c.apps, head_moved)) set_flag(c.apps, head_moved, 0);
  read_in(c);
  write_out(c);
  // An echo that freed room may let more in.
  if (c.loopback) read_in(c);
}

// A modem that starts (again) shows the application processor that every
// channel it had open before is closed, as a restarted application
// processor does towards the modem: its half goes CLOSED with signals and
// flags cleared and the state-changed flag set, and one ring tells all.
// The opener the old modem counted in the entry is gone with it.
void close_left_halves() {
  uint32_t size = 0;
  auto *table = static_cast<uint8_t *>(modem_smem_part_find(g_m, kTableItem, &size));
  if (!table) return;
  uint32_t entries = table_entries(size);
  for (uint32_t i = 0; i < entries; i++) {
    if (!entry_used(table, i)) continue;
    entry e = read_entry(table, i);
    if (!type_word_ok(e.type) || (e.type & 0xFFu) != kEdge) continue;
    uint32_t ctl_size = 0;
    auto *ctl = static_cast<volatile uint8_t *>(modem_smem_part_find(g_m, (uint16_t)(kControlItem + i), &ctl_size));
    if (!ctl || ctl_size < 2 * kByteHalf) continue;
    volatile uint8_t *mine = ctl + kByteHalf;
    // A half already closed is skipped, so its opener is not taken off the count a second time.
    if (get32(mine) == kClosed) continue;
    put32(mine, kClosed);
    for (uint32_t f = dsr; f <= block_reads; f++) set_flag(mine, f, 0);
    set_flag(mine, state_changed, 1);
    modem_smem_lock(g_m, kHeapLock);
    uint8_t *at = table + i * kEntrySize;
    // The test keeps a count of 0 from wrapping to 0xFFFFFFFF.
    if (get32(at + 28)) put32(at + 28, get32(at + 28) - 1);
    modem_smem_unlock(g_m, kHeapLock);
    ring();
  }
  flush_rings();
}

}  // namespace

void modem_smd_start(const modem_smem *m) {
  g_m = m;
  g_channels.clear();
  close_left_halves();
}

// One interrupt serves all channels and does not say which moved, so each open one is looked at.
void modem_smd_rung(void) {
  for (auto &[name, c] : g_channels) process(c);
  flush_rings();
}

void modem_smd_apps_state(uint32_t apps_word) {
  // The application processor opened its "LOOPBACK" client: serve it.
  if ((apps_word & kLoopbackBit) && !g_channels.count("LOOPBACK")) {
    std::string why;
    modem_smd_open("LOOPBACK", true, 0, 0, &why);
  }
}

int modem_smd_open(const char *name, bool loopback, uint32_t xfr, uint32_t fifo, std::string *why) {
  if (!g_m) return *why = "no shared memory", -1;
  if (!name[0] || strlen(name) >= kNameLen) return *why = "bad name", -1;
  if (g_channels.count(name)) return *why = "already open", -1;
  // Zero picks the default size.
  if (!fifo) fifo = 8192;
  if (!fifo_size_ok(fifo)) return *why = "bad FIFO size", -1;
  uint32_t type = xfr;
  int at = claim(name, xfr, why, &type);
  if (at < 0) return -1;
  auto *ctl = static_cast<volatile uint8_t *>(modem_smem_part_alloc(g_m, (uint16_t)(kControlItem + at), 2 * kByteHalf));
  auto *fifos = static_cast<volatile uint8_t *>(modem_smem_part_alloc(g_m, (uint16_t)(kFifoItem + at), 2 * fifo));
  uint32_t size = 0;
  if (!ctl || !fifos || !modem_smem_part_find(g_m, (uint16_t)(kFifoItem + at), &size)) return *why = "no room", -1;
  // Both ends have to split the item at the same place, because the second FIFO begins where the
  // first ends. An existing item of 16384 bytes therefore gives 8192 each, whatever was asked for.
  if (size != 2 * fifo) fifo = size / 2; // another opener chose the size
  if (!fifo_size_ok(fifo) || size % 2) return *why = "bad FIFO item", -1;
  channel c;
  c.index = (uint32_t)at;
  c.fifo = fifo;
  c.loopback = loopback;
  // Taken from the table entry, so a caller that passed 0 gets the type the other opener chose.
  c.packet = type == 2;
  c.apps = ctl;
  c.mine = ctl + kByteHalf;
  c.rx = fifos;
  c.tx = fifos + fifo;
  reset_stream(c);
  // The line signals are raised before the state changes, so the peer sees them once it sees the
  // channel up.
  set_flag(c.mine, dsr, 1);
  set_flag(c.mine, cts, 1);
  set_flag(c.mine, cd, 1);
  uint32_t apps = get32(c.apps);
  // If the application processor is already up the channel opens at once; otherwise it stays
  // OPENING until process() sees the peer's state change.
  set_state(c, apps == kOpening || apps == kOpened || apps == kFlushing ? kOpened : kOpening);
  auto &slot = g_channels[name] = c;
  // Data may already be waiting, with its ring long past, so the new channel is served straight
  // away.
  process(slot);
  flush_rings();
  return 0;
}

int modem_smd_close(const char *name, std::string *why) {
  auto it = g_channels.find(name);
  if (it == g_channels.end()) return *why = "not open", -1;
  channel &c = it->second;
  put32(c.mine, kClosed);
  for (uint32_t f = dsr; f <= block_reads; f++) set_flag(c.mine, f, 0);
  set_flag(c.mine, state_changed, 1);
  ring();
  auto *table = static_cast<uint8_t *>(modem_smem_part_find(g_m, kTableItem, nullptr));
  if (table) {
    modem_smem_lock(g_m, kHeapLock);
    uint8_t *e = table + c.index * kEntrySize;
    if (get32(e + 28)) put32(e + 28, get32(e + 28) - 1);
    modem_smem_unlock(g_m, kHeapLock);
  }
  // Bytes still in `pending` or `received` go with the channel.
  g_channels.erase(it);
  flush_rings();
  return 0;
}

int modem_smd_write(const char *name, const std::string &data, std::string *why) {
  auto it = g_channels.find(name);
  if (it == g_channels.end()) return *why = "not open", -1;
  channel &c = it->second;
  // A packet goes out behind a 20-byte header whose first word is the length and the rest zero: 5
  // bytes of data queue 25.
  if (c.packet) {
    uint8_t hdr[20] = {};
    uint32_t n = (uint32_t)data.size();
    memcpy(hdr, &n, 4);
    c.pending.append(reinterpret_cast<const char *>(hdr), sizeof hdr);
  }
  c.pending += data;
  // Success means queued, not delivered: what does not fit now leaves in later passes.
  write_out(c);
  flush_rings();
  return 0;
}

int modem_smd_read(const char *name, std::string *out, uint32_t *count, std::string *why) {
  auto it = g_channels.find(name);
  if (it == g_channels.end()) return *why = "not open", -1;
  channel &c = it->second;
  // Takes in what has arrived even if no ring has been handled for it yet.
  process(c);
  flush_rings();
  static const char kHex[] = "0123456789abcdef";
  *count = 0;
  out->clear();
  auto hex = [&](const std::string &s) {
    if (!out->empty()) out->push_back(' ');
    for (unsigned char b : s) out->push_back(kHex[b >> 4]), out->push_back(kHex[b & 15]);
  };
  // For a stream channel *count is a number of bytes; for a packet channel it is a number of
  // packets.
  if (!c.packet) {
    *count = (uint32_t)c.received.size();
    if (*count) hex(c.received);
    c.received.clear();
    return 0;
  }
  // Whole packets only; a header's length beyond what was received waits.
  size_t at = 0;
  // With 45 bytes held, a first header saying 5 uses 25; the next header fills the remaining 20,
  // and if it says 8 the loop stops and those 20 are kept for the next call.
  while (c.received.size() - at >= 20u) {
    uint32_t n;
    memcpy(&n, c.received.data() + at, 4);
    // The loop condition keeps this subtraction from going below zero, and comparing this way
    // avoids a sum that a huge length could overflow.
    if (n > c.received.size() - at - 20u) break;
    hex(c.received.substr(at + 20u, n));
    at += 20u + n;
    ++*count;
  }
  c.received.erase(0, at);
  return 0;
}

std::string modem_smd_describe(void) {
  static const char *kStates[] = {"closed", "opening", "opened", "flushing", "closing", "reset", "reset-opening"};
  std::string s;
  for (auto &[name, c] : g_channels) {
    uint32_t mine = get32(c.mine), apps = get32(c.apps);
    if (!s.empty()) s += " ";
    s += name + "=" + (c.broken ? "refused" : mine < 7 ? kStates[mine] : "?") + "/" + (apps < 7 ? kStates[apps] : "?");
  }
  return s;
}
