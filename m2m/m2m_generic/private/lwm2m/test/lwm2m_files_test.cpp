// The agent's files and folders on the test file system: the working
// directory made prefix by prefix, whole-file values, scans that skip
// subdirectories, backup copies and their removal.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "efs.h"
#include "lwm2m_agent_env.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "test_fs.h"

namespace {

bool is_dir(const char *path) { return ostra_lwm2m_utils_files_isDir(path) == 0; }

std::set<std::string> scan(const char *dir, uint8_t names_only) {
  std::set<std::string> out;
  lwm2m_scan_info *l = ostra_lwm2m_utils_files_scanDir(dir, names_only);
  if (!l) return out;
  for (lwm2m_scan_info *n = l->next; n != l; n = n->next) out.insert(n->path);
  EXPECT_EQ(ostra_lwm2m_utils_files_deleteScanInfo(l), 0);
  return out;
}

TEST(Lwm2mFiles, TheWorkingDirectoryIsMadePrefixByPrefix) {
  lat::boot([] {
    ASSERT_EQ(setTaskCustomizationIDForTask(5, "VZW"), 0);
    ASSERT_EQ(setTaskDirPath(5, 1), 0);
    EXPECT_STREQ(getTaskDirPath(5), "lwm2m/VZW/");
    EXPECT_TRUE(is_dir("lwm2m"));
    EXPECT_TRUE(is_dir("lwm2m/VZW"));
    ASSERT_EQ(ostra_lwm2m_utils_files_makeDirs("a/b/c"), 0);
    EXPECT_TRUE(is_dir("a/b"));
    EXPECT_FALSE(is_dir("a/b/c")) << "a last part with no slash after it is not made";
    EXPECT_EQ(ostra_lwm2m_utils_files_makeDirs(std::string(32, 'x').c_str()), -1);
    ASSERT_EQ(setTaskCustomizationIDForTask(6, "XYZ"), 0);
    EXPECT_EQ(setTaskDirPath(6, 1), -1);
  });
}

TEST(Lwm2mFiles, ValuesAreTheWholeFileAndTheLimitHolds) {
  lat::boot([] {
    lwm2m_generic_data empty{0, nullptr};
    ASSERT_EQ(setContentOnFileAsValue("lwm2m/KRV/CUR/3_0", &empty), 0);
    EXPECT_EQ(ostra_lwm2m_utils_files_isFile("lwm2m/KRV/CUR/3_0"), 0);
    EXPECT_EQ(ostra_lwm2m_utils_files_getSize("lwm2m/KRV/CUR/3_0"), 0);
    lwm2m_generic_data v{0, nullptr};
    ASSERT_EQ(getContentFromFileAsValue("lwm2m/KRV/CUR/3_0", &v), 0);
    EXPECT_EQ(v.length, 0u);
    uint8_t bytes[5] = {1, 0, 2, 0, 3};
    lwm2m_generic_data five{5, bytes};
    ASSERT_EQ(setContentOnFileAsValue("lwm2m/KRV/CUR/3_0", &five), 0);
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/CUR/3_0"), std::string("\x01\x00\x02\x00\x03", 5));
    ASSERT_EQ(getContentFromFileAsValue("lwm2m/KRV/CUR/3_0", &v), 0);
    ASSERT_EQ(v.length, 5u);
    EXPECT_EQ(v.data[4], 3);
    ASSERT_EQ(lat::put("/big", std::string(3001, 'b')), 0);
    EXPECT_EQ(getContentFromFileAsValue("big", &v), -1);
    EXPECT_EQ(v.length, 0u);
    ASSERT_EQ(lat::put("/limit", std::string(3000, 'b')), 0);
    ASSERT_EQ(getContentFromFileAsValue("limit", &v), 0);
    EXPECT_EQ(v.length, 3000u);
    ostra_lwm2m_utils_free_generic_data(&v);
    EXPECT_EQ(getContentFromFileAsValue(nullptr, &v), -2);
    EXPECT_EQ(getContentFromFileAsValue("missing", &v), -1);
    lwm2m_generic_data broken{4, nullptr};
    EXPECT_EQ(setContentOnFileAsValue("x", &broken), -1);
    EXPECT_NE(ostra_lwm2m_utils_files_exists("x"), 0) << "a refused value makes no file";
    EXPECT_EQ(setContentOnFileAsValue("lwm2m/KRV/CUR/3_0", &broken), -1);
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/CUR/3_0"), std::string("\x01\x00\x02\x00\x03", 5))
        << "nor touches the value there";
    EXPECT_NE(ostra_lwm2m_utils_files_exists("lwm2m/KRV/CUR/3_0~"), 0) << "no temporary left";
    EXPECT_EQ(setContentOnFileAsValue(std::string(113, 'p').c_str(), &five), -2);
  });
}

TEST(Lwm2mFiles, ScansSkipSubdirectoriesAndBackupsComeAndGo) {
  lat::boot([] {
    ASSERT_EQ(lat::put("/d/a", "A"), 0);
    ASSERT_EQ(lat::put("/d/cp_", "keep"), 0);
    ASSERT_EQ(lat::put("/d/e", ""), 0);
    ASSERT_EQ(lat::put("/d/b/inner", "I"), 0);
    EXPECT_EQ(scan("d/", 1), (std::set<std::string>{"a", "cp_", "e"}));
    EXPECT_EQ(scan("d/", 0), (std::set<std::string>{"d/a", "d/cp_", "d/e"}));
    ASSERT_EQ(ostra_lwm2m_utils_files_backupDir("d/"), 0);
    EXPECT_EQ(tfs::read_file("/d/cp_a"), "A");
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("d/cp_e"), -1) << "an empty file has no copy";
    EXPECT_EQ(tfs::read_file("/d/cp_cp_"), "keep");
    ASSERT_EQ(ostra_lwm2m_utils_files_removeBackups("d/"), 0);
    EXPECT_EQ(scan("d/", 1), (std::set<std::string>{"a", "cp_", "e"})) << "a file named just cp_ stays";
    EXPECT_EQ(ostra_lwm2m_utils_files_scanDir("nowhere/", 0), nullptr);
    EXPECT_EQ(ostra_lwm2m_utils_files_removeFileFromEfs("d/missing"), 0);
    EXPECT_EQ(ostra_lwm2m_utils_files_removeFileFromEfs("."), -1);
    EXPECT_EQ(ostra_lwm2m_utils_files_removeDirFromEfs("d/"), -1) << "it still holds b/";
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("d/a"), -1);
    ASSERT_EQ(ostra_lwm2m_utils_files_removeDirFromEfs("d/b/"), 0);
    EXPECT_EQ(ostra_lwm2m_utils_files_removeDirFromEfs("d/"), 0);
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("d"), -1);
  });
}

}  // namespace
