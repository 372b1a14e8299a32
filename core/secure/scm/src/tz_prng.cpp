// The secure world's random generator: one request {physical address,
// length} naming a buffer of ours that the secure world fills.
#include "tz_prng.h"

#include <string.h>

#include "board.h"
#include "f3_msg.h"
#include "memheap.h"
#include "scm.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kPrngId = 0x02000A01u;
constexpr uint32_t kPrngService = 10;
constexpr uint32_t kPrngCommand = 1;

#define TZLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define TZERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

// A wipe the compiler may not drop as a store to memory about to be freed.
void wipe(uint8_t *p, uint32_t n) {
  volatile uint8_t *v = p;
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
}

int fetch(uint8_t *buf, uint32_t length, void *out) {
  uint32_t phys = 0;
  if (board_host_to_phys(buf, &phys) != 0) return -1;
  const uint32_t req[2] = {phys, length};
  if (vekt_mem_cache_clean((uint32_t)(uintptr_t)buf, length, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA) != 0) {
    TZERR("SSL_TZ: vekt_mem_cache_clean cache flush failed!, at key_material");
    return -1;
  }
  int rc;
  if (scm_armv8_supported()) {
    TZLOG("SSL_TZ: Using KORUv4");
    scm_desc d{};
    d.arginfo = 0x22;
    d.args[0] = req[0];
    d.args[1] = req[1];
    rc = scm_call2(kPrngId, &d);
  } else {
    TZLOG("SSL_TZ: Using KORUv2.5");
    rc = scm_call(kPrngService, kPrngCommand, req, sizeof req, nullptr, 0);
  }
  if (rc != 0) {
    TZERR("SSL TZ scm_call failed to getPRNG Data: rc = %d", rc);
    return rc;
  }
  if (vekt_mem_cache_clean((uint32_t)(uintptr_t)buf, length, VEKT_CACHE_OP_INVALIDATE, VEKT_CACHE_DATA) != 0) {
    TZERR("vekt_mem_cache_clean cache invalidate failed!, at output_buffer ");
    return -1;
  }
  memcpy(out, buf, length);
  TZLOG("SSL_TZ: Get PRNG data successful");
  return 0;
}

}  // namespace

// Each call fills a buffer of its own from the system heap (which lies in
// RAM, where the secure world can reach it), so callers never share one and
// no lock is needed around it.
extern "C" int ssl_tz_get_prng_data(uint32_t length, void *buffer) {
  if (!buffer || length > TZ_PRNG_MAX_LEN) {
    TZERR("SSL_TZ: Invalid ptr for encryption ");
    return -1;
  }
  TZLOG("SSL_TZ: PRNG Data Get START");
  auto *buf = static_cast<uint8_t *>(sys_malloc(length ? length : 1));
  const int rc = buf ? fetch(buf, length, buffer) : -1;
  if (buf) {
    // The bytes are someone's secret: none stays behind in the heap.
    wipe(buf, length);
    sys_free(buf);
  }
  if (rc != 0) {
    TZERR("SSL TZ GetPRNG failure, ret=%d", rc);
    return -1;
  }
  return 0;
}
