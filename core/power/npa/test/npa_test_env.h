// What the NPA tests share: a fresh board, kernel, ULog and framework for
// each test with the deferred-service workers running, a driver that records
// its calls, and node definitions built in one line.
#ifndef NPA_TEST_ENV_H
#define NPA_TEST_ENV_H

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "npa.h"
#include "npa_resource.h"

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace npa_test {

// Boots and runs npa_init, then body as the test's thread (priority 16).
void run(const std::function<void()> &body);

// Lets every lower-priority thread run until all are blocked: whatever the
// work queues hold has been delivered when this returns.
void settle();

struct driver_call {
  std::string resource;
  uint32_t client_type;
  npa_resource_state state;
};
extern std::vector<driver_call> calls;

// Records the call and applies the state asked for.
npa_resource_state record_driver(npa_resource *resource, npa_client *client, npa_resource_state state);

// The records behind a node. They belong to the environment, not to the
// test body, and outlive the run: the framework keeps pointers to them until
// the run's end forgets it.
struct node_records {
  npa_resource_definition res{};
  npa_node_dependency deps[2]{};
  npa_node_definition def{};
};

// One node of one resource with up to two dependencies.
struct node {
  node_records &records;
  npa_resource_definition &res;
  npa_node_dependency (&deps)[2];
  npa_node_definition &def;
  node(const char *name, const npa_resource_plugin *plugin, npa_resource_state max = 1000, uint32_t attributes = 0,
       std::vector<npa_node_dependency> dependencies = {}, uint32_t node_attributes = 0);
  void define(npa_resource_state initial = 0, npa_callback done = nullptr, void *context = nullptr);
  npa_resource *resource() const { return res.handle; }
};

npa_resource_state state_of(const char *name);

// The calling thread's name.
std::string thread_name();

}  // namespace npa_test

#endif
