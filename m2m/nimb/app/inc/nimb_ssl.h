/* The nimb SSL API: TLS and DTLS client connections over connected
 * sockets of the IP stack, for loaded applications (family 6 of the
 * request dispatcher) and firmware callers (the FTP client's TLS, the
 * update downloads). Three handles: a context (an SSL object holding the
 * certificates loaded into it), a configuration (protocol, authentication,
 * cipher suites) and a secure connection. Results: 0 success, -1 failure,
 * -6 invalid parameter. */
#ifndef NIMB_SSL_H
#define NIMB_SSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_SSL_OK 0
#define NIMB_SSL_FAILURE (-1)
#define NIMB_SSL_INVALID (-6)

/* Protocol indices. */
#define NIMB_SSL_TLS_1_0 0u
#define NIMB_SSL_TLS_1_1 1u
#define NIMB_SSL_TLS_1_2 2u
#define NIMB_SSL_DTLS_1_0 3u
#define NIMB_SSL_DTLS_1_2 4u
#define NIMB_SSL_PROTOCOLS 5u
#define NIMB_SSL_CIPHER_SUITES 55u
#define NIMB_SSL_CIPHERS_MAX 9u
#define NIMB_SSL_AUTH_MAX 2u

/* Security-file types. */
#define NIMB_SSL_CA_LIST 0u
#define NIMB_SSL_CERTIFICATE 1u
#define NIMB_SSL_PSK_TABLE 2u
#define NIMB_SSL_CA_MAX 10u

typedef void *nimb_ssl_ctxt;
typedef void *nimb_ssl_config;
typedef void *nimb_ssl_connection;

/* A configuration's request: the protocol index, the authentication (0
 * none: the server's certificate is not checked; 1 and 2: its chain, name
 * and dates checked), the list of cipher-suite indices and their count. */
typedef struct {
  uint8_t protVers;
  uint8_t authType;
  const uint8_t *cipher;
  uint8_t count;
} nimb_ssl_config_req;

typedef struct {
  const uint8_t *ca_Buf;
  uint32_t ca_Size;
} nimb_ssl_ca_info;

/* A security file's contents, the layout by its type. */
typedef union {
  struct {
    uint32_t count; /* 1 to 10 */
    nimb_ssl_ca_info *ca_Info[NIMB_SSL_CA_MAX];
  } ca_List;
  struct {
    const uint8_t *cert_Buf;
    uint32_t cert_Size;
    const uint8_t *key_Buf;
    uint32_t key_Size;
    const char *pass_Key;
  } cert;
  struct {
    const uint8_t *psk_Buf;
    uint32_t psk_Size;
  } psk_Tbl;
} nimb_ssl_cert_info;

nimb_ssl_ctxt nimb_ssl_create_ctxt(void);
void nimb_ssl_delete_ctxt(nimb_ssl_ctxt ctxt);
nimb_ssl_config nimb_ssl_create_config(nimb_ssl_config_req req, int32_t *result);
int32_t nimb_ssl_delete_config(nimb_ssl_config config);
int32_t nimb_ssl_cert_store(uint32_t type, nimb_ssl_cert_info info, const char *name);
int32_t nimb_ssl_cert_load(nimb_ssl_ctxt ctxt, uint32_t type, const char *name);
int32_t nimb_ssl_cert_delete(uint32_t type, const char *name);
nimb_ssl_connection nimb_ssl_secure_socket(nimb_ssl_config config, nimb_ssl_ctxt ctxt, int32_t socket,
                                           int32_t *result);
/* The same for a server reached by its host name (terminated, at most 63
 * characters; NULL: none). With authentication the server's certificate
 * must be trusted, name the host (without one: the address the socket is
 * connected to) and be within its dates by the module's clock; a host
 * name, not an address, goes to the server as its name indication. */
nimb_ssl_connection nimb_ssl_secure_socket_host(nimb_ssl_config config, nimb_ssl_ctxt ctxt, int32_t socket,
                                                const char *host, int32_t *result);
int32_t nimb_ssl_connect(nimb_ssl_connection connection);
int32_t nimb_ssl_write(nimb_ssl_connection connection, const void *buffer, int32_t length);
int32_t nimb_ssl_read(nimb_ssl_connection connection, void *buffer, int32_t length);
int32_t nimb_ssl_shutdown(nimb_ssl_connection connection);

/* The modem's own SSL service switched by its AT command: 1 when the
 * modem took the state, 0 when it refused (its SSL in use) or failed. */
int32_t atssl_set_ssl_modem_state(int32_t state);

/* The SSL layer's codes of a protocol and of a cipher-suite index (0 for
 * an index out of range). */
uint16_t _nimb_SSL_Get_Version(uint32_t index);
uint16_t _nimb_SSL_Get_CipherSuite(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif
