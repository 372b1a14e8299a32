/* The SMS family over the modem's SMS service. A PDU is as the modem
 * carries it: the service centre's address (its length octet, 0 for the
 * modem's own centre) and then the TPDU, at most NIMB_SMS_PDU_MAX bytes.
 * Requests to the modem answer in the handle's callback with the event
 * records below; a call answers 1 when its request was taken and a
 * negative value when it was refused with nothing sent (a bad handle or
 * argument, or a handle whose previous request is still unanswered: one
 * request is in flight a handle). The routes and the indication's switch
 * are asked at once (1 on success), so they are not for the callback,
 * whose thread brings their answers. A handle that turned the
 * message-received indication on hears every message the modem reports
 * (event 12). */
#ifndef NIMB_SMS_H
#define NIMB_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nimb_sms_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);

#define NIMB_SMS_EV_SEND 1u           /* nimb_sms_send_resp */
#define NIMB_SMS_EV_WRITE 2u          /* nimb_sms_index_resp: where it was stored */
#define NIMB_SMS_EV_SEND_FROM_MEM 3u  /* nimb_sms_send_resp */
#define NIMB_SMS_EV_ACK 4u            /* nimb_sms_index_resp, index -1 */
#define NIMB_SMS_EV_READ 5u           /* nimb_sms_read_resp */
#define NIMB_SMS_EV_DELETE 6u         /* nimb_sms_index_resp */
#define NIMB_SMS_EV_SET_TAG 7u        /* nimb_sms_index_resp */
#define NIMB_SMS_EV_SET_SCA 8u        /* {error u8, response u8 (1 accepted)} */
#define NIMB_SMS_EV_GET_SCA 9u        /* {error u8, pad u8, size u16 counting the NUL, address text} */
#define NIMB_SMS_EV_STORAGE_STAT 10u  /* nimb_sms_storage_stat */
#define NIMB_SMS_EV_STORAGE_INDEXES 11u /* nimb_sms_storage_indexes */
#define NIMB_SMS_EV_INCOMING 12u      /* nimb_sms_incoming */

/* The address record: up to 21 characters and the NUL. */
#define NIMB_SMS_SCA_SIZE 22u
#define NIMB_SMS_HANDLES 4u
#define NIMB_SMS_PDU_MAX 255u
#define NIMB_SMS_INDEXES_MAX 50u
#define NIMB_SMS_CLASSES 5u /* 0 to 3, and 4 for a message without a class */

/* Stores. */
#define NIMB_SMS_STORAGE_UIM 0u
#define NIMB_SMS_STORAGE_NV 1u
#define NIMB_SMS_STORAGE_NONE 2u /* a route's store when it keeps nothing */
/* Tags of stored messages. */
#define NIMB_SMS_TAG_MT_READ 0u
#define NIMB_SMS_TAG_MT_NOT_READ 1u
#define NIMB_SMS_TAG_MO_SENT 2u
#define NIMB_SMS_TAG_MO_NOT_SENT 3u
/* Route actions. */
#define NIMB_SMS_ROUTE_DISCARD 0u
#define NIMB_SMS_ROUTE_STORE_AND_NOTIFY 1u
#define NIMB_SMS_ROUTE_TRANSFER_ONLY 2u /* delivered with a transaction the client acknowledges */
#define NIMB_SMS_ROUTE_TRANSFER_AND_ACK 3u
/* Configuration items (nimb_sms_conf): the store that read, write, delete,
 * tags and sends from memory work on, as nimb_sms_set_storage sets it. */
#define NIMB_SMS_CONF_STORAGE 0u

/* Every answer's error byte: 0 done, 1 refused or failed by the modem. */
typedef struct {
  uint8_t error;
  uint8_t pad;
  uint16_t message_ref;
} nimb_sms_send_resp;

typedef struct {
  uint8_t error;
  uint8_t storage;
  uint16_t pad;
  int32_t index;
} nimb_sms_index_resp;

typedef struct {
  uint8_t error;
  uint8_t storage;
  uint16_t pad;
  int32_t index;
  uint32_t pdu_length;
  uint8_t tag;
  uint8_t pdu[NIMB_SMS_PDU_MAX];
} nimb_sms_read_resp;

typedef struct {
  uint8_t storage;
  uint8_t pad[3];
  int32_t index;       /* negative: not stored */
  uint32_t pdu_length;
  int32_t transaction; /* negative: nothing to acknowledge */
  uint8_t pdu[NIMB_SMS_PDU_MAX];
} nimb_sms_incoming;

typedef struct {
  uint8_t error;
  uint8_t storage;
  uint16_t pad;
  uint32_t capacity;
  uint32_t used;
} nimb_sms_storage_stat;

typedef struct {
  uint8_t error;
  uint8_t storage;
  uint16_t count;
  uint32_t index[NIMB_SMS_INDEXES_MAX];
} nimb_sms_storage_indexes;

int32_t nimb_sms_init(uint32_t *handle, nimb_sms_cb cb, void *user_data);
int32_t nimb_sms_deinit(uint32_t handle);
/* Item NIMB_SMS_CONF_STORAGE; any other item is refused (0). */
int32_t nimb_sms_conf(uint32_t handle, uint32_t item, uint32_t value);
/* Event NIMB_SMS_EV_INCOMING only; on nonzero turns the indication on. */
int32_t nimb_sms_enable_ind(uint32_t handle, uint32_t event, uint32_t on);
int32_t nimb_sms_send(uint32_t handle, const uint8_t *pdu, uint32_t length);
int32_t nimb_sms_write(uint32_t handle, const uint8_t *pdu, uint32_t length, uint8_t tag);
int32_t nimb_sms_send_from_mem(uint32_t handle, int32_t index);
/* success nonzero: the message was taken. */
int32_t nimb_sms_ack(uint32_t handle, uint8_t success, int32_t transaction);
int32_t nimb_sms_read(uint32_t handle, int32_t index);
int32_t nimb_sms_delete(uint32_t handle, int32_t index);
int32_t nimb_sms_set_tag(uint32_t handle, int32_t index, uint8_t tag);
int32_t nimb_sms_get_sca(uint32_t handle);
/* An optional '+' then digits, NUL-terminated inside the record. */
int32_t nimb_sms_set_sca(uint32_t handle, const char *address);
int32_t nimb_sms_set_route(uint32_t handle, uint8_t msg_class, uint8_t storage, uint8_t action);
int32_t nimb_sms_get_route(uint32_t handle, uint8_t msg_class, uint8_t *storage, uint8_t *action);
int32_t nimb_sms_get_storage_stat(uint32_t handle, uint8_t storage);
int32_t nimb_sms_get_storage_indexes(uint32_t handle, uint8_t storage);
/* The handle's store (NIMB_SMS_STORAGE_UIM or _NV; NV when never set). */
int32_t nimb_sms_set_storage(uint32_t handle, uint8_t storage);

#ifdef __cplusplus
}
#endif

#endif
