// The TLS tests' environment; see ssl_test_env.h.
#include "ssl_test_env.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "board.h"
#include "board_secure.h"
#include "efs.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "memheap.h"
#include "net_test_env.h"
#include "net_os.h"
#include "net_util.h"
#include "scm.h"
#include "test_fs.h"
#include "time_genoff.h"
#include "time_svc.h"

namespace ssl_test {

namespace {

// Cleared when with_tls_stack starts, not when it ends, so a test can still read the counts after
// the stack is gone.
km_log g_log;
// Drawn afresh for each with_tls_stack run. km_generate hands out the key itself as the blob,
// which is why km_seal, using this key directly, matches what km_crypt does with a blob.
uint8_t g_key[32];

// Plays the secure monitor for the board layer. The mask drops the top two bits of the call
// number, so 0x82000A01 and 0xC2000A01 both reach the random fill, which writes regs[3] bytes, at
// most 512, at physical address regs[2]. A short fill counts as failure.
int32_t monitor(const uint32_t regs[6], uint32_t ret[3]) {
  if (regs[0] == 0x82000601u) {
    ret[0] = 1;
    return 0;
  }
  if ((regs[0] & ~0xC0000000u) != 0x02000A01u) return -1;
  void *p = board_phys_to_host(regs[2], regs[3]);
  if (!p || regs[3] > 512) return -1;
  if (getrandom(p, regs[3], 0) != static_cast<ssize_t>(regs[3])) return -1;
  return 0;
}

int km_generate(uint8_t **blob, uint32_t *length) {
  *blob = static_cast<uint8_t *>(sys_malloc(sizeof g_key));
  if (!*blob) return -1;
  memcpy(*blob, g_key, sizeof g_key);
  *length = sizeof g_key;
  return 0;
}

// The tag is written when encrypting and read when decrypting. Decryption fills out before the tag
// has been checked, so its contents mean nothing unless the result is true.
bool gcm(const uint8_t *key, const uint8_t nonce[12], const uint8_t *in, uint32_t n, uint8_t *out, uint8_t tag[16],
         bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
  // The expected tag must be set before the final call, since that call does the comparison.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  int fin = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Op 0 encrypts and any other value decrypts. Sealed data is the ciphertext followed by a 16-byte
// tag: 100 bytes of plaintext become 116, and 116 come back as 100. On success the caller owns the
// sys_malloc buffer in out.
int km_crypt(const uint8_t *blob, uint32_t blob_length, const uint8_t nonce[12], const uint8_t *in, uint32_t n,
             uint8_t **out, uint32_t *out_length, int op) {
  if (blob_length != sizeof g_key) return -1;
  // Counts large inputs that do not start on a 4096-byte boundary; an address ending in 0x010
  // counts, one ending in 0x000 does not.
  if (n > 2048 && (reinterpret_cast<uintptr_t>(in) & 4095u)) g_log.unaligned_large++;
  if (op == 0) {
    std::array<uint8_t, 12> a;
    memcpy(a.data(), nonce, 12);
    // Logged before the cipher runs, so the list holds the nonce of each attempt, in order, and a
    // test can look for repeats.
    g_log.encrypt_nonces.push_back(a);
    *out = static_cast<uint8_t *>(sys_malloc(n + 16));
    if (!*out || !gcm(blob, nonce, in, n, *out, *out + n, true)) return -1;
    *out_length = n + 16;
    return 0;
  }
  if (n < 16) return -1;
  // Counted before the tag check, so rejected data is included, but input too short to hold a tag
  // is not.
  g_log.decryptions++;
  *out = static_cast<uint8_t *>(sys_malloc(n - 16 ? n - 16 : 1));
  uint8_t tag[16];
  memcpy(tag, in + n - 16, 16);
  if (!*out || !gcm(blob, nonce, in, n - 16, *out, tag, false)) {
    sys_free(*out);
    *out = nullptr;
    return -1;
  }
  *out_length = n - 16;
  return 0;
}

}  // namespace

const ssl_km_ops kTestKm = {km_generate, km_crypt, nullptr, nullptr};

km_log &km() { return g_log; }

// Bypasses km_crypt, so neither the nonce nor the call shows up in the log.
std::vector<uint8_t> km_seal(const uint8_t nonce[12], const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> out(plain.size() + 16);
  EXPECT_TRUE(gcm(g_key, nonce, plain.data(), static_cast<uint32_t>(plain.size()), out.data(),
                  out.data() + plain.size(), true));
  return out;
}

// The key, monitor and key operations are in place before the stack boots and are withdrawn after
// kt::run returns. A failed ASSERT inside the lambda leaves only the lambda, so the two
// unregistering calls still follow.
void with_tls_stack(const std::function<void()> &body, const kt::options &opt) {
  g_log = km_log{};
  ASSERT_EQ(RAND_bytes(g_key, sizeof g_key), 1);
  board_secure_set_monitor_for_test(monitor);
  ssl_km_register(&kTestKm);
  kt::run(
      [&] {
        fs_osal_reset_state();
        fs_device_reset_state();
        tfs::boot();
        scm_reset_for_test();
        ASSERT_EQ(scm_init(), 0);
        net_test::fresh_boot();
        ASSERT_EQ(net_stack_init(), 0);
        body();
        net_stack_reset();
        scm_reset_for_test();
      },
      opt);
  ssl_km_register(nullptr);
  board_secure_set_monitor_for_test(nullptr);
}

// An empty result can mean a missing file, a failed open or read, or a file with no content.
std::string fs_read(const char *path) {
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return {};
  std::string s(st.st_size, '\0');
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return {};
  int32_t n = efs_read(fd, s.data(), st.st_size);
  efs_close(fd);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

bool fs_write(const char *path, const std::string &data) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
  if (fd < 0) return false;
  int32_t n = efs_write(fd, data.data(), static_cast<uint32_t>(data.size()));
  // The close comes first in the condition so that the descriptor is released even after a short
  // write.
  return efs_close(fd) == 0 && n == static_cast<int32_t>(data.size());
}

int32_t store_ca(const char *name, const std::vector<std::string> &pems) {
  // Sized up front because info keeps pointers to its elements; these in turn point into pems, so
  // nothing is copied before the store call.
  std::vector<ssl_cert_buf> bufs(pems.size());
  ssl_cert_info info{};
  info.kind = SSL_CERT_KIND_CA_LIST;
  info.info.ca_list.count = static_cast<uint32_t>(pems.size());
  for (size_t i = 0; i < pems.size(); i++) {
    bufs[i] = {reinterpret_cast<const uint8_t *>(pems[i].data()), static_cast<uint32_t>(pems[i].size())};
    info.info.ca_list.certs[i] = &bufs[i];
  }
  return SSL_cert_convert_and_store(&info, name);
}

extern "C" void time_genoff_init_bases(void);

namespace {
// Leaves the time argument untouched whatever the command, so no clock reading ever comes from
// here.
int rtc_unreadable(uint32_t command, time_julian_type *) { return command == 0 ? 0 : 9; }
const time_genoff_hooks kNoRtc = {.set_display_mode = nullptr, .unused = nullptr, .rtc_rw = rtc_unreadable,
                                  .check_julian = nullptr, .file_get = nullptr, .file_put = nullptr};
}  // namespace

module_clock::module_clock() {
  time_genoff_reset_state();
  // The hooks go in before the bases are initialised, so that step already runs with kNoRtc.
  time_genoff_set_hooks(&kNoRtc);
  time_genoff_init_bases();
}

module_clock::~module_clock() { time_genoff_reset_state(); }

void module_clock::network_time(int64_t shift_s) {
  // With shift_s 0, a host time of 1315964800 s gives 1000000000000 ms; at an uptime of 5000 ms
  // the value passed on is 999999995000. A shift of -3600 puts the network time one hour behind
  // the host.
  const int64_t since_1980_ms = (static_cast<int64_t>(::time(nullptr)) - 315964800 + shift_s) * 1000;
  time_genoff_remote_set(1, since_1980_ms - static_cast<int64_t>(time_get_uptime_ms()));
}

}  // namespace ssl_test
