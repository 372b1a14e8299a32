// Events and queries: change events see the next request, thresholds and
// watermarks report zones and crossings, listeners, custom and pre/post
// change events, destruction from a callback, and the standard queries.
#include <string>
#include <vector>

#include "npa_test_env.h"
#include "osal.h"
#include "vekt.h"

namespace {

using namespace npa_test;

// Log of one callback. codes and data grow on each call, but states only for events that carry a
// state, so its indexes need not match the other two.
struct heard {
  std::vector<unsigned int> codes;
  std::vector<npa_resource_state> states;
  std::vector<void *> data;
};

// Only the codes in this range, change events among them, come with an npa_event_data. For others
// the data is something else, such as an event handle or the poster's own pointer, and must not be
// read as one.
void hear(void *context, unsigned int code, void *data, unsigned int size) {
  auto *h = static_cast<heard *>(context);
  h->codes.push_back(code);
  h->data.push_back(data);
  if (code >= NPA_EVENT_HI_WATERMARK && code <= NPA_EVENT_THRESHOLD_HI) {
    EXPECT_EQ(size, sizeof(npa_event_data));
    h->states.push_back(static_cast<npa_event_data *>(data)->state);
  }
}

// Checks the first request after creation, the silence for an unchanged request and the silence
// after destruction.
TEST(NpaEvent, ChangeEventSeesTheVeryNextRequest) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    heard h;
    npa_event *e = npa_create_event("/a", "change", NPA_TRIGGER_CHANGE_EVENT, hear, &h);
    ASSERT_NE(e, nullptr);
    npa_issue_request(c, 7);
    EXPECT_TRUE(h.codes.empty());  // delivered on the event work queue
    settle();
    EXPECT_EQ(h.codes, std::vector<unsigned int>{NPA_EVENT_CHANGE});
    EXPECT_EQ(h.states, std::vector<npa_resource_state>{7});
    npa_issue_request(c, 7);  // no change, no event
    npa_destroy_event_handle(e);
    // A real change, so only the missing event can keep the count at one.
    npa_issue_request(c, 8);
    settle();
    EXPECT_EQ(h.codes.size(), 1u);
  });
}

// Setting the limits reports the current zone even without a request: state 1 is below 10, hence
// the first low event. After that only a change of zone is reported.
TEST(NpaEvent, ThresholdsReportTheZoneAtOnceThenOnlyCrossings) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    heard h;
    npa_event *e = npa_create_event("/a", "zone", NPA_TRIGGER_THRESHOLD_EVENT, hear, &h);
    npa_issue_request(c, 1);  // inactive until limits are set
    npa_set_event_thresholds(e, 10, 20);
    settle();
    EXPECT_EQ(h.codes, std::vector<unsigned int>{NPA_EVENT_THRESHOLD_LO});
    // Passing from 1 to 30 crosses the nominal zone, but no nominal event is sent for it.
    npa_issue_request(c, 30);  // below to above in one step: high only
    npa_issue_request(c, 25);  // stays above
    npa_issue_request(c, 15);
    npa_issue_request(c, 5);
    settle();
    EXPECT_EQ(h.codes, (std::vector<unsigned int>{NPA_EVENT_THRESHOLD_LO, NPA_EVENT_THRESHOLD_HI,
                                                  NPA_EVENT_THRESHOLD_NOMINAL, NPA_EVENT_THRESHOLD_LO}));
  });
}

// Both limits belong to the nominal zone: with 10 and 20, the state has to reach 21 to count as
// high and 9 to count as low.
TEST(NpaEvent, StateExactlyOnALimitIsInsideTheThresholds) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    heard h;
    npa_event *e = npa_create_event("/a", "zone", NPA_TRIGGER_THRESHOLD_EVENT, hear, &h);
    npa_issue_request(c, 10);
    npa_set_event_thresholds(e, 10, 20);  // on the low limit: nominal
    settle();
    npa_issue_request(c, 20);  // up to the high limit: still nominal, no event
    npa_issue_request(c, 21);  // just past it
    npa_issue_request(c, 20);  // back onto it
    npa_issue_request(c, 10);  // down to the low limit: nothing
    npa_issue_request(c, 9);   // just below
    npa_issue_request(c, 10);  // back onto it
    npa_issue_request(c, 20);
    // The same limits are set again, yet the zone is reported anew. This gives the last entry, a
    // nominal event at 20 right after the nominal one at 10.
    npa_set_event_thresholds(e, 10, 20);  // on the high limit: nominal as well
    settle();
    EXPECT_EQ(h.codes, (std::vector<unsigned int>{NPA_EVENT_THRESHOLD_NOMINAL, NPA_EVENT_THRESHOLD_HI,
                                                  NPA_EVENT_THRESHOLD_NOMINAL, NPA_EVENT_THRESHOLD_LO,
                                                  NPA_EVENT_THRESHOLD_NOMINAL, NPA_EVENT_THRESHOLD_NOMINAL}));
    // The states show which request caused each event. The first 20, and the second 10 on the way
    // down, are absent because they stayed in the zone.
    EXPECT_EQ(h.states, (std::vector<npa_resource_state>{10, 21, 20, 9, 10, 20}));
  });
}

// Another thread creates and posts a custom event once a change event was
// delivered: the locks the delivery took are free again.
struct custom_from_thread {
  // Shared between the test and the thread it starts; the signal tells the test that the post was
  // made, not that it was delivered.
  heard h;
  vekt_signal_t done;
};

// Thread body. If the earlier delivery still held a lock needed here, the signal would never be
// set and the test would hang in its wait.
void *create_and_post(void *arg) {
  auto *t = static_cast<custom_from_thread *>(arg);
  npa_event *e = npa_create_custom_event("/a", "late", 0x40, nullptr, hear, &t->h);
  EXPECT_NE(e, nullptr);
  npa_post_custom_event(nullptr, npa_find_resource("/a"), 0x40, nullptr);
  vekt_signal_set(&t->done, 1);
  return nullptr;
}

TEST(NpaEvent, CustomEventMadeAndPostedFromAnotherThreadAfterAChangeEventArrives) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    heard changes;
    npa_create_event("/a", "change", NPA_TRIGGER_CHANGE_EVENT, hear, &changes);
    npa_issue_request(c, 3);
    // The change event must be fully delivered before the thread starts, as the test is about the
    // state the delivery leaves behind.
    settle();
    ASSERT_EQ(changes.codes, std::vector<unsigned int>{NPA_EVENT_CHANGE});
    static custom_from_thread t;
    t.h = {};
    vekt_signal_init(&t.done);
    static osal_tcb_type poster;
    const osal_thread_attr_type attr = {0x1000, create_and_post, &t, "poster", 20};
    ASSERT_EQ(osal_create_thread(&poster, &attr), OSAL_SUCCESS);
    vekt_signal_wait(&t.done, 1, VEKT_SIGNAL_ANY);
    // The post only queues the event, so the work queue has to run before the codes are checked.
    settle();
    EXPECT_EQ(t.h.codes, std::vector<unsigned int>{0x40});
    vekt_signal_destroy(&t.done);
  });
}

// The high mark is the first limit argument and the low mark the second. The states 90 and 10 give
// headrooms of -10 and -90, outside the reversed marks on either side, and still nothing is
// reported.
TEST(NpaEvent, WatermarksWithHighBelowLowStaySilent) {
  run([] {
    node a("/a", &npa_plugin_max, 100);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    heard h;
    npa_event *e = npa_create_event("/a", "room", NPA_TRIGGER_WATERMARK_EVENT, hear, &h);
    npa_set_event_watermarks(e, -50, -20);  // hi below lo
    npa_issue_request(c, 90);
    npa_issue_request(c, 10);
    settle();
    EXPECT_TRUE(h.codes.empty());
    // Headroom is request state minus active_max: -90 now.
    npa_set_event_watermarks(e, -20, -50);
    settle();
    EXPECT_EQ(h.codes, std::vector<unsigned int>{NPA_EVENT_LO_WATERMARK});
    // 90 - 100 = -10, which is above the high mark of -20.
    npa_issue_request(c, 90);  // headroom -10 rises past hi
    settle();
    EXPECT_EQ(h.codes, (std::vector<unsigned int>{NPA_EVENT_LO_WATERMARK, NPA_EVENT_HI_WATERMARK}));
  });
}

// A listener is told of the events that exist when it is added, then of each creation and
// destruction. The data is the event handle itself.
TEST(NpaEvent, ListenerHearsOfExistingAndNewStateEvents) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    heard ignored, l;
    npa_event *first = npa_create_event("/a", "first", NPA_TRIGGER_CHANGE_EVENT, hear, &ignored);
    ASSERT_EQ(npa_add_event_listener("/a", hear, &l), 0);
    settle();
    ASSERT_EQ(l.codes, std::vector<unsigned int>{NPA_EVENT_LISTENER});
    EXPECT_EQ(l.data[0], first);
    npa_event *second = npa_create_event("/a", "second", NPA_TRIGGER_CHANGE_EVENT, hear, &ignored);
    npa_destroy_event_handle(second);
    settle();
    ASSERT_EQ(l.data.size(), 3u);
    EXPECT_EQ(l.data[1], second);
    // The event is already destroyed when this notice arrives, so the handle is compared as a
    // pointer and never followed.
    EXPECT_EQ(l.data[2], second);
    EXPECT_EQ(npa_remove_event_listener("/a", hear, &l), 0);
    npa_create_event("/a", "third", NPA_TRIGGER_CHANGE_EVENT, hear, &ignored);
    settle();
    EXPECT_EQ(l.data.size(), 3u);
    // An unknown resource is reported by the return value and is not fatal.
    EXPECT_EQ(npa_add_event_listener("/nowhere", hear, &l), -1);
  });
}

TEST(NpaEvent, PrePostChangeEventsFrameEveryDriverCall) {
  run([] {
    node a("/a", &npa_plugin_max, 1000, NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS);
    a.define();
    // Static, because the driver and the callback are plain function pointers and their lambdas
    // cannot capture a local.
    static std::vector<std::string> order;
    order.clear();
    // Set only after the node is defined, so that the initialize call leaves no "driver" entry in
    // the list.
    a.def.driver_fcn = [](npa_resource *, npa_client *, npa_resource_state s) {
      order.push_back("driver");
      return s;
    };
    // One event takes both codes through a combined mask, and the callback tells them apart by the
    // code it is given.
    npa_create_custom_event("/a", "frame", NPA_EVENT_PRE_CHANGE | NPA_EVENT_POST_CHANGE, nullptr,
                            [](void *, unsigned int code, void *data, unsigned int) {
                              auto *d = static_cast<npa_prepost_change_data *>(data);
                              order.push_back((code == NPA_EVENT_PRE_CHANGE ? "pre " : "post ") +
                                              std::to_string(d->from_state) + "->" + std::to_string(d->to_state));
                            },
                            nullptr);
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(c, 4);
    EXPECT_EQ(order, (std::vector<std::string>{"pre 0->4", "driver", "post 0->4"}));
  });
}

TEST(NpaEvent, CustomPostsReachMatchingEventsOnTheWorkQueue) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    heard h1, h2, lone;
    npa_event *e1 = npa_create_custom_event("/a", "e1", 0x10, nullptr, hear, &h1);
    npa_create_custom_event("/a", "e2", 0x20, nullptr, hear, &h2);
    // Without a resource it cannot be reached by posts to one, only through its handle. The post
    // of 0x10 to "/a" therefore does not show up in its log, although the code matches.
    npa_event *free_standing = npa_create_custom_event(nullptr, "lone", 0x10, nullptr, hear, &lone);
    EXPECT_EQ(npa_find_custom_event(a.resource(), 0x20)->name, std::string("e2"));
    int word = 5;
    npa_post_custom_event(nullptr, a.resource(), 0x10, &word);
    npa_post_event_handle(free_standing, 0x10, nullptr);
    // This post is heard as code 2, not 1, as the second entry of lone.codes shows.
    npa_post_event_code2(free_standing, 1, 77);
    EXPECT_TRUE(h1.codes.empty());
    settle();
    EXPECT_EQ(h1.codes, std::vector<unsigned int>{0x10});
    // The pointer is passed through as it is, so the data of a post must stay valid until the work
    // queue has delivered it.
    EXPECT_EQ(h1.data[0], &word);
    EXPECT_TRUE(h2.codes.empty());
    ASSERT_EQ(lone.codes, (std::vector<unsigned int>{0x10, 2}));
    npa_destroy_custom_event(e1);
    // The code would still match e1, so the unchanged count shows that its destruction took
    // effect.
    npa_post_custom_event(nullptr, a.resource(), 0x10, nullptr);
    npa_destroy_custom_event(free_standing);
    settle();
    EXPECT_EQ(h1.codes.size(), 1u);
  });
}

// Context that lets the callback find and destroy its own event.
struct self_destroying {
  npa_event *event;
  int calls;
};

TEST(NpaEvent, EventDestroyedInItsOwnCallbackHearsNothingMore) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    static self_destroying s;
    s = {};
    // The handle is stored before the callback can need it, since delivery waits for a request and
    // then for the work queue.
    s.event = npa_create_event("/a", "once", NPA_TRIGGER_CHANGE_EVENT,
                               [](void *ctx, unsigned int, void *, unsigned int) {
                                 auto *me = static_cast<self_destroying *>(ctx);
                                 me->calls++;
                                 npa_destroy_event_handle(me->event);
                               },
                               &s);
    npa_issue_request(c, 1);
    npa_issue_request(c, 2);  // its change item is already queued behind the first
    settle();
    // The second item was queued while the event still existed, so the check for a destroyed event
    // has to be made at delivery too, not only when queuing.
    EXPECT_EQ(s.calls, 1);
  });
}

// An unknown resource name yields a null handle, whereas a trigger value of 6 or a missing
// callback is fatal.
TEST(NpaEvent, EventsOnDevNullWorkButNotOnUnknownNames) {
  run([] {
    heard h;
    EXPECT_NE(npa_create_event("/dev/null", "e", NPA_TRIGGER_CHANGE_EVENT, hear, &h), nullptr);
    EXPECT_EQ(npa_create_event("/nowhere", "e", NPA_TRIGGER_CHANGE_EVENT, hear, &h), nullptr);
  });
  EXPECT_FATAL(run([] { npa_create_event("/dev/null", "e", 6, hear, nullptr); }));
  EXPECT_FATAL(run([] { npa_create_event("/dev/null", "e", NPA_TRIGGER_CHANGE_EVENT, nullptr, nullptr); }));
}

// Query hook of the resource. It has to refuse ids it does not know, as the 0x999 row of the table
// expects that status.
npa_query_status answer_seven(npa_resource *, unsigned int id, npa_query_type *result) {
  if (id != 0x1234) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  result->type = NPA_QUERY_TYPE_VALUE;
  result->data.value = 7;
  return NPA_QUERY_SUCCESS;
}

TEST(NpaQuery, StandardQueriesAndTheResourcesOwnHook) {
  run([] {
    node a("/a", &npa_plugin_max, 50, NPA_RESOURCE_SINGLE_CLIENT);
    // The hook goes into the definition before the node is defined.
    a.res.query_fcn = answer_seven;
    a.define(3);
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(c, 20);
    struct expectation {
      uint32_t id;
      npa_query_status status;
      uint32_t type, value;
    } table[] = {
        {NPA_QUERY_CURRENT_STATE, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_STATE, 20},
        {NPA_QUERY_ACTIVE_MAX, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_STATE, 50},
        {NPA_QUERY_RESOURCE_MAX, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_STATE, 50},
        {NPA_QUERY_RESOURCE_DISABLED, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_STATE, 0},
        {NPA_QUERY_REQUEST_STATE, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_STATE, 20},
        {NPA_QUERY_RESOURCE_ATTRIBUTES, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_VALUE,
         NPA_RESOURCE_SINGLE_CLIENT | NPA_RESOURCE_SUPPRESSIBLE_AGGREGATE},
        {NPA_QUERY_NODE_ATTRIBUTES, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_VALUE, 0},
        {0x1234, NPA_QUERY_SUCCESS, NPA_QUERY_TYPE_VALUE, 7},
        {0x999, NPA_QUERY_UNSUPPORTED_QUERY_ID, NPA_QUERY_TYPE_NONE, 0},
    };
    // The result is fresh for each row, so a refused query must leave type and value as they were.
    // Answers of the state type are read through data.value as well, which relies on both members
    // sharing their storage.
    for (const expectation &x : table) {
      npa_query_type q{};
      EXPECT_EQ(npa_query_by_name("/a", x.id, &q), x.status) << x.id;
      EXPECT_EQ(q.type, x.type) << x.id;
      EXPECT_EQ(q.data.value, x.value) << x.id;
    }
    npa_query_type q{};
    // Asks for the client's own request rather than the aggregate of the resource; with a single
    // client voting, both are 20.
    EXPECT_EQ(npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.state, 20u);
    EXPECT_EQ(npa_query_by_name("/nowhere", 0, &q), NPA_QUERY_UNKNOWN_RESOURCE);
    EXPECT_EQ(npa_query_by_name("/a", 0, nullptr), NPA_QUERY_NULL_POINTER);
    EXPECT_EQ(npa_query_resource_available("/a"), NPA_QUERY_SUCCESS);
  });
}

}  // namespace
