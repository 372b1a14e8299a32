// The EFS front end over a test file system: descriptors, iterators, path
// lookup with links and mounts, the canonical path and the error numbers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "bam_env.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "test_fs.h"

namespace {

// Checks the public calls from inside a booted test kernel. run() resets the OS layer, the device
// layer and the counters before it boots the file system, so a body does not depend on what an
// earlier test left there. Bodies build their files through the same public calls, often with
// make_file(). A refused call returns -1 or null and leaves its reason in efs_errno, which is read
// before another call can replace it. A failed ASSERT leaves only the enclosing lambda, so run()
// still returns normally.
void run(const std::function<void()> &body) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    fs_profile_init();
    tfs::boot();
    body();
  });
}

// Returns 0 on success, from the close, or the negative result of the open. Empty text skips the
// write and leaves a new file empty.
int make_file(const char *path, const char *text = "") {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY, 0644);
  if (fd < 0) return fd;
  if (*text) efs_write(fd, text, (uint32_t)strlen(text));
  return efs_close(fd);
}

// /l1 points at /f and each later link at the one before it, so /l8 follows 8 links to reach the
// file and /l9 would need 9.
TEST(EfsApi, EightLinksResolveAndTheNinthIsTooMany) {
  run([] {
    ASSERT_EQ(make_file("/f", "data"), 0);
    ASSERT_EQ(efs_symlink("/f", "/l1"), 0);
    for (int i = 2; i <= 9; i++) {
      // The link text has no leading slash, so it is resolved from the directory that holds the
      // link.
      std::string prev = "l" + std::to_string(i - 1), cur = "/l" + std::to_string(i);
      ASSERT_EQ(efs_symlink(prev.c_str(), cur.c_str()), 0);
    }
    int fd = efs_open("/l8", EFS_O_RDONLY);
    ASSERT_GE(fd, 0);
    // The zeroed buffer supplies the end of the string, as the read stores just the 4 bytes.
    char buf[8] = {};
    EXPECT_EQ(efs_read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "data");
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(efs_open("/l9", EFS_O_RDONLY), -1);
    EXPECT_EQ(efs_errno, EFS_ELOOP);
    // The last link is not followed by lstat or unlink.
    efs_stat_type st;
    ASSERT_EQ(efs_lstat("/l9", &st), 0);
    EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFLNK);
    EXPECT_EQ(efs_unlink("/l1"), 0);
    EXPECT_EQ(efs_stat("/f", &st), 0);
    char text[16] = {};
    // /l2 now points at nothing, but readlink returns its text without following it.
    EXPECT_EQ(efs_readlink("/l2", text, sizeof text), 2);
    EXPECT_STREQ(text, "l1");
  });
}

TEST(EfsApi, TheEleventhOpenIsRefusedAndTheTenStayOpen) {
  run([] {
    ASSERT_EQ(make_file("/f", "abc"), 0);
    int fds[10];
    for (int &fd : fds) {
      fd = efs_open("/f", EFS_O_RDONLY);
      ASSERT_GE(fd, 0);
    }
    EXPECT_EQ(efs_open("/f", EFS_O_RDONLY), -1);
    EXPECT_EQ(efs_errno, EFS_EMFILE);
    char c;
    // Every descriptor has its own position, so each read finds a byte although the file holds
    // only three.
    for (int fd : fds) EXPECT_EQ(efs_read(fd, &c, 1), 1);
    EXPECT_EQ(efs_close(fds[3]), 0);
    EXPECT_EQ(efs_open("/f", EFS_O_RDONLY), fds[3]);  // the freed entry is taken again
    EXPECT_EQ(efs_close(99), -1);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    // One open in make_file, ten in the loop, the refused one and the reopening make 13; the
    // failed close is not an open.
    EXPECT_EQ(fs_api_call_count(0), 13u);  // opens counted, failed ones too
  });
}

TEST(EfsApi, CanonicalPathsFoldDotsSlashesAndLinks) {
  run([] {
    ASSERT_EQ(efs_mkdir("/a", 0755), 0);
    ASSERT_EQ(efs_mkdir("/a/b", 0755), 0);
    ASSERT_EQ(make_file("/a/c"), 0);
    ASSERT_EQ(efs_symlink("b", "/a/lb"), 0);
    ASSERT_EQ(efs_symlink("/a/c", "/abs"), 0);
    // Room for a path of 256 characters and its closing 0.
    char out[257];
    struct {
      // The first case walks /a, stays for ".", enters b, goes back up to /a and ends at /a/c.
      // ".." at the root stays at the root, and a link in last place is followed too.
      const char *in, *want;
    } cases[] = {{"/a/./b/../c", "/a/c"}, {"//a///b/", "/a/b"}, {"/..", "/"}, {"/a/lb/..", "/a"},
                 {"/abs", "/a/c"},        {"/a/lb", "/a/b"}};
    for (auto &k : cases) {
      ASSERT_NE(efs_canonical_path(k.in, out), nullptr) << k.in << " " << efs_errno;
      EXPECT_STREQ(out, k.want) << k.in;
    }
    // /a/c is a file, so looking below it gives "not a directory" instead of "no such entry".
    EXPECT_EQ(efs_canonical_path("/a/c/x", out), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOTDIR);
    EXPECT_EQ(efs_canonical_path("", out), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    EXPECT_EQ(efs_canonical_path("/nosuch", out), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
  });
}

TEST(EfsApi, PathLengthsAndEmptyPaths) {
  run([] {
    std::string name(255, 'n');
    // The slash counts: 1 + 255 = 256 characters is the longest path accepted, and one more is
    // refused.
    std::string p256 = "/" + name, p257 = p256 + "x";
    EXPECT_GE(efs_open(p256.c_str(), EFS_O_CREAT | EFS_O_RDWR, 0644), 0);
    EXPECT_EQ(efs_open(p257.c_str(), EFS_O_CREAT | EFS_O_RDWR, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);
    // An empty path is an invalid argument to open, whereas efs_canonical_path() reports it as no
    // such entry.
    EXPECT_EQ(efs_open("", EFS_O_RDONLY), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_open(nullptr, EFS_O_RDONLY), -1);
    efs_stat_type st;
    ASSERT_EQ(make_file("/t"), 0);
    EXPECT_EQ(efs_stat("/t///", &st), 0);  // trailing slashes are the same path
    EXPECT_EQ(efs_stat("/missing", &st), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
  });
}

TEST(EfsApi, OpenFlagsAndDescriptorAccess) {
  run([] {
    ASSERT_EQ(make_file("/f", "hello"), 0);
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    EXPECT_EQ(efs_open("/f", EFS_O_CREAT | EFS_O_EXCL | EFS_O_RDWR, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_EEXIST);
    // Without EFS_O_EXCL, EFS_O_CREAT simply opens the file that is already there.
    int fd = efs_open("/f", EFS_O_CREAT | EFS_O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_GE(fd = efs_open("/d", EFS_O_RDONLY), 0);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(efs_open("/d", EFS_O_WRONLY), -1);
    EXPECT_EQ(efs_errno, EFS_EISDIR);
    int w = efs_open("/f", EFS_O_WRONLY);
    char buf[8];
    EXPECT_EQ(efs_read(w, buf, 1), -1);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_write(w, nullptr, 1), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_close(w), 0);
    EXPECT_EQ(efs_read(w, buf, 0), 0);  // count 0 even on a closed descriptor
    EXPECT_EQ(efs_write(w, buf, 0), 0);
    int a = efs_open("/f", EFS_O_WRONLY | EFS_O_APPEND);
    EXPECT_EQ(efs_write(a, "!!", 2), 2);
    // "hello" and "!!" make 7 bytes. The last argument picks the base: 0 the start, 1 the current
    // position, 2 the end.
    EXPECT_EQ(efs_lseek(a, 0, 1), 7);  // an append leaves the position at the end
    EXPECT_EQ(efs_lseek(a, 0, 2), 7);
    EXPECT_EQ(efs_lseek(a, 0x7FFFFFFF, 0), 0x7FFFFFFF);
    // The position is already the largest 32-bit value, so one more byte cannot be returned as an
    // int32 and is refused; the 64-bit call goes beyond it.
    EXPECT_EQ(efs_lseek(a, 1, 1), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_lseek64(a, 0x80000000LL, 0), 0x80000000LL);
    EXPECT_EQ(efs_lseek(a, 0, 9), -1);
    EXPECT_EQ(efs_close(a), 0);
    int t = efs_open("/f", EFS_O_RDWR | EFS_O_TRUNC);
    efs_stat_type st;
    EXPECT_EQ(efs_fstat(t, &st), 0);
    EXPECT_EQ(st.st_size, 0u);
    EXPECT_EQ(efs_close(t), 0);
  });
}

TEST(EfsApi, UnlinkRmdirAndRenameRefuseWhatTheyMustNot) {
  run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(make_file("/d/f"), 0);
    EXPECT_EQ(efs_unlink("/d"), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
    // The open descriptor is what makes the unlink fail; it is closed again before the rename
    // below.
    int fd = efs_open("/d/f", EFS_O_RDONLY);
    EXPECT_EQ(efs_unlink("/d/f"), -1);
    EXPECT_EQ(efs_errno, EFS_ETXTBSY);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(efs_rmdir("/"), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_rmdir("/d/.."), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_rmdir("/d"), -1);
    EXPECT_EQ(efs_errno, EFS_ENOTEMPTY);
    // The rename takes the only entry out of /d, which is why the rmdir that was refused above now
    // succeeds.
    EXPECT_EQ(efs_rename("/d/f", "/g"), 0);
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/g", &st), 0);
    EXPECT_EQ(efs_rmdir("/d"), 0);
    EXPECT_EQ(efs_mkdir("/g", 0755), -1);
    EXPECT_EQ(efs_errno, EFS_EEXIST);
  });
}

TEST(EfsApi, ReaddirEndsWithNullAndLeavesTheErrorNumber) {
  run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(make_file("/d/x"), 0);
    ASSERT_EQ(make_file("/d/y"), 0);
    EFSDIR *it = efs_opendir("/d");
    ASSERT_NE(it, nullptr);
    std::string seen;
    while (efs_dirent *e = efs_readdir(it)) seen += e->d_name;
    // Only the two files are listed: "." and ".." would show up in the joined string.
    EXPECT_EQ(seen, "xy");
    // An arbitrary marker: the end of a directory is not an error, so it must still be there after
    // the null.
    efs_errno = 77;
    EXPECT_EQ(efs_readdir(it), nullptr);
    EXPECT_EQ(efs_errno, 77);
    EXPECT_EQ(efs_closedir(it), 0);
    EXPECT_EQ(efs_closedir(it), -1);
    EXPECT_EQ(efs_opendir("/d/x"), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOTDIR);
    // Five iterators may be open at once; the count works out only if the closed one and the
    // failed opendir hold no slot.
    EFSDIR *its[5];
    for (EFSDIR *&i : its) ASSERT_NE(i = efs_opendir("/"), nullptr);
    EXPECT_EQ(efs_opendir("/"), nullptr);
    EXPECT_EQ(efs_errno, EFS_EMFILE);
    for (EFSDIR *i : its) efs_closedir(i);
  });
}

TEST(EfsApi, MountsCrossIntoTheMountedRootAndTheRootCannotBeUnmounted) {
  run([] {
    ASSERT_EQ(efs_mkdir("/mnt", 0755), 0);
    ASSERT_EQ(efs_mount("", "/mnt", "nodev", 0, nullptr), 0);
    efs_stat_type st;
    // The covered directory has no x and would give EFS_ENOENT; EFS_ENODEV shows that the lookup
    // crossed into the mounted file system.
    EXPECT_EQ(efs_open("/mnt/x/y", EFS_O_RDONLY), -1);
    EXPECT_EQ(efs_errno, EFS_ENODEV);
    EXPECT_EQ(efs_stat("/mnt", &st), -1);  // the mounted root: no device behind it
    EXPECT_EQ(efs_errno, EFS_ENODEV);
    EXPECT_EQ(efs_mount("", "/mnt", "nosuchfs", 0, nullptr), -1);
    EXPECT_EQ(efs_errno, EFS_ENODEV);
    EXPECT_EQ(efs_umount("/"), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_umount("/mnt"), 0);
    EXPECT_EQ(efs_stat("/mnt", &st), 0);
    EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFDIR);
    ASSERT_EQ(make_file("/mnt/x"), 0);  // the covered directory is reachable again
  });
}

TEST(EfsApi, ErrorNumbersArePerThread) {
  run([] {
    efs_errno = 0;
    EXPECT_EQ(efs_open("/nosuch", EFS_O_RDONLY), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    // Static, because a lambda used as a plain thread function cannot capture locals.
    static int32_t seen;
    static vekt_signal_t done;
    seen = -1;
    vekt_signal_init(&done);
    vekt_thread_t t;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "errno");
    vekt_thread_attr_set_priority(&attr, 20);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    ASSERT_EQ(vekt_thread_create(
                  &t, &attr,
                  [](void *) -> void * {
                    seen = efs_errno;
                    efs_mkdir("/", 0755);  // exists: this thread's own 1006
                    // Packs both readings into one number: 0 * 10000 + 1006 = 1006. Had the thread
                    // started with the main thread's error, the sum would be far larger.
                    seen = seen * 10000 + efs_errno;
                    vekt_signal_set(&done, 1);
                    return nullptr;
                  },
                  nullptr),
              0);
    // The worker sets the signal after its last write to seen, so the value is complete once the
    // wait returns.
    vekt_signal_wait(&done, 1, 0);
    EXPECT_EQ(seen, EFS_EEXIST);  // started at 0, then its own error
    EXPECT_EQ(efs_errno, EFS_ENOENT);
  });
}

// The error number's key is the thread-local table's: boots that keep the
// table (more of them than its sixteen keys) take it once, and a table
// started afresh gives it anew instead of sharing a key another took.
TEST(EfsApi, TheErrorNumbersKeyLastsAsLongAsTheThreadLocalTable) {
  // Twenty boots exceed the sixteen keys, so taking a new key on every boot would run out and fail
  // the check.
  for (int boot = 0; boot < 20; boot++)
    kt::run([] {
      fs_osal_reset_state();
      ASSERT_NE(efs_errno_location(), nullptr);
    });
  run([] { efs_errno = EFS_ENOENT; });
  bmt::run([] {  // the thread-local table starts empty
    int other = -1;
    // Another user takes a key first. If the error number kept its key from the earlier run, it
    // could land on this one and replace the pointer to word.
    ASSERT_EQ(vekt_tls_create_key(&other, nullptr), 0);
    int word = 7;
    ASSERT_EQ(vekt_tls_set_specific(other, &word), 0);
    efs_errno = EFS_EEXIST;
    EXPECT_EQ(vekt_tls_get_specific(other), &word) << "the other key's value is its own";
    EXPECT_EQ(word, 7);
    EXPECT_EQ(efs_errno, EFS_EEXIST);
  });
}

}  // namespace
