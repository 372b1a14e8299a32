// The firmware's shared-memory users against the real modem peer process:
// the region it lays out, its SMSM and SMP2P sides driven through its
// control socket, and the modem going down and coming back.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "appsfw_image.h"
#include "board_modem.h"
#include "board_tcsr.h"
#include "err.h"
#include "hx_wait.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "modem_layout.h"
#include "modem_link.h"
#include "mproc_test_env.h"
#include "smem.h"
#include "smem_log.h"
#include "smp2p.h"
#include "smsm.h"
#include "secure_peer_env.h"

namespace {

std::string g_dir;

std::string control() { return g_dir + "/var/modem/control.sock"; }
std::string ask(const std::string &line) { return modem_client::ask(control(), line); }

// The peer answers in host time while the firmware runs on its own: the
// test's thread keeps reaching preemption points so the peer's rings are
// taken. The bound is host time, and generous: a loaded host restarts a
// sanitised peer slowly (and the board brings a killed modem back only once
// the processor has taken its down and gone idle, which this thread never
// lets it do: after the board's own bound).
const hx::stepping_wait eventually(std::chrono::seconds(90), [] {
  usleep(2000);
  kt::preemption_point();
});

// Named after the test process, so that a death test's child uses its
// parent's directory.
std::string test_dir() {
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("hx300-mproc-peer-" + std::to_string(getpid()))).string();
  return dir;
}

void with_peer(const std::function<void()> &body) {
  g_dir = test_dir();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var");
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  secure_peer::use();  // err_init's download cookie is the secure world's
  err_fatal_hooks_set(&err_fatal_image_hooks);  // the fatal path's shared log
  mpt::with_mproc(body);
  secure_peer::none();
  board_modem_use_peer(nullptr);
  // The region file is 2 MB a test: gone with the test, not left in /tmp.
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

struct call {
  uint32_t old_state, new_state;
  bool operator==(const call &) const = default;
};
std::vector<call> g_calls;
void record(uint32_t, uint32_t old_state, uint32_t new_state, void *) { g_calls.push_back({old_state, new_state}); }

TEST(MprocPeer, ThePeerLaysOutTheRegionAndHostOneItemsCarryCanaries) {
  with_peer([] {
    EXPECT_GT(board_modem_peer_pid(), 0);
    smem_alloc_params p{SMEM_HOST_MODEM, 430, 64, nullptr, 0};
    ASSERT_EQ(smem_alloc_ex(&p), SMEM_STATUS_SUCCESS);
    const uint8_t *h = static_cast<const uint8_t *>(p.buffer) - 16;
    EXPECT_EQ(h[0] | h[1] << 8, 0xA5A5);
    EXPECT_EQ(h[2] | h[3] << 8, 430);
    // The modem's own item towards this processor is in the same partition.
    smem_alloc_params q{SMEM_HOST_MODEM, 435, 0, nullptr, 0};
    EXPECT_EQ(smem_get_addr_ex(&q), SMEM_STATUS_SUCCESS);
    uint32_t size = 0;
    EXPECT_NE(smem_find_item(SMEM_AARM_PARTITION_TABLE, &size), nullptr);
    EXPECT_EQ(smem_partition_size(SMEM_HOST_MODEM), MODEM_PARTITION_SIZE);
  });
}

TEST(MprocPeer, APeerChangeOfTheResetBitAndAnotherGivesTwoCallbacks) {
  with_peer([] {
    g_calls.clear();
    smsm_init();
    EXPECT_EQ(ask("smsm"), "OK apps 0x08000001 modem 0x00000001");
    smsm_cb_register(SMSM_MODEM_STATE, SMSM_RESET | SMSM_A2_POWER_CONTROL, record, nullptr);
    EXPECT_EQ(ask("smsm set 0x42"), "OK modem 0x00000043");
    ASSERT_TRUE(eventually([] { return g_calls.size() >= 2; }));
    EXPECT_EQ(g_calls, (std::vector<call>{{0x1, 0x41}, {0x41, 0x43}}));
    // The firmware's bits reach the modem's side.
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMDINIT);
    EXPECT_EQ(ask("smsm"), "OK apps 0x08000009 modem 0x00000043");
  });
}

TEST(MprocPeer, Smp2pOpensAndAnEntrysBitsCrossBothWays) {
  with_peer([] {
    smp2p_init();
    smp2p_context_type *out = nullptr, *in = nullptr;
    ASSERT_EQ(smp2p_create(&out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    EXPECT_EQ(modem_client::ask_until(control(), "smp2p", "OK link open"), "OK link open modem_flags 0 apps_flags 0 master-kernel=0x0");
    ASSERT_EQ(ask("smp2p create slave-kernel"), "OK");
    ASSERT_EQ(ask("smp2p set slave-kernel 0x5"), "OK");
    int32_t st = smp2p_register(&in, SMP2P_REMOTE_MODEM, "slave-kernel");
    EXPECT_TRUE(st == SMP2P_EOK || st == SMP2P_ENOENT) << st;
    uint32_t value = 0;
    ASSERT_TRUE(eventually("the modem's 0x5", [&] { return smp2p_read(in, &value) == SMP2P_EOK && value == 0x5; }));
    ASSERT_EQ(smp2p_modify(out, 0, 0x3, 0), SMP2P_EOK);
    EXPECT_EQ(ask("smp2p get master-kernel"), "OK 0x00000003");
    ASSERT_EQ(ask("smp2p clr slave-kernel 0x4"), "OK");
    ASSERT_TRUE(eventually("the modem's 0x1", [&] { return smp2p_read(in, &value) == SMP2P_EOK && value == 0x1; }));
  });
}

TEST(MprocPeer, KillingThePeerIsSeenAsTheModemGoingDownAndItComesBack) {
  with_peer([] {
    g_calls.clear();
    smsm_init();
    smp2p_init();
    smsm_cb_register(SMSM_MODEM_STATE, SMSM_RESET | SMSM_INIT, record, nullptr);
    smp2p_context_type *out = nullptr;
    ASSERT_EQ(smp2p_create(&out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    ASSERT_EQ(modem_client::ask_until(control(), "smp2p", "OK link open").rfind("OK link open", 0), 0u);
    int first = board_modem_peer_pid();
    ASSERT_GT(first, 0);
    // Killed while it holds the heap's lock: the lock must not stay held.
    board_tcsr_mutex_force(SMEM_HEAP_LOCK, MODEM_MUTEX_ID);
    kill(first, SIGKILL);
    // The processor is slow to look, as on a loaded host whose scheduler
    // leaves its thread off for a while: no preemption point for up to five
    // seconds, or until the modem is back. A modem back before the processor
    // took its down interrupt would have cleared the reset bit unseen.
    auto hold = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (board_modem_up_count() < 2 && std::chrono::steady_clock::now() < hold) sched_yield();
    ASSERT_TRUE(eventually([] { return board_modem_up_count() == 2; }));
    EXPECT_EQ(board_modem_down_count(), 1u);
    EXPECT_NE(board_modem_peer_pid(), first);
    EXPECT_TRUE(modem_client::process_gone(first));
    // Down: the reset bit on its own; back: the modem's word starts over.
    ASSERT_TRUE(eventually([] { return g_calls.size() >= 2; }));
    EXPECT_EQ(g_calls[0], (call{0x1, 0x41}));
    EXPECT_EQ(g_calls[1], (call{0x41, 0x1}));
    // The modem's SMP2P side restarted: it waits for this processor's
    // acknowledgement, then the link is open again.
    std::string s = modem_client::ask_until(control(), "smp2p", "OK link open");
    ASSERT_TRUE(eventually([&] {
      s = ask("smp2p");
      return s.rfind("OK link open modem_flags 1 apps_flags 2", 0) == 0;
    })) << s;
    ASSERT_EQ(smp2p_modify(out, 0, 0x8, 0), SMP2P_EOK);
    EXPECT_EQ(ask("smp2p get master-kernel"), "OK 0x00000008");
    smem_alloc_params p{SMEM_HOST_MODEM, 431, 8, nullptr, 0};
    EXPECT_EQ(smem_alloc_ex(&p), SMEM_STATUS_SUCCESS);
  });
}

// The peer's pid goes to a file the parent reads after the child ended.
void boot_then(const std::function<void()> &end) {
  with_peer([&] {
    std::ofstream(g_dir + "/peer.pid") << board_modem_peer_pid();
    end();
  });
}

int peer_pid_of_child() {
  int pid = -1;
  std::ifstream(g_dir + "/peer.pid") >> pid;
  return pid;
}

// A word of the region the child left in its shared-memory file.
uint32_t left_word(uint32_t offset) {
  std::ifstream f(g_dir + "/var/modem/smem", std::ios::binary);
  f.seekg(offset);
  uint32_t v = 0;
  f.read(reinterpret_cast<char *>(&v), 4);
  return v;
}

TEST(MprocPeerDeathTest, NoPeerIsLeftAfterAFatalErrorOrASignal) {
  g_dir = test_dir();
  EXPECT_EXIT(boot_then([] {
                err_init();
                smem_log_init();
                ERR_FATAL(1, 2, 3);
              }),
              testing::ExitedWithCode(3), "");
  int pid = peer_pid_of_child();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(modem_client::wait_gone(pid));
  // The error path left who failed where in the shared event log, which
  // outlives this processor in the modem's file.
  const uint32_t toc = BOARD_SMEM_TOC_OFFSET + SMEM_SMEM_LOG_EVENTS * 16;
  ASSERT_EQ(left_word(toc), 1u);
  uint32_t events = left_word(toc + 4);
  EXPECT_EQ(left_word(events), 0x80060002u);
  EXPECT_EQ(left_word(events + 4 * 2), 0x74736574u);  // "test": the thread's name
  EXPECT_EQ(left_word(events + 20), 0x90060002u);
  EXPECT_NE(left_word(events + 20 + 4 * 4), 0u);  // its id
  EXPECT_EQ(left_word(events + 40), 0x80060001u);
  EXPECT_EQ(left_word(events + 40 + 4 * 2), 0x6F72706Du);  // "mpro", the file
  EXPECT_EQ(left_word(events + 60), 0x90060001u);
  EXPECT_GT(left_word(events + 60 + 4 * 4), 0u);  // the line
  EXPECT_EXIT(boot_then([] { raise(SIGKILL); }), testing::KilledBySignal(SIGKILL), "");
  pid = peer_pid_of_child();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(modem_client::wait_gone(pid));
  // The children's directory (and its 2 MB region file) goes with the test.
  std::filesystem::remove_all(g_dir);
}

}  // namespace
