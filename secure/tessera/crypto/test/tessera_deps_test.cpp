// A heap and memory helpers for the crypto tests and benchmarks, standing in
// for the library's own: zero-filled blocks, a double or foreign free aborts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_set>

#include "tessera_deps.h"
#include "tessera_deps_test.h"

namespace {

std::mutex g_lock;
// Created by the first successful allocation and never deleted, so blocks can still be freed while
// static objects are being destroyed at exit.
std::unordered_set<void *> *g_live;
int32_t g_fail_after = -1;

}  // namespace

uint32_t test_heap_live(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_live == nullptr ? 0 : (uint32_t)g_live->size();
}

void test_heap_fail_after(int32_t after) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_fail_after = after;
}

extern "C" {

void *koru_malloc(uint32_t n) {
  // A zero-size request returns null without using up a step of the failure countdown.
  if (n == 0) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  // With test_heap_fail_after(2), two calls count down to 0 and the third returns null. Resetting
  // to -1 makes it a single failure.
  if (g_fail_after == 0) {
    g_fail_after = -1;
    return nullptr;
  }
  if (g_fail_after > 0) g_fail_after--;
  void *p = calloc(1, n);
  if (p == nullptr) return nullptr;
  if (g_live == nullptr) g_live = new std::unordered_set<void *>;
  g_live->insert(p);
  return p;
}

void koru_free(void *p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> guard(g_lock);
  // erase both checks and forgets the block, so a second free of the same pointer finds nothing
  // and aborts.
  if (g_live == nullptr || g_live->erase(p) == 0) {
    fprintf(stderr, "koru_free: %p is not a live block\n", p);
    abort();
  }
  free(p);
}

uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  // Skipping n == 0 allows null pointers with zero sizes, which memcpy itself does not.
  if (n != 0) memcpy(dst, src, n);
  return n;
}

uint32_t memmove_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  if (n != 0) memmove(dst, src, n);
  return n;
}

void secure_fill(void *dst, uint8_t value, uint32_t n) {
  // Writes through volatile cannot be dropped, even when the memory is not read again.
  volatile uint8_t *p = static_cast<uint8_t *>(dst);
  for (uint32_t i = 0; i < n; i++) p[i] = value;
}

uint32_t timesafe_memcmp(const void *a, const void *b, uint32_t n) {
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint8_t acc = 0;
  // Differences are collected with no early exit, so the running time does not show where the
  // first one lies.
  for (uint32_t i = 0; i < n; i++) acc |= x[i] ^ y[i];
  return acc != 0;
}

}  // extern "C"
