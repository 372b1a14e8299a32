// The POSIX-style files through the normal world's own file listener (its
// request handler over a test file system), reached by the kernel's
// listener service as the secure world carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs_listener.h"
#include "fs_test_run.h"
#include "posix_file.h"
#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

namespace tp = tessera_posix;

// What listener_invoke notes of a request: word is taken at byte 8 and path from byte 4 on, so for
// a request that carries a path the two overlap, and word means something by itself only for a
// read.
struct sent {
  uint32_t cmd;
  uint32_t word;  // the read count, or the first word of a path
  std::string path;
};
// Null outside with_listener, and listener_invoke tests it before noting a request, so nothing is
// written to a log that has gone out of scope.
std::vector<sent> *g_sent = nullptr;

// Copied bytewise, so the offset needs no alignment.
uint32_t word_at(const uint8_t *p, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}

// Listener 10 as the normal world serves it: one request at a time into the
// listener's own buffers, the answer back as far as the caller's buffer holds.
int32_t listener_invoke(uint32_t, uint32_t op, ObjectArg *a, ObjectCounts counts) {
  // Operations with 0xfffe or 0xffff in their low half are answered before the arguments are
  // looked at, so they leave no entry in the log.
  if ((op & 0xffff) >= 0xfffe) return 0;
  // A request has exactly two input buffers, the listener's 4-byte id and the request itself, and
  // one output buffer for the answer.
  if (op != 0 || counts != ObjectCounts_pack(2, 1, 0, 0) || a[0].b.size != 4) return 2;
  if (word_at(static_cast<const uint8_t *>(a[0].b.ptr), 0) != FS_LISTENER_ID) return 10;
  // New zeroed buffers for each request: a request shorter than the buffer reads as zeros behind
  // its end, and nothing of an earlier one shows through.
  std::vector<uint8_t> req(FS_LISTENER_REQ_SIZE, 0), rsp(FS_LISTENER_REQ_SIZE, 0);
  if (a[1].b.size > req.size()) return 2;
  std::memcpy(req.data(), a[1].b.ptr, a[1].b.size);
  uint32_t cmd = word_at(req.data(), 0);
  if (g_sent) {
    const char *path = reinterpret_cast<const char *>(req.data() + 4);
    g_sent->push_back({cmd, word_at(req.data(), 8), std::string(path, strnlen(path, 256))});
  }
  uint32_t len = fs_listener_handle(reinterpret_cast<const fs_listener_req *>(req.data()),
                                    reinterpret_cast<fs_listener_rsp *>(rsp.data()));
  // The answer is cut to the caller's room, and the size handed back is what was really copied.
  uint32_t n = len < a[2].b.size ? len : a[2].b.size;
  std::memcpy(a[2].b.ptr, rsp.data(), n);
  a[2].b.size = n;
  return 0;
}

// Runs body on the board's thread with the test file system and tessera
// started over the fake kernel, the listener behind service 48.
void with_listener(const std::function<void(fake_kernel &, std::vector<sent> &)> &body) {
  // The kernel and the log are declared outside the app's block, so they outlive the app, and the
  // two globals are reset only after it is gone.
  fst::run([&] {
    fake_kernel fk;
    std::vector<sent> log;
    g_fake = &fk;
    g_sent = &log;
    fk.services[KORU_SVC_LISTENER] = Object{listener_invoke, 0};
    {
      tessera_app app(0x10000);
      ASSERT_EQ(app.start(), 0u);
      // Tests search fk.log for message text, so the mask is set before the body runs.
      koru_log_set_mask(0x1f);
      body(fk, log);
      // The lists are emptied while the app and the fake kernel still exist, as g_fake is reset
      // only after this block.
      ObjectList_clear(&tessera_record()->singletons);
      ObjectList_clear(&tessera_record()->services);
    }
    g_sent = nullptr;
    g_fake = nullptr;
  });
}

// Finds text anywhere in a line, among all lines since fk.log was last cleared.
bool logged(const fake_kernel &fk, const std::string &text) {
  for (const auto &l : fk.log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Keeps the order of sending, so comparing with a full list catches an extra request as well as a
// missing one.
std::vector<uint32_t> commands(const std::vector<sent> &log) {
  std::vector<uint32_t> c;
  for (const auto &s : log) c.push_back(s.cmd);
  return c;
}

// Passed together as 0x42 where a test needs a file that may not exist yet.
constexpr int32_t kCreate = 0x40, kReadWrite = 0x2;

// 20000 bytes do not fit one request: the read counts below show them split as 8000, 8000 and
// 4000, and the write needs three requests as well.
TEST(TesseraPosix, AFileIsWrittenSeekedReadAndClosedThroughTheListener) {
  with_listener([](fake_kernel &, std::vector<sent> &log) {
    int32_t fd = tp::open("/tz/app/data", kCreate | kReadWrite);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(20000), back(20000, 0);
    // The second term and the factor make the pieces differ: byte 0 is 0, while byte 8000 is 64 +
    // 31 = 95, so pieces swapped or repeated would fail the comparison with back.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    log.clear();
    EXPECT_EQ(tp::write(fd, data.data(), 20000), 20000);
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x208, 0x208, 0x208}));
    // The write left the position at the end of the file, so without this the read would find
    // nothing.
    EXPECT_EQ(tp::lseek(fd, 0, 0), 0);
    log.clear();
    EXPECT_EQ(tp::read(fd, back.data(), 20000), 20000);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].word, 8000u);
    EXPECT_EQ(log[1].word, 8000u);
    EXPECT_EQ(log[2].word, 4000u);
    EXPECT_EQ(back, data);
    // At the end the listener answers 0 at once: no error number is asked for.
    log.clear();
    EXPECT_EQ(tp::read(fd, back.data(), 100), 0);
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x207}));
    // From 19990 only 10 of the 20000 bytes are left, fewer than the 100 asked for.
    EXPECT_EQ(tp::lseek(fd, 19990, 0), 19990);
    EXPECT_EQ(tp::read(fd, back.data(), 100), 10) << "a short file ends the read";
    uint8_t st[96] = {};
    EXPECT_EQ(tp::fstat(fd, st), 0);
    EXPECT_EQ(word_at(st, 44), 20000u) << "the listener's size field";
    EXPECT_EQ(tp::close(fd), 0);
  });
}

TEST(TesseraPosix, RenameUnlinkAndRemoveGoToTheListenerAndFailuresFetchItsErrorNumber) {
  with_listener([](fake_kernel &fk, std::vector<sent> &log) {
    int32_t fd = tp::open("/tz/app/old", kCreate | kReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tp::write(fd, "abc", 3), 3);
    ASSERT_EQ(tp::close(fd), 0);
    EXPECT_EQ(tp::frename("/tz/app/old", "/tz/app/new"), 0);
    uint8_t st[96];
    log.clear();
    EXPECT_LT(tp::lstat("/tz/app/old", st), 0);
    // A failure costs two requests: the call itself and then 0x21C, which fetches the error
    // number.
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x20F, 0x21C}));
    // The listener's handler runs in this same process, so its last error number can be compared
    // directly; the check for nonzero below keeps two zeros from passing as a match.
    EXPECT_EQ(tp::get_error_number(), fs_listener_last_errno());
    EXPECT_NE(tp::get_error_number(), 0);
    EXPECT_TRUE(logged(fk, "LSTAT error number"));
    EXPECT_EQ(tp::lstat("/tz/app/new", st), 0);
    EXPECT_EQ(word_at(st, 44), 3u);
    // This system's listener does not unlink: its refusal comes back as it is.
    log.clear();
    EXPECT_EQ(tp::unlink("/tz/app/new"), -1);
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x20C, 0x21C}));
    EXPECT_TRUE(logged(fk, "UNLINK error number"));
    // That remove succeeds on the same path shows the refused unlink left the file in place; the
    // lstat after it shows the file is now gone.
    EXPECT_EQ(tp::remove("/tz/app/new"), 0);
    EXPECT_LT(tp::lstat("/tz/app/new", st), 0);
    // An open of a file that is not there: the error number follows at once.
    log.clear();
    EXPECT_EQ(tp::open("/tz/app/none", 0), -1);
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x202, 0x21C}));
    EXPECT_TRUE(logged(fk, "OPEN error number"));
    EXPECT_EQ(tp::get_error_number(), fs_listener_last_errno());
    EXPECT_TRUE(logged(fk, "error number IS"));
  });
}

// Bad lengths, paths and handles are refused here, before anything is sent.
TEST(TesseraPosix, BadLengthsPathsAndHandlesAreRefusedWithoutARequest) {
  with_listener([](fake_kernel &fk, std::vector<sent> &log) {
    // The two sides of the limit: 256 characters are one too many, while 255, the slash included,
    // leave room for the ending zero in a field of 256.
    const std::string p256(256, 'a'), p255 = "/" + std::string(254, 'b');
    uint8_t buf[16] = {};
    uint64_t free_bytes = 0;
    // The result is given per row because the refusals differ: write answers 0 to bad arguments,
    // while read into a null buffer answers -1. A null log_line means the log is not checked.
    struct row {
      const char *what;
      std::function<int32_t()> call;
      int32_t result;
      const char *log_line;
    } rows[] = {
        {"open of 256 characters", [&] { return tp::open(p256.c_str(), 0); }, -1, "FS ERROR: Path to long."},
        {"open of no path", [&] { return tp::open(nullptr, 0); }, -1, "FS ERROR: Path to long."},
        {"mkdir of 256 characters", [&] { return tp::mkdir(p256.c_str(), 0); }, -1, "FS ERROR: Path to long."},
        {"lstat without room", [&] { return tp::lstat("/tz", nullptr); }, -1, nullptr},
        {"write of 0 bytes", [&] { return tp::write(3, buf, 0); }, 0, "write: invalid args"},
        {"write to -1", [&] { return tp::write(-1, buf, 4); }, 0, "write: invalid args"},
        {"write of nothing", [&] { return tp::write(3, nullptr, 4); }, 0, "write: invalid args"},
        {"read of 0", [&] { return tp::read(3, buf, 0); }, 0, nullptr},
        {"read of a negative count", [&] { return tp::read(3, buf, 0x80000000u); }, 0, nullptr},
        {"read into nothing", [&] { return tp::read(3, nullptr, 4); }, -1, nullptr},
        {"rename of no path", [&] { return tp::frename(nullptr, "/x"); }, -1, "Invalid input args oldfilename"},
        {"rename to a long path", [&] { return tp::frename("/x", p256.c_str()); }, -1, "new file name too long"},
        {"rename of a long path", [&] { return tp::frename(p256.c_str(), "/x"); }, -1, "old file name too long"},
        {"chmod with a level of 65", [&] { return tp::file_dir_chown_chmod("/a", 2, "a", 1, "0", 1, "600", 3, 65); }, -1,
         nullptr},
        {"chmod with a length of 0", [&] { return tp::file_dir_chown_chmod("/a", 0, "a", 1, "0", 1, "600", 3, 0); }, -1,
         nullptr},
        {"chmod with no owner", [&] { return tp::file_dir_chown_chmod("/a", 2, "a", 1, nullptr, 1, "600", 3, 0); }, -1,
         nullptr},
        {"free size of a relative path", [&] { return tp::file_get_partition_free_size("data/x", &free_bytes); }, -1,
         nullptr},
        {"free size without room", [&] { return tp::file_get_partition_free_size("/data", nullptr); }, -1, nullptr},
        {"closedir of 0", [&] { return tp::closedir(0); }, -1, "Invalid input args. pdir: 0"},
        {"closedir of one never opened", [&] { return tp::closedir(7); }, -1, "Invalid input args. pdir: 7"},
        {"readdir of 0", [&] { return tp::readdir(0, buf) ? 1 : 0; }, 0, "Invalid input args. pdir: 0 entry"},
        {"opendir of no path", [&] { return static_cast<int32_t>(tp::opendir(nullptr)); }, 0, "path pointer is null"},
        {"opendir of 256 characters", [&] { return static_cast<int32_t>(tp::opendir(p256.c_str())); }, 0,
         "FS ERROR: Path too long"},
    };
    for (row &r : rows) {
      // Both logs are emptied per row; several rows expect the same text, and one could otherwise
      // pass on the line of the row before.
      fk.log.clear();
      log.clear();
      EXPECT_EQ(r.call(), r.result) << r.what;
      EXPECT_TRUE(log.empty()) << r.what;
      if (r.log_line) {
        EXPECT_TRUE(logged(fk, r.log_line)) << r.what;
      }
    }
    // 255 characters fit their field and go out.
    EXPECT_LT(tp::open(p255.c_str(), 0), 0);
    EXPECT_EQ(log.front().path, p255);
    // Only the partition's name goes out.
    log.clear();
    // Its result is left unchecked, since only the request it sends matters here.
    tp::file_get_partition_free_size("/data/x", &free_bytes);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().cmd, 0x218u);
    EXPECT_EQ(log.front().path, "data");
    // A descriptor the listener never gave is its to refuse.
    log.clear();
    // 1234 is well formed, unlike -1 in the table, so it does go out, and the refusal is followed
    // by the fetch of the error number.
    EXPECT_LT(tp::read(1234, buf, 4), 0);
    EXPECT_EQ(commands(log), (std::vector<uint32_t>{0x207, 0x21C}));
  });
}

TEST(TesseraPosix, DirectoriesHaveHandlesOfTheirOwnUntilTheyAreClosed) {
  with_listener([](fake_kernel &fk, std::vector<sent> &log) {
    ASSERT_GE(tp::mkdir("/tz/d/sub", 0700), 0);
    int32_t fd = tp::open("/tz/d/f", kCreate | kReadWrite);
    ASSERT_GE(fd, 0);
    tp::close(fd);
    // The same directory is opened twice on purpose: the handles must differ, and closing a below
    // must leave b readable.
    uint32_t a = tp::opendir("/tz/d"), b = tp::opendir("/tz/d");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(tp::closedir(a), 0);
    std::vector<std::string> names;
    // The name starts at byte 19 of an entry, which leaves 275 - 19 = 256 bytes for it.
    uint8_t entry[275];
    while (void *e = tp::readdir(b, entry)) {
      // Success gives back the caller's own buffer; null ends the loop.
      ASSERT_EQ(e, entry);
      names.emplace_back(reinterpret_cast<const char *>(entry) + 19);
    }
    // Sorted because the order of directory entries is not part of what is tested; the dot entries
    // are dropped for the same reason.
    std::sort(names.begin(), names.end());
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n == "." || n == ".."; }),
                names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
    // A closed directory is not asked about.
    log.clear();
    // A closed handle is refused by readdir and by a second closedir alike, while b is still open.
    EXPECT_EQ(tp::readdir(a, entry), nullptr);
    EXPECT_EQ(tp::closedir(a), -1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(tp::closedir(b), 0);
    // A new handle is never one still open.
    uint32_t c = tp::opendir("/tz/d");
    EXPECT_NE(c, 0u);
    EXPECT_EQ(tp::closedir(c), 0);
    fk.log.clear();
    EXPECT_EQ(tp::opendir("/tz/none"), 0u);
    EXPECT_TRUE(logged(fk, "FS ERROR: Dir doeasn't exist"));
  });
}

}  // namespace
