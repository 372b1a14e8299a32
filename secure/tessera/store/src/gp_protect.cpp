// Protection of the GP store's files: the application's two device-bound
// keys, segment encryption under a fresh IV, SHA-256 digests of what is
// stored, HMAC-SHA-256 tags on meta blocks and the index, and the readers
// that fall back to a file's ".bak" copy when the file fails its checks.
#include <cstring>

#include "gp_store.h"
#include "koru_sw.h"

namespace {

// Fixed phrases of the two key derivations (lengths 33, 35, 31 and 33).
constexpr char kCipherLabel[] = "tessera gp storage encryption key";
// The phrases enter the key derivation: a change of one character gives other keys, and files
// already stored no longer verify or decrypt.
constexpr char kCipherContext[] = "segments and attributes of objects.";
constexpr char kHmacLabel[] = "tessera gp storage tag key, v1.";
constexpr char kHmacContext[] = "index, meta blocks and the vTable";
static_assert(sizeof kCipherLabel - 1 == 33 && sizeof kCipherContext - 1 == 35);
static_assert(sizeof kHmacLabel - 1 == 31 && sizeof kHmacContext - 1 == 33);

constexpr uint32_t kCipherAes256 = 1, kParamKey = 0, kParamIv = 1, kParamMode = 2, kModeCtr = 2;
constexpr uint32_t kHmacSha256 = 2;

// A null ctx selects the shared keys. They exist only after crypto_Generate_Keys has succeeded,
// which also refuses a missing storage context; the gpCrypto_ functions call it before they use a
// key.
const uint8_t *cipher_key(const gp_object_context *ctx) {
  return ctx ? ctx->cipher_key : gp_storage()->cipher_key;
}
const uint8_t *hmac_key(const gp_object_context *ctx) { return ctx ? ctx->hmac_key : gp_storage()->hmac_key; }

// Works in place. Counter mode keeps the length and needs no padding, so an output of any other
// length is an error even if the cipher reported success.
uint32_t crypt(const gp_object_context *ctx, bool encrypt, void *data, uint32_t length, const void *iv) {
  koru_cipher_ctx *c = nullptr;
  if (koru_cipher_init(kCipherAes256, &c) != 0) return TEE_ERROR_GENERIC;
  uint32_t mode = kModeCtr, out_len = length;
  int32_t r = koru_cipher_set_param(c, kParamIv, iv, kGpIvSize);
  if (r == 0) r = koru_cipher_set_param(c, kParamKey, cipher_key(ctx), kGpKeySize);
  if (r == 0) r = koru_cipher_set_param(c, kParamMode, &mode, sizeof mode);
  if (r == 0)
    r = encrypt ? koru_cipher_encrypt(c, data, length, data, &out_len)
                : koru_cipher_decrypt(c, data, length, data, &out_len);
  koru_cipher_free_ctx(c);
  return r == 0 && out_len == length ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

uint32_t crypto_Encrypt(gp_object_context *ctx, void *data, uint32_t length, const void *iv) {
  if (data == nullptr || length == 0) return TEE_ERROR_BAD_PARAMETERS;
  return crypt(ctx, true, data, length, iv);
}

uint32_t crypto_Hash(const void *data, uint32_t length, void *out, uint32_t size) {
  if (size != kGpDigestSize || data == nullptr || length == 0) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t h = 0;
  koru_sw_buf in{const_cast<void *>(data), length}, d{out, size};
  koru_sw_buf_list list{&d, 1};
  uint32_t r = koru_SW_Hash_Init(&h, KORU_SW_SHA256);
  if (r == KORU_SW_OK) r = koru_SW_Hash_Update(h, &in, 1);
  if (r == KORU_SW_OK) r = koru_SW_Hash_Final(h, &list);
  if (h) koru_SW_Hash_Deinit(&h);
  return r == KORU_SW_OK ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

// Unlike crypto_Hash this is keyed, so the value cannot be made without the device-bound key. A
// plain digest can be computed by anyone, which is why segment digests are kept inside the tagged
// meta block.
uint32_t crypto_Hmac(const gp_object_context *ctx, const void *data, uint32_t length, void *out, uint32_t size) {
  if (size != kGpDigestSize || data == nullptr || length == 0) return TEE_ERROR_BAD_PARAMETERS;
  return koru_hmac(kHmacSha256, data, length, hmac_key(ctx), kGpKeySize, out) == 0 ? TEE_SUCCESS
                                                                                     : TEE_ERROR_GENERIC;
}

// The object file's path, or its ".bak" copy's.
uint32_t object_path(gp_object_context *ctx, uint32_t copy, char *path) {
  return gp_file_path_copy(ctx, ctx->file_name, copy, path, kGpBakPathBuf);
}

// Clears the name alone. The block's bytes stay, and data_Read_And_Verify_Segment uses them to
// check the backup copy after the main file has failed.
void forget_meta(gp_storage_context *s) { std::memset(s->meta_cache_name, 0, sizeof s->meta_cache_name); }

// The two results that send a reader to the ".bak" copy. Errors of transport, memory or keys say
// nothing about the file's content and are returned as they are.
bool recoverable(uint32_t r) { return r == TEE_ERROR_CORRUPT_OBJECT || r == TEE_ERROR_ITEM_NOT_FOUND; }

void fill_info(const uint8_t *meta, gp_object_info *info) {
  if (info == nullptr) return;
  info->data_size = gp_get32(meta + gp_meta_block::data_size);
  info->object_size = gp_get32(meta + gp_meta_block::object_size);
  info->max_object_size = gp_get32(meta + gp_meta_block::max_object_size);
  info->object_type = gp_get32(meta + gp_meta_block::object_type);
  info->object_usage = gp_get32(meta + gp_meta_block::object_usage);
  info->reserved = gp_get32(meta + gp_meta_block::reserved);
  info->attr_count = gp_get32(meta + gp_meta_block::attr_count);
  info->attr_slots = gp_get32(meta + gp_meta_block::attr_slots);
}

// The first test keeps a forgotten cache from matching a context whose file name is still empty.
bool cache_names(const gp_storage_context *s, const gp_object_context *ctx) {
  return s->meta_cache_name[0] != 0 && std::strncmp(s->meta_cache_name, ctx->file_name, kGpFileNameSize) == 0;
}

}  // namespace

uint32_t crypto_Generate_Keys(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (s == nullptr) return TEE_ERROR_GENERIC;
  if (!s->keys_ready) {
    if (koru_kdf(nullptr, 0, kCipherLabel, sizeof kCipherLabel - 1, kCipherContext, sizeof kCipherContext - 1,
                 s->cipher_key, kGpKeySize) != 0) {
      secure_fill(s->cipher_key, 0, kGpKeySize);
      return TEE_ERROR_GENERIC;
    }
    if (koru_kdf(nullptr, 0, kHmacLabel, sizeof kHmacLabel - 1, kHmacContext, sizeof kHmacContext - 1, s->hmac_key,
                 kGpKeySize) != 0) {
      // The first key was derived, but it is wiped along with the second: the pair is used
      // together or not at all, and the next call derives both again.
      secure_fill(s->cipher_key, 0, kGpKeySize);
      secure_fill(s->hmac_key, 0, kGpKeySize);
      return TEE_ERROR_GENERIC;
    }
    s->keys_ready = 1;
  }
  if (ctx != nullptr && !ctx->keys_copied) {
    std::memcpy(ctx->cipher_key, s->cipher_key, kGpKeySize);
    std::memcpy(ctx->hmac_key, s->hmac_key, kGpKeySize);
    ctx->keys_copied = 1;
  }
  return TEE_SUCCESS;
}

uint32_t crypto_Generate_IV(void *iv, uint32_t iv_len) {
  if (iv == nullptr || iv_len != kGpIvSize) return TEE_ERROR_BAD_PARAMETERS;
  return koru_prng_getdata(iv, kGpIvSize) < kGpIvSize ? TEE_ERROR_GENERIC : TEE_SUCCESS;
}

// iv is an output that the caller must keep with the ciphertext, since it cannot be rebuilt. It is
// drawn anew on each call because counter mode repeats its keystream under the same key and IV,
// and two such ciphertexts reveal the XOR of their plaintexts.
uint32_t gpCrypto_Encrypt(gp_object_context *ctx, void *data, uint32_t length, void *iv, uint32_t iv_len) {
  uint32_t r = crypto_Generate_Keys(ctx);
  if (r == TEE_SUCCESS) r = crypto_Generate_IV(iv, iv_len);
  if (r == TEE_SUCCESS) r = crypto_Encrypt(ctx, data, length, iv);
  return r;
}

// Does not check the content: counter mode turns altered ciphertext into altered plaintext without
// an error, so the digest or tag has to be verified first.
uint32_t gpCrypto_Decrypt(gp_object_context *ctx, void *data, uint32_t length, const void *iv, uint32_t iv_len) {
  uint32_t r = crypto_Generate_Keys(ctx);
  if (r != TEE_SUCCESS) return r;
  if (iv == nullptr || iv_len != kGpIvSize || data == nullptr || length == 0) return TEE_ERROR_BAD_PARAMETERS;
  return crypt(ctx, false, data, length, iv);
}

uint32_t gpCrypto_Integrity_Protect(gp_object_context *ctx, const void *data, uint32_t length, void *digest,
                                    uint32_t digest_size, void *tag, uint32_t tag_size) {
  if (digest == nullptr && tag == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = crypto_Generate_Keys(ctx);
  if (r == TEE_SUCCESS && digest != nullptr) r = crypto_Hash(data, length, digest, digest_size);
  if (r == TEE_SUCCESS && tag != nullptr) r = crypto_Hmac(ctx, data, length, tag, tag_size);
  return r;
}

// Checks the given values in turn, digest before tag, and each one given must match. A mismatch is
// TEE_ERROR_MAC_INVALID; other codes mean that the check could not be made. The file readers below
// rely on this difference, as they remove a file only for the former.
uint32_t gpCrypto_Integrity_Verify(gp_object_context *ctx, const void *data, uint32_t length, const void *digest,
                                   uint32_t digest_size, const void *tag, uint32_t tag_size) {
  if (digest == nullptr && tag == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = crypto_Generate_Keys(ctx);
  if (r != TEE_SUCCESS) return r;
  for (int pass = 0; pass < 2; ++pass) {
    const void *expected = pass == 0 ? digest : tag;
    uint32_t size = pass == 0 ? digest_size : tag_size;
    if (expected == nullptr) continue;
    if (size != kGpDigestSize || data == nullptr || length == 0) return TEE_ERROR_BAD_PARAMETERS;
    auto *mine = static_cast<uint8_t *>(TEE_Malloc(kGpDigestSize, 0));
    if (mine == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
    std::memset(mine, 0, kGpDigestSize);
    r = pass == 0 ? crypto_Hash(data, length, mine, kGpDigestSize) : crypto_Hmac(ctx, data, length, mine, kGpDigestSize);
    // The comparison takes the same time wherever the first difference lies, so its duration tells
    // nothing about the expected value.
    bool differ = r == TEE_SUCCESS && timesafe_memcmp(mine, expected, kGpDigestSize) != 0;
    secure_fill(mine, 0, kGpDigestSize);
    TEE_Free(mine);
    if (r != TEE_SUCCESS) return r;
    if (differ) return TEE_ERROR_MAC_INVALID;
  }
  return TEE_SUCCESS;
}

// ---- attributes ----
void gp_attr_list_free(gp_attr_list *list) {
  if (list == nullptr || list->attrs == nullptr) return;
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->attrs[i].buffer) {
      secure_fill(list->attrs[i].buffer, 0, list->attrs[i].length);
      TEE_Free(list->attrs[i].buffer);
    }
  }
  secure_fill(list->attrs, 0, list->count * sizeof(gp_stored_attr));
  TEE_Free(list->attrs);
  list->attrs = nullptr;
  list->count = 0;
}

// An attribute takes 12 bytes as a value (id, a, b), or 8 plus its length as a buffer. The caller
// owns *out and frees it with TEE_Free; *out_len includes the padding.
uint32_t gp_attr_buffer_encode(const gp_stored_attr *attrs, uint32_t count, uint8_t **out, uint32_t *out_len) {
  if (out == nullptr || out_len == nullptr || (attrs == nullptr && count != 0)) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t size = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t one = (attrs[i].id & TEE_ATTR_FLAG_VALUE) ? 12u : 8u + attrs[i].length;
    // The first test catches 8 + length wrapping, as 0xFFFFFFFC would give 4, and the second the
    // running total. A wrapped size would allocate less than the copy loop writes.
    if (one < attrs[i].length || size + one < size) return TEE_ERROR_OVERFLOW;
    size += one;
  }
  // Short lists are padded with zeros up to kGpMetaSize, and the attribute reader refuses anything
  // shorter. The parser needs the count from the meta block, because padding would otherwise read
  // as attributes with id 0.
  uint32_t l = size > kGpMetaSize ? size : kGpMetaSize;
  auto *b = static_cast<uint8_t *>(TEE_Malloc(l, 0));
  if (b == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(b, 0, l);
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    gp_put32(b + at, attrs[i].id);
    if (attrs[i].id & TEE_ATTR_FLAG_VALUE) {
      gp_put32(b + at + 4, attrs[i].a);
      gp_put32(b + at + 8, attrs[i].b);
      at += 12;
    } else {
      gp_put32(b + at + 4, attrs[i].length);
      if (attrs[i].length) std::memcpy(b + at + 8, attrs[i].buffer, attrs[i].length);
      at += 8 + attrs[i].length;
    }
  }
  *out = b;
  *out_len = l;
  return TEE_SUCCESS;
}

// An error found while parsing leaves the list released and empty. On success the caller owns the
// copies and frees them with gp_attr_list_free.
uint32_t data_Parse_Attribute_Buffer(const uint8_t *buffer, uint32_t length, uint32_t count, gp_attr_list *out) {
  if (buffer == nullptr || out == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  out->attrs = nullptr;
  out->count = 0;
  if (count == 0) return TEE_SUCCESS;
  // Every attribute takes at least 8 bytes: a count beyond that is no
  // buffer this store wrote.
  if (count > length / 8) return TEE_ERROR_CORRUPT_OBJECT;
  out->attrs = static_cast<gp_stored_attr *>(TEE_Malloc(count * sizeof(gp_stored_attr), 0));
  if (out->attrs == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(out->attrs, 0, count * sizeof(gp_stored_attr));
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    gp_stored_attr &a = out->attrs[i];
    // at never passes length, because each step is checked before it is added, so this subtraction
    // cannot wrap.
    if (length - at < 8) {
      gp_attr_list_free(out);
      return TEE_ERROR_CORRUPT_OBJECT;
    }
    a.id = gp_get32(buffer + at);
    // Counted before its buffer is allocated, so that gp_attr_list_free also covers this entry
    // when a later step fails.
    out->count = i + 1;
    if (a.id & TEE_ATTR_FLAG_VALUE) {
      if (length - at < 12) {
        gp_attr_list_free(out);
        return TEE_ERROR_CORRUPT_OBJECT;
      }
      a.a = gp_get32(buffer + at + 4);
      a.b = gp_get32(buffer + at + 8);
      at += 12;
      continue;
    }
    uint32_t n = gp_get32(buffer + at + 4);
    // The 8 header bytes are known to fit, so the right side cannot wrap, whereas at + 8 + n
    // could. With length 60 and at 40, an n of 12 still fits and 13 is refused.
    if (n > length - at - 8) {
      gp_attr_list_free(out);
      return TEE_ERROR_CORRUPT_OBJECT;
    }
    if (n != 0) {
      a.buffer = static_cast<uint8_t *>(TEE_Malloc(n, 0));
      if (a.buffer == nullptr) {
        gp_attr_list_free(out);
        return TEE_ERROR_OUT_OF_MEMORY;
      }
      std::memcpy(a.buffer, buffer + at + 8, n);
    }
    a.length = n;
    at += 8 + n;
  }
  return TEE_SUCCESS;
}

// ---- object files ----
uint32_t data_Rename_Backup_File(gp_object_context *ctx) {
  char path[kGpBakPathBuf], bak[kGpBakPathBuf];
  uint32_t r = object_path(ctx, 0, path);
  if (r == TEE_SUCCESS) r = object_path(ctx, 1, bak);
  if (r == TEE_SUCCESS) r = gpFileIO_Rename_File(ctx, bak, path);
  return r;
}

// Encrypts buffer in place, hashes the ciphertext and writes it at the offset in the entry, which
// must be set before. The IV and digest go only into the cached meta block, so
// data_Protect_And_Write_Meta_Data has to follow, or the stored segment cannot be verified or
// decrypted later.
uint32_t data_Protect_And_Write_Segment(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->meta_cache == nullptr || entry >= kGpSegments) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t *e = gp_segment_entry(s->meta_cache, entry);
  uint32_t r = gpCrypto_Encrypt(ctx, buffer, length, e + gp_seg::iv, kGpIvSize);
  if (r == TEE_SUCCESS) r = gpCrypto_Integrity_Protect(ctx, buffer, length, e + gp_seg::digest, kGpDigestSize, nullptr, 0);
  if (r != TEE_SUCCESS) return r;
  char path[kGpBakPathBuf];
  r = object_path(ctx, 0, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t written = 0;
  r = gpFileIO_Write_File(ctx, path, buffer, length, gp_get32(e + gp_seg::offset), &written);
  if (r == TEE_SUCCESS && written != length) r = TEE_ERROR_GENERIC;
  if (r != TEE_SUCCESS) {
    // After a failed or short write the file's content is uncertain, so the main file is removed
    // and the cached block forgotten; a later read can then turn to the backup copy.
    forget_meta(s);
    gpFileIO_Remove_File(ctx, path);
  }
  return r;
}

// This object's meta block must already be in the cache, since the offset, digest and IV come from
// it. The digest covers the ciphertext, so the check comes first and data that fails it is never
// decrypted.
uint32_t data_Read_And_Verify_Segment_File(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length,
                                           uint32_t copy) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->meta_cache == nullptr || entry >= kGpSegments) return TEE_ERROR_BAD_PARAMETERS;
  // An unused entry is not an error, but buffer is left as it was.
  if (entry >= gp_get32(s->meta_cache + gp_meta_block::entries_used)) return TEE_SUCCESS;
  const uint8_t *e = gp_segment_entry(s->meta_cache, entry);
  char path[kGpBakPathBuf];
  uint32_t r = object_path(ctx, copy, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t got = 0;
  r = gpFileIO_Read_File(ctx, path, buffer, length, gp_get32(e + gp_seg::offset), &got);
  if (r != TEE_SUCCESS) return r;
  r = got == length ? gpCrypto_Integrity_Verify(ctx, buffer, length, e + gp_seg::digest, kGpDigestSize, nullptr, 0)
                    : TEE_ERROR_MAC_INVALID;
  if (r == TEE_ERROR_MAC_INVALID) {
    forget_meta(s);
    gpFileIO_Remove_File(ctx, path);
    return TEE_ERROR_CORRUPT_OBJECT;
  }
  if (r != TEE_SUCCESS) return r;
  return gpCrypto_Decrypt(ctx, buffer, length, e + gp_seg::iv, kGpIvSize);
}

// The backup is checked against the same cached entry as the main file, so a copy with other
// content for this segment fails. Only a verified copy is renamed into place. If the check or the
// rename fails, the caller gets the main file's error.
uint32_t data_Read_And_Verify_Segment(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length) {
  uint32_t r = data_Read_And_Verify_Segment_File(ctx, entry, buffer, length, 0);
  if (!recoverable(r)) return r;
  if (data_Read_And_Verify_Segment_File(ctx, entry, buffer, length, 1) != TEE_SUCCESS) return r;
  if (data_Rename_Backup_File(ctx) != TEE_SUCCESS) return r;
  return TEE_SUCCESS;
}

// A cache hit answers without reading a file and ignores copy. To have a particular copy read, the
// cached name must be cleared first, as data_Open_Object does.
uint32_t data_Read_And_Verify_Meta_Data_File(gp_object_context *ctx, uint32_t copy, gp_object_info *info) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->meta_cache == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t *meta = s->meta_cache;
  if (cache_names(s, ctx)) {
    fill_info(meta, info);
    return TEE_SUCCESS;
  }
  std::memset(meta, 0, 4);
  // The file is read straight into the cache, so the cache stays nameless until all checks have
  // passed; otherwise an unverified block could be served as a hit.
  forget_meta(s);
  char path[kGpBakPathBuf];
  uint32_t r = object_path(ctx, copy, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t got = 0;
  r = gpFileIO_Read_File(ctx, path, meta, kGpMetaSize, 0, &got);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) return TEE_ERROR_CORRUPT_OBJECT;
  if (r != TEE_SUCCESS) return r;
  r = got == kGpMetaSize ? gpCrypto_Integrity_Verify(ctx, meta + 32, kGpMetaSize - 32, nullptr, 0, meta, 32)
                         : TEE_ERROR_MAC_INVALID;
  // A good tag shows only that the block was once written with this key. The name ties it to this
  // object, and the version refuses an older block put back in its place: with ctx->version 7, a
  // correctly tagged block of version 6 fails. The two limits bound the segment count and the
  // identifier length.
  if (r == TEE_SUCCESS &&
      (std::strncmp(reinterpret_cast<const char *>(meta + gp_meta_block::file_name), ctx->file_name, kGpFileNameSize) != 0 ||
       gp_get32(meta + gp_meta_block::version) != ctx->version || gp_get32(meta + gp_meta_block::entries_used) > kGpSegments ||
       gp_get32(meta + gp_meta_block::object_id_len) > kGpMaxIdLen))
    r = TEE_ERROR_MAC_INVALID;
  if (r == TEE_ERROR_MAC_INVALID) {
    gpFileIO_Remove_File(ctx, path);
    return TEE_ERROR_CORRUPT_OBJECT;
  }
  if (r != TEE_SUCCESS) return r;
  std::memcpy(s->meta_cache_name, ctx->file_name, kGpFileNameSize);
  s->meta_cache_name[kGpFileNameSize - 1] = 0;
  fill_info(meta, info);
  return TEE_SUCCESS;
}

uint32_t data_Read_And_Verify_Meta_Data(gp_object_context *ctx, gp_object_info *info) {
  uint32_t r = data_Read_And_Verify_Meta_Data_File(ctx, 0, info);
  if (!recoverable(r)) return r;
  if (data_Read_And_Verify_Meta_Data_File(ctx, 1, info) != TEE_SUCCESS) return r;
  if (data_Rename_Backup_File(ctx) != TEE_SUCCESS) {
    // The backup's block is in the cache under this name, but the file is not in place. Forgetting
    // it makes the next call read again instead of reporting success from the cache.
    forget_meta(gp_storage());
    return r;
  }
  return TEE_SUCCESS;
}

// Tags the cached block as it stands, so the name, version and segment entries must be complete
// before the call. The cache gets its name only once the file is fully written.
uint32_t data_Protect_And_Write_Meta_Data(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->meta_cache == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t *meta = s->meta_cache;
  uint32_t r = gpCrypto_Integrity_Protect(ctx, meta + 32, kGpMetaSize - 32, nullptr, 0, meta, 32);
  if (r != TEE_SUCCESS) return r;
  char path[kGpBakPathBuf];
  r = object_path(ctx, 0, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t written = 0;
  r = gpFileIO_Write_File(ctx, path, meta, kGpMetaSize, 0, &written);
  if (r == TEE_SUCCESS && written != kGpMetaSize) r = TEE_ERROR_GENERIC;
  if (r != TEE_SUCCESS) {
    forget_meta(s);
    gpFileIO_Remove_File(ctx, path);
    return r;
  }
  std::memcpy(s->meta_cache_name, ctx->file_name, kGpFileNameSize);
  s->meta_cache_name[kGpFileNameSize - 1] = 0;
  return TEE_SUCCESS;
}

// The attributes are described by segment entry 0 and stored directly behind the meta block. The
// meta block of the same copy must be in the cache. With attr_count 0 nothing is read and the list
// is empty.
uint32_t data_Read_And_Verify_Attributes_File(gp_object_context *ctx, uint32_t copy, gp_attr_list *attrs) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->meta_cache == nullptr || attrs == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  attrs->attrs = nullptr;
  attrs->count = 0;
  const uint8_t *meta = s->meta_cache;
  uint32_t count = gp_get32(meta + gp_meta_block::attr_count);
  if (count == 0) return TEE_SUCCESS;
  uint32_t l = gp_get32(meta + gp_meta_block::attr_len);
  const uint8_t *e = gp_segment_entry(s->meta_cache, 0);
  if (l < kGpMetaSize || gp_get32(e + gp_seg::length) != l) return TEE_ERROR_CORRUPT_OBJECT;
  char path[kGpBakPathBuf];
  uint32_t r = object_path(ctx, copy, path);
  if (r != TEE_SUCCESS) return r;
  auto *buf = static_cast<uint8_t *>(TEE_Malloc(l, 0));
  if (buf == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t got = 0;
  r = gpFileIO_Read_File(ctx, path, buf, l, kGpMetaSize, &got);
  if (r == TEE_SUCCESS) {
    r = got == l ? gpCrypto_Integrity_Verify(ctx, buf, l, e + gp_seg::digest, kGpDigestSize, nullptr, 0)
                 : TEE_ERROR_MAC_INVALID;
    if (r == TEE_ERROR_MAC_INVALID) {
      forget_meta(s);
      gpFileIO_Remove_File(ctx, path);
      r = TEE_ERROR_CORRUPT_OBJECT;
    }
  }
  if (r == TEE_SUCCESS) r = gpCrypto_Decrypt(ctx, buf, l, e + gp_seg::iv, kGpIvSize);
  if (r == TEE_SUCCESS) r = data_Parse_Attribute_Buffer(buf, l, count, attrs);
  // Holds the decrypted attributes, which may be key material; the parsed list has its own copies.
  // The wipe runs on the error paths too.
  secure_fill(buf, 0, l);
  TEE_Free(buf);
  return r;
}

namespace {
uint32_t open_copy(gp_object_context *ctx, uint32_t copy, gp_object_info *info, gp_attr_list *attrs) {
  uint32_t r = data_Read_And_Verify_Meta_Data_File(ctx, copy, info);
  if (r == TEE_SUCCESS && attrs != nullptr) r = data_Read_And_Verify_Attributes_File(ctx, copy, attrs);
  return r;
}
}  // namespace

// Takes the meta block and attributes from one copy, first the main file, then the backup. The
// backup's result counts only once it has been renamed into place; otherwise its attributes are
// released and the main file's error is returned.
uint32_t data_Open_Object(gp_object_context *ctx, gp_object_info *info, gp_attr_list *attrs) {
  uint32_t r = open_copy(ctx, 0, info, attrs);
  if (!recoverable(r)) return r;
  // The main file failed: the cached block is not to be trusted either.
  forget_meta(gp_storage());
  if (open_copy(ctx, 1, info, attrs) != TEE_SUCCESS) return r;
  if (data_Rename_Backup_File(ctx) != TEE_SUCCESS) {
    gp_attr_list_free(attrs);
    forget_meta(gp_storage());
    return r;
  }
  return TEE_SUCCESS;
}

// ---- the index ----
namespace {
uint32_t index_path(gp_object_context *ctx, uint32_t copy, char *path) {
  return gp_file_path_copy(ctx, ctx->index_dir_name, copy, path, kGpBakPathBuf);
}
uint32_t key_len(const gp_object_context *ctx) {
  return static_cast<uint32_t>(strnlen(ctx->index_dir_name, kGpDirNameSize));
}
}  // namespace

// Loads one copy of the index. The expected version is looked up under the index's name before the
// file is read, and a file with any other version is refused. index_cache_name is cleared first
// and set last, so a name there means that the checks have passed.
uint32_t index_Read_File(gp_object_context *ctx, uint32_t copy) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->index_cache == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  std::memset(s->index_cache_name, 0, sizeof s->index_cache_name);
  char path[kGpBakPathBuf];
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r == TEE_SUCCESS) r = index_path(ctx, copy, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t version = 0;
  r = gpVersion_Get_Version(ctx, ctx->index_dir_name, key_len(ctx), &version);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) {
    // Without a recorded version there is nothing to measure the file against, so it is removed
    // and the index counts as missing.
    gpFileIO_Remove_File(ctx, path);
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  if (r != TEE_SUCCESS) return r;
  const uint32_t size = gp_index_file_size();
  uint8_t *index = s->index_cache;
  uint32_t got = 0;
  r = gpFileIO_Read_File(ctx, path, index, size, 0, &got);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) return TEE_ERROR_CORRUPT_OBJECT;
  if (r != TEE_SUCCESS) return r;
  r = got == size ? gpCrypto_Integrity_Verify(ctx, index + 32, size - 32, nullptr, 0, index, 32) : TEE_ERROR_MAC_INVALID;
  const ta_properties *p = tessera_record()->props;
  // Beyond the tag, the directory name ties the index to this application, the version refuses an
  // older index, and the count must stay within the slots the application may use.
  if (r == TEE_SUCCESS && (std::memcmp(index + gp_index_file::dir_name, ctx->index_dir_name, kGpDirNameSize) != 0 ||
                           gp_get32(index + gp_index_file::version) != version ||
                           gp_get32(index + gp_index_file::count) > (p ? p->TA_MAX_STORAGE_FILES : 0)))
    r = TEE_ERROR_MAC_INVALID;
  if (r == TEE_ERROR_MAC_INVALID) {
    gpFileIO_Remove_File(ctx, path);
    return TEE_ERROR_CORRUPT_OBJECT;
  }
  if (r != TEE_SUCCESS) return r;
  std::memcpy(s->index_cache_name, ctx->index_dir_name, kGpDirNameSize);
  return TEE_SUCCESS;
}

uint32_t index_Rename_Backup_File(gp_object_context *ctx) {
  char path[kGpBakPathBuf], bak[kGpBakPathBuf];
  uint32_t r = index_path(ctx, 0, path);
  if (r == TEE_SUCCESS) r = index_path(ctx, 1, bak);
  if (r == TEE_SUCCESS) r = gpFileIO_Rename_File(ctx, bak, path);
  return r;
}

uint32_t index_Read_Index_File(gp_object_context *ctx) {
  uint32_t r = index_Read_File(ctx, 0);
  if (!recoverable(r)) return r;
  uint32_t c = index_Read_File(ctx, 1);
  if (c == TEE_SUCCESS) {
    if (index_Rename_Backup_File(ctx) == TEE_SUCCESS) return TEE_SUCCESS;
    std::memset(gp_storage()->index_cache_name, 0, kGpDirNameSize);
  }
  // With neither copy usable, dropping the version makes the next read end in
  // TEE_ERROR_ITEM_NOT_FOUND and not in corruption again. A transport or memory error on the
  // second read keeps the version, as the files may still be good.
  if (c == TEE_SUCCESS || recoverable(c)) gpVersion_Delete_Version(ctx, ctx->index_dir_name, key_len(ctx));
  return r;
}

uint32_t index_Write_Index_file(gp_object_context *ctx) {
  gp_storage_context *s = gp_storage();
  if (ctx == nullptr || s == nullptr || s->index_cache == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = gpCommon_Init_App_Info(ctx);
  if (r != TEE_SUCCESS) return r;
  uint32_t version = 0;
  r = gpVersion_Get_Version(ctx, ctx->index_dir_name, key_len(ctx), &version);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) r = version_Get_Max_Version(ctx, &version);
  if (r == TEE_SUCCESS) r = gpVersion_Inc_Version(&version);
  if (r != TEE_SUCCESS) return r;
  const uint32_t size = gp_index_file_size();
  uint8_t *index = s->index_cache;
  // The name and version go in before the tag is computed, because index_Read_File trusts them
  // only as part of the tagged bytes.
  std::memcpy(index + gp_index_file::dir_name, ctx->index_dir_name, kGpDirNameSize);
  gp_put32(index + gp_index_file::version, version);
  r = gpCrypto_Integrity_Protect(ctx, index + 32, size - 32, nullptr, 0, index, 32);
  if (r != TEE_SUCCESS) return r;
  char path[kGpBakPathBuf];
  r = index_path(ctx, 0, path);
  if (r != TEE_SUCCESS) return r;
  uint32_t written = 0;
  // Set for this one write, where gpFileIO_Write_File passes it on as the request's backup flag,
  // and cleared at once so that the context's other writes do not ask for a backup.
  ctx->backup = 1;
  r = gpFileIO_Write_File(ctx, path, index, size, 0, &written);
  ctx->backup = 0;
  if (r == TEE_SUCCESS && written != size) r = TEE_ERROR_GENERIC;
  // The version is recorded only after the whole file is written. If the work stops in between,
  // the new file does not match the old record and is refused, while a backup with the old version
  // still matches. In the reverse order that backup would be refused as well.
  if (r == TEE_SUCCESS) r = gpVersion_Set_Version(ctx, ctx->index_dir_name, key_len(ctx), version);
  if (r != TEE_SUCCESS) {
    std::memset(s->index_cache_name, 0, sizeof s->index_cache_name);
    gpFileIO_Remove_File(ctx, path);
    return r;
  }
  std::memcpy(s->index_cache_name, ctx->index_dir_name, kGpDirNameSize);
  return TEE_SUCCESS;
}

extern "C" {

// The null context selects the shared keys, from which the object contexts get their copies. iv
// must have room for kGpIvSize bytes; it is filled here, not read.
uint32_t koru_fts_encrypt(void *data, uint32_t length, void *iv, uint32_t iv_length) {
  return gpCrypto_Encrypt(nullptr, data, length, iv, iv_length);
}

uint32_t koru_fts_decrypt(void *data, uint32_t length, const void *iv, uint32_t iv_length) {
  return gpCrypto_Decrypt(nullptr, data, length, iv, iv_length);
}

uint32_t koru_fts_integrity_protect(const void *data, uint32_t length, void *digest, uint32_t digest_size, void *tag,
                                    uint32_t tag_size) {
  return gpCrypto_Integrity_Protect(nullptr, data, length, digest, digest_size, tag, tag_size);
}

uint32_t koru_fts_integrity_verify(const void *data, uint32_t length, const void *digest, uint32_t digest_size,
                                   const void *tag, uint32_t tag_size) {
  return gpCrypto_Integrity_Verify(nullptr, data, length, digest, digest_size, tag, tag_size);
}

}  // extern "C"
