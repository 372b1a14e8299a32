// DER reader of the PKCS #8 parser (see der.h).
#include "der.h"

namespace {

// The readers consume header octets one at a time through take, whose length check keeps them
// inside the cursor. A cursor borrows its bytes, so a child found by der_next points into the same
// buffer as its parent. Callers walk a structure with repeated der_next calls, then use der_close
// and der_end to show that no content was left over.
bool take(der_cursor *c, uint8_t *b) {
  if (c->len == 0 || c->len == der_indefinite) return false;
  *b = *c->ptr++;
  --c->len;
  return true;
}

}  // namespace

int der_read_identifier(der_cursor *c, uint32_t *tag) {
  if (c == nullptr || tag == nullptr) return DER_NULL;
  uint8_t id = 0;
  if (!take(c, &id)) return DER_MALFORMED;
  if ((id & 0x1F) == 0x1F) {
    // High tag numbers: one subsequent octet, a second only when the first
    // says more follow, never a third.
    uint8_t b1 = 0, b2 = 0;
    if (!take(c, &b1)) return DER_MALFORMED;
    if ((b1 & 0x80) != 0) {
      if (!take(c, &b2)) return DER_MALFORMED;
      if ((b2 & 0x80) != 0) return DER_MALFORMED;
    }
  }
  // Universal tags lose the constructed bit, so a SEQUENCE octet 0x30 compares as 16.
  switch (id >> 6) {
  case 0: *tag = id & 0x1Fu; break;  // universal
  case 2: *tag = id; break;          // context-specific: the whole octet
  default: *tag = 0; break;          // application, private
  }
  return DER_OK;
}

int der_read_length(der_cursor *c, uint16_t *len) {
  if (c == nullptr || len == nullptr) return DER_NULL;
  uint8_t b = 0;
  if (!take(c, &b)) return DER_MALFORMED;
  if (b < 0x80) {
    *len = b;
    return DER_OK;
  }
  if (b == 0x80) {
    *len = der_indefinite;
    return DER_OK;
  }
  uint32_t octets = b & 0x7Fu;
  if (octets > 2) return DER_MALFORMED;
  uint32_t v = 0;
  for (uint32_t i = 0; i < octets; ++i) {
    if (!take(c, &b)) return DER_MALFORMED;
    // Octets arrive most significant first: 82 01 0A gives 0x01, then 0x010A, or 266.
    v = (v << 8) | b;
  }
  // 0xFFFF is the indefinite mark, so it cannot be a length.
  if (v >= der_indefinite) return DER_MALFORMED;
  *len = static_cast<uint16_t>(v);
  return DER_OK;
}

// The declared length is handed on without comparing it with the bytes left in whole; parse in
// pkcs8.cpp checks it against the full input size.
int der_open_outer(der_cursor *whole, der_cursor *content) {
  if (whole == nullptr || content == nullptr || whole->ptr == nullptr) return DER_NULL;
  uint32_t tag = 0;
  uint16_t len = 0;
  int rc = der_read_identifier(whole, &tag);
  if (rc != DER_OK) return rc;
  if (tag != 16) return DER_TAG;
  rc = der_read_length(whole, &len);
  if (rc != DER_OK) return rc;
  content->ptr = whole->ptr;
  content->len = len;
  return DER_OK;
}

int der_next(der_cursor *parent, der_cursor *child, uint32_t expected, uint32_t *tag) {
  if (parent == nullptr || child == nullptr) return DER_NULL;
  if (parent->len == 0) return DER_EMPTY;
  if (parent->len == 1 || parent->len == der_indefinite) return DER_MALFORMED;
  // The header is read on a copy, so a failure at any later check leaves the parent unmoved.
  der_cursor c = *parent;
  uint32_t t = 0;
  uint16_t len = 0;
  int rc = der_read_identifier(&c, &t);
  if (rc != DER_OK) return rc;
  if (expected != 0 && t != expected) return DER_TAG;
  rc = der_read_length(&c, &len);
  if (rc != DER_OK) return rc;
  // The indefinite form counts as 0xFFFF bytes, more than any parent holds.
  if (len == der_indefinite || len > c.len) return DER_MALFORMED;
  child->ptr = c.ptr;
  child->len = len;
  parent->ptr = c.ptr + len;
  parent->len = static_cast<uint16_t>(c.len - len);
  if (tag != nullptr) *tag = t;
  return DER_OK;
}

// der_next moves the parent just past the child, so a child read to its end stops exactly at the
// parent's position.
int der_close(const der_cursor *parent, const der_cursor *child) {
  if (parent == nullptr || child == nullptr) return DER_NULL;
  return child->len == 0 && child->ptr == parent->ptr ? DER_OK : DER_MALFORMED;
}

int der_end(const der_cursor *c) {
  if (c == nullptr) return DER_NULL;
  return c->len == 0 ? DER_OK : DER_MALFORMED;
}

int der_small_int(der_cursor *parent, uint8_t *value) {
  der_cursor c{};
  int rc = der_next(parent, &c, 2, nullptr);
  if (rc != DER_OK) return rc;
  // One content octet is required: 02 01 00 gives 0, while 02 02 00 01 is refused.
  if (c.len != 1) return DER_MALFORMED;
  *value = c.ptr[0];
  return DER_OK;
}
