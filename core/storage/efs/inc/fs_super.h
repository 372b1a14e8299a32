/* The storage engine's superblock: one flash page, rewritten at every
 * checkpoint, that anchors geometry, region layout, page-table roots,
 * allocation pointers and the info words; and the pending upgrade steps. */
#ifndef FS_SUPER_H
#define FS_SUPER_H

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte offsets of the superblock fields. */
#define FS_SB_CONST 0u
#define FS_SB_VERSION 4u /* u16 */
#define FS_SB_AGE 6u     /* u16 */
#define FS_SB_MAGIC 8u
#define FS_SB_PAGES_PER_BLOCK 16u
#define FS_SB_PAGE_SIZE 20u
#define FS_SB_BLOCK_COUNT 24u
#define FS_SB_LOG_HEAD 28u
#define FS_SB_WRITE_PTR0 32u
#define FS_SB_PTABLE_ALLOC 36u
#define FS_SB_WRITE_PTR1 40u
#define FS_SB_GC_PTR 48u
#define FS_SB_PTABLE_GC_PTR 52u
#define FS_SB_INFO 64u
#define FS_SB_FANOUT 192u /* u16 */
#define FS_SB_DEPTH 194u  /* u16 */
#define FS_SB_ROOT_USED 196u /* u16 */
#define FS_SB_FOUR 198u   /* u16 */
#define FS_SB_DATA_BLOCKS 200u
#define FS_SB_PTABLE_END 204u
#define FS_SB_LOG_FIRST 208u
#define FS_SB_LOG_END 212u
#define FS_SB_LOG_BAD 216u
#define FS_SB_ROOTS 224u

#define FS_SB_CONST_VALUE 0x53000000u
#define FS_SB_VERSION_NAND 45u
#define FS_SB_VERSION_NOR 44u
#define FS_SB_MIN_PAGE 228u
#define FS_SB_NONE 0xFFFFFFFFu

/* Why a mount found no copy to use (fs_super.status). */
enum {
  FS_SUPER_FOUND = 0,
  FS_SUPER_BLANK = 1,     /* no page of the region carries the magic */
  FS_SUPER_UNUSABLE = 2,  /* pages carry the magic but none is a copy this engine can mount */
};

struct fs_super {
  fs_device_t dev;
  uint8_t *page; /* the resident superblock, page size bytes, 128-byte aligned */
  uint32_t page_size, pages_per_block, blocks, super_blocks;
  int nand;
  uint32_t current_page;     /* where the loaded copy lies */
  uint16_t current_version;  /* the version this engine writes */
  uint32_t upgrade;          /* pending upgrade steps, bits 1 to 3 */
  /* What the last find saw: copies with the magic that did not validate,
   * and of them those whose age was newer than the copy chosen. */
  uint32_t status, rejected, rejected_newer;
  uint32_t unreadable; /* first pages of log blocks programmed but unreadable */
  /* Programmed first pages without a usable copy that log pages follow:
   * copies that were written and lost; the device is not blank. */
  uint32_t used_unreadable;
  int format_refused; /* a format was asked of a device with a valid copy */
};

uint32_t fs_sb_get(const struct fs_super *sb, uint32_t off);
void fs_sb_set(struct fs_super *sb, uint32_t off, uint32_t v);
uint16_t fs_sb_get16(const struct fs_super *sb, uint32_t off);
void fs_sb_set16(struct fs_super *sb, uint32_t off, uint16_t v);

/* Newer in the wrapping 16-bit age order. */
int fs_super_age_newer(uint16_t b, uint16_t a);

/* Scans the region and loads the newest valid copy: its page or FS_SB_NONE. */
uint32_t fs_super_find(struct fs_super *sb, fs_device_t dev);
/* Finds the superblock, formatting only a device that holds no file system:
 * 0 (fresh = 1 when newly made), or -1 when the region holds superblock
 * pages none of which can be mounted, or only copies that cannot be read
 * with log pages after them (nothing is erased then). */
int fs_super_mount(struct fs_super *sb, fs_device_t dev, int *fresh);
/* Find only: -1 and missing = 1 when there is none. */
int fs_super_check(struct fs_super *sb, fs_device_t dev, int *missing);
/* Writes the in-memory copy at page: 0 or the device error. */
int fs_super_write(struct fs_super *sb, uint32_t page);
uint32_t fs_super_get_root(const struct fs_super *sb, uint32_t table, uint32_t index);
void fs_super_set_root(struct fs_super *sb, uint32_t table, uint32_t index, uint32_t value);
/* The region of superblock copies and log pages: 32 blocks on 512-byte pages, else 8. */
uint32_t fs_super_region_blocks(uint32_t page_size);

void fs_upgrade_set(struct fs_super *sb, uint32_t step);
void fs_upgrade_clear(struct fs_super *sb, uint32_t step);
int fs_upgrade_pending(const struct fs_super *sb, uint32_t step);

/* The layer above asks the next mount for a fresh file system. A device
 * that holds a valid one is mounted all the same (and says so): formatting
 * would lose every file. */
void fs_super_request_format(void);

/* The factory image's import: the layout of a new superblock in memory
 * (nothing written), and the erase of the superblock and log region. */
void fs_super_format(struct fs_super *sb);
void fs_super_erase_region(struct fs_super *sb);

#ifdef __cplusplus
}
#endif

#endif
