// ZOD2: the node operations of the EFS front end turned into inodes, directory
// records and data clusters. Every change runs in one transaction of the
// buffer cache, so a failure or a power cut leaves either all of it or none.
// Files of up to 128 bytes live whole in their directory record and move to
// an inode when they grow past it.
// This file mounts and formats it and fills the node tables; the other
// fs_zod2_*.cpp files each hold one job of the engine.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

zod2 g_z;
alignas(128) uint8_t g_pages[FS_BUFFER_SLOTS * kMaxPage];
alignas(128) uint32_t g_bitmap[FS_BUFFER_BITMAP_BYTES / 4];
alignas(128) uint8_t g_scratch[3 * kMaxPage];
efs_vops g_dir_ops, g_file_ops, g_link_ops, g_small_ops, g_dev_ops;

void fill_tables() {
  efs_vops *all[] = {&g_dir_ops, &g_file_ops, &g_link_ops, &g_small_ops, &g_dev_ops};
  for (efs_vops *o : all) {
    efs_vops_defaults(o);
    o->getstat = getstat;
    o->statvfs = statvfs;
    EFS_SLOT(o, EFS_SLOT_SET_RESERVATION) = set_reservation;
    EFS_SLOT(o, EFS_SLOT_SET_QUOTA) = set_quota;
    EFS_SLOT(o, EFS_SLOT_GROUP_INFO) = group_query;
    EFS_SLOT(o, EFS_SLOT_IDLE_COLLECT) = idle_collect;
    EFS_SLOT(o, EFS_SLOT_SCRUB) = scrub;
    EFS_SLOT(o, EFS_SLOT_DEVICE_INFO) = device_info_op;
    // A symbolic link has no mode, owner or times of its own to change.
    if (o == &g_link_ops) continue;
    o->chmod = chmod_op;
    o->chown = chown_op;
    EFS_SLOT(o, EFS_SLOT_UTIME) = utime_op;
    EFS_SLOT(o, EFS_SLOT_UTIME_ITEM) = utime_item;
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
  B->ops->set_info(B, FS_INFO_ZOD2_RECORD, g_z.info_cluster);
  B->ops->end(B);
}

}  // namespace fs_zod2_impl

using namespace fs_zod2_impl;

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
  uint32_t ic = g_z.B->ops->get_info(g_z.B, FS_INFO_ZOD2_RECORD);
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
