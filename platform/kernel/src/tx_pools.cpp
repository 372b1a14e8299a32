// Byte pools (first fit over a caller-given area) and block pools (fixed
// blocks on a free list). Every block carries a header word that names its
// pool while it is allocated, so a release finds its pool and a pointer that
// was never handed out is refused.
#include <string.h>

#include "tx_internal.h"

namespace txk {
// Heads of circular lists linked through the pool records themselves, null when no pool exists.
// The releases search them, so a pool that is not linked here cannot take a block back.
TX_BYTE_POOL *created_byte_pools;
TX_BLOCK_POOL *created_block_pools;

// Forgets every list at once without touching the records, which keep their ids. That is why the
// create calls test created_in_run as well as the id before refusing a record.
void objects_reset() {
  created_semaphores = nullptr;
  created_mutexes = nullptr;
  created_event_groups = nullptr;
  created_queues = nullptr;
  created_byte_pools = nullptr;
  created_block_pools = nullptr;
  created_timers = nullptr;
}
}  // namespace txk

using namespace txk;

namespace {

// Byte-pool block: header {next block, tag} then the caller's bytes. The
// last header ends the list and is never free.
constexpr ULONG kFreeTag = 0xFFFFEEEEul;
constexpr ULONG kAlign = 8;

// Sits directly before the bytes a caller gets, in both kinds of pool. In a byte pool next gives
// the following header and so the block's size; in a block pool it links only free blocks. A tag
// is compared with pool addresses and is not followed as a pointer.
struct block_hdr {
  UCHAR *next;
  ULONG tag;  // kFreeTag, or the owning pool
};
static_assert(sizeof(block_hdr) == kAlign, "byte-pool header keeps 8-byte alignment");

block_hdr *hdr(UCHAR *p) { return reinterpret_cast<block_hdr *>(p); }
// The size is not stored but derived from the link: a header at offset 0 whose next is at 88 has
// 80 usable bytes. The last header has a null link, so it must not be passed here.
ULONG block_bytes(UCHAR *p) { return (ULONG)(hdr(p)->next - p) - sizeof(block_hdr); }

bool byte_pool_valid(TX_BYTE_POOL *p) { return p && p->tx_byte_pool_id == kBytePoolId; }
bool block_pool_valid(TX_BLOCK_POOL *p) { return p && p->tx_block_pool_id == kBlockPoolId; }

// A block header whose link stays inside its pool's area: the next header
// after it, or none for the last one. A pool may lie in memory that others
// can write (a module's own pool): a link that leaves the area is never
// followed.
bool link_ok(const TX_BYTE_POOL *pool, const UCHAR *p) {
  const UCHAR *start = pool->tx_byte_pool_start;
  // The end header fills the final 8 bytes of the area. With a size of 96 it lies at offset 88, so
  // a link to 88 passes, while one to 44 (not a multiple of 8) or 96 (past the end) is refused.
  const UCHAR *last = start + pool->tx_byte_pool_size - sizeof(block_hdr);
  if (p < start || p > last || ((p - start) & (kAlign - 1))) return false;
  const UCHAR *n = hdr(const_cast<UCHAR *>(p))->next;
  if (p == last) return n == nullptr;
  // The link must also go strictly forward, so a walk over checked links cannot loop.
  return n > p && n <= last && !((n - start) & (kAlign - 1));
}

// First fit; adjacent free blocks met on the way are merged.
VOID *byte_search(TX_BYTE_POOL *pool, ULONG size) {
  // The walk ends at the end header, whose next is null, or at the first header that fails
  // link_ok.
  for (UCHAR *p = pool->tx_byte_pool_list; link_ok(pool, p) && hdr(p)->next; p = hdr(p)->next) {
    if (hdr(p)->tag != kFreeTag) continue;
    // A release does not merge, so neighbouring free blocks stay apart until a search passes them.
    // Each merge turns one header into usable bytes, hence the 8 added to available. The end
    // header is not absorbed, because its next is null.
    while (link_ok(pool, hdr(p)->next) && hdr(hdr(p)->next)->next && hdr(hdr(p)->next)->tag == kFreeTag) {
      hdr(p)->next = hdr(hdr(p)->next)->next;
      pool->tx_byte_pool_fragments--;
      pool->tx_byte_pool_available += sizeof(block_hdr);
    }
    ULONG have = block_bytes(p);
    if (have < size) continue;
    // Split only when the remainder can hold a header and 16 bytes, 24 in all. From 80 free bytes
    // a request for 40 leaves a new block of 32, and available goes 80, 72, 32. A request for 64
    // would leave only 16, so the caller gets all 80.
    if (have - size >= sizeof(block_hdr) + 2 * kAlign) {
      UCHAR *rest = p + sizeof(block_hdr) + size;
      hdr(rest)->next = hdr(p)->next;
      hdr(rest)->tag = kFreeTag;
      hdr(p)->next = rest;
      pool->tx_byte_pool_fragments++;
      pool->tx_byte_pool_available -= sizeof(block_hdr);
      have = size;
    }
    // Naming the pool marks the block as allocated and is what tx_byte_release later matches. Here
    // have is the size really given, which may exceed the request.
    hdr(p)->tag = reinterpret_cast<ULONG>(pool);
    pool->tx_byte_pool_available -= have;
    return p + sizeof(block_hdr);
  }
  return nullptr;
}

// Works because kAlign is a power of two: 13 becomes 16, and 16 stays 16.
ULONG round_up(ULONG v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Serves waiters strictly from the head, using the rounded size and the result address that
// tx_byte_allocate left in the thread. The result is stored before the wake, so it is in place
// when the thread runs. The loop relies on wake taking the thread off the list.
void byte_serve_waiters(TX_BYTE_POOL *pool) {
  while (TX_THREAD *w = pool->tx_byte_pool_suspension_list) {
    VOID *mem = byte_search(pool, w->tx_thread_suspend_info);
    if (!mem) return;  // the first waiter keeps its turn
    *static_cast<VOID **>(w->tx_thread_additional_suspend_info) = mem;
    wake(w, TX_SUCCESS);
  }
}

// A waiter that leaves the head of the list (time-out, abort, termination)
// may have been all that kept the next ones waiting.
void byte_waiter_left(TX_THREAD *, VOID *control_block) {
  // The control block is the pool that tx_byte_allocate passed to block_current along with this
  // function.
  TX_BYTE_POOL *pool = static_cast<TX_BYTE_POOL *>(control_block);
  if (byte_pool_valid(pool)) byte_serve_waiters(pool);
}

}  // namespace

extern "C" UINT tx_byte_pool_create(TX_BYTE_POOL *pool_ptr, CHAR *name_ptr, VOID *pool_start, ULONG pool_size) {
  if (!pool_ptr) return TX_POOL_ERROR;
  if (!pool_start) return TX_PTR_ERROR;
  UCHAR *start = reinterpret_cast<UCHAR *>(round_up(reinterpret_cast<ULONG>(pool_start)));
  ULONG lost = (ULONG)(start - static_cast<UCHAR *>(pool_start));
  // Tested before the subtraction below, which therefore cannot wrap. An area starting 5 bytes
  // short of alignment needs at least 105 bytes, and its usable size is then 100 rounded down to
  // 96.
  if (pool_size < lost + 100) return TX_SIZE_ERROR;
  ULONG size = (pool_size - lost) & ~(kAlign - 1);
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  if (byte_pool_valid(pool_ptr) &&
      created_in_run(created_byte_pools, pool_ptr, &TX_BYTE_POOL::tx_byte_pool_created_next))
    return TX_POOL_ERROR;
  memset(pool_ptr, 0, sizeof *pool_ptr);
  pool_ptr->tx_byte_pool_id = kBytePoolId;
  pool_ptr->tx_byte_pool_name = name_ptr;
  pool_ptr->tx_byte_pool_start = start;
  pool_ptr->tx_byte_pool_size = size;
  pool_ptr->tx_byte_pool_list = start;
  // The new pool is one free block followed by the end header. For a size of 96 that makes 80
  // bytes available and a fragment count of 2, as the end header is counted too.
  UCHAR *end = start + size - sizeof(block_hdr);
  hdr(start)->next = end;
  hdr(start)->tag = kFreeTag;
  hdr(end)->next = nullptr;
  hdr(end)->tag = reinterpret_cast<ULONG>(pool_ptr);
  pool_ptr->tx_byte_pool_available = size - 2 * sizeof(block_hdr);
  pool_ptr->tx_byte_pool_fragments = 2;
  created_link(created_byte_pools, pool_ptr, &TX_BYTE_POOL::tx_byte_pool_created_next,
               &TX_BYTE_POOL::tx_byte_pool_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_byte_pool_delete(TX_BYTE_POOL *pool_ptr) {
  service s;
  if (!byte_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  // Waiters are released with TX_DELETED while the record is still linked and valid; only then
  // does it leave the list and lose its id.
  wake_all(&pool_ptr->tx_byte_pool_suspension_list, &pool_ptr->tx_byte_pool_suspended_count, TX_DELETED);
  created_unlink(created_byte_pools, pool_ptr, &TX_BYTE_POOL::tx_byte_pool_created_next,
                 &TX_BYTE_POOL::tx_byte_pool_created_previous);
  pool_ptr->tx_byte_pool_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_byte_allocate(TX_BYTE_POOL *pool_ptr, VOID **memory_ptr, ULONG memory_size, ULONG wait_option) {
  service s;
  if (!byte_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (!memory_ptr) return TX_PTR_ERROR;
  *memory_ptr = nullptr;
  if (memory_size == 0 || memory_size > pool_ptr->tx_byte_pool_size) return TX_SIZE_ERROR;
  if (in_isr() && !no_wait(wait_option)) return TX_CALLER_ERROR;
  // Rounding the request keeps the header that a split places after it on an 8-byte boundary.
  ULONG size = round_up(memory_size);
  // Waiters are served in order: a newcomer does not overtake them.
  if (!pool_ptr->tx_byte_pool_suspension_list) {
    if (VOID *mem = byte_search(pool_ptr, size)) {
      *memory_ptr = mem;
      return TX_SUCCESS;
    }
  }
  // Also reached when enough memory is free but others are already waiting, so a caller that will
  // not wait can get TX_NO_MEMORY then.
  if (no_wait(wait_option)) return TX_NO_MEMORY;
  if (!can_block()) return TX_CALLER_ERROR;
  TX_THREAD *self = k.current;
  // Both fields must be set before blocking, since byte_serve_waiters reads them from another
  // context. It writes the block's address straight through memory_ptr, which must stay valid for
  // the whole wait.
  self->tx_thread_suspend_info = size;
  self->tx_thread_additional_suspend_info = memory_ptr;
  return block_current(TX_BYTE_MEMORY, &pool_ptr->tx_byte_pool_suspension_list,
                       &pool_ptr->tx_byte_pool_suspended_count, pool_ptr, wait_option, TX_NO_MEMORY,
                       byte_waiter_left);
}

// The pool whose area holds p, found before anything at p is read, so a
// stray pointer is refused without touching memory the pools do not own.
template <typename Pool>
Pool *pool_holding(Pool *head, const UCHAR *p, UCHAR *Pool::*start, ULONG Pool::*size, Pool *Pool::*next) {
  for (Pool *q = head; q;) {
    if (p >= q->*start && p < q->*start + q->*size) return q;
    q = q->*next;
    if (q == head) break;
  }
  return nullptr;
}

// A pool may lie inside a block of another (a module's pool in the module
// memory the manager's pool handed out): the block belongs to the pool its
// header names, when that pool is one that holds it.
TX_BYTE_POOL *byte_pool_of_block(UCHAR *p) {
  // Being inside some pool's area comes first, because the next step reads the header at p.
  if (!pool_holding(created_byte_pools, p, &TX_BYTE_POOL::tx_byte_pool_start, &TX_BYTE_POOL::tx_byte_pool_size,
                    &TX_BYTE_POOL::tx_byte_pool_created_next))
    return nullptr;
  const ULONG tag = hdr(p)->tag;
  for (TX_BYTE_POOL *q = created_byte_pools; q;) {
    // Nested pools both contain p, so the range alone cannot decide; the tag must equal the
    // address of a listed pool. A block already released carries kFreeTag, matches none, and is
    // refused.
    if (reinterpret_cast<ULONG>(q) == tag && p >= q->tx_byte_pool_start &&
        p < q->tx_byte_pool_start + q->tx_byte_pool_size)
      return q;
    q = q->tx_byte_pool_created_next;
    if (q == created_byte_pools) break;
  }
  return nullptr;
}

extern "C" UINT tx_byte_release(VOID *memory_ptr) {
  service s;
  if (!memory_ptr || (reinterpret_cast<ULONG>(memory_ptr) & (kAlign - 1))) return TX_PTR_ERROR;
  UCHAR *p = static_cast<UCHAR *>(memory_ptr) - sizeof(block_hdr);
  TX_BYTE_POOL *pool = byte_pool_of_block(p);
  // The end header carries its pool's tag as well, so the null link is what keeps it from being
  // released. The link check also makes the size computed below reliable.
  if (!pool || !link_ok(pool, p) || !hdr(p)->next) return TX_PTR_ERROR;
  hdr(p)->tag = kFreeTag;
  pool->tx_byte_pool_available += block_bytes(p);
  // The freed block may satisfy several waiters, or merge with free neighbours during the search
  // to satisfy a larger one.
  byte_serve_waiters(pool);
  return TX_SUCCESS;
}

extern "C" UINT tx_byte_pool_info_get(TX_BYTE_POOL *pool_ptr, CHAR **name, ULONG *available_bytes, ULONG *fragments,
                                      TX_THREAD **first_suspended, ULONG *suspended_count, TX_BYTE_POOL **next_pool) {
  service s;
  if (!byte_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (name) *name = pool_ptr->tx_byte_pool_name;
  // This is a total over all free blocks, so a single request of this size may still fail when the
  // pool is fragmented.
  if (available_bytes) *available_bytes = pool_ptr->tx_byte_pool_available;
  if (fragments) *fragments = pool_ptr->tx_byte_pool_fragments;
  if (first_suspended) *first_suspended = pool_ptr->tx_byte_pool_suspension_list;
  if (suspended_count) *suspended_count = pool_ptr->tx_byte_pool_suspended_count;
  if (next_pool) *next_pool = pool_ptr->tx_byte_pool_created_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_byte_pool_prioritize(TX_BYTE_POOL *pool_ptr) {
  service s;
  if (!byte_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  susp_move_to_front(&pool_ptr->tx_byte_pool_suspension_list, susp_highest(pool_ptr->tx_byte_pool_suspension_list));
  // The new head may ask for less than the old one did.
  byte_serve_waiters(pool_ptr);
  return TX_SUCCESS;
}

// ---- block pools ----------------------------------------------------------

extern "C" UINT tx_block_pool_create(TX_BLOCK_POOL *pool_ptr, CHAR *name_ptr, ULONG block_size, VOID *pool_start,
                                     ULONG pool_size) {
  if (!pool_ptr) return TX_POOL_ERROR;
  if (!pool_start) return TX_PTR_ERROR;
  if (block_size == 0) return TX_SIZE_ERROR;
  ULONG bsize = round_up(block_size);
  UCHAR *start = reinterpret_cast<UCHAR *>(round_up(reinterpret_cast<ULONG>(pool_start)));
  ULONG lost = (ULONG)(start - static_cast<UCHAR *>(pool_start));
  ULONG stride = bsize + sizeof(block_hdr);
  // Blocks of 20 bytes are rounded to 24 and take 32 with their header, so an aligned area of 100
  // bytes gives 3 blocks. The recorded size is then 96, and the 4 bytes left over belong to no
  // block.
  ULONG total = pool_size > lost ? (pool_size - lost) / stride : 0;
  if (total == 0) return TX_SIZE_ERROR;
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  if (block_pool_valid(pool_ptr) &&
      created_in_run(created_block_pools, pool_ptr, &TX_BLOCK_POOL::tx_block_pool_created_next))
    return TX_POOL_ERROR;
  memset(pool_ptr, 0, sizeof *pool_ptr);
  pool_ptr->tx_block_pool_id = kBlockPoolId;
  pool_ptr->tx_block_pool_name = name_ptr;
  pool_ptr->tx_block_pool_start = start;
  pool_ptr->tx_block_pool_size = total * stride;
  pool_ptr->tx_block_pool_block_size = bsize;
  pool_ptr->tx_block_pool_total = pool_ptr->tx_block_pool_available = total;
  UCHAR *prev = nullptr;
  // Building from the last block back to the first leaves the free list in address order, with the
  // last block ending it.
  for (ULONG i = total; i-- > 0;) {
    UCHAR *b = start + i * stride;
    hdr(b)->next = prev;
    hdr(b)->tag = kFreeTag;
    prev = b;
  }
  pool_ptr->tx_block_pool_available_list = start;
  created_link(created_block_pools, pool_ptr, &TX_BLOCK_POOL::tx_block_pool_created_next,
               &TX_BLOCK_POOL::tx_block_pool_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_block_pool_delete(TX_BLOCK_POOL *pool_ptr) {
  service s;
  if (!block_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  wake_all(&pool_ptr->tx_block_pool_suspension_list, &pool_ptr->tx_block_pool_suspended_count, TX_DELETED);
  created_unlink(created_block_pools, pool_ptr, &TX_BLOCK_POOL::tx_block_pool_created_next,
                 &TX_BLOCK_POOL::tx_block_pool_created_previous);
  pool_ptr->tx_block_pool_id = 0;
  return TX_SUCCESS;
}

// Pops the head of the free list and tags it with its pool, which tx_block_release requires.
// Returns null when the pool is exhausted.
static VOID *block_take(TX_BLOCK_POOL *pool) {
  UCHAR *b = pool->tx_block_pool_available_list;
  if (!b) return nullptr;
  pool->tx_block_pool_available_list = hdr(b)->next;
  hdr(b)->next = nullptr;
  hdr(b)->tag = reinterpret_cast<ULONG>(pool);
  pool->tx_block_pool_available--;
  return b + sizeof(block_hdr);
}

extern "C" UINT tx_block_allocate(TX_BLOCK_POOL *pool_ptr, VOID **block_ptr, ULONG wait_option) {
  service s;
  if (!block_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (!block_ptr) return TX_PTR_ERROR;
  // There is no need to look for waiters first: threads wait only when the free list is empty, and
  // a release hands its block to a waiter instead of refilling the list.
  if (VOID *b = block_take(pool_ptr)) {
    *block_ptr = b;
    return TX_SUCCESS;
  }
  if (no_wait(wait_option)) return TX_NO_MEMORY;
  if (!can_block()) return TX_CALLER_ERROR;
  k.current->tx_thread_additional_suspend_info = block_ptr;
  // No cleanup is needed, unlike for byte pools: blocks are all one size and none is free while
  // threads wait, so one leaving cannot let another proceed.
  return block_current(TX_BLOCK_MEMORY, &pool_ptr->tx_block_pool_suspension_list,
                       &pool_ptr->tx_block_pool_suspended_count, pool_ptr, wait_option, TX_NO_MEMORY, nullptr);
}

extern "C" UINT tx_block_release(VOID *block_ptr) {
  service s;
  if (!block_ptr) return TX_PTR_ERROR;
  UCHAR *b = static_cast<UCHAR *>(block_ptr) - sizeof(block_hdr);
  TX_BLOCK_POOL *pool = pool_holding(created_block_pools, b, &TX_BLOCK_POOL::tx_block_pool_start,
                                     &TX_BLOCK_POOL::tx_block_pool_size, &TX_BLOCK_POOL::tx_block_pool_created_next);
  // The offset must be a whole number of strides before the tag is read, so a pointer into the
  // middle of a block is refused. A second release of a free block fails on the tag.
  if (!pool || (ULONG)(b - pool->tx_block_pool_start) % (pool->tx_block_pool_block_size + sizeof(block_hdr)) ||
      hdr(b)->tag != reinterpret_cast<ULONG>(pool))
    return TX_PTR_ERROR;
  // The block passes directly to the first waiter. Its tag already names the pool and the
  // available count stays as it is, since the block was never free in between.
  if (TX_THREAD *w = pool->tx_block_pool_suspension_list) {
    *static_cast<VOID **>(w->tx_thread_additional_suspend_info) = block_ptr;
    wake(w, TX_SUCCESS);
    return TX_SUCCESS;
  }
  hdr(b)->tag = kFreeTag;
  hdr(b)->next = pool->tx_block_pool_available_list;
  pool->tx_block_pool_available_list = b;
  pool->tx_block_pool_available++;
  return TX_SUCCESS;
}

extern "C" UINT tx_block_pool_info_get(TX_BLOCK_POOL *pool_ptr, CHAR **name, ULONG *available_blocks,
                                       ULONG *total_blocks, TX_THREAD **first_suspended, ULONG *suspended_count,
                                       TX_BLOCK_POOL **next_pool) {
  service s;
  if (!block_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  if (name) *name = pool_ptr->tx_block_pool_name;
  if (available_blocks) *available_blocks = pool_ptr->tx_block_pool_available;
  if (total_blocks) *total_blocks = pool_ptr->tx_block_pool_total;
  if (first_suspended) *first_suspended = pool_ptr->tx_block_pool_suspension_list;
  if (suspended_count) *suspended_count = pool_ptr->tx_block_pool_suspended_count;
  if (next_pool) *next_pool = pool_ptr->tx_block_pool_created_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_block_pool_prioritize(TX_BLOCK_POOL *pool_ptr) {
  service s;
  if (!block_pool_valid(pool_ptr)) return TX_POOL_ERROR;
  // Only the order changes here. No block can be free while threads wait, so the new head is
  // served by the next release.
  susp_move_to_front(&pool_ptr->tx_block_pool_suspension_list,
                     susp_highest(pool_ptr->tx_block_pool_suspension_list));
  return TX_SUCCESS;
}
