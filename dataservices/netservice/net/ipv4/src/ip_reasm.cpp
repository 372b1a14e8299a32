// Reassembly of fragments addressed to the module: one entry per datagram,
// fragments kept in offset order with their headers stripped, overlaps
// trimmed against what is held, and the memory of the entries capped.
#include <string.h>

#include "ip_internal.h"
#include "ipv4.h"
#include "net_os.h"

namespace {

constexpr uint32_t kEntryBytes = 132;
constexpr uint32_t kBlockBytes = 104;
constexpr uint32_t kSlotsPerBlock = 16;
constexpr uint32_t kCap = 0x60000;
constexpr uint32_t kLife = 1920;  // 0.1 s of cticks

struct frag {
  frag *next;
  net_pkt *pkt;   // data at the payload
  uint32_t off;   // payload byte offset in the datagram
  uint32_t len;
};

struct reasm_entry {
  reasm_entry *next;
  uint32_t src, dst;
  uint16_t id;
  uint8_t proto;
  uint32_t total;  // payload length, 0 until the last fragment is in
  uint32_t held;
  uint32_t expiry;
  bool by_first;   // made by the fragment at offset 0
  uint8_t header[60];
  uint32_t hlen;   // of the offset-0 fragment; 0 until it is in
  net_iface *iface;
  frag *frags;
  uint32_t count;
  uint32_t charged;
};

reasm_entry *g_list;
uint32_t g_bytes;
uint32_t g_earliest;

void free_entry(reasm_entry *e) {
  for (reasm_entry **pp = &g_list; *pp; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      break;
    }
  while (frag *f = e->frags) {
    e->frags = f->next;
    net_pkt_free(f->pkt);
    net_free(f);
  }
  g_bytes -= e->charged;
  net_free(e);
}

void recompute_earliest() {
  if (!g_list) return;
  g_earliest = g_list->expiry;
  for (reasm_entry *e = g_list; e; e = e->next)
    if (static_cast<int32_t>(e->expiry - g_earliest) < 0) g_earliest = e->expiry;
}

bool charge(reasm_entry *e, uint32_t bytes) {
  if (g_bytes + bytes > kCap) return false;
  g_bytes += bytes;
  e->charged += bytes;
  return true;
}

// Trims the payload [off, off + len) of a new fragment against the held
// ones; false when nothing of it is new.
bool trim_against(reasm_entry *e, net_pkt *&p, uint32_t &off, uint32_t &len) {
  for (frag **pp = &e->frags; *pp;) {
    frag *f = *pp;
    uint32_t f_end = f->off + f->len, end = off + len;
    if (f->off <= off && f_end >= end) return false;  // wholly inside held data
    if (off <= f->off && end >= f_end) {               // covers a held one
      *pp = f->next;
      e->held -= f->len;
      e->count--;
      net_pkt_free(f->pkt);
      net_free(f);
      continue;
    }
    if (f->off <= off && f_end > off) {  // overlapping head
      uint32_t cut = f_end - off;
      p = net_pkt_trim_head(p, cut, nullptr);
      if (!p) return false;
      off += cut;
      len -= cut;
    } else if (off < f->off && end > f->off) {  // overlapping tail
      uint32_t cut = end - f->off;
      net_pkt_trim_tail(p, cut, nullptr);
      len -= cut;
    }
    pp = &f->next;
  }
  return len > 0;
}

// Where the held fragment that ends last ends.
uint32_t held_end(const reasm_entry *e) {
  uint32_t end = 0;
  for (const frag *f = e->frags; f; f = f->next)
    if (f->off + f->len > end) end = f->off + f->len;
  return end;
}

int complete(reasm_entry *e) {
  frag *first = e->frags;
  net_pkt *head = first->pkt;
  if (first->off != 0 || net_pkt_room_front(head) < e->hlen) {
    free_entry(e);
    recompute_earliest();
    ip_stats.ipReasmFails++;
    return NET_ERR_HEADER;
  }
  first->pkt = nullptr;
  net_pkt *last = head;
  while (last->next) last = last->next;
  for (frag *f = first->next; f; f = f->next) {
    net_pkt *p = f->pkt;
    f->pkt = nullptr;
    last->next = p;
    p->prev = last;
    while (last->next) last = last->next;
  }
  head->data -= e->hlen;
  head->data_len += e->hlen;
  memcpy(head->data, e->header, e->hlen);
  head->pkt_len = e->hlen + e->total;
  ip_hdr *h = reinterpret_cast<ip_hdr *>(head->data);
  h->total_len = net_htons(static_cast<uint16_t>(head->pkt_len));
  h->frag = 0;
  h->cksum = 0;
  h->cksum = static_cast<uint16_t>(~net_cksum(h, e->hlen / 2));
  free_entry(e);
  recompute_earliest();
  ip_stats.ipReasmOKs++;
  return ipv4_demux(head);
}

}  // namespace

extern "C" int ipv4_reasm_input(net_pkt *p) {
  ip_stats.ipReasmReqds++;
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  uint16_t frag_word = net_htons(h->frag);
  uint32_t off = (frag_word & NET_IP_OFFMASK) * 8u;
  bool more = frag_word & NET_IP_MF;
  uint32_t len = net_htons(h->total_len) - hlen;
  // A fragment that would end past the largest datagram, or a middle one
  // whose length is not a multiple of 8, cannot be part of a real datagram.
  if (off + len + hlen > 0xFFFFu || (more && (len % 8u) != 0) || len == 0) {
    ip_stats.ipReasmFails++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  reasm_entry *e = g_list;
  while (e && !(e->src == h->src && e->dst == h->dst && e->proto == h->proto && e->id == h->id)) e = e->next;
  if (!e) {
    e = static_cast<reasm_entry *>(net_zalloc(sizeof(reasm_entry)));
    if (!e || !charge(e, kEntryBytes)) {
      net_free(e);
      ip_stats.ipReasmFails++;
      net_pkt_free(p);
      return NET_ERR_NO_MEMORY;
    }
    e->src = h->src;
    e->dst = h->dst;
    e->proto = h->proto;
    e->id = h->id;
    e->iface = p->iface;
    e->by_first = off == 0;
    e->expiry = net_cticks() + kLife;
    e->next = g_list;
    g_list = e;
    recompute_earliest();
    net_task_wake(NET_TASK_FRAG_TICK);
  }
  if (!more) {
    if ((e->total && e->total != off + len) || held_end(e) > off + len) {
      // A second, different end, or held bytes past this one: the datagram
      // cannot be put together, and a byte count alone would miss the hole
      // the misplaced bytes stand in for.
      free_entry(e);
      recompute_earliest();
      ip_stats.ipReasmFails++;
      net_pkt_free(p);
      return NET_ERR_HEADER;
    }
    e->total = off + len;
  } else if (e->total && off + len > e->total) {
    ip_stats.ipReasmFails++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  uint8_t header[60];
  memcpy(header, p->data, hlen);
  p = net_pkt_trim_head(p, hlen, nullptr);
  if (!p) return NET_ERR_HEADER;
  if (p->pkt_len > len) net_pkt_trim_tail(p, p->pkt_len - len, nullptr);
  if (!trim_against(e, p, off, len)) {
    if (p) net_pkt_free(p);
    return 0;
  }
  if (e->count >= kSlotsPerBlock && (e->count % kSlotsPerBlock) == 0 && !charge(e, kBlockBytes)) {
    ip_stats.ipReasmFails++;
    net_pkt_free(p);
    return NET_ERR_NO_MEMORY;
  }
  frag *f = static_cast<frag *>(net_zalloc(sizeof(frag)));
  if (!f) {
    net_pkt_free(p);
    ip_stats.ipReasmFails++;
    return NET_ERR_NO_MEMORY;
  }
  if (off == 0) {
    // The header that the whole datagram takes is the one of the fragment
    // kept at offset 0, whose buffer has that header's room in front.
    memcpy(e->header, header, hlen);
    e->hlen = hlen;
  }
  f->pkt = p;
  f->off = off;
  f->len = len;
  frag **pp = &e->frags;
  while (*pp && (*pp)->off < off) pp = &(*pp)->next;
  f->next = *pp;
  *pp = f;
  e->count++;
  e->held += len;
  if (e->total && e->held == e->total && e->hlen) return complete(e);
  return 0;
}

extern "C" void ipv4_reasm_timer(void) {
  net_lock(NET_LOCK_CORE, -1);
  uint32_t now = net_cticks();
  for (reasm_entry *e = g_list, *next; e; e = next) {
    next = e->next;
    if (static_cast<int32_t>(e->expiry - now) > 0) continue;
    ip_stats.ipReasmFails++;
    // The entry goes before its message does: whoever the message wakes
    // finds the table as it now is.
    uint8_t orig[60 + 8];
    int32_t n = 0;
    bool tell = e->by_first && e->hlen && e->frags && e->frags->off == 0;
    if (tell) {
      memcpy(orig, e->header, e->hlen);
      n = net_pkt_read(e->frags->pkt, 0, orig + e->hlen, 8);
    }
    uint32_t hlen = e->hlen, src = e->src, dst = e->dst;
    free_entry(e);
    if (tell && n > 0) icmp_send_error(11, 1, orig, hlen + static_cast<uint32_t>(n), src, dst, 0);
  }
  recompute_earliest();
  net_unlock(NET_LOCK_CORE);
}

extern "C" int ipv4_reasm_any(void) { return g_list != nullptr; }

extern "C" int ipv4_reasm_pending(void) {
  return g_list && static_cast<int32_t>(g_earliest - net_cticks()) <= 0;
}

extern "C" uint32_t ipv4_reasm_bytes(void) { return g_bytes; }

void ipv4_reasm_reset(void) {
  while (g_list) free_entry(g_list);
  g_bytes = 0;
}
