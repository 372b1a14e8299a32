// Message tasks, their queue and the location timers: order, refusal after
// the queue is unblocked, the pending-count warning and the timer rules.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "loc_msg_q.h"
#include "loc_msg_task.h"
#include "loc_os.h"
#include "loc_test_env.h"
#include "loc_timer.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

struct ran_log {
  std::vector<int> order;
  std::vector<std::string> threads;
  TX_SEMAPHORE done{};
};
ran_log *g_ran;
int g_freed;

struct NumberMsg : LocMsg {
  int mN;
  explicit NumberMsg(int n) : mN(n) {}
  ~NumberMsg() override { g_freed++; }
  void proc() const override {
    char name[32] = {};
    vekt_thread_get_name(name, sizeof name);
    g_ran->order.push_back(mN);
    g_ran->threads.emplace_back(name);
    tx_semaphore_put(&g_ran->done);
  }
};

void wait_runs(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(tx_semaphore_get(&g_ran->done, TX_WAIT_FOREVER), TX_SUCCESS);
}

TEST(LocMsgTask, ElevenPostsRunInOrderAndTheEleventhWarnsWithItsCount) {
  loct::boot([] {
    ran_log log;
    g_ran = &log;
    tx_semaphore_create(&log.done, kt::name("done"), 0);
    auto *task = new MsgTask("LocHalWorker", false);
    ASSERT_TRUE(task->hasThread());
    // The body outranks the task's thread: nothing runs until it waits.
    for (int i = 1; i <= 11; i++) task->sendMsg(new NumberMsg(i));
    EXPECT_EQ(loct::count_logged("messages pending"), 1u);
    EXPECT_TRUE(loct::logged("11 messages pending"));
    wait_runs(11);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Whatever the task is called, its OS thread has the layer's name.
    EXPECT_EQ(log.threads.front(), "location");
    task->destroy();
    tx_semaphore_delete(&log.done);
  });
}

TEST(LocMsgQueue, UnblockWakesTheWaitingReceiverAndRefusesLaterSends) {
  loct::boot([] {
    void *q = nullptr;
    ASSERT_EQ(msg_q_init(&q), eMSG_Q_SUCCESS);
    struct ctx {
      void *q;
      int rv = 1;
      TX_SEMAPHORE back{};
    } c;
    c.q = q;
    tx_semaphore_create(&c.back, kt::name("back"), 0);
    static ctx *s;
    s = &c;
    kt::thread receiver;
    receiver.create("rcv", 20, [] {
      void *m = nullptr;
      s->rv = msg_q_rcv(s->q, &m);
      tx_semaphore_put(&s->back);
    });
    tx_thread_sleep(1);  // the receiver now waits on the empty queue
    EXPECT_EQ(c.rv, 1);
    EXPECT_EQ(msg_q_unblock(q), eMSG_Q_SUCCESS);
    ASSERT_EQ(tx_semaphore_get(&c.back, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(c.rv, eMSG_Q_UNAVAILABLE_RESOURCE);
    int dummy = 0;
    EXPECT_EQ(msg_q_snd(q, &dummy, nullptr), eMSG_Q_UNAVAILABLE_RESOURCE);
    EXPECT_EQ(msg_q_unblock(q), eMSG_Q_UNAVAILABLE_RESOURCE);
    EXPECT_EQ(msg_q_snd(nullptr, &dummy, nullptr), eMSG_Q_INVALID_HANDLE);
    EXPECT_EQ(msg_q_destroy(&q), eMSG_Q_SUCCESS);
    EXPECT_EQ(q, nullptr);
    EXPECT_STREQ(loc_get_msg_q_status(-9), "UNKNOWN");
    tx_thread_terminate(&receiver.tcb);
    tx_thread_delete(&receiver.tcb);
    tx_semaphore_delete(&c.back);
  });
}

TEST(LocMsgTask, DestroyEndsTheBlockedLoopAndItsQueuedMessagesAreFreedNotRun) {
  loct::boot([] {
    ran_log log;
    g_ran = &log;
    tx_semaphore_create(&log.done, kt::name("done"), 0);
    g_freed = 0;
    auto *task = new MsgTask("t", true);
    task->sendMsg(new NumberMsg(1));
    wait_runs(1);
    // Posted, then the task goes before its thread runs again.
    task->sendMsg(new NumberMsg(2));
    task->destroy();  // joins: the thread has ended and deleted the task
    EXPECT_EQ(log.order, std::vector<int>{1});
    EXPECT_EQ(g_freed, 2);
    tx_semaphore_delete(&log.done);
  });
}

TEST(LocOs, ThreadsGetTheDefaultNamePriorityAndStackAndBadArgumentsAreRefused) {
  loct::boot([] {
    static TX_SEMAPHORE ran;
    tx_semaphore_create(&ran, kt::name("ran"), 0);
    loc_os_thread t = nullptr;
    ASSERT_EQ(loc_os_thread_create(&t, nullptr,
                                   [](void *) -> void * {
                                     tx_semaphore_put(&ran);
                                     return nullptr;
                                   },
                                   nullptr),
              LOC_OS_OK);
    EXPECT_STREQ(t->name, "location");
    EXPECT_EQ(t->priority, 121u);
    EXPECT_EQ(t->stack_size, 20480u);
    ASSERT_EQ(tx_semaphore_get(&ran, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(loc_os_thread_join(t), LOC_OS_OK);
    loc_os_thread_release(t);
    auto noop = [](void *) -> void * { return nullptr; };
    EXPECT_EQ(loc_os_thread_create(nullptr, nullptr, noop, nullptr), LOC_OS_ERR_INVALID);
    loc_os_thread_attr a{"x", 256, 4096};
    EXPECT_EQ(loc_os_thread_create(&t, &a, noop, nullptr), LOC_OS_ERR_INVALID);
    tx_semaphore_delete(&ran);
  });
}

// A boot ends with a layer thread still waiting, as the module's workers
// are at a power-off. The next boot's heap is new: the records of the last
// one lie in memory that is anyone's by then.
TEST(LocOs, AThreadLeftWaitingAtABootsEndIsNoneOfTheNextBootsThreads) {
  static TX_SEMAPHORE never;
  auto wait_forever = [](void *) -> void * {
    tx_semaphore_get(&never, TX_WAIT_FOREVER);
    return nullptr;
  };
  auto look_up_self = [](void *out) -> void * {
    *static_cast<loc_os_thread *>(out) = loc_os_thread_self();
    return nullptr;
  };
  for (int boot = 1; boot <= 2; boot++) {
    SCOPED_TRACE(boot);
    loct::boot([&] {
      tx_semaphore_create(&never, kt::name("never"), 0);
      loc_os_thread t = nullptr, seen = nullptr;
      ASSERT_EQ(loc_os_thread_create(&t, nullptr, look_up_self, &seen), LOC_OS_OK);
      ASSERT_EQ(loc_os_thread_join(t), LOC_OS_OK);
      EXPECT_EQ(seen, t);
      loc_os_thread_release(t);
      // The released record's memory, taken and written by someone else.
      void *other = sys_malloc(sizeof(loc_os_thread_record));
      ASSERT_NE(other, nullptr);
      memset(other, 0xA5, sizeof(loc_os_thread_record));
      EXPECT_EQ(loc_os_thread_self(), nullptr) << "the body is no thread of the layer";
      sys_free(other);
      loc_os_thread w = nullptr;
      ASSERT_EQ(loc_os_thread_create(&w, nullptr, wait_forever, nullptr), LOC_OS_OK);
    });
  }
}

// The last reference to a detached thread's delegate may go on the thread
// itself, which then releases its own record before its start function
// returns. The record stays the thread's until then: a thread made in the
// memory meanwhile is not taken for ended when the first one ends.
TEST(LocOs, ARecordReleasedOnItsOwnThreadIsNoOtherThreadsAtThatThreadsEnd) {
  loct::boot([] {
    static TX_SEMAPHORE released, go;
    tx_semaphore_create(&released, kt::name("released"), 0);
    tx_semaphore_create(&go, kt::name("go"), 0);
    loc_os_thread first = nullptr;
    ASSERT_EQ(loc_os_thread_create(&first, nullptr,
                                   [](void *) -> void * {
                                     loc_os_thread_release(loc_os_thread_self());
                                     tx_semaphore_put(&released);  // the body, which outranks it, runs
                                     return nullptr;
                                   },
                                   nullptr),
              LOC_OS_OK);
    ASSERT_EQ(tx_semaphore_get(&released, TX_WAIT_FOREVER), TX_SUCCESS);
    static bool second_ended;
    second_ended = false;
    loc_os_thread second = nullptr;
    ASSERT_EQ(loc_os_thread_create(&second, nullptr,
                                   [](void *) -> void * {
                                     tx_semaphore_get(&go, TX_WAIT_FOREVER);
                                     second_ended = true;
                                     return nullptr;
                                   },
                                   nullptr),
              LOC_OS_OK);
    loct::settle();  // the first thread ends; the second waits
    tx_semaphore_put(&go);
    EXPECT_EQ(loc_os_thread_join(second), LOC_OS_OK);
    EXPECT_TRUE(second_ended) << "the join returned before the thread had ended";
    loc_os_thread_release(second);
    tx_semaphore_delete(&go);
    tx_semaphore_delete(&released);
  });
}

struct CountingTimer : LocTimer {
  uint32_t fired = 0;
  TX_SEMAPHORE sem{};
  CountingTimer() { tx_semaphore_create(&sem, kt::name("fired"), 0); }
  ~CountingTimer() { tx_semaphore_delete(&sem); }
  void timeOutCallback() override {
    fired++;
    stop();
    tx_semaphore_put(&sem);
  }
};

TEST(LocTimer, StartingARunningTimerFailsAndKeepsTheFirstExpiry) {
  loct::boot([] {
    auto *t = new CountingTimer();
    ULONG t0 = tx_time_get();
    ASSERT_TRUE(t->start(100));
    EXPECT_FALSE(t->start(5000));
    ASSERT_EQ(tx_semaphore_get(&t->sem, TX_WAIT_FOREVER), TX_SUCCESS);
    ULONG waited = tx_time_get() - t0;
    EXPECT_GE(waited, 10u);  // 100 ms in 10 ms ticks
    EXPECT_LT(waited, 500u);
    EXPECT_EQ(t->fired, 1u);
    delete t;
  });
}

struct util_hits {
  uint32_t n = 0;
  std::string thread;
  TX_SEMAPHORE sem{};
};

TEST(LocUtilTimer, ExpiryRunsTheCallbackOnTheTimerTaskAndStopWithoutStartOnlyLogs) {
  loct::boot([] {
    util_hits hits;
    tx_semaphore_create(&hits.sem, kt::name("hits"), 0);
    auto *t = new LocUtilTimer("ravel_adapter_pending_msg_timer");
    t->stop();
    EXPECT_TRUE(loct::logged("timer [ravel_adapter_pending_msg_timer] not started yet"));
    EXPECT_FALSE(t->isStarted());
    t->set(1,
           [](void *arg) {
             auto *h = static_cast<util_hits *>(arg);
             char name[32] = {};
             vekt_thread_get_name(name, sizeof name);
             h->thread = name;
             h->n++;
             tx_semaphore_put(&h->sem);
           },
           &hits);
    ASSERT_TRUE(t->start());
    EXPECT_TRUE(t->isStarted());
    EXPECT_FALSE(t->start());  // running: refused, still started
    EXPECT_TRUE(t->isStarted());
    ASSERT_EQ(tx_semaphore_get(&hits.sem, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(hits.n, 1u);
    EXPECT_EQ(hits.thread, "location");  // "LocTimerMsgTask" runs on a layer thread
    EXPECT_FALSE(t->isStarted());
    // Stopped on expiry: a second second passes without a second call.
    tx_thread_sleep(200);
    EXPECT_EQ(hits.n, 1u);
    delete t;
    tx_semaphore_delete(&hits.sem);
  });
}

}  // namespace

namespace {

struct SlowTimer : LocTimer {
  static uint32_t calls;
  void timeOutCallback() override { calls++; }
};
uint32_t SlowTimer::calls;

// An expiry queued on the timer task for a timer deleted since runs
// nothing: the timer's memory is not touched again.
// Waits until the timer task has handled every message posted before this
// one: a marker it runs last.
void drain_timer_task() {
  struct Marker : LocMsg {
    TX_SEMAPHORE *done;
    void proc() const override { tx_semaphore_put(done); }
  };
  TX_SEMAPHORE done{};
  tx_semaphore_create(&done, kt::name("done"), 0);
  auto *m = new Marker();
  m->done = &done;
  loc_timer_task()->sendMsg(m);
  EXPECT_EQ(tx_semaphore_get(&done, TX_WAIT_FOREVER), TX_SUCCESS);
  tx_semaphore_delete(&done);
}

TEST(LocTimer, AnExpiryQueuedForADeletedTimerRunsNothing) {
  loct::boot([] {
    SlowTimer::calls = 0;
    auto *t = new SlowTimer();
    // The timer task outranks nothing here: its thread waits behind the body.
    static TX_SEMAPHORE hold;
    tx_semaphore_create(&hold, kt::name("hold"), 0);
    struct Blocker : LocMsg {
      void proc() const override { tx_semaphore_get(&hold, TX_WAIT_FOREVER); }
    };
    loc_timer_task()->sendMsg(new Blocker());
    ASSERT_TRUE(t->start(10));
    tx_thread_sleep(5);  // 50 ms of virtual time: the expiry is queued behind the blocker
    t->stop();
    delete t;
    auto *fresh = new SlowTimer();  // may reuse the memory
    tx_semaphore_put(&hold);
    drain_timer_task();
    EXPECT_EQ(SlowTimer::calls, 0u);
    delete fresh;
    tx_semaphore_delete(&hold);
  });
}

// Holds the timer services' callback thread in a callback until released:
// an expiry that comes meanwhile waits there, before it is posted.
TX_SEMAPHORE g_slave_hold;
void hold_slave(timer_cb_data_type) { tx_semaphore_get(&g_slave_hold, TX_WAIT_FOREVER); }

// An expiry that came before the timer was stopped runs nothing, whether it
// waited on the timer task or still in the timer services, and whether the
// timer stays stopped or was started again meanwhile: a blocking wait's
// time-out of one step ends no later step's wait, nor cancels its timer.
TEST(LocTimer, AnExpiryQueuedBeforeAStopRunsNothing) {
  enum class held_in { timer_task, timer_services };
  for (const held_in where : {held_in::timer_task, held_in::timer_services})
    for (const bool restarted : {false, true}) {
      loct::boot([where, restarted] {
        // On the body's thread: a trace is its thread's own.
        const char *place = where == held_in::timer_task ? "held on the timer task" : "held in the timer services";
        SCOPED_TRACE(std::string(place) + (restarted ? ", started again" : ", stopped"));
        SlowTimer::calls = 0;
        auto *t = new SlowTimer();
        static TX_SEMAPHORE hold;
        tx_semaphore_create(&hold, kt::name("hold"), 0);
        tx_semaphore_create(&g_slave_hold, kt::name("slave hold"), 0);
        struct Blocker : LocMsg {
          void proc() const override { tx_semaphore_get(&hold, TX_WAIT_FOREVER); }
        };
        timer_type holder{};
        if (where == held_in::timer_task) {
          loc_timer_task()->sendMsg(new Blocker());
        } else {
          ASSERT_EQ(timer_def(&holder, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(&hold_slave), 1),
                    TIMER_OK);
          ASSERT_EQ(timer_set32(&holder, 5, 0, TIMER_UNIT_MSEC), TIMER_OK);
        }
        ASSERT_TRUE(t->start(10));
        tx_thread_sleep(5);  // 50 ms of virtual time: the expiry waits behind the blocker
        t->stop();
        if (restarted) {
          ASSERT_TRUE(t->start(60000));
        }
        tx_semaphore_put(where == held_in::timer_task ? &hold : &g_slave_hold);
        // Posted once the timer services' thread, which outranks this one,
        // has posted the expiry it held.
        drain_timer_task();
        EXPECT_EQ(SlowTimer::calls, 0u);
        EXPECT_EQ(t->running(), restarted);
        delete t;
        if (where == held_in::timer_services) timer_undef(&holder);
        tx_semaphore_delete(&g_slave_hold);
        tx_semaphore_delete(&hold);
      });
    }
}

}  // namespace

namespace {

// A callback that holds the timer task inside it until the test lets go.
struct held_callback {
  TX_SEMAPHORE entered{};
  TX_SEMAPHORE release{};
  uint32_t calls = 0;
  static void run(void *arg) {
    auto *h = static_cast<held_callback *>(arg);
    h->calls++;
    tx_semaphore_put(&h->entered);
    tx_semaphore_get(&h->release, TX_WAIT_FOREVER);
  }
};

// Two threads act on a timer while another timer's callback holds the
// timer task: both wait for the callback to end, and are let in one after
// the other, the first-come first. Each sees what the one before it left:
// a second start is refused rather than redefining the armed timer, and a
// stop after the start leaves the timer stopped, not firing expiries that
// run nothing.
TEST(LocTimer, TwoCallsThatWaitForARunningCallbackActOneAfterTheOther) {
  for (const bool then_stop : {false, true}) {
    loct::boot([then_stop] {
      SCOPED_TRACE(then_stop ? "a start, then a stop" : "two starts");
      held_callback h;
      tx_semaphore_create(&h.entered, kt::name("entered"), 0);
      tx_semaphore_create(&h.release, kt::name("release"), 0);
      auto *holder = new LocUtilTimer("holder");
      holder->set(1, held_callback::run, &h);
      static CountingTimer *t;
      t = new CountingTimer();
      ASSERT_TRUE(holder->start());
      ASSERT_EQ(tx_semaphore_get(&h.entered, TX_WAIT_FOREVER), TX_SUCCESS);
      static uint32_t started;
      started = 0;
      kt::thread first, second;
      // A minute: no expiry of its own comes within the settling ticks.
      first.create("first", 20, [] { started += t->start(60000) ? 1 : 0; });
      if (then_stop)
        second.create("second", 30, [] { t->stop(); });
      else
        second.create("second", 30, [] { started += t->start(60000) ? 1 : 0; });
      loct::settle();  // both now wait for the held callback
      EXPECT_EQ(started, 0u);
      tx_semaphore_put(&h.release);
      loct::settle();
      EXPECT_EQ(started, 1u);
      EXPECT_EQ(t->running(), !then_stop);
      if (!then_stop) {
        ASSERT_EQ(tx_semaphore_get(&t->sem, TX_WAIT_FOREVER), TX_SUCCESS);
        EXPECT_EQ(t->fired, 1u);
      }
      tx_thread_delete(&first.tcb);
      tx_thread_delete(&second.tcb);
      delete t;
      delete holder;
      tx_semaphore_delete(&h.release);
      tx_semaphore_delete(&h.entered);
    });
  }
}

// A start from a thread the timer task outranks, with no time to wait: the
// expiry runs before the starter is back, and the timer it leaves is
// stopped and says so, so that the next start is not taken for a second.
TEST(LocUtilTimer, AnArmThatExpiresBeforeItsStartReturnsLeavesTheTimerStopped) {
  loct::boot([] {
    static util_hits hits;
    hits = util_hits{};
    tx_semaphore_create(&hits.sem, kt::name("hits"), 0);
    static LocUtilTimer *t;
    t = new LocUtilTimer("zero_timer");
    t->set(0, [](void *) {
      hits.n++;
      tx_semaphore_put(&hits.sem);
    }, nullptr);
    static TX_SEMAPHORE returned;
    tx_semaphore_create(&returned, kt::name("returned"), 0);
    static bool accepted;
    accepted = false;
    kt::thread starter;
    starter.create("starter", 200, [] {
      accepted = t->start();
      tx_semaphore_put(&returned);
    });
    ASSERT_EQ(tx_semaphore_get(&returned, TX_WAIT_FOREVER), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_get(&hits.sem, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(hits.n, 1u);
    EXPECT_FALSE(t->running());
    EXPECT_FALSE(t->isStarted());
    tx_thread_delete(&starter.tcb);
    delete t;
    tx_semaphore_delete(&returned);
    tx_semaphore_delete(&hits.sem);
  });
}

}  // namespace
