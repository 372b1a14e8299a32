// The provider environment: one record of memory and randomness hooks that
// every provider object allocates, copies and compares through.
#include <string.h>

#include "prov.h"
#include "tessera_deps.h"

namespace {

void env_copy(void *dst, const void *src, uint32_t n) { memcpy_bounded(dst, n, src, n); }
void env_move(void *dst, const void *src, uint32_t n) { memmove_bounded(dst, n, src, n); }
uint32_t env_compare(const void *a, const void *b, uint32_t n) { return timesafe_memcmp(a, b, n); }

// The random hook stays empty: no provider code draws random bytes here, so
// random padding reports its short count. The self-test gate and the
// strict-mode query are installed by the library start; until then (and in
// a provider used without the library) every category passes, the gate's
// answer when no self test is required.
prov_env g_env = {koru_malloc, koru_free, env_copy, secure_fill, env_compare, env_move, nullptr, nullptr, nullptr};

// Handles are object addresses XORed with this constant, so that a caller
// that treats a handle as a pointer faults instead of reaching the object.
constexpr uint32_t k_handle_mask = 0x5A3C96E1u;

}  // namespace

prov_env *prov_default_env(void) { return &g_env; }

prov_handle prov_mangle(const void *object) { return (uint32_t)(uintptr_t)object ^ k_handle_mask; }

void *prov_unmangle(prov_handle h) {
  if (h == 0) return nullptr;
  return (void *)(uintptr_t)(h ^ k_handle_mask);
}

bool prov_wraps(const void *p, uint32_t len) { return (uint32_t)(uintptr_t)p + len < (uint32_t)(uintptr_t)p; }

void *prov_alloc(prov_env *env, uint32_t size) {
  if (env == nullptr || size == 0xFFFFFFFFu || env->alloc == nullptr) return nullptr;
  void *p = env->alloc(size);
  if (p != nullptr) prov_fill(env, p, 0, size);
  return p;
}

void prov_free(prov_env *env, void *p) {
  if (env == nullptr || p == nullptr || env->free == nullptr) return;
  env->free(p);
}

void prov_zero(prov_env *env, void *p, uint32_t n) { prov_fill(env, p, 0, n); }

void prov_fill(prov_env *env, void *p, uint8_t value, uint32_t n) {
  if (env == nullptr || p == nullptr || n == 0) return;
  if (env->fill != nullptr) {
    env->fill(p, value, n);
  } else {
    volatile uint8_t *q = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i < n; i++) q[i] = value;
  }
}

int32_t prov_compare(prov_env *env, const void *a, const void *b, uint32_t n) {
  if (env == nullptr || env->compare == nullptr) return -1;
  return (int32_t)env->compare(a, b, n);
}

uint32_t prov_copy(prov_env *env, void *dst, uint32_t dst_len, const void *src, uint32_t src_len) {
  if (env == nullptr || dst == nullptr || src == nullptr || env->copy == nullptr) return 0;
  uint32_t n = dst_len < src_len ? dst_len : src_len;
  if (n != 0) env->copy(dst, src, n);
  return n;
}

uint32_t prov_move(prov_env *env, void *dst, uint32_t dst_len, const void *src, uint32_t src_len) {
  if (env == nullptr || dst == nullptr || src == nullptr || env->move == nullptr) return 0;
  uint32_t n = dst_len < src_len ? dst_len : src_len;
  if (n != 0) env->move(dst, src, n);
  return n;
}

uint32_t prov_random(prov_env *env, void *buf, uint32_t len) {
  if (env == nullptr || buf == nullptr || len == 0 || prov_wraps(buf, len)) return 0;
  if (env->random == nullptr) return 0;
  return env->random(buf, len);
}

void prov_wipe_free(prov_env *env, void *p, uint32_t n) {
  if (p == nullptr) return;
  prov_zero(env, p, n);
  prov_free(env, p);
}

void *prov_dup(prov_env *env, const void *src, uint32_t n) {
  void *p = prov_alloc(env, n);
  if (p != nullptr) prov_copy(env, p, n, src, n);
  return p;
}

bool prov_gate_allows(prov_env *env, uint32_t category) {
  if (env == nullptr || env->selftest_gate == nullptr) return true;
  return env->selftest_gate(category) == 1;
}
