// The DHCP server of the tethered host: one pool on the "ecm" interface, ten
// leases keyed by the client's hardware address, and replies broadcast back
// on the receiving interface. Host names the clients announce become names
// the DNS relay answers.
#include <string.h>
#include <strings.h>

#include "dhcps.h"
#include "dhcps_internal.h"
#include "f3_msg.h"
#include "ipv4.h"
#include "net_iface.h"
#include "net_os.h"
#include "udp.h"

dhcps_state dhcps = {0, 0, 0, 0, 0, 0, -1};
dhcps_lease dhcps_leases[DHCPS_LEASES];

namespace {

constexpr uint32_t kFixedPart = 240;  // the BOOTP header and the magic cookie
constexpr uint32_t kMaxMessage = 1500;
constexpr uint32_t kReplyRoom = 304;
constexpr uint32_t kReplyLength = 300;  // the BOOTP minimum, which some clients insist on
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

enum dhcp_type : uint8_t {
  DHCP_DISCOVER = 1,
  DHCP_OFFER = 2,
  DHCP_REQUEST = 3,
  DHCP_ACK = 5,
  DHCP_NAK = 6,
  DHCP_RELEASE = 7,
};

enum dhcp_option : uint8_t {
  OPT_PAD = 0,
  OPT_SUBNET_MASK = 1,
  OPT_ROUTER = 3,
  OPT_DNS = 6,
  OPT_HOST_NAME = 12,
  OPT_DOMAIN_NAME = 15,
  OPT_BROADCAST = 28,
  OPT_REQUESTED_ADDR = 50,
  OPT_LEASE_TIME = 51,
  OPT_MESSAGE_TYPE = 53,
  OPT_SERVER_ID = 54,
  OPT_PARAM_LIST = 55,
  OPT_END = 255,
};

// Offsets in the message.
constexpr uint32_t kOp = 0, kHtype = 1, kHlen = 2, kHops = 3, kSecs = 8, kCiaddr = 12, kYiaddr = 16,
                   kSiaddr = 20, kChaddr = 28, kSname = 44, kFile = 108, kCookieAt = 236;

// The local domain name: empty in this system, sent as option 15.
char g_domain[1] = "";

uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool in_pool(uint32_t a) { return a >= dhcps.pool_start && a <= dhcps.pool_end; }

// Marks a lease in use for span seconds from now.
void hold_lease(dhcps_lease *l, uint32_t span) {
  l->in_use = 1;
  l->since = net_uptime_s();
  l->hold = span;
}

// A lease ends after its time and an offer after its hold: clients that
// asked once and went (randomised MACs, bridged guests) would otherwise keep
// the ten entries and the pool for good. Compared as a difference, so no
// sum of start and span can wrap.
void expire_leases() {
  const uint32_t now = net_uptime_s();
  for (dhcps_lease &l : dhcps_leases)
    if (l.in_use && l.hold != DHCPS_HOLD_FOREVER && now - l.since >= l.hold) l.in_use = 0;
}

bool held_by_other(uint32_t addr, const dhcps_lease *self) {
  for (const dhcps_lease &l : dhcps_leases)
    if (&l != self && l.in_use && l.addr == addr) return true;
  return false;
}

dhcps_lease *lease_of(const uint8_t *chaddr) {
  for (dhcps_lease &l : dhcps_leases) {
    if (memcmp(l.chaddr, chaddr, sizeof l.chaddr) != 0) continue;
    // A released lease whose address went to another client since is no
    // longer this client's: handing it out again would give one address to two.
    if (!in_pool(l.addr) || (!l.in_use && held_by_other(l.addr, &l))) {
      l.in_use = 0;
      memset(l.chaddr, 0, sizeof l.chaddr);
      return nullptr;
    }
    return &l;
  }
  return nullptr;
}

bool addr_taken(uint32_t a) {
  for (const dhcps_lease &l : dhcps_leases)
    if (l.in_use && l.addr == a) return true;
  return false;
}

// An offered address stays the client's (in use) for the offer's hold, so a
// second client's offer cannot take the entry of a first one that has not
// asked for its address yet, and the pool's limit holds.
dhcps_lease *lease_new(const uint8_t *chaddr) {
  dhcps_lease *slot = nullptr;
  for (dhcps_lease &l : dhcps_leases)
    if (!l.in_use) {
      slot = &l;
      break;
    }
  if (!slot || dhcps.next_offset < 0) return nullptr;
  const uint32_t size = dhcps.pool_end >= dhcps.pool_start ? dhcps.pool_end - dhcps.pool_start + 1 : 0;
  // The scan wraps once to the pool's start, so that addresses released
  // behind the next offset are offered again rather than the pool running dry.
  for (uint32_t tried = 0; tried < size; tried++) {
    uint32_t off = (static_cast<uint32_t>(dhcps.next_offset) + tried) % size;
    uint32_t a = dhcps.pool_start + off;
    if (addr_taken(a)) continue;
    dhcps.next_offset = static_cast<int32_t>((off + 1) % size);
    slot->addr = a;
    memcpy(slot->chaddr, chaddr, sizeof slot->chaddr);
    hold_lease(slot, DHCPS_OFFER_HOLD_S);
    return slot;
  }
  return nullptr;
}

// Names other hosts look up for their proxy or configuration. The relay
// matches names without regard to case, and so must this list: a client
// announcing "WPAD" would otherwise be every host's proxy.
bool ignored_name(const uint8_t *name, uint32_t n) {
  static const char *const kNames[] = {"wpad", "isatap", "autodiscover", "autoconf"};
  for (const char *k : kNames) {
    size_t l = strlen(k);
    if (n >= l && strncasecmp(reinterpret_cast<const char *>(name), k, l) == 0) return true;
  }
  return false;
}

uint8_t *put_opt32(uint8_t *o, uint8_t code, uint32_t v) {
  o[0] = code;
  o[1] = 4;
  put32(o + 2, v);
  return o + 6;
}

void reply(const uint8_t *req, uint8_t type, const dhcps_lease *lease, int slot) {
  net_pkt *p = udp_alloc(kMaxMessage, 0, 0);
  if (!p) return;
  if (p->data_len < kReplyRoom) {
    net_pkt_free(p);
    return;
  }
  uint8_t *m = p->data;
  memset(m, 0, kReplyLength);
  memcpy(m, req, kFixedPart);
  m[kOp] = 2;
  m[kHtype] = 1;
  m[kHlen] = 6;
  m[kHops] = 0;
  memset(m + kSecs, 0, 2);
  memset(m + kSname, 0, 64);
  memset(m + kFile, 0, 128);
  memset(m + kYiaddr, 0, 8);
  memcpy(m + kCookieAt, kCookie, 4);
  if (type != DHCP_NAK && lease) {
    put32(m + kYiaddr, lease->addr);
    put32(m + kSiaddr, dhcps.server);
  }
  uint8_t *o = m + kFixedPart;
  *o++ = OPT_MESSAGE_TYPE;
  *o++ = 1;
  *o++ = type;
  o = put_opt32(o, OPT_SUBNET_MASK, dhcps.mask);
  o = put_opt32(o, OPT_SERVER_ID, dhcps.server);
  o = put_opt32(o, OPT_BROADCAST, dhcps.bcast);
  o = put_opt32(o, OPT_ROUTER, dhcps.server);
  o = put_opt32(o, OPT_LEASE_TIME, dhcps.lease_seconds);
  o = put_opt32(o, OPT_DNS, dhcps.server);
  const size_t dl = strlen(g_domain);
  *o++ = OPT_DOMAIN_NAME;
  *o++ = static_cast<uint8_t>(dl);
  memcpy(o, g_domain, dl);
  o += dl;
  *o++ = OPT_END;
  const uint32_t used = static_cast<uint32_t>(o - m);
  p->data_len = p->pkt_len = used > kReplyLength ? used : kReplyLength;
  p->fhost = 0xFFFFFFFFu;
  udp_send_iface(DHCPS_CLIENT_PORT, DHCPS_SERVER_PORT, p, slot);
}

void on_request(const uint8_t *m, uint32_t n, int slot) {
  const uint8_t *chaddr = m + kChaddr;
  dhcps_lease *lease = lease_of(chaddr);
  uint8_t type = DHCP_NAK;
  const uint32_t ciaddr = get32(m + kCiaddr);
  if (ciaddr != 0 && lease && lease->addr == ciaddr) type = DHCP_ACK;
  bool asked_params = false;
  for (uint32_t at = kFixedPart; at < n;) {
    const uint8_t code = m[at];
    if (code == OPT_END) break;
    if (code == OPT_PAD) {
      at++;
      continue;
    }
    if (n - at < 2) break;
    const uint8_t len = m[at + 1];
    if (len > n - at - 2) break;
    const uint8_t *v = m + at + 2;
    if (code == OPT_REQUESTED_ADDR && len >= 4 && lease && get32(v) == lease->addr) {
      type = DHCP_ACK;
    } else if (code == OPT_HOST_NAME && len > 0 && lease && !ignored_name(v, len)) {
      dns_relay_add_host(reinterpret_cast<const char *>(v), len, net_htonl(lease->addr));
    } else if (code == OPT_PARAM_LIST) {
      asked_params = true;
    }
    at += 2u + len;
  }
  if (!asked_params) type = DHCP_NAK;
  // The lease runs from its acknowledgement; a NAK leaves an offer's hold.
  if (type == DHCP_ACK) hold_lease(lease, dhcps.lease_seconds);
  reply(m, type, type == DHCP_ACK ? lease : nullptr, slot);
}

void on_message(const uint8_t *m, uint32_t n, int slot) {
  if (n < kFixedPart || m[kOp] != 1 || memcmp(m + kCookieAt, kCookie, 4) != 0) return;
  if (n < kFixedPart + 3 || m[kFixedPart] != OPT_MESSAGE_TYPE || m[kFixedPart + 1] < 1 ||
      m[kFixedPart + 1] > n - kFixedPart - 2)
    return;
  expire_leases();
  switch (m[kFixedPart + 2]) {
  case DHCP_DISCOVER: {
    dhcps_lease *lease = lease_of(m + kChaddr);
    if (!lease) lease = lease_new(m + kChaddr);
    if (!lease) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "DHCP server: no address left in the pool");
      return;
    }
    // A client asking again keeps what it holds: a live lease its time, an
    // offer (or a lapsed lease) a new hold.
    if (!lease->in_use) hold_lease(lease, DHCPS_OFFER_HOLD_S);
    reply(m, DHCP_OFFER, lease, slot);
    break;
  }
  case DHCP_REQUEST:
    on_request(m, n, slot);
    break;
  case DHCP_RELEASE: {
    // Only the client holding a lease may give it back: a release naming
    // another client's address would free it for a third.
    const uint32_t ciaddr = get32(m + kCiaddr);
    for (dhcps_lease &l : dhcps_leases)
      if (l.addr == ciaddr && memcmp(l.chaddr, m + kChaddr, sizeof l.chaddr) == 0) l.in_use = 0;
    break;
  }
  default:
    break;
  }
}

udp_conn *g_conn;

}  // namespace

net_iface *dhcps_host_side_iface() {
  for (net_iface *ifp : net_ifaces)
    if (ifp && strncmp(ifp->name, "ecm", 3) == 0) return ifp;
  return nullptr;
}

extern "C" int dhcp_server_config(uint32_t server, uint32_t mask, uint32_t start, uint32_t end, uint32_t lease) {
  net_lock_guard hold(NET_LOCK_CORE);
  net_iface *ecm = net_if_by_name("ecm5");
  if (!ecm) return -1;
  ecm->mib.ifAdminStatus = ecm->mib.ifOperStatus = NET_IF_UP;
  ecm->addr = server;
  ecm->mask = mask;
  ecm->bcast = ecm->bcast_all = server | ~mask;
  ecm->net = server & mask;
  const net_iface *first = dhcps_host_side_iface();
  if (!first) {
    dhcps.next_offset = -1;
  } else {
    dhcps.server = net_htonl(first->addr);
    dhcps.mask = net_htonl(first->mask);
    dhcps.bcast = (dhcps.server & dhcps.mask) | ~dhcps.mask;
    if (net_htonl(start) != dhcps.pool_start || dhcps.next_offset < 0) dhcps.next_offset = 0;
    dhcps.pool_start = net_htonl(start);
    dhcps.pool_end = net_htonl(end);
    dhcps.lease_seconds = lease;
  }
  memset(dhcps_leases, 0, sizeof dhcps_leases);
  dns_relay_bind_addr(server);
  return 0;
}

extern "C" int dhcp_server_input(net_pkt *p, void *marker, const udp_src *) {
  if (reinterpret_cast<intptr_t>(marker) != DHCPS_MARKER) return DHCPS_E_MARKER;
  // UDP frees a datagram its receive function refuses: freeing it here too
  // would free it twice.
  const int slot = p->iface ? net_if_index(p->iface) : -1;
  if (slot < 0) return DHCPS_E_NO_IFACE;
  // The pool is the tethered host's: a client on the data call's side (any
  // host that reaches the module's address) would otherwise spend the lease
  // table and be offered the host link's addresses.
  if (dhcps.next_offset >= 0 && p->iface == dhcps_host_side_iface()) {
    static uint8_t msg[kMaxMessage];
    const uint32_t n = p->pkt_len < kMaxMessage ? p->pkt_len : kMaxMessage;
    if (net_pkt_read(p, 0, msg, static_cast<int32_t>(n)) == static_cast<int32_t>(n)) on_message(msg, n, slot);
  }
  net_pkt_free(p);
  return 0;
}

extern "C" int dhcps_mod_start(int) {
  if (g_conn) return 0;
  g_conn = udp_open(0, DHCPS_CLIENT_PORT, DHCPS_SERVER_PORT, dhcp_server_input,
                    reinterpret_cast<void *>(static_cast<intptr_t>(DHCPS_MARKER)));
  return g_conn ? 0 : DHCPS_E_NO_ENDPOINT;
}

extern "C" int dhcps_mod_stop(void) {
  if (g_conn) udp_close(g_conn);
  g_conn = nullptr;
  return 0;
}

void dhcps_server_reset() {
  g_conn = nullptr;
  dhcps = dhcps_state{0, 0, 0, 0, 0, 0, -1};
  memset(dhcps_leases, 0, sizeof dhcps_leases);
}
