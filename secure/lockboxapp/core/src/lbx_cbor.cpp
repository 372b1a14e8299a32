// The CBOR decoder, the key-parameter reader and the encoder of lockboxapp.
// Strings are never copied: items point into the caller's input.
#include "lbx_cbor.h"

#include <cstring>

#include "lbx_tags.h"
#include "lockboxapp.h"

namespace {

constexpr uint8_t kMajorUint = 0, kMajorNeg = 1, kMajorBytes = 2, kMajorText = 3, kMajorArray = 4, kMajorMap = 5,
                  kMajorTag = 6, kMajorSimple = 7;

// Hands out a pointer to the next n bytes and moves past them. The first test keeps len - off from
// wrapping, and comparing n with the bytes left avoids an off + n that could overflow. A short
// read sets d->error, which lbx_cbor_truncated reports later.
bool take(lbx_cbor_decoder *d, uint32_t n, const uint8_t **p) {
  if (d->off > d->len || d->len - d->off < n) {
    d->error = 1;
    return false;
  }
  *p = d->in + d->off;
  d->off += n;
  return true;
}

// The initial byte and its argument.
int32_t read_head(lbx_cbor_decoder *d, uint8_t *major, uint8_t *ai, uint64_t *arg) {
  const uint8_t *p;
  if (!take(d, 1, &p)) return LBX_CBOR_ERR_END;
  *major = p[0] >> 5;
  *ai = p[0] & 31;
  // Arguments below 24 sit in the initial byte itself. Codes 24 to 27 announce 1, 2, 4 or 8
  // further bytes, most significant first: 0x19 0x01 0xF4 has major 0 and code 25, so n is 2 and
  // the argument is 500.
  if (*ai < 24) {
    *arg = *ai;
    return 0;
  }
  // Codes 28 to 31 stop here, so indefinite lengths (31) are refused and every container that gets
  // through has a known count.
  if (*ai > 27) return LBX_CBOR_ERR_UNSUPPORTED;
  uint32_t n = 1u << (*ai - 24);
  if (!take(d, n, &p)) return LBX_CBOR_ERR_END;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  *arg = v;
  return 0;
}

// One item without tags (major type 6 answers a tag mark with the number).
int32_t decode_plain(lbx_cbor_decoder *d, lbx_cbor_item *it, uint64_t *tag_number) {
  uint8_t major, ai;
  uint64_t arg;
  int32_t r = read_head(d, &major, &ai, &arg);
  if (r) return r;
  std::memset(&it->value, 0, sizeof it->value);
  switch (major) {
  case kMajorUint:
    // The bits are stored in value.i either way. LBX_CBOR_UINT tells the caller that the number is
    // 2^63 or more and has to be read back as unsigned.
    it->dataType = arg < (1ull << 63) ? LBX_CBOR_INT : LBX_CBOR_UINT;
    it->value.i = static_cast<int64_t>(arg);
    return 0;
  case kMajorNeg:
    // CBOR stores a negative n as -1 - n, so argument 499 stands for -500. The largest argument
    // let through, 2^63 - 1, gives exactly the smallest int64_t.
    if (arg >= (1ull << 63)) return LBX_CBOR_ERR_INT_OVERFLOW;
    it->dataType = LBX_CBOR_INT;
    it->value.i = -1 - static_cast<int64_t>(arg);
    return 0;
  case kMajorBytes:
  case kMajorText: {
    // take counts in 32 bits. Without this test the cast below would cut a huge length down to a
    // small one that might fit the input.
    if (arg > 0xFFFFFFFFu) {
      d->error = 1;
      return LBX_CBOR_ERR_END;
    }
    const uint8_t *p;
    if (!take(d, static_cast<uint32_t>(arg), &p)) return LBX_CBOR_ERR_END;
    it->dataType = major == kMajorBytes ? LBX_CBOR_BYTES : LBX_CBOR_TEXT;
    it->value.ptr = p;
    it->value.len = static_cast<uint32_t>(arg);
    return 0;
  }
  case kMajorArray:
  case kMajorMap:
    // The count is kept in 16 bits. It isn't compared with the input left, so a container that
    // promises too much is noticed when its entries run out.
    if (arg >= 65536) return LBX_CBOR_ERR_TOO_MANY;
    it->dataType = major == kMajorArray ? LBX_CBOR_ARRAY : LBX_CBOR_MAP;
    it->value.count = static_cast<uint16_t>(arg);
    return 0;
  case kMajorTag:
    it->dataType = LBX_CBOR_TAG_MARK;
    *tag_number = arg;
    return 0;
  case kMajorSimple:
  default:
    // For codes 20 to 23 the code itself becomes the item type, so the matching LBX_CBOR_
    // constants must keep these numbers.
    if (ai >= 20 && ai <= 23) {
      it->dataType = ai;
      return 0;
    }
    if (ai == 24 && arg < 32) return LBX_CBOR_ERR_BAD_SIMPLE;
    it->dataType = LBX_CBOR_SIMPLE;
    it->value.i = static_cast<uint8_t>(arg);
    return 0;
  }
}

// One item with the tags in front of it folded into its tag bits.
int32_t decode_item(lbx_cbor_decoder *d, lbx_cbor_item *it) {
  uint64_t bits = 0;
  for (;;) {
    uint64_t number = 0;
    int32_t r = decode_plain(d, it, &number);
    if (r) return r;
    if (it->dataType != LBX_CBOR_TAG_MARK) break;
    if (number <= 62) bits |= 1ull << number;
    else if (number == 55799) bits |= 1ull << 63;
  }
  it->tagBits = bits;
  const uint64_t dates = bits & 0xF;
  if (dates == 0) return 0;
  if (dates == 1 && it->dataType == LBX_CBOR_TEXT) {
    it->dataType = LBX_CBOR_DATE_STRING;
  } else if (dates == 2 && (it->dataType == LBX_CBOR_INT || it->dataType == LBX_CBOR_UINT)) {
    if (it->dataType == LBX_CBOR_UINT) return LBX_CBOR_ERR_DATE_OVERFLOW;
    it->dataType = LBX_CBOR_DATE_EPOCH;
  } else if ((dates == 4 || dates == 8) && it->dataType == LBX_CBOR_BYTES) {
    it->dataType = dates == 4 ? LBX_CBOR_POSBIGNUM : LBX_CBOR_NEGBIGNUM;
  } else {
    return LBX_CBOR_ERR_BAD_TAG_CONTENT;
  }
  return 0;
}

// Mode 0 takes integer, byte string and text keys, and mode 1 text alone. Mode 2 doesn't get here,
// because lbx_cbor_next doesn't pair keys with values in that mode.
bool key_allowed(uint8_t mode, uint8_t type) {
  if (type == LBX_CBOR_TEXT) return true;
  return mode == 0 && (type == LBX_CBOR_INT || type == LBX_CBOR_UINT || type == LBX_CBOR_BYTES);
}

}  // namespace

void lbx_cbor_init(lbx_cbor_decoder *d, const void *in, uint32_t len, uint8_t mode) {
  std::memset(d, 0, sizeof *d);
  d->in = static_cast<const uint8_t *>(in);
  // A null input becomes an empty one, so lbx_cbor_next answers LBX_CBOR_ERR_END without touching
  // the pointer.
  d->len = in ? len : 0;
  d->check = kLbxCborCheck;
  d->mode = mode;
}

// LBX_CBOR_ERR_END covers both a finished input and one cut short. This tells them apart: either a
// read ran past the end or a container still waits for entries.
bool lbx_cbor_truncated(const lbx_cbor_decoder *d) { return d->error != 0 || d->depth != 0; }

// Returns one item per call, containers before their content, with a map entry's key folded into
// the label of its value. The caller's item is written on success alone, though the read position
// may have moved on failure.
int32_t lbx_cbor_next(lbx_cbor_decoder *d, lbx_cbor_item *item) {
  if (d->check != kLbxCborCheck || d->off >= d->len) return LBX_CBOR_ERR_END;
  lbx_cbor_item it{};
  int32_t r = decode_item(d, &it);
  if (r) return r;
  if (d->depth > 0 && d->levels[d->depth].type == LBX_CBOR_MAP && d->mode != 2) {
    // The key is read first, so it is saved before the second decode_item overwrites the item with
    // the value.
    lbx_cbor_item key = it;
    if (d->off >= d->len) {
      d->error = 1;  // a key without its value
      return LBX_CBOR_ERR_END;
    }
    r = decode_item(d, &it);
    if (r) return r;
    if (!key_allowed(d->mode, key.dataType)) return LBX_CBOR_ERR_MAP_LABEL;
    it.label = key.value;
    it.labelType = key.dataType;
  }
  it.nestingLevel = d->depth;
  // An empty container has no entries to wait for, so it opens no level and counts as a finished
  // entry of its parent. levels[0] stays unused, as depth 0 means top level.
  if ((it.dataType == LBX_CBOR_ARRAY || it.dataType == LBX_CBOR_MAP) && it.value.count != 0) {
    if (d->depth + 1u >= kLbxCborLevels) return LBX_CBOR_ERR_NESTING;
    ++d->depth;
    d->levels[d->depth].remaining = it.value.count;
    d->levels[d->depth].type = it.dataType;
  } else {
    // The item closes every container it was the last entry of.
    while (d->depth > 0) {
      if (--d->levels[d->depth].remaining != 0) break;
      --d->depth;
    }
  }
  *item = it;
  return 0;
}

const uint8_t *lbx_param_bytes(const lbx_param *p) { return p->bytes ? p->bytes : p->int_bytes; }

// Turns the next scalar into a parameter. Containers are passed over but their integer label is
// remembered, so a repeated tag written as label: [2, 3] comes out as two parameters with the same
// tag, one per call.
int32_t lbx_cbor_next_param(lbx_cbor_decoder *d, lbx_param *p) {
  lbx_cbor_item it;
  for (;;) {
    int32_t r = lbx_cbor_next(d, &it);
    if (r) return r;
    if (it.labelType == LBX_CBOR_INT || it.labelType == LBX_CBOR_UINT) {
      d->last_labelled = it;
      d->have_last_labelled = 1;
    }
    const uint8_t t = it.dataType;
    if (t == LBX_CBOR_INT || t == LBX_CBOR_UINT || t == LBX_CBOR_BYTES || t == LBX_CBOR_TEXT ||
        t == LBX_CBOR_FALSE || t == LBX_CBOR_TRUE)
      break;
  }
  if (!d->have_last_labelled) return LBX_CBOR_ERR_NO_LABEL;
  std::memset(p, 0, sizeof *p);
  const lbx_cbor_item &l = d->last_labelled;
  const uint32_t tag = lbx_label_to_tag(static_cast<uint64_t>(l.label.i));
  if (tag == 0) return LBX_ERROR_INVALID_TAG;
  p->tag = tag;
  switch (lbx_tag_class_of(tag)) {
  case LBX_CLASS_ENUM:
  case LBX_CLASS_ENUM_REP:
    // The value is checked at its full 64 bits before it is narrowed, so a large number can't pass
    // as a small one after the cast.
    if (it.dataType != LBX_CBOR_INT || !lbx_tag_value_allowed(tag, it.value.i)) return LBX_ERROR_INVALID_TAG;
    p->u = static_cast<uint32_t>(it.value.i);
    return 0;
  case LBX_CLASS_UINT:
    // Out of range counts as given, with the value 0.
    if (it.dataType == LBX_CBOR_INT && it.value.i >= 0 && it.value.i <= 0x7FFFFFFF) p->u = static_cast<uint32_t>(it.value.i);
    return 0;
  case LBX_CLASS_ULONG:
  case LBX_CLASS_ULONG_REP:
    if (it.dataType == LBX_CBOR_INT) p->u = static_cast<uint64_t>(it.value.i);
    return 0;
  case LBX_CLASS_BOOL:
    if (it.dataType == LBX_CBOR_FALSE) p->u = 0;
    else if (it.dataType == LBX_CBOR_TRUE) p->u = 1;
    else return LBX_ERROR_INVALID_ARGUMENT;
    return 0;
  case LBX_CLASS_BYTES:
    if (it.dataType == LBX_CBOR_BYTES || it.dataType == LBX_CBOR_TEXT) {
      p->bytes = it.value.ptr;
      p->bytes_len = it.value.len;
    } else if (it.dataType == LBX_CBOR_INT || it.dataType == LBX_CBOR_UINT) {
      // An integer given for a byte tag becomes eight bytes, lowest first: 258 gives 02 01 and six
      // zeros. p->bytes stays null and lbx_param_bytes picks int_bytes, so a copied lbx_param
      // doesn't point into the old one.
      const uint64_t v = static_cast<uint64_t>(it.value.i);
      for (int i = 0; i < 8; ++i) p->int_bytes[i] = static_cast<uint8_t>(v >> (8 * i));
      p->bytes_len = 8;
    } else {
      return LBX_ERROR_INVALID_TAG;
    }
    return 0;
  default: return LBX_ERROR_INVALID_TAG;
  }
}

// The encoder.

namespace {

uint32_t head_size(uint64_t arg) {
  if (arg < 24) return 1;
  if (arg <= 0xFF) return 2;
  if (arg <= 0xFFFF) return 3;
  if (arg <= 0xFFFFFFFFu) return 5;
  return 9;
}

void put_head(uint8_t *p, uint8_t major, uint64_t arg) {
  const uint32_t n = head_size(arg);
  // Indexed by the size from head_size: 2, 3, 5 and 9 bytes map to codes 24 to 27. The zeros are
  // sizes that don't occur.
  const uint8_t ai[] = {0, 0, 24, 25, 0, 26, 0, 0, 0, 27};
  if (n == 1) {
    p[0] = static_cast<uint8_t>(major << 5 | arg);
    return;
  }
  p[0] = static_cast<uint8_t>(major << 5 | ai[n]);
  for (uint32_t i = 1; i < n; ++i) p[i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
}

bool write_head(lbx_cbor_encoder *e, uint8_t major, uint64_t arg) {
  const uint32_t n = head_size(arg);
  if (e->capacity - e->used < n) {
    e->error = LBX_CBOR_ENC_BUFFER_TOO_SMALL;
    return false;
  }
  put_head(e->out + e->used, major, arg);
  e->used += n;
  return true;
}

bool write_int(lbx_cbor_encoder *e, int64_t v) {
  // -1 - v can't overflow, even for the smallest int64_t, which a plain negation would.
  return v >= 0 ? write_head(e, kMajorUint, static_cast<uint64_t>(v))
                : write_head(e, kMajorNeg, static_cast<uint64_t>(-1 - v));
}

// Counts the item in its container and writes its label.
bool begin_item(lbx_cbor_encoder *e, int64_t label) {
  if (e->error) return false;
  if (e->depth > 0) {
    lbx_cbor_open &o = e->open[e->depth - 1];
    if (o.items >= 65534) {
      e->error = LBX_CBOR_ENC_TOO_MANY;
      return false;
    }
    ++o.items;
  }
  return label < 0 || write_int(e, label);
}

void open_container(lbx_cbor_encoder *e, int64_t label, uint8_t major) {
  if (!begin_item(e, label)) return;
  if (e->depth >= sizeof e->open / sizeof e->open[0]) {
    e->error = LBX_CBOR_ENC_NESTING;
    return;
  }
  // No head is written yet, only the place where it will go, just after the label.
  e->open[e->depth++] = lbx_cbor_open{e->used, 0, major};
}

}  // namespace

void lbx_cbor_enc_init(lbx_cbor_encoder *e, void *out, uint32_t capacity) {
  std::memset(e, 0, sizeof *e);
  e->out = static_cast<uint8_t *>(out);
  e->capacity = out ? capacity : 0;
}

void lbx_cbor_enc_open_map(lbx_cbor_encoder *e, int64_t label) { open_container(e, label, kMajorMap); }
void lbx_cbor_enc_open_array(lbx_cbor_encoder *e, int64_t label) { open_container(e, label, kMajorArray); }

void lbx_cbor_enc_int(lbx_cbor_encoder *e, int64_t label, int64_t value) {
  if (begin_item(e, label)) write_int(e, value);
}

void lbx_cbor_enc_bytes(lbx_cbor_encoder *e, int64_t label, const void *data, uint32_t len) {
  if (!begin_item(e, label) || !write_head(e, kMajorBytes, len)) return;
  if (e->capacity - e->used < len) {
    e->error = LBX_CBOR_ENC_BUFFER_TOO_SMALL;
    return;
  }
  // Skipping the copy for length 0 lets data be null for an empty string.
  if (len) std::memcpy(e->out + e->used, data, len);
  e->used += len;
}

void lbx_cbor_enc_close(lbx_cbor_encoder *e) {
  if (e->error) return;
  if (e->depth == 0) {
    e->error = LBX_CBOR_ENC_CLOSE_NOTHING;
    return;
  }
  // The head goes in front of the content now that its count is known.
  const lbx_cbor_open o = e->open[--e->depth];
  const uint32_t n = head_size(o.items);
  if (e->capacity - e->used < n) {
    e->error = LBX_CBOR_ENC_BUFFER_TOO_SMALL;
    return;
  }
  // Content slides up by the size of the head. With content at 10 to 12 and two items in an array,
  // the bytes move to 11 to 13 and 0x82 goes to 10. The ranges overlap, hence memmove. Outer
  // containers start at or before this point, so their saved starts stay right.
  std::memmove(e->out + o.start + n, e->out + o.start, e->used - o.start);
  put_head(e->out + o.start, o.major, o.items);
  e->used += n;
}

// A container left open is an error too, since its head is missing from the output. On any error
// the length is 0, so a partial encoding isn't taken for a result.
int32_t lbx_cbor_enc_finish(lbx_cbor_encoder *e, uint32_t *length) {
  if (!e->error && e->depth != 0) e->error = LBX_CBOR_ENC_OPEN;
  *length = e->error ? 0 : e->used;
  return e->error;
}
