// The PSM daemon's parts on the PMIC's RTC and a test file system: the
// interval algorithm and the PSM time the votes give, vote expiry, the
// active-time rule, the settings and backup files, the daemon's ready
// checks, the client API's checks, and the module-call handler, which ties
// each client id to the application that registered it.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "efs.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "psm_env.h"
#include "test_fs.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

// One client's vote: a window in seconds counted from the moment the vote is stored, and a wake-up
// type whose non-zero value asks for the modem at wake-up. Equal start and end, as in {600, 600,
// 0}, stand for a single moment.
struct vote {
  uint32_t start, end;
  int32_t wakeup;
};

// Registers one client per vote (ids 0, 1, ...) and stores the votes.
void cast(const std::vector<vote> &votes) {
  // Ids count up from 0 on each call, so the vote at index i belongs to client i and a test needs
  // to start from an empty list. A failed ASSERT here returns from this helper alone; the calling
  // test carries on and shows the failure in its own checks.
  int32_t id = 0;
  for (const vote &v : votes) {
    ASSERT_EQ(psm_list_add_newclient(id), 0);
    ASSERT_EQ(psm_list_update_info(id, 0, v.start, v.end, v.wakeup), 0);
    id++;
  }
}

TEST(PsmVoting, ThePsmTimeIsTheCommonWindowOrItsEndWhenTheNextWindowIsClose) {
  // In the first row (100, 400) and (300, 900) share 300 to 400, so the answer is the start, 300.
  // Adding (500, 600) puts the next window 100 s after 400: within a pull of 1800 the answer moves
  // to the end, 400, and with a pull of 50 it stays at 300. load_modem becomes 1 when a vote in
  // the common window asks for the modem.
  struct {
    std::vector<vote> votes;
    uint32_t pull;
    int rc;
    uint32_t psm_time, load_modem;
  } cases[] = {
      {{{100, 400, 0}, {300, 900, 0}}, 1800, 0, 300, 0},
      {{{100, 400, 0}, {300, 900, 1}, {500, 600, 0}}, 1800, 0, 400, 1},
      {{{100, 400, 0}, {300, 900, 0}, {500, 600, 0}}, 50, 0, 300, 0},
      {{{600, 600, 0}}, 1800, 0, 600, 0},
      {{{100, 400, 0}, {500, 300, 0}}, 1800, -1, 77, 77},  // an end below its start spoils the lot
  };
  for (const auto &c : cases) {
    psmt::run([&] {
      psm_state().pull_default_duration = c.pull;
      cast(c.votes);
      // Both results start at 77, a value no good row yields, so the row that returns -1 also
      // proves that a failed call leaves its outputs alone.
      uint32_t t = 77, load = 77;
      EXPECT_EQ(psm_list_get_psm_time(&t, &load), c.rc) << c.votes.size() << " votes, pull " << c.pull;
      EXPECT_EQ(t, c.psm_time) << c.votes.size() << " votes, pull " << c.pull;
      EXPECT_EQ(load, c.load_modem);
    });
  }
}

TEST(PsmVoting, OptimalIntervalSortsTheCallersGroupAndRefusesABadOne) {
  psmt::run([] {
    psm_interval v[3] = {};
    // The leading 1 marks a time as given in seconds from now. With that member at 0 the calendar
    // form counts instead, which the second half of the test uses.
    auto set = [](psm_interval &i, uint32_t s, uint32_t e, uint8_t w) {
      i.start_time = {1, 0, {}, s};
      i.end_time = {1, 0, {}, e};
      i.wakeup_type = w;
    };
    set(v[0], 300, 900, 1);
    set(v[1], 100, 400, 0);
    set(v[2], 2000, 3000, 0);
    // The group points at v itself, so the call reorders the test's own array. After the first
    // call v[0] is (100, 400), v[1] is (300, 900) and v[2] is (2000, 3000), and the later edits by
    // index rely on that order. The wake-up type 1 in the result comes from the (300, 900) window.
    psm_interval_group g{3, v};
    psm_interval r{};
    ASSERT_EQ(psm_client_optimal_interval(0, &g, &r), 0);
    EXPECT_EQ(r.start_time.seconds, 300u);
    EXPECT_EQ(r.end_time.seconds, 400u);
    EXPECT_EQ(r.wakeup_type, 1);
    EXPECT_EQ(v[0].start_time.seconds, 100u) << "sorted in place";
    // A calendar-form end one hour after the RTC's now is 3600 s from now.
    pm_rtc_app_rtc_secs_to_julian(psmt::rtc_now() + 3600, &v[2].end_time.julian);
    // The seconds member gets a deliberately different 4000. Reading 3600 back shows that the call
    // worked the value out from the calendar form and the RTC, and wrote it into the caller's
    // interval.
    v[2].end_time.in_seconds = 0;
    v[2].end_time.seconds = 4000;
    ASSERT_EQ(psm_client_optimal_interval(0, &g, &r), 0);
    EXPECT_EQ(v[2].end_time.seconds, 3600u);
    set(v[1], 500, 499, 0);
    // The end, 499, is just one below the start, 500, the smallest way to be out of order. The
    // copy taken here shows that a refused call leaves the earlier result as it was.
    psm_interval untouched = r;
    EXPECT_EQ(psm_client_optimal_interval(0, &g, &r), PSM_ERR_INVALID_INTERVAL);
    EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
    EXPECT_EQ(psm_client_optimal_interval(0, nullptr, &r), PSM_ERR_INVALID_INTERVAL);
  });
}

TEST(PsmVoting, AnExpiredVoteIsWithdrawnWhileALaterOneKeepsItsOwnTime) {
  psmt::run([] {
    cast({{600, 600, 0}});
    // Client 0's 600 s window is over after these 700 s. Client 1 votes at that point, so when 50
    // s more have passed it has 800 - 50 = 750 and 900 - 50 = 850 left. Counting from the first
    // vote would give 800 - 750 = 50, so each vote needs its own starting time.
    psmt::rtc_forward(700);
    ASSERT_EQ(psm_list_add_newclient(1), 0);
    ASSERT_EQ(psm_list_update_info(1, 0, 800, 900, 0), 0);
    psmt::rtc_forward(50);
    EXPECT_EQ(psm_list_check_all_clients_ready(), -1);
    EXPECT_EQ(psm_list_check_client_voted(0), 0);
    EXPECT_EQ(psm_list_check_client_voted(1), 1);
    // New nodes go in at the head, so client 1 is first and client 0 follows it. A withdrawn vote
    // leaves the client's node in the list with a start of 0, which is how the list tells that it
    // has not voted.
    const psm_list_node *n = psm_list_head();
    ASSERT_TRUE(n && n->client_fd == 1);
    EXPECT_EQ(n->rem_start, 750u);
    EXPECT_EQ(n->rem_end, 850u);
    EXPECT_EQ(n->next->start_psm_time, 0u);
    // Re-registering keeps one node; an auto-ready time of 0 takes the
    // pseudo-client away again.
    EXPECT_EQ(psm_list_add_newclient(1), 0);
    EXPECT_EQ(psm_list_get_number_of_clients(1), 2);
    EXPECT_EQ(psm_list_add_auto_ready_info(3600), 0);
    // An argument of 1 counts the pseudo-client too, while 0 leaves it out, hence 3 here against 2
    // on the next line.
    EXPECT_EQ(psm_list_get_number_of_clients(1), 3);
    EXPECT_EQ(psm_list_get_number_of_clients(0), 2);
    EXPECT_EQ(psm_list_add_auto_ready_info(0), 0);
    EXPECT_EQ(psm_list_get_number_of_clients(1), 2);
  });
}

TEST(PsmVoting, ActiveTimesAreThoseTheModemsTimerCanCarry) {
  psmt::run([] {
    // The accepted values are a count from 0 to 31 times a step of 2 s, 60 s or 360 s, which ends
    // the three ranges at 62, 1860 and 11160. So 64 and 90 fall between whole minutes, 1900 and
    // 2161 are not multiples of 360, and 11520 would need a count of 32.
    for (uint32_t ok : {0u, 2u, 62u, 120u, 1860u, 2160u, 11160u}) EXPECT_EQ(psm_client_is_active_time_compliant(ok), 0) << ok;
    for (uint32_t bad : {1u, 61u, 64u, 90u, 1900u, 2161u, 11520u}) EXPECT_EQ(psm_client_is_active_time_compliant(bad), -1) << bad;
  });
}

// ---- files ----

TEST(PsmFiles, SettingsFileRules) {
  // The second row holds no usable value and so shows the defaults: pin 10, PON suppress 1, bootup
  // delay 13 and the rest 0. A space before the equals sign spoils the key while one after it is
  // skipped, "abc" reads as 0 rather than leaving 13, a repeated key takes its last value, and
  // equals signs ahead of a key are passed over. A last line without a newline still counts.
  struct {
    const char *text;
    uint32_t gpio_enabled, gpio_pin, pon_suppress, inactivity_enabled;
    int32_t bootup_delay, hibernation;
  } cases[] = {
      {"GPIO_ENABLED=1\r\nGPIO_PIN_NUMBER=23", 1, 23, 1, 0, 13, 0},
      {"GPIO_ENABLED=2\nPON_SUPPRESS=7\nINACTIVITY_TIMER=-5\n", 0, 10, 1, 0, 13, 0},
      {"GPIO_ENABLED =1\nGPIO_PIN_NUMBER= 12\nBOOTUP_DELAY=abc\n", 0, 12, 1, 0, 0, 0},
      {"HIBERNATION_THRESHOLD=10\nHIBERNATION_THRESHOLD=20\nINACTIVITY_TIMER=30\nPON_SUPPRESS=0\n", 0, 10, 0, 1, 13,
       20},
      {"GPIO_PIN_NUMBER=-4\nBOOTUP_DELAY=-1\nno equals sign\n==BOOTUP_DELAY=5", 0, 10, 1, 0, 5, 0},
  };
  for (const auto &c : cases) {
    psmt::run([&] {
      efs_mkdir("/ril", 0777);
      efs_mkdir(PSM_DIR, 0777);
      ASSERT_EQ(tfs::write_file(PSM_SERVER_CONFIG, c.text), 0);
      psm_core_read_config_file();
      // A reference to the live state, so the checks below read what the file has just set rather
      // than a copy taken earlier.
      const psm_daemon_state &s = psm_state();
      EXPECT_EQ(s.gpio_enabled, c.gpio_enabled) << c.text;
      EXPECT_EQ(s.gpio_pin_number, c.gpio_pin) << c.text;
      EXPECT_EQ(s.pon_suppress, c.pon_suppress) << c.text;
      EXPECT_EQ(s.inactivity_enabled, c.inactivity_enabled) << c.text;
      EXPECT_EQ(s.bootup_delay, c.bootup_delay) << c.text;
      EXPECT_EQ(s.hibernation_threshold, c.hibernation) << c.text;
    });
  }
}

TEST(PsmFiles, BackupIsWrittenWholeAndReadBackWithItsValidityRules) {
  psmt::run([] {
    efs_mkdir("/ril", 0777);
    efs_mkdir(PSM_DIR, 0777);
    ASSERT_EQ(tfs::write_file(PSM_NV_BACKUP, "PSM_ENABLED=1\nPSM_THRESHOLD=600\nPSM_BOOTUP_DELAY=-1\n"), 0);
    psm_nexo_fetch_backup_psm_configuration();
    EXPECT_EQ(psm_nexo_get_oos_duration(), 1200u) << "twice the threshold without its own value";
    EXPECT_EQ(psm_nexo_get_bootup_delay(), -1) << "-1 leaves it not valid";
    EXPECT_EQ(psm_nexo_is_psm_supported(), 1u);
    // Preset to 7 so that the failing call can be seen to leave the caller's variable unwritten.
    uint32_t controlled = 7;
    EXPECT_EQ(psm_nexo_is_modem_controlled_psm(&controlled), -1) << "no capability known";
    EXPECT_EQ(controlled, 7u);
    ASSERT_EQ(psm_nexo_update_periodic_timer_info(3240), 0);
    // Updating one value rewrites the whole file. Keys the first file lacked now appear, among
    // them the out-of-service duration worked out as 2 * 600 = 1200, and the received time is the
    // RTC's reading, still kStart because the clock has not moved. Values that are not valid go
    // out as -1. The comparison is exact, so a change in key order or line ends breaks it.
    EXPECT_EQ(tfs::read_file(PSM_NV_BACKUP),
              "PSM_ENABLED=1\nPSM_THRESHOLD=600\nPSM_OOS_DURATION=1200\nPSM_RANDOMIZATION_WINDOW=0\n"
              "PSM_PERIODIC_TAU_TIMER=3240\nPSM_PERIODIC_TAU_RCVD_TIME=" +
                  std::to_string(psmt::kStart) +
                  "\nPSM_APP_ACTIVE_TIME=0\nPSM_BOOTUP_DELAY=-1\nPSM_MODEM_CAP_VERSION=-1\n");
  });
}

TEST(PsmFiles, RandomizationIsSymmetricAroundThePsmTime) {
  psmt::run([] {
    // The pair is a validity flag and a window of 100 s. The RTC's seconds modulo that window give
    // the size: 1482000037 leaves 37 and 1482000036 leaves 36. The odd reading comes out negative
    // and the even one positive, so both directions are covered.
    psm_nexo_config().randomization_window = {1, 100};
    pm_rtc_julian j{};
    pm_rtc_app_rtc_secs_to_julian(1482000037u, &j);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), 0);
    EXPECT_EQ(psm_nexo_get_randomization_time(), -37);
    pm_rtc_app_rtc_secs_to_julian(1482000036u, &j);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), 0);
    EXPECT_EQ(psm_nexo_get_randomization_time(), 36);
  });
}

// ---- the daemon's handlers ----

psm_event ready_event(int32_t id, uint32_t active, uint32_t start, uint32_t end) {
  psm_request r{};
  r.client_id = id;
  r.request_type = PSM_REQ_READY;
  r.active_time = active;
  r.start_psm_time = start;
  r.end_psm_time = end;
  // The event holds just a pointer, and r ends with this function, so the payload has to live in a
  // heap block. The tests pass the event to psm_core_process_event and do not free the block
  // themselves.
  void *copy = psm_os_malloc(sizeof r);
  memcpy(copy, &r, sizeof r);
  return psm_event{PSM_EVENT_READY, id, copy, 0};
}

TEST(PsmDaemon, ReadyRequestsAreCheckedBeforeTheVoteIsStored) {
  psmt::run([] {
    psm_nexo_config().psm_enabled = {1, 1};
    psm_state().modem_state = 3;  // so the last vote does not power the test down
    ASSERT_EQ(psm_list_add_newclient(0), 0);
    ASSERT_EQ(psm_list_add_newclient(1), 0);
    // With an active time of 120 s the device is still awake at 100 s, so this window is refused.
    // The next event starts at exactly 120 and is accepted, which fixes the boundary. Statuses
    // read as client:status/reason, so "0:1/3 " is a refusal to client 0 with reason 3.
    psm_event e = ready_event(0, 120, 100, 200);
    psm_core_process_event(&e);
    EXPECT_EQ(psmt::take_statuses(), "0:1/3 ") << "a start before the active time's end";
    e = ready_event(0, 120, 120, 200);
    psm_core_process_event(&e);
    EXPECT_EQ(psmt::take_statuses(), "") << "not every client has voted yet";
    EXPECT_EQ(psm_list_head()->next->start_psm_time, 120u);
    // This window would pass by itself, since an active time of 0 allows a start at 500. The
    // refusal therefore comes from the vote client 0 already holds. Client 0 is looked up behind
    // the head because client 1 registered later.
    e = ready_event(0, 0, 500, 600);
    psm_core_process_event(&e);
    EXPECT_EQ(psmt::take_statuses(), "0:1/4 ") << "a second vote while the first holds";
    EXPECT_EQ(psm_list_head()->next->start_psm_time, 120u) << "the stored vote is kept";
    // The validity flag stays 1 and the value becomes 0, so PSM is known to be off rather than
    // unknown.
    psm_nexo_config().psm_enabled = {1, 0};
    e = ready_event(1, 0, 500, 600);
    psm_core_process_event(&e);
    EXPECT_EQ(psmt::take_statuses(), "1:1/1 ") << "PSM not enabled";
    // Unknown request types make no event.
    for (uint8_t type : {0, 8, 200}) {
      psm_request r{};
      r.request_type = type;
      EXPECT_EQ(psm_core_process_request_from_client(&r), -1) << (int)type;
    }
  });
}

// Every block of the system heap still free, largest first.
std::vector<void *> exhaust_heap() {
  std::vector<void *> taken;
  // Sizes run from 64 MiB down to 1 byte, and each size is asked for until it fails before the
  // next is tried. Going on to 1 byte matters: stopping sooner would leave small gaps in which an
  // event's payload could still be placed.
  for (size_t size = size_t{1} << 26; size >= 1; size /= 2)
    while (void *p = sys_malloc(size)) taken.push_back(p);
  return taken;
}

uint32_t heap_used() { return sysheap_get() ? sysheap_get()->used_bytes : 0; }

// An event whose payload cannot be copied is not queued: the queueing says
// so and counts it, the request's event never runs, and the indication
// call-back frees the copy it made for it.
TEST(PsmDaemon, AnEventWithoutRoomForItsPayloadIsRefusedAndCounted) {
  psmt::run([] {
    psm_request r{};
    r.client_id = 0;
    r.request_type = PSM_REQ_REGISTER;
    const uint32_t before = heap_used();
    // The heap is full just for the one call. The blocks go back before the results are checked,
    // so the empty pump that follows shows that no event was queued, not that a queued one lacked
    // memory to run.
    std::vector<void *> taken = exhaust_heap();
    int rc = psm_core_process_request_from_client(&r);
    for (void *p : taken) sys_free(p);
    EXPECT_EQ(rc, PSM_QUEUE_NO_MEMORY);
    EXPECT_EQ(psm_state().events_dropped, 1u);
    EXPECT_EQ(psmt::pump(), "") << "no event ran for the lost request";
    EXPECT_EQ(psm_list_get_number_of_clients(0), 0);
    // The call-back's own copy of the indication gets the one block left;
    // the event's payload finds none.
    const uint8_t indication[64] = {1, 2, 3};
    // The block is taken before the heap is filled and given back afterwards, which leaves one
    // free place big enough for the indication. Filling first would give no control over the size
    // of what remains.
    void *room = sys_malloc(sizeof indication);
    ASSERT_NE(room, nullptr);
    taken = exhaust_heap();
    sys_free(room);
    psm_nexo_unsol_ind_cb(1, 0x0062, indication, sizeof indication, reinterpret_cast<void *>(uintptr_t{1}));
    for (void *p : taken) sys_free(p);
    EXPECT_EQ(psm_state().events_dropped, 2u);
    // The filler blocks are back by now, so a difference from the starting figure would be the
    // copy the call-back made for an event that was not queued.
    EXPECT_EQ(heap_used(), before) << "the indication's copy is freed";
    EXPECT_EQ(psmt::pump(), "");
    // Without room for the copy itself the indication is lost the same way.
    taken = exhaust_heap();
    psm_nexo_unsol_ind_cb(1, 0x0062, indication, sizeof indication, reinterpret_cast<void *>(uintptr_t{1}));
    for (void *p : taken) sys_free(p);
    EXPECT_EQ(psm_state().events_dropped, 3u);
    EXPECT_EQ(heap_used(), before);
    EXPECT_EQ(psmt::pump(), "");
    // With room again, the same request is queued and handled.
    EXPECT_EQ(psm_core_process_request_from_client(&r), 0);
    // pump returns the ids of the events it ran, each followed by a space, so this is one event
    // with id 1. The drop counter on the next line stays at 3, as a queued request does not count.
    EXPECT_EQ(psmt::pump(), "1 ");
    EXPECT_EQ(psm_state().events_dropped, 3u);
  });
}

TEST(PsmDaemon, ShutdownCheckSubtractsTheBootupDelayAndStaysOnWhenItIsTooLarge) {
  psmt::run([] {
    psm_state().modem_state = 3;
    // Only 20 s are voted against a bootup delay of 30 s, so nothing is left to sleep. The check
    // returns -1 instead of letting the unsigned subtraction wrap round to a huge time.
    cast({{20, 20, 0}});
    psm_nexo_config().bootup_delay = {1, 30};
    EXPECT_EQ(psm_core_check_if_ready_for_shutdown(0, 0), -1);
    EXPECT_FALSE(efs_open(PSM_MODEM_FLAG, EFS_O_RDONLY) >= 0) << "nothing written: the device stays on";
    uint32_t t = 600;
    // With the stored delay marked not valid the daemon turns to its own setting, and as that is
    // negative too, to 13 s: 600 - 13 = 587.
    psm_nexo_config().bootup_delay = {0, 0};
    psm_state().bootup_delay = -1;
    EXPECT_EQ(psm_core_adjust_psm_bootup_time(&t), 0);
    EXPECT_EQ(t, 587u) << "a negative setting falls back to 13 s";
  });
}

// ---- the client API ----

void on_status(psm_status_msg *) {}

TEST(PsmClient, ArgumentsAndIdsAreCheckedBeforeAnythingIsSent) {
  psmt::run([] {
    int32_t id = -1;
    ASSERT_EQ(psm_client_register(&id, on_status), 0);
    ASSERT_EQ(id, 0);
    psmt::take_requests();
    // Three ways to be wrong: 20 is one past the last slot, -1 lies below the first, and 5 is
    // within range but not registered. Backing off reports such an id as a wrong argument, unlike
    // the other two calls.
    for (int32_t bad : {20, -1, 5}) {
      EXPECT_EQ(psm_client_unregister(bad), PSM_ERR_APP_NOT_REGISTERED) << bad;
      EXPECT_EQ(psm_cancel_power_save(bad), PSM_ERR_APP_NOT_REGISTERED) << bad;
      EXPECT_EQ(psm_client_enter_backoff(bad), PSM_ERR_WRONG_ARGUMENTS) << bad;
    }
    psm_info info{};
    info.psm_time = {1, 0, {}, 600};
    // 61 s is a time the modem's timer cannot carry, while the negative value below is refused as
    // a wrong argument. The two errors are kept apart.
    info.active_time = 61;
    EXPECT_EQ(psm_client_enter_power_save(0, &info), PSM_ERR_INVALID_ACTIVE_TIME);
    info.active_time = -2;
    EXPECT_EQ(psm_client_enter_power_save(0, &info), PSM_ERR_WRONG_ARGUMENTS);
    EXPECT_EQ(psmt::take_requests(), "") << "refused calls send nothing";
    info.active_time = 62;
    info.wakeup_type = 1;
    EXPECT_EQ(psm_client_enter_power_save(0, &info), 0);
    // A calendar-form time one hour after the RTC's now.
    info.psm_time.in_seconds = 0;
    pm_rtc_app_rtc_secs_to_julian(psmt::rtc_now() + 3600, &info.psm_time.julian);
    EXPECT_EQ(psm_client_enter_power_save(0, &info), 0);
    psm_info_with_range range{};
    range.start_time = {1, 0, {}, 500};
    range.end_time = {1, 0, {}, 400};
    EXPECT_EQ(psm_client_enter_psm_with_range(0, &range), PSM_ERR_INVALID_INTERVAL);
    // A request reads as client:type(wake-up type, active time, start, end). A single PSM time is
    // sent as a window whose start and end are equal, and the calendar form has already become
    // 3600 s from now. The reversed range, 500 to 400, leaves no trace in the list.
    EXPECT_EQ(psmt::take_requests(), "0:2(1,62,600,600) 0:2(1,62,3600,3600) ");
  });
}

// Registration fault: a registration whose request cannot reach the daemon
// reported success and kept its slot, so the client waited for statuses of
// a registration the daemon never heard of.
TEST(PsmClient, ARegistrationThatCannotBeSentFailsAndGivesItsSlotBack) {
  psmt::run([] {
    int32_t ids[PSM_MAX_CLIENTS];
    for (int32_t &id : ids) ASSERT_EQ(psm_client_register(&id, on_status), 0);
    int32_t extra = -1;
    EXPECT_EQ(psm_client_register(&extra, on_status), PSM_ERR_GENERIC_FAILURE) << "the 21st";
    // 20 registrations and 4 unregistrations fill the daemon's 24-deep pipe.
    for (int i = 0; i < 4; i++) ASSERT_EQ(psm_client_unregister(ids[i]), 0);
    EXPECT_EQ(psm_client_register(&extra, on_status), PSM_ERR_GENERIC_FAILURE) << "the pipe is full";
    EXPECT_EQ(psm_client_is_valid(0), 0) << "the slot went back";
    psmt::take_requests();
    // With the pipe drained the same call succeeds, and it gets id 0, the lowest of the freed
    // slots.
    EXPECT_EQ(psm_client_register(&extra, on_status), 0);
    EXPECT_EQ(extra, 0);
  });
}

// ---- the module-call handler ----

struct app_memory {
  // The request arguments and the buffers an application passes in sit in one block, so a module
  // made over the block covers them all. An address in another application's block then lies
  // outside the caller's memory.
  zubo_request_args args;
  int32_t id;
  psm_status_msg status;
  psm_info info;
};

// Ownership fault: the handler passed any client id through, so one
// application could cancel, back off or unregister another's vote.
TEST(ZuboPsm, OneApplicationCannotTouchAnothersClient) {
  psmt::run([] {
    zubo_registry_init();
    ASSERT_EQ(zubo_register_handler_range(ZUBO_PSM_ID_BASE, ZUBO_PSM_ID_COUNT, zubo_PSM_Handler), 0);
    // Static storage starts zeroed, so info asks for no active time and no wake-up type, as the
    // zeros in the expected requests show.
    static app_memory a, b;
    zbt::data_module app_a(&a, sizeof a), app_b(&b, sizeof b);
    // The registration is made as app_a, and that ties client 0 to it. Leaving afterwards matters,
    // because whatever runs between enter and leave counts as that application's call.
    zbt::enter(&app_a);
    ASSERT_EQ(psm_client_register_with_msg(&a.id, reinterpret_cast<void *>(0x1000), &a.status), 0);
    zbt::leave();
    ASSERT_EQ(a.id, 0);
    psmt::take_requests();
    b.info.psm_time = {1, 0, {}, 600};
    EXPECT_EQ(zbt::call(&app_b, &b.args, ZUBO_PSM_CANCEL_POWER_SAVE, 0, 0, {}), -180003);
    EXPECT_EQ(zbt::call(&app_b, &b.args, ZUBO_PSM_ENTER_BACKOFF, 0, 0, {}), -180004);
    // The record lies in b's own memory and holds a usable time, so the client id is the one thing
    // left to refuse.
    EXPECT_EQ(zbt::call(&app_b, &b.args, ZUBO_PSM_ENTER_POWER_SAVE, 0, zbt::addr(&b.info), {}), -180003);
    EXPECT_EQ(zbt::call(&app_b, &b.args, ZUBO_PSM_HEALTH_CHECK_ACK, 0, 0, {}), -180003);
    EXPECT_EQ(zbt::call(&app_b, &b.args, ZUBO_PSM_UNREGISTER, 0, 0, {}), -180003);
    EXPECT_EQ(psmt::take_requests(), "") << "nothing reached the daemon";
    EXPECT_EQ(psm_client_is_valid(0), 1);
    // Its own application still can.
    a.info.psm_time = {1, 0, {}, 600};
    EXPECT_EQ(zbt::call(&app_a, &a.args, ZUBO_PSM_ENTER_POWER_SAVE, 0, zbt::addr(&a.info), {}), 0);
    // The id is a's own here and the record belongs to b, so the address check refuses the call.
    // The list below holds one vote and the unregistration, with no request from this attempt.
    EXPECT_EQ(zbt::call(&app_a, &a.args, ZUBO_PSM_ENTER_POWER_SAVE, 0, zbt::addr(&b.info), {}), -180001)
        << "a record outside the caller's memory";
    EXPECT_EQ(zbt::call(&app_a, &a.args, ZUBO_PSM_UNREGISTER, 0, 0, {}), 0);
    EXPECT_EQ(psmt::take_requests(), "0:2(0,0,600,600) 0:4(0,0,0,0) ");
    // The rest of the range does nothing.
    for (uint32_t id : {0x1041Au, 0x10424u, 0x1042Du}) EXPECT_EQ(zbt::call(&app_a, &a.args, id, 0, 0, {}), 0) << id;
  });
}

// Keeps the buffer address the call-back was last given. A test sets it to 0 before a delivery, so
// that 0 afterwards means no call was made.
uintptr_t g_delivered;
void fake_callback_handle(unsigned long buffer, unsigned long, unsigned long, unsigned long, unsigned long,
                          unsigned long, unsigned long, unsigned long) {
  g_delivered = buffer;
}

// Status delivery fault: the status went into the application's buffer
// through a copy made for the calling module, and "psm_client_cb" calls as
// no module, so every application read a buffer the status never reached.
TEST(ZuboPsm, StatusesReachTheApplicationsBufferAndAStoppedApplicationsClientsGo) {
  psmt::run([] {
    static app_memory a;
    zbt::data_module app_a(&a, sizeof a);
    zbt::enter(&app_a);
    ASSERT_EQ(psm_client_register_with_msg(&a.id, reinterpret_cast<void *>(fake_callback_handle), &a.status), 0);
    zbt::leave();
    psmt::take_requests();
    g_delivered = 0;
    psm_status_msg m{a.id, PSM_STATUS_MODEM_LOADED, 0};
    // Delivered after zbt::leave, so no application is the current module, just as when the
    // daemon's status arrives. The call-back must get the address of a's own status record, and
    // the record must already hold the new values.
    psm_client_handle_recv_msg(&m);
    EXPECT_EQ(g_delivered, reinterpret_cast<uintptr_t>(&a.status));
    EXPECT_EQ(a.status.client_id, a.id);
    EXPECT_EQ(a.status.status, PSM_STATUS_MODEM_LOADED);
    psm_client_module_stopped(&app_a);
    EXPECT_EQ(psm_client_is_valid(a.id), 0);
    EXPECT_EQ(psmt::take_requests(), "0:4(0,0,0,0) ") << "the daemon is told";
    g_delivered = 0;
    // The same message is replayed. The slot no longer belongs to a client, so neither the
    // call-back nor the buffer of the stopped application may be used.
    psm_client_handle_recv_msg(&m);
    EXPECT_EQ(g_delivered, 0u) << "nothing for a stopped application";
  });
}

TEST(ZuboPsm, ResultsMapIntoTheApplicationErrorSpace) {
  // Codes 1 to 7 become -180001 to -180007. Whatever lies outside that range, tried here with 0, 8
  // and -1, maps to 0.
  for (int code = 1; code <= 7; code++) EXPECT_EQ(zubo_psm_map_result(code), -180000 - code);
  for (int code : {0, 8, -1}) EXPECT_EQ(zubo_psm_map_result(code), 0);
}

}  // namespace

// ---- the daemon's cycle, through the request pipe as clients drive it ----

// PSM on and the modem loaded but not online: asked to enter PSM, the daemon
// then decides alone, so a cycle ends in the shutdown a test can look at
// (the flag file and the RTC alarm; the power-off itself does nothing here).
void psm_on() {
  efs_mkdir("/ril", 0777);
  efs_mkdir(PSM_DIR, 0777);
  psm_nexo_config().psm_enabled = {1, 1};
  psm_nexo_config().oos_duration = {1, 1200};
  psm_state().modem_state = 3;
}

// Uses EXPECT because ASSERT needs a function that returns void. The request is just put in the
// pipe; the daemon learns of the client at the next pump.
int32_t reg() {
  int32_t id = -1;
  EXPECT_EQ(psm_client_register(&id, on_status), 0);
  return id;
}

// The result is the client API's own answer. The daemon's verdict on the vote comes later as a
// status, once the request has been pumped.
int vote_window(int32_t id, int32_t active, uint32_t start, uint32_t end, uint8_t wakeup = 0) {
  psm_info_with_range r{};
  r.active_time = active;
  r.start_time = {1, 0, {}, start};
  r.end_time = {1, 0, {}, end};
  r.wakeup_type = wakeup;
  return psm_client_enter_psm_with_range(id, &r);
}

// The flag file holds a digit and a terminating null byte. The length of 2 keeps that byte, which
// the plain string constructor would drop, and the comparison would then fail.
const std::string kFlagLoad("1\0", 2), kFlagNoLoad("0\0", 2), kNoFlag("<missing>");
std::string modem_flag() { return tfs::read_file(PSM_MODEM_FLAG); }
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// Spaces are put round both sides so that whole ids are compared: looking for 2 in "12 " must not
// succeed.
bool has_event(const std::string &events, int id) { return has(" " + events, " " + std::to_string(id) + " "); }

TEST(PsmDaemon, WithoutClientsTheInactivityTimerEntersPsmForTheOosDuration) {
  psmt::run([] {
    psm_on();
    ASSERT_EQ(tfs::write_file(PSM_SERVER_CONFIG, "INACTIVITY_TIMER=30\n"), 0);
    psm_core_read_config_file();
    ASSERT_EQ(psm_core_start_inactivity_timer(), 0);
    EXPECT_EQ(psm_core_start_inactivity_timer(), -1) << "it runs already";
    int32_t id = reg();
    // Without these answers the client would be taken for a failed one during the 60 s wait and
    // counted as voting, and the daemon would enter PSM before the test gets to its end.
    psmt::ack_health_checks({id});
    psmt::pump();
    EXPECT_TRUE(has(psmt::take_ulog(), "CORE psm_core_stop_inactivity_timer: Stopped Inactivity timer"));
    EXPECT_FALSE(has_event(psmt::wait_event(PSM_EVENT_INACTIVITY_TIMER_EXPIRY, 60000), 12))
        << "a registered client stops it";
    ASSERT_EQ(psm_client_unregister(id), 0);
    psmt::pump();
    EXPECT_TRUE(has(psmt::take_ulog(), "CORE psm_core_start_inactivity_timer: Starting Inactivity timer for: 30"))
        << "the last client to go starts it again";
    // Read after the pump that handled the unregistration, since that is when the timer starts
    // again. The check allows 1 s either way for the whole seconds of the RTC.
    uint32_t from = psmt::rtc_now();
    EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_INACTIVITY_TIMER_EXPIRY, 60000), 12));
    EXPECT_NEAR(psmt::rtc_now() - from, 30, 1);
    EXPECT_TRUE(has(psmt::take_ulog(), "CORE psm_core_inactivity_timer_expiry_cb: Inactivity timer expired"));
    EXPECT_EQ(modem_flag(), kFlagLoad) << "the modem was loaded: it must be at the wake-up too";
    EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 1200 - 13) << "the OOS duration less the bootup delay";
  });
}

TEST(PsmDaemon, TheLastVoteStartsTheActiveTimerForTheLargestActiveTimeAndItsExpiryEntersPsm) {
  psmt::run([] {
    psm_on();
    int32_t a = reg(), b = reg();
    psmt::ack_health_checks({a, b});
    ASSERT_EQ(vote_window(a, 60, 600, 600), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "0:6/0 1:6/0 ") << "modem loaded; not every client has voted";
    // The wait of 130 s is longer than either active time, so a timer started by the first vote
    // would show. It also ages a's vote, which the alarm worked out below depends on.
    EXPECT_FALSE(has_event(psmt::wait_event(PSM_EVENT_ACTIVE_TIMER_EXPIRY, 130000), 10)) << "no timer yet";
    ASSERT_EQ(vote_window(b, 120, 900, 900, 1), 0);
    psmt::pump();
    uint32_t from = psmt::rtc_now();
    EXPECT_EQ(psmt::take_statuses(false), "1:2/0 0:2/0 ");
    std::string ulog = psmt::take_ulog();
    EXPECT_TRUE(has(ulog, "CORE psm_core_check_if_enter_psm_ready: Active timer: 120")) << ulog;
    EXPECT_TRUE(has(ulog, "CORE psm_core_check_if_enter_psm_ready: Active timer started")) << ulog;
    EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_ACTIVE_TIMER_EXPIRY, 200000), 10));
    EXPECT_NEAR(psmt::rtc_now() - from, 120, 1);
    EXPECT_TRUE(has(psmt::take_ulog(), "CORE psm_active_timer_expiry_cb: Active timer expired"));
    EXPECT_EQ(psmt::take_statuses(false), "1:4/0 0:4/0 ");
    // a's window, voted 250 s before, is 350 s ahead, b's 780 s: within the
    // pull duration of a's end, so the daemon sleeps to that end.
    EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 350 - 13);
    // b asked for the modem, but its window lies beyond the moment the device sleeps to, so its
    // wish does not count for this wake-up.
    EXPECT_EQ(modem_flag(), kFlagNoLoad);
  });
}

TEST(PsmDaemon, NotReadyCancelsTheActiveTimerAndTellsEveryClient) {
  psmt::run([] {
    psm_on();
    int32_t a = reg(), b = reg();
    psmt::ack_health_checks({a, b});
    ASSERT_EQ(psm_cancel_power_save(a), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "0:6/0 1:6/0 ") << "no timer runs: nobody is told";
    ASSERT_EQ(vote_window(a, 60, 600, 600), 0);
    ASSERT_EQ(vote_window(b, 120, 900, 900), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "1:2/0 0:2/0 ");
    // One client withdrawing is enough to stop the timer for both. The wait below runs 200 s, past
    // the 120 s the timer would have needed.
    ASSERT_EQ(psm_cancel_power_save(a), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "1:3/0 0:3/0 ");
    EXPECT_FALSE(has_event(psmt::wait_event(PSM_EVENT_ACTIVE_TIMER_EXPIRY, 200000), 10));
    EXPECT_EQ(modem_flag(), kNoFlag) << "the device stays on";
    // A fresh vote of the client that withdrew runs the cycle again.
    ASSERT_EQ(vote_window(a, 0, 300, 300), 0);
    // b's vote of 900 s still holds after the 200 s wait, so a's new vote completes the set
    // without b voting again.
    EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_ACTIVE_TIMER_EXPIRY, 200000), 10));
    EXPECT_EQ(psmt::take_statuses(false), "1:2/0 0:2/0 1:4/0 0:4/0 ");
  });
}

TEST(PsmDaemon, BackOffVotesTheOosDurationWithTheModemLoadedAtWakeUp) {
  psmt::run([] {
    psm_on();
    int32_t a = reg(), b = reg();
    ASSERT_EQ(vote_window(a, 0, 1000, 2000), 0);
    // Backing off needs no window from the client: the daemon stores the out-of-service duration,
    // 1200 s, with the modem wanted at wake-up.
    ASSERT_EQ(psm_client_enter_backoff(b), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "0:6/0 1:6/0 1:2/0 0:2/0 1:4/0 0:4/0 ");
    EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 1200 - 13) << "the common part of (1000, 2000) and 1200";
    EXPECT_EQ(modem_flag(), kFlagLoad);
  });
  // PSM off, or a client the daemon does not know: nothing is stored.
  for (bool enabled : {false, true}) {
    psmt::run([&] {
      psm_on();
      int32_t a = reg();
      psmt::pump();
      psm_nexo_config().psm_enabled = {1, enabled ? 1 : 0};
      // The request is built by hand and sent straight to the pipe, because
      // psm_client_enter_backoff refuses an unregistered id such as 7 itself and the daemon's own
      // check would not be reached.
      psm_request r{};
      r.client_id = enabled ? 7 : a;
      r.request_type = PSM_REQ_BACKOFF;
      ASSERT_EQ(psm_client_send_msg(&r), 0);
      psmt::pump();
      EXPECT_EQ(psm_list_head()->start_psm_time, 0u) << enabled;
      EXPECT_EQ(psmt::take_statuses(false), "0:6/0 ") << enabled;
      EXPECT_EQ(modem_flag(), kNoFlag) << enabled;
    });
  }
}

TEST(PsmDaemon, AClientThatNeitherVotesNorAcknowledgesIsCountedAsVotingForTheOosDuration) {
  for (bool acks : {false, true}) {
    psmt::run([&] {
      psm_on();
      int32_t a = reg(), b = reg();
      // b answers in both runs, so a is the one under test. When a answers too, it still has no
      // vote, and the daemon must go on waiting for it.
      if (acks) psmt::ack_health_checks({a, b});
      else psmt::ack_health_checks({b});
      ASSERT_EQ(vote_window(b, 0, 3000, 3000), 0);
      psmt::pump();
      psmt::take_statuses();
      // The first look only asks; a client that has not answered by the
      // second has failed.
      EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_SERVER_HEALTH_CHECK, 15000), 7)) << acks;
      EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_SERVER_HEALTH_CHECK, 15000), 7)) << acks;
      if (acks) {
        EXPECT_EQ(psmt::take_statuses(false), "");
        EXPECT_TRUE(has_event(psmt::wait_event(PSM_EVENT_SERVER_HEALTH_CHECK, 15000), 7)) << "the checks go on";
        EXPECT_EQ(modem_flag(), kNoFlag);
        return;
      }
      EXPECT_EQ(psmt::take_statuses(false), "1:2/0 0:2/0 1:4/0 0:4/0 ");
      // a now counts as a vote of 1200 s that wants the modem. That moment comes before b's 3000
      // s, so it sets both the alarm and the flag.
      EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 1200 - 13);
      EXPECT_EQ(modem_flag(), kFlagLoad);
      EXPECT_FALSE(has_event(psmt::wait_event(PSM_EVENT_SERVER_HEALTH_CHECK, 30000), 7))
          << "once PSM is entered the daemon's checks stop";
    });
  }
}

TEST(PsmDaemon, TheRandomizationTimeMovesTheAlarmEitherWayAndATimeUsedUpKeepsTheDeviceOn) {
  // A positive time is taken off the sleep and a negative one added: 600 - 13 - 37 = 550 and 600 -
  // 13 + 37 = 624. With 587 nothing remains and the device stays on, while 586 leaves 1 s, the
  // shortest sleep allowed here.
  struct {
    int32_t randomization;
    bool shuts_down;
    uint32_t alarm_in;
  } cases[] = {{37, true, 600 - 13 - 37}, {-37, true, 600 - 13 + 37}, {587, false, 0}, {586, true, 1}};
  for (const auto &c : cases) {
    psmt::run([&] {
      psm_on();
      psm_state().randomization_time = c.randomization;
      int32_t a = reg();
      ASSERT_EQ(vote_window(a, 0, 600, 600), 0);
      psmt::pump();
      EXPECT_EQ(modem_flag(), c.shuts_down ? kFlagNoLoad : kNoFlag) << c.randomization;
      if (c.shuts_down) {
        EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + c.alarm_in) << c.randomization;
      }
    });
  }
}

TEST(PsmDaemon, ATimeWithinTheHibernationThresholdHibernatesInsteadOfPoweringOff) {
  // The threshold is compared with what remains after the bootup delay, 613 - 13 = 600, and an
  // equal value already hibernates: 599 powers off, 600 hibernates.
  struct {
    int32_t threshold;
    bool hibernates;
  } cases[] = {{0, false}, {599, false}, {600, true}, {3600, true}};
  for (const auto &c : cases) {
    psmt::run([&] {
      psm_on();
      psm_state().hibernation_threshold = c.threshold;
      int32_t a = reg();
      ASSERT_EQ(vote_window(a, 0, 613, 613), 0);  // 600 s after the bootup delay
      psmt::pump();
      std::string ulog = psmt::take_ulog();
      EXPECT_EQ(has(ulog, "CORE psm_core_shutdown_device: Within Hibernation threshold, Using RBSp"), c.hibernates)
          << c.threshold;
      EXPECT_EQ(has(ulog, "CORE psm_core_shutdown_device: Set PMIC Alarm for 600 seconds"), !c.hibernates)
          << c.threshold;
      EXPECT_TRUE(has(ulog, "CORE psm_core_shutdown_device: PSMD exit")) << c.threshold;
      EXPECT_EQ(modem_flag(), kFlagNoLoad) << "written on either path";
    });
  }
}

TEST(PsmDaemon, ALoadModemRequestIsAnsweredWhenTheModemIsLoaded) {
  for (uint8_t modem_state : {3, 1}) {
    psmt::run([&] {
      psm_on();
      psm_state().modem_state = modem_state;
      int32_t a = reg();
      psmt::pump();
      psmt::take_statuses();
      // The neighbouring id is not registered, so the client API turns it down before the daemon
      // sees a request.
      EXPECT_EQ(psm_client_load_modem(a + 1), PSM_ERR_APP_NOT_REGISTERED);
      ASSERT_EQ(psm_client_load_modem(a), 0);
      psmt::pump();
      // Without a modem the daemon asks for it to be started; the boot
      // loader's word cannot be read here, so it stays unloaded.
      EXPECT_EQ(psmt::take_statuses(false), modem_state == 3 ? "0:6/0 " : "") << (int)modem_state;
      EXPECT_EQ(psm_state().modem_state, modem_state);
    });
  }
}

// Two client tasks register, then vote at the same time; the daemon, behind
// them, stores both votes and enters PSM for their common window.
TEST(PsmDaemon, TwoClientsVotingAtOnceGetTheirOwnIdsAndTheirCommonWindow) {
  psmt::run([] {
    psm_on();
    vekt_signal_t done;
    ASSERT_EQ(vekt_signal_init(&done), 0);
    int32_t ids[2] = {-1, -1};
    kt::thread t[2];
    const uint32_t windows[2][2] = {{100, 400}, {300, 900}};
    for (int i = 0; i < 2; i++) {
      // i is captured by value because the loop goes on while the task runs. The rest is captured
      // by reference, so the tasks must be gone before these locals end.
      ASSERT_EQ(t[i].create(i ? "client1" : "client0", kt::kMainPriority + 1, [&, i] {
        ids[i] = reg();
        vekt_signal_set(&done, 1u << i);
        // Bits 1 and 2 mean registered, bits 4 and 8 mean voted. The main task waits for 4 + 8 =
        // 12 before it pumps, so the daemon finds both registrations and both votes in the pipe.
        vekt_signal_wait(&done, 3, VEKT_SIGNAL_ALL);  // both registered
        EXPECT_EQ(vote_window(ids[i], 0, windows[i][0], windows[i][1], (uint8_t)i), 0);
        vekt_signal_set(&done, 4u << i);
      }), TX_SUCCESS);
    }
    uint32_t bits = 0;
    ASSERT_EQ(vekt_signal_wait_timed(&done, 12, VEKT_SIGNAL_ALL, &bits, 10000 * VEKT_COUNTS_PER_MS), 0);
    // Which task registers first is not fixed, so the ids are checked as a pair and the statuses
    // are searched for one by one instead of compared in order.
    EXPECT_EQ(std::min(ids[0], ids[1]), 0);
    EXPECT_EQ(std::max(ids[0], ids[1]), 1);
    psmt::pump();
    std::string statuses = psmt::take_statuses(false);
    for (const char *s : {"0:2/0", "1:2/0", "0:4/0", "1:4/0"}) EXPECT_TRUE(has(statuses, s)) << statuses;
    EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 300 - 13) << "the common part (300, 400) of both windows";
    EXPECT_EQ(modem_flag(), kFlagLoad) << "the second client needs the modem";
    // ThreadX deletes a thread only once it has completed or been terminated, hence this order.
    // The signal goes last, since the tasks use it.
    for (kt::thread &th : t) {
      tx_thread_terminate(&th.tcb);
      tx_thread_delete(&th.tcb);
    }
    vekt_signal_destroy(&done);
  });
}

// ---- the general list, its lock and the OS layer ----

int by_value(const psm_kv_list_node *added, const psm_kv_list_node *existing) {
  // Non-zero puts the added node before the existing one. The comparison is strict, so an equal
  // value goes behind those already there, as the second 5 does.
  return *static_cast<int *>(added->data) < *static_cast<int *>(existing->data);
}
int value_is(const psm_kv_list_node *n, const void *v) {
  return *static_cast<int *>(n->data) == *static_cast<const int *>(v);
}
std::string values(const psm_kv_list *l) {
  std::string out;
  for (const psm_kv_list_node *n = l->head; n; n = n->next) out += std::to_string(*static_cast<int *>(n->data)) + " ";
  return out;
}

TEST(PsmKvList, NodesGoBeforeTheFirstTheTestPicksAndReleaseFreesTheirData) {
  psmt::run([] {
    EXPECT_EQ(psm_kv_list_create(nullptr, by_value, nullptr, 0), nullptr) << "no storage and not asked to allocate";
    psm_kv_list *l = psm_kv_list_create(nullptr, by_value, [](psm_kv_list_node *n) { psm_os_free(n->data); },
                                        PSM_KV_LIST_OPT_ALLOCATED | PSM_KV_LIST_OPT_LOCKED);
    ASSERT_NE(l, nullptr);
    for (int v : {5, 1, 9, 5, 3}) {
      // The list's release function hands the data to psm_os_free, so the values must come from
      // psm_os_malloc.
      int *d = static_cast<int *>(psm_os_malloc(sizeof(int)));
      *d = v;
      ASSERT_EQ(psm_kv_list_insert(l, d, nullptr, 0), 0);
    }
    EXPECT_EQ(values(l), "1 3 5 5 9 ");
    EXPECT_EQ(l->count, 5);
    EXPECT_EQ(l->tail->prev->next, l->tail);
    int nine = 9, four = 4;
    EXPECT_EQ(psm_kv_list_insert(l, &four, [](const psm_kv_list_node *, const psm_kv_list_node *) { return 0; }, 0), 0)
        << "a test that never picks appends at the tail";
    EXPECT_EQ(values(l), "1 3 5 5 9 4 ");
    // A third argument of 0 unlinks the node without releasing its data. That is needed here
    // because four is a local variable, and passing its address to psm_os_free would corrupt the
    // heap. The 9 below came from the heap and is released with 1.
    psm_kv_list_remove(l, psm_kv_list_find(l, value_is, &four), 0, nullptr);  // not ours to free
    psm_kv_list_remove(l, psm_kv_list_find(l, value_is, &nine), 1, nullptr);
    EXPECT_EQ(values(l), "1 3 5 5 ");
    EXPECT_EQ(l->tail->next, nullptr);
    EXPECT_EQ(psm_kv_list_find(l, value_is, &nine), nullptr);
    EXPECT_EQ(psm_kv_list_insert(l, nullptr, nullptr, 0), PSM_KV_LIST_ERR);
    psm_kv_list bare;
    ASSERT_EQ(psm_kv_list_create(&bare, nullptr, nullptr, 0), &bare);
    EXPECT_EQ(psm_kv_list_insert(&bare, &four, nullptr, 0), PSM_KV_LIST_ERR) << "no insertion test at all";
    psm_kv_list_destroy(&bare, nullptr);
    // The lock was left free by every operation: another task takes it.
    bool took = false;
    kt::thread other;
    // A lower number is a higher priority in ThreadX, so this task runs as soon as it is created
    // and took is settled by the next line. If an operation had kept the lock, the task would
    // block and took would stay false.
    ASSERT_EQ(other.create("other", kt::kMainPriority - 1, [&] {
      took = psm_sync_lock_lock(&l->lock) == 0;
      psm_sync_lock_unlock(&l->lock);
    }), TX_SUCCESS);
    EXPECT_TRUE(took);
    tx_thread_terminate(&other.tcb);
    tx_thread_delete(&other.tcb);
    psm_kv_list_destroy(l, nullptr);  // frees the rest with the default release
  });
}

// A waiter on the lock's condition gives the mutex up while it waits: the
// task that signals takes it meanwhile.
TEST(PsmKvList, WaitingOnTheConditionReleasesTheLockUntilTheSignal) {
  psmt::run([] {
    uint64_t attr = 0;
    psm_sync_lock_attr_set(&attr, PSM_SYNC_ATTR_COND);
    psm_sync_lock lock{};
    ASSERT_EQ(psm_sync_lock_init(&lock, attr), 0);
    bool ready = false;
    kt::thread other;
    // The lower priority keeps this task from running until the main task waits. The main task
    // holds the mutex by then, so the signaller can get past its first line only if the wait has
    // released it.
    ASSERT_EQ(other.create("signaller", kt::kMainPriority + 1, [&] {
      psm_sync_lock_lock(&lock);
      ready = true;
      psm_sync_lock_signal(&lock);
      psm_sync_lock_unlock(&lock);
    }), TX_SUCCESS);
    ASSERT_EQ(psm_sync_lock_lock(&lock), 0);
    // The limit turns a lost signal into a failure instead of a hang. The loop tests ready again
    // after each return, because waking up alone does not prove that the flag was set.
    const uint32_t limit = 60000;
    while (!ready) ASSERT_EQ(psm_sync_lock_wait(&lock, &limit), 0);
    psm_sync_lock_unlock(&lock);
    tx_thread_terminate(&other.tcb);
    tx_thread_delete(&other.tcb);
    psm_sync_lock_deinit(&lock);
    EXPECT_EQ(psm_sync_lock_lock(nullptr), 0) << "a null lock is ignored";
  });
}

TEST(PsmVoting, TheIntervalGroupHoldsEveryNodeWithWhatIsLeftOfItsWindow) {
  psmt::run([] {
    psm_interval_group g{};
    EXPECT_EQ(psm_list_make_interval_group(&g), -1);
    cast({{100, 400, 0}});
    ASSERT_EQ(psm_list_add_oos_info(1200, 3), 0);
    psmt::rtc_forward(40);
    // Moving the clock does not change the nodes; this call works out what is left of each window,
    // and the group is built from that. After 40 s, 1200 becomes 1160 and (100, 400) becomes (60,
    // 360).
    psm_list_adjust_psm_time();
    ASSERT_EQ(psm_list_make_interval_group(&g), 0);
    ASSERT_EQ(g.count, 2);
    // Newest first: the out-of-service pseudo-client, then client 0.
    EXPECT_EQ(g.intervals[0].start_time.seconds, 1160u);
    EXPECT_EQ(g.intervals[0].wakeup_type, 1u) << "any non-zero wake-up type is 1";
    EXPECT_EQ(g.intervals[1].start_time.seconds, 60u);
    EXPECT_EQ(g.intervals[1].end_time.seconds, 360u);
    EXPECT_EQ(g.intervals[1].end_time.in_seconds, 1u);
    EXPECT_EQ(g.intervals[1].wakeup_type, 0u);
    // The call allocates the array for the group, and the caller has to free it.
    psm_os_free(g.intervals);
  });
}

TEST(PsmOs, AlarmsAreSetFromTheRtcsNowAndAFormatIntoNothingWritesNothing) {
  psmt::run([] {
    uint32_t t = psmt::rtc_now();
    ASSERT_EQ(psm_rtc_set_alarm(3600), 0);
    EXPECT_EQ(psmt::rtc_alarm(), t + 3600);
    char buf[4] = {'x', 'x', 'x', 0};
    // A size of 0 means that not even the terminating null is written. With the full size of 4
    // below, 12345 is cut to three digits and a null, and the result is still 0, so the return
    // value does not reveal the cut.
    EXPECT_EQ(psm_os_format(buf, 0, "%d", 12), 0);
    EXPECT_STREQ(buf, "xxx");
    EXPECT_EQ(psm_os_format(buf, sizeof buf, "%d", 12345), 0);
    EXPECT_STREQ(buf, "123");
  });
}

TEST(PsmDaemon, ARegistrationIsToldWhetherPsmIsOnTheModemIsLoadedAndTheLastNetworkStatus) {
  // Status 6 says the modem is loaded and 7 that it is not. The network status follows only a
  // loaded modem, so the fourth row sends 7 alone, although an out-of-service status is stored.
  // With PSM off the refusal comes first and the modem's status still follows.
  struct {
    int32_t enabled;
    uint8_t modem_state, nw_status;
    const char *statuses;
  } cases[] = {
      {1, 3, 0, "0:6/0 "},
      {1, 3, PSM_STATUS_NW_OOS, "0:6/0 0:8/0 "},
      {1, 3, PSM_STATUS_NW_LIMITED_SERVICE, "0:6/0 0:9/0 "},
      {1, 1, PSM_STATUS_NW_OOS, "0:7/0 "},
      {0, 3, 0, "0:1/1 0:6/0 "},
  };
  for (const auto &c : cases) {
    psmt::run([&] {
      psm_on();
      psm_nexo_config().psm_enabled = {1, c.enabled};
      psm_state().modem_state = c.modem_state;
      psm_list_set_last_nw_status(c.nw_status);
      reg();
      psmt::pump();
      EXPECT_EQ(psmt::take_statuses(false), c.statuses) << c.enabled << " " << (int)c.modem_state << " "
                                                        << (int)c.nw_status;
    });
  }
}

TEST(PsmDaemon, WhenTheOnlyClientWithoutAVoteLeavesTheOthersEnterPsm) {
  psmt::run([] {
    psm_on();
    int32_t a = reg(), b = reg();
    ASSERT_EQ(vote_window(a, 0, 600, 600), 0);
    psmt::pump();
    EXPECT_EQ(modem_flag(), kNoFlag);
    // The daemon has to look at the votes again when a client goes, since no further vote would
    // arrive to start the cycle. a's 600 s then stand alone, and the alarm is set 587 s ahead.
    ASSERT_EQ(psm_client_unregister(b), 0);
    psmt::pump();
    EXPECT_EQ(psmt::take_statuses(false), "0:6/0 1:6/0 0:2/0 0:4/0 ") << "the one that left is told nothing";
    EXPECT_EQ(psmt::rtc_alarm(), psmt::rtc_now() + 600 - 13);
  });
}
