/* The MQTT 3.1.1 client: broker connections on one list, driven by the task
 * "mqtt"; each has its socket (and, secured, its TLS connection), a state,
 * a queue of packets awaiting acknowledgement, a receive assembler and its
 * subscriptions. Every operation reports through a reason byte
 * (MQTT_R_*); the application layer returns -(20024 + reason). */
#ifndef MQTTC_H
#define MQTTC_H

#include <stdint.h>

#include "mqtt_port.h"

#ifdef __cplusplus
extern "C" {
#endif

enum mqtt_conn_state {
  MQTT_DORMANT = 0,
  MQTT_TCP_CONNECTING = 1,
  MQTT_TCP_CONNECTED = 2,
  MQTT_SSL_CONNECTING = 3,
  MQTT_SSL_CONNECTED = 4,
  MQTT_MQTT_CONNECTING = 5,
  MQTT_MQTT_CONNECTED = 6,
  MQTT_MQTT_TERMINATING = 7,
  MQTT_SSL_TERMINATING = 8,
  MQTT_TCP_TERMINATING = 9,
  MQTT_DYING = 10,
  MQTT_DEAD = 11
};
const char *mqtt_state_name(uint8_t state);

enum {
  MQTT_R_OK = 0,
  MQTT_R_NO_MEMORY = 1,
  MQTT_R_INVALID = 2,
  MQTT_R_NOT_CONNECTED = 3,
  MQTT_R_PEER_CLOSED = 4,
  MQTT_R_CONNACK_PARSE = 5,
  MQTT_R_SERIALISE = 6,
  MQTT_R_REFUSED = 7,
  MQTT_R_WOULD_BLOCK = 8,
  MQTT_R_STILL_HELD = 9,
  MQTT_R_PARTIAL_READ = 16,
  MQTT_R_SOCKET = 17,
  MQTT_R_BIND = 18,
  MQTT_R_CONNECT = 19,
  MQTT_R_TLS = 20,
  MQTT_R_NOT_SUBSCRIBED = 22,
  MQTT_R_NOT_CONNACK = 24,
  MQTT_R_TOPIC_REFUSED = 25,
  MQTT_R_RESTORE = 26
};

/* Connection flags. */
#define MQTT_CF_COUNTED 0x01u
#define MQTT_CF_DYING_TOLD 0x02u
#define MQTT_CF_NOTHING_RESTORED 0x08u

/* Where the receiver stands in a packet. */
#define MQTT_RX_HEADER 0u   /* the fixed header */
#define MQTT_RX_BODY 1u     /* the rest of the body */
#define MQTT_RX_COMPLETE 2u /* a whole packet to hand over */

/* Connection events (the connection-event callback's code). */
#define MQTT_EV_CONNECTED 0
#define MQTT_EV_TCP_FAILED 1
#define MQTT_EV_DYING 3
/* 4 to 8: CONNACK return codes 1 to 5. */

#define MQTT_CTICKS_PER_SEC 19200u
#define MQTT_RETRANSMIT_CTICKS 96000u
#define MQTT_MAX_RETRANSMIT 3u
#define MQTT_MAX_TOPICS 10u
#define MQTT_CLIENT_ID_MAX 128u
/* The largest packet body taken from a broker: a remaining length the
 * broker claims is never allocated beyond this. */
#define MQTT_RX_MAX_BODY 0x10000u

typedef struct mqtt_conn mqtt_conn;

typedef void (*mqtt_event_fn)(mqtt_conn *conn, int32_t code);
typedef void (*mqtt_pub_event_fn)(mqtt_conn *conn, uint32_t packet_type, uint32_t qos, uint32_t msg_id);
/* Subscription callback: (conn, event, topic, topic length, payload,
 * payload length, QoS, value). A SUBACK calls it with event 1 (granted) or
 * 0 (refused); a message with event 2. */
typedef void (*mqtt_sub_fn)(mqtt_conn *conn, int32_t event, const char *topic, uint32_t topic_len,
                            const uint8_t *payload, uint32_t payload_len, int32_t qos, uint32_t value);

typedef struct mqtt_tx_record {
  struct mqtt_tx_record *next;
  uint8_t awaited; /* 2, 4, 5, 6, 7, 9, 11, 13; 15: drop once sent */
  uint8_t flags;   /* bit 2: send again from the start */
  uint8_t *buf;
  uint32_t len;
  uint32_t sent;
  uint16_t msg_id;
  uint16_t retransmits;
  uint8_t qos;
  uint32_t time;
} mqtt_tx_record;
#define MQTT_TX_NONE 15u
#define MQTT_TXF_RESEND 0x04u

/* Callback states. */
enum { MQTT_CB_ADDING = 1, MQTT_CB_AWAITING = 2, MQTT_CB_ACTIVE = 3, MQTT_CB_REFUSED = 4 };
#define MQTT_GRANTED_PENDING (-1)
#define MQTT_GRANTED_REFUSED 0x80
#define MQTT_GRANTED_RESTORE_FAILED (-2)

typedef struct {
  uint32_t value;
  mqtt_sub_fn cb;
  uint32_t state;
} mqtt_sub_cb;

typedef struct {
  char *topic; /* heap copy, NUL-terminated; null: entry cleared */
  uint32_t topic_len;
  int32_t qos;
  int32_t granted;
  mqtt_sub_cb cbs[2];
  uint32_t cb_count;
} mqtt_sub_entry;

typedef struct mqtt_sub_group {
  struct mqtt_sub_group *next;
  uint32_t msg_id;
  uint32_t count;
  mqtt_sub_entry entries[1]; /* count of them */
} mqtt_sub_group;

/* Restored session data of a client identifier. */
typedef struct {
  mqtt_sub_group *groups;
  mqtt_tx_record *tx;
} mqtt_restored;

typedef struct {
  int32_t level;
  int32_t name;
  const void *value;
  uint32_t len;
} mqtt_sock_opt;

/* The client's own configuration, built by the application layer. */
typedef struct {
  uint8_t local[36];
  uint8_t remote[36];
  uint8_t nonblocking;
  char client_id[MQTT_CLIENT_ID_MAX + 1];
  uint32_t client_id_len;
  uint32_t keep_alive_s;
  uint8_t clean_session;
  const char *will_topic;
  uint32_t will_topic_len;
  const uint8_t *will_msg;
  uint32_t will_msg_len;
  uint8_t will_qos;
  uint8_t will_retain;
  const char *user;
  uint32_t user_len;
  const uint8_t *password;
  uint32_t password_len;
  uint32_t connack_wait_s;
  uint32_t sock_opt_count;
  const mqtt_sock_opt *sock_opts;
  uint8_t tls_flags;
  uint8_t cert_kind;
  uint8_t tls_config[96];
  const char *ca_list;
  const char *client_cert;
  const char *cert;
  uint8_t deliver_unmatched;
  mqtt_event_fn event;
} mqtt_client_config;

struct mqtt_conn {
  int32_t sock;
  uint8_t state;
  uint32_t refs;
  uint32_t flags;
  mqtt_restored *restored;
  mqtt_event_fn event;
  mqtt_pub_event_fn pub_event;
  mqtt_tx_record *tx;
  mqtt_sub_group *subs;
  struct {
    uint8_t *buf;
    uint32_t size;
    uint32_t filled;
    uint32_t body;    /* where the body starts */
    uint32_t missing; /* body bytes still missing */
    uint8_t phase;    /* MQTT_RX_HEADER, MQTT_RX_BODY, MQTT_RX_COMPLETE */
  } rx;
  uint8_t pings;
  mqtt_port_mutex *mutex;
  uint32_t last_send;
  uint8_t local[36];
  uint8_t remote[36];
  uint8_t nonblocking;
  char client_id[MQTT_CLIENT_ID_MAX + 1];
  uint32_t client_id_len;
  uint32_t keep_alive; /* cticks */
  uint8_t clean_session;
  char *will_topic;
  uint32_t will_topic_len;
  uint8_t *will_msg;
  uint32_t will_msg_len;
  uint8_t will_qos;
  uint8_t will_retain;
  char *user;
  uint32_t user_len;
  uint8_t *password;
  uint32_t password_len;
  uint8_t deliver_unmatched;
  uint32_t connack_wait_s;
  uint32_t sock_opt_count;
  const mqtt_sock_opt *sock_opts;
  uint8_t tls_flags;
  uint8_t cert_kind;
  uint8_t tls_config[96];
  /* The names are the connection's own copies (the caller's may go). */
  char *ca_list;
  char *client_cert;
  char *cert;
  char *sni_name; /* what tls_config's SNI pointer names */
  uint32_t tls_obj;
  uint32_t tls_conn;
  struct mqtt_conn *next;
  /* Its connect is still running, so it is not shared yet (guarded by the
   * client lock, as the list is). */
  uint8_t setting_up;
};

typedef struct {
  uint32_t sent[16][3];
  uint32_t received[16][3];
  uint32_t connects;
  uint32_t err_socket, err_parse, err_memory, err_refused, err_unknown, err_tls, err_restore;
} mqtt_stats_t;
extern mqtt_stats_t mqtt_stats;

/* Global state: the list and its lock, the task's wake signal. */
extern mqtt_conn *mqtt_conn_list;
extern mqtt_port_mutex *mqtt_client_lock;
extern mqtt_port_signal *mqtt_wake_signal;
int mqtt_client_init(void); /* the lock and the signal; 0 or -1 */
void mqtt_client_reset(void);

/* A connection owns the restored data once it is returned (a shared one
 * frees it); on a failure the caller keeps it. */
mqtt_conn *mqtt_connect(const mqtt_client_config *config, mqtt_restored *restored, uint8_t *reason,
                        uint8_t *session_present);
/* persist, when given for a session that is not clean, is an
 * (mqtt_restored **): the last holder's disconnect leaves the session's
 * open QoS exchanges there (replacing what it held), for the connect that
 * takes the session up again. */
int mqtt_disconnect(mqtt_conn *conn, void *persist, uint8_t *reason);
void mqtt_conn_establish(mqtt_conn *conn);
int mqtt_tx_connect(mqtt_conn *conn, uint8_t *reason);
void mqtt_driver_loop(void);
/* The task's wait between passes: until a connection's socket has packets
 * to take or room for what is queued, at most ms. */
void mqtt_driver_wait(uint32_t ms);
int mqtt_process_conn_rx(mqtt_conn *conn);
int mqtt_process_conn_tx(mqtt_conn *conn);
int mqtt_process_conn_err(mqtt_conn *conn);
void mqtt_ping_server(mqtt_conn *conn);
int32_t mqtt_rd_sock(mqtt_conn *conn, void *buf, uint32_t len, int32_t flags, uint8_t *reason);
int32_t mqtt_wr_sock(mqtt_conn *conn, const void *buf, uint32_t len, int32_t flags, uint8_t *reason);
void mqtt_conn_destroy(mqtt_conn *conn, int take_lock);
/* Ends the network connection (TLS, then the socket); the record stays. */
void mqtt_conn_close_net(mqtt_conn *conn);
uint16_t mqtt_new_msg_id(void);
int mqtt_add_txcb(mqtt_conn *conn, mqtt_tx_record *rec);
mqtt_tx_record *mqtt_new_txcb(uint8_t awaited, uint8_t *buf, uint32_t len, uint32_t sent, uint16_t msg_id,
                              uint8_t qos);
/* Writes buf now when the queue is idle; *sent the bytes that went out.
 * -1 on a write error (the connection DYING, reason 17). */
int mqtt_send_now(mqtt_conn *conn, const uint8_t *buf, uint32_t len, uint32_t *sent, uint8_t *reason);
void mqtt_connack_done(mqtt_conn *conn, uint8_t session_present, uint8_t rc);

/* Publish, subscribe and the acknowledgements. */
int mqtt_publish2(mqtt_conn *conn, const char *topic, uint32_t topic_len, const uint8_t *payload,
                  int32_t payload_len, int32_t qos, int32_t retain, uint8_t *reason, mqtt_pub_event_fn cb,
                  uint16_t *msg_id);
int mqtt_pubrel2(mqtt_conn *conn, uint16_t msg_id, uint8_t *reason);
int mqtt_puback2(mqtt_conn *conn, uint16_t msg_id, uint8_t *reason);
int mqtt_pubrec2(mqtt_conn *conn, uint16_t msg_id, uint8_t *reason);
int mqtt_pubcomp2(mqtt_conn *conn, uint16_t msg_id, uint8_t *reason);
int mqtt_ping2(mqtt_conn *conn, uint8_t *reason);
int mqtt_subscribe2(mqtt_conn *conn, const char *const *topics, const uint32_t *lengths, const int32_t *qos,
                    int32_t *results, uint32_t count, mqtt_sub_fn cb, uint32_t value, uint8_t *reason);
int mqtt_unsubscribe2(mqtt_conn *conn, const char *const *topics, const uint32_t *lengths, uint32_t count,
                      mqtt_sub_fn cb, uint8_t *reason);
int mqtt_chk_subscription(mqtt_conn *conn, const char *topic, uint32_t len, int32_t qos, mqtt_sub_fn cb,
                          uint32_t value);
int mqtt_topic_match(const char *filter, uint32_t filter_len, const char *topic, uint32_t topic_len);
mqtt_sub_group *mqtt_find_subcb_by_id(mqtt_conn *conn, uint32_t msg_id);
void mqtt_del_subscription(mqtt_conn *conn, const char *topic, uint32_t len, mqtt_sub_fn cb);
/* Phase 2 of the receive step: one whole packet in the receive buffer. */
int mqtt_dispatch(mqtt_conn *conn);
uint32_t mqtt_topic_count(const mqtt_conn *conn);
void mqtt_free_groups(mqtt_sub_group *groups);
void mqtt_free_restored(mqtt_restored *restored);

/* Persistence of non-clean sessions. */
#define MQTT_PERSIST_PATH "/datatx/mqtt/mqtt_restore_persist"
#define MQTT_PERSIST_RECORD 20136u
#define MQTT_PERSIST_SLOT 2000u
#define MQTT_PERSIST_SLOTS 10u
/* The callback restored subscriptions get (the application layer's message
 * adapter): a stored code reference is never called. */
extern mqtt_sub_fn mqtt_restored_cb;
int mqtt_save_persist(mqtt_conn *conn);
int mqtt_restore_persist_load(mqtt_restored **restored, const char *client_id);
int mqtt_restore_session(mqtt_conn *conn);

/* The TLS branch of a connection. */
int mqtt_ssl_cert_load(mqtt_conn *conn);
int32_t mqtt_start_ssl_connection(mqtt_conn *conn);
/* SSL_read and SSL_write of the connection's TLS connection. */
int32_t mqtt_ssl_read(mqtt_conn *conn, void *buf, uint32_t len);
int32_t mqtt_ssl_write(mqtt_conn *conn, const void *buf, uint32_t len);
void mqtt_ssl_release(mqtt_conn *conn);

#ifdef __cplusplus
}
#endif

#endif
