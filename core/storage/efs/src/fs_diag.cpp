// The diagnostic file-system commands of subsystem 62: a PC tool opens,
// reads, writes and lists files, reads whole items, checks quotas and asks
// for golden copies. Every handler runs on the diagnostic task, one packet
// at a time, so the slots and the duplicate-request cache need no lock;
// every length and path of a request is checked before anything is done.
#include "fs_diag.h"

#include <string.h>

#include <initializer_list>

#include "diag.h"
#include "diagpkt.h"
#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_diag_internal.h"
#include "fs_golden.h"
#include "fs_lib.h"
#include "fs_task.h"

namespace fs_diag {
namespace {

// Answers of the command set's own.
constexpr uint32_t kNoFdSlot = 0x40000009, kNoDirSlot = 0x40000007, kBadDirp = 0x40000003, kBadSeq = 0x40000002,
                   kEntryTooLong = 0x40000006, kNoDevInfo = 0x4000000B, kBadSelector = 0x4000000C;
constexpr uint32_t kFds = 6, kDirs = 4, kDataMax = 1024;
constexpr uint16_t kInfoFailCode = 28;

// Operations named to the access check.
enum : uint32_t {
  OP_MKDIR = 1, OP_RMDIR = 4, OP_READ = 7, OP_WRITE = 8, OP_OPEN = 12, OP_SYMLINK = 14, OP_READLINK = 15,
  OP_UNLINK = 16, OP_OPENDIR = 17, OP_RENAME = 20, OP_STAT = 21, OP_LSTAT = 22, OP_CHMOD = 24, OP_STATFS = 25,
  OP_ACCESS = 26, OP_TRUNCATE = 28, OP_TRUNCATE64 = 29, OP_QUOTA = 30, OP_RESERVATION = 31, OP_GROUP = 32,
  OP_MD5 = 33, OP_NONE = 0,
};

struct link_params {
  uint32_t windows[6];
  uint32_t version, oldest, newest, features;
};
link_params g_link;

int32_t g_fds[kFds];
struct dir_slot {
  EFSDIR *it;
  int32_t pos;
  char path[EFS_PATH_MAX + 1];
};
dir_slot g_dirs[kDirs];

int32_t *fd_slot(uint32_t fd) { return fd < kFds && g_fds[fd] >= 0 ? &g_fds[fd] : nullptr; }
dir_slot *dir_of(uint32_t dirp) { return dirp >= 1 && dirp <= kDirs && g_dirs[dirp - 1].it ? &g_dirs[dirp - 1] : nullptr; }

void close_slots() {
  for (int32_t &fd : g_fds) {
    if (fd >= 0) efs_close(fd);
    fd = -1;
  }
  for (dir_slot &d : g_dirs) {
    if (d.it) efs_closedir(d.it);
    d = dir_slot{nullptr, -2, {0}};
  }
}

void reset_link() {
  g_link = link_params{};
  for (uint32_t &w : g_link.windows) w = 0x100000;
  g_link.version = g_link.oldest = g_link.newest = 1;
}

uint32_t err_now() { return errno_map(efs_errno); }
// 0 on success, else the translated errno of the call just made.
uint32_t status_of(int r) { return r < 0 ? err_now() : 0; }

// A path field of a request, checked and guarded: 0 or an error packet.
int path_field(reader &q, uint32_t op, const char **out) {
  const char *p = q.str();
  if (!p) return kErrMalformed;
  if (!efs_access_allowed(p, op)) return kErrAccess;
  *out = p;
  return 0;
}

// A path with its trailing '/' removed (a lone "/" stays).
void trimmed(const char *p, char out[EFS_PATH_MAX + 1]) {
  size_t n = strnlen(p, EFS_PATH_MAX);
  memcpy(out, p, n);
  out[n] = 0;
  while (n > 1 && out[n - 1] == '/') out[--n] = 0;
}

// ---- commands -------------------------------------------------------------

int c_hello(reader &q, writer &o) {
  uint32_t v[10];
  for (uint32_t &x : v) x = q.u32();
  close_slots();
  for (int i = 0; i < 6; i++) g_link.windows[i] = v[i] < g_link.windows[i] ? v[i] : g_link.windows[i];
  g_link.version = v[6];
  g_link.oldest = v[7];
  g_link.newest = v[8];
  g_link.features &= v[9];
  for (uint32_t w : g_link.windows) o.u32(w);
  o.u32(g_link.version);
  o.u32(g_link.oldest);
  o.u32(g_link.newest);
  o.u32(g_link.features);
  return 0;
}

int c_query(reader &, writer &o) {
  for (uint32_t v : {256u, 256u, 0u, 0u, 50u, 36u}) o.u32(v);
  return 0;
}

int c_open(reader &q, writer &o) {
  uint32_t oflag = q.u32(), mode = q.u32();
  const char *path;
  if (int e = path_field(q, OP_OPEN, &path)) return e;
  uint32_t acc = oflag & 3;
  if ((acc != 1 && !efs_access_allowed(path, OP_READ)) || (acc != 0 && !efs_access_allowed(path, OP_WRITE)))
    return kErrAccess;
  uint32_t slot = 0;
  while (slot < kFds && g_fds[slot] >= 0) slot++;
  if (slot == kFds) {
    o.u32(0xFFFFFFFF);
    o.u32(kNoFdSlot);
    return 0;
  }
  int fd = efs_open(path, (int)oflag, mode);
  if (fd < 0) {
    o.u32(0xFFFFFFFF);
    o.u32(err_now());
    return 0;
  }
  g_fds[slot] = fd;
  o.u32(slot);
  o.u32(0);
  return 0;
}

int c_close(reader &q, writer &o) {
  int32_t *fd = fd_slot(q.u32());
  if (!fd) {
    o.u32(9);
    return 0;
  }
  int r = efs_close(*fd);
  *fd = -1;
  o.u32(status_of(r));
  return 0;
}

int c_read(reader &q, writer &o) {
  uint32_t fdn = q.u32(), count = q.u32(), offset = q.u32();
  o.u32(fdn);
  o.u32(offset);
  int32_t *fd = fd_slot(fdn);
  if (!fd) {
    o.u32(0xFFFFFFFF);
    o.u32(9);
    return 0;
  }
  if (count > kDataMax) count = kDataMax;
  uint8_t data[kDataMax];
  int32_t n = -1;
  if (efs_lseek(*fd, (int32_t)offset, 0) >= 0) n = efs_read(*fd, data, count);
  o.u32((uint32_t)n);
  o.u32(n < 0 ? err_now() : 0);
  if (n > 0) o.raw(data, (uint32_t)n);
  return 0;
}

int c_write(reader &q, writer &o) {
  uint32_t fdn = q.u32(), offset = q.u32();
  uint32_t n = q.len - q.at;
  const uint8_t *data = q.bytes(n);
  o.u32(fdn);
  o.u32(offset);
  int32_t *fd = fd_slot(fdn);
  if (!fd) {
    o.u32(0);
    o.u32(9);
    return 0;
  }
  if (efs_lseek(*fd, (int32_t)offset, 0) < 0) {
    o.u32(0xFFFFFFFF);
    o.u32(err_now());
    return 0;
  }
  uint32_t done = 0;
  while (done < n) {
    int32_t w = efs_write(*fd, data + done, n - done);
    if (w < 1) {
      o.u32(0xFFFFFFFF);
      o.u32(w < 0 ? err_now() : errno_map(EFS_ENOSPC));
      return 0;
    }
    done += (uint32_t)w;
  }
  o.u32(done);
  o.u32(0);
  return 0;
}

int c_symlink(reader &q, writer &o) {
  const char *target, *path;
  if (int e = path_field(q, OP_SYMLINK, &target)) return e;
  if (int e = path_field(q, OP_SYMLINK, &path)) return e;
  int r = efs_symlink(target, path);
  o.u32(r < 0 && efs_errno == EFS_EEXIST ? 0 : status_of(r));
  return 0;
}

int c_readlink(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_READLINK, &path)) return e;
  char text[EFS_PATH_MAX + 1];
  int n = efs_readlink(path, text, EFS_PATH_MAX);
  o.u32(status_of(n));
  text[n < 0 ? 0 : n] = 0;
  o.str(text);
  return 0;
}

int c_unlink(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_UNLINK, &path)) return e;
  int r = efs_unlink(path);
  o.u32(r < 0 && efs_errno == EFS_ENOENT ? 0 : status_of(r));
  return 0;
}

int c_mkdir(reader &q, writer &o) {
  uint16_t mode = q.u16();
  const char *path;
  if (int e = path_field(q, OP_MKDIR, &path)) return e;
  char p[EFS_PATH_MAX + 1];
  trimmed(path, p);
  // An empty directory of that name is made anew; a full one stays and the
  // answer says it exists.
  efs_rmdir(p);
  o.u32(status_of(efs_mkdir(p, mode)));
  return 0;
}

int c_rmdir(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_RMDIR, &path)) return e;
  char p[EFS_PATH_MAX + 1];
  trimmed(path, p);
  int r = efs_rmdir(p);
  o.u32(r < 0 && efs_errno == EFS_ENOENT ? 0 : status_of(r));
  return 0;
}

int c_opendir(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_OPENDIR, &path)) return e;
  uint32_t slot = 0;
  while (slot < kDirs && g_dirs[slot].it) slot++;
  if (slot == kDirs) {
    o.u32(0);
    o.u32(kNoDirSlot);
    return 0;
  }
  if (strlen(path) > EFS_PATH_MAX) {
    o.u32(0);
    o.u32(36);
    return 0;
  }
  EFSDIR *it = efs_opendir(path);
  if (!it) {
    o.u32(0);
    o.u32(err_now());
    return 0;
  }
  g_dirs[slot].it = it;
  g_dirs[slot].pos = 0;
  strcpy(g_dirs[slot].path, path);
  o.u32(slot + 1);
  o.u32(0);
  return 0;
}

void readdir_answer(writer &o, uint32_t dirp, uint32_t seq, uint32_t err, uint32_t type, const efs_stat_type &st,
                    const char *name) {
  o.u32(dirp);
  o.u32(seq);
  o.u32(err);
  o.u32(type);
  o.u32(st.st_mode);
  o.u32(st.st_size);
  o.u32(st.st_atime_sec);
  o.u32(st.st_mtime_sec);
  o.u32(st.st_ctime_sec);
  o.str(name);
}

int c_readdir(reader &q, writer &o) {
  uint32_t dirp = q.u32();
  int32_t seq = (int32_t)q.u32();
  efs_stat_type st{};
  dir_slot *d = dir_of(dirp);
  if (!d) {
    readdir_answer(o, dirp, (uint32_t)seq, kBadDirp, 15, st, "");
    return 0;
  }
  if (seq < 1) {
    readdir_answer(o, dirp, (uint32_t)seq, kBadSeq, 15, st, "");
    return 0;
  }
  if (seq <= d->pos) {
    efs_closedir(d->it);
    d->it = efs_opendir(d->path);
    d->pos = 0;
    if (!d->it) {
      *d = dir_slot{nullptr, -2, {0}};
      readdir_answer(o, dirp, (uint32_t)seq, kBadDirp, 15, st, "");
      return 0;
    }
  }
  efs_dirent *e = nullptr;
  while (d->pos < seq) {
    e = next_entry(d->it);
    if (!e) break;
    d->pos++;
  }
  if (!e) {
    readdir_answer(o, dirp, (uint32_t)seq, 0, 15, st, "");
    return 0;
  }
  char full[EFS_PATH_MAX + 2];
  size_t dl = strlen(d->path), nl = strlen(e->d_name);
  bool root = dl == 1 && d->path[0] == '/';
  if ((root ? 1 : dl + 1) + nl > EFS_PATH_MAX) {
    readdir_answer(o, dirp, (uint32_t)seq, kEntryTooLong, 15, st, "");
    return 0;
  }
  strcpy(full, d->path);
  if (!root) strcat(full, "/");
  strcat(full, e->d_name);
  uint32_t type = 15;
  if (efs_lstat(full, &st) == 0) {
    uint16_t t = st.st_mode & EFS_S_IFMT;
    type = t == EFS_S_IFDIR ? 1 : t == EFS_S_IFREG ? 0 : t == EFS_S_IFLNK ? 2 : 15;
  } else {
    st = efs_stat_type{};
  }
  readdir_answer(o, dirp, (uint32_t)seq, 0, type, st, e->d_name);
  return 0;
}

int c_closedir(reader &q, writer &o) {
  dir_slot *d = dir_of(q.u32());
  if (!d) {
    o.u32(kBadDirp);
    return 0;
  }
  int r = efs_closedir(d->it);
  *d = dir_slot{nullptr, -2, {0}};
  o.u32(status_of(r));
  return 0;
}

int c_rename(reader &q, writer &o) {
  const char *from, *to;
  if (int e = path_field(q, OP_RENAME, &from)) return e;
  if (int e = path_field(q, OP_RENAME, &to)) return e;
  o.u32(status_of(efs_rename(from, to)));
  return 0;
}

void stat_answer(writer &o, int r, const efs_stat_type &st) {
  o.u32(status_of(r));
  bool ok = r == 0;
  o.u32(ok ? st.st_mode : 0);
  o.u32(ok ? st.st_size : 0);
  o.u32(ok ? st.st_nlink : 0);
  o.u32(ok ? st.st_atime_sec : 0);
  o.u32(ok ? st.st_mtime_sec : 0);
  o.u32(ok ? st.st_ctime_sec : 0);
}

int c_stat(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_STAT, &path)) return e;
  efs_stat_type st{};
  stat_answer(o, efs_stat(path, &st), st);
  return 0;
}

int c_lstat(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_LSTAT, &path)) return e;
  efs_stat_type st{};
  int r = efs_lstat(path, &st);
  if (r) st = efs_stat_type{};
  o.u32(status_of(r));
  o.u32(st.st_mode);
  o.u32(st.st_atime_sec);
  o.u32(st.st_mtime_sec);
  o.u32(st.st_ctime_sec);
  return 0;
}

int c_fstat(reader &q, writer &o) {
  int32_t *fd = fd_slot(q.u32());
  efs_stat_type st{};
  if (!fd) {
    efs_errno = EFS_EBADF;
    stat_answer(o, -1, st);
    return 0;
  }
  stat_answer(o, efs_fstat(*fd, &st), st);
  return 0;
}

int c_chmod(reader &q, writer &o) {
  uint16_t mode = q.u16();
  const char *path;
  if (int e = path_field(q, OP_CHMOD, &path)) return e;
  o.u32(status_of(efs_chmod(path, mode)));
  return 0;
}

int c_statfs(reader &q, writer &o) {
  const char *path;
  if (int e = path_field(q, OP_STATFS, &path)) return e;
  efs_statvfs_type v{};
  int r = efs_statvfs(path, &v);
  if (r) v = efs_statvfs_type{};
  o.u32(status_of(r));
  for (uint32_t w : {v.f_fsid, 0u, 0u, v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree, 0u, 0u, 0u}) o.u32(w);
  return 0;
}

int c_access(reader &q, writer &o) {
  uint8_t perm = q.u8();
  const char *path;
  if (int e = path_field(q, OP_ACCESS, &path)) return e;
  o.u32(status_of(efs_reserved_call(path, perm)));
  return 0;
}

// The code-28 answer of a failed device query: the errno and the request's
// first bytes, 40 bytes at most.
int info_failed(reader &q, writer &o, uint32_t err) {
  o.n = 2;
  o.u16(kInfoFailCode);
  o.u32(err);
  uint32_t k = q.len < 40 - o.n ? q.len : 40 - o.n;
  o.raw(q.p, k);
  return 0;
}

int c_devinfo(reader &q, writer &o) {
  efs_device_info_type info;
  if (efs_get_device_info("/", &info) != 0) return info_failed(q, o, err_now());
  if (info.kind != EFS_DEVICE_KIND_NAND) {
    o.u32(kNoDevInfo);
    return 0;
  }
  o.u32(0);
  for (uint32_t v : {info.block_count, info.pages_per_block, info.page_size, info.total_page_size, info.maker_id,
                     info.device_id})
    o.u32(v);
  o.u8(1);
  info.name[EFS_PATH_MAX] = 0;
  o.str(info.name);
  return 0;
}

int c_extinfo(reader &q, writer &o) {
  uint32_t kind = q.u32(), selector = q.u32();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  if (kind >= 7) return info_failed(q, o, errno_map(EFS_EINVAL));
  if (kind == 1 && selector >= 2) return info_failed(q, o, kBadSelector);
  efs_device_info_type info;
  if (efs_get_device_info("/", &info) != 0) return info_failed(q, o, err_now());
  info.name[EFS_PATH_MAX] = 0;
  switch (kind) {
  case 0:
    o.u32(1);
    o.str(info.name);
    break;
  case 1: o.u32(selector ? info.device_id : info.maker_id); break;
  case 2: o.u32(info.block_count); break;
  case 3: o.u32(info.extra[0]); break;
  case 4: o.u32(info.pages_per_block); break;
  case 5: o.u32(info.page_size); break;
  default: o.u32(info.extra[1]); break;
  }
  return 0;
}

// Codes 26 and 38, and 27 and 39: the sequenced forms carry a 16-bit
// sequence number that the answer echoes.
int put_cmd(reader &q, writer &o, bool sequenced) {
  uint32_t len = q.u32(), oflag = q.u32();
  uint16_t seq = sequenced ? q.u16() : 0;
  const uint8_t *data = q.bytes(len);
  if (!data) return kErrMalformed;
  const char *path;
  if (int e = path_field(q, OP_WRITE, &path)) return e;
  if (sequenced) o.u16(seq);
  o.u32(status_of(efs_put(path, data, len, (int)oflag, 0x1FF)));
  return 0;
}
int c_put(reader &q, writer &o) { return put_cmd(q, o, false); }
int c_put_seq(reader &q, writer &o) { return put_cmd(q, o, true); }

int get_cmd(reader &q, writer &o, bool sequenced) {
  uint32_t len = q.u32();
  q.u32();
  uint16_t seq = sequenced ? q.u16() : 0;
  if (len > kDataMax) return kErrMalformed;
  const char *path;
  if (int e = path_field(q, OP_READ, &path)) return e;
  uint8_t data[kDataMax];
  int32_t n = efs_get(path, data, len);
  o.u32((uint32_t)n);
  o.u32(status_of(n));
  if (sequenced) o.u16(seq);
  if (n > 0) o.raw(data, (uint32_t)n);
  return 0;
}
int c_get(reader &q, writer &o) { return get_cmd(q, o, false); }
int c_get_seq(reader &q, writer &o) { return get_cmd(q, o, true); }

int c_chown(reader &q, writer &o) {
  int32_t uid = (int32_t)q.u32(), gid = (int32_t)q.u32();
  const char *path;
  if (int e = path_field(q, OP_OPEN, &path)) return e;
  o.u32(status_of(efs_chown(path, uid, gid)));
  return 0;
}

int c_bench_start(reader &q, writer &o) {
  uint32_t w[6];
  for (uint32_t &x : w) x = q.u32();
  uint16_t h = q.u16();
  uint8_t b = q.u8();
  const char *path;
  if (int e = path_field(q, OP_OPEN, &path)) return e;
  if (strlen(path) > EFS_PATH_MAX) return kErrMalformed;
  // No benchmark runs on the module: the answer says it did not start.
  o.u32(0);
  for (uint32_t x : w) o.u32(x);
  o.u16(h);
  o.u8(b);
  return 0;
}

int c_bench_results(reader &, writer &o) {
  o.zeros(118);
  return 0;
}

int c_bench_init(reader &, writer &) { return 0; }

// Commands that take a group id, a size and a path.
int group_size(reader &q, writer &o, uint32_t op, int (*set)(const char *, uint32_t, uint32_t)) {
  uint32_t gid = q.u32(), size = q.u32();
  const char *path;
  if (int e = path_field(q, op, &path)) return e;
  o.u32(status_of(set(path, gid, size)));
  return 0;
}
int c_reservation(reader &q, writer &o) { return group_size(q, o, OP_RESERVATION, efs_set_reservation); }
int c_quota(reader &q, writer &o) { return group_size(q, o, OP_QUOTA, efs_set_quota); }

int c_group_info(reader &q, writer &o) {
  uint32_t gid = q.u32();
  const char *path;
  if (int e = path_field(q, OP_GROUP, &path)) return e;
  efs_group_info info{0, 0, 0};
  int r = efs_get_group_info(path, gid, &info);
  if (r < 0) info = efs_group_info{0, 0, 0};
  o.u32(status_of(r));
  for (uint32_t v : {info.quota, info.reservation, info.used}) o.u32(v);
  return 0;
}

// Only a tree below "/public/" may go, judged where the path leads: its
// directory resolved, so "/public/.." or a link out of "/public" is not
// below it, while a last component that is a link is removed, not followed.
// 1 with the resolved path in where, 0 when it is not below "/public/",
// -1 when its directory does not resolve (efs_errno).
int removable_tree(const char *path, char where[EFS_PATH_MAX + 1]) {
  static const char kPublic[] = "/public/";
  constexpr size_t kLen = sizeof kPublic - 1;
  if (strncmp(path, kPublic, kLen) || strlen(path) <= kLen) return 0;
  char t[EFS_PATH_MAX + 1];
  trimmed(path, t);
  char *slash = strrchr(t, '/');
  const char *base = slash + 1;
  if (!strcmp(base, ".") || !strcmp(base, "..")) {
    if (!efs_canonical_path(t, where)) return -1;
  } else {
    *slash = 0;
    char dir[EFS_PATH_MAX + 1];
    if (!efs_canonical_path(slash == t ? "/" : t, dir)) return -1;
    size_t d = strlen(dir) == 1 ? 0 : strlen(dir), b = strlen(base);
    if (d + 1 + b > EFS_PATH_MAX) return 0;
    memcpy(where, dir, d);
    where[d] = '/';
    memcpy(where + d + 1, base, b + 1);
  }
  return strncmp(where, kPublic, kLen) == 0 && strlen(where) > kLen ? 1 : 0;
}

int c_deltree(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  o.u16(seq);
  char where[EFS_PATH_MAX + 1];
  int k = removable_tree(path, where);
  o.u32(k == 0 ? 1 : status_of(k < 0 ? -1 : efs_deltree(where)));
  return 0;
}

int c_truncate(reader &q, writer &o) {
  uint16_t seq = q.u16();
  uint32_t len = q.u32();
  const char *path;
  if (int e = path_field(q, OP_TRUNCATE, &path)) return e;
  o.u16(seq);
  o.u32(status_of(efs_truncate(path, (int32_t)len)));
  return 0;
}

int c_ftruncate(reader &q, writer &o) {
  uint16_t seq = q.u16();
  uint32_t len = q.u32();
  int32_t *fd = fd_slot(q.u32());
  o.u16(seq);
  o.u32(fd ? status_of(efs_ftruncate(*fd, (int32_t)len)) : 9);
  return 0;
}

int c_statvfs(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_STATFS, &path)) return e;
  efs_statvfs_type v{};
  int r = efs_statvfs(path, &v);
  if (r) v = efs_statvfs_type{};
  o.u16(seq);
  o.u32(status_of(r));
  for (uint32_t w : {v.f_fsid, 0u, 0u, v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree, v.f_files, 0u, 0u, v.f_ffree,
                     v.f_favail, v.f_flag, v.f_namemax, v.f_maxwrite, v.f_balloc, v.f_hardalloc,
                     v.f_is_case_sensitive & 0xFF, v.f_is_case_preserving & 0xFF})
    o.u32(w);
  return 0;
}

int c_md5(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_MD5, &path)) return e;
  uint8_t digest[16] = {0};
  int r = efs_md5sum(path, digest);
  if (r) memset(digest, 0, sizeof digest);
  o.u16(seq);
  o.u32(status_of(r));
  o.raw(digest, sizeof digest);
  return 0;
}

int c_unsupported(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  o.u16(seq);
  o.u32(1);
  return 0;
}

int c_unsupported_word(reader &q, writer &o) {
  o.u16(q.u16());
  o.u32(1);
  return 0;
}

int c_unsupported_fill(reader &q, writer &o) {
  if (int e = c_unsupported(q, o)) return e;
  o.zeros(58 - o.n);
  return 0;
}

int c_idle_collect(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  int r = efs_idle_collect(path);
  o.u16(seq);
  o.u16(r < 0 ? 0 : (uint16_t)r);
  o.u32(status_of(r));
  return 0;
}

int c_engine_query(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  uint32_t value = 0, err = 0;
  if (efs_engine_request_33(path, &value) < 0) {
    err = err_now();
  } else if (value) {
    if (efs_engine_request_34(path, value, 1) == 1) err = 306;
  }
  o.u16(seq);
  o.u32(value);
  o.u32(err);
  return 0;
}

int c_engine_request(reader &q, writer &o) {
  uint16_t seq = q.u16();
  uint32_t value = q.u32();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  int r = efs_engine_request_34(path, value, 1);
  o.u16(seq);
  o.u8(r < 0 ? 0 : (uint8_t)r);
  o.u32(status_of(r));
  return 0;
}

int c_truncate64(reader &q, writer &o) {
  uint16_t seq = q.u16();
  int64_t len = (int64_t)q.u64();
  const char *path;
  if (int e = path_field(q, OP_TRUNCATE64, &path)) return e;
  o.u16(seq);
  o.u32(status_of(efs_truncate64(path, len)));
  return 0;
}

int c_ftruncate64(reader &q, writer &o) {
  uint16_t seq = q.u16();
  int64_t len = (int64_t)q.u64();
  int32_t *fd = fd_slot(q.u32());
  o.u16(seq);
  o.u32(fd ? status_of(efs_ftruncate64(*fd, len)) : 9);
  return 0;
}

int c_lseek64(reader &q, writer &o) {
  uint16_t seq = q.u16();
  int32_t *fd = fd_slot(q.u32());
  int64_t off = (int64_t)q.u64();
  int whence = (int)q.u32();
  o.u16(seq);
  if (!fd) {
    o.u32(9);
    o.u64((uint64_t)-1);
    return 0;
  }
  int64_t r = efs_lseek64(*fd, off, whence);
  o.u32(r < 0 ? err_now() : 0);
  o.u64((uint64_t)r);
  return 0;
}

// Golden copies run once: only the request that creates the marker goes
// ahead; a failed one removes it again so that a later request can retry.
int c_make_golden(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  uint32_t err = 1;
  if (fs_golden_marker_create() == 1) {
    err = efs_make_golden_copy(path) == 0 ? 0 : err_now();
    if (err) efs_unlink(FS_GOLDEN_MARKER);
  }
  o.u16(seq);
  o.u32(err);
  return 0;
}

int c_golden_request(reader &q, writer &o) {
  uint16_t seq = q.u16();
  uint8_t kind = q.u8();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  uint32_t err = 1;
  uint8_t accepted = 0;
  if (fs_golden_marker_create() == 1) {
    if (efs_golden_copy_request(kind, path) == 0) {
      accepted = 1;
      err = 0;
    } else {
      err = err_now();
      efs_unlink(FS_GOLDEN_MARKER);
    }
  }
  o.u16(seq);
  o.u8(accepted);
  o.u32(err);
  return 0;
}

int c_golden_status(reader &q, writer &o) {
  uint16_t seq = q.u16();
  const char *path;
  if (int e = path_field(q, OP_NONE, &path)) return e;
  uint32_t status = 0;
  int r = efs_golden_copy_status(path, &status);
  o.u16(seq);
  if (r == 0) {
    if (status != 1 && status != 2) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "golden copy status %d", status);
    o.u8((uint8_t)status);
    o.u32(0);
  } else {
    o.u8(0);
    o.u32(err_now());
  }
  return 0;
}

using handler = int (*)(reader &q, writer &o);
struct command {
  uint16_t code;
  handler fn;
  bool cached;
  uint16_t length; // the least length, or the exact one
  bool exact;
};

constexpr command kCommands[] = {
    {0, c_hello, false, 44, true},        {1, c_query, false, 4, true},
    {2, c_open, true, 13, false},         {3, c_close, true, 8, true},
    {4, c_read, false, 16, true},         {5, c_write, true, 13, false},
    {6, c_symlink, true, 5, false},       {7, c_readlink, false, 5, false},
    {8, c_unlink, true, 5, false},        {9, c_mkdir, true, 7, false},
    {10, c_rmdir, true, 5, false},        {11, c_opendir, true, 5, false},
    {12, c_readdir, false, 12, true},     {13, c_closedir, true, 8, true},
    {14, c_rename, true, 5, false},       {15, c_stat, false, 5, false},
    {16, c_lstat, false, 5, false},       {17, c_fstat, false, 8, true},
    {18, c_chmod, false, 7, false},       {19, c_statfs, false, 5, false},
    {20, c_access, false, 6, false},      {21, c_devinfo, false, 4, false},
    {26, c_put, false, 14, false},        {27, c_get, false, 13, false},
    {29, c_extinfo, false, 13, false},    {30, c_chown, false, 13, false},
    {31, c_bench_start, false, 31, false}, {32, c_bench_results, false, 4, true},
    {33, c_bench_init, false, 4, true},   {34, c_reservation, false, 13, false},
    {35, c_quota, false, 13, false},      {36, c_group_info, false, 9, false},
    {37, c_deltree, true, 7, false},      {38, c_put_seq, false, 16, false},
    {39, c_get_seq, false, 15, false},    {40, c_truncate, true, 11, false},
    {41, c_ftruncate, true, 14, true},    {42, c_statvfs, false, 7, false},
    {43, c_md5, false, 7, false},         {44, c_unsupported, true, 7, false},
    {45, c_idle_collect, true, 7, false}, {46, c_unsupported_word, false, 10, true},
    {47, c_unsupported_fill, false, 7, false}, {48, c_engine_query, true, 7, false},
    {49, c_engine_request, true, 11, false}, {50, c_truncate64, true, 15, false},
    {51, c_ftruncate64, true, 18, true},  {52, c_lseek64, true, 22, true},
    {53, c_make_golden, true, 7, false},  {57, c_golden_request, true, 8, false},
    {58, c_golden_status, true, 7, false},
};
constexpr uint32_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
static_assert(kCommandCount == 51, "the subsystem set has 51 commands");

constexpr auto make_rows() {
  struct rows {
    diagpkt_table_entry e[kCommandCount];
  } r{};
  for (uint32_t i = 0; i < kCommandCount; i++)
    r.e[i] = diagpkt_table_entry{kCommands[i].code, kCommands[i].code, fs_diag_subsys_dispatch, 0};
  return r;
}
constexpr auto kRows = make_rows();
const diagpkt_table_entry kPlainRow[] = {{FS_DIAG_PLAIN_CMD, FS_DIAG_PLAIN_CMD, fs_diag_plain, 0}};

diagpkt_table_desc g_subsys_table = {0, 0xFF, FS_DIAG_SUBSYS, kCommandCount, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT,
                                     kRows.e};
diagpkt_table_desc g_plain_table = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 1, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT, kPlainRow};

const command *find(uint16_t code) {
  for (const command &c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

}  // namespace
}  // namespace fs_diag

using namespace fs_diag;

extern "C" {

void fs_diag_reset(void) {
  close_slots();
  reset_link();
  cache_clear();
  plain_reset();
}

void fs_diag_init(void) {
  for (int32_t &fd : g_fds) fd = -1;
  for (dir_slot &d : g_dirs) d = dir_slot{nullptr, -2, {0}};
  fs_diag_reset();
  diagpkt_table_register(&g_plain_table);
  diagpkt_table_register(&g_subsys_table);
}

void *fs_diag_subsys_dispatch(void *request, uint16_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(request);
  if (diag_security_locked()) return diagpkt_error_response(kErrLocked, request, length);
  if (!p || length < 4) return diagpkt_error_response(kErrLength, request, length);
  const command *c = find((uint16_t)(p[2] | p[3] << 8));
  if (!c) return diagpkt_error_response(DIAG_BAD_CMD_F, request, length);
  if (!c->cached) cache_clear();
  if (c->exact ? length != c->length : length < c->length) return diagpkt_error_response(kErrLength, request, length);
  if (c->cached)
    if (const writer *w = cache_lookup(p, length)) return emit(*w);
  static writer o;
  o.n = 0;
  o.raw(p, 4);
  reader q{p, length, 4};
  int e = c->fn(q, o);
  if (!e && !q.ok) e = kErrMalformed;
  if (e) return diagpkt_error_response((uint8_t)e, request, length);
  if (c->cached) cache_store(p, length, o);
  return emit(o);
}

}  // extern "C"
