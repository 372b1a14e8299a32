// Segment descriptors: the TCP layer's view of socket-buffer data, sharing
// a packet's buffer instead of copying it whenever the bytes are aligned and
// the buffer has a single holder.
#include <string.h>

#include "net_os.h"
#include "net_pkt.h"

namespace {

uint32_t g_allocs, g_frees, g_copies, g_copied_bytes, g_clones, g_cloned_bytes;

net_pkt_pool *pool_of_size(uint32_t size) {
  for (uint32_t i = 0; i < net_pkt_total.pools; i++)
    if (static_cast<uint32_t>(net_pkt_pools[i].size) == size) return &net_pkt_pools[i];
  return nullptr;
}

void return_descriptor(mbuf *m) {
  net_lock(NET_LOCK_POOLS, -1);
  net_pkt_pool *pool = pool_of_size(m->owner);
  int32_t target = pool ? (pool->retiring ? pool->mbuf_count : pool->delCount * 150 / 100) : 0;
  if (pool && pool->delCount > 0 && pool->mbufXcount < target) {
    m->qlink = pool->mheld;
    pool->mheld = m;
    pool->mbufXcount++;
    net_pkt_total.mbufs--;
    if (pool->retiring && pool->pktXcount == pool->count && pool->mbufXcount == pool->mbuf_count) {
      // The last descriptor of a retired pool: releasing the pool as its
      // buffers' free would, the same path as a hold that finds it all back.
      net_pkt_pool_hold(pool->size, pool->count, 1);
    }
  } else {
    net_queue_put(&mfreeq, m);
  }
  net_unlock(NET_LOCK_POOLS);
}

mbuf *take_descriptor() {
  net_lock(NET_LOCK_POOLS, -1);
  mbuf *m = static_cast<mbuf *>(net_queue_get(&mfreeq));
  net_unlock(NET_LOCK_POOLS);
  return m;
}

}  // namespace

extern "C" mbuf *m_getnbuf(uint32_t type, uint32_t length) {
  if (type < 1 || type > 13) net_fatal("m_getnbuf bad type");
  net_pkt *p = nullptr;
  if (length > 0) {
    p = net_pkt_alloc(length, 1);
    if (!p) return nullptr;
    p->pkt_len = length;
  }
  mbuf *m = take_descriptor();
  if (!m) {
    net_pkt_free(p);
    return nullptr;
  }
  uint32_t owner = m->owner;
  memset(m, 0, sizeof *m);
  m->owner = owner;
  m->m_type = type;
  m->pkt = p;
  if (p) {
    m->m_data = m->m_base = p->data = p->buf_start;
    m->m_size = p->buf_len;
  }
  g_allocs++;
  net_lock(NET_LOCK_POOLS, -1);
  net_queue_put(&mbufq, m);
  net_unlock(NET_LOCK_POOLS);
  return m;
}

extern "C" mbuf *m_free(mbuf *m) {
  net_lock(NET_LOCK_POOLS, -1);
  void *found = net_queue_del(&mbufq, m);
  net_unlock(NET_LOCK_POOLS);
  if (!found) net_fatal("m_free: missing");
  mbuf *next = m->m_next;
  m->m_type = 0;
  m->m_next = nullptr;
  m->m_len = 0;
  m->m_data = nullptr;
  if (m->pkt) net_pkt_free(m->pkt);
  m->pkt = nullptr;
  return_descriptor(m);
  g_frees++;
  return next;
}

extern "C" void m_free_chain(mbuf *m) {
  while (m) m = m_free(m);
}

extern "C" mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t length) {
  if (length == 0) return nullptr;
  while (m && offset >= m->m_len) {
    offset -= m->m_len;
    m = m->m_next;
  }
  if (!m) return nullptr;
  mbuf *head = nullptr, **tail = &head;
  while (length > 0) {
    if (!m) net_fatal("m_copy: bad len");
    uint32_t n = m->m_len - offset < length ? m->m_len - offset : length;
    uint8_t *from = m->m_data + offset;
    uint32_t pos = static_cast<uint32_t>(from - m->m_base);
    mbuf *c;
    if ((pos & 3u) != 0 || !m->pkt || m->pkt->use_count > 1) {
      c = m_getnbuf(m->m_type, n);
      if (!c) break;
      memcpy(c->m_data, from, n);
      g_copies++;
      g_copied_bytes += n;
    } else {
      c = m_getnbuf(m->m_type, 0);
      if (!c) break;
      c->pkt = m->pkt;
      net_lock(NET_LOCK_POOLS, -1);
      m->pkt->use_count++;
      net_unlock(NET_LOCK_POOLS);
      c->m_base = m->m_base;
      c->m_size = m->m_size;
      c->m_data = from;
      g_clones++;
      g_cloned_bytes += n;
    }
    c->m_len = n;
    *tail = c;
    tail = &c->m_next;
    length -= n;
    offset = 0;
    m = m->m_next;
  }
  if (length > 0) {
    m_free_chain(head);
    return nullptr;
  }
  return head;
}

extern "C" void m_trim(mbuf *m, int32_t n) {
  if (n >= 0) {
    uint32_t left = static_cast<uint32_t>(n);
    for (; m && left > 0; m = m->m_next) {
      uint32_t cut = left < m->m_len ? left : m->m_len;
      m->m_len -= cut;
      m->m_data += cut;
      if (m->pkt) {
        m->pkt->data += cut;
        m->pkt->data_len = m->m_len;
        m->pkt->pkt_len = m->m_len;
      }
      left -= cut;
    }
    return;
  }
  uint32_t drop = static_cast<uint32_t>(-n);
  uint32_t total = 0;
  mbuf *last = m;
  for (mbuf *x = m; x; x = x->m_next) {
    total += x->m_len;
    last = x;
  }
  if (!last) return;
  if (last->m_len >= drop) {
    last->m_len -= drop;
    if (last->pkt) last->pkt->data_len = last->pkt->pkt_len = last->m_len;
    return;
  }
  uint32_t keep = total > drop ? total - drop : 0;
  for (mbuf *x = m; x; x = x->m_next) {
    uint32_t here = keep < x->m_len ? keep : x->m_len;
    x->m_len = here;
    if (x->pkt) x->pkt->data_len = x->pkt->pkt_len = here;
    keep -= here;
  }
}

extern "C" mbuf *dtom(const void *pointer) {
  const uint8_t *p = static_cast<const uint8_t *>(pointer);
  for (mbuf *m = static_cast<mbuf *>(mbufq.head); m; m = m->qlink)
    if (m->m_base && p >= m->m_base && p < m->m_base + m->m_size) return m;
  net_fatal("dtom");
}

extern "C" mbuf *mbuf_prepend(mbuf *m, uint32_t n) {
  if (m->m_base && static_cast<uint32_t>(m->m_data - m->m_base) >= n) {
    m->m_data -= n;
    m->m_len += n;
    return m;
  }
  mbuf *front = m_getnbuf(m->m_type, n);
  if (!front) return nullptr;
  front->m_len = n;
  front->m_next = m;
  return front;
}
