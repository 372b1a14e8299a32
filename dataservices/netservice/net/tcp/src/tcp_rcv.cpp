// TCP's entries from IPv4 and IPv6 input: the headers made contiguous, the
// checksum over the pseudo-header, and the segment handed to tcp_input as a
// header descriptor followed by its data in the received buffers.
#include <string.h>

#include "inet_cksum.h"
#include "tcp_internal.h"

namespace {

// The data of a segment, bytes from..to of the packet chain, as descriptors
// that share its buffers: each buffer holding some of it goes to a
// descriptor of its own, the others are freed. A buffer someone else holds
// too is copied instead (the data is trimmed and moved in place later).
// Null, and every buffer freed, when a descriptor or buffer is missing.
mbuf *share_data(net_pkt *p, uint32_t from, uint32_t to) {
  bool shared = false;
  for (const net_pkt *b = p; b; b = b->next) shared = shared || b->use_count != 1;
  if (shared) {
    mbuf *m = m_getnbuf(NET_MT_DATA, to - from);
    if (m) {
      net_pkt_read(p, static_cast<int32_t>(from), m->m_data, static_cast<int32_t>(to - from));
      m->m_len = to - from;
    }
    net_pkt_free(p);
    return m;
  }
  mbuf *head = nullptr, **tail = &head;
  bool missing = false;
  uint32_t pos = 0;  // where the buffer's data lies in the chain
  for (net_pkt *b = p; b;) {
    net_pkt *next = b->next;
    const uint32_t lo = pos, hi = pos + b->data_len;
    pos = hi;
    b->next = b->prev = nullptr;
    mbuf *m = nullptr;
    if (!missing && hi > from && lo < to) {
      m = m_getnbuf(NET_MT_DATA, 0);
      missing = m == nullptr;
    }
    if (m) {
      const uint32_t start = from > lo ? from - lo : 0, end = (to < hi ? to : hi) - lo;
      b->pkt_len = b->data_len;
      m->pkt = b;
      m->m_base = b->buf_start;
      m->m_size = b->buf_len;
      m->m_data = b->data + start;
      m->m_len = end - start;
      *tail = m;
      tail = &m->m_next;
    } else {
      net_pkt_free(b);
    }
    b = next;
  }
  if (missing) {
    m_free_chain(head);
    return nullptr;
  }
  return head;
}

// The checks of a segment once its addresses are known: the checksum over
// the pseudo-header (its bytes given) and the whole segment, the header and
// options into the overlay, the data into descriptors sharing the packet's
// buffers, then the segment processing. The segment starts at start within
// the packet, which is freed (or held by the data) in every case.
int segment_in(net_pkt *p, tcp_in_hdr &h, uint32_t start, uint32_t tcp_len, const uint8_t *pseudo,
               uint32_t pseudo_len) {
  if (net_pkt_read(p, static_cast<int32_t>(start), &h.th, 20) != 20) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  uint16_t sum = inet_cksum_add(0, pseudo, pseudo_len);
  uint8_t buf[256];  // of even size: only the last piece may end in half a word
  for (uint32_t pos = 0; pos < tcp_len;) {
    uint32_t n = tcp_len - pos < sizeof buf ? tcp_len - pos : sizeof buf;
    net_pkt_read(p, static_cast<int32_t>(start + pos), buf, static_cast<int32_t>(n));
    sum = inet_cksum_add(sum, buf, n);
    pos += n;
  }
  if (sum != 0xFFFFu) {
    tcp_mib_stats.tcpInErrs++;
    tcp_input_stats.rcvbadsum++;
    tcp_drop_reason = static_cast<uint32_t>(tcp_drop::bad_checksum);
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  // The data offset is checked by tcp_input; only what the packet holds is
  // read here.
  uint32_t off = tcp_hdr_len(h.th);
  if (off > 20 && off <= tcp_len)
    net_pkt_read(p, static_cast<int32_t>(start + 20), h.opts, static_cast<int32_t>(off - 20));
  mbuf hm{};
  hm.m_data = reinterpret_cast<uint8_t *>(&h);
  hm.m_len = kTcpInOverlay + (off > 20 && off <= tcp_len ? off - 20 : 0);
  hm.m_type = NET_MT_HEADER;
  h.ip.total_len = net_htons(static_cast<uint16_t>(tcp_len));
  net_iface *in = p->iface;
  if (off >= 20 && off < tcp_len) {
    hm.m_next = share_data(p, start + off, start + tcp_len);
    if (!hm.m_next) {
      tcp_drop_reason = static_cast<uint32_t>(tcp_drop::no_buffer);
      return NET_ERR_FULL;
    }
  } else {
    net_pkt_free(p);
  }
  net_lock(NET_LOCK_SOCK, -1);
  tcp_input(&hm, in);
  net_unlock(NET_LOCK_SOCK);
  return NET_OK;
}

// IPv4 options go: the 20-byte header moves forward over them, so the TCP
// header follows it directly.
void tcp_strip_ip_options(ip_hdr *ip, net_pkt *p) {
  const uint32_t ihl = (ip->ver_ihl & 0x0Fu) * 4u;
  if (ihl <= 20 || p->data_len < ihl) return;
  const uint32_t extra = ihl - 20;
  memmove(p->data + extra, p->data, 20);
  p->data += extra;
  p->data_len -= extra;
  p->pkt_len -= extra;
  ip = reinterpret_cast<ip_hdr *>(p->data);
  ip->ver_ihl = 0x45;
  ip->total_len = net_htons(static_cast<uint16_t>(net_htons(ip->total_len) - extra));
}

}  // namespace

// The IPv4 entry: the headers made contiguous, IPv4 options stripped, then
// the checks and the segment processing. Lock 4 is taken here for "netmain".
extern "C" int tcp_rcv(net_pkt *p) {
  const auto *ip = reinterpret_cast<const ip_hdr *>(p->data);
  uint32_t ihl = (ip->ver_ihl & 0x0Fu) * 4u;
  uint32_t total = net_htons(ip->total_len);
  if (total > p->pkt_len || total < ihl + 20 || ihl < 20) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  // The IPv4 header and the fixed TCP header in the first buffer (the
  // options are read from the chain); a new first buffer carries the time
  // stamp, interface, next hop and link type.
  if (p->data_len < ihl + 20) {
    tcp_input_stats.pullups++;
    if (net_pkt_pullup(&p, ihl + 20, 0x0Fu) != 0) {
      tcp_mib_stats.tcpInErrs++;
      net_pkt_free(p);
      return NET_ERR_HEADER;
    }
  }
  if (ihl > 20) {
    tcp_strip_ip_options(reinterpret_cast<ip_hdr *>(p->data), p);
    ihl = 20;
    total = net_htons(reinterpret_cast<const ip_hdr *>(p->data)->total_len);
  }
  tcp_in_hdr h{};
  memcpy(&h.ip, p->data, 20);
  uint32_t tcp_len = total - ihl;
  uint8_t pseudo[12];
  memcpy(pseudo, &h.ip.src, 4);
  memcpy(pseudo + 4, &h.ip.dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>(tcp_len >> 8);
  pseudo[11] = static_cast<uint8_t>(tcp_len);
  return segment_in(p, h, ihl, tcp_len, pseudo, sizeof pseudo);
}

// The IPv6 entry: the packet starts at the TCP header (trimmed to the
// payload), its IPv6 header comes as a copy.
extern "C" int tcp6_rcv(net_pkt *p, const uint8_t *ip6) {
  if (!ip6 || p->pkt_len < 20 || p->pkt_len > 0xFFFFu) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  tcp_in_hdr h{};
  h.ip.ver_ihl = 0x60;
  memcpy(h.src6, ip6 + 8, 16);
  memcpy(h.dst6, ip6 + 24, 16);
  const uint32_t tcp_len = p->pkt_len;
  uint8_t pseudo[40] = {};
  memcpy(pseudo, h.src6, 16);
  memcpy(pseudo + 16, h.dst6, 16);
  pseudo[34] = static_cast<uint8_t>(tcp_len >> 8);
  pseudo[35] = static_cast<uint8_t>(tcp_len);
  pseudo[39] = 6;
  return segment_in(p, h, 0, tcp_len, pseudo, sizeof pseudo);
}
