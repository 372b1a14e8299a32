// The application file-system API: the zubo_FS_* calls over the public
// EFS calls with their flag, permission and error conversions, and the
// kernel-call family of loaded applications, which checks every pointer,
// keeps applications out of the system's own storage and gives each
// application handles of its own instead of the file system's descriptors.
#include <string.h>

#include "efs_vnode.h"
#include "efs.h"
#include "fs_app.h"
#include "fs_lib.h"
#include "fs_lib_internal.h"
#include "tx_api.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

struct err_row {
  int32_t efs;
  int32_t status;
};
constexpr err_row kErrors[] = {
    {0, 0},           {4, -150015},     {5, -2},          {6, -3},          {1001, -150001},  {1002, -7},
    {1006, -12},      {1009, -150002},  {1013, -150003},  {1016, -6},       {1018, -150004},  {1019, -150005},
    {1020, -150006},  {1021, -150007},  {1024, -150008},  {1026, -150009},  {1028, -150010},  {1029, -150011},
    {1036, -150012},  {1039, -150013},  {1040, -150014},  {1110, -9},       {1116, -150016},  {1122, -150017},
    {32768, -150018},
};

int32_t mapped() { return zubo_fs_status_of(efs_errno); }

// The areas no application may reach: the secure world's storage, the
// file system's private files (the walk stack, the profile and the
// rollback records among them) and the secure world's images.
constexpr const char *kProtected[] = {"/safe", "/.efs_private", "/firmware/image"};

// True when path is prot or lies below it.
bool within(const char *path, const char *prot) {
  size_t n = strlen(prot);
  return strncmp(path, prot, n) == 0 && (path[n] == 0 || path[n] == '/');
}

// A canonical path an application may not use: inside a protected area, or
// (for calls that move or remove a name) above one, since renaming an
// ancestor would carry the area out from under its name.
bool protected_path(const char *canon, bool ancestors_too) {
  for (const char *p : kProtected) {
    if (within(canon, p)) return true;
    if (ancestors_too && (!strcmp(canon, "/") || within(p, canon))) return true;
  }
  return false;
}

// The application handles: one table for all applications, each entry
// owned by one application and found only through its own handles.
constexpr uint32_t kKind = 0x45;
constexpr uint32_t kSlots = ZUBO_FS_APP_DESCRIPTORS;
static_assert(kSlots < EFS_MAX_DESCRIPTORS, "the firmware keeps descriptors of its own");
struct app_slot {
  const void *owner;
  int32_t fd;
  uint16_t gen;
  bool used;
};
app_slot g_slots[kSlots];

const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

int32_t encode(uint32_t i) { return (int32_t)(kKind << 24 | (uint32_t)g_slots[i].gen << 8 | i); }

// The descriptor behind an application's handle, or -1 (global lock held).
int32_t fd_of(uint32_t handle) {
  uint32_t i = handle & 0xFF;
  if ((handle >> 24) != kKind || i >= kSlots) return -1;
  const app_slot &s = g_slots[i];
  if (!s.used || s.owner != caller_module() || ((handle >> 8) & 0xFFFF) != s.gen) return -1;
  return s.fd;
}

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool in_app_memory(uint32_t start, uint32_t size) {
  if (!size) size = 1;
  uint64_t end = (uint64_t)start + size;
  if (!start || end > 0x100000000ull) return false;
  uint32_t last = (uint32_t)(end - 1);
  return vekt_module_ptr_in_range(start) && vekt_module_ptr_in_range(last) && !vekt_mem_addr_valid(start) &&
         !vekt_mem_addr_valid(last);
}

// Copies an application's path into out (258 bytes): false when any byte up
// to the terminator lies outside its memory. A path longer than the file
// system takes is cut after 257 characters, which the call refuses.
bool copy_path(uint32_t a, char *out) {
  for (uint32_t i = 0; i <= EFS_PATH_MAX + 1; i++) {
    if (!in_app_memory(a + i, 1)) return false;
    out[i] = *static_cast<const char *>(ptr(a + i));
    if (!out[i]) return true;
  }
  out[EFS_PATH_MAX + 1] = 0;
  return true;
}

// 0 when the path may be used, else the status to answer.
int32_t admit(const char *path, bool ancestors_too) {
  if (!path[0]) {
    efs_errno = EFS_EINVAL;
    return mapped();
  }
  if (strlen(path) > EFS_PATH_MAX) {
    efs_errno = EFS_ENAMETOOLONG;
    return mapped();
  }
  char canon[EFS_PATH_MAX + 1];
  if (!fs_resolve_path(path, canon)) return mapped();
  if (protected_path(canon, ancestors_too)) {
    efs_errno = EFS_EPERM;
    return mapped();
  }
  return 0;
}

}  // namespace

// The same rule for the secure world's file requests, which name paths too.
extern "C" int32_t zubo_fs_admit(const char *path, int ancestors_too) {
  if (!path) return ZUBO_FS_BAD_PARAM;
  efs_global_guard hold;
  return admit(path, ancestors_too != 0);
}

namespace {

bool put_word(uint32_t a, uint32_t v) {
  if (!in_app_memory(a, 4)) return false;
  memcpy(ptr(a), &v, 4);
  return true;
}

int32_t bad_handle() {
  efs_errno = EFS_EBADF;
  return mapped();
}

int32_t app_open(uint32_t path_a, uint32_t flags, uint16_t mode, bool with_mode, uint32_t out) {
  if (!out) return ZUBO_FS_BAD_PARAM;
  char path[EFS_PATH_MAX + 2];
  if (!in_app_memory(out, 4) || !copy_path(path_a, path)) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  int32_t st = admit(path, false);
  if (st) {
    put_word(out, (uint32_t)-1);
    return st;
  }
  uint32_t i = 0, held = 0;
  for (const app_slot &s : g_slots) held += s.used && s.owner == caller_module();
  while (i < kSlots && g_slots[i].used) i++;
  if (i == kSlots || held >= ZUBO_FS_APP_DESCRIPTORS_EACH) {
    // The applications' share, or this one's, is used up; the file system
    // is not asked, so no descriptor of the firmware's is taken even briefly.
    efs_errno = EFS_EMFILE;
    put_word(out, (uint32_t)-1);
    return mapped();
  }
  int32_t fd = -1;
  st = with_mode ? zubo_FS_Open_With_Mode(path, flags, mode, &fd) : zubo_FS_Open(path, flags, &fd);
  if (st) {
    put_word(out, (uint32_t)-1);
    return st;
  }
  g_slots[i].used = true;
  g_slots[i].owner = caller_module();
  g_slots[i].fd = fd;
  g_slots[i].gen++;
  put_word(out, (uint32_t)encode(i));
  return 0;
}

int32_t app_rw(bool write, uint32_t handle, uint32_t buf, uint32_t count, uint32_t out) {
  if (!out || !buf) return ZUBO_FS_BAD_PARAM;
  if (!in_app_memory(out, 4) || !in_app_memory(buf, count)) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  int32_t fd = fd_of(handle);
  if (fd < 0) {
    put_word(out, (uint32_t)-1);
    return bad_handle();
  }
  int32_t n = -1;
  int32_t st = write ? zubo_FS_Write(fd, ptr(buf), count, &n) : zubo_FS_Read(fd, ptr(buf), count, &n);
  put_word(out, (uint32_t)n);
  return st;
}

int32_t app_close(uint32_t handle) {
  efs_global_guard g;
  int32_t fd = fd_of(handle);
  if (fd < 0) return bad_handle();
  g_slots[handle & 0xFF].used = false;
  g_slots[handle & 0xFF].owner = nullptr;
  return zubo_FS_Close(fd);
}

int32_t app_seek(uint32_t handle, uint32_t offset, uint32_t origin, uint32_t out) {
  if (!out) return ZUBO_FS_BAD_PARAM;
  if (!in_app_memory(out, 8)) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  int32_t fd = fd_of(handle);
  if (fd < 0) return bad_handle();
  uint64_t pos = 0;
  int32_t st = zubo_FS_Seek(fd, offset, origin, &pos);
  memcpy(ptr(out), &pos, sizeof pos);
  return st;
}

int32_t app_fstat(uint32_t handle, uint32_t rec) {
  if (!rec) return ZUBO_FS_BAD_PARAM;
  if (!in_app_memory(rec, sizeof(efs_stat_type))) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  int32_t fd = fd_of(handle);
  if (fd < 0) return bad_handle();
  return zubo_FS_Stat_With_Handle(fd, static_cast<efs_stat_type *>(ptr(rec)));
}

// A call on one path (and a record of rec_size bytes when rec_size > 0).
template <typename F>
int32_t app_path(uint32_t path_a, uint32_t rec, uint32_t rec_size, bool ancestors_too, F f) {
  if (rec_size && !rec) return ZUBO_FS_BAD_PARAM;
  char path[EFS_PATH_MAX + 2];
  if ((rec_size && !in_app_memory(rec, rec_size)) || !copy_path(path_a, path)) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  if (int32_t st = admit(path, ancestors_too)) return st;
  return f(path);
}

int32_t app_rename(uint32_t old_a, uint32_t new_a) {
  char o[EFS_PATH_MAX + 2], n[EFS_PATH_MAX + 2];
  if (!copy_path(old_a, o) || !copy_path(new_a, n)) return ZUBO_FS_BAD_PARAM;
  efs_global_guard g;
  if (int32_t st = admit(o, true)) return st;
  if (int32_t st = admit(n, true)) return st;
  return zubo_FS_Rename(o, n);
}

}  // namespace

extern "C" {

int32_t zubo_fs_status_of(int32_t e) {
  for (const err_row &r : kErrors)
    if (r.efs == e) return r.status;
  return ZUBO_FS_OTHER;
}

int32_t zubo_fs_result(int32_t r) { return r >= 0 ? 0 : mapped(); }

int zubo_fs_open_flags(uint32_t f) {
  int o = 0;
  if (f & ZUBO_FS_O_WRONLY) o |= EFS_O_WRONLY;
  if (f & ZUBO_FS_O_RDWR) o |= EFS_O_RDWR;
  if (f & ZUBO_FS_O_CREAT) o |= EFS_O_CREAT;
  if (f & ZUBO_FS_O_EXCL) o |= EFS_O_EXCL;
  if (f & ZUBO_FS_O_TRUNC) o |= EFS_O_TRUNC;
  if (f & ZUBO_FS_O_APPEND) o |= EFS_O_APPEND;
  return o;
}

uint16_t zubo_fs_mode_bits(uint32_t b) {
  uint16_t m = 0;
  for (int i = 0; i < 9; i++)
    if (b & (1u << i)) m |= (uint16_t)(1u << (8 - i));
  if (b & 0x200) m |= 0x800;
  if (b & 0x400) m |= 0x400;
  if (b & 0x800) m |= 0x200;
  return m;
}

int32_t zubo_FS_Open_With_Mode(const char *path, uint32_t flags, uint16_t mode, int32_t *fd_out) {
  if (!fd_out || !path) return ZUBO_FS_BAD_PARAM;
  int fd = efs_open(path, zubo_fs_open_flags(flags), zubo_fs_mode_bits(mode));
  *fd_out = fd;
  return zubo_fs_result(fd);
}

int32_t zubo_FS_Open(const char *path, uint32_t flags, int32_t *fd_out) {
  if (!fd_out || !path) return ZUBO_FS_BAD_PARAM;
  int fd = efs_open(path, zubo_fs_open_flags(flags), 0x1B6);
  *fd_out = fd;
  return zubo_fs_result(fd);
}

int32_t zubo_FS_Read(int32_t fd, void *buf, uint32_t count, int32_t *count_out) {
  if (!count_out || !buf) return ZUBO_FS_BAD_PARAM;
  int32_t n = efs_read(fd, buf, count);
  *count_out = n;
  return zubo_fs_result(n);
}

int32_t zubo_FS_Write(int32_t fd, const void *buf, uint32_t count, int32_t *count_out) {
  if (!count_out || !buf) return ZUBO_FS_BAD_PARAM;
  int32_t n = efs_write(fd, buf, count);
  *count_out = n;
  return zubo_fs_result(n);
}

int32_t zubo_FS_Close(int32_t fd) { return zubo_fs_result(efs_close(fd)); }

int32_t zubo_FS_Truncate(const char *path, uint32_t length) {
  if (!path) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_truncate64(path, (int64_t)length));
}

int32_t zubo_FS_Rename(const char *old_path, const char *new_path) {
  if (!old_path || !new_path) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_rename(old_path, new_path));
}

int32_t zubo_FS_Seek(int32_t fd, uint32_t offset, uint32_t origin, uint64_t *pos_out) {
  if (!pos_out) return ZUBO_FS_BAD_PARAM;
  int whence = 0;
  if (origin & ZUBO_FS_SEEK_CUR) whence |= 1;
  if (origin & ZUBO_FS_SEEK_END) whence |= 2;
  int64_t r = efs_lseek64(fd, (int64_t)(uint64_t)offset, whence);
  *pos_out = (uint64_t)r;
  return zubo_fs_result(r < 0 ? -1 : 0);
}

int32_t zubo_FS_Mk_Dir(const char *path, uint16_t bits) {
  if (!path) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_mkdir(path, zubo_fs_mode_bits(bits)));
}

int32_t zubo_FS_Rm_Dir(const char *path) {
  if (!path) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_rmdir(path));
}

int32_t zubo_FS_Unlink(const char *path) {
  if (!path) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_unlink(path));
}

int32_t zubo_FS_Stat(const char *path, efs_stat_type *st) {
  if (!path || !st) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_stat(path, st));
}

int32_t zubo_FS_Stat_With_Handle(int32_t fd, efs_stat_type *st) {
  if (!st) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_fstat(fd, st));
}

int32_t zubo_FS_Statvfs(const char *path, efs_statvfs_type *st) {
  if (!path || !st) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_statvfs(path, st));
}

int32_t zubo_FS_Last_Error(void) { return efs_errno ? mapped() : 0; }

int32_t zubo_FS_Iter_Open(const char *path, EFSDIR **iter_out) {
  if (!iter_out) return ZUBO_FS_BAD_PARAM;
  *iter_out = efs_opendir(path);
  return *iter_out ? 0 : mapped();
}

int32_t zubo_FS_Iter_Next(EFSDIR *iter, zubo_fs_dirent *entry) {
  if (!entry) return ZUBO_FS_BAD_PARAM;
  int32_t keep = efs_errno;
  efs_errno = 0;
  efs_dirent *e = efs_readdir(iter);
  memset(entry, 0, sizeof *entry);
  if (e) {
    efs_errno = keep;
    memcpy(entry->name, e->d_name, strnlen(e->d_name, sizeof e->d_name - 1));
    return 0;
  }
  if (efs_errno == 0) {
    efs_errno = keep;
    return 0;
  }
  return mapped();
}

int32_t zubo_FS_Iter_Close(EFSDIR *iter) {
  if (!iter) return ZUBO_FS_BAD_PARAM;
  return zubo_fs_result(efs_closedir(iter));
}

int32_t zubo_fs_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                              uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                              uint32_t w9) {
  switch (id) {
  case ZUBO_FS_OPEN_WITH_MODE: return app_open(a1, a2, (uint16_t)w0, true, w1);
  case ZUBO_FS_OPEN: return app_open(a1, a2, 0, false, w0);
  case ZUBO_FS_READ: return app_rw(false, a1, a2, w0, w1);
  case ZUBO_FS_WRITE: return app_rw(true, a1, a2, w0, w1);
  case ZUBO_FS_CLOSE: return app_close(a1);
  case ZUBO_FS_TRUNCATE:
    return app_path(a1, 0, 0, false, [&](const char *p) { return zubo_FS_Truncate(p, a2); });
  case ZUBO_FS_RENAME: return app_rename(a1, a2);
  case ZUBO_FS_SEEK: return app_seek(a1, a2, w0, w1);
  case ZUBO_FS_MK_DIR:
    return app_path(a1, 0, 0, false, [&](const char *p) { return zubo_FS_Mk_Dir(p, (uint16_t)a2); });
  case ZUBO_FS_RM_DIR: return app_path(a1, 0, 0, true, [](const char *p) { return zubo_FS_Rm_Dir(p); });
  case ZUBO_FS_UNLINK: return app_path(a1, 0, 0, true, [](const char *p) { return zubo_FS_Unlink(p); });
  case ZUBO_FS_STAT:
    return app_path(a1, a2, sizeof(efs_stat_type), false,
                    [&](const char *p) { return zubo_FS_Stat(p, static_cast<efs_stat_type *>(ptr(a2))); });
  case ZUBO_FS_STAT_WITH_HANDLE: return app_fstat(a1, a2);
  case ZUBO_FS_STATVFS:
    return app_path(a1, a2, sizeof(efs_statvfs_type), false,
                    [&](const char *p) { return zubo_FS_Statvfs(p, static_cast<efs_statvfs_type *>(ptr(a2))); });
  case 0x1013A:
  case 0x1013B:
  case 0x1013C: return ZUBO_FS_NOT_SUPPORTED;
  case ZUBO_FS_LAST_ERROR: return zubo_FS_Last_Error();
  // The application layer's request entry: its block is the record.
  case ZUBO_FS_NIMB_REQUEST: {
    const uint32_t record[10] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9};
    return zubo_nimb_request_words(a1, a2, record);
  }
  default: return ZUBO_FS_NOT_ASSIGNED;
  }
}

void zubo_fs_module_stopped(const void *module) {
  if (!module) return;
  efs_global_guard g;
  for (app_slot &s : g_slots) {
    if (!s.used || s.owner != module) continue;
    efs_close(s.fd);
    s.used = false;
    s.owner = nullptr;
  }
}

void zubo_fs_reset_state(void) {
  for (app_slot &s : g_slots) s = app_slot{};
}

}  // extern "C"
