/* The LwM2M client's data calls and server connections, its TLS
 * credentials, its client of the modem's SMS service and the SMS wake-up
 * with its commands.
 *
 * Data calls go through the IoT application's data-call module (iot_dss),
 * one call per APN record and family; their events come on that module's
 * thread, set call states and signal bits, and everything that waits or
 * reconnects runs on the client thread. A server's CoAP session is the
 * engine's; secured sessions take their credentials from the TLS store,
 * which keeps them encrypted: the client never writes a key in the clear. */
#ifndef LWM2M_CLIENT_CONN_H
#define LWM2M_CLIENT_CONN_H

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_core.h"
#include "zubo_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signal bits of the data calls (the client thread's signal set). */
#define LWM2M_DC_SIG_GAVE_UP 0x1u
#define LWM2M_DC_SIG_V4_UP 0x10u
#define LWM2M_DC_SIG_V4_DOWN 0x20u
#define LWM2M_DC_SIG_V4S_DOWN 0x40u
#define LWM2M_DC_SIG_V4S_UP 0x80u
#define LWM2M_DC_SIG_V6_UP 0x100u
#define LWM2M_DC_SIG_V6_DOWN 0x200u
#define LWM2M_DC_SIG_V6S_DOWN 0x400u
#define LWM2M_DC_SIG_V6S_UP 0x800u
#define LWM2M_DC_SIG_UPDATE_OWED 0x1000u
#define LWM2M_SIG_SMS 0x8000u
#define LWM2M_DC_SIG_NO_SERVICE 0x10000000u

/* Call states of an APN record (connState[0] IPv4 or non-IP, [1] IPv6). */
#define LWM2M_CALL_IDLE 0u
#define LWM2M_CALL_GAVE_UP 1u
#define LWM2M_CALL_CONNECTED 3u
#define LWM2M_CALL_DISCONNECTED 5u
#define LWM2M_CALL_FAILED 7u

/* Events reported to the APN connection profile object. */
#define LWM2M_APN_EV_REGISTERED 0u
#define LWM2M_APN_EV_DEREGISTERED 1u
#define LWM2M_APN_EV_CONNECTING 2u
#define LWM2M_APN_EV_CONNECTED 3u
#define LWM2M_APN_EV_STOPPING 4u
#define LWM2M_APN_EV_DISCONNECTED 5u
#define LWM2M_APN_EV_FAILED 7u

/* ---- data calls and connections ---- */

int lwm2m_start_data_calls(lwm2m_context_t *ctx, int kind, const uint16_t *shortID, int start);
void lwm2m_stop_data_calls(lwm2m_context_t *ctx, int kind, const uint16_t *shortID, int sharedCheck);
/* 1 with the server's session made (server->coapSession), else 0. */
int lwm2m_coap_connect(lwm2m_server_t *server, lwm2m_context_t *ctx);
/* Host and port of a "coap://" or "coaps://" URI; 0, or -1 when it does
 * not split (no port, a bad bracket, a field that does not fit). */
int lwm2m_server_uri_split(const char *uri, char *host, size_t hostSize, char *port, size_t portSize);
/* The address text of host for the server's call (48 bytes); 0 or -1. */
int lwm2m_resolve_host(carrier_apn_cfg *apnList, lwm2m_server_t *server, const char *host, char *address,
                       uint16_t *family);
void lwm2m_dc_events_handle(lwm2m_context_t *ctx, uint32_t signals);
/* A changed APN name of class 3 (0x80000), 6 (0x40000) or 7 (0x8000000). */
#define LWM2M_APN_SIG_CLASS3 0x80000u
#define LWM2M_APN_SIG_CLASS6 0x40000u
#define LWM2M_APN_SIG_CLASS7 0x8000000u
void lwm2m_apn_change_handle(lwm2m_context_t *ctx, uint32_t signals);
/* The connectivity monitoring object's new APN name of a class, or null. */
typedef const char *(*lwm2m_apn_name_fn)(uint8_t apnClass);
void lwm2m_client_conn_set_apn_names(lwm2m_apn_name_fn fn);
void lwm2m_apn_report(uint32_t handle, uint16_t shortID, uint8_t event, uint8_t family);
void lwm2m_reconnect_servers(lwm2m_context_t *ctx);
void lwm2m_reconnect_server(lwm2m_context_t *ctx, lwm2m_server_t *server);
/* The call's state and address as the client thread last saw them. */
uint32_t lwm2m_call_state(uint16_t shortID, int ipv6);
/* The data-call module's entry behind an APN record's handle, or null. */
struct iot_dss_entry *lwm2m_call_entry(uint32_t handle);

/* Fills the data-call and connection slots of lwm2m_services. */
void lwm2m_client_conn_install(void);

/* The receive path of the sessions (client id, message, user data). */
typedef void (*lwm2m_receive_fn)(uint32_t clientId, void *message, uint32_t userData);
void lwm2m_client_conn_set_receive(lwm2m_receive_fn fn);
/* Waits on the client thread for any of mask; the data calls' own waits go
 * through it so that the client's other bits wake them too. */
typedef uint32_t (*lwm2m_wait_fn)(uint32_t mask);
void lwm2m_client_conn_set_wait(lwm2m_wait_fn fn);

/* ---- credentials ---- */

#define LWM2M_SEC_MODE_PSK 0u
#define LWM2M_SEC_MODE_CERT 2u
#define LWM2M_SEC_MODE_NONE 3u
#define LWM2M_CRED_PRELOADED 1u
#define LWM2M_CRED_FROM_NETWORK 2u
#define LWM2M_PSK_IDENTITY_MAX 128u
#define LWM2M_PSK_KEY_MAX 64u
#define LWM2M_CRED_NAME_MAX 64u

/* What the security object keeps of an instance's credentials. */
typedef struct {
  uint8_t securityMode;
  uint8_t isBootstrap;
  uint8_t origin;
  char clientCredName[LWM2M_CRED_NAME_MAX];
  char serverCertName[LWM2M_CRED_NAME_MAX];
  const uint8_t *identity; /* PSK identity or client certificate */
  size_t identityLen;
  const uint8_t *secretKey; /* PSK key or private key */
  size_t secretKeyLen;
  const uint8_t *serverCert;
  size_t serverCertLen;
} lwm2m_security_credentials;

/* The security object's instance by id (null when none). */
typedef lwm2m_security_credentials *(*lwm2m_security_lookup_fn)(uint16_t instanceId);
void lwm2m_client_conn_set_security_lookup(lwm2m_security_lookup_fn fn);
lwm2m_security_credentials *lwm2m_security_of(uint16_t instanceId);
/* Writes the names a view now carries back into its security instance and
 * persists the instance: 0, or -1 (no such instance, the file failed). */
typedef int (*lwm2m_security_persist_fn)(const lwm2m_security_credentials *view);
void lwm2m_client_conn_set_security_persist(lwm2m_security_persist_fn fn);

/* Four names of 64 bytes: PSK table, client certificate, CA list, server
 * certificate. */
typedef struct {
  char psk[LWM2M_CRED_NAME_MAX];
  char cert[LWM2M_CRED_NAME_MAX];
  char caList[LWM2M_CRED_NAME_MAX];
  char serverCert[LWM2M_CRED_NAME_MAX];
} lwm2m_cred_names;

int lwm2m_ssl_configure(lwm2m_security_credentials *instance, SSL_config *settings, lwm2m_cred_names *names,
                        uint16_t shortID);
int lwm2m_ssl_security_store(lwm2m_security_credentials *instance, uint16_t shortID);
int lwm2m_ssl_read_file(const char *path, uint8_t **buffer, uint32_t *length);
int lwm2m_ssl_store_from_files(uint32_t kind, const char *credPath, const char *keyPath, const char *name);
/* ROOTCA_SUPPORT_MODE (0 server certificate, 1 CA list for bootstrap
 * servers, 2 for device-management servers, 3 always) and
 * ENABLE_DTLS_CLOSE_NOTIFY (0: sessions close without the alert). */
extern uint8_t lwm2m_ssl_rootca_mode;
extern uint8_t lwm2m_dtls_close_notify;
/* The folder of preloaded credentials ("/datatx/ssl/"; tests move it). */
void lwm2m_ssl_set_folder(const char *folder);
void lwm2m_purge_credentials(lwm2m_context_t *ctx);

/* ---- the SMS service's client ---- */

typedef struct {
  uint8_t present;
  uint16_t dataLen;
  uint32_t handle;
  uint32_t ackIndicator;
  uint32_t transactionId;
  uint32_t format;
  uint32_t storageType;
  uint32_t storageIndex;
  uint8_t stored;
  uint8_t data[255];
} iotapp_wms_state;
extern iotapp_wms_state iotapp_wms;

int iotapp_nexo_wms_init(void);
void iotapp_nexo_wms_release(void);
void nexo_wms_client_ind_cb(uint32_t handle, uint32_t msgId, const void *buffer, uint32_t length, void *data);
int iotapp_nexo_wms_set_event_report(void);
int iotapp_nexo_wms_send_ack(void);
int nexo_wms_raw_read_msg(void);
int iotapp_nexo_wms_set_smsc(const char *address);
char *iotapp_nexo_wms_get_smsc(void);

/* ---- SMS wake-up and commands ---- */

/* What the last SMS carried: the command's path and the payload of an
 * execute of resource 8 (the registration update trigger). */
typedef struct {
  uint8_t valid;
  lwm2m_uri_t uri;
  uint8_t *payload;
  size_t payloadLen;
} lwm2m_sms_command;
extern lwm2m_sms_command lwm2m_sms_cmd;

void lwm2m_sms_wakeup_handle(void);
void lwm2m_sms_wakeup_parse(const uint8_t *data, size_t length);
/* Runs the parsed command (the client thread, bit 0x8000): 1 when the
 * client was woken, 0 when the command was refused or dropped. */
int lwm2m_sms_command_handle(lwm2m_context_t *ctx);
int lwm2m_sms_rate_check(int operation);
void lwm2m_sms_command_clear(void);
/* Limits per hour (MAX_NO_OF_FACTORY_RESET_PER_HOUR_BY_SMS,
 * MAX_NO_OF_REG_UPDATE_PER_HOUR_BY_SMS). */
extern uint32_t lwm2m_sms_limit_factory_reset;
extern uint32_t lwm2m_sms_limit_reg_update;
/* Set by an accepted factory-reset SMS. */
extern uint8_t lwm2m_sms_factory_reset_requested;

#ifdef __cplusplus
}
#endif

#endif
