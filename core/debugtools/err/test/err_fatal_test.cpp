// The error-fatal path end to end: a child image raises a fatal error and the
// test reads what the reset left in the board's dump.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "child_image.h"
#include "err.h"
#include "f3_trace.h"
#include "sfr_buffer.h"


namespace {

namespace fs = std::filesystem;

const char kChildFile[] = "err_fatal_child.cpp";

std::vector<char> read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

struct child_run {
  int exit_status = -1;
  std::map<std::string, uint32_t> notes;
  err_crash_record_type record{};
  std::vector<char> sfr;
  size_t sfr_bytes = 0;  // as the dump holds it
  uint32_t cb_order[ERR_CRASH_CB_SLOTS]{};
  std::vector<uint32_t> kicks;  // the step named at each logged kick
  std::string console;  // the child's stderr
  std::string sfr_text() const { return std::string(sfr.data(), strnlen(sfr.data(), sfr.size())); }
};

class ErrFatal : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = child_image::make_dir("err_fatal");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  child_run run_child(const char *mode, bool with_sfr = true) {
    child_run run;
    std::string out = (dir_ / "child.out").string();
    std::string err = (dir_ / "child.err").string();
    std::string state = dir_.string();
    run.exit_status = child_image::run({ERR_FATAL_CHILD, mode, "--state", state.c_str()}, out, err);
    EXPECT_NE(run.exit_status, -1);
    run.notes = child_image::notes(out);
    auto console = read_file(err);
    run.console.assign(console.begin(), console.end());
    auto rec = read_file(dir_ / "dump" / "err_crash_record.bin");
    EXPECT_EQ(rec.size(), sizeof run.record);
    if (rec.size() == sizeof run.record) memcpy(&run.record, rec.data(), sizeof run.record);
    run.sfr = read_file(dir_ / "dump" / "sfr.bin");
    run.sfr_bytes = run.sfr.size();
    if (with_sfr) {
      EXPECT_EQ(run.sfr_bytes, ERR_SFR_BUFFER_SIZE);
    }
    run.sfr.resize(ERR_SFR_BUFFER_SIZE);
    auto order = read_file(dir_ / "dump" / "child_callbacks.bin");
    EXPECT_EQ(order.size(), sizeof run.cb_order);
    if (order.size() == sizeof run.cb_order) memcpy(run.cb_order, order.data(), sizeof run.cb_order);
    auto kicks = read_file(dir_ / "dump" / "child_kicks.bin");
    uint32_t words[32] = {};
    EXPECT_EQ(kicks.size(), sizeof words);
    if (kicks.size() == sizeof words) memcpy(words, kicks.data(), sizeof words);
    run.kicks.assign(words + 1, words + 1 + std::min<uint32_t>(words[0], 31));
    return run;
  }

  fs::path dir_;
};

void expect_headers(const err_crash_record_type &r) {
  EXPECT_EQ(r.header_a, 1u);
  EXPECT_EQ(r.header_b, 1u);
  EXPECT_EQ(r.header_c, 1u);
  EXPECT_EQ(r.header_d, 2u);
  EXPECT_EQ(r.header_e, 1u);
  EXPECT_EQ(r.header_f, 4u);
}

std::string sfr_for(uint32_t line, const char *values) {
  return std::string(kChildFile) + ":" + std::to_string(line) + ":Error Fatal, parameters: " + values;
}

// The record's time is the time services' stamp when the path ran; an
// image without that hook leaves it zero.
TEST_F(ErrFatal, TheCrashRecordCarriesTheTimeOfDayAtTheFailure) {
  child_run run = run_child("time");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.record.time, 0x0123456789ABCDEFull);
  EXPECT_EQ(run.record.params[0], 17u);
  child_run bare = run_child("no_hooks");
  ASSERT_EQ(bare.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(bare.record.time, 0u);
}

TEST_F(ErrFatal, FatalErrorInThreadLeavesCrashRecordAndSfrTextThenResets) {
  child_run run = run_child("full");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  ASSERT_TRUE(run.notes.count("line") && run.notes.count("thread"));
  const err_crash_record_type &r = run.record;

  expect_headers(r);
  EXPECT_EQ(r.line, run.notes["line"]);
  EXPECT_STREQ(r.file, kChildFile);
  EXPECT_STREQ(r.format, ERR_FATAL_FORMAT);
  EXPECT_EQ(r.params[0], 17u);
  EXPECT_EQ(r.params[1], (uint32_t)-2);
  EXPECT_EQ(r.params[2], 300u);
  EXPECT_NE(r.thread_id, 0u);
  EXPECT_EQ(r.thread_id, run.notes["thread"]);
  EXPECT_EQ(r.internal_text[0], '\0');

  // The register block as this host can give it: the call's arguments in
  // r0-r3, and a CPSR that shows interrupts masked.
  EXPECT_NE(r.const_record, 0u);
  EXPECT_EQ(r.regs[0], r.const_record);
  EXPECT_EQ(r.regs[1], 17u);
  EXPECT_EQ(r.regs[2], (uint32_t)-2);
  EXPECT_EQ(r.regs[3], 300u);
  EXPECT_NE(r.regs[ERR_REG_SP], 0u);
  EXPECT_NE(r.regs[ERR_REG_PC], 0u);
  EXPECT_TRUE(r.regs[ERR_REG_CPSR] & BOARD_CPSR_I);

  for (unsigned i = 0; i < ERR_CRASH_CB_SLOTS; i++) {
    SCOPED_TRACE(i);
    bool used = i < 3;
    EXPECT_EQ(r.callbacks[i].function != 0, used);
    EXPECT_EQ(r.callbacks[i].called, used ? 1u : 0u);
    EXPECT_EQ(run.cb_order[i], used ? i + 1 : 0u);
  }

  EXPECT_EQ(run.sfr_text(), sfr_for(run.notes["line"], "17 -2 300"));
  EXPECT_EQ(std::string(r.image_version).rfind("KX_IMAGE_VERSION_STRING=", 0), 0u);
  EXPECT_EQ(std::string(r.image_variant).rfind("IMAGE_VARIANT_STRING=", 0), 0u);
  EXPECT_EQ(std::string(r.oem_version).rfind("OEM_IMAGE_VERSION_STRING=", 0), 0u);
}

// The path reaches the watchdog only through the table the image registers:
// a kick that logs the step the crash record names shows one kick before
// and one after each step and one before each callback.
TEST_F(ErrFatal, TheRegisteredWatchdogKickComesBeforeAndAfterEveryStepAndBeforeEachCallback) {
  child_run run = run_child("kicks");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  ASSERT_TRUE(run.notes.count("cb0") && run.notes.count("cb1") && run.notes.count("cb2"));
  const uint32_t cb0 = run.notes["cb0"], cb1 = run.notes["cb1"], cb2 = run.notes["cb2"];
  const std::vector<uint32_t> &k = run.kicks;
  ASSERT_EQ(k.size(), 14u);
  // The steps in their order: the secure world's notice, the shared log,
  // the SFR, and the cache clean before the final reset.
  const uint32_t notice = k[3], log = k[5], sfr = k[7], clean = k[13];
  const std::vector<uint32_t> expected = {
      0,      0,             // around the context's record, before any step
      0,      notice,        // the notice
      notice, log,           // the shared log
      log,    sfr,           // the SFR
      sfr,    cb0,    cb1,   // before each callback
      cb2,                   // after the last one
      cb2,    clean,         // the cache clean
  };
  EXPECT_EQ(k, expected);
  EXPECT_EQ(std::set<uint32_t>({0, notice, log, sfr, cb0, cb1, cb2, clean}).size(), 8u);
  // The final reset is named after the last kick.
  EXPECT_NE(run.record.current_function, clean);
  EXPECT_NE(run.record.current_function, 0u);
  // The rest of the table is the image's.
  EXPECT_EQ(run.sfr_text(), sfr_for(run.notes["line"], "17 -2 300"));
}

// Without a table every step that reaches another subsystem is skipped;
// the path still freezes its record, runs the callbacks and resets through
// the board.
TEST_F(ErrFatal, WithoutRegisteredHooksAFatalErrorStillLeavesItsCrashRecordAndResets) {
  child_run run = run_child("no_hooks", false);
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  const err_crash_record_type &r = run.record;
  expect_headers(r);
  EXPECT_EQ(r.line, run.notes["line"]);
  EXPECT_STREQ(r.file, kChildFile);
  EXPECT_EQ(r.params[2], 300u);
  EXPECT_EQ(r.thread_id, run.notes["thread"]);
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(r.callbacks[i].called, 1u) << i;
  EXPECT_EQ(run.cb_order[2], 3u);
  EXPECT_EQ(std::string(r.image_version).rfind("KX_IMAGE_VERSION_STRING=", 0), 0u);
  EXPECT_EQ(run.sfr_bytes, 0u);  // no SFR buffer to leave
  EXPECT_FALSE(fs::exists(dir_ / "dump" / "f3_trace_ring.bin"));
  EXPECT_TRUE(run.kicks.empty());
}

TEST_F(ErrFatal, FatalErrorFromCrashCallbackKeepsFirstSfrTextAndStopsCallbacks) {
  child_run run = run_child("reentrant");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  ASSERT_TRUE(run.notes.count("line") && run.notes.count("cb_line"));
  const err_crash_record_type &r = run.record;

  EXPECT_STREQ(r.internal_text, "ERR_FATAL reentrancy violation, remove cb until resolved");
  EXPECT_EQ(run.sfr_text(), sfr_for(run.notes["line"], "1 2 3"));
  // The context is the latest error's; the thread stays the first one's.
  EXPECT_EQ(r.line, run.notes["cb_line"]);
  EXPECT_EQ(r.params[0], 7u);
  EXPECT_EQ(r.params[2], 9u);
  EXPECT_EQ(r.thread_id, run.notes["thread"]);

  EXPECT_EQ(r.callbacks[0].called, 1u);
  EXPECT_EQ(r.callbacks[1].called, 1u);
  EXPECT_EQ(r.callbacks[2].called, 0u);
  EXPECT_EQ(run.cb_order[0], 1u);
  EXPECT_EQ(run.cb_order[2], 0u);
}

TEST_F(ErrFatal, FatalErrorBeforeInitResetsWithoutSfrTextOrCallbacks) {
  child_run run = run_child("early");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  ASSERT_TRUE(run.notes.count("line"));
  const err_crash_record_type &r = run.record;

  expect_headers(r);
  EXPECT_EQ(r.line, run.notes["line"]);
  EXPECT_STREQ(r.file, kChildFile);
  EXPECT_EQ(r.params[1], 5u);
  EXPECT_EQ(r.thread_id, 0u);
  EXPECT_NE(r.callbacks[0].function, 0u);
  EXPECT_EQ(r.callbacks[0].called, 0u);
  EXPECT_EQ(run.cb_order[0], 0u);
  EXPECT_EQ(r.image_version[0], '\0');
  EXPECT_EQ(run.sfr, std::vector<char>(ERR_SFR_BUFFER_SIZE, 0));
}

TEST_F(ErrFatal, FatalErrorLeavesLockedSfrTextAlone) {
  child_run run = run_child("sfr_locked");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.sfr_text(), "ssr:return:VCX-MPSS:modem text");
  EXPECT_EQ(run.record.line, run.notes["line"]);
}

TEST_F(ErrFatal, FaultOfAKernelThreadBecomesAFatalErrorThroughTheExceptionMonitor) {
  child_run run = run_child("fault");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(std::string(run.record.format), "Exception detected");
  EXPECT_EQ(run.record.thread_id, run.notes["thread"]);
  EXPECT_NE(run.record.line, 0u);  // the faulting instruction's address
  EXPECT_EQ(run.cb_order[0], 1u);  // the crash callbacks ran
  auto text = read_file(dir_ / "dump" / "err_exception_text.bin");
  std::string shown(text.data(), strnlen(text.data(), text.size()));
  EXPECT_EQ(shown.rfind("ExIPC: Page Fault @ 10, and instruction addr: ", 0), 0u) << shown;
}

// Fault signals sent from outside (a host thread of its own, the whole
// process) are reported and leave the handler in place: the real fault
// that follows still becomes the fatal error and its full dump.
TEST_F(ErrFatal, StrayFaultSignalsAreReportedAndTheNextRealFaultStillLeavesItsDump) {
  child_run run = run_child("fault_after_stray");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET) << run.console;
  EXPECT_EQ(std::string(run.record.format), "Exception detected");
  EXPECT_EQ(run.record.thread_id, run.notes["thread"]);
  EXPECT_EQ(run.cb_order[0], 1u);
  auto text = read_file(dir_ / "dump" / "err_exception_text.bin");
  std::string shown(text.data(), strnlen(text.data(), text.size()));
  EXPECT_EQ(shown.rfind("ExIPC: Page Fault @ 10, and instruction addr: ", 0), 0u) << shown;
  size_t reports = 0;
  for (size_t at = 0; (at = run.console.find("kernel: stray fault signal ", at)) != std::string::npos; at++)
    reports++;
  EXPECT_EQ(reports, 3u) << run.console;
  EXPECT_NE(run.console.find("kernel: stray fault signal 7 from pid "), std::string::npos) << run.console;
}

// The crash record keeps 49 characters of the file's name and a terminator;
// the SFR line is "file:line:" and the text within its 80 bytes, which
// leaves the text the room behind the second colon less one byte.
TEST_F(ErrFatal, TheFileNameIsKeptToFortyNineCharactersAndTheSfrLineToItsEightyBytes) {
  const std::string k49 = "a_source_file_name_of_forty_nine_characters_xxx.c";
  for (const char *mode : {"file49", "file50"}) {
    SCOPED_TRACE(mode);
    child_run run = run_child(mode);
    ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
    const std::string name = !strcmp(mode, "file49") ? k49 : "a_source_file_name_of_fifty_characters_long_xxxx.c";
    EXPECT_EQ(std::string(run.record.file), name.substr(0, 49));
    const std::string head = name.substr(0, 49) + ":" + std::to_string(run.notes["line"]) + ":";
    const std::string full = head + "Error Fatal, parameters: 1 2 3";
    EXPECT_EQ(run.sfr_text(), full.substr(0, head.size() + (80 - (head.size() + 1)) - 1));
    EXPECT_EQ(run.sfr_text().size(), 78u);
  }
}

TEST_F(ErrFatal, ResetAfterInitThatThePathDidNotCauseLeavesInitSfrText) {
  child_run run = run_child("init_then_reset");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  EXPECT_EQ(run.sfr_text(), "SFR Init: wdog or kernel error suspected.");
  expect_headers(run.record);
  EXPECT_EQ(run.record.line, 0u);
}

TEST_F(ErrFatal, TheTraceRingKeepsWhatItsConfigurationSelectsAndTheErrorsRecordForTheDump) {
  child_run run = run_child("f3_trace");
  ASSERT_EQ(run.exit_status, BOARD_EXIT_RESET);
  auto ring = read_file(dir_ / "dump" / "f3_trace_ring.bin");
  auto ctl_bytes = read_file(dir_ / "dump" / "f3_trace_ctl.bin");
  ASSERT_EQ(ring.size(), sizeof(f3_trace_block));
  ASSERT_EQ(ctl_bytes.size(), sizeof(f3_trace_ctl_type));
  f3_trace_ctl_type ctl;
  memcpy(&ctl, ctl_bytes.data(), sizeof ctl);
  auto u32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, &ring[at], 4);
    return v;
  };
  auto u16 = [&](size_t at) { return (uint32_t)(uint8_t)ring[at] | (uint32_t)(uint8_t)ring[at + 1] << 8; };
  // The kept message: 10 bytes and one 1-byte argument; the dropped one is
  // not there; the error's record (kind 0) follows with its three values,
  // 0x101 making them 2 bytes wide.
  EXPECT_EQ(ctl.write_offset, 11u + 16u);
  EXPECT_EQ(u32(0), F3_TRACE_MAGIC);
  EXPECT_EQ(u16(4), 0x2000u | 1 << 8 | 3 << 2 | 1 | 1 << 4);
  EXPECT_EQ(u32(6), run.notes["kept_record"]);
  EXPECT_EQ((uint8_t)ring[10], 7);
  EXPECT_EQ(u32(11), F3_TRACE_MAGIC);
  EXPECT_EQ(u16(15), 0x2000u | 3 << 8 | 2 << 2 | 1);
  EXPECT_EQ(u16(21), 0x101u);
  EXPECT_EQ(u16(23), 2u);
  EXPECT_EQ(u16(25), 3u);
  // The header behind the ring names the image.
  f3_trace_header h;
  memcpy(&h, &ring[F3_TRACE_RING_SIZE], sizeof h);
  EXPECT_EQ(std::string(h.version).rfind("KX_IMAGE_VERSION_STRING=", 0), 0u);
}

}  // namespace
