// The FTP client's handles, control connection, line and reply reader and
// the single-reply commands.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ftpc_i.h"
#include "net_resolv.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"
#include "nimb_socket.h"
#include "nimb_ssl.h"
#include "nimb_trace.h"
#include "tx_api.h"

namespace {

constexpr int kMaxClients = 2;
// A multi-line reply longer than this is a server flooding us, not a reply.
constexpr int kMaxReplyLines = 512;
constexpr int32_t kSolSocket = 0xFFFF;
// The reply time-out of a connection that has none of its own: the
// client's default.
constexpr uint32_t kDefaultTimeoutMs = 10000;

uint32_t now_ms() {
  static const uint32_t ticks_per_second = nimb_os_ms2ticks(1000) ? nimb_os_ms2ticks(1000) : 1000;
  return static_cast<uint32_t>(static_cast<uint64_t>(tx_time_get()) * 1000u / ticks_per_second);
}

uint16_t be16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

std::mutex g_list_lock;
nimb_ftpc_client *g_clients[kMaxClients];

bool listed(nimb_ftpc_handle h) {
  if (!h) return false;
  std::lock_guard<std::mutex> l(g_list_lock);
  for (auto *c : g_clients)
    if (c == h) return true;
  return false;
}

void set_rcv_timeout(int32_t sock, uint32_t ms) {
  // The socket layer takes a {seconds, microseconds} pair.
  int32_t tv[2] = {static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
  nimb_socket_bsd_set_sock_opt(sock, kSolSocket, ZUBO_SO_RCVTIMEO, tv, sizeof tv);
}

// The checks every command shares: -1 wrong handle or no control
// connection, 0 not connected, 1 go on.
int32_t ready(nimb_ftpc_handle h) {
  if (!listed(h)) {
    ftpc_trace(FTPC_ERR, "Wrong handle");
    return -1;
  }
  if (!h->connected) {
    ftpc_trace(FTPC_ERR, "Socket not connected");
    return 0;
  }
  if (!h->control) return -1;
  return 1;
}

int32_t simple(nimb_ftpc_handle h, const char *verb, const char *path, int32_t expected) {
  int32_t r = ready(h);
  if (r != 1) return r;
  char cmd[FTPC_RESPONSE_SIZE];
  if (path) {
    const size_t v = strlen(verb), n = strlen(path);
    if (v + 1 + n + 1 > sizeof cmd) {
      ftpc_trace(FTPC_ERR, "Path too long");
      return -1;
    }
    memcpy(cmd, verb, v);
    cmd[v] = ' ';
    memcpy(cmd + v + 1, path, n + 1);
  } else {
    snprintf(cmd, sizeof cmd, "%s", verb);
  }
  if (ftpc_send_cmd(cmd, expected, h->control) == 1) return 1;
  ftpc_trace(FTPC_ERR, "bad answer");
  return 0;
}

void free_conn(ftpc_conn *c) {
  if (!c) return;
  nimb_os_free(c->buf);
  nimb_os_free(c);
}

// A control connection given up without a QUIT that succeeded: its data
// connection and its own socket are closed without waiting for any reply.
void drop_control(ftpc_conn *c) {
  if (!c) return;
  if (ftpc_conn *d = c->data) {
    ftpc_tls_shutdown(d);
    if (d->handle > 0) nimb_socket_bsd_close(d->handle);
    free_conn(d);
    c->data = nullptr;
  }
  ftpc_tls_shutdown(c);
  nimb_socket_bsd_close(c->handle);
  free_conn(c);
}

}  // namespace

void ftpc_trace(uint32_t level, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const char *prefix = level == FTPC_FATAL ? "Ftpc_Fatal: %s"
                       : level == FTPC_ERR ? "Ftpc_Err: %s"
                       : level == FTPC_LOG ? "Ftpc_Log: %s"
                                           : "Ftpc_Debug: %s";
  char line[300];
  snprintf(line, sizeof line, prefix, text);
  nimb_trace_log_text(__FILE__, __LINE__, TC_FTPC, level, line);
}

extern "C" int32_t nimb_ftpc_handle_listed(nimb_ftpc_handle h) { return listed(h) ? 1 : 0; }

extern "C" int32_t nimb_ftpc_init(nimb_ftpc_handle *handle, nimb_ftpc_event_cb callback, void *argument) {
  if (!handle || *handle) {
    ftpc_trace(FTPC_ERR, "Bad argument");
    return -1;
  }
  auto *c = static_cast<nimb_ftpc_client *>(nimb_os_calloc(1, sizeof(nimb_ftpc_client)));
  if (!c) {
    ftpc_trace(FTPC_FATAL, "nimb_ftpc_init Malloc error");
    return 0;
  }
  c->event_cb = callback;
  c->cb_arg = argument;
  c->cid = 1;
  c->server4.sin_family = ZUBO_AF_INET;
  c->server4.sin_port = 21;  // host order until connecting
  c->mode = NIMB_FTPC_MODE_PASSIVE;
  c->timeout_ms = 10000;
  {
    std::lock_guard<std::mutex> l(g_list_lock);
    for (auto *&slot : g_clients) {
      if (!slot) {
        slot = c;
        *handle = c;
        return 1;
      }
    }
  }
  ftpc_trace(FTPC_ERR, "Too many handles in list");
  nimb_os_free(c);
  return 0;
}

extern "C" int32_t nimb_ftpc_deinit(nimb_ftpc_handle handle) {
  if (!handle) return 0;
  std::lock_guard<std::mutex> l(g_list_lock);
  for (auto *&slot : g_clients) {
    if (slot == handle) {
      slot = nullptr;
      // A client whose QUIT failed still holds its connection: the record
      // takes it along rather than leave its socket and buffer behind.
      drop_control(handle->control);
      nimb_os_free(handle);
      return 1;
    }
  }
  return 1;
}

extern "C" int32_t nimb_ftpc_conf(nimb_ftpc_handle handle, int32_t count, int32_t option, ...) {
  (void)count;
  if (!listed(handle)) return -1;
  va_list ap;
  va_start(ap, option);
  int32_t r = 1;
  switch (option) {
  case NIMB_FTPC_CFG_CID: {
    int v = va_arg(ap, int);
    if (handle->connected || static_cast<int8_t>(v) < 0)
      r = 0;
    else
      handle->cid = static_cast<int8_t>(v);
    break;
  }
  case NIMB_FTPC_CFG_CID_GET: {
    auto *p = va_arg(ap, uint8_t *);
    if (!p)
      r = 0;
    else
      *p = static_cast<uint8_t>(handle->cid);
    break;
  }
  case NIMB_FTPC_CFG_SSL: {
    void *cfg = va_arg(ap, void *);
    void *ctx = va_arg(ap, void *);
    if (!cfg || !ctx) {
      r = 0;  // "Wrong SSL Config handle" / "Wrong SSL Context handle"
    } else {
      handle->ssl_config = cfg;
      handle->ssl_ctxt = ctx;
    }
    break;
  }
  case NIMB_FTPC_CFG_MODE: {
    uint32_t v = va_arg(ap, uint32_t);
    uint32_t low = v & 3u;
    if ((low != 1 && low != 2) || (v & ~7u))
      r = 0;  // "Wrong Mode value"
    else
      handle->mode = static_cast<uint8_t>((v & 4u) | low);
    break;
  }
  case NIMB_FTPC_CFG_TIMEOUT: {
    uint32_t v = va_arg(ap, uint32_t);
    if (v < 10000 || v > 500000)
      r = 0;  // "Wrong FTPTO value"
    else
      handle->timeout_ms = v;
    break;
  }
  case NIMB_FTPC_CFG_PRIVATE_IP_IGNORE: {
    uint32_t v = va_arg(ap, uint32_t);
    if (v > 1)
      r = 0;  // "Wrong PIPIgno value"
    else
      handle->ignore_private = static_cast<uint8_t>(v);
    break;
  }
  case NIMB_FTPC_CFG_PORT: {
    uint32_t v = va_arg(ap, uint32_t);
    if (v == 0 || v > 0xFFFF)
      r = 0;  // "Wrong FTPPort value"
    else
      handle->server4.sin_port = static_cast<uint16_t>(v);
    break;
  }
  case NIMB_FTPC_CFG_PDP_TYPE: {
    uint32_t v = va_arg(ap, uint32_t);
    if (v > 2)
      r = 0;  // "Wrong PDP TYPE value"
    else
      handle->pdp_type = static_cast<uint8_t>(v);
    break;
  }
  case NIMB_FTPC_CFG_PDP_HANDLE: {
    void *p = va_arg(ap, void *);
    if (!p)
      r = 0;  // "Wrong PDP Handle value"
    else
      handle->pdp_handle = p;
    break;
  }
  default: r = 0;
  }
  va_end(ap);
  return r;
}

ftpc_binder g_ftpc_bind = nimb_socket_set_cid;

namespace {

const char *resolver_text(int32_t error) {
  switch (error) {
  case 0: return "no error";
  case 1: return "Unknown host";
  case 2: return "Hostname lookup failure";
  case 3: return "Unknown server error";
  case 4: return "No address associated with name";
  default: return "unknown error";
  }
}

}  // namespace

extern "C" int32_t ftpc_socket_create_cid(int32_t family, int32_t type, int32_t protocol, int8_t cid) {
  // The stream type names TCP by itself in the socket layer.
  if (type == ZUBO_SOCK_STREAM && protocol == 6) protocol = 0;
  const int32_t s =
      nimb_socket_bsd_socket(family == 10 || family == ZUBO_AF_INET6 ? NIMB_SOCKET_FAMILY_INET6 : NIMB_SOCKET_FAMILY_INET,
                             type, protocol);
  if (s < 0) return -1;
  if (g_ftpc_bind(s, static_cast<uint8_t>(cid)) != 0) {
    nimb_socket_bsd_close(s);
    return -1;
  }
  return s;
}

namespace {

// The control connection over a connected socket, its greeting read under
// timeout_ms (each read and the whole greeting): 1, or 0 with the socket
// closed and nothing kept.
int32_t control_set(ftpc_conn **connection, int32_t socket, uint32_t timeout_ms) {
  if (!connection) {
    nimb_socket_bsd_close(socket);
    return 0;
  }
  auto *c = static_cast<ftpc_conn *>(nimb_os_calloc(1, sizeof(ftpc_conn)));
  char *buf = static_cast<char *>(nimb_os_malloc(FTPC_BUF_SIZE));
  if (!c || !buf) {
    ftpc_trace(FTPC_FATAL, "ftpc_socket_control_set Malloc error");
    nimb_os_free(buf);
    nimb_os_free(c);
    nimb_socket_bsd_close(socket);
    return 0;
  }
  c->buf = c->put = c->get = buf;
  c->space_left = FTPC_BUF_SIZE;
  c->handle = socket;
  c->dir = FTPC_LIB_CONTROL;
  set_rcv_timeout(socket, timeout_ms);
  c->rcv_timeout_ms = timeout_ms;
  if (ftpc_read_resp('2', c) != 1) {
    ftpc_trace(FTPC_ERR, "ftpc_read_resp Error");
    nimb_socket_bsd_close(socket);
    free_conn(c);
    return 0;
  }
  *connection = c;
  return 1;
}

}  // namespace

extern "C" int32_t ftpc_socket_control_set(ftpc_conn **connection, int32_t socket) {
  return control_set(connection, socket, kDefaultTimeoutMs);
}

extern "C" int32_t nimb_ftpc_connect(nimb_ftpc_handle handle, const char *host) {
  if (!listed(handle)) return -1;
  if (!host) {
    ftpc_trace(FTPC_ERR, "Wrong host address\r\n");
    return -1;
  }
  if (handle->connected) return 0;
  char name[256];
  snprintf(name, sizeof name, "%s", host);
  const char *port_text = "ftp";
  if (char *colon = strchr(name, ':')) {
    *colon = 0;
    port_text = colon + 1;
  }
  uint16_t port = 21;
  if (*port_text >= '0' && *port_text <= '9') port = static_cast<uint16_t>(strtoul(port_text, nullptr, 10));
  zubo_sockaddr_in addr{};
  addr.sin_family = ZUBO_AF_INET;
  addr.sin_port = be16(port);
  uint32_t ip = 0;
  {
    // Through the cid's DNS servers; a literal address stands as it is.
    char *work = static_cast<char *>(nimb_os_malloc(1024));
    nimb_hostent host{}, *found = nullptr;
    int32_t error = 0;
    const int32_t rc = work ? nimb_socket_bsd_get_host_by_name_2_r_cid(name, NIMB_SOCKET_FAMILY_INET, &host, work, 1024,
                                                                        &found, &error, handle->cid)
                            : -1;
    if (rc != 0 || !found || !found->h_addr_list || !found->h_addr_list[0]) {
      nimb_os_free(work);
      ftpc_trace(FTPC_ERR, "Get Host By Name %s", resolver_text(work ? error : 3));
      ftpc_trace(FTPC_ERR, "CID association fail\r\n");
      return 0;
    }
    memcpy(&ip, found->h_addr_list[0], 4);
    nimb_os_free(work);
  }
  {
    const auto *b = reinterpret_cast<const uint8_t *>(&ip);
    ftpc_trace(FTPC_LOG, "Retrieved address: %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  }
  addr.sin_addr = ip;
  int32_t s = ftpc_socket_create_cid(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 6, handle->cid);
  if (s < 0) {
    ftpc_trace(FTPC_ERR, "CANNOT connect\r\n");
    return 0;
  }
  int32_t one = 1;
  nimb_sockaddr to{};
  to.family = NIMB_SOCKET_FAMILY_INET;
  to.port = addr.sin_port;
  to.u.v4.address = addr.sin_addr;
  int32_t so = nimb_socket_bsd_set_sock_opt(s, kSolSocket, ZUBO_SO_REUSEADDR, &one, sizeof one);
  int32_t co = so == 0 ? nimb_socket_bsd_connect(s, &to, 16) : -9;
  if (so != 0 || co != 0) {
    nimb_socket_bsd_close(s);
    ftpc_trace(FTPC_ERR, "CANNOT connect\r\n");
    return 0;
  }
  // The greeting comes under the configured time-out too.
  ftpc_conn *c = nullptr;
  if (control_set(&c, s, handle->timeout_ms) != 1) {
    ftpc_trace(FTPC_ERR, "CANNOT setup control socket\r\n");
    return 0;
  }
  c->mode = handle->mode;
  c->cid = handle->cid;
  c->ignore_private = handle->ignore_private;
  c->ps_ss_family = 2;
  memcpy(&c->server, &addr, sizeof addr);
  c->rcv_timeout_ms = handle->timeout_ms;
  handle->server4.sin_addr = ip;
  handle->control = c;
  handle->connected = 1;
  return 1;
}

void ftpc_tls_shutdown(ftpc_conn *c) {
  if (!c || !c->sslConnHndl) return;
  nimb_ssl_shutdown(c->sslConnHndl);
  c->sslConnHndl = nullptr;
  c->issecure = 0;
}

namespace {

nimb_ssl_connection as_secure(intptr_t io) { return reinterpret_cast<nimb_ssl_connection>(io); }

}  // namespace

extern "C" int32_t ftpc_net_read(intptr_t io, void *buffer, int32_t length, uint8_t secure) {
  // A receive time-out is not retried: the configured time-out bounds
  // every wait. The SSL layer's 0 is the peer's close-notify; a stream cut
  // without one is an error.
  int32_t n = secure ? nimb_ssl_read(as_secure(io), buffer, length)
                     : nimb_socket_bsd_recv(static_cast<int32_t>(io), buffer, length, 0);
  return n < 0 ? -1 : n;
}

extern "C" int32_t ftpc_net_write(intptr_t io, const void *buffer, int32_t length, uint8_t secure) {
  if (!buffer) {
    ftpc_trace(FTPC_ERR, "[ftpc_net_write] ERROR NULL buffer pointer\r\n");
    return -1;
  }
  int32_t done = 0;
  while (done < length) {
    const char *from = static_cast<const char *>(buffer) + done;
    int32_t n = secure ? nimb_ssl_write(as_secure(io), from, length - done)
                       : nimb_socket_bsd_send(static_cast<int32_t>(io), from, length - done, 0);
    if (n < 0) {
      ftpc_trace(FTPC_ERR, "[ftpc_net_write] socket ERROR, err_no %d, return -1\r\n",
                 static_cast<int>(secure ? n : nimb_socket_errno()));
      return -1;
    }
    if (n == 0) return done;
    done += n;
  }
  return done;
}

extern "C" void ftpc_flush(ftpc_conn *c) {
  if (!c || c->handle == 0) return;
  if (c->dir == FTPC_LIB_CONTROL && c->buf) {
    // Lines that came in one read with the last reply came before the
    // command about to go out too: none of them is its reply.
    c->get = c->put = c->buf;
    c->available = 0;
    c->space_left = FTPC_BUF_SIZE;
  }
  char scratch[100];
  if (ftpc_secure(c)) {
    // The SSL layer's read knows no "don't wait": a read under the
    // shortest receive time-out (one tick of the socket layer) instead,
    // then the connection's own time-out back.
    int32_t tv[2] = {0, 1000};
    if (nimb_socket_bsd_set_sock_opt(c->handle, kSolSocket, ZUBO_SO_RCVTIMEO, tv, sizeof tv) != 0) return;
    const int32_t n = nimb_ssl_read(c->sslConnHndl, scratch, sizeof scratch);
    if (n == 0 && c->dir == FTPC_LIB_CONTROL) c->at_eof = 1;
    set_rcv_timeout(c->handle, c->rcv_timeout_ms);
    return;
  }
  // Stale input is dropped without waiting: the socket layer's time-out
  // grain is its tick, far above the millisecond this needs.
  int32_t n = nimb_socket_bsd_recv(c->handle, scratch, sizeof scratch, ZUBO_MSG_DONTWAIT);
  if (n == 0 && c->dir == FTPC_LIB_CONTROL) c->at_eof = 1;
}

extern "C" int32_t ftpc_socket_wait(ftpc_conn *c) {
  if (!c) return 0;
  if (c->dir == FTPC_LIB_CONTROL || !c->idle_cb) return 1;
  // The idle callback reports progress; it is no judge of a stream that
  // went quiet (the download's own always goes on), so the idle rounds end
  // at the connection's receive time-out, as a plain read would.
  const uint32_t start = now_ms();
  const uint32_t limit = c->rcv_timeout_ms ? c->rcv_timeout_ms : kDefaultTimeoutMs;
  for (;;) {
    zubo_fd_set_t set;
    zubo_fd_zero(&set);
    zubo_fd_set(c->handle, &set);
    // A fresh copy of the idle time each round.
    const nimb_socket_timeval idle = {c->idle_time[0], c->idle_time[1]};
    int32_t r = c->dir == FTPC_LIB_READ ? nimb_socket_bsd_select(c->handle + 1, &set, nullptr, nullptr, &idle)
                                        : nimb_socket_bsd_select(c->handle + 1, nullptr, &set, nullptr, &idle);
    if (r < 0) {
      if (c->control)
        snprintf(c->control->response, FTPC_RESPONSE_SIZE, "select error %d", static_cast<int>(nimb_socket_errno()));
      return 0;
    }
    if (r > 0) return 1;
    if (!c->idle_cb(c, c->transferred, c->idle_arg)) return 0;
    if (now_ms() - start >= limit) {
      ftpc_trace(FTPC_ERR, "no data for %u ms", static_cast<unsigned>(limit));
      return 0;
    }
  }
}

extern "C" int32_t ftpc_read_line(char *out, int32_t max, ftpc_conn *c) {
  if (!out || !c || !c->buf || (c->dir != FTPC_LIB_CONTROL && c->dir != FTPC_LIB_READ)) return -1;
  if (max == 0) return 0;
  int32_t count = 0;
  for (;;) {
    if (c->available > 0) {
      // One place of max is the terminating zero's, whether or not the
      // available bytes would fill the rest.
      int32_t limit = c->available < max ? c->available : max - 1;
      int32_t n = 0;
      bool eol = false;
      while (n < limit) {
        char ch = c->get[n++];
        if (ch == '\n') {
          eol = true;
          break;
        }
      }
      memcpy(out + count, c->get, n);
      c->get += n;
      c->available -= n;
      count += n;
      max -= n;
      out[count] = 0;
      if (eol) {
        if (count >= 2 && out[count - 2] == '\r') {
          out[count - 2] = '\n';
          out[--count] = 0;
        }
        return count;
      }
    }
    if (max <= 1) {
      out[count] = 0;
      return count;
    }
    if (c->get == c->put) {
      c->get = c->put = c->buf;
      c->available = 0;
      c->space_left = FTPC_BUF_SIZE;
    }
    if (c->at_eof) return count ? count : -1;
    if (ftpc_socket_wait(c) != 1) return count;
    if (c->space_left == 0) {
      // Unread bytes sit at the end of the buffer: move them to its start.
      memmove(c->buf, c->get, c->available);
      c->get = c->buf;
      c->put = c->buf + c->available;
      c->space_left = FTPC_BUF_SIZE - c->available;
    }
    int32_t n = ftpc_net_read(ftpc_io(c), c->put, c->space_left, ftpc_secure(c));
    if (n < 0) {
      ftpc_trace(FTPC_ERR, "[ftpc_read_line] net_read returned -1");
      return -1;
    }
    if (n == 0) c->at_eof = 1;
    c->put += n;
    c->available += n;
    c->space_left -= n;
  }
}

namespace {

bool class_matches(char first, int32_t expected) {
  if (expected >= 0) return first == static_cast<char>(expected);
  int32_t n = -expected;
  return first == static_cast<char>('0' + n / 10) || first == static_cast<char>('0' + n % 10);
}

bool is_code(const char *s) {
  return s[0] >= '1' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

}  // namespace

extern "C" int32_t ftpc_read_resp(int32_t expected, ftpc_conn *c) {
  if (!c) return 0;
  // A read that draws nothing must not leave an earlier reply to be judged.
  c->response[0] = 0;
  if (ftpc_read_line(c->response, FTPC_RESPONSE_SIZE, c) < 0) return 0;
  // A reply must start with a three-digit code; anything else is not a
  // reply this client can judge.
  if (!is_code(c->response)) return 0;
  if (c->response[3] == '-') {
    char match[5];
    memcpy(match, c->response, 3);
    match[3] = ' ';
    match[4] = 0;
    int lines = 0;
    // The whole reply comes within the reply time-out, not each line of
    // it: a server dripping continuation lines would hold the client for
    // as many time-outs as it sends lines.
    const uint32_t start = now_ms(), limit = c->rcv_timeout_ms ? c->rcv_timeout_ms : kDefaultTimeoutMs;
    for (;;) {
      // A reply cut short (time-out, closed, flooding) is judged by no
      // line of it: its first line would pass for a whole reply.
      if (++lines > kMaxReplyLines || now_ms() - start > limit ||
          ftpc_read_line(c->response, FTPC_RESPONSE_SIZE, c) < 0) {
        ftpc_trace(FTPC_ERR, "[ftpc_read_resp] got reply -1 from <ftpc_read_line>\r\n");
        snprintf(c->response, FTPC_RESPONSE_SIZE, "multi-line reply without end");
        return 0;
      }
      if (strncmp(c->response, match, 4) == 0) break;
    }
  }
  return class_matches(c->response[0], expected) ? 1 : 0;
}

extern "C" int32_t ftpc_send_cmd(const char *command, int32_t expected, ftpc_conn *c) {
  if (!command || !c || c->dir != FTPC_LIB_CONTROL) return 0;
  // The caller judges this command's reply: a command refused or never
  // sent has none, and the previous one must not stand in for it.
  c->response[0] = 0;
  size_t len = strlen(command);
  if (len + 3 > FTPC_RESPONSE_SIZE) return 0;
  // A line break inside an argument would make it a second command.
  if (strpbrk(command, "\r\n")) return 0;
  char line[FTPC_RESPONSE_SIZE];
  snprintf(line, sizeof line, "%s\r\n", command);
  ftpc_flush(c);
  if (ftpc_net_write(ftpc_io(c), line, static_cast<int32_t>(len + 2), ftpc_secure(c)) <= 0) return 0;
  return ftpc_read_resp(expected, c);
}

extern "C" int32_t nimb_ftpc_login(nimb_ftpc_handle h, const char *user, const char *password) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!user || !password) {
    ftpc_trace(FTPC_ERR, "user or password null pointer");
    return -1;
  }
  if (strlen(user) > 57 || strlen(password) > 57) {
    ftpc_trace(FTPC_ERR, "User or Password - Too long");
    return -1;
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "USER %s", user);
  // Only a 2xx reply drawn by this USER logs in without a password.
  if (ftpc_send_cmd(cmd, -23, h->control) != 1) {
    ftpc_trace(FTPC_ERR, "User unknown or not allowed");
    return 0;
  }
  if (h->control->response[0] == '2') {
    ftpc_trace(FTPC_LOG, "User doesn't need password");
    return 1;
  }
  snprintf(cmd, sizeof cmd, "PASS %s", password);
  if (ftpc_send_cmd(cmd, '2', h->control) != 1) {
    ftpc_trace(FTPC_ERR, "Wrong password");
    return 0;
  }
  ftpc_trace(FTPC_LOG, "LOGIN SUCCESS");
  return 1;
}

extern "C" int32_t nimb_ftpc_abort(nimb_ftpc_handle h) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (h->control->dir != FTPC_LIB_CONTROL) return -1;
  return ftpc_send_cmd("ABOR", -24, h->control) == 1 ? 1 : 0;
}

extern "C" int32_t nimb_ftpc_quit(nimb_ftpc_handle h) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (h->control->dir != FTPC_LIB_CONTROL) return -1;
  if (ftpc_send_cmd("QUIT", '2', h->control) != 1) return 0;
  if (h->control->data) ftpc_close(h->control->data);
  if (h->ssl_config && h->control->sslConnHndl && h->control->issecure) {
    ftpc_trace(FTPC_LOG, "nimb_ftpc_quit TLSShutDown");
    const int32_t shut = nimb_ssl_shutdown(h->control->sslConnHndl);
    ftpc_trace(FTPC_LOG, shut < 0 ? "nimb_ftpc_quit TLSShutDown ERROR" : "nimb_ftpc_quit TLSShutDown Completed");
    h->control->sslConnHndl = nullptr;
    h->control->issecure = 0;
  }
  // A secure connection set without the client's SSL configuration goes
  // with the socket all the same.
  ftpc_tls_shutdown(h->control);
  nimb_socket_bsd_close(h->control->handle);
  free_conn(h->control);
  h->control = nullptr;
  h->connected = 0;
  return 1;
}

extern "C" int32_t nimb_ftpc_size(nimb_ftpc_handle h, const char *path, uint32_t *size, char type) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!path || !size) return -1;
  if (strlen(path) + 7 > FTPC_RESPONSE_SIZE) return -1;  // "Path too long"
  char cmd[FTPC_RESPONSE_SIZE];
  snprintf(cmd, sizeof cmd, "TYPE %c", type);
  if (ftpc_send_cmd(cmd, '2', h->control) != 1) {
    ftpc_trace(FTPC_ERR, "cannot change type");
    return 0;
  }
  snprintf(cmd, sizeof cmd, "SIZE %s", path);
  if (ftpc_send_cmd(cmd, '2', h->control) != 1) {
    ftpc_trace(FTPC_ERR, "cannot read size");
    return 0;
  }
  int code = 0;
  unsigned value = 0;
  if (sscanf(h->control->response, "%d %u", &code, &value) != 2) {
    ftpc_trace(FTPC_ERR, "bad answer");
    return 0;
  }
  *size = value;
  return 1;
}

extern "C" int32_t nimb_ftpc_mod_date(nimb_ftpc_handle h, const char *path, char *out, uint32_t out_length) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!path || !out) return -1;
  if (strlen(path) + 7 > FTPC_RESPONSE_SIZE) return -1;
  if (simple(h, "MDTM", path, '2') != 1) return 0;
  // The time after the code and blank, at most out_length characters: a
  // time that fills out exactly is whole and unterminated, a shorter one
  // is terminated.
  const char *date = strlen(h->control->response) > 4 ? h->control->response + 4 : "";
  strncpy(out, date, out_length);
  return 1;
}

extern "C" int32_t nimb_ftpc_cdup(nimb_ftpc_handle h) { return simple(h, "CDUP", nullptr, '2'); }

namespace {

int32_t path_cmd(nimb_ftpc_handle h, const char *verb, const char *path) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!path) return -1;                                  // "path is null pointer"
  if (strlen(path) + 6 > FTPC_RESPONSE_SIZE) return -1;  // "Path too long"
  return simple(h, verb, path, '2');
}

}  // namespace

extern "C" int32_t nimb_ftpc_chdir(nimb_ftpc_handle h, const char *path) { return path_cmd(h, "CWD", path); }
extern "C" int32_t nimb_ftpc_mkdir(nimb_ftpc_handle h, const char *path) { return path_cmd(h, "MKD", path); }
extern "C" int32_t nimb_ftpc_rmdir(nimb_ftpc_handle h, const char *path) { return path_cmd(h, "RMD", path); }
extern "C" int32_t nimb_ftpc_dele(nimb_ftpc_handle h, const char *path) { return path_cmd(h, "DELE", path); }

extern "C" int32_t nimb_ftpc_rename(nimb_ftpc_handle h, const char *old_path, const char *new_path) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!old_path || !new_path) return -1;
  if (strlen(old_path) + 7 > FTPC_RESPONSE_SIZE || strlen(new_path) + 7 > FTPC_RESPONSE_SIZE) return -1;
  if (simple(h, "RNFR", old_path, '3') != 1) return 0;  // "bad answer - RNFR"
  return simple(h, "RNTO", new_path, '2');              // "bad answer - RNTO"
}

extern "C" int32_t nimb_ftpc_pwd(nimb_ftpc_handle h, char *out, uint32_t size) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!out) return -1;
  if (simple(h, "PWD", nullptr, '2') != 1) return 0;
  const char *q = strchr(h->control->response, '"');
  if (!q) {
    ftpc_trace(FTPC_ERR, "bad pointer");
    return 0;
  }
  uint32_t n = 0;
  for (const char *p = q + 1; *p && *p != '"' && n + 1 < size; p++) out[n++] = *p;
  if (size) out[n] = 0;
  return 1;
}

extern "C" int32_t nimb_ftpc_pwd_verbose(nimb_ftpc_handle h, char *out) {
  int32_t r = ready(h);
  if (r != 1) return r;
  if (!out) return -1;
  if (simple(h, "PWD", nullptr, '2') != 1) return 0;
  // 200 characters, zero-padded, not terminated when the line is longer.
  const size_t n = strnlen(h->control->response, 200);
  memcpy(out, h->control->response, n);
  memset(out + n, 0, 200 - n);
  return 1;
}

extern "C" const char *nimb_ftpc_get_server_message(nimb_ftpc_handle h) {
  if (!listed(h) || !h->connected || !h->control || h->control->dir != FTPC_LIB_CONTROL) return nullptr;
  return h->control->response;
}
