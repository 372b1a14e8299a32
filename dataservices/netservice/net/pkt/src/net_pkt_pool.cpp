// The stack's buffer pools: buffers and their headers are carved once when a
// pool is created, so a request that no pool can serve fails at once rather
// than reaching for the heap in the data path.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "net_os.h"
#include "net_pkt.h"

net_pkt_pool net_pkt_pools[NET_PKT_POOLS];
net_pkt_totals net_pkt_total;
net_pkt_errors net_pkt_err;
net_queue mfreeq;
net_queue mbufq;
void (*net_pkt_buffers_back)(void);

namespace {

net_pkt_pool *pool_of_size(int32_t size) {
  for (uint32_t i = 0; i < net_pkt_total.pools; i++)
    if (net_pkt_pools[i].size == size) return &net_pkt_pools[i];
  return nullptr;
}

bool on_list(const net_pkt *list, const net_pkt *p) {
  for (; list; list = list->qlink)
    if (list == p) return true;
  return false;
}

bool on_queue(const net_queue *q, const void *rec) {
  for (const void *r = q->head; r; r = *static_cast<void *const *>(r))
    if (r == rec) return true;
  return false;
}

int32_t mbuf_target(const net_pkt_pool *pool) {
  return pool->retiring ? pool->mbuf_count : pool->delCount * 150 / 100;
}

void pool_delete(net_pkt_pool *pool) {
  net_pkt_total.free_bytes -= pool->size * pool->count;
  net_pkt_total.free_bufs -= pool->count;
  if (pool->size >= 512) net_pkt_total.large_bytes -= pool->size * pool->count;
  net_free(pool->area);
  net_free(pool->headers);
  net_free(pool->mbufs);
  uint32_t index = static_cast<uint32_t>(pool - net_pkt_pools);
  for (uint32_t i = index; i + 1 < net_pkt_total.pools; i++) net_pkt_pools[i] = net_pkt_pools[i + 1];
  net_pkt_total.pools--;
  memset(&net_pkt_pools[net_pkt_total.pools], 0, sizeof(net_pkt_pool));
}

bool pool_all_held(const net_pkt_pool *pool) {
  return pool->pktXcount == pool->count && pool->mbufXcount == pool->mbuf_count;
}

void free_one(net_pkt *b) {
  if (b->qlink != nullptr && b->use_count != 0) {
    net_pkt_err.bad_location++;
    return;
  }
  net_pkt_pool *pool = pool_of_size(static_cast<int32_t>(b->buf_len));
  if (!pool) {
    net_pkt_err.bad_length++;
    return;
  }
  if (b->use_count == 0 || on_queue(&pool->freeq, b) || on_list(pool->held, b)) {
    net_pkt_err.multiple_frees++;
    return;
  }
  if (--b->use_count > 0) {
    b->prev = b->next = nullptr;
    return;
  }
  if (b->flags & NET_PKT_F_WINDOW) {
    b->data = b->buf_start;
    b->pkt_len = b->data_len = b->buf_len;
  }
  if ((b->flags & NET_PKT_F_OWNS_OPTS) && b->opts) net_free(b->opts);
  b->opts = nullptr;
  b->prev = b->next = nullptr;
  b->flags = 0;
  net_pkt_total.free_bytes += pool->size;
  net_pkt_total.free_bufs++;
  if (pool->delCount > 0 && pool->pktXcount < pool->delCount) {
    b->qlink = pool->held;
    pool->held = b;
    pool->pktXcount++;
    if (pool->retiring && pool_all_held(pool)) pool_delete(pool);
    return;
  }
  net_queue_put(&pool->freeq, b);
  if (net_pkt_total.free_bufs >= 4 && net_pkt_buffers_back) net_pkt_buffers_back();
}

}  // namespace

extern "C" void net_queue_put(net_queue *q, void *record) {
  net_enter_critical();
  *static_cast<void **>(record) = nullptr;
  if (q->tail)
    *static_cast<void **>(q->tail) = record;
  else
    q->head = record;
  q->tail = record;
  if (++q->len > q->max) q->max = q->len;
  net_exit_critical();
}

extern "C" void *net_queue_get(net_queue *q) {
  net_enter_critical();
  void *r = q->head;
  if (r) {
    q->head = *static_cast<void **>(r);
    if (!q->head) q->tail = nullptr;
    *static_cast<void **>(r) = nullptr;
    if (--q->len < q->min) q->min = q->len;
  }
  net_exit_critical();
  return r;
}

extern "C" void *net_queue_del(net_queue *q, void *record) {
  net_enter_critical();
  void *prev = nullptr;
  for (void *r = q->head; r; prev = r, r = *static_cast<void **>(r)) {
    if (r != record) continue;
    void *next = *static_cast<void **>(r);
    if (prev)
      *static_cast<void **>(prev) = next;
    else
      q->head = next;
    if (q->tail == r) q->tail = prev;
    *static_cast<void **>(r) = nullptr;
    if (--q->len < q->min) q->min = q->len;
    net_exit_critical();
    return r;
  }
  net_exit_critical();
  return nullptr;
}

extern "C" int net_pkt_pool_add(int32_t size, int32_t count) {
  if (size < NET_PKT_MIN_SIZE || size > NET_PKT_MAX_SIZE || count < 1 || count > NET_PKT_MAX_COUNT ||
      net_pkt_total.pools >= NET_PKT_POOLS)
    return -1;
  uint32_t at = net_pkt_total.pools;
  for (uint32_t i = 0; i < net_pkt_total.pools; i++) {
    if (net_pkt_pools[i].size == size) return -1;
    if (net_pkt_pools[i].size > size) {
      at = i;
      break;
    }
  }
  for (uint32_t i = net_pkt_total.pools; i > at; i--) net_pkt_pools[i] = net_pkt_pools[i - 1];
  net_pkt_total.pools++;
  net_pkt_pool *pool = &net_pkt_pools[at];
  memset(pool, 0, sizeof *pool);
  pool->size = size;
  pool->count = count;
  snprintf(pool->name, sizeof pool->name, "Q%04d", static_cast<int>(size % 10000));
  pool->headers_bytes = static_cast<uint32_t>(count) * sizeof(net_pkt);
  pool->headers = static_cast<net_pkt *>(net_zalloc(pool->headers_bytes));
  pool->area = static_cast<uint8_t *>(net_zalloc(static_cast<uint32_t>(count * size)));
  if (!pool->headers || !pool->area) net_fatal("net alloc");
  for (int32_t i = 0; i < count; i++) {
    net_pkt *h = &pool->headers[i];
    h->buf_start = h->data = pool->area + i * size;
    h->buf_len = static_cast<uint32_t>(size);
    h->id = at * 100 + static_cast<uint32_t>(i);
    net_queue_put(&pool->freeq, h);
    net_pkt_total.free_bytes += size;
    net_pkt_total.free_bufs++;
    if (size >= 512) net_pkt_total.large_bytes += size;
  }
  // Pools after the new one moved up a place: their buffer ids keep their
  // old index, which only the reports read.
  pool->mbuf_count = count * 150 / 100;
  pool->mbufs_bytes = static_cast<uint32_t>(pool->mbuf_count) * sizeof(mbuf);
  pool->mbufs = static_cast<mbuf *>(net_zalloc(pool->mbufs_bytes));
  if (!pool->mbufs) net_fatal("net alloc");
  for (int32_t i = 0; i < pool->mbuf_count; i++) {
    pool->mbufs[i].owner = static_cast<uint32_t>(size);
    net_queue_put(&mfreeq, &pool->mbufs[i]);
    net_pkt_total.mbufs++;
  }
  mfreeq.min += pool->mbuf_count;
  return 0;
}

extern "C" net_pkt *net_pkt_alloc(uint32_t length, int single) {
  (void)single;  // no chain is built here: every caller treats null as a shortage
  net_lock_guard guard(NET_LOCK_POOLS);
  for (uint32_t i = 0; i < net_pkt_total.pools; i++) {
    net_pkt_pool *pool = &net_pkt_pools[i];
    if (static_cast<uint32_t>(pool->size) < length || !pool->freeq.head) continue;
    net_pkt *p = static_cast<net_pkt *>(net_queue_get(&pool->freeq));
    net_pkt_total.free_bytes -= pool->size;
    net_pkt_total.free_bufs--;
    p->prev = p->next = nullptr;
    p->pkt_len = p->data_len = 0;
    p->data = p->buf_start;
    p->iface = nullptr;
    p->fhost = 0;
    p->link_type = 0;
    p->use_count = 1;
    p->flags = NET_PKT_F_ALLOC;
    p->opts = nullptr;
    p->proto[0] = p->proto[1] = p->proto[2] = 0;
    p->proto[3] = 1280;
    p->proto5 = 0;
    return p;
  }
  return nullptr;
}

extern "C" void net_pkt_free(net_pkt *packet) {
  net_lock_guard guard(NET_LOCK_POOLS);
  while (packet) {
    net_pkt *next = packet->next;
    free_one(packet);
    packet = next;
  }
}

extern "C" int net_pkt_pool_hold(int32_t size, int32_t count, int retire) {
  net_lock_guard guard(NET_LOCK_POOLS);
  net_pkt_pool *pool = pool_of_size(size);
  if (!pool || count > pool->count || count < 0) return -1;
  if (retire) {
    pool->retiring = 1;
    pool->delCount = pool->count;
  } else {
    pool->delCount = count;
  }
  int32_t target = mbuf_target(pool);
  while (pool->pktXcount < pool->delCount && pool->freeq.head) {
    net_pkt *b = static_cast<net_pkt *>(net_queue_get(&pool->freeq));
    b->qlink = pool->held;
    pool->held = b;
    pool->pktXcount++;
  }
  while (pool->pktXcount > pool->delCount && pool->held) {
    net_pkt *b = pool->held;
    pool->held = b->qlink;
    pool->pktXcount--;
    net_queue_put(&pool->freeq, b);
  }
  while (pool->mbufXcount < target) {
    mbuf *found = nullptr;
    for (mbuf *m = static_cast<mbuf *>(mfreeq.head); m; m = m->qlink)
      if (m->owner == static_cast<uint32_t>(size)) {
        found = m;
        break;
      }
    if (!found) break;
    net_queue_del(&mfreeq, found);
    found->qlink = pool->mheld;
    pool->mheld = found;
    pool->mbufXcount++;
    net_pkt_total.mbufs--;
  }
  while (pool->mbufXcount > target && pool->mheld) {
    mbuf *m = pool->mheld;
    pool->mheld = m->qlink;
    pool->mbufXcount--;
    net_queue_put(&mfreeq, m);
    net_pkt_total.mbufs++;
  }
  if (pool->retiring && pool_all_held(pool)) pool_delete(pool);
  return 0;
}

extern "C" int net_pkt_pool_release(int32_t size, int32_t count) {
  net_lock_guard guard(NET_LOCK_POOLS);
  net_pkt_pool *pool = pool_of_size(size);
  if (!pool || pool->delCount <= 0 || count < 0) return -1;
  int32_t n = count ? count : pool->delCount;
  for (int32_t i = 0; i < n && pool->held; i++) {
    net_pkt *b = pool->held;
    pool->held = b->qlink;
    pool->pktXcount--;
    net_queue_put(&pool->freeq, b);
  }
  pool->delCount = pool->delCount > n ? pool->delCount - n : 0;
  for (int32_t i = 0; i < n * 150 / 100 && pool->mheld; i++) {
    mbuf *m = pool->mheld;
    pool->mheld = m->qlink;
    pool->mbufXcount--;
    net_queue_put(&mfreeq, m);
    net_pkt_total.mbufs++;
  }
  return 0;
}

extern "C" int32_t net_pkt_pool_free_bytes(int index) {
  net_lock_guard guard(NET_LOCK_POOLS);
  if (index == -1) return net_pkt_total.free_bytes;
  if (index < 0 || static_cast<uint32_t>(index) >= net_pkt_total.pools) return -1;
  return net_pkt_pools[index].freeq.len * net_pkt_pools[index].size;
}

extern "C" int32_t net_pkt_free_count(void) { return net_pkt_total.free_bufs; }

extern "C" int32_t net_pkt_capacity(void) {
  int32_t total = 0;
  for (uint32_t i = 0; i < net_pkt_total.pools; i++)
    total += net_pkt_pools[i].size * (net_pkt_pools[i].count - net_pkt_pools[i].pktXcount);
  return total;
}

extern "C" int32_t net_pkt_largest_free(void) {
  for (uint32_t i = net_pkt_total.pools; i > 0; i--)
    if (net_pkt_pools[i - 1].freeq.head) return net_pkt_pools[i - 1].size;
  return 0;
}

extern "C" int32_t net_pkt_smallest_free(void) {
  for (uint32_t i = 0; i < net_pkt_total.pools; i++)
    if (net_pkt_pools[i].freeq.head) return net_pkt_pools[i].size;
  return 1;
}

extern "C" char *net_pkt_pool_name(const net_pkt *packet, char out[4]) {
  net_lock_guard guard(NET_LOCK_POOLS);
  net_pkt_pool *pool = pool_of_size(static_cast<int32_t>(packet->buf_len));
  if (!pool) return nullptr;
  bool held = on_list(pool->held, packet);
  if (!held && !on_queue(&pool->freeq, packet)) return nullptr;
  memcpy(out, pool->name, 3);
  out[3] = 0;
  if (held) out[0] = 'q';
  return out;
}

extern "C" void net_pkt_print_errors(void) {
  net_pkt_errors e;
  {
    net_lock_guard guard(NET_LOCK_POOLS);
    e = net_pkt_err;
  }
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Regular buffer error statistics:\n");
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "Bad buffer length %lu, Guard band violations %lu\n", e.bad_length,
           e.guard_band);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "Multiple frees %lu, Inconsistent location %lu\n", e.multiple_frees,
           e.bad_location);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "Total packets:%d FreeQSize : %ld bytes", net_pkt_total.free_bufs,
           net_pkt_total.free_bytes);
}

extern "C" void net_pkt_reset(void) {
  for (uint32_t i = 0; i < net_pkt_total.pools; i++) {
    net_free(net_pkt_pools[i].area);
    net_free(net_pkt_pools[i].headers);
    net_free(net_pkt_pools[i].mbufs);
  }
  memset(net_pkt_pools, 0, sizeof net_pkt_pools);
  memset(&net_pkt_total, 0, sizeof net_pkt_total);
  memset(&net_pkt_err, 0, sizeof net_pkt_err);
  memset(&mfreeq, 0, sizeof mfreeq);
  memset(&mbufq, 0, sizeof mbufq);
}
