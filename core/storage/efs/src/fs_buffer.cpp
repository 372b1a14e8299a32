// The buffer cache: clusters cached in 30 page buffers, an operation's changes
// held dirty until its outermost end writes them back in one page-manager
// transaction, the allocation bitmap kept whole in RAM, the deferred-free
// list that lets a whole file be freed with one heap insert, and the space
// accounting of the eight quota and reservation groups.
#include "fs_buffer.h"

#include <string.h>

#include "efs_types.h"
#include "err.h"
#include "f3_msg.h"

namespace {

// One marker for several empties: an info word not yet written, a slot that caches nothing, a
// cleared pointer entry and the end of the deferred-free list. A page filled with 0xFF therefore
// reads as a pointer page without entries.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr uint32_t kHashMask = 31;
// Slots looked at for the oldest clean buffer. The search goes past these only while it has found
// no clean one at all.
constexpr uint32_t kVictimScan = 10;
// Dirty pages above which fs_buffer_flush_wanted says yes; the drain in write_back also stops on
// reaching it, which bounds the transaction.
constexpr uint32_t kFlushWanted = 16;
constexpr uint32_t kFlushSomeLimit = 22;
constexpr uint32_t kDrainPerEnd = 10;
constexpr uint32_t kFormatPagesPerTxn = 17;
// With the link word and the count word this makes 128 words, or 512 bytes, so a list page fits
// the smallest cluster size that setup accepts.
constexpr uint32_t kListHeap = 126;  // heap entries of a deferred-free list page
// A list entry packs the tree depth into the top 3 bits and the root cluster into the low 29.
// Cluster 100 with depth 2 becomes 0x40000064.
constexpr uint32_t kDepthShift = 29;
constexpr uint32_t kListTag = 0;

#define BUF_FATAL(a, b, c) ERR_FATAL_FILE("fs_buffer", a, b, c)

bool is_group(uint32_t g) { return g >= 1 && g <= FS_BUFFER_GROUPS; }
// Reads an unset info word as 0, for counters. Code that must tell unset from zero, such as the
// quota and free-list checks, reads b->info directly.
uint32_t word(fs_buffer_t b, uint32_t i) { return b->info[i] == kUnset ? 0 : b->info[i]; }
// Changes the RAM copy and marks the word for the next write-back. The mark is one bit of a 32-bit
// mask, so i must stay below 32. Info words do not count towards b->dirty.
void put_info(fs_buffer_t b, uint32_t i, uint32_t v) {
  b->info[i] = v;
  b->info_dirty |= 1u << i;
}
// Rounds up: with 2048-byte clusters, 2049 bytes give 2 and 0 bytes give 0. The sum is made in 64
// bits so that sizes near 4 GiB do not wrap.
uint32_t clusters_of(fs_buffer_t b, uint32_t bytes) {
  return (uint32_t)(((uint64_t)bytes + b->csize - 1) >> b->csize_shift);
}

// --- the allocation bitmap -------------------------------------------------

uint32_t bitmap_page_of(fs_buffer_t b, uint32_t cluster) { return cluster / (8 * b->csize); }

// Counts a bitmap page in b->dirty just once, however many of its bits change before it is stored;
// write_back takes the same one off again.
void bitmap_touch(fs_buffer_t b, uint32_t page) {
  uint32_t &w = b->bitmap_dirty[page / 32];
  if (w & (1u << (page % 32))) return;
  w |= 1u << (page % 32);
  b->dirty++;
}

// A set bit means free, so a zeroed bitmap page has all its clusters in use.
bool bit_free(fs_buffer_t b, uint32_t c) { return (b->bitmap[c / 32] >> (c % 32)) & 1; }

void bitmap_set_free(fs_buffer_t b, uint32_t c) {
  // Cluster 0 and the bitmap's own clusters, 1 to bitmap_pages, are never free; fs_buffer_init
  // leaves their bits clear as well.
  if (c == 0 || c >= b->count || c <= b->bitmap_pages) BUF_FATAL(c, b->count, 0);
  if (bit_free(b, c)) BUF_FATAL(c, 1, 0);  // a double free would hand the cluster out twice
  b->bitmap[c / 32] |= 1u << (c % 32);
  bitmap_touch(b, bitmap_page_of(b, c));
}

uint32_t *bitmap_page(fs_buffer_t b, uint32_t page) { return b->bitmap + page * (b->csize / 4); }
uint32_t bitmap_cluster(fs_buffer_t b, uint32_t page) { return word(b, FS_INFO_BITMAP_START) + page; }

// --- slots -------------------------------------------------------------------

uint32_t start_slot(uint32_t cluster) {
  // The mask gives 0 to 31 but there are 30 slots, so 30 and 31 wrap to 0 and 1. Cluster 63 starts
  // at slot 1. One subtraction is enough as long as there are at least 16 slots.
  uint32_t s = cluster & kHashMask;
  return s >= FS_BUFFER_SLOTS ? s - FS_BUFFER_SLOTS : s;
}

fs_buffer_slot *find_slot(fs_buffer_t b, uint32_t cluster) {
  uint32_t s = start_slot(cluster);
  // Probes all the slots: victim may have placed the cluster anywhere after its start slot, and an
  // empty slot on the way does not end the chain.
  for (uint32_t i = 0; i < FS_BUFFER_SLOTS; i++) {
    fs_buffer_slot &sl = b->slots[(s + i) % FS_BUFFER_SLOTS];
    if (sl.cluster == cluster) return &sl;
  }
  return nullptr;
}

// Picks the least recently used clean slot near the cluster's start slot. Held and dirty slots are
// passed over because their contents exist nowhere else or are in a caller's hands.
fs_buffer_slot *victim(fs_buffer_t b, uint32_t cluster) {
  uint32_t s = start_slot(cluster);
  fs_buffer_slot *best = nullptr;
  uint32_t best_age = 0;
  for (uint32_t i = 0; i < FS_BUFFER_SLOTS; i++) {
    if (best && i >= kVictimScan) break;
    fs_buffer_slot &sl = b->slots[(s + i) % FS_BUFFER_SLOTS];
    if (sl.state != FS_BUF_CLEAN) continue;
    // Unsigned subtraction keeps the age right when the access counter wraps: access 5 and stamp
    // 0xFFFFFFFE give 7.
    uint32_t age = b->access - sl.stamp;
    if (!best || age > best_age) {
      best = &sl;
      best_age = age;
    }
  }
  if (!best) BUF_FATAL(cluster, b->dirty, b->nesting);  // every buffer held or dirty
  return best;
}

// The layers above bring every cluster they read in with fs_buffer_load
// first, so a get that still finds a page it cannot read is a fault of theirs.
void read_or_stop(fs_pm_t pm, uint32_t cluster, void *page) {
  int r = pm->ops.read_page(pm, cluster, page);
  if (r) BUF_FATAL(cluster, r, 2);
}

// A bitmap page that cannot be read holds every one of its clusters in use:
// nothing stored can be handed out again, and the rest of the file system
// goes on (the page is written whole, readable again, once a cluster of it
// is freed).
void read_bitmap_page(fs_buffer_t b, uint32_t pg) {
  uint32_t *page = bitmap_page(b, pg);
  if (b->pm->ops.read_page(b->pm, bitmap_cluster(b, pg), page) == 0) return;
  memset(page, 0, b->csize);
  b->bitmap_bad[pg / 32] |= 1u << (pg % 32);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "fs_buffer: bitmap page %d (cluster %d) unreadable: its clusters stay in use",
           pg, bitmap_cluster(b, pg));
}

// With err, a page that cannot be read leaves the slot empty and gives
// null with the read's error; without, it is a fatal error.
fs_buffer_slot *lookup(fs_buffer_t b, uint32_t cluster, bool fresh, int *err = nullptr) {
  if (cluster >= b->count) BUF_FATAL(cluster, b->count, 1);
  fs_buffer_slot *sl = find_slot(b, cluster);
  if (!sl) {
    sl = victim(b, cluster);
    sl->cluster = cluster;
    sl->tag = 0;
    if (!fresh && err) {
      if ((*err = b->pm->ops.read_page(b->pm, cluster, sl->page)) != 0) {
        // The slot was already labelled with the cluster; without this reset a later find_slot
        // would return a page that was never filled.
        sl->cluster = kUnset;
        return nullptr;
      }
    } else if (!fresh) {
      read_or_stop(b->pm, cluster, sl->page);
    }
  }
  // Applies to a cluster that was already cached too, so its old contents are gone either way. All
  // ones also means that a new pointer page starts with no entries.
  if (fresh) memset(sl->page, 0xFF, b->csize);
  sl->stamp = b->access++;
  return sl;
}

void mark_clean(fs_buffer_t b, fs_buffer_slot &sl) {
  sl.state = FS_BUF_CLEAN;
  if (sl.counted) b->dirty--;
  sl.counted = 0;
}

// --- space accounting --------------------------------------------------------

// Clusters of a group beyond its reservation are charged to the file system
// as a whole; those inside it were committed when the reservation was made.
uint32_t charge_of(fs_buffer_t b, uint32_t g, uint32_t used_before, uint32_t n) {
  if (!is_group(g)) return n;
  uint32_t r = word(b, FS_INFO_GROUP_RESERVED(g));
  uint32_t from = used_before > r ? used_before : r;
  uint32_t to = used_before + n;
  return to > from ? to - from : 0;
}

void uncharge(fs_buffer_t b, uint32_t g, uint32_t n) {
  uint32_t c = n;
  if (is_group(g)) {
    uint32_t u = word(b, FS_INFO_GROUP_USED(g));
    if (u < n) BUF_FATAL(g, u, n);
    // Recomputes the charge for the step from u - n up to u, so a free gives back what that step
    // costs under the present reservation. With 10 reserved, 13 used and 5 freed, 3 come off the
    // committed count.
    c = charge_of(b, g, u - n, n);
    put_info(b, FS_INFO_GROUP_USED(g), u - n);
  }
  put_info(b, FS_INFO_COMMITTED, word(b, FS_INFO_COMMITTED) - c);
  put_info(b, FS_INFO_USED, word(b, FS_INFO_USED) - c);
}

// --- the deferred-free list --------------------------------------------------

uint32_t *u32s(uint8_t *p) { return reinterpret_cast<uint32_t *>(p); }

// Adds to a min-heap. n refers to the count word inside the list page, so the page's count grows
// with it; the caller checks for room first. Since depth sits in the top bits, single clusters
// (depth 0) sort before trees.
void heap_push(uint32_t *h, uint32_t &n, uint32_t v) {
  uint32_t i = n++;
  h[i] = v;
  while (i > 0 && h[(i - 1) / 2] > h[i]) {
    uint32_t p = (i - 1) / 2, t = h[p];
    h[p] = h[i];
    h[i] = t;
    i = p;
  }
}

// Removes the smallest entry by moving the last one to the top and sinking it. The heap must not
// be empty: n would wrap below zero.
void heap_pop(uint32_t *h, uint32_t &n) {
  h[0] = h[--n];
  uint32_t i = 0;
  for (;;) {
    uint32_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && h[l] < h[m]) m = l;
    if (r < n && h[r] < h[m]) m = r;
    if (m == i) break;
    uint32_t t = h[m];
    h[m] = h[i];
    h[i] = t;
    i = m;
  }
}

// Detaches one cluster from a tree of pointer pages, depth first: the first
// remaining pointer of each level is followed and cleared, so leaves come
// before the pages that held them. kUnset when the page itself is empty.
uint32_t detach(fs_buffer_t b, uint32_t page, uint32_t depth) {
  uint32_t n = b->csize / 4, at = n, child = kUnset;
  const uint32_t *p = u32s(b->ops->get_read(b, page));
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != kUnset) {
      at = i;
      child = p[i];
      break;
    }
  // Released before going deeper, so the recursion holds one buffer at a time and the page can be
  // taken for writing afterwards.
  b->ops->release(b, page);
  if (at == n) return kUnset;
  // Example at depth 2: a root points to page P, which points to D1 and D2. Successive calls
  // return D1, D2, then P once it is empty, then kUnset, and the root itself is left to the
  // caller.
  uint32_t got = depth > 1 ? detach(b, child, depth - 1) : kUnset;
  if (got != kUnset) return got;
  u32s(b->ops->get_write(b, page, 0, kListTag))[at] = kUnset;
  b->ops->release(b, page);
  return child;
}

// Takes one cluster off the deferred-free list, or returns false if the list is empty. Its bitmap
// bit still says in use, so the caller may hand it out directly or mark it free.
bool take_deferred(fs_buffer_t b, uint32_t *out) {
  uint32_t head = b->info[FS_INFO_FREE_LIST];
  if (head == kUnset) return false;
  const uint32_t *lp = u32s(b->ops->get_read(b, head));
  uint32_t link = lp[0], count = lp[1], top = lp[2];
  b->ops->release(b, head);
  // A list page with no entries left is itself a free cluster: the list moves on to the next page
  // and this one is given out.
  if (count == 0) {
    put_info(b, FS_INFO_FREE_LIST, link);
    *out = head;
    return true;
  }
  uint32_t depth = top >> kDepthShift, c = top & ((1u << kDepthShift) - 1);
  // A tree gives up its clusters one per call and its entry stays in the heap meanwhile. When
  // detach finds the root empty, the entry is popped below and the root goes out as the last
  // cluster.
  if (depth > 0) {
    uint32_t got = detach(b, c, depth);
    if (got != kUnset) {
      *out = got;
      return true;
    }
  }
  uint32_t *w = u32s(b->ops->get_write(b, head, 0, kListTag));
  heap_pop(w + 2, w[1]);
  b->ops->release(b, head);
  *out = c;
  return true;
}

// --- write-back --------------------------------------------------------------

// 0, or -EFS_EIO when the page manager refused the transaction or a store
// of it: it then takes back the stores already made, and everything stays
// dirty here for the caller to abort.
int write_back(fs_buffer_t b, bool outermost) {
  if (b->pm->ops.begin_transaction(b->pm) < 0) return -EFS_EIO;
  // Moves up to 10 deferred clusters into the bitmap. This has to come before the slots are
  // scanned, because it dirties list pages, pointer pages and bitmap pages that belong to this
  // transaction.
  if (outermost) {
    uint32_t c;
    for (uint32_t moved = 0; moved < kDrainPerEnd && b->dirty < kFlushWanted && take_deferred(b, &c); moved++)
      bitmap_set_free(b, c);
  }
  uint32_t items = 0;
  int err = 0;
  for (fs_buffer_slot &sl : b->slots) {
    // A buffer still held may be half changed, so none may be held here. The check goes on for the
    // remaining slots even after a store has failed.
    if (sl.state == FS_BUF_READ || sl.state == FS_BUF_READ_DIRTY || sl.state == FS_BUF_WRITE)
      BUF_FATAL(sl.cluster, sl.state, 2);
    if (sl.state != FS_BUF_DIRTY || err) continue;
    err = b->pm->ops.store_page(b->pm, sl.cluster, sl.page, sl.tag);
    items++;
  }
  // Remembers which bitmap pages went out, since a partial write-back can leave some of them
  // dirty.
  uint32_t stored[4] = {0, 0, 0, 0};
  for (uint32_t pg = 0; pg < b->bitmap_pages && !err; pg++) {
    if (!(b->bitmap_dirty[pg / 32] & (1u << (pg % 32)))) continue;
    // A flush in mid-operation stops at 22 items, slots included; the bitmap pages left over wait
    // in RAM for a later write-back. The outermost end has no such limit.
    if (!outermost && items >= kFlushSomeLimit) break;
    err = b->pm->ops.store_page(b->pm, bitmap_cluster(b, pg), bitmap_page(b, pg), FS_TAG_BITMAP);
    stored[pg / 32] |= 1u << (pg % 32);
    items++;
  }
  if (!err)
    for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++)
      if (b->info_dirty & (1u << i)) b->pm->ops.set_info(b->pm, i, b->info[i]);
  b->pm->ops.end_transaction(b->pm);
  if (err) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "fs_buffer: write-back failed (%d): nothing of it stored", err);
    return -EFS_EIO;
  }
  // Clean only now: until the transaction ended, none of it was stored.
  for (fs_buffer_slot &sl : b->slots)
    if (sl.state == FS_BUF_DIRTY) mark_clean(b, sl);
  b->info_dirty = 0;
  for (uint32_t i = 0; i < 4; i++) {
    b->bitmap_dirty[i] &= ~stored[i];
    // A page that was unreadable has now been written whole from RAM, so allocation need no longer
    // report it as an I/O error.
    b->bitmap_bad[i] &= ~stored[i];
    b->dirty -= (uint32_t)__builtin_popcount(stored[i]);
  }
  return 0;
}

// --- the operations ----------------------------------------------------------

uint32_t fs_buffer_cluster_size(fs_buffer_t b) { return b->csize; }

// Opens a level of a nested change. Changes of inner levels stay in RAM and join those of the
// outermost one.
void fs_buffer_begin(fs_buffer_t b) {
  if (b->nesting++ == 0) b->dirty = 0;
}

void fs_buffer_abort(fs_buffer_t b);

int fs_buffer_end(fs_buffer_t b) {
  if (b->nesting == 0) BUF_FATAL(0, 0, 3);
  if (b->nesting > 1) {
    b->nesting--;
    return 0;
  }
  // Written back while still open: draining the deferred-free list dirties
  // its pages, and those go out in the same page-manager transaction. A
  // change that could not be stored whole (here or in a write-back before)
  // is dropped whole.
  int r = b->failed ? b->failed : write_back(b, true);
  b->failed = 0;
  if (r) fs_buffer_abort(b);
  else b->nesting--;
  return r;
}

// Drops the open change at whatever depth and returns to what the page manager holds, which
// includes anything fs_buffer_flush_some already stored. Nesting goes straight to 0, so outer
// levels must not call fs_buffer_end afterwards: it would be fatal.
void fs_buffer_abort(fs_buffer_t b) {
  b->failed = 0;
  b->nesting = 0;
  // Clean slots are forgotten too, and held ones lose their hold, so pointers from earlier gets
  // must not be used any more.
  for (fs_buffer_slot &sl : b->slots) {
    sl.state = FS_BUF_CLEAN;
    sl.counted = 0;
    sl.cluster = kUnset;
  }
  for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) b->info[i] = b->pm->ops.get_info(b->pm, i);
  b->info_dirty = 0;
  // Bitmap pages without a dirty mark still match the stored ones, so just the marked ones are
  // read again.
  for (uint32_t pg = 0; pg < b->bitmap_pages; pg++)
    if (b->bitmap_dirty[pg / 32] & (1u << (pg % 32))) read_bitmap_page(b, pg);
  memset(b->bitmap_dirty, 0, sizeof b->bitmap_dirty);
  b->dirty = 0;
}

int fs_buffer_flush_wanted(fs_buffer_t b) {
  // Allowed at the outermost level alone: inside a nested one, the outer operation may be in the
  // middle of its changes.
  if (b->nesting != 1) BUF_FATAL(b->nesting, 0, 4);
  return b->dirty > kFlushWanted;
}

// A write-back that fails leaves the change dirty and dooms it: its end
// drops it.
int fs_buffer_flush_some(fs_buffer_t b) {
  if (b->nesting != 1) BUF_FATAL(b->nesting, 0, 5);
  if (b->failed) return b->failed;
  if (int r = write_back(b, false)) b->failed = r;
  return b->failed;
}

int fs_buffer_alloc(fs_buffer_t b, uint32_t g, uint32_t *out) {
  if (b->nesting == 0) BUF_FATAL(g, 0, 6);
  uint32_t used = is_group(g) ? word(b, FS_INFO_GROUP_USED(g)) : 0;
  // The quota is read raw: an unset word is 0xFFFFFFFF and so acts as no limit. The 64-bit sum
  // keeps used + 1 from wrapping to 0.
  if (is_group(g) && (uint64_t)used + 1 > b->info[FS_INFO_GROUP_QUOTA(g)]) return -EFS_EDQUOT;
  uint32_t charge = charge_of(b, g, used, 1);
  uint32_t committed = word(b, FS_INFO_COMMITTED);
  if (committed + charge >= b->count) return -EFS_ENOSPC;
  uint32_t c;
  // Deferred clusters are reused first; their bits already say in use, so the bitmap stays
  // untouched. Both limits were checked before this and the accounts are written last, so a
  // refusal changes nothing.
  if (!take_deferred(b, &c)) {
    uint32_t words = b->bitmap_pages * (b->csize / 4);
    bool found = false;
    // Starts after the word that served the last allocation and wraps, trying that word itself
    // last. With last_word 3 of 512 words the order is 4 to 511, then 0 to 3. This spreads
    // allocations over the whole bitmap.
    for (uint32_t i = 1; i <= words; i++) {
      uint32_t w = (b->last_word + i) % words;
      if (!b->bitmap[w]) continue;
      uint32_t bit = (uint32_t)__builtin_ctz(b->bitmap[w]);
      c = w * 32 + bit;
      b->bitmap[w] &= ~(1u << bit);
      b->last_word = w;
      bitmap_touch(b, bitmap_page_of(b, c));
      found = true;
      break;
    }
    // With a bitmap page unreadable there may be room the cache cannot see:
    // the allocation fails as the read did.
    bool bad = b->bitmap_bad[0] | b->bitmap_bad[1] | b->bitmap_bad[2] | b->bitmap_bad[3];
    if (!found) return bad ? -EFS_EIO : -EFS_ENOSPC;
  }
  put_info(b, FS_INFO_COMMITTED, committed + charge);
  put_info(b, FS_INFO_USED, word(b, FS_INFO_USED) + charge);
  if (is_group(g)) put_info(b, FS_INFO_GROUP_USED(g), used + 1);
  *out = c;
  return 0;
}

// Holds a page for reading until fs_buffer_release. Readers are not counted: a second get shares
// the hold, and the first release ends it for both.
uint8_t *fs_buffer_get_read(fs_buffer_t b, uint32_t cluster) {
  fs_buffer_slot *sl = lookup(b, cluster, false);
  switch (sl->state) {
  case FS_BUF_WRITE: BUF_FATAL(cluster, sl->state, 7);
  case FS_BUF_CLEAN: sl->state = FS_BUF_READ; break;
  // A separate state keeps in mind that the page has unsaved changes, so that release makes it
  // dirty again and not clean.
  case FS_BUF_DIRTY: sl->state = FS_BUF_READ_DIRTY; break;
  default: break;
  }
  return sl->page;
}

// Holds a page for changing. With fresh it starts as all 0xFF and is not read; otherwise a failed
// read is fatal. The tag is kept, cut to 8 bits, and passed to store_page at write-back.
uint8_t *fs_buffer_get_write(fs_buffer_t b, uint32_t cluster, int fresh, uint32_t tag) {
  fs_buffer_slot *sl = lookup(b, cluster, fresh != 0);
  sl->state = FS_BUF_WRITE;
  sl->tag = (uint8_t)tag;
  return sl->page;
}

void fs_buffer_release(fs_buffer_t b, uint32_t cluster) {
  fs_buffer_slot *sl = find_slot(b, cluster);
  if (!sl || sl->state == FS_BUF_CLEAN) BUF_FATAL(cluster, 0, 9);
  if (sl->state == FS_BUF_READ) {
    sl->state = FS_BUF_CLEAN;
    return;
  }
  // Changed pages need an open operation, since its end is what stores them. This is also why
  // fs_buffer_end drains the list before lowering the nesting.
  if (b->nesting == 0) BUF_FATAL(cluster, sl->state, 9);
  sl->state = FS_BUF_DIRTY;
  // A page written several times before a write-back counts once in b->dirty.
  if (!sl->counted) {
    sl->counted = 1;
    b->dirty++;
  }
}

// Frees one cluster at once. The group must be the one it was charged to; freeing more than a
// group has used is fatal.
void fs_buffer_free(fs_buffer_t b, uint32_t cluster, uint32_t g) {
  uncharge(b, g, 1);
  bitmap_set_free(b, cluster);
}

// Queues a whole tree as one entry. Depth is the number of pointer levels, 0 for a single cluster.
// The accounts get all count clusters back here, though the clusters leave the tree one at a time
// in take_deferred, so count must match what was charged.
void fs_buffer_free_tree(fs_buffer_t b, uint32_t root, uint32_t depth, uint32_t count, uint32_t g) {
  if (depth >= 4) BUF_FATAL(root, depth, 11);
  uncharge(b, g, count);
  uint32_t entry = root | (depth << kDepthShift);
  uint32_t head = b->info[FS_INFO_FREE_LIST];
  if (head != kUnset) {
    const uint32_t *lp = u32s(b->ops->get_read(b, head));
    uint32_t n = lp[1];
    b->ops->release(b, head);
    if (n < kListHeap) {
      uint32_t *w = u32s(b->ops->get_write(b, head, 0, kListTag));
      heap_push(w + 2, w[1], entry);
      b->ops->release(b, head);
      return;
    }
  }
  // A new list page, taken from what is being freed so that freeing never
  // needs an allocation.
  uint32_t page = root;
  bool keep = false;
  if (depth > 0) {
    // The head page is full or there is none. A leaf of the tree becomes the new list page, and
    // the root is then its first entry.
    uint32_t got = detach(b, root, depth);
    if (got != kUnset) {
      page = got;
      keep = true;
    }
  }
  // Fresh, because the cluster's old contents no longer matter. If the root itself became the list
  // page, it has no entry: with a count of 0, take_deferred gives the page out as a free cluster.
  uint32_t *w = u32s(b->ops->get_write(b, page, 1, kListTag));
  w[0] = head;
  w[1] = 0;
  if (keep) heap_push(w + 2, w[1], entry);
  b->ops->release(b, page);
  put_info(b, FS_INFO_FREE_LIST, page);
}

// Sets the free bit without touching the accounts, unlike fs_buffer_free.
void fs_buffer_mark_free(fs_buffer_t b, uint32_t cluster) { bitmap_set_free(b, cluster); }
uint32_t fs_buffer_get_info(fs_buffer_t b, uint32_t i) { return b->info[i]; }
void fs_buffer_set_info(fs_buffer_t b, uint32_t i, uint32_t v) { put_info(b, i, v); }
// b->dirty has a meaning just within an operation, so outside one the answer is 0.
uint32_t fs_buffer_dirty_count(fs_buffer_t b) { return b->nesting ? b->dirty : 0; }
uint32_t fs_buffer_cluster_count(fs_buffer_t b) { return b->info[FS_INFO_CLUSTER_COUNT]; }
uint32_t fs_buffer_committed(fs_buffer_t b) { return word(b, FS_INFO_COMMITTED); }

int fs_buffer_set_reservation(fs_buffer_t b, uint32_t g, uint32_t bytes) {
  if (!is_group(g)) return -EFS_EPERM;
  uint32_t n = clusters_of(b, bytes), o = word(b, FS_INFO_GROUP_RESERVED(g)), u = word(b, FS_INFO_GROUP_USED(g));
  uint32_t c = word(b, FS_INFO_COMMITTED);
  if ((uint64_t)c - o + n > b->count) return -EFS_ENOSPC;
  // A group commits the larger of its usage and its reservation, and the cases below move the
  // committed count by the change in that maximum. Shrinking from 10 to 4 with 6 used gives back
  // 4; growing from 10 to 20 with 12 used adds 8.
  if (n <= o) {
    if (n >= u) c -= o - n;
    else if (u < o) c -= o - u;
  } else {
    if (u < o) c += n - o;
    else if (u < n) c += n - u;
  }
  put_info(b, FS_INFO_GROUP_RESERVED(g), n);
  put_info(b, FS_INFO_COMMITTED, c);
  return 0;
}

// A quota below the present usage is accepted and takes nothing away; further allocations get
// -EFS_EDQUOT until usage drops.
int fs_buffer_set_quota(fs_buffer_t b, uint32_t g, uint32_t bytes) {
  if (!is_group(g)) return -EFS_EPERM;
  put_info(b, FS_INFO_GROUP_QUOTA(g), clusters_of(b, bytes));
  return 0;
}

int fs_buffer_get_group(fs_buffer_t b, uint32_t g, uint32_t *quota, uint32_t *reserved, uint32_t *used) {
  if (!is_group(g)) return -EFS_EPERM;
  uint32_t q = b->info[FS_INFO_GROUP_QUOTA(g)];
  // A quota too large for 32 bits is reported as unlimited. Set with 0xFFFFFFFF bytes at 2048 per
  // cluster, it is stored as 2097152 clusters, which is 4 GiB again and so reads back as
  // 0xFFFFFFFF.
  uint64_t qb = (uint64_t)q << b->csize_shift;
  *quota = q == kUnset || qb > 0xFFFFFFFFu ? kUnset : (uint32_t)qb;
  *reserved = word(b, FS_INFO_GROUP_RESERVED(g)) << b->csize_shift;
  *used = word(b, FS_INFO_GROUP_USED(g)) << b->csize_shift;
  return 0;
}

// Moves n clusters from one group's account to another's; no bitmap bit changes. A number outside
// 1 to 8 stands for no group, and that side has no usage count or quota to check.
int fs_buffer_move_group(fs_buffer_t b, uint32_t from, uint32_t to, uint32_t n) {
  if (from == to || n == 0) return 0;
  uint32_t ut = is_group(to) ? word(b, FS_INFO_GROUP_USED(to)) : 0;
  if (is_group(to) && (uint64_t)ut + n > b->info[FS_INFO_GROUP_QUOTA(to)]) return -EFS_EDQUOT;
  uint32_t uf = is_group(from) ? word(b, FS_INFO_GROUP_USED(from)) : n;
  if (uf < n) BUF_FATAL(from, uf, n);
  // The two charges can differ. Moving 5 out of a group with 10 reserved and 12 used takes off 2,
  // while a target without a reservation adds 5, so 3 more are committed. Nothing is written until
  // the quota and this total have passed.
  uint32_t off = charge_of(b, from, uf - n, n), on = charge_of(b, to, ut, n);
  uint32_t c = word(b, FS_INFO_COMMITTED);
  if ((uint64_t)c - off + on > b->count) return -EFS_ENOSPC;
  if (is_group(from)) put_info(b, FS_INFO_GROUP_USED(from), uf - n);
  if (is_group(to)) put_info(b, FS_INFO_GROUP_USED(to), ut + n);
  put_info(b, FS_INFO_COMMITTED, c - off + on);
  put_info(b, FS_INFO_USED, word(b, FS_INFO_USED) - off + on);
  return 0;
}

// Hands a call on to the page manager, or answers FS_PM_UNSUPPORTED when its table has no such
// entry.
#define PASS(name, slot)                                                                           \
  int name(fs_buffer_t b) { return b->pm->ops.slot ? b->pm->ops.slot(b->pm) : FS_PM_UNSUPPORTED; }
PASS(pass_gc_idle, gc_idle)
PASS(pass_scrub, scrub)
PASS(pass_fixed_answer_13, fixed_answer_13)
PASS(pass_fixed_answer_14, fixed_answer_14)
PASS(pass_fixed_answer_15, fixed_answer_15)
PASS(pass_fixed_answer_18, fixed_answer_18)
PASS(pass_fixed_answer_19, fixed_answer_19)
PASS(pass_erase_resume, erase_resume)
PASS(pass_unsupported_22, unsupported_22)
PASS(pass_unsupported_23, unsupported_23)
PASS(pass_unsupported_24, unsupported_24)
#undef PASS
int pass_fixed_answer_16(fs_buffer_t b, uint32_t *o) {
  return b->pm->ops.fixed_answer_16 ? b->pm->ops.fixed_answer_16(b->pm, o) : FS_PM_UNSUPPORTED;
}
int pass_fixed_answer_17(fs_buffer_t b, uint8_t *o) {
  return b->pm->ops.fixed_answer_17 ? b->pm->ops.fixed_answer_17(b->pm, o) : FS_PM_UNSUPPORTED;
}
int pass_two_value_query(fs_buffer_t b, uint32_t *x, uint32_t *y) {
  return b->pm->ops.two_value_query ? b->pm->ops.two_value_query(b->pm, x, y) : FS_PM_UNSUPPORTED;
}

// The writable table. The list code above also goes through b->ops for its gets and releases.
constexpr fs_buffer_ops kOps = {
    .cluster_size = fs_buffer_cluster_size,
    .begin = fs_buffer_begin,
    .end = fs_buffer_end,
    .abort = fs_buffer_abort,
    .flush_wanted = fs_buffer_flush_wanted,
    .flush_some = fs_buffer_flush_some,
    .alloc = fs_buffer_alloc,
    .get_read = fs_buffer_get_read,
    .get_write = fs_buffer_get_write,
    .release = fs_buffer_release,
    .free = fs_buffer_free,
    .free_tree = fs_buffer_free_tree,
    .mark_free = fs_buffer_mark_free,
    .get_info = fs_buffer_get_info,
    .set_info = fs_buffer_set_info,
    .dirty_count = fs_buffer_dirty_count,
    .cluster_count = fs_buffer_cluster_count,
    .committed = fs_buffer_committed,
    .set_reservation = fs_buffer_set_reservation,
    .set_quota = fs_buffer_set_quota,
    .get_group = fs_buffer_get_group,
    .move_group = fs_buffer_move_group,
    .gc_idle = pass_gc_idle,
    .scrub = pass_scrub,
    .fixed_answer_13 = pass_fixed_answer_13,
    .fixed_answer_14 = pass_fixed_answer_14,
    .fixed_answer_15 = pass_fixed_answer_15,
    .fixed_answer_16 = pass_fixed_answer_16,
    .fixed_answer_17 = pass_fixed_answer_17,
    .fixed_answer_18 = pass_fixed_answer_18,
    .fixed_answer_19 = pass_fixed_answer_19,
    .erase_resume = pass_erase_resume,
    .two_value_query = pass_two_value_query,
    .unsupported_22 = pass_unsupported_22,
    .unsupported_23 = pass_unsupported_23,
    .unsupported_24 = pass_unsupported_24,
};

// The read-only table: nothing reaches the page manager's write side.
void ro_void(fs_buffer_t) {}
int ro_zero(fs_buffer_t) { return 0; }
int ro_alloc(fs_buffer_t, uint32_t, uint32_t *) { return -EFS_ENOSPC; }
uint8_t *ro_get_write(fs_buffer_t, uint32_t cluster, int, uint32_t) { BUF_FATAL(cluster, 0, 8); }
// With no way to obtain a page for writing, a read hold is the one state that can be released
// here.
void ro_release(fs_buffer_t b, uint32_t cluster) {
  fs_buffer_slot *sl = find_slot(b, cluster);
  if (!sl || sl->state != FS_BUF_READ) BUF_FATAL(cluster, 0, 9);
  sl->state = FS_BUF_CLEAN;
}
void ro_free(fs_buffer_t, uint32_t, uint32_t) {}
void ro_free_tree(fs_buffer_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ro_mark_free(fs_buffer_t, uint32_t) {}
void ro_set_info(fs_buffer_t, uint32_t, uint32_t) {}
int ro_group(fs_buffer_t, uint32_t, uint32_t) { return -EFS_EPERM; }
int ro_move(fs_buffer_t, uint32_t, uint32_t, uint32_t) { return -EFS_EPERM; }
int ro_none(fs_buffer_t) { return FS_PM_UNSUPPORTED; }
int ro_none_u32(fs_buffer_t, uint32_t *) { return FS_PM_UNSUPPORTED; }
int ro_none_u8(fs_buffer_t, uint8_t *) { return FS_PM_UNSUPPORTED; }
int ro_none_2(fs_buffer_t, uint32_t *, uint32_t *) { return FS_PM_UNSUPPORTED; }

// Reading and the queries share the functions of the writable table. Since begin does nothing,
// nesting stays 0 and dirty_count answers 0.
constexpr fs_buffer_ops kReadOnlyOps = {
    .cluster_size = fs_buffer_cluster_size,
    .begin = ro_void,
    .end = ro_zero,
    .abort = ro_void,
    .flush_wanted = ro_zero,
    .flush_some = ro_zero,
    .alloc = ro_alloc,
    .get_read = fs_buffer_get_read,
    .get_write = ro_get_write,
    .release = ro_release,
    .free = ro_free,
    .free_tree = ro_free_tree,
    .mark_free = ro_mark_free,
    .get_info = fs_buffer_get_info,
    .set_info = ro_set_info,
    .dirty_count = fs_buffer_dirty_count,
    .cluster_count = fs_buffer_cluster_count,
    .committed = fs_buffer_committed,
    .set_reservation = ro_group,
    .set_quota = ro_group,
    .get_group = fs_buffer_get_group,
    .move_group = ro_move,
    .gc_idle = ro_none,
    .scrub = ro_none,
    .fixed_answer_13 = ro_none,
    .fixed_answer_14 = ro_none,
    .fixed_answer_15 = ro_none,
    .fixed_answer_16 = ro_none_u32,
    .fixed_answer_17 = ro_none_u8,
    .fixed_answer_18 = ro_none,
    .fixed_answer_19 = ro_none,
    .erase_resume = ro_none,
    .two_value_query = ro_none_2,
    .unsupported_22 = ro_none,
    .unsupported_23 = ro_none,
    .unsupported_24 = ro_none,
};

// Callback for the page manager: nonzero while the cluster's bit says in use. Clusters waiting on
// the deferred-free list still count as live until they are drained into the bitmap.
int live_check(void *ctx, uint32_t cluster) {
  fs_buffer_t b = static_cast<fs_buffer_t>(ctx);
  if (cluster >= b->count) BUF_FATAL(cluster, b->count, 12);
  return !bit_free(b, cluster);
}

uint32_t usage_count(void *ctx) {
  fs_buffer_t b = static_cast<fs_buffer_t>(ctx);
  uint32_t n = word(b, FS_INFO_USED);
  for (uint32_t g = 1; g <= FS_BUFFER_GROUPS; g++) n += word(b, FS_INFO_GROUP_USED(g));
  return n;
}

// Every cluster is reported live, whatever the bitmap says.
int ro_live(void *, uint32_t) { return 1; }
uint32_t ro_usage(void *) { return 0; }

void setup(fs_buffer_t b, const fs_buffer_ops *ops, fs_pm_t pm, uint32_t csize, uint8_t *pages, uint32_t *bitmap) {
  // The size must be a power of two from 512 to 65536, because csize_shift replaces multiplication
  // and division by it.
  if (csize < 512 || (csize & (csize - 1)) || csize > 0x10000) BUF_FATAL(csize, 0, 0);
  if (((uintptr_t)pages & 127) || ((uintptr_t)bitmap & 127)) BUF_FATAL((uintptr_t)pages, (uintptr_t)bitmap, 0);
  memset(b, 0, sizeof *b);
  b->ops = ops;
  b->pm = pm;
  b->csize = csize;
  b->csize_shift = (uint32_t)__builtin_ctz(csize);
  b->bitmap = bitmap;
  // pages must hold FS_BUFFER_SLOTS clusters in a row. The slots start clean and empty, so victim
  // can take them at once.
  for (uint32_t i = 0; i < FS_BUFFER_SLOTS; i++)
    b->slots[i] = fs_buffer_slot{pages + i * csize, kUnset, 0, FS_BUF_CLEAN, 0, 0};
  for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) b->info[i] = pm->ops.get_info(pm, i);
}

// Needs the cluster count already set in info. One bitmap page covers 8 * csize clusters, rounded
// up: 20000 clusters of 2048 bytes need 2 pages.
void load_geometry(fs_buffer_t b) {
  b->count = b->info[FS_INFO_CLUSTER_COUNT];
  b->bitmap_pages = (b->count + 8 * b->csize - 1) / (8 * b->csize);
  // The dirty and bad masks have 4 words of 32 bits, hence 128 pages. At the largest cluster size
  // that is 2^26 clusters, which fits the 29 bits of a list entry.
  if (b->bitmap_pages * b->csize > FS_BUFFER_BITMAP_BYTES || b->bitmap_pages > 128)
    BUF_FATAL(b->bitmap_pages, b->count, 0);
}

}  // namespace

extern "C" {

void fs_buffer_init(fs_buffer_t b, fs_pm_t pm, uint32_t csize, uint8_t *pages, uint32_t *bitmap) {
  setup(b, &kOps, pm, csize, pages, bitmap);
  // Groups never set up get no quota limit, no reservation and no usage. On an existing file
  // system these words stay in RAM until the next write-back.
  for (uint32_t g = 1; g <= FS_BUFFER_GROUPS; g++)
    if (b->info[FS_INFO_GROUP_RESERVED(g)] == kUnset) {
      put_info(b, FS_INFO_GROUP_QUOTA(g), kUnset);
      put_info(b, FS_INFO_GROUP_RESERVED(g), 0);
      put_info(b, FS_INFO_GROUP_USED(g), 0);
    }
  if (b->info[FS_INFO_CLUSTER_COUNT] == kUnset) put_info(b, FS_INFO_CLUSTER_COUNT, pm->ops.space_limit(pm));
  load_geometry(b);
  uint32_t bp = b->bitmap_pages;
  // No bitmap yet, so a blank file system is formatted. Cluster 0 and the bitmap pages count as
  // used: 20000 clusters of 2048 bytes start with 3 committed and clusters 3 to 19999 free.
  if (b->info[FS_INFO_BITMAP_START] == kUnset) {
    memset(bitmap, 0, bp * csize);
    for (uint32_t c = bp + 1; c < b->count; c++) bitmap[c / 32] |= 1u << (c % 32);
    put_info(b, FS_INFO_BITMAP_START, 1);
    put_info(b, FS_INFO_COMMITTED, bp + 1);
    put_info(b, FS_INFO_USED, bp + 1);
    pm->ops.begin_transaction(pm);
    for (uint32_t pg = 0; pg < bp; pg++) {
      // Splits a large bitmap over several transactions; 40 pages go out as 17, 17 and 6.
      if (pg && pg % kFormatPagesPerTxn == 0) {
        pm->ops.end_transaction(pm);
        pm->ops.begin_transaction(pm);
      }
      if (int r = pm->ops.store_page(pm, 1 + pg, bitmap_page(b, pg), FS_TAG_BITMAP)) BUF_FATAL(1 + pg, -r, 6);
    }
    // The info words go last: a cut before them leaves the file system blank.
    for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++)
      if (b->info_dirty & (1u << i)) pm->ops.set_info(pm, i, b->info[i]);
    b->info_dirty = 0;
    pm->ops.end_transaction(pm);
  } else {
    for (uint32_t pg = 0; pg < bp; pg++) read_bitmap_page(b, pg);
  }
  // Registered last, because live_check relies on the cluster count and the bitmap being filled
  // in.
  pm->ops.set_live_check(pm, b, live_check);
  pm->ops.set_usage_count(pm, b, usage_count);
}

// Opens without formatting or storing anything. A bad cluster size returns -1 here, where
// fs_buffer_init stops with a fatal error; misaligned buffers are fatal in both.
int fs_buffer_init_readonly(fs_buffer_t b, fs_pm_t pm, uint32_t csize, uint8_t *pages, uint32_t *bitmap) {
  if (csize < 512 || (csize & (csize - 1)) || csize > 0x10000) return -1;
  setup(b, &kReadOnlyOps, pm, csize, pages, bitmap);
  // Set directly and not through put_info, as there is no write-back to carry a dirty word.
  if (b->info[FS_INFO_CLUSTER_COUNT] == kUnset) b->info[FS_INFO_CLUSTER_COUNT] = pm->ops.space_limit(pm);
  load_geometry(b);
  if (b->info[FS_INFO_BITMAP_START] != kUnset)
    for (uint32_t pg = 0; pg < b->bitmap_pages; pg++) read_bitmap_page(b, pg);
  pm->ops.set_live_check(pm, b, ro_live);
  pm->ops.set_usage_count(pm, b, ro_usage);
  return 0;
}

int fs_buffer_is_free(fs_buffer_t b, uint32_t cluster) { return cluster < b->count && bit_free(b, cluster); }

// Brings a cluster into the cache and returns the read's error, so that a following get cannot
// fail on it. The slot stays clean and can be evicted, so the get should come before other
// clusters are looked up. A cluster out of range is still fatal.
int fs_buffer_load(fs_buffer_t b, uint32_t cluster) {
  int err = 0;
  lookup(b, cluster, false, &err);
  return err;
}

}  // extern "C"
