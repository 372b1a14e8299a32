/* The agent's CoAP message layer: one incoming datagram at a time answered
 * (piggy-backed or non-confirmable, Block2 pieces), acknowledgements and
 * resets matched to pending transactions, confirmable messages
 * retransmitted, and the CoAP-level observer list. It runs on the agent
 * task from the bridge's process step; nothing here locks. */
#ifndef DM_COAP_ENGINE_H
#define DM_COAP_ENGINE_H

#include <stdint.h>

#include "dm_coap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct NetworkSocket;
struct net_address;

#define DM_COAP_PREFERRED_SIZE 512u
#define DM_COAP_TRANSACTION_BUFFER 644u
#define DM_COAP_MAX_TRANSMISSIONS 3u
#define DM_COAP_ACK_WAIT_S 120u
#define DM_COAP_MAX_SEND_FAILURES 10u
#define DM_COAP_SEND_RETRY_S 5u
#define DM_COAP_OBSERVER_PATH 20u

/* The engine's own codes beside the CoAP ones. */
#define DM_COAP_ERR_SERIALIZE 193u
#define DM_COAP_ERR_MANUAL_RESPONSE 194u
#define DM_COAP_ERR_PING 195u

typedef struct CoapEndpoint {
  struct NetworkSocket *socket;
  struct net_address *address;
} CoapEndpoint;

typedef void (*dm_coap_response_cb)(void *data, dm_coap_packet *response);

struct dm_coap_timer;
typedef void (*dm_coap_timer_cb)(struct dm_coap_timer *timer);
typedef struct dm_coap_timer {
  dm_coap_timer_cb callback;
  void *data;
  uint64_t expiry; /* seconds; 0 = not armed */
} dm_coap_timer;

typedef struct dm_coap_transaction {
  Lwm2mList link;
  dm_coap_context *ctx;
  uint16_t mid;
  uint32_t ack_wait_start;
  dm_coap_timer retrans_timer;
  uint32_t timeout_ms;
  uint8_t retrans_counter;
  uint8_t send_failures;
  uint32_t last_failure;
  CoapEndpoint endpoint;
  uint8_t sent;
  dm_coap_response_cb callback;
  void *callback_data;
  uint8_t callback_data_owned;
  uint16_t message_len;
  uint8_t message[DM_COAP_TRANSACTION_BUFFER];
} dm_coap_transaction;

/* A request handler: non-zero when it took the request. */
typedef int (*dm_coap_service_fn)(dm_coap_packet *request, dm_coap_packet *response, uint8_t *buffer,
                                  uint16_t preferred_size, int32_t *offset);
typedef struct dm_coap_service {
  Lwm2mList link;
  dm_coap_service_fn handler;
} dm_coap_service;

typedef struct dm_coap_observer {
  Lwm2mList link;
  char url[DM_COAP_OBSERVER_PATH];
  CoapEndpoint endpoint;
  uint8_t token_len;
  uint8_t token[DM_COAP_MAX_TOKEN_LEN];
  uint16_t last_mid;
  uint32_t obs_counter;
} dm_coap_observer;

/* What the engine needs from below and beside it: the network layer, the
 * agent's data connection, its clock, the bridge's reset of an LwM2M
 * observation. The bridge installs the real one; tests their own. */
typedef struct dm_coap_port {
  /* 0 sent, 1 nothing sent yet (DTLS handshake under way), other: failed. */
  int32_t (*send)(struct NetworkSocket *socket, struct net_address *to, const uint8_t *data, uint32_t length);
  /* Non-zero on success; *length 0 when nothing was waiting. */
  int (*read)(struct NetworkSocket *socket, uint8_t *buffer, uint32_t size, struct net_address **from,
              uint32_t *length);
  int32_t (*context_active)(void);
  uint64_t (*now_s)(void);
  int32_t (*reset_observe_by_mid)(struct net_address *peer, uint16_t mid);
  /* CoAP carried by SMS: the oldest message of the calling agent's push
   * handle into the buffer, its length; 0 when none is queued. */
  uint32_t (*sms_read)(uint8_t *buffer, uint32_t size);
  /* The address of a server-object instance's server, for the answer to a
   * request that came by SMS, with its wake-up recorded; 0 when found. The
   * address stays the port's until the next call. */
  int (*sms_server)(int32_t server_instance, struct net_address **address);
  /* The response cache keeps a reference on each peer it answers for its
   * exchange lifetime, so that the network layer cannot free the record and
   * hand it to another peer while the cache still matches it. */
  void (*hold_peer)(struct net_address *peer);
  void (*release_peer)(struct net_address *peer);
} dm_coap_port;

void dm_coap_engine_set_port(const dm_coap_port *port);
const dm_coap_port *dm_coap_engine_port(void);

uint8_t coap_receive(dm_coap_context *ctx, struct NetworkSocket *socket);
/* Empties the response cache and gives back the peers it held. */
void dm_coap_clear_response_cache(dm_coap_context *ctx);
dm_coap_transaction *dm_coap_new_transaction(dm_coap_context *ctx, uint16_t mid, const CoapEndpoint *endpoint);
void dm_coap_send_transaction(dm_coap_transaction *t);
void coap_retransmit_transaction(dm_coap_timer *timer);
void dm_coap_check_transactions(dm_coap_context *ctx);
void dm_coap_clear_transaction(dm_coap_transaction **t);
void dm_coap_clear_all_transactions(dm_coap_context *ctx);
int dm_coap_find_duplicate_transaction(const uint8_t *message, uint16_t length, const dm_coap_transaction *self,
                                       dm_coap_context *ctx);
dm_coap_transaction *dm_coap_get_transaction_by_mid(dm_coap_context *ctx, uint16_t mid);
void dm_coap_register_resource(dm_coap_service *service);
void dm_coap_unregister_resource(dm_coap_service *service);
int32_t dm_coap_send_message(const CoapEndpoint *endpoint, const uint8_t *data, uint16_t length);

/* CoAP-level observers (after a GET), and their pruning when a confirmable
 * message to the endpoint is given up. */
void dm_coap_observe_handler(dm_coap_context *ctx, const CoapEndpoint *endpoint, const dm_coap_packet *request,
                             dm_coap_packet *response);
void dm_coap_remove_observers_of_endpoint(dm_coap_context *ctx, const CoapEndpoint *endpoint);

#ifdef __cplusplus
}
#endif

#endif
