// The certificate store over lockboxapp in the secure world's OS: its key a
// blob of the application, every item sealed and opened there, so neither a
// stored key nor the store's own key lies in the file system in the clear.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_secure.h"
#include "efs.h"
#include "fake_clock.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "korucom.h"
#include "memheap.h"
#include "net_os.h"
#include "scm.h"
#include "shark_ssl.h"
#include "ssl_cert_store.h"
#include "ssl_km_ta.h"
#include "sysdrv_test_env.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"

namespace {

constexpr const char *kBlob = "/datatx/private/ssl/keyblob/takey.blob";
constexpr const char *kItem = "/datatx/private/ssl/certs/device";

std::string host_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The peer keeps its state (the device key) under the working folder.
struct state_dir {
  std::string path, old;
  state_dir() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ssl_store_lockbox_XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    path = mkdtemp(b.data()) ? b.data() : "";
    char cwd[4096];
    old = getcwd(cwd, sizeof cwd) ? cwd : ".";
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~state_dir() {
    EXPECT_EQ(chdir(old.c_str()), 0);
    std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

// tessera and lockboxapp loaded as the image loads them, the store's
// operations those of the bridge.
void with_lockbox_store(const std::function<void()> &body) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([&body] {
    scm_reset_for_test();
    sdt::start_npa();
    fclk::install();
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    net_locks_init();
    efs_mkdir("/firmware", 0755);
    efs_mkdir("/firmware/image", 0755);
    ASSERT_EQ(fst::write_file("/firmware/image/tessera.mbn", host_file(HX_TESSERA_PATH)), 0);
    ASSERT_EQ(fst::write_file("/firmware/image/lockboxapp32.mbn", host_file(HX_LOCKBOX_IMAGE)), 0);
    ASSERT_EQ(scm_init(), 0);
    ASSERT_EQ(korucom_driver_init(), 0);
    ASSERT_TRUE(korucom_tessera_loaded());
    ASSERT_EQ(fs_start(FS_LISTENER_ID), 0);
    Object controller{nullptr, nullptr};
    load_ta(&controller, "/firmware/image/lockboxapp32.mbn");
    ASSERT_NE(controller.invoke, nullptr);
    ssl_km_register(&ssl_km_lockboxapp_ops);
    body();
    ssl_store_reset();
    ssl_km_register(nullptr);
    ssl_km_ta_reset_for_test();
    Object_release(controller);
    fs_stop();
    drv_obj_reset_for_test();
    korucom_reset_for_test();
    scm_reset_for_test();
    fclk::uninstall();
  });
  board_secure_use_peer(nullptr);
}

// What a device key might look like: a marker and bytes without repeats,
// long enough to be fed in several chunks and through the aligned copy.
std::string secret_key() {
  std::string s = "-----BEGIN PRIVATE KEY----- device secret ";
  for (uint32_t i = 0; s.size() < 3000; i++) s.push_back(static_cast<char>((i * 131u + (i >> 8) * 17u) & 0xFF));
  return s;
}

std::string loaded(const char *path) {
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  if (ssl_store_get(SSL_CERT_KIND_CERT, path, &data, &length) != 0) return "<refused>";
  std::string s(reinterpret_cast<const char *>(data), length);
  ssl_store_release(SSL_CERT_KIND_CERT, data);
  return s;
}

bool has_window_of(const std::string &file, const std::string &secret) {
  for (size_t at = 0; at + 16 <= secret.size(); at += 16)
    if (file.find(secret.substr(at, 16)) != std::string::npos) return true;
  return false;
}

TEST(SslStoreLockbox, AStoredKeyLiesOnlySealedAndOpensAfterARestart) {
  with_lockbox_store([] {
    ASSERT_EQ(ssl_store_init(), 0);
    const std::string blob = fst::read_file(kBlob);
    ASSERT_GT(blob.size(), 395u) << "the application's blob, kept beside the items";
    const std::string secret = secret_key();
    ASSERT_EQ(SSL_cert_store("device", SSL_CERT_KIND_CERT, secret.data(), (uint32_t)secret.size()), 0);
    const std::string file = fst::read_file(kItem);
    // Header, nonce, the sealed bytes and the application's 8-byte tag.
    ASSERT_EQ(file.size(), 16 + secret.size() + 8);
    EXPECT_FALSE(has_window_of(file, secret));
    EXPECT_FALSE(has_window_of(blob, secret));
    EXPECT_EQ(loaded(kItem), secret);
    // A restart of the store takes its blob back from the file system and
    // opens what the first start sealed.
    ssl_store_reset();
    ssl_km_ta_reset_for_test();
    ASSERT_EQ(ssl_store_init(), 0);
    EXPECT_EQ(fst::read_file(kBlob), blob) << "no second key is made";
    EXPECT_EQ(loaded(kItem), secret);
  });
}

TEST(SslStoreLockbox, AnItemOrABlobChangedByOneByteIsRefused) {
  with_lockbox_store([] {
    ASSERT_EQ(ssl_store_init(), 0);
    const std::string secret = secret_key();
    ASSERT_EQ(SSL_cert_store("device", SSL_CERT_KIND_CERT, secret.data(), (uint32_t)secret.size()), 0);
    const std::string file = fst::read_file(kItem);
    // In the nonce, the sealed data and the tag.
    for (size_t at : {(size_t)5, file.size() / 2, file.size() - 1}) {
      std::string bad = file;
      bad[at] ^= 0x20;
      ASSERT_EQ(fst::write_file("/datatx/private/ssl/certs/bent", bad), 0);
      EXPECT_EQ(loaded("/datatx/private/ssl/certs/bent"), "<refused>") << at;
    }
    // The store's key blob changed: the application refuses it, so nothing
    // opens, and the good item is still refused rather than misread.
    std::string blob = fst::read_file(kBlob);
    blob[blob.size() / 2] ^= 0x01;
    ssl_store_reset();
    ASSERT_EQ(fst::write_file(kBlob, blob), 0);
    ASSERT_EQ(ssl_store_init(), 0);
    EXPECT_EQ(loaded(kItem), "<refused>");
    EXPECT_NE(SSL_cert_store("other", SSL_CERT_KIND_CERT, secret.data(), (uint32_t)secret.size()), 0);
  });
}

// An RSA-2048 certificate and key made by the openssl tool.
struct rsa_pair {
  std::string cert, key;
  rsa_pair() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ssl_rsa_XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) return;
    const std::string d = b.data();
    const std::string cmd = "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem " +
                            "-subj /CN=held -days 2 >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) {
      cert = host_file((d + "/c.pem").c_str());
      key = host_file((d + "/k.pem").c_str());
    }
    EXPECT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
  }
};

std::string item_key_bytes(const std::string &form) {
  // The form's last field: u32 length, then the key (or the blob).
  size_t at = 8;
  for (int i = 0; i < (uint8_t)form[5]; i++) {
    const uint32_t n = (uint32_t)(uint8_t)form[at] << 24 | (uint32_t)(uint8_t)form[at + 1] << 16 |
                       (uint32_t)(uint8_t)form[at + 2] << 8 | (uint8_t)form[at + 3];
    at += 4 + n;
  }
  const uint32_t n = (uint32_t)(uint8_t)form[at] << 24 | (uint32_t)(uint8_t)form[at + 1] << 16 |
                     (uint32_t)(uint8_t)form[at + 2] << 8 | (uint8_t)form[at + 3];
  return form.substr(at + 4, n);
}

// A certificate's RSA key converted into the store goes into lockboxapp:
// the item keeps its blob and none of the key; the blob signs a DigestInfo
// that OpenSSL verifies with the certificate and decrypts what OpenSSL
// encrypted to it. A blob changed by one byte signs nothing.
TEST(SslStoreLockbox, ACertificatesRsaKeyIsHeldByTheApplicationAndSignsAndDecryptsThere) {
  rsa_pair pair;
  ASSERT_FALSE(pair.key.empty());
  BIO *kb = BIO_new_mem_buf(pair.key.data(), (int)pair.key.size());
  EVP_PKEY *pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(pk, nullptr);
  unsigned char *der = nullptr;
  const int der_len = i2d_PrivateKey(pk, &der);
  ASSERT_GT(der_len, 600);
  const std::string secret(reinterpret_cast<char *>(der) + 300, 300);
  OPENSSL_free(der);
  with_lockbox_store([&] {
    ASSERT_EQ(ssl_store_init(), 0);
    ssl_cert_info info{};
    info.kind = SSL_CERT_KIND_CERT;
    info.info.cert = {reinterpret_cast<const uint8_t *>(pair.cert.data()), (uint32_t)pair.cert.size(),
                      reinterpret_cast<const uint8_t *>(pair.key.data()), (uint32_t)pair.key.size(), nullptr};
    ASSERT_EQ(SSL_cert_convert_and_store(&info, "held"), 0);
    const std::string form = loaded("/datatx/private/ssl/certs/held");
    ASSERT_GT(form.size(), 8u);
    EXPECT_EQ(form[4], SharkSsl_KeyHeldRSA);
    EXPECT_FALSE(has_window_of(form, secret));
    EXPECT_FALSE(has_window_of(fst::read_file("/datatx/private/ssl/certs/held"), secret));
    const std::string blob = item_key_bytes(form);
    ASSERT_GT(blob.size(), 395u);
    const auto *bp = reinterpret_cast<const uint8_t *>(blob.data());
    // SHA-256's DigestInfo over a message.
    static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const std::string msg = "what the handshake signs";
    uint8_t digest[32];
    unsigned dl = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest, &dl, EVP_sha256(), nullptr), 1);
    std::vector<uint8_t> di(prefix, prefix + sizeof prefix);
    di.insert(di.end(), digest, digest + 32);
    uint8_t sig[512];
    uint32_t sig_len = 0;
    ASSERT_EQ(ssl_KM_TA_rsa(bp, (uint32_t)blob.size(), SSL_KM_RSA_SIGN, di.data(), (uint32_t)di.size(), sig,
                            sizeof sig, &sig_len), 0);
    ASSERT_EQ(sig_len, 256u);
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pk), 1);
    EXPECT_EQ(EVP_DigestVerify(v, sig, sig_len, reinterpret_cast<const uint8_t *>(msg.data()), msg.size()), 1);
    EVP_MD_CTX_free(v);
    // A premaster secret encrypted to the certificate's key comes back.
    const std::string premaster(48, '\x5a');
    EVP_PKEY_CTX *e = EVP_PKEY_CTX_new(pk, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(e), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING), 1);
    uint8_t enc[256];
    size_t enc_len = sizeof enc;
    ASSERT_EQ(EVP_PKEY_encrypt(e, enc, &enc_len, reinterpret_cast<const uint8_t *>(premaster.data()), premaster.size()), 1);
    EVP_PKEY_CTX_free(e);
    uint8_t plain[512];
    uint32_t plain_len = 0;
    ASSERT_EQ(ssl_KM_TA_rsa(bp, (uint32_t)blob.size(), SSL_KM_RSA_DECRYPT, enc, (uint32_t)enc_len, plain,
                            sizeof plain, &plain_len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plain_len), premaster);
    // A blob changed by one byte, a block too long, another operation.
    std::string bent = blob;
    bent[bent.size() / 2] ^= 0x01;
    EXPECT_EQ(ssl_KM_TA_rsa(reinterpret_cast<const uint8_t *>(bent.data()), (uint32_t)bent.size(), SSL_KM_RSA_SIGN,
                            di.data(), (uint32_t)di.size(), sig, sizeof sig, &sig_len), -1);
    std::vector<uint8_t> long_in(513, 1);
    EXPECT_EQ(ssl_KM_TA_rsa(bp, (uint32_t)blob.size(), SSL_KM_RSA_SIGN, long_in.data(), (uint32_t)long_in.size(),
                            sig, sizeof sig, &sig_len), -1);
    EXPECT_EQ(ssl_KM_TA_rsa(bp, (uint32_t)blob.size(), 2, di.data(), (uint32_t)di.size(), sig, sizeof sig, &sig_len),
              -1);
  });
  EVP_PKEY_free(pk);
}

}  // namespace
