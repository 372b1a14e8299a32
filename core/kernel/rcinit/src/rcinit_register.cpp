// The two task registers (tasks started, tasks registered for termination)
// and who the calling thread is to the framework.
#include <string.h>

#include "rcinit_hash.h"
#include "rcinit_internal.h"

namespace {

// Keeps two fixed tables of task rows under one mutex and works out which table entry the calling
// thread belongs to. A row is added with the thread's id, and a later handshake from that thread
// finds its rows by that id and marks them. Rows left unmarked name the tasks a group still lacks.
// The register functions first make sure the tables exist, so no separate set-up call is needed.
constexpr char kFreeRowName[] = "unused";

void clear_rows(rcinit_task_record *rows) {
  for (uint32_t i = 0; i < kRcinitRegisterRows; ++i) {
    rcinit_task_record &r = rows[i];
    memset(&r, 0, sizeof r);
    r.group = RCINIT_GROUP_NONE;
    memcpy(r.name, kFreeRowName, sizeof kFreeRowName);
  }
}

struct register_guard {
  register_guard() { vekt_pimutex_lock(&rcinit_state.register_lock); }
  ~register_guard() { vekt_pimutex_unlock(&rcinit_state.register_lock); }
};

} // namespace

void rcinit_registers_init() {
  if (rcinit_state.registers_ready) return;
  // Creating the mutex is a preemption point; nobody may find the registers
  // half made.
  TX_THREAD *self = tx_thread_identify();
  UINT old = 0;
  if (self) tx_thread_preemption_change(self, 0, &old);
  // Tested again because another thread may have finished the set-up before preemption was shut
  // off.
  if (!rcinit_state.registers_ready) {
    vekt_pimutex_init(&rcinit_state.register_lock);
    clear_rows(rcinit_state.start_register);
    clear_rows(rcinit_state.term_register);
    rcinit_state.registers_ready = true;
  }
  // A waiting thread of higher priority may run from here on, so the ready flag is already set.
  if (self) tx_thread_preemption_change(self, old, &old);
}

// Takes the first free row and cuts the name to 15 characters. Duplicates are not looked for: a
// thread added twice holds two rows.
bool rcinit_register_add(rcinit_task_record *rows, uint8_t group, const char *name, uint32_t thread_id) {
  rcinit_registers_init();
  register_guard guard;
  for (uint32_t i = 0; i < kRcinitRegisterRows; ++i) {
    rcinit_task_record &r = rows[i];
    if (r.group != RCINIT_GROUP_NONE) continue;
    r.group = group;
    strncpy(r.name, name ? name : "", kRcinitRowNameLen - 1);
    r.name[kRcinitRowNameLen - 1] = 0;
    r.acked = r.repeated = r.other_group = 0;
    r.thread_id = thread_id;
    return true;
  }
  return false;
}

// Visits all of the thread's rows. For a row of group 2, the first call during group 2 sets acked
// and returns the row, a second counts as repeated, and one during group 3 adds to other_group;
// the last two return kRcinitNoRow.
uint32_t rcinit_register_mark(rcinit_task_record *rows) {
  rcinit_registers_init();
  uint32_t tid = rcinit_thread_id();
  uint32_t marked = kRcinitNoRow;
  register_guard guard;
  for (uint32_t i = 0; i < kRcinitRegisterRows; ++i) {
    rcinit_task_record &r = rows[i];
    if (r.group == RCINIT_GROUP_NONE || r.thread_id != tid) continue;
    if (r.group != rcinit_state.group) {
      ++r.other_group;
    } else if (!r.acked) {
      r.acked = 1;
      marked = i;
    } else {
      ++r.repeated;
    }
  }
  return marked;
}

// name_out needs room for 16 bytes and is left untouched on false.
bool rcinit_register_first_missing(const rcinit_task_record *rows, uint8_t group, char *name_out) {
  rcinit_registers_init();
  register_guard guard;
  for (uint32_t i = 0; i < kRcinitRegisterRows; ++i) {
    if (rows[i].group != group || rows[i].acked) continue;
    memcpy(name_out, rows[i].name, kRcinitRowNameLen);
    return true;
  }
  return false;
}

uint32_t rcinit_thread_id() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tx_thread_identify())); }

const rcinit_info *rcinit_self_info() {
  // The key stays -1 until rcinit_init creates it, so earlier callers count as foreign.
  if (rcinit_state.tls_key < 0) return nullptr;
  void *v = vekt_tls_get_specific(rcinit_state.tls_key);
  // The storage call answers its errors as values.
  intptr_t as_int = reinterpret_cast<intptr_t>(v);
  if (as_int == VEKT_ERR_INVALID || as_int == VEKT_ERR_REFUSED) return nullptr;
  return static_cast<const rcinit_info *>(v);
}

rcinit_caller rcinit_identify_caller() {
  rcinit_caller c{};
  c.info = rcinit_self_info();
  if (c.info) {
    // May copy 16 characters without a terminator; the zeroed seventeenth byte of c.name ends the
    // string.
    strncpy(c.name, c.info->name, kRcinitRowNameLen);
    c.hash = c.info->hash;
  } else {
    vekt_thread_get_name(c.name, kRcinitRowNameLen + 1);
    c.hash = rcinit_elf_hash(c.name);
  }
  return c;
}
