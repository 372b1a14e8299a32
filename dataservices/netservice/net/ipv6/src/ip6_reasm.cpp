// Reassembly of IPv6 fragments: a fixed table of slots keyed by
// identification, source and destination; fragments held in offset order
// with their headers stripped and overlaps trimmed from the new one.
#include <string.h>

#include "ipv6.h"
#include "ipv6_internal.h"
#include "net_os.h"

uint32_t ip6_reasm_timeout = 9600;  // 0.5 s of stack clock

namespace {

struct frag6 {
  net_pkt *pkt;  // data at the fragment's payload
  uint32_t off;
  uint32_t len;
};

constexpr uint32_t kMaxFrags = 64;

struct slot6 {
  bool used;
  uint32_t start;
  uint32_t id;
  uint8_t src[16], dst[16];
  uint32_t held;
  uint32_t total;  // payload after the fragment header, 0 until the last is in
  uint8_t flags;   // 0x02 the fragment at offset 0 is held
  uint8_t unfrag[IP6_SCRATCH];  // that fragment's headers before its fragment header
  uint32_t unfrag_len;
  uint32_t nh_at;  // where the next-header value naming the fragment header sits
  uint8_t fh[8];
  net_iface *iface;
  frag6 frags[kMaxFrags];
  uint32_t count;
};

slot6 g_slots[IP6_REASM_SLOTS];

void free_slot(slot6 &s) {
  for (uint32_t i = 0; i < s.count; i++) net_pkt_free(s.frags[i].pkt);
  memset(&s, 0, sizeof s);
}

void remove_at(slot6 &s, uint32_t i) {
  s.held -= s.frags[i].len;
  net_pkt_free(s.frags[i].pkt);
  memmove(&s.frags[i], &s.frags[i + 1], (s.count - i - 1) * sizeof s.frags[0]);
  s.count--;
}

// Trims the new fragment [off, off + len) against what is held; false when
// nothing of it is new (the packet is then freed).
bool trim_against(slot6 &s, net_pkt *&p, uint32_t &off, uint32_t &len) {
  for (uint32_t i = 0; i < s.count;) {
    const frag6 &f = s.frags[i];
    const uint32_t f_end = f.off + f.len, end = off + len;
    if (f.off <= off && f_end >= end) {
      net_pkt_free(p);
      p = nullptr;
      return false;
    }
    if (off <= f.off && end >= f_end) {
      remove_at(s, i);
      continue;
    }
    if (f.off <= off && f_end > off) {
      const uint32_t cut = f_end - off;
      p = net_pkt_trim_head(p, cut, nullptr);
      if (!p) return false;
      off += cut;
      len -= cut;
    } else if (off < f.off && end > f.off) {
      const uint32_t cut = end - f.off;
      net_pkt_trim_tail(p, cut, nullptr);
      len -= cut;
    }
    i++;
  }
  return len > 0;
}

// Where the held fragment that ends last ends (they are in offset order,
// without overlaps).
uint32_t held_end(const slot6 &s) { return s.count ? s.frags[s.count - 1].off + s.frags[s.count - 1].len : 0; }

// The headers in front of a packet that starts at its payload.
net_pkt *put_in_front(net_pkt *p, const uint8_t *bytes, uint32_t n) {
  if (net_pkt_room_front(p) >= n) {
    p->data -= n;
    p->data_len += n;
    p->pkt_len += n;
  } else {
    net_pkt *f = net_pkt_prepend(p, n);
    if (!f) return nullptr;
    f->data = f->buf_start;
    f->data_len = n;
    f->pkt_len = p->pkt_len + n;
    p = f;
  }
  memcpy(p->data, bytes, n);
  return p;
}

net_pkt *complete(slot6 &s) {
  net_pkt *head = s.frags[0].pkt;
  s.frags[0].pkt = nullptr;
  net_pkt *last = head;
  while (last->next) last = last->next;
  for (uint32_t i = 1; i < s.count; i++) {
    net_pkt *p = s.frags[i].pkt;
    s.frags[i].pkt = nullptr;
    last->next = p;
    p->prev = last;
    while (last->next) last = last->next;
  }
  head->pkt_len = s.total;
  net_iface *ifp = s.iface;
  // The fragment header goes; the header that named it now names what the
  // fragment header named, and the payload length covers the whole.
  uint8_t hdr[IP6_SCRATCH];
  memcpy(hdr, s.unfrag, s.unfrag_len);
  hdr[s.nh_at] = s.fh[0];
  const uint32_t plen = s.unfrag_len - 40 + s.total;
  hdr[4] = static_cast<uint8_t>(plen >> 8);
  hdr[5] = static_cast<uint8_t>(plen);
  const uint32_t n = s.unfrag_len;
  s.count = 0;
  free_slot(s);
  ip6_stats.reasm_oks++;
  if (plen > 0xFFFFu) {
    net_pkt_free(head);
    return nullptr;
  }
  head = put_in_front(head, hdr, n);
  if (head) head->iface = ifp;
  return head;
}

}  // namespace

extern "C" net_pkt *ip6_reasm_input(net_pkt *p, const uint8_t *unfrag, uint32_t unfrag_len, uint32_t nh_at,
                                    const uint8_t fh[8]) {
  ip6_stats.reasm_reqds++;
  uint32_t id;
  memcpy(&id, fh + 4, 4);
  const uint32_t off = static_cast<uint32_t>(fh[2] << 8 | (fh[3] & 0xF8));
  const bool more = (fh[3] & 0x01) != 0;
  slot6 *s = nullptr;
  for (slot6 &c : g_slots)
    if (c.used && c.id == id && memcmp(c.src, unfrag + 8, 16) == 0 && memcmp(c.dst, unfrag + 24, 16) == 0) s = &c;
  for (uint32_t i = 0; !s && i < IP6_REASM_SLOTS; i++)
    if (!g_slots[i].used) {
      s = &g_slots[i];
      s->used = true;
      s->start = net_cticks();
      s->id = id;
      memcpy(s->src, unfrag + 8, 16);
      memcpy(s->dst, unfrag + 24, 16);
      s->iface = p->iface;
      net_task_wake(NET_TASK_FRAG_TICK);
    }
  if (!s) {
    ip6_stats.reasm_fails++;
    net_pkt_free(p);
    return nullptr;
  }
  // The packet starts at the IPv6 header: keep only the fragment's data.
  net_iface *ifp = p->iface;
  const uint32_t total_len = p->pkt_len;
  p = net_pkt_trim_head(p, unfrag_len + 8, nullptr);
  if (!p) return nullptr;
  p->iface = ifp;
  uint32_t len = total_len - unfrag_len - 8;
  if (len == 0) {
    net_pkt_free(p);
    return nullptr;
  }
  if (!more) {
    if ((s->total && s->total != off + len) || held_end(*s) > off + len) {
      // A second, different end, or held bytes past this one: the packet
      // cannot be put together, and a byte count alone would miss the hole
      // the misplaced bytes stand in for.
      free_slot(*s);
      ip6_stats.reasm_fails++;
      net_pkt_free(p);
      return nullptr;
    }
    s->total = off + len;
  } else if (s->total && off + len > s->total) {
    ip6_stats.reasm_fails++;
    net_pkt_free(p);
    return nullptr;
  }
  uint32_t o = off;
  if (!trim_against(*s, p, o, len)) return nullptr;
  if (s->count == kMaxFrags) {
    free_slot(*s);
    ip6_stats.reasm_fails++;
    net_pkt_free(p);
    return nullptr;
  }
  if (o == 0) {
    memcpy(s->unfrag, unfrag, unfrag_len);
    s->unfrag_len = unfrag_len;
    s->nh_at = nh_at;
    memcpy(s->fh, fh, 8);
    s->flags |= 0x02;
  }
  uint32_t i = 0;
  while (i < s->count && s->frags[i].off < o) i++;
  memmove(&s->frags[i + 1], &s->frags[i], (s->count - i) * sizeof s->frags[0]);
  s->frags[i] = frag6{p, o, len};
  s->count++;
  s->held += len;
  if (s->total && s->held == s->total && (s->flags & 0x02)) return complete(*s);
  return nullptr;
}

extern "C" void ip6_reasm_drop(uint32_t id) {
  for (slot6 &s : g_slots)
    if (s.used && s.id == id) {
      free_slot(s);
      ip6_stats.reasm_fails++;
    }
}

extern "C" void ip6_reasm_timer(void) {
  net_lock(NET_LOCK_CORE, -1);
  const uint32_t now = net_cticks();
  for (slot6 &s : g_slots) {
    if (!s.used || static_cast<int32_t>(now - s.start) < static_cast<int32_t>(ip6_reasm_timeout)) continue;
    ip6_stats.reasm_fails++;
    net_pkt *first = nullptr;
    uint8_t hdr[IP6_SCRATCH + 8];
    uint32_t n = 0;
    if ((s.flags & 0x02) && s.count && s.frags[0].off == 0) {
      // Time Exceeded about the first fragment, its headers put back.
      first = s.frags[0].pkt;
      s.frags[0].pkt = nullptr;
      memcpy(hdr, s.unfrag, s.unfrag_len);
      memcpy(hdr + s.unfrag_len, s.fh, 8);
      n = s.unfrag_len + 8;
    }
    net_iface *ifp = s.iface;
    free_slot(s);
    if (first) {
      first = put_in_front(first, hdr, n);
      if (first) {
        first->iface = ifp;
        icmp6_error(first, 3, 1, 0);
      }
    }
  }
  net_unlock(NET_LOCK_CORE);
}

extern "C" int ip6_reasm_any(void) {
  for (const slot6 &s : g_slots)
    if (s.used) return 1;
  return 0;
}

void ip6_reasm_reset(void) {
  for (slot6 &s : g_slots)
    if (s.used) free_slot(s);
  ip6_reasm_timeout = 9600;
}
