// The system monitor against the real modem peer: the modem's failure bit on
// its SMP2P entry puts its own reason text into the SFR, and the fatal error
// that follows leaves it there for the dump.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"
#include "board_modem.h"
#include "dal.h"
#include "intctl.h"
#include "err.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "sfr_buffer.h"
#include "smem.h"
#include "smp2p.h"
#include "sys_m.h"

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
  mpt::with_mproc([&] {
    smp2p_init();
    err_init();
    if (text) {
      // The modem's own failure text, as it leaves it before it sets bit 0.
      char *item = static_cast<char *>(smem_alloc_item(SYS_M_SFR_ITEM, 80));
      if (!item) _exit(10);
      strcpy(item, text);
    }
    static kt::thread task;
    task.create("sys_m_smp2p", 8, [] { sys_m_smp2p_task(0); });
    std::string control = dir + "/var/modem/control.sock";
    modem_client::ask_until(control, "smp2p", "OK link open");
    if (modem_client::ask(control, "smp2p create slave-kernel") != "OK") _exit(11);
    if (modem_client::ask(control, "smp2p set slave-kernel 0x1") != "OK") _exit(12);
    for (int i = 0; i < 5000; i++) {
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
  mpt::with_mproc([&] {
    smp2p_init();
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

TEST_F(SysMPeerDeathTest, AModemFailureWithoutItsTextSaysSo) {
  EXPECT_EXIT(modem_fails(dir_, nullptr), ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  EXPECT_EQ(std::string(read_text(dir_ + "/var/dump/sfr.bin").c_str()), "ssr:return:VCX-MPSS:No SFR data available");
}

}  // namespace
