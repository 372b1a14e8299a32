// One invoke on a kernel service object opened for the call: the pattern of
// every thin client of the secure kernel's services.
#pragma once

#include "tessera_internal.h"

// How the service object is reached: cached for the application's life, or
// opened for this call and released after it.
enum class kcall_open { singleton, plain };

struct kcall_result {
  bool opened;
  int32_t result;
};

static inline kcall_result tessera_kcall(kcall_open how, uint32_t service, uint32_t op, ObjectArg *args,
                                         ObjectCounts counts) {
  Object o{nullptr, 0};
  if (how == kcall_open::singleton) {
    koru_open_singleton(&o, service);
  } else if (koru_open(service, &o) != Object_OK) {
    if (o.invoke) Object_release(o);
    o = Object{nullptr, 0};
  }
  if (o.invoke == nullptr) return {false, Object_ERROR};
  int32_t r = Object_invoke(o, op, args, counts);
  Object_release(o);
  return {true, r};
}
