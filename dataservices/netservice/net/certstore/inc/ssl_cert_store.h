/* The certificate store: TLS credentials kept encrypted under
 * "/datatx/private/ssl/", converted from what callers give into the
 * engine's binary forms, and decrypted once into a cache that every object
 * loading the same name shares. The key never exists in the clear here:
 * it is a blob of the key-management application, which runs every
 * encryption and decryption. */
#ifndef SSL_CERT_STORE_H
#define SSL_CERT_STORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ssl_cert_kind {
  SSL_CERT_KIND_CERT = 1, /* certificate with its private key */
  SSL_CERT_KIND_CA_LIST = 2,
  SSL_CERT_KIND_PSK_TABLE = 3,
  SSL_CERT_KIND_DI_CERT = 4,
  SSL_CERT_KIND_SESSION = 5, /* the cache of session files only */
} ssl_cert_kind;

#define SSL_CERT_NAME_MAX 64
#define SSL_CERT_PATH_MAX 256
#define SSL_CERT_LIST_MAX 10
#define SSL_CA_LIST_MAX 10

/* The key-management operations the store needs: a new key blob (the
 * caller frees *blob with sys_free) and one encryption (op 0) or decryption
 * (op 1) with a blob and a 12-byte nonce, whose output (sys_malloc'd) the
 * caller frees. Encryption output is the ciphertext followed by the tag (at
 * most 16 bytes); decryption checks the tag. 0 or -1. */
typedef struct ssl_km_ops {
  int (*generate_key_blob)(uint8_t **blob, uint32_t *length);
  int (*crypt)(const uint8_t *blob, uint32_t blob_length, const uint8_t nonce[12], const uint8_t *in,
               uint32_t in_length, uint8_t **out, uint32_t *out_length, int op);
  /* Optional: a certificate's RSA key (PKCS #8) taken into the application
   * as a blob (the caller frees it with sys_free), and its private
   * operations there (op 0 a PKCS #1 v1.5 signature of in, 1 a PKCS #1 v1.5
   * decryption). With both, a stored certificate's RSA key never stays in
   * the normal world: the item keeps the blob. 0 or -1. */
  int (*import_rsa_key)(const uint8_t *pkcs8, uint32_t length, uint8_t **blob, uint32_t *blob_length);
  int (*rsa)(const uint8_t *blob, uint32_t blob_length, int op, const uint8_t *in, uint32_t in_length,
             uint8_t *out, uint32_t out_room, uint32_t *out_length);
} ssl_km_ops;
/* The bridge to the key-management application registers itself here
 * (null: none, every store call then fails). */
void ssl_km_register(const ssl_km_ops *ops);
/* The operations of lockboxapp through the secure channel, which the
 * image's start of the stack registers. */
extern const ssl_km_ops ssl_km_lockboxapp_ops;

int ssl_store_init(void);
void ssl_store_reset(void);

int32_t SSL_cert_store(const char *name, uint32_t kind, const void *data, uint32_t size);
int32_t SSL_cert_delete(const char *name, uint32_t kind);
int32_t SSL_cert_list(uint32_t kind, char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX]);
int32_t Is_SSL_cert_file_exist(const char *name, uint32_t kind);

/* SSL_cert_convert_and_store's input: the kind, then its record. */
typedef struct ssl_cert_buf {
  const uint8_t *buf;
  uint32_t size;
} ssl_cert_buf;
typedef struct ssl_cert_info {
  uint8_t kind;
  union {
    struct {
      const uint8_t *cert_buf;
      uint32_t cert_size;
      const uint8_t *key_buf;
      uint32_t key_size;
      const char *pass_key;
    } cert;
    struct {
      uint32_t count;
      const ssl_cert_buf *certs[SSL_CA_LIST_MAX];
    } ca_list;
    struct {
      uint32_t size;
      const char *text;
    } psk;
    struct {
      uint32_t size;
      const uint8_t *buf;
    } di;
  } info;
} ssl_cert_info;
int32_t SSL_cert_convert_and_store(const ssl_cert_info *info, const char *name);
/* The same from whole files' contents (the file logger's certificate
 * pushes): kind 1 the certificate and its key, 2 one CA certificate, 3 a
 * PSK text table, 4 a device-identity certificate; second only for kind 1. */
int32_t ssl_cert_convert_files(uint32_t kind, const char *name, const uint8_t *first, uint32_t first_size,
                               const uint8_t *second, uint32_t second_size);

/* The binary PSK table of a text table (one "identity:hexkey" a line, an
 * identity in '|' may hold ':'). Returns the table's length, or -1 when a
 * line is malformed; out must hold text_length + 8 bytes. */
int32_t ssl_psk_parse(const char *text, uint32_t text_length, uint8_t *out, uint32_t out_size);

/* The parts of an item file: 2 (the second layout: its nonce and the
 * sealed form after the header), or 1 (the first layout: the whole file is
 * sealed under the store's old nonce). */
int ssl_item_split(const uint8_t *file, uint32_t length, const uint8_t **nonce, const uint8_t **sealed,
                   uint32_t *sealed_length);

/* The path of a stored item: 0, -1 too long, -2 no name or another kind. */
int ssl_cert_abs_path(const char *name, uint32_t kind, char path[SSL_CERT_PATH_MAX], uint32_t name_max);

/* The shared reader: the decrypted item at path, counted. 0, -2 a load of
 * the same name failed meanwhile, -3 no memory, -4 the load failed. */
int ssl_store_get(uint32_t kind, const char *path, const uint8_t **data, uint32_t *length);
void ssl_store_release(uint32_t kind, const uint8_t *data);
/* Writes data encrypted to path (no name checks); 0, -1 or -3. */
int ssl_store_write(const char *path, const uint8_t *data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
