// The BAM driver's records and the core layer beneath it: the only code
// that touches a BAM's registers. The core layer keeps no state and takes
// no lock; callers hold the device or pipe mutex.
#ifndef BAM_INTERNAL_H
#define BAM_INTERNAL_H

#include <stdint.h>

#include "bam.h"
#include "dal.h"
#include "dsr.h"
#include "tx_port.h"
#include "ulog.h"
#include "vekt.h"
#include "vekt_mem.h"

struct bam_pipe;

struct bam_core_info {
  uint32_t num_pipes;
  uint32_t revision;
  uint32_t fields[13];  // the further revision-register fields, kept as read
  uint32_t wide;        // upper-address registers present
};

struct bam_client {
  bam_client *next, *prev;
  struct bam_dev *dev;
  bam_callback_fn func;
  uint32_t data;
  uint32_t mask;
};

struct bam_dev {
  bam_config_type cfg;
  const bam_target_config_type *tgt;
  bam_core_info core;
  uint32_t active;  // bit n: pipe n active; bit 31: BAM-level interrupts wanted
  bool irq_in_use;
  bool irq_registered;
  bam_pipe **pipes;
  vekt_mutex_t mutex;
  bool mapped_here;
  bam_result_type bam_result;
  bam_client *clients;
  dsr_obj *dsr;
  bool deferred;
};

struct bam_slot {
  uint32_t user;
  bam_result_type result;
};

struct bam_pipe {
  bam_dev *dev;
  uint32_t num;
  bool irq_mode;
  bam_pipe_config_type cfg;
  bam_callback_fn func;
  uint32_t data;
  bam_slot *slots;
  int32_t last_written;
  uint32_t write_off, acked_off, accum;
  bool locks;
  vekt_mutex_t mutex, cb_mutex;
  uint32_t desc_va;
  uint32_t zlt_triggers, zlt_met, evt_behind, replications;
  uint32_t last_error;
  uint32_t saved_status, saved_enable;
  bool pending;
  bool replicated;
};

// Logging: level 0 register traces (dropped), 2 information, 3 errors.
void bam_log(uint32_t level, const char *format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0,
             uint32_t e = 0, uint32_t f = 0);

uint32_t bam_ee_index(const bam_target_config_type *tgt);
bool bam_initialised_here(const bam_target_config_type *tgt);
// The virtual address of a BAM this driver has brought up, or 0.
uint32_t bam_mapped_va(uint32_t bam_pa);

// ---- core layer ----
void bamcore_init(uint32_t base, uint32_t irq, uint32_t mask, uint32_t thresh, const bam_target_config_type *tgt);
void bamcore_deinit(uint32_t base);
uint32_t bamcore_check(uint32_t base, bam_core_info *info, uint32_t ee);
bool bamcore_is_enabled(uint32_t base, uint32_t revision, uint32_t ee);
void bamcore_setirqmode(uint32_t base, uint32_t ee, uint32_t enable, uint32_t mask);
uint32_t bamcore_irq_sources(uint32_t base, uint32_t ee, uint32_t mask);
uint32_t bamcore_status(uint32_t base, uint32_t mask);
void bamcore_bus_error(uint32_t base, uint32_t *addr, uint32_t *data, uint32_t *ctrl);
uint32_t bamcore_pipe_init(uint32_t base, uint32_t pipe, const bam_pipe_config_type *cfg, bool irq, uint32_t ee,
                           bool wide);
void bamcore_pipe_deinit(uint32_t base, uint32_t pipe, bool clear_irq, uint32_t ee);
void bamcore_pipe_setirq(uint32_t base, uint32_t pipe, uint32_t ee, bool on, uint32_t options);
uint32_t bamcore_pipe_irq_enable(uint32_t base, uint32_t pipe);
void bamcore_pipe_set_irq_enable(uint32_t base, uint32_t pipe, uint32_t value);
uint32_t bamcore_pipe_status(uint32_t base, uint32_t pipe);
bool bamcore_pipe_in_ee_mask(uint32_t base, uint32_t pipe, uint32_t ee);
void bamcore_set_write_offset(uint32_t base, uint32_t pipe, uint32_t offset, uint32_t bytes);
uint32_t bamcore_write_offset(uint32_t base, uint32_t pipe);
uint32_t bamcore_hw_offset(uint32_t base, uint32_t pipe);
uint32_t bamcore_event_reg_offset(uint32_t pipe);
bool bamcore_desc_fifo_full(uint32_t base, uint32_t pipe);
bool bamcore_pipe_enabled(uint32_t base, uint32_t pipe);
uint32_t bamcore_cons_sideband(uint32_t base, uint32_t pipe);
uint32_t bamcore_halt(uint32_t base, uint32_t pipe);
void bamcore_desc_fifo(uint32_t base, uint32_t pipe, uint32_t *addr, uint32_t *size);
void bamcore_timer_config(uint32_t base, uint32_t pipe, uint32_t mode, uint32_t threshold);
void bamcore_timer_reset(uint32_t base, uint32_t pipe);
uint32_t bamcore_timer_read(uint32_t base, uint32_t pipe);

// ---- descriptor completion, shared with the fuzz entry ----
// Retires completed descriptors of a pipe (the completion routine).
void bam_pipe_complete(bam_pipe *p, bam_result_type *result);
// The pipe interrupt handler.
void bam_pipe_isr(bam_dev *dev, uint32_t pipe);

// For tests: the driver's started flag and state forgotten between boots.
void bam_drv_reset_state();

void bam_bottom_half(bam_dev *dev);

// What the driver's device, pipe and completion files share.
namespace bam_impl {

struct driver_state {
  ULONG run;  // the kernel run the rest belongs to
  bool started;
  vekt_mutex_t mutex;
  DalDeviceHandle *intc;
  DalDeviceHandle *hwio;
  ULogHandle log;
  const bam_target_config_type *targets;
  uint32_t target_count;
  bam_dev **devs;
  uint32_t clients;
};
extern driver_state g;
// A new kernel run starts the driver with no device, client, log or lock of
// the run before: those were in its heap and kernel.
void forget_earlier_run();

// Locks are skipped in interrupt context: there the processor is ours alone
// and the kernel refuses to block.
struct guard {
  vekt_mutex_t *m;
  explicit guard(vekt_mutex_t *mutex, bool use = true) : m(use && !vekt_isr_context() ? mutex : nullptr) {
    if (m) vekt_pimutex_lock(m);
  }
  ~guard() {
    if (m) vekt_pimutex_unlock(m);
  }
  guard(const guard &) = delete;
  guard &operator=(const guard &) = delete;
};

inline uint32_t base_of(const bam_dev *d) { return d->cfg.bam_va; }
inline uint32_t ee_of(const bam_dev *d) { return bam_ee_index(d->tgt); }
inline uint32_t fifo(const bam_pipe *p) { return p->cfg.desc_size; }
inline uint32_t next_of(const bam_pipe *p, uint32_t off) { return off + 8 >= fifo(p) ? 0 : off + 8; }
inline uint32_t prev_of(const bam_pipe *p, uint32_t off) { return off == 0 ? fifo(p) - 8 : off - 8; }
inline uint32_t *desc(const bam_pipe *p, uint32_t off) {
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(p->desc_va + off));
}
inline void barrier() { __sync_synchronize(); }
inline void clean_fifo(const bam_pipe *p) { vekt_mem_cache_clean(p->desc_va, fifo(p), VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA); }
inline void bottom_half_dsr(dsr_obj *, void *context, void *) { bam_bottom_half(static_cast<bam_dev *>(context)); }

uint32_t count_marks(const char *f);
void *zalloc(uint32_t size);
inline bam_pipe *pipe_of(bam_pipe_handle h) { return reinterpret_cast<bam_pipe *>(h); }
inline bam_client *client_of(bam_handle h) { return reinterpret_cast<bam_client *>(h); }
uint32_t count_targets();
void load_targets();
bool map_registers(uint32_t pa, uint32_t *va);
void unmap_registers(uint32_t va);
bool map_ram(uint32_t pa, uint32_t size, uint32_t *va);
void top_half(void *context);
void list_append(bam_dev *d, bam_client *c);
bool list_remove(bam_dev *d, bam_client *c);
uint32_t client_union(const bam_dev *d);
void free_pipe(bam_pipe *p);
uint32_t queue_one(bam_pipe *p, uint32_t buf, uint32_t size, uint32_t flags, uint32_t user);
bool transfer_refused(const bam_pipe *p, bool bulk);
uint32_t peer_va_of(const bam_pipe *p);

}  // namespace bam_impl

#endif
