// Family 1 of the request dispatcher: loaded applications reach the file
// system through the file wrappers, streams and directory iterators under
// handles of their own, plain descriptors as they are.
#include <string.h>

#include "efs.h"
#include "fs_stream.h"
#include "nimb_item.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

// A directory iterator's firmware word carries this bit, so that a stream
// call on an iterator's handle (or the other way round) finds no object.
constexpr uint32_t kDirTag = 1u;

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// The application's NUL-ended text, wholly within its memory.
bool path_of(nimb_rm_context *context, uint32_t address, char (&out)[EFS_PATH_MAX + 1]) {
  for (uint32_t n = 0; n <= EFS_PATH_MAX; n++) {
    if (!address || !in_context(context, address + n, 1)) return false;
    out[n] = *reinterpret_cast<const char *>(address + n);
    if (!out[n]) return true;
  }
  return false;
}

bool room_of(nimb_rm_context *context, uint32_t address, uint32_t length) {
  return length == 0 || (address && in_context(context, address, length));
}

efs_stream_type *stream_of(nimb_rm_context *context, uint32_t handle) {
  const uint32_t w = nimb_rm_handle_firmware(context, NIMB_FAMILY_FS, handle);
  return (w & kDirTag) ? nullptr : reinterpret_cast<efs_stream_type *>(w);
}

EFSDIR *dir_of(nimb_rm_context *context, uint32_t handle) {
  const uint32_t w = nimb_rm_handle_firmware(context, NIMB_FAMILY_FS, handle);
  return (w & kDirTag) ? reinterpret_cast<EFSDIR *>(w & ~kDirTag) : nullptr;
}

// A product of two sizes the application gave, refused when it overflows.
bool bytes_of(uint32_t size, uint32_t count, uint32_t *out) {
  const uint64_t n = static_cast<uint64_t>(size) * count;
  *out = static_cast<uint32_t>(n);
  return n <= 0xFFFFFFFFu;
}

// The stream calls (0 to 11): the stream found by the application's
// handle; a null stream is refused by each call.
bool stream_call(uint16_t sub, const nimb_fs_req &req, nimb_rm_context *context, int32_t *result) {
  efs_stream_type *s = stream_of(context, req.handle);
  const uint32_t *a = req.arg;
  switch (sub) {
  case NIMB_FS_SUB_FWRITE:
  case NIMB_FS_SUB_FREAD: {
    uint32_t n = 0;
    if (!bytes_of(a[1], a[2], &n) || !room_of(context, a[0], n)) return false;
    if (!s || !n) {
      *result = 0;
    } else {
      void *buf = reinterpret_cast<void *>(a[0]);
      *result = static_cast<int32_t>(sub == NIMB_FS_SUB_FWRITE ? efs_fwrite(buf, a[1], a[2], s)
                                                              : efs_fread(buf, a[1], a[2], s));
    }
    return true;
  }
  case NIMB_FS_SUB_FCLOSE:
    *result = s ? efs_fclose(s) : -1;
    if (*result == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_FS, req.handle);
    return true;
  case NIMB_FS_SUB_FSEEK:
    *result = s ? efs_fseek(s, static_cast<int32_t>(a[0]), static_cast<int>(a[1])) : -1;
    return true;
  case NIMB_FS_SUB_FTELL: *result = s ? efs_ftell(s) : -1; return true;
  case NIMB_FS_SUB_FFLUSH: *result = s ? efs_fflush(s) : -1; return true;
  case NIMB_FS_SUB_FILENO: *result = s ? efs_fileno(s) : -1; return true;
  case NIMB_FS_SUB_FGETC: {
    uint8_t c = 0;
    *result = s && efs_fread(&c, 1, 1, s) == 1 ? c : -1;
    return true;
  }
  case NIMB_FS_SUB_FGETS: {
    // At most size - 1 bytes, up to and with the line feed, then a NUL.
    if (!room_of(context, a[0], a[1])) return false;
    char *buf = reinterpret_cast<char *>(a[0]);
    uint32_t n = 0;
    while (s && n + 1 < a[1]) {
      char c = 0;
      if (efs_fread(&c, 1, 1, s) != 1) break;
      buf[n++] = c;
      if (c == '\n') break;
    }
    if (a[1]) buf[n] = 0;
    *result = n ? static_cast<int32_t>(a[0]) : 0;
    return true;
  }
  case NIMB_FS_SUB_FPUTC: {
    const uint8_t c = static_cast<uint8_t>(a[0]);
    *result = s && efs_fwrite(&c, 1, 1, s) == 1 ? c : -1;
    return true;
  }
  case NIMB_FS_SUB_FPUTS: {
    // The text is checked byte by byte up to its NUL, however long it is.
    uint32_t n = 0;
    for (;; n++) {
      if (!a[0] || !in_context(context, a[0] + n, 1)) return false;
      if (!*reinterpret_cast<const char *>(a[0] + n)) break;
    }
    *result = s && efs_fwrite(reinterpret_cast<const void *>(a[0]), 1, n, s) == n ? 0 : -1;
    return true;
  }
  default: return false;
  }
}

// The descriptor calls (14 to 20 but 19): the descriptor as the
// application gave it.
bool descriptor_call(uint16_t sub, const nimb_fs_req &req, nimb_rm_context *context, int32_t *result) {
  const int fd = static_cast<int>(req.handle);
  const uint32_t *a = req.arg;
  switch (sub) {
  case NIMB_FS_SUB_READ:
  case NIMB_FS_SUB_WRITE: {
    if (!room_of(context, a[0], a[1])) return false;
    void *buf = reinterpret_cast<void *>(a[0]);
    *result = sub == NIMB_FS_SUB_READ ? nimb_fs_read(fd, buf, a[1]) : nimb_fs_write(fd, buf, a[1]);
    return true;
  }
  case NIMB_FS_SUB_CLOSE: *result = nimb_fs_close(fd); return true;
  case NIMB_FS_SUB_LSEEK: *result = efs_lseek(fd, static_cast<int32_t>(a[0]), static_cast<int>(a[1])); return true;
  case NIMB_FS_SUB_FSTAT:
    if (!room_of(context, a[0], sizeof(efs_stat_type)) || !a[0]) return false;
    *result = efs_fstat(fd, reinterpret_cast<efs_stat_type *>(a[0]));
    return true;
  default: return false;
  }
}

// The path calls: the path copied out of the application's memory first.
bool path_call(uint16_t sub, const nimb_fs_req &req, nimb_rm_context *context, int32_t *result) {
  const uint32_t *a = req.arg;
  char path[EFS_PATH_MAX + 1];
  if (!path_of(context, a[0], path)) return false;
  switch (sub) {
  case NIMB_FS_SUB_RENAME: {
    char to[EFS_PATH_MAX + 1];
    if (!path_of(context, a[1], to)) return false;
    *result = nimb_fs_rename(path, to);
    return true;
  }
  case NIMB_FS_SUB_REMOVE: *result = nimb_fs_remove(path); return true;
  case NIMB_FS_SUB_OPEN: *result = nimb_fs_app_open(path, static_cast<int>(a[1])); return true;
  case NIMB_FS_SUB_STAT:
    if (!room_of(context, a[1], sizeof(efs_stat_type)) || !a[1]) return false;
    *result = nimb_fs_stat(path, reinterpret_cast<void *>(a[1]));
    return true;
  case NIMB_FS_SUB_UNLINK: *result = nimb_fs_unlink(path); return true;
  case NIMB_FS_SUB_TRUNCATE: *result = efs_truncate(path, static_cast<int32_t>(a[1])); return true;
  case NIMB_FS_SUB_MKDIR: *result = efs_mkdir(path, static_cast<uint16_t>(a[1])); return true;
  case NIMB_FS_SUB_RMDIR: *result = efs_rmdir(path); return true;
  case NIMB_FS_SUB_STATVFS:
    if (!room_of(context, a[1], sizeof(efs_statvfs_type)) || !a[1]) return false;
    *result = nimb_fs_statvfs(path, reinterpret_cast<void *>(a[1]));
    return true;
  default: return false;
  }
}

// fopen and opendir: the new object under the application's handle.
bool create_call(uint16_t sub, const nimb_fs_req &req, nimb_rm_context *context, int32_t *result) {
  char path[EFS_PATH_MAX + 1];
  if (!path_of(context, req.arg[0], path)) return false;
  *result = 0;
  if (!req.handle) return true;
  uint32_t made = 0;
  if (sub == NIMB_FS_SUB_FOPEN) {
    char mode[8];
    uint32_t n = 0;
    for (; n + 1 < sizeof mode; n++) {
      if (!req.arg[1] || !in_context(context, req.arg[1] + n, 1)) return false;
      mode[n] = *reinterpret_cast<const char *>(req.arg[1] + n);
      if (!mode[n]) break;
    }
    mode[n] = 0;
    made = reinterpret_cast<uint32_t>(nimb_fs_fopen(path, mode));
  } else {
    EFSDIR *d = efs_opendir(path);
    made = d ? reinterpret_cast<uint32_t>(d) | kDirTag : 0;
  }
  if (!made) return true;
  // A second object under a handle already paired could never be reached.
  if (!nimb_rm_handle_add(context, NIMB_FAMILY_FS, made, req.handle)) {
    if (made & kDirTag)
      efs_closedir(reinterpret_cast<EFSDIR *>(made & ~kDirTag));
    else
      efs_fclose(reinterpret_cast<efs_stream_type *>(made));
    return true;
  }
  *result = static_cast<int32_t>(req.handle);
  return true;
}

}  // namespace

extern "C" uint32_t nimb_fs_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_FS_SUB_ERRNO) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_fs_req req;
  memcpy(&req, request, sizeof req);
  int32_t result = -1;
  bool ok = true;
  switch (subfamily) {
  case NIMB_FS_SUB_FOPEN:
  case NIMB_FS_SUB_OPENDIR: ok = create_call(subfamily, req, context, &result); break;
  case NIMB_FS_SUB_READDIR: {
    EFSDIR *d = dir_of(context, req.handle);
    struct efs_dirent *e = d ? efs_readdir(d) : nullptr;
    nimb_fs_dirent_resp out{};
    out.size = sizeof out;
    out.result = e ? 0 : -1;
    if (e) memcpy(out.name, e->d_name, sizeof out.name);
    memcpy(response, &out, sizeof out);
    return 0;
  }
  case NIMB_FS_SUB_CLOSEDIR: {
    EFSDIR *d = dir_of(context, req.handle);
    result = d ? efs_closedir(d) : -1;
    if (result == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_FS, req.handle);
    break;
  }
  case NIMB_FS_SUB_ERRNO: result = nimb_fs_map_errno(); break;
  case NIMB_FS_SUB_RENAME:
  case NIMB_FS_SUB_REMOVE:
  case NIMB_FS_SUB_OPEN:
  case NIMB_FS_SUB_STAT:
  case NIMB_FS_SUB_UNLINK:
  case NIMB_FS_SUB_TRUNCATE:
  case NIMB_FS_SUB_MKDIR:
  case NIMB_FS_SUB_RMDIR:
  case NIMB_FS_SUB_STATVFS: ok = path_call(subfamily, req, context, &result); break;
  case NIMB_FS_SUB_READ:
  case NIMB_FS_SUB_WRITE:
  case NIMB_FS_SUB_CLOSE:
  case NIMB_FS_SUB_LSEEK:
  case NIMB_FS_SUB_FSTAT: ok = descriptor_call(subfamily, req, context, &result); break;
  default: ok = stream_call(subfamily, req, context, &result); break;
  }
  if (!ok) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  put_word(response, static_cast<uint32_t>(result));
  return 0;
}

// A stopped module's streams and directory iterators are closed.
extern "C" void nimb_fs_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_FS, &app, &firmware)) {
    if (firmware & kDirTag)
      efs_closedir(reinterpret_cast<EFSDIR *>(firmware & ~kDirTag));
    else
      efs_fclose(reinterpret_cast<efs_stream_type *>(firmware));
  }
}
