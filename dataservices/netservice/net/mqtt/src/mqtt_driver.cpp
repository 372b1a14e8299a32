// The MQTT driver: one pass of the task "mqtt" over every connection, with
// each connection's receive assembler, transmit queue, error check and
// keep-alive. The pass holds the list lock throughout and each
// connection's mutex while it works on it.
#include <string.h>

#include "f3_msg.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_os.h"
#include "zubo_socket.h"

namespace {

constexpr uint32_t kDriverLockWait = 192000;  // 10 ms of the 19.2 MHz timetick
constexpr uint32_t kTimetickPerMs = 19200;
constexpr int32_t kSelectMs = 3000;
constexpr uint32_t kPacketsPerPass = 32;  // one busy connection does not starve the others

void count_sent(const mqtt_tx_record *r) {
  uint8_t type = static_cast<uint8_t>(r->buf[0] >> 4);
  mqtt_stats.sent[type][r->qos < 3 ? r->qos : 0]++;
}

void set_dying(mqtt_conn *c) {
  if (c->state != MQTT_DYING) F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "mqtt: connection %x DYING", c);
  c->state = MQTT_DYING;
}

bool queue_idle(const mqtt_conn *c) {
  for (const mqtt_tx_record *r = c->tx; r; r = r->next)
    if (r->sent < r->len) return false;
  return true;
}

}  // namespace

extern "C" mqtt_tx_record *mqtt_new_txcb(uint8_t awaited, uint8_t *buf, uint32_t len, uint32_t sent,
                                         uint16_t msg_id, uint8_t qos) {
  auto *r = static_cast<mqtt_tx_record *>(net_zalloc(sizeof(mqtt_tx_record)));
  if (!r) return nullptr;
  r->awaited = awaited;
  r->buf = buf;
  r->len = len;
  r->sent = sent;
  r->msg_id = msg_id;
  r->qos = qos;
  r->time = net_cticks();
  return r;
}

extern "C" int mqtt_add_txcb(mqtt_conn *c, mqtt_tx_record *rec) {
  if (!c || !rec || rec->awaited >= 16) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: refused tx record of type %d", rec ? rec->awaited : 0);
    return -1;
  }
  rec->next = nullptr;
  mqtt_tx_record **p = &c->tx;
  while (*p) p = &(*p)->next;
  *p = rec;
  return 0;
}

extern "C" int mqtt_send_now(mqtt_conn *c, const uint8_t *buf, uint32_t len, uint32_t *sent, uint8_t *reason) {
  *sent = 0;
  if (!queue_idle(c)) return 0;
  while (*sent < len) {
    int32_t n = mqtt_wr_sock(c, buf + *sent, len - *sent, 0, reason);
    if (n < 0) {
      set_dying(c);
      *reason = MQTT_R_SOCKET;
      return -1;
    }
    if (n == 0) break;
    *sent += static_cast<uint32_t>(n);
  }
  if (*sent == len) mqtt_stats.sent[buf[0] >> 4][(buf[0] >> 1) & 3u]++;
  return 0;
}

extern "C" void mqtt_ping_server(mqtt_conn *c) {
  if (!c->keep_alive) return;
  if (net_cticks() - c->last_send < c->keep_alive) return;
  if (c->pings >= 2) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "mqtt: no PINGRESP to two PINGREQs");
    set_dying(c);
    return;
  }
  static const uint8_t kPing[2] = {0xC0, 0x00};
  uint32_t sent = 0;
  uint8_t reason = 0;
  if (mqtt_send_now(c, kPing, 2, &sent, &reason) != 0) return;
  // The first outstanding PINGREQ is the one a PINGRESP answers; a later
  // one is queued only while it has not gone out whole.
  if (c->pings == 0 || sent < 2) {
    auto *buf = static_cast<uint8_t *>(net_zalloc(2));
    mqtt_tx_record *r = buf ? mqtt_new_txcb(static_cast<uint8_t>(c->pings == 0 ? uint8_t{MQTTP_PINGRESP} : uint8_t{MQTT_TX_NONE}), buf, 2, sent, 0, 0)
                            : nullptr;
    if (!r) {
      net_free(buf);
      mqtt_stats.err_memory++;
      return;
    }
    memcpy(buf, kPing, 2);
    mqtt_add_txcb(c, r);
  }
  // An unsent PINGREQ waits in the queue: the period starts again now, so
  // the queue is not flooded with them.
  if (sent < 2) c->last_send = net_cticks();
  c->pings++;
}

extern "C" int mqtt_process_conn_rx(mqtt_conn *c) {
  if (c->state != MQTT_MQTT_CONNECTING && c->state != MQTT_MQTT_CONNECTED) return 0;
  for (uint32_t packets = 0; packets < kPacketsPerPass; packets++) {
    uint8_t reason = 0;
    if (c->rx.phase == MQTT_RX_HEADER) {
      if (!c->rx.buf) {
        c->rx.buf = static_cast<uint8_t *>(net_zalloc(5));
        if (!c->rx.buf) {
          mqtt_stats.err_memory++;
          return 0;
        }
        c->rx.size = 5;
        c->rx.filled = 0;
      }
      for (;;) {
        int32_t n = mqtt_rd_sock(c, c->rx.buf + c->rx.filled, 1, 0, &reason);
        if (n < 0) return -1;
        if (n == 0) return 0;
        c->rx.filled++;
        if (c->rx.filled < 2) continue;
        uint32_t remaining = 0;
        int got = mqttp_decode_remaining(c->rx.buf + 1, c->rx.filled - 1, &remaining);
        if (got < 0) {
          mqtt_stats.err_parse++;
          return -1;  // a fifth length byte
        }
        if (got == 0) continue;
        // A broker's length is not a size to allocate blindly.
        if (remaining > MQTT_RX_MAX_BODY) {
          mqtt_stats.err_parse++;
          return -1;
        }
        auto *whole = static_cast<uint8_t *>(net_zalloc(c->rx.filled + remaining));
        if (!whole) {
          mqtt_stats.err_memory++;
          return -1;
        }
        memcpy(whole, c->rx.buf, c->rx.filled);
        net_free(c->rx.buf);
        c->rx.buf = whole;
        c->rx.size = c->rx.filled + remaining;
        c->rx.body = c->rx.filled;
        c->rx.missing = remaining;
        c->rx.phase = remaining ? MQTT_RX_BODY : MQTT_RX_COMPLETE;
        break;
      }
    }
    if (c->rx.phase == MQTT_RX_BODY) {
      while (c->rx.missing) {
        int32_t n = mqtt_rd_sock(c, c->rx.buf + c->rx.filled, c->rx.missing, 0, &reason);
        if (n < 0) return -1;
        if (n == 0) return 0;
        c->rx.filled += static_cast<uint32_t>(n);
        c->rx.missing -= static_cast<uint32_t>(n);
      }
      c->rx.phase = MQTT_RX_COMPLETE;
    }
    if (c->rx.phase == MQTT_RX_COMPLETE) {
      int rc = mqtt_dispatch(c);
      net_free(c->rx.buf);
      c->rx.buf = nullptr;
      c->rx.size = c->rx.filled = c->rx.body = c->rx.missing = 0;
      c->rx.phase = MQTT_RX_HEADER;
      if (rc != 0) return -1;
      if (c->state != MQTT_MQTT_CONNECTING && c->state != MQTT_MQTT_CONNECTED) return 0;
    }
  }
  return 0;
}

extern "C" int mqtt_process_conn_tx(mqtt_conn *c) {
  switch (c->state) {
  case MQTT_TCP_CONNECTING:
  case MQTT_SSL_CONNECTING: mqtt_conn_establish(c); return 0;
  case MQTT_MQTT_CONNECTED:
    mqtt_ping_server(c);
    if (c->state != MQTT_MQTT_CONNECTED) return 0;
    break;
  case MQTT_MQTT_CONNECTING:
  case MQTT_MQTT_TERMINATING: break;
  default: return 0;
  }
  const uint32_t now = net_cticks();
  // A packet cut on the wire (the socket took only part of it) is finished
  // before any other byte goes: a copy sent again from its start ahead of
  // it would land in its middle and put the stream out of step.
  bool cut = false;
  for (const mqtt_tx_record *r = c->tx; r; r = r->next)
    if (r->sent > 0 && r->sent < r->len) cut = true;
  for (mqtt_tx_record **p = &c->tx; *p;) {
    mqtt_tx_record *r = *p;
    if (!cut && (r->awaited == MQTTP_PUBACK || r->awaited == MQTTP_PUBREC || r->awaited == MQTTP_PUBCOMP)) {
      if (r->flags & MQTT_TXF_RESEND) {
        r->flags &= static_cast<uint8_t>(~MQTT_TXF_RESEND);
        r->sent = 0;
        if (r->awaited != MQTTP_PUBCOMP) r->buf[0] |= 0x08u;
      } else if (r->sent == r->len && r->retransmits < MQTT_MAX_RETRANSMIT &&
                 now - r->time >= MQTT_RETRANSMIT_CTICKS) {
        r->sent = 0;
        // The DUP flag belongs to PUBLISH; a PUBREL's flags are fixed.
        if (r->awaited != MQTTP_PUBCOMP) r->buf[0] |= 0x08u;
        r->retransmits++;
        r->time = now;
        F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, "Re-transmit Publish buf %p with qos %d count %d \n",
                       static_cast<void *>(r->buf), r->qos, r->retransmits);
      }
    }
    if (r->sent < r->len) {
      uint8_t reason = 0;
      int32_t n = mqtt_wr_sock(c, r->buf + r->sent, r->len - r->sent, 0, &reason);
      if (n < 0) {
        set_dying(c);
        return -1;
      }
      if (n == 0) return 0;
      r->sent += static_cast<uint32_t>(n);
      if (r->sent < r->len) return 0;
      cut = false;
      r->time = net_cticks();
      count_sent(r);
      if (r->awaited == MQTT_TX_NONE) {
        *p = r->next;
        net_free(r->buf);
        net_free(r);
        continue;
      }
    }
    p = &r->next;
  }
  return 0;
}

extern "C" int mqtt_process_conn_err(mqtt_conn *c) {
  bool ok = false;
  int32_t err = 0;
  uint32_t len = sizeof err;
  ok = zubo_getsockopt(c->sock, 0xFFFF, ZUBO_SO_ERROR, &err, &len) == 0;
  if (ok && (err == 0 || err == ZUBO_EWOULDBLOCK || err == ZUBO_EINPROGRESS)) return 0;
  set_dying(c);
  return -1;
}

extern "C" void mqtt_driver_loop(void) {
  zubo_fd_set_t rd{}, wr{}, ex{};
  mqtt_conn *taken[ZUBO_FD_SETSIZE];
  uint32_t count = 0;
  MQTT_LOCK(mqtt_client_lock);
  for (mqtt_conn *c = mqtt_conn_list, *next; c && count < ZUBO_FD_SETSIZE; c = next) {
    next = c->next;
    if (mqtt_port_mutex_timed_lock(c->mutex, kDriverLockWait) != 0) continue;
    if (c->sock < 0) {
      // A connection whose socket could not be made again: its holders
      // still have it, so it stays (DYING) until they disconnect.
      mqtt_port_mutex_unlock(c->mutex);
      if (c->refs == 0) mqtt_conn_destroy(c, 0);
      continue;
    }
    taken[count++] = c;
    zubo_fd_set(c->sock, &rd);
    zubo_fd_set(c->sock, &wr);
    zubo_fd_set(c->sock, &ex);
  }
  if (count == 0 || zubo_select(&rd, &wr, &ex, kSelectMs) <= 0) {
    for (uint32_t i = 0; i < count; i++) mqtt_port_mutex_unlock(taken[i]->mutex);
    MQTT_UNLOCK(mqtt_client_lock);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    mqtt_conn *c = taken[i];
    if (zubo_fd_isset(c->sock, &rd) && mqtt_process_conn_rx(c) != 0) {
      // A packet that breaks the protocol (or a broken read) ends the
      // network connection, as MQTT 3.1.1 asks; the record stays DYING for
      // its holders until they connect again or disconnect.
      set_dying(c);
      mqtt_conn_close_net(c);
    }
    if (c->sock >= 0 && zubo_fd_isset(c->sock, &wr)) mqtt_process_conn_tx(c);
    if (c->sock >= 0 && zubo_fd_isset(c->sock, &ex)) mqtt_process_conn_err(c);
    // A connection no one holds is freed once its DISCONNECT is out, or
    // once its end came first (a write or socket error made it DYING):
    // nothing would ever free it later.
    if (c->refs == 0 && (c->state == MQTT_DYING || (c->state == MQTT_MQTT_TERMINATING && queue_idle(c)))) {
      mqtt_port_mutex_unlock(c->mutex);
      mqtt_conn_destroy(c, 0);
      continue;
    }
    if (c->state == MQTT_DYING && !(c->flags & MQTT_CF_DYING_TOLD)) {
      c->flags |= MQTT_CF_DYING_TOLD;
      if (c->event) c->event(c, MQTT_EV_DYING);
    }
    mqtt_port_mutex_unlock(c->mutex);
  }
  MQTT_UNLOCK(mqtt_client_lock);
}

extern "C" void mqtt_driver_wait(uint32_t ms) {
  // The task sleeps on its sockets, not for a fixed time: a pause between
  // passes capped what the client took at a pass's packets per pause, far
  // below what TCP delivers, and a broker's burst waited in the window.
  // A socket is watched for reading only while packets are taken from it,
  // and for writing only while there is something to send or a connect to
  // finish: otherwise a dead socket's end of file, or a writable idle one,
  // would keep the task spinning.
  zubo_fd_set_t rd{}, wr{};
  uint32_t watched = 0;
  MQTT_LOCK(mqtt_client_lock);
  for (mqtt_conn *c = mqtt_conn_list; c && watched < ZUBO_FD_SETSIZE; c = c->next) {
    if (mqtt_port_mutex_timed_lock(c->mutex, 0) != 0) continue;
    if (c->sock >= 0) {
      watched++;
      if (c->state == MQTT_MQTT_CONNECTING || c->state == MQTT_MQTT_CONNECTED) zubo_fd_set(c->sock, &rd);
      if (c->state == MQTT_TCP_CONNECTING || c->state == MQTT_SSL_CONNECTING ||
          ((c->state == MQTT_MQTT_CONNECTING || c->state == MQTT_MQTT_CONNECTED ||
            c->state == MQTT_MQTT_TERMINATING) && !queue_idle(c)))
        zubo_fd_set(c->sock, &wr);
    }
    mqtt_port_mutex_unlock(c->mutex);
  }
  MQTT_UNLOCK(mqtt_client_lock);
  // Without the list lock: connects and disconnects go on meanwhile. A
  // socket closed under the wait ends it early, which costs one pass.
  // With no socket to watch (none open, or each held by a caller, as a
  // blocking connect holds its connection), the pause ends at the first
  // piece of work a caller hands the task: a connect that finished or a
  // publish queued must not wait out the pause behind it.
  if (rd.fd_count == 0 && wr.fd_count == 0) {
    mqtt_port_wait_wake(mqtt_wake_signal, ms * kTimetickPerMs);
    return;
  }
  if (zubo_select(&rd, &wr, nullptr, static_cast<int32_t>(ms)) < 0) net_sleep_ms_nondeferrable(ms);
}
