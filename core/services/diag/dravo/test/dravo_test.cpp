// The file logger over the test file system: a name belongs to the
// application that registered it, records reach "/datatx/<name>/<name>.log"
// and the file stays under its bound, and the host channel's frames push,
// pull (in 490-byte chunks), delete and configure, inside "/datatx/" only,
// and push an image into a flash partition.
#include "dravo.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dirs.h"
#include "efs.h"
#include "flash_env.h"
#include "flash_part.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_diag_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> g_sent;
void capture(const uint8_t *f, uint32_t n) { g_sent.emplace_back(f, f + n); }

void start_logger() {
  dravo_logger_init();
  dravo_set_sender(capture);
  g_sent.clear();
  efs_mkdir("/datatx", 0777);
}

std::string buffer_of(const char *name) {
  char text[2048];
  return dravo_buffer_text(name, text, sizeof text) ? std::string(text) : "<none>";
}

int32_t log_text(const char *owner, uint32_t handle, const std::string &text) {
  return dravo_log(owner, handle, text.c_str(), 0, nullptr);
}

bytes frame(uint8_t tid, uint8_t cmd, uint16_t packet, uint32_t total, const std::string &payload) {
  bytes f = {tid, cmd, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8), static_cast<uint8_t>(total),
             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24),
             static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8), 0, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

void host(const bytes &f) { dravo_process_frame(f.data(), static_cast<uint32_t>(f.size())); }

bytes status(uint8_t tid, uint8_t s) { return frame(tid, s, 0, 0, ""); }

uint16_t packet_of(const bytes &f) { return static_cast<uint16_t>(f[2] | f[3] << 8); }
std::string payload_of(const bytes &f) { return std::string(f.begin() + 12, f.end()); }

// Records of the file or buffer text, in order.
std::vector<std::string> records(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\x03', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
  EXPECT_EQ(at, text.size());
  return out;
}

std::string line(int i, size_t n = 100) {
  std::string s = "record " + std::to_string(i) + " ";
  s.resize(n, 'a' + i % 26);
  return s;
}

TEST(Dravo, ANameBelongsToTheApplicationThatRegisteredIt) {
  fdt::run([] {
    start_logger();
    uint32_t mine = 0, again = 0, theirs = 0;
    ASSERT_EQ(dravo_register("meter_app", &mine, "meter"), 0);
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(dravo_register("meter_app", &again, "meter"), 0);
    EXPECT_EQ(again, mine);
    // Another application gets an error, not the owner's handle.
    EXPECT_EQ(dravo_register("other_app", &theirs, "meter"), -4);
    EXPECT_EQ(theirs, 0u);
    // Nor does the owner's handle work for it.
    EXPECT_EQ(log_text("other_app", mine, "forged"), 0);
    EXPECT_EQ(buffer_of("meter"), "");
    EXPECT_EQ(dravo_deregister("other_app", mine), -7);
    EXPECT_EQ(log_text("meter_app", mine, "kept"), 0);
    EXPECT_EQ(buffer_of("meter"), "kept\x03");
    EXPECT_EQ(dravo_deregister("meter_app", mine), 0);
    // Once released the name is free for anyone.
    EXPECT_EQ(dravo_register("other_app", &theirs, "meter"), 0);
    // Names that are no file name are refused.
    for (const char *bad : {"", ".", "..", "a/b"}) EXPECT_EQ(dravo_register("x", &theirs, bad), -2) << bad;
    EXPECT_EQ(dravo_register("x", nullptr, "n"), -2);
    EXPECT_EQ(dravo_deregister("x", 0), -2);
  });
}

TEST(Dravo, RecordsReachTheLogFileWhichNeverExceedsItsBound) {
  fdt::run([] {
    start_logger();
    uint32_t h = 0;
    ASSERT_EQ(dravo_register("", &h, "tmod"), 0);
    for (int i = 0; i < 9; i++) log_text("", h, line(i));
    EXPECT_EQ(fdt::file_text("/datatx/tmod/tmod.log"), "<missing>");
    log_text("", h, line(9)); // the tenth record flushes
    std::vector<std::string> got = records(fdt::file_text("/datatx/tmod/tmod.log"));
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], line(0));
    EXPECT_EQ(buffer_of("tmod"), "");
    for (int i = 10; i < 60; i++) {
      log_text("", h, line(i));
      const std::string file = fdt::file_text("/datatx/tmod/tmod.log");
      ASSERT_LE(file.size(), DRAVO_MAX_SIZE);
    }
    // The newest records, oldest first, in order of arrival.
    got = records(fdt::file_text("/datatx/tmod/tmod.log"));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), line(59));
    for (size_t k = 1; k < got.size(); k++) EXPECT_EQ(got[k], line(60 - static_cast<int>(got.size()) + static_cast<int>(k)));
    EXPECT_GE(fdt::file_text("/datatx/tmod/tmod.log").size(), DRAVO_MAX_SIZE - 2 * 101u);
  });
}

TEST(Dravo, LinesAreCutAt255AndARecordWithoutRoomForItsSeparatorIsDropped) {
  fdt::run([] {
    start_logger();
    uint32_t h = 0;
    ASSERT_EQ(dravo_register("", &h, "cut"), 0);
    log_text("", h, std::string(300, 'x'));
    EXPECT_EQ(buffer_of("cut"), std::string(255, 'x') + "\x03");
    // Max size 255: a 255-character record with an empty buffer cannot
    // take its separator.
    const uint32_t cfg[2] = {0, 255};
    std::string payload = "cut:";
    payload.append(reinterpret_cast<const char *>(&cfg[0]), 4);
    payload += ' ';
    payload.append(reinterpret_cast<const char *>(&cfg[1]), 4);
    host(frame(3, 34, 0, 0, payload));
    ASSERT_EQ(g_sent.back(), status(3, DRAVO_OK));
    EXPECT_EQ(buffer_of("cut"), "");
    log_text("", h, std::string(300, 'y'));
    EXPECT_EQ(buffer_of("cut"), "");
    log_text("", h, std::string(254, 'z'));
    EXPECT_EQ(buffer_of("cut"), std::string(254, 'z') + "\x03");
    // Handle 0 stores nothing and still answers 0.
    EXPECT_EQ(log_text("", 0, "none"), 0);
  });
}

TEST(Dravo, AKernelCallLogReachesTheFileAndFlushEveryOneWritesAtOnce) {
  fdt::run([] {
    start_logger();
    uint32_t h = 0;
    const char name[] = "kmod";
    ASSERT_EQ(dravo_kcall_handler(DRAVO_ID_REGISTER, (uintptr_t)&h, (uintptr_t)name, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    const uint32_t cfg[2] = {1, 0};
    std::string payload = "kmod:";
    payload.append(reinterpret_cast<const char *>(&cfg[0]), 4);
    payload += ' ';
    payload.append(reinterpret_cast<const char *>(&cfg[1]), 4);
    host(frame(1, 34, 0, 0, payload));
    static const char format[] = "level %d of %x, %s %.3d%%";
    const uint32_t record[3] = {0, 0, (uint32_t)(uintptr_t)format};
    EXPECT_EQ(dravo_kcall_handler(DRAVO_ID_LOG, h, (uintptr_t)record, 4, 7, 0xbeef, 0x1234, 5, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(fdt::file_text("/datatx/kmod/kmod.log"), "level 7 of beef, 0x1234 005%\x03");
    EXPECT_EQ(dravo_kcall_handler(DRAVO_ID_LOG + 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(dravo_kcall_handler(DRAVO_ID_DEREGISTER, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(dravo_kcall_handler(DRAVO_ID_DEREGISTER, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -7);
  });
}

TEST(Dravo, TheHostPullsALogInChunksOf490Bytes) {
  fdt::run([] {
    start_logger();
    uint32_t h = 0;
    ASSERT_EQ(dravo_register("", &h, "tmod"), 0);
    for (int i = 0; i < 25; i++) log_text("", h, line(i));
    host(frame(0, 0, 0, 0, "")); // hello, transaction 7 below
    host(frame(7, 0, 0, 0, ""));
    g_sent.clear();
    host(frame(7, 29, 0, 0, "tmod"));
    // The buffer went to the file first.
    EXPECT_EQ(buffer_of("tmod"), "");
    const std::string file = fdt::file_text("/datatx/tmod/tmod.log");
    ASSERT_GT(file.size(), 2 * DRAVO_PULL_CHUNK);
    ASSERT_GE(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0], frame(7, 3, 1, 0, "tmod.log"));
    std::string pulled;
    for (size_t k = 1; k < g_sent.size(); k++) {
      const bytes &f = g_sent[k];
      EXPECT_EQ(f[0], 7);
      EXPECT_EQ(f[1], 3);
      EXPECT_EQ(packet_of(f), k + 1);
      EXPECT_LE(f.size(), DRAVO_FRAME_MAX);
      if (k + 1 < g_sent.size()) {
        EXPECT_EQ(payload_of(f).size(), DRAVO_PULL_CHUNK);
      }
      pulled += payload_of(f);
    }
    EXPECT_EQ(pulled, file);
    // The script got it: the file goes.
    host(frame(7, 32, 0, 0, "tmod.log"));
    EXPECT_EQ(g_sent.back(), status(7, DRAVO_OK));
    EXPECT_EQ(fdt::file_text("/datatx/tmod/tmod.log"), "<missing>");
    // Unknown and unsafe names fail.
    for (const char *bad : {"nobody", "..", "a/b"}) {
      host(frame(7, 29, 0, 0, bad));
      EXPECT_EQ(g_sent.back(), status(7, DRAVO_FAIL)) << bad;
    }
  });
}

TEST(Dravo, PushesAnswerOnceCompleteAndOutOfOrderPacketsLeaveNoFile) {
  fdt::run([] {
    start_logger();
    host(frame(9, 0, 0, 0, ""));
    g_sent.clear();
    host(frame(9, 2, 1, 1000, "cfg.bin"));
    host(frame(9, 2, 2, 1000, std::string(400, 'a')));
    host(frame(9, 2, 3, 1000, std::string(400, 'b')));
    EXPECT_TRUE(g_sent.empty());
    host(frame(9, 2, 4, 1000, std::string(200, 'c')));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], status(9, DRAVO_OK));
    EXPECT_EQ(fdt::file_text("/datatx/cfg.bin"), std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c'));
    // A pull of it: the base name, then 490, 490 and 20 bytes.
    g_sent.clear();
    host(frame(9, 3, 0, 0, "cfg.bin"));
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(payload_of(g_sent[0]), "cfg.bin");
    EXPECT_EQ(payload_of(g_sent[1]).size(), 490u);
    EXPECT_EQ(payload_of(g_sent[2]).size(), 490u);
    EXPECT_EQ(payload_of(g_sent[3]).size(), 20u);
    // Packets 1, 2, 4: failure at 4, no file.
    g_sent.clear();
    host(frame(9, 4, 0, 0, "x")); // delete resets the transfer; transaction 9 stays from its byte 0
    g_sent.clear();
    host(frame(9, 2, 1, 30, "gap.bin"));
    host(frame(9, 2, 2, 30, "0123456789"));
    host(frame(9, 2, 4, 30, "0123456789"));
    EXPECT_EQ(g_sent.back(), status(9, DRAVO_FAIL));
    EXPECT_EQ(fdt::file_text("/datatx/gap.bin"), "<missing>");
    // Another transaction's push is not carried out.
    host(frame(8, 2, 1, 3, "other.bin"));
    EXPECT_EQ(fdt::file_text("/datatx/other.bin"), "<missing>");
  });
}

// The flash partition of the image pushes: 8 blocks of 64 pages of 2 KiB,
// 6 of them usable (the file system's partition makes the NAND the flash
// device).
const board_nand_partition kImageParts[] = {{"img", 60, 8, {0xFF, 0x01, 0xFF}},
                                            {"zod2apps", 256, 0xFFFFFFFFu, {0xFF, 0x01, 0xFF}}};
constexpr uint32_t kPage = 2048;
constexpr uint32_t kCapacity = 6 * 64 * kPage;

// Boots the flash over the partition in a child process of its own, so the
// logger and the channel's state stay there; the child's failures are
// printed where the parent shows them.
int flash_child(const char *dir, const std::function<void()> &body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    board_nand_set_partitions(kImageParts, 2);
    flt::run(
        flt::fresh_dir(dir),
        [&] {
          fs_device_reset_state();
          fs_osal_reset_state();
          flash_part_reset_state();
          start_logger();
          body();
        },
        false);
  }
  int failures = 0;
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult &r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    failures++;
  }
  fflush(stderr);
  return failures ? 1 : 0;
}

void with_partition(const char *dir, const std::function<void()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(flash_child(dir, body)), ::testing::ExitedWithCode(0), "");
  harness::remove_child_state_dirs();
}

std::vector<uint8_t> read_pages(uint32_t first, uint32_t count) {
  std::vector<uint8_t> out(count * kPage);
  zubo_flash_handle h = 0;
  EXPECT_EQ(zubo_Flash_Open(&h, "img"), 0);
  EXPECT_EQ(zubo_Flash_Read(h, first, count, out.data()), 0);
  EXPECT_EQ(zubo_Flash_Close(&h), 0);
  return out;
}

std::string image_bytes(uint32_t n) {
  std::string s(n, 0);
  for (uint32_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// An image pushed in packets of 490 bytes lands page by page at the start
// of the erased partition, its last page padded as erased flash; success
// is answered once, after the last packet.
TEST(Dravo, AFlashPushErasesThePartitionAndWritesTheImageInPages) {
  with_partition("dravo-flash", [] {
    // Something of an earlier image beyond the new one's end.
    zubo_flash_handle h = 0;
    ASSERT_EQ(zubo_Flash_Open(&h, "img"), 0);
    const std::vector<uint8_t> old(kPage, 0x5A);
    ASSERT_EQ(zubo_Flash_Write(h, 70, 1, old.data()), 0);
    ASSERT_EQ(zubo_Flash_Close(&h), 0);

    host(frame(4, 0, 0, 0, ""));
    g_sent.clear();
    const std::string image = image_bytes(5000);
    host(frame(4, 35, 1, 5000, "img:modem.bin"));
    uint16_t packet = 2;
    for (size_t at = 0; at < image.size(); at += 490) host(frame(4, 35, packet++, 5000, image.substr(at, 490)));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], status(4, DRAVO_OK));
    const std::vector<uint8_t> got = read_pages(0, 3);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 5000), image);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 5000, got.end()), std::vector<uint8_t>(3 * kPage - 5000, 0xFF));
    EXPECT_EQ(read_pages(70, 1), std::vector<uint8_t>(kPage, 0xFF)) << "the partition was erased whole";
  });
}

// Every failure answers failure and gives the partition back: an image
// larger than the partition, a name without partition or ':', an unknown
// partition, a packet out of order, bytes past the announced size.
TEST(Dravo, AFlashPushThatCannotBeDoneAnswersFailureAndGivesThePartitionBack) {
  struct row {
    const char *what;
    std::string name;
    uint32_t total;
    std::vector<uint16_t> packets;  // after packet 1, each of 100 bytes
  };
  const row rows[] = {
      {"larger than the partition", "img:big.bin", kCapacity + 1, {}},
      {"no ':'", "img", 100, {}},
      {"a name of two characters", "im:x.bin", 100, {}},
      {"no such partition", "nosuch:x.bin", 100, {}},
      {"out of order", "img:x.bin", 300, {2, 4}},
      {"past the size", "img:x.bin", 150, {2, 3}},
  };
  with_partition("dravo-flash-fail", [&] {
    zubo_flash_handle part = 0;
    zubo_flash_info info{};
    ASSERT_EQ(zubo_Flash_Open(&part, "img"), 0);
    ASSERT_EQ(zubo_Flash_Get_Info(part, &info), 0);
    ASSERT_EQ(zubo_Flash_Close(&part), 0);
    ASSERT_EQ(info.block_count * info.block_size_kb * 1024u, kCapacity);
    host(frame(5, 0, 0, 0, ""));
    for (const row &r : rows) {
      g_sent.clear();
      host(frame(5, 35, 1, r.total, r.name));
      for (uint16_t p : r.packets) host(frame(5, 35, p, r.total, std::string(100, 'x')));
      ASSERT_FALSE(g_sent.empty()) << r.what;
      EXPECT_EQ(g_sent.back(), status(5, DRAVO_FAIL)) << r.what;
      EXPECT_EQ(g_sent.size(), 1u) << r.what;
      // Given back: the three application handles are all free again.
      zubo_flash_handle h[3] = {};
      for (zubo_flash_handle &one : h) EXPECT_EQ(zubo_Flash_Open(&one, "img"), 0) << r.what;
      for (zubo_flash_handle &one : h) zubo_Flash_Close(&one);
    }
  });
}

// What the certificate store was handed.
struct stored_cert {
  uint32_t kind;
  std::string name, first, second;
  bool second_given;
};
std::vector<stored_cert> g_stored;
int32_t g_store_result;
int32_t fake_store(uint32_t kind, const char *name, const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
  g_stored.push_back({kind, name, std::string(a, a + an), b ? std::string(b, b + bn) : "", b != nullptr});
  return g_store_result;
}

void push_file(uint8_t tid, uint8_t cmd, const std::string &name, const std::string &data) {
  host(frame(tid, cmd, 1, static_cast<uint32_t>(data.size()), name));
  host(frame(tid, cmd, 2, static_cast<uint32_t>(data.size()), data));
}

// An application certificate push: kind 1 is two files (the key's pushed as
// a new transfer of transaction 0) handed together under the first name,
// then deleted; a store that refuses keeps them; a PSK table (kind 3) is
// handed over alone; without a store nothing is deleted; each push starts
// with a hello, which forgets the kept name and file.
TEST(Dravo, CertificatePushesHandTheirFilesToTheStore) {
  fdt::run([] {
    start_logger();
    g_stored.clear();
    g_store_result = 0;
    dravo_set_cert_store(fake_store);
    host(frame(4, 0, 0, 0, ""));
    push_file(4, 17, "app/client", "CERT");
    EXPECT_TRUE(g_stored.empty()) << "the key's file is still to come";
    EXPECT_EQ(fdt::file_text("/datatx/app/client"), "CERT");
    push_file(0, 17, "app/client.key", "KEY");
    ASSERT_EQ(g_stored.size(), 1u);
    EXPECT_EQ(g_stored[0].kind, 1u);
    EXPECT_EQ(g_stored[0].name, "client");
    EXPECT_EQ(g_stored[0].first, "CERT");
    EXPECT_EQ(g_stored[0].second, "KEY");
    EXPECT_EQ(fdt::file_text("/datatx/app/client"), "<missing>");
    EXPECT_EQ(fdt::file_text("/datatx/app/client.key"), "<missing>") << "the plain key is deleted";
    // Refused by the store: both files stay.
    g_store_result = -3;
    host(frame(6, 0, 0, 0, ""));
    push_file(6, 17, "app/other", "C2");
    push_file(0, 17, "app/other.key", "K2");
    ASSERT_EQ(g_stored.size(), 2u);
    EXPECT_EQ(g_stored[1].name, "other");
    EXPECT_EQ(fdt::file_text("/datatx/app/other.key"), "K2");
    // A PSK table: one file, no key.
    g_store_result = 0;
    host(frame(7, 0, 0, 0, ""));
    push_file(7, 23, "app/psk", "id:00");
    ASSERT_EQ(g_stored.size(), 3u);
    EXPECT_EQ(g_stored[2].kind, 3u);
    EXPECT_EQ(g_stored[2].name, "psk");
    EXPECT_FALSE(g_stored[2].second_given);
    EXPECT_EQ(fdt::file_text("/datatx/app/psk"), "<missing>");
    // A CA list: two files, only the first handed over.
    host(frame(8, 0, 0, 0, ""));
    push_file(8, 20, "app/root", "CA");
    push_file(0, 20, "app/root.2", "unused");
    ASSERT_EQ(g_stored.size(), 4u);
    EXPECT_EQ(g_stored[3].kind, 2u);
    EXPECT_EQ(g_stored[3].first, "CA");
    EXPECT_FALSE(g_stored[3].second_given);
    // No store: the files stay.
    dravo_set_cert_store(nullptr);
    host(frame(9, 0, 0, 0, ""));
    push_file(9, 23, "app/psk2", "id:01");
    EXPECT_EQ(g_stored.size(), 4u);
    EXPECT_EQ(fdt::file_text("/datatx/app/psk2"), "id:01");
    // A name outside the application's folder, or without a certificate name.
    for (const char *bad : {"../x/y", "app/", "noslash"}) {
      host(frame(9, 0, 0, 0, ""));
      host(frame(9, 23, 1, 1, bad));
      host(frame(9, 23, 2, 1, "z"));
    }
    EXPECT_EQ(fdt::file_text("/x/y"), "<missing>");
  });
}

TEST(Dravo, HostPathsStayInsideTheirBaseDirectory) {
  fdt::run([] {
    start_logger();
    ASSERT_EQ(fdt::make_file("/secret", "s"), 0);
    host(frame(5, 0, 0, 0, ""));
    for (const char *bad : {"../secret", "/secret", "a/../../secret", ".."}) {
      g_sent.clear();
      host(frame(5, 3, 0, 0, bad));
      ASSERT_FALSE(g_sent.empty());
      EXPECT_EQ(g_sent.back(), status(5, DRAVO_FAIL)) << bad;
      host(frame(5, 4, 0, 0, bad));
      EXPECT_EQ(g_sent.back(), status(5, DRAVO_FAIL)) << bad;
      host(frame(5, 2, 1, 1, bad));
      host(frame(5, 2, 2, 1, "x"));
    }
    EXPECT_EQ(fdt::file_text("/secret"), "s");
  });
}

TEST(Dravo, ForwardingSendsEachLineAsItIsLogged) {
  fdt::run([] {
    start_logger();
    uint32_t h = 0;
    ASSERT_EQ(dravo_register("", &h, "fw"), 0);
    log_text("", h, "quiet");
    EXPECT_TRUE(g_sent.empty());
    host(frame(2, 6, 0, 0, ""));
    log_text("", h, "loud");
    dravo_print("printed %d", 1, std::vector<uint32_t>{5}.data());
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0], frame(1, 5, 0, 0, "loud"));
    EXPECT_EQ(g_sent[1], frame(1, 5, 0, 0, "printed 5"));
    EXPECT_EQ(buffer_of("fw"), "quiet\x03loud\x03"); // printing stores nothing
    host(frame(2, 7, 0, 0, ""));
    log_text("", h, "quiet again");
    EXPECT_EQ(g_sent.size(), 2u);
  });
}

TEST(Dravo, ConfigurationSelectsThePortAndTheRingLosesTheEleventhFrame) {
  const struct {
    const char *text;
    uint16_t port;
  } rows[] = {{"1;UART", 257}, {"1;USB_SER3", 516}, {"1", 540}, {"1;USB", 540}, {"0;UART", 0}, {"", 0}};
  for (const auto &r : rows) EXPECT_EQ(dravo_config_port(r.text, static_cast<uint32_t>(strlen(r.text))), r.port) << r.text;
  // In a process of its own: the full ring stays behind.
  fdt::run([] {
    const uint8_t f[DRAVO_FRAME_MAX] = {};
    EXPECT_EQ(dravo_ring_free(), DRAVO_RING_SLOTS);
    for (uint32_t i = 0; i < DRAVO_RING_SLOTS; i++) EXPECT_TRUE(dravo_ring_put(f, sizeof f));
    EXPECT_FALSE(dravo_ring_put(f, sizeof f));
    EXPECT_EQ(dravo_ring_free(), 0u);
  });
}

TEST(Dravo, WithoutTheLoggerThreadLogsStoreNothingButRegistrationWorks) {
  fdt::run([] {
    uint32_t h = 0;
    ASSERT_EQ(dravo_register("", &h, "early"), 0);
    EXPECT_EQ(log_text("", h, "lost"), 0);
    EXPECT_EQ(buffer_of("early"), "");
    EXPECT_EQ(dravo_deregister("", h), 0);
  });
}

} // namespace
