// What the parts of the page manager share: the short ways into its maps,
// streams and log, and the calls one part makes into another.
#ifndef FS_PM_INTERNAL_H
#define FS_PM_INTERNAL_H

#include "fs_pm_data.h"

namespace fs_pm_impl {

constexpr uint32_t kAhead = 8;
constexpr uint32_t kNone = FS_PM_NONE;

inline fs_pm_data *self(fs_pm_t pm) { return reinterpret_cast<fs_pm_data *>(pm); }
inline uint32_t ppb(const fs_pm_data *pm) { return pm->pages_per_block; }
inline uint32_t block_of(const fs_pm_data *pm, uint32_t page) { return page / pm->pages_per_block; }

inline int32_t rev(fs_pm_data *pm, uint32_t page, uint32_t *tag = nullptr) {
  return pm->ptops->get_reverse(&pm->pt, page, tag);
}
// The reverse-map value of a page, or false when a page-table page on the
// way to it can neither be read nor rebuilt: nothing about the page is known.
inline bool rev_known(fs_pm_data *pm, uint32_t page, int32_t *v, uint32_t *tag = nullptr) {
  uint8_t soft = pm->pt.read_soft, failed = pm->pt.read_failed;
  pm->pt.read_soft = 1;
  pm->pt.read_failed = 0;
  *v = rev(pm, page, tag);
  bool known = !pm->pt.read_failed;
  pm->pt.read_soft = soft;
  pm->pt.read_failed = failed;
  return known;
}
inline void set_rev(fs_pm_data *pm, uint32_t page, int32_t v, uint32_t tag = 0) {
  pm->ptops->set_reverse(&pm->pt, page, v, tag);
}
inline uint32_t fwd(fs_pm_data *pm, uint32_t cluster) { return pm->ptops->get_forward(&pm->pt, cluster); }
inline void set_fwd(fs_pm_data *pm, uint32_t cluster, uint32_t page) { pm->ptops->set_forward(&pm->pt, cluster, page); }

inline void log_rec(fs_pm_data *pm, uint32_t h, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  uint32_t args[3] = {a, b, c};
  fs_log_add(&pm->log, h, args);
}

inline bool in_data(const fs_pm_data *pm, uint32_t page) {
  return page >= pm->region_start && page < pm->region_end;
}

inline void move_past(fs_pm_data *pm, fs_pm_stream *s, uint32_t page) {
  s->last = page;
  s->ptr = (page + 1) % ppb(pm) ? page + 1 : kNone;
}

// The free-block queue, the log writer, programming and the thresholds
// (fs_pm.cpp).
void queue_push(fs_pm_data *pm, uint32_t block_page);
uint32_t queue_pop(fs_pm_data *pm);
bool queued(const fs_pm_data *pm, uint32_t block_page);
bool holds_stream(const fs_pm_data *pm, uint32_t block);
void take_ahead(fs_pm_data *pm, bool *did = nullptr);
void write_super(fs_pm_data *pm, bool update_log_head);
uint32_t log_writer(void *ctx, fs_log *log);
void log_written(void *ctx, fs_log *, uint32_t page);
uint32_t program(fs_pm_data *pm, uint32_t sidx, const void *buf, uint32_t counter, uint32_t retry_counter,
                 uint32_t raw_from = kNone);
void thresholds(fs_pm_data *pm);
extern const fs_pm_ops kOps;

// The data-region collector and the passes the table asks of it
// (fs_pm_collect.cpp).
void collect_run(fs_pm_data *pm, bool collect_now);
int op_gc_idle(fs_pm_t p);
int op_scrub(fs_pm_t p);

// Mount: replay and repair (fs_pm_mount.cpp).
void checkpoint(fs_pm_data *pm);
void repair_if_pending(fs_pm_data *pm);

}  // namespace fs_pm_impl

#endif
