// The file-system task over the test file system: start-up with its private
// directories, the heartbeat from its configuration file, golden copies on
// request and the restore at start-up group 3, the shutdown hooks with their
// counting marker files; and the golden-copy and cookie formats.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "efs.h"
#include "fs_cookie.h"
#include "fs_device.h"
#include "fs_diag_test_env.h"
#include "fs_golden.h"
#include "fs_lib.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "fs_task.h"
#include "test_fs.h"

namespace {

using namespace fdt;

// The task gets the address of this object as its thread argument, so it has to outlive the
// thread; namespace scope sees to that.
const fs_task_root kTestRoot = {"testfs", tfs::register_only, nullptr};

// Adapts the thread signature to fs_task, which takes its root as a 32-bit number: the address of
// kTestRoot has to fit in 32 bits to arrive whole.
void *fs_entry(void *arg) {
  fs_task((uint32_t)(uintptr_t)arg);
  return nullptr;
}

// Boots the board and the diagnostic task, starts the task "fs" on the test
// file system (with the files preloaded) and runs body once it is up.
void with_task(const std::function<void()> &preload, const std::function<void()> &body) {
  // The order matters: the state is reset first, the files are preloaded next, and the thread is
  // created last, so that start-up already finds the configuration files and leftovers a test
  // planted.
  dgt::isolated([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    preload();
    static vekt_thread_t thread;
    static uint8_t stack[0x2000];
    fs_os_thread_create(&thread, stack, sizeof stack, 145, fs_entry, const_cast<fs_task_root *>(&kTestRoot), "fs");
    // Gives the task 20 ms to finish its start-up before body looks at it. The assertion leaves
    // only this lambda, so body is skipped when the task never came up.
    dgt::idle(20);
    ASSERT_NE(efs_task.thread, nullptr);
    body();
  });
}
void with_task(const std::function<void()> &body) {
  with_task([] {}, body);
}

// Entries of a directory other than "." and ".."; ~0 when it cannot be read.
uint32_t entries(const char *dir) {
  // An unreadable directory gives ~0 rather than 0, so a check for an empty directory also fails
  // when the directory is missing.
  EFSDIR *d = efs_opendir(dir);
  if (!d) return ~0u;
  // The loop adds the truth value of both comparisons: 1 for an ordinary name, 0 for "." and "..",
  // where one strcmp returns 0.
  uint32_t n = 0;
  while (efs_dirent *e = efs_readdir(d)) n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
  efs_closedir(d);
  return n;
}

// Built from iterators because the zero bytes count: le32s(3) is a string of four bytes, 3 0 0 0,
// fit to be preloaded or compared with file_text.
std::string le32s(uint32_t v) {
  bytes b = le32(v);
  return std::string(b.begin(), b.end());
}

TEST(FsTask, StartUpMakesThePrivateDirectoriesAndRegistersTheCommands) {
  with_task([] {
    efs_stat_type st;
    for (const char *p : {"/.efs_private", "/safe"}) {
      ASSERT_EQ(efs_stat(p, &st), 0) << p;
      EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFDIR) << p;
    }
    // The expected reply is 4 bytes of header and six 32-bit words, 28 bytes in all.
    EXPECT_EQ(ask(sub(1)), cat({{75, 62, 1, 0}, le32(256), le32(256), le32(0), le32(0), le32(50), le32(36)}));
    efs_statvfs_type v;
    ASSERT_EQ(efs_statvfs("/", &v), 0);
    EXPECT_EQ(ask(bytes{0x59, 12}), cat({{0x59, 12, 0}, le32(v.f_bsize * v.f_bavail)}));
    // The walks' stack and the rollback journal, nothing else.
    EXPECT_EQ(entries("/.efs_private"), 2u);
  });
}

// Preloaded names carry no leading slash: "safe" here is "/safe" to the efs calls. The plain file
// has to give way, since the directory could not be made beside it.
TEST(FsTask, StartUpReplacesAFileWhereAPrivateDirectoryBelongs) {
  with_task([] { tfs::preload("safe", "not a directory"); },
            [] {
              efs_stat_type st;
              ASSERT_EQ(efs_stat("/safe", &st), 0);
              EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFDIR);
            });
}

// The file counts only at exactly four bytes. The short case holds the low three bytes of 1000 and
// the long one a whole 1000 with a byte after it, so a reader that accepted a prefix or padded a
// short file would show a period here.
TEST(FsTask, HeartbeatRunsOnlyWithAFourBytePeriod) {
  struct {
    const char *name;
    std::string cfg;
    bool present;
    uint32_t period, beats;
  } cases[] = {
      {"missing", "", false, 0, 0},
      {"three bytes", std::string("\xE8\x03\x00", 3), true, 0, 0},
      {"five bytes", le32s(1000) + "x", true, 0, 0},
      {"1000 ms", le32s(1000), true, 1000, 4},
  };
  for (const auto &c : cases) {
    with_task([&] { if (c.present) tfs::preload("fs_heartbeat.cfg", c.cfg); },
              [&] {
                // with_task has already idled 20 ms, so this ends 3500 ms after the start: halfway
                // between the beat at 3000 and the one due at 4000, which leaves 500 ms of slack
                // on either side.
                dgt::idle(3500 - 20);
                EXPECT_EQ(fs_task_heartbeat_period(), c.period) << c.name;
                // At start-up and at 1000, 2000 and 3000 ms.
                EXPECT_EQ(fs_task_heartbeat_count(), c.beats) << c.name;
              });
  }
}

TEST(FsTask, ShutdownsAreCountedWhenTheLogFileExists) {
  with_task([] {
    // The log file is empty on purpose: its presence alone turns the counting on.
    tfs::preload("efs_shutdown_log.cfg", "");
    tfs::preload("efs_force_shutdown_sync", le32s(7));
  },
            [] {
              // Argument 0 is counted in one marker file and 1 in the other; the call with 2
              // changes neither count. Each of the five calls still starts a synchronisation,
              // hence 3 + 1 + 1 = 5 below.
              for (int i = 0; i < 3; i++) efs_shutdown(0);
              efs_shutdown(1);
              efs_shutdown(2);
              EXPECT_EQ(file_text(FS_SHUTDOWN_FROM_RCINIT), le32s(3));
              EXPECT_EQ(file_text(FS_SHUTDOWN_FROM_CM), le32s(1));
              // The final synchronisation starts with the forced value.
              EXPECT_EQ(tfs::engine().sync_starts, 5u);
              EXPECT_EQ(tfs::engine().sync_a, 7u);
              EXPECT_EQ(tfs::engine().sync_b, 1u);
            });
  // The same hook without either preloaded file: no marker is created, and the synchronisation
  // starts from 0 instead of a forced value.
  with_task([] {
    efs_shutdown(0);
    efs_stat_type st;
    EXPECT_EQ(efs_stat(FS_SHUTDOWN_FROM_RCINIT, &st), -1);
    EXPECT_EQ(tfs::engine().sync_a, 0u);
  });
}

TEST(FsTask, NoSynchronisationBetweenTheTwoShutdownHooks) {
  with_task([] {
    EXPECT_EQ(efs_sync("/"), 0);
    EXPECT_EQ(tfs::engine().sync_starts, 1u);
    // From here efs_sync is refused before it reaches the engine, which is why the engine's count
    // stays at 1.
    fs_task_term_group7(nullptr);
    EXPECT_EQ(efs_sync("/"), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
    EXPECT_EQ(tfs::engine().sync_starts, 1u);
    // This hook runs a synchronisation of its own, taking the count from 1 to 2, and lets efs_sync
    // through again.
    fs_task_term_group0(nullptr);
    EXPECT_EQ(tfs::engine().sync_starts, 2u);
    EXPECT_EQ(efs_sync("/"), 0);
  });
}

TEST(FsTask, SecondGoldenRequestWhilePendingIsBusyAndTheFirstRuns) {
  with_task([] {
    tfs::image_buffer().assign(8192, '\0');
    ASSERT_EQ(efs_mkdir("/oem_1", 0755), 0);
    ASSERT_EQ(efs_mkdir("/oem_1/home", 0755), 0);
    // Just one of the list's two files is made, so the header must report one stored and one
    // skipped.
    ASSERT_EQ(make_file("/oem_1/home/oem_1_file_1", "first file"), 0);
    // The test runs above the task: both requests come before the worker.
    ASSERT_EQ(efs_golden_copy_request(3, "/"), 0);
    EXPECT_EQ(efs_golden_copy_request(2, "/"), -1);
    EXPECT_EQ(efs_errno, EFS_EBUSY);
    uint32_t status = 0;
    EXPECT_EQ(efs_golden_copy_status("/", &status), 0);
    // 1 while the request waits for the worker, 2 once it has been carried out. The idle below is
    // what lets the worker run.
    EXPECT_EQ(status, 1u);
    dgt::idle(10);
    EXPECT_EQ(efs_golden_copy_status("/", &status), 0);
    EXPECT_EQ(status, 2u);
    // The image of list 1 went to the engine.
    const std::string &img = tfs::engine().image;
    EXPECT_EQ(tfs::engine().image_group, 1u);
    ASSERT_EQ(img.size(), 1024u);
    // The reader keeps its place between calls: open sets it, and each fs_golden_next_file returns
    // 1 with an entry, 0 at the end, or -1 for a damaged image.
    ASSERT_EQ(fs_golden_open(img.data(), (uint32_t)img.size()), 0);
    EXPECT_EQ(u32_at(bytes(img.begin(), img.end()), 28), 1u); // stored
    EXPECT_EQ(u32_at(bytes(img.begin(), img.end()), 32), 1u); // skipped
    fs_golden_entry e;
    ASSERT_EQ(fs_golden_next_file(&e), 1);
    EXPECT_STREQ(e.path, "/oem_1/home/oem_1_file_1");
    EXPECT_EQ(std::string((const char *)e.data, e.size), "first file");
    EXPECT_EQ(fs_golden_next_file(&e), 0);
    fs_golden_close_check();
  });
}

TEST(FsTask, GoldenCopyOfMissingFilesIsAHeaderAndPadding) {
  with_task([] {
    tfs::image_buffer().assign(4096, '\0');
    ASSERT_EQ(efs_golden_copy_request(4, "/"), 0);
    dgt::idle(10);
    const std::string &img = tfs::engine().image;
    // 512 bytes of header, with the magic at both ends (504 + 8 = 512), and 512 bytes of 0xFF.
    // Missing files are counted as skipped and do not fail the copy.
    ASSERT_EQ(img.size(), 1024u);
    bytes b(img.begin(), img.end());
    EXPECT_EQ(u32_at(b, 28), 0u);
    EXPECT_EQ(u32_at(b, 32), 5u);
    EXPECT_EQ(img.substr(0, 8), "FSGImage");
    EXPECT_EQ(img.substr(504, 8), "FSGImage");
    EXPECT_EQ(img.substr(512), std::string(512, '\xFF'));
  });
}

TEST(FsTask, GoldenRequestWithoutAnEngineBufferReportsTheError) {
  with_task([] {
    // The request succeeds because it is only queued; the missing buffer is noticed by the worker,
    // and the error comes out through the status call. That call returns -1 yet still stores 2,
    // finished.
    ASSERT_EQ(efs_golden_copy_request(2, "/"), 0);
    dgt::idle(10);
    uint32_t status = 0;
    EXPECT_EQ(efs_golden_copy_status("/", &status), -1);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(efs_errno, EFS_ENODEV);
    // Bad arguments, by contrast, are refused at the call itself and never reach the worker.
    EXPECT_EQ(efs_golden_copy_request(0, "/"), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_golden_copy_request(1, ""), -1);
    EXPECT_EQ(efs_golden_copy_status("/", nullptr), -1);
    EXPECT_EQ(efs_image_open("/", 0), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
  });
}

TEST(FsTask, DiagnosticGoldenRequestRunsOnceUntilItFails) {
  with_task([] {
    tfs::image_buffer().assign(4096, '\0');
    bytes req = sub(57, cat({le16(5), bytes{2}, cstr("/")}));
    EXPECT_EQ(ask(req), cat({{75, 62, 57, 0}, le16(5), bytes{1}, le32(0)}));
    dgt::idle(10);
    // The marker now exists: a further request is not carried out.
    ask(sub(1));
    EXPECT_EQ(ask(req), cat({{75, 62, 57, 0}, le16(5), bytes{0}, le32(1)}));
    EXPECT_EQ(ask(sub(58, cat({le16(6), cstr("/")}))), cat({{75, 62, 58, 0}, le16(6), bytes{2}, le32(0)}));
    // A failed copy removes the marker so that a later request can retry.
    ASSERT_EQ(efs_unlink(FS_GOLDEN_MARKER), 0);
    // The marker had to go first: with it in place the request would be turned away as already
    // done, as above, and the failing copy would never be tried.
    bytes bad = sub(57, cat({le16(8), bytes{9}, cstr("/")}));
    EXPECT_EQ(ask(bad), cat({{75, 62, 57, 0}, le16(8), bytes{0}, le32(22)}));
    efs_stat_type st;
    EXPECT_EQ(efs_stat(FS_GOLDEN_MARKER, &st), -1);
  });
}

TEST(FsTask, DiagnosticWholeGoldenCopySynchronisesFirstAndRunsOnce) {
  with_task([] {
    bytes req = sub(53, cat({le16(3), cstr("/")}));
    EXPECT_EQ(ask(req), cat({{75, 62, 53, 0}, le16(3), le32(0)}));
    EXPECT_EQ(tfs::engine().sync_starts, 1u);
    EXPECT_EQ(tfs::engine().golden_copies, 1u);
    ask(sub(1));
    EXPECT_EQ(ask(req), cat({{75, 62, 53, 0}, le16(3), le32(1)}));
    EXPECT_EQ(tfs::engine().golden_copies, 1u);
    // After group 7 the synchronisation is refused: no copy, and the marker
    // goes again so that a later request can retry.
    ASSERT_EQ(efs_unlink(FS_GOLDEN_MARKER), 0);
    fs_task_term_group7(nullptr);
    ask(sub(1));
    EXPECT_EQ(ask(req), cat({{75, 62, 53, 0}, le16(3), le32(1)}));
    EXPECT_EQ(tfs::engine().golden_copies, 1u);
    // The reply is the same as for a copy that already ran, so only the absent marker shows that
    // this one was refused and may be tried again.
    efs_stat_type st;
    EXPECT_EQ(efs_stat(FS_GOLDEN_MARKER, &st), -1);
  });
}

// The files written (their directories made), then stored as a group-1
// image in the engine's buffer.
void group1_image(std::initializer_list<std::pair<const char *, const char *>> files) {
  std::string &buf = tfs::image_buffer();
  buf.assign(4096, '\0');
  // The directories come first, since make_file needs its parent to exist.
  ASSERT_EQ(efs_auto_mkdir("/oem_1/home/x"), 0);
  for (const auto &f : files) ASSERT_EQ(make_file(f.first, f.second), 0) << f.first;
  // The writer holds the image and its position between these calls, so they must run in this
  // order, and each file must exist when it is added because its contents are taken by path.
  fs_golden_begin(buf.data(), (uint32_t)buf.size(), 1);
  for (const auto &f : files) fs_golden_add_file(f.first);
  fs_golden_finish();
}

TEST(FsTask, RestoreWritesBackOnlyListedFilesAndOnlyOnce) {
  with_task([] {
    group1_image({{"/oem_1/home/oem_1_file_2", "kept copy"}, {"/evil", "planted"}});
    // Both files are removed so that only the restore can bring them back. "/evil" is in the image
    // but not in the group's list, and being in the image is not enough.
    ASSERT_EQ(efs_unlink("/oem_1/home/oem_1_file_2"), 0);
    ASSERT_EQ(efs_unlink("/evil"), 0);
    efs_rcinit_group_3_func();
    dgt::idle(10);
    EXPECT_EQ(file_text("/oem_1/home/oem_1_file_2"), "kept copy");
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/evil", &st), -1);
    // The length is given because the literal would otherwise end at its first zero byte. This
    // marker is what makes the second restore below do nothing.
    EXPECT_EQ(file_text(FS_GOLDEN_MARKER), std::string("\1\0\0\0", 4));
    ASSERT_EQ(efs_unlink("/oem_1/home/oem_1_file_2"), 0);
    efs_rcinit_group_3_func();
    dgt::idle(10);
    EXPECT_EQ(efs_stat("/oem_1/home/oem_1_file_2", &st), -1);
  });
}

TEST(FsTask, RestoreMakesTheMissingDirectoriesOfAListedFile) {
  with_task([] {
    group1_image({{"/oem_1/home/oem_1_file_1", "first"}});
    // Takes the parents away as well, so the restore has to make "/oem_1" and "/oem_1/home" before
    // it can write the file.
    ASSERT_EQ(efs_deltree("/oem_1"), 0);
    efs_rcinit_group_3_func();
    dgt::idle(10);
    EXPECT_EQ(efs_is_directory("/oem_1/home"), 1);
    EXPECT_EQ(file_text("/oem_1/home/oem_1_file_1"), "first");
  });
}

// What start-up leaves behind from the last run: an update cut short is
// undone, the walks' stack is emptied, the streams serve, and the private
// trees are out of the host's reach.
TEST(FsTask, StartUpUndoesAnInterruptedUpdateAndGuardsThePrivateTrees) {
  with_task(
      [] {
        // This runs before the task exists, so it has to boot the file system and start the
        // streams itself.
        tfs::boot();
        efs_stream_init();
        ASSERT_EQ(make_file("/data", "0123456789"), 0);
        efs_stream_type *s = efs_fopen("/data", "r+u");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(efs_fwrite("ABCD", 1, 4, s), 4u);
        // Flushed but never closed: the new bytes have reached the file while the update is still
        // open, which is the state start-up must roll back. Had it stood, the file would read
        // "ABCD456789".
        ASSERT_EQ(efs_fflush(s), 0);
        ASSERT_EQ(efs_mkdir("/.efs_private/iter", 0755), 0);
        ASSERT_EQ(efs_symlink("/data", "/.efs_private/iter/00000001.lnk"), 0);
        tfs::reboot();  // the power cut: the task's start-up finds all of it
      },
      [] {
        EXPECT_EQ(file_text("/data"), "0123456789");
        EXPECT_EQ(entries(EFS_ROLLBACK_DIR), 0u);
        EXPECT_EQ(efs_is_directory("/.efs_private/iter"), 1);
        EXPECT_EQ(entries("/.efs_private/iter"), 0u);
        efs_stat_type st;
        efs_stream_type *s = efs_fopen("/data", "r");
        ASSERT_NE(s, nullptr);
        char b[4] = {};
        EXPECT_EQ(efs_fread(b, 1, 4, s), 4u);
        EXPECT_EQ(std::string(b, 4), "0123");
        EXPECT_EQ(efs_fclose(s), 0);
        for (const char *p : {"/safe/x", "/.efs_private/x"}) {
          // A write from the host that would create the file. The reply does not begin with 75, as
          // the accepted ones do, and no file may appear.
          bytes r = ask(sub(26, cat({le32(1), le32(EFS_O_CREAT), bytes{'v'}, cstr(p)})));
          ASSERT_FALSE(r.empty());
          EXPECT_EQ(r[0], 19) << p;
          EXPECT_EQ(efs_lstat(p, &st), -1) << p;
        }
      });
}

TEST(FsTask, DamagedGoldenImageStopsTheRestoreInsteadOfTheBoot) {
  with_task([] {
    std::string &buf = tfs::image_buffer();
    buf.assign(2048, '\xFF');
    fs_golden_begin(buf.data(), (uint32_t)buf.size(), 1);
    fs_golden_finish();
    // Changed after fs_golden_finish, so the header no longer agrees with the contents. Byte 28 is
    // the low byte of the stored count, and 512 is the first byte past the header, where the
    // entries begin.
    buf[28] = 3; // three entries claimed, none there
    buf[512] = (char)0xF0;
    buf[513] = 0x7F;
    efs_rcinit_group_3_func();
    dgt::idle(10);
    ASSERT_EQ(fs_golden_open(buf.data(), (uint32_t)buf.size()), 0);
    fs_golden_entry e;
    EXPECT_EQ(fs_golden_next_file(&e), -1);
    // The task is still serving.
    EXPECT_EQ(ask(sub(1)).size(), 28u);
  });
}

TEST(FsCookie, AreaKeepsValidRecordsAndClearsABadHeader) {
  fs_cookie_reset_state();
  // 33 bytes are filled exactly: a 12-byte header, then each record's data plus 3 bytes, so 12 +
  // (5 + 3) + (10 + 3) = 33.
  uint8_t area[33];
  memset(area, 0xAB, sizeof area);
  ASSERT_EQ(fs_cookie_init(area, sizeof area), 0);
  EXPECT_EQ(area[0], 1);
  EXPECT_EQ(memcmp(area + 4, "FSCOOKIE", 8), 0);
  for (size_t i = 12; i < sizeof area; i++) ASSERT_EQ(area[i], 0) << i;
  EXPECT_EQ(fs_cookie_init(area, sizeof area), -1); // once only
  EXPECT_EQ(fs_cookie_add(0, 1, "abcde", 5), 0);
  EXPECT_EQ(fs_cookie_add(0, 1, "0123456789", 10), 0);
  EXPECT_EQ(fs_cookie_add(0, 1, "x", 1), -1); // 12 + 8 + 13 fill all 33
  EXPECT_EQ(fs_cookie_add(1, 1, "x", 1), -1);
  EXPECT_EQ(fs_cookie_add(0, 2, "x", 1), -1);
  EXPECT_EQ(fs_cookie_close(0), 0);

  // A second boot keeps them.
  fs_cookie_reset_state();
  // Only the module's own state was reset; the area still has its valid header, so this call keeps
  // the records instead of clearing them.
  ASSERT_EQ(fs_cookie_init(area, sizeof area), 0);
  ASSERT_EQ(fs_cookie_iter_open(0), 0);
  fs_cookie_record r;
  ASSERT_EQ(fs_cookie_iter_next(&r), 1);
  EXPECT_EQ(std::string((const char *)r.data, r.length), "abcde");
  ASSERT_EQ(fs_cookie_iter_next(&r), 1);
  EXPECT_EQ(r.length, 10);
  EXPECT_EQ(fs_cookie_iter_next(&r), 0);
  EXPECT_EQ(fs_cookie_clear(0), 0);
  ASSERT_EQ(fs_cookie_iter_open(0), 0);
  EXPECT_EQ(fs_cookie_iter_next(&r), 0);
  // After the clear one record can take all the room: 12 + 3 + 18 = 33.
  EXPECT_EQ(fs_cookie_add(0, 1, "0123456789abcdef01", 18), 0); // exactly fills the area
  EXPECT_EQ(fs_cookie_add(0, 1, "", 0), -1);
  fs_cookie_reset_state();
  // 15 bytes hold the header and a record's 3 bytes of overhead, with no room for any data.
  EXPECT_EQ(fs_cookie_init(area, 15), -1);
}

TEST(FsCookie, RecordPassingTheEndInvalidatesTheArea) {
  fs_cookie_reset_state();
  // The header is valid, so init accepts the area. The record at byte 12 claims 20 bytes of data
  // and would end at 12 + 3 + 20 = 35, past the 24 there are; the iteration reports no record and
  // zeroes its first byte.
  uint8_t area[24] = {1, 0, 0, 0, 'F', 'S', 'C', 'O', 'O', 'K', 'I', 'E', 1, 20, 0};
  ASSERT_EQ(fs_cookie_init(area, sizeof area), 0);
  ASSERT_EQ(fs_cookie_iter_open(0), 0);
  fs_cookie_record r;
  EXPECT_EQ(fs_cookie_iter_next(&r), 0);
  EXPECT_EQ(area[12], 0);
  fs_cookie_reset_state();
}

TEST(FsCookieDeathTest, CallBeforeInitIsFatal) {
  // An earlier test may have left the module initialised. EXPECT_DEATH runs the call in a child
  // process, so the fatal stop does not end the test program.
  fs_cookie_reset_state();
  EXPECT_DEATH(fs_cookie_iter_open(0), "");
}

}  // namespace
