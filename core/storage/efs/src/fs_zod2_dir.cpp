// ZOD2's directories: the records of the database that name a node, and the
// directory operations of the node table (lookup, create, link, rename, iteration...).
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- directory records -------------------------------------------------------

const char *name_of(const efs_nameidata *ndp) { return ndp->next; }
uint32_t len_of(const efs_nameidata *ndp) { return (uint32_t)ndp->length; }

// A record-held node's record, by its key: the length, or -1002.
int fetch(efs_vnode *vp, uint8_t *rec) {
  // Passed in as the room in rec; on success it holds the value's length.
  uint32_t n = FS_NAME_VALUE_MAX + 1;
  int r = fs_db_lookup(&g_z.db, kd(vp)->key, kd(vp)->klen, rec, &n);
  if (r == -1036) Z_FATAL(n, 0, 5);
  return r ? r : (int)n;
}

// An 'N' header is the kind, a 16-bit mode at 1, two spare bytes and a 32-bit time at 5. An 'n'
// header stops after the mode.
uint32_t data_at(uint8_t kind) { return kind == 'N' ? 9 : 3; }

int store(efs_vnode *vp, const uint8_t *rec, uint32_t n) {
  int r = fs_db_replace(&g_z.db, kd(vp)->key, kd(vp)->klen, rec, n, 0);
  if (r == -1) Z_FATAL(kd(vp)->klen, n, 6);
  return r;
}

int link_name(efs_vnode *dir, const char *name, uint32_t len, efs_vnode *target) {
  zinode *z = ino(target);
  // nlink is 16 bits wide. At 65535 the sum, taken in 32 bits, is 65536 and the link is refused
  // before the counter could wrap to 0.
  if (z->nlink + 1u > kLinkMax) return -EFS_ENOSPC;
  uint8_t rec[5] = {'i'};
  fs_wr32(rec + 1, target->inum);
  int is_long;
  // The 0 after the group forbids replacing an existing name, which then comes back as -1. The
  // counters below change only once the name is in.
  int r = fs_name_insert(&g_z.db, dir->inum, name, len, rec, 5, group_of(dir), 0, &is_long);
  if (r == -1) return -EFS_EEXIST;
  if (r) return r;
  z->nlink++;
  // A directory's size counts its entries, "." and ".." included; rmdir_op and rename_op test it
  // against 2 for emptiness.
  ino(dir)->size++;
  ino(dir)->mtime = ino(dir)->ctime = now();
  dirty(target);
  dirty(dir);
  return 0;
}

int unlink_name(efs_vnode *dir, const char *name, uint32_t len) {
  int r = fs_name_remove(&g_z.db, dir->inum, name, len);
  if (r == -EFS_EIO) return r;
  // Callers pass a name already found, so its absence means the database and the nodes disagree.
  if (r) Z_FATAL(dir->inum, len, 7);
  ino(dir)->size--;
  ino(dir)->mtime = ino(dir)->ctime = now();
  dirty(dir);
  return 0;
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
    // A record-held node has no inode number; the database key made from the parent and the name
    // is its identity.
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
  // The node is built only after the change has ended well, from the record now in the database.
  if (r || !want_node) return r;
  uint8_t key[FS_DB_MAX_KEY];
  uint32_t klen = fs_name_key(dvp->inum, name_of(ndp), len_of(ndp), key, &is_long);
  int err = 0;
  ndp->vp = get_keyed_node(rec[0], key, klen, &err);
  return ndp->vp ? 0 : err;
}

int create(efs_nameidata *ndp, uint16_t mode) {
  // Nine bytes are exactly the 'N' header, so the new file has size 0. It takes no inode until
  // promote gives it one.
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
  // The text is stored without its terminator; the record length tells where it ends.
  return new_record(ndp, rec, 1 + n, false);
}

int link_op(efs_nameidata *ndp, efs_vnode *vp) {
  // A second name needs an 'i' record with an inode number, which a record-held node does not
  // have.
  if (keyed(vp)) return -EFS_EPERM;
  begin();
  return end(link_name(ndp->dvp, name_of(ndp), len_of(ndp), vp));
}

int mkdir_op(efs_nameidata *ndp, uint16_t mode) {
  efs_vnode *dvp = ndp->dvp;
  begin();
  efs_vnode *vp = new_inode_node((uint16_t)(EFS_S_IFDIR | (mode & 0xFFF)), ino(dvp)->gid, 0);
  if (!vp) return end(g_z.last_err);
  // The three links produce the counts that remove_dir later undoes: the new directory ends with
  // nlink 2 (its "." and its name) and size 2, and the parent gains one link from ".." and one
  // entry.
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
  // The reason for a null node is left in last_err; end still has to be called to close the begin
  // above.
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
  // Only regular files have blocks to give back. A device node keeps its device number in ptr[0],
  // which must not be taken for a cluster.
  if (type_of(vp) == EFS_S_IFREG) truncate_zero(vp);
  if (int r = free_inode(vp->inum)) return r;
  vp->dirty = 0;  // the inode slot is on the free list now
  return 0;
}

int remove_entry(efs_vnode *dvp, const char *name, uint32_t len, efs_vnode *vp) {
  int r = unlink_name(dvp, name, len);
  // For a record-held node the name was the whole file, so nothing is left to free.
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
  // Removing ".." takes back the parent's link, and removing "." brings an empty directory's nlink
  // from 2 to 1. remove_entry then drops the last link, which frees the inode.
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
  // One reference belongs to the caller's own lookup; more means the directory is in use
  // elsewhere.
  if (vp->ref > 1) return -EFS_ETXTBSY;
  begin();
  return end(remove_dir(ndp->dvp, name_of(ndp), len_of(ndp), vp));
}

// 1 when dir is node or lies below it, 0 when not, or -EFS_EIO.
int inside(uint32_t dir, uint32_t node) {
  // Climbs through the ".." records towards the root. For dir /a/b/c and node /a it visits c, b
  // and a, and returns 1. The step limit turns a loop in damaged records into a fatal error
  // instead of a hang.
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
    // Moving a directory into itself or below itself would cut the subtree off from the root.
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
  // The target goes first, because the insert below does not replace, and finding the name still
  // there is fatal.
  if (nv) {
    note(nv);
    int r = type_of(nv) == EFS_S_IFDIR ? remove_dir(n->dvp, name_of(n), len_of(n), nv)
                                       : remove_entry(n->dvp, name_of(n), len_of(n), nv);
    if (r) return end(r);
  }
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len;
  if (keyed(ov)) {
    // A record-held file moves as a whole: its record, data included, is copied under the new
    // name.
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
  // Under a new parent the ".." record is replaced in place (flag 1), so the moved directory's
  // entry count stays the same while one link passes from the old parent to the new.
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
    // The node's key comes from its parent and name. Without this update, fetch and store would go
    // on using the removed record's key.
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
    // The kind byte is compared too, so an 'N' file with equal contents does not match and is
    // rewritten as 'n'.
    if ((uint32_t)len == 3 + req->length && memcmp(old, rec, (size_t)len) == 0) return 0;
  }
  begin();
  int is_long;
  int r = fs_name_insert(&g_z.db, dvp->inum, name_of(ndp), len_of(ndp), rec, 3 + req->length, group_of(dvp),
                         len >= 0, &is_long);
  // Replacing an existing item adds no entry, so only a new name raises the count.
  if (r == 0 && len < 0) {
    ino(dvp)->size++;
    ino(dvp)->mtime = ino(dvp)->ctime = now();
    dirty(dvp);
  }
  return end(r);
}

void *opendir_op(efs_vnode *vp) {
  int it = fs_name_iter_open(&g_z.db, vp->inum);
  // The handle is the iterator number plus one, so iterator 0 is not mistaken for a failed open.
  // readdir_op and closedir_op subtract the one again.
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

}  // namespace fs_zod2_impl
