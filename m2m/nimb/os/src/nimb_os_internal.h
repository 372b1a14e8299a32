// What the nimb OS layer's object kinds share: the attribute object and the
// variadic setter that fills it, and the names that records keep.
#ifndef NIMB_OS_INTERNAL_H
#define NIMB_OS_INTERNAL_H

#include <stdarg.h>
#include <string.h>

#include "nimb_os.h"

// One attribute record serves every kind; items are indexed by command.
struct nimb_os_attr_record {
  uint32_t magic;
  uint32_t item[11];
  uint8_t set[11];  // the item was given
  uint8_t made_by_setter;
};

namespace nimb_os {

constexpr uint32_t kMaxCommand = 10;

// What a kind's setter answers for its handle and memory faults.
struct attr_kind {
  uint32_t magic;
  uint32_t null_result;     // no attribute where one is needed
  uint32_t wrong_result;    // another magic, an unknown command
  uint32_t no_memory;       // the create command found no memory
  uint32_t delete_trailing; // pairs after a delete
  uint32_t highest_command; // commands above it are unknown
  // Checks and stores one item; returns 0 or the error to record.
  uint32_t (*store)(nimb_os_attr_record *attr, uint32_t command, uint32_t value);
};

uint32_t attr_apply(const attr_kind &kind, nimb_os_attr_t *attr, uint32_t count, va_list ap);

// An attribute handle holding an attribute of the kind: 0, or the kind's
// null or wrong result.
inline uint32_t attr_check(const attr_kind &kind, nimb_os_attr_t *attr) {
  if (!attr || !*attr) return kind.null_result;
  return (*attr)->magic == kind.magic ? 0 : kind.wrong_result;
}

// A successful creation consumes the attribute object.
void attr_consume(nimb_os_attr_t *attr);

// Names as getItem gives them: with a length, copied (zero-filled when the
// name is shorter), else the name's address in the out word.
uint32_t copy_name(const char *name, void *out, uint32_t length);

inline void store_word(void *out, uint32_t value) { memcpy(out, &value, sizeof value); }

}  // namespace nimb_os

#endif
