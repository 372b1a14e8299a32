#include "smd_shared.h"

namespace smd_shared {

namespace {
constexpr uint8_t kEdges[19][2] = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4},
                                   {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {0, 6}, {1, 6}, {2, 6}, {4, 6}};
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
}  // namespace

bool edge_procs(uint32_t edge, uint32_t *first, uint32_t *second) {
  if (edge >= sizeof kEdges / sizeof kEdges[0]) return false;
  *first = kEdges[edge][0];
  *second = kEdges[edge][1];
  return true;
}

int edge_remote(uint32_t edge) {
  uint32_t a, b;
  if (!edge_procs(edge, &a, &b)) return -1;
  if (a == 0) return (int)b;
  if (b == 0) return (int)a;
  return -1;
}

bool fifo_size_ok(uint32_t size) { return size % 32 == 0 && size >= 1024 && size <= 0x20000; }

entry read_entry(const uint8_t *table, uint32_t i) {
  const uint8_t *p = table + i * kEntrySize;
  entry e{};
  memcpy(e.name, p, kNameLen);
  e.name[kNameLen - 1] = 0;
  e.index = get32(p + 20);
  e.type = get32(p + 24);
  e.openers = get32(p + 28);
  return e;
}

bool entry_used(const uint8_t *table, uint32_t i) { return table[i * kEntrySize] != 0; }

bool type_word_ok(uint32_t type) { return (type & 0xF000u) == 0 && ((type >> 8) & 0xFu) <= 2; }

bool name_matches(const entry &e, const char *name) { return strncmp(e.name, name, kNameCompare) == 0; }

uint32_t table_entries(uint32_t item_size) {
  uint32_t n = item_size / kEntrySize;
  return n < kTableEntries ? n : kTableEntries;
}

void ring_read(const volatile uint8_t *ring, uint32_t size, uint32_t at, uint8_t *out, uint32_t len) {
  uint32_t first = len < size - at ? len : size - at;
  memcpy(out, const_cast<const uint8_t *>(ring) + at, first);
  memcpy(out + first, const_cast<const uint8_t *>(ring), len - first);
}

void ring_write(volatile uint8_t *ring, uint32_t size, uint32_t at, const uint8_t *in, uint32_t len) {
  uint32_t first = len < size - at ? len : size - at;
  memcpy(const_cast<uint8_t *>(ring) + at, in, first);
  memcpy(const_cast<uint8_t *>(ring), in + first, len - first);
}

bool read_header(const volatile uint8_t *ring, uint32_t size, uint32_t at, uint32_t available, uint32_t words[5]) {
  if (available < 20 || at >= size || size < 20) return false;
  uint8_t b[20];
  ring_read(ring, size, at, b, 20);
  for (int i = 0; i < 5; i++) words[i] = get32(b + 4 * i);
  return true;
}

}  // namespace smd_shared
