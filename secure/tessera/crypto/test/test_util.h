// Small helpers of the crypto tests: hex strings and koru_SW buffer lists.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "koru_sw.h"

using bytes = std::vector<uint8_t>;

inline bytes hex(const char *s) {
  bytes out;
  std::string t;
  for (const char *p = s; *p; p++)
    if (*p != ' ') t += *p;
  for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back((uint8_t)std::stoul(t.substr(i, 2), nullptr, 16));
  return out;
}

inline bytes str(const char *s) { return bytes(s, s + std::char_traits<char>::length(s)); }

inline bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

// A one-entry output list over a vector.
struct out_list {
  koru_sw_buf buf;
  koru_sw_buf_list list;
  explicit out_list(bytes &v) : buf{v.data(), (uint32_t)v.size()}, list{&buf, 1} {}
  koru_sw_buf_list *get() { return &list; }
};

inline koru_sw_buf in_buf(const bytes &v) { return koru_sw_buf{const_cast<uint8_t *>(v.data()), (uint32_t)v.size()}; }
