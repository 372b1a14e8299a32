// The per-application record of tessera and the kernel entry, shared by the
// library's own files only.
#pragma once

#include <cstdint>

#include "koru_object.h"
#include "koru_services.h"
#include "koru_utils.h"
#include "sw_entry.h"
#include "tessera.h"

struct tessera_thread_record {
  int32_t file_errno;
  uint8_t log_mask;
  koru_heap_ctl *heap;
  koru_heap_cookies *heap_cookies;
  Object env;
  ObjectList singletons;
  ObjectList services;
  uint32_t selftest_state;
  ta_properties *props;
  Object app;
  void *rpmb_ctx;
  void *gp_applib;
  void *gp_storage;
  void *gp_time;
  void *gp_props;
  uint32_t app_result;
  uint32_t app_state;
  void *instance_data;
  uint32_t mb_state;
  int32_t sfs_errno;
  uint64_t *cy_stamp;
  void *dir_list;
};
static_assert(sizeof(tessera_thread_record) <= SW_THREAD_AREA_SIZE);

// The record lives in the area the kernel gives the calling thread.
static inline tessera_thread_record *tessera_record() {
  return static_cast<tessera_thread_record *>(sw_thread_area());
}

static inline uint32_t tessera_svc(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                                   uint32_t a3 = 0, uint32_t a4 = 0, uint32_t a5 = 0) {
  return static_cast<uint32_t>(sw_svc(number, a0, a1, a2, a3, a4, a5));
}

static inline uint32_t tessera_ptr_word(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Heap start and release, called by start-up and release only.
uint32_t koru_heap_start(koru_heap_ctl *ctl, koru_heap_cookies *cookies, void *area, uint32_t size);
uint32_t koru_heap_release(koru_heap_ctl *ctl, koru_heap_cookies *cookies);

// Argument array helpers for the thin kernel clients.
static inline ObjectArg tessera_buf(const void *p, uint32_t size) {
  ObjectArg a;
  a.b.ptr = const_cast<void *>(p);
  a.b.size = size;
  return a;
}
