// The executive's call state machine driven through its command thread:
// every state against every input, the bring-up's answer deciding the next
// state, the connected indication of a call already up passed on as a
// reconfiguration, and the commands the executive refuses.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ds_log.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "netmgr_exec.h"
#include "vekt.h"

namespace {

constexpr uint64_t kLongWait = 60000 * VEKT_COUNTS_PER_MS;

vekt_signal_t g_done;
std::vector<int> g_up_reconfig;  // the reconfiguration flag of each bring-up
int32_t g_up_answer = NETMGR_STATE_UP;
int g_downs;

// The sentinel message that marks the commands before it as done.
int on_msg(const netmgr_nexo_msg_cmd *msg) {
  if (msg->msg_id == 0xffff) vekt_signal_set(&g_done, 1);
  return 0;
}
int32_t on_up(netmgr_cmd *, int reconfig) {
  g_up_reconfig.push_back(reconfig);
  return g_up_answer;
}
int32_t on_down(netmgr_cmd *, int clear) {
  EXPECT_EQ(clear, 1) << "the executive's bring-down clears the addresses";
  ++g_downs;
  return NETMGR_STATE_INITED;
}
const netmgr_exec_handlers kHooks = {on_msg, on_up, on_down};

void put(uint8_t type, uint32_t link, uint32_t family) {
  netmgr_cmd *c = netmgr_exec_get_cmd();
  ASSERT_NE(c, nullptr);
  c->type = type;
  c->link_index = (uint8_t)link;
  c->sm_instance = (uint8_t)NETMGR_SM_INSTANCE(link, family);
  ASSERT_EQ(netmgr_exec_put_cmd(c), 0);
}
// Waits until the command thread has run everything posted so far.
void drain() {
  netmgr_cmd *c = netmgr_exec_get_cmd();
  ASSERT_NE(c, nullptr);
  c->type = NETMGR_NEXO_MSG_CMD;
  c->msg_id = 0xffff;
  ASSERT_EQ(netmgr_exec_put_cmd(c), 0);
  uint32_t got = 0;
  ASSERT_EQ(vekt_signal_wait_timed(&g_done, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &got, kLongWait), VEKT_OK);
}

// A handle's store bound to a link record, as the service manager leaves
// it: the call manager's answer processing looks the record up there.
netmgr_store g_stores[NETMGR_MAX_STORES];
void bind_store(int slot, netmgr_link_info *link) {
  g_stores[slot] = netmgr_store{};
  g_netmgr_ctx.stores[slot] = {1, -1, link, &g_stores[slot]};
}
void unbind_stores() {
  for (auto &e : g_netmgr_ctx.stores) e = {0, -1, nullptr, nullptr};
}

template <typename Body>
void with_exec(Body body) {
  kt::run([&] {
    vekt_thread_init();
    ASSERT_EQ(vekt_signal_init(&g_done), VEKT_OK);
    ds_log_lines::clear();
    g_up_reconfig.clear();
    g_up_answer = NETMGR_STATE_UP;
    g_downs = 0;
    ds_log_tap_set(ds_log_lines::tap);
    netmgr_forget_boot();
    netmgr_exec_set_handlers(&kHooks);
    ASSERT_EQ(netmgr_exec_init(), 0);
    body();
    netmgr_exec_reset();
    unbind_stores();
    ds_log_tap_set(nullptr);
    vekt_signal_destroy(&g_done);
  });
}

// The inputs that take a fresh call to each state.
const std::vector<uint8_t> kPathTo[] = {
    {},
    {NETMGR_CALL_CONNECT_CMD},
    {NETMGR_CALL_CONNECT_CMD, NETMGR_WDS_CONNECTED_EV},
    {NETMGR_CALL_CONNECT_CMD, NETMGR_WDS_CONNECTED_EV, NETMGR_CALL_DISCONNECT_CMD},
};
constexpr int R = -1;  // refused by the engine: state unchanged
struct row {
  int32_t from;
  uint8_t input;
  int32_t to;
};
const row kTable[] = {
    {NETMGR_STATE_INITED, NETMGR_CALL_CONNECT_CMD, NETMGR_STATE_COMING_UP},
    {NETMGR_STATE_INITED, NETMGR_NEXO_MSG_CMD, NETMGR_STATE_INITED},
    {NETMGR_STATE_INITED, NETMGR_WDS_CONNECTED_EV, R},
    {NETMGR_STATE_INITED, NETMGR_WDS_DISCONNECTED_EV, R},
    {NETMGR_STATE_INITED, NETMGR_CALL_DISCONNECT_CMD, R},
    {NETMGR_STATE_COMING_UP, NETMGR_CALL_CONNECT_CMD, R},
    {NETMGR_STATE_COMING_UP, NETMGR_NEXO_MSG_CMD, NETMGR_STATE_COMING_UP},
    {NETMGR_STATE_COMING_UP, NETMGR_WDS_CONNECTED_EV, NETMGR_STATE_UP},
    {NETMGR_STATE_COMING_UP, NETMGR_WDS_DISCONNECTED_EV, NETMGR_STATE_INITED},
    {NETMGR_STATE_COMING_UP, NETMGR_CALL_DISCONNECT_CMD, NETMGR_STATE_GOING_DOWN},
    {NETMGR_STATE_UP, NETMGR_CALL_CONNECT_CMD, R},
    {NETMGR_STATE_UP, NETMGR_NEXO_MSG_CMD, NETMGR_STATE_UP},
    {NETMGR_STATE_UP, NETMGR_WDS_CONNECTED_EV, NETMGR_STATE_UP},
    {NETMGR_STATE_UP, NETMGR_WDS_DISCONNECTED_EV, NETMGR_STATE_INITED},
    {NETMGR_STATE_UP, NETMGR_CALL_DISCONNECT_CMD, NETMGR_STATE_GOING_DOWN},
    {NETMGR_STATE_GOING_DOWN, NETMGR_CALL_CONNECT_CMD, R},
    {NETMGR_STATE_GOING_DOWN, NETMGR_NEXO_MSG_CMD, NETMGR_STATE_GOING_DOWN},
    {NETMGR_STATE_GOING_DOWN, NETMGR_WDS_CONNECTED_EV, R},
    {NETMGR_STATE_GOING_DOWN, NETMGR_WDS_DISCONNECTED_EV, NETMGR_STATE_INITED},
    {NETMGR_STATE_GOING_DOWN, NETMGR_CALL_DISCONNECT_CMD, R},
};

TEST(NetmgrExec, EveryStateAgainstEveryInput) {
  with_exec([] {
    // Each case on a call of its own (link 3's IPv6 call is the last
    // instance), so that one case's state cannot leak into the next; a
    // neighbour call stays in INITED throughout.
    for (const row &r : kTable) {
      netmgr_exec_reset();
      netmgr_exec_set_handlers(&kHooks);
      ASSERT_EQ(netmgr_exec_init(), 0);
      for (uint8_t in : kPathTo[r.from]) put(in, 3, NETMGR_IDX_NON_IP);
      drain();
      ASSERT_EQ(netmgr_exec_state(3, NETMGR_IDX_NON_IP), r.from);
      const size_t refused = ds_log_lines::count("failed[-3]!");
      put(r.input, 3, NETMGR_IDX_NON_IP);
      drain();
      const std::string what = std::string(netmgr_exec_cmd_name(r.input)) + " in state " + std::to_string(r.from);
      EXPECT_EQ(netmgr_exec_state(3, NETMGR_IDX_NON_IP), r.to == R ? r.from : r.to) << what;
      EXPECT_EQ(ds_log_lines::count("failed[-3]!") - refused, r.to == R ? 1u : 0u) << what;
      EXPECT_EQ(netmgr_exec_state(3, NETMGR_IDX_V6), NETMGR_STATE_INITED) << what;
      EXPECT_EQ(netmgr_exec_state(2, NETMGR_IDX_NON_IP), NETMGR_STATE_INITED) << what;
    }
  });
}

TEST(NetmgrExec, AFailedBringUpReturnsTheCallToInitedAndTheBringDownAlwaysEndsThere) {
  with_exec([] {
    g_up_answer = NETMGR_STATE_INITED;
    put(NETMGR_CALL_CONNECT_CMD, 1, NETMGR_IDX_V4);
    put(NETMGR_WDS_CONNECTED_EV, 1, NETMGR_IDX_V4);
    drain();
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_INITED);
    EXPECT_EQ(ds_log_lines::count("Interface bring-up configuration transitioned the link[1] to state[0]"), 1u);
    // An answer outside the states is no way to UP either.
    g_up_answer = 7;
    put(NETMGR_CALL_CONNECT_CMD, 1, NETMGR_IDX_V4);
    put(NETMGR_WDS_CONNECTED_EV, 1, NETMGR_IDX_V4);
    drain();
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_INITED);
    g_up_answer = NETMGR_STATE_UP;
    put(NETMGR_CALL_CONNECT_CMD, 1, NETMGR_IDX_V4);
    put(NETMGR_WDS_CONNECTED_EV, 1, NETMGR_IDX_V4);
    put(NETMGR_WDS_DISCONNECTED_EV, 1, NETMGR_IDX_V4);
    drain();
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_INITED);
    EXPECT_EQ(g_downs, 1);
  });
}

TEST(NetmgrExec, AConnectedIndicationForACallAlreadyUpIsAReconfiguration) {
  with_exec([] {
    // The dispatcher's own handling of the packet-service indication.
    netmgr_exec_handlers hooks = kHooks;
    hooks.process_msg = [](const netmgr_nexo_msg_cmd *msg) {
      return msg->msg_id == 0xffff ? on_msg(msg) : netmgr_nexo_process_cmd(msg);
    };
    netmgr_exec_set_handlers(&hooks);
    static netmgr_link_info link;
    link = netmgr_link_info{};
    strcpy(link.name, "rmnet_data2");
    link.wds[0] = 0x41;
    link.wds[1] = 0x61;
    auto indicate = [](nexo_client_type client, uint8_t status) {
      netmgr_cmd *c = netmgr_exec_get_cmd();
      ASSERT_NE(c, nullptr);
      c->type = NETMGR_NEXO_MSG_CMD;
      c->kind = NETMGR_NEXO_KIND_IND;
      c->msg_id = NM_WDS_PKT_SRVC_STATUS_IND;
      c->client = client;
      c->link = &link;
      c->body.pkt_srvc.state.status = status;
      ASSERT_EQ(netmgr_exec_put_cmd(c), 0);
    };
    put(NETMGR_CALL_CONNECT_CMD, 2, NETMGR_IDX_V6);
    drain();
    indicate(0x61, 2);
    drain();  // the indication posts the event behind the sentinel
    drain();
    ASSERT_EQ(netmgr_exec_state(2, NETMGR_IDX_V6), NETMGR_STATE_UP);
    link.call_state[NETMGR_IDX_V6] = NETMGR_STATE_UP;
    indicate(0x61, 2);
    drain();
    drain();
    EXPECT_EQ(g_up_reconfig, (std::vector<int>{0, 1}));
    EXPECT_EQ(ds_log_lines::count("Interface bring-up re-configuration transitioned the link[2] to state[2]"), 1u);
    EXPECT_EQ(netmgr_exec_state(2, NETMGR_IDX_V4), NETMGR_STATE_INITED) << "the other family's call is untouched";
    // A client the link does not know moves nothing.
    indicate(0x99, 1);
    drain();
    drain();
    EXPECT_EQ(netmgr_exec_state(2, NETMGR_IDX_V6), NETMGR_STATE_UP);
    EXPECT_EQ(ds_log_lines::count("Invalid handle in packet status indication for link[2]"), 1u);
    indicate(0x61, 1);
    drain();
    drain();
    EXPECT_EQ(netmgr_exec_state(2, NETMGR_IDX_V6), NETMGR_STATE_INITED);
  });
}

// The modem's answers for one link's non-IP call and the next link's IPv4
// call move two machines, each its own.
TEST(NetmgrExec, EachLinkAndFamilyHasAMachineOfItsOwn) {
  with_exec([] {
    netmgr_exec_handlers hooks = kHooks;
    hooks.process_msg = [](const netmgr_nexo_msg_cmd *msg) {
      return msg->msg_id == 0xffff ? on_msg(msg) : netmgr_nexo_process_cmd(msg);
    };
    netmgr_exec_set_handlers(&hooks);
    static netmgr_link_info non_ip, ip;
    non_ip = netmgr_link_info{};
    ip = netmgr_link_info{};
    strcpy(non_ip.name, "rmnet_data0");
    non_ip.wds[1] = 0x10;
    non_ip.call_flag[NETMGR_IDX_V6] = 1;
    strcpy(ip.name, "rmnet_data1");
    ip.wds[0] = 0x20;
    ip.call_flag[NETMGR_IDX_V4] = 1;
    bind_store(0, &non_ip);
    bind_store(1, &ip);
    auto message = [](netmgr_link_info *link, uint32_t kind, uint32_t id, uint8_t status) {
      netmgr_cmd *c = netmgr_exec_get_cmd();
      ASSERT_NE(c, nullptr);
      c->type = NETMGR_NEXO_MSG_CMD;
      c->kind = (uint8_t)kind;
      c->msg_id = id;
      c->client = link->wds[0] ? link->wds[0] : link->wds[1];
      c->link = link;
      if (kind == NETMGR_NEXO_KIND_IND) c->body.pkt_srvc.state.status = status;
      if (kind == NETMGR_NEXO_KIND_ASYNC_RESP) {
        c->body.start_resp.mux_id_valid = 1;
        c->body.start_resp.mux_id = (uint8_t)(link->name[10] - '0' + 1);
      }
      ASSERT_EQ(netmgr_exec_put_cmd(c), 0);
      drain();
      drain();
    };
    message(&non_ip, NETMGR_NEXO_KIND_ASYNC_RESP, NM_WDS_START_NETWORK, 0);
    message(&ip, NETMGR_NEXO_KIND_ASYNC_RESP, NM_WDS_START_NETWORK, 0);
    EXPECT_EQ(netmgr_exec_state(0, NETMGR_IDX_V6), NETMGR_STATE_COMING_UP);
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_COMING_UP);
    message(&non_ip, NETMGR_NEXO_KIND_IND, NM_WDS_PKT_SRVC_STATUS_IND, 2);
    EXPECT_EQ(netmgr_exec_state(0, NETMGR_IDX_V6), NETMGR_STATE_UP);
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_COMING_UP);
    message(&ip, NETMGR_NEXO_KIND_IND, NM_WDS_PKT_SRVC_STATUS_IND, 1);
    EXPECT_EQ(netmgr_exec_state(1, NETMGR_IDX_V4), NETMGR_STATE_INITED);
    EXPECT_EQ(netmgr_exec_state(0, NETMGR_IDX_V6), NETMGR_STATE_UP);
    EXPECT_EQ(ds_log_lines::count("failed[-3]!"), 0u);
  });
}

// The start answer decides whether the call comes up: a refusal for a call
// the modem already holds with the same APN and family (reason 236) counts
// as a start.
TEST(NetmgrExec, TheStartAnswerTakesTheCallToComingUpOnlyWhenTheModemHoldsIt) {
  struct answer_case {
    int32_t result;
    uint8_t reason_valid;
    uint16_t reason;
    int32_t state;
  };
  const answer_case cases[] = {
      {0, 0, 0, NETMGR_STATE_COMING_UP},
      {1, 1, 236, NETMGR_STATE_COMING_UP},
      {1, 1, 235, NETMGR_STATE_INITED},
      {1, 0, 236, NETMGR_STATE_INITED},
  };
  with_exec([&] {
    netmgr_exec_handlers hooks = kHooks;
    hooks.process_msg = [](const netmgr_nexo_msg_cmd *msg) {
      return msg->msg_id == 0xffff ? on_msg(msg) : netmgr_nexo_process_cmd(msg);
    };
    static netmgr_link_info link;
    for (const answer_case &k : cases) {
      netmgr_exec_reset();
      netmgr_exec_set_handlers(&hooks);
      ASSERT_EQ(netmgr_exec_init(), 0);
      link = netmgr_link_info{};
      strcpy(link.name, "rmnet_data3");
      link.wds[1] = 0x33;
      link.call_flag[NETMGR_IDX_V6] = 1;
      bind_store(0, &link);
      netmgr_cmd *c = netmgr_exec_get_cmd();
      ASSERT_NE(c, nullptr);
      c->type = NETMGR_NEXO_MSG_CMD;
      c->kind = NETMGR_NEXO_KIND_ASYNC_RESP;
      c->msg_id = NM_WDS_START_NETWORK;
      c->client = 0x33;
      c->link = &link;
      c->body.start_resp.resp.result = k.result;
      c->body.start_resp.call_end_reason_valid = k.reason_valid;
      c->body.start_resp.call_end_reason = k.reason;
      c->body.start_resp.mux_id_valid = 1;
      c->body.start_resp.mux_id = 4;
      ASSERT_EQ(netmgr_exec_put_cmd(c), 0);
      drain();
      drain();
      const std::string what = "result " + std::to_string(k.result) + " reason " + std::to_string(k.reason);
      EXPECT_EQ(netmgr_exec_state(3, NETMGR_IDX_V6), k.state) << what;
      EXPECT_EQ(link.call_state[NETMGR_IDX_V6], k.state) << what;
      EXPECT_EQ(netmgr_exec_state(3, NETMGR_IDX_V4), NETMGR_STATE_INITED) << what;
    }
  });
}

TEST(NetmgrExec, RefusedCommandsAreTheCallersToRelease) {
  with_exec([] {
    EXPECT_EQ(netmgr_exec_put_cmd(nullptr), -1);
    netmgr_cmd *c = netmgr_exec_get_cmd();
    ASSERT_NE(c, nullptr);
    c->type = NETMGR_CMD_TYPES;
    EXPECT_EQ(netmgr_exec_put_cmd(c), -1);
    c->type = NETMGR_CALL_CONNECT_CMD;
    c->sm_instance = NETMGR_SM_INSTANCES;
    EXPECT_EQ(netmgr_exec_put_cmd(c), -1);
    EXPECT_EQ(ds_log_lines::count("Invalid params, cmd["), 3u);
    netmgr_exec_release_cmd(c);  // ASan: freed once, here
    // After the queue is gone a command is refused, not lost in it.
    netmgr_exec_reset();
    c = netmgr_exec_get_cmd();
    ASSERT_NE(c, nullptr);
    c->type = NETMGR_CALL_CONNECT_CMD;
    EXPECT_EQ(netmgr_exec_put_cmd(c), -1);
    netmgr_exec_release_cmd(c);
    EXPECT_EQ(netmgr_exec_state(0, NETMGR_IDX_V4), STM2_STATE_DEACTIVATED);
  });
}

}  // namespace
