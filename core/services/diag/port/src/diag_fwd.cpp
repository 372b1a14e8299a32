// The forwarding queue toward the host. The service's data items arrive
// framed: the diagnostic buffer frames its packets straight into host
// items, and a frame may run on into the next item, so items go out in the
// order they came and whole. The modem's packets are moved to the framing
// queue, from which the diagnostic task hands them to the same framer
// between two packets of the service's own: one path, one order, no frame
// cut by another.
#include "diag_fwd.h"

#include "diag.h"
#include "diag_compress.h"
#include "diagbuf.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagdsm.h"
#include "err.h"
#include "osal.h"

namespace {

dsm_watermark_type g_fwd_wm, g_remote_wm;
queue_type g_fwd_q, g_remote_q;
vekt_mutex_t g_fwd_lock; // the forwarding lock: one pass at a time
bool g_ready;

diagcomm_io_conn_type &remote_data() { return diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SMD]; }
diagcomm_io_conn_type &host_data() { return diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SIO]; }

void levels(dsm_watermark_type *wm, queue_type *q, uint32_t bytes) {
  dsm_queue_init(wm, bytes, q);
  wm->low_mark = wm->high_mark = bytes;
}

// The forwarding task's work is the diagnostic task's here: the modem's
// datagrams wake it the same way.
void wake() {
  if (diag_services_initialised()) osal_set_sigs(diag_tcb(), DIAG_CTRL_MSG_SIG, nullptr);
}

} // namespace

extern "C" void diag_fwd_init(void) {
  if (!g_ready) {
    if (osal_init_crit_sect(&g_fwd_lock) != 0) ERR_FATAL(0, 0, 0);
    const uint32_t bytes = diagdsm_pool_bytes(DIAGDSM_REMOTE_DATA);
    levels(&g_fwd_wm, &g_fwd_q, bytes);
    levels(&g_remote_wm, &g_remote_q, bytes);
    g_ready = true;
  }
  remote_data().rx_wm = &g_fwd_wm;
  remote_data().tx_wm = &g_remote_wm;
}

extern "C" dsm_watermark_type *diag_fwd_queue(void) { return g_ready ? &g_fwd_wm : nullptr; }
extern "C" bool diag_fwd_queue_empty(void) { return !g_ready || dsm_is_wm_empty(&g_fwd_wm); }

extern "C" void diag_fwd_kick(void) {
  // A buffering mode's data reaches the host through the compressed
  // buffer's drain, which the diagnostic task runs.
  if (diag_buffering_mode_get() == DIAG_BUFFERING_STREAMING) wake();
  else diag_tx_notify();
}

extern "C" uint32_t diag_fwd_process(int32_t port) {
  if (port == -1) {
    // The host item being filled belongs to the diagnostic buffer.
    if (diag_task_is_current()) diagbuf_send_pending();
    return 0;
  }
  if (port != 0 || !g_ready) return 0;
  uint32_t count = 0;
  bool remote = false;
  osal_enter_crit_sect(&g_fwd_lock);
  while (dsm_item_type *pkt = dsm_dequeue(&g_fwd_wm, __FILE_NAME__, __LINE__)) {
    count++;
    if (pkt->pool == diagdsm_pool(DIAGDSM_REMOTE_DATA)) {
      dsm_enqueue(&g_remote_wm, &pkt, __FILE_NAME__, __LINE__);
      remote = true;
      continue;
    }
    // The host went: what it would have got is dropped.
    if (!host_data().open) dsm_free_packet(&pkt, __FILE_NAME__, __LINE__);
    else diagcomm_port_tx_packet(pkt);
  }
  osal_exit_crit_sect(&g_fwd_lock);
  if (remote) wake();
  return count;
}

extern "C" dsm_item_type *diag_fwd_remote_take(void) {
  return g_ready ? dsm_dequeue(&g_remote_wm, __FILE_NAME__, __LINE__) : nullptr;
}

extern "C" bool diag_fwd_remote_pending(void) { return g_ready && !dsm_is_wm_empty(&g_remote_wm); }

extern "C" void diag_fwd_remote_data_notify(void) { wake(); }
