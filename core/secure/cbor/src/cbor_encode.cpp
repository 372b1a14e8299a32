// The CBOR encoder. Every byte goes through one insertion that checks the
// room first, so a failed insertion never writes past the buffer.
#include "cbor_encode.h"

#include <string.h>

namespace {

// Builds CBOR by appending at the end of the buffer or by inserting a container's head in front of
// its finished contents. The public calls go through prefix for label and tag, then head or string
// for the item, and end in insert, the one place that writes to the buffer. The current level
// counts the items added, and closing turns that count into the head. Encoding errors go to the
// context's error and lack of room to the buffer's err; both last until the next CBOREncode_Init.
void insert(cbor_out_buf *o, uint32_t pos, const void *data, uint32_t n) {
  if (o->err) return;
  // The room is compared by subtraction, after len has been checked against size, so neither a
  // wrapped difference nor an overflowing len + n can pass the test.
  if (o->magic != CBOR_OUT_BUF_MAGIC || o->len > o->size || o->size - o->len < n || pos > o->len) {
    o->err = 1;
    return;
  }
  // The ranges can overlap, hence memmove. When appending, pos equals len and nothing moves.
  memmove(o->buf + pos + n, o->buf + pos, o->len - pos);
  if (n) memcpy(o->buf + pos, data, n);
  o->len += n;
}

// A head of major type m with argument v, at least min_bytes of argument
// (4 or 8 for floats).
void head(cbor_encode_ctx *c, uint32_t pos, uint8_t m, uint64_t v, unsigned min_bytes = 0) {
  uint8_t b[9];
  unsigned n;
  // The first byte holds the major type in its top three bits and, below 24, the argument itself:
  // an array of two is 4 << 5 | 2 = 0x82. Floats must skip this form and the short ones, because
  // 0.0f has all bits zero and would come out as a one-byte simple value.
  if (v < 24 && min_bytes == 0) {
    b[0] = (uint8_t)(m << 5 | v);
    insert(&c->out, pos, b, 1);
    return;
  }
  if (v <= 0xFF && min_bytes < 2) {
    b[0] = (uint8_t)(m << 5 | 24);
    n = 1;
  } else if (v <= 0xFFFF && min_bytes < 4) {
    b[0] = (uint8_t)(m << 5 | 25);
    n = 2;
  } else if (v <= 0xFFFFFFFFull && min_bytes < 8) {
    b[0] = (uint8_t)(m << 5 | 26);
    n = 4;
  } else {
    b[0] = (uint8_t)(m << 5 | 27);
    n = 8;
  }
  // The argument goes out most significant byte first, so 256 becomes 0x19 0x01 0x00.
  for (unsigned i = 0; i < n; i++) b[1 + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
  insert(&c->out, pos, b, n + 1);
}

// Looks at the context's error only. After the buffer has run full, calls still count items and
// track nesting while insert refuses the bytes.
bool failed(const cbor_encode_ctx *c) { return c->error != 0; }

void count(cbor_encode_ctx *c) {
  if (failed(c)) return;
  if (c->cur->count >= CBOR_MAX_ITEMS) {
    c->error = CBOR_ERR_TOO_MANY_ITEMS;
    return;
  }
  c->cur->count++;
}

void add_int(cbor_encode_ctx *c, int64_t v) {
  // Negative numbers are stored as -1 - v, which cannot overflow: -25 gives 24, and INT64_MIN
  // gives INT64_MAX.
  if (v >= 0) head(c, c->out.len, 0, (uint64_t)v);
  else head(c, c->out.len, 1, (uint64_t)(-1 - v));
}

void string(cbor_encode_ctx *c, uint8_t m, const void *p, uint64_t len) {
  // The limit keeps the narrowing to uint32_t below from dropping bits.
  if (len >= 0xFFFFFFFFull) {
    c->error = CBOR_ERR_STRING_TOO_LONG;
    return;
  }
  head(c, c->out.len, m, len);
  insert(&c->out, c->out.len, p, (uint32_t)len);
}

// The label (text or integer) and the tag that go before an item; false
// when the item is not to go in.
bool prefix(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag) {
  if (failed(c)) return false;
  if (label) {
    string(c, 3, label, strlen(label));
    // A label counts as an item of its own, which is why closing a map halves the count. A tag is
    // not counted, since it belongs to the item after it.
    count(c);
  } else if (nlabel != CBOR_NO_LABEL) {
    add_int(c, nlabel);
    count(c);
  }
  if (tag != CBOR_NO_TAG) head(c, c->out.len, 6, tag);
  return !failed(c);
}

void open(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag, uint8_t major) {
  if (!prefix(c, label, nlabel, tag)) return;
  if (c->cur == &c->levels[CBOR_MAX_NESTING]) {
    c->error = CBOR_ERR_NESTING_TOO_DEEP;
    return;
  }
  // The container is one item of its parent, so it must be counted before cur moves to the new
  // level.
  count(c);
  if (failed(c)) return;
  c->cur++;
  // Taken after the label and tag are written, so the head will land between them and the
  // contents.
  c->cur->start = c->out.len;
  c->cur->count = 0;
  c->cur->major = major;
  c->cur->wrap = 0;
}

}  // namespace

extern "C" void CBOREncode_Init(cbor_encode_ctx *c, void *buf, uint32_t size) {
  memset(c, 0, sizeof *c);
  c->out.buf = static_cast<uint8_t *>(buf);
  // A null buffer gets size zero, so the first byte to be written is refused and CBOREncode_Finish
  // reports a buffer that is too small.
  c->out.size = buf ? size : 0;
  c->out.magic = CBOR_OUT_BUF_MAGIC;
  c->cur = &c->levels[0];
  c->cur->major = CBOR_MAJOR_ARRAY;
}

extern "C" void CBOREncode_AddInt64ToMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag,
                                          int64_t v) {
  if (!prefix(c, label, nlabel, tag)) return;
  add_int(c, v);
  count(c);
}

extern "C" void CBOREncode_AddUInt64ToMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag,
                                           uint64_t v) {
  if (!prefix(c, label, nlabel, tag)) return;
  head(c, c->out.len, 0, v);
  count(c);
}

extern "C" void CBOREncode_AddBytesToMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag,
                                          const void *p, size_t len) {
  if (!prefix(c, label, nlabel, tag)) return;
  string(c, 2, p, len);
  count(c);
}

extern "C" void CBOREncode_AddTextToMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag,
                                         const char *p, size_t len) {
  if (!prefix(c, label, nlabel, tag)) return;
  string(c, 3, p, len);
  count(c);
}

extern "C" void CBOREncode_AddEncoded(cbor_encode_ctx *c, const void *p, size_t len, uint32_t items) {
  if (failed(c)) return;
  if (len >= 0xFFFFFFFFull) {
    c->error = CBOR_ERR_STRING_TOO_LONG;
    return;
  }
  insert(&c->out, c->out.len, p, (uint32_t)len);
  for (uint32_t i = 0; i < items && !failed(c); i++) count(c);
}

extern "C" void CBOREncode_AddSimpleToMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag,
                                           uint8_t simple) {
  if (failed(c)) return;
  // Checked before prefix, so a bad value leaves no label behind in the output.
  if (simple < CBOR_SIMPLE_FALSE || simple > CBOR_SIMPLE_UNDEF) {
    c->error = CBOR_ERR_BAD_SIMPLE;
    return;
  }
  if (!prefix(c, label, nlabel, tag)) return;
  head(c, c->out.len, 7, simple);
  count(c);
}

extern "C" void CBOREncode_AddFloat(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag, float v) {
  if (!prefix(c, label, nlabel, tag)) return;
  uint32_t bits;
  memcpy(&bits, &v, 4);
  head(c, c->out.len, 7, bits, 4);
  count(c);
}

extern "C" void CBOREncode_AddDouble(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag, double v) {
  if (!prefix(c, label, nlabel, tag)) return;
  uint64_t bits;
  memcpy(&bits, &v, 8);
  head(c, c->out.len, 7, bits, 8);
  count(c);
}

extern "C" void CBOREncode_OpenArrayInMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag) {
  open(c, label, nlabel, tag, CBOR_MAJOR_ARRAY);
}

extern "C" void CBOREncode_OpenMapInMapN(cbor_encode_ctx *c, const char *label, int64_t nlabel, uint64_t tag) {
  open(c, label, nlabel, tag, CBOR_MAJOR_MAP);
}

extern "C" void CBOREncode_CloseArrayOrMap(cbor_encode_ctx *c) {
  if (failed(c)) return;
  if (c->cur == &c->levels[0]) {
    c->error = CBOR_ERR_CLOSE_UNOPENED;
    return;
  }
  uint32_t n = c->cur->major == CBOR_MAJOR_MAP ? c->cur->count / 2u : c->cur->count;
  // Inserting here shifts only this container's contents. The levels still open start at or before
  // this offset, so their start values stay right.
  head(c, c->cur->start, c->cur->major, n);
  c->cur--;
}

extern "C" int CBOREncode_Finish(cbor_encode_ctx *c, uint32_t *out_len) {
  // The order decides which failure is seen: an encoding error hides an open container, and that
  // hides a full buffer. out_len is written only on success.
  if (c->error) return c->error;
  if (c->cur != &c->levels[0]) return CBOR_ERR_CONTAINER_OPEN;
  if (c->out.err) return CBOR_ERR_BUFFER_TOO_SMALL;
  if (out_len) *out_len = c->out.len;
  return CBOR_SUCCESS;
}
