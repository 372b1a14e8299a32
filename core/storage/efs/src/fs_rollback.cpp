// The rollback journal of protected streams: before a protected file is
// changed, the bytes about to be overwritten are appended to its rollback
// file; a clean close removes the file, and recovery at start-up copies the
// saved bytes back for every update the module did not finish.
#include <stdio.h>
#include <string.h>

#include "efs_vnode.h"
#include "fs_lib.h"
#include "fs_lib_internal.h"
#include "fs_stream.h"

namespace {

constexpr char kMagic[16] = {'R', '/', 'O', '/', 'L', '/', 'L', '/', 'B', '/', 'A', '/', 'C', '/', 'K', '/'};
constexpr uint32_t kHeader = 40;
constexpr uint32_t kPiece = 1024;
uint32_t g_counter;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void record_name(uint32_t n, char *out, size_t size) { snprintf(out, size, EFS_ROLLBACK_DIR "/%08lX.rbk", (unsigned long)n); }

// Reads or writes exactly n bytes at off; false otherwise.
bool pread_all(int fd, uint32_t off, void *buf, uint32_t n) {
  if (efs_lseek64(fd, off, 0) < 0) return false;
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (n) {
    int32_t r = efs_read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (uint32_t)r;
  }
  return true;
}
bool pwrite_all(int fd, uint32_t off, const void *buf, uint32_t n) {
  if (efs_lseek64(fd, off, 0) < 0) return false;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (n) {
    int32_t r = efs_write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (uint32_t)r;
  }
  return true;
}

// Appends one saved range of the file behind fd to the rollback file.
bool save_range(int rb_fd, int fd, uint32_t offset, uint32_t n) {
  uint8_t head[kHeader];
  if (!pread_all(rb_fd, 0, head, kHeader)) return false;
  uint32_t last = get32(head + 20);
  int64_t end = efs_lseek64(rb_fd, 0, 2);
  if (end < 0) return false;
  uint8_t rec[12];
  put32(rec, last);
  put32(rec + 4, offset);
  put32(rec + 8, n);
  if (!pwrite_all(rb_fd, (uint32_t)end, rec, sizeof rec)) return false;
  uint8_t piece[kPiece];
  for (uint32_t done = 0; done < n;) {
    uint32_t k = n - done < kPiece ? n - done : kPiece;
    if (!pread_all(fd, offset + done, piece, k)) return false;
    if (!pwrite_all(rb_fd, (uint32_t)end + 12 + done, piece, k)) return false;
    done += k;
  }
  // The header points at the record only once the record is whole.
  put32(head, (uint32_t)end);
  return pwrite_all(rb_fd, 20, head, 4);
}

// A record may only act on a file named by its canonical path outside the
// file system's private tree: a path with links, dots or a private target
// in it is not one this journal wrote.
bool protectable(const char *path) {
  char canon[EFS_PATH_MAX + 1];
  if (path[0] != '/' || !fs_resolve_path(path, canon) || strcmp(canon, path) != 0) return false;
  return strncmp(path, "/.efs_private", 13) != 0 || (path[13] != 0 && path[13] != '/');
}

bool plain_file(const char *path, efs_stat_type *st) {
  if (efs_lstat(path, st) != 0) return false;
  uint16_t t = st->st_mode & EFS_S_IFMT;
  return t == EFS_S_IFREG || t == EFS_S_IFITM;
}

// Undoes one update from its rollback file at rb.
void restore(const char *rb) {
  int rfd = efs_open(rb, EFS_O_RDONLY);
  if (rfd < 0) return;
  efs_stat_type rst;
  uint8_t head[kHeader];
  char path[EFS_PATH_MAX + 1];
  bool ok = efs_fstat(rfd, &rst) == 0 && rst.st_size >= kHeader && pread_all(rfd, 0, head, kHeader) &&
            memcmp(head, kMagic, 16) == 0 && get16(head + 16) == 1 && get16(head + 18) == 0;
  uint32_t plen = ok ? get16(head + 38) : 0;
  ok = ok && plen >= 1 && plen <= EFS_PATH_MAX && kHeader + plen <= rst.st_size &&
       pread_all(rfd, kHeader, path, plen);
  if (ok) {
    path[plen] = 0;
    ok = strlen(path) == plen && protectable(path);
  }
  efs_stat_type st;
  if (!ok || !plain_file(path, &st)) {
    efs_close(rfd);
    return;
  }
  uint32_t saved_size = get32(head + 24);
  // A file only shrinks back by itself; growing it back needs saved bytes
  // for the difference, so a size no record could refill is not believed.
  if (saved_size > st.st_size && saved_size - st.st_size > rst.st_size - kHeader - plen) {
    efs_close(rfd);
    return;
  }
  if (st.st_size != saved_size) efs_truncate64(path, saved_size);
  int fd = efs_open(path, EFS_O_RDWR | EFS_O_NOFOLLOW);
  if (fd >= 0) {
    // The chain from the newest record back to the oldest, so the bytes the
    // file had before the update are the last to be copied.
    uint32_t at = get32(head + 20);
    uint32_t floor = kHeader + plen;
    while (at >= floor && (uint64_t)at + 12 <= rst.st_size) {
      uint8_t rec[12];
      if (!pread_all(rfd, at, rec, sizeof rec)) break;
      uint32_t prev = get32(rec), off = get32(rec + 4), n = get32(rec + 8);
      if ((uint64_t)at + 12 + n > rst.st_size || (uint64_t)off + n > saved_size) break;
      uint8_t piece[kPiece];
      bool copied = true;
      for (uint32_t done = 0; done < n && copied;) {
        uint32_t k = n - done < kPiece ? n - done : kPiece;
        copied = pread_all(rfd, at + 12 + done, piece, k) && pwrite_all(fd, off + done, piece, k);
        done += k;
      }
      if (!copied || prev >= at) break;
      at = prev;
    }
    efs_close(fd);
  }
  efs_close(rfd);
}

// A link record: the update created the file, which goes again.
void remove_created(const char *rb) {
  char text[EFS_PATH_MAX + 1];
  int n = efs_readlink(rb, text, EFS_PATH_MAX);
  if (n <= 0) return;
  text[n] = 0;
  efs_stat_type st;
  if (protectable(text) && plain_file(text, &st)) efs_unlink(text);
}

bool make_dir(const char *path) {
  if (efs_mkdir(path, 0x1ED) == 0) return true;
  efs_stat_type st;
  return efs_errno == EFS_EEXIST && efs_lstat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

}  // namespace

extern "C" {

int efs_rollback_begin(const char *path, int oflag, efs_rollback_handle *h) {
  *h = efs_rollback_handle{-1, -1};
  char canon[EFS_PATH_MAX + 1];
  efs_aux_guard a;
  if (!fs_resolve_path(path, canon)) return -1;
  if (!protectable(canon)) {
    efs_errno = EFS_EPERM;
    return -1;
  }
  efs_stat_type st;
  bool exists = efs_lstat(canon, &st) == 0;
  if (!exists && efs_errno != EFS_ENOENT) return -1;
  if (exists && !plain_file(canon, &st)) {
    efs_errno = EFS_EINVAL;
    return -1;
  }
  if (!make_dir("/.efs_private") || !make_dir(EFS_ROLLBACK_DIR)) return -1;
  char name[64];
  uint32_t n = 0;
  for (int tries = 0; tries < 6 && !n; tries++) {
    if (++g_counter == 0) g_counter = 1;
    record_name(g_counter, name, sizeof name);
    efs_stat_type rs;
    if (efs_lstat(name, &rs) != 0 && efs_errno == EFS_ENOENT) n = g_counter;
  }
  if (!n) return -1;
  if (!exists) {
    if (efs_symlink(canon, name) != 0) return -1;
    *h = efs_rollback_handle{(int32_t)n, -1};
    return 0;
  }
  int fd = efs_open(name, EFS_O_RDWR | EFS_O_CREAT, 0x1B6);
  if (fd < 0) return -1;
  uint8_t head[kHeader] = {};
  memcpy(head, kMagic, 16);
  put16(head + 16, 1);
  put32(head + 24, st.st_size);
  put32(head + 28, st.st_atime_sec);
  put32(head + 32, st.st_mtime_sec);
  uint16_t plen = (uint16_t)strlen(canon);
  put16(head + 38, plen);
  bool ok = pwrite_all(fd, 0, head, kHeader) && pwrite_all(fd, kHeader, canon, plen);
  // A truncating open cuts the whole file before the stream writes a byte:
  // all of it is saved first.
  if (ok && (oflag & EFS_O_TRUNC) && st.st_size) {
    int src = efs_open(canon, EFS_O_RDONLY);
    ok = src >= 0 && save_range(fd, src, 0, st.st_size);
    if (src >= 0) efs_close(src);
  }
  if (!ok) {
    efs_close(fd);
    efs_unlink(name);
    return -1;
  }
  *h = efs_rollback_handle{(int32_t)n, fd};
  return 0;
}

int efs_rollback_save(efs_rollback_handle *h, int fd, uint32_t offset, uint32_t length) {
  if (h->number < 0 || h->fd < 0 || !length) return 0;
  efs_aux_guard a;
  uint8_t head[kHeader];
  if (!pread_all(h->fd, 0, head, kHeader)) return -1;
  // Only bytes the file had when the update began and still has now need
  // saving: past its old size there is nothing to restore, and past its
  // present size (a truncating open saved those already) nothing to read.
  uint32_t size = get32(head + 24);
  efs_stat_type st;
  if (efs_fstat(fd, &st) != 0) return -1;
  if (st.st_size < size) size = st.st_size;
  if (offset >= size) return 0;
  uint32_t n = size - offset < length ? size - offset : length;
  return save_range(h->fd, fd, offset, n) ? 0 : -1;
}

int efs_rollback_commit(efs_rollback_handle *h) {
  if (h->number < 0) return 0;
  efs_aux_guard a;
  char name[64];
  record_name((uint32_t)h->number, name, sizeof name);
  int r = 0;
  if (h->fd >= 0 && efs_close(h->fd) != 0) r = -1;
  if (efs_unlink(name) != 0) r = -1;
  *h = efs_rollback_handle{-1, -1};
  return r;
}

void efs_rollback_recover(void) {
  if (!make_dir("/.efs_private") || !make_dir(EFS_ROLLBACK_DIR)) return;
  for (;;) {
    efs_aux_guard a;
    // One record per pass: each is removed before the directory is read
    // again, so the listing never shifts under an open iterator.
    EFSDIR *d = efs_opendir(EFS_ROLLBACK_DIR);
    if (!d) return;
    efs_dirent *e;
    while ((e = efs_readdir(d)) && (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))) {
    }
    char rb[EFS_PATH_MAX + 1];
    bool found = e && snprintf(rb, sizeof rb, EFS_ROLLBACK_DIR "/%s", e->d_name) < (int)sizeof rb;
    efs_closedir(d);
    if (!found) return;
    efs_stat_type st;
    if (efs_lstat(rb, &st) == 0) {
      uint16_t t = st.st_mode & EFS_S_IFMT;
      if (t == EFS_S_IFLNK) remove_created(rb);
      else if (t == EFS_S_IFREG || t == EFS_S_IFITM) restore(rb);
    }
    if (efs_deltree(rb) != 0) return;
  }
}

}  // extern "C"
