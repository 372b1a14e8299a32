// The USB application API (zubo_usb): the application's serial channel on
// port 0x0204, its transmit watermark, the received packets it has not
// read yet, and its two callbacks. All state is touched under the USB
// giant mutex; the application's callbacks run on its callback thread, so
// they never run under it.
#include "zubo_usb.h"

#include <string.h>

#include <deque>

#include "dsm_packet.h"
#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "queue.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

#define ZUSB_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr sio_port_id kPort = 0x0204;
constexpr sio_stream_id kStream = 1;
constexpr uint32_t kRxCallbackType = 0x43, kDisconnectCallbackType = 0x44;
constexpr uint32_t kCallbackTag = 0xDEADCAFEu;
constexpr uint32_t kTxPackets = 16;

void zubo_lo_wm_cb(dsm_watermark_type *, void *) { ZUSB_LOG("%s, low_WM_hit"); }
void zubo_hi_wm_cb(dsm_watermark_type *, void *) { ZUSB_LOG("%s, hi_WM_hit"); }
void hsu_al_zubo_app_rx_cb_func(dsm_item_type **chain);
void hsu_al_zubo_dtr_event_cb(void);

struct channel {
  uint8_t opened = 0;
  const void *owner = nullptr;  // the module that opened it
  sio_open_type open{};
  dsm_watermark_type tx_wm{};
  queue_type tx_q{};
  dsm_item_type *current = nullptr;
  std::deque<dsm_item_type *> rx;
  uint32_t rx_bytes = 0;  // held for the application, current included
  bool rx_held_off = false;
  zubo_callback_fn rx_cb = nullptr, disconnect_cb = nullptr;
  uint8_t dtr = 0;
};
channel g;

void free_received() {
  if (g.current) dsm_free_packet(&g.current, __FILE_NAME__, __LINE__);
  for (dsm_item_type *c : g.rx)
    if (c) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
  g.rx.clear();
  g.rx_bytes = 0;
}

// An application that reads slower than the host sends: past the limit the
// host is held off (its data wait behind the endpoint's NAK), and let on
// again once half of it is read.
void rx_flow(bool on) {
  if (g.rx_held_off == !on) return;
  g.rx_held_off = !on;
  hsu_al_ser_ioctl(kStream, kPort, on ? SIO_CTL_RX_FLOW_ON : SIO_CTL_RX_FLOW_OFF, nullptr);
}

void next_packet() {
  if (g.current) {
    g.rx_bytes -= dsm_length_packet(g.current);
    dsm_free_packet(&g.current, __FILE_NAME__, __LINE__);
  }
  if (!g.rx.empty()) {
    g.current = g.rx.front();
    g.rx.pop_front();
  }
  if (g.rx_bytes <= ZUBO_USB_RX_LIMIT / 2) rx_flow(true);
}

void hsu_al_zubo_app_rx_cb_func(dsm_item_type **chain) {
  if (!chain || !*chain) {
    ZUSB_LOG("%s, received NULL DSM");
    return;
  }
  zubo_callback_fn cb = nullptr;
  {
    hsu_giant_guard hold;
    if (!g.rx_cb || !g.opened) {
      ZUSB_LOG("%s, zubo_app_cb_func not registered, dropping the DSM");
      dsm_free_packet(chain, __FILE_NAME__, __LINE__);
      return;
    }
    dsm_item_type *c = *chain;
    *chain = nullptr;
    g.rx_bytes += dsm_length_packet(c);
    if (!g.current)
      g.current = c;
    else
      g.rx.push_back(c);
    if (g.rx_bytes >= ZUBO_USB_RX_LIMIT) rx_flow(false);
    cb = g.rx_cb;
  }
  // Only queues the notification to the application's callback thread.
  cb(0, 0, 0, 0, 0, 0, 0, 0);
}

void hsu_al_zubo_dtr_event_cb(void) {
  uint8_t dtr = 0;
  sio_ioctl_param p{};
  p.state = &dtr;
  hsu_al_ser_ioctl(kStream, kPort, SIO_CTL_READ_DTR, &p);
  zubo_callback_fn cb = nullptr;
  {
    hsu_giant_guard hold;
    g.dtr = dtr;
    if (dtr) return;
    ZUSB_LOG("%s, disconnect event");
    free_received();
    rx_flow(true);
    cb = g.disconnect_cb;
  }
  if (cb) cb(0, 0, 0, 0, 0, 0, 0, 0);
}

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" int32_t zubo_USB_Open(void) {
  {
    hsu_giant_guard hold;
    if (g.opened || g.open.port_id == kPort) {
      ZUSB_LOG("%s, ser3_channel_already_open");
      return ZUBO_USB_ERR_OPEN;
    }
    g.dtr = 0;
    if (!g.tx_wm.queue) dsm_queue_init(&g.tx_wm, ZUBO_USB_TX_LIMIT, &g.tx_q);
    dsm_set_low_wm(&g.tx_wm, ZUBO_USB_TX_LOW);
    dsm_set_hi_wm(&g.tx_wm, ZUBO_USB_TX_HIGH);
    dsm_set_dne(&g.tx_wm, ZUBO_USB_TX_LIMIT);
    dsm_set_dne_q_cnt(&g.tx_wm, kTxPackets);
    g.tx_wm.on_low = zubo_lo_wm_cb;
    g.tx_wm.on_high = zubo_hi_wm_cb;
    g.open = sio_open_type{};
    g.open.stream_id = kStream;
    g.open.port_id = kPort;
    g.open.tx_queue = &g.tx_wm;
    g.open.rx_func_ptr = hsu_al_zubo_app_rx_cb_func;
    sio_open_type o = g.open;  // the layer may write the record it is given
    if (hsu_al_ser_open(&o) != HSU_AL_SER_OPENED) {
      ZUSB_LOG("%s, ser open failed");
      g.open = sio_open_type{};
      return ZUBO_USB_ERROR;
    }
    g.rx.clear();
    g.opened = 1;
    g.owner = zubo_handles::caller_module();
  }
  sio_ioctl_param p{};
  p.callback = hsu_al_zubo_dtr_event_cb;
  hsu_al_ser_ioctl(kStream, kPort, SIO_CTL_WATCH_DTR, &p);
  return ZUBO_USB_OK;
}

extern "C" int32_t zubo_USB_Ioctl(uint8_t command, zubo_usb_app_cb callback) {
  hsu_giant_guard hold;
  if (!g.opened) {
    ZUSB_LOG("%s, User called ioctl without opening the channel");
    return ZUBO_USB_ERR_NOT_OPEN;
  }
  if (command == ZUBO_USB_IOCTL_RX_CB) {
    g.rx_cb = callback;
  } else if (command == ZUBO_USB_IOCTL_DISCONNECT_CB) {
    g.disconnect_cb = callback;
  } else {
    return ZUBO_USB_ERR_IOCTL;
  }
  return ZUBO_USB_OK;
}

extern "C" int32_t zubo_USB_Read(uint8_t **buffer_ptr, uint16_t size) {
  hsu_giant_guard hold;
  if (!g.opened) {
    ZUSB_LOG("%s, User called read without opening the channel");
    return ZUBO_USB_ERR_NOT_OPEN;
  }
  if (!g.current) {
    ZUSB_LOG("%s, no_data");
    return ZUBO_USB_ERR_NO_DATA;
  }
  // The buffer pointer and the buffer must be the application's; a packet
  // larger than the room is refused and stays current, so nothing is cut.
  uint32_t dst = 0;
  const uint32_t len = dsm_length_packet(g.current);
  if (!buffer_ptr || !zubo_handles::in_app_memory(word(buffer_ptr), 4)) return ZUBO_USB_ERROR;
  memcpy(&dst, buffer_ptr, 4);
  if (!dst || len > size || !zubo_handles::in_app_memory(dst, size)) {
    ZUSB_LOG("%s, unable to send data to user %d bytes", (int)len);
    return ZUBO_USB_ERROR;
  }
  // Every item of the packet: a read of 2048 bytes comes in two.
  uint8_t chunk[512];
  int32_t rc = ZUBO_USB_OK;
  for (uint32_t off = 0; off < len;) {
    const uint16_t n = dsm_extract(g.current, (uint16_t)off, chunk, sizeof chunk);
    if (!n || vekt_user_copy(ptr(dst + off), n, chunk, n) != 0) {
      ZUSB_LOG("%s, unable to send data to user %d bytes", (int)len);
      rc = ZUBO_USB_ERROR;
      break;
    }
    off += n;
  }
  next_packet();
  return rc;
}

extern "C" int32_t zubo_USB_Write(const uint8_t *buffer, uint16_t size) {
  dsm_item_type *item = nullptr;
  {
    hsu_giant_guard hold;
    if (!g.opened) {
      ZUSB_LOG("%s, User called write without opening the channel");
      return ZUBO_USB_ERR_NOT_OPEN;
    }
    if (!buffer || !size) return ZUBO_USB_ERROR;
    // A host that does not read: the queue's limit holds the application
    // back (it writes again later) rather than dropping what it wrote.
    if (dsm_queue_cnt(&g.tx_wm) + size > ZUBO_USB_TX_LIMIT ||
        (g.tx_wm.queue && (uint32_t)queue_cnt(g.tx_wm.queue) >= kTxPackets))
      return ZUBO_USB_ERR_NO_BUFFER;
    dsm_pool_id pool = hsu_al_ser_pool();
    item = pool ? dsm_new_buffer(pool, __FILE_NAME__, __LINE__) : nullptr;
    if (!item || item->size < size) {
      if (item) dsm_free_buffer(item, __FILE_NAME__, __LINE__);
      return ZUBO_USB_ERR_NO_BUFFER;
    }
    // Only the application's own memory is copied from.
    if (!zubo_handles::in_app_memory(word(buffer), size)) {
      ZUSB_LOG("%s, unable to copy data from user %d bytes", (int)size);
      dsm_free_buffer(item, __FILE_NAME__, __LINE__);
      return ZUBO_USB_ERROR;
    }
    memcpy(item->data, buffer, size);
    item->used = size;
  }
  hsu_al_ser_transmit(kStream, kPort, item);
  return ZUBO_USB_OK;
}

extern "C" int32_t zubo_usb_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (id != ZUBO_USB_OPEN) {
    // The channel is the opener's: another application neither reads its
    // data nor writes in its name.
    hsu_giant_guard hold;
    if (g.opened && g.owner != zubo_handles::caller_module()) return ZUBO_USB_ERROR;
  }
  switch (id) {
  case ZUBO_USB_OPEN: return zubo_USB_Open();
  case ZUBO_USB_READ: return zubo_USB_Read(static_cast<uint8_t **>(ptr(a1)), (uint16_t)a2);
  case ZUBO_USB_WRITE: return zubo_USB_Write(static_cast<const uint8_t *>(ptr(a1)), (uint16_t)a2);
  case ZUBO_USB_IOCTL: {
    const uint8_t command = (uint8_t)a1;
    zubo_callback_fn cb = nullptr;
    if (command == ZUBO_USB_IOCTL_RX_CB || command == ZUBO_USB_IOCTL_DISCONNECT_CB) {
      const uint32_t type = command == ZUBO_USB_IOCTL_RX_CB ? kRxCallbackType : kDisconnectCallbackType;
      if (zubo_callback_create(type, kCallbackTag, 0, ptr(a2), ptr(w0), &cb, nullptr) != 0 || !cb)
        return ZUBO_USB_ERROR;
    }
    return zubo_USB_Ioctl(command, cb);
  }
  default: return ZUBO_USB_ERROR;
  }
}

extern "C" void zubo_usb_module_stopped(const void *module) {
  hsu_giant_guard hold;
  if (!g.opened || module != g.owner) return;
  g.rx_cb = g.disconnect_cb = nullptr;
  free_received();
  rx_flow(true);
}

extern "C" uint32_t zubo_usb_queued(void) {
  hsu_giant_guard hold;
  return (g.current ? 1u : 0u) + (uint32_t)g.rx.size();
}

extern "C" void zubo_usb_reset(void) {
  bool was_open = false;
  {
    hsu_giant_guard hold;
    was_open = g.opened;
    g.opened = 0;
    free_received();
  }
  if (was_open) hsu_al_ser_close(kStream, kPort, nullptr);
  hsu_giant_guard hold;
  // The port's close may still be aborting transfers that read the queue:
  // it is only emptied then. Once the port was closed before, the queue and
  // its lock go (they are this boot's kernel objects) and the next open
  // makes them again.
  if (g.tx_wm.queue) {
    if (was_open) dsm_empty_queue(&g.tx_wm, __FILE_NAME__, __LINE__);
    else dsm_queue_destroy(&g.tx_wm, __FILE_NAME__, __LINE__);
  }
  g.open = sio_open_type{};
  g.owner = nullptr;
  g.rx_cb = g.disconnect_cb = nullptr;
  g.rx_held_off = false;
  g.dtr = 0;
}
