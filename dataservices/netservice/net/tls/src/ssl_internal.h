// The TLS wrapper's records, shared by its objects, its record transport
// and its kernel calls.
#ifndef SSL_INTERNAL_H
#define SSL_INTERNAL_H

#include <stdint.h>

#include "net_os.h"
#include "net_sock.h"
#include "shark_ssl.h"
#include "ssl_cert_store.h"
#include "vekt.h"
#include "zubo_ssl.h"

#define SSL_MAX_CERTS 4
#define SSL_MAX_DI_CERTS 4

struct ssl_item {
  const uint8_t *data;  // the store's shared decrypted copy, null when none
  uint32_t length;
  char path[SSL_CERT_PATH_MAX];
};

struct ssl_obj_rec {
  SharkSsl *engine;
  uint8_t role;
  ssl_item certs[SSL_MAX_CERTS];
  ssl_item ca;
  ssl_item psk;
  ssl_item di[SSL_MAX_DI_CERTS];
  uint32_t flags;
  uint32_t connections;
  // When the session in the engine's cache was made, by the module's own
  // clock (the engine stamps it by another).
  uint32_t session_made;
  const void *owner;  // the module that made it, null for the firmware
};

struct ssl_policy {
  uint8_t domain_check, time_check, send_alert;
  char match_name[SSL_MATCH_NAME_LEN];
};

struct ssl_con_rec {
  SharkSslCon *engine;
  ssl_obj_rec *obj;
  uint8_t kind;  // 1 TLS, 2 DTLS
  int32_t fd;
  sock_record *so;
  net_event event;
  uint8_t waiting;
  int32_t last_result;
  uint16_t fragment_length, max_fragment, mfl_flag, record_space, rx_shrink_size, input_buffer_size;
  ssl_policy policy;
  char session_file[SSL_CERT_PATH_MAX];
  uint32_t session_lifetime;
  uint32_t handshake_timeout;  // ms
  uint8_t no_close_notify;
  uint8_t verify_peer;
  uint8_t closed;        // a fatal alert went out or came in
  uint8_t hs_reported;   // the end of the handshake was judged
  int32_t hs_result;     // and what the judgement was
  uint8_t cipher_count;
  uint16_t ciphers[SSL_MAX_CIPHERS];  // the suites chosen, in order
  uint8_t drop_session;  // a fatal alert: the saved session is not resumed
  uint8_t session_saved;
  char *sni_name;
  vekt_mutex_t write_mutex;  // records leave in the order they were built
  const void *owner;
};

// The socket a descriptor names for its caller (the socket API's).
sock_record *sock_fd_to_so(int32_t d);

// Look-ups under lock 11.
ssl_obj_rec *ssl_obj_of(uint32_t handle);
ssl_con_rec *ssl_con_of(uint32_t handle);
ssl_con_rec *ssl_con_of_socket(const sock_record *so);

// The record step (lock 4 held): feeds bytes (none: continue), sends what
// the engine makes, hands plain data to deliver, maps the engine's result.
typedef void (*ssl_deliver_fn)(ssl_con_rec *c, const uint8_t *data, uint16_t length, void *arg);
int32_t ssl_process(ssl_con_rec *c, const uint8_t *in, uint32_t length, ssl_deliver_fn deliver, void *arg);
int32_t ssl_take_buffered(ssl_con_rec *c);
int32_t ssl_send_alert(ssl_con_rec *c, uint8_t level, uint8_t description);
int32_t ssl_send_record(ssl_con_rec *c, const uint8_t *data, uint32_t length, int flags);
// The check of the server's certificate after a client handshake.
int32_t ssl_verify_server(ssl_con_rec *c);
int ssl_is_ip_literal(const char *name);
int ssl_name_matches(const SharkSslCertInfo *cert, const char *name);
int ssl_utc_before(const SharkSslTime &a, const SharkSslTime &b);  // a earlier than b
void ssl_now_calendar(SharkSslTime *now);
uint32_t ssl_unix_now(void);

void ssl_buffers_module_stopped(const void *module);
void ssl_buffers_reset(void);

uint32_t ssl_wait(ssl_con_rec *c, uint32_t timeout_ms);
void ssl_wake(ssl_con_rec *c, uint32_t value);

#endif
