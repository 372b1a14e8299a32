/* The CoAP message record and its codec: one record to one UDP datagram
 * and back. Option strings, joined paths and the parsed payload come from
 * the system heap or, when the caller names one, from a loaded
 * application's byte pool, and go back to where they came from. */
#ifndef COAP_PACKET_H
#define COAP_PACKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COAP_TYPE_CON 0u
#define COAP_TYPE_NON 1u
#define COAP_TYPE_ACK 2u
#define COAP_TYPE_RST 3u

#define COAP_CODE(c, d) ((uint8_t)(((c) << 5) | (d)))
#define COAP_GET 1u
#define COAP_POST 2u
#define COAP_PUT 3u
#define COAP_DELETE 4u
#define COAP_CONTINUE_2_31 95u
#define COAP_BAD_REQUEST_4_00 128u
#define COAP_UNAUTHORIZED_4_01 129u
#define COAP_BAD_OPTION_4_02 130u
#define COAP_REQUEST_INCOMPLETE_4_08 136u
#define COAP_TOO_LARGE_4_13 141u
#define COAP_INTERNAL_5_00 160u
#define COAP_PROXY_NOT_SUPPORTED_5_05 165u
/* The parser's "no record or no memory" result (above every CoAP code). */
#define COAP_PARSE_NO_MEMORY 192u
/* The parser's "message format error" result: a token length above 8, an
   option nibble of 15 (outside the marker byte 0xFF) or a payload marker
   with no payload. Such a message is rejected, not answered with a code. */
#define COAP_PARSE_FORMAT_ERROR 193u

#define COAP_OPT_IF_MATCH 1u
#define COAP_OPT_URI_HOST 3u
#define COAP_OPT_ETAG 4u
#define COAP_OPT_IF_NONE_MATCH 5u
#define COAP_OPT_OBSERVE 6u
#define COAP_OPT_URI_PORT 7u
#define COAP_OPT_LOCATION_PATH 8u
#define COAP_OPT_URI_PATH 11u
#define COAP_OPT_CONTENT_FORMAT 12u
#define COAP_OPT_MAX_AGE 14u
#define COAP_OPT_URI_QUERY 15u
#define COAP_OPT_ACCEPT 17u
#define COAP_OPT_TOKEN 19u /* the presence bit of the header's token */
#define COAP_OPT_LOCATION_QUERY 20u
#define COAP_OPT_BLOCK2 23u
#define COAP_OPT_BLOCK1 27u
#define COAP_OPT_SIZE 28u
#define COAP_OPT_PROXY_URI 35u
#define COAP_OPT_SIZE1 60u

#define COAP_HEADER_LEN 4u
#define COAP_TOKEN_MAX 8u
#define COAP_ETAG_MAX 8u
#define COAP_PAYLOAD_MARKER 0xFFu

/* A byte pool of a loaded application (TX_BYTE_POOL), or null for the heap. */
typedef void coap_pool;

/* One segment of a repeatable option. */
typedef struct coap_multi_option {
  struct coap_multi_option *next;
  uint8_t is_static; /* 1: data points into memory the segment does not own */
  uint8_t len;
  uint8_t *data;
} coap_multi_option;

typedef struct coap_packet {
  uint8_t *buffer;
  uint8_t version;
  uint8_t type;
  uint8_t code;
  uint16_t mid;
  uint8_t options[8];
  uint16_t content_format;
  uint32_t max_age;
  uint32_t proxy_uri_len;
  const char *proxy_uri;
  uint8_t etag_len;
  uint8_t etag[COAP_ETAG_MAX];
  uint32_t uri_host_len;
  const char *uri_host;
  coap_multi_option *location_path;
  uint16_t uri_port;
  uint32_t location_query_len;
  const char *location_query;
  coap_multi_option *uri_path;
  uint32_t observe;
  uint8_t token_len;
  uint8_t token[COAP_TOKEN_MAX];
  uint8_t accept_num;
  uint16_t accept[2];
  uint8_t if_match_len;
  uint8_t if_match[COAP_ETAG_MAX];
  uint32_t block2_num;
  uint8_t block2_more;
  uint16_t block2_size; /* half the block size in bytes */
  uint32_t block2_offset;
  uint32_t block1_num;
  uint8_t block1_more;
  uint16_t block1_size;
  uint32_t block1_offset;
  uint32_t size;
  uint32_t size1;
  coap_multi_option *uri_query;
  uint8_t if_none_match;
  uint16_t payload_len;
  uint8_t *payload;
  uint16_t datagram_len;
} coap_packet;

/* The text describing the parser's last error (4.00, 4.02, 5.05). */
extern const char *coap_parse_error_text;

/* Memory as the codec and the engine take it: the system heap without a
   pool, else the application's byte pool without waiting; null when refused. */
void *coap_mem_alloc(coap_pool *pool, uint32_t size);
void coap_mem_free(coap_pool *pool, void *block);

int coap_option_is_set(const coap_packet *p, uint32_t option);

void coap_packet_init(coap_packet *p, uint8_t type, uint8_t code, uint16_t mid);
uint32_t coap_packet_serialized_size(const coap_packet *p);
uint32_t coap_serialize_message(coap_packet *p, uint8_t *buffer);
uint32_t coap_packet_parse(coap_packet *p, uint8_t *data, uint32_t length, coap_pool *pool);
void coap_packet_free_options(coap_packet *p, coap_pool *pool);
/* Gives every path and query segment that points into the parsed datagram
   a copy of its own, for a record kept past the datagram's buffer; 0, or
   -1 when a copy cannot be had (the segments copied so far stay copies). */
int coap_packet_keep_segments(coap_packet *p, coap_pool *pool);
int coap_packet_set_code(coap_packet *p, uint8_t code);
uint16_t coap_packet_set_payload(coap_packet *p, const void *payload, uint32_t length);

int coap_packet_set_content_format(coap_packet *p, uint16_t value);
int coap_packet_get_content_format(const coap_packet *p, uint32_t *out);
int coap_packet_add_accept(coap_packet *p, uint16_t value);
int coap_packet_get_accept(const coap_packet *p, const uint16_t **out);
int coap_packet_set_max_age(coap_packet *p, uint32_t seconds);
int coap_packet_get_max_age(const coap_packet *p, uint32_t *out);
int coap_packet_set_etag(coap_packet *p, const uint8_t *etag, uint32_t length);
int coap_packet_get_etag(const coap_packet *p, const uint8_t **out);
int coap_packet_set_if_match(coap_packet *p, const uint8_t *etag, uint32_t length);
int coap_packet_set_token(coap_packet *p, const uint8_t *token, uint32_t length);
int coap_packet_get_token(const coap_packet *p, const uint8_t **out);
int coap_packet_set_proxy_uri(coap_packet *p, const char *uri);
int coap_packet_set_uri_host(coap_packet *p, const char *host);
int coap_packet_get_uri_host(const coap_packet *p, const char **out);
int coap_packet_set_uri_path(coap_packet *p, const char *path, coap_pool *pool);
int coap_packet_add_uri_path_segment(coap_packet *p, const char *segment, coap_pool *pool);
int coap_packet_get_uri_path(const coap_packet *p, char **out, coap_pool *pool);
int coap_packet_set_uri_query(coap_packet *p, const char *query, coap_pool *pool);
int coap_packet_get_uri_query(const coap_packet *p, char **out, coap_pool *pool);
int coap_packet_set_location_path(coap_packet *p, const char *path, coap_pool *pool);
int coap_packet_get_location_path(const coap_packet *p, char **out, coap_pool *pool);
int coap_packet_set_location_query(coap_packet *p, const char *query);
int coap_packet_get_location_query(const coap_packet *p, const char **out);
int coap_packet_set_observe(coap_packet *p, uint32_t observe);
int coap_packet_get_observe(const coap_packet *p, uint32_t *out);
int coap_packet_set_block2(coap_packet *p, uint32_t num, uint8_t more, uint16_t half_size);
int coap_packet_get_block2(const coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset);
int coap_packet_set_block1(coap_packet *p, uint32_t num, uint8_t more, uint16_t half_size);
int coap_packet_get_block1(const coap_packet *p, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset);
int coap_packet_set_size(coap_packet *p, uint32_t size);
int coap_packet_get_size(const coap_packet *p, uint32_t *out);
int coap_packet_set_size1(coap_packet *p, uint32_t size);
int coap_packet_get_size1(const coap_packet *p, uint32_t *out);

uint32_t coap_find_query_variable(const char *query, uint32_t length, const char *name, const char **out);

#ifdef __cplusplus
}
#endif

#endif
