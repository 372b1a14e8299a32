// The system monitor against the real modem peer: the modem's failure bit on
// its SMP2P entry puts its own reason text into the SFR, and the fatal error
// that follows leaves it there for the dump.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <signal.h>
#include <fstream>
#include <string>

#include "appsfw_image.h"
#include "board.h"
#include "board_modem.h"
#include "dal.h"
#include "intctl.h"
#include "err.h"
#include "hx_wait.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "npa.h"
#include "sfr_buffer.h"
#include "smem.h"
#include "smp2p.h"
#include "sysdrv_test_env.h"
#include "sys_m.h"
#include "secure_peer_env.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The modem's side goes through its control socket, answered in host time:
// the test's thread keeps reaching preemption points meanwhile.
void modem_fails(const std::string &dir, const char *text) {
  board_modem_use_peer(HX_MODEM_PATH);
  secure_peer::use();  // err_init's download cookie is the secure world's
  err_fatal_hooks_set(&err_fatal_image_hooks);
  mpt::with_mproc([&] {
    sys_m_reset_state();
    smp2p_init();
    sdt::start_npa();  // the task defines its marker, on a graph of this boot
    err_init();
    if (text) {
      // The modem's own failure text, as it leaves it before it sets bit 0.
      char *item = static_cast<char *>(smem_alloc_item(SYS_M_SFR_ITEM, (uint32_t)strlen(text) + 1));
      if (!item) _exit(10);
      strcpy(item, text);
    }
    static kt::thread task;
    task.create("sys_m_smp2p", 8, [] { sys_m_smp2p_task(0); });
    std::string control = dir + "/var/modem/control.sock";
    modem_client::ask_until(control, "smp2p", "OK link open");
    if (modem_client::ask(control, "smp2p create slave-kernel") != "OK") _exit(11);
    if (modem_client::ask(control, "smp2p set slave-kernel 0x1") != "OK") _exit(12);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < end;) {
      kt::preemption_point();
      usleep(2000);
    }
    _exit(13);  // the failure was never seen
  });
}

// A fatal error raised in an interrupt handler while the modem's SMP2P link
// is open: the error path tells the modem on its outbound entry, in
// interrupt context, where no lock can be waited for. Before err_init it is
// the early path, after it the full one; either ends in one reset.
constexpr uint32_t kSoftLine = 15;
constexpr uint32_t kRaiseLine = __LINE__ + 1;
void raising_isr(void *) { ERR_FATAL(0x51, 0x52, 0x53); }

void fatal_in_isr(const std::string &dir, bool initialised) {
  board_modem_use_peer(HX_MODEM_PATH);
  secure_peer::use();  // err_init's download cookie is the secure world's
  err_fatal_hooks_set(&err_fatal_image_hooks);
  mpt::with_mproc([&] {
    sys_m_reset_state();
    smp2p_init();
    sdt::start_npa();  // the task defines its marker, on a graph of this boot
    if (initialised) err_init();
    static kt::thread task;
    task.create("sys_m_smp2p", 8, [] { sys_m_smp2p_task(0); });
    std::string control = dir + "/var/modem/control.sock";
    modem_client::ask_until(control, "smp2p", "OK link open");
    if (modem_client::ask_until(control, "smp2p get master-kernel", "OK 0x00000000") != "OK 0x00000000") _exit(11);
    DalDeviceHandle *intc = nullptr;
    if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc) != DAL_SUCCESS ||
        IntCtl_RegisterIsr(intc, kSoftLine, raising_isr, nullptr, INTCTL_CONFIG(0, 4)) != 0)
      _exit(12);
    IntCtl_Trigger(intc, kSoftLine);
    for (int i = 0; i < 100; i++) kt::preemption_point();
    _exit(13);  // the interrupt was never taken
  });
}

// Each look comes right after a preemption point: the reset request's edge
// is seen there, before the shutdown it starts runs on (a pause between the
// two held the run to the wait's bound).
const hx::stepping_wait eventually(std::chrono::seconds(90), [] {
  usleep(2000);
  kt::preemption_point();
});

// The modem drives its "slave-kernel" entry; what the system monitor made
// of each step goes to DIR/notes as key=value lines (ack, reset), and the
// run ends with status 0 unless a step raised a fatal error.
void modem_edges(const std::string &dir) {
  board_modem_use_peer(HX_MODEM_PATH);
  secure_peer::use();  // err_init's download cookie is the secure world's
  err_fatal_hooks_set(&err_fatal_image_hooks);
  mpt::with_mproc([&] {
    sys_m_reset_state();
    smp2p_init();
    sdt::start_npa();  // the task defines its marker, on a graph of this boot
    err_init();
    static kt::thread task;
    task.create("sys_m_smp2p", 8, [] { sys_m_smp2p_task(0); });
    std::string control = dir + "/var/modem/control.sock";
    std::ofstream notes(dir + "/notes");
    auto note = [&](const char *step) {
      // Time for the task to take what the modem rang, however it is taken.
      for (int i = 0; i < 50; i++) {
        kt::preemption_point();
        usleep(2000);
      }
      notes << step << "_ack=" << sys_m_smp2p_get_ack() << "\n" << step << "_reset=" << (int)sys_m_reset_requested()
            << "\n";
      notes.flush();
    };
    auto ask = [&](const char *line) {
      if (modem_client::ask(control, line) != "OK") _exit(20);
    };
    modem_client::ask_until(control, "smp2p", "OK link open");
    ask("smp2p create slave-kernel");
    ask("smp2p set slave-kernel 0x8");
    if (!eventually([] { return sys_m_smp2p_get_ack() == SYS_M_SMP2P_ERR_ACK; })) _exit(21);
    ask("smp2p clr slave-kernel 0x8");
    note("ack_cleared");
    // The modem goes down and comes back: its entries start over at 0.
    int first = board_modem_peer_pid();
    kill(first, SIGKILL);
    if (!eventually([] { return board_modem_up_count() == 2; })) _exit(22);
    modem_client::ask_until(control, "smp2p", "OK link open");
    ask("smp2p create slave-kernel");
    note("restarted");
    ask("smp2p set slave-kernel 0x10");
    if (!eventually([] { return sys_m_reset_requested() == 1; })) _exit(23);
    ask("smp2p clr slave-kernel 0x10");
    note("reset_cleared");
    _exit(0);
  });
}

class SysMPeerDeathTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("hx300-sys-m-" + std::to_string(getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/var");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SysMPeerDeathTest, TheModemsFailureBitKeepsItsTextInTheSfrThroughTheFatalError) {
  EXPECT_EXIT(modem_fails(dir_, "mc_modem.c:77:modem text"), ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  EXPECT_EQ(std::string(read_text(dir_ + "/var/dump/sfr.bin").c_str()), "ssr:return:VCX-MPSS:mc_modem.c:77:modem text");
  std::string rec = read_text(dir_ + "/var/dump/err_crash_record.bin");
  ASSERT_EQ(rec.size(), sizeof(err_crash_record_type));
  const auto &r = *reinterpret_cast<const err_crash_record_type *>(rec.data());
  EXPECT_STREQ(r.file, "sys_m_smp2p.c");
  EXPECT_EQ(r.line, 786u);
}

TEST_F(SysMPeerDeathTest, AFatalErrorInAnInterruptHandlerEndsInOneResetThatKeepsItsRecord) {
  for (bool initialised : {false, true}) {
    SCOPED_TRACE(initialised ? "after err_init" : "before err_init");
    fs::remove_all(dir_ + "/var/dump");
    EXPECT_EXIT(fatal_in_isr(dir_, initialised), ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
    std::string rec = read_text(dir_ + "/var/dump/err_crash_record.bin");
    EXPECT_EQ(rec.size(), sizeof(err_crash_record_type));
    if (rec.size() != sizeof(err_crash_record_type)) continue;
    const auto &r = *reinterpret_cast<const err_crash_record_type *>(rec.data());
    EXPECT_STREQ(r.file, "sys_m_peer_test.cpp");
    EXPECT_EQ(r.line, kRaiseLine);
    EXPECT_EQ(r.params[0], 0x51u);
    EXPECT_STREQ(r.internal_text, "");
    if (initialised) {
      EXPECT_EQ(std::string(read_text(dir_ + "/var/dump/sfr.bin").c_str()),
                "sys_m_peer_test.cpp:" + std::to_string(kRaiseLine) + ":Error Fatal, parameters: 81 82 83");
    }
  }
}

// The modem's bits act on their rising edge: its acknowledgement stays seen
// once it was, a request it withdraws is not undone or repeated, and its
// going down and coming back (every bit falling) changes nothing; a request
// after the restart acts again.
TEST_F(SysMPeerDeathTest, TheModemsBitsActOnRisingEdgesOnlyAndItsRestartChangesNothing) {
  EXPECT_EXIT(modem_edges(dir_), ::testing::ExitedWithCode(0), "");
  std::map<std::string, std::string> notes;
  std::ifstream in(dir_ + "/notes");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) notes[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(notes["ack_cleared_ack"], "8");
  EXPECT_EQ(notes["ack_cleared_reset"], "0");
  EXPECT_EQ(notes["restarted_ack"], "8");
  EXPECT_EQ(notes["restarted_reset"], "0");
  EXPECT_EQ(notes["reset_cleared_reset"], "1");
}

// The SFR holds 89 characters and its terminator: the modem's text fills
// what the prefix leaves, one character more is cut.
TEST_F(SysMPeerDeathTest, TheModemsTextFillsTheSfrToItsLastCharacterAndOneMoreIsCut) {
  const std::string prefix = "ssr:return:VCX-MPSS:";
  const size_t room = ERR_SFR_BUFFER_SIZE - 1 - prefix.size();
  for (size_t len : {room, room + 1}) {
    SCOPED_TRACE(len);
    std::string text(len, 'x');
    text.back() = 'z';
    EXPECT_EXIT(modem_fails(dir_, text.c_str()), ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
    std::string sfr = read_text(dir_ + "/var/dump/sfr.bin");
    ASSERT_EQ(sfr.size(), (size_t)ERR_SFR_BUFFER_SIZE);
    EXPECT_EQ(std::string(sfr.c_str()), prefix + text.substr(0, room));
  }
}

TEST_F(SysMPeerDeathTest, AModemFailureWithoutItsTextSaysSo) {
  EXPECT_EXIT(modem_fails(dir_, nullptr), ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  EXPECT_EQ(std::string(read_text(dir_ + "/var/dump/sfr.bin").c_str()), "ssr:return:VCX-MPSS:No SFR data available");
}

}  // namespace
