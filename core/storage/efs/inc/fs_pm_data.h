/* The page manager's record: the NAND storage engine's state behind the
 * fs_pm operation table (streams, free-block queue, collector, thresholds,
 * transaction bracket) with the superblock, log and page table it owns. */
#ifndef FS_PM_DATA_H
#define FS_PM_DATA_H

#include <stdint.h>

#include "fs_gc.h"
#include "fs_log.h"
#include "fs_pm.h"
#include "fs_ptable.h"
#include "fs_super.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PM_QUEUE 16u
#define FS_PM_NONE 0xFFFFFFFFu
/* Stores of one transaction that a failed store can take back. */
#define FS_PM_UNDO 256u

/* A store of the open transaction: the cluster's page before it (and
 * whether its reverse entry was marked stale) and the page it took. */
struct fs_pm_undo {
  uint32_t cluster, old_page, new_page;
  uint8_t tag, old_marked;
};

struct fs_pm_stream {
  uint32_t ptr;  /* next page, FS_PM_NONE with no open block */
  uint32_t last; /* last page written */
  uint32_t resume; /* the page the mount left it at, until a program there */
};

/* What the mount found (fs_pm_data.mount_report). */
#define FS_PM_MOUNT_FRESH 0x1u        /* formatted: the device held no file system */
#define FS_PM_MOUNT_OLDER_COPY 0x2u   /* superblock copies were bad or unreadable */
#define FS_PM_MOUNT_TXN_DROPPED 0x4u  /* a transaction without its end was undone */
#define FS_PM_MOUNT_FORMAT_REFUSED 0x8u /* a format was asked of a valid file system */
#define FS_PM_MOUNT_LOG_LOST 0x10u      /* a log page was lost: the changes from it on are not mounted */
#define FS_PM_MOUNT_LOG_TORN 0x20u      /* the last log pages are unreadable (torn or damaged): not mounted */

/* The idle collection's pass over the data region (fs_pm_gc_idle). */
enum class fs_pm_idle_pass : uint8_t { none, running, over };
/* The scrub (fs_pm_scrub): started by its first call, idle again when done. */
enum class fs_pm_scrub_phase : uint8_t { idle, running };

struct fs_pm_data {
  struct fs_pm pm; /* must stay first: the buffer cache sees only this */
  fs_device_t dev;
  struct fs_super sb;
  struct fs_log log;
  struct fs_ptable pt;
  struct fs_gc gc;
  const fs_ptable_ops *ptops;
  uint32_t pages_per_block, page_size;
  struct fs_pm_stream stream[2];
  uint32_t gc_ptr;
  fs_gc_phase gc_state;
  uint32_t region_start, region_end;
  uint32_t free_pages;
  uint32_t super_page;
  uint32_t queue[FS_PM_QUEUE];
  uint16_t q_head, q_tail, q_count;
  uint32_t bad_seen, bad_previous, max_bad_blocks, bad_reserve;
  uint16_t reserve_low, reserve_high;
  uint32_t gc_moves;
  uint32_t blocks_passed; /* blocks the collector's pointer has passed */
  fs_pm_idle_pass idle_pass;
  uint32_t idle_start;
  fs_pm_scrub_phase scrub_state;
  uint32_t scrub_start, scrub_log_page;
  uint32_t scrub_head;  /* the superblock's log head when the scrub began */
  uint32_t scrub_calls; /* steps of the scrub so far (bounded) */
  int scrub_back, scrub_ptable_done, scrub_super_done;
  int in_transaction;
  /* A store of the open transaction failed: it stores nothing more and its
   * end takes back the stores it made (undo_count of them, in undo). */
  int txn_failed;
  uint32_t txn_log_pages; /* log pages programmed when it began */
  uint32_t undo_count;
  struct fs_pm_undo undo[FS_PM_UNDO];
  int repair_pending;
  int readonly;
  int super_wanted;
  uint32_t recovery_depth;
  void *live_ctx;
  fs_pm_live_fn live_fn;
  void *usage_ctx;
  fs_pm_usage_fn usage_fn;
  uint8_t *xfer;
  uint32_t info[FS_PM_INFO_WORDS]; /* working copy; the superblock holds the committed words */
  uint32_t mount_report;
  uint32_t dropped_records;
  uint32_t replayed_pages; /* log pages the mount replayed */
  uint64_t user_pages; /* clusters stored (benchmarks) */
};

/* Mounts the file system on the device for reading and writing, formatting
 * a device that holds none: 0, or -1 when the device holds superblock
 * copies none of which can be mounted (it is left as it is). */
int fs_pm_init(struct fs_pm_data *pm, fs_device_t dev);
/* Mounts an existing file system whose stores, info writes and
 * transactions do nothing and which never formats: 0, or -1 when there is
 * no superblock (or it is not NAND). */
int fs_pm_init_readonly(struct fs_pm_data *pm, fs_device_t dev);

#ifdef __cplusplus
}
#endif

#endif
