// The modem's SMP2P side towards the application processor: its item 435 in
// the partition they share, the negotiation that opens the link (and, when
// the modem comes back after a reset, the restart hand-shake), and its
// entries.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "modem_link.h"
#include "modem_peer.h"

namespace {

constexpr uint32_t kMagic = 0x504D5324;
constexpr uint16_t kOurItem = 435, kAppsItem = 428;
// 340 is the 20-byte header plus 16 entries of 20 bytes.
constexpr uint32_t kItemSize = 340, kEntries = 16, kAppsEntriesMax = 1024;
constexpr uint32_t kVersionWord = 0x101;  // version 1, restart acknowledge supported
constexpr uint32_t kRestartDone = 0x1, kRestartAck = 0x2;

struct header {
  uint32_t magic;
  uint32_t version_features;
  uint16_t owner, remote, total, valid;
  uint32_t flags;
};
// A 16-character name fills the field with no terminator, so names are handled by length and never
// as C strings in place.
struct entry {
  char name[16];
  uint32_t value;
};

enum class link { closed, opening, open, wait_ack };

const modem_smem *g_m;
volatile header *g_out;
volatile header *g_in;
uint32_t g_in_size;
link g_state = link::closed;
// Names created before the link is open; opened() publishes them in order and empties the list.
std::vector<std::string> g_waiting;

volatile entry *entries(volatile header *h) { return reinterpret_cast<volatile entry *>(h + 1); }

// Zero padding lets find() compare all 16 bytes whatever the name's length.
void name16(char out[16], const char *name) {
  memset(out, 0, 16);
  memcpy(out, name, strnlen(name, 16));
}

int find(volatile header *h, uint32_t limit, const char name[16]) {
  // `valid` in the incoming item is written by the other processor, so the search is also bounded
  // by what the item can hold.
  uint32_t n = h->valid < limit ? h->valid : limit;
  for (uint32_t i = 0; i < n; i++) {
    char have[16];
    for (int b = 0; b < 16; b++) have[b] = entries(h)[i].name[b];
    if (memcmp(have, name, 16) == 0) return (int)i;
  }
  return -1;
}

// A 340-byte item gives (340 - 20) / 20 = 16; one smaller than a header gives 0.
uint32_t apps_limit() { return g_in_size >= 20 ? (g_in_size - 20) / 20 : 0; }

// The address is looked up until found and then kept, but the contents are checked on each call,
// as the other side may still be filling the item in. A zero version byte means it is not ready.
bool apps_item() {
  if (!g_in) {
    uint32_t size = 0;
    g_in = static_cast<volatile header *>(modem_smem_part_find(g_m, kAppsItem, &size));
    g_in_size = size;
  }
  return g_in && g_in->magic == kMagic && g_in->total <= kAppsEntriesMax && (g_in->version_features & 0xFF) != 0;
}

int publish(const char *name) {
  char n[16];
  name16(n, name);
  if (find(g_out, kEntries, n) >= 0) return -5;
  uint32_t valid = g_out->valid;
  if (valid >= kEntries) return -4;
  for (int b = 0; b < 16; b++) entries(g_out)[valid].name[b] = n[b];
  entries(g_out)[valid].value = 0;
  // `valid` grows only after the name and value are visible, so a reader never counts a
  // half-written entry.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  g_out->valid = (uint16_t)(valid + 1);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return 0;
}

void opened() {
  g_state = link::open;
  for (const std::string &n : g_waiting) publish(n.c_str());
  g_waiting.clear();
}

void ring() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  modem_ring_apps(MODEM_IRQ_SMP2P);
}

void negotiate() {
  switch (g_state) {
  case link::closed: {
    bool apps_existed = apps_item();
    uint32_t size = 0;
    // Has to come before the allocation below, after which the item would exist in any case.
    // Finding it already there is one sign that the modem has been up before.
    bool ours_existed = modem_smem_part_find(g_m, kOurItem, &size) != nullptr;
    g_out = static_cast<volatile header *>(modem_smem_part_alloc(g_m, kOurItem, kItemSize));
    // The state is still closed here, so the next ring tries again from the start.
    if (!g_out) return;
    // Saved before the header is rewritten, because the restart test below compares it with the
    // application processor's word.
    uint32_t before = g_out->version_features;
    g_out->magic = kMagic;
    g_out->owner = 1;
    g_out->remote = 0;
    g_out->total = kEntries;
    g_out->valid = 0;
    g_out->flags = 0;
    // The rest of the header has to be visible before the version word, which marks the item as
    // ready to be read.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!apps_existed) {
      g_out->version_features = kVersionWord;
      g_state = link::opening;
      return;
    }
    if (ours_existed && before == g_in->version_features) {
      // The modem came back: the application processor acknowledges the
      // restart before the link reopens.
      g_out->version_features = before;
      bool done = g_out->flags & kRestartDone, acked = g_in->flags & kRestartAck;
      // Leaves our done bit different from the peer's ack bit, so the peer has something to
      // answer. The flags were just zeroed: with ack 0 the bit is turned to 1, with ack 1 it stays
      // 0. The wait ends when the peer flips its ack to match.
      if (done == acked) g_out->flags = g_out->flags ^ kRestartDone;
      g_state = link::wait_ack;
      ring();
      return;
    }
    g_out->version_features = kVersionWord;
    if (g_out->version_features == g_in->version_features) opened();
    else g_state = link::opening;
    ring();
    return;
  }
  case link::opening:
    if (!apps_item()) return;
    // The link opens only when both sides show the same version and features.
    if (g_out->version_features == g_in->version_features) {
      opened();
      ring();
    }
    return;
  case link::wait_ack: {
    if (!apps_item()) return;
    bool acked = ((g_in->flags & kRestartAck) != 0) == ((g_out->flags & kRestartDone) != 0);
    if (acked) {
      opened();
      // Rings after the waiting names are published, so one interrupt announces both the open link
      // and its entries.
      ring();
    }
    return;
  }
  case link::open: return;
  }
}

}  // namespace

void modem_smp2p_start(const modem_smem *m) {
  g_m = m;
  negotiate();
}

void modem_smp2p_rung(void) {
  negotiate();
  if (g_state != link::open || !apps_item()) return;
  // The application processor restarted and says so: acknowledge it.
  bool done = g_in->flags & kRestartDone, acked = g_out->flags & kRestartAck;
  // Bit 8 of the version word says the peer supports the restart acknowledge. Flipping our ack
  // makes it equal to the peer's done bit, so a further ring does not answer the same restart
  // twice.
  if ((g_in->version_features >> 8 & 1) && done != acked) {
    g_out->flags = g_out->flags ^ kRestartAck;
    ring();
  }
}

int modem_smp2p_create(const char *name, std::string *why) {
  if (!name[0] || strlen(name) > 16) return *why = "bad name", -2;
  // Before the link opens the name is only queued, under the same duplicate and count limits as
  // the item itself, and negotiate() gets a chance to move on at once.
  if (g_state != link::open) {
    for (const std::string &n : g_waiting)
      if (n == name) return *why = "name in use", -5;
    if (g_waiting.size() >= kEntries) return *why = "too many waiting", -4;
    g_waiting.push_back(name);
    negotiate();
    return 0;
  }
  int st = publish(name);
  if (st == -5) return *why = "name in use", st;
  if (st == -4) return *why = "item full", st;
  ring();
  return 0;
}

int modem_smp2p_modify(const char *name, uint32_t clear, uint32_t set, std::string *why) {
  if (g_state != link::open) return *why = "link not open", -3;
  char n[16];
  name16(n, name);
  int i = find(g_out, kEntries, n);
  if (i < 0) return *why = "no such entry", -2;
  volatile entry &e = entries(g_out)[i];
  // Clearing comes first, so a bit in both masks ends up set: 0x5 with clear 0x1 and set 0x2
  // becomes 0x6.
  e.value = (e.value & ~clear) | set;
  ring();
  return 0;
}

int modem_smp2p_read(const char *name, uint32_t *value) {
  if (g_state != link::open || !apps_item()) return -3;
  char n[16];
  name16(n, name);
  int i = find(g_in, apps_limit(), n);
  if (i < 0) return -2;
  *value = entries(g_in)[i].value;
  return 0;
}

std::string modem_smp2p_describe(void) {
  static const char *const kNames[] = {"closed", "opening", "open", "wait_ack"};
  char line[160];
  snprintf(line, sizeof line, "link %s modem_flags %u apps_flags %u", kNames[(int)g_state],
           g_out ? (unsigned)g_out->flags : 0u, g_in ? (unsigned)g_in->flags : 0u);
  std::string out = line;
  if (g_state == link::open && apps_item()) {
    uint32_t n = g_in->valid < apps_limit() ? g_in->valid : apps_limit();
    for (uint32_t i = 0; i < n; i++) {
      // The 17th byte stays zero and ends a name that uses all 16.
      char name[17] = {};
      for (int b = 0; b < 16; b++) name[b] = entries(g_in)[i].name[b];
      snprintf(line, sizeof line, " %s=0x%x", name, (unsigned)entries(g_in)[i].value);
      out += line;
    }
  }
  return out;
}
