// Object references: lists, kernel opens (plain and cached), the crossing into
// the kernel and the server loop.
#include <gtest/gtest.h>

#include <cstring>

#include "koru_services.h"
#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

using ObjectTest = TesseraStarted;

TEST_F(ObjectTest, KoruOpenWithSuccessButNullObjectReportsFailure) {
  // A forced result of 0 with no object registered for id 12 makes the open succeed yet deliver
  // null.
  fk.open_result[12] = 0;
  // Filled in beforehand to show that the failed open overwrites the caller's object with null.
  Object o{halvoIPC, 7};
  EXPECT_EQ(koru_open(12, &o), 1);
  EXPECT_TRUE(Object_is_null(o));
  Object s{halvoIPC, 7};
  // The return sense is the reverse of koru_open: 0 means failure here. The null object must not
  // enter the cache either, or later opens would keep finding it.
  EXPECT_EQ(koru_open_singleton(&s, 12), 0u);
  EXPECT_TRUE(Object_is_null(s));
  EXPECT_TRUE(Object_is_null(ObjectList_find(&tessera_record()->singletons, 12)));
}

TEST_F(ObjectTest, SecondSingletonOpenMakesNoKernelOpenAndRetainsCachedObject) {
  counted_obj svc;
  fk.services[17] = svc.obj();
  Object o1{}, o2{};
  int opens_at_start = fk.opens[17];  // the heap's random draws
  EXPECT_NE(koru_open_singleton(&o1, 17), 0u);
  EXPECT_NE(koru_open_singleton(&o2, 17), 0u);
  EXPECT_EQ(fk.opens[17] - opens_at_start, 1);
  // Both opens return the same object, each with a reference of its own that the caller releases.
  EXPECT_EQ(o1.context, o2.context);
  Object_release(o1);
  Object_release(o2);
  EXPECT_EQ(svc.refs, 2);  // the test's and the cache's
  ObjectList_clear(&tessera_record()->singletons);
  EXPECT_EQ(svc.refs, 1);
}

TEST_F(ObjectTest, AppendOfPresentIdReturns11AndKeepsReferenceCount) {
  counted_obj x, y;
  ObjectList l;
  ObjectList_init(&l);
  // Append takes its own reference when it succeeds. A present id (11) or a null object (10)
  // leaves the list and both counts unchanged.
  EXPECT_EQ(ObjectList_append(&l, 3, x.obj()), 0);
  EXPECT_EQ(x.refs, 2);
  EXPECT_EQ(ObjectList_append(&l, 3, y.obj()), 11);
  EXPECT_EQ(x.refs, 2);
  EXPECT_EQ(y.refs, 1);
  EXPECT_EQ(ObjectList_append(&l, 4, Object{nullptr, 0}), 10);
  // Find returns a retained object, so the caller must release it.
  Object f = ObjectList_find(&l, 3);
  EXPECT_EQ(x.refs, 3);
  Object_release(f);
  ObjectList_clear(&l);
  EXPECT_EQ(x.refs, 1);
  // The list is circular: when empty, its head points back to itself.
  EXPECT_EQ(l.next, reinterpret_cast<ObjectListNode *>(&l));
}

TEST_F(ObjectTest, AppendOutOfMemoryLogsAndReturns12) {
  std::vector<void *> held;
  while (void *p = koru_malloc(16)) held.push_back(p);
  counted_obj x;
  ObjectList l;
  ObjectList_init(&l);
  EXPECT_EQ(ObjectList_append(&l, 1, x.obj()), 12);
  ASSERT_FALSE(fk.log.empty());
  EXPECT_EQ(fk.log.back(), "<8>testapp: ObjectList_append() out of memory: 20 bytes");
  // A failed append must not keep the reference, since no list entry would ever release it.
  EXPECT_EQ(x.refs, 1);
  // The blocks must go back, as a release with allocations outstanding ends the application.
  for (void *p : held) koru_free(p);
}

TEST_F(ObjectTest, ServiceSinkAcceptsIdOneOnceAndRejectsTheRest) {
  counted_obj wait;
  // The order counts: the fourth row is the one accepted delivery, and the fifth repeats it to get
  // 1. Counts 0x101 mean one input buffer and one input object, 0x1001 one input buffer and one
  // output object.
  struct {
    uint32_t id;
    uint32_t size;
    ObjectCounts counts;
    int32_t expect;
  } cases[] = {
      {2, 4, 0x101, 10}, {1, 4, 0x1001, 2}, {1, 5, 0x101, 2}, {1, 4, 0x101, 0}, {1, 4, 0x101, 1},
  };
  for (auto &c : cases) {
    // Eight bytes, so that the row with size 5 still describes valid memory.
    uint8_t buf[8] = {};
    std::memcpy(buf, &c.id, 4);
    ObjectArg args[2];
    args[0] = tessera_buf(buf, c.size);
    args[1].o = wait.obj();
    EXPECT_EQ(CServiceSink_invoke(0, 0, args, c.counts), c.expect) << c.id << " " << c.size << " " << c.counts;
  }
  EXPECT_EQ(wait.refs, 2);  // only the accepted delivery is held
  EXPECT_EQ(CServiceSink_invoke(0, 0xffff, nullptr, 0), 0);
}

TEST_F(ObjectTest, StartRegistersServiceSinkAndSessionOpenerWithApplication) {
  // counted_obj does not record retain and release, so these are the only other calls the start
  // made to the application.
  ASSERT_EQ(a.app.ops.size(), 2u);
  EXPECT_EQ(a.app.ops[0], 3u);
  EXPECT_EQ(a.app.ops[1], 3u);
}

TEST_F(ObjectTest, HalvoIpcRetainsHeldInputsEvenOnErrorAndOnlyLocalOutputs) {
  counted_obj in0, in1, local_out;
  uint64_t answer = 0;
  fk.svc = [&](int32_t nr, const uint32_t *a) -> uint64_t {
    EXPECT_EQ(nr, -243);
    // The third trap word is the address of the argument array and the fourth the packed counts.
    auto *args = reinterpret_cast<ObjectArg *>(static_cast<uintptr_t>(a[2]));
    if (a[3] == ObjectCounts_pack(0, 0, 0, 2)) {
      // The first output is a kernel object, the second a local one; only the local one needs a
      // reference taken on this side.
      args[0].o = Object{halvoIPC, 99};
      args[1].o = local_out.obj();
    }
    return answer;
  };
  ObjectArg args[2];
  args[0].o = in0.obj();
  args[1].o = in1.obj();
  // The low word is the result and the high word a bit mask of inputs the kernel kept. Mask 2 has
  // only bit 1 set, so in1 is retained and in0 is not, although the call fails with 5.
  answer = (uint64_t{2} << 32) | 5;  // second input held, error 5
  EXPECT_EQ(halvoIPC(1, 0, args, ObjectCounts_pack(0, 0, 2, 0)), 5);
  EXPECT_EQ(in0.refs, 1);
  EXPECT_EQ(in1.refs, 2);
  answer = 0;
  EXPECT_EQ(halvoIPC(1, 0, args, ObjectCounts_pack(0, 0, 2, 0)), 0);
  // With an empty mask nothing more is retained; the 2 is left from the call before.
  EXPECT_EQ(in1.refs, 2);
  ObjectArg outs[2] = {};
  EXPECT_EQ(halvoIPC(1, 0, outs, ObjectCounts_pack(0, 0, 0, 2)), 0);
  EXPECT_EQ(local_out.refs, 2);
  EXPECT_EQ(outs[0].o.context, 99u);
}

// State shared by the two callbacks below, reached through g_script. It lives on the test's stack,
// so the callbacks may run only during that test.
struct loop_script {
  halvo_server_record *r;
  counted_obj *out;
  int turn = 0;
  std::vector<int> dispatched_in_release_turn;
};
loop_script *g_script;

int32_t script_wait(uint32_t, uint32_t, ObjectArg *, ObjectCounts) {
  loop_script &s = *g_script;
  // Each call is one turn of the server loop: a request with one output object, the turn that
  // releases that object, a request without objects, then a failure that ends the loop.
  switch (s.turn++) {
  case 0:
    s.r->op = 7;
    s.r->counts = ObjectCounts_pack(0, 0, 0, 1);
    return 0;
  case 1: return 0;  // release turn for the answer's output object
  case 2:
    s.r->op = 8;
    s.r->counts = 0;
    return 0;
  default: return 1;
  }
}

int32_t script_target(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
  if (op == 7) {
    // obj() takes no reference, so the target adds the one it gives away; the loop must drop it
    // later.
    g_script->out->refs += 1;
    args[0].o = g_script->out->obj();
  }
  g_script->dispatched_in_release_turn.push_back(static_cast<int>(op));
  return 0;
}

TEST_F(ObjectTest, ServerLoopReleasesOutputsWithoutDispatchAndExitsOnWaitFailure) {
  // Zeroed, so that the loop starts with no counts or objects left over from a request.
  auto *r = static_cast<halvo_server_record *>(calloc(1, sizeof(halvo_server_record)));
  counted_obj out;
  loop_script s{r, &out, 0, {}};
  g_script = &s;
  r->wait = Object{script_wait, 0};
  r->target = Object{script_target, 0};
  EXPECT_TRUE(ends_application([&] { halvoServerLoop(r); }));
  EXPECT_EQ(fk.exit_code, 0);
  // Only 7 and 8 were dispatched, so the release turn between them never reached the target.
  EXPECT_EQ(s.dispatched_in_release_turn, (std::vector<int>{7, 8}));
  // Went to 2 when operation 7 handed it out and came back to 1 in the release turn.
  EXPECT_EQ(out.refs, 1);
  free(r);
}

}  // namespace
