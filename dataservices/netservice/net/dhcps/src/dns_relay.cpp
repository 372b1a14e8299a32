// The DNS relay of the tethered host: queries to port 53 are checked on the
// stack task and queued; "dns_proxy" answers them from the module's own
// name, the host names DHCP clients announced, or the module's DNS client.
// The request queue and the host table are under net lock 8; the relay
// never takes lock 4 while it holds lock 8.
#include <string.h>
#include <strings.h>

#include "dhcps.h"
#include "dhcps_internal.h"
#include "dnsc.h"
#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "net_resolv.h"
#include "udp.h"

const char dns_relay_gateway_name[] = "mobileap.hx300.lan";
dns_relay_host dns_relay_hosts[DNS_RELAY_HOSTS];

namespace {

constexpr uint32_t kHeader = 12;
// A host flooding queries must not take the heap: past this many waiting
// requests new ones are dropped.
constexpr int32_t kMaxQueued = 16;

struct pending_name {
  char name[DNS_RELAY_NAME];
  uint16_t family;
  uint8_t addr[16];
  uint16_t id;
  uint16_t port; /* host order */
  uint16_t qtype;
  uint16_t in_use;
  uint16_t retries;
};

net_queue g_requests;
pending_name g_pending[DNS_RELAY_PENDING];
uint8_t g_v4_present, g_v6_present;
udp_conn *g_conn4, *g_conn6;
char g_domain[1] = "";

void *marker() { return reinterpret_cast<void *>(static_cast<intptr_t>(DHCPS_MARKER)); }

// The question name as dotted text; false for a compressed, overlong or
// unterminated name. *at moves past it.
bool read_name(const uint8_t *m, uint32_t n, uint32_t *at, char *out) {
  uint32_t i = *at, o = 0;
  for (;;) {
    if (i >= n) return false;
    const uint8_t len = m[i++];
    if (len == 0) break;
    if (len & 0xC0u) return false;  // nothing earlier in a query to point at
    if (len > n - i || o + len + 1 >= DNS_RELAY_NAME) return false;
    if (o) out[o++] = '.';
    for (uint32_t k = 0; k < len; k++) {
      const char c = static_cast<char>(m[i + k]);
      if (c == '\0' || c == '.') return false;
      out[o++] = c;
    }
    i += len;
  }
  if (o == 0) return false;
  out[o] = '\0';
  *at = i;
  return true;
}

// A name in label form; 0 when it does not fit.
uint32_t write_name(uint8_t *out, uint32_t room, const char *name) {
  uint32_t o = 0;
  for (const char *s = name; *s;) {
    const char *dot = strchr(s, '.');
    const uint32_t len = dot ? static_cast<uint32_t>(dot - s) : static_cast<uint32_t>(strlen(s));
    if (len == 0 || len > 63 || o + len + 2 > room) return 0;
    out[o++] = static_cast<uint8_t>(len);
    memcpy(out + o, s, len);
    o += len;
    s += len;
    if (*s == '.') s++;
  }
  if (o + 1 > room) return 0;
  out[o++] = 0;
  return o;
}

bool name_matches(const char *asked, const dns_relay_host &h) {
  if (strchr(asked, '.')) return strcasecmp(asked, h.name) == 0;
  const size_t n = strlen(asked);
  return strncasecmp(h.name, asked, n) == 0 && h.name[n] == '.' && strcasecmp(h.name + n + 1, g_domain) == 0;
}

// A null addr answers that the name has no record of the type (no answer
// records), which a host takes at once instead of waiting out its query.
void dns_relay_reply(const dns_relay_source *to, uint16_t id, const char *name, uint16_t qtype, const uint8_t *addr) {
  uint8_t msg[kHeader + DNS_RELAY_NAME + 2 + 4 + 12 + 16];
  memset(msg, 0, kHeader);
  msg[0] = static_cast<uint8_t>(id);  // as received: the id is kept in wire order
  msg[1] = static_cast<uint8_t>(id >> 8);
  msg[2] = 0x81;
  msg[3] = 0x00;
  msg[5] = 1;  // one question
  msg[7] = addr ? 1 : 0;
  uint32_t n = kHeader;
  const uint32_t nl = write_name(msg + n, DNS_RELAY_NAME + 2, name);
  if (nl == 0) return;
  n += nl;
  const uint32_t dlen = qtype == DNSC_T_AAAA ? 16 : 4;
  const uint8_t tail[] = {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1,
                          0xC0, 0x0C, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1,
                          0, 0, DNS_RELAY_TTL >> 8, DNS_RELAY_TTL & 0xFF, 0, static_cast<uint8_t>(dlen)};
  const uint32_t tail_len = addr ? sizeof tail : 4;  // the question's type and class only
  memcpy(msg + n, tail, tail_len);
  n += tail_len;
  if (addr) {
    memcpy(msg + n, addr, dlen);
    n += dlen;
  }
  const uint16_t port = net_htons(to->port);
  net_lock_guard hold(NET_LOCK_CORE);
  net_pkt *p = to->family == 3 ? udp6_alloc(n, 0, 0) : udp_alloc(n, 0, 0);
  if (!p) return;
  if (p->data_len < n) {
    net_pkt_free(p);
    return;
  }
  memcpy(p->data, msg, n);
  p->data_len = p->pkt_len = n;
  if (to->family == 3) {
    const bool link_local = to->v6[0] == 0xFE && (to->v6[1] & 0xC0) == 0x80;
    udp6_send(to->v6, link_local ? to->scope : 0, port, DNSC_PORT, p);
  } else {
    p->fhost = to->v4;
    udp_send(port, DNSC_PORT, p);
  }
}

// The module's own name: the address the host reaches it at.
bool own_address(uint16_t qtype, uint8_t *out) {
  net_lock_guard hold(NET_LOCK_CORE);
  if (qtype == DNSC_T_A) {
    net_iface *ecm = net_if_by_name("ecm5");
    uint32_t a = ecm && ecm->addr ? ecm->addr : 0;
    for (net_iface *ifp : net_ifaces)
      if (!a && ifp && ifp->addr) a = ifp->addr;
    memcpy(out, &a, 4);
    return a != 0;
  }
  for (net_iface *ifp : net_ifaces) {
    if (!ifp || ifp->ip6_state != NET_IF_UP) continue;
    for (uint32_t k = 1; k < IP6_IF_ADDRS; k++)
      if (const ip6_if_addr *a = ip6_iface_addr(ifp, k)) {
        memcpy(out, a->addr, 16);
        return true;
      }
    return false;
  }
  return false;
}

enum class local_name : uint8_t { unknown, found, no_record };

// DHCP learns IPv4 addresses only: a local name's AAAA is not an address of
// all zeros but a name without that record.
local_name local_address(const char *name, uint16_t qtype, uint8_t *out) {
  static const uint8_t kZero[16] = {};
  net_lock_guard hold(NET_LOCK_DNS_RELAY);
  for (const dns_relay_host &h : dns_relay_hosts) {
    if (!h.in_use || !name_matches(name, h)) continue;
    if (qtype == DNSC_T_A) memcpy(out, &h.v4, 4);
    else memcpy(out, h.v6, 16);
    const bool none = qtype == DNSC_T_A ? h.v4 == 0 : memcmp(h.v6, kZero, 16) == 0;
    return none ? local_name::no_record : local_name::found;
  }
  return local_name::unknown;
}

// Resolving through the module's DNS client. A name whose look-up is still
// pending keeps its entry and is tried again when it is asked again; one the
// client answered with a failure is forgotten, so that names that never
// resolve cannot hold the three entries for good.
bool resolve(const dns_relay_request *r, uint8_t *out) {
  pending_name *e = nullptr;
  for (pending_name &p : g_pending)
    if (p.in_use && p.qtype == r->qtype && strcmp(p.name, r->name) == 0) e = &p;
  if (!e) {
    for (pending_name &p : g_pending)
      if (!p.in_use) {
        e = &p;
        break;
      }
    if (!e) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "DNS relay: no room for another pending name");
      return false;
    }
    memset(e, 0, sizeof *e);
    strcpy(e->name, r->name);
    e->in_use = 1;
  } else {
    e->retries++;
  }
  e->family = r->source->family;
  if (e->family == 3) memcpy(e->addr, r->source->v6, 16);
  else memcpy(e->addr, &r->source->v4, 4);
  e->id = r->id;
  e->port = net_htons(r->source->port);
  e->qtype = r->qtype;
  // The answer follows the question's type, whatever family the host asked
  // over: an AAAA question over IPv4 gets the IPv6 address it asked for.
  uint32_t v4 = 0;
  uint8_t v6[16] = {};
  const int rc = r->qtype == DNSC_T_A ? dns_resolve(r->name, &v4, nullptr, 1) : dns_resolve(r->name, nullptr, v6, 1);
  if (rc == DNSC_E_PENDING) return false;
  memset(e, 0, sizeof *e);
  if (rc != 0) return false;
  static const uint8_t kZero[16] = {};
  if (r->qtype == DNSC_T_A) {
    memcpy(out, &v4, 4);
    return v4 != 0;
  }
  memcpy(out, v6, 16);
  return memcmp(v6, kZero, 16) != 0;
}

void answer(const dns_relay_request *r) {
  uint8_t addr[16] = {};
  bool found;
  if (strcasecmp(r->name, dns_relay_gateway_name) == 0) {
    found = own_address(r->qtype, addr);
  } else {
    const local_name local = local_address(r->name, r->qtype, addr);
    if (local == local_name::no_record) {
      dns_relay_reply(r->source, r->id, r->name, r->qtype, nullptr);
      return;
    }
    found = local == local_name::found || resolve(r, addr);
  }
  if (found) dns_relay_reply(r->source, r->id, r->name, r->qtype, addr);
}

void free_request(dns_relay_request *r) {
  net_free(r->source);
  net_free(r);
}

}  // namespace

extern "C" void dns_relay_set_v4_dns_present(uint8_t v) { g_v4_present = v; }
extern "C" void dns_relay_set_v6_dns_present(uint8_t v) { g_v6_present = v; }
extern "C" uint8_t dns_relay_v4_dns_present(void) { return g_v4_present; }
extern "C" uint8_t dns_relay_v6_dns_present(void) { return g_v6_present; }

// The IPv4 endpoint listens on the host side's address only: a socket of
// the module's own bound to port 53 on another address (a server on the
// loopback) still gets its datagrams, as UDP gives each to the first match.
extern "C" void dns_relay_bind_addr(uint32_t v4) {
  net_lock_guard hold(NET_LOCK_CORE);
  if (g_conn4) g_conn4->laddr = v4;
}

// A stack without a host side (no "ecm" interface) has no one to relay
// for: port 53 is left to the module's own sockets.
extern "C" int dns_relay_start(void) {
  memset(g_pending, 0, sizeof g_pending);
  const net_iface *host_side = dhcps_host_side_iface();
  if (!host_side) return 0;
  if (!g_conn4) g_conn4 = udp_open(0, 0, DNSC_PORT, dns_relay_input, marker());
  if (!g_conn6) g_conn6 = udp6_open(nullptr, 0, DNSC_PORT, dns_relay_input, marker());
  dns_relay_bind_addr(host_side->addr);
  return g_conn4 && g_conn6 ? 0 : DHCPS_E_NO_ENDPOINT;
}

extern "C" void dns_relay_stop(void) {
  if (g_conn4) udp_close(g_conn4);
  if (g_conn6) udp_close(g_conn6);
  g_conn4 = g_conn6 = nullptr;
}

extern "C" int dns_relay_input(net_pkt *p, void *mark, const udp_src *s) {
  if (mark != marker()) return DHCPS_E_MARKER;
  uint8_t m[kHeader + DNS_RELAY_NAME + 8];
  const uint32_t n = p->pkt_len < sizeof m ? p->pkt_len : sizeof m;
  const bool read = net_pkt_read(p, 0, m, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
  net_pkt_free(p);
  // The relay serves the tethered host only: its endpoints take any local
  // address, so a query from the network side to the module's own address
  // arrives here too.
  if (!read || n < kHeader || !s || !s->iface || s->iface != dhcps_host_side_iface()) return 0;
  const uint32_t counts = (m[4] << 8 | m[5]) + (m[6] << 8 | m[7]) + (m[8] << 8 | m[9]) + (m[10] << 8 | m[11]);
  if ((m[2] & 0x80u) || ((m[2] >> 3) & 0x0Fu) != 0 || counts > 1 || (m[4] << 8 | m[5]) != 1) return 0;
  char name[DNS_RELAY_NAME];
  uint32_t at = kHeader;
  if (!read_name(m, n, &at, name) || n - at < 4) return 0;
  const uint16_t qtype = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
  const uint16_t qclass = static_cast<uint16_t>(m[at + 2] << 8 | m[at + 3]);
  if (qclass != 1 || !((qtype == DNSC_T_A && g_v4_present) || (qtype == DNSC_T_AAAA && g_v6_present))) return 0;
  auto *r = static_cast<dns_relay_request *>(net_zalloc(sizeof(dns_relay_request)));
  auto *src = static_cast<dns_relay_source *>(net_zalloc(sizeof(dns_relay_source)));
  if (!r || !src) {
    net_free(r);
    net_free(src);
    return 0;
  }
  strcpy(r->name, name);
  memcpy(&r->id, m, 2);
  r->qtype = qtype;
  src->family = s->family;
  src->port = net_htons(s->sport);
  src->v4 = s->saddr;
  memcpy(src->v6, s->saddr6, 16);
  src->scope = s->scope;
  r->source = src;
  {
    net_lock_guard hold(NET_LOCK_DNS_RELAY);
    if (g_requests.len >= kMaxQueued) {
      free_request(r);
      return 0;
    }
    net_queue_put(&g_requests, r);
  }
  net_task_wake(NET_TASK_DNS_PROXY);
  return 0;
}

extern "C" void _DnsServerProcessRequest(void) {
  for (;;) {
    dns_relay_request *r;
    {
      net_lock_guard hold(NET_LOCK_DNS_RELAY);
      if (g_requests.len == 0) return;
      r = static_cast<dns_relay_request *>(net_queue_get(&g_requests));
    }
    if (!r) net_fatal("_DnsServerProcessRequest: got null  dns request");
    answer(r);
    free_request(r);
  }
}

extern "C" int dns_relay_busy(void) {
  net_lock_guard hold(NET_LOCK_DNS_RELAY);
  return g_requests.len != 0;
}

extern "C" void dns_relay_add_host(const char *name, uint32_t length, uint32_t v4) {
  if (!name || length == 0) return;
  net_lock_guard hold(NET_LOCK_DNS_RELAY);
  // The whole name, up to its dot: a host announcing "lap" must not take
  // the address of "laptop".
  for (dns_relay_host &h : dns_relay_hosts)
    if (h.in_use && ((length < sizeof h.name && strncmp(h.name, name, length) == 0 && h.name[length] == '.') ||
                     h.v4 == v4)) {
      h.v4 = v4;
      return;
    }
  const size_t dl = strlen(g_domain);
  if (length + 1 + dl >= DNS_RELAY_NAME) return;
  for (dns_relay_host &h : dns_relay_hosts) {
    if (h.in_use) continue;
    memset(&h, 0, sizeof h);
    memcpy(h.name, name, length);
    h.name[length] = '.';
    memcpy(h.name + length + 1, g_domain, dl);
    h.v4 = v4;
    h.in_use = 1;
    return;
  }
}

extern "C" uint32_t dns_relay_queued(void) {
  net_lock_guard hold(NET_LOCK_DNS_RELAY);
  return static_cast<uint32_t>(g_requests.len);
}

extern "C" uint32_t dns_relay_pending_names(void) {
  uint32_t n = 0;
  for (const pending_name &p : g_pending) n += p.in_use;
  return n;
}

extern "C" void dhcps_reset(void) {
  dhcps_server_reset();
  while (dns_relay_request *r = static_cast<dns_relay_request *>(net_queue_get(&g_requests))) free_request(r);
  memset(&g_requests, 0, sizeof g_requests);
  memset(g_pending, 0, sizeof g_pending);
  memset(dns_relay_hosts, 0, sizeof dns_relay_hosts);
  g_v4_present = g_v6_present = 0;
  g_conn4 = g_conn6 = nullptr;
}
