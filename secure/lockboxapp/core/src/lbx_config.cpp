// The application's configuration properties (read once, cached), the RPMB
// key-id list (carried, switched off in this system) and small utilities.
#include <cstring>

#include "koru_services.h"
#include "koru_stor.h"
#include "lbx_internal.h"

namespace {

// One property with its cached answer. A null getter merely selects the shorter log text in
// read_prop.
struct cached_prop {
  const char *name;
  uint32_t name_size;  // with the terminator
  uint32_t fallback;
  const char *getter;
  uint8_t read;
  uint32_t value;
};

// The sizes are typed by hand and must follow the names: "use_128_256" has 11 characters, so 12.
cached_prop g_spu_default{"enable_spu_default", 19, 0, "get_enable_spu_default", 0, 0};
cached_prop g_set_bandwidth{"enable_set_bandwidth", 21, 1, "get_enable_set_bandwidth", 0, 0};
cached_prop g_use_128_256{"use_128_256", 12, 256, "get_use_128_256", 0, 0};
cached_prop g_throttle{"enable_throttle_iterations", 27, 0, nullptr, 0, 0};

// The answer must be exactly three 32-bit words, of which the third is the value. Any other size
// or an error gives the fallback.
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
  // Set after a failure too, so the fallback sticks and the error is logged once, until
  // lbx_config_reset.
  p->read = 1;
  return p->value;
}

// The key-id list: never enabled here, so no partition is ever opened.
uint8_t g_rpmb_enabled = 0;
uint8_t g_rpmb_opened = 0;
koru_stor_handle g_rpmb_partition{};  // opened where the list is enabled
uint64_t *g_rpmb_list = nullptr;
// 1536 ids of 8 bytes make 12288 bytes, exactly the 24 sectors of the third region, so the two
// numbers must change together.
constexpr uint32_t kRpmbSlots = 1536;
constexpr uint32_t kSector = 512;
constexpr uint32_t kRegionStart[3] = {0, 8, 16}, kRegionSectors[3] = {8, 8, 24};

// Sectors of one of the partition's three regions.
int32_t rpmb_sector_io(bool write, uint32_t region, void *buf, uint32_t buflen, uint32_t offset) {
  if (buf == nullptr) return LBX_ERROR_INVALID_ARGUMENT;
  if (!g_rpmb_opened) {
    LBX_LOG("Partition not opened for writing!");
    return LBX_ERROR_PARTITION_NOT_OPEN;
  }
  if (region > 2) {
    LBX_LOG("Invalid Partition: %u", region);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  if (buflen % kSector) {
    LBX_LOG("Invalid buflen: %u", buflen);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  const uint32_t partition_len = kRegionSectors[region] * kSector;
  // Testing offset first keeps the subtraction from wrapping. In the third region, offset 23
  // leaves 12288 - 11776 = 512 bytes, room for one sector.
  if (offset > kRegionSectors[region] || buflen > partition_len - offset * kSector) {
    LBX_LOG("Invalid partition_offset: %u", offset);
    LBX_LOG("partition_len: %u", partition_len);
    LBX_LOG("buflen: %u", buflen);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  const uint32_t first = kRegionStart[region] + offset, count = buflen / kSector;
  const int32_t r = write ? koru_stor_write_sectors(&g_rpmb_partition, first, count, buf)
                          : koru_stor_read_sectors(&g_rpmb_partition, first, count, buf);
  if (r != 0) {
    if (write) LBX_LOG("koru_stor_write_sectors() failed=%ld!", static_cast<long>(r));
    else LBX_LOG("koru_stor_read_sectors() failed=%ld!", static_cast<long>(r));
    // The storage error goes to the log; callers see this one code for reads and writes alike.
    return -8;
  }
  return 0;
}

// The list, read once from the third region.
int32_t rpmb_alloc_read() {
  if (g_rpmb_list) return 0;
  g_rpmb_list = static_cast<uint64_t *>(koru_malloc(kRpmbSlots * 8));
  if (g_rpmb_list == nullptr) {
    LBX_FAIL("rpmb_alloc_read", 0, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  std::memset(g_rpmb_list, 0, kRpmbSlots * 8);
  const int32_t r = rpmb_sector_io(false, 2, g_rpmb_list, kRpmbSlots * 8, 0);
  // Dropping the list makes the next call read again. Kept, its zeros would look like a list
  // without any ids.
  if (r != 0) lbx_rpmb_release();
  return r;
}

}  // namespace

uint32_t get_enable_spu_default() { return read_prop(&g_spu_default); }
uint32_t get_enable_set_bandwidth() { return read_prop(&g_set_bandwidth); }
uint32_t get_use_128_256() { return read_prop(&g_use_128_256); }
uint32_t get_enable_throttle_iterations() { return read_prop(&g_throttle); }

// Clears the flags alone; each getter asks the system again at its next call.
void lbx_config_reset() {
  g_spu_default.read = g_set_bandwidth.read = g_use_128_256.read = g_throttle.read = 0;
}

// The id is eight random bytes. On a short draw *id is left untouched.
int32_t lbx_new_key_id(uint64_t *id) {
  uint8_t b[8];
  if (koru_prng_getdata(b, sizeof b) != sizeof b) {
    LBX_FAIL("addkeyId", 49, LBX_ERROR_RANDOM_SHORT);
    return LBX_ERROR_RANDOM_SHORT;
  }
  std::memcpy(id, b, sizeof b);
  return 0;
}

// Puts the id in the first slot that holds 0, the mark of a free one. With the list switched off
// it succeeds without storing anything.
int32_t lbx_add_key_id_rpmb(uint64_t key_id) {
  if (!g_rpmb_enabled) return 0;
  int32_t r = rpmb_alloc_read();
  if (r != 0) return r;
  for (uint32_t i = 0; i < kRpmbSlots; ++i) {
    if (g_rpmb_list[i] == 0) {
      g_rpmb_list[i] = key_id;
      LBX_LOG("key_id in %s: %llu", "lbx_add_key_id_rpmb", static_cast<unsigned long long>(key_id));
      // Only the sector that holds the slot goes back.
      const uint32_t sector = i * 8 / kSector;
      return rpmb_sector_io(true, 2, reinterpret_cast<uint8_t *>(g_rpmb_list) + sector * kSector, kSector, sector);
    }
  }
  LBX_FAIL("lbx_add_key_id_rpmb", 779, LBX_ERROR_KEY_MAX_OPS_EXCEEDED);
  return LBX_ERROR_KEY_MAX_OPS_EXCEEDED;
}

int32_t lbx_check_key_id_rpmb(uint64_t key_id) {
  // With the list switched off every id counts as present.
  if (!g_rpmb_enabled) return 0;
  const int32_t r = rpmb_alloc_read();
  if (r != 0) return r;
  for (uint32_t i = 0; i < kRpmbSlots; ++i) {
    if (g_rpmb_list[i] == key_id) {
      LBX_LOG("key_id in %s: %llu", "lbx_check_key_id_rpmb", static_cast<unsigned long long>(key_id));
      return 0;
    }
  }
  LBX_LOG("key id not present %s: %llu", "lbx_check_key_id_rpmb", static_cast<unsigned long long>(key_id));
  return LBX_ERROR_INVALID_KEY_BLOB;
}

// Does nothing without a list, so it may be called repeatedly. The null pointer makes
// rpmb_alloc_read load the list again.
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
  // The casts matter: p[0] would otherwise be promoted to int, and a byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void lbx_bandwidth(bool on) {
  if (get_enable_set_bandwidth() == 0) return;
  static const char kClient[] = "LBX_CE";
  // The name goes without its terminator, unlike the property names above, whose sizes include it.
  koru_set_bandwidth(kClient, sizeof kClient - 1, 1, on ? 3 : 0, 0);
}

void lbx_wipe(void *p, uint32_t n) {
  if (p == nullptr) return;
  // Writing through volatile keeps the compiler from dropping the stores when the buffer isn't
  // read again, as with a local key about to go out of scope.
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (uint32_t i = 0; i < n; ++i) b[i] = 0;
}

bool lbx_equal_ct(const void *a, const void *b, uint32_t n) {
  const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint8_t d = 0;
  // Gathers the differing bits of all bytes instead of stopping at the first, so the running time
  // doesn't tell how much of a MAC matched.
  for (uint32_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(x[i] ^ y[i]);
  return d == 0;
}

// Without an address or a length there is nothing to release, and that counts as success. The
// buffer is prepared for the non-secure side first and deregistered after; if preparing fails it
// stays registered and the error is returned.
int32_t lbx_release_shared_buffer() {
  const uint64_t addr = spu_shared_buffer_address();
  const uint32_t len = spu_shared_buffer_length();
  if (addr == 0 || len == 0) return 0;
  int32_t r = koru_prepare_shared_buf_for_nosecure_read(addr);
  if (r != 0) {
    LBX_LOG("addr: %lu", static_cast<unsigned long>(addr));
    LBX_LOG("len: %u", len);
    LBX_LOG("Error preparing buffer for NS read");
    return r;
  }
  if ((r = koru_deregister_shared_buffer(addr)) != 0) {
    LBX_LOG("addr: %lu", static_cast<unsigned long>(addr));
    LBX_LOG("len: %u", len);
    LBX_LOG("Error deregistering buffer");
  }
  return r;
}
