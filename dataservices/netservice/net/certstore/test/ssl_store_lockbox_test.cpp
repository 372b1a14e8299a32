// The certificate store over lockboxapp in the secure world's OS: its key a
// blob of the application, every item sealed and opened there, so neither a
// stored key nor the store's own key lies in the file system in the clear.
#include <gtest/gtest.h>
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

}  // namespace
