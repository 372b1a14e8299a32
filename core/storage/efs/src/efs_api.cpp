// The public file calls: each checks what needs no shared state, takes the
// global lock, resolves its path, calls one operation of the node's table
// and turns a negative result into -1 with the thread's efs_errno.
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "efs_vnode.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_device.h"

namespace {

std::atomic<int> g_lock_state;  // 0 none, 1 being made, 2 ready
fs_os_mutex_t g_global;

struct file_desc {
  int32_t fd;
  uint32_t state;  // 0 free, 1 open file
  int32_t oflag;
  uint32_t pos;
  efs_vnode *vp;
};
file_desc g_desc[EFS_MAX_DESCRIPTORS];
uint32_t g_desc_high;

}  // namespace

struct efs_dir_iter {
  uint32_t in_use;
  void *handle;
  efs_dirent entry;
  efs_vnode *vp;
};

namespace {

efs_dir_iter g_iters[EFS_MAX_ITERATORS];
efs_nameidata g_nd[2];

struct global {
  global() { efs_global_lock(); }
  ~global() { efs_global_unlock(); }
};

int fail(int32_t e) {
  efs_errno = e;
  return -1;
}
int result(int r) { return r < 0 ? fail(-r) : r; }

file_desc *desc_alloc() {
  for (uint32_t i = 0; i < g_desc_high; i++)
    if (!g_desc[i].state) {
      g_desc[i].state = 1;
      return &g_desc[i];
    }
  if (g_desc_high >= EFS_MAX_DESCRIPTORS) return nullptr;
  file_desc &d = g_desc[g_desc_high];
  d = file_desc{(int32_t)g_desc_high, 1, 0, 0, nullptr};
  g_desc_high++;
  return &d;
}

file_desc *desc_lookup(int fd) {
  if (fd < 0 || fd >= EFS_MAX_DESCRIPTORS || !g_desc[fd].state) return nullptr;
  return &g_desc[fd];
}

void drop_nd(efs_nameidata &nd) {
  efs_vnode_drop(nd.dvp);
  efs_vnode_drop(nd.vp);
  nd.dvp = nd.vp = nullptr;
}

uint16_t type_of(const efs_vnode *vp) { return vp->mode & EFS_S_IFMT; }
bool special(const efs_vnode *vp) {
  uint16_t t = type_of(vp);
  return t == EFS_S_IFIFO || t == EFS_S_IFCHR || t == EFS_S_IFBLK || t == EFS_S_IFSOCK;
}
bool plain_file(const efs_vnode *vp) { return type_of(vp) == EFS_S_IFREG || type_of(vp) == EFS_S_IFITM; }

bool writable(int32_t oflag) { return (oflag & 3) == 1 || (oflag & 3) == 2; }

int size_of(efs_vnode *vp, uint32_t *size) {
  if (vp->vops->getsize(vp, size) == 0) return 0;
  efs_stat_type st{};
  int r = vp->vops->getstat(vp, &st);
  if (r < 0) return r;
  *size = st.st_size;
  return 0;
}

bool path_ok(const char *p) { return p && p[0]; }

// A target-node call: look up, run, drop.
template <typename F>
int on_target(const char *path, int flags, F f) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  global g;
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, flags);
  if (r < 0) return fail(-r);
  r = f(nd);
  drop_nd(nd);
  return result(r);
}

}  // namespace

extern "C" {

void efs_global_lock(void) {
  int expected = 0;
  if (g_lock_state.compare_exchange_strong(expected, 1)) {
    fs_os_mutex_init(&g_global);
    efs_flash_dev_lock_init();
    g_lock_state.store(2);
  }
  while (g_lock_state.load() != 2) vekt_thread_yield();
  fs_os_mutex_lock(&g_global);
  efs_flash_dev_enter();
}

void efs_global_unlock(void) {
  efs_flash_dev_leave();
  fs_os_mutex_unlock(&g_global);
}

void efs_api_init(void) {
  g_lock_state.store(0);
  g_desc_high = 0;
  for (file_desc &d : g_desc) d = file_desc{};
  for (efs_dir_iter &i : g_iters) i = efs_dir_iter{};
}

int efs_open(const char *path, int oflag, ...) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  uint16_t mode = 0;
  if (oflag & EFS_O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    mode = (uint16_t)va_arg(ap, int);
    va_end(ap);
  }
  global g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 0);
  int fd = -1, err = 0;
  file_desc *d = desc_alloc();
  efs_nameidata &nd = g_nd[0];
  if (!d) {
    err = EFS_EMFILE;
  } else {
    int r = efs_namei(&nd, path, oflag);
    if (r < 0) {
      err = -r;
    } else if (nd.vp && special(nd.vp)) {
      err = EFS_EEXIST;
    } else if (nd.vp && type_of(nd.vp) == EFS_S_IFDIR && (oflag & 3)) {
      err = EFS_EISDIR;
    } else if (!nd.vp && (r = nd.dvp->vops->create(&nd, mode)) < 0) {
      err = -r;
    }
    if (err) {
      drop_nd(nd);
    } else {
      efs_vnode_drop(nd.dvp);
      nd.dvp = nullptr;
      if ((oflag & EFS_O_TRUNC) && writable(oflag)) nd.vp->vops->truncate(nd.vp, 0);
      d->state = 1;
      d->vp = nd.vp;
      d->oflag = oflag;
      d->pos = 0;
      nd.vp = nullptr;
      fd = d->fd;
    }
    if (err) d->state = 0;
  }
  fs_profile_stop(&prof);
  fs_profile_add_int(&prof, fd);
  fs_profile_add_int(&prof, oflag);
  fs_profile_add_int(&prof, err);
  fs_profile_add_string(&prof, path);
  fs_profile_end(&prof);
  return err ? fail(err) : fd;
}

int32_t efs_read(int fd, void *buf, uint32_t count) {
  if (!buf) return fail(EFS_EINVAL);
  if (count == 0) return 0;
  global g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 1);
  int32_t r;
  file_desc *d = desc_lookup(fd);
  if (!d || (d->oflag & 1)) {
    r = -EFS_EBADF;
  } else {
    r = d->vp->vops->read(d->vp, d->pos, buf, count);
    if (r > 0) d->pos += (uint32_t)r;
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

int32_t efs_write(int fd, const void *buf, uint32_t count) {
  if (!buf) return fail(EFS_EINVAL);
  if (count == 0) return 0;
  global g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 2);
  int32_t r;
  file_desc *d = desc_lookup(fd);
  if (!d || !writable(d->oflag)) {
    r = -EFS_EBADF;
  } else {
    r = d->vp->vops->write(d->vp, d->pos, buf, count, d->oflag);
    if (r > 0) {
      uint32_t size;
      if ((d->oflag & EFS_O_APPEND) && size_of(d->vp, &size) == 0) d->pos = size;
      else d->pos += (uint32_t)r;
    } else if (r == 0) {
      r = -EFS_ENOSPC;
    }
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

int efs_close(int fd) {
  global g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 3);
  int r = 0;
  file_desc *d = desc_lookup(fd);
  if (!d) {
    r = -EFS_EBADF;
  } else {
    d->state = 0;
    efs_vnode_drop(d->vp);
    d->vp = nullptr;
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

int64_t efs_lseek64(int fd, int64_t offset, int whence) {
  if (offset < -4294967296LL || offset > 4294967295LL) return fail(EFS_EINVAL);
  global g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != 1) return fail(EFS_ESPIPE);
  int64_t base;
  switch (whence) {
  case 0: base = 0; break;
  case 1: base = d->pos; break;
  case 2: {
    uint32_t size;
    int r = size_of(d->vp, &size);
    if (r < 0) return fail(-r);
    base = size;
    break;
  }
  default: return fail(EFS_EINVAL);
  }
  int64_t np = base + offset;
  if (np < 0 || np > 0xFFFFFFFFLL) return fail(EFS_EINVAL);
  d->pos = (uint32_t)np;
  return np;
}

int32_t efs_lseek(int fd, int32_t offset, int whence) {
  global g;  // the 32-bit limit is checked before the position is kept
  file_desc *d = desc_lookup(fd);
  uint32_t keep = d ? d->pos : 0;
  int64_t r = efs_lseek64(fd, offset, whence);
  if (r > 0x7FFFFFFF) {
    d->pos = keep;
    return fail(EFS_EINVAL);
  }
  return (int32_t)r;
}

int efs_truncate64(const char *path, int64_t length) {
  if (length < 0 || length > 0xFFFFFFFFLL) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->truncate(nd.vp, (uint32_t)length); });
}
int efs_truncate(const char *path, int32_t length) { return efs_truncate64(path, length); }

int efs_ftruncate64(int fd, int64_t length) {
  if (length < 0 || length > 0xFFFFFFFFLL) return fail(EFS_EINVAL);
  global g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (!writable(d->oflag)) return fail(EFS_EINVAL);
  return result(d->vp->vops->truncate(d->vp, (uint32_t)length));
}
int efs_ftruncate(int fd, int32_t length) { return efs_ftruncate64(fd, length); }

int efs_stat(const char *path, efs_stat_type *st) {
  if (!st) return fail(EFS_EINVAL);
  memset(st, 0, sizeof *st);
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->getstat(nd.vp, st); });
}

int efs_lstat(const char *path, efs_stat_type *st) {
  if (!st) return fail(EFS_EINVAL);
  memset(st, 0, sizeof *st);
  return on_target(path, EFS_O_NOFOLLOW, [&](efs_nameidata &nd) { return nd.vp->vops->getstat(nd.vp, st); });
}

int efs_fstat(int fd, efs_stat_type *st) {
  if (!st) return fail(EFS_EINVAL);
  memset(st, 0, sizeof *st);
  global g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != 1) return fail(EFS_ESPIPE);
  return result(d->vp->vops->getstat(d->vp, st));
}

int efs_unlink(const char *path) {
  return on_target(path, EFS_O_NOFOLLOW, [&](efs_nameidata &nd) {
    if (type_of(nd.vp) == EFS_S_IFDIR) return -EFS_EPERM;
    if (plain_file(nd.vp) && nd.vp->ref >= 2) return -EFS_ETXTBSY;
    return nd.dvp->vops->unlink(&nd);
  });
}

int efs_mkdir(const char *path, uint16_t mode) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  global g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 6);
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, EFS_O_CREAT | EFS_O_EXCL);
  if (r == 0) {
    r = nd.dvp->vops->mkdir(&nd, mode);
    drop_nd(nd);
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

int efs_rmdir(const char *path) {
  return on_target(path, 0, [&](efs_nameidata &nd) {
    if (nd.vp == nd.dvp || (nd.length == 2 && strncmp(nd.next, "..", 2) == 0)) return -EFS_EINVAL;
    return nd.dvp->vops->rmdir(&nd);
  });
}

int efs_rename(const char *old_path, const char *new_path) {
  if (!path_ok(old_path) || !path_ok(new_path)) return fail(EFS_EINVAL);
  global g;
  efs_nameidata &o = g_nd[0], &n = g_nd[1];
  o.dvp = o.vp = n.dvp = n.vp = nullptr;
  int r = efs_namei(&o, old_path, EFS_O_NOFOLLOW);
  if (r < 0) return fail(-r);
  r = efs_namei(&n, new_path, EFS_O_CREAT);
  if (r == 0) {
    if (n.vp && plain_file(n.vp) && n.vp != o.vp && n.vp->ref >= 2) r = -EFS_ETXTBSY;
    else if (o.dvp->dev != n.dvp->dev) r = -EFS_EXDEV;
    else r = o.dvp->vops->rename(&o, &n);
  }
  drop_nd(o);
  drop_nd(n);
  return result(r);
}

EFSDIR *efs_opendir(const char *path) {
  if (!path_ok(path)) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  global g;
  efs_dir_iter *it = nullptr;
  for (efs_dir_iter &i : g_iters)
    if (!i.in_use) {
      it = &i;
      break;
    }
  if (!it) {
    efs_errno = EFS_EMFILE;
    return nullptr;
  }
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, 0);
  if (r < 0) {
    efs_errno = -r;
    return nullptr;
  }
  efs_vnode_drop(nd.dvp);
  nd.dvp = nullptr;
  void *h = nd.vp->vops->opendir(nd.vp);
  if (!h) {
    efs_vnode_drop(nd.vp);
    nd.vp = nullptr;
    efs_errno = EFS_ENOTDIR;
    return nullptr;
  }
  *it = efs_dir_iter{1, h, {}, nd.vp};
  nd.vp = nullptr;
  return it;
}

struct efs_dirent *efs_readdir(EFSDIR *it) {
  global g;
  if (!it || !it->in_use) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  it->entry.d_stats_present = 0;
  int r = it->vp->vops->readdir(it->vp, it->handle, &it->entry);
  if (r == EFS_EEOF || r == -EFS_EEOF) {
    it->entry.d_name[0] = 0;
    return nullptr;
  }
  if (r < 0) {
    efs_errno = -r;
    return nullptr;
  }
  return &it->entry;
}

int efs_closedir(EFSDIR *it) {
  global g;
  if (!it || !it->in_use) return fail(EFS_EINVAL);
  int r = it->vp->vops->closedir(it->vp, it->handle);
  efs_vnode_drop(it->vp);
  *it = efs_dir_iter{};
  return result(r < 0 ? r : 0);
}

int efs_symlink(const char *text, const char *new_path) {
  if (!text || !path_ok(new_path)) return fail(EFS_EINVAL);
  if (strlen(text) > 107) return fail(EFS_ENAMETOOLONG);
  global g;
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, new_path, EFS_O_NOFOLLOW | EFS_O_CREAT | EFS_O_EXCL);
  if (r < 0) return fail(-r);
  r = nd.dvp->vops->symlink(&nd, text);
  drop_nd(nd);
  return result(r);
}

int efs_readlink(const char *path, char *buf, uint32_t size) {
  if (!buf || !size) return fail(EFS_EINVAL);
  return on_target(path, EFS_O_NOFOLLOW, [&](efs_nameidata &nd) { return nd.vp->vops->readlink(nd.vp, buf, size); });
}

int efs_statvfs(const char *path, efs_statvfs_type *st) {
  if (!st) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->statvfs(nd.vp, st); });
}

int efs_fstatvfs(int fd, efs_statvfs_type *st) {
  if (!st) return fail(EFS_EINVAL);
  global g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != 1) return fail(EFS_ESPIPE);
  return result(d->vp->vops->statvfs(d->vp, st));
}

int efs_chmod(const char *path, uint16_t mode) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->chmod(nd.vp, mode); });
}

int efs_chown(const char *path, int uid, int gid) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->chown(nd.vp, uid, gid); });
}

int efs_mount(const char *, const char *dir, const char *type, int, const void *data) {
  if (!type) return fail(EFS_EINVAL);
  return on_target(dir, 0, [&](efs_nameidata &nd) {
    if (type_of(nd.vp) != EFS_S_IFDIR) return -EFS_ENOTDIR;
    return efs_mount_on(nd.vp, type, data);
  });
}

int efs_umount(const char *dir) {
  return on_target(dir, 0, [&](efs_nameidata &nd) {
    efs_vnode *root = nd.vp;
    efs_vnode_hold(root);
    int r = efs_unmount_root_node(root);
    efs_vnode_drop(root);
    return r;
  });
}

int efs_reserved_call(const char *, uint32_t) { return fail(EFS_EINVAL); }

}  // extern "C"
