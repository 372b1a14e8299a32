// The SMD protocol: the channel table, the shared-memory set-up of a port,
// the open and close state machine, signals and change flags, and the
// generic FIFO reader and writer. Every index the other side wrote is
// checked against the channel's real FIFO before use: a value at or beyond
// it is the fatal error of inconsistent shared state, never an access.
#include <string.h>

#include <atomic>

#include "err.h"
#include "memheap.h"
#include "smd_internal.h"
#include "smem.h"

namespace {

using namespace smd_shared;

// The table is one item per region. Each channel adds its index to the other two bases, so channel
// 5 uses items 19 and 343.
constexpr uint32_t kTableItem = 13, kControlItem = 14, kFifoItem = 338;
constexpr uint32_t kAllocFlags = 0x40000000u;

struct host_table {
  uint8_t *table;
  uint32_t entries;
  // This processor's own records, indexed like the shared table. They are in private memory and
  // the remote does not see them.
  smd_port *ports[SMD_CHANNELS];
};
host_table g_tables[SMD_HOSTS];

void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

uint32_t get32(const volatile uint8_t *p) {
  uint32_t v;
  memcpy(&v, const_cast<const uint8_t *>(p), 4);
  return v;
}
void put32(volatile uint8_t *p, uint32_t v) { memcpy(const_cast<uint8_t *>(p), &v, 4); }

// A remote without a partition of its own shares the main region's table.
uint32_t table_host(uint32_t remote) { return smem_partition_size(remote) ? remote : 0; }

// Maps the table on first use and keeps the pointer. Hosts without a partition share slot 0 and so
// the same channels. The number of entries comes from the size the allocator returned, not the
// size asked for.
host_table &table_for(uint32_t remote) {
  if (remote >= SMD_HOSTS) ERR_FATAL(remote, 0, 0);
  host_table &t = g_tables[table_host(remote)];
  if (!t.table) {
    smem_alloc_params p{(uint16_t)remote, (uint16_t)kTableItem, kTableBytes, nullptr, 0};
    if (smem_alloc_ex(&p) != SMEM_STATUS_SUCCESS || !p.buffer) ERR_FATAL(remote, kTableItem, 0);
    t.table = static_cast<uint8_t *>(p.buffer);
    t.entries = table_entries(p.size);
  }
  return t;
}

// Needs the heap lock. The type word holds the edge in the low byte and the transfer type in bits
// 8 to 11. The opener count starts at 0, and the caller sets it.
void write_entry(uint8_t *table, uint32_t i, const char *name, uint32_t edge, uint32_t xfr) {
  uint8_t *e = table + i * kEntrySize;
  memset(e, 0, kNameLen);
  strncpy(reinterpret_cast<char *>(e), name, kNameLen - 1);
  put32(e + 20, i);
  put32(e + 24, edge | (xfr << 8));
  put32(e + 28, 0);
}

// Under lock 3: the entry that matches, -1 none. A match with a conflicting
// or corrupted type word is fatal.
int match_locked(uint8_t *table, uint32_t n, const char *name, uint32_t edge, uint32_t xfr, int *free_at) {
  for (uint32_t i = 0; i < n; i++) {
    if (!entry_used(table, i)) {
      // Index 0 is passed over because it is kept for the data-services port.
      if (free_at && *free_at < 0 && i > 0) *free_at = (int)i;
      continue;
    }
    entry e = read_entry(table, i);
    if (!name_matches(e, name) || (e.type & 0xFFu) != edge) continue;
    if (!type_word_ok(e.type)) {
      // The spinlock is shared with the other processors, so it is released before the fatal error
      // is raised.
      smem_spin_unlock(SMEM_HEAP_LOCK);
      ERR_FATAL(i, e.type, 0);
    }
    uint32_t have = (e.type >> 8) & 0xFu;
    // An entry without a transfer type takes the type of the first opener that names one. An
    // opener that passes 0 accepts whatever is there.
    if (have == 0 && xfr) {
      put32(table + i * kEntrySize + 24, (e.type & ~0xF00u) | (xfr << 8));
    } else if (xfr && have != xfr) {
      smem_spin_unlock(SMEM_HEAP_LOCK);
      ERR_FATAL(i, have, xfr);
    }
    // A match is also an open: it adds one opener, which smd_port_free takes off again. Code that
    // only wants to look uses smd_find_channel.
    put32(table + i * kEntrySize + 28, e.openers + 1);
    return (int)i;
  }
  return -1;
}

uint32_t state_checked(volatile uint8_t *half) {
  uint32_t s = get32(half);
  if (s > SMD_STATE_RESET_OPENING) ERR_FATAL(s, 0, 0);
  return s;
}

}  // namespace

// The word layout gives each signal and flag 32 bits, the byte layout 8. State, head and tail are
// read as 32 bits in both.
uint32_t smd_get(volatile uint8_t *half, bool word, uint32_t f) {
  volatile uint8_t *at = half + field_offset(word, f);
  return word ? get32(at) : *at;
}
void smd_set(volatile uint8_t *half, bool word, uint32_t f, uint32_t v) {
  volatile uint8_t *at = half + field_offset(word, f);
  if (word) put32(at, v);
  else *at = (uint8_t)v;
}
uint32_t smd_state_of(volatile uint8_t *half) { return get32(half); }
void smd_set_state(volatile uint8_t *half, uint32_t state) { put32(half, state); }
// The index is read once, and the checked copy is what the caller gets. Reading it again from
// shared memory could give a value that was never checked.
uint32_t smd_head_of(const smd_port *p, volatile uint8_t *half) {
  uint32_t v = get32(half + head_offset(p->word));
  if (!index_ok(v, p->fifo_size)) ERR_FATAL(v, p->fifo_size, p->id);
  return v;
}
uint32_t smd_tail_of(const smd_port *p, volatile uint8_t *half) {
  uint32_t v = get32(half + tail_offset(p->word));
  if (!index_ok(v, p->fifo_size)) ERR_FATAL(v, p->fifo_size, p->id);
  return v;
}
void smd_set_head(volatile uint8_t *half, bool word, uint32_t v) { put32(half + head_offset(word), v); }
void smd_set_tail(volatile uint8_t *half, bool word, uint32_t v) { put32(half + tail_offset(word), v); }

extern "C" int smd_is_valid_port(smd_port_id port) { return (port & 0xFFu) < SMD_CHANNELS && (port >> 8) < SMD_HOSTS; }

// Finds or creates the channel's entry and counts one opener, all under one hold of the lock, so
// two processors opening the same name end up with the same index. A full table is fatal.
smd_port_id smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfr) {
  int remote = edge_remote(edge);
  if (remote < 0 || remote >= (int)SMD_HOSTS) ERR_FATAL(edge, remote, 0);
  host_table &t = table_for((uint32_t)remote);
  smd_port_id base = (smd_port_id)((uint32_t)remote << 8);
  smem_spin_lock(SMEM_HEAP_LOCK);
  int at = match_locked(t.table, t.entries, name, edge, xfr, nullptr);
  if (at < 0 && edge == 0 && strncmp(name, "DS", kNameCompare) == 0) {
    // The data-services port always takes index 0 on the modem's edge.
    if (!entry_used(t.table, 0)) write_entry(t.table, 0, name, edge, xfr);
    put32(t.table + 28, get32(t.table + 28) + 1);
    at = 0;
  }
  if (at < 0) {
    int free_at = -1;
    // The second pass runs under the same lock, so it finds no match either; it serves to collect
    // the first free index.
    at = match_locked(t.table, t.entries, name, edge, xfr, &free_at);
    if (at < 0) {
      if (free_at < 0) {
        smem_spin_unlock(SMEM_HEAP_LOCK);
        ERR_FATAL(edge, t.entries, 0);
      }
      write_entry(t.table, (uint32_t)free_at, name, edge, xfr);
      put32(t.table + (uint32_t)free_at * kEntrySize + 28, 1);
      at = free_at;
    }
  }
  barrier();
  smem_spin_unlock(SMEM_HEAP_LOCK);
  // The id carries the real remote number even when that host shares the main region's table.
  return (smd_port_id)(base | (uint32_t)at);
}

// Takes no lock and counts no opener. It returns -1 when there is no such channel, though a remote
// number that is too large is fatal in table_for.
extern "C" int smd_find_channel(const char *name, uint32_t edge) {
  int remote = edge_remote(edge);
  if (remote < 0 || !name) return -1;
  host_table &t = table_for((uint32_t)remote);
  for (uint32_t i = 0; i < t.entries; i++) {
    if (!entry_used(t.table, i)) continue;
    entry e = read_entry(t.table, i);
    if (name_matches(e, name) && (e.type & 0xFFu) == edge) return (int)i;
  }
  return -1;
}

// Fills in a type that was left open. Naming the type already there succeeds, a different one is a
// conflict that changes nothing, and an entry without openers is refused.
extern "C" int smd_set_xfr_type(smd_port_id port, uint32_t type) {
  if (!smd_is_valid_port(port) || (type != SMD_XFR_STREAM && type != SMD_XFR_PACKET)) return SMD_XFR_RESULT_BAD;
  host_table &t = table_for(port >> 8);
  uint32_t i = port & 0xFFu;
  if (i >= t.entries) return SMD_XFR_RESULT_BAD;
  int result;
  smem_spin_lock(SMEM_HEAP_LOCK);
  entry e = read_entry(t.table, i);
  uint32_t have = (e.type >> 8) & 0xFu;
  if (!e.openers || !type_word_ok(e.type)) {
    result = SMD_XFR_RESULT_BAD;
  } else if (have == 0 || have == type) {
    put32(t.table + i * kEntrySize + 24, (e.type & ~0xF00u) | (type << 8));
    result = SMD_XFR_RESULT_SET;
  } else {
    result = SMD_XFR_RESULT_CONFLICT;
  }
  barrier();
  smem_spin_unlock(SMEM_HEAP_LOCK);
  return result;
}

// Returns null when this processor has no record for the channel. Callers compare the result with
// a pointer they hold to learn whether an event or a callback has freed the port.
smd_port *smd_port_get(smd_port_id id) {
  if (!smd_is_valid_port(id)) return nullptr;
  return g_tables[table_host(id >> 8)].ports[id & 0xFFu];
}

smd_port *smd_port_alloc(smd_port_id id) {
  if (!smd_is_valid_port(id)) ERR_FATAL(id, 0, 0);
  smd_port *&slot = g_tables[table_host(id >> 8)].ports[id & 0xFFu];
  // One record per channel on this processor: a second open without a close in between is fatal.
  if (slot) ERR_FATAL(id, 1, 0);
  auto *p = static_cast<smd_port *>(sys_calloc(1, sizeof(smd_port)));
  if (!p) ERR_FATAL(id, 2, 0);
  p->id = id;
  slot = p;
  return p;
}

// The entry keeps its name and index for the next open; only its opener count drops, and not below
// 0. The slot is cleared before the closed hook runs, so a lookup from that hook finds no port.
void smd_port_free(smd_port *p) {
  host_table &t = g_tables[table_host(p->id >> 8)];
  uint32_t i = p->id & 0xFFu;
  if (t.table && i < t.entries) {
    smem_spin_lock(SMEM_HEAP_LOCK);
    uint32_t n = get32(t.table + i * kEntrySize + 28);
    if (n) put32(t.table + i * kEntrySize + 28, n - 1);
    barrier();
    smem_spin_unlock(SMEM_HEAP_LOCK);
  }
  t.ports[i] = nullptr;
  if (p->ops && p->ops->closed) p->ops->closed(p);
  sys_free(p);
}

// Maps the control block and the FIFO pair and works out which parts are ours. Returns 0, or -4
// when the FIFO already existed with another size and p->fifo_size was changed to match it.
int smd_shm_setup(smd_port_id id, smd_port *p) {
  uint32_t first, second;
  if (!edge_procs(p->edge, &first, &second) || (first != 0 && second != 0)) ERR_FATAL(p->edge, 0, 0);
  uint32_t remote = id >> 8, index = id & 0xFFu;
  // Channels with processor 6 at either end use the word layout, the others the byte layout.
  bool word = first == 6 || second == 6;
  uint32_t ctl_size = word ? 2 * kWordHalf : 2 * kByteHalf;
  smem_alloc_params c{(uint16_t)remote, (uint16_t)(kControlItem + index), ctl_size, nullptr, kAllocFlags};
  if (smem_alloc_ex(&c) != SMEM_STATUS_SUCCESS || !c.buffer) ERR_FATAL(id, c.size, 0);
  if (!fifo_size_ok(p->fifo_size)) ERR_FATAL(p->fifo_size, id, 0);
  int result = 0;
  smem_alloc_params f{(uint16_t)remote, (uint16_t)(kFifoItem + index), 2 * p->fifo_size, nullptr, kAllocFlags};
  int32_t st = smem_alloc_ex(&f);
  if (st == SMEM_STATUS_SIZE_MISMATCH) {
    // Another opener chose the size: take its FIFO as it is, when it is one.
    f = smem_alloc_params{(uint16_t)remote, (uint16_t)(kFifoItem + index), 0, nullptr, 0};
    // The item holds one FIFO per direction, so 16384 bytes mean 8192 each way. The size found is
    // checked like a requested one before it is used.
    if (smem_get_addr_ex(&f) != SMEM_STATUS_SUCCESS || !f.buffer || !fifo_size_ok(f.size / 2) || f.size % 2)
      ERR_FATAL(id, f.size, 1);
    p->fifo_size = f.size / 2;
    result = -4;
  } else if (st != SMEM_STATUS_SUCCESS || !f.buffer) {
    ERR_FATAL(id, st, 2);
  }
  auto *ctl = static_cast<volatile uint8_t *>(c.buffer);
  auto *fifo = static_cast<volatile uint8_t *>(f.buffer);
  p->word = word;
  volatile uint8_t *half0 = ctl, *half1 = ctl + half_size(word);
  volatile uint8_t *fifo0 = fifo, *fifo1 = fifo + p->fifo_size;
  // The first processor of the edge has the first half and writes the first FIFO. The sides take
  // opposite parts, so what one writes the other reads.
  if (first == 0) {
    p->ours = half0, p->theirs = half1, p->tx_fifo = fifo0, p->rx_fifo = fifo1;
  } else {
    p->ours = half1, p->theirs = half0, p->tx_fifo = fifo1, p->rx_fifo = fifo0;
  }
  return result;
}

// FLUSHING counts as open, because data still has to move in both directions while a flush drains.
bool smd_port_is_open(const smd_port *p) {
  uint32_t s = get32(p->ours);
  return s == SMD_STATE_OPENED || s == SMD_STATE_FLUSHING;
}

namespace {

void reset_stream(smd_port *p) {
  // With the remembered signals at 0, a signal the remote already holds high is reported as a
  // change once the port is open.
  memset(p->remote_sig, 0, sizeof p->remote_sig);
  // Computed again because smd_shm_setup may have changed the FIFO size since the record was
  // filled.
  p->max_xfer = p->fifo_size - 4;
  if (p->ops && p->ops->reset) p->ops->reset(p);
  smd_set(p->ours, p->word, head_moved, 0);
  smd_set(p->ours, p->word, tail_moved, 0);
  smd_set(p->ours, p->word, state_changed, 0);
  // Set last, so that the indexes are already zero when the remote sees OPENING.
  smd_set_state(p->ours, SMD_STATE_OPENING);
}

// The callback and its data are copied out first, as the record is gone when the callback runs.
// dsm_closed depends on this order.
void release(smd_port *p) {
  smd_level_remove(p);
  smd_close_cb cb = p->close_cb;
  void *data = p->close_data;
  smd_port_free(p);
  if (cb) cb(data);
}

// Returns true when the record is gone.
bool do_close(smd_port *p) {
  smd_set_state(p->ours, SMD_STATE_CLOSED);
  for (uint32_t f = dsr; f <= block_reads; f++) smd_set(p->ours, p->word, f, 0);
  smd_set(p->ours, p->word, state_changed, 1);
  smd_notify_remote(p->id);
  uint32_t r = state_checked(p->theirs);
  // In these states the remote does not have the channel up, so the record can go at once. If it
  // is OPENED, FLUSHING or in a reset state, the record stays until REMOTE_CLOSE arrives in the
  // CLOSED state.
  if (r == SMD_STATE_CLOSED || r == SMD_STATE_OPENING || r == SMD_STATE_CLOSING) {
    release(p);
    return true;
  }
  return false;
}

void opened(smd_port *p) {
  if (p->ops && p->ops->opened) p->ops->opened(p);
}

// Kicks made before the port was open are turned into the change flags the remote would have set,
// and a command has the port processed as if it had.
void apply_kicks(smd_port *p) {
  if (p->kick_read) smd_set(p->theirs, p->word, head_moved, 1);
  if (p->kick_write) smd_set(p->theirs, p->word, tail_moved, 1);
  if (p->kick_read || p->kick_write) {
    p->kick_read = p->kick_write = false;
    smd_cmd c{nullptr, SMD_CMD_PROCESS, p->id, 0, 0, 0, nullptr};
    smd_cmd_send(&c);
  }
}

void flush_cb(smd_port *p, uint32_t result) {
  smd_flush_cb cb = p->flush_cb;
  // Cleared before the call, so a callback that asks for another flush does not lose it.
  p->flush_cb = nullptr;
  if (cb) cb(p->flush_data, result);
}

}  // namespace

// One step of the machine; returns the next event, or the same one to stop.
// *gone when the record was freed.
static uint32_t step(smd_port *p, uint32_t ev, bool *gone) {
  uint32_t s = state_checked(p->ours);
  switch (s) {
  case SMD_STATE_CLOSED:
    if (ev == SMD_EV_OPEN) {
      smd_level_add(p);
      uint32_t r = state_checked(p->theirs);
      // The remote has not yet noticed that our last session ended. Resetting the indexes now
      // would disturb it, so the open waits; the REMOTE_CLOSE that follows is turned back into
      // OPEN below.
      if (r == SMD_STATE_OPENED) {
        p->wait_stale = true;
        return ev;
      }
      p->wait_stale = false;
      reset_stream(p);
      // The remote is already coming up, so the machine goes on to REMOTE_OPEN in the same run and
      // does not wait for another interrupt.
      if (r == SMD_STATE_OPENING || r == SMD_STATE_FLUSHING || r == SMD_STATE_RESET_OPENING) return SMD_EV_REMOTE_OPEN;
      return ev;
    }
    if (ev == SMD_EV_REMOTE_CLOSE) {
      // REMOTE_CLOSE in this state either lets a waiting open proceed or ends a close that was
      // waiting for the remote.
      if (p->wait_stale) return SMD_EV_OPEN;
      release(p);
      *gone = true;
    }
    return ev;
  case SMD_STATE_OPENING:
    if (ev == SMD_EV_CLOSE) {
      *gone = do_close(p);
    } else if (ev == SMD_EV_REMOTE_OPEN) {
      // A flush asked for before the open goes straight to FLUSHING. The opened hook then runs
      // when the flush is done.
      if (p->flush_pending) {
        p->flush_pending = false;
        smd_set_state(p->ours, SMD_STATE_FLUSHING);
      } else {
        smd_set_state(p->ours, SMD_STATE_OPENED);
        opened(p);
      }
      apply_kicks(p);
    } else if (ev == SMD_EV_FLUSH) {
      p->flush_pending = true;
    }
    return ev;
  case SMD_STATE_OPENED:
    if (ev == SMD_EV_CLOSE) *gone = do_close(p);
    else if (ev == SMD_EV_REMOTE_CLOSE) smd_set_state(p->ours, SMD_STATE_CLOSING);
    else if (ev == SMD_EV_FLUSH) {
      smd_set_state(p->ours, SMD_STATE_FLUSHING);
      // The remote must report its reads now, or nothing would tell us when the FIFO has drained.
      smd_set(p->ours, p->word, block_reads, 0);
    }
    return ev;
  case SMD_STATE_FLUSHING:
    if (ev == SMD_EV_CLOSE) {
      // A close during a flush waits until the flush ends, either because the data was read or
      // because the remote closed.
      p->close_pending = true;
    } else if (ev == SMD_EV_REMOTE_CLOSE || ev == SMD_EV_FLUSH_DONE) {
      // The flush callback runs before any pending close, so the client hears of the flush before
      // the close callback.
      flush_cb(p, ev == SMD_EV_REMOTE_CLOSE ? SMD_FLUSH_REMOTE_CLOSED : SMD_FLUSH_DONE);
      if (p->close_pending) {
        p->close_pending = false;
        *gone = do_close(p);
      } else if (ev == SMD_EV_REMOTE_CLOSE) {
        smd_set_state(p->ours, SMD_STATE_CLOSING);
      } else {
        smd_set_state(p->ours, SMD_STATE_OPENED);
        opened(p);
      }
    }
    return ev;
  case SMD_STATE_CLOSING:
    if (ev == SMD_EV_CLOSE) {
      *gone = do_close(p);
    } else if (ev == SMD_EV_REMOTE_OPEN || ev == SMD_EV_REMOTE_REOPEN) {
      // The remote came back before our side closed. The stream starts afresh and the returned
      // event takes it from OPENING to OPENED in the same run.
      reset_stream(p);
      return SMD_EV_REMOTE_OPEN;
    } else if (ev == SMD_EV_FLUSH) {
      flush_cb(p, SMD_FLUSH_CLOSING);
    }
    return ev;
  default:
    // This processor never puts its own half into the reset states.
    ERR_FATAL(s, ev, p->id);
  }
}

// Runs steps until one returns the event it was given. With the remote already OPENING, an OPEN
// goes from CLOSED through OPENING to OPENED in one call, and the remote is notified once at the
// end.
void smd_state_event(smd_port *p, uint32_t ev) {
  uint32_t before = smd_state_of(p->ours);
  smd_port_id id = p->id;
  for (;;) {
    bool gone = false;
    uint32_t next = step(p, ev, &gone);
    // The record has been freed, so p must not be touched, not even to compare states.
    if (gone) return;
    if (next == ev) break;
    ev = next;
  }
  // The remote learns of every change of our state (a close has told it
  // already).
  if (smd_port_get(id) == p && smd_state_of(p->ours) != before && smd_state_of(p->ours) != SMD_STATE_CLOSED) {
    smd_set(p->ours, p->word, state_changed, 1);
    smd_notify_remote(id);
  }
}

// Compares the remote's signals with the last ones seen and calls the hook for each that changed.
// A signal that went up and down between two calls is not noticed.
void smd_handle_signals(smd_port *p) {
  static const uint32_t kFields[4] = {dsr, cd, cts, ri};
  for (uint32_t f : kFields) {
    uint8_t now = smd_get(p->theirs, p->word, f) ? 1 : 0;
    if (now == p->remote_sig[f]) continue;
    p->remote_sig[f] = now;
    if (f == dsr) {
      if (p->dtr_plain) p->dtr_plain();
      if (p->dtr_cb) p->dtr_cb(p->dtr_data);
    } else if (f == cd) {
      if (p->cd_cb) p->cd_cb(p->cd_data);
    } else if (f == ri) {
      if (p->ri_cb) p->ri_cb(p->ri_data);
    } else {
      if (p->cts_cb) p->cts_cb(p->cts_data);
      // The writer stops while the remote's cts is low, so its rise has to restart it. Lite ports
      // have no client_tx and are passed over.
      if (now && p->tx_obeys_cts && p->client_tx && smd_port_is_open(p)) smd_stream_write(p);
    }
  }
}

// Turns a change between two observed remote states into an event for our machine. An unchanged
// state gives none, so calling it again is harmless.
void smd_handle_remote_state(smd_port *p) {
  uint32_t was = p->remote_state, now = state_checked(p->theirs);
  if (now == was) return;
  uint32_t ours = state_checked(p->ours);
  bool reopen_ours = ours == SMD_STATE_CLOSING || ours == SMD_STATE_RESET || ours == SMD_STATE_RESET_OPENING;
  bool up = now == SMD_STATE_OPENING || now == SMD_STATE_OPENED || now == SMD_STATE_FLUSHING;
  int ev = -1;
  if (now == SMD_STATE_CLOSED || now == SMD_STATE_CLOSING) {
    ev = SMD_EV_REMOTE_CLOSE;
  } else {
    switch (was) {
    case SMD_STATE_CLOSED:
      if (up) ev = reopen_ours ? SMD_EV_REMOTE_REOPEN : SMD_EV_REMOTE_OPEN;
      else if (now == SMD_STATE_RESET_OPENING) ev = SMD_EV_REMOTE_CLOSE;
      break;
    case SMD_STATE_OPENING:
      if (now == SMD_STATE_OPENED || now == SMD_STATE_FLUSHING) ev = SMD_EV_REMOTE_OPEN;
      break;
    case SMD_STATE_OPENED:
    case SMD_STATE_FLUSHING:
      if ((was == SMD_STATE_OPENED && now == SMD_STATE_FLUSHING) || (was == SMD_STATE_FLUSHING && now == SMD_STATE_OPENED))
        ev = reopen_ours ? SMD_EV_REMOTE_REOPEN : SMD_EV_REMOTE_OPEN;
      break;
    case SMD_STATE_CLOSING:
    case SMD_STATE_RESET:
    case SMD_STATE_RESET_OPENING:
      if (up) ev = SMD_EV_REMOTE_OPEN;
      break;
    default:
      ERR_FATAL(was, now, p->id);
    }
  }
  // Stored before the event is raised, because the event may free the record.
  p->remote_state = now;
  if (ev >= 0) smd_state_event(p, (uint32_t)ev);
}

// Moves client data into the FIFO until the client has no more, the FIFO is full or the remote's
// cts is low. With max_xfer 8188, 8000 bytes in use and a 500-byte buffer, 188 bytes go in; tx_ptr
// and tx_len keep the other 312 for the next call.
void smd_stream_write(smd_port *p) {
  if (!smd_port_is_open(p)) return;
  uint32_t size = p->fifo_size;
  // Read once. If the remote reads on meanwhile, the free space is underestimated, never
  // overestimated.
  uint32_t tail = smd_tail_of(p, p->ours);
  bool more = true, wrote = false;
  for (;;) {
    // The hook is asked again only when its last buffer has been copied out completely. The hooks
    // rely on this to free or reuse that buffer.
    if (!p->tx_len) {
      smd_memcpy_get_tx(p, &p->tx_ptr, &p->tx_len);
      if (!p->tx_len) {
        more = false;
        break;
      }
    }
    uint32_t u = used(p->head, tail, size);
    if (u >= p->max_xfer) break;
    if (p->tx_obeys_cts && !smd_get(p->theirs, p->word, cts)) break;
    uint32_t n = p->max_xfer - u;
    if (n > p->tx_len) n = p->tx_len;
    ring_write(p->tx_fifo, size, p->head, p->tx_ptr, n);
    // The bytes must be in the FIFO before the head that announces them.
    barrier();
    p->head = (p->head + n) % size;
    smd_set_head(p->ours, p->word, p->head);
    p->tx_ptr += n;
    p->tx_len -= n;
    wrote = true;
    smd_set(p->ours, p->word, block_reads, 0);
  }
  bool flushing = smd_state_of(p->ours) == SMD_STATE_FLUSHING;
  // With nothing left to send, the remote need not interrupt us when it reads, except during a
  // flush, which waits for those reads.
  if (!more) smd_set(p->ours, p->word, block_reads, flushing ? 0 : 1);
  if (wrote || flushing) {
    smd_set(p->ours, p->word, head_moved, 1);
    smd_notify_remote(p->id);
  }
  // The tail is read afresh here, as the flush is over only when the remote has taken everything
  // up to the head.
  if (!more && flushing && smd_tail_of(p, p->ours) == p->head) {
    smd_state_event(p, SMD_EV_FLUSH_DONE);
    if (smd_port_get(p->id) == p) {
      smd_set(p->ours, p->word, state_changed, 1);
      smd_notify_remote(p->id);
    }
  }
}

// Copies from the FIFO into windows the client's hook supplies. A window of size 0 ends the loop
// and leaves the data in the FIFO, so the client has to kick the read when it has room again.
void smd_stream_read(smd_port *p) {
  if (!smd_port_is_open(p)) return;
  if (p->rx_flow && !smd_get(p->ours, p->word, cts)) return;
  uint32_t size = p->fifo_size;
  bool any = false;
  for (;;) {
    // Queued ioctls go before more data. Setting head_moved again makes a later smd_stream_process
    // resume the read.
    if (p->queued_ioctls) {
      smd_set(p->theirs, p->word, head_moved, 1);
      break;
    }
    uint32_t head = smd_head_of(p, p->theirs);
    uint32_t avail = used(head, p->rx_tail, size);
    if (!avail) break;
    if (!p->rx_have) {
      smd_memcpy_get_rx(p, 0, &p->rx_ptr, &p->rx_size);
      p->rx_filled = 0;
      p->rx_have = p->rx_size != 0;
      if (!p->rx_have) break;
    }
    uint32_t n = p->rx_size - p->rx_filled;
    if (n > avail) n = avail;
    ring_read(p->rx_fifo, size, p->rx_tail, p->rx_ptr + p->rx_filled, n);
    // The copy must be finished before the tail gives the space back to the remote.
    barrier();
    p->rx_tail = (p->rx_tail + n) % size;
    smd_set_tail(p->theirs, p->word, p->rx_tail);
    p->rx_filled += n;
    any = true;
    // With fill_rx the hook is called only when its window is full; without it, 100 bytes arriving
    // in a 512-byte window are reported at once as 100.
    if (p->rx_filled == p->rx_size || !p->fill_rx) {
      uint32_t filled = p->rx_filled;
      smd_memcpy_get_rx(p, filled, &p->rx_ptr, &p->rx_size);
      p->rx_filled = 0;
      p->rx_have = p->rx_size != 0;
    }
    if (smd_port_get(p->id) != p) return;
  }
  // One notice covers all the reads of the loop, and none is sent when the remote has said it does
  // not need it.
  if (any && !smd_get(p->theirs, p->word, block_reads)) {
    smd_set(p->ours, p->word, tail_moved, 1);
    smd_notify_remote(p->id);
  }
}

// Works through the remote's change flags for memcpy ports: state and signals first, then our
// writer, then our reader. After each step that can free the port the record is looked up again.
void smd_stream_process(smd_port *p) {
  smd_port_id id = p->id;
  bool headm = smd_get(p->theirs, p->word, head_moved) != 0;
  bool tailm = smd_get(p->theirs, p->word, tail_moved) != 0;
  if (smd_get(p->theirs, p->word, state_changed)) {
    smd_set(p->theirs, p->word, state_changed, 0);
    // On an open port the signals go first, so a change is still reported when the remote closes
    // at the same time. On a port not yet open the state goes first, since signals are reported
    // only once it is open.
    if (smd_port_is_open(p)) {
      smd_handle_signals(p);
      smd_handle_remote_state(p);
    } else {
      smd_handle_remote_state(p);
      if (smd_port_get(id) == p && smd_port_is_open(p)) smd_handle_signals(p);
    }
    if (smd_port_get(id) != p) return;
  }
  if (tailm && smd_port_is_open(p)) {
    smd_set(p->theirs, p->word, tail_moved, 0);
    smd_stream_write(p);
  } else if (!tailm && p->kick_write && p->port_option) {
    p->kick_write = false;
    if (smd_port_is_open(p)) smd_stream_write(p);
  }
  if (smd_port_get(id) != p) return;
  if (headm && smd_port_is_open(p)) {
    // Cleared before reading, so data that arrives during the read sets it again. While the port
    // is not open it stays set and the data is read later.
    smd_set(p->theirs, p->word, head_moved, 0);
    smd_stream_read(p);
  }
}

// Frees the port records directly: no close hook or callback runs, and the opener counts in shared
// memory stay as they are. The tables are mapped again on next use.
void smd_protocol_reset_state(void) {
  for (host_table &t : g_tables) {
    for (smd_port *&p : t.ports) {
      if (p) sys_free(p);
      p = nullptr;
    }
    t.table = nullptr;
    t.entries = 0;
  }
}
