// The storage's index of objects (gpIndex_*): finding, adding, renaming and
// dropping entries, and the walk an enumerator makes over them.
#include "gp_persist_internal.h"

#include <cstring>

namespace gp_persist_impl {

namespace {

uint32_t max_files() {
  const ta_properties *p = tessera_record()->props;
  return p ? p->TA_MAX_STORAGE_FILES : 0;
}

uint32_t index_count(const gp_storage_context *s) {
  uint32_t n = gp_get32(s->index_cache + gp_index_file::count);
  return n > max_files() ? max_files() : n;
}

// ---- the index ----
uint32_t index_load(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (s == nullptr || s->index_cache == nullptr) return TEE_ERROR_BAD_STATE;
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r != TEE_SUCCESS) return r;
  if (s->index_cache_name[0] != 0 && std::strncmp(s->index_cache_name, ctx->index_dir_name, kGpDirNameSize) == 0)
    return TEE_SUCCESS;
  return index_Read_Index_File(ctx);
}

// Index position of the object's entry (or an error); its name into name.
uint32_t index_find(gp_object_context *ctx, const void *id, uint32_t len, char *name, int32_t *at) {
  uint32_t r = index_File_Binary_Search(ctx, id, len, name);
  if (r == TEE_ERROR_ITEM_NOT_FOUND || r == TEE_ERROR_BAD_PARAMETERS || r == TEE_ERROR_GENERIC) return r;
  *at = static_cast<int32_t>(r);
  return TEE_SUCCESS;
}

}  // namespace

uint32_t gpIndex_Get_Entry(gp_object_context *ctx) {
  uint32_t r = index_load(ctx);
  if (r != TEE_SUCCESS) return r;
  char name[kGpFileNameSize];
  int32_t at = 0;
  r = index_find(ctx, ctx->object_id, ctx->object_id_len, name, &at);
  if (r != TEE_SUCCESS) return r;
  const uint8_t *e = gp_index_entry(gp_storage()->index_cache, static_cast<uint32_t>(at));
  std::memcpy(ctx->file_name, e + gp_index_file::entry_name, kGpFileNameSize);
  ctx->file_name[kGpFileNameSize - 1] = 0;
  ctx->version = gp_get32(e + gp_index_file::entry_version);
  return TEE_SUCCESS;
}

uint32_t gpIndex_File_Exists(gp_object_context *ctx) {
  uint32_t r = index_load(ctx);
  if (r != TEE_SUCCESS) return r;
  char name[kGpFileNameSize];
  int32_t at = 0;
  r = index_find(ctx, ctx->object_id, ctx->object_id_len, name, &at);
  return r == TEE_SUCCESS ? TEE_ERROR_ACCESS_CONFLICT : r;
}

uint32_t gpIndex_Create_Entry(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  uint32_t r = index_load(ctx);
  uint8_t *index = s->index_cache;
  if (r == TEE_ERROR_ITEM_NOT_FOUND || r == TEE_ERROR_CORRUPT_OBJECT) {
    std::memset(index, 0, gp_index_file_size());
    gp_index_entry_fill(ctx, gp_index_entry(index, 0));
    gp_put32(index + gp_index_file::count, 1);
    return index_Write_Index_file(ctx);
  }
  if (r != TEE_SUCCESS) return r;
  uint32_t count = gp_get32(index + gp_index_file::count);
  if (count >= max_files()) return TEE_ERROR_OUT_OF_MEMORY;
  gp_index_entry_fill(ctx, gp_index_entry(index, count));
  gp_put32(index + gp_index_file::count, count + 1);
  gp_index_sort(index);
  return index_Write_Index_file(ctx);
}
namespace {

// Clears the entry at, sorts and writes the index.
uint32_t index_drop(gp_object_context *ctx, uint32_t at) {
  uint8_t *index = gp_storage()->index_cache;
  std::memset(gp_index_entry(index, at), 0, kGpIndexEntrySize);
  uint32_t count = gp_get32(index + gp_index_file::count);
  gp_put32(index + gp_index_file::count, count ? count - 1 : 0);
  gp_index_sort(index);
  return index_Write_Index_file(ctx);
}

}  // namespace

uint32_t gpIndex_Delete_Entry(gp_object_context *ctx) {
  uint32_t r = index_load(ctx);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
  if (r != TEE_SUCCESS) return r;
  char name[kGpFileNameSize];
  int32_t at = 0;
  r = index_find(ctx, ctx->object_id, ctx->object_id_len, name, &at);
  if (r != TEE_SUCCESS) return r;
  return index_drop(ctx, static_cast<uint32_t>(at));
}

uint32_t gpIndex_Set_Entry(gp_object_context *ctx) {
  uint32_t r = index_load(ctx);
  if (r != TEE_SUCCESS) return r;
  char name[kGpFileNameSize];
  int32_t at = 0;
  r = index_find(ctx, ctx->object_id, ctx->object_id_len, name, &at);
  if (r != TEE_SUCCESS) return r;
  gp_put32(gp_index_entry(gp_storage()->index_cache, static_cast<uint32_t>(at)) + gp_index_file::entry_version,
           ctx->version);
  gp_index_sort(gp_storage()->index_cache);
  return index_Write_Index_file(ctx);
}

uint32_t gpIndex_Get_Index_Info(gp_object_context *ctx, uint32_t *count) {
  uint32_t r = index_load(ctx);
  *count = r == TEE_SUCCESS ? index_count(gp_storage()) : 0;
  return r;
}

uint32_t gpIndex_Rename_Entry(gp_object_context *ctx, const void *id, uint32_t len) {
  gp_storage_context *s = gp_storage();
  uint32_t r = index_load(ctx);
  char new_name[kGpFileNameSize], old_name[kGpFileNameSize];
  int32_t at = 0;
  if (r != TEE_SUCCESS) return r;
  r = index_find(ctx, id, len, new_name, &at);
  if (r == TEE_SUCCESS) return TEE_ERROR_ACCESS_CONFLICT;
  if (r != TEE_ERROR_ITEM_NOT_FOUND) return r;
  r = index_find(ctx, ctx->object_id, ctx->object_id_len, old_name, &at);
  if (r != TEE_SUCCESS) return r;
  ctx->version = gp_get32(gp_index_entry(s->index_cache, static_cast<uint32_t>(at)) + gp_index_file::entry_version);
  std::memcpy(ctx->file_name, old_name, kGpFileNameSize);
  r = gpData_Update_MetaData_FileName(ctx, new_name, id, len);
  char old_path[kGpBakPathBuf], new_path[kGpBakPathBuf];
  if (r == TEE_SUCCESS) r = file_path(ctx, old_name, 0, old_path);
  if (r == TEE_SUCCESS) r = file_path(ctx, new_name, 0, new_path);
  if (r == TEE_SUCCESS) r = gpFileIO_Rename_File(ctx, old_path, new_path);
  if (r == TEE_SUCCESS && file_path(ctx, old_name, 1, old_path) == TEE_SUCCESS &&
      file_path(ctx, new_name, 1, new_path) == TEE_SUCCESS)
    gpFileIO_Rename_File(ctx, old_path, new_path);
  if (r != TEE_SUCCESS) return r;
  std::memcpy(ctx->file_name, new_name, kGpFileNameSize);
  gp_index_entry_fill(ctx, gp_index_entry(s->index_cache, static_cast<uint32_t>(at)));
  gp_index_sort(s->index_cache);
  return index_Write_Index_file(ctx);
}

// The next used entry from the enumerator's position whose meta block
// verifies; an entry that fails is dropped from the index and passed over.
uint32_t gpIndex_Get_Enum_Entry(gp_enumerator *e, TEE_ObjectInfo *objectInfo, void *objectID, uint32_t *objectIDLen) {
  uint32_t r = index_load(e->ctx);
  if (r != TEE_SUCCESS) return r;
  gp_storage_context *s = gp_storage();
  auto *probe = static_cast<gp_object_context *>(TEE_Malloc(sizeof(gp_object_context), 0));
  if (probe == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  r = TEE_ERROR_ITEM_NOT_FOUND;
  // A dropped entry moves the rest up by one: the position stays where it is.
  while (e->position < index_count(s)) {
    const uint8_t *entry = gp_index_entry(s->index_cache, e->position);
    if (entry[gp_index_file::entry_name] == 0) {
      e->position++;
      continue;
    }
    std::memcpy(probe, e->ctx, sizeof *probe);
    std::memcpy(probe->file_name, entry + gp_index_file::entry_name, kGpFileNameSize);
    probe->file_name[kGpFileNameSize - 1] = 0;
    probe->version = gp_get32(entry + gp_index_file::entry_version);
    gp_object_info info{};
    uint32_t v = data_Read_And_Verify_Meta_Data(probe, &info);
    if (v == TEE_SUCCESS) {
      gp_copy_object_id(s->meta_cache, objectID, objectIDLen);
      if (objectInfo)
        *objectInfo = TEE_ObjectInfo{info.object_type, info.object_size, 0, info.object_usage, info.data_size, 0, 0};
      e->position++;
      r = TEE_SUCCESS;
      break;
    }
    if (v != TEE_ERROR_CORRUPT_OBJECT) {
      r = v;
      break;
    }
    v = index_drop(probe, e->position);
    if (v != TEE_SUCCESS) {
      r = v;
      break;
    }
  }
  gp_object_context_free(probe);
  return r;
}

}  // namespace gp_persist_impl
