// The image's state directory and options as a user meets them: a state it
// could not write its dumps to, a second image on the same state, and
// option values left out, are refused at start with a message and status 2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "image.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

bool has(const harness::image_result &r, const std::string &text) {
  return r.console.find(text) != std::string::npos;
}

TEST(State, StateThatIsNoWritableDirectoryIsRefusedAtStart) {
  std::string base = harness::fresh_state_dir("state-bad");
  std::string file = base + "/plain";
  std::ofstream(file) << "x";
  std::string read_only = base + "/read-only";
  fs::create_directories(read_only);
  chmod(read_only.c_str(), 0555);
  // Root writes through the mode bits; /proc takes no file from anyone.
  if (geteuid() == 0) read_only = "/proc";
  struct state_case {
    std::string state;
    std::string message;
  };
  const state_case cases[] = {
      {"/dev/null", "state /dev/null is not a directory"},
      {file, "state " + file + " is not a directory"},
      {file + "/below", "cannot create state directory " + file + "/below"},
      {read_only, "state directory " + read_only + " is not writable"},
  };
  for (const state_case &c : cases) {
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "1s", "--state", c.state});
    EXPECT_EQ(r.exit_status, 2) << c.state << "\n" << r.console;
    EXPECT_TRUE(has(r, c.message)) << c.state << "\n" << r.console;
    EXPECT_FALSE(has(r, "rcinit")) << "booted on " << c.state;
  }
  chmod((base + "/read-only").c_str(), 0755);
  fs::remove_all(base);
}

// What the board keeps under the state must be its own file: a NAND image of
// another size, a directory in its place, a link where the modem's region
// is (emptied at every reset) or a file where its directory is. The image
// and hxfs refuse each with a message and status 2, and leave it, and what
// a link names, as it was.
TEST(State, StateFilesThatAreNotTheBoardsAreRefusedAndLeftAsTheyWere) {
  std::string state = harness::fresh_state_dir("state-files");
  std::string target = state + "-target";
  std::ofstream(target) << "the link's target";
  const std::string image = state + "/nand.img";
  // The default chip's image is 512 x 64 pages of 2112 bytes.
  const std::string short_image(512ull * 64 * 2112 - 1, '\x5A');
  auto text_of = [](const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto target_kept = [&] { return text_of(target) == "the link's target"; };
  struct file_case {
    std::function<void()> make;
    std::string message;
    std::function<bool()> kept;
    bool hxfs;  // hxfs reaches the chip too
  };
  const file_case cases[] = {
      {[&] { std::ofstream(image, std::ios::binary) << short_image; },
       "board: NAND image " + image + " has " + std::to_string(short_image.size()) + " bytes, not the",
       [&] { return text_of(image) == short_image; }, true},
      {[&] { fs::create_directories(image + "/kept"); }, "board: NAND image " + image + " is a directory: refused",
       [&] { return fs::exists(image + "/kept"); }, true},
      {[&] {
         fs::create_directories(state + "/modem");
         fs::create_symlink(target, state + "/modem/smem");
       },
       "board: state file " + state + "/modem/smem is a symbolic link: refused", target_kept, false},
      {[&] { std::ofstream(state + "/modem") << "x"; }, "board: state directory " + state + "/modem is not a directory",
       [&] { return text_of(state + "/modem") == "x"; }, false},
  };
  for (const file_case &c : cases) {
    fs::remove_all(state);
    fs::create_directories(state);
    c.make();
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "1s", "--state", state});
    EXPECT_EQ(r.exit_status, 2) << c.message << "\n" << r.console;
    EXPECT_TRUE(has(r, c.message)) << r.console;
    EXPECT_TRUE(c.kept()) << c.message;
    if (!c.hxfs) continue;
    std::string host = state + "-host";
    std::ofstream(host) << "data";
    r = harness::run_hxfs({"--state", state, "put", host, "/x"});
    EXPECT_EQ(r.exit_status, 2) << c.message << "\n" << r.console;
    EXPECT_TRUE(has(r, c.message)) << r.console;
    EXPECT_TRUE(c.kept()) << c.message;
    fs::remove(host);
  }
  fs::remove_all(state);
  fs::remove(target);
}

TEST(State, OptionWithoutItsValueSaysSo) {
  for (const char *opt : {"--for", "--clock", "--state"}) {
    harness::image_result r = harness::run_image({opt});
    EXPECT_EQ(r.exit_status, 2) << opt;
    EXPECT_TRUE(has(r, std::string(opt) + " needs a value")) << r.console;
    EXPECT_FALSE(has(r, "unknown option")) << r.console;
  }
}

// The first image holds the state until it ends, however it ends: killed
// outright, it leaves the lock file behind but not the lock.
TEST(State, SecondImageOnOneStateIsRefusedUntilTheFirstHasEnded) {
  std::string state = harness::fresh_state_dir("state-lock");
  std::vector<std::string> args_s = {HX_APPSFW_PATH, "--clock", "real", "--for", "1000h", "--state", state};
  std::vector<char *> argv;
  for (std::string &a : args_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t first;
  int spawned = posix_spawn(&first, argv[0], &actions, nullptr, argv.data(), environ);
  // Given back before the check: a failed start must not leave them behind.
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << strerror(spawned);
  // The lock file names its holder once the lock is taken.
  std::string want = std::to_string(first) + "\n", got;
  // Bounded by host time, and generously: a loaded host boots slowly.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       got != want && std::chrono::steady_clock::now() < end;) {
    std::ifstream in(state + "/appsfw.lock");
    got.assign(std::istreambuf_iterator<char>(in), {});
    if (got != want) usleep(5000);
  }
  ASSERT_EQ(got, want);

  harness::image_result second = harness::run_image({"--clock", "virtual", "--for", "1s", "--state", state});
  EXPECT_EQ(second.exit_status, 2) << second.console;
  EXPECT_TRUE(has(second, "state directory " + state + " is in use by another image (pid " + std::to_string(first) +
                              ")"))
      << second.console;

  kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  harness::image_result third = harness::run_image({"--clock", "virtual", "--for", "1s", "--state", state});
  EXPECT_EQ(third.exit_status, 0) << third.console;
  fs::remove_all(state);
}

// `kill -SEGV` to a running image is reported and changes nothing: the
// image runs on and still holds its state.
TEST(State, FaultSignalSentToARunningImageIsReportedAndTheImageRunsOn) {
  std::string state = harness::fresh_state_dir("stray");
  std::vector<std::string> args_s = {HX_APPSFW_PATH, "--clock", "real", "--for", "1000h", "--console",
                                     "--state", state};
  std::vector<char *> argv;
  for (std::string &a : args_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t image;
  int spawned = posix_spawn(&image, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) close(out[0]);
  ASSERT_EQ(spawned, 0) << strerror(spawned);
  std::string console;
  auto read_until = [&](const std::string &text) {
    char buf[4096];
    while (console.find(text) == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      console.append(buf, (size_t)n);
    }
    return true;
  };
  ASSERT_TRUE(read_until("rcinit: initialization begins group 7")) << console;
  kill(image, SIGSEGV);
  ASSERT_TRUE(read_until("kernel: stray fault signal 11 from pid " + std::to_string(getpid()) + " ignored"))
      << console;
  kill(image, SIGBUS);
  ASSERT_TRUE(read_until("kernel: stray fault signal 7 from pid ")) << console;
  int status = 0;
  EXPECT_EQ(waitpid(image, &status, WNOHANG), 0) << "the image ended on a stray signal";
  harness::image_result second = harness::run_image({"--clock", "virtual", "--for", "1s", "--state", state});
  EXPECT_EQ(second.exit_status, 2) << "the image let go of its state";
  kill(image, SIGKILL);
  waitpid(image, &status, 0);
  close(out[0]);
  fs::remove_all(state);
}

}  // namespace
