// hxdiag's file commands against the module's own diagnostic file-system
// commands: a directory listed, a file read and written by name, in
// several blocks, and a refused path reported as refused.
#include <gtest/gtest.h>

#include "efs.h"
#include "fs_client.h"
#include "fs_diag_test_env.h"

namespace {

using namespace fdt;

// Turns ask into the transport hxdiag expects: an empty packet, meaning no matching answer came,
// becomes nullopt so that the client does not parse it as a reply.
hxdiag::transact to_module() {
  return [](const bytes &req) -> std::optional<bytes> {
    bytes r = ask(req);
    if (r.empty()) return std::nullopt;
    return r;
  };
}

// Entries are expected in the order they were made (sub, a.txt, l), not by name, so the set-up
// order fixes the indexes below. The link is listed as type 2 and not as the file it points to.
TEST(HxdiagFiles, ListReadAndWriteByName) {
  run([] {
    ASSERT_EQ(efs_mkdir("/data", 0755), 0);
    ASSERT_EQ(efs_mkdir("/data/sub", 0700), 0);
    ASSERT_EQ(make_file("/data/a.txt", "alpha"), 0);
    ASSERT_EQ(efs_symlink("/data/a.txt", "/data/l"), 0);
    std::vector<hxdiag::fs_entry> entries;
    ASSERT_EQ(hxdiag::fs_list(to_module(), "/data", &entries), "");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_EQ(entries[0].type, 1u);
    EXPECT_EQ(entries[0].mode & 0777, 0700u);
    EXPECT_EQ(entries[1].name, "a.txt");
    EXPECT_EQ(entries[1].size, 5u);
    EXPECT_EQ(entries[2].type, 2u);

    // The subsystem read answers at most 1024 bytes, so 2500 bytes need at least three reads:
    // 1024, 1024 and 452.
    bytes big(2500);
    for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 31 + 1);
    ASSERT_EQ(hxdiag::fs_write(to_module(), "/data/big.bin", big), "");
    EXPECT_EQ(file_text("/data/big.bin"), std::string(big.begin(), big.end()));
    // Writing again replaces the content.
    ASSERT_EQ(hxdiag::fs_write(to_module(), "/data/big.bin", bytes{'x'}), "");
    EXPECT_EQ(file_text("/data/big.bin"), "x");
    // The file is made again through the file system itself, so the read check does not depend on
    // what fs_write left.
    ASSERT_EQ(make_file("/data/big.bin", std::string(big.begin(), big.end())), 0);
    bytes got;
    ASSERT_EQ(hxdiag::fs_read(to_module(), "/data/big.bin", &got), "");
    EXPECT_EQ(got, big);
    // Every descriptor went back: six more opens work.
    for (int i = 0; i < 6; i++) ASSERT_EQ(hxdiag::fs_read(to_module(), "/data/a.txt", &got), "") << i;
    EXPECT_EQ(std::string(got.begin(), got.end()), "alpha");
  });
}

TEST(HxdiagFiles, FailuresAreReportedNotHidden) {
  run([] {
    ASSERT_EQ(efs_mkdir("/safe", 0755), 0);
    bytes got;
    EXPECT_EQ(hxdiag::fs_read(to_module(), "/missing", &got), "/missing: no such file or directory");
    // /safe/x was never made, yet the answer is a refusal and not a missing file: the path rule is
    // applied before the outcome of a lookup is reported.
    EXPECT_EQ(hxdiag::fs_read(to_module(), "/safe/x", &got), "refused: the module does not allow that path");
    EXPECT_EQ(hxdiag::fs_write(to_module(), "/nodir/f", bytes{1}), "/nodir/f: no such file or directory");
    std::vector<hxdiag::fs_entry> entries;
    EXPECT_EQ(hxdiag::fs_list(to_module(), "/none", &entries), "/none: no such file or directory");
  });
}

}  // namespace
