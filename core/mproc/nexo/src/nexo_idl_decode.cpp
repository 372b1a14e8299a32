// Decoding a message's TLVs into its structure. The TLVs come from the
// modem: every length and count is checked against the bytes received and
// against the structure before anything is read or written.
#include <string.h>

#include "nexo_idl_internal.h"

namespace {

// The bytes of one TLV's value still to decode.
struct wire {
  const uint8_t *p;
  uint32_t left;
};

// The structure being filled: positions are offsets into it, so that no
// pointer is ever formed outside it.
struct target {
  uint8_t *s;
  uint32_t size;
  bool fits(uint64_t pos, uint64_t bytes) const { return pos + bytes <= size; }
};

int32_t read_count(wire &w, uint32_t flags, uint32_t *count) {
  uint32_t n = nexo_idl_prefix_size(flags);
  if (w.left < n) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
  // A 32-bit count's upper half is ignored on receipt.
  *count = n == 1 ? w.p[0] : (uint32_t)w.p[0] | (uint32_t)w.p[1] << 8;
  w.p += n;
  w.left -= n;
  return 0;
}

// -2 from a range check marks the enclosing optional TLV absent; a
// positive answer aborts.
int32_t range_check(const nexo_idl_type_table_object *table, const nexo_idl_element &e, void *value, uint32_t size,
                    bool *drop) {
  if (!(e.flags & NEXO_IDL_FLAG_RANGE_CHECK)) return 0;
  if (!table->range_checks || !table->range_checks[e.range_index]) return NEXO_IDL_LIB_ERR_PARAMETER;
  int32_t r = table->range_checks[e.range_index](value, size);
  if (r == -2) *drop = true;
  return r > 0 ? r : 0;
}

int32_t decode_element(const nexo_idl_type_table_object *table, const uint8_t **d, const target &t, uint32_t base,
                       wire &w, bool top, uint32_t valid_distance, bool *drop);

int32_t decode_type(const nexo_idl_type_table_object *table, const uint8_t *d, const target &t, uint32_t base,
                    wire &w, bool *drop) {
  while (*d != NEXO_IDL_TYPE_END) {
    int32_t rc = decode_element(table, &d, t, base, w, false, 0, drop);
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t decode_element(const nexo_idl_type_table_object *table, const uint8_t **d, const target &t, uint32_t base,
                       wire &w, bool top, uint32_t valid_distance, bool *drop) {
  nexo_idl_element e;
  *d = nexo_idl_parse_element(*d, &e);
  const uint64_t pos = (uint64_t)base + e.offset;
  if (valid_distance) {
    if (pos < valid_distance || !t.fits(pos - valid_distance, 1)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    t.s[pos - valid_distance] = 1;
  }

  const nexo_idl_type_table_entry *agg = nullptr;
  const nexo_idl_type_table_object *agg_table = nullptr;
  if (e.type == NEXO_IDL_AGGREGATE) {
    int32_t rc = nexo_idl_resolve_type(table, e.type_ref, &agg, &agg_table);
    if (rc != 0) return rc;
  }
  const uint32_t esize = agg ? agg->c_struct_size : nexo_idl_struct_size(e.type);

  uint32_t count = 1;
  bool open_ended = false; // an aggregate array that takes the rest of the TLV
  if (e.type == NEXO_IDL_STRING) {
    if (top) {
      count = w.left;
    } else {
      int32_t rc = read_count(w, e.flags, &count);
      if (rc != 0) return rc;
    }
  } else if (nexo_idl_is_variable(e)) {
    if (e.flags & NEXO_IDL_FLAG_COUNT_FROM_STRUCT) {
      if (pos < e.count_distance || !t.fits(pos - e.count_distance, 4)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
      memcpy(&count, t.s + (pos - e.count_distance), 4);
    } else if (e.flags & NEXO_IDL_FLAG_REST_OF_TLV) {
      if (agg) open_ended = true;
      else count = w.left / nexo_idl_wire_size(e.type);
    } else {
      int32_t rc = read_count(w, e.flags, &count);
      if (rc != 0) return rc;
    }
  } else if (e.flags & NEXO_IDL_FLAG_ARRAY) {
    count = e.max;
  }
  if ((e.flags & NEXO_IDL_FLAG_ARRAY) && count > e.max) return NEXO_IDL_LIB_ERR_EXCEEDS_MAX;

  auto store_count = [&](uint32_t n) -> int32_t {
    if (!e.has_count_field || (e.flags & NEXO_IDL_FLAG_COUNT_FROM_STRUCT)) return 0;
    if (pos < e.count_distance || !t.fits(pos - e.count_distance, 4)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    memcpy(t.s + (pos - e.count_distance), &n, 4);
    return 0;
  };
  if (!open_ended) {
    int32_t rc = store_count(count);
    if (rc != 0) return rc;
  }
  if (e.flags & NEXO_IDL_FLAG_COUNT_ONLY) return 0;

  switch (e.type) {
  case NEXO_IDL_GENERIC_1_BYTE:
  case NEXO_IDL_GENERIC_2_BYTE:
  case NEXO_IDL_GENERIC_4_BYTE:
  case NEXO_IDL_GENERIC_8_BYTE: {
    const uint64_t bytes = (uint64_t)count * esize;
    if (bytes > w.left || !t.fits(pos, bytes)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    memcpy(t.s + pos, w.p, (size_t)bytes);
    w.p += bytes;
    w.left -= (uint32_t)bytes;
    for (uint32_t i = 0; i < count; i++) {
      int32_t rc = range_check(table, e, t.s + pos + (uint64_t)i * esize, esize, drop);
      if (rc != 0) return rc;
    }
    break;
  }
  case NEXO_IDL_1_BYTE_ENUM:
  case NEXO_IDL_2_BYTE_ENUM: {
    const uint32_t wsize = nexo_idl_wire_size(e.type);
    if ((uint64_t)count * wsize > w.left || !t.fits(pos, (uint64_t)count * 4)) {
      return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    }
    for (uint32_t i = 0; i < count; i++) {
      uint32_t v = wsize == 1 ? w.p[0] : (uint32_t)w.p[0] | (uint32_t)w.p[1] << 8;
      if (!(e.flags & NEXO_IDL_FLAG_UNSIGNED)) v = wsize == 1 ? (uint32_t)(int32_t)(int8_t)v : (uint32_t)(int32_t)(int16_t)v;
      w.p += wsize;
      w.left -= wsize;
      memcpy(t.s + pos + (uint64_t)i * 4, &v, 4);
      int32_t rc = range_check(table, e, t.s + pos + (uint64_t)i * 4, 4, drop);
      if (rc != 0) return rc;
    }
    break;
  }
  case NEXO_IDL_STRING:
    if (count > w.left || !t.fits(pos, (uint64_t)count + 1)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    memcpy(t.s + pos, w.p, count);
    t.s[pos + count] = 0;
    w.p += count;
    w.left -= count;
    break;
  default: { // aggregate
    if (open_ended) {
      count = 0;
      while (w.left > 0) {
        if ((e.flags & NEXO_IDL_FLAG_ARRAY) && count >= e.max) return NEXO_IDL_LIB_ERR_EXCEEDS_MAX;
        const uint64_t at = pos + (uint64_t)count * esize;
        if (!t.fits(at, esize)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
        int32_t rc = decode_type(agg_table, agg->description, t, (uint32_t)at, w, drop);
        if (rc != 0) return rc;
        count++;
      }
      int32_t rc = store_count(count);
      if (rc != 0) return rc;
      break;
    }
    if (!t.fits(pos, (uint64_t)count * esize)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    for (uint32_t i = 0; i < count; i++) {
      int32_t rc = decode_type(agg_table, agg->description, t, (uint32_t)(pos + (uint64_t)i * esize), w, drop);
      if (rc != 0) return rc;
    }
  }
  }
  if (e.flags & NEXO_IDL_FLAG_ZERO_TERMINATED) {
    const uint64_t end = pos + (uint64_t)count * esize;
    if (!t.fits(end, 1)) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    t.s[end] = 0;
  }
  return 0;
}

// The entry of a TLV type in a message description, or null.
const uint8_t *find_entry(const uint8_t *desc, uint8_t type, nexo_idl_tlv_entry *out) {
  if (!desc) return nullptr;
  for (const uint8_t *d = desc;;) {
    nexo_idl_tlv_entry t;
    const uint8_t *next = nexo_idl_parse_tlv_entry(d, &t);
    if (t.type == type) {
      *out = t;
      return d;
    }
    if (t.last) return nullptr;
    d = next;
  }
}

}  // namespace

int32_t nexo_idl_message_decode(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_struct_len) {
  if (!service || kind > NEXO_IDL_INDICATION || (!buf && buf_len) || (!c_struct && c_struct_len)) {
    return NEXO_IDL_LIB_ERR_PARAMETER;
  }
  nexo_idl_found_message f;
  int32_t rc = nexo_idl_find_message(service, kind, message_id, &f);
  if (rc != 0) return rc;
  const uint32_t size = f.message->c_struct_size;
  if (c_struct_len < size) return NEXO_IDL_LIB_ERR_ARG_TOO_LONG;
  const target t{static_cast<uint8_t *>(c_struct), size};
  if (size) memset(t.s, 0, size);

  bool seen[256] = {};
  int result_low = -1;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  uint32_t left = buf_len;
  while (left > 0) {
    if (left < 3) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    const uint8_t type = p[0];
    const uint32_t len = (uint32_t)p[1] | (uint32_t)p[2] << 8;
    p += 3;
    left -= 3;
    if (len > left) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
    nexo_idl_tlv_entry entry;
    if (find_entry(f.message->description, type, &entry)) {
      if (seen[type]) return NEXO_IDL_LIB_ERR_DUPLICATE_TLV;
      seen[type] = true;
      wire w{p, len};
      bool drop = false;
      const uint8_t *d = entry.element;
      rc = decode_element(f.table, &d, t, 0, w, true, entry.valid_distance, &drop);
      if (rc != 0) return rc;
      if (w.left != 0) return NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY;
      if (drop) {
        // A refused value makes its TLV absent.
        nexo_idl_element e;
        nexo_idl_parse_element(entry.element, &e);
        if (entry.optional) t.s[e.offset - entry.valid_distance] = 0;
        else seen[type] = false;
      }
      if (kind == NEXO_IDL_RESPONSE && type == NEXO_RESULT_TLV_TYPE && len > 0) result_low = p[0];
    } else if (type < 0x10) {
      return NEXO_IDL_LIB_ERR_UNKNOWN_MANDATORY_TLV;
    }
    p += len;
    left -= len;
  }

  // A failed response may leave out what a successful one must carry.
  if (result_low > 0 || !f.message->description) return 0;
  for (const uint8_t *d = f.message->description;;) {
    nexo_idl_tlv_entry entry;
    d = nexo_idl_parse_tlv_entry(d, &entry);
    if (!entry.optional && !seen[entry.type]) return NEXO_IDL_LIB_ERR_MISSING_TLV;
    if (entry.last) return 0;
  }
}
