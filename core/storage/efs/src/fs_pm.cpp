// The page manager: the flat space of clusters over NAND pages. Stores go
// to fresh pages of two write streams, every map change is logged first,
// transactions are all-or-nothing across a power cut, and the mount finds
// the superblock, replays the log and repairs the streams and free blocks.
#include "fs_pm_data.h"

#include <string.h>

#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_osal.h"

namespace {

constexpr uint32_t kAhead = 8;
// Log pages kept for what follows a refused transaction (a checkpoint's
// records, the superblock copies).
constexpr uint32_t kLogMargin = 8;
constexpr uint32_t kNone = FS_PM_NONE;

fs_pm_data *self(fs_pm_t pm) { return reinterpret_cast<fs_pm_data *>(pm); }
uint32_t ppb(const fs_pm_data *pm) { return pm->pages_per_block; }
uint32_t block_of(const fs_pm_data *pm, uint32_t page) { return page / pm->pages_per_block; }

int32_t rev(fs_pm_data *pm, uint32_t page, uint32_t *tag = nullptr) { return pm->ptops->get_reverse(&pm->pt, page, tag); }
// The reverse-map value of a page, or false when a page-table page on the
// way to it can neither be read nor rebuilt: nothing about the page is known.
bool rev_known(fs_pm_data *pm, uint32_t page, int32_t *v, uint32_t *tag = nullptr) {
  uint8_t soft = pm->pt.read_soft, failed = pm->pt.read_failed;
  pm->pt.read_soft = 1;
  pm->pt.read_failed = 0;
  *v = rev(pm, page, tag);
  bool known = !pm->pt.read_failed;
  pm->pt.read_soft = soft;
  pm->pt.read_failed = failed;
  return known;
}
void set_rev(fs_pm_data *pm, uint32_t page, int32_t v, uint32_t tag = 0) { pm->ptops->set_reverse(&pm->pt, page, v, tag); }
uint32_t fwd(fs_pm_data *pm, uint32_t cluster) { return pm->ptops->get_forward(&pm->pt, cluster); }
void set_fwd(fs_pm_data *pm, uint32_t cluster, uint32_t page) { pm->ptops->set_forward(&pm->pt, cluster, page); }

void log_rec(fs_pm_data *pm, uint32_t h, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  uint32_t args[3] = {a, b, c};
  fs_log_add(&pm->log, h, args);
}

bool in_data(const fs_pm_data *pm, uint32_t page) { return page >= pm->region_start && page < pm->region_end; }

void move_past(fs_pm_data *pm, fs_pm_stream *s, uint32_t page) {
  s->last = page;
  s->ptr = (page + 1) % ppb(pm) ? page + 1 : kNone;
}

// ---- free-block queue ----------------------------------------------------

void queue_push(fs_pm_data *pm, uint32_t block_page) {
  if (pm->q_count >= FS_PM_QUEUE) ERR_FATAL(block_page, pm->q_count, 0);
  pm->queue[pm->q_tail] = block_page;
  pm->q_tail = (uint16_t)((pm->q_tail + 1) % FS_PM_QUEUE);
  pm->q_count++;
}

uint32_t queue_pop(fs_pm_data *pm) {
  if (!pm->q_count) return kNone;
  uint32_t p = pm->queue[pm->q_head];
  pm->q_head = (uint16_t)((pm->q_head + 1) % FS_PM_QUEUE);
  pm->q_count--;
  return p;
}

bool queued(const fs_pm_data *pm, uint32_t block_page) {
  for (uint32_t i = 0; i < pm->q_count; i++)
    if (pm->queue[(pm->q_head + i) % FS_PM_QUEUE] == block_page) return true;
  return false;
}

bool holds_stream(const fs_pm_data *pm, uint32_t block) {
  for (const fs_pm_stream &s : pm->stream)
    if (s.ptr != kNone && s.ptr / pm->pages_per_block == block) return true;
  return false;
}

// ---- superblock copies and the log writer ---------------------------------

void recover_log(fs_pm_data *pm, uint32_t failed_page);

void take_ahead(fs_pm_data *pm, bool *did = nullptr) {
  while (fs_log_pages_ahead(&pm->log) < kAhead) {
    uint32_t p = fs_logr_take_page(&pm->log.ring);
    if (did) *did = true;
    if (p % ppb(pm) == 0) {
      // The copy that closes the block being filled goes to the next
      // block's first page, where the mount's walk expects it.
      pm->super_page = p;
      continue;
    }
    fs_log_push_ahead(&pm->log, p);
  }
}

// Pages from a to b forward round the superblock and log region.
uint32_t log_distance(const fs_pm_data *pm, uint32_t a, uint32_t b) {
  uint32_t pages = (pm->log.ring.end - pm->log.ring.first) * ppb(pm);
  return (uint32_t)((((int64_t)b - a) % pages + pages) % pages);
}

void write_super(fs_pm_data *pm, bool update_log_head) {
  if (pm->super_page == kNone) {
    // Written once the next log block's first page is reserved.
    pm->super_wanted = 1;
    return;
  }
  fs_super *sb = &pm->sb;
  // A first copy always names where replay begins.
  if (update_log_head || fs_sb_get(sb, FS_SB_LOG_HEAD) == FS_SB_NONE) {
    uint32_t head = fs_log_oldest_page(&pm->log);
    if (head == FS_LOG_NONE) head = fs_log_current_page(&pm->log);
    if (head != FS_LOG_NONE) fs_sb_set(sb, FS_SB_LOG_HEAD, head);
  }
  fs_sb_set(sb, FS_SB_WRITE_PTR0, pm->stream[0].ptr);
  fs_sb_set(sb, FS_SB_WRITE_PTR1, pm->stream[1].ptr);
  fs_sb_set(sb, FS_SB_GC_PTR, pm->gc_ptr);
  pm->ptops->save_roots(&pm->pt);
  uint32_t page = pm->super_page;
  pm->super_page = kNone;
  if (fs_super_write(sb, page) == 0) {
    pm->super_wanted = 0;
    // Marking a block bad on the device spoils its first two pages, so a
    // block whose log pages replay may still read waits until the head has
    // passed it.
    uint32_t bad = fs_sb_get(sb, FS_SB_LOG_BAD), first = fs_sb_get(sb, FS_SB_LOG_FIRST);
    uint32_t end = fs_sb_get(sb, FS_SB_LOG_END), needed = 0;
    for (uint32_t b = fs_sb_get(sb, FS_SB_LOG_HEAD) / ppb(pm), n = 0; n < end - first; n++) {
      needed |= 1u << (b - first);
      if (b == pm->log.ring.block) break;
      b = b + 1 >= end ? first : b + 1;
    }
    for (uint32_t i = 0; i < end - first; i++)
      if ((bad >> i) & 1 && !((needed >> i) & 1) && pm->dev->ops.bad_block_check(pm->dev, first + i) == 0)
        pm->dev->ops.mark_block_bad(pm->dev, first + i);
    // The scrub's checkpoint: a copy whose head lies past the log page that
    // was current when it began (the page table's write-out is batched, so
    // written pages always remain).
    if (pm->scrub_state == fs_pm_scrub_phase::running && !pm->scrub_super_done &&
        log_distance(pm, pm->scrub_head, fs_sb_get(sb, FS_SB_LOG_HEAD)) >
            log_distance(pm, pm->scrub_head, pm->scrub_log_page))
      pm->scrub_super_done = 1;
    return;
  }
  if (pm->dev->ops.mark_block_bad(pm->dev, page / ppb(pm)) != 0) ERR_FATAL(page, 0, 0);
  recover_log(pm, page);
}

// A log block that failed a program: out of the ring and the pages ahead;
// a superblock copy follows the next good log page.
void recover_log(fs_pm_data *pm, uint32_t failed_page) {
  if (++pm->recovery_depth >= 5) ERR_FATAL(failed_page, pm->recovery_depth, 0);
  uint32_t block = failed_page / ppb(pm);
  fs_logr_mark_bad(&pm->log.ring, block);
  fs_log_drop_block(&pm->log, block);
  if (pm->super_page != kNone && pm->super_page / ppb(pm) == block) pm->super_page = kNone;
  take_ahead(pm);
  pm->super_wanted = 1;
  pm->recovery_depth--;
}

uint32_t log_writer(void *ctx, fs_log *log) {
  fs_pm_data *pm = static_cast<fs_pm_data *>(ctx);
  for (uint32_t attempt = 0;; attempt++) {
    if (attempt >= 5) ERR_FATAL(log->seq, attempt, 0);
    uint32_t page = log->queue[log->current];
    bool resumed = page == log->ring.resume_page;
    log->ring.resume_page = FS_LOG_NONE;
    if (fs_device_write_page(pm->dev, page, log->buf, 2) == 0) return page;
    if (resumed) {
      // The page the mount went on at read as erased but takes no program:
      // one torn by the power cut, not a bad block. The log goes on past it
      // (the next mount's walk passes it) and a copy closing its block
      // follows the next page.
      fs_log_drop_current(log);
      take_ahead(pm);
      if ((page + 1) % ppb(pm) == 0) pm->super_wanted = 1;
      continue;
    }
    recover_log(pm, page);
  }
}

void log_written(void *ctx, fs_log *, uint32_t page) {
  fs_pm_data *pm = static_cast<fs_pm_data *>(ctx);
  if ((page + 1) % ppb(pm) == 0) write_super(pm, true);
  else if (pm->super_wanted) write_super(pm, false);
}

// ---- allocation and programming ------------------------------------------

// The next page of a stream, or kNone when the reverse-map page of every
// block the stream could go on in is lost (it can neither be read nor
// rebuilt): nothing stored there could be recorded. Such a block is left
// with its erased pages, as one that failed a program is.
uint32_t alloc_page(fs_pm_data *pm, uint32_t sidx) {
  fs_pm_stream *s = &pm->stream[sidx];
  for (;;) {
    if (!pm->free_pages) ERR_FATAL(sidx, 0, 0);
    if (s->ptr == kNone) {
      s->ptr = queue_pop(pm);
      if (s->ptr == kNone) ERR_FATAL(sidx, pm->free_pages, 1);
    }
    uint32_t page = s->ptr;
    int32_t v;
    if (!rev_known(pm, page, &v)) {
      uint32_t rest = ppb(pm) - page % ppb(pm);
      pm->free_pages = pm->free_pages > rest ? pm->free_pages - rest : 0;
      s->ptr = queue_pop(pm);
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "page manager: block %d left, its reverse map unreadable", page / ppb(pm));
      if (s->ptr == kNone || !pm->free_pages) return kNone;
      continue;
    }
    if (v != FS_PAGE_FREE) ERR_FATAL(page, (uint32_t)v, sidx);
    s->last = page;
    s->ptr = (page + 1) % ppb(pm) ? page + 1 : queue_pop(pm);
    pm->ptops->page_taken(&pm->pt, page);
    pm->free_pages--;
    return page;
  }
}

// A failed program: the page and (first page) the block are bad, the
// stream leaves the block.
void write_failed(fs_pm_data *pm, uint32_t sidx, uint32_t page) {
  log_rec(pm, FS_LOG_WRITE_FAIL, page);
  fs_log_write_page(&pm->log);
  set_rev(pm, page, FS_PAGE_BAD);
  if (page % ppb(pm) == 0) pm->dev->ops.mark_block_bad(pm->dev, block_of(pm, page));
  fs_pm_stream *s = &pm->stream[sidx];
  if (s->ptr != kNone && block_of(pm, s->ptr) == block_of(pm, page)) {
    uint32_t rest = ppb(pm) - s->ptr % ppb(pm);
    pm->free_pages = pm->free_pages > rest ? pm->free_pages - rest : 0;
    s->ptr = queue_pop(pm);
  }
}

// The page copied raw, ECC bytes and all: a failed program is the
// destination's (-4), anything else a fatal error.
int copy_raw(fs_pm_data *pm, uint32_t from, uint32_t to) {
  int r = pm->dev->ops.copy_page(pm->dev, from, to);
  if (r != 0 && r != FLASH_DEVICE_CP_WRITE_FAIL) ERR_FATAL(from, to, r);
  return r;
}

// With raw_from, the new page is a raw copy of that page instead of buf.
// kNone when no page can be allocated (alloc_page).
uint32_t program(fs_pm_data *pm, uint32_t sidx, const void *buf, uint32_t counter, uint32_t retry_counter,
                 uint32_t raw_from = kNone) {
  for (uint32_t attempt = 0;; attempt++) {
    if (attempt >= 3) ERR_FATAL(sidx, attempt, 0);
    uint32_t page = alloc_page(pm, sidx);
    if (page == kNone) return kNone;
    bool resumed = page == pm->stream[sidx].resume;
    pm->stream[sidx].resume = kNone;
    int w = raw_from == kNone ? fs_device_write_page(pm->dev, page, buf, attempt ? retry_counter : counter)
                              : copy_raw(pm, raw_from, page);
    if (w == 0) return page;
    if (resumed) {
      // Read as erased at mount but takes no program: torn by the power
      // cut, not a bad page. It is passed as garbage.
      log_rec(pm, FS_LOG_GARBAGE, page);
      set_rev(pm, page, FS_PAGE_GARBAGE);
      continue;
    }
    write_failed(pm, sidx, page);
  }
}

// ---- thresholds ------------------------------------------------------------

uint32_t bad_reserve_of(const fs_pm_data *pm, uint32_t pages) {
  uint32_t r = pages * 4 / 100;
  r = (r / ppb(pm) + 1) * ppb(pm);
  return r > 3 * ppb(pm) ? r : 3 * ppb(pm);
}

uint32_t space_limit_of(const fs_pm_data *pm) {
  uint32_t p = pm->region_end - pm->region_start;
  uint32_t minus = 5 * ppb(pm) + bad_reserve_of(pm, p);
  uint32_t lim = p * 243 / 256;
  if (lim <= minus || lim - minus <= p / 2) ERR_FATAL(p, lim, minus);
  return lim - minus;
}

void thresholds(fs_pm_data *pm) {
  uint32_t p = pm->region_end - pm->region_start, b = ppb(pm);
  uint32_t used = space_limit_of(pm);
  uint32_t info7 = pm->info[FS_INFO_CLUSTER_COUNT];
  if (info7 != kNone && info7 && info7 <= p) used = info7;
  uint32_t spare = p - used;
  pm->bad_reserve = bad_reserve_of(pm, p);
  pm->max_bad_blocks = pm->bad_reserve / b;
  uint32_t low = spare > 30 * b ? 4 * b : 3 * b;
  if (low + pm->bad_reserve > spare) ERR_FATAL(low, pm->bad_reserve, spare);
  uint32_t extra = (spare - low - pm->bad_reserve + 1) / 2;
  if (extra > 4 * b) extra = 4 * b;
  uint32_t high = low + extra;
  if (high / b >= 16) ERR_FATAL(high, b, 0);
  pm->reserve_low = (uint16_t)low;
  pm->reserve_high = (uint16_t)high;
}

// ---- data-region collector -------------------------------------------------

int urgency(const fs_pm_data *pm) {
  return pm->free_pages < (pm->gc_moves < 20 ? pm->reserve_high : pm->reserve_low) ? 80 : 0;
}

bool live(fs_pm_data *pm, uint32_t cluster) { return !pm->live_fn || pm->live_fn(pm->live_ctx, cluster) != 0; }

void count_bad(fs_pm_data *pm) {
  if (++pm->bad_seen > pm->max_bad_blocks) ERR_FATAL(pm->bad_seen, pm->max_bad_blocks, 0);
}

void gc_skip(fs_pm_data *pm) {
  pm->blocks_passed++;
  pm->gc_ptr += ppb(pm);
  if (pm->gc_ptr >= pm->region_end) {
    pm->gc_ptr = pm->region_start;
    pm->bad_previous = pm->bad_seen;
    pm->bad_seen = 0;
  }
}

// An erased block for the streams: false when the queue is full (a scrub
// erases more than it holds), and the block waits, mapped free, until the
// collector passes it with room in the queue.
bool give_block(fs_pm_data *pm, uint32_t block_page) {
  if (pm->stream[0].ptr == kNone) pm->stream[0].ptr = block_page;
  else if (pm->stream[1].ptr == kNone) pm->stream[1].ptr = block_page;
  else if (pm->q_count < FS_PM_QUEUE) queue_push(pm, block_page);
  else return false;
  pm->free_pages += ppb(pm);
  return true;
}

// A cluster entry is current only when the forward map agrees: older
// entries of a page reused since are stale.
//
// What the collector knows of a page: its reverse value and whether it
// holds its cluster's current copy; false when a page-table page on the way
// is lost. A block with such a page is passed as it is: nothing in it can
// be told stale, so nothing in it is erased.
bool page_known(fs_pm_data *pm, uint32_t page, int32_t *v, bool *current, uint32_t *tag = nullptr) {
  if (!rev_known(pm, page, v, tag)) return false;
  *current = false;
  if (*v < 0) return true;
  uint8_t soft = pm->pt.read_soft, failed = pm->pt.read_failed;
  pm->pt.read_soft = 1;
  pm->pt.read_failed = 0;
  *current = fwd(pm, (uint32_t)*v) == page;
  bool known = !pm->pt.read_failed;
  pm->pt.read_soft = soft;
  pm->pt.read_failed = failed;
  return known;
}

void pass_lost_block(fs_pm_data *pm, uint32_t block) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "collector: block %d passed, a page-table page of it lost", block);
  pm->gc_state = fs_gc_phase::scan;
  pm->gc_ptr = block * ppb(pm);
  gc_skip(pm);
}

int collect_step(fs_pm_data *pm) {
  uint32_t b = ppb(pm), started = pm->gc_ptr;
  uint32_t blocks = (pm->region_end - pm->region_start) / b;
  for (uint32_t visits = 0; visits <= 2 * blocks + 2;) {
    uint32_t block = block_of(pm, pm->gc_ptr);
    if (pm->gc_state == fs_gc_phase::scan) {
      if (pm->gc_ptr % b) ERR_FATAL(pm->gc_ptr, 0, 0);
      if (visits++ && pm->gc_ptr == started) return 0;
      if (holds_stream(pm, block) || queued(pm, pm->gc_ptr)) {
        gc_skip(pm);
        continue;
      }
      int32_t first;
      bool current;
      if (!page_known(pm, pm->gc_ptr, &first, &current)) {
        pass_lost_block(pm, block);
        continue;
      }
      if (first == FS_PAGE_FREE) {
        give_block(pm, pm->gc_ptr);
        gc_skip(pm);
      } else if (first == FS_PAGE_BAD) {
        count_bad(pm);
        gc_skip(pm);
      } else if (first == FS_PAGE_UNKNOWN) {
        if (pm->dev->ops.bad_block_check(pm->dev, block) == 0) pm->gc_state = fs_gc_phase::erase;
        else {
          set_rev(pm, pm->gc_ptr, FS_PAGE_BAD);
          gc_skip(pm);
        }
      } else {
        uint32_t reclaim = 0;
        bool lost = false;
        for (uint32_t i = 0; i < b; i++) {
          int32_t v;
          if (!page_known(pm, pm->gc_ptr + i, &v, &current)) {
            lost = true;
            break;
          }
          if (v == FS_PAGE_BAD) {
            reclaim++;  // a block gone bad is retired whatever else it holds
            break;
          }
          if (v < 0 || !current || !live(pm, (uint32_t)v)) reclaim++;
          if (v == FS_PAGE_FREE) break;
        }
        if (lost) pass_lost_block(pm, block);
        else if (reclaim || pm->scrub_state == fs_pm_scrub_phase::running) pm->gc_state = fs_gc_phase::move;
        else gc_skip(pm);
      }
      continue;
    }
    if (pm->gc_state == fs_gc_phase::move) {
      uint32_t p = pm->gc_ptr, tag = 0;
      int32_t v;
      bool current;
      if (!page_known(pm, p, &v, &current, &tag)) {
        pass_lost_block(pm, block);
        continue;
      }
      bool moved = false;
      if (v == FS_PAGE_BAD) {
        set_rev(pm, block * b, FS_PAGE_BAD);
        log_rec(pm, FS_LOG_BAD_BLOCK, block);
        fs_log_write_page(&pm->log);
        fs_device_erase_block(pm->dev, block, 1);
        pm->dev->ops.mark_block_bad(pm->dev, block);
        pm->gc_state = fs_gc_phase::scan;
        pm->gc_ptr = block * b;
        count_bad(pm);
        gc_skip(pm);
        return 1;
      }
      if (v == FS_PAGE_FREE) {
        // Nothing was programmed past it in this life of the block.
        pm->gc_state = fs_gc_phase::erase;
        pm->gc_ptr = block * b;
        continue;
      }
      if (v >= 0 && current) {
        uint32_t c = (uint32_t)v;
        if (!live(pm, c)) {
          log_rec(pm, FS_LOG_DISCARD, c, p);
          set_fwd(pm, c, kNone);
          set_rev(pm, p, FS_PAGE_GARBAGE);
        } else {
          // A live page the ECC cannot correct moves as it is, raw: its
          // cluster goes on reading as an I/O error, never as other bytes,
          // and its block can still be reclaimed.
          int rd = fs_device_read_page(pm->dev, p, pm->xfer, 3, 0);
          bool unreadable = rd != 0 && rd != FLASH_DEVICE_FAIL_PAGE_ERASED;
          pm->gc_moves++;
          uint32_t s = tag ? 1 : 0;
          uint32_t np = program(pm, s, pm->xfer, 3, 4, unreadable ? p : kNone);
          if (np == kNone) return 0;  // nowhere to move it: the block waits
          log_rec(pm, FS_LOG_GC_MOVE, c | tag << 24, p, np);
          set_fwd(pm, c, np);
          set_rev(pm, p, FS_PAGE_GARBAGE);
          set_rev(pm, np, (int32_t)c, tag);
          moved = true;
        }
      } else if (v < 0 && v != FS_PAGE_SUPER && v != FS_PAGE_GARBAGE && v != FS_PAGE_LOG && v != FS_PAGE_RESERVED &&
                 v != FS_PAGE_UNKNOWN) {
        ERR_FATAL(p, (uint32_t)v, 0);
      }
      pm->gc_ptr++;
      if (pm->gc_ptr % b == 0) {
        pm->gc_state = fs_gc_phase::erase;
        pm->gc_ptr = block * b;
      }
      if (moved) return 1;
      continue;
    }
    fs_log_write_page(&pm->log);
    pm->gc_ptr = block * b;
    if (fs_device_erase_block(pm->dev, block, 1) == 0) {
      log_rec(pm, FS_LOG_ERASE, block);
      pm->gc_state = fs_gc_phase::scan;
      pm->ptops->block_erased(&pm->pt, block);
      give_block(pm, block * b);
      gc_skip(pm);
      return 1;
    }
    pm->dev->ops.mark_block_bad(pm->dev, block);
    log_rec(pm, FS_LOG_BAD_BLOCK, block);
    fs_log_write_page(&pm->log);
    set_rev(pm, block * b, FS_PAGE_BAD);
    pm->gc_state = fs_gc_phase::scan;
    count_bad(pm);
    gc_skip(pm);
  }
  return 0;
}

void collect_run(fs_pm_data *pm, bool collect_now) {
  for (uint32_t rounds = 0; rounds < 100000; rounds++) {
    bool did = false;
    take_ahead(pm, &did);
    if (collect_now && urgency(pm) && !pm->in_transaction && collect_step(pm)) did = true;
    if (pm->ptops->flush(&pm->pt) > 0) did = true;
    if (!did) return;
  }
}

void close_streams(fs_pm_data *pm) {
  bool padded = false;
  for (fs_pm_stream &s : pm->stream)
    while (s.ptr != kNone && s.ptr % ppb(pm)) {
      uint32_t p = s.ptr;
      pm->ptops->page_taken(&pm->pt, p);
      set_rev(pm, p, FS_PAGE_GARBAGE);
      log_rec(pm, FS_LOG_GARBAGE, p);
      move_past(pm, &s, p);
      if (pm->free_pages) pm->free_pages--;
      padded = true;
    }
  if (padded) fs_log_write_page(&pm->log);
}

// ---- mount: replay and repair ----------------------------------------------

// Which transactions of the replayed log reached their end record.
struct txn_scan {
  fs_pm_data *pm;
  fs_log *log;
  uint32_t count;
  int open;
  uint8_t committed[256];
  uint32_t ordinal; /* during the replay proper */
  int in_txn;
};

void prescan(void *ctx, uint32_t h, const uint32_t *a, uint32_t) {
  txn_scan *t = static_cast<txn_scan *>(ctx);
  if (h == FS_LOG_TXN_BEGIN) {
    if (t->count >= sizeof t->committed) ERR_FATAL(t->count, 0, 0);
    t->committed[t->count++] = 0;
    t->open = 1;
  } else if (h == FS_LOG_TXN_END && t->open) {
    t->committed[t->count - 1] = 1;
    t->open = 0;
  } else if (h == FS_LOG_PTABLE_FLUSHED && fs_log_oldest_page(t->log) == a[0]) {
    fs_log_release_oldest(t->log);
  }
}

void pm_replay(fs_pm_data *pm, uint32_t h, const uint32_t *a) {
  switch (h) {
  case FS_LOG_ERASE:
    if (in_data(pm, a[0] * ppb(pm))) {
      pm->gc_ptr = (a[0] + 1) * ppb(pm);
      if (pm->gc_ptr >= pm->region_end) pm->gc_ptr = pm->region_start;
      pm->gc_state = fs_gc_phase::scan;
    }
    break;
  case FS_LOG_GARBAGE:
    if (!in_data(pm, a[0])) break;
    if (pm->stream[1].ptr == a[0]) move_past(pm, &pm->stream[1], a[0]);
    else if (pm->stream[0].ptr == a[0]) move_past(pm, &pm->stream[0], a[0]);
    break;
  case FS_LOG_BAD_BLOCK:
    if (in_data(pm, a[0] * ppb(pm))) set_rev(pm, a[0] * ppb(pm), FS_PAGE_BAD);
    break;
  case FS_LOG_WRITE_FAIL:
    if (in_data(pm, a[0])) set_rev(pm, a[0], FS_PAGE_BAD);
    break;
  case FS_LOG_LOG_ALLOC:
    if (in_data(pm, a[0])) move_past(pm, &pm->stream[0], a[0]);
    break;
  case FS_LOG_WRITE:
  case FS_LOG_WRITE_REPLACE:
  case FS_LOG_GC_MOVE: {
    uint32_t np = h == FS_LOG_WRITE ? a[1] : a[2];
    if (!in_data(pm, np)) ERR_FATAL(h, np, 0);
    move_past(pm, &pm->stream[(a[0] >> 24) & 63 ? 1 : 0], np);
    break;
  }
  case FS_LOG_TXN_BEGIN:
  case FS_LOG_TXN_END:
  case FS_LOG_PTABLE_FLUSHED:
  case FS_LOG_SET_INFO:
  case FS_LOG_PTABLE_WRITE:
  case FS_LOG_DISCARD:
  case FS_LOG_PTABLE_MOVE:
  case FS_LOG_PAGE_END_OLD: break;
  default: ERR_FATAL(h, a[0], 0);
  }
}

// Records of a transaction that never reached its end are undone: its
// stores leave only stale pages, its info words are not taken.
void replay_record(void *ctx, uint32_t h, const uint32_t *a, uint32_t log_page) {
  txn_scan *t = static_cast<txn_scan *>(ctx);
  fs_pm_data *pm = t->pm;
  if (h == FS_LOG_TXN_BEGIN) {
    t->in_txn = 1;
    t->ordinal++;
  } else if (h == FS_LOG_TXN_END) {
    t->in_txn = 0;
  }
  bool undone = t->in_txn && t->ordinal && !t->committed[t->ordinal - 1];
  if (undone && (h == FS_LOG_WRITE || h == FS_LOG_WRITE_REPLACE || h == FS_LOG_SET_INFO)) {
    pm->dropped_records++;
    if (h == FS_LOG_SET_INFO) return;
    uint32_t g[1] = {h == FS_LOG_WRITE ? a[1] : a[2]};
    fs_ptable_replay(&pm->pt, FS_LOG_GARBAGE, g, log_page);
    pm_replay(pm, FS_LOG_GARBAGE, g);
    return;
  }
  fs_ptable_replay(&pm->pt, h, a, log_page);
  pm_replay(pm, h, a);
}

// Log pages to the end of the current log block, so that the copy closing
// it names a head past everything logged before. Each filler page is
// released as the next is written (after the page-table entries that
// depend on the oldest page are written out): a whole block of them would
// otherwise overrun the queue, and the copy names a head at the block's end,
// so that the pages before it are never replayed again.
void fill_log_block(fs_pm_data *pm, bool collect) {
  uint32_t b = ppb(pm);
  uint32_t start_block = fs_log_current_page(&pm->log) / b;
  while (fs_log_current_page(&pm->log) / b == start_block) {
    if (collect) collect_run(pm, false);
    int flushed = fs_log_pages_written(&pm->log) ? fs_ptable_flush_oldest(&pm->pt) : 0;
    // A page-table page that cannot be written out holds the oldest page:
    // the block is not filled past what the log can keep.
    if (flushed < 0) break;
    if (!flushed) log_rec(pm, FS_LOG_PTABLE_FLUSHED, fs_log_current_page(&pm->log));
    fs_log_write_page(&pm->log);
    take_ahead(pm);
  }
}

// Every map change written out and a superblock copy naming a head past
// the log pages written so far.
void checkpoint(fs_pm_data *pm) {
  uint32_t written = fs_log_pages_written(&pm->log);
  for (uint32_t i = 0; i < written && fs_log_pages_written(&pm->log); i++)
    if (fs_ptable_flush_oldest(&pm->pt) < 0) break;
  fs_log_write_page(&pm->log);
  fill_log_block(pm, false);
}

bool first_pages_erased(fs_pm_data *pm, uint32_t block_page) {
  for (uint32_t i = 0; i < 5 && i < ppb(pm); i++)
    if (pm->dev->ops.is_page_erased(pm->dev, block_page + i) != 1) return false;
  return true;
}

void repair(fs_pm_data *pm) {
  pm->repair_pending = 0;
  uint32_t b = ppb(pm);
  take_ahead(pm);
  uint32_t cur = fs_log_current_page(&pm->log);
  if (fs_log_pages_written(&pm->log) && cur % b == 1 && pm->super_page == cur - 1) write_super(pm, true);
  if (fs_upgrade_pending(&pm->sb, 3)) {
    pm->stream[1].ptr = kNone;
    fs_upgrade_clear(&pm->sb, 3);
  }
  // Free blocks, from the one after the collector round the region: a
  // block mapped free that is not erased after all is erased again.
  pm->q_head = pm->q_tail = pm->q_count = 0;
  uint32_t blocks = (pm->region_end - pm->region_start) / b;
  uint32_t start = block_of(pm, pm->gc_ptr) + 1;
  for (uint32_t i = 0; i < blocks; i++) {
    uint32_t block = pm->region_start / b + (start - pm->region_start / b + i) % blocks;
    uint32_t first = block * b;
    // A block whose reverse page is lost is not handed out: nothing stored
    // in it could be recorded.
    int32_t v;
    if (!rev_known(pm, first, &v) || v != FS_PAGE_FREE || holds_stream(pm, block)) continue;
    if (!first_pages_erased(pm, first) && fs_device_erase_block(pm->dev, block, 4) != 0) {
      pm->dev->ops.mark_block_bad(pm->dev, block);
      log_rec(pm, FS_LOG_BAD_BLOCK, block);
      set_rev(pm, first, FS_PAGE_BAD);
      continue;
    }
    if (pm->q_count < FS_PM_QUEUE) queue_push(pm, first);
  }
  for (fs_pm_stream &s : pm->stream) {
    int32_t v;
    if (s.ptr != kNone && !rev_known(pm, s.ptr, &v)) s.ptr = kNone;
    if (s.ptr == kNone) s.ptr = queue_pop(pm);
    while (s.ptr != kNone && pm->dev->ops.is_page_erased(pm->dev, s.ptr) != 1) {
      // Programmed, but its record never reached the log.
      uint32_t p = s.ptr;
      set_rev(pm, p, FS_PAGE_GARBAGE);
      log_rec(pm, FS_LOG_GARBAGE, p);
      move_past(pm, &s, p);
      if (s.ptr == kNone) s.ptr = queue_pop(pm);
    }
    if (s.ptr != kNone) set_rev(pm, s.ptr, FS_PAGE_FREE);
    s.resume = s.ptr;
  }
  pm->free_pages = pm->q_count * b;
  for (const fs_pm_stream &s : pm->stream)
    if (s.ptr != kNone) pm->free_pages += b - s.ptr % b;
  pm->ptops->mounted(&pm->pt);
  thresholds(pm);
  fs_log_write_page(&pm->log);
  if (pm->mount_report & (FS_PM_MOUNT_TXN_DROPPED | FS_PM_MOUNT_LOG_LOST | FS_PM_MOUNT_LOG_TORN)) {
    // The undone records must never be replayed without their begin, nor
    // the pages after a lost one, nor an unreadable last page that reads
    // again one day, over the maps this mount goes on with: write out every
    // map change the replay made and checkpoint past them.
    checkpoint(pm);
  }
}

void repair_if_pending(fs_pm_data *pm) {
  if (pm->repair_pending) repair(pm);
}

int fail_store(fs_pm_data *pm) {
  pm->txn_failed = 1;
  return -EFS_EIO;
}

// The end of a transaction in which a store failed: no end record, and the
// maps, info words and log as if it had never begun. Its records are left
// out of the log while they are all still on the page being filled; once a
// page of them is on flash, the mount would undo them only while their
// begin record is replayed too, so everything is written out and a
// superblock copy names a head past them, as the mount does after undoing.
void take_back(fs_pm_data *pm) {
  if (pm->undo_count > FS_PM_UNDO) ERR_FATAL(pm->undo_count, FS_PM_UNDO, 3);  // too large to take back
  bool on_flash = pm->log.pages_programmed != pm->txn_log_pages;
  if (!on_flash) pm->log.off = FS_LOG_EMPTY;
  for (uint32_t i = pm->undo_count; i-- > 0;) {
    const fs_pm_undo &u = pm->undo[i];
    set_fwd(pm, u.cluster, u.old_page);
    set_rev(pm, u.new_page, FS_PAGE_GARBAGE);
    if (u.old_marked) set_rev(pm, u.old_page, (int32_t)u.cluster, u.tag);
  }
  for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) pm->info[i] = fs_sb_get(&pm->sb, FS_SB_INFO + 4 * i);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "page manager: transaction of %d stores taken back after a failed store",
           pm->undo_count);
  pm->undo_count = 0;
  pm->txn_failed = 0;
  pm->in_transaction = 0;
  if (on_flash) checkpoint(pm);
}

// ---- the operation table -----------------------------------------------------

int fs_pm_store_page(fs_pm_t p, uint32_t cluster, const void *buf, uint32_t tag) {
  fs_pm_data *pm = self(p);
  if (pm->readonly) return 0;
  if (!pm->in_transaction) ERR_FATAL(cluster, tag, 0);
  if (tag > FS_PM_MAX_TAG || cluster > 0xFFFFFFu) ERR_FATAL(cluster, tag, 1);
  if ((uintptr_t)buf & 127) {
    memcpy(pm->xfer, buf, pm->page_size);
    buf = pm->xfer;
  }
  // A store that failed ends its transaction: what the caller stores after
  // it belongs to a change that is taken back.
  if (pm->txn_failed) return -EFS_EIO;
  // The old page is found before anything changes: a page-table page on the
  // way to it that is lost for good fails the store and leaves the maps.
  pm->pt.read_soft = 1;
  pm->pt.read_failed = 0;
  uint32_t old = fwd(pm, cluster);
  pm->pt.read_soft = 0;
  if (pm->pt.read_failed) return fail_store(pm);
  // An old page whose reverse-map page is lost keeps its entry: the
  // forward map no longer names it, which makes it stale, and no change is
  // made that the lost page would have to take.
  int32_t old_v;
  bool old_known = old != kNone && rev_known(pm, old, &old_v);
  uint32_t np = program(pm, tag ? 1 : 0, buf, 1, 5);
  if (np == kNone) return fail_store(pm);
  if (!old_known) log_rec(pm, FS_LOG_WRITE, cluster | tag << 24, np);
  else log_rec(pm, FS_LOG_WRITE_REPLACE, cluster | tag << 24, old, np);
  set_fwd(pm, cluster, np);
  if (old_known) set_rev(pm, old, FS_PAGE_GARBAGE);
  set_rev(pm, np, (int32_t)cluster, tag);
  if (pm->undo_count < FS_PM_UNDO)
    pm->undo[pm->undo_count] = fs_pm_undo{cluster, old, np, (uint8_t)tag, (uint8_t)(old_known ? 1 : 0)};
  pm->undo_count++;
  pm->user_pages++;
  return 0;
}

int op_read(fs_pm_t p, uint32_t cluster, void *buf) {
  fs_pm_data *pm = self(p);
  // A page-table page on the way to the cluster that cannot be read fails
  // this read as the cluster's own page would; changes through it still stop.
  pm->pt.read_soft = 1;
  pm->pt.read_failed = 0;
  uint32_t page = fwd(pm, cluster);
  pm->pt.read_soft = 0;
  if (pm->pt.read_failed) return -EFS_EIO;
  if (page == kNone) {
    memset(buf, 0xFF, pm->page_size);
    return 0;
  }
  void *to = ((uintptr_t)buf & 127) ? pm->xfer : buf;
  int r = fs_device_read_page(pm->dev, page, to, 1, 0);
  if (r != 0 && r != FLASH_DEVICE_FAIL_PAGE_ERASED) return -EFS_EIO;
  if (to != buf) memcpy(buf, to, pm->page_size);
  return 0;
}

void fs_pm_set_info(fs_pm_t p, uint32_t index, uint32_t value) {
  fs_pm_data *pm = self(p);
  if (index >= FS_PM_INFO_WORDS) ERR_FATAL(index, value, 0);
  if (pm->readonly) return;
  pm->info[index] = value;
  log_rec(pm, FS_LOG_SET_INFO, index, value);
  // Outside a transaction the word is taken at once.
  if (!pm->in_transaction) fs_sb_set(&pm->sb, FS_SB_INFO + 4 * index, value);
}

uint32_t op_get_info(fs_pm_t p, uint32_t index) {
  if (index >= FS_PM_INFO_WORDS) ERR_FATAL(index, 0, 0);
  return self(p)->info[index];
}

int op_begin(fs_pm_t p) {
  fs_pm_data *pm = self(p);
  if (pm->readonly) return 1;
  if (pm->in_transaction) ERR_FATAL(0, 0, 0);
  repair_if_pending(pm);
  pm->gc_moves = 0;
  pm->gc.moves = 0;
  collect_run(pm, true);
  fs_log_write_page(&pm->log);
  // A page-table page that can be neither read nor rebuilt keeps the log
  // pages its changes came from: before the log runs out of them, changes
  // are refused rather than the firmware stopped.
  if (fs_log_pages_written(&pm->log) + kAhead + kLogMargin >= FS_LOG_QUEUE) return -EFS_EIO;
  log_rec(pm, FS_LOG_TXN_BEGIN);
  pm->in_transaction = 1;
  pm->txn_failed = 0;
  pm->undo_count = 0;
  pm->txn_log_pages = pm->log.pages_programmed;
  return 1;
}

void op_end(fs_pm_t p) {
  fs_pm_data *pm = self(p);
  if (pm->readonly) return;
  if (!pm->in_transaction) ERR_FATAL(0, 0, 0);
  if (pm->txn_failed) {
    take_back(pm);
    return;
  }
  log_rec(pm, FS_LOG_TXN_END);
  fs_log_write_page(&pm->log);
  pm->in_transaction = 0;
  for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) fs_sb_set(&pm->sb, FS_SB_INFO + 4 * i, pm->info[i]);
}

uint32_t fs_pm_space_limit(fs_pm_t p) { return space_limit_of(self(p)); }

void op_set_live(fs_pm_t p, void *ctx, fs_pm_live_fn fn) {
  fs_pm_data *pm = self(p);
  if (pm->live_fn) ERR_FATAL(0, 0, 0);
  pm->live_ctx = ctx;
  pm->live_fn = fn;
}

void op_set_usage(fs_pm_t p, void *ctx, fs_pm_usage_fn fn) {
  fs_pm_data *pm = self(p);
  if (pm->usage_fn) ERR_FATAL(0, 0, 0);
  pm->usage_ctx = ctx;
  pm->usage_fn = fn;
}

int op_gc_idle(fs_pm_t p) {
  fs_pm_data *pm = self(p);
  if (!fs_device_is_nand(pm->dev)) return FS_PM_UNSUPPORTED;
  if (pm->readonly || pm->in_transaction) return 0;
  repair_if_pending(pm);
  uint32_t blocks = (pm->region_end - pm->region_start) / ppb(pm);
  if (pm->idle_pass == fs_pm_idle_pass::over) {
    pm->idle_pass = fs_pm_idle_pass::none;
    return 0;
  }
  if (pm->idle_pass == fs_pm_idle_pass::none) {
    close_streams(pm);
    pm->idle_pass = fs_pm_idle_pass::running;
    pm->idle_start = pm->blocks_passed;
  }
  int did = collect_step(pm);
  collect_run(pm, false);
  if (pm->blocks_passed - pm->idle_start >= blocks || !did) pm->idle_pass = fs_pm_idle_pass::over;
  return 1;
}

int op_scrub(fs_pm_t p) {
  fs_pm_data *pm = self(p);
  if (!fs_device_is_nand(pm->dev)) return FS_PM_UNSUPPORTED;
  if (pm->readonly || pm->in_transaction) return 0;
  repair_if_pending(pm);
  if (pm->scrub_state == fs_pm_scrub_phase::idle) {
    pm->scrub_state = fs_pm_scrub_phase::running;
    pm->scrub_head = fs_sb_get(&pm->sb, FS_SB_LOG_HEAD);
    pm->scrub_log_page = fs_log_current_page(&pm->log);
    pm->scrub_calls = 0;
    pm->scrub_start = pm->blocks_passed;
    pm->scrub_back = pm->scrub_ptable_done = pm->scrub_super_done = 0;
    close_streams(pm);
    return 1;
  }
  take_ahead(pm);
  int did = collect_step(pm);
  collect_run(pm, false);
  uint32_t blocks = (pm->region_end - pm->region_start) / ppb(pm);
  if (pm->blocks_passed - pm->scrub_start >= blocks || !did) pm->scrub_back = 1;
  // A page-table page the pass could not move fails this step; the pass
  // goes on past its block.
  int pt_step = pm->scrub_ptable_done ? 0 : pm->ptops->scrub_step(&pm->pt);
  if (!pm->scrub_ptable_done && pt_step == 0) pm->scrub_ptable_done = 1;
  uint32_t committed = pm->info[FS_INFO_COMMITTED] == kNone ? 0 : pm->info[FS_INFO_COMMITTED];
  if (committed <= 2 * ppb(pm)) pm->scrub_super_done = 1;
  if (pm->scrub_back && pm->scrub_ptable_done && !pm->scrub_super_done) {
    // Fill the log block so that a copy with a later head is written.
    log_rec(pm, FS_LOG_PTABLE_FLUSHED, fs_log_current_page(&pm->log));
    fs_log_write_page(&pm->log);
  }
  if (pm->scrub_back && pm->scrub_ptable_done && pm->scrub_super_done) {
    pm->scrub_state = fs_pm_scrub_phase::idle;
    return 0;
  }
  // Both passes and the checkpoint take a step per page of the three regions
  // at most; a scrub that has not ended by twice that ends here rather than
  // program the log region without end.
  uint32_t limit = 2 * (fs_sb_get(&pm->sb, FS_SB_LOG_END) * ppb(pm));
  if (++pm->scrub_calls > limit) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "scrub: ended after %d steps (collector %d, page table %d)", pm->scrub_calls,
             pm->scrub_back, pm->scrub_ptable_done);
    pm->scrub_state = fs_pm_scrub_phase::idle;
    return 0;
  }
  return pt_step < 0 ? pt_step : 1;
}

// The other flash kinds' queries, as this NAND configuration answers them.
int answer_one(fs_pm_t) { return 1; }
int answer_zero(fs_pm_t) { return 0; }
int answer_out_zero(fs_pm_t, uint32_t *out) {
  if (out) *out = 0;
  return 1;
}
int answer_out_one(fs_pm_t, uint8_t *out) {
  if (out) *out = 1;
  return 0;
}
int unsupported(fs_pm_t) { return FS_PM_UNSUPPORTED; }
int erase_resume(fs_pm_t p) { return self(p)->dev->type == FS_DEVICE_TYPE_OTHER_7 ? 0 : FS_PM_UNSUPPORTED; }
int two_value_query(fs_pm_t, uint32_t *a, uint32_t *b) {
  if (!a) ERR_FATAL(0, 0, 0);
  *a = 0;
  if (b) *b = 0;
  return -EFS_ENOCARD;
}

const fs_pm_ops kOps = {
    .store_page = fs_pm_store_page,
    .read_page = op_read,
    .set_info = fs_pm_set_info,
    .get_info = op_get_info,
    .begin_transaction = op_begin,
    .end_transaction = op_end,
    .space_limit = fs_pm_space_limit,
    .set_live_check = op_set_live,
    .set_usage_count = op_set_usage,
    .gc_idle = op_gc_idle,
    .scrub = op_scrub,
    .empty_11 = nullptr,
    .empty_12 = nullptr,
    .fixed_answer_13 = answer_one,
    .fixed_answer_14 = answer_zero,
    .fixed_answer_15 = answer_zero,
    .fixed_answer_16 = answer_out_zero,
    .fixed_answer_17 = answer_out_one,
    .fixed_answer_18 = unsupported,
    .fixed_answer_19 = unsupported,
    .erase_resume = erase_resume,
    .two_value_query = two_value_query,
    .unsupported_22 = unsupported,
    .unsupported_23 = unsupported,
    .unsupported_24 = unsupported,
};

int mount(fs_pm_data *pm, fs_device_t dev, bool readonly) {
  *pm = fs_pm_data{};
  pm->pm.ops = kOps;
  pm->dev = dev;
  pm->readonly = readonly ? 1 : 0;
  pm->ptops = &fs_pm_ptable_nand;
  pm->super_page = kNone;
  pm->stream[0].resume = pm->stream[1].resume = kNone;
  pm->page_size = dev->ops.page_size(dev);
  pm->pages_per_block = dev->ops.pages_per_block(dev);
  pm->xfer = static_cast<uint8_t *>(fs_malloc_128(pm->page_size));
  if ((uintptr_t)pm->xfer & 127) ERR_FATAL((uintptr_t)pm->xfer, 0, 0);
  pm->log.readonly = pm->readonly;
  fs_log_init(&pm->log, pm->page_size, log_writer, log_written, pm);
  int fresh = 0;
  if (readonly) {
    int missing = 0;
    if (!fs_device_is_nand(dev) || fs_super_check(&pm->sb, dev, &missing) != 0) return -1;
  } else {
    if (!fs_device_is_nand(dev)) return -1;
    if (fs_super_mount(&pm->sb, dev, &fresh) != 0) return -1;
  }
  fs_super *sb = &pm->sb;
  if (sb->rejected_newer || sb->unreadable) pm->mount_report |= FS_PM_MOUNT_OLDER_COPY;
  if (fresh) pm->mount_report |= FS_PM_MOUNT_FRESH;
  if (sb->format_refused) pm->mount_report |= FS_PM_MOUNT_FORMAT_REFUSED;
  uint32_t b = pm->pages_per_block;
  pm->region_start = 0;
  pm->region_end = fs_sb_get(sb, FS_SB_DATA_BLOCKS) * b;
  uint8_t *ptbuf = static_cast<uint8_t *>(fs_malloc_128(pm->page_size));
  fs_ptable_init(&pm->pt, sb, dev, &pm->log, &pm->gc, fresh);
  fs_pm_gc_init(&pm->gc, &pm->pt, dev, &pm->log, pm->region_end, fs_sb_get(sb, FS_SB_PTABLE_END) * b, b, fresh, ptbuf);
  pm->log.ring.pages_per_block = b;
  fs_logr_init(&pm->log.ring, sb, fresh);
  for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) pm->info[i] = fs_sb_get(sb, FS_SB_INFO + 4 * i);
  if (!fresh) {
    pm->gc_ptr = fs_sb_get(sb, FS_SB_GC_PTR);
    if (!in_data(pm, pm->gc_ptr)) pm->gc_ptr = pm->region_start;
    pm->gc_ptr -= pm->gc_ptr % b;
    pm->stream[0].ptr = fs_sb_get(sb, FS_SB_WRITE_PTR0);
    pm->stream[1].ptr = fs_sb_get(sb, FS_SB_WRITE_PTR1);
    pm->gc.alloc_ptr = fs_sb_get(sb, FS_SB_PTABLE_ALLOC);
    pm->gc.gc_ptr = fs_sb_get(sb, FS_SB_PTABLE_GC_PTR);
    txn_scan scan{};
    fs_log scratch = pm->log;
    scan.pm = pm;
    scan.log = &scratch;
    fs_logr_replay(&pm->log.ring, &scratch, prescan, &scan, ptbuf);
    scan.log = &pm->log;
    fs_logr_replay(&pm->log.ring, &pm->log, replay_record, &scan, ptbuf);
    pm->replayed_pages = pm->log.pages_replayed;
    // The log pages of an older format have been read: nothing else ever
    // asks for them, and a step left pending keeps the older version, which
    // sets every step again at the next mount.
    fs_upgrade_clear(sb, 1);
    if (pm->log.replay_stop != FS_LOG_NONE) {
      // Never a fatal stop: that would leave the device unreachable at every
      // boot. The changes logged from that page on are not mounted.
      pm->mount_report |= FS_PM_MOUNT_LOG_LOST;
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "log: page %d lost, replay ended there after %d pages",
               pm->log.replay_stop, pm->replayed_pages);
    }
    if (pm->log.replay_torn != FS_LOG_NONE) {
      pm->mount_report |= FS_PM_MOUNT_LOG_TORN;
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "log: last pages from %d unreadable (torn or damaged): not replayed",
               pm->log.replay_torn);
    }
    if (pm->dropped_records) {
      pm->mount_report |= FS_PM_MOUNT_TXN_DROPPED;
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "page manager: %d records of an unfinished transaction undone",
               pm->dropped_records);
    }
    for (uint32_t i = 0; i < FS_PM_INFO_WORDS; i++) pm->info[i] = fs_sb_get(sb, FS_SB_INFO + 4 * i);
    pm->repair_pending = readonly ? 0 : 1;
    if (readonly) pm->pt.mounted = 1;  // lookups only: nothing flushes
    return 0;
  }
  pm->stream[0].ptr = pm->stream[1].ptr = kNone;
  pm->gc_ptr = pm->region_start;
  pm->free_pages = 0;
  pm->pt.mounted = 1;
  thresholds(pm);
  collect_run(pm, true);
  fs_log_write_page(&pm->log);
  fill_log_block(pm, true);
  return 0;
}

}  // namespace

extern "C" {

int fs_pm_init(fs_pm_data *pm, fs_device_t dev) {
  if (!pm || !dev) ERR_FATAL(0, 0, 0);
  return mount(pm, dev, false);
}

int fs_pm_init_readonly(fs_pm_data *pm, fs_device_t dev) {
  if (!pm || !dev) ERR_FATAL(0, 0, 0);
  return mount(pm, dev, true);
}

}  // extern "C"
