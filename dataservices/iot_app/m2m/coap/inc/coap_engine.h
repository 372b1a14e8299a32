/* The CoAP engine: sessions (one per client, one peer each), their
 * connections over UDP, DTLS or non-IP sockets, the task "coap" that reads
 * every session's socket and drives its transactions, and the transaction
 * layer of confirmable messages. Lock order: the engine mutex, then one
 * session mutex; both nest on their holder. */
#ifndef COAP_ENGINE_H
#define COAP_ENGINE_H

#include <stdint.h>

#include "coap_packet.h"
#include "vekt.h"
#include "zubo_coap.h"
#include "zubo_ssl.h"

#ifdef __cplusplus
extern "C" {

#endif

#define COAP_RX_BUFFER_SIZE 1152u
#define COAP_NAME_LEN 64u
#define COAP_SOCKADDR_LEN 36u
#define COAP_SIGNAL_CONNECTED 0x1u
#define COAP_BLOCK1_MAX 4095u
#define COAP_EXCHANGE_MAX 16u

/* Results of connection_create. */
#define COAP_CONN_OK 0
#define COAP_CONN_MISSING 1
#define COAP_CONN_SOCKET (-2)
#define COAP_CONN_TLS (-3)
#define COAP_SEND_RESUMPTION_FAILED (-3)

struct coap_session;

typedef struct coap_connection {
  int32_t sock;
  uint8_t peer[COAP_SOCKADDR_LEN];
  uint32_t peer_len;
  uint32_t last_packet_time; /* seconds */
  uint32_t data_call_handle;
  uint32_t resumption_enabled;
  uint32_t ssl; /* SSL_con, 0 for none */
} coap_connection;

typedef struct coap_transaction {
  struct coap_transaction *next;
  uint16_t mid;
  coap_packet *message;
  uint8_t *buffer;
  uint32_t user_data;
  zubo_coap_transaction_cb callback;
  uint16_t buffer_len;
  uint8_t ack_received;
  uint8_t send_count;
  uint32_t deadline_ms;
  coap_connection *session_handle;
  uint8_t separate_response;
} coap_transaction;

typedef struct coap_block1_state {
  uint8_t *buffer;
  uint32_t length;
  uint32_t last_num;
} coap_block1_state;

/* A confirmable or non-confirmable message lately received from the
 * session's peer, kept for the exchange lifetime so that its copies are
 * known: its message id and token, and what we sent back for it. */
typedef struct coap_exchange {
  uint8_t live; /* 0 for a free entry */
  uint32_t at_ms; /* when it came */
  uint32_t order; /* the session's count of exchanges when it came */
  uint16_t mid;
  uint8_t token_len;
  uint8_t token[COAP_TOKEN_MAX];
  uint8_t type;
  /* An empty ACK went for it (the engine's for a copy that came before
   * the answer, or the receiver's own): the answer can no longer ride on
   * an acknowledgement. */
  uint8_t acked_empty;
  /* Its answer went on its own as a confirmable message: later responses
   * under its token (an observation's notifications) go as they are. */
  uint8_t answered_apart;
  uint16_t reply_len;
  uint8_t *reply; /* the ACK or RST sent for it (heap), or none yet */
} coap_exchange;

typedef struct coap_session {
  int32_t sock;
  uint8_t invalid;
  zubo_coap_receive_cb receive_cb;
  coap_connection *conn;
  coap_transaction *transactions;
  uint16_t next_mid;
  uint32_t app_data;
  uint8_t local[COAP_SOCKADDR_LEN];
  coap_block1_state *block1;
  int32_t idle_time;
  uint32_t ssl_obj;
  SSL_config ssl_config;
  char psk_name[COAP_NAME_LEN];
  char cert_name[COAP_NAME_LEN];
  char ca_name[COAP_NAME_LEN];
  char di_name[COAP_NAME_LEN];
  uint8_t sec_mode;
  uint8_t resumed;
  uint8_t max_retransmit;
  uint32_t ack_timeout;
  double ack_random_factor;
  uint32_t max_latency;
  uint32_t exchange_lifetime;
  vekt_mutex_t *mutex;
  uint32_t client_id;
  uint8_t disable_close_notify;
  /* The loaded module that made the session, or null for a kernel client. */
  const void *module;
  /* The messages lately received, so that a peer's retransmission is
   * answered again but not taken twice. */
  coap_exchange exchanges[COAP_EXCHANGE_MAX];
  uint32_t exchange_count;
  struct coap_session *next;
} coap_session;

/* Engine state. */
extern coap_session *coap_session_list;
extern vekt_mutex_t *coap_engine_mutex;
extern vekt_signal_t coap_signal;

/* Logging and locks. */
void coap_log(const char *file, int line, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define COAP_LOG_INFO 4u
#define COAP_LOG_ERROR 8u
int coap_mutex_lock(vekt_mutex_t *mutex, const char *file, int line);
int coap_mutex_unlock(vekt_mutex_t *mutex, const char *file, int line);
/* 1 when the calling thread holds the engine mutex. Such a thread never
   waits for packet buffers: the task "coap" holds it while it reads, and
   only its reads give back the buffers that a full receive queue holds. */
int coap_engine_held(void);
/* How long a send that may wait waits for packet buffers, milliseconds. */
#define COAP_SEND_WAIT_MS 200
void coap_hex_dump(const uint8_t *data, uint32_t length);
void coap_hex_dump_offset(const uint8_t *data, uint32_t length);
int coap_itoa(char *buffer, uint32_t size, int32_t value);

/* Lists of {next, u16 id} nodes in ascending id order. */
void *coap_list_add(void *head, void *node);
void *coap_list_remove(void *head, uint16_t id, void **removed);

/* Time: milliseconds and seconds since start-up. */
uint32_t coap_now_ms(void);
uint32_t coap_now_secs(void);

/* The byte pool of the session's loaded module, or null for a kernel
 * client (and for a module whose pool is not registered: found says which). */
coap_pool *coap_session_pool(const coap_session *s, int *found);

/* Sessions. */
coap_session *coap_create_session(const coap_session_config *config);
int coap_close(coap_session *s);
uint16_t coap_next_mid(coap_session *s);
uint32_t coap_exchange_lifetime(const coap_session *s);
coap_session *coap_find_session_by_client_id(uint32_t client_id);
int32_t coap_send_message(coap_session *s, coap_packet *message, coap_connection *handle, uint16_t *mid_out);
int coap_find_transaction(coap_session *s, coap_connection *handle, const coap_packet *message,
                          coap_transaction **out);
void coap_handle_packet(coap_session *s, uint8_t *data, uint32_t length, coap_connection *conn);
uint32_t coap_block1_handler(coap_block1_state **state, uint16_t mid, const uint8_t *data, uint32_t length,
                             uint16_t block_size, uint32_t block_num, uint8_t more, uint8_t **out,
                             int32_t *out_length);
void coap_block1_free(coap_block1_state *state);
/* A received Block1 request reassembled in its session's store (under the
 * session mutex): *code is 2.31 (95) while blocks are to come, 0 when the
 * upload is whole (the message then carries all of it as its payload), or
 * the store's error code. -1 when the request must be dropped: no such
 * session, or no memory for the whole payload. block_size is in bytes. */
int coap_session_block1_receive(uint32_t client_id, coap_packet *message, uint16_t block_size, uint32_t *code);
void coap_free_received(coap_session *s, coap_packet *message);
/* The received exchange with this message id and token, or none (expired
 * entries are released on the way). */
coap_exchange *coap_exchange_find(coap_session *s, uint16_t mid, const uint8_t *token, uint8_t token_len);
/* Releases every exchange the session remembers. */
void coap_exchanges_clear(coap_session *s);
/* A span of seconds as the engine's millisecond deadlines hold it: their
   32-bit count is compared by its signed difference, so nothing further
   ahead than 2^31 - 1 ms can be told from the past. */
#define COAP_MAX_SPAN_MS 0x7FFFFFFFu
uint32_t coap_span_ms(uint64_t seconds);

/* One pass of the task: select, step, read. */
void coap_task_pass(void);
/* Clears the engine (tests and a new run of the kernel). */
void coap_engine_reset(void);

/* Connections. */
int32_t create_socket(const uint8_t *local, int bind_flag, uint32_t data_call_handle);
coap_connection *coap_connection_new(int32_t sock, const uint8_t *peer, uint32_t peer_len);
void coap_connection_free(coap_connection *conn);
const char *coap_uri_get_host(const char *uri, char buffer[64]);
int coap_resolve_identifier(const uint8_t *identifier, uint32_t data_call_handle, uint16_t family);
int32_t connection_create(coap_session *s, const coap_connection_config *config);
int32_t coap_connection_send(coap_connection *conn, const uint8_t *buffer, uint32_t length);
int32_t coap_buffer_send(coap_session *s, const uint8_t *buffer, uint32_t length, uint32_t app_data,
                         coap_transaction *t);
int32_t coap_reconnect(coap_session *s, coap_connection *conn, const char *local_ip, int32_t idle_time);
int32_t coap_session_resumption(coap_session *s, coap_connection *conn, int32_t idle_time);
void coap_close_connection(coap_connection *conn, coap_session *s, int keep_tls);
int coap_session_is_same(const void *a, const void *b);

/* The transaction layer. */
coap_transaction *coap_transaction_new(coap_session *s, const uint8_t *token, coap_packet *message,
                                       uint8_t token_len);
int32_t transaction_send(coap_session *s, coap_transaction *t);
int coap_transaction_handle_response(coap_session *s, coap_connection *handle, coap_packet *message,
                                     coap_packet *ack, coap_pool *pool);
void coap_transaction_step(coap_session *s, uint32_t now_ms);
void coap_transaction_remove(coap_session *s, coap_transaction *t);
void coap_transaction_free(coap_transaction *t, coap_pool *pool);
int coap_transaction_token_match(const coap_transaction *t, const coap_packet *message);
/* Builds the 32-byte report of t (heap or pool), null when it cannot. */
coap_transaction_report *coap_transaction_report_new(const coap_transaction *t, coap_pool *pool);
/* Calls t's callback with the report and response, and releases the report
 * once the callback can no longer read it. */
void coap_transaction_report_deliver(coap_session *s, coap_transaction *t, coap_transaction_report *r,
                                     coap_packet *response, coap_pool *pool);

#ifdef __cplusplus
}
#endif

#endif
