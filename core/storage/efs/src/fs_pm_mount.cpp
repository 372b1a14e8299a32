// The page manager's mount: the log replayed over the maps with the records
// of unfinished transactions undone, then the streams and free blocks
// repaired before the first change.
#include "fs_pm_internal.h"

#include "err.h"
#include "f3_msg.h"
#include "fs_osal.h"

namespace fs_pm_impl {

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

}  // namespace fs_pm_impl

using namespace fs_pm_impl;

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
