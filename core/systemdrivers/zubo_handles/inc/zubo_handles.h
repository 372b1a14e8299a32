// Per-application handle tables of the driver kernel-call families: a
// handle an application holds is (kind, generation, index) of an entry in
// its own table, never an address or a counter another application could
// guess into; a released entry's generation moves on, so a stale handle
// fails. Callers serialise the table's operations with their own lock.
#ifndef ZUBO_HANDLES_H
#define ZUBO_HANDLES_H

#include <stdint.h>

#include "tx_api.h"
#include "vekt.h"
#include "vekt_mem.h"

namespace zubo_handles {

// The module instance of the calling thread, null for a kernel thread.
inline const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

// [start, start + size) lies in the calling module's memory and not in the
// firmware's.
inline bool in_app_memory(uint32_t start, uint32_t size) {
  uint64_t end = (uint64_t)start + (size ? size : 1);
  if (!start || end > 0x100000000ull) return false;
  uint32_t last = (uint32_t)(end - 1);
  return vekt_module_ptr_in_range(start) && vekt_module_ptr_in_range(last) && !vekt_mem_addr_valid(start) &&
         !vekt_mem_addr_valid(last);
}

// The lock of one kernel-call family, made on first use: its calls reach
// their table and devices one at a time.
struct family_lock {
  bool ready;
  vekt_mutex_t mutex;
};

class guard {
  vekt_mutex_t *m_;

public:
  explicit guard(family_lock &l) : m_(&l.mutex) {
    if (!l.ready) {
      vekt_pimutex_init(&l.mutex);
      l.ready = true;
    }
    vekt_pimutex_lock(m_);
  }
  ~guard() { vekt_pimutex_unlock(m_); }
  guard(const guard &) = delete;
  guard &operator=(const guard &) = delete;
};

// Clears a family's records of a stopped module (records with in_use,
// module and handle) under its lock, and gives their handles to out, one
// room a record, for the caller to release outside the lock.
template <typename Record, typename Handle, uint32_t N>
uint32_t take_module_records(family_lock &lock, Record (&records)[N], const void *module, Handle (&out)[N]) {
  uint32_t n = 0;
  guard g(lock);
  for (Record &r : records)
    if (r.in_use && r.module == module) {
      if (r.handle) out[n++] = r.handle;
      r = Record{};
    }
  return n;
}

template <typename Object, uint32_t Apps, uint32_t PerApp, uint32_t Kind>
class table {
  static_assert(Kind > 0 && Kind < 16 && PerApp < 0xFFFF);
  struct entry {
    bool used;
    uint16_t generation;
    Object object;
  };
  struct app {
    const void *module;
    uint32_t live;
    entry entries[PerApp];
  };
  app apps_[Apps];

  app *app_of(const void *module, bool create) {
    if (!module) return nullptr;
    for (app &a : apps_)
      if (a.module == module) return &a;
    if (!create) return nullptr;
    for (app &a : apps_)
      if (!a.module || a.live == 0) {
        // A table whose application holds nothing may go to another; its
        // generations stay, so old numbers of the first one still fail.
        a.module = module;
        return &a;
      }
    return nullptr;
  }

  entry *entry_of(app *a, uint32_t handle) {
    uint32_t index = (handle & 0xFFFF) - 1;
    if (!a || (handle >> 28) != Kind || index >= PerApp) return nullptr;
    entry &e = a->entries[index];
    if (!e.used || e.generation != ((handle >> 16) & 0xFFF)) return nullptr;
    return &e;
  }

public:
  void reset() {
    for (app &a : apps_) a = app{};
  }

  // The new handle, or 0 when the caller's table (or every table) is full.
  uint32_t add(const void *module, const Object &object) {
    app *a = app_of(module, true);
    if (!a) return 0;
    for (uint32_t i = 0; i < PerApp; i++) {
      entry &e = a->entries[i];
      if (e.used) continue;
      e.used = true;
      e.object = object;
      a->live++;
      return Kind << 28 | (uint32_t)(e.generation & 0xFFF) << 16 | (i + 1);
    }
    return 0;
  }

  // The caller's live object the handle names, or null.
  Object *find(const void *module, uint32_t handle) {
    entry *e = entry_of(app_of(module, false), handle);
    return e ? &e->object : nullptr;
  }

  bool remove(const void *module, uint32_t handle) {
    app *a = app_of(module, false);
    entry *e = entry_of(a, handle);
    if (!e) return false;
    e->used = false;
    e->object = Object{};
    e->generation = (uint16_t)((e->generation + 1) & 0xFFF);
    a->live--;
    return true;
  }

  // A stopped module's entries: each live object goes to release, then the
  // entry goes as remove lets it go.
  template <typename Release>
  void remove_module(const void *module, Release &&release) {
    app *a = app_of(module, false);
    if (!a) return;
    for (entry &e : a->entries) {
      if (!e.used) continue;
      release(e.object);
      e.used = false;
      e.object = Object{};
      e.generation = (uint16_t)((e.generation + 1) & 0xFFF);
      a->live--;
    }
  }
};

}  // namespace zubo_handles

#endif
