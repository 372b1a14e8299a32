// The file listeners. Every path a request names goes through the file
// system's access rule for applications first: it is resolved (no "..", no
// link, leads out of where it names) and refused inside the protected areas.
#include "memheap.h"
#include "fs_listener.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "fs_app.h"
#include "fs_lib.h"
#include "korucom.h"
#include "tx_api.h"

#define LLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, fmt, ##__VA_ARGS__)
#define LERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPath = 256;
constexpr uint32_t kFsIo = 8000;
constexpr uint32_t kGpIo = 8192;

int32_t last_errno;

struct listener_thread {
  korucom_handle *handle = nullptr;
  TX_THREAD *thread = nullptr;
  void *stack = nullptr;
  volatile bool ended = false;
};
listener_thread g_fs, g_gp;
uint8_t g_gp_req[GPFS_LISTENER_BUF];
uint8_t g_gp_rsp[GPFS_LISTENER_BUF];
// The file listener's buffers are its thread's alone, as the GP listener's
// are: kept out of its stack, which the handlers' own frames need.
uint8_t g_fs_req[FS_LISTENER_REQ_SIZE];
uint8_t g_fs_rsp[FS_LISTENER_REQ_SIZE];

static_assert(sizeof(fs_listener_req) <= FS_LISTENER_REQ_SIZE && sizeof(fs_listener_rsp) <= FS_LISTENER_REQ_SIZE);
static_assert(sizeof(gp_file_req) <= GPFS_LISTENER_BUF && sizeof(gp_file_rsp) <= GPFS_LISTENER_BUF);
static_assert(offsetof(fs_listener_req, open.flags) == 260 && offsetof(fs_listener_req, write.count) == 8008 &&
              offsetof(fs_listener_req, lseek.whence) == 12 && offsetof(fs_listener_req, chown_chmod.level) == 1044);
static_assert(offsetof(fs_listener_rsp, read.ret) == 8004 && offsetof(fs_listener_rsp, stat.mode) == 20 &&
              offsetof(fs_listener_rsp, stat.size) == 48 && offsetof(fs_listener_rsp, stat.ino) == 92 &&
              offsetof(fs_listener_rsp, stat.ret) == 100 && offsetof(fs_listener_rsp, dir_read.type) == 22 &&
              offsetof(fs_listener_rsp, dir_read.ret) == 279);
static_assert(offsetof(gp_file_req, rw.backup) == 268 && offsetof(gp_file_req, rw.data) == 272 &&
              offsetof(gp_file_rsp, data) == 12);

// A path field of 256 bytes, NUL-terminated within it.
bool path_of(const char *field, char *out) {
  const void *end = memchr(field, 0, kPath);
  if (!end) return false;
  memcpy(out, field, (size_t)(static_cast<const char *>(end) - field) + 1);
  return true;
}

int32_t fail(int32_t result) {
  last_errno = fs_listener_translate(result);
  return -1;
}

// The access rule; ancestors too for calls that remove or move a name.
bool admitted(const char *path, bool ancestors_too) {
  int32_t rc = zubo_fs_admit(path, ancestors_too ? 1 : 0);
  if (rc != 0) {
    last_errno = fs_listener_translate(rc);
    LERR("file listener: %s refused (%d)", path, rc);
    return false;
  }
  return true;
}

bool exists(const char *path) {
  EFSDIR *it = nullptr;
  if (zubo_FS_Iter_Open(path, &it) != 0) return false;
  zubo_FS_Iter_Close(it);
  return true;
}

// Creates every directory of the path; the last component only when
// last_too (open creates the directories above its file).
int32_t make_dirs(const char *path, bool last_too) {
  if (!path || !path[0] || strlen(path) >= kPath) return -1;
  char prefix[kPath];
  size_t n = strlen(path);
  for (size_t i = 1; i <= n; i++) {
    if (path[i] != '/' && path[i] != 0) continue;
    if (path[i - 1] == '/') break;  // an empty component (or none after a last "/") ends the walk
    memcpy(prefix, path, i);
    prefix[i] = 0;
    if (path[i] == '/') {
      if (exists(prefix)) continue;
    } else if (!last_too) {
      break;
    }
    if (!admitted(prefix, false)) return -1;
    int32_t rc = zubo_FS_Mk_Dir(prefix, 508);
    if (rc != 0) {
      LERR("zubo_FS_Mk_Dir() failed with error code : %d", rc);
      fail(rc);
      return rc;
    }
  }
  return 0;
}

uint32_t open_flags(uint32_t f) {
  uint32_t out = 0;
  const uint32_t map[][2] = {{0x1, 0x2}, {0x2, 0x4}, {0x40, 0x8}, {0x80, 0x10}, {0x200, 0x20}, {0x400, 0x40}};
  for (auto &m : map)
    if (f & m[0]) out |= m[1];
  return out;
}

int32_t do_open(const char *path, uint32_t flags) {
  // The directories to create are admitted one by one as they are made;
  // the file itself once they exist.
  if (flags & 0x40) {
    const char *slash = strrchr(path, '/');
    if (strlen(path) >= kPath || !slash) return -1;
    char dir[kPath];
    memcpy(dir, path, (size_t)(slash - path) + 1);
    dir[slash - path + 1] = 0;
    if (make_dirs(dir, false) != 0) return -1;
  }
  if (!admitted(path, false)) return -1;
  int32_t fd = -1;
  int32_t rc = zubo_FS_Open_With_Mode(path, open_flags(flags), 7, &fd);
  return rc == 0 ? fd : fail(rc);
}

int32_t transfer(int32_t fd, uint8_t *buf, uint32_t count, bool write) {
  uint32_t done = 0;
  while (done < count) {
    int32_t n = 0;
    int32_t rc = write ? zubo_FS_Write(fd, buf + done, count - done, &n) : zubo_FS_Read(fd, buf + done, count - done, &n);
    if (rc != 0) return fail(rc);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return (int32_t)done;
}

// The GP write's backup: the whole current file, when it is not empty, to
// the same path with ".bak" appended, in pieces of at most 4096 bytes.
bool backup(int32_t fd, const char *path) {
  efs_stat_type st;
  if (zubo_FS_Stat_With_Handle(fd, &st) != 0 || st.st_size == 0) return true;
  char bak[kPath + 4];
  if (strlen(path) + 4 >= kPath) return false;
  strcpy(bak, path);
  strcat(bak, ".bak");
  if (!admitted(bak, false)) return false;
  int32_t out = -1;
  int32_t rc = zubo_FS_Open_With_Mode(bak, 0x2C, 7, &out);
  if (rc != 0) {
    LERR("gpfile_rw_helper: open backup failed errno=%d", fs_listener_translate(rc));
    return false;
  }
  static uint8_t piece[4096];  // the GP thread's alone
  uint64_t pos = 0;
  bool ok = zubo_FS_Seek(fd, 0, 1, &pos) == 0;
  for (uint32_t done = 0; ok && done < st.st_size;) {
    uint32_t n = st.st_size - done < sizeof piece ? st.st_size - done : (uint32_t)sizeof piece;
    int32_t got = 0;
    if (zubo_FS_Read(fd, piece, n, &got) != 0 || got <= 0) {
      LERR("gpfile_rw_helper: rw backup failed errno=%d", last_errno);
      ok = false;
    } else if (transfer(out, piece, (uint32_t)got, true) != got) {
      LERR("gpfile_rw_helper: write backup failed errno=%d", last_errno);
      ok = false;
    } else {
      done += (uint32_t)got;
    }
  }
  zubo_FS_Close(out);
  return ok;
}

int32_t remove_tree(const char *path, int depth) {
  efs_stat_type st;
  int32_t rc = zubo_FS_Stat(path, &st);
  if (rc != 0) return fail(rc);
  if ((st.st_mode & 0xF000) != 0x4000) {
    rc = zubo_FS_Unlink(path);
    return rc == 0 ? 0 : fail(rc);
  }
  if (depth > 32) return -1;
  EFSDIR *it = nullptr;
  rc = zubo_FS_Iter_Open(path, &it);
  if (rc != 0) return fail(rc);
  static zubo_fs_dirent e;  // one listener thread walks at a time
  int32_t result = 0;
  for (;;) {
    if (zubo_FS_Iter_Next(it, &e) != 0 || !e.name[0]) break;
    if (!strcmp(e.name, ".") || !strcmp(e.name, "..")) continue;
    char child[kPath];
    size_t pl = strlen(path), nl = strlen(e.name);
    if (pl + 1 + nl >= kPath) {
      result = -1;
      continue;
    }
    memcpy(child, path, pl);
    child[pl] = '/';
    memcpy(child + pl + 1, e.name, nl + 1);
    if (remove_tree(child, depth + 1) != 0) result = -1;
  }
  zubo_FS_Iter_Close(it);
  if (result != 0) return result;
  rc = zubo_FS_Rm_Dir(path);
  return rc == 0 ? 0 : fail(rc);
}

// Open directories of the secure world, known to it by index + 1 only: a
// handle it sends back is looked up, never taken as an address.
constexpr uint32_t kDirs = 8;
struct open_dir {
  EFSDIR *it;
  char path[kPath];
};
open_dir g_dirs[kDirs];  // the file listener's thread alone

int32_t dir_open(const fs_listener_req *req, uint32_t *handle) {
  *handle = 0;
  if (!memchr(req->pathname, 0, kPath - 1)) return -4;
  char path[kPath];
  path_of(req->pathname, path);
  if (!path[0] || !admitted(path, false)) return -3;
  uint32_t i = 0;
  while (i < kDirs && g_dirs[i].it) i++;
  if (i == kDirs) return -1;
  int32_t rc = zubo_FS_Iter_Open(path, &g_dirs[i].it);
  if (rc != 0) {
    g_dirs[i].it = nullptr;
    fail(rc);
    return -3;
  }
  memcpy(g_dirs[i].path, path, kPath);
  *handle = i + 1;
  return 0;
}

open_dir *dir_of(uint32_t handle) {
  return handle >= 1 && handle <= kDirs && g_dirs[handle - 1].it ? &g_dirs[handle - 1] : nullptr;
}

void dir_read(uint32_t handle, fs_listener_rsp *rsp) {
  open_dir *d = dir_of(handle);
  if (!d) {
    rsp->dir_read.ret = -2;
    return;
  }
  static zubo_fs_dirent e;
  rsp->dir_read.ret = 0;
  if (zubo_FS_Iter_Next(d->it, &e) != 0 || !e.name[0]) return;  // the end
  const size_t nl = strnlen(e.name, sizeof e.name);
  if (nl >= kPath) return;
  rsp->dir_read.got = 1;
  memcpy(rsp->dir_read.name, e.name, nl + 1);
  // The entry's type as its mode's file-type bits give it.
  char child[2 * kPath + 1];
  const size_t pl = strlen(d->path);
  memcpy(child, d->path, pl);
  child[pl] = '/';
  memcpy(child + pl + 1, e.name, nl + 1);
  efs_stat_type st;
  if (pl + 1 + nl < kPath && zubo_FS_Stat(child, &st) == 0) rsp->dir_read.type = (uint8_t)((st.st_mode >> 12) & 0xF);
}

// The listener's thread has ended: what it left open goes.
void close_dirs() {
  for (open_dir &d : g_dirs) {
    if (d.it) zubo_FS_Iter_Close(d.it);
    d.it = nullptr;
  }
}

int32_t dir_close(uint32_t handle, uint32_t second) {
  if (handle == 0 && second == 0) return -2;
  open_dir *d = dir_of(handle);
  if (!d) return -2;
  int32_t rc = zubo_FS_Iter_Close(d->it);
  d->it = nullptr;
  return rc == 0 ? 0 : (last_errno = fs_listener_translate(rc));
}

void fill_stat(const efs_stat_type &st, fs_listener_rsp *rsp) {
  rsp->stat.dev = st.st_dev;
  rsp->stat.mode = st.st_mode;
  rsp->stat.nlink = st.st_nlink;
  rsp->stat.uid = st.st_uid;
  rsp->stat.gid = st.st_gid;
  rsp->stat.rdev = st.st_rdev;
  rsp->stat.size = st.st_size;
  rsp->stat.blksize = st.st_blksize;
  rsp->stat.blocks = st.st_blocks;
  rsp->stat.ino = st.st_ino;
}

// Ownership and mode on a path and, for each further level, the entries
// below it: the file system's own calls on the admitted path (no command
// text is formed from the request).
int32_t chown_chmod(const fs_listener_req *req) {
  char path[kPath], word[kPath], owner[kPath], mode[kPath];
  const auto &q = req->chown_chmod;
  if (q.path_len > 256 || q.word_len > 256 || q.owner_len > 256 || q.mode_len > 256 || q.level > 64) return -1;
  const uint32_t level = q.level;
  if (!path_of(q.path, path) || !path_of(q.word, word) || !path_of(q.owner, owner) || !path_of(q.mode, mode))
    return -1;
  if (!path[0] || !word[0] || !owner[0] || !mode[0] || !strstr(path, word)) return -1;
  // owner "uid[:gid]" and an octal mode, nothing else.
  char *end = nullptr;
  long uid = strtol(owner, &end, 10), gid = uid;
  if (end == owner || uid < 0 || uid > 65535) return -1;
  if (*end == ':' || *end == '.') {
    const char *g = end + 1;
    gid = strtol(g, &end, 10);
    if (end == g || gid < 0 || gid > 65535) return -1;
  }
  if (*end) return -1;
  long bits = strtol(mode, &end, 8);
  if (end == mode || *end || bits < 0 || bits > 07777) return -1;
  if (!admitted(path, false)) return -1;
  int rc = level > 0 ? efs_chown_recursive(path, (int)uid, (int)gid) : efs_chown(path, (int)uid, (int)gid);
  if (rc != 0) return fail(-1);
  LLOG("%s is done", "chown");
  rc = level > 0 ? efs_chmod_recursive(path, (uint32_t)bits) : efs_chmod(path, (uint16_t)bits);
  if (rc != 0) return fail(-1);
  LLOG("%s is done", "chmod");
  return 0;
}

int32_t free_size(const fs_listener_req *req, fs_listener_rsp *rsp) {
  char name[kPath];
  if (!path_of(req->pathname, name) || strlen(name) >= 254) return -1;
  char path[kPath + 1] = "/";
  strcat(path, name);
  efs_statvfs_type vs;
  if (zubo_FS_Statvfs(path, &vs) != 0) return -1;
  uint32_t bytes = (uint32_t)(vs.f_bsize * vs.f_bavail);
  rsp->free_size.free_bytes = bytes;
  LLOG("file_get_partition_free_size: Partition %s free size = %d%d K Bytes.", path, 0, (int)(bytes / 1024));
  return 0;
}

void run_listener(listener_thread *l, uint32_t size, bool gp) {
  uint8_t *req = gp ? g_gp_req : g_fs_req, *rsp = gp ? g_gp_rsp : g_fs_rsp;
  for (;;) {
    if (gp) LLOG("before calling ioctl to read the next gp cmd");
    else LLOG("before calling ioctl to read the next cmd");
    memset(req, 0, size);
    memset(rsp, 0, size);
    int rc = KORUCom_receive_req(l->handle, req, size);
    if (rc == -512) {
      LLOG(" KORUCom_rcv_req got restartsys, resending the request\n");
      continue;
    }
    if (rc != 0) {
      LERR("ioctl failed with ret value: %d\n", rc);
      break;
    }
    uint32_t cmd;
    memcpy(&cmd, req, 4);
    if (gp) LLOG("gpfs_cmd_id = %d", (int)cmd);
    else LLOG("fs_cmd_id = %d", (int)cmd);
    uint32_t len = gp ? gpfs_listener_handle(reinterpret_cast<const gp_file_req *>(req),
                                             reinterpret_cast<gp_file_rsp *>(rsp))
                      : fs_listener_handle(reinterpret_cast<const fs_listener_req *>(req),
                                           reinterpret_cast<fs_listener_rsp *>(rsp));
    KORUCom_send_resp(l->handle, rsp, len);
    if (!gp && cmd == 0x21D) {
      LLOG("file_services Dispatch ends! ");
      break;
    }
  }
  l->ended = true;
}

void fs_entry(ULONG) { run_listener(&g_fs, FS_LISTENER_REQ_SIZE, false); }
void gpfs_entry(ULONG) { run_listener(&g_gp, GPFS_LISTENER_BUF, true); }

int start(listener_thread *l, uint32_t id, uint32_t sb, uint32_t stack, const char *name, void (*entry)(ULONG)) {
  int rc = KORUCom_register_listener(&l->handle, id, sb);
  if (rc == -1) {
    if (id == FS_LISTENER_ID) LERR("Error: file service listener registration failed with ret = %d", rc);
    else LERR("Error: gpfile service listener registration failed with ret = %d", rc);
    return -1;
  }
  if (id == FS_LISTENER_ID) LLOG("registering fs service to KORUCom is done!");
  else LLOG("registering gpfs service to KORUCom is done!");
  l->thread = static_cast<TX_THREAD *>(sys_calloc(1, sizeof(TX_THREAD)));
  if (!l->thread) {
    LERR("Error: g_process_cmd_thread malloc failed");
    return -1;
  }
  l->stack = sys_malloc(stack);
  if (!l->stack) {
    LERR("Error: stack allocation for g_process_cmd_thread failed");
    sys_free(l->thread);
    l->thread = nullptr;
    return -1;
  }
  l->ended = false;
  if (tx_thread_create(l->thread, const_cast<CHAR *>(name), entry, 0, l->stack, stack, 175, 175, 0, TX_AUTO_START) !=
      TX_SUCCESS) {
    LERR("Error: Creating a pthread in fs_start failed!");
    sys_free(l->stack);
    sys_free(l->thread);
    l->stack = nullptr;
    l->thread = nullptr;
    return -1;
  }
  return 0;
}

int stop(listener_thread *l, bool gp) {
  if (l->handle) {
    int rc = KORUCom_unregister_listener(l->handle);
    if (gp) LLOG("gpfs_close returns %d", rc);
    else LLOG("filesystem_close returns %d", rc);
    if (rc == -1) {
      if (gp) LERR("Error: gpfs_close ioctl failed!");
      else LERR("Error: fs_close ioctl failed!");
      return -1;
    }
    l->handle = nullptr;
  }
  if (l->thread) {
    // An aborted receive ends the loop; the thread then finishes.
    while (!l->ended) tx_thread_sleep(1);
    tx_thread_terminate(l->thread);
    UINT rc = tx_thread_delete(l->thread);
    LLOG("pthread_join call is done! return %d", (int)rc);
    sys_free(l->thread);
    sys_free(l->stack);
    l->thread = nullptr;
    l->stack = nullptr;
  }
  return 0;
}

}  // namespace

extern "C" int32_t fs_listener_translate(int32_t r) {
  static const int32_t map[][2] = {
      {0, 0},          {-2, 5},          {-3, 6},          {-6, 16},         {-7, 2},          {-9, 1110},
      {-12, 17},       {-150001, 1},     {-150002, 9},     {-150003, 13},    {-150004, 18},    {-150005, 19},
      {-150006, 20},   {-150007, 21},    {-150008, 24},    {-150009, 26},    {-150010, 28},    {-150011, 29},
      {-150012, 1036}, {-150013, 1039},  {-150014, 1040},  {-150015, 4},     {-150016, 1116},  {-150017, 1122},
      {-150018, 32768},
  };
  for (auto &m : map)
    if (m[0] == r) return m[1];
  return -1;
}

extern "C" int32_t fs_listener_last_errno(void) { return last_errno; }

extern "C" uint32_t fs_listener_handle(const fs_listener_req *req, fs_listener_rsp *rsp) {
  const uint32_t cmd = req->fs_cmd_id;
  char path[kPath], path2[kPath];
  int32_t ret = -1;
  switch (cmd) {
  case 0x202:
    rsp->fs_cmd_id = cmd;
    if (path_of(req->open.pathname, path)) ret = do_open(path, req->open.flags);
    break;
  case 0x203: LERR("file_openat not supported"); break;
  case 0x204: LERR("file_unlinkat not supported"); break;
  case 0x205: LERR("fcntl not supported"); break;
  case 0x206: {
    if (!path_of(req->open.pathname, path) || !admitted(path, false)) break;
    uint32_t mode = req->open.flags, bits = 0;
    for (int i = 0; i < 9; i++)
      if (mode & (1u << i)) bits |= 1u << (8 - i);
    int32_t fd = -1;
    int32_t rc = zubo_FS_Open_With_Mode(path, 0x2A, (uint16_t)bits, &fd);
    ret = rc == 0 ? fd : fail(rc);
    break;
  }
  case 0x207: {
    uint32_t count = req->read.count;
    if (count > kFsIo) count = kFsIo;
    rsp->read.ret = transfer(req->read.fd, rsp->read.data, count, false);
    return 8008;
  }
  case 0x208: {
    uint32_t count = req->write.count;
    if (count > kFsIo) count = kFsIo;
    ret = transfer(req->write.fd, const_cast<uint8_t *>(req->write.data), count, true);
    break;
  }
  case 0x209: {
    int32_t rc = zubo_FS_Close(req->fd);
    ret = rc == 0 ? 0 : (last_errno = fs_listener_translate(rc));
    break;
  }
  case 0x20A: {
    uint32_t whence = req->lseek.whence, origin;
    int32_t rc;
    uint64_t pos = 0;
    if (whence > 2) {
      rc = -2;
    } else {
      origin = whence == 0 ? 1u : whence == 1 ? 2u : 4u;
      rc = zubo_FS_Seek(req->lseek.fd, (uint32_t)req->lseek.offset, origin, &pos);
    }
    ret = rc == 0 ? (int32_t)(uint32_t)pos : (last_errno = fs_listener_translate(rc));
    break;
  }
  case 0x20B:
    if (path_of(req->two_paths.oldpath, path) && path_of(req->two_paths.newpath, path2))
      LERR("link not supported: %s -> %s", path, path2);
    break;
  case 0x20C:
    if (path_of(req->pathname, path)) LERR("unlink not supported: %s", path);
    break;
  case 0x20D:
  case 0x213:
    if (path_of(req->pathname, path) && path[0] && strlen(path) < 255 && admitted(path, true))
      ret = remove_tree(path, 0);
    break;
  case 0x20E:
  case 0x20F: {
    efs_stat_type st;
    int32_t rc;
    if (cmd == 0x20E) {
      rc = zubo_FS_Stat_With_Handle(req->fd, &st);
    } else {
      rc = ZUBO_FS_BAD_PARAM;
      if (path_of(req->pathname, path) && admitted(path, false)) rc = zubo_FS_Stat(path, &st);
    }
    if (rc == 0) fill_stat(st, rsp);
    rsp->stat.ret = rc == 0 ? 0 : fail(rc);
    return 104;
  }
  case 0x210:
    rsp->fs_cmd_id = cmd;
    if (path_of(req->pathname, path)) ret = make_dirs(path, true);
    break;
  case 0x211:
    rsp->fs_cmd_id = cmd;
    if (path_of(req->pathname, path) && path[0] && strlen(path) < 128 && admitted(path, false))
      ret = exists(path) ? 0 : -1;
    break;
  case 0x212: LERR("file_telldir is not supported!"); break;
  case 0x214: ret = chown_chmod(req); break;
  case 0x216: LERR("file_sync not supported"); break;
  case 0x217: {
    rsp->fs_cmd_id = cmd;
    if (!path_of(req->two_paths.oldpath, path) || !path_of(req->two_paths.newpath, path2) || !admitted(path, true) ||
        !admitted(path2, true))
      break;
    int32_t rc = zubo_FS_Rename(path, path2);
    ret = rc == 0 ? 0 : fail(rc);
    break;
  }
  case 0x218:
    free_size(req, rsp);
    return 16;
  case 0x219:
    rsp->fs_cmd_id = cmd;
  {
    uint32_t handle = 0;
    rsp->dir_open.ret = dir_open(req, &handle);
    rsp->dir_open.handle = handle;
  }
    return 12;
  case 0x21A:
    rsp->fs_cmd_id = cmd;
    dir_read(req->dir.handle, rsp);
    return 283;
  case 0x21B:
    rsp->fs_cmd_id = cmd;
    ret = dir_close(req->dir.handle, req->dir.second);
    break;
  case 0x21C:
    rsp->fs_cmd_id = cmd;
    ret = last_errno;
    break;
  case 0x21D: ret = 0; break;
  default:
    LERR("file command %d is not found!, returning ERROR!\n", (int)cmd);
    break;
  }
  rsp->ret = ret;
  return 8;
}

extern "C" uint32_t gpfs_listener_handle(const gp_file_req *req, gp_file_rsp *rsp) {
  const uint32_t cmd = req->cmd;
  char path[kPath], path2[kPath];
  rsp->zero = 0;
  switch (cmd) {
  case 0:
  case 1: {
    const bool write = cmd == 1;
    uint32_t count = req->rw.count;
    if (count > kGpIo) count = kGpIo;
    int32_t err = -1, moved = 0;
    if (path_of(req->rw.pathname, path)) {
      int32_t fd = do_open(path, write ? 0x1042u : 0u);
      if (fd >= 0) {
        uint64_t pos = 0;
        if (write && req->rw.backup && !backup(fd, path)) {
          err = -1;
        } else if (zubo_FS_Seek(fd, req->rw.offset, 1, &pos) == 0 && pos == req->rw.offset) {
          moved = transfer(fd, write ? const_cast<uint8_t *>(req->rw.data) : rsp->data, count, write);
          err = moved < 0 ? -1 : 0;
        } else {
          LERR("gpfile_rw_helper: lseek failed errno=%d", last_errno);
        }
        zubo_FS_Close(fd);
      }
    } else {
      LERR("gpfile_read: pathnamelen %d is greater than maxlen %d", (int)kPath + 1, (int)kPath);
    }
    if (err != 0) moved = 0;
    rsp->error = err == 0 ? 0 : write ? err : last_errno;
    rsp->count = (uint32_t)moved;
    return write ? 12 : GPFS_LISTENER_BUF;
  }
  case 2: {
    int32_t err = -1;
    if (path_of(req->pathname, path) && admitted(path, true)) err = remove_tree(path, 0) == 0 ? 0 : last_errno;
    rsp->error = err;
    return 8;
  }
  case 3: {
    int32_t err = -1;
    if (path_of(req->rename.oldpath, path) && path_of(req->rename.newpath, path2) && admitted(path, true) &&
        admitted(path2, true)) {
      int32_t rc = zubo_FS_Rename(path, path2);
      err = rc == 0 ? 0 : fs_listener_translate(rc);
    }
    rsp->error = err;
    return 8;
  }
  default:
    LERR("gp file command %d is not found!, returning ERROR!\n", (int)cmd);
    rsp->error = -1;
    return 8;
  }
}

extern "C" int fs_start(uint32_t id) { return start(&g_fs, id, FS_LISTENER_BUF, 36480, "fs_thread", fs_entry); }
extern "C" int gpfs_start(uint32_t id) {
  return start(&g_gp, id, GPFS_LISTENER_BUF, 10240, "gpfs_thread", gpfs_entry);
}
extern "C" int fs_stop(void) {
  int rc = stop(&g_fs, false);
  if (rc == 0) close_dirs();
  return rc;
}
extern "C" int gpfs_stop(void) { return stop(&g_gp, true); }

extern "C" void korucom_init(void) {
  if (korucom_driver_init() != 0) return;
  if (fs_start(FS_LISTENER_ID) != 0 || gpfs_start(GPFS_LISTENER_ID) != 0) {
    fs_stop();
    gpfs_stop();
  }
}
