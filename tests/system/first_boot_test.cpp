// First boots on the real clock: each one makes and formats a new chip, and
// none may be ended by the watchdog, however loaded the host is. The test
// loads the host itself with busy loops, as a parallel build would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image.h"

namespace {

// One busy child per host processor, ended by the destructor.
class host_load {
public:
  host_load() {
    unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < (n ? n : 4); i++) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~host_load() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

private:
  std::vector<pid_t> pids_;
};

// What shows why a boot ended: the sanitizer's report when there is one,
// else the end of the console.
std::string why(const std::string &console) {
  size_t report = console.find("==ERROR: ");
  if (report != std::string::npos) return console.substr(report, 4000);
  return console.size() > 3000 ? console.substr(console.size() - 3000) : console;
}

TEST(FirstBoot, TwentyFirstBootsOnBlankStatesWithTheRealClockOnALoadedHostAllEndCleanly) {
  constexpr int kBoots = 20;
  constexpr int kAtOnce = 4;
  std::string root = harness::fresh_state_dir("first-boot");
  host_load load;
  int clean = 0;
  for (int first = 0; first < kBoots; first += kAtOnce) {
    std::vector<std::unique_ptr<harness::image_process>> images;
    std::vector<std::string> states;
    for (int i = first; i < first + kAtOnce && i < kBoots; i++) {
      states.push_back(root + "/s" + std::to_string(i));
      std::filesystem::create_directories(states.back());
      images.push_back(std::make_unique<harness::image_process>());
      ASSERT_TRUE(images.back()->start({"--clock", "real", "--for", "3s", "--console", "--state", states.back()}));
    }
    for (size_t i = 0; i < images.size(); i++) {
      harness::image_result r = images[i]->wait();
      std::string dump = states[i] + "/dump/reset.txt";
      EXPECT_EQ(r.exit_status, 0) << "boot " << first + (int)i << (std::filesystem::exists(dump) ? " reset" : "")
                                  << ":\n"
                                  << why(r.console);
      if (r.exit_status == 0) clean++;
    }
  }
  EXPECT_EQ(clean, kBoots);
  std::filesystem::remove_all(root);
}

}  // namespace
