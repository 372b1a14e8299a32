// The socket layer over router ports. Each socket is counted: one
// reference is its own (dropped when its port is released) and each call
// in progress holds one, so a socket is never freed under a caller. Lock
// order: the socket list, then a socket's queue; the poll mutex is taken
// alone, to register waiters and to wake them.
#include "ipcr_socket.h"

#include <string.h>

#include "ipc_router.h"
#include "ipc_router_internal.h"
#include "ipc_router_xport.h"
#include "memheap.h"
#include "vekt.h"
#include "tx_api.h"
#include "vekt_timer.h"

namespace {

// ipcr_socket refuses this as a type argument, so a socket takes this value only through the
// IPCR_SO_CONTROL option.
constexpr uint32_t kControlType = 0xFFFF0000u;
// Bits of sock::open. A new socket has both, nothing sets them again, and clearing the last one
// closes the port.
constexpr uint8_t kOpenRx = 1, kOpenTx = 2;
// Two bits on one signal: wake() sets the first and the call's timer the second, so that clearing
// a stale wake cannot lose a time-out.
constexpr uint32_t kWakeBit = 1, kTimerBit = 2;
constexpr int32_t kTickMs = 10;  // the kernel tick
constexpr uint32_t kAddrLen = sizeof(ipc_router_sockaddr);
static_assert(sizeof(ipc_router_sockaddr) == 44, "the socket address is 44 bytes");

// A queued message. It belongs to the socket's queue, packet included, until a receive unlinks it
// or flush_queue frees it.
struct rx_entry {
  rx_entry *next;
  ipc_router_packet *packet; // null: an empty message (a destination resumed)
  uint32_t size;
  ipc_router_address src;
  // Non-zero when the sender is owed ipc_router_core_read_done; a queued message is confirmed when
  // a receive takes it, not when it arrives.
  uint32_t confirm;
};

// peer_gone is not final: ipcr_connect refuses only a connected socket, so one whose peer went can
// be given a new peer.
enum class sock_state : int8_t { unconnected = 0, connected = 1, peer_gone = -1 };

// The list link and refs change under g_list_mutex; the queue, state, peer and open bits change
// under the socket's own mutex.
struct sock {
  sock *next;
  int fd;
  uint32_t type;
  ipc_router_port_handle port;
  int32_t refs;
  int32_t send_timeout;
  int32_t recv_timeout;
  vekt_mutex_t mutex;
  rx_entry *head, *tail;
  uint32_t count;
  uint8_t open;
  sock_state state;
  ipc_router_address peer;
  bool watching;
  uint32_t watched_service;
};

// Lives inside a blocking object on the blocked thread's stack, so it may be on g_waiters only
// during that object's lifetime.
struct waiter {
  waiter *next;
  vekt_signal_t signal;
  ipcr_pollfd *fds;
  uint32_t n;
  // Set for a blocked send alone; a poll or a receive registers no destination and so matches any.
  bool has_dest;
  ipc_router_address dest;
  ipcr_pollfd own;
};

vekt_mutex_t g_list_mutex;
vekt_mutex_t g_poll_mutex;
// Until ipcr_init has run, find() returns null without touching the mutexes.
bool g_ready;
sock *g_socks;
// Goes up by one for each socket and is not wound back on close, so a stale descriptor finds
// nothing instead of someone else's socket.
int g_next_fd = 1;
waiter *g_waiters;

int map(int rc) {
  switch (rc) {
  case IPC_ROUTER_STATUS_SUCCESS: return 0;
  case IPC_ROUTER_STATUS_NO_MEM: return IPCR_ENOMEM;
  case IPC_ROUTER_STATUS_BUSY: return IPCR_EBUSY;
  case IPC_ROUTER_STATUS_INVALID_ADDR: return IPCR_ENOTFOUND;
  default: return IPCR_EROUTER;
  }
}

bool same(const ipc_router_address &a, const ipc_router_address &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

// Looks a descriptor up and counts the caller in. Each non-null result must be paired with one
// release(), on error paths too.
sock *find(int fd) {
  if (!g_ready) return nullptr;
  vekt_pimutex_lock(&g_list_mutex);
  sock *s = g_socks;
  while (s && s->fd != fd) s = s->next;
  // Counted before the list lock is dropped; otherwise a release on another thread could free the
  // socket between the search and the count.
  if (s) s->refs++;
  vekt_pimutex_unlock(&g_list_mutex);
  return s;
}

// Wakes the waiters whose first entry for fd asks for one of the events of
// mask (peer-gone and closed are always asked for) and, when both name
// one, waits on the same destination. Returns how many it woke.
uint32_t wake(int fd, uint32_t mask, const ipc_router_address *dest) {
  uint32_t woken = 0;
  vekt_pimutex_lock(&g_poll_mutex);
  for (waiter *w = g_waiters; w; w = w->next) {
    for (uint32_t i = 0; i < w->n; i++) {
      if (w->fds[i].fd != fd) continue;
      // A resume for destination A wakes a send blocked on A and a poll asking for IPCR_POLLOUT,
      // but not a send blocked on B.
      if (((w->fds[i].events | IPCR_POLLHUP | IPCR_POLLNVAL) & mask) &&
          (!w->has_dest || !dest || same(w->dest, *dest))) {
        vekt_signal_set(&w->signal, kWakeBit);
        woken++;
      }
      // One entry per waiter is looked at, so a poll that lists the descriptor twice counts once
      // in the result.
      break;
    }
  }
  vekt_pimutex_unlock(&g_poll_mutex);
  return woken;
}

// The caller holds the socket's mutex, or is the last one to know the socket, as in release().
void flush_queue(sock *s) {
  rx_entry *e = s->head;
  s->head = s->tail = nullptr;
  s->count = 0;
  while (e) {
    rx_entry *next = e->next;
    ipc_router_packet_free(e->packet);
    sys_free(e);
    e = next;
  }
}

// Drops one reference; whoever drops the last one frees the socket, be it an API call or the
// router's closed event.
void release(sock *s) {
  vekt_pimutex_lock(&g_list_mutex);
  // The count and the unlinking share one hold of the list lock, so find() cannot hand out a
  // socket whose count has reached zero.
  const bool last = --s->refs == 0;
  if (last) {
    for (sock **at = &g_socks; *at; at = &(*at)->next) {
      if (*at == s) {
        *at = s->next;
        break;
      }
    }
  }
  vekt_pimutex_unlock(&g_list_mutex);
  if (!last) return;
  // Kept aside because the socket is freed before the wake below needs its descriptor.
  const int fd = s->fd;
  flush_queue(s);
  vekt_pimutex_destroy(&s->mutex);
  sys_free(s);
  // A poll still naming the descriptor scans again, finds no socket and reports IPCR_POLLNVAL.
  wake(fd, IPCR_POLLNVAL, nullptr);
}

// Takes over the packet in every case: it is queued, or freed when there is no memory for the
// entry. The caller holds the socket's mutex.
void enqueue(sock *s, ipc_router_packet *packet, uint32_t size, const ipc_router_address &src, uint32_t confirm) {
  auto *e = static_cast<rx_entry *>(sys_calloc(1, sizeof(rx_entry)));
  if (!e) {
    ipc_router_packet_free(packet);
    return;
  }
  *e = rx_entry{nullptr, packet, size, src, confirm};
  if (s->tail) s->tail->next = e;
  else s->head = e;
  s->tail = e;
  s->count++;
}

// The router's delivery for a port. It owns the packet from here, so each path below either queues
// it or frees it.
void on_rx(ipc_router_port_handle port, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
           uint32_t size, uint32_t confirm) {
  sock *s = static_cast<sock *>(cookie);
  vekt_pimutex_lock(&s->mutex);
  // A control socket fails the type test, so data sent to its port is dropped; its queue is filled
  // from on_event.
  const bool open = s->state != sock_state::peer_gone && (s->open & kOpenRx) &&
                    (s->type == IPCR_SOCK_DGRAM || s->type == IPCR_SOCK_SEQPACKET);
  if (open && s->state == sock_state::connected && !same(*src, s->peer)) {
    // Not from the peer: dropped, but its sender is not left waiting.
    vekt_pimutex_unlock(&s->mutex);
    ipc_router_packet_free(packet);
    if (confirm) ipc_router_core_read_done(port, src);
    return;
  }
  if (!open) {
    vekt_pimutex_unlock(&s->mutex);
    ipc_router_packet_free(packet);
    return;
  }
  enqueue(s, packet, size, *src, confirm);
  vekt_pimutex_unlock(&s->mutex);
  // Woken after the socket's mutex is dropped, since the poll mutex is never taken inside another
  // lock here.
  wake(s->fd, IPCR_POLLIN, nullptr);
}

// Gives a control socket a router event as an ordinary message in the control format, readable
// with ipcr_recvfrom. Server events fill the words with service, instance, node and port; a
// client's removal fills node and port, then two zeros.
void queue_ctrl(sock *s, uint32_t type, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  const ipc_router_ctrl_msg m{type, {w1, w2, w3, w4}};
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(&m, b);
  ipc_router_packet *p = ipc_router_packet_new(0, sizeof b);
  if (!p || ipc_router_packet_append(&p, b, sizeof b) != 0) {
    ipc_router_packet_free(p);
    return;
  }
  vekt_pimutex_lock(&s->mutex);
  // The source is the control address for both node and port, and confirm is 0 because no sender
  // waits for the read.
  enqueue(s, p, sizeof b, {IPCR_CTRL_NODE, IPCR_CTRL_NODE}, 0);
  vekt_pimutex_unlock(&s->mutex);
  wake(s->fd, IPCR_POLLIN, nullptr);
}

void on_event(ipc_router_port_handle, void *cookie, uint32_t event, const void *data) {
  sock *s = static_cast<sock *>(cookie);
  // Handled before the open check: ipcr_shutdown clears both bits before it closes the port, so
  // the check would swallow this event and the socket's own reference would never be dropped.
  if (event == IPC_ROUTER_EVENT_CLOSED) {
    release(s);
    return;
  }
  if (!(s->open & kOpenRx)) return;
  const bool control = s->type == kControlType;
  switch (event) {
  case IPC_ROUTER_EVENT_NEW_SERVER:
  case IPC_ROUTER_EVENT_REMOVE_SERVER: {
    if (!control) break;
    const auto *ev = static_cast<const ipc_router_server_event *>(data);
    // Without a watch, a control socket hears of every service; with one, only of that service.
    if (s->watching && ev->name.service != s->watched_service) break;
    queue_ctrl(s, event == IPC_ROUTER_EVENT_NEW_SERVER ? IPC_ROUTER_MSG_NEW_SERVER : IPC_ROUTER_MSG_REMOVE_SERVER,
               ev->name.service, ev->name.instance, ev->addr.node_id, ev->addr.port_id);
    break;
  }
  case IPC_ROUTER_EVENT_REMOVE_CLIENT: {
    const auto *addr = static_cast<const ipc_router_address *>(data);
    if (control) {
      queue_ctrl(s, IPC_ROUTER_MSG_REMOVE_CLIENT, addr->node_id, addr->port_id, 0, 0);
      break;
    }
    vekt_pimutex_lock(&s->mutex);
    // Only the exact node and port the socket is connected to counts. Messages not yet read are
    // discarded with the peer, and later receives return IPCR_ENOTFOUND.
    const bool gone = s->state == sock_state::connected && same(s->peer, *addr);
    if (gone) {
      s->state = sock_state::peer_gone;
      s->peer = {};
      flush_queue(s);
    }
    vekt_pimutex_unlock(&s->mutex);
    // A blocked receive asks for IPCR_POLLIN; a blocked send is reached by IPCR_POLLHUP, which
    // wake() matches whatever the waiter asked for.
    if (gone) wake(s->fd, IPCR_POLLIN | IPCR_POLLHUP, nullptr);
    break;
  }
  case IPC_ROUTER_EVENT_RESUME_TX: {
    const auto *addr = static_cast<const ipc_router_address *>(data);
    if (wake(s->fd, IPCR_POLLOUT, addr) == 0) {
      // Nobody is blocked: the next receive says so with an empty message.
      vekt_pimutex_lock(&s->mutex);
      // A receive returns 0 for this entry and gives the resumed destination as the source
      // address.
      enqueue(s, nullptr, 0, *addr, 0);
      vekt_pimutex_unlock(&s->mutex);
      wake(s->fd, IPCR_POLLIN, nullptr);
    }
    break;
  }
  default:
    break;
  }
}

int check_addr(const ipc_router_sockaddr *addr, uint32_t len) {
  // The length must match exactly; a larger buffer is refused as well as a shorter one.
  if (!addr || len != kAddrLen) return IPCR_EINVAL;
  if (addr->family != AF_IPC_ROUTER) return IPCR_EAFNOSUPPORT;
  if (addr->addrtype != IPCR_ADDR_PORT && addr->addrtype != IPCR_ADDR_NAME) return IPCR_EOPNOTSUPP;
  return 0;
}

// A blocked call's registration: its signal, and a timer on it when the
// call has a time-out. A deferrable time-out is the thread's own marked wait
// instead (the idle processor does not wake for it), up to a deadline in
// kernel ticks.
struct blocking {
  waiter w{};
  vekt_timer_t timer = nullptr;
  bool deferrable = false;
  ULONG deadline = 0;

  // Registers the call before its caller first checks for work, then starts the time-out. With a
  // negative or zero time-out there is no limit, and only wake() ends the wait.
  blocking(ipcr_pollfd *fds, uint32_t n, const ipc_router_address *dest, int32_t timeout_ms,
           bool deferrable_timeout = false) {
    vekt_signal_init(&w.signal);
    w.fds = fds;
    w.n = n;
    if (dest) {
      w.has_dest = true;
      w.dest = *dest;
    }
    vekt_pimutex_lock(&g_poll_mutex);
    w.next = g_waiters;
    g_waiters = &w;
    vekt_pimutex_unlock(&g_poll_mutex);
    if (timeout_ms > 0 && deferrable_timeout) {
      deferrable = true;
      // Rounded up to whole ticks, so the wait is not cut short: 25 ms gives (25 + 9) / 10 = 3
      // ticks, and 1 ms gives 1.
      deadline = tx_time_get() + (ULONG)((timeout_ms + kTickMs - 1) / kTickMs);
    } else if (timeout_ms > 0) {
      vekt_timer_attr_t attr{};
      vekt_timer_attr_set_duration(&attr, (uint64_t)timeout_ms * VEKT_COUNTS_PER_MS);
      vekt_timer_attr_set_signal(&attr, &w.signal, kTimerBit);
      vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT);
      if (vekt_timer_create(&timer, &attr) != 0) timer = nullptr;
      else vekt_timer_start(timer);
    }
  }
  // The order matters: the timer goes first because it sets the signal, then the waiter leaves the
  // list so that wake() cannot reach it, and only then is the signal destroyed.
  ~blocking() {
    if (timer) {
      vekt_timer_stop(timer);
      vekt_timer_delete(timer);
    }
    vekt_pimutex_lock(&g_poll_mutex);
    for (waiter **at = &g_waiters; *at; at = &(*at)->next) {
      if (*at == &w) {
        *at = w.next;
        break;
      }
    }
    vekt_pimutex_unlock(&g_poll_mutex);
    vekt_signal_destroy(&w.signal);
  }
  // Called before each check, not after it: a wake that lands between the check and the wait stays
  // set and ends the wait at once. The timer's bit is left alone, so an expired time-out still
  // counts.
  void clear() { vekt_signal_clear(&w.signal, kWakeBit); }
  // False once the time-out has run out.
  bool wait() {
    if (deferrable) {
      // The deadline is fixed at construction, so repeated wakes do not extend the time-out. The
      // signed difference holds across a wrap of the counter: with 32-bit ticks, deadline 5 and
      // time 0xFFFFFFFE leave 7.
      const LONG left = (LONG)(deadline - tx_time_get());
      if (left <= 0) return false;
      uint32_t bits = 0;
      return vekt_signal_wait_timed_ext(&w.signal, kWakeBit, VEKT_SIGNAL_ANY, &bits,
                                        (uint64_t)left * kTickMs * VEKT_COUNTS_PER_MS) == VEKT_OK;
    }
    const uint32_t bits = vekt_signal_wait(&w.signal, kWakeBit | kTimerBit, VEKT_SIGNAL_ANY);
    // The time-out wins when both bits are set. The second look catches a timer that fired just
    // after the wait returned.
    return !(bits & kTimerBit) && !(vekt_signal_get(&w.signal) & kTimerBit);
  }
};

}  // namespace

void ipcr_init(void) {
  // A repeated call does nothing; initialising the mutexes again could break a holder.
  if (g_ready) return;
  vekt_pimutex_init(&g_list_mutex);
  vekt_pimutex_init(&g_poll_mutex);
  g_ready = true;
}

int ipcr_socket(int domain, int type, int) {
  if (domain != AF_IPC_ROUTER) return IPCR_EAFNOSUPPORT;
  if (type != IPCR_SOCK_DGRAM && type != IPCR_SOCK_SEQPACKET) return IPCR_EOPNOTSUPP;
  if (!g_ready) return IPCR_EROUTER;
  auto *s = static_cast<sock *>(sys_calloc(1, sizeof(sock)));
  if (!s) return IPCR_ENOMEM;
  s->type = (uint32_t)type;
  // The socket's own reference, dropped when the router reports the port closed, or below if the
  // port never opens.
  s->refs = 1;
  // Milliseconds: a send waits up to five seconds by default, while a receive, at -1, waits
  // without limit.
  s->send_timeout = 5000;
  s->recv_timeout = -1;
  s->open = kOpenRx | kOpenTx;
  vekt_pimutex_init(&s->mutex);
  vekt_pimutex_lock(&g_list_mutex);
  // Set before the port opens, because the callbacks use the descriptor to wake waiters.
  s->fd = g_next_fd++;
  s->next = g_socks;
  g_socks = s;
  vekt_pimutex_unlock(&g_list_mutex);
  const int rc = ipc_router_core_open(&s->port, 0, on_rx, s, on_event, s, nullptr);
  if (rc != 0) {
    s->port = nullptr;
    // With no port there will be no closed event, so the socket's own reference is dropped here,
    // which also takes it off the list.
    release(s);
    return map(rc);
  }
  return s->fd;
}

// Binding registers the port as a server of a name; a port address is refused.
int ipcr_bind(int fd, const ipc_router_sockaddr *addr, uint32_t addrlen) {
  int rc = check_addr(addr, addrlen);
  if (rc != 0) return rc;
  if (addr->addrtype != IPCR_ADDR_NAME) return IPCR_EOPNOTSUPP;
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  const ipc_router_name name{addr->address.name.service, addr->address.name.instance};
  rc = map(ipc_router_core_reg_server(s->port, &name));
  release(s);
  return rc;
}

// Nothing is sent to the peer. Connecting records the address, which becomes the default
// destination of sends and the only source on_rx accepts.
int ipcr_connect(int fd, const ipc_router_sockaddr *addr, uint32_t addrlen) {
  int rc = check_addr(addr, addrlen);
  if (rc != 0) return rc;
  if (addr->addrtype != IPCR_ADDR_PORT) return IPCR_EOPNOTSUPP;
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  vekt_pimutex_lock(&s->mutex);
  if (s->state == sock_state::connected) {
    rc = IPCR_EISCONN;
  } else {
    s->peer = {addr->address.port.node_id, addr->address.port.port_id};
    s->state = sock_state::connected;
  }
  vekt_pimutex_unlock(&s->mutex);
  release(s);
  return rc;
}

int ipcr_sendto(int fd, const void *buf, uint32_t len, uint32_t flags, const ipc_router_sockaddr *addr,
                uint32_t addrlen) {
  if (!buf && len) return IPCR_EINVAL;
  if (addr) {
    int rc = check_addr(addr, addrlen);
    if (rc != 0) return rc;
  }
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  int rc = 0;
  ipc_router_address dest{};
  // State and peer are copied together, as a peer's removal may change both while this call runs.
  vekt_pimutex_lock(&s->mutex);
  const sock_state state = s->state;
  const ipc_router_address peer = s->peer;
  const bool can_send = (s->open & kOpenTx) != 0;
  vekt_pimutex_unlock(&s->mutex);
  // A send by name makes one attempt and does not wait: a busy status comes back as IPCR_EBUSY.
  if (addr && addr->addrtype == IPCR_ADDR_NAME) {
    if (s->type != IPCR_SOCK_DGRAM) {
      rc = IPCR_ENAMETYPE;
    } else {
      const ipc_router_name name{addr->address.name.service, addr->address.name.instance};
      rc = map(ipc_router_core_send_to_name(s->port, &name, buf, len));
    }
    release(s);
    return rc == 0 ? (int)len : rc;
  }
  // An explicit port address takes precedence over the connected peer.
  if (addr) dest = {addr->address.port.node_id, addr->address.port.port_id};
  else if (state == sock_state::connected) dest = peer;
  else rc = state == sock_state::peer_gone ? IPCR_ENOTFOUND : IPCR_ENODEST;
  if (rc == 0 && !can_send) rc = IPCR_EOPNOTSUPP;
  if (rc != 0) {
    release(s);
    return rc;
  }
  int r;
  // A zero time-out means one attempt only when no flags are given; IPCR_MSG_DONTWAIT means it
  // whatever the time-out.
  if ((flags & IPCR_MSG_DONTWAIT) || (s->send_timeout == 0 && flags == 0)) {
    r = ipc_router_core_send(s->port, &dest, buf, len);
  } else {
    ipcr_pollfd self{fd, IPCR_POLLOUT, 0};
    // Registered with the destination, so a resume of another one does not wake this send.
    blocking b(&self, 1, &dest, s->send_timeout);
    for (;;) {
      b.clear();
      r = ipc_router_core_send(s->port, &dest, buf, len);
      // Only a busy destination is worth another try; success and every other status end the loop.
      if (r != IPC_ROUTER_STATUS_BUSY) break;
      if (!b.wait()) {
        // A local mark for an expired wait, turned into IPCR_ETIMEDOUT below before map() is used.
        r = -1;
        break;
      }
    }
  }
  if (r == -1) rc = IPCR_ETIMEDOUT;
  else if (r == IPC_ROUTER_STATUS_INVALID_ADDR && state == sock_state::unconnected) rc = IPCR_ENEVERCONN;
  else rc = map(r);
  release(s);
  return rc == 0 ? (int)len : rc;
}

int ipcr_send(int fd, const void *buf, uint32_t len, uint32_t flags) {
  return ipcr_sendto(fd, buf, len, flags, nullptr, 0);
}

int ipcr_recvfrom(int fd, void *buf, uint32_t len, uint32_t flags, ipc_router_sockaddr *addr, uint32_t *addrlen) {
  if ((!buf && len) || (addr && !addrlen) || (addr && *addrlen < kAddrLen)) return IPCR_EINVAL;
  // Written before the socket is looked up, so it is set even when the call then fails.
  if (addrlen) *addrlen = kAddrLen;
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  if (!(s->open & kOpenRx)) {
    release(s);
    return IPCR_EOPNOTSUPP;
  }
  bool waited = false;
  if (!(flags & IPCR_MSG_DONTWAIT) && !(s->recv_timeout == 0 && flags == 0)) {
    ipcr_pollfd self{fd, IPCR_POLLIN, 0};
    blocking b(&self, 1, nullptr, s->recv_timeout);
    for (;;) {
      b.clear();
      vekt_pimutex_lock(&s->mutex);
      // A lost peer or a shut receive side also ends the wait, since the queue may then stay empty
      // for good.
      const bool ready = s->count > 0 || s->state == sock_state::peer_gone || !(s->open & kOpenRx);
      vekt_pimutex_unlock(&s->mutex);
      if (ready) break;
      if (!b.wait()) {
        waited = true;
        break;
      }
    }
  }
  vekt_pimutex_lock(&s->mutex);
  // Looked at afresh under the lock: another reader may have emptied the queue since the wait,
  // giving IPCR_EAGAIN, and a message that came in as the time ran out is still delivered.
  rx_entry *e = s->head;
  int rc;
  if (!e) {
    rc = s->state == sock_state::peer_gone ? IPCR_ENOTFOUND : waited ? IPCR_ETIMEDOUT : IPCR_EAGAIN;
  } else if (flags & IPCR_MSG_PEEK) {
    rc = (int)e->size;
    e = nullptr;
  } else if (e->size > len && !(flags & IPCR_MSG_TRUNC)) {
    rc = IPCR_EMSGSIZE;
    e = nullptr;
  } else {
    s->head = e->next;
    if (!s->head) s->tail = nullptr;
    s->count--;
    rc = (int)e->size;
  }
  vekt_pimutex_unlock(&s->mutex);
  if (e) {
    // With IPCR_MSG_TRUNC, a 100-byte message read into 40 bytes copies 40, returns 100 and loses
    // the rest.
    const uint32_t n = e->size < len ? e->size : len;
    if (e->packet) ipc_router_packet_pull(&e->packet, buf, n);
    ipc_router_packet_free(e->packet);
    // Done without the socket's mutex held, after the entry has left the queue.
    if (e->confirm) ipc_router_core_read_done(s->port, &e->src);
    if (addr) {
      addr->family = AF_IPC_ROUTER;
      addr->addrtype = IPCR_ADDR_PORT;
      addr->address.port.node_id = e->src.node_id;
      addr->address.port.port_id = e->src.port_id;
    }
    sys_free(e);
  }
  release(s);
  return rc;
}

int ipcr_recv(int fd, void *buf, uint32_t len, uint32_t flags) {
  return ipcr_recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

namespace {

// Fills revents without blocking and returns how many entries are ready, or -1 at the first
// descriptor with no socket; entries after that one are not visited.
int scan(ipcr_pollfd *fds, uint32_t count) {
  int ready = 0;
  for (uint32_t i = 0; i < count; i++) {
    // A negative descriptor marks an unused entry; its revents is left as it was.
    if (fds[i].fd < 0) continue;
    fds[i].revents = 0;
    sock *s = find(fds[i].fd);
    if (!s) {
      fds[i].revents = IPCR_POLLNVAL;
      return -1;
    }
    vekt_pimutex_lock(&s->mutex);
    if (s->state == sock_state::peer_gone) {
      fds[i].revents = IPCR_POLLHUP;
    } else {
      if ((fds[i].events & IPCR_POLLIN) && s->count) fds[i].revents |= IPCR_POLLIN;
      if ((fds[i].events & IPCR_POLLOUT) && s->state != sock_state::connected) fds[i].revents |= IPCR_POLLOUT;
    }
    vekt_pimutex_unlock(&s->mutex);
    release(s);
    // Counts entries, not events: one that is both readable and writable adds 1.
    ready += fds[i].revents != 0;
  }
  return ready;
}

}  // namespace

namespace {

int poll_for(ipcr_pollfd *fds, uint32_t count, int32_t timeout_ms, bool deferrable) {
  if (!fds && count) return IPCR_EINVAL;
  // A zero time-out is a single look, with no waiter registered.
  if (timeout_ms == 0) return scan(fds, count);
  // Registered before the first scan, so that an event between the scan
  // and the wait is not lost.
  blocking b(fds, count, nullptr, timeout_ms, deferrable);
  for (;;) {
    b.clear();
    const int ready = scan(fds, count);
    // The -1 for an unknown descriptor ends the poll too, not just a ready entry.
    if (ready != 0) return ready;
    // One last scan picks up an event that arrived together with the time-out.
    if (!b.wait()) return scan(fds, count);
  }
}

}  // namespace

int ipcr_poll(ipcr_pollfd *fds, uint32_t count, int32_t timeout_ms) {
  return poll_for(fds, count, timeout_ms, false);
}

int ipcr_poll_deferrable(ipcr_pollfd *fds, uint32_t count, int32_t timeout_ms) {
  return poll_for(fds, count, timeout_ms, true);
}

int ipcr_setsockopt(int fd, int level, int option, const void *value, uint32_t length) {
  if (!value || length < 4) return IPCR_EINVAL;
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  uint32_t v;
  // Only the first four bytes are used; copying them puts no alignment demand on the caller's
  // pointer.
  memcpy(&v, value, 4);
  int rc = 0;
  vekt_pimutex_lock(&s->mutex);
  if (level == IPCR_SOL_IPC_ROUTER && option == IPCR_SO_CONTROL) {
    // Allowed only before a peer is set and while nothing is queued, so data and control messages
    // do not mix. The value is not looked at: 0 turns control on as well.
    if (s->state == sock_state::unconnected && s->count == 0) s->type = kControlType;
    else rc = IPCR_EOPNOTSUPP;
  } else if (level == IPCR_SOL_IPC_ROUTER && option == IPCR_SO_WATCH_SERVICE && s->type == kControlType) {
    s->watching = true;
    s->watched_service = v;
  } else if (level == IPCR_SOL_SOCKET && option == IPCR_SO_RCVTIMEO) {
    // Read when a receive begins, so one already blocked keeps its old limit.
    s->recv_timeout = (int32_t)v;
  } else if (level == IPCR_SOL_SOCKET && option == IPCR_SO_SNDTIMEO) {
    s->send_timeout = (int32_t)v;
  } else {
    rc = IPCR_EOPNOTSUPP;
  }
  vekt_pimutex_unlock(&s->mutex);
  release(s);
  return rc;
}

// Closes the receive side for 0, the send side for 1 and both for 2.
int ipcr_shutdown(int fd, int how) {
  sock *s = find(fd);
  if (!s) return IPCR_EBADF;
  vekt_pimutex_lock(&s->mutex);
  const uint8_t before = s->open;
  if (how == 0 || how == 2) s->open &= (uint8_t)~kOpenRx;
  if (how == 1 || how == 2) s->open &= (uint8_t)~kOpenTx;
  // True only for the call that clears the last bit, so the port is closed once. Shutting receive
  // and then send takes open from 3 to 2 to 0, and the second call closes it.
  const bool close_port = before != 0 && s->open == 0 && s->port;
  vekt_pimutex_unlock(&s->mutex);
  // Blocked callers of the socket return rather than wait on a closed one.
  wake(fd, IPCR_POLLNVAL, nullptr);
  // Closing the port releases it, and its release drops the socket's own
  // reference.
  if (close_port) ipc_router_core_close(s->port);
  // The reference from find() has kept the socket alive through the port's close, even if the
  // closed event dropped the socket's own reference meanwhile.
  release(s);
  return 0;
}

// The descriptor can still be found until the port's closed event and any calls in progress have
// dropped their references.
int ipcr_close(int fd) { return ipcr_shutdown(fd, 2); }

// The descriptor is ignored, so no socket is needed. On entry count holds the room in addrs, on
// return the number of entries written; the result is the router's total.
int ipcr_find_all_servers(int, const ipc_router_sockaddr *name, ipc_router_sockaddr *addrs, uint32_t *instances,
                          uint32_t *count, uint32_t flags) {
  // A null or zero count asks for the total alone, and addrs may then be null.
  const uint32_t room = count ? *count : 0;
  if (!name || (room && !addrs)) return IPCR_EINVAL;
  ipc_router_server_info *found = nullptr;
  if (room) {
    found = static_cast<ipc_router_server_info *>(sys_calloc(room, sizeof(ipc_router_server_info)));
    if (!found) return IPCR_ENOMEM;
  }
  const ipc_router_name n{name->address.name.service, name->address.name.instance};
  uint32_t written = room, total = 0;
  ipc_router_core_find_all_servers(nullptr, &n, found, &written, &total, (flags & 1) ? 0 : 0xFFFFFFFFu);
  for (uint32_t i = 0; i < written; i++) {
    addrs[i].family = AF_IPC_ROUTER;
    addrs[i].addrtype = IPCR_ADDR_PORT;
    addrs[i].address.port.node_id = found[i].node_id;
    addrs[i].address.port.port_id = found[i].port_id;
    if (instances) instances[i] = found[i].instance;
  }
  if (found) sys_free(found);
  if (count) *count = written;
  return (int)total;
}

// Abandons the state without destroying or freeing anything: the mutexes are overwritten as blank
// values for ipcr_init to set up again. It takes no lock, so no socket call may be running.
void ipcr_forget(void) {
  g_socks = nullptr;
  g_waiters = nullptr;
  g_next_fd = 1;
  g_list_mutex = vekt_mutex_t{};
  g_poll_mutex = vekt_mutex_t{};
  g_ready = false;
}

void ipcr_reset_state(void) {
  g_socks = nullptr;
  g_waiters = nullptr;
  g_next_fd = 1;
  // Unlike ipcr_forget, this destroys the mutexes, which exist only if ipcr_init has run.
  if (g_ready) {
    vekt_pimutex_destroy(&g_list_mutex);
    vekt_pimutex_destroy(&g_poll_mutex);
  }
  g_ready = false;
}
