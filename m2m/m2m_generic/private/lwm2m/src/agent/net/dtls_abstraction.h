/* DTLS with pre-shared keys for the agent's coaps peers, on mbed TLS's
 * DTLS client (TLS_PSK_WITH_AES_128_CCM_8 only): up to eight sessions per
 * task, records decrypted on receive and datagrams encrypted on send, the
 * PSK taken from the peer's address record, and the count of the alerts
 * each peer sent. */
#ifndef DTLS_ABSTRACTION_H
#define DTLS_ABSTRACTION_H

#include <stdint.h>

#include "network_abstraction.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DTLS_MAX_SESSIONS 8u
#define DTLS_BUFFER_SIZE 1024u
#define DTLS_MAX_ALERTS 12
/* The library has closed a peer that sent too many alerts. */
#define DTLS_RESULT_TOO_MANY_ALERTS 90

typedef int (*dtls_raw_send_fn)(NetworkSocket *socket, const net_address *to, const uint8_t *data, int length);

void DTLS_Init(void);
void DTLS_SetRawSend(dtls_raw_send_fn send);
int DTLS_Decrypt(net_address *from, const uint8_t *record, int length, uint8_t *plain, int size, int *plain_length,
                 NetworkSocket *socket);
int DTLS_Encrypt(net_address *to, const uint8_t *plain, int length, uint8_t *out, int size, int *out_length,
                 NetworkSocket *socket);
int32_t DTLS_ForceHSResume(net_address *address);
void DTLS_CloseSession(net_address *address);
void DTLS_FreeTaskSessions(void);
int32_t DTLS_GetMaxAlertCount(const net_address *address);
int32_t DTLS_ResetAlertCount(const net_address *address);
/* Certificates are accepted and ignored: only pre-shared keys are used. */
void DTLS_SetCertificate(const uint8_t *data, int length);
/* The PSK hook of the agent's configuration: sessions take their keys from
 * the server's security instance, so the hook keeps nothing. */
void DTLS_SetPskHook(void *first, void *second, void *third);
/* Tests: a fresh kernel makes the mutex again. */
void dtls_reset_state(void);
/* Whether the session with that peer has finished its handshake. */
int DTLS_IsConnected(const net_address *address);

#ifdef __cplusplus
}
#endif

#endif
