/* The NEXO service framework: services of this processor that clients on
 * other processors call. A service is registered on every service
 * transport; its callbacks all run on the service's own thread, which the
 * transport signals and which then calls nexo_csi_handle_event. */
#ifndef NEXO_CSI_H
#define NEXO_CSI_H

#include <stdint.h>

#include "nexo_idl.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the framework's calls. */
#define NEXO_CSI_NO_ERR 0u
#define NEXO_CSI_CONN_GONE 1u
#define NEXO_CSI_CONN_BUSY 2u
#define NEXO_CSI_INVALID_HANDLE 3u
#define NEXO_CSI_INVALID_ARGS 4u
#define NEXO_CSI_ENCODE_ERR 5u
#define NEXO_CSI_NO_MEM 7u
#define NEXO_CSI_INTERNAL_ERR 8u
#define NEXO_CSI_OPTIONS_ERR 9u
#define NEXO_CSI_DEFERRED 10u

/* Results of a service's callbacks. */
#define NEXO_CSI_CB_NO_ERR 0u
#define NEXO_CSI_CB_CONN_REFUSED 1u
#define NEXO_CSI_CB_NO_MEM 2u
#define NEXO_CSI_CB_INTERNAL_ERR 3u
#define NEXO_CSI_CB_UNSUPPORTED_ERR 4u
#define NEXO_CSI_CB_REQ_HANDLED 5u /* raw request callback: answered already */

#define NEXO_CSI_MAX_XPORTS 10u
#define NEXO_CSI_ADDR_LEN 16u
#define NEXO_CSI_DEFAULT_MAX_INDS 30u

typedef uint32_t nexo_csi_service_handle; /* 0: none */
typedef uint32_t nexo_csi_client_handle;
typedef uint32_t nexo_csi_req_handle;

/* The service thread's signal and the bit the transport sets on it. */
typedef struct {
  vekt_signal_t *signal;
  uint32_t sig;
} nexo_csi_os_params;

typedef uint32_t (*nexo_csi_connect)(nexo_csi_client_handle client, void *service_data, void **connection);
typedef void (*nexo_csi_disconnect)(void *connection, void *service_data);
typedef uint32_t (*nexo_csi_process_req)(void *connection, nexo_csi_req_handle req, uint32_t msg_id,
                                         void *req_struct, uint32_t req_struct_len, void *service_data);
typedef uint32_t (*nexo_csi_raw_req)(void *connection, nexo_csi_req_handle req, uint32_t msg_id, const void *payload,
                                     uint32_t payload_len, void *service_data);
typedef void (*nexo_csi_resume_ind)(nexo_csi_client_handle client, void *connection, void *service_data);
/* Kind 0 a request, 1 a response, 2 an indication. */
typedef void (*nexo_csi_log_msg)(const nexo_idl_service_object *service, uint32_t kind, uint32_t msg_id,
                                 const void *payload, uint32_t payload_len, uint32_t txn_id);
typedef uint32_t (*nexo_csi_common_handler)(const nexo_idl_service_object *service, uint32_t instance,
                                            uint32_t msg_id, nexo_csi_req_handle req, void *req_struct,
                                            uint32_t req_struct_len);

/* One entry of a per-message handler table (8 bytes). */
typedef struct {
  uint16_t msg_id;
  uint8_t decode; /* set: the handler gets the decoded structure; clear: the raw payload */
  uint8_t reserved;
  nexo_csi_process_req handler;
} nexo_csi_req_handler_entry;

#define NEXO_CSI_OPT_INSTANCE_ID 0x01u
#define NEXO_CSI_OPT_MAX_OUTSTANDING_INDS 0x02u
#define NEXO_CSI_OPT_PORT_TAG 0x04u
#define NEXO_CSI_OPT_REFUSED 0x08u
#define NEXO_CSI_OPT_RAW_REQUEST_CB 0x10u
#define NEXO_CSI_OPT_RESUME_IND_CB 0x20u
#define NEXO_CSI_OPT_REQ_HANDLER_CB 0x40u
#define NEXO_CSI_OPT_LOG_MSG_CB 0x80u
#define NEXO_CSI_OPT_DEFERRED_CONN 0x100u

typedef struct {
  uint32_t options_set;
  uint32_t instance_id;
  uint32_t max_outstanding_inds;
  uint32_t port_tag[2];
  nexo_csi_raw_req raw_request_cb;
  nexo_csi_resume_ind resume_ind_cb;
  const nexo_csi_req_handler_entry *req_handler_tbl;
  uint32_t req_handler_tbl_entries;
  nexo_csi_log_msg log_msg_cb;
} nexo_csi_options;

/* What a transport is given of the service's options. */
typedef struct {
  uint32_t max_outstanding_inds;
  uint32_t port_tag[2];
  uint8_t tag_present;
} nexo_csi_xport_options;

struct nexo_csi_xport; /* a service's binding to one transport */

/* A service transport's operations, in slot order. */
typedef struct {
  void *(*open)(void *xport_data, struct nexo_csi_xport *binding, uint32_t max_msg_len,
                const nexo_csi_os_params *os_params);
  uint32_t (*reg)(void *handle, uint32_t service_id, uint32_t instance);
  uint32_t (*unreg)(void *handle, uint32_t service_id, uint32_t instance);
  uint32_t (*send)(void *handle, const void *addr, const uint8_t *msg, uint32_t len, void *client_data);
  void (*handle_event)(void *handle);
  void (*close)(void *handle);
  uint32_t (*addr_len)(void);
  void *(*open_with_options)(void *xport_data, struct nexo_csi_xport *binding, uint32_t max_msg_len,
                             const nexo_csi_os_params *os_params, const nexo_csi_xport_options *options);
  /* Flag bit 0: an indication. */
  uint32_t (*send_with_flags)(void *handle, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags);
  /* The message held for a deferred connection of this client: processed
   * again (resume set) or answered with an error. */
  void (*resume_deferred)(void *handle, const void *addr, uint32_t resume);
} nexo_csi_xport_ops;

#define NEXO_CSI_SEND_IND 0x1u

uint32_t nexo_csi_register_xport(const nexo_csi_xport_ops *ops, void *xport_data);
uint32_t nexo_csi_register(const nexo_idl_service_object *service, nexo_csi_connect connect_cb,
                           nexo_csi_disconnect disconnect_cb, nexo_csi_process_req process_req_cb,
                           void *service_data, const nexo_csi_os_params *os_params, const nexo_csi_options *options,
                           nexo_csi_service_handle *handle);
uint32_t nexo_csi_handle_event(nexo_csi_service_handle handle, const nexo_csi_os_params *os_params);
uint32_t nexo_csi_send_resp(nexo_csi_req_handle req, uint32_t msg_id, const void *resp, uint32_t resp_len);
uint32_t nexo_csi_send_resp_raw(nexo_csi_req_handle req, uint32_t msg_id, const void *payload, uint32_t len);
uint32_t nexo_csi_send_ind(nexo_csi_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len);
uint32_t nexo_csi_send_ind_raw(nexo_csi_client_handle client, uint32_t msg_id, const void *payload, uint32_t len);
uint32_t nexo_csi_send_broadcast_ind(nexo_csi_service_handle handle, uint32_t msg_id, const void *ind,
                                     uint32_t ind_len);
uint32_t nexo_csi_send_broadcast_ind_raw(nexo_csi_service_handle handle, uint32_t msg_id, const void *payload,
                                         uint32_t len);
uint32_t nexo_csi_get_txn_id(nexo_csi_req_handle req, uint32_t *txn_id);
uint32_t nexo_csi_conn_complete(nexo_csi_client_handle client, uint32_t accept);
/* Called on the service's own thread (as its callbacks are). */
uint32_t nexo_csi_unregister(nexo_csi_service_handle handle);
uint32_t nexo_csi_register_common_handler(uint32_t msg_id, nexo_csi_common_handler handler);

/* From the transport: receive, disconnect, resume and deferral on the
 * service's thread; closed from the router's context. */
uint32_t nexo_csi_xport_recv(struct nexo_csi_xport *binding, const void *addr, const uint8_t *msg, uint32_t len);
void nexo_csi_xport_disconnect(struct nexo_csi_xport *binding, const void *addr);
void nexo_csi_xport_resume_client(struct nexo_csi_xport *binding, const void *addr);
void nexo_csi_xport_reject_deferred(struct nexo_csi_xport *binding, const void *addr, const uint8_t *msg,
                                    uint32_t len, uint32_t status);
void nexo_csi_xport_closed(struct nexo_csi_xport *binding);
/* True while the framework knows a client at this address. */
int nexo_csi_xport_knows(struct nexo_csi_xport *binding, const void *addr);

/* Drops every registration and transport (tests). */
void nexo_csi_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
