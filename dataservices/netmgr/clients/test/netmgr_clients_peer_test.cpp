// The network manager's message clients against the modem peer's WDS, NIPD,
// DFS, WDA and DPM services over the router: asynchronous answers and
// indications arriving as commands on the command worker, the synchronous
// requests and their failures as the scenario sets them, DPM's start-up
// waiting for the service, and the peer killed and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "ds_cmdq.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "modem_client.h"
#include "modem_wait.h"
#include "mproc_test_env.h"
#include "netmgr_clients.h"
#include "nexo_fw.h"
#include "tx_api.h"
#include "xport_smem.h"

namespace {

namespace m = nm_msgs;

// The running test's scratch directory. with_peer sets it, and ask builds the socket path from it,
// so ask is of use only inside with_peer.
std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

using modem_wait::eventually;

// A call that waits for the modem, on a thread of its own.
struct call {
  kt::thread t;
  std::atomic<bool> done{false};
};
// Runs fn on a kernel thread and returns when it has finished, so fn may capture the caller's
// locals by reference. A failed ASSERT inside fn ends fn alone; the caller's next lines still run.
void run_on_thread(const std::function<void()> &fn) {
  // One object shared by every use, so calls must not overlap or nest: a second create would reuse
  // a thread block that is still running.
  static call c;
  // Still true from the previous use; without this the wait below would end before the new fn had
  // run.
  c.done = false;
  c.t.create("caller", 30, [&] {
    fn();
    c.done = true;
  });
  // Waited for even behind a failed check (fn's own among them): fn runs
  // on in the caller's frame until it returns.
  ASSERT_TRUE(eventually("the caller to return", [&] { return c.done.load(); }, 120, hx::after_failure::wait));
  tx_thread_delete(&c.t.tcb);
}

// The commands the worker ran, as the executive would see them.
struct seen_cmd {
  uint32_t kind, msg_id;
  // Filled in for asynchronous answers; it stays 0 for indications and downlink data, where it
  // says nothing about success.
  int32_t result;
  std::vector<uint8_t> data;
  vekt_thread_t thread;
};
// Guards g_cmds, which the command worker appends to while the test's thread counts and reads.
std::mutex g_m;
std::vector<seen_cmd> g_cmds;
// Copies the payload bytes into the record, so the checks made later do not depend on how long the
// command's own data lives.
void handler(const netmgr_nexo_msg_cmd *c) {
  std::lock_guard<std::mutex> l(g_m);
  seen_cmd s{c->kind, c->msg_id, 0, {}, vekt_thread_get_id()};
  const auto *b = static_cast<const uint8_t *>(c->data);
  s.data.assign(b, b + c->data_len);
  // Whatever the message, the result is read through the nm_std_resp layout, so this relies on
  // each answer type starting with those fields, nm_wds_start_resp among them.
  if (c->kind == NETMGR_NEXO_KIND_ASYNC_RESP) s.result = static_cast<const nm_std_resp *>(c->data)->result;
  EXPECT_EQ(c->type, NETMGR_NEXO_MSG_CMD);
  g_cmds.push_back(s);
}
size_t cmd_count() {
  std::lock_guard<std::mutex> l(g_m);
  return g_cmds.size();
}
// Returns a copy taken under the lock. at() throws for an index not yet recorded, so the tests
// first wait until cmd_count is above the index they read.
seen_cmd cmd_at(size_t i) {
  std::lock_guard<std::mutex> l(g_m);
  return g_cmds.at(i);
}

// How many instances of the service the router knows of. A failed lookup counts as 0, and the
// total is returned rather than the number of entries that fit in info.
uint32_t services(const nexo_idl_service_object *svc) {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  if (nexo_client_get_service_list(svc, info, &n, &total) != 0) return 0;
  return total;
}

ds_cmdq_info_t g_queue;

// Runs body against a peer started with this scenario. The scenario file has to be written before
// the peer starts, and the directory carries the process id so that test processes running at once
// do not share one.
void with_peer(const std::string &scenario, const std::function<void()> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-netmgr-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  {
    std::lock_guard<std::mutex> l(g_m);
    // The list is global and outlives a test; stale entries would shift the indexes that cmd_at is
    // called with.
    g_cmds.clear();
  }
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    // These two drop what an earlier test in the same process left behind, such as the DPM
    // module's note that its ports are open.
    netmgr_clients_forget_boot();
    netmgr_dpm_reset();
    ASSERT_EQ(ds_cmdq_init(&g_queue, 100, 20, "netmgr_cmdq"), 0);
    // The queue is attached after it has been initialised and detached before it is torn down
    // below, so the clients do not hold a queue that is gone.
    netmgr_clients_set_queue(&g_queue, handler);
    // The clients need their services in place before body runs. DPM is left out on purpose of
    // this wait, since a scenario with "dpm.up 0" keeps it down and would never get past here.
    ASSERT_TRUE(eventually([] { return services(&m::kWds) == 1 && services(&m::kNipd) == 1; })) << ask("netsvc");
    // A failed ASSERT in body returns from body alone, so the detaching and clean-up after it
    // still run.
    body();
    netmgr_clients_set_queue(nullptr, nullptr);
    ds_cmdq_deinit(&g_queue);
  });
  board_modem_use_peer(nullptr);
  // Leaves the directory before deleting it, so the process is not left with a removed working
  // directory for the next test.
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

// The zeroed structure leaves every other optional field marked absent; just the APN and the
// address family, 4, are given.
netmgr_call_params params_for(const char *apn) {
  netmgr_call_params p{};
  p.apn_valid = 1;
  strncpy(p.apn, apn, NETMGR_APN_MAX);
  p.ip_family_pref_valid = 1;
  p.ip_family_pref = 4;
  return p;
}

TEST(NetmgrClientsPeer, WdsStartAnswersAsACommandOnTheWorkerAndItsIndicationFollows) {
  with_peer("wds.apns internet iot\n", [] {
    static netmgr_link_info link;
    // The static object keeps its values if the test is repeated in one process, so it is assigned
    // afresh.
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data0");
    nexo_client_type h = 0;
    run_on_thread([&] { ASSERT_EQ(netmgr_wds_client_init(&link, 0, &h), 0); });
    ASSERT_NE(h, 0u);
    const vekt_thread_t caller = vekt_thread_get_id();
    // A marker value: the check after the start shows that the call wrote a transaction number
    // over it.
    uint32_t txn = 99;
    // No BAM-DMUX on this side to answer the modem's open of the data
    // channel: opened from the control socket, the channel is not the
    // gateway's, so "connected" does not wait for that answer.
    ASSERT_EQ(ask("bamdmux open 0"), "OK");
    const netmgr_call_params ok_params = params_for("iot");
    // Passing a txn pointer makes the request asynchronous: 0 here says that it was sent, and the
    // modem's verdict comes later as a command.
    ASSERT_EQ(netmgr_wds_start_nw_if(h, 0, &ok_params, &txn), 0);
    EXPECT_NE(txn, 99u);
    // The answer, then the "connected" indication, each a command run by the worker.
    ASSERT_TRUE(eventually([] { return cmd_count() >= 2; })) << ask("netsvc");
    const seen_cmd answer = cmd_at(0), ind = cmd_at(1);
    EXPECT_EQ(answer.kind, NETMGR_NEXO_KIND_ASYNC_RESP);
    EXPECT_EQ(answer.msg_id, NM_WDS_START_NETWORK);
    EXPECT_EQ(answer.result, 0);
    ASSERT_EQ(answer.data.size(), sizeof(nm_wds_start_resp));
    nm_wds_start_resp r;
    // Copied out rather than cast, as a byte vector's storage is not typed as the answer
    // structure.
    memcpy(&r, answer.data.data(), sizeof r);
    EXPECT_EQ(r.pkt_data_handle_valid, 1);
    EXPECT_NE(answer.thread, caller) << "run by the command worker";
    EXPECT_EQ(ind.kind, NETMGR_NEXO_KIND_IND);
    EXPECT_EQ(ind.msg_id, NM_WDS_PKT_SRVC_STATUS_IND);
    ASSERT_EQ(ind.data.size(), sizeof(nm_wds_pkt_srvc_status_ind));
    EXPECT_EQ(ind.data[0], 2) << "connected";
    // An APN the modem does not offer: the answer says so.
    const netmgr_call_params bad = params_for("elsewhere");
    // The send itself succeeds again; the refusal shows up as result 1 in the third command, at
    // index 2.
    ASSERT_EQ(netmgr_wds_start_nw_if(h, 0, &bad, &txn), 0);
    ASSERT_TRUE(eventually([] { return cmd_count() >= 3; }));
    EXPECT_EQ(cmd_at(2).result, 1);
    // An asynchronous stop: its answer, then "disconnected".
    ASSERT_EQ(netmgr_wds_stop_nw_if(h, 0, r.pkt_data_handle, &txn), 0);
    ASSERT_TRUE(eventually([] { return cmd_count() >= 5; }));
    EXPECT_EQ(cmd_at(3).msg_id, NM_WDS_STOP_NETWORK);
    EXPECT_EQ(cmd_at(3).result, 0);
    EXPECT_EQ(cmd_at(4).data[0], 1);
    // A status the modem sends of its own accord reaches the worker too.
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return cmd_count() >= 6; }));
    EXPECT_EQ(cmd_at(5).msg_id, NM_WDS_PKT_SRVC_STATUS_IND);
    run_on_thread([&] { EXPECT_EQ(netmgr_wds_client_release(&link, 0, h), 0); });
  });
}

TEST(NetmgrClientsPeer, SynchronousRequestsSucceedOnlyOnAGoodSendAndResult) {
  // The six statistics are sent packets, received packets, sent bytes, received bytes, then the
  // drops; the last one, 2, is read back below as pkts_dropped_rx.
  with_peer("wds.stats 10 20 1000 2000 1 2\nwds.bearer.ext 0x8004 3 9\n", [] {
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data1");
    run_on_thread([&] {
      nexo_client_type h = 0;
      ASSERT_EQ(netmgr_wds_client_init(&link, 1, &h), 0);
      // The calls through link.clients take the link and not a handle, so the handle has to be
      // stored first. Slot 0 is filled and slot 1 left empty, which is why the same request for
      // index 1 fails.
      link.wds[0] = h;
      link.clients = &netmgr_nexo_link_clients;
      netmgr_data_stats s{};
      ASSERT_EQ(link.clients->get_pkt_stats(&link, 0, 0x3c3, &s), 0);
      EXPECT_EQ(s.pkts_tx, 10u);
      EXPECT_EQ(s.pkts_rx, 20u);
      EXPECT_EQ(s.bytes_tx, 1000u);
      EXPECT_EQ(s.bytes_rx, 2000u);
      EXPECT_EQ(s.pkts_dropped_rx, 2u);
      EXPECT_EQ(link.clients->get_pkt_stats(&link, 1, 0x3c3, &s), -1) << "no IPv6 client";
      EXPECT_EQ(link.clients->reset_pkt_stats(&link, 0), 0);
      int32_t tech = 0;
      uint32_t rat = 0;
      uint64_t so = 0;
      ASSERT_EQ(link.clients->get_ext_bearer_tech(&link, 0, &tech, &rat, &so), 0);
      EXPECT_EQ(tech, 0x8004);
      EXPECT_EQ(rat, 3u);
      EXPECT_EQ(so, 9u);
      // Starts at 7 so that the 0 expected next must have been written by the call.
      uint8_t aborted = 7;
      // Nothing to abort (22): a success without "aborted".
      EXPECT_EQ(netmgr_wds_abort(h, 1, 5, &aborted), 0);
      EXPECT_EQ(aborted, 0);
      EXPECT_EQ(ask("scenario set wds.abort.error 0"), "OK");
      EXPECT_EQ(netmgr_wds_abort(h, 1, 5, &aborted), 0);
      EXPECT_EQ(aborted, 1);
      EXPECT_EQ(ask("scenario set wds.abort.error 3"), "OK");
      EXPECT_EQ(netmgr_wds_abort(h, 1, 5, &aborted), -1);
      // The result word decides, not the send alone.
      EXPECT_EQ(ask("scenario set wds.stats.error 15"), "OK");
      EXPECT_EQ(link.clients->get_pkt_stats(&link, 0, 0x3c3, &s), -1);
      // A null txn selects the synchronous form, which returns after the modem has answered and
      // queues no transaction for the caller to match.
      EXPECT_EQ(netmgr_wds_stop_nw_if(h, 1, 0x1000, nullptr), 0) << "a synchronous stop";
      EXPECT_EQ(netmgr_wds_set_data_transfer_status(h, 1, 3), 0);
      EXPECT_EQ(ask("netsvc wds transfer"), "OK 3");
      // Serving-PLMN rate control: absent, present but off, then on.
      nm_splmn_rate_control rc{};
      // The first scenario number is the switch and the second the limit: "0 10" is in the answer
      // yet still gives -1, while "1 10" gives 0 and a limit of 10.
      EXPECT_EQ(netmgr_wds_get_splmn_rate_control(h, 1, &rc), -1) << "not in the answer";
      EXPECT_EQ(ask("scenario set wds.splmn_rc 0 10"), "OK");
      EXPECT_EQ(netmgr_wds_get_splmn_rate_control(h, 1, &rc), -1) << "not enabled";
      EXPECT_EQ(ask("scenario set wds.splmn_rc 1 10"), "OK");
      ASSERT_EQ(netmgr_wds_get_splmn_rate_control(h, 1, &rc), 0);
      EXPECT_EQ(rc.max_messages, 10u);
      nm_apn_rate_control apn{};
      EXPECT_EQ(netmgr_wds_get_apn_rate_control(h, 1, &apn), -1);
      // The same pattern for the APN's own limit: switch 1, rate 20, time unit 2.
      EXPECT_EQ(ask("scenario set wds.apn_rc 1 20 2"), "OK");
      ASSERT_EQ(netmgr_wds_get_apn_rate_control(h, 1, &apn), 0);
      EXPECT_EQ(apn.max_uplink_rate, 20u);
      EXPECT_EQ(apn.time_unit, 2u);
      EXPECT_EQ(netmgr_wds_client_release(&link, 1, h), 0);
      EXPECT_EQ(netmgr_wds_abort(0, 1, 5, &aborted), -1) << "no client";

      // NIPD: capability, binding, uplink, flow control.
      nexo_client_type n = 0;
      ASSERT_EQ(netmgr_nipd_client_init(&link, 1, &n), 0);
      // nipd_send finds its client through the link, so this must be set before the sends below.
      link.nipd = n;
      uint32_t max = 0;
      EXPECT_EQ(netmgr_nipd_get_capability(n, &max), 0);
      EXPECT_EQ(max, 1500u);
      EXPECT_EQ(netmgr_nipd_register_dl(n), 0);
      EXPECT_EQ(netmgr_nipd_bind(n, 2), 0);
      auto *req = static_cast<netmgr_nipd_send_req *>(sys_malloc(sizeof(netmgr_nipd_send_req)));
      ASSERT_NE(req, nullptr);
      memset(req, 0, sizeof *req);
      // Five bytes without the terminating zero; the length alone tells where the payload ends.
      req->length = 5;
      memcpy(req->payload, "hello", 5);
      EXPECT_EQ(link.clients->nipd_send(&link, req), 0);
      EXPECT_EQ(ask("netsvc nipd ul"), "OK 1 hello");
      EXPECT_EQ(ask("scenario set nipd.flow suspended"), "OK");
      // A suspended flow has its own code, -2, so that a caller can tell it from a plain failure.
      // The same request is sent twice and then freed here: sending does not take ownership of it.
      EXPECT_EQ(link.clients->nipd_send(&link, req), -2) << "error 44: flow suspended";
      sys_free(req);
      EXPECT_EQ(netmgr_nipd_client_release(n), 0);

      // DFS and WDA.
      nexo_client_type d = 0;
      ASSERT_EQ(netmgr_dfs_client_init(&link, 1, &d), 0);
      EXPECT_EQ(netmgr_dfs_bind(d, 2, 6), 0);
      // The last argument is the address family: 6 was accepted just before, and 5 is neither 4
      // nor 6.
      EXPECT_EQ(netmgr_dfs_bind(d, 2, 5), -1);
      EXPECT_EQ(netmgr_dfs_client_release(d), 0);
      nm_wda_format f{};
      ASSERT_EQ(netmgr_wda_get_data_format("rmnet_data1", &f), 0);
      EXPECT_EQ(f.dl_max_size, 32768u);
      // Starts from the format the modem reported and changes one field, so a refusal can be put
      // down to the scenario and not to some other odd value.
      nm_wda_format want = f, counter{};
      want.dl_max_size = 4096;
      EXPECT_EQ(netmgr_wda_set_data_format("rmnet_data1", &want, &counter), 0);
      EXPECT_EQ(ask("scenario set wda.reject 1"), "OK");
      EXPECT_EQ(netmgr_wda_set_data_format("rmnet_data1", &want, &counter), -1);
      // On a refusal the call returns -1 but still fills in counter, so the caller can see 32768
      // offered against the 4096 it asked for.
      EXPECT_EQ(counter.dl_max_size, 32768u) << "the modem's counter-offer";
    });
  });
}

TEST(NetmgrClientsPeer, NipdDownlinkDataArrivesAsACommand) {
  with_peer("", [] {
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data0");
    nexo_client_type n = 0;
    run_on_thread([&] {
      ASSERT_EQ(netmgr_nipd_client_init(&link, 0, &n), 0);
      // Registering comes before the modem is told to send, as the data below is expected to reach
      // a registered client.
      ASSERT_EQ(netmgr_nipd_register_dl(n), 0);
    });
    ASSERT_EQ(ask("netsvc nipd dl from the modem"), "OK 1");
    // Waits for exactly one command: start-up, client creation and registration must not have
    // queued any of their own.
    ASSERT_TRUE(eventually([] { return cmd_count() == 1; }));
    const seen_cmd c = cmd_at(0);
    EXPECT_EQ(c.kind, NETMGR_NEXO_KIND_NIPD_DL);
    ASSERT_EQ(c.data.size(), sizeof(nm_nipd_data));
    nm_nipd_data d;
    memcpy(&d, c.data.data(), sizeof d);
    // The string is built from the length in the message, not from a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d.data), d.length), "from the modem");
    run_on_thread([&] { EXPECT_EQ(netmgr_nipd_client_release(n), 0); });
  });
}

TEST(NetmgrClientsPeer, DpmStartUpWaitsForTheServiceThenRetriesThePortOpen) {
  // The service starts out absent, and the first two opens are refused once it is there.
  with_peer("dpm.up 0\ndpm.open.fail 2\n", [] {
    // Has its own call object, because run_on_thread would block until start-up returned and its
    // shared object is needed below while this thread is still waiting.
    static call c;
    // Starts at 1, which netmgr_dpm_init does not return, so a 0 seen later comes from the call.
    static std::atomic<int> rc{1};
    rc = 1;
    c.done = false;
    c.t.create("netmgr_dpm", 30, [] {
      rc = netmgr_dpm_init();
      c.done = true;
    });
    // The other services answer; DPM is not there, and start-up waits.
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data0");
    run_on_thread([&] {
      nm_wda_format f{};
      // A full exchange with another service gives start-up time to get going, which makes the
      // check that it has not finished mean more than one made at once.
      ASSERT_EQ(netmgr_wda_get_data_format("rmnet_data0", &f), 0);
    });
    EXPECT_FALSE(c.done.load());
    // Compares the end of the report: "dpm down" is 8 characters long, and the later "dpm 3" and
    // "dpm 4" are 5.
    EXPECT_EQ(ask("netsvc").substr(ask("netsvc").size() - 8), "dpm down");
    ASSERT_EQ(ask("scenario set dpm.up 1"), "OK");
    ASSERT_TRUE(eventually([] { return c.done.load(); })) << ask("netsvc");
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(ask("netsvc").substr(ask("netsvc").size() - 5), "dpm 3") << "two refused opens, then the third";
    tx_thread_delete(&c.t.tcb);
    // Again with the service up from the start: no wait, and the open
    // ports' close (not supported) counts as done before the new open.
    run_on_thread([] { EXPECT_EQ(netmgr_dpm_init(), 0); });
    EXPECT_EQ(ask("netsvc").substr(ask("netsvc").size() - 5), "dpm 4");
  });
}

// A UDP filter (protocol 17) for one destination port, with the full prefix length of its family:
// 32 bits for version 4, 128 otherwise.
netmgr_filter filter_of(uint8_t version, uint16_t dst_port) {
  netmgr_filter f{};
  f.ip_version = version;
  f.protocol = 17;
  f.dst_port = dst_port;
  f.dst_prefix_len = version == 4 ? 32 : 128;
  return f;
}

// The requests the network manager seldom makes, each through the modem's
// answer: filters a DFS client adds and removes (its own only, of its
// bound family only, the modem's refusal carried back entry by entry),
// the event report, the call's saved IPv6 address, the non-IP binding's
// counters, the in-band flow control and the uplink aggregation limits.
TEST(NetmgrClientsPeer, FilterEventReportAddressStatisticsAndLinkSettingRequests) {
  with_peer("", [] {
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data0");
    run_on_thread([&] {
      // Two clients bound to different families, so that the tests can offer one client the
      // other's filter and handle.
      nexo_client_type d4 = 0, d6 = 0;
      ASSERT_EQ(netmgr_dfs_client_init(&link, 0, &d4), 0);
      ASSERT_EQ(netmgr_dfs_client_init(&link, 0, &d6), 0);
      ASSERT_EQ(netmgr_dfs_bind(d4, 1, 4), 0);
      ASSERT_EQ(netmgr_dfs_bind(d6, 1, 6), 0);
      auto *req = static_cast<netmgr_filter_req *>(sys_malloc(sizeof(netmgr_filter_req)));
      auto *rsp = static_cast<netmgr_filter_rsp *>(sys_malloc(sizeof(netmgr_filter_rsp)));
      ASSERT_TRUE(req && rsp);
      memset(req, 0, sizeof *req);
      req->list_valid = 1;
      req->count = 3;
      req->filters[0] = filter_of(4, 5683);
      req->filters[1] = filter_of(6, 5684);  // not this client's family
      req->filters[2] = filter_of(4, 53);
      // A partly refused list still returns 0. Filters 0 and 2 are taken, giving two handles, and
      // filter 1 gives the single error. Handles are packed, so handles[1] does not belong to
      // filters[1]; errors carry filter_index to make the link.
      ASSERT_EQ(netmgr_dfs_add_filters(d4, 0, req, rsp), 0);
      ASSERT_EQ(rsp->handle_count, 2u);
      EXPECT_EQ(rsp->handles_valid, 1);
      ASSERT_EQ(rsp->error_count, 1u);
      EXPECT_EQ(rsp->errors[0].filter_index, 1u) << "the refused filter is named";
      const uint32_t h1 = rsp->handles[0], h2 = rsp->handles[1];
      EXPECT_NE(h1, h2);
      EXPECT_EQ(ask("netsvc dfs"), "OK 2 " + std::to_string(h1) + "/4 " + std::to_string(h2) + "/4");
      // Refused whole: the failure, with the modem's error for the filter.
      EXPECT_EQ(ask("scenario set dfs.add.error 77"), "OK");
      req->count = 1;
      // A version 6 filter suits d6, so the refusal comes from the scenario's error 77 and not
      // from the family.
      req->filters[0] = filter_of(6, 1);
      EXPECT_EQ(netmgr_dfs_add_filters(d6, 0, req, rsp), -1);
      // The response block is reused from the call before, so 0 also shows that the two old
      // handles were not left in it.
      EXPECT_EQ(rsp->handle_count, 0u);
      ASSERT_EQ(rsp->error_count, 1u);
      EXPECT_EQ(rsp->errors[0].error, 77u);
      EXPECT_EQ(ask("scenario set dfs.add.error 0"), "OK");
      req->count = NETMGR_FILTERS_MAX + 1;
      EXPECT_EQ(netmgr_dfs_add_filters(d4, 0, req, rsp), -1) << "more filters than a request holds";
      // Removal: another client's handle is refused and leaves the filter.
      netmgr_filter_remove_req rm{};
      rm.count = 1;
      rm.handles[0] = h1;
      // Handle h1 was given to d4. The refusal to d6 leaves the filter in place, as d4's removal
      // right after succeeds; a second removal by d4 then finds nothing.
      EXPECT_EQ(netmgr_dfs_remove_filters(d6, 0, &rm), -1);
      EXPECT_EQ(netmgr_dfs_remove_filters(d4, 0, &rm), 0);
      EXPECT_EQ(netmgr_dfs_remove_filters(d4, 0, &rm), -1) << "already gone";
      EXPECT_EQ(ask("netsvc dfs"), "OK 1 " + std::to_string(h2) + "/4");
      EXPECT_EQ(netmgr_dfs_remove_filters(0, 0, &rm), -1) << "no client";
      sys_free(req);
      sys_free(rsp);
      EXPECT_EQ(netmgr_dfs_client_release(d4), 0);
      EXPECT_EQ(netmgr_dfs_client_release(d6), 0);

      nexo_client_type w = 0;
      ASSERT_EQ(netmgr_wds_client_init(&link, 0, &w), 0);
      nm_wds_event_report_req er{};
      er.stats_valid = 1;
      er.stats = {10, 0x3c3};
      er.bearer_valid = 1;
      er.bearer = 1;
      EXPECT_EQ(netmgr_wds_set_event_report(w, 0, &er), 0);
      // The modem prints the mask in decimal: 0x3c3 is 3*256 + 12*16 + 3 = 963.
      EXPECT_EQ(ask("netsvc wds events"), "OK 1 10 963 1");
      EXPECT_EQ(ask("scenario set wds.report.error 3"), "OK");
      EXPECT_EQ(netmgr_wds_set_event_report(w, 0, &er), -1);
      EXPECT_EQ(ask("netsvc wds events"), "OK 1 10 963 1") << "a refused report is not taken";
      nm_ipv6_addr a{};
      EXPECT_EQ(netmgr_wds_get_ext_ipv6_addr(w, 0, &a), -1) << "no saved address";
      EXPECT_EQ(ask("scenario set wds.ipv6.ext fd00:1::5/56 fd00:1::6/64"), "OK");
      // Of the two addresses the first is returned, fd00:1::5/56, hence prefix 56, first byte 0xfd
      // and last byte 5.
      ASSERT_EQ(netmgr_wds_get_ext_ipv6_addr(w, 0, &a), 0);
      EXPECT_EQ(a.prefix_len, 56) << "the first of the modem's addresses";
      EXPECT_EQ(a.addr[0], 0xfd);
      EXPECT_EQ(a.addr[15], 5);
      EXPECT_EQ(netmgr_wds_client_release(&link, 0, w), 0);

      nexo_client_type n = 0;
      ASSERT_EQ(netmgr_nipd_client_init(&link, 0, &n), 0);
      auto *up = static_cast<netmgr_nipd_send_req *>(sys_malloc(sizeof(netmgr_nipd_send_req)));
      ASSERT_NE(up, nullptr);
      memset(up, 0, sizeof *up);
      up->length = 7;
      memcpy(up->payload, "payload", 7);
      ASSERT_EQ(netmgr_nipd_send_ul(n, up), 0);
      EXPECT_EQ(ask("scenario set nipd.flow suspended"), "OK");
      EXPECT_EQ(netmgr_nipd_send_ul(n, up), -2);
      sys_free(up);
      nm_nipd_binding_stats st{};
      ASSERT_EQ(netmgr_nipd_get_binding_stats(n, &st), 0);
      // One send of 7 bytes went through, and the one refused while suspended is counted as
      // dropped, adding neither to the packets nor to the bytes.
      EXPECT_EQ(st.ul_pkts, 1u);
      EXPECT_EQ(st.ul_bytes, 7u);
      EXPECT_EQ(st.ul_dropped, 1u) << "the refused send";
      EXPECT_EQ(netmgr_nipd_get_binding_stats(n, nullptr), -1);
      EXPECT_EQ(netmgr_nipd_client_release(n), 0);

      EXPECT_EQ(netmgr_wda_set_wendel_settings("rmnet_data0", 1), 0);
      EXPECT_EQ(ask("netsvc wda wendel"), "OK 1");
      EXPECT_EQ(ask("scenario set wda.wendel.error 5"), "OK");
      EXPECT_EQ(netmgr_wda_set_wendel_settings("rmnet_data0", 0), -1);
      // The refused 0 must not have replaced the earlier setting of 1.
      EXPECT_EQ(ask("netsvc wda wendel"), "OK 1");
      EXPECT_EQ(netmgr_wda_set_wendel_settings("eth0", 0), -1) << "no such data port";
      uint32_t dgrams = 0, size = 0;
      // An answer without the limits is a failure, not a success with zeros; once the scenario
      // supplies them, both values come from one request.
      EXPECT_EQ(netmgr_wda_get_ul_aggr_limits("rmnet_data0", &dgrams, &size), -1) << "no limits in the answer";
      EXPECT_EQ(ask("scenario set wda.ul_limits 16 8192"), "OK");
      ASSERT_EQ(netmgr_wda_get_ul_aggr_limits("rmnet_data0", &dgrams, &size), 0);
      EXPECT_EQ(dgrams, 16u);
      EXPECT_EQ(size, 8192u);
    });
  });
}

TEST(NetmgrClientsPeer, AKilledPeerIsSeenByEveryClientAndEachReconnects) {
  // The hold keeps the modem from answering a start, so a request can still be open when the peer
  // is killed.
  with_peer("wds.start.hold 1\n", [] {
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data0");
    nexo_client_type w = 0, n = 0, d = 0;
    run_on_thread([&] {
      ASSERT_EQ(netmgr_wds_client_init(&link, 0, &w), 0);
      ASSERT_EQ(netmgr_nipd_client_init(&link, 0, &n), 0);
      ASSERT_EQ(netmgr_dfs_client_init(&link, 0, &d), 0);
    });
    // A start the network never answers is pending when the modem goes.
    uint32_t txn = 0;
    const netmgr_call_params p = params_for("internet");
    ASSERT_EQ(netmgr_wds_start_nw_if(w, 0, &p, &txn), 0);
    // rfind from position 0 tests just the beginning of the report, so the services listed after
    // it may read as they like.
    ASSERT_TRUE(eventually([] { return ask("netsvc").rfind("OK wds 2 ", 0) == 0; })) << ask("netsvc");
    const int first = board_modem_peer_pid();
    // Must stop the test before the kill: to kill(), a pid of 0 means the caller's own process
    // group, which would take the test down.
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually([] { return services(&m::kWds) == 0 && services(&m::kNipd) == 0; }));
    // Its answer comes as a failure: the framework's, not a modem's success.
    ASSERT_TRUE(eventually([] { return cmd_count() == 1; }));
    EXPECT_EQ(cmd_at(0).kind, NETMGR_NEXO_KIND_ASYNC_RESP);
    EXPECT_EQ(cmd_at(0).msg_id, NM_WDS_START_NETWORK);
    EXPECT_EQ(cmd_at(0).result, 1);
    // Both clients see the service gone: their requests fail.
    run_on_thread([&] {
      uint32_t max = 0;
      EXPECT_EQ(netmgr_nipd_get_capability(n, &max), -1);
      netmgr_data_stats s{};
      EXPECT_EQ(netmgr_wds_get_pkt_stats(w, 0, 0x3c3, &s), -1);
      EXPECT_EQ(netmgr_dfs_bind(d, 1, 4), -1);
    });
    // The first start counts as one, so 2 means the peer has been started again. Its services are
    // waited for separately, as they may appear later than the peer itself.
    ASSERT_TRUE(eventually([] { return board_modem_up_count() == 2; }));
    ASSERT_TRUE(eventually([] { return services(&m::kWds) == 1 && services(&m::kNipd) == 1; }));
    run_on_thread([&] {
      // Old handles do not come back to life with the new peer, but releasing them still has to
      // succeed; the same variables are then reused for new clients.
      EXPECT_EQ(netmgr_wds_client_release(&link, 0, w), 0);
      EXPECT_EQ(netmgr_nipd_client_release(n), 0);
      EXPECT_EQ(netmgr_dfs_client_release(d), 0);
      // New clients of the new modem's services answer again.
      ASSERT_EQ(netmgr_wds_client_init(&link, 0, &w), 0);
      ASSERT_EQ(netmgr_nipd_client_init(&link, 0, &n), 0);
      uint32_t max = 0;
      EXPECT_EQ(netmgr_nipd_get_capability(n, &max), 0);
      netmgr_data_stats s{};
      EXPECT_EQ(netmgr_wds_get_pkt_stats(w, 0, 0x3c3, &s), 0);
      ASSERT_EQ(netmgr_dfs_client_init(&link, 0, &d), 0);
      // A binding belonged to the old modem's client, so the new one has to be bound again.
      EXPECT_EQ(netmgr_dfs_bind(d, 1, 4), 0);
      nm_wda_format f{};
      EXPECT_EQ(netmgr_wda_get_data_format("rmnet_data0", &f), 0);
      EXPECT_EQ(netmgr_wds_client_release(&link, 0, w), 0);
      EXPECT_EQ(netmgr_nipd_client_release(n), 0);
      EXPECT_EQ(netmgr_dfs_client_release(d), 0);
    });
  });
}

}  // namespace
