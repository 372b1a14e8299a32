/* The secure storage: small protected items in signed record files under
 * "SDA", one file an item, each signed (and its data encrypted) in the
 * secure world with the storage key, which the module holds only as a key
 * blob. Three system files locked stage by stage and twelve user files.
 * Item calls return 1 on success and 0 on failure, the reason kept in the
 * handle or module-wide. Also the crypto operations on buffers that live in
 * the secure world, and the values derived from the factory data. */
#ifndef NIMB_SECURE_MS_H
#define NIMB_SECURE_MS_H

#include <stdint.h>

#include "nimb_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define NIMB_SECURE_MS_WRITE 0x01u
#define NIMB_SECURE_MS_CREATE 0x02u
#define NIMB_SECURE_MS_ADMIN 0x04u
#define NIMB_SECURE_MS_WRITE_ONCE 0x08u
#define NIMB_SECURE_MS_NO_READ 0x10u
#define NIMB_SECURE_MS_COMPARE 0x20u
#define NIMB_SECURE_MS_PLAIN 0x80u

/* Record attributes. */
#define SA_ADMIN 0x0001u
#define SA_WRITE_ONCE 0x0002u
#define SA_NO_READ 0x0004u
#define SA_COMPARE 0x0008u
#define SA_ENCRYPTED 0x0020u
#define SA_LOCKED 0x0040u

/* Error numbers. */
#define NIMB_SECURE_MS_ERRNO_NONE 0u
#define NIMB_SECURE_MS_ERRNO_BUSY 1u
#define NIMB_SECURE_MS_ERRNO_ACCESS 2u
#define NIMB_SECURE_MS_ERRNO_EXISTS 3u
#define NIMB_SECURE_MS_ERRNO_NOT_FOUND 4u
#define NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM 5u
#define NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE 6u
#define NIMB_SECURE_MS_ERRNO_BAD_HANDLE 7u
#define NIMB_SECURE_MS_ERRNO_NO_MEMORY 8u
#define NIMB_SECURE_MS_ERRNO_CORRUPTED 9u
#define NIMB_SECURE_MS_ERRNO_CRYPTO 10u
#define NIMB_SECURE_MS_ERRNO_FS 11u
#define NIMB_SECURE_MS_ERRNO_NOT_READY 13u
#define NIMB_SECURE_MS_ERRNO_LOCKED 14u

#define SECURE_MS_AREAS 15u
#define SECURE_MS_SYSTEM_FILE (-1)
#define SECURE_MS_RECORD_HDR 40u
#define SECURE_MS_MIN_FILE 56u

typedef struct nimb_secure_ms_item nimb_secure_ms_item;

uint32_t nimb_secure_ms_init(void);
uint32_t nimb_secure_ms_open(nimb_secure_ms_item **handle, int32_t file_id, uint16_t item_id, uint16_t flags);
uint32_t nimb_secure_ms_open_(nimb_secure_ms_item **handle, int32_t file_id, uint16_t item_id, uint16_t flags,
                              uint32_t internal);
uint32_t nimb_secure_ms_read(nimb_secure_ms_item *handle, uint32_t size, void *buffer, uint32_t *length);
uint32_t nimb_secure_ms_write(nimb_secure_ms_item *handle, const void *data, uint32_t length);
uint32_t nimb_secure_ms_compare(nimb_secure_ms_item *handle, const void *value, uint32_t length);
uint32_t nimb_secure_ms_delete(nimb_secure_ms_item *handle);
uint32_t nimb_secure_ms_close(nimb_secure_ms_item *handle);
uint32_t nimb_secure_ms_remove_file(int32_t file_id);
uint32_t nimb_secure_ms_manage(uint32_t command, uint8_t *index);
uint32_t nimb_secure_ms_errno(nimb_secure_ms_item *handle);

/* ---- crypto operations on secure-world buffers */
typedef struct nimb_secure_ms_crypto_ctx {
  uint16_t size;
  uint8_t buffer_id;
  uint32_t error;
} nimb_secure_ms_crypto_ctx;

uint32_t nimb_secure_ms_crypto_alloc(uint16_t size, nimb_secure_ms_crypto_ctx **ctx);
uint32_t nimb_secure_ms_crypto_add_data(const void *data, uint32_t length, nimb_secure_ms_crypto_ctx *ctx,
                                        uint32_t offset);
uint32_t nimb_secure_ms_crypto_add_aux_data(const void *data, uint32_t length, nimb_secure_ms_crypto_ctx *ctx,
                                            uint32_t offset);
uint32_t nimb_secure_ms_crypto_add_file(nimb_secure_ms_item *handle, nimb_secure_ms_crypto_ctx *ctx, uint32_t offset);
uint32_t nimb_secure_ms_crypto_md(uint32_t type, nimb_secure_ms_crypto_ctx *src, uint32_t src_offset, uint32_t length,
                                  nimb_secure_ms_crypto_ctx *dst, uint32_t dst_offset);
uint32_t nimb_secure_ms_crypto_final(nimb_crypto_ctx *key, nimb_secure_ms_crypto_ctx *ctx, uint32_t offset);
uint32_t nimb_secure_ms_crypto_encrypt(nimb_secure_ms_crypto_ctx *src, uint32_t src_offset, uint32_t length,
                                       nimb_crypto_ctx *key, const uint8_t *iv, nimb_secure_ms_crypto_ctx *dst,
                                       uint32_t dst_offset);
uint32_t nimb_secure_ms_crypto_decrypt(nimb_secure_ms_crypto_ctx *src, uint32_t src_offset, uint32_t length,
                                       nimb_crypto_ctx *key, const uint8_t *iv, nimb_secure_ms_crypto_ctx *dst,
                                       uint32_t dst_offset);
uint32_t nimb_secure_ms_crypto_xor(nimb_secure_ms_crypto_ctx *src, uint32_t src_offset, uint32_t length,
                                   nimb_secure_ms_crypto_ctx *dst, uint32_t dst_offset);
uint32_t nimb_secure_ms_crypto_rotate(nimb_secure_ms_crypto_ctx *ctx, uint32_t amount);
uint32_t nimb_secure_ms_crypto_write(nimb_secure_ms_crypto_ctx *ctx, uint32_t offset, uint32_t length,
                                     nimb_secure_ms_item *handle);
uint32_t nimb_secure_ms_crypto_read(nimb_secure_ms_crypto_ctx *ctx, uint32_t offset, uint32_t length, void *buffer,
                                    uint32_t *out_length);
uint32_t nimb_secure_ms_crypto_find(nimb_secure_ms_crypto_ctx *ctx, const char *text, uint32_t *offset);
uint32_t nimb_secure_ms_crypto_free(nimb_secure_ms_crypto_ctx *ctx);
uint32_t nimb_secure_ms_crypto_import(nimb_secure_ms_item *handle, nimb_crypto_ctx *key, uint32_t param);
uint32_t nimb_secure_ms_crypto_errno(nimb_secure_ms_crypto_ctx *ctx);

/* ---- values derived from the factory IMEI and factory item 3 */
char *nimb_sda_get_tid(void);
char *nimb_sda_get_identity(void);
/* Where the configured terminal id comes from: the device-management
 * agent's utilities, which sit above this layer and are handed over by the
 * image (ostra_lwm2m_utils_get_tid_type and _get_tid_value: 0 on success,
 * the value 32 characters and a NUL). Without them the identity is the
 * terminal id. */
typedef struct nimb_sda_identity_ops {
  int32_t (*get_tid_type)(uint8_t *type);
  int32_t (*get_tid_value)(char *buffer, uint32_t size);
} nimb_sda_identity_ops;
void nimb_sda_identity_ops_set(const nimb_sda_identity_ops *ops);
char *nimb_sda_get_psk_identity(void);
char *nimb_sda_get_psk_key(void);
void *nimb_sda_get_sms_key(const char *imei, uint32_t form);

/* Tests: the storage forgotten as a restart forgets it (lists, key,
 * stage); with all set, also its mutexes (a new kernel). */
void nimb_secure_ms_restart_for_test(int all);

#ifdef __cplusplus
}
#endif

#endif
