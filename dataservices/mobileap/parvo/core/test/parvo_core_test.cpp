// The manager's task and client plumbing without a modem: the dispatcher
// runs what was queued in order and refuses ids out of range, commands
// from two threads are all run, the client table holds five, and requests
// that need an enabled access point or a value in range are answered with
// their refusal.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ds_log.h"
#include "ds_log_lines.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "test_fs.h"

// The host side's DHCP range needs the IP stack's server; here it always
// succeeds.
extern "C" int __wrap_parvo_set_dhcp_address_range(void) { return 0; }

namespace {

struct msg {
  uint32_t id;
  uint8_t client;
  uint32_t result, error;
  uint8_t valid, value;
};
std::vector<msg> g_msgs;  // the firmware's threads run one at a time

void on_msg(uint32_t id, void *record, uint8_t client) {
  msg m{id, client, 0, 0, 0, 0};
  if (id == PARVO_MSG_GET_AUTOCONNECT_RESP || id == PARVO_MSG_GET_ROAMING_RESP) {
    auto *r = static_cast<parvo_get_resp_msg *>(record);
    m = {id, client, r->result, r->error, r->value_valid, r->value};
  } else if (id == PARVO_MSG_BRING_UP_RESP) {
    auto *r = static_cast<parvo_wwan_resp_msg *>(record);
    m = {id, client, r->result, r->error, r->status_valid, (uint8_t)r->status};
  } else {
    auto *r = static_cast<parvo_resp_msg *>(record);
    m = {id, client, r->result, r->error, 0, 0};
  }
  g_msgs.push_back(m);
}

void with_manager(const std::function<void(uint8_t)> &body) {
  ds_log_lines::clear();
  g_msgs.clear();
  ds_log_tap_set(ds_log_lines::tap);
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    parvo_cfg = parvo_cfg_t{};
    parvo_cfg_loaded = 0;
    memset(parvo_client_info, 0, sizeof parvo_client_info);
    parvo_client_state = parvo_client_state_t{};
    ASSERT_EQ(parvo_task_init(), 0);
    vekt_pimutex_init(&parvo_task_state_rec.mutex);
    vekt_signal_init(&parvo_task_state_rec.signal);
    parvo_make_shared_records();
    uint8_t client = 0xFF;
    parvo_client_reg_cb(on_msg, &client);
    ASSERT_EQ(client, 0);
    body(client);
    parvo_process_cmd();
    sys_free(parvo_mgr);
    sys_free(parvo_roaming_allowed);
    sys_free(parvo_client_data);
    sys_free(parvo_client_state.cb_rec);
    parvo_mgr = nullptr;
  });
  ds_log_tap_set(nullptr);
}

void queue(uint8_t id, void *data, uint8_t client) {
  parvo_cmd *cmd = parvo_get_cmd_buffer();
  ASSERT_NE(cmd, nullptr);
  cmd->cmd_id = id;
  cmd->data = data;
  cmd->byte_arg = client;
  parvo_enqueue_cmd(cmd);
  parvo_set_signal();
}

template <typename T>
T *req(const T &value) {
  auto *r = static_cast<T *>(sys_malloc(sizeof(T)));
  *r = value;
  return r;
}

TEST(ParvoCore, CommandsQueuedBeforeTheTaskWakesRunInOneDrainInQueueOrder) {
  with_manager([](uint8_t client) {
    queue(PARVO_MOBILEAP_GET_ROAMING_REQ_EVT, nullptr, client);
    queue(PARVO_MOBILEAP_GET_AUTOCONNECT_REQ_EVT, nullptr, client);
    EXPECT_TRUE(g_msgs.empty()) << "producers only queue";
    parvo_process_cmd();
    ASSERT_EQ(g_msgs.size(), 2u);
    EXPECT_EQ(g_msgs[0].id, (uint32_t)PARVO_MSG_GET_ROAMING_RESP);
    EXPECT_EQ(g_msgs[1].id, (uint32_t)PARVO_MSG_GET_AUTOCONNECT_RESP);
    EXPECT_EQ(g_msgs[1].valid, 1u);
    EXPECT_EQ(g_msgs[1].value, 0u) << "the default file's Autoconnect";
    EXPECT_EQ(queue_cnt(parvo_task_state_rec.cmdq), 0);
  });
}

TEST(ParvoCore, IdsOutOfRangeAreRefusedAndIdsWithoutAHandlerHaveNoEffect) {
  with_manager([](uint8_t client) {
    for (uint8_t id : {0, 44, 255}) queue(id, nullptr, client);
    for (uint8_t id : {2, 3, 24, 30, 36}) queue(id, nullptr, client);
    parvo_process_cmd();
    EXPECT_EQ(ds_log_lines::count("Command ID Range check failed"), 3u);
    EXPECT_TRUE(g_msgs.empty());
    EXPECT_EQ(queue_cnt(parvo_task_state_rec.cmdq), 0) << "every command taken and freed";
  });
}

// Two producers on threads of their own; every command each queued runs,
// in the order that thread queued them.
TEST(ParvoCore, CommandsFromTwoThreadsAreAllRunInEachThreadsOrder) {
  with_manager([](uint8_t) {
    constexpr int kEach = 200;
    kt::thread a, b;
    int done = 0;
    auto producer = [&](uint8_t client) {
      for (int i = 0; i < kEach; i++) {
        queue(i % 2 ? PARVO_MOBILEAP_GET_ROAMING_REQ_EVT : PARVO_MOBILEAP_GET_AUTOCONNECT_REQ_EVT, nullptr, client);
        if (i % 16 == 0) tx_thread_relinquish();
      }
      done++;
    };
    // Client slots 1 and 2 for the two threads.
    uint8_t c1 = 0, c2 = 0;
    parvo_client_reg_cb(on_msg, &c1);
    parvo_client_reg_cb(on_msg, &c2);
    a.create("producer a", 20, [&] { producer(c1); });
    b.create("producer b", 20, [&] { producer(c2); });
    while (done < 2) {
      parvo_process_cmd();
      tx_thread_sleep(1);
    }
    parvo_process_cmd();
    int seen[3] = {0, 0, 0};
    for (const msg &m : g_msgs) {
      ASSERT_TRUE(m.client == c1 || m.client == c2);
      const uint32_t want = seen[m.client] % 2 ? PARVO_MSG_GET_ROAMING_RESP : PARVO_MSG_GET_AUTOCONNECT_RESP;
      EXPECT_EQ(m.id, want) << "in the order its thread queued";
      seen[m.client]++;
    }
    EXPECT_EQ(seen[c1], kEach);
    EXPECT_EQ(seen[c2], kEach);
    tx_thread_delete(&a.tcb);
    tx_thread_delete(&b.tcb);
  });
}

// A producer that runs just after the drain's last look at the queue (a
// data-call event preempting the task there) queues a command the same
// round does not take: the round must leave the task's wake-up set for it.
// The log line of that empty look is where the producer is let in.
int g_empty_looks;
void queue_at_the_drains_end(const char *line) {
  if (strstr(line, "parvo_get_next_cmd: commands left 0") && ++g_empty_looks == 2) {
    parvo_cmd *cmd = parvo_get_cmd_buffer();
    cmd->cmd_id = PARVO_MOBILEAP_GET_AUTOCONNECT_REQ_EVT;
    cmd->data = nullptr;
    cmd->byte_arg = 0;
    parvo_enqueue_cmd(cmd);
    parvo_set_signal();
  }
}

TEST(ParvoCore, ACommandQueuedAsADrainEndsWakesTheTaskAgain) {
  with_manager([](uint8_t client) {
    queue(PARVO_MOBILEAP_GET_ROAMING_REQ_EVT, nullptr, client);
    g_empty_looks = 0;
    ds_log_tap_set(queue_at_the_drains_end);
    parvo_task_run_once();
    ds_log_tap_set(ds_log_lines::tap);
    ASSERT_EQ(g_msgs.size(), 1u);
    ASSERT_EQ(queue_cnt(parvo_task_state_rec.cmdq), 1) << "queued after the drain's last look";
    ASSERT_TRUE(vekt_signal_get(&parvo_task_state_rec.signal) & PARVO_SIG_CMD) << "the task would sleep on it";
    parvo_task_run_once();
    ASSERT_EQ(g_msgs.size(), 2u);
    EXPECT_EQ(g_msgs[1].id, (uint32_t)PARVO_MSG_GET_AUTOCONNECT_RESP);
  });
}

TEST(ParvoCore, TheClientTableHoldsFiveAndAnIndexBeyondItReachesNoOne) {
  with_manager([](uint8_t) {
    uint8_t index = 0xEE;
    for (int i = 1; i < 5; i++) {
      parvo_client_reg_cb(on_msg, &index);
      EXPECT_EQ(index, i);
    }
    index = 0xEE;
    parvo_client_reg_cb(on_msg, &index);
    EXPECT_EQ(index, 0xEE);
    EXPECT_EQ(ds_log_lines::count("MAX PARVO CLIENTS REACHED "), 1u);
    parvo_client_reg_cb(nullptr, &index);
    EXPECT_EQ(ds_log_lines::count("Invalid callback function from client. Please check"), 1u);
    parvo_resp_msg r{};
    parvo_send_msg(PARVO_MSG_DISABLE_RESP, &r, 5);
    EXPECT_EQ(ds_log_lines::count("Unable to find Client Call back!! Please check!!"), 1u);
    EXPECT_TRUE(g_msgs.empty());
  });
}

// Requests of a client whose access point is not enabled, or with values
// out of range, get their refusal and change nothing.
TEST(ParvoCore, RequestsBeforeTheEnableAndOutOfRangeValuesAreRefused) {
  with_manager([](uint8_t client) {
    struct row {
      uint8_t cmd;
      void *request;
      uint32_t resp, result, error;
    } rows[] = {
        {PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT, req(parvo_wwan_req{PARVO_INSTANCE_HANDLE, 1, PARVO_CALL_V4}),
         PARVO_MSG_BRING_UP_RESP, 1, PARVO_CE_INVALID_HANDLE},
        {PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT, req(parvo_wwan_req{0x65433, 0, 0}), PARVO_MSG_BRING_UP_RESP, 1,
         PARVO_CE_INVALID_HANDLE},
        {PARVO_MOBILEAP_TEAR_DOWN_WWAN_REQ_EVT, req(parvo_wwan_req{PARVO_INSTANCE_HANDLE, 1, PARVO_CALL_V6}),
         PARVO_MSG_TEAR_DOWN_RESP, 1, PARVO_CE_INVALID_HANDLE},
        {PARVO_MOBILEAP_DISABLE_REQ_EVT, req(parvo_inst_req{1, 0}), PARVO_MSG_DISABLE_RESP, 1,
         PARVO_CE_INVALID_HANDLE},
        {PARVO_MOBILEAP_DISABLE_REQ_EVT, req(parvo_inst_req{PARVO_INSTANCE_HANDLE, 0}), PARVO_MSG_DISABLE_RESP, 1,
         PARVO_CE_NO_EFFECT},
        {PARVO_MOBILEAP_SET_AUTOCONNECT_REQ_EVT, req(parvo_set_req{PARVO_INSTANCE_HANDLE, 2}),
         PARVO_MSG_SET_AUTOCONNECT_RESP, 1, PARVO_CE_INTERNAL},
        {PARVO_MOBILEAP_SET_AUTOCONNECT_REQ_EVT, req(parvo_set_req{PARVO_INSTANCE_HANDLE, 1}),
         PARVO_MSG_SET_AUTOCONNECT_RESP, 1, 0},
        {PARVO_MOBILEAP_SET_ROAMING_REQ_EVT, req(parvo_set_req{PARVO_INSTANCE_HANDLE, 255}),
         PARVO_MSG_SET_ROAMING_RESP, 1, PARVO_CE_INTERNAL},
        {PARVO_MOBILEAP_SET_ROAMING_REQ_EVT, req(parvo_set_req{7, 1}), PARVO_MSG_SET_ROAMING_RESP, 1,
         PARVO_CE_INVALID_HANDLE},
    };
    const std::string file = tfs::read_file(PARVO_CFG_PATH);
    for (const row &r : rows) queue(r.cmd, r.request, client);
    parvo_process_cmd();
    ASSERT_EQ(g_msgs.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < g_msgs.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(g_msgs[i].id, rows[i].resp);
      EXPECT_EQ(g_msgs[i].result, rows[i].result);
      EXPECT_EQ(g_msgs[i].error, rows[i].error);
    }
    EXPECT_EQ(tfs::read_file(PARVO_CFG_PATH), file) << "no refused switch reached the file";
    EXPECT_EQ(parvo_cfg.autoconnect, 0);
    EXPECT_EQ(parvo_cfg.roaming, 0);
    // A request for a client index outside the table is refused, not
    // marked in a slot beyond it.
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, 9);
    parvo_process_cmd();
    EXPECT_EQ(ds_log_lines::count("Unable to find Client Call back!! Please check!!"), 1u);
    EXPECT_EQ(parvo_mgr->enable_count, 0u);
  });
}

// The DMZ host must lie in the DHCP range, compared as addresses: the range
// here crosses a byte boundary (10.0.0.250 to 10.0.1.10), where comparing
// the network-order words as numbers would refuse 10.0.1.5 and take
// 10.0.0.249. A delete names the host set; both want the enabled instance.
TEST(ParvoCore, TheDmzHostMustLieInTheDhcpRangeAndOnlyTheHostSetIsDeleted) {
  with_manager([](uint8_t client) {
    const auto ip = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
      return (uint32_t)a | (uint32_t)b << 8 | (uint32_t)c << 16 | (uint32_t)d << 24;
    };
    parvo_cfg.start_addr = {2, ip(10, 0, 0, 250)};
    parvo_cfg.end_addr = {2, ip(10, 0, 1, 10)};
    struct row {
      uint8_t cmd;
      uint32_t instance, address;
      uint32_t resp, result, error, dmz_after;
    } rows[] = {
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 1, 5), PARVO_MSG_SET_DMZ_RESP, 1,
         PARVO_CE_INVALID_HANDLE, 0},  // the access point is not enabled yet
        {0xFF, 0, 0, 0, 0, 0, 0},      // (enabled from here on)
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, 7, ip(10, 0, 1, 5), PARVO_MSG_SET_DMZ_RESP, 1, PARVO_CE_INVALID_HANDLE, 0},
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 0, 249), PARVO_MSG_SET_DMZ_RESP, 1,
         PARVO_CE_INTERNAL, 0},
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 1, 11), PARVO_MSG_SET_DMZ_RESP, 1,
         PARVO_CE_INTERNAL, 0},
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 1, 5), PARVO_MSG_SET_DMZ_RESP, 0, 0,
         ip(10, 0, 1, 5)},
        {PARVO_MOBILEAP_SET_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 0, 250), PARVO_MSG_SET_DMZ_RESP, 0, 0,
         ip(10, 0, 0, 250)},
        {PARVO_MOBILEAP_DELETE_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 1, 5), PARVO_MSG_DELETE_DMZ_RESP, 1,
         PARVO_CE_INTERNAL, ip(10, 0, 0, 250)},
        {PARVO_MOBILEAP_DELETE_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, ip(10, 0, 0, 250), PARVO_MSG_DELETE_DMZ_RESP, 0,
         0, 0},
        {PARVO_MOBILEAP_DELETE_DMZIP_REQ_EVT, PARVO_INSTANCE_HANDLE, 0, PARVO_MSG_DELETE_DMZ_RESP, 1,
         PARVO_CE_INTERNAL, 0},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.address);
      if (r.cmd == 0xFF) {
        parvo_mgr->enabled = 1;  // as an enable would leave it
        continue;
      }
      g_msgs.clear();
      queue(r.cmd, req(parvo_inst_req{r.instance, r.address}), client);
      parvo_process_cmd();
      ASSERT_EQ(g_msgs.size(), 1u);
      EXPECT_EQ(g_msgs[0].id, r.resp);
      EXPECT_EQ(g_msgs[0].result, r.result);
      EXPECT_EQ(g_msgs[0].error, r.error);
      EXPECT_EQ(parvo_mgr->dmz_addr, r.dmz_after);
    }
    parvo_mgr->enabled = 0;
  });
}

}  // namespace
