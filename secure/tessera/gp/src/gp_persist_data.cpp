// An object file's contents (gpData_*): its data segments as the meta block
// chains them, read, written, truncated and sought, and the file deleted.
#include "gp_persist_internal.h"

#include <cstring>

namespace gp_persist_impl {

namespace {

// The least length given to an object's first data segment, so that small first writes do not fix
// a tiny segment size for the whole object.
constexpr uint32_t kSegmentMin = 4096;

}  // namespace

// The helpers below edit the cached meta block in place before it is written. After a failure
// those edits match nothing stored, so the name is blanked to keep the block from being taken for
// the object's current one.
void forget_meta() {
  gp_storage_context *s = gp_storage();
  if (s) std::memset(s->meta_cache_name, 0, sizeof s->meta_cache_name);
}

// ---- object files ----
uint32_t file_path(gp_object_context *ctx, const char *name, uint32_t copy, char *out) {
  return gp_file_path_copy(ctx, name, copy, out, kGpBakPathBuf);
}

uint32_t gpData_Delete_Object(gp_object_context *ctx) {
  char path[kGpBakPathBuf];
  // Done before the removal, so the cached meta block does not outlive the file even if a later
  // step fails.
  forget_meta();
  uint32_t r = file_path(ctx, ctx->file_name, 0, path);
  if (r != TEE_SUCCESS) return r;
  r = gpFileIO_Remove_File(ctx, path);
  // A file that is already gone counts as deleted, which lets cleanup paths call this without
  // knowing how much was created. The second copy is still looked for afterwards.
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
namespace {

// The handle's view of the object from a verified meta block: other
// handles of the same object may have written since.
uint32_t refresh(gp_object_context *ctx, gp_key_container *c, gp_object_info *info) {
  uint32_t r = gpIndex_Get_Entry(ctx);
  // The handle is open, so its object should be in the index; a missing entry is therefore treated
  // as corruption, and the public calls then drop the handle.
  if (r == TEE_ERROR_ITEM_NOT_FOUND) r = TEE_ERROR_CORRUPT_OBJECT;
  if (r == TEE_SUCCESS) r = data_Read_And_Verify_Meta_Data(ctx, info);
  // Only the size is taken over. The handle's position is its own and may now lie beyond the end
  // if another handle shortened the object.
  if (r == TEE_SUCCESS) c->dataSize = info->data_size;
  return r;
}

uint8_t *seg(uint32_t i) { return gp_segment_entry(gp_storage()->meta_cache, i); }
uint32_t meta32(uint32_t off) { return gp_get32(gp_storage()->meta_cache + off); }
void set_meta32(uint32_t off, uint32_t v) { gp_put32(gp_storage()->meta_cache + off, v); }

// Entry i takes the length of entry i - 1 and the offset where it ends.
void chain_entry(uint32_t i, uint32_t b) {
  // Entry b is set by first_segment and has no data entry before it. An entry that already has a
  // length is kept. If entry 1 has length 4096 and offset X, an unset entry 2 gets 4096 and X +
  // 4096. Entries must be visited in ascending order, as each relies on the one before.
  if (i == b || gp_get32(seg(i) + gp_seg::length) != 0) return;
  uint32_t len = gp_get32(seg(i - 1) + gp_seg::length);
  gp_put32(seg(i) + gp_seg::length, len);
  gp_put32(seg(i) + gp_seg::offset, gp_get32(seg(i - 1) + gp_seg::offset) + len);
}

uint32_t read_segment(gp_object_context *ctx, uint32_t i, uint8_t *buf, uint32_t n) {
  // The buffer is reused from segment to segment, so it is cleared to keep bytes of the previous
  // one from showing through.
  std::memset(buf, 0, n);
  return data_Read_And_Verify_Segment(ctx, i, buf, n);
}

uint32_t write_segment(gp_object_context *ctx, uint32_t i, uint8_t *buf, uint32_t n) {
  uint32_t r = data_Protect_And_Write_Segment(ctx, i, buf, n);
  // entries_used only grows here: writing entry 3 raises it to 4, and rewriting entry 1 leaves it
  // alone. Clearing backup afterwards, even on failure, limits the backup to the first segment
  // write of a call.
  if (r == TEE_SUCCESS && meta32(gp_meta_block::entries_used) < i + 1) set_meta32(gp_meta_block::entries_used, i + 1);
  ctx->backup = 0;
  return r;
}

uint32_t data_Extend_File_With_Zeroes(gp_object_context *ctx, uint8_t *buf, uint32_t n, uint32_t b, uint32_t target,
                                      gp_key_container *c) {
  // Tests the entry that byte target itself falls in, so the loop's index stays inside the segment
  // table.
  if (b + target / n >= kGpSegments) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t size = c->dataSize;
  for (uint32_t i = b + size / n; size < target; ++i) {
    chain_entry(i, b);
    uint32_t r = read_segment(ctx, i, buf, n);
    if (r != TEE_SUCCESS) return r;
    // Each pass fills up to the segment's end or to target. With n 4096, b 0, size 5000 and target
    // 10000, entry 1 is zeroed from 904 for 3192 bytes, giving 8192, then entry 2 from 0 for 1808
    // bytes.
    uint32_t at = size % n, k = n - at;
    if (k > target - size) k = target - size;
    // The clearing is needed even in a segment that exists already: a truncate leaves old bytes
    // past the end, and they would reappear as data.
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
  // A length once set is returned whatever len is, because positions are turned into entries by
  // dividing by it. When unset, a first write of 100 bytes gives 4096 and one of 10000 gives
  // 10000. The data begins after the meta block and, when b is 1, after the attributes.
  if (gp_get32(e + gp_seg::length) == 0) {
    gp_put32(e + gp_seg::length, len > kSegmentMin ? len : kSegmentMin);
    gp_put32(e + gp_seg::offset, kGpMetaSize + (b ? meta32(gp_meta_block::attr_len) : 0));
  }
  return gp_get32(e + gp_seg::length);
}

}  // namespace

uint32_t finish_meta(gp_object_context *ctx) {
  // The version is raised first because the block being written must carry it. A failed write
  // takes it back in the context but not in the cached block, which is why callers then call
  // forget_meta.
  ctx->version += 1;
  set_meta32(gp_meta_block::version, ctx->version);
  uint32_t r = data_Protect_And_Write_Meta_Data(ctx);
  if (r != TEE_SUCCESS) ctx->version -= 1;
  return r;
}

uint32_t gpData_Write_Data(gp_object_context *ctx, const void *data, uint32_t length, gp_key_container *c) {
  // A length of 0 panics here, so callers filter empty writes out beforehand.
  if (data == nullptr || ctx == nullptr || c == nullptr || length == 0) PANIC(TEE_ERROR_BAD_PARAMETERS);
  gp_object_info info{};
  uint32_t r = refresh(ctx, c, &info);
  if (r != TEE_SUCCESS) return r;
  ctx->backup = 1;
  const uint32_t b = info.attr_count ? 1 : 0;
  const uint32_t n = first_segment(b, length);
  // Refuses a write that would run past the segment table before anything is stored. first_segment
  // may have changed the cached block by then, so it is forgotten. The sum relies on callers
  // having ruled out 32-bit overflow.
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
  // Progress is kept in locals, so a segment that fails leaves the handle's position where it was.
  uint32_t pos = c->dataPosition, left = length;
  for (uint32_t i = b + pos / n; r == TEE_SUCCESS && left != 0; ++i) {
    chain_entry(i, b);
    // Reading before writing keeps the bytes around the new ones. With n 4096 and b 1, 4000 bytes
    // at position 5000 replace 3192 bytes of entry 2 from 904 on, then the first 808 bytes of
    // entry 3.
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
    // Overwriting inside the object does not shorten it; the size grows only when the write ends
    // beyond it.
    if (pos > c->dataSize) c->dataSize = pos;
    set_meta32(gp_meta_block::data_size, c->dataSize);
    r = finish_meta(ctx);
  }
  if (r != TEE_SUCCESS) forget_meta();
  ctx->backup = 0;
  // The buffer held object contents, so it is wiped before it goes back to the heap, on failure
  // too.
  secure_fill(buf, 0, n);
  TEE_Free(buf);
  return r;
}

uint32_t gpData_Read_Data(gp_object_context *ctx, void *buffer, uint32_t size, uint32_t *count, gp_key_container *c) {
  *count = 0;
  gp_object_info info{};
  uint32_t r = refresh(ctx, c, &info);
  if (r != TEE_SUCCESS) return r;
  // Reading at or past the end is a success with a count of 0.
  if (c->dataSize == 0 || size == 0 || c->dataPosition >= c->dataSize) return TEE_SUCCESS;
  const uint32_t b = info.attr_count ? 1 : 0;
  const uint32_t n = gp_get32(seg(b) + gp_seg::length);
  // Data without a segment length contradicts itself, and n is used as a divisor below.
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
    // k is the least of what is left in the segment, the request and the object. With n 4096, size
    // 5000 and position 4000, a request for 2000 copies 96 bytes, then 904, and reports 1000.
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
  // An unchanged size returns before anything is written, so the version stays the same.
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
    // Shrinking rewrites no segment; just the meta block records it. With n 4096 and b 0, size
    // 5000 leaves 2 entries in use. The position is not moved, so it may lie past the new end: a
    // read there returns 0 bytes and a write first fills the gap with zeros.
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
  // The refresh result is ignored: if it fails, the seek goes by the size the handle last knew.
  if (whence == TEE_DATA_SEEK_END) {
    // The end of the object as it stands, whichever handle wrote it last.
    gp_object_info info{};
    (void)refresh(ctx_of(c), c, &info);
  }
  switch (whence) {
  case TEE_DATA_SEEK_SET:
    // A negative offset from the start is held at 0 and is not an error.
    c->dataPosition = offset < 0 ? 0 : static_cast<uint32_t>(offset);
    return TEE_SUCCESS;
  case TEE_DATA_SEEK_CUR: base = c->dataPosition; break;
  case TEE_DATA_SEEK_END: base = c->dataSize; break;
  default: return TEE_ERROR_BAD_PARAMETERS;
  }
  if (offset >= 0) {
    uint32_t sum = base + static_cast<uint32_t>(offset);
    // An unsigned sum that wrapped is smaller than its base: 0xFFFFFFF0 plus 0x20 gives 0x10. The
    // position is left unchanged then. Going past the end of the data is allowed.
    if (sum < base) return TEE_ERROR_OVERFLOW;
    c->dataPosition = sum;
  } else {
    // Negated in 64 bits because the magnitude of the lowest int32_t, 0x80000000, does not fit in
    // 32 signed bits. From base 100, -30 gives 70 and -150 stops at 0.
    uint32_t back = static_cast<uint32_t>(-(static_cast<int64_t>(offset)));
    c->dataPosition = back > base ? 0 : base - back;
  }
  return TEE_SUCCESS;
}

}  // namespace gp_persist_impl
