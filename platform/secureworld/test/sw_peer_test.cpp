// The secure world as a peer process: a test application starts in it and is
// driven through the control socket; what crosses the process boundary (log
// lines, answers, files under --state) is what the tests check.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sw_peer_client.h"


namespace {

namespace fs = std::filesystem;

using sw_test::hex;
using sw_test::unhex;

// The peer of this build.
struct peer : sw_test::peer {
  explicit peer(const std::string &state) : sw_test::peer(HX_SECUREWORLD_PATH, state) {}
};

class SecureWorld : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hxswXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state = tmpl;
  }
  void TearDown() override { fs::remove_all(state); }

  // Loads a test application and opens its service; returns {ta, obj}.
  std::pair<std::string, std::string> start_ta(peer &p, const char *path = HX_TEST_TA_PATH) {
    std::string r = p.cmd(std::string("load ") + path);
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    std::string ta = r.substr(3);
    std::string o = p.cmd("open " + ta + " 1");
    EXPECT_EQ(o.substr(0, 3), "ok ") << o;
    return {ta, o.substr(3)};
  }

  // invoke -> {result, output}
  std::pair<std::string, std::vector<uint8_t>> invoke(peer &p, const std::string &ta, const std::string &obj,
                                                      uint32_t op, const std::vector<uint8_t> &in, uint32_t out) {
    std::string r = p.cmd("invoke " + ta + " " + obj + " " + std::to_string(op) + " " + hex(in) + " " +
                          std::to_string(out));
    std::istringstream is(r);
    std::string ok, result, data;
    is >> ok >> result >> data;
    if (result == "ended") return {"ended " + data, {}};
    return {result, unhex(data)};
  }

  std::string state;
};

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(SecureWorld, TwoSingletonOpensMakeOneKernelOpen) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  std::string before = p.cmd("opens " + ta + " 17");
  EXPECT_EQ(invoke(p, ta, obj, 1, {}, 0).first, "0");
  std::string after = p.cmd("opens " + ta + " 17");
  EXPECT_EQ(std::stoi(after.substr(3)) - std::stoi(before.substr(3)), 1);
  EXPECT_EQ(invoke(p, ta, obj, 1, {}, 0).first, "0");
  EXPECT_EQ(p.cmd("opens " + ta + " 17"), after) << "the cached object is reused";
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
  EXPECT_EQ(p.cmd("status " + ta), "ok ended 0");
}

TEST_F(SecureWorld, ErrorLogLineArrivesWithLevelAndNameAndIsCut) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  p.cmd("log");
  EXPECT_EQ(invoke(p, ta, obj, 2, bytes("hello from the secure side"), 0).first, "0");
  EXPECT_EQ(invoke(p, ta, obj, 2, bytes(std::string(300, 'q')), 0).first, "0");
  EXPECT_EQ(invoke(p, ta, obj, 2, bytes("forged\nok 0"), 0).first, "0");
  std::vector<std::string> lines = p.cmd_lines("log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "log <8>sw_test_ta: forged.ok 0") << "one line, whatever the text";
  EXPECT_EQ(lines[0], "log <8>sw_test_ta: hello from the secure side");
  EXPECT_EQ(lines[1].size(), 4u + 159u);
  EXPECT_EQ(lines[1].substr(0, 21), "log <8>sw_test_ta: qq");
  EXPECT_NE(p.everything_said().find("<8>sw_test_ta: hello from the secure side\n"), std::string::npos);
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
}

TEST_F(SecureWorld, DoubleFreeEndsTheApplicationWithMinusOneAndThePeerRunsOn) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  EXPECT_EQ(invoke(p, ta, obj, 3, {}, 0).first, "ended -1");
  EXPECT_EQ(p.cmd("status " + ta), "ok ended -1");
  EXPECT_EQ(invoke(p, ta, obj, 1, {}, 0).first, "ended -1") << "an ended application takes no requests";
  // The peer runs on: a fresh application starts and works.
  auto [ta2, obj2] = start_ta(p);
  EXPECT_NE(ta2, ta);
  EXPECT_EQ(invoke(p, ta2, obj2, 1, {}, 0).first, "0");
  EXPECT_EQ(p.cmd("stop " + ta2), "ok 0");
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(SecureWorld, TwoApplicationsKeepTheirOwnRecordsAndOneEndingSparesTheOther) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta1, obj1] = start_ta(p);
  EXPECT_EQ(p.cmd(std::string("load ") + HX_TEST_TA_PATH).substr(0, 6), "error ")
      << "one instance of an application image at a time";
  auto [ta2, obj2] = start_ta(p, HX_TEST_TA2_PATH);
  p.cmd("log");
  EXPECT_EQ(invoke(p, ta1, obj1, 2, bytes("one"), 0).first, "0");
  EXPECT_EQ(invoke(p, ta2, obj2, 2, bytes("two"), 0).first, "0");
  EXPECT_EQ(invoke(p, ta1, obj1, 11, {}, 0).first, "0");  // the first holds a block
  EXPECT_EQ(invoke(p, ta2, obj2, 3, {}, 0).first, "ended -1");
  EXPECT_EQ(invoke(p, ta1, obj1, 1, {}, 0).first, "0");
  std::vector<std::string> lines = p.cmd_lines("log");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "log <8>sw_test_ta: one");
  EXPECT_EQ(lines[1], "log <8>sw_test_ta2: two");
  EXPECT_EQ(p.cmd("status " + ta1), "ok running");
  EXPECT_EQ(p.cmd("stop " + ta1), "ok ended -1") << "its own leak, not the other's heap";
}

TEST_F(SecureWorld, TerminationEndsInOrderAndRemovesTheSocket) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  EXPECT_EQ(p.terminate(), 0);
  EXPECT_FALSE(fs::exists(state + "/secureworld/control.sock"));
  EXPECT_TRUE(fs::exists(state + "/secureworld/devkey.sealed"));
}

// The world of an image that was killed lives until it finds its link
// closed. One started meanwhile on the same state (the next image's) waits
// for it to end instead of opening the state's keys and RPMB beside it.
TEST_F(SecureWorld, ASecondWorldOnTheSameStateWaitsForTheFirstToEnd) {
  peer first(state);
  ASSERT_TRUE(first.ok());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string exe = HX_SECUREWORLD_PATH, flag = "--state";
  char *argv[] = {exe.data(), flag.data(), state.data(), nullptr};
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE *said = fdopen(out[0], "r");
  ASSERT_NE(said, nullptr);
  auto next_line = [&] {
    char line[512] = {0};
    return fgets(line, sizeof line, said) ? std::string(line) : std::string("(end of output)");
  };
  EXPECT_EQ(next_line(), "secureworld: waiting for the secure world before it on this state to end\n");
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(next_line().rfind("secureworld: control ", 0), 0u) << "the second world came up once the first ended";
  kill(second, SIGTERM);
  int st = 0;
  waitpid(second, &st, 0);
  fclose(said);
}

TEST_F(SecureWorld, LeakAtReleaseEndsTheApplication) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  EXPECT_EQ(invoke(p, ta, obj, 11, {}, 0).first, "0");
  EXPECT_EQ(p.cmd("stop " + ta), "ok ended -1");
}

// The device key as the test reads it from the sealed state, with the same
// fuse bank the peer used: only to prove it never shows up anywhere else.
std::vector<uint8_t> unseal_device_key(const std::string &dir) {
  std::ifstream f(dir + "/devkey.sealed", std::ios::binary);
  std::vector<uint8_t> s((std::istreambuf_iterator<char>(f)), {});
  std::ifstream k(dir + "/fuses.bin", std::ios::binary);
  std::vector<uint8_t> kek((std::istreambuf_iterator<char>(k)), {});
  if (s.size() < 8 + 12 + 32 + 16 || kek.size() != 32) return {};
  const uint8_t *nonce = s.data() + 8, *ct = nonce + 12, *tag = ct + 32, *aad = tag + 16;
  size_t aad_len = s.size() - (8 + 12 + 32 + 16);
  std::vector<uint8_t> key(32);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, kek.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) == 1 &&
            EVP_DecryptUpdate(c, key.data(), &n, ct, 32) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c, key.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? key : std::vector<uint8_t>{};
}

bool contains(const std::string &hay, const std::vector<uint8_t> &needle) {
  return hay.find(std::string(needle.begin(), needle.end())) != std::string::npos || hay.find(hex(needle)) != std::string::npos;
}

std::string all_files(const std::string &dir, const std::string &skip) {
  std::string all;
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == skip) continue;
    std::ifstream f(e.path(), std::ios::binary);
    all += std::string((std::istreambuf_iterator<char>(f)), {});
  }
  return all;
}

TEST_F(SecureWorld, DeviceKeyDerivationSurvivesRestartAndNeverShowsTheKey) {
  std::vector<uint8_t> first, cmac_first, uuid_first;
  std::string said;
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    auto [ta, obj] = start_ta(p);
    auto r = invoke(p, ta, obj, 4, bytes("storage key label"), 32);
    ASSERT_EQ(r.first, "0");
    first = r.second;
    ASSERT_EQ(first.size(), 32u);
    auto other = invoke(p, ta, obj, 4, bytes("another label"), 32);
    EXPECT_NE(other.second, first);
    auto c = invoke(p, ta, obj, 6, bytes("message"), 16);
    ASSERT_EQ(c.first, "0");
    cmac_first = c.second;
    uuid_first = invoke(p, ta, obj, 12, {}, 16).second;
    EXPECT_EQ(uuid_first.size(), 16u);
    EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
    said = p.everything_said();
    EXPECT_EQ(p.stop(), 0);
  }
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    auto [ta, obj] = start_ta(p);
    EXPECT_EQ(invoke(p, ta, obj, 4, bytes("storage key label"), 32).second, first);
    EXPECT_EQ(invoke(p, ta, obj, 6, bytes("message"), 16).second, cmac_first);
    EXPECT_EQ(invoke(p, ta, obj, 12, {}, 16).second, uuid_first);
    EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
    said += p.everything_said();
  }
  std::string dir = state + "/secureworld";
  std::vector<uint8_t> key = unseal_device_key(dir);
  ASSERT_EQ(key.size(), 32u) << "the state holds the key sealed";
  EXPECT_FALSE(contains(said, key)) << "the device key crossed the process boundary";
  EXPECT_FALSE(contains(all_files(dir, "fuses.bin"), key)) << "the device key is stored in the clear";
  std::string sealed = all_files(dir, "fuses.bin");
  EXPECT_FALSE(contains(sealed, first)) << "a derived key is stored";
  // The derivation is the counter-mode KDF keyed by the device key.
  std::string label = "storage key label", ctx = "test context";
  std::vector<uint8_t> msg = {0, 0, 0, 1};
  msg.insert(msg.end(), label.begin(), label.end());
  msg.push_back(0);
  msg.insert(msg.end(), ctx.begin(), ctx.end());
  msg.insert(msg.end(), {0, 0, 1, 0});
  unsigned int n = 32;
  std::vector<uint8_t> expect(32);
  HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), expect.data(), &n);
  EXPECT_EQ(first, expect);
}

TEST_F(SecureWorld, ExplicitKeyDerivationDoesNotDependOnTheDevice) {
  std::vector<uint8_t> a, b;
  std::string other_state = state + "/other";
  for (auto *s : {&state, &other_state}) {
    peer p(*s);
    ASSERT_TRUE(p.ok());
    auto [ta, obj] = start_ta(p);
    auto r = invoke(p, ta, obj, 5, bytes("0123456789abcdef"), 48);
    ASSERT_EQ(r.first, "0");
    (s == &state ? a : b) = r.second;
    auto dev = invoke(p, ta, obj, 4, bytes("x"), 0);
    EXPECT_NE(dev.first, "0") << "an empty output is refused";
    p.cmd("stop " + ta);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 48u);
}

TEST_F(SecureWorld, EnginesMatchTheReferenceAlgorithms) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> md(32);
  unsigned int n = 32;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(invoke(p, ta, obj, 8, data, 32).second, md);
  HMAC(EVP_sha256(), "key", 3, data.data(), data.size(), md.data(), &n);
  EXPECT_EQ(invoke(p, ta, obj, 9, data, 32).second, md);

  std::vector<uint8_t> in(48 + 37);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> ct(37);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, in.data(), in.data() + 32);
  EVP_EncryptUpdate(c, ct.data(), &len, in.data() + 48, 37);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(invoke(p, ta, obj, 10, in, 37).second, ct) << "CTR keeps any length";

  std::vector<uint8_t> plain_md(32);
  EVP_Digest(in.data() + 48, 37, plain_md.data(), &n, EVP_sha256(), nullptr);
  std::vector<uint8_t> both = ct;
  both.insert(both.end(), plain_md.begin(), plain_md.end());
  EXPECT_EQ(invoke(p, ta, obj, 13, in, 37 + 32).second, both);

  auto r1 = invoke(p, ta, obj, 7, {}, 64), r2 = invoke(p, ta, obj, 7, {}, 64);
  EXPECT_EQ(r1.first, "0");
  EXPECT_EQ(r1.second.size(), 64u);
  EXPECT_NE(r1.second, r2.second);
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
}

TEST_F(SecureWorld, SoftwareCryptoRunsInTheApplicationOnItsHeap) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  auto [ta, obj] = start_ta(p);
  std::vector<uint8_t> data = bytes("abc");
  auto r = invoke(p, ta, obj, 14, data, 32);
  if (r.first == "4") {
    p.cmd("stop " + ta);
    GTEST_SKIP() << "libtessera.so carries no software crypto";
  }
  ASSERT_EQ(r.first, "0");
  std::vector<uint8_t> md(32);
  unsigned int n = 32;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(r.second, md);
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0") << "every block the hash took went back to the heap";
}

TEST_F(SecureWorld, BadControlInputIsRefused) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(fs::status(state + "/secureworld/control.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state + "/secureworld").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(p.cmd("load /nonexistent/ta.so").substr(0, 6), "error ");
  EXPECT_EQ(p.cmd("status 99"), "error no such application");
  EXPECT_EQ(p.cmd("frobnicate"), "error unknown command or bad application id");
  auto [ta, obj] = start_ta(p);
  EXPECT_EQ(p.cmd("invoke " + ta + " " + obj + " 1 zz 0"), "error bad arguments");
  EXPECT_EQ(p.cmd("open " + ta + " 2"), "error open answered 2") << "the application refuses other services";
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
}

TEST_F(SecureWorld, ATruncatedImageIsRefusedAndThePeerRunsOn) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  std::ifstream in(HX_TEST_TA_PATH, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 4096u);
  // Cut inside the ELF header, inside the loadable segments, and just short
  // of the end (only the section headers are cut).
  for (size_t keep : {size_t{20}, image.size() / 2, image.size() - 1}) {
    std::string cut = state + "/cut.so";
    {
      std::ofstream out(cut, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(keep));
    }
    std::string r = p.cmd("load " + cut);
    EXPECT_EQ(r.rfind("error cannot load " + cut + ": ", 0), 0u) << keep << ": " << r;
    EXPECT_EQ(p.cmd("status 99"), "error no such application") << "the peer answers after " << keep;
  }
  auto [ta, obj] = start_ta(p);
  EXPECT_EQ(p.cmd("stop " + ta), "ok 0");
}

TEST_F(SecureWorld, AFolderOrFuseBankTheOwnerDidNotMakeIsRefused) {
  std::string dir = state + "/secureworld";
  struct plant {
    const char *what;
    void (*make)(const std::string &dir);
  };
  const plant plants[] = {
      {"a folder open to others", [](const std::string &d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0777);
       }},
      {"a folder that is a link",
       [](const std::string &d) {
         fs::create_directory(d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       }},
      {"a fuse bank that is a link",
       [](const std::string &d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0700);
         std::ofstream(d + "/../victim") << std::string(32, 'k');
         fs::create_symlink(d + "/../victim", d + "/fuses.bin");
       }},
      {"a fuse bank others can read",
       [](const std::string &d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0700);
         std::ofstream(d + "/fuses.bin") << std::string(32, 'k');
         chmod((d + "/fuses.bin").c_str(), 0644);
       }},
  };
  for (const plant &pl : plants) {
    fs::remove_all(state);
    fs::create_directory(state);
    pl.make(dir);
    peer p(state);
    EXPECT_FALSE(p.ok()) << pl.what;
    EXPECT_EQ(p.stop(), 1) << pl.what;
    EXPECT_FALSE(fs::exists(dir + "/devkey.sealed")) << pl.what;
  }
  if (geteuid() == 0) {
    fs::remove_all(state);
    fs::create_directory(state);
    fs::create_directory(dir);
    chmod(dir.c_str(), 0700);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    peer p(state);
    EXPECT_FALSE(p.ok()) << "a folder of another user";
    EXPECT_EQ(p.stop(), 1);
  }
}

TEST_F(SecureWorld, TheSealedKeyIsNeverWrittenThroughAPlantedLink) {
  std::string dir = state + "/secureworld";
  fs::create_directory(dir);
  chmod(dir.c_str(), 0700);
  std::string victim = state + "/victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, dir + "/devkey.sealed.tmp");
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.stop(), 0);
  }
  std::ifstream v(victim);
  std::string text((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/devkey.sealed")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/devkey.sealed.tmp")));
  // A sealed key that is a link is refused, not replaced.
  fs::rename(dir + "/devkey.sealed", victim);
  fs::create_symlink(victim, dir + "/devkey.sealed");
  peer again(state);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.stop(), 1);
  EXPECT_TRUE(fs::is_symlink(dir + "/devkey.sealed"));
}

// A GP client of the normal world, as the kernel hands its requests over:
// words in little-endian order, memory references into shared memory.
struct gp_client {
  peer &p;
  std::string ta;
  static void put(std::vector<uint8_t> &v, size_t at, uint32_t w) { std::memcpy(v.data() + at, &w, 4); }
  static uint32_t get(const std::vector<uint8_t> &v, size_t at) {
    uint32_t w = 0;
    if (v.size() >= at + 4) std::memcpy(&w, v.data() + at, 4);
    return w;
  }
  struct reply {
    std::string line;
    uint32_t returned = 0;
    std::vector<uint8_t> req, rsp;
    uint32_t result() const { return get(rsp, 8); }
    uint32_t origin() const { return get(rsp, 12); }
  };
  reply send(uint32_t command, const std::vector<uint8_t> &req, uint32_t rsp_size = 16) {
    reply r;
    r.line = p.cmd("gp " + ta + " " + std::to_string(command) + " " + hex(req) + " " + std::to_string(rsp_size));
    std::istringstream is(r.line);
    std::string ok, result, req_hex, rsp_hex;
    is >> ok >> result >> req_hex >> rsp_hex;
    if (ok != "ok" || result == "ended") return r;
    r.returned = static_cast<uint32_t>(std::stoul(result));
    r.req = unhex(req_hex);
    r.rsp = unhex(rsp_hex);
    return r;
  }
  uint32_t open() {
    std::vector<uint8_t> req(92, 0);
    reply r = send(5, req);
    EXPECT_EQ(r.result(), 0u) << r.line;
    EXPECT_EQ(r.origin(), 4u) << r.line;
    return get(r.rsp, 4);
  }
  // Invoke with four parameters given as {w0, w1, w2, w3} each.
  reply invoke(uint32_t session, uint32_t command, uint32_t types, const std::array<std::array<uint32_t, 4>, 4> &params) {
    std::vector<uint8_t> req(76, 0);
    put(req, 0, session);
    put(req, 4, command);
    put(req, 8, types);
    for (size_t i = 0; i < 4; ++i)
      for (size_t w = 0; w < 4; ++w) put(req, 12 + 16 * i + 4 * w, params[i][w]);
    return send(7, req);
  }
  reply close(uint32_t session) {
    std::vector<uint8_t> req(4);
    put(req, 0, session);
    return send(6, req);
  }
};

constexpr uint32_t kValueIn = 1, kValueOut = 2, kValueInOut = 3, kMemrefIn = 5, kMemrefOut = 6, kMemrefInOut = 7;
constexpr uint32_t types4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 4 | c << 8 | d << 12; }

TEST_F(SecureWorld, GpSessionCarriesEveryParameterKindAndAnswersAShortBufferWithTheSizeNeeded) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  std::string r = p.cmd(std::string("load ") + HX_GP_TA_PATH);
  ASSERT_EQ(r.substr(0, 3), "ok ") << r;
  gp_client c{p, r.substr(3)};
  std::string shm = p.cmd("shm 64");
  ASSERT_EQ(shm.substr(0, 3), "ok ") << shm;
  uint32_t base = static_cast<uint32_t>(std::stoul(shm.substr(3)));
  ASSERT_EQ(p.cmd("shmwrite " + std::to_string(base) + " " + hex(bytes("hello"))), "ok");
  uint32_t s = c.open();
  const uint32_t types = types4(kValueInOut, kMemrefIn, kMemrefOut, kValueOut);
  auto rep = c.invoke(s, 1, types, {{{7, 9, 0, 0}, {base, 0, 5, 0}, {base + 16, 0, 16, 8}, {0, 0, 0, 0}}});
  ASSERT_EQ(rep.result(), 0u) << rep.line;
  EXPECT_EQ(rep.origin(), 4u);
  EXPECT_EQ(gp_client::get(rep.req, 12), 8u) << "value in-out comes back";
  EXPECT_EQ(gp_client::get(rep.req, 16), 10u);
  EXPECT_EQ(gp_client::get(rep.req, 52), 5u) << "the size the application produced";
  EXPECT_EQ(gp_client::get(rep.req, 60), uint32_t{'h' + 'e' + 'l' + 'l' + 'o'}) << "value output";
  EXPECT_EQ(p.cmd("shmread " + std::to_string(base + 24) + " 5"), "ok " + hex(bytes("hello")))
      << "written at address + offset";

  rep = c.invoke(s, 1, types, {{{7, 9, 0, 0}, {base, 0, 5, 0}, {base + 16, 0, 3, 0}, {0, 0, 0, 0}}});
  EXPECT_EQ(rep.result(), 0xFFFF0010u) << rep.line;
  EXPECT_EQ(gp_client::get(rep.req, 52), 5u) << "a short buffer is told the size it needs";

  EXPECT_EQ(c.close(s).result(), 0u);
  EXPECT_EQ(c.invoke(s, 1, types, {}).result(), 0x80000003u) << "a closed session is gone";
  EXPECT_EQ(p.cmd("stop " + c.ta), "ok 0") << "no block of the library left behind";
}

TEST_F(SecureWorld, GpBadInputFromEitherSideIsRefusedAndThePeerRunsOn) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  std::string r = p.cmd(std::string("load ") + HX_GP_TA_PATH);
  ASSERT_EQ(r.substr(0, 3), "ok ") << r;
  gp_client c{p, r.substr(3)};
  uint32_t base = static_cast<uint32_t>(std::stoul(p.cmd("shm 64").substr(3)));
  uint32_t s = c.open();
  const uint32_t in1 = types4(kMemrefIn, 0, 0, 0);
  struct row {
    const char *what;
    std::array<uint32_t, 4> memref;
    uint32_t result;
  } rows[] = {
      {"the whole region", {base, 0, 64, 0}, 0xFFFF0006u},  // the echo refuses its types, after the checks
      {"one byte past the region", {base, 0, 64, 1}, 0xFFFF0000u},
      {"no address", {0, 0, 4, 0}, 0xFFFF0006u},
      {"an offset that wraps", {base, 0, 0x20, 0xFFFFFFF0u}, 0xFFFF0006u},
      {"memory nobody shared", {0x1000, 0, 16, 0}, 0xFFFF0000u},
  };
  for (const row &rw : rows) {
    auto rep = c.invoke(s, 1, in1, {{rw.memref, {}, {}, {}}});
    EXPECT_EQ(rep.result(), rw.result) << rw.what << ": " << rep.line;
  }
  EXPECT_EQ(c.invoke(s, 1, in1, {{{base, 0, 64, 0}, {}, {}, {}}}).origin(), 4u) << "the region itself reached the application";
  EXPECT_EQ(c.invoke(s, 1, in1, {{{base, 0, 64, 1}, {}, {}, {}}}).origin(), 3u) << "the library refused it";
  EXPECT_EQ(c.close((s & ~0x3Fu) | 63u).result(), 0x80000003u);
  EXPECT_EQ(c.close(s ^ 0x40u).result(), 0x80000003u);
  EXPECT_EQ(c.send(6, {}).result(), 0x80000005u);
  EXPECT_EQ(c.send(6, std::vector<uint8_t>(4, 0), 15).returned, 0x80000006u);

  // Pointers the application passes to the library.
  const uint32_t check = types4(kValueIn, kMemrefInOut, 0, kValueOut);
  struct access_row {
    const char *what;
    uint32_t which, address;
    uint32_t result;
  } access[] = {
      {"its own heap", 0, 0, 0},
      {"a write into its image", 1, 0, 0xFFFF0001u},
      {"memory outside it", 2, 0x1000, 0xFFFF0001u},
      {"the end of the address space", 2, 0xFFFFFFF8u, 0xFFFF0001u},
      {"a read of an in-out reference", 3, 0, 0},  // shared: asked with any-owner
      {"a write into an in-out reference", 4, 0, 0},
  };
  for (const access_row &a : access) {
    auto rep = c.invoke(s, 2, check, {{{a.which, a.address, 0, 0}, {base, 0, 32, 0}, {}, {}}});
    ASSERT_EQ(rep.result(), 0u) << a.what << ": " << rep.line;
    EXPECT_EQ(gp_client::get(rep.req, 60), a.result) << a.what;
  }
  auto handle = c.invoke(s, 3, types4(kValueIn, 0, 0, kValueOut), {{{0x1000, 0, 0, 0}, {}, {}, {}}});
  EXPECT_EQ(gp_client::get(handle.req, 60), 0xFFFF0006u) << "a handle outside the application is refused unread";

  auto panic = c.invoke(s, 4, 0, {});
  EXPECT_NE(panic.line.find("ended"), std::string::npos) << panic.line;
  EXPECT_EQ(p.cmd("status " + c.ta).substr(0, 8), "ok ended");
  auto [ta2, obj2] = start_ta(p);
  EXPECT_EQ(invoke(p, ta2, obj2, 1, {}, 0).first, "0") << "the peer runs on";
  EXPECT_EQ(p.cmd("stop " + ta2), "ok 0");
}

TEST_F(SecureWorld, GpApplicationOpensASessionOnAnotherAndAnUnknownOneIsDead) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  std::string r1 = p.cmd(std::string("load ") + HX_GP_TA_PATH), r2 = p.cmd(std::string("load ") + HX_GP_TA2_PATH);
  ASSERT_EQ(r1.substr(0, 3), "ok ") << r1;
  ASSERT_EQ(r2.substr(0, 3), "ok ") << r2;
  gp_client c{p, r1.substr(3)};
  uint32_t s = c.open();
  const uint32_t types = types4(kValueIn, 0, 0, kValueOut);
  auto rep = c.invoke(s, 5, types, {{{2, 41, 0, 0}, {}, {}, {}}});
  ASSERT_EQ(rep.result(), 0u) << rep.line;
  EXPECT_EQ(gp_client::get(rep.req, 60), 0u) << "the second application answered";
  EXPECT_EQ(gp_client::get(rep.req, 64), 42u) << "its echo of the value, with the bytes copied";
  rep = c.invoke(s, 5, types, {{{9, 41, 0, 0}, {}, {}, {}}});
  EXPECT_EQ(gp_client::get(rep.req, 60), 0xFFFF3024u) << "no application has that identity";
  rep = c.invoke(s, 5, types, {{{1, 41, 0, 0}, {}, {}, {}}});
  EXPECT_EQ(gp_client::get(rep.req, 60), 0xFFFF3024u) << "an application cannot wait on itself";
  EXPECT_EQ(c.close(s).result(), 0u);
  EXPECT_EQ(p.cmd("stop " + c.ta), "ok 0");
  EXPECT_EQ(p.cmd("stop " + r2.substr(3)), "ok 0") << "the session on it was closed and freed";
}

// A GP application's partition of the replay-protected memory block, through
// the kernel's calls for device 11: what it wrote is there after a restart,
// and neither the chip's file nor anything the peer said holds the key.
TEST_F(SecureWorld, RpmbSectorsOfAnApplicationSurviveARestartAndTheKeyStaysInside) {
  const uint32_t types = types4(kValueIn, 0, 0, kValueOut);
  std::string said;
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    std::string r = p.cmd(std::string("load ") + HX_GP_TA_PATH);
    ASSERT_EQ(r.substr(0, 3), "ok ") << r;
    gp_client c{p, r.substr(3)};
    uint32_t s = c.open();
    auto rep = c.invoke(s, 6, types, {{{0x5A, 0, 0, 0}, {}, {}, {}}});
    ASSERT_EQ(rep.result(), 0u) << rep.line;
    EXPECT_EQ(gp_client::get(rep.req, 60), 0u) << "written and read back";
    EXPECT_EQ(gp_client::get(rep.req, 64), 0x5Au);
    EXPECT_EQ(c.close(s).result(), 0u);
    EXPECT_EQ(p.cmd("stop " + c.ta), "ok 0") << "no block of the library left behind";
    said = p.everything_said();
    EXPECT_EQ(p.stop(), 0);
  }
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    std::string r = p.cmd(std::string("load ") + HX_GP_TA_PATH);
    ASSERT_EQ(r.substr(0, 3), "ok ") << r;
    gp_client c{p, r.substr(3)};
    uint32_t s = c.open();
    auto rep = c.invoke(s, 6, types, {{{0, 1, 0, 0}, {}, {}, {}}});
    EXPECT_EQ(gp_client::get(rep.req, 60), 0u) << rep.line;
    EXPECT_EQ(gp_client::get(rep.req, 64), 0x5Au) << "the sector came back from the chip after the restart";
    EXPECT_EQ(c.close(s).result(), 0u);
    EXPECT_EQ(p.cmd("stop " + c.ta), "ok 0");
    said += p.everything_said();
  }
  std::string dir = state + "/secureworld";
  ASSERT_TRUE(fs::exists(dir + "/rpmb.bin"));
  std::vector<uint8_t> device_key = unseal_device_key(dir);
  ASSERT_EQ(device_key.size(), 32u);
  // The kernel's RPMB key and the chip's sealing key: counter-mode KDFs of the device key.
  auto kdf = [&](const std::string &label) {
    std::vector<uint8_t> msg = {0, 0, 0, 1};
    msg.insert(msg.end(), label.begin(), label.end());
    msg.insert(msg.end(), {0, 0, 0, 1, 0});
    unsigned int n = 32;
    std::vector<uint8_t> out(32);
    HMAC(EVP_sha256(), device_key.data(), 32, msg.data(), msg.size(), out.data(), &n);
    return out;
  };
  std::vector<uint8_t> key = kdf("rpmb authentication key"), seal = kdf("rpmb chip seal");
  // The chip holds exactly that key, sealed: {magic, blocks, counter, keyed, nonce, key, tag}.
  std::ifstream chip_file(dir + "/rpmb.bin", std::ios::binary);
  std::vector<uint8_t> chip((std::istreambuf_iterator<char>(chip_file)), {});
  ASSERT_GT(chip.size(), 80u);
  EXPECT_GE(gp_client::get(chip, 12), 3u) << "the format, the partition table and the sector advanced the counter";
  std::vector<uint8_t> sealed_key(32);
  EVP_CIPHER_CTX *gcm = EVP_CIPHER_CTX_new();
  int len = 0;
  bool opened = EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, seal.data(), chip.data() + 20) == 1 &&
                EVP_DecryptUpdate(gcm, nullptr, &len, chip.data(), 16) == 1 &&
                EVP_DecryptUpdate(gcm, sealed_key.data(), &len, chip.data() + 32, 32) == 1 &&
                EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, chip.data() + 64) == 1 &&
                EVP_DecryptFinal_ex(gcm, sealed_key.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(gcm);
  ASSERT_TRUE(opened);
  EXPECT_EQ(sealed_key, key);
  EXPECT_FALSE(contains(all_files(dir, "fuses.bin"), key)) << "the RPMB key is stored in the clear";
  EXPECT_FALSE(contains(said, key)) << "the RPMB key crossed the process boundary";
}

}  // namespace
