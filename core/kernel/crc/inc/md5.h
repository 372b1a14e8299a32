/* MD5 message digest (RFC 1321), used by the file system's long-name hashing
 * and the secure file store. */
#ifndef MD5_H
#define MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_LEN 16u
#define MD5_BLOCK_LEN 64u

typedef struct {
  uint32_t state[4];
  uint32_t bits_low; /* message length in bits, low word */
  uint32_t bits_high;
  uint8_t buffer[MD5_BLOCK_LEN]; /* the partial block */
} md5_context_type;

void md5_init(md5_context_type *context);
void md5_update(md5_context_type *context, const uint8_t *data, uint32_t len);
/* Writes the digest, then wipes the context: it must be initialised again
 * before reuse. */
void md5_final(uint8_t digest[MD5_DIGEST_LEN], md5_context_type *context);

#ifdef __cplusplus
}
#endif

#endif
