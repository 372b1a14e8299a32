// The application's configuration properties (read once, cached), the RPMB
// key-id list (carried, switched off in this system) and small utilities.
#include <cstring>

#include "koru_services.h"
#include "lbx_internal.h"

namespace {

struct cached_prop {
  const char *name;
  uint32_t name_size;  // with the terminator
  uint32_t fallback;
  const char *getter;
  uint8_t read;
  uint32_t value;
};

cached_prop g_spu_default{"enable_spu_default", 19, 0, "get_enable_spu_default", 0, 0};
cached_prop g_set_bandwidth{"enable_set_bandwidth", 21, 1, "get_enable_set_bandwidth", 0, 0};
cached_prop g_use_128_256{"use_128_256", 12, 256, "get_use_128_256", 0, 0};
cached_prop g_throttle{"enable_throttle_iterations", 27, 0, nullptr, 0, 0};

uint32_t read_prop(cached_prop *p) {
  if (p->read) return p->value;
  uint32_t value[3] = {0, 0, 0}, size = 0;
  const int32_t r = koru_cfg_getpropval(p->name, p->name_size, 0, value, sizeof value, &size);
  if (r != 0 || size != sizeof value) {
    if (p->getter)
      LBX_LOG("Error: koru_cfg_getpropval in %s failed for %s, ret_size = %d", p->getter, p->name,
              static_cast<int>(size));
    else
      LBX_LOG("Failed to get %s, ret_size = %d", p->name, static_cast<int>(size));
    p->value = p->fallback;
  } else {
    p->value = value[2];
  }
  p->read = 1;
  return p->value;
}

// The key-id list: never enabled here, so no partition is ever opened.
uint8_t g_rpmb_enabled = 0;
uint64_t *g_rpmb_list = nullptr;
constexpr uint32_t kRpmbSlots = 1536;

}  // namespace

uint32_t get_enable_spu_default() { return read_prop(&g_spu_default); }
uint32_t get_enable_set_bandwidth() { return read_prop(&g_set_bandwidth); }
uint32_t get_use_128_256() { return read_prop(&g_use_128_256); }
uint32_t get_enable_throttle_iterations() { return read_prop(&g_throttle); }

void lbx_config_reset() {
  g_spu_default.read = g_set_bandwidth.read = g_use_128_256.read = g_throttle.read = 0;
}

int32_t lbx_new_key_id(uint64_t *id) {
  uint8_t b[8];
  if (koru_prng_getdata(b, sizeof b) != sizeof b) {
    LBX_FAIL("addkeyId", 49, LBX_ERROR_RANDOM_SHORT);
    return LBX_ERROR_RANDOM_SHORT;
  }
  std::memcpy(id, b, sizeof b);
  return 0;
}

int32_t lbx_add_key_id_rpmb(uint64_t key_id) {
  if (!g_rpmb_enabled || g_rpmb_list == nullptr) return 0;
  for (uint32_t i = 0; i < kRpmbSlots; ++i) {
    if (g_rpmb_list[i] == 0) {
      g_rpmb_list[i] = key_id;
      LBX_LOG("key_id in %s: %llu", "lbx_add_key_id_rpmb", static_cast<unsigned long long>(key_id));
      return 0;
    }
  }
  LBX_FAIL("lbx_add_key_id_rpmb", 779, LBX_ERROR_KEY_MAX_OPS_EXCEEDED);
  return LBX_ERROR_KEY_MAX_OPS_EXCEEDED;
}

int32_t lbx_check_key_id_rpmb(uint64_t key_id) {
  if (!g_rpmb_enabled || g_rpmb_list == nullptr) return 0;
  for (uint32_t i = 0; i < kRpmbSlots; ++i) {
    if (g_rpmb_list[i] == key_id) {
      LBX_LOG("key_id in %s: %llu", "lbx_check_key_id_rpmb", static_cast<unsigned long long>(key_id));
      return 0;
    }
  }
  LBX_LOG("key id not present %s: %llu", "lbx_check_key_id_rpmb", static_cast<unsigned long long>(key_id));
  return LBX_ERROR_INVALID_KEY_BLOB;
}

void lbx_rpmb_release() {
  if (g_rpmb_list) {
    lbx_wipe(g_rpmb_list, kRpmbSlots * 8);
    koru_free(g_rpmb_list);
    g_rpmb_list = nullptr;
  }
}

uint64_t lbx_uptime_ms() { return koru_get_uptime(); }

uint64_t lbx_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

uint32_t lbx_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void lbx_bandwidth(bool on) {
  if (get_enable_set_bandwidth() == 0) return;
  static const char kClient[] = "LBX_CE";
  koru_set_bandwidth(kClient, sizeof kClient - 1, 1, on ? 3 : 0, 0);
}

void lbx_wipe(void *p, uint32_t n) {
  if (p == nullptr) return;
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (uint32_t i = 0; i < n; ++i) b[i] = 0;
}

bool lbx_equal_ct(const void *a, const void *b, uint32_t n) {
  const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint8_t d = 0;
  for (uint32_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(x[i] ^ y[i]);
  return d == 0;
}
