// The TLS tests' environment: the stack booted over a fresh test file
// system, random bytes from a stand-in secure monitor, and a key manager of
// the test's own in place of the key-management application (AES-256-GCM
// with a key the test draws, recording every nonce it is given).
#ifndef SSL_TEST_ENV_H
#define SSL_TEST_ENV_H

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "ssl_cert_store.h"
#include "zubo_ssl.h"

namespace ssl_test {

struct km_log {
  std::vector<std::array<uint8_t, 12>> encrypt_nonces;
  uint32_t decryptions = 0;
  uint32_t unaligned_large = 0;  // inputs above 2 KB not on a 4 KB boundary
};
km_log &km();
extern const ssl_km_ops kTestKm;
// The test key manager's encryption, for items of the old layout.
std::vector<uint8_t> km_seal(const uint8_t nonce[12], const std::vector<uint8_t> &plain);

// Runs body on a booted kernel with the stack started (ssl_init included).
void with_tls_stack(const std::function<void()> &body, const kt::options &opt = {});

std::string fs_read(const char *path);
bool fs_write(const char *path, const std::string &data);

// Stores PEM CA certificates as CA list `name`.
int32_t store_ca(const char *name, const std::vector<std::string> &pems);

// The module's time bases as a boot with an RTC that cannot be read leaves
// them: no time of day, so no certificate dates can be judged, until
// network_time brings the host's time (shifted by shift_s seconds) as the
// modem's time service reports it.
struct module_clock {
  module_clock();
  ~module_clock();
  void network_time(int64_t shift_s = 0);
};

}  // namespace ssl_test

#endif
