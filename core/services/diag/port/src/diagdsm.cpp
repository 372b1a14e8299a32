// The diagnostic service's ten DSM pools and the flow control on two of
// them: the host transmit pool gates what goes to the PC tool, the remote
// data pool how much of the modem's data is taken in before it is
// forwarded.
#include "diagdsm.h"

#include <stddef.h>

#include "diag.h"
#include "diag_fwd.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagcomm_remote.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"

namespace {

struct pool_def {
  uint32_t memory;
  uint16_t item_size;
};

// In creation order; item size 0 gives duplicate items, which share the
// data of another item.
constexpr pool_def kPools[DIAGDSM_POOLS] = {
    {27508, 2048},  // host receive
    {107380, 8192}, // host transmit
    {107380, 8192}, // remote data
    {1700, 0},      // duplicate items 1
    {10580, 2048},  // spare
    {10580, 2048},  // host command transmit
    {27508, 2048},  // command 1
    {27508, 2048},  // command 2
    {884, 0},       // duplicate items 2
    {1700, 0},      // duplicate items 3
};

alignas(64) uint8_t g_mem_host_rx[27508];
alignas(64) uint8_t g_mem_host_tx[107380];
alignas(64) uint8_t g_mem_remote[107380];
alignas(64) uint8_t g_mem_dup_1[1700];
alignas(64) uint8_t g_mem_spare[10580];
alignas(64) uint8_t g_mem_cmd_tx[10580];
alignas(64) uint8_t g_mem_cmd_1[27508];
alignas(64) uint8_t g_mem_cmd_2[27508];
alignas(64) uint8_t g_mem_dup_2[884];
alignas(64) uint8_t g_mem_dup_3[1700];
uint8_t *const kMemory[DIAGDSM_POOLS] = {g_mem_host_rx, g_mem_host_tx, g_mem_remote, g_mem_dup_1, g_mem_spare,
                                         g_mem_cmd_tx,  g_mem_cmd_1,   g_mem_cmd_2,  g_mem_dup_2, g_mem_dup_3};

dsm_pool_type g_pools[DIAGDSM_POOLS];
bool g_ready;

// Written under the pool's lock (the callbacks), read anywhere.
volatile bool g_host_flow_on = true;
volatile bool g_remote_flow_on = true;

void host_few(dsm_pool_id, int32_t, int32_t) {
  if (!g_host_flow_on) return;
  g_host_flow_on = false;
  diagcomm_flow_stats_count(1);
}

// Flow back on: the buffer drain and the event drain go on, and what the
// forwarding queue holds for the host goes out.
void host_many(dsm_pool_id, int32_t, int32_t) {
  if (g_host_flow_on) return;
  g_host_flow_on = true;
  diag_tx_notify();
  if (diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SIO].open && !diag_fwd_queue_empty()) diag_fwd_kick();
  if (diag_services_initialised()) osal_set_sigs(diag_tcb(), DIAG_EVENT_DRAIN_SIG, nullptr);
}

void remote_few(dsm_pool_id, int32_t, int32_t) {
  if (!g_remote_flow_on) return;
  g_remote_flow_on = false;
  diagcomm_flow_stats_count(0);
}

// The datagrams held in their slots while the pool was low are taken again.
void remote_many(dsm_pool_id, int32_t, int32_t) {
  if (g_remote_flow_on) return;
  g_remote_flow_on = true;
  diag_fwd_remote_data_notify();
}

void watch(dsm_pool_id pool, dsm_mem_event_cb_type few, dsm_mem_event_cb_type many) {
  dsm_reg_mem_event_level(pool, DIAGDSM_FEW_LEVEL, DIAGDSM_FEW_ITEMS);
  dsm_reg_mem_event_level(pool, DIAGDSM_MANY_LEVEL, DIAGDSM_MANY_ITEMS);
  dsm_reg_mem_event_cb(pool, DIAGDSM_FEW_LEVEL, DSM_MEM_OP_FEW, few);
  dsm_reg_mem_event_cb(pool, DIAGDSM_MANY_LEVEL, DSM_MEM_OP_MANY, many);
}

} // namespace

extern "C" void diagdsm_init(void) {
  if (g_ready) return;
  for (uint32_t i = 0; i < DIAGDSM_POOLS; i++)
    if (dsm_init_pool(&g_pools[i], kMemory[i], kPools[i].memory, kPools[i].item_size, 0, 0, __FILE_NAME__,
                      __LINE__) == 0)
      ERR_FATAL(i, kPools[i].memory, 0);
  watch(&g_pools[DIAGDSM_HOST_TX], host_few, host_many);
  watch(&g_pools[DIAGDSM_REMOTE_DATA], remote_few, remote_many);
  g_ready = true;
}

extern "C" dsm_pool_id diagdsm_pool(diagdsm_pool_kind kind) {
  if (!g_ready || kind >= DIAGDSM_POOLS) ERR_FATAL(kind, g_ready, 0);
  return &g_pools[kind];
}

extern "C" uint32_t diagdsm_pool_bytes(diagdsm_pool_kind kind) {
  const dsm_pool_type *pool = diagdsm_pool(kind);
  return (uint32_t)pool->item_count * pool->item_size;
}

extern "C" dsm_item_type *diagcomm_alloc_dsm_item(dsm_pool_id pool, bool command) {
  if (!pool) ERR_FATAL(0, command, 0);
  dsm_item_type *item = dsm_new_buffer(pool, __FILE_NAME__, __LINE__);
  if (!item) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_LOW, "diag: no DSM item left in pool 0x%x", (uint32_t)(uintptr_t)pool);
    return nullptr;
  }
  item->used = 0;
  // The mark tells the host path that the chain is a response, written at
  // once instead of waiting behind the data on the forwarding queue.
  item->kind = command ? DIAGCOMM_CMD_ITEM_MARK : 0;
  return item;
}

extern "C" bool diagcomm_is_cmd_item(const dsm_item_type *item) {
  return item && item->kind == DIAGCOMM_CMD_ITEM_MARK;
}

extern "C" bool diagcomm_sio_host_flow_on(void) { return g_host_flow_on; }
extern "C" bool diagcomm_remote_flow_on(void) { return g_remote_flow_on; }
