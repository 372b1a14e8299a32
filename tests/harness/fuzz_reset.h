// Designed resets in fuzz runs. An input may ask the board for a reset that
// the system is made to take (download mode, say): the chip reset then ends
// the process (BOARD_EXIT_RESET). Where a driver supervises, the inputs run
// in a child process; the entry says when the running input has asked for
// such a reset, and a reset that comes then ends that input only: the driver
// goes on with the next input in a fresh child. Any other reset still ends
// the run as a fault.
#ifndef HARNESS_FUZZ_RESET_H
#define HARNESS_FUZZ_RESET_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace harness {

// What outlives a child: memory shared by the supervising driver and its
// children.
struct reset_shared {
  uint32_t due;             // the running input awaits the reset it asked for
  uint64_t current;         // the running input: its index (replay) or hash (libFuzzer)
  uint64_t next;            // replay: the index of the next input to run
  uint64_t runs;            // inputs run, over every child
  uint64_t resets;          // inputs ended by a designed reset
  uint64_t count;           // the entry's own count (answers, say), over every child
  uint64_t count_after;     // the same, from the first designed reset on
  uint64_t runs_after;      // inputs run to their end after the first designed reset
  uint32_t skipped_n;       // libFuzzer: the inputs that ended by a designed reset,
  uint64_t skipped[4096];   // by hash, ended at once when they come again
};

inline reset_shared *reset_state() {
  static reset_shared *s = [] {
    void *p = mmap(nullptr, sizeof(reset_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    return static_cast<reset_shared *>(memset(p, 0, sizeof(reset_shared)));
  }();
  return s;
}

// Said by an entry: true once the running input has asked for a reset that
// the system takes by design (the reset that follows ends the input), false
// again when none came after all.
inline void reset_due(bool due) { reset_state()->due = due; }

inline uint64_t input_hash(const uint8_t *data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace harness

#endif
