/* The NEXO client core: clients of services on other processors, found
 * through the registered transports, with synchronous and asynchronous
 * requests matched to their responses by transaction id, indications and
 * the loss of the service. It knows no wire below the NEXO header. */
#ifndef NEXO_CLIENT_H
#define NEXO_CLIENT_H

#include <stdint.h>

#include "nexo_idl.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_NO_ERR 0
#define NEXO_INTERNAL_ERR (-1)
#define NEXO_SERVICE_ERR (-2)
#define NEXO_TIMEOUT_ERR (-3)
#define NEXO_INVALID_TXN (-14)
#define NEXO_CLIENT_ALLOC_FAILURE (-15)
#define NEXO_CLIENT_TRANSPORT_ERR (-16)
#define NEXO_CLIENT_PARAM_ERR (-17)
#define NEXO_CLIENT_INVALID_CLNT (-18)
#define NEXO_CLIENT_FW_NOT_UP (-19)
#define NEXO_CLIENT_INVALID_SIG (-20)
#define NEXO_XPORT_BUSY_ERR (-21)

#define NEXO_CLIENT_MAX_XPORTS 4u
#define NEXO_CLIENT_ADDR_LEN 16u
#define NEXO_ANY_INSTANCE 0xFFFFu

typedef uint32_t nexo_client_type; /* a client's handle: never 0 */
struct nexo_client;
struct nexo_client_txn;
typedef struct nexo_client_txn *nexo_txn_handle;

/* 20 bytes: the router transport puts node and port first in addr. */
typedef struct {
  uint8_t xport_id;
  uint8_t idl_version;
  uint8_t instance;
  uint8_t reserved;
  uint8_t addr[NEXO_CLIENT_ADDR_LEN];
} nexo_service_info;

typedef struct {
  /* A connection handle, or null. */
  void *(*open)(void *xport_data, struct nexo_client *client, uint32_t service_id, uint32_t idl_version,
                const void *server_addr, uint32_t max_msg_len);
  /* 0, -21 busy (the message stays queued; resume sends it), or an error. */
  int32_t (*send)(void *conn, const void *server_addr, const void *msg, uint32_t len);
  /* The transport reports the close with nexo_client_on_closed. */
  void (*close)(void *conn);
  uint32_t (*lookup)(void *xport_data, uint8_t xport_id, uint32_t service_id, uint32_t idl_version,
                     uint32_t *num_entries, nexo_service_info *info);
  uint32_t (*addr_len)(void);
} nexo_client_xport_ops;

/* A notifier's wait parameters, owned by its caller, who fills the first
 * three fields: the signal (null: the embedded one), the bit set when a
 * server comes or goes (exactly one bit, else the parameters are invalid),
 * and the bit a time-out sets (exactly one bit, else no time-out). */
typedef struct {
  vekt_signal_t *ext_signal;
  uint32_t sig;
  uint32_t timer_sig;
  vekt_signal_t signal;
  uint8_t timer_inited;
  uint8_t timed_out;
  uint8_t inited;
} nexo_client_os_params;

typedef void (*nexo_client_notify_cb)(nexo_client_type handle, const nexo_idl_service_object *service,
                                      uint32_t event, void *data);
#define NEXO_CLIENT_SERVICE_NEW 0u
#define NEXO_CLIENT_SERVICE_GONE 1u

typedef void (*nexo_client_ind_cb)(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len,
                                   void *data);
typedef void (*nexo_client_recv_msg_async_cb)(nexo_client_type handle, uint32_t msg_id, void *resp, uint32_t resp_len,
                                              void *data, int32_t result);
typedef void (*nexo_client_error_cb)(nexo_client_type handle, int32_t error, void *data);
typedef void (*nexo_client_release_cb)(void *data);
/* Direction 0 a request sent, 1 a response received, 2 an indication
 * received or a transaction failed (with its error). */
typedef void (*nexo_client_trace_cb)(nexo_client_type handle, uint32_t direction, uint32_t msg_id, uint32_t txn_id,
                                     const void *msg, uint32_t len, int32_t error, void *data);

int32_t nexo_client_fw_init(void);
void nexo_client_fw_deinit(void);
void nexo_client_register_xport(const nexo_client_xport_ops *ops, void *xport_data);
void nexo_client_unregister_xport(const nexo_client_xport_ops *ops, void *xport_data);

int32_t nexo_client_get_service_list(const nexo_idl_service_object *service, nexo_service_info *info,
                                     uint32_t *num_entries, uint32_t *num_services);
int32_t nexo_client_get_any_service(const nexo_idl_service_object *service, uint32_t instance,
                                    nexo_service_info *info);
int32_t nexo_service_info_instance(const nexo_service_info *info, uint32_t *instance);

/* A notifier: told when servers of the service come and go. */
int32_t nexo_client_notifier_init(const nexo_idl_service_object *service, nexo_client_os_params *os_params,
                                  nexo_client_type *handle);
int32_t nexo_client_register_notify_cb(nexo_client_type handle, nexo_client_notify_cb notify_cb, void *data);
/* Waits, up to timeout_ms for each wait (0: without limit), until the
 * instance is there and a client of it made. */
int32_t nexo_client_init_instance(const nexo_idl_service_object *service, uint32_t instance,
                                  nexo_client_ind_cb ind_cb, void *ind_cb_data, nexo_client_os_params *os_params,
                                  uint32_t timeout_ms, nexo_client_type *handle);
/* os_params is not used by a client. */
int32_t nexo_client_init(const nexo_service_info *info, const nexo_idl_service_object *service,
                         nexo_client_ind_cb ind_cb, void *ind_cb_data, void *os_params, nexo_client_type *handle);
int32_t nexo_client_release(nexo_client_type handle);
int32_t nexo_client_release_with_cb(nexo_client_type handle, nexo_client_release_cb release_cb, void *data);
int32_t nexo_client_register_error_cb(nexo_client_type handle, nexo_client_error_cb err_cb, void *data);

/* Connected clients only. */
int32_t nexo_client_set_trace_cb(nexo_client_type handle, nexo_client_trace_cb trace_cb, void *data);

int32_t nexo_client_send_msg_sync(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                  void *resp, uint32_t resp_len, uint32_t timeout_ms);
int32_t nexo_client_send_msg_async(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                   void *resp, uint32_t resp_len, nexo_client_recv_msg_async_cb resp_cb,
                                   void *resp_cb_data, nexo_txn_handle *txn);
/* The same with wire payloads the caller coded; the response payload is
 * copied, cut to the buffer size. */
int32_t nexo_client_send_encoded_sync(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                      void *resp, uint32_t resp_size, uint32_t *rx_len, uint32_t timeout_ms);
int32_t nexo_client_send_encoded_async(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                       void *resp, uint32_t resp_size, nexo_client_recv_msg_async_cb resp_cb,
                                       void *resp_cb_data, nexo_txn_handle *txn);
int32_t nexo_client_cancel_async(nexo_client_type handle, nexo_txn_handle txn);
int32_t nexo_client_txn_id_of(nexo_client_type handle, nexo_txn_handle txn, uint32_t *id);
int32_t nexo_client_message_encode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *c_struct,
                                   uint32_t c_struct_len, void *buf, uint32_t buf_size, uint32_t *encoded_len);
int32_t nexo_client_message_decode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *buf,
                                   uint32_t buf_len, void *c_struct, uint32_t c_struct_len);

/* From the transport, in its receive context. */
int32_t nexo_client_on_recv(struct nexo_client *client, const void *src_addr, const void *msg, uint32_t len);
void nexo_client_on_new_server(struct nexo_client *client, const void *addr);
void nexo_client_on_remove_server(struct nexo_client *client, const void *addr);
void nexo_client_on_resume_tx(struct nexo_client *client);
void nexo_client_on_closed(struct nexo_client *client);

/* Responses that found no pending transaction (a late one after its
 * caller's time-out, or a cancelled one), dropped since start-up. */
uint32_t nexo_client_dropped_responses(void);

#ifdef __cplusplus
}
#endif

#endif
