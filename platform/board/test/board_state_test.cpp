// The board's files under the state as it finds them: a NAND image of
// another size, and a link, a directory or a FIFO where the board keeps a
// file, are refused with a message and status 2, and the file, or what a
// link names, is left as it was. Only a missing image makes a blank chip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "board.h"
#include "board_modem.h"
#include "board_nand.h"
#include "board_pmic.h"

namespace {

namespace fs = std::filesystem;

// The default chip: 512 blocks of 64 pages of 2048 + 64 bytes.
constexpr uintmax_t kImageBytes = 512ull * 64 * 2112;

struct child_run {
  int exit_status = -1;
  std::string console;
};

// Runs body in a child (the refusals end the process) on a board whose
// state is `state`; what it printed comes back through a file.
child_run in_child(const std::string &state, const std::function<void()> &body) {
  child_run run;
  fs::path out = fs::temp_directory_path() / ("hx300-state-out-" + std::to_string(getpid()));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    board_config cfg;
    board_config_default(&cfg);
    cfg.clock = BOARD_CLOCK_VIRTUAL;
    cfg.state_dir = state.c_str();
    board_init(&cfg);
    body();
    board_shutdown();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream in(out);
  run.console.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  return run;
}

// The chip's first use opens its image.
void touch_flash() {
  uint8_t page[16];
  board_nand_peek(0, page, sizeof page);
}

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BoardState : public ::testing::Test {
protected:
  void SetUp() override {
    fs::remove_all(base_);
    fs::create_directories(state_);
    std::ofstream(target_) << "the link's target";
  }
  void TearDown() override {
    board_modem_use_peer(nullptr);
    fs::remove_all(base_);
  }
  bool target_intact() { return read_text(target_) == "the link's target"; }
  fs::path base_ = fs::temp_directory_path() / ("hx300-state-" + std::to_string(getpid()));
  fs::path state_ = base_ / "state";
  fs::path target_ = base_ / "elsewhere";
};

TEST_F(BoardState, ANandImageOfAnotherSizeIsRefusedAndKept) {
  const uintmax_t sizes[] = {kImageBytes - 1, kImageBytes + 1, kImageBytes / 2, 0};
  for (uintmax_t size : sizes) {
    fs::path image = state_ / "nand.img";
    {
      std::ofstream f(image, std::ios::binary | std::ios::trunc);
      if (size) {
        f.seekp((std::streamoff)size - 1);
        f.put('\x5A');
      }
    }
    child_run run = in_child(state_.string(), touch_flash);
    EXPECT_EQ(run.exit_status, BOARD_EXIT_STATE) << size << "\n" << run.console;
    EXPECT_NE(run.console.find("board: NAND image " + image.string() + " has " + std::to_string(size) +
                               " bytes, not the " + std::to_string(kImageBytes) + " of the W25N512GW chip: refused"),
              std::string::npos)
        << run.console;
    EXPECT_EQ(fs::file_size(image), size);
    if (size) {
      EXPECT_EQ(read_text(image).back(), '\x5A') << size;
    }
    EXPECT_FALSE(fs::exists(state_ / "nand.img.new"));
  }
}

TEST_F(BoardState, WhatIsNoRegularFileInTheImagesPlaceIsRefusedAndLeftAlone) {
  struct place {
    const char *what;
    std::function<void(const fs::path &)> make;
  };
  const place places[] = {
      {"is a symbolic link", [this](const fs::path &p) { fs::create_symlink(target_, p); }},
      {"is not a regular file", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"is a directory", [](const fs::path &p) { fs::create_directories(p / "kept"); }},
  };
  for (const place &c : places) {
    fs::path image = state_ / "nand.img";
    fs::remove_all(image);
    c.make(image);
    child_run run = in_child(state_.string(), touch_flash);
    EXPECT_EQ(run.exit_status, BOARD_EXIT_STATE) << c.what << "\n" << run.console;
    EXPECT_NE(run.console.find("board: NAND image " + image.string() + " " + c.what + ": refused"), std::string::npos)
        << run.console;
    EXPECT_TRUE(target_intact()) << c.what;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(image))) << c.what;
  }
  EXPECT_TRUE(fs::exists(state_ / "nand.img" / "kept"));
}

TEST_F(BoardState, AMissingImageIsMadeBlankOnce) {
  // A leftover of a cut creation is no image, and is not written through.
  fs::create_symlink(target_, state_ / "nand.img.new");
  child_run run = in_child(state_.string(), touch_flash);
  ASSERT_EQ(run.exit_status, 0) << run.console;
  EXPECT_TRUE(target_intact());
  ASSERT_EQ(fs::file_size(state_ / "nand.img"), kImageBytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(state_ / "nand.img.new")));
  std::string bytes = read_text(state_ / "nand.img");
  EXPECT_EQ(bytes.find_first_not_of('\xFF'), std::string::npos);
}

// The modem's region is emptied at every reset: through a link it would
// empty the link's target.
TEST_F(BoardState, TheModemsRegionFileAndDirectoryMustBeTheBoardsOwn) {
  struct place {
    const char *path;
    const char *message;
    std::function<void()> make;
  };
  const place places[] = {
      {"modem/smem", "board: state file %s/modem/smem is a symbolic link: refused",
       [this] {
         fs::create_directories(state_ / "modem");
         fs::create_symlink(target_, state_ / "modem" / "smem");
       }},
      {"modem/smem", "board: state file %s/modem/smem is a directory: refused",
       [this] { fs::create_directories(state_ / "modem" / "smem"); }},
      {"modem", "board: state directory %s/modem is not a directory: refused",
       [this] { std::ofstream(state_ / "modem") << "x"; }},
      {"modem", "board: state directory %s/modem is a symbolic link: refused",
       [this] {
         fs::create_directories(base_ / "other");
         fs::create_directory_symlink(base_ / "other", state_ / "modem");
       }},
  };
  for (const place &c : places) {
    fs::remove_all(state_);
    fs::create_directories(state_);
    c.make();
    // Refused before the peer is started: no peer binary is needed.
    board_modem_use_peer("/nonexistent/hx_modem");
    child_run run = in_child(state_.string(), [] {});
    board_modem_use_peer(nullptr);
    char want[512];
    snprintf(want, sizeof want, c.message, state_.c_str());
    EXPECT_EQ(run.exit_status, BOARD_EXIT_STATE) << want << "\n" << run.console;
    EXPECT_NE(run.console.find(want), std::string::npos) << run.console;
    EXPECT_TRUE(target_intact()) << want;
    EXPECT_FALSE(fs::exists(base_ / "other" / "smem")) << want;
  }
}

TEST_F(BoardState, ALinkInTheRtcsPlaceIsRefusedAtBringUp) {
  fs::create_symlink(target_, state_ / BOARD_PMIC_RTC_FILE);
  child_run run = in_child(state_.string(), [] {});
  EXPECT_EQ(run.exit_status, BOARD_EXIT_STATE) << run.console;
  EXPECT_NE(run.console.find("board: state file " + state_.string() + "/pmic_rtc is a symbolic link: refused"),
            std::string::npos)
      << run.console;
  EXPECT_TRUE(target_intact());
}

// The RTC's new copy is written under a temporary name first: a link there
// is replaced, never written through.
TEST_F(BoardState, TheRtcIsSavedBesideALinkLeftUnderItsTemporaryName) {
  std::ofstream(state_ / BOARD_PMIC_RTC_FILE) << "seconds 1234\nrunning 0\nalarm 0\nalarm_armed 0\n";
  fs::create_symlink(target_, state_ / (std::string(BOARD_PMIC_RTC_FILE) + ".tmp"));
  // The board writes a loaded RTC back at its shutdown.
  child_run run = in_child(state_.string(), [] {});
  ASSERT_EQ(run.exit_status, 0) << run.console;
  EXPECT_TRUE(target_intact());
  EXPECT_EQ(read_text(state_ / BOARD_PMIC_RTC_FILE).rfind("seconds 1234\n", 0), 0u)
      << read_text(state_ / BOARD_PMIC_RTC_FILE);
}

TEST_F(BoardState, ADumpFileIsReplacedNotWrittenThroughALink) {
  fs::create_directories(state_ / "dump");
  fs::create_symlink(target_, state_ / "dump" / "reset.txt");
  child_run run = in_child(state_.string(), [] { board_chip_reset("test reset"); });
  EXPECT_EQ(run.exit_status, BOARD_EXIT_RESET) << run.console;
  EXPECT_TRUE(target_intact());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_ / "dump" / "reset.txt")));
  EXPECT_EQ(read_text(state_ / "dump" / "reset.txt"), "test reset\n");
}

TEST_F(BoardState, ALinkInTheLocksPlaceIsRefused) {
  fs::create_symlink(target_, state_ / "appsfw.lock");
  testing::internal::CaptureStderr();
  int fd = board_state_lock("test", state_.c_str(), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_NE(said.find("test: state file " + state_.string() + "/appsfw.lock is a symbolic link: refused"),
            std::string::npos)
      << said;
  EXPECT_TRUE(target_intact());
}

}  // namespace
