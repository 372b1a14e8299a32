// Chip reset's dump: written where the state names, however long its path,
// and a dump that cannot be written is said on the console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"

namespace {

namespace fs = std::filesystem;

struct reset_run {
  int exit_status = -1;
  std::string console;
};

// A child brings the board up on state and resets the chip; what it printed
// comes back through a file.
reset_run reset_in_child(const std::string &state) {
  reset_run run;
  fs::path out = fs::temp_directory_path() / ("hx300-reset-out-" + std::to_string(getpid()));
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    board_config cfg;
    board_config_default(&cfg);
    cfg.state_dir = state.c_str();
    cfg.console = 1;
    board_init(&cfg);
    static const char retained[] = "retained words";
    board_retain_region("region_a", retained, sizeof retained);
    board_chip_reset("test reset");
    _exit(99);  // not reached
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream in(out);
  run.console.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  return run;
}

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BoardReset : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(base_); }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_ = fs::temp_directory_path() / ("hx300-reset-" + std::to_string(getpid()));
};

TEST_F(BoardReset, DumpLandsUnderAStatePathOfAnyLength) {
  // Longer than any fixed path buffer the dump used to be built in; a sibling
  // with the truncated name would catch a cut path.
  fs::path state = base_;
  while (state.string().size() < 900) state /= std::string(60, 'd');
  fs::create_directories(state);
  reset_run run = reset_in_child(state.string());
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET) << run.console;
  EXPECT_EQ(read_text(state / "dump" / "reset.txt"), "test reset\n");
  EXPECT_EQ(read_text(state / "dump" / "region_a.bin"), std::string("retained words", sizeof "retained words"));
  // With no kernel to say who held the processor the board's own lines follow.
  const std::string cpu = read_text(state / "dump" / "reset_cpu.txt");
  EXPECT_EQ(cpu.rfind("processor: no kernel runs\ninterrupts: masked for ", 0), 0u) << cpu;
  EXPECT_NE(cpu.find("\nwatchdog: off\n"), std::string::npos) << cpu;
  EXPECT_EQ(run.console.find("could not"), std::string::npos) << run.console;
}

TEST_F(BoardReset, ADumpThatCannotBeWrittenIsReported) {
  // The dump directory's place is taken by a file.
  std::ofstream(base_ / "dump") << "not a directory";
  reset_run run = reset_in_child(base_.string());
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_NE(run.console.find("board: dump directory " + base_.string() + "/dump could not be made: Not a directory"),
            std::string::npos)
      << run.console;
  EXPECT_NE(run.console.find("board: the dump is incomplete"), std::string::npos) << run.console;

  // A dump file whose name is taken by a directory is lost alone.
  fs::remove(base_ / "dump");
  fs::create_directories(base_ / "dump" / "region_a.bin");
  run = reset_in_child(base_.string());
  EXPECT_NE(run.console.find("board: dump file " + base_.string() + "/dump/region_a.bin could not be written"),
            std::string::npos)
      << run.console;
  EXPECT_EQ(read_text(base_ / "dump" / "reset.txt"), "test reset\n");
}

}  // namespace
