// Where the GP store's files of an application live and how they are
// named: the application's directory name, object file names, paths, and
// the order and search of the index entries.
#include <cstdlib>
#include <cstring>

#include "gp_store.h"
#include "koru_sw.h"

const char kGpLegacyRoot[] = "/persist/data/";
// Index 63 is '-' and not the '/' of standard Base64, so a generated name never contains a path
// separator. Stored files are found by names spelt with this table, so a changed order would lose
// them.
const char kGpAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
const char kVTableName[] = "vTable";

namespace {

constexpr uint32_t kAppIdSize = 32;
constexpr uint32_t kAltFuse = 23;

// Base64 in the store's alphabet, '_' as the pad; out holds 4 per 3 bytes.
uint32_t encode_name(const uint8_t *in, uint32_t n, char *out) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t b0 = in[i], b1 = i + 1 < n ? in[i + 1] : 0, b2 = i + 2 < n ? in[i + 2] : 0;
    out[o++] = kGpAlphabet[b0 >> 2];
    out[o++] = kGpAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    // Missing input bytes count as zero and their places become '_'. A two-byte tail of FF 00
    // gives the indices 63, 48 and 0, hence "-wA_".
    out[o++] = i + 1 < n ? kGpAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '_';
    out[o++] = i + 2 < n ? kGpAlphabet[b2 & 63] : '_';
  }
  out[o] = 0;
  return o;
}

}  // namespace

// Does its work once per context. The 32-byte application ID becomes 44 characters: eleven groups
// of three bytes, the last one a byte short.
uint32_t gpCommon_Init_App_Info(gp_object_context *ctx) {
  if (ctx == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  if (ctx->app_info_ready) return TEE_SUCCESS;
  uint8_t id[kAppIdSize] = {};
  if (koru_get_tz_app_id(id, sizeof id) != 0) return TEE_ERROR_GENERIC;
  char name[kGpDirNameSize + 4] = {};
  uint32_t n = encode_name(id, sizeof id, name);
  uint8_t blown = 0;
  if (koru_is_sw_fuse_blown(kAltFuse, &blown, 1) != 0) return TEE_ERROR_GENERIC;
  // With the fuse blown the application gets a directory of its own name plus a suffix; 44 + 3 + 1
  // = 48 bytes must then fit.
  if (blown) {
    if (n + 3 + 1 > kGpDirNameSize) return TEE_ERROR_GENERIC;
    std::memcpy(name + n, "Alt", 4);
  }
  std::memset(ctx->dir_name, 0, sizeof ctx->dir_name);
  std::memset(ctx->index_dir_name, 0, sizeof ctx->index_dir_name);
  koru_strlcpy(ctx->dir_name, name, sizeof ctx->dir_name);
  // The index file bears the directory's own name, so its path ends in that name twice, with a '/'
  // between.
  koru_strlcpy(ctx->index_dir_name, name, sizeof ctx->index_dir_name);
  const ta_properties *p = tessera_record()->props;
  ctx->no_persist = p && p->ta_filesNoPersist ? 1 : 0;
  ctx->app_info_ready = 1;
  return TEE_SUCCESS;
}

// The name is not random: the same identifier gives the same 20 characters, which is how an object
// is found again. Each SHA-1 byte gives its low six bits, so 0x41 & 63 = 1 becomes 'B'.
uint32_t gpCommon_Gen_Random_Filename(const void *id, uint32_t id_len, char *out, uint32_t out_size) {
  if (out == nullptr || out_size != kGpFileNameSize || (id == nullptr && id_len != 0)) return TEE_ERROR_GENERIC;
  uint8_t digest[20] = {};
  uint32_t h = 0;
  koru_sw_buf data{const_cast<void *>(id), id_len}, d{digest, sizeof digest};
  koru_sw_buf_list list{&d, 1};
  uint32_t r = koru_SW_Hash_Init(&h, KORU_SW_SHA1);
  if (r == KORU_SW_OK && id_len != 0) r = koru_SW_Hash_Update(h, &data, 1);
  if (r == KORU_SW_OK) r = koru_SW_Hash_Final(h, &list);
  if (h) koru_SW_Hash_Deinit(&h);
  if (r != KORU_SW_OK) return TEE_ERROR_GENERIC;
  for (uint32_t i = 0; i < 20; ++i) out[i] = kGpAlphabet[digest[i] & 63];
  out[20] = 0;
  return TEE_SUCCESS;
}

uint32_t gpCommon_Get_File_Path(gp_object_context *ctx, const char *name, char *out, uint32_t out_size) {
  if (ctx == nullptr || name == nullptr || out == nullptr || out_size == 0) return TEE_ERROR_BAD_PARAMETERS;
  std::memset(out, 0, out_size);
  gp_storage_context *s = gp_storage();
  if (s == nullptr) return TEE_ERROR_BAD_STATE;
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r != TEE_SUCCESS) return r;
  r = gp_listener_probe(s);
  if (r != TEE_SUCCESS) return r;
  // The whole path with its terminator must fit: a path cut short would
  // name another file.
  uint32_t name_len = static_cast<uint32_t>(strnlen(name, out_size));
  uint32_t need = static_cast<uint32_t>(strnlen(ctx->dir_name, kGpDirNameSize)) + name_len + 1 +
                  (s->legacy ? static_cast<uint32_t>(sizeof kGpLegacyRoot - 1) : 0);
  // A legacy path of 14 + 44 + 1 + 20 = 79 characters needs a buffer of at least 80: at need ==
  // out_size there is no room for the terminator.
  if (need >= out_size) return TEE_ERROR_BAD_PARAMETERS;
  if (s->legacy) {
    // This also steers the context's file calls to group 0 through groups_of, so the path must be
    // built before the file is accessed.
    ctx->legacy = 1;
    koru_strlcpy(out, kGpLegacyRoot, out_size);
  }
  koru_strlcat(out, ctx->dir_name, out_size);
  koru_strlcat(out, "/", out_size);
  koru_strlcat(out, name, out_size);
  return TEE_SUCCESS;
}

// A copy of 0 means the file itself, any other value its ".bak". The main path is held to
// kGpPathBuf even in a larger buffer; only the suffix may use the rest.
uint32_t gp_file_path_copy(gp_object_context *ctx, const char *name, uint32_t copy, char *out, uint32_t out_size) {
  uint32_t r = gpCommon_Get_File_Path(ctx, name, out, out_size < kGpPathBuf ? out_size : kGpPathBuf);
  if (r != TEE_SUCCESS || copy == 0) return r;
  if (strnlen(out, out_size) + 4 >= out_size) return TEE_ERROR_BAD_PARAMETERS;
  koru_strlcat(out, ".bak", out_size);
  return TEE_SUCCESS;
}

// The arguments are swapped, which sorts in descending order: zeroed entries have an empty name
// and land behind the used ones.
int32_t gp_index_compare(const void *a, const void *b) {
  return std::strncmp(static_cast<const char *>(b) + gp_index_file::entry_name,
                      static_cast<const char *>(a) + gp_index_file::entry_name, 20);
}

// Sorts all TA_MAX_STORAGE_FILES slots, not just the used ones. Entries may move, so a position
// found earlier no longer holds afterwards.
void gp_index_sort(uint8_t *index) {
  const ta_properties *p = tessera_record()->props;
  uint32_t files = p ? p->TA_MAX_STORAGE_FILES : 0;
  std::qsort(index + gp_index_file::entries, files, kGpIndexEntrySize,
             [](const void *a, const void *b) { return static_cast<int>(gp_index_compare(a, b)); });
}

// Returns a position or a TEE error in the same uint32_t, so callers must tell the two apart. The
// index must be sorted by gp_index_sort. When no entry matches, name_out still holds the generated
// name.
uint32_t index_File_Binary_Search(gp_object_context *ctx, const void *id, uint32_t id_len, char *name_out) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || name_out == nullptr || s == nullptr || s->index_cache == nullptr || id_len > kGpMaxIdLen)
    return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = gpCommon_Gen_Random_Filename(id, id_len, name_out, kGpFileNameSize);
  if (r != TEE_SUCCESS) return r;
  const ta_properties *p = tessera_record()->props;
  uint32_t files = p ? p->TA_MAX_STORAGE_FILES : 0;
  uint32_t count = gp_get32(s->index_cache + gp_index_file::count);
  if (count > files) count = files;
  int32_t low = 0, high = static_cast<int32_t>(count) - 1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    const char *entry = reinterpret_cast<const char *>(gp_index_entry(s->index_cache, static_cast<uint32_t>(mid)));
    int c = std::strncmp(name_out, entry + gp_index_file::entry_name, 21);
    if (c == 0) return static_cast<uint32_t>(mid);
    // In descending order a smaller name lies towards the end.
    if (c < 0) low = mid + 1;
    else high = mid - 1;
  }
  return TEE_ERROR_ITEM_NOT_FOUND;
}

void gp_index_entry_fill(const gp_object_context *ctx, uint8_t *entry) {
  std::memset(entry, 0, kGpIndexEntrySize);
  std::memcpy(entry + gp_index_file::entry_name, ctx->file_name, kGpFileNameSize);
  entry[gp_index_file::entry_name + 20] = 0;
  gp_put32(entry + gp_index_file::entry_version, ctx->version);
}
