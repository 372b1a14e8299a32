// Encoding a message structure into its TLVs, in description order, every
// write bounded by the caller's buffer.
#include <string.h>

#include "nexo_idl_internal.h"

namespace {

struct writer {
  uint8_t *b;
  uint32_t cap;
  uint32_t pos;
  bool put(const void *src, uint64_t n) {
    if (n > cap - pos) return false;
    memcpy(b + pos, src, (size_t)n);
    pos += (uint32_t)n;
    return true;
  }
};

struct source {
  const uint8_t *s;
  uint32_t size;
  bool fits(uint64_t pos, uint64_t bytes) const { return pos + bytes <= size; }
};

constexpr int32_t kShort = NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;

int32_t put_count(writer &w, uint32_t flags, uint32_t count) {
  uint8_t c[4] = {(uint8_t)count, (uint8_t)(count >> 8), 0, 0};
  return w.put(c, nexo_idl_prefix_size(flags)) ? 0 : kShort;
}

// The checked value to put on the wire, in a copy: the structure is the
// caller's and stays as given.
int32_t range_check(const nexo_idl_type_table_object *table, const nexo_idl_element &e, void *value, uint32_t size) {
  if (!(e.flags & NEXO_IDL_FLAG_RANGE_CHECK)) return 0;
  if (!table->range_checks || !table->range_checks[e.range_index]) return NEXO_IDL_LIB_ERR_PARAMETER;
  int32_t r = table->range_checks[e.range_index](value, size);
  return (r == -2 || r > 0) ? NEXO_IDL_LIB_ERR_RANGE_CHECK : 0;
}

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

int32_t encode_element(const nexo_idl_type_table_object *table, const uint8_t **d, const source &s, uint32_t base,
                       writer &w, bool top);

int32_t encode_type(const nexo_idl_type_table_object *table, const uint8_t *d, const source &s, uint32_t base,
                    writer &w) {
  while (*d != NEXO_IDL_TYPE_END) {
    int32_t rc = encode_element(table, &d, s, base, w, false);
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t encode_element(const nexo_idl_type_table_object *table, const uint8_t **d, const source &s, uint32_t base,
                       writer &w, bool top) {
  nexo_idl_element e;
  *d = nexo_idl_parse_element(*d, &e);
  const uint64_t pos = (uint64_t)base + e.offset;
  const bool has_max = (e.flags & NEXO_IDL_FLAG_ARRAY) != 0;

  const nexo_idl_type_table_entry *agg = nullptr;
  const nexo_idl_type_table_object *agg_table = nullptr;
  if (e.type == NEXO_IDL_AGGREGATE) {
    int32_t rc = nexo_idl_resolve_type(table, e.type_ref, &agg, &agg_table);
    if (rc != 0) return rc;
  }
  const uint32_t esize = agg ? agg->c_struct_size : nexo_idl_struct_size(e.type);

  uint32_t count = 1;
  bool prefix = false;
  if (e.type == NEXO_IDL_STRING) {
    if (pos > s.size) return kShort;
    // One byte past the maximum is enough to know the string is too long.
    uint64_t scan = s.size - pos;
    if (has_max && scan > (uint64_t)e.max + 1) scan = (uint64_t)e.max + 1;
    const void *z = memchr(s.s + pos, 0, (size_t)scan);
    if (!z) return (has_max && scan == (uint64_t)e.max + 1) ? NEXO_IDL_LIB_ERR_EXCEEDS_MAX : kShort;
    count = (uint32_t)(static_cast<const uint8_t *>(z) - (s.s + pos));
    prefix = !top;
  } else if (e.flags & NEXO_IDL_FLAG_ZERO_TERMINATED) {
    for (count = 0;; count++) {
      const uint64_t at = pos + (uint64_t)count * esize;
      if (!s.fits(at, esize)) return kShort;
      if (all_zero(s.s + at, esize)) break;
      if (has_max && count == e.max) return NEXO_IDL_LIB_ERR_EXCEEDS_MAX;
    }
    prefix = true;
  } else if (e.flags & NEXO_IDL_FLAG_VARIABLE) {
    if (pos < e.count_distance || !s.fits(pos - e.count_distance, 4)) return kShort;
    memcpy(&count, s.s + (pos - e.count_distance), 4);
    if (has_max && count > e.max) return NEXO_IDL_LIB_ERR_EXCEEDS_MAX;
    prefix = !(e.flags & (NEXO_IDL_FLAG_COUNT_FROM_STRUCT | NEXO_IDL_FLAG_REST_OF_TLV));
  } else if (has_max) {
    count = e.max;
  }
  if (prefix) {
    int32_t rc = put_count(w, e.flags, count);
    if (rc != 0) return rc;
  }
  if (e.flags & NEXO_IDL_FLAG_COUNT_ONLY) return 0;

  switch (e.type) {
  case NEXO_IDL_GENERIC_1_BYTE:
  case NEXO_IDL_GENERIC_2_BYTE:
  case NEXO_IDL_GENERIC_4_BYTE:
  case NEXO_IDL_GENERIC_8_BYTE:
  case NEXO_IDL_1_BYTE_ENUM:
  case NEXO_IDL_2_BYTE_ENUM: {
    if (!s.fits(pos, (uint64_t)count * esize)) return kShort;
    const uint32_t wsize = nexo_idl_wire_size(e.type);
    if (!(e.flags & NEXO_IDL_FLAG_RANGE_CHECK) && wsize == esize) {
      if (!w.put(s.s + pos, (uint64_t)count * esize)) return kShort;
      break;
    }
    for (uint32_t i = 0; i < count; i++) {
      uint8_t v[8];
      memcpy(v, s.s + pos + (uint64_t)i * esize, esize);
      int32_t rc = range_check(table, e, v, esize);
      if (rc != 0) return rc;
      // Types 4 and 5 travel as the low bytes of their 32-bit value.
      if (!w.put(v, wsize)) return kShort;
    }
    break;
  }
  case NEXO_IDL_STRING:
    if (!w.put(s.s + pos, count)) return kShort;
    break;
  default:
    if (!s.fits(pos, (uint64_t)count * esize)) return kShort;
    for (uint32_t i = 0; i < count; i++) {
      int32_t rc = encode_type(agg_table, agg->description, s, (uint32_t)(pos + (uint64_t)i * esize), w);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

int32_t nexo_idl_message_encode(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                const void *c_struct, uint32_t c_struct_len, void *buf, uint32_t buf_size,
                                uint32_t *encoded_len) {
  if (!service || kind > NEXO_IDL_INDICATION || !encoded_len || (!buf && buf_size) ||
      (!c_struct && c_struct_len)) {
    return NEXO_IDL_LIB_ERR_PARAMETER;
  }
  *encoded_len = 0;
  nexo_idl_found_message f;
  int32_t rc = nexo_idl_find_message(service, kind, message_id, &f);
  if (rc != 0) return rc;
  const uint32_t size = f.message->c_struct_size;
  if (c_struct_len < size) return NEXO_IDL_LIB_ERR_ARG_TOO_LONG;
  if (size == 0 || buf_size == 0 || !f.message->description) return 0;

  const source s{static_cast<const uint8_t *>(c_struct), size};
  writer w{static_cast<uint8_t *>(buf), buf_size, 0};
  for (const uint8_t *d = f.message->description;;) {
    nexo_idl_tlv_entry entry;
    const uint8_t *next = nexo_idl_parse_tlv_entry(d, &entry);
    bool present = true;
    if (entry.optional) {
      nexo_idl_element e;
      nexo_idl_parse_element(entry.element, &e);
      if (e.offset < entry.valid_distance || !s.fits(e.offset - entry.valid_distance, 1)) return kShort;
      present = s.s[e.offset - entry.valid_distance] != 0;
    }
    if (present) {
      if (w.cap - w.pos < 3) return NEXO_IDL_LIB_ERR_ARG_TOO_LONG;
      const uint32_t header = w.pos;
      w.pos += 3;
      const uint8_t *el = entry.element;
      rc = encode_element(f.table, &el, s, 0, w, true);
      if (rc != 0) return rc;
      const uint32_t len = w.pos - header - 3;
      if (len > 0xFFFF) return kShort;
      w.b[header] = entry.type;
      w.b[header + 1] = (uint8_t)len;
      w.b[header + 2] = (uint8_t)(len >> 8);
    }
    if (entry.last) break;
    d = next;
  }
  *encoded_len = w.pos;
  return 0;
}
