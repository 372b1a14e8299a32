/* The page manager's interface: the operation table the buffer cache calls to
 * store and read clusters, keep the superblock's info words and bracket
 * transactions. A page manager (or a test's stand-in) starts with `fs_pm`. */
#ifndef FS_PM_H
#define FS_PM_H

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PM_UNSUPPORTED (-1001)
#define FS_PM_INFO_WORDS 32
#define FS_PM_MAX_TAG 63

/* Info words of the superblock: the buffer cache owns their meaning; the
 * page manager reads the committed count (scrub) and the cluster count
 * (thresholds). */
#define FS_INFO_BITMAP_START 0
#define FS_INFO_FREE_LIST 1
#define FS_INFO_DB_ROOT 2
#define FS_INFO_ZOD2_RECORD 3 /* the cluster of the file system's own info record */
#define FS_INFO_COMMITTED 4
#define FS_INFO_USED 6
#define FS_INFO_CLUSTER_COUNT 7
#define FS_INFO_GROUP_QUOTA(g) (8 + 3 * ((g) - 1))
#define FS_INFO_GROUP_RESERVED(g) (9 + 3 * ((g) - 1))
#define FS_INFO_GROUP_USED(g) (10 + 3 * ((g) - 1))

typedef struct fs_pm *fs_pm_t;

/* Returns 0 when the cluster is free in the caller's allocation bitmap. */
typedef int (*fs_pm_live_fn)(void *ctx, uint32_t cluster);
/* Returns the number of clusters in use. */
typedef uint32_t (*fs_pm_usage_fn)(void *ctx);

/* read_page gives 0, or -EFS_EIO when the cluster's page (or a page-table
 * page on the way to it) cannot be read: an I/O error for the operation
 * that needs the cluster, whether a file's data or the file system's own
 * record. store_page gives 0, or -EFS_EIO, having changed nothing, when a
 * page-table page on the way to the cluster's old page can neither be read
 * nor rebuilt from the reverse map, or no block the stream could go on in
 * has a readable reverse page; the transaction is then doomed: its later
 * stores answer -EFS_EIO and its end takes back the stores it made.
 * begin_transaction gives 1, or -EFS_EIO (nothing opened) when page-table
 * changes that cannot be written out keep the log nearly full. */
typedef struct fs_pm_ops {
  int (*store_page)(fs_pm_t pm, uint32_t cluster, const void *buf, uint32_t tag);  /* 0 */
  int (*read_page)(fs_pm_t pm, uint32_t cluster, void *buf);                       /* 1 */
  void (*set_info)(fs_pm_t pm, uint32_t index, uint32_t value);                    /* 2 */
  uint32_t (*get_info)(fs_pm_t pm, uint32_t index);                                /* 3 */
  int (*begin_transaction)(fs_pm_t pm);                                            /* 4 */
  void (*end_transaction)(fs_pm_t pm);                                             /* 5 */
  uint32_t (*space_limit)(fs_pm_t pm);                                             /* 6 */
  void (*set_live_check)(fs_pm_t pm, void *ctx, fs_pm_live_fn fn);                 /* 7 */
  void (*set_usage_count)(fs_pm_t pm, void *ctx, fs_pm_usage_fn fn);               /* 8 */
  int (*gc_idle)(fs_pm_t pm);                                                      /* 9 */
  int (*scrub)(fs_pm_t pm);                                                        /* 10 */
  /* 11 and 12 are empty. 13 to 19 are the queries of the other flash kinds,
   * which this NAND configuration answers with fixed values; 21 to 24 are
   * queries it does not support. */
  void *empty_11;                                                                  /* 11 */
  void *empty_12;                                                                  /* 12 */
  int (*fixed_answer_13)(fs_pm_t pm);                                              /* 13 */
  int (*fixed_answer_14)(fs_pm_t pm);                                              /* 14 */
  int (*fixed_answer_15)(fs_pm_t pm);                                              /* 15 */
  int (*fixed_answer_16)(fs_pm_t pm, uint32_t *out);                               /* 16 */
  int (*fixed_answer_17)(fs_pm_t pm, uint8_t *out);                                /* 17 */
  int (*fixed_answer_18)(fs_pm_t pm);                                              /* 18 */
  int (*fixed_answer_19)(fs_pm_t pm);                                              /* 19 */
  int (*erase_resume)(fs_pm_t pm);                                                 /* 20 */
  int (*two_value_query)(fs_pm_t pm, uint32_t *a, uint32_t *b);                    /* 21 */
  int (*unsupported_22)(fs_pm_t pm);                                               /* 22 */
  int (*unsupported_23)(fs_pm_t pm);                                               /* 23 */
  int (*unsupported_24)(fs_pm_t pm);                                               /* 24 */
} fs_pm_ops;

/* Every page manager begins with this, so that the buffer cache needs only the
 * table. */
struct fs_pm {
  fs_pm_ops ops;
};

/* The NAND engine's record begins with struct fs_pm; its mount entries
 * (fs_pm_init, fs_pm_init_readonly) are in fs_pm_data.h. */
struct fs_pm_data;

#ifdef __cplusplus
}
#endif

#endif
