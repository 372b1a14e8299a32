/* The NAND page table: the forward (cluster to page) and reverse (page to
 * content) maps as radix trees rooted in the superblock, with changes held
 * in a RAM journal (a red-black tree) and written out in batches keyed to
 * the oldest log page. */
#ifndef FS_PTABLE_H
#define FS_PTABLE_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_log.h"
#include "fs_super.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reverse-map page states. */
#define FS_PAGE_UNKNOWN ((int32_t)-1)
#define FS_PAGE_RESERVED ((int32_t)-7)
#define FS_PAGE_LOG ((int32_t)-8)
#define FS_PAGE_SUPER ((int32_t)-9)
#define FS_PAGE_GARBAGE ((int32_t)-12)
#define FS_PAGE_BAD ((int32_t)-14)
#define FS_PAGE_FREE ((int32_t)-15)
#define FS_PTABLE_NONE 0xFFFFFFFFu
#define FS_PTABLE_CACHE 6u

/* A page-table page id: bit 31 set, bit 30 clear. */
#define FS_PTABLE_ID(table, level, first) (0x80000000u + ((table) << 29) + ((level) << 26) + ((first) >> 6))
#define FS_PTABLE_IS_ID(v) (((v) & 0xC0000000u) == 0x80000000u)

struct fs_journal {
  uint16_t *left, *right, *parent;
  uint8_t *red;
  uint32_t *key, *value;
  uint8_t *level, *tag;
  uint16_t root, free_list;
  uint32_t capacity, used;
};

void fs_journal_init(struct fs_journal *j, uint32_t capacity);
uint16_t fs_journal_find(const struct fs_journal *j, uint8_t level, uint32_t key);
/* First node not below (level, key), or 0. */
uint16_t fs_journal_lower_bound(const struct fs_journal *j, uint8_t level, uint32_t key);
uint16_t fs_journal_next(const struct fs_journal *j, uint16_t node);
void fs_journal_insert(struct fs_journal *j, uint8_t level, uint32_t key, uint32_t value, uint8_t tag);
void fs_journal_delete(struct fs_journal *j, uint16_t node);

/* A cursor over the journal that survives deletions anywhere in it: each
 * step resumes after the key it last returned. */
struct fs_journal_cursor {
  uint8_t level, tag;
  uint32_t key, first, span;
  uint16_t node; /* the entry last returned, 0 when done */
};
/* The entries written under one log tag, in key order; 0 when none is left. */
uint16_t fs_journal_first_tagged(const struct fs_journal *j, struct fs_journal_cursor *c, uint8_t tag);
uint16_t fs_journal_next_tagged(const struct fs_journal *j, struct fs_journal_cursor *c);
/* The entries of one level byte whose index lies in [first, first + span):
 * the first of them, then each call of fs_journal_range_next the next. */
uint16_t fs_journal_range(const struct fs_journal *j, struct fs_journal_cursor *c, uint8_t level, uint32_t first,
                          uint32_t span);
uint16_t fs_journal_range_next(const struct fs_journal *j, struct fs_journal_cursor *c);
/* Deletes the entry the cursor returned last; the next step goes on after it. */
void fs_journal_delete_current(struct fs_journal *j, struct fs_journal_cursor *c);

struct fs_gc;

struct fs_ptable {
  struct fs_super *sb;
  fs_device_t dev;
  struct fs_log *log;
  struct fs_gc *gc;
  uint32_t ptable_fanout, shift, ptable_depth, page_size, pages_per_block;
  uint8_t *cache[FS_PTABLE_CACHE];
  uint32_t cache_page[FS_PTABLE_CACHE];
  int pinned;
  uint32_t next_slot, hits, misses;
  struct fs_journal journal;
  int mounted;
  uint8_t replay_tag;
  uint32_t pages_written; /* page-table pages programmed (benchmarks) */
  /* With read_soft, a page-table page that cannot be read is not a fatal
   * error: the lookup finds no entry through it and sets read_failed. */
  uint8_t read_soft, read_failed;
  /* The cache slot a rebuild fills (-1: a buffer of its own), -2 when no
   * rebuild runs; rebuilt counts the pages rebuilt from the reverse map. */
  int building;
  uint32_t rebuilt;
};

/* The operations the page manager calls, in their slot order. */
typedef struct fs_ptable_ops {
  uint32_t (*get_forward)(struct fs_ptable *pt, uint32_t cluster);                        /* 0 */
  int32_t (*get_reverse)(struct fs_ptable *pt, uint32_t page, uint32_t *tag);             /* 1 */
  void (*set_forward)(struct fs_ptable *pt, uint32_t cluster, uint32_t page);             /* 2 */
  void (*set_reverse)(struct fs_ptable *pt, uint32_t page, int32_t value, uint32_t tag);  /* 3 */
  uint32_t (*block_erased)(struct fs_ptable *pt, uint32_t block);                         /* 4 */
  void (*no_effect_5)(struct fs_ptable *pt);                                              /* 5 */
  void (*page_taken)(struct fs_ptable *pt, uint32_t page);                                /* 6 */
  void (*write_log)(struct fs_ptable *pt);                                                /* 7 */
  int (*flush)(struct fs_ptable *pt);                                                     /* 8 */
  int (*scrub_step)(struct fs_ptable *pt);                                                /* 9 */
  void (*fatal_10)(struct fs_ptable *pt);                                                 /* 10 */
  void *empty_11;                                                                         /* 11 */
  void (*mounted)(struct fs_ptable *pt);                                                  /* 12 */
  void (*save_roots)(struct fs_ptable *pt);                                               /* 13 */
} fs_ptable_ops;

extern const fs_ptable_ops fs_pm_ptable_nand;

void fs_ptable_init(struct fs_ptable *pt, struct fs_super *sb, fs_device_t dev, struct fs_log *log, struct fs_gc *gc,
                    int fresh);
/* Replays one log record into the maps (before the page manager's own replay). */
void fs_ptable_replay(struct fs_ptable *pt, uint32_t header, const uint32_t *args, uint32_t log_page);
/* Writes out the entries tagged with the oldest written log page, whatever
 * the thresholds say: 1 when a page was released. */
int fs_ptable_flush_oldest(struct fs_ptable *pt);
/* Called by the region collector: a page-table page moved. */
void fs_ptable_moved(struct fs_ptable *pt, uint32_t id, uint32_t old_page, uint32_t new_page);
/* Rebuilds the entries of an unreadable page-table page into buf from the
 * reverse map: 0, or -1 when the map does not hold them all. */
int fs_ptable_rebuild(struct fs_ptable *pt, uint32_t page, uint8_t *buf);
/* Forgets cached copies of a block's pages (the block was erased). */
void fs_ptable_forget_block(struct fs_ptable *pt, uint32_t block);

#ifdef __cplusplus
}
#endif

#endif
