// The older plain diagnostic file command 0x59: directories, listings,
// block-wise file transfers of 256 bytes, attributes and free space. Paths
// come as {length byte including the terminator, at most 60; path}.
#include <string.h>

#include "diag.h"
#include "diagpkt.h"
#include "efs.h"
#include "fs_diag.h"
#include "fs_diag_internal.h"
#include "fs_task.h"

namespace fs_diag {
namespace {

constexpr uint32_t kPlainPathMax = 60; // with the terminator
constexpr uint32_t kBlock = 256, kListArea = 255;
constexpr uint8_t kStatusEnd = 28, kStatusTooBig = 11, kStatusListFault = 8;

struct transfer {
  int fd = -1;
  uint8_t counter = 0;
  // writing
  char name[kPlainPathMax] = {0};
  uint32_t total = 0, received = 0;
};
transfer g_read, g_write;

struct iteration {
  EFSDIR *it = nullptr;
  char path[kPlainPathMax] = {0};
};
iteration g_iter;

uint8_t next_counter(uint8_t c) { return c == 255 ? 1 : (uint8_t)(c + 1); }

void end_read() {
  if (g_read.fd >= 0) efs_close(g_read.fd);
  g_read = transfer{};
}

void end_write(bool keep) {
  if (g_write.fd >= 0) efs_close(g_write.fd);
  if (!keep && g_write.name[0]) efs_unlink(g_write.name);
  g_write = transfer{};
}

// A path field: 0 with *out set, or an error packet code.
int plain_path(reader &q, uint32_t op, const char **out) {
  uint8_t n = q.u8();
  if (!q.ok || n == 0 || n > kPlainPathMax) return kErrMalformed;
  const uint8_t *p = q.bytes(n);
  if (!p || p[n - 1] != 0 || strlen(reinterpret_cast<const char *>(p)) != n - 1u) return kErrMalformed;
  const char *s = reinterpret_cast<const char *>(p);
  if (!efs_access_allowed(s, op)) return kErrAccess;
  *out = s;
  return 0;
}

// dir + "/" + name below 60 characters, or false.
bool full_path(const char *dir, const char *name, char out[kPlainPathMax]) {
  size_t dl = strlen(dir), nl = strlen(name);
  bool root = dl == 1 && dir[0] == '/';
  size_t total = (root ? 1 : dl + 1) + nl;
  if (total >= kPlainPathMax) return false;
  strcpy(out, dir);
  if (!root) strcat(out, "/");
  strcat(out, name);
  return true;
}

int p_mkdir(reader &q, writer &o) {
  const char *path;
  if (int e = plain_path(q, 1, &path)) return e;
  o.u8(efs_mkdir(path, 0700) == 0 ? 0 : plain_dir_status(efs_errno));
  return 0;
}

int p_rmdir(reader &q, writer &o) {
  const char *path;
  if (int e = plain_path(q, 4, &path)) return e;
  o.u8(efs_rmdir(path) == 0 ? 0 : plain_dir_status(efs_errno));
  return 0;
}

int p_list(reader &q, writer &o, bool dirs) {
  const char *path;
  if (int e = plain_path(q, dirs ? 2 : 3, &path)) return e;
  auto status = [&](int32_t err) { return dirs ? plain_dir_status(err) : plain_file_status(err); };
  EFSDIR *it = efs_opendir(path);
  if (!it) {
    o.u8(status(efs_errno));
    return 0;
  }
  uint8_t area[kListArea + 2];
  uint32_t used = 0;
  uint16_t count = 0;
  uint8_t fault = 0;
  efs_errno = 0;
  efs_dirent *e;
  while ((e = next_entry(it))) {
    char full[kPlainPathMax];
    efs_stat_type st;
    if (!full_path(path, e->d_name, full) || efs_stat(full, &st) != 0) {
      fault = kStatusListFault;
      break;
    }
    bool is_dir = (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR, is_file = (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG;
    if (dirs ? !is_dir : !is_file) continue;
    uint32_t k = (uint32_t)strlen(full) + 1;
    // The final zero must fit too.
    if (used + k + 1 > kListArea) {
      fault = kStatusListFault;
      break;
    }
    memcpy(area + used, full, k);
    used += k;
    count++;
  }
  int32_t read_err = efs_errno;
  efs_closedir(it);
  if (fault) {
    o.u8(fault);
    return 0;
  }
  if (read_err && read_err != EFS_EEOF) {
    o.u8(status(read_err));
    return 0;
  }
  area[used++] = 0;
  if (count == 0) area[used++] = 0;
  o.u8(0);
  o.u16(count);
  o.u16((uint16_t)used);
  o.raw(area, used);
  return 0;
}

// One block of the open read transfer, after status and counter.
void read_block(writer &o, bool first, uint32_t size) {
  uint8_t block[kBlock];
  int32_t n = efs_read(g_read.fd, block, kBlock);
  if (n < 0) {
    uint8_t st = plain_file_status(efs_errno);
    o.n = 2;
    o.u8(st);
    o.u8(g_read.counter);
    o.u8(0);
    end_read();
    return;
  }
  efs_stat_type st;
  bool more = n == (int32_t)kBlock && efs_fstat(g_read.fd, &st) == 0 && st.st_size > (uint32_t)efs_lseek(g_read.fd, 0, 1);
  o.u8(0);
  o.u8(g_read.counter);
  o.u8(more ? 1 : 0);
  if (first) o.u32(size);
  o.u16((uint16_t)n);
  o.raw(block, (uint32_t)n);
  if (more) g_read.counter = next_counter(g_read.counter);
  else end_read();
}

int p_read(reader &q, writer &o) {
  uint8_t seq = q.u8();
  if (seq == 0) {
    const char *path;
    if (int e = plain_path(q, 7, &path)) return e;
    if (q.at != q.len) return kErrLength;
    end_read();
    efs_stat_type st;
    int fd = efs_stat(path, &st) == 0 ? efs_open(path, EFS_O_RDONLY) : -1;
    if (fd < 0) {
      o.u8(plain_file_status(efs_errno));
      o.u8(0);
      o.u8(0);
      return 0;
    }
    g_read.fd = fd;
    g_read.counter = 0;
    read_block(o, true, st.st_size);
    return 0;
  }
  if (g_read.fd < 0) return kErrMalformed;
  if (q.len != 3) {
    end_read();
    return kErrLength;
  }
  if (seq != g_read.counter) {
    end_read();
    return kErrMalformed;
  }
  read_block(o, false, 0);
  return 0;
}

int p_write(reader &q, writer &o) {
  uint8_t seq = q.u8(), more = q.u8();
  if (seq == 0) {
    uint8_t replace = q.u8();
    uint32_t total = q.u32();
    q.bytes(4);
    uint32_t path_at = q.at;
    const char *path;
    if (int e = plain_path(q, 8, &path)) return e;
    uint16_t blen = q.u16();
    if (!q.ok || blen > kBlock || q.len != (uint32_t)blen + q.p[path_at] + 16) return kErrLength;
    // A transfer left unfinished is incomplete data: it goes.
    end_write(false);
    int flags = EFS_O_WRONLY | EFS_O_CREAT | (replace == 1 ? EFS_O_TRUNC : EFS_O_EXCL);
    int fd = efs_open(path, flags, 0644);
    if (fd < 0) {
      o.u8(plain_file_status(efs_errno));
      o.u8(seq);
      return 0;
    }
    g_write.fd = fd;
    g_write.counter = 0;
    strcpy(g_write.name, path);
    g_write.total = total;
  } else {
    if (g_write.fd < 0) return kErrMalformed;
    uint16_t blen = q.u16();
    if (!q.ok || blen > kBlock || q.len != (uint32_t)blen + 6) {
      end_write(false);
      return kErrLength;
    }
    if (seq != next_counter(g_write.counter)) {
      end_write(false);
      return kErrMalformed;
    }
    g_write.counter = seq;
  }
  uint32_t blen = q.len - q.at;
  const uint8_t *block = q.bytes(blen);
  uint8_t status = 0;
  if (blen > g_write.total - g_write.received) {
    status = kStatusTooBig;
  } else {
    g_write.received += blen;
    for (uint32_t done = 0; done < blen;) {
      int32_t w = efs_write(g_write.fd, block + done, blen - done);
      if (w < 1) {
        status = plain_file_status(w < 0 ? efs_errno : EFS_ENOSPC);
        break;
      }
      done += (uint32_t)w;
    }
  }
  if (status) end_write(false);
  else if (!more) end_write(true);
  o.u8(status);
  o.u8(seq);
  return 0;
}

int p_remove(reader &q, writer &o) {
  const char *path;
  if (int e = plain_path(q, 9, &path)) return e;
  o.u8(efs_unlink(path) == 0 ? 0 : plain_file_status(efs_errno));
  return 0;
}

int p_get_attr(reader &q, writer &o) {
  const char *path;
  if (int e = plain_path(q, 5, &path)) return e;
  efs_stat_type st{};
  int r = efs_stat(path, &st);
  o.u8(r == 0 ? 0 : plain_file_status(efs_errno));
  if (r) st = efs_stat_type{};
  o.u16(0x00FF);
  o.u16(0);
  o.u32(seconds_since_1980(st.st_ctime_sec));
  o.u32(st.st_size);
  return 0;
}

int p_set_attr(reader &q, writer &o) {
  if (!q.bytes(8)) return kErrMalformed;
  const char *path;
  if (int e = plain_path(q, 6, &path)) return e;
  // The command set carries attributes the file system has no place for;
  // the answer has always been success with nothing changed.
  o.u8(0);
  return 0;
}

void end_iteration() {
  if (g_iter.it) efs_closedir(g_iter.it);
  g_iter = iteration{};
}

int p_iterate(reader &q, writer &o, bool dirs) {
  uint32_t seq = q.u32();
  const char *path;
  if (int e = plain_path(q, 11, &path)) return e;
  if (seq == 0) {
    end_iteration();
    g_iter.it = efs_opendir(path);
    if (!g_iter.it) {
      o.u8(plain_file_status(efs_errno));
      return 0;
    }
    strcpy(g_iter.path, path);
  } else if (!g_iter.it) {
    o.u8(plain_file_status(EFS_EBADF));
    return 0;
  }
  for (;;) {
    efs_errno = 0;
    efs_dirent *e = next_entry(g_iter.it);
    if (!e) {
      int32_t err = efs_errno;
      end_iteration();
      o.u8(err && err != EFS_EEOF ? plain_file_status(err) : kStatusEnd);
      return 0;
    }
    char full[kPlainPathMax];
    efs_stat_type st;
    if (!full_path(g_iter.path, e->d_name, full)) {
      end_iteration();
      o.u8(plain_file_status(EFS_ENAMETOOLONG));
      return 0;
    }
    if (efs_stat(full, &st) != 0) continue;
    uint16_t t = st.st_mode & EFS_S_IFMT;
    if (dirs ? t != EFS_S_IFDIR : t != EFS_S_IFREG) continue;
    size_t dl = strlen(g_iter.path);
    bool root = dl == 1;
    o.u8(0);
    o.u32(seq);
    o.u16(0x00FF);
    o.zeros(6);
    o.u32(st.st_size);
    o.u32(st.st_blksize * st.st_blocks);
    o.u8((uint8_t)(root ? 1 : dl + 1));
    o.u8((uint8_t)strlen(full));
    o.raw(full, (uint32_t)strlen(full));
    return 0;
  }
}

int p_free(reader &, writer &o) {
  efs_statvfs_type v{};
  int r = efs_statvfs("/", &v);
  o.u8(r == 0 ? 0 : plain_file_status(efs_errno));
  o.u32(r == 0 ? v.f_bsize * v.f_bavail : 0);
  return 0;
}

int p_format(reader &q, writer &o) {
  const char *path;
  if (int e = plain_path(q, 27, &path)) return e;
  o.u8(1);
  return 0;
}

}  // namespace

void plain_reset() {
  end_read();
  end_write(true);
  end_iteration();
}

}  // namespace fs_diag

using namespace fs_diag;

extern "C" void *fs_diag_plain(void *request, uint16_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(request);
  if (diag_security_locked()) return diagpkt_error_response(kErrLocked, request, length);
  if (!p || length < 2) return diagpkt_error_response(kErrLength, request, length);
  uint8_t sub = p[1];
  bool cached = sub == 4;
  if (!cached) cache_clear();
  else if (const writer *w = cache_lookup(p, length)) return emit(*w);
  static writer o;
  o.n = 0;
  o.raw(p, 2);
  reader q{p, length, 2};
  int e;
  switch (sub) {
  case 0: e = p_mkdir(q, o); break;
  case 1: e = p_rmdir(q, o); break;
  case 2: e = p_list(q, o, true); break;
  case 3: e = p_list(q, o, false); break;
  case 4: e = p_read(q, o); break;
  case 5: e = p_write(q, o); break;
  case 6: e = p_remove(q, o); break;
  case 7: e = p_get_attr(q, o); break;
  case 8: e = p_set_attr(q, o); break;
  case 10: e = p_iterate(q, o, true); break;
  case 11: e = p_iterate(q, o, false); break;
  case 12: e = p_free(q, o); break;
  case 13: e = p_format(q, o); break;
  default: e = kErrMalformed; break;
  }
  if (!e && !q.ok) e = kErrMalformed;
  if (e) return diagpkt_error_response((uint8_t)e, request, length);
  if (cached) cache_store(p, length, o);
  return emit(o);
}
