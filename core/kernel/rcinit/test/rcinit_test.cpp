// The start-up pass over a test table, and the lookups of the table.
#include <gtest/gtest.h>
#include <stdio.h>

#include <stdlib.h>

#include <string>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_hash.h"
#include "rcinit_internal.h"
#include "rcinit_test_env.h"
#include "rcinit_test_table.h"
#include "vekt.h"

namespace {

// Each start-up test boots a fresh kernel and framework, lets the pass over the test table finish
// and then reads back what was recorded. The body runs on the test's own thread, while the worker
// and the tasks leave their traces in rct::lines and rct::seen. Order is proved by comparing
// indexes in that log, and many expected messages are rebuilt from the table's own hashes. The
// lookup test boots nothing: it selects the table, queries it and puts the selection back.
constexpr size_t npos = std::string::npos;

// Lower case, without a prefix or leading zeros, as the log shows hashes: 0x078A0504 becomes
// 78a0504.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Starts the framework from the test's thread and returns once "RCINIT" has
// finished the last group and waits for shutdown.
void start_up() {
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  // The test thread is more urgent than the framework's threads, so it can wake at the event
  // before "RCINIT" has gone on to its wait. The sleep gives them the processor.
  vekt_timer_sleep_nondeferrable(10 * VEKT_COUNTS_PER_MS);
}

TEST(RcinitStartup, WalksTheGroupsInOrderAndWaitsForEveryHandshakeBeforeTheNextGroup) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    size_t at = 0;
    for (int g = 0; g < 8; ++g) {
      // Each search starts at the previous match, so the eight messages must stand in ascending
      // group order.
      at = rct::find("initialization begins group " + std::to_string(g), at);
      ASSERT_NE(at, npos) << "group " << g;
    }
    size_t g1 = rct::find("initialization begins group 1");
    size_t g2 = rct::find("initialization begins group 2");
    size_t fast = rct::find("handshake group 1 task_hash " + hex(rcinit_lookup("g1_fast")->hash) + " task_name g1_fast");
    size_t slow = rct::find("handshake group 1 task_hash " + hex(rcinit_lookup("g1_slow")->hash) + " task_name g1_slow");
    ASSERT_NE(fast, npos);
    ASSERT_NE(slow, npos);
    EXPECT_LT(fast, g2);
    EXPECT_LT(slow, g2);
    // Recorded by group 2's initialiser during the pass, so it shows the flags as they were then,
    // not as they ended up.
    EXPECT_TRUE(rct::seen.g2_saw_both_ready);
    // The slow task sleeps 50 ms before it handshakes; group 2 waits for it.
    EXPECT_GE(rct::ms_between(g1, g2), 50u);
    EXPECT_EQ(rcinit_current_group(), RCINIT_GROUP_NONE);
    EXPECT_EQ(rcinit_current_phase(), RCINIT_PHASE_RUNNING);
  });
}

TEST(RcinitStartup, InitialisersRunOnTheWorkerInListOrder) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    size_t at = 0;
    for (const char *name : {"g0_first", "g0_spawner", "g0_last", "g1_init", "g2_check"}) {
      // The second character of a name is its group digit, '2' for g2_check.
      std::string enter = std::string("function enter group ") + (name[1]) + " func_hash " +
                          hex(rcinit_lookup(name)->hash) + " func_name " + name;
      at = rct::find(enter, at);
      ASSERT_NE(at, npos) << enter;
      // The initialiser's own note must be the very next line, so nothing else may log between the
      // entry message and the call.
      EXPECT_EQ(rct::lines[at + 1].text, std::string("init ") + name + " on rcinit_worker");
      EXPECT_NE(rct::find(std::string("function exit group ") + name[1], at), npos);
    }
    // The entry without a function is passed over.
    EXPECT_FALSE(rct::has("rcinit_startup"));
  });
}

TEST(RcinitStartup, TasksRunWithTheirTablePriorityAndStackSize) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    for (const char *name : {"g0_term", "g1_fast", "g1_slow", "g3_ack", "g6_twice", "g7_term", "g0_spawned"}) {
      // The wanted text comes from the table and the note from the running thread: g1_slow with
      // 0x2000 gives "task g1_slow prio 90 stack 8192".
      const rcinit_info *e = rcinit_lookup(name);
      std::string want = std::string("task ") + name + " prio " + std::to_string(e->priority) + " stack " +
                         std::to_string(e->stack_size);
      EXPECT_TRUE(rct::has(want)) << want;
      ASSERT_NE(rcinit_lookup_tcb(name), nullptr);
      EXPECT_EQ(vekt_thread_get_priority(rcinit_lookup_tcb(name)), e->priority);
    }
    EXPECT_TRUE(rct::has("task begins group 1 task_hash " + hex(rcinit_lookup("g1_slow")->hash) + " task_name g1_slow"));
    EXPECT_EQ(vekt_thread_get_priority(rcinit_lookup_tcb("rcinit")), 71);
    EXPECT_EQ(vekt_thread_get_priority(rcinit_lookup_tcb("rcinit_worker")), 70);
  });
}

TEST(RcinitStartup, ATaskThatReturnsIsLoggedAsAnExitNotAnException) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    const std::string hash = hex(rcinit_lookup("g4_done")->hash);
    size_t begins = rct::find("task begins group 4 task_hash " + hash + " task_name g4_done");
    ASSERT_NE(begins, npos);
    EXPECT_NE(rct::find("task exit group 4 task_hash " + hash + " task_name g4_done", begins), npos);
    EXPECT_FALSE(rct::has("task exception"));
  });
}

TEST(RcinitStartup, ASpawnedTaskIsStartedByItsInitialiserWhichWaitsForItsHandshake) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    size_t spawned = rct::find("handshake group 0 task_hash " + hex(rcinit_lookup("g0_spawned")->hash));
    size_t returned = rct::find("spawn returned ready=1");
    ASSERT_NE(spawned, npos);
    ASSERT_NE(returned, npos);
    // The spawned task (80) is less urgent than the worker (70), so ready=1 means the spawn call
    // blocked until the task had run.
    EXPECT_LT(spawned, returned);
    EXPECT_LT(returned, rct::find("init g0_last"));
  });
}

TEST(RcinitStartup, ASecondHandshakeIsCountedAsRepeatedAndWaitsForTheNextGroup) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    start_up();
    size_t second = rct::find("g6_twice second handshake returned");
    ASSERT_NE(second, npos);
    // Returning only after group 7 begins shows that the second call blocked through the rest of
    // group 6.
    EXPECT_GT(second, rct::find("initialization begins group 7"));
    const rcinit_task_record *row = nullptr;
    for (const rcinit_task_record &r : rcinit_state.start_register)
      if (std::string(r.name) == "g6_twice") row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->group, 6);
    // The second call has its own counter, so acked stays at 1 after two handshakes.
    EXPECT_EQ(row->acked, 1u);
    EXPECT_EQ(row->repeated, 1u);
  });
}

TEST(RcinitStartup, AThreadNotStartedFromTheTableMayNotHandshake) {
  rct::boot(&rct::test_table, [] {
    start_up();
    size_t before = rct::lines.size();
    rcinit_handshake_startup();
    // The call must return at once with a single message; it may not wait for a group.
    ASSERT_EQ(rct::lines.size(), before + 1);
    EXPECT_EQ(rct::lines.back().level, 0x8u);
    EXPECT_EQ(rct::lines.back().text, "TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group 8 task_hash " +
                                          hex(rcinit_elf_hash("test_main")) + " task_name test_main");
  });
}

TEST(RcinitLookup, NamesAreFoundWithoutRegardToCase) {
  // The selected table is global state, so it is put back at the end. Only EXPECT is used in
  // between, so a failed check still gets there.
  rcinit_table_select(&rct::test_table);
  rcinit_reset();
  struct row {
    const char *name;
    int16_t prio;
    uint32_t stksz;
    uint32_t group;
  };
  // A miss yields 0, 0 and RCINIT_GROUP_NONE. "g1_fas" is one letter short and "g6_twice_" one too
  // long, so a partial match must not count.
  const row rows[] = {
      {"RCINIT", 71, 0x1800, 0}, {"Rcinit_Worker", 70, 0x1800, 0}, {"g1_slow", 90, 0x2000, 1},
      {"G3_MUTE", 61, 0x1000, 3}, {"g2_check", RCINIT_PRIO_INIT, 0, 2}, {"g1_fas", 0, 0, RCINIT_GROUP_NONE},
      {"nope", 0, 0, RCINIT_GROUP_NONE}, {"g6_twice_", 0, 0, RCINIT_GROUP_NONE},
  };
  for (const row &r : rows) {
    EXPECT_EQ(rcinit_lookup_prio(r.name), r.prio) << r.name;
    EXPECT_EQ(rcinit_lookup_stksz(r.name), r.stksz) << r.name;
    EXPECT_EQ(rcinit_group_of_name(r.name), r.group) << r.name;
  }
  EXPECT_EQ(rcinit_lookup("RCINIT"), rcinit_lookup("rcinit"));
  // Each step is h * 16 + letter: 0x72, 0x783, 0x7899, 0x789FE, 0x78A049, 0x78A0504. Six letters
  // never reach the top four bits, so the hash's fold-back step plays no part.
  EXPECT_EQ(rcinit_lookup("rcinit")->hash, 0x078A0504u); // ELF hash of "rcinit"
  EXPECT_EQ(rcinit_lookup_attribute("g1_fast"), 0xFFu);
  EXPECT_EQ(rcinit_group_of_entry(rcinit_lookup_entry("g2_check")), 2u);
  // The table holds no function for this task; g0_spawner passes one when it spawns it.
  EXPECT_EQ(rcinit_lookup_entry("g0_spawned"), nullptr);
  EXPECT_EQ(rcinit_lookup_policy("DEFAULT"), 0);
  EXPECT_EQ(rcinit_lookup_policy("other"), -1);
  // An initialiser runs on the worker and has no thread of its own to return.
  EXPECT_EQ(rcinit_lookup_tcb("g2_check"), nullptr);
  rcinit_table_select(nullptr);
  rcinit_reset();
}

} // namespace
