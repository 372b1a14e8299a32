// The storage-partition client: device 11 against the secure world's own
// replay-protected chip and kernel calls (linked in, as the peer runs them),
// and the listener's devices against a storage-partition listener of the test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "koru_stor.h"
#include "sw_keystore.h"
#include "sw_rpmb.h"
#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

namespace fs = std::filesystem;

const uint8_t kGuid[16] = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A storage-partition listener with a device of its own.
struct listener_dev {
  uint32_t versions = 3;  // bit v - 1: answers protocol version v
  uint32_t sector = 512, sectors = 64, max_request = 8212;
  std::vector<uint8_t> data;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // command, sectors
  std::vector<stor_partition_desc> preset;
  std::vector<uint32_t> asked;  // protocol versions of the device opens
  listener_dev() : data(64 * 512, 0xEE) {}
};
listener_dev *g_dev = nullptr;

uint32_t w(const uint8_t *p, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}
void put(uint8_t *p, uint32_t i, uint32_t v) { std::memcpy(p + 4 * i, &v, 4); }

int32_t listener_invoke(uint32_t, uint32_t op, ObjectArg *a, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 0 || counts != ObjectCounts_pack(2, 1, 0, 0) || a[0].b.size != 4) return 2;
  uint32_t id;
  std::memcpy(&id, a[0].b.ptr, 4);
  auto *q = static_cast<const uint8_t *>(a[1].b.ptr);
  auto *r = static_cast<uint8_t *>(a[2].b.ptr);
  if (id != KORU_STOR_LISTENER || g_dev == nullptr) return 0;  // nobody serves it: the response stays as it was
  listener_dev &d = *g_dev;
  uint32_t cmd = w(q, 0);
  if (cmd == 0x401) {
    uint32_t v = w(q, 1);
    d.asked.push_back(v);
    put(r, 0, 0x401);
    if (!(d.versions & (1u << (v - 1)))) {
      put(r, 2, static_cast<uint32_t>(-5));
      return 0;
    }
    put(r, 1, v);
    put(r, 3, d.sectors);
    put(r, 4, d.max_request);
    put(r, 5, 0x77);
    if (v == 2) put(r, 6, d.sector);
    return 0;
  }
  if (cmd == 0x402 || cmd == 0x403) {
    uint32_t first = w(q, 2), n = w(q, 3);
    d.runs.emplace_back(cmd, n);
    put(r, 0, cmd);
    if (w(q, 1) != 0x77 || first + n > d.sectors) {
      put(r, 2, 9);
      return 0;
    }
    if (cmd == 0x402) {
      put(r, 3, n * d.sector);
      put(r, 4, 20);
      std::memcpy(r + 20, &d.data[first * d.sector], n * d.sector);
    } else {
      std::memcpy(&d.data[first * d.sector], q + 24, n * d.sector);
    }
    return 0;
  }
  if (cmd == 0x404) {
    put(r, 0, 0x404);
    put(r, 2, static_cast<uint32_t>(d.preset.size()));
    put(r, 3, 16);
    if (!d.preset.empty()) std::memcpy(r + 16, d.preset.data(), d.preset.size() * sizeof(stor_partition_desc));
  }
  return 0;
}

bool files_hold(const fs::path &dir, const uint8_t *needle, size_t n) {
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.find(std::string(reinterpret_cast<const char *>(needle), n)) != std::string::npos) return true;
  }
  return false;
}

// tessera started over the fake kernel, whose storage calls go to the
// secure world's chip in a folder of the test's own.
class StorClient : public ::testing::Test {
protected:
  void SetUp() override {
    g_fake = &fk;
    ASSERT_EQ(a.start(), 0u);
    char tmpl[] = "/tmp/hxstorXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string err;
    ASSERT_TRUE(sw_keystore_open(dir, dir + "/fuses.bin", &err)) << err;
    ASSERT_TRUE(sw_rpmb_open(dir, &err)) << err;
    fk.services[KORU_SVC_LISTENER] = Object{listener_invoke, 0};
    fk.svc = [this](int32_t n, const uint32_t *a) -> uint64_t {
      auto p = [](uint32_t v) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(v)); };
      calls[n] += 1;
      switch (n) {
      case -38: return sw_rpmb_sys_info(p(a[0]), reinterpret_cast<uint32_t *>(p(a[1])), reinterpret_cast<uint32_t *>(p(a[2])));
      case -40: return sw_rpmb_sys_read(a[0], a[1], p(a[2]), p(a[3]));
      case -41: return sw_rpmb_sys_write(a[0], a[1], p(a[2]), p(a[3]));
      case -121: return sw_rpmb_sys_enabled(reinterpret_cast<uint32_t *>(p(a[0])));
      default: return static_cast<uint32_t>(-1);
      }
    };
    ASSERT_EQ(stor_client_context_init(), 0);
  }
  void TearDown() override {
    stor_client_context_free();
    g_dev = nullptr;
    sw_rpmb_close();
    sw_keystore_close();
    fs::remove_all(dir);
    ObjectList_clear(&tessera_record()->singletons);
    ObjectList_clear(&tessera_record()->services);
    g_fake = nullptr;
  }
  // The application ends and the secure world restarts: only the chip's file stays.
  void restart() {
    stor_client_context_free();
    sw_rpmb_close();
    std::string err;
    ASSERT_TRUE(sw_rpmb_open(dir, &err)) << err;
    ASSERT_EQ(stor_client_context_init(), 0);
  }
  fake_kernel fk;
  tessera_app a;  // the smallest heap: a format must fit it
  std::string dir;
  std::map<int32_t, int> calls;
};

TEST_F(StorClient, APartitionOfTheKernelsChipIsWrittenReadBackAndSurvivesARestart) {
  koru_stor_handle dev{}, part{};
  ASSERT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMB, kGuid, &dev), 0);
  EXPECT_EQ(dev.index, 2u);
  koru_stor_device_info info{};
  ASSERT_EQ(koru_stor_device_get_info(&dev, &info), 0);
  EXPECT_EQ(info.device_id, 11u);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(info.sectors, SW_RPMB_DEVICE_BLOCKS / 2);
  EXPECT_EQ(info.free_sectors, info.sectors - 1);
  EXPECT_EQ(koru_stor_open_partition(&dev, 0x1234, &part), -4);
  ASSERT_EQ(koru_stor_add_partition(&dev, 0x1234, 4), 0);
  ASSERT_EQ(koru_stor_add_partition(&dev, 0x99, 2), 0);
  ASSERT_EQ(koru_stor_open_partition(&dev, 0x1234, &part), 0);
  EXPECT_EQ(part.index, 1u);
  std::vector<uint8_t> data(4 * 512), back(4 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 9));
  ASSERT_EQ(koru_stor_write_sectors(&part, 0, 4, data.data()), 0);
  uint32_t enabled = 0;
  EXPECT_EQ(koru_query_rpmb_enablement(&enabled), 0);
  EXPECT_EQ(enabled, 1u);

  restart();
  ASSERT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMB, kGuid, &dev), 0);
  ASSERT_EQ(koru_stor_device_get_info(&dev, &info), 0);
  EXPECT_EQ(info.free_sectors, info.sectors - 1 - 6) << "the table came back from sector 0";
  ASSERT_EQ(koru_stor_open_partition(&dev, 0x1234, &part), 0);
  ASSERT_EQ(koru_stor_read_sectors(&part, 0, 4, back.data()), 0);
  EXPECT_EQ(back, data);
  koru_stor_client_info ci{};
  ASSERT_EQ(koru_stor_client_get_info(&part, &ci), 0);
  EXPECT_EQ(ci.partition_sectors, 4u);
  EXPECT_EQ(std::memcmp(ci.guid, kGuid, 16), 0);
  // The neighbour starts where this partition ends.
  koru_stor_handle other{};
  ASSERT_EQ(koru_stor_open_partition(&dev, 0x99, &other), 0);
  std::vector<uint8_t> zeros(2 * 512, 0), got(2 * 512, 1);
  ASSERT_EQ(koru_stor_read_sectors(&other, 0, 2, got.data()), 0);
  EXPECT_EQ(got, zeros);
  // The kernel's key is in no file of the secure world.
  uint8_t key[SW_RPMB_KEY];
  ASSERT_TRUE(sw_rpmb_auth_key(key));
  EXPECT_FALSE(files_hold(dir, key, sizeof key));
}

TEST_F(StorClient, SectorsOutsideThePartitionAreRefusedBeforeAnythingIsSent) {
  koru_stor_handle dev{}, part{};
  ASSERT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMB, kGuid, &dev), 0);
  ASSERT_EQ(koru_stor_add_partition(&dev, 5, 4), 0);
  ASSERT_EQ(koru_stor_open_partition(&dev, 5, &part), 0);
  std::vector<uint8_t> buf(8 * 512, 0x3C);
  struct row {
    uint32_t first, count;
    int32_t result;
  } rows[] = {{3, 1, 0}, {0, 4, 0}, {3, 3, -2}, {3, 2, -2}, {4, 1, -2}, {0, 5, -2}, {1, 0xFFFFFFFFu, -2}, {0xFFFFFFFFu, 1, -2}};
  for (const row &r : rows) {
    int reads = calls[-40], writes = calls[-41];
    EXPECT_EQ(koru_stor_read_sectors(&part, r.first, r.count, buf.data()), r.result) << r.first << "+" << r.count;
    EXPECT_EQ(koru_stor_write_sectors(&part, r.first, r.count, buf.data()), r.result) << r.first << "+" << r.count;
    if (r.result != 0) {
      EXPECT_EQ(calls[-40], reads);
      EXPECT_EQ(calls[-41], writes);
    }
  }
  EXPECT_EQ(koru_stor_read_sectors(&part, 0, 1, nullptr), -2);
  koru_stor_handle bad{16, 0}, none{0, 0}, unused{2, 0};
  EXPECT_EQ(koru_stor_read_sectors(&bad, 0, 1, buf.data()), -1) << "the second back end is not offered";
  EXPECT_EQ(koru_stor_read_sectors(&none, 0, 1, buf.data()), -2);
  EXPECT_EQ(koru_stor_read_sectors(&unused, 0, 1, buf.data()), -2);
  // A removed client is still the same handle.
  koru_stor_handle third{3, 0};
  EXPECT_EQ(koru_stor_remove_client(&third), 0);
  EXPECT_EQ(koru_stor_remove_client(&part), 0);
  EXPECT_EQ(koru_stor_read_sectors(&part, 3, 1, buf.data()), 0);
}

// A duplicate id adds nothing of its call, in memory or on the device.
TEST_F(StorClient, ADuplicatePartitionIdOrMoreThanTheFreeSectorsAddsNothing) {
  koru_stor_handle dev{};
  ASSERT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMB, kGuid, &dev), 0);
  ASSERT_EQ(koru_stor_add_partition(&dev, 1, 8), 0);
  koru_stor_device_info before{}, after{};
  ASSERT_EQ(koru_stor_device_get_info(&dev, &before), 0);
  EXPECT_EQ(koru_stor_add_partition(&dev, 1, 2), -19);
  EXPECT_EQ(koru_stor_add_partition(&dev, 2, before.free_sectors + 1), -2);
  EXPECT_EQ(koru_stor_add_partition(&dev, 3, 0x10000), -2);
  ASSERT_EQ(koru_stor_device_get_info(&dev, &after), 0);
  EXPECT_EQ(after.free_sectors, before.free_sectors);
  ASSERT_EQ(koru_stor_add_partition(&dev, 2, before.free_sectors), 0) << "the last free sector is still there";
  koru_stor_handle p{}, q{}, first{};
  EXPECT_EQ(koru_stor_open_partition(&dev, 2, &p), 0);
  EXPECT_EQ(koru_stor_open_partition(&dev, 1, &first), 0);
  EXPECT_EQ(koru_stor_open_partition(&dev, 2, &q), 0);
  EXPECT_EQ(q.index, p.index) << "the client of a partition is reused";
  EXPECT_NE(first.index, p.index);
  EXPECT_EQ(koru_stor_add_partition(&dev, 4, 1), -2);
  // The same GUID again is the same device.
  koru_stor_handle again{};
  ASSERT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMB, kGuid, &again), 0);
  EXPECT_EQ(again.index, dev.index);
}

TEST_F(StorClient, ListenerDevicesGoInRunsThatFitTheirLargestRequest) {
  listener_dev d;
  d.preset.resize(1);
  std::memset(&d.preset[0], 0, sizeof d.preset[0]);
  d.preset[0].partition_id = 0x44;
  d.preset[0].sectors = 40;
  g_dev = &d;
  const uint8_t guid[16] = {7};
  koru_stor_handle dev{}, part{};
  ASSERT_EQ(koru_stor_device_init(1, guid, &dev), 0);
  // A new device: every sector zeroed (write runs of 15), then the table.
  std::vector<uint8_t> zero_sector(512, 0);
  EXPECT_EQ(std::vector<uint8_t>(d.data.begin() + 512, d.data.begin() + 1024), zero_sector);
  ASSERT_EQ(koru_stor_open_partition(&dev, 0x44, &part), 0);
  d.runs.clear();
  std::vector<uint8_t> buf(40 * 512, 0x5A), back(40 * 512);
  ASSERT_EQ(koru_stor_write_sectors(&part, 0, 40, buf.data()), 0);
  ASSERT_EQ(koru_stor_read_sectors(&part, 0, 40, back.data()), 0);
  EXPECT_EQ(back, buf);
  using run = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(d.runs, (std::vector<run>{{0x403, 15}, {0x403, 15}, {0x403, 10}, {0x402, 16}, {0x402, 16}, {0x402, 8}}));
  // The listener's status is passed through.
  d.sectors = 10;
  EXPECT_EQ(koru_stor_read_sectors(&part, 30, 1, back.data()), 9);
}

TEST_F(StorClient, DevicesWithoutAnAnswerOrOnlyTheFirstProtocolVersion) {
  koru_stor_handle dev{};
  const uint8_t guid[16] = {9};
  EXPECT_EQ(koru_stor_device_init(1, guid, &dev), -5) << "no listener 0x2001";
  EXPECT_EQ(koru_stor_device_init(KORU_STOR_DEVICE_RPMBW, nullptr, &dev), -1);
  EXPECT_EQ(koru_stor_device_init(1, nullptr, &dev), -2);
  EXPECT_EQ(koru_stor_device_init(1, guid, nullptr), -2);
  listener_dev d;
  d.versions = 1;
  g_dev = &d;
  ASSERT_EQ(koru_stor_device_init(1, guid, &dev), 0);
  koru_stor_device_info info{};
  ASSERT_EQ(koru_stor_device_get_info(&dev, &info), 0);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(info.free_sectors, 63u);
  EXPECT_EQ(d.asked, (std::vector<uint32_t>{2, 1}));
  koru_stor_handle rpmbw{1, 0};
  EXPECT_EQ(koru_stor_device_get_info(&rpmbw, &info), -1);
  EXPECT_EQ(info.device_id, 3u);
}

}  // namespace
