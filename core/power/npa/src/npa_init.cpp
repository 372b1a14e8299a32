// Framework start-up: the configuration record, the locks, the "NPA Log",
// the element pools, the two work queues and the three built-in nodes.
#include <string.h>

#include "err.h"
#include "core_workqueue.h"
#include "memheap.h"
#include "npa_internal.h"
#include "npa_remote.h"
#include "tx_port.h"

namespace npa {

const config kConfig = {
    0x4000,   // NPA log bytes
    {10, 10}, // resources and their internal records
    {20, 10}, // clients
    {10, 10}, // events, event headers, continuations, waiters
    {10, 10}, // links
    {32, 16}, // list nodes
    &kConfig,
};

globals g;

namespace {

constexpr uint32_t kLogFlags = 0x10301u;
constexpr char kLogName[] = "NPA Log";
constexpr char kLogHeader[] = "Content-Type: text/tagged-log-1.0;";

constexpr uint32_t max_of(uint32_t a, uint32_t b) { return a > b ? a : b; }

void pool(CorePool *p, uint32_t element, const pool_counts &counts) {
  const CorePoolConfigType cfg = {element, counts.initial, counts.grow};
  Core_PoolConfig(p, &cfg);
}

// "/dev/null": takes every client and every vote, and applies 0.
npa_resource_state dev_null_update(npa_resource *, npa_client *) { return 0; }
npa_resource_state dev_null_driver(npa_resource *, npa_client *, npa_resource_state) { return 0; }
const npa_resource_plugin kDevNullPlugin = {
    .update_fcn = dev_null_update,
    .supported_clients = 0xFFFFFFFFu,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

npa_resource_state pass_through_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }

// The framework changes attribute words and handles in the definitions, so
// every boot starts from a fresh copy of these.
npa_resource_definition g_dev_null_res;
npa_node_definition g_dev_null_node;
npa_resource_definition g_lockless_res;
npa_node_definition g_lockless_node;
npa_resource_definition g_in_stm_res;
npa_node_definition g_in_stm_node;

void in_stm_ready(void *, unsigned int, void *, unsigned int) { g.in_stm = g_in_stm_res.handle; }

void define_builtin_nodes() {
  g_dev_null_res = {
      .name = "/dev/null",
      .units = "n/a",
      .max = 0xFFFFFFFFu,
      .plugin = &kDevNullPlugin,
      .attributes = 0,
      .data = nullptr,
      .query_fcn = nullptr,
      .link_query_fcn = nullptr,
      .handle = nullptr,
  };
  g_dev_null_node = {
      .name = "/dev/null",
      .driver_fcn = dev_null_driver,
      .attributes = 0,
      .data = nullptr,
      .dependency_count = 0,
      .dependencies = nullptr,
      .resource_count = 1,
      .resources = &g_dev_null_res,
  };
  npa_define_node(&g_dev_null_node, nullptr, nullptr, nullptr);

  g_lockless_res = {
      .name = "/core/mutex/lockless_mode",
      .units = "toggle",
      .max = 1,
      .plugin = &npa_plugin_identity,
      .attributes = 0,
      .data = nullptr,
      .query_fcn = nullptr,
      .link_query_fcn = nullptr,
      .handle = nullptr,
  };
  g_lockless_node = {
      .name = "/core/mutex/lockless_mode",
      .driver_fcn = coremutex_lockless_mode_toggle,
      .attributes = NPA_NODE_NO_LOCK,
      .data = nullptr,
      .dependency_count = 0,
      .dependencies = nullptr,
      .resource_count = 1,
      .resources = &g_lockless_res,
  };
  npa_define_node(&g_lockless_node, nullptr, nullptr, nullptr);
  // Requests on the lockless switch happen while the system runs a single
  // thread; they stay out of the log.
  if (npa_resource_log_remove(kLogName, g_lockless_res.handle) != 0) ERR_FATAL(0, 0, 0);

  g_in_stm_res = {
      .name = "/npa/in_stm",
      .units = "toggle",
      .max = 1,
      .plugin = &npa_plugin_identity,
      .attributes = NPA_RESOURCE_SINGLE_CLIENT,
      .data = nullptr,
      .query_fcn = nullptr,
      .link_query_fcn = nullptr,
      .handle = nullptr,
  };
  g_in_stm_node = {
      .name = "/npa/in_stm",
      .driver_fcn = pass_through_driver,
      .attributes = 0,
      .data = nullptr,
      .dependency_count = 0,
      .dependencies = nullptr,
      .resource_count = 1,
      .resources = &g_in_stm_res,
  };
  npa_define_node(&g_in_stm_node, nullptr, in_stm_ready, nullptr);
}

}  // namespace

void *take(CorePool *pool, uint32_t bytes) {
  void *p = Core_PoolAlloc(pool);
  if (!p || bytes > pool->element_size) ERR_FATAL(pool, bytes, 0);
  memset(p, 0, bytes);
  return p;
}

void give(CorePool *pool, void *element) { Core_PoolFree(pool, element); }

void *alloc_item(uint32_t bytes) {
  void *p = sys_calloc(1, bytes);
  if (!p) ERR_FATAL(bytes, 0, 0);
  return p;
}

void post_event_item(void *item) {
  if (!g.event_queue || Core_NotifyPost(g.event_queue, item) != 0) ERR_FATAL(item, g.event_queue, 0);
}

void post_async_item(void *item) {
  if (!g.async_queue || Core_NotifyPost(g.async_queue, item) != 0) ERR_FATAL(item, g.async_queue, 0);
}

void forget_boot() { g = globals{}; }

void forget_earlier_run() {
  if (g.ready && g.run != tx_port_run_count()) forget_boot();
}

}  // namespace npa

using namespace npa;

extern "C" void npa_init(void) {
  // The graph lives in the heap of the kernel run that made it: a new run
  // (a test booting a fresh board) starts it again.
  forget_earlier_run();
  if (g.ready) return;
  g.run = tx_port_run_count();
  if (kConfig.self != &kConfig) ERR_FATAL(&kConfig, kConfig.self, 0);
  g.graph_lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  g.event_lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  if (!g.graph_lock || !g.event_lock) ERR_FATAL(g.graph_lock, g.event_lock, 0);

  int rc = ULogFront_CreateLog(&g.log, kLogName, kConfig.log_size, kLogFlags, ULOG_LOCK_OS);
  if (rc != ULOG_SUCCESS && !(rc == ULOG_ERR_NO_MEMORY_ASSIGNED && kConfig.log_size == 0)) ERR_FATAL(rc, 0, 0);
  ULogCore_SetHeader(g.log, kLogHeader);
  g.ready = true;

  pool(&g.resource_pool, sizeof(npa_resource), kConfig.resources);
  pool(&g.internal_pool, sizeof(npa_resource_internal), kConfig.resources);
  pool(&g.client_pool, sizeof(npa_client), kConfig.clients);
  pool(&g.event_pool,
       max_of(max_of(sizeof(npa_event), sizeof(npa_event_header)), sizeof(continuation)), kConfig.events);
  pool(&g.link_pool, sizeof(npa_link), kConfig.links);
  npa_list_init_pool(kConfig.list_nodes.initial, kConfig.list_nodes.grow);
  reset_markers();

  if (Core_WorkQueueCreate(&g.event_queue, event_dispatch) != 0 || !g.event_queue) ERR_FATAL(0, 0, 0);
  if (Core_WorkQueueCreate(&g.async_queue, async_dispatch) != 0 || !g.async_queue) ERR_FATAL(0, 0, 0);

  define_builtin_nodes();

  // The RPM protocol nodes wait for the RPM client's "/init/rpm".
  npa_remote_init();
}

extern "C" void npa_timer_init(void) {
  NPA_LOG(g.log, 0, "npa_timer_init");
  npa_define_marker("/init/timer");
}
