// The image killed outright while it boots, as a power cut does: whatever the
// chip's file holds then, the next boot mounts its file system (formatting
// it again when the first format never finished) and so does the one after.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image.h"

namespace {

// Points of a boot at which the kill is sent: once the console shows a
// text (the file-system task formats or mounts, the later groups run on a
// mounted root), or a time after the start, which lands anywhere in the
// making of the chip's file, the format and the first writes. The time only
// moves the point: every point must leave a chip the next boot mounts.
struct kill_point {
  const char *text;  // nullptr: after delay_ms
  unsigned delay_ms;
};
const kill_point kKillPoints[] = {
    {"board: up", 0},
    {"task begins group 0 task_hash 6d3 task_name fs", 0},
    {"rcinit: initialization begins group 3", 0},
    {"rcinit: initialization begins group 7", 0},
    {nullptr, 20},
    {nullptr, 50},
    {nullptr, 80},
    {nullptr, 110},
    {nullptr, 140},
    {nullptr, 200},
};

harness::image_result boot(const std::string &state) {
  return harness::run_image({"--clock", "virtual", "--for", "1s", "--state", state});
}

// On the real clock: on the virtual one an idle image sleeps through its
// whole run at once, and could end before the kill arrives.
harness::image_result boot_killed(const std::string &state, const kill_point &at) {
  std::vector<std::string> args = {"--clock", "real", "--for", "1000h", "--console", "--state", state};
  if (at.text) return harness::run_image_signalled(args, {at.text}, {SIGKILL});
  harness::image_process image;
  if (!image.start(args)) return {};
  usleep(at.delay_ms * 1000);
  kill(image.pid(), SIGKILL);
  return image.wait();
}

TEST(PowerCut, ImageKilledDuringItsFirstOrALaterBootLeavesAChipTheNextBootsMount) {
  for (bool later : {false, true}) {
    for (const kill_point &at : kKillPoints) {
      SCOPED_TRACE(std::string(later ? "later boot, " : "first boot, ") +
                   (at.text ? at.text : std::to_string(at.delay_ms) + " ms"));
      std::string state = harness::fresh_state_dir("power-cut");
      if (later) {
        ASSERT_EQ(boot(state).exit_status, 0);
      }
      harness::image_result killed = boot_killed(state, at);
      ASSERT_EQ(killed.exit_status, -1) << "the image was not killed\n" << killed.console;
      for (int next = 0; next < 2; next++) {
        harness::image_result r = boot(state);
        EXPECT_EQ(r.exit_status, 0) << "boot " << next + 1 << " after the kill\n" << r.console;
      }
      std::filesystem::remove_all(state);
    }
  }
}

}  // namespace
