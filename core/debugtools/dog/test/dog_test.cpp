// The watchdog end to end: a child image starves a client or stalls the
// watchdog task, and the test reads what the bite left in the board's dump.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "dog.h"
#include "child_image.h"
#include "err.h"
#include "err_action.h"
#include "f3_trace.h"
#include "sfr_buffer.h"


namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct child_run {
  int exit_status = -1;
  std::map<std::string, uint32_t> notes;
  std::string sfr, reset_reason, record, cpu;
  uint32_t cookie = 0xFFFFFFFFu;
  uint32_t cb_order[3]{};  // turns of the two callbacks, board ms of the crash
  const err_crash_record_type &crash() const { return *reinterpret_cast<const err_crash_record_type *>(record.data()); }
};

class Dog : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = child_image::make_dir("dog");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  child_run run_child(const char *mode) {
    child_run run;
    std::string out = (dir_ / "child.out").string(), err = (dir_ / "child.err").string();
    std::string dir = dir_.string();
    run.exit_status = child_image::run({DOG_TEST_CHILD_PATH, mode, dir.c_str()}, out, err);
    run.notes = child_image::notes(out);
    fs::path dump = dir_ / "var" / "dump";
    std::string sfr = read_text(dump / "sfr.bin");
    run.sfr = std::string(sfr.c_str());
    run.reset_reason = read_text(dump / "reset.txt");
    run.cpu = read_text(dump / "reset_cpu.txt");
    run.record = read_text(dump / "err_crash_record.bin");
    std::string cookie = read_text(dump / "dload_cookie.bin");
    if (cookie.size() == 4) memcpy(&run.cookie, cookie.data(), 4);
    std::string order = read_text(dump / "child_callbacks.bin");
    if (order.size() == sizeof run.cb_order) memcpy(run.cb_order, order.data(), sizeof run.cb_order);
    return run;
  }

  fs::path dir_;
};

using child_image::ms_between;
using child_image::ms_since;

TEST_F(Dog, AStarvingClientIsAFatalErrorNamingItsSlotThatRunsTheCallbacksSetsTheCookieAndBites) {
  child_run run = run_child("starve");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  ASSERT_EQ(run.notes["slot"], 1u);
  EXPECT_EQ(run.sfr, "dog.c:1677:Error Fatal, parameters: 1 0 0");
  EXPECT_EQ(run.reset_reason, "error fatal\n");
  ASSERT_EQ(run.record.size(), sizeof(err_crash_record_type));
  EXPECT_EQ(run.crash().line, 1677u);
  EXPECT_STREQ(run.crash().file, "dog.c");
  EXPECT_EQ(run.crash().params[0], 1u);
  EXPECT_EQ(run.cb_order[0], 1u);
  EXPECT_EQ(run.cb_order[1], 2u);
  // Found overdue 1 to 2 s after its last report.
  uint32_t late = 0;
  ASSERT_TRUE(ms_since(run.notes, "stopped_ms", run.cb_order[2], &late));
  EXPECT_GE(late, 1000u);
  EXPECT_LE(late, 2100u);
  // No action item can be read yet: the action stays 0, and the crash
  // writes the normal-reboot cookie over the 0x10 of the boot.
  EXPECT_EQ(run.cookie, ERR_DLOAD_COOKIE_NORMAL);
}

TEST_F(Dog, TheDownloadActionLeavesTheDownloadCookieAndAHalfSecondTimeoutRoundsUp) {
  child_run run = run_child("starve_dload");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.sfr, "dog.c:1677:Error Fatal, parameters: 1 0 0");
  EXPECT_EQ(run.cookie, ERR_DLOAD_COOKIE_DLOAD);
  // 2500 ms is a time-out of 3 s.
  uint32_t late = 0;
  ASSERT_TRUE(ms_since(run.notes, "stopped_ms", run.cb_order[2], &late));
  EXPECT_GE(late, 3000u);
  EXPECT_LE(late, 4100u);
}

TEST_F(Dog, AStalledWatchdogTaskBarksAndTheBarkIsAFatalError) {
  child_run run = run_child("bark");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_GT(run.notes["kicks_before"], 0u);
  EXPECT_EQ(run.sfr, "dog.c:1164:Error Fatal, parameters: 0 0 0");
  EXPECT_EQ(run.cb_order[0], 1u);
}

TEST_F(Dog, AnUnansweredBarkEndsInTheBiteWithoutTheErrorPath) {
  child_run run = run_child("bite");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.reset_reason, "watchdog bite\n");
  EXPECT_EQ(run.sfr, "SFR Init: wdog or kernel error suspected.");
  EXPECT_EQ(run.cb_order[0], 0u);
}

// A bite's record says what held the processor while the watchdog went
// unkicked: the idle loop, with the bark raised and not answered, or a
// thread spinning with interrupts masked, which the bite ends all the same.
TEST_F(Dog, ABitesRecordSaysWhatHeldTheProcessorAndHowLongTheWatchdogWentUnkicked) {
  const struct {
    const char *mode, *processor, *interrupts;
  } cases[] = {
      {"bite", "processor: idle for ", "interrupts: enabled for "},
      {"spin_masked", "processor: thread \"test_main\" for ", "interrupts: masked for "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    child_run run = run_child(c.mode);
    ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET) << run.cpu;
    EXPECT_EQ(run.reset_reason, "watchdog bite\n");
    EXPECT_EQ(run.cpu.rfind(c.processor, 0), 0u) << run.cpu;
    EXPECT_NE(run.cpu.find("\n" + std::string(c.interrupts)), std::string::npos) << run.cpu;
    EXPECT_NE(run.cpu.find("\nsecure monitor: in no call\n"), std::string::npos) << run.cpu;
    EXPECT_NE(run.cpu.find("the bark raised at 375."), std::string::npos) << run.cpu;
    // The bite time is 390.2 ms; the virtual clock takes it within the
    // millisecond the spinner waits at a time.
    const size_t at = run.cpu.find("\nwatchdog: ");
    ASSERT_NE(at, std::string::npos) << run.cpu;
    const double unkicked = strtod(run.cpu.c_str() + at + 11, nullptr);
    EXPECT_GE(unkicked, 390.2) << run.cpu;
    EXPECT_LT(unkicked, 391.5) << run.cpu;
  }
}

// The RAM the boot loader dumps is there from the start, so a bite during
// long start-up work, before the error services are initialised, still
// leaves the crash record, the failure-reason text, the download cookie of
// the boot and the F3 trace ring.
TEST_F(Dog, ABiteBeforeTheErrorServicesAreInitialisedStillLeavesTheWholeDump) {
  child_run run = run_child("early_bite");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.reset_reason, "watchdog bite\n");
  fs::path dump = dir_ / "var" / "dump";
  EXPECT_EQ(run.record.size(), sizeof(err_crash_record_type));
  EXPECT_EQ(read_text(dump / "sfr.bin").size(), (size_t)ERR_SFR_BUFFER_SIZE);
  EXPECT_EQ(run.cookie, ERR_DLOAD_COOKIE_DLOAD);
  EXPECT_EQ(read_text(dump / "f3_trace_ring.bin").size(), sizeof(f3_trace_block));
  EXPECT_EQ(read_text(dump / "f3_trace_ctl.bin").size(), sizeof(f3_trace_ctl_type));
}

// A client is judged by its reports, whatever its thread does: one whose
// thread is suspended is overdue 1 to 2 s after its last report; one that
// declared itself blocked lives through 5 s without reports (the child
// notes its release only once it has lived through them) and is judged
// again from its release, within its time-out and one more check.
TEST_F(Dog, ASuspendedClientIsOverdueAndABlockedOneIsJudgedOnlyFromItsRelease) {
  for (const char *mode : {"suspended", "blocked"}) {
    SCOPED_TRACE(mode);
    child_run run = run_child(mode);
    ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
    ASSERT_EQ(run.notes["slot"], 1u);
    EXPECT_EQ(run.sfr, "dog.c:1677:Error Fatal, parameters: 1 0 0");
    uint32_t late = 0;
    ASSERT_TRUE(ms_since(run.notes, "stopped_ms", run.cb_order[2], &late));
    EXPECT_GE(late, 1000u);
    EXPECT_LE(late, 2100u);
    if (!strcmp(mode, "blocked")) {
      uint32_t blocked_for = 0;
      ASSERT_TRUE(ms_between(run.notes, "blocked_ms", "stopped_ms", &blocked_for));
      EXPECT_GE(blocked_for, 5000u);
    }
  }
}

// A handle one past the table is refused where the interface says so, with
// the handle as the first value, and ignored by a report.
TEST_F(Dog, TheFirstHandlePastTheTableIsAFatalErrorExceptForAReport) {
  const std::string past = std::to_string((int32_t)(DOG_CLIENT_SLOTS ^ DOG_HANDLE_XOR));
  const struct {
    const char *mode;
    uint32_t line;
  } cases[] = {{"bad_period", 1896}, {"bad_block", 1736}, {"bad_unblock", 1786}, {"bad_deregister", 1922}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    child_run run = run_child(c.mode);
    ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
    EXPECT_EQ(run.sfr, "dog.c:" + std::to_string(c.line) + ":Error Fatal, parameters: " + past + " 0 0");
  }
  child_run run = run_child("bad_report");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.notes["reported"], 1u);
}

// The watchdog guards start-up for 40 s: a start-up that ends at 39 s lives
// on, one that never ends is the start-up fatal error.
TEST_F(Dog, StartUpEndingWithinFortySecondsLivesAndOneThatNeverEndsIsFatal) {
  child_run done = run_child("startup_39s");
  EXPECT_EQ(done.exit_status, 1);
  EXPECT_GE(done.notes["startup_done_ms"], 39000u);
  child_run never = run_child("startup_never");
  ASSERT_EQ(never.exit_status, BOARD_EXIT_RESET);
  ASSERT_EQ(never.record.size(), sizeof(err_crash_record_type));
  EXPECT_STREQ(never.crash().file, "dog.c");
  EXPECT_EQ(never.crash().line, 1569u);
}

TEST_F(Dog, TheSixteenthKeyFindsNoSlot) {
  child_run run = run_child("sixteen");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.sfr, "dog.c:1328:Error Fatal, parameters: 15 0 0");
}

TEST_F(Dog, AClientReportingInTimeLivesAndTheHardwareIsKickedEvery100Ms) {
  child_run run = run_child("report");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.notes["alive"], 1u);
  // 18 s of board time.
  EXPECT_GE(run.notes["kicks"], 170u);
  EXPECT_LE(run.notes["kicks"], 200u);
}

}  // namespace
