// ds_cmdq: the worker runs commands in order on its own thread, sleeps while
// the queue is empty, and the queue's end waits for the command in hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds_cmdq.h"
#include "ds_log.h"
#include "kernel_fixture.h"
#include "vekt.h"

namespace {

constexpr uint16_t kWorkerPriority = 30;  // below the test body's 16
constexpr uint64_t kLongWait = 60000 * VEKT_COUNTS_PER_MS;

struct test_cmd {
  ds_cmd_t head;
  int id;
  std::vector<std::string> *trace;
  ds_cmdq_info_t *q;
  vekt_signal_t *done;  // bit 1 set after the command ran, when given
  vekt_signal_t *gate;  // waited for (bit 1) before the command ends, when given
};

void execute(ds_cmd_t *cmd, void *data) {
  auto *c = reinterpret_cast<test_cmd *>(cmd);
  EXPECT_EQ(data, c) << "the data word is passed";
  EXPECT_EQ(vekt_thread_get_id(), c->q->thrd) << "commands run on the worker";
  c->trace->push_back("run " + std::to_string(c->id));
  if (c->gate) {
    if (c->done) vekt_signal_set(c->done, 0x2);  // started
    vekt_signal_wait(c->gate, 0x1, VEKT_SIGNAL_ANY);
    c->trace->push_back("end " + std::to_string(c->id));
  }
}

void free_cmd(ds_cmd_t *cmd, void *) {
  auto *c = reinterpret_cast<test_cmd *>(cmd);
  c->trace->push_back("free " + std::to_string(c->id));
  if (c->done) vekt_signal_set(c->done, 0x1);
}

void boot() { vekt_thread_init(); }

bool wait_bits(vekt_signal_t *s, uint32_t bits) {
  uint32_t got = 0;
  return vekt_signal_wait_timed(s, bits, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &got, kLongWait) == VEKT_OK;
}

std::vector<std::string> g_lines;
void tap(const char *line) { g_lines.emplace_back(line); }

using trace = std::vector<std::string>;

TEST(DsCmdq, WorkerRunsCommandsInOrderAndSleepsUntilTheNextEnqueue) {
  kt::run([] {
    boot();
    ds_cmdq_info_t q;
    ASSERT_EQ(ds_cmdq_init(&q, 100, kWorkerPriority, "netmgr_cmdq"), 0);
    vekt_signal_t done;
    vekt_signal_init(&done);
    trace t;
    test_cmd cmds[4];
    for (int i = 0; i < 4; ++i) cmds[i] = {{execute, free_cmd, &cmds[i]}, i, &t, &q, i == 2 ? &done : nullptr, nullptr};
    cmds[1].head.free_f = nullptr;  // the queue leaves it alone
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ds_cmdq_enq(&q, &cmds[i].head), 0);
    EXPECT_TRUE(t.empty()) << "nothing runs before the enqueuer blocks";
    ASSERT_TRUE(wait_bits(&done, 0x1));
    EXPECT_EQ(t, (trace{"run 0", "free 0", "run 1", "run 2", "free 2"}));
    // The worker is asleep on an empty queue now; the next enqueue wakes it.
    t.clear();
    cmds[3].done = &done;
    ASSERT_EQ(ds_cmdq_enq(&q, &cmds[3].head), 0);
    ASSERT_TRUE(wait_bits(&done, 0x1));
    EXPECT_EQ(t, (trace{"run 3", "free 3"}));
    EXPECT_EQ(q.nel, 0);
    EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    EXPECT_EQ(q.head, nullptr);
    vekt_signal_destroy(&done);
  });
}

TEST(DsCmdq, TheMaximumOnlyWarnsAndFlushFreesWithoutExecuting) {
  kt::run([] {
    boot();
    ds_cmdq_info_t q;
    ASSERT_EQ(ds_cmdq_init(&q, 100, kWorkerPriority, nullptr), 0);
    EXPECT_EQ(q.thrd->name, std::string("ds_cmdq")) << "the default name";
    trace t;
    std::vector<test_cmd> cmds(102);
    g_lines.clear();
    ds_log_tap_set(tap);
    for (int i = 0; i < 102; ++i) {
      cmds[i] = {{execute, free_cmd, &cmds[i]}, i, &t, &q, nullptr, nullptr};
      ASSERT_EQ(ds_cmdq_enq(&q, &cmds[i].head), 0) << i;
    }
    ds_log_tap_set(nullptr);
    EXPECT_EQ(q.nel, 102) << "the 102nd, enqueued while 101 wait, is queued too";
    EXPECT_EQ(g_lines, (std::vector<std::string>{"Command queue exceeds configured maximum! 101 > 100\n"}));
    cmds[5].head.free_f = nullptr;
    ASSERT_EQ(ds_cmdq_flush(&q), 0);
    EXPECT_EQ(q.nel, 0);
    EXPECT_EQ(t.size(), 101u) << "a free per command that has one";
    for (const auto &line : t) EXPECT_EQ(line.rfind("free ", 0), 0u) << line;
    EXPECT_EQ(ds_cmdq_deq(&q), nullptr);
    EXPECT_EQ(ds_cmdq_deinit(&q), 0);
  });
}

TEST(DsCmdq, DeinitFreesWhatIsLeftAndWaitsForTheCommandInHand) {
  kt::run([] {
    boot();
    ds_cmdq_info_t q;
    ASSERT_EQ(ds_cmdq_init(&q, 10, kWorkerPriority, "worker"), 0);
    vekt_signal_t started, gate;
    vekt_signal_init(&started);
    vekt_signal_init(&gate);
    trace t;
    test_cmd busy = {{execute, free_cmd, &busy}, 1, &t, &q, &started, &gate};
    test_cmd left = {{execute, free_cmd, &left}, 2, &t, &q, nullptr, nullptr};
    ASSERT_EQ(ds_cmdq_enq(&q, &busy.head), 0);
    ASSERT_TRUE(wait_bits(&started, 0x2));
    ASSERT_EQ(ds_cmdq_enq(&q, &left.head), 0);
    // Opens the gate only once the body is inside deinit.
    kt::thread opener;
    opener.create("opener", 40, [&] { vekt_signal_set(&gate, 0x1); });
    EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    EXPECT_EQ(t, (trace{"run 1", "end 1", "free 1", "free 2"}))
        << "the command in hand ends before deinit returns; the one behind it is only freed";
    vekt_signal_destroy(&started);
    vekt_signal_destroy(&gate);
  });
}

TEST(DsCmdq, BadArguments) {
  kt::run([] {
    boot();
    g_lines.clear();
    ds_log_tap_set(tap);
    ds_cmdq_info_t q{};
    ds_cmd_t no_exec = {nullptr, nullptr, nullptr};
    EXPECT_EQ(ds_cmdq_init(nullptr, 1, 30, nullptr), -1);
    EXPECT_EQ(ds_cmdq_join_thread(&q), -1);
    EXPECT_EQ(ds_cmdq_flush(nullptr), -1);
    EXPECT_EQ(ds_cmdq_deq(nullptr), nullptr);
    ASSERT_EQ(ds_cmdq_init(&q, 1, 30, nullptr), 0);
    EXPECT_EQ(ds_cmdq_enq(&q, &no_exec), -1);
    EXPECT_EQ(q.nel, 0);
    EXPECT_EQ(ds_cmdq_join_thread(&q), 0);
    EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    ds_log_tap_set(nullptr);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"ds_cmdq_init: Bad Param cmdq NULL\n", "Command thread not initialized\n",
                                                 "ds_cmdq_flush Bad Param cmdq NULL\n",
                                                 "ds_cmdq_deq: Bad Param cmdq NULL",
                                                 "ds_cmdq_enq: Bad Param cmd->execute_f NULL"}));
  });
}

}  // namespace
