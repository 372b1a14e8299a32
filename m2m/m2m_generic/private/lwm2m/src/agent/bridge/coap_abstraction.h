/* The bridge between the client core and the CoAP engine: incoming CoAP
 * requests become CoapRequests for the core's request handler, the core's
 * own requests (registration, update, deregistration, bootstrap request)
 * and notifications go out as confirmable messages with the server's PSK
 * on the address, and their answers come back to the core. */
#ifndef COAP_ABSTRACTION_H
#define COAP_ABSTRACTION_H

#include <stdint.h>

#include "dm_coap_engine.h"
#include "network_abstraction.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COAP_REQUEST_SLOTS 4u
#define COAP_OBSERVE_TOKENS 5u
#define COAP_PATH_SIZE 64u
#define COAP_QUERY_SIZE 128u
#define COAP_URI_PATH_SIZE 128u
#define COAP_URI_QUERY_SIZE 256u
#define COAP_PSK_BUFFER 128u

typedef enum CoapRequestKind {
  COAP_REQUEST_READ = 0,
  COAP_REQUEST_WRITE = 1,
  COAP_REQUEST_POST = 2,
  COAP_REQUEST_DELETE = 3,
  COAP_REQUEST_OBSERVE = 4,
  COAP_REQUEST_CANCEL_OBSERVE = 5,
} CoapRequestKind;

typedef struct CoapRequest {
  CoapRequestKind kind;
  void *core;
  PeerAddress peer;
  char path[COAP_PATH_SIZE];
  char query[COAP_QUERY_SIZE];
  const uint8_t *token;
  int token_len;
  int16_t content_format;
  const uint8_t *payload;
  int payload_len;
} CoapRequest;

/* code: decimal CoAP code (205, 201...); -2 sends no response. */
#define COAP_NO_RESPONSE (-2)
typedef struct CoapResponse {
  int16_t content_format;
  uint8_t *buffer;
  int length;
  int reserved[2];
  int code;
} CoapResponse;

typedef void (*coap_request_handler)(CoapRequest *request, CoapResponse *response);
/* The answer to one of the core's requests: path, decimal code, content
 * format and payload; code 0 and no payload when none came. */
typedef void (*coap_response_callback)(void *context, void *slot, const char *path, int code, int content_format,
                                       const uint8_t *payload, int payload_len);

struct CoapNotifyRecord;
/* The core's side of the bridge, filled once by the core. type of a
 * notification's answer: 1 acknowledged, 2 reset, 0 none came. */
typedef struct coap_core_ops {
  void (*notify_answer)(void *core, const PeerAddress *peer, uint16_t mid, struct CoapNotifyRecord *record,
                        int type);
  /* The PSK of the server behind a request's callback context; 0 when found. */
  int (*psk_of)(void *callback_context, uint8_t *identity, int *identity_len, uint8_t *key, int *key_len);
  /* The LwM2M observation whose last notification used mid, cancelled. */
  int32_t (*reset_observe_by_mid)(void *core, const PeerAddress *peer, uint16_t mid);
  /* A server-object instance's server URI (0 when found) and the record
   * of its SMS wake-up at a millisecond time (0 when recorded). */
  int (*server_uri)(void *core, int32_t server_instance, char *uri, int size);
  int (*sms_wakeup)(void *core, int32_t server_instance, int64_t time_ms);
} coap_core_ops;

typedef struct CoapRequestSlot {
  PeerAddress peer;
  char path[COAP_PATH_SIZE];
  coap_response_callback callback;
  void *context;
  uint8_t in_use;
  dm_coap_transaction *transaction;
} CoapRequestSlot;

typedef struct CoapObserveTokenEntry {
  net_address *address;
  char path[COAP_PATH_SIZE];
  uint32_t token;
  coap_response_callback callback;
  void *context;
} CoapObserveTokenEntry;

typedef struct CoapContext {
  uint32_t next_slot;
  CoapRequestSlot slots[COAP_REQUEST_SLOTS];
  CoapObserveTokenEntry tokens[COAP_OBSERVE_TOKENS];
  NetworkSocket *socket;
  dm_coap_context *engine;
  coap_request_handler handler;
  void *core;
  const coap_core_ops *ops;
} CoapContext;

typedef struct CoapInfo {
  int32_t descriptor;
  CoapContext *context;
} CoapInfo;

typedef struct CoapNotifyRecord {
  char uri[128];
  CoapInfo *info;
  net_address *address;
  uint16_t mid;
} CoapNotifyRecord;

CoapInfo *coap_Create(const char *address, uint16_t port, uint8_t secure);
/* The same on a socket already made (the bridge's tests give their own). */
CoapInfo *coap_create_on(NetworkSocket *socket);
void coap_Destroy(CoapInfo *info);
void coap_Process(CoapInfo *info);
int coap_ClearTransactions(CoapInfo *info);
int coap_BindSocket(CoapInfo *info, uint8_t cid);
void coap_SetRequestHandler(CoapInfo *info, coap_request_handler handler);
void coap_SetCoreContext(CoapInfo *info, void *core);
void coap_SetCoreOps(CoapInfo *info, const coap_core_ops *ops);
void coap_SetCertificate(CoapInfo *info, const uint8_t *data, int length);
void coap_SetPskHook(void *first, void *second, void *third);
/* The network layer's check of the agent's socket; -1 without one. */
int coap_SocketCheck(uint8_t value);
int32_t coap_GetDtlsAlertCount(const net_address *address);
int32_t coap_ResetDtlsAlertCounts(const net_address *address);
int coap_RegisterPath(const char *path);
int coap_DeregisterPath(const char *path);
void coap_createCoapRequest(int method, const char *uri, int content_format, int observe_mode, const uint8_t *payload,
                            int payload_len, coap_response_callback callback, void *context);
uint16_t coap_SendNotify(CoapInfo *info, const char *uri, const uint8_t *token, int token_len, int content_format,
                         const uint8_t *payload, int payload_len, uint32_t sequence);
int32_t coap_reset_observe_by_mid(net_address *peer, uint16_t mid);
void coap_ResetDtlsSession(const char *uri);
/* The address of a server object instance's server, and its SMS wake-up
 * time; -1 while the server object is not there. */
int coap_get_server_address(net_address **out, int32_t server_instance);
int coap_update_sms_wakeup_timestamp(int32_t server_instance);
int coap_ResolveAddress(const char *uri, PeerAddress *out);

/* The engine's port on the network layer, the agent's data connection and clock. */
const dm_coap_port *coap_network_port(void);

#ifdef __cplusplus
}
#endif

#endif
