/* The zubo CoAP family: a client creates a session with its timing and its
 * receive callback, connects it to one peer (UDP, DTLS or non-IP), builds
 * messages and sends them confirmable (retransmitted, answered through a
 * transaction callback) or non-confirmable. A session is named by its
 * client id. Plain C: loaded applications compile against it (ILP32:
 * addresses are words). */
#ifndef ZUBO_COAP_H
#define ZUBO_COAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_COAP_ID_BASE 0x10336u
#define ZUBO_COAP_ID_COUNT 15u
#define ZUBO_COAP_CREATE_SESSION 0x10336u
#define ZUBO_COAP_DESTROY_SESSION 0x10337u
#define ZUBO_COAP_CLOSE_CONNECTION 0x10338u
#define ZUBO_COAP_CREATE_CONNECTION 0x10339u
#define ZUBO_COAP_INIT_MESSAGE 0x1033Au
#define ZUBO_COAP_SEND_MESSAGE 0x1033Bu
#define ZUBO_COAP_FREE_MESSAGE 0x1033Cu
#define ZUBO_COAP_SET_HEADER 0x1033Du
#define ZUBO_COAP_GET_HEADER 0x1033Eu
#define ZUBO_COAP_SET_PAYLOAD 0x1033Fu
#define ZUBO_COAP_GET_EXCHANGE_LIFETIME 0x10340u
#define ZUBO_COAP_SET_EXTENDED_CONFIG_OPTION 0x10341u
#define ZUBO_COAP_RECONNECT 0x10342u

/* Callback-object types of the receive and the transaction callbacks. */
#define ZUBO_COAP_RECEIVE_CB_TYPE 85u
#define ZUBO_COAP_TRANSACTION_CB_TYPE 86u

/* Results. */
#define ZUBO_COAP_OK 0
#define ZUBO_COAP_INVALID_PARAMS 28
#define ZUBO_COAP_NO_MEMORY 100
#define ZUBO_COAP_NO_SESSION 101
#define ZUBO_COAP_SOCKET_FAILURE 103
#define ZUBO_COAP_TLS_FAILURE 104
#define ZUBO_COAP_RESUMPTION_FAILED 105
#define ZUBO_COAP_SEND_FAILED 160
#define ZUBO_COAP_FAILURE (-1)

/* Header (option) types of Set_Header and Get_Header. */
#define ZUBO_COAP_HDR_URI_PATH 0u
#define ZUBO_COAP_HDR_URI_QUERY 1u
#define ZUBO_COAP_HDR_CONTENT_FORMAT 2u
#define ZUBO_COAP_HDR_TOKEN 3u
#define ZUBO_COAP_HDR_OBSERVE 4u
#define ZUBO_COAP_HDR_LOCATION_PATH 5u
#define ZUBO_COAP_HDR_CODE 6u
#define ZUBO_COAP_HDR_NONE 7u
#define ZUBO_COAP_HDR_BLOCK1 8u
#define ZUBO_COAP_HDR_BLOCK2 9u
#define ZUBO_COAP_HDR_ETAG 10u
#define ZUBO_COAP_HDR_LOCATION_QUERY 11u
#define ZUBO_COAP_HDR_MAX_AGE 12u
#define ZUBO_COAP_HDR_ACCEPT 13u
#define ZUBO_COAP_HDR_URI_HOST 14u
#define ZUBO_COAP_HDR_SIZE1 15u
#define ZUBO_COAP_HDR_SIZE 16u

/* Security modes of the connection configuration. */
#define ZUBO_COAP_SEC_PSK 0u
#define ZUBO_COAP_SEC_CERT 2u
#define ZUBO_COAP_SEC_NONE 3u

/* receive callback: (client id, message, application data) */
typedef void (*zubo_coap_receive_cb)(uint32_t client_id, void *message, uint32_t app_data);

typedef struct {
  uint32_t app_data;
  uint32_t max_retransmit;
  uint32_t ack_timeout; /* seconds */
  uint32_t unused1;
  double ack_random_factor;
  uint32_t max_latency; /* seconds */
  uint32_t unused2;
  uint32_t receive_cb; /* a zubo_coap_receive_cb */
} __attribute__((packed, aligned(4))) coap_session_config;

typedef struct {
  uint8_t sec_mode;
  uint8_t resumption_enabled;
  uint8_t pad0[2];
  uint32_t data_call_handle;
  uint32_t local_ip; /* text */
  uint16_t local_port;
  uint8_t pad1[2];
  uint32_t peer_ip; /* text */
  uint16_t peer_port;
  uint16_t family; /* 2 IPv4, 3 IPv6, 11 non-IP */
  uint8_t resumed;
  uint8_t pad2[3];
  int32_t resumption_idle_time; /* seconds */
  uint32_t ssl_config;          /* an SSL_config, 96 bytes, or 0 */
  uint32_t credential_names;    /* four text words: certificate, CA list, PSK table, DI certificate */
  uint8_t disable_close_notify;
  uint8_t pad3[3];
} coap_connection_config;

/* transaction callback: (client id, report, response or 0) */
typedef void (*zubo_coap_transaction_cb)(uint32_t client_id, void *report, void *response);

typedef struct {
  uint32_t mid_out; /* a uint16_t word or 0 */
  uint32_t token;   /* bytes or 0 */
  uint8_t token_len;
  uint8_t pad[3];
  uint32_t transaction_cb; /* a zubo_coap_transaction_cb */
  uint32_t user_data;
} coap_send_params;

typedef struct {
  uint32_t num;
  uint8_t more;
  uint8_t pad;
  uint16_t size; /* bytes */
  uint32_t offset;
} coap_block_info;

typedef struct {
  uint16_t mid;
  uint8_t pad0[2];
  uint32_t message;
  uint32_t zero0;
  uint32_t user_data;
  uint16_t zero1;
  uint8_t ack_received;
  uint8_t pad1;
  uint32_t zero2;
  uint8_t send_count;
  uint8_t pad2[3];
  uint32_t deadline_ms;
} coap_transaction_report;

#ifndef __arm__
/* The firmware's side; a module reaches the same through its kernel calls. */
int32_t zubo_Coap_Create_Session(uint32_t *client_id, coap_session_config *config);
int32_t zubo_Coap_Destroy_Session(uint32_t client_id);
int32_t zubo_Coap_Close_Connection(uint32_t client_id);
int32_t zubo_Coap_Create_Connection(uint32_t client_id, coap_connection_config *config);
int32_t zubo_Coap_Init_Message(uint32_t client_id, void **message, uint8_t type, uint8_t code);
int32_t zubo_Coap_Send_Message(uint32_t client_id, void *message, coap_send_params *params);
int32_t zubo_Coap_Free_Message(uint32_t client_id, void *message);
int32_t zubo_Coap_Set_Header(uint32_t client_id, void *message, uint8_t type, const void *value, uint32_t length);
int32_t zubo_Coap_Get_Header(uint32_t client_id, void *message, uint8_t type, void **value, uint32_t *length);
int32_t zubo_Coap_Set_Payload(uint32_t client_id, void *message, const void *data, uint32_t length);
int32_t zubo_Coap_Get_Exchange_Lifetime(uint32_t client_id, uint32_t *lifetime);
int32_t zubo_Coap_Set_Extended_Config_Option(uint32_t client_id, uint8_t option, const void *value, uint32_t length);
int32_t zubo_Coap_Reconnect(uint32_t client_id, const char *local_ip, int32_t idle_time);

/* The module-call handler of ids 0x10336 to 0x10344. */
int32_t zubo_coap_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                           uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                           uint32_t w9);
/* Start-up: the signal (group 2 initialiser) and the task "coap". */
int coap_init(void);
void coap_rcinit(void);
void coap_task(uint32_t arg);
/* A stopped module's sessions go with it. */
void zubo_coap_module_stopped(const void *module);
#endif

#ifdef __cplusplus
}
#endif

#endif
