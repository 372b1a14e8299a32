// What the store's files share inside the store.
#ifndef SSL_STORE_INTERNAL_H
#define SSL_STORE_INTERNAL_H

#include <stdint.h>

#define SSL_ITEM_NONCE_LEN 12u
#define SSL_ITEM_HEADER_LEN (4u + SSL_ITEM_NONCE_LEN)
// An item of the second layout: this magic, its own nonce, the sealed form.
static const uint8_t kSslItemMagic[4] = {'S', 'K', 'N', '2'};

const char *ssl_store_folder(uint32_t kind);
void ssl_store_delete_sessions(uint32_t kind, const char *name);
// The stored form of an item file's bytes (sys_malloc'd): 0, -1, -3.
int ssl_store_decrypt(const uint8_t *file, uint32_t length, uint8_t **out, uint32_t *out_length);

// The registered key operations (null: none).
struct ssl_km_ops;
const ssl_km_ops *ssl_store_km(void);

#endif
