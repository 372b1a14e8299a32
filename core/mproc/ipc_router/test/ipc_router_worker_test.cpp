// Transport workers: a thread named after its transport that gets the
// events signalled before it first ran, and the inline mode's handler
// called at once until event 8 stops it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc_router_test_xport.h"
#include "ipc_router_worker.h"
#include "kernel_fixture.h"
#include "vekt.h"

namespace {

std::vector<uint32_t> g_seen;
std::string g_name;

void body(ipc_router_xport *, ipc_router_worker *w) {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  g_name = name;
  for (;;) {
    uint32_t bits = ipc_router_os_worker_wait(w);
    g_seen.push_back(bits);
    if (bits & (1u << IPC_ROUTER_WORKER_EVENT_STOP)) return;
  }
}

void inline_event(ipc_router_xport *, uint32_t event) { g_seen.push_back(event); }

// A join is a vekt thread's call: the transport's own thread stops its
// worker. The test's thread waits for that thread's word that it is done.
vekt_signal_t g_done;
irt::link *g_link;

void *stopper(void *) {
  // Below the stopper: the worker first runs when the stopper joins it.
  const ipc_router_worker_config c{0x1000, (uint16_t)(kt::kMainPriority + 4), body, nullptr};
  if (ipc_router_os_worker_start(g_link->xport, &c) == 0) {
    ipc_router_os_worker_signal(g_link->xport, 1);
    ipc_router_os_worker_signal(g_link->xport, 2);
    ipc_router_os_worker_signal(g_link->xport, IPC_ROUTER_WORKER_EVENT_STOP);
    if (g_seen.empty()) ipc_router_os_worker_stop(g_link->xport);
  }
  vekt_signal_set(&g_done, 1);
  return nullptr;
}

TEST(IpcRouterWorker, ThreadGetsEventsCollectedBeforeItRan) {
  irt::with_router([] {
    g_seen.clear();
    irt::link l;
    l.attach("APSSLONGNAME123");
    g_link = &l;
    ASSERT_EQ(vekt_signal_init(&g_done), VEKT_OK);
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "ipcr_stopper");
    vekt_thread_attr_set_priority(&attr, (uint16_t)(kt::kMainPriority + 2));
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    vekt_thread_t t;
    ASSERT_EQ(vekt_thread_create(&t, &attr, stopper, nullptr), VEKT_OK);
    uint32_t bits = 0;
    ASSERT_EQ(vekt_signal_wait_timed(&g_done, 1, VEKT_SIGNAL_ANY, &bits, 60000 * VEKT_COUNTS_PER_MS), VEKT_OK);
    vekt_signal_destroy(&g_done);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], (1u << 1) | (1u << 2) | (1u << 8));
    EXPECT_EQ(g_name, "ipcr_APSSLONGNAM");
    EXPECT_EQ(l.xport->worker, nullptr);
  });
}

TEST(IpcRouterWorker, InlineEventsRunAtOnce) {
  irt::with_router([] {
    g_seen.clear();
    irt::link l;
    l.attach();
    const ipc_router_worker_config c{0, 0, nullptr, inline_event};
    ASSERT_EQ(ipc_router_os_worker_start(l.xport, &c), 0);
    ipc_router_os_worker_signal(l.xport, 3);
    EXPECT_EQ(g_seen, std::vector<uint32_t>{3});
    ipc_router_os_worker_signal(l.xport, IPC_ROUTER_WORKER_EVENT_STOP);
    ipc_router_os_worker_stop(l.xport);  // returns: event 8 was seen
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{3, 8}));
    const ipc_router_worker_config bad{0, 0, nullptr, nullptr};
    EXPECT_EQ(ipc_router_os_worker_start(l.xport, &bad), -1);
  });
}

}  // namespace
