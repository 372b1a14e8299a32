/* tessera's trusted-storage file functions for a trusted application: files
 * of the normal world's GP store reached through the storage listener, and
 * the storage's own encryption and integrity with the application's
 * device-bound keys. Results are GlobalPlatform codes. */
#ifndef KORU_FTS_H
#define KORU_FTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t koru_fts_read_file(const char *path, void *buffer, uint32_t length, uint32_t offset, uint32_t *read);
uint32_t koru_fts_write_file(const char *path, const void *data, uint32_t length, uint32_t offset,
                             uint32_t *written);
uint32_t koru_fts_remove_file(const char *path);
uint32_t koru_fts_rename_file(const char *path, const char *new_path);

uint32_t koru_fts_encrypt(void *data, uint32_t length, void *iv, uint32_t iv_length);
uint32_t koru_fts_decrypt(void *data, uint32_t length, const void *iv, uint32_t iv_length);
uint32_t koru_fts_integrity_protect(const void *data, uint32_t length, void *digest, uint32_t digest_size,
                                    void *tag, uint32_t tag_size);
uint32_t koru_fts_integrity_verify(const void *data, uint32_t length, const void *digest, uint32_t digest_size,
                                   const void *tag, uint32_t tag_size);

#ifdef __cplusplus
}
#endif

#endif
