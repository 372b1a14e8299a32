// lockboxapp's DER reader and writer. The reader fails closed: once any
// read fails its position is poisoned and every later read fails too, so a
// caller may check once at the end. The writer keeps a chain of nodes and
// serialises it in two passes (measure, then write).
#include "lbx_der.h"

#include <cstring>

#include "koru_utils.h"
#include "tessera.h"

namespace {

// A reader set up over null data counts as failed from the start, although its position is not
// poisoned.
bool reader_ok(const ASN1Reader *r) { return r != nullptr && r->position != ASN1_READER_FAILED && r->data != nullptr; }

// ASN1_READER_FAILED in position is the sole record of a failure, and ASN1Reader_init is what
// clears it.
void reader_fail(ASN1Reader *r) {
  if (r != nullptr) r->position = ASN1_READER_FAILED;
}

bool read_octet(ASN1Reader *r, uint8_t *out) {
  // A successful read leaves position no greater than size, which keeps the subtraction in expect
  // from wrapping.
  if (!reader_ok(r) || r->position >= r->size) return false;
  *out = r->data[r->position++];
  return true;
}

// The identifier as a word: class and constructed bits on top, tag number
// below. The high-tag form takes at most two further octets (16383).
bool read_identifier(ASN1Reader *r, uint32_t *word) {
  uint8_t first = 0;
  if (!read_octet(r, &first)) return false;
  uint32_t number = first & 0x1Fu;
  if (number == 0x1Fu) {
    uint8_t b1 = 0;
    // Numbers above 30 follow in base 128, with the top bit marking continuation. 0x80 here would
    // be a leading zero digit and 0x00 would encode number zero, so both are refused.
    if (!read_octet(r, &b1) || b1 == 0x80u || b1 == 0x00u) return false;
    if ((b1 & 0x80u) == 0) {
      number = b1;
    } else {
      uint8_t b2 = 0;
      if (!read_octet(r, &b2) || (b2 & 0x80u) != 0) return false;
      // For example, 0x82 0x05 gives (2 << 7) | 5 = 261.
      number = (static_cast<uint32_t>(b1 & 0x7Fu) << 7) | b2;
    }
    if (number <= 30) return false;  // must have used the low form
  }
  *word = ASN1_ID_WORD(first, number);
  return true;
}

// Below 0x80 the first octet is the length itself. Otherwise its low seven bits count the
// big-endian octets that follow, so 82 01 00 gives 256.
bool read_length(ASN1Reader *r, uint32_t *length) {
  uint8_t first = 0;
  if (!read_octet(r, &first)) return false;
  if (first < 0x80u) {
    *length = first;
    return true;
  }
  uint32_t count = first & 0x7Fu;
  if (count == 0 || count > 8) return false;  // indefinite or too long
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t b = 0;
    if (!read_octet(r, &b)) return false;
    value = (value << 8) | b;
    // The value has to fit 32 bits however many octets carry it. Testing inside the loop also
    // keeps the 64-bit accumulator from overflowing on the next shift.
    if (value > 0xFFFFFFFFull) return false;
  }
  *length = static_cast<uint32_t>(value);
  return true;
}

// Reads an element header and checks it against what is expected; the
// content must lie inside the window. Returns the content length.
bool expect(ASN1Reader *r, uint32_t class_bits, uint32_t tag_number, uint32_t *length) {
  if (!reader_ok(r)) return false;
  uint32_t want = (class_bits & 0xE0000000u) | (tag_number & 0x3FFFu);
  // An implicit tag replaces class and number, but the constructed bit still comes from the type
  // being read. It serves one element: clearing it before the header is read keeps it from
  // reaching the next one.
  if (r->implicitTag != 0) {
    want = (r->implicitTag & ~ASN1_CONSTRUCTED) | (class_bits & ASN1_CONSTRUCTED);
    r->implicitTag = 0;
  }
  uint32_t word = 0;
  // A mismatch leaves position past the header octets already read, so callers poison the reader
  // instead of trying another tag.
  if (!read_identifier(r, &word) || word != want) return false;
  if (!read_length(r, length)) return false;
  // Comparing with the bytes that remain, rather than adding length to position, avoids 32-bit
  // wraparound for a huge length.
  if (*length > r->size - r->position) return false;
  return true;
}

}  // namespace

// The reader borrows data, so the buffer has to outlive both the reader and the views taken from
// it.
void ASN1Reader_init(ASN1Reader *reader, const uint8_t *data, uint32_t size) {
  if (reader == nullptr) return;
  reader->data = data;
  reader->size = data == nullptr ? 0 : size;
  reader->position = 0;
  reader->implicitTag = 0;
}

void ASN1Reader_setImplicitTag(ASN1Reader *reader, uint32_t class_bits, uint32_t tag_number) {
  if (reader_ok(reader)) reader->implicitTag = (class_bits & 0xE0000000u) | (tag_number & 0x3FFFu);
}

int ASN1Reader_failed(const ASN1Reader *reader) { return reader_ok(reader) ? 0 : 1; }

// A failed reader reports 0 here too, so a loop that runs until the end must also test
// ASN1Reader_failed.
int ASN1Reader_atEnd(const ASN1Reader *reader) { return reader_ok(reader) && reader->position == reader->size; }

// A result of 0 can mean a failure or an empty element; ASN1Reader_failed tells them apart.
uint32_t ASN1Reader_getElement(ASN1Reader *reader, uint8_t identifier, asn1_view *out) {
  if (out != nullptr) *out = asn1_view{nullptr, 0};
  uint32_t length = 0;
  // The identifier octet is spread into the word form: 0x30 becomes class bits 0x20000000 and tag
  // number 16.
  if (out == nullptr || !expect(reader, static_cast<uint32_t>(identifier & 0xE0u) << 24, identifier & 0x1Fu, &length)) {
    reader_fail(reader);
    return 0;
  }
  out->data = reader->data + reader->position;
  out->len = length;
  reader->position += length;
  return length;
}

// Shrinks the window to the element's content, so reads inside cannot run past it. The result is
// the outer size, which must be handed back to the matching ASN1Reader_leave.
uint32_t ASN1Reader_enter(ASN1Reader *reader, uint32_t class_bits, uint32_t tag_number) {
  uint32_t length = 0;
  // The range test comes first because expect masks the number to 14 bits, where an oversized one
  // could match a different tag.
  if (tag_number > ASN1_MAX_TAG_NUMBER || !expect(reader, class_bits | ASN1_CONSTRUCTED, tag_number, &length)) {
    reader_fail(reader);
    return 0;
  }
  uint32_t saved = reader->size;
  reader->size = reader->position + length;
  return saved;
}

void ASN1Reader_leave(ASN1Reader *reader, uint32_t saved_size) {
  if (!reader_ok(reader)) return;
  // Whatever the element held must have been read, and the outer window
  // can only be larger than the inner one.
  if (reader->position != reader->size || saved_size < reader->size) {
    reader_fail(reader);
    return;
  }
  reader->size = saved_size;
}

int ASN1Reader_getInt64(ASN1Reader *reader, int64_t *out) {
  asn1_view v{};
  if (out == nullptr || ASN1Reader_getElement(reader, ASN1_TAG_INTEGER, &v) == 0 || v.len > 8) {
    reader_fail(reader);
    return 0;
  }
  // Starting from all ones extends the sign: content FF ends as -1, while 00 FF ends as 255.
  uint64_t value = (v.data[0] & 0x80u) != 0 ? ~0ull : 0ull;
  for (uint32_t i = 0; i < v.len; i++) value = (value << 8) | v.data[i];
  *out = static_cast<int64_t>(value);
  return 1;
}

uint32_t ASN1Reader_getUnsignedInteger(ASN1Reader *reader, asn1_view *out) {
  if (ASN1Reader_getElement(reader, ASN1_TAG_INTEGER, out) == 0) {
    reader_fail(reader);
    return 0;
  }
  // Drops one sign octet, so 00 80 yields 80. Zero, encoded as 00, keeps its octet, so a returned
  // length of 0 means failure.
  if (out->len > 1 && out->data[0] == 0) {
    out->data++;
    out->len--;
  }
  return out->len;
}

int ASN1Reader_getBitString(ASN1Reader *reader, asn1_bit_string *out) {
  asn1_view v{};
  // The first content octet counts the unused bits of the last one. The length test before it is
  // what makes reading v.data[0] valid.
  if (out == nullptr || ASN1Reader_getElement(reader, ASN1_TAG_BIT_STRING, &v) == 0 || v.data[0] > 7) {
    reader_fail(reader);
    return 0;
  }
  out->unusedBits = v.data[0];
  out->data = v.data + 1;
  out->len = v.len - 1;
  return 1;
}

int ASN1Reader_getNull(ASN1Reader *reader) {
  uint32_t length = 0;
  // Uses expect directly, because ASN1Reader_getElement returns 0 for an empty element whether or
  // not it succeeded.
  if (!expect(reader, ASN1_CLASS_UNIVERSAL, ASN1_TAG_NULL, &length) || length != 0) {
    reader_fail(reader);
    return 0;
  }
  return 1;
}

// ---- writer ----

namespace {

// Size of the whole length field: 127 takes 1 octet, 128 takes 2 (81 80) and 256 takes 3 (82 01
// 00).
uint32_t length_octets(uint32_t length) {
  if (length < 0x80u) return 1;
  uint32_t n = 0;
  for (uint32_t v = length; v != 0; v >>= 8) n++;
  return 1 + n;
}

// The boundaries must match write_header, or the measured size would differ from what is written.
uint32_t identifier_octets(uint32_t word) {
  uint32_t number = word & 0x3FFFu;
  if (number <= 30) return 1;
  return number >= 128 ? 3 : 2;
}

uint32_t encoded_size(const ASN1WriterNode *n) {
  if (n->identifier == ASN1_RAW_NODE) return n->dataLength;
  return identifier_octets(n->identifier) + length_octets(n->contentLength) + n->contentLength;
}

// Stamps the node with the current depth and links it as the newest. With owns set, the node takes
// over data on success; on failure the caller still has to free it. Otherwise data is borrowed and
// must stay valid until serialisation.
ASN1WriterNode *add_node(ASN1Writer *w, uint32_t identifier, const uint8_t *data, uint32_t length, bool owns) {
  ASN1WriterNode *n = static_cast<ASN1WriterNode *>(koru_malloc(sizeof(ASN1WriterNode)));
  if (n == nullptr) {
    w->error = ASN1_WRITER_NO_NODE;
    return nullptr;
  }
  std::memset(n, 0, sizeof *n);
  n->identifier = identifier;
  n->data = data;
  n->dataLength = length;
  n->contentLength = length;
  n->ownsData = owns ? 1 : 0;
  n->depth = w->depth;
  n->encodedSize = encoded_size(n);
  n->older = w->newest;
  if (w->newest != nullptr) w->newest->newer = n;
  w->newest = n;
  return n;
}

uint8_t *owned_copy(ASN1Writer *w, uint32_t size) {
  uint8_t *p = static_cast<uint8_t *>(koru_malloc(size == 0 ? 1 : size));
  if (p == nullptr) w->error = ASN1_WRITER_BAD_ARG;
  return p;
}

uint8_t *write_header(uint8_t *p, const ASN1WriterNode *n) {
  uint32_t number = n->identifier & 0x3FFFu;
  uint8_t cls = static_cast<uint8_t>((n->identifier >> 24) & 0xE0u);
  if (number <= 30) {
    *p++ = static_cast<uint8_t>(cls | number);
  } else {
    *p++ = static_cast<uint8_t>(cls | 0x1Fu);
    if (number >= 128) *p++ = static_cast<uint8_t>(0x80u | (number >> 7));
    *p++ = static_cast<uint8_t>(number & 0x7Fu);
  }
  uint32_t len = n->contentLength;
  uint32_t lo = length_octets(len);
  if (lo == 1) {
    *p++ = static_cast<uint8_t>(len);
  } else {
    *p++ = static_cast<uint8_t>(0x80u | (lo - 1));
    // Most significant octet first: 0x1234 has lo = 3 and comes out as 82 12 34.
    for (uint32_t i = lo - 1; i > 0; i--) *p++ = static_cast<uint8_t>(len >> (8 * (i - 1)));
  }
  return p;
}

}  // namespace

ASN1Writer *ASN1Writer_new(void) {
  ASN1Writer *w = static_cast<ASN1Writer *>(koru_malloc(sizeof(ASN1Writer)));
  if (w != nullptr) std::memset(w, 0, sizeof *w);
  return w;
}

void ASN1Writer_free(ASN1Writer *writer) {
  if (writer == nullptr) return;
  ASN1WriterNode *n = writer->newest;
  while (n != nullptr) {
    ASN1WriterNode *older = n->older;
    if (n->ownsData) {
      // Owned copies may carry secret integers, so they are wiped before release; borrowed data is
      // left to its owner.
      secure_fill(const_cast<uint8_t *>(n->data), 0, n->dataLength);
      koru_free(const_cast<uint8_t *>(n->data));
    }
    koru_free(n);
    n = older;
  }
  koru_free(writer);
}

uint32_t ASN1Writer_beginConstructed(ASN1Writer *writer, uint32_t class_bits, uint32_t tag_number) {
  if (writer == nullptr) return 0;
  if (tag_number > ASN1_MAX_TAG_NUMBER) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return writer->depth;
  }
  // The length is unknown until the children exist, so it starts at 0 and
  // ASN1Writer_endConstructed fills it in. The node takes the outer depth; the increment comes
  // afterwards, so children are one deeper.
  ASN1WriterNode *n = add_node(writer, (class_bits & 0xE0000000u) | ASN1_CONSTRUCTED | tag_number, nullptr, 0, false);
  if (n == nullptr) return writer->depth;
  n->dataLength = 0;
  return ++writer->depth;
}

void ASN1Writer_endConstructed(ASN1Writer *writer) {
  if (writer == nullptr) return;
  if (writer->depth == 0) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  // Walks back from the newest node to the container being closed, summing its direct children.
  // Deeper nodes are skipped because their container's encodedSize already covers them. Children
  // of 3 and 5 octets give content 8.
  uint32_t open_depth = writer->depth - 1;
  uint32_t content = 0;
  ASN1WriterNode *n = writer->newest;
  for (; n != nullptr; n = n->older) {
    if (n->depth == open_depth && n->identifier != ASN1_RAW_NODE && (n->identifier & ASN1_CONSTRUCTED) != 0 &&
        n->data == nullptr) {
      break;
    }
    if (n->depth == writer->depth) content += n->encodedSize;
  }
  if (n == nullptr) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  n->contentLength = content;
  n->encodedSize = encoded_size(n);
  writer->depth--;
}

void ASN1Writer_addPrimitive(ASN1Writer *writer, uint8_t identifier, const uint8_t *data, uint32_t length) {
  if (writer == nullptr) return;
  if (data == nullptr && length != 0) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  add_node(writer, ASN1_ID_WORD(identifier, identifier & 0x1Fu), data, length, false);
}

void ASN1Writer_addRaw(ASN1Writer *writer, const uint8_t *data, uint32_t length) {
  if (writer == nullptr) return;
  if (data == nullptr && length != 0) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  add_node(writer, ASN1_RAW_NODE, data, length, false);
}

void ASN1Writer_addInteger(ASN1Writer *writer, const uint8_t *magnitude, uint32_t length) {
  if (writer == nullptr) return;
  if (magnitude == nullptr && length != 0) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  // DER wants the shortest form, so leading zeros go; one is put back if the top bit is set, since
  // the value would otherwise read as negative. 00 00 80 becomes 00 80.
  while (length > 0 && magnitude[0] == 0) {
    magnitude++;
    length--;
  }
  if (length == 0) return;  // no caller writes a zero; nothing is added for it
  uint32_t lead = (magnitude[0] & 0x80u) != 0 ? 1 : 0;
  uint8_t *copy = owned_copy(writer, length + lead);
  if (copy == nullptr) return;
  // Without a lead octet, the copy below overwrites this zero.
  copy[0] = 0;
  std::memcpy(copy + lead, magnitude, length);
  if (add_node(writer, ASN1_TAG_INTEGER, copy, length + lead, true) == nullptr) koru_free(copy);
}

void ASN1Writer_addBitString(ASN1Writer *writer, uint8_t unused_bits, const uint8_t *data, uint32_t length) {
  if (writer == nullptr) return;
  // Unused bits must be zero: with 3 of them the mask is 0x07, so a last octet of A8 passes and A4
  // is refused.
  if (unused_bits > 7 || (data == nullptr && length != 0) ||
      (unused_bits > 0 && (length == 0 || (data[length - 1] & ((1u << unused_bits) - 1)) != 0))) {
    writer->error = ASN1_WRITER_BAD_ARG;
    return;
  }
  uint8_t *copy = owned_copy(writer, length + 1);
  if (copy == nullptr) return;
  copy[0] = unused_bits;
  if (length != 0) std::memcpy(copy + 1, data, length);
  if (add_node(writer, ASN1_TAG_BIT_STRING, copy, length + 1, true) == nullptr) koru_free(copy);
}

// Returns 0 when written, 1 for bad arguments, a writer in error, an open container or an
// oversized result, and 2 when output is null or too small. With 2, *length holds the size needed.
int ASN1Writer_serialize(ASN1Writer *writer, uint8_t *output, uint32_t capacity, uint32_t *length) {
  if (writer == nullptr || length == nullptr) return 1;
  *length = 0;
  if (writer->depth != 0 || writer->error != ASN1_WRITER_OK) return 1;
  // Creation order is encoding order, so both passes start from the oldest node.
  ASN1WriterNode *oldest = writer->newest;
  while (oldest != nullptr && oldest->older != nullptr) oldest = oldest->older;
  uint64_t total = 0;
  // Nodes at depth 0 already include what is nested in them; adding deeper ones would count it
  // twice.
  for (ASN1WriterNode *n = oldest; n != nullptr; n = n->newer)
    if (n->depth == 0) total += n->encodedSize;
  if (total > 0xFFFFFFFFull) return 1;
  *length = static_cast<uint32_t>(total);
  if (output == nullptr || capacity < total) return 2;
  uint8_t *p = output;
  for (ASN1WriterNode *n = oldest; n != nullptr; n = n->newer) {
    if (n->identifier != ASN1_RAW_NODE) p = write_header(p, n);
    if (n->data != nullptr && n->dataLength != 0) {
      std::memcpy(p, n->data, n->dataLength);
      p += n->dataLength;
    }
  }
  return 0;
}
