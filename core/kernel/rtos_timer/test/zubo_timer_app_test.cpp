// The application timer kernel calls as a loaded application makes them,
// through the kernel-call registry: its handles are its own table's, every
// pointer it passes is checked against its memory, and its timers notify it
// through its notification queues or on its own callback thread.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "board.h"
#include "memheap.h"
#include "rtos_timer_env.h"
#include "time_genoff.h"
#include "time_jul.h"
#include "time_ts.h"
#include "timer.h"
#include "txm_module.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"
#include "zubo_time.h"
#include "zubo_timer.h"
#include "zubo_timer_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_TIMER_ID_BASE, ZUBO_TIMER_ID_COUNT, zubo_timer_handler, zubo_timer_module_stopped},
};

constexpr uint64_t kMs = 19200;

// Where the application's memory lies: argument blocks, attributes and
// outputs all live here.
struct app_memory {
  zubo_request_args args;
  uint32_t handle;
  uint32_t queue;
  zubo_timer_def_attr def;
  zubo_timer_set_attr set;
  zubo_timer_info_type info;
  uint64_t value;
  zubo_timer_notification note;
  uint8_t time[16];
};

alignas(8) uint8_t g_app_a[1024];
alignas(8) uint8_t g_app_b[1024];
alignas(8) uint8_t g_app_c[1024];

using namespace zubo_timer_app;
using zbt::addr;
using zbt::leave;

struct app {
  zbt::data_module module;
  app_memory *mem;
  explicit app(uint8_t *memory) : module(memory, 1024), mem(new (memory) app_memory{}) {}
  // The thread stays the application's after the call.
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t w0 = 0, uint32_t w1 = 0) {
    return zbt::request(&module, &mem->args, id, a1, a2, {w0, w1});
  }
  int32_t create_queue() { return call(ZUBO_TIMER_ID_NOTIFY_CREATE, addr(&mem->queue)); }
  int32_t define(uint8_t notify_type, uint32_t target, uint32_t data, uint32_t owner = 0x0A0A0A0A) {
    mem->def = zubo_timer_def_attr{0, notify_type, reinterpret_cast<void *>(static_cast<uintptr_t>(target)), data};
    return call(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), owner);
  }
  int32_t set_ms(uint32_t handle, uint64_t ms, uint64_t reload = 0) {
    mem->set = zubo_timer_set_attr{ms, reload, TIMER_UNIT_MSEC};
    return call(ZUBO_TIMER_ID_SET, handle, addr(&mem->set));
  }
  int32_t info(uint32_t handle, uint8_t type, uint8_t unit) {
    mem->info = zubo_timer_info_type{type, unit};
    return call(ZUBO_TIMER_ID_GET_INFO, handle, addr(&mem->info), addr(&mem->value));
  }
  int32_t wait(uint32_t queue) { return call(ZUBO_TIMER_ID_NOTIFY_WAIT, queue, addr(&mem->note)); }
};

void boot(const std::function<void()> &body) {
  rtt::boot([&] {
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    body();
    leave();
  });
}

TEST(ZuboTimerApp, TimerNotifiesTheApplicationThroughItsQueue) {
  boot([] {
    app a(g_app_a);
    ASSERT_EQ(a.create_queue(), ZUBO_TIMER_OK);
    uint32_t queue = a.mem->queue;
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_SIGNAL, queue, 0x77), ZUBO_TIMER_OK);
    uint32_t timer = a.mem->handle;
    ASSERT_NE(timer, 0u);
    // The handle names no kernel object by its value: it is not the record's
    // address, which the services were given.
    EXPECT_NE(timer, queue);

    uint64_t start = board_clock_now();
    ASSERT_EQ(a.set_ms(timer, 30, 20), ZUBO_TIMER_OK);
    ASSERT_EQ(a.info(timer, ZUBO_TIMER_INFO_DURATION, TIMER_UNIT_MSEC), ZUBO_TIMER_OK);
    EXPECT_EQ(a.mem->value, 30u);
    for (uint64_t due : {30, 50}) {
      ASSERT_EQ(a.wait(queue), ZUBO_TIMER_OK);
      EXPECT_EQ(a.mem->note.timer, timer);
      EXPECT_EQ(a.mem->note.data, 0x77u);
      EXPECT_GE(board_clock_now() - start, due * kMs);
    }
    ASSERT_EQ(a.call(ZUBO_TIMER_ID_STOP, timer), ZUBO_TIMER_OK);
    EXPECT_EQ(a.info(timer, ZUBO_TIMER_INFO_REMAINING, TIMER_UNIT_MSEC), ZUBO_TIMER_ERR_NOT_ARMED);
    EXPECT_EQ(a.mem->value, 0u);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_UNDEF, timer), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
    // Undefined: the handle is dead, a timer defined after it gets another.
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_STOP, timer), ZUBO_TIMER_ERR_PARAM);
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    EXPECT_NE(a.mem->handle, timer);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_UNDEF, timer), ZUBO_TIMER_ERR_PARAM);
  });
}

// The timer services' 64 records are the firmware's: each application arms
// at most its share, all of them together at most theirs, and the firmware
// can still arm every record left.
TEST(ZuboTimerApp, ApplicationsArmOnlyTheirShareOfTimerRecords) {
  static timer_type firmware[64];
  boot([] {
    app a(g_app_a), b(g_app_b), c(g_app_c);
    auto arm_new = [](app &x) {
      EXPECT_EQ(x.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
      uint32_t h = x.mem->handle;
      return std::make_pair(h, x.set_ms(h, 1000, 1000));
    };
    std::vector<uint32_t> a_timers;
    for (uint32_t i = 0; i < kArmedPerApp; i++) {
      auto [h, st] = arm_new(a);
      ASSERT_EQ(st, ZUBO_TIMER_OK) << i;
      a_timers.push_back(h);
    }
    auto [spare, refused] = arm_new(a);
    EXPECT_EQ(refused, ZUBO_TIMER_ERR_NO_MEMORY);
    // An armed timer armed again keeps its record; one stopped gives it back.
    EXPECT_EQ(a.set_ms(a_timers[0], 500, 500), ZUBO_TIMER_OK);
    ASSERT_EQ(a.call(ZUBO_TIMER_ID_STOP, a_timers[1]), ZUBO_TIMER_OK);
    EXPECT_EQ(a.set_ms(spare, 1000, 1000), ZUBO_TIMER_OK);

    for (uint32_t i = 0; i < kArmedAllApps - kArmedPerApp; i++) EXPECT_EQ(arm_new(b).second, ZUBO_TIMER_OK) << i;
    EXPECT_EQ(arm_new(c).second, ZUBO_TIMER_ERR_NO_MEMORY);  // every application's share is armed
    leave();

    const uint32_t room = 64 - timer_in_use_count();
    EXPECT_GE(room, 64 - kArmedAllApps - 2);
    for (uint32_t i = 0; i < room; i++) {
      firmware[i] = timer_type{};
      ASSERT_EQ(timer_def(&firmware[i], nullptr, TIMER_NOTIFY_NONE, nullptr, 0), TIMER_OK);
      timer_set(&firmware[i], 10, 0, TIMER_UNIT_SEC);
    }
    EXPECT_EQ(timer_in_use_count(), 64u);
    for (uint32_t i = 0; i < room; i++) timer_undef(&firmware[i]);
  });
}

// A period shorter than a millisecond would keep the timer task expiring it
// (and the slave's commands filling) for ever: it is refused, from one
// millisecond up it is taken. The first expiry may be as short as asked.
TEST(ZuboTimerApp, PeriodsShorterThanAMillisecondAreRefused) {
  boot([] {
    app a(g_app_a);
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    const uint32_t h = a.mem->handle;
    struct {
      uint64_t time, reload;
      uint32_t unit;
      int32_t status;
    } cases[] = {
        {1000000, 1, TIMER_UNIT_USEC, ZUBO_TIMER_ERR_PARAM},    {1000000, 999, TIMER_UNIT_USEC, ZUBO_TIMER_ERR_PARAM},
        {1000000, 1000, TIMER_UNIT_USEC, ZUBO_TIMER_OK},        {19200000, 19199, TIMER_UNIT_TICK, ZUBO_TIMER_ERR_PARAM},
        {19200000, 19200, TIMER_UNIT_TICK, ZUBO_TIMER_OK},      {1000, 1, TIMER_UNIT_MSEC, ZUBO_TIMER_OK},
        {1, 0, TIMER_UNIT_USEC, ZUBO_TIMER_OK},
    };
    for (const auto &c : cases) {
      a.mem->set = zubo_timer_set_attr{c.time, c.reload, c.unit};
      EXPECT_EQ(a.call(ZUBO_TIMER_ID_SET, h, addr(&a.mem->set)), c.status) << c.reload << " in unit " << c.unit;
      a.call(ZUBO_TIMER_ID_STOP, h);
    }
    leave();
  });
}

// Notifications nobody takes stop at the queue's depth; the rest are
// dropped and counted, and the queue still gives what it holds.
TEST(ZuboTimerApp, AQueueNobodyReadsHoldsNoMoreThanItsDepth) {
  boot([] {
    app a(g_app_a);
    ASSERT_EQ(a.create_queue(), ZUBO_TIMER_OK);
    const uint32_t queue = a.mem->queue;
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_SIGNAL, queue, 0x55), ZUBO_TIMER_OK);
    const uint32_t timer = a.mem->handle;
    const uint32_t drops = notify_queue_drops();
    ASSERT_EQ(a.set_ms(timer, 1, 1), ZUBO_TIMER_OK);
    leave();
    vekt_timer_sleep(100 * kMs);
    EXPECT_GE(notify_queue_drops() - drops, 50u);
    ASSERT_EQ(a.call(ZUBO_TIMER_ID_STOP, timer), ZUBO_TIMER_OK);
    for (uint32_t i = 0; i < kQueueDepth; i++) {
      ASSERT_EQ(a.wait(queue), ZUBO_TIMER_OK) << i;
      EXPECT_EQ(a.mem->note.data, 0x55u);
    }
    auto *q = static_cast<notify_queue *>(entry_lookup(caller_table(false), queue, handle_kind::queue)->object);
    EXPECT_EQ(queue_cnt(&q->queue), 0);
    leave();
  });
}

TEST(ZuboTimerApp, ForgedHandlesAreRefusedWithoutTouchingKernelMemory) {
  boot([] {
    // A firmware timer, armed; its address is what a forger would try.
    vekt_signal_t signal;
    vekt_signal_init(&signal);
    zubo_timer_def_attr attr{0, ZUBO_TIMER_NOTIFY_SIGNAL, &signal, 1};
    zubo_timer_handle_t kernel_timer = nullptr;
    ASSERT_EQ(zubo_Timer_Def(&kernel_timer, &attr), ZUBO_TIMER_OK);
    zubo_timer_set_attr set{10, 0, TIMER_UNIT_SEC};
    ASSERT_EQ(zubo_Timer_Set(kernel_timer, &set), ZUBO_TIMER_OK);
    uint64_t expiry = timer_expires_at(static_cast<timer_type *>(kernel_timer));

    // Handle values are the application's own: b's first handles have the
    // values of a's, so b's objects under test come after them.
    app a(g_app_a), b(g_app_b);
    ASSERT_EQ(a.create_queue(), ZUBO_TIMER_OK);
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    uint32_t a_timer = a.mem->handle, a_queue = a.mem->queue;
    ASSERT_EQ(b.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    ASSERT_EQ(b.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    ASSERT_EQ(b.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    ASSERT_EQ(b.create_queue(), ZUBO_TIMER_OK);
    uint32_t b_timer = b.mem->handle, b_queue = b.mem->queue;
    ASSERT_EQ(b.set_ms(b_timer, 5000), ZUBO_TIMER_OK);

    const uint32_t forged[] = {
        addr(kernel_timer),  // a kernel record's address
        0x00001000,          // unmapped: reading it would fault
        0xFFFFFFF0,
        b_timer,             // another application's timer
        a_queue,             // a queue is no timer
        a_timer ^ 0x00010000,  // the right slot, a stale generation
        a_timer + 1,
    };
    for (uint32_t h : forged) {
      EXPECT_EQ(a.set_ms(h, 1), ZUBO_TIMER_ERR_PARAM) << std::hex << h;
      EXPECT_EQ(a.call(ZUBO_TIMER_ID_STOP, h), ZUBO_TIMER_ERR_PARAM) << std::hex << h;
      EXPECT_EQ(a.info(h, ZUBO_TIMER_INFO_REMAINING, TIMER_UNIT_MSEC), ZUBO_TIMER_ERR_PARAM) << std::hex << h;
      EXPECT_EQ(a.call(ZUBO_TIMER_ID_UNDEF, h), ZUBO_TIMER_ERR_PARAM) << std::hex << h;
    }
    for (uint32_t q : {addr(kernel_timer), 0x00001000u, b_queue, a_timer})
      EXPECT_EQ(a.wait(q), ZUBO_TIMER_ERR_PARAM) << std::hex << q;
    // A timer notifying a queue the application does not own is refused too.
    EXPECT_EQ(a.define(ZUBO_TIMER_NOTIFY_SIGNAL, b_queue, 1), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.define(ZUBO_TIMER_NOTIFY_SIGNAL, addr(&signal), 1), ZUBO_TIMER_ERR_PARAM);
    leave();

    // Nothing the forged handles named has changed.
    EXPECT_TRUE(timer_is_active(static_cast<timer_type *>(kernel_timer)));
    EXPECT_EQ(timer_expires_at(static_cast<timer_type *>(kernel_timer)), expiry);
    EXPECT_EQ(b.info(b_timer, ZUBO_TIMER_INFO_DURATION, TIMER_UNIT_MSEC), ZUBO_TIMER_OK);
    EXPECT_EQ(b.mem->value, 5000u);
    leave();
    EXPECT_EQ(zubo_Timer_Stop(kernel_timer), ZUBO_TIMER_OK);
    zubo_Timer_Undef(kernel_timer);
  });
}

TEST(ZuboTimerApp, PointersOutsideTheApplicationsMemoryAreRefused) {
  boot([] {
    app a(g_app_a);
    uint32_t before = rtt::heap_blocks();
    zubo_timer_def_attr kernel_attr{0, ZUBO_TIMER_NOTIFY_NONE, nullptr, 0};
    uint32_t kernel_word = 0;
    // Attributes read from kernel memory, a handle written there.
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_DEF, addr(&a.mem->handle), addr(&kernel_attr), 1), ZUBO_TIMER_ERR_PARAM);
    a.mem->def = kernel_attr;
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_DEF, addr(&kernel_word), addr(&a.mem->def), 1), ZUBO_TIMER_ERR_REFUSED);
    // An attribute block that runs past the end of the application's memory.
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_DEF, addr(&a.mem->handle), addr(g_app_a + 1024 - 8), 1), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_DEF, 0, addr(&a.mem->def), 1), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_DEF, addr(&a.mem->handle), addr(&a.mem->def), 0), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(kernel_word, 0u);
    EXPECT_EQ(rtt::heap_blocks(), before);

    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_NONE, 0, 0), ZUBO_TIMER_OK);
    uint32_t timer = a.mem->handle;
    zubo_timer_set_attr kernel_set{1, 0, TIMER_UNIT_MSEC};
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_SET, timer, addr(&kernel_set)), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_SET, timer, 0), ZUBO_TIMER_ERR_PARAM);
    ASSERT_EQ(a.set_ms(timer, 100), ZUBO_TIMER_OK);
    uint64_t kernel_value = 0;
    a.mem->info = zubo_timer_info_type{ZUBO_TIMER_INFO_DURATION, TIMER_UNIT_MSEC};
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_GET_INFO, timer, addr(&a.mem->info), addr(&kernel_value)), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(kernel_value, 0u);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_GET_INFO, timer, addr(&a.mem->info), 0), ZUBO_TIMER_ERR_PARAM);

    // The queue operations: a null output is -2, one outside the
    // application cannot receive the handle.
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_NOTIFY_CREATE, 0), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_NOTIFY_CREATE, addr(&kernel_word)), ZUBO_TIMER_ERR_REFUSED);
    EXPECT_EQ(kernel_word, 0u);
    ASSERT_EQ(a.create_queue(), ZUBO_TIMER_OK);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_NOTIFY_WAIT, a.mem->queue, 0), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_NOTIFY_WAIT, 0, addr(&a.mem->note)), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_UNDEF, timer), ZUBO_TIMER_OK);
  });
}

TEST(ZuboTimerApp, QueueReturnsWaitingElementsAtOnceInOrderThenWaitsForTheNext) {
  boot([] {
    app a(g_app_a);
    ASSERT_EQ(a.create_queue(), ZUBO_TIMER_OK);
    uint32_t queue = a.mem->queue;
    // What a producer does: two elements are waiting before the first wait.
    zubo_timer_app::notify_queue *q = nullptr;
    {
      zubo_timer_app::table_lock lock;
      q = static_cast<zubo_timer_app::notify_queue *>(
          zubo_timer_app::entry_lookup(zubo_timer_app::caller_table(false), queue,
                                       zubo_timer_app::handle_kind::queue)
              ->object);
    }
    zubo_timer_app::notify_queue_post(q, 1, 10);
    zubo_timer_app::notify_queue_post(q, 2, 20);
    uint64_t start = board_clock_now();
    ASSERT_EQ(a.wait(queue), ZUBO_TIMER_OK);
    EXPECT_EQ(a.mem->note.timer, 1u);
    EXPECT_EQ(a.mem->note.data, 10u);
    ASSERT_EQ(a.wait(queue), ZUBO_TIMER_OK);
    EXPECT_EQ(a.mem->note.timer, 2u);
    EXPECT_EQ(a.mem->note.data, 20u);
    EXPECT_EQ(board_clock_now(), start);  // neither call waited

    // Empty now: the next wait blocks until a timer's expiry appends one.
    ASSERT_EQ(a.define(ZUBO_TIMER_NOTIFY_SIGNAL, queue, 3), ZUBO_TIMER_OK);
    uint32_t timer = a.mem->handle;
    ASSERT_EQ(a.set_ms(timer, 40), ZUBO_TIMER_OK);
    ASSERT_EQ(a.wait(queue), ZUBO_TIMER_OK);
    EXPECT_EQ(a.mem->note.timer, timer);
    EXPECT_GE(board_clock_now() - start, 40 * kMs);
  });
}

TEST(ZuboTimerApp, IdsOfTheRangeThatAreNotServedAnswerMinusOne) {
  boot([] {
    app a(g_app_a);
    EXPECT_EQ(a.call(0x10103, 0), -1);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_BASE + ZUBO_TIMER_ID_COUNT - 1, 0), -1);
  });
}

// The time query in each of its formats, written into the application's
// buffer with only the format's own bytes; bad formats, a null buffer and
// destinations outside the application's memory write nothing.
TEST(ZuboTimerApp, TimeQueryAnswersEachFormatAndRefusesWhatItCannotWrite) {
  boot([] {
    // The time of day as the modem would report it (the boot here starts
    // no time services of its own): 2026-12-30 12:00:00.
    const time_julian_type when{2026, 12, 30, 12, 0, 0, 2};
    time_genoff_get_base(1)->initialised = 1;
    time_genoff_remote_set(1, (int64_t)time_jul_to_secs(&when) * 1000);
    app a(g_app_a);
    auto query = [&](uint32_t word1) {
      memset(a.mem->time, 0xAA, sizeof a.mem->time);
      return a.call(ZUBO_TIMER_ID_TIME_GET, word1, addr(a.mem->time));
    };
    auto untouched_from = [&](size_t from) {
      for (size_t k = from; k < sizeof a.mem->time; k++)
        if (a.mem->time[k] != 0xAA) return false;
      return true;
    };
    const uint32_t secs = time_get_secs();
    ASSERT_GT(secs, 1480000000u) << "the time is set";

    ASSERT_EQ(query(ZUBO_TIME_FORMAT_TIMESTAMP), ZUBO_TIMER_OK);
    qword_type stamp;
    memcpy(&stamp, a.mem->time, sizeof stamp);
    time_ts_to_ms(&stamp);
    EXPECT_NEAR((double)((uint64_t)stamp.high << 32 | stamp.low), (double)secs * 1000, 2000.0);
    EXPECT_TRUE(untouched_from(8));

    // Only the low byte of word 1 is the format.
    ASSERT_EQ(query(0x1100u | ZUBO_TIME_FORMAT_MS), ZUBO_TIMER_OK);
    uint64_t ms = 0;
    memcpy(&ms, a.mem->time, sizeof ms);
    EXPECT_NEAR((double)ms, (double)secs * 1000, 2000.0);
    EXPECT_TRUE(untouched_from(8));

    ASSERT_EQ(query(ZUBO_TIME_FORMAT_SECS), ZUBO_TIMER_OK);
    uint32_t s = 0;
    memcpy(&s, a.mem->time, sizeof s);
    EXPECT_NEAR((double)s, (double)secs, 2.0);
    EXPECT_TRUE(untouched_from(4));

    ASSERT_EQ(query(ZUBO_TIME_FORMAT_JULIAN), ZUBO_TIMER_OK);
    time_julian_type j;
    memcpy(&j, a.mem->time, sizeof j);
    EXPECT_EQ(j.year, 2026);
    EXPECT_EQ(j.month, 12);
    EXPECT_EQ(j.day, 30);
    EXPECT_NEAR((double)time_jul_to_secs(&j), (double)secs, 2.0);
    EXPECT_TRUE(untouched_from(14));

    for (uint32_t format : {15u, 20u, 0u}) {
      EXPECT_EQ(query(format), ZUBO_TIMER_ERR_PARAM) << format;
      EXPECT_TRUE(untouched_from(0)) << format;
    }
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_TIME_GET, ZUBO_TIME_FORMAT_MS, 0), ZUBO_TIMER_ERR_PARAM);
    // Kernel memory, and a buffer that runs past the end of the application's.
    uint8_t kernel[16];
    memset(kernel, 0x55, sizeof kernel);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_TIME_GET, ZUBO_TIME_FORMAT_MS, addr(kernel)), ZUBO_TIMER_ERR_REFUSED);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_TIME_GET, ZUBO_TIME_FORMAT_JULIAN, addr(g_app_a + 1024 - 8)),
              ZUBO_TIMER_ERR_REFUSED);
    for (uint8_t b : kernel) EXPECT_EQ(b, 0x55);
    // The firmware's own call writes the firmware's buffer.
    uint32_t own = 0;
    EXPECT_EQ(zubo_Time_Get(ZUBO_TIME_FORMAT_SECS, &own), ZUBO_TIMER_OK);
    EXPECT_NEAR((double)own, (double)secs, 2.0);
    EXPECT_EQ(zubo_Time_Get(ZUBO_TIME_FORMAT_SECS, nullptr), ZUBO_TIMER_ERR_PARAM);
    time_genoff_reset_state();
  });
}

TEST(ZuboTimerApp, SleepTakesItsTimeFromTwoWordsAndItsUnitAndFlagAfterThem) {
  boot([] {
    app a(g_app_a);
    uint64_t start = board_clock_now();
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_SLEEP, 25, 0, TIMER_UNIT_MSEC, 0x101), ZUBO_TIMER_OK);
    EXPECT_GE(board_clock_now() - start, 25 * kMs);
    EXPECT_LT(board_clock_now() - start, 35 * kMs);
    EXPECT_EQ(a.call(ZUBO_TIMER_ID_SLEEP, 25, 0, ZUBO_TIMER_UNITS, 1), ZUBO_TIMER_ERR_PARAM);
  });
}

// ---- callbacks on the application's own callback thread --------------------

struct app_call {
  TXM_MODULE_INSTANCE *module;
  ULONG data;
  uint64_t at;
};
std::vector<app_call> g_app_calls;

// The application's callback: it runs on the module's callback thread.
ULONG app_timer_callback(ULONG data, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  g_app_calls.push_back({static_cast<TXM_MODULE_INSTANCE *>(tx_thread_identify()->tx_thread_module_instance_ptr),
                         data, board_clock_now()});
  return 0;
}
ULONG app_code_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
VOID app_start(ULONG) {}

TEST(ZuboTimerApp, CallbackTimerRunsTheApplicationsFunctionOnItsCallbackThread) {
  boot([] {
    g_app_calls.clear();
    static zbt::manager_app app;
    app = zbt::manager_app{};
    app.start("timer_app", reinterpret_cast<void *>(app_timer_callback), reinterpret_cast<void *>(app_code_end),
              g_app_a, sizeof g_app_a, app_start);
    if (::testing::Test::HasFatalFailure()) return;
    TXM_MODULE_INSTANCE &m = app.m;

    auto *mem = new (g_app_a) app_memory{};
    auto call = [&](uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t w0 = 0) {
      return zbt::call(&m, &mem->args, id, a1, a2, {w0});
    };
    // A function outside the application's code is refused.
    mem->def = zubo_timer_def_attr{0, ZUBO_TIMER_NOTIFY_CALLBACK,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(app.areas.code_end)), 5};
    EXPECT_EQ(call(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), 1), ZUBO_TIMER_ERR_PARAM);

    mem->def = zubo_timer_def_attr{0, ZUBO_TIMER_NOTIFY_CALLBACK, reinterpret_cast<void *>(app_timer_callback), 0x55};
    ASSERT_EQ(call(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), 1), ZUBO_TIMER_OK);
    uint32_t timer = mem->handle;
    mem->set = zubo_timer_set_attr{20, 0, TIMER_UNIT_MSEC};
    uint64_t start = board_clock_now();
    ASSERT_EQ(call(ZUBO_TIMER_ID_SET, timer, addr(&mem->set)), ZUBO_TIMER_OK);
    vekt_timer_sleep(60 * kMs);
    ASSERT_EQ(g_app_calls.size(), 1u);
    EXPECT_EQ(g_app_calls[0].module, &m);
    EXPECT_EQ(g_app_calls[0].data, 0x55u);
    EXPECT_GE(g_app_calls[0].at - start, 20 * kMs);

    // Undefining gives the callback binding back: more timers than the
    // module manager has callback slots can be defined one after another,
    // and one undefined before it is due calls nothing.
    EXPECT_EQ(call(ZUBO_TIMER_ID_UNDEF, timer), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
    for (uint32_t i = 0; i < TXM_CALLBACK_ENTRIES + 10; i++) {
      ASSERT_EQ(call(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), 1), ZUBO_TIMER_OK) << i;
      timer = mem->handle;
      ASSERT_EQ(call(ZUBO_TIMER_ID_SET, timer, addr(&mem->set)), ZUBO_TIMER_OK);
      ASSERT_EQ(call(ZUBO_TIMER_ID_UNDEF, timer), ZUBO_TIMER_OK);
    }
    vekt_timer_sleep(60 * kMs);
    EXPECT_EQ(g_app_calls.size(), 1u);
    ASSERT_EQ(txm_module_manager_stop(&m), TX_SUCCESS);
  });
}



// ---- a stopped application leaves nothing behind ---------------------------

// A's periodic timer, a queue with a notification waiting, then A stops and
// B binds the callback slot A's timer had: nothing of A runs, reaches B or
// stays in a table.
TEST(ZuboTimerApp, StoppedApplicationsTimersAndQueuesGoAndItsExpiriesReachNobody) {
  boot([] {
    g_app_calls.clear();
    std::vector<ULONG> &b_calls = zbt::other_calls();
    b_calls.clear();
    static zbt::manager_app a, b;
    a = zbt::manager_app{};
    b = zbt::manager_app{};
    a.start("timer_a", reinterpret_cast<void *>(app_timer_callback), reinterpret_cast<void *>(app_code_end), g_app_a,
            sizeof g_app_a, app_start);
    if (::testing::Test::HasFatalFailure()) return;
    auto *mem = new (g_app_a) app_memory{};
    auto call_a = [&](uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t w0 = 0) {
      return zbt::call(&a.m, &mem->args, id, a1, a2, {w0});
    };
    mem->def = zubo_timer_def_attr{0, ZUBO_TIMER_NOTIFY_CALLBACK, reinterpret_cast<void *>(app_timer_callback), 0xA};
    ASSERT_EQ(call_a(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), 1), ZUBO_TIMER_OK);
    const uint32_t periodic = mem->handle;
    mem->set = zubo_timer_set_attr{20, 20, TIMER_UNIT_MSEC};
    ASSERT_EQ(call_a(ZUBO_TIMER_ID_SET, periodic, addr(&mem->set)), ZUBO_TIMER_OK);
    ASSERT_EQ(call_a(ZUBO_TIMER_ID_NOTIFY_CREATE, addr(&mem->queue)), ZUBO_TIMER_OK);
    mem->def = zubo_timer_def_attr{0, ZUBO_TIMER_NOTIFY_SIGNAL,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(mem->queue)), 0xB};
    ASSERT_EQ(call_a(ZUBO_TIMER_ID_DEF, addr(&mem->handle), addr(&mem->def), 1), ZUBO_TIMER_OK);
    mem->set = zubo_timer_set_attr{5, 5, TIMER_UNIT_MSEC};
    ASSERT_EQ(call_a(ZUBO_TIMER_ID_SET, mem->handle, addr(&mem->set)), ZUBO_TIMER_OK);
    mem_heap_type *heap = sysheap_get();
    vekt_timer_sleep(30 * kMs);
    ASSERT_EQ(g_app_calls.size(), 1u);  // A's timer works while A runs
    memheap_stats_type before{};
    memheap_get_stats(heap, &before);
    EXPECT_EQ(zubo_timer_module_handles(&a.m), 3u);

    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
    EXPECT_EQ(zubo_timer_module_handles(&a.m), 0u);
    EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), 0u);
    memheap_stats_type after{};
    memheap_get_stats(heap, &after);
    // Two timers, the queue and its waiting notifications went back.
    EXPECT_LT(after.used_bytes, before.used_bytes);

    b.start("timer_b", reinterpret_cast<void *>(zbt::other_routine), reinterpret_cast<void *>(zbt::other_code_end),
            g_app_b, sizeof g_app_b, app_start, false);
    if (::testing::Test::HasFatalFailure()) return;
    auto *bmem = new (g_app_b) app_memory{};
    auto call_b = [&](uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t w0 = 0) {
      return zbt::call(&b.m, &bmem->args, id, a1, a2, {w0});
    };
    bmem->def = zubo_timer_def_attr{0, ZUBO_TIMER_NOTIFY_CALLBACK, reinterpret_cast<void *>(zbt::other_routine), 0xB0};
    ASSERT_EQ(call_b(ZUBO_TIMER_ID_DEF, addr(&bmem->handle), addr(&bmem->def), 1), ZUBO_TIMER_OK);
    // B got A's table back, but A's handles name nothing in it.
    bmem->set = zubo_timer_set_attr{20, 0, TIMER_UNIT_MSEC};
    EXPECT_EQ(call_b(ZUBO_TIMER_ID_SET, periodic, addr(&bmem->set)), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(call_b(ZUBO_TIMER_ID_STOP, periodic), ZUBO_TIMER_ERR_PARAM);
    vekt_timer_sleep(100 * kMs);
    EXPECT_EQ(g_app_calls.size(), 1u);
    EXPECT_TRUE(b_calls.empty()) << b_calls.size() << " of A's expiries ran B's routine";
    // B's own timer still reaches B.
    ASSERT_EQ(call_b(ZUBO_TIMER_ID_SET, bmem->handle, addr(&bmem->set)), ZUBO_TIMER_OK);
    vekt_timer_sleep(40 * kMs);
    ASSERT_EQ(b_calls.size(), 1u);
    EXPECT_EQ(b_calls[0], 0xB0u);
    ASSERT_EQ(txm_module_manager_stop(&b.m), TX_SUCCESS);
    EXPECT_EQ(zubo_timer_module_handles(&b.m), 0u);
  });
}

}  // namespace
