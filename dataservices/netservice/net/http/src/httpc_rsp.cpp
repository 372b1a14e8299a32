// The response task "httpc": it waits until a request is sent, then polls
// the sockets of the sessions with a request pending, parses what each
// read brings (the header, a sized or chunked body split across reads in
// any place) and delivers it through the session's callback; a session
// that waits longer than its time-out is ended.
#include <string.h>

#include "f3_msg.h"
#include "httpc_i.h"
#include "net_os.h"
#include "net_util.h"
#include "txm_module.h"
#include "vekt_mem.h"

#define HLOG(...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)
#define HERR(...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, __VA_ARGS__)

namespace {

constexpr uint32_t kReadMax = HTTPC_RX_BUFFER_SIZE - 1;
constexpr int32_t kSelectMs = 200;
constexpr uint32_t kSweepMs = 500;
constexpr uint32_t kAppPauseMs = 100;
// An application that does not take its delivery within this bound (it is
// stuck or stopped) no longer holds up the other sessions.
constexpr uint64_t kAppAnswerMs = 5000;

vekt_signal_t g_app_answered;
bool g_app_signal_ready;

int idx(const httpc_session *s) { return static_cast<int>(s->index); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a header field (after its spaces, up to CR LF) whose name
// starts a line of the header, on a line after `after` when given (the
// next one of a repeated field); nullptr when absent.
const char *field(const char *h, uint32_t hlen, const char *name, uint32_t *vlen, const char *after = nullptr) {
  const uint32_t n = static_cast<uint32_t>(strlen(name));
  for (uint32_t at = after ? static_cast<uint32_t>(after - h) : 0; at < hlen;) {
    const char *line = h + at;
    const char *end = static_cast<const char *>(memchr(line, '\n', hlen - at));
    const uint32_t llen = end ? static_cast<uint32_t>(end - line) + 1 : hlen - at;
    if (at && llen > n && (!after || line > after)) {
      bool same = true;
      for (uint32_t k = 0; k < n && same; k++) same = lower(line[k]) == lower(name[k]);
      if (same) {
        uint32_t v = n;
        while (v < llen && line[v] == ' ') v++;
        uint32_t e = v;
        while (e < llen && line[e] != '\r' && line[e] != '\n') e++;
        *vlen = e - v;
        return line + v;
      }
    }
    at += llen;
  }
  return nullptr;
}

bool only_spaces(const char *p, uint32_t n) {
  for (uint32_t k = 0; k < n; k++)
    if (p[k] != ' ') return false;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// [start, start + size) in the module's data area.
bool in_module_data(const void *module, uint32_t start, uint32_t size) {
  const auto *m = static_cast<const vekt_module_mem_areas *>(module);
  const uint64_t end = static_cast<uint64_t>(start) + size;
  return m && start && start >= m->data_start && end <= m->data_end;
}

int32_t deliver_app(httpc_session *s, int32_t state, const httpc_response &r) {
  // A stopped module's memory is no longer its own.
  if (txm_module_manager_callbacks_bound(static_cast<const TXM_MODULE_INSTANCE *>(s->module)) == 0) return -2;
  net_shm_entry *e = net_shm_find(s->handle, HTTPC_APP_TYPE);
  if (!e || !in_module_data(s->module, e->region, sizeof(httpc_response))) {
    HERR("ZUBO_LWM2M_LOG : User space pool pointer is invalid for session[0x%x]", static_cast<unsigned>(s->handle));
    return -2;
  }
  const uint32_t data_len = r.data ? r.length : 0;
  const uint64_t need = sizeof(httpc_response) + static_cast<uint64_t>(r.header_length) + data_len;
  const uint64_t size = e->word >= e->region ? static_cast<uint64_t>(e->word) - e->region + 1 : 0;
  if (need > size || !in_module_data(s->module, e->region, static_cast<uint32_t>(need))) {
    HERR("ZUBO_LWM2M_LOG : User space memory allocation failure for session[0x%x]", static_cast<unsigned>(s->handle));
    return -3;
  }
  const uint32_t bit = 1u << s->index;
  if (s->app_waiting) {
    // The region is the application's until it has answered the last
    // delivery. The wait is here, not after each call: an application
    // that calls the client from its callback (to free the session, say)
    // finds the session's lock free once this delivery is made.
    uint32_t seen = 0;
    if (vekt_signal_wait_timed(&g_app_answered, bit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &seen,
                               kAppAnswerMs * 19200u) != VEKT_OK)
      HERR("HTTP session[%d] - the application did not answer its last delivery\n", idx(s));
  }
  // An answer left over from a delivery whose wait ran out belongs to none.
  vekt_signal_clear(&g_app_answered, bit);
  char *base = reinterpret_cast<char *>(static_cast<uintptr_t>(e->region));
  httpc_response out = r;
  char *at = base + sizeof out;
  if (r.header && r.header_length) {
    memcpy(at, r.header, r.header_length);
    out.header = at;
    at += r.header_length;
  } else {
    out.header = nullptr;
  }
  if (data_len) {
    memcpy(at, r.data, data_len);
    out.data = at;
  } else {
    out.data = nullptr;
  }
  memcpy(base, &out, sizeof out);
  s->app_waiting = 1;
  s->app_callback(reinterpret_cast<uintptr_t>(s->callback_arg), static_cast<unsigned long>(state), e->region, 0, 0,
                  0, 0, 0);
  httpc_sleep_ms(kAppPauseMs);
  return 0;
}

// Ends the pending request with an error state: the session is
// disconnected first, so the callback may connect it again.
void fail(httpc_session *s, int32_t state) {
  const uint32_t code = s->resp_code;
  s->request_pending = 0;
  httpc_disconnect_locked(s);
  s->resp_code = code;
  httpc_deliver(s, state, nullptr, 0);
  s->resp_code = 0;
}

void chunked(httpc_session *s, const char *p, uint32_t n) {
  const int i = idx(s);
  while (s->request_pending && n) {
    switch (s->chunk_phase) {
    case HTTPC_CHUNK_SIZE: {
      const char *lf = static_cast<const char *>(memchr(p, '\n', n));
      const uint32_t take = lf ? static_cast<uint32_t>(lf - p) + 1 : n;
      if (s->cont_len + take > sizeof s->cont - 1) {
        HERR("HTTP session[%d] - chunk size still not received, not enough memory\n", i);
        fail(s, HTTPC_RX_ERROR_INVALID_FORMAT);
        return;
      }
      memcpy(s->cont + s->cont_len, p, take);
      s->cont_len = static_cast<uint8_t>(s->cont_len + take);
      p += take;
      n -= take;
      if (!lf) return; // the size line goes on in the next read
      // hex digits, spaces, CR LF
      uint32_t k = 0, size = 0;
      bool ok = true;
      for (; k < s->cont_len && hexval(s->cont[k]) >= 0; k++) {
        if (size > 0x0FFFFFFFu) ok = false;
        size = size * 16 + static_cast<uint32_t>(hexval(s->cont[k]));
      }
      uint32_t end = s->cont_len - 1;
      if (end && s->cont[end - 1] == '\r') end--;
      if (!k || !ok || size > 0x7FFFFFFFu || !only_spaces(s->cont + k, end - k)) {
        HERR("HTTP session[%d] - chunk size is not valid\n", i);
        fail(s, HTTPC_RX_ERROR_INVALID_FORMAT);
        return;
      }
      s->cont_len = 0;
      s->remaining = size;
      HLOG("HTTP session[%d] - chunk size [%d] bytes, remaining chunk size [%d] bytes\n", i, static_cast<int>(size),
           static_cast<int>(n));
      s->chunk_phase = size ? HTTPC_CHUNK_DATA : HTTPC_CHUNK_TRAILER;
      break;
    }
    case HTTPC_CHUNK_DATA: {
      const uint32_t k = n < s->remaining ? n : s->remaining;
      s->remaining -= k;
      if (!s->remaining) s->chunk_phase = HTTPC_CHUNK_DATA_END;
      HLOG("HTTP session[%d] - chunk offset [%d] bytes\n", i, static_cast<int>(k));
      httpc_deliver(s, HTTPC_RX_MORE_DATA, p, k);
      p += k;
      n -= k;
      break;
    }
    case HTTPC_CHUNK_DATA_END:
      // CR LF (a lone LF is taken too) after the chunk's data.
      if (*p == '\r' && !s->cont_len) {
        s->cont_len = 1;
      } else if (*p == '\n') {
        s->cont_len = 0;
        s->chunk_phase = HTTPC_CHUNK_SIZE;
      } else {
        HERR("HTTP session[%d] - invalid chunk offset [%d] bytes\n", i, static_cast<int>(n));
        fail(s, HTTPC_RX_ERROR_INVALID_FORMAT);
        return;
      }
      p++;
      n--;
      break;
    case HTTPC_CHUNK_TRAILER: {
      // Trailer lines up to the empty one: they are read, not kept, so the
      // next response on the connection starts at its status line.
      const char c = *p++;
      n--;
      if (c == '\n') {
        if (s->cont_len == 0) {
          HLOG("HTTP session[%d] - received chunked response data completely\n", i);
          s->request_pending = 0;
          httpc_deliver(s, HTTPC_RX_FINISHED, nullptr, 0);
          return;
        }
        s->cont_len = 0;
      } else if (c != '\r') {
        s->cont_len = 1;
      }
      break;
    }
    default: return;
    }
  }
}

}  // namespace

void httpc_app_answered(uint32_t slot) { vekt_signal_set(&g_app_answered, 1u << slot); }

void httpc_deliver(httpc_session *s, int32_t state, const char *data, uint32_t length) {
  httpc_response r{length, s->resp_code, data, nullptr, 0};
  if (s->deliver_header) {
    r.header = s->deliver_header;
    r.header_length = s->deliver_header_len;
    s->deliver_header = nullptr;
    s->deliver_header_len = 0;
  }
  HLOG("HTTP session[%d] - rxstate[%d], rspcode[%d], datasize[%d]\n", idx(s), static_cast<int>(state),
       static_cast<int>(r.resp_code), static_cast<int>(length));
  if (state <= 0) s->request_pending = 0;
  if (s->app_callback) {
    deliver_app(s, state, r);
    return;
  }
  s->callback(s->callback_arg, state, &r);
}

namespace {

// The final response's header is whole in the buffer, its body's first
// bytes after it.
void read_final_header(httpc_session *s, uint32_t code) {
  const int i = idx(s);
  s->resp_code = code;
  uint32_t vlen = 0;
  bool sized = false;
  for (const char *v = field(s->rx, s->header_length - 2, "Content-Length:", &vlen); v;
       v = field(s->rx, s->header_length - 2, "Content-Length:", &vlen, v)) {
    uint32_t k = 0;
    uint64_t n = 0;
    for (; k < vlen && v[k] >= '0' && v[k] <= '9' && n <= 0xFFFFFFFFu; k++) n = n * 10 + static_cast<uint32_t>(v[k] - '0');
    // Two lengths that differ leave the body's end unknown (RFC 7230): the
    // response is refused, never framed by the first of them.
    if (!k || n > 0x7FFFFFFFu || !only_spaces(v + k, vlen - k) || (sized && n != s->content_length)) {
      HERR("HTTP session[%d] - invalid Content-Length format\n", i);
      fail(s, HTTPC_RX_ERROR_INVALID_FORMAT);
      return;
    }
    s->content_length = static_cast<uint32_t>(n);
    sized = true;
    HLOG("HTTP session[%d] - reponse data content length[%d]\n", i, static_cast<int>(n));
  }
  // Every field counts: a second one naming another coding (gzip, say)
  // applies it over the chunks, and the body read as chunks alone would be
  // given to the caller still coded.
  for (const char *v = field(s->rx, s->header_length - 2, "Transfer-Encoding:", &vlen); v;
       v = field(s->rx, s->header_length - 2, "Transfer-Encoding:", &vlen, v)) {
    bool ok = vlen >= 7;
    for (uint32_t k = 0; k < 7 && ok; k++) ok = lower(v[k]) == "chunked"[k];
    if (!ok || !only_spaces(v + 7, vlen - 7)) {
      HERR("HTTP session[%d] - invalid Transfer-Encoding:chunked format\n", i);
      fail(s, HTTPC_RX_ERROR_INVALID_FORMAT);
      return;
    }
    s->flags |= HTTPC_F_CHUNKED;
  }
  if (s->flags & HTTPC_F_CHUNKED) HLOG("HTTP session[%d] - transfer encoding is set to chunked\n", i);
  s->flags |= HTTPC_F_HEADER_DONE;
  s->deliver_header = s->rx;
  s->deliver_header_len = s->header_length;
  const char *body = s->rx + s->header_length;
  const uint32_t blen = s->rx_len - s->header_length;
  HLOG("HTTP session[%d] - headersize[%u], datasize[%u]\n", i, static_cast<unsigned>(s->header_length),
       static_cast<unsigned>(blen));
  if (s->method == HTTPC_HEAD || s->method == HTTPC_CONNECT) {
    httpc_deliver(s, HTTPC_RX_FINISHED, nullptr, s->content_length);
    return;
  }
  // A 204 or 304 has no body whatever its fields say (RFC 7230): it ends at
  // its header, where a Content-Length would have it wait for bytes that
  // never come.
  if (code == 204 || code == 304) {
    httpc_deliver(s, HTTPC_RX_FINISHED, nullptr, 0);
    return;
  }
  if (s->flags & HTTPC_F_CHUNKED) {
    s->chunk_phase = HTTPC_CHUNK_SIZE;
    s->cont_len = 0;
    chunked(s, body, blen);
    return;
  }
  if (sized && blen < s->content_length) {
    s->remaining = s->content_length - blen;
    HLOG("HTTP session[%d] - remaining response data [%d] bytes\n", i, static_cast<int>(s->remaining));
    httpc_deliver(s, HTTPC_RX_MORE_DATA, body, blen);
    return;
  }
  if (!sized) {
    // Neither a length nor chunks: the body is what comes until the
    // server closes (an HTTP/1.0 server's way); what came with the header
    // is only its start.
    s->flags |= HTTPC_F_UNTIL_CLOSE;
    httpc_deliver(s, HTTPC_RX_MORE_DATA, body, blen);
    return;
  }
  httpc_deliver(s, HTTPC_RX_FINISHED, body, sized ? s->content_length : blen);
}

}  // namespace

void httpc_parse_response(httpc_session *s, const char *data, uint32_t length) {
  const int i = idx(s);
  if (!s->request_pending || !length) return;
  if (s->flags & HTTPC_F_HEADER_DONE) {
    if (s->flags & HTTPC_F_CHUNKED) {
      chunked(s, data, length);
      return;
    }
    if (s->flags & HTTPC_F_UNTIL_CLOSE) {
      httpc_deliver(s, HTTPC_RX_MORE_DATA, data, length);
      return;
    }
    if (!s->remaining) return;
    const uint32_t k = length < s->remaining ? length : s->remaining;
    s->remaining -= k;
    if (s->remaining) {
      HLOG("HTTP session[%d] - remaining response data [%d] bytes\n", i, static_cast<int>(s->remaining));
      httpc_deliver(s, HTTPC_RX_MORE_DATA, data, k);
    } else {
      HLOG("HTTP session[%d] - received response data completely\n", i);
      httpc_deliver(s, HTTPC_RX_FINISHED, data, k);
    }
    return;
  }
  // Interim responses are dropped as they are found, before the room is
  // judged: a burst of them longer than the buffer is taken in the pieces
  // that fit, and only one header that does not fit is refused.
  uint32_t code = 0;
  for (;;) {
    const uint32_t room = kReadMax - s->rx_len;
    const uint32_t k = length < room ? length : room;
    memcpy(s->rx + s->rx_len, data, k);
    s->rx_len += k;
    s->rx[s->rx_len] = 0;
    data += k;
    length -= k;
    const char *eoh = static_cast<const char *>(memmem(s->rx, s->rx_len, "\r\n\r\n", 4));
    if (!eoh) {
      if (s->rx_len == kReadMax) {
        HERR("HTTP session[%d] - response header is not received completely(no buffer space)\n", i);
        fail(s, HTTPC_RX_ERROR_HEADER_SIZE);
        return;
      }
      if (length) continue;
      HLOG("HTTP session[%d] - response header is not received completely\n", i);
      return;
    }
    s->header_length = static_cast<uint32_t>(eoh - s->rx) + 4;
    uint32_t at = 9;
    code = 0;
    while (at < s->header_length && s->rx[at] == ' ') at++;
    const uint32_t digits = at;
    while (at < s->header_length && at < digits + 4 && s->rx[at] >= '0' && s->rx[at] <= '9')
      code = code * 10 + static_cast<uint32_t>(s->rx[at++] - '0');
    if (s->header_length <= 9 || at == digits || code < 100 || code > 999) {
      HERR("HTTP session[%d] - invalid response code\n", i);
      fail(s, HTTPC_RX_ERROR_INVALID_CODE);
      return;
    }
    if (code >= 200) break;
    // An interim (1xx) response ends at its header and is not the answer
    // (RFC 7231): it is dropped and the final response read after it.
    HLOG("HTTP session[%d] - interim response [%d] skipped\n", i, static_cast<int>(code));
    s->rx_len -= s->header_length;
    memmove(s->rx, s->rx + s->header_length, s->rx_len);
    s->rx[s->rx_len] = 0;
    s->header_length = 0;
  }
  read_final_header(s, code);
  // What did not fit beside the header is the body's next bytes.
  if (length) httpc_parse_response(s, data, length);
}

namespace {

void sweep() {
  const uint64_t now = httpc_timetick();
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    httpc_session *s = sl.session;
    if (s && s->request_pending && s->timeout_ms) {
      const uint32_t cur = static_cast<uint32_t>(now);
      if (cur - s->last_tick >= httpc_ms_to_ticks(s->timeout_ms)) {
        HLOG("HTTP session[%d] - timer lasttick[%d], currtick[%d]\n", idx(s), static_cast<int>(s->last_tick),
             static_cast<int>(cur));
        HLOG("HTTP session[%d] - state[%d], flags[0x%x], socket[%d]\n", idx(s), s->state, s->flags,
             static_cast<int>(s->socket));
        HERR("HTTP session[%d] - response timed out\n", idx(s));
        fail(s, HTTPC_RX_ERROR_TIMEOUT);
      }
    }
    httpc_mutex_unlock(&sl.mutex, 1);
  }
}

void read_session(httpc_session *s) {
  const int i = idx(s);
  char *buf = static_cast<char *>(net_zalloc(HTTPC_RX_BUFFER_SIZE));
  if (!buf) {
    HERR("HTTP session[%d] - receive buffer allocation for [%d] bytes failed\n", i,
         static_cast<int>(HTTPC_RX_BUFFER_SIZE));
    return;
  }
  const int32_t n = s->ssl_con ? SSL_read(s->ssl_con, buf, static_cast<int32_t>(kReadMax))
                               : zubo_recv(s->socket, buf, static_cast<int32_t>(kReadMax), 0);
  if (n > 0) {
    buf[n] = 0;
    HLOG("HTTP session[%d] - read [%d] bytes from the socket\n", i, static_cast<int>(n));
    s->last_tick = static_cast<uint32_t>(httpc_timetick());
    httpc_parse_response(s, buf, static_cast<uint32_t>(n));
  } else {
    // A TLS stream cut without the server's close-notify never ends a body
    // that runs until the close: whoever cut it may have cut the body short.
    const bool truncated = s->ssl_con && n == SSL_ERR_TRUNCATED;
    const int32_t err = n == 0 || truncated ? 0 : zubo_errno(s->socket);
    HERR("HTTP session[%d] - reading from the socket failed[%d/%d]\n", i, static_cast<int>(n),
         static_cast<int>(err));
    if ((s->flags & HTTPC_F_UNTIL_CLOSE) && err == 0 && !truncated) {
      // The close that ends a body without a length.
      HLOG("HTTP session[%d] - received response data completely\n", i);
      s->request_pending = 0;
      if (!s->stopping) s->flags |= HTTPC_F_RECONNECT;
      const uint32_t code = s->resp_code;
      httpc_disconnect_locked(s);
      s->resp_code = code;
      httpc_deliver(s, HTTPC_RX_FINISHED, nullptr, 0);
      s->resp_code = 0;
    } else if (n == 0 || truncated || (err != ZUBO_EWOULDBLOCK && err != ZUBO_ENOBUFS)) {
      int32_t state = HTTPC_RX_ERROR_SOCKET;
      if (err == 0) {
        state = HTTPC_RX_ERROR_CLOSED;
        HERR("HTTP session[%d] - connection closed by the server...\n", i);
        if (!s->stopping) {
          s->flags |= HTTPC_F_RECONNECT;
          HLOG("HTTP session[%d] - allow reconnection...\n", i);
        }
      }
      fail(s, state);
    }
  }
  net_free(buf);
}

}  // namespace

bool httpc_poll_round(void) {
  httpc_mutex_lock(&httpc_g.mutex, HTTPC_WAIT_FOREVER, 1);
  zubo_fd_set_t set;
  httpc_fd_zero(&set);
  bool any = false;
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    if (sl.session && sl.session->request_pending && sl.session->socket >= 0) {
      httpc_fd_set(sl.session->socket, &set);
      any = true;
    }
    httpc_mutex_unlock(&sl.mutex, 1);
  }
  if (any && httpc_select(&set, nullptr, nullptr, kSelectMs) > 0) {
    for (httpc_slot &sl : httpc_g.slots) {
      httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
      httpc_session *s = sl.session;
      if (s && s->request_pending && s->socket >= 0 && httpc_fd_isset(s->socket, &set)) read_session(s);
      httpc_mutex_unlock(&sl.mutex, 1);
    }
  }
  const uint64_t now = httpc_timetick();
  if (now - httpc_g.last_sweep >= static_cast<uint64_t>(kSweepMs) * 19200u) {
    sweep();
    httpc_g.last_sweep = now;
  }
  bool pending = false;
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    if (sl.session && sl.session->request_pending) pending = true;
    httpc_mutex_unlock(&sl.mutex, 1);
  }
  httpc_mutex_unlock(&httpc_g.mutex, 1);
  return pending;
}

void httpc_task(void *arg) {
  const uint32_t generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  if (!g_app_signal_ready) g_app_signal_ready = vekt_signal_init(&g_app_answered) == VEKT_OK;
  while (httpc_g.started && httpc_g.generation == generation) {
    if (!httpc_signal_wait(&httpc_g.wake, 1u)) {
      // The signal is gone (the client stopped) or failed: look again.
      if (!httpc_g.started || httpc_g.generation != generation) break;
      httpc_sleep_ms(5);
      continue;
    }
    httpc_signal_clear(&httpc_g.wake, 1u);
    while (httpc_g.started && httpc_g.generation == generation && httpc_poll_round()) httpc_sleep_ms(5);
  }
  HLOG("HTTP response thread terminating - HTTP client stopped\n\n");
}
