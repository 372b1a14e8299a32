// ZOD2: the node operations of the EFS front end turned into inodes, directory
// records and data clusters. Every change runs in one transaction of the
// buffer cache, so a failure or a power cut leaves either all of it or none.
// Files of up to 128 bytes live whole in their directory record and move to
// an inode when they grow past it.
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

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kInodeSize = 128;
constexpr uint32_t kDirect = 13;
constexpr uint32_t kMaxPage = 2048;
constexpr uint32_t kInfoWords = 10;
constexpr uint32_t kFlushAt = 19;
constexpr uint32_t kLinkMax = 65535;
constexpr uint32_t kLinkTextMax = 107;
constexpr uint32_t kMaxDepthWalk = 4096;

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

zinode *ino(efs_vnode *vp) { return reinterpret_cast<zinode *>(vp->priv); }
zkeyed *kd(efs_vnode *vp) { return reinterpret_cast<zkeyed *>(vp->priv); }
bool keyed(const efs_vnode *vp) { return vp->inum == EFS_VNODE_NO_INODE; }
uint16_t type_of(const efs_vnode *vp) { return vp->mode & EFS_S_IFMT; }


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

zod2 g_z;
alignas(128) uint8_t g_pages[FS_BUFFER_SLOTS * kMaxPage];
alignas(128) uint32_t g_bitmap[FS_BUFFER_BITMAP_BYTES / 4];
alignas(128) uint8_t g_scratch[3 * kMaxPage];

efs_vops g_dir_ops, g_file_ops, g_link_ops, g_small_ops, g_dev_ops;

uint32_t now() { return fs_util_unix_seconds(); }
uint32_t group_of(efs_vnode *vp) {
  if (keyed(vp)) return 0;
  uint32_t g = ino(vp)->gid;
  return g <= FS_BUFFER_GROUPS ? g : 0;
}

// --- the info record and the transaction bracket ----------------------------

// Every page the file system reads (info record, inodes, pointer pages) is
// brought in by fs_buffer_load first: one it cannot read fails the change
// with -EFS_EIO, which is undone, rather than stopping the file system.
int load(uint32_t c) { return fs_buffer_load(g_z.B, c); }

int write_info() {
  if (int r = load(g_z.info_cluster)) return r;
  uint8_t *p = g_z.B->ops->get_write(g_z.B, g_z.info_cluster, 0, 0);
  for (uint32_t i = 0; i < kInfoWords; i++) fs_wr32(p + 4 * i, g_z.info[i]);
  g_z.B->ops->release(g_z.B, g_z.info_cluster);
  g_z.info_dirty = false;
  return 0;
}

int read_info() {
  if (int r = load(g_z.info_cluster)) return r;
  const uint8_t *p = g_z.B->ops->get_read(g_z.B, g_z.info_cluster);
  for (uint32_t i = 0; i < kInfoWords; i++) g_z.info[i] = fs_rd32(p + 4 * i);
  g_z.B->ops->release(g_z.B, g_z.info_cluster);
  return 0;
}

void set_info(uint32_t i, uint32_t v) {
  g_z.info[i] = v;
  g_z.info_dirty = true;
}

void note(efs_vnode *vp, bool fresh = false) {
  for (uint32_t i = 0; i < g_z.ntouch; i++)
    if (g_z.touch[i].vp == vp) return;
  if (g_z.ntouch >= 8) Z_FATAL(g_z.ntouch, 0, 1);
  touched &t = g_z.touch[g_z.ntouch++];
  t.vp = vp;
  t.fresh = fresh;
  t.key.klen = 0;
  if (keyed(vp)) t.key = *kd(vp);
  else t.inode = *ino(vp);
  t.mode = vp->mode;
}

void begin() {
  if (g_z.depth++ > 0) return;
  if (g_z.active) Z_FATAL(0, 0, 2);
  g_z.active = true;
  g_z.ntouch = 0;
  memcpy(g_z.info_before, g_z.info, sizeof g_z.info);
  g_z.B->ops->begin(g_z.B);
}

int write_inode(efs_vnode *vp);
void set_ops(efs_vnode *vp);
int read_node(efs_fs_instance *, efs_vnode *vp, uint32_t inum);
int read_keyed(efs_fs_instance *, efs_vnode *vp, uint16_t mode, const void *key, uint32_t len);
void release_pass();

int abort_change(int err) {
  g_z.depth = 0;
  g_z.active = false;
  g_z.info_dirty = false;
  g_z.B->ops->abort(g_z.B);
  if (read_info() != 0) memcpy(g_z.info, g_z.info_before, sizeof g_z.info);
  for (uint32_t i = 0; i < g_z.ntouch; i++) {
    touched &t = g_z.touch[i];
    efs_vnode *vp = t.vp;
    vp->dirty = 0;
    if (t.fresh) {
      // A node made by the failed change: its inode is free again.
      vp->inum = kNone - 1;
      vp->dev = 0xFFFF;
      efs_vnode_drop(vp);
    } else if (!keyed(vp) || t.key.klen) {
      int r;
      if (t.key.klen && keyed(vp)) r = read_keyed(&g_z.fs, vp, vp->mode, t.key.key, t.key.klen);
      else if (t.key.klen) {
        vp->inum = EFS_VNODE_NO_INODE;  // promoted in the failed change
        r = read_keyed(&g_z.fs, vp, EFS_S_IFITM, t.key.key, t.key.klen);
      } else {
        r = read_node(&g_z.fs, vp, vp->inum);
        if (r == -EFS_EIO) {
          // Its inode's page went bad since the node was read: it is put
          // back as the change found it.
          vp->mode = t.mode;
          *ino(vp) = t.inode;
          set_ops(vp);
          r = 0;
        }
      }
      if (r) Z_FATAL(vp->inum, r, 3);
    }
  }
  g_z.ntouch = 0;
  return err;
}

// Closes the change: err < 0 undoes all of it.
int end(int err) {
  if (err < 0) return abort_change(err);
  if (g_z.depth == 0) Z_FATAL(0, 0, 4);
  if (g_z.depth > 1) {
    g_z.depth--;
    return err;
  }
  for (uint32_t i = 0; i < g_z.ntouch; i++) {
    efs_vnode *vp = g_z.touch[i].vp;
    if (vp->dirty) {
      if (int r = write_inode(vp)) return abort_change(r);
      vp->dirty = 0;
    }
  }
  // The release below writes the record too, so it is written here first
  // when one is pending: its page is then known to be readable.
  if (g_z.info_dirty || (g_z.info[I_RELEASE] & 0xFF)) {
    if (int r = write_info()) return abort_change(r);
  }
  g_z.depth = 0;
  release_pass();
  g_z.B->ops->end(g_z.B);
  g_z.active = false;
  for (uint32_t i = 0; i < g_z.ntouch; i++)
    if (g_z.touch[i].fresh) efs_vnode_drop(g_z.touch[i].vp);
  g_z.ntouch = 0;
  return err;
}

int alloc(uint32_t group, uint32_t *c) { return g_z.B->ops->alloc(g_z.B, group, c); }

// --- inodes ------------------------------------------------------------------

uint32_t inode_cluster(uint32_t n) { return n >> g_z.ipc_shift; }
uint32_t inode_offset(uint32_t n) { return (n & g_z.ipc_mask) * kInodeSize; }

int alloc_inode(uint32_t group, uint32_t *out) {
  uint32_t n = g_z.info[I_FREE_INODES];
  if (n != kNone) {
    if (int r = load(inode_cluster(n))) return r;
    const uint8_t *p = g_z.B->ops->get_read(g_z.B, inode_cluster(n));
    uint32_t next = fs_rd32(p + inode_offset(n) + O_PTRS);
    g_z.B->ops->release(g_z.B, inode_cluster(n));
    set_info(I_FREE_INODES, next);
    *out = n;
    return 0;
  }
  n = g_z.info[I_NEXT_INODE];
  if (n != kNone) {
    set_info(I_NEXT_INODE, ((n + 1) & g_z.ipc_mask) ? n + 1 : kNone);
    *out = n;
    return 0;
  }
  uint32_t c;
  int r = alloc(0, &c);
  if (r && group) r = alloc(group, &c);
  if (r) return r;
  memset(g_z.B->ops->get_write(g_z.B, c, 1, 0), 0, g_z.P);
  g_z.B->ops->release(g_z.B, c);
  n = c << g_z.ipc_shift;
  set_info(I_NEXT_INODE, n + 1);
  *out = n;
  return 0;
}

int free_inode(uint32_t n) {
  if (int r = load(inode_cluster(n))) return r;
  uint8_t *p = g_z.B->ops->get_write(g_z.B, inode_cluster(n), 0, 0) + inode_offset(n);
  memset(p, 0, kInodeSize);
  fs_wr32(p + O_PTRS, g_z.info[I_FREE_INODES]);
  g_z.B->ops->release(g_z.B, inode_cluster(n));
  set_info(I_FREE_INODES, n);
  return 0;
}

int write_inode(efs_vnode *vp) {
  if (keyed(vp)) return 0;
  if (int r = load(inode_cluster(vp->inum))) return r;
  zinode *z = ino(vp);
  uint8_t *p = g_z.B->ops->get_write(g_z.B, inode_cluster(vp->inum), 0, 0) + inode_offset(vp->inum);
  fs_wr16(p + O_MODE, vp->mode);
  fs_wr16(p + O_NLINK, z->nlink);
  fs_wr32(p + O_SIZE, z->size);
  fs_wr16(p + O_UID, z->uid);
  fs_wr16(p + O_GID, z->gid);
  fs_wr32(p + O_BLOCKS, z->blocks);
  fs_wr32(p + O_MTIME, z->mtime);
  fs_wr32(p + O_CTIME, z->ctime);
  fs_wr32(p + O_ATIME, z->atime);
  for (uint32_t i = 0; i < 16; i++) fs_wr32(p + O_PTRS + 4 * i, z->ptr[i]);
  g_z.B->ops->release(g_z.B, inode_cluster(vp->inum));
  return 0;
}

void set_ops(efs_vnode *vp) {
  switch (type_of(vp)) {
  case EFS_S_IFDIR: vp->vops = &g_dir_ops; break;
  case EFS_S_IFREG: vp->vops = &g_file_ops; break;
  case EFS_S_IFLNK: vp->vops = &g_link_ops; break;
  default: vp->vops = &g_dev_ops; break;
  }
}

void dirty(efs_vnode *vp) {
  vp->dirty = 1;
  note(vp);
}

// --- directory records -------------------------------------------------------

const char *name_of(const efs_nameidata *ndp) { return ndp->next; }
uint32_t len_of(const efs_nameidata *ndp) { return (uint32_t)ndp->length; }

// A record-held node's record, by its key: the length, or -1002.
int fetch(efs_vnode *vp, uint8_t *rec) {
  uint32_t n = FS_NAME_VALUE_MAX + 1;
  int r = fs_db_lookup(&g_z.db, kd(vp)->key, kd(vp)->klen, rec, &n);
  if (r == -1036) Z_FATAL(n, 0, 5);
  return r ? r : (int)n;
}

uint32_t data_at(uint8_t kind) { return kind == 'N' ? 9 : 3; }

int store(efs_vnode *vp, const uint8_t *rec, uint32_t n) {
  int r = fs_db_replace(&g_z.db, kd(vp)->key, kd(vp)->klen, rec, n, 0);
  if (r == -1) Z_FATAL(kd(vp)->klen, n, 6);
  return r;
}

int link_name(efs_vnode *dir, const char *name, uint32_t len, efs_vnode *target) {
  zinode *z = ino(target);
  if (z->nlink + 1u > kLinkMax) return -EFS_ENOSPC;
  uint8_t rec[5] = {'i'};
  fs_wr32(rec + 1, target->inum);
  int is_long;
  int r = fs_name_insert(&g_z.db, dir->inum, name, len, rec, 5, group_of(dir), 0, &is_long);
  if (r == -1) return -EFS_EEXIST;
  if (r) return r;
  z->nlink++;
  ino(dir)->size++;
  ino(dir)->mtime = ino(dir)->ctime = now();
  dirty(target);
  dirty(dir);
  return 0;
}

int unlink_name(efs_vnode *dir, const char *name, uint32_t len) {
  int r = fs_name_remove(&g_z.db, dir->inum, name, len);
  if (r == -EFS_EIO) return r;
  if (r) Z_FATAL(dir->inum, len, 7);
  ino(dir)->size--;
  ino(dir)->mtime = ino(dir)->ctime = now();
  dirty(dir);
  return 0;
}

// --- the block map -----------------------------------------------------------

int ptr_at(uint32_t page, uint32_t i, uint32_t *v) {
  if (int r = load(page)) return r;
  *v = fs_rd32(g_z.B->ops->get_read(g_z.B, page) + 4 * i);
  g_z.B->ops->release(g_z.B, page);
  return 0;
}

int set_ptr(uint32_t page, uint32_t i, uint32_t v) {
  if (int r = load(page)) return r;
  fs_wr32(g_z.B->ops->get_write(g_z.B, page, 0, 0) + 4 * i, v);
  g_z.B->ops->release(g_z.B, page);
  return 0;
}

// The tree and index path of file block blk: the root slot and its depth.
bool locate(uint32_t blk, uint32_t *slot, uint32_t *depth, uint32_t *rel) {
  if (blk < kDirect) {
    *slot = blk;
    *depth = 0;
    *rel = 0;
    return true;
  }
  uint64_t b = blk - kDirect, span = g_z.ptrs;
  for (uint32_t d = 1; d <= 3; d++) {
    if (d == 3 && g_z.P >= 8192) return false;
    if (b < span) {
      *slot = kDirect + d - 1;
      *depth = d;
      *rel = (uint32_t)b;
      return true;
    }
    b -= span;
    span *= g_z.ptrs;
  }
  return false;
}

uint32_t index_at(uint32_t rel, uint32_t level) { return (rel >> (g_z.ptr_shift * (level - 1))) & (g_z.ptrs - 1); }

// A new page of a file's block map: data pages start zeroed, pointer pages
// with every pointer unset.
int new_page(efs_vnode *vp, bool data, uint32_t *c, bool *fresh) {
  int r = alloc(group_of(vp), c);
  if (r) return r;
  uint8_t *p = g_z.B->ops->get_write(g_z.B, *c, 1, 0);
  if (data) memset(p, 0, g_z.P);
  g_z.B->ops->release(g_z.B, *c);
  *fresh = data;
  ino(vp)->blocks++;
  dirty(vp);
  return 0;
}

// The cluster of file block blk; with grow, missing pages are allocated from
// the file's group (new pointer pages all 0xFF, new data pages zero).
int bmap(efs_vnode *vp, uint32_t blk, bool grow, uint32_t *out, bool *fresh) {
  zinode *z = ino(vp);
  uint32_t slot, depth, rel;
  *fresh = false;
  if (!locate(blk, &slot, &depth, &rel)) {
    if (grow) return -EFS_ENOSPC;
    *out = kNone;
    return 0;
  }
  uint32_t c = z->ptr[slot];
  if (c == kNone) {
    if (!grow) {
      *out = kNone;
      return 0;
    }
    int r = new_page(vp, depth == 0, &c, fresh);
    if (r) return r;
    z->ptr[slot] = c;
  }
  for (uint32_t level = depth; level >= 1; level--) {
    uint32_t i = index_at(rel, level), next;
    if (int r = ptr_at(c, i, &next)) return r;
    if (next == kNone) {
      if (!grow) {
        *out = kNone;
        return 0;
      }
      int r = new_page(vp, level == 1, &next, fresh);
      if (r == 0) r = set_ptr(c, i, next);
      if (r) return r;
    }
    c = next;
  }
  *out = c;
  return 0;
}

// Clusters in a tree whose root has the given depth (the root included).
int tree_count(uint32_t c, uint32_t depth, uint32_t *count) {
  *count = 1;
  if (depth == 0) return 0;
  for (uint32_t i = 0; i < g_z.ptrs; i++) {
    uint32_t child, n = 1;
    if (int r = ptr_at(c, i, &child)) return r;
    if (child == kNone) continue;
    if (depth > 1) {
      if (int r = tree_count(child, depth - 1, &n)) return r;
    }
    *count += n;
  }
  return 0;
}

int free_subtree(efs_vnode *vp, uint32_t c, uint32_t depth) {
  uint32_t g = group_of(vp);
  if (depth == 0) {
    g_z.B->ops->free(g_z.B, c, g);
    ino(vp)->blocks--;
    return 0;
  }
  uint32_t n;
  if (int r = tree_count(c, depth, &n)) return r;
  g_z.B->ops->free_tree(g_z.B, c, depth, n, g);
  ino(vp)->blocks -= n;
  return 0;
}

int keep_bounded(efs_vnode *vp) {
  if (g_z.B->ops->dirty_count(g_z.B) < kFlushAt) return 0;
  if (int r = write_inode(vp)) return r;
  vp->dirty = 0;
  note(vp);
  g_z.B->ops->flush_some(g_z.B);
  vp->dirty = 1;
  return 0;
}

// Frees every block at or beyond keep (relative to this page's first block).
int shrink_tree(efs_vnode *vp, uint32_t page, uint32_t depth, uint32_t keep) {
  uint64_t span = 1;
  for (uint32_t d = 1; d < depth; d++) span *= g_z.ptrs;
  for (uint32_t i = 0; i < g_z.ptrs; i++) {
    uint64_t first = i * span;
    if (first + span <= keep) continue;
    uint32_t child;
    int r = ptr_at(page, i, &child);
    if (r) return r;
    if (child == kNone) continue;
    if (first >= keep) {
      r = free_subtree(vp, child, depth - 1);
      if (r == 0) r = set_ptr(page, i, kNone);
    } else {
      r = shrink_tree(vp, child, depth - 1, (uint32_t)(keep - first));
    }
    if (r == 0) r = keep_bounded(vp);
    if (r) return r;
  }
  return 0;
}

// Truncation to 0: the direct clusters go at once, the indirect trees to the
// deferred release that runs as the change closes.
void truncate_zero(efs_vnode *vp) {
  zinode *z = ino(vp);
  uint32_t g = group_of(vp);
  for (uint32_t i = 0; i < kDirect; i++)
    if (z->ptr[i] != kNone) {
      g_z.B->ops->free(g_z.B, z->ptr[i], g);
      z->ptr[i] = kNone;
    }
  bool any = false;
  for (uint32_t s = 0; s < 3; s++)
    if (z->ptr[kDirect + s] != kNone) any = true;
  if (any) {
    if ((g_z.info[I_RELEASE] & 0xFF) != 0) Z_FATAL(g_z.info[I_RELEASE], vp->inum, 8);
    for (uint32_t s = 0; s < 3; s++) {
      set_info(I_PENDING + s, z->ptr[kDirect + s]);
      z->ptr[kDirect + s] = kNone;
    }
    set_info(I_RELEASE, 1u | g << 16);
  }
  z->blocks = 0;
  z->size = 0;
  dirty(vp);
}

int truncate_shrink(efs_vnode *vp, uint32_t len) {
  zinode *z = ino(vp);
  uint32_t keep = (uint32_t)(((uint64_t)len + g_z.P - 1) >> g_z.shift);
  for (uint32_t i = keep; i < kDirect; i++)
    if (z->ptr[i] != kNone) {
      free_subtree(vp, z->ptr[i], 0);
      z->ptr[i] = kNone;
    }
  uint64_t start = kDirect, span = g_z.ptrs;
  for (uint32_t d = 1; d <= 3; d++, start += span, span *= g_z.ptrs) {
    uint32_t &root = z->ptr[kDirect + d - 1];
    if (root == kNone) continue;
    int r = 0;
    if (keep <= start) {
      r = free_subtree(vp, root, d);
      if (r == 0) root = kNone;
    } else if (keep < start + span) {
      r = shrink_tree(vp, root, d, (uint32_t)(keep - start));
    }
    if (r == 0) r = keep_bounded(vp);
    if (r) return r;
  }
  // Bytes past the new end must read as zeros if the file grows again.
  if (len & (g_z.P - 1)) {
    uint32_t c;
    bool fresh;
    if (int r = bmap(vp, keep - 1, false, &c, &fresh)) return r;
    if (c != kNone) {
      // A page that cannot be read fails the truncation (the change is
      // undone), as it fails a write.
      if (int r = fs_buffer_load(g_z.B, c)) return r;
      uint32_t at = len & (g_z.P - 1);
      memset(g_z.B->ops->get_write(g_z.B, c, 0, 0) + at, 0, g_z.P - at);
      g_z.B->ops->release(g_z.B, c);
    }
  }
  z->size = len;
  dirty(vp);
  return 0;
}

// The deferred release: level by level, data clusters first, then each level
// of pointer pages, each level committed on its own so that a restart goes
// on where it stopped.
void release_at(uint32_t c, uint32_t depth, uint32_t target, uint32_t group, bool *released, bool *phase) {
  if (depth > target) {
    for (uint32_t i = 0; i < g_z.ptrs; i++) {
      uint32_t child;
      // A pointer page that cannot be read keeps what it points at: those
      // clusters stay in use, and nothing stored is freed by mistake.
      if (ptr_at(c, i, &child) != 0) return;
      if (child != kNone) release_at(child, depth - 1, target, group, released, phase);
    }
    return;
  }
  if (*phase && g_z.restarted) {
    // Part of this level may already be free on flash from before the cut:
    // those clusters were uncharged by the same partial commit that freed
    // them; the rest are still charged and are freed as usual.
    if (!fs_buffer_is_free(g_z.B, c)) g_z.B->ops->free(g_z.B, c, group);
  } else {
    g_z.B->ops->free(g_z.B, c, group);
  }
  *released = true;
  if (g_z.B->ops->flush_wanted(g_z.B)) {
    if (!*phase) {
      *phase = true;
      set_info(I_RELEASE, (g_z.info[I_RELEASE] & ~0xFF00u) | 0x100u);
      if (write_info()) Z_FATAL(g_z.info_cluster, 0, 33);  // written at this change's end already
    }
    g_z.B->ops->flush_some(g_z.B);
  }
}

void release_pass() {
  while (g_z.info[I_RELEASE] & 0xFF) {
    uint32_t st = g_z.info[I_RELEASE], level = st & 0xFF, group = (st >> 16) & 0xFF;
    bool phase = (st >> 8) & 1, released = false;
    for (uint32_t s = 0; s < 3; s++) {
      uint32_t root = g_z.info[I_PENDING + s];
      if (root != kNone && level - 1 <= s + 1) release_at(root, s + 1, level - 1, group, &released, &phase);
    }
    level = level >= 4 ? 0 : level + 1;
    set_info(I_RELEASE, level ? (level | group << 16) : 0);
    if (!level) {
      g_z.restarted = false;
      for (uint32_t s = 0; s < 3; s++) set_info(I_PENDING + s, kNone);
    }
    if (write_info()) Z_FATAL(g_z.info_cluster, 0, 34);  // written at this change's end already
    if (released && level) {
      g_z.B->ops->end(g_z.B);
      g_z.B->ops->begin(g_z.B);
    }
  }
}

// --- node construction ------------------------------------------------------

efs_vnode *new_inode_node(uint16_t mode, uint32_t gid, uint32_t value, bool own = true) {
  uint32_t n;
  g_z.last_err = alloc_inode(gid <= FS_BUFFER_GROUPS ? gid : 0, &n);
  if (g_z.last_err) return nullptr;
  efs_vnode *vp = efs_vnode_alloc();
  if (!vp) {
    g_z.last_err = -EFS_EMFILE;
    return nullptr;
  }
  vp->fs = &g_z.fs;
  vp->dev = g_z.fs.dev;
  vp->inum = n;
  vp->mode = mode;
  zinode *z = ino(vp);
  memset(z, 0, sizeof *z);
  for (uint32_t &p : z->ptr) p = kNone;
  if (type_of(vp) == EFS_S_IFCHR || type_of(vp) == EFS_S_IFBLK) z->ptr[0] = value;
  z->gid = (uint16_t)gid;
  z->mtime = z->ctime = z->atime = now();
  set_ops(vp);
  note(vp, own);
  vp->dirty = 1;
  return vp;
}

// The front end's lookups give no reason for a node they could not make:
// a page that could not be read is told apart as the read's own error.
int g_read_err;

efs_vnode *get_inode_node(uint32_t inum, int *err) {
  g_read_err = 0;
  efs_vnode *vp = efs_vnode_get(&g_z.fs, g_z.fs.dev, inum);
  if (!vp) *err = efs_vnode_in_use() >= EFS_VNODE_POOL ? -EFS_EMFILE : g_read_err ? g_read_err : -EFS_ENOCARD;
  return vp;
}

efs_vnode *get_keyed_node(uint8_t kind, const uint8_t *key, uint32_t klen, int *err) {
  g_read_err = 0;
  efs_vnode *vp =
      efs_vnode_get_keyed(&g_z.fs, g_z.fs.dev, kind == 's' ? EFS_S_IFLNK : EFS_S_IFITM, key, klen);
  if (!vp) *err = efs_vnode_in_use() >= EFS_VNODE_POOL ? -EFS_EMFILE : g_read_err ? g_read_err : -EFS_ENOENT;
  return vp;
}

// Moves a record-held file to an inode, its data into clusters.
int write_blocks(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n);

int promote(efs_vnode *vp) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len == -EFS_EIO) return len;
  if (len < 0) Z_FATAL(vp->inum, len, 9);
  uint8_t kind = rec[0];
  if (kind != 'N' && kind != 'n') Z_FATAL(kind, len, 10);
  uint32_t at = data_at(kind), t = kind == 'N' ? fs_rd32(rec + 5) : now();
  zkeyed key = *kd(vp);
  note(vp);
  uint32_t n;
  int r = alloc_inode(0, &n);
  if (r) return r;
  vp->inum = n;
  vp->mode = (uint16_t)(EFS_S_IFREG | (fs_rd16(rec + 1) & 0xFFF));
  zinode *z = ino(vp);
  memset(z, 0, sizeof *z);
  for (uint32_t &p : z->ptr) p = kNone;
  z->nlink = 1;
  z->mtime = z->ctime = z->atime = t;
  set_ops(vp);
  vp->dirty = 1;
  r = write_blocks(vp, 0, rec + at, (uint32_t)len - at);
  if (r < 0) return r;
  uint8_t irec[5] = {'i'};
  fs_wr32(irec + 1, n);
  r = fs_db_replace(&g_z.db, key.key, key.klen, irec, 5, 0);
  if (r == -1) Z_FATAL(key.klen, 0, 11);
  return r;
}

// --- file data -----------------------------------------------------------------

int write_blocks(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n) {
  zinode *z = ino(vp);
  uint32_t done = 0;
  while (done < n) {
    uint32_t p = pos + done, blk = p >> g_z.shift, off = p & (g_z.P - 1);
    uint32_t k = g_z.P - off < n - done ? g_z.P - off : n - done;
    uint32_t c;
    bool fresh;
    int r = bmap(vp, blk, true, &c, &fresh);
    if (r) return r;
    // The bytes around the written ones are kept: a page that cannot be
    // read fails the write rather than the file system.
    if (!fresh && (r = fs_buffer_load(g_z.B, c)) != 0) return r;
    memcpy(g_z.B->ops->get_write(g_z.B, c, 0, 0) + off, buf + done, k);
    g_z.B->ops->release(g_z.B, c);
    done += k;
  }
  if (pos + n > z->size) z->size = pos + n;
  dirty(vp);
  return (int)n;
}

int32_t file_read(efs_vnode *vp, uint32_t pos, void *out, uint32_t n) {
  zinode *z = ino(vp);
  if (pos >= z->size) return 0;
  if (n > z->size - pos) n = z->size - pos;
  if (n > g_z.maxio) n = g_z.maxio;
  uint8_t *buf = (uint8_t *)out;
  uint32_t done = 0;
  while (done < n) {
    uint32_t p = pos + done, blk = p >> g_z.shift, off = p & (g_z.P - 1);
    uint32_t k = g_z.P - off < n - done ? g_z.P - off : n - done;
    uint32_t c;
    bool fresh;
    if (int r = bmap(vp, blk, false, &c, &fresh)) return done ? (int32_t)done : r;
    if (c == kNone) {
      memset(buf + done, 0, k);
    } else {
      // A data page that cannot be read is this file's I/O error: the
      // bytes before it are returned first, as a short read.
      if (int r = fs_buffer_load(g_z.B, c)) return done ? (int32_t)done : r;
      memcpy(buf + done, g_z.B->ops->get_read(g_z.B, c) + off, k);
      g_z.B->ops->release(g_z.B, c);
    }
    done += k;
  }
  return (int32_t)n;
}

uint32_t clamp_io(uint32_t pos, uint32_t n) {
  if (n > g_z.maxio) n = g_z.maxio;
  if (n > 0xFFFFFFFFu - pos) n = 0xFFFFFFFFu - pos;
  return n;
}

int32_t file_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag) {
  if (oflag & EFS_O_APPEND) pos = ino(vp)->size;
  n = clamp_io(pos, n);
  if (n == 0) return 0;
  begin();
  note(vp);
  int r = write_blocks(vp, pos, (const uint8_t *)buf, n);
  if (r >= 0) {
    ino(vp)->mtime = ino(vp)->ctime = now();
    dirty(vp);
  }
  return end(r);
}

int file_truncate(efs_vnode *vp, uint32_t len) {
  if (type_of(vp) != EFS_S_IFREG) Z_FATAL(vp->inum, vp->mode, 12);
  begin();
  note(vp);
  zinode *z = ino(vp);
  int r = 0;
  if (len == 0) truncate_zero(vp);
  else if (len < z->size) r = truncate_shrink(vp, len);
  else z->size = len;
  if (r) return end(r);
  z->mtime = z->ctime = now();
  dirty(vp);
  return end(0);
}

// --- record-held small files ---------------------------------------------------

int32_t small_read(efs_vnode *vp, uint32_t pos, void *buf, uint32_t n) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  if (pos >= size) return 0;
  if (n > size - pos) n = size - pos;
  memcpy(buf, rec + at + pos, n);
  return (int32_t)n;
}

// Rewrites the data of a record-held file, zero-filling any gap.
int small_rewrite(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n, uint32_t new_size) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  if (new_size > size) memset(rec + at + size, 0, new_size - size);
  if (buf) memcpy(rec + at + pos, buf, n);
  if (rec[0] == 'N') fs_wr32(rec + 5, now());
  return store(vp, rec, at + new_size);
}

int small_size(efs_vnode *vp, uint32_t *size) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len == -EFS_EIO) return len;
  if (len < 0) Z_FATAL(len, 0, 13);
  *size = (uint32_t)len - data_at(rec[0]);
  return 0;
}

int32_t small_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag) {
  uint32_t size;
  if (int r = small_size(vp, &size)) return r;
  if (oflag & EFS_O_APPEND) pos = size;
  n = clamp_io(pos, n);
  if (n == 0) return 0;
  begin();
  note(vp);
  uint64_t end_at = (uint64_t)pos + n;
  int r;
  if (end_at <= FS_ZOD2_SMALL_MAX) {
    r = small_rewrite(vp, pos, (const uint8_t *)buf, n, end_at > size ? (uint32_t)end_at : size);
    if (r == 0) r = (int)n;
  } else {
    r = promote(vp);
    if (r == 0) r = write_blocks(vp, pos, (const uint8_t *)buf, n);
    if (r >= 0) ino(vp)->mtime = ino(vp)->ctime = now();
  }
  return end(r);
}

int small_truncate(efs_vnode *vp, uint32_t len) {
  begin();
  note(vp);
  int r;
  if (len <= FS_ZOD2_SMALL_MAX) {
    r = small_rewrite(vp, 0, nullptr, 0, len);
  } else {
    r = promote(vp);
    if (r == 0) {
      ino(vp)->size = len;
      ino(vp)->mtime = ino(vp)->ctime = now();
      dirty(vp);
    }
  }
  return end(r);
}

int small_get(efs_vnode *vp, uintptr_t buf, uintptr_t n, uintptr_t) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  if (n != size) return -EFS_ESIZE;
  memcpy((void *)buf, rec + at, size);
  return (int)size;
}

// --- status ----------------------------------------------------------------------

int getstat(efs_vnode *vp, efs_stat_type *st) {
  st->st_dev = vp->dev;
  st->st_ino = vp->inum;
  st->st_blksize = g_z.P;
  if (!keyed(vp)) {
    zinode *z = ino(vp);
    st->st_mode = vp->mode;
    st->st_nlink = z->nlink;
    st->st_size = z->size;
    st->st_blocks = z->blocks;
    st->st_atime_sec = z->atime;
    st->st_mtime_sec = z->mtime;
    st->st_ctime_sec = z->ctime;
    if (type_of(vp) == EFS_S_IFCHR || type_of(vp) == EFS_S_IFBLK) st->st_rdev = z->ptr[0];
    st->st_uid = z->uid;
    st->st_gid = z->gid;
    return 0;
  }
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  switch (rec[0]) {
  case 'N': {
    uint32_t t = fs_rd32(rec + 5);
    st->st_mode = (uint16_t)(EFS_S_IFREG | (fs_rd16(rec + 1) & 0xFFF));
    st->st_nlink = 1;
    st->st_size = (uint32_t)len - 9;
    st->st_blocks = (st->st_size + g_z.P - 1) >> g_z.shift;
    st->st_atime_sec = st->st_mtime_sec = st->st_ctime_sec = t;
    break;
  }
  case 'n':
    st->st_mode = (uint16_t)(EFS_S_IFITM | (fs_rd16(rec + 1) & 0xFFF));
    st->st_size = (uint32_t)len - 3;
    break;
  case 's':
    st->st_mode = vp->mode;
    st->st_nlink = 1;
    st->st_size = (uint32_t)len - 1;
    break;
  default: Z_FATAL(rec[0], len, 14);
  }
  return 0;
}

int statvfs(efs_vnode *, efs_statvfs_type *s) {
  uint32_t total = g_z.B->ops->cluster_count(g_z.B), used = g_z.B->ops->committed(g_z.B);
  *s = efs_statvfs_type{};
  s->f_bsize = g_z.P;
  s->f_blocks = total;
  s->f_bfree = s->f_bavail = used < total ? total - used : 0;
  s->f_files = 0;
  s->f_ffree = s->f_favail = 0x1000000;
  s->f_namemax = 256;
  s->f_maxwrite = g_z.maxio;
  s->f_balloc = g_z.B->ops->get_info(g_z.B, FS_INFO_USED);
  s->f_hardalloc = kNone;
  s->f_pathmax = 256;
  s->f_is_case_sensitive = s->f_is_case_preserving = 1;
  s->f_max_file_size = kNone;
  s->f_max_file_size_unit = 1;
  s->f_max_open_files = 10;
  s->f_name_rule = s->f_name_encoding = 1;
  return 0;
}

int chmod_op(efs_vnode *vp, uint16_t mode) {
  if (mode >= 0x1000) return -EFS_EINVAL;
  if (keyed(vp)) {
    if (kd(vp)->kind == 's') return -EFS_EINVAL;
    uint8_t rec[FS_NAME_VALUE_MAX + 1];
    int len = fetch(vp, rec);
    if (len < 0) return len;
    if ((fs_rd16(rec + 1) & 0xFFF) == mode) return 0;
    fs_wr16(rec + 1, (uint16_t)((fs_rd16(rec + 1) & 0xF000) | mode));
    begin();
    note(vp);
    int r = store(vp, rec, (uint32_t)len);
    if (r == 0) vp->mode = (uint16_t)(type_of(vp) | mode);
    return end(r);
  }
  if ((vp->mode & 0xFFF) == mode) return 0;
  begin();
  vp->mode = (uint16_t)(type_of(vp) | mode);
  ino(vp)->ctime = now();
  dirty(vp);
  return end(0);
}

int chown_op(efs_vnode *vp, int uid, int gid) {
  if (keyed(vp)) {
    if ((uid == -1 || uid == 0) && (gid == -1 || gid == 0)) return 0;
    if (kd(vp)->kind == 's') return -EFS_EINVAL;
    begin();
    note(vp);
    int r = promote(vp);
    if (r) return end(r);
    end(0);
  }
  zinode *z = ino(vp);
  uint16_t nu = uid == -1 ? z->uid : (uint16_t)uid, ng = gid == -1 ? z->gid : (uint16_t)gid;
  if (nu == z->uid && ng == z->gid) return 0;
  begin();
  note(vp);
  int r = 0;
  if (type_of(vp) == EFS_S_IFREG) {
    uint32_t from = group_of(vp), to = ng <= FS_BUFFER_GROUPS ? ng : 0;
    r = g_z.B->ops->move_group(g_z.B, from, to, z->blocks);
  }
  if (r == 0) {
    z->uid = nu;
    z->gid = ng;
    z->ctime = now();
    dirty(vp);
  }
  return end(r);
}

// The times record of the utime slots (the library calls' efs_utimbuf).
struct utime_times {
  uint32_t actime, modtime;
};

int utime_op(efs_vnode *vp, uintptr_t times, uintptr_t, uintptr_t) {
  const utime_times *t = (const utime_times *)times;
  uint32_t n = now();
  begin();
  note(vp);
  int r = 0;
  if (keyed(vp)) r = promote(vp);
  if (r == 0) {
    zinode *z = ino(vp);
    z->atime = t ? t->actime : n;
    z->mtime = t ? t->modtime : n;
    z->ctime = n;
    dirty(vp);
  }
  return end(r);
}

// The item form of utime: a record-held node keeps its record and takes the
// modification time as the record's time.
int utime_item(efs_vnode *vp, uintptr_t times, uintptr_t a, uintptr_t b) {
  if (!keyed(vp)) return utime_op(vp, times, a, b);
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  if (rec[0] != 'N') return 0;
  const utime_times *t = (const utime_times *)times;
  fs_wr32(rec + 5, t ? t->modtime : now());
  begin();
  note(vp);
  return end(store(vp, rec, (uint32_t)len));
}

int readlink(efs_vnode *vp, char *buf, uint32_t size) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t n = (uint32_t)len - 1 < size ? (uint32_t)len - 1 : size;
  memcpy(buf, rec + 1, n);
  return (int)n;
}

// --- directories -------------------------------------------------------------------

int lookup(efs_nameidata *ndp) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fs_name_lookup(&g_z.db, ndp->dvp->inum, name_of(ndp), len_of(ndp), rec);
  if (len == -EFS_EIO) return len;
  if (len < 0) return -EFS_ENOENT;
  int err = 0;
  switch (rec[0]) {
  case 'i':
    if (len != 5) Z_FATAL(len, ndp->dvp->inum, 15);
    ndp->vp = get_inode_node(fs_rd32(rec + 1), &err);
    break;
  case 'n':
  case 'N':
  case 's': {
    uint8_t key[FS_DB_MAX_KEY];
    int is_long;
    uint32_t klen = fs_name_key(ndp->dvp->inum, name_of(ndp), len_of(ndp), key, &is_long);
    ndp->vp = get_keyed_node(rec[0], key, klen, &err);
    break;
  }
  default: return -EFS_ENOENT;
  }
  return ndp->vp ? 0 : err;
}

int new_record(efs_nameidata *ndp, const uint8_t *rec, uint32_t n, bool want_node) {
  efs_vnode *dvp = ndp->dvp;
  begin();
  int is_long;
  int r = fs_name_insert(&g_z.db, dvp->inum, name_of(ndp), len_of(ndp), rec, n, group_of(dvp), 0, &is_long);
  if (r == -1) r = -EFS_EEXIST;
  if (r == 0) {
    ino(dvp)->size++;
    ino(dvp)->mtime = ino(dvp)->ctime = now();
    dirty(dvp);
  }
  r = end(r);
  if (r || !want_node) return r;
  uint8_t key[FS_DB_MAX_KEY];
  uint32_t klen = fs_name_key(dvp->inum, name_of(ndp), len_of(ndp), key, &is_long);
  int err = 0;
  ndp->vp = get_keyed_node(rec[0], key, klen, &err);
  return ndp->vp ? 0 : err;
}

int create(efs_nameidata *ndp, uint16_t mode) {
  uint8_t rec[9] = {'N'};
  fs_wr16(rec + 1, mode & 0xFFF);
  fs_wr32(rec + 5, now());
  return new_record(ndp, rec, sizeof rec, true);
}

int symlink(efs_nameidata *ndp, const char *text) {
  uint32_t n = (uint32_t)strlen(text);
  if (n > kLinkTextMax) return -EFS_ENAMETOOLONG;
  uint8_t rec[1 + kLinkTextMax] = {'s'};
  memcpy(rec + 1, text, n);
  return new_record(ndp, rec, 1 + n, false);
}

int link_op(efs_nameidata *ndp, efs_vnode *vp) {
  if (keyed(vp)) return -EFS_EPERM;
  begin();
  return end(link_name(ndp->dvp, name_of(ndp), len_of(ndp), vp));
}

int mkdir_op(efs_nameidata *ndp, uint16_t mode) {
  efs_vnode *dvp = ndp->dvp;
  begin();
  efs_vnode *vp = new_inode_node((uint16_t)(EFS_S_IFDIR | (mode & 0xFFF)), ino(dvp)->gid, 0);
  if (!vp) return end(g_z.last_err);
  int r = link_name(vp, ".", 1, vp);
  if (r == 0) r = link_name(vp, "..", 2, dvp);
  if (r == 0) r = link_name(dvp, name_of(ndp), len_of(ndp), vp);
  return end(r);
}

int mknod_op(efs_nameidata *ndp, uint16_t mode, uint32_t devno) {
  uint16_t t = mode & EFS_S_IFMT;
  if (t != EFS_S_IFIFO && t != EFS_S_IFCHR && t != EFS_S_IFBLK && t != EFS_S_IFSOCK) return -EFS_EINVAL;
  begin();
  efs_vnode *vp = new_inode_node(mode, ino(ndp->dvp)->gid, devno);
  if (!vp) return end(g_z.last_err);
  return end(link_name(ndp->dvp, name_of(ndp), len_of(ndp), vp));
}

// Drops one name of a node with an inode; the last one frees the inode.
int drop_link(efs_vnode *vp) {
  zinode *z = ino(vp);
  if (z->nlink == 0) Z_FATAL(vp->inum, 0, 16);
  note(vp);
  if (--z->nlink > 0) {
    z->ctime = now();
    dirty(vp);
    return 0;
  }
  if (type_of(vp) == EFS_S_IFREG) truncate_zero(vp);
  if (int r = free_inode(vp->inum)) return r;
  vp->dirty = 0;  // the inode slot is on the free list now
  return 0;
}

int remove_entry(efs_vnode *dvp, const char *name, uint32_t len, efs_vnode *vp) {
  int r = unlink_name(dvp, name, len);
  if (r == 0 && !keyed(vp)) r = drop_link(vp);
  return r;
}

// Only an unreadable node may fail the removal of a name that is there.
int remove_name(uint32_t dir, const char *name, uint32_t len, uint32_t line) {
  int r = fs_name_remove(&g_z.db, dir, name, len);
  if (r != 0 && r != -EFS_EIO) Z_FATAL(dir, r, line);
  return r;
}

int remove_dir(efs_vnode *dvp, const char *name, uint32_t len, efs_vnode *vp) {
  if (int r = remove_name(vp->inum, "..", 2, 17)) return r;
  if (ino(dvp)->nlink == 0) Z_FATAL(dvp->inum, 0, 18);
  ino(dvp)->nlink--;
  dirty(dvp);
  if (int r = remove_name(vp->inum, ".", 1, 19)) return r;
  ino(vp)->nlink--;
  note(vp);
  return remove_entry(dvp, name, len, vp);
}

int unlink_op(efs_nameidata *ndp) {
  if (!ndp->vp) return -EFS_ENOENT;
  begin();
  note(ndp->vp);
  return end(remove_entry(ndp->dvp, name_of(ndp), len_of(ndp), ndp->vp));
}

int rmdir_op(efs_nameidata *ndp) {
  efs_vnode *vp = ndp->vp;
  if (!vp) return -EFS_ENOENT;
  if (type_of(vp) != EFS_S_IFDIR) return -EFS_ENOTDIR;
  if (ino(vp)->size != 2) return -EFS_ENOTEMPTY;
  if (vp->ref > 1) return -EFS_ETXTBSY;
  begin();
  return end(remove_dir(ndp->dvp, name_of(ndp), len_of(ndp), vp));
}

// 1 when dir is node or lies below it, 0 when not, or -EFS_EIO.
int inside(uint32_t dir, uint32_t node) {
  for (uint32_t steps = 0; steps < kMaxDepthWalk; steps++) {
    if (dir == node) return 1;
    if (dir == g_z.root->inum) return 0;
    uint8_t rec[FS_NAME_VALUE_MAX + 1];
    int len = fs_name_lookup(&g_z.db, dir, "..", 2, rec);
    if (len == -EFS_EIO) return len;
    if (len != 5 || rec[0] != 'i') Z_FATAL(dir, len, 20);
    dir = fs_rd32(rec + 1);
  }
  Z_FATAL(dir, node, 21);
}

int rename_op(efs_nameidata *o, efs_nameidata *n) {
  efs_vnode *ov = o->vp, *nv = n->vp;
  if (ov == nv) return 0;
  if (!ov) return -EFS_EINVAL;
  uint16_t t = type_of(ov);
  if (t != EFS_S_IFDIR && t != EFS_S_IFREG && t != EFS_S_IFITM && t != EFS_S_IFLNK) return -EFS_EINVAL;
  if (t == EFS_S_IFDIR) {
    if (nv && type_of(nv) != EFS_S_IFDIR) return -EFS_ENOTDIR;
    int in = inside(n->dvp->inum, ov->inum);
    if (in < 0) return in;
    if (in) return -EFS_EINVAL;
    if (nv && ino(nv)->size != 2) return -EFS_ENOTEMPTY;
    if (nv && nv->ref > 1) return -EFS_ETXTBSY;
  } else if (nv && type_of(nv) == EFS_S_IFDIR) {
    return -EFS_EISDIR;
  }
  begin();
  note(ov);
  if (nv) {
    note(nv);
    int r = type_of(nv) == EFS_S_IFDIR ? remove_dir(n->dvp, name_of(n), len_of(n), nv)
                                       : remove_entry(n->dvp, name_of(n), len_of(n), nv);
    if (r) return end(r);
  }
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len;
  if (keyed(ov)) {
    len = fetch(ov, rec);
    if (len == -EFS_EIO) return end(len);
    if (len < 0) Z_FATAL(len, 0, 22);
  } else {
    rec[0] = 'i';
    fs_wr32(rec + 1, ov->inum);
    len = 5;
  }
  int is_long;
  int r = fs_name_insert(&g_z.db, n->dvp->inum, name_of(n), len_of(n), rec, (uint32_t)len, group_of(n->dvp), 0,
                         &is_long);
  if (r == -1) Z_FATAL(n->dvp->inum, 0, 23);
  if (r) return end(r);
  ino(n->dvp)->size++;
  ino(n->dvp)->mtime = ino(n->dvp)->ctime = now();
  dirty(n->dvp);
  if (t == EFS_S_IFDIR && o->dvp != n->dvp) {
    uint8_t up[5] = {'i'};
    fs_wr32(up + 1, n->dvp->inum);
    r = fs_name_insert(&g_z.db, ov->inum, "..", 2, up, 5, group_of(ov), 1, &is_long);
    if (r) return end(r);
    ino(o->dvp)->nlink--;
    ino(n->dvp)->nlink++;
    dirty(o->dvp);
  }
  if ((r = unlink_name(o->dvp, name_of(o), len_of(o))) != 0) return end(r);
  if (keyed(ov)) {
    zkeyed *k = kd(ov);
    k->klen = (uint8_t)fs_name_key(n->dvp->inum, name_of(n), len_of(n), k->key, &is_long);
  } else {
    ino(ov)->ctime = now();
    dirty(ov);
  }
  return end(0);
}

// An item file, whole in its "n" record; writing the same bytes and mode
// again leaves the flash alone.
int put_op(efs_vnode *dvp, uintptr_t ndp_, uintptr_t req_, uintptr_t) {
  const efs_nameidata *ndp = (const efs_nameidata *)ndp_;
  const efs_put_request *req = (const efs_put_request *)req_;
  if (req->length > FS_ZOD2_SMALL_MAX) return -EFS_ESIZE;
  uint8_t old[FS_NAME_VALUE_MAX + 1];
  int len = fs_name_lookup(&g_z.db, dvp->inum, name_of(ndp), len_of(ndp), old);
  if (len == -EFS_EIO) return len;
  uint8_t rec[3 + FS_ZOD2_SMALL_MAX] = {'n'};
  fs_wr16(rec + 1, req->mode & 0xFFF);
  memcpy(rec + 3, req->data, req->length);
  if (len >= 0) {
    if (old[0] != 'n' && old[0] != 'N') return -EFS_EEXIST;
    if ((uint32_t)len == 3 + req->length && memcmp(old, rec, (size_t)len) == 0) return 0;
  }
  begin();
  int is_long;
  int r = fs_name_insert(&g_z.db, dvp->inum, name_of(ndp), len_of(ndp), rec, 3 + req->length, group_of(dvp),
                         len >= 0, &is_long);
  if (r == 0 && len < 0) {
    ino(dvp)->size++;
    ino(dvp)->mtime = ino(dvp)->ctime = now();
    dirty(dvp);
  }
  return end(r);
}

void *opendir_op(efs_vnode *vp) {
  int it = fs_name_iter_open(&g_z.db, vp->inum);
  return it < 0 ? nullptr : (void *)(uintptr_t)(it + 1);
}

int readdir_op(efs_vnode *vp, void *h, efs_dirent *e) {
  uint8_t val[FS_NAME_VALUE_MAX + 1];
  uint32_t vlen;
  int r = fs_name_read(&g_z.db, (int)(uintptr_t)h - 1, vp->inum, e->d_name, val, &vlen);
  return r == FS_DB_END ? -EFS_EEOF : r;
}

int closedir_op(efs_vnode *, void *h) {
  fs_db_iter_close(&g_z.db, (int)(uintptr_t)h - 1);
  return 0;
}

// --- the engine's group accounting and collection --------------------------------

int set_reservation(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t) {
  begin();
  return end(g_z.B->ops->set_reservation(g_z.B, (uint32_t)gid, (uint32_t)bytes));
}
int set_quota(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t) {
  begin();
  return end(g_z.B->ops->set_quota(g_z.B, (uint32_t)gid, (uint32_t)bytes));
}
// The record of the group query (the library calls' efs_group_info).
struct group_info {
  uint32_t quota, reservation, used;
};
int group_query(efs_vnode *, uintptr_t gid, uintptr_t rec, uintptr_t) {
  group_info *g = (group_info *)rec;
  return g_z.B->ops->get_group(g_z.B, (uint32_t)gid, &g->quota, &g->reservation, &g->used);
}
// The record of the device information slot (the task's efs_device_info_type).
struct device_info {
  uint32_t maker_id, device_id, block_count, pages_per_block, page_size, total_page_size;
  uint32_t kind;
  uint32_t sub_pages, device_page_size; /* of the file system's device record */
  char name[257];
};

int device_info_op(efs_vnode *, uintptr_t rec, uintptr_t, uintptr_t) {
  device_info *d = (device_info *)rec;
  fs_device_t dev = g_z.dev;
  static constexpr int8_t kKind[10] = {2, 2, 1, -1, 3, 5, 4, 6, -1, 0};
  if (dev->type >= 10 || kKind[dev->type] < 0) Z_FATAL(dev->type, 0, 32);
  *d = device_info{};
  auto word = [dev](uint32_t (*op)(fs_device_t)) { return op ? op(dev) : 0u; };
  d->maker_id = word(dev->ops.device_maker_id);
  d->device_id = word(dev->ops.device_id);
  d->block_count = word(dev->ops.block_count);
  d->pages_per_block = word(dev->ops.pages_per_block);
  d->page_size = word(dev->ops.page_size);
  d->total_page_size = word(dev->ops.total_page_size);
  d->kind = (uint32_t)kKind[dev->type];
  d->sub_pages = dev->sub_pages;
  d->device_page_size = dev->device_page_size;
  const char *name = dev->ops.device_name ? dev->ops.device_name(dev) : nullptr;
  if (name) strncpy(d->name, name, sizeof d->name - 1);
  return 0;
}

int idle_collect(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return g_z.B->ops->gc_idle(g_z.B); }
int scrub(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return g_z.B->ops->scrub(g_z.B); }

void fill_tables() {
  efs_vops *all[] = {&g_dir_ops, &g_file_ops, &g_link_ops, &g_small_ops, &g_dev_ops};
  for (efs_vops *o : all) {
    efs_vops_defaults(o);
    o->getstat = getstat;
    o->statvfs = statvfs;
    o->chmod = chmod_op;
    o->chown = chown_op;
    EFS_SLOT(o, EFS_SLOT_SET_RESERVATION) = set_reservation;
    EFS_SLOT(o, EFS_SLOT_SET_QUOTA) = set_quota;
    EFS_SLOT(o, EFS_SLOT_GROUP_INFO) = group_query;
    EFS_SLOT(o, EFS_SLOT_IDLE_COLLECT) = idle_collect;
    EFS_SLOT(o, EFS_SLOT_SCRUB) = scrub;
    EFS_SLOT(o, EFS_SLOT_UTIME) = utime_op;
    EFS_SLOT(o, EFS_SLOT_UTIME_ITEM) = utime_item;
    EFS_SLOT(o, EFS_SLOT_DEVICE_INFO) = device_info_op;
  }
  g_dir_ops.lookup = lookup;
  g_dir_ops.create = create;
  g_dir_ops.link = link_op;
  g_dir_ops.unlink = unlink_op;
  g_dir_ops.mkdir = mkdir_op;
  g_dir_ops.rmdir = rmdir_op;
  g_dir_ops.opendir = opendir_op;
  g_dir_ops.readdir = readdir_op;
  g_dir_ops.closedir = closedir_op;
  g_dir_ops.rename = rename_op;
  g_dir_ops.symlink = symlink;
  g_dir_ops.mknod = mknod_op;
  g_dir_ops.put = put_op;
  g_file_ops.read = file_read;
  g_file_ops.write = file_write;
  g_file_ops.truncate = file_truncate;
  g_link_ops.readlink = readlink;
  g_link_ops.chmod = chmod_op;
  g_small_ops.read = small_read;
  g_small_ops.write = small_write;
  g_small_ops.truncate = small_truncate;
  g_small_ops.get = small_get;
}

// --- mount operations ----------------------------------------------------------------

int read_node(efs_fs_instance *, efs_vnode *vp, uint32_t inum) {
  if (inode_cluster(inum) >= g_z.B->ops->cluster_count(g_z.B)) return -EFS_ENOCARD;
  if (int r = load(inode_cluster(inum))) return g_read_err = r;
  const uint8_t *p = g_z.B->ops->get_read(g_z.B, inode_cluster(inum)) + inode_offset(inum);
  uint16_t mode = fs_rd16(p + O_MODE);
  zinode z{};
  z.nlink = fs_rd16(p + O_NLINK);
  z.size = fs_rd32(p + O_SIZE);
  z.uid = fs_rd16(p + O_UID);
  z.gid = fs_rd16(p + O_GID);
  z.blocks = fs_rd32(p + O_BLOCKS);
  z.mtime = fs_rd32(p + O_MTIME);
  z.ctime = fs_rd32(p + O_CTIME);
  z.atime = fs_rd32(p + O_ATIME);
  for (uint32_t i = 0; i < 16; i++) z.ptr[i] = fs_rd32(p + O_PTRS + 4 * i);
  g_z.B->ops->release(g_z.B, inode_cluster(inum));
  if (mode == 0) return -EFS_ENOCARD;
  vp->inum = inum;
  vp->mode = mode;
  *ino(vp) = z;
  set_ops(vp);
  return 0;
}

int read_keyed(efs_fs_instance *, efs_vnode *vp, uint16_t mode, const void *key, uint32_t klen) {
  uint16_t t = mode & EFS_S_IFMT;
  if (t == EFS_S_IFCHR || t == EFS_S_IFBLK) Z_FATAL(mode, klen, 24);
  if (t != EFS_S_IFITM && t != EFS_S_IFLNK) return -EFS_EINVAL;
  if (klen > EFS_VNODE_MAX_KEY) return -EFS_EINVAL;
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  uint32_t n = sizeof rec;
  int r = fs_db_lookup(&g_z.db, key, klen, rec, &n);
  if (r == -EFS_EIO) return g_read_err = r;
  if (r != 0 || n == 0) return -EFS_ENOENT;
  bool link = rec[0] == 's';
  if (link != (t == EFS_S_IFLNK) || (!link && rec[0] != 'N' && rec[0] != 'n')) return -EFS_EINVAL;
  zkeyed *k = kd(vp);
  k->klen = (uint8_t)klen;
  memcpy(k->key, key, klen);
  k->kind = rec[0];
  vp->inum = EFS_VNODE_NO_INODE;
  vp->mode = link ? (uint16_t)(EFS_S_IFLNK | 0777) : (uint16_t)(EFS_S_IFITM | (fs_rd16(rec + 1) & 0xFFF));
  vp->vops = link ? &g_link_ops : &g_small_ops;
  return 0;
}

int write_node(efs_fs_instance *, efs_vnode *vp) { return write_inode(vp); }

// A node with a fresh inode for the caller, stored before it is returned.
efs_vnode *new_node(efs_fs_instance *, uint16_t mode, uint32_t gid, uint32_t value) {
  begin();
  efs_vnode *vp = new_inode_node(mode, gid, value, false);
  end(vp ? 0 : g_z.last_err);
  return vp;
}

int get_root(efs_fs_instance *, efs_vnode **root) {
  if (!g_z.root) return -EFS_ENODEV;
  efs_vnode_hold(g_z.root);
  *root = g_z.root;
  return 0;
}

uint32_t g_image_report = 0;

int start(efs_fs_instance *fs, const void *data) {
  const fs_zod2_mount_data *md = (const fs_zod2_mount_data *)data;
  if (md && md->pm) return fs_zod2_start_on(fs, md->pm, md->dev);
  // The image's own root: the page manager on "0:ZOD2APPS", which formats a
  // blank chip and refuses to format one that holds a file system it cannot
  // mount.
  static fs_pm_data pm;
  fs_device_t dev = fs_device_open(0, 0);
  if (!dev) return -EFS_ENODEV;
  int pr = fs_pm_init(&pm, dev);
  g_image_report = pm.mount_report;
  if (pr != 0) {
    fs_device_close(dev);
    return -EFS_ENODEV;  // the page manager has said why
  }
  int r = fs_zod2_start_on(fs, &pm.pm, dev);
  if (r != 0) {
    fs_device_close(dev);
    return r;
  }
  // A superblock of an older format asks the database to drop the group
  // words its nodes carried.
  if (fs_upgrade_pending(&pm.sb, 2)) {
    fs_db_clear_node_groups(&g_z.db);
    fs_upgrade_clear(&pm.sb, 2);
  }
  return r;
}

int stop(efs_fs_instance *) {
  if (g_z.active) return -EFS_EBUSY;
  efs_vnode *r = g_z.root;
  g_z.root = nullptr;
  efs_vnode_drop(r);
  return 0;
}

void format() {
  fs_buffer_t B = g_z.B;
  B->ops->begin(B);
  if (B->ops->alloc(B, 0, &g_z.info_cluster)) Z_FATAL(0, 0, 25);
  memset(B->ops->get_write(B, g_z.info_cluster, 1, 0), 0, g_z.P);
  B->ops->release(B, g_z.info_cluster);
  uint32_t init[kInfoWords] = {FS_ZOD2_MAGIC, FS_ZOD2_VERSION, 0, kNone, kNone, 0, 0, kNone, kNone, kNone};
  memcpy(g_z.info, init, sizeof init);
  uint32_t root;
  if (alloc_inode(0, &root)) Z_FATAL(0, 0, 26);
  g_z.info[I_ROOT] = root;
  uint8_t *p = B->ops->get_write(B, inode_cluster(root), 0, 0) + inode_offset(root);
  uint32_t t = now();
  fs_wr16(p + O_MODE, 0x41FF);
  fs_wr16(p + O_NLINK, 2);
  fs_wr32(p + O_SIZE, 2);
  fs_wr32(p + O_MTIME, t);
  fs_wr32(p + O_CTIME, t);
  fs_wr32(p + O_ATIME, t);
  for (uint32_t i = 0; i < 16; i++) fs_wr32(p + O_PTRS + 4 * i, kNone);
  B->ops->release(B, inode_cluster(root));
  uint8_t rec[5] = {'i'};
  fs_wr32(rec + 1, root);
  int is_long;
  if (fs_name_insert(&g_z.db, root, ".", 1, rec, 5, 0, 0, &is_long) ||
      fs_name_insert(&g_z.db, root, "..", 2, rec, 5, 0, 0, &is_long))
    Z_FATAL(root, 0, 27);
  write_info();
  B->ops->set_info(B, 3, g_z.info_cluster);
  B->ops->end(B);
}

}  // namespace

const efs_mount_ops fs_zod2_mount_ops = {
    .start = start,
    .stop = stop,
    .get_root = get_root,
    .new_node = new_node,
    .write_node = write_node,
    .read_node = read_node,
    .read_keyed = read_keyed,
    .release = nullptr,
};

extern "C" {

struct efs_fs_instance *fs_zod2_instance(void) {
  g_z.fs.mops = &fs_zod2_mount_ops;
  g_z.fs.state = &g_z;
  return &g_z.fs;
}

fs_buffer_t fs_zod2_buffer(void) { return g_z.B; }

uint32_t fs_zod2_mount_report(void) { return g_image_report; }

int fs_zod2_start_on(struct efs_fs_instance *fs, fs_pm_t pm, fs_device_t dev) {
  if (fs != &g_z.fs) Z_FATAL(0, 0, 28);
  fill_tables();
  g_z.dev = dev;
  g_z.root = nullptr;
  g_z.depth = 0;
  g_z.active = false;
  g_z.info_dirty = false;
  g_z.ntouch = 0;
  // Only the NAND and the two other flash kinds carry a page manager.
  if (dev->type != FS_DEVICE_TYPE_NAND && dev->type != FS_DEVICE_TYPE_NAND_1 && dev->type != FS_DEVICE_TYPE_OTHER_2 &&
      dev->type != FS_DEVICE_TYPE_OTHER_7)
    return -EFS_ENODEV;
  uint32_t P = dev->ops.page_size(dev);
  if (P > kMaxPage || P % 128) Z_FATAL(P, 0, 29);
  g_z.P = P;
  g_z.B = &g_z.buf;
  fs_buffer_init(g_z.B, pm, P, g_pages, g_bitmap);
  // A root node, info record or root inode that cannot be read leaves the
  // file system unmounted with the read's error: nothing is written.
  if (int r = fs_db_init(&g_z.db, g_z.B, g_scratch)) return r;
  g_z.shift = (uint32_t)__builtin_ctz(P);
  g_z.ptrs = P / 4;
  g_z.ptr_shift = (uint32_t)__builtin_ctz(P / 4);
  g_z.ipc_shift = (uint32_t)__builtin_ctz(P / kInodeSize);
  g_z.ipc_mask = P / kInodeSize - 1;
  g_z.maxio = 16 * P;
  uint32_t ic = g_z.B->ops->get_info(g_z.B, 3);
  if (ic == kNone) {
    format();
  } else {
    g_z.info_cluster = ic;
    if (int r = read_info()) return r;
    if (g_z.info[I_MAGIC] != FS_ZOD2_MAGIC || (g_z.info[I_VERSION] != 5 && g_z.info[I_VERSION] != 6)) {
      // Not mounted, and nothing written: a fatal stop would be met again
      // at every start, and a format would lose every file. Whether to
      // format is the user's decision.
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "zod2: unknown info record (magic %x, version %d): not mounted, files kept",
               g_z.info[I_MAGIC], g_z.info[I_VERSION]);
      return -EFS_ENODEV;
    }
    if (g_z.info[I_VERSION] == 5) {
      // Version 5 kept six words; the rest of its cluster is cleared, and the
      // record carries on as version 6 with no release pending.
      fs_buffer_t B = g_z.B;
      B->ops->begin(B);
      memset(B->ops->get_write(B, ic, 0, 0) + 24, 0, P - 24);
      B->ops->release(B, ic);
      g_z.info[I_VERSION] = FS_ZOD2_VERSION;
      g_z.info[I_RELEASE] = 0;
      for (uint32_t s = 0; s < 3; s++) g_z.info[I_PENDING + s] = kNone;
      write_info();
      B->ops->end(B);
    }
    g_z.restarted = (g_z.info[I_RELEASE] & 0xFF) != 0;
    if (g_z.restarted) {
      // A release cut short goes on now: the pending slots must be free
      // before the first change can truncate a file of its own.
      begin();
      end(0);
    }
  }
  g_read_err = 0;
  g_z.root = efs_vnode_get(fs, fs->dev, g_z.info[I_ROOT]);
  if (!g_z.root && g_read_err) return g_read_err;
  if (!g_z.root || type_of(g_z.root) != EFS_S_IFDIR) Z_FATAL(g_z.info[I_ROOT], 0, 31);
  return 0;
}

}  // extern "C"
