// The normal world's secure channel against the secure world's OS itself
// (hx_secureworld on the board's socket pair): tessera loaded from the file
// system, a trusted application loaded through the object interface, and a
// file request of the application parked on listener 10, served from the
// file system and resumed with the listener's answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "dirs.h"
#include "board.h"
#include "board_secure.h"
#include "efs.h"
#include "fake_clock.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "korucom.h"
#include "lockboxapp.h"
#include "memheap.h"
#include "scm.h"
#include "sysdrv_test_env.h"
#include "tz_prng.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"
#include "vemo_log.h"
#include "zubo_test_app.h"
#include "secure_ta_run.h"

namespace {

using namespace sct;

constexpr uint32_t kOpFileRequest = 15;
constexpr uint32_t kOpGpFile = 16;
constexpr uint32_t kOpGpSeal = 17;
constexpr uint32_t kOpGpStore = 18;

// One request for listener 10 through the application: the invoke's result
// and the listener's response.
int32_t file_request(loaded_ta &ta, const std::vector<uint8_t> &req, std::vector<uint8_t> *rsp) {
  std::vector<uint8_t> in(4 + req.size());
  put(in.data(), 0, FS_LISTENER_ID);
  memcpy(in.data() + 4, req.data(), req.size());
  rsp->assign(16, 0);
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {rsp->data(), (uint32_t)rsp->size()};
  int32_t rc = Object_invoke(ta.service, kOpFileRequest, a, ObjectCounts_pack(1, 1, 0, 0));
  rsp->resize(a[1].b.size);
  return rc;
}

std::vector<uint8_t> path_request(uint32_t cmd, const char *path, uint32_t word = 0) {
  std::vector<uint8_t> r(264, 0);
  put(r.data(), 0, cmd);
  strncpy(reinterpret_cast<char *>(r.data()) + 4, path, 255);
  put(r.data(), 260, word);
  return r;
}

TEST(SecureChannel, AParkedCallIsServedByListener10AndResumes) {
  with_loaded_ta([](loaded_ta &ta) {
    std::vector<uint8_t> rsp;
    // mkdir: the application's call parks, the listener creates the tree
    // in this file system, and the call resumes with the listener's answer.
    ASSERT_EQ(file_request(ta, path_request(0x210, "/sec/a/b"), &rsp), 0);
    ASSERT_GE(rsp.size(), 8u);
    EXPECT_EQ(get(rsp.data(), 0), 0x210u);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
    EXPECT_TRUE(fst::exists("/sec/a/b"));
    // A second request through the same listener, after the first resumed.
    ASSERT_EQ(file_request(ta, path_request(0x211, "/sec/a"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
    // The file system's access rule holds for the secure world's requests.
    ASSERT_EQ(file_request(ta, path_request(0x202, "/firmware/image/tessera.mbn", 0), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), -1);
    ASSERT_EQ(file_request(ta, path_request(0x210, "/sec/../.efs_private/x"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), -1);
    EXPECT_FALSE(fst::exists("/.efs_private/x"));
    // The secure world's log reached the ring the driver registered, and
    // the log driver's reader takes it out line by line.
    uint32_t size = 0;
    vemo_log_reader r{0, 0, static_cast<const uint8_t *>(korucom_log_buffer(&size)), 0};
    ASSERT_EQ(size, VEMO_LOG_BUF_SIZE);
    std::vector<std::string> lines;
    vemo_log_pass(&r, [](void *c, const char *l) { static_cast<std::vector<std::string> *>(c)->push_back(l); },
                  &lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "secureworld: tessera loaded from the normal world"), lines.end());
  });
}

// One GP file call of the application through tessera's storage-listener
// client: the result and what it read.
uint32_t gp_file(loaded_ta &ta, uint32_t action, const std::string &path, const std::string &data = "",
                 uint32_t offset = 0, uint32_t length = 0, const std::string &path2 = "", std::string *got = nullptr) {
  std::vector<uint8_t> in(268 + data.size(), 0), out(8 + length, 0);
  put(in.data(), 0, action);
  put(in.data(), 4, offset);
  put(in.data(), 8, length);
  memcpy(in.data() + 12, path.data(), std::min<size_t>(path.size(), 127));
  memcpy(in.data() + 140, path2.data(), std::min<size_t>(path2.size(), 127));
  memcpy(in.data() + 268, data.data(), data.size());
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {out.data(), (uint32_t)out.size()};
  if (Object_invoke(ta.service, kOpGpFile, a, ObjectCounts_pack(1, 1, 0, 0)) != 0) return 0xDEAD;
  if (got) got->assign(reinterpret_cast<char *>(out.data()) + 8, a[1].b.size - 8);
  return get(out.data(), 0);
}

TEST(SecureChannel, TesserasGpFileCallsReachTheFileSystemThroughListener0x7000) {
  with_loaded_ta([](loaded_ta &ta) {
    ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
    // 20000 bytes go out in pieces cut to the listener's 12288-byte buffer.
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    EXPECT_EQ(gp_file(ta, 1, "/persist/data/ta/obj", data), 0u);
    EXPECT_EQ(fst::read_file("/persist/data/ta/obj"), data);
    std::string got;
    EXPECT_EQ(gp_file(ta, 2, "/persist/data/ta/obj", "", 19900, 4096, "", &got), 0u);
    EXPECT_EQ(got, data.substr(19900));
    EXPECT_EQ(gp_file(ta, 2, "/persist/data/ta/obj", "", 0, 16384, "", &got), 0u);
    EXPECT_EQ(got, data.substr(0, 16384));
    EXPECT_EQ(gp_file(ta, 4, "/persist/data/ta/obj", "", 0, 0, "/persist/data/ta/moved"), 0u);
    EXPECT_FALSE(fst::exists("/persist/data/ta/obj"));
    EXPECT_EQ(gp_file(ta, 3, "/persist/data/ta/moved"), 0u);
    // A missing file is told apart from other failures.
    EXPECT_EQ(gp_file(ta, 3, "/persist/data/ta/moved"), 0xFFFF0008u);
    EXPECT_EQ(gp_file(ta, 2, "/persist/data/ta/none", "", 0, 16, "", &got), 0xFFFF0008u);
    EXPECT_EQ(gp_file(ta, 1, "/firmware/image/tessera.mbn", "x"), 0xF0100003u);
    EXPECT_EQ(gpfs_stop(), 0);
  });
}

// A blob sealed or opened with the storage keys of the application.
uint32_t gp_seal(loaded_ta &ta, uint32_t action, const std::string &path, const std::string &data,
                 std::string *opened = nullptr) {
  std::vector<uint8_t> in(132 + data.size(), 0), out(4 + 1024, 0);
  put(in.data(), 0, action);
  memcpy(in.data() + 4, path.data(), std::min<size_t>(path.size(), 127));
  memcpy(in.data() + 132, data.data(), data.size());
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {out.data(), (uint32_t)out.size()};
  if (Object_invoke(ta.service, kOpGpSeal, a, ObjectCounts_pack(1, 1, 0, 0)) != 0) return 0xDEAD;
  if (opened) opened->assign(reinterpret_cast<char *>(out.data()) + 4, a[1].b.size - 4);
  return get(out.data(), 0);
}

// The storage's keys come from the secure world's key derivation and its
// cipher and HMAC engines: what reaches the file system is ciphertext under
// a tag, and a byte changed there is refused.
TEST(SecureChannel, ABlobSealedWithTheStorageKeysIsCiphertextAndRefusedWhenChanged) {
  with_loaded_ta([](loaded_ta &ta) {
    ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
    const std::string secret = "a certificate's private key, 37 bytes";
    ASSERT_EQ(gp_seal(ta, 1, "/persist/data/ta/sealed", secret), 0u);
    std::string stored = fst::read_file("/persist/data/ta/sealed");
    ASSERT_EQ(stored.size(), 48 + secret.size());
    EXPECT_EQ(stored.find("private key"), std::string::npos);
    std::string opened;
    ASSERT_EQ(gp_seal(ta, 2, "/persist/data/ta/sealed", "", &opened), 0u);
    EXPECT_EQ(opened, secret);
    // The same data sealed again: a new IV, other ciphertext.
    ASSERT_EQ(gp_seal(ta, 1, "/persist/data/ta/sealed2", secret), 0u);
    EXPECT_NE(fst::read_file("/persist/data/ta/sealed2").substr(32), stored.substr(32));
    for (size_t at : {size_t{0}, size_t{40}, stored.size() - 1}) {
      std::string changed = stored;
      changed[at] ^= 0x04;
      ASSERT_EQ(fst::write_file("/persist/data/ta/sealed", changed), 0);
      EXPECT_EQ(gp_seal(ta, 2, "/persist/data/ta/sealed", "", &opened), 0xFFFF3071u) << at;
    }
    EXPECT_EQ(gpfs_stop(), 0);
  });
}

// An object of the store's layers, stored or read by the application.
uint32_t gp_store(loaded_ta &ta, uint32_t action, const std::string &id, const std::string &data = "",
                  std::string *read = nullptr) {
  std::vector<uint8_t> in(72 + data.size(), 0), out(4 + 4096, 0);
  put(in.data(), 0, action);
  put(in.data(), 4, (uint32_t)id.size());
  memcpy(in.data() + 8, id.data(), id.size());
  memcpy(in.data() + 72, data.data(), data.size());
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {out.data(), (uint32_t)out.size()};
  if (Object_invoke(ta.service, kOpGpStore, a, ObjectCounts_pack(1, 1, 0, 0)) != 0) return 0xDEAD;
  if (read) read->assign(reinterpret_cast<char *>(out.data()) + 4, a[1].b.size - 4);
  return get(out.data(), 0);
}

// The store's files of the application, as the secure world names them,
// through the secure world's OS and appsfw's listener: an object file, the
// index and the version table under "/persist/data/" and the directory
// named after the application's identity; a changed byte is refused.
TEST(SecureChannel, TheStoresFilesLieInTheApplicationsDirectoryAndAChangeIsRefused) {
  with_loaded_ta([](loaded_ta &ta) {
    ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
    const std::string data = "the object's plain content, to be found nowhere";
    ASSERT_EQ(gp_store(ta, 1, "object-1", data), 0u);
    std::vector<std::string> dirs = files_under("/persist/data");
    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = "/persist/data/" + dirs[0];
    EXPECT_EQ(dirs[0].size(), 44u);
    EXPECT_EQ(dirs[0].back(), '_');
    std::vector<std::string> names = files_under(dir);
    ASSERT_EQ(names.size(), 4u);  // the object, the index, vTable and its backup
    std::string object;
    for (const std::string &n : names)
      if (n.size() == 20) object = dir + "/" + n;
    ASSERT_FALSE(object.empty());
    EXPECT_TRUE(fst::exists((dir + "/" + dirs[0]).c_str()));
    EXPECT_TRUE(fst::exists((dir + "/vTable").c_str()));
    EXPECT_EQ(fst::read_file((dir + "/vTable").c_str()).size(), 593u);
    EXPECT_EQ(fst::read_file((dir + "/" + dirs[0]).c_str()).size(), 4u * 25 + 88);
    std::string stored = fst::read_file(object.c_str());
    ASSERT_EQ(stored.size(), 8192u);
    for (const std::string &n : names)
      EXPECT_EQ(fst::read_file((dir + "/" + n).c_str()).find("plain content"), std::string::npos) << n;
    std::string read;
    ASSERT_EQ(gp_store(ta, 2, "object-1", "", &read), 0u);
    EXPECT_EQ(read, data);
    EXPECT_EQ(gp_store(ta, 2, "object-2", "", &read), 0xFFFF0008u);
    // One byte of the meta block changed on the file system: corrupt, and the file goes.
    std::string changed = stored;
    changed[200] ^= 0x01;
    ASSERT_EQ(fst::write_file(object.c_str(), changed), 0);
    EXPECT_EQ(gp_store(ta, 2, "object-1", "", &read), 0xF0100001u);
    EXPECT_FALSE(fst::exists(object.c_str()));
    EXPECT_EQ(gpfs_stop(), 0);
  });
}

// Persistent objects through the GP calls of the test application, the
// secure world's OS and appsfw's listener into the firmware's file system.
TEST(SecureChannel, PersistentObjectsGoThroughTheListenerAndAChangedFileIsRefused) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([] {
    std::string secret(6000, 0);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>('A' + i % 23);
    {
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      ASSERT_EQ(gp_object(ta, 1, "alpha", secret), 0u);
      ASSERT_EQ(gp_object(ta, 1, "beta", "b"), 0u);
      EXPECT_EQ(gp_object(ta, 1, "beta", "again"), 0xFFFF0003u);
      ASSERT_EQ(gp_object(ta, 7, "alpha", "++", 5000), 0u);
      std::string want = secret, got;
      want.replace(5000, 2, "++");
      ASSERT_EQ(gp_object(ta, 2, "alpha", "", 0, &got), 0u);
      EXPECT_EQ(got, want);
      ASSERT_EQ(gp_object(ta, 6, "", "", 0, &got), 0u);
      EXPECT_TRUE(got == "alpha\nbeta\n" || got == "beta\nalpha\n") << got;
      ASSERT_EQ(gp_object(ta, 3, "beta", "gamma"), 0u);
      ASSERT_EQ(gp_object(ta, 2, "gamma", "", 0, &got), 0u);
      EXPECT_EQ(got, "b");
      EXPECT_EQ(gp_object(ta, 2, "beta", "", 0, &got), 0xFFFF0008u);
      ASSERT_EQ(gp_object(ta, 5, "gamma"), 0u);
      ASSERT_EQ(gp_object(ta, 4, "alpha", "", 4200), 0u);
      ASSERT_EQ(gp_object(ta, 2, "alpha", "", 0, &got), 0u);
      EXPECT_EQ(got, want.substr(0, 4200));
      ASSERT_EQ(gp_object(ta, 6, "", "", 0, &got), 0u);
      EXPECT_EQ(got, "alpha\n");

      std::vector<std::string> dirs = files_under("/persist/data");
      ASSERT_EQ(dirs.size(), 1u);
      const std::string d = "/persist/data/" + dirs[0];
      std::string object;
      for (const std::string &n : files_under(d)) {
        EXPECT_EQ(fst::read_file((d + "/" + n).c_str()).find(secret.substr(0, 23)), std::string::npos) << n;
        if (n.size() == 20) object = d + "/" + n;
      }
      ASSERT_FALSE(object.empty());
      // One byte of the data changed on the file system, and its copy gone:
      // refused as corrupt, never returned, and the object is dropped.
      std::string stored = fst::read_file(object.c_str());
      ASSERT_GT(stored.size(), 5000u);
      stored[4096 + 10] ^= 0x20;
      ASSERT_EQ(fst::write_file(object.c_str(), stored), 0);
      efs_unlink((object + ".bak").c_str());
      EXPECT_EQ(gp_object(ta, 2, "alpha", "", 0, &got), 0xF0100001u);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(gp_object(ta, 2, "alpha", "", 0, &got), 0xFFFF0008u);
      EXPECT_EQ(gpfs_stop(), 0);
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

// The firmware and the secure world's peer both restart: the board's run
// ends (the peer is stopped), a new run boots a new peer on the same state
// and a file system holding what the first left. The application's objects
// are found, whole, by the new instance of the library.
TEST(SecureChannel, PersistentObjectsSurviveARestartOfBothWorlds) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  std::string big(8000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 19);
  std::map<std::string, std::string> flash;
  int first_peer = -1;
  fst::run([&] {
    {
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      ASSERT_EQ(gp_object(ta, 1, "kept", big.substr(0, 6000)), 0u);
      ASSERT_EQ(gp_object(ta, 7, "kept", big.substr(6000), 6000), 0u);
      ASSERT_EQ(gp_object(ta, 1, "renamed-before", "r"), 0u);
      ASSERT_EQ(gp_object(ta, 3, "renamed-before", "renamed-after"), 0u);
      ASSERT_EQ(gp_object(ta, 1, "deleted", "d"), 0u);
      ASSERT_EQ(gp_object(ta, 5, "deleted"), 0u);
      EXPECT_EQ(gpfs_stop(), 0);
      first_peer = board_secure_peer_pid();
      collect_files("/persist/data", &flash);
    }
    secure_end();
  });
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_FALSE(flash.empty());
  fst::run([&] {
    {
      restore_files(flash);
      if (testing::Test::HasFatalFailure()) return;
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      EXPECT_NE(board_secure_peer_pid(), first_peer) << "a new peer";
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      std::string got;
      ASSERT_EQ(gp_object(ta, 2, "kept", "", 0, &got), 0u);
      EXPECT_EQ(got, big);
      ASSERT_EQ(gp_object(ta, 6, "", "", 0, &got), 0u);
      EXPECT_TRUE(got == "kept\nrenamed-after\n" || got == "renamed-after\nkept\n") << got;
      ASSERT_EQ(gp_object(ta, 2, "renamed-after", "", 0, &got), 0u);
      EXPECT_EQ(got, "r");
      EXPECT_EQ(gp_object(ta, 2, "deleted", "", 0, &got), 0xFFFF0008u);
      EXPECT_EQ(gpfs_stop(), 0);
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

// The normal world keeps the copies of the store's files from before a
// write and puts them back: an object file older than its index entry is
// refused as corrupt and never returned while the others read on; and
// while the firmware is down, object files and the index of their time
// (older than the version table) are refused too.
TEST(SecureChannel, AnObjectRolledBackToAnOlderCopyIsRefused) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  const char *ids[] = {"one", "two", "three"};
  std::map<std::string, std::string> before, after;
  std::string d;
  fst::run([&] {
    {
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      for (const char *id : ids) ASSERT_EQ(gp_object(ta, 1, id, "old contents"), 0u);
      std::vector<std::string> dirs = files_under("/persist/data");
      ASSERT_EQ(dirs.size(), 1u);
      d = "/persist/data/" + dirs[0];
      collect_files("/persist/data", &before);
      for (const char *id : ids) ASSERT_EQ(gp_object(ta, 7, id, "NEW"), 0u);
      collect_files("/persist/data", &after);
      // One object file and its copy put back as they were.
      std::string object;
      for (const auto &[path, data] : after)
        if (path.size() == d.size() + 21 && object.empty()) object = path;
      ASSERT_FALSE(object.empty());
      ASSERT_EQ(fst::write_file(object.c_str(), before.at(object)), 0);
      ASSERT_EQ(fst::write_file((object + ".bak").c_str(), before.at(object)), 0);
      std::vector<const char *> refused;
      for (const char *id : ids) {
        std::string got;
        uint32_t r = gp_object(ta, 2, id, "", 0, &got);
        if (r == 0) {
          EXPECT_EQ(got, "NEW contents") << id;
          continue;
        }
        EXPECT_EQ(r, 0xF0100001u) << id;
        EXPECT_TRUE(got.empty()) << id << ": " << got;
        refused.push_back(id);
      }
      ASSERT_EQ(refused.size(), 1u) << "only the object whose file went back";
      EXPECT_EQ(gp_object(ta, 2, refused[0], "", 0, nullptr), 0xFFFF0008u) << "dropped";
      EXPECT_EQ(gpfs_stop(), 0);
    }
    secure_end();
  });
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // Down: every file but the version table's goes back to before the write.
  std::map<std::string, std::string> rolled = after;
  for (const auto &[path, data] : before)
    if (path.find("/vTable") == std::string::npos) rolled[path] = data;
  fst::run([&] {
    {
      restore_files(rolled);
      if (testing::Test::HasFatalFailure()) return;
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      for (const char *id : ids) {
        std::string got;
        // Corrupt, or gone with an index found corrupt before it.
        uint32_t r = gp_object(ta, 2, id, "", 0, &got);
        EXPECT_TRUE(r == 0xF0100001u || r == 0xFFFF0008u) << id << std::hex << r;
        EXPECT_TRUE(got.empty()) << id << ": " << got;
      }
      EXPECT_EQ(gpfs_stop(), 0);
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

// The device key as the test reads it from the peer's sealed state with
// its fuse bank: only to prove that nothing derived from it shows up
// outside the peer.
std::vector<uint8_t> unseal_device_key(const std::string &dir) {
  const std::string s = harness::file_bytes((dir + "/devkey.sealed").c_str()),
                    kek = harness::file_bytes((dir + "/fuses.bin").c_str());
  if (s.size() < 8 + 12 + 32 + 16 || kek.size() != 32) return {};
  const auto *p = reinterpret_cast<const uint8_t *>(s.data());
  const uint8_t *nonce = p + 8, *ct = nonce + 12, *tag = ct + 32, *aad = tag + 16;
  std::vector<uint8_t> key(32);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t *>(kek.data()), nonce) ==
                1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(s.size() - (8 + 12 + 32 + 16))) == 1 &&
            EVP_DecryptUpdate(c, key.data(), &n, ct, 32) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c, key.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? key : std::vector<uint8_t>{};
}

// The counter-mode derivation of the secure world, keyed by the device key.
std::string derived_key(const std::vector<uint8_t> &device_key, const std::string &label, const std::string &context) {
  std::string msg("\0\0\0\1", 4);
  msg += label;
  msg.push_back(0);
  msg += context;
  msg.append("\0\0\1\0", 4);
  uint8_t out[32];
  unsigned int n = sizeof out;
  HMAC(EVP_sha256(), device_key.data(), 32, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char *>(out), n);
}

std::string hmac_sha256(const std::string &key, const std::string &data) {
  uint8_t out[32];
  unsigned int n = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char *>(out), n);
}

// A copy of this process's memory, the normal world's, as it stands: a
// child forked now reads its own readable mappings through /proc and
// searches them for the needles sent later, none of which it holds
// before. True when any of them was found.
struct memory_snapshot {
  static constexpr size_t kNeedles = 2, kChunk = 1 << 20;
  pid_t pid = -1;
  int to_child = -1;
  memory_snapshot() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      _exit(search(fds[0]));
    }
    close(fds[0]);
    to_child = fds[1];
  }
  // 0 none found, 1 found, 2 the search failed.
  int found(const std::string needles[kNeedles]) {
    for (size_t i = 0; i < kNeedles; i++)
      if (write(to_child, needles[i].data(), 32) != 32) return 2;
    close(to_child);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
  }
  static int search(int from_parent) {
    // The child's own buffers, left out of the search.
    static uint8_t needles[kNeedles][32];
    static uint8_t chunk[kChunk + 32];
    static char maps[1 << 18];
    for (size_t i = 0; i < kNeedles; i++)
      for (size_t got = 0; got < 32;) {
        ssize_t n = read(from_parent, needles[i] + got, 32 - got);
        if (n <= 0) return 2;
        got += (size_t)n;
      }
    int mf = open("/proc/self/maps", O_RDONLY), mem = open("/proc/self/mem", O_RDONLY);
    if (mf < 0 || mem < 0) return 2;
    size_t len = 0;
    for (ssize_t n; (n = read(mf, maps + len, sizeof maps - 1 - len)) > 0;) len += (size_t)n;
    maps[len] = 0;
    auto mine = [](uintptr_t a, uintptr_t b, const void *p, size_t n) {
      return (uintptr_t)p < b && (uintptr_t)p + n > a;
    };
    for (char *line = maps; line && *line;) {
      char *next = strchr(line, '\n');
      if (next) *next++ = 0;
      char *end;
      uintptr_t a = strtoul(line, &end, 16), b = strtoul(end + 1, &end, 16);
      const bool readable = end[1] == 'r';
      const bool special = strstr(line, "[vvar") || strstr(line, "[vsyscall]") || strstr(line, "[vdso]");
      line = next;
      if (!readable || special || b - a > (256u << 20)) continue;
      if (mine(a, b, needles, sizeof needles) || mine(a, b, chunk, sizeof chunk) || mine(a, b, maps, sizeof maps))
        continue;
      // The step never wraps past the top of a 32-bit address space (a
      // mapping ending at 4 GiB would start the search again at 0, in the
      // buffers left out above).
      for (uintptr_t at = a; at < b; at = b - at > kChunk ? at + kChunk : b) {
        size_t want = b - at < kChunk + 32 ? b - at : kChunk + 32;
        // Addresses past 2 GiB need the 64-bit offset.
        ssize_t n = pread64(mem, chunk, want, (off64_t)at);
        if (n < 32) continue;
        for (size_t i = 0; i < kNeedles; i++)
          if (memmem(chunk, (size_t)n, needles[i], 32)) return 1;
      }
    }
    return 0;
  }
};

// The two keys that protect an application's objects never leave the
// peer in the clear: not in the peer's state, not in the firmware's file
// system, not in the firmware's memory.
TEST(SecureChannel, TheStorageKeysNeverLeaveThePeerInTheClear) {
  with_loaded_ta([](loaded_ta &ta) {
    ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
    for (const char *id : {"first", "second"}) ASSERT_EQ(gp_object(ta, 1, id, std::string(3000, 's')), 0u);
    ASSERT_EQ(gp_object(ta, 7, "first", "written over", 100), 0u);
    EXPECT_EQ(gpfs_stop(), 0);
    memory_snapshot memory;
    ASSERT_GT(memory.pid, 0);
    std::map<std::string, std::string> flash;
    collect_files("/", &flash);
    std::vector<uint8_t> device_key = unseal_device_key("var/secureworld");
    ASSERT_EQ(device_key.size(), 32u);
    const std::string keys[2] = {
        derived_key(device_key, "tessera gp storage encryption key", "segments and attributes of objects."),
        derived_key(device_key, "tessera gp storage tag key, v1.", "index, meta blocks and the vTable")};
    // The tag key is the one the version table's file is tagged with.
    std::string vtable;
    for (const auto &[path, data] : flash)
      if (path.size() > 7 && path.compare(path.size() - 7, 7, "/vTable") == 0) vtable = data;
    ASSERT_EQ(vtable.size(), 593u);
    EXPECT_EQ(hmac_sha256(keys[1], vtable.substr(32)), vtable.substr(0, 32));
    for (const auto &[path, data] : flash)
      for (const std::string &k : keys) EXPECT_EQ(data.find(k), std::string::npos) << path;
    for (const auto &e : std::filesystem::recursive_directory_iterator(".")) {
      if (!e.is_regular_file() || e.path().filename() == "fuses.bin") continue;
      const std::string data = harness::file_bytes(e.path().c_str());
      for (const std::string &k : keys) EXPECT_EQ(data.find(k), std::string::npos) << e.path();
    }
    EXPECT_EQ(memory.found(keys), 0) << "a storage key in the firmware's memory (2: the search failed)";
  });
}

// One POSIX-style file call of the test application: {result, error
// number}; what it read.
std::pair<int32_t, int32_t> posix_file(loaded_ta &ta, uint32_t action, const std::string &path,
                                       const std::string &data = "", uint32_t arg = 0, std::string *read = nullptr) {
  constexpr uint32_t kOpPosixFile = 20;
  std::vector<uint8_t> in(136 + data.size(), 0), out(8 + 10000, 0);
  put(in.data(), 0, action);
  memcpy(in.data() + 4, path.data(), std::min<size_t>(path.size(), 127));
  put(in.data(), 132, arg);
  memcpy(in.data() + 136, data.data(), data.size());
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {out.data(), (uint32_t)out.size()};
  int32_t rc = Object_invoke(ta.service, kOpPosixFile, a, ObjectCounts_pack(1, 1, 0, 0));
  if (rc != 0) return {0xDEAD, rc};
  if (read) read->assign(reinterpret_cast<char *>(out.data()) + 8, a[1].b.size - 8);
  return {(int32_t)get(out.data(), 0), (int32_t)get(out.data(), 4)};
}

// An application's POSIX-style calls go to listener 10 as requests and
// reach the firmware's file system; more than one transfer's worth goes in
// pieces; a failure fetches the listener's error number.
TEST(SecureChannel, AnApplicationsPosixFileCallsReachTheFileSystemThroughListener10) {
  with_loaded_ta([](loaded_ta &ta) {
    ASSERT_EQ(efs_mkdir("/tz", 0755), 0);
    std::string data(9000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 21);
    std::string got;
    auto r = posix_file(ta, 1, "/tz/notes", data, 100, &got);
    ASSERT_GE(r.first, 0) << r.second;
    ASSERT_NE(r.first, 0xDEAD) << "invoke " << r.second;
    EXPECT_TRUE(got == data.substr(100)) << got.size();
    EXPECT_TRUE(fst::read_file("/tz/notes") == data);
    // Written again shorter: the file is truncated first.
    ASSERT_GE(posix_file(ta, 1, "/tz/notes", "short", 0, &got).first, 0);
    EXPECT_EQ(got, "short");
    EXPECT_EQ(fst::read_file("/tz/notes"), "short");
    ASSERT_GE(posix_file(ta, 2, "/tz/notes", "", 0, &got).first, 0);
    EXPECT_EQ(got, "short");
    r = posix_file(ta, 3, "/tz/notes");
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_FALSE(fst::exists("/tz/notes"));
    r = posix_file(ta, 2, "/tz/notes", "", 0, &got);
    EXPECT_EQ(r.first, -1);
    EXPECT_EQ(r.second, 2) << "no such file";
    EXPECT_TRUE(got.empty());
    // The file system's access rule holds for these calls too.
    const std::string image = fst::read_file("/firmware/image/tessera.mbn");
    EXPECT_LT(posix_file(ta, 1, "/firmware/image/tessera.mbn", "x").first, 0);
    EXPECT_EQ(fst::read_file("/firmware/image/tessera.mbn"), image);
  });
}

TEST(SecureChannel, ARequestNamingAnotherApplicationsMemoryIsRefused) {
  with_loaded_ta([](loaded_ta &) {
    alignas(8) static uint8_t mem_a[4096], mem_b[4096];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    a.areas.asid = 1;
    b.areas.asid = 2;
    // Application 1 opens the client environment into its own memory.
    zbt::enter(&a);
    int32_t rc = vemo_invoke_handler_user(VEMO_CMD_OPEN, zbt::addr(mem_a), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    zbt::leave();
    ASSERT_EQ(rc, 0);
    int32_t handle;
    memcpy(&handle, mem_a, 4);
    // Its request may name only its own memory: a null start, another
    // application's memory, firmware memory, a range that runs past its
    // memory are all refused before any secure call.
    auto *req = reinterpret_cast<vemo_invoke_req *>(mem_a + 64);
    auto *args = reinterpret_cast<uint32_t *>(mem_a + 128);
    static uint8_t firmware_buf[16];
    struct row {
      uint32_t buf, len;
      int32_t expect;
    } rows[] = {
        {0, 4, VEMO_ERR_BAD},
        {zbt::addr(mem_b), 4, VEMO_ERR_BAD},
        {zbt::addr(firmware_buf), 4, VEMO_ERR_BAD},
        {zbt::addr(mem_a + 4090), 8, VEMO_ERR_BAD},
        {zbt::addr(mem_a + 512), 4, 0},
    };
    for (const row &r : rows) {
      uint32_t id = 3;
      memcpy(mem_a + 512, &id, 4);
      *req = {0, ObjectCounts_pack(1, 0, 0, 1), 0, 8, zbt::addr(args)};
      args[0] = r.buf;
      args[1] = r.len;
      args[2] = 0;
      args[3] = 0;
      zbt::enter(&a);
      rc = vemo_invoke_handler_user(VEMO_CMD_INVOKE, (uint32_t)handle, zbt::addr(req), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      zbt::leave();
      EXPECT_EQ(rc, r.expect) << std::hex << r.buf;
      if (rc == 0) {
        EXPECT_EQ(req->result, 0);
        zbt::enter(&a);
        EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, args[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
        zbt::leave();
      }
    }
    // Another application's handle is not its to use, nor firmware code's.
    memcpy(mem_b + 64, req, sizeof *req);
    zbt::enter(&b);
    rc = vemo_invoke_handler_user(VEMO_CMD_INVOKE, (uint32_t)handle, zbt::addr(mem_b + 64), 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0);
    EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, (uint32_t)handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              VEMO_ERR_BAD);
    zbt::leave();
    EXPECT_EQ(rc, VEMO_ERR_BAD);
    EXPECT_EQ(vemo_invoke_handler(VEMO_CMD_RELEASE, handle, nullptr), VEMO_ERR_BAD);
    zbt::enter(&a);
    EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, (uint32_t)handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    zbt::leave();
  });
}

// A kernel thread of the test's own, with a flag it raises when its body
// has run; waits are bounded generously and end at the flag.
struct worker {
  TX_THREAD thread{};
  alignas(8) uint8_t stack[16384];
  std::function<void()> body;
  std::atomic<bool> done{false};
  void start(const char *name, std::function<void()> b, UINT priority = 20) {
    body = std::move(b);
    done = false;
    tx_thread_create(&thread, const_cast<char *>(name), [](ULONG self) {
      auto *w = reinterpret_cast<worker *>(self);
      w->body();
      w->done = true;
    }, (ULONG)(uintptr_t)this, stack, sizeof stack, priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
  }
  bool wait() {
    for (int i = 0; i < 600000 && !done; i++) tx_thread_sleep(1);
    return done;
  }
  // Until the thread waits on a semaphore (a condition's wait).
  bool parked() {
    for (int i = 0; i < 600000 && thread.tx_thread_state != TX_SEMAPHORE_SUSP && !done; i++) tx_thread_sleep(1);
    return thread.tx_thread_state == TX_SEMAPHORE_SUSP;
  }
  // Inside the run that made it.
  void end() {
    tx_thread_terminate(&thread);
    tx_thread_delete(&thread);
    body = nullptr;
  }
};

// Two threads register and unregister the same listener id and one of
// their own over and over: every registration either succeeds or finds the
// id taken, and afterwards none is left and the driver is free again.
TEST(SecureChannel, ListenersRegisterAndUnregisterFromTwoThreads) {
  with_loaded_ta([](loaded_ta &ta) {
    static int ok[2], taken[2], other[2];
    static worker w[2];
    for (int t = 0; t < 2; t++) {
      ok[t] = taken[t] = other[t] = 0;
      w[t].start(t ? "lstnr_b" : "lstnr_a", [t] {
        for (int i = 0; i < 20; i++) {
          for (uint32_t id : {20u, 30u + (uint32_t)t}) {
            korucom_handle *h = nullptr;
            int rc = KORUCom_register_listener(&h, id, 4096);
            if (rc == 0) {
              ok[t]++;
              if (KORUCom_unregister_listener(h) != 0) other[t]++;
            } else if (rc == -2) {
              taken[t]++;
            } else {
              other[t]++;
            }
          }
        }
      });
    }
    ASSERT_TRUE(w[0].wait());
    ASSERT_TRUE(w[1].wait());
    w[0].end();
    w[1].end();
    for (int t = 0; t < 2; t++) {
      EXPECT_EQ(other[t], 0) << t;
      EXPECT_EQ(ok[t] + taken[t], 40) << t;
      EXPECT_GE(ok[t], 20) << t;  // its own id always
    }
    // None is left: each id registers again, and the parked-call path still
    // runs through listener 10.
    for (uint32_t id : {20u, 30u, 31u}) {
      korucom_handle *h = nullptr;
      ASSERT_EQ(KORUCom_register_listener(&h, id, 4096), 0) << id;
      EXPECT_EQ(KORUCom_unregister_listener(h), 0) << id;
    }
    std::vector<uint8_t> rsp;
    ASSERT_EQ(file_request(ta, path_request(0x210, "/twice"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
  });
}

// The system heap's blocks are the firmware's own and unseen by the
// sanitizer: the blocks a step freed are poisoned until the object goes, so
// whoever touches one of them afterwards is reported.
struct heap_blocks {
  std::map<uintptr_t, uint32_t> live;  // payload -> bytes asked for
  heap_blocks() {
    static memheap_alloc_record_type records[1 << 16];
    uint32_t n = memheap_list_allocations(sysheap_get(), records, 1 << 16);
    for (uint32_t i = 0; i < n; i++)
      live[(uintptr_t)records[i].block + MEMHEAP_HEADER_BYTES] = records[i].usable_bytes;
  }
};
struct freed_poisoned {
  std::map<uintptr_t, uint32_t> gone;
  explicit freed_poisoned(const heap_blocks &before) {
    heap_blocks now;
    for (const auto &b : before.live)
      if (!now.live.count(b.first)) gone.insert(b);
    for (const auto &b : gone) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(b.first), b.second);
  }
  ~freed_poisoned() {
    for (const auto &b : gone) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(b.first), b.second);
  }
};

// A receiver parked on a listener while another thread unregisters it, as
// at start-up when the second listener fails: the receiver is woken and
// answers -812, and the listener's records go only once it has left (a
// touch of them after the unregistration is a sanitizer report). The
// receiver runs below the unregistering thread, as the file listeners do.
TEST(SecureChannel, UnregisteringWakesAParkedReceiverAndFreesTheListenerOnlyAfterItLeft) {
  with_loaded_ta([](loaded_ta &) {
    static korucom_handle *h;
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 12, 4096), 0);
    static int received;
    received = -99;
    static worker receiver;
    receiver.start("parked_rcv", [] {
      static uint8_t buf[64];
      received = KORUCom_receive_req(h, buf, sizeof buf);
    }, tx_thread_identify()->tx_thread_priority + 1);
    ASSERT_TRUE(receiver.parked());
    int unregistered;
    {
      heap_blocks before;
      unregistered = KORUCom_unregister_listener(h);
      freed_poisoned late(before);
      ASSERT_TRUE(receiver.wait());
    }
    receiver.end();
    EXPECT_EQ(unregistered, 0);
    EXPECT_EQ(received, KORUCOM_ERR_ABORT);
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 12, 4096), 0);
    EXPECT_EQ(KORUCom_unregister_listener(h), 0);
  });
}

// A call that comes back blocked on a listener waits until the listener is
// free; the listener is unregistered meanwhile from another thread (its
// parked call given up): the blocked call is woken and goes on to continue
// its session, and the listener's records go only once it has left. The
// receiver takes the parked call's request and never answers it.
TEST(SecureChannel, AUnregistrationFreesTheListenerOnlyAfterACallBlockedOnItLeft) {
  with_loaded_ta([](loaded_ta &ta) {
    static korucom_handle *h;
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 11, 8192), 0);
    static loaded_ta *tap;
    tap = &ta;
    static int received, unblocked;
    received = unblocked = -99;
    static worker receiver, caller, blocked;
    receiver.start("silent_lstnr", [] {
      static uint8_t buf[8040];
      received = KORUCom_receive_req(h, buf, sizeof buf);
    });
    caller.start("parked_call", [] {
      std::vector<uint8_t> req = path_request(0x211, "/"), in(4 + req.size()), out(16);
      put(in.data(), 0, 11);
      memcpy(in.data() + 4, req.data(), req.size());
      ObjectArg a[2];
      a[0].b = {in.data(), (uint32_t)in.size()};
      a[1].b = {out.data(), (uint32_t)out.size()};
      (void)Object_invoke(tap->service, kOpFileRequest, a, ObjectCounts_pack(1, 1, 0, 0));
    });
    ASSERT_TRUE(receiver.wait());
    ASSERT_EQ(received, 0);
    // Below the unregistering thread, above the exchange.
    blocked.start("blocked_call", [] {
      scm_desc d = {};
      d.ret[0] = KORUOS_RESULT_BLOCKED;
      d.ret[2] = 11;
      unblocked = korucom_process_listener_result(&d);
    }, tx_thread_identify()->tx_thread_priority + 1);
    ASSERT_TRUE(blocked.parked());
    int unregistered;
    {
      heap_blocks before;
      unregistered = KORUCom_unregister_listener(h);
      freed_poisoned late(before);
      ASSERT_TRUE(blocked.wait());
    }
    ASSERT_TRUE(caller.wait());
    receiver.end();
    caller.end();
    blocked.end();
    EXPECT_EQ(unregistered, 0);
    EXPECT_EQ(unblocked, 0);
    // Calls go on: listener 10 serves the next one.
    std::vector<uint8_t> rsp;
    ASSERT_EQ(file_request(ta, path_request(0x210, "/after"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
  });
}

// The secure OS refuses the deregistration (here: it had already forgotten
// the listener): the failure is reported, and every record of the listener,
// its device and its handle is released, so the heap is as before the
// registration and the id registers again.
TEST(SecureChannel, ARefusedDeregistrationIsReportedAndReleasesEveryRecord) {
  with_loaded_ta([](loaded_ta &) {
    memheap_stats_type before, after;
    memheap_get_stats(sysheap_get(), &before);
    korucom_handle *h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 13, 4096), 0);
    scm_desc d = {};
    d.arginfo = 1;
    d.args[0] = 13;
    ASSERT_EQ(scm_call2(0x32000202u, &d), 0);  // the secure OS drops it on its own
    ASSERT_EQ(d.ret[0], 0u);
    EXPECT_EQ(KORUCom_unregister_listener(h), KORUCOM_ERR_REFUSED);
    memheap_get_stats(sysheap_get(), &after);
    EXPECT_EQ(after.allocated_blocks, before.allocated_blocks);
    EXPECT_EQ(after.used_bytes, before.used_bytes);
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 13, 4096), 0);
    EXPECT_EQ(KORUCom_unregister_listener(h), 0);
  });
}

// The start-up entry whose second listener cannot register (the secure OS
// already holds its id): it stops both, so the first listener's thread,
// parked in its receive, is woken and ends while its records go, and its id
// registers again afterwards.
TEST(SecureChannel, AStartWhoseSecondListenerFailsStopsTheFirstCleanly) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([] {
    scm_reset_for_test();
    sdt::start_npa();
    fclk::install();
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    const std::string tessera = host_file(HX_TESSERA_PATH);
    ASSERT_EQ(efs_mkdir("/firmware", 0755), 0);
    ASSERT_EQ(efs_mkdir("/firmware/image", 0755), 0);
    ASSERT_EQ(fst::write_file("/firmware/image/tessera.mbn", tessera), 0);
    ASSERT_EQ(scm_init(), 0);
    scm_desc d = {};
    d.arginfo = 0x83;
    d.args[0] = GPFS_LISTENER_ID;
    d.args[1] = 0x87000000u;  // kept by the secure OS, never written: no request comes
    d.args[2] = GPFS_LISTENER_BUF;
    ASSERT_EQ(scm_call2(0x32000206u, &d), 0);
    ASSERT_EQ(d.ret[0], 0u);
    korucom_init();
    EXPECT_TRUE(korucom_tessera_loaded());
    korucom_handle *h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, FS_LISTENER_ID, FS_LISTENER_BUF), 0);
    EXPECT_EQ(KORUCom_unregister_listener(h), 0);
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

// A listener that takes a request and is then stopped without answering:
// the parked call is given up with status -1 and both the call and the
// unregistration come back; the listener can be registered again.
TEST(SecureChannel, AListenerStoppedWhileACallIsParkedOnItReleasesTheCall) {
  with_loaded_ta([](loaded_ta &ta) {
    static korucom_handle *h;
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 11, 8192), 0);
    static loaded_ta *tap;
    tap = &ta;
    static int32_t call_rc;
    static worker caller, listener;
    static int received, unregistered;
    received = unregistered = -99;
    listener.start("stopped_lstnr", [] {
      static uint8_t buf[8040];
      received = KORUCom_receive_req(h, buf, sizeof buf);
      unregistered = KORUCom_unregister_listener(h);
    });
    caller.start("parked_call", [] {
      std::vector<uint8_t> req = path_request(0x211, "/"), in(4 + req.size()), out(16);
      put(in.data(), 0, 11);
      memcpy(in.data() + 4, req.data(), req.size());
      ObjectArg a[2];
      a[0].b = {in.data(), (uint32_t)in.size()};
      a[1].b = {out.data(), (uint32_t)out.size()};
      call_rc = Object_invoke(tap->service, kOpFileRequest, a, ObjectCounts_pack(1, 1, 0, 0));
    });
    ASSERT_TRUE(listener.wait());
    ASSERT_TRUE(caller.wait());
    listener.end();
    caller.end();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(unregistered, 0);
    (void)call_rc;  // what the application makes of the refusal is its own
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 11, 8192), 0);
    EXPECT_EQ(KORUCom_unregister_listener(h), 0);
    // Calls go on: listener 10 serves the next one.
    std::vector<uint8_t> rsp;
    ASSERT_EQ(file_request(ta, path_request(0x210, "/after"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
  });
}

// While an application's call waits on a listener the secure world takes no
// other call: a random draw, a register write or an image's authentication
// made then is answered busy, never as done with nothing drawn or written or
// as an image authenticated, and the first two go through once the parked
// call is over.
TEST(SecureChannel, ADrawARegisterWriteOrAnAuthenticationWhileACallIsParkedIsAnsweredBusy) {
  with_loaded_ta([](loaded_ta &ta) {
    static korucom_handle *h;
    h = nullptr;
    ASSERT_EQ(KORUCom_register_listener(&h, 11, 8192), 0);
    static loaded_ta *tap;
    tap = &ta;
    static worker caller, listener;
    static int received;
    static int32_t r0[3];
    static uint8_t *drawn;
    received = -99;
    r0[0] = r0[1] = r0[2] = 99;
    drawn = static_cast<uint8_t *>(sys_malloc(32));
    ASSERT_NE(drawn, nullptr);
    memset(drawn, 0, 32);
    listener.start("busy_lstnr", [] {
      static uint8_t buf[8040];
      received = KORUCom_receive_req(h, buf, sizeof buf);
      uint32_t phys = 0;
      if (received != 0 || board_host_to_phys(drawn, &phys) != 0) return;
      // The draw, the download cookie's write, and the module image's
      // authentication (peripheral 25), which answers 0 when it passes.
      const uint32_t calls[3][6] = {{0x02000A01u, 0x22, phys, 32, 0, 0},
                                    {0x02000502u, 2, 0x0193D100u, 0x55, 0, 0},
                                    {0x02000205u, 1, 25, 0, 0, 0}};
      for (int i = 0; i < 3; i++) {
        uint32_t ret[3] = {};
        r0[i] = board_smc_call(calls[i], ret);
      }
      KORUCom_unregister_listener(h);
    });
    caller.start("parked_call", [] {
      std::vector<uint8_t> req = path_request(0x211, "/"), in(4 + req.size()), out(16);
      put(in.data(), 0, 11);
      memcpy(in.data() + 4, req.data(), req.size());
      ObjectArg a[2];
      a[0].b = {in.data(), (uint32_t)in.size()};
      a[1].b = {out.data(), (uint32_t)out.size()};
      (void)Object_invoke(tap->service, kOpFileRequest, a, ObjectCounts_pack(1, 1, 0, 0));
    });
    ASSERT_TRUE(listener.wait());
    ASSERT_TRUE(caller.wait());
    listener.end();
    caller.end();
    ASSERT_EQ(received, 0);
    EXPECT_EQ(r0[0], -12) << "the draw";
    EXPECT_EQ(r0[1], -12) << "the register write";
    EXPECT_EQ(r0[2], -12) << "the image's authentication";
    EXPECT_EQ(std::count(drawn, drawn + 32, 0), 32) << "nothing was written while the call was parked";
    EXPECT_EQ(ssl_tz_get_prng_data(32, drawn), 0);
    EXPECT_LT(std::count(drawn, drawn + 32, 0), 32);
    EXPECT_NE(tz_dload_cookie_read(), 0x55u);
    EXPECT_EQ(tz_dload_cookie_write(0x55), 0);
    EXPECT_EQ(tz_dload_cookie_read(), 0x55u);
    sys_free(drawn);
  });
}

// The secure application region is announced with the secure clock on: a
// clock that does not come on fails the start, and the start succeeds once
// it does.
TEST(SecureChannel, TheStartFailsWhenTheSecureClockCannotComeOn) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([] {
    scm_reset_for_test();
    sdt::start_npa();
    fclk::install();
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    ASSERT_EQ(scm_init(), 0);
    fclk::fail_enable(true);
    EXPECT_EQ(korucom_driver_init(), KORUCOM_ERR_LOAD);
    EXPECT_EQ(korucom_log_buffer(nullptr), nullptr);
    fclk::fail_enable(false);
    EXPECT_EQ(korucom_driver_init(), 0);
    EXPECT_NE(korucom_log_buffer(nullptr), nullptr);
    // The votes were given back: the crypto clock is off again.
    EXPECT_EQ(fclk::enabled("gcc_crypto_clk"), 0);
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

// An image the loader never sees (empty) and one it refuses: no controller
// either time, and the loader and the opener's lock are given back, so the
// next load goes through.
TEST(SecureChannel, AnEmptyOrRefusedImageLeavesNoControllerAndTheNextLoadWorks) {
  with_loaded_ta([](loaded_ta &) {
    ASSERT_EQ(fst::write_file("/firmware/image/empty.mbn", ""), 0);
    ASSERT_EQ(fst::write_file("/firmware/image/junk.mbn", std::string(4096, 'j')), 0);
    for (const char *p : {"/firmware/image/empty.mbn", "/firmware/image/junk.mbn", "/firmware/image/none.mbn"}) {
      Object controller{nullptr, nullptr};
      load_ta(&controller, p);
      EXPECT_EQ(controller.invoke, nullptr) << p;
    }
    Object opener{nullptr, nullptr}, loader{nullptr, nullptr};
    ASSERT_EQ(zubo_VEMOInvoke_GetOpener(&opener), 0);
    ASSERT_EQ(IOpener_open(opener, 3, &loader), 0);
    EXPECT_NE(loader.invoke, nullptr);
    Object_release(loader);
    Object_release(opener);
  });
}

// The application commands of the control entry: a name must end inside
// its 64 bytes; a load the secure OS refuses leaves the client a plain one,
// which has no application to unload.
TEST(SecureChannel, ApplicationCommandsCheckTheirNameAndKeepARefusedClientPlain) {
  with_loaded_ta([](loaded_ta &) {
    const int dev = korucom_ioctl(KORUCOM_IOCTL_OPEN, 0, nullptr);
    ASSERT_GT(dev, 0);
    char unterminated[64];
    memset(unterminated, 'n', sizeof unterminated);
    char name[64] = "sw_test_ta";
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_LOAD_APP, (uint32_t)dev, unterminated), KORUCOM_ERR_INVALID);
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_APP_LOADED_QUERY, (uint32_t)dev, unterminated), KORUCOM_ERR_INVALID);
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_LOAD_APP, (uint32_t)dev, nullptr), KORUCOM_ERR_INVALID);
    // This secure OS loads applications through the object interface only.
    EXPECT_NE(korucom_ioctl(KORUCOM_IOCTL_LOAD_APP, (uint32_t)dev, name), 0);
    EXPECT_NE(korucom_ioctl(KORUCOM_IOCTL_APP_LOADED_QUERY, (uint32_t)dev, name), 0);
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_UNLOAD_APP, (uint32_t)dev, nullptr), KORUCOM_ERR_INVALID);
    uint32_t version = 0;
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_VERSION, (uint32_t)dev, &version), 0);
    EXPECT_EQ(version, 0x1401000u);
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_CLOSE, (uint32_t)dev, nullptr), 0);
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_VERSION, (uint32_t)dev, &version), -4);
  });
}

}  // namespace

namespace {

// lockboxapp as the image starts it: loaded from the file system through the
// application loader, its key-management service opened by id, and its
// methods called with several buffers and an output object each way.
TEST(SecureChannel, TheKeyManagementServiceEncryptsThroughItsCipherOperationObjects) {
  with_loaded_ta([](loaded_ta &) {
    ASSERT_EQ(fst::write_file("/firmware/image/lockboxapp32.mbn", host_file(HX_LOCKBOX_IMAGE)), 0);
    loaded_ta lb;
    get_app_object(&lb.app, "/firmware/image/lockboxapp32.mbn", &lb.controller);
    ASSERT_NE(lb.app.invoke, nullptr);
    ASSERT_EQ(IOpener_open(lb.app, LBX_SERVICE_ID, &lb.service), 0);
    // {51: 32, 52: 256, 53: [0, 1], 55: [1], 56: [32], 60: 128}
    const uint8_t params[] = {0xA6, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x00,
                              0x01, 0x18, 0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80};
    std::vector<uint8_t> blob(2047);
    ObjectArg g[2];
    g[0].b = {const_cast<uint8_t *>(params), sizeof params};
    g[1].b = {blob.data(), (uint32_t)blob.size()};
    ASSERT_EQ(Object_invoke(lb.service, ILockboxApp_OP_generateKey, g, ObjectCounts_pack(1, 1, 0, 0)), 0);
    ASSERT_EQ(g[1].b.size, 427u);
    blob.resize(g[1].b.size);
    // {55: 1, 56: 32, 60: 128}
    const uint8_t begin[] = {0xA3, 0x18, 0x37, 0x01, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80};
    const uint8_t empty_map[] = {0xA0};
    // More begins than the application holds operations at once: a released
    // object gives its operation back.
    for (int round = 0; round < 20; ++round) {
      uint32_t purpose = LBX_PURPOSE_ENCRYPT;
      uint8_t rsp[512];
      ObjectArg b[5];
      b[0].b = {&purpose, 4};
      b[1].b = {blob.data(), (uint32_t)blob.size()};
      b[2].b = {const_cast<uint8_t *>(begin), sizeof begin};
      b[3].b = {rsp, sizeof rsp};
      b[4].o = Object{nullptr, nullptr};
      ASSERT_EQ(Object_invoke(lb.service, ILockboxApp_OP_beginCipher, b, ObjectCounts_pack(3, 1, 0, 1)), 0) << round;
      ASSERT_EQ(b[3].b.size, 16u) << "the nonce comes back";
      Object op = b[4].o;
      ASSERT_NE(op.invoke, nullptr);
      if (round == 0) {
        uint8_t data[40] = {1, 2, 3}, out[64];
        uint32_t consumed = 0;
        ObjectArg u[4];
        u[0].b = {data, sizeof data};
        u[1].b = {const_cast<uint8_t *>(empty_map), 1};
        u[2].b = {out, sizeof out};
        u[3].b = {&consumed, 4};
        ASSERT_EQ(Object_invoke(op, ICipherOperation_OP_update, u, ObjectCounts_pack(2, 2, 0, 0)), 0);
        EXPECT_EQ(u[2].b.size, 40u);
        EXPECT_EQ(consumed, 40u);
        ObjectArg f[3];
        f[0].b = {nullptr, 0};
        f[1].b = {const_cast<uint8_t *>(empty_map), 1};
        f[2].b = {out, sizeof out};
        ASSERT_EQ(Object_invoke(op, ICipherOperation_OP_finish, f, ObjectCounts_pack(2, 1, 0, 0)), 0);
        EXPECT_EQ(f[2].b.size, 16u) << "the tag";
      }
      Object_release(op);
    }
  });
}

}  // namespace

#include "ssl_km_ta.h"

namespace {

// The certificate store's key bridge against lockboxapp in the peer: the
// store key made there as a blob, and buffers sealed and opened through its
// cipher operations, fed in chunks of at most 512 bytes.
struct km_bridge_run {
  Object controller{nullptr, nullptr};
  km_bridge_run() {
    EXPECT_EQ(fst::write_file("/firmware/image/lockboxapp32.mbn", host_file(HX_LOCKBOX_IMAGE)), 0);
    load_ta(&controller, "/firmware/image/lockboxapp32.mbn");
    EXPECT_NE(controller.invoke, nullptr);
  }
  ~km_bridge_run() {
    ssl_km_ta_reset_for_test();
    Object_release(controller);
  }
};

std::vector<uint8_t> km_blob() {
  uint8_t *blob = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(ssl_KM_TA_generate_key_blob(&blob, &length), 0);
  if (!blob) return {};
  std::vector<uint8_t> v(blob, blob + length);
  sys_free(blob);
  return v;
}

// 0 and the output, or -1 (the output pointer left null).
int km_crypt(const std::vector<uint8_t> &blob, const uint8_t *nonce, const std::vector<uint8_t> &in, int op,
             std::vector<uint8_t> *out) {
  uint8_t *o = nullptr;
  uint32_t n = 0;
  const int rc = ssl_KM_TA_crypt(blob.data(), (uint32_t)blob.size(), nonce, in.data(), (uint32_t)in.size(), &o, &n,
                                 op);
  if (rc == 0) {
    EXPECT_NE(o, nullptr);
    out->assign(o, o + n);
    sys_free(o);
  } else {
    EXPECT_EQ(o, nullptr);
  }
  return rc;
}

TEST(SslKeyBridge, ABufferSealedUnderTheApplicationsBlobOpensOnlyWhole) {
  with_loaded_ta([](loaded_ta &) {
    km_bridge_run run;
    const std::vector<uint8_t> blob = km_blob();
    ASSERT_GT(blob.size(), (size_t)LBX_BLOB_HEADER_SIZE);
    const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // One chunk, a short last chunk (512 + 488), and several whole chunks
    // with the output's room tight at the end.
    for (uint32_t size : {1u, 40u, 512u, 1000u, 4096u}) {
      std::vector<uint8_t> plain(size);
      for (uint32_t i = 0; i < size; i++) plain[i] = (uint8_t)(i * 7 + 3);
      std::vector<uint8_t> sealed, opened;
      ASSERT_EQ(km_crypt(blob, nonce, plain, SSL_KM_OP_ENCRYPT, &sealed), 0) << size;
      // The ciphertext and the 64-bit tag the key was made with.
      ASSERT_EQ(sealed.size(), size + 8u) << size;
      EXPECT_NE(std::vector<uint8_t>(sealed.begin(), sealed.begin() + size), plain) << size;
      ASSERT_EQ(km_crypt(blob, nonce, sealed, SSL_KM_OP_DECRYPT, &opened), 0) << size;
      EXPECT_EQ(opened, plain) << size;
      // One byte changed anywhere, in the data or the tag, or another nonce:
      // refused, nothing handed out.
      for (size_t at : {(size_t)0, sealed.size() / 2, sealed.size() - 1}) {
        std::vector<uint8_t> bad = sealed;
        bad[at] ^= 0x01;
        EXPECT_EQ(km_crypt(blob, nonce, bad, SSL_KM_OP_DECRYPT, &opened), -1) << size << " at " << at;
      }
      const uint8_t other[12] = {12, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1};
      EXPECT_EQ(km_crypt(blob, other, sealed, SSL_KM_OP_DECRYPT, &opened), -1) << size;
    }
    // Two blobs are two keys; a blob changed by one byte is refused.
    const std::vector<uint8_t> second = km_blob();
    std::vector<uint8_t> plain(100, 0x5A), sealed, opened;
    ASSERT_EQ(km_crypt(blob, nonce, plain, SSL_KM_OP_ENCRYPT, &sealed), 0);
    EXPECT_EQ(km_crypt(second, nonce, sealed, SSL_KM_OP_DECRYPT, &opened), -1);
    std::vector<uint8_t> bent = blob;
    bent[bent.size() / 2] ^= 0x80;
    EXPECT_EQ(km_crypt(bent, nonce, plain, SSL_KM_OP_ENCRYPT, &opened), -1);
    // After every refusal the application still has its operations free.
    ASSERT_EQ(km_crypt(blob, nonce, sealed, SSL_KM_OP_DECRYPT, &opened), 0);
    EXPECT_EQ(opened, plain);
  });
}

TEST(SslKeyBridge, BadArgumentsAreRefusedBeforeAnySecureCall) {
  with_loaded_ta([](loaded_ta &) {
    // No application loaded: the service does not open, and every call
    // tries again.
    uint8_t *blob = nullptr;
    uint32_t length = 77;
    EXPECT_NE(ssl_KM_TA_crypto_services_initialize(), 0);
    EXPECT_EQ(ssl_KM_TA_generate_key_blob(&blob, &length), -1);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(ssl_KM_TA_generate_key_blob(nullptr, &length), -1);
    EXPECT_EQ(ssl_KM_TA_generate_key_blob(&blob, nullptr), -1);
    km_bridge_run run;
    const std::vector<uint8_t> key = km_blob();
    ASSERT_FALSE(key.empty());
    const uint8_t nonce[12] = {0};
    const uint8_t in[4] = {1, 2, 3, 4};
    uint8_t *out = nullptr;
    uint32_t n = 0;
    const uint32_t kl = (uint32_t)key.size();
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 4, &out, &n, 2), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 4, &out, &n, -1), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(nullptr, kl, nonce, in, 4, &out, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), 0, nonce, in, 4, &out, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nullptr, in, 4, &out, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, nullptr, 4, &out, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 0, &out, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 4, nullptr, &n, 0), -1);
    EXPECT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 4, &out, nullptr, 0), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(ssl_KM_TA_crypt(key.data(), kl, nonce, in, 4, &out, &n, 0), 0);
    EXPECT_EQ(n, 12u);
    sys_free(out);
  });
}

// The input goes in chunks of at most 512 bytes, one update each, and the
// finish adds the tag: 1000 bytes are 512 and 488, as the application's own
// log of its updates shows.
TEST(SslKeyBridge, AThousandBytesGoInTwoUpdatesAndAFinish) {
  with_loaded_ta([](loaded_ta &) {
    km_bridge_run run;
    const std::vector<uint8_t> blob = km_blob();
    ASSERT_FALSE(blob.empty());
    uint32_t size = 0;
    const uint8_t *ring = static_cast<const uint8_t *>(korucom_log_buffer(&size));
    vemo_log_reader r{0, 0, ring, 0};
    std::vector<std::string> before;
    auto keep = [](void *c, const char *l) { static_cast<std::vector<std::string> *>(c)->push_back(l); };
    vemo_log_pass(&r, keep, &before);
    const uint8_t nonce[12] = {7};
    std::vector<uint8_t> plain(1000, 0x11), sealed;
    ASSERT_EQ(km_crypt(blob, nonce, plain, SSL_KM_OP_ENCRYPT, &sealed), 0);
    EXPECT_EQ(sealed.size(), 1008u);
    std::vector<std::string> lines, lengths;
    vemo_log_pass(&r, keep, &lines);
    for (const std::string &l : lines)
      if (l.find("inputBuf.data_length: ") != std::string::npos) lengths.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(lengths, (std::vector<std::string>{"512", "488"}));
  });
}

}  // namespace
