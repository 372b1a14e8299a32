// Nodes, mounts and the name lookup: the pool of 35 nodes, the table of
// registered file systems and where they are mounted, the empty file system
// "nodev", and the walk that turns a path into a held parent and target,
// following symbolic links (at most 8) and crossing mount points.
#include <string.h>

#include "efs_vnode.h"
#include "err.h"

namespace {

efs_vnode g_pool[EFS_VNODE_POOL];
efs_vnode *g_free;

struct mount_entry {
  uint16_t covered_dev;
  uint32_t covered_inum;
  efs_vnode *root;
  efs_fs_instance *fs;
  const char *type;
};
mount_entry g_mounts[EFS_MAX_MOUNTS];
uint32_t g_registered;

int r_eperm() { return -EFS_EPERM; }
int r_einval() { return -EFS_EINVAL; }

// Defaults by slot: 0-3 not permitted, 4-8 invalid, 9 no handle, 10-25
// invalid, 26-27 not permitted, 28-46 invalid.
int d_lookup(efs_nameidata *) { return r_eperm(); }
int d_create(efs_nameidata *, uint16_t) { return r_eperm(); }
int d_link(efs_nameidata *, efs_vnode *) { return r_eperm(); }
int d_unlink(efs_nameidata *) { return r_eperm(); }
int32_t d_write(efs_vnode *, uint32_t, const void *, uint32_t, int) { return r_einval(); }
int32_t d_read(efs_vnode *, uint32_t, void *, uint32_t) { return r_einval(); }
int d_truncate(efs_vnode *, uint32_t) { return r_einval(); }
int d_mkdir(efs_nameidata *, uint16_t) { return r_einval(); }
int d_rmdir(efs_nameidata *) { return r_einval(); }
void *d_opendir(efs_vnode *) { return nullptr; }
int d_readdir(efs_vnode *, void *, efs_dirent *) { return r_einval(); }
int d_closedir(efs_vnode *, void *) { return r_einval(); }
int d_getstat(efs_vnode *, efs_stat_type *) { return r_einval(); }
int d_getsize(efs_vnode *, uint32_t *) { return r_einval(); }
int d_rename(efs_nameidata *, efs_nameidata *) { return r_einval(); }
int d_symlink(efs_nameidata *, const char *) { return r_einval(); }
int d_readlink(efs_vnode *, char *, uint32_t) { return r_einval(); }
int d_statvfs(efs_vnode *, efs_statvfs_type *) { return r_einval(); }
int d_generic(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return r_einval(); }
int d_generic_perm(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return r_eperm(); }
int d_mknod(efs_nameidata *, uint16_t, uint32_t) { return r_einval(); }
int d_chmod(efs_vnode *, uint16_t) { return r_einval(); }
int d_chown(efs_vnode *, int, int) { return r_einval(); }

// The empty file system: every operation finds no device.
int n_lookup(efs_nameidata *) { return -EFS_ENODEV; }
int n_create(efs_nameidata *, uint16_t) { return -EFS_ENODEV; }
int n_link(efs_nameidata *, efs_vnode *) { return -EFS_ENODEV; }
int32_t n_write(efs_vnode *, uint32_t, const void *, uint32_t, int) { return -EFS_ENODEV; }
int32_t n_read(efs_vnode *, uint32_t, void *, uint32_t) { return -EFS_ENODEV; }
int n_truncate(efs_vnode *, uint32_t) { return -EFS_ENODEV; }
int n_readdir(efs_vnode *, void *, efs_dirent *) { return -EFS_ENODEV; }
int n_closedir(efs_vnode *, void *) { return 0; }
int n_getstat(efs_vnode *, efs_stat_type *) { return -EFS_ENODEV; }
int n_getsize(efs_vnode *, uint32_t *) { return -EFS_ENODEV; }
int n_rename(efs_nameidata *, efs_nameidata *) { return -EFS_ENODEV; }
int n_symlink(efs_nameidata *, const char *) { return -EFS_ENODEV; }
int n_readlink(efs_vnode *, char *, uint32_t) { return -EFS_ENODEV; }
int n_statvfs(efs_vnode *, efs_statvfs_type *) { return -EFS_ENODEV; }
int n_generic(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return -EFS_ENODEV; }
int n_mknod(efs_nameidata *, uint16_t, uint32_t) { return -EFS_ENODEV; }
int n_chmod(efs_vnode *, uint16_t) { return -EFS_ENODEV; }
int n_chown(efs_vnode *, int, int) { return -EFS_ENODEV; }
int n_mkdir(efs_nameidata *, uint16_t) { return -EFS_ENODEV; }

efs_vops make_nodev_ops() {
  efs_vops o{};
  o.lookup = n_lookup;
  o.create = n_create;
  o.link = n_link;
  o.unlink = n_lookup;
  o.write = n_write;
  o.read = n_read;
  o.truncate = n_truncate;
  o.mkdir = n_mkdir;
  o.rmdir = n_lookup;
  o.opendir = d_opendir;
  o.readdir = n_readdir;
  o.closedir = n_closedir;
  o.getstat = n_getstat;
  o.getsize = n_getsize;
  o.rename = n_rename;
  o.symlink = n_symlink;
  o.readlink = n_readlink;
  o.statvfs = n_statvfs;
  o.put = o.get = n_generic;
  o.mknod = n_mknod;
  o.chmod = n_chmod;
  o.chown = n_chown;
  for (efs_vop_generic &g : o.rest) g = n_generic;
  o.rest[26 - 23] = d_generic_perm;
  return o;
}
const efs_vops kNodevOps = make_nodev_ops();

int nodev_start(efs_fs_instance *, const void *) { return 0; }
int nodev_stop(efs_fs_instance *) { return 0; }
int nodev_root(efs_fs_instance *fs, efs_vnode **root) {
  efs_vnode *vp = efs_vnode_alloc();
  if (!vp) return -EFS_EMFILE;
  vp->fs = fs;
  vp->dev = fs->dev;
  vp->mode = 0x41ED;
  vp->vops = &kNodevOps;
  *root = vp;
  return 0;
}
efs_vnode *nodev_new(efs_fs_instance *, uint16_t, uint32_t, uint32_t) { return nullptr; }
int nodev_write(efs_fs_instance *, efs_vnode *) { return -EFS_EINVAL; }
int nodev_read(efs_fs_instance *, efs_vnode *, uint32_t) { return -EFS_EINVAL; }
int nodev_keyed(efs_fs_instance *, efs_vnode *, uint16_t, const void *, uint32_t) { return -EFS_EINVAL; }
const efs_mount_ops kNodevMount = {
    .start = nodev_start,
    .stop = nodev_stop,
    .get_root = nodev_root,
    .new_node = nodev_new,
    .write_node = nodev_write,
    .read_node = nodev_read,
    .read_keyed = nodev_keyed,
    .release = nullptr,
};
efs_fs_instance g_nodev[19];

bool is_link(const efs_vnode *vp) { return vp && (vp->mode & EFS_S_IFMT) == EFS_S_IFLNK; }

void cross_mount(efs_vnode **vp) {
  for (uint32_t i = 0; i < g_registered; i++) {
    mount_entry &m = g_mounts[i];
    if (m.root && m.covered_dev != 0xFFFF && m.covered_dev == (*vp)->dev && m.covered_inum == (*vp)->inum) {
      efs_vnode_drop(*vp);
      efs_vnode_hold(m.root);
      *vp = m.root;
      return;
    }
  }
}

void fail_drop(efs_nameidata *ndp) {
  if (ndp->dvp) efs_vnode_drop(ndp->dvp);
  if (ndp->vp) efs_vnode_drop(ndp->vp);
  ndp->dvp = ndp->vp = nullptr;
}

}  // namespace

extern "C" {

void efs_vops_defaults(efs_vops *o) {
  o->lookup = d_lookup;
  o->create = d_create;
  o->link = d_link;
  o->unlink = d_unlink;
  o->write = d_write;
  o->read = d_read;
  o->truncate = d_truncate;
  o->mkdir = d_mkdir;
  o->rmdir = d_rmdir;
  o->opendir = d_opendir;
  o->readdir = d_readdir;
  o->closedir = d_closedir;
  o->getstat = d_getstat;
  o->getsize = d_getsize;
  o->rename = d_rename;
  o->symlink = d_symlink;
  o->readlink = d_readlink;
  o->statvfs = d_statvfs;
  o->put = o->get = d_generic;
  o->mknod = d_mknod;
  o->chmod = d_chmod;
  o->chown = d_chown;
  for (efs_vop_generic &g : o->rest) g = d_generic;
  o->rest[26 - 23] = o->rest[27 - 23] = d_generic_perm;
}

struct efs_vnode *efs_vnode_alloc(void) {
  efs_vnode *vp = g_free;
  if (!vp) return nullptr;
  g_free = vp->next_free;
  memset(vp, 0, sizeof *vp);
  vp->ref = 1;
  return vp;
}

void efs_vnode_hold(struct efs_vnode *vp) { vp->ref++; }

void efs_vnode_drop(struct efs_vnode *vp) {
  if (!vp) return;
  if (--vp->ref < 0) ERR_FATAL(vp->inum, vp->ref, 0);
  if (vp->ref > 0) return;
  if (vp->dirty) ERR_FATAL(vp->inum, vp->dev, 1);
  if (vp->fs && vp->fs->mops && vp->fs->mops->release) vp->fs->mops->release(vp->fs, vp);
  vp->mode = 0;
  vp->next_free = g_free;
  g_free = vp;
}

void efs_vnode_writeback(struct efs_vnode *vp) {
  if (!vp->dirty) return;
  vp->fs->mops->write_node(vp->fs, vp);
  vp->dirty = 0;
}

void efs_vnode_discard(struct efs_vnode *vp) {
  if (vp->ref == 1) {
    vp->dev = 0xFFFF;
    vp->inum = 0xFFFFFFFFu;
    vp->dirty = 0;
    efs_vnode_drop(vp);
    return;
  }
  if (vp->fs->mops->read_node(vp->fs, vp, vp->inum) != 0) ERR_FATAL(vp->inum, 0, 0);
  vp->dirty = 0;
  efs_vnode_drop(vp);
}

struct efs_vnode *efs_vnode_get(struct efs_fs_instance *fs, uint16_t dev, uint32_t inum) {
  for (efs_vnode &v : g_pool)
    if (v.mode && v.dev == dev && v.inum == inum) {
      efs_vnode_hold(&v);
      return &v;
    }
  if (!fs->mops->read_node) return nullptr;
  efs_vnode *vp = efs_vnode_alloc();
  if (!vp) return nullptr;
  vp->fs = fs;
  vp->dev = dev;
  vp->inum = inum;
  if (fs->mops->read_node(fs, vp, inum) != 0) {
    vp->mode = 0;
    efs_vnode_drop(vp);
    return nullptr;
  }
  return vp;
}

struct efs_vnode *efs_vnode_get_keyed(struct efs_fs_instance *fs, uint16_t dev, uint16_t mode, const void *key,
                                      uint32_t len) {
  if (len > EFS_VNODE_MAX_KEY) ERR_FATAL(len, dev, 0);
  for (efs_vnode &v : g_pool)
    if (v.mode && v.dev == dev && v.inum == EFS_VNODE_NO_INODE && ((v.mode ^ mode) & EFS_S_IFMT) == 0 &&
        v.priv[0] == len && memcmp(v.priv + 1, key, len) == 0) {
      efs_vnode_hold(&v);
      return &v;
    }
  if (!fs->mops->read_keyed) return nullptr;
  efs_vnode *vp = efs_vnode_alloc();
  if (!vp) return nullptr;
  vp->fs = fs;
  vp->dev = dev;
  vp->inum = EFS_VNODE_NO_INODE;
  if (fs->mops->read_keyed(fs, vp, mode, key, len) != 0) {
    vp->mode = 0;
    efs_vnode_drop(vp);
    return nullptr;
  }
  return vp;
}

uint32_t efs_vnode_in_use(void) {
  uint32_t n = EFS_VNODE_POOL;
  for (const efs_vnode *v = g_free; v; v = v->next_free) n--;
  return n;
}

void efs_vnode_init(void) {
  g_free = nullptr;
  for (int i = EFS_VNODE_POOL - 1; i >= 0; i--) {
    g_pool[i] = efs_vnode{};
    g_pool[i].next_free = g_free;
    g_free = &g_pool[i];
  }
  for (mount_entry &m : g_mounts) m = mount_entry{0xFFFF, 0, nullptr, nullptr, nullptr};
  g_registered = 0;
}

void efs_register_fs(const char *type, struct efs_fs_instance *fs) {
  if (g_registered >= EFS_MAX_MOUNTS) ERR_FATAL(g_registered, 0, 0);
  fs->use_count = 1;
  g_mounts[g_registered++] = mount_entry{0xFFFF, 0, nullptr, fs, type};
}

void efs_nodev_register(void) {
  for (efs_fs_instance &fs : g_nodev) {
    fs = efs_fs_instance{&kNodevMount, 0, 0, nullptr};
    efs_register_fs("nodev", &fs);
  }
}

// Mounts the first free instance of the type; its index is its device.
int efs_mount_by_type(const char *type, const void *data, uint32_t *entry_out) {
  bool known = false;
  for (uint32_t i = 0; i < g_registered; i++) {
    mount_entry &m = g_mounts[i];
    if (strcmp(m.type, type) != 0) continue;
    known = true;
    if (m.root) continue;
    m.fs->dev = (uint16_t)i;
    int r = m.fs->mops->start(m.fs, data);
    if (r) return r;
    r = m.fs->mops->get_root(m.fs, &m.root);
    if (r) return r;
    m.fs->use_count++;
    *entry_out = i;
    return 0;
  }
  return known ? -EFS_EMFILE : -EFS_ENODEV;
}

int efs_mount_root(const char *type, const void *data) {
  uint32_t e;
  int r = efs_mount_by_type(type, data, &e);
  if (r == 0 && e != 0) ERR_FATAL(e, 0, 0);
  return r;
}

int efs_mount_on(struct efs_vnode *dir, const char *type, const void *data) {
  uint32_t e;
  int r = efs_mount_by_type(type, data, &e);
  if (r) return r;
  g_mounts[e].covered_dev = dir->dev;
  g_mounts[e].covered_inum = dir->inum;
  return 0;
}

int efs_unmount_root_node(struct efs_vnode *root) {
  for (uint32_t i = 0; i < g_registered; i++) {
    mount_entry &m = g_mounts[i];
    if (m.root != root) continue;
    if (i == 0) return -EFS_EINVAL;
    int r = m.fs->mops->stop(m.fs);
    if (r) return r;
    efs_vnode_drop(m.root);
    m.root = nullptr;
    m.covered_dev = 0xFFFF;
    return 0;
  }
  return -EFS_EINVAL;
}

struct efs_vnode *efs_root_vnode(void) { return g_mounts[0].root; }

int efs_namei(struct efs_nameidata *ndp, const char *path, int flags) {
  if (!path || !path[0]) ERR_FATAL(0, 0, 0);
  ndp->dvp = ndp->vp = nullptr;
  size_t n = strlen(path);
  if (n > EFS_PATH_MAX) return -EFS_ENAMETOOLONG;
  memcpy(ndp->buf, path, n + 1);
  ndp->path = ndp->buf;
  while (n > 1 && ndp->buf[n - 1] == '/') ndp->buf[--n] = 0;
  efs_vnode *root = efs_root_vnode();
  if (!root) return -EFS_ENODEV;
  efs_vnode_hold(root);
  ndp->dvp = root;
  char *p = ndp->buf;
  while (*p == '/') p++;
  uint32_t links = 0;
  if (!*p) {
    // The root itself: its own parent.
    efs_vnode_hold(root);
    ndp->vp = root;
    ndp->next = p;
    ndp->length = 0;
  }
  while (*p) {
    char *end = p;
    while (*end && *end != '/') end++;
    int32_t len = (int32_t)(end - p);
    if (len > EFS_PATH_MAX) {
      fail_drop(ndp);
      return -EFS_ENAMETOOLONG;
    }
    ndp->next = p;
    ndp->length = len;
    ndp->vp = nullptr;
    bool last = *end == 0;
    int r = ndp->dvp->vops->lookup(ndp);
    if (r < 0) {
      ndp->vp = nullptr;
      // A last name that is not there is the caller's to make; one whose
      // record cannot be read is not known to be absent.
      if (last && r != -EFS_EIO) break;
      fail_drop(ndp);
      return r;
    }
    if (is_link(ndp->vp) && (!last || !(flags & EFS_O_NOFOLLOW))) {
      if (++links > 8) {
        fail_drop(ndp);
        return -EFS_ELOOP;
      }
      char text[EFS_PATH_MAX + 1];
      int tl = ndp->vp->vops->readlink(ndp->vp, text, EFS_PATH_MAX);
      if (tl < 0) {
        fail_drop(ndp);
        return tl;
      }
      text[tl] = 0;
      size_t rest = strlen(end);
      if ((size_t)tl + rest > EFS_PATH_MAX) {
        fail_drop(ndp);
        return -EFS_ENAMETOOLONG;
      }
      char spliced[EFS_PATH_MAX + 1];
      memcpy(spliced, text, (size_t)tl);
      memcpy(spliced + tl, end, rest + 1);
      efs_vnode_drop(ndp->vp);
      ndp->vp = nullptr;
      if (text[0] == '/') {
        efs_vnode_drop(ndp->dvp);
        efs_vnode_hold(root);
        ndp->dvp = root;
      }
      memcpy(ndp->buf, spliced, strlen(spliced) + 1);
      size_t m = strlen(ndp->buf);
      while (m > 1 && ndp->buf[m - 1] == '/') ndp->buf[--m] = 0;
      p = ndp->buf;
      while (*p == '/') p++;
      if (!*p) {
        efs_vnode_hold(ndp->dvp);
        ndp->vp = ndp->dvp;
      }
      continue;
    }
    cross_mount(&ndp->vp);
    if (last) break;
    efs_vnode_drop(ndp->dvp);
    ndp->dvp = ndp->vp;
    ndp->vp = nullptr;
    p = end;
    while (*p == '/') p++;
    if (!*p) break;
  }
  if (ndp->vp && (flags & EFS_O_EXCL)) {
    fail_drop(ndp);
    return -EFS_EEXIST;
  }
  if (flags & EFS_O_CREAT) return 0;
  if (!ndp->vp) {
    fail_drop(ndp);
    return -EFS_ENOENT;
  }
  return 0;
}

}  // extern "C"

extern "C" int efs_move_mount_node(struct efs_vnode *old_root, struct efs_vnode *new_dir) {
  for (uint32_t i = 1; i < g_registered; i++) {
    mount_entry &m = g_mounts[i];
    if (m.root != old_root) continue;
    m.covered_dev = new_dir->dev;
    m.covered_inum = new_dir->inum;
    return 0;
  }
  return -EFS_EINVAL;
}
