// A loaded application's data call end to end: the sample module dss_app in
// the ARM emulator makes a handle, starts a call through the kernel calls,
// gets the call's events on its callback thread with their payload in its
// own memory, talks TCP to a server on the host's loopback through the
// modem's gateway, stops the call and is told it went down.
#include <gtest/gtest.h>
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
#include "ds_log_lines.h"
#include "board_modem.h"
#include "call_path_env.h"
#include "fake_clock.h"
#include "glink.h"
#include "host_echo.h"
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
#include "tx_api.h"
#include "txm_module.h"
#include "xport_smem.h"
#include "zubo_dss.h"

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
  cpe::with_call_path({"hx300-dss-module-", scenario, ds_log_lines::tap, 0x2000}, body);
}

// tcp_port 0: the call and its events only; else TCP to a server of the
// host's loopback too.
void module_call(uint16_t tcp_port) {
  std::vector<UCHAR> img = image("dss_app.bin");
  ASSERT_GT(img.size(), 256u);
  with_call_path("wds.apns internet\n", [&] {
    host_echo_ptr server;
    if (tcp_port) {
      server = host_echo_start();
      ASSERT_NE(server, nullptr);
      tcp_port = host_echo_port(server.get());
    }
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("dss"), img.data(), img.size()), TX_SUCCESS);
    mailbox()->param = tcp_port;
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    // The module's own waits are bounded; the test waits for its end.
    hx_mailbox *mb = mailbox();
    ASSERT_TRUE(eventually([] { return mailbox()->state != 0; }, 200))
        << ask("netsvc") << " " << ask("gateway") << " events " << mb->counter << " calls " << mb->callbacks
        << " echoed " << host_echo_count(server.get()) << " start " << (int32_t)mb->words[3];
    EXPECT_EQ(mb->state, 1u) << "the call came up";
    EXPECT_NE(mb->words[0], 0u) << "a handle";
    EXPECT_EQ(static_cast<int32_t>(mb->words[1]), 0) << "the region";
    EXPECT_EQ(static_cast<int32_t>(mb->words[2]), 0) << "the parameters";
    EXPECT_EQ(static_cast<int32_t>(mb->words[3]), 0) << "the start";
    if (tcp_port) {
      EXPECT_EQ(mb->words[4], 1u) << "the line came back through the gateway: " << ask("gateway");
    }
    EXPECT_EQ(mb->words[5], 1u) << "the device name";
    EXPECT_EQ(static_cast<int32_t>(mb->words[6]), -2) << "an out-value outside the module's memory";
    EXPECT_EQ(static_cast<int32_t>(mb->words[7]), 0) << "the stop";
    EXPECT_EQ(static_cast<int32_t>(mb->words[8]), 0) << "the release";
    EXPECT_EQ(mb->counter, (1u << DSS_EVT_NET_IS_CONN) | (1u << DSS_EVT_NET_NEWADDR) | (1u << DSS_EVT_NET_NO_NET));
    EXPECT_EQ(mb->callbacks, 3u) << "each event its own call, the two families' none folded into the other";
    EXPECT_EQ(mb->last_data, (uint32_t)DSS_EVT_NET_NO_NET);
    EXPECT_EQ(ds_log_lines::count("did not answer"), 0u) << "each event went on at the module's answer, not a time-out";
    EXPECT_EQ(mb->result, 1u) << "each payload the registered region's pair, with the handle and user data";
    if (tcp_port) {
      EXPECT_GT(host_echo_count(server.get()), 0u);
    }
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
  });
}

TEST(DssModulePeer, AModuleStartsACallAndGetsEachOfItsEventsInItsOwnMemory) { module_call(0); }
TEST(DssModulePeer, AModulesCallCarriesTcpToTheHostsLoopbackThroughTheGateway) { module_call(1); }

// A module's calls on its call that is up: the transfer status out of range
// refused, in range taken by the modem; its two filters taken, each by its
// family's client, and one removed; a response outside its memory and a
// removal longer than a request holds refused before the network manager.
TEST(DssModulePeer, AModuleSetsTheTransferStatusAndAddsAndRemovesFiltersOfItsCall) {
  std::vector<UCHAR> img = image("dss_query_app.bin");
  ASSERT_GT(img.size(), 256u);
  with_call_path("wds.apns internet\n", [&] {
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("dssq"), img.data(), img.size()),
              TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    hx_mailbox *mb = mailbox();
    ASSERT_TRUE(eventually([] { return mailbox()->state != 0; }, 200)) << ask("netsvc") << " events " << mb->counter;
    EXPECT_EQ(mb->state, 1u) << "the call came up";
    EXPECT_NE(mb->words[0], 0u);
    EXPECT_EQ(static_cast<int32_t>(mb->words[1]), -2) << "status 3";
    EXPECT_EQ(static_cast<int32_t>(mb->words[2]), 0) << "status 1";
    EXPECT_EQ(static_cast<int32_t>(mb->words[3]), 0) << "the filters' add";
    EXPECT_EQ(mb->words[4], 2u) << "both filters taken";
    EXPECT_EQ(static_cast<int32_t>(mb->words[5]), 0) << "the removal";
    EXPECT_EQ(static_cast<int32_t>(mb->words[6]), -2) << "a response outside the module";
    EXPECT_EQ(static_cast<int32_t>(mb->words[7]), -2) << "256 handles";
    EXPECT_EQ(static_cast<int32_t>(mb->words[8]), 0) << "the stop";
    EXPECT_EQ(static_cast<int32_t>(mb->result), 0) << "the release";
    EXPECT_EQ(ask("netsvc wds transfer"), "OK 1");
    const std::string held = ask("netsvc dfs");
    EXPECT_EQ(held.substr(0, 5), "OK 1 ") << held;
    EXPECT_EQ(held.substr(held.size() - 2), "/6") << "the IPv4 filter removed, the IPv6 one left: " << held;
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
  });
}

}  // namespace
