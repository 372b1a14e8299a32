// Clients and requests: which requests reach the driver, modify and limit-max
// requests, creation refusals, asynchronous clients on their worker, fire and
// forget, type changes, vector requests and forwarding to dependencies.
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "npa_test_env.h"
#include "vekt.h"

namespace {

using namespace npa_test;

// Creates a synchronous client and reports a failure with the resource name. The check does not
// stop the test, so a null client is still returned.
npa_client *client(const char *resource, uint32_t type, const char *name = "test client") {
  npa_client *c = npa_create_sync_client(resource, name, type, 0, nullptr);
  EXPECT_NE(c, nullptr) << resource;
  return c;
}

// Tells apart two kinds of skipping: an unchanged request is not processed at all, while a
// processed request whose result is unchanged only skips the driver.
TEST(NpaClient, FirstRequestIsAlwaysProcessedAndAnUnchangedOneNeverIs) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = client("/a", NPA_CLIENT_REQUIRED);
    calls.clear();
    npa_issue_request(c, 0);  // equal to the active request, yet processed
    EXPECT_EQ(a.resource()->internal->request_count, 1u);
    const uint32_t seq = c->sequence;
    EXPECT_EQ(seq, a.resource()->sequence);
    EXPECT_NE(seq, 0u);
    EXPECT_TRUE(calls.empty());  // nothing changed, so the driver was skipped
    npa_issue_request(c, 5);
    npa_issue_request(c, 5);
    EXPECT_EQ(calls.size(), 1u);
    // The repeated 5 left its trace in the low bit of the client's sequence. The resource's
    // sequence moved by a single increment for both requests.
    EXPECT_EQ(c->sequence & 0x1u, 0x1u);
    EXPECT_EQ(a.resource()->sequence, seq + NPA_SEQUENCE_INCREMENT);
    npa_issue_request_unconditional(c, 5);  // processed; the driver is skipped again
    EXPECT_EQ(a.resource()->sequence, seq + 2 * NPA_SEQUENCE_INCREMENT);
    EXPECT_EQ(calls.size(), 1u);
    // Counted are the 0, the first 5 and the unconditional 5; the plain repeat is missing.
    EXPECT_EQ(a.resource()->internal->request_count, 3u);
  });
}

// Each step builds on the one before. The sum reaches 0xfffffffe, and adding 5 would wrap to 3 in
// 32 bits, so the expected result is the ceiling 0xffffffff; 7 - 100 likewise stops at 0.
TEST(NpaClient, ModifyRequestClampsAtBothEnds) {
  struct step {
    int32_t delta;
    npa_resource_state expect;
  } steps[] = {{10, 10}, {-3, 7}, {-100, 0}, {0x7fffffff, 0x7fffffff}, {0x7fffffff, 0xfffffffe}, {5, 0xffffffff}};
  run([&] {
    // The largest possible maximum keeps the resource's own limit out of the way, so only the
    // clamping of the addition is tested.
    node a("/a", &npa_plugin_identity, 0xFFFFFFFFu);
    a.define();
    npa_client *c = client("/a", NPA_CLIENT_REQUIRED);
    for (const step &s : steps) {
      npa_modify_request(c, s.delta);
      EXPECT_EQ(NPA_ACTIVE_REQUEST(c).state, s.expect) << s.delta;
    }
    calls.clear();
    // A delta of zero repeats the active request and is therefore skipped before the driver.
    npa_modify_request(c, 0);
    EXPECT_TRUE(calls.empty());
  });
}

// The lowest cap wins: a vote of 80 becomes 50 and then 30. Completing the cap of 30 brings back
// 50, not 100, and only without any cap does the vote show in full again.
TEST(NpaClient, LimitMaxCapsTheStateAndCompletingTheLowestRestoresTheNext) {
  run([] {
    node a("/a", &npa_plugin_max, 100);
    a.define();
    npa_client *vote = client("/a", NPA_CLIENT_REQUIRED);
    npa_client *cap1 = client("/a", NPA_CLIENT_LIMIT_MAX, "cap1");
    npa_client *cap2 = client("/a", NPA_CLIENT_LIMIT_MAX, "cap2");
    npa_issue_request(vote, 80);
    EXPECT_EQ(state_of("/a"), 80u);
    npa_issue_limit_max_request(cap1, 50);
    EXPECT_EQ(state_of("/a"), 50u);
    npa_issue_limit_max_request(cap2, 30);
    EXPECT_EQ(state_of("/a"), 30u);
    npa_complete_request(cap2);
    EXPECT_EQ(a.resource()->active_max, 50u);
    EXPECT_EQ(state_of("/a"), 50u);
    npa_complete_request(cap1);
    EXPECT_EQ(a.resource()->active_max, 100u);
    EXPECT_EQ(state_of("/a"), 80u);
    EXPECT_EQ(a.resource()->internal_state[NPA_REQUIRED_INDEX], 80u);  // caps never touch the classes
  });
}

TEST(NpaClient, CreationIsRefusedForUnknownResourcesTypesAndSecondClientsOfAType) {
  run([] {
    EXPECT_EQ(npa_create_sync_client("/nowhere", "c", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);
    // The resource exists in this case and the next, so it is the type value that is refused.
    EXPECT_EQ(npa_create_sync_client("/dev/null", "c", 0x3, 0, nullptr), nullptr);
    EXPECT_EQ(npa_create_sync_client("/dev/null", "c", 0x20000, 0, nullptr), nullptr);
    node a("/a", &npa_plugin_max);
    a.define();
    // "/a" was defined without the vector attribute, so it takes no vector client.
    EXPECT_EQ(npa_create_sync_client("/a", "c", NPA_CLIENT_VECTOR, 0, nullptr), nullptr);
    // "/npa/in_stm" takes one client of each type.
    EXPECT_NE(npa_create_sync_client("/npa/in_stm", "one", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);
    EXPECT_EQ(npa_create_sync_client("/npa/in_stm", "two", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);
    EXPECT_NE(npa_create_sync_client("/npa/in_stm", "three", NPA_CLIENT_SUPPRESSIBLE, 0, nullptr), nullptr);
  });
}

// Log of an asynchronous client's completions. Entry i of each vector belongs to the i-th
// completion.
struct completion {
  std::vector<std::string> threads;
  std::vector<npa_client *> clients;
  std::vector<npa_resource_state> states;
  vekt_signal_t done;
};

// Reads the resource's state at the time of the callback. The signal is set last, so that a woken
// waiter finds the records already in place.
void on_complete(void *context, unsigned int code, void *data, unsigned int size) {
  auto *c = static_cast<completion *>(context);
  auto *client = static_cast<npa_client *>(data);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(size, 4u);
  c->threads.push_back(thread_name());
  c->clients.push_back(client);
  c->states.push_back(client->resource->active_state);
  vekt_signal_set(&c->done, 1);
}

TEST(NpaClient, AsynchronousRequestCompletesOnItsWorker) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    static completion done;
    // The static record keeps its contents if the test is repeated in one process, so it is
    // cleared before use.
    done = {};
    vekt_signal_init(&done.done);
    npa_client *c = npa_create_async_client("/a", "async", NPA_CLIENT_REQUIRED, on_complete, &done, 0, nullptr);
    ASSERT_NE(c, nullptr);
    const std::string me = thread_name();
    npa_issue_request(c, 12);
    EXPECT_EQ(state_of("/a"), 0u);  // not yet: the worker has not run
    // Blocking here gives the worker its chance to run.
    vekt_signal_wait(&done.done, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    ASSERT_EQ(done.clients.size(), 1u);
    EXPECT_EQ(done.clients[0], c);
    EXPECT_EQ(done.states[0], 12u);
    EXPECT_NE(done.threads[0], me);
    // rfind with position 0 matches only at the start, which makes this a prefix test on the
    // worker's name.
    EXPECT_EQ(done.threads[0].rfind("DSR_WORKLOOP", 0), 0u) << done.threads[0];

    // Destroying it withdraws the vote at once, in this thread.
    npa_destroy_client(c);
    ASSERT_EQ(done.clients.size(), 2u);
    EXPECT_EQ(done.threads[1], me);
    EXPECT_EQ(done.states[1], 0u);
    EXPECT_EQ(state_of("/a"), 0u);
  });
}

// Both requests are still queued when the client goes away. They must neither change the state nor
// be applied to a new client that happens to get the same memory.
TEST(NpaClient, RequestsQueuedForAnAsynchronousClientDestroyedMeanwhileAreDropped) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    static completion done;
    done = {};
    vekt_signal_init(&done.done);
    npa_client *c = npa_create_async_client("/a", "async", NPA_CLIENT_REQUIRED, on_complete, &done, 0, nullptr);
    npa_issue_request(c, 12);
    npa_issue_request(c, 13);
    npa_destroy_client(c);
    npa_client *other = client("/a", NPA_CLIENT_REQUIRED);  // may reuse the record
    // Lets the worker go through the stale items before the checks; without it the test would pass
    // simply because nothing had run yet.
    settle();
    EXPECT_EQ(done.clients.size(), 1u);  // only the destroy's own completion
    EXPECT_EQ(state_of("/a"), 0u);
    npa_issue_request(other, 4);
    EXPECT_EQ(state_of("/a"), 4u);
  });
}

TEST(NpaClient, RequestAfterFireAndForgetIsProcessedEvenWhenUnchanged) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c = client("/a", NPA_CLIENT_REQUIRED);
    npa_issue_request(c, 5);
    npa_request_attr_set(c, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_request(c, 6);
    EXPECT_EQ(npa_request_attr_get(c), 0u);  // attributes hold for one request
    calls.clear();
    // Same value as the active request, so it would normally be skipped. The remote driver relies
    // on this call: it sends nothing new, but waits there for the message that the fire-and-forget
    // request left pending.
    npa_issue_request(c, 6);
    EXPECT_EQ(calls.size(), 1u);  // forced through to the driver
    npa_issue_request(c, 6);
    EXPECT_EQ(calls.size(), 1u);
  });
}

// With the sum plugin a vote left behind in its old class would show at once: the total would be
// 45 instead of 25 after the first change.
TEST(NpaClient, TypeChangeMovesTheVoteBetweenClassesWithoutDoubleCounting) {
  run([] {
    node a("/a", &npa_plugin_sum, 1000, NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE);
    a.define();
    npa_client *c = client("/a", NPA_CLIENT_SUPPRESSIBLE);
    npa_client *r = client("/a", NPA_CLIENT_REQUIRED);
    npa_issue_request(c, 20);
    npa_issue_request(r, 5);
    // Points into the live resource, so each later check reads the current class totals.
    const npa_resource_state *is = a.resource()->internal_state;
    EXPECT_EQ(is[NPA_SUPPRESSIBLE_INDEX], 20u);
    npa_set_client_type_required(c);
    EXPECT_EQ(c->type, NPA_CLIENT_REQUIRED);
    EXPECT_EQ(is[NPA_REQUIRED_INDEX], 25u);
    EXPECT_EQ(is[NPA_SUPPRESSIBLE_INDEX], 0u);
    EXPECT_EQ(state_of("/a"), 25u);
    npa_set_client_type_suppressible(c);
    EXPECT_EQ(is[NPA_REQUIRED_INDEX], 5u);
    EXPECT_EQ(is[NPA_SUPPRESSIBLE_INDEX], 20u);
    EXPECT_EQ(state_of("/a"), 25u);
  });
}

TEST(NpaClient, VectorRequestIsCopiedIntoTheClassBuffer) {
  run([] {
    node v("/v", &npa_plugin_identity, 4, NPA_RESOURCE_VECTOR_STATE);
    v.define();
    npa_client *c = client("/v", NPA_CLIENT_VECTOR);
    npa_resource_state elems[3] = {7, 8, 9};
    npa_issue_vector_request(c, 3, elems);
    elems[0] = 0;  // the resource kept its own copy
    npa_resource *r = v.resource();
    // For a vector resource the request state is the number of elements, here 3 out of at most 4.
    EXPECT_EQ(r->request_state, 3u);
    EXPECT_EQ(r->state_vector, r->required_state_vector);
    EXPECT_EQ(r->state_vector[0], 7u);
    EXPECT_EQ(r->state_vector[2], 9u);
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.type, NPA_QUERY_TYPE_VECTOR);
    // The query hands back the caller's own array, not the resource's copy, so the array must stay
    // valid for as long as the request can be queried.
    EXPECT_EQ(q.data.vector, elems);
  });
}

TEST(NpaClient, MisusedRequestsAreFatal) {
  struct fatal_case {
    const char *what;
    void (*body)();
  } cases[] = {
      {"null client", [] { npa_issue_request(nullptr, 1); }},
      {"vector request of a scalar type",
       [] {
         npa_client *c = npa_create_sync_client("/dev/null", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
         npa_resource_state v[1] = {1};
         npa_issue_vector_request(c, 1, v);
       }},
      {"limit of a required client",
       [] { npa_issue_limit_max_request(npa_create_sync_client("/dev/null", "c", NPA_CLIENT_REQUIRED, 0, nullptr), 1); }},
      {"type change without the attribute",
       [] { npa_set_client_type_required(npa_create_sync_client("/dev/null", "c", NPA_CLIENT_SUPPRESSIBLE, 0, nullptr)); }},
  };
  // Each case runs on its own, so a fatal error in one does not keep the others from being tried.
  for (const fatal_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(run(c.body));
  }
}

// A three-resource chain: "/top" forwards its state to "/mid", "/mid" to
// "/leaf", each through its dependency client.
npa_client *g_mid_dep;
npa_client *g_leaf_dep;

// The initialize call comes while the node is being defined, before the test has stored the
// dependency client. Forwarding then would issue a request on a null client, which is fatal.
npa_resource_state forward_mid(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c->type != NPA_CLIENT_INITIALIZE) npa_issue_request(g_mid_dep, state);
  return state;
}
npa_resource_state forward_leaf(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c->type != NPA_CLIENT_INITIALIZE) npa_issue_request(g_leaf_dep, state);
  return state;
}

TEST(NpaClient, DriverForwardsItsStateDownAChain) {
  run([] {
    node leaf("/leaf", &npa_plugin_max);
    node mid("/mid", &npa_plugin_max, 1000, 0, {{"/leaf", NPA_CLIENT_REQUIRED, nullptr}});
    node top("/top", &npa_plugin_max, 1000, 0, {{"/mid", NPA_CLIENT_REQUIRED, nullptr}});
    mid.def.driver_fcn = forward_leaf;
    top.def.driver_fcn = forward_mid;
    // Defined from the top down on purpose: "/top" and "/mid" have to wait until "/leaf" exists.
    top.define();
    mid.define();
    leaf.define();
    // The dependency handles are read only now, since they are filled in when the nodes are built,
    // after the last define.
    g_mid_dep = top.deps[0].handle;
    g_leaf_dep = mid.deps[0].handle;
    npa_client *c = client("/top", NPA_CLIENT_REQUIRED);
    npa_issue_request(c, 9);
    EXPECT_EQ(state_of("/leaf"), 9u);
    npa_complete_request(c);
    EXPECT_EQ(state_of("/leaf"), 0u);
  });
}

// The driver of the first request starts a better thread and sleeps under
// the node lock: that thread's request on the same resource waits for the
// lock, reaches the driver only after the first one is done, and the lock is
// free for a third request afterwards.
struct node_lock_handover {
  kt::thread *other = nullptr;
  npa_client *second = nullptr;
  std::vector<std::string> events;
} g_handover;

// Logs its entry and exit, so overlapping driver calls would show as two "in" entries in a row.
// Only state 1, the first request, starts the other thread.
npa_resource_state sleeping_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c->type == NPA_CLIENT_INITIALIZE) return state;
  g_handover.events.push_back("in " + std::to_string(state));
  if (state == 1) {
    // A lower number is a better priority, so the new thread runs at once and blocks on the node
    // lock.
    g_handover.other->create("other", kt::kMainPriority - 1, [] {
      npa_issue_request(g_handover.second, 2);
      g_handover.events.push_back("other done");
    });
    // Sleeping gives up the processor but not the lock; the other thread could run during this
    // time if the lock did not hold it back.
    tx_thread_sleep(2);
  }
  g_handover.events.push_back("out " + std::to_string(state));
  return state;
}

TEST(NpaClient, ARequestFromABetterThreadWaitsForTheNodeLockHeldThroughTheDriver) {
  run([] {
    kt::thread other;
    g_handover = {};
    g_handover.other = &other;
    node a("/a", &npa_plugin_max);
    a.def.driver_fcn = sleeping_driver;
    a.define();
    npa_client *first = client("/a", NPA_CLIENT_REQUIRED, "first");
    g_handover.second = client("/a", NPA_CLIENT_REQUIRED, "second");
    npa_issue_request(first, 1);
    g_handover.events.push_back("first done");
    npa_issue_request(first, 3);
    // "other done" comes before "first done" because the better thread takes over as soon as the
    // first request releases the lock, before that call has returned to its caller.
    EXPECT_EQ(g_handover.events, (std::vector<std::string>{"in 1", "out 1", "in 2", "out 2", "other done",
                                                           "first done", "in 3", "out 3"}));
    EXPECT_EQ(state_of("/a"), 3u);
  });
}

TEST(NpaClient, DependencyRequestGoesToTheClientOfTheCurrentClientsClass) {
  run([] {
    node dep("/dep", &npa_plugin_max);
    dep.define();
    npa_client *req = client("/dep", NPA_CLIENT_REQUIRED, "req");
    npa_client *sup = client("/dep", NPA_CLIENT_SUPPRESSIBLE, "sup");
    // A bare record, not a created client: only its type and request attributes are set for the
    // call.
    npa_client current{};
    current.type = NPA_CLIENT_SUPPRESSIBLE;
    npa_issue_dependency_request(&current, req, 4, sup, 9);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(sup).state, 9u);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(req).state, 0u);
    EXPECT_EQ(state_of("/dep"), 9u);
    current.type = NPA_CLIENT_REQUIRED;
    // Only the required client is moved. The 1 meant for the other client is ignored, and its vote
    // stays at 9.
    npa_issue_dependency_request(&current, req, 4, sup, 1);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(req).state, 4u);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(sup).state, 9u);
    // After a type change both move.
    current.request_attr = NPA_REQUEST_CHANGED_TYPE;
    // Both votes are replaced, so the old 9 is gone and the maximum is max(2, 3) = 3.
    npa_issue_dependency_request(&current, req, 2, sup, 3);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(req).state, 2u);
    EXPECT_EQ(NPA_ACTIVE_REQUEST(sup).state, 3u);
    EXPECT_EQ(state_of("/dep"), 3u);
  });
}

}  // namespace
