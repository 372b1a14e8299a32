// What the layers of the persistent objects share: the enumerator record and
// the calls each layer makes into another.
#pragma once

#include "gp_crypto.h"
#include "gp_persist.h"
#include "gp_store.h"

#define PANIC(code) GPC_PANIC0(code)

namespace gp_persist_impl {

constexpr uint32_t kPersistentFlags = TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED;

struct gp_enumerator {
  uint32_t tag;
  uint8_t started;
  uint32_t started_word;
  uint32_t position;
  uint32_t count;
  gp_object_context *ctx;
};
static_assert(sizeof(void *) != 4 || sizeof(gp_enumerator) == 24);

// The open-object table (gp_persist_table.cpp).
uint32_t gpHandler_Close_Handle(gp_object_context *ctx);
uint32_t gpHandler_Delete_Handle(gp_object_context *ctx);
uint32_t gpHandler_Update_Handle(gp_object_context *ctx);
uint32_t gpHandler_Open_Handle(gp_object_context *ctx);
uint32_t gpHandler_Create_Handle(gp_object_context *ctx);
uint32_t gpHandler_Rename_Handle(gp_object_context *ctx, const void *id, uint32_t len);

// The index (gp_persist_index.cpp).
uint32_t gpIndex_Get_Entry(gp_object_context *ctx);
uint32_t gpIndex_File_Exists(gp_object_context *ctx);
uint32_t gpIndex_Create_Entry(gp_object_context *ctx);
uint32_t gpIndex_Delete_Entry(gp_object_context *ctx);
uint32_t gpIndex_Set_Entry(gp_object_context *ctx);
uint32_t gpIndex_Get_Index_Info(gp_object_context *ctx, uint32_t *count);
uint32_t gpIndex_Rename_Entry(gp_object_context *ctx, const void *id, uint32_t len);
uint32_t gpIndex_Get_Enum_Entry(gp_enumerator *e, TEE_ObjectInfo *objectInfo, void *objectID, uint32_t *objectIDLen);

// The object files' contents (gp_persist_data.cpp).
void forget_meta();
uint32_t file_path(gp_object_context *ctx, const char *name, uint32_t copy, char *out);
uint32_t gpData_Delete_Object(gp_object_context *ctx);
uint32_t finish_meta(gp_object_context *ctx);
uint32_t gpData_Write_Data(gp_object_context *ctx, const void *data, uint32_t length, gp_key_container *c);
uint32_t gpData_Read_Data(gp_object_context *ctx, void *buffer, uint32_t size, uint32_t *count, gp_key_container *c);
uint32_t gpData_Trunc_Data(gp_object_context *ctx, uint32_t size, gp_key_container *c);
uint32_t gpData_Seek_Data(gp_key_container *c, int32_t offset, TEE_Whence whence);

// Creating, opening and renaming objects (gp_persist_object.cpp).
uint32_t gpCommon_Init_Handles(gp_key_container *c, const gp_key_container *attrs, uint32_t flags);
uint32_t gpData_Create_Object(gp_object_context *ctx, gp_key_container *c);
uint32_t gpData_Open_Object(gp_object_context *ctx, gp_key_container *c);
uint32_t gpData_Close_Object(gp_object_context *ctx);
void gp_copy_object_id(const uint8_t *meta, void *id, uint32_t *len);
uint32_t gpData_Update_MetaData_FileName(gp_object_context *ctx, const char *new_name, const void *id, uint32_t len);

// A handle's object context (gp_persist.cpp).
gp_object_context *ctx_of(const gp_key_container *c);

}  // namespace gp_persist_impl
