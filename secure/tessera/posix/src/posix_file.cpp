// POSIX-style files of the normal world: every call is one or more records
// to the file listener (10) through the kernel's listener service; the
// listener does the work with the normal world's file system and keeps an
// error number that a second request fetches after a failure.
#include "posix_file.h"

#include <cstring>

#include "tessera_internal.h"

namespace tessera_posix {

namespace {

// Turns file calls into fixed-layout messages: a command word, then fields at set offsets,
// answered by a word that is skipped, optional data and a signed result. Most public functions
// check their arguments and go through simple or one of its wrappers; stat, read, write, free-size
// and directory calls drive fs_call themselves because their answers or loops differ. Two things
// outlive a call, both in the application's record: the last error number, and the table of open
// directories, which opendir extends, readdir searches and closedir shrinks. That table must
// exist, with its head linked to itself, before opendir can add to it.
constexpr uint32_t kListener = 10;
// Size of a path field with its terminator, so the longest path that goes through is 255
// characters.
constexpr uint32_t kPath = 256;
constexpr uint32_t kIo = 8000;
constexpr uint32_t kStat = 96;
// Not a multiple of four, so the result word after an entry starts at byte 4 + 275 = 279 of the
// response and cannot be read through an aligned pointer.
constexpr uint32_t kDirent = 275;
constexpr uint32_t kLevel = KORU_LOG_TRACE | KORU_LOG_RESULT;

// The run has gaps, at 0x20B and 0x215, so values are spelled out; a new entry must not rely on
// counting up from the one before.
enum fs_command : uint32_t {
  FS_OPEN = 0x202,
  FS_OPENAT = 0x203,
  FS_UNLINKAT = 0x204,
  FS_FCNTL = 0x205,
  FS_CREAT = 0x206,
  FS_READ = 0x207,
  FS_WRITE = 0x208,
  FS_CLOSE = 0x209,
  FS_LSEEK = 0x20A,
  FS_UNLINK = 0x20C,
  FS_RMDIR = 0x20D,
  FS_FSTAT = 0x20E,
  FS_LSTAT = 0x20F,
  FS_MKDIR = 0x210,
  FS_TESTDIR = 0x211,
  FS_TELLDIR = 0x212,
  FS_REMOVE = 0x213,
  FS_CHOWN_CHMOD = 0x214,
  FS_FSYNC = 0x216,
  FS_RENAME = 0x217,
  FS_FREE_SIZE = 0x218,
  FS_OPENDIR = 0x219,
  FS_READDIR = 0x21A,
  FS_CLOSEDIR = 0x21B,
  FS_ERRNO = 0x21C,
};

// The open-directory table in the application's record: a counter and a
// circular list of records.
struct dir_links {
  dir_links *next;
  dir_links *prev;
};
// The links must stay the first member: the list joins dir_links, and dir_find casts such a
// pointer straight back to the record that holds it.
struct dir_record {
  dir_links links;
  uint64_t handle;  // the listener's
  uint32_t local;   // the application's
  uint32_t zero;
};
// The head is a bare link without a record around it. A walk ends on reaching it, and an empty
// list is a head whose next and prev point to itself.
struct dir_table {
  uint32_t counter;
  dir_links head;
};
// With 4-byte pointers a record is 8 bytes of links, an 8-byte handle and two words, 24 in all,
// and the table is 4 + 8 = 12. Wider pointers skip the check.
static_assert(sizeof(void *) != 4 || (sizeof(dir_record) == 24 && sizeof(dir_table) == 12));

// Copying through memcpy allows any alignment, which the odd offset of readdir's result needs.
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t rdi32(const uint8_t *p) { return static_cast<int32_t>(rd32(p)); }
void wr32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// A request and its response from the heap, zero-filled, for one call.
struct fs_call {
  uint8_t *req;
  uint8_t *rsp;
  uint32_t req_size, rsp_size;
  // Either allocation may fail on its own, so each buffer is filled only if it exists, and the
  // caller must test ok(), or both pointers, before send(). The zero fill also supplies the
  // terminator and padding of path fields.
  fs_call(uint32_t cmd, uint32_t q, uint32_t r)
      : req(static_cast<uint8_t *>(koru_malloc(q))), rsp(static_cast<uint8_t *>(koru_malloc(r))), req_size(q),
        rsp_size(r) {
    if (req) {
      std::memset(req, 0, q);
      wr32(req, cmd);
    }
    if (rsp) std::memset(rsp, 0, r);
  }
  ~fs_call() {
    koru_free(req);
    koru_free(rsp);
  }
  // A copy would free the same two buffers a second time.
  fs_call(const fs_call &) = delete;
  fs_call &operator=(const fs_call &) = delete;
  bool ok() const { return req && rsp; }
  // The response is cleared before each request because read and write send repeatedly through one
  // fs_call; an answer left from the previous round could otherwise be taken for a new one. The
  // request is left alone, so its command word stays in place between rounds.
  int32_t send() {
    std::memset(rsp, 0, rsp_size);
    return koru_request_service(kListener, req, req_size, rsp, rsp_size);
  }
};

// The scan stops after 256 bytes, so an unterminated string is not followed further. A length of
// 255 passes, 256 does not, and null is refused too, which path_only and path_word then log with
// the same message as a long path.
bool fits(const char *path) { return path != nullptr && strnlen(path, kPath) < kPath; }

// Copies the terminator as well and has no bound of its own: the path must have passed fits()
// first.
void put_path(uint8_t *field, const char *path) { std::memcpy(field, path, std::strlen(path) + 1); }

// A negative answer: the listener's error number is fetched at once and kept.
int32_t failed(const char *format, const char *fn, int line, int32_t result) {
  // This sends a request of its own with a second pair of buffers while the caller's are still
  // held. If it cannot be sent, the code it returns is what gets kept as the error number.
  int32_t e = get_errno_from_hlos();
  tessera_record()->file_errno = e;
  koru_log(kLevel, format, fn, line, static_cast<int>(e));
  return result;
}

// The common shape: a request of req_size bytes (the fields after the
// command word from `fill`), an 8-byte answer whose second word is the result.
template <typename Fill>
int32_t simple(const char *fn, int line, const char *errno_format, uint32_t cmd, uint32_t req_size, Fill fill) {
  fs_call c(cmd, req_size, 8);
  if (!c.ok()) return -1;
  // The filler sees the request from just after the command word, so its offsets are 4 less than
  // those in the message.
  fill(c.req + 4);
  int32_t rc = c.send();
  // A nonzero code means the service call itself failed. It is returned as it is, and the kept
  // error number does not change, since the listener gave no result to explain.
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, line, static_cast<int>(rc));
    return rc;
  }
  int32_t result = rdi32(c.rsp + 4);
  return result < 0 ? failed(errno_format, fn, line, result) : result;
}

int32_t path_only(const char *fn, int line, const char *errno_format, uint32_t cmd, const char *path) {
  if (!fits(path)) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path to long.\n", fn, line);
    return -1;
  }
  return simple(fn, line, errno_format, cmd, 4 + kPath, [&](uint8_t *f) { put_path(f, path); });
}

int32_t path_word(const char *fn, int line, const char *errno_format, uint32_t cmd, const char *path, uint32_t word) {
  if (!fits(path)) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path to long.\n", fn, line);
    return -1;
  }
  // The message is 4 + 256 + 4 = 264 bytes. The word sits at byte 260 however short the path is,
  // because the path field has a fixed size.
  return simple(fn, line, errno_format, cmd, 4 + kPath + 4, [&](uint8_t *f) {
    put_path(f, path);
    wr32(f + kPath, word);
  });
}

int32_t dir_path_word(const char *fn, int line, const char *errno_format, uint32_t cmd, int32_t dirfd,
                      const char *path, int32_t flags) {
  if (!fits(path)) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path to long.\n", fn, line);
    return -1;
  }
  // The descriptor comes before the path here: fd at byte 4, path at 8, flags at 264, 268 bytes in
  // all.
  return simple(fn, line, errno_format, cmd, 4 + 4 + kPath + 4, [&](uint8_t *f) {
    wr32(f, static_cast<uint32_t>(dirfd));
    put_path(f + 4, path);
    wr32(f + 4 + kPath, static_cast<uint32_t>(flags));
  });
}

int32_t fd_words(const char *fn, int line, const char *errno_format, uint32_t cmd, const uint32_t *words,
                 uint32_t n) {
  // The request grows with the word count: close sends 8 bytes, fcntl 12 and lseek 16.
  return simple(fn, line, errno_format, cmd, 4 + 4 * n, [&](uint8_t *f) { std::memcpy(f, words, 4 * n); });
}

int32_t stat_call(const char *fn, int line, const char *errno_format, uint32_t cmd, const uint8_t *field,
                  uint32_t field_len, void *status) {
  fs_call c(cmd, 4 + field_len, 4 + kStat + 4);
  if (!c.ok()) return -1;
  std::memcpy(c.req + 4, field, field_len);
  int32_t rc = c.send();
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, line, static_cast<int>(rc));
    return rc;
  }
  // The response is 104 bytes with the result at offset 100, behind the status block. The caller's
  // buffer must hold 96 bytes and is filled before the result is looked at, so its contents count
  // only if the return value is not negative.
  std::memcpy(status, c.rsp + 4, kStat);
  int32_t result = rdi32(c.rsp + 4 + kStat);
  return result < 0 ? failed(errno_format, fn, line, result) : result;
}

dir_table *dirs() { return static_cast<dir_table *>(tessera_record()->dir_list); }

dir_record *dir_find(uint32_t local) {
  dir_table *t = dirs();
  // Local number 0 is never looked up, as opendir uses it for failure.
  if (t == nullptr || local == 0) return nullptr;
  for (dir_links *l = t->head.next; l != &t->head; l = l->next) {
    auto *d = reinterpret_cast<dir_record *>(l);
    if (d->local == local) return d;
  }
  return nullptr;
}

}  // namespace

int32_t get_errno_from_hlos() {
  // Must not go through simple(): a negative answer there leads to failed(), which calls this
  // function again. Here a negative number is just returned.
  fs_call c(FS_ERRNO, 4, 8);
  if (!c.ok()) return -1;
  int32_t rc = c.send();
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", "get_errno_from_hlos", __LINE__, static_cast<int>(rc));
    return rc;
  }
  return rdi32(c.rsp + 4);
}

int32_t get_error_number() {
  // Reads the kept number without asking the listener. Successful calls do not reset it, so it
  // means something only right after a call that reported a failure.
  int32_t e = tessera_record()->file_errno;
  koru_log(kLevel, "[%s:%d] error number IS %d\n", "get_error_number", __LINE__, static_cast<int>(e));
  return e;
}

int32_t open(const char *path, int32_t flags) {
  return path_word("open", __LINE__, "[%s:%d] OPEN error number %d\n", FS_OPEN, path, static_cast<uint32_t>(flags));
}

int32_t openat(int32_t dirfd, const char *path, int32_t flags) {
  return dir_path_word("openat", __LINE__, "[%s:%d] OPENAT error number %d\n", FS_OPENAT, dirfd, path, flags);
}

int32_t unlinkat(int32_t dirfd, const char *path, int32_t flags) {
  return dir_path_word("unlinkat", __LINE__, "[%s:%d] UNLINKAT error number %d\n", FS_UNLINKAT, dirfd, path, flags);
}

int32_t fcntl(int32_t fd, int32_t command) {
  const uint32_t w[2] = {static_cast<uint32_t>(fd), static_cast<uint32_t>(command)};
  return fd_words("fcntl", __LINE__, "[%s:%d] FCNTL error number %d\n", FS_FCNTL, w, 2);
}

int32_t creat(const char *path, uint32_t mode) {
  return path_word("creat", __LINE__, "[%s:%d] CREAT error number %d\n", FS_CREAT, path, mode);
}

int32_t read(int32_t fd, void *buf, uint32_t count) {
  // The count is tested as signed, so 0x80000000 and above also return 0, before the buffer is
  // looked at. This keeps the total within the range of the signed return value.
  if (static_cast<int32_t>(count) <= 0) return 0;
  if (buf == nullptr) return -1;
  fs_call c(FS_READ, 12, 4 + kIo + 4);
  if (!c.ok()) return -1;
  auto *out = static_cast<uint8_t *>(buf);
  uint32_t total = 0;
  while (total < count) {
    // A count of 20000 is asked for as 8000, 8000 and 4000 bytes. A short but nonzero answer does
    // not end the loop; the next request asks for what is still missing.
    uint32_t ask = count - total < kIo ? count - total : kIo;
    wr32(c.req + 4, static_cast<uint32_t>(fd));
    wr32(c.req + 8, ask);
    int32_t rc = c.send();
    // A failed service call ends the loop and returns the bytes gathered so far, while a negative
    // answer from the listener returns -1 even if earlier rounds filled part of the buffer.
    if (rc != 0) {
      koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", "read", __LINE__, static_cast<int>(rc));
      break;
    }
    int32_t got = rdi32(c.rsp + 4 + kIo);
    if (got < 0) return failed("[%s:%d] READ error number %d\n", "read", __LINE__, -1);
    uint32_t n = static_cast<uint32_t>(got);
    // Zero means nothing more to read. The other tests refuse an answer larger than was asked for,
    // before the copy, since n comes from the normal world and would otherwise set how much is
    // written to the caller's buffer.
    if (n == 0 || n > ask || n > kIo || n > count - total) break;
    std::memcpy(out + total, c.rsp + 4, n);
    total += n;
  }
  return static_cast<int32_t>(total);
}

int32_t write(int32_t fd, const void *data, uint32_t count) {
  // Bad arguments give 0 here, not -1, the same value as when nothing was written.
  if (fd < 0 || data == nullptr || count == 0) {
    koru_log(KORU_LOG_ERROR, "write: invalid args");
    return 0;
  }
  constexpr uint32_t kReq = 4 + 4 + kIo + 4;
  fs_call c(FS_WRITE, kReq, 8);
  if (c.req == nullptr) {
    koru_log(KORU_LOG_ERROR, "write: koru_malloc req=%d", static_cast<int>(kReq));
    return 0;
  }
  if (c.rsp == nullptr) {
    koru_log(KORU_LOG_ERROR, "write: koru_malloc rsp=%d", 8);
    return 0;
  }
  const auto *in = static_cast<const uint8_t *>(data);
  uint32_t total = 0;
  while (total < count) {
    uint32_t n = count - total < kIo ? count - total : kIo;
    wr32(c.req + 4, static_cast<uint32_t>(fd));
    std::memcpy(c.req + 8, in + total, n);
    // The length follows the full 8000-byte data field, at byte 8008, even for a short chunk, and
    // the request always goes out at its full 8012 bytes.
    wr32(c.req + 8 + kIo, n);
    int32_t rc = c.send();
    if (rc != 0) {
      koru_log(kLevel, "[%s:%d] write: KORU Request Service ERROR %d\n", "write", __LINE__, static_cast<int>(rc));
      break;
    }
    int32_t done = rdi32(c.rsp + 4);
    if (done < 0) return failed("[%s:%d] WRITE error number %d\n", "write", __LINE__, -1);
    // An answer of more than was sent cannot be taken off what is left.
    if (done == 0 || static_cast<uint32_t>(done) > n) break;
    // Only what the listener accepted is counted. For 10000 bytes, if 5000 of the first 8000 are
    // taken, the next round sends the remaining 5000 from offset 5000.
    total += static_cast<uint32_t>(done);
  }
  return static_cast<int32_t>(total);
}

int32_t close(int32_t fd) {
  const uint32_t w[1] = {static_cast<uint32_t>(fd)};
  return fd_words("close", __LINE__, "[%s:%d] CLOSE error number %d\n", FS_CLOSE, w, 1);
}

int32_t lseek(int32_t fd, int32_t offset, int32_t whence) {
  const uint32_t w[3] = {static_cast<uint32_t>(fd), static_cast<uint32_t>(offset), static_cast<uint32_t>(whence)};
  return fd_words("lseek", __LINE__, "[%s:%d] LSEEK error number %d\n", FS_LSEEK, w, 3);
}

int32_t unlink(const char *path) {
  return path_only("unlink", __LINE__, "[%s:%d] UNLINK error number %d\n", FS_UNLINK, path);
}

int32_t rmdir(const char *path) {
  return path_only("rmdir", __LINE__, "[%s:%d] RMDIR error number %d\n", FS_RMDIR, path);
}

int32_t fstat(int32_t fd, void *status) {
  if (status == nullptr) return -1;
  uint8_t field[4];
  wr32(field, static_cast<uint32_t>(fd));
  return stat_call("fstat", __LINE__, "[%s:%d] FSTAT error number %d\n", FS_FSTAT, field, 4, status);
}

int32_t lstat(const char *path, void *status) {
  if (status == nullptr) return -1;
  if (!fits(path)) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path to long.\n", "lstat", __LINE__);
    return -1;
  }
  // The whole 256-byte field is copied into the request, so it is zeroed first to keep stack
  // contents behind the terminator out of the message.
  uint8_t field[kPath] = {};
  put_path(field, path);
  return stat_call("lstat", __LINE__, "[%s:%d] LSTAT error number %d\n", FS_LSTAT, field, kPath, status);
}

int32_t mkdir(const char *path, uint32_t mode) {
  return path_word("mkdir", __LINE__, "[%s:%d] MKDIR error number %d\n", FS_MKDIR, path, mode);
}

int32_t testdir(const char *path) {
  return path_only("testdir", __LINE__, "[%s:%d] TESTDIR error number %d\n", FS_TESTDIR, path);
}

int32_t telldir(const char *path) {
  return path_only("telldir", __LINE__, "[%s:%d] TELLDIR error number %d\n", FS_TELLDIR, path);
}

int32_t remove(const char *path) {
  return path_only("remove", __LINE__, "[%s:%d] REMOVE error number %d\n", FS_REMOVE, path);
}

int32_t fsync(int32_t fd) {
  const uint32_t w[1] = {static_cast<uint32_t>(fd)};
  return fd_words("fsync", __LINE__, "[%s:%d] FSYNC error number %d\n", FS_FSYNC, w, 1);
}

int32_t file_dir_chown_chmod(const char *s1, uint32_t l1, const char *s2, uint32_t l2, const char *s3, uint32_t l3,
                             const char *s4, uint32_t l4, uint32_t value) {
  const char *s[4] = {s1, s2, s3, s4};
  const uint32_t l[4] = {l1, l2, l3, l4};
  // The four strings are all checked before a request is built; each length must be 1 to 255 and
  // each string must fit its field.
  for (uint32_t i = 0; i < 4; ++i)
    if (s[i] == nullptr || l[i] == 0 || l[i] >= kPath || !fits(s[i])) return -1;
  if (value > 64) return -1;
  // Each string takes a slot of 260 bytes, 256 for the text and 4 for its length, so the second
  // starts 260 bytes into the fields. The value follows at 1040, and the request is 1048 bytes
  // long.
  return simple("file_dir_chown_chmod", __LINE__, "[%s:%d] file_dir_chown_chmod error number %d\n", FS_CHOWN_CHMOD,
                4 + 4 * (kPath + 4) + 4, [&](uint8_t *f) {
                  for (uint32_t i = 0; i < 4; ++i) {
                    put_path(f + i * (kPath + 4), s[i]);
                    wr32(f + i * (kPath + 4) + kPath, l[i]);
                  }
                  wr32(f + 4 * (kPath + 4), value);
                });
}

int32_t frename(const char *old_path, const char *new_path) {
  if (old_path == nullptr || new_path == nullptr) {
    koru_log(KORU_LOG_ERROR, "FS ERROR in frename Invalid input args oldfilename: %x newfilename: %x",
             tessera_ptr_word(old_path), tessera_ptr_word(new_path));
    return -1;
  }
  if (!fits(old_path)) {
    koru_log(KORU_LOG_ERROR, "FS ERROR in frename old file name too long");
    return -1;
  }
  if (!fits(new_path)) {
    koru_log(KORU_LOG_ERROR, "FS ERROR in frename new file name too long");
    return -1;
  }
  return simple("frename", __LINE__, "[%s:%d] FRENAME error number %d\n", FS_RENAME, 4 + 2 * kPath, [&](uint8_t *f) {
    put_path(f, old_path);
    put_path(f + kPath, new_path);
  });
}

int32_t file_get_partition_free_size(const char *path, uint64_t *free_bytes) {
  const char *fn = "file_get_partition_free_size";
  // One character more than elsewhere is allowed, 256, because the leading slash is not sent.
  if (path == nullptr || free_bytes == nullptr || strnlen(path, kPath + 1) > kPath || path[0] != '/') return -1;
  const char *name = path + 1;
  // Only the first path component goes to the listener: "/data/app/x" becomes "data", with len 4.
  const char *end = std::strchr(name, '/');
  uint32_t len = static_cast<uint32_t>(end ? end - name : std::strlen(name));
  if (len >= kPath) return -1;
  fs_call c(FS_FREE_SIZE, 4 + kPath, 16);
  if (!c.ok()) return -1;
  // No terminator is copied; the zero-filled request provides it, which is why len has to stay
  // below 256.
  std::memcpy(c.req + 4, name, len);
  int32_t rc = c.send();
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, __LINE__, static_cast<int>(rc));
    return rc;
  }
  int32_t result = rdi32(c.rsp + 12);
  if (result < 0) return failed("[%s:%d] FILE_PARTITION error number %d\n", fn, __LINE__, result);
  // The caller's value is written only on a result of exactly 0; on other results it keeps what it
  // held.
  if (result == 0) std::memcpy(free_bytes, c.rsp + 4, 8);
  return result;
}

uint32_t opendir(const char *path) {
  const char *fn = "opendir";
  if (path == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: directory path pointer is null\n", fn, __LINE__);
    return 0;
  }
  if (!fits(path)) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path too long\n", fn, __LINE__);
    return 0;
  }
  dir_table *t = dirs();
  fs_call c(FS_OPENDIR, 4 + kPath, 16);
  if (!c.ok() || t == nullptr) return 0;
  put_path(c.req + 4, path);
  int32_t rc = c.send();
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, __LINE__, static_cast<int>(rc));
    return 0;
  }
  uint64_t handle;
  std::memcpy(&handle, c.rsp + 4, 8);
  int32_t result = rdi32(c.rsp + 12);
  // This system's listener answers in 12 bytes {command, u32 handle,
  // result}: a handle whose high word reads as one of its results is that
  // answer, never a handle of the normal world.
  int32_t high = static_cast<int32_t>(handle >> 32);
  // For example, an answer of {command, 0, -3} leaves the word at byte 12 at its cleared 0 while
  // the handle's high word reads -3, so -3 becomes the result. With a short answer that succeeded
  // the high word is 0, and the 32-bit handle is used as it stands.
  if (result == 0 && high < 0 && high >= -4) {
    result = high;
    handle = 0;
  }
  if (result == -3) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Dir doeasn't exist\n", fn, __LINE__);
    return 0;
  }
  if (result == -4) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Path too long received in client\n", fn, __LINE__);
    return 0;
  }
  if (result < 0) {
    koru_log(kLevel, "[%s:%d] FS ERROR: An error occurred in client\n", fn, __LINE__);
    return 0;
  }
  auto *d = static_cast<dir_record *>(koru_malloc(sizeof(dir_record)));
  if (d == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: An error occurred while storing the DIR* received\n", fn, __LINE__);
    return 0;
  }
  // After the counter wraps, a directory opened long ago may still hold a number, so numbers in
  // use are passed over.
  do {
    t->counter += 1;
  } while (dir_find(t->counter) != nullptr);
  // Stepping from 0xFFFFFFFF gives 0, which dir_find never finds, so the loop stops there. This
  // call fails, since 0 cannot name a directory, and the next one goes on from 1.
  if (t->counter == 0) {
    koru_free(d);
    koru_log(kLevel, "[%s:%d] FS ERROR: An error occurred while storing the DIR* received\n", fn, __LINE__);
    return 0;
  }
  d->handle = handle;
  d->local = t->counter;
  d->zero = 0;
  // Appends at the tail. The new record's own links are set first, and the old tail is joined to
  // it before head.prev moves, because that pointer is the only way used to reach the old tail.
  d->links.next = &t->head;
  d->links.prev = t->head.prev;
  t->head.prev->next = &d->links;
  t->head.prev = &d->links;
  return d->local;
}

void *readdir(uint32_t dir, void *entry) {
  const char *fn = "readdir";
  dir_record *d = entry ? dir_find(dir) : nullptr;
  if (d == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Invalid input args. pdir: %x entry: %x\n", fn, __LINE__, dir,
             tessera_ptr_word(entry));
    return nullptr;
  }
  fs_call c(FS_READDIR, 12, 4 + kDirent + 4);
  if (!c.ok()) return nullptr;
  // The listener gets its own 64-bit handle; the application's number serves only to find the
  // record.
  std::memcpy(c.req + 4, &d->handle, 8);
  int32_t rc = c.send();
  if (rc != 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, __LINE__, static_cast<int>(rc));
    return nullptr;
  }
  int32_t result = rdi32(c.rsp + 4 + kDirent);
  if (result == -2) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Invalid argument received in client\n", fn, __LINE__);
    return nullptr;
  }
  if (result < 0) {
    koru_log(kLevel, "[%s:%d] FS ERROR: An error occurred in client\n", fn, __LINE__);
    return nullptr;
  }
  static const uint8_t none[8] = {};
  // An entry whose first 8 bytes are zero marks the end of the directory. It returns null like a
  // failure does, but without a log line and with the caller's entry untouched.
  if (std::memcmp(c.rsp + 4, none, sizeof none) == 0) return nullptr;
  // The caller's buffer must have room for all 275 bytes, whatever the length of the name.
  std::memcpy(entry, c.rsp + 4, kDirent);
  return entry;
}

int32_t closedir(uint32_t dir) {
  const char *fn = "closedir";
  dir_record *d = dir_find(dir);
  if (d == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Invalid input args. pdir: %x \n", fn, __LINE__, dir);
    return -1;
  }
  fs_call c(FS_CLOSEDIR, 12, 8);
  if (c.req == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Malloc failed for req buffer allocation\n", fn, __LINE__);
    return -1;
  }
  if (c.rsp == nullptr) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Malloc failed for rsp buffer allocation\n", fn, __LINE__);
    return -1;
  }
  std::memcpy(c.req + 4, &d->handle, 8);
  int32_t rc = c.send();
  if (rc < 0) {
    int32_t e = get_errno_from_hlos();
    tessera_record()->file_errno = e;
    koru_log(kLevel, "[%s:%d] close dir error number %d\n", fn, __LINE__, static_cast<int>(e));
    return -1;
  }
  if (rc > 0) {
    koru_log(kLevel, "[%s:%d] FS QRS ERROR %d\n", fn, __LINE__, static_cast<int>(rc));
    return -1;
  }
  int32_t result = rdi32(c.rsp + 4);
  if (result == -2) {
    koru_log(kLevel, "[%s:%d] FS ERROR: Invalid argument received in client %d\n", fn, __LINE__,
             static_cast<int>(result));
    return -1;
  }
  if (result < 0) {
    koru_log(kLevel, "[%s:%d] FS ERROR: An error occurred in client %d\n", fn, __LINE__, static_cast<int>(result));
    return -1;
  }
  // Reached only once the listener has reported the close. On the earlier returns the record stays
  // listed, so the same number still works for another attempt. The neighbours are joined before
  // the free because the links lie inside the record.
  d->links.prev->next = d->links.next;
  d->links.next->prev = d->links.prev;
  koru_free(d);
  return 0;
}

}  // namespace tessera_posix
