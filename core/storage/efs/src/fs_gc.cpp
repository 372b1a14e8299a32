// The page-table region collector: hands out page-table pages from erased
// blocks and walks the region block by block, moving the live page-table
// pages out of blocks with stale ones and erasing them.
#include "fs_gc.h"

#include "efs_types.h"
#include "err.h"
#include "fs_ptable.h"

namespace {

uint32_t block_of(const fs_gc *gc, uint32_t page) { return page / gc->pages_per_block; }
uint32_t block_start(const fs_gc *gc, uint32_t page) { return page - page % gc->pages_per_block; }
uint32_t next_page(const fs_gc *gc, uint32_t page) { return page + 1 >= gc->end ? gc->start : page + 1; }
uint32_t next_block(const fs_gc *gc, uint32_t page) {
  uint32_t b = block_start(gc, page) + gc->pages_per_block;
  return b >= gc->end ? gc->start : b;
}
bool in_region(const fs_gc *gc, uint32_t page) { return page >= gc->start && page < gc->end; }

int32_t rev(fs_gc *gc, uint32_t page) { return fs_pm_ptable_nand.get_reverse(gc->pt, page, nullptr); }
// The reverse-map value of a page, or false when the page-table page that
// holds it can be neither read nor rebuilt.
bool rev_known(fs_gc *gc, uint32_t page, int32_t *v) {
  fs_ptable *pt = gc->pt;
  uint8_t soft = pt->read_soft, failed = pt->read_failed;
  pt->read_soft = 1;
  pt->read_failed = 0;
  *v = rev(gc, page);
  bool known = !pt->read_failed;
  pt->read_soft = soft;
  pt->read_failed = failed;
  return known;
}
void set_rev(fs_gc *gc, uint32_t page, int32_t v) { fs_pm_ptable_nand.set_reverse(gc->pt, page, v, 0); }

void log1(fs_gc *gc, uint32_t h, uint32_t a) {
  uint32_t args[1] = {a};
  fs_log_add(gc->log, h, args);
}

void count_bad(fs_gc *gc) {
  if (++gc->bad_seen > gc->bad_limit) ERR_FATAL(gc->bad_seen, gc->bad_limit, 1);
}

void skip(fs_gc *gc) {
  gc->gc_ptr = next_block(gc, gc->gc_ptr);
  if (gc->gc_ptr == gc->start) {
    gc->bad_previous = gc->bad_seen;
    gc->bad_seen = 0;
  }
}

void whole_block_bad(fs_gc *gc, uint32_t block) {
  set_rev(gc, block * gc->pages_per_block, FS_PAGE_BAD);
  log1(gc, FS_LOG_BAD_BLOCK, block);
  fs_log_write_page(gc->log);
  fs_device_erase_block(gc->dev, block, 7);
  gc->dev->ops.mark_block_bad(gc->dev, block);
  gc->state = fs_gc_phase::scan;
  count_bad(gc);
  skip(gc);
}

// A block with a page whose reverse entry is lost: nothing in it can be
// told stale, so it is passed as it is and the step fails.
int lost_block(fs_gc *gc) {
  gc->state = fs_gc_phase::scan;
  gc->gc_ptr = block_start(gc, gc->gc_ptr);
  skip(gc);
  return -EFS_EIO;
}

// One page-table page out of the block being collected: 0, or -EFS_EIO
// when it can neither be read nor rebuilt from the reverse map.
int move(fs_gc *gc, uint32_t old_page, uint32_t id) {
  int r = fs_device_read_page(gc->dev, old_page, gc->buf, 6, 0);
  if (r != 0 && r != FLASH_DEVICE_FAIL_PAGE_ERASED && fs_ptable_rebuild(gc->pt, old_page, gc->buf) != 0) return -EFS_EIO;
  uint32_t new_page;
  for (uint32_t tries = 0;; tries++) {
    if (tries > gc->end - gc->start) ERR_FATAL(old_page, tries, 0);
    new_page = fs_pm_gc_alloc(gc);
    if (new_page == FS_PTABLE_NONE) return -EFS_EIO;
    if (fs_device_write_page(gc->dev, new_page, gc->buf, 6) == 0) break;
    fs_pm_gc_write_failed(gc, new_page);
  }
  gc->pt->pages_written++;
  fs_ptable_moved(gc->pt, id, old_page, new_page);
  gc->moves++;
  return 0;
}

}  // namespace

extern "C" {

void fs_pm_gc_init(fs_gc *gc, fs_ptable *pt, fs_device_t dev, fs_log *log, uint32_t start, uint32_t end, uint32_t ppb,
                   int fresh, uint8_t *buf) {
  *gc = fs_gc{};
  gc->pt = pt;
  gc->dev = dev;
  gc->log = log;
  gc->start = start;
  gc->end = end;
  gc->pages_per_block = ppb;
  gc->buf = buf;
  uint32_t blocks = (end - start) / ppb;
  gc->bad_limit = blocks * 4 / 100 > 3 ? blocks * 4 / 100 : 3;
  (void)fresh;
  gc->alloc_ptr = gc->gc_ptr = start;
}

void fs_pm_gc_mount(fs_gc *gc) {
  uint32_t ppb = gc->pages_per_block;
  if (!in_region(gc, gc->alloc_ptr)) gc->alloc_ptr = gc->start;
  if (!in_region(gc, gc->gc_ptr)) gc->gc_ptr = gc->start;
  uint32_t p = gc->alloc_ptr;
  bool found = false;
  for (uint32_t steps = 0; steps <= gc->end - gc->start; steps++) {
    // A block whose reverse entries are lost is not allocated from.
    int32_t v;
    if (!rev_known(gc, p, &v) || (p % ppb == 0 && v != FS_PAGE_FREE)) {
      p = next_block(gc, p);
      continue;
    }
    if (gc->dev->ops.is_page_erased(gc->dev, p) != 1) {
      // A page-table page programmed whose record did not reach the log.
      set_rev(gc, p, FS_PAGE_GARBAGE);
      log1(gc, FS_LOG_GARBAGE, p);
      p = next_page(gc, p);
      continue;
    }
    found = true;
    break;
  }
  gc->free_pages = 0;
  if (found) {
    set_rev(gc, p, FS_PAGE_FREE);
    gc->alloc_ptr = p;
    gc->free_pages = ppb - p % ppb;
    for (uint32_t b = next_block(gc, p); block_of(gc, b) != block_of(gc, gc->gc_ptr) && b != block_start(gc, p);
         b = next_block(gc, b)) {
      int32_t v;
      if (rev_known(gc, b, &v) && v == FS_PAGE_FREE) gc->free_pages += ppb;
    }
  }
  gc->state = gc->gc_ptr % ppb ? fs_gc_phase::move : fs_gc_phase::scan;
}

uint32_t fs_pm_gc_alloc(fs_gc *gc) {
  if (!gc->free_pages) ERR_FATAL(gc->alloc_ptr, 0, 0);
  uint32_t p = gc->alloc_ptr;
  for (uint32_t steps = 0;; steps++) {
    int32_t v;
    // Nothing can be recorded of a page whose reverse entry is lost.
    if (!rev_known(gc, p, &v)) return FS_PTABLE_NONE;
    if (v == FS_PAGE_FREE) break;
    if (steps > gc->end - gc->start) ERR_FATAL(gc->alloc_ptr, gc->free_pages, 0);
    p = p % gc->pages_per_block == 0 ? next_block(gc, p) : next_page(gc, p);
  }
  fs_pm_ptable_nand.page_taken(gc->pt, p);
  gc->alloc_ptr = next_page(gc, p);
  gc->free_pages--;
  return p;
}

void fs_pm_gc_write_failed(fs_gc *gc, uint32_t page) {
  uint32_t ppb = gc->pages_per_block;
  log1(gc, FS_LOG_WRITE_FAIL, page);
  fs_log_write_page(gc->log);
  set_rev(gc, page, FS_PAGE_BAD);
  if (page % ppb == 0) gc->dev->ops.mark_block_bad(gc->dev, block_of(gc, page));
  count_bad(gc);
  uint32_t rest = ppb - 1 - page % ppb;
  if (gc->free_pages < rest) ERR_FATAL(gc->free_pages, rest, page);
  gc->free_pages -= rest;
  gc->alloc_ptr = next_block(gc, page);
}

int fs_pm_gc_needed(fs_gc *gc) {
  uint32_t ppb = gc->pages_per_block, region = gc->end - gc->start;
  if (gc->moves < 5) {
    if (gc->bad_seen > region / (2 * ppb)) ERR_FATAL(gc->bad_seen, region, 0);
    uint32_t want = (region - ppb * gc->bad_previous) / 2;
    if (want > 4 * ppb) want = 4 * ppb;
    return gc->free_pages < want + 3 ? 80 : 0;
  }
  return gc->free_pages <= 2 * ppb ? 80 : 0;
}

int fs_pm_gc_step(fs_gc *gc) {
  uint32_t ppb = gc->pages_per_block;
  uint32_t started = gc->gc_ptr;
  for (uint32_t visits = 0; visits <= 2 * (gc->end - gc->start) / ppb + 2;) {
    uint32_t block = block_of(gc, gc->gc_ptr);
    if (gc->state == fs_gc_phase::scan) {
      if (gc->gc_ptr % ppb) ERR_FATAL(gc->gc_ptr, 0, 0);
      if (visits++ && gc->gc_ptr == started) return 0;
      if (block == block_of(gc, gc->alloc_ptr)) {
        skip(gc);
        continue;
      }
      int32_t first;
      if (!rev_known(gc, gc->gc_ptr, &first)) return lost_block(gc);
      if (first == FS_PAGE_FREE) {
        skip(gc);
      } else if (first == FS_PAGE_BAD) {
        count_bad(gc);
        skip(gc);
      } else if (first == FS_PAGE_UNKNOWN) {
        if (gc->dev->ops.bad_block_check(gc->dev, block) == 0) gc->state = fs_gc_phase::erase;
        else {
          set_rev(gc, gc->gc_ptr, FS_PAGE_BAD);
          skip(gc);
        }
      } else {
        uint32_t reclaim = 0;
        for (uint32_t i = 0; i < ppb; i++) {
          int32_t v;
          if (!rev_known(gc, gc->gc_ptr + i, &v)) return lost_block(gc);
          if (v == FS_PAGE_BAD) break;
          if (v == FS_PAGE_GARBAGE || v == FS_PAGE_SUPER || v == FS_PAGE_LOG || v == FS_PAGE_FREE) reclaim++;
          if (v == FS_PAGE_FREE) break;
        }
        if (reclaim || gc->pass_running) gc->state = fs_gc_phase::move;
        else skip(gc);
      }
      continue;
    }
    if (gc->state == fs_gc_phase::move) {
      uint32_t p = gc->gc_ptr;
      int32_t v;
      if (!rev_known(gc, p, &v)) return lost_block(gc);
      bool moved = false;
      if (FS_PTABLE_IS_ID((uint32_t)v)) {
        if (move(gc, p, (uint32_t)v) != 0) {
          // Its only copy stays where it is, so the block is not erased:
          // the step fails and the collector goes on with the next block.
          gc->state = fs_gc_phase::scan;
          skip(gc);
          return -EFS_EIO;
        }
        moved = true;
      } else if (v == FS_PAGE_BAD) {
        whole_block_bad(gc, block);
        return 1;
      } else if (v == FS_PAGE_FREE) {
        // The rest of the block was never programmed in this life.
        gc->state = fs_gc_phase::erase;
        gc->gc_ptr = block * ppb;
        continue;
      } else if (v != FS_PAGE_GARBAGE && v != FS_PAGE_UNKNOWN) {
        ERR_FATAL(p, (uint32_t)v, 0);
      }
      gc->gc_ptr++;
      if (gc->gc_ptr % ppb == 0) {
        gc->state = fs_gc_phase::erase;
        gc->gc_ptr = block * ppb;
      }
      if (moved) return 1;
      continue;
    }
    // Erase: the moves out of the block are on flash first.
    fs_log_write_page(gc->log);
    gc->gc_ptr = block * ppb;
    if (fs_device_erase_block(gc->dev, block, 7) == 0) {
      log1(gc, FS_LOG_ERASE, block);
      fs_pm_ptable_nand.block_erased(gc->pt, block);
      gc->state = fs_gc_phase::scan;
      gc->free_pages += ppb;
      skip(gc);
      return 1;
    }
    gc->dev->ops.mark_block_bad(gc->dev, block);
    log1(gc, FS_LOG_BAD_BLOCK, block);
    fs_log_write_page(gc->log);
    set_rev(gc, block * ppb, FS_PAGE_BAD);
    gc->state = fs_gc_phase::scan;
    count_bad(gc);
    skip(gc);
  }
  return 0;
}

int fs_pm_gc_run_needed(fs_gc *gc) {
  int did = 0;
  while (fs_pm_gc_needed(gc)) {
    if (fs_pm_gc_step(gc) <= 0) break;
    did = 1;
  }
  return did;
}

void fs_pm_gc_replay(fs_gc *gc, uint32_t h, const uint32_t *a) {
  uint32_t ppb = gc->pages_per_block;
  switch (h) {
  case FS_LOG_ERASE:
    set_rev(gc, a[0] * ppb, FS_PAGE_FREE);
    if (in_region(gc, a[0] * ppb)) {
      gc->gc_ptr = next_block(gc, a[0] * ppb);
      gc->state = fs_gc_phase::scan;
    }
    break;
  case FS_LOG_GARBAGE:
    if (in_region(gc, a[0])) gc->alloc_ptr = next_page(gc, a[0]);
    break;
  case FS_LOG_BAD_BLOCK:
    if (in_region(gc, a[0] * ppb)) set_rev(gc, a[0] * ppb, FS_PAGE_BAD);
    break;
  case FS_LOG_WRITE_FAIL:
    if (in_region(gc, a[0])) set_rev(gc, a[0], FS_PAGE_BAD);
    break;
  case FS_LOG_PTABLE_MOVE:
    if (!in_region(gc, a[2])) ERR_FATAL(a[2], gc->start, gc->end);
    gc->alloc_ptr = next_page(gc, a[2]);
    break;
  default: break;
  }
}

void fs_pm_gc_begin(fs_gc *gc) {
  if (gc->pass_running) ERR_FATAL(gc->pass_block, 0, 0);
  gc->pass_running = 1;
  gc->pass_block = block_of(gc, gc->gc_ptr);
  gc->pass_left = 0;
}

int fs_pm_gc_more(fs_gc *gc) {
  int did = fs_pm_gc_step(gc);
  if (did < 0) return did;
  if (block_of(gc, gc->gc_ptr) != gc->pass_block) gc->pass_left = 1;
  else if (gc->pass_left && gc->state == fs_gc_phase::scan) return 0;
  return did;
}

void fs_pm_gc_end(fs_gc *gc) {
  if (!gc->pass_running) ERR_FATAL(0, 0, 0);
  gc->pass_running = 0;
}

int fs_pm_gc_pass_step(fs_gc *gc) {
  if (!gc->pass_running) {
    fs_pm_gc_begin(gc);
    return 1;
  }
  int did = fs_pm_gc_more(gc);
  if (did < 0) return did;
  if (!did) {
    fs_pm_gc_end(gc);
    return 0;
  }
  return 1;
}

}  // extern "C"
