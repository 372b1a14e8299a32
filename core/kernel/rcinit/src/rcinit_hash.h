// Name hashing and case-insensitive name order, shared by the start-up
// table (at compile time) and the name lookups (at run time).
#ifndef RCINIT_HASH_H
#define RCINIT_HASH_H

#include <stdint.h>

// The ELF hash: the table stores it with each entry and the named events
// pick their bucket with it.
constexpr uint32_t rcinit_elf_hash(const char *name) {
  uint32_t h = 0;
  for (; *name; ++name) {
    h = (h << 4) + static_cast<uint8_t>(*name);
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

constexpr int rcinit_lower(char c) {
  uint8_t u = static_cast<uint8_t>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

// Compares at most n characters, letters A to Z as their lower-case forms.
constexpr int rcinit_name_compare(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    int ca = rcinit_lower(a[i]);
    int cb = rcinit_lower(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

constexpr uint32_t rcinit_name_length(const char *s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

#endif
