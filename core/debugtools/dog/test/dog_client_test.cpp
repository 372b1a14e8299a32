// The watchdog's client table at its limits, in-process: time-outs rounded to
// whole seconds and the report periods they give, the fifteenth slot, a
// known key when the table is full, the name's 20 characters, and the
// per-second check around a blocked client. What ends in a fatal error is
// judged by the child-image tests.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dog.h"
#include "kernel_fixture.h"
#include "tx_api.h"

namespace {

uint32_t slot(dog_handle h) { return h ^ DOG_HANDLE_XOR; }

// Runs body on a kernel thread with this name, on a fresh client table.
void as_thread(const char *name, const std::function<void()> &body) {
  kt::thread t;
  bool done = false;
  kt::run([&] {
    dog_init();
    t.create(name, kt::kMainPriority - 1, [&] {
      body();
      done = true;
    });
  });
  EXPECT_TRUE(done);
}

TEST(DogClients, TimeoutsRoundToTheNearestSecondAndGiveTheirReportPeriods) {
  const struct {
    uint32_t ms, seconds, period_ms;
  } cases[] = {
      {0, 0, 0},        {499, 0, 0},      {500, 1, 125},    {1499, 1, 125},  {1500, 2, 485},
      {2499, 2, 485},   {2500, 3, 375},   {58500, 59, 7375}, {59499, 59, 7375}, {59500, 60, 5045},
      {60499, 60, 5045}, {60500, 61, 7625},
  };
  as_thread("dog_client", [&] {
    uint32_t key = 1;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.ms);
      dog_handle h = dog_register(key, c.ms);
      EXPECT_EQ(dog_client_table[slot(h)].timeout, c.seconds);
      EXPECT_EQ(dog_get_report_period(h), c.period_ms);
      dog_deregister(h);
      key++;
    }
  });
}

TEST(DogClients, FifteenKeysFillTheTableInOrderAndAKnownKeyKeepsItsSlotWhenFull) {
  as_thread("dog_client", [] {
    for (uint32_t key = 1; key <= DOG_CLIENT_SLOTS; key++) EXPECT_EQ(slot(dog_register(key, 3000)), key - 1);
    // Full: a key already there re-registers in its own slot.
    EXPECT_EQ(slot(dog_register(7, 9000)), 6u);
    EXPECT_EQ(dog_client_table[6].timeout, 9u);
    EXPECT_EQ(dog_client_table[6].countdown, 9u);
    // A freed slot is the next new key's, and the last slot's handle works.
    dog_deregister(DOG_HANDLE_XOR ^ (DOG_CLIENT_SLOTS - 1));
    EXPECT_EQ(dog_client_table[DOG_CLIENT_SLOTS - 1].key, 0xFFFFFFFFu);
    EXPECT_EQ(slot(dog_register(100, 2000)), DOG_CLIENT_SLOTS - 1);
    dog_client_table[DOG_CLIENT_SLOTS - 1].countdown = 0;
    dog_client_report(DOG_HANDLE_XOR ^ (DOG_CLIENT_SLOTS - 1));
    EXPECT_EQ(dog_client_table[DOG_CLIENT_SLOTS - 1].countdown, 2u);
    // One past the table: the report is ignored and touches no slot.
    std::vector<uint32_t> before;
    for (const dog_client &c : dog_client_table) before.push_back(c.countdown);
    for (dog_client &c : dog_client_table) c.countdown = 0;
    dog_client_report(DOG_HANDLE_XOR ^ DOG_CLIENT_SLOTS);
    for (const dog_client &c : dog_client_table) EXPECT_EQ(c.countdown, 0u);
  });
}

TEST(DogClients, TheClientsNameKeepsTwentyCharactersOfItsThreadsName) {
  const struct {
    const char *thread, *kept;
  } cases[] = {
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrst"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.thread);
    as_thread(c.thread, [&] {
      dog_handle h = dog_register(1, 1000);
      const dog_client &client = dog_client_table[slot(h)];
      EXPECT_EQ(std::string(client.name, strnlen(client.name, DOG_NAME_SIZE)), c.kept);
    });
  }
}

// A client found with its countdown spent while blocked gets 255 s; once
// released it has its whole time-out again, and is overdue only after a
// further check finds that spent.
TEST(DogClients, ABlockedClientIsSparedAtZeroAndItsReleaseRestartsItsTimeout) {
  as_thread("dog_client", [] {
    dog_handle h = dog_register(1, 2000);
    dog_client &c = dog_client_table[slot(h)];
    dog_set_blocked(h);
    dog_check_clients();
    dog_check_clients();
    EXPECT_EQ(c.countdown, 0u);
    dog_check_clients();
    EXPECT_EQ(c.countdown, 255u);
    dog_set_unblocked(h);
    EXPECT_EQ(c.blocked, 0u);
    EXPECT_EQ(c.countdown, 2u);
    dog_check_clients();
    dog_check_clients();
    EXPECT_EQ(c.countdown, 0u);
    dog_deregister(h);
    // A client with no time-out is never overdue, blocked or not.
    dog_handle never = dog_register(2, 400);
    dog_check_clients();
    EXPECT_EQ(dog_client_table[slot(never)].countdown, 255u);
    dog_set_unblocked(never);
    EXPECT_EQ(dog_client_table[slot(never)].countdown, 255u);
  });
}

}  // namespace
