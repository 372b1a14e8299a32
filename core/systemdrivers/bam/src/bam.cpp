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

using namespace bam_impl;

namespace bam_impl {

// Upper bound for the walks over the target table, which normally end at a record whose bam_pa is
// 0.
constexpr uint32_t kMaxTargets = 255;
constexpr uint32_t kClockDevice = 0x2000145;

driver_state g;

// Resets the state when the port's run count has changed. The pointers of the earlier run are
// dropped, not freed. It must come before the first use of g in an entry point, or a stale started
// flag would make bam_drv_init return early.
void forget_earlier_run() {
  const ULONG run = tx_port_run_count();
  if (g.run == run) return;
  g = driver_state{};
  g.run = run;
}

// Counts the arguments a format takes, as the log wants that number. A doubled percent sign prints
// itself and takes none: "0x%x at 50%%" gives 1.
uint32_t count_marks(const char *f) {
  uint32_t n = 0;
  for (; *f; f++) {
    if (*f != '%') continue;
    if (f[1] == '%') f++;
    else n++;
  }
  return n;
}

// Callers rely on the zeroes: an empty device slot, a missing pipe array and an absent DSR are all
// recognised by a null pointer. Returns null when the heap is exhausted.
void *zalloc(uint32_t size) {
  void *p = sys_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

// A table without an end record among its first 255 entries counts as 0, the same as no table.
uint32_t count_targets() {
  if (!g.targets) return 0;
  for (uint32_t i = 0; i < kMaxTargets; i++)
    if (g.targets[i].bam_pa == 0) return i;
  return 0;
}

// The property's value is the address of the board's table. If the lookup fails the count stays 0,
// and bam_init tries again on its next call.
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
  // A size of 0 is checked as one byte, so the base address must lie in RAM even then.
  if (!board_phys_to_host(pa, size ? size : 1)) return false;
  *va = pa;
  return true;
}

// Declared ahead because bam_init registers it as the interrupt handler.
void top_half(void *context);

}  // namespace bam_impl


// ---- shared helpers ------------------------------------------------------

void bam_log(uint32_t level, const char *format, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
             uint32_t f) {
  // Levels 0 and 1 are dropped. Until the log exists messages go to printf, as when bam_init is
  // called before bam_drv_init.
  if (level < 2) return;
  if (!g.log) {
    printf(format, a, b, c, d, e, f);
    return;
  }
  ULogFront_Printf(g.log, count_marks(format), format, a, b, c, d, e, f);
}

// Only the low byte counts, and 0xFF selects index 0.
uint32_t bam_ee_index(const bam_target_config_type *tgt) {
  uint32_t ee = tgt->ee & 0xFF;
  return ee == 0xFF ? 0 : ee;
}

// Decides whether this side may initialise, reset or shut down the hardware. NO_INIT and NOCHECK
// overrule everything else. A target with ee 1 and ctrl 0, for example, qualifies only with
// BAM_TGT_CFG_INIT_NONZERO_EE.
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
  forget_earlier_run();
  if (g.started) return BAM_SUCCESS;
  // A missing interrupt controller does not stop the driver: intc stays null and bam_init then
  // registers no handler.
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
  // Reported only now because the log did not exist at the attach. The device is already detached,
  // so clk is just compared with null.
  if (!clk) bam_log(3, "bam_drv_init: clock device 0x%x not attached\n", kClockDevice);
  vekt_pimutex_init(&g.mutex);
  g.started = true;
  return BAM_SUCCESS;
}

// Clients must call bam_deinit before this, since that call locks the mutex destroyed here.
extern "C" uint32_t bam_drv_deinit(void) {
  forget_earlier_run();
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

namespace bam_impl {

// Needs the device's mutex, unless the device is not yet in g.devs and so cannot be found by
// others.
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

// Checks that the neighbours, or the list head, point back at c before changing anything. A
// damaged list gives false and is left as it was.
bool list_remove(bam_dev *d, bam_client *c) {
  if (c->prev ? c->prev->next != c : d->clients != c) return false;
  if (c->next && c->next->prev != c) return false;
  if (c->prev) c->prev->next = c->next;
  else d->clients = c->next;
  if (c->next) c->next->prev = c->prev;
  return true;
}

// The interrupt mask the device needs for all its clients: masks 0x1 and 0x10 give 0x11, and no
// clients give 0.
uint32_t client_union(const bam_dev *d) {
  uint32_t m = 0;
  for (const bam_client *c = d->clients; c; c = c->next) m |= c->mask;
  return m;
}

}  // namespace bam_impl

// Adds a client to the BAM at cfg->bam_pa, creating the device record for the first one and
// sharing it afterwards. Returns the client as the handle, or 0 on failure. cfg->bam_va is written
// when it came in as 0 or when the device is shared.
extern "C" bam_handle bam_init(bam_config_type *cfg, const bam_callback_type *cb) {
  forget_earlier_run();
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
  // Remembers that the mapping was made by this call, so the failure paths undo it and leave an
  // address supplied by the caller alone.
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
    // Held from the search to the insertion, so two callers cannot both create a record for the
    // same BAM.
    guard lock(&g.mutex);
    if (!g.devs) {
      // One pointer for each target, so three targets take 12 bytes. The count is above 0 here
      // because a target was found.
      g.devs = static_cast<bam_dev **>(zalloc(4 * g.target_count));
      if (!g.devs) {
        bam_log(3, "bam_init:BAM 0x%x Buffer allocation failed for BAM device pool size:%d bytes\n", cfg->bam_pa,
                4 * g.target_count);
        if (mapped) unmap_registers(cfg->bam_va);
        return 0;
      }
    }
    // The first free slot is noted, but the search goes on, since the BAM may already sit in a
    // later slot.
    int slot = -1;
    for (uint32_t i = 0; i < g.target_count; i++) {
      if (g.devs[i] && g.devs[i]->cfg.bam_pa == cfg->bam_pa) {
        bam_dev *d = g.devs[i];
        // A second client must bring the same interrupt and threshold, and the target must be
        // marked sharable; otherwise it is refused and the existing clients are unaffected.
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
      // Copied after the mapping, so the device's own configuration holds a usable register
      // address.
      dev->cfg = *cfg;
      dev->mapped_here = mapped;
      dev->tgt = tgt;
      bool ok = true;
      // With FORCEINIT_NONE the core is neither set up nor checked and the pipe array stays null;
      // bam_reset allocates it later.
      if (!(tgt->options & BAM_TGT_CFG_FORCEINIT_NONE)) {
        if (bam_initialised_here(tgt)) bamcore_init(cfg->bam_va, cfg->bam_irq, cfg->bam_irq_mask, cfg->sum_thresh, tgt);
        // The check also fills dev->core, so it runs even for a NOCHECK target, whose result is
        // then ignored. The pipe count may then be 0, hence the minimum of one entry below.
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
      // The device is not in g.devs yet and has no pipe array on any path that gets here, so the
      // two records and the mapping are all there is to undo.
      if (!ok) {
        vekt_pimutex_destroy(&dev->mutex);
        sys_free(dev);
        sys_free(client);
        if (mapped) unmap_registers(cfg->bam_va);
        return 0;
      }
      if (cfg->bam_irq) {
        dev->irq_in_use = true;
        // Bit 31 of active stands for the BAM's own interrupts; the lower 31 bits stand for pipes.
        dev->active = cfg->bam_irq_mask ? 0x80000000u : 0;
        took_irq = true;
      }
      list_append(dev, client);
      client->dev = dev;
      g.devs[slot] = dev;
    } else {
      // The device keeps the mapping it was created with, so this call's is released and the
      // caller gets the shared address.
      if (mapped) unmap_registers(cfg->bam_va);
      cfg->bam_va = dev->cfg.bam_va;
      guard dlock(&dev->mutex);
      list_append(dev, client);
      client->dev = dev;
      // Only bits the device lacks cause a register write: a client mask of 0x3 on a device mask
      // of 0x1 adds 0x2 and programs 0x3.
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
  // Done once the device is complete, because the handler receives dev and may run as soon as it
  // is registered. If registration fails the handle is still returned, and irq_registered stays
  // false so that bam_deinit skips the deregistration.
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
  // The hardware and the device record stay as long as another client uses them; everything below
  // is for the last one.
  if (d->clients) return BAM_SUCCESS;
  if (d->dsr) dsr_destroy(d->dsr);
  if (d->irq_registered && g.intc) IntCtl_DeregisterIsr(g.intc, d->cfg.bam_irq);
  if (bam_initialised_here(d->tgt) && shutdown) bamcore_deinit(base_of(d));
  for (uint32_t i = 0; i < g.target_count; i++)
    if (g.devs[i] == d) g.devs[i] = nullptr;
  vekt_pimutex_destroy(&d->mutex);
  // Pipes should be closed before the last client leaves. Bits still set here are only reported.
  if (d->active & 0x7FFFFFFFu)
    bam_log(3, "bam_deinit:BAM 0x%x:Not all pipes were de-initialized: active pipes=%d\n", d->cfg.bam_pa,
            d->active & 0x7FFFFFFFu);
  sys_free(d->pipes);
  if (d->mapped_here) unmap_registers(d->cfg.bam_va);
  sys_free(d);
  // The count covers all devices, so the pool goes with the last client of the driver and the next
  // bam_init allocates it anew.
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
  // Every pipe bit is cleared, so pipes opened before the reset no longer count as active.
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
  // Disabling withdraws only this client's sources. With masks 0x3 and 0x4, disabling the first
  // leaves 0x4 programmed.
  c->mask = enable ? mask : 0;
  uint32_t u = client_union(d);
  // The registers are written only when the combined mask changes, so a request already covered by
  // other clients costs nothing.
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
