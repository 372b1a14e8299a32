/* The zubo MQTT family: loaded applications create a client handle,
 * configure and connect it, publish, subscribe and unsubscribe, and get
 * their events through four callbacks on their callback thread. Results
 * are 0, -1, or -(20024 + reason) with the client's reason codes. Plain C:
 * loaded applications compile against it (ILP32: addresses are words). */
#ifndef ZUBO_MQTT_H
#define ZUBO_MQTT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_MQTT_SLOTS 5
#define ZUBO_MQTT_ERR_BASE 20024
#define ZUBO_MQTT_ERR_ARG (-20026)
#define ZUBO_MQTT_ERR_NOT_CONNECTED (-20027)

/* The configuration an application hands to the connect (368 bytes). */
typedef struct zubo_mqtt_config {
  uint8_t local[36];  /* a zubo_sockaddr, family first */
  uint8_t broker[36]; /* the same form */
  uint8_t nonblocking;
  char client_id[128];
  uint32_t client_id_len;
  uint32_t keep_alive_s;
  uint8_t clean_session;
  uint32_t will_topic;
  uint32_t will_topic_len;
  uint32_t will_msg;
  uint32_t will_msg_len;
  uint8_t will_qos;
  uint8_t will_retain;
  uint32_t user;
  uint32_t user_len;
  uint32_t password;
  uint32_t password_len;
  uint32_t connack_wait_s;
  uint32_t sock_opt_count;
  uint32_t sock_opts; /* {level, name, value address, length} each */
  uint8_t tls_config[96];
  uint32_t ca_list;
  uint32_t client_cert;
} zubo_mqtt_config;

/* The kernel calls: hx_kernel_call(id, a1, a2, {a3, ...}); a1 is the
 * handle except for NEW. */
#define ZUBO_MQTT_ID_BASE 0x102EFu
#define ZUBO_MQTT_ID_COUNT 15u
#define ZUBO_MQTT_ID_NEW 0x102EFu            /* (where to store the handle) */
#define ZUBO_MQTT_ID_DESTROY 0x102F0u        /* (h) */
#define ZUBO_MQTT_ID_CONNECT 0x102F1u        /* (h, config) */
#define ZUBO_MQTT_ID_DISCONNECT 0x102F2u     /* (h) */
#define ZUBO_MQTT_ID_PUBLISH 0x102F3u        /* (h, topic, {payload, length, qos, retain}) */
#define ZUBO_MQTT_ID_SUBSCRIBE 0x102F4u      /* (h, topic, {qos}) */
#define ZUBO_MQTT_ID_UNSUBSCRIBE 0x102F5u    /* (h, topic) */
#define ZUBO_MQTT_ID_CONNECT_CB 0x102F6u     /* (h, function, {argument}) */
#define ZUBO_MQTT_ID_SUBSCRIBE_CB 0x102F7u   /* (h, function, {argument}) */
#define ZUBO_MQTT_ID_MESSAGE_CB 0x102F8u     /* (h, function, {argument}) */
#define ZUBO_MQTT_ID_PUBLISH_CB 0x102F9u     /* (h, function, {argument}) */
#define ZUBO_MQTT_ID_PUBLISH_EXT 0x102FAu    /* (h, topic, {payload, length, qos, retain, id out}) */
#define ZUBO_MQTT_ID_UNMATCHED 0x102FCu      /* (h, on) */
#define ZUBO_MQTT_ID_TLS_OPTION 0x102FDu     /* (h, selector, {value address}) */
#define ZUBO_MQTT_ID2_BASE 0x10345u
#define ZUBO_MQTT_ID2_COUNT 10u
#define ZUBO_MQTT_ID_PARSE_PUBLISH 0x10345u  /* (h, buffer, {length, topic record, outputs}) */

/* The topic record and the outputs of PARSE_PUBLISH. */
typedef struct {
  uint32_t topic; /* address in the buffer */
  uint32_t topic_len;
} zubo_mqtt_topic;
typedef struct {
  uint32_t dup;
  uint32_t qos;
  uint32_t retain;
  uint32_t packet_id;
  uint32_t payload; /* address in the buffer */
  uint32_t payload_len;
} zubo_mqtt_publish_out;

/* The firmware's side. */
int32_t zubo_mqtt_new(uint32_t *handle);
int32_t zubo_mqtt_destroy(uint32_t handle);
int32_t zubo_mqtt_connect(uint32_t handle, const zubo_mqtt_config *config);
int32_t zubo_mqtt_disconnect(uint32_t handle);
int32_t zubo_mqtt_publish(uint32_t handle, const char *topic, const uint8_t *payload, int32_t len, int32_t qos,
                          int32_t retain);
int32_t zubo_mqtt_publish_ext(uint32_t handle, const char *topic, const uint8_t *payload, int32_t len, int32_t qos,
                              int32_t retain, uint16_t *msg_id);
int32_t zubo_mqtt_subscribe(uint32_t handle, const char *topic, int32_t qos);
int32_t zubo_mqtt_unsubscribe(uint32_t handle, const char *topic);
int32_t zubo_mqtt_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                uint32_t w9);

/* A stopped module's handles are disconnected and freed. */
void zubo_mqtt_module_stopped(const void *module);

/* Start-up: the initialiser (group 3) and the task "mqtt". */
int mqtt_init(void);
void mqtt_rcinit(void);
void mqtt_task(uint32_t argument);
/* Forgets every slot (tests: a fresh boot). */
void zubo_mqtt_reset(void);

#ifdef __cplusplus
}
#endif

#endif
