// The secure-storage tests' item calls: a whole value put and got back in
// one open each, and the empty factory personalisation set the start reads.
#pragma once

#include <stdint.h>

#include <string>

#include "nimb_item.h"
#include "nimb_secure_ms.h"

namespace smt {

// The factory personalisation set: present and empty.
inline int empty_set(const uint8_t **set, uint32_t *length) {
  static const uint8_t none[1] = {0};
  *set = none;
  *length = 0;
  return 0;
}

inline uint32_t put(int32_t file, uint16_t id, const std::string &v, uint16_t flags = 0) {
  nimb_secure_ms_item *h = nullptr;
  if (!nimb_secure_ms_open(&h, file, id, flags | NIMB_SECURE_MS_WRITE)) {
    if (!nimb_secure_ms_open(&h, file, id, flags | NIMB_SECURE_MS_CREATE)) return 0;
  }
  uint32_t ok = nimb_secure_ms_write(h, v.data(), static_cast<uint32_t>(v.size()));
  return nimb_secure_ms_close(h) && ok;
}

// The item's value, or "<error N>" with the open's error.
inline std::string get(int32_t file, uint16_t id) {
  nimb_secure_ms_item *h = nullptr;
  if (!nimb_secure_ms_open(&h, file, id, 0)) return "<error " + std::to_string(nimb_secure_ms_errno(nullptr)) + ">";
  uint32_t n = 0;
  nimb_secure_ms_read(h, 0, nullptr, &n);
  std::string v(((n + 15) & ~15u) + 1, 0);
  std::string r = nimb_secure_ms_read(h, static_cast<uint32_t>(v.size()), v.data(), &n)
                      ? v.substr(0, n)
                      : "<read " + std::to_string(nimb_secure_ms_errno(h)) + ">";
  nimb_secure_ms_close(h);
  return r;
}

}  // namespace smt
