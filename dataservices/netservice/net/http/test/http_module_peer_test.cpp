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

#include "call_path_env.h"
#include "bam.h"
#include "bam_dmux.h"
#include "bam_internal.h"
#include "ds_log.h"
#include "ds_log_lines.h"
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

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;
using cpe::step_aside;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

void with_call_path(const std::string &scenario, const std::function<void()> &body) {
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-http-module-", scenario, ds_log_lines::tap, 0x2000}, body);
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
