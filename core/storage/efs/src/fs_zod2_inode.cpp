// ZOD2's inodes: their allocation in inode clusters, their reading and writing, and
// the nodes of the front end built from an inode or a directory record.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- inodes ------------------------------------------------------------------

uint32_t inode_cluster(uint32_t n) { return n >> g_z.ipc_shift; }
// An inode number is its cluster number shifted up, plus a slot. With 16 inodes to a cluster,
// inode 83 is slot 3 of cluster 5, at byte 384.
uint32_t inode_offset(uint32_t n) { return (n & g_z.ipc_mask) * kInodeSize; }

int alloc_inode(uint32_t group, uint32_t *out) {
  // Freed inodes are used first, then the unused slots of the newest inode cluster, and only then
  // is a new cluster allocated.
  uint32_t n = g_z.info[I_FREE_INODES];
  if (n != kNone) {
    if (int r = load(inode_cluster(n))) return r;
    const uint8_t *p = g_z.B->ops->get_read(g_z.B, inode_cluster(n));
    // A free inode keeps the number of the next free one in its first pointer word, where
    // free_inode put it.
    uint32_t next = fs_rd32(p + inode_offset(n) + O_PTRS);
    g_z.B->ops->release(g_z.B, inode_cluster(n));
    set_info(I_FREE_INODES, next);
    *out = n;
    return 0;
  }
  n = g_z.info[I_NEXT_INODE];
  if (n != kNone) {
    // When the next number would fall in another cluster, the run is over. With 16 to a cluster,
    // 94 leaves 95 as next, while 95 leaves kNone.
    set_info(I_NEXT_INODE, ((n + 1) & g_z.ipc_mask) ? n + 1 : kNone);
    *out = n;
    return 0;
  }
  uint32_t c;
  int r = alloc(0, &c);
  // Group 0 is tried first; the caller's group is charged only when that fails.
  if (r && group) r = alloc(group, &c);
  if (r) return r;
  memset(g_z.B->ops->get_write(g_z.B, c, 1, 0), 0, g_z.P);
  g_z.B->ops->release(g_z.B, c);
  n = c << g_z.ipc_shift;
  // Slot 0 of the new cluster is handed out now, so the run goes on from slot 1.
  set_info(I_NEXT_INODE, n + 1);
  *out = n;
  return 0;
}

int free_inode(uint32_t n) {
  if (int r = load(inode_cluster(n))) return r;
  uint8_t *p = g_z.B->ops->get_write(g_z.B, inode_cluster(n), 0, 0) + inode_offset(n);
  memset(p, 0, kInodeSize);
  // The old list head is stored in the slot before the head is moved to it; otherwise the rest of
  // the list would be lost.
  fs_wr32(p + O_PTRS, g_z.info[I_FREE_INODES]);
  g_z.B->ops->release(g_z.B, inode_cluster(n));
  set_info(I_FREE_INODES, n);
  return 0;
}

int write_inode(efs_vnode *vp) {
  if (keyed(vp)) return 0;
  // The page holds other inodes too, so it is loaded and only this inode's slot is changed.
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

// --- node construction ------------------------------------------------------

efs_vnode *new_inode_node(uint16_t mode, uint32_t gid, uint32_t value, bool own) {
  uint32_t n;
  // A gid beyond the engine's groups is accounted to group 0, though the inode still records the
  // gid itself.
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
  // kNone, not 0, marks an unmapped block. nlink stays 0 until link_name adds the first name.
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
  // Cleared first, so that an error left by an earlier lookup is not reported for this one.
  g_read_err = 0;
  efs_vnode *vp = efs_vnode_get(&g_z.fs, g_z.fs.dev, inum);
  // A full node pool is reported ahead of a read error, and the general code is used only when
  // neither applies.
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

int promote(efs_vnode *vp) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len == -EFS_EIO) return len;
  if (len < 0) Z_FATAL(vp->inum, len, 9);
  uint8_t kind = rec[0];
  if (kind != 'N' && kind != 'n') Z_FATAL(kind, len, 10);
  // An 'n' record has no time, so its file takes the present one; an 'N' file keeps the time it
  // had.
  uint32_t at = data_at(kind), t = kind == 'N' ? fs_rd32(rec + 5) : now();
  // The key shares the node's private area with the inode fields and is wiped by the memset below,
  // but the last step still needs it.
  zkeyed key = *kd(vp);
  // Must come before inum changes, while the node still counts as record-held and its key can be
  // noted.
  note(vp);
  uint32_t n;
  int r = alloc_inode(0, &n);
  if (r) return r;
  vp->inum = n;
  vp->mode = (uint16_t)(EFS_S_IFREG | (fs_rd16(rec + 1) & 0xFFF));
  zinode *z = ino(vp);
  memset(z, 0, sizeof *z);
  for (uint32_t &p : z->ptr) p = kNone;
  // The file's one existing directory entry becomes its first link. That entry is replaced, not
  // added, so the directory's size does not change.
  z->nlink = 1;
  z->mtime = z->ctime = z->atime = t;
  // The type has just become regular, so the node's operations must switch to those that work on
  // blocks.
  set_ops(vp);
  vp->dirty = 1;
  r = write_blocks(vp, 0, rec + at, (uint32_t)len - at);
  if (r < 0) return r;
  uint8_t irec[5] = {'i'};
  fs_wr32(irec + 1, n);
  // The record gives up the data only after write_blocks has copied it into clusters. From here
  // the name leads to the inode.
  r = fs_db_replace(&g_z.db, key.key, key.klen, irec, 5, 0);
  if (r == -1) Z_FATAL(key.klen, 0, 11);
  return r;
}

}  // namespace fs_zod2_impl
