// rspcom's core: GDB remote-serial framing between one transport and one
// client. Received bytes come in any chunking and are assembled byte by
// byte; each good packet is acknowledged and handed to the client, a bad
// one is refused with "-" and the chunk's bytes up to the next "$" dropped.
#include "rspcom.h"
#include "rspcom_internal.h"

#include <stdio.h>
#include <string.h>


#include <new>

#include "err.h"
#include "memheap.h"
#include "ulog.h"
#include "vekt.h"

namespace {

enum class rx_state : uint8_t { wait_start, first_byte, payload, checksum1, checksum2 };

struct core_record {
  vekt_mutex_t mutex, tx_mutex, rx_mutex;
  bool has_xport, has_client;
  rspcom_xport_info xport;
  rspcom_write_fn write;
  uint32_t conn_state;
  rspcom_client_info client;
  bool no_ack;
  rx_state state;
  uint8_t *buf;
  uint32_t buf_size;
  uint32_t len;
  uint32_t sum;
  bool binary;
  bool escaped;
  char cs[2];
};
// The record is made by rspcom_init; until then, or when the debugger server
// is off, there is none.
core_record *g;
bool g_active;
ULogHandle g_info, g_dbg;

// The line is the caller's: a message names where it was raised.
void log_info_at(uint32_t line, const char *format, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
  if (g_info) ULogFront_Printf(g_info, 5, format, line, (uint32_t)(uintptr_t)vekt_thread_get_id(), a, b, c);
}
// A name goes into the log as its pointer: registration names are constants.
int32_t name_word(const char *name) { return (int32_t)(uintptr_t)name; }
#define log_info(...) log_info_at(__LINE__, __VA_ARGS__)

bool ours(rspcom_handle h) { return g && h == g; }

void ack(char c) {
  vekt_mutex_guard tx(&g->tx_mutex);
  if (g->no_ack || !g->write) return;
  const uint8_t b = (uint8_t)c;
  if (g_dbg) ULogFront_Printf(g_dbg, 1, "INFO:CORE:%c sent", c);
  g->write(g->xport.ctx, &b, 1, nullptr, 0, nullptr, 0);
}

bool special(uint8_t b) { return b == '$' || b == '#' || b == '}' || b == '*'; }

int32_t send(rspcom_handle h, char start, const void *payload, uint32_t len) {
  if (!ours(h) || (!payload && len)) return RSPCOM_ERR_ARG;
  if (!g_active) return RSPCOM_ERR_REFUSED;
  const auto *p = static_cast<const uint8_t *>(payload);
  uint32_t escapes = 0;
  for (uint32_t i = 0; i < len; i++) escapes += special(p[i]);
  uint8_t *copy = nullptr;
  if (escapes) {
    copy = static_cast<uint8_t *>(sys_malloc(len + escapes));
    if (!copy) return RSPCOM_ERR_NO_MEM;
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
      if (special(p[i])) {
        copy[n++] = '}';
        copy[n++] = p[i] ^ 0x20;
      } else {
        copy[n++] = p[i];
      }
    }
    p = copy;
    len += escapes;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; i++) sum += p[i];
  char trailer[4];
  snprintf(trailer, sizeof trailer, "%c%02x", '#', sum & 0xFF);
  const uint8_t s = (uint8_t)start;
  int32_t rc;
  {
    vekt_mutex_guard tx(&g->tx_mutex);
    rc = g->write ? g->write(g->xport.ctx, &s, 1, p, len, reinterpret_cast<const uint8_t *>(trailer), 3)
                 : RSPCOM_ERR_NOT_CONNECTED;
  }
  if (copy) sys_free(copy);
  return rc;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte of the receive machine (receive mutex held), at index in its
// chunk: false on an error.
// A finished packet is left in *done.
bool step(uint8_t b, uint32_t index, bool *done) {
  switch (g->state) {
  case rx_state::wait_start:
    if (b == '$') {
      g->len = 0;
      g->sum = 0;
      g->binary = g->escaped = false;
      g->state = rx_state::first_byte;
      return true;
    }
    if (b == '+' || b == '-') {
      if (b == '-') log_info("ERR:CORE:%d:0x%X: NACK received.");
      if (g_dbg) ULogFront_Printf(g_dbg, 1, "INFO:CORE:%c received", b);
      return true;
    }
    log_info("ERR:CORE:%d:0x%X: Unexpected start character received(0x%02X).", b);
    return false;
  case rx_state::first_byte:
    // "$#cs" is an empty packet: its end comes first.
    if (b == '#') {
      g->state = rx_state::checksum1;
      return true;
    }
    g->binary = b == 'X';
    g->state = rx_state::payload;
    [[fallthrough]];
  case rx_state::payload:
    if (g->escaped) {
      g->escaped = false;
      // Any byte may be escaped (XOR 0x20), "}}" as well as "}]"; only the
      // framing's own characters cannot follow the escape.
      if (b == '#' || b == '$') {
        log_info("ERR:CORE:%d:0x%X: Unexpected character received(0x%02X) after escape char", b);
        return false;
      }
      g->sum += b;
      b ^= 0x20;
    } else if (b == '#') {
      g->state = rx_state::checksum1;
      return true;
    } else if (g->binary && b == '}') {
      g->sum += b;
      g->escaped = true;
      return true;
    } else {
      g->sum += b;
    }
    // A payload longer than the buffer is refused as it overflows, so a
    // chunk of several packets that each fit is taken whole.
    if (g->len >= g->buf_size) {
      log_info("ERR:CORE:%d:0x%X: RX packet size(%d) is more then core RX buf size(%d), idx" "=%d.",
               (int32_t)g->len + 1, (int32_t)g->buf_size, (int32_t)index);
      return false;
    }
    g->buf[g->len++] = b;
    return true;
  // A digit missing ("#3" and the next "$") is refused as it shows, so the
  // bytes that follow are not read as the checksum.
  case rx_state::checksum1:
    if (hex((char)b) < 0) {
      log_info("ERR:CORE:%d:0x%X: RX chksum mismatch error. calculated=0x%X, received=0x%x.", (int32_t)(g->sum & 0xFF),
               -1);
      return false;
    }
    g->cs[0] = (char)b;
    g->state = rx_state::checksum2;
    return true;
  case rx_state::checksum2: {
    g->cs[1] = (char)b;
    g->state = rx_state::wait_start;
    const int hi = hex(g->cs[0]), lo = hex(g->cs[1]);
    const int got = (hi < 0 || lo < 0) ? -1 : hi << 4 | lo;
    if (got != (int)(g->sum & 0xFF)) {
      log_info("ERR:CORE:%d:0x%X: RX chksum mismatch error. calculated=0x%X, received=0x%x.", (int32_t)(g->sum & 0xFF),
               got);
      return false;
    }
    *done = true;
    return true;
  }
  }
  return false;
}

void core_rx(rspcom_handle h, const uint8_t *bytes, uint32_t len) {
  if (!ours(h) || !g_active) return;
  if (!len || !bytes) {
    log_info("ERR:CORE:%d:0x%X: RX of 0 bytes ignored.");
    return;
  }
  if (g->conn_state != RSPCOM_CONNECTED) {
    log_info("ERR:CORE:%d:0x%X: RX packet received before xport connected, conn_state=%d.", (int32_t)g->conn_state);
    return;
  }
  for (uint32_t i = 0; i < len; i++) {
    bool done = false;
    uint8_t *packet = nullptr;
    uint32_t n = 0;
    {
      vekt_mutex_guard rx(&g->rx_mutex);
      if (!g->buf) {
        g->buf = static_cast<uint8_t *>(sys_malloc(g->buf_size));
        if (!g->buf) return;
      }
      if (!step(bytes[i], i, &done)) {
        g->state = rx_state::wait_start;
        ack('-');
        // What follows up to the next "$" goes with the bad packet; a "$"
        // that cut it short is read again, as the next packet's start.
        if (bytes[i] == '$') i--;
        else while (i + 1 < len && bytes[i + 1] != '$') i++;
        continue;
      }
      if (done) {
        // The client gets a copy, outside the receive mutex.
        n = g->len;
        packet = static_cast<uint8_t *>(sys_malloc(n ? n : 1));
        if (packet) memcpy(packet, g->buf, n);
      }
    }
    if (!done) continue;
    ack('+');
    if (packet && g->client.rx_cb) g->client.rx_cb(g, g->client.ctx, packet, n);
    if (packet) sys_free(packet);
  }
}

void core_conn_state(rspcom_handle h, uint32_t state) {
  if (!ours(h) || !g_active) return;
  void (*cb)(rspcom_handle, void *, uint32_t) = nullptr;
  void *ctx = nullptr;
  {
    vekt_mutex_guard m(&g->mutex);
    if (state == g->conn_state) {
      log_info("ERR:CORE:%d:0x%X: Same connection state(%d) is notified again.", (int32_t)state);
      return;
    }
    g->conn_state = state;
    {
      vekt_mutex_guard rx(&g->rx_mutex);
      g->state = rx_state::wait_start;
      if (g->buf && state == RSPCOM_CONNECTED) log_info("ERR:CORE:%d:0x%X: RX buffer still present at connect, freed.");
      if (g->buf) sys_free(g->buf);
      g->buf = state == RSPCOM_CONNECTED ? static_cast<uint8_t *>(sys_malloc(g->buf_size)) : nullptr;
    }
    if (g->has_client) {
      cb = g->client.connect_cb;
      ctx = g->client.ctx;
    }
  }
  if (cb) cb(g, ctx, state == RSPCOM_CONNECTED);
}

const rspcom_core_ops kCoreOps = {
    .conn_state = core_conn_state,
    .rx = core_rx,
};

}  // namespace


ULogHandle rspcom_info_log() { return g_info; }

void rspcom_init(void) { rspcom_core_init(lldb_server_enable); }

void rspcom_core_init(uint32_t enabled) {
  if (g) return;
  g_active = enabled != 0;
  if (!g_active) return;
  constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;
  if (!g_info) ULogFront_CreateLog(&g_info, "RSPCOM_INFO", 16384, kLogFlags, ULOG_LOCK_OS);
  if (!g_dbg) ULogFront_CreateLog(&g_dbg, "RSPCOM_DBG", 16384, kLogFlags, ULOG_LOCK_OS);
  void *mem = sys_malloc(sizeof(core_record));
  if (!mem) {
    log_info("FATAL:CORE:%d:0x%X: Core info allocation failed. size=%d", (int32_t)sizeof(core_record));
    ERR_FATAL(sizeof(core_record), 0, 0);
  }
  g = new (mem) core_record{};
  vekt_pimutex_init(&g->mutex);
  vekt_pimutex_init(&g->tx_mutex);
  vekt_pimutex_init(&g->rx_mutex);
  g->buf_size = RSPCOM_DEFAULT_PACKET_SIZE;
}

int32_t rspcom_xport_register(const rspcom_xport_info *info, const rspcom_xport_ops *ops, rspcom_handle *core,
                              const rspcom_core_ops **core_ops) {
  if (!g_active) return RSPCOM_ERR_REFUSED;
  if (!g) return RSPCOM_ERR_NOT_INIT;
  if (!info || !info->name || !info->ctx || !ops || !ops->write || !core || !core_ops) return RSPCOM_ERR_ARG;
  vekt_mutex_guard m(&g->mutex);
  if (g->has_xport) {
    log_info("ERR:CORE:%d:0x%X: Already a xport(%s) registered, multiple xports(new=%s) are not supported.",
             name_word(g->xport.name), name_word(info->name));
    return RSPCOM_ERR_REFUSED;
  }
  g->has_xport = true;
  g->xport = *info;
  {
    vekt_mutex_guard tx(&g->tx_mutex);
    g->write = ops->write;
  }
  *core = g;
  *core_ops = &kCoreOps;
  return RSPCOM_OK;
}

int32_t rspcom_client_register(const rspcom_client_info *info, rspcom_handle *core) {
  if (!g_active) return RSPCOM_ERR_REFUSED;
  if (!g) return RSPCOM_ERR_NOT_INIT;
  if (!info || !info->name || !info->connect_cb || !info->rx_cb || !core) return RSPCOM_ERR_ARG;
  bool connected;
  {
    vekt_mutex_guard m(&g->mutex);
    if (g->has_client) {
      log_info("ERR:CORE:%d:0x%X: Already a client(%s) registered, multiple clients(new=%s) are not supported.",
               name_word(g->client.name), name_word(info->name));
      return RSPCOM_ERR_REFUSED;
    }
    const uint32_t want = info->max_packet_size ? info->max_packet_size : RSPCOM_DEFAULT_PACKET_SIZE;
    if (want > g->buf_size) {
      vekt_mutex_guard rx(&g->rx_mutex);
      auto *bigger = static_cast<uint8_t *>(sys_malloc(want));
      if (!bigger) return RSPCOM_ERR_NO_MEM;
      if (g->buf) sys_free(g->buf);
      g->buf = g->conn_state == RSPCOM_CONNECTED ? bigger : nullptr;
      if (!g->buf) sys_free(bigger);
      g->buf_size = want;
    }
    g->client = *info;
    g->has_client = true;
    connected = g->conn_state == RSPCOM_CONNECTED;
  }
  *core = g;
  if (connected) info->connect_cb(g, info->ctx, 1);
  return RSPCOM_OK;
}

int32_t rspcom_send_packet(rspcom_handle core, const void *payload, uint32_t len) {
  return send(core, '$', payload, len);
}

int32_t rspcom_send_notification(rspcom_handle core, const void *payload, uint32_t len) {
  return send(core, '%', payload, len);
}

int32_t rspcom_set_cfg(rspcom_handle core, uint32_t cfg) {
  if (!ours(core)) return RSPCOM_ERR_ARG;
  if (cfg != RSPCOM_CFG_NO_ACK) {
    log_info("ERR:CORE:%d:0x%X: Unsupported cfg=%d.", (int32_t)cfg);
    return RSPCOM_ERR_REFUSED;
  }
  vekt_mutex_guard tx(&g->tx_mutex);
  g->no_ack = true;
  return RSPCOM_OK;
}

void rspcom_reset_state(void) {
  if (g) {
    if (g->buf) sys_free(g->buf);
    vekt_pimutex_destroy(&g->mutex);
    vekt_pimutex_destroy(&g->tx_mutex);
    vekt_pimutex_destroy(&g->rx_mutex);
    sys_free(g);
  }
  g = nullptr;
  g_active = false;
  // A fresh boot has fresh logs: the old handles point into its heap.
  g_info = g_dbg = nullptr;
}
