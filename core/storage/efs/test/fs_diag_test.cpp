// The diagnostic file-system commands as a host tool sees them: files
// opened, read and written through the slots, the duplicate-request cache,
// directory reading by sequence number, the plain command's block
// transfers, and every malformed or refused request answered with an error
// packet that changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "diag_internal.h"
#include "efs.h"
#include "fs_diag_internal.h"
#include "fs_diag_test_env.h"

namespace {

using namespace fdt;

// Each row gives one file-system error and its three translations: the subsystem's number, then
// the plain command's directory and file status. EFS_ENOENT, for example, becomes 2, 8 and 6.
// Hosts see these numbers on the wire, and the tests below expect them as literals.
TEST(FsDiag, ErrorNumbersAreTranslatedForEachCommandSet) {
  struct {
    int32_t efs;
    uint32_t subsys;
    uint8_t dir, file;
  } cases[] = {
      {EFS_EPERM, 1, 12, 12},     {EFS_ENOENT, 2, 8, 6},     {EFS_EEXIST, 6, 7, 5},    {EFS_EBADF, 9, 1, 3},
      {EFS_EBUSY, 16, 2, 2},      {EFS_ENOTDIR, 20, 8, 8},   {EFS_EISDIR, 21, 6, 6},   {EFS_EMFILE, 24, 1, 26},
      {EFS_ETXTBSY, 26, 1, 4},    {EFS_ENOSPC, 28, 24, 22},  {EFS_ENAMETOOLONG, 36, 1, 13},
      {EFS_ENOTEMPTY, 39, 9, 1},  {EFS_ELOOP, 40, 1, 1},     {EFS_ETIMEDOUT, 110, 1, 1}, {EFS_EDQUOT, 122, 1, 1},
      {EFS_EINVAL, 22, 11, 11},   {EFS_ENOCARD, 12, 1, 1},   {305, 34, 1, 1},          {306, 306, 1, 1},
      {EFS_EEOF, 32768, 1, 19},   {1003, 1003, 1, 1},        {0x40000009, 0x40000009, 1, 1},
      {EFS_EIO, 5, 1, 1},  // an unreadable data page: the host's EIO
  };
  // Codes such as 1003 and 0x40000009 pass through the subsystem map unchanged, while both plain
  // maps reduce them to the general status 1.
  for (const auto &c : cases) {
    EXPECT_EQ(fs_diag::errno_map(c.efs), c.subsys) << c.efs;
    EXPECT_EQ(fs_diag::plain_dir_status(c.efs), c.dir) << c.efs;
    EXPECT_EQ(fs_diag::plain_file_status(c.efs), c.file) << c.efs;
  }
}

// Builds a subsystem open: flags, mode 0644 and the terminated path. Requests with equal path and
// flags are equal byte for byte, which matters to the duplicate cache.
bytes open_req(const std::string &path, uint32_t oflag) { return sub(2, cat({le32(oflag), le32(0644), cstr(path)})); }

// The descriptor in these packets is the slot number that the open answered. It goes back as the
// first field of each write, read and close.
TEST(FsDiag, OpenWriteReadCloseThroughTheSlots) {
  run([] {
    bytes r = ask(open_req("/f", EFS_O_CREAT | EFS_O_RDWR));
    ASSERT_EQ(r.size(), 12u);
    uint32_t fd = u32_at(r, 4);
    EXPECT_EQ(fd, 0u);
    EXPECT_EQ(u32_at(r, 8), 0u);
    // The write carries descriptor, offset and then the data up to the end of the packet; its
    // length is not sent. The answer holds the count at 12 and the error at 16.
    r = ask(sub(5, cat({le32(fd), le32(0), bytes{'h', 'e', 'l', 'l', 'o'}})));
    EXPECT_EQ(u32_at(r, 12), 5u);
    EXPECT_EQ(u32_at(r, 16), 0u);
    // Reading 3 bytes from offset 1 of "hello" gives "ell", placed after a 20-byte header.
    r = ask(sub(4, cat({le32(fd), le32(3), le32(1)})));
    ASSERT_EQ(r.size(), 20u + 3);
    EXPECT_EQ(std::string(r.begin() + 20, r.end()), "ell");
    EXPECT_EQ(u32_at(ask(sub(3, le32(fd))), 4), 0u);
    // The same bytes again are a retransmission: the first answer, nothing
    // closed twice. After another command the slot is seen free.
    EXPECT_EQ(u32_at(ask(sub(3, le32(fd))), 4), 0u);
    // A different command displaces the remembered close. Without it the next close would be
    // answered from the cache with 0 instead of 9, the bad-descriptor number.
    ask(sub(1));
    EXPECT_EQ(u32_at(ask(sub(3, le32(fd))), 4), 9u);
    EXPECT_EQ(file_text("/f"), "hello");
  });
}

// The cache goes by the request's bytes. The open with the append flag differs from the first one,
// so it is carried out and takes slot 1. Nothing is closed in this test, so the last open gets
// slot 2.
TEST(FsDiag, RepeatedOpenGetsTheFirstAnswerWithoutASecondOpen) {
  run([] {
    ASSERT_EQ(make_file("/f", "x"), 0);
    bytes req = open_req("/f", EFS_O_RDONLY);
    bytes first = ask(req);
    EXPECT_EQ(ask(req), first);
    // Only one slot was taken: the next open gets slot 1.
    EXPECT_EQ(u32_at(ask(open_req("/f", EFS_O_RDONLY | EFS_O_APPEND)), 4), 1u);
    // Another command in between ends the replay: the same bytes open again.
    ask(sub(1));
    EXPECT_EQ(u32_at(ask(req), 4), 2u);
  });
}

TEST(FsDiag, SeventhOpenFindsNoSlot) {
  run([] {
    ASSERT_EQ(make_file("/f", "x"), 0);
    // The shifted i makes each request differ from the one before; identical opens would be
    // replayed and all answer slot 0. The seventh open uses 0x800 for the same reason.
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(u32_at(ask(open_req("/f", EFS_O_RDONLY | (i << 8))), 4), i);
    bytes r = ask(open_req("/f", EFS_O_RDONLY | 0x800));
    EXPECT_EQ(u32_at(r, 4), 0xFFFFFFFFu);
    // Running out of slots is reported as 0x40000009, a number outside the usual errno range,
    // together with descriptor -1.
    EXPECT_EQ(u32_at(r, 8), 0x40000009u);
    // Hello closes them all.
    bytes hello = sub(0, cat({le32(1), le32(2), le32(3), le32(4), le32(5), le32(0x200000), le32(7), le32(8), le32(9),
                              le32(0xFF)}));
    r = ask(hello);
    // Ten 32-bit fields follow the 4-byte header: 4 + 40 = 44. The sixth field therefore sits at
    // offset 4 + 5 * 4 = 24.
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(u32_at(r, 4), 1u);
    EXPECT_EQ(u32_at(r, 24), 0x100000u); // min(current, requested)
    EXPECT_EQ(u32_at(r, 28), 7u);
    EXPECT_EQ(u32_at(r, 40), 0u); // features ANDed with none
    // All six slots were taken before the hello, so getting slot 0 again shows that it was
    // released.
    EXPECT_EQ(u32_at(ask(open_req("/f", EFS_O_RDONLY)), 4), 0u);
  });
}

// A read may answer fewer bytes than asked: first the 1024-byte limit applies, then the end of the
// file, where 3000 - 2500 leaves 500. A host has to go on from the count in the answer, and the
// packet is only as long as its data.
TEST(FsDiag, ReadOfManyBytesAnswersAtMostABlockSizedToTheData) {
  run([] {
    ASSERT_EQ(make_file("/big", std::string(3000, 'b')), 0);
    uint32_t fd = u32_at(ask(open_req("/big", EFS_O_RDONLY)), 4);
    bytes r = ask(sub(4, cat({le32(fd), le32(5000), le32(0)})));
    EXPECT_EQ(u32_at(r, 12), 1024u);
    EXPECT_EQ(r.size(), 20u + 1024);
    r = ask(sub(4, cat({le32(fd), le32(5000), le32(2500)})));
    EXPECT_EQ(u32_at(r, 12), 500u);
    EXPECT_EQ(r.size(), 20u + 500);
  });
}

// Sequence numbers start at 1 and need not rise by one. Asking for 3, then 1, then 4 makes the
// directory be read from its start again when the number goes back. Entries come in the order they
// were made.
TEST(FsDiag, ReaddirBySequenceRestartsFromTheSavedPath) {
  run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    for (const char *f : {"/d/a", "/d/b", "/d/c"}) ASSERT_EQ(make_file(f, "12"), 0);
    ASSERT_EQ(efs_mkdir("/d/sub", 0755), 0);
    bytes r = ask(sub(11, cstr("/d/")));
    uint32_t dirp = u32_at(r, 4);
    ASSERT_EQ(dirp, 1u);
    // The name starts after 40 bytes of fields and ends before the terminator. An empty name is
    // therefore a 41-byte packet.
    auto name_of = [](const bytes &a) { return std::string(a.begin() + 40, a.end() - 1); };
    r = ask(sub(12, cat({le32(dirp), le32(3)})));
    EXPECT_EQ(name_of(r), "c");
    EXPECT_EQ(u32_at(r, 16), 0u); // regular file
    EXPECT_EQ(u32_at(r, 24), 2u); // size
    EXPECT_EQ(r.size(), 41u + 1);
    r = ask(sub(12, cat({le32(dirp), le32(1)})));
    EXPECT_EQ(name_of(r), "a");
    r = ask(sub(12, cat({le32(dirp), le32(4)})));
    EXPECT_EQ(name_of(r), "sub");
    EXPECT_EQ(u32_at(r, 16), 1u); // directory
    // Past the fourth and last entry the answer is no error but an empty name, which is how a host
    // finds the end.
    r = ask(sub(12, cat({le32(dirp), le32(5)})));
    EXPECT_EQ(u32_at(r, 12), 0u);
    EXPECT_EQ(name_of(r), "");
    // Sequence 0 is an error of its own, distinct from the unknown or closed directory handle,
    // 0x40000003.
    EXPECT_EQ(u32_at(ask(sub(12, cat({le32(dirp), le32(0)}))), 12), 0x40000002u);
    EXPECT_EQ(u32_at(ask(sub(12, cat({le32(2), le32(1)}))), 12), 0x40000003u);
    EXPECT_EQ(u32_at(ask(sub(13, le32(dirp))), 4), 0u);
    // Breaks the run of equal requests, so the second close reaches the handle table and is not
    // answered from the cache.
    ask(sub(1));
    EXPECT_EQ(u32_at(ask(sub(13, le32(dirp))), 4), 0x40000003u);
  });
}

// A host can repeat a mkdir without harm as long as the directory is empty. With an entry inside,
// the answer is 6, the exists error, and the content stays.
TEST(FsDiag, MkdirRemakesAnEmptyDirectoryAndReportsAFullOne) {
  run([] {
    ASSERT_EQ(efs_mkdir("/e", 0755), 0);
    EXPECT_EQ(u32_at(ask(sub(9, cat({le16(0755), cstr("/e/")}))), 4), 0u);
    ASSERT_EQ(make_file("/e/f", "x"), 0);
    EXPECT_EQ(u32_at(ask(sub(9, cat({le16(0755), cstr("/e")}))), 4), 6u);
    EXPECT_EQ(file_text("/e/f"), "x");
    // Removing what is not there is no error for rmdir and unlink.
    EXPECT_EQ(u32_at(ask(sub(10, cstr("/nothing"))), 4), 0u);
    EXPECT_EQ(u32_at(ask(sub(8, cstr("/nothing"))), 4), 0u);
    EXPECT_EQ(u32_at(ask(sub(10, cstr("/e"))), 4), 39u);
  });
}

// "/public/" is refused because it names the root of the allowed area itself, and "/publicity/x"
// because the prefix must end at a slash.
TEST(FsDiag, DeleteTreeOutsidePublicIsRefused) {
  run([] {
    ASSERT_EQ(efs_mkdir("/data", 0755), 0);
    for (const char *p : {"/data", "/public/", "/publicity/x"}) {
      bytes r = ask(sub(37, cat({le16(7), cstr(p)})));
      // The error is at offset 6 here, not 4: the command's 16-bit sequence number comes between
      // the header and it.
      EXPECT_EQ(u32_at(r, 6), 1u) << p;
    }
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/data", &st), 0);
  });
}

// The tree goes only where the path leads below "/public/": a link at its
// end is removed, not followed, and ".." or a link on the way out of
// "/public" is refused.
TEST(FsDiag, DeleteTreeRemovesATreeBelowPublicAndNothingOutside) {
  // /public/out leads to /data, so /data/keep shows whether a deletion ever follows the link.
  run([] {
    for (const char *d : {"/public", "/public/t", "/public/t/sub", "/data"}) ASSERT_EQ(efs_mkdir(d, 0755), 0) << d;
    ASSERT_EQ(make_file("/public/t/a", "1"), 0);
    ASSERT_EQ(make_file("/public/t/sub/b", "2"), 0);
    ASSERT_EQ(make_file("/data/keep", "3"), 0);
    ASSERT_EQ(efs_symlink("/data", "/public/out"), 0);
    struct {
      const char *path;
      uint32_t err;
    } cases[] = {
        {"/public/../data", 1}, {"/public/out/keep", 1}, {"/public/t/..", 1}, {"/public/none", 2},
        {"/public/t/", 0},      {"/public/out", 0},
    };
    // The order of the rows matters. The refused paths run through /public/t and /public/out while
    // both still exist; the last two rows then delete them.
    for (const auto &c : cases) EXPECT_EQ(u32_at(ask(sub(37, cat({le16(7), cstr(c.path)}))), 6), c.err) << c.path;
    efs_stat_type st;
    // lstat looks at the name itself. With stat, the check on the link would be answered by its
    // target.
    EXPECT_EQ(efs_lstat("/public/t", &st), -1);
    EXPECT_EQ(efs_lstat("/public/out", &st), -1);
    EXPECT_EQ(efs_stat("/public", &st), 0);
    EXPECT_EQ(file_text("/data/keep"), "3");
  });
}

// A locked answer is the byte 71 and then at most the first 16 bytes of the request. The open
// request here is 4 + 8 + 6 = 18 bytes, so its last two are cut; the short plain request comes
// back whole.
TEST(FsDiag, LockedDiagnosticsAnswer71BeforeAnything) {
  run([] {
    diag_srv.security_locked = 1;
    bytes req = open_req("/made", EFS_O_CREAT | EFS_O_WRONLY);
    bytes r = ask(req);
    bytes expect = {71};
    expect.insert(expect.end(), req.begin(), req.begin() + 16);
    EXPECT_EQ(r, expect);
    EXPECT_EQ(ask(bytes{0x59, 0, 3, 'x', 0}), (bytes{71, 0x59, 0, 3, 'x', 0}));
    diag_srv.security_locked = 0;
    efs_stat_type st;
    // Both files must be missing: the lock is tested before a request has any effect.
    EXPECT_EQ(efs_stat("/made", &st), -1);
    EXPECT_EQ(efs_stat("/x", &st), -1);
  });
}

// Requests that must be refused or rejected, and leave the private trees
// and everything else untouched.
TEST(FsDiag, MalformedAndPrivateRequestsGetErrorPacketsAndChangeNothing) {
  run([] {
    ASSERT_EQ(efs_mkdir("/safe", 0755), 0);
    ASSERT_EQ(make_file("/safe/key", "secret"), 0);
    ASSERT_EQ(efs_mkdir("/.efs_private", 0755), 0);
    ASSERT_EQ(efs_mkdir("/public", 0755), 0);
    ASSERT_EQ(efs_symlink("/safe", "/public/door"), 0);
    struct {
      bytes req;
      uint8_t error;
    } cases[] = {
        {open_req("/safe/key", EFS_O_RDONLY), 19},
        {open_req("//safe/key", EFS_O_RDONLY), 19},
        {open_req("/public/../safe/key", EFS_O_RDONLY), 19},
        {open_req("/public/door/key", EFS_O_RDONLY), 19},
        {open_req("/public/door/new", EFS_O_CREAT | EFS_O_WRONLY), 19},
        {open_req("/.efs_private/x", EFS_O_CREAT | EFS_O_WRONLY), 19},
        {open_req("/" + std::string(300, 'a'), EFS_O_CREAT | EFS_O_WRONLY), 19},
        {sub(8, cstr("/safe/key")), 19},
        {sub(14, cat({cstr("/safe/key"), cstr("/public/k")})), 19},
        {sub(14, cat({cstr("/public/x"), cstr("/safe/key")})), 19},
        {sub(6, cat({cstr("/safe"), cstr("/public/l")})), 19},
        {sub(26, cat({le32(3), le32(0), bytes{'a', 'b', 'c'}, cstr("/safe/key")})), 19},
        {sub(27, cat({le32(100), le32(0), cstr("/safe/key")})), 19},
        {bytes{0x59, 6, 10, '/', 's', 'a', 'f', 'e', '/', 'k', 'e', 'y', 0}, 19},
        {sub(2, cat({le32(0), le32(0), bytes{'/', 'f', 'x', 'y', 'z'}})), 20}, // no terminator
        {sub(14, cstr("/only-one")), 20},
        {sub(26, cat({le32(0xFFFFFFF0), le32(0), cstr("/public/x")})), 20}, // data length past the packet
        {sub(27, cat({le32(1025), le32(0), cstr("/public/x")})), 20},
        {bytes{0x59, 6, 61, '/', 'x', 0}, 20}, // path field longer than the packet
        {bytes{0x59, 6, 3, '/', 'x', 'y'}, 20}, // no terminator
        {bytes{0x59, 9}, 20},                   // unlisted sub-command
        {sub(3, cat({le32(0), bytes{0}})), 21},
        {sub(1, bytes{0}), 21},
        {sub(4, le32(0)), 21},
        {sub(0, le32(1)), 21},
        {bytes{0x59}, 21},
    };
    // The first answer byte tells the kind of rejection. 19 is a path that may not be used,
    // including one that is too long or that reaches a private tree through a link or "..". 20 is
    // content that contradicts itself, such as a missing terminator or a length past the packet.
    // 21 is a packet of the wrong size for its command.
    for (const auto &c : cases) {
      bytes r = ask(c.req);
      ASSERT_FALSE(r.empty()) << dgt::bytes(c.req).size();
      EXPECT_EQ(r[0], c.error) << "request of " << c.req.size() << " bytes, code " << (int)c.req[2];
    }
    EXPECT_EQ(file_text("/safe/key"), "secret");
    efs_stat_type st;
    // These are the names the refused requests would have made, so none may exist afterwards.
    for (const char *p : {"/safe/new", "/public/k", "/public/l", "/.efs_private/x", "/public/x"})
      EXPECT_EQ(efs_stat(p, &st), -1) << p;
    // A sibling whose name only begins with "safe" is reachable.
    EXPECT_EQ(u32_at(ask(open_req("/safety", EFS_O_CREAT | EFS_O_WRONLY)), 8), 0u);
  });
}

// Both commands carry a 16-bit sequence number that is echoed to the host, and give the path last.
// Put places the data before it.
TEST(FsDiag, PutAndGetWholeFilesWithTheirSequence) {
  run([] {
    ASSERT_EQ(efs_mkdir("/nv", 0755), 0);
    bytes data = {1, 2, 3, 4, 5, 6};
    // The host's open flags go to the put as they are: without a create the
    // item is not made.
    EXPECT_EQ(u32_at(ask(sub(38, cat({le32(6), le32(0), le16(0x1234), data, cstr("/nv/item")}))), 6), 2u);
    EXPECT_EQ(u32_at(ask(sub(38, cat({le32(6), le32(EFS_O_CREAT), le16(0x1234), data, cstr("/nv/item")}))), 6), 0u);
    // A get names the item's exact size.
    bytes r = ask(sub(39, cat({le32(100), le32(0), le16(0x4321), cstr("/nv/item")})));
    // Asking for 100 bytes of a 6-byte item fails with 34 and returns no partial data, so the host
    // must know the size.
    EXPECT_EQ(u32_at(r, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(r, 8), 34u);
    r = ask(sub(39, cat({le32(6), le32(0), le16(0x4321), cstr("/nv/item")})));
    EXPECT_EQ(u32_at(r, 4), 6u);
    EXPECT_EQ(u32_at(r, 8), 0u);
    // The echoed sequence 0x4321 is little-endian, low byte 0x21 first. It fills offsets 12 and
    // 13, so the data starts at 14.
    EXPECT_EQ(r[12], 0x21);
    EXPECT_EQ(bytes(r.begin() + 14, r.end()), data);
    r = ask(sub(27, cat({le32(4), le32(0), cstr("/nv/missing")})));
    EXPECT_EQ(u32_at(r, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(r, 8), 2u);
    // A failed get ends after its count and error: 4 + 4 + 4 bytes, with no data area.
    EXPECT_EQ(r.size(), 12u);
  });
}

// The answer is the header, the 16-bit sequence number, the error and 16 digest bytes, so the
// digest starts at 4 + 2 + 4 = 10. The expected bytes are the standard MD5 test value for "abc".
TEST(FsDiag, Md5DigestOfAFile) {
  run([] {
    ASSERT_EQ(make_file("/m", "abc"), 0);
    bytes r = ask(sub(43, cat({le16(9), cstr("/m")})));
    ASSERT_EQ(r.size(), 4u + 2 + 4 + 16);
    const bytes abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(bytes(r.begin() + 10, r.end()), abc);
    EXPECT_EQ(u32_at(ask(sub(43, cat({le16(9), cstr("/none")}))), 6), 2u);
  });
}

// Hosts read these answers by fixed offsets, so a field added or widened in either command shows
// up here as a changed size.
TEST(FsDiag, StatvfsAnswerIs86Bytes) {
  run([] {
    bytes r = ask(sub(42, cat({le16(1), cstr("/")})));
    EXPECT_EQ(r.size(), 86u);
    EXPECT_EQ(u32_at(r, 6), 0u);
    EXPECT_EQ(u32_at(r, 22), 2048u);
    EXPECT_EQ(ask(sub(47, cat({le16(1), cstr("/")}))).size(), 58u);
  });
}

// The length byte counts the terminator, so "/t" is sent as 3. It is one byte wide, so a path may
// have at most 254 characters.
bytes plain_path(const std::string &p) {
  bytes b = {(uint8_t)(p.size() + 1)};
  b.insert(b.end(), p.begin(), p.end());
  b.push_back(0);
  return b;
}

// Only the first packet of a write names the file, the declared total and the replace flag. Its
// counter byte is 0.
bytes plain_write_first(const std::string &path, uint32_t total, bool replace, bool more, const bytes &block) {
  return cat({{0x59, 5, 0, (uint8_t)more, (uint8_t)replace}, le32(total), le32(0), plain_path(path),
              le16((uint16_t)block.size()), block});
}
// Follow-ups carry just counter, more flag and block, so the module must remember the file and the
// total between packets.
bytes plain_write_next(uint8_t seq, bool more, const bytes &block) {
  return cat({{0x59, 5, seq, (uint8_t)more}, le16((uint16_t)block.size()), block});
}

// 600 bytes travel as 256 + 256 + 88. Each write answer repeats the counter after the status, and
// the last block is the one sent with the more flag clear.
TEST(FsDiagPlain, BlockTransfersWriteAndReadAFile) {
  run([] {
    bytes content(600);
    for (size_t i = 0; i < content.size(); i++) content[i] = (uint8_t)(i * 7);
    bytes b0(content.begin(), content.begin() + 256), b1(content.begin() + 256, content.begin() + 512),
        b2(content.begin() + 512, content.end());
    EXPECT_EQ(ask(plain_write_first("/t", 600, true, true, b0)), (bytes{0x59, 5, 0, 0}));
    EXPECT_EQ(ask(plain_write_next(1, true, b1)), (bytes{0x59, 5, 0, 1}));
    EXPECT_EQ(ask(plain_write_next(2, false, b2)), (bytes{0x59, 5, 0, 2}));
    EXPECT_EQ(file_text("/t"), std::string(content.begin(), content.end()));

    bytes r = ask(cat({{0x59, 4, 0}, plain_path("/t")}));
    ASSERT_GE(r.size(), 11u);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], 1); // more
    EXPECT_EQ(u32_at(r, 5), 600u);
    // The first read answer also holds the file's total size, so its data starts at 11; in
    // follow-ups it starts at 7.
    bytes got(r.begin() + 11, r.end());
    for (uint8_t seq = 1;; seq++) {
      bytes req = {0x59, 4, seq};
      r = ask(req);
      EXPECT_EQ(ask(req), r); // a retransmitted follow-up gets the same block
      ASSERT_GE(r.size(), 7u);
      EXPECT_EQ(r[3], seq);
      got.insert(got.end(), r.begin() + 7, r.end());
      if (!r[4]) break;
      // Ends the loop if the more flag never clears.
      ASSERT_LT(seq, 5);
    }
    EXPECT_EQ(got, content);
  });
}

// After a fault the transfer is over: a new one has to begin with counter 0, and a file that was
// only partly written is removed.
TEST(FsDiagPlain, TransferFaultsCloseAndDropThePartialFile) {
  run([] {
    bytes block(100, 'z');
    // More than declared.
    EXPECT_EQ(ask(plain_write_first("/w", 150, true, true, block)), (bytes{0x59, 5, 0, 0}));
    // 100 + 100 bytes exceed the declared 150, so the second block is refused with status 11.
    EXPECT_EQ(ask(plain_write_next(1, true, block)), (bytes{0x59, 5, 11, 1}));
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/w", &st), -1);
    // A counter out of step.
    ask(plain_write_first("/w", 1000, true, true, block));
    // Counter 3 after 0 is answered with an error packet and not with a transfer status, so only
    // the first byte is compared.
    EXPECT_EQ(ask(plain_write_next(3, true, block))[0], 20);
    EXPECT_EQ(efs_stat("/w", &st), -1);
    // Without replace an existing file is refused and kept.
    ASSERT_EQ(make_file("/keep", "old"), 0);
    EXPECT_EQ(ask(plain_write_first("/keep", 100, false, false, block)), (bytes{0x59, 5, 5, 0}));
    EXPECT_EQ(file_text("/keep"), "old");
    // A read follow-up of the wrong length ends the transfer.
    ASSERT_EQ(make_file("/r", std::string(700, 'r')), 0);
    ask(cat({{0x59, 4, 0}, plain_path("/r")}));
    EXPECT_EQ(ask(bytes{0x59, 4, 1, 0})[0], 21);
    // This follow-up is well formed and in step, but gets 20 because the wrong-length packet
    // before it already closed the read.
    EXPECT_EQ(ask(bytes{0x59, 4, 1})[0], 20);
  });
}

// Command 3 lists files only and command 2 directories only. Command 11 walks the files one at a
// time by an index from 0, unlike the subsystem's readdir, which counts from 1.
TEST(FsDiagPlain, ListingsAndIterationGiveFullPaths) {
  run([] {
    ASSERT_EQ(efs_mkdir("/l", 0755), 0);
    ASSERT_EQ(efs_mkdir("/l/dir", 0755), 0);
    ASSERT_EQ(make_file("/l/one", "1"), 0);
    ASSERT_EQ(make_file("/l/two", "22"), 0);
    bytes r = ask(cat({{0x59, 3}, plain_path("/l")}));
    // The explicit length keeps the embedded zeros. Each path ends in a zero and one more closes
    // the list: 7 + 7 + 1 = 15.
    std::string area("/l/one\0/l/two\0\0", 15);
    EXPECT_EQ(r, cat({{0x59, 3, 0}, le16(2), le16(15), bytes(area.begin(), area.end())}));
    r = ask(cat({{0x59, 2}, plain_path("/l")}));
    std::string dirs("/l/dir\0\0", 8);
    EXPECT_EQ(r, cat({{0x59, 2, 0}, le16(1), le16(8), bytes(dirs.begin(), dirs.end())}));
    r = ask(cat({{0x59, 11}, le32(0), plain_path("/l")}));
    ASSERT_EQ(r.size(), 25u + 6);
    EXPECT_EQ(std::string(r.begin() + 25, r.end()), "/l/one");
    // The last component of "/l/one" starts after the three characters "/l/".
    EXPECT_EQ(r[23], 3); // the name's offset
    r = ask(cat({{0x59, 11}, le32(1), plain_path("/l")}));
    EXPECT_EQ(std::string(r.begin() + 25, r.end()), "/l/two");
    EXPECT_EQ(u32_at(r, 15), 2u);
    r = ask(cat({{0x59, 11}, le32(2), plain_path("/l")}));
    // An index past the last file gives a three-byte answer with status 28, which ends the walk.
    EXPECT_EQ(r, (bytes{0x59, 11, 28}));
  });
}

}  // namespace
