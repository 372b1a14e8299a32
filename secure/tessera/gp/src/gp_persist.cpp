// GP persistent objects: the TEE_* calls that create, open, read, write,
// truncate, seek, rename, delete and enumerate objects of the private
// storage, over the open-object table (gpHandler_*), the index (gpIndex_*)
// and the object files' contents (gpData_*). The protection, layout and
// version table below them are the store's own layers.
#include "gp_persist_internal.h"

#include <cstring>

using namespace gp_persist_impl;

namespace gp_persist_impl {

// Recovers the context pointer that alloc_handle stored as an integer in reserved[1]. A container
// whose reserved[1] is zero gives null, which is how the checks below recognise a handle with no
// open object behind it.
gp_object_context *ctx_of(const gp_key_container *c) {
  return reinterpret_cast<gp_object_context *>(static_cast<uintptr_t>(c->reserved[1]));
}

}  // namespace gp_persist_impl

namespace {

// The flags an open may carry; any other bit panics. Create accepts these and
// TEE_DATA_FLAG_OVERWRITE, so passing that flag to an open is a programming error, not a flag that
// is ignored.
constexpr uint32_t kOpenFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE |
                                TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_SHARE_READ |
                                TEE_DATA_FLAG_SHARE_WRITE;
constexpr uint32_t kCreateFlags = kOpenFlags | TEE_DATA_FLAG_OVERWRITE;

// Blanks only the name the cached index is held under; the cached bytes stay as they are. Without
// a storage context there is no cache to forget.
void forget_index() {
  gp_storage_context *s = gp_storage();
  if (s) std::memset(s->index_cache_name, 0, sizeof s->index_cache_name);
}

// ---- handles ----
gp_key_container *alloc_handle() {
  // TEE_Malloc with hint 0 returns zero-filled memory, so each field not set here starts at zero:
  // no slots, data position 0, no handle flags. Callers still have to set the flags before the
  // handle can pass checked().
  auto *c = static_cast<gp_key_container *>(TEE_Malloc(sizeof(gp_key_container), 0));
  if (c == nullptr) return nullptr;
  auto *ctx = static_cast<gp_object_context *>(TEE_Malloc(sizeof(gp_object_context), 0));
  if (ctx == nullptr) {
    // The container is released when its context cannot be had, so the caller gets either a
    // complete pair or null with nothing left to free.
    TEE_Free(c);
    return nullptr;
  }
  c->tag = kKeyContainerTag;
  c->reserved[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  return c;
}

// The caller must already have limited len to kGpMaxIdLen, since no bound is tested here. The
// whole field is cleared first so no bytes of an earlier, longer identifier remain behind a
// shorter one.
void set_identity(gp_object_context *ctx, const void *id, uint32_t len, uint32_t flags) {
  std::memset(ctx->object_id, 0, sizeof ctx->object_id);
  // An empty identifier is legal and may come with a null pointer, so the copy is skipped for
  // length 0.
  if (len) std::memcpy(ctx->object_id, id, len);
  ctx->object_id_len = len;
  ctx->flags = flags | kPersistentFlags;
  // A TA whose properties ask for files that do not persist has that choice copied into each
  // context, so it travels with the object. A TA without properties keeps the zero from
  // allocation.
  const ta_properties *p = tessera_record()->props;
  if (p && p->ta_filesNoPersist) ctx->no_persist = 1;
}

}  // namespace

// Resetting the pointer and both counts after the release leaves an empty container, so a second
// call finds no slots to free again.
void gp_free_attributes(gp_key_container *c) {
  gp_free_slots(c->slots, c->slotCount);
  c->slots = nullptr;
  c->slotCount = 0;
  c->attrCount = 0;
}

// The order matters: the context and the attribute slots are reached through the container, so
// both are released before the container is wiped. Wiping first would lose the pointers and leak
// them. The container must not be touched after this call; null is accepted and ignored.
void gp_free_object_handle(gp_key_container *c) {
  if (c == nullptr) return;
  gp_object_context *ctx = ctx_of(c);
  if (ctx) gp_object_context_free(ctx);
  gp_free_attributes(c);
  secure_fill(c, 0, sizeof *c);
  TEE_Free(c);
}
namespace {

// Common gate for calls on a persistent handle. A null or unverifiable handle, one without a
// context, or one lacking any bit of kPersistentFlags panics, so code after it may use ctx_of(c)
// without a null test.
gp_key_container *checked(TEE_ObjectHandle object) {
  if (object == nullptr || GPMemoryMgmt_verifyHandle(object) != TEE_SUCCESS) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = gp_container(object);
  if (ctx_of(c) == nullptr || (c->handleFlags & kPersistentFlags) != kPersistentFlags)
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  return c;
}

// A corrupt object disappears from the index and the table; its handle is
// freed (the application's handle is invalid afterwards).
void drop_corrupt(gp_key_container *c) {
  // The context is needed by both deletions, so the handle is freed last. Callers may return the
  // result code afterwards but must not read c or its context again.
  gp_object_context *ctx = ctx_of(c);
  gpHandler_Delete_Handle(ctx);
  gpData_Delete_Object(ctx);
  gp_free_object_handle(c);
}

gp_enumerator *checked_enum(TEE_ObjectEnumHandle e) {
  if (e == nullptr || GPMemoryMgmt_verifyHandle(e) != TEE_SUCCESS) PANIC(TEE_ERROR_BAD_PARAMETERS);
  return reinterpret_cast<gp_enumerator *>(e);
}

}  // namespace

// Answers from the container alone, without reading the file. dataSize is therefore the size this
// handle last saw; a write through another handle shows up after this handle's next data call
// refreshes it. objectSize fills both the size and the maximum size.
uint32_t gpCommon_Get_Object_Info(TEE_ObjectHandle object, TEE_ObjectInfo *info) {
  if (object == nullptr || info == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  const gp_key_container *c = gp_container(object);
  *info = TEE_ObjectInfo{c->objectType, c->objectSize,   c->objectSize,  c->objectUsage,
                         c->dataSize,   c->dataPosition, c->handleFlags};
  return TEE_SUCCESS;
}

uint32_t gpCommon_Close_Object(TEE_ObjectHandle object) {
  if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  gp_key_container *c = gp_container(object);
  gp_object_context *ctx = ctx_of(c);
  // Both closes run and the handle is freed whatever they return, so a failed close cannot be
  // retried with the same handle. An error from the data side is reported in preference to one
  // from the table.
  uint32_t first = ctx ? gpHandler_Close_Handle(ctx) : TEE_ERROR_BAD_PARAMETERS;
  uint32_t second = gpData_Close_Object(ctx);
  gp_free_object_handle(c);
  return second != TEE_SUCCESS ? second : first;
}

// Gives 0 for null and also before a start, because the enumerator is allocated zero-filled and
// reset clears the count.
uint32_t gp_enumerator_count(TEE_ObjectEnumHandle e) {
  return e ? reinterpret_cast<const gp_enumerator *>(e)->count : 0;
}

// Expects a non-null container; it tests the flag and the context but does not verify the pointer.
bool gp_is_persistent_handle(const void *object) {
  const gp_key_container *c = gp_container(object);
  return (c->handleFlags & TEE_HANDLE_FLAG_PERSISTENT) && ctx_of(c) != nullptr;
}

extern "C" {

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                    TEE_ObjectHandle *object) {
  koru_log(KORU_LOG_TRACE, "[%s] [%s] sID=0x%X, flags=0x%08X", "tessera", __func__, static_cast<unsigned>(storageID),
           static_cast<unsigned>(flags));
  // The output is cleared before any check, so every error return leaves the caller with a null
  // handle and not an old value.
  if (object) *object = TEE_HANDLE_NULL;
  // An unknown storage is an ordinary result for the caller, and it is tested before the arguments
  // whose misuse panics.
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kGpMaxIdLen || (objectID == nullptr && objectIDLen != 0) || object == nullptr)
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  if (flags & ~kOpenFlags) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = alloc_handle();
  if (c == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  gp_object_context *ctx = ctx_of(c);
  set_identity(ctx, objectID, objectIDLen, flags);
  c->handleFlags = flags | kPersistentFlags;
  // Fills in the application's information before the table is asked, since the table, index and
  // file calls below all work from this context.
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r == TEE_SUCCESS) {
    r = gpHandler_Open_Handle(ctx);
    // The table refused the object as corrupt, so its files are removed and no table entry of this
    // open has to be closed.
    if (r == TEE_ERROR_CORRUPT_OBJECT) gpData_Delete_Object(ctx);
    if (r == TEE_SUCCESS) {
      r = gpData_Open_Object(ctx, c);
      // By now the open is registered in the table, so a failure must undo that too. A corrupt
      // object loses its entry and its files; any other failure, such as lack of memory, merely
      // closes the entry and leaves the stored object for a later try.
      if (r == TEE_ERROR_CORRUPT_OBJECT) {
        gpHandler_Delete_Handle(ctx);
        gpData_Delete_Object(ctx);
      } else if (r != TEE_SUCCESS) {
        gpHandler_Close_Handle(ctx);
      }
    }
  }
  if (r != TEE_SUCCESS) {
    gp_free_object_handle(c);
    return r;
  }
  *object = reinterpret_cast<TEE_ObjectHandle>(c);
  return TEE_SUCCESS;
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                      TEE_ObjectHandle attributes, const void *initialData, uint32_t initialDataLen,
                                      TEE_ObjectHandle *object) {
  koru_log(KORU_LOG_TRACE, "[%s] [%s] sID=0x%X, flags=0x%08X", "tessera", __func__, static_cast<unsigned>(storageID),
           static_cast<unsigned>(flags));
  if (object) *object = TEE_HANDLE_NULL;
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  // The signed cast rejects lengths of 0x80000000 and above. A null pointer is accepted for the
  // data or the identifier as long as its length is 0.
  if (objectIDLen > kGpMaxIdLen || (objectID == nullptr && objectIDLen != 0) || object == nullptr ||
      static_cast<int32_t>(initialDataLen) < 0 || (initialData == nullptr && initialDataLen != 0))
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  if (initialDataLen != 0 && GPMemoryMgmt_verifyReadable(initialData, initialDataLen) != TEE_SUCCESS)
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  if (flags & ~kCreateFlags) PANIC(TEE_ERROR_BAD_PARAMETERS);
  if (attributes != nullptr && GPMemoryMgmt_verifyHandle(attributes) != TEE_SUCCESS) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = alloc_handle();
  if (c == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpCommon_Init_Handles(c, attributes ? gp_container(attributes) : nullptr, flags);
  set_identity(ctx, objectID, objectIDLen, flags);
  if (r == TEE_SUCCESS) r = gpCommon_Init_App_Info(ctx);
  if (r == TEE_SUCCESS) {
    r = gpIndex_File_Exists(ctx);
    // A missing object is the normal case for a create, and a corrupt one may be replaced, so both
    // count as free to proceed. Any other error ends the call before a file is touched.
    if (r == TEE_ERROR_ITEM_NOT_FOUND || r == TEE_ERROR_CORRUPT_OBJECT) r = TEE_SUCCESS;
  }
  // Records that file creation was attempted. If an earlier step fails, cleanup must not delete
  // files, because they could belong to an object already stored under this identifier. It is set
  // even when the creation fails, so partly made files are removed.
  bool files = false;
  if (r == TEE_SUCCESS) {
    r = gpData_Create_Object(ctx, c);
    files = true;
  }
  if (r == TEE_SUCCESS) {
    r = gpHandler_Create_Handle(ctx);
    if (r == TEE_SUCCESS && initialDataLen != 0) {
      // Initial data takes the same path as a later write: the data first, then the table update.
      // If either fails, the new table entry is removed here and the files in the common cleanup
      // below.
      r = gpData_Write_Data(ctx, initialData, initialDataLen, c);
      if (r == TEE_SUCCESS) r = gpHandler_Update_Handle(ctx);
      if (r != TEE_SUCCESS) gpHandler_Delete_Handle(ctx);
    }
  }
  if (r != TEE_SUCCESS) {
    if (files) gpData_Delete_Object(ctx);
    gp_free_object_handle(c);
    return r;
  }
  // Writing the initial data moved the position to its end; a new handle starts at 0, so the first
  // read returns that data.
  c->dataPosition = 0;
  *object = reinterpret_cast<TEE_ObjectHandle>(c);
  return TEE_SUCCESS;
}

// Null is a successful no-op. Otherwise the handle is gone on return whatever the result, so the
// caller must not use it again even on an error.
TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object) {
  if (object == nullptr) return TEE_SUCCESS;
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE_META)) PANIC(TEE_ERROR_ACCESS_DENIED);
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpHandler_Delete_Handle(ctx);
  // A failed table removal is logged and does not stop the file from being deleted. The result
  // returned is that of the file deletion.
  if (r != TEE_SUCCESS) GPC_LOG(KORU_LOG_ERROR, "gpHandler_Delete_Handle", r);
  r = gpData_Delete_Object(ctx);
  gp_free_object_handle(c);
  return r;
}

void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object) { (void)TEE_CloseAndDeletePersistentObject1(object); }

TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void *buffer, uint32_t size, uint32_t *count) {
  if (object == nullptr || count == nullptr || static_cast<int32_t>(size) < 0 || (buffer == nullptr && size != 0))
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = checked(object);
  // The access right is tested before the zero-length shortcut, so even a read of 0 bytes panics
  // on a handle opened without read access.
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_READ)) PANIC(TEE_ERROR_ACCESS_DENIED);
  *count = 0;
  if (size == 0) return TEE_SUCCESS;
  uint32_t r = gpData_Read_Data(ctx_of(c), buffer, size, count, c);
  if (r == TEE_ERROR_CORRUPT_OBJECT) {
    // Nothing of a refused object reaches the caller.
    secure_fill(buffer, 0, size);
    *count = 0;
    // The handle is freed here, so after a corrupt-object result the caller must not close it.
    drop_corrupt(c);
  }
  return r;
}

TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size) {
  if (object == nullptr || static_cast<int32_t>(size) < 0 || (buffer == nullptr && size != 0))
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE)) PANIC(TEE_ERROR_ACCESS_DENIED);
  // The sum is formed in 64 bits so it cannot wrap. From position 0xFFFFFFF0 a write of 0x0F ends
  // at 0xFFFFFFFF and passes, while 0x10 would reach 0x100000000 and is refused.
  if (static_cast<uint64_t>(c->dataPosition) + size > 0xFFFFFFFFull) return TEE_ERROR_OVERFLOW;
  if (size == 0) return TEE_SUCCESS;
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpData_Write_Data(ctx, buffer, size, c);
  // The table is updated only after the data and its meta block are stored, so a failed write is
  // not announced to it.
  if (r == TEE_SUCCESS) r = gpHandler_Update_Handle(ctx);
  if (r == TEE_ERROR_CORRUPT_OBJECT) drop_corrupt(c);
  return r;
}

TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size) {
  if (object == nullptr) PANIC(TEE_ERROR_BAD_PARAMETERS);
  // An oversized length is returned as an error here, where the read and write calls panic for it.
  // A size above the current one is valid and extends the object with zeros.
  if (static_cast<int32_t>(size) < 0) return TEE_ERROR_BAD_PARAMETERS;
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE)) PANIC(TEE_ERROR_ACCESS_DENIED);
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpData_Trunc_Data(ctx, size, c);
  if (r == TEE_SUCCESS) r = gpHandler_Update_Handle(ctx);
  if (r == TEE_ERROR_CORRUPT_OBJECT) drop_corrupt(c);
  return r;
}

TEE_Result TEE_SeekObjectData(TEE_ObjectHandle object, int32_t offset, TEE_Whence whence) {
  if (object == nullptr || GPMemoryMgmt_verifyHandle(object) != TEE_SUCCESS) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = gp_container(object);
  // Does not use checked() because a valid handle that is not persistent panics with
  // TEE_ERROR_ACCESS_DENIED here, not with bad parameters.
  if ((c->handleFlags & kPersistentFlags) != kPersistentFlags || ctx_of(c) == nullptr) PANIC(TEE_ERROR_ACCESS_DENIED);
  return gpData_Seek_Data(c, offset, whence);
}

TEE_Result TEE_RenamePersistentObject(TEE_ObjectHandle object, const void *newObjectID, uint32_t newObjectIDLen) {
  if (object == nullptr || newObjectIDLen > kGpMaxIdLen || (newObjectID == nullptr && newObjectIDLen != 0))
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE_META)) PANIC(TEE_ERROR_ACCESS_DENIED);
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpHandler_Rename_Handle(ctx, newObjectID, newObjectIDLen);
  // A rename that failed part way may have left the cached index different from the stored one, so
  // the cache is dropped on every error.
  if (r != TEE_SUCCESS) forget_index();
  // A corrupt object ends the handle as well. After any other failure the handle stays allocated
  // and the caller still has to close it.
  if (r == TEE_ERROR_CORRUPT_OBJECT) {
    gpData_Delete_Object(ctx);
    gp_free_object_handle(c);
  }
  return r;
}

TEE_Result TEE_AllocatePersistentObjectEnumerator(TEE_ObjectEnumHandle *enumerator) {
  if (enumerator == nullptr) PANIC(TEE_ERROR_BAD_PARAMETERS);
  *enumerator = TEE_HANDLE_NULL;
  auto *e = static_cast<gp_enumerator *>(TEE_Malloc(sizeof(gp_enumerator), 0));
  if (e == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  // The enumerator owns a context of its own, which carries the application's information for the
  // index calls and names no object. It lives until the enumerator is freed, and each failure
  // below releases what was allocated so far.
  e->ctx = static_cast<gp_object_context *>(TEE_Malloc(sizeof(gp_object_context), 0));
  if (e->ctx == nullptr) {
    TEE_Free(e);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  uint32_t r = gpCommon_Init_App_Info(e->ctx);
  if (r != TEE_SUCCESS) {
    gp_object_context_free(e->ctx);
    TEE_Free(e);
    return r;
  }
  e->tag = kKeyContainerTag;
  *enumerator = reinterpret_cast<TEE_ObjectEnumHandle>(e);
  return TEE_SUCCESS;
}

void TEE_FreePersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator) {
  if (enumerator == nullptr) {
    koru_log(KORU_LOG_ERROR, "[%s] enumerator is NULL", __func__);
    return;
  }
  gp_enumerator *e = checked_enum(enumerator);
  gp_object_context_free(e->ctx);
  // The tag is cleared before the release so the freed memory no longer carries the mark of a live
  // handle.
  e->tag = 0;
  TEE_Free(e);
}

void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator) {
  if (enumerator == nullptr) {
    koru_log(KORU_LOG_ERROR, "[%s] enumerator is NULL", __func__);
    return;
  }
  gp_enumerator *e = checked_enum(enumerator);
  // Returns the enumerator to its state after allocation but keeps its context, so it can be
  // started again; until then asking for the next object gives TEE_ERROR_ITEM_NOT_FOUND.
  e->started = 0;
  e->started_word = 0;
  e->position = 0;
  e->count = 0;
}

TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator, uint32_t storageID) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  gp_enumerator *e = checked_enum(enumerator);
  // The count is taken from the index at each start, and the position goes back to 0 below, so
  // starting again restarts the walk. An empty store is reported as not found.
  uint32_t r = gpIndex_Get_Index_Info(e->ctx, &e->count);
  if (r != TEE_SUCCESS) return r;
  if (e->count == 0) return TEE_ERROR_ITEM_NOT_FOUND;
  e->started = 1;
  e->started_word = 1;
  e->position = 0;
  return TEE_SUCCESS;
}

TEE_Result TEE_GetNextPersistentObject(TEE_ObjectEnumHandle enumerator, TEE_ObjectInfo *objectInfo, void *objectID,
                                       uint32_t *objectIDLen) {
  if (enumerator == nullptr || objectID == nullptr || objectIDLen == nullptr) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_enumerator *e = checked_enum(enumerator);
  // An enumerator that was not started is an ordinary not-found result, while null arguments or a
  // bad handle panic. objectInfo is left out of the null check and is passed on as it is.
  if (!e->started) return TEE_ERROR_ITEM_NOT_FOUND;
  return gpIndex_Get_Enum_Entry(e, objectInfo, objectID, objectIDLen);
}

}  // extern "C"
