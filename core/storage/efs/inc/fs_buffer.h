/* The buffer cache of the storage engine: 30 cached clusters, transactions
 * written back through the page manager, the cluster allocation bitmap, the
 * deferred-free list and the space accounting of eight quota groups. */
#ifndef FS_BUFFER_H
#define FS_BUFFER_H

#include <stdint.h>

#include "fs_pm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_BUFFER_SLOTS 30
#define FS_BUFFER_BITMAP_BYTES 0x10000u
#define FS_BUFFER_GROUPS 8
#define FS_INVALID_CLUSTER 0xFFFFFFFFu

/* The tag of bitmap pages, and of database nodes (the second write stream). */
#define FS_TAG_BITMAP 1
#define FS_TAG_DB 4

typedef struct fs_buffer *fs_buffer_t;

typedef struct fs_buffer_ops {
  uint32_t (*cluster_size)(fs_buffer_t b);                                            /* 0 */
  void (*begin)(fs_buffer_t b);                                                       /* 1 */
  int (*end)(fs_buffer_t b);                                                          /* 2 */
  void (*abort)(fs_buffer_t b);                                                       /* 3 */
  int (*flush_wanted)(fs_buffer_t b);                                                 /* 4 */
  int (*flush_some)(fs_buffer_t b);                                                   /* 5 */
  int (*alloc)(fs_buffer_t b, uint32_t group, uint32_t *cluster);                     /* 6 */
  uint8_t *(*get_read)(fs_buffer_t b, uint32_t cluster);                              /* 7 */
  uint8_t *(*get_write)(fs_buffer_t b, uint32_t cluster, int fresh, uint32_t tag);    /* 8 */
  void (*release)(fs_buffer_t b, uint32_t cluster);                                   /* 9 */
  void (*free)(fs_buffer_t b, uint32_t cluster, uint32_t group);                      /* 10 */
  void (*free_tree)(fs_buffer_t b, uint32_t root, uint32_t depth, uint32_t count, uint32_t group); /* 11 */
  void (*mark_free)(fs_buffer_t b, uint32_t cluster);                                 /* 12 */
  uint32_t (*get_info)(fs_buffer_t b, uint32_t index);                                /* 13 */
  void (*set_info)(fs_buffer_t b, uint32_t index, uint32_t value);                    /* 14 */
  uint32_t (*dirty_count)(fs_buffer_t b);                                             /* 15 */
  uint32_t (*cluster_count)(fs_buffer_t b);                                           /* 16 */
  uint32_t (*committed)(fs_buffer_t b);                                               /* 17 */
  int (*set_reservation)(fs_buffer_t b, uint32_t group, uint32_t bytes);              /* 18 */
  int (*set_quota)(fs_buffer_t b, uint32_t group, uint32_t bytes);                    /* 19 */
  int (*get_group)(fs_buffer_t b, uint32_t group, uint32_t *quota, uint32_t *reserved, uint32_t *used); /* 20 */
  int (*move_group)(fs_buffer_t b, uint32_t from, uint32_t to, uint32_t count);       /* 21 */
  /* 22 to 35: the page manager's slots 9, 10 and 13 to 24; -1001 where it has none. */
  int (*gc_idle)(fs_buffer_t b);                                                      /* 22 */
  int (*scrub)(fs_buffer_t b);                                                        /* 23 */
  int (*fixed_answer_13)(fs_buffer_t b);                                              /* 24 */
  int (*fixed_answer_14)(fs_buffer_t b);                                              /* 25 */
  int (*fixed_answer_15)(fs_buffer_t b);                                              /* 26 */
  int (*fixed_answer_16)(fs_buffer_t b, uint32_t *out);                               /* 27 */
  int (*fixed_answer_17)(fs_buffer_t b, uint8_t *out);                                /* 28 */
  int (*fixed_answer_18)(fs_buffer_t b);                                              /* 29 */
  int (*fixed_answer_19)(fs_buffer_t b);                                              /* 30 */
  int (*erase_resume)(fs_buffer_t b);                                                 /* 31 */
  int (*two_value_query)(fs_buffer_t b, uint32_t *a, uint32_t *c);                    /* 32 */
  int (*unsupported_22)(fs_buffer_t b);                                               /* 33 */
  int (*unsupported_23)(fs_buffer_t b);                                               /* 34 */
  int (*unsupported_24)(fs_buffer_t b);                                               /* 35 */
} fs_buffer_ops;

struct fs_buffer_slot {
  uint8_t *page;
  uint32_t cluster;
  uint32_t stamp;
  uint8_t state;   /* FS_BUF_* */
  uint8_t tag;
  uint8_t counted; /* counted in the dirty count */
};

enum { FS_BUF_CLEAN = 0, FS_BUF_READ = 1, FS_BUF_READ_DIRTY = 2, FS_BUF_WRITE = 3, FS_BUF_DIRTY = 4 };

struct fs_buffer {
  const fs_buffer_ops *ops;
  fs_pm_t pm;
  uint32_t csize, csize_shift;
  uint32_t count;       /* clusters of the file system */
  uint32_t bitmap_pages;
  uint32_t nesting;
  uint32_t dirty;       /* dirty buffers and bitmap pages */
  uint32_t access;      /* the running access counter */
  uint32_t last_word;   /* bitmap word of the last allocation */
  uint32_t info[FS_PM_INFO_WORDS];
  uint32_t info_dirty;
  uint32_t bitmap_dirty[4];
  struct fs_buffer_slot slots[FS_BUFFER_SLOTS];
  uint32_t *bitmap;     /* FS_BUFFER_BITMAP_BYTES, 128-byte aligned */
  uint32_t bitmap_bad[4]; /* bitmap pages read as all in use (unreadable), until written again */
  int failed; /* a write-back of the open change failed: its end drops it (-EFS_EIO) */
};

/* Mounts the cache over a mounted page manager with 30 page buffers of
 * cluster_size bytes in pages (128-byte aligned) and a bitmap buffer of
 * FS_BUFFER_BITMAP_BYTES; formats the bitmap on a blank file system. */
void fs_buffer_init(fs_buffer_t b, fs_pm_t pm, uint32_t cluster_size, uint8_t *pages, uint32_t *bitmap);
/* The same over a page manager mounted read-only: nothing is written; -1
 * for a cluster size the cache cannot take. */
int fs_buffer_init_readonly(fs_buffer_t b, fs_pm_t pm, uint32_t cluster_size, uint8_t *pages, uint32_t *bitmap);

/* True when the bitmap holds the cluster free. */
int fs_buffer_is_free(fs_buffer_t b, uint32_t cluster);

/* Brings a cluster (a file's data, an inode, a node or a pointer page) into
 * the cache ahead of its get: 0, or -EFS_EIO when its page cannot be read
 * (nothing is cached for it, and the get that follows would be a fatal
 * error). Nothing else may be looked up between the load and its get. */
int fs_buffer_load(fs_buffer_t b, uint32_t cluster);

#ifdef __cplusplus
}
#endif

#endif
