// Fuzz entry of what the firmware reads of SMD's shared state that the
// other processor wrote: the first byte picks the reader (0 a channel table,
// 1 a half-channel pair with its FIFO, 2 a packet header in a FIFO), the
// rest is the remote's bytes, copied to a buffer of exactly their size so
// that any read past them is caught. Answers are checked against the bounds
// the readers promise.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "smd_shared.h"

namespace {

using namespace smd_shared;

void check(bool ok) {
  if (!ok) abort();
}

uint32_t word_at(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}

void table(const std::vector<uint8_t> &b) {
  uint32_t n = table_entries((uint32_t)b.size());
  check((uint64_t)n * kEntrySize <= b.size() && n <= kTableEntries);
  for (uint32_t i = 0; i < n; i++) {
    if (!entry_used(b.data(), i)) continue;
    entry e = read_entry(b.data(), i);
    check(strlen(e.name) < kNameLen);
    if (type_word_ok(e.type)) check(((e.type >> 8) & 0xF) <= 2 && (e.type & 0xF000) == 0);
    (void)name_matches(e, "LOOPBACK");
    int remote = edge_remote(e.type & 0xFF);
    check(remote < 7);
  }
}

// The two half-channels first (byte or word layout by the first byte), the
// FIFO after them; the size is the FIFO's real one, as the firmware takes
// it from the item.
void halves(const std::vector<uint8_t> &b) {
  if (b.empty()) return;
  bool word = b[0] & 1;
  size_t ctl = 2 * half_size(word);
  if (b.size() < 1 + ctl + 32) return;
  uint32_t fifo = (uint32_t)(b.size() - 1 - ctl);
  const uint8_t *theirs = b.data() + 1 + half_size(word);
  const uint8_t *ring = b.data() + 1 + ctl;
  uint32_t head, tail;
  memcpy(&head, theirs + head_offset(word), 4);
  memcpy(&tail, theirs + tail_offset(word), 4);
  for (uint32_t f = dsr; f <= block_reads; f++) check(field_offset(word, f) + (word ? 4 : 1) <= half_size(word));
  if (!index_ok(head, fifo) || !index_ok(tail, fifo)) return;  // the firmware's fatal path
  uint32_t avail = used(head, tail, fifo);
  check(avail < fifo);
  std::vector<uint8_t> out(avail);
  if (avail) ring_read(ring, fifo, tail, out.data(), avail);
  uint32_t words[5];
  if (read_header(ring, fifo, tail, avail, words)) check(avail >= 20);
}

// A packet header anywhere in a FIFO of the bytes' size (at least 32).
void header(const std::vector<uint8_t> &b) {
  if (b.size() < 40) return;
  uint32_t at = word_at(b, 0), avail = word_at(b, 4);
  std::vector<uint8_t> ring(b.begin() + 8, b.end());
  uint32_t size = (uint32_t)ring.size();
  if (!index_ok(at, size) || avail >= size) return;
  uint32_t words[5];
  if (!read_header(ring.data(), size, at, avail, words)) return;
  // The lite reader's bound: never more than the FIFO can hold.
  uint32_t cap = size > 24 ? size - 24 : 0;
  uint32_t deliver = words[0] < cap ? words[0] : cap;
  if (avail >= 20 + deliver) {
    std::vector<uint8_t> out(deliver);
    if (deliver) ring_read(ring.data(), size, (at + 20) % size, out.data(), deliver);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> b(data + 1, data + size);
  switch (data[0] % 3) {
  case 0: table(b); break;
  case 1: halves(b); break;
  default: header(b); break;
  }
  return 0;
}
