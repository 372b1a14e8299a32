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

std::map<std::string, uint32_t> run_child(const char *mode) {
  fs::path dir = child_image::make_dir("sys_m");
  std::string out = (dir / "child.out").string(), err = (dir / "child.err").string(), d = dir.string();
  int status = child_image::run({SYS_M_TEST_CHILD_PATH, mode, d.c_str()}, out, err);
  std::map<std::string, uint32_t> notes = child_image::notes(out);
  notes["child_status"] = (uint32_t)status;
  fs::remove_all(dir);
  return notes;
}

TEST(SysMChild, AHibernationShutsDownThenSendsItsTimeToTheRpmWhichEndsTheRun) {
  std::map<std::string, uint32_t> notes = run_child("hibernate");
  EXPECT_EQ(notes["child_status"], 1u);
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
}

TEST(SysMChild, AHibernationOneMillisecondAboveTheShutdownTimeoutIsTaken) {
  std::map<std::string, uint32_t> notes = run_child("limit");
  EXPECT_EQ(notes["short"], 1u);
  EXPECT_EQ(notes.count("done"), 0u);
  EXPECT_EQ(notes["exit_status"], 0u);
  EXPECT_EQ(notes["hibernation_ticks"], 9501u * 19200u);
}

TEST(SysMChild, TheHibernationCommandRefusesAShortTimeAndHibernatesForALongOne) {
  std::map<std::string, uint32_t> notes = run_child("diag");
  EXPECT_EQ(notes["child_status"], 1u);
  EXPECT_EQ(notes["answer_subsys"], 37u);
  EXPECT_EQ(notes["shutting_down"], 0u);
  EXPECT_EQ(notes["exit_status"], 0u);
  EXPECT_GE(notes["end_ms"] - notes["asked_ms"], 9500u);
  EXPECT_EQ(notes["hibernation_ticks"], 20000u * 19200u);
}

}  // namespace
