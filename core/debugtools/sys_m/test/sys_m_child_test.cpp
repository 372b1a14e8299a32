// The system monitor's hibernation end to end, in a child image: the
// shutdown's time-out runs, the local clients are told, then the RPM gets
// the hibernation time and powers the chip down.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "child_image.h"

namespace {

namespace fs = std::filesystem;

TEST(SysMChild, AHibernationShutsDownThenSendsItsTimeToTheRpmWhichEndsTheRun) {
  fs::path dir = child_image::make_dir("sys_m");
  ASSERT_FALSE(dir.empty());
  std::string out = (dir / "child.out").string(), err = (dir / "child.err").string(), d = dir.string();
  EXPECT_EQ(child_image::run({SYS_M_TEST_CHILD_PATH, "hibernate", d.c_str()}, out, err), 1);
  std::map<std::string, uint32_t> notes = child_image::notes(out);
  // Not above the shutdown time-out: refused at once, nothing happens.
  EXPECT_EQ(notes["short"], 1u);
  // The run ended as a power-off before the request returned to its caller.
  EXPECT_EQ(notes.count("done"), 0u);
  EXPECT_EQ(notes["exit_status"], 0u);
  // The modem has the shutdown time-out to answer; then the local client
  // is told, acknowledges, and the end follows at once.
  EXPECT_GE(notes["told_ms"] - notes["asked_ms"], 9500u);
  EXPECT_LE(notes["told_ms"] - notes["asked_ms"], 9600u);
  EXPECT_LE(notes["end_ms"] - notes["told_ms"], 10u);
  // 20 s of the system timer's 19.2 MHz.
  EXPECT_EQ(notes["hibernation_ticks"], 20000u * 19200u);
  fs::remove_all(dir);
}

}  // namespace
