// The nimb UART API over the platform UART API: one handle per open, its
// receive buffer filled by one platform receive at a time, and the event
// group that blocking reads and writes wait on.
#include "nimb_uart.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nimb_atservice.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "tx_api.h"
#include "vekt_intlock.h"
#include "zubo_uart.h"

// The address of this record is both the caller's handle and the user word of its platform
// requests. A shared open copies the record, so two of them can name the same port and event
// group; only a close that finds no parked handle releases those.
struct nimb_uart_record {
  uint8_t device;
  zubo_uart_port *port;
  uint32_t flags;
  nimb_os_ev_t events;
  char event_name[16];
  volatile uint32_t tx_count;
  volatile uint32_t rx_count;
  // The unread bytes are the rx_count bytes that start at rx_buffer + rx_pos.
  uint32_t rx_pos;
  uint8_t rx_buffer[NIMB_UART_RX_BYTES];
  nimb_uart_cfg cfg;
  // Platform requests that name the record and have not ended. A shared
  // handle closed while one is out (a write on the wire) stays allocated
  // until the last one ends: the platform still writes into it.
  uint32_t requests;
  // Set under the interrupt lock when a sharing handle closes; from then on whoever sees requests
  // at zero frees the record.
  bool closed;
};

namespace {

// Made by the first list_add and destroyed when the last handle leaves, so the lookups must allow
// for null.
nimbList_record *g_handles;
// The first handle of a device, parked here and out of the list while a sharing handle stands in
// for it. A filled slot refuses another open of that device.
nimb_uart_record *g_saved[NIMB_UART_DEVICES];
bool g_dtr_known;
uint32_t g_dtr_off;

nimbList_callbacks g_callbacks = {.compare = nullptr, .free = nullptr};

// Looks for the address only and does not read the record, so a handle already closed can be asked
// about. A parked handle is not in the list either: calls on it fail until the sharing one closes.
bool known(nimb_uart_record *h) {
  if (!h || h == NIMB_UART_HANDLE_INVALID || !g_handles) return false;
  return nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0;
}

nimb_uart_record *find_device(uint8_t device) {
  if (!g_handles) return nullptr;
  nimbList_lock(g_handles);
  nimb_uart_record *found = nullptr;
  for (nimbList_node *n = g_handles->head; n; n = n->next) {
    auto *h = reinterpret_cast<nimb_uart_record *>(n->item);
    if (h->device == device) {
      found = h;
      break;
    }
  }
  nimbList_unlock(g_handles);
  return found;
}

// Fields not set here are zero, so a new handle has no callback, and ticks_of turns its zero
// timeouts into waits without end.
nimb_uart_cfg defaults() {
  nimb_uart_cfg c{};
  c.baud = 115200;
  c.stop = ZUBO_UART_STOP_1;
  c.bits = ZUBO_UART_DATA_8;
  return c;
}

// Must come before the platform call: the request may end, and on_tx or on_rx count it off, before
// that call returns.
void request_made(nimb_uart_record *h) {
  vekt_int_lock_guard hold;
  h->requests++;
}

// One request of the record ended, after its end was handled (or it was
// never made): a closed handle's record goes with its last one.
void request_ended(nimb_uart_record *h) {
  bool gone;
  {
    vekt_int_lock_guard hold;
    // The count and the closed flag are judged under one lock, as in nimb_uart_close, so just one
    // of the two finds the record due and frees it.
    gone = --h->requests == 0 && h->closed;
  }
  if (gone) nimb_os_free(h);
}

// A request of a closed handle ends unheard.
bool is_open(nimb_uart_record *h) {
  vekt_int_lock_guard hold;
  return !h->closed;
}

// Platform context: only counts, signals or calls back. The request's user
// word is the handle that made it.
void on_tx(uint32_t bytes, uint32_t user) {
  auto *h = reinterpret_cast<nimb_uart_record *>(user);
  if (!h) return;
  if (is_open(h)) {
    h->tx_count = bytes;
    uint32_t count = bytes;
    // The callback and the event exclude each other: nimb_uart_read and nimb_uart_write wait on
    // the events only when no callback is set.
    if (h->cfg.callback) h->cfg.callback(h, NIMB_UART_EVENT_TX_DONE, 4, &count, h->cfg.user);
    else nimb_os_ev_set(h->events, NIMB_UART_EV_TX_DONE, TX_OR);
  }
  // Last, because this may free the record.
  request_ended(h);
}

void on_rx(uint32_t bytes, uint32_t user) {
  auto *h = reinterpret_cast<nimb_uart_record *>(user);
  if (!h) return;
  // A request ended without data: another user's request, or the close.
  if (bytes != ZUBO_UART_RX_CANCELLED && is_open(h)) {
    // Both fields are set before the callback or the event, since a reader told of the data uses
    // them at once. No new receive starts here; that is left to nimb_uart_read.
    h->rx_count = bytes;
    h->rx_pos = 0;
    uint32_t count = bytes;
    if (h->cfg.callback) h->cfg.callback(h, NIMB_UART_EVENT_RX, 4, &count, h->cfg.user);
    else nimb_os_ev_set(h->events, NIMB_UART_EV_RX, TX_OR);
  }
  request_ended(h);
}

int32_t start_receive(nimb_uart_record *h) {
  request_made(h);
  const int32_t r = zubo_UART_Receive(h->port, h->rx_buffer, NIMB_UART_RX_BYTES, reinterpret_cast<uint32_t>(h));
  // A request the platform refused gets no callback, so its count is taken back here.
  if (r != 0) request_ended(h);
  return r;
}

int32_t set8(nimb_uart_record *h, uint8_t command, uint8_t value) { return zubo_UART_Ioctl(h->port, command, &value); }
int32_t set_baud(nimb_uart_record *h, uint32_t baud) { return zubo_UART_Ioctl(h->port, ZUBO_UART_IOCTL_SET_BAUD, &baud); }

// The whole configuration in the platform's order; a failed step sets the
// steps before it back to the stored values.
int32_t apply(nimb_uart_record *h, const nimb_uart_cfg &c) {
  // These are the values to fall back on, so a caller must store a new configuration in h->cfg
  // only after success. Passing h->cfg itself just sends the stored settings again.
  const nimb_uart_cfg &old = h->cfg;
  // Counts the settings that went through; ++step is never zero, so it does not end the chain
  // below. If parity fails, baud and flow have made step 2, and just those two are set back.
  int step = 0;
  int32_t r = set_baud(h, c.baud);
  if (r == 0 && ++step && (r = set8(h, ZUBO_UART_IOCTL_SET_FLOW, c.flow)) == 0 && ++step &&
      (r = set8(h, ZUBO_UART_IOCTL_SET_PARITY, c.parity)) == 0 && ++step &&
      (r = set8(h, ZUBO_UART_IOCTL_SET_STOP, c.stop)) == 0 && ++step &&
      (r = set8(h, ZUBO_UART_IOCTL_SET_DATA, c.bits)) == 0 && ++step &&
      (r = set8(h, ZUBO_UART_IOCTL_SET_LOOPBACK, c.loopback)) == 0)
    return 0;
  if (step > 0) set_baud(h, old.baud);
  if (step > 1) set8(h, ZUBO_UART_IOCTL_SET_FLOW, old.flow);
  if (step > 2) set8(h, ZUBO_UART_IOCTL_SET_PARITY, old.parity);
  if (step > 3) set8(h, ZUBO_UART_IOCTL_SET_STOP, old.stop);
  if (step > 4) set8(h, ZUBO_UART_IOCTL_SET_DATA, old.bits);
  return -1;
}

bool make_events(nimb_uart_record *h) {
  // The name lives in the record because the attribute is given its address. The text takes 11
  // characters, at most three digits and the NUL, 15 bytes of the 16.
  snprintf(h->event_name, sizeof h->event_name, "nimbUartEvt%u", static_cast<unsigned>(h->device));
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_ev_setAttrItem(&attr, 2, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 0u,
                                      reinterpret_cast<uint32_t>(h->event_name));
  if (r == 0) r = nimb_os_ev_init(&h->events, &attr);
  // The attribute is needed only for the init call, so it is deleted whether that succeeded or
  // not.
  if (attr) nimb_os_ev_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return r == 0;
}

bool list_add(nimb_uart_record *h) {
  if (!g_handles) g_handles = nimbList_create(0, &g_callbacks);
  return g_handles && nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0;
}

void list_remove(nimb_uart_record *h) {
  int32_t at = g_handles ? nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) : -1;
  if (at >= 0) nimbList_removeAt(g_handles, at);
  // An empty list does not stay; when open_shared or nimb_uart_close swaps the only handle, the
  // following list_add makes a new one.
  if (g_handles && nimbList_count(g_handles) == 0) nimbList_destroy(&g_handles);
}

// Zero means wait forever, so a timeout setting cannot ask for no wait at all.
ULONG ticks_of(uint16_t ms) { return ms ? nimb_os_ms2ticks(ms) : TX_WAIT_FOREVER; }

nimb_uart_handle open_shared(uint8_t device, uint32_t flags) {
  nimb_uart_record *first = find_device(device);
  uint8_t on = 0;
  // Sharing needs a first handle opened with exactly the shareable flag, no other sharer on the
  // device, and a port that is powered.
  if (!first || first->flags != NIMB_UART_SHAREABLE || g_saved[device] ||
      zubo_UART_Power_Get(first->port, &on) != 0 || !on)
    return NIMB_UART_HANDLE_INVALID;
  apply(first, first->cfg);
  auto *h = static_cast<nimb_uart_record *>(nimb_os_malloc(sizeof(nimb_uart_record)));
  if (!h) return NIMB_UART_HANDLE_INVALID;
  list_remove(first);
  g_saved[device] = first;
  // The copy takes over the port, the event group and the configuration, callback and user word
  // included. The fields reset below belong to the first handle alone: its unread bytes are not
  // passed on, and its outstanding requests will be counted off its own record.
  memcpy(h, first, sizeof *h);
  h->flags = flags;
  h->rx_count = 0;
  h->rx_pos = 0;
  h->requests = 0;
  // If the new handle cannot be listed, the first one goes back into the list and its slot is
  // emptied, so it works on as before.
  if (!list_add(h)) {
    nimb_os_free(h);
    g_saved[device] = nullptr;
    list_add(first);
    return NIMB_UART_HANDLE_INVALID;
  }
  apply(h, h->cfg);
  // Takes the receiver over: the first handle's receive ends as cancelled, which on_rx counts off
  // without touching its data fields.
  start_receive(h);
  return h;
}

}  // namespace

extern "C" nimb_uart_handle nimb_uart_open(const char *path, uint32_t flags, ...) {
  if (!path || (strncmp(path, "/dev/tty", 8) != 0 && strncmp(path, "/dev/TTY", 8) != 0))
    return NIMB_UART_HANDLE_INVALID;
  // The number follows the eight characters of the prefix, so "/dev/tty1" asks for device 1. A
  // number too large for the type comes back as its maximum and fails the range check.
  const unsigned long n = strtoul(path + 8, nullptr, 10);
  if (n >= NIMB_UART_DEVICES) return NIMB_UART_HANDLE_INVALID;
  const auto device = static_cast<uint8_t>(n);
  nimb_uart_cfg c = defaults();
  zubo_UART_Config pc{};
  pc.baud = c.baud;
  pc.parity = c.parity;
  pc.stop_length = c.stop;
  pc.data_length = c.bits;
  pc.flow_control = c.flow;
  pc.tx_cb = on_tx;
  pc.rx_cb = on_rx;
  zubo_uart_port *port = nullptr;
  int32_t r = zubo_UART_Open(&port, device, &pc);
  // The platform already has this port open, so the only way left is to share the handle that
  // holds it.
  if (r == ZUBO_UART_ERR_OPEN) return open_shared(device, flags);
  if (r != ZUBO_UART_OK) return NIMB_UART_HANDLE_INVALID;
  nimb_uart_record *h = nullptr;
  bool ok = zubo_UART_Power_On(port) == 0;
  uint8_t flow = c.flow;
  ok = ok && zubo_UART_Ioctl(port, ZUBO_UART_IOCTL_SET_FLOW, &flow) == 0;
  // Zeroed memory matters: the cleanup below tells by a null events field that no group was made,
  // and requests and closed must start at zero.
  if (ok) h = static_cast<nimb_uart_record *>(nimb_os_calloc(1, sizeof(nimb_uart_record)));
  ok = ok && h;
  if (ok) {
    h->device = device;
    h->port = port;
    h->flags = flags;
    h->cfg = c;
    ok = make_events(h);
  }
  bool listed = ok && list_add(h);
  // If the receive fails, start_receive has already taken its count back. The record is not marked
  // closed, so it is still allocated and is freed once, below.
  if (listed && start_receive(h) != 0) {
    list_remove(h);
    listed = false;
  }
  if (!listed) {
    if (h && h->events) nimb_os_ev_deinit(h->events);
    nimb_os_free(h);
    zubo_UART_Power_Off(port);
    zubo_UART_Close(port);
    return NIMB_UART_HANDLE_INVALID;
  }
  // Device 0's DTR line is reported by the modem AT service (its slot 7);
  // until its client's first indication request 26 fails.
  if (device == 0) nimb_atservice_set_dtr_cb(nimb_uart_dtr_indication);
  return h;
}

extern "C" int32_t nimb_uart_close(nimb_uart_handle h) {
  if (!known(h)) return -1;
  nimb_uart_record *saved = g_saved[h->device];
  if (!saved) {
    // The outstanding receive names the record and its buffer, so the port is shut before either
    // goes.
    zubo_UART_Power_Off(h->port);
    zubo_UART_Close(h->port);
    nimb_os_ev_deinit(h->events);
    list_remove(h);
    nimb_os_free(h);
    return 0;
  }
  list_remove(h);
  list_add(saved);
  g_saved[saved->device] = nullptr;
  // The sharing handle may have changed the line settings, so the parked handle's own are sent
  // again before it receives.
  apply(saved, saved->cfg);
  saved->rx_count = 0;
  saved->rx_pos = 0;
  start_receive(saved);  // ends the closing handle's receive
  bool free_now;
  {
    vekt_int_lock_guard hold;
    h->closed = true;
    // With a write still on the wire, requests is 1 once the cancelled receive has ended; free_now
    // is then false, and request_ended frees the record when on_tx runs. At zero nothing names the
    // record any more and it is freed here.
    free_now = h->requests == 0;
  }
  if (free_now) nimb_os_free(h);
  return 0;
}

extern "C" int32_t nimb_uart_read(nimb_uart_handle h, void *buffer, uint32_t size) {
  if (!known(h) || !buffer) return -1;
  if (size == 0) return 0;
  if (!h->cfg.callback) {
    // The event alone proves nothing: a read that found data waiting did not clear it, so the next
    // read may wake at once with rx_count still zero and must wait again. Each round has the full
    // timeout, and running out of it returns 0. With a callback set there is no wait, and a read
    // with no data returns 0.
    while (h->rx_count == 0) {
      uint32_t actual = 0;
      if (nimb_os_ev_get(h->events, NIMB_UART_EV_RX, TX_OR_CLEAR, &actual, ticks_of(h->cfg.rx_timeout_ms)) != 0)
        return 0;
    }
  }
  const uint32_t unread = h->rx_count;
  const uint32_t n = size < unread ? size : unread;
  memcpy(buffer, h->rx_buffer + h->rx_pos, n);
  // With 10 bytes held and a size of 6, n is 6, rx_pos moves to 6 and rx_count drops to 4.
  if (unread > n) {
    h->rx_pos += n;
    h->rx_count = unread - n;
  } else {
    h->rx_count = 0;
    h->rx_pos = 0;
  }
  if ((h->rx_count == 0 && n > 0) || zubo_UART_Rx_Idle(h->port) == 1) start_receive(h);
  return static_cast<int32_t>(n);
}

extern "C" int32_t nimb_uart_write(nimb_uart_handle h, const void *buffer, uint32_t length) {
  if (!known(h) || !buffer) return -1;
  if (length == 0) return 0;
  // Cleared so that a write that times out does not return the count of the one before.
  h->tx_count = 0;
  uint32_t actual = 0;
  // Takes away a completion left by an earlier write that had timed out; otherwise it would end
  // this write's wait too early.
  if (!h->cfg.callback) nimb_os_ev_get(h->events, NIMB_UART_EV_TX_DONE, TX_OR_CLEAR, &actual, TX_NO_WAIT);
  request_made(h);
  if (zubo_UART_Transmit(h->port, static_cast<const uint8_t *>(buffer), length, reinterpret_cast<uint32_t>(h)) != 0) {
    request_ended(h);
    return -1;
  }
  // With a callback nothing waits here: the result is what on_tx has stored by now, possibly zero,
  // and the count comes with the event. After a timeout the request is still out and stays counted
  // until on_tx.
  if (!h->cfg.callback &&
      nimb_os_ev_get(h->events, NIMB_UART_EV_TX_DONE, TX_OR_CLEAR, &actual, ticks_of(h->cfg.tx_timeout_ms)) != 0)
    return static_cast<int32_t>(h->tx_count);
  return static_cast<int32_t>(h->tx_count);
}

extern "C" int32_t nimb_uart_ioctl(nimb_uart_handle h, uint32_t request, uintptr_t arg) {
  if (!known(h)) return -1;
  // For the requests that set a number, arg is the value itself; this pointer is for those that
  // read or write through it.
  auto *out = reinterpret_cast<void *>(arg);
  auto put32 = [out](uint32_t v) {
    if (!out) return -1;
    memcpy(out, &v, sizeof v);
    return 0;
  };
  auto put8 = [out](uint8_t v) {
    if (!out) return -1;
    *static_cast<uint8_t *>(out) = v;
    return 0;
  };
  auto put16 = [out](uint16_t v) {
    if (!out) return -1;
    memcpy(out, &v, sizeof v);
    return 0;
  };
  switch (request) {
  case 0: {
    if (!out) return -1;
    nimb_uart_cfg c;
    memcpy(&c, out, sizeof c);
    if (c.baud == 0 || c.flow >= 2 || c.parity >= 4 || c.stop >= 4 || c.bits >= 4) return -1;
    // h->cfg is replaced only after this, because apply falls back on it.
    if (apply(h, c) != 0) return -1;
    h->cfg = c;
    return 0;
  }
  case 1: {
    if (!out) return -1;
    uint32_t baud = 0;
    uint8_t flow = 0;
    // Baud and flow are asked of the platform and refresh the stored values; if a query fails, the
    // stored value is the answer. The other fields come from the record alone.
    if (zubo_UART_Ioctl(h->port, ZUBO_UART_IOCTL_GET_BAUD, &baud) == 0) h->cfg.baud = baud;
    if (zubo_UART_Ioctl(h->port, ZUBO_UART_IOCTL_GET_FLOW, &flow) == 0) h->cfg.flow = flow;
    memcpy(out, &h->cfg, sizeof h->cfg);
    return 0;
  }
  case 2:
    if (set_baud(h, static_cast<uint32_t>(arg)) != 0) return -1;
    h->cfg.baud = static_cast<uint32_t>(arg);
    return 0;
  case 3: return put32(h->cfg.baud);
  case 4:
  case 6:
  case 8:
  case 10:
  case 12: {
    const uint8_t limit = request == 4 ? 2 : request == 12 ? 2 : 4;
    const uint8_t commands[] = {ZUBO_UART_IOCTL_SET_FLOW, ZUBO_UART_IOCTL_SET_PARITY, ZUBO_UART_IOCTL_SET_STOP,
                                ZUBO_UART_IOCTL_SET_DATA, ZUBO_UART_IOCTL_SET_LOOPBACK};
    uint8_t *fields[] = {&h->cfg.flow, &h->cfg.parity, &h->cfg.stop, &h->cfg.bits, &h->cfg.loopback};
    // Request 8 gives index 2, the stop setting, with a limit of 4.
    const uint32_t i = (request - 4) / 2;
    // The whole arg is compared before it is narrowed, so 256 is refused rather than taken as 0.
    if (arg >= limit || set8(h, commands[i], static_cast<uint8_t>(arg)) != 0) return -1;
    *fields[i] = static_cast<uint8_t>(arg);
    return 0;
  }
  case 5: return put8(h->cfg.flow);
  case 7: return put8(h->cfg.parity);
  case 9: return put8(h->cfg.stop);
  case 11: return put8(h->cfg.bits);
  case 13: return put8(h->cfg.loopback);
  case 14: h->cfg.tx_timeout_ms = static_cast<uint16_t>(arg); return 0;
  case 15: return put16(h->cfg.tx_timeout_ms);
  case 16: h->cfg.rx_timeout_ms = static_cast<uint16_t>(arg); return 0;
  case 17: return put16(h->cfg.rx_timeout_ms);
  // From here on reads and writes of this handle no longer wait; passing 0 brings the waits back.
  case 18: h->cfg.callback = reinterpret_cast<nimb_uart_cb>(arg); return 0;
  case 19: return put32(reinterpret_cast<uint32_t>(h->cfg.callback));
  case 20: h->cfg.user = out; return 0;
  case 21: return put32(reinterpret_cast<uint32_t>(h->cfg.user));
  case 22: {
    const int32_t r = arg ? zubo_UART_Power_On(h->port) : zubo_UART_Power_Off(h->port);
    return r == 0 ? 0 : -1;
  }
  case 23: {
    uint8_t on = 0;
    if (zubo_UART_Power_Get(h->port, &on) != 0) return -1;
    return put8(on ? 1 : 0);
  }
  case 24: {
    uint8_t mode = 0;
    if (zubo_UART_Get_Op_Mode(h->port, &mode) != 0) return -1;
    return put8(mode);
  }
  case 25: {
    uint32_t cts = 0;
    if (zubo_UART_Ioctl(h->port, ZUBO_UART_IOCTL_GET_CTS, &cts) != 0) return -1;
    return put32(cts);
  }
  case 26:
    if (!g_dtr_known) return -1;
    return put8(g_dtr_off ? 0 : 1);
  case 27: {
    uint32_t dal = 0;
    if (zubo_UART_Ioctl(h->port, ZUBO_UART_IOCTL_GET_DAL, &dal) != 0) return -1;
    return put32(dal);
  }
  default: return -1;
  }
}

extern "C" void nimb_uart_dtr_indication(uint32_t, uint32_t dtr_off) {
  // Stored before the callback, so that request 26 made from inside it gives the new state.
  // Closing device 0 does not withdraw this function, so it may run with no list at all.
  g_dtr_known = true;
  g_dtr_off = dtr_off;
  nimb_uart_record *first = g_handles ? reinterpret_cast<nimb_uart_record *>(nimbList_getAt(g_handles, 0)) : nullptr;
  if (first && first->cfg.callback) {
    // The event's flag is 1 when DTR is off, while request 26 answers 1 when it is on.
    uint8_t flag = dtr_off ? 1 : 0;
    first->cfg.callback(first, NIMB_UART_EVENT_DTR, 1, &flag, first->cfg.user);
  }
}

extern "C" void nimb_uart_reset_state(void) {
  // Only forgets the state: no port is closed and no record or list is freed.
  g_handles = nullptr;
  memset(g_saved, 0, sizeof g_saved);
  g_dtr_known = false;
  g_dtr_off = 0;
}
