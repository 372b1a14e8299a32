// The file listeners' handlers over a test file system, the channel
// driver's read into a memory object, and the secure log's reader.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "tx_api.h"
#include "korucom.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"
#include "vemo_log.h"
#include "vemo_object.h"

namespace {

void put(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }
uint32_t get(const uint8_t *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}
void put_str(uint8_t *p, uint32_t off, const char *s) { strncpy(reinterpret_cast<char *>(p) + off, s, 255); }

struct fs_req {
  std::vector<uint8_t> req = std::vector<uint8_t>(FS_LISTENER_REQ_SIZE, 0);
  std::vector<uint8_t> rsp = std::vector<uint8_t>(FS_LISTENER_REQ_SIZE, 0);
  explicit fs_req(uint32_t cmd) { put(req.data(), 0, cmd); }
  int32_t run(uint32_t *len = nullptr) {
    uint32_t n = fs_listener_handle(reinterpret_cast<const fs_listener_req *>(req.data()),
                                    reinterpret_cast<fs_listener_rsp *>(rsp.data()));
    if (len) *len = n;
    return (int32_t)get(rsp.data(), 4);
  }
};

uint32_t gp(const std::vector<uint8_t> &q, std::vector<uint8_t> &r) {
  return gpfs_listener_handle(reinterpret_cast<const gp_file_req *>(q.data()), reinterpret_cast<gp_file_rsp *>(r.data()));
}

int32_t open_path(const char *path, uint32_t flags) {
  fs_req r(0x202);
  put_str(r.req.data(), 4, path);
  put(r.req.data(), 260, flags);
  return r.run();
}

// The ownership request takes its words as data: owner, mode and path go
// to the file system's own calls, never into a command.
TEST(FsListener, OwnershipAndModeAreSetWithoutAnyCommandText) {
  fst::run([] {
    ASSERT_EQ(efs_mkdir("/tz", 0755), 0);
    ASSERT_EQ(fst::write_file("/tz/key", "k"), 0);
    struct row {
      const char *path, *word, *owner, *mode;
      int32_t ret;
    } rows[] = {
        {"/tz/key", "tz", "1000:1001", "600", 0},
        {"/tz/key", "tz", "0;touch /tz/owned", "600", -1},
        {"/tz/key", "tz", "1000", "600 /tz", -1},
        {"/tz/key;touch /tz/owned", "tz", "1000", "600", -1},
        {"/tz/key", "nomatch", "1000", "600", -1},
        {"/.efs_private/x", "efs", "1000", "600", -1},
    };
    for (const row &r : rows) {
      fs_req q(0x214);
      put_str(q.req.data(), 4, r.path);
      put(q.req.data(), 260, (uint32_t)strlen(r.path));
      put_str(q.req.data(), 264, r.word);
      put(q.req.data(), 520, (uint32_t)strlen(r.word));
      put_str(q.req.data(), 524, r.owner);
      put(q.req.data(), 780, (uint32_t)strlen(r.owner));
      put_str(q.req.data(), 784, r.mode);
      put(q.req.data(), 1040, (uint32_t)strlen(r.mode));
      put(q.req.data(), 1044, 0);
      EXPECT_EQ(q.run(), r.ret) << r.owner << " " << r.path;
    }
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/tz/key", &st), 0);
    EXPECT_EQ(st.st_uid, 1000);
    EXPECT_EQ(st.st_gid, 1001);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    EXPECT_FALSE(fst::exists("/tz/owned"));
  });
}

TEST(FsListener, PathsOutsideWhatApplicationsMayReachAreRefused) {
  fst::run([] {
    ASSERT_EQ(efs_mkdir("/firmware", 0755), 0);
    ASSERT_EQ(efs_mkdir("/firmware/image", 0755), 0);
    ASSERT_EQ(fst::write_file("/firmware/image/tessera.mbn", "lib"), 0);
    ASSERT_EQ(efs_mkdir("/data", 0755), 0);
    ASSERT_EQ(efs_symlink("/firmware/image", "/data/img"), 0);
    for (const char *p : {"/firmware/image/tessera.mbn", "/data/../firmware/image/tessera.mbn",
                          "/data/img/tessera.mbn", "/.efs_private/walk"}) {
      EXPECT_EQ(open_path(p, 0), -1) << p;
      fs_req rm(0x213);
      put_str(rm.req.data(), 4, p);
      EXPECT_EQ(rm.run(), -1) << p;
    }
    // Removing or renaming a name above a protected area would carry it off.
    fs_req ren(0x217);
    put_str(ren.req.data(), 4, "/firmware");
    put_str(ren.req.data(), 260, "/data/fw");
    EXPECT_EQ(ren.run(), -1);
    EXPECT_EQ(fst::read_file("/firmware/image/tessera.mbn"), "lib");
    // A GP write into a protected area is refused too.
    std::vector<uint8_t> gq(GPFS_LISTENER_BUF, 0), gr(GPFS_LISTENER_BUF, 0);
    put(gq.data(), 0, 1);
    put_str(gq.data(), 4, "/firmware/image/tessera.mbn");
    put(gq.data(), 264, 3);
    memcpy(gq.data() + 272, "bad", 3);
    EXPECT_EQ(gp(gq, gr), 12u);
    EXPECT_NE((int32_t)get(gr.data(), 4), 0);
    EXPECT_EQ(fst::read_file("/firmware/image/tessera.mbn"), "lib");
  });
}

TEST(FsListener, OpenCreatesItsDirectoriesAndReadsAreBounded) {
  fst::run([] {
    int32_t fd = open_path("/a/b/file", 0x40 | 0x2);  // create, read-write
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fst::exists("/a/b"));
    fs_req w(0x208);
    put(w.req.data(), 4, (uint32_t)fd);
    memset(w.req.data() + 8, 'x', 8000);
    put(w.req.data(), 8008, 8000);
    EXPECT_EQ(w.run(), 8000);
    fs_req seek(0x20A);
    put(seek.req.data(), 4, (uint32_t)fd);
    put(seek.req.data(), 8, 0);
    put(seek.req.data(), 12, 0);
    EXPECT_EQ(seek.run(), 0);
    fs_req r(0x207);
    put(r.req.data(), 4, (uint32_t)fd);
    put(r.req.data(), 8, 10000);
    uint32_t len = 0;
    r.run(&len);
    EXPECT_EQ(len, 8008u);
    EXPECT_EQ((int32_t)get(r.rsp.data(), 8004), 8000);
    // An unknown whence: the translated error number 5, kept for get_errno.
    put(seek.req.data(), 12, 3);
    EXPECT_EQ(seek.run(), 5);
    fs_req e(0x21C);
    EXPECT_EQ(e.run(), 5);
    fs_req c(0x209);
    put(c.req.data(), 4, (uint32_t)fd);
    EXPECT_EQ(c.run(), 0);
    // GP: the storage group's commands are not served here.
    std::vector<uint8_t> gq(GPFS_LISTENER_BUF, 0), gr(GPFS_LISTENER_BUF, 0);
    put(gq.data(), 0, 4);
    EXPECT_EQ(gp(gq, gr), 8u);
    EXPECT_EQ((int32_t)get(gr.data(), 4), -1);
  });
}

// Directories are read through handles of the listener's own: a handle is
// looked up, never taken as an address, and goes with its close.
TEST(FsListener, DirectoriesAreListedThroughHandlesOfTheirOwn) {
  fst::run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(efs_mkdir("/d/sub", 0755), 0);
    ASSERT_EQ(fst::write_file("/d/f", "x"), 0);
    fs_req open(0x219);
    put_str(open.req.data(), 4, "/d");
    uint32_t len = 0;
    open.run(&len);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(get(open.rsp.data(), 0), 0x219u);
    EXPECT_EQ((int32_t)get(open.rsp.data(), 8), 0);
    const uint32_t h = get(open.rsp.data(), 4);
    ASSERT_NE(h, 0u);
    std::map<std::string, uint8_t> seen;
    for (int i = 0; i < 10; i++) {
      fs_req rd(0x21A);
      put(rd.req.data(), 4, h);
      rd.run(&len);
      ASSERT_EQ(len, 283u);
      ASSERT_EQ((int32_t)get(rd.rsp.data(), 279), 0);
      if (get(rd.rsp.data(), 4) == 0) break;
      seen[reinterpret_cast<const char *>(rd.rsp.data()) + 23] = rd.rsp[22];
    }
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen, (std::map<std::string, uint8_t>{{"f", 8}, {"sub", 4}}));
    for (uint32_t bad : {0u, 9u, 0x80001000u}) {
      fs_req rd(0x21A);
      put(rd.req.data(), 4, bad);
      rd.run();
      EXPECT_EQ((int32_t)get(rd.rsp.data(), 279), -2) << bad;
    }
    fs_req close(0x21B);
    put(close.req.data(), 4, h);
    EXPECT_EQ(close.run(), 0);
    EXPECT_EQ(close.run(), -2);  // closed already
    fs_req none(0x21B);
    EXPECT_EQ(none.run(), -2);
    fs_req rd(0x21A);
    put(rd.req.data(), 4, h);
    rd.run();
    EXPECT_EQ((int32_t)get(rd.rsp.data(), 279), -2);
    // A path that does not exist or is not the secure world's to read, and
    // one without its end inside the field.
    ASSERT_EQ(efs_mkdir("/firmware", 0755), 0);
    ASSERT_EQ(efs_mkdir("/firmware/image", 0755), 0);
    for (const char *p : {"/nope", "/firmware/image"}) {
      fs_req o(0x219);
      put_str(o.req.data(), 4, p);
      o.run();
      EXPECT_EQ((int32_t)get(o.rsp.data(), 8), -3) << p;
    }
    fs_req longp(0x219);
    memset(longp.req.data() + 4, 'a', 256);
    longp.run();
    EXPECT_EQ((int32_t)get(longp.rsp.data(), 8), -4);
    // The listener's stop closes what the secure world left open.
    open.run();
    const uint32_t left = get(open.rsp.data(), 4);
    ASSERT_NE(left, 0u);
    EXPECT_EQ(fs_stop(), 0);
    put(close.req.data(), 4, left);
    EXPECT_EQ(close.run(), -2);
  });
}

// Mkdir walks the path: a last "/" leaves nothing more to create, so the
// same path again succeeds; a last component without one is always made,
// so a second time fails.
TEST(FsListener, MkdirCreatesEachLevelAndTheLastComponentOnce) {
  fst::run([] {
    auto mkdir = [](const char *p) {
      fs_req r(0x210);
      put_str(r.req.data(), 4, p);
      return r.run();
    };
    EXPECT_EQ(mkdir("/m/n/"), 0);
    EXPECT_TRUE(fst::exists("/m/n"));
    EXPECT_EQ(mkdir("/m/n/"), 0);
    EXPECT_EQ(mkdir("/m/x"), 0);
    EXPECT_NE(mkdir("/m/x"), 0);
    EXPECT_EQ(mkdir("/m//y"), 0);  // the empty component ends the walk
    EXPECT_FALSE(fst::exists("/m/y"));
    EXPECT_EQ(mkdir(""), -1);
  });
}

// A GP write with the backup flag keeps the file as it was beside it, but
// only when there was something to keep.
TEST(FsListener, AGpWriteWithBackupCopiesTheFileFirst) {
  fst::run([] {
    ASSERT_EQ(efs_mkdir("/gp", 0755), 0);
    const std::string old(5000, 'o');
    ASSERT_EQ(fst::write_file("/gp/obj", old), 0);
    auto gp_write = [](const char *path, uint32_t offset, const std::string &data) {
      std::vector<uint8_t> q(GPFS_LISTENER_BUF, 0), r(GPFS_LISTENER_BUF, 0);
      put(q.data(), 0, 1);
      put_str(q.data(), 4, path);
      put(q.data(), 260, offset);
      put(q.data(), 264, (uint32_t)data.size());
      put(q.data(), 268, 1);
      memcpy(q.data() + 272, data.data(), data.size());
      EXPECT_EQ(gp(q, r), 12u);
      EXPECT_EQ((int32_t)get(r.data(), 4), 0);
      return get(r.data(), 8);
    };
    EXPECT_EQ(gp_write("/gp/obj", 10, "new"), 3u);
    EXPECT_EQ(fst::read_file("/gp/obj.bak"), old);
    EXPECT_EQ(fst::read_file("/gp/obj").substr(8, 7), "oonewoo");
    EXPECT_EQ(gp_write("/gp/fresh", 0, "abc"), 3u);
    EXPECT_FALSE(fst::exists("/gp/fresh.bak"));
  });
}

// A read into a memory object must end inside it.
TEST(KorucomDriver, AReadIntoAMemoryObjectIsBoundedByTheObject) {
  fst::run([] {
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    ASSERT_EQ(drv_obj_init(), 0);
    ASSERT_EQ(fst::write_file("/blob", std::string(8192, 'b')), 0);
    korucom_mem_alloc_req a = {4096, 4096, 0};
    int mem = korucom_ioctl(KORUCOM_IOCTL_MEM_ALLOC, 0, &a);
    ASSERT_GT(mem, 0);
    struct row {
      uint32_t offset, length;
      int rc;
      uint32_t count;
    } rows[] = {
        {0, 4096, 0, 4096}, {4095, 1, 0, 1}, {4095, 2, KORUCOM_ERR_INVALID, 0},
        {4096, 1, KORUCOM_ERR_INVALID, 0}, {1, 0xFFFFFFFFu, KORUCOM_ERR_INVALID, 0},
    };
    for (const row &r : rows) {
      int fd = efs_open("/blob", EFS_O_RDONLY);
      ASSERT_GE(fd, 0);
      korucom_fs_read_req q = {0, (uint32_t)fd, r.offset, r.length, 0};
      EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_FS_READ_TO_KERNEL_BUF, (uint32_t)mem, &q), r.rc) << r.offset;
      EXPECT_EQ(q.count, r.count) << r.offset;
      efs_close(fd);
    }
    EXPECT_EQ(korucom_ioctl(KORUCOM_IOCTL_MEM_FREE, (uint32_t)mem, nullptr), 0);
    drv_obj_reset_for_test();
  });
}

// The driver's copies between a caller and itself, at the edges of every
// check: for firmware code and for a loaded application's thread, whose
// side must lie in its own memory and whose driver side must not.
TEST(KorucomDriver, CopiesBetweenCallerAndDriverAreCheckedAtTheirEdges) {
  fst::run([] {
    // The application's data and shared memory and the driver's own, with
    // gaps between them.
    alignas(8) static uint8_t mem[256];
    uint8_t *const app = mem + 16, *const kern = mem + 96, *const shared = mem + 176;
    static vekt_module_mem_areas areas;
    areas = {};
    areas.data_start = (uint32_t)(uintptr_t)app;
    areas.data_end = areas.data_start + 64;
    areas.shared_start = (uint32_t)(uintptr_t)shared;
    areas.shared_end = areas.shared_start + 32;
    static vekt_module_mem_areas empty_areas;
    empty_areas = {};
    auto *high = reinterpret_cast<uint8_t *>(uintptr_t{0xFFFFFFF0u});
    enum who { kernel, application, no_areas };
    struct row {
      who thread;
      bool to_caller;
      uint8_t *dst;
      uint32_t dst_size;
      const uint8_t *src;
      uint32_t src_size;
      int rc;
      uint32_t copied;
    } rows[] = {
        {kernel, false, nullptr, 4, app, 4, -2, 0},
        {kernel, false, kern, 4, nullptr, 4, -2, 0},
        {kernel, false, kern, 0, app, 0, 0, 0},
        {kernel, false, kern, 0, app, 4, -2, 0},
        {kernel, false, kern, 4, app, 0, -2, 0},
        {kernel, false, kern, 4, app, 0x80000000u, -2, 0},
        {kernel, false, kern, 4, high, 0x11, -2, 0},
        {kernel, false, kern, 8, kern + 4, 8, -2, 0},
        {kernel, false, kern + 8, 8, kern, 8, 0, 8},
        {kernel, false, kern, 4, app, 8, 0, 4},
        {application, false, kern, 64, app, 64, 0, 64},
        {application, false, kern, 64, app + 1, 64, -9, 0},
        {application, false, kern, 4, app - 1, 4, -9, 0},
        {application, false, kern, 4, shared + 28, 4, 0, 4},
        {application, false, kern, 4, shared + 29, 4, -9, 0},
        {application, false, kern + 8, 4, kern, 4, -9, 0},
        {application, false, app + 8, 4, app, 4, -9, 0},
        {application, true, app + 60, 4, kern, 4, 0, 4},
        {application, true, app + 61, 4, kern, 4, -9, 0},
        {application, true, kern + 8, 4, kern, 4, -9, 0},
        {application, true, app, 4, shared, 4, -9, 0},
        {no_areas, false, kern, 4, app, 4, -4, 0},
    };
    for (const row &r : rows) {
      memset(mem, 'm', sizeof mem);
      memset(kern, 'k', 64);
      memset(app, 'a', 64);
      memset(shared, 's', 32);
      uint8_t before[64];
      if (r.dst && r.dst != high) memcpy(before, r.dst, r.dst_size < 64 ? r.dst_size : 64);
      const uint8_t *src = r.src == high ? nullptr : r.src;
      uint8_t src_copy[64] = {};
      if (src && r.src_size <= 64) memcpy(src_copy, src, r.src_size);
      tx_thread_identify()->tx_thread_module_instance_ptr =
          r.thread == application ? &areas : r.thread == no_areas ? &empty_areas : nullptr;
      const int rc = r.to_caller ? copy_to_caller(r.dst, r.dst_size, r.src, r.src_size)
                                 : copy_from_caller(r.dst, r.dst_size, r.src, r.src_size);
      tx_thread_identify()->tx_thread_module_instance_ptr = nullptr;
      const size_t at = &r - rows;
      EXPECT_EQ(rc, r.rc) << "row " << at;
      if (!r.dst || r.src == high) continue;
      // Exactly the bytes copied changed, and none past them.
      for (uint32_t i = 0; i < r.dst_size && i < 64; i++) {
        const uint8_t want = i < r.copied ? src_copy[i] : before[i];
        EXPECT_EQ(r.dst[i], want) << "row " << at << " byte " << i;
      }
    }
  });
  // A copy from no thread at all.
  uint8_t a[4] = {}, b[4] = {1, 2, 3, 4};
  EXPECT_EQ(copy_from_caller(a, 4, b, 4), 14);
}

// Each application is a caller of its own to the secure side; firmware code
// is caller 0.
TEST(VemoCredentials, EachApplicationHasItsOwnCredential) {
  fst::run([] {
    uint8_t a[32], b[32], fw[32];
    uint32_t la = 0, lb = 0, lf = 0;
    ASSERT_EQ(vemo_credentials(1, a, sizeof a, &la), 0);
    ASSERT_EQ(vemo_credentials(2, b, sizeof b, &lb), 0);
    ASSERT_EQ(vemo_credentials(0, fw, sizeof fw, &lf), 0);
    // {1: 0x500D, 2: id, 6: time}: the part before the time differs.
    const std::vector<uint8_t> head_a(a, a + 7), head_b(b, b + 7);
    EXPECT_EQ(head_a, (std::vector<uint8_t>{0xA3, 0x01, 0x19, 0x50, 0x0D, 0x02, 0x01}));
    EXPECT_EQ(head_b, (std::vector<uint8_t>{0xA3, 0x01, 0x19, 0x50, 0x0D, 0x02, 0x02}));
    EXPECT_EQ(std::vector<uint8_t>(fw, fw + 3), (std::vector<uint8_t>{0xA2, 0x01, 0x00}));
    // A buffer too small for the map answers 10.
    EXPECT_EQ(vemo_credentials(1, a, 8, &la), 10);
  });
}

struct ring {
  uint8_t b[VEMO_LOG_BUF_SIZE] = {};
  void header(uint16_t wrap, uint16_t off) {
    memcpy(b, &wrap, 2);
    memcpy(b + 2, &off, 2);
  }
  void text(uint32_t at, const std::string &s) {
    for (size_t i = 0; i < s.size(); i++) b[4 + (at + i) % VEMO_LOG_RING] = (uint8_t)s[i];
  }
};

std::vector<std::string> pass(vemo_log_reader *r) {
  std::vector<std::string> lines;
  vemo_log_pass(r, [](void *ctx, const char *l) { static_cast<std::vector<std::string> *>(ctx)->push_back(l); },
                &lines);
  return lines;
}

TEST(VemoLog, LinesEndAtLineFeedsAndCarriageReturnsAndAreCut) {
  fst::run([] {
    ring g;
    g.text(0, "abc\r\ndef");
    g.header(0, 8);
    vemo_log_reader r{0, 0, g.b, 0};
    EXPECT_EQ(pass(&r), (std::vector<std::string>{"abc", "def"}));
    EXPECT_TRUE(pass(&r).empty());  // nothing new
    std::string long_line;
    for (int i = 0; i < 250; i++) long_line += (char)('a' + i % 26);
    g.text(8, long_line);
    g.header(0, 8 + 250);
    std::vector<std::string> l = pass(&r);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], long_line.substr(0, 99));
    EXPECT_EQ(l[1], long_line.substr(100, 99));
    EXPECT_EQ(l[2], long_line.substr(200, 50));
    EXPECT_EQ(r.lines, 5u);
  });
}

TEST(VemoLog, AWriterThatLappedTheReaderIsFollowedFromItsOldestText) {
  fst::run([] {
    ring g;
    std::string all(VEMO_LOG_RING, 'z');
    g.text(0, all);
    g.text(100, "\nnewest");
    g.header(2, 107);  // two wraps ahead
    vemo_log_reader r{0, 0, g.b, 0};
    std::vector<std::string> l = pass(&r);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "newest");
    EXPECT_EQ(r.offset, 107u);
    EXPECT_EQ(r.wrap, 2u);
    // A header the writer never wrote: the offset is taken within the ring.
    g.header(2, 0xFFFF);
    vemo_log_reader s{2, 107, g.b, 0};
    pass(&s);
    EXPECT_LT(s.offset, VEMO_LOG_RING);
  });
}

}  // namespace
