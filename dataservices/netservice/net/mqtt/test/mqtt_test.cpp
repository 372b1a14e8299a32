// The MQTT client's own parts without a broker: the topic match, the
// persistence file's layout and its checks on read-back, the slot table,
// the task's pace.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "mqttc.h"
#include "net_os.h"
#include "test_fs.h"
#include "tx_api.h"
#include "vekt.h"
#include "zubo_mqtt_internal.h"

namespace {

struct match_case {
  const char *filter, *topic;
  int want;
};

TEST(MqttTopicMatch, FiltersMatchTopicsLevelByLevel) {
  const match_case cases[] = {
      {"a/+/c", "a/b/c", 1}, {"a/+/c", "a/b/d", 0}, {"a/#", "a/b/c", 1}, {"a/b", "a/b/c", 0},
      {"a/#", "a", 1},       {"a/+", "a/b/c", 0},   {"a/+", "a/", 1},    {"a/+", "a", 0},
      {"+", "abc", 1},       {"+/+", "a/b", 1},     {"#", "a/b/c", 1},   {"a/b#", "a/bc", 0},
      {"a/b/c", "a/b", 0},   {"a/b", "a/b", 1},     {"a/b/", "a/b", 0},  {"+/b", "/b", 1},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(mqtt_topic_match(c.filter, strlen(c.filter), c.topic, strlen(c.topic)), c.want)
        << c.filter << " against " << c.topic;
}

void with_fs(const std::function<void()> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    body();
  });
}

void noop_cb(mqtt_conn *, int32_t, const char *, uint32_t, const uint8_t *, uint32_t, int32_t, uint32_t) {}

mqtt_sub_group *group(uint16_t id, const std::vector<std::string> &topics, uint32_t value) {
  auto *g = static_cast<mqtt_sub_group *>(
      net_zalloc(sizeof(mqtt_sub_group) + (topics.size() - 1) * sizeof(mqtt_sub_entry)));
  g->msg_id = id;
  for (const std::string &t : topics) {
    mqtt_sub_entry &e = g->entries[g->count++];
    e.topic = static_cast<char *>(net_zalloc(static_cast<uint32_t>(t.size() + 1)));
    memcpy(e.topic, t.data(), t.size());
    e.topic_len = static_cast<uint32_t>(t.size());
    e.qos = 1;
    e.granted = 1;
    e.cbs[0] = mqtt_sub_cb{value, noop_cb, MQTT_CB_ACTIVE};
    e.cb_count = 1;
  }
  return g;
}

std::string file_bytes() { return tfs::read_file(MQTT_PERSIST_PATH); }

uint32_t be32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

TEST(MqttPersist, RecordsAreFoundByClientIdentifierInTheirLayout) {
  with_fs([] {
    mqtt_conn a{}, b{};
    strcpy(a.client_id, "alpha");
    a.client_id_len = 5;
    strcpy(b.client_id, "beta");
    b.client_id_len = 4;
    a.subs = group(0x1234, {"abcd", "x/+"}, 7);
    b.subs = group(9, {"b"}, 1);
    ASSERT_EQ(mqtt_save_persist(&a), 0);
    ASSERT_EQ(mqtt_save_persist(&b), 0);
    std::string f = file_bytes();
    ASSERT_EQ(f.size(), 2u * MQTT_PERSIST_RECORD);
    EXPECT_EQ(f.substr(0, 6), std::string("alpha\0", 6));
    uint32_t blocks;
    memcpy(&blocks, f.data() + 128, 4);
    EXPECT_EQ(blocks, 1u);
    // Block 0: link, size, entries, id; "abcd" pads to 8 (never without a pad byte).
    EXPECT_EQ(be32(f, 136 + 8), 2u);
    EXPECT_EQ(be32(f, 136 + 12), 0x1234u);
    EXPECT_EQ(be32(f, 136 + 16), 4u);
    EXPECT_EQ(f.substr(136 + 20, 8), std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(be32(f, 136 + 28), 1u);       // requested
    EXPECT_EQ(be32(f, 136 + 32), 1u);       // granted
    EXPECT_EQ(be32(f, 136 + 36), 1u);       // callbacks
    EXPECT_EQ(be32(f, 136 + 40), 7u);       // value
    EXPECT_EQ(be32(f, 136 + 48), 3u);       // state
    EXPECT_EQ(be32(f, 136 + 4), 16u + (4 + 8 + 12 + 12) + (4 + 4 + 12 + 12));
    EXPECT_EQ(f.substr(MQTT_PERSIST_RECORD, 5), std::string("beta\0", 5));

    // Saving alpha again (one topic left) rewrites its own record in place.
    mqtt_free_groups(a.subs);
    a.subs = group(5, {"only"}, 2);
    ASSERT_EQ(mqtt_save_persist(&a), 0);
    f = file_bytes();
    ASSERT_EQ(f.size(), 2u * MQTT_PERSIST_RECORD);
    EXPECT_EQ(be32(f, 136 + 12), 5u);

    mqtt_restored *r = nullptr;
    ASSERT_EQ(mqtt_restore_persist_load(&r, "beta"), 0);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->groups, nullptr);
    EXPECT_EQ(r->groups->msg_id, 9u);
    ASSERT_EQ(r->groups->count, 1u);
    EXPECT_STREQ(r->groups->entries[0].topic, "b");
    EXPECT_EQ(r->groups->entries[0].cbs[0].value, 1u);
    EXPECT_EQ(r->groups->next, nullptr);
    mqtt_free_restored(r);
    EXPECT_NE(mqtt_restore_persist_load(&r, "gamma"), 0);
    EXPECT_EQ(r, nullptr);
    mqtt_free_groups(a.subs);
    mqtt_free_groups(b.subs);
  });
}

TEST(MqttPersist, AStoredRecordThatOverrunsItsSlotIsRefusedWhole) {
  with_fs([] {
    mqtt_conn a{};
    strcpy(a.client_id, "c");
    a.client_id_len = 1;
    a.subs = group(1, {"t"}, 0);
    ASSERT_EQ(mqtt_save_persist(&a), 0);
    mqtt_free_groups(a.subs);
    std::string f = file_bytes();
    struct corruption {
      size_t at;
      uint32_t value;
    };
    // A topic length past the block, an entry count past ten, a block count
    // past ten, a callback count past two.
    const corruption cases[] = {{136 + 16, 1990}, {136 + 8, 11}, {128, 11}, {136 + 16 + 8 + 8, 3}};
    for (const corruption &c : cases) {
      std::string bad = f;
      if (c.at == 128) {
        memcpy(&bad[c.at], &c.value, 4);
      } else {
        for (int i = 0; i < 4; i++) bad[c.at + i] = static_cast<char>(c.value >> (24 - 8 * i));
      }
      ASSERT_EQ(tfs::write_file(MQTT_PERSIST_PATH, bad), 0);
      mqtt_restored *r = nullptr;
      EXPECT_NE(mqtt_restore_persist_load(&r, "c"), 0) << "corruption at " << c.at;
      EXPECT_EQ(r, nullptr);
    }
  });
}

TEST(MqttSlots, FiveHandlesAndTheFirstTakesTheHighestSlot) {
  kt::run([] {
    zubo_mqtt_reset();
    uint32_t h[6] = {};
    for (int i = 0; i < 5; i++) ASSERT_EQ(zubo_mqtt_new(&h[i]), 0);
    EXPECT_EQ(zubo_mqtt_new(&h[5]), -1);
    EXPECT_EQ(zubo_mqtt_new(nullptr), -1);
    const uint8_t payload[1] = {1};
    EXPECT_EQ(zubo_mqtt_publish_ext(h[0], "t", payload, 1, 0, 0, nullptr), ZUBO_MQTT_ERR_NOT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_publish_ext(h[0], "", payload, 1, 0, 0, nullptr), ZUBO_MQTT_ERR_ARG);
    // A word that is no handle is never taken for a context.
    EXPECT_EQ(zubo_mqtt_kcall_handler(ZUBO_MQTT_ID_UNMATCHED, h[0] + 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(zubo_mqtt_kcall_handler(ZUBO_MQTT_ID_UNMATCHED, h[0], 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(zubo_mqtt_kcall_handler(ZUBO_MQTT_ID_TLS_OPTION, h[0], 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(zubo_mqtt_kcall_handler(0x102FB, h[0], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    // The first handle made sits in the last slot: destroying it frees that
    // slot, which the next handle takes again.
    ASSERT_EQ(zubo_mqtt_destroy(h[0]), 0);
    EXPECT_EQ(zubo_mqtt_destroy(h[0]), -1);
    uint32_t again = 0;
    ASSERT_EQ(zubo_mqtt_new(&again), 0);
    EXPECT_EQ(zubo_mqtt_kcall_handler(ZUBO_MQTT_ID_UNMATCHED, again, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    zubo_mqtt_reset();
  });
}

TEST(MqttMsgId, ZeroIsNeverAnId) {
  kt::run([] {
    for (int i = 0; i < 70000; i++) ASSERT_NE(mqtt_new_msg_id(), 0);
  });
}

// The task's pause between driver passes is what sends a queued packet, a
// resend or a ping: with a connection held, the idle processor must wake
// for it, or a publish waits in the queue while the board sleeps.
TEST(MqttTask, ThePauseBetweenPassesWakesTheIdleProcessor) {
  kt::run([] {
    ASSERT_EQ(mqtt_client_init(), 0);
    net_state.stack_ready = 1;
    // A connection whose socket is gone, still held: each pass keeps it.
    mqtt_conn held{};
    held.sock = -1;
    held.refs = 1;
    held.mutex = mqtt_port_mutex_new();
    ASSERT_NE(held.mutex, nullptr);
    mqtt_conn_list = &held;
    ASSERT_EQ(vekt_thread_min_timeout(), ~0ull) << "no other thread waits with a time-out";
    kt::thread task;
    ASSERT_EQ(task.create("mqtt", 10, [] { mqtt_task_loop(); }), static_cast<UINT>(TX_SUCCESS));
    mqtt_port_wake(mqtt_wake_signal);
    // The pause: a sleep, or a wait on the task's wake-up.
    auto pausing = [&] {
      const UINT state = kt::state_of(&task.tcb);
      return state == TX_SLEEP || state == TX_EVENT_FLAG;
    };
    for (int i = 0; i < 3; i++) {  // the first pauses, one after another
      while (!pausing()) tx_thread_sleep(1);
      const uint64_t left = vekt_thread_min_timeout();
      EXPECT_NE(left, ~0ull) << "the pause is left for an unrelated wake-up";
      EXPECT_LE(left, 50u);
      while (pausing()) tx_thread_sleep(1);
    }
    // Work handed to the task (a connect finished, a publish queued) ends
    // the pause it is in, with no socket to watch, long before its 500 ms.
    while (!pausing()) tx_thread_sleep(1);
    const ULONG runs = task.tcb.tx_thread_run_count;
    const ULONG woken_at = tx_time_get();
    mqtt_port_wake(mqtt_wake_signal);
    while (task.tcb.tx_thread_run_count == runs) tx_thread_sleep(1);
    EXPECT_LT(tx_time_get() - woken_at, 25u) << "the task slept through the work it was given";
    tx_thread_terminate(&task.tcb);
    tx_thread_delete(&task.tcb);
    mqtt_conn_list = nullptr;
    mqtt_port_mutex_free(held.mutex);
    mqtt_client_reset();
    net_state.stack_ready = 0;
  });
}

}  // namespace
