// The virtual serial device driver: five SIO ports whose far side is the
// module's AT stack, the ioctls a device remembers until it is linked to a
// physical port and replays then, and the UART's configured bit rate.
#include "memheap.h"
#include "m2m_vsd.h"

#include <stdlib.h>
#include <string.h>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "hsu_al_ser.h"
#include "rdm.h"
#include "sio_internal.h"
#include "siors232_mdd.h"
#include "tx_api.h"

namespace {

// The locks nest in one order, port_lock, then rx_lock, then tx_lock. The port lock covers open,
// linked, context and the remembered ioctls, and the other two cover their own half, so data can
// flow while an ioctl is being carried out. A new path that takes them in another order can
// deadlock with open or close.
struct vsd_device {
  TX_MUTEX port_lock, rx_lock, tx_lock;
  bool locks;
  bool open;
  uint8_t index;
  // 0 means not linked, which is why a link to port 0 is refused.
  sio_port_id linked;
  uint32_t context;
  // One bit per command, bit c % 8 of byte c / 8: command 0x31 (49) is bit 1 of byte 6, and
  // command 80 is bit 0 of byte 10, the last byte.
  uint8_t *pending; /* M2M_VSD_IOCTL_PENDING_BYTES, or none */
  // The callback's address as a 32-bit word, shared by both forms of the DTR watch, so turning one
  // form into the other at the link needs no copying.
  uint32_t dtr_param;
  uint8_t flow[2];
  // Starts as the rate given at open, is overwritten by a remembered rate command, and again by
  // the configured rate when the link is to a UART.
  uint32_t bitrate;
  uint32_t usb_param;
  // receive side: towards the SIO client
  bool rx_open;
  // Used only when the client gave no receive callback.
  dsm_watermark_type *rx_queue;
  sio_rx_func_ptr rx_cb;
  dsm_pool_id rx_pool;
  sio_stream_mode mode;
  // transmit side: from the SIO client
  bool tx_open;
  dsm_watermark_type *tx_queue;
  // The packet the AT stack is part-way through reading. It has already left tx_queue, so reset_tx
  // must free it separately.
  dsm_item_type *partial;
  // Cleared by reset_tx, so the AT stack has to register again after every open.
  m2m_vsd_tx_cb tx_notify;
};

vsd_device g_dev[M2M_VSD_DEV_COUNT];
uint8_t (*g_variant_source)(void);
const m2m_vsd_bridge_ops *g_bridge;
m2m_vsd_bridge_value_fn g_bridge_value;

// The diagnostic mode's pool: items of 2048 bytes, the driver's own.
constexpr uint32_t kDiagItems = 8;
alignas(8) uint8_t g_diag_memory[kDiagItems * (M2M_VSD_DIAG_ITEM_SIZE + DSM_ITEM_HEADER_BYTES + 64)];
dsm_pool_type g_diag_pool;
// Set only once dsm_init_pool reports success. After a failure it stays false, and the next open
// in that mode tries again.
bool g_diag_pool_made;
ULONG g_run = ~0ul;

// One table serves all five ports, so each slot finds its device from the port id and not from the
// stream id.
constexpr sio_port_driver_fns kDriver = {
    .open = m2m_vsd_open,
    .close = m2m_vsd_close,
    .ioctl = m2m_vsd_ioctl,
    .transmit = m2m_vsd_transmit,
    .flush_tx = m2m_vsd_flush_tx,
    .disable_device = m2m_vsd_disable_device,
    .control_open = nullptr,
    .control_close = nullptr,
    .control_ioctl = nullptr,
    .control_transmit = nullptr,
};

// Releases the mutex on every way out of the scope, early returns included. Several guards in one
// scope are released in reverse order of declaration.
struct guard {
  TX_MUTEX *m;
  explicit guard(TX_MUTEX *mutex) : m(mutex) { tx_mutex_get(m, TX_WAIT_FOREVER); }
  ~guard() { tx_mutex_put(m); }
};

// Null for a port of another major number or a minor beyond the last device: 0x1C03 gives device
// 3, while 0x1C05 and 0x1D00 give none.
vsd_device *device_of_port(sio_port_id port) {
  if (SIO_PORT_MAJOR(port) != M2M_VSD_MAJOR || SIO_PORT_MINOR(port) >= M2M_VSD_DEV_COUNT) return nullptr;
  return &g_dev[SIO_PORT_MINOR(port)];
}
vsd_device *device_of(uint32_t index) { return index < M2M_VSD_DEV_COUNT ? &g_dev[index] : nullptr; }

bool is_uart(sio_port_id p) { return p == SIO_PORT_UART1 || p == SIO_PORT_UART2; }
bool is_usb(sio_port_id p) { return p == SIO_PORT_USB_MODEM || p == SIO_PORT_USB_MODEM2; }

// The items that received data will be copied into, chosen by stream mode. Null makes the open of
// a receiving stream fail.
dsm_pool_id pool_for(sio_stream_mode mode) {
  switch (mode) {
  case SIO_MODE_DETECT:
  case SIO_MODE_RAW:
  case SIO_MODE_PLAIN:
  // The USB serial functions have no pool of their own on this board.
  case SIO_MODE_PACKET: return &dsm_large_item_pool;
  case SIO_MODE_ALT_POOL:
    // Made at the first open that needs it.
    if (!g_diag_pool_made && dsm_init_pool(&g_diag_pool, g_diag_memory, sizeof g_diag_memory, M2M_VSD_DIAG_ITEM_SIZE,
                                           0, 0, __FILE_NAME__, __LINE__) > 0)
      g_diag_pool_made = true;
    return g_diag_pool_made ? &g_diag_pool : nullptr;
  default: return nullptr;
  }
}

// Call with rx_lock held. Items already put in the client's queue stay there; only the driver's
// pointers to the client are dropped.
void reset_rx(vsd_device *d) {
  d->rx_open = false;
  d->rx_queue = nullptr;
  d->rx_cb = nullptr;
  d->rx_pool = nullptr;
}

// Call with tx_lock held. Packets the AT stack has not read yet are freed here, both the half-read
// one and those still queued, and the client's queue is not touched again after that.
void reset_tx(vsd_device *d) {
  d->tx_open = false;
  if (d->partial) dsm_free_packet(&d->partial, __FILE_NAME__, __LINE__);
  if (d->tx_queue && !dsm_is_wm_empty(d->tx_queue)) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_reset_tx called with non-emtpy tx queue [%d]", d->index);
    dsm_empty_queue(d->tx_queue, __FILE_NAME__, __LINE__);
  }
  d->tx_queue = nullptr;
  d->tx_notify = nullptr;
}

// ---- remembered ioctls

constexpr uint8_t kPairs[][2] = {{0, 1},       {3, 4},       {6, 7},       {8, 9},       {10, 11},    {0x21, 0x22},
                                 {0x23, 0x24}, {0x25, 0x26}, {0x44, 0x45}, {0x46, 0x47}, {0x49, 0x4A}};

bool pending_has(const vsd_device *d, uint32_t c) { return d->pending && (d->pending[c / 8] & (1u << (c % 8))); }
void pending_clear(vsd_device *d, uint32_t c) {
  if (d->pending) d->pending[c / 8] &= static_cast<uint8_t>(~(1u << (c % 8)));
}
// The bitmap is allocated zeroed at the first remembered command, so a device that is linked
// before any ioctl arrives needs it only for what the link itself adds.
bool pending_set(vsd_device *d, uint32_t c) {
  if (!d->pending) d->pending = static_cast<uint8_t *>(sys_calloc(1, M2M_VSD_IOCTL_PENDING_BYTES));
  if (!d->pending) return false;  // the ioctl is dropped
  d->pending[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
  return true;
}
void pending_free(vsd_device *d) {
  sys_free(d->pending);
  d->pending = nullptr;
}

// Keeps the command's bit and, for the few commands replay has a parameter for, a copy of the
// value, because the caller's parameter need not outlive the call. With a null parameter the bit
// is set and the earlier value stays. Repeating a command keeps one bit and the latest value, so
// the order of issue is lost.
void remember(vsd_device *d, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  if (cmd > M2M_VSD_IOCTL_MAX) return;
  if (!pending_set(d, cmd)) return;
  // The two commands of a pair cancel each other: after 0 and then 1 only bit 1 remains, so the
  // link replays the last state asked for and not both.
  for (const auto &p : kPairs) {
    if (cmd == p[0]) pending_clear(d, p[1]);
    if (cmd == p[1]) pending_clear(d, p[0]);
  }
  if (!param) return;
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
  case M2M_VSD_IOCTL_UART_DTR: d->dtr_param = reinterpret_cast<uint32_t>(param->callback); break;
  case SIO_CTL_SET_FLOW:
    d->flow[0] = param->flow.tx_flow;
    d->flow[1] = param->flow.rx_flow;
    break;
  case SIO_CTL_SET_BITRATE: d->bitrate = param->bitrate; break;
  case M2M_VSD_IOCTL_USB_ONLY: memcpy(&d->usb_param, param, sizeof d->usb_param); break;
  default: break;
  }
}

sio_port_id port_of(const vsd_device *d) { return static_cast<sio_port_id>(M2M_VSD_PORT_BASE + d->index); }

// The serial bridge's stream of the device's virtual port, or none.
sio_stream_id bridge_stream(const vsd_device *d) {
  // A bridge without a record for this port is treated like no bridge at all.
  if (!g_bridge || !g_bridge->find_port_rec) return SIO_NO_STREAM_ID;
  sio_stream_id *s = nullptr;
  g_bridge->find_port_rec(port_of(d), &s);
  return s ? *s : SIO_NO_STREAM_ID;
}

// A command for a UART: the driver SIO has for the UART port, on the
// bridge's stream of the virtual port (the stream the link bound to the
// UART). Going through sio_ioctl with that stream would come back here.
void uart_ioctl(const vsd_device *d, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  const sio_stream_id stream = bridge_stream(d);
  const sio_port_driver_fns *drv = sio_get_port_driver(d->linked);
  // Without a stream or a driver the command is logged and dropped; it is not put back among the
  // remembered ones.
  if (stream == SIO_NO_STREAM_ID || !drv || !drv->ioctl) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd: device [%d]: no bridge stream for ioctl 0x%x", d->index, cmd);
    return;
  }
  drv->ioctl(stream, d->linked, cmd, param);
}

// A command on the linked port's path: a UART's driver, or the USB serial
// adaptation layer, which finds its function by the port. The parameter
// goes with it: a read answers into it and a watch takes its callback from
// it, so without one a read on a USB link would answer nothing and a watch
// would clear the callback it was to set.
void issue(vsd_device *d, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  // Call with the port lock held and linked set. A linked port that is neither a UART nor a USB
  // function gets nothing.
  if (is_uart(d->linked)) {
    // A watch without a parameter carries no callback and goes on under its own number.
    if (cmd == SIO_CTL_WATCH_DTR && param) cmd = M2M_VSD_IOCTL_UART_DTR;
    uart_ioctl(d, cmd, param);
  } else if (is_usb(d->linked)) {
    hsu_al_ser_ioctl(bridge_stream(d), d->linked, cmd, param);
  }
}

// Issues the remembered commands in ascending number, not in the order they came, then frees the
// bitmap. The link calls it with the port lock held, so an ioctl issued meanwhile waits and cannot
// overtake the remembered ones.
void replay(vsd_device *d) {
  for (uint32_t c = 0; c <= M2M_VSD_IOCTL_MAX; c++) {
    if (!pending_has(d, c)) continue;
    // A fresh parameter for each command, so no value leaks from one to the next. It lives on the
    // stack and is gone once the command has been issued.
    sio_ioctl_param p{};
    sio_ioctl_param *arg = nullptr;
    switch (c) {
    case SIO_CTL_WATCH_DTR:
    case M2M_VSD_IOCTL_UART_DTR:
      p.callback = reinterpret_cast<void (*)(void)>(d->dtr_param);
      arg = &p;
      break;
    case SIO_CTL_SET_FLOW:
      p.flow.tx_flow = d->flow[0];
      p.flow.rx_flow = d->flow[1];
      arg = &p;
      break;
    case SIO_CTL_SET_BITRATE:
    // Both rate commands send the same field. On a UART link that field holds the configured rate
    // by now, so a rate the client set before the link is replaced by it.
    case SIO_CTL_SET_BITRATE_NOW:
      p.bitrate = static_cast<uint16_t>(d->bitrate);
      arg = &p;
      break;
    case M2M_VSD_IOCTL_USB_ONLY:
      memcpy(&p, &d->usb_param, sizeof d->usb_param);
      arg = &p;
      break;
    // The other commands were remembered by number only and go out with a null parameter.
    default: break;
    }
    issue(d, c, arg);
  }
  pending_free(d);
}

// Leaves 6 to 11, 13 to 15, 17 and 20 to 39 as usable codes.
bool valid_rate(uint32_t code) {
  return !(code <= 5 || code == 12 || code == 16 || code == 18 || code == 19 || code > 39);
}

// Bits 4 to 6 of the variant byte select the rate: 0x20 gives 2 and so code 13. Without a source
// the byte is 255, which gives 7, an unknown variant; the caller then gets the default rate and
// known is false.
uint32_t variant_rate(bool *known) {
  uint8_t v = g_variant_source ? g_variant_source() : 255;
  switch ((v >> 4) & 7u) {
  case 0: *known = true; return 17;
  case 1: *known = true; return 11;
  case 2: *known = true; return 13;
  case 3: *known = true; return 14;
  case 4: *known = true; return 15;
  default: *known = false; return M2M_VSD_DEFAULT_RATE;
  }
}

// The results of the mkdir calls are ignored because the directories usually exist already; if one
// is really missing, the open fails and reports it.
bool write_iprcfg(const uint8_t *b) {
  efs_mkdir("/nv", 0666);
  efs_mkdir("/nv/item_files", 0666);
  efs_mkdir(M2M_VSD_IPRCFG_DIR, 0666);
  int fd = efs_open(M2M_VSD_IPRCFG, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = efs_write(fd, b, 10) == 10;
  // The close stands first so that the descriptor is released even after a short write.
  return efs_close(fd) == 0 && ok;
}

}  // namespace

extern "C" void m2m_vsd_variant_source_set(uint8_t (*source)(void)) { g_variant_source = source; }

// The file is 10 bytes: a flag byte for each UART, then four 16-bit codes, the first choice of
// UART 1 and UART 2 followed by the second choice of each. A missing or short file or an unusable
// code leads to the variant's rate, which is then stored. The link calls this with the device's
// port lock held, so the file access happens under that lock.
extern "C" uint32_t vsd_uart_configured_rate(sio_port_id port) {
  if (!is_uart(port)) return M2M_VSD_DEFAULT_RATE;
  const uint32_t u = port == SIO_PORT_UART1 ? 0 : 1;
  uint8_t b[10] = {};
  int fd = efs_open(M2M_VSD_IPRCFG, EFS_O_RDONLY);
  int32_t n = fd >= 0 ? efs_read(fd, b, sizeof b) : -1;
  if (fd >= 0) efs_close(fd);
  if (n == static_cast<int32_t>(sizeof b)) {
    uint8_t &flag = b[u];
    // Bit 1 is the choice that counts and bit 0 is brought into line with it: a flag of 2 becomes
    // 3, and a flag of 1 becomes 0.
    if (((flag >> 0) & 1u) != ((flag >> 1) & 1u)) {
      flag = static_cast<uint8_t>((flag & ~1u) | ((flag >> 1) & 1u));
      write_iprcfg(b);
    }
    // For UART 2 with bit 1 set this is 2 + 1 = 3, the code at offset 8.
    const uint32_t which = ((flag >> 1) & 1u) ? 2 + u : u;
    uint16_t code;
    memcpy(&code, b + 2 + 2 * which, sizeof code);
    if (valid_rate(code)) return code;
  }
  bool known = false;
  const uint32_t rate = variant_rate(&known);
  // Nothing is stored for an unknown variant, so a later call that knows the variant can still
  // write its proper rate.
  if (!known) return rate;
  // The whole file is replaced: both flags go back to 0 and all four codes get the same rate, the
  // other UART's codes included.
  uint8_t out[10] = {};
  const uint16_t code = static_cast<uint16_t>(rate);
  for (int i = 0; i < 4; i++) memcpy(out + 2 + 2 * i, &code, sizeof code);
  write_iprcfg(out);
  return rate;
}

// Sets up the receive half, then the transmit half, and marks the device open only when all the
// requested halves succeeded. A bad port, missing locks or a second open give SIO_OPEN_BAD_PORT; a
// receiving stream whose mode has no pool gives 255.
extern "C" sio_status m2m_vsd_open(sio_open_type *open) {
  vsd_device *d = open ? device_of_port(open->port_id) : nullptr;
  if (!d) return SIO_OPEN_BAD_PORT;
  if (!d->locks) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_open: device [%d] not initialized (NULL lock handle).", d->index);
    return SIO_OPEN_BAD_PORT;
  }
  guard port(&d->port_lock);
  if (d->open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_open: calling open on open device [%d]", d->index);
    return SIO_OPEN_BAD_PORT;
  }
  guard rx(&d->rx_lock);
  guard tx(&d->tx_lock);
  const sio_stream_type dir = open->stream_type;
  bool ok = true;
  if (dir == SIO_DIR_RX || dir == SIO_DIR_BOTH) {
    // Only receiving needs a pool, so a transmit-only open succeeds whatever its mode.
    dsm_pool_id pool = pool_for(open->stream_mode);
    if (d->rx_open || !pool) {
      ok = false;
    } else {
      d->rx_open = true;
      d->mode = open->stream_mode;
      d->rx_queue = open->rx_queue;
      d->rx_cb = open->rx_func_ptr;
      d->rx_pool = pool;
    }
  }
  if (ok && (dir == SIO_DIR_TX || dir == SIO_DIR_BOTH)) {
    if (d->tx_open) {
      ok = false;
    } else {
      d->tx_open = true;
      d->tx_queue = open->tx_queue;
      d->partial = nullptr;
    }
  }
  // Undoes a receive half that was set up before the transmit half failed, so that a refused open
  // leaves nothing behind.
  if (!ok) {
    reset_rx(d);
    reset_tx(d);
    return 255;
  }
  if (dir == SIO_DIR_TX) {
    d->bitrate = open->tx_bitrate;
  } else {
    d->bitrate = open->rx_bitrate;
    if (dir == SIO_DIR_BOTH && open->tx_bitrate != open->rx_bitrate)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "m2m_vsd_open [device %d] rx bitrate used, tx bitrate ignored.", d->index);
  }
  d->open = true;
  return SIO_OPEN_OK;
}

// Drops the link, the remembered ioctls and both halves, so the next open starts unlinked. The
// callback runs after all the locks are released and may therefore open the device again.
extern "C" void m2m_vsd_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  vsd_device *d = device_of_port(port);
  if (!d || !d->locks) return;
  {
    guard p(&d->port_lock);
    if (!d->open) return;
    pending_free(d);
    d->linked = 0;
    d->context = 0;
    {
      guard rx(&d->rx_lock);
      guard tx(&d->tx_lock);
      reset_rx(d);
      reset_tx(d);
    }
    d->open = false;
  }
  if (done) done();
}

extern "C" void m2m_vsd_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  vsd_device *d = device_of_port(port);
  if (!d || !d->locks) return;
  guard p(&d->port_lock);
  // The query is answered here only while there is no link; on a linked device it goes to the
  // physical port like any other command.
  if (!d->linked) {
    if (cmd == M2M_VSD_IOCTL_QUERY) {
      if (param && param->state) *param->state = 1;
      return;
    }
    remember(d, cmd, param);
    return;
  }
  // The bridge's stream of the virtual port is the one +IPR reads and sets
  // the rate on.
  if (is_uart(d->linked) && g_bridge && g_bridge->restore_port_state) g_bridge->restore_port_state(port_of(d));
  issue(d, cmd, param);
}

// Takes ownership of the chain in every case: it is either queued for the AT stack or freed.
extern "C" void m2m_vsd_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  vsd_device *d = device_of_port(port);
  if (!d || !d->locks) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  m2m_vsd_tx_cb notify = nullptr;
  {
    guard tx(&d->tx_lock);
    if (!d->tx_open || !d->tx_queue) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_transmit: device [%d]: TX is on closed stream.", d->index);
      dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
      return;
    }
    dsm_enqueue(d->tx_queue, &chain, __FILE_NAME__, __LINE__);
    // Copied under the lock and called after it is released, so a reader woken by the callback
    // does not find tx_lock still held.
    notify = d->tx_notify;
  }
  if (notify) notify(d->index);
  else F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "m2m_vsd_transmit: device [%d]: Unable to signal packet available.", d->index);
}

extern "C" void m2m_vsd_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "m2m_vsd_flush_tx: port [%04x]", port);
}

extern "C" void m2m_vsd_disable_device(sio_port_id port) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "m2m_vsd_disable_device: port [%04x]", port);
}

extern "C" uint32_t m2m_vsd_driver_init(sio_register_fn register_fn) {
  // A new kernel run (tests boot several) has none of the old run's locks.
  if (tx_port_first_in_run(&g_run)) {
    // Clearing the locks flags makes the loop below create the mutexes anew in the new kernel.
    for (vsd_device &d : g_dev) d = vsd_device{};
  }
  for (uint32_t i = 0; i < M2M_VSD_DEV_COUNT; i++) {
    vsd_device &d = g_dev[i];
    d.index = static_cast<uint8_t>(i);
    // A repeated call in the same run keeps the existing mutexes, since creating one twice is an
    // error in ThreadX.
    if (d.locks) continue;
    // TX_INHERIT raises a low-priority holder to the priority of the highest waiter, so a task of
    // middle priority cannot hold up the client or the AT stack.
    bool ok = tx_mutex_create(&d.port_lock, const_cast<CHAR *>("vsd_port"), TX_INHERIT) == TX_SUCCESS;
    if (!ok) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_dev_init: error creating port data lock [%d]", i);
    if (ok && !(ok = tx_mutex_create(&d.rx_lock, const_cast<CHAR *>("vsd_rx"), TX_INHERIT) == TX_SUCCESS))
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_dev_init: error creating RX data lock [%d]", i);
    if (ok && !(ok = tx_mutex_create(&d.tx_lock, const_cast<CHAR *>("vsd_tx"), TX_INHERIT) == TX_SUCCESS))
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_dev_init: error creating TX data lock [%d]", i);
    // Only a device with all three mutexes counts as initialised; the others refuse every call
    // that needs a lock.
    d.locks = ok;
  }
  // Registration comes last, because an open needs the locks to be there.
  return register_VSD_driver(register_fn);
}

extern "C" uint32_t register_VSD_driver(sio_register_fn register_fn) {
  for (uint32_t i = 0; i < M2M_VSD_DEV_COUNT; i++) {
    sio_device_registration reg{};
    reg.port_id = M2M_VSD_PORT_BASE + i;
    reg.driver_available = 1;
    reg.driver_list = &kDriver;
    // A port that SIO does not accept is fatal at start-up, so a return from here means all five
    // are registered.
    if (register_fn(&reg) == 0) ERR_FATAL(reg.port_id, 0, 0);
  }
  return 1;
}

extern "C" uint32_t m2m_vsd_get_dev_count(void) { return M2M_VSD_DEV_COUNT; }

extern "C" uint32_t m2m_vsd_dev2port_id(uint32_t index, sio_port_id *port) {
  if (index >= M2M_VSD_DEV_COUNT || !port) return 0;
  *port = static_cast<sio_port_id>(M2M_VSD_PORT_BASE + index);
  return 1;
}

extern "C" uint32_t m2m_vsd_port2dev_id(sio_port_id port, uint32_t *index) {
  if (!device_of_port(port) || !index) return 0;
  *index = SIO_PORT_MINOR(port);
  return 1;
}

// Copies the data into pool items and hands each over by itself: 3000 bytes in 2048-byte items
// arrive as 2048 and 952. The result is the number of bytes delivered, which is less than length
// when the pool runs dry, and the caller still has the rest. The client's callback runs with
// rx_lock held, so it must not wait for a task that needs that lock.
extern "C" uint32_t m2m_vsd_rx_usr_data(uint32_t index, const void *data, uint32_t length) {
  vsd_device *d = device_of(index);
  if (!d || !data || !length || !d->locks) return 0;
  guard rx(&d->rx_lock);
  if (!d->rx_open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_rx_usr_data: device [%d]: RX is closed.", d->index);
    return 0;
  }
  const auto *src = static_cast<const uint8_t *>(data);
  uint32_t done = 0;
  while (done < length) {
    dsm_item_type *item = dsm_new_buffer(d->rx_pool, __FILE_NAME__, __LINE__);
    if (!item) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_rx_usr_data: device [%d]: unable to get valid dsm_item_ptr.",
               d->index);
      break;
    }
    const uint32_t n = length - done < item->size ? length - done : item->size;
    memcpy(item->data, src + done, n);
    item->used = static_cast<uint16_t>(n);
    if (d->mode == SIO_MODE_DETECT || d->mode == SIO_MODE_RAW) item->kind = M2M_VSD_ITEM_KIND;
    if (d->rx_cb) {
      d->rx_cb(&item);
    } else if (d->rx_queue) {
      dsm_enqueue(d->rx_queue, &item, __FILE_NAME__, __LINE__);
    } else {
      // With neither callback nor queue the item has nowhere to go; it is freed and its bytes are
      // not counted.
      dsm_free_packet(&item, __FILE_NAME__, __LINE__);
      break;
    }
    done += n;
  }
  return done;
}

// Fills the buffer across packet borders until it is full or nothing is queued. A 100-byte packet
// read 30 bytes at a time gives 30, 30, 30, 10 and then 0. Packet borders are not reported to the
// reader.
extern "C" uint32_t m2m_vsd_tx_usr_data(uint32_t index, void *buffer, uint32_t size) {
  vsd_device *d = device_of(index);
  if (!d || !buffer || !size || !d->locks) return 0;
  guard tx(&d->tx_lock);
  if (!d->tx_open) return 0;
  auto *dst = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < size) {
    if (!d->partial) d->partial = d->tx_queue ? dsm_dequeue(d->tx_queue, __FILE_NAME__, __LINE__) : nullptr;
    if (!d->partial) break;
    // dsm_pullup takes a 16-bit length, so a request of 0x10000 bytes would turn into 0 without
    // this cap; the loop fetches the remainder.
    const uint32_t want = size - done > 0xFFFFu ? 0xFFFFu : size - done;
    // The chain keeps its own read position: what is pulled up is gone,
    // and a used-up packet frees itself.
    done += dsm_pullup(&d->partial, dst + done, static_cast<uint16_t>(want), __FILE_NAME__, __LINE__);
  }
  return done;
}

// Works only on an open transmit side. A null callback ends the notification, and a new one
// replaces the old.
extern "C" uint32_t m2m_vsd_register_tx_cb(uint32_t index, m2m_vsd_tx_cb callback) {
  vsd_device *d = device_of(index);
  if (!d || !d->locks) return 0;
  guard p(&d->port_lock);
  guard tx(&d->tx_lock);
  if (!d->open || !d->tx_open) return 0;
  d->tx_notify = callback;
  return 1;
}

// Binds the bridge's stream to a UART, adapts the remembered commands to the kind of port and
// replays them. A device has one link, which lasts until it is closed.
extern "C" uint32_t m2m_vsd_link_phy_dev(uint32_t index, sio_port_id port, uint32_t context) {
  vsd_device *d = device_of(index);
  if (!d || !port || !context || !d->locks) return 0;
  guard p(&d->port_lock);
  if (!d->open) return 0;
  if (d->linked) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_link_phy_dev: device [%d] already associated to SIO physical port [%04x]",
             d->index, d->linked);
    return 0;
  }
  // Set before the replay, because issue and uart_ioctl choose the path from it.
  d->linked = port;
  d->context = context;
  if (is_uart(port)) {
    // The UART driver takes the bridge's stream as a stream of its own, on
    // the device the context names.
    const sio_stream_id stream = bridge_stream(d);
    // A refusal is only logged; the link stays and the replay still runs.
    if (stream != SIO_NO_STREAM_ID &&
        siors_mdd_api_set_stream(port, stream, reinterpret_cast<DalUartDevice *>(static_cast<uintptr_t>(context))) != 0)
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_link_phy_dev: device [%d]: UART [%04x] refused the stream",
               d->index, port);
    if (pending_has(d, SIO_CTL_WATCH_DTR)) {
      pending_clear(d, SIO_CTL_WATCH_DTR);
      pending_set(d, M2M_VSD_IOCTL_UART_DTR);
    }
    // A UART link always sends a rate, even if the client never asked for one. If the bitmap
    // cannot be allocated, the rate is neither looked up nor sent.
    if (pending_set(d, SIO_CTL_SET_BITRATE_NOW)) d->bitrate = vsd_uart_configured_rate(port);
    // Remembered flow control is not carried over to a UART.
    pending_clear(d, SIO_CTL_SET_FLOW);
  } else if (is_usb(port)) {
    if (pending_has(d, M2M_VSD_IOCTL_UART_DTR)) {
      pending_clear(d, M2M_VSD_IOCTL_UART_DTR);
      pending_set(d, SIO_CTL_WATCH_DTR);
    }
    pending_clear(d, M2M_VSD_IOCTL_USB_ONLY);
  }
  replay(d);
  return 1;
}

// An open device without a link succeeds too and gives port 0 and context 0, so the result alone
// does not prove a link.
extern "C" uint32_t m2m_vsd_get_linked_phy_dev(uint32_t index, sio_port_id *port, uint32_t *context) {
  vsd_device *d = device_of(index);
  if (!d || (!port && !context) || !d->locks) return 0;
  guard p(&d->port_lock);
  if (!d->open) return 0;
  if (port) *port = d->linked;
  if (context) *context = d->context;
  return 1;
}

extern "C" uint32_t m2m_vsd_set_flowctrl(uint32_t index, uint32_t mode) {
  vsd_device *d = device_of(index);
  if (!d || !d->locks) return 0;
  guard p(&d->port_lock);
  if (!d->open || d->linked != SIO_PORT_UART1 || mode > 0xFF) return 0;
  return siors_mdd_api_set_flowctrl(SIO_PORT_UART1, mode) == 0 ? 1 : 0;
}

// The modem's shared-memory port the serial bridge joined the virtual port
// to, and the other way round.
extern "C" uint32_t m2m_vsd_vsd2smd(uint32_t index, uint32_t *smd_port) {
  vsd_device *d = device_of(index);
  sio_port_id smd = 0;
  // The way leads from the virtual port to the bridge's index and from there to the SMD port,
  // where 0 means none.
  if (d && g_bridge && g_bridge->get_port_idx && g_bridge->idx_to_smd)
    smd = g_bridge->idx_to_smd(g_bridge->get_port_idx(port_of(d)));
  if (smd == 0 || !smd_port) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_vsd_vsd2smd: dev_id[%d]: unable to get modem SMD port", index);
    return 0;
  }
  *smd_port = smd;
  return 1;
}

extern "C" uint32_t m2m_vsd_smd2vsd(uint32_t smd_port, uint32_t *index) {
  // The range is checked before the cast to a port id, which could otherwise cut a larger number
  // down to a valid one.
  if (!index || !g_bridge || !g_bridge->smd_to_idx || !g_bridge->get_sio_port || smd_port > 0xFFFF) return 0;
  const uint32_t idx = g_bridge->smd_to_idx(static_cast<sio_port_id>(smd_port));
  const sio_port_id port = idx ? g_bridge->get_sio_port(idx) : 0;
  if (!device_of_port(port)) return 0;
  *index = SIO_PORT_MINOR(port);
  return 1;
}

// Free items times item size, so three free 2048-byte items give 6144. The pool may be shared and
// no lock is taken, so the figure is a snapshot and not a reservation.
extern "C" uint32_t m2m_vsd_get_pool_free_size(uint32_t index) {
  vsd_device *d = device_of(index);
  if (!d) return 0;
  dsm_pool_id pool = d->rx_pool;
  if (!pool) return 0;
  return pool ? static_cast<uint32_t>(pool->free_count) * pool->item_size : 0;
}

extern "C" uint32_t m2m_vsd_get_rdm_config(uint8_t *value) {
  // 255 stands for no configuration; it is still written to the caller, together with a result of
  // 0.
  const uint8_t v = rdm_port_config_byte(0, 0);
  if (value) *value = v;
  return v != 255 ? 1 : 0;
}

// The lower AT serial channel's configuration belongs to the AT parser's
// serial layer, which this image does not have (nothing defines its
// channels or HW_ASC_GetPortConfig), so nothing is read.
extern "C" uint32_t vsd_tal_port_call(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// A device linked to the first UART has the UART woken on the bridge's
// stream (ioctl 0x2D), and the value goes on to the modem's AT service with
// the bridge's index of the port. The request waits up to a second for its
// answer, so it is sent once the device is let go.
extern "C" void vsd_bridge_hook(uint32_t index, uint32_t value) {
  vsd_device *d = device_of(index);
  if (!d || !d->locks) return;
  uint32_t port_index = 0;
  {
    guard p(&d->port_lock);
    // A stream from bridge_stream also proves that g_bridge is set, which the use of it below
    // relies on.
    if (!d->open || d->linked != SIO_PORT_UART1 || bridge_stream(d) == SIO_NO_STREAM_ID) return;
    sio_ioctl_param none{};
    uart_ioctl(d, M2M_VSD_IOCTL_WAKE, &none);
    if (g_bridge->get_port_idx) port_index = g_bridge->get_port_idx(port_of(d));
  }
  // The acquire load pairs with the release store in the setter, so whatever the setting task
  // prepared beforehand is visible to the function called here.
  if (m2m_vsd_bridge_value_fn send = __atomic_load_n(&g_bridge_value, __ATOMIC_ACQUIRE)) {
    const int32_t r = send(value, port_index);
    if (r != 0) F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "vsd_bridge_hook: device [%d]: AT service answered %d", index, r);
  }
}

extern "C" void m2m_vsd_bridge_value_set(m2m_vsd_bridge_value_fn fn) {
  __atomic_store_n(&g_bridge_value, fn, __ATOMIC_RELEASE);
}

// The bridge number is used as the device index as it stands.
extern "C" void m2m_vsd_bridge_rts(uint32_t bridge, uint8_t level) { vsd_bridge_hook(bridge, level); }

// Only the pointer is kept, so the table must stay valid for as long as it is set.
extern "C" void m2m_vsd_set_bridge(const m2m_vsd_bridge_ops *ops) { g_bridge = ops; }

extern "C" uint32_t m2m_vsd_bridge_port_rec(sio_port_id port, sio_stream_id **out) {
  if (!out) return 0;
  *out = nullptr;
  const m2m_vsd_bridge_ops *b = g_bridge;
  // A result of 1 means that the bridge was asked; the record can still be null and has to be
  // checked.
  if (!b || !b->find_port_rec) return 0;
  b->find_port_rec(port, out);
  return 1;
}

// Forgets the mutexes without deleting them, so m2m_vsd_driver_init has to run again before any
// device can be used.
extern "C" void m2m_vsd_reset_state(void) {
  for (vsd_device &d : g_dev) {
    sys_free(d.pending);
    d = vsd_device{};
  }
  if (g_diag_pool_made) dsm_remove_pool(&g_diag_pool);
  g_diag_pool_made = false;
  g_variant_source = nullptr;
  g_bridge = nullptr;
  g_bridge_value = nullptr;
}
