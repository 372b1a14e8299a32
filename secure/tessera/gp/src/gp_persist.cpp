// GP persistent objects: the TEE_* calls that create, open, read, write,
// truncate, seek, rename, delete and enumerate objects of the private
// storage, over the open-object table (gpHandler_*), the index (gpIndex_*)
// and the object files' contents (gpData_*). The protection, layout and
// version table below them are the store's own layers.
#include <cstring>

#include "gp_crypto.h"
#include "gp_persist.h"
#include "gp_store.h"

namespace {

constexpr uint32_t kOpenFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE |
                                TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_SHARE_READ |
                                TEE_DATA_FLAG_SHARE_WRITE;
constexpr uint32_t kCreateFlags = kOpenFlags | TEE_DATA_FLAG_OVERWRITE;
constexpr uint32_t kPersistentFlags = TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED;
constexpr uint32_t kSegmentMin = 4096;

// The five counters of an open-table entry, in their order.
constexpr uint32_t kCounterFlags[5] = {TEE_DATA_FLAG_ACCESS_WRITE_META, TEE_DATA_FLAG_ACCESS_READ,
                                       TEE_DATA_FLAG_ACCESS_WRITE, TEE_DATA_FLAG_SHARE_READ,
                                       TEE_DATA_FLAG_SHARE_WRITE};

struct gp_enumerator {
  uint32_t tag;
  uint8_t started;
  uint32_t started_word;
  uint32_t position;
  uint32_t count;
  gp_object_context *ctx;
};
static_assert(sizeof(void *) != 4 || sizeof(gp_enumerator) == 24);

#define PANIC(code) GPC_PANIC0(code)

gp_object_context *ctx_of(const gp_key_container *c) {
  return reinterpret_cast<gp_object_context *>(static_cast<uintptr_t>(c->reserved[1]));
}

uint32_t max_files() {
  const ta_properties *p = tessera_record()->props;
  return p ? p->TA_MAX_STORAGE_FILES : 0;
}

uint32_t index_count(const gp_storage_context *s) {
  uint32_t n = gp_get32(s->index_cache + gp_index_file::count);
  return n > max_files() ? max_files() : n;
}

void forget_meta() {
  gp_storage_context *s = gp_storage();
  if (s) std::memset(s->meta_cache_name, 0, sizeof s->meta_cache_name);
}

void forget_index() {
  gp_storage_context *s = gp_storage();
  if (s) std::memset(s->index_cache_name, 0, sizeof s->index_cache_name);
}

// ---- handles ----
gp_key_container *alloc_handle() {
  auto *c = static_cast<gp_key_container *>(TEE_Malloc(sizeof(gp_key_container), 0));
  if (c == nullptr) return nullptr;
  auto *ctx = static_cast<gp_object_context *>(TEE_Malloc(sizeof(gp_object_context), 0));
  if (ctx == nullptr) {
    TEE_Free(c);
    return nullptr;
  }
  c->tag = kKeyContainerTag;
  c->reserved[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  return c;
}

void set_identity(gp_object_context *ctx, const void *id, uint32_t len, uint32_t flags) {
  std::memset(ctx->object_id, 0, sizeof ctx->object_id);
  if (len) std::memcpy(ctx->object_id, id, len);
  ctx->object_id_len = len;
  ctx->flags = flags | kPersistentFlags;
  const ta_properties *p = tessera_record()->props;
  if (p && p->ta_filesNoPersist) ctx->no_persist = 1;
}

}  // namespace

void gp_free_attributes(gp_key_container *c) {
  gp_free_slots(c->slots, c->slotCount);
  c->slots = nullptr;
  c->slotCount = 0;
  c->attrCount = 0;
}

void gp_free_object_handle(gp_key_container *c) {
  if (c == nullptr) return;
  gp_object_context *ctx = ctx_of(c);
  if (ctx) gp_object_context_free(ctx);
  gp_free_attributes(c);
  secure_fill(c, 0, sizeof *c);
  TEE_Free(c);
}

namespace {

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

uint32_t gpHandler_Close_Handle(gp_object_context *ctx) { return handler_Close_Handle(ctx); }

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

// Clears the entry at, sorts and writes the index.
uint32_t index_drop(gp_object_context *ctx, uint32_t at) {
  uint8_t *index = gp_storage()->index_cache;
  std::memset(gp_index_entry(index, at), 0, kGpIndexEntrySize);
  uint32_t count = gp_get32(index + gp_index_file::count);
  gp_put32(index + gp_index_file::count, count ? count - 1 : 0);
  gp_index_sort(index);
  return index_Write_Index_file(ctx);
}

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

// ---- object files ----
uint32_t file_path(gp_object_context *ctx, const char *name, uint32_t copy, char *out) {
  return gp_file_path_copy(ctx, name, copy, out, kGpBakPathBuf);
}

uint32_t gpData_Delete_Object(gp_object_context *ctx) {
  char path[kGpBakPathBuf];
  forget_meta();
  uint32_t r = file_path(ctx, ctx->file_name, 0, path);
  if (r != TEE_SUCCESS) return r;
  r = gpFileIO_Remove_File(ctx, path);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) r = TEE_SUCCESS;
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_FAILURE, "[%s] [%s] Failed to remove %s", "tessera", __func__, path);
    return r;
  }
  if (file_path(ctx, ctx->file_name, 1, path) == TEE_SUCCESS) {
    uint32_t b = gpFileIO_Remove_File(ctx, path);
    if (b != TEE_SUCCESS && b != TEE_ERROR_ITEM_NOT_FOUND) {
      koru_log(KORU_LOG_FAILURE, "[%s] [%s] Failed to remove %s", "tessera", __func__, path);
      return b;
    }
  }
  return TEE_SUCCESS;
}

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

uint32_t gpIndex_Get_Index_Info(gp_object_context *ctx, uint32_t *count) {
  uint32_t r = index_load(ctx);
  *count = r == TEE_SUCCESS ? index_count(gp_storage()) : 0;
  return r;
}

// The handle's view of the object from a verified meta block: other
// handles of the same object may have written since.
uint32_t refresh(gp_object_context *ctx, gp_key_container *c, gp_object_info *info) {
  uint32_t r = gpIndex_Get_Entry(ctx);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) r = TEE_ERROR_CORRUPT_OBJECT;
  if (r == TEE_SUCCESS) r = data_Read_And_Verify_Meta_Data(ctx, info);
  if (r == TEE_SUCCESS) c->dataSize = info->data_size;
  return r;
}

uint8_t *seg(uint32_t i) { return gp_segment_entry(gp_storage()->meta_cache, i); }
uint32_t meta32(uint32_t off) { return gp_get32(gp_storage()->meta_cache + off); }
void set_meta32(uint32_t off, uint32_t v) { gp_put32(gp_storage()->meta_cache + off, v); }

// Entry i takes the length of entry i - 1 and the offset where it ends.
void chain_entry(uint32_t i, uint32_t b) {
  if (i == b || gp_get32(seg(i) + gp_seg::length) != 0) return;
  uint32_t len = gp_get32(seg(i - 1) + gp_seg::length);
  gp_put32(seg(i) + gp_seg::length, len);
  gp_put32(seg(i) + gp_seg::offset, gp_get32(seg(i - 1) + gp_seg::offset) + len);
}

uint32_t read_segment(gp_object_context *ctx, uint32_t i, uint8_t *buf, uint32_t n) {
  std::memset(buf, 0, n);
  return data_Read_And_Verify_Segment(ctx, i, buf, n);
}

uint32_t write_segment(gp_object_context *ctx, uint32_t i, uint8_t *buf, uint32_t n) {
  uint32_t r = data_Protect_And_Write_Segment(ctx, i, buf, n);
  if (r == TEE_SUCCESS && meta32(gp_meta_block::entries_used) < i + 1) set_meta32(gp_meta_block::entries_used, i + 1);
  ctx->backup = 0;
  return r;
}

uint32_t data_Extend_File_With_Zeroes(gp_object_context *ctx, uint8_t *buf, uint32_t n, uint32_t b, uint32_t target,
                                      gp_key_container *c) {
  if (b + target / n >= kGpSegments) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t size = c->dataSize;
  for (uint32_t i = b + size / n; size < target; ++i) {
    chain_entry(i, b);
    uint32_t r = read_segment(ctx, i, buf, n);
    if (r != TEE_SUCCESS) return r;
    uint32_t at = size % n, k = n - at;
    if (k > target - size) k = target - size;
    std::memset(buf + at, 0, k);
    r = write_segment(ctx, i, buf, n);
    if (r != TEE_SUCCESS) return r;
    size += k;
    c->dataSize = size;
    set_meta32(gp_meta_block::data_size, size);
  }
  return TEE_SUCCESS;
}

// Entry b's segment length, giving it one of at least len bytes when unset.
uint32_t first_segment(uint32_t b, uint32_t len) {
  uint8_t *e = seg(b);
  if (gp_get32(e + gp_seg::length) == 0) {
    gp_put32(e + gp_seg::length, len > kSegmentMin ? len : kSegmentMin);
    gp_put32(e + gp_seg::offset, kGpMetaSize + (b ? meta32(gp_meta_block::attr_len) : 0));
  }
  return gp_get32(e + gp_seg::length);
}

uint32_t finish_meta(gp_object_context *ctx) {
  ctx->version += 1;
  set_meta32(gp_meta_block::version, ctx->version);
  uint32_t r = data_Protect_And_Write_Meta_Data(ctx);
  if (r != TEE_SUCCESS) ctx->version -= 1;
  return r;
}

uint32_t gpData_Write_Data(gp_object_context *ctx, const void *data, uint32_t length, gp_key_container *c) {
  if (data == nullptr || ctx == nullptr || c == nullptr || length == 0) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_object_info info{};
  uint32_t r = refresh(ctx, c, &info);
  if (r != TEE_SUCCESS) return r;
  ctx->backup = 1;
  const uint32_t b = info.attr_count ? 1 : 0;
  const uint32_t n = first_segment(b, length);
  if (b + (c->dataPosition + length) / n >= kGpSegments) {
    ctx->backup = 0;
    forget_meta();
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  auto *buf = static_cast<uint8_t *>(TEE_Malloc(n, 0));
  if (buf == nullptr) {
    ctx->backup = 0;
    forget_meta();
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  // The first file write of the call takes the backup copy: the gap's
  // zeros when there is one, else the first segment.
  if (c->dataPosition > c->dataSize) r = data_Extend_File_With_Zeroes(ctx, buf, n, b, c->dataPosition, c);
  const auto *src = static_cast<const uint8_t *>(data);
  uint32_t pos = c->dataPosition, left = length;
  for (uint32_t i = b + pos / n; r == TEE_SUCCESS && left != 0; ++i) {
    chain_entry(i, b);
    r = read_segment(ctx, i, buf, n);
    if (r != TEE_SUCCESS) break;
    uint32_t at = pos % n, k = n - at;
    if (k > left) k = left;
    std::memcpy(buf + at, src, k);
    r = write_segment(ctx, i, buf, n);
    src += k;
    pos += k;
    left -= k;
  }
  if (r == TEE_SUCCESS) {
    c->dataPosition = pos;
    if (pos > c->dataSize) c->dataSize = pos;
    set_meta32(gp_meta_block::data_size, c->dataSize);
    r = finish_meta(ctx);
  }
  if (r != TEE_SUCCESS) forget_meta();
  ctx->backup = 0;
  secure_fill(buf, 0, n);
  TEE_Free(buf);
  return r;
}

uint32_t gpData_Read_Data(gp_object_context *ctx, void *buffer, uint32_t size, uint32_t *count, gp_key_container *c) {
  *count = 0;
  gp_object_info info{};
  uint32_t r = refresh(ctx, c, &info);
  if (r != TEE_SUCCESS) return r;
  if (c->dataSize == 0 || size == 0 || c->dataPosition >= c->dataSize) return TEE_SUCCESS;
  const uint32_t b = info.attr_count ? 1 : 0;
  const uint32_t n = gp_get32(seg(b) + gp_seg::length);
  if (n == 0) return TEE_ERROR_CORRUPT_OBJECT;
  auto *buf = static_cast<uint8_t *>(TEE_Malloc(n, 0));
  if (buf == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  auto *dst = static_cast<uint8_t *>(buffer);
  for (uint32_t i = b + c->dataPosition / n; *count < size && c->dataPosition < c->dataSize; ++i) {
    if (i >= kGpSegments) {
      r = TEE_ERROR_CORRUPT_OBJECT;
      break;
    }
    r = read_segment(ctx, i, buf, n);
    if (r != TEE_SUCCESS) break;
    uint32_t at = c->dataPosition % n, k = n - at;
    if (k > size - *count) k = size - *count;
    if (k > c->dataSize - c->dataPosition) k = c->dataSize - c->dataPosition;
    std::memcpy(dst + *count, buf + at, k);
    c->dataPosition += k;
    *count += k;
  }
  secure_fill(buf, 0, n);
  TEE_Free(buf);
  return r;
}

uint32_t gpData_Trunc_Data(gp_object_context *ctx, uint32_t size, gp_key_container *c) {
  gp_object_info info{};
  uint32_t r = refresh(ctx, c, &info);
  if (r != TEE_SUCCESS || size == c->dataSize) return r;
  ctx->backup = 1;
  const uint32_t b = info.attr_count ? 1 : 0;
  const uint32_t n = first_segment(b, kSegmentMin);
  auto *buf = static_cast<uint8_t *>(TEE_Malloc(n, 0));
  if (buf == nullptr) {
    ctx->backup = 0;
    forget_meta();
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  if (size > c->dataSize) {
    r = data_Extend_File_With_Zeroes(ctx, buf, n, b, size, c);
  } else {
    // The file keeps its length; what lies past the new size is zeroed
    // before it is used again.
    set_meta32(gp_meta_block::entries_used, b + size / n + 1);
    c->dataSize = size;
  }
  if (r == TEE_SUCCESS) {
    set_meta32(gp_meta_block::data_size, c->dataSize);
    r = finish_meta(ctx);
  }
  if (r != TEE_SUCCESS) forget_meta();
  ctx->backup = 0;
  secure_fill(buf, 0, n);
  TEE_Free(buf);
  return r;
}

uint32_t gpData_Seek_Data(gp_key_container *c, int32_t offset, TEE_Whence whence) {
  uint32_t base = 0;
  if (whence == TEE_DATA_SEEK_END) {
    // The end of the object as it stands, whichever handle wrote it last.
    gp_object_info info{};
    (void)refresh(ctx_of(c), c, &info);
  }
  switch (whence) {
  case TEE_DATA_SEEK_SET:
    c->dataPosition = offset < 0 ? 0 : static_cast<uint32_t>(offset);
    return TEE_SUCCESS;
  case TEE_DATA_SEEK_CUR: base = c->dataPosition; break;
  case TEE_DATA_SEEK_END: base = c->dataSize; break;
  default: return TEE_ERROR_BAD_PARAMETERS;
  }
  if (offset >= 0) {
    uint32_t sum = base + static_cast<uint32_t>(offset);
    if (sum < base) return TEE_ERROR_OVERFLOW;
    c->dataPosition = sum;
  } else {
    uint32_t back = static_cast<uint32_t>(-(static_cast<int64_t>(offset)));
    c->dataPosition = back > base ? 0 : base - back;
  }
  return TEE_SUCCESS;
}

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
  gp_object_context *ctx = ctx_of(c);
  gpHandler_Delete_Handle(ctx);
  gpData_Delete_Object(ctx);
  gp_free_object_handle(c);
}

gp_enumerator *checked_enum(TEE_ObjectEnumHandle e) {
  if (e == nullptr || GPMemoryMgmt_verifyHandle(e) != TEE_SUCCESS) PANIC(TEE_ERROR_BAD_PARAMETERS);
  return reinterpret_cast<gp_enumerator *>(e);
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

}  // namespace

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
  uint32_t first = ctx ? gpHandler_Close_Handle(ctx) : TEE_ERROR_BAD_PARAMETERS;
  uint32_t second = gpData_Close_Object(ctx);
  gp_free_object_handle(c);
  return second != TEE_SUCCESS ? second : first;
}

uint32_t gp_enumerator_count(TEE_ObjectEnumHandle e) {
  return e ? reinterpret_cast<const gp_enumerator *>(e)->count : 0;
}

bool gp_is_persistent_handle(const void *object) {
  const gp_key_container *c = gp_container(object);
  return (c->handleFlags & TEE_HANDLE_FLAG_PERSISTENT) && ctx_of(c) != nullptr;
}

extern "C" {

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                    TEE_ObjectHandle *object) {
  koru_log(KORU_LOG_TRACE, "[%s] [%s] sID=0x%X, flags=0x%08X", "tessera", __func__, static_cast<unsigned>(storageID),
           static_cast<unsigned>(flags));
  if (object) *object = TEE_HANDLE_NULL;
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kGpMaxIdLen || (objectID == nullptr && objectIDLen != 0) || object == nullptr)
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  if (flags & ~kOpenFlags) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = alloc_handle();
  if (c == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  gp_object_context *ctx = ctx_of(c);
  set_identity(ctx, objectID, objectIDLen, flags);
  c->handleFlags = flags | kPersistentFlags;
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r == TEE_SUCCESS) {
    r = gpHandler_Open_Handle(ctx);
    if (r == TEE_ERROR_CORRUPT_OBJECT) gpData_Delete_Object(ctx);
    if (r == TEE_SUCCESS) {
      r = gpData_Open_Object(ctx, c);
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
    if (r == TEE_ERROR_ITEM_NOT_FOUND || r == TEE_ERROR_CORRUPT_OBJECT) r = TEE_SUCCESS;
  }
  bool files = false;
  if (r == TEE_SUCCESS) {
    r = gpData_Create_Object(ctx, c);
    files = true;
  }
  if (r == TEE_SUCCESS) {
    r = gpHandler_Create_Handle(ctx);
    if (r == TEE_SUCCESS && initialDataLen != 0) {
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
  c->dataPosition = 0;
  *object = reinterpret_cast<TEE_ObjectHandle>(c);
  return TEE_SUCCESS;
}

TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object) {
  if (object == nullptr) return TEE_SUCCESS;
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE_META)) PANIC(TEE_ERROR_ACCESS_DENIED);
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpHandler_Delete_Handle(ctx);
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
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_READ)) PANIC(TEE_ERROR_ACCESS_DENIED);
  *count = 0;
  if (size == 0) return TEE_SUCCESS;
  uint32_t r = gpData_Read_Data(ctx_of(c), buffer, size, count, c);
  if (r == TEE_ERROR_CORRUPT_OBJECT) {
    // Nothing of a refused object reaches the caller.
    secure_fill(buffer, 0, size);
    *count = 0;
    drop_corrupt(c);
  }
  return r;
}

TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size) {
  if (object == nullptr || static_cast<int32_t>(size) < 0 || (buffer == nullptr && size != 0))
    PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = checked(object);
  if (!(c->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE)) PANIC(TEE_ERROR_ACCESS_DENIED);
  if (static_cast<uint64_t>(c->dataPosition) + size > 0xFFFFFFFFull) return TEE_ERROR_OVERFLOW;
  if (size == 0) return TEE_SUCCESS;
  gp_object_context *ctx = ctx_of(c);
  uint32_t r = gpData_Write_Data(ctx, buffer, size, c);
  if (r == TEE_SUCCESS) r = gpHandler_Update_Handle(ctx);
  if (r == TEE_ERROR_CORRUPT_OBJECT) drop_corrupt(c);
  return r;
}

TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size) {
  if (object == nullptr) PANIC(TEE_ERROR_BAD_PARAMETERS);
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
  if (r != TEE_SUCCESS) forget_index();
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
  e->tag = 0;
  TEE_Free(e);
}

void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator) {
  if (enumerator == nullptr) {
    koru_log(KORU_LOG_ERROR, "[%s] enumerator is NULL", __func__);
    return;
  }
  gp_enumerator *e = checked_enum(enumerator);
  e->started = 0;
  e->started_word = 0;
  e->position = 0;
  e->count = 0;
}

TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator, uint32_t storageID) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  gp_enumerator *e = checked_enum(enumerator);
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
  if (!e->started) return TEE_ERROR_ITEM_NOT_FOUND;
  return gpIndex_Get_Enum_Entry(e, objectInfo, objectID, objectIDLen);
}

}  // extern "C"
