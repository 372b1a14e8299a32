// The kernel-call registry: one handler slot per id from 0x10000, filled by
// whole ranges, and the dispatch of a loaded application's request to the
// handler of its id. The image lists its families; the registry only walks
// the list it is given.
#include "zubo_registry.h"

#include "board.h"
#include "txm_module.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "zubo_internal.h"

namespace {

zubo_handler g_slots[ZUBO_SLOTS];
vekt_mutex_t g_lock;
uint32_t g_startup_failures;
zubo_nimb_hook g_nimb_hook;
zubo_nimb_words_hook g_nimb_words_hook;
void (*g_nimb_stopped)(const void *module);

// The image's families, handed over before the boot.
const zubo_family *g_families;
uint32_t g_family_count;

bool args_in_caller_memory(const zubo_request_args *args) {
  // The block is read word by word: all of it must be the calling module's,
  // and word-aligned, as the core takes an alignment fault on a misaligned
  // word load in kernel mode.
  uint32_t first = reinterpret_cast<uint32_t>(args);
  uint32_t last = first + sizeof(zubo_request_args) - 1;
  return (first & (alignof(uint32_t) - 1)) == 0 && last > first && vekt_module_ptr_in_range(first) &&
         vekt_module_ptr_in_range(last);
}

// The module manager's stop of a module: every family lets go of it.
VOID module_stopped(TXM_MODULE_INSTANCE *m) {
  for (uint32_t row = 0; row < g_family_count; row++)
    if (g_families[row].module_stopped) g_families[row].module_stopped(m);
  if (g_nimb_stopped) g_nimb_stopped(m);
  zubo_callback_module_stopped(m);
}

// The module manager's kernel-call entry hands ids from 0x10000 up here.
ULONG module_request(ULONG relative_id, ULONG a1, ULONG a2, ULONG args) {
  return static_cast<ULONG>(
      zubo_module_request_hook(relative_id, a1, a2, reinterpret_cast<const zubo_request_args *>(args)));
}

}  // namespace

extern "C" void zubo_registry_init(void) {
  vekt_pimutex_init(&g_lock);
  for (zubo_handler &h : g_slots) h = nullptr;
  g_startup_failures = 0;
  for (uint32_t row = 0; row < g_family_count; row++) {
    const zubo_family &r = g_families[row];
    if (!r.handler) continue;
    if (zubo_register_handler_range(r.start, r.count, r.handler) != 0) g_startup_failures |= 1u << row;
  }
  zubo_callback_reset();
  zubo_register_handler_range(ZUBO_CALLBACK_ID_BASE, ZUBO_CALLBACK_ID_COUNT, zubo_callback_handler);
  txm_module_manager_request_hook_set(module_request);
  txm_module_manager_stop_hook_set(module_stopped);
}

extern "C" int zubo_register_handler_range(uint32_t start_id, uint32_t count, zubo_handler handler) {
  if (start_id < ZUBO_ID_BASE || count > ZUBO_SLOTS || (uint64_t)start_id + count > ZUBO_ID_END || !handler)
    return -1;
  int result = 0;
  vekt_pimutex_lock(&g_lock);
  // A range is installed whole or not at all: a family whose range collides
  // with another's must not end up owning part of it.
  uint32_t first = start_id - ZUBO_ID_BASE;
  for (uint32_t i = first; i < first + count; i++) {
    if (g_slots[i]) {
      result = -1;
      break;
    }
  }
  if (result == 0) {
    for (uint32_t i = first; i < first + count; i++) g_slots[i] = handler;
  }
  vekt_pimutex_unlock(&g_lock);
  board_trace("ZUBO registered \nStart ID - %d \nEnd ID - %d \n", (int)start_id, (int)(start_id + count));
  return result;
}

extern "C" int32_t zubo_dispatch_request(uint32_t index, uint32_t a1, uint32_t a2, const zubo_request_args *args) {
  if (index >= ZUBO_SLOTS || !args) return -1;
  zubo_handler h = g_slots[index];
  if (!h) return ZUBO_STATUS_NOT_REGISTERED;
  uint32_t id = ZUBO_ID_BASE + index;
  if (reinterpret_cast<uint32_t>(args) == ZUBO_NO_ARGS_MARKER) return h(id, a1, a2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (!args_in_caller_memory(args)) return -1;
  const uint32_t *w = args->w;
  return h(id, a1, a2, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
}

extern "C" int32_t zubo_module_request_hook(uint32_t relative_id, uint32_t a1, uint32_t a2,
                                            const zubo_request_args *args) {
  // Request 0x50000 belongs to the application layer's dispatcher, which
  // checks the record and its structures against the caller's memory itself.
  if (relative_id + ZUBO_ID_BASE == ZUBO_NIMB_REQUEST_ID) {
    zubo_nimb_hook hook = g_nimb_hook;
    return hook ? hook(a1, a2, reinterpret_cast<uint32_t>(args)) : ZUBO_STATUS_NOT_REGISTERED;
  }
  return zubo_dispatch_request(relative_id, a1, a2, args);
}

extern "C" void zubo_registry_families_set(const zubo_family *families, uint32_t count) {
  g_families = families;
  g_family_count = families ? count : 0;
}

extern "C" uint32_t zubo_registry_startup_failures(void) { return g_startup_failures; }

extern "C" void zubo_nimb_request_hook_set(zubo_nimb_hook hook) { g_nimb_hook = hook; }

extern "C" void zubo_nimb_words_hook_set(zubo_nimb_words_hook hook) { g_nimb_words_hook = hook; }

extern "C" int32_t zubo_nimb_request_words(uint32_t operation, uint32_t descriptor, const uint32_t *record_words) {
  zubo_nimb_words_hook hook = g_nimb_words_hook;
  return hook ? hook(operation, descriptor, record_words) : ZUBO_STATUS_NOT_REGISTERED;
}

extern "C" void zubo_nimb_stop_hook_set(void (*stopped)(const void *module)) { g_nimb_stopped = stopped; }
