/* The certificate store's bridge to the key-management application
 * (lockboxapp, service 121 through the secure channel's opener): a store key
 * made inside the application as an opaque blob, and AES-GCM encryption or
 * decryption of one buffer under that blob and a 12-byte nonce, run inside
 * the application. Random bytes come from tz_prng.h. Key generation and
 * the cipher calls share one parameter encoder: a caller runs them from one
 * task (the store holds its TLS lock around them). */
#ifndef SSL_KM_TA_H
#define SSL_KM_TA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSL_KM_KEY_BLOB_SIZE 2047u
#define SSL_KM_NONCE_LEN 12u
#define SSL_KM_CHUNK 512u
/* The room past the input an encryption's output needs for its tag. */
#define SSL_KM_TAG_ROOM 16u
#define SSL_KM_OP_ENCRYPT 0
#define SSL_KM_OP_DECRYPT 1

/* Opens the application's service (kept for the whole run): 0, or the
 * opener's error. */
int ssl_KM_TA_crypto_services_initialize(void);

/* A new AES-256-GCM key blob: *blob is a sys_malloc'd buffer the caller
 * frees; *length is set only when the application's answer is not empty.
 * 0 or -1. */
int ssl_KM_TA_generate_key_blob(uint8_t **blob, uint32_t *length);

/* Encrypts (op 0: ciphertext, then the tag) or decrypts (op 1: the tag is
 * checked) in with the key blob and the nonce. *out is a sys_malloc'd
 * buffer the caller frees; *out_length is set when the output is not
 * empty. 0 or -1 (nothing is handed out then). */
int ssl_KM_TA_crypt(const uint8_t *blob, uint32_t blob_length, const uint8_t nonce[SSL_KM_NONCE_LEN],
                    const uint8_t *in, uint32_t in_length, uint8_t **out, uint32_t *out_length, int op);

/* A client certificate's RSA private key (a PKCS #8 PrivateKeyInfo) taken
 * into the application, for PKCS #1 v1.5 signatures of what the caller
 * gives (no digest: a TLS engine hands its DigestInfo) and PKCS #1 v1.5
 * decryption. *blob is a sys_malloc'd key blob the caller frees, *length
 * its size. 0 or -1. */
int ssl_KM_TA_import_rsa_key(const uint8_t *pkcs8, uint32_t pkcs8_length, uint8_t **blob, uint32_t *length);

#define SSL_KM_RSA_SIGN 0
#define SSL_KM_RSA_DECRYPT 1
/* One private operation of an imported key inside the application: out
 * gets the signature or the plaintext (at most out_room bytes), *out_length
 * its size. 0 or -1. These calls keep no shared state: a TLS handshake may
 * run one while the store encrypts. */
int ssl_KM_TA_rsa(const uint8_t *blob, uint32_t blob_length, int op, const uint8_t *in, uint32_t in_length,
                  uint8_t *out, uint32_t out_room, uint32_t *out_length);

/* Test hook: the service object released and forgotten. */
void ssl_km_ta_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
