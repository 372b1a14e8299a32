/* The database of a ZOD2 file system: a B+ tree of byte-string keys and
 * values in clusters of the buffer cache, and the directory-entry keys
 * built on it (long names hashed, their text in continuation entries). */
#ifndef FS_DB_H
#define FS_DB_H

#include <stdint.h>

#include "fs_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DB_MAX_KEY 246
#define FS_DB_ITERATORS 5
#define FS_DB_MAX_HEIGHT 8
#define FS_DB_NODE_HEADER 18
#define FS_DB_END (-32768)

#define FS_NAME_SHORT_MAX 103  /* longer names are hashed */
#define FS_NAME_MAX 256
#define FS_NAME_CHUNK 108
#define FS_NAME_VALUE_MAX 137

struct fs_db_iter {
  uint32_t open;
  uint32_t at_end;
  uint8_t key_len;
  uint8_t key[FS_DB_MAX_KEY]; /* the current entry's key: positions survive changes to the tree */
};

typedef struct fs_db {
  fs_buffer_t b;
  uint32_t root;
  uint32_t height; /* levels above the leaves */
  uint32_t node_data_size, merge_limit, underflow_limit;
  uint32_t open_iters;
  struct fs_db_iter iters[FS_DB_ITERATORS];
  uint8_t *scratch; /* three clusters */
} *fs_db_t;

/* Makes an empty root leaf on a blank file system; scratch holds three
 * clusters. 0, or -EFS_EIO when the root node cannot be read. */
int fs_db_init(fs_db_t db, fs_buffer_t b, uint8_t *scratch);
/* The upgrade of an older file system: every node's group word cleared, in
 * transactions of at most 17 nodes; the number of nodes changed. */
uint32_t fs_db_clear_node_groups(fs_db_t db);

/* Every call below also gives -EFS_EIO when a node it needs cannot be read:
 * the tree may then be half changed in the cache, and the caller's
 * transaction must be aborted. */
/* 0; -1 when the key exists (insert) or does not (replace); -1028 or
 * -1122 when a split finds no cluster. */
int fs_db_insert(fs_db_t db, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint32_t group);
int fs_db_replace(fs_db_t db, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint32_t group);
/* 0, or -1 when absent. */
int fs_db_delete(fs_db_t db, const void *key, uint32_t klen);
/* 0 with the value; -1036 when the buffer is short (its bytes copied, the
 * length set to the value's); -1002 when absent. */
int fs_db_lookup(fs_db_t db, const void *key, uint32_t klen, void *val, uint32_t *vlen);

/* An iterator at the first key not below key, or -1 when all five are open
 * (or -EFS_EIO, and no iterator is opened). */
int fs_db_iter_open(fs_db_t db, const void *key, uint32_t klen);
void fs_db_iter_close(fs_db_t db, int it);
/* 0, or -1 at the end (or -EFS_EIO, and the iterator is at its end). */
int fs_db_iter_next(fs_db_t db, int it);
/* 0; -2 when the buffer is short; FS_DB_END at the end. */
int fs_db_iter_key(fs_db_t db, int it, void *buf, uint32_t *len);
int fs_db_iter_value(fs_db_t db, int it, void *buf, uint32_t *len);

/* Directory entries. */
uint32_t fs_name_key(uint32_t parent, const char *name, uint32_t len, uint8_t *key, int *is_long);
int fs_name_insert(fs_db_t db, uint32_t dir, const char *name, uint32_t len, const void *val, uint32_t vlen,
                   uint32_t group, int replace, int *is_long);
int fs_name_remove(fs_db_t db, uint32_t dir, const char *name, uint32_t len);
/* The value into val (at least FS_NAME_VALUE_MAX + 1 bytes): its length, or -1002. */
int fs_name_lookup(fs_db_t db, uint32_t dir, const char *name, uint32_t len, uint8_t *val);
int fs_name_iter_open(fs_db_t db, uint32_t dir);
/* The next entry: 0 with name (FS_NAME_MAX + 1 bytes) and value; FS_DB_END
 * when the iterator leaves the directory. */
int fs_name_read(fs_db_t db, int it, uint32_t dir, char *name, uint8_t *val, uint32_t *vlen);

#ifdef __cplusplus
}
#endif

#endif
