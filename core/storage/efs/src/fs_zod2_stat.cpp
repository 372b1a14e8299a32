// ZOD2's status operations: getstat, statvfs, chmod, chown, the times of a node
// and the text of a symbolic link.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- status ----------------------------------------------------------------------

int getstat(efs_vnode *vp, efs_stat_type *st) {
  st->st_dev = vp->dev;
  st->st_ino = vp->inum;
  st->st_blksize = g_z.P;
  // A node with an inode answers from it; a keyed node has none, and its status is worked out from
  // its directory record below.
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
  // The first byte gives the layout. 'N' has its mode at 1, a time at 5 and data from 9; 'n' has
  // its mode at 1 and data from 3; 's' is followed directly by the link text.
  switch (rec[0]) {
  case 'N': {
    uint32_t t = fs_rd32(rec + 5);
    st->st_mode = (uint16_t)(EFS_S_IFREG | (fs_rd16(rec + 1) & 0xFFF));
    st->st_nlink = 1;
    st->st_size = (uint32_t)len - 9;
    // Rounds up to whole pages: with P at 2048, 100 bytes count as 1 block, 2049 as 2 and an empty
    // file as 0.
    st->st_blocks = (st->st_size + g_z.P - 1) >> g_z.shift;
    // The record keeps a single time, which stands for all three.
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
  // The test keeps the unsigned subtraction from wrapping to a huge free count when used exceeds
  // total.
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
  // Only the low 12 bits may be given; anything higher would run into the file type bits.
  if (mode >= 0x1000) return -EFS_EINVAL;
  if (keyed(vp)) {
    // An 's' record has no mode field: bytes 1 and 2 are already link text.
    if (kd(vp)->kind == 's') return -EFS_EINVAL;
    uint8_t rec[FS_NAME_VALUE_MAX + 1];
    int len = fetch(vp, rec);
    if (len < 0) return len;
    if ((fs_rd16(rec + 1) & 0xFFF) == mode) return 0;
    // The top four bits of the stored word are kept: 0x81A4 with mode 0x180 becomes 0x8180.
    fs_wr16(rec + 1, (uint16_t)((fs_rd16(rec + 1) & 0xF000) | mode));
    begin();
    note(vp);
    int r = store(vp, rec, (uint32_t)len);
    // The node in memory takes the new mode only once the record is stored.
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
    // A record holds no owner and counts as owned by 0:0, so asking for 0 or -1 (keep) changes
    // nothing and needs no inode.
    if ((uid == -1 || uid == 0) && (gid == -1 || gid == 0)) return 0;
    if (kd(vp)->kind == 's') return -EFS_EINVAL;
  } else {
    zinode *z = ino(vp);
    if ((uid == -1 || (uint16_t)uid == z->uid) && (gid == -1 || (uint16_t)gid == z->gid)) return 0;
  }
  // The move to an inode and the new owner are one change: a group that
  // refuses the clusters leaves the file in its record.
  begin();
  // Must come before promote(): it saves the record's key, from which a failed change puts the
  // node back.
  note(vp);
  int r = keyed(vp) ? promote(vp) : 0;
  if (r) return end(r);
  zinode *z = ino(vp);
  uint16_t nu = uid == -1 ? z->uid : (uint16_t)uid, ng = gid == -1 ? z->gid : (uint16_t)gid;
  if (type_of(vp) == EFS_S_IFREG) {
    // The clusters of a regular file are charged to its group, so they move with it. A gid above
    // FS_BUFFER_GROUPS is charged to group 0, though the inode still gets the gid itself.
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
  // Separate access and modification times need an inode, so a record-held node is moved to one
  // first.
  if (keyed(vp)) r = promote(vp);
  if (r == 0) {
    zinode *z = ino(vp);
    // Without a times record both take the current time; ctime takes it in either case.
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
  // Only 'N' records have a time field; for the others the call succeeds and changes nothing.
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
  // The record's length counts the tag byte, so the text is one shorter. For "l1" len is 3: a size
  // of 16 copies 2 bytes, a size of 1 copies 1. No closing 0 is written.
  uint32_t n = (uint32_t)len - 1 < size ? (uint32_t)len - 1 : size;
  memcpy(buf, rec + 1, n);
  return (int)n;
}

}  // namespace fs_zod2_impl
