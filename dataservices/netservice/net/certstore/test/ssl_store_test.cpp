// The certificate store over the test file system: items sealed each under
// a nonce of its own, items of the old one-nonce layout still read, the
// shared decrypted copy, PSK text tables, names and listings.
#include <gtest/gtest.h>
#include <string.h>

#include <set>

#include "efs.h"
#include "ssl_test_env.h"
#include "tls_peer.h"

namespace {

using namespace ssl_test;

const std::string &ca_pem() { return tls_test::shared_creds().ca; }

TEST(SslCertStore, ACaListIsStoredSealedAndLoadsIntoAnObject) {
  ASSERT_FALSE(ca_pem().empty());
  with_tls_stack([] {
    ASSERT_EQ(store_ca("root", {ca_pem()}), 0);
    const std::string file = fs_read("/datatx/private/ssl/ca_lists/root");
    ASSERT_GT(file.size(), 32u);
    // The DER of the certificate never lies on flash in the clear.
    EXPECT_EQ(file.find("Test CA"), std::string::npos);
    EXPECT_EQ(file.find("SCA1"), std::string::npos);
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_NE(obj, 0u);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "missing"), -4);
    // A flipped byte fails the tag: nothing loads.
    std::string bad = file;
    bad[bad.size() / 2] ^= 1;
    ASSERT_TRUE(fs_write("/datatx/private/ssl/ca_lists/bad", bad));
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "bad"), -4);
    EXPECT_EQ(SSL_obj_free(obj), 0);
  });
}

TEST(SslCertStore, NoTwoItemsShareANonce) {
  with_tls_stack([] {
    const char *names[] = {"a", "b", "c", "d", "e"};
    for (const char *n : names) ASSERT_EQ(store_ca(n, {ca_pem()}), 0);
    ASSERT_EQ(store_ca("a", {ca_pem()}), 0) << "a rewrite draws again";
    ASSERT_EQ(km().encrypt_nonces.size(), 6u);
    std::set<std::array<uint8_t, 12>> seen(km().encrypt_nonces.begin(), km().encrypt_nonces.end());
    EXPECT_EQ(seen.size(), 6u);
    // Each file carries its own nonce after the magic.
    std::set<std::string> in_files;
    for (const char *n : names) {
      std::string f = fs_read((std::string("/datatx/private/ssl/ca_lists/") + n).c_str());
      ASSERT_GE(f.size(), 16u);
      in_files.insert(f.substr(4, 12));
    }
    EXPECT_EQ(in_files.size(), 5u);
    EXPECT_EQ(fs_read("/datatx/private/ssl/keyblob/takey.nonce"), "") << "no shared nonce is made";
  });
}

TEST(SslCertStore, AnItemOfTheOneNonceLayoutStillLoads) {
  with_tls_stack([] {
    // What the store of the old layout left: its nonce file and an item
    // sealed whole under that nonce, without a header.
    ASSERT_EQ(store_ca("new", {ca_pem()}), 0);
    const uint8_t old_nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(fs_write("/datatx/private/ssl/keyblob/takey.nonce", std::string(old_nonce, old_nonce + 12)));
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "new"), 0);
    // The plain list as the new item holds it, sealed the old way.
    const uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    ASSERT_EQ(ssl_store_get(SSL_CERT_KIND_CA_LIST, "/datatx/private/ssl/ca_lists/new", &plain, &plain_len), 0);
    std::vector<uint8_t> form(plain, plain + plain_len);
    ssl_store_release(SSL_CERT_KIND_CA_LIST, plain);
    std::vector<uint8_t> sealed = km_seal(old_nonce, form);
    ASSERT_TRUE(fs_write("/datatx/private/ssl/ca_lists/old", std::string(sealed.begin(), sealed.end())));
    SSL_obj_free(obj);
    // A restart of the store reads the old nonce beside the key blob.
    ssl_reset();
    ASSERT_EQ(ssl_init(), 0);
    obj = SSL_obj_new(SSL_ROLE_CLIENT);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "old"), 0);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "new"), 0);
    SSL_obj_free(obj);
  });
}

TEST(SslCertStore, TwoObjectsShareOneDecryptedCopy) {
  with_tls_stack([] {
    ASSERT_EQ(store_ca("root", {ca_pem()}), 0);
    uint32_t a = SSL_obj_new(SSL_ROLE_CLIENT), b = SSL_obj_new(SSL_ROLE_CLIENT);
    const uint32_t before = km().decryptions;
    ASSERT_EQ(SSL_cert_load(a, SSL_CERT_KIND_CA_LIST, "root"), 0);
    ASSERT_EQ(SSL_cert_load(b, SSL_CERT_KIND_CA_LIST, "root"), 0);
    EXPECT_EQ(km().decryptions, before + 1);
    EXPECT_EQ(SSL_obj_free(a), 0);
    // The second still holds it: a third load takes the same copy.
    uint32_t c = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(c, SSL_CERT_KIND_CA_LIST, "root"), 0);
    EXPECT_EQ(km().decryptions, before + 1);
    SSL_obj_free(b);
    SSL_obj_free(c);
    // With every reference gone the next load decrypts again.
    uint32_t d = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(d, SSL_CERT_KIND_CA_LIST, "root"), 0);
    EXPECT_EQ(km().decryptions, before + 2);
    SSL_obj_free(d);
  });
}

TEST(SslCertStore, LargeItemsReachTheKeyManagerAligned) {
  with_tls_stack([] {
    std::string big(3000, 'x'), small(2048, 'y');
    ASSERT_EQ(SSL_cert_store("big", SSL_CERT_KIND_DI_CERT, big.data(), 3000), 0);
    ASSERT_EQ(SSL_cert_store("small", SSL_CERT_KIND_DI_CERT, small.data(), 2048), 0);
    EXPECT_EQ(km().unaligned_large, 0u);
  });
}

TEST(SslCertStore, PskTextTables) {
  struct row {
    const char *text;
    int32_t length;  // -1: refused
    std::vector<uint8_t> table;
  } rows[] = {
      {"|id:with:colons|:0a0B", 24,
       {0xB7, 0, 0, 1, 0, 14, 'i', 'd', ':', 'w', 'i', 't', 'h', ':', 'c', 'o', 'l', 'o', 'n', 's', 0, 2, 0x0A, 0x0B}},
      {"dev:01\r\nx:ff", 17, {0xB7, 0, 0, 2, 0, 3, 'd', 'e', 'v', 0, 1, 0x01, 0, 1, 'x', 0, 1, 0xFF}},
      {"dev:0a0", -1, {}},
      {"dev:0g", -1, {}},
      {":0a", -1, {}},
      {"noseparator", -1, {}},
      {"|open:0a", -1, {}},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> out(strlen(r.text) + 8);
    int32_t n = ssl_psk_parse(r.text, static_cast<uint32_t>(strlen(r.text)), out.data(),
                              static_cast<uint32_t>(out.size()));
    if (r.length < 0) {
      EXPECT_EQ(n, -1) << r.text;
      continue;
    }
    ASSERT_EQ(n, static_cast<int32_t>(r.table.size())) << r.text;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), r.table) << r.text;
  }
  with_tls_stack([] {
    const char bad[] = "good:0a0b\nbad:0a0";
    ssl_cert_info info{};
    info.kind = SSL_CERT_KIND_PSK_TABLE;
    info.info.psk.size = sizeof bad - 1;
    info.info.psk.text = bad;
    EXPECT_EQ(SSL_cert_convert_and_store(&info, "psk"), -1);
    EXPECT_EQ(Is_SSL_cert_file_exist("psk", SSL_CERT_KIND_PSK_TABLE), -1) << "nothing stored";
  });
}

TEST(SslCertStore, NamesListingAndDeletion) {
  with_tls_stack([] {
    const std::string n64(64, 'n'), n63(63, 'n');
    EXPECT_EQ(SSL_cert_store(n64.c_str(), SSL_CERT_KIND_DI_CERT, "x", 1), -1);
    EXPECT_EQ(SSL_cert_store(n63.c_str(), SSL_CERT_KIND_DI_CERT, "x", 1), 0);
    EXPECT_EQ(SSL_cert_store("../certs/x", SSL_CERT_KIND_DI_CERT, "x", 1), -1) << "no way out of the folder";
    EXPECT_EQ(SSL_cert_store("x", 5, "x", 1), -1);
    EXPECT_EQ(SSL_cert_store(nullptr, 1, "x", 1), -2);
    for (int i = 0; i < 11; i++)
      ASSERT_EQ(SSL_cert_store(("f" + std::to_string(i)).c_str(), SSL_CERT_KIND_DI_CERT, "x", 1), 0);
    char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX];
    EXPECT_EQ(SSL_cert_list(SSL_CERT_KIND_DI_CERT, names), 10) << "12 files, 10 listed";
    EXPECT_EQ(SSL_cert_list(7, names), -2);
    EXPECT_EQ(Is_SSL_cert_file_exist("f3", SSL_CERT_KIND_DI_CERT), 0);
    EXPECT_EQ(SSL_cert_delete("f3", SSL_CERT_KIND_DI_CERT), 0);
    EXPECT_EQ(Is_SSL_cert_file_exist("f3", SSL_CERT_KIND_DI_CERT), -1);
    EXPECT_EQ(SSL_cert_delete("f3", SSL_CERT_KIND_DI_CERT), -1);
  });
}

}  // namespace
