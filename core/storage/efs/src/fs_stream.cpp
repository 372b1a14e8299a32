// Buffered streams over the EFS descriptors: a table of 32 records, each
// with its own mutex, an optional caller-supplied buffer, and for "u"
// streams the rollback journal saving what each write is about to change.
#include <string.h>

#include "efs_vnode.h"
#include "err.h"
#include "fs_lib.h"
#include "fs_stream.h"

namespace {

efs_stream_type g_streams[EFS_STREAM_COUNT];
fs_os_mutex_t g_table_lock;
uint32_t g_align;

bool valid(const efs_stream_type *s) {
  return s && s >= g_streams && s < g_streams + EFS_STREAM_COUNT && s->magic == EFS_STREAM_MAGIC && s->flags;
}

// A stream the call may use: valid and without a sticky error.
bool usable(efs_stream_type *s) {
  if (valid(s) && !s->error) return true;
  efs_errno = EFS_EBADF;
  return false;
}

int parse_mode(const char *mode, uint16_t *flags, int *oflag) {
  if (!mode) return -1;
  switch (mode[0]) {
  case 'r': *flags = EFS_SF_READ; *oflag = EFS_O_RDONLY; break;
  case 'w': *flags = EFS_SF_WRITE; *oflag = EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC; break;
  case 'a': *flags = EFS_SF_WRITE | EFS_SF_APPEND; *oflag = EFS_O_WRONLY | EFS_O_CREAT | EFS_O_APPEND; break;
  default: return -1;
  }
  for (int i = 1; i <= 3 && mode[i]; i++) {
    if (mode[i] == '+') {
      *flags |= EFS_SF_READ | EFS_SF_WRITE;
      *oflag = (*oflag & ~3) | EFS_O_RDWR;
    } else if (mode[i] == 'u') {
      *flags |= EFS_SF_ROLLBACK;
    }
  }
  return 0;
}

efs_stream_type *take_record() {
  vekt_mutex_guard hold(&g_table_lock);
  for (efs_stream_type &s : g_streams)
    if (!s.flags) {
      s.magic = EFS_STREAM_MAGIC;
      s.flags = 0xFFFF;  // taken; the real flags follow
      s.fd = -1;
      s.pos = s.held = s.cursor = s.bufsize = s.pending = 0;
      s.buf = nullptr;
      s.error = 0;
      s.rb = efs_rollback_handle{-1, -1};
      return &s;
    }
  return nullptr;
}

void free_record(efs_stream_type *s) {
  vekt_mutex_guard hold(&g_table_lock);
  s->magic = 0;
  s->flags = 0;
  s->fd = -1;
}

// Reads at the position until n bytes or the end; the count read.
uint32_t raw_read(efs_stream_type *s, uint32_t pos, uint8_t *p, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    if (efs_lseek64(s->fd, (int64_t)pos + got, 0) < 0) break;
    int32_t r = efs_read(s->fd, p + got, n - got);
    if (r <= 0) break;
    got += (uint32_t)r;
  }
  return got;
}

// Writes at the position (the end for append streams), saving what it
// overwrites first when the stream is protected; the count written, and
// the stream's position after it in *end.
uint32_t raw_write(efs_stream_type *s, uint32_t pos, const uint8_t *p, uint32_t n, uint32_t *end) {
  uint32_t done = 0;
  *end = pos;
  while (done < n) {
    uint32_t at = pos + done;
    if (s->flags & EFS_SF_APPEND) {
      int64_t e = efs_lseek64(s->fd, 0, 2);
      if (e < 0) break;
      at = (uint32_t)e;
    }
    if ((s->flags & EFS_SF_ROLLBACK) && efs_rollback_save(&s->rb, s->fd, at, n - done) != 0) {
      efs_errno = EFS_ERB_ROLLBACK;
      break;
    }
    if (efs_lseek64(s->fd, at, 0) < 0) break;
    int32_t w = efs_write(s->fd, p + done, n - done);
    if (w <= 0) break;
    done += (uint32_t)w;
    *end = at + (uint32_t)w;
  }
  return done;
}

// Writes out pending bytes; false when not all were written.
bool flush_locked(efs_stream_type *s) {
  if (!s->pending || !s->held) {
    s->pending = 0;
    return true;
  }
  uint32_t end;
  uint32_t w = raw_write(s, s->pos, s->buf, s->held, &end);
  if (w != s->held) {
    // What was written is gone from the buffer; the rest stays pending.
    memmove(s->buf, s->buf + w, s->held - w);
    s->held -= w;
    s->cursor = s->held;
    s->pos += w;
    return false;
  }
  s->pos = end;
  s->held = s->cursor = s->pending = 0;
  return true;
}

// The position of the next byte the caller reads or writes.
uint32_t logical(const efs_stream_type *s) { return s->pos + s->cursor; }

// Leaves the buffer empty at the logical position (after a flush).
void drop_buffer(efs_stream_type *s) {
  s->pos = logical(s);
  s->held = s->cursor = 0;
}

efs_stream_type *open_common(efs_stream_type *s, const char *path, int fd, const char *mode, bool from_fd) {
  uint16_t flags;
  int oflag;
  if (parse_mode(mode, &flags, &oflag) != 0 || (from_fd && (flags & EFS_SF_ROLLBACK))) {
    free_record(s);
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  if (!from_fd) {
    if (flags & EFS_SF_ROLLBACK) {
      if (efs_rollback_begin(path, oflag, &s->rb) != 0) {
        free_record(s);
        efs_errno = EFS_ERB_ROLLBACK;
        return nullptr;
      }
      // The journal reads the bytes it saves through the stream's own
      // descriptor, whatever the stream's direction.
      oflag = (oflag & ~3) | EFS_O_RDWR;
    }
    fd = efs_open(path, oflag, 0x1B0);
    if (fd < 0) {
      int32_t err = efs_errno;
      efs_rollback_commit(&s->rb);
      free_record(s);
      efs_errno = err;
      return nullptr;
    }
  }
  int64_t at = (flags & EFS_SF_APPEND) && !from_fd ? efs_lseek64(fd, 0, 2) : efs_lseek64(fd, 0, 1);
  s->fd = fd;
  s->pos = at < 0 ? 0 : (uint32_t)at;
  s->flags = flags;
  return s;
}

int seek_locked(efs_stream_type *s, int64_t offset, int whence, bool narrow) {
  if (!flush_locked(s)) return -1;
  int64_t np;
  switch (whence) {
  case 0: np = offset; break;
  case 1: np = (int64_t)logical(s) + offset; break;
  case 2:
    if (offset < -4294967296LL || offset > 4294967295LL) {
      efs_errno = EFS_EINVAL;
      return -1;
    }
    np = efs_lseek64(s->fd, 0, 2);
    if (np < 0) return -1;
    np += offset;
    break;
  default: efs_errno = EFS_EINVAL; return -1;
  }
  if (np < 0 || np > 0xFFFFFFFFLL || (narrow && np > 0x7FFFFFFF)) {
    efs_errno = EFS_EINVAL;
    return -1;
  }
  if (!(s->flags & EFS_SF_WRITE) && np >= s->pos && np <= (int64_t)s->pos + s->held) {
    s->cursor = (uint32_t)(np - s->pos);
    return 0;
  }
  s->pos = (uint32_t)np;
  s->held = s->cursor = 0;
  return 0;
}

// A read or write of count items of size bytes in the stream's direction;
// a stream used against its direction keeps failing.
bool transfer_ok(efs_stream_type *s, uint16_t dir, const void *buf, size_t size, size_t count, uint32_t *want) {
  if (!(s->flags & dir)) {
    s->error = EFS_EBADF;
    efs_errno = EFS_EBADF;
    return false;
  }
  if (!size || !count) return false;
  if (!buf || count > 0xFFFFFFFFu / size) {
    efs_errno = EFS_EINVAL;
    return false;
  }
  *want = (uint32_t)(size * count);
  return true;
}

// Runs f on a stream the call may use, under its mutex; bad gives the
// call's failure result otherwise.
template <typename R, typename F>
R with_stream(efs_stream_type *s, R bad, F f) {
  if (!valid(s)) {
    efs_errno = EFS_EBADF;
    return bad;
  }
  vekt_mutex_guard hold(&s->lock);
  if (!usable(s)) return bad;
  return f();
}

int setvbuf_locked(efs_stream_type *s, void *buf, int mode, size_t size) {
  if (mode < 0 || mode > 2) {
    efs_errno = EFS_EINVAL;
    return -1;
  }
  if (!flush_locked(s)) return -1;
  drop_buffer(s);
  if (mode == 0 && buf && size) {
    s->buf = static_cast<uint8_t *>(buf);
    s->bufsize = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size;
    s->flags |= EFS_SF_BUFFERED;
  } else {
    s->buf = nullptr;
    s->bufsize = 0;
    s->flags &= (uint16_t)~EFS_SF_BUFFERED;
  }
  return 0;
}

}  // namespace

extern "C" {

void efs_stream_init(void) {
  for (efs_stream_type &s : g_streams) {
    s = efs_stream_type{};
    s.fd = -1;
    s.rb = efs_rollback_handle{-1, -1};
    fs_os_mutex_init(&s.lock);
  }
  fs_os_mutex_init(&g_table_lock);
  efs_statvfs_type v{};
  g_align = efs_statvfs("/", &v) == 0 ? v.f_bsize : 0;
  if (!g_align || (g_align & (g_align - 1))) ERR_FATAL(g_align, 0, 0);
}

efs_stream_type *efs_fopen(const char *path, const char *mode) {
  if (!path || !path[0]) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  efs_stream_type *s = take_record();
  if (!s) {
    efs_errno = EFS_EMFILE;
    return nullptr;
  }
  vekt_mutex_guard hold(&s->lock);
  return open_common(s, path, -1, mode, false);
}

efs_stream_type *efs_fdopen(int fd, const char *mode) {
  efs_stream_type *s = take_record();
  if (!s) {
    efs_errno = EFS_EMFILE;
    return nullptr;
  }
  vekt_mutex_guard hold(&s->lock);
  return open_common(s, nullptr, fd, mode, true);
}

size_t efs_fread(void *buf, size_t size, size_t count, efs_stream_type *s) {
  return with_stream(s, (size_t)0, [&]() -> size_t {
    uint32_t want;
    if (!transfer_ok(s, EFS_SF_READ, buf, size, count, &want)) return 0;
    uint8_t *out = static_cast<uint8_t *>(buf);
    if (s->pending && !flush_locked(s)) return 0;
    uint32_t got = 0;
    if (!(s->flags & EFS_SF_BUFFERED)) {
      got = raw_read(s, s->pos, out, want);
      s->pos += got;
      return got / size;
    }
    while (got < want) {
      uint32_t avail = s->held - s->cursor;
      if (avail) {
        uint32_t k = avail < want - got ? avail : want - got;
        memcpy(out + got, s->buf + s->cursor, k);
        s->cursor += k;
        got += k;
        continue;
      }
      drop_buffer(s);
      uint32_t rest = want - got;
      uint64_t boundary = ((uint64_t)s->pos + rest + g_align - 1) / g_align * g_align;
      uint64_t dist = boundary - s->pos;
      if (dist > s->bufsize) dist = s->bufsize;
      if (dist < 2ull * rest) {
        uint32_t n = raw_read(s, s->pos, out + got, rest);
        s->pos += n;
        got += n;
        break;
      }
      uint32_t n = raw_read(s, s->pos, s->buf, (uint32_t)dist);
      s->held = n;
      s->cursor = 0;
      if (!n) break;
    }
    return got / size;
  });
}

size_t efs_fwrite(const void *buf, size_t size, size_t count, efs_stream_type *s) {
  return with_stream(s, (size_t)0, [&]() -> size_t {
    uint32_t want;
    if (!transfer_ok(s, EFS_SF_WRITE, buf, size, count, &want)) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    uint32_t end;
    if (!(s->flags & EFS_SF_BUFFERED)) {
      uint32_t w = raw_write(s, s->pos, in, want, &end);
      s->pos = end;
      return w / size;
    }
    // Bytes read ahead are not written back: the buffer turns to writing at
    // the logical position.
    if (!s->pending) drop_buffer(s);
    uint32_t done = 0;
    while (done < want) {
      uint32_t room = s->bufsize - s->held;
      uint32_t rest = want - done;
      if (!s->held && rest > s->bufsize) {
        uint32_t w = raw_write(s, s->pos, in + done, rest, &end);
        s->pos = end;
        done += w;
        break;
      }
      uint32_t k = rest < room ? rest : room;
      memcpy(s->buf + s->held, in + done, k);
      s->held += k;
      s->cursor = s->held;
      s->pending = 1;
      done += k;
      if (s->held == s->bufsize && !flush_locked(s)) {
        // What did not reach the file is not counted as written.
        done -= s->held;
        s->held = s->cursor = 0;
        s->pending = 0;
        break;
      }
    }
    return done / size;
  });
}

int efs_fflush(efs_stream_type *s) {
  if (!s) {
    int r = 0;
    for (efs_stream_type &x : g_streams) {
      vekt_mutex_guard hold(&x.lock);
      if (valid(&x) && (x.flags & EFS_SF_WRITE) && !x.error && !flush_locked(&x)) r = EFS_STREAM_FAILED;
    }
    return r;
  }
  return with_stream(s, (int)EFS_STREAM_FAILED, [&] { return flush_locked(s) ? 0 : (int)EFS_STREAM_FAILED; });
}

int efs_fseek64(efs_stream_type *s, int64_t offset, int whence) {
  return with_stream(s, -1, [&] { return seek_locked(s, offset, whence, false); });
}

int efs_fseek(efs_stream_type *s, int32_t offset, int whence) {
  return with_stream(s, -1, [&] { return seek_locked(s, offset, whence, true); });
}

int64_t efs_ftell64(efs_stream_type *s) {
  return with_stream(s, (int64_t)-1, [&] { return (int64_t)logical(s); });
}

int32_t efs_ftell(efs_stream_type *s) {
  int64_t p = efs_ftell64(s);
  if (p > 0x7FFFFFFF) {
    efs_errno = EFS_EBADF;
    return -1;
  }
  return (int32_t)p;
}

int efs_setvbuf(efs_stream_type *s, void *buf, int mode, size_t size) {
  return with_stream(s, -1, [&] { return setvbuf_locked(s, buf, mode, size); });
}

int efs_fileno(efs_stream_type *s) {
  return with_stream(s, -1, [&] { return (int)s->fd; });
}

int efs_fclose(efs_stream_type *s) {
  if (!valid(s)) {
    efs_errno = EFS_EBADF;
    return EFS_STREAM_FAILED;
  }
  int r = 0;
  {
    vekt_mutex_guard hold(&s->lock);
    if (!valid(s)) {
      efs_errno = EFS_EBADF;
      return EFS_STREAM_FAILED;
    }
    // A stream with a sticky error is closed all the same, so its record
    // and descriptor are not lost; the result reports the error.
    if (!flush_locked(s) || s->error) r = EFS_STREAM_FAILED;
    if (efs_close(s->fd) != 0) r = EFS_STREAM_FAILED;
    if (efs_rollback_commit(&s->rb) != 0) r = EFS_STREAM_FAILED;
    if (s->error) efs_errno = s->error;
    s->buf = nullptr;
    free_record(s);
  }
  return r;
}

}  // extern "C"
