// The GP store's lower layers over a fake normal world: the listener
// records and their chunking, names and paths, the protection of meta
// blocks, segments and the index, the backup fallback, and the version
// table in its file and RPMB forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gp_store.h"
#include "gp_version_rpmb.h"
#include "koru_fts.h"
#include "store_fake_world.h"

namespace {

// The directory name of the identity 00 01 .. 1F, worked out by hand:
// 00 01 02 -> 000000 000000 000100 000010 -> "AAEC", and so on; the last
// two bytes 1E 1F -> 000111 100001 111100 -> "Hh8" and the pad.
const char kDir0to31[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8_";

// Fixture shared by the tests below: a fake kernel, the fake normal world built on it (listener
// files, RPMB sector, properties), one application and one object context. A test drives the
// store's functions, then looks at or edits the listener's files and requests directly. The store
// keeps its state in globals reached through gp_storage() and tessera_record(), so TearDown has to
// empty them between tests.
class Store : public ::testing::Test {
protected:
  void SetUp() override {
    g_fake = &fk;
    // Set before start(). The limit fixes the size of the index file: 60 entries of 25 bytes and
    // an 88-byte head make the 1588 bytes checked below.
    a.rec.props.TA_MAX_STORAGE_FILES = 60;
    ASSERT_EQ(a.start(), 0u);
    ASSERT_EQ(gpCommon_Init(), 0u);
  }
  void TearDown() override {
    // The storage is shut down while the fake kernel can still be reached. g_fake goes last,
    // because it points at a member that dies with the fixture.
    gp_storage_shutdown();
    ObjectList_clear(&tessera_record()->singletons);
    ObjectList_clear(&tessera_record()->services);
    g_fake = nullptr;
  }

  std::string dir() const { return std::string("/persist/data/") + kDir0to31 + "/"; }
  // operator[] creates an empty file when the name is missing, so this is for files that exist or
  // are being planted. Use has() to ask whether a file exists, as it adds nothing.
  std::vector<uint8_t> &file(const std::string &name) { return w.listener.files[dir() + name]; }
  bool has(const std::string &name) const { return w.listener.files.count(dir() + name) != 0; }

  // An object of one data segment (no attributes) in the meta cache and its file.
  void make_object(gp_object_context &c, const std::string &id, const std::string &data, uint32_t version,
                   bool backup = false) {
    // Builds the meta block by hand in the shared meta cache, writes the segment, then the meta
    // block. The cache must not be touched by another object in between. ASSERT macros need a void
    // function, so failures are not returned to the caller.
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.object_id, id.data(), id.size());
    c.object_id_len = static_cast<uint32_t>(id.size());
    ASSERT_EQ(gpCommon_Gen_Random_Filename(id.data(), c.object_id_len, c.file_name, 21), 0u);
    c.version = version;
    uint8_t *meta = gp_storage()->meta_cache;
    std::memset(meta, 0, kGpMetaSize);
    gp_put32(meta + gp_meta_block::version, version);
    // 21 bytes are the 20 characters of the name and its terminator.
    std::memcpy(meta + gp_meta_block::file_name, c.file_name, 21);
    std::memcpy(meta + gp_meta_block::object_id, id.data(), id.size());
    gp_put32(meta + gp_meta_block::object_id_len, c.object_id_len);
    gp_put32(meta + gp_meta_block::data_size, static_cast<uint32_t>(data.size()));
    gp_put32(meta + gp_meta_block::max_object_size, 0x7FFFFFFF);
    gp_put32(meta + gp_meta_block::object_type, TEE_TYPE_DATA);
    gp_put32(meta + gp_meta_block::attr_len, 4096);
    gp_put32(meta + gp_meta_block::entries_used, 1);
    // With no attributes, entry 0 is the data itself. It starts at 4096, right behind the meta
    // block, and takes a full 4096 bytes however short the data is.
    gp_put32(gp_segment_entry(meta, 0) + gp_seg::offset, 4096);
    gp_put32(gp_segment_entry(meta, 0) + gp_seg::length, 4096);
    std::vector<uint8_t> seg(4096, 0);
    // The data must fit the one segment of 4096 bytes. The rest stays zero, and data_size in the
    // meta block tells where the content ends.
    std::memcpy(seg.data(), data.data(), data.size());
    // As a data write does: only the first file write asks for the backup.
    c.backup = backup ? 1 : 0;
    ASSERT_EQ(data_Protect_And_Write_Segment(&c, 0, seg.data(), 4096), 0u);
    // Cleared before the meta write. A second request would replace the \".bak\" of the old file
    // with one that already holds the new segment.
    c.backup = 0;
    ASSERT_EQ(data_Protect_And_Write_Meta_Data(&c), 0u);
  }

  // Meta block and segment 0 read afresh (nothing from the cache).
  uint32_t read_object(gp_object_context &c, std::string *data) {
    // With the cached name blanked no object matches the cache, so the meta block has to come from
    // the listener and be verified again.
    std::memset(gp_storage()->meta_cache_name, 0, 21);
    gp_object_info info{};
    uint32_t r = data_Read_And_Verify_Meta_Data(&c, &info);
    if (r != 0) return r;
    std::vector<uint8_t> seg(4096, 0);
    r = data_Read_And_Verify_Segment(&c, 0, seg.data(), 4096);
    // The segment is cut to data_size, which drops the zero padding: \"hello\" comes back as 5
    // characters, not 4096. On an error *data keeps its earlier value, so callers check the result
    // first.
    if (r == 0) *data = std::string(reinterpret_cast<char *>(seg.data()), info.data_size);
    return r;
  }

  // Declared before w, which is built from it; members are constructed in the order of
  // declaration.
  fake_kernel fk;
  fake_world w{fk};
  tessera_app a{0x40000};
  gp_object_context ctx{};
};

// ---- names and paths ----

TEST_F(Store, TheDirectoryNameIsTheIdentityInTheStoresAlphabet) {
  // 32 bytes give 43 symbols of six bits and one pad, 44 characters in all. A set fuse appends
  // \"Alt\" to that, making 47.
  struct {
    uint8_t fill;  // 0: bytes 0..31; else FB EF BE repeated, FF FF at the end
    uint8_t fuse;
    std::string want;
  } cases[] = {
      {0, 0, kDir0to31},
      {0, 1, std::string(kDir0to31) + "Alt"},
      // FB EF BE -> 62 62 62 62 ('+'), FF FF -> 63 63 60 ('-' '-' '8') and the pad.
      {1, 0, std::string(40, '+') + "--8_"},
  };
  for (auto &c : cases) {
    for (uint32_t i = 0; i < 32; ++i) {
      static const uint8_t rep[3] = {0xFB, 0xEF, 0xBE};
      // The triple fits ten times into the first 30 bytes and gives 40 equal symbols. The last two
      // bytes are FF, to reach symbol 63 and the pad.
      w.app_id[i] = c.fill == 0 ? static_cast<uint8_t>(i) : i < 30 ? rep[i % 3] : 0xFF;
    }
    w.fuse_alt = c.fuse;
    gp_object_context x{};
    ASSERT_EQ(gpCommon_Init_App_Info(&x), 0u);
    EXPECT_EQ(std::string(x.dir_name), c.want);
    EXPECT_EQ(std::string(x.index_dir_name), c.want);
  }
  gp_object_context x{};
  // Every kernel call now fails, so the identity cannot be fetched. The context must then stay
  // marked as not ready.
  w.fk.svc = [](int32_t, const uint32_t *) -> uint64_t { return static_cast<uint32_t>(-1); };
  EXPECT_EQ(gpCommon_Init_App_Info(&x), TEE_ERROR_GENERIC);
  EXPECT_EQ(x.app_info_ready, 0);
}

TEST_F(Store, TheObjectFileNameIsTheLowSixBitsOfTheIdentifiersSha1) {
  char name[21];
  // SHA-1("abc") = a9 99 3e 36 47 ...: a9 & 63 = 41 'p', 99 & 63 = 25 'Z', 3e = 62 '+', 36 = 54 '2'.
  ASSERT_EQ(gpCommon_Gen_Random_Filename("abc", 3, name, 21), 0u);
  EXPECT_STREQ(name, "pZ+2HGBq6+lx4QCscQYd");
  // A null identifier of length 0 is hashed as empty input rather than refused. Its SHA-1 starts
  // da 39 a3: da & 63 = 26 'a', 39 = 57 '5', a3 & 63 = 35 'j'.
  ASSERT_EQ(gpCommon_Gen_Random_Filename(nullptr, 0, name, 21), 0u);
  EXPECT_STREQ(name, "a5juerLNyV-vVgYQvYHJ");
  // One byte short: 20 characters fit, but their terminator does not.
  EXPECT_EQ(gpCommon_Gen_Random_Filename("abc", 3, name, 20), TEE_ERROR_GENERIC);
}

TEST_F(Store, APathFitsWithItsTerminatorOrIsRefused) {
  char out[kGpPathBuf];
  // "/persist/data/" (14) + 44 + "/" + name: a name of 68 makes 127 characters.
  std::string fits(68, 'n'), over(69, 'n');
  // ctx is still all zero here, so the path call itself works out the directory name and makes the
  // probe whose answer ends up in legacy.
  ASSERT_EQ(gpCommon_Get_File_Path(&ctx, fits.c_str(), out, sizeof out), 0u);
  EXPECT_EQ(std::string(out), dir() + fits);
  EXPECT_EQ(ctx.legacy, 1);  // appsfw's answer to the probe is an error record
  EXPECT_EQ(gpCommon_Get_File_Path(&ctx, over.c_str(), out, sizeof out), TEE_ERROR_BAD_PARAMETERS);
  // A refused path leaves an empty string, not a truncated path that could name another file.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(gpCommon_Get_File_Path(&ctx, "x", out, 0), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(gpCommon_Get_File_Path(&ctx, nullptr, out, sizeof out), TEE_ERROR_BAD_PARAMETERS);
  // The probe ran once.
  EXPECT_EQ(std::count_if(w.listener.requests.begin(), w.listener.requests.end(),
                          [](auto &r) { return r.command == 12; }),
            1);

  // The file-I/O layer takes at most 128 characters, checked before any request.
  std::string p128 = "/persist/data/" + std::string(114, 'p'), p129 = p128 + "p";
  uint8_t b[4];
  uint32_t n = 0;
  // The count is taken before the two refused calls. If it has not moved afterwards, the length
  // was checked without sending anything to the listener.
  size_t before = w.listener.requests.size();
  EXPECT_EQ(koru_fts_read_file(p129.c_str(), b, 4, 0, &n), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(koru_fts_remove_file(p129.c_str()), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(w.listener.requests.size(), before);
  EXPECT_EQ(koru_fts_read_file(p128.c_str(), b, 4, 0, &n), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(w.listener.requests.back().path, p128);
}

// ---- the listener client ----

TEST_F(Store, ReadsStopAtTheEndOfTheFile) {
  w.listener.files["/persist/data/f"] = std::vector<uint8_t>(100, 0x33);
  std::vector<uint8_t> b(4096, 0);
  // Starts at 7 so that a count left unwritten by the call would show.
  uint32_t n = 7;
  ASSERT_EQ(koru_fts_read_file("/persist/data/f", b.data(), 4096, 0, &n), 0u);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(b[99], 0x33);
  EXPECT_EQ(b[100], 0);
  EXPECT_EQ(w.listener.requests.size(), 2u);  // the second answers count 0
  // An offset past the end is a success with 0 bytes, not an error, so callers must look at n and
  // not only at the result.
  ASSERT_EQ(koru_fts_read_file("/persist/data/f", b.data(), 4096, 500, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(w.listener.requests.back().command, 0u);
  EXPECT_EQ(w.listener.requests.back().size, 268u);
}

TEST_F(Store, WritesAreCutToTheListenersBuffer) {
  // A request holds at most 12288 - 272 = 12016 data bytes. If the listener takes less, the next
  // request starts where it stopped: with 8192 per transfer the second asks for 20000 - 8192 =
  // 11808 at offset 8192, and the third for 3616 at 16384.
  struct {
    uint32_t per_transfer;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // offset, count of each request
  } cases[] = {
      {12016, {{0, 12016}, {12016, 7984}}},
      {8192, {{0, 12016}, {8192, 11808}, {16384, 3616}}},
  };
  std::vector<uint8_t> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (auto &c : cases) {
    w.listener.requests.clear();
    w.listener.files.clear();
    // An old file with known content, so that the backup made by the first request can be told
    // from the new data.
    w.listener.files["/persist/data/w"] = {1, 2, 3};
    w.listener.per_transfer = c.per_transfer;
    // The value the probe gives in this fake world, set by hand because no path is built here. A
    // probe would also add a request to the counted list.
    ctx.legacy = 1;
    ctx.backup = 1;
    uint32_t n = 0;
    ASSERT_EQ(gpFileIO_Write_File(&ctx, "/persist/data/w", data.data(), 20000, 0, &n), 0u);
    EXPECT_EQ(n, 20000u);
    ASSERT_EQ(w.listener.requests.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(w.listener.requests[i].command, 1u);
      EXPECT_EQ(w.listener.requests[i].offset, c.want[i].first);
      EXPECT_EQ(w.listener.requests[i].count, c.want[i].second);
      EXPECT_EQ(w.listener.requests[i].size, 12288u);  // 272 + chunk, whatever the count
      // Only the first request of a write carries the backup flag. On a later one the listener
      // would copy a file that is already partly overwritten, and the three old bytes would be
      // lost.
      EXPECT_EQ(w.listener.requests[i].backup, i == 0 ? 1u : 0u);
    }
    EXPECT_EQ(w.listener.files["/persist/data/w"], data);
    EXPECT_EQ(w.listener.files["/persist/data/w.bak"], (std::vector<uint8_t>{1, 2, 3}));
  }
  // The exported write is group 0 and asks for no backup.
  w.listener.requests.clear();
  uint32_t n = 0;
  ASSERT_EQ(koru_fts_write_file("/persist/data/w", data.data(), 10, 0, &n), 0u);
  EXPECT_EQ(w.listener.requests[0].command, 1u);
  EXPECT_EQ(w.listener.requests[0].backup, 0u);
}

TEST_F(Store, ListenerAnswersBecomeGpResults) {
  // A missing file is still asked of the listener; the result comes from its answer, which is why
  // a request can be inspected on the next line.
  EXPECT_EQ(koru_fts_remove_file("/persist/data/none"), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(w.listener.requests.back().size, 260u);
  w.listener.files["/persist/data/a"] = {9};
  ASSERT_EQ(koru_fts_rename_file("/persist/data/a", "/persist/data/b"), 0u);
  EXPECT_EQ(w.listener.requests.back().size, 516u);
  EXPECT_EQ(w.listener.files.count("/persist/data/b"), 1u);
  w.listener.forced_error = 13;
  EXPECT_EQ(koru_fts_remove_file("/persist/data/b"), TEE_ERROR_STORAGE_NOT_AVAILABLE);
  uint8_t b[8];
  uint32_t n = 0;
  EXPECT_EQ(koru_fts_read_file("/persist/data/b", b, 8, 0, &n), TEE_ERROR_STORAGE_NOT_AVAILABLE);
  w.listener.forced_error = 0;
  // Without the listener service at all: a transport failure.
  w.fk.open_result[KORU_SVC_LISTENER] = 10;
  // Drops the objects held from earlier calls, so that the listener has to be opened again and the
  // failing open result is met.
  ObjectList_clear(&tessera_record()->singletons);
  EXPECT_EQ(koru_fts_remove_file("/persist/data/b"), TEE_ERROR_STORAGE_NOT_AVAILABLE);
}

TEST_F(Store, AResponseTooSmallAsksTheSizeAgainAndGivesUpAfterAFewTimes) {
  w.listener.files["/persist/data/f"] = std::vector<uint8_t>(50, 1);
  std::vector<uint8_t> b(50);
  uint32_t n = 0;
  ASSERT_EQ(koru_fts_read_file("/persist/data/f", b.data(), 50, 0, &n), 0u);
  // Taken after a first read, which has already made the store learn the listener's size. One
  // answer of \"too small\" must then cost exactly one further query.
  int queries = w.listener.size_queries;
  w.listener.size_out_times = 1;
  ASSERT_EQ(koru_fts_read_file("/persist/data/f", b.data(), 50, 0, &n), 0u);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(w.listener.size_queries, queries + 1);
  w.listener.size_out_times = 1000;
  EXPECT_EQ(koru_fts_write_file("/persist/data/f", b.data(), 50, 0, &n), TEE_ERROR_STORAGE_NOT_AVAILABLE);
  // The counter falls by one with each such answer. More than 990 left of 1000 means the write
  // gave up after fewer than ten tries instead of looping.
  EXPECT_GT(w.listener.size_out_times, 990);
  // A listener too small for the fixed part of a write.
  w.listener.size_out_times = 0;
  // 272 bytes are just the fixed part of a write and leave no room for data: 272 - 272 = 0. The
  // write has to fail, since no request could ever make progress.
  w.listener.size = 272;
  // Forgets the remembered size; otherwise the earlier, larger one would still be used.
  gp_storage()->listener_size = 0;
  EXPECT_EQ(koru_fts_write_file("/persist/data/f", b.data(), 50, 0, &n), TEE_ERROR_STORAGE_NOT_AVAILABLE);
}

// ---- protection and the backup ----

TEST_F(Store, AMetaBlockWithOneByteChangedIsRefusedAsCorrupt) {
  make_object(ctx, "obj", "hello", 5);
  std::string got;
  ASSERT_EQ(read_object(ctx, &got), 0u);
  EXPECT_EQ(got, "hello");
  // The offsets include the first and the last byte of the 4096-byte block, so the protection has
  // to span all of it.
  for (uint32_t at : {0u, 32u, 125u, 4095u}) {
    // Made anew in each round, because the failed read of the round before removed the file.
    make_object(ctx, "obj", "hello", 5);
    file(ctx.file_name)[at] ^= 0x01;
    EXPECT_EQ(read_object(ctx, &got), TEE_ERROR_CORRUPT_OBJECT) << at;
    EXPECT_FALSE(has(ctx.file_name)) << at;  // the corrupt file is removed
  }
}

TEST_F(Store, AFileThatFailsFallsBackToItsBackupCopy) {
  make_object(ctx, "obj", "first", 5);
  // A rewrite with the backup request: the listener keeps the old file as ".bak".
  ctx.backup = 1;
  std::vector<uint8_t> seg(4096, 0);
  std::memcpy(seg.data(), "first", 5);
  // Only the segment is rewritten, with the same version. The \".bak\" is therefore the complete
  // earlier file, whose meta block and segment belong together and match ctx.version.
  ASSERT_EQ(data_Protect_And_Write_Segment(&ctx, 0, seg.data(), 4096), 0u);
  ctx.backup = 0;
  ASSERT_TRUE(has(std::string(ctx.file_name) + ".bak"));
  std::vector<uint8_t> good = file(ctx.file_name);
  // The main file's meta block torn: the backup verifies and takes its place.
  file(ctx.file_name)[40] ^= 0xFF;
  std::string got;
  ASSERT_EQ(read_object(ctx, &got), 0u);
  EXPECT_EQ(got, "first");
  // The backup has been moved into the place of the main file, not copied.
  EXPECT_FALSE(has(std::string(ctx.file_name) + ".bak"));
  // A data segment flipped with a backup holding older content: refused.
  make_object(ctx, "obj", "old", 6);
  make_object(ctx, "obj", "new!", 6, true);
  // Byte 4097 lies in the data segment, so the meta block of the main file still verifies. Both
  // objects have version 6, so the version alone cannot tell the copies apart; the older segment
  // must still not be passed off as the new one.
  file(ctx.file_name)[4096 + 1] ^= 0x10;
  EXPECT_EQ(read_object(ctx, &got), TEE_ERROR_CORRUPT_OBJECT);
  // A missing object file reads as corrupt at the meta level.
  gp_object_context none{};
  // Exactly 20 characters and the terminator, filling the 21 bytes copied.
  std::memcpy(none.file_name, "nonexistentnamexxxxx", 21);
  gp_object_info info{};
  EXPECT_EQ(data_Read_And_Verify_Meta_Data(&none, &info), TEE_ERROR_CORRUPT_OBJECT);
}

TEST_F(Store, AnOlderValidlyTaggedMetaBlockIsRefused) {
  make_object(ctx, "obj", "v7", 7);
  std::vector<uint8_t> old = file(ctx.file_name);
  make_object(ctx, "obj", "v8", 8);
  // The block's tag is still good, but it carries version 7 while ctx expects 8. The version held
  // in the context is what refuses it.
  file(ctx.file_name) = old;  // the normal world puts the old copy back
  std::string got;
  EXPECT_EQ(read_object(ctx, &got), TEE_ERROR_CORRUPT_OBJECT);
}

TEST_F(Store, AttributesTakeTheirOwnSegmentOfAtLeast4096Bytes) {
  // Large enough to make the encoded attributes 5002 bytes, more than the 4096 that a segment has
  // at least.
  std::vector<uint8_t> big(4982, 0x5C);
  gp_stored_attr in[2] = {{0xC0000001u, 0, 0, big.data(), static_cast<uint32_t>(big.size())},
                          {0xF0000002u | TEE_ATTR_FLAG_VALUE, 17, 42, nullptr, 0}};
  uint8_t *buf = nullptr;
  uint32_t l = 0;
  ASSERT_EQ(gp_attr_buffer_encode(in, 2, &buf, &l), 0u);
  EXPECT_EQ(l, 5002u);  // 8 + 4982 + 12
  make_object(ctx, "keyobj", "", 3);
  uint8_t *meta = gp_storage()->meta_cache;
  // Lays the object out again for attributes: entry 0 becomes the attribute segment and the data
  // moves to entry 1, at 4096 + 5002 = 9098. The data segment itself is not written, since opening
  // needs only the meta block and the attributes.
  gp_put32(meta + gp_meta_block::attr_count, 2);
  gp_put32(meta + gp_meta_block::attr_len, l);
  gp_put32(meta + gp_meta_block::entries_used, 2);
  gp_put32(gp_segment_entry(meta, 0) + gp_seg::offset, 4096);
  gp_put32(gp_segment_entry(meta, 0) + gp_seg::length, l);
  gp_put32(gp_segment_entry(meta, 1) + gp_seg::offset, 4096 + l);
  gp_put32(gp_segment_entry(meta, 1) + gp_seg::length, 4096);
  ASSERT_EQ(data_Protect_And_Write_Segment(&ctx, 0, buf, l), 0u);
  // The encoder allocates the buffer and the caller frees it.
  TEE_Free(buf);
  ASSERT_EQ(data_Protect_And_Write_Meta_Data(&ctx), 0u);
  std::memset(gp_storage()->meta_cache_name, 0, 21);
  gp_object_info info{};
  gp_attr_list attrs{};
  ASSERT_EQ(data_Open_Object(&ctx, &info, &attrs), 0u);
  EXPECT_EQ(info.attr_count, 2u);
  ASSERT_EQ(attrs.count, 2u);
  EXPECT_EQ(attrs.attrs[0].id, 0xC0000001u);
  // Asserted before the comparison below, which reads big.size() bytes from the returned buffer.
  ASSERT_EQ(attrs.attrs[0].length, big.size());
  EXPECT_EQ(std::vector<uint8_t>(attrs.attrs[0].buffer, attrs.attrs[0].buffer + big.size()), big);
  EXPECT_EQ(attrs.attrs[1].a, 17u);
  EXPECT_EQ(attrs.attrs[1].b, 42u);
  // Freed before attrs is passed to the next open, which would otherwise overwrite the only
  // pointer to the list.
  gp_attr_list_free(&attrs);
  // One byte of the stored attribute segment changed: refused.
  file(ctx.file_name)[4096 + 100] ^= 1;
  std::memset(gp_storage()->meta_cache_name, 0, 21);
  EXPECT_EQ(data_Open_Object(&ctx, &info, &attrs), TEE_ERROR_CORRUPT_OBJECT);
  // A failed open hands back no list, so there is nothing to free.
  EXPECT_EQ(attrs.attrs, nullptr);
  // An encoded size that wraps.
  gp_stored_attr wrap = {1, 0, 0, big.data(), 0xFFFFFFF9u};
  // 8 + 0xFFFFFFF9 is 0x100000001, which is 1 in 32 bits. Without the check a tiny buffer would be
  // allocated for a huge copy.
  EXPECT_EQ(gp_attr_buffer_encode(&wrap, 1, &buf, &l), TEE_ERROR_OVERFLOW);
}

TEST_F(Store, EncryptionTakesAFreshIvAndKeepsTheLength) {
  // 37 is not a multiple of the 16-byte cipher block, so a mode that pads could not work in place
  // on these buffers.
  uint8_t a1[37], a2[37], iv1[16], iv2[16];
  std::memset(a1, 0x61, sizeof a1);
  std::memset(a2, 0x61, sizeof a2);
  ASSERT_EQ(koru_fts_encrypt(a1, sizeof a1, iv1, 16), 0u);
  ASSERT_EQ(koru_fts_encrypt(a2, sizeof a2, iv2, 16), 0u);
  EXPECT_NE(std::memcmp(iv1, iv2, 16), 0);
  EXPECT_NE(std::memcmp(a1, a2, sizeof a1), 0);
  ASSERT_EQ(koru_fts_decrypt(a1, sizeof a1, iv1, 16), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a1), sizeof a1), std::string(37, 'a'));
  EXPECT_EQ(koru_fts_encrypt(a1, sizeof a1, iv1, 15), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(koru_fts_decrypt(a1, 0, iv1, 16), TEE_ERROR_BAD_PARAMETERS);

  uint8_t digest[32], tag[32];
  ASSERT_EQ(koru_fts_integrity_protect(a1, sizeof a1, digest, 32, tag, 32), 0u);
  EXPECT_EQ(koru_fts_integrity_verify(a1, sizeof a1, digest, 32, tag, 32), 0u);
  // At least one of digest and tag must be given; with neither there is nothing to verify against.
  EXPECT_EQ(koru_fts_integrity_verify(a1, sizeof a1, nullptr, 32, nullptr, 32), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(koru_fts_integrity_protect(a1, sizeof a1, digest, 31, nullptr, 0), TEE_ERROR_BAD_PARAMETERS);
  tag[5] ^= 1;
  // The digest still matches here, so the tag alone causes the refusal.
  EXPECT_EQ(koru_fts_integrity_verify(a1, sizeof a1, digest, 32, tag, 32), TEE_ERROR_MAC_INVALID);
  a1[0] ^= 1;
  // A digest without a tag is accepted as a reference, and by itself it catches the changed data.
  EXPECT_EQ(koru_fts_integrity_verify(a1, sizeof a1, digest, 32, nullptr, 0), TEE_ERROR_MAC_INVALID);
}

TEST_F(Store, KeysThatProtectObjectsNeverReachTheNormalWorld) {
  make_object(ctx, "secret-object", "plain text that must not show", 4);
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);  // with its backup
  const gp_storage_context *s = gp_storage();
  // Checked first, because searching for keys that were never derived would prove nothing.
  ASSERT_EQ(s->keys_ready, 1);
  // Collected after all the writes, so that the object, the index, its backup and the version
  // table are among the bytes searched.
  std::vector<uint8_t> seen = w.everything_sent();
  auto contains = [&](const uint8_t *p, size_t n) {
    return std::search(seen.begin(), seen.end(), p, p + n) != seen.end();
  };
  EXPECT_FALSE(contains(s->cipher_key, 32));
  EXPECT_FALSE(contains(s->hmac_key, 32));
  // The halves are searched too, as a key sent in two separate pieces would escape the search for
  // all 32 bytes.
  for (size_t half : {0, 16}) {
    EXPECT_FALSE(contains(s->cipher_key + half, 16));
    EXPECT_FALSE(contains(s->hmac_key + half, 16));
  }
  const char *plain = "plain text that must not show";
  EXPECT_FALSE(contains(reinterpret_cast<const uint8_t *>(plain), std::strlen(plain)));
  EXPECT_TRUE(has("vTable"));
  // The keys are the kernel's derivation from the device key, never zero.
  EXPECT_NE(std::count(s->cipher_key, s->cipher_key + 32, 0), 32);
  EXPECT_NE(std::memcmp(s->cipher_key, s->hmac_key, 32), 0);
}

// ---- the index and the version table ----

TEST_F(Store, AnIndexRolledBackIsRefusedByTheVersionTable) {
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  EXPECT_EQ(gp_get32(file(kDir0to31).data() + gp_index_file::version), 1u);
  std::vector<uint8_t> old = file(kDir0to31);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  ASSERT_EQ(index_Read_Index_File(&ctx), 0u);
  // The file has its full size for 60 entries although the index is empty, so its length does not
  // depend on the number of objects.
  EXPECT_EQ(file(kDir0to31).size(), 60u * 25 + 88);
  // The old but validly tagged index put back as the file and as its backup.
  file(kDir0to31) = old;
  // Planted in both places, so that the recovery finds no newer copy either. The table holds
  // version 3 and both files carry version 1.
  file(std::string(kDir0to31) + ".bak") = old;
  EXPECT_EQ(index_Read_Index_File(&ctx), TEE_ERROR_CORRUPT_OBJECT);
  // The cache name is blanked, so the refused index cannot be served later from memory.
  EXPECT_EQ(gp_storage()->index_cache_name[0], 0);
  // The failed recovery dropped the application's entry: it starts empty.
  uint32_t v = 0;
  // The key is the directory name, 44 characters long. With its entry gone, the next read reports
  // a missing index instead of a corrupt one.
  EXPECT_EQ(gpVersion_Get_Version(&ctx, kDir0to31, 44, &v), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(index_Read_Index_File(&ctx), TEE_ERROR_ITEM_NOT_FOUND);
}

TEST_F(Store, AnIndexTornByAPowerCutComesBackFromItsBackup) {
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  file(kDir0to31).resize(700);  // the listener wrote part of it
  // The table still holds the version of the backup copy.
  uint8_t *t = gp_storage()->version.table;
  // The first entry starts behind the table's 6-byte head, and its version lies 49 bytes in. It is
  // set back from 2 to 1, as if power failed after the index write but before the table was
  // updated; with 2 the backup would count as too old.
  gp_put32(t + 6 + 49, 1);
  ASSERT_EQ(index_Read_Index_File(&ctx), 0u);
  EXPECT_EQ(file(kDir0to31).size(), 60u * 25 + 88);
  EXPECT_FALSE(has(std::string(kDir0to31) + ".bak"));
}

TEST_F(Store, IndexEntriesAreSortedDescendingAndFoundByBinarySearch) {
  uint8_t *index = gp_storage()->index_cache;
  const char *ids[] = {"a", "b", "c", "d", "e"};
  for (uint32_t i = 0; i < 5; ++i) {
    gp_object_context c{};
    ASSERT_EQ(gpCommon_Gen_Random_Filename(ids[i], 1, c.file_name, 21), 0u);
    c.version = 10 + i;
    // Entries start at 88 and are 25 bytes apart. They are put straight into the cached index, in
    // the order of the ids and not of their names.
    gp_index_entry_fill(&c, index + 88 + i * 25);
  }
  // The sort and the search take the number of entries from here, so it has to be set first.
  gp_put32(index + gp_index_file::count, 5);
  gp_index_sort(index);
  for (uint32_t i = 1; i < 5; ++i)
    EXPECT_GT(std::strncmp(reinterpret_cast<char *>(index + 88 + (i - 1) * 25),
                           reinterpret_cast<char *>(index + 88 + i * 25), 20),
              0);
  char name[21];
  for (const char *id : ids) {
    uint32_t at = index_File_Binary_Search(&ctx, id, 1, name);
    // The search returns a position or an error code through the same integer, so the range is
    // checked before it is used as an index.
    ASSERT_LT(at, 5u);
    EXPECT_STREQ(reinterpret_cast<char *>(index + 88 + at * 25), name);
  }
  EXPECT_EQ(index_File_Binary_Search(&ctx, "zz", 2, name), TEE_ERROR_ITEM_NOT_FOUND);
}

TEST_F(Store, TheVersionTableHoldsNineKeysAndItsHighestVersion) {
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  for (uint32_t k = 0; k < 9; ++k)
    ASSERT_EQ(gpVersion_Set_Version(&ctx, ("key" + std::to_string(k)).c_str(), 4, 100 + k), 0u);
  EXPECT_EQ(gpVersion_Set_Version(&ctx, "key9", 4, 1), TEE_ERROR_OUT_OF_MEMORY);
  // A full table still accepts a key it already holds, and the version may go down: key3 falls
  // from 103 to 5.
  EXPECT_EQ(gpVersion_Set_Version(&ctx, "key3", 4, 5), 0u);
  uint32_t v = 0;
  ASSERT_EQ(gpVersion_Get_Version(&ctx, "key3", 4, &v), 0u);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(gpVersion_Get_Version(&ctx, nullptr, 0, &v), 0u);
  // A null key asks for the highest version. It stays at 108, the value set for key8.
  EXPECT_EQ(v, 108u);
  // A deleted key frees its place; a missing one is not found and nothing is written.
  ASSERT_EQ(gpVersion_Delete_Version(&ctx, "key0", 4), 0u);
  std::vector<uint8_t> before = file("vTable");
  size_t writes = w.listener.requests.size();
  EXPECT_EQ(gpVersion_Delete_Version(&ctx, "key0", 4), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(w.listener.requests.size(), writes);
  EXPECT_EQ(gpVersion_Set_Version(&ctx, "key9", 4, 1), 0u);
  EXPECT_EQ(gpVersion_Get_Version(&ctx, std::string(49, 'k').c_str(), 49, &v), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(gpVersion_Inc_Version(nullptr), TEE_ERROR_BAD_PARAMETERS);
  // The file: 593 bytes, directory name, table, the tag flag.
  const std::vector<uint8_t> &f = file("vTable");
  ASSERT_EQ(f.size(), 593u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + 32)), kDir0to31);
  // Byte 0 of the table counts the entries in use and byte 1 the entries it has room for. Both are
  // 9, as key9 took the place of key0.
  EXPECT_EQ(f[80 + 0], 9);
  EXPECT_EQ(f[80 + 1], 9);
  // Deleting key0 and adding key9 with version 1 left the highest version as it was.
  EXPECT_EQ(gp_get32(f.data() + 80 + 2), 108u);
  EXPECT_EQ(f[592], 1);
}

TEST_F(Store, AVersionTableFileThatFailsItsTagFallsBackToItsBackup) {
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  ASSERT_EQ(gpVersion_Set_Version(&ctx, "A", 1, 3), 0u);
  ASSERT_EQ(gpVersion_Set_Version(&ctx, "A", 1, 4), 0u);  // the backup holds version 3
  file("vTable")[100] ^= 1;
  // Makes the next call load the table from its file again; the copy in memory would still answer
  // 4.
  gp_storage()->version.table_ready = 0;
  uint32_t v = 0;
  ASSERT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), 0u);
  EXPECT_EQ(v, 3u);
  EXPECT_FALSE(has("vTable.bak"));
  // Both copies gone corrupt: the table cannot start.
  file("vTable")[100] ^= 1;
  file("vTable.bak") = file("vTable");
  gp_storage()->version.table_ready = 0;
  // Corrupt copies are an error and do not lead to an empty table, which would forget the recorded
  // versions. Only missing files count as a first use, as shown next.
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_GENERIC);
  // Both missing: a new empty table.
  w.listener.files.erase(dir() + "vTable");
  w.listener.files.erase(dir() + "vTable.bak");
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_TRUE(has("vTable"));
}

TEST_F(Store, TheRpmbFormIsUsedWithoutThePropertyAndFormatsANewPartition) {
  w.has_rpmb_property = false;
  w.rpmb.present = true;
  w.rpmb.partition_exists = false;
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  uint32_t v = 0;
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(w.rpmb.adds, 1);
  // The new partition is formatted at once: room for 9 entries is noted in byte 1. A zero there
  // marks a table as not formatted, which the next part uses.
  EXPECT_EQ(w.rpmb.sector[1], 9);
  EXPECT_FALSE(has("vTable"));
  // A partition whose table is not formatted is cleared and written back.
  gp_storage()->version.table_ready = 0;
  std::fill(w.rpmb.sector.begin(), w.rpmb.sector.end(), 0x77);
  w.rpmb.sector[1] = 0;
  int writes = w.rpmb.writes;
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(w.rpmb.writes, writes + 1);
  EXPECT_EQ(w.rpmb.sector[1], 9);
  EXPECT_EQ(w.rpmb.sector[0], 0);
  // Byte 100 held 0x77 before, so the whole table was cleared and not just its head.
  EXPECT_EQ(w.rpmb.sector[100], 0);
}

TEST_F(Store, WithoutRpmbTheSecureStateDecidesBetweenTheFileAndNoStorage) {
  w.has_rpmb_property = false;
  w.secure_state = 0;
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  uint32_t v = 0;
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_GENERIC);
  EXPECT_EQ(w.rpmb.inits, 1);
  // The failure is not remembered: the same context tries again and, with this state, gets the
  // table in its file.
  w.secure_state = 0x20;
  EXPECT_EQ(gpVersion_Get_Version(&ctx, "A", 1, &v), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_TRUE(has("vTable"));
  EXPECT_EQ(gp_storage()->version.rpmb_in_use, 0);
}

TEST_F(Store, InTheRpmbFormAWholeOlderSetOfFilesIsRefused) {
  w.rpmb.present = true;
  w.rpmb_property = 1;
  ASSERT_EQ(gpCommon_Init_App_Info(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  auto old = w.listener.files;
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  ASSERT_EQ(index_Write_Index_file(&ctx), 0u);
  // The table lives in the RPMB sector and not among these files, so it still says 3 while the
  // restored index carries version 1.
  w.listener.files = old;  // every file of the normal world as it was
  EXPECT_EQ(index_Read_Index_File(&ctx), TEE_ERROR_CORRUPT_OBJECT);
}

}  // namespace
