// The key description of a new key: the parameters the application adds by
// itself, its notion of the current date, the boot state, and the operation
// record's life.
#include <cstring>

#include "lbx_internal.h"

namespace {

constexpr uint32_t kBlobMagic = 0x4C425844;
constexpr uint64_t kTimeBase = 1522188337000ull;  // 2018-03-27 22:05:37 UTC
bool g_time_recorded = false;
uint64_t g_time_uptime = 0;

// Mixed into every blob's cipher key and never written into a blob: it must
// stay as it is for as long as existing blobs are to be opened.
constexpr uint8_t kBootStateValue[32] = {0x4c, 0x42, 0x58, 0x20, 0x62, 0x6f, 0x6f, 0x74, 0x2d, 0x73, 0x74,
                                         0x61, 0x74, 0x65, 0x20, 0x48, 0x58, 0x33, 0x30, 0x30, 0x9e, 0xa4,
                                         0x09, 0xf7, 0xc9, 0x80, 0x31, 0x00, 0x4b, 0x45, 0x59, 0x53};

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint64_t lbx_curr_time_date() {
  const uint64_t now = lbx_uptime_ms();
  if (!g_time_recorded) {
    g_time_recorded = true;
    g_time_uptime = now;
  }
  const uint64_t t = kTimeBase + (now - g_time_uptime);
  LBX_LOG("*curr_time_date: %lu", static_cast<unsigned long>(t));
  return t;
}

int32_t lbx_query_boot_state(lbx_operation *op, uint32_t *os_version, uint32_t *os_patch_level) {
  std::memset(op->bootState, 0, sizeof op->bootState);
  static_assert(sizeof op->bootState == LBX_BOOT_STATE_SIZE, "the boot-state record");
  std::memcpy(op->bootState, kBootStateValue, sizeof kBootStateValue);
  put_le32(op->bootState + 64, 256);
  *os_version = 1;
  *os_patch_level = 1;
  return 0;
}

int32_t add_lbxta_origin_tags(lbx_operation *op, uint32_t origin) {
  lbx_tee_params &k = op->keyblob.teeParams;
  k.magic = kBlobMagic;
  k.zero = 0;
  k.version = 2;
  k.revision = 3;
  k.blobUsage_present = 1;
  k.blobUsage = 0;
  k.origin_present = 1;
  k.origin = origin;
  int32_t r = lbx_new_key_id(&k.keyId);
  if (r != 0) {
    LBX_LOG("%s:%u:%d", "add_lbxta_origin_tags", 29u, static_cast<int>(r));
    return r;
  }
  r = lbx_add_key_id_rpmb(k.keyId);
  if (r == 0) {
    k.rollbackResistant = 0;  // the list is off: no key is rollback resistant
  } else if (r != LBX_ERROR_KEY_MAX_OPS_EXCEEDED) {
    LBX_LOG("%s:%u:%d", "add_lbxta_origin_tags", 30u, static_cast<int>(r));
    return r;
  }
  k.creationDateTime_present = 1;
  k.creationDateTime = lbx_curr_time_date();
  uint32_t ver = 0, patch = 0;
  r = lbx_query_boot_state(op, &ver, &patch);
  if (r != 0) {
    LBX_LOG("%s:%u:%d", "add_lbxta_origin_tags", 37u, static_cast<int>(r));
    return r;
  }
  k.osVersion_present = 1;
  k.osVersion = ver;
  k.osPatchLevel_present = 1;
  k.osPatchLevel = patch;
  return 0;
}

// The operation record.

lbx_operation *lbx_operation_new() {
  auto *op = static_cast<lbx_operation *>(koru_malloc(sizeof(lbx_operation)));
  if (op) std::memset(op, 0, sizeof *op);
  return op;
}

void lbx_buffer_free(lbx_buffer *b) {
  if (b->data) {
    lbx_wipe(b->data, b->len);
    koru_free(b->data);
  }
  *b = lbx_buffer{};
}

bool lbx_buffer_copy(lbx_buffer *b, const void *data, uint32_t len) {
  lbx_buffer_free(b);
  auto *p = static_cast<uint8_t *>(koru_malloc(len ? len : 1));
  if (p == nullptr) return false;
  if (len) std::memcpy(p, data, len);
  *b = lbx_buffer{1, p, len};
  return true;
}

void lbx_operation_free(lbx_operation *op) {
  if (op == nullptr) return;
  // The algorithm's contexts and working key go first (an ended operation
  // has none left; its abort then does nothing).
  const lbx_alg_ops *alg = lbx_get_alg_ops(op->keyblob.teeParams.algorithm_present ? op->keyblob.teeParams.algorithm : 0);
  const lbx_alg_ctx &c = op->algCtx;
  if (alg && alg->abort && (c.cipherHandle || c.hashHandle || c.hmacHandle || c.rsaKey)) alg->abort(op);
  lbx_key_material &m = op->keyblob.keyMaterial;
  if (m.key_material) {
    lbx_wipe(m.key_material, m.key_material_size);
    koru_free(m.key_material);
  }
  // Plug-in data: the plug-ins of this system keep nothing to release.
  if (op->keyblob.pluginData) {
    lbx_wipe(op->keyblob.pluginData, op->keyblob.pluginDataLen);
    koru_free(op->keyblob.pluginData);
  }
  lbx_alg_ctx &a = op->algCtx;
  if (a.nonce) {
    lbx_wipe(a.nonce, a.nonceLen);
    koru_free(a.nonce);
  }
  if (a.overflowBuf) {
    lbx_wipe(a.overflowBuf, a.overflowBufSize);
    koru_free(a.overflowBuf);
  }
  lbx_buffer_free(&op->applicationId);
  lbx_buffer_free(&op->applicationData);
  lbx_wipe(op, sizeof *op);
  koru_free(op);
}
