// The FTP client's data connections (PASV, PORT, EPSV, EPRT), block
// moves, the completion reply and the buffer transfer engine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "fs_stream.h"
#include "ftpc_i.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"
#include "nimb_socket.h"
#include "nimb_ssl.h"
#include "vekt.h"

namespace {

constexpr int32_t kSolSocket = 0xFFFF;
// A download that keeps ending early is given up after this many ends.
constexpr int kMaxStreamEnds = 5;

uint16_t be16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The pauses between blocks wake on time: while the engine pauses, a read's
// receive buffer is full and its window closed (a write's data all sent), so
// no packet wakes the processor, and a deferrable pause would end only at
// some other timer's wake-up, a block every few seconds.
void sleep_ms(uint32_t ms) { vekt_timer_sleep_nondeferrable(static_cast<uint64_t>(ms) * VEKT_COUNTS_PER_MS); }

bool is_private(const uint8_t a[4]) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// The socket calls take nimb's address forms, which differ from the
// platform's kept here only in their first two bytes (a length byte and a
// one-byte family 2 or 10 for the platform's u16 family).
nimb_sockaddr as_nimb(const void *platform, uint32_t length) {
  nimb_sockaddr n{};
  memcpy(&n, platform, length < sizeof n ? length : sizeof n);
  uint16_t family;
  memcpy(&family, platform, 2);
  n.length = 0;
  n.family = family == ZUBO_AF_INET6 ? NIMB_SOCKET_FAMILY_INET6 : NIMB_SOCKET_FAMILY_INET;
  return n;
}

void to_platform(const nimb_sockaddr &n, void *platform, uint32_t length) {
  memcpy(platform, &n, length < sizeof n ? length : sizeof n);
  const uint16_t family = n.family == NIMB_SOCKET_FAMILY_INET6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
  memcpy(platform, &family, 2);
}

int32_t connect_to(int32_t s, const void *address, uint32_t length) {
  const nimb_sockaddr n = as_nimb(address, length);
  return nimb_socket_bsd_connect(s, &n, length);
}

int32_t bind_to(int32_t s, const void *address, uint32_t length) {
  const nimb_sockaddr n = as_nimb(address, length);
  return nimb_socket_bsd_bind(s, &n, length);
}

int32_t sock_name(int32_t s, void *address, uint32_t *length) {
  nimb_sockaddr n{};
  uint32_t got = sizeof n;
  const int32_t r = nimb_socket_bsd_get_sock_name(s, &n, &got);
  if (r == 0) to_platform(n, address, got < *length ? got : *length);
  *length = got;
  return r;
}

const zubo_sockaddr_in &server4(const ftpc_conn *control) {
  return *reinterpret_cast<const zubo_sockaddr_in *>(&control->server);
}

int32_t common_checks(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir) {
  if (!control || !data || control->dir != FTPC_LIB_CONTROL) return -1;
  if (dir < FTPC_LIB_READ || dir > FTPC_LIB_APPEND) {
    snprintf(control->response, FTPC_RESPONSE_SIZE, "Invalid direction %d\n", static_cast<int>(dir));
    return -1;
  }
  if (mode != 'A' && mode != 'I') {
    snprintf(control->response, FTPC_RESPONSE_SIZE, "Invalid mode %c\n", mode);
    return -1;
  }
  return 1;
}

int32_t data_socket(ftpc_conn *control, int32_t family) {
  int32_t s = ftpc_socket_create_cid(family, ZUBO_SOCK_STREAM, 6, control->cid);
  if (s < 0) return -1;
  int32_t one = 1;
  if (nimb_socket_bsd_set_sock_opt(s, kSolSocket, ZUBO_SO_REUSEADDR, &one, sizeof one) != 0) {
    nimb_socket_bsd_close(s);
    return -1;
  }
  return s;
}

uint16_t active_port(ftpc_conn *control) {
  zubo_sockaddr_in6 local{};
  uint32_t len = sizeof local;
  sock_name(control->handle, &local, &len);
  return be16(local.sin6_port) == 50099 ? 50100 : 50099;
}

// Active: bind to the control connection's local address on our port,
// listen, and announce it with the command made by announce.
template <typename Announce>
int32_t listen_and_announce(ftpc_conn *control, int32_t s, void *local, uint32_t len, uint16_t port,
                            Announce announce) {
  reinterpret_cast<zubo_sockaddr_in *>(local)->sin_port = be16(port);
  bind_to(s, local, len);
  if (nimb_socket_bsd_listen(s, 1) != 0) return -1;
  uint32_t l = len;
  if (sock_name(s, local, &l) != 0) return -1;
  char cmd[128];
  announce(cmd, sizeof cmd);
  return ftpc_send_cmd(cmd, '2', control) == 1 ? 1 : -1;
}

int32_t make_record(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir, int32_t s) {
  auto *d = static_cast<ftpc_conn *>(nimb_os_calloc(1, sizeof(ftpc_conn)));
  if (!d) return -1;
  if (mode == 'A') {
    d->buf = static_cast<char *>(nimb_os_malloc(FTPC_BUF_SIZE));
    if (!d->buf) {
      nimb_os_free(d);
      return -1;
    }
    d->get = d->put = d->buf;
    d->space_left = FTPC_BUF_SIZE;
  }
  d->handle = s;
  d->dir = dir;
  d->idle_time[0] = control->idle_time[0];
  d->idle_time[1] = control->idle_time[1];
  d->idle_arg = control->idle_arg;
  d->cb_bytes = control->cb_bytes;
  if (control->idle_time[0] || control->idle_time[1] || control->cb_bytes) d->idle_cb = control->idle_cb;
  d->control = control;
  d->mode = control->mode;
  d->cid = control->cid;
  d->rcv_timeout_ms = control->rcv_timeout_ms;
  control->data = d;
  *data = d;
  return 1;
}

void set_rcv_timeout(int32_t sock, uint32_t ms) {
  int32_t tv[2] = {static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
  nimb_socket_bsd_set_sock_opt(sock, kSolSocket, ZUBO_SO_RCVTIMEO, tv, sizeof tv);
}

}  // namespace

namespace {

// The port of an EPSV reply "(|||port|)": 1, or -1 when there is none.
int32_t epsv_port(const ftpc_conn *control, uint16_t *port) {
  const char *p = strchr(control->response, '(');
  if (!p) return -1;
  for (int bars = 0; bars < 3; bars++) {
    p = strchr(p + 1, '|');
    if (!p) return -1;
  }
  unsigned v = 0;
  if (sscanf(p + 1, "%u", &v) != 1 || v == 0 || v > 0xFFFF) return -1;
  *port = static_cast<uint16_t>(v);
  return 1;
}

bool reply_is(const ftpc_conn *control, const char *code) { return strncmp(control->response, code, 3) == 0; }

// The passive data address of an IPv4 control connection: EPSV first,
// which names only a port on the server, then PASV where the server does
// not know EPSV. A PASV address is the server's view of itself (behind a
// NAT often its private or loopback address), and one elsewhere would
// send the data connection to a third host: the data connection always
// goes to the control connection's server. 1, or -1.
int32_t passive_address(ftpc_conn *control, zubo_sockaddr_in *to) {
  const uint32_t server = server4(control).sin_addr;
  to->sin_family = ZUBO_AF_INET;
  to->sin_addr = server;
  if (ftpc_send_cmd("EPSV", '2', control) == 1) {
    uint16_t port = 0;
    if (epsv_port(control, &port) != 1) return -1;
    to->sin_port = be16(port);
    return 1;
  }
  if (!reply_is(control, "500") && !reply_is(control, "502")) return -1;
  if (ftpc_send_cmd("PASV", '2', control) != 1) return -1;
  const char *p = strchr(control->response, '(');
  unsigned v[6];
  if (!p || sscanf(p + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return -1;
  for (unsigned x : v)
    if (x > 255) return -1;
  const uint8_t a[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                        static_cast<uint8_t>(v[3])};
  to->sin_port = be16(static_cast<uint16_t>(v[4] << 8 | v[5]));
  const auto *b = reinterpret_cast<const uint8_t *>(&server);
  if (control->ignore_private && is_private(a)) {
    ftpc_trace(FTPC_LOG, "[ftpc_open_port] ignoring private IP\r\n");
    ftpc_trace(FTPC_LOG, "[ftpc_open_port] SERVER ADDRESS %d.%d.%d.%d\r\n", b[0], b[1], b[2], b[3]);
  } else if (memcmp(a, &server, 4) != 0) {
    ftpc_trace(FTPC_LOG, "[ftpc_open_port] PASV names %u.%u.%u.%u, using the server's %d.%d.%d.%d\r\n", a[0], a[1],
               a[2], a[3], b[0], b[1], b[2], b[3]);
  }
  return 1;
}

}  // namespace

extern "C" int32_t ftpc_open_port(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir) {
  if (common_checks(control, data, mode, dir) != 1) return -1;
  const bool passive = control->mode == NIMB_FTPC_MODE_PASSIVE;
  zubo_sockaddr_in to{};
  if (passive && passive_address(control, &to) != 1) return -1;
  zubo_sockaddr_in local{};
  if (!passive) {
    uint32_t len = sizeof local;
    if (sock_name(control->handle, &local, &len) != 0) return -1;
  }
  int32_t s = data_socket(control, ZUBO_AF_INET);
  if (s < 0) return -1;
  int32_t ok;
  if (passive) {
    ok = connect_to(s, &to, sizeof to) == 0 ? 1 : -1;
  } else {
    ok = listen_and_announce(control, s, &local, sizeof local, active_port(control), [&](char *cmd, size_t n) {
      const auto *b = reinterpret_cast<const uint8_t *>(&local.sin_addr);
      const uint16_t port = be16(local.sin_port);
      snprintf(cmd, n, "PORT %d,%d,%d,%d,%d,%d", b[0], b[1], b[2], b[3], port >> 8, port & 0xFF);
    });
  }
  if (ok != 1 || make_record(control, data, mode, dir, s) != 1) {
    nimb_socket_bsd_close(s);
    return -1;
  }
  return 1;
}

extern "C" int32_t ftpc_open_port_extended(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir) {
  if (common_checks(control, data, mode, dir) != 1) return -1;
  const bool passive = control->mode == (NIMB_FTPC_MODE_PASSIVE | NIMB_FTPC_MODE_EXT);
  if (control->ps_ss_family != 2 && control->ps_ss_family != 10) {
    ftpc_trace(FTPC_ERR, passive ? "[ftpc_open_port_extended] EPSV - wrong ps_ss_family!\r\n"
                                 : "[ftpc_open_port_extended] EPRT - wrong ps_ss_family!\r\n");
    return -1;
  }
  const bool v6 = control->ps_ss_family == 10;
  const int32_t family = v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
  const uint32_t alen = v6 ? sizeof(zubo_sockaddr_in6) : sizeof(zubo_sockaddr_in);
  zubo_sockaddr_in6 addr{};
  if (passive) {
    uint16_t port = 0;
    if (ftpc_send_cmd("EPSV", '2', control) != 1 || epsv_port(control, &port) != 1) return -1;
    // EPSV names no address: the data connection goes to the server's.
    memcpy(&addr, &control->server, alen);
    addr.sin6_family = static_cast<uint16_t>(family);
    addr.sin6_port = be16(port);
  } else {
    uint32_t len = alen;
    if (sock_name(control->handle, &addr, &len) != 0) return -1;
  }
  int32_t s = data_socket(control, family);
  if (s < 0) return -1;
  int32_t ok;
  if (passive) {
    ok = connect_to(s, &addr, alen) == 0 ? 1 : -1;
  } else {
    ok = listen_and_announce(control, s, &addr, alen, active_port(control), [&](char *cmd, size_t n) {
      const uint16_t port = be16(addr.sin6_port);
      if (!v6) {
        const auto *b = reinterpret_cast<const uint8_t *>(&reinterpret_cast<zubo_sockaddr_in *>(&addr)->sin_addr);
        snprintf(cmd, n, "EPRT |1|%d.%d.%d.%d|%ld|", b[0], b[1], b[2], b[3], static_cast<long>(port));
      } else {
        const uint8_t *b = addr.sin6_addr;
        unsigned g[8];
        for (int i = 0; i < 8; i++) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
        snprintf(cmd, n, "EPRT |2|%X:%X:%X:%X:%X:%X:%X:%X|%ld|", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                 static_cast<long>(port));
      }
    });
  }
  if (ok != 1 || make_record(control, data, mode, dir, s) != 1) {
    nimb_socket_bsd_close(s);
    return -1;
  }
  return 1;
}

extern "C" int32_t ftpc_accept_connection(ftpc_conn *data, ftpc_conn *control) {
  zubo_fd_set_t set;
  zubo_fd_zero(&set);
  zubo_fd_set(control->handle, &set);
  zubo_fd_set(data->handle, &set);
  const nimb_socket_timeval wait = {30, 0};
  const int32_t top = control->handle > data->handle ? control->handle : data->handle;
  int32_t r = nimb_socket_bsd_select(top + 1, &set, nullptr, nullptr, &wait);
  if (r <= 0) {
    if (r < 0)
      snprintf(control->response, FTPC_RESPONSE_SIZE, "select error %d", static_cast<int>(nimb_socket_errno()));
    else
      snprintf(control->response, FTPC_RESPONSE_SIZE, "timed out waiting for connection");
    nimb_socket_bsd_close(data->handle);
    data->handle = 0;
    return 0;
  }
  if (zubo_fd_isset(data->handle, &set)) {
    nimb_sockaddr from{};
    uint32_t len = sizeof from;
    int32_t s = nimb_socket_bsd_accept(data->handle, &from, &len);
    int32_t err = nimb_socket_errno();
    nimb_socket_bsd_close(data->handle);
    if (s >= 0) {
      data->handle = s;
      return 1;
    }
    data->handle = 0;
    snprintf(control->response, FTPC_RESPONSE_SIZE, "accept error %d", err);
    return 0;
  }
  // The server answered instead of connecting.
  nimb_socket_bsd_close(data->handle);
  data->handle = 0;
  ftpc_read_resp('2', control);
  return 0;
}

namespace {

void release_data(ftpc_conn *control, ftpc_conn **data) {
  ftpc_close(*data);
  *data = nullptr;
  control->data = nullptr;
}

}  // namespace

extern "C" int32_t nimb_ftpc_utility_access(const char *path, int32_t typ, char mode, ftpc_conn *control,
                                            ftpc_conn **data, uint32_t offset, int32_t skip_type) {
  if (!data || !control) return 0;
  if (typ >= FTPC_LIB_LIST && typ <= FTPC_LIB_FILE_APPEND && !path) {
    snprintf(control->response, FTPC_RESPONSE_SIZE, "Missing path argument for file transfer\n");
    return 0;
  }
  char cmd[FTPC_RESPONSE_SIZE];
  if (!skip_type) {
    snprintf(cmd, sizeof cmd, "TYPE %c", mode);
    if (ftpc_send_cmd(cmd, '2', control) != 1) return 0;
  }
  static const char *const kCommands[] = {nullptr, "NLST", "LIST", "RETR", "STOR", "APPE"};
  static const int32_t kDirs[] = {0, FTPC_LIB_READ, FTPC_LIB_READ, FTPC_LIB_READ, FTPC_LIB_WRITE, FTPC_LIB_APPEND};
  if (typ < FTPC_LIB_NLST || typ > FTPC_LIB_FILE_APPEND) {
    snprintf(control->response, FTPC_RESPONSE_SIZE, "Invalid open type %d\n", static_cast<int>(typ));
    return 0;
  }
  if (path) {
    const size_t n = strlen(path);
    if (4 + 1 + n + 1 >= sizeof cmd) return 0;
    memcpy(cmd, kCommands[typ], 4);
    cmd[4] = ' ';
    memcpy(cmd + 5, path, n + 1);
  } else {
    snprintf(cmd, sizeof cmd, "%s", kCommands[typ]);
  }
  int32_t opened = (control->mode & NIMB_FTPC_MODE_EXT) ? ftpc_open_port_extended(control, data, mode, kDirs[typ])
                                                        : ftpc_open_port(control, data, mode, kDirs[typ]);
  if (opened == -1) return 0;
  if (typ == FTPC_LIB_FILE_READ && offset) {
    char rest[32];
    snprintf(rest, sizeof rest, "REST %d", static_cast<int>(offset));
    if (ftpc_send_cmd(rest, '3', control) != 1) {
      release_data(control, data);
      return 0;
    }
  }
  if (ftpc_send_cmd(cmd, '1', control) != 1) {
    release_data(control, data);
    return 0;
  }
  if ((control->mode & 3) == NIMB_FTPC_MODE_ACTIVE && ftpc_accept_connection(*data, control) != 1) {
    release_data(control, data);
    return 0;
  }
  // The data socket takes the control's receive time-out. The handshake
  // below is not a socket read: it waits under the SSL layer's handshake
  // time-out instead.
  ftpc_conn *d = *data;
  set_rcv_timeout(d->handle, d->rcv_timeout_ms);
  if (control->issecure) {
    // Over a secure control connection the data connection is secured
    // with the same configuration and context. A failure drops it.
    d->ssl_config = control->ssl_config;
    d->ssl_ctxt = control->ssl_ctxt;
    int32_t result = 0;
    d->sslConnHndl = nimb_ssl_secure_socket(d->ssl_config, d->ssl_ctxt, d->handle, &result);
    // A failed handshake has shut the connection down already.
    if (d->sslConnHndl && nimb_ssl_connect(d->sslConnHndl) != NIMB_SSL_OK) d->sslConnHndl = nullptr;
    if (!d->sslConnHndl) {
      ftpc_trace(FTPC_ERR, "data connection TLS failed (%d)", static_cast<int>(result));
      if (d->handle > 0) nimb_socket_bsd_close(d->handle);
      nimb_os_free(d->buf);
      nimb_os_free(d);
      control->data = nullptr;
      *data = nullptr;
      // The server owes this transfer its completion reply once it sees the
      // data connection gone; left unread, whenever it comes late it would
      // be taken for the answer to the next command (a QUIT judged by 426).
      ftpc_read_resp('2', control);
      return -1;
    }
    d->issecure = control->issecure;
  }
  return 1;
}

extern "C" int32_t ftpc_access(const char *path, int32_t typ, char mode, ftpc_conn *control, ftpc_conn **data,
                               uint32_t offset) {
  return nimb_ftpc_utility_access(path, typ, mode, control, data, offset, 0);
}

namespace {

// 0 stop, n bytes, -1 network error.
int32_t read_block(void *buffer, int32_t max, ftpc_conn *d) {
  if (!d || d->dir != FTPC_LIB_READ || !buffer) return 0;
  int32_t n;
  if (d->buf) {
    n = ftpc_read_line(static_cast<char *>(buffer), max, d);
  } else {
    if (ftpc_socket_wait(d) != 1) return 0;
    n = ftpc_net_read(ftpc_io(d), buffer, max, ftpc_secure(d));
  }
  if (n < 0) return d->buf && d->at_eof ? 0 : -1;
  d->transferred += n;
  if (d->idle_cb && d->cb_bytes) {
    d->bytes_since_cb += n;
    if (d->bytes_since_cb > d->cb_bytes) {
      if (!d->idle_cb(d, d->transferred, d->idle_arg)) return 0;
      d->bytes_since_cb = 0;
    }
  }
  return n;
}

}  // namespace

extern "C" int32_t ftpc_read(void *buffer, int32_t max, ftpc_conn *d) {
  int32_t n = read_block(buffer, max, d);
  return n < 0 ? 0 : n;
}

extern "C" int32_t nimb_ftpc_utility_read(void *buffer, int32_t max, ftpc_conn *d) {
  return read_block(buffer, max, d);
}

extern "C" int32_t ftpc_write_line(const void *, int32_t, ftpc_conn *) { return -1; }

extern "C" int32_t ftpc_write(const void *buffer, int32_t length, ftpc_conn *d) {
  if (!d || (d->dir != FTPC_LIB_WRITE && d->dir != FTPC_LIB_APPEND)) return 0;
  if (d->buf) return ftpc_write_line(buffer, length, d) < 0 ? 0 : length;
  ftpc_flush(d);
  int32_t n = ftpc_net_write(ftpc_io(d), buffer, length, ftpc_secure(d));
  if (n < 0) return 0;
  d->transferred += n;
  if (d->idle_cb && d->cb_bytes) {
    d->bytes_since_cb += n;
    if (d->bytes_since_cb > d->cb_bytes) {
      d->idle_cb(d, d->transferred, d->idle_arg);
      d->bytes_since_cb = 0;
    }
  }
  return n;
}

extern "C" int32_t nimb_ftpc_utility_write(const void *buffer, int32_t length, ftpc_conn *d) {
  return ftpc_write(buffer, length, d);
}

extern "C" int32_t ftpc_close(ftpc_conn *c) {
  if (!c) return 1;
  if (c->dir == FTPC_LIB_CONTROL) {
    if (c->data) ftpc_close(c->data);
    ftpc_tls_shutdown(c);
    nimb_socket_bsd_close(c->handle);
    nimb_os_free(c->buf);
    nimb_os_free(c);
    return 0;
  }
  if (c->dir == FTPC_LIB_WRITE || c->dir == FTPC_LIB_APPEND) {
    if (c->buf) ftpc_write_line(nullptr, 0, c);
  } else if (c->dir != FTPC_LIB_READ) {
    return 1;
  }
  nimb_os_free(c->buf);
  ftpc_tls_shutdown(c);
  if (c->handle > 0) nimb_socket_bsd_close(c->handle);
  ftpc_conn *control = c->control;
  nimb_os_free(c);
  if (!control) return 1;
  control->data = nullptr;
  if (control->response[0] != '4' && control->response[0] != '5') return ftpc_read_resp('2', control);
  return 1;
}

extern "C" int32_t nimb_ftpc_utility_close(ftpc_conn *c) { return ftpc_close(c); }

namespace {

void event(ftpc_xfer_par *par, int32_t ev, uint32_t length, void *buffer) {
  if (par->event_cb) par->event_cb(par->client, ev, static_cast<uint16_t>(length), buffer, par->cb_arg);
}

}  // namespace

extern "C" int32_t ftpc_xfer_buffer(nimb_ftpc_buff_info *info, const char *path, ftpc_xfer_par *par) {
  if (!par) {
    ftpc_trace(FTPC_ERR, "par error");
    return 0;
  }
  if (!info || !path || !info->buffer) {
    ftpc_trace(FTPC_ERR, "error NULL pointer");
    return 0;
  }
  if (par->typ < FTPC_LIB_LIST || par->typ > FTPC_LIB_FILE_APPEND) {
    ftpc_trace(FTPC_ERR, "type error");
    return 0;
  }
  if (par->mode != 'I' && par->mode != 'A') {
    ftpc_trace(FTPC_ERR, "mode error");
    return 0;
  }
  const char mode = static_cast<char>(par->mode);
  ftpc_conn *d = nullptr;
  if (ftpc_access(path, static_cast<int32_t>(par->typ), mode, par->nControl, &d, par->offset) != 1) {
    ftpc_trace(FTPC_ERR, "ftpc_access error");
    return 0;
  }
  if (par->typ == FTPC_LIB_LIST || par->typ == FTPC_LIB_FILE_READ) {
    event(par, NIMB_FTPC_RX_START_EVT, 0, nullptr);
    uint32_t total = 0;
    int ends = 0;
    const int32_t max = static_cast<int32_t>(info->size > 0xFFFF ? 0xFFFF : info->size);
    for (;;) {
      int32_t n = ftpc_read(info->buffer, max, d);
      if (n > 0) {
        total += static_cast<uint32_t>(n);
        event(par, NIMB_FTPC_RX_EVT, static_cast<uint32_t>(n), info->buffer);
        sleep_ms(200);
        continue;
      }
      if (!info->expected_total) break;
      ends++;
      if (total >= info->expected_total || ends >= kMaxStreamEnds) break;
      ftpc_trace(FTPC_LOG, "Restart transfer from offset %u", static_cast<unsigned>(total));
      ftpc_close(d);
      d = nullptr;
      par->nControl->data = nullptr;
      if (ftpc_access(path, static_cast<int32_t>(par->typ), mode, par->nControl, &d, total) != 1) {
        ftpc_trace(FTPC_ERR, "ftpc_access error");
        return 0;
      }
    }
    event(par, NIMB_FTPC_RX_END_EVT, 0, nullptr);
    // A transfer the server ends with an error, or one still short of its
    // size, is no success.
    const int32_t closed = ftpc_close(d);
    if (info->expected_total && total < info->expected_total) return 0;
    return closed == 1 ? 1 : 0;
  }
  event(par, NIMB_FTPC_TX_START_EVT, 0, nullptr);
  while (info->size) {
    int32_t n = ftpc_write(info->buffer, static_cast<int32_t>(info->size), d);
    if (n < static_cast<int32_t>(info->size)) {
      ftpc_trace(FTPC_ERR, "ftpc_write error");
      ftpc_close(d);
      return 0;
    }
    event(par, NIMB_FTPC_TX_EVT, static_cast<uint32_t>(n), info->buffer);
    sleep_ms(500);
  }
  event(par, NIMB_FTPC_TX_END_EVT, 0, nullptr);
  return ftpc_close(d) == 1 ? 1 : 0;
}

extern "C" int32_t ftpc_xfer_file(nimb_ftpc_file_info *info, const char *path, ftpc_xfer_par *par) {
  if (!par) {
    ftpc_trace(FTPC_ERR, "par error");
    return 0;
  }
  if (!par->nControl || !info) {
    ftpc_trace(FTPC_ERR, "info NULL");
    return 0;
  }
  const bool store = par->typ == FTPC_LIB_FILE_WRITE;
  const char mode = static_cast<char>(par->mode);
  efs_stream_type *local = nullptr;
  if (info->path) {
    char how[3] = {store ? 'r' : 'w', mode == 'I' ? 'b' : '\0', '\0'};
    local = efs_fopen(info->path, how);
    if (!local) {
      snprintf(par->nControl->response, FTPC_RESPONSE_SIZE, "cannot open %s", info->path);
      return 0;
    }
  } else if (store) {
    ftpc_trace(FTPC_ERR, "stdin unsupported\r\n");
    return 0;
  } else {
    ftpc_trace(FTPC_LOG, "using stdout\r\n");
  }
  auto drop_local = [&] {
    if (!local) return;
    efs_fclose(local);
    if (!store) efs_unlink(info->path);
  };
  ftpc_conn *d = nullptr;
  if (ftpc_access(path, static_cast<int32_t>(par->typ), mode, par->nControl, &d, 0) != 1) {
    drop_local();
    return 0;
  }
  char *buf = static_cast<char *>(nimb_os_malloc(FTPC_BUF_SIZE));
  bool ok = buf != nullptr;
  if (ok && store) {
    for (;;) {
      const size_t n = efs_fread(buf, 1, FTPC_BUF_SIZE, local);
      if (n == 0) break;
      if (ftpc_write(buf, static_cast<int32_t>(n), d) < static_cast<int32_t>(n)) {
        ok = false;
        break;
      }
    }
  } else if (ok) {
    uint32_t total = 0;
    int ends = 0;
    for (;;) {
      const int32_t n = ftpc_read(buf, FTPC_BUF_SIZE, d);
      if (n > 0) {
        total += static_cast<uint32_t>(n);
        const size_t w = local ? efs_fwrite(buf, 1, static_cast<size_t>(n), local)
                               : fwrite(buf, 1, static_cast<size_t>(n), stdout);
        if (w != static_cast<size_t>(n)) {
          ok = false;
          break;
        }
        continue;
      }
      // A stream that keeps ending early is given up, as the buffer engine
      // does.
      if (!info->expected_size || total >= info->expected_size || ++ends >= kMaxStreamEnds) break;
      ftpc_trace(FTPC_LOG, "Restart transfer from offset %u", static_cast<unsigned>(total));
      ftpc_close(d);
      d = nullptr;
      par->nControl->data = nullptr;
      if (ftpc_access(path, static_cast<int32_t>(par->typ), mode, par->nControl, &d, total) != 1) {
        ftpc_trace(FTPC_ERR, "ftpc_access error");
        nimb_os_free(buf);
        drop_local();
        return 0;
      }
    }
    if (info->expected_size && total < info->expected_size) ok = false;
  }
  nimb_os_free(buf);
  if (local) {
    if (efs_fflush(local) != 0) ok = false;
    if (efs_fclose(local) != 0) ok = false;
  }
  // The completion reply decides too: a transfer the server ends with an
  // error is no success.
  if (ftpc_close(d) != 1) ok = false;
  return ok ? 1 : 0;
}

extern "C" int32_t ftpc_idle_cb(ftpc_conn *, int32_t transferred, void *) {
  ftpc_trace(FTPC_DEBUG, "ftpc_idle_cb transfered: %d", static_cast<int>(transferred));
  return 1;
}

namespace {

int32_t api_checks(nimb_ftpc_handle h, const void *info, const char *path) {
  if (!h || !info || !path) {
    ftpc_trace(FTPC_ERR, "NULL pointer");
    return -1;
  }
  if (!h->connected) {
    ftpc_trace(FTPC_ERR, "Socket not connected");
    return 0;
  }
  if (!h->control) return -1;
  return 1;
}

int32_t engine_result(nimb_ftpc_handle h, int32_t r) {
  if (r != 1) {
    ftpc_trace(FTPC_ERR, "bad answer");
    return 0;
  }
  ftpc_trace(FTPC_LOG, "%s", h->control->response);
  return 1;
}

ftpc_xfer_par make_par(nimb_ftpc_handle h, uint32_t typ, char mode, uint32_t offset) {
  ftpc_xfer_par p{};
  p.client = h;
  p.nControl = h->control;
  p.event_cb = h->event_cb;
  p.cb_arg = h->cb_arg;
  p.typ = typ;
  p.mode = static_cast<uint32_t>(mode);
  p.offset = offset;
  return p;
}

}  // namespace

extern "C" int32_t nimb_ftpc_get(nimb_ftpc_handle h, nimb_ftpc_xfer_info *info, const char *path, char mode) {
  if (!nimb_ftpc_handle_listed(h)) {
    ftpc_trace(FTPC_ERR, "Wrong handle");
    return -1;
  }
  int32_t r = api_checks(h, info, path);
  if (r != 1) return r;
  ftpc_xfer_par p = make_par(h, FTPC_LIB_FILE_READ, mode, 0);
  h->control->idle_cb = ftpc_idle_cb;
  h->control->idle_time[0] = 1;
  h->control->idle_time[1] = 0;
  h->control->cb_bytes = 4096;
  if (info->kind == 1) return engine_result(h, ftpc_xfer_buffer(&info->payload.buffInfo, path, &p));
  if (info->kind == 0) return engine_result(h, ftpc_xfer_file(&info->payload.fileInfo, path, &p));
  ftpc_trace(FTPC_ERR, "bad xfer type");
  return -1;
}

extern "C" int32_t nimb_ftpc_put(nimb_ftpc_handle h, nimb_ftpc_xfer_info *info, const char *path, char mode) {
  if (!nimb_ftpc_handle_listed(h)) {
    ftpc_trace(FTPC_ERR, "Wrong handle");
    return -1;
  }
  int32_t r = api_checks(h, info, path);
  if (r != 1) return r;
  if (!info->payload.fileInfo.path) {
    ftpc_trace(FTPC_ERR, "NULL pointer");
    return -1;
  }
  ftpc_xfer_par p = make_par(h, FTPC_LIB_FILE_WRITE, mode, 0);
  return engine_result(h, ftpc_xfer_file(&info->payload.fileInfo, path, &p));
}

extern "C" int32_t nimb_ftpc_put_or_append(nimb_ftpc_handle h, nimb_ftpc_xfer_info *info, const char *path,
                                           char mode, int32_t typ, uint32_t offset) {
  if (!nimb_ftpc_handle_listed(h)) {
    ftpc_trace(FTPC_ERR, "Wrong handle");
    return -1;
  }
  if (!path || !info || !info->payload.buffInfo.buffer) return -1;
  int32_t r = api_checks(h, info, path);
  if (r != 1) return r;
  ftpc_xfer_par p = make_par(h, static_cast<uint32_t>(typ), mode, offset);
  return engine_result(h, ftpc_xfer_buffer(&info->payload.buffInfo, path, &p));
}

extern "C" int32_t nimb_ftpc_get_or_list(nimb_ftpc_handle h, nimb_ftpc_xfer_info *info, const char *path, char mode,
                                         int32_t typ, uint32_t offset) {
  if (!nimb_ftpc_handle_listed(h)) {
    ftpc_trace(FTPC_ERR, "Wrong handle");
    return -1;
  }
  if (!path) {
    ftpc_trace(FTPC_ERR, "NULL path pointer");
    return -1;
  }
  if (!info || !info->payload.buffInfo.buffer) {
    ftpc_trace(FTPC_ERR, "NULL buffer pointer");
    return -1;
  }
  int32_t r = api_checks(h, info, path);
  if (r != 1) return r;
  if (typ != FTPC_LIB_FILE_READ) {
    mode = 'A';
    offset = 0;
  }
  ftpc_xfer_par p = make_par(h, static_cast<uint32_t>(typ), mode, offset);
  return engine_result(h, ftpc_xfer_buffer(&info->payload.buffInfo, path, &p));
}
