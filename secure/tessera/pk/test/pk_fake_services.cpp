// Kernel services of the public-key tests (see pk_fake_services.h).
#include "pk_fake_services.h"

#include <openssl/rand.h>
#include <string.h>

#include "koru_services.h"

pk_fake g_pk;

// Assigning a fresh object clears the recorded calls and any failure settings together.
void pk_fake_reset() { g_pk = pk_fake{}; }

extern "C" {

uint32_t koru_prng_getdata(void *buf, uint32_t len) {
  ++g_pk.prng_calls;
  uint32_t n = len;
  // The call is counted first, so prng_short_after = 2 lets two calls through and shortens from
  // the third on. The shortfall cannot take the length below zero.
  if (g_pk.prng_short != 0 && g_pk.prng_calls > g_pk.prng_short_after) n = len > g_pk.prng_short ? len - g_pk.prng_short : 0;
  if (n != 0 && RAND_bytes(static_cast<unsigned char *>(buf), static_cast<int>(n)) != 1) return 0;
  return n;
}

int32_t koru_set_bandwidth(const char *name, uint32_t name_len, uint32_t a, uint32_t b, uint32_t c) {
  // The name is taken by its length, not up to a terminator.
  g_pk.votes.push_back(std::string(name, name_len) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                       std::to_string(c));
  return g_pk.vote_result;
}

void cyWait(uint32_t what) { g_pk.waits.push_back(what); }

int32_t koru_get_fips_info(uint32_t type, void *value, uint32_t size, uint32_t *out_size) {
  // Only type 1 with a four-byte buffer is served; otherwise the outputs stay untouched.
  if (type != 1 || value == nullptr || size != 4) return 2;
  memcpy(value, &g_pk.strict, 4);
  if (out_size != nullptr) *out_size = 4;
  return 0;
}

}  // extern "C"

// The self-test state a failed pairwise test reports, kept for the tests.
extern "C" void selftest_set_state(uint32_t state) { g_pk.selftest_state = state; }
