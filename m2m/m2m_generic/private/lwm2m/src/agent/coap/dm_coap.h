/* The agent's CoAP message codec: a received datagram into a dm_coap_packet
 * and back, the option accessors, and the per-connection context with its
 * message-id counter. Texts of a parsed packet point into the datagram, so
 * the datagram buffer must stay alive (and writable: multi-instance options
 * are joined in place) while the packet is used. */
#ifndef DM_COAP_H
#define DM_COAP_H

#include <stdint.h>

#include "lwm2m_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DM_COAP_MAX_TOKEN_LEN 8u
#define DM_COAP_MAX_HEADER_SIZE 124u
#define DM_COAP_MAX_PAYLOAD 512u
#define DM_COAP_MAX_OPTION 60u
#define DM_COAP_DEFAULT_MAX_AGE 60u
#define DM_COAP_MAX_BLOCK_NUM 0x100000u
#define DM_COAP_RX_BUFFER_SIZE 1024u
/* The output of one serialisation: header, marker and the largest payload. */
#define DM_COAP_MAX_MESSAGE (DM_COAP_MAX_HEADER_SIZE + 1u + DM_COAP_MAX_PAYLOAD)

enum dm_coap_type { DM_COAP_CON = 0, DM_COAP_NON = 1, DM_COAP_ACK = 2, DM_COAP_RST = 3 };

enum dm_coap_method { DM_COAP_GET = 1, DM_COAP_POST = 2, DM_COAP_PUT = 3, DM_COAP_DELETE = 4 };

/* Response codes as class * 32 + detail. */
#define DM_COAP_CODE(cls, detail) ((uint8_t)((cls) * 32u + (detail)))
enum dm_coap_code {
  DM_COAP_EMPTY = 0,
  DM_COAP_201_CREATED = DM_COAP_CODE(2, 1),
  DM_COAP_202_DELETED = DM_COAP_CODE(2, 2),
  DM_COAP_204_CHANGED = DM_COAP_CODE(2, 4),
  DM_COAP_205_CONTENT = DM_COAP_CODE(2, 5),
  DM_COAP_400_BAD_REQUEST = DM_COAP_CODE(4, 0),
  DM_COAP_402_BAD_OPTION = DM_COAP_CODE(4, 2),
  DM_COAP_404_NOT_FOUND = DM_COAP_CODE(4, 4),
  DM_COAP_405_METHOD_NOT_ALLOWED = DM_COAP_CODE(4, 5),
  DM_COAP_500_INTERNAL = DM_COAP_CODE(5, 0),
  DM_COAP_501_NOT_IMPLEMENTED = DM_COAP_CODE(5, 1),
  DM_COAP_503_UNAVAILABLE = DM_COAP_CODE(5, 3),
  DM_COAP_505_PROXYING_NOT_SUPPORTED = DM_COAP_CODE(5, 5),
};

enum dm_coap_option {
  DM_COAP_OPT_IF_MATCH = 1,
  DM_COAP_OPT_URI_HOST = 3,
  DM_COAP_OPT_ETAG = 4,
  DM_COAP_OPT_IF_NONE_MATCH = 5,
  DM_COAP_OPT_OBSERVE = 6,
  DM_COAP_OPT_URI_PORT = 7,
  DM_COAP_OPT_LOCATION_PATH = 8,
  DM_COAP_OPT_URI_PATH = 11,
  DM_COAP_OPT_CONTENT_FORMAT = 12,
  DM_COAP_OPT_MAX_AGE = 14,
  DM_COAP_OPT_URI_QUERY = 15,
  DM_COAP_OPT_ACCEPT = 17,
  DM_COAP_OPT_LOCATION_QUERY = 20,
  DM_COAP_OPT_BLOCK2 = 23,
  DM_COAP_OPT_BLOCK1 = 27,
  DM_COAP_OPT_SIZE2 = 28,
  DM_COAP_OPT_PROXY_URI = 35,
  DM_COAP_OPT_PROXY_SCHEME = 39,
  DM_COAP_OPT_SIZE1 = 60,
};

typedef struct dm_coap_packet {
  uint8_t *buffer;
  uint8_t version;
  uint8_t type;
  uint8_t code;
  uint16_t mid;
  uint8_t token_len;
  uint8_t token[DM_COAP_MAX_TOKEN_LEN];
  uint8_t options[8];
  uint16_t content_format;
  uint32_t max_age;
  uint8_t etag_len;
  uint8_t etag[8];
  uint32_t proxy_uri_len;
  const char *proxy_uri;
  uint32_t proxy_scheme_len;
  const char *proxy_scheme;
  uint32_t uri_host_len;
  const char *uri_host;
  uint32_t location_path_len;
  const char *location_path;
  uint16_t uri_port;
  uint32_t location_query_len;
  const char *location_query;
  uint32_t uri_path_len;
  const char *uri_path;
  uint32_t observe;
  uint16_t accept;
  uint8_t if_match_len;
  uint8_t if_match[8];
  uint32_t block2_num;
  uint8_t block2_more;
  uint16_t block2_size;
  uint32_t block2_offset;
  uint32_t block1_num;
  uint8_t block1_more;
  uint16_t block1_size;
  uint32_t block1_offset;
  uint32_t size2;
  uint32_t size1;
  uint32_t uri_query_len;
  const char *uri_query;
  uint8_t if_none_match;
  uint16_t payload_len;
  const uint8_t *payload;
  uint8_t no_response;
} dm_coap_packet;

struct net_address;

/* The last requests taken, so that a peer that repeats one (our answer was
 * lost) is not handled twice: a confirmable one gets the answer sent for it
 * again, a non-confirmable one is dropped. */
#define DM_COAP_RESPONSE_CACHE 4u
#define DM_COAP_EXCHANGE_LIFETIME_S 247u
typedef struct dm_coap_cached_response {
  struct net_address *peer;
  uint16_t mid;
  uint8_t type;    /* of the request */
  uint16_t length; /* of the answer; 0 for none */
  uint64_t expiry;
  uint8_t bytes[DM_COAP_MAX_MESSAGE];
} dm_coap_cached_response;

/* One connection's CoAP state: the codec uses the counter, the error text
 * and the transaction list; the rest belongs to the engine. */
typedef struct dm_coap_context {
  uint16_t mid;
  uint8_t error_code;
  const char *error_message;
  Lwm2mList transactions;
  Lwm2mList observers;
  uint8_t buffer[DM_COAP_RX_BUFFER_SIZE + 1];
  dm_coap_packet request;
  dm_coap_packet response;
  struct net_address *sender;
  dm_coap_cached_response cache[DM_COAP_RESPONSE_CACHE];
  uint32_t cache_next;
  /* Set by the engine: frees one transaction with what it owns. */
  void (*release_transaction)(Lwm2mList *transaction);
} dm_coap_context;

dm_coap_context *dm_coap_context_new(void);
void dm_coap_context_free(dm_coap_context *ctx);
uint16_t dm_coap_next_mid(dm_coap_context *ctx);
uint16_t dm_coap_peek_next_mid(const dm_coap_context *ctx);
void dm_coap_init_message(dm_coap_packet *packet, uint8_t type, uint8_t code, uint16_t mid);

/* 0 when parsed, else the CoAP code to answer with (4.00, 4.02, 5.05). The
 * buffer must hold one byte more than length: a NUL goes behind the payload. */
uint32_t dm_coap_parse_message(dm_coap_context *ctx, dm_coap_packet *packet, uint8_t *data, uint16_t length);
/* Bytes written to buffer (which holds DM_COAP_MAX_MESSAGE), 0 on failure. */
uint32_t dm_coap_serialize_message(dm_coap_context *ctx, dm_coap_packet *packet, uint8_t *buffer);

uint32_t dm_coap_set_option_header(uint32_t delta, uint32_t length, uint8_t *out);

int dm_coap_set_status_code(dm_coap_packet *packet, uint32_t code);
int dm_coap_set_token(dm_coap_packet *packet, const uint8_t *token, uint32_t len);
int dm_coap_get_content_format(const dm_coap_packet *packet, uint16_t *format);
int dm_coap_set_content_format(dm_coap_packet *packet, uint16_t format);
int dm_coap_get_accept(const dm_coap_packet *packet, uint16_t *accept);
int dm_coap_set_accept(dm_coap_packet *packet, uint16_t accept);
int dm_coap_get_max_age(const dm_coap_packet *packet, uint32_t *age);
int dm_coap_set_max_age(dm_coap_packet *packet, uint32_t age);
int dm_coap_get_etag(const dm_coap_packet *packet, const uint8_t **etag);
int dm_coap_set_etag(dm_coap_packet *packet, const uint8_t *etag, uint32_t len);
int dm_coap_get_if_match(const dm_coap_packet *packet, const uint8_t **if_match);
int dm_coap_set_if_match(dm_coap_packet *packet, const uint8_t *if_match, uint32_t len);
int dm_coap_get_if_none_match(const dm_coap_packet *packet);
int dm_coap_set_if_none_match(dm_coap_packet *packet);
int dm_coap_get_proxy_uri(const dm_coap_packet *packet, const char **uri);
int dm_coap_set_proxy_uri(dm_coap_packet *packet, const char *uri);
int dm_coap_get_uri_host(const dm_coap_packet *packet, const char **host);
int dm_coap_set_uri_host(dm_coap_packet *packet, const char *host);
int dm_coap_get_uri_path(const dm_coap_packet *packet, const char **path);
int dm_coap_set_uri_path(dm_coap_packet *packet, const char *path);
int dm_coap_get_uri_query(const dm_coap_packet *packet, const char **query);
int dm_coap_set_uri_query(dm_coap_packet *packet, const char *query);
int dm_coap_get_location_query(const dm_coap_packet *packet, const char **query);
int dm_coap_set_location_query(dm_coap_packet *packet, const char *query);
int dm_coap_get_location_path(const dm_coap_packet *packet, const char **path);
int dm_coap_set_location_path(dm_coap_packet *packet, const char *path);
int dm_coap_get_observe(const dm_coap_packet *packet, uint32_t *observe);
int dm_coap_set_observe(dm_coap_packet *packet, uint32_t observe);
int dm_coap_get_block2(const dm_coap_packet *packet, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset);
int dm_coap_set_block2(dm_coap_packet *packet, uint32_t num, uint8_t more, uint16_t size);
int dm_coap_get_block1(const dm_coap_packet *packet, uint32_t *num, uint8_t *more, uint16_t *size, uint32_t *offset);
int dm_coap_set_block1(dm_coap_packet *packet, uint32_t num, uint8_t more, uint16_t size);
int dm_coap_get_size2(const dm_coap_packet *packet, uint32_t *size);
int dm_coap_set_size2(dm_coap_packet *packet, uint32_t size);
int dm_coap_get_size1(const dm_coap_packet *packet, uint32_t *size);
int dm_coap_set_size1(dm_coap_packet *packet, uint32_t size);
int dm_coap_get_payload(const dm_coap_packet *packet, const uint8_t **payload);
int dm_coap_set_payload(dm_coap_packet *packet, const void *payload, uint32_t len);
int dm_coap_set_no_response(dm_coap_packet *packet);
int dm_coap_get_query_variable(const dm_coap_packet *packet, const char *name, const char **value);
int dm_coap_get_variable(const char *text, uint32_t length, const char *name, const char **value);
int dm_coap_set_option(dm_coap_packet *packet, uint32_t number);
int dm_coap_is_option(const dm_coap_packet *packet, uint32_t number);

#ifdef __cplusplus
}
#endif

#endif
