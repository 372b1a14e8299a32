// The BAM driver: attach and share BAM devices, open pipes with their
// descriptor rings, queue descriptors, retire completions by interrupt or
// poll, and the pipe calls for BAM-to-BAM and other-processor pipes.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bam_internal.h"
#include "board.h"
#include "dal.h"
#include "dalprop.h"
#include "hwio.h"
#include "intctl.h"
#include "memheap.h"
#include "timetick.h"
#include "ulog.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kMaxTargets = 255;
constexpr uint32_t kClockDevice = 0x2000145;

struct driver_state {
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
driver_state g;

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

uint32_t count_marks(const char *f) {
  uint32_t n = 0;
  for (; *f; f++) {
    if (*f != '%') continue;
    if (f[1] == '%') f++;
    else n++;
  }
  return n;
}

void *zalloc(uint32_t size) {
  void *p = sys_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

uint32_t base_of(const bam_dev *d) { return d->cfg.bam_va; }
uint32_t ee_of(const bam_dev *d) { return bam_ee_index(d->tgt); }
uint32_t fifo(const bam_pipe *p) { return p->cfg.desc_size; }
uint32_t next_of(const bam_pipe *p, uint32_t off) { return off + 8 >= fifo(p) ? 0 : off + 8; }
uint32_t prev_of(const bam_pipe *p, uint32_t off) { return off == 0 ? fifo(p) - 8 : off - 8; }
uint32_t *desc(const bam_pipe *p, uint32_t off) {
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(p->desc_va + off));
}
void barrier() { __sync_synchronize(); }
void clean_fifo(const bam_pipe *p) { vekt_mem_cache_clean(p->desc_va, fifo(p), VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA); }

bam_pipe *pipe_of(bam_pipe_handle h) { return reinterpret_cast<bam_pipe *>(h); }
bam_client *client_of(bam_handle h) { return reinterpret_cast<bam_client *>(h); }

uint32_t count_targets() {
  if (!g.targets) return 0;
  for (uint32_t i = 0; i < kMaxTargets; i++)
    if (g.targets[i].bam_pa == 0) return i;
  return 0;
}

void load_targets() {
  DalPropHandle h;
  DalPropValue v;
  if (DalProp_GetHandleByName("/core/hwengines/bam", &h) == 0 && DalProp_GetValue(&h, "bam_tgt_config", 0, &v) == 0)
    g.targets = reinterpret_cast<const bam_target_config_type *>(static_cast<uintptr_t>(v.value));
  g.target_count = count_targets();
}

// Register blocks are found among the register mappings the mapping device
// knows; none is made here.
bool map_registers(uint32_t pa, uint32_t *va) {
  if (!g.hwio) return false;
  return HWIO_MapRegionByAddress(g.hwio, pa, va) == 0 && *va != 0;
}

void unmap_registers(uint32_t va) {
  if (g.hwio) HWIO_UnmapRegion(g.hwio, va);
}

// RAM is mapped at its physical addresses on this board, so a ring in RAM
// needs no region of its own; one outside RAM cannot be used.
bool map_ram(uint32_t pa, uint32_t size, uint32_t *va) {
  if (!board_phys_to_host(pa, size ? size : 1)) return false;
  *va = pa;
  return true;
}

void top_half(void *context);

}  // namespace

void bam_bottom_half(bam_dev *dev);

namespace {
void bottom_half_dsr(dsr_obj *, void *context, void *) { bam_bottom_half(static_cast<bam_dev *>(context)); }
}  // namespace

// ---- shared helpers ------------------------------------------------------

void bam_log(uint32_t level, const char *format, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
             uint32_t f) {
  if (level < 2) return;
  if (!g.log) {
    printf(format, a, b, c, d, e, f);
    return;
  }
  ULogFront_Printf(g.log, count_marks(format), format, a, b, c, d, e, f);
}

uint32_t bam_ee_index(const bam_target_config_type *tgt) {
  uint32_t ee = tgt->ee & 0xFF;
  return ee == 0xFF ? 0 : ee;
}

bool bam_initialised_here(const bam_target_config_type *tgt) {
  if (tgt->options & (BAM_TGT_CFG_NO_INIT | BAM_TGT_CFG_NOCHECK)) return false;
  return tgt->ee == 0 || tgt->ctrl != 0 || (tgt->options & BAM_TGT_CFG_INIT_NONZERO_EE);
}

extern "C" const bam_target_config_type *bam_tgt_getcfg(uint32_t pa) {
  if (!g.targets) return nullptr;
  for (uint32_t i = 0; i < kMaxTargets && g.targets[i].bam_pa; i++)
    if (g.targets[i].bam_pa == pa) return &g.targets[i];
  return nullptr;
}

// ---- driver --------------------------------------------------------------

extern "C" uint32_t bam_drv_init(void) {
  if (g.started) return BAM_SUCCESS;
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_INTERRUPTCONTROLLER, INTCTL_INTERFACE_VERSION, &g.intc) != 0)
    g.intc = nullptr;
  DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio);
  // Nothing the BAM does here needs a clock vote; the attach only reports
  // a missing clock driver.
  DalDeviceHandle *clk = nullptr;
  if (DalDev_AttachById(kClockDevice, &clk) == 0 && clk) DalDev_Detach(clk);
  load_targets();
  if (ULogFront_CreateLog(&g.log, "BAM", 4096, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED, ULOG_LOCK_INT) == ULOG_SUCCESS && g.log)
    ULogCore_SetHeader(g.log, "Content-Type: text/tagged-log-1.0;");
  if (!clk) bam_log(3, "bam_drv_init: clock device 0x%x not attached\n", kClockDevice);
  vekt_pimutex_init(&g.mutex);
  g.started = true;
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_drv_deinit(void) {
  if (!g.started) return BAM_SUCCESS;
  vekt_pimutex_destroy(&g.mutex);
  if (g.intc) DalDev_Detach(g.intc);
  if (g.hwio) DalDev_Detach(g.hwio);
  g.intc = g.hwio = nullptr;
  g.log = nullptr;
  g.started = false;
  return BAM_SUCCESS;
}

extern "C" void bam_drv(void) { bam_drv_init(); }

void bam_drv_reset_state() { g = driver_state{}; }

namespace {

void list_append(bam_dev *d, bam_client *c) {
  c->next = nullptr;
  c->prev = nullptr;
  if (!d->clients) {
    d->clients = c;
    return;
  }
  bam_client *t = d->clients;
  while (t->next) t = t->next;
  t->next = c;
  c->prev = t;
}

bool list_remove(bam_dev *d, bam_client *c) {
  if (c->prev ? c->prev->next != c : d->clients != c) return false;
  if (c->next && c->next->prev != c) return false;
  if (c->prev) c->prev->next = c->next;
  else d->clients = c->next;
  if (c->next) c->next->prev = c->prev;
  return true;
}

uint32_t client_union(const bam_dev *d) {
  uint32_t m = 0;
  for (const bam_client *c = d->clients; c; c = c->next) m |= c->mask;
  return m;
}

}  // namespace

extern "C" bam_handle bam_init(bam_config_type *cfg, const bam_callback_type *cb) {
  if (!g.started) {
    bam_log(3, "bam_init:bam_drv_init is not called\n");
    return 0;
  }
  if (!cfg) return 0;
  if (!g.target_count) load_targets();
  const bam_target_config_type *tgt = bam_tgt_getcfg(cfg->bam_pa);
  if (!tgt) {
    bam_log(3, "bam_init:BAM 0x%x Does not exist in target config, tgt_cfg:0x%x\n", cfg->bam_pa,
            (uint32_t)(uintptr_t)g.targets);
    return 0;
  }
  bool mapped = false;
  if (!cfg->bam_va) {
    if (!map_registers(cfg->bam_pa, &cfg->bam_va)) {
      bam_log(3, "bam_init:BAM 0x%x PA to VA mapping failed\n", cfg->bam_pa);
      return 0;
    }
    mapped = true;
  }
  bool took_irq = false;
  bam_client *client = nullptr;
  bam_dev *dev = nullptr;
  {
    guard lock(&g.mutex);
    if (!g.devs) {
      g.devs = static_cast<bam_dev **>(zalloc(4 * g.target_count));
      if (!g.devs) {
        bam_log(3, "bam_init:BAM 0x%x Buffer allocation failed for BAM device pool size:%d bytes\n", cfg->bam_pa,
                4 * g.target_count);
        if (mapped) unmap_registers(cfg->bam_va);
        return 0;
      }
    }
    int slot = -1;
    for (uint32_t i = 0; i < g.target_count; i++) {
      if (g.devs[i] && g.devs[i]->cfg.bam_pa == cfg->bam_pa) {
        bam_dev *d = g.devs[i];
        if (d->cfg.bam_irq != cfg->bam_irq || d->cfg.sum_thresh != cfg->sum_thresh ||
            d->cfg.reserved[0] != cfg->reserved[0] || !(tgt->options & BAM_TGT_CFG_SHARABLE)) {
          bam_log(2, "bam_init:BAM 0x%x: Client config doesn't match for shared device\n", cfg->bam_pa);
          if (mapped) unmap_registers(cfg->bam_va);
          return 0;
        }
        dev = d;
        break;
      }
      if (!g.devs[i] && slot < 0) slot = (int)i;
    }
    if (!dev && slot < 0) {
      bam_log(3, "bam_init:BAM 0x%x: Couldn't find a free slot or BAMs array possibly corrupted\n", cfg->bam_pa);
      if (mapped) unmap_registers(cfg->bam_va);
      return 0;
    }
    client = static_cast<bam_client *>(zalloc(sizeof(bam_client)));
    if (!client) {
      bam_log(3, "bam_init:BAM 0x%x: Unable to allocate client context\n", cfg->bam_pa);
      if (mapped) unmap_registers(cfg->bam_va);
      return 0;
    }
    client->mask = cfg->bam_irq_mask;
    if (cb) {
      client->func = cb->func;
      client->data = cb->data;
    }
    if (!dev) {
      dev = static_cast<bam_dev *>(zalloc(sizeof(bam_dev)));
      if (!dev) {
        bam_log(3, "bam_init:BAM 0x%x: Allocating memory for bam_dev failed size:%d bytes\n", cfg->bam_pa,
                sizeof(bam_dev));
        sys_free(client);
        if (mapped) unmap_registers(cfg->bam_va);
        return 0;
      }
      vekt_pimutex_init(&dev->mutex);
      dev->cfg = *cfg;
      dev->mapped_here = mapped;
      dev->tgt = tgt;
      bool ok = true;
      if (!(tgt->options & BAM_TGT_CFG_FORCEINIT_NONE)) {
        if (bam_initialised_here(tgt)) bamcore_init(cfg->bam_va, cfg->bam_irq, cfg->bam_irq_mask, cfg->sum_thresh, tgt);
        if (bamcore_check(cfg->bam_va, &dev->core, ee_of(dev)) == BAM_SUCCESS || (tgt->options & BAM_TGT_CFG_NOCHECK)) {
          dev->pipes = static_cast<bam_pipe **>(zalloc(4 * (dev->core.num_pipes ? dev->core.num_pipes : 1)));
          if (!dev->pipes) {
            bam_log(3, "bam_init:BAM 0x%x: pipe dev pool allocation failed, size:%d bytes\n", cfg->bam_pa,
                    4 * dev->core.num_pipes);
            ok = false;
          }
        } else {
          bam_log(3, "bam_init:BAM 0x%x: Core Check Failed\n", cfg->bam_pa);
          ok = false;
        }
      }
      if (!ok) {
        vekt_pimutex_destroy(&dev->mutex);
        sys_free(dev);
        sys_free(client);
        if (mapped) unmap_registers(cfg->bam_va);
        return 0;
      }
      if (cfg->bam_irq) {
        dev->irq_in_use = true;
        dev->active = cfg->bam_irq_mask ? 0x80000000u : 0;
        took_irq = true;
      }
      list_append(dev, client);
      client->dev = dev;
      g.devs[slot] = dev;
    } else {
      if (mapped) unmap_registers(cfg->bam_va);
      cfg->bam_va = dev->cfg.bam_va;
      guard dlock(&dev->mutex);
      list_append(dev, client);
      client->dev = dev;
      if (client->mask & ~dev->cfg.bam_irq_mask) {
        dev->cfg.bam_irq_mask |= client->mask;
        dev->active |= 0x80000000u;
        bamcore_setirqmode(base_of(dev), ee_of(dev), 1, dev->cfg.bam_irq_mask);
      }
      if (!dev->cfg.bam_irq && cfg->bam_irq) {
        dev->cfg.bam_irq = cfg->bam_irq;
        dev->irq_in_use = true;
        took_irq = true;
      }
    }
    g.clients++;
    if (took_irq && (tgt->options & BAM_TGT_CFG_DEFERRED) && !dev->dsr) {
      if (dsr_create(&dev->dsr, bottom_half_dsr, dev, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) dev->deferred = true;
    }
  }
  if (took_irq && g.intc && !dev->irq_registered) {
    if (IntCtl_RegisterIsr(g.intc, dev->cfg.bam_irq, top_half, dev, INTCTL_CONFIG(0, INTCTL_TRIGGER_LEVEL_HIGH)) == 0)
      dev->irq_registered = true;
  }
  return reinterpret_cast<bam_handle>(client);
}

extern "C" uint32_t bam_deinit(bam_handle h, uint8_t shutdown) {
  guard lock(&g.mutex);
  bam_client *c = client_of(h);
  if (!c || !c->dev) {
    bam_log(3, "bam_deinit:Bad handle,  handle:0x%X\n", (uint32_t)h);
    return BAM_FAILED;
  }
  bam_dev *d = c->dev;
  if (!list_remove(d, c)) {
    bam_log(3, "bam_deinit:Client context is corrupted handle:0x%X\n", (uint32_t)h);
    return BAM_FAILED;
  }
  c->dev = nullptr;
  sys_free(c);
  g.clients--;
  if (d->clients) return BAM_SUCCESS;
  if (d->dsr) dsr_destroy(d->dsr);
  if (d->irq_registered && g.intc) IntCtl_DeregisterIsr(g.intc, d->cfg.bam_irq);
  if (bam_initialised_here(d->tgt) && shutdown) bamcore_deinit(base_of(d));
  for (uint32_t i = 0; i < g.target_count; i++)
    if (g.devs[i] == d) g.devs[i] = nullptr;
  vekt_pimutex_destroy(&d->mutex);
  if (d->active & 0x7FFFFFFFu)
    bam_log(3, "bam_deinit:BAM 0x%x:Not all pipes were de-initialized: active pipes=%d\n", d->cfg.bam_pa,
            d->active & 0x7FFFFFFFu);
  sys_free(d->pipes);
  if (d->mapped_here) unmap_registers(d->cfg.bam_va);
  sys_free(d);
  if (g.clients == 0) {
    sys_free(g.devs);
    g.devs = nullptr;
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_reset(bam_handle h) {
  bam_client *c = client_of(h);
  if (!c || !c->dev) return BAM_FAILED;
  bam_dev *d = c->dev;
  guard lock(&d->mutex);
  if (bam_initialised_here(d->tgt))
    bamcore_init(base_of(d), d->cfg.bam_irq, d->cfg.bam_irq_mask, d->cfg.sum_thresh, d->tgt);
  if (bamcore_check(base_of(d), &d->core, ee_of(d)) != BAM_SUCCESS) {
    bam_log(3, "bam_reset:BAM 0x%x: BamCore check failed\n", d->cfg.bam_pa);
    return BAM_FAILED;
  }
  d->active = d->cfg.bam_irq_mask ? 0x80000000u : 0;
  if (!d->pipes) {
    d->pipes = static_cast<bam_pipe **>(zalloc(4 * d->core.num_pipes));
    if (!d->pipes) {
      bam_log(3, "bam_reset:BAM 0x%x: pipe device poll allocation failed, size:%d bytes\n", d->cfg.bam_pa,
              4 * d->core.num_pipes);
      return BAM_FAILED;
    }
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_setirqmode(bam_handle h, uint32_t enable, uint32_t mask) {
  bam_client *c = client_of(h);
  if (!c || !c->dev) {
    bam_log(3, "bam_setirqmode:Invalid BAM handle, handle:0X%Xs\n", (uint32_t)h);
    return BAM_FAILED;
  }
  bam_dev *d = c->dev;
  guard lock(&d->mutex);
  c->mask = enable ? mask : 0;
  uint32_t u = client_union(d);
  if (u != d->cfg.bam_irq_mask) {
    d->irq_in_use = u != 0;
    d->cfg.bam_irq_mask = u;
    if (u) d->active |= 0x80000000u;
    bamcore_setirqmode(base_of(d), ee_of(d), u != 0, u);
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_get_info(bam_handle h, bam_info_type *info) {
  bam_client *c = client_of(h);
  if (!c || !info || !c->dev) return BAM_FAILED;
  *info = bam_info_type{c->dev->core.num_pipes, 24, 268, 120, BAM_MAX_DESC_SIZE};
  return BAM_SUCCESS;
}

// ---- pipes -----------------------------------------------------------------

namespace {

void free_pipe(bam_pipe *p) {
  if (p->locks) {
    vekt_pimutex_destroy(&p->mutex);
    vekt_pimutex_destroy(&p->cb_mutex);
  }
  sys_free(p->slots);
  sys_free(p);
}

}  // namespace

extern "C" bam_pipe_handle bam_pipe_init(bam_handle h, uint32_t num, const bam_pipe_config_type *cfg,
                                         const bam_callback_type *cb) {
  bam_client *c = client_of(h);
  if (!c || !c->dev || !cfg) {
    bam_log(3, "bam_pipe_init: Invalid BAM Pipe init params, pipe:%d, pipe_cfg:0X%X, handle:0X%X\n", num,
            (uint32_t)(uintptr_t)cfg, (uint32_t)h);
    return 0;
  }
  bam_dev *d = c->dev;
  if (cfg->mode == BAM_MODE_BAM2BAM && (!cfg->desc_base_pa || !cfg->data_base_pa)) {
    bam_log(3, "bam_pipe_init:BAM 0x%x:Invalid BAM Pipe init config, pipe_cfg:0x%x,pipe:%d\n", d->cfg.bam_pa,
            (uint32_t)(uintptr_t)cfg, num);
    return 0;
  }
  guard lock(&d->mutex);
  if (num >= d->core.num_pipes || num >= 31 || (d->active & (1u << num)) || !d->pipes) {
    bam_log(3, "bam_pipe_init:BAM 0x%x: Pipe already active (0x%x) or invalid pipe number (%d)\n", d->cfg.bam_pa,
            d->active, num);
    return 0;
  }
  if ((cfg->desc_base_pa & 7) || (cfg->desc_size & 7) || cfg->desc_size > BAM_MAX_DESC_FIFO_SIZE ||
      cfg->desc_size < 8) {
    bam_log(3,
            "bam_pipe_init:BAM 0x%x: Desc fifo or Desc fifo size not aligned to 8 byte boundary Desc pa:0x%x, Desc fio "
            "size:0x%x\n",
            d->cfg.bam_pa, cfg->desc_base_pa, cfg->desc_size);
    return 0;
  }
  auto *p = static_cast<bam_pipe *>(zalloc(sizeof(bam_pipe)));
  if (!p) {
    bam_log(3, "bam_pipe_init:BAM 0x%x: Pipe dev allocation failed, size:%d bytes\n", d->cfg.bam_pa, sizeof(bam_pipe));
    return 0;
  }
  bool owned_elsewhere = cfg->options & BAM_O_OWNED_ELSEWHERE;
  if (!owned_elsewhere &&
      bamcore_pipe_init(base_of(d), num, cfg, cb && cb->func, ee_of(d), d->core.wide) != BAM_SUCCESS) {
    sys_free(p);
    return 0;
  }
  p->dev = d;
  p->num = num;
  p->cfg = *cfg;
  p->locks = !(d->tgt->options & BAM_TGT_CFG_LOCKLESS);
  if (p->locks) {
    vekt_pimutex_init(&p->mutex);
    vekt_pimutex_init(&p->cb_mutex);
  }
  if (cb && cb->func) {
    p->func = cb->func;
    p->data = cb->data;
    p->irq_mode = true;
  }
  if (cfg->mode == BAM_MODE_SYSTEM) {
    p->slots = static_cast<bam_slot *>(zalloc(sizeof(bam_slot) * (cfg->desc_size / 8)));
    if (!p->slots) {
      bam_log(3, "bam_pipe_init:BAM 0x%x: Desc FIFO allocation failed, size:%d bytes\n", d->cfg.bam_pa,
              sizeof(bam_slot) * (cfg->desc_size / 8));
      if (!owned_elsewhere) bamcore_pipe_deinit(base_of(d), num, p->irq_mode, ee_of(d));
      free_pipe(p);
      return 0;
    }
  }
  p->last_written = -1;
  p->desc_va = cfg->desc_base_va;
  if (!owned_elsewhere) {
    if (!p->desc_va && !map_ram(cfg->desc_base_pa, cfg->desc_size, &p->desc_va)) {
      bam_log(3, "bam_pipe_init:BAM 0x%x: Descriptor fifo PA to VA mapping failed\n", d->cfg.bam_pa);
      bamcore_pipe_deinit(base_of(d), num, p->irq_mode, ee_of(d));
      free_pipe(p);
      return 0;
    }
    memset(desc(p, 0), 0, cfg->desc_size);
    if (cfg->mode == BAM_MODE_BAM2BAM && !cfg->data_base_va &&
        !map_ram(cfg->data_base_pa, cfg->data_size, &p->cfg.data_base_va)) {
      bam_log(3, "bam_pipe_init:BAM 0x%xl: Data fifo PA to VA mapping failed\n", d->cfg.bam_pa);
      p->cfg.data_base_va = 0;
    }
  }
  d->active |= 1u << num;
  d->pipes[num] = p;
  return reinterpret_cast<bam_pipe_handle>(p);
}

extern "C" uint32_t bam_pipe_deinit(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) bamcore_pipe_deinit(base_of(d), p->num, p->irq_mode, ee_of(d));
  d->pipes[p->num] = nullptr;
  d->active &= ~(1u << p->num);
  free_pipe(p);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_enable(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE) &&
      bamcore_pipe_init(base_of(d), p->num, &p->cfg, p->irq_mode, ee_of(d), d->core.wide) != BAM_SUCCESS) {
    bam_log(3, "bam_pipe_enable:BAM 0x%x: BamCore pipe init failed, pipe:%d\n", d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  p->write_off = p->acked_off = p->accum = p->last_error = 0;
  p->last_written = -1;
  d->active |= 1u << p->num;
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_disable(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) bamcore_pipe_deinit(base_of(d), p->num, p->irq_mode, ee_of(d));
  d->active &= ~(1u << p->num);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_setirqmode(bam_pipe_handle ph, uint32_t enable, uint32_t options) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  if (!p->irq_mode && enable) bamcore_pipe_status(base_of(d), p->num);
  p->irq_mode = enable != 0;
  p->cfg.options = options;
  bamcore_pipe_setirq(base_of(d), p->num, ee_of(d), enable != 0, options);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_getirqmode(bam_pipe_handle ph, uint32_t *enabled) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || !enabled) return BAM_FAILED;
  *enabled = bamcore_pipe_in_ee_mask(base_of(p->dev), p->num, ee_of(p->dev)) ? 1 : 0;
  return BAM_SUCCESS;
}

namespace {

uint32_t queue_one(bam_pipe *p, uint32_t buf, uint32_t size, uint32_t flags, uint32_t user) {
  bam_dev *d = p->dev;
  uint32_t next = next_of(p, p->write_off);
  if (next == p->acked_off) {
    bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x:BAM out of descriptors next_Write_offset: %d, acked_offset %d \n",
            d->cfg.bam_pa, next, p->acked_off);
    return BAM_FAILED;
  }
  uint32_t word1 = (size & 0xFFFF) | (flags & 0xFF0) << 20;
  if (word1 & BAM_DESC_CMD) {
    if (p->last_written >= 0 && !(desc(p, (uint32_t)p->last_written)[1] & (BAM_DESC_CMD | BAM_DESC_NWD))) {
      bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x:DD descriptor preceding CMD must have NWD bit set\n",
              d->cfg.bam_pa);
      return BAM_FAILED;
    }
    if (word1 & BAM_DESC_EOT) {
      bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x: CMD descriptor cannot have EOT, pipeno:%d\n", d->cfg.bam_pa,
              p->num);
      return BAM_FAILED;
    }
  }
  if ((word1 & BAM_DESC_NWD) && !(word1 & (BAM_DESC_EOT | BAM_DESC_CMD))) {
    bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x: NWD must be paired with EOT or CMD descriptor,pipeno:%d\n",
            d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  if ((word1 & BAM_DESC_CMD) && (word1 & BAM_DESC_IMM)) {
    bam_log(3, "bami_pipe_transfer_no_lock:CMD descriptor cannot have immediate flag set,pipeno:%d\n", p->num);
    return BAM_FAILED;
  }
  uint32_t *dsc = desc(p, p->write_off);
  dsc[1] = word1;
  dsc[0] = buf;
  p->last_written = (int32_t)p->write_off;
  p->slots[p->write_off / 8].user = user;
  p->write_off = next;
  if (!(flags & BAM_IOVEC_FLAG_NO_SUBMIT)) {
    clean_fifo(p);
    barrier();
    bamcore_set_write_offset(base_of(d), p->num, next, 0);
    barrier();
  }
  return BAM_SUCCESS;
}

bool transfer_refused(const bam_pipe *p, bool bulk) {
  if (p->cfg.mode == BAM_MODE_BAM2BAM) {
    bam_log(3, bulk ? "bam_pipe_bulktransfer:BAM 0x%x: BAM2BAM mode, cannot call pipe transfer,\n"
                    : "bam_pipe_transfer:BAM 0x%x: BAM2BAM mode, cannot call pipe transfer,\n",
            p->dev->cfg.bam_pa);
    return true;
  }
  if (!bamcore_pipe_enabled(base_of(p->dev), p->num)) {
    bam_log(3, bulk ? "bam_pipe_bulktransfer:BAM 0x%x: BAM Pipe not enabled Pipe:%d,\n"
                    : "bam_pipe_transfer:BAM 0x%x: BAM Pipe not enabled Pipe:%d,\n",
            p->dev->cfg.bam_pa, p->num);
    return true;
  }
  return false;
}

}  // namespace

extern "C" uint32_t bam_pipe_transfer(bam_pipe_handle ph, uint32_t buf_pa, uint16_t size, uint16_t flags,
                                      uint32_t user) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_transfer: Invalid BAM pipe handle, handle:0x%x buf_pa: 0x%xl \n", (uint32_t)ph, buf_pa);
    return BAM_FAILED;
  }
  if (transfer_refused(p, false)) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  return queue_one(p, buf_pa, size, flags, user);
}

extern "C" uint32_t bam_pipe_bulktransfer(bam_pipe_handle ph, uint32_t buf_pa, uint32_t size, uint16_t flags,
                                          uint32_t user) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_bulktransfer: Invalid BAM pipe handle, handle:0x%x buf_pa: 0x%xl \n", (uint32_t)ph, buf_pa);
    return BAM_FAILED;
  }
  if (transfer_refused(p, true)) return BAM_FAILED;
  if (flags & BAM_IOVEC_FLAG_CMD) {
    bam_log(3, "bam_pipe_bulktransfer:BAM 0x%x: CMD descriptor is not valid for bulk transfer, pipeno:%d\n",
            p->dev->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  uint32_t n = (size + BAM_MAX_DESC_SIZE - 1) / BAM_MAX_DESC_SIZE;
  uint32_t free_count = bam_pipe_getfreecount(ph);
  if (free_count < n) {
    bam_log(3,
            "bam_pipe_bulktransfer:BAM 0x%x: Not enough descriptor, free_count:%d, num_desc:%d, buf_pa:0x%X, pipeno:%d\n",
            p->dev->cfg.bam_pa, free_count, n, buf_pa, p->num);
    return BAM_NO_DESCRIPTORS;
  }
  for (uint32_t i = 0; i < n; i++) {
    bool last = i + 1 == n;
    uint32_t piece = last ? size - i * BAM_MAX_DESC_SIZE : BAM_MAX_DESC_SIZE;
    uint32_t r = last ? queue_one(p, buf_pa + i * BAM_MAX_DESC_SIZE, piece, flags, user)
                      : queue_one(p, buf_pa + i * BAM_MAX_DESC_SIZE, piece, BAM_IOVEC_FLAG_NO_SUBMIT, 0);
    if (r != BAM_SUCCESS) return r;
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_getfreecount(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p) return 0;
  uint32_t next = next_of(p, p->write_off);
  return p->acked_off >= next ? (p->acked_off - next) / 8 : (fifo(p) - next + p->acked_off) / 8;
}

// ---- completion ------------------------------------------------------------

void bam_pipe_complete(bam_pipe *p, bam_result_type *result) {
  bool collect = !result || (result->delivery & 0xFF) == 1;
  if (result) result->event = BAM_EVENT_INVALID;
  uint32_t collected = 0;
  {
    guard cblock(&p->cb_mutex, p->locks);
    {
      guard plock(&p->mutex, p->locks);
      bam_dev *d = p->dev;
      if (!(d->active & (1u << p->num)) || !p->slots || !fifo(p)) return;
      uint32_t hw = bamcore_hw_offset(base_of(d), p->num);
      // A hardware offset the ring cannot hold is a broken engine: nothing
      // beyond the ring is read.
      if (hw >= fifo(p) || (hw & 7)) return;
      uint32_t slots = fifo(p) / 8;
      while (p->acked_off != hw) {
        if (!p->irq_mode && (bamcore_cons_sideband(base_of(d), p->num) & (1u << 17))) break;
        uint32_t event, at;
        if (p->cfg.options & BAM_O_ACK_BULK) {
          p->acked_off = hw;
          at = prev_of(p, hw);
          p->accum = 0;
          event = BAM_EVENT_ACK_BULK;
        } else {
          at = p->acked_off;
          p->accum += desc(p, at)[1] & 0xFFFF;
          p->acked_off = next_of(p, at);
          uint32_t w1 = desc(p, at)[1];
          if ((w1 & BAM_DESC_EOT) && (p->cfg.options & BAM_O_EOT)) event = BAM_EVENT_EOT;
          else if ((w1 & BAM_DESC_INT) && (p->cfg.options & BAM_O_DESC_DONE)) event = BAM_EVENT_DESC_DONE;
          else continue;
        }
        bam_result_type *r = collect ? &p->slots[collected % slots].result : result;
        *r = bam_result_type{p->data, event, desc(p, at)[0], desc(p, at)[1], p->accum, p->slots[at / 8].user, 0};
        p->slots[at / 8].user = 0;
        p->accum = 0;
        if (!collect) break;
        if (++collected >= slots) break;
      }
    }
    if (p->func)
      for (uint32_t i = 0; i < collected; i++) p->func(p->slots[i].result);
  }
}

extern "C" uint32_t bam_pipe_poll(bam_pipe_handle ph, bam_result_type *result) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_poll:Invalid BAM pipe handle, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  if (!result) {
    for (;;) {
      bam_result_type r{};
      bam_pipe_complete(p, &r);
      if (r.event == BAM_EVENT_INVALID) break;
      if (p->func) p->func(r);
    }
    return BAM_SUCCESS;
  }
  bam_pipe_complete(p, result);
  if ((result->delivery & 0xFF) == 1) return result->event == BAM_EVENT_INVALID ? BAM_POLL_CALLBACK : BAM_SUCCESS;
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_isempty(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return 0;
  bam_dev *d = p->dev;
  if (p->cfg.mode == BAM_MODE_SYSTEM) return p->acked_off == bamcore_hw_offset(base_of(d), p->num) ? 1 : 0;
  // BAM-to-BAM: the producer's and consumer's offsets, each on its own BAM.
  uint32_t peer_va = 0;
  for (uint32_t i = 0; i < g.target_count && g.devs; i++)
    if (g.devs[i] && g.devs[i]->cfg.bam_pa == p->cfg.peer_base_pa) peer_va = g.devs[i]->cfg.bam_va;
  if (!peer_va) {
    bam_log(2, "bam_pipe_isempty: peer bam va is not mapped. consumer:0x%x producer:0x%x\n", base_of(d), peer_va);
    return 0;
  }
  bool prod_here = p->cfg.dir == BAM_DIR_PRODUCER;
  uint32_t prod_base = prod_here ? base_of(d) : peer_va, cons_base = prod_here ? peer_va : base_of(d);
  uint32_t prod_pipe = prod_here ? p->num : p->cfg.peer_pipe_num, cons_pipe = prod_here ? p->cfg.peer_pipe_num : p->num;
  uint32_t cons_evt = bamcore_write_offset(cons_base, cons_pipe);
  uint32_t prod_sw = bamcore_hw_offset(prod_base, prod_pipe);
  uint32_t prod_evt = bamcore_write_offset(prod_base, prod_pipe);
  if (prod_sw != cons_evt) {
    bam_log(2, "bam_pipe_isempty: missing events,consumer bam:0x%x, pipe:%d\n", cons_base, cons_pipe);
    return 0;
  }
  if (prod_evt == cons_evt) {
    if (bamcore_desc_fifo_full(prod_base, prod_pipe)) {
      bam_log(2, "bam_pipe_isempty: descriptor fifo full bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
      return 0;
    }
    bam_log(2, "bam_pipe_isempty: prod_evt_ofst == cons_evnt_ofst prod_bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
    return 1;
  }
  if (next_of(p, prod_evt) == prod_sw) {
    bam_log(2, "bam_pipe_isempty: prod_evt_ofst+8 == prod_sw_ofst prod_bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
    p->evt_behind++;
    uint32_t halt = bamcore_halt(prod_base, prod_pipe);
    if (!(halt & 0x4)) return 0;
    if (!(bamcore_cons_sideband(cons_base, cons_pipe) & (1u << 23)) && (halt & 0x8)) {
      bam_log(2, "bam_pipe_isempty: zlt condition met. cons_bam:0x%x, pipe:%d\n", cons_base, cons_pipe);
      p->zlt_met++;
      return 1;
    }
    bam_log(2, "bam_pipe_isempty: zlt condition not met.descriptor not acked.cons_bam:0x%x,pipe:%d\n", cons_base,
            cons_pipe);
  }
  return 0;
}

extern "C" uint32_t bam_pipe_get_current_descriptor_info(bam_pipe_handle ph, bam_result_type *r) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || !r) {
    bam_log(3, "bam_pipe_get_current_descriptor_info:Invalid BAM pipe handle, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  uint32_t hw = bamcore_hw_offset(base_of(p->dev), p->num);
  if (p->acked_off == hw || hw >= fifo(p) || (hw & 7) || !p->desc_va) {
    *r = bam_result_type{p->data, BAM_EVENT_INVALID, 0, 0, 0, 0, 0};
    return BAM_SUCCESS;
  }
  *r = bam_result_type{p->data, BAM_EVENT_IN_PROGRESS, desc(p, hw)[0], desc(p, hw)[1], 0,
                       p->slots ? p->slots[hw / 8].user : 0, 0};
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_timerctrl(bam_pipe_handle ph, const bam_timer_ctrl_type *req, uint32_t *value) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !req || !value || !p->dev) {
    bam_log(3, "bam_pipe_timerctrl:Invalid BAM pipe params, pipe:0X%x, timer_rslt:0X%x\n", (uint32_t)ph,
            (uint32_t)(uintptr_t)value);
    return BAM_FAILED;
  }
  bam_dev *d = p->dev;
  if (!(d->active & (1u << p->num))) {
    bam_log(3, "bam_pipe_timerctrl:BAM pipe not intialized, pipe_active_mask:0X%x, pipe_num:%d\n", d->active, p->num);
    return BAM_FAILED;
  }
  switch (req->op) {
  case 0:
    if (req->mode == 0) bamcore_timer_config(base_of(d), p->num, 0, req->timeout_ms * 10);
    break;
  case 1: bamcore_timer_reset(base_of(d), p->num); break;
  case 2: break;
  default:
    bam_log(3, "bam_pipe_timerctrl:Invalid timer op requested, timer_op:0x%x\n", req->op);
    return BAM_FAILED;
  }
  *value = bamcore_timer_read(base_of(d), p->num);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_wait_empty(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  for (int i = 0; i < 200; i++) {
    uint32_t hw = bamcore_hw_offset(base_of(p->dev), p->num);
    if (hw == p->write_off) {
      p->acked_off = hw;
      p->accum = 0;
      return BAM_SUCCESS;
    }
    busywait_us(10);
  }
  return BAM_FAILED;
}

extern "C" uint32_t bam_pipe_submit(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  if (bamcore_write_offset(base_of(p->dev), p->num) != p->write_off) {
    if (p->cfg.desc_base_va) clean_fifo(p);
    barrier();
    bamcore_set_write_offset(base_of(p->dev), p->num, p->write_off, 0);
    barrier();
  }
  return BAM_SUCCESS;
}

namespace {

uint32_t peer_va_of(const bam_pipe *p) { return bam_mapped_va(p->cfg.peer_base_pa); }

}  // namespace

uint32_t bam_mapped_va(uint32_t bam_pa) {
  for (uint32_t i = 0; i < g.target_count && g.devs; i++)
    if (g.devs[i] && g.devs[i]->cfg.bam_pa == bam_pa) return g.devs[i]->cfg.bam_va;
  return 0;
}

extern "C" uint32_t bam_pipe_trigger_event(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_trigger_event:Invalid BAM pipe params, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  if (p->cfg.mode != BAM_MODE_BAM2BAM || p->cfg.dir != BAM_DIR_PRODUCER) {
    bam_log(3, "bam_pipe_trigger_event:BAM 0x%x:Invalid BAM pipe params, pipe:0X%x, Dir:0X%x, mode:0X%x\n",
            p->dev->cfg.bam_pa, (uint32_t)ph, p->cfg.dir, p->cfg.mode);
    return BAM_FAILED;
  }
  uint32_t b = base_of(p->dev);
  uint32_t evt = bamcore_write_offset(b, p->num), sw = bamcore_hw_offset(b, p->num);
  if (evt == sw && bamcore_desc_fifo_full(b, p->num)) sw = prev_of(p, sw);
  if (evt != sw) bamcore_set_write_offset(b, p->num, sw, p->cfg.data_size);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_trigger_zlt_event(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_trigger_zlt_event:Null pipe handle , handle:0x%X\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  bam_dev *d = p->dev;
  if (p->cfg.mode != BAM_MODE_BAM2BAM || p->cfg.dir != BAM_DIR_CONSUMER) {
    bam_log(3, "bam_pipe_trigger_zlt_event:Cannot call ZLT trigger event for {bam 0x%x pipe %d}. Invalid config\n",
            d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  uint32_t peer = peer_va_of(p);
  if (!peer) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam va is not mapped: bam 0x%x pipe %d\n", d->cfg.bam_pa,
            p->num);
    return BAM_FAILED;
  }
  if (!bamcore_is_enabled(peer, d->core.revision, 0xFF)) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam 0x%x not enabled", p->cfg.peer_base_pa);
    return BAM_FAILED;
  }
  if (!bamcore_pipe_enabled(peer, p->cfg.peer_pipe_num)) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam's 0x%x pipe 0x%x not enabled", p->cfg.peer_base_pa,
            p->cfg.peer_pipe_num);
    return BAM_FAILED;
  }
  bam_log(2, "Trigger ZLT : bam 0x%x pipe %d\n", d->cfg.bam_pa, p->num);
  uint32_t b = base_of(d);
  uint32_t evt = bamcore_write_offset(b, p->num), sw = bamcore_hw_offset(b, p->num);
  bool full = bamcore_desc_fifo_full(peer, p->cfg.peer_pipe_num);
  if (full || evt != sw || !p->desc_va || sw >= fifo(p)) {
    bam_log(3, "Trigger ZLT pipe event needs the pipe to be empty: bam 0x%x pipe %d\n", d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  uint32_t *last = desc(p, prev_of(p, sw));
  if (!(last[1] & BAM_DESC_EOT) && (last[1] & 0xFFFF) && last[0]) {
    uint32_t *slot = desc(p, sw);
    slot[1] = (last[1] & 0x000F0000u) | BAM_DESC_EOT;
    uint32_t next = next_of(p, sw);
    clean_fifo(p);
    barrier();
    bamcore_set_write_offset(b, p->num, next, 0);
    barrier();
    p->zlt_triggers++;
  } else {
    bam_log(2, "EOT has already arrived.Trigger ZLT not required. Last desc info { pa=0x%x size=0x%x flags=0x%x}\n",
            last[0], last[1] & 0xFFFF, last[1] >> 20);
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_trigger_event_sys(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || p->cfg.mode != BAM_MODE_SYSTEM || p->cfg.dir != BAM_DIR_PRODUCER) {
    bam_log(3, "bam_pipe_trigger_event_sys: Incorrect configuration. pipe handle 0x%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) {
    bam_log(3, "bam_pipe_trigger_event_sys: Pipe initialized by this EE.\n");
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  uint32_t b = base_of(p->dev);
  if (!bamcore_pipe_enabled(b, p->num)) {
    bam_log(3, "bam_pipe_trigger_event_sys: Pipe not enabled\n");
    return BAM_NOT_ENABLED;
  }
  if (!p->desc_va) {
    uint32_t addr = 0, size = 0;
    bamcore_desc_fifo(b, p->num, &addr, &size);
    if (!size || (size & 7) || !map_ram(addr, size, &p->desc_va)) {
      bam_log(3, "bami_pipe_load_configs: mallocmemregion failed.\n");
      bam_log(3, "bam_pipe_trigger_event_sys: Error loading pipe configurations.\n");
      p->desc_va = 0;
      return BAM_FAILED;
    }
    p->cfg.desc_base_pa = addr;
    p->cfg.desc_size = size;
  }
  p->acked_off = bamcore_hw_offset(b, p->num);
  p->write_off = bamcore_write_offset(b, p->num);
  if (p->acked_off != p->write_off || p->write_off >= fifo(p)) {
    bam_log(3, "bam_pipe_trigger_event_sys: non-empty pipe.\n");
    return BAM_NOT_EMPTY;
  }
  bamcore_pipe_setirq(b, p->num, ee_of(p->dev), false, 0);
  if (!p->replicated) {
    const uint32_t *last = desc(p, prev_of(p, p->write_off));
    uint32_t w0 = last[0], w1 = last[1];
    bam_log(2, "bam_pipe_trigger_event_sys:BAM 0x%x:replicating descriptor {pa=0x%x,size=0x%x,flags=0x%x} for pipe %d\n",
            p->dev->cfg.bam_pa, w0, w1 & 0xFFFF, w1 >> 16, p->num);
    for (uint32_t off = 0; off < fifo(p); off += 8) {
      desc(p, off)[0] = w0;
      desc(p, off)[1] = w1;
    }
    clean_fifo(p);
    p->replicated = true;
    p->replications++;
  }
  bam_log(2, "bam_pipe_trigger_event_sys:BAM 0x%x: submitting descriptors for pipe %d\n", p->dev->cfg.bam_pa, p->num);
  bamcore_set_write_offset(b, p->num, prev_of(p, p->write_off), 0);
  return BAM_SUCCESS;
}

extern "C" void bam_fill_ce(void *array, uint32_t index, uint32_t reg, uint32_t cmd, uint32_t data, uint32_t mask,
                            uint32_t read_dest) {
  uint32_t *ce = static_cast<uint32_t *>(array) + 4 * index;
  ce[0] = (reg & 0xFFFFFF) | cmd << 24;
  ce[1] = data;
  ce[2] = cmd == 0 ? mask : (read_dest & 0xF);
  ce[3] = 0;
}

// ---- interrupts ------------------------------------------------------------

void bam_pipe_isr(bam_dev *d, uint32_t num) {
  if (num >= d->core.num_pipes) {
    bam_log(3, "bam_pipe_isr:BAM:0x%x Invalid BAM pipe,max_pipe:%d,pipe_num:%d\n", d->cfg.bam_pa, d->core.num_pipes,
            num);
    return;
  }
  bam_pipe *p = d->pipes ? d->pipes[num] : nullptr;
  if (!p) {
    bam_log(3, "bam_pipe_isr:BAM:0x%x Pipe %d not intialized\n", d->cfg.bam_pa, num);
    return;
  }
  uint32_t ea, ed, ec;
  bamcore_bus_error(base_of(d), &ea, &ed, &ec);
  uint32_t status, enable;
  {
    guard plock(&p->mutex, p->locks);
    status = d->deferred ? p->saved_status : bamcore_pipe_status(base_of(d), num);
    enable = d->deferred ? p->saved_enable : bamcore_pipe_irq_enable(base_of(d), num);
    p->saved_status = 0;
  }
  status &= enable;
  if (status & 0x21) bam_pipe_complete(p, nullptr);
  static constexpr uint8_t kOrder[6][2] = {{2, BAM_EVENT_WAKEUP}, {1, BAM_EVENT_INACTIVE}, {3, BAM_EVENT_OUT_OF_DESC},
                                           {7, BAM_EVENT_EMPTY},   {6, BAM_EVENT_PIPE_RST_ERROR}, {4, BAM_EVENT_ERROR}};
  for (const auto &o : kOrder) {
    if (!(status & (1u << o[0]))) continue;
    if (o[1] == BAM_EVENT_EMPTY || o[1] == BAM_EVENT_PIPE_RST_ERROR || o[1] == BAM_EVENT_ERROR) p->last_error = o[1];
    if (p->func) p->func(bam_result_type{p->data, o[1], 0, ea, ed, ec, 0});
  }
  if (d->deferred) bamcore_pipe_set_irq_enable(base_of(d), num, p->saved_enable);
}

void bam_bottom_half(bam_dev *d) {
  uint32_t src = 0;
  if (d->deferred) {
    for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++) {
      bam_pipe *p = d->pipes ? d->pipes[i] : nullptr;
      if (!p) continue;
      guard plock(&p->mutex, p->locks);
      if (p->pending) {
        p->pending = false;
        src |= 1u << i;
      }
    }
  } else {
    src = bamcore_irq_sources(base_of(d), ee_of(d), d->active);
  }
  if (src & 0x80000000u) {
    guard lock(&d->mutex);
    uint32_t ea, ed, ec;
    bamcore_bus_error(base_of(d), &ea, &ed, &ec);
    uint32_t s = bamcore_status(base_of(d), d->cfg.bam_irq_mask);
    bam_log(2, "BAM_ISR:BAM 0x%x ,mask = 0x%x\n", d->cfg.bam_pa, s);
    uint32_t ev = (s & 0x6) ? BAM_EVENT_ERROR : (s & 0x10) ? BAM_EVENT_INACTIVE : (s & 0x8) ? BAM_EVENT_BAM_TIMER : 0;
    d->bam_result = bam_result_type{0, ev, s, ea, ed, ec, 0};
    for (bam_client *c = d->clients; c; c = c->next)
      if ((c->mask & s) && c->func) c->func(bam_result_type{c->data, ev, c->mask & s, ea, ed, ec, 0});
  }
  for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++)
    if ((src & (1u << i)) && (d->active & (1u << i))) bam_pipe_isr(d, i);
}

namespace {

void top_half(void *context) {
  bam_dev *d = static_cast<bam_dev *>(context);
  if (!d->deferred) {
    bam_bottom_half(d);
    return;
  }
  uint32_t src = bamcore_irq_sources(base_of(d), ee_of(d), d->active);
  bool any = false;
  for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++) {
    if (!(src & (1u << i)) || !d->pipes || !d->pipes[i]) continue;
    bam_pipe *p = d->pipes[i];
    p->saved_status |= bamcore_pipe_status(base_of(d), i);
    uint32_t en = bamcore_pipe_irq_enable(base_of(d), i);
    if (en) p->saved_enable = en;
    bamcore_pipe_set_irq_enable(base_of(d), i, 0);
    p->pending = true;
    any = true;
  }
  // BAM-level sources are taken by the bottom half from the core itself; in
  // deferred mode they are cleared here so the line drops.
  if (src & 0x80000000u) {
    uint32_t s = bamcore_status(base_of(d), 0xFFFFFFFFu);
    (void)s;
  }
  if (any) dsr_enqueue(d->dsr, nullptr);
}

}  // namespace
