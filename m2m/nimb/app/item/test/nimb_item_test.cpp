// The factory item store and the hardware variant over a record of the
// test's own; the secure-data-area restore, the reserved paths and the
// error numbers over the test file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crc.h"
#include "efs.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "nimb_item.h"
#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "test_fs.h"

namespace {

uint8_t g_record[NIMB_ITEM_RECORD_BYTES];
int g_loads;
bool g_load_fails;
int loader(uint8_t *out) {
  g_loads++;
  if (g_load_fails) return -1;
  memcpy(out, g_record, sizeof g_record);
  return 0;
}

void record(int8_t version, uint16_t marker = NIMB_ITEM_MARKER, bool serial = true) {
  memset(g_record, 0, sizeof g_record);
  memcpy(g_record, &marker, 2);
  g_record[2] = static_cast<uint8_t>(version);
  if (serial) g_record[7] = 0x11;
  g_record[37] = 0x25;  // item 7's second byte
  // Item 12 of version 3 at 99, of version 4 at 107 (over the 3's).
  const bool v4 = version >= 4;
  for (int i = 0; i < 32; i++) g_record[(v4 ? 107 : 99) + i] = static_cast<uint8_t>((v4 ? 0xC0 : 0xA0) + i);
}

void item_boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    g_loads = 0;
    g_load_fails = false;
    nimb_item_reset_state();
    nimb_item_loader_set(loader);
    body();
    nimb_item_loader_set(nullptr);
    nimb_item_reset_state();
  });
}

TEST(NimbItem, ItemsFollowTheRecordsVersion) {
  item_boot([] {
    record(4);
    uint8_t b2[2], b8[8], b32[32], b16[16];
    EXPECT_EQ(nimb_item_read(9, b2, 2), 3u);
    EXPECT_EQ(nimb_item_read(11, b8, 8), 0u);
    EXPECT_EQ(nimb_item_read(12, b32, 32), 0u);
    EXPECT_EQ(b32[0], 0xC0u);  // offset 107
    EXPECT_EQ(nimb_item_read(6, b16, 16), 1u);
    EXPECT_EQ(nimb_item_read(13, b2, 2), 3u);
    EXPECT_EQ(nimb_item_read(0, nullptr, 2), 1u);
    EXPECT_EQ(g_loads, 1) << "the record is read once";
    nimb_item_reset_state();
    record(3);
    EXPECT_EQ(nimb_item_read(11, b8, 8), 3u);
    EXPECT_EQ(nimb_item_read(12, b32, 32), 0u);
    EXPECT_EQ(b32[0], 0xA0u);  // offset 99
    EXPECT_EQ(nimb_item_read(9, b2, 2), 0u);
    nimb_item_reset_state();
    record(2);
    EXPECT_EQ(nimb_item_read(12, b32, 32), 3u);
    uint32_t size = 0;
    void *b = nimb_item_alloc(6, &size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(nimb_free_buffer(b), 0u);
    EXPECT_EQ(nimb_free_buffer(nullptr), 1u);
    EXPECT_EQ(nimb_item_alloc(13, &size), nullptr);
  });
}

TEST(NimbItem, VariantIsKnownOnlyFromAValidRecordAndRetriedLater) {
  item_boot([] {
    record(4, 0x1234);
    EXPECT_EQ(nimb_get_hw_variant(), 255u);
    nimb_item_reset_state();
    g_loads = 0;
    g_load_fails = true;
    EXPECT_EQ(nimb_get_hw_variant(), 255u);
    EXPECT_EQ(g_loads, 10) << "ten attempts, a failed load tried again each time";
    g_load_fails = false;
    record(4);
    EXPECT_EQ(nimb_get_hw_variant(), 0x25u);
    record(4, NIMB_ITEM_MARKER);
    EXPECT_EQ(nimb_get_hw_variant(), 0x25u);
    nimb_item_reset_state();
    record(4, NIMB_ITEM_MARKER, false);
    EXPECT_EQ(nimb_get_hw_variant(), 255u) << "an all-zero item 3 is no record";
  });
}

void fs_boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    body();
    nimb_sda_set_reader_set(nullptr);
  });
}

TEST(NimbFsRules, ReservedPathsAndTheirError) {
  fs_boot([] {
    struct row {
      const char *path;
      int reserved;
    } rows[] = {{"/nv", 1},           {"/nv/item", 1},    {"nv/item", 1},     {"/nvx", 0},       {"/SDA", 1},
                {"/SDA/TSD/1", 1},    {"/firmware/a", 1}, {"/.efs_private", 1}, {"/safe/x", 1},  {"/datatx/a", 1},
                {"/efs_public/b", 1}, {"/ril", 1},        {"/mod/a", 0},      {"/datatxt", 0},   {"/", 0}};
    for (const row &r : rows) EXPECT_EQ(nimb_fs_is_reserved_path(r.path), r.reserved) << r.path;
    EXPECT_EQ(nimb_fs_is_reserved_path(nullptr), 0);
    efs_mkdir("/nv", 0755);
    EXPECT_EQ(nimb_fs_open("/nv/x", EFS_O_CREAT | EFS_O_WRONLY), -1);
    EXPECT_EQ(nimb_fs_map_errno(), 13);
    efs_stat_type st;
    EXPECT_EQ(nimb_fs_stat("nv", &st), -1);
    EXPECT_EQ(nimb_fs_unlink("/datatx/y"), -1);
    EXPECT_EQ(nimb_fs_map_errno(), 13);
    int fd = nimb_fs_open("/free", EFS_O_CREAT | EFS_O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nimb_fs_close(fd), 0);
    EXPECT_EQ(nimb_fs_stat("/missing", &st), -1);
    EXPECT_EQ(nimb_fs_map_errno(), 2);
  });
  struct map {
    int32_t from, to;
  } maps[] = {{0, 0}, {4, 84}, {5, 22}, {6, 12}, {1006, 17}, {1007, 5}, {1122, 122}, {1110, 110}, {-1, 5}};
  for (const map &m : maps) EXPECT_EQ(nimb_fs_map_error(m.from), m.to) << m.from;
}

// Family 1 as a firmware context drives it: one request, its word result.
struct fs_family {
  nimb_rm_context ctx{};
  int32_t call(uint16_t sub, uint32_t handle, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    nimb_fs_req q{sizeof q, 0, handle, {a0, a1, a2}};
    nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
    EXPECT_EQ(nimb_fs_dispatcher_req_priv(sub, &q, &resp, &ctx), 0u) << sub;
    return static_cast<int32_t>(resp.result);
  }
  static uint32_t a(const void *p) { return reinterpret_cast<uint32_t>(p); }
};

// Streams and directory iterators live under the application's handles: a
// call reaches the object of its kind only, a closed handle reaches
// nothing, and a stopped module's objects are closed.
TEST(NimbFsFamily, StreamsAndIteratorsLiveUnderTheApplicationsHandles) {
  fs_boot([] {
    fs_family f;
    const uint32_t out = 0x31, in = 0x32, dir = 0x40;
    ASSERT_EQ(f.call(NIMB_FS_SUB_FOPEN, out, f.a("/f.txt"), f.a("w")), static_cast<int32_t>(out));
    EXPECT_EQ(f.call(NIMB_FS_SUB_FOPEN, out, f.a("/g.txt"), f.a("w")), 0) << "the handle is taken";
    EXPECT_EQ(f.call(NIMB_FS_SUB_FPUTS, out, f.a("hello\n")), 0);
    EXPECT_EQ(f.call(NIMB_FS_SUB_FPUTC, out, '!'), '!');
    EXPECT_EQ(f.call(NIMB_FS_SUB_FCLOSE, out), 0);
    EXPECT_EQ(f.call(NIMB_FS_SUB_FCLOSE, out), -1) << "closed once";
    EXPECT_EQ(f.call(NIMB_FS_SUB_FOPEN, 0, f.a("/f.txt"), f.a("r")), 0) << "handle 0 names nothing";
    ASSERT_EQ(f.call(NIMB_FS_SUB_FOPEN, in, f.a("/f.txt"), f.a("r")), static_cast<int32_t>(in));
    char line[16] = {};
    EXPECT_EQ(f.call(NIMB_FS_SUB_FGETS, in, f.a(line), sizeof line), static_cast<int32_t>(f.a(line)));
    EXPECT_STREQ(line, "hello\n");
    EXPECT_EQ(f.call(NIMB_FS_SUB_FTELL, in), 6);
    EXPECT_EQ(f.call(NIMB_FS_SUB_FGETC, in), '!');
    EXPECT_EQ(f.call(NIMB_FS_SUB_FGETC, in), -1);
    ASSERT_EQ(f.call(NIMB_FS_SUB_OPENDIR, dir, f.a("/")), static_cast<int32_t>(dir));
    char buf[4];
    EXPECT_EQ(f.call(NIMB_FS_SUB_FREAD, dir, f.a(buf), 1, sizeof buf), 0) << "an iterator is no stream";
    EXPECT_EQ(f.call(NIMB_FS_SUB_CLOSEDIR, in), -1) << "a stream is no iterator";
    std::vector<std::string> names;
    for (int i = 0; i < 64; i++) {
      nimb_fs_req q{sizeof q, 0, dir, {}};
      nimb_fs_dirent_resp resp{};
      resp.size = sizeof resp;
      ASSERT_EQ(nimb_fs_dispatcher_req_priv(NIMB_FS_SUB_READDIR, &q, &resp, &f.ctx), 0u);
      if (resp.result != 0) break;
      names.push_back(resp.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "f.txt"), names.end());
    EXPECT_EQ(f.call(NIMB_FS_SUB_CLOSEDIR, dir), 0);
    ASSERT_EQ(f.call(NIMB_FS_SUB_OPENDIR, dir, f.a("/")), static_cast<int32_t>(dir));
    nimb_fs_release_context(&f.ctx);
    EXPECT_EQ(nimb_rm_handle_firmware(&f.ctx, NIMB_FAMILY_FS, in), 0u);
    EXPECT_EQ(nimb_rm_handle_firmware(&f.ctx, NIMB_FAMILY_FS, dir), 0u);
    // The stream was closed: the file opens for writing again.
    ASSERT_EQ(f.call(NIMB_FS_SUB_FOPEN, out, f.a("/f.txt"), f.a("a")), static_cast<int32_t>(out));
    EXPECT_EQ(f.call(NIMB_FS_SUB_FCLOSE, out), 0);
    nimb_fs_req q{sizeof q, 0, 0, {}};
    nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
    EXPECT_EQ(nimb_fs_dispatcher_req_priv(NIMB_FS_SUB_ERRNO + 1, &q, &resp, &f.ctx), NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(resp.result, 0xEEEEEEEEu);
  });
}

// Descriptors pass as they are; the reserved paths are refused by the calls
// that check them, with the application's error 13.
TEST(NimbFsFamily, DescriptorsPassAndReservedPathsAreRefused) {
  fs_boot([] {
    fs_family f;
    const int32_t fd = f.call(NIMB_FS_SUB_OPEN, 0, f.a("/d.bin"), EFS_O_CREAT | EFS_O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f.call(NIMB_FS_SUB_WRITE, static_cast<uint32_t>(fd), f.a("abc"), 3), 3);
    EXPECT_EQ(f.call(NIMB_FS_SUB_CLOSE, static_cast<uint32_t>(fd)), 0);
    efs_stat_type st{};
    EXPECT_EQ(f.call(NIMB_FS_SUB_STAT, 0, f.a("/d.bin"), f.a(&st)), 0);
    EXPECT_EQ(st.st_size, 3u);
    efs_mkdir("/nv", 0755);
    struct row {
      uint16_t sub;
      uint32_t a0, a1;
      int32_t result;
    } rows[] = {
        {NIMB_FS_SUB_FOPEN, f.a("/nv/x"), f.a("w"), 0},   {NIMB_FS_SUB_OPEN, f.a("/nv/x"), EFS_O_CREAT, -1},
        {NIMB_FS_SUB_RENAME, f.a("/d.bin"), f.a("/nv/d"), -1}, {NIMB_FS_SUB_REMOVE, f.a("/nv"), 0, -1},
        {NIMB_FS_SUB_UNLINK, f.a("/nv/y"), 0, -1},
    };
    for (const row &r : rows) {
      EXPECT_EQ(f.call(r.sub, 0x50, r.a0, r.a1), r.result) << r.sub;
      EXPECT_EQ(f.call(NIMB_FS_SUB_ERRNO, 0), 13) << r.sub;
      efs_errno = 0;
    }
    EXPECT_EQ(f.call(NIMB_FS_SUB_STAT, 0, f.a("/d.bin"), f.a(&st)), 0) << "the rename was refused";
  });
}

// The set: version, first-record offset, records {data offset, size, gap,
// CRC, path, data}.
std::vector<uint8_t> g_set;
int reader(const uint8_t **set, uint32_t *length) {
  *set = g_set.data();
  *length = static_cast<uint32_t>(g_set.size());
  return 0;
}
uint32_t crc_of(const std::string &s) {
  return crc32_calc_bits(reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint16_t>(s.size() * 8), 0);
}
void put_word(std::vector<uint8_t> &v, uint32_t w) { v.insert(v.end(), reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4); }
void make_set(uint32_t version, const std::vector<std::pair<std::string, std::string>> &items) {
  g_set.clear();
  put_word(g_set, version);
  put_word(g_set, 8);
  for (const auto &[path, data] : items) {
    const uint32_t off = 16 + static_cast<uint32_t>(path.size()) + 1;
    put_word(g_set, off);
    put_word(g_set, static_cast<uint32_t>(data.size()));
    put_word(g_set, 3);
    put_word(g_set, crc_of(data));
    g_set.insert(g_set.end(), path.begin(), path.end());
    g_set.push_back(0);
    g_set.insert(g_set.end(), data.begin(), data.end());
    g_set.insert(g_set.end(), 3, 0xEE);
  }
}
std::string text_of(const char *path) {
  std::string out;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return "<none>";
  char buf[64];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  efs_close(fd);
  return out;
}

TEST(NimbFsRules, OperatorItemsAreRestoredFromTheirCopies) {
  fs_boot([] {
    EXPECT_EQ(nimb_sda_restore_oe_items(), 0) << "no reader: no partition handle";
    nimb_sda_set_reader_set(reader);
    const std::vector<std::pair<std::string, std::string>> four = {
        {"/SDA/oe_perso_data.ini", "perso"}, {"/SDA/TSD/1", "one"}, {"/SDA/TSD/2", "two"}, {"/SDA/TSD/3", "three"}};
    make_set(4, four);
    efs_mkdir("/SDA", 0755);
    efs_mkdir("/SDA/TSD", 0755);
    int fd = efs_open("/SDA/TSD/stray", EFS_O_CREAT | EFS_O_WRONLY, 0644);
    efs_close(fd);
    EXPECT_NE(nimb_sda_restore_oe_items(), 0);
    EXPECT_EQ(text_of("/SDA/TSD/stray"), "<none>") << "the directory was emptied";
    for (const auto &[path, data] : four) EXPECT_EQ(text_of(path.c_str()), data);
    EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/1", 3, crc_of("one")), 0);
    EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/1", 4, crc_of("one")), -2);
    EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/1", 3, crc_of("two")), -6);
    EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/9", 3, 0), -1);
    // A version-5 set whose fifth record names another path.
    auto five = four;
    five.push_back({"/SDA/TSD/5", "five"});
    make_set(5, five);
    EXPECT_EQ(nimb_sda_restore_oe_items(), 0);
    EXPECT_EQ(text_of("/SDA/TSD/5"), "<none>");
    make_set(6, four);
    EXPECT_EQ(nimb_sda_restore_oe_items(), 0);
    g_set.resize(20);
    g_set[0] = 4;
    EXPECT_EQ(nimb_sda_restore_oe_items(), -1) << "a set cut short cannot be read";
  });
}

void put_file(const char *path, const std::string &data) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, data.data(), static_cast<uint32_t>(data.size())), static_cast<int32_t>(data.size()));
  ASSERT_EQ(efs_close(fd), 0);
}

// The item's CRC counts a 16-bit number of bits: an item longer than one
// read is checked over its first size mod 8192 bytes, the rest only read.
TEST(NimbFsRules, AnItemsCrcCoversItsFirstSizeMod8192Bytes) {
  fs_boot([] {
    efs_mkdir("/SDA", 0755);
    efs_mkdir("/SDA/TSD", 0755);
    for (uint32_t size : {1000u, 8191u, 8192u, 9000u}) {
      std::string data(size, '\0');
      for (uint32_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + 1);
      put_file("/SDA/TSD/1", data);
      const uint32_t crc = crc_of(data.substr(0, size % 8192));
      EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/1", size, crc), 0) << size;
      data[size - 1] ^= 0x40;
      put_file("/SDA/TSD/1", data);
      EXPECT_EQ(nimb_sda_check_file("/SDA/TSD/1", size, crc), size % 8192 == 0 || size > 8192 ? 0 : -6) << size;
    }
  });
}

}  // namespace
