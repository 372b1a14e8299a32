// The factory image: a tree exported and programmed raw into a blank chip
// comes back whole at the first mount (and stays a working file system);
// the export's chunk layout; and images that do not fit the device or lie
// about themselves are refused with a message, the chip then formatted.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "f3_msg.h"
#include "flash_env.h"
#include "fs_factory.h"
#include "fs_factory_env.h"
#include "fs_lib.h"
#include "fs_zod2.h"

// The error messages the mounts send (the test links with the sends wrapped).
std::vector<std::string> g_f3_errors;
extern "C" void __real_f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2);
extern "C" void __real_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3);
// With the linker's wrap option, calls to f3_msg_send2 arrive here and the __real_ name reaches
// the wrapped function. Only the record's text is kept, without the arguments, so tests match on
// its fixed words.
extern "C" void __wrap_f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2) {
  if (rec->level == F3_LVL_ERROR) g_f3_errors.push_back(rec->text.str);
  __real_f3_msg_send2(rec, a1, a2);
}
extern "C" void __wrap_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (rec->level == F3_LVL_ERROR) g_f3_errors.push_back(rec->text.str);
  __real_f3_msg_send3(rec, a1, a2, a3);
}

namespace {

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, 0);
  // 13 * i alone would just alternate two letters, so i / 97 moves both on by one every 97 bytes
  // and misplaced data shows. With seed 1 the string starts "huhu", and from byte 97 on the
  // letters are 'v' and 'i'.
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (seed * 7 + i * 13 + i / 97) % 26);
  return s;
}

void put_file(const std::string &path, const std::string &data, uint16_t mode = 0644) {
  int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  for (size_t at = 0; at < data.size();) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; the
    // check for n > 0 also keeps a write that makes no progress from looping forever.
    int32_t n = efs_write(fd, data.data() + at, (uint32_t)(data.size() - at));
    ASSERT_GT(n, 0) << path;
    at += (size_t)n;
  }
  ASSERT_EQ(efs_close(fd), 0);
}

// Every node below path: its mode, and its bytes or link text.
void walk(const std::string &path, std::map<std::string, std::string> *out) {
  EFSDIR *d = efs_opendir(path.c_str());
  ASSERT_NE(d, nullptr) << path;
  std::vector<std::string> names;
  while (efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  // The names are gathered and the directory closed before any descent, so the recursion holds one
  // open directory at a time, however deep the tree.
  efs_closedir(d);
  for (const std::string &n : names) {
    std::string p = (path == "/" ? "" : path) + "/" + n;
    efs_stat_type st;
    // lstat describes a link itself, which lets the dangling link be recorded like the other nodes
    // instead of failing the walk.
    ASSERT_EQ(efs_lstat(p.c_str(), &st), 0) << p;
    std::string v = "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) + ": ";
    uint16_t type = st.st_mode & 0xF000;
    if (type == 0x4000) {
      (*out)[p] = v;
      walk(p, out);
      continue;
    }
    if (type == 0xA000) {
      char buf[EFS_PATH_MAX];
      int n2 = efs_readlink(p.c_str(), buf, sizeof buf);
      ASSERT_GE(n2, 0) << p;
      // The link text is taken by the returned length, as readlink adds no terminating zero.
      v.append(buf, (size_t)n2);
    } else {
      std::string data(st.st_size, 0);
      ASSERT_EQ(efs_get(p.c_str(), data.data(), st.st_size), (int)st.st_size) << p;
      v += data;
    }
    (*out)[p] = v;
  }
}

std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> t;
  walk("/", &t);
  return t;
}

void build_tree() {
  ASSERT_EQ(efs_mkdir("/a", 0755), 0);
  ASSERT_EQ(efs_mkdir("/a/b", 0700), 0);
  ASSERT_EQ(efs_mkdir("/empty", 0755), 0);
  put_file("/a/small", "tiny");
  put_file("/a/b/at128", pattern(128, 1));
  put_file("/a/b/at129", pattern(129, 2), 0600);
  put_file("/big", pattern(140000, 3));  // indirect blocks
  put_file("/a/" + std::string(100, 'n'), pattern(5000, 4), 0444);
  ASSERT_EQ(efs_symlink("/a/small", "/link"), 0);
  ASSERT_EQ(efs_symlink("/nowhere", "/a/dangling"), 0);
  ASSERT_EQ(efs_put("/a/item", "\x01\x02\x03", 3, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
  ASSERT_EQ(efs_put("/nv/item_files/x", "value", 5, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
  // Churn, so that the in-use clusters are not the first ones in a row.
  for (int i = 0; i < 6; i++) put_file("/gone" + std::to_string(i), pattern(9000, 10 + i));
  // Removing files 0, 2 and 4 leaves 1, 3 and 5 in the tree, with freed space from the others for
  // the export to skip.
  for (int i = 0; i < 6; i += 2) ASSERT_EQ(efs_unlink(("/gone" + std::to_string(i)).c_str()), 0);
}

std::vector<std::string> f3_errors() {
  std::vector<std::string> out;
  // The swap empties the global list, so each call returns just the errors since the previous one.
  // Tests also call this and drop the result, to forget messages from earlier steps.
  out.swap(g_f3_errors);
  return out;
}

bool said(const std::vector<std::string> &msgs, const char *text) {
  for (const auto &m : msgs)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST(FsFactory, AnImageProgrammedOnABlankChipReproducesTheTree) {
  pmt::run(flt::fresh_dir("factory-tree"), [] {
    std::string image;
    std::map<std::string, std::string> before;
    {
      // The source engine lives in its own scope and the device is closed at its end, before
      // program_raw opens and erases the same partition. Only the image and the tree listing cross
      // over.
      pmt::engine src;
      fft::mount(src);
      build_tree();
      before = tree();
      image = fft::export_image();
      pmt::close_device();
    }
    ASSERT_GT(before.size(), 10u);
    // The first page is the header, then the bitmap cluster.
    constexpr uint32_t ps = 2048;
    ASSERT_EQ(image.size() % ps, 0u);
    ASSERT_GT(image.size() / ps, 64u);  // the clusters run past the header's block into bad block 2
    const uint8_t *h = (const uint8_t *)image.data();
    EXPECT_EQ(h[0] | h[1] << 8 | h[2] << 16 | (uint32_t)h[3] << 24, FS_FACTORY_MAGIC0);
    // The header fills one chunk; the rest of its page must be zeros, so that the bitmap cluster
    // starts on a page boundary of the image.
    for (size_t i = FS_FACTORY_CHUNK; i < ps; i++) ASSERT_EQ(h[i], 0) << i;

    // Bad blocks where the programmer skips them: before the header and
    // inside the clusters.
    fft::program_raw(image, {0, 2});
    f3_errors();
    pmt::engine e;
    ASSERT_EQ(e.rc, 0);
    // The fresh flag would mean that the engine had formatted the chip rather than taken the
    // image.
    EXPECT_FALSE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
    fft::mount(e);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(f3_errors().empty());

    // A working file system: changed, and mounted again.
    put_file("/after", pattern(30000, 9));
    ASSERT_EQ(efs_unlink("/big"), 0);
    // The expected tree is listed after the changes and before the close, so the second mount is
    // compared with the changed state, not with the image.
    auto expect = tree();
    pmt::close_device();
    pmt::engine again;
    fft::mount(again);
    EXPECT_FALSE(again.pm.mount_report & FS_PM_MOUNT_FRESH);
    EXPECT_EQ(tree(), expect);
  });
}

void put_le32(std::string *img, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) (*img)[off + i] = (char)(v >> (8 * i));
}
uint32_t le32_at(const std::string &img, size_t off) {
  const uint8_t *p = (const uint8_t *)img.data() + off;
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

TEST(FsFactory, ABadImageIsRefusedWithAMessageAndTheChipFormatted) {
  pmt::run(flt::fresh_dir("factory-bad"), [] {
    std::string image;
    {
      pmt::engine src;
      fft::mount(src);
      put_file("/f", pattern(10000, 1));
      image = fft::export_image();
      pmt::close_device();
    }
    const uint32_t ps = 2048, count = le32_at(image, FS_FH_CLUSTERS);
    // A case with a null message expects a silent format. In the bitmap page, at offset ps, a set
    // bit marks a free cluster, with cluster c at bit c % 8 of byte c / 8: OR-ing 2 into the first
    // byte frees cluster 1, the bitmap itself.
    struct mutation {
      const char *name, *message;
      std::function<void(std::string *)> apply;
    } cases[] = {
        {"magic", nullptr, [](std::string *i) { (*i)[4] ^= 1; }},
        {"image version", "version", [](std::string *i) { (*i)[FS_FH_VERSION] = 5; }},
        {"file system version", "version", [](std::string *i) { (*i)[FS_FH_SB_VERSION] = 47; }},
        {"pages per block", "made for", [](std::string *i) { put_le32(i, FS_FH_PAGES_PER_BLOCK, 32); }},
        {"page size", "made for", [](std::string *i) { put_le32(i, FS_FH_PAGE_SIZE, 512); }},
        {"block count", "made for", [](std::string *i) { put_le32(i, FS_FH_BLOCKS, 4096); }},
        {"no clusters", "do not fit", [](std::string *i) { put_le32(i, FS_FH_CLUSTERS, 0); }},
        {"more clusters than the device", "do not fit",
         [](std::string *i) {
           // Both copies of the cluster count change together, so they still agree and the size
           // alone is at fault; the next case makes them differ.
           put_le32(i, FS_FH_CLUSTERS, 0x7FFFFFFF);
           put_le32(i, FS_FH_INFO + 28, 0x7FFFFFFF);
         }},
        {"counts disagree", "do not fit", [count](std::string *i) { put_le32(i, FS_FH_INFO + 28, count - 1); }},
        {"bitmap elsewhere", "do not fit", [](std::string *i) { put_le32(i, FS_FH_INFO, 7); }},
        {"database root outside", "outside", [count](std::string *i) { put_le32(i, FS_FH_INFO + 8, count); }},
        {"used count too large", "more than", [count](std::string *i) { put_le32(i, FS_FH_INFO + 24, count + 1); }},
        {"bitmap cluster free", "marked free", [](std::string *i) { (*i)[ps] |= 2; }},
        {"clusters missing", "blank page", [](std::string *i) { i->resize(i->size() - ps); }},
        {"every cluster in use", "blank page", [](std::string *i) { memset(&(*i)[ps], 0, ps); }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Every case damages its own copy of the good image, and program_raw erases the good blocks
      // first, so nothing carries over from the case before.
      std::string bad = image;
      c.apply(&bad);
      fft::program_raw(bad);
      f3_errors();
      // Constructing the engine does the page manager's mount, where the image is taken or
      // refused. The messages are therefore cleared just before it and collected right after.
      pmt::engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_TRUE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
      auto msgs = f3_errors();
      if (c.message) EXPECT_TRUE(said(msgs, c.message)) << (msgs.empty() ? "(none)" : msgs[0]);
      else EXPECT_TRUE(msgs.empty());
      fft::mount(e);
      efs_stat_type st;
      // The old file must be gone and a new one must be writable, which shows a usable empty file
      // system and not a half-imported one.
      EXPECT_NE(efs_lstat("/f", &st), 0);
      put_file("/new", "x");
      pmt::close_device();
    }
  });
}

TEST(FsFactory, TheExportPadsTheFirstPageAndSkipsFreeClusters) {
  pmt::run(flt::fresh_dir("factory-chunks"), [] {
    pmt::engine src;
    fft::mount(src);
    fs_buffer_t b = fs_zod2_buffer();
    uint32_t used = 0;
    // Counting starts at 1 because cluster 0 is not part of the exported stream.
    for (uint32_t c = 1; c < b->count; c++) used += !fs_buffer_is_free(b, c);
    fs_factory_state st{};
    uint8_t chunk[FS_FACTORY_CHUNK];
    ASSERT_EQ(fs_factory_export_chunk(&st, chunk, b), 512);  // the header
    // The header's 512 bytes and three zero chunks make up one 2048-byte page.
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(fs_factory_export_chunk(&st, chunk, b), 512);
      EXPECT_EQ(std::string((char *)chunk, 512), std::string(512, 0));
    }
    uint32_t chunks = 0;
    while (fs_factory_export_chunk(&st, chunk, b) == 512) chunks++;
    // Each used cluster is a 2048-byte page, hence four chunks of 512; one free cluster exported
    // by mistake would add four more.
    EXPECT_EQ(chunks, used * 4);
    EXPECT_EQ(st.step, 0);  // ended: a new stream starts with the header
    st.step = 3;
    // A state with step 3 gives a negative result instead of a chunk, which export_image reports
    // as a failure.
    EXPECT_EQ(fs_factory_export_chunk(&st, chunk, b), -5);
    pmt::close_device();
  });
}

}  // namespace
