// What SMD reads from shared memory that another processor writes: the
// channel table, the half-channels and the packet headers in the FIFOs.
// Pure functions over bytes, so that every value is checked against the
// channel's real FIFO before it is used (and so that they can be fuzzed).
#ifndef SMD_SHARED_H
#define SMD_SHARED_H

#include <stdint.h>
#include <string.h>

namespace smd_shared {

constexpr uint32_t kEntrySize = 32, kTableEntries = 64, kTableBytes = kEntrySize * kTableEntries;
constexpr uint32_t kNameLen = 20, kNameCompare = 19;
constexpr uint32_t kByteHalf = 20, kWordHalf = 44;

// The processors of an edge; false for an edge beyond 18.
bool edge_procs(uint32_t edge, uint32_t *first, uint32_t *second);
// The edge's other processor when it contains processor 0, else -1.
int edge_remote(uint32_t edge);
bool fifo_size_ok(uint32_t size);

// One channel-table entry as read.
struct entry {
  char name[kNameLen]; // always NUL-terminated
  uint32_t index, type, openers;
};
entry read_entry(const uint8_t *table, uint32_t i);
bool entry_used(const uint8_t *table, uint32_t i);
// The type word's bits 15-12 must be 0 and the transfer type 0 to 2.
bool type_word_ok(uint32_t type);
bool name_matches(const entry &e, const char *name);
// Entries a table item of the given size holds (at most 64).
uint32_t table_entries(uint32_t item_size);

// Fields of a half-channel: the four signals, then the four flags.
enum field : uint32_t { dsr, cts, cd, ri, head_moved, tail_moved, state_changed, block_reads };
inline uint32_t field_offset(bool word, uint32_t f) { return word ? 4 + 4 * f : 4 + f; }
inline uint32_t tail_offset(bool word) { return word ? 36 : 12; }
inline uint32_t head_offset(bool word) { return word ? 40 : 16; }
inline uint32_t half_size(bool word) { return word ? kWordHalf : kByteHalf; }

// An index read from the other side is usable only below the FIFO's size.
inline bool index_ok(uint32_t v, uint32_t fifo_size) { return v < fifo_size; }
inline uint32_t used(uint32_t head, uint32_t tail, uint32_t size) { return (head + size - tail) % size; }

// Copies len bytes out of a ring of size bytes starting at at (below size),
// wrapping at its end; len at most size.
void ring_read(const volatile uint8_t *ring, uint32_t size, uint32_t at, uint8_t *out, uint32_t len);
void ring_write(volatile uint8_t *ring, uint32_t size, uint32_t at, const uint8_t *in, uint32_t len);

// A packet header as it lies in a FIFO at at; false when fewer than 20 bytes
// are available.
bool read_header(const volatile uint8_t *ring, uint32_t size, uint32_t at, uint32_t available, uint32_t words[5]);

}  // namespace smd_shared

#endif
