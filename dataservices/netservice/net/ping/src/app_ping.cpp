// The ping service: records queued by ping_start and ping6_start, the
// "ping" task sending one echo request at a time and waiting for its reply
// or its time-out, and the replies ICMP and ICMPv6 hand over. The queue is
// guarded by NET_LOCK_CORE (the identifier counter by NET_LOCK_PING); replies are
// matched on the stack task.
#include "ping.h"

#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "board.h"
#include "vekt.h"

ping_last_reply_t ping_last_reply;
ping_stats_t ping_stats;

namespace {

constexpr uint32_t kGrace = 57600;      // 3 s beyond the time-out at start
constexpr uint32_t kWake = 1u, kReply = 2u;

ping_record *g_head, *g_tail;
uint16_t g_next_id;
net_task g_task;
vekt_signal_t g_signal;
bool g_signal_ready;

// A TTL for IPv4 output's options byte pair (type of service, TTL): static,
// as a packet held for ARP may outlive its record.
struct ttl_table {
  uint8_t v[256][2];
  constexpr ttl_table() : v{} {
    for (int i = 0; i < 256; i++) v[i][1] = static_cast<uint8_t>(i);
  }
};
constexpr ttl_table kTtl;

uint32_t ms_to_units(uint32_t ms) { return ms * 19u + ms / 5u; }  // 19.2 a millisecond

bool passed(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) > 0; }

void ping_record_unlink(ping_record *r) {
  ping_record **pp = &g_head, *prev = nullptr;
  while (*pp && *pp != r) {
    prev = *pp;
    pp = &(*pp)->link;
  }
  if (!*pp) return;
  *pp = r->link;
  if (g_tail == r) g_tail = prev;
  r->link = nullptr;
}

void ping_record_free(ping_record *r) {
  while (r->replies_q) {
    net_pkt *n = r->replies_q->qlink;
    r->replies_q->qlink = nullptr;
    net_pkt_free(r->replies_q);
    r->replies_q = n;
  }
  net_free(r);
}

void task(void *);

// The task's signal and the task itself are made with the first ping;
// false when either cannot be.
bool enqueue(ping_record *r) {
  net_lock_guard hold(NET_LOCK_CORE);
  if (!g_signal_ready) {
    if (vekt_signal_init(&g_signal) != VEKT_OK) return false;
    g_signal_ready = true;
  }
  if (!g_task && net_task_create(task, 8192, "ping", 40, nullptr, nullptr, &g_task) != 0) {
    g_task = nullptr;
    return false;
  }
  r->link = nullptr;
  if (g_tail)
    g_tail->link = r;
  else
    g_head = r;
  g_tail = r;
  ping_stats.started++;
  return true;
}

// The record goes on the queue and the task is woken.
int start(ping_record *r) {
  if (r->timeout_ms == 0) r->timeout_ms = 19200;
  if (r->size == 0) r->size = 64;
  if (r->count == 0) r->count = 5;
  r->send_time = net_cticks() + 1;
  r->deadline = r->send_time + ms_to_units(r->timeout_ms) + kGrace;
  uint16_t id;
  {
    net_lock_guard hold(NET_LOCK_PING);
    id = g_next_id++;
  }
  r->id = id;
  if (!enqueue(r)) {
    net_free(r);
    return -1;
  }
  vekt_signal_set(&g_signal, kWake);
  return id;
}

// The route and source of an IPv4 ping; -2 for a source that is not ours.
int route4(ping_record *r, uint32_t dst, uint32_t src) {
  const uint8_t first = static_cast<uint8_t>(dst);  // network order: the first byte
  net_lock_guard hold(NET_LOCK_CORE);
  if (dst == 0xFFFFFFFFu || (first >= 224 && first <= 239)) r->flags |= PING_F_BCAST;
  for (uint32_t s = 0; s < NET_IFACES; s++)
    if (net_ifaces[s] && net_ifaces[s]->addr && dst == net_ifaces[s]->bcast) r->flags |= PING_F_BCAST;
  uint32_t hop = 0;
  r->iface = ip_route_for(dst, &hop);
  if (src) {
    bool ours = false;
    for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink)
      if (ifp->addr == src) ours = true;
    if (!ours) return -2;
    r->src4 = src;
  }
  return 0;
}

// The route and source of an IPv6 ping; -2 for a source that is not ours,
// -1 when none can be chosen.
int route6(ping_record *r, const uint8_t dst[16], const uint8_t *src, uint32_t scope_id, bool link_local) {
  static const uint8_t any[16] = {};
  net_lock_guard hold(NET_LOCK_CORE);
  r->iface = link_local && scope_id ? net_ifaces[scope_id - 1] : net_ifaces[0];
  if (ip6_route *rt = ip6_route_find(dst)) {
    r->iface = rt->iface;
    memcpy(r->next_hop6, rt->gateway, 16);
    r->has_next_hop = memcmp(rt->gateway, any, 16) != 0;
  }
  if (src && memcmp(src, any, 16) != 0) {
    bool ours = false;
    for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp && (ifp->flags & NET_IF_F_IPV6) && !ours;
         ifp = ifp->qlink)
      for (uint32_t k = 0; k < IP6_IF_ADDRS; k++) {
        const ip6_if_addr *a = ip6_iface_addr(ifp, k);
        if (a && memcmp(a->addr, src, 16) == 0) ours = true;
      }
    if (!ours) return -2;
    memcpy(r->src6, src, 16);
  } else {
    const uint8_t *chosen = ip6_src_select(dst, r->iface);
    if (!chosen) return -1;
    memcpy(r->src6, chosen, 16);
  }
  return 0;
}

ping_record *new_record() {
  ping_record *r = static_cast<ping_record *>(net_zalloc(sizeof(ping_record)));
  if (!r) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "No memory for new ping.\n");
  return r;
}

// A buffer with room for the headers, holding an echo request whose
// payload counts 0, 1, 2, ...
net_pkt *echo_request(const ping_record *r, uint8_t type, uint32_t ip_header) {
  const uint32_t room = 14 + net_max_link_hdr + ip_header;
  net_pkt *p = net_pkt_alloc(room + 8 + r->size, 1);
  if (!p) return nullptr;
  if (p->buf_len < room + 8 + r->size) {
    net_pkt_free(p);
    return nullptr;
  }
  p->data = p->buf_start + room;
  p->data_len = p->pkt_len = 8 + r->size;
  uint8_t *m = p->data;
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  m[4] = static_cast<uint8_t>(r->id >> 8);
  m[5] = static_cast<uint8_t>(r->id);
  m[6] = static_cast<uint8_t>(r->seq >> 8);
  m[7] = static_cast<uint8_t>(r->seq);
  for (uint32_t i = 0; i < r->size; i++) m[8 + i] = static_cast<uint8_t>(i);
  p->iface = r->iface;
  return p;
}

int ping4_send_echo(ping_record *r) {
  net_pkt *p = echo_request(r, 8, 20);
  if (!p) return NET_ERR_NO_BUFFER;
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 0, 0));
  memcpy(p->data + 2, &sum, 2);
  uint32_t src = r->src4;
  if (!src && r->iface) src = r->iface->addr;
  if (!src) src = ip_src_for(r->dst4);
  memcpy(p->data - 8, &src, 4);
  memcpy(p->data - 4, &r->dst4, 4);
  p->iface = nullptr;
  p->opts = r->ttl ? const_cast<uint8_t *>(kTtl.v[r->ttl]) : nullptr;
  if (r->flags & PING_F_BCAST) p->flags |= NET_PKT_F_MCAST;
  icmp_stats.out_msgs++;
  icmp_stats.out_echo++;
  return ipv4_output(1, p);
}

int ping6_send_echo(ping_record *r) {
  net_pkt *p = echo_request(r, 128, 40);
  if (!p) return NET_ERR_NO_BUFFER;
  r->ttl = ip6_default_hop_limit;
  const uint8_t *src = r->src6;
  static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(r->dst6, loop, 16) == 0) src = loop;
  uint32_t flags = 0xFFu;
  if (r->flags & PING_F_BCAST) {
    flags = 0;
    p->flags |= NET_PKT_F_MCAST;
  } else if (r->has_next_hop && r->iface) {
    flags = 7;
  }
  return icmp6_send(p, src, r->dst6, flags);
}

int ping_send_echo(ping_record *r) {
  net_lock(NET_LOCK_CORE, -1);
  const int rc = (r->flags & PING_F_IPV6) ? ping6_send_echo(r) : ping4_send_echo(r);
  r->seq++;
  ping_stats.echoes_sent++;
  const uint32_t now = net_cticks();
  r->send_time = now + ms_to_units(r->timeout_ms);
  r->deadline = now + ms_to_units(r->timeout_ms);
  net_unlock(NET_LOCK_CORE);
  return rc;
}

void ping_reply_drain(ping_record *r) {
  while (r->replies_q) {
    net_pkt *p = r->replies_q;
    r->replies_q = p->qlink;
    p->qlink = nullptr;
    memset(&ping_last_reply, 0, sizeof ping_last_reply);
    uint8_t h[48] = {};
    net_pkt_read(p, 0, h, p->pkt_len < sizeof h ? static_cast<int32_t>(p->pkt_len) : static_cast<int32_t>(sizeof h));
    const uint32_t off = p->proto5;
    uint8_t m[2] = {};
    net_pkt_read(p, static_cast<int32_t>(off), m, 2);
    ping_last_reply.type = m[0];
    ping_last_reply.code = m[1];
    if ((h[0] >> 4) == 6) {
      ping_last_reply.ttl = h[7];
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "Received ipv6 TTL value %d\n", h[7]);
    } else {
      ping_last_reply.ttl = h[8];
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "Received TTL value %d\n", h[8]);
    }
    r->replies++;
    ping_stats.replies++;
    net_pkt_free(p);
  }
}

// The ping to run next; it stays on the queue so that its replies find it.
ping_record *ping_queue_get() {
  net_lock(NET_LOCK_CORE, -1);
  ping_record *r = g_head;
  // A reply left from an earlier ping must not end this one.
  vekt_signal_clear(&g_signal, kReply);
  net_unlock(NET_LOCK_CORE);
  return r;
}

void task(void *) {
  for (;;) {
    uint32_t bits = 0;
    vekt_signal_wait_timed(&g_signal, kWake, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, VEKT_WAIT_FOREVER);
    for (;;) {
      ping_record *r = ping_queue_get();
      if (!r) break;
      ping_send_echo(r);
      // Until this ping's own reply or its time-out.
      const uint64_t end = board_clock_now() + static_cast<uint64_t>(r->timeout_ms) * VEKT_COUNTS_PER_MS;
      for (;;) {
        net_lock(NET_LOCK_CORE, -1);
        const bool got = r->replies_q != nullptr;
        net_unlock(NET_LOCK_CORE);
        const uint64_t now = board_clock_now();
        if (got || now >= end) break;
        bits = 0;
        vekt_signal_wait_timed(&g_signal, kReply, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, end - now);
      }
      net_lock(NET_LOCK_CORE, -1);
      uint32_t what = PING_EVENT_TIMEOUT;
      if (r->replies_q) {
        ping_reply_drain(r);
        what = PING_EVENT_REPLY;
      }
      ping_record_unlink(r);
      if (r->replies == 0) ping_stats.lost++;
      ping_event_fn event = r->event;
      void *argument = r->argument;
      ping_record_free(r);
      net_unlock(NET_LOCK_CORE);
      if (event) event(argument, what);
    }
  }
}

}  // namespace

extern "C" int ping_start(void *reserved, uint32_t dst, uint32_t src, uint32_t count, uint32_t size,
                          uint32_t timeout_ms, uint8_t ttl, ping_event_fn event, void *argument) {
  if (reserved) return -1;
  ping_record *r = new_record();
  if (!r) return -1;
  r->dst4 = dst;
  r->count = count;
  r->size = size;
  r->timeout_ms = timeout_ms;
  r->ttl = ttl;
  r->event = event;
  r->argument = argument;
  const int rc = route4(r, dst, src);
  if (rc != 0) {
    net_free(r);
    return rc;
  }
  return start(r);
}

extern "C" int ping6_start(void *reserved, const uint8_t dst[16], const uint8_t *src, uint32_t scope_id,
                           uint32_t count, uint32_t size, uint32_t timeout_ms, uint8_t ttl, ping_event_fn event,
                           void *argument) {
  if (reserved || !dst) return -1;
  const bool link_local = dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80;
  if (link_local && scope_id && (scope_id < 1 || scope_id > 5)) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ping6 bad scope id.\n");
    return -1;
  }
  ping_record *r = new_record();
  if (!r) return -1;
  r->flags = PING_F_IPV6;
  memcpy(r->dst6, dst, 16);
  r->count = count;
  r->size = size;
  r->timeout_ms = timeout_ms;
  r->ttl = ttl;
  r->event = event;
  r->argument = argument;
  r->scope_id = scope_id;
  if (dst[0] == 0xFF) r->flags |= PING_F_BCAST;
  const int rc = route6(r, dst, src, scope_id, link_local);
  if (rc != 0) {
    net_free(r);
    return rc;
  }
  return start(r);
}

extern "C" int ping_reply_input(net_pkt *p, uint32_t offset) {
  uint8_t h[40] = {};
  net_pkt_read(p, 0, h, p->pkt_len < 40 ? static_cast<int32_t>(p->pkt_len) : 40);
  const bool v6 = (h[0] >> 4) == 6;
  uint8_t m[8] = {};
  if (net_pkt_read(p, static_cast<int32_t>(offset), m, 8) != 8) {
    net_pkt_free(p);
    return -1;
  }
  const uint16_t id = static_cast<uint16_t>(m[4] << 8 | m[5]);
  const uint8_t *src = v6 ? h + 8 : h + 12;
  ping_record *r = g_head;
  // Only a ping already sent can be answered.
  while (r && (r->id != id || ((r->flags & PING_F_IPV6) != 0) != v6 || r->seq == 0)) r = r->link;
  // A unicast ping is answered by the host pinged and no other.
  if (r && !(r->flags & PING_F_BCAST) && memcmp(src, v6 ? r->dst6 : reinterpret_cast<uint8_t *>(&r->dst4), v6 ? 16 : 4))
    r = nullptr;
  if (!r) {
    uint32_t from = 0;
    memcpy(&from, v6 ? h + 20 : h + 12, 4);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "Ping response from unknown host=%lx\n", static_cast<unsigned long>(net_htonl(from)));
    ping_stats.unknown++;
    net_pkt_free(p);
    return -1;
  }
  if (passed(net_cticks(), r->deadline)) {
    ping_stats.late++;
    net_pkt_free(p);
    return -1;
  }
  p->proto5 = offset;
  p->qlink = nullptr;
  net_pkt **tail = &r->replies_q;
  while (*tail) tail = &(*tail)->qlink;
  *tail = p;
  vekt_signal_set(&g_signal, kReply);
  return 0;
}

// An error is taken for the ping whose request it quotes: the request's
// identifier, the sequence number last sent and the host pinged. A router
// on the path sends it, so its own source says nothing; the quote must.
extern "C" int ping_error_input(net_pkt *p, uint32_t offset) {
  uint8_t h[40] = {};
  net_pkt_read(p, 0, h, p->pkt_len < 40 ? static_cast<int32_t>(p->pkt_len) : 40);
  const bool v6 = (h[0] >> 4) == 6;
  // The error's 8 bytes, then the quoted header and the echo's first 8.
  uint8_t q[8 + 60 + 8] = {};
  const int32_t n = net_pkt_read(p, static_cast<int32_t>(offset), q, sizeof q);
  const uint8_t *inner = q + 8;
  uint32_t ihl;
  if (v6) {
    ihl = 40;
    if (n < static_cast<int32_t>(8 + ihl + 8) || (inner[0] >> 4) != 6 || inner[6] != 58 || inner[ihl] != 128)
      return -1;
  } else {
    ihl = (inner[0] & 0x0Fu) * 4u;
    if (n < 8 + 20 || (inner[0] >> 4) != 4 || ihl < 20 || n < static_cast<int32_t>(8 + ihl + 8) || inner[9] != 1 ||
        inner[ihl] != 8)
      return -1;
  }
  const uint8_t *echo = inner + ihl;
  const uint16_t id = static_cast<uint16_t>(echo[4] << 8 | echo[5]);
  const uint16_t seq = static_cast<uint16_t>(echo[6] << 8 | echo[7]);
  const uint8_t *dst = v6 ? inner + 24 : inner + 16;
  ping_record *r = g_head;
  while (r && (r->id != id || ((r->flags & PING_F_IPV6) != 0) != v6 || r->seq == 0 ||
               static_cast<uint16_t>(r->seq - 1) != seq ||
               memcmp(dst, v6 ? r->dst6 : reinterpret_cast<const uint8_t *>(&r->dst4), v6 ? 16 : 4) != 0))
    r = r->link;
  if (!r || passed(net_cticks(), r->deadline)) return -1;
  p->proto5 = offset;
  p->qlink = nullptr;
  net_pkt **tail = &r->replies_q;
  while (*tail) tail = &(*tail)->qlink;
  *tail = p;
  vekt_signal_set(&g_signal, kReply);
  return 0;
}

extern "C" void ping_reset(void) {
  while (g_head) {
    ping_record *r = g_head;
    g_head = r->link;
    ping_record_free(r);
  }
  g_tail = nullptr;
  g_next_id = 0;
  // The task and its signal go with the run that made them.
  g_task = nullptr;
  g_signal_ready = false;
  memset(&ping_last_reply, 0, sizeof ping_last_reply);
  memset(&ping_stats, 0, sizeof ping_stats);
}
