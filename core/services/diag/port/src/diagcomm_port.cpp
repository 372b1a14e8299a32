// The host port: the binding's table of operations, the connection state
// the binding reports, and the inbound chunk the diagnostic task is
// decoding. The outbound buffer reaches the binding's transmit items
// through the same table.
#include "diagcomm_port.h"

#include <string.h>

#include "atomic_ops.h"
#include "diag_event.h"

#include "diag.h"
#include "diagbuf.h"
#include "dsm.h"
#include "err.h"

namespace {

const diagcomm_port_ops *g_ops;
bool g_connected;
void (*g_rx_notify)(void);
const uint8_t *g_current;
uint32_t g_flow_off[2]; // 0 the modem's side, 1 the host's
void (*g_trace_sink)(uint32_t);
bool g_first_conn_traced; // once a boot

constexpr uint16_t kFlowStatsEvent = 2618;
constexpr uint8_t kFlowStatsTail[] = {1, 0, 0, 0, 0, 0, 2};

void *tx_alloc(uint8_t **data, uint32_t *size) {
  const diagcomm_port_ops *ops = g_ops;
  void *item = ops ? ops->tx_alloc(data, size) : nullptr;
  if (!item) diagbuf_tx_shortage_count(0);
  return item;
}

void tx_send(void *item, uint32_t used) {
  // An item can only come from a bound port.
  if (!g_ops) ERR_FATAL(item, used, 0);
  g_ops->tx_send(item, used);
}

int host_open() { return g_ops && g_ops->open(); }

constexpr diagbuf_tx_ops kTxOps = {.tx_alloc = tx_alloc, .tx_send = tx_send, .host_open = host_open};

} // namespace

extern "C" void diagcomm_port_register(const diagcomm_port_ops *ops) {
  if (ops && (!ops->rx_get || !ops->rx_release || !ops->rx_count || !ops->tx_alloc || !ops->tx_send || !ops->open))
    ERR_FATAL(ops, 0, 0);
  g_ops = ops;
  g_current = nullptr;
  // As after a port opens: the host counts as present until DTR says not.
  g_connected = ops != nullptr;
  diagbuf_set_tx_ops(ops ? &kTxOps : nullptr);
  if (ops) diag_tx_notify();
}

extern "C" void diagcomm_port_tx_packet(dsm_item_type *packet) {
  if (!packet) return;
  const diagcomm_port_ops *ops = g_ops;
  if (ops && ops->tx_packet) {
    ops->tx_packet(packet);
    return;
  }
  // A binding of its own items (a test's): the bytes are copied, item by
  // item, and the packet freed.
  for (dsm_item_type *i = packet; ops && i; i = i->next) {
    uint8_t *data = nullptr;
    uint32_t size = 0;
    void *item = i->used ? ops->tx_alloc(&data, &size) : nullptr;
    if (i->used && (!item || size < i->used)) {
      if (item) ops->tx_send(item, 0);
      diagbuf_tx_shortage_count(0);
      break;
    }
    if (!item) continue;
    memcpy(data, i->data, i->used);
    ops->tx_send(item, i->used);
  }
  dsm_free_packet(&packet, __FILE_NAME__, __LINE__);
}

extern "C" void diagcomm_trace_event_sink_set(void (*sink)(uint32_t)) { g_trace_sink = sink; }

extern "C" void diagcomm_sio_set_rx_notify(void (*notify)(void)) {
  g_rx_notify = notify;
  // Input that came before anyone listened is not left waiting.
  if (notify && diagcomm_sio_rx_count() > 0) notify();
}

extern "C" void diagcomm_sio_rx_notify(void) {
  if (g_rx_notify) g_rx_notify();
}

extern "C" void diagcomm_sio_conn_changed(bool connected) {
  g_connected = connected;
  if (connected) {
    // The first host connection of the boot is marked in the software
    // trace (the sink the image sets: tracer_event_simple).
    if (!g_first_conn_traced) {
      g_first_conn_traced = true;
      if (void (*sink)(uint32_t) = g_trace_sink) sink(DIAGCOMM_TRACE_EVENT_FIRST_CONN);
    }
    if (host_open()) diag_tx_notify();
    return;
  }
  // A tool that comes back speaks HDLC first.
  diagbuf_hdlc_off_clear();
  if (diag_services_initialised()) osal_set_sigs(diag_tcb(), DIAG_COMM_DISCONNECT_SIG, nullptr);
}

extern "C" bool diagcomm_status(void) { return host_open() && g_connected; }
extern "C" bool diagcomm_connected(void) { return g_connected; }

extern "C" const uint8_t *diagcomm_sio_inbound_pkt(uint32_t *length) {
  *length = 0;
  if (!g_ops || g_current) return nullptr;
  const uint8_t *chunk = g_ops->rx_get(length);
  if (!chunk) {
    *length = 0;
    return nullptr;
  }
  if (*length == 0) ERR_FATAL(chunk, 0, 0);
  g_current = chunk;
  return chunk;
}

extern "C" void diagcomm_sio_inbound_complete(const uint8_t *chunk) {
  if (!chunk || chunk != g_current) return;
  g_current = nullptr;
  g_ops->rx_release(chunk);
}

extern "C" uint32_t diagcomm_sio_rx_count(void) { return g_ops ? g_ops->rx_count() : 0; }

extern "C" void diagcomm_sio_drop_inbound(void (*callback)(void)) {
  if (g_ops) {
    if (g_current) diagcomm_sio_inbound_complete(g_current);
    uint32_t length = 0;
    while (const uint8_t *chunk = g_ops->rx_get(&length)) g_ops->rx_release(chunk);
  }
  if (callback) callback();
}

extern "C" uint32_t diagcomm_flow_stats_get(uint32_t index) { return index < 2 ? g_flow_off[index] : 0; }

extern "C" void diagcomm_flow_stats_reset(void) {
  atomic_and_or(&g_flow_off[0], 0, 0);
  atomic_and_or(&g_flow_off[1], 0, 0);
}

extern "C" void diagcomm_flow_stats_count(uint32_t index) {
  if (index >= 2) return;
  // Stops at its maximum instead of wrapping to a small count.
  for (uint32_t old = atomic_load_word(&g_flow_off[index]); old != UINT32_MAX;
       old = atomic_load_word(&g_flow_off[index]))
    if (atomic_cas(&g_flow_off[index], old, old + 1)) break;
  uint8_t payload[36];
  memset(payload, 0, sizeof payload);
  const uint32_t words[] = {diagbuf_count_get(DIAGBUF_CNT_DROP_1), diagbuf_count_get(DIAGBUF_CNT_DROP_2),
                            diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), diagbuf_count_get(DIAGBUF_CNT_ALLOC_2),
                            g_flow_off[0], g_flow_off[1], 0};
  memcpy(payload, words, sizeof words);
  payload[28] = diag_drop_percentage();
  memcpy(payload + 29, kFlowStatsTail, sizeof kFlowStatsTail);
  diag_event_report_payload(kFlowStatsEvent, sizeof payload, payload);
}
