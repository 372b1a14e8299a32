// The NPA tests' boot: the shared boot with the deferred-service workers the
// work queues run on, fresh ULog and framework state, and the recording driver.
#include "npa_test_env.h"

#include <string.h>

#include "core_workqueue_internal.h"
#include "dal.h"
#include "npa_internal.h"
#include "rcinit_test_env.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"
#include "ulog_internal.h"
#include "vekt.h"

namespace npa_test {

std::vector<driver_call> calls;

namespace {
std::deque<node_records> g_records;

node_records &new_records() { return g_records.emplace_back(); }
}  // namespace

void run(const std::function<void()> &body) {
  sdt::with_workers([&] {
    coremutex_lockless_mode = 0;
    npa::forget_boot();
    calls.clear();
    dalsys();
    npa_init();
    body();
    settle();
    dalsys_deinit();
  });
  // Nothing of the framework may outlive the run pointing at the nodes.
  npa::forget_boot();
  g_records.clear();
}

void settle() { tx_thread_sleep(2); }

npa_resource_state record_driver(npa_resource *resource, npa_client *client, npa_resource_state state) {
  calls.push_back({resource->definition->name, client->type, state});
  return state;
}

node::node(const char *name, const npa_resource_plugin *plugin, npa_resource_state max, uint32_t attributes,
           std::vector<npa_node_dependency> dependencies, uint32_t node_attributes)
    : records(new_records()), res(records.res), deps(records.deps), def(records.def) {
  res = {name, "units", max, plugin, attributes, nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < dependencies.size() && i < 2; i++) deps[i] = dependencies[i];
  def = {name, record_driver, node_attributes, nullptr, static_cast<uint32_t>(dependencies.size()), deps, 1, &res};
}

void node::define(npa_resource_state initial, npa_callback done, void *context) {
  npa_define_node(&def, &initial, done, context);
}

npa_resource_state state_of(const char *name) {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name(name, NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS) << name;
  return q.data.state;
}

std::string thread_name() { return rct::thread_name(); }

}  // namespace npa_test
