// The storage context of a trusted application: made at GPAppLib_init with
// its two caches, wiped and freed at the application's shutdown.
#include <cstring>

#include "gp_store.h"

// Sizes the index cache, one of two heap buffers owned by the storage context that gpCommon_Init
// hangs on the thread record. gp_storage_shutdown finds the context through the same record and
// releases it with both buffers. Three files, for example, need 3 x 25 + 88 = 163 bytes; without
// properties only the 88-byte header remains.
uint32_t gp_index_file_size() {
  const ta_properties *p = tessera_record()->props;
  uint32_t files = p ? p->TA_MAX_STORAGE_FILES : 0;
  return files * kGpIndexEntrySize + kGpIndexHeader;
}

// Also resets: a buffer that already exists is kept, but its bytes and its name are cleared
// together, so no name outlives its contents.
uint32_t gpIndex_Allocate_Index_Cache(gp_storage_context *s) {
  if (s == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  if (s->index_cache == nullptr) s->index_cache = static_cast<uint8_t *>(TEE_Malloc(gp_index_file_size(), 0));
  if (s->index_cache == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(s->index_cache, 0, gp_index_file_size());
  std::memset(s->index_cache_name, 0, sizeof s->index_cache_name);
  return TEE_SUCCESS;
}

uint32_t gpData_Allocate_MetaData_Cache(gp_storage_context *s) {
  if (s == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  if (s->meta_cache == nullptr) s->meta_cache = static_cast<uint8_t *>(TEE_Malloc(kGpMetaSize, 0));
  if (s->meta_cache == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(s->meta_cache, 0, kGpMetaSize);
  std::memset(s->meta_cache_name, 0, sizeof s->meta_cache_name);
  return TEE_SUCCESS;
}

extern "C" uint32_t gpCommon_Init(void) {
  tessera_thread_record *t = tessera_record();
  if (t->gp_storage != nullptr) return TEE_SUCCESS;
  auto *s = static_cast<gp_storage_context *>(TEE_Malloc(sizeof(gp_storage_context), 0));
  if (s == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(s, 0, sizeof *s);
  s->version.rpmb_in_use = 1;
  // The record must point to the zeroed context before the caches are allocated, because
  // gp_storage_shutdown finds it there when an allocation fails and skips the cache pointers that
  // are still null.
  t->gp_storage = s;
  uint32_t r = gpIndex_Allocate_Index_Cache(s);
  if (r == TEE_SUCCESS) r = gpData_Allocate_MetaData_Cache(s);
  if (r != TEE_SUCCESS) gp_storage_shutdown();
  return r;
}

extern "C" void gp_storage_shutdown(void) {
  tessera_thread_record *t = tessera_record();
  auto *s = static_cast<gp_storage_context *>(t->gp_storage);
  if (s == nullptr) return;
  // The meta cache held a block of the application's objects; the context
  // holds the storage keys.
  if (s->meta_cache) {
    secure_fill(s->meta_cache, 0, kGpMetaSize);
    TEE_Free(s->meta_cache);
  }
  if (s->index_cache) TEE_Free(s->index_cache);
  // Wiped last, since the cache pointers above are read from this memory.
  secure_fill(s, 0, sizeof *s);
  TEE_Free(s);
  // A null record lets a second shutdown return at once and a later gpCommon_Init build a new
  // context.
  t->gp_storage = nullptr;
}

void gp_object_context_free(gp_object_context *ctx) {
  if (ctx == nullptr) return;
  secure_fill(ctx->cipher_key, 0, sizeof ctx->cipher_key);
  secure_fill(ctx->hmac_key, 0, sizeof ctx->hmac_key);
  ctx->keys_copied = 0;
  TEE_Free(ctx);
}
