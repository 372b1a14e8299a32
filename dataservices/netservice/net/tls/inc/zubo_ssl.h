/* The TLS wrapper of the IP stack: handle-based TLS and DTLS objects and
 * connections over the stack's sockets, for the firmware's clients and,
 * through the kernel-call family, for loaded applications. */
#ifndef ZUBO_SSL_H
#define ZUBO_SSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSL_MAX_OBJECTS 10
#define SSL_MAX_CONNECTIONS 10

#define SSL_ROLE_SERVER 1
#define SSL_ROLE_CLIENT 2
#define SSL_PROTOCOL_TLS 1
#define SSL_PROTOCOL_DTLS 2

/* Results beside 0. */
#define SSL_ERR_FAILURE (-1)
#define SSL_ERR_INVALID (-2)
#define SSL_ERR_NO_MEMORY (-3)
#define SSL_ERR_TIMEOUT (-9)
#define SSL_ERR_CERT (-20001)
#define SSL_ERR_INTERNAL (-20002)
#define SSL_ERR_HS_NOT_COMPLETE (-20003)
#define SSL_ERR_WARNING_ALERT (-20004)
#define SSL_ERR_ALERT (-20005)
#define SSL_ERR_MORE_DATA (-20006)
#define SSL_OK_HS (-20007)
#define SSL_ERR_BAD_DATES (-20008)
#define SSL_ERR_BAD_NAME (-20009)
#define SSL_ERR_NOT_VERIFIED (-20010)
#define SSL_ERR_NO_BUFFERS (-20011)
#define SSL_ERR_SEND (-20012)
/* Handshake complete; the certificate dates are to be checked but the time
 * of day is not known yet (no network time, no local set). */
#define SSL_ERR_TIME_UNKNOWN (-20013)
/* The stream ended without the peer's close-notify: what was read may have
 * been cut short. An orderly close reads 0. */
#define SSL_ERR_TRUNCATED (-20014)

#define SSL_MAX_CIPHERS 8
#define SSL_MATCH_NAME_LEN 64

/* The connection configuration applied by SSL_configure (96 bytes). */
typedef struct SSL_config {
  uint16_t protocol;                   /* 0 = engine default */
  uint16_t cipher[SSL_MAX_CIPHERS];    /* 0 = unused */
  uint8_t domain_check;                /* check the server's name */
  uint8_t time_check;                  /* check the validity dates */
  uint8_t send_alert;                  /* a fatal alert when a check fails */
  char match_name[SSL_MATCH_NAME_LEN]; /* terminated */
  uint8_t pad;
  uint16_t max_frag_len; /* 0 = keep */
  uint16_t max_frag_len_neg_disable;
  uint16_t sni_name_len;
  const char *sni_name;
} SSL_config;

/* Extended options. */
#define SSL_OPT_SESSION_NAME 0
#define SSL_OPT_SESSION_LIFETIME 1
#define SSL_OPT_HANDSHAKE_TIMEOUT 2
#define SSL_OPT_NO_CLOSE_NOTIFY 3
/* 0 turns the check of the server's chain off: without it a client with
 * no CA list fails its handshake's verification. */
#define SSL_OPT_VERIFY_PEER 4

int ssl_init(void);
/* Between enter (1) and leave (0) the calling thread's objects and
 * connections are the firmware's even inside a module's kernel call. */
void ssl_firmware_scope(int enter);
/* Forgets every object, connection and the store's state (a new boot). */
void ssl_reset(void);

uint32_t SSL_obj_new(uint32_t role);
int32_t SSL_obj_free(uint32_t obj);
/* 1 when obj is one of the caller's objects (a module's own, or the
 * firmware's), else 0. */
int32_t SSL_obj_is_mine(uint32_t obj);
uint32_t SSL_con_new(uint32_t obj, uint32_t protocol);
int32_t SSL_fd_set(uint32_t con, int32_t fd);
int32_t SSL_configure(uint32_t con, const SSL_config *config);
int32_t SSL_Set_Extended_Option(uint32_t con, uint32_t option, const void *value, uint32_t length);
int32_t SSL_connect(uint32_t con);
int32_t SSL_accept(uint32_t con);
int32_t SSL_read(uint32_t con, void *buffer, int32_t size);
int32_t SSL_write(uint32_t con, const void *data, int32_t size);
int32_t SSL_shutdown(uint32_t con);
/* A stored credential (kind 1 certificate with key, 2 CA list, 3 PSK
 * table) into an object: 0, -1, -2, -3, -4 the object has connections, -8
 * a PSK table beside certificates. */
int32_t SSL_cert_load(uint32_t obj, uint32_t kind, const char *name);
/* A stored device-identity certificate into an object, its identifier
 * into a 68-byte record (zeroed first): {type, bytes}: 2 its first DNS
 * alternative name, else 4 its first URI alternative name, else 1 its
 * subject as text with the terminator. 0, -1, -2. */
#define SSL_DI_IDENTIFIER_LEN 68
int32_t SSL_cert_load_get_identifier(uint32_t obj, uint8_t identifier[SSL_DI_IDENTIFIER_LEN], const char *name);

/* The kernel-call family. */
#define ZUBO_SSL_ID_BASE 0x102B3u
#define ZUBO_SSL_ID_COUNT 20u
int32_t zubo_ssl_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                               uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                               uint32_t w9);
/* The wrapper's buffers (mode bit 0 clear: a zeroed heap block; bit 0
 * alone: a packet buffer with 88 bytes of headers in front; bits 0 and 1:
 * none) and the network-services calls that give them to applications:
 * allocate (length, mode) gives a handle of the caller's own or 0; free
 * (handle, mode) and copy-in (handle, offset, data, length, mode) give 0
 * or -1. */
#define ZUBO_SSL_BUFFER_ALLOC 0x102A3u
#define ZUBO_SSL_BUFFER_FREE 0x102A4u
#define ZUBO_SSL_BUFFER_COPY 0x102A5u
void *ssl_alloc_buffer(uint32_t length, uint32_t mode);
int32_t ssl_free_buffer(void *buffer, uint32_t mode);
int32_t ssl_copy_to_buffer(void *buffer, uint32_t offset, const void *data, uint32_t length, uint32_t mode);
int32_t zubo_ssl_buffer_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);

/* A stopped module's objects, connections and buffers go with it. */
void zubo_ssl_module_stopped(const void *module);

#ifdef __cplusplus
}
#endif

#endif
