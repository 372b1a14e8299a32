// The HTTP client's inside: the session record, the client state, the port
// layer between the client and the RTOS, socket and TLS interfaces, and
// the parts the response task and the kernel calls share.
#ifndef HTTPC_I_H
#define HTTPC_I_H

#include <stdint.h>

#include "vekt.h"
#include "zubo_httpc.h"
#include "zubo_registry.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

// Session states.
constexpr uint8_t HTTPC_STATE_IDLE = 1;
constexpr uint8_t HTTPC_STATE_PROXY = 2;
constexpr uint8_t HTTPC_STATE_CONNECTED = 3;
// Session flags.
constexpr uint8_t HTTPC_F_RECONNECT = 0x01;
constexpr uint8_t HTTPC_F_HEADER_DONE = 0x02;
constexpr uint8_t HTTPC_F_CHUNKED = 0x04;
// A body with neither a length nor chunks: it ends with the connection.
constexpr uint8_t HTTPC_F_UNTIL_CLOSE = 0x08;

// Where a chunked body stands between reads.
enum httpc_chunk_phase : uint8_t {
  HTTPC_CHUNK_SIZE = 0, // reading a size line (kept in cont[])
  HTTPC_CHUNK_DATA,     // `remaining` data bytes of the chunk to come
  HTTPC_CHUNK_DATA_END, // the CR LF after a chunk's data
  HTTPC_CHUNK_TRAILER,  // after the zero-size chunk, up to the empty line
};

struct httpc_session {
  uint32_t handle;
  uint32_t index;
  uint8_t state;
  uint8_t flags;
  uint8_t proxy;
  uint8_t proxy_secure;
  int32_t socket;
  uint32_t ssl_ctx;
  uint32_t ssl_con;
  SSL_config *ssl_config;
  uint32_t timeout_ms;
  httpc_cb callback;
  void *callback_arg;
  char *body;
  uint32_t body_size, body_len;
  char *header;
  uint32_t header_size, header_len;
  char *rx;
  uint32_t rx_len;
  char host[HTTPC_HOST_SIZE];
  uint16_t port;
  uint16_t family;
  uint32_t addr4;
  uint8_t addr6[16];
  uint32_t scope_id;
  uint8_t ipv6_literal;
  uint8_t method;
  uint8_t request_pending;
  uint8_t stopping;
  uint32_t last_tick;
  uint32_t resp_code;
  uint32_t header_length;
  uint32_t content_length;
  uint32_t remaining;
  uint8_t chunk_phase;
  uint8_t cont_len;
  char cont[16];
  const char *deliver_header;
  uint32_t deliver_header_len;
  httpc_config *config;
  // A loaded application's session: its module and callback object.
  const void *module;
  zubo_callback_fn app_callback;
  uint8_t app_waiting; // a delivery the application has not answered yet
};

// ---- the port layer ---------------------------------------------------------
constexpr uint32_t HTTPC_WAIT_FOREVER = 0x7FFFFFFFu;
int httpc_mutex_init(vekt_mutex_t *m);
void httpc_mutex_delete(vekt_mutex_t *m);
// flag 0 skips the lock; time-out in ms (HTTPC_WAIT_FOREVER); 0 when held.
int httpc_mutex_lock(vekt_mutex_t *m, uint32_t timeout_ms, int flag);
void httpc_mutex_unlock(vekt_mutex_t *m, int flag);
int httpc_signal_init(vekt_signal_t *s);
uint32_t httpc_signal_wait(vekt_signal_t *s, uint32_t bits); // 0 when the signal is gone
void httpc_signal_set(vekt_signal_t *s, uint32_t bits);
void httpc_signal_clear(vekt_signal_t *s, uint32_t bits);
void httpc_signal_delete(vekt_signal_t *s);
uint32_t httpc_ms_to_ticks(uint32_t ms);
extern "C" void httpc_sleep_ms(uint32_t ms);
uint64_t httpc_timetick(void);
uint32_t httpc_tls_obj_new(uint32_t role);
int32_t httpc_tls_cert_load(uint32_t obj, uint32_t kind, const char *name);
uint32_t httpc_tls_con_new(uint32_t obj, int32_t socket);
int32_t httpc_tls_connect(uint32_t con); // 0 only when the handshake completed
int32_t httpc_tls_accept(uint32_t con);
void httpc_fd_zero(zubo_fd_set_t *set);
void httpc_fd_set(int32_t d, zubo_fd_set_t *set);
int httpc_fd_isset(int32_t d, const zubo_fd_set_t *set);
int32_t httpc_select(zubo_fd_set_t *readset, zubo_fd_set_t *writeset, zubo_fd_set_t *exceptset, int32_t timeout_ms);

// ---- the client -------------------------------------------------------------
struct httpc_slot {
  vekt_mutex_t mutex;
  httpc_session *session;
};
struct httpc_client {
  uint8_t started;
  vekt_mutex_t mutex;
  vekt_signal_t wake;
  vekt_thread_t task;
  uint32_t generation; // a response task of an earlier start ends
  uint64_t last_sweep;
  httpc_slot slots[HTTPC_MAX_SESSIONS];
};
extern httpc_client httpc_g;

// The session of a handle with its slot mutex held (nullptr when none:
// nothing held). *in_slot is false for a handle found out of its slot.
httpc_session *httpc_lock_session(uint32_t handle);
void httpc_unlock_session(httpc_session *s);
void httpc_disconnect_locked(httpc_session *s);
int32_t httpc_free_locked(uint32_t handle);
int32_t httpc_open_socket(httpc_session *s);
uint32_t httpc_url_encode(const char *in, char *out, uint32_t out_size);
// One read's bytes for a session with a request pending: parsed and
// delivered (the response task, and tests feeding reads).
void httpc_parse_response(httpc_session *s, const char *data, uint32_t length);
void httpc_deliver(httpc_session *s, int32_t state, const char *data, uint32_t length);
void httpc_task(void *);
// One poll round; true when a session still has a request pending.
bool httpc_poll_round(void);
// A new session of a loaded application: its module and callback object.
void httpc_set_app(uint32_t handle, const void *module, zubo_callback_fn callback);
// The completion of an application's callback in a slot: its delivery
// region is free again.
void httpc_app_answered(uint32_t slot);
extern "C" int32_t httpc_send_request(httpc_session *s, const char *target);

#endif
