// The secure file system: a POSIX-like file API over the GP persistent
// objects, a file being the object whose identifier is its path.
#include <cstring>

#include "gp_persist.h"
#include "gp_store.h"
#include "koru_sfs.h"

namespace {

constexpr uint32_t kMaxPath = 64;

// The code koru_sfs_error reports for a GP result.
int32_t sfs_error_code(TEE_Result r) {
  switch (r) {
  case TEE_SUCCESS: return 0;
  case TEE_ERROR_OUT_OF_MEMORY: return 2;
  case TEE_ERROR_STORAGE_NOT_AVAILABLE: return 3;
  case TEE_ERROR_ITEM_NOT_FOUND: return 4;
  case TEE_ERROR_CORRUPT_OBJECT: return 5;
  default: return 1;
  }
}

void set_error(TEE_Result r) { tessera_record()->sfs_errno = sfs_error_code(r); }

uint32_t access_of(int32_t flags) {
  if (flags & KORU_SFS_O_RDWR) return TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
  if (flags & KORU_SFS_O_WRONLY) return TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
  return TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE_META;
}

// A path the store can name: given and at most 64 characters.
bool path_ok(const char *path, uint32_t *len) {
  if (path == nullptr) return false;
  *len = static_cast<uint32_t>(strnlen(path, kMaxPath + 1));
  return *len <= kMaxPath;
}

bool valid(void *handle) {
  return handle != nullptr && GPMemoryMgmt_verifyHandle(handle) == TEE_SUCCESS && gp_is_persistent_handle(handle);
}

TEE_ObjectHandle as_object(void *h) { return static_cast<TEE_ObjectHandle>(h); }

}  // namespace

extern "C" {

void *koru_sfs_open(const char *path, int32_t flags, int32_t) {
  uint32_t len = 0;
  if (!path_ok(path, &len)) {
    koru_log(KORU_LOG_ERROR, "[%s] invalid path", __func__);
    return nullptr;
  }
  const uint32_t access = access_of(flags);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, path, len, access, &h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND && (flags & KORU_SFS_O_CREAT))
    r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, path, len, access, nullptr, nullptr, 0, &h);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return nullptr;
  }
  if (flags & KORU_SFS_O_TRUNC) r = TEE_TruncateObjectData(h, 0);
  if (r == TEE_SUCCESS && (flags & KORU_SFS_O_APPEND)) r = TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_END);
  if (r != TEE_SUCCESS) {
    set_error(r);
    // A corrupt object's handle went with the object.
    if (r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
    return nullptr;
  }
  return h;
}

int32_t koru_sfs_close(void *handle) {
  if (!valid(handle)) {
    koru_log(KORU_LOG_ERROR, "[%s] invalid handle", __func__);
    return 1;
  }
  TEE_CloseObject(as_object(handle));
  return 0;
}

namespace {
int32_t transfer(void *handle, void *buffer, int32_t count, bool write) {
  if (!valid(handle) || count < 0 || (buffer == nullptr && count != 0)) return -1;
  TEE_ObjectInfo info{};
  TEE_Result r = TEE_GetObjectInfo1(as_object(handle), &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return -1;
  }
  if (!(info.handleFlags & (write ? TEE_DATA_FLAG_ACCESS_WRITE : TEE_DATA_FLAG_ACCESS_READ))) {
    set_error(TEE_ERROR_ACCESS_DENIED);
    return -1;
  }
  uint32_t n = 0;
  r = write ? TEE_WriteObjectData(as_object(handle), buffer, static_cast<uint32_t>(count))
            : TEE_ReadObjectData(as_object(handle), buffer, static_cast<uint32_t>(count), &n);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return -1;
  }
  return write ? count : static_cast<int32_t>(n);
}
}  // namespace

int32_t koru_sfs_read(void *handle, void *buffer, int32_t count) { return transfer(handle, buffer, count, false); }

int32_t koru_sfs_write(void *handle, const void *data, int32_t count) {
  return transfer(handle, const_cast<void *>(data), count, true);
}

int32_t koru_sfs_seek(void *handle, int32_t offset, int32_t whence) {
  if (whence < 0 || whence > 2 || !valid(handle)) return -1;
  TEE_Result r = TEE_SeekObjectData(as_object(handle), offset, static_cast<TEE_Whence>(whence));
  TEE_ObjectInfo info{};
  if (r == TEE_SUCCESS) r = TEE_GetObjectInfo1(as_object(handle), &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return -1;
  }
  return static_cast<int32_t>(info.dataPosition);
}

int32_t koru_sfs_getSize(void *handle, uint32_t *size) {
  if (!valid(handle) || size == nullptr) return 1;
  TEE_ObjectInfo info{};
  TEE_Result r = TEE_GetObjectInfo1(as_object(handle), &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return 1;
  }
  *size = info.dataSize;
  return 0;
}

// There are no directories: every file lies in the application's storage.
int32_t koru_sfs_mkdir(void) { return 0; }
int32_t koru_sfs_rmdir(void) { return 0; }

int32_t koru_sfs_rm(const char *path) {
  uint32_t len = 0;
  if (!path_ok(path, &len)) return 1;
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, path, len, TEE_DATA_FLAG_ACCESS_WRITE_META, &h);
  if (r == TEE_SUCCESS) r = TEE_CloseAndDeletePersistentObject1(h);
  if (r != TEE_SUCCESS) {
    set_error(r);
    return 1;
  }
  return 0;
}

int32_t koru_sfs_error(void) { return tessera_record()->sfs_errno; }

int32_t koru_sfs_get_file_list(sfs_file_entry **list, uint32_t *count) {
  if (list == nullptr || count == nullptr) return 1;
  *count = 0;
  *list = nullptr;
  TEE_ObjectEnumHandle e = TEE_HANDLE_NULL;
  TEE_Result r = TEE_AllocatePersistentObjectEnumerator(&e);
  if (r == TEE_SUCCESS) r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
  const uint32_t total = e ? gp_enumerator_count(e) : 0;
  if (r != TEE_SUCCESS) {
    if (e) TEE_FreePersistentObjectEnumerator(e);
    if (total == 0 && r == TEE_ERROR_ITEM_NOT_FOUND) return 0;
    set_error(r);
    return 1;
  }
  auto *out = static_cast<sfs_file_entry *>(TEE_Malloc(total * sizeof(sfs_file_entry), 0));
  if (out == nullptr) {
    TEE_FreePersistentObjectEnumerator(e);
    set_error(TEE_ERROR_OUT_OF_MEMORY);
    return 1;
  }
  std::memset(out, 0, total * sizeof(sfs_file_entry));
  uint32_t n = 0;
  for (; n < total; ++n) {
    uint8_t id[kMaxPath];
    uint32_t len = 0;
    TEE_ObjectInfo info{};
    r = TEE_GetNextPersistentObject(e, &info, id, &len);
    // An entry dropped as corrupt shortens the list; it does not fail it.
    if (r == TEE_ERROR_ITEM_NOT_FOUND) {
      r = TEE_SUCCESS;
      break;
    }
    if (r != TEE_SUCCESS) break;
    if (len > kMaxPath) len = kMaxPath;
    std::memcpy(out[n].file_name, id, len);
    out[n].file_name[len] = 0;
    out[n].file_size = info.dataSize;
  }
  TEE_FreePersistentObjectEnumerator(e);
  if (r != TEE_SUCCESS) {
    TEE_Free(out);
    set_error(r);
    return 1;
  }
  *list = out;
  *count = n;
  return 0;
}

void koru_sfs_clean_file_list(sfs_file_entry *list) { TEE_Free(list); }

int32_t koru_sfs_is_anti_rollback_enabled(uint8_t *enabled) {
  if (enabled == nullptr) {
    koru_log(KORU_LOG_ERROR, "[%s] output is NULL", __func__);
    return 1;
  }
  *enabled = version_Is_Rpmb_Usage_Enabled() ? 1 : 0;
  return 0;
}

}  // extern "C"
