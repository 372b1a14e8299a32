// Buffered streams and the rollback journal over the test file system; a
// power cut is the front end restarted over the same files with the
// stream never closed.
#include <gtest/gtest.h>

#include "fs_lib.h"
#include "fs_test_run.h"

namespace {

using fst::exists;
using fst::read_file;
using fst::run;
using fst::write_file;

// Returns the full path of each entry in the rollback directory. A directory that cannot be opened
// gives an empty list, so an empty result means no record whether or not the directory was ever
// made.
std::vector<std::string> records() {
  std::vector<std::string> out;
  EFSDIR *d = efs_opendir(EFS_ROLLBACK_DIR);
  if (!d) return out;
  while (efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(std::string(EFS_ROLLBACK_DIR "/") + e->d_name);
  efs_closedir(d);
  return out;
}

// Uses lstat, so a link is measured itself and not what it points to. A failed lookup gives
// 0xFFFFFFFF, which cannot pass for one of the small sizes compared here.
uint32_t size_of(const std::string &p) {
  efs_stat_type st;
  return efs_lstat(p.c_str(), &st) == 0 ? st.st_size : 0xFFFFFFFFu;
}

// Recovery comes last because it works through the restarted file system. Stream pointers obtained
// before the call must not be used after it.
void power_cut_and_restart() {
  tfs::reboot();
  efs_stream_init();
  efs_rollback_recover();
}

TEST(FsStream, ModesRecordsAndStickyErrors) {
  run([] {
    EXPECT_EQ(efs_fopen("/f", "x"), nullptr);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_fopen("/missing", "r"), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    ASSERT_EQ(write_file("/f", "hello"), 0);
    int fd = efs_open("/f", EFS_O_RDONLY);
    ASSERT_GE(fd, 0);
    // Update mode needs a writable stream: "ru" is refused, while the rollback tests open with
    // "r+u" and "wu". The refusal leaves the descriptor open, as the loop below goes on using it.
    EXPECT_EQ(efs_fdopen(fd, "ru"), nullptr);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    std::vector<efs_stream_type *> all;
    // Filling the table to exactly EFS_STREAM_COUNT also shows that the three failed opens above
    // kept no record.
    for (uint32_t i = 0; i < EFS_STREAM_COUNT; i++) {
      all.push_back(efs_fdopen(fd, "r"));
      ASSERT_NE(all.back(), nullptr) << i;
    }
    EXPECT_EQ(efs_fdopen(fd, "r"), nullptr);
    EXPECT_EQ(efs_errno, EFS_EMFILE);
    // Each record has its own position over the one descriptor.
    char b[5] = {};
    EXPECT_EQ(efs_fread(b, 1, 5, all[3]), 5u);
    EXPECT_EQ(std::string(b, 5), "hello");
    // The result counts items, not bytes: one item of 5. It also needs all five bytes, so the read
    // through all[3] cannot have moved this stream.
    EXPECT_EQ(efs_fread(b, 5, 1, all[4]), 1u);
    // A write on a read stream fails and the stream stays failed.
    EXPECT_EQ(efs_fwrite("x", 1, 1, all[5]), 0u);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    // Reading is what this stream was opened for, so the failure here can only come from the
    // earlier write.
    EXPECT_EQ(efs_fread(b, 1, 1, all[5]), 0u);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_ftell(all[5]), -1);
    EXPECT_EQ(efs_fread(b, 1, 1, nullptr), 0u);
    EXPECT_EQ(efs_fileno(all[0]), fd);
    efs_fclose(all[0]);  // closes the shared descriptor
    // The descriptor is already gone, so these results are not checked, but each stream still has
    // to be closed to give its record back.
    for (size_t i = 1; i < all.size(); i++) efs_fclose(all[i]);
    EXPECT_EQ(efs_fclose(all[1]), EFS_STREAM_FAILED);  // no longer open
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_NE(efs_fopen("/f", "r"), nullptr);  // every record came back
  });
}

TEST(FsStream, AppendWritesAtTheEndWhereverTheStreamIs) {
  run([] {
    ASSERT_EQ(write_file("/log", "abc"), 0);
    efs_stream_type *s = efs_fopen("/log", "a+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(efs_ftell(s), 3);
    ASSERT_EQ(efs_fseek(s, 0, 0), 0);
    // The seek to 0 does not move the write: it lands at 3, the end of "abc", and leaves the
    // position at 3 + 2 = 5. Reads do follow the seek, so offset 1 below gives "bc".
    EXPECT_EQ(efs_fwrite("de", 1, 2, s), 2u);
    EXPECT_EQ(efs_ftell(s), 5);
    ASSERT_EQ(efs_fseek(s, 1, 0), 0);
    char b[2];
    EXPECT_EQ(efs_fread(b, 1, 2, s), 2u);
    EXPECT_EQ(std::string(b, 2), "bc");
    EXPECT_EQ(efs_fclose(s), 0);
    EXPECT_EQ(read_file("/log"), "abcde");
    s = efs_fopen("/log", "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(efs_fclose(s), 0);
    EXPECT_EQ(read_file("/log"), "");  // "w" truncates
  });
}

TEST(FsStream, BufferedWritesWaitForTheFlushAndReadsServeFromTheBuffer) {
  run([] {
    efs_stream_type *s = efs_fopen("/b", "w+");
    ASSERT_NE(s, nullptr);
    // The stream works in this memory until it is closed, so the buffer must live at least that
    // long. Its 16 bytes set the numbers below.
    static uint8_t buf[16];
    EXPECT_EQ(efs_setvbuf(s, buf, 7, sizeof buf), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    ASSERT_EQ(efs_setvbuf(s, buf, 0, sizeof buf), 0);
    EXPECT_EQ(efs_fwrite("0123456789", 1, 10, s), 10u);
    EXPECT_EQ(read_file("/b"), "");  // still in the buffer
    // The position includes bytes still held in the buffer: 10 here, though the file is empty.
    EXPECT_EQ(efs_ftell(s), 10);
    // Ten bytes are held, so "abcdef" fills the buffer to 16 and those go out; "ghij" waits for
    // the flush.
    EXPECT_EQ(efs_fwrite("abcdefghij", 1, 10, s), 10u);  // fills it: 16 written
    EXPECT_EQ(read_file("/b"), "0123456789abcdef");
    EXPECT_EQ(efs_fflush(nullptr), 0);
    EXPECT_EQ(read_file("/b"), "0123456789abcdefghij");
    // A write larger than the buffer goes straight to the file.
    std::string big(40, 'z');
    EXPECT_EQ(efs_fwrite(big.data(), 4, 10, s), 10u);
    EXPECT_EQ(size_of("/b"), 60u);
    ASSERT_EQ(efs_fseek(s, 5, 0), 0);
    char r[8] = {};
    EXPECT_EQ(efs_fread(r, 1, 3, s), 3u);
    EXPECT_EQ(std::string(r, 3), "567");
    // A relative seek counts from what the caller has consumed, not from how far the buffer has
    // read ahead: 5 + 3 - 2 = 6, hence "6789".
    ASSERT_EQ(efs_fseek(s, -2, 1), 0);
    EXPECT_EQ(efs_fread(r, 1, 4, s), 4u);
    EXPECT_EQ(std::string(r, 4), "6789");
    // The file holds 60 bytes, so this stands at 59 and one byte is left to read.
    ASSERT_EQ(efs_fseek(s, -1, 2), 0);
    EXPECT_EQ(efs_fread(r, 1, 8, s), 1u);
    EXPECT_EQ(efs_fseek(s, 0, 9), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_fseek(s, -100, 1), -1);
    EXPECT_EQ(efs_fclose(s), 0);
  });
}

TEST(FsStream, PositionsBeyondTheSignedRangeNeedTheWideCalls) {
  run([] {
    efs_stream_type *s = efs_fopen("/p", "w");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(efs_fseek(s, 0x7FFFFFFF, 0), 0);
    EXPECT_EQ(efs_ftell(s), 0x7FFFFFFF);
    EXPECT_EQ(efs_fseek(s, 1, 1), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    ASSERT_EQ(efs_fseek64(s, 0x80000000LL, 0), 0);
    // The position does not fit the signed result, so the narrow call reports failure. The stream
    // itself stays usable, as the wide call then returns the position.
    EXPECT_EQ(efs_ftell(s), -1);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_ftell64(s), 0x80000000LL);
    EXPECT_EQ(efs_fseek64(s, 0x100000000LL, 0), -1);
    EXPECT_EQ(efs_fclose(s), 0);
  });
}

TEST(FsRollback, APowerCutDuringAnUpdateRestoresTheOldContentAndSize) {
  run([] {
    ASSERT_EQ(write_file("/data", "0123456789"), 0);
    efs_stream_type *s = efs_fopen("/data", "r+u");
    ASSERT_NE(s, nullptr);
    // The record exists from the open on, before any write, so a cut at any later point finds it.
    ASSERT_EQ(records().size(), 1u);
    std::string rec = records()[0];
    uint32_t header = size_of(rec);
    EXPECT_EQ(header, 40u + 5u);  // header and "/data"
    ASSERT_EQ(efs_fseek(s, 20, 0), 0);
    EXPECT_EQ(efs_fwrite("ZZ", 1, 2, s), 2u);
    EXPECT_EQ(size_of(rec), header) << "a write past the saved size saves nothing";
    ASSERT_EQ(efs_fseek(s, 8, 0), 0);
    EXPECT_EQ(efs_fwrite("ABCD", 1, 4, s), 4u);  // saves bytes 8 and 9 only
    // A record is three 32-bit fields, 12 bytes, and then the saved data. The write covers 8 to 11
    // but the old file ended at 10, so two bytes are saved; the rest is undone by cutting the file
    // back.
    EXPECT_EQ(size_of(rec), header + 12 + 2);
    ASSERT_EQ(efs_fseek(s, 2, 0), 0);
    EXPECT_EQ(efs_fwrite("xy", 1, 2, s), 2u);
    ASSERT_EQ(efs_fseek(s, 2, 0), 0);
    // This record saves "xy", the one before it "23". Undoing from newest to oldest puts "xy" back
    // first and "23" over it.
    EXPECT_EQ(efs_fwrite("qq", 1, 2, s), 2u);  // saved again: the oldest wins
    EXPECT_NE(read_file("/data"), "0123456789");
    power_cut_and_restart();
    EXPECT_EQ(read_file("/data"), "0123456789");
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

TEST(FsRollback, ATruncatingUpdateAndACreationAreUndoneToo) {
  run([] {
    std::string old(3000, 'o');
    // A period of 23 makes a block restored at a wrong offset show up, which a file of equal bytes
    // would hide.
    for (size_t i = 0; i < old.size(); i++) old[i] = (char)('a' + i % 23);
    ASSERT_EQ(write_file("/big", old), 0);
    // The truncation alone destroys all 3000 bytes, so they must be saved during the open, not at
    // the first write.
    efs_stream_type *s = efs_fopen("/big", "wu");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(efs_fwrite("new", 1, 3, s), 3u);
    efs_stream_type *n = efs_fopen("/fresh", "wu");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(efs_fwrite("made", 1, 4, n), 4u);
    EXPECT_EQ(records().size(), 2u);
    power_cut_and_restart();
    EXPECT_EQ(read_file("/big"), old);
    EXPECT_FALSE(exists("/fresh"));
    EXPECT_TRUE(records().empty());
  });
}

TEST(FsRollback, ACleanCloseCommitsTheUpdate) {
  run([] {
    ASSERT_EQ(write_file("/c", "old"), 0);
    efs_stream_type *s = efs_fopen("/c", "r+u");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(efs_fwrite("NEW!", 1, 4, s), 4u);
    // The close is the commit: it removes the record, which leaves the recovery below nothing to
    // undo.
    EXPECT_EQ(efs_fclose(s), 0);
    EXPECT_TRUE(records().empty());
    power_cut_and_restart();
    EXPECT_EQ(read_file("/c"), "NEW!");
  });
}

// A rollback file as the journal writes it, with its records.
std::string journal(const std::string &path, uint32_t size,
                    const std::vector<std::pair<uint32_t, std::string>> &saved) {
  std::string f("R/O/L/L/B/A/C/K/", 16);
  auto u16 = [&](uint32_t v) { f += (char)(v & 0xFF), f += (char)(v >> 8 & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(1);
  u16(0);
  u32(0);  // the last record, filled below
  u32(size);
  u32(0);
  u32(0);
  u16(0);
  u16((uint32_t)path.size());
  f += path;
  // Each record stores the offset of the one before it, and 0 ends the chain, since the header
  // occupies that offset. For "/target" with two 5-byte records, the first is at 47 and the second
  // at 47 + 12 + 5 = 64, pointing back to 47.
  uint32_t prev = 0;
  for (const auto &r : saved) {
    uint32_t at = (uint32_t)f.size();
    u32(prev);
    u32(r.first);
    u32((uint32_t)r.second.size());
    f += r.second;
    prev = at;
  }
  // The header's link to the newest record lies at 16 + 2 + 2 = 20 and is known only after the
  // loop. The copy is in host byte order, which matches u32 on a little-endian machine.
  memcpy(&f[20], &prev, 4);
  return f;
}

TEST(FsRollback, RecoveryActsOnlyOnTheFileARecordProtects) {
  run([] {
    ASSERT_EQ(efs_mkdir("/.efs_private", 0755), 0);
    ASSERT_EQ(efs_mkdir(EFS_ROLLBACK_DIR, 0755), 0);
    ASSERT_EQ(efs_mkdir("/real", 0755), 0);
    ASSERT_EQ(write_file("/real/victim", "precious"), 0);
    ASSERT_EQ(efs_symlink("/real", "/alias"), 0);
    ASSERT_EQ(efs_symlink("/real/victim", "/vlink"), 0);
    ASSERT_EQ(efs_mkdir("/adir", 0755), 0);
    ASSERT_EQ(write_file("/.efs_private/own", "own"), 0);
    ASSERT_EQ(write_file("/target", "changed"), 0);
    // Link records: only a plain file named by its canonical path goes.
    for (const char *t : {"/alias/victim", "/vlink", "/adir", "/.efs_private/own", "/real/../real/victim"}) {
      // Each link made raises the count by one, so the names run from L0 to L4 without clashing.
      std::string name = std::string(EFS_ROLLBACK_DIR "/L") + std::to_string(records().size());
      ASSERT_EQ(efs_symlink(t, name.c_str()), 0) << t;
    }
    // File records: a path through a link, a path that is a link, a broken
    // chain and a bad header restore nothing; the sound one does.
    const std::string bad[] = {
        journal("/alias/victim", 8, {{0, "XXXXXXXX"}}),
        journal("/vlink", 8, {{0, "XXXXXXXX"}}),
        journal("/real/victim", 8, {{0, std::string(100, 'X')}}).substr(0, 80),
        "R/O/L/L/B/A/C/K?" + journal("/real/victim", 8, {{0, "XXXXXXXX"}}).substr(16),
        journal("/real/victim", 8, {{6, "XXXXX"}}),  // reaches past the saved size
    };
    // The cut at 80 leaves 16 of the 100 bytes promised, after 52 of header and path and 12 of
    // record fields. The last one ends at 6 + 5 = 11, past the size of 8.
    int i = 0;
    for (const std::string &j : bad) {
      std::string name = std::string(EFS_ROLLBACK_DIR "/F") + std::to_string(i++);
      ASSERT_EQ(write_file(name.c_str(), j), 0);
    }
    ASSERT_EQ(write_file(EFS_ROLLBACK_DIR "/good", journal("/target", 5, {{0, "was h"}, {0, "new-h"}})), 0);
    efs_rollback_recover();
    EXPECT_EQ(read_file("/real/victim"), "precious");
    EXPECT_EQ(read_file("/.efs_private/own"), "own");
    EXPECT_EQ(fst::type_of("/adir"), EFS_S_IFDIR);
    EXPECT_EQ(fst::type_of("/vlink"), EFS_S_IFLNK);
    EXPECT_EQ(read_file("/target"), "was h");  // cut to 5, the oldest record last
    // Refused records are removed as well as the applied one, so they do not come back at the next
    // start.
    EXPECT_TRUE(records().empty());
    // A sound link record removes the file its update created.
    ASSERT_EQ(efs_symlink("/real/victim", EFS_ROLLBACK_DIR "/L9"), 0);
    // The same file outlived the links above, so it was their paths that had them refused.
    efs_rollback_recover();
    EXPECT_FALSE(exists("/real/victim"));
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

}  // namespace
