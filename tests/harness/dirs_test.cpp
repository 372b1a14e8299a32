// The state folders of a test process and of its death tests' children: a
// child ends by _exit, past its own clean-up, so its folders are its
// parent's to remove, and a child never removes the parent's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dirs.h"

namespace {

namespace fs = std::filesystem;

// The folder of the test process's children.
fs::path children(pid_t test_process) {
  return fs::temp_directory_path() / ("hx300-children-" + std::to_string(test_process));
}

// The folder a child made outlives it until the parent removes its
// children's folders, in either way gtest makes the child (one style a
// case: the binary run again for one case runs the case up to its death
// test).
class StateDirsDeathTest : public testing::TestWithParam<const char *> {};

TEST_P(StateDirsDeathTest, AChildsFolderIsLeftToItsParentWhichRemovesIt) {
  GTEST_FLAG_SET(death_test_style, GetParam());
  EXPECT_EXIT(
      {
        const fs::path dir = harness::fresh_state_dir("dirs-child");
        _exit(dir.parent_path() == children(getppid()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(fs::is_directory(children(getpid())));
  EXPECT_FALSE(fs::is_empty(children(getpid())));
  harness::remove_child_state_dirs();
  EXPECT_FALSE(fs::exists(children(getpid())));
}

INSTANTIATE_TEST_SUITE_P(Styles, StateDirsDeathTest, testing::Values("fast", "threadsafe"));

// A forked child that ends by exit runs the process's destructors: the
// parent's folder stays.
TEST(StateDirsForkDeathTest, AForkedChildThatEndsByExitLeavesItsParentsFolder) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = harness::fresh_state_dir("dirs-parent");
  EXPECT_EXIT(exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
