// The system monitor's hibernation end to end, in a child image: the
// shutdown's time-out runs, the local clients are told, then the RPM gets
// the hibernation time and powers the chip down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "board.h"
#include "child_image.h"
#include "err.h"
#include "sfr_buffer.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's notes; sfr and record take what its reset left in the dump.
std::map<std::string, uint32_t> run_child(const char *mode, std::string *sfr = nullptr, std::string *record = nullptr,
                                          std::string *reason = nullptr) {
  fs::path dir = child_image::make_dir("sys_m");
  std::string out = (dir / "child.out").string(), err = (dir / "child.err").string(), d = dir.string();
  int status = child_image::run({SYS_M_TEST_CHILD_PATH, mode, d.c_str()}, out, err);
  std::map<std::string, uint32_t> notes = child_image::notes(out);
  notes["child_status"] = (uint32_t)status;
  if (sfr) *sfr = read_text(dir / "var" / "dump" / "sfr.bin");
  if (record) *record = read_text(dir / "var" / "dump" / "err_crash_record.bin");
  if (reason) *reason = read_text(dir / "var" / "dump" / "reset.txt");
  fs::remove_all(dir);
  return notes;
}

// The modem's watchdog bite is taken in its interrupt handler: the SFR
// names it, the system monitor's fatal error follows and keeps that text.
TEST(SysMChild, TheModemsWatchdogBiteLeavesItsReasonInTheSfrAndIsAFatalError) {
  std::string sfr, record;
  std::map<std::string, uint32_t> notes = run_child("modem_bite", &sfr, &record);
  EXPECT_EQ(notes["child_status"], (uint32_t)BOARD_EXIT_RESET);
  EXPECT_EQ(notes.count("not_taken"), 0u);
  ASSERT_EQ(sfr.size(), (size_t)ERR_SFR_BUFFER_SIZE);
  EXPECT_EQ(std::string(sfr.c_str()), "ssr:return:VCX-Z4SW:Wdog bite");
  ASSERT_EQ(record.size(), sizeof(err_crash_record_type));
  const auto &r = *reinterpret_cast<const err_crash_record_type *>(record.data());
  EXPECT_STREQ(r.file, "sys_m.c");
  EXPECT_EQ(r.line, 460u);
  EXPECT_STREQ(r.internal_text, "");
}

// A reset goes through the chip power device's hard-reset configuration:
// the power hold's drop restarts the chip (the PMIC's reset, not the
// board's own); a power-off goes through its shutdown and ends the run.
TEST(SysMChild, AResetRestartsThroughThePowerHoldAndAPowerOffEndsThePower) {
  std::string reason;
  std::map<std::string, uint32_t> reset = run_child("reset", nullptr, nullptr, &reason);
  EXPECT_EQ(reset["child_status"], (uint32_t)BOARD_EXIT_RESET);
  EXPECT_EQ(reset["power_callback"], 10u);  // operation 9's callbacks get 0
  EXPECT_EQ(reason, "PMIC power-hold reset\n");
  std::map<std::string, uint32_t> off = run_child("poweroff", nullptr, nullptr, &reason);
  EXPECT_EQ(off["child_status"], 1u);
  EXPECT_EQ(off["exit_status"], 0u);
  EXPECT_EQ(off["power_callback"], 11u);  // operation 10's get 1
  EXPECT_EQ(reason, "");
}

// The host's commands reach the task and end the run as they ask; one
// that asks for nothing leaves the system running.
TEST(SysMChild, TheHostsResetAndPowerOffCommandsEndTheRunAsTheyAsk) {
  const struct {
    const char *mode;
    uint32_t child_status, power_callback;
  } cases[] = {
      {"host:system:reset", (uint32_t)BOARD_EXIT_RESET, 10},
      {"host:ssr:shutdown", (uint32_t)BOARD_EXIT_RESET, 10},
      {"host:ssr:poweroff", 1, 11},
      {"host:system:shutdown", 1, 11},
  };
  for (const auto &c : cases) {
    std::map<std::string, uint32_t> notes = run_child(c.mode);
    EXPECT_EQ(notes["child_status"], c.child_status) << c.mode;
    EXPECT_EQ(notes["power_callback"], c.power_callback) << c.mode;
    EXPECT_EQ(notes.count("told_ms"), 1u) << c.mode << ": the shutdown's client was told";
  }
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
  uint32_t answer_ms = 0, end_ms = 0;
  ASSERT_TRUE(child_image::ms_between(notes, "asked_ms", "told_ms", &answer_ms));
  EXPECT_GE(answer_ms, 9500u);
  EXPECT_LE(answer_ms, 9600u);
  ASSERT_TRUE(child_image::ms_between(notes, "told_ms", "end_ms", &end_ms));
  EXPECT_LE(end_ms, 10u);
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

// The USB start's power-management event reaches the system monitor's
// handler, which starts no shutdown: the selector signals it on every boot.
TEST(SysMChild, TheUsbStartsPowerManagementEventIsTakenAndEndsNothing) {
  std::map<std::string, uint32_t> notes = run_child("usb_started");
  EXPECT_EQ(notes["events_before"], 0u);
  EXPECT_EQ(notes["events"], 1u);
  EXPECT_EQ(notes["shutting_down"], 0u);
  EXPECT_EQ(notes["still_running"], 1u);
  EXPECT_EQ(notes["exit_status"], 0u) << "neither reset nor powered off";
}

TEST(SysMChild, TheHibernationCommandRefusesAShortTimeAndHibernatesForALongOne) {
  std::map<std::string, uint32_t> notes = run_child("diag");
  EXPECT_EQ(notes["child_status"], 1u);
  EXPECT_EQ(notes["answer_subsys"], 37u);
  EXPECT_EQ(notes["shutting_down"], 0u);
  EXPECT_EQ(notes["exit_status"], 0u);
  uint32_t end_ms = 0;
  ASSERT_TRUE(child_image::ms_between(notes, "asked_ms", "end_ms", &end_ms));
  EXPECT_GE(end_ms, 9500u);
  EXPECT_EQ(notes["hibernation_ticks"], 20000u * 19200u);
}

}  // namespace
