// The device-bound key blob: the key description in the clear, the key
// material under AES-GCM with a key derived for this key and this caller, and
// an HMAC-SHA-256 over the whole blob under a key of the device.
#include <cstring>

#include "koru_services.h"
#include "lbx_crypto.h"
#include "lbx_internal.h"

namespace {

// Field offsets (all little-endian, unaligned).
enum : uint32_t {
  // Each offset is the one before plus that field's width: a list takes its full room whatever its
  // count, an optional 32-bit value 5 bytes and an optional 64-bit value 9. Five purposes of 4
  // bytes from 0x01C end at 0x030, where their count sits. Moving one offset shifts the layout for
  // every stored blob.
  O_MAGIC = 0x000, O_ZERO = 0x004, O_VERSION = 0x008, O_REVISION = 0x00C, O_KEY_ID = 0x010, O_COUNT1 = 0x018,
  O_PURPOSES = 0x01C, O_PURPOSE_N = 0x030, O_ALG = 0x034, O_KEY_SIZE = 0x039, O_MODES = 0x03E, O_MODE_N = 0x052,
  O_DIGESTS = 0x056, O_DIGEST_N = 0x076, O_PADDINGS = 0x07A, O_PADDING_N = 0x09A, O_CALLER_NONCE = 0x09E,
  O_MIN_MAC = 0x09F, O_CURVE = 0x0A4, O_EXPONENT = 0x0A9, O_UNIQUE_ID = 0x0B2, O_BLOB_USAGE = 0x0B3,
  O_MIN_SECONDS = 0x0B8, O_MAX_USES = 0x0BD, O_ALL_USERS = 0x0C2, O_SECURE_IDS = 0x0C3, O_SECURE_ID_N = 0x0EB,
  // O_OS_PATCH ends at 0x10C, yet O_COUNT2 starts at 0x111. The five bytes between have no writer
  // here and stay zero from the clearing in serializeKeyBlob, but the MAC covers them like the
  // rest.
  O_NO_AUTH = 0x0EF, O_AUTH_TYPE = 0x0F0, O_AUTH_TIMEOUT = 0x0F5, O_ALL_APPS = 0x0FA, O_EXPORTABLE = 0x0FB,
  O_ORIGIN = 0x0FC, O_ROLLBACK = 0x101, O_OS_VERSION = 0x102, O_OS_PATCH = 0x107, O_COUNT2 = 0x111,
  O_ACTIVE = 0x115, O_ORIG_EXPIRE = 0x11E, O_USAGE_EXPIRE = 0x127, O_USER_ID = 0x130, O_ON_BODY = 0x135,
  O_CREATION = 0x136, O_KM_OFFSET = 0x13F, O_KM_LENGTH = 0x143, O_KM_TAG = 0x147, O_KM_IV = 0x153,
  O_PLUGIN_OFFSET = 0x163, O_PLUGIN_LENGTH = 0x167, O_HMAC = 0x16B, O_KEY_MATERIAL = 0x18B
};
static_assert(O_KEY_MATERIAL == LBX_BLOB_HEADER_SIZE, "the key material follows the fixed part");

// serializeKeyBlob writes the magic held in the record, not this constant, so the record must
// already carry it for the blob to pass the version check on loading.
constexpr uint32_t kMagic = 0x4C425844;
// Plug-in data starts with one of these values, read as a little-endian 64-bit number, and that
// prefix alone decides how the data is handled.
constexpr uint64_t kPluginSpu = 0x7573655F, kPluginSecond = 0x5A4B5450;

// Names of the two device-bound keys; the same strings must build and open.
constexpr char kHmacLabel[] = "lockboxapp key blob integrity";
constexpr char kHmacContext[] = "HMAC-SHA-256 key of every lockbox blob";
constexpr char kCipherLabel[] = "lockboxapp key blob key-material key.";
// The HMAC key's strings go into the derivation without their terminating zero, while the
// key-material label goes in with it. Changing either convention changes the derived key, and
// existing blobs no longer open.
static_assert(sizeof kHmacLabel - 1 == 29 && sizeof kHmacContext - 1 == 38, "derivation inputs of the HMAC key");
static_assert(sizeof kCipherLabel - 1 == 37, "label of the key-material key");

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  // The casts come before the shifts because a byte promotes to signed int, and a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Takes 5 bytes: the flag, then the value at p + 1. The value is written even when the flag is 0,
// so an absent parameter still takes its room and later offsets never move.
void put_opt32(uint8_t *p, uint8_t present, uint32_t v) {
  p[0] = present;
  put32(p + 1, v);
}
void put_opt64(uint8_t *p, uint8_t present, uint64_t v) {
  p[0] = present;
  put64(p + 1, v);
}
// The flag byte is passed on as stored, not reduced to 0 or 1, so any non-zero value counts as
// present.
void get_opt32(const uint8_t *p, uint8_t *present, uint32_t *v) {
  *present = p[0];
  *v = get32(p + 1);
}
void get_opt64(const uint8_t *p, uint8_t *present, uint64_t *v) {
  *present = p[0];
  *v = get64(p + 1);
}

// Fills in the clear part except the key material's and plug-in's places, the tag, the nonce and
// the MAC. It writes list entries only up to each count, so the caller must have zeroed the
// buffer. The counts must already fit their lists: a sixth purpose would land on O_PURPOSE_N.
void write_description(uint8_t *b, const lbx_keyblob &kb) {
  const lbx_tee_params &k = kb.teeParams;
  put32(b + O_MAGIC, k.magic);
  put32(b + O_ZERO, k.zero);
  put32(b + O_VERSION, k.version);
  put32(b + O_REVISION, k.revision);
  put64(b + O_KEY_ID, k.keyId);
  for (uint32_t i = 0; i < k.purposeCount; ++i) put32(b + O_PURPOSES + 4 * i, k.purposes[i]);
  put32(b + O_PURPOSE_N, k.purposeCount);
  put_opt32(b + O_ALG, k.algorithm_present, k.algorithm);
  put_opt32(b + O_KEY_SIZE, k.keySize_present, k.keySize);
  for (uint32_t i = 0; i < k.modeCount; ++i) put32(b + O_MODES + 4 * i, k.modes[i]);
  put32(b + O_MODE_N, k.modeCount);
  for (uint32_t i = 0; i < k.digestCount; ++i) put32(b + O_DIGESTS + 4 * i, k.digests[i]);
  put32(b + O_DIGEST_N, k.digestCount);
  for (uint32_t i = 0; i < k.paddingCount; ++i) put32(b + O_PADDINGS + 4 * i, k.paddings[i]);
  put32(b + O_PADDING_N, k.paddingCount);
  b[O_CALLER_NONCE] = k.callerNonce;
  put_opt32(b + O_MIN_MAC, k.minMacLength_present, k.minMacLength);
  put_opt32(b + O_CURVE, k.ecCurve_present, k.ecCurve);
  put_opt64(b + O_EXPONENT, k.rsaPublicExponent_present, k.rsaPublicExponent);
  b[O_UNIQUE_ID] = k.includeUniqueId;
  put_opt32(b + O_BLOB_USAGE, k.blobUsage_present, k.blobUsage);
  put_opt32(b + O_MIN_SECONDS, k.minSecondsBetweenOps_present, k.minSecondsBetweenOps);
  put_opt32(b + O_MAX_USES, k.maxUsesPerBoot_present, k.maxUsesPerBoot);
  b[O_ALL_USERS] = k.allUsers;
  for (uint32_t i = 0; i < k.userSecureIdCount; ++i) put64(b + O_SECURE_IDS + 8 * i, k.userSecureIds[i]);
  put32(b + O_SECURE_ID_N, k.userSecureIdCount);
  b[O_NO_AUTH] = k.noAuthRequired;
  put_opt32(b + O_AUTH_TYPE, k.userAuthType_present, k.userAuthType);
  put_opt32(b + O_AUTH_TIMEOUT, k.auth_timeout_present, k.auth_timeout);
  b[O_ALL_APPS] = k.allApplications;
  b[O_EXPORTABLE] = k.exportable;
  put_opt32(b + O_ORIGIN, k.origin_present, k.origin);
  b[O_ROLLBACK] = k.rollbackResistant ? 1 : 0;
  put_opt32(b + O_OS_VERSION, k.osVersion_present, k.osVersion);
  put_opt32(b + O_OS_PATCH, k.osPatchLevel_present, k.osPatchLevel);
  put_opt64(b + O_ACTIVE, k.active_date_present, k.active_date);
  put_opt64(b + O_ORIG_EXPIRE, k.origination_expire_present, k.origination_expire);
  put_opt64(b + O_USAGE_EXPIRE, k.usage_expire_present, k.usage_expire);
  put_opt32(b + O_USER_ID, k.userId_present, k.userId);
  b[O_ON_BODY] = k.allowWhileOnBody;
  put_opt64(b + O_CREATION, k.creationDateTime_present, k.creationDateTime);
  // Counts of present parameters; readers do not use them.
  uint32_t n1 = k.purposeCount + k.modeCount + k.digestCount + k.paddingCount + k.userSecureIdCount;
  const uint8_t flags1[] = {k.algorithm_present, k.keySize_present, k.callerNonce, k.minMacLength_present,
                            k.ecCurve_present, k.rsaPublicExponent_present, k.includeUniqueId, k.blobUsage_present,
                            k.minSecondsBetweenOps_present, k.maxUsesPerBoot_present, k.allUsers, k.noAuthRequired,
                            k.userAuthType_present, k.auth_timeout_present, k.allApplications, k.exportable,
                            k.origin_present, k.rollbackResistant, k.osVersion_present, k.osPatchLevel_present};
  // Each list entry counts once and each set flag once: two purposes, one digest, an algorithm and
  // a key size give 5. The result goes to O_COUNT1, ahead of the fields it counts, so it can be
  // stored only after they have been gone through.
  for (uint8_t f : flags1) n1 += f ? 1 : 0;
  uint32_t n2 = 0;
  const uint8_t flags2[] = {k.active_date_present, k.origination_expire_present, k.usage_expire_present,
                            k.userId_present, k.allowWhileOnBody, k.creationDateTime_present};
  for (uint8_t f : flags2) n2 += f ? 1 : 0;
  put32(b + O_COUNT1, n1);
  put32(b + O_COUNT2, n2);
}

uint32_t clamp(uint32_t n, uint32_t max) { return n > max ? max : n; }

// The mirror of write_description: a field added to one must be added to the other at the same
// offset. List slots beyond the count are left as they were in the record, so only the first count
// entries mean anything.
void read_description(const uint8_t *b, lbx_keyblob *kb) {
  lbx_tee_params &k = kb->teeParams;
  k.magic = get32(b + O_MAGIC);
  k.zero = get32(b + O_ZERO);
  k.version = get32(b + O_VERSION);
  k.revision = get32(b + O_REVISION);
  k.keyId = get64(b + O_KEY_ID);
  // A count beyond its list's room is read as the full list, never past it.
  k.purposeCount = clamp(get32(b + O_PURPOSE_N), LBX_MAX_PURPOSES);
  for (uint32_t i = 0; i < k.purposeCount; ++i) k.purposes[i] = get32(b + O_PURPOSES + 4 * i);
  get_opt32(b + O_ALG, &k.algorithm_present, &k.algorithm);
  get_opt32(b + O_KEY_SIZE, &k.keySize_present, &k.keySize);
  k.modeCount = clamp(get32(b + O_MODE_N), LBX_MAX_MODES);
  for (uint32_t i = 0; i < k.modeCount; ++i) k.modes[i] = get32(b + O_MODES + 4 * i);
  k.digestCount = clamp(get32(b + O_DIGEST_N), LBX_MAX_DIGESTS);
  for (uint32_t i = 0; i < k.digestCount; ++i) k.digests[i] = get32(b + O_DIGESTS + 4 * i);
  k.paddingCount = clamp(get32(b + O_PADDING_N), LBX_MAX_PADDINGS);
  for (uint32_t i = 0; i < k.paddingCount; ++i) k.paddings[i] = get32(b + O_PADDINGS + 4 * i);
  k.callerNonce = b[O_CALLER_NONCE];
  get_opt32(b + O_MIN_MAC, &k.minMacLength_present, &k.minMacLength);
  get_opt32(b + O_CURVE, &k.ecCurve_present, &k.ecCurve);
  get_opt64(b + O_EXPONENT, &k.rsaPublicExponent_present, &k.rsaPublicExponent);
  k.includeUniqueId = b[O_UNIQUE_ID];
  get_opt32(b + O_BLOB_USAGE, &k.blobUsage_present, &k.blobUsage);
  get_opt32(b + O_MIN_SECONDS, &k.minSecondsBetweenOps_present, &k.minSecondsBetweenOps);
  get_opt32(b + O_MAX_USES, &k.maxUsesPerBoot_present, &k.maxUsesPerBoot);
  k.allUsers = b[O_ALL_USERS];
  k.userSecureIdCount = clamp(get32(b + O_SECURE_ID_N), LBX_MAX_USER_SECURE_IDS);
  for (uint32_t i = 0; i < k.userSecureIdCount; ++i) k.userSecureIds[i] = get64(b + O_SECURE_IDS + 8 * i);
  k.noAuthRequired = b[O_NO_AUTH];
  get_opt32(b + O_AUTH_TYPE, &k.userAuthType_present, &k.userAuthType);
  get_opt32(b + O_AUTH_TIMEOUT, &k.auth_timeout_present, &k.auth_timeout);
  k.allApplications = b[O_ALL_APPS];
  k.exportable = b[O_EXPORTABLE];
  get_opt32(b + O_ORIGIN, &k.origin_present, &k.origin);
  k.rollbackResistant = b[O_ROLLBACK];
  get_opt32(b + O_OS_VERSION, &k.osVersion_present, &k.osVersion);
  get_opt32(b + O_OS_PATCH, &k.osPatchLevel_present, &k.osPatchLevel);
  get_opt64(b + O_ACTIVE, &k.active_date_present, &k.active_date);
  get_opt64(b + O_ORIG_EXPIRE, &k.origination_expire_present, &k.origination_expire);
  get_opt64(b + O_USAGE_EXPIRE, &k.usage_expire_present, &k.usage_expire);
  get_opt32(b + O_USER_ID, &k.userId_present, &k.userId);
  k.allowWhileOnBody = b[O_ON_BODY];
  get_opt64(b + O_CREATION, &k.creationDateTime_present, &k.creationDateTime);
}

// The inputs are constants only, so the key depends on neither the blob nor the caller. A blob's
// MAC can therefore be checked before its key id, application id or data are looked at.
int32_t blob_hmac_key(uint8_t key[32]) {
  const int32_t r = koru_kdf(nullptr, 0, kHmacLabel, sizeof kHmacLabel - 1, kHmacContext, sizeof kHmacContext - 1, key, 32);
  if (r != 0) LBX_FAIL("getDerivedKey", 160, r);
  return r;
}

// The MAC covers exactly len bytes, with whatever stands in the MAC field at that moment. Both
// building and checking must have that field zero when they call this. The contents of mac count
// only when the result is 0.
int32_t blob_mac(const uint8_t *blob, uint32_t len, uint8_t mac[32]) {
  uint8_t key[32];
  int32_t r = blob_hmac_key(key);
  if (r == 0) r = lbx2_hmac(LBX_DIGEST_SHA_2_256, blob, len, key, sizeof key, mac, 32);
  lbx_wipe(key, sizeof key);
  return r;
}

// The key-material key of this key and this caller.
int32_t device_bound_key(lbx_operation *op, uint8_t *out, uint32_t out_len) {
  // The derivation yields 32 bytes, and a shorter key is the front part of them: a 128-bit key is
  // the first 16.
  if (out_len > 32) return LBX_ERROR_KEY_TOO_LONG;
  const lbx_buffer &id = op->applicationId, &data = op->applicationData;
  // The context is the key id, boot state, application id, application data and label, in that
  // order. Building and opening must supply identical bytes, so keyId and bootState have to be in
  // the record before this runs. An absent id or data adds nothing: an id of 3 bytes and data of 5
  // make the context 8 bytes longer.
  const uint32_t n = 8 + LBX_BOOT_STATE_SIZE + (id.present ? id.len : 0) + (data.present ? data.len : 0) +
                     sizeof kCipherLabel;
  auto *ctx = static_cast<uint8_t *>(koru_malloc(n));
  if (ctx == nullptr) {
    LBX_FAIL("generate_key_context", 228, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  uint32_t at = 0;
  put64(ctx, op->keyblob.teeParams.keyId);
  at += 8;
  std::memcpy(ctx + at, op->bootState, LBX_BOOT_STATE_SIZE);
  at += LBX_BOOT_STATE_SIZE;
  if (id.present && id.len) std::memcpy(ctx + at, id.data, id.len);
  at += id.present ? id.len : 0;
  if (data.present && data.len) std::memcpy(ctx + at, data.data, data.len);
  at += data.present ? data.len : 0;
  std::memcpy(ctx + at, kCipherLabel, sizeof kCipherLabel);  // 37 characters and a zero byte
  uint8_t key[32];
  int32_t r = lbx_crypto_device_kdf(ctx, n, key, 32);
  // The context holds the caller's application id and data, so it is wiped before its memory goes
  // back to the heap.
  lbx_wipe(ctx, n);
  koru_free(ctx);
  if (r != 0) {
    LBX_FAIL("getDeviceBoundDerivedKey", 67, r);
    return r;
  }
  // Presence decides here, not length: an id that is present but empty adds no context bytes yet
  // still brings in the extra rounds.
  if (id.present || data.present) {
    // Each round feeds the 32-byte key back through the device derivation, so the round count is
    // part of what fixes the key. A blob built with one count does not open under another. With a
    // count of 0 the first derivation stands.
    const uint32_t rounds = get_enable_throttle_iterations();
    for (uint32_t i = 0; i < rounds && r == 0; ++i) {
      uint8_t next[32];
      r = lbx_crypto_device_kdf(key, sizeof key, next, sizeof next);
      std::memcpy(key, next, sizeof key);
      lbx_wipe(next, sizeof next);
    }
    if (r != 0) LBX_FAIL("getDeviceBoundDerivedKey", 76, r);
  }
  if (r == 0) std::memcpy(out, key, out_len);
  lbx_wipe(key, sizeof key);
  return r;
}

// Integrity over the blob as received, with its own MAC field zeroed; the
// caller's bytes are not touched (a copy is checked).
int32_t isLbx20Blob(const uint8_t *blob, uint32_t len) {
  auto *copy = static_cast<uint8_t *>(koru_malloc(len));
  if (copy == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  std::memcpy(copy, blob, len);
  std::memset(copy + O_HMAC, 0, 32);
  uint8_t mac[32];
  int32_t r = blob_mac(copy, len, mac);
  lbx_wipe(copy, len);
  koru_free(copy);
  if (r != 0) return r;
  // The stored MAC is read from the caller's blob because the copy had that field zeroed and is
  // already freed.
  if (!lbx_equal_ct(mac, blob + O_HMAC, 32)) {
    LBX_FAIL("hmacVerifyKeyBlob", 289, LBX_ERROR_INVALID_KEY_BLOB);
    return LBX_ERROR_INVALID_KEY_BLOB;
  }
  return 0;
}

}  // namespace

// Works in place on data and returns text of the same length: direction 0 encrypts and fills tag,
// direction 1 decrypts and checks it. The key is derived afresh on each call from the record, so
// op must carry the same key id, boot state, application id and data in both directions.
int32_t encryptDecryptKeyBlob(uint32_t direction, uint8_t *data, uint32_t len, const uint8_t *iv, uint32_t iv_len,
                              uint8_t *tag, uint32_t tag_len, lbx_operation *op) {
  // The configured size sets how many derived bytes are used, 16 or 32, and is not stored in the
  // blob. Building and opening must run with the same setting.
  const uint32_t bits = get_use_128_256();
  if (bits != 128 && bits != 256) return LBX_ERROR_UNSUPPORTED_KEY_SIZE;
  uint8_t key[32];
  int32_t r = device_bound_key(op, key, bits / 8);
  if (r != 0) {
    LBX_FAIL("encryptDecryptKeyBlob", 311, r);
    return r;
  }
  r = LBX2_Cipher_keyBlob(direction, key, bits / 8, iv, iv_len, tag, tag_len, data, len);
  lbx_wipe(key, sizeof key);
  if (r != 0) LBX_FAIL("encryptDecryptKeyBlob", 313, r);
  return r;
}

// Builds the blob directly in the response: clear description, nonce, protected material, its
// place, plug-in data and last the MAC, which must see all the others finished. rsp->used is set
// only on success. When the response is too small, it returns before writing anything.
int32_t serializeKeyBlob(lbx_operation *op, lbx_rsp *rsp) {
  const lbx_key_material &m = op->keyblob.keyMaterial;
  const uint32_t need = m.key_material_size + LBX_BLOB_HEADER_SIZE;
  // The second test catches a sum that wrapped: a size of 0xFFFFFFFF makes need 394, which a
  // 400-byte response would pass, but the size itself exceeds 400.
  if (rsp->capacity < need || m.key_material_size > rsp->capacity) {
    LBX_LOG("%s: rsplen less than required length rsplen: %u required_len: %u", "serializeKeyBlob", rsp->capacity,
            need);
    return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  }
  uint8_t *b = rsp->data;
  // Clearing the whole range gives unused list slots, absent plug-in fields and the MAC field
  // their zero value. blob_mac below relies on that last one.
  std::memset(b, 0, need);
  write_description(b, op->keyblob);
  int32_t r = 0;
  const lbx_alg_ops *alg = nullptr;
  uint32_t size = need;
  // Every blob gets a fresh random nonce, stored in the clear because opening needs it again.
  // Anything other than the full 16 bytes is a failure.
  if (koru_prng_getdata(b + O_KM_IV, 16) != 16) {
    LBX_FAIL("encryptKeyBlob", 2312, LBX_ERROR_RANDOM_SHORT);
    r = LBX_ERROR_RANDOM_SHORT;
  }
  if (r == 0) {
    alg = lbx_get_alg_ops(op->keyblob.teeParams.algorithm_present ? op->keyblob.teeParams.algorithm : 0);
    if (alg == nullptr || alg->protect_key_material == nullptr) r = LBX_ERROR_UNSUPPORTED_ALGORITHM;
  }
  if (r == 0) {
    // The material is protected in the response itself, never in place in the record.
    std::memcpy(b + O_KEY_MATERIAL, m.key_material, m.key_material_size);
    // Encrypts in place with direction 0 and puts a 12-byte tag straight into the fixed part,
    // between O_KM_TAG and O_KM_IV.
    r = alg->protect_key_material(op, 0, 0, b + O_KEY_MATERIAL, m.key_material_size, b + O_KM_IV, 16, b + O_KM_TAG, 12);
    if (r != 0) LBX_FAIL("encryptKeyBlob", 2320, r);
  }
  if (r == 0) {
    put32(b + O_KM_OFFSET, LBX_BLOB_HEADER_SIZE);
    put32(b + O_KM_LENGTH, m.key_material_size);
    const lbx_keyblob &kb = op->keyblob;
    if (kb.pluginData && kb.pluginDataLen) {
      // The SPU plug-in's data follows the key material, 8-byte aligned;
      // the second plug-in keeps nothing in a blob it could build.
      const uint64_t kind = kb.pluginDataLen >= 8 ? get64(kb.pluginData) : 0;
      if (kind == kPluginSpu) {
        uint32_t added = 0;
        // The room passed on is what the response has left; the subtraction cannot wrap because
        // size still equals need, already checked against the capacity. The added bytes go into
        // size so that the MAC covers them.
        r = spu_plugin_serialize(b, op, rsp->capacity - size, &added);
        if (r == 0) size += added;
      } else {
        // Plug-in data shorter than 8 bytes gives kind 0 and so ends here as an invalid key blob.
        r = kind == kPluginSecond ? LBX_ERROR_NOT_IMPLEMENTED : LBX_ERROR_INVALID_KEY_BLOB;
      }
      if (r != 0) LBX_FAIL("serializeKeyBlob", kind == kPluginSecond ? 2364 : 2366, r);
    }
  }
  uint8_t mac[32];
  if (r == 0) {
    // The MAC field is still zero at this point, matching what isLbx20Blob recreates when it
    // checks. Any write to the blob after this call, apart from the MAC itself, would make it fail
    // to open.
    r = blob_mac(b, size, mac);
    if (r != 0) LBX_FAIL("serializeKeyBlob", 2376, r);
  }
  if (r == 0) {
    std::memcpy(b + O_HMAC, mac, 32);
    rsp->used = size;
    return 0;
  }
  LBX_FAIL("serializeKeyBlob", 2348, r);
  // By now the response may hold key material in the clear, copied in before a failed protection
  // step, so a failure must not leave these bytes behind.
  std::memset(b, 0, size);
  return r;
}

// Checks the MAC first, then versions if asked, and only then fills the record. Without decrypt,
// only the description and plug-in data are loaded and keyMaterial is left alone. A failure after
// read_description leaves the record partly filled, so it should be used only when the result is
// 0.
int32_t deserializeKeyBlobCommon(lbx_operation *op, const uint8_t *blob, uint32_t len, bool check_version,
                                 bool decrypt) {
  if (blob == nullptr || len < LBX_BLOB_HEADER_SIZE + 1) return LBX_ERROR_INVALID_KEY_BLOB;
  int32_t r = isLbx20Blob(blob, len);
  if (r != 0) return r;
  // Without check_version, the magic, format and OS comparisons are all skipped, and a blob made
  // under another OS version or patch level still loads.
  if (check_version) {
    if (get32(blob + O_MAGIC) != kMagic || get32(blob + O_ZERO) != 0) {
      LBX_LOG("%s:%u: 0x%x %s 0x%x", "keyBlobRequiresUpgrade", 59u, get32(blob + O_MAGIC), "==", kMagic);
      return LBX_ERROR_KEY_REQUIRES_UPGRADE;
    }
    if (get32(blob + O_VERSION) != 2 || get32(blob + O_REVISION) != 3) {
      LBX_LOG("%s:%u: 0x%x %s 0x%x", "keyBlobRequiresUpgrade", 60u, get32(blob + O_VERSION), "==", 2u);
      return LBX_ERROR_KEY_REQUIRES_UPGRADE;
    }
    uint32_t ver = 0, patch = 0;
    if (lbx_query_boot_state(op, &ver, &patch) != 0) return LBX_ERROR_UNKNOWN;
    // The + 1 steps over the presence flag to the value. The comparison is for equality, so a blob
    // from a newer system is sent for upgrade just like one from an older system.
    if (get32(blob + O_OS_VERSION + 1) != ver || get32(blob + O_OS_PATCH + 1) != patch) {
      LBX_LOG("%s: requiresBootStateUpgrade failed with ret: %d", "keyBlobRequiresUpgrade",
              LBX_ERROR_KEY_REQUIRES_UPGRADE);
      return LBX_ERROR_KEY_REQUIRES_UPGRADE;
    }
  }
  // Must come before the material is opened: the algorithm that picks the row and the key id used
  // in the key derivation both come from the description read here.
  read_description(blob, &op->keyblob);
  if (decrypt) {
    const uint32_t offset = get32(blob + O_KM_OFFSET), length = get32(blob + O_KM_LENGTH);
    // The material must lie wholly inside the blob, not merely start there.
    if (offset >= len || length > len - offset) return LBX_ERROR_INVALID_INPUT_LENGTH;
    // A zero length still asks for one byte, so a null result can only mean that memory ran out.
    auto *km = static_cast<uint8_t *>(koru_malloc(length ? length : 1));
    if (km == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
    std::memcpy(km, blob + offset, length);
    // The record owns km from here on, so the failure returns below do not free it; it goes when
    // the record is released.
    op->keyblob.keyMaterial = lbx_key_material{km, length};
    const lbx_tee_params &k = op->keyblob.teeParams;
    const lbx_alg_ops *alg = lbx_get_alg_ops(k.algorithm_present ? k.algorithm : 0);
    if (alg == nullptr || alg->protect_key_material == nullptr) return LBX_ERROR_UNSUPPORTED_ALGORITHM;
    // The row takes a writable tag pointer while the blob is const, so it gets a copy.
    uint8_t tag[12];
    std::memcpy(tag, blob + O_KM_TAG, sizeof tag);
    // Direction 1 decrypts km in place and checks the tag, so on success the record holds the
    // material in the clear while the caller's blob stays as received.
    r = alg->protect_key_material(op, 1, 0, km, length, blob + O_KM_IV, 16, tag, sizeof tag);
    if (r != 0) {
      LBX_FAIL("deserializeKeyBlobCommon", 1634, r);
      return r;
    }
  }
  const uint32_t po = get32(blob + O_PLUGIN_OFFSET), pl = get32(blob + O_PLUGIN_LENGTH);
  // A zero offset or a zero length means the blob has no plug-in data, which is not an error.
  if (po != 0 && pl != 0) {
    // The data must start after the fixed part and end within the blob: in a blob of 1000 bytes,
    // offset 800 with length 197 ends at 997 and passes, while offset 804 would end at 1001 and is
    // refused.
    if (po < LBX_BLOB_HEADER_SIZE || po >= len || pl > len - po) {
      LBX_LOG("blobOffset: %zu", static_cast<size_t>(po));
      LBX_LOG("serializedBlob->minIndirectDataOffset: %zu", static_cast<size_t>(LBX_BLOB_HEADER_SIZE));
      LBX_LOG("serializedBlob->maxIndirectDataOffset: %zu", static_cast<size_t>(len));
      return LBX_ERROR_INVALID_INPUT_LENGTH;
    }
    // Nine bytes are the 8-byte kind plus at least one byte of data, so the get64 below stays
    // within the blob.
    if (pl < 9) return LBX_ERROR_INVALID_KEY_BLOB;
    const uint64_t kind = get64(blob + po);
    if (kind == kPluginSecond) return LBX_ERROR_NOT_IMPLEMENTED;
    // The length of 197 includes the 8 bytes of the kind, which are kept at the front of the copy,
    // where serializeKeyBlob looks for them when the record is written out again.
    if (kind != kPluginSpu || pl != 197) return LBX_ERROR_INVALID_KEY_BLOB;
    auto *pd = static_cast<uint8_t *>(koru_malloc(pl));
    if (pd == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
    std::memcpy(pd, blob + po, pl);
    op->keyblob.pluginData = pd;
    op->keyblob.pluginDataLen = pl;
  }
  return 0;
}
