// The diag task's ends, in a child image: as a watchdog client (idling long
// past its time-out, or stalled) and under injected faults; the test reads
// what the child noted and what the reset left in the dump.
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "board.h"
#include "child_image.h"
#include "err.h"
#include "err_action.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagChild : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = child_image::make_dir("diag_child");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run_child(const char *mode) {
    std::string out = (dir_ / "child.out").string(), err = (dir_ / "child.err").string();
    std::string dir = dir_.string();
    int status = child_image::run({DIAG_FAULT_TEST_CHILD_PATH, mode, dir.c_str()}, out, err);
    notes_ = child_image::notes(out);
    return status;
  }
  std::string dump(const char *name) { return read_text(dir_ / "var" / "dump" / name); }

  fs::path dir_;
  std::map<std::string, uint32_t> notes_;
};

TEST_F(DiagChild, AnIdleDiagTaskReportsByItsTimerAndLivesPastItsTimeout) {
  EXPECT_EQ(run_child("idle"), 1);
  EXPECT_NE(notes_["slot"], 0xFFFFFFFFu);
  EXPECT_EQ(notes_["timeout"], 60u);
  EXPECT_EQ(notes_["alive"], 1u);
}

TEST_F(DiagChild, AStalledDiagTaskIsAFatalErrorNamingItsSlot) {
  ASSERT_EQ(run_child("stall"), BOARD_EXIT_RESET);
  uint32_t slot = notes_["slot"];
  ASSERT_LT(slot, 15u);
  std::string sfr = dump("sfr.bin");
  EXPECT_EQ(std::string(sfr.c_str()), "dog.c:1677:Error Fatal, parameters: " + std::to_string(slot) + " 0 0");
  // Its last report came at most one report period (5045 ms) before the
  // stall; it is overdue 60 to 61 s after that report.
  std::string crash = dump("child_crash_ms.bin");
  ASSERT_EQ(crash.size(), 4u);
  uint32_t crash_ms;
  memcpy(&crash_ms, crash.data(), 4);
  uint32_t late = crash_ms - notes_["stalled_ms"];
  EXPECT_GE(late, 60000u - 5045u);
  EXPECT_LE(late, 61100u);
}

TEST_F(DiagChild, AnInjectedCrashFiresAfterItsDelayAndASecondRequestIsOnlyAnswered) {
  ASSERT_EQ(run_child("crash"), BOARD_EXIT_RESET);
  EXPECT_EQ(notes_["answers"], 2u);
  std::string sfr = std::string(dump("sfr.bin").c_str());
  EXPECT_EQ(sfr.rfind("diagdiag_inject.cpp:", 0), 0u) << sfr;
  EXPECT_NE(sfr.find("Error Fatal, parameters: 0 2 0"), std::string::npos) << sfr;
  EXPECT_EQ(dump("reset.txt"), "error fatal\n");
  std::string crash = dump("child_crash_ms.bin");
  ASSERT_EQ(crash.size(), 4u);
  uint32_t crash_ms;
  memcpy(&crash_ms, crash.data(), 4);
  // Armed about 500 ms before the note, fired 2 s after arming.
  EXPECT_GE(crash_ms - notes_["asked_ms"], 1400u);
  EXPECT_LE(crash_ms - notes_["asked_ms"], 1600u);
}

TEST_F(DiagChild, AnInjectedBiteResetsWithoutTheErrorPath) {
  ASSERT_EQ(run_child("bite"), BOARD_EXIT_RESET);
  EXPECT_EQ(dump("reset.txt"), "watchdog bite\n");
  EXPECT_EQ(dump("child_crash_ms.bin"), std::string(4, '\0'));  // no callback ran
}

// A read of address 0 on the diag task at once, a division by zero on the
// timer task a second later: both reach the error path as exceptions.
TEST_F(DiagChild, InjectedDataAbortAndDivisionByZeroAreExceptions) {
  for (const char *mode : {"abort", "divide"}) {
    ASSERT_EQ(run_child(mode), BOARD_EXIT_RESET) << mode;
    std::string record = dump("err_crash_record.bin");
    ASSERT_EQ(record.size(), sizeof(err_crash_record_type)) << mode;
    EXPECT_STREQ(reinterpret_cast<const err_crash_record_type *>(record.data())->format, "Exception detected")
        << mode;
    fs::remove_all(dir_ / "var");
  }
}

TEST_F(DiagChild, AnInjectedRpmAbortIsSentOnceAfterItsDelay) {
  EXPECT_EQ(run_child("rpm_abort"), 1);
  EXPECT_EQ(notes_["answers"], 3u);
  EXPECT_EQ(notes_["aborts_1s"], 0u);
  EXPECT_EQ(notes_["aborts_3s"], 1u);
  EXPECT_EQ(notes_["aborts_end"], 1u);
}

TEST_F(DiagChild, DownloadModeAnswersThenRestartsWithTheDownloadCookie) {
  ASSERT_EQ(run_child("dload"), BOARD_EXIT_RESET);
  EXPECT_EQ(notes_["answer_code"], 58u);
  std::string cookie = dump("dload_cookie.bin");
  ASSERT_EQ(cookie.size(), 4u);
  uint32_t v;
  memcpy(&v, cookie.data(), 4);
  EXPECT_EQ(v, ERR_DLOAD_COOKIE_DLOAD);
  EXPECT_EQ(dump("reset.txt"), "watchdog bite\n");
}

TEST_F(DiagChild, EmergencyDownloadResetsWithCookie1AfterItsDelay) {
  ASSERT_EQ(run_child("edl"), BOARD_EXIT_RESET);
  std::string cookie = dump("dload_cookie.bin");
  ASSERT_EQ(cookie.size(), 4u);
  uint32_t v;
  memcpy(&v, cookie.data(), 4);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(dump("reset.txt"), "watchdog bite\n");
}

} // namespace
