/* MQTT 3.1.1 packet coding: the serialisers and parsers the MQTT client
 * builds its packets with, on caller buffers only (no allocation, no I/O).
 *
 * Every serialiser returns the packet's length, or a negative MQTTP_E_*
 * when the buffer is too small or a field cannot be coded. Every parser
 * takes one whole packet (fixed header included) and returns 1 on success,
 * or a negative MQTTP_E_*; parsed strings and payloads point into the
 * caller's buffer. Plain C so that loaded applications' headers can share
 * the types.
 */
#ifndef MQTT_PACKET_H
#define MQTT_PACKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum mqttp_type {
  MQTTP_CONNECT = 1,
  MQTTP_CONNACK = 2,
  MQTTP_PUBLISH = 3,
  MQTTP_PUBACK = 4,
  MQTTP_PUBREC = 5,
  MQTTP_PUBREL = 6,
  MQTTP_PUBCOMP = 7,
  MQTTP_SUBSCRIBE = 8,
  MQTTP_SUBACK = 9,
  MQTTP_UNSUBSCRIBE = 10,
  MQTTP_UNSUBACK = 11,
  MQTTP_PINGREQ = 12,
  MQTTP_PINGRESP = 13,
  MQTTP_DISCONNECT = 14
};

enum {
  MQTTP_E_BUFFER = -1,    /* the output buffer is too small */
  MQTTP_E_MALFORMED = -2, /* a field or length does not code, or a packet does not parse */
  MQTTP_E_TYPE = -3       /* the packet is not of the type asked for */
};

/* The largest remaining length four length bytes can carry. */
#define MQTTP_MAX_REMAINING 268435455u

/* A length-counted string; `data` need not be NUL-terminated. */
typedef struct {
  const char *data;
  uint16_t len;
} mqttp_str;

typedef struct {
  mqttp_str client_id;
  uint16_t keep_alive_s;
  uint8_t clean_session;
  uint8_t will_flag;
  mqttp_str will_topic;
  const uint8_t *will_message;
  uint16_t will_message_len;
  uint8_t will_qos;
  uint8_t will_retain;
  uint8_t has_user_name;
  mqttp_str user_name;
  uint8_t has_password;
  const uint8_t *password;
  uint16_t password_len;
} mqttp_connect_opts;

typedef struct {
  uint8_t dup;
  uint8_t qos;
  uint8_t retain;
  uint16_t packet_id; /* only with QoS 1 and 2 */
  mqttp_str topic;
  const uint8_t *payload;
  uint32_t payload_len;
} mqttp_publish;

/* Remaining length: writes 1 to 4 bytes and returns their number, or
 * MQTTP_E_MALFORMED past MQTTP_MAX_REMAINING, MQTTP_E_BUFFER for a short
 * buffer. */
int mqttp_encode_remaining(uint8_t *buf, size_t buflen, uint32_t length);
/* Reads a remaining length after the first byte: returns the number of
 * length bytes (1..4) with *length set; 0 when more bytes are needed;
 * MQTTP_E_MALFORMED when a fourth byte still has its continuation bit. */
int mqttp_decode_remaining(const uint8_t *buf, size_t buflen, uint32_t *length);
/* The whole packet's length for a remaining length: fixed header included. */
uint32_t mqttp_packet_len(uint32_t remaining);
/* The length of the packet at the start of buf when its header is whole:
 * returns 1 with *total set, 0 when the header is not yet whole, or
 * MQTTP_E_MALFORMED. */
int mqttp_frame_len(const uint8_t *buf, size_t buflen, uint32_t *total);

int mqttp_serialize_connect(uint8_t *buf, size_t buflen, const mqttp_connect_opts *opts);
int mqttp_serialize_publish(uint8_t *buf, size_t buflen, const mqttp_publish *pub);
/* PUBACK, PUBREC, PUBREL and PUBCOMP (PUBREL with its required flags 0010). */
int mqttp_serialize_ack(uint8_t *buf, size_t buflen, enum mqttp_type type, uint16_t packet_id);
int mqttp_serialize_subscribe(uint8_t *buf, size_t buflen, uint16_t packet_id, int count,
                              const mqttp_str *filters, const uint8_t *qos);
int mqttp_serialize_unsubscribe(uint8_t *buf, size_t buflen, uint16_t packet_id, int count,
                                const mqttp_str *filters);
/* PINGREQ, PINGRESP and DISCONNECT: two bytes. */
int mqttp_serialize_zero(uint8_t *buf, size_t buflen, enum mqttp_type type);

int mqttp_deserialize_connack(uint8_t *session_present, uint8_t *return_code, const uint8_t *buf,
                              size_t len);
int mqttp_deserialize_publish(mqttp_publish *pub, const uint8_t *buf, size_t len);
/* PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: the type seen and its id. */
int mqttp_deserialize_ack(enum mqttp_type *type, uint16_t *packet_id, const uint8_t *buf, size_t len);
/* SUBACK: up to max return codes (0..2 granted, 0x80 refused); *count the
 * number the packet carries. More codes than max is MQTTP_E_BUFFER. */
int mqttp_deserialize_suback(uint16_t *packet_id, int max, int *count, uint8_t *codes, const uint8_t *buf,
                             size_t len);

#ifdef __cplusplus
}
#endif

#endif
