// The open-object table (gpHandler_*): one entry an open object, counting its
// handles' access and sharing flags, so a second open is judged against the first.
#include "gp_persist_internal.h"

#include <cstring>

namespace gp_persist_impl {

namespace {

// The five counters of an open-table entry, in their order.
constexpr uint32_t kCounterFlags[5] = {TEE_DATA_FLAG_ACCESS_WRITE_META, TEE_DATA_FLAG_ACCESS_READ,
                                       TEE_DATA_FLAG_ACCESS_WRITE, TEE_DATA_FLAG_SHARE_READ,
                                       TEE_DATA_FLAG_SHARE_WRITE};

// ---- the open-object table ----
gp_open_entry *find_open(gp_storage_context *s, const uint8_t *id, uint32_t len) {
  for (gp_open_entry &e : s->open)
    if (e.in_use && e.object_id_len == len && std::memcmp(e.object_id, id, len) == 0) return &e;
  return nullptr;
}

void count_flags(gp_open_entry &e, uint32_t flags, int step) {
  for (uint32_t i = 0; i < 5; ++i)
    if (flags & kCounterFlags[i]) e.counters[i] = static_cast<uint8_t>(e.counters[i] + step);
}

uint32_t handler_Open_Handle(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (s == nullptr) return TEE_ERROR_BAD_STATE;
  if (s->open_count >= kGpOpenObjects) return TEE_ERROR_OUT_OF_MEMORY;
  const uint32_t f = ctx->flags;
  if (gp_open_entry *e = find_open(s, ctx->object_id, ctx->object_id_len)) {
    const uint8_t meta = e->counters[0], reads = e->counters[1], writes = e->counters[2];
    const uint8_t share_r = e->counters[3], share_w = e->counters[4];
    if ((f & TEE_DATA_FLAG_ACCESS_WRITE_META) || meta != 0 ||
        ((f & TEE_DATA_FLAG_ACCESS_READ) && e->open_count != share_r) ||
        ((f & TEE_DATA_FLAG_ACCESS_WRITE) && e->open_count != share_w) ||
        (reads != 0 && !(f & TEE_DATA_FLAG_SHARE_READ)) || (writes != 0 && !(f & TEE_DATA_FLAG_SHARE_WRITE)))
      return TEE_ERROR_ACCESS_CONFLICT;
    count_flags(*e, f, 1);
    e->open_count++;
    return TEE_SUCCESS;
  }
  for (gp_open_entry &e : s->open) {
    if (e.in_use) continue;
    std::memset(&e, 0, sizeof e);
    e.in_use = 1;
    std::memcpy(e.object_id, ctx->object_id, ctx->object_id_len);
    e.object_id_len = ctx->object_id_len;
    e.open_count = 1;
    count_flags(e, f, 1);
    s->open_count++;
    return TEE_SUCCESS;
  }
  return TEE_ERROR_BAD_STATE;
}

uint32_t handler_Close_Handle(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (s == nullptr) return TEE_ERROR_BAD_STATE;
  gp_open_entry *e = find_open(s, ctx->object_id, ctx->object_id_len);
  if (e == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  count_flags(*e, ctx->flags, -1);
  if (e->open_count) e->open_count--;
  if (e->open_count == 0) {
    std::memset(e, 0, sizeof *e);
    if (s->open_count) s->open_count--;
  }
  return TEE_SUCCESS;
}

}  // namespace

uint32_t gpHandler_Close_Handle(gp_object_context *ctx) { return handler_Close_Handle(ctx); }

uint32_t gpHandler_Delete_Handle(gp_object_context *ctx) {
  uint32_t r = gpIndex_Delete_Entry(ctx);
  if (r == TEE_SUCCESS) r = handler_Close_Handle(ctx);
  return r;
}

uint32_t gpHandler_Update_Handle(gp_object_context *ctx) { return gpIndex_Set_Entry(ctx); }

// The index entry of an existing object, then its place in the table.
uint32_t gpHandler_Open_Handle(gp_object_context *ctx) {
  uint32_t r = gpIndex_Get_Entry(ctx);
  if (r == TEE_SUCCESS) r = handler_Open_Handle(ctx);
  return r;
}

// A new object's index entry and table entry; the first goes again when
// the second fails.
uint32_t gpHandler_Create_Handle(gp_object_context *ctx) {
  uint32_t r = gpIndex_Create_Entry(ctx);
  if (r != TEE_SUCCESS) return r;
  r = handler_Open_Handle(ctx);
  if (r != TEE_SUCCESS) gpIndex_Delete_Entry(ctx);
  return r;
}

uint32_t gpHandler_Rename_Handle(gp_object_context *ctx, const void *id, uint32_t len) {
  uint32_t r = gpIndex_Rename_Entry(ctx, id, len);
  if (r != TEE_SUCCESS) return r;
  gp_open_entry *o = find_open(gp_storage(), ctx->object_id, ctx->object_id_len);
  if (o == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  std::memset(o->object_id, 0, sizeof o->object_id);
  if (len) std::memcpy(o->object_id, id, len);
  o->object_id_len = len;
  std::memset(ctx->object_id, 0, sizeof ctx->object_id);
  if (len) std::memcpy(ctx->object_id, id, len);
  ctx->object_id_len = len;
  return TEE_SUCCESS;
}

}  // namespace gp_persist_impl
