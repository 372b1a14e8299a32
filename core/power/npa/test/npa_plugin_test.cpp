// The standard plug-ins: one table of vote sequences and the states they
// aggregate to, client by client as votes come and go.
#include <string>
#include <vector>

#include "npa_test_env.h"

namespace {

using namespace npa_test;

// Drives each plug-in through scripted votes and compares the resource's state after every step. A
// plugin_case names a plug-in and its client types; its steps pick a client by index and give a
// request with the expected results, and one loop plays them all. Steps build on each other,
// because a vote stands until its client changes or completes it. Two smaller tests cover what the
// table cannot: how often the driver is called, and refused clients. kMax is the active_max given
// to the resources.
constexpr npa_resource_state kMax = 100;
// The two markers are recognized before any request is issued, so these values never reach the
// framework as votes.
constexpr npa_resource_state kComplete = 0xDEAD0000u; // the step completes the client's request
constexpr npa_resource_state kImpulse = 0xDEAD0001u;  // an impulse request from the client

struct step {
  int client;  // index into the case's client types
  npa_resource_state request;
  npa_resource_state state;     // the resource's state afterwards
  npa_resource_state required;  // required aggregate afterwards, or kAny
};
// This is not 0xFFFFFFFF, which the table uses as a real request. It has a meaning only in the
// required column.
constexpr npa_resource_state kAny = 0xFFFFFFFEu;

struct plugin_case {
  const char *name;
  const npa_resource_plugin *plugin;
  // One client is created for each entry, in this order, which is what step::client indexes.
  std::vector<uint32_t> clients;
  std::vector<step> steps;
};

const uint32_t R = NPA_CLIENT_REQUIRED, S = NPA_CLIENT_SUPPRESSIBLE, S2 = NPA_CLIENT_SUPPRESSIBLE2,
               L = NPA_CLIENT_LIMIT_MAX, I = NPA_CLIENT_IMPULSE;

// The required column is checked apart from the state because suppressible votes and caps can
// change the state alone. In the binary case a cap of 60 brings the state to 60 while the required
// aggregate stays at 100.
TEST(NpaPlugin, VotesAggregateAsEachPluginDefines) {
  // Each step reads client, request, state, required. In the first max case, votes of 10, 40 and
  // 20 give 10, 40 and 40; completing the 40 makes the state fall to 20, and a vote of 0xFFFFFFFF
  // then counts as 100. In the case with three classes under min, completing the 7 leaves 30, the
  // smaller of 50 and 30, while required stays 50.
  const plugin_case cases[] = {
      {"min: 0, 5 and 3 give 3, then 5, then 0", &npa_plugin_min, {R, R, R},
       {{0, 0, 0, 0}, {1, 5, 5, 5}, {2, 3, 3, 3}, {2, kComplete, 5, 5}, {1, kComplete, 0, 0}}},
      {"min: 0xFFFFFFFF counts as the maximum", &npa_plugin_min, {R, R},
       {{0, 0xFFFFFFFFu, kMax, kMax}, {1, 40, 40, 40}, {1, kComplete, kMax, kMax}}},
      {"min: classes combine, suppressible2 apart", &npa_plugin_min, {R, S, S2},
       {{2, 7, 7, 0}, {1, 30, 7, 0}, {0, 50, 7, 50}, {2, kComplete, 30, 50}}},
      {"max: largest vote, recomputed when it leaves", &npa_plugin_max, {R, R, R},
       {{0, 10, 10, 10}, {1, 40, 40, 40}, {2, 20, 40, 40}, {1, kComplete, 20, 20}, {1, 0xFFFFFFFFu, kMax, kMax}}},
      {"max: required 10 with suppressible 20", &npa_plugin_max, {R, S},
       {{0, 10, 10, 10}, {1, 20, 20, 10}}},
      {"sum: votes add up and leave", &npa_plugin_sum, {R, R, S},
       {{0, 10, 10, 10}, {1, 15, 25, 25}, {2, 5, 30, 25}, {0, 4, 24, 19}, {1, kComplete, 9, 4}}},
      {"binary: active_max from the first vote to the last, a cap only on the state", &npa_plugin_binary, {R, S, L},
       {{0, 3, kMax, kMax}, {1, 9, kMax, kMax}, {2, 60, 60, kMax}, {0, kComplete, 60, 0}, {1, 0, 0, 0},
        {2, kComplete, 0, 0}, {1, 1, kMax, 0}}},
      {"or: bits of every vote", &npa_plugin_or, {R, R, S2},
       {{0, 0x1, 0x1, 0x1}, {1, 0x6, 0x7, 0x7}, {2, 0x8, 0xF, 0x7}, {1, kComplete, 0x9, 0x1}}},
      {"and: 1 only while every client's vote is non-zero", &npa_plugin_and, {R, R},
       {{0, 5, 0, 0}, {1, 2, 1, 1}, {1, 0, 0, 0}, {1, 2, 1, 1}, {0, kComplete, 0, 0}}},
      {"identity: the last request wins", &npa_plugin_identity, {R, R},
       {{0, 8, 8, 8}, {1, 3, 3, 3}, {0, 9, 9, 9}, {0, kComplete, 0, 0}}},
      {"always on: active_max whatever the votes", &npa_plugin_always_on, {R, L},
       {{0, 0, kMax, kMax}, {1, 30, 30, 30}, {1, kComplete, kMax, kMax}}},
      {"impulse: the state never moves", &npa_plugin_impulse, {I}, {{0, kImpulse, 0, kAny}, {0, kImpulse, 0, kAny}}},
      {"impulse and limit-max clients leave the classes alone", &npa_plugin_max, {R, I, L},
       {{0, 50, 50, 50}, {1, kImpulse, 50, 50}, {2, 20, 20, 50}, {2, kComplete, 50, 50}}},
  };
  for (const plugin_case &pc : cases) {
    SCOPED_TRACE(pc.name);
    // A fresh boot for every case lets them all define "/p" and keeps votes from leaking into the
    // next case.
    run([&] {
      node n("/p", pc.plugin, kMax);
      n.define();
      std::vector<npa_client *> clients;
      for (size_t i = 0; i < pc.clients.size(); i++) {
        // All clients exist before the first step, and that matters to the and plug-in: a first
        // vote of 5 still gives 0, since the second client has not voted yet.
        clients.push_back(npa_create_sync_client("/p", "c", pc.clients[i], 0, nullptr));
        ASSERT_NE(clients.back(), nullptr);
      }
      int n_step = 0;
      for (const step &s : pc.steps) {
        SCOPED_TRACE("step " + std::to_string(n_step++));
        npa_client *c = clients[s.client];
        // The markers are tested before the client type because limit-max clients complete their
        // requests too. In the other order, kComplete would be issued as a limit.
        if (s.request == kComplete) npa_complete_request(c);
        else if (s.request == kImpulse) npa_issue_impulse_request(c);
        else if (c->type == NPA_CLIENT_LIMIT_MAX) npa_issue_limit_max_request(c, s.request);
        else npa_issue_request(c, s.request);
        EXPECT_EQ(state_of("/p"), s.state);
        if (s.required != kAny) {
          // The required aggregate is read from the record itself, as a state query returns only
          // the combined result.
          EXPECT_EQ(n.resource()->internal_state[NPA_REQUIRED_INDEX], s.required);
        }
      }
    });
  }
}

TEST(NpaPlugin, ImpulseForcesTheDriverOnlyWithItsAttribute) {
  // Runs the same body without the attribute and with it, so the attribute is the only difference
  // between the two counts.
  for (uint32_t attributes : {0u, NPA_RESOURCE_IMPULSE_UNCONDITIONAL}) {
    SCOPED_TRACE(attributes);
    run([&] {
      node n("/p", &npa_plugin_impulse, kMax, attributes);
      n.define();
      npa_client *c = npa_create_sync_client("/p", "c", NPA_CLIENT_IMPULSE, 0, nullptr);
      // Leaves out the driver calls made while the node was built.
      calls.clear();
      npa_issue_impulse_request(c);
      npa_issue_impulse_request(c);
      // An impulse does not move the state, so without the attribute the driver is not called at
      // all. With it, each of the two identical requests reaches the driver.
      EXPECT_EQ(calls.size(), attributes ? 2u : 0u);
    });
  }
}

TEST(NpaPlugin, NoClientPluginRefusesEveryClient) {
  run([] {
    node n("/p", &npa_plugin_no_client, kMax);
    n.define();
    // Client types are single bits, so doubling from 1 visits each bit up to and including
    // NPA_CLIENT_SUPPRESSIBLE2_VECTOR. A type added above that bit would need a new upper bound
    // here.
    for (uint32_t type = 1; type <= NPA_CLIENT_SUPPRESSIBLE2_VECTOR; type <<= 1)
      EXPECT_EQ(npa_create_sync_client("/p", "c", type, 0, nullptr), nullptr) << type;
  });
}

}  // namespace
