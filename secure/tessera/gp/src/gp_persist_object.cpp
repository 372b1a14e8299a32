// Objects made and opened: a new object's handle, meta block and attributes,
// an existing one's read back into its handle, and a rename's new meta block.
#include "gp_persist_internal.h"

#include <cstring>

namespace gp_persist_impl {

namespace {

// ---- creation ----
uint32_t gpCommon_Copy_Attributes(gp_key_container *dst, const gp_key_container *src) {
  if (src->slotCount == 0 || src->slots == nullptr) return TEE_SUCCESS;
  auto *slots = static_cast<TEE_Attribute *>(TEE_Malloc(src->slotCount * sizeof(TEE_Attribute), 0));
  if (slots == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < src->slotCount; ++i) {
    slots[i] = src->slots[i];
    if (gp_attr_is_value(slots[i].attributeID)) continue;
    slots[i].content.ref.buffer = nullptr;
    uint32_t len = src->slots[i].content.ref.length;
    void *p = TEE_Malloc(len ? len : 1, 0);
    if (p == nullptr) {
      gp_free_slots(slots, i);
      return TEE_ERROR_OUT_OF_MEMORY;
    }
    if (len) std::memcpy(p, src->slots[i].content.ref.buffer, len);
    slots[i].content.ref.buffer = p;
  }
  dst->slots = slots;
  dst->slotCount = src->slotCount;
  return TEE_SUCCESS;
}

}  // namespace

uint32_t gpCommon_Init_Handles(gp_key_container *c, const gp_key_container *attrs, uint32_t flags) {
  c->dataSize = 0;
  c->dataPosition = 0;
  c->maxSize = 0x7FFFFFFFu;
  c->handleFlags = flags | kPersistentFlags;
  if (attrs == nullptr) {
    c->objectType = TEE_TYPE_DATA;
    return TEE_SUCCESS;
  }
  if (attrs->handleFlags == 0) PANIC(TEE_ERROR_BAD_PARAMETERS);
  c->objectType = attrs->objectType;
  c->objectSize = attrs->objectSize;
  c->objectUsage = attrs->objectUsage;
  uint32_t r = gpCommon_Copy_Attributes(c, attrs);
  if (r == TEE_SUCCESS) c->attrCount = c->slotCount;
  return r;
}

uint32_t gpData_Create_Object(gp_object_context *ctx, gp_key_container *c) {
  gp_storage_context *s = gp_storage();
  uint8_t *meta = s->meta_cache;
  std::memset(meta, 0, kGpMetaSize);
  forget_meta();
  if (gpCommon_Gen_Random_Filename(ctx->object_id, ctx->object_id_len, ctx->file_name, kGpFileNameSize) != TEE_SUCCESS)
    return TEE_ERROR_GENERIC;
  std::memcpy(meta + gp_meta_block::file_name, ctx->file_name, kGpFileNameSize);
  std::memcpy(meta + gp_meta_block::object_id, ctx->object_id, ctx->object_id_len);
  gp_put32(meta + gp_meta_block::object_id_len, ctx->object_id_len);
  gp_put32(meta + gp_meta_block::object_size, c->objectSize);
  gp_put32(meta + gp_meta_block::max_object_size, c->maxSize);
  gp_put32(meta + gp_meta_block::object_type, c->objectType);
  gp_put32(meta + gp_meta_block::object_usage, c->objectUsage);
  gp_put32(meta + gp_meta_block::attr_count, c->attrCount);
  gp_put32(meta + gp_meta_block::attr_slots, c->slotCount);
  gp_put32(meta + gp_meta_block::data_size, 0);
  gp_put32(meta + gp_meta_block::entries_used, 0);
  // The attribute records as the store codes them.
  uint8_t *abuf = nullptr;
  uint32_t l = kGpMetaSize;
  gp_stored_attr *list = nullptr;
  if (c->attrCount) {
    list = static_cast<gp_stored_attr *>(TEE_Malloc(c->slotCount * sizeof(gp_stored_attr), 0));
    if (list == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < c->slotCount; ++i) {
      const TEE_Attribute &a = c->slots[i];
      list[i].id = a.attributeID;
      if (gp_attr_is_value(a.attributeID)) {
        list[i].a = a.content.value.a;
        list[i].b = a.content.value.b;
      } else {
        list[i].buffer = static_cast<uint8_t *>(a.content.ref.buffer);
        list[i].length = a.content.ref.length;
      }
    }
    uint32_t r = gp_attr_buffer_encode(list, c->slotCount, &abuf, &l);
    secure_fill(list, 0, c->slotCount * sizeof(gp_stored_attr));
    TEE_Free(list);
    if (r != TEE_SUCCESS) return r;
  }
  gp_put32(meta + gp_meta_block::attr_len, l);
  uint32_t version = 0;
  uint32_t r = gpVersion_Get_Version(ctx, nullptr, 0, &version);
  if (r == TEE_SUCCESS) {
    ctx->version = version;
    gp_put32(meta + gp_meta_block::version, version);
  }
  if (r == TEE_SUCCESS && abuf != nullptr) {
    gp_put32(gp_segment_entry(meta, 0) + gp_seg::offset, kGpMetaSize);
    gp_put32(gp_segment_entry(meta, 0) + gp_seg::length, l);
    gp_put32(meta + gp_meta_block::entries_used, 1);
    r = data_Protect_And_Write_Segment(ctx, 0, abuf, l);
  }
  if (abuf) {
    secure_fill(abuf, 0, l);
    TEE_Free(abuf);
  }
  if (r == TEE_SUCCESS) r = data_Protect_And_Write_Meta_Data(ctx);
  if (r != TEE_SUCCESS) forget_meta();
  return r;
}
namespace {

// The handle takes what a verified meta block and attribute segment hold.
void take_object(gp_key_container *c, const gp_object_info &info, gp_attr_list &attrs) {
  c->objectType = info.object_type;
  c->objectSize = info.object_size;
  c->maxSize = info.max_object_size;
  c->objectUsage = info.object_usage;
  c->dataSize = info.data_size;
  c->dataPosition = 0;
  if (attrs.count == 0) return;
  auto *slots = static_cast<TEE_Attribute *>(TEE_Malloc(attrs.count * sizeof(TEE_Attribute), 0));
  if (slots == nullptr) return;
  for (uint32_t i = 0; i < attrs.count; ++i) {
    gp_stored_attr &a = attrs.attrs[i];
    slots[i].attributeID = a.id;
    if (gp_attr_is_value(a.id)) {
      slots[i].content.value.a = a.a;
      slots[i].content.value.b = a.b;
    } else {
      slots[i].content.ref.buffer = a.buffer;
      slots[i].content.ref.length = a.length;
      a.buffer = nullptr;
    }
  }
  c->slots = slots;
  c->slotCount = attrs.count;
  c->attrCount = attrs.count;
}

}  // namespace

// Meta block and attributes, read afresh and verified, into the handle.
uint32_t gpData_Open_Object(gp_object_context *ctx, gp_key_container *c) {
  gp_object_info info{};
  gp_attr_list attrs{};
  forget_meta();
  uint32_t r = data_Open_Object(ctx, &info, &attrs);
  if (r != TEE_SUCCESS) return r;
  take_object(c, info, attrs);
  if (attrs.count != 0 && c->slots == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
  gp_attr_list_free(&attrs);
  return r;
}

uint32_t gpData_Close_Object(gp_object_context *ctx) { return ctx ? TEE_SUCCESS : TEE_ERROR_BAD_PARAMETERS; }

void gp_copy_object_id(const uint8_t *meta, void *id, uint32_t *len) {
  uint32_t n = gp_get32(meta + gp_meta_block::object_id_len);
  if (n > kGpMaxIdLen) n = kGpMaxIdLen;
  std::memcpy(id, meta + gp_meta_block::object_id, n);
  *len = n;
}

// The old file's meta block takes the new name and identifier, one version
// on, and is tagged and written where it was.
uint32_t gpData_Update_MetaData_FileName(gp_object_context *ctx, const char *new_name, const void *id, uint32_t len) {
  gp_object_info info{};
  uint32_t r = data_Read_And_Verify_Meta_Data(ctx, &info);
  if (r != TEE_SUCCESS) return r;
  uint8_t *meta = gp_storage()->meta_cache;
  std::memset(meta + gp_meta_block::file_name, 0, kGpFileNameSize);
  std::memcpy(meta + gp_meta_block::file_name, new_name, kGpFileNameSize);
  std::memset(meta + gp_meta_block::object_id, 0, kGpMaxIdLen);
  if (len) std::memcpy(meta + gp_meta_block::object_id, id, len);
  gp_put32(meta + gp_meta_block::object_id_len, len);
  // The copy keeps the object under its old name until the index moved.
  ctx->backup = 1;
  r = finish_meta(ctx);
  ctx->backup = 0;
  forget_meta();
  return r;
}

}  // namespace gp_persist_impl
