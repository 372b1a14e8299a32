// Thread-local storage: sixteen keys whose values live in each thread's
// control block. Destructors are recorded only; nothing calls them.
#include <string.h>

#include "tx_api.h"
#include "vekt_internal.h"

static_assert(TX_THREAD_TLS_KEYS == VEKT_TLS_KEYS, "the control block carries one word per key");

namespace {

struct tls_table {
  uint32_t allocated; /* bit k: key k */
  void (*destructors[VEKT_TLS_KEYS])(void *);
  vekt_mutex_t mutex;
} g_tls;
uint32_t g_generation;  // outside the table, which each start empties

bool key_valid(int key) { return key >= 0 && key < (int)VEKT_TLS_KEYS; }

}  // namespace

// Once per boot, before the first thread: the table starts empty.
extern "C" int vekt_tls_init(void) {
  memset(&g_tls, 0, sizeof g_tls);
  g_generation++;
  return vekt_pimutex_init(&g_tls.mutex);
}

extern "C" uint32_t vekt_tls_generation(void) { return g_generation; }

extern "C" int vekt_tls_create_key(int *key, void (*destructor)(void *)) {
  if (!key) return VEKT_ERR_INVALID;
  vekt_mutex_guard hold(&g_tls.mutex);
  int k = __builtin_ctz(~g_tls.allocated);
  if (k >= (int)VEKT_TLS_KEYS) return VEKT_ERR_NO_KEY;
  g_tls.allocated |= 1u << k;
  g_tls.destructors[k] = destructor;
  *key = k;
  return VEKT_OK;
}

extern "C" int vekt_tls_delete_key(int key) {
  if (!key_valid(key)) return VEKT_ERR_INVALID;
  vekt_pimutex_lock(&g_tls.mutex);
  int result = VEKT_ERR_KEY;
  if (g_tls.allocated & (1u << key)) {
    g_tls.allocated &= ~(1u << key);
    g_tls.destructors[key] = nullptr;
    result = VEKT_OK;
  }
  vekt_pimutex_unlock(&g_tls.mutex);
  return result;
}

extern "C" int vekt_tls_set_specific(int key, void *value) {
  if (!key_valid(key)) return VEKT_ERR_INVALID;
  TX_THREAD *self = tx_thread_identify();
  if (!self) return VEKT_ERR_REFUSED;
  self->tx_thread_tls[key] = reinterpret_cast<ULONG>(value);
  return VEKT_OK;
}

extern "C" void *vekt_tls_get_specific(int key) {
  if (!key_valid(key)) return reinterpret_cast<void *>(VEKT_ERR_INVALID);
  TX_THREAD *self = tx_thread_identify();
  if (!self) return reinterpret_cast<void *>(VEKT_ERR_REFUSED);
  return reinterpret_cast<void *>(self->tx_thread_tls[key]);
}
