// The page manager's data-region collector: it passes the blocks in turn,
// moves the live current pages out of those worth reclaiming and erases them
// for the streams; the idle pass and the scrub drive it from the table.
#include "fs_pm_internal.h"

#include "err.h"
#include "f3_msg.h"

namespace fs_pm_impl {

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

// ---- the idle pass and the scrub ------------------------------------------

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

}  // namespace fs_pm_impl
