// The modem's packet gateway: the IP packets of a data call leave the
// application processor on BAM-DMUX channel 0 behind their Wendel header
// and go into libslirp (user-mode networking, no privileges), whose
// packets for the call come back on the same channel. The call's network
// is slirp's: the module's address 10.0.2.15/24 (fec0::15/64), the gateway
// 10.0.2.2 (fec0::2), which slirp maps to the host's loopback, and the
// name server 10.0.2.3 (fec0::3). Slirp speaks Ethernet: the gateway frames
// the call's packets and answers slirp's ARP and neighbour solicitations
// for the module's addresses itself, as the modem's data path would.
// Control: "gateway" (OK up N down N refused N: packets carried; with a
// bench guest, "guest in N out N dropped N" after them).
//
// For the data-call benchmark only: a process that starts the peer with an
// open TAP device (IFF_TAP | IFF_NO_PI) named by HX_MODEM_BENCH_TAP=FD makes
// that device a second guest of the same slirp instance, so that a Linux
// stack behind it (in a namespace of the benchmark's own) is measured
// through the very path the call takes. Its frames go into slirp as they
// are; slirp's frames for its MAC go to it, broadcast and multicast to it as
// well as down the call's path as before; every other frame goes down the
// call's path unchanged.
#include "modem_gateway.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <slirp/libslirp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inet_cksum.h"
#include "modem_peer.h"

namespace {

constexpr uint32_t kDataChannel = 0;
constexpr size_t kEthHdr = 14, kWendelHdr = 4;
constexpr uint16_t kEthIp = 0x0800, kEthArp = 0x0806, kEthIp6 = 0x86DD;
const uint8_t kGuestMac[6] = {0x02, 0x48, 0x58, 0x33, 0x30, 0x30};

Slirp *g_slirp;
uint8_t g_slirp_mac[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
uint8_t g_mux = 1;  // the call's link, as its packets name it
bool g_channel_open;
uint64_t g_up, g_down, g_refused;
uint64_t g_up_bytes, g_down_bytes;  // IP bytes, for the data calls' packet statistics

// The bench guest: its TAP descriptor (-1 none), the MAC its frames carry,
// its poll entry in this pass, its counters.
int g_tap = -1;
uint8_t g_tap_mac[6];
bool g_tap_mac_known;
size_t g_tap_entry = SIZE_MAX;
uint64_t g_tap_in, g_tap_out, g_tap_dropped;

struct gw_timer {
  SlirpTimerId id;
  void *cb_opaque;
  SlirpTimerCb cb;
  int64_t expire_ms;  // -1 when not armed
};
std::vector<gw_timer *> g_timers;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
int64_t now_ms() { return now_ns() / 1000000; }

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

void eth_header(uint8_t *f, const uint8_t *dst, const uint8_t *src, uint16_t type) {
  memcpy(f, dst, 6);
  memcpy(f + 6, src, 6);
  put16(f + 12, type);
}

// The module's own addresses, as the call's answers give them.
in_addr guest4() {
  in_addr a;
  inet_pton(AF_INET, MODEM_GW_GUEST4, &a);
  return a;
}
in6_addr guest6() {
  in6_addr a;
  inet_pton(AF_INET6, MODEM_GW_GUEST6, &a);
  return a;
}

void answer_arp(const uint8_t *f, size_t len) {
  if (len < kEthHdr + 28) return;
  const uint8_t *a = f + kEthHdr;
  const in_addr me = guest4();
  if (get16(a + 6) != 1 || memcmp(a + 24, &me, 4) != 0) return;  // a request for the module's address only
  uint8_t r[kEthHdr + 28];
  eth_header(r, a + 8, kGuestMac, kEthArp);
  uint8_t *o = r + kEthHdr;
  memcpy(o, a, 6);  // hardware and protocol types and sizes
  put16(o + 6, 2);
  memcpy(o + 8, kGuestMac, 6);
  memcpy(o + 14, &me, 4);
  memcpy(o + 18, a + 8, 10);  // the asker's hardware and protocol address
  slirp_input(g_slirp, r, (int)sizeof r);
}

uint16_t icmp6_checksum(const uint8_t *ip6, const uint8_t *body, uint32_t len) {
  // The pseudo-header's upper-layer length and next header, as it lays them.
  const uint8_t tail[8] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len, 0, 0, 0, 58};
  uint16_t sum = inet_cksum_add(0, ip6 + 8, 32);  // source and destination
  sum = inet_cksum_add(sum, tail, sizeof tail);
  sum = inet_cksum_add(sum, body, len);
  return ntohs((uint16_t)~sum);  // summed as the words lie, for put16's network order
}

// A neighbour solicitation slirp sends for the module's IPv6 address; true
// when it was one (answered, not passed on).
bool answer_ns(const uint8_t *f, size_t len) {
  if (len < kEthHdr + 40 + 24) return false;
  const uint8_t *ip = f + kEthHdr, *icmp = ip + 40;
  if (ip[6] != 58 || icmp[0] != 135) return false;
  const in6_addr me = guest6();
  if (memcmp(icmp + 8, &me, 16) != 0) return true;  // for someone else: nothing to say
  uint8_t r[kEthHdr + 40 + 32] = {};
  eth_header(r, f + 6, kGuestMac, kEthIp6);
  uint8_t *o = r + kEthHdr, *na = o + 40;
  o[0] = 0x60;
  put16(o + 4, 32);
  o[6] = 58;
  o[7] = 255;
  memcpy(o + 8, &me, 16);
  memcpy(o + 24, ip + 8, 16);
  na[0] = 136;
  na[4] = 0x60;  // solicited, override
  memcpy(na + 8, &me, 16);
  na[24] = 2;  // target link-layer address
  na[25] = 1;
  memcpy(na + 26, kGuestMac, 6);
  put16(na + 2, icmp6_checksum(o, na, 32));
  slirp_input(g_slirp, r, (int)sizeof r);
  return true;
}

void to_tap(const uint8_t *f, size_t len) {
  if (write(g_tap, f, len) == (ssize_t)len) ++g_tap_out;
  else ++g_tap_dropped;
}

// Slirp's frames towards the module (and the bench guest).
ssize_t from_slirp(const void *buf, size_t len, void *) {
  const auto *f = static_cast<const uint8_t *>(buf);
  if (len < kEthHdr) return (ssize_t)len;
  memcpy(g_slirp_mac, f + 6, 6);
  if (g_tap >= 0) {
    const bool group = f[0] & 1;
    if (group || (g_tap_mac_known && memcmp(f, g_tap_mac, 6) == 0)) {
      to_tap(f, len);
      if (!group) return (ssize_t)len;
    }
  }
  const uint16_t type = get16(f + 12);
  if (type == kEthArp) {
    answer_arp(f, len);
    return (ssize_t)len;
  }
  if (type != kEthIp && type != kEthIp6) return (ssize_t)len;
  if (type == kEthIp6 && answer_ns(f, len)) return (ssize_t)len;
  const size_t ip_len = len - kEthHdr, pad = (4 - (ip_len & 3)) & 3;
  if (!g_channel_open || ip_len + pad + kWendelHdr > 4000) {
    ++g_refused;
    return (ssize_t)len;
  }
  std::string t(kWendelHdr + ip_len + pad, '\0');
  t[0] = (char)pad;
  t[1] = (char)g_mux;
  t[2] = (char)((ip_len + pad) >> 8);
  t[3] = (char)(ip_len + pad);
  memcpy(&t[kWendelHdr], f + kEthHdr, ip_len);
  std::string why;
  if (modem_bamdmux_write(kDataChannel, t, &why) == 0) {
    ++g_down;
    g_down_bytes += ip_len;
  } else {
    ++g_refused;
  }
  return (ssize_t)len;
}

void guest_error(const char *msg, void *) { fprintf(stderr, "modem: gateway: %s\n", msg); }
int64_t clock_ns(void *) { return now_ns(); }
void *timer_new_cb(SlirpTimerCb cb, void *cb_opaque, void *) {
  auto *t = new gw_timer{SLIRP_TIMER_NUM, cb_opaque, cb, -1};
  g_timers.push_back(t);
  return t;
}
void *timer_new_id(SlirpTimerId id, void *cb_opaque, void *) {
  auto *t = new gw_timer{id, cb_opaque, nullptr, -1};
  g_timers.push_back(t);
  return t;
}
void timer_free(void *timer, void *) {
  auto *t = static_cast<gw_timer *>(timer);
  g_timers.erase(std::remove(g_timers.begin(), g_timers.end(), t), g_timers.end());
  delete t;
}
void timer_mod(void *timer, int64_t expire_ms, void *) { static_cast<gw_timer *>(timer)->expire_ms = expire_ms; }
void no_fd(int, void *) {}
void notify(void *) {}

const SlirpCb kCallbacks = {from_slirp, guest_error, clock_ns, timer_new_cb, timer_free, timer_mod, no_fd, no_fd,
                            notify,     nullptr,     timer_new_id};

int add_poll(int fd, int events, void *opaque) {
  auto *fds = static_cast<std::vector<pollfd> *>(opaque);
  short ev = 0;
  if (events & SLIRP_POLL_IN) ev |= POLLIN;
  if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
  if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
  fds->push_back({fd, ev, 0});
  return (int)fds->size() - 1;
}

int get_revents(int idx, void *opaque) {
  auto *fds = static_cast<std::vector<pollfd> *>(opaque);
  if (idx < 0 || (size_t)idx >= fds->size()) return 0;
  const short r = (*fds)[(size_t)idx].revents;
  int out = 0;
  if (r & POLLIN) out |= SLIRP_POLL_IN;
  if (r & POLLOUT) out |= SLIRP_POLL_OUT;
  if (r & POLLPRI) out |= SLIRP_POLL_PRI;
  if (r & POLLERR) out |= SLIRP_POLL_ERR;
  if (r & POLLHUP) out |= SLIRP_POLL_HUP;
  return out;
}

void run_timers() {
  const int64_t now = now_ms();
  // The timers due now fire once each: a callback may re-arm one (for the
  // next pass, even if already due) or free one (it is looked up afresh).
  std::vector<gw_timer *> due;
  for (gw_timer *t : g_timers)
    if (t->expire_ms >= 0 && t->expire_ms <= now) due.push_back(t);
  for (gw_timer *t : due) {
    if (std::find(g_timers.begin(), g_timers.end(), t) == g_timers.end() || t->expire_ms < 0 || t->expire_ms > now)
      continue;
    t->expire_ms = -1;
    if (t->cb) t->cb(t->cb_opaque);
    else slirp_handle_timer(g_slirp, t->id, t->cb_opaque);
  }
}

// The bench guest's descriptor, when the environment names one that is a
// TAP device without packet information; anything else is refused.
void adopt_tap() {
  const char *v = getenv("HX_MODEM_BENCH_TAP");
  if (!v || !*v) return;
  char *end = nullptr;
  const long fd = strtol(v, &end, 10);
  ifreq ifr{};
  if (*end || fd < 0 || fd > 65535 || ioctl((int)fd, TUNGETIFF, &ifr) != 0 ||
      (ifr.ifr_flags & (IFF_TAP | IFF_TUN | IFF_NO_PI | IFF_VNET_HDR)) != (IFF_TAP | IFF_NO_PI)) {
    fprintf(stderr, "modem: gateway: HX_MODEM_BENCH_TAP names no TAP device without packet information: refused\n");
    return;
  }
  const int flags = fcntl((int)fd, F_GETFL);
  if (flags < 0 || fcntl((int)fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl((int)fd, F_SETFD, FD_CLOEXEC) != 0) return;
  g_tap = (int)fd;
}

// The guest's frames into slirp; a bounded batch each pass, so the call's
// path and the control socket keep their turns.
void read_tap() {
  uint8_t f[kEthHdr + MODEM_GW_MTU + 64];
  for (int i = 0; i < 64; i++) {
    const ssize_t n = read(g_tap, f, sizeof f);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      fprintf(stderr, "modem: gateway: the bench guest is gone\n");
      close(g_tap);
      g_tap = -1;
      return;
    }
    if ((size_t)n < kEthHdr) continue;
    memcpy(g_tap_mac, f + 6, 6);
    g_tap_mac_known = true;
    ++g_tap_in;
    slirp_input(g_slirp, f, (int)n);
  }
}

bool start_slirp() {
  if (g_slirp) return true;
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.in_enabled = true;
  inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
  inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
  inet_pton(AF_INET, MODEM_GW_HOST4, &cfg.vhost);
  inet_pton(AF_INET, MODEM_GW_GUEST4, &cfg.vdhcp_start);
  inet_pton(AF_INET, MODEM_GW_DNS4, &cfg.vnameserver);
  cfg.in6_enabled = true;
  inet_pton(AF_INET6, "fec0::", &cfg.vprefix_addr6);
  cfg.vprefix_len = 64;
  inet_pton(AF_INET6, MODEM_GW_HOST6, &cfg.vhost6);
  inet_pton(AF_INET6, MODEM_GW_DNS6, &cfg.vnameserver6);
  cfg.disable_dhcp = true;
  cfg.if_mtu = cfg.if_mru = MODEM_GW_MTU;
  g_slirp = slirp_new(&cfg, &kCallbacks, nullptr);
  if (!g_slirp) {
    fprintf(stderr, "modem: the packet gateway could not start\n");
    return false;
  }
  adopt_tap();
  return true;
}

}  // namespace

void modem_gateway_call_up(uint8_t mux_id) {
  if (!start_slirp()) return;
  g_mux = mux_id;
  if (!g_channel_open) {
    std::string why;
    // Opened here once a call has a data path; a channel someone opened
    // already (a loop-back) stays as it is.
    g_channel_open = modem_bamdmux_open(kDataChannel, false, &why) == 0;
  }
}

bool modem_gateway_call_ready(void) { return !g_channel_open || modem_bamdmux_open_both(kDataChannel); }

bool modem_gateway_uplink(uint32_t ch, const uint8_t *data, uint32_t len) {
  if (ch != kDataChannel || !g_slirp || !g_channel_open) return false;
  if (len <= kWendelHdr || data[1] < 1 || data[1] > 4) {
    ++g_refused;
    return true;
  }
  const uint32_t framed = get16(data + 2), pad = data[0] & 0x3F;
  if (framed > len - kWendelHdr || pad > framed) {
    ++g_refused;
    return true;
  }
  const uint8_t *ip = data + kWendelHdr;
  const uint32_t ip_len = framed - pad;
  const uint8_t version = ip_len ? ip[0] >> 4 : 0;
  if (version != 4 && version != 6) {
    ++g_refused;
    return true;
  }
  std::vector<uint8_t> f(kEthHdr + ip_len);
  eth_header(f.data(), g_slirp_mac, kGuestMac, version == 4 ? kEthIp : kEthIp6);
  memcpy(f.data() + kEthHdr, ip, ip_len);
  ++g_up;
  g_up_bytes += ip_len;
  slirp_input(g_slirp, f.data(), (int)f.size());
  return true;
}

int modem_gateway_fill(std::vector<pollfd> &fds) {
  if (!g_slirp) return -1;
  uint32_t timeout = UINT32_MAX;
  slirp_pollfds_fill(g_slirp, &timeout, add_poll, &fds);
  g_tap_entry = SIZE_MAX;
  if (g_tap >= 0) {
    g_tap_entry = fds.size();
    fds.push_back({g_tap, POLLIN, 0});
  }
  const int64_t now = now_ms();
  for (const gw_timer *t : g_timers)
    if (t->expire_ms >= 0) timeout = (uint32_t)std::min<int64_t>(timeout, std::max<int64_t>(0, t->expire_ms - now));
  return timeout == UINT32_MAX ? -1 : (int)std::min<uint32_t>(timeout, 60000);
}

void modem_gateway_poll(std::vector<pollfd> &fds, size_t, bool error) {
  if (!g_slirp) return;
  slirp_pollfds_poll(g_slirp, error ? 1 : 0, get_revents, &fds);
  if (g_tap >= 0 && g_tap_entry < fds.size() && fds[g_tap_entry].revents) read_tap();
  run_timers();
}

std::string modem_gateway_command(const std::vector<std::string> &w) {
  if (w.size() == 1) {
    std::string a = std::string(g_slirp ? "OK" : "OK off") + " up " + std::to_string(g_up) + " down " +
                    std::to_string(g_down) + " refused " + std::to_string(g_refused);
    if (g_tap >= 0)
      a += " guest in " + std::to_string(g_tap_in) + " out " + std::to_string(g_tap_out) + " dropped " +
           std::to_string(g_tap_dropped);
    return a;
  }
  return "ERROR commands: gateway";
}

std::string modem_gateway_stats(void) {
  return std::to_string(g_up) + " " + std::to_string(g_down) + " " + std::to_string(g_up_bytes) + " " +
         std::to_string(g_down_bytes) + " 0 0";
}
