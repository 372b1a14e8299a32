// A power cut in the middle of a persistent object's write: the secure
// world's peer is killed (SIGKILL) when the write's n-th request reaches the
// normal world's storage listener, nothing from then on reaches the file
// system, and both worlds start again over what was left. For every n the
// object reads whole, either as it was or as written, and its neighbour is
// untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "secure_ta_run.h"
#include "tx_api.h"

namespace {

using namespace sct;

// The storage listener of the normal world, served by the test: at the cut
// the peer is killed and the request answered without touching a file.
struct cutting_listener {
  TX_THREAD thread{};
  alignas(8) uint8_t stack[16384];
  korucom_handle *handle = nullptr;
  int cut_at = 0, served = 0;
  bool cut = false;
  volatile bool done = false;
  static uint8_t req[GPFS_LISTENER_BUF], rsp[GPFS_LISTENER_BUF];

  bool start(int n) {
    cut_at = n;
    if (KORUCom_register_listener(&handle, GPFS_LISTENER_ID, GPFS_LISTENER_BUF) != 0) return false;
    tx_thread_create(&thread, const_cast<char *>("cut_gpfs"), [](ULONG self) {
      auto *l = reinterpret_cast<cutting_listener *>(self);
      for (;;) {
        memset(req, 0, sizeof req);
        memset(rsp, 0, sizeof rsp);
        int rc = KORUCom_receive_req(l->handle, req, sizeof req);
        if (rc == -512) continue;
        if (rc != 0) break;
        uint32_t len = 8;
        if (!l->cut && ++l->served == l->cut_at) {
          kill(board_secure_peer_pid(), SIGKILL);
          l->cut = true;
        }
        if (!l->cut) len = gpfs_listener_handle(reinterpret_cast<const gp_file_req *>(req),
                                                 reinterpret_cast<gp_file_rsp *>(rsp));
        // The driver waits for an answer either way; after the cut the
        // next call finds the peer gone.
        KORUCom_send_resp(l->handle, rsp, len);
      }
      l->done = true;
    }, (ULONG)(uintptr_t)this, stack, sizeof stack, 20, 20, TX_NO_TIME_SLICE, TX_AUTO_START);
    return true;
  }
  void stop() {
    KORUCom_unregister_listener(handle);
    for (int i = 0; i < 600000 && !done; i++) tx_thread_sleep(1);
    tx_thread_terminate(&thread);
    tx_thread_delete(&thread);
  }
};
uint8_t cutting_listener::req[GPFS_LISTENER_BUF], cutting_listener::rsp[GPFS_LISTENER_BUF];

std::string pattern(char base, size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 13);
  return s;
}

TEST(SecureChannelPowerCutLong, AWriteCutAtEveryRequestLeavesTheObjectOldOrNew) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  const std::string old_data = pattern('a', 7500), neighbour = pattern('A', 3000);
  std::string new_data = old_data;
  new_data.replace(1000, 5000, pattern('n', 5000));
  // The objects before the write, as the file system holds them.
  std::map<std::string, std::string> start;
  fst::run([&] {
    {
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
      // Two data segments of 4096 bytes.
      ASSERT_EQ(gp_object(ta, 1, "obj", old_data.substr(0, 4096)), 0u);
      ASSERT_EQ(gp_object(ta, 7, "obj", old_data.substr(4096), 4096), 0u);
      ASSERT_EQ(gp_object(ta, 1, "neighbour", neighbour), 0u);
      EXPECT_EQ(gpfs_stop(), 0);
      collect_files("/persist/data", &start);
    }
    secure_end();
  });
  ASSERT_FALSE(HasFatalFailure());
  int olds = 0, news = 0;
  bool completed = false;
  for (int n = 1; n <= 60 && !completed; ++n) {
    SCOPED_TRACE("cut at request " + std::to_string(n));
    std::map<std::string, std::string> left;
    fst::run([&] {
      restore_files(start);
      if (testing::Test::HasFatalFailure()) return;
      {
        loaded_ta ta;
        secure_start(&ta);
        if (testing::Test::HasFatalFailure()) return;
        cutting_listener l;
        ASSERT_TRUE(l.start(n));
        uint32_t r = gp_object(ta, 7, "obj", new_data.substr(1000, 5000), 1000);
        completed = !l.cut;
        if (completed) {
          EXPECT_EQ(r, 0u);
        } else {
          EXPECT_EQ(r, 0xDEADu) << "the call of a killed peer fails";
        }
        l.stop();
        collect_files("/persist/data", &left);
      }
      secure_end();
    });
    if (HasFatalFailure()) break;
    fst::run([&] {
      restore_files(left);
      if (testing::Test::HasFatalFailure()) return;
      {
        loaded_ta ta;
        secure_start(&ta);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(gpfs_start(GPFS_LISTENER_ID), 0);
        std::string got;
        EXPECT_EQ(gp_object(ta, 2, "obj", "", 0, &got), 0u);
        if (got == old_data) {
          ++olds;
        } else if (got == new_data) {
          ++news;
        } else {
          ADD_FAILURE() << "neither old nor new: " << got.size() << " bytes";
        }
        if (completed) {
          EXPECT_EQ(got, new_data);
        }
        EXPECT_EQ(gp_object(ta, 2, "neighbour", "", 0, &got), 0u);
        EXPECT_EQ(got, neighbour);
        EXPECT_EQ(gpfs_stop(), 0);
      }
      secure_end();
    });
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(completed) << "the write ends within the sweep";
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  board_secure_use_peer(nullptr);
}

}  // namespace
