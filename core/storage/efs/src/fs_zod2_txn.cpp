// ZOD2's info record and the transaction bracket: every change of the file system
// runs between begin() and end(), and an error undoes the touched nodes.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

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

void note(efs_vnode *vp, bool fresh) {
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
  // A write-back that failed (a page-table page it needed is lost) stores
  // nothing of the change: it is undone as any failed change is.
  if (int r = release_pass()) return abort_change(r);
  if (int r = g_z.B->ops->end(g_z.B)) return abort_change(r);
  g_z.active = false;
  for (uint32_t i = 0; i < g_z.ntouch; i++)
    if (g_z.touch[i].fresh) efs_vnode_drop(g_z.touch[i].vp);
  g_z.ntouch = 0;
  return err;
}

int alloc(uint32_t group, uint32_t *c) { return g_z.B->ops->alloc(g_z.B, group, c); }

}  // namespace fs_zod2_impl
