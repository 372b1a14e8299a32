// Core event notifications: call order by priority and recency, duplicate
// and invalid registrations, removal, growth of the node pool, and the
// fatal checks.
#include "core_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "kernel_fixture.h"

// The tests run inside a kernel started by kt::run, register two recording callbacks and check
// both the returned counts and the recorded calls. The callbacks append to one global vector,
// which outlives a test, so a test that compares it clears it first. Fatal checks end the process,
// so they run in a child that must exit with the board's reset code.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

struct call {
  std::string callback;
  uint32_t event;
  void *payload;
  void *argument;
  // Lets whole call sequences be compared in one expectation, arguments included.
  bool operator==(const call &) const = default;
};
std::vector<call> calls;

void cb_a(uint32_t event, void *payload, void *argument) { calls.push_back({"a", event, payload, argument}); }
void cb_b(uint32_t event, void *payload, void *argument) { calls.push_back({"b", event, payload, argument}); }

void *ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(CoreEvent, NotifyCallsPriorityZeroFirstAndTheLatestRegistrationFirstWithinOne) {
  calls.clear();
  kt::run([] {
    CoreEventNotification o;
    ASSERT_EQ(Core_EventNotificationCreate(&o, 2), &o);
    EXPECT_EQ(Core_EventRegister(&o, 1, cb_a, 2, ptr(1)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 1, cb_a, 0, ptr(2)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 1, cb_b, 0, ptr(3)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 1, cb_b, 1, ptr(4)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 0, ptr(5)), 1);
    EXPECT_EQ(Core_EventNotify(&o, 1, ptr(0x99)), 4u);
    // Priority 0 holds arguments 2 and 3, and 3 was registered later, so it leads; priority 1
    // follows with 4 and priority 2 with 1. Argument 5 belongs to event 0 and must not appear.
    EXPECT_EQ(calls, (std::vector<call>{{"b", 1, ptr(0x99), ptr(3)},
                                        {"a", 1, ptr(0x99), ptr(2)},
                                        {"b", 1, ptr(0x99), ptr(4)},
                                        {"a", 1, ptr(0x99), ptr(1)}}));
    calls.clear();
    EXPECT_EQ(Core_EventNotify(&o, 2, nullptr), 0u);  // above the highest
    EXPECT_TRUE(calls.empty());
  });
}

TEST(CoreEvent, RegistrationIsOncePerCallbackAndArgumentAndDeregisterRemovesIt) {
  calls.clear();
  kt::run([] {
    CoreEventNotification o;
    Core_EventNotificationCreate(&o, 1);
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 1, ptr(1)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 1, ptr(1)), 0);
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 1, ptr(2)), 1);
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 2, ptr(1)), 1);  // another priority is another list
    // The refused duplicate adds no call: arguments 1 and 2 at priority 1, and argument 1 at
    // priority 2, make three.
    EXPECT_EQ(Core_EventNotify(&o, 0, nullptr), 3u);

    EXPECT_EQ(Core_EventDeregister(&o, 0, cb_a, 1, ptr(1)), 1);
    EXPECT_EQ(Core_EventDeregister(&o, 0, cb_a, 1, ptr(1)), 0);
    // Argument 2 is registered at this priority, but with cb_a; both callback and argument have to
    // match.
    EXPECT_EQ(Core_EventDeregister(&o, 0, cb_b, 1, ptr(2)), 0);
    calls.clear();
    EXPECT_EQ(Core_EventNotify(&o, 0, nullptr), 2u);
    // Removing argument 1 at priority 1 leaves its twin at priority 2, which now runs last.
    EXPECT_EQ(calls, (std::vector<call>{{"a", 0, nullptr, ptr(2)}, {"a", 0, nullptr, ptr(1)}}));
  });
}

TEST(CoreEvent, InvalidRegistrationsAreRefused) {
  kt::run([] {
    CoreEventNotification o;
    Core_EventNotificationCreate(&o, 2);
    EXPECT_EQ(Core_EventRegister(&o, 0, nullptr, 0, nullptr), 0);
    // Priorities 0 to 2 are accepted elsewhere in these tests, so 3 is the first one out of range.
    EXPECT_EQ(Core_EventRegister(&o, 0, cb_a, 3, nullptr), 0);
    EXPECT_EQ(Core_EventRegister(&o, 2, cb_a, 0, nullptr), 0);
    // A null object is merely refused here, whereas create and notify treat it as fatal.
    EXPECT_EQ(Core_EventRegister(nullptr, 0, cb_a, 0, nullptr), 0);
    EXPECT_EQ(Core_EventDeregister(&o, 2, cb_a, 0, nullptr), 0);
    // A count of zero shows that the refused calls left nothing behind on event 0.
    EXPECT_EQ(Core_EventNotify(&o, 0, nullptr), 0u);
    EXPECT_EQ(Core_EventNotificationCreate(&o, 0), nullptr);
  });
}

TEST(CoreEvent, NodePoolHoldsThreePerEventAndGrowsByAsManyAgain) {
  kt::run([] {
    CoreEventNotification o;
    Core_EventNotificationCreate(&o, 2);
    EXPECT_EQ(o.pool.element_count, 6u);
    // Two events give six nodes, so the seventh registration finds the pool empty and brings in a
    // second block of six. The arguments differ because equal ones would be refused as duplicates.
    for (uintptr_t i = 0; i < 7; i++) ASSERT_EQ(Core_EventRegister(&o, 0, cb_a, 0, ptr(i)), 1);
    EXPECT_EQ(o.pool.block_count, 2u);
    EXPECT_EQ(o.pool.element_count, 12u);
    EXPECT_EQ(Core_EventNotify(&o, 0, nullptr), 7u);
  });
}

TEST(CoreEventDeathTest, NullObjectIsFatalForCreateAndNotify) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(kt::run([] { Core_EventNotificationCreate(nullptr, 1); }));
  EXPECT_FATAL(kt::run([] { Core_EventNotify(nullptr, 0, nullptr); }));
}

}  // namespace
