// The USB/IP server, the model's host side: the device list and import, URBs
// submitted and unlinked, their answers, and the connections on the port.
#include "board_usb_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board_yub.h"

namespace board_usb_impl {

void put_be16(std::string &s, uint16_t v) {
  s.push_back((char)(v >> 8));
  s.push_back((char)v);
}
void put_be32(std::string &s, uint32_t v) {
  put_be16(s, (uint16_t)(v >> 16));
  put_be16(s, (uint16_t)v);
}
uint32_t get_be32(const std::string &s, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t get_be16(const std::string &s, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
  return (uint16_t)(p[0] << 8 | p[1]);
}
// Every URB goes through here however it ends, so that what its connection
// holds is given back with it (before the connection's slot is reset).
urb::~urb() {
  if (charged) g.clients[client].held -= charged;
}

void send_ret_submit(urb *u, int32_t status) {
  client &c = g.clients[u->client];
  std::string &o = c.out;
  put_be32(o, kRetSubmit);
  put_be32(o, u->seq);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, (uint32_t)status);
  put_be32(o, u->actual);
  put_be32(o, 0);  // start_frame
  put_be32(o, 0);  // number_of_packets
  put_be32(o, 0);  // error_count
  o.append(8, '\0');
  // The bytes an IN transfer moved go with its answer whatever its status
  // (a stall after a short data stage still moved them), as the length
  // field says.
  if (u->in && u->actual) o.append(reinterpret_cast<const char *>(u->buf.data()), u->actual);
  kick_server();
}
// ---- USB/IP server ----------------------------------------------------------------

uint32_t devid() { return 1u << 16 | (g.address ? g.address : 1u); }

void put_device(std::string &o) {
  std::string path = "/sys/devices/platform/hx300-usb/usb1/" BOARD_USB_BUSID;
  path.resize(kPathLen, '\0');
  std::string busid = BOARD_USB_BUSID;
  busid.resize(kBusidLen, '\0');
  o += path;
  o += busid;
  put_be32(o, 1);
  put_be32(o, g.address ? g.address : 1u);
  put_be32(o, kUsbSpeedHigh);
  const uint8_t *d = g.dev_desc.data();
  put_be16(o, le16(d + 8));
  put_be16(o, le16(d + 10));
  put_be16(o, le16(d + 12));
  o.push_back((char)d[4]);
  o.push_back((char)d[5]);
  o.push_back((char)d[6]);
  o.push_back((char)g.config_value);
  o.push_back((char)d[17]);
  o.push_back((char)(g.cfg_desc.size() > 4 ? g.cfg_desc[4] : 0));
}

void put_interfaces(std::string &o) {
  const std::vector<uint8_t> &c = g.cfg_desc;
  for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] != 4 || c[i] < 9 || i + 9 > c.size() || c[i + 3] != 0) continue;  // alternate 0 only
    o.push_back((char)c[i + 5]);
    o.push_back((char)c[i + 6]);
    o.push_back((char)c[i + 7]);
    o.push_back('\0');
  }
}

void put_op_header(std::string &o, uint16_t code, uint32_t status) {
  put_be16(o, kUsbipVersion);
  put_be16(o, code);
  put_be32(o, status);
}

void answer_import(client &c, bool ok) {
  c.import_pending = false;
  put_op_header(c.out, kOpRepImport, ok ? 0 : 1);
  if (ok) {
    put_device(c.out);
    c.imported = true;
  } else {
    c.closing = true;
    if (g.importer == &c - g.clients) {
      g.importer = -1;
      // The cable the import plugged in goes with it.
      if (g.vbus_by_host) {
        g.vbus_by_host = false;
        queue_vbus(0);
      }
    }
  }
  kick_server();
}

// The URBs of one connection (-1: the board's own enumeration) go unanswered.
void drop_urbs_of(int ci) {
  for (auto &pair : g.q)
    for (auto &q : pair)
      for (size_t k = 0; k < q.size();)
        if (q[k]->client == ci) {
          delete q[k];
          q.erase(q.begin() + (long)k);
        } else {
          k++;
        }
  if (g.reset_urb && g.reset_urb->client == ci) {
    delete g.reset_urb;
    g.reset_urb = nullptr;
  }
}

// The connection's URBs go. An importer leaving pulls the cable it plugged
// in (VBUS falls: the firmware's disconnect); with VBUS held up the device
// stays on the bus, and its port is reset and the device enumerated again,
// as a USB/IP server's host does when its importer goes, so that the next
// import finds it listed and ready. (A disconnect event while VBUS stays up
// would leave the driver waiting for a VBUS change that never comes.)
void drop_client(int i) {
  client &c = g.clients[i];
  drop_urbs_of(i);
  close(c.fd);
  c = client{};
  if (g.importer != i) return;
  g.importer = -1;
  if (g.vbus_by_host) {
    g.vbus_by_host = false;
    queue_vbus(0);
  } else if (g.connected) {
    drop_urbs_of(-1);
    g.reconfig_value = 0;
    bus_reset();
  }
}

// Whether a connection's peer has closed it, before its end is read: the
// host that left must not hold the device against the next one.
bool hung_up(int fd) {
  char b;
  const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The host resets the device's port (SET_FEATURE PORT_RESET to the port):
// its URBs end, the bus resets, and the board enumerates again before the
// reset is answered.
bool is_port_reset(const urb *u) { return u->setup[0] == 0x23 && u->setup[1] == 3 && le16(u->setup + 2) == 4; }

void host_reset(urb *u) {
  if (!g.connected) {
    send_ret_submit(u, kEnodev);
    delete u;
    return;
  }
  if (g.reset_urb) {
    send_ret_submit(g.reset_urb, kEconnreset);
    delete g.reset_urb;
  }
  g.reset_urb = nullptr;
  cancel_all(kEconnreset);
  g.reset_urb = u;
  g.reconfig_value = g.config_value;
  bus_reset();
}

bool take_submit(int ci, const std::string &in, size_t *used) {
  const uint32_t seq = get_be32(in, 4), id = get_be32(in, 8), dir = get_be32(in, 12), ep = get_be32(in, 16);
  const uint32_t flags = get_be32(in, 20), len = get_be32(in, 24), packets = get_be32(in, 32);
  // A length beyond what a buffer may hold, or no endpoint of a USB device:
  // nothing more on this connection can be trusted.
  if (len > BOARD_USB_MAX_TRANSFER || dir > 1 || ep > 15) return false;
  const bool iso = packets != 0 && packets != 0xFFFFFFFFu;
  if (iso && packets > kMaxIsoPackets) return false;
  const size_t need = kUrbHeader + (dir == 0 ? len : 0) + (iso ? packets * 16u : 0);
  if (in.size() < need) {
    *used = 0;
    return true;
  }
  *used = need;
  urb *u = new urb;
  u->seq = seq;
  u->client = ci;
  u->ep = ep;
  u->in = dir == 1;
  u->len = len;
  u->flags = flags;
  memcpy(u->setup, in.data() + 40, 8);
  if (iso || ep >= BOARD_USB_PHYS_EPS / 2) {
    send_ret_submit(u, kEinval);  // no isochronous endpoints on this device
    delete u;
    return true;
  }
  if (id != devid() || !g.enumerated) {
    send_ret_submit(u, kEnodev);
    delete u;
    return true;
  }
  // A host that keeps more waiting than the bound is short of the board's
  // memory, as a host controller can be: the URB fails and the rest go on.
  client &c = g.clients[ci];
  const uint32_t cost = (uint32_t)sizeof(urb) + len;
  if (c.held + cost > kMaxHeldBytes) {
    send_ret_submit(u, kEnomem);
    delete u;
    return true;
  }
  if (u->in)
    u->buf.assign(len, 0);
  else
    u->buf.assign(in.begin() + kUrbHeader, in.begin() + kUrbHeader + len);
  u->charged = cost;
  c.held += cost;
  if (ep == 0 && is_port_reset(u)) {
    host_reset(u);
    return true;
  }
  queue_of(u).push_back(u);
  service(ep == 0 ? 0 : ep * 2 + (u->in ? 1 : 0));
  return true;
}

bool take_unlink(int ci, const std::string &in) {
  const uint32_t seq = get_be32(in, 4), victim = get_be32(in, 20);
  int32_t status = 0;  // not here: answered already
  for (auto &pair : g.q)
    for (auto &q : pair)
      for (size_t k = 0; k < q.size(); k++)
        if (q[k]->client == ci && q[k]->seq == victim) {
          delete q[k];
          q.erase(q.begin() + (long)k);
          status = kEconnreset;
          goto answer;
        }
  if (g.reset_urb && g.reset_urb->client == ci && g.reset_urb->seq == victim) status = 0;  // the reset goes on
answer:
  std::string &o = g.clients[ci].out;
  put_be32(o, kRetUnlink);
  put_be32(o, seq);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, (uint32_t)status);
  o.append(24, '\0');
  // The endpoint's next URB may go on now.
  service_all();
  return true;
}

// What the peer sent so far; false closes the connection.
bool parse(int ci) {
  client &c = g.clients[ci];
  for (;;) {
    if (c.closing || c.import_pending) return true;
    std::string &in = c.in;
    if (!c.imported) {
      if (in.size() < kOpHeader) return true;
      if (get_be16(in, 0) != kUsbipVersion) return false;
      const uint16_t code = get_be16(in, 2);
      if (code == kOpReqDevlist) {
        in.erase(0, kOpHeader);
        put_op_header(c.out, kOpRepDevlist, 0);
        put_be32(c.out, g.listed ? 1 : 0);
        if (g.listed) {
          put_device(c.out);
          put_interfaces(c.out);
        }
        c.closing = true;
        return true;
      }
      if (code != kOpReqImport) return false;
      if (in.size() < kOpHeader + kBusidLen) return true;
      std::string busid(in.data() + kOpHeader, strnlen(in.data() + kOpHeader, kBusidLen));
      in.erase(0, kOpHeader + kBusidLen);
      if (g.importer >= 0 && g.importer != ci && hung_up(g.clients[g.importer].fd)) drop_client(g.importer);
      if (busid != BOARD_USB_BUSID || (g.importer >= 0 && g.importer != ci)) {
        answer_import(c, false);  // no such device, or it is in use
        return true;
      }
      g.importer = ci;
      // Not a device whose cable is about to be pulled (the last host's).
      if (g.enumerated && vbus_target()) {
        answer_import(c, true);
        continue;
      }
      // The host's attach is the cable when VBUS is not up (or falling
      // after the last host): VBUS comes up, and the answer waits until the
      // device has connected and been enumerated. With VBUS up the import
      // waits for the device to connect; one whose enumeration failed is
      // reset and enumerated again, as a host's port tries again.
      c.import_pending = true;
      if (!vbus_target()) {
        g.vbus_by_host = true;
        queue_vbus(1);
      } else if (g.connected && g.enum_failed) {
        drop_urbs_of(-1);
        bus_reset();
      } else {
        try_connect();
      }
      return true;
    }
    if (in.size() < kUrbHeader) return true;
    const uint32_t command = get_be32(in, 0);
    size_t used = kUrbHeader;
    if (command == kCmdSubmit) {
      if (!take_submit(ci, in, &used)) return false;
      if (used == 0) return true;
    } else if (command == kCmdUnlink) {
      take_unlink(ci, in);
    } else {
      return false;
    }
    in.erase(0, used);
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One connection's readable bytes, to the end of what has come; false when
// its peer closed it or it broke.
bool read_client(client &c) {
  for (;;) {
    char buf[16384];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, (size_t)n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

void *server_main(void *) {
  for (;;) {
    pollfd fds[2 + kMaxClients];
    bool stepping = false;
    {
      board_lock_guard lock;
      if (g.stopping) return nullptr;
      fds[0] = {g.listener, POLLIN, 0};
      fds[1] = {g.wake[0], POLLIN, 0};
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        short ev = c.fd >= 0 ? (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)) : (short)0;
        fds[2 + i] = {c.fd, ev, 0};
      }
      stepping = g.vbus_step_count != 0;
    }
    // A VBUS step waiting for the firmware to take the last change looks
    // again each millisecond.
    if (poll(fds, 2 + kMaxClients, stepping ? 1 : -1) < 0 && errno != EINTR) return nullptr;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(g.wake[0], drain, sizeof drain) > 0) {
      }
    }
    int step = -1;
    {
      board_lock_guard lock;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          size_t i = 0;
          while (i < kMaxClients && g.clients[i].fd >= 0) i++;
          if (i == kMaxClients) {
            close(fd);  // all taken: the peer sees the connection close
          } else {
            g.clients[i] = client{};
            g.clients[i].fd = fd;
          }
        }
      }
      // Every connection is read, and those their peers closed are let go,
      // before any request is taken: a host that left and the host that
      // comes after it can show in one poll, in either slot order.
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        if (c.fd < 0 || c.fd != fds[2 + i].fd) continue;  // new since the poll
        if ((fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(c)) drop_client((int)i);
      }
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        if (c.fd < 0) continue;
        bool gone = !c.closing && !c.in.empty() && !parse((int)i);
        if (!gone && !c.out.empty()) {
          ssize_t n = write(c.fd, c.out.data(), c.out.size());
          if (n > 0)
            c.out.erase(0, (size_t)n);
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            gone = true;
        }
        if (gone || (c.closing && c.out.empty())) drop_client((int)i);
      }
      if (g.vbus_step_count) step = g.vbus_steps[0];
    }
    // VBUS goes through the charger and the PMIC, which take the lock. A
    // cable pulled and plugged again faster than the firmware takes the
    // PMIC's interrupt would be one change to it, or none.
    if (step >= 0 && board_vbus_change_taken()) {
      std::lock_guard<std::mutex> applying(g_vbus_apply);
      int level = -1;
      {
        board_lock_guard lock;  // the socket may have taken the cable meanwhile
        if (g.vbus_step_count) {
          level = g.vbus_steps[0];
          g.vbus_steps[0] = g.vbus_steps[1];
          g.vbus_step_count--;
        }
      }
      if (level >= 0) board_vbus_set(level);
    }
  }
}

void start_server() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    board_fatal("board: no USB/IP port: %s", strerror(errno));
  set_nonblocking(fd);
  g.listener = fd;
  g.port = ntohs(a.sin_port);
  if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0) board_fatal("board: no USB wake pipe");
  if (pthread_create(&g.thread, nullptr, server_main, nullptr) != 0) board_fatal("board: no USB/IP thread");
  g.running = true;
  char where[32];
  snprintf(where, sizeof where, "127.0.0.1:%u", (unsigned)g.port);
  board_ports_set(BOARD_USB_PORT_NAME, where);
}

}  // namespace board_usb_impl
