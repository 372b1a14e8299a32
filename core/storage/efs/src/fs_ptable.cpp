// The NAND page table: lookups through the journal and the cached
// page-table pages, the batched write-out of journal entries into fresh
// page-table pages, and the replay of the log into both maps.
#include "fs_ptable.h"

#include <string.h>

#include "efs_types.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_pm_bytes.h"
#include "fs_gc.h"
#include "fs_osal.h"

namespace {

uint32_t le32(const uint8_t *p) { return fs_le32(p); }
void put32(uint8_t *p, uint32_t v) { fs_put_le32(p, v); }

uint32_t shift_of(const fs_ptable *pt, uint32_t k) { return (pt->ptable_depth - 1 - k) * pt->shift; }
uint8_t level_byte(uint32_t table, uint32_t k) { return (uint8_t)(k + table * 64); }
uint32_t entry_id(const fs_ptable *pt, uint32_t i, uint32_t k) { return i & ~((1u << shift_of(pt, k)) - 1); }
uint32_t page_first(const fs_ptable *pt, uint32_t i, uint32_t k) {
  uint32_t s = shift_of(pt, k) + pt->shift;
  return s >= 32 ? 0 : i & ~((1u << s) - 1);
}
uint32_t slot_in_page(const fs_ptable *pt, uint32_t i, uint32_t k) {
  return (i >> shift_of(pt, k)) & (pt->ptable_fanout - 1);
}

uint8_t tag_now(const fs_ptable *pt) { return pt->mounted ? fs_log_tag(pt->log) : pt->replay_tag; }

int cache_find(fs_ptable *pt, uint32_t page) {
  for (uint32_t s = 0; s < FS_PTABLE_CACHE; s++)
    if (pt->cache_page[s] == page) return (int)s;
  return -1;
}

int cache_slot(fs_ptable *pt) {
  for (;;) {
    uint32_t s = pt->next_slot;
    pt->next_slot = (pt->next_slot + 1) % FS_PTABLE_CACHE;
    if ((int)s != pt->pinned && (int)s != pt->building) return (int)s;
  }
}

bool rebuild(fs_ptable *pt, uint32_t page, uint8_t *buf, int slot);

// Reads a page-table page into slot s; one the ECC cannot correct is
// rebuilt from the reverse map where it holds the page's entries.
bool fill(fs_ptable *pt, uint32_t page, int s) {
  int r = fs_device_read_page(pt->dev, page, pt->cache[s], 7, 0);
  return r == 0 || r == FLASH_DEVICE_FAIL_PAGE_ERASED || rebuild(pt, page, pt->cache[s], s);
}

const uint8_t *load(fs_ptable *pt, uint32_t page) {
  int s = cache_find(pt, page);
  if (s >= 0) {
    pt->hits++;
    return pt->cache[s];
  }
  pt->misses++;
  s = cache_slot(pt);
  pt->cache_page[s] = FS_PTABLE_NONE;
  if (!fill(pt, page, s)) {
    if (!pt->read_soft) ERR_FATAL(page, 0, 7);
    // Only a lookup that can fail its caller gets here: it finds nothing
    // beyond the page and learns why from read_failed.
    pt->read_failed = 1;
    memset(pt->cache[s], 0xFF, pt->page_size);
    return pt->cache[s];
  }
  pt->cache_page[s] = page;
  return pt->cache[s];
}

uint32_t lookup(fs_ptable *pt, uint32_t t, uint32_t i, uint32_t k) {
  if (k == 0) {
    uint32_t at = i >> shift_of(pt, 0);
    if (at >= fs_sb_get16(pt->sb, FS_SB_ROOT_USED)) return FS_PTABLE_NONE;
    return fs_super_get_root(pt->sb, t, at);
  }
  uint16_t n = fs_journal_find(&pt->journal, level_byte(t, k), entry_id(pt, i, k));
  if (n) return pt->journal.value[n];
  uint32_t page = lookup(pt, t, i, k - 1);
  if (page == FS_PTABLE_NONE) return FS_PTABLE_NONE;
  return le32(load(pt, page) + 4 * slot_in_page(pt, i, k));
}

void set_entry(fs_ptable *pt, uint32_t t, uint32_t i, uint32_t k, uint32_t v, uint8_t tag) {
  if (k == 0) fs_super_set_root(pt->sb, t, i >> shift_of(pt, 0), v);
  else fs_journal_insert(&pt->journal, level_byte(t, k), entry_id(pt, i, k), v, tag);
}

// The move of a page-table page: old page stale, new page named by its id,
// the parent entry pointing at the new page.
void apply_move(fs_ptable *pt, uint32_t id, uint32_t old_page, uint32_t new_page, uint8_t tag) {
  uint32_t t = (id >> 29) & 1, k = (id >> 26) & 7, first = (id & 0x3FFFFFFu) << 6;
  if (old_page != FS_PTABLE_NONE) set_entry(pt, 1, old_page, pt->ptable_depth - 1, (uint32_t)FS_PAGE_GARBAGE, tag);
  set_entry(pt, 1, new_page, pt->ptable_depth - 1, id, tag);
  set_entry(pt, t, first, k - 1, new_page, tag);
  int s = cache_find(pt, old_page);
  if (s >= 0 && s != pt->pinned) pt->cache_page[s] = FS_PTABLE_NONE;
}

// The entries of page-table page `page` gathered from the reverse map: a
// forward leaf from the data pages naming its clusters, an inner page of
// either table from the page-table pages naming its children. A reverse
// leaf has no other copy here. The lookups made on the way fail softly and
// rebuild nothing themselves, so a page on the path to its own entries
// gives up rather than recursing.
bool rebuild(fs_ptable *pt, uint32_t page, uint8_t *buf, int slot) {
  if (pt->building != -2 || !pt->gc || pt->gc->end <= pt->gc->start) return false;
  uint8_t soft = pt->read_soft, failed = pt->read_failed;
  pt->building = slot;
  pt->read_soft = 1;
  pt->read_failed = 0;
  uint32_t leaf = pt->ptable_depth - 1;
  uint32_t id = lookup(pt, 1, page, leaf);
  bool ok = false;
  uint32_t t = (id >> 29) & 1, k = (id >> 26) & 7, first = (id & 0x3FFFFFFu) << 6;
  if (!pt->read_failed && FS_PTABLE_IS_ID(id) && k >= 1 && k <= leaf && !(t == 1 && k == leaf)) {
    memset(buf, 0xFF, pt->page_size);
    if (k == leaf) {
      for (uint32_t p = 0; p < pt->gc->start && !pt->read_failed; p++) {
        uint32_t v = lookup(pt, 1, p, leaf);
        if (v & 0x80000000u) continue;
        uint32_t c = v & 0xFFFFFFu;
        if (c >= first && c - first < pt->ptable_fanout) put32(buf + 4 * (c - first), p);
      }
    } else {
      for (uint32_t p = pt->gc->start; p < pt->gc->end && !pt->read_failed; p++) {
        uint32_t v = lookup(pt, 1, p, leaf);
        if (!FS_PTABLE_IS_ID(v) || ((v >> 29) & 1) != t || ((v >> 26) & 7) != k + 1) continue;
        uint32_t cf = (v & 0x3FFFFFFu) << 6;
        if (page_first(pt, cf, k) == first) put32(buf + 4 * slot_in_page(pt, cf, k), p);
      }
    }
    ok = !pt->read_failed;
  }
  pt->read_soft = soft;
  pt->read_failed = failed;
  pt->building = -2;
  if (ok) pt->rebuilt++;
  return ok;
}

uint32_t fs_ptable_get_forward(fs_ptable *pt, uint32_t cluster) {
  return lookup(pt, 0, cluster, pt->ptable_depth - 1);
}

int32_t fs_ptable_get_reverse(fs_ptable *pt, uint32_t page, uint32_t *tag) {
  uint32_t v = lookup(pt, 1, page, pt->ptable_depth - 1);
  if (tag) *tag = 0;
  if (v & 0x80000000u) return (int32_t)v;
  if (tag) *tag = (v >> 24) & 63;
  return (int32_t)(v & 0xFFFFFFu);
}

void fs_ptable_set_forward(fs_ptable *pt, uint32_t cluster, uint32_t page) {
  set_entry(pt, 0, cluster, pt->ptable_depth - 1, page, tag_now(pt));
}

void fs_ptable_set_reverse(fs_ptable *pt, uint32_t page, int32_t value, uint32_t tag) {
  uint32_t v = value < 0 ? (uint32_t)value : ((uint32_t)value & 0xFFFFFFu) | (tag & 63) << 24;
  set_entry(pt, 1, page, pt->ptable_depth - 1, v, tag_now(pt));
}

uint32_t fs_ptable_block_erased(fs_ptable *pt, uint32_t block) {
  fs_ptable_forget_block(pt, block);
  fs_ptable_set_reverse(pt, block * pt->pages_per_block, FS_PAGE_FREE, 0);
  return pt->pages_per_block;
}

void nothing(fs_ptable *) {}
void never(fs_ptable *pt) { ERR_FATAL(pt->mounted, 0, 0); }

void fs_ptable_page_taken(fs_ptable *pt, uint32_t page) {
  if ((page + 1) % pt->pages_per_block) fs_ptable_set_reverse(pt, page + 1, FS_PAGE_FREE, 0);
}

void fs_ptable_write_log(fs_ptable *pt) {
  if (pt->mounted) fs_log_write_page(pt->log);
}

// Writes out the journal entries of one page-table page (level k of table
// t covering index i) into a fresh page: 0, or -EFS_EIO when the page (or
// one on the way to it) can neither be read nor rebuilt, or no page-table
// page can be allocated. Its entries then stay in the journal, and the page
// on flash stays what the maps name.
int write_out(fs_ptable *pt, uint32_t t, uint32_t i, uint32_t k) {
  uint32_t first = page_first(pt, i, k);
  uint32_t span = pt->ptable_fanout << shift_of(pt, k);
  uint8_t soft = pt->read_soft, failed = pt->read_failed;
  pt->read_soft = 1;
  pt->read_failed = 0;
  uint32_t old_page = lookup(pt, t, first, k - 1);
  bool lost = pt->read_failed;
  pt->read_soft = soft;
  pt->read_failed = failed;
  if (lost) return -EFS_EIO;
  int s = old_page != FS_PTABLE_NONE ? cache_find(pt, old_page) : -1;
  if (s < 0) {
    s = cache_slot(pt);
    pt->cache_page[s] = FS_PTABLE_NONE;
    pt->pinned = s;
    if (old_page == FS_PTABLE_NONE) memset(pt->cache[s], 0xFF, pt->page_size);
    else if (!fill(pt, old_page, s)) {
      pt->pinned = -1;
      return -EFS_EIO;
    }
  }
  pt->pinned = s;
  uint8_t *buf = pt->cache[s];
  uint8_t lb = level_byte(t, k);
  fs_journal *j = &pt->journal;
  uint32_t id = FS_PTABLE_ID(t, k, first);
  uint32_t new_page;
  // The entries stay in the journal until the page holding them is on
  // flash: the allocation itself looks them up.
  for (uint32_t tries = 0;; tries++) {
    if (tries > pt->gc->end - pt->gc->start) ERR_FATAL(id, tries, 0);
    new_page = fs_pm_gc_alloc(pt->gc);
    if (new_page == FS_PTABLE_NONE) {
      pt->pinned = -1;
      return -EFS_EIO;
    }
    fs_journal_cursor c;
    for (uint16_t n = fs_journal_range(j, &c, lb, first, span); n; n = fs_journal_range_next(j, &c))
      put32(buf + 4 * slot_in_page(pt, j->key[n], k), j->value[n]);
    if (fs_device_write_page(pt->dev, new_page, buf, 7) == 0) break;
    fs_pm_gc_write_failed(pt->gc, new_page);
  }
  fs_journal_cursor c;
  for (uint16_t n = fs_journal_range(j, &c, lb, first, span); n; n = fs_journal_range_next(j, &c))
    fs_journal_delete_current(j, &c);
  pt->pages_written++;
  pt->cache_page[s] = new_page;
  fs_log_reserve_pair(pt->log, FS_LOG_PTABLE_WRITE, FS_LOG_PTABLE_MOVE);
  uint32_t w[2] = {lb, first};
  fs_log_add(pt->log, FS_LOG_PTABLE_WRITE, w);
  apply_move(pt, id, old_page, new_page, tag_now(pt));
  uint32_t m[3] = {id, old_page, new_page};
  fs_log_add(pt->log, FS_LOG_PTABLE_MOVE, m);
  pt->pinned = -1;
  return 0;
}

// Writes out the entries tagged with the oldest written log page and
// releases it: 1, 0 when no page is written, -EFS_EIO when a page-table page
// could not take its entries (the others are written, the log page stays).
int flush_tag(fs_ptable *pt) {
  uint32_t l0 = fs_log_oldest_page(pt->log);
  if (l0 == FS_LOG_NONE) return 0;
  uint8_t tag = (uint8_t)l0;
  fs_journal *j = &pt->journal;
  // The pages that failed: their other entries are passed, not tried again.
  constexpr uint32_t kFailed = 4;
  uint8_t failed_lb[kFailed];
  uint32_t failed_first[kFailed], failures = 0;
  // Deepest levels first, so a parent entry written by a child's move goes
  // out with its own page afterwards.
  // write_out deletes the entries it writes, this one among them: the
  // cursor resumes after its key.
  fs_journal_cursor c;
  for (uint16_t n = fs_journal_first_tagged(j, &c, tag); n; n = fs_journal_next_tagged(j, &c)) {
    uint32_t lb = j->level[n], key = j->key[n];
    uint32_t k = lb & 63, t = lb >> 6;
    if (k == 0 || k > 4 || k >= pt->ptable_depth) ERR_FATAL(lb, key, 0);
    uint32_t first = page_first(pt, key, k);
    bool passed = false;
    for (uint32_t f = 0; f < failures && f < kFailed; f++) passed |= failed_lb[f] == lb && failed_first[f] == first;
    if (passed) continue;
    if (write_out(pt, t, key, k) == 0) continue;
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "page table: page %x of level byte %d cannot be written out", first, lb);
    if (failures < kFailed) {
      failed_lb[failures] = (uint8_t)lb;
      failed_first[failures] = first;
    }
    if (++failures >= kFailed) break;
  }
  if (failures) return -EFS_EIO;
  uint32_t a[1] = {l0};
  fs_log_add(pt->log, FS_LOG_PTABLE_FLUSHED, a);
  if (fs_log_oldest_page(pt->log) == l0) fs_log_release_oldest(pt->log);
  return 1;
}

int fs_ptable_flush(fs_ptable *pt) {
  if (!pt->mounted) return 0;
  fs_pm_gc_run_needed(pt->gc);
  if (fs_log_pages_written(pt->log) < 21 && pt->journal.used * 2 < pt->journal.capacity) return 0;
  return flush_tag(pt);
}

int fs_ptable_scrub_step(fs_ptable *pt) {
  if (!pt->mounted) return 0;
  return fs_pm_gc_pass_step(pt->gc);
}

void fs_ptable_mounted(fs_ptable *pt) {
  pt->mounted = 1;
  fs_pm_gc_mount(pt->gc);
}

void fs_ptable_save_roots(fs_ptable *pt) {
  fs_sb_set(pt->sb, FS_SB_PTABLE_ALLOC, pt->gc->alloc_ptr);
  fs_sb_set(pt->sb, FS_SB_PTABLE_GC_PTR, pt->gc->gc_ptr);
}

}  // namespace

extern "C" {

const fs_ptable_ops fs_pm_ptable_nand = {
    .get_forward = fs_ptable_get_forward,
    .get_reverse = fs_ptable_get_reverse,
    .set_forward = fs_ptable_set_forward,
    .set_reverse = fs_ptable_set_reverse,
    .block_erased = fs_ptable_block_erased,
    .no_effect_5 = nothing,
    .page_taken = fs_ptable_page_taken,
    .write_log = fs_ptable_write_log,
    .flush = fs_ptable_flush,
    .scrub_step = fs_ptable_scrub_step,
    .fatal_10 = never,
    .empty_11 = nullptr,
    .mounted = fs_ptable_mounted,
    .save_roots = fs_ptable_save_roots,
};

void fs_ptable_init(fs_ptable *pt, fs_super *sb, fs_device_t dev, fs_log *log, fs_gc *gc, int fresh) {
  (void)fresh;
  pt->sb = sb;
  pt->dev = dev;
  pt->log = log;
  pt->gc = gc;
  pt->page_size = sb->page_size;
  pt->pages_per_block = sb->pages_per_block;
  pt->ptable_fanout = fs_sb_get16(sb, FS_SB_FANOUT);
  pt->shift = 0;
  while ((1u << pt->shift) < pt->ptable_fanout) pt->shift++;
  pt->ptable_depth = fs_sb_get16(sb, FS_SB_DEPTH);
  if (pt->ptable_fanout != sb->page_size / 4 || pt->ptable_depth < 2 || pt->ptable_depth > 5)
    ERR_FATAL(pt->ptable_fanout, pt->ptable_depth, 0);
  for (uint32_t s = 0; s < FS_PTABLE_CACHE; s++) {
    if (!pt->cache[s]) pt->cache[s] = static_cast<uint8_t *>(fs_malloc_128(sb->page_size));
    pt->cache_page[s] = FS_PTABLE_NONE;
  }
  pt->pinned = -1;
  pt->next_slot = 0;
  pt->hits = pt->misses = 0;
  pt->read_soft = pt->read_failed = 0;
  pt->building = -2;
  pt->rebuilt = 0;
  pt->mounted = 0;
  pt->pages_written = 0;
  fs_journal_init(&pt->journal, sb->page_size == 512 ? 1024u : 2048u);
}

void fs_ptable_forget_block(fs_ptable *pt, uint32_t block) {
  for (uint32_t s = 0; s < FS_PTABLE_CACHE; s++)
    if (pt->cache_page[s] != FS_PTABLE_NONE && pt->cache_page[s] / pt->pages_per_block == block && (int)s != pt->pinned)
      pt->cache_page[s] = FS_PTABLE_NONE;
}

void fs_ptable_moved(fs_ptable *pt, uint32_t id, uint32_t old_page, uint32_t new_page) {
  uint32_t m[3] = {id, old_page, new_page};
  fs_log_reserve(pt->log, FS_LOG_PTABLE_MOVE, 1);
  apply_move(pt, id, old_page, new_page, tag_now(pt));
  fs_log_add(pt->log, FS_LOG_PTABLE_MOVE, m);
}

int fs_ptable_flush_oldest(fs_ptable *pt) { return flush_tag(pt); }

int fs_ptable_rebuild(fs_ptable *pt, uint32_t page, uint8_t *buf) { return rebuild(pt, page, buf, -1) ? 0 : -1; }

void fs_ptable_replay(fs_ptable *pt, uint32_t h, const uint32_t *a, uint32_t log_page) {
  if (pt->mounted) ERR_FATAL(h, 0, 0);
  pt->replay_tag = (uint8_t)log_page;
  uint32_t leaf = pt->ptable_depth - 1;
  switch (h) {
  case FS_LOG_PTABLE_FLUSHED:
    if (fs_log_oldest_page(pt->log) == a[0]) fs_log_release_oldest(pt->log);
    break;
  case FS_LOG_GARBAGE: fs_ptable_set_reverse(pt, a[0], FS_PAGE_GARBAGE, 0); break;
  case FS_LOG_WRITE:
    fs_ptable_set_reverse(pt, a[1], (int32_t)(a[0] & 0xFFFFFFu), (a[0] >> 24) & 63);
    fs_ptable_set_forward(pt, a[0] & 0xFFFFFFu, a[1]);
    break;
  case FS_LOG_WRITE_REPLACE:
  case FS_LOG_GC_MOVE:
    if (a[1] != FS_PTABLE_NONE) fs_ptable_set_reverse(pt, a[1], FS_PAGE_GARBAGE, 0);
    fs_ptable_set_reverse(pt, a[2], (int32_t)(a[0] & 0xFFFFFFu), (a[0] >> 24) & 63);
    fs_ptable_set_forward(pt, a[0] & 0xFFFFFFu, a[2]);
    break;
  case FS_LOG_SET_INFO:
    if (a[0] < 32) fs_sb_set(pt->sb, FS_SB_INFO + 4 * a[0], a[1]);
    break;
  case FS_LOG_PTABLE_WRITE: {
    uint32_t lb = a[0], k = lb & 63, first = a[1];
    if (k == 0 || k >= pt->ptable_depth) ERR_FATAL(lb, first, 0);
    uint32_t span = pt->ptable_fanout << shift_of(pt, k);
    fs_journal_cursor c;
    for (uint16_t n = fs_journal_range(&pt->journal, &c, (uint8_t)lb, first, span); n;
         n = fs_journal_range_next(&pt->journal, &c))
      fs_journal_delete_current(&pt->journal, &c);
    break;
  }
  case FS_LOG_DISCARD:
    set_entry(pt, 0, a[0], leaf, FS_PTABLE_NONE, pt->replay_tag);
    fs_ptable_set_reverse(pt, a[1], FS_PAGE_GARBAGE, 0);
    break;
  case FS_LOG_PTABLE_MOVE: apply_move(pt, a[0], a[1], a[2], pt->replay_tag); break;
  case FS_LOG_TXN_BEGIN:
  case FS_LOG_TXN_END:
  case FS_LOG_ERASE:
  case FS_LOG_BAD_BLOCK:
  case FS_LOG_WRITE_FAIL:
  case FS_LOG_LOG_ALLOC:
  case FS_LOG_PAGE_END_OLD: break;
  default: ERR_FATAL(h, a[0], 0);
  }
  fs_pm_gc_replay(pt->gc, h, a);
}

}  // extern "C"
