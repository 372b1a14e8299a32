// Plug-in data of keys. The only plug-in known is the secure-processor one,
// and this system has no such processor: its keys can travel through key
// blobs but are never generated or used for signing here.
#include <cstring>

#include "koru_utils.h"
#include "lbx_alg.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// These are byte positions in the serialized blob. The two plug-in fields take 4 bytes each, 355
// to 358 and 359 to 362, and so lie before the key material.
constexpr uint32_t k_blob_key_material_offset = 395;
constexpr uint32_t k_blob_plugin_offset_field = 355;
constexpr uint32_t k_blob_plugin_length_field = 359;
// Lies beyond the 8 bytes that plugin_kind checks for, so the data length has to be tested before
// this byte is read.
constexpr uint32_t k_spu_enabled_byte = 12;

// Reads the first 8 bytes as a little-endian number, starting from byte 7 so that byte 0 ends up
// lowest: 01 followed by seven zero bytes gives 1. Null or short data gives 0 without being read.
uint64_t plugin_kind(const uint8_t *data, uint32_t len) {
  if (data == nullptr || len < 8) return 0;
  uint64_t kind = 0;
  for (int i = 7; i >= 0; i--) kind = (kind << 8) | data[i];
  return kind;
}

// Writes byte by byte, independent of host byte order and alignment: 432 becomes B0 01 00 00.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Never set in this system: no secure processor shares a buffer with us.
uint64_t g_spu_shared_address = 0;
uint32_t g_spu_shared_length = 0;

}  // namespace

// Size, kind and a nonzero enabled byte must all match. The size test comes first because the
// later ones index into the data.
uint8_t lbx_is_spu_key(const lbx_operation *key) {
  if (key == nullptr) return 0;
  const lbx_keyblob &kb = key->keyblob;
  return kb.pluginData != nullptr && kb.pluginDataLen == LBX_SPU_PLUGIN_DATA_SIZE &&
                 plugin_kind(kb.pluginData, kb.pluginDataLen) == LBX_SPU_PLUGIN_KIND &&
                 kb.pluginData[k_spu_enabled_byte] != 0
             ? 1
             : 0;
}

int32_t generateKeySpu(lbx_operation *) { return LBX_SPU_NOT_OFFERED; }

// Produces nothing, and zeroes the length so that the caller sees an empty signature.
int32_t spu_sign(lbx_operation *, const uint8_t *, uint32_t, uint8_t *, uint32_t *signature_length) {
  if (signature_length != nullptr) *signature_length = 0;
  return LBX_SPU_NOT_OFFERED;
}

uint64_t spu_shared_buffer_address(void) { return g_spu_shared_address; }
uint32_t spu_shared_buffer_length(void) { return g_spu_shared_length; }

// Only data of the secure-processor kind is wiped and freed; other data stays with the key, still
// with a result of 0. The enabled byte plays no part, so a disabled key is released too.
int32_t spu_plugin_release(lbx_operation *key) {
  if (key == nullptr) return 0;
  lbx_keyblob &kb = key->keyblob;
  if (plugin_kind(kb.pluginData, kb.pluginDataLen) != LBX_SPU_PLUGIN_KIND) return 0;
  secure_fill(kb.pluginData, 0, kb.pluginDataLen);
  koru_free(kb.pluginData);
  kb.pluginData = nullptr;
  kb.pluginDataLen = 0;
  return 0;
}

int32_t spu_plugin_deserialize(const uint8_t *source, uint32_t length, lbx_operation *key) {
  if (source == nullptr || key == nullptr || length != LBX_SPU_PLUGIN_DATA_SIZE) return LBX_ERR_INVALID_KEY_BLOB;
  uint8_t *copy = static_cast<uint8_t *>(koru_malloc(LBX_SPU_PLUGIN_DATA_SIZE));
  if (copy == nullptr) {
    koru_log(KORU_LOG_ERROR, "%s:%d", "spu_plugin_deserialize", LBX_ERR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  }
  // The new copy is complete before the old data is freed, so a failed allocation leaves the key's
  // existing data in place.
  std::memcpy(copy, source, LBX_SPU_PLUGIN_DATA_SIZE);
  lbx_keyblob &kb = key->keyblob;
  if (kb.pluginData != nullptr) {
    secure_fill(kb.pluginData, 0, kb.pluginDataLen);
    koru_free(kb.pluginData);
  }
  kb.pluginData = copy;
  kb.pluginDataLen = LBX_SPU_PLUGIN_DATA_SIZE;
  return 0;
}

// Appends the plug-in data after the key material, which must already end at 395 plus its size.
// Room is counted from that end, and so is the added length, gap included.
int32_t spu_plugin_serialize(uint8_t *blob, lbx_operation *key, uint32_t room, uint32_t *added) {
  if (blob == nullptr || key == nullptr || added == nullptr) return LBX_ERR_INVALID_ARGUMENT;
  const lbx_keyblob &kb = key->keyblob;
  uint32_t end = k_blob_key_material_offset + kb.keyMaterial.key_material_size;
  // Rounds up to a multiple of 8: a 32-byte key ends at 427, so the data starts at 432 after a gap
  // of 5.
  uint32_t offset = (end + 7u) & ~7u;
  // The alignment gap counts against the room as well as the data.
  uint32_t need = offset - end + kb.pluginDataLen;
  if (need > room) {
    koru_log(KORU_LOG_ERROR, "%s: rsplen less than required length rsplen: %u required_len: %u",
             "spu_plugin_serialize", static_cast<unsigned>(room), static_cast<unsigned>(need));
    return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
  }
  // Clears the gap so that old buffer contents do not end up in the blob.
  std::memset(blob + end, 0, offset - end);
  std::memcpy(blob + offset, kb.pluginData, kb.pluginDataLen);
  // Records the rounded offset from the start of the blob, so a reader need not repeat the
  // rounding.
  put_le32(blob + k_blob_plugin_offset_field, offset);
  put_le32(blob + k_blob_plugin_length_field, kb.pluginDataLen);
  *added = need;
  return 0;
}

void spu_plugin_cleanup(lbx_operation *) {}

uint8_t plugin2_is_key(const lbx_operation *) { return 0; }
// Leaves the blob and the added count untouched, so the caller must check the result before using
// either.
int32_t plugin2_serialize(uint8_t *, lbx_operation *, uint32_t, uint32_t *) { return LBX_PLUGIN_NOT_IMPLEMENTED; }
int32_t plugin2_deserialize(const uint8_t *, uint32_t, lbx_operation *) { return LBX_PLUGIN_NOT_IMPLEMENTED; }
void plugin2_release(lbx_operation *) {}
