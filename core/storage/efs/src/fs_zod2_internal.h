// The parts of ZOD2 that its files share: the engine record, the on-flash layouts
// of inodes and the info record, and the calls one part makes into another.
#ifndef FS_ZOD2_INTERNAL_H
#define FS_ZOD2_INTERNAL_H

#include "fs_zod2.h"

#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "fs_le.h"
#include "fs_db.h"
#include "fs_device.h"
#include "fs_pm_data.h"
#include "fs_super.h"
#include "fs_util.h"

namespace fs_zod2_impl {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kInodeSize = 128;
constexpr uint32_t kDirect = 13;
constexpr uint32_t kMaxPage = 2048;
constexpr uint32_t kInfoWords = 10;
constexpr uint32_t kFlushAt = 19;
constexpr uint32_t kLinkMax = 65535;
constexpr uint32_t kLinkTextMax = 107;
constexpr uint32_t kMaxDepthWalk = 4096;

// Every part of the engine reports its fatal errors as fs_zod2: the error log
// names the engine, whichever of its files raised it.
#define Z_FATAL(a, b, c) ERR_FATAL_FILE("fs_zod2", a, b, c)

// Info record words.
enum { I_MAGIC, I_VERSION, I_SPARE, I_NEXT_INODE, I_FREE_INODES, I_ROOT, I_RELEASE, I_PENDING };

// Inode offsets.
enum { O_MODE = 0, O_NLINK = 2, O_SIZE = 8, O_UID = 12, O_GID = 14, O_BLOCKS = 20, O_MTIME = 24, O_CTIME = 28,
       O_ATIME = 32, O_PTRS = 64 };

// The file system's part of a node: an inode's fields, or the key of a
// record-held node (the layout the front end's keyed lookup compares).
struct zinode {
  uint16_t nlink, uid, gid, pad;
  uint32_t size, blocks, mtime, ctime, atime;
  uint32_t ptr[16]; /* 13 direct, single, double, triple indirect */
};
struct zkeyed {
  uint8_t klen;
  uint8_t key[EFS_VNODE_MAX_KEY];
  uint8_t kind; /* 'N', 'n' or 's' */
};
static_assert(sizeof(zinode) <= sizeof(efs_vnode::priv), "inode fields fit the node");
static_assert(sizeof(zkeyed) <= sizeof(efs_vnode::priv), "record key fits the node");

inline zinode *ino(efs_vnode *vp) { return reinterpret_cast<zinode *>(vp->priv); }
inline zkeyed *kd(efs_vnode *vp) { return reinterpret_cast<zkeyed *>(vp->priv); }
inline bool keyed(const efs_vnode *vp) { return vp->inum == EFS_VNODE_NO_INODE; }
inline uint16_t type_of(const efs_vnode *vp) { return vp->mode & EFS_S_IFMT; }

struct touched {
  efs_vnode *vp;
  bool fresh;
  zkeyed key; /* a record-held node's key when first touched */
  uint16_t mode;
  zinode inode; /* an inode node's fields when first touched */
};

struct zod2 {
  efs_fs_instance fs;
  fs_device_t dev;
  fs_buffer buf;
  fs_buffer_t B;
  fs_db db;
  uint32_t P, shift, ptrs, ptr_shift, ipc_shift, ipc_mask, maxio;
  uint32_t info[kInfoWords];
  uint32_t info_before[kInfoWords]; /* as the change found them */
  uint32_t info_cluster;
  bool info_dirty, active, restarted;
  uint32_t depth;
  efs_vnode *root;
  touched touch[8];
  uint32_t ntouch;
  int last_err;
};

extern zod2 g_z;
extern uint8_t g_pages[FS_BUFFER_SLOTS * kMaxPage];
extern uint32_t g_bitmap[FS_BUFFER_BITMAP_BYTES / 4];
extern uint8_t g_scratch[3 * kMaxPage];

extern efs_vops g_dir_ops, g_file_ops, g_link_ops, g_small_ops, g_dev_ops;

inline uint32_t now() { return fs_util_unix_seconds(); }
inline uint32_t group_of(efs_vnode *vp) {
  if (keyed(vp)) return 0;
  uint32_t g = ino(vp)->gid;
  return g <= FS_BUFFER_GROUPS ? g : 0;
}

// The info record and the transaction bracket (fs_zod2_txn.cpp).
int load(uint32_t c);
int write_info();
int read_info();
void set_info(uint32_t i, uint32_t v);
void note(efs_vnode *vp, bool fresh = false);
void begin();
int end(int err);
int alloc(uint32_t group, uint32_t *c);

// Inodes and the nodes made from them (fs_zod2_inode.cpp).
uint32_t inode_cluster(uint32_t n);
uint32_t inode_offset(uint32_t n);
int alloc_inode(uint32_t group, uint32_t *out);
int free_inode(uint32_t n);
int write_inode(efs_vnode *vp);
void set_ops(efs_vnode *vp);
void dirty(efs_vnode *vp);
efs_vnode *new_inode_node(uint16_t mode, uint32_t gid, uint32_t value, bool own = true);
extern int g_read_err;
efs_vnode *get_inode_node(uint32_t inum, int *err);
efs_vnode *get_keyed_node(uint8_t kind, const uint8_t *key, uint32_t klen, int *err);
int promote(efs_vnode *vp);

// Directory records and the directory operations (fs_zod2_dir.cpp).
int fetch(efs_vnode *vp, uint8_t *rec);
uint32_t data_at(uint8_t kind);
int store(efs_vnode *vp, const uint8_t *rec, uint32_t n);
int lookup(efs_nameidata *ndp);
int create(efs_nameidata *ndp, uint16_t mode);
int symlink(efs_nameidata *ndp, const char *text);
int link_op(efs_nameidata *ndp, efs_vnode *vp);
int mkdir_op(efs_nameidata *ndp, uint16_t mode);
int mknod_op(efs_nameidata *ndp, uint16_t mode, uint32_t devno);
int unlink_op(efs_nameidata *ndp);
int rmdir_op(efs_nameidata *ndp);
int rename_op(efs_nameidata *o, efs_nameidata *n);
int put_op(efs_vnode *dvp, uintptr_t ndp_, uintptr_t req_, uintptr_t);
void *opendir_op(efs_vnode *vp);
int readdir_op(efs_vnode *vp, void *h, efs_dirent *e);
int closedir_op(efs_vnode *, void *h);

// The block map of a file (fs_zod2_blockmap.cpp).
int bmap(efs_vnode *vp, uint32_t blk, bool grow, uint32_t *out, bool *fresh);
void truncate_zero(efs_vnode *vp);
int truncate_shrink(efs_vnode *vp, uint32_t len);
// 0, or the error of a write-back that failed.
int release_pass();

// File data and record-held small files (fs_zod2_data.cpp).
int write_blocks(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n);
int32_t file_read(efs_vnode *vp, uint32_t pos, void *out, uint32_t n);
int32_t file_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag);
int file_truncate(efs_vnode *vp, uint32_t len);
int32_t small_read(efs_vnode *vp, uint32_t pos, void *buf, uint32_t n);
int32_t small_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag);
int small_truncate(efs_vnode *vp, uint32_t len);
int small_get(efs_vnode *vp, uintptr_t buf, uintptr_t n, uintptr_t);

// Status, ownership, permissions, times and link text (fs_zod2_stat.cpp).
int getstat(efs_vnode *vp, efs_stat_type *st);
int statvfs(efs_vnode *, efs_statvfs_type *s);
int chmod_op(efs_vnode *vp, uint16_t mode);
int chown_op(efs_vnode *vp, int uid, int gid);
int utime_op(efs_vnode *vp, uintptr_t times, uintptr_t, uintptr_t);
int utime_item(efs_vnode *vp, uintptr_t times, uintptr_t a, uintptr_t b);
int readlink(efs_vnode *vp, char *buf, uint32_t size);

// The engine's group accounting and collection (fs_zod2_engine.cpp).
int set_reservation(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t);
int set_quota(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t);
int group_query(efs_vnode *, uintptr_t gid, uintptr_t rec, uintptr_t);
int device_info_op(efs_vnode *, uintptr_t rec, uintptr_t, uintptr_t);
int idle_collect(efs_vnode *, uintptr_t, uintptr_t, uintptr_t);
int scrub(efs_vnode *, uintptr_t, uintptr_t, uintptr_t);

// Mount, format and the node tables (fs_zod2.cpp).
int read_node(efs_fs_instance *, efs_vnode *vp, uint32_t inum);
int read_keyed(efs_fs_instance *, efs_vnode *vp, uint16_t mode, const void *key, uint32_t klen);

}  // namespace fs_zod2_impl

#endif
