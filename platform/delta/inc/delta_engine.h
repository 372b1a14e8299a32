/* The delta-update engine: rebuilds the new content of a partition in place
 * from its current content and a delta of our own format ("HXD1"), through
 * the porting layer's callbacks only, resumably across resets by a progress
 * record in its backup sectors.
 *
 * Delta (read through fota_rb_delta_read from offset 0), little-endian:
 *   0   "HXD1"
 *   4   u32 block size the delta was made for
 *   8   u32 old length, 12 u32 new length
 *   16  32 bytes SHA-256 of the old content (old length bytes)
 *   48  32 bytes SHA-256 of the new content (new length bytes)
 *   80  u32 length of the zlib stream that follows at 84
 * The inflated stream holds, for each new block i in order, u32 op count and
 * the ops: u8 0 copy {u32 length, u32 old offset}, u8 1 literal {u32 length,
 * bytes}. A copy reads the current content and may only name bytes at or
 * after the start of its own block, which are still old when the block is
 * built; the ops of a block fill it exactly (the last one up to the new
 * length, its tail blank).
 *
 * Backup sectors: 0 and 1 hold the progress record (alternating, numbered),
 * 2 the staged copy of the block being written. At least 3 are needed. */
#ifndef DELTA_ENGINE_H
#define DELTA_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DELTA_FAIL 0x80000000u
#define DELTA_MIN_BACKUP_SECTORS 3u

typedef struct {
  uint32_t reserved0;
  void *ram;
  uint32_t ram_size;
  uint32_t backup_count;
  const uint32_t *backup_offsets;
  uint32_t one;
  void *work;
  uint32_t reserved1;
  uint32_t flag;
  uint32_t reserved2, reserved3;
  uint32_t unset0;
  uint32_t reserved4;
  uint32_t unset1;
  void *context;
} fota_rb_engine_params;

/* 0 when the target holds the new content; DELTA_FAIL otherwise. Nothing is
 * written before the delta has been read through and the current content
 * found to be the old or (resumed) a partly updated one. */
uint32_t delta_engine_run(const fota_rb_engine_params *params);

/* The porting layer the engine calls (results 0 or DELTA_FAIL). */
uint32_t fota_rb_backup_block_read(void *context, void *buffer, uint32_t offset, uint32_t size);
uint32_t fota_rb_backup_block_write(void *context, uint32_t offset, const void *buffer);
uint32_t fota_rb_block_write(void *context, uint32_t offset, const void *buffer);
uint32_t fota_rb_image_read(void *context, void *buffer, uint32_t offset, uint32_t size);
uint32_t fota_rb_block_size_get(void *context);
uint32_t fota_rb_delta_read(void *context, void *buffer, uint32_t offset, uint32_t unused, uint32_t size);
uint32_t fota_rb_progress(void *context, uint32_t percent);
uint32_t fota_rb_watchdog(void);
uint32_t fota_rb_trace(void *context, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
