// The CoAP codec: a message record to the bytes of one UDP datagram and
// back. Options are written in number order as deltas; a parsed record
// points into the datagram it came from, so the datagram lives as long as
// the record.
#include "coap_packet.h"

#include <string.h>

#include "memheap.h"
#include "tx_api.h"

// Keeps a message as a record and turns it into datagram bytes and back. Setters store values and
// mark options in a bit map; coap_packet_serialized_size and coap_serialize_message go by that
// map, the first to give an upper bound for the buffer, the second to fill it through the writer.
// coap_packet_parse goes the other way, feeding one option at a time to store_option, and failures
// that pass through fail leave their text in this shared variable. List segments and parsed
// payloads come from the caller's pool and must be freed with the same pool.
const char *coap_parse_error_text = "";

namespace {

constexpr const char *kErrVersion = "CoAP version must be 1";
constexpr const char *kErrProxy = "This is a constrained server";
constexpr const char *kErrCritical = "Unsupported critical option";
constexpr const char *kErrTruncated = "Option runs past the end of the message";
constexpr const char *kErrTooLong = "Option value too long";

// One bit per option number: option 11 sets bit 3 of options[1]. Numbers from 64 up have no place
// in the map and are ignored.
void set_bit(coap_packet *p, uint32_t option) {
  if (option < 64) p->options[option / 8] |= static_cast<uint8_t>(1u << (option % 8));
}

uint32_t uint_len(uint32_t v) {
  if (v == 0) return 0;
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFF) return 3;
  return 4;
}

// Big-endian, with an empty value reading as 0: the bytes 01 2C give 300. More than four bytes
// push the first ones out at the top.
uint32_t read_uint(const uint8_t *v, uint32_t len) {
  uint32_t out = 0;
  for (uint32_t i = 0; i < len; i++) out = (out << 8) | v[i];
  return out;
}

// One option writer: keeps the running option number for the deltas.
struct writer {
  // No length is kept for out; it must have the room that coap_packet_serialized_size reports.
  uint8_t *out;
  uint32_t pos;
  uint32_t last;

  // Encodes a delta or a length: below 13 in the nibble itself, then with one extra byte, from 269
  // on with two. 12 stays 12, 20 becomes 13 with byte 7, and 300 becomes 14 with the bytes 00 1F.
  void nibble_ext(uint32_t v, uint8_t *nib, uint8_t ext[2], uint32_t *n) {
    if (v < 13) {
      *nib = static_cast<uint8_t>(v);
      *n = 0;
    } else if (v < 269) {
      *nib = 13;
      ext[0] = static_cast<uint8_t>(v - 13);
      *n = 1;
    } else {
      *nib = 14;
      ext[0] = static_cast<uint8_t>((v - 269) >> 8);
      ext[1] = static_cast<uint8_t>(v - 269);
      *n = 2;
    }
  }
  // Writes the header byte, the delta extension, the length extension and the value, in that
  // order. Numbers must not decrease from call to call, since the delta is unsigned. A first
  // option 11 with the value "temp" starts with 0xB4 (delta 11, length 4); a second option 11 has
  // delta 0.
  void option(uint32_t number, const void *value, uint32_t len) {
    uint8_t dn, ln, de[2], le[2];
    uint32_t dx, lx;
    nibble_ext(number - last, &dn, de, &dx);
    nibble_ext(len, &ln, le, &lx);
    out[pos++] = static_cast<uint8_t>(dn << 4 | ln);
    memcpy(out + pos, de, dx);
    pos += dx;
    memcpy(out + pos, le, lx);
    pos += lx;
    if (len) memcpy(out + pos, value, len);
    pos += len;
    last = number;
  }
  void uint_option(uint32_t number, uint32_t v) {
    uint8_t b[4];
    const uint32_t n = uint_len(v);
    for (uint32_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    option(number, b, n);
  }
  void list(uint32_t number, const coap_multi_option *o) {
    for (; o; o = o->next) option(number, o->data, o->len);
  }
  // Each "&" ends a segment; a trailing "&" adds no empty option.
  void split(uint32_t number, const char *text, uint32_t len) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= len; i++) {
      if (i == len || text[i] == '&') {
        // i < len means that a separator closed the segment, so an empty one counts: "a&&b" writes
        // a, an empty option and b, while "a&" writes a alone.
        if (i < len || i > start) option(number, text + start, i - start);
        start = i + 1;
      }
    }
  }
};

// half is half the block size, and the size exponent counts its doublings from 8: half 512 is a
// block of 1024 with exponent 6. Block 2 with more set is then 2 << 4 | 8 | 6 = 0x2E.
uint32_t block_value(uint32_t num, uint8_t more, uint16_t half) {
  uint32_t szx = 0;
  for (uint32_t q = half / 16u; q; q >>= 1) szx++;
  return num << 4 | (more ? 8u : 0u) | szx;
}

// Counts by the same rule as writer::split and must change with it, or the size estimate no longer
// covers what is written.
uint32_t split_count(const char *text, uint32_t len) {
  uint32_t n = 0, start = 0;
  for (uint32_t i = 0; i <= len; i++)
    if (i == len || text[i] == '&') {
      if (i < len || i > start) n++;
      start = i + 1;
    }
  return n;
}

// A static segment's bytes belong to the datagram, so just its record is freed. The head ends up
// null, which makes a second call do nothing.
void free_list(coap_multi_option **head, coap_pool *pool) {
  coap_multi_option *o = *head;
  while (o) {
    coap_multi_option *next = o->next;
    if (!o->is_static) coap_mem_free(pool, o->data);
    coap_mem_free(pool, o);
    o = next;
  }
  *head = nullptr;
}

void append(coap_multi_option **head, coap_multi_option *seg) {
  coap_multi_option **at = head;
  while (*at) at = &(*at)->next;
  *at = seg;
}

// A new owned segment of len bytes, or null (nothing left allocated).
coap_multi_option *owned_segment(const char *text, uint32_t len, coap_pool *pool) {
  // len must not exceed 255, as the segment stores it in 8 bits; set_split_list and
  // coap_packet_add_uri_path_segment check that first. An empty segment still gets one byte, so
  // null data means failure.
  auto *seg = static_cast<coap_multi_option *>(coap_mem_alloc(pool, sizeof(coap_multi_option)));
  if (!seg) return nullptr;
  memset(seg, 0, sizeof *seg);
  seg->data = static_cast<uint8_t *>(coap_mem_alloc(pool, len ? len : 1));
  if (!seg->data) {
    coap_mem_free(pool, seg);
    return nullptr;
  }
  if (len) memcpy(seg->data, text, len);
  seg->len = static_cast<uint8_t>(len);
  return seg;
}

// Splits text at sep into owned segments; a segment beyond the 8-bit
// length is refused before anything of the old list is freed.
int set_split_list(coap_multi_option **head, const char *text, char lead, char sep, coap_pool *pool) {
  if (!text) return -1;
  const char *s = text;
  // One leading character is dropped: "/a/b" gives the segments a and b, and the result 4 counts
  // the whole text.
  if (*s == lead) s++;
  const uint32_t len = static_cast<uint32_t>(strlen(s));
  uint32_t seg = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (s[i] == sep) {
      seg = 0;
    } else if (++seg > 255) {
      return -1;
    }
  }
  // Beyond this point text must not point into the old list, whose bytes are gone. If memory runs
  // out below, the list ends empty rather than half built.
  free_list(head, pool);
  uint32_t start = 0;
  for (uint32_t i = 0; i <= len; i++) {
    if (i == len || s[i] == sep) {
      // A trailing separator adds nothing; an empty text gives one empty segment.
      if (i == len && i == start && len != 0) break;
      coap_multi_option *o = owned_segment(s + start, i - start, pool);
      if (!o) {
        free_list(head, pool);
        return -1;
      }
      append(head, o);
      start = i + 1;
    }
  }
  return static_cast<int>(s - text + len);
}

// Returns the length and a new terminated string that the caller frees with coap_mem_free and the
// same pool. -1 means an empty list, no text at all or no memory; *out is then left as it was.
int join_list(const coap_multi_option *head, char **out, const char *before, const char *between,
              coap_pool *pool) {
  if (!head || !out) return -1;
  uint32_t len = 0, n = 0;
  for (const coap_multi_option *o = head; o; o = o->next, n++) len += o->len;
  const uint32_t b = static_cast<uint32_t>(strlen(before)), w = static_cast<uint32_t>(strlen(between));
  // before goes in front of each segment, between just in the gaps: a and b with "/" and "" need 2
  // + 2 = 4 bytes for "/a/b"; x=1 and y=2 with "" and "&" need 6 + 1 = 7.
  len += n * b + (n ? (n - 1) * w : 0);
  if (len == 0) return -1;
  char *s = static_cast<char *>(coap_mem_alloc(pool, len + 1));
  if (!s) return -1;
  uint32_t at = 0;
  for (const coap_multi_option *o = head; o; o = o->next) {
    if (o != head) {
      memcpy(s + at, between, w);
      at += w;
    }
    memcpy(s + at, before, b);
    at += b;
    memcpy(s + at, o->data, o->len);
    at += o->len;
  }
  s[at] = '\0';
  *out = s;
  return static_cast<int>(at);
}

int set_block(uint32_t *num, uint8_t *more, uint16_t *size, uint32_t n, uint8_t m, uint16_t half, bool keep_more) {
  // The block number has 20 bits on the wire, and nothing is stored when a value is out of range.
  if (half < 8 || half > 1024 || n >= 0x100000u) return -1;
  *num = n;
  *more = keep_more ? m : (m ? 1 : 0);
  *size = half;
  return 1;
}

// The record keeps half the block size; callers get it doubled. Each output pointer may be null.
int get_block(uint32_t bnum, uint8_t bmore, uint16_t bsize, uint32_t boff, uint32_t *num, uint8_t *more,
              uint16_t *size, uint32_t *offset) {
  if (num) *num = bnum;
  if (more) *more = bmore;
  if (size) *size = static_cast<uint16_t>(bsize * 2u);
  if (offset) *offset = boff;
  return 1;
}

// The result of one parse step: keep going, done, or a CoAP error code.
constexpr uint32_t kParseMore = 0xFFFFFFFFu;

// Sets the text for the caller to show. Neither success nor the COAP_PARSE_ returns touch it, so
// it can stem from an earlier message; the return code tells whether this parse failed.
uint32_t fail(uint32_t code, const char *text) {
  coap_parse_error_text = text;
  return code;
}

uint32_t add_static(coap_multi_option **head, uint8_t *value, uint32_t len, coap_pool *pool) {
  if (len > 255) return fail(COAP_BAD_REQUEST_4_00, kErrTooLong);
  auto *seg = static_cast<coap_multi_option *>(coap_mem_alloc(pool, sizeof(coap_multi_option)));
  if (!seg) return COAP_PARSE_NO_MEMORY;
  memset(seg, 0, sizeof *seg);
  seg->is_static = 1;
  seg->len = static_cast<uint8_t>(len);
  seg->data = value;
  append(head, seg);
  return kParseMore;
}

// Returns kParseMore to go on; anything else ends the parse. The bit is set before the value is
// looked at, so a refused option below 64 is marked too. A repeated single-value option keeps the
// last value.
uint32_t store_option(coap_packet *p, uint32_t number, uint8_t *value, uint32_t len, coap_pool *pool) {
  if (number < 64) set_bit(p, number);
  switch (number) {
  case COAP_OPT_IF_MATCH:
    p->if_match_len = static_cast<uint8_t>(len > COAP_ETAG_MAX ? COAP_ETAG_MAX : len);
    memcpy(p->if_match, value, p->if_match_len);
    break;
  case COAP_OPT_ETAG:
    p->etag_len = static_cast<uint8_t>(len > COAP_ETAG_MAX ? COAP_ETAG_MAX : len);
    memcpy(p->etag, value, p->etag_len);
    break;
  case COAP_OPT_URI_HOST:
    p->uri_host = reinterpret_cast<const char *>(value);
    p->uri_host_len = len;
    break;
  case COAP_OPT_IF_NONE_MATCH: p->if_none_match = 1; break;
  case COAP_OPT_OBSERVE: p->observe = read_uint(value, len); break;
  case COAP_OPT_URI_PORT: p->uri_port = static_cast<uint16_t>(read_uint(value, len)); break;
  case COAP_OPT_CONTENT_FORMAT: p->content_format = static_cast<uint16_t>(read_uint(value, len)); break;
  case COAP_OPT_MAX_AGE: p->max_age = read_uint(value, len); break;
  case COAP_OPT_SIZE: p->size = read_uint(value, len); break;
  case COAP_OPT_SIZE1: p->size1 = read_uint(value, len); break;
  case COAP_OPT_LOCATION_PATH: return add_static(&p->location_path, value, len, pool);
  case COAP_OPT_URI_PATH: return add_static(&p->uri_path, value, len, pool);
  case COAP_OPT_URI_QUERY: return add_static(&p->uri_query, value, len, pool);
  case COAP_OPT_ACCEPT:
    // Two values are kept, and further ones are skipped without an error.
    if (p->accept_num < 2) p->accept[p->accept_num++] = static_cast<uint16_t>(read_uint(value, len));
    break;
  case COAP_OPT_LOCATION_QUERY:
    // This writes into the datagram. There is room for the "&" because each later value is
    // preceded by at least its own header byte.
    if (!p->location_query) {
      p->location_query = reinterpret_cast<const char *>(value);
      p->location_query_len = len;
    } else {
      // Joined in place: the held text, "&", then this value moved down
      // over bytes already parsed.
      auto *held = const_cast<char *>(p->location_query);
      held[p->location_query_len] = '&';
      memmove(held + p->location_query_len + 1, value, len);
      p->location_query_len += 1 + len;
    }
    break;
  case COAP_OPT_BLOCK2:
  case COAP_OPT_BLOCK1: {
    // The value 0x2E gives block 2, more 1, half 8 << 6 = 512 and offset 32 << 6 = 2048, which is
    // two blocks of 1024.
    const uint32_t v = read_uint(value, len);
    const uint32_t num = v >> 4;
    const uint8_t more = (v >> 3) & 1u;
    const uint16_t half = static_cast<uint16_t>(8u << (v & 7u));
    const uint32_t offset = (v & ~15u) << (v & 7u);
    if (number == COAP_OPT_BLOCK2) {
      p->block2_num = num, p->block2_more = more, p->block2_size = half, p->block2_offset = offset;
    } else {
      p->block1_num = num, p->block1_more = more, p->block1_size = half, p->block1_offset = offset;
    }
    break;
  }
  case COAP_OPT_PROXY_URI:
    p->proxy_uri = reinterpret_cast<const char *>(value);
    p->proxy_uri_len = len;
    return fail(COAP_PROXY_NOT_SUPPORTED_5_05, kErrProxy);
  default:
    // An odd option number is critical in CoAP and has to be refused when unknown; an even one may
    // be skipped.
    if (number & 1u) return fail(COAP_BAD_OPTION_4_02, kErrCritical);
    break;
  }
  return kParseMore;
}

// Reads a nibble's extension at data[*at]; false past the end.
bool extend(uint32_t nibble, const uint8_t *data, uint32_t length, uint32_t *at, uint32_t *out) {
  // The inverse of writer::nibble_ext: nibble 13 with byte 7 gives 20, nibble 14 with 00 1F gives
  // 300. The parser refuses 15 before it calls this.
  if (nibble == 13) {
    if (*at + 1 > length) return false;
    *out = 13u + data[*at];
    *at += 1;
  } else if (nibble == 14) {
    if (*at + 2 > length) return false;
    *out = 269u + (static_cast<uint32_t>(data[*at]) << 8 | data[*at + 1]);
    *at += 2;
  } else {
    *out = nibble;
  }
  return true;
}

}  // namespace

extern "C" {

// Kernel callers take the system heap, a loaded application its own pool,
// so that running out behaves as on the module: a refusal the caller
// handles, never the host's memory.
void *coap_mem_alloc(coap_pool *pool, uint32_t size) {
  if (!pool) return sys_malloc(size ? size : 1);
  void *block = nullptr;
  if (tx_byte_allocate(static_cast<TX_BYTE_POOL *>(pool), &block, size ? size : 1, TX_NO_WAIT) != TX_SUCCESS)
    return nullptr;
  return block;
}

// The two heaps have their own release calls, so pool must be null exactly when the block was
// allocated with a null pool.
void coap_mem_free(coap_pool *pool, void *block) {
  if (!block) return;
  if (pool)
    tx_byte_release(block);
  else
    sys_free(block);
}

int coap_option_is_set(const coap_packet *p, uint32_t option) {
  return option < 64 && (p->options[option / 8] >> (option % 8) & 1u);
}

void coap_packet_init(coap_packet *p, uint8_t type, uint8_t code, uint16_t mid) {
  memset(p, 0, sizeof *p);
  p->type = type;
  p->code = code;
  p->mid = mid;
}

// An upper bound, not the exact length: each option counts 5 bytes of header (one, plus up to two
// extension bytes each for delta and length), and integers count 4 bytes of value. A Uri-Path
// segment "temp" counts 9 but takes 5 as the first option.
uint32_t coap_packet_serialized_size(const coap_packet *p) {
  uint32_t n = COAP_HEADER_LEN + p->token_len + p->payload_len + (p->payload_len ? 1u : 0u);
  auto opt = [&](uint32_t number, uint32_t len) {
    if (coap_option_is_set(p, number)) n += 5u + len;
  };
  opt(COAP_OPT_IF_MATCH, p->if_match_len);
  opt(COAP_OPT_URI_HOST, p->uri_host_len);
  opt(COAP_OPT_ETAG, p->etag_len);
  opt(COAP_OPT_IF_NONE_MATCH, 0);
  opt(COAP_OPT_OBSERVE, 4);
  opt(COAP_OPT_URI_PORT, 4);
  opt(COAP_OPT_CONTENT_FORMAT, 4);
  opt(COAP_OPT_MAX_AGE, 4);
  opt(COAP_OPT_BLOCK2, 4);
  opt(COAP_OPT_BLOCK1, 4);
  opt(COAP_OPT_SIZE, 4);
  opt(COAP_OPT_PROXY_URI, p->proxy_uri_len);
  const coap_multi_option *lists[] = {p->location_path, p->uri_path, p->uri_query};
  const uint32_t numbers[] = {COAP_OPT_LOCATION_PATH, COAP_OPT_URI_PATH, COAP_OPT_URI_QUERY};
  for (uint32_t i = 0; i < 3; i++)
    if (coap_option_is_set(p, numbers[i]))
      for (const coap_multi_option *o = lists[i]; o; o = o->next) n += 5u + o->len;
  if (coap_option_is_set(p, COAP_OPT_ACCEPT)) n += 9u * p->accept_num;
  if (coap_option_is_set(p, COAP_OPT_LOCATION_QUERY) && p->location_query)
    n += 5u * split_count(p->location_query, p->location_query_len) + p->location_query_len;
  return n;
}

// Returns the number of bytes written. The options must stay in ascending number order, because
// the writer encodes differences; a new option belongs at its place by number, and also in
// coap_packet_serialized_size.
uint32_t coap_serialize_message(coap_packet *p, uint8_t *buffer) {
  p->version = 1;
  p->buffer = buffer;
  buffer[0] = static_cast<uint8_t>(1u << 6 | (p->type & 3u) << 4 | (p->token_len & 15u));
  buffer[1] = p->code;
  buffer[2] = static_cast<uint8_t>(p->mid >> 8);
  buffer[3] = static_cast<uint8_t>(p->mid);
  memcpy(buffer + 4, p->token, p->token_len);
  writer w{buffer, 4u + p->token_len, 0};
  auto has = [&](uint32_t o) { return coap_option_is_set(p, o); };
  if (has(COAP_OPT_IF_MATCH)) w.option(COAP_OPT_IF_MATCH, p->if_match, p->if_match_len);
  if (has(COAP_OPT_URI_HOST)) w.option(COAP_OPT_URI_HOST, p->uri_host, p->uri_host_len);
  if (has(COAP_OPT_ETAG)) w.option(COAP_OPT_ETAG, p->etag, p->etag_len);
  if (has(COAP_OPT_IF_NONE_MATCH)) w.option(COAP_OPT_IF_NONE_MATCH, nullptr, 0);
  if (has(COAP_OPT_OBSERVE)) w.uint_option(COAP_OPT_OBSERVE, p->observe);
  if (has(COAP_OPT_URI_PORT)) w.uint_option(COAP_OPT_URI_PORT, p->uri_port);
  if (has(COAP_OPT_LOCATION_PATH)) w.list(COAP_OPT_LOCATION_PATH, p->location_path);
  if (has(COAP_OPT_URI_PATH)) w.list(COAP_OPT_URI_PATH, p->uri_path);
  if (has(COAP_OPT_CONTENT_FORMAT)) w.uint_option(COAP_OPT_CONTENT_FORMAT, p->content_format);
  if (has(COAP_OPT_MAX_AGE)) w.uint_option(COAP_OPT_MAX_AGE, p->max_age);
  if (has(COAP_OPT_URI_QUERY)) w.list(COAP_OPT_URI_QUERY, p->uri_query);
  if (has(COAP_OPT_ACCEPT))
    for (uint32_t i = 0; i < p->accept_num; i++) w.uint_option(COAP_OPT_ACCEPT, p->accept[i]);
  if (has(COAP_OPT_LOCATION_QUERY) && p->location_query)
    w.split(COAP_OPT_LOCATION_QUERY, p->location_query, p->location_query_len);
  if (has(COAP_OPT_BLOCK2))
    w.uint_option(COAP_OPT_BLOCK2, block_value(p->block2_num, p->block2_more, p->block2_size));
  if (has(COAP_OPT_BLOCK1))
    w.uint_option(COAP_OPT_BLOCK1, block_value(p->block1_num, p->block1_more, p->block1_size));
  if (has(COAP_OPT_SIZE)) w.uint_option(COAP_OPT_SIZE, p->size);
  if (has(COAP_OPT_PROXY_URI)) w.option(COAP_OPT_PROXY_URI, p->proxy_uri, p->proxy_uri_len);
  if (p->payload_len) {
    buffer[w.pos++] = COAP_PAYLOAD_MARKER;
    memcpy(buffer + w.pos, p->payload, p->payload_len);
    w.pos += p->payload_len;
  }
  return w.pos;
}

// Returns 0, a CoAP error code or a COAP_PARSE_ code. The record is cleared without freeing, so it
// must own nothing on entry. After an error the list segments parsed so far are still attached and
// need coap_packet_free_options; on success the payload copy is a separate allocation that the
// caller frees too.
uint32_t coap_packet_parse(coap_packet *p, uint8_t *data, uint32_t length, coap_pool *pool) {
  if (!p) return COAP_PARSE_NO_MEMORY;
  memset(p, 0, sizeof *p);
  if (!data || length < COAP_HEADER_LEN) return fail(COAP_BAD_REQUEST_4_00, kErrTruncated);
  p->buffer = data;
  p->version = data[0] >> 6;
  p->type = (data[0] >> 4) & 3u;
  p->token_len = data[0] & 15u;
  const bool long_token = p->token_len > COAP_TOKEN_MAX;
  // Cut before the checks return, so that the record does not claim more token bytes than its
  // array has.
  if (long_token) p->token_len = COAP_TOKEN_MAX;
  p->code = data[1];
  p->mid = static_cast<uint16_t>(data[2] << 8 | data[3]);
  p->datagram_len = static_cast<uint16_t>(length);
  if (p->version != 1) return fail(COAP_BAD_REQUEST_4_00, kErrVersion);
  // Token lengths 9 to 15 are reserved: the message cannot be read.
  if (long_token) return COAP_PARSE_FORMAT_ERROR;
  if (COAP_HEADER_LEN + p->token_len > length) return fail(COAP_BAD_REQUEST_4_00, kErrTruncated);
  memcpy(p->token, data + 4, p->token_len);
  if (p->token_len) set_bit(p, COAP_OPT_TOKEN);
  uint32_t at = COAP_HEADER_LEN + p->token_len, number = 0;
  while (at < length) {
    const uint8_t head = data[at];
    if (head == COAP_PAYLOAD_MARKER) break;
    // A nibble of 15 is reserved for the marker.
    if ((head >> 4) == 15u || (head & 15u) == 15u) return COAP_PARSE_FORMAT_ERROR;
    at++;
    uint32_t delta = 0, len = 0;
    // The delta's extension bytes come before those of the length, so the two calls must stay in
    // this order. extend leaves at no greater than length, and the subtraction therefore cannot
    // wrap.
    if (!extend(head >> 4, data, length, &at, &delta) || !extend(head & 15u, data, length, &at, &len) ||
        len > length - at)
      return fail(COAP_BAD_REQUEST_4_00, kErrTruncated);
    number += delta;
    const uint32_t r = store_option(p, number, data + at, len, pool);
    if (r != kParseMore) return r;
    at += len;
  }
  if (at >= length) return 0;
  // at names the marker: the rest is the payload, copied for the caller.
  const uint32_t n = length - at - 1;
  // A marker announces a payload: none after it is a format error.
  if (n == 0) return COAP_PARSE_FORMAT_ERROR;
  p->payload = static_cast<uint8_t *>(coap_mem_alloc(pool, n));
  if (!p->payload) return COAP_PARSE_NO_MEMORY;
  memcpy(p->payload, data + at + 1, n);
  p->payload_len = static_cast<uint16_t>(n);
  return 0;
}

void coap_packet_free_options(coap_packet *p, coap_pool *pool) {
  free_list(&p->location_path, pool);
  free_list(&p->uri_path, pool);
  free_list(&p->uri_query, pool);
}

// Lets the three lists outlive the datagram by copying static segments. Each is switched over on
// its own, so after a failure part way the lists are still consistent and coap_packet_free_options
// can release them. Host, location query and proxy URI are not copied and still point into the
// datagram.
int coap_packet_keep_segments(coap_packet *p, coap_pool *pool) {
  if (!p) return -1;
  coap_multi_option *const lists[] = {p->location_path, p->uri_path, p->uri_query};
  for (coap_multi_option *list : lists)
    for (coap_multi_option *o = list; o; o = o->next) {
      if (!o->is_static) continue;
      auto *copy = static_cast<uint8_t *>(coap_mem_alloc(pool, o->len));
      if (!copy) return -1;
      if (o->len) memcpy(copy, o->data, o->len);
      o->data = copy;
      o->is_static = 0;
    }
  return 0;
}

int coap_packet_set_code(coap_packet *p, uint8_t code) {
  p->code = code;
  return 1;
}

// Keeps the pointer without copying, so the bytes must stay in place until the message is
// serialized.
uint16_t coap_packet_set_payload(coap_packet *p, const void *payload, uint32_t length) {
  p->payload = static_cast<uint8_t *>(const_cast<void *>(payload));
  p->payload_len = static_cast<uint16_t>(length);
  return p->payload_len;
}

int coap_packet_set_content_format(coap_packet *p, uint16_t value) {
  p->content_format = value;
  set_bit(p, COAP_OPT_CONTENT_FORMAT);
  return 1;
}

int coap_packet_get_content_format(const coap_packet *p, uint32_t *out) {
  if (!coap_option_is_set(p, COAP_OPT_CONTENT_FORMAT)) return -1;
  if (out) *out = p->content_format;
  return p->content_format;
}

int coap_packet_add_accept(coap_packet *p, uint16_t value) {
  if (p->accept_num < 2) p->accept[p->accept_num++] = value;
  set_bit(p, COAP_OPT_ACCEPT);
  return p->accept_num;
}

int coap_packet_get_accept(const coap_packet *p, const uint16_t **out) {
  if (!coap_option_is_set(p, COAP_OPT_ACCEPT)) return -1;
  if (out) *out = p->accept;
  return p->accept_num;
}

int coap_packet_set_max_age(coap_packet *p, uint32_t seconds) {
  p->max_age = seconds;
  set_bit(p, COAP_OPT_MAX_AGE);
  return 1;
}

// Without the option 60 seconds is reported, the CoAP default, so the result is 1 either way.
int coap_packet_get_max_age(const coap_packet *p, uint32_t *out) {
  if (out) *out = coap_option_is_set(p, COAP_OPT_MAX_AGE) ? p->max_age : 60u;
  return 1;
}

int coap_packet_set_etag(coap_packet *p, const uint8_t *etag, uint32_t length) {
  p->etag_len = static_cast<uint8_t>(length > COAP_ETAG_MAX ? COAP_ETAG_MAX : length);
  if (p->etag_len) memcpy(p->etag, etag, p->etag_len);
  set_bit(p, COAP_OPT_ETAG);
  return p->etag_len;
}

int coap_packet_get_etag(const coap_packet *p, const uint8_t **out) {
  if (!coap_option_is_set(p, COAP_OPT_ETAG)) return -1;
  if (out) *out = p->etag;
  return p->etag_len;
}

int coap_packet_set_if_match(coap_packet *p, const uint8_t *etag, uint32_t length) {
  p->if_match_len = static_cast<uint8_t>(length > COAP_ETAG_MAX ? COAP_ETAG_MAX : length);
  if (p->if_match_len) memcpy(p->if_match, etag, p->if_match_len);
  set_bit(p, COAP_OPT_IF_MATCH);
  return p->if_match_len;
}

// The token is copied into the record. The bit is set even for length 0, and coap_packet_get_token
// then returns 0 and not -1.
int coap_packet_set_token(coap_packet *p, const uint8_t *token, uint32_t length) {
  p->token_len = static_cast<uint8_t>(length > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : length);
  if (p->token_len) memcpy(p->token, token, p->token_len);
  set_bit(p, COAP_OPT_TOKEN);
  return p->token_len;
}

int coap_packet_get_token(const coap_packet *p, const uint8_t **out) {
  if (!coap_option_is_set(p, COAP_OPT_TOKEN)) return -1;
  if (out) *out = p->token;
  return p->token_len;
}

// The text is borrowed, not copied, and must last until the message is serialized; a null gives an
// empty option.
int coap_packet_set_proxy_uri(coap_packet *p, const char *uri) {
  p->proxy_uri = uri;
  p->proxy_uri_len = uri ? static_cast<uint32_t>(strlen(uri)) : 0;
  set_bit(p, COAP_OPT_PROXY_URI);
  return static_cast<int>(p->proxy_uri_len);
}

int coap_packet_set_uri_host(coap_packet *p, const char *host) {
  p->uri_host = host;
  p->uri_host_len = host ? static_cast<uint32_t>(strlen(host)) : 0;
  set_bit(p, COAP_OPT_URI_HOST);
  return static_cast<int>(p->uri_host_len);
}

// Callers must go by the returned length: after a parse the text lies in the datagram and has no
// terminator.
int coap_packet_get_uri_host(const coap_packet *p, const char **out) {
  if (!coap_option_is_set(p, COAP_OPT_URI_HOST)) return -1;
  if (out) *out = p->uri_host;
  return static_cast<int>(p->uri_host_len);
}

// Replaces the old path by the segments of the text: "/rd/5" gives rd and 5 and returns 5. The bit
// is set on success alone.
int coap_packet_set_uri_path(coap_packet *p, const char *path, coap_pool *pool) {
  const int r = set_split_list(&p->uri_path, path, '/', '/', pool);
  if (r >= 0) set_bit(p, COAP_OPT_URI_PATH);
  return r;
}

int coap_packet_add_uri_path_segment(coap_packet *p, const char *segment, coap_pool *pool) {
  const uint32_t len = segment ? static_cast<uint32_t>(strlen(segment)) : 0;
  if (len > 255) return -1;
  coap_multi_option *o = owned_segment(segment, len, pool);
  if (!o) return -1;
  append(&p->uri_path, o);
  set_bit(p, COAP_OPT_URI_PATH);
  return static_cast<int>(len);
}

int coap_packet_get_uri_path(const coap_packet *p, char **out, coap_pool *pool) {
  if (!coap_option_is_set(p, COAP_OPT_URI_PATH)) return -1;
  return join_list(p->uri_path, out, "/", "", pool);
}

int coap_packet_set_uri_query(coap_packet *p, const char *query, coap_pool *pool) {
  const int r = set_split_list(&p->uri_query, query, '?', '&', pool);
  if (r >= 0) set_bit(p, COAP_OPT_URI_QUERY);
  return r;
}

int coap_packet_get_uri_query(const coap_packet *p, char **out, coap_pool *pool) {
  if (!coap_option_is_set(p, COAP_OPT_URI_QUERY)) return -1;
  return join_list(p->uri_query, out, "", "&", pool);
}

int coap_packet_set_location_path(coap_packet *p, const char *path, coap_pool *pool) {
  const int r = set_split_list(&p->location_path, path, '/', '/', pool);
  if (r >= 0) set_bit(p, COAP_OPT_LOCATION_PATH);
  return r;
}

int coap_packet_get_location_path(const coap_packet *p, char **out, coap_pool *pool) {
  if (!coap_option_is_set(p, COAP_OPT_LOCATION_PATH)) return -1;
  return join_list(p->location_path, out, "/", "", pool);
}

// Unlike the path, the text is borrowed whole and split at "&" when the message is written. All
// leading question marks are dropped.
int coap_packet_set_location_query(coap_packet *p, const char *query) {
  if (!query) return -1;
  while (*query == '?') query++;
  p->location_query = query;
  p->location_query_len = static_cast<uint32_t>(strlen(query));
  set_bit(p, COAP_OPT_LOCATION_QUERY);
  return static_cast<int>(p->location_query_len);
}

int coap_packet_get_location_query(const coap_packet *p, const char **out) {
  if (!coap_option_is_set(p, COAP_OPT_LOCATION_QUERY)) return -1;
  if (out) *out = p->location_query;
  return static_cast<int>(p->location_query_len);
}

int coap_packet_set_observe(coap_packet *p, uint32_t observe) {
  // Observe values have 24 bits: 0x1000005 is stored as 5.
  p->observe = observe & 0xFFFFFFu;
  set_bit(p, COAP_OPT_OBSERVE);
  return 1;
}

int coap_packet_get_observe(const coap_packet *p, uint32_t *out) {
  if (!coap_option_is_set(p, COAP_OPT_OBSERVE)) return -1;
  if (out) *out = p->observe;
  return 1;
}

// Takes half the block size, whereas coap_packet_get_block2 returns the full size: block 3 with
// half 256 starts at 3 * 256 * 2 = 1536. Nothing is changed when set_block refuses.
int coap_packet_set_block2(coap_packet *p, uint32_t num, uint8_t more, uint16_t half_size) {
  if (set_block(&p->block2_num, &p->block2_more, &p->block2_size, num, more, half_size, false) < 0) return -1;
  p->block2_offset = num * half_size * 2u;
  set_bit(p, COAP_OPT_BLOCK2);
  return 1;
}

int coap_packet_get_block2(const coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset) {
  if (!coap_option_is_set(p, COAP_OPT_BLOCK2)) return -1;
  return get_block(p->block2_num, p->block2_more, p->block2_size, p->block2_offset, num, more, size, offset);
}

// Differs from coap_packet_set_block2 in storing more as given, not reduced to 0 or 1; on the wire
// a non-zero value sets the flag either way.
int coap_packet_set_block1(coap_packet *p, uint32_t num, uint8_t more, uint16_t half_size) {
  if (set_block(&p->block1_num, &p->block1_more, &p->block1_size, num, more, half_size, true) < 0) return -1;
  p->block1_offset = num * half_size * 2u;
  set_bit(p, COAP_OPT_BLOCK1);
  return 1;
}

int coap_packet_get_block1(const coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset) {
  if (!coap_option_is_set(p, COAP_OPT_BLOCK1)) return -1;
  return get_block(p->block1_num, p->block1_more, p->block1_size, p->block1_offset, num, more, size, offset);
}

int coap_packet_set_size(coap_packet *p, uint32_t size) {
  p->size = size;
  set_bit(p, COAP_OPT_SIZE);
  return 1;
}

int coap_packet_get_size(const coap_packet *p, uint32_t *out) {
  if (!coap_option_is_set(p, COAP_OPT_SIZE)) return -1;
  if (out) *out = p->size;
  return 1;
}

int coap_packet_set_size1(coap_packet *p, uint32_t size) {
  p->size1 = size;
  set_bit(p, COAP_OPT_SIZE1);
  return 1;
}

int coap_packet_get_size1(const coap_packet *p, uint32_t *out) {
  if (!coap_option_is_set(p, COAP_OPT_SIZE1)) return -1;
  if (out) *out = p->size1;
  return 1;
}

// Returns the length of the value and points out at it inside query, with no terminator. In
// "ep=abc&lt=60" the name lt is found at 7 and gives 2 for 60. The result 0 stands for absent and
// for an empty value alike; out is written when the name was found.
uint32_t coap_find_query_variable(const char *query, uint32_t length, const char *name, const char **out) {
  if (!query || !name) return 0;
  const uint32_t n = static_cast<uint32_t>(strlen(name));
  if (n == 0 || n >= length) return 0;
  for (uint32_t at = 0; at + n < length;) {
    // The name must begin the text or follow "&", and "=" must come after it, so lt is not found
    // inside alt or ltx. The loop bound keeps the byte read after the name within length.
    if ((at == 0 || query[at - 1] == '&') && !memcmp(query + at, name, n) && query[at + n] == '=') {
      const uint32_t start = at + n + 1;
      uint32_t end = start;
      while (end < length && query[end] != '&') end++;
      if (out) *out = query + start;
      return end - start;
    }
    at++;
  }
  return 0;
}

}  // extern "C"
