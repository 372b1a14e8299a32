/* What a file system offers the EFS front end: nodes with their table of
 * 47 operations, the mount operations of an instance, registration and
 * mounting, and the name lookup. */
#ifndef EFS_VNODE_H
#define EFS_VNODE_H

#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct efs_vnode;
struct efs_fs_instance;

struct efs_nameidata {
  char *path;
  const char *next; /* the last component looked up */
  int32_t length;
  struct efs_vnode *dvp; /* parent, held */
  struct efs_vnode *vp;  /* target or null, held */
  char buf[EFS_PATH_MAX + 1];
};

typedef int (*efs_vop_generic)(struct efs_vnode *vp, uintptr_t a, uintptr_t b, uintptr_t c);

struct efs_vops {
  int (*lookup)(struct efs_nameidata *ndp);                                                  /* 0 */
  int (*create)(struct efs_nameidata *ndp, uint16_t mode);                                   /* 1 */
  int (*link)(struct efs_nameidata *ndp, struct efs_vnode *vp);                              /* 2 */
  int (*unlink)(struct efs_nameidata *ndp);                                                  /* 3 */
  int32_t (*write)(struct efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag); /* 4 */
  int32_t (*read)(struct efs_vnode *vp, uint32_t pos, void *buf, uint32_t n);                /* 5 */
  int (*truncate)(struct efs_vnode *vp, uint32_t length);                                    /* 6 */
  int (*mkdir)(struct efs_nameidata *ndp, uint16_t mode);                                    /* 7 */
  int (*rmdir)(struct efs_nameidata *ndp);                                                   /* 8 */
  void *(*opendir)(struct efs_vnode *vp);                                                    /* 9 */
  int (*readdir)(struct efs_vnode *vp, void *handle, struct efs_dirent *entry);              /* 10 */
  int (*closedir)(struct efs_vnode *vp, void *handle);                                       /* 11 */
  int (*getstat)(struct efs_vnode *vp, efs_stat_type *st);                                   /* 12 */
  int (*getsize)(struct efs_vnode *vp, uint32_t *size);                                      /* 13 */
  int (*rename)(struct efs_nameidata *oldp, struct efs_nameidata *newp);                     /* 14 */
  int (*symlink)(struct efs_nameidata *ndp, const char *text);                               /* 15 */
  int (*readlink)(struct efs_vnode *vp, char *buf, uint32_t size);                           /* 16 */
  int (*statvfs)(struct efs_vnode *vp, efs_statvfs_type *st);                                /* 17 */
  /* 18 put, on the parent: a = lookup record, b = struct efs_put_request *.
   * 19 get, on the target: a = buffer, b = length -> length. */
  efs_vop_generic put, get;                                                                  /* 18, 19 */
  int (*mknod)(struct efs_nameidata *ndp, uint16_t mode, uint32_t dev);                      /* 20 */
  int (*chmod)(struct efs_vnode *vp, uint16_t mode);                                         /* 21 */
  int (*chown)(struct efs_vnode *vp, int uid, int gid);                                      /* 22 */
  /* Slot 23 + i; the arguments of each are listed with EFS_SLOT_* below. */
  efs_vop_generic rest[24];                                                                  /* 23 to 46 */
};

/* What slot 18 stores: an item file under the lookup record's last name. */
struct efs_put_request {
  const void *data;
  uint32_t length;
  uint16_t mode;
  int32_t oflag;
};

/* The slots of rest[] (index = slot - 23) and their arguments (a, b, c). */
enum {
  EFS_SLOT_SET_RESERVATION = 23, /* gid, bytes */
  EFS_SLOT_SET_QUOTA = 24,       /* gid, bytes */
  EFS_SLOT_GROUP_INFO = 25,      /* gid, struct efs_group_info * */
  EFS_SLOT_IDLE_COLLECT = 26,
  EFS_SLOT_SCRUB = 27,
  EFS_SLOT_UTIME = 28,           /* struct efs_utimbuf * or 0 for now */
  EFS_SLOT_UTIME_ITEM = 29,
  EFS_SLOT_SYNC_START = 30,      /* value, value */
  EFS_SLOT_SYNC_WAIT = 31,
  EFS_SLOT_SYNC_FINISH = 32,
  EFS_SLOT_REQUEST_33 = 33,      /* out record */
  EFS_SLOT_REQUEST_34 = 34,      /* value, value */
  EFS_SLOT_DEVICE_INFO = 35,     /* out record */
  EFS_SLOT_REQUEST_36 = 36,      /* request, length */
  EFS_SLOT_REQUEST_37 = 37,
  EFS_SLOT_REQUEST_38 = 38,      /* buffer, length */
  EFS_SLOT_REQUEST_39 = 39,      /* out record */
  EFS_SLOT_GOLDEN_COPY = 40,
  EFS_SLOT_POST_MOUNT = 41,
  EFS_SLOT_FS_LOCK = 42,
  EFS_SLOT_REQUEST_43 = 43,      /* out, out */
  EFS_SLOT_REQUEST_44 = 44,      /* value, value */
  EFS_SLOT_REQUEST_45 = 45,      /* out, out, out */
  EFS_SLOT_REQUEST_46 = 46,      /* value, value, value */
};
#define EFS_SLOT(ops, n) ((ops)->rest[(n) - 23])

struct efs_vnode {
  struct efs_fs_instance *fs;
  uint16_t dev;
  uint32_t inum;
  uint16_t mode; /* 0: free record */
  uint32_t dirty;
  const struct efs_vops *vops;
  struct efs_vnode *next_free;
  int32_t ref;
  uint8_t priv[124]; /* the file system's part */
};

struct efs_mount_ops {
  int (*start)(struct efs_fs_instance *fs, const void *data);
  int (*stop)(struct efs_fs_instance *fs);
  int (*get_root)(struct efs_fs_instance *fs, struct efs_vnode **root);
  struct efs_vnode *(*new_node)(struct efs_fs_instance *fs, uint16_t mode, uint32_t gid, uint32_t value);
  int (*write_node)(struct efs_fs_instance *fs, struct efs_vnode *vp);
  int (*read_node)(struct efs_fs_instance *fs, struct efs_vnode *vp, uint32_t inum);
  int (*read_keyed)(struct efs_fs_instance *fs, struct efs_vnode *vp, uint16_t mode, const void *key, uint32_t len);
  void (*release)(struct efs_fs_instance *fs, struct efs_vnode *vp); /* or null */
};

struct efs_fs_instance {
  const struct efs_mount_ops *mops;
  uint16_t dev;
  int32_t use_count;
  void *state; /* the file system's own */
};

/* Slot defaults every table starts from. */
void efs_vops_defaults(struct efs_vops *ops);

/* Nodes (a pool of 35). */
#define EFS_VNODE_POOL 35
struct efs_vnode *efs_vnode_alloc(void);
void efs_vnode_hold(struct efs_vnode *vp);
void efs_vnode_drop(struct efs_vnode *vp);
void efs_vnode_discard(struct efs_vnode *vp);
void efs_vnode_writeback(struct efs_vnode *vp);
struct efs_vnode *efs_vnode_get(struct efs_fs_instance *fs, uint16_t dev, uint32_t inum);
/* A node without an inode, found by its key: the file system keeps the key
 * length in priv[0] and the key from priv[1]. */
#define EFS_VNODE_NO_INODE 0xFFFFFFFFu
#define EFS_VNODE_MAX_KEY 108
struct efs_vnode *efs_vnode_get_keyed(struct efs_fs_instance *fs, uint16_t dev, uint16_t mode, const void *key,
                                      uint32_t len);
/* Records not on the free list. */
uint32_t efs_vnode_in_use(void);

/* File systems and mounts (36 entries; entry 0 is the root). */
#define EFS_MAX_MOUNTS 36
void efs_vnode_init(void);
void efs_register_fs(const char *type, struct efs_fs_instance *fs);
int efs_mount_root(const char *type, const void *data);
int efs_mount_by_type(const char *type, const void *data, uint32_t *entry_out);
int efs_mount_on(struct efs_vnode *dir, const char *type, const void *data);
int efs_unmount_root_node(struct efs_vnode *root);
/* Moves the mount whose root is old_root onto new_dir (never the root's). */
int efs_move_mount_node(struct efs_vnode *old_root, struct efs_vnode *new_dir);
/* The empty file system "nodev": 19 instances. */
void efs_nodev_register(void);
struct efs_vnode *efs_root_vnode(void);

/* Lookup: on success the record holds the parent and, when found, the
 * target, both held. */
int efs_namei(struct efs_nameidata *ndp, const char *path, int flags);

/* The descriptor table and the iterators, reset at start-up. */
void efs_api_init(void);

#ifdef __cplusplus
}
#endif

#endif
