// Fuzz entry of TCP input. After each input every connection is closed and
// every packet buffer and descriptor must be back: a segment may be refused
// or answered, never leak, corrupt or crash.
#include "tcp_segment_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "arp.h"
#include "ipv4.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_random.h"
#include "net_util.h"
#include "tcp.h"
#include "ulog_internal.h"
#include "zubo_registry.h"

namespace {

// Builds Ethernet frames around fuzzed TCP bytes and pushes them through the stack's receive path,
// aborting on a broken rule. tcp_segment_fuzz_around brings the stack up once, and the input
// function must run inside it, because it relies on the interface and the free-buffer baseline
// made there. Each input opens a fresh listener and connection, feeds its records, tears
// everything down and compares the buffer counts. The transmit callback keeps the latest frame
// sent, from which the handshake reads the module's sequence number.
uint32_t g_answers;
// Taken once the stack is up, so buffers the stack holds for itself are not counted as leaks.
int32_t g_free_baseline;
std::vector<uint8_t> g_last_sent;
const uint8_t kModuleMac[6] = {0x02, 0, 0, 0, 0, 0x05}, kHostMac[6] = {0x02, 0, 0, 0, 0, 0x04};
const uint8_t kModule[4] = {192, 168, 225, 7}, kHost[4] = {192, 168, 225, 2};

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "tcp_segment_fuzz: %s\n", what);
  abort();
}

// Returns the folded sum without complementing it, so one result can start the next call. Only the
// last piece may have an odd length, as its final byte is padded with a zero. For example, FF FF
// 00 02 adds up to 0x10001, which folds to 0x0002.
uint16_t sum16(const uint8_t *d, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (n & 1u) sum += static_cast<uint32_t>(d[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The input call gets a writable copy, so the caller's frame stays as built. pktdemux then works
// off the receive queue before feed returns, so answers can be looked at right after it.
void feed(const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> copy(frame);
  ecm_iface_input(copy.data(), static_cast<uint32_t>(copy.size()));
  pktdemux();
}

// An Ethernet frame with an IPv4 datagram around the TCP bytes.
std::vector<uint8_t> frame_of(const uint8_t *tcp, size_t n, bool fix_sum) {
  std::vector<uint8_t> f(14 + 20 + n);
  memcpy(&f[0], kModuleMac, 6);
  memcpy(&f[6], kHostMac, 6);
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((20 + n) >> 8);
  ip[3] = static_cast<uint8_t>(20 + n);
  ip[8] = 64;
  ip[9] = 6;
  memcpy(ip + 12, kHost, 4);
  memcpy(ip + 16, kModule, 4);
  // The checksum bytes are still zero from the vector's construction, as the sum requires.
  uint16_t s = static_cast<uint16_t>(~sum16(ip, 20));
  ip[10] = static_cast<uint8_t>(s >> 8);
  ip[11] = static_cast<uint8_t>(s);
  if (n) memcpy(ip + 20, tcp, n);
  // The checksum sits at offsets 16 and 17, so a segment under 18 bytes has no room for one and
  // goes out as given.
  if (fix_sum && n >= 18) {
    uint8_t *t = ip + 20;
    t[16] = t[17] = 0;
    uint8_t pseudo[12] = {};
    memcpy(pseudo, kHost, 4);
    memcpy(pseudo + 4, kModule, 4);
    pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>(n >> 8);
    pseudo[11] = static_cast<uint8_t>(n);
    // The sum over the pseudo header (addresses, protocol, TCP length) seeds the sum over the
    // segment.
    uint16_t ts = static_cast<uint16_t>(~sum16(t, n, sum16(pseudo, 12)));
    t[16] = static_cast<uint8_t>(ts >> 8);
    t[17] = static_cast<uint8_t>(ts);
  }
  return f;
}

std::vector<uint8_t> tcp_bytes(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
  std::vector<uint8_t> t(20);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  for (int i = 0; i < 4; i++) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 0x50;
  t[13] = flags;
  t[14] = 0x20;
  return t;
}

sock_record *g_listener;

void bring_up() {
  ulog::forget_boot();
  zubo_registry_init();
  net_test::secure_random_stand_in(true);
  check(net_stack_init() == 0, "the stack did not start");
  ecm_usb_bind([](void *) {},
               [](const uint8_t *frame, net_pkt *p, uint32_t len) {
                 // 1514 is the 14-byte Ethernet header plus the 1500-byte MTU set below.
                 check(len >= 14 && len <= 1514, "a frame longer than the link");
                 g_last_sent.assign(frame, frame + len);
                 g_answers++;
                 // Hands the packet back after its bytes are copied; a packet kept here would
                 // upset the free count after the input.
                 ecm_tx_done(p);
               });
  ecm_set_mac_addr(kModuleMac);
  net_iface_addr_config c{};
  c.family = 2;
  const uint8_t gw[4] = {192, 168, 225, 254}, mask[4] = {255, 255, 255, 0};
  memcpy(c.addr, kModule, 4);
  memcpy(c.gateway, gw, 4);
  memcpy(&c.mask, mask, 4);
  check(net_iface_set_addr("ecm5", &c, 1500) == 0, "no address");
  g_free_baseline = net_pkt_free_count();
}

// Call with NET_LOCK_SOCK held. The socket goes on the head of net_sock_list, which is where
// teardown finds it to free it.
sock_record *new_socket() {
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  check(so != nullptr, "no socket");
  so->so_family = 2;
  so->so_type = 1;
  so->so_proto = net_pf_by_type(2, 1);
  so->so_event = net_event_create();
  so->next = net_sock_list;
  net_sock_list = so;
  // tcp_usrreq reads which request to run from so_req, so it is set before each call.
  so->so_req = NET_PRU_ATTACH;
  check(tcp_usrreq(so, nullptr, nullptr, nullptr) == 0, "attach");
  return so;
}

// A listener on 80 and the host's connection from 5000 to it.
void set_up_connections() {
  std::vector<uint8_t> arp(42);
  memset(&arp[0], 0xFF, 6);
  memcpy(&arp[6], kHostMac, 6);
  arp[12] = 0x08;
  arp[13] = 0x06;
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(&arp[14], head, 8);
  memcpy(&arp[22], kHostMac, 6);
  memcpy(&arp[28], kHost, 4);
  memcpy(&arp[38], kModule, 4);
  // The host's ARP request comes first, to give the module the host's MAC address for its answers.
  feed(arp);
  net_lock(NET_LOCK_SOCK, -1);
  g_listener = new_socket();
  // Selective acknowledgements and window scaling on, so their options
  // and the urgent pointer reach their code.
  g_listener->so_options |= SO_ACCEPTCONN | SO_SACK | SO_WSCALE;
  g_listener->so_qlimit = 4;
  mbuf *a = m_getnbuf(NET_MT_SONAME, sizeof(net_sockaddr_in));
  net_sockaddr_in here{2, net_swap16(80), 0, {}};
  memcpy(&here.sin_addr, kModule, 4);
  memcpy(a->m_data, &here, sizeof here);
  a->m_len = sizeof here;
  g_listener->so_req = NET_PRU_BIND;
  check(tcp_usrreq(g_listener, nullptr, a, nullptr) == 0, "bind");
  m_free(a);
  g_listener->so_req = NET_PRU_LISTEN;
  check(tcp_usrreq(g_listener, nullptr, nullptr, nullptr) == 0, "listen");
  net_unlock(NET_LOCK_SOCK);
  auto syn = tcp_bytes(5000, 80, 1000, 0, 0x02);
  const uint8_t syn_opts[12] = {2, 4, 0x05, 0xB4, 4, 2, 3, 3, 7, 1, 1, 1};  // MSS 1460, SACK, scale 7
  syn.insert(syn.end(), syn_opts, syn_opts + sizeof syn_opts);
  // Data offset 8 means 32 bytes: the 20-byte header and 12 bytes of options, padded by the three
  // no-operations.
  syn[12] = 0x80;
  feed(frame_of(syn.data(), syn.size(), true));
  check(g_last_sent.size() >= 54, "no SYN+ACK");
  // TCP starts at 34, after 14 bytes of Ethernet and 20 of IPv4; its sequence number is in bytes 4
  // to 7.
  const uint8_t *t = &g_last_sent[34];
  uint32_t iss = uint32_t(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7];
  // Each SYN uses up one sequence number, hence 1001 and iss + 1.
  auto ack = tcp_bytes(5000, 80, 1001, iss + 1, 0x10);
  feed(frame_of(ack.data(), ack.size(), true));
}

// Connections are reset before their sockets are freed. The loop relies on sock_free taking the
// head off the list.
void tear_down_connections() {
  net_lock(NET_LOCK_SOCK, -1);
  tcp_reset();
  while (net_sock_list) sock_free(net_sock_list);
  g_listener = nullptr;
  net_unlock(NET_LOCK_SOCK);
}

}  // namespace

uint32_t tcp_segment_fuzz_answers() { return g_answers; }

void tcp_segment_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    bring_up();
    inputs();
    net_stack_reset();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kTcpSegmentFuzzMaxInput) size = kTcpSegmentFuzzMaxInput;
  set_up_connections();
  for (size_t at = 0; at < size;) {
    // A single byte left over cannot hold a length: it counts as 0, the next line steps over it,
    // and the loop ends.
    size_t len = size - at >= 2 ? static_cast<size_t>(data[at] << 8 | data[at + 1]) : 0;
    at += size - at >= 2 ? 2 : 1;
    // A length past the end is cut to what is left, so a mutated length still yields a segment.
    if (len > size - at) len = size - at;
    if (len == 0) continue;
    bool keep_sum = data[at] & 1u;
    // The control byte is not sent. The record 00 03 01 AA BB feeds the segment AA BB with its
    // checksum untouched; a record of length 1 feeds an empty one.
    feed(frame_of(data + at + 1, len - 1, !keep_sum));
    at += len;
  }
  check(rcvdq.len == 0 && rcvdq.head == nullptr, "frames left on the receive queue");
  tear_down_connections();
  net_lock(NET_LOCK_CORE, -1);
  // The next input sends its ARP request again, so this one's entries can go before the buffers
  // are counted.
  arp_flush(0, net_if_by_name("ecm5"));
  net_unlock(NET_LOCK_CORE);
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer leaked");
  check(mbufq.len == 0, "a descriptor leaked");
  return 0;
}
