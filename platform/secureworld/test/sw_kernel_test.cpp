// The kernel side in one process: handle tables, the gateway's checks, the
// environment object, the engines' refusals and the sealed key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "sw_config.h"
#include "sw_keystore.h"
#include "sw_services.h"

namespace {

namespace fs = std::filesystem;

int32_t fake_ipc(uint32_t, uint32_t, ObjectArg *, ObjectCounts) { return 0; }

class Kernel : public ::testing::Test {
protected:
  void SetUp() override {
    sw_halvo_ipc = fake_ipc;
    sw_set_current_ta(&ta);
    char tmpl[] = "/tmp/hxswkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string err;
    ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
  }
  void TearDown() override {
    sw_handles_clear(&ta);
    sw_set_current_ta(nullptr);
    sw_keystore_close();
    fs::remove_all(dir);
  }
  uint32_t call(uint32_t h, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    return static_cast<uint32_t>(sw_svc(-243, h, op, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args)), counts, 0, 0));
  }
  Object open(uint32_t id, int32_t *result) {
    uint32_t env = sw_handle_new(&ta, sw_env_object());
    ObjectArg a[2];
    a[0].b = ObjectBuf{&id, 4};
    a[1].o = Object{nullptr, 0};
    *result = static_cast<int32_t>(call(env, 0, a, ObjectCounts_pack(1, 0, 0, 1)));
    return a[1].o;
  }
  sw_ta ta;
  std::string dir;
};

TEST_F(Kernel, ReleasedHandleAndStaleGenerationAreRefused) {
  uint32_t h = sw_handle_new(&ta, sw_plain_object());
  EXPECT_EQ(call(h, Object_OP_retain, nullptr, 0), 0u);
  EXPECT_EQ(call(h, Object_OP_release, nullptr, 0), 0u);
  EXPECT_NE(sw_handle_lookup(&ta, h), nullptr) << "one reference is left";
  EXPECT_EQ(call(h, Object_OP_release, nullptr, 0), 0u);
  EXPECT_EQ(sw_handle_lookup(&ta, h), nullptr);
  EXPECT_EQ(call(h, Object_OP_release, nullptr, 0), 2u) << "a dead handle takes no second release";
  uint32_t reused = sw_handle_new(&ta, sw_plain_object());
  EXPECT_EQ(reused & 0xffff, h & 0xffff) << "the slot is reused";
  EXPECT_NE(reused, h);
  EXPECT_EQ(call(h, Object_OP_retain, nullptr, 0), 2u) << "the old handle does not reach the new object";
  EXPECT_EQ(call(0x12345678, 0, nullptr, 0), 2u);
}

TEST_F(Kernel, GatewayChecksCountsAndBuffers) {
  int32_t r;
  Object rnd = open(17, &r);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(rnd.invoke, fake_ipc);
  uint8_t buf[8];
  ObjectArg a[1];
  a[0].b = ObjectBuf{buf, 8};
  EXPECT_EQ(call(rnd.context, 0, a, 0x10010), 2u) << "high bits of the counts";
  EXPECT_EQ(call(rnd.context, 0, nullptr, 0x10), 2u) << "no argument array";
  a[0].b = ObjectBuf{nullptr, 8};
  EXPECT_EQ(call(rnd.context, 0, a, 0x10), 2u) << "null buffer with a size";
  a[0].b = ObjectBuf{buf, 8};
  EXPECT_EQ(call(rnd.context, 0, a, 0x10), 0u);
  sw_set_current_ta(nullptr);
  EXPECT_EQ(call(rnd.context, 0, a, 0x10), 0xffffffffu) << "no application, no call";
}

TEST_F(Kernel, CryptoEngineLockIsHeldByOneApplication) {
  sw_ta other;
  EXPECT_EQ(static_cast<uint32_t>(sw_svc(-31, 1, 0, 0, 0, 0, 0)), 0u);
  sw_set_current_ta(&other);
  EXPECT_EQ(static_cast<uint32_t>(sw_svc(-31, 1, 0, 0, 0, 0, 0)), 0xffffffffu);
  EXPECT_EQ(static_cast<uint32_t>(sw_svc(-31, 0, 0, 0, 0, 0, 0)), 0xffffffffu) << "only the holder unlocks";
  sw_set_current_ta(&ta);
  EXPECT_EQ(static_cast<uint32_t>(sw_svc(-31, 0, 0, 0, 0, 0, 0)), 0u);
  sw_set_current_ta(&other);
  EXPECT_EQ(static_cast<uint32_t>(sw_svc(-31, 1, 0, 0, 0, 0, 0)), 0u);
  sw_release_engine(&other);
  sw_set_current_ta(&ta);
}

TEST_F(Kernel, ConfigurationPropertiesFromTheFileAnswerSystemCall95) {
  std::string path = dir + "/sw.conf";
  std::ofstream(path) << "# kernel settings\nuse_128_256 = 128\n  enable_set_bandwidth=0x0  # off\n";
  std::string err;
  ASSERT_TRUE(sw_config_load(path, &err)) << err;
  auto getprop = [](const char *name, uint32_t name_size, uint8_t *value, uint32_t size, uint32_t *ret) {
    return static_cast<int32_t>(sw_svc(-95, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)), name_size, 0,
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)), size,
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ret))));
  };
  uint8_t rec[12];
  uint32_t ret = 99, v;
  EXPECT_EQ(getprop("use_128_256", 12, rec, 12, &ret), 0);
  EXPECT_EQ(ret, 12u);
  std::memcpy(&v, rec + 8, 4);
  EXPECT_EQ(v, 128u) << "the value is the record's third word";
  EXPECT_EQ(getprop("enable_set_bandwidth", 21, rec, 12, &ret), 0);
  std::memcpy(&v, rec + 8, 4);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(getprop("enable_spu_default", 19, rec, 12, &ret), -1);
  EXPECT_EQ(ret, 0u);
  EXPECT_EQ(getprop("use_128_256", 11, rec, 12, &ret), -1) << "the size must count the terminator";
  EXPECT_EQ(getprop("use_128_256", 12, rec, 8, &ret), -1) << "a record does not fit";
  for (const char *bad : {"novalue\n", "= 3\n", "x = -1\n", "x = 12abc\n", "x = 0x1ffffffff\n"}) {
    std::ofstream(path) << bad;
    EXPECT_FALSE(sw_config_load(path, &err)) << bad;
    EXPECT_NE(err.find(":1:"), std::string::npos) << err;
  }
}

TEST_F(Kernel, UnknownServiceOpensNothingAndCountsTheOpen) {
  int32_t r;
  Object o = open(49, &r);  // device authentication, not offered
  EXPECT_EQ(r, Object_ERROR_NO_ITEM);
  EXPECT_EQ(o.invoke, nullptr);
  EXPECT_EQ(ta.opens[49], 1u);
}

// The listener service reaches the normal world only inside one of its
// calls: without one a request finds no listener.
TEST_F(Kernel, AListenerRequestOutsideANormalWorldCallFindsNoListener) {
  int32_t r;
  Object o = open(48, &r);
  ASSERT_EQ(r, 0);
  uint8_t in[8] = {10, 0, 0, 0, 1, 2, 3, 4}, out[16];
  ObjectArg a[2];
  a[0].b = ObjectBuf{in, sizeof in};
  a[1].b = ObjectBuf{out, sizeof out};
  EXPECT_EQ(call(o.context, 0, a, 0x11), (uint32_t)Object_ERROR_NO_ITEM);
  a[0].b = ObjectBuf{in, 2};  // no listener id
  EXPECT_EQ(call(o.context, 0, a, 0x11), (uint32_t)Object_ERROR_INVALID);
  // As tessera sends it: the id in a buffer of its own, then the request.
  ObjectArg b[3];
  b[0].b = ObjectBuf{in, 4};
  b[1].b = ObjectBuf{in + 4, 4};
  b[2].b = ObjectBuf{out, sizeof out};
  EXPECT_EQ(call(o.context, 0, b, 0x12), (uint32_t)Object_ERROR_NO_ITEM);
  b[0].b = ObjectBuf{in, 8};  // the id's buffer holds the id alone
  EXPECT_EQ(call(o.context, 0, b, 0x12), (uint32_t)Object_ERROR_INVALID);
}

TEST_F(Kernel, EnginesRefuseWhatTheyCannotDo) {
  int32_t r;
  Object c = open(35, &r);  // AES-128
  ASSERT_EQ(r, 0);
  uint32_t p = 0;
  uint8_t key[32] = {};
  ObjectArg a[2];
  a[0].b = ObjectBuf{&p, 4};
  a[1].b = ObjectBuf{key, 32};
  EXPECT_EQ(call(c.context, 2, a, 0x02), 2u) << "key size of another engine";
  a[1].b = ObjectBuf{key, 16};
  EXPECT_EQ(call(c.context, 2, a, 0x02), 0u);
  uint8_t out[32];
  a[1].b = ObjectBuf{out, 32};
  EXPECT_EQ(call(c.context, 3, a, 0x11), 2u) << "the key is never read back";
  uint8_t data[20] = {};
  a[0].b = ObjectBuf{data, 20};
  a[1].b = ObjectBuf{out, 32};
  EXPECT_EQ(call(c.context, 4, a, 0x11), 2u) << "ECB wants whole blocks";
  a[0].b = ObjectBuf{data, 16};
  a[1].b = ObjectBuf{out, 8};
  EXPECT_EQ(call(c.context, 4, a, 0x11), 3u) << "output too small";

  Object ce = open(11, &r);
  ASSERT_EQ(r, 0);
  uint32_t alg = 99;
  ObjectArg m[4];
  m[0].b = ObjectBuf{&alg, 4};
  m[1].b = ObjectBuf{data, 4};
  m[2].b = ObjectBuf{data, 0};
  m[3].b = ObjectBuf{out, 16};
  EXPECT_EQ(call(ce.context, 0, m, 0x13), 2u);
  std::vector<uint8_t> big(8161);
  m[0].b = ObjectBuf{nullptr, 0};
  m[3].b = ObjectBuf{big.data(), 8161};
  EXPECT_EQ(call(ce.context, 1, m, 0x13), 2u) << "longer than the KDF's counter allows";
  m[3].b = ObjectBuf{big.data(), 8160};
  EXPECT_EQ(call(ce.context, 1, m, 0x13), 0u);
}

TEST_F(Kernel, ComponentVersionsComeWithTheirTerminator) {
  int32_t r;
  Object o = open(12, &r);
  ASSERT_EQ(r, 0);
  for (uint32_t which : {2u, 3u}) {
    char buf[128];
    ObjectArg a[2];
    a[0].b = ObjectBuf{&which, 4};
    a[1].b = ObjectBuf{buf, sizeof buf};
    ASSERT_EQ(call(o.context, 3, a, ObjectCounts_pack(1, 1, 0, 0)), 0u) << which;
    ASSERT_GT(a[1].b.size, 1u) << which;
    EXPECT_EQ(buf[a[1].b.size - 1], '\0') << which;
    EXPECT_EQ(std::strlen(buf) + 1, a[1].b.size) << which;
  }
}

// Whatever an application sends, every service answers without touching
// memory outside the buffers it was given (the sanitizers watch).
TEST_F(Kernel, RandomCallsIntoEveryServiceAreAnsweredSafely) {
  static const uint32_t ids[] = {11, 12, 17, 18, 133, 35, 36, 37, 38, 39, 40, 46, 47, 41, 42, 60, 61};
  std::mt19937 rng(26);
  std::vector<std::vector<uint8_t>> bufs(8);
  for (uint32_t id : ids) {
    int32_t r;
    Object o = open(id, &r);
    ASSERT_EQ(r, 0) << id;
    for (int i = 0; i < 1500; ++i) {
      uint32_t bi = rng() % 4, bo = rng() % 3;
      ObjectArg a[8];
      for (uint32_t k = 0; k < bi + bo; ++k) {
        uint32_t size = (rng() % 4 == 0) ? 4 : rng() % 80;
        bufs[k].assign(size, static_cast<uint8_t>(rng()));
        if (size >= 4 && rng() % 2) {
          uint32_t small = rng() % 4;
          std::memcpy(bufs[k].data(), &small, 4);
        }
        a[k].b = ObjectBuf{bufs[k].data(), size};
      }
      uint32_t op = rng() % 8;
      (void)call(o.context, op, a, ObjectCounts_pack(bi, bo, 0, 0));
      for (uint32_t k = bi; k < bi + bo; ++k) ASSERT_LE(a[k].b.size, bufs[k].size()) << id << " op " << op;
    }
  }
}

TEST_F(Kernel, LogLinesAreCutAt159) {
  uint32_t env = sw_handle_new(&ta, sw_env_object());
  std::string text(300, 'k');
  ObjectArg a[1];
  a[0].b = ObjectBuf{text.data(), 300};
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(env, 1, a, 0x1), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(159, 'k') + "\n");
}

TEST_F(Kernel, SealedKeyThatWasTamperedWithOrWrongFusesIsRefused) {
  uint8_t before[32], after[32];
  ASSERT_TRUE(sw_kdf(nullptr, 0, reinterpret_cast<const uint8_t *>("l"), 1, nullptr, 0, before, 32));
  sw_keystore_close();
  std::string err;
  ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err));
  ASSERT_TRUE(sw_kdf(nullptr, 0, reinterpret_cast<const uint8_t *>("l"), 1, nullptr, 0, after, 32));
  EXPECT_EQ(0, std::memcmp(before, after, 32));
  sw_keystore_close();

  std::ofstream(dir + "/other-fuses.bin", std::ios::binary) << std::string(32, 'F');
  chmod((dir + "/other-fuses.bin").c_str(), 0600);  // a fuse bank others may read is refused first
  EXPECT_FALSE(sw_keystore_open(dir, dir + "/other-fuses.bin", &err));
  EXPECT_NE(err.find("does not open"), std::string::npos) << err;
  EXPECT_FALSE(sw_kdf(nullptr, 0, reinterpret_cast<const uint8_t *>("l"), 1, nullptr, 0, after, 32))
      << "no device key without the store";

  std::fstream f(dir + "/devkey.sealed", std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(30);
  char c = static_cast<char>(f.get());
  f.seekp(30);
  f.put(static_cast<char>(c ^ 0x01));
  f.close();
  EXPECT_FALSE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << "a flipped bit of the sealed key";
  fs::remove(dir + "/devkey.sealed");
  ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
}

}  // namespace
