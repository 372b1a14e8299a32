// SMSM state words: this processor's own word, the watchers of every
// entry, and the processing of a remote's change, where a change of the
// reset bit is always reported on its own before the others.
#include "smsm.h"

#include <atomic>

#include "err.h"
#include "f3_msg.h"
#include "smem.h"
#include "smsm_internal.h"
#include "smsm_os.h"

namespace {

constexpr uint32_t kMaxEntries = 8;
// Keeps the size of the mask item within 32 bits: at most 16 hosts * 0x10000 entries * 4 bytes is
// 0x400000.
constexpr uint32_t kMaxSizeRecordEntries = 0x10000;
// The owning host of each entry. Entries 4 to 7 share owner 6, so one interrupt from host 6 has
// all four looked at.
constexpr uint32_t kOwner[kMaxEntries] = {0, 1, 2, 3, 6, 6, 6, 6};

struct smsm_cb_record {
  uint32_t mask;
  smsm_cb_type cb;
  void *data;
  smsm_cb_record *next;
};

// last is the state the watchers were last brought up to; smsm_host_isr compares the shared word
// with it to find what changed.
struct entry_info {
  uint32_t entry;
  uint32_t owner;
  uint32_t last;
};

struct smsm_state {
  bool ready;
  uint32_t hosts;
  uint32_t this_host;
  uint32_t entries;
  volatile uint32_t *words;
  volatile uint32_t *masks;
  smsm_intr_info intr[kSmsmIntrEntries];
  entry_info info[kMaxEntries];
  smsm_cb_record *cbs[kMaxEntries];
  vekt_mutex_t *lock;
};
smsm_state g;

// The shared record may announce more entries than the local tables hold, or fewer; only entries
// below both limits are used.
uint32_t entry_limit() { return g.entries < kMaxEntries ? g.entries : kMaxEntries; }

void check_entry(uint32_t entry) {
  if (!g.ready || entry >= entry_limit()) ERR_FATAL(entry, g.entries, g.ready);
}

// One row per entry, one column per host: with 5 hosts, entry 1 and host 0 give word 5. Both sides
// must agree on the host count.
volatile uint32_t &mask_word(uint32_t entry, uint32_t host) { return g.masks[entry * g.hosts + host]; }

// The mutex is held.
void call_back(uint32_t entry, uint32_t old_state, uint32_t new_state) {
  uint32_t changed = old_state ^ new_state;
  // One changed bit within the mask is enough, and the callback gets the whole old and new words.
  // The next pointer is read after the callback returns, so the record must still exist then.
  for (smsm_cb_record *r = g.cbs[entry]; r; r = r->next)
    if (r->mask & changed) r->cb(entry, old_state, new_state, r->data);
}

bool real_processors(const smsm_intr_info &i) { return i.local_proc != kSmsmNoProc && i.remote_proc != kSmsmNoProc; }

}  // namespace

extern "C" void smsm_init(void) {
  if (g.ready) return;
  g = smsm_state{};
  g.this_host = SMSM_THIS_HOST;
  auto *size_info = static_cast<volatile uint32_t *>(smem_alloc_item(SMEM_SMSM_SIZE_INFO, 16));
  if (!size_info) ERR_FATAL(SMEM_SMSM_SIZE_INFO, 0, 0);
  g.hosts = size_info[0];
  g.entries = size_info[1];
  // Zero hosts means nobody has written a size record, so the defaults apply to both counts.
  if (g.hosts == 0) {
    g.hosts = SMSM_DEFAULT_HOSTS;
    g.entries = SMSM_DEFAULT_ENTRIES;
  }
  // An entry count no item could hold is as bad a size record as too few.
  if (g.hosts > SMSM_MAX_HOSTS || g.entries < g.hosts || g.entries > kMaxSizeRecordEntries)
    ERR_FATAL(g.hosts, g.entries, 0);
  g.lock = smsm_mutex_create();
  g.words = static_cast<volatile uint32_t *>(smem_alloc_item(SMEM_SMSM_SHARED_STATE, g.entries * 4));
  g.masks = static_cast<volatile uint32_t *>(smem_alloc_item(SMEM_SMSM_CPU_INTR_MASK, g.hosts * g.entries * 4));
  if (!g.words || !g.masks) ERR_FATAL(g.entries, g.hosts, 0);
  uint32_t n = entry_limit();
  // Clears this host's column only, since no callback is registered yet; the other hosts' masks
  // are theirs.
  for (uint32_t e = 0; e < n; e++) mask_word(e, g.this_host) = 0;
  smsm_intr_config(g.intr);
  smsm_intr_init(g.intr);
  for (uint32_t e = 0; e < n; e++) g.info[e] = entry_info{e, kOwner[e], 0};
  // Bits already set at start-up become the baseline and are not reported as changes later.
  for (uint32_t e = 0; e < n; e++) g.info[e].last = g.words[e];
  // Set only after the tables are filled: until then smsm_host_isr returns at once and check_entry
  // stops the system.
  g.ready = true;
  // A word that already carries SMSM_INIT is kept as it is, with whatever other bits it has.
  if (!(g.words[SMSM_APPS_STATE] & SMSM_INIT)) {
    g.words[SMSM_APPS_STATE] = SMSM_INIT | SMSM_PROC_AWAKE;
    g.info[SMSM_APPS_STATE].last = SMSM_INIT | SMSM_PROC_AWAKE;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!smem_version_set(SMEM_SMSM_VERSION, 1, 0xFFFFFFFFu)) ERR_FATAL(SMEM_SMSM_VERSION, 0, 0);
}

extern "C" uint32_t smsm_state_get(uint32_t entry) {
  check_entry(entry);
  return g.words[entry];
}

extern "C" void smsm_state_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask) {
  check_entry(entry);
  if (g.info[entry].owner != g.this_host) ERR_FATAL(entry, g.info[entry].owner, 0);
  smsm_mutex_lock(g.lock);
  uint32_t old_state = g.words[entry];
  // Clearing comes first, so a bit in both masks ends up set: 0x1 with clear 0x1 and set 0x9 gives
  // 0x9, and only 0x8 counts as changed.
  uint32_t new_state = (old_state & ~clear_mask) | set_mask;
  g.words[entry] = new_state;
  g.info[entry].last = new_state;
  // The new word has to be visible before any host is interrupted, or it could read the old state.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t changed = old_state ^ new_state;
  // The interrupt table can be shorter than the announced host count, so the loop is bounded by
  // both.
  uint32_t hosts = g.hosts < kSmsmIntrEntries ? g.hosts : kSmsmIntrEntries;
  for (uint32_t h = 0; h < hosts; h++) {
    if (h == g.this_host || !real_processors(g.intr[h])) continue;
    if (mask_word(entry, h) & changed) smsm_send_interrupt(&g.intr[h]);
  }
  call_back(entry, old_state, new_state);
  smsm_mutex_unlock(g.lock);
}

extern "C" void smstate_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask) {
  smsm_state_modify(entry, clear_mask, set_mask);
}
extern "C" void smsm_state_set(uint32_t entry, uint32_t bits) { smsm_state_modify(entry, 0, bits); }
extern "C" void smsm_state_clr(uint32_t entry, uint32_t bits) { smsm_state_modify(entry, bits, 0); }

extern "C" void smsm_host_isr(uint32_t host) {
  if (!g.ready) return;
  uint32_t n = entry_limit();
  for (uint32_t e = 0; e < n; e++) {
    if (g.info[e].owner != host) continue;
    smsm_mutex_lock(g.lock);
    uint32_t now = g.words[e];
    uint32_t last = g.info[e].last;
    uint32_t old_state = last;
    // With last 0x1 and now 0x49, watchers first see 0x1 to 0x41, then 0x41 to 0x49. If the reset
    // bit alone changed, the second call falls away.
    if ((now ^ last) & SMSM_RESET) {
      call_back(e, last, last ^ SMSM_RESET);
      old_state = last ^ SMSM_RESET;
    }
    if (now != old_state) call_back(e, old_state, now);
    g.info[e].last = now;
    smsm_mutex_unlock(g.lock);
  }
}

extern "C" int smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data) {
  check_entry(entry);
  smsm_mutex_lock(g.lock);
  int result = 1;
  smsm_cb_record *rec = nullptr;
  for (smsm_cb_record *r = g.cbs[entry]; r; r = r->next)
    if (r->cb == cb && r->data == data) rec = r;
  if (rec) {
    rec->mask |= mask;
    result = 2;
  } else {
    rec = static_cast<smsm_cb_record *>(smsm_malloc(sizeof(smsm_cb_record)));
    *rec = smsm_cb_record{mask, cb, data, nullptr};
    smsm_cb_record **tail = &g.cbs[entry];
    while (*tail) tail = &(*tail)->next;
    *tail = rec;
    // Takes over the current value of the watched bits, so a change from before the registration
    // is not reported. With last 0, word 0x9 and mask 0x8, last becomes 0x8.
    g.info[entry].last = (g.info[entry].last & ~mask) | (g.words[entry] & mask);
  }
  mask_word(entry, g.this_host) = mask_word(entry, g.this_host) | rec->mask;
  smsm_mutex_unlock(g.lock);
  return result;
}

// Matches on the callback alone, so registrations that differ only in their data are all narrowed.
// One removal is enough for the result 2.
extern "C" int smsm_cb_deregister(uint32_t entry, uint32_t mask, smsm_cb_type cb) {
  check_entry(entry);
  smsm_mutex_lock(g.lock);
  int result = 0;
  uint32_t remaining = 0;
  for (smsm_cb_record **at = &g.cbs[entry]; *at;) {
    smsm_cb_record *r = *at;
    if (r->cb == cb) {
      r->mask &= ~mask;
      if (r->mask == 0) {
        *at = r->next;
        smsm_free(r);
        result = 2;
        // The link already points to the following record, so it must not be advanced.
        continue;
      }
      if (result == 0) result = 1;
    }
    remaining |= r->mask;
    at = &r->next;
  }
  // The mask is rebuilt from the records left, of this and other callbacks, so bits nobody watches
  // stop causing interrupts. Bits set through smsm_intr_mask_set alone are dropped too.
  mask_word(entry, g.this_host) = remaining;
  smsm_mutex_unlock(g.lock);
  return result;
}

extern "C" uint32_t smsm_get_entry(int own) {
  switch (SMSM_THIS_HOST) {
  case 0: return own ? SMSM_APPS_STATE : SMSM_MODEM_STATE;
  case 1: return own ? SMSM_MODEM_STATE : SMSM_APPS_STATE;
  // 9 is beyond the eight entries handled here, so check_entry refuses it.
  default: return 9;
  }
}

extern "C" uint32_t smsm_intr_mask_get(uint32_t entry, uint32_t host) {
  check_entry(entry);
  if (host >= g.hosts) ERR_FATAL(host, g.hosts, 0);
  return mask_word(entry, host);
}

extern "C" void smsm_intr_mask_set(uint32_t entry, uint32_t host, uint32_t mask) {
  check_entry(entry);
  if (host != g.this_host) ERR_FATAL(host, entry, 0);
  mask_word(entry, host) = mask;
}

// The records and the mutex are released before g is cleared, because g holds the pointers to
// them. Afterwards smsm_init sets everything up again.
void smsm_reset_state(void) {
  for (smsm_cb_record *&head : g.cbs) {
    while (head) {
      smsm_cb_record *next = head->next;
      smsm_free(head);
      head = next;
    }
  }
  if (g.lock) smsm_mutex_destroy(g.lock);
  smsm_os_reset_state();
  g = smsm_state{};
}
