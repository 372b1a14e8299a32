/* The communication-class common layer under the ACM, OBEX and ECM function
 * drivers: the function's descriptor set as the device core takes it, pipe
 * binding at enable, chained bulk reads and writes, endless BAM transfers,
 * the encapsulated command/response protocol on endpoint 0 with its
 * RESPONSE_AVAILABLE notification, and the default function operations.
 * Everything here runs under the stack's giant mutex; the hsu_cdc_fd_api_*
 * wrappers take it for adaptation-layer threads. */
#ifndef HSU_CDC_H
#define HSU_CDC_H

#include <stdint.h>

#include "hsu_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CDC_TRANSFER_OK = 0, CDC_TRANSFER_CANCELLED = 1, CDC_TRANSFER_ERROR = -1 };
enum { CDC_ENCAP_READY = 0, CDC_ENCAP_RESP_PENDING = 1 };

#define CDC_INIT_BUFFER_DMA 0x001u
#define CDC_INIT_SINGLE_INTERFACE 0x002u
#define CDC_INIT_VENDOR_SPECIFIC_CLASS 0x004u
#define CDC_INIT_NO_CLASS_DESC 0x008u
#define CDC_INIT_NO_ALT_SETTINGS 0x010u
#define CDC_INIT_NO_IAD 0x020u
#define CDC_INIT_STD_ECM 0x100u
#define CDC_INIT_NO_BULK_IN 0x200u
#define CDC_INIT_NO_BULK_OUT 0x400u
#define CDC_INIT_SPS_NO_OUT_XFER 0x800u
#define CDC_INIT_ECM_IN_ONLY 0x1000u

#define CDC_IFACE_AUTO 0xFFu

typedef void *cdc_appctx_t;

/* As on the wire: rate, stop bits, parity, data bits. */
struct acm_line_coding {
  uint32_t rate;
  uint8_t stop_bits, parity, data_bits;
} __attribute__((packed));
typedef int cdc_iostatus_t;

typedef struct cdc_callbacks_t {
  int (*enabled_h)(cdc_appctx_t ctx);
  int (*disabled_h)(cdc_appctx_t ctx);
  int (*uninit_h)(cdc_appctx_t ctx);
  int (*encap_command_h)(void *cmd, uint32_t size, cdc_appctx_t ctx);
  void (*encap_response_comp_h)(cdc_iostatus_t status, uint32_t bytes_sent, cdc_appctx_t ctx);
  void (*read_complete_h)(cdc_iostatus_t status, void *buffer, uint32_t size, uint32_t short_packet,
                          cdc_appctx_t ctx);
  void (*read_multi_complete_h)(cdc_iostatus_t *status, void **buffers, uint32_t *sizes, uint32_t count,
                                cdc_appctx_t ctx);
  void (*write_complete_h)(cdc_iostatus_t status, void *buffer, cdc_appctx_t ctx);
  void (*write_multi_complete_h)(cdc_iostatus_t *status, void **buffers, uint32_t *sizes, uint32_t count,
                                 cdc_appctx_t ctx);
  int (*resumed_h)(cdc_appctx_t ctx);
  /* ACM's class callbacks. */
  int (*set_comm_feature_h)(uint16_t feature, uint16_t *value, cdc_appctx_t ctx);
  int (*get_comm_feature_h)(uint16_t feature, uint8_t *reply, cdc_appctx_t ctx);
  int (*clear_comm_feature_h)(uint16_t feature, cdc_appctx_t ctx);
  int (*set_line_coding_h)(const struct acm_line_coding *coding, cdc_appctx_t ctx);
  int (*get_line_coding_h)(uint8_t *reply, cdc_appctx_t ctx);
  int (*set_control_line_state_h)(uint16_t value, cdc_appctx_t ctx);
  int (*send_break_h)(uint16_t duration, cdc_appctx_t ctx);
  void (*get_comm_feature_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*get_line_coding_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*network_connection_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*serial_state_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
} cdc_callbacks_t;

typedef struct cdc_init_info_t {
  uint32_t flags;
  uint16_t max_segment_size; /* 0: no limit */
  uint32_t zlp_terminator;
  uint8_t interface_number; /* CDC_IFACE_AUTO: the core's next free one */
  const char *comm_string, *data_string;
  uint8_t vendor_subclass, vendor_protocol;
  uint32_t capabilities;
  uint8_t mac_string_index;
} cdc_init_info_t;

/* Writes the class descriptors into buf (null: only their length). */
typedef uint32_t (*cdc_desc_writer_fn)(void *ctx, uint8_t *buf, uint32_t single_iface, uint8_t iface_number);

typedef struct cdc_desc_params_t {
  iface_request_fn handler;
  uint8_t subclass, protocol;
  uint32_t have_interrupt, have_in, have_out, have_alt;
  cdc_desc_writer_fn writer;
  uint32_t single_iface;
  uint8_t iface_number;
} cdc_desc_params_t;

typedef struct cdc_ctx_t {
  core_t *core;
  cdc_appctx_t app_ctx;
  fd_ops_t ops;
  fd_desc_t *desc;
  pipe_desc_t *in_pipe;
  uint16_t in_iface;
  pipe_desc_t *out_pipe;
  uint16_t out_iface;
  pipe_desc_t *intr_pipe;
  uint16_t ctrl_iface;
  request_t *ep0_read_req, *ep0_write_req;
  uint8_t enabled;
  uint16_t max_packet;
  uint8_t class_area[8]; /* ACM: the last SET_COMM_FEATURE setup packet */
  uint8_t encap_state;
  uint8_t notify_in_flight;
  uint8_t zlp_reply;
  uint8_t *response;
  uint32_t response_len, response_sent, response_seq;
  cdc_callbacks_t cbs;
  cdc_init_info_t info;
  /* Strings and the descriptor set's storage, owned by this layer. */
  uint8_t comm_string_index, data_string_index;
  void *desc_mem;
} cdc_ctx_t;

int cdc_init(cdc_ctx_t *ctx);
int cdc_alloc_descriptors(cdc_ctx_t *ctx, const cdc_desc_params_t *params);
void cdc_free_descriptors(cdc_ctx_t *ctx);
uint16_t cdc_get_max_packet_size(uint8_t speed);
cdc_iostatus_t cdc_get_iostatus(const request_t *req, int check_size);

int cdc_read_multiple(cdc_ctx_t *ctx, void **buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout_ms);
int cdc_write_multiple(cdc_ctx_t *ctx, void **buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout_ms);
int cdc_sps_read_write_infinite(cdc_ctx_t *ctx, uint8_t read_pipe, int start_read, uint8_t write_pipe,
                                int start_write);
int cdc_abort_read(cdc_ctx_t *ctx);
int cdc_abort_write(cdc_ctx_t *ctx);
int cdc_handle_tx_completion(cdc_ctx_t *ctx);

/* response: a 32-bit sequence number, then the response's bytes. */
int cdc_send_encap_response(cdc_ctx_t *ctx, const void *response, uint32_t size);
int cdc_resend_response_available(cdc_ctx_t *ctx);
uint8_t cdc_get_encap_state(cdc_ctx_t *ctx);
int cdc_handle_encapsulated_command(cdc_ctx_t *ctx, const uint8_t *setup);
int cdc_handle_encapsulated_response(cdc_ctx_t *ctx, const uint8_t *setup);

request_t *cdc_create_ep0_read(cdc_ctx_t *ctx, uint32_t size);
request_t *cdc_create_ep0_write(cdc_ctx_t *ctx, const void *buffer, uint32_t size, uint16_t w_length);
int cdc_send_status(cdc_ctx_t *ctx);
/* A notification request on the interrupt pipe's buffer, not queued. */
request_t *cdc_create_notification(cdc_ctx_t *ctx, uint8_t code, uint16_t value, uint16_t index, uint16_t length,
                                   const void *data);

int cdc_bind_pipes(cdc_ctx_t *ctx);
void cdc_teardown_pipes(cdc_ctx_t *ctx);

/* The default operations. */
fd_desc_t *cdc_get_pipe_config(void *ctx);
int cdc_enable(void *ctx);
void cdc_disable(void *ctx);
void default_cdc_suspend(void *ctx);
void cdc_resume(void *ctx);
void cdc_uninit(void *ctx);

int cdc_dbm_init(cdc_ctx_t *ctx);
int cdc_dbm_ep_init(cdc_ctx_t *ctx, uint8_t ep);
int cdc_dbm_ep_reset(cdc_ctx_t *ctx, uint8_t ep);

/* The giant-mutex wrappers for adaptation-layer threads. */
int hsu_cdc_fd_api_cdc_send_encap_response(cdc_ctx_t *ctx, const void *response, uint32_t size);
int hsu_cdc_fd_api_cdc_abort_read(cdc_ctx_t *ctx);
int hsu_cdc_fd_api_cdc_abort_write(cdc_ctx_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
