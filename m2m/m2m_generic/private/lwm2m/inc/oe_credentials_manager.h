/* The personalisation credentials: the enciphered, digest-protected file
 * "/SDA/oe_perso_data.ini" turned into the DTLS identity, DTLS key and SMS
 * key of the bootstrap server. The file key never reaches the agent: it
 * is imported from secure storage into the crypto service's context. */
#ifndef OE_CREDENTIALS_MANAGER_H
#define OE_CREDENTIALS_MANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OE_PERSO_PATH "/SDA/oe_perso_data.ini"
#define OE_PERSO_MAX 1024u
#define OE_PERSO_AREA (-1)
#define OE_PERSO_ITEM 3u
#define OE_PERSO_ACCESS 4u
#define OE_CREDENTIAL_LEN 32u

typedef struct Lwm2m_OeKrv_bs_T {
  char dtls_identity[OE_CREDENTIAL_LEN + 1];
  char dtls_psk[OE_CREDENTIAL_LEN + 1];
  char sms_psk[OE_CREDENTIAL_LEN + 1];
} Lwm2m_OeKrv_bs_T;

/* The crypto and secure-storage calls the reader makes, 1 on success as
 * the crypto family answers. The context is the crypto service's; the key
 * goes from the secure-storage item into it and nowhere else. */
typedef struct oe_crypto_ops {
  int32_t (*aes_init)(void **ctx);
  int32_t (*import_item_key)(void *ctx, int32_t area, uint32_t item, uint32_t access);
  int32_t (*aes_cbc_decrypt)(void *ctx, const uint8_t iv[16], const uint8_t *in, uint32_t length, uint8_t *out);
  int32_t (*aes_deinit)(void *ctx);
} oe_crypto_ops;
/* The provider is the nimb crypto library and secure storage unless
 * another is set; null leaves none, so every read fails at its first
 * step. */
void oe_credentials_crypto_set(const oe_crypto_ops *ops);

int32_t oe_credentials_get_lwm2m_bs(Lwm2m_OeKrv_bs_T *out);
int32_t oe_credentials_read_perso(char out[OE_PERSO_MAX], uint32_t *length);
int32_t oe_credentials_decrypt_file(const char *path, int32_t area, uint32_t item, uint32_t *length,
                                    uint8_t out[OE_PERSO_MAX]);

#ifdef __cplusplus
}
#endif

#endif
