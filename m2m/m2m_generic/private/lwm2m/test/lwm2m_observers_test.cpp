// The observation store on a small core of the test's own: values by path,
// attributes by level, a clock the test moves. Notifications are counted
// at the sender the store calls.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lwm2m_observers.h"

namespace {

using path = std::tuple<int32_t, int32_t, int32_t>;

// Everything the store can see sits here, and g points at the core of the running test. The
// callbacks below ignore their context argument and go through g. An attribute is keyed by server,
// object, instance, resource and attribute id together, so one set for server 101 on 3303/0/5700
// is not found when the store asks for another server or a shorter path.
struct fake_core {
  std::map<path, std::vector<uint8_t>> values;
  std::map<int32_t, int> types;  // resource id -> type
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int>, float> attrs;  // shsid, o, i, r, id
  uint64_t now = 10000;
  int posted = 0;
  std::vector<uint32_t> sent;  // sequence numbers
};
fake_core *g;

// Port 1 is server 101 and every other port is 102, so the attributes the tests set for 101 act on
// peer1 only.
int32_t shsid_of(void *, const PeerAddress *p) { return p->sa.port == 1 ? 101 : 102; }
int object_defined(void *, int32_t o) { return o == 3303 ? 0 : -1; }
int resource_info(void *, int32_t, int32_t r, int *type, int *maxi, int *readable, int *exec) {
  auto it = g->types.find(r);
  if (it == g->types.end()) return -1;
  *type = it->second, *maxi = 1, *readable = 1, *exec = 0;
  return 0;
}
int32_t next_instance(void *, int32_t, int32_t after) { return after < 0 ? 0 : -1; }
// The map sorts its keys as tuples, so the first match above after is the next higher resource id.
// Starting with after at -1 and feeding each result back visits every resource of the instance
// once; -1 ends the walk.
int32_t next_resource(void *, int32_t o, int32_t i, int32_t after) {
  for (auto &kv : g->values) {
    auto [vo, vi, vr] = kv.first;
    if (vo == o && vi == i && vr > after) return vr;
  }
  return -1;
}
// The pointer handed out goes into the vector held by the map. It must not be kept across a later
// set_int or set_float on the same path.
int read(void *, int32_t o, int32_t i, int32_t r, int32_t, const uint8_t **v, uint32_t *n) {
  auto it = g->values.find({o, i, r});
  if (it == g->values.end()) return 404;
  *v = it->second.data(), *n = (uint32_t)it->second.size();
  return 205;
}
int attribute(void *, int32_t sh, int32_t o, int32_t i, int32_t r, int id, float *v) {
  auto it = g->attrs.find({sh, o, i, r, id});
  if (it == g->attrs.end()) return 0;
  *v = it->second;
  return 1;
}
// Both periods are 0, so a period can only come from an attribute the test has put in attrs.
int server_periods(void *, int32_t, int32_t *pmin, int32_t *pmax) {
  *pmin = 0, *pmax = 0;
  return 0;
}
int registered(void *) { return 1; }
int lead_time(void *, uint32_t *s) {
  *s = 0;
  return 0;
}
// Only counts the wake-up and runs nothing. A pending change goes out when the test itself calls
// Lwm2m_ProcessObservers.
int post(void *) {
  ++g->posted;
  return 0;
}
int can_send(void *) { return 1; }
uint64_t tick(void *) { return g->now; }
// The initialiser is positional: an entry added to or moved in lwm2m_observe_ops needs the same
// move here.
const lwm2m_observe_ops k_ops = {shsid_of, object_defined, resource_info, next_instance, next_resource, nullptr,
                                 read, attribute, server_periods, nullptr, registered, lead_time, post, can_send,
                                 tick};

void sender(Lwm2mObserveStore *, const PeerAddress *, uint32_t seq, const uint8_t *, uint32_t, int32_t, int32_t,
            int32_t, int, void *) {
  g->sent.push_back(seq);
}

void set_int(int32_t o, int32_t i, int32_t r, int64_t v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  g->values[{o, i, r}] = b;
}
void set_float(int32_t o, int32_t i, int32_t r, double v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  g->values[{o, i, r}] = b;
}

struct Lwm2mObservers : ::testing::Test {
  fake_core core;
  Lwm2mObserveStore store;
  PeerAddress peer1{}, peer2{};
  const uint8_t token[2] = {1, 2};
  void SetUp() override {
    // Set before the store is initialised, because every callback that needs data reads it through
    // g.
    g = &core;
    core.types = {{5700, LWM2M_OBS_TYPE_INTEGER}, {5701, LWM2M_OBS_TYPE_FLOAT}, {5750, 1}};
    Lwm2m_ObserveStoreInit(&store, &core, &k_ops);
    peer1.sa.port = 1;
    peer2.sa.port = 2;
  }
  // Runs while core and store are still alive, since the fixture's members are destroyed only
  // after TearDown.
  void TearDown() override { Lwm2m_RemoveAllObservers(&store); }
  Lwm2mObserver *observe(const PeerAddress &p, int32_t o, int32_t i, int32_t r) {
    EXPECT_EQ(Lwm2m_Observe(&store, &p, token, 2, o, i, r, 0, sender, nullptr), 0);
    return LookupObserver(&store, &p, o, i, r);
  }
  bool change(int32_t r) {
    Lwm2m_MarkObserversChanged(&store, 3303, 0, r, 0);
    Lwm2mObserver *ob = LookupObserver(&store, &peer1, 3303, 0, 5700) ? LookupObserver(&store, &peer1, 3303, 0, 5700)
                                                                      : LookupObserver(&store, &peer1, 3303, 0, r);
    return ob && ob->changed;
  }
};

// steps holds one entry more than notified: steps[k] is judged by notified[k - 1], and steps[0] is
// only the reference.
struct threshold_case {
  const char *name;
  int attr;
  float value;
  std::vector<int64_t> steps;  // first is the value when observed
  std::vector<bool> notified;
};

TEST_F(Lwm2mObservers, IntegerThresholdsAreMeasuredFromTheLastAcceptedValue) {
  // With st 2 the value goes from 10 to 11, a step of 1 that is not accepted, so 12 is still
  // measured from 10 and its step of 2 counts. With gt 10, 5 to 8 stays on one side and 12
  // crosses. With lt 5, 3 to 7 crosses while 6 to 9 stays above.
  const threshold_case cases[] = {
      {"gt 10", LWM2M_ATTR_GT, 10, {5, 8, 12}, {false, true}},
      {"st 2", LWM2M_ATTR_ST, 2, {10, 11, 12}, {false, true}},
      {"lt 5 crossing", LWM2M_ATTR_LT, 5, {3, 7}, {true}},
      {"lt 5 above", LWM2M_ATTR_LT, 5, {6, 9}, {false}},
  };
  for (const auto &tc : cases) {
    core.attrs.clear();
    core.attrs[{101, 3303, 0, 5700, tc.attr}] = tc.value;
    set_int(3303, 0, 5700, tc.steps[0]);
    Lwm2mObserver *ob = observe(peer1, 3303, 0, 5700);
    ASSERT_NE(ob, nullptr);
    EXPECT_FALSE(ob->changed) << tc.name << ": making an observation queues nothing";
    for (size_t k = 1; k < tc.steps.size(); ++k) {
      set_int(3303, 0, 5700, tc.steps[k]);
      ob->changed = 0;
      Lwm2m_MarkObserversChanged(&store, 3303, 0, 5700, 0);
      EXPECT_EQ((bool)ob->changed, tc.notified[k - 1]) << tc.name << " step " << k;
    }
    // Without the cancel the next case would meet the observation of this one instead of making
    // its own with a new first value.
    Lwm2m_CancelObserve(&store, &peer1, 3303, 0, 5700);
  }
}

TEST_F(Lwm2mObservers, FloatStepBelowOneIsSeen) {
  core.attrs[{101, 3303, 0, 5701, LWM2M_ATTR_ST}] = 0.5f;
  set_float(3303, 0, 5701, 20.0);
  Lwm2mObserver *ob = observe(peer1, 3303, 0, 5701);
  set_float(3303, 0, 5701, 20.3);
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5701, 0);
  EXPECT_FALSE(ob->changed);
  // From the refused 20.3 the step would be 0.4 and too small; only a reference still at 20.0
  // makes this a change.
  set_float(3303, 0, 5701, 20.7);
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5701, 0);
  EXPECT_TRUE(ob->changed) << "0.7 from the reference 20.0 is a step of 0.5";
}

TEST_F(Lwm2mObservers, ChangeIsNotifiedAfterAWholeSecondAndNoPeriodicOneAtPmaxZero) {
  set_int(3303, 0, 5700, 1);
  Lwm2mObserver *ob = observe(peer1, 3303, 0, 5700);
  set_int(3303, 0, 5700, 2);
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5700, 0);
  ASSERT_TRUE(ob->changed);
  core.now += 999;
  Lwm2m_ProcessObservers(&store);
  EXPECT_TRUE(core.sent.empty()) << "less than a whole second";
  core.now += 1001;
  Lwm2m_ProcessObservers(&store);
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0], 2u) << "the sequence moves before each notification";
  EXPECT_EQ(core.posted, 1) << "one wake-up for the pending change";
  core.now += 60000;
  Lwm2m_ProcessObservers(&store);
  EXPECT_EQ(core.sent.size(), 1u) << "pmax 0: no periodic notification";
}

TEST_F(Lwm2mObservers, PmaxFiresOnceItsSecondsHaveWhollyPassed) {
  core.attrs[{101, 3303, 0, 5700, LWM2M_ATTR_PMAX}] = 5;
  set_int(3303, 0, 5700, 1);
  observe(peer1, 3303, 0, 5700);
  // At 5999 ms five whole seconds have passed, which is not yet more than pmax 5; at 6000 ms it is
  // six, and the notification goes out.
  core.now += 5999;
  Lwm2m_ProcessObservers(&store);
  EXPECT_TRUE(core.sent.empty());
  core.now += 1;
  Lwm2m_ProcessObservers(&store);
  EXPECT_EQ(core.sent.size(), 1u);
}

TEST_F(Lwm2mObservers, SecondServersObservationClearsThePendingChange) {
  set_int(3303, 0, 5700, 1);
  Lwm2mObserver *first = observe(peer1, 3303, 0, 5700);
  set_int(3303, 0, 5700, 2);
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5700, 0);
  ASSERT_TRUE(first->changed);
  observe(peer2, 3303, 0, 5700);
  EXPECT_FALSE(first->changed);
}

TEST_F(Lwm2mObservers, ResetOfTheLatestNotificationRemovesTheObservation) {
  set_int(3303, 0, 5700, 1);
  observe(peer1, 3303, 0, 5700);
  ASSERT_EQ(Lwm2m_SetObserveMid(&store, &peer1, 3303, 0, 5700, 40), 0);
  ASSERT_EQ(Lwm2m_SetObserveMid(&store, &peer1, 3303, 0, 5700, 41), 0);
  EXPECT_EQ(Lwm2m_ResetObserveByMid(&store, &peer1, 40), -1) << "an older id finds nothing";
  EXPECT_EQ(Lwm2m_ResetObserveByMid(&store, &peer1, 41), 0);
  EXPECT_EQ(LookupObserver(&store, &peer1, 3303, 0, 5700), nullptr);
}

TEST_F(Lwm2mObservers, ForcedObservationCountsEveryMarkingUntilRenewed) {
  set_int(3303, 0, 5700, 1);
  Lwm2mObserver *ob = observe(peer1, 3303, 0, 5700);
  ASSERT_EQ(Lwm2m_ForceObserverChanged(&store, 101, 3303, 0, 5700), 0);
  EXPECT_TRUE(ob->changed);
  ob->changed = 0;
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5700, 0);
  EXPECT_TRUE(ob->changed) << "same value, still a change";
  uint8_t state = 0;
  EXPECT_EQ(Lwm2m_GetForceObserverState(&store, 101, 3303, 0, 5700, &state), 0);
  EXPECT_EQ(state, 1);
  // Observing the same path again from the same peer renews the existing record, so ob stays
  // usable and its forced state is gone.
  observe(peer1, 3303, 0, 5700);
  ob->changed = 0;
  Lwm2m_MarkObserversChanged(&store, 3303, 0, 5700, 0);
  EXPECT_FALSE(ob->changed);
  EXPECT_EQ(Lwm2m_ForceObserverChanged(&store, 70000, 3303, 0, 5700), LWM2M_OBS_INVALID);
  EXPECT_EQ(Lwm2m_ForceObserverChanged(&store, 101, 3303, 0, 1), LWM2M_OBS_NOT_FOUND);
}

TEST_F(Lwm2mObservers, InvalidPathsAreRefused) {
  // The paths have no object, a resource without its instance, or the object id 65535, which LwM2M
  // reserves.
  for (auto p : {path{-1, -1, -1}, path{3303, -1, 5}, path{-1, 0, -1}, path{65535, 0, 0}}) {
    auto [o, i, r] = p;
    EXPECT_EQ(Lwm2m_Observe(&store, &peer1, token, 2, o, i, r, 0, sender, nullptr), -1);
  }
}

}  // namespace
