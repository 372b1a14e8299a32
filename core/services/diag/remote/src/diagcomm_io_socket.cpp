// The remote connections over IPC-router datagram sockets: opening them as
// named servers or as a client of the modem's server, sending, and the
// reader thread "diagcomm_udp" that receives each connection's datagrams
// into its buffer and signals the diagnostic task.
#include <string.h>

#include "diag.h"
#include "diagcomm_remote.h"
#include "diagcomm_remote_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "osal.h"
#include "timer.h"

namespace diagrem {

conn g_conns[DIAGCOMM_REMOTE_COUNT] = {
    {"ctrl", true, DIAGCOMM_INSTANCE_CTRL, 8192},
    {"data", true, DIAGCOMM_INSTANCE_DATA, 16384},
    {"cmd", false, DIAGCOMM_INSTANCE_CMD, 16384},
};

namespace {

#define LOG1(...) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, __VA_ARGS__)
#define LOG0(text) F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, text)

constexpr uint32_t kSendFlags = IPCR_MSG_DONTWAIT;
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
bool g_thread_started;
vekt_thread_t g_thread;
uint32_t g_open_sockets;

ipc_router_sockaddr name_of(uint32_t instance) {
  ipc_router_sockaddr a{};
  a.family = AF_IPC_ROUTER;
  a.addrtype = IPCR_ADDR_NAME;
  a.address.name.service = DIAGCOMM_SERVICE;
  a.address.name.instance = instance;
  return a;
}

// The modem's server of the instance, looked up once: the diagnostic task
// cannot wait for a server that may never come (the next feature mask
// tries again).
int find_server(uint32_t instance, ipc_router_sockaddr *out) {
  ipc_router_sockaddr name = name_of(instance);
  uint32_t count = 1;
  const int n = ipcr_find_all_servers(0, &name, out, nullptr, &count, 0);
  if (n < 1 || count < 1) return -1;
  LOG1("Got service with addr <%u,%u>", out->address.port.node_id);
  return 0;
}

void notify(conn &c) {
  (void)c;
  if (diag_services_initialised()) osal_set_sigs(diag_tcb(), DIAG_CTRL_MSG_SIG, nullptr);
}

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
    const int rc = n ? ipcr_poll(fds, n, kPollMs) : 0;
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
        LOG1("diag: the modem's %d connection went", c.instance);
        forget(c, gen);
        continue;
      }
      if (!(fds[i].revents & IPCR_POLLIN)) continue;
      if (c.pending) {
        // The consumer has not taken the last one: the next waits.
        timer_sleep(kBackoffMs, TIMER_UNIT_MSEC, 0);
        continue;
      }
      ipc_router_sockaddr from{};
      uint32_t from_len = sizeof from;
      const int got = ipcr_recvfrom(c.fd, c.buf, c.buf_size, IPCR_MSG_DONTWAIT, &from, &from_len);
      if (got > 0) {
        vekt_pimutex_lock(&c.mutex);
        if (c.is_server) {
          c.addr = from;
          c.have_peer = true;
        }
        c.pending = static_cast<uint32_t>(got);
        vekt_pimutex_unlock(&c.mutex);
        notify(c);
      } else if (got == 0) {
        // An empty datagram: the peer takes data again.
        if (c.blocked) {
          if (&c == &g_conns[DIAGCOMM_REMOTE_CMD]) LOG0("Flow disabled on command channel");
          c.resumed = true;
          notify(c);
        }
      } else if (got != IPCR_EAGAIN) {
        LOG1("ipcr_recvfrom returned an error %d", got);
      }
    }
  }
}

void start_reader() {
  if (g_thread_started) return;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "diagcomm_udp");
  vekt_thread_attr_set_priority(&attr, 227);
  vekt_thread_attr_set_stack_size(&attr, 4096);
  if (vekt_thread_create(&g_thread, &attr, reader, nullptr) != 0) ERR_FATAL(0, 0, 0);
  g_thread_started = true;
}

} // namespace

int socket_open(conn &c) {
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
  ipc_router_sockaddr server{};
  if (!c.is_server && find_server(c.instance, &server) != 0) {
    LOG0("Getting server addr failed!");
    return kErrSocket;
  }
  const int fd = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG1("Could not create UDP socket - %d", fd);
    return kErrSocket;
  }
  int rc = 0;
  if (kSendFlags == 0) {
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
    const ipc_router_sockaddr name = name_of(c.instance);
    rc = ipcr_bind(fd, &name, sizeof name);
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
  // A client is connected to its server; a server once a peer spoke.
  c.connected = !c.is_server;
  c.have_peer = false;
  c.pending = 0;
  c.gone = false;
  g_open_sockets++;
  vekt_pimutex_lock(&g_table_mutex);
  g_table_gen++;
  if (g_poll_count < DIAGCOMM_SOCKETS_MAX) {
    g_poll[g_poll_count] = {fd, IPCR_POLLIN, 0};
    g_poll_conn[g_poll_count++] = &c;
  }
  vekt_pimutex_unlock(&g_table_mutex);
  start_reader();
  return 0;
}

void socket_close(conn &c) {
  if (!c.open) return;
  drop_from_poll(c);
  ipcr_close(c.fd);
  c.fd = -1;
  c.open = c.connected = c.have_peer = false;
  c.pending = 0;
  c.blocked = false;
  c.resumed = false;
  c.gone = false;
  c.last_send = 0;
  g_open_sockets--;
}

int32_t socket_send(conn &c, const void *buf, uint32_t length) {
  if (!buf) ERR_FATAL(0, length, 0);
  if (length == 0) ERR_FATAL(0, 0, 0);
  if (!c.open) return kErrSocket;
  int32_t rc;
  if (c.is_server) {
    // A server answers whoever spoke to it last.
    if (!c.have_peer) return kErrSocket;
    rc = ipcr_sendto(c.fd, buf, length, kSendFlags, &c.addr, sizeof c.addr);
  } else {
    rc = ipcr_send(c.fd, buf, length, kSendFlags);
  }
  // The last send's failure only: a complete send clears it, or one refusal
  // would mark every later send of the connection as failed.
  c.last_send = rc == static_cast<int32_t>(length) ? 0 : rc;
  if (rc == IPCR_EBUSY) c.blocked = true;
  return rc;
}

uint32_t take_pending(conn &c, uint8_t *out, uint32_t size) {
  if (!c.mutex_ready) return 0;
  vekt_pimutex_lock(&c.mutex);
  uint32_t n = c.pending;
  if (n > size) n = size;
  if (n) memcpy(out, c.buf, n);
  c.pending = 0;
  vekt_pimutex_unlock(&c.mutex);
  return n;
}

} // namespace diagrem

using namespace diagrem;

extern "C" int diagcomm_remote_open(void) {
  // The control connection first: it starts the reader.
  int rc = g_conns[DIAGCOMM_REMOTE_CTRL].open ? 0 : socket_open(g_conns[DIAGCOMM_REMOTE_CTRL]);
  if (rc == 0) ctrl_opened();
  if (rc == 0 && !g_conns[DIAGCOMM_REMOTE_DATA].open) rc = socket_open(g_conns[DIAGCOMM_REMOTE_DATA]);
  return rc;
}

extern "C" void diagcomm_remote_close(void) {
  for (conn &c : g_conns) socket_close(c);
  ctrl_closed();
}

extern "C" bool diagcomm_remote_status(diagcomm_remote_conn which) {
  if (which >= DIAGCOMM_REMOTE_COUNT) return false;
  const conn &c = g_conns[which];
  return c.open && !c.gone && (c.connected || c.have_peer);
}
