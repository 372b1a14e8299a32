// The application file-system calls as loaded applications make them
// through the kernel-call registry: the system's protected areas, pointer
// checks, per-application handles, flag and error conversions.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "efs.h"
#include "fs_app.h"
#include "fs_lib.h"
#include "fs_test_run.h"
#include "zubo_test_app.h"
#include "flash_part.h"
#include "zubo_registry.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_FS_ID_FIRST, ZUBO_FS_ID_COUNT, zubo_fs_kcall_handler, zubo_fs_module_stopped},
    {ZUBO_FLASH_KCALL_FIRST, ZUBO_FLASH_KCALL_COUNT, zubo_flash_kcall_handler, nullptr},
};

using fst::exists;
using fst::read_file;
using fst::write_file;
using zbt::addr;

// The whole memory of one test application. app_mem must fit at its front, and the pointer checks
// use its last bytes to form ranges that reach the end.
constexpr uint32_t kMem = 4096;
alignas(8) uint8_t g_mem_a[kMem], g_mem_b[kMem];

// What a call takes by address has to lie in the calling application's own memory, or the call
// answers -2; so argument block, results, paths and buffers all sit here.
struct app_mem {
  zubo_request_args args;
  int32_t out;
  uint64_t pos;
  char path[300];
  char path2[300];
  char buf[256];
  efs_stat_type st;
  efs_statvfs_type vfs;
};

// Builds app_mem in place in the array that the module also describes. The braces clear it, so
// nothing stays from an earlier test on the same array.
struct app {
  zbt::data_module module;
  app_mem *mem;
  explicit app(uint8_t *m) : module(m, kMem), mem(new (m) app_mem{}) {}
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t w0 = 0, uint32_t w1 = 0) {
    return zbt::call(&module, &mem->args, id, a1, a2, {w0, w1});
  }
  // Copies p into the application's memory, as the literal itself lies outside it. A second path()
  // overwrites the first, so a rename needs path2(). With its terminator, p must fit in 300 bytes.
  uint32_t path(const char *p) {
    strcpy(mem->path, p);
    return addr(mem->path);
  }
  uint32_t path2(const char *p) {
    strcpy(mem->path2, p);
    return addr(mem->path2);
  }
  // The handle lands in mem->out, which other calls also use for byte counts, so a test that needs
  // it later copies it first.
  int32_t open(const char *p, uint32_t flags) { return call(ZUBO_FS_OPEN, path(p), flags, addr(&mem->out)); }
};

void run(const std::function<void()> &body) {
  fst::run([&] {
    zubo_fs_reset_state();
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    body();
  });
}

TEST(FsApp, ApplicationsCannotReachTheSystemsProtectedAreas) {
  run([] {
    ASSERT_EQ(efs_put("/safe/key", "k", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0600), 0);
    ASSERT_EQ(efs_put("/firmware/image/lockboxapp32.mbn", "m", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0600), 0);
    ASSERT_EQ(write_file("/data", "keep"), 0);
    efs_stream_type *s = efs_fopen("/data", "r+u");  // leaves a rollback record
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(efs_mkdir("/pub", 0777), 0);
    // Starts with the letters of /safe but is not protected: the check must compare whole path
    // components, and the stat below expects 0.
    ASSERT_EQ(efs_mkdir("/safety", 0777), 0);
    ASSERT_EQ(write_file("/pub/file", "p"), 0);
    ASSERT_EQ(efs_symlink("/safe", "/pub/tosafe"), 0);
    ASSERT_EQ(efs_symlink("/safe/planted", "/pub/dangling"), 0);
    // chain leads to dangling and that to /safe/planted, which does not exist. Checking only
    // targets that exist would let an open with create through.
    ASSERT_EQ(efs_symlink("/pub/dangling", "/pub/chain"), 0);
    app a(g_mem_a);
    struct refused_case {
      uint32_t id;
      const char *path, *path2;
      uint32_t flags;
    };
    const refused_case refused[] = {
        {ZUBO_FS_OPEN, "/safe/key", nullptr, 0},
        {ZUBO_FS_OPEN, "/safe", nullptr, 0},
        {ZUBO_FS_OPEN, "//pub/../safe/./key", nullptr, 0},
        {ZUBO_FS_OPEN, "/pub/tosafe/key", nullptr, 0x04},
        {ZUBO_FS_OPEN, "/pub/dangling", nullptr, 0x0A},  // would create /safe/planted
        {ZUBO_FS_OPEN, "/pub/chain", nullptr, 0x0A},
        {ZUBO_FS_OPEN, "/.efs_private/.rollback/00000001.rbk", nullptr, 0},
        {ZUBO_FS_OPEN, "/firmware/image/lockboxapp32.mbn", nullptr, 0},
        {ZUBO_FS_STAT, "/.efs_private", nullptr, 0},
        {ZUBO_FS_MK_DIR, "/safe/new", nullptr, 0x1FF},
        {ZUBO_FS_UNLINK, "/firmware/image/lockboxapp32.mbn", nullptr, 0},
        {ZUBO_FS_TRUNCATE, "/safe/key", nullptr, 0},
        {ZUBO_FS_RENAME, "/pub/file", "/safe/file", 0},
        {ZUBO_FS_RENAME, "/safe/key", "/pub/key", 0},
        {ZUBO_FS_RENAME, "/firmware", "/fw", 0},  // would carry the images away
        {ZUBO_FS_RM_DIR, "/firmware", nullptr, 0},
    };
    for (const refused_case &c : refused) {
      int32_t r;
      switch (c.id) {
      case ZUBO_FS_OPEN: r = a.open(c.path, c.flags); break;
      case ZUBO_FS_STAT: r = a.call(c.id, a.path(c.path), addr(&a.mem->st)); break;
      case ZUBO_FS_RENAME: r = a.call(c.id, a.path(c.path), a.path2(c.path2)); break;
      default: r = a.call(c.id, a.path(c.path), c.flags); break;
      }
      EXPECT_EQ(r, -150001) << std::hex << c.id << " " << c.path;
    }
    // A call could report the refusal and still have changed something, so the tree itself is
    // examined: nothing planted, the key not truncated, the image in place.
    EXPECT_FALSE(exists("/safe/planted"));
    EXPECT_EQ(read_file("/safe/key"), "k");
    EXPECT_TRUE(exists("/firmware/image/lockboxapp32.mbn"));
    EXPECT_EQ(efs_vnode_in_use(), 1u + 1u + 1u);  // root, the stream's file, its record
    // The rest of the tree is the application's as before.
    EXPECT_EQ(a.open("/pub/file", 0), 0);
    EXPECT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)a.mem->out), 0);
    EXPECT_EQ(a.call(ZUBO_FS_STAT, a.path("/safety"), addr(&a.mem->st)), 0);
    EXPECT_EQ(a.call(ZUBO_FS_RENAME, a.path("/pub/file"), a.path2("/pub/moved")), 0);
    EXPECT_EQ(a.open("/pub/new", 0x0A), 0);
    EXPECT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)a.mem->out), 0);
    // The firmware's own callers (the secure world's listeners) keep access.
    int32_t fd = -1;
    // Called directly and not through the registry, so no application is behind it: the path
    // refused to a with -150001 opens here.
    EXPECT_EQ(zubo_FS_Open("/safe/key", 0, &fd), 0);
    EXPECT_EQ(zubo_FS_Close(fd), 0);
    // Closed last, because the open stream and its rollback record make up two of the three nodes
    // counted above.
    EXPECT_EQ(efs_fclose(s), 0);
  });
}

TEST(FsApp, EveryPointerIsCheckedAndHandlesBelongToTheirApplication) {
  run([] {
    ASSERT_EQ(write_file("/f", "0123456789"), 0);
    app a(g_mem_a), b(g_mem_b);
    static const char kKernelPath[] = "/f";
    EXPECT_EQ(a.call(ZUBO_FS_OPEN, a.path("/f"), 0, 0), -2);  // null out: nothing opened
    EXPECT_EQ(a.call(ZUBO_FS_OPEN, addr(kKernelPath), 0, addr(&a.mem->out)), -2);
    EXPECT_EQ(a.call(ZUBO_FS_OPEN, a.path("/f"), 0, addr(&b.mem->out)), -2);  // another's memory
    // A path running off the end of the application's memory.
    memset(g_mem_a + kMem - 8, 'a', 8);
    EXPECT_EQ(a.call(ZUBO_FS_OPEN, addr(g_mem_a + kMem - 8), 0, addr(&a.mem->out)), -2);
    EXPECT_EQ(efs_vnode_in_use(), 1u);
    ASSERT_EQ(a.open("/f", 0x04), 0);
    int32_t h = a.mem->out;
    // Descriptor numbers lie below EFS_MAX_DESCRIPTORS, so a handle cannot be mistaken for one;
    // the read with number 0 below gets -150002.
    EXPECT_GE(h, EFS_MAX_DESCRIPTORS) << "a handle, not a descriptor";
    EXPECT_EQ(a.call(ZUBO_FS_READ, (uint32_t)h, addr(a.mem->buf), 4, addr(&a.mem->out)), 0);
    EXPECT_EQ(a.mem->out, 4);
    EXPECT_EQ(std::string(a.mem->buf, 4), "0123");
    // The buffer starts inside the memory, but 4 bytes from kMem - 2 end two bytes past it: the
    // whole range is checked, not only its start.
    EXPECT_EQ(a.call(ZUBO_FS_READ, (uint32_t)h, addr(g_mem_a + kMem - 2), 4, addr(&a.mem->out)), -2);
    EXPECT_EQ(a.call(ZUBO_FS_READ, (uint32_t)h, addr(b.mem->buf), 4, addr(&a.mem->out)), -2);
    // Another application cannot use it, nor a descriptor number.
    EXPECT_EQ(b.call(ZUBO_FS_READ, (uint32_t)h, addr(b.mem->buf), 4, addr(&b.mem->out)), -150002);
    // The refused close must leave the handle open, since a goes on to seek and stat with it.
    EXPECT_EQ(b.call(ZUBO_FS_CLOSE, (uint32_t)h), -150002);
    EXPECT_EQ(a.call(ZUBO_FS_READ, 0, addr(a.mem->buf), 4, addr(&a.mem->out)), -150002);
    EXPECT_EQ(a.call(ZUBO_FS_SEEK, (uint32_t)h, 0, ZUBO_FS_SEEK_END, addr(&a.mem->pos)), 0);
    EXPECT_EQ(a.mem->pos, 10u);
    EXPECT_EQ(a.call(ZUBO_FS_SEEK, (uint32_t)h, 0, 0x06, addr(&a.mem->pos)), -2);
    EXPECT_EQ(a.call(ZUBO_FS_STAT_WITH_HANDLE, (uint32_t)h, addr(&a.mem->st)), 0);
    EXPECT_EQ(a.mem->st.st_size, 10u);
    EXPECT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)h), 0);
    EXPECT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)h), -150002);  // stale
    // A stopped application's files are closed for it.
    ASSERT_EQ(a.open("/f", 0), 0);
    ASSERT_EQ(a.open("/f", 0), 0);
    // Two handles on one file share a node: the root and /f make 2, not 3.
    EXPECT_EQ(efs_vnode_in_use(), 2u);
    // b holds no handle, so stopping it must leave a's two open; only stopping a brings the count
    // back to the root alone.
    zubo_fs_module_stopped(&b.module);
    EXPECT_EQ(efs_vnode_in_use(), 2u);
    zubo_fs_module_stopped(&a.module);
    EXPECT_EQ(efs_vnode_in_use(), 1u);
    EXPECT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)a.mem->out), -150002);
  });
}

TEST(FsApp, FlagsPermissionsErrorsAndIds) {
  run([] {
    app a(g_mem_a);
    EXPECT_EQ(a.open("/none", 0), -7);
    EXPECT_EQ(a.mem->out, -1);
    EXPECT_EQ(a.call(ZUBO_FS_LAST_ERROR, 0), -7);
    ASSERT_EQ(a.open("/n", 0x0A), 0);  // create, write only
    // The handle is read from mem->out before the call, which then writes the count 3 over it. The
    // file therefore stays open and goes on using one of the application's descriptors.
    EXPECT_EQ(a.call(ZUBO_FS_WRITE, (uint32_t)a.mem->out, a.path("abc"), 3, addr(&a.mem->out)), 0);
    EXPECT_EQ(a.mem->out, 3);
    EXPECT_EQ(read_file("/n"), "abc");
    EXPECT_EQ(a.open("/n", 0x18), -12);  // create and exclusive
    // Starts at 1 because the file created above still holds one descriptor; the failed exclusive
    // open holds none.
    for (int i = 1; i < ZUBO_FS_APP_DESCRIPTORS_EACH; i++) ASSERT_EQ(a.open("/n", 0), 0) << i;
    EXPECT_EQ(a.open("/n", 0), -150008);  // one past the application's share
    struct bits_case {
      uint32_t app, efs;
    };
    // The bits are mirrored: bit 0 becomes bit 8 and the reverse, bit 9 becomes bit 11 and the
    // reverse. With all nine low bits set, 0x1FF stays as it is.
    for (bits_case c : {bits_case{0x1FF, 0x1FF}, {0x001, 0x100}, {0x100, 0x001}, {0x200, 0x800}, {0x800, 0x200}}) {
      EXPECT_EQ(zubo_fs_mode_bits(c.app), c.efs) << std::hex << c.app;
    }
    EXPECT_EQ(a.call(ZUBO_FS_MK_DIR, a.path("/d"), 0x001), 0);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/d", &st), 0);
    EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 0x100);
    EXPECT_EQ(zubo_fs_open_flags(0x06), O_ACCMODE_EFS);
    // 0x68 is create, 0x08, together with 0x20 and 0x40, which stand for truncate and append
    // between them.
    EXPECT_EQ(zubo_fs_open_flags(0x68), EFS_O_CREAT | EFS_O_TRUNC | EFS_O_APPEND);
    // Refused ids do not share one code: 0x1013A gets -8, while 0x10140 and 0x1018F get -150019.
    EXPECT_EQ(a.call(0x1013A, 0), -8);
    EXPECT_EQ(a.call(0x10140, 0), -150019);
    EXPECT_EQ(a.call(0x1018F, 0), -150019);
    EXPECT_EQ(a.call(0x103E8, 0), -8);  // raw flash: refused
    EXPECT_EQ(zubo_fs_status_of(4242), -150020);
    EXPECT_EQ(a.call(ZUBO_FS_STATVFS, a.path("/"), addr(&a.mem->vfs)), 0);
    EXPECT_EQ(a.mem->vfs.f_bsize, 2048u);
    EXPECT_EQ(a.call(ZUBO_FS_STATVFS, a.path("/"), 0), -2);
  });
}

// The descriptors are shared with the firmware: applications hold at most
// their share of them, each application at most its own, and the firmware
// opens what it needs (the loader its next module) however many handles
// the applications hold.
TEST(FsApp, ApplicationsHoldOnlyTheirShareOfDescriptors) {
  alignas(8) static uint8_t mem_c[kMem];
  run([] {
    write_file("/f", "x");
    app a(g_mem_a), b(g_mem_b), c(mem_c);
    std::vector<int32_t> a_handles;
    for (int i = 0; i < ZUBO_FS_APP_DESCRIPTORS_EACH; i++) {
      ASSERT_EQ(a.open("/f", 0), 0) << i;
      a_handles.push_back(a.mem->out);
    }
    EXPECT_EQ(a.open("/f", 0), -150008);
    EXPECT_EQ(a.mem->out, -1);
    // b takes what a left of the common share. This must not exceed b's own limit, so
    // ZUBO_FS_APP_DESCRIPTORS can be at most twice ZUBO_FS_APP_DESCRIPTORS_EACH here.
    for (int i = ZUBO_FS_APP_DESCRIPTORS_EACH; i < ZUBO_FS_APP_DESCRIPTORS; i++) ASSERT_EQ(b.open("/f", 0), 0) << i;
    EXPECT_EQ(c.open("/f", 0), -150008);  // the applications' share is used up

    std::vector<int> fds;
    // The descriptors above the applications' share are opened by the firmware's own call, and
    // each open has to succeed while a and b keep theirs.
    for (int i = ZUBO_FS_APP_DESCRIPTORS; i < EFS_MAX_DESCRIPTORS; i++) {
      fds.push_back(efs_open("/f", 0));
      EXPECT_GE(fds.back(), 0) << i;
    }
    for (int fd : fds) efs_close(fd);
    // A handle closed is free for another application.
    ASSERT_EQ(a.call(ZUBO_FS_CLOSE, (uint32_t)a_handles[0]), 0);
    EXPECT_EQ(c.open("/f", 0), 0);
  });
}

TEST(FsApp, IterationEndsWithAnEmptyNameAndLeavesTheErrorNumber) {
  run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(write_file("/d/one", "1"), 0);
    EFSDIR *it = nullptr;
    EXPECT_EQ(zubo_FS_Iter_Open("/d", nullptr), -2);
    ASSERT_EQ(zubo_FS_Iter_Open("/d", &it), 0);
    static zubo_fs_dirent e;
    // Filled with a non-zero byte so that the 0 expected at byte 819 can only come from the call.
    memset(&e, 0x55, sizeof e);
    efs_errno = EFS_ENOENT;
    ASSERT_EQ(zubo_FS_Iter_Next(it, &e), 0);
    EXPECT_STREQ(e.name, "one");
    EXPECT_EQ(e.name[819], 0);
    // The end of the directory also returns 0, so a caller has to stop on the empty name and not
    // on the status.
    EXPECT_EQ(zubo_FS_Iter_Next(it, &e), 0);
    EXPECT_STREQ(e.name, "");
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    EXPECT_EQ(zubo_FS_Iter_Next(it, nullptr), -2);
    EXPECT_EQ(zubo_FS_Iter_Close(it), 0);
    EXPECT_EQ(zubo_FS_Iter_Close(nullptr), -2);
    EXPECT_EQ(zubo_FS_Iter_Open("/d/one", &it), -150006);
  });
}

}  // namespace
