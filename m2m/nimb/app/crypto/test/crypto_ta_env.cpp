// The tests' secure world for the crypto library, and the test build of the
// secure channel's start entry, which loads the crypto trusted application
// through the object interface as the secure OS's loader takes it.
#include "dirs.h"
#include "crypto_ta_env.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "board_secure.h"
#include "efs.h"
#include "fake_clock.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "korucom.h"
#include "memheap.h"
#include "nimb_crypto.h"
#include "nimb_os.h"
#include "nimb_trace.h"
#include "scm.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"

namespace {

bool g_stub = false;
bool g_slow = false;
uint32_t g_starts = 0;
Object g_controller{nullptr, nullptr};

std::string host_file(const char *path) { return harness::file_bytes(path); }

// A file written in pieces: a flash file system takes a write of at most
// what it has room for at once.
bool put_file(const char *path, const std::string &data) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  if (fd < 0) return false;
  for (size_t at = 0; at < data.size();) {
    const int32_t n = efs_write(fd, data.data() + at, static_cast<uint32_t>(std::min<size_t>(data.size() - at, 65536)));
    if (n <= 0) {
      efs_close(fd);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return efs_close(fd) == 0;
}

struct state_dir : harness::working_dir {
  state_dir() : harness::working_dir("nimb_crypto") { EXPECT_FALSE(path.empty()); }
};

void run(bool stub, const std::function<void()> &body) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  g_stub = stub;
  g_slow = false;
  g_starts = 0;
  fst::run([&body] {
    cte::secure_up();
    if (testing::Test::HasFatalFailure()) return;
    body();
    cte::secure_down();
  });
  board_secure_use_peer(nullptr);
}

}  // namespace

namespace cte {

void secure_up(bool npa_started) {
  g_controller = Object{nullptr, nullptr};
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  scm_reset_for_test();
  if (!npa_started) sdt::start_npa();
  fclk::install();
  vekt_mem_init(nullptr);
  ASSERT_EQ(vekt_mem_heap_region_init(), 0);
  ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
  nimb_trace_enable_all();
  crypto_lib_reset_for_test();
  const std::string tessera = host_file(HX_TESSERA_PATH), app = host_file(HX_CRYPTO_TA_PATH);
  ASSERT_FALSE(tessera.empty());
  ASSERT_FALSE(app.empty());
  efs_mkdir("/firmware", 0755);
  efs_mkdir("/firmware/image", 0755);
  // A flash that keeps its files has them from the first start on.
  for (const auto &[path, data] : {std::pair{"/firmware/image/tessera.mbn", &tessera},
                                   std::pair{"/firmware/image/com_test_app.mbn", &app}})
    if (fst::read_file(path) != *data) {
      ASSERT_TRUE(put_file(path, *data)) << path << ": error " << efs_errno;
    }
  ASSERT_EQ(scm_init(), 0);
  ASSERT_EQ(korucom_driver_init(), 0);
  ASSERT_TRUE(korucom_tessera_loaded());
  ASSERT_EQ(fs_start(FS_LISTENER_ID), 0);
}

void secure_down() {
  // The library goes back to not started; the application stays loaded
  // in this run's secure world, which ends with it.
  deinit_crypto_lib();
  crypto_lib_reset_for_test();
  fs_stop();
  drv_obj_reset_for_test();
  korucom_reset_for_test();
  scm_reset_for_test();
  fclk::uninstall();
}

}  // namespace cte

// The test build of the start entry: the application is loaded once per
// run, by name from the image folder.
extern "C" int zubo_KORUCom_start_app(void **handle, const char *path, const char *name, uint32_t) {
  g_starts++;
  if (g_stub) return ZUBO_KORUCOM_NOT_AVAILABLE;
  if (g_slow) tx_thread_sleep(5);  // a load that takes its time: other tasks run meanwhile
  if (!g_controller.invoke) {
    std::string p = std::string(path) + "/" + name + ".mbn";
    load_ta(&g_controller, p.c_str());
    if (!g_controller.invoke) return -1;
  }
  *handle = &g_controller;
  return 0;
}

extern "C" int zubo_KORUCom_shutdown_app(void *) { return 0; }

namespace cte {

void with_crypto_ta(const std::function<void()> &body) {
  g_controller = Object{nullptr, nullptr};
  run(false, body);
}

void with_stub_start(const std::function<void()> &body) {
  g_controller = Object{nullptr, nullptr};
  run(true, body);
}

void next_answer(uint32_t mode) {
  uint32_t req[2] = {0x54455354u, mode};
  uint8_t rsp[12] = {};
  ASSERT_EQ(send_cmd_to_tz(req, sizeof req, rsp, sizeof rsp), 0);
}

std::vector<uint8_t> last_request() {
  uint32_t req = 0x4C415354u;
  std::vector<uint8_t> rsp(16 + 4096);
  EXPECT_EQ(send_cmd_to_tz(&req, 4, rsp.data(), static_cast<uint32_t>(rsp.size())), 0);
  uint32_t n;
  memcpy(&n, rsp.data() + 12, 4);
  if (n > 4096) n = 4096;
  return std::vector<uint8_t>(rsp.begin() + 16, rsp.begin() + 16 + n);
}

uint32_t start_calls() { return g_starts; }
void slow_start() { g_slow = true; }

}  // namespace cte
