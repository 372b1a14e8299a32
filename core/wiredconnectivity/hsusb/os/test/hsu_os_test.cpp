// The USB OS layer on a booted board with the timer services: the USB stack
// thread sleeping on wait channels while the test's thread wakes it, time-
// outs that give every lock back, USB timers on the adaptation task, and
// work items on the task thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "dog.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_internal.h"
#include "jos_mem.h"
#include "queue.h"
#include "hsu_test_env.h"
#include "timetick.h"
#include "vekt.h"

namespace {

alignas(64) uint8_t g_pool[64 * 1024];

// The layer's start as the stack start makes it: memory, the adaptation
// task, the sync layer (which leaves the giant mutex held at depth 1).
void with_usb_os(const std::function<void()> &body) {
  hsut::boot([&] {
    hsu_os_reset();
    hsu_log_reset();
    jos_mem_config cfg{g_pool, 0x1000000u, sizeof g_pool, nullptr, 0, 0};
    jos_mem_init(&cfg);
    dog_init();  // the adaptation task is a watchdog client
    ASSERT_EQ(hsu_al_task_start(), 0);
    hsu_os_sync_init();
    ASSERT_EQ(hsu_os_giant_depth(), 1u);
    body();
    hsu_al_task_stop();
    hsu_os_reset();
  });
}

// What the USB stack thread of a test did, in order.
struct thread_log {
  std::vector<std::string> events;
  vekt_signal_t done;
};

thread_log *g_tl;
uint32_t g_ch[2];

void sleep_on_both(uint32_t) {
  g_tl->events.push_back("ch0:" + std::to_string(hsu_os_msleep(g_ch[0], 0)));
  g_tl->events.push_back("ch1:" + std::to_string(hsu_os_msleep(g_ch[1], 0)));
  vekt_signal_set(&g_tl->done, 1);
}

uint32_t wait_done() { return vekt_signal_wait(&g_tl->done, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR); }

TEST(HsuOsWaitChannel, WakeUpOnOneChannelLeavesTheSleeperOfTheOtherAsleep) {
  with_usb_os([] {
    thread_log tl;
    g_tl = &tl;
    vekt_signal_init(&tl.done);
    ASSERT_EQ(hsu_os_msleep_init(&g_ch[0]), 0);
    ASSERT_EQ(hsu_os_msleep_init(&g_ch[1]), 0);
    uint32_t third;
    EXPECT_EQ(hsu_os_msleep_init(&third), HSU_OS_ENOMEM);
    hsu_os_thread_handle h = 0;
    ASSERT_EQ(hsu_os_thread_create(sleep_on_both, 0, 0, &h), 0);
    // The USB thread runs only while the giant mutex is free.
    hsu_os_giant_unlock();
    hsu_os_delay_ms(5);
    EXPECT_EQ(hsu_os_msleep_count(g_ch[0]), -1) << "the stack thread sleeps on channel 0";

    hsu_os_wakeup(g_ch[1]); // banked for channel 1, not a wake-up of channel 0
    hsu_os_delay_ms(5);
    EXPECT_TRUE(tl.events.empty());
    EXPECT_EQ(hsu_os_msleep_count(g_ch[1]), 1);

    hsu_os_wakeup(g_ch[1]); // a second early wake-up is not banked twice
    EXPECT_EQ(hsu_os_msleep_count(g_ch[1]), 1);

    hsu_os_wakeup(g_ch[0]);
    wait_done();
    EXPECT_EQ(tl.events, (std::vector<std::string>{"ch0:0", "ch1:0"}));
    EXPECT_EQ(hsu_os_msleep_count(g_ch[0]), 0);
    EXPECT_EQ(hsu_os_msleep_count(g_ch[1]), 0) << "the banked wake-up was taken once";
    HSU_GIANT_LOCK();
    hsu_os_msleep_uninit(g_ch[0]);
    hsu_os_msleep_uninit(g_ch[1]);
    HSU_GIANT_UNLOCK();
    vekt_signal_destroy(&tl.done);
  });
}

void sleep_with_timeout(uint32_t) {
  uint32_t depth_before = hsu_os_giant_depth();
  int rc = hsu_os_msleep(g_ch[0], 20);
  g_tl->events.push_back("rc:" + std::to_string(rc));
  g_tl->events.push_back("depth:" + std::to_string(hsu_os_giant_depth() - depth_before));
  g_tl->events.push_back("count:" + std::to_string(hsu_os_msleep_count(g_ch[0])));
  vekt_signal_set(&g_tl->done, 1);
  // Sleeps again so that the test sees whether a wake-up finds it.
  g_tl->events.push_back("again:" + std::to_string(hsu_os_msleep(g_ch[0], 0)));
  vekt_signal_set(&g_tl->done, 1);
}

TEST(HsuOsWaitChannel, TimeOutGivesTheGiantMutexBackAndEmptiesTheWaiterSlot) {
  with_usb_os([] {
    thread_log tl;
    g_tl = &tl;
    vekt_signal_init(&tl.done);
    ASSERT_EQ(hsu_os_msleep_init(&g_ch[0]), 0);
    hsu_os_thread_handle h = 0;
    ASSERT_EQ(hsu_os_thread_create(sleep_with_timeout, 0, 0, &h), 0);
    hsu_os_giant_unlock();
    wait_done();
    EXPECT_EQ(tl.events, (std::vector<std::string>{"rc:-11", "depth:0", "count:0"}));
    // The test's own thread takes the giant mutex the timed-out sleeper had
    // given up, and its wake-up reaches the sleeper's second wait.
    HSU_GIANT_LOCK();
    EXPECT_TRUE(hsu_os_giant_is_held());
    hsu_os_wakeup(g_ch[0]);
    HSU_GIANT_UNLOCK();
    wait_done();
    EXPECT_EQ(tl.events.back(), "again:0");
    EXPECT_EQ(hsu_os_sync_timeouts_without_timeout(), 0u);
    vekt_signal_destroy(&tl.done);
  });
}

// ---- USB timers --------------------------------------------------------------

std::atomic<int> g_fired;
std::atomic<int> g_fired_with_giant;
void count_expiry(uint32_t arg) {
  g_fired += static_cast<int>(arg);
  if (hsu_os_giant_is_held()) g_fired_with_giant++;
}

TEST(HsuTimer, ExpiryRunsOnTheAdaptationTaskUnderTheGiantMutexAndACancelHolds) {
  with_usb_os([] {
    hsu_os_giant_unlock();
    g_fired = 0;
    g_fired_with_giant = 0;
    hsu_timer_handle_type a = hsu_timer_init(3, HSU_TIMER_F_GIANT, count_expiry, 1);
    EXPECT_EQ(hsu_timer_init(3, HSU_TIMER_F_GIANT, count_expiry, 1), a) << "same id, callback and argument";
    EXPECT_EQ(hsu_timer_repeats(a), 1u);
    hsu_timer_handle_type b = hsu_timer_init(3, HSU_TIMER_F_GIANT, count_expiry, 100);
    EXPECT_NE(a, b);
    hsu_timer_set(&a, 10, HSU_TIMER_UNIT_MS);
    hsu_timer_set(&b, 10, HSU_TIMER_UNIT_MS);
    hsu_timer_cancel(&b);
    hsu_os_delay_ms(30);
    EXPECT_EQ(g_fired.load(), 1) << "only the timer left armed fired";
    EXPECT_EQ(g_fired_with_giant.load(), 1);

    // An expiry already queued when the cancel comes is dropped: the
    // adaptation task is held off with the giant mutex.
    HSU_GIANT_LOCK();
    hsu_timer_set(&a, 5, HSU_TIMER_UNIT_MS);
    hsu_os_delay_ms(10); // expired and queued, waiting for the mutex
    hsu_timer_cancel(&a);
    HSU_GIANT_UNLOCK();
    hsu_os_delay_ms(10);
    EXPECT_EQ(g_fired.load(), 1);

    hsu_timer_handle_type none = 0;
    hsu_timer_cancel(&none); // only logged
  });
}

// A short delay is never shorter than asked: a loop of 1 ms delays (how a
// kernel thread waits for a host thread) lets board time pass, so a 20 ms
// USB timer comes due within it.
TEST(HsuTimer, ALoopOfShortDelaysLetsATimerComeDue) {
  with_usb_os([] {
    hsu_os_giant_unlock();
    g_fired = 0;
    hsu_timer_handle_type t = hsu_timer_init(4, HSU_TIMER_F_GIANT, count_expiry, 1);
    const uint32_t start = timetick_get_ms();
    hsu_os_delay_ms(1);
    EXPECT_GE(timetick_get_ms() - start, 1u) << "a 1 ms delay took no board time";
    hsu_timer_set(&t, 20, HSU_TIMER_UNIT_MS);
    for (int i = 0; i < 100 && g_fired == 0; i++) hsu_os_delay_ms(1);
    EXPECT_EQ(g_fired.load(), 1);
  });
}

// ---- work items --------------------------------------------------------------

std::vector<std::string> *g_runs;
jtask_h *g_self;

void record(uint32_t arg) { g_runs->push_back("item" + std::to_string(arg)); }

void reschedule_self(uint32_t arg) {
  g_runs->push_back("self" + std::to_string(arg) + ":" + std::to_string(jtask_state(g_self)));
  if (arg < 2) {
    EXPECT_EQ(jtask_schedule(g_self, 0, reschedule_self, arg + 1), 0);
    g_runs->push_back("state:" + std::to_string(jtask_state(g_self)));
  }
}

std::atomic<bool> g_slow_done;
void slow(uint32_t) {
  hsu_os_sleep_ms(200); // gives the giant mutex up while it works
  g_slow_done = true;
}

TEST(JosTask, ItemsRunInDueOrderAndARescheduleFromItsOwnCallbackRunsLater) {
  with_usb_os([] {
    std::vector<std::string> runs;
    g_runs = &runs;
    ASSERT_EQ(jos_sync_init(), 0);
    jtask_h *t[3] = {};
    for (auto *&x : t) ASSERT_EQ(jtask_init(&x, 0), 0);
    EXPECT_EQ(jtask_schedule(static_cast<jtask_h *>(nullptr), 0, record, 0), HSU_OS_EINVAL);
    ASSERT_EQ(jtask_schedule(t[0], 20, record, 0), 0);
    ASSERT_EQ(jtask_schedule(t[1], 10, record, 1), 0);
    ASSERT_EQ(jtask_schedule(t[2], 10, record, 2), 0); // same due time: after item 1
    EXPECT_TRUE(jtask_is_pending(t[0]));
    hsu_os_sleep_ms(50);
    EXPECT_EQ(runs, (std::vector<std::string>{"item1", "item2", "item0"}));

    runs.clear();
    g_self = t[0];
    ASSERT_EQ(jtask_schedule(t[0], 0, reschedule_self, 0), 0);
    hsu_os_sleep_ms(20);
    EXPECT_EQ(runs, (std::vector<std::string>{"self0:1", "state:3", "self1:1", "state:3", "self2:1"}));
    EXPECT_EQ(jtask_state(t[0]), JTASK_IDLE);
    for (auto *x : t) jtask_uninit(x);
    jos_sync_uninit();
  });
}

TEST(JosTask, StoppingARunningItemFromAnotherThreadWaitsForItsCallback) {
  with_usb_os([] {
    ASSERT_EQ(jos_sync_init(), 0);
    jtask_h *t = nullptr;
    ASSERT_EQ(jtask_init(&t, 0), 0);
    g_slow_done = false;
    ASSERT_EQ(jtask_schedule(t, 0, slow, 0), 0);
    hsu_os_sleep_ms(10);
    ASSERT_EQ(jtask_state(t), JTASK_RUNNING);
    jtask_stop(t); // blocks in 50 ms steps, the giant mutex given up
    EXPECT_TRUE(g_slow_done.load());
    EXPECT_EQ(jtask_state(t), JTASK_IDLE);
    EXPECT_EQ(hsu_os_giant_depth(), 1u) << "the stopper holds its own level again";
    EXPECT_EQ(jtask_schedule(t, 0, record, 9), 0) << "a stopped item can be scheduled again";
    jtask_stop(t);
    jtask_uninit(t);
    jos_sync_uninit();
  });
}

TEST(HsuOsDevice, NameAndUnitAreFormattedTogether) {
  with_usb_os([] {
    jdevice_t parent = jdevice_add(nullptr);
    jdevice_t d = jdevice_add(parent);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(j_device_get_nameunit(d), "");
    j_device_set_nameunit(d, "snps_dcd", 0);
    EXPECT_STREQ(j_device_get_nameunit(d), "snps_dcd0");
    EXPECT_EQ(j_device_get_parent(d), parent);
    jdevice_delete(d);
    jdevice_delete(parent);
    jdevice_delete(nullptr);
  });
}

TEST(HsuOsFatal, UnlockingTheGiantMutexAtDepthZeroIsFatal) {
  EXPECT_DEATH(with_usb_os([] {
                 hsu_os_giant_unlock();
                 hsu_os_giant_unlock();
               }),
               "err_fatal_raise hsu_os_sync.cpp:[0-9]+");
}

} // namespace

// ---- the adaptation task's received-item queues and host wake-up ----------

struct rx_item {
  queue_link_type link;
  int port, seq;
};
std::vector<int> g_delivered;
bool g_port0_open;
std::atomic<int> g_wakeups{0}, g_wakeup_with_giant{0};

void on_serial(void *item) { g_delivered.push_back(static_cast<rx_item *>(item)->seq); }
int port_open(void *item) { return static_cast<rx_item *>(item)->port != 0 || g_port0_open; }
int wake(uint8_t) {
  g_wakeups++;
  if (hsu_os_giant_is_held()) g_wakeup_with_giant++;
  return -22;
}

// Waits on the kernel's clock, in ticks, for the task to have done
// something.
template <class F>
bool task_did(F f) {
  for (int i = 0; i < 500 && !f(); i++) hsu_os_delay_ms(10);
  return f();
}

TEST(HsuAlTask, AFlowControlledHeadHoldsBackTheItemsBehindIt) {
  with_usb_os([] {
    HSU_GIANT_UNLOCK();
    g_delivered.clear();
    g_port0_open = false;
    hsu_al_task_forwarders f{};
    f.serial_rx = on_serial;
    f.port_rx_enabled = port_open;
    hsu_al_task_forwarders_set(&f);
    rx_item a{{nullptr}, 0, 1}, b{{nullptr}, 1, 2}, c{{nullptr}, 1, 3};
    hsu_al_task_put_serial_rx_flow(&a);
    hsu_al_task_put_serial_rx_flow(&b);
    rx_item plain{{nullptr}, 0, 9};
    hsu_al_task_put_serial_rx(&plain);
    ASSERT_TRUE(task_did([] { return !g_delivered.empty(); })) << "the plain queue is not flow-controlled";
    EXPECT_EQ(g_delivered, std::vector<int>{9}) << "port 1's item waits behind port 0's";
    EXPECT_EQ(hsu_al_task_forwarding(), 0u);
    g_port0_open = true;
    hsu_al_task_put_serial_rx_flow(&c);
    ASSERT_TRUE(task_did([] { return g_delivered.size() == 4; }));
    EXPECT_EQ(g_delivered, (std::vector<int>{9, 1, 2, 3}));
    EXPECT_EQ(hsu_al_task_forwarding(), 1u);
    hsu_al_task_forwarders_set(nullptr);
    HSU_GIANT_LOCK();
  });
}

TEST(HsuAlTask, TheHostWakeupRunsUnderTheGiantMutex) {
  with_usb_os([] {
    HSU_GIANT_UNLOCK();
    g_wakeups = 0;
    g_wakeup_with_giant = 0;
    hsu_al_task_forwarders f{};
    f.wakeup_host = wake;
    hsu_al_task_forwarders_set(&f);
    hsu_al_task_signal_remote_wakeup();
    ASSERT_TRUE(task_did([] { return g_wakeups.load() == 1; }));
    EXPECT_EQ(g_wakeup_with_giant.load(), 1);
    // The mutex was given back: this thread takes it at once.
    HSU_GIANT_LOCK();
    EXPECT_EQ(hsu_os_giant_depth(), 1u);
    hsu_al_task_forwarders_set(nullptr);
  });
}

namespace {

// The watchdog slot of the adaptation task, or -1.
int al_task_dog_slot() {
  for (uint32_t i = 0; i < DOG_CLIENT_SLOTS; i++)
    if (dog_client_table[i].key != 0xFFFFFFFFu && strncmp(dog_client_table[i].name, "hsu_al_task", 11) == 0)
      return (int)i;
  return -1;
}

}  // namespace

// The task registers with the watchdog for 60 s, its report timer fills the
// countdown again within one report period, an item it hands on is
// followed by a report, and a stopped task gives its slot back, so that
// starts and stops never fill the table.
TEST(HsuAlTask, TheTaskReportsToTheWatchdogAndGivesItsSlotBackWhenItStops) {
  with_usb_os([] {
    HSU_GIANT_UNLOCK();
    ASSERT_TRUE(task_did([] { return al_task_dog_slot() >= 0; })) << "registered";
    const int slot = al_task_dog_slot();
    dog_client &c = dog_client_table[slot];
    EXPECT_EQ(c.timeout, 60u);
    c.countdown = 0;
    bool reported = false;
    for (int i = 0; i < 700 && !reported; i++) {  // the 60 s client's period is 5045 ms
      hsu_os_delay_ms(10);
      reported = c.countdown == 60u;
    }
    EXPECT_TRUE(reported) << "the report timer";

    g_delivered.clear();
    hsu_al_task_serial_forwarders f{on_serial, port_open};
    hsu_al_task_serial_forwarders_set(&f);
    c.countdown = 0;
    rx_item plain{{nullptr}, 0, 7};
    hsu_al_task_put_serial_rx(&plain);
    ASSERT_TRUE(task_did([] { return !g_delivered.empty(); }));
    EXPECT_EQ(c.countdown, 60u) << "a report after the item";
    hsu_al_task_serial_forwarders_set(nullptr);

    for (int round = 0; round < (int)DOG_CLIENT_SLOTS + 1; round++) {
      hsu_al_task_stop();
      ASSERT_LT(al_task_dog_slot(), 0) << "the slot is given back, round " << round;
      ASSERT_EQ(hsu_al_task_start(), 0);
      ASSERT_TRUE(task_did([] { return al_task_dog_slot() >= 0; })) << round;
    }
    HSU_GIANT_LOCK();
  });
}
