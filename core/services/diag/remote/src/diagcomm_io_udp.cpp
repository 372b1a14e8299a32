// The datagram sockets of the modem's connections on the IPC router:
// finding the modem's server, opening a connection as a named server or as
// its client, sending, and the reader thread "diagcomm_udp" that receives
// each connection's datagrams into its buffer and hands them on.
#include <string.h>

#include "diag.h"
#include "diagcomm_io.h"
#include "diagcomm_remote.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "osal.h"
#include "timer.h"
#include "diagcomm_io_udp.h"

namespace diagcomm_udp_state {
bool g_thread_started;
uint32_t g_open_sockets;
} // namespace diagcomm_udp_state

namespace {

using namespace diagcomm_udp_state;

using conn = diagcomm_io_conn_type;

#define LOG1(...) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, __VA_ARGS__)
#define LOG0(text) F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, text)

constexpr uint32_t kSendTimeoutMs = 5000;
constexpr int32_t kPollMs = 100;
constexpr uint32_t kBackoffMs = 10;
// What opening a connection and sending on it answer besides success.
constexpr int32_t kErrTooManySockets = -10;  // every socket of the table is open
constexpr int32_t kErrSocket = -5;           // no server, no socket, or not open or not connected

ipcr_pollfd g_poll[DIAGCOMM_SOCKETS_MAX];
conn *g_poll_conn[DIAGCOMM_SOCKETS_MAX];
uint32_t g_poll_count;
// Bumped at each change of the table: the reader polls a copy, whose
// entries may have been closed (and their numbers reused) meanwhile.
uint32_t g_table_gen;
vekt_mutex_t g_table_mutex;
vekt_thread_t g_thread;

ipc_router_sockaddr name_of(uint32_t service, uint32_t instance) {
  ipc_router_sockaddr a{};
  a.family = AF_IPC_ROUTER;
  a.addrtype = IPCR_ADDR_NAME;
  a.address.name.service = service;
  a.address.name.instance = instance;
  return a;
}

bool lookup(const ipc_router_sockaddr &name, ipc_router_sockaddr *out) {
  uint32_t count = 1;
  const int n = ipcr_find_all_servers(0, &name, out, nullptr, &count, 0);
  if (n < 1 || count < 1) return false;
  LOG1("Got service with addr <%u,%u>", out->address.port.node_id);
  return true;
}

// The router's events on a control socket watching the service: each is
// read and dropped, and the name looked up again.
constexpr uint32_t kCtrlMsgSize = 20;

void drop_from_poll(conn &c) {
  vekt_pimutex_lock(&g_table_mutex);
  g_table_gen++;
  for (uint32_t i = 0; i < g_poll_count; i++)
    if (g_poll_conn[i] == &c) {
      g_poll[i] = g_poll[g_poll_count - 1];
      g_poll_conn[i] = g_poll_conn[g_poll_count - 1];
      g_poll_count--;
      break;
    }
  vekt_pimutex_unlock(&g_table_mutex);
}

// Only while the table is the one polled: a connection reopened since
// then is another socket.
void forget(conn &c, uint32_t gen) {
  vekt_pimutex_lock(&g_table_mutex);
  const bool same = gen == g_table_gen;
  vekt_pimutex_unlock(&g_table_mutex);
  if (!same) return;
  drop_from_poll(c);
  c.gone = true;
}

void *reader(void *) {
  for (;;) {
    vekt_pimutex_lock(&g_table_mutex);
    const uint32_t n = g_poll_count;
    ipcr_pollfd fds[DIAGCOMM_SOCKETS_MAX];
    conn *owners[DIAGCOMM_SOCKETS_MAX];
    memcpy(fds, g_poll, sizeof fds);
    memcpy(owners, g_poll_conn, sizeof owners);
    const uint32_t gen = g_table_gen;
    vekt_pimutex_unlock(&g_table_mutex);
    for (uint32_t i = 0; i < n; i++) fds[i].revents = 0;
    // The time-out only has the table looked at again (an idle processor
    // need not wake for it: any wake-up serves it, the one a new
    // connection's first datagram brings included).
    const int rc = n ? ipcr_poll_deferrable(fds, n, kPollMs) : 0;
    if (n == 0) timer_sleep(kPollMs, TIMER_UNIT_MSEC, 0);
    if (rc < 0 && gen != g_table_gen) continue; // a socket of the copy was closed
    if (rc < 0) {
      LOG1("ipcr_poll returned %d", rc);
      g_thread_started = false;
      return nullptr;
    }
    for (uint32_t i = 0; i < n && rc > 0; i++) {
      conn &c = *owners[i];
      if (fds[i].revents & IPCR_POLLHUP) {
        // The modem's server went (its restart): its socket would be
        // readable for ever. The next feature mask opens it again.
        LOG1("diag: the modem's %d connection went", c.channel_type);
        forget(c, gen);
        continue;
      }
      if (!(fds[i].revents & IPCR_POLLIN)) continue;
      if (c.pending) {
        // The consumer has not taken the last one: the next waits.
        timer_sleep(kBackoffMs, TIMER_UNIT_MSEC, 0);
        continue;
      }
      // An empty datagram: the peer takes data again, and the sends it
      // refused go out on the diagnostic task.
      if (diagcomm_io_udp_read(&c) == 0 && c.blocked) {
        if (c.channel_type == DIAGCOMM_IO_CMD) LOG0("Flow disabled on command channel");
        c.write_ready = true;
        c.resumed = true;
        diagcomm_io_notify_rx(&c);
      }
    }
  }
}

} // namespace

void diagcomm_udp_thread_start(diagcomm_io_conn_type *c) {
  if (!c) ERR_FATAL(0, 0, 0);
  if (g_thread_started) return;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "diagcomm_udp");
  vekt_thread_attr_set_priority(&attr, 227);
  vekt_thread_attr_set_stack_size(&attr, 4096);
  if (vekt_thread_create(&g_thread, &attr, reader, nullptr) != 0) ERR_FATAL(0, 0, 0);
  g_thread_started = true;
}

int diagcomm_io_udp_find_server(uint32_t service, uint32_t instance, ipc_router_sockaddr *addr, int32_t timeout_ms) {
  const ipc_router_sockaddr name = name_of(service, instance);
  if (timeout_ms == 0) return lookup(name, addr) ? 0 : -1;
  const int fd = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG1("Control FD creation failed rc = %d!", fd);
    return -1;
  }
  int rc = ipcr_setsockopt(fd, IPCR_SOL_IPC_ROUTER, IPCR_SO_CONTROL, nullptr, 0);
  if (rc != 0) LOG1("Setting socket option failed with rc = %d", rc);
  if (rc == 0) {
    rc = ipcr_setsockopt(fd, IPCR_SOL_IPC_ROUTER, IPCR_SO_WATCH_SERVICE, &service, sizeof service);
    if (rc != 0) LOG1("Setting socket type pref failed with rc= %d", rc);
  }
  int32_t left = timeout_ms;
  while (rc == 0 && !lookup(name, addr)) {
    // Polled in the reader's steps, well inside any watchdog report period.
    int32_t wait = kPollMs;
    if (left >= 0 && left < wait) wait = left;
    diag_kick_watchdog();
    ipcr_pollfd pfd = {fd, IPCR_POLLIN, 0};
    const int n = ipcr_poll(&pfd, 1, wait);
    if (n < 0) {
      LOG1("poll returned error = %d", n);
      rc = n;
      break;
    }
    if (left >= 0) left -= wait;
    if (n == 0 && left == 0) {
      LOG0("poll timedout!");
      rc = -1;
      break;
    }
    uint8_t msg[kCtrlMsgSize];
    while (ipcr_recv(fd, msg, sizeof msg, IPCR_MSG_DONTWAIT) > 0) {
    }
  }
  ipcr_close(fd);
  return rc == 0 ? 0 : -1;
}

int diagcomm_io_udp_open(diagcomm_io_conn_type *cp) {
  conn &c = *cp;
  static bool table_ready;
  if (!table_ready) {
    vekt_pimutex_init(&g_table_mutex);
    table_ready = true;
  }
  if (!c.mutex_ready) {
    vekt_pimutex_init(&c.mutex);
    c.mutex_ready = true;
  }
  if (g_open_sockets >= DIAGCOMM_SOCKETS_MAX) {
    LOG1("diagcomm_io_udp_open: Number of sockets opened exceeds limit: %d", g_open_sockets);
    return kErrTooManySockets;
  }
  // A client's server looked up once: the diagnostic task cannot wait for
  // one that may never come (the next feature mask tries again).
  ipc_router_sockaddr server{};
  if (!c.is_server &&
      diagcomm_io_udp_find_server(c.name.address.name.service, c.name.address.name.instance, &server, 0) != 0) {
    LOG0("Getting server addr failed!");
    return kErrSocket;
  }
  const int fd = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG1("Could not create UDP socket - %d", fd);
    return kErrSocket;
  }
  int rc = 0;
  if (c.send_flags == 0) {
    // Blocking sends wait 5 s at most; these connections send without
    // waiting.
    const uint32_t timeout = kSendTimeoutMs;
    rc = ipcr_setsockopt(fd, IPCR_SOL_SOCKET, IPCR_SO_SNDTIMEO, &timeout, sizeof timeout);
    if (rc != 0) {
      LOG1("Setting socket option failed with rc = %d", rc);
      ipcr_close(fd);
      return kErrSocket;
    }
  }
  if (c.is_server) {
    rc = ipcr_bind(fd, &c.name, sizeof c.name);
    if (rc != 0) LOG0("Failed to bind address!");
  } else {
    rc = ipcr_connect(fd, &server, sizeof server);
    if (rc != 0) LOG1("Connect returned %d", rc);
  }
  if (rc != 0) {
    ipcr_close(fd);
    return kErrSocket;
  }
  if (!c.buf) {
    c.buf = static_cast<uint8_t *>(sys_malloc(c.buf_size));
    if (!c.buf) ERR_FATAL(c.buf_size, 0, 0);
  }
  c.fd = fd;
  c.open = true;
  c.write_ready = true;
  c.have_peer = false;
  c.pending = 0;
  c.gone = false;
  // A client is connected to its server; a server once a peer spoke.
  diagcomm_io_conn_changed(&c, !c.is_server);
  g_open_sockets++;
  vekt_pimutex_lock(&g_table_mutex);
  g_table_gen++;
  if (g_poll_count < DIAGCOMM_SOCKETS_MAX) {
    g_poll[g_poll_count] = {fd, IPCR_POLLIN, 0};
    g_poll_conn[g_poll_count++] = &c;
  }
  vekt_pimutex_unlock(&g_table_mutex);
  return 0;
}



int32_t diagcomm_io_udp_send(diagcomm_io_conn_type *cp, const void *buf, uint32_t length) {
  conn &c = *cp;
  if (length == 0) ERR_FATAL(0, 0, 0);
  if (c.io_type != DIAGCOMM_IO_TYPE_IPCR_UDP) {
    LOG1("diagcomm_io_udp_send:: Unsupported io_type: %d", c.io_type);
    ERR_FATAL(c.io_type, 0, 0);
  }
  if (!c.open) return kErrSocket;
  // A server answers whoever spoke to it last.
  if (c.is_server && !c.have_peer) return kErrSocket;
  return c.is_server ? ipcr_sendto(c.fd, buf, length, c.send_flags, &c.addr, sizeof c.addr)
                     : ipcr_send(c.fd, buf, length, c.send_flags);
}


int32_t diagcomm_io_udp_read(diagcomm_io_conn_type *cp) {
  conn &c = *cp;
  if (!c.buf) return -1;
  if (c.pending) ERR_FATAL(c.pending, 0, 0);
  ipc_router_sockaddr from{};
  uint32_t from_len = sizeof from;
  const int got = ipcr_recvfrom(c.fd, c.buf, c.buf_size, c.recv_flags, &from, &from_len);
  if (got > 0) {
    vekt_pimutex_lock(&c.mutex);
    if (c.is_server) {
      c.addr = from;
      c.have_peer = true;
      diagcomm_io_conn_changed(&c, true);
    }
    c.pending = static_cast<uint32_t>(got);
    vekt_pimutex_unlock(&c.mutex);
    diagcomm_io_notify_rx(&c);
  } else if (got < 0 && got != IPCR_EAGAIN) {
    LOG1("ipcr_recvfrom returned an error %d", got);
  }
  return got;
}




void diagcomm_udp_state::poll_remove(diagcomm_io_conn_type &c) { drop_from_poll(c); }
