/* Operations on the bytes of DSM packets: adding and stripping headers and
 * trailers in place, copying out, seeking, copy-on-write overwrite, split
 * and trim, and packets built from plain buffers. */
#ifndef DSM_PACKET_H
#define DSM_PACKET_H

#include <stdint.h>

#include "dsm_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adding bytes; a null buffer reserves the room without writing it. */
uint16_t dsm_pushdown(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool, const char *file,
                      uint32_t line);
uint16_t dsm_pushdown_packed(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool,
                             const char *file, uint32_t line);
uint16_t dsm_pushdown_tail(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool,
                           const char *file, uint32_t line);

/* Removing bytes; a null buffer discards them. */
uint16_t dsm_pullup(dsm_item_type **packet, void *buf, uint16_t length, const char *file, uint32_t line);
uint16_t dsm_pullup_tail(dsm_item_type **packet, void *buf, uint16_t length, const char *file, uint32_t line);
/* -1 when the packet is shorter than the value. dsm_pull8 and dsm_pull16
 * keep what they removed before running short; dsm_pull32 removes nothing
 * from a packet of fewer than four bytes. */
int32_t dsm_pull8(dsm_item_type **packet, const char *file, uint32_t line);
int32_t dsm_pull16(dsm_item_type **packet, const char *file, uint32_t line);
int64_t dsm_pull32(dsm_item_type **packet, const char *file, uint32_t line);

/* Reading without change. */
uint16_t dsm_extract(const dsm_item_type *packet, uint16_t offset, void *buf, uint16_t length);
int dsm_peek_byte(const dsm_item_type *packet, uint16_t offset, uint8_t *byte);
int dsm_seek_extract(dsm_item_type **item, uint16_t *offset, void *buf, uint16_t *length);
/* callback(user, address, count) for each contiguous piece; nonzero stops. */
typedef int (*dsm_traverse_cb_type)(void *user, uint8_t *address, uint16_t count);
int dsm_traverse(dsm_item_type *packet, uint16_t offset, uint16_t length, void *user, dsm_traverse_cb_type callback);

/* Rewriting and cutting. */
uint16_t dsm_overwrite(dsm_item_type **packet, dsm_pool_id pool, uint16_t offset, const void *buf, uint16_t length,
                       const char *file, uint32_t line);
uint16_t dsm_split_packet(dsm_item_type **packet, dsm_item_type **tail, uint16_t offset, dsm_pool_id pool,
                          const char *file, uint32_t line);
void dsm_trim_packet(dsm_item_type **packet, uint16_t length, const char *file, uint32_t line);
uint32_t dsm_attach_memory(dsm_item_type **packet, dsm_pool_id pool, void *memory, uint32_t length, const char *file,
                           uint32_t line);

/* Chains and plain buffers, from the shared small-item and large-item pools. */
dsm_item_type *dsm_alloc_chain(dsm_pool_id pool, uint16_t length, const char *file, uint32_t line);
dsm_item_type *dsm_alloc_chain_best_fit(uint32_t ignored, uint16_t length, const char *file, uint32_t line);
dsm_item_type *dsm_alloc_sized_chain(uint16_t length);
dsm_item_type *dsm_buf_to_packet(const void *buf, uint16_t length);
dsm_item_type *dsm_bits_to_packet(const void *buf, uint16_t bits);
/* The buffer's size bounds the copy: a packet that holds more has its
 * remaining bytes freed with it. Returns the bytes copied. */
uint32_t dsm_packet_to_buf(dsm_item_type **packet, void *buf, uint32_t buf_size);
/* Returns the bits taken: the packet's bit count, or 8 x the bytes removed
 * when the packet or the buffer holds fewer. */
uint16_t dsm_packet_to_bits(dsm_item_type **packet, void *buf, uint32_t buf_size);

#ifdef __cplusplus
}
#endif

#endif
