/* The HTTP/1.1 client: at most four sessions, each a TCP or TLS
 * connection to a server (directly or through a proxy) with its own
 * body, header and receive buffers. Requests are built and sent on the
 * caller's thread; responses are read and delivered through the session's
 * callback by the task "httpc". Loaded applications reach it through the
 * kernel-call family from 0x102DB. Plain C: loaded applications compile
 * against it (ILP32: addresses are words). */
#ifndef ZUBO_HTTPC_H
#define ZUBO_HTTPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_MAX_SESSIONS 4
#define HTTPC_MIN_TIMEOUT_MS 3000u
#define HTTPC_RX_BUFFER_SIZE 8350u
#define HTTPC_HOST_SIZE 256u

/* Methods. */
#define HTTPC_GET 1
#define HTTPC_POST 2
#define HTTPC_PUT 3
#define HTTPC_PATCH 4
#define HTTPC_HEAD 5
#define HTTPC_CONNECT 6

/* Response states given to the callback. */
#define HTTPC_RX_MORE_DATA 1
#define HTTPC_RX_FINISHED 0
#define HTTPC_RX_ERROR_SOCKET (-1)
#define HTTPC_RX_ERROR_NO_MEMORY (-3)
#define HTTPC_RX_ERROR_TIMEOUT (-4)
#define HTTPC_RX_ERROR_INVALID_CODE (-5)
#define HTTPC_RX_ERROR_HEADER_SIZE (-6)
#define HTTPC_RX_ERROR_INVALID_FORMAT (-7)
#define HTTPC_RX_ERROR_CLOSED (-8)

/* Results of the operations. */
#define HTTPC_OK 0
#define HTTPC_ERR_NOT_IN_SLOT (-2)
#define HTTPC_ERR_CONNECT (-3)
#define HTTPC_ERR_SEND (-4)
#define HTTPC_ERR_NO_MEMORY (-5)
#define HTTPC_ERR_CONNECTED (-6)
#define HTTPC_ERR_ARG (-7)
#define HTTPC_ERR_SSL (-8)
#define HTTPC_ERR_NO_SOCKET (-9)
#define HTTPC_ERR_SSL_CONFIG (-10)

/* A socket option applied before the connect (16 bytes). */
typedef struct httpc_sock_opt {
  uint32_t level;
  uint32_t name;
  const void *value;
  uint32_t length;
} httpc_sock_opt;

/* The client configuration of a session (24 bytes); 0 takes the default. */
typedef struct httpc_config {
  uint16_t addr_type; /* 2 IPv4, 3 IPv6, other: IPv4 then IPv6 */
  uint32_t sock_opt_count;
  const httpc_sock_opt *sock_opts;
  uint16_t send_chunk;       /* bytes, 2000 */
  uint16_t send_chunk_delay; /* ms, 400 */
  uint8_t send_retries;      /* 10 */
  uint8_t connect_polls;     /* 15 */
  uint32_t connect_poll_ms;  /* 500 */
} httpc_config;

/* What a callback is given (20 bytes). The header is given once, with the
 * first delivery after it arrived. */
typedef struct httpc_response {
  uint32_t length;
  uint32_t resp_code;
  const void *data;
  const void *header;
  uint32_t header_length;
} httpc_response;

/* Called on the task "httpc" with the session's argument, the response
 * state and the response. It must not free its own session. */
typedef void (*httpc_cb)(void *arg, int32_t state, void *response);

/* The kernel calls: hx_kernel_call(id, a1, a2, {a3, ...}), the operations'
 * arguments in order. For an application's session the callback is the
 * application's function, run on its callback thread with (argument,
 * state, response); the response, its header and data are then in the
 * region the application registered for the session with the memory
 * registry (application type HTTPC_APP_TYPE, the entry's word the address
 * of the region's last byte): the record first, the header and the data
 * after it. The region is the application's again once its callback has
 * returned. */
#define ZUBO_HTTPC_ID_BASE 0x102DBu
#define ZUBO_HTTPC_ID_COUNT 20u
#define ZUBO_HTTPC_ID_START 0x102DBu
#define ZUBO_HTTPC_ID_STOP 0x102DCu
#define ZUBO_HTTPC_ID_NEW_SESSION 0x102DDu   /* (timeout, tls object, {callback, arg, body size, header size}) */
#define ZUBO_HTTPC_ID_FREE_SESSION 0x102DEu  /* (session) */
#define ZUBO_HTTPC_ID_CONNECT 0x102DFu       /* (session, host, {port}) */
#define ZUBO_HTTPC_ID_DISCONNECT 0x102E0u    /* (session) */
#define ZUBO_HTTPC_ID_REQUEST 0x102E1u       /* (session, method, {url}) */
#define ZUBO_HTTPC_ID_SET_BODY 0x102E2u      /* (session, data, {size}) */
#define ZUBO_HTTPC_ID_SET_PARAM 0x102E3u     /* (session, key, {value}) */
#define ZUBO_HTTPC_ID_ADD_HEADER 0x102E4u    /* (session, name, {value}) */
#define ZUBO_HTTPC_ID_CLEAR_HEADER 0x102E5u  /* (session) */
#define ZUBO_HTTPC_ID_CONFIGURE_SSL 0x102E6u /* (session, SSL_config) */
#define ZUBO_HTTPC_ID_PROXY_CONNECT 0x102E7u /* (session, host, {port, secure}) */
#define ZUBO_HTTPC_ID_CONFIGURE 0x102E8u     /* (session, httpc_config) */
#define HTTPC_APP_TYPE 0u
#define HTTPC_CALLBACK_TYPE 78u

int httpc_init(void);
int32_t zubo_httpc_start(void);
int32_t zubo_httpc_stop(void);
uint32_t zubo_httpc_new_session(uint32_t timeout_ms, uint32_t ssl_ctx, httpc_cb callback, void *arg,
                                uint32_t body_size, uint32_t header_size);
int32_t zubo_httpc_free_session(uint32_t handle);
int32_t zubo_httpc_configure(uint32_t handle, const httpc_config *config);
/* config: an SSL_config (zubo_ssl.h). */
int32_t zubo_httpc_configure_ssl(uint32_t handle, const void *ssl_config);
int32_t zubo_httpc_connect(uint32_t handle, const char *host, uint16_t port);
int32_t zubo_httpc_proxy_connect(uint32_t handle, const char *host, uint16_t port, uint8_t secure);
int32_t zubo_httpc_disconnect(uint32_t handle);
int32_t zubo_httpc_set_body(uint32_t handle, const void *data, uint32_t size);
int32_t zubo_httpc_set_param(uint32_t handle, const char *key, const char *value);
int32_t zubo_httpc_add_header_field(uint32_t handle, const char *name, const char *value);
int32_t zubo_httpc_clear_header(uint32_t handle);
int32_t zubo_httpc_request(uint32_t handle, uint8_t method, const char *url);
int32_t zubo_httpc_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                 uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                 uint32_t w9);
/* A stopped module's sessions are freed. */
void zubo_httpc_module_stopped(const void *module);

#ifdef __cplusplus
}
#endif

#endif
