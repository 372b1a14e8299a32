// Start-up, the built-in nodes, the list utility and log routing.
#include <string.h>

#include <vector>

#include "npa_internal.h"
#include "npa_list.h"
#include "npa_test_env.h"
#include "ulog.h"

namespace {

using namespace npa_test;

// Checks start-up and the two services the framework leans on, its list and its log routing. The
// start-up tests look at framework globals and at resources nobody in the test defined, which is
// possible because run() has already called npa_init. The log tests first create named logs with
// make_log, then attach them to resources and detach them by name, checking which logs each handle
// contains.
TEST(NpaInit, SecondInitChangesNothingAndTheBuiltInNodesWork) {
  run([] {
    // The pointer to the link storage serves as a witness: a second initialization that allocated
    // again would replace it.
    npa_link *links = npa::g.links;
    npa_init();
    EXPECT_EQ(npa::g.links, links);
    ASSERT_NE(npa::g.in_stm, nullptr);
    EXPECT_EQ(npa::g.in_stm, npa_find_defined_resource_record("/npa/in_stm"));

    // "/dev/null" takes every client type and always applies 0.
    npa_client *c = npa_create_sync_client("/dev/null", "c", NPA_CLIENT_CUSTOM3, 0, nullptr);
    ASSERT_NE(c, nullptr);
    npa_issue_request(c, 55);
    EXPECT_EQ(state_of("/dev/null"), 0u);

    // This built-in resource writes its state through to the global coremutex_lockless_mode, so
    // requests of 1 and 0 show up there at once.
    npa_client *lockless = npa_create_sync_client("/core/mutex/lockless_mode", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(lockless, 1);
    EXPECT_EQ(coremutex_lockless_mode, 1u);
    npa_issue_request(lockless, 0);
    EXPECT_EQ(coremutex_lockless_mode, 0u);
    // Its requests stay out of the log.
    EXPECT_EQ(npa_find_defined_resource_record("/core/mutex/lockless_mode")->log, nullptr);
  });
}

TEST(NpaInit, TimerInitDefinesItsMarker) {
  run([] {
    // The marker is absent until this call; anything waiting for "/init/timer" depends on it being
    // made.
    npa_timer_init();
    EXPECT_NE(npa_find_defined_resource("/init/timer"), nullptr);
  });
}

TEST(NpaList, PushPopRemoveAndWalk) {
  run([] {
    npa_list l{};
    EXPECT_EQ(npa_list_pop_front(&l), nullptr);
    // The integers are never read. Only their addresses matter, as distinct data pointers.
    int a, b, c;
    npa_list_push_back(&l, &b);
    npa_list_push_front(&l, &a);
    npa_list_push_back(&l, &c);
    // The list is now a, b, c, b. Removing b has to unlink one node in the middle and one at the
    // end, leaving a, c with the tail moved back to c.
    npa_list_push_back(&l, &b);
    npa_list_remove(&l, &b);  // every node that holds it
    npa_list_remove(&l, &l);  // not there: nothing changes
    // The callback receives only the element, with no context, so the lambda must reach its result
    // through a static. A static keeps its contents between runs, hence the clear.
    static std::vector<void *> walked;
    walked.clear();
    npa_list_apply(&l, [](void *d) { walked.push_back(d); });
    EXPECT_EQ(walked, (std::vector<void *>{&a, &c}));
    EXPECT_EQ(l.tail->data, &c);
    EXPECT_EQ(npa_list_pop_front(&l), &a);
    EXPECT_EQ(npa_list_pop_front(&l), &c);
    EXPECT_EQ(l.head, nullptr);
    // Emptying the list must reset the tail as well as the head, or the next push_back would
    // append to a node that is gone.
    EXPECT_EQ(l.tail, nullptr);
    npa_list_push_back(&l, &a);
    static int destroyed;
    destroyed = 0;
    npa_list_clear_with(&l, [](void *) { destroyed++; });
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(l.head, nullptr);
  });
}

// Callers drop the handle and refer to the log by name afterwards. The check is EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
ULogHandle make_log(const char *name) {
  ULogHandle h = nullptr;
  EXPECT_EQ(ULogFront_CreateLog(&h, name, 1024, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                ULOG_LOCK_OS),
            ULOG_SUCCESS);
  return h;
}

TEST(NpaLog, AddedLogReachesTheResourceAndItsClients) {
  run([] {
    make_log("Own Log");
    make_log("Client Log");
    node a("/clk/cpu", &npa_plugin_max);
    a.define();
    npa_client *shared = npa_create_sync_client("/clk/cpu", "shared", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_client *own = npa_create_sync_client("/clk/cpu", "own", NPA_CLIENT_REQUIRED, 0, nullptr);
    // Gives this client a log of its own before the add, so the test covers both kinds: a client
    // sharing the resource's handle and one that has left it.
    own->log = ULogCore_FindLog("Client Log");
    ASSERT_EQ(npa_resource_log_add("Own Log", a.resource()), 0);
    ULogHandle r = a.resource()->log;
    // One handle can stand for several logs: the new log joins "NPA Log" and does not replace it.
    EXPECT_TRUE(ULogCore_IsLogPresent(r, "Own Log"));
    EXPECT_TRUE(ULogCore_IsLogPresent(r, "NPA Log"));
    EXPECT_EQ(shared->log, r);  // still sharing
    EXPECT_TRUE(ULogCore_IsLogPresent(own->log, "Own Log"));
    EXPECT_TRUE(ULogCore_IsLogPresent(own->log, "Client Log"));
    // Only the added log is passed on to a client with its own handle, not the rest of the
    // resource's logs.
    EXPECT_FALSE(ULogCore_IsLogPresent(own->log, "NPA Log"));
    // Adding again changes nothing.
    ASSERT_EQ(npa_resource_log_add("Own Log", a.resource()), 0);
    EXPECT_EQ(a.resource()->log, r);
    // A client may drop its own log, not one of its resource's.
    EXPECT_EQ(npa_client_log_remove("Own Log", own), -1);
    EXPECT_EQ(npa_client_log_remove("Client Log", own), 0);
    EXPECT_FALSE(ULogCore_IsLogPresent(own->log, "Client Log"));
    // An unknown log name and a null resource are both reported as -1, not treated as fatal.
    EXPECT_EQ(npa_resource_log_add("No Such Log", a.resource()), -1);
    EXPECT_EQ(npa_resource_log_add("Own Log", nullptr), -1);
  });
}

TEST(NpaLog, MatchingRemovalTakesPrefixesEndingInASlash) {
  run([] {
    make_log("Clock Log");
    // "/clkx" is the control: it begins with the same letters as the other two but has no slash
    // after them.
    node cpu("/clk/cpu", &npa_plugin_max), bus("/clk/bus", &npa_plugin_max), clkx("/clkx", &npa_plugin_max);
    for (node *n : {&cpu, &bus, &clkx}) {
      n->define();
      ASSERT_EQ(npa_resource_log_add("Clock Log", n->resource()), 0);
    }
    struct refusal {
      // Three reasons for refusal: "NPA Log" may not be removed by pattern, "..." has to follow a
      // slash, and nothing may come after it.
      const char *log, *pattern;
    } refused[] = {{"NPA Log", "/clk/..."}, {"Clock Log", "/clk..."}, {"Clock Log", "/clk/.../x"}};
    for (const refusal &r : refused) EXPECT_EQ(npa_resource_log_remove_matching(r.log, r.pattern), -1) << r.pattern;
    EXPECT_TRUE(ULogCore_IsLogPresent(cpu.resource()->log, "NPA Log"));
    EXPECT_EQ(npa_resource_log_remove_matching("Clock Log", "/clk/nowhere"), 0);  // nothing matched
    // "/clk/..." covers "/clk/cpu" and "/clk/bus" and stops short of "/clkx".
    ASSERT_EQ(npa_resource_log_remove_matching("Clock Log", "/clk/..."), 0);
    EXPECT_FALSE(ULogCore_IsLogPresent(cpu.resource()->log, "Clock Log"));
    EXPECT_FALSE(ULogCore_IsLogPresent(bus.resource()->log, "Clock Log"));
    EXPECT_TRUE(ULogCore_IsLogPresent(clkx.resource()->log, "Clock Log"));
    // A pattern without "..." is taken as an exact resource name.
    ASSERT_EQ(npa_resource_log_remove_matching("Clock Log", "/clkx"), 0);
    EXPECT_FALSE(ULogCore_IsLogPresent(clkx.resource()->log, "Clock Log"));
  });
}

}  // namespace
