// The secure storage against the tests' crypto trusted application: signed
// record files under "SDA" that survive a restart and a cut write, refused
// when changed or signed on another device, the item API's access rules,
// the system files' stages, the crypto operations on secure-world buffers
// and the factory-derived values.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "crypto_ta_env.h"
#include "efs.h"
#include "fs_test_run.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "nimb_sda_values.h"
#include "oe_credentials_manager.h"
#include "nimb_secure_ms.h"
#include "secure_ms_items.h"
#include "tx_api.h"

namespace {

using bytes = std::vector<uint8_t>;

using smt::empty_set;
using smt::get;
using smt::put;

void with_storage(const std::function<void()> &body) {
  cte::with_crypto_ta([&body] {
    nimb_secure_ms_restart_for_test(1);
    nimb_sda_set_reader_set(empty_set);
    body();
    nimb_secure_ms_restart_for_test(0);
    nimb_sda_set_reader_set(nullptr);
  });
}

// The storage as the next boot finds it (the mutexes stay: one kernel).
void restart() { nimb_secure_ms_restart_for_test(0); }

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(NimbSecureMs, AnEncryptedItemIsASignedRecordFileWithoutItsPlainValueAndSurvivesARestart) {
  with_storage([] {
    const std::string secret = "the device's PSK 20b";
    ASSERT_EQ(put(2, 17, secret), 1u);
    const std::string file = fst::read_file("/SDA/USD2/17");
    ASSERT_EQ(file.size(), 40u + 32u);
    EXPECT_EQ(file[34], 17);
    EXPECT_EQ(static_cast<uint8_t>(file[36]), SA_ENCRYPTED);
    EXPECT_EQ(file[38], 20);
    EXPECT_FALSE(contains(file, secret.substr(0, 8)));
    // The key is there as its blob only: item 1 of the first system file,
    // admin-only, written once, never read, stored plain.
    const std::string key = fst::read_file("/SDA/TSD/1");
    ASSERT_GE(key.size(), 56u);
    EXPECT_EQ(static_cast<uint8_t>(key[36]), SA_ADMIN | SA_WRITE_ONCE | SA_NO_READ);
    EXPECT_EQ(get(2, 17), secret);
    restart();
    EXPECT_EQ(get(2, 17), secret);
    // Nothing of a write is left beside its record.
    EXPECT_FALSE(fst::exists("/SDA/USD2/17.new"));
  });
}

TEST(NimbSecureMs, ARecordChangedByOneByteOrTooShortIsRefusedAtStartAndTheRestLoads) {
  with_storage([] {
    ASSERT_EQ(put(2, 17, "first value"), 1u);
    ASSERT_EQ(put(2, 18, "second value"), 1u);
    ASSERT_EQ(put(2, 19, "third value"), 1u);
    std::string f = fst::read_file("/SDA/USD2/17");
    for (size_t at : {size_t(3), size_t(33), size_t(45)}) {  // signature, header, data
      SCOPED_TRACE(at);
      std::string changed = f;
      changed[at] ^= 0x01;
      ASSERT_EQ(fst::write_file("/SDA/USD2/17", changed), 0);
      restart();
      EXPECT_EQ(nimb_secure_ms_init(), 0u);  // the start reports the skipped file
      EXPECT_EQ(get(2, 17), "<error 4>");
      EXPECT_EQ(get(2, 18), "second value");
    }
    std::string g = fst::read_file("/SDA/USD2/19");
    ASSERT_EQ(fst::write_file("/SDA/USD2/19", g.substr(0, 55)), 0);
    ASSERT_EQ(fst::write_file("/SDA/USD2/17", f), 0);
    restart();
    EXPECT_EQ(nimb_secure_ms_init(), 0u);
    EXPECT_EQ(get(2, 19), "<error 4>");
    EXPECT_EQ(get(2, 17), "first value");
  });
}

TEST(NimbSecureMs, AWriteCutByAPowerLossLeavesTheOldVersionWhole) {
  with_storage([] {
    ASSERT_EQ(put(4, 30, "old value, 16 by"), 1u);
    const std::string old = fst::read_file("/SDA/USD4/30");
    // What a cut write leaves: the new file half written, the record as it was.
    ASSERT_EQ(fst::write_file("/SDA/USD4/30.new", old.substr(0, 37)), 0);
    restart();
    EXPECT_EQ(nimb_secure_ms_init(), 1u);
    EXPECT_EQ(get(4, 30), "old value, 16 by");
    EXPECT_FALSE(fst::exists("/SDA/USD4/30.new"));
    ASSERT_EQ(put(4, 30, "new value, 16 by"), 1u);
    restart();
    EXPECT_EQ(get(4, 30), "new value, 16 by");
  });
}

TEST(NimbSecureMs, RecordsSignedOnAnotherDeviceAreRefused) {
  std::string item, key;
  with_storage([&] {
    ASSERT_EQ(put(1, 40, "made elsewhere"), 1u);
    item = fst::read_file("/SDA/USD1/40");
    key = fst::read_file("/SDA/TSD/1");
  });
  // A new secure world: another device key, so another storage key.
  with_storage([&] {
    ASSERT_EQ(put(1, 41, "mine"), 1u);
    ASSERT_EQ(fst::write_file("/SDA/USD1/40", item), 0);
    restart();
    EXPECT_EQ(nimb_secure_ms_init(), 0u);
    EXPECT_EQ(get(1, 40), "<error 4>");
    EXPECT_EQ(get(1, 41), "mine");
    // Its key blob does not open here: the storage does not start.
    ASSERT_EQ(fst::write_file("/SDA/TSD/1", key), 0);
    restart();
    EXPECT_EQ(get(1, 41), "<error 10>");
  });
}

TEST(NimbSecureMs, TheItemApiKeepsItsAccessRules) {
  with_storage([] {
    nimb_secure_ms_item *a = nullptr, *b = nullptr, *w = nullptr;
    // Ids, file ids and places out of range.
    EXPECT_EQ(nimb_secure_ms_open(&a, 0, 2, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), 0u);  // read once
    EXPECT_EQ(nimb_secure_ms_open(&a, 12, 5, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    EXPECT_EQ(nimb_secure_ms_open(&a, -2, 5, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_open(nullptr, 0, 5, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_open(&a, 0, 5, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_NOT_FOUND);
    // A fresh handle has no record yet.
    ASSERT_EQ(nimb_secure_ms_open(&a, 0, 5, NIMB_SECURE_MS_CREATE), 1u);
    uint8_t buf[64];
    EXPECT_EQ(nimb_secure_ms_read(a, sizeof buf, buf, nullptr), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(a), NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    EXPECT_EQ(nimb_secure_ms_delete(a), 1u);
    EXPECT_EQ(nimb_secure_ms_close(a), 1u);
    // Many readers or one writer; sizes kept.
    ASSERT_EQ(put(0, 6, std::string(20, 'x')), 1u);
    ASSERT_EQ(nimb_secure_ms_open(&a, 0, 6, 0), 1u);
    ASSERT_EQ(nimb_secure_ms_open(&b, 0, 6, 0), 1u);
    EXPECT_EQ(nimb_secure_ms_open(&w, 0, 6, NIMB_SECURE_MS_WRITE), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_ACCESS);
    EXPECT_EQ(nimb_secure_ms_remove_file(0), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_BUSY);
    memset(buf, 0x5A, sizeof buf);
    uint32_t n = 0;
    EXPECT_EQ(nimb_secure_ms_read(a, 20, buf, &n), 0u);  // below the rounded 32
    EXPECT_EQ(nimb_secure_ms_errno(a), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(nimb_secure_ms_read(a, 32, buf, &n), 1u);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(buf[32], 0x5A);  // nothing past the buffer
    EXPECT_EQ(nimb_secure_ms_close(a), 1u);
    EXPECT_EQ(nimb_secure_ms_close(b), 1u);
    ASSERT_EQ(nimb_secure_ms_open(&w, 0, 6, NIMB_SECURE_MS_WRITE), 1u);
    EXPECT_EQ(nimb_secure_ms_open(&a, 0, 6, NIMB_SECURE_MS_WRITE), 0u);
    EXPECT_EQ(nimb_secure_ms_open(&a, 0, 6, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_write(w, std::string(30, 'y').data(), 30), 1u);
    EXPECT_EQ(nimb_secure_ms_write(w, std::string(40, 'z').data(), 40), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(w), NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE);
    EXPECT_EQ(nimb_secure_ms_close(w), 1u);
    EXPECT_EQ(get(0, 6), std::string(30, 'y'));
    // Write once, no read, compare.
    const std::string pin = "a value to compare20";
    ASSERT_EQ(put(3, 7, pin, NIMB_SECURE_MS_WRITE_ONCE | NIMB_SECURE_MS_NO_READ | NIMB_SECURE_MS_COMPARE), 1u);
    EXPECT_EQ(nimb_secure_ms_open(&w, 3, 7, NIMB_SECURE_MS_WRITE), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_ACCESS);
    ASSERT_EQ(nimb_secure_ms_open(&a, 3, 7, 0), 1u);
    EXPECT_EQ(nimb_secure_ms_read(a, sizeof buf, buf, &n), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(a), NIMB_SECURE_MS_ERRNO_ACCESS);
    EXPECT_EQ(nimb_secure_ms_compare(a, pin.data(), 20), 1u);
    std::string wrong = pin;
    wrong[19] ^= 1;
    EXPECT_EQ(nimb_secure_ms_compare(a, pin.data(), 10), 0u);  // a prefix
    EXPECT_EQ(nimb_secure_ms_errno(a), 0u);
    EXPECT_EQ(nimb_secure_ms_compare(a, wrong.data(), 20), 0u);
    EXPECT_EQ(nimb_secure_ms_compare(a, wrong.data(), 20), 0u);
    EXPECT_EQ(nimb_secure_ms_compare(a, wrong.data(), 20), 0u);
    // Four failures in a row: even the right value is refused now.
    EXPECT_EQ(nimb_secure_ms_compare(a, pin.data(), 20), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(a), NIMB_SECURE_MS_ERRNO_ACCESS);
    EXPECT_EQ(nimb_secure_ms_close(a), 1u);
    // A second write through the handle that created a write-once item.
    ASSERT_EQ(nimb_secure_ms_open(&w, 3, 8, NIMB_SECURE_MS_CREATE | NIMB_SECURE_MS_WRITE_ONCE), 1u);
    EXPECT_EQ(nimb_secure_ms_write(w, "12345", 5), 1u);
    EXPECT_EQ(nimb_secure_ms_write(w, "12345", 5), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(w), NIMB_SECURE_MS_ERRNO_ACCESS);
    EXPECT_EQ(nimb_secure_ms_close(w), 1u);
    EXPECT_EQ(nimb_secure_ms_close(nullptr), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
  });
}

TEST(NimbSecureMs, AWriteToALockedSystemItemMakesANewVersionAndDeletingItShowsTheOldAgain) {
  with_storage([] {
    uint8_t stage = 9;
    EXPECT_EQ(nimb_secure_ms_manage(3, &stage), 0u);  // needs stage 1
    EXPECT_EQ(stage, 0);
    EXPECT_EQ(nimb_secure_ms_manage(7, &stage), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(nullptr), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    ASSERT_EQ(put(SECURE_MS_SYSTEM_FILE, 10, "stage zero value"), 1u);
    ASSERT_EQ(nimb_secure_ms_manage(1, &stage), 1u);
    EXPECT_EQ(stage, 1);
    EXPECT_TRUE(fst::exists("/SDA/TSD/2"));
    const std::string tsd = fst::read_file("/SDA/TSD/10");
    nimb_secure_ms_item *h = nullptr;
    ASSERT_EQ(nimb_secure_ms_open(&h, SECURE_MS_SYSTEM_FILE, 10, NIMB_SECURE_MS_WRITE), 1u);
    EXPECT_EQ(nimb_secure_ms_delete(h), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(h), NIMB_SECURE_MS_ERRNO_LOCKED);
    EXPECT_EQ(nimb_secure_ms_close(h), 1u);
    ASSERT_EQ(put(SECURE_MS_SYSTEM_FILE, 10, "stage one value!"), 1u);
    EXPECT_EQ(fst::read_file("/SDA/TSD/10"), tsd);
    EXPECT_TRUE(fst::exists("/SDA/CSD/10"));
    // The next boot checks stage 0's signature and finds the newer version.
    restart();
    ASSERT_EQ(nimb_secure_ms_init(), 1u);
    EXPECT_EQ(nimb_secure_ms_manage(0, &stage), 1u);
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(get(SECURE_MS_SYSTEM_FILE, 10), "stage one value!");
    ASSERT_EQ(nimb_secure_ms_open(&h, SECURE_MS_SYSTEM_FILE, 10, NIMB_SECURE_MS_WRITE), 1u);
    EXPECT_EQ(nimb_secure_ms_delete(h), 1u);
    EXPECT_EQ(nimb_secure_ms_close(h), 1u);
    EXPECT_FALSE(fst::exists("/SDA/CSD/10"));
    EXPECT_EQ(get(SECURE_MS_SYSTEM_FILE, 10), "stage zero value");
    // A locked stage changed on flash stops the start.
    std::string changed = tsd;
    changed[50] ^= 1;
    ASSERT_EQ(fst::write_file("/SDA/TSD/10", changed), 0);
    restart();
    EXPECT_EQ(nimb_secure_ms_init(), 0u);
  });
}

TEST(NimbSecureMs, CryptoBuffersCheckTheirRangesAndTakeItemsWithoutClearDataHere) {
  with_storage([] {
    EXPECT_EQ(nimb_secure_ms_crypto_alloc(64, nullptr), 0u);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(nullptr), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(nullptr), 0u);
    nimb_secure_ms_item *opened = nullptr;
    ASSERT_EQ(nimb_secure_ms_open(&opened, 5, 100, NIMB_SECURE_MS_CREATE), 1u);  // starts the storage
    nimb_secure_ms_close(opened);
    nimb_secure_ms_crypto_ctx *c = nullptr, *d = nullptr;
    ASSERT_EQ(nimb_secure_ms_crypto_alloc(64, &c), 1u);
    ASSERT_EQ(nimb_secure_ms_crypto_alloc(64, &d), 1u);
    const std::string text = "0123456789";
    EXPECT_EQ(nimb_secure_ms_crypto_add_data(text.data(), 10, c, 60), 0u);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(c), NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE);
    EXPECT_EQ(nimb_secure_ms_crypto_add_data(text.data(), 10, c, 54), 1u);
    uint32_t n = 0;
    EXPECT_EQ(nimb_secure_ms_crypto_read(c, 0, 0, nullptr, &n), 1u);
    EXPECT_EQ(n, 64u);
    char out[16];
    memset(out, 0x7E, sizeof out);
    EXPECT_EQ(nimb_secure_ms_crypto_read(c, 64, 10, out, &n), 0u);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(c), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    ASSERT_EQ(nimb_secure_ms_crypto_read(c, 60, 10, out, &n), 1u);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(out[4], 0x7E);
    uint32_t at = 60;
    EXPECT_EQ(nimb_secure_ms_crypto_find(c, "abcdef", &at), 1u);
    EXPECT_EQ(at, 0u);
    at = 0;
    ASSERT_EQ(nimb_secure_ms_crypto_find(c, "345", &at), 1u);
    EXPECT_EQ(at, 57u);
    // An encrypted item's content goes in as its signed record.
    const std::string secret = "inner secret 16b";
    ASSERT_EQ(put(5, 101, secret), 1u);
    nimb_secure_ms_item *h = nullptr;
    ASSERT_EQ(nimb_secure_ms_open(&h, 5, 101, 0), 1u);
    ASSERT_EQ(nimb_secure_ms_crypto_add_file(h, d, 0), 1u);
    nimb_secure_ms_close(h);
    char got[16];
    ASSERT_EQ(nimb_secure_ms_crypto_read(d, 0, 16, got, &n), 1u);
    EXPECT_EQ(std::string(got, 16), secret);
    // From a buffer into a new item, and a key held in an item loaded into a
    // cipher context without being read.
    const bytes key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    ASSERT_EQ(nimb_secure_ms_crypto_add_data(key.data(), 16, d, 16), 1u);
    ASSERT_EQ(nimb_secure_ms_open(&h, 5, 102, NIMB_SECURE_MS_CREATE | NIMB_SECURE_MS_NO_READ), 1u);
    ASSERT_EQ(nimb_secure_ms_crypto_write(d, 16, 16, h), 1u);
    ASSERT_EQ(nimb_secure_ms_close(h), 1u);
    EXPECT_FALSE(contains(fst::read_file("/SDA/USD2/102"), std::string(key.begin(), key.end())));
    nimb_crypto_ctx *aes = nullptr;
    ASSERT_EQ(nimb_crypto_aes_init(&aes), 1);
    ASSERT_EQ(nimb_secure_ms_open(&h, 5, 102, 0), 1u);
    ASSERT_EQ(nimb_secure_ms_crypto_import(h, aes, 0), 1u);
    nimb_secure_ms_close(h);
    uint8_t block[16] = {1, 2, 3}, ct[16], want[16];
    ASSERT_EQ(nimb_crypto_aes_ecb_encdec(aes, 0, block, ct), 1);
    int l = 0;
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(x, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, want, &l, block, 16);
    EVP_CIPHER_CTX_free(x);
    EXPECT_EQ(memcmp(ct, want, 16), 0);
    // Encrypting in the secure world with that context; an IV for a
    // context that is neither AES nor DES is refused before sending.
    uint8_t iv[16] = {};
    ASSERT_EQ(nimb_secure_ms_crypto_encrypt(d, 0, 16, aes, iv, c, 0), 1u);
    nimb_crypto_ctx *mac = nullptr;
    ASSERT_EQ(nimb_crypto_hmac_init(&mac), 1);
    EXPECT_EQ(nimb_secure_ms_crypto_decrypt(c, 0, 16, mac, iv, d, 0), 0u);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(c), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    EXPECT_EQ(nimb_secure_ms_crypto_errno(d), NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    ASSERT_EQ(nimb_secure_ms_crypto_decrypt(c, 0, 16, aes, iv, d, 32), 1u);
    ASSERT_EQ(nimb_secure_ms_crypto_read(d, 32, 16, got, &n), 1u);
    EXPECT_EQ(std::string(got, 16), secret);
    // A write of 20 bytes into a 40-byte item: the record's size stays.
    ASSERT_EQ(put(5, 103, std::string(40, 'q')), 1u);
    ASSERT_EQ(nimb_secure_ms_open(&h, 5, 103, NIMB_SECURE_MS_WRITE), 1u);
    EXPECT_EQ(nimb_secure_ms_crypto_write(d, 0, 20, h), 0u);
    EXPECT_EQ(nimb_secure_ms_errno(h), NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE);
    nimb_secure_ms_close(h);
    nimb_crypto_hmac_deinit(mac);
    nimb_crypto_aes_deinit(aes);
    EXPECT_EQ(nimb_secure_ms_crypto_free(c), 1u);
    EXPECT_EQ(nimb_secure_ms_crypto_free(d), 1u);
  });
}

// Answers of the secure world that are cut short or claim more than the
// block holds: the write fails, nothing is taken, and the next one works.
TEST(NimbSecureMs, AShortOrOverlongSigningAnswerFailsTheWriteAndLeavesTheItem) {
  with_storage([] {
    ASSERT_EQ(put(7, 60, "kept value 16 by"), 1u);
    const std::string before = fst::read_file("/SDA/USD7/60");
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE(mode);
      nimb_secure_ms_item *h = nullptr;
      ASSERT_EQ(nimb_secure_ms_open(&h, 7, 60, NIMB_SECURE_MS_WRITE), 1u);
      cte::next_answer(mode);
      EXPECT_EQ(nimb_secure_ms_write(h, "a new value 16 b", 16), 0u);
      EXPECT_NE(nimb_secure_ms_errno(h), 0u);
      EXPECT_EQ(nimb_secure_ms_close(h), 1u);
      EXPECT_EQ(fst::read_file("/SDA/USD7/60"), before);
      EXPECT_EQ(get(7, 60), "kept value 16 by");
    }
    ASSERT_EQ(put(7, 60, "a new value 16 b"), 1u);
    EXPECT_EQ(get(7, 60), "a new value 16 b");
  });
}

using cte::worker;

// Two tasks add to one counter item: one writer at a time, so no update is
// lost, and once both closed nothing is left open (the area can go).
TEST(NimbSecureMs, TwoTasksUpdatingOneItemLoseNoUpdateAndLeaveNothingOpen) {
  with_storage([] {
    ASSERT_EQ(put(6, 50, std::string(4, '\0')), 1u);
    static worker w[2];
    static int refused[2];
    for (int t = 0; t < 2; t++) {
      refused[t] = 0;
      w[t].start(t ? "sms_b" : "sms_a", [t] {
        for (int i = 0; i < 10;) {
          nimb_secure_ms_item *h = nullptr;
          if (!nimb_secure_ms_open(&h, 6, 50, NIMB_SECURE_MS_WRITE)) {
            refused[t] += nimb_secure_ms_errno(nullptr) == NIMB_SECURE_MS_ERRNO_ACCESS;
            tx_thread_sleep(1);
            continue;
          }
          uint8_t v[16] = {};
          uint32_t n = 0;
          nimb_secure_ms_read(h, sizeof v, v, &n);
          uint32_t c;
          memcpy(&c, v, 4);
          c++;
          nimb_secure_ms_write(h, &c, 4);
          tx_thread_sleep(1);  // the other task runs while this one holds the item
          nimb_secure_ms_close(h);
          i++;
        }
      });
    }
    ASSERT_TRUE(w[0].wait());
    ASSERT_TRUE(w[1].wait());
    w[0].end();
    w[1].end();
    const std::string v = get(6, 50);
    ASSERT_EQ(v.size(), 4u);
    uint32_t c;
    memcpy(&c, v.data(), 4);
    EXPECT_EQ(c, 20u);
    EXPECT_GT(refused[0] + refused[1], 0);  // they did meet
    EXPECT_EQ(nimb_secure_ms_remove_file(6), 1u);
    EXPECT_EQ(get(6, 50), "<error 4>");
  });
}

// ---- factory-derived values

std::string hexs(const uint8_t *d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

bytes sha(const bytes &b) {
  bytes o(32);
  SHA256(b.data(), b.size(), o.data());
  return o;
}
bytes md5(const bytes &b) {
  bytes o(16);
  EVP_Digest(b.data(), b.size(), o.data(), nullptr, EVP_md5(), nullptr);
  return o;
}
uint32_t num(const std::string &s) { return static_cast<uint32_t>(std::stoul(s)); }

const uint8_t kF[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

int factory_record(uint8_t *out) {
  memset(out, 0, NIMB_ITEM_RECORD_BYTES);
  out[2] = 4;
  memcpy(out + 7, kF, 8);
  return 0;
}

TEST(NimbSda, TheDerivedValuesFollowTheirDigestChains) {
  with_storage([] {
    const std::string s = "356938035643809";
    const bytes f(kF, kF + 8);
    auto be24 = [](uint32_t v) { return bytes{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    uint8_t m[16];
    // Terminal id: MD5(SHA-256(SHA-256(F ‖ digits 2..7))).
    bytes b = f;
    const bytes n2 = be24(num(s.substr(2, 6)));
    b.insert(b.end(), n2.begin(), n2.end());
    ASSERT_TRUE(sda_derive_tid(s.c_str(), kF, m));
    EXPECT_EQ(hexs(m, 16), hexs(md5(sha(sha(b))).data(), 16));
    // PSK identity: MD5(SHA-256(digits 8..13 ‖ F)).
    b = be24(num(s.substr(8, 6)));
    b.insert(b.end(), f.begin(), f.end());
    ASSERT_TRUE(sda_derive_psk_identity(s.c_str(), kF, m));
    EXPECT_EQ(hexs(m, 16), hexs(md5(sha(b)).data(), 16));
    // SMS key: v = plain(8) ^ swap_1_4(2), X = the 15 digits.
    std::string sw = s.substr(2, 6);
    std::swap(sw[1], sw[4]);
    const uint32_t v = (num(s.substr(8, 6)) ^ num(sw)) & 0xFFFFF;
    const uint64_t x = std::stoull(s) & ((1ull << 52) - 1);
    bytes p(9);
    for (int i = 0; i < 6; i++) p[i] = uint8_t(x >> (44 - 8 * i));
    p[6] = uint8_t(((x & 0xF) << 4) | (v >> 16));
    p[7] = uint8_t(v >> 8);
    p[8] = uint8_t(v);
    uint8_t c3[3], c5[5];
    sda_constants(c3, c5);
    b.assign(c5, c5 + 5);
    const bytes h1 = sha(p);
    b.insert(b.end(), h1.begin(), h1.end());
    b.insert(b.end(), f.begin(), f.end());
    ASSERT_TRUE(sda_derive_sms_key(s.c_str(), kF, m));
    EXPECT_EQ(hexs(m, 16), hexs(md5(sha(b)).data(), 16));
    // Through the reader: raw and hex agree; only 15 characters count.
    nimb_item_reset_state();
    nimb_item_loader_set(factory_record);
    auto *raw = static_cast<uint8_t *>(nimb_sda_get_sms_key(s.c_str(), 0));
    auto *hex = static_cast<char *>(nimb_sda_get_sms_key((s + "77").c_str(), 1));
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(hexs(raw, 16), std::string(hex));
    EXPECT_EQ(std::string(hex), hexs(m, 16));
    nimb_os_free(raw);
    nimb_os_free(hex);
    // The constants come from their setting when a module has one.
    efs_mkdir("/nv", 0755);
    efs_mkdir("/nv/item_files", 0755);
    efs_mkdir("/nv/item_files/sda", 0755);
    ASSERT_EQ(fst::write_file(SDA_CONSTANTS_PATH, "ABCDEFGH"), 0);
    uint8_t other[16];
    ASSERT_TRUE(sda_derive_sms_key(s.c_str(), kF, other));
    EXPECT_NE(memcmp(other, m, 16), 0);
    nimb_item_loader_set(nullptr);
    nimb_item_reset_state();
  });
}

// The agent's configured terminal id as the utilities hand it over.
int32_t g_tid_type_result, g_tid_value_result;
uint8_t g_tid_type;
const char *g_tid_value;
int32_t tid_type(uint8_t *type) {
  *type = g_tid_type;
  return g_tid_type_result;
}
int32_t tid_value(char *buffer, uint32_t size) {
  if (size != 33) return -2;
  snprintf(buffer, size, "%s", g_tid_value);
  return g_tid_value_result;
}

TEST(NimbSda, TheIdentityIsTheConfiguredValueOnlyWhenItsTypeIsOne) {
  with_storage([] {
    nimb_item_reset_state();
    nimb_item_loader_set(factory_record);
    // The terminal id (none here: no modem answers for the IMEI).
    auto text = [](char *t) {
      const std::string v = t ? t : "(none)";
      nimb_os_free(t);
      return v;
    };
    const std::string derived = text(nimb_sda_get_tid());
    const char *kValue = "0123456789abcdef0123456789ABCDEF";
    const nimb_sda_identity_ops ops = {tid_type, tid_value};
    struct row {
      bool ops;
      int32_t type_result;
      uint8_t type;
      int32_t value_result;
      const char *value;
      bool configured;
    } rows[] = {
        {false, 0, 1, 0, kValue, false},  // no utilities handed over
        {true, 0, 0, 0, kValue, false},   // type 0: the terminal id
        {true, 0, 1, 0, kValue, true},    // type 1: the configured value
        {true, -1, 1, 0, kValue, false},  // the type unreadable
        {true, 0, 1, -1, kValue, false},  // the value unreadable
        {true, 0, 1, 0, "0123", false},   // a value cut short
    };
    for (const row &r : rows) {
      nimb_sda_identity_ops_set(r.ops ? &ops : nullptr);
      g_tid_type_result = r.type_result;
      g_tid_type = r.type;
      g_tid_value_result = r.value_result;
      g_tid_value = r.value;
      EXPECT_EQ(text(nimb_sda_get_identity()), r.configured ? std::string(kValue) : derived)
          << int(r.type) << " " << r.value;
    }
    nimb_sda_identity_ops_set(nullptr);
    nimb_item_loader_set(nullptr);
    nimb_item_reset_state();
  });
}

}  // namespace

namespace {

// The LwM2M credentials reader through the module's own provider: its file
// key is secure storage's item 3, imported into an AES context of the
// crypto application, and the file decrypts and verifies with it.
TEST(NimbSecureMs, TheCredentialsReaderDecryptsThePersonalisationFileWithTheStoredKey) {
  with_storage([] {
    const bytes key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    ASSERT_EQ(put(SECURE_MS_SYSTEM_FILE, OE_PERSO_ITEM, std::string(key.begin(), key.end()),
                  NIMB_SECURE_MS_ADMIN | NIMB_SECURE_MS_NO_READ),
              1u);
    const std::string text = "[oe_krv_lwm2m_bs]\ndtls_identity=abc\ndtls_psk=0123\nsms_psk=4567\n";
    std::string plain = text;
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), d);
    plain.append(reinterpret_cast<char *>(d), 32);
    const size_t pad = 16 - plain.size() % 16;
    plain.append(pad, static_cast<char>(pad));
    std::string file(plain.size(), 0);
    int l = 0;
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(x, EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, reinterpret_cast<uint8_t *>(file.data()), &l, reinterpret_cast<const uint8_t *>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(x);
    ASSERT_EQ(fst::write_file(OE_PERSO_PATH, file), 0);
    char out[OE_PERSO_MAX] = {};
    uint32_t n = 0;
    ASSERT_EQ(oe_credentials_read_perso(out, &n), 1);
    EXPECT_EQ(std::string(out, n), text);
    // Another key in the item: the digest no longer matches.
    nimb_secure_ms_item *h = nullptr;
    ASSERT_EQ(nimb_secure_ms_open(&h, SECURE_MS_SYSTEM_FILE, OE_PERSO_ITEM, NIMB_SECURE_MS_ADMIN | NIMB_SECURE_MS_WRITE),
              1u);
    bytes other = key;
    other[0] ^= 1;
    ASSERT_EQ(nimb_secure_ms_write(h, other.data(), 16), 1u);
    ASSERT_EQ(nimb_secure_ms_close(h), 1u);
    EXPECT_NE(oe_credentials_read_perso(out, &n), 1);
  });
}

}  // namespace
