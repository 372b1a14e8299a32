/* The page-table region collector: allocation of page-table pages and the
 * block-by-block collection of the region's stale pages. */
#ifndef FS_GC_H
#define FS_GC_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_log.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fs_ptable;

/* Where a collector is in its walk of the block under its pointer. */
enum class fs_gc_phase : uint8_t { scan, move, erase };

struct fs_gc {
  fs_device_t dev;
  struct fs_log *log;
  struct fs_ptable *pt;
  uint32_t start, end, pages_per_block; /* region, in pages */
  uint32_t alloc_ptr, gc_ptr, free_pages;
  fs_gc_phase state;
  uint32_t bad_seen, bad_previous, bad_limit;
  uint32_t moves;
  int pass_running;
  uint32_t pass_block;
  int pass_left; /* the collector left the pass block since the pass began */
  uint8_t *buf;
};

void fs_pm_gc_init(struct fs_gc *gc, struct fs_ptable *pt, fs_device_t dev, struct fs_log *log, uint32_t start,
                   uint32_t end, uint32_t pages_per_block, int fresh, uint8_t *buf);
void fs_pm_gc_mount(struct fs_gc *gc);
/* A page for a page-table page, or 0xFFFFFFFF when the reverse entry of
 * the next one can be neither read nor rebuilt. */
uint32_t fs_pm_gc_alloc(struct fs_gc *gc);
int fs_pm_gc_needed(struct fs_gc *gc);
int fs_pm_gc_run_needed(struct fs_gc *gc);
/* One step: 1 when a page moved or a block was erased, 0 when nothing was
 * to do, -EFS_EIO when a page-table page could neither be read nor rebuilt
 * (its block is left as it is and the next step goes on after it). */
int fs_pm_gc_step(struct fs_gc *gc);
void fs_pm_gc_replay(struct fs_gc *gc, uint32_t header, const uint32_t *args);
void fs_pm_gc_begin(struct fs_gc *gc);
int fs_pm_gc_more(struct fs_gc *gc);
void fs_pm_gc_end(struct fs_gc *gc);
int fs_pm_gc_pass_step(struct fs_gc *gc);
/* A failed program of page: logged, the page and (first page) block bad. */
void fs_pm_gc_write_failed(struct fs_gc *gc, uint32_t page);

#ifdef __cplusplus
}
#endif

#endif
