// The task registry, the common record and the trace: slots claimed by a
// task's first access and given back, an idle task answered with its
// running twin, the common blocks' bounds, and trace lines marked with the
// agent that wrote them.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "nimb_atp.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_trace.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

// Runs each test as a lambda handed to lat::boot and checks the registry through its own setters
// and getters. Where no real thread is needed, plain numbers such as 1000 or 7 serve as task
// identifiers. Where the writer of a line matters, the body runs in kernel tasks, which name
// themselves to the registry with identifier 0 before they trace. Trace output is read back
// through lat::lines and lat::traced. Tests that remove the tap or enable a class work on shared
// trace state, so they reset it around their checks.
#define LWM2M_SRC "lwm2m_registry_test"

namespace {

TEST(Lwm2mRegistry, TheEleventhTaskGetsNoSlotUntilOneIsGivenBack) {
  lat::boot([] {
    // The lookup itself claims the slot, so the order of this loop fixes the numbering: 1000 gets
    // 0, 1005 gets 5 and 1009 gets 9, which uses up the table.
    for (uint32_t task = 1000; task < 1010; task++) EXPECT_LT(getTaskIndex(task), LWM2M_TASK_SLOTS);
    EXPECT_EQ(getTaskIndex(1005), 5u) << "a task keeps its slot";
    EXPECT_EQ(getTaskIndex(2000), LWM2M_TASK_INDEX_NONE);
    EXPECT_EQ(setTaskIdentifier(2000, 1), -1);
    EXPECT_EQ(getTaskIdentifier(2000), LWM2M_AGENT_NONE);
    // Without a slot the getter answers 2, the value the next test stores to make an agent count
    // as running. The action alone therefore does not show that a task has a slot.
    EXPECT_EQ(getTaskCurrentAction(2000), 2);
    EXPECT_EQ(getTaskContext(2000), -1);
    EXPECT_EQ(resetTaskDetails(1003), 0);
    // 1003 held slot 3, and this lookup by 2000 claims it because it is the one free slot. The
    // reset has to come first, or the answer stays LWM2M_TASK_INDEX_NONE.
    EXPECT_EQ(getTaskIndex(2000), 3u);
    EXPECT_EQ(getTaskIdentifier(2000), LWM2M_AGENT_NONE) << "a given-back slot starts clean";
  });
}

TEST(Lwm2mRegistry, AnIdleTaskAnswersWithTheRunningTaskOfItsAgent) {
  lat::boot([] {
    // Two distinct records under one agent let the pointer checks below tell whose record was
    // returned.
    lwm2m_client_record running{}, idle{};
    ASSERT_EQ(setTaskIdentifier(1, 1), 0);
    ASSERT_EQ(setTaskIdentifier(2, 1), 0);
    ASSERT_EQ(setTaskClientRecord(1, &running), 0);
    ASSERT_EQ(setTaskClientRecord(2, &idle), 0);
    ASSERT_EQ(lwm2m_task_dir_store(1, "lwm2m/VZW/"), 0);
    // Identifier, record and directory are all in place, yet the agent does not count as running
    // until an action is stored.
    EXPECT_EQ(isAgentRunning(1), -1);
    ASSERT_EQ(setTaskCurrentAction(1, 2), 0);
    // Action 5 is refused, and the next check shows that the refusal leaves the running state as
    // it was.
    EXPECT_EQ(setTaskCurrentAction(1, 5), -1);
    EXPECT_EQ(isAgentRunning(1), 0);
    EXPECT_EQ(countActiveAgents(), 1u);
    // Task 2 has its own record, &idle, but has stored no action, so the lookup passes over it and
    // returns the record of task 1, which shares agent 1. The directory path follows the same
    // rule.
    EXPECT_EQ(getTaskClientRecord(2, nullptr), &running);
    EXPECT_STREQ(getTaskDirPath(2), "lwm2m/VZW/");
    EXPECT_EQ(getActiveAgentClientRecord(1), &running);
    uint32_t n = 0;
    lwm2m_client_record **all = getActiveAgentClientRecords(&n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(all[0], &running);
    // The array comes from the nimb pool and is the caller's to free. The records it points to are
    // not: here they are locals of this test.
    nimb_os_free(all);
    EXPECT_GT(getTaskCurrentActionTime(1), 0u);
  });
}

// The two bodies return different values, so a linker that folds identical functions cannot merge
// them and make the pointer comparisons below meaningless.
int32_t first_fn(uint16_t) { return 1; }
int32_t second_fn(uint16_t) { return 2; }

TEST(Lwm2mRegistry, TheFirstInitFunctionOfAnObjectWinsAndTheListsGoWithTheSlot) {
  lat::boot([] {
    uint32_t before = 0;
    nimb_os_pool_info(nullptr, 1, &before);
    ASSERT_EQ(addInitFn(7, first_fn, 3), 0);
    // A second function for the same object is not an error: the call returns 0, and the lookup
    // still finds first_fn.
    ASSERT_EQ(addInitFn(7, second_fn, 3), 0);
    ASSERT_EQ(addTerminateFn(7, second_fn, 3), 0);
    EXPECT_EQ(getInitFn(7, 3), &first_fn);
    EXPECT_EQ(getInitFn(7, 4), nullptr);
    ASSERT_EQ(setTaskLwm2mHandleNVData(7, "abc", 3), 0);
    // The buffer is left unset and only three bytes are stored, without a terminator, so the
    // string comparison also proves that the getter ends the text itself.
    char nv[8];
    ASSERT_EQ(getTaskLwm2mHandleNVData(7, nv, sizeof nv), 0);
    EXPECT_STREQ(nv, "abc");
    EXPECT_EQ(resetTaskDetails(7), 0);
    EXPECT_EQ(getInitFn(7, 3), nullptr);
    uint32_t after = 0;
    nimb_os_pool_info(nullptr, 1, &after);
    // The pool figure may end at most 16 below its start: from 1000, 984 passes and 983 fails.
    EXPECT_EQ(after + 16u >= before, true) << "the entries and the NV copy went back to the pool";
  });
}

TEST(Lwm2mRegistry, CustomisationNamesAndPrefixes) {
  lat::boot([] {
    struct row {
      const char *name;
      uint8_t want;
    } rows[] = {{"VZW", 1}, {"VZ", 1}, {"VZWX", 7}, {"", 7}, {"KRV", 0}, {"HWWXYZ", 7}};
    // A shortened name finds its row, so VZ gives 1, but a name longer than its row does not: VZWX
    // and HWWXYZ give 7.
    for (const auto &r : rows) EXPECT_EQ(getCustomizationIDByName(r.name), r.want) << r.name;
    EXPECT_STREQ(getCustomizationName(5), "HWW");
    EXPECT_STREQ(getCustomizationName(6), "---");
    ASSERT_EQ(setTaskCustomizationIDForTask(9, "ATT"), 0);
    EXPECT_EQ(getTaskCustomizationID(9), 2);
    // The setter returns 0 even when no row matches and stores 7, so its result does not tell
    // whether the name was known.
    ASSERT_EQ(setTaskCustomizationIDForTask(9, "AT"), 0);
    EXPECT_EQ(getTaskCustomizationID(9), 7) << "the task's name must match a row whole";
  });
}

TEST(Lwm2mRegistry, TheCommonBlocksKeepTheirBounds) {
  lat::boot([] {
    // A refused call can still change the record: mode 2 makes it return -1, but value 9 has
    // already been stored.
    EXPECT_EQ(setTaskLwm2mNetHandleEdrx(0, 3, 9, 2), -1);
    // Mode starts at 7 so that the 0 read back must have been written by the getter.
    uint8_t value = 0, mode = 7;
    ASSERT_EQ(getTaskLwm2mNetHandleEdrx(0, 3, &value, &mode), 0);
    EXPECT_EQ(value, 9) << "the value is stored";
    EXPECT_EQ(mode, 0) << "the mode is not";
    EXPECT_EQ(setTaskLwm2mNetHandleEdrx(0, 12, 1, 1), -1);
    EXPECT_EQ(setTaskLwm2mNetHandleData(0, 11, 1), -1);
    EXPECT_EQ(setTaskLwm2mSMSHandleSCA(0, std::string(22, '1').c_str()), -1);
    EXPECT_TRUE(lat::traced("SMS sca update fails to set: taskIndex"));
    // 21 characters is the longest address taken, which with its terminator needs 22 bytes.
    ASSERT_EQ(setTaskLwm2mSMSHandleSCA(0, std::string(21, '2').c_str()), 0);
    char sca[LWM2M_SCA_SIZE];
    ASSERT_EQ(getTaskLwm2mSMSHandleSCA(0, sca), 0);
    EXPECT_EQ(std::string(sca), std::string(21, '2'));
    EXPECT_EQ(setTaskLwm2mSYSHandleOperatingMode(0, 0x0105), -1);
    EXPECT_EQ(setTaskLwm2mSYSHandleOperatingMode(0, 0x0104), 0);
    EXPECT_EQ(setTaskLwm2mPSMHandleConfParam(0, 0, 2), -2);
    EXPECT_TRUE(lat::traced("setTaskLwm2mPSMHandleConfParam got invalid confParamValue"));
    EXPECT_EQ(getNetRegisteredStatus(), 1);
  });
}

// Two tasks trace at once while a third holds the registry mutex and
// traces from inside it: nothing waits on anything for good, and each line
// carries its own agent.
TEST(Lwm2mTrace, LinesCarryTheirAgentAndAreBoundedWhileTasksTraceAtOnce) {
  lat::boot([] {
    // This task sets no identifier, so its mark is five dashes. Of the two line feeds it sends,
    // one is kept.
    lat::on_task("at", [] { ostra_lwm2m_utils_debug_trace("x", 1, TC_LWM2M, 4, "from %s\n\n", "at"); });
    lat::on_task("VZW", [] {
      ASSERT_EQ(setTaskIdentifier(0, 1), 0);
      // The mutex is held across the trace, so finding the agent's mark must not block on it. The
      // identifier is set earlier, as the mark depends on it.
      nimb_os_mtx_guard hold(lwm2m_mtx_app_config());
      LWM2M_LOG("%s", std::string(5000, 'v').c_str());
    });
    std::vector<lat::line> all = lat::lines();
    std::string at_line, vzw_line;
    for (const auto &l : all) {
      if (l.text.find("from at") != std::string::npos) at_line = l.text;
      if (l.text.find("vvv") != std::string::npos) vzw_line = l.text;
    }
    EXPECT_EQ(at_line, "----- from at\n") << "one trailing line feed goes";
    ASSERT_FALSE(vzw_line.empty());
    EXPECT_EQ(vzw_line.substr(0, 6), "--VZW ");
    // The mark takes 6 characters and the text is cut from 5000 to 4088, so the whole line has
    // 4094.
    EXPECT_EQ(vzw_line.size(), 6u + 4088u);
    lat::clear_lines();
    // A trace from a task that is no agent claims no slot.
    for (int i = 0; i < 12; i++) lat::on_task("tracer", [] { LWM2M_LOG("tick"); });
    lat::on_task("agent", [] { EXPECT_LT(getTaskIndex(0), LWM2M_TASK_SLOTS); });
  });
}

// Two agent tasks trace at once, one of them holding the registry mutex
// across its lines: each line carries the agent that wrote it, and the
// trace lock and the registry mutex are both free afterwards.
TEST(Lwm2mTrace, TwoAgentsTracingAtOnceEachMarkTheirOwnLines) {
  lat::boot([] {
    struct agent {
      const char *name;
      uint8_t id;
      bool hold;
      TX_SEMAPHORE done;
      nimb_task_record *task;
    } agents[2] = {{"VZW", 1, true, {}, nullptr}, {"ATT", 2, false, {}, nullptr}};
    for (auto &a : agents) {
      tx_semaphore_create(&a.done, const_cast<CHAR *>("done"), 0);
      ASSERT_EQ(nimb_os_task_create(
                    &a.task, a.name,
                    [](ULONG arg) {
                      // A lambda without captures is needed for a plain entry pointer, so the
                      // agent arrives through the ULONG argument. It points into the array on the
                      // test's frame, which must outlive both tasks.
                      auto *me = reinterpret_cast<agent *>(arg);
                      setTaskIdentifier(0, me->id);
                      for (int i = 0; i < 200; i++) {
                        // Only VZW traces with the mutex held. If a trace waited for this mutex
                        // while holding the trace lock, the two tasks could each wait for what the
                        // other has.
                        if (me->hold) nimb_os_mtx_get(lwm2m_mtx_app_config(), TX_WAIT_FOREVER);
                        LWM2M_LOG("line of %s %d", me->name, i);
                        if (me->hold) nimb_os_mtx_put(lwm2m_mtx_app_config());
                        // tx_thread_relinquish lets ready threads of the same priority run. It
                        // comes at i = 0, 16 and so on up to 192, after the mutex is given back,
                        // so that the two tasks' lines can mix.
                        if (i % 16 == 0) tx_thread_relinquish();
                      }
                      tx_semaphore_put(&me->done);
                    },
                    reinterpret_cast<ULONG>(&a), 16384, 100, 100),
                0u);
    }
    for (auto &a : agents) ASSERT_EQ(tx_semaphore_get(&a.done, 60000), static_cast<UINT>(TX_SUCCESS));
    int seen[2] = {0, 0};
    for (const auto &l : lat::lines()) {
      for (int k = 0; k < 2; k++) {
        if (l.text.find(std::string("line of ") + agents[k].name) == std::string::npos) continue;
        EXPECT_EQ(l.text.substr(0, 6), std::string("--") + agents[k].name + " ") << l.text;
        seen[k]++;
      }
    }
    EXPECT_EQ(seen[0], 200);
    EXPECT_EQ(seen[1], 200);
    // With TX_NO_WAIT a lock left taken fails the check at once instead of hanging the test. A
    // successful get takes the lock, hence the put that follows.
    EXPECT_EQ(nimb_os_sem_get(lwm2m_debug_sem(), TX_NO_WAIT), 0u) << "the trace lock is free";
    nimb_os_sem_put(lwm2m_debug_sem());
    lat::on_task("third", [] { EXPECT_EQ(setTaskIdentifier(0, 3), 0) << "the registry mutex is free"; });
    for (auto &a : agents) {
      // The tasks go before their semaphores, since putting the semaphore is the last thing each
      // task does.
      nimb_os_task_delete(a.task);
      tx_semaphore_delete(&a.done);
    }
  });
}

// Without a tap the lines go to the application trace facility, which
// takes them only while class TC_LWM2M is enabled.
TEST(Lwm2mTrace, LinesReachTheTraceFacilityWhileTheirClassIsEnabled) {
  lat::boot([] {
    ostra_lwm2m_utils_debug_emit_set(nullptr);
    nimb_trace_reset_state();
    EXPECT_EQ(LWM2M_LOG("to the facility"), -1) << "class 11 disabled";
    ASSERT_EQ(nimb_trace_enable_class(TC_LWM2M), 1);
    EXPECT_EQ(LWM2M_LOG("to the facility"), 0);
    // Enabling TC_LWM2M opens that class alone, so a TC_SMS line is still turned away.
    EXPECT_EQ(ostra_lwm2m_utils_debug_trace("f", 1, TC_SMS, 4, "another class"), -1);
    nimb_trace_reset_state();
  });
}

// A line no one takes costs no formatting and no wait for the trace lock:
// with the lock held, a line of a disabled class still comes back at once.
TEST(Lwm2mTrace, ALineOfADisabledClassIsDroppedBeforeTheLock) {
  lat::boot([] {
    ostra_lwm2m_utils_debug_emit_set(nullptr);
    nimb_trace_reset_state();
    auto take_all = [](const char *, uint32_t, uint32_t, uint32_t, const char *) -> uint8_t { return 1; };
    const struct {
      bool enabled;
      bool tapped;
      uint8_t wanted;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}};
    for (const auto &c : cases) {
      if (c.enabled) {
        ASSERT_EQ(nimb_trace_enable_class(TC_LWM2M), 1);
      }
      if (c.tapped) ostra_lwm2m_utils_debug_emit_set(take_all);
      EXPECT_EQ(ostra_lwm2m_utils_debug_wanted(TC_LWM2M), c.wanted) << c.enabled << c.tapped;
      // A tap makes every class tested here wanted, while enabling a class counts for that class
      // only.
      EXPECT_EQ(ostra_lwm2m_utils_debug_wanted(TC_SMS), c.tapped ? 1 : 0) << c.enabled << c.tapped;
      ostra_lwm2m_utils_debug_emit_set(nullptr);
      nimb_trace_reset_state();
    }
    // A ThreadX semaphore has no owner, so a trace that tried to take this lock would block even
    // in the task holding it. The -1 below must therefore come from a check made before the lock.
    ASSERT_EQ(nimb_os_sem_get(lwm2m_debug_sem(), TX_NO_WAIT), 0u);
    EXPECT_EQ(LWM2M_DBG("not taken %s", "while the lock is held"), -1);
    nimb_os_sem_put(lwm2m_debug_sem());
  });
}

TEST(Lwm2mTrace, DebugUrcsNeedTheFlagAndTheCoreLevelMapsClientLevels) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      lwm2m_client_record *r = getClientRecord();
      ASSERT_NE(r, nullptr);
      r->values->customization = LWM2M_CUSTOM_OSTRA;
      EXPECT_EQ(ostra_lwm2m_utils_debug_urc("hello", 0), -1);
      EXPECT_TRUE(lat::traced("URC are not enabled"));
      setLwm2mUrcEnabled(1);
      EXPECT_EQ(getLwm2mUrcEnabled(), 1);
      // The flag was set to 1 above and is not cleared here; the getter answers 0 because it also
      // looks at the customization.
      r->values->customization = LWM2M_CUSTOM_VZW;
      EXPECT_EQ(getLwm2mUrcEnabled(), 0) << "only the own configuration turns them on";
      // With force the text goes to the AT ports through a parser handle
      // taken for it and given back: the four handles stay the
      // applications'.
      static std::vector<std::string> urcs;
      // The callback has no captures and can reach only static storage, which outlives one run of
      // this body and so is emptied by hand.
      urcs.clear();
      static const nimb_atp_fwd_ops ops = {nullptr, nullptr, nullptr, [](const char *name, const char *text) {
                                             urcs.push_back(std::string(name) + "|" + text);
                                             return 0;
                                           }};
      nimb_atp_reset_state();
      nimb_atp_set_fwd_ops(&ops);
      // Force works although the flag now reads 0. The text is split at the colon into the name
      // and the rest.
      EXPECT_EQ(ostra_lwm2m_utils_debug_urc("LWM2M-KRV:\"hello\"", 1), 0);
      ASSERT_EQ(urcs.size(), 1u);
      EXPECT_EQ(urcs[0], "LWM2M-KRV|\"hello\"");
      EXPECT_EQ(getTaskLwm2mHandle(0, LWM2M_HND_ATP), 0u) << "the handle went back";
      nimb_atp_handle h[NIMB_ATP_HANDLES] = {};
      // Taking every handle succeeds only if the forced call kept none.
      for (auto &one : h) EXPECT_EQ(nimb_atp_init(&one, [](nimb_atp_handle, uint32_t, const char *, const char *,
                                                          uint8_t, void *) {}, nullptr), 1);
      // With every handle the applications' no text leaves, and the call says so.
      EXPECT_EQ(ostra_lwm2m_utils_debug_urc("hello", 1), -1);
      EXPECT_TRUE(lat::traced("URC generation fail with error: (-1)"));
      EXPECT_EQ(urcs.size(), 1u);
      for (auto &one : h) nimb_atp_deinit(one);
      nimb_atp_set_fwd_ops(nullptr);
      nimb_atp_reset_state();
    });
    struct row {
      int32_t level;
      uint8_t want;
    } rows[] = {{-1, 0}, {0, 3}, {1, 4}, {2, 6}, {3, 7}};
    // The mapping is not a fixed offset: client level 1 gives 4, but 2 gives 6. The last row
    // leaves 7, which the unknown level 4 must not change.
    for (const auto &r : rows) {
      lwm2m_core_set_log_level(r.level);
      EXPECT_EQ(lwm2m_core_log_level_get(), r.want);
    }
    lwm2m_core_set_log_level(4);
    EXPECT_EQ(lwm2m_core_log_level_get(), 7) << "an unknown level leaves it";
    EXPECT_TRUE(lat::traced("Unknown core LogLevel: 4"));
    lwm2m_core_log_level_set(3);
    lat::clear_lines();
    // A core line passes when its level is not above the one set: with 3 set, level 4 is dropped
    // and level 3 is written.
    lwm2m_core_log(4, "core %s", "hidden");
    lwm2m_core_log(3, "core %s", "shown");
    EXPECT_FALSE(lat::traced("core hidden"));
    EXPECT_TRUE(lat::traced("core shown"));
  });
}

}  // namespace
