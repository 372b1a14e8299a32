// The replay-protected memory block: the chip's answers to authenticated
// frames (replays, wrong MACs, addresses at its end, a restart) and the
// kernel's sector calls over it; no file of the peer holds a key in the clear.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "sw_keystore.h"
#include "sw_rpmb.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlocks = 8;

bool file_holds(const fs::path &dir, const uint8_t *needle, size_t n) {
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.find(std::string(reinterpret_cast<const char *>(needle), n)) != std::string::npos) return true;
  }
  return false;
}

void set_file_counter(const std::string &path, uint32_t counter) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(12);
  for (int i = 0; i < 4; ++i) f.put(static_cast<char>(counter >> (8 * i)));
}

struct frames {
  std::vector<uint8_t> b;
  explicit frames(uint32_t n) : b(n * SW_RPMB_FRAME, 0) {}
  uint8_t *at(uint32_t i) { return b.data() + i * SW_RPMB_FRAME; }
  uint32_t n() const { return static_cast<uint32_t>(b.size() / SW_RPMB_FRAME); }
};

class SecureWorldRpmbChip : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hxrpmbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string err;
    // The chip seals its key under the device key.
    ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
    ASSERT_TRUE(chip.open(dir + "/chip.bin", kBlocks, &err)) << err;
    for (uint32_t i = 0; i < SW_RPMB_KEY; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void TearDown() override {
    chip.close();
    sw_keystore_close();
    fs::remove_all(dir);
  }

  uint16_t result_of_last() {
    frames q(1), r(1);
    sw_rpmb_put16(q.at(0), SW_RPMB_TYPE, SW_RPMB_RESULT_READ);
    chip.write_frames(q.at(0), 1);
    EXPECT_TRUE(chip.read_frames(r.at(0), 1));
    last = r;
    return sw_rpmb_get16(r.at(0), SW_RPMB_RESULT);
  }
  uint16_t program() {
    frames q(1);
    sw_rpmb_put16(q.at(0), SW_RPMB_TYPE, SW_RPMB_PROGRAM_KEY);
    std::memcpy(q.at(0) + SW_RPMB_KEY_MAC, key, SW_RPMB_KEY);
    chip.write_frames(q.at(0), 1);
    return result_of_last();
  }
  uint32_t counter() {
    frames q(1), r(1);
    sw_rpmb_put16(q.at(0), SW_RPMB_TYPE, SW_RPMB_READ_COUNTER);
    std::memset(q.at(0) + SW_RPMB_NONCE, 0x5C, SW_RPMB_NONCE_LEN);
    chip.write_frames(q.at(0), 1);
    EXPECT_TRUE(chip.read_frames(r.at(0), 1));
    uint8_t mac[32];
    EXPECT_TRUE(sw_rpmb_mac(key, r.at(0), 1, mac));
    EXPECT_EQ(std::memcmp(mac, r.at(0) + SW_RPMB_KEY_MAC, 32), 0) << "the counter's answer proves itself";
    EXPECT_EQ(std::memcmp(r.at(0) + SW_RPMB_NONCE, q.at(0) + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN), 0);
    return sw_rpmb_get32(r.at(0), SW_RPMB_COUNTER);
  }
  // A write of n blocks filled with `fill`, MAC'd with our key.
  frames write_req(uint16_t address, uint32_t n, uint32_t count, uint8_t fill) {
    frames w(n);
    for (uint32_t i = 0; i < n; ++i) {
      std::memset(w.at(i) + SW_RPMB_DATA, fill + i, SW_RPMB_BLOCK);
      sw_rpmb_put32(w.at(i), SW_RPMB_COUNTER, count);
      sw_rpmb_put16(w.at(i), SW_RPMB_ADDRESS, address);
      sw_rpmb_put16(w.at(i), SW_RPMB_COUNT, static_cast<uint16_t>(n));
      sw_rpmb_put16(w.at(i), SW_RPMB_TYPE, SW_RPMB_WRITE);
    }
    sw_rpmb_mac(key, w.at(0), n, w.at(n - 1) + SW_RPMB_KEY_MAC);
    return w;
  }
  uint16_t send(frames &w) {
    chip.write_frames(w.at(0), w.n());
    return result_of_last();
  }
  uint16_t read(uint16_t address, uint32_t n, frames *out) {
    frames q(1);
    sw_rpmb_put16(q.at(0), SW_RPMB_TYPE, SW_RPMB_READ);
    sw_rpmb_put16(q.at(0), SW_RPMB_ADDRESS, address);
    chip.write_frames(q.at(0), 1);
    *out = frames(n);
    EXPECT_TRUE(chip.read_frames(out->at(0), n));
    return sw_rpmb_get16(out->at(n - 1), SW_RPMB_RESULT);
  }

  std::string dir;
  sw_rpmb_device chip;
  uint8_t key[SW_RPMB_KEY];
  frames last{1};
};

TEST_F(SecureWorldRpmbChip, NothingIsServedBeforeTheKeyAndTheKeyIsProgrammedOnce) {
  frames w = write_req(0, 1, 0, 1);
  EXPECT_EQ(send(w), SW_RPMB_NO_KEY);
  frames r(1);
  EXPECT_EQ(read(0, 1, &r), SW_RPMB_NO_KEY);
  EXPECT_EQ(program(), SW_RPMB_OK);
  EXPECT_EQ(program(), SW_RPMB_GENERAL_FAILURE);
  EXPECT_EQ(counter(), 0u);
}

TEST_F(SecureWorldRpmbChip, AWriteIsReadBackAndAdvancesTheCounter) {
  ASSERT_EQ(program(), SW_RPMB_OK);
  frames w = write_req(2, 2, 0, 0x30);
  EXPECT_EQ(send(w), SW_RPMB_OK);
  EXPECT_EQ(sw_rpmb_get16(last.at(0), SW_RPMB_TYPE), sw_rpmb_response_of(SW_RPMB_WRITE));
  EXPECT_EQ(sw_rpmb_get32(last.at(0), SW_RPMB_COUNTER), 1u);
  EXPECT_EQ(counter(), 1u);
  frames r(1);
  ASSERT_EQ(read(2, 2, &r), SW_RPMB_OK);
  uint8_t mac[32];
  ASSERT_TRUE(sw_rpmb_mac(key, r.at(0), 2, mac));
  EXPECT_EQ(std::memcmp(mac, r.at(1) + SW_RPMB_KEY_MAC, 32), 0);
  EXPECT_EQ(r.at(0)[SW_RPMB_DATA], 0x30);
  EXPECT_EQ(r.at(1)[SW_RPMB_DATA + SW_RPMB_BLOCK - 1], 0x31);
}

// Refused writes change neither the blocks nor the counter.
TEST_F(SecureWorldRpmbChip, ReplayedCountersWrongMacsAndAddressesPastTheEndAreRefused) {
  ASSERT_EQ(program(), SW_RPMB_OK);
  frames good = write_req(0, 1, 0, 0x11);
  ASSERT_EQ(send(good), SW_RPMB_OK);
  struct row {
    const char *what;
    frames f;
    uint16_t result;
  };
  frames wrong_mac = write_req(1, 1, 1, 0x22);
  wrong_mac.at(0)[SW_RPMB_DATA + 7] ^= 1;  // changed after the MAC was made
  frames other_key = write_req(1, 1, 1, 0x22);
  other_key.at(0)[SW_RPMB_KEY_MAC] ^= 0x80;
  std::vector<row> rows = {
      {"the same write again", good, SW_RPMB_COUNTER_FAILURE},
      {"an older counter", write_req(1, 1, 0, 0x22), SW_RPMB_COUNTER_FAILURE},
      {"a counter ahead", write_req(1, 1, 2, 0x22), SW_RPMB_COUNTER_FAILURE},
      {"data changed under the MAC", wrong_mac, SW_RPMB_AUTH_FAILURE},
      {"a MAC that is not ours", other_key, SW_RPMB_AUTH_FAILURE},
      {"the last block and one past it", write_req(kBlocks - 1, 2, 1, 0x22), SW_RPMB_ADDRESS_FAILURE},
      {"wholly past the end", write_req(kBlocks, 1, 1, 0x22), SW_RPMB_ADDRESS_FAILURE},
  };
  for (row &r : rows) EXPECT_EQ(send(r.f), r.result) << r.what;
  EXPECT_EQ(counter(), 1u);
  frames back(1);
  ASSERT_EQ(read(0, kBlocks, &back), SW_RPMB_OK);
  EXPECT_EQ(back.at(0)[SW_RPMB_DATA], 0x11);
  for (uint32_t i = 1; i < kBlocks; ++i) EXPECT_EQ(back.at(i)[SW_RPMB_DATA], 0) << i;
  // The last block itself is the chip's.
  frames edge = write_req(kBlocks - 1, 1, 1, 0x77);
  EXPECT_EQ(send(edge), SW_RPMB_OK);
  frames r(1);
  EXPECT_EQ(read(kBlocks - 1, 1, &r), SW_RPMB_OK);
  EXPECT_EQ(r.at(0)[SW_RPMB_DATA], 0x77);
  EXPECT_EQ(read(kBlocks - 1, 2, &r), SW_RPMB_ADDRESS_FAILURE);
  EXPECT_EQ(r.at(0)[SW_RPMB_DATA], 0) << "a refused read gives no data";
}

TEST_F(SecureWorldRpmbChip, CounterBlocksAndKeySurviveARestartAndTheKeyIsNeverInTheFile) {
  ASSERT_EQ(program(), SW_RPMB_OK);
  frames w = write_req(3, 1, 0, 0x44);
  ASSERT_EQ(send(w), SW_RPMB_OK);
  frames w2 = write_req(4, 1, 1, 0x55);
  ASSERT_EQ(send(w2), SW_RPMB_OK);
  chip.close();
  std::string err;
  ASSERT_TRUE(chip.open(dir + "/chip.bin", kBlocks, &err)) << err;
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(send(w2), SW_RPMB_COUNTER_FAILURE) << "a write from before the restart is a replay after it";
  frames r(1);
  ASSERT_EQ(read(3, 2, &r), SW_RPMB_OK);
  EXPECT_EQ(r.at(0)[SW_RPMB_DATA], 0x44);
  EXPECT_EQ(r.at(1)[SW_RPMB_DATA], 0x55);
  EXPECT_FALSE(file_holds(dir, key, sizeof key));
  // The counter is under the sealed key's tag: set back, the file does not open.
  chip.close();
  fs::copy_file(dir + "/chip.bin", dir + "/chip.good");
  set_file_counter(dir + "/chip.bin", 1);
  EXPECT_FALSE(chip.open(dir + "/chip.bin", kBlocks, &err));
  fs::rename(dir + "/chip.good", dir + "/chip.bin");
  ASSERT_TRUE(chip.open(dir + "/chip.bin", kBlocks, &err)) << err;
  // A chip file taken to another device (another device key) does not open.
  chip.close();
  sw_keystore_close();
  fs::remove(dir + "/devkey.sealed");
  ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
  EXPECT_FALSE(chip.open(dir + "/chip.bin", kBlocks, &err));
}

// Once the counter is spent every answer says so and no write is taken,
// not even one at the spent counter.
TEST_F(SecureWorldRpmbChip, ASpentCounterRefusesEveryFurtherWrite) {
  // The sealed key's tag covers the counter: it is set while there is no key yet.
  chip.close();
  set_file_counter(dir + "/chip.bin", 0xFFFFFFFEu);
  std::string err;
  ASSERT_TRUE(chip.open(dir + "/chip.bin", kBlocks, &err)) << err;
  ASSERT_EQ(program(), SW_RPMB_OK);
  chip.close();
  ASSERT_TRUE(chip.open(dir + "/chip.bin", kBlocks, &err)) << err;
  frames w = write_req(0, 1, 0xFFFFFFFEu, 0x66);
  EXPECT_EQ(send(w), SW_RPMB_OK | SW_RPMB_COUNTER_EXPIRED) << "the last write the counter allows";
  frames again = write_req(0, 1, 0xFFFFFFFFu, 0x67);
  EXPECT_EQ(send(again), SW_RPMB_WRITE_FAILURE | SW_RPMB_COUNTER_EXPIRED);
  frames r(1);
  EXPECT_EQ(read(0, 1, &r), SW_RPMB_OK | SW_RPMB_COUNTER_EXPIRED);
  EXPECT_EQ(r.at(0)[SW_RPMB_DATA], 0x66);
}

// The kernel's sector calls: device 11, sectors of two blocks, the key the
// kernel programmed on the first start.
class SecureWorldRpmbKernel : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hxrpmbkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string err;
    ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
    ASSERT_TRUE(sw_rpmb_open(dir, &err)) << err;
  }
  void TearDown() override {
    sw_rpmb_close();
    sw_keystore_close();
    fs::remove_all(dir);
  }
  uint8_t block[20] = {11, 0, 0, 0, 1, 2, 3, 4};
  std::string dir;
};

TEST_F(SecureWorldRpmbKernel, SectorsAreWrittenAndReadBackAcrossARestart) {
  uint32_t size = 0, sectors = 0;
  ASSERT_EQ(sw_rpmb_sys_info(block, &size, &sectors), 0u);
  EXPECT_EQ(size, SW_RPMB_SECTOR);
  EXPECT_EQ(sectors, SW_RPMB_DEVICE_BLOCKS / 2);
  uint32_t enabled = 0;
  EXPECT_EQ(sw_rpmb_sys_enabled(&enabled), 0u);
  EXPECT_EQ(enabled, 1u);
  // More sectors than one authenticated write carries.
  const uint32_t n = 20;
  std::vector<uint8_t> data(n * SW_RPMB_SECTOR), back(n * SW_RPMB_SECTOR);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  ASSERT_EQ(sw_rpmb_sys_write(sectors - n, n, data.data(), block), 0u);
  sw_rpmb_close();
  std::string err;
  ASSERT_TRUE(sw_rpmb_open(dir, &err)) << err;
  ASSERT_EQ(sw_rpmb_sys_read(sectors - n, n, back.data(), block), 0u);
  EXPECT_EQ(back, data);
  // Past the end: the address failure, and nothing written.
  EXPECT_EQ(sw_rpmb_sys_write(sectors - 1, 2, data.data(), block), uint32_t{SW_RPMB_ADDRESS_FAILURE});
  EXPECT_EQ(sw_rpmb_sys_read(sectors, 1, back.data(), block), uint32_t{SW_RPMB_ADDRESS_FAILURE});
  EXPECT_EQ(sw_rpmb_sys_read(sectors - 1, 0xFFFFFFFFu, back.data(), block), uint32_t{SW_RPMB_ADDRESS_FAILURE});
  uint8_t other[20] = {3};
  EXPECT_EQ(sw_rpmb_sys_read(0, 1, back.data(), other), static_cast<uint32_t>(-1));
  EXPECT_EQ(sw_rpmb_sys_read(0, 1, nullptr, block), static_cast<uint32_t>(-1));
  // The authentication key the kernel programmed is in no file of the peer.
  uint8_t key[SW_RPMB_KEY];
  ASSERT_TRUE(sw_rpmb_auth_key(key));
  EXPECT_FALSE(file_holds(dir, key, sizeof key));
}

// Frames of an earlier write, made again with the kernel's own key and
// counter, are a replay once the kernel has written since.
TEST_F(SecureWorldRpmbKernel, ACaughtWriteReplayedToTheChipIsRefused) {
  std::vector<uint8_t> a(SW_RPMB_SECTOR, 0xAA), b(SW_RPMB_SECTOR, 0xBB), back(SW_RPMB_SECTOR);
  ASSERT_EQ(sw_rpmb_sys_write(5, 1, a.data(), block), 0u);
  // Build the frames the kernel sent for `a` again, with its key, at the old counter.
  uint8_t key[SW_RPMB_KEY];
  ASSERT_TRUE(sw_rpmb_auth_key(key));
  ASSERT_EQ(sw_rpmb_sys_write(5, 1, b.data(), block), 0u);
  frames w(2);
  for (uint32_t i = 0; i < 2; ++i) {
    std::memset(w.at(i) + SW_RPMB_DATA, 0xAA, SW_RPMB_BLOCK);
    sw_rpmb_put32(w.at(i), SW_RPMB_COUNTER, 1);  // the counter of the first write
    sw_rpmb_put16(w.at(i), SW_RPMB_ADDRESS, 10);
    sw_rpmb_put16(w.at(i), SW_RPMB_COUNT, 2);
    sw_rpmb_put16(w.at(i), SW_RPMB_TYPE, SW_RPMB_WRITE);
  }
  sw_rpmb_mac(key, w.at(0), 2, w.at(1) + SW_RPMB_KEY_MAC);
  sw_rpmb_device *chip = sw_rpmb_chip();
  ASSERT_NE(chip, nullptr);
  chip->write_frames(w.at(0), 2);
  frames q(1), r(1);
  sw_rpmb_put16(q.at(0), SW_RPMB_TYPE, SW_RPMB_RESULT_READ);
  chip->write_frames(q.at(0), 1);
  ASSERT_TRUE(chip->read_frames(r.at(0), 1));
  EXPECT_EQ(sw_rpmb_get16(r.at(0), SW_RPMB_RESULT), SW_RPMB_COUNTER_FAILURE);
  ASSERT_EQ(sw_rpmb_sys_read(5, 1, back.data(), block), 0u);
  EXPECT_EQ(back, b);
}

// Two applications write at once: each write reads the counter and uses it,
// so without the kernel's serialisation one of them would be a replay.
TEST_F(SecureWorldRpmbKernel, WritesOfTwoThreadsAtOnceAreAllAccepted) {
  constexpr uint32_t kEach = 30;
  uint32_t results[2] = {0, 0};
  auto writer = [&](uint32_t t) {
    std::vector<uint8_t> s(SW_RPMB_SECTOR);
    for (uint32_t i = 0; i < kEach; ++i) {
      std::memset(s.data(), static_cast<int>(t * 100 + i), s.size());
      results[t] |= sw_rpmb_sys_write(t * 64 + i, 1, s.data(), block);
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  std::vector<uint8_t> back(SW_RPMB_SECTOR);
  for (uint32_t t = 0; t < 2; ++t) {
    for (uint32_t i = 0; i < kEach; ++i) {
      ASSERT_EQ(sw_rpmb_sys_read(t * 64 + i, 1, back.data(), block), 0u);
      EXPECT_EQ(back[0], static_cast<uint8_t>(t * 100 + i));
    }
  }
}

// A spent counter reaches the caller as the chip's write failure, never as
// a write that seemed to work; reads go on.
TEST_F(SecureWorldRpmbKernel, ASpentCounterIsAWriteFailureForTheCaller) {
  std::vector<uint8_t> a(SW_RPMB_SECTOR, 0x12), b(SW_RPMB_SECTOR, 0x34), back(SW_RPMB_SECTOR);
  // A new chip whose counter is one write short of spent, keyed by the kernel.
  sw_rpmb_close();
  fs::remove(dir + "/rpmb.bin");
  std::string err;
  {
    sw_rpmb_device blank;
    ASSERT_TRUE(blank.open(dir + "/rpmb.bin", SW_RPMB_DEVICE_BLOCKS, &err)) << err;
  }
  set_file_counter(dir + "/rpmb.bin", 0xFFFFFFFEu);
  ASSERT_TRUE(sw_rpmb_open(dir, &err)) << err;
  ASSERT_EQ(sw_rpmb_sys_write(3, 1, a.data(), block), 0u) << "the last write the counter allows";
  EXPECT_EQ(sw_rpmb_sys_write(3, 1, b.data(), block), uint32_t{SW_RPMB_WRITE_FAILURE | SW_RPMB_COUNTER_EXPIRED});
  ASSERT_EQ(sw_rpmb_sys_read(3, 1, back.data(), block), 0u);
  EXPECT_EQ(back, a);
}

}  // namespace
