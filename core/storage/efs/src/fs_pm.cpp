// The page manager: the flat space of clusters over NAND pages. Stores go
// to fresh pages of two write streams, every map change is logged first,
// transactions are all-or-nothing across a power cut, and the mount finds
// the superblock, replays the log and repairs the streams and free blocks.
// The data-region collector is in fs_pm_collect.cpp, the mount's replay and
// repair in fs_pm_mount.cpp.
#include "fs_pm_internal.h"

#include <string.h>

#include "efs.h"
#include "err.h"
#include "f3_msg.h"

namespace fs_pm_impl {

// Log pages kept for what follows a refused transaction (a checkpoint's
// records, the superblock copies).
constexpr uint32_t kLogMargin = 8;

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

void take_ahead(fs_pm_data *pm, bool *did) {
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
                 uint32_t raw_from) {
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

// ---- a failed transaction ------------------------------------------------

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

}  // namespace fs_pm_impl
