// The AT forwarding daemon's kernel calls for loaded applications.
//
// An application's routine is reached through a callback object (type 81)
// on its callback thread, and everything it is handed is copied into the
// buffers the application registered (memory registry, kind 7): a pointer
// into the daemon's own strings would hand the application the firmware's
// memory. Every address an application gives is checked against the
// calling module for the length that is read or written, and what is read
// is copied first. A name answers, sends URCs and is deregistered only by
// the application that registered it: the names of other clients (the
// serial bridge's +IPR and +CMUX, another application's) are not its own.
#include <string.h>

#include "atfwd.h"
#include "atfwd_kcall.h"
#include "memheap.h"
#include "net_util.h"
#include "tx_api.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_atfwd.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

constexpr uint32_t kCallbackType = 81;
constexpr uint32_t kApps = 4;
// An application that does not take a call within this bound (stuck or
// stopped) no longer holds up the daemon.
constexpr ULONG kAnswerTicks = 500;

struct app_slot {
  bool used;
  const void *module;
  zubo_callback_fn callback;
  uint32_t argument;
};

struct state {
  zubo_handles::family_lock lock;
  app_slot apps[kApps];
  TX_SEMAPHORE answered[kApps];
  bool made[kApps];
};
state g;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// [start, start + size) in the module's data area: the daemon's thread is
// the firmware's, so the module is named, not the caller.
bool in_module_data(const void *module, uint32_t start, uint32_t size) {
  const auto *m = static_cast<const vekt_module_mem_areas *>(module);
  const uint64_t end = (uint64_t)start + size;
  return start != 0 && start >= m->data_start && end <= m->data_end;
}

// A NUL-ended text of the caller's memory, copied whole into out (max
// bytes with the NUL); false when it leaves the caller's memory or is
// longer.
bool copy_text(uint32_t at, char *out, uint32_t max) {
  for (uint32_t i = 0; i < max; ++i) {
    if (!zubo_handles::in_app_memory(at + i, 1)) return false;
    out[i] = *static_cast<const char *>(ptr(at + i));
    if (out[i] == '\0') return true;
  }
  return false;
}

// The calling module's slot, or -1.
int slot_of(const void *module) {
  for (uint32_t i = 0; i < kApps; ++i)
    if (g.apps[i].used && g.apps[i].module == module) return static_cast<int>(i);
  return -1;
}

template <uint32_t S>
void answered(unsigned long) {
  tx_semaphore_put(&g.answered[S]);
}

void deliver(uint32_t s, int32_t kind, const char *name, const char *params, uint8_t op, uint32_t value) {
  app_slot a{};
  {
    zubo_handles::guard l(g.lock);
    a = g.apps[s];
  }
  if (!a.used || !a.callback || name == nullptr) return;
  // A stopped module's memory is no longer its own.
  if (txm_module_manager_callbacks_bound(static_cast<const TXM_MODULE_INSTANCE *>(a.module)) == 0) return;
  net_shm_entry *e = net_shm_find(a.argument, ZUBO_ATFWD_SHM_KIND);
  if (e == nullptr || !in_module_data(a.module, e->region, sizeof(zubo_atfwd_shm))) return;
  zubo_atfwd_shm shm;
  memcpy(&shm, ptr(e->region), sizeof shm);
  const uint32_t name_len = static_cast<uint32_t>(strlen(name)) + 1;
  const uint32_t params_len = params ? (kind == 1 && op != 0 ? atfwd_forwarded_params_len() : 0) : 0;
  if (name_len > ZUBO_ATFWD_NAME_BYTES || !in_module_data(a.module, shm.name, ZUBO_ATFWD_NAME_BYTES)) return;
  // The parameters with a NUL after them, so that the application's reader
  // of NUL-ended parameters ends within its buffer.
  if (params && (params_len + 1 > shm.params_size || !in_module_data(a.module, shm.params, params_len + 1))) return;
  memset(ptr(shm.name), 0, ZUBO_ATFWD_NAME_BYTES);
  memcpy(ptr(shm.name), name, name_len);
  if (params) {
    memcpy(ptr(shm.params), params, params_len);
    static_cast<char *>(ptr(shm.params))[params_len] = '\0';
  }
  // The buffers are the same for every call: the next waits until the
  // application has taken this one (the module manager would fold two
  // pending calls into one).
  while (tx_semaphore_get(&g.answered[s], TX_NO_WAIT) == TX_SUCCESS) {
  }
  a.callback(static_cast<unsigned long>(kind), shm.name, params ? shm.params : 0, op, value, 0, 0, 0);
  tx_semaphore_get(&g.answered[s], kAnswerTicks);
}

template <uint32_t S>
void routine(int32_t kind, const char *name, const char *params, uint8_t op, uint32_t value) {
  deliver(S, kind, name, params, op, value);
}
constexpr atfwd_client_cb kRoutines[kApps] = {routine<0>, routine<1>, routine<2>, routine<3>};
constexpr zubo_callback_done_fn kAnswered[kApps] = {answered<0>, answered<1>, answered<2>, answered<3>};

// Every name of the list is registered by slot s.
bool owns_all(int s, const char *names) {
  if (s < 0) return false;
  char one[ZUBO_ATFWD_NAME_BYTES + 8];
  const char *p = names;
  for (;;) {
    const char *end = strchr(p, ';');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 0 || n >= sizeof one) return false;
    memcpy(one, p, n);
    one[n] = '\0';
    if (atfwd_name_owner(one) != kRoutines[s]) return false;
    if (!end) return true;
    p = end + 1;
  }
}

int32_t app_register(uint32_t names_at, uint32_t function, uint32_t argument) {
  char *names = static_cast<char *>(sys_malloc(ZUBO_ATFWD_NAMES_MAX));
  if (names == nullptr) return ATFWD_ERR_NO_MEMORY;
  int32_t rc = 0;
  if (!copy_text(names_at, names, ZUBO_ATFWD_NAMES_MAX)) {
    rc = ZUBO_ATFWD_ERR_ADDRESS;
  } else if (function == 0) {
    rc = ATFWD_ERR_PARAM;
  } else {
    const void *m = zubo_handles::caller_module();
    int s = -1;
    bool fresh = false;
    {
      zubo_handles::guard l(g.lock);
      s = slot_of(m);
      for (uint32_t i = 0; i < kApps && s < 0; ++i)
        if (!g.apps[i].used) {
          s = static_cast<int>(i);
          fresh = true;
          g.apps[i] = app_slot{true, m, nullptr, argument};
        }
      if (s >= 0 && !g.made[s]) {
        tx_semaphore_create(&g.answered[s], const_cast<CHAR *>("atfwd_app"), 0);
        g.made[s] = true;
      }
    }
    if (s < 0) {
      rc = ZUBO_ATFWD_ERR_BUSY;
    } else {
      // One callback object a slot: a later registration rebinds it.
      zubo_callback_fn cb = nullptr;
      if (zubo_callback_create(kCallbackType, static_cast<uint32_t>(s), 0, nullptr, ptr(function), &cb,
                               kAnswered[s]) != 0) {
        rc = ATFWD_ERR_PARAM;
        zubo_handles::guard l(g.lock);
        if (fresh) g.apps[s] = app_slot{};
      } else {
        {
          zubo_handles::guard l(g.lock);
          g.apps[s].callback = cb;
          g.apps[s].argument = argument;
        }
        rc = zubo_atfwd_register(names, kRoutines[s]);
      }
    }
  }
  sys_free(names);
  return rc;
}

int32_t caller_slot() {
  zubo_handles::guard l(g.lock);
  return slot_of(zubo_handles::caller_module());
}

int32_t app_deregister(uint32_t names_at) {
  char *names = static_cast<char *>(sys_malloc(ZUBO_ATFWD_NAMES_MAX));
  if (names == nullptr) return ATFWD_ERR_NO_MEMORY;
  int32_t rc = 0;
  if (!copy_text(names_at, names, ZUBO_ATFWD_NAMES_MAX))
    rc = ZUBO_ATFWD_ERR_ADDRESS;
  else if (!owns_all(caller_slot(), names))
    rc = ZUBO_ATFWD_ERR_NOT_OWNER;
  else
    rc = zubo_atfwd_deregister(names);
  sys_free(names);
  return rc;
}

// A response or a URC: a name of the caller's own and an optional text.
int32_t app_send(bool response, uint32_t name_at, uint32_t text_at, uint32_t result) {
  char name[ZUBO_ATFWD_NAME_BYTES + 8];
  if (!copy_text(name_at, name, sizeof name)) return ZUBO_ATFWD_ERR_ADDRESS;
  char *text = nullptr;
  if (text_at != 0) {
    text = static_cast<char *>(sys_malloc(ZUBO_ATFWD_TEXT_MAX));
    if (text == nullptr) return ATFWD_ERR_NO_MEMORY;
    if (!copy_text(text_at, text, ZUBO_ATFWD_TEXT_MAX)) {
      sys_free(text);
      return ZUBO_ATFWD_ERR_ADDRESS;
    }
  }
  int32_t rc = 0;
  if (strchr(name, ';') || !owns_all(caller_slot(), name))
    rc = ZUBO_ATFWD_ERR_NOT_OWNER;
  else if (response)
    rc = zubo_atfwd_send_response(name, text, static_cast<int32_t>(result));
  else
    rc = zubo_atfwd_send_urc(name, text ? text : "");
  sys_free(text);
  return rc;
}

}  // namespace

bool atfwd_kcall_long_params_ok() {
  zubo_handles::guard l(g.lock);
  for (const app_slot &a : g.apps) {
    if (!a.used || txm_module_manager_callbacks_bound(static_cast<const TXM_MODULE_INSTANCE *>(a.module)) == 0)
      continue;
    net_shm_entry *e = net_shm_find(a.argument, ZUBO_ATFWD_SHM_KIND);
    if (e == nullptr || !in_module_data(a.module, e->region, sizeof(zubo_atfwd_shm))) continue;
    zubo_atfwd_shm shm;
    memcpy(&shm, ptr(e->region), sizeof shm);
    if (shm.params_size < ZUBO_ATFWD_LONG_PARAMS) return false;
  }
  return true;
}

// Runs at the daemon's start, before its calls are registered: a new run
// of the kernel knows none of the old run's objects, its lock included.
void atfwd_kcall_reset() { g = state{}; }

extern "C" int32_t zubo_atfwd_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t,
                                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_ATFWD_REGISTER: return app_register(a1, a2, w0);
  case ZUBO_ATFWD_DEREGISTER: return app_deregister(a1);
  case ZUBO_ATFWD_SEND_RESPONSE: return app_send(true, a1, a2, w0);
  case ZUBO_ATFWD_SEND_URC: return app_send(false, a1, a2, 0);
  default: return -1;
  }
}
