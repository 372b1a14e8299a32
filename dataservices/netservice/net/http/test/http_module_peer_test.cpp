// A loaded application fetches a page: the sample module http_app in the
// ARM emulator brings a data call up through the kernel calls and, through
// the HTTP client's calls, GETs a file from python3's http.server on the
// host's loopback through the modem's gateway; the response reaches the
// module's callback thread in the region it registered for the session.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_internal.h"
#include "ds_log.h"
#include "board_modem.h"
#include "fake_clock.h"
#include "glink.h"
#include "host_http.h"
#include "hx_module.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_os.h"
#include "net_test_env.h"
#include "netmgr_exec.h"
#include "nexo_fw.h"
#include "rmnet_bam.h"
#include "smsm.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "txm_module.h"
#include "xport_smem.h"
#include "zubo_dss.h"
#include "zubo_httpc.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

std::mutex g_m;
std::vector<std::string> g_lines;
void tap(const char *line) {
  std::lock_guard<std::mutex> l(g_m);
  g_lines.emplace_back(line);
}

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

void step_aside() {
  UINT old = 0;
  TX_THREAD *self = tx_thread_identify();
  tx_thread_priority_change(self, TX_MAX_PRIORITIES - 2, &old);
  tx_thread_relinquish();
  tx_thread_priority_change(self, old, &old);
}
template <typename Cond>
bool eventually(Cond cond, int seconds = 120) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    step_aside();
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

void run_on_thread(const std::function<void()> &fn, const char *name) {
  static kt::thread t;
  static std::atomic<bool> done;
  done = false;
  t.create(name, 30, [&] {
    fn();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }, 300));
  tx_thread_delete(&t.tcb);
}

void with_call_path(const std::string &scenario, const std::function<void()> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-http-module-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  {
    std::lock_guard<std::mutex> l(g_m);
    g_lines.clear();
  }
  ds_log_tap_set(tap);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc(
      [&] {
        fclk::stand_in();
        // The interrupt controller owns the interrupt entry: the kernel tick
        // comes through it, as in the image, or no timed wait ever ends.
        vekt_timer_task();
        glink_init();
        xport_smem_init();
        ipc_router_init();
        nexo_fw_init();
        bam_drv_reset_state();
        bam_drv_init();
        smsm_init();
        bam_dmux_init();
        net_test::fresh_boot();
        net_stack_use_data_links();
        ASSERT_EQ(net_stack_init(), 0);
        netmgr_dpm_reset();
        netmgr_exec_reset();
        g_netmgr_ctx.initialised = 0;
        run_on_thread([] { netmgr_dss_task(0); }, "netmgr_dss");
        ASSERT_EQ(g_netmgr_ctx.initialised, 1) << ask("netsvc");
        g_netmgr_ctx.random_u32 = [] {
          static uint32_t next = 0x2000;
          return ++next;
        };
        body();
        netmgr_exec_reset();
        g_netmgr_ctx.initialised = 0;
        net_stack_reset();
        net_stack_set_tables(nullptr, 0, nullptr, 0);
        bam_drv_deinit();
        fclk::leave();
      },
      BOARD_CLOCK_REAL);
  board_modem_use_peer(nullptr);
  ds_log_tap_set(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

TEST(HttpModulePeer, AModuleFetchesAPageThroughTheGatewayWithTheHttpCalls) {
  std::vector<UCHAR> img = image("http_app.bin");
  ASSERT_GT(img.size(), 256u);
  const char *tmp = getenv("TMPDIR");
  const std::string www = std::string(tmp && *tmp ? tmp : "/tmp") + "/hx300-http-www-" + std::to_string(getpid());
  std::filesystem::remove_all(www);
  std::filesystem::create_directories(www);
  std::ofstream(www + "/hello.txt") << "hello from the host\n";
  with_call_path("wds.apns internet\n", [&] {
    host_http server;
    ASSERT_TRUE(server.start(www)) << "python3 -m http.server";
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("http"), img.data(), img.size()), TX_SUCCESS);
    mailbox()->param = server.port;
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    hx_mailbox *mb = mailbox();
    ASSERT_TRUE(eventually([] { return mailbox()->state != 0; }, 200))
        << ask("netsvc") << " " << ask("gateway") << " deliveries " << mb->counter << " events " << mb->callbacks
        << " session " << mb->words[2] << " connect " << (int32_t)mb->words[4] << " request "
        << (int32_t)mb->words[5];
    EXPECT_EQ(mb->state, 1u) << "the call came up and the fetch ended before it went down";
    EXPECT_EQ(static_cast<int32_t>(mb->words[1]), 0) << "the call's start";
    EXPECT_NE(mb->words[2], 0u) << "a session";
    EXPECT_EQ(static_cast<int32_t>(mb->words[3]), 0) << "the session's region";
    EXPECT_EQ(static_cast<int32_t>(mb->words[4]), 0) << "the connect through the gateway: " << ask("gateway");
    EXPECT_EQ(static_cast<int32_t>(mb->words[5]), 0) << "the request";
    EXPECT_EQ(static_cast<int32_t>(mb->result), HTTPC_RX_FINISHED);
    EXPECT_EQ(mb->last_data, 200u);
    EXPECT_EQ(mb->words[6], 20u) << "the body's bytes";
    EXPECT_EQ(mb->words[7], 1u) << "the page, its header given once with the first delivery";
    EXPECT_EQ(static_cast<int32_t>(mb->words[8]), 0) << "the free";
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
  });
  std::filesystem::remove_all(www);
}

}  // namespace
