// The nimb USB serial API: a handle per open with its stream, its transmit
// watermark queue and the queue of packets received, read across packet
// boundaries without waiting. Nothing a caller hands over is dropped
// below it: a write takes only what the watermark has room for, and a
// reader that falls behind holds the host off.
#include "memheap.h"
#include "nimb_usb.h"

#include <stdlib.h>
#include <string.h>

#include "dsm_packet.h"
#include "hsu_al_ser.h"
#include "dsm_queue.h"
#include "nimb_app_internal.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "queue.h"
#include "tx_api.h"

struct nimb_usb_record {
  uint16_t device;
  uint32_t flags;
  dsm_watermark_type *tx_wm;
  queue_type *tx_q;
  dsm_watermark_type *rx_wm; /* the received packets, a locked queue */
  queue_type *rx_q;
  dsm_item_type *reading;
  uint16_t offset;
  sio_open_type open;
  nimb_usb_cb callback;
  void *user;
  uint32_t last_rx;
  uint32_t last_tx;
  bool rx_held_off; /* the host held off until the reader catches up */
};

namespace {

constexpr sio_port_id kPorts[NIMB_USB_DEVICES] = {0x201, 0x21B, 0x202, 0x203, 0x204, 0x20F, 0x214, 0x215};

nimbList_record *g_handles;
nimb_usb_record *g_saved[NIMB_USB_DEVICES];

int32_t by_device(uintptr_t key, uintptr_t item) {
  return static_cast<int32_t>(reinterpret_cast<nimb_usb_record *>(key)->device) -
         static_cast<int32_t>(reinterpret_cast<nimb_usb_record *>(item)->device);
}
nimbList_callbacks g_callbacks = {.compare = nullptr, .free = nullptr};

bool known(nimb_usb_record *h) {
  if (!h || h == NIMB_USB_HANDLE_INVALID || !g_handles) return false;
  nimbList_lock(g_handles);
  bool found = false;
  for (nimbList_node *n = g_handles->head; n && !found; n = n->next) found = n->item == reinterpret_cast<uintptr_t>(h);
  nimbList_unlock(g_handles);
  return found;
}

nimb_usb_record *of_device(uint32_t device) {
  if (!g_handles) return nullptr;
  nimbList_lock(g_handles);
  nimb_usb_record *found = nullptr;
  for (nimbList_node *n = g_handles->head; n; n = n->next) {
    auto *h = reinterpret_cast<nimb_usb_record *>(n->item);
    if (h->device == device) found = h;
  }
  nimbList_unlock(g_handles);
  return found;
}

void list_remove(nimb_usb_record *h) {
  if (!g_handles) return;
  nimbList_lock(g_handles);
  int32_t i = 0, at = -1;
  for (nimbList_node *n = g_handles->head; n; n = n->next, i++)
    if (n->item == reinterpret_cast<uintptr_t>(h)) at = i;
  if (at >= 0) nimbList_removeAt(g_handles, at);
  nimbList_unlock(g_handles);
  nimbList_destroyIfEmpty(&g_handles);
}

// Ordered by device number.
bool list_add(nimb_usb_record *h) {
  if (!g_handles && !(g_handles = nimbList_create(0, &g_callbacks))) return false;
  nimbList_lock(g_handles);
  int32_t i = 0;
  for (nimbList_node *n = g_handles->head; n; n = n->next, i++)
    if (by_device(reinterpret_cast<uintptr_t>(h), n->item) < 0) break;
  bool ok = nimbList_insertAt(g_handles, reinterpret_cast<uintptr_t>(h), i) >= 0;
  nimbList_unlock(g_handles);
  return ok;
}

void on_low(dsm_watermark_type *, void *) { nimb_app_log(5, "low_WM_hit"); }
void on_high(dsm_watermark_type *, void *) { nimb_app_log(5, "hi_WM_hit"); }

// USB context, per packet. The handle is used with the list locked,
// callback included: a close on another thread takes the list before it
// frees the handle and its queues, so it waits until the packet is queued
// and told, and a closed handle hears of no packet.
void receive(uint32_t device, dsm_item_type **chain) {
  if (!chain || !*chain) {
    nimb_app_log(2, "received NULL DSM");
    return;
  }
  nimbList_record *list = g_handles;
  if (list) nimbList_lock(list);
  nimb_usb_record *h = nullptr;
  for (nimbList_node *n = list ? list->head : nullptr; n; n = n->next) {
    auto *item = reinterpret_cast<nimb_usb_record *>(n->item);
    if (item->device == device) h = item;
  }
  if (!h) {
    if (list) nimbList_unlock(list);
    nimb_app_log(2, "invalid nimb usb handle, dropping the DSM");
    dsm_free_packet(chain, __FILE_NAME__, __LINE__);
    return;
  }
  h->last_rx = dsm_length_packet(*chain);
  dsm_enqueue(h->rx_wm, chain, __FILE_NAME__, __LINE__);
  // A reader that falls behind: the host's data wait behind the endpoint
  // rather than filling the pool the whole firmware receives into.
  if (dsm_queue_cnt(h->rx_wm) >= NIMB_USB_RX_LIMIT) {
    h->rx_held_off = true;
    hsu_al_ser_ioctl(static_cast<sio_stream_id>(h->open.stream_id), kPorts[device], SIO_CTL_RX_FLOW_OFF, nullptr);
  }
  uint32_t size = h->last_rx;
  if (h->callback) h->callback(h, NIMB_USB_EVENT_RX, 4, &size, h->user);
  nimbList_unlock(list);
}

template <uint32_t D>
void receive_on(dsm_item_type **chain) {
  receive(D, chain);
}
constexpr sio_rx_func_ptr kReceive[NIMB_USB_DEVICES] = {receive_on<0>, receive_on<1>, receive_on<2>, receive_on<3>,
                                                        receive_on<4>, receive_on<5>, receive_on<6>, receive_on<7>};

void free_queues(nimb_usb_record *h) {
  if (h->reading) dsm_free_packet(&h->reading, __FILE_NAME__, __LINE__);
  if (h->rx_wm) {
    dsm_empty_queue(h->rx_wm, __FILE_NAME__, __LINE__);
    dsm_queue_destroy(h->rx_wm, __FILE_NAME__, __LINE__);
    sys_free(h->rx_wm);
    sys_free(h->rx_q);
  }
  if (h->tx_wm) {
    dsm_empty_queue(h->tx_wm, __FILE_NAME__, __LINE__);
    dsm_queue_destroy(h->tx_wm, __FILE_NAME__, __LINE__);
    sys_free(h->tx_wm);
    sys_free(h->tx_q);
  }
  h->rx_wm = h->tx_wm = nullptr;
}

bool make_queue(dsm_watermark_type **wm, queue_type **q, uint32_t limit) {
  *wm = static_cast<dsm_watermark_type *>(sys_calloc(1, sizeof(dsm_watermark_type)));
  *q = static_cast<queue_type *>(sys_calloc(1, sizeof(queue_type)));
  if (!*wm || !*q) {
    sys_free(*wm);
    sys_free(*q);
    *wm = nullptr;
    *q = nullptr;
    return false;
  }
  dsm_queue_init(*wm, limit, *q);
  return true;
}

}  // namespace

extern "C" sio_port_id nimb_usb_port_of(uint32_t device) { return device < NIMB_USB_DEVICES ? kPorts[device] : 0; }

extern "C" nimb_usb_handle nimb_usb_open(const char *path, uint32_t flags, ...) {
  if (!path || (strncmp(path, "/dev/USB", 8) != 0 && strncmp(path, "/dev/usb", 8) != 0)) return NIMB_USB_HANDLE_INVALID;
  char *end = nullptr;
  const unsigned long n = strtoul(path + 8, &end, 10);
  if (end == path + 8 || n >= NIMB_USB_DEVICES) return NIMB_USB_HANDLE_INVALID;
  const auto device = static_cast<uint16_t>(n);
  nimb_usb_record *first = of_device(device);
  auto *h = static_cast<nimb_usb_record *>(nimb_os_calloc(1, sizeof(nimb_usb_record)));
  if (!h) return NIMB_USB_HANDLE_INVALID;
  h->device = device;
  if (first) {
    if (first->flags != NIMB_USB_SHAREABLE || g_saved[device]) {
      nimb_os_free(h);
      return NIMB_USB_HANDLE_INVALID;
    }
    // The copy shares the stream and the queues; it has no callback.
    memcpy(h, first, sizeof *h);
    h->flags = flags;
    h->callback = nullptr;
    h->user = nullptr;
    list_remove(first);
    g_saved[device] = first;
    if (!list_add(h)) {
      g_saved[device] = nullptr;
      list_add(first);
      nimb_os_free(h);
      return NIMB_USB_HANDLE_INVALID;
    }
    return h;
  }
  h->flags = flags;
  // The handle is listed, with its receive queue, before the stream opens:
  // the host may send at once, and the receive entry finds the handle by
  // its device, so those first packets are neither dropped for want of a
  // handle nor queued on a queue not made yet.
  bool listed = false;
  bool ok = make_queue(&h->rx_wm, &h->rx_q, 0xFFFFFFFFu) && make_queue(&h->tx_wm, &h->tx_q, NIMB_USB_TX_DNE);
  if (ok) {
    h->tx_wm->on_low = on_low;
    h->tx_wm->on_high = on_high;
    h->open.stream_type = SIO_DIR_BOTH;
    h->open.stream_mode = SIO_MODE_PLAIN;
    h->open.tx_queue = h->tx_wm;
    h->open.port_id = kPorts[device];
    h->open.rx_func_ptr = kReceive[device];
    ok = listed = list_add(h);
  }
  if (ok) ok = hsu_al_ser_open(&h->open) == HSU_AL_SER_OPENED;
  if (!ok) {
    if (listed) list_remove(h);
    free_queues(h);
    nimb_os_free(h);
    return NIMB_USB_HANDLE_INVALID;
  }
  return h;
}

extern "C" int32_t nimb_usb_close(nimb_usb_handle h) {
  if (!known(h)) return -1;
  nimb_usb_record *saved = g_saved[h->device];
  list_remove(h);
  if (saved) {
    // The packet being read and the queues are the shared handle's.
    saved->reading = h->reading;
    saved->offset = h->offset;
    saved->rx_held_off = h->rx_held_off;
    list_add(saved);
    g_saved[h->device] = nullptr;
    nimb_os_free(h);
    return 0;
  }
  hsu_al_ser_close(static_cast<sio_stream_id>(h->open.stream_id), kPorts[h->device], nullptr);
  free_queues(h);
  nimb_os_free(h);
  return 0;
}

extern "C" int32_t nimb_usb_read(nimb_usb_handle h, void *buffer, uint32_t size) {
  if (!known(h) || !buffer) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < size) {
    if (!h->reading) {
      h->reading = dsm_dequeue(h->rx_wm, __FILE_NAME__, __LINE__);
      h->offset = 0;
      if (!h->reading) break;
    }
    const uint32_t want = size - done > 0xFFFFu ? 0xFFFFu : size - done;
    const uint16_t got = dsm_extract(h->reading, h->offset, out + done, static_cast<uint16_t>(want));
    done += got;
    h->offset = static_cast<uint16_t>(h->offset + got);
    if (h->offset >= dsm_length_packet(h->reading)) dsm_free_packet(&h->reading, __FILE_NAME__, __LINE__);
    if (got == 0 && h->reading) break;
  }
  if (h->rx_held_off && dsm_queue_cnt(h->rx_wm) <= NIMB_USB_RX_LIMIT / 2) {
    h->rx_held_off = false;
    hsu_al_ser_ioctl(static_cast<sio_stream_id>(h->open.stream_id), kPorts[h->device], SIO_CTL_RX_FLOW_ON, nullptr);
  }
  return static_cast<int32_t>(done);
}

// The answer is what the USB layer took, and the layer keeps all it takes:
// with no host on the line (DTR low) it would drop a write, and past the
// watermark's limit it would drop the chain, so neither is handed over.
// The caller writes the rest again later.
extern "C" int32_t nimb_usb_write(nimb_usb_handle h, const void *buffer, uint32_t length) {
  if (!known(h) || !buffer) return -1;
  if (length == 0) return 0;
  const auto stream = static_cast<sio_stream_id>(h->open.stream_id);
  const sio_port_id port = kPorts[h->device];
  uint8_t dtr = 0;
  sio_ioctl_param line{};
  line.state = &dtr;
  hsu_al_ser_ioctl(stream, port, SIO_CTL_READ_DTR, &line);
  const auto *in = static_cast<const uint8_t *>(buffer);
  uint32_t done = 0;
  const dsm_pool_id pool = hsu_al_ser_pool();
  while (dtr && done < length && pool) {
    // Only this writer adds to the queue; the layer only takes from it.
    const uint32_t queued = dsm_queue_cnt(h->tx_wm);
    const uint32_t room = queued < NIMB_USB_TX_DNE ? NIMB_USB_TX_DNE - queued : 0;
    if (room == 0) break;
    dsm_item_type *item = dsm_new_buffer(pool, __FILE_NAME__, __LINE__);
    // No item for the next piece: what was handed over is the answer.
    if (!item) break;
    uint32_t n = length - done < item->size ? length - done : item->size;
    if (n > room) n = room;
    memcpy(item->data, in + done, n);
    item->used = static_cast<uint16_t>(n);
    hsu_al_ser_transmit(stream, port, item);
    done += n;
  }
  h->last_tx = done;
  uint32_t count = done;
  if (done && h->callback) h->callback(h, NIMB_USB_EVENT_TX_DONE, 4, &count, h->user);
  return static_cast<int32_t>(done);
}

extern "C" int32_t nimb_usb_ioctl(nimb_usb_handle h, uint32_t request, uintptr_t arg) {
  if (!known(h)) return -1;
  auto *pair = reinterpret_cast<uintptr_t *>(arg);
  switch (request) {
  case 0:
    if (!pair) return -1;
    h->callback = reinterpret_cast<nimb_usb_cb>(pair[0]);
    h->user = reinterpret_cast<void *>(pair[1]);
    return 0;
  case 1:
    if (!pair) return -1;
    pair[0] = reinterpret_cast<uintptr_t>(h->callback);
    pair[1] = reinterpret_cast<uintptr_t>(h->user);
    return 0;
  case 2: h->callback = reinterpret_cast<nimb_usb_cb>(arg); return 0;
  case 3:
    if (!pair) return -1;
    *pair = reinterpret_cast<uintptr_t>(h->callback);
    return 0;
  case 4: h->user = reinterpret_cast<void *>(arg); return 0;
  case 5:
    if (!pair) return -1;
    *pair = reinterpret_cast<uintptr_t>(h->user);
    return 0;
  case 6:
    if (!pair) return -1;
    *pair = reinterpret_cast<uintptr_t>(&h->open);
    return 0;
  default: return -1;
  }
}
