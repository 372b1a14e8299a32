// The CoAP message codec. Nothing is allocated while parsing or serialising:
// parsed texts point into the datagram and repeated options are joined in
// place there, so one receive buffer serves a whole request.
#include "dm_coap.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#define LWM2M_SRC "dm-coap"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr uint32_t k_ext1_base = 13;
constexpr uint32_t k_ext2_base = 269;

// The codec runs for every datagram: whether its lines are wanted is asked
// once a message, and a line no one wants is never formatted.
bool trace_wanted() { return ostra_lwm2m_utils_debug_wanted(TC_LWM2M) != 0; }

void mark(dm_coap_packet *p, uint32_t n) { p->options[n / 8] |= (uint8_t)(1u << (n % 8)); }
bool marked(const dm_coap_packet *p, uint32_t n) { return n <= DM_COAP_MAX_OPTION && (p->options[n / 8] >> (n % 8)) & 1u; }

uint32_t nibble(uint32_t x) { return x < k_ext1_base ? x : x < k_ext2_base ? 13u : 14u; }

// Bounded writer of the header area: nothing lands beyond its limit.
struct hdr_writer {
  uint8_t *out;
  uint32_t len;
  uint32_t cap;
  bool overflow;
  bool trace;

  uint8_t *room(uint32_t n) {
    if (overflow || n > cap - len) {
      overflow = true;
      return nullptr;
    }
    uint8_t *at = out + len;
    len += n;
    return at;
  }
  void bytes(const void *src, uint32_t n) {
    if (uint8_t *at = room(n)) memcpy(at, src, n);
  }
};

void put_option_header(hdr_writer &w, uint32_t delta, uint32_t length) {
  uint8_t tmp[5];
  uint32_t n = dm_coap_set_option_header(delta, length, tmp);
  w.bytes(tmp, n);
}

void dm_coap_serialize_int_option(hdr_writer &w, uint32_t number, uint32_t *previous, uint32_t value) {
  uint8_t v[4];
  uint32_t n = value == 0 ? 0 : value < 0x100u ? 1 : value < 0x10000u ? 2 : value < 0x1000000u ? 3 : 4;
  for (uint32_t i = 0; i < n; ++i) v[i] = (uint8_t)(value >> (8 * (n - 1 - i)));
  if (w.trace) LWM2M_DBG("OPTION %u (delta %u, len %u)", number, number - *previous, n);
  put_option_header(w, number - *previous, n);
  w.bytes(v, n);
  *previous = number;
}

// One instance per segment; the character behind a separator always starts
// the next segment, and a trailing separator adds no empty one.
void dm_coap_serialize_array_option(hdr_writer &w, uint32_t number, uint32_t *previous, const void *value, uint32_t length,
                      char separator) {
  const uint8_t *text = static_cast<const uint8_t *>(value);
  if (separator == 0 || length == 0) {
    put_option_header(w, number - *previous, length);
    w.bytes(text, length);
    *previous = number;
    return;
  }
  uint32_t start = 0;
  for (uint32_t pos = 1;; ++pos) {
    if (pos < length && text[pos] != (uint8_t)separator) continue;
    put_option_header(w, number - *previous, pos - start);
    w.bytes(text + start, pos - start);
    *previous = number;
    if (pos >= length) break;
    start = pos + 1;
    if (start >= length) break;
    pos = start;
  }
}

uint32_t read_uint(const uint8_t *v, uint32_t len) {
  uint32_t x = 0;
  for (uint32_t i = 0; i < len; ++i) x = (x << 8) | v[i];
  return x;
}

// Repeated path and query options end up as one run inside the datagram: the
// separator goes right behind the text so far and the value follows it.
void join_text(const char **text, uint32_t *len, uint8_t *value, uint32_t vlen, char separator) {
  if (*len == 0) {
    *text = reinterpret_cast<const char *>(value);
    *len = vlen;
    return;
  }
  char *end = const_cast<char *>(*text) + *len;
  *end = separator;
  memmove(end + 1, value, vlen);
  *len += 1 + vlen;
}

uint32_t skip_leading(const char **text, char c) {
  while (**text == c) ++*text;
  return (uint32_t)strlen(*text);
}

uint8_t block_szx(uint16_t size) {
  uint8_t szx = 0;
  for (uint32_t s = size / 16u; s > 1; s >>= 1) ++szx;
  return szx;
}

uint32_t parse_fail(dm_coap_context *ctx, uint32_t code, const char *text) {
  if (ctx != nullptr && text != nullptr) ctx->error_message = text;
  return code;
}

}  // namespace

extern "C" {

dm_coap_context *dm_coap_context_new(void) {
  auto *ctx = static_cast<dm_coap_context *>(nimb_os_malloc(sizeof(dm_coap_context)));
  if (ctx == nullptr) return nullptr;
  memset(ctx, 0, sizeof *ctx);
  ctx->mid = (uint16_t)rand();
  lwm2m_list_init(&ctx->transactions);
  lwm2m_list_init(&ctx->observers);
  if (trace_wanted()) LWM2M_DBG("CoAP context %p created", (void *)ctx);
  return ctx;
}

void dm_coap_context_free(dm_coap_context *ctx) {
  if (ctx == nullptr) return;
  Lwm2mList *heads[2] = {&ctx->transactions, &ctx->observers};
  for (Lwm2mList *head : heads) {
    if (head->next == nullptr) continue;
    while (!lwm2m_list_empty(head)) {
      Lwm2mList *node = head->next;
      lwm2m_list_remove(node);
      if (head == &ctx->transactions && ctx->release_transaction != nullptr)
        ctx->release_transaction(node);
      else
        nimb_os_free(node);
    }
  }
  nimb_os_free(ctx);
}

uint16_t dm_coap_next_mid(dm_coap_context *ctx) {
  if (ctx == nullptr) return 0;
  return ++ctx->mid;
}

uint16_t dm_coap_peek_next_mid(const dm_coap_context *ctx) {
  if (ctx == nullptr) return 0;
  return (uint16_t)(ctx->mid + 1u);
}

void dm_coap_init_message(dm_coap_packet *packet, uint8_t type, uint8_t code, uint16_t mid) {
  memset(packet, 0, sizeof *packet);
  packet->type = type;
  packet->code = code;
  packet->mid = mid;
}

uint32_t dm_coap_set_option_header(uint32_t delta, uint32_t length, uint8_t *out) {
  uint32_t n = 0;
  out[n++] = (uint8_t)(nibble(delta) << 4 | nibble(length));
  for (uint32_t x : {delta, length}) {
    if (x >= k_ext2_base) {
      out[n++] = (uint8_t)((x - k_ext2_base) >> 8);
      out[n++] = (uint8_t)(x - k_ext2_base);
    } else if (x >= k_ext1_base) {
      out[n++] = (uint8_t)(x - k_ext1_base);
    }
  }
  return n;
}

uint32_t dm_coap_serialize_message(dm_coap_context *ctx, dm_coap_packet *p, uint8_t *buffer) {
  if (p == nullptr || buffer == nullptr) return 0;
  p->buffer = buffer;
  p->version = 1;
  buffer[0] = (uint8_t)(0x40u | ((p->type << 4) & 0x30u) | (p->token_len & 15u));
  buffer[1] = p->code;
  buffer[2] = (uint8_t)(p->mid >> 8);
  buffer[3] = (uint8_t)p->mid;
  if (p->code == DM_COAP_EMPTY) {
    if (trace_wanted()) LWM2M_DBG("Done serializing empty message at %p", (void *)buffer);
    return 4;
  }
  hdr_writer w{buffer, 4, DM_COAP_MAX_HEADER_SIZE, false, trace_wanted()};
  w.bytes(p->token, p->token_len > DM_COAP_MAX_TOKEN_LEN ? DM_COAP_MAX_TOKEN_LEN : p->token_len);
  uint32_t prev = 0;
  if (marked(p, DM_COAP_OPT_IF_MATCH))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_IF_MATCH, &prev, p->if_match, p->if_match_len, 0);
  if (marked(p, DM_COAP_OPT_URI_HOST))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_URI_HOST, &prev, p->uri_host, p->uri_host_len, 0);
  if (marked(p, DM_COAP_OPT_ETAG)) dm_coap_serialize_array_option(w, DM_COAP_OPT_ETAG, &prev, p->etag, p->etag_len, 0);
  if (marked(p, DM_COAP_OPT_IF_NONE_MATCH)) dm_coap_serialize_int_option(w, DM_COAP_OPT_IF_NONE_MATCH, &prev, 0);
  if (marked(p, DM_COAP_OPT_OBSERVE)) dm_coap_serialize_int_option(w, DM_COAP_OPT_OBSERVE, &prev, p->observe);
  if (marked(p, DM_COAP_OPT_URI_PORT)) dm_coap_serialize_int_option(w, DM_COAP_OPT_URI_PORT, &prev, p->uri_port);
  if (marked(p, DM_COAP_OPT_LOCATION_PATH))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_LOCATION_PATH, &prev, p->location_path, p->location_path_len, '/');
  if (marked(p, DM_COAP_OPT_URI_PATH))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_URI_PATH, &prev, p->uri_path, p->uri_path_len, '/');
  if (marked(p, DM_COAP_OPT_CONTENT_FORMAT))
    dm_coap_serialize_int_option(w, DM_COAP_OPT_CONTENT_FORMAT, &prev, p->content_format);
  if (marked(p, DM_COAP_OPT_MAX_AGE)) dm_coap_serialize_int_option(w, DM_COAP_OPT_MAX_AGE, &prev, p->max_age);
  if (marked(p, DM_COAP_OPT_URI_QUERY))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_URI_QUERY, &prev, p->uri_query, p->uri_query_len, '&');
  if (marked(p, DM_COAP_OPT_ACCEPT)) dm_coap_serialize_int_option(w, DM_COAP_OPT_ACCEPT, &prev, p->accept);
  if (marked(p, DM_COAP_OPT_LOCATION_QUERY))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_LOCATION_QUERY, &prev, p->location_query, p->location_query_len, '&');
  if (marked(p, DM_COAP_OPT_BLOCK2))
    dm_coap_serialize_int_option(w, DM_COAP_OPT_BLOCK2, &prev,
                   p->block2_num << 4 | (p->block2_more ? 8u : 0u) | block_szx(p->block2_size));
  if (marked(p, DM_COAP_OPT_BLOCK1))
    dm_coap_serialize_int_option(w, DM_COAP_OPT_BLOCK1, &prev,
                   p->block1_num << 4 | (p->block1_more ? 8u : 0u) | block_szx(p->block1_size));
  if (marked(p, DM_COAP_OPT_SIZE2)) dm_coap_serialize_int_option(w, DM_COAP_OPT_SIZE2, &prev, p->size2);
  if (marked(p, DM_COAP_OPT_PROXY_URI))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_PROXY_URI, &prev, p->proxy_uri, p->proxy_uri_len, 0);
  if (marked(p, DM_COAP_OPT_PROXY_SCHEME))
    dm_coap_serialize_array_option(w, DM_COAP_OPT_PROXY_SCHEME, &prev, p->proxy_scheme, p->proxy_scheme_len, 0);
  if (marked(p, DM_COAP_OPT_SIZE1)) dm_coap_serialize_int_option(w, DM_COAP_OPT_SIZE1, &prev, p->size1);
  if (w.overflow) {
    p->buffer = nullptr;
    if (ctx != nullptr) ctx->error_message = "Serialized header exceeds COAP_MAX_HEADER_SIZE";
    if (w.trace) LWM2M_DBG("Serialized header exceeds COAP_MAX_HEADER_SIZE");
    return 0;
  }
  uint32_t total = w.len;
  if (p->payload_len > 0) {
    uint32_t n = p->payload_len > DM_COAP_MAX_PAYLOAD ? DM_COAP_MAX_PAYLOAD : p->payload_len;
    buffer[total++] = 0xFF;
    memmove(buffer + total, p->payload, n);
    total += n;
  }
  if (w.trace) LWM2M_DBG("Serialized %u bytes (header %u)", total, w.len);
  return total;
}

uint32_t dm_coap_parse_message(dm_coap_context *ctx, dm_coap_packet *p, uint8_t *data, uint16_t length) {
  if (p == nullptr) return 0;
  memset(p, 0, sizeof *p);
  p->buffer = data;
  // A datagram too short for its own header is refused before anything of it is read.
  if (data == nullptr || length < 4)
    return parse_fail(ctx, DM_COAP_400_BAD_REQUEST, "Message shorter than the CoAP header");
  p->version = data[0] >> 6;
  p->type = (data[0] >> 4) & 3u;
  p->token_len = data[0] & 15u;
  p->code = data[1];
  p->mid = (uint16_t)(data[2] << 8 | data[3]);
  if (p->version != 1) return parse_fail(ctx, DM_COAP_400_BAD_REQUEST, "CoAP version must be 1");
  if (p->token_len > DM_COAP_MAX_TOKEN_LEN) {
    // A header that names too long a token gives none: the refusal must not
    // carry a token the peer never sent.
    p->token_len = 0;
    return parse_fail(ctx, DM_COAP_400_BAD_REQUEST, "Token Length must not be more than 8");
  }
  if (length < 4u + p->token_len)
    return parse_fail(ctx, DM_COAP_400_BAD_REQUEST, "Message shorter than the CoAP header");
  memcpy(p->token, data + 4, p->token_len);
  const bool trace = trace_wanted();
  if (trace) LWM2M_DBG("Token (len %u) [0x%02X%02X]", p->token_len, p->token[0], p->token[1]);

  uint32_t number = 0;
  uint32_t at = 4u + p->token_len;
  while (at < length) {
    if ((data[at] >> 4) == 15u) {
      uint32_t left = length - at - 1u;
      p->payload = data + at + 1;
      p->payload_len = (uint16_t)(left > DM_COAP_MAX_PAYLOAD ? DM_COAP_MAX_PAYLOAD : left);
      data[at + 1 + p->payload_len] = 0;
      if (trace) LWM2M_DBG("Payload (len %u)", p->payload_len);
      return 0;
    }
    uint32_t delta = data[at] >> 4;
    uint32_t len = data[at] & 15u;
    uint32_t cur = at + 1;
    // The extension bytes count as part of the value's reach: a header cut
    // off by the end is the same fault as a value beyond it.
    bool cut = false;
    for (uint32_t *x : {&delta, &len}) {
      if (*x == 13) {
        if (cur + 1 > length) { cut = true; break; }
        *x = data[cur] + k_ext1_base;
        cur += 1;
      } else if (*x == 14) {
        if (cur + 2 > length) { cut = true; break; }
        *x = (uint32_t)(data[cur] << 8 | data[cur + 1]) + k_ext2_base;
        cur += 2;
      }
    }
    if (cut || cur + len > length) {
      LWM2M_TRACE(LWM2M_LVL_WARNING, "BAD REQUEST: options outside data message: %u > %u\n",
                  cut ? cur + 1 : cur + len, (uint32_t)length);
      return DM_COAP_400_BAD_REQUEST;
    }
    number += delta;
    if (number > DM_COAP_MAX_OPTION) {
      LWM2M_TRACE(LWM2M_LVL_WARNING, "BAD REQUEST: option number too large: %u\n", number);
      return DM_COAP_400_BAD_REQUEST;
    }
    mark(p, number);
    uint8_t *v = data + cur;
    if (trace) LWM2M_DBG("OPTION %u (delta %u, len %u)", number, delta, len);
    switch (number) {
    case DM_COAP_OPT_IF_MATCH:
      p->if_match_len = (uint8_t)(len > 8 ? 8 : len);
      memcpy(p->if_match, v, p->if_match_len);
      break;
    case DM_COAP_OPT_ETAG:
      p->etag_len = (uint8_t)(len > 8 ? 8 : len);
      memcpy(p->etag, v, p->etag_len);
      break;
    case DM_COAP_OPT_URI_HOST:
      p->uri_host = reinterpret_cast<const char *>(v);
      p->uri_host_len = len;
      break;
    case DM_COAP_OPT_IF_NONE_MATCH: p->if_none_match = 1; break;
    case DM_COAP_OPT_OBSERVE: p->observe = read_uint(v, len); break;
    case DM_COAP_OPT_MAX_AGE: p->max_age = read_uint(v, len); break;
    case DM_COAP_OPT_SIZE2: p->size2 = read_uint(v, len); break;
    case DM_COAP_OPT_SIZE1: p->size1 = read_uint(v, len); break;
    case DM_COAP_OPT_URI_PORT: p->uri_port = (uint16_t)read_uint(v, len); break;
    case DM_COAP_OPT_CONTENT_FORMAT: p->content_format = (uint16_t)read_uint(v, len); break;
    case DM_COAP_OPT_ACCEPT: p->accept = (uint16_t)read_uint(v, len); break;
    case DM_COAP_OPT_LOCATION_PATH: join_text(&p->location_path, &p->location_path_len, v, len, '/'); break;
    case DM_COAP_OPT_URI_PATH: join_text(&p->uri_path, &p->uri_path_len, v, len, '/'); break;
    case DM_COAP_OPT_URI_QUERY: join_text(&p->uri_query, &p->uri_query_len, v, len, '&'); break;
    case DM_COAP_OPT_LOCATION_QUERY: join_text(&p->location_query, &p->location_query_len, v, len, '&'); break;
    case DM_COAP_OPT_BLOCK2:
    case DM_COAP_OPT_BLOCK1: {
      uint32_t x = read_uint(v, len);
      uint32_t num = x >> 4;
      uint8_t more = (x >> 3) & 1u;
      uint16_t size = (uint16_t)(16u << (x & 7u));
      uint32_t offset = (x & ~15u) << (x & 7u);
      if (number == DM_COAP_OPT_BLOCK2) {
        p->block2_num = num, p->block2_more = more, p->block2_size = size, p->block2_offset = offset;
      } else {
        p->block1_num = num, p->block1_more = more, p->block1_size = size, p->block1_offset = offset;
      }
      break;
    }
    case DM_COAP_OPT_PROXY_URI:
    case DM_COAP_OPT_PROXY_SCHEME:
      return parse_fail(ctx, DM_COAP_505_PROXYING_NOT_SUPPORTED, "This is a constrained server");
    default:
      if (number & 1u) return parse_fail(ctx, DM_COAP_402_BAD_OPTION, "Unsupported critical option");
      break;
    }
    at = cur + len;
  }
  return 0;
}

int dm_coap_set_status_code(dm_coap_packet *p, uint32_t code) {
  if (code > 0xFFu) return 0;
  p->code = (uint8_t)code;
  return 1;
}

int dm_coap_set_token(dm_coap_packet *p, const uint8_t *token, uint32_t len) {
  p->token_len = (uint8_t)(len > DM_COAP_MAX_TOKEN_LEN ? DM_COAP_MAX_TOKEN_LEN : len);
  memcpy(p->token, token, p->token_len);
  return p->token_len;
}

#define DM_COAP_INT_OPTION(name, field, type, number)                       \
  int dm_coap_get_##name(const dm_coap_packet *p, type *out) {              \
    if (!marked(p, number)) return 0;                                       \
    *out = p->field;                                                        \
    return 1;                                                               \
  }                                                                         \
  int dm_coap_set_##name(dm_coap_packet *p, type value) {                   \
    p->field = value;                                                       \
    mark(p, number);                                                        \
    return 1;                                                               \
  }

DM_COAP_INT_OPTION(content_format, content_format, uint16_t, DM_COAP_OPT_CONTENT_FORMAT)
DM_COAP_INT_OPTION(accept, accept, uint16_t, DM_COAP_OPT_ACCEPT)
DM_COAP_INT_OPTION(observe, observe, uint32_t, DM_COAP_OPT_OBSERVE)
DM_COAP_INT_OPTION(size2, size2, uint32_t, DM_COAP_OPT_SIZE2)
DM_COAP_INT_OPTION(size1, size1, uint32_t, DM_COAP_OPT_SIZE1)

int dm_coap_get_max_age(const dm_coap_packet *p, uint32_t *age) {
  *age = marked(p, DM_COAP_OPT_MAX_AGE) ? p->max_age : DM_COAP_DEFAULT_MAX_AGE;
  return 1;
}

int dm_coap_set_max_age(dm_coap_packet *p, uint32_t age) {
  p->max_age = age;
  mark(p, DM_COAP_OPT_MAX_AGE);
  return 1;
}

int dm_coap_get_etag(const dm_coap_packet *p, const uint8_t **etag) {
  if (!marked(p, DM_COAP_OPT_ETAG)) return 0;
  *etag = p->etag;
  return p->etag_len;
}

int dm_coap_set_etag(dm_coap_packet *p, const uint8_t *etag, uint32_t len) {
  p->etag_len = (uint8_t)(len > 8 ? 8 : len);
  memcpy(p->etag, etag, p->etag_len);
  mark(p, DM_COAP_OPT_ETAG);
  return p->etag_len;
}

int dm_coap_get_if_match(const dm_coap_packet *p, const uint8_t **if_match) {
  if (!marked(p, DM_COAP_OPT_IF_MATCH)) return 0;
  *if_match = p->if_match;
  return p->if_match_len;
}

int dm_coap_set_if_match(dm_coap_packet *p, const uint8_t *if_match, uint32_t len) {
  p->if_match_len = (uint8_t)(len > 8 ? 8 : len);
  memcpy(p->if_match, if_match, p->if_match_len);
  mark(p, DM_COAP_OPT_IF_MATCH);
  return p->if_match_len;
}

int dm_coap_get_if_none_match(const dm_coap_packet *p) { return marked(p, DM_COAP_OPT_IF_NONE_MATCH) ? 1 : 0; }

int dm_coap_set_if_none_match(dm_coap_packet *p) {
  mark(p, DM_COAP_OPT_IF_NONE_MATCH);
  return 1;
}

#define DM_COAP_TEXT_GETTER(name, field, number)                  \
  int dm_coap_get_##name(const dm_coap_packet *p, const char **out) { \
    if (!marked(p, number)) return 0;                             \
    *out = p->field;                                              \
    return (int)p->field##_len;                                   \
  }

DM_COAP_TEXT_GETTER(proxy_uri, proxy_uri, DM_COAP_OPT_PROXY_URI)
DM_COAP_TEXT_GETTER(uri_host, uri_host, DM_COAP_OPT_URI_HOST)
DM_COAP_TEXT_GETTER(uri_path, uri_path, DM_COAP_OPT_URI_PATH)
DM_COAP_TEXT_GETTER(uri_query, uri_query, DM_COAP_OPT_URI_QUERY)
DM_COAP_TEXT_GETTER(location_query, location_query, DM_COAP_OPT_LOCATION_QUERY)
DM_COAP_TEXT_GETTER(location_path, location_path, DM_COAP_OPT_LOCATION_PATH)

int dm_coap_set_proxy_uri(dm_coap_packet *p, const char *uri) {
  p->proxy_uri = uri;
  p->proxy_uri_len = (uint32_t)strlen(uri);
  mark(p, DM_COAP_OPT_PROXY_URI);
  return (int)p->proxy_uri_len;
}

int dm_coap_set_uri_host(dm_coap_packet *p, const char *host) {
  p->uri_host = host;
  p->uri_host_len = (uint32_t)strlen(host);
  mark(p, DM_COAP_OPT_URI_HOST);
  return (int)p->uri_host_len;
}

int dm_coap_set_uri_path(dm_coap_packet *p, const char *path) {
  p->uri_path_len = skip_leading(&path, '/');
  p->uri_path = path;
  mark(p, DM_COAP_OPT_URI_PATH);
  return (int)p->uri_path_len;
}

int dm_coap_set_uri_query(dm_coap_packet *p, const char *query) {
  p->uri_query_len = skip_leading(&query, '?');
  p->uri_query = query;
  mark(p, DM_COAP_OPT_URI_QUERY);
  return (int)p->uri_query_len;
}

int dm_coap_set_location_query(dm_coap_packet *p, const char *query) {
  p->location_query_len = skip_leading(&query, '?');
  p->location_query = query;
  mark(p, DM_COAP_OPT_LOCATION_QUERY);
  return (int)p->location_query_len;
}

int dm_coap_set_location_path(dm_coap_packet *p, const char *path) {
  uint32_t len = skip_leading(&path, '/');
  if (const char *q = static_cast<const char *>(memchr(path, '?', len))) {
    dm_coap_set_location_query(p, q + 1);
    len = (uint32_t)(q - path);
  }
  p->location_path = path;
  p->location_path_len = len;
  if (len > 0) mark(p, DM_COAP_OPT_LOCATION_PATH);
  return (int)len;
}

static int get_block(const dm_coap_packet *p, uint32_t number, uint32_t bnum, uint8_t bmore, uint16_t bsize,
                     uint32_t boffset, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset) {
  if (!marked(p, number)) return 0;
  if (num) *num = bnum;
  if (more) *more = bmore;
  if (size) *size = bsize;
  if (offset) *offset = boffset;
  return 1;
}

int dm_coap_get_block2(const dm_coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset) {
  return get_block(p, DM_COAP_OPT_BLOCK2, p->block2_num, p->block2_more, p->block2_size, p->block2_offset, num,
                   more, size, offset);
}

int dm_coap_get_block1(const dm_coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset) {
  return get_block(p, DM_COAP_OPT_BLOCK1, p->block1_num, p->block1_more, p->block1_size, p->block1_offset, num,
                   more, size, offset);
}

static bool block_ok(uint32_t num, uint16_t size) { return size >= 16 && size <= 2048 && num < DM_COAP_MAX_BLOCK_NUM; }

int dm_coap_set_block2(dm_coap_packet *p, uint32_t num, uint8_t more, uint16_t size) {
  if (!block_ok(num, size)) return 0;
  p->block2_num = num;
  p->block2_more = more ? 1 : 0;
  p->block2_size = size;
  mark(p, DM_COAP_OPT_BLOCK2);
  return 1;
}

int dm_coap_set_block1(dm_coap_packet *p, uint32_t num, uint8_t more, uint16_t size) {
  if (!block_ok(num, size)) return 0;
  p->block1_num = num;
  p->block1_more = more;
  p->block1_size = size;
  mark(p, DM_COAP_OPT_BLOCK1);
  return 1;
}

int dm_coap_get_payload(const dm_coap_packet *p, const uint8_t **payload) {
  *payload = p->payload;
  return p->payload != nullptr ? p->payload_len : 0;
}

int dm_coap_set_payload(dm_coap_packet *p, const void *payload, uint32_t len) {
  p->payload = static_cast<const uint8_t *>(payload);
  p->payload_len = (uint16_t)(len > DM_COAP_MAX_PAYLOAD ? DM_COAP_MAX_PAYLOAD : len);
  return p->payload_len;
}

int dm_coap_set_no_response(dm_coap_packet *p) {
  p->no_response = 1;
  return 1;
}

int dm_coap_get_variable(const char *text, uint32_t length, const char *name, const char **value) {
  *value = nullptr;
  if (text == nullptr || name == nullptr) return 0;
  uint32_t n = (uint32_t)strlen(name);
  for (uint32_t i = 0; i < length; ++i) {
    if (i != 0 && text[i - 1] != '&') continue;
    if (n + 1 > length - i) return 0;
    if (memcmp(text + i, name, n) != 0 || text[i + n] != '=') continue;
    uint32_t start = i + n + 1, end = start;
    while (end < length && text[end] != '&') ++end;
    *value = text + start;
    return (int)(end - start);
  }
  return 0;
}

int dm_coap_get_query_variable(const dm_coap_packet *p, const char *name, const char **value) {
  if (!marked(p, DM_COAP_OPT_URI_QUERY)) {
    *value = nullptr;
    return 0;
  }
  return dm_coap_get_variable(p->uri_query, p->uri_query_len, name, value);
}

int dm_coap_set_option(dm_coap_packet *p, uint32_t number) {
  if (number > DM_COAP_MAX_OPTION) return 0;
  mark(p, number);
  return 1;
}

int dm_coap_is_option(const dm_coap_packet *p, uint32_t number) { return marked(p, number) ? 1 : 0; }

}  // extern "C"
