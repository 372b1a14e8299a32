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
#include "fs_lib.h"
#include "fs_lib_internal.h"
#include "fs_task.h"

namespace {

// Says whether g_global exists yet. efs_global_lock moves it from none through making to ready, so
// the mutex is made on first use, by one thread.
std::atomic<fs_os_once> g_lock_state;
fs_os_mutex_t g_global;

enum class desc_state : uint32_t { unused, file };

// One open file. fd is the entry's own index in g_desc and stays with the entry when it is reused.
// vp is a counted reference that efs_open stores and efs_close drops; pos is the offset of the
// next read or write.
struct file_desc {
  int32_t fd;
  desc_state state;
  int32_t oflag;
  uint32_t pos;
  efs_vnode *vp;
};
file_desc g_desc[EFS_MAX_DESCRIPTORS];
// Entries below this mark have been used at least once and carry their fd. It only grows until
// efs_api_init sets it back to 0.
uint32_t g_desc_high;

}  // namespace

// One open directory. entry is the buffer efs_readdir returns a pointer to, handle belongs to the
// node's opendir, and vp is a reference held until efs_closedir.
struct efs_dir_iter {
  uint32_t in_use;
  void *handle;
  efs_dirent entry;
  efs_vnode *vp;
};

namespace {

efs_dir_iter g_iters[EFS_MAX_ITERATORS];
// Shared lookup records, valid only under the global lock. The second serves the calls with two
// paths, efs_rename and efs_remount. A function run by on_target must not start a lookup of its
// own in g_nd[0], or it would overwrite the nodes that are dropped afterwards.
efs_nameidata g_nd[2];

int fail(int32_t e) {
  efs_errno = e;
  return -1;
}
// The node operations return negative error numbers. -EFS_EBADF becomes efs_errno EFS_EBADF and
// -1, while 0 and positive counts pass through unchanged.
int result(int r) { return r < 0 ? fail(-r) : r; }

// Claims a free entry, reusing a closed one before the table grows; null when all are taken. The
// entry counts as used from here on, so a caller that fails later must set it back to unused. A
// reused entry still has the pos and oflag of its last file until efs_open sets them.
file_desc *desc_alloc() {
  for (uint32_t i = 0; i < g_desc_high; i++)
    if (g_desc[i].state == desc_state::unused) {
      g_desc[i].state = desc_state::file;
      return &g_desc[i];
    }
  if (g_desc_high >= EFS_MAX_DESCRIPTORS) return nullptr;
  file_desc &d = g_desc[g_desc_high];
  d = file_desc{.fd = (int32_t)g_desc_high, .state = desc_state::file, .oflag = 0, .pos = 0, .vp = nullptr};
  g_desc_high++;
  return &d;
}

// Bounds are checked before the table is indexed. Entries that were never handed out are zero,
// which is desc_state::unused, so they are refused like closed ones.
file_desc *desc_lookup(int fd) {
  if (fd < 0 || fd >= EFS_MAX_DESCRIPTORS || g_desc[fd].state == desc_state::unused) return nullptr;
  return &g_desc[fd];
}

// Gives back both references of a lookup and clears the pointers, so that the shared record cannot
// drop the same node a second time.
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

// The low two bits are the access mode: 0 reads, 1 writes, 2 does both. The value 3 can do
// neither, since this refuses it and efs_read refuses any mode with bit 0 set.
bool writable(int32_t oflag) { return (oflag & 3) == 1 || (oflag & 3) == 2; }

// Asks the node for its size directly and falls back to a full getstat when getsize returns
// anything but 0. *size is set only when the result is 0.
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
  // Checked before the lock is taken, so a null or empty path costs no waiting and never reaches
  // efs_namei.
  if (!path_ok(path)) return fail(EFS_EINVAL);
  efs_global_guard g;
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, flags);
  if (r < 0) return fail(-r);
  // f gets the looked-up nodes on loan: both are dropped right after it returns, so a node that
  // must live longer needs a hold of its own.
  r = f(nd);
  drop_nd(nd);
  return result(r);
}

}  // namespace

extern "C" {

// The first caller wins the exchange from none to making, creates the mutex and the flash device
// lock, then publishes ready; others yield until then, so nobody locks a half-made mutex. The
// mutex is taken before the flash device is entered, and efs_global_unlock goes the other way
// round.
void efs_global_lock(void) {
  fs_os_once expected = fs_os_once::none;
  if (g_lock_state.compare_exchange_strong(expected, fs_os_once::making)) {
    fs_os_mutex_init(&g_global);
    efs_flash_dev_lock_init();
    g_lock_state.store(fs_os_once::ready);
  }
  while (g_lock_state.load() != fs_os_once::ready) vekt_thread_yield();
  fs_os_mutex_lock(&g_global);
  efs_flash_dev_enter();
}

void efs_global_unlock(void) {
  efs_flash_dev_leave();
  fs_os_mutex_unlock(&g_global);
}

// Puts the lock back to none, so the next efs_global_lock creates the mutex anew. It therefore
// cannot take the lock itself and must run while no other thread is in a file call. The tables are
// simply zeroed, without dropping the nodes they point to.
void efs_api_init(void) {
  g_lock_state.store(fs_os_once::none);
  efs_task.shutdown = 0;
  fs_lib_reset_state();
  g_desc_high = 0;
  for (file_desc &d : g_desc) d = file_desc{};
  for (efs_dir_iter &i : g_iters) i = efs_dir_iter{};
}

// Claims a descriptor first, then looks the path up, creates the file if the lookup found no node,
// and hands the node's reference to the descriptor. Every failure ends with the descriptor free
// again and the error recorded in the profile entry.
int efs_open(const char *path, int oflag, ...) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  uint16_t mode = 0;
  if (oflag & EFS_O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    // A uint16_t passed through "..." is promoted to int, so it has to be fetched as int. The
    // argument is read only with EFS_O_CREAT, because callers may leave it out otherwise.
    mode = (uint16_t)va_arg(ap, int);
    va_end(ap);
  }
  efs_global_guard g;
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
      // Pipes, devices and sockets cannot be opened through this call, whatever the flags.
      err = EFS_EEXIST;
    } else if (nd.vp && type_of(nd.vp) == EFS_S_IFDIR && (oflag & 3)) {
      // A directory may be opened for reading only: any access mode other than 0 is refused.
      err = EFS_EISDIR;
    } else if (!nd.vp && (r = nd.dvp->vops->create(&nd, mode)) < 0) {
      // The lookup succeeded without a node, so the file was made in its parent. The code below
      // takes the new node from nd.vp, so create has to leave it there.
      err = -r;
    }
    if (err) {
      drop_nd(nd);
    } else {
      efs_vnode_drop(nd.dvp);
      nd.dvp = nullptr;
      // Truncation needs write access: EFS_O_TRUNC together with access mode 0 leaves the contents
      // alone.
      if ((oflag & EFS_O_TRUNC) && writable(oflag)) nd.vp->vops->truncate(nd.vp, 0);
      d->state = desc_state::file;
      d->vp = nd.vp;
      d->oflag = oflag;
      d->pos = 0;
      // The reference now belongs to the descriptor. Clearing it here keeps the shared record from
      // owning it too.
      nd.vp = nullptr;
      fd = d->fd;
    }
    // Undoes the claim made by desc_alloc; without it each failed open would use up one descriptor
    // for good.
    if (err) d->state = desc_state::unused;
  }
  fs_profile_stop(&prof);
  fs_profile_add_int(&prof, fd);
  fs_profile_add_int(&prof, oflag);
  fs_profile_add_int(&prof, err);
  fs_profile_add_string(&prof, path);
  fs_profile_end(&prof);
  return err ? fail(err) : fd;
}

// Reads at the descriptor's position and moves it by the bytes actually delivered. With pos 100
// and 30 of 50 bytes read, the result is 30 and pos becomes 130; 0 or an error leaves pos where it
// was. A count of 0 returns before the descriptor is looked at.
int32_t efs_read(int fd, void *buf, uint32_t count) {
  if (!buf) return fail(EFS_EINVAL);
  if (count == 0) return 0;
  efs_global_guard g;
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
  efs_global_guard g;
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
      // An appending write may land away from the old pos, so the position is taken from the
      // file's new size. If the size cannot be read, pos advances by the bytes written as for
      // other files.
      if ((d->oflag & EFS_O_APPEND) && size_of(d->vp, &size) == 0) d->pos = size;
      else d->pos += (uint32_t)r;
    } else if (r == 0) {
      // A write that accepted no bytes is reported as a full file system, so callers that loop
      // until everything is written do not spin on 0.
      r = -EFS_ENOSPC;
    }
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

// Frees the descriptor before dropping the reference that efs_open stored. A second close of the
// same number gives EFS_EBADF, unless a new open has reused it meanwhile.
int efs_close(int fd) {
  efs_global_guard g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 3);
  int r = 0;
  file_desc *d = desc_lookup(fd);
  if (!d) {
    r = -EFS_EBADF;
  } else {
    d->state = desc_state::unused;
    efs_vnode_drop(d->vp);
    d->vp = nullptr;
  }
  fs_profile_stop(&prof);
  fs_profile_end(&prof);
  return result(r);
}

// Moves the position without touching the file. With whence 2, a size of 100 and offset -10 the
// result is 90. Positions past the end are accepted up to 0xFFFFFFFF, the largest that pos can
// hold; a refused seek leaves pos unchanged.
int64_t efs_lseek64(int fd, int64_t offset, int whence) {
  // Keeps the offset within 4 GiB either way, so that adding the 32-bit base below cannot
  // overflow.
  if (offset < -4294967296LL || offset > 4294967295LL) return fail(EFS_EINVAL);
  efs_global_guard g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != desc_state::file) return fail(EFS_ESPIPE);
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
  // efs_lseek64 takes the lock again inside this one, so the global lock has to allow nesting by
  // the same thread.
  efs_global_guard g;  // the 32-bit limit is checked before the position is kept
  file_desc *d = desc_lookup(fd);
  uint32_t keep = d ? d->pos : 0;
  int64_t r = efs_lseek64(fd, offset, whence);
  // The 64-bit call has already moved pos, so a result that does not fit int32_t is undone. A
  // result above 0 also means the descriptor was found, which makes d valid here.
  if (r > 0x7FFFFFFF) {
    d->pos = keep;
    return fail(EFS_EINVAL);
  }
  return (int32_t)r;
}

// The length must fit 32 bits before the cast. efs_truncate passes an int32_t, whose sign survives
// the widening, so negative lengths are refused here for both.
int efs_truncate64(const char *path, int64_t length) {
  if (length < 0 || length > 0xFFFFFFFFLL) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->truncate(nd.vp, (uint32_t)length); });
}
int efs_truncate(const char *path, int32_t length) { return efs_truncate64(path, length); }

// A descriptor without write access gives EFS_EINVAL here, not the EFS_EBADF of efs_write. The
// descriptor's pos is not adjusted, so it may lie past the new end.
int efs_ftruncate64(int fd, int64_t length) {
  if (length < 0 || length > 0xFFFFFFFFLL) return fail(EFS_EINVAL);
  efs_global_guard g;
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

// Differs from efs_stat only in EFS_O_NOFOLLOW: a link as the last component is reported itself,
// which efs_canonical_path relies on to find links.
int efs_lstat(const char *path, efs_stat_type *st) {
  if (!st) return fail(EFS_EINVAL);
  memset(st, 0, sizeof *st);
  return on_target(path, EFS_O_NOFOLLOW, [&](efs_nameidata &nd) { return nd.vp->vops->getstat(nd.vp, st); });
}

int efs_fstat(int fd, efs_stat_type *st) {
  if (!st) return fail(EFS_EINVAL);
  memset(st, 0, sizeof *st);
  efs_global_guard g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != desc_state::file) return fail(EFS_ESPIPE);
  return result(d->vp->vops->getstat(d->vp, st));
}

int efs_unlink(const char *path) {
  return on_target(path, EFS_O_NOFOLLOW, [&](efs_nameidata &nd) {
    if (type_of(nd.vp) == EFS_S_IFDIR) return -EFS_EPERM;
    // The lookup itself holds one reference, so 2 or more means somebody else, such as an open
    // descriptor, still uses the file.
    if (plain_file(nd.vp) && nd.vp->ref >= 2) return -EFS_ETXTBSY;
    return nd.dvp->vops->unlink(&nd);
  });
}

int efs_mkdir(const char *path, uint16_t mode) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  efs_global_guard g;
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
    // Refuses a target that is its own parent in the lookup, and a path whose last component is
    // "..", since nd would then not describe an entry to remove from dvp.
    if (nd.vp == nd.dvp || (nd.length == 2 && strncmp(nd.next, "..", 2) == 0)) return -EFS_EINVAL;
    return nd.dvp->vops->rmdir(&nd);
  });
}

int efs_rename(const char *old_path, const char *new_path) {
  if (!path_ok(old_path) || !path_ok(new_path)) return fail(EFS_EINVAL);
  efs_global_guard g;
  efs_nameidata &o = g_nd[0], &n = g_nd[1];
  // Both records are dropped at the end even when the second lookup fails, so they must not start
  // with pointers left by an earlier call.
  o.dvp = o.vp = n.dvp = n.vp = nullptr;
  int r = efs_namei(&o, old_path, EFS_O_NOFOLLOW);
  if (r < 0) return fail(-r);
  r = efs_namei(&n, new_path, EFS_O_CREAT);
  if (r == 0) {
    // An existing target that is in use cannot be replaced. When both paths name the same node,
    // the two lookups alone bring its count to 2, so that case is exempt.
    if (n.vp && plain_file(n.vp) && n.vp != o.vp && n.vp->ref >= 2) r = -EFS_ETXTBSY;
    else if (o.dvp->dev != n.dvp->dev) r = -EFS_EXDEV;
    else r = o.dvp->vops->rename(&o, &n);
  }
  drop_nd(o);
  drop_nd(n);
  return result(r);
}

// The iterator is filled in only after the lookup and the node's opendir have succeeded, so the
// failure paths have no entry to free. On success it takes over the node's reference.
EFSDIR *efs_opendir(const char *path) {
  if (!path_ok(path)) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  efs_global_guard g;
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

// Returns the iterator's own entry, which the next call on the same iterator overwrites. The end
// of the directory gives null without setting efs_errno, so a caller that must tell it from an
// error should clear efs_errno first.
struct efs_dirent *efs_readdir(EFSDIR *it) {
  efs_global_guard g;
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
  efs_global_guard g;
  if (!it || !it->in_use) return fail(EFS_EINVAL);
  // The node's closedir runs while vp is still held. The iterator is freed even if it reports an
  // error, so the handle must not be used again.
  int r = it->vp->vops->closedir(it->vp, it->handle);
  efs_vnode_drop(it->vp);
  *it = efs_dir_iter{};
  return result(r < 0 ? r : 0);
}

int efs_symlink(const char *text, const char *new_path) {
  if (!text || !path_ok(new_path)) return fail(EFS_EINVAL);
  // A text of 107 characters is accepted, 108 is not. The text is stored unresolved, so its target
  // need not exist.
  if (strlen(text) > 107) return fail(EFS_ENAMETOOLONG);
  efs_global_guard g;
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
  efs_global_guard g;
  file_desc *d = desc_lookup(fd);
  if (!d) return fail(EFS_EBADF);
  if (d->state != desc_state::file) return fail(EFS_ESPIPE);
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
    // This hold and the drop after it are a pair of their own, apart from the reference on_target
    // drops, so the node stays held until the unmount has returned.
    efs_vnode_hold(root);
    int r = efs_unmount_root_node(root);
    efs_vnode_drop(root);
    return r;
  });
}

int efs_reserved_call(const char *, uint32_t) { return fail(EFS_EINVAL); }

}  // extern "C"

// The calls on the further slots of the node's table.
namespace {

// Calls an operation by its number in the node's table; pointers travel as uintptr_t and unused
// arguments are 0.
int slot(efs_vnode *vp, int n, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  return EFS_SLOT(vp->vops, n)(vp, a, b, c);
}

// The engine requests whose lookup cannot fail on a mounted file system,
// and whose engine result is an error number as it is.
template <typename F>
int engine_call(const char *path, F f) {
  efs_global_guard g;
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, 0);
  if (r < 0) ERR_FATAL(-r, 0, 0);
  r = f(nd.vp);
  drop_nd(nd);
  // Unlike result(), this treats any nonzero value as an error: both 5 and -5 give efs_errno 5 and
  // -1.
  if (r != 0) {
    efs_errno = r < 0 ? -r : r;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// A missing target is allowed through with a null nd.vp, and the parent's put then gets the whole
// lookup and the request. An existing target must be an item file. Null data is accepted only with
// length 0.
int efs_raw_put(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode) {
  if (!data && length) return fail(EFS_EINVAL);
  return on_target(path, oflag, [&](efs_nameidata &nd) {
    if (nd.vp && type_of(nd.vp) != EFS_S_IFITM) return -EFS_EEXIST;
    efs_put_request req{data, length, mode, oflag};
    return nd.dvp->vops->put(nd.dvp, (uintptr_t)&nd, (uintptr_t)&req, 0);
  });
}

int efs_raw_get(const char *path, void *buf, uint32_t length) {
  if (!buf && length) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return nd.vp->vops->get(nd.vp, (uintptr_t)buf, length, 0); });
}

int efs_mknod(const char *path, uint16_t mode, uint32_t dev) {
  return on_target(path, EFS_O_CREAT | EFS_O_EXCL, [&](efs_nameidata &nd) { return nd.dvp->vops->mknod(&nd, mode, dev); });
}

int efs_set_reservation(const char *path, uint32_t gid, uint32_t bytes) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_SET_RESERVATION, gid, bytes); });
}

int efs_set_quota(const char *path, uint32_t gid, uint32_t bytes) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_SET_QUOTA, gid, bytes); });
}

int efs_get_group_info(const char *path, uint32_t gid, efs_group_info *info) {
  if (!info) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_GROUP_INFO, gid, (uintptr_t)info); });
}

int efs_idle_collect(const char *path) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_IDLE_COLLECT); });
}

int efs_scrub(const char *path) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_SCRUB); });
}

// Repeats while a step returns 1 and hands back the first other result, -1 on failure. Each step
// takes and releases the global lock, so other callers can get in between.
int efs_scrub_to_end(const char *path) {
  int r;
  while ((r = efs_scrub(path)) == 1) {
  }
  return r;
}

int efs_utime(const char *path, const efs_utimbuf *times) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_UTIME, (uintptr_t)times); });
}

int efs_utime_item(const char *path, const efs_utimbuf *times) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_UTIME_ITEM, (uintptr_t)times); });
}

// The one shutdown state is the file-system task's.
void efs_set_shutdown_flag(uint32_t flag) { efs_task.shutdown = flag; }

int efs_sync_with(const char *path, uint32_t a, uint32_t b) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  // Covers efs_sync and efs_make_golden_copy too, since both come through here.
  if (efs_task.shutdown) return fail(EFS_EPERM);
  efs_global_guard g;
  fs_profile_handle prof{};
  fs_profile_start(&prof, 7);
  efs_nameidata &nd = g_nd[0];
  int r = efs_namei(&nd, path, 0);
  if (r == 0) {
    efs_vnode_drop(nd.dvp);
    nd.dvp = nullptr;
    // Once the lock is released another thread may reuse g_nd[0], so the target's reference is
    // moved into a local first.
    efs_vnode *vp = nd.vp;
    nd.vp = nullptr;
    r = slot(vp, EFS_SLOT_SYNC_START, a, b);
    if (r >= 0) {
      // The wait runs without the lock so the other callers go on meanwhile;
      // the target stays held, so its node cannot go away.
      efs_global_unlock();
      slot(vp, EFS_SLOT_SYNC_WAIT);
      // Taken again before the finish step, and also because the guard releases it on return. The
      // release above undoes one level only, so a caller already holding the lock would keep
      // others out during the wait.
      efs_global_lock();
      r = slot(vp, EFS_SLOT_SYNC_FINISH);
    }
    efs_vnode_drop(vp);
  }
  fs_profile_stop(&prof);
  for (int i = 0; i < 3; i++) fs_profile_add_int(&prof, 0);
  fs_profile_add_int(&prof, r < 0 ? -r : 0);
  fs_profile_add_string(&prof, path);
  fs_profile_end(&prof);
  return result(r);
}

int efs_sync(const char *path) { return efs_sync_with(path, 0, 0); }

int efs_engine_request_33(const char *path, void *record) {
  if (!record) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) {
    fs_profile_handle prof{};
    fs_profile_start(&prof, 129);
    int r = slot(nd.vp, EFS_SLOT_REQUEST_33, (uintptr_t)record);
    fs_profile_stop(&prof);
    fs_profile_end(&prof);
    return r;
  });
}

int efs_engine_request_34(const char *path, uint32_t a, uint32_t b) {
  if (!a || !b) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_34, a, b); });
}

int efs_get_device_info(const char *path, void *record) {
  if (!record) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_DEVICE_INFO, (uintptr_t)record); });
}

int efs_engine_request_36(const char *path, const void *request, uint32_t length) {
  // Byte 8 is examined, so at least 9 bytes are required before it is read. Its top bit must be
  // clear, which allows 0 to 127.
  if (!request || !length || length <= 8 || (static_cast<const int8_t *>(request))[8] < 0) return fail(EFS_EINVAL);
  return on_target(path, 0,
                   [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_36, (uintptr_t)request, length); });
}

int efs_engine_request_37(const char *path) {
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_37); });
}

int efs_engine_request_38(const char *path, void *buf, int32_t length) {
  // length is signed so that a negative value is refused here rather than turning into a huge
  // unsigned one in the cast below.
  if (!buf || length <= 0) return fail(EFS_EINVAL);
  return on_target(path, 0,
                   [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_38, (uintptr_t)buf, (uint32_t)length); });
}

int efs_engine_request_39(const char *path, void *record) {
  if (!record) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_39, (uintptr_t)record); });
}

int efs_make_golden_copy(const char *path) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  // A failed synchronisation is reported, not fatal: the request comes from
  // a host tool, and a copy of an unsynchronised file system is worthless.
  if (efs_sync(path) != 0) return -1;
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_GOLDEN_COPY); });
}

int efs_engine_request_43(uint32_t *a, uint32_t *b) {
  if (!a || !b) return fail(EFS_EINVAL);
  *a = *b = 0;
  return engine_call("/", [&](efs_vnode *vp) { return slot(vp, EFS_SLOT_REQUEST_43, (uintptr_t)a, (uintptr_t)b); });
}

int efs_engine_request_44(const char *path, uint32_t a, uint32_t b) {
  if (!a || !b) return fail(EFS_EINVAL);
  return on_target(path, 0, [&](efs_nameidata &nd) { return slot(nd.vp, EFS_SLOT_REQUEST_44, a, b); });
}

int efs_engine_request_45(const char *path, uint32_t *a, uint32_t *b, uint32_t *c) {
  if (!path_ok(path) || !a || !b || !c) return fail(EFS_EINVAL);
  *a = *b = *c = 0;
  return engine_call(path, [&](efs_vnode *vp) {
    return slot(vp, EFS_SLOT_REQUEST_45, (uintptr_t)a, (uintptr_t)b, (uintptr_t)c);
  });
}

int efs_engine_request_46(const char *path, uint32_t a, uint32_t b, uint32_t c) {
  if (!path_ok(path)) return fail(EFS_EINVAL);
  return engine_call(path, [&](efs_vnode *vp) { return slot(vp, EFS_SLOT_REQUEST_46, a, b, c); });
}

int efs_remount(const char *old_dir, const char *new_dir) {
  if (!path_ok(old_dir) || !path_ok(new_dir)) return fail(EFS_EINVAL);
  // Both lookups and the move share one hold of the lock, so the directories cannot change in
  // between. An old path that is no directory gives EFS_EINVAL, a new one EFS_ENOTDIR.
  efs_global_guard g;
  efs_nameidata &o = g_nd[0], &n = g_nd[1];
  int r = efs_namei(&o, old_dir, 0);
  if (r < 0) return fail(-r);
  if (type_of(o.vp) != EFS_S_IFDIR) {
    drop_nd(o);
    return fail(EFS_EINVAL);
  }
  r = efs_namei(&n, new_dir, 0);
  if (r == 0) {
    r = type_of(n.vp) == EFS_S_IFDIR ? efs_move_mount_node(o.vp, n.vp) : -EFS_ENOTDIR;
    drop_nd(n);
  }
  drop_nd(o);
  return result(r);
}

// On success this returns with the global lock still held, which is why no guard is used;
// efs_fs_unlock must follow on the same thread. On failure the lock is released here and no unlock
// may follow.
int efs_fs_lock(const char *path) {
  if (!path || strcmp(path, "/") != 0) return fail(EFS_EPERM);
  efs_global_lock();
  efs_vnode *root = efs_root_vnode();
  int r = root ? slot(root, EFS_SLOT_FS_LOCK) : -EFS_ENODEV;
  if (r < 0) {
    efs_global_unlock();
    return fail(-r);
  }
  return 0;
}

int efs_fs_unlock(const char *path) {
  if (!path || strcmp(path, "/") != 0) return fail(EFS_EPERM);
  efs_global_unlock();
  return 0;
}

}  // extern "C"
