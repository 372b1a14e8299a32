// The one physical stream under the multiplexer: received items queue in a
// watermark whose first item raises the task's receive signal; frames go to
// the stream item by item while the host's DTR is up.
#include <stdlib.h>

#include "memheap.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "f3_msg.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;
constexpr sio_ioctl_cmd kUartReadLineState = 0x31u;

struct phys_port {
  dsm_watermark_type tx_wm;
  queue_type tx_q;
  dsm_watermark_type rx_wm;
  queue_type rx_q;
  sio_stream_id stream;
  uint8_t dtr;
};
// Null means the port is not set up. The entry points test for that first, and ds_mux_phys_deinit
// puts it back to null so that a later init starts afresh.
phys_port *phys;

void rx_non_empty(dsm_watermark_type *, void *) { ds_mux_set_sig(DS_MUX_SIG_PHYS_RX); }

void init_wm(dsm_watermark_type *wm, queue_type *q) {
  dsm_queue_init(wm, 0x7fffffff, q);
  dsm_set_low_wm(wm, 175000);
  dsm_set_hi_wm(wm, 350000);
  dsm_set_dne(wm, 400000);
}

// Needs phys set and its stream open. The local starts at 0, so a read that writes nothing counts
// as DTR down.
uint8_t read_dtr() {
  uint8_t dtr = 0;
  sio_ioctl_param p{};
  p.state = &dtr;
  sio_ioctl(phys->stream, SIO_CTL_READ_DTR, &p);
  return dtr;
}

void ds_mux_phys_dtr_changed(void) {
  vekt_mutex_guard lock(ds_mux_crit());
  if (phys == nullptr) return;
  // The callback carries no level, so the line is read here; both flow bits then follow it
  // together on each DLCI.
  phys->dtr = read_dtr();
  for (uint8_t d = 0; d < DS_MUX_DLCI_COUNT; ++d) {
    if (phys->dtr) ds_mux_enable_flow_mask(d, DS_MUX_FLOW_DTR | DS_MUX_FLOW_MSC_FC);
    else ds_mux_disable_flow_mask(d, DS_MUX_FLOW_DTR | DS_MUX_FLOW_MSC_FC);
  }
}

}  // namespace

bool ds_mux_phys_init() {
  if (phys) return true;
  phys = static_cast<phys_port *>(sys_calloc(1, sizeof(phys_port)));
  if (phys == nullptr) return false;
  init_wm(&phys->tx_wm, &phys->tx_q);
  init_wm(&phys->rx_wm, &phys->rx_q);
  phys->rx_wm.on_non_empty = rx_non_empty;
  phys->stream = SIO_NO_STREAM_ID;
  // The handler goes in before the enable, because ds_mux_enable_sig logs an error for a signal
  // that still has the default one.
  ds_mux_set_sig_handler(DS_MUX_SIG_PHYS_RX, ds_mux_io_rx_sig_hdlr, nullptr);
  ds_mux_enable_sig(DS_MUX_SIG_PHYS_RX);
  return true;
}

int ds_mux_phys_open(sio_stream_id stream) {
  {
    vekt_mutex_guard lock(ds_mux_crit());
    if (phys == nullptr || stream == SIO_NO_STREAM_ID) return 1;
    phys->stream = stream;
    sio_ioctl_param p{};
    // The watch is set before the first read, so a change between the two still brings a callback
    // instead of leaving a stale level.
    p.callback = ds_mux_phys_dtr_changed;
    sio_ioctl(stream, SIO_CTL_WATCH_DTR, &p);
    phys->dtr = read_dtr();
  }
  ds_mux_update_phy_port_open_status(0);
  return 0;
}

int ds_mux_phys_transmit(dsm_item_type *chain) {
  if (phys == nullptr || phys->stream == SIO_NO_STREAM_ID) return 1;
  if (phys->dtr == 0) {
    sio_ioctl_param p{};
    p.state = &phys->dtr;
    sio_ioctl(phys->stream, kUartReadLineState, &p);
    if (phys->dtr == 0) return 1;
  }
  while (chain) {
    dsm_item_type *item = chain;
    // The rest of the chain is saved and the item unlinked before the stream gets it, so each call
    // passes a single item and the loop does not touch one already handed over.
    chain = chain->next;
    item->next = nullptr;
    sio_transmit(phys->stream, item);
  }
  return 0;
}

extern "C" void ds_mux_update_phys_rx_wmk(dsm_item_type *item) {
  dsm_watermark_type *wm = ds_mux_phy_get_rx_wmk();
  if (wm == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_update_phys_rx_wmk, Phys RX WMK Ptr is NULL");
    // The item belongs to this function from the call on, so with no watermark to take it, it is
    // freed here.
    dsm_free_packet(&item, kFile, __LINE__);
    return;
  }
  dsm_enqueue(wm, &item, kFile, __LINE__);
}

dsm_watermark_type *ds_mux_phy_get_rx_wmk() {
  vekt_mutex_guard lock(ds_mux_crit());
  return phys ? &phys->rx_wm : nullptr;
}

void ds_mux_phys_deinit() {
  if (phys == nullptr) return;
  // The watch ends before the record is freed, since the DTR callback works on phys.
  if (phys->stream != SIO_NO_STREAM_ID) sio_ioctl(phys->stream, SIO_CTL_UNWATCH_DTR, nullptr);
  dsm_empty_queue(&phys->rx_wm, kFile, __LINE__);
  ds_mux_set_sig_handler(DS_MUX_SIG_PHYS_RX, nullptr, nullptr);
  ds_mux_disable_sig(DS_MUX_SIG_PHYS_RX);
  ds_mux_clr_sig(DS_MUX_SIG_PHYS_RX);
  dsm_queue_destroy(&phys->tx_wm, kFile, __LINE__);
  dsm_queue_destroy(&phys->rx_wm, kFile, __LINE__);
  sys_free(phys);
  phys = nullptr;
}
