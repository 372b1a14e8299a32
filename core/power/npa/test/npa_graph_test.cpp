// The resource graph: nodes defined in any order, availability callbacks,
// aliases, markers, listeners, disabling and enabling, plug-in changes, and
// the inconsistent definitions that are fatal.
#include <string.h>

#include <string>
#include <vector>

#include "npa_test_env.h"

namespace {

using namespace npa_test;

// Checks how the resource graph is built and changed, each test handing its body to run(), which
// resets and boots the framework first and settles it afterwards. Bodies make node objects and
// define them in a chosen order, then look at the result by name lookup, by query or through the
// shared calls vector that record_driver fills. Callbacks report into a seen: note appends to its
// three vectors together, so one index describes one callback. The order of definitions is the
// point of most bodies, since a name may be waited for, aliased or depended on before it exists.
struct seen {
  std::vector<std::string> names;
  std::vector<unsigned int> sizes;
  std::vector<unsigned int> codes;
};

// Reads data as a C string, so it fits only callbacks that deliver a resource name. The context
// must be a seen that is still alive when the callback runs, which may be long after registration.
void note(void *context, unsigned int code, void *data, unsigned int size) {
  auto *s = static_cast<seen *>(context);
  s->names.push_back(static_cast<const char *>(data));
  s->sizes.push_back(size);
  s->codes.push_back(code);
}

TEST(NpaGraph, NodeWaitingOnAMissingDependencyIsBuiltWhenTheDependencyAppears) {
  run([] {
    // Only the records are filled in here; nothing reaches the framework until define(), so b can
    // name "/a" as a dependency before either node is defined.
    node b("/b", &npa_plugin_max, 1000, 0, {{"/a", NPA_CLIENT_REQUIRED, nullptr}});
    node a("/a", &npa_plugin_max);
    seen done;
    // define() passes the address of its own parameter for the initial state, and that parameter
    // is gone by the time "/b" is built. The 7 expected at the end therefore has to be a value the
    // framework kept.
    b.define(7, note, &done);
    EXPECT_EQ(npa_find_defined_resource("/b"), nullptr);
    EXPECT_EQ(npa_query_resource_available("/b"), NPA_QUERY_UNKNOWN_RESOURCE);
    // Declared and defined are separate stages: the plain lookup finds the waiting record, while
    // the defined lookup, the query and client creation treat "/b" as absent.
    EXPECT_NE(npa_find_resource("/b"), nullptr);  // declared
    EXPECT_TRUE(done.names.empty());
    EXPECT_EQ(npa_create_sync_client("/b", "early", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);

    // Defining "/a" builds both nodes before it returns: the checks below follow with no settle()
    // between.
    a.define();
    ASSERT_NE(npa_find_defined_resource("/b"), nullptr);
    EXPECT_EQ(done.names, std::vector<std::string>{"/b"});
    // The size is the length of the name without its terminator, 2 for "/b".
    EXPECT_EQ(done.sizes[0], 2u);
    // B's dependency client exists and sits on A; A's driver ran before B's.
    ASSERT_NE(b.deps[0].handle, nullptr);
    EXPECT_EQ(b.deps[0].handle->resource, a.resource());
    EXPECT_TRUE(npa_resource_has_client(a.resource(), b.deps[0].handle));
    // The built-in nodes do not use record_driver, so only the two test nodes are counted. The
    // size is asserted before the entries are indexed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].resource, "/a");
    EXPECT_EQ(calls[1].resource, "/b");
    EXPECT_EQ(calls[1].client_type, NPA_CLIENT_INITIALIZE);
    EXPECT_EQ(calls[1].state, 7u);
    EXPECT_EQ(state_of("/b"), 7u);
  });
}

TEST(NpaGraph, DependencyWithoutClientTypeDelaysConstructionButCreatesNoClient) {
  run([] {
    // NPA_NO_CLIENT still makes "/b" wait for "/a" but leaves the dependency's handle null, so
    // code that uses deps[i].handle has to allow for that.
    node b("/b", &npa_plugin_max, 1000, 0, {{"/a", NPA_NO_CLIENT, nullptr}});
    node a("/a", &npa_plugin_max);
    b.define();
    EXPECT_EQ(npa_find_defined_resource("/b"), nullptr);
    a.define();
    EXPECT_NE(npa_find_defined_resource("/b"), nullptr);
    EXPECT_EQ(b.deps[0].handle, nullptr);
    EXPECT_EQ(a.resource()->clients, nullptr);
  });
}

TEST(NpaGraph, AvailabilityCallbackRunsAtOnceOrExactlyOnceWhenTheNameAppears) {
  run([] {
    seen s;
    npa_resource_available("/dev/null", note, &s);
    // "/dev/null" exists from start-up, so the callback has run by the time the registration
    // returns.
    EXPECT_EQ(s.names, std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(s.sizes[0], 9u);
    EXPECT_EQ(s.codes[0], 0u);

    seen later;
    npa_resource_available("/m", note, &later);
    npa_resource_available("/n", note, &later);
    EXPECT_TRUE(later.names.empty());
    // A marker satisfies a waiter just as a node does. Comparing the whole list afterwards proves
    // both the order and that neither name was reported twice.
    npa_define_marker("/m");
    node n("/n", &npa_plugin_max);
    n.define();
    EXPECT_EQ(later.names, (std::vector<std::string>{"/m", "/n"}));
  });
}

TEST(NpaGraph, ResourcesAvailableCallsBackOnceWhenTheLastNameAppears) {
  run([] {
    // "/dev/null" is already there, so just "/x" and "/y" are outstanding, and they arrive in the
    // opposite order to the list.
    static const char *const names[] = {"/x", "/dev/null", "/y"};
    int count = 0;
    unsigned int size = 0;
    // A lambda without captures converts to the plain function pointer the call takes, so results
    // travel through the context. Two registrations on the same names keep the call count and the
    // reported size apart.
    npa_resources_available(3, names, [](void *ctx, unsigned int, void *, unsigned int n) {
      ++*static_cast<int *>(ctx);
      (void)n;
    }, &count);
    npa_resources_available(3, names, [](void *ctx, unsigned int, void *, unsigned int n) {
      *static_cast<unsigned int *>(ctx) = n;
    }, &size);
    npa_define_marker("/y");
    EXPECT_EQ(count, 0);
    npa_define_marker("/x");
    EXPECT_EQ(count, 1);
    // The size is the number of names asked for, 3, and not the 2 that were still missing.
    EXPECT_EQ(size, 3u);
  });
}

TEST(NpaGraph, AliasDefinedBeforeItsTargetResolvesToTheTargetRecord) {
  run([] {
    seen aliased, waiter;
    // This waits on the alias name before the alias itself is requested, so it has to be woken by
    // the alias resolving, not by a node of that name.
    npa_resource_available("/alias", note, &waiter);
    npa_alias_resource("/target", "/alias", note, &aliased);
    EXPECT_EQ(npa_create_sync_client("/alias", "c", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);
    EXPECT_TRUE(aliased.names.empty());
    node t("/target", &npa_plugin_max);
    t.define();
    EXPECT_EQ(aliased.names, std::vector<std::string>{"/alias"});
    EXPECT_EQ(waiter.names, std::vector<std::string>{"/alias"});
    npa_client *c = npa_create_sync_client("/alias", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->resource, t.resource());
    // The client remembers the name it was created under, although its resource is the target's
    // record. Comparing resource_name therefore does not tell whether two clients share a
    // resource.
    EXPECT_STREQ(c->resource_name, "/alias");
    npa_issue_request(c, 42);
    EXPECT_EQ(state_of("/target"), 42u);
  });
}

TEST(NpaGraph, MarkerRefusesClientsAndEvents) {
  run([] {
    npa_define_marker("/init/thing");
    // A marker counts as a defined resource, so a successful lookup does not promise that clients,
    // events or state queries will work on it.
    EXPECT_NE(npa_find_defined_resource("/init/thing"), nullptr);
    EXPECT_EQ(npa_create_sync_client("/init/thing", "c", NPA_CLIENT_REQUIRED, 0, nullptr), nullptr);
    EXPECT_EQ(npa_create_event("/init/thing", "e", NPA_TRIGGER_CHANGE_EVENT,
                               [](void *, unsigned int, void *, unsigned int) {}, nullptr),
              nullptr);
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name("/init/thing", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_UNSUPPORTED_QUERY_ID);
  });
}

TEST(NpaGraph, ListenerHearsOfExistingAndLaterNamesAliasesIncluded) {
  run([] {
    seen s;
    npa_add_resource_listener(note, &s);
    // Names that exist already are reported during registration. Later checks count from this
    // baseline, so they do not depend on how many built-in resources there are.
    const size_t builtin = s.names.size();
    EXPECT_GE(builtin, 3u);  // "/dev/null", "/core/mutex/lockless_mode", "/npa/in_stm"
    node a("/a", &npa_plugin_max);
    a.define();
    npa_alias_resource("/a", "/a2", nullptr, nullptr);
    ASSERT_EQ(s.names.size(), builtin + 2);
    EXPECT_EQ(s.names[builtin], "/a");
    EXPECT_EQ(s.names[builtin + 1], "/a2");
  });
}

TEST(NpaGraph, DisabledNodeIsDrivenAgainWithItsAggregateWhenEnabled) {
  run([] {
    // Without NPA_NODE_DISABLEABLE the npa_disable_node call would be fatal, as the last test in
    // this file shows.
    node a("/a", &npa_plugin_max, 1000, 0, {}, NPA_NODE_DISABLEABLE);
    a.define();
    npa_client *c = npa_create_sync_client("/a", "c", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(c, 30);
    npa_disable_node(&a.def);
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_name("/a", NPA_QUERY_RESOURCE_DISABLED, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.state, NPA_SEQUENCE_DISABLED);
    // Drops the calls made by construction and by the request for 30, so that the single call
    // expected next can come only from enabling.
    calls.clear();
    npa_enable_node(&a.def, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].client_type, NPA_CLIENT_INITIALIZE);
    // The driver gets the client's standing vote of 30, not the initial state of 0, though the
    // call is marked as an initialization.
    EXPECT_EQ(calls[0].state, 30u);
    ASSERT_EQ(npa_query_by_name("/a", NPA_QUERY_RESOURCE_DISABLED, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.state, 0u);
    // The node can go through the cycle again, and the lock came back.
    npa_disable_node(&a.def);
    npa_enable_node(&a.def, nullptr);
    npa_issue_request(c, 40);
    EXPECT_EQ(state_of("/a"), 40u);
    // Enabling a node that is not disabled only warns.
    npa_enable_node(&a.def, nullptr);
    EXPECT_EQ(state_of("/a"), 40u);
  });
}

TEST(NpaGraph, NodeDisabledWhileWaitingIsBuiltOnlyOnceEnabled) {
  run([] {
    node b("/b", &npa_plugin_max, 1000, 0, {{"/a", NPA_CLIENT_REQUIRED, nullptr}}, NPA_NODE_DISABLEABLE);
    b.define(5);
    // The node is only declared at this point, so disabling has to work on a definition that is
    // still waiting.
    npa_disable_node(&b.def);
    node a("/a", &npa_plugin_max);
    a.define();
    // The dependency is now met, and being disabled is the one thing that still holds "/b" back.
    EXPECT_EQ(npa_find_defined_resource("/b"), nullptr);
    npa_enable_node(&b.def, nullptr);
    ASSERT_NE(npa_find_defined_resource("/b"), nullptr);
    // The initial state given to define() outlasts both the wait and the disabled period.
    EXPECT_EQ(state_of("/b"), 5u);
  });
}

TEST(NpaGraph, EnablingAnUnknownNodeDefinesAPrivateCopy) {
  run([] {
    node a("/a", &npa_plugin_max);
    // "/a" was never passed to define(), so enabling has no node to find and creates one from the
    // definition.
    npa_enable_node(&a.def, nullptr);
    npa_resource *r = npa_find_defined_resource_record("/a");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->node, &a.def);
    // The test's definition has no node attributes, so the flag was added to the copy, which can
    // therefore be disabled later.
    EXPECT_EQ(r->node->attributes & NPA_NODE_DISABLEABLE, NPA_NODE_DISABLEABLE);
    // The caller's definition is left untouched. a.resource() would return null here, and the live
    // record has to be looked up by name.
    EXPECT_EQ(a.res.handle, nullptr);
  });
}

TEST(NpaGraph, ChangingThePluginChangesHowTheNextRequestAggregates) {
  run([] {
    node a("/a", &npa_plugin_max);
    a.define();
    npa_client *c1 = npa_create_sync_client("/a", "c1", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_client *c2 = npa_create_sync_client("/a", "c2", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_change_resource_plugin("/a", &npa_plugin_sum);
    npa_issue_request(c1, 3);
    npa_issue_request(c2, 4);
    // Votes of 3 and 4 give 7 under the sum plug-in, where the max plug-in of the definition would
    // have given 4.
    EXPECT_EQ(state_of("/a"), 7u);
    // A null plug-in means going back to the one in the resource's definition.
    npa_change_resource_plugin("/a", nullptr);
    EXPECT_EQ(a.resource()->active_plugin, &npa_plugin_max);
  });
}

// Each body boots and ends in a child process of its own, so a fatal case leaves no state behind
// for the next one.
TEST(NpaGraph, InconsistentDefinitionsAreFatal) {
  struct fatal_case {
    const char *what;
    void (*body)();
  } cases[] = {
      {"resource defined twice",
       [] {
         static node a("/a", &npa_plugin_max), again("/a", &npa_plugin_min);
         a.define();
         again.define();
       }},
      {"resource declared twice",
       [] {
         // "/missing" never appears, so "/b" stays declared only. The second definition is fatal
         // all the same: a name is taken from its declaration on.
         static node b("/b", &npa_plugin_max, 10, 0, {{"/missing", NPA_CLIENT_REQUIRED, nullptr}});
         static node again("/b", &npa_plugin_max);
         b.define();
         again.define();
       }},
      {"marker over a resource", [] { npa_define_marker("/dev/null"); }},
      {"marker attributes", [] { npa_define_marker_with_attributes("/m", 0x1); }},
      {"alias name taken", [] { npa_alias_resource("/dev/null", "/npa/in_stm", nullptr, nullptr); }},
      {"null node", [] { npa_define_node(nullptr, nullptr, nullptr, nullptr); }},
      {"name of 64 characters",
       [] {
         // The definition stores the pointer from c_str(), so the string is static to keep its
         // characters alive as long as the records point at them.
         static std::string name(64, 'x');
         static node a(name.c_str(), &npa_plugin_max);
         a.define();
       }},
      {"disabling a node that may not be",
       [] {
         static node a("/a", &npa_plugin_max);
         a.define();
         npa_disable_node(&a.def);
       }},
      {"null availability callback", [] { npa_resource_available("/x", nullptr, nullptr); }},
  };
  for (const fatal_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The case passes only if the process exits with the board's reset code. A body that returns
    // normally lets run() finish, and that fails the expectation.
    EXPECT_FATAL(run(c.body));
  }
}

}  // namespace
