// A small DER tag-length reader over a bounded cursor; nothing is read
// outside the bytes the cursor was given.
#pragma once
#include <stdint.h>

struct der_cursor {
  const uint8_t *ptr;
  uint16_t len;  // bytes left; 0xFFFF marks the indefinite form
};

enum der_status : int { DER_OK = 0, DER_TAG = 1, DER_EMPTY = 2, DER_MALFORMED = 3, DER_NULL = 4 };

constexpr uint16_t der_indefinite = 0xFFFF;

int der_read_identifier(der_cursor *c, uint32_t *tag);
int der_read_length(der_cursor *c, uint16_t *len);
int der_open_outer(der_cursor *whole, der_cursor *content);
// The next element of parent; expected 0 takes any tag. On a tag mismatch
// the parent is left where it was.
int der_next(der_cursor *parent, der_cursor *child, uint32_t expected, uint32_t *tag);
int der_close(const der_cursor *parent, const der_cursor *child);
int der_end(const der_cursor *c);
int der_small_int(der_cursor *parent, uint8_t *value);
