// The kernel's shared-buffer service as the GP tests see it: it records each
// call and refuses what it is told to.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "koru_object.h"

struct shared_buf_service {
  struct call {
    uint32_t op;
    uint64_t address;
    uint64_t size;
  };
  std::vector<call> calls;
  int32_t register_result = 0;
  Object obj() { return Object{invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }
  size_t count(uint32_t op) const {
    size_t n = 0;
    for (const call &c : calls) n += c.op == op;
    return n;
  }
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts) {
    auto *s = reinterpret_cast<shared_buf_service *>(static_cast<uintptr_t>(ctx));
    if (op >= 0xfffe) return 0;
    call c{op, 0, 0};
    std::memcpy(&c.address, args[0].b.ptr, 8);
    if (args[0].b.size >= 16) std::memcpy(&c.size, static_cast<uint8_t *>(args[0].b.ptr) + 8, 8);
    s->calls.push_back(c);
    return op == 0 ? s->register_result : 0;
  }
};
