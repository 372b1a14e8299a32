// The executive against the modem peer: the start-up task brings the
// network manager up once DPM's port is open, and a WDS call started
// through the peer goes COMING_UP on the start answer, UP on "connected",
// GOING_DOWN on the stop answer and INITED on "disconnected"; a disconnect
// the modem sends of its own accord brings an up call down too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "call_path_env.h"
#include "ds_log.h"
#include "ds_log_lines.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "netmgr_exec.h"
#include "nexo_fw.h"
#include "tx_api.h"
#include "vekt.h"
#include "xport_smem.h"

namespace {

namespace m = nm_msgs;

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

using cpe::eventually;
using cpe::run_on_thread;
using cpe::step_aside;

void with_peer(const std::string &scenario, const std::function<void()> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-netexec-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  ds_log_lines::clear();
  ds_log_tap_set(ds_log_lines::tap);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    netmgr_forget_boot();
    netmgr_dpm_reset();
    netmgr_exec_reset();
    g_netmgr_ctx.initialised = 0;
    run_on_thread([] { netmgr_dss_task(0); }, "netmgr_dss");
    ASSERT_EQ(g_netmgr_ctx.initialised, 1) << ask("netsvc");
    body();
    netmgr_exec_reset();
    g_netmgr_ctx.initialised = 0;
  });
  board_modem_use_peer(nullptr);
  ds_log_tap_set(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

netmgr_call_params params_for(const char *apn) {
  netmgr_call_params p{};
  p.apn_valid = 1;
  strncpy(p.apn, apn, NETMGR_APN_MAX);
  p.ip_family_pref_valid = 1;
  p.ip_family_pref = 4;
  return p;
}

bool state_is(int32_t want) { return netmgr_exec_state(1, NETMGR_IDX_V4) == want; }

TEST(NetmgrExecPeer, ACallComesUpAndGoesDownThroughTheStateMachine) {
  with_peer("wds.apns internet iot\nwds.mux 2\n", [] {
    EXPECT_EQ(ds_log_lines::count("Net manager executive control module successfully initialized!"), 1u);
    EXPECT_EQ(ds_log_lines::count("Net manager NEXO module successfully initialized!"), 1u);
    // A second start only says so.
    run_on_thread([] { netmgr_dss_task(0); }, "netmgr_dss");
    EXPECT_EQ(ds_log_lines::count("Net manager module is already initialized"), 1u);
    // The executive alone: a bare link record of the test's, no call
    // manager and no interface configuration, so the call's state follows
    // the modem.
    g_netmgr_ctx.call_mgr = nullptr;
    netmgr_exec_set_handlers(nullptr);

    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data1");
    nexo_client_type h = 0;
    run_on_thread([&] { ASSERT_EQ(netmgr_wds_client_init(&link, 1, &h), 0); });
    ASSERT_NE(h, 0u);
    link.wds[NETMGR_IDX_V4] = h;
    static netmgr_store store;
    store = netmgr_store{};
    g_netmgr_ctx.stores[0] = {1, -1, &link, &store};
    uint32_t txn = 0;
    // No BAM-DMUX on this side to answer the modem's open of the data
    // channel: opened from the control socket, the channel is not the
    // gateway's, so "connected" does not wait for that answer.
    ASSERT_EQ(ask("bamdmux open 0"), "OK");
    const netmgr_call_params ok_params = params_for("iot");
    ASSERT_EQ(netmgr_wds_start_nw_if(h, 1, &ok_params, &txn), 0);
    ASSERT_TRUE(eventually([] { return state_is(NETMGR_STATE_UP); })) << netmgr_exec_state(1, NETMGR_IDX_V4);
    EXPECT_EQ(link.call_state[NETMGR_IDX_V4], NETMGR_STATE_UP);
    EXPECT_EQ(ds_log_lines::count("Process command with event name[NETMGR_CALL_CONNECT_CMD] for link_id[1]"), 1u);
    EXPECT_EQ(ds_log_lines::count("Interface bring-up configuration transitioned the link[1] to state[2]"), 1u);
    EXPECT_EQ(netmgr_exec_state(0, NETMGR_IDX_V4), NETMGR_STATE_INITED) << "only link 1's call moved";
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V6), NETMGR_STATE_INITED);

    // A start the modem refuses leaves the call where it was.
    const netmgr_call_params bad = params_for("elsewhere");
    ASSERT_EQ(netmgr_wds_start_nw_if(h, 1, &bad, &txn), 0);
    ASSERT_TRUE(eventually([] { return ds_log_lines::count("Async start response NEXO error[") == 1; }));
    EXPECT_TRUE(state_is(NETMGR_STATE_UP));

    // The stop: its answer takes the call to GOING_DOWN, "disconnected" to INITED.
    nm_wds_start_resp none{};
    ASSERT_EQ(netmgr_wds_stop_nw_if(h, 1, none.pkt_data_handle, &txn), 0);
    ASSERT_TRUE(eventually([] {
      return ds_log_lines::count("Process command with event name[NETMGR_WDS_DISCONNECTED_EV]") == 1 &&
             state_is(NETMGR_STATE_INITED);
    }));
    EXPECT_EQ(ds_log_lines::count("Process command with event name[NETMGR_CALL_DISCONNECT_CMD] for link_id[1] in v4state[2]"),
              1u);
    EXPECT_EQ(ds_log_lines::count("Interface bring-down configuration transitioned the link[1] to state[0]"), 1u);
    EXPECT_EQ(link.call_state[NETMGR_IDX_V4], NETMGR_STATE_INITED);

    // Up again, the start answer waiting while a service operation holds
    // the global lock; then the modem drops the call of its own accord.
    const size_t messages = ds_log_lines::count("Process command with event name[NETMGR_NEXO_MSG_CMD]");
    vekt_pimutex_lock(&g_netmgr_ctx.service_lock);
    // Let go however this ends: the manager's threads and its take-down
    // take the lock too.
    const int32_t started = netmgr_wds_start_nw_if(h, 1, &ok_params, &txn);
    const bool answered = started == 0 && eventually("the start answer", [&] {
      return ds_log_lines::count("Process command with event name[NETMGR_NEXO_MSG_CMD]") > messages;
    });
    if (answered) {
      for (int i = 0; i < 50; ++i) step_aside();
      EXPECT_TRUE(state_is(NETMGR_STATE_INITED)) << "the answer waits for the lock";
    }
    vekt_pimutex_unlock(&g_netmgr_ctx.service_lock);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(eventually([] { return state_is(NETMGR_STATE_UP); }));
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return state_is(NETMGR_STATE_INITED); }));
    EXPECT_EQ(ds_log_lines::count("Interface bring-down configuration transitioned the link[1] to state[0]"), 2u);
    EXPECT_EQ(ds_log_lines::count("failed[-3]!"), 0u) << "every command found its state";
    run_on_thread([&] { EXPECT_EQ(netmgr_wds_client_release(&link, 1, h), 0); });
    g_netmgr_ctx.stores[0] = {0, -1, nullptr, nullptr};
  });
}

}  // namespace
