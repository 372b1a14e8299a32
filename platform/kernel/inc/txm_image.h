/* The stored format of a module image: an ELF file whose first program
 * header is the hash segment (PT_NULL, flags TXM_IMAGE_HASH_FLAGS) right
 * after the headers, holding the SHA-256 digest of each loadable segment in
 * program-header order. The headers and the hash segment together are the
 * image's metadata that authentication checks the segments against. */
#ifndef TXM_IMAGE_H
#define TXM_IMAGE_H

#include <elf.h>
#include <stdint.h>

#define TXM_IMAGE_HASH_FLAGS 0x02000000u
#define TXM_IMAGE_HASH_MAGIC 0x53485848u /* "HXHS" */
#define TXM_IMAGE_HASH_SHA256 1u
#define TXM_IMAGE_DIGEST_SIZE 32u
#define TXM_IMAGE_MAX_SEGMENTS 4u

typedef struct {
  uint32_t magic;
  uint32_t version;
  uint32_t count; /* digests that follow, one per loadable segment */
  uint32_t algorithm;
} txm_image_hash_header;

#endif
