// The I2C platform layer: properties of the device, the clock device's
// core and bus clocks, the SDA and SCL pins, the core's register block and
// its interrupt with a deferred half.
#include <string.h>

#include <initializer_list>

#include "clock.h"
#include "dalprop.h"
#include "hwio.h"
#include "ibusos.h"
#include "i2c_internal.h"
#include "intctl.h"
#include "memheap.h"
#include "tlmm.h"

namespace {

// Builds the hardware side of one I2C core from its device properties and keeps it in a single
// i2c_plat that the other calls share. I2CPLAT_Init reads the properties, attaches the clock,
// register and pin devices and looks up their ids; I2CPLAT_SetPowerState then switches the clocks
// and pins. The BAM engine and its two pipes are opened by the first transfer or free-count
// request, and completions return through bam_event to the callback stored for that direction. An
// interrupt runs the isr hook and queues the ist hook. Deregister the interrupt before
// I2CPLAT_DeInit, which frees the object its handler receives.
constexpr uint32_t kMadeClock = 1, kMadeBam = 4, kMadeTlmmAttached = 8, kMadeTlmmOpened = 16;

// On failure *out is left as it was, which lets I2CPLAT_Init treat a missing optional property as
// the zero its memset put there.
bool prop(const DalPropHandle &h, const char *name, uint32_t *out) {
  DalPropValue v;
  if (DalProp_GetValue(&h, name, 0, &v) != 0) return false;
  *out = v.value;
  return true;
}

const char *prop_str(const DalPropHandle &h, const char *name) {
  DalPropValue v;
  if (DalProp_GetValue(&h, name, 0, &v) != 0) return nullptr;
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
}

void on_interrupt(void *context) {
  auto *p = static_cast<i2c_plat *>(context);
  if (p->isr) p->isr(p->arg);
  dsr_enqueue(p->dsr, nullptr);
  IntCtl_InterruptDone(p->intc, p->irq);
}

void on_deferred(dsr_obj *, void *context, void *) {
  auto *p = static_cast<i2c_plat *>(context);
  if (p->ist) p->ist(p->arg);
}

// The engine hands back two addresses: user_data is the side given with the transfer, cb_data the
// i2c_plat given at pipe set-up. Comparing the side with p->out gives the direction, so an EOT
// from the in pipe becomes I2CPLAT_BAM_IN_EOT; an event other than EOT or DESC_DONE is reported as
// I2CPLAT_BAM_ERROR.
void bam_event(bam_result_type r) {
  auto *side = reinterpret_cast<i2c_plat::bam_side *>(static_cast<uintptr_t>(r.user_data));
  auto *p = reinterpret_cast<i2c_plat *>(static_cast<uintptr_t>(r.cb_data));
  if (!side || !p || !side->cb) return;
  bool out = side == &p->out;
  uint32_t event = r.event == BAM_EVENT_EOT          ? (out ? I2CPLAT_BAM_OUT_EOT : I2CPLAT_BAM_IN_EOT)
                   : r.event == BAM_EVENT_DESC_DONE ? (out ? I2CPLAT_BAM_OUT_DESC_DONE : I2CPLAT_BAM_IN_DESC_DONE)
                                                    : I2CPLAT_BAM_ERROR;
  side->cb(side->ctx, event);
}

uint32_t open_side(i2c_plat *p, i2c_plat::bam_side *side, uint32_t num, uint32_t dir) {
  I2COS_PhysMem mem{nullptr, 0, 0, 256};
  if (I2COS_PhysMemAlloc(&mem) != 0) return I2CPLAT_ERR_BAM_INIT;
  // The region is recorded before the pipe is opened, so bam_close can free it even if
  // bam_pipe_init fails.
  side->region = mem.region;
  side->phys = mem.phys;
  side->cfg = bam_pipe_config_type{};
  side->cfg.dir = dir;
  side->cfg.options = BAM_O_DESC_DONE | BAM_O_ERROR | BAM_O_EOT;
  side->cfg.mode = BAM_MODE_SYSTEM;
  side->cfg.desc_base_va = mem.virt;
  side->cfg.desc_base_pa = mem.phys;
  side->cfg.desc_size = 256;
  bam_callback_type cb = {.func = bam_event, .data = (uint32_t)(uintptr_t)p};
  side->handle = bam_pipe_init(p->bam, num, &side->cfg, &cb);
  if (!side->handle) return I2CPLAT_ERR_PIPE_INIT;
  side->free = bam_pipe_getfreecount(side->handle);
  return 0;
}

// Can be called before every BAM operation: once kMadeBam is set it returns at once. The flag is
// set only after both pipes are open, and the engine and pipe handles already obtained are kept on
// failure, so a later call skips those parts.
uint32_t bam_start(i2c_plat *p) {
  if (p->made & kMadeBam) return 0;
  if (!p->use_bam) return I2CPLAT_ERR_BAM_INIT;
  bam_config_type cfg{p->bam_pa, 0, p->bam_irq, 6, 32768, {0, 0}};
  bam_callback_type none = {.func = nullptr, .data = 0};
  if (!p->bam) p->bam = bam_init(&cfg, &none);
  if (!p->bam) return I2CPLAT_ERR_BAM_INIT;
  if (!p->out.handle) {
    if (uint32_t rc = open_side(p, &p->out, p->out_pipe_num, BAM_DIR_CONSUMER)) return rc;
  }
  if (!p->in.handle) {
    if (uint32_t rc = open_side(p, &p->in, p->in_pipe_num, BAM_DIR_PRODUCER)) return rc;
  }
  p->made |= kMadeBam;
  return 0;
}

// Goes on through failures and returns the first one: if the out pipe and the engine both fail,
// the result is I2CPLAT_ERR_OUT_PIPE_DEINIT. Pipes are closed before the engine they belong to.
uint32_t bam_close(i2c_plat *p) {
  uint32_t first = 0;
  for (i2c_plat::bam_side *side : {&p->out, &p->in}) {
    if (side->handle && bam_pipe_deinit(side->handle) != BAM_SUCCESS && !first)
      first = side == &p->out ? I2CPLAT_ERR_OUT_PIPE_DEINIT : I2CPLAT_ERR_IN_PIPE_DEINIT;
    side->handle = 0;
    if (side->region) {
      I2COS_PhysMem mem{side->region, side->cfg.desc_base_va, side->phys, 256};
      I2COS_PhysMemFree(&mem);
    }
    side->region = nullptr;
  }
  if (p->bam && bam_deinit(p->bam, 0) != BAM_SUCCESS && !first) first = I2CPLAT_ERR_BAM_DEINIT;
  p->bam = 0;
  p->made &= ~kMadeBam;
  return first;
}

}  // namespace

uint32_t I2CPLAT_BamTransfer(i2c_plat *p, uint32_t direction, uint32_t buffer_pa, uint32_t size, uint32_t flags,
                             void (*cb)(void *ctx, uint32_t event), void *ctx, uint32_t *free) {
  if (uint32_t rc = bam_start(p)) return rc;
  i2c_plat::bam_side *side = direction == I2CPLAT_BAM_DIR_OUT ? &p->out : &p->in;
  // The cached count saves a query per transfer: 5 drops to 4 without one, while a count of 1 or 0
  // is read again from the pipe, which may have finished descriptors since.
  if (side->free < 2) side->free = bam_pipe_getfreecount(side->handle);
  if (side->free == 0) return I2CPLAT_ERR_NO_DESCRIPTORS;
  if (!buffer_pa) return I2CPLAT_ERR_NO_BUFFER;
  // Stored before queuing because the completion may arrive before bam_pipe_transfer returns.
  // There is one callback per direction, so it also serves descriptors still queued there.
  side->cb = cb;
  side->ctx = ctx;
  side->free--;
  // Size and flags are narrowed to 16 bits, so a single transfer can be at most 65535 bytes. The
  // side's address travels as user data for bam_event.
  if (bam_pipe_transfer(side->handle, buffer_pa, (uint16_t)size, (uint16_t)flags, (uint32_t)(uintptr_t)side) !=
      BAM_SUCCESS)
    return I2CPLAT_ERR_BAM_TRANSFER;
  if (free) *free = side->free;
  return 0;
}

uint32_t I2CPLAT_BamFreeCount(i2c_plat *p, uint32_t direction, uint32_t *free) {
  if (uint32_t rc = bam_start(p)) return rc;
  i2c_plat::bam_side *side = direction == I2CPLAT_BAM_DIR_OUT ? &p->out : &p->in;
  side->free = bam_pipe_getfreecount(side->handle);
  if (free) *free = side->free;
  return 0;
}

// Without a started BAM there is nothing to reset and the result is success. The first failing
// step ends the sequence; the counts are read again only after both pipes are back on.
uint32_t I2CPLAT_BamPipeReset(i2c_plat *p) {
  if (!(p->made & kMadeBam)) return 0;
  if (bam_pipe_disable(p->out.handle) != BAM_SUCCESS) return I2CPLAT_ERR_OUT_PIPE_DISABLE;
  if (bam_pipe_enable(p->out.handle) != BAM_SUCCESS) return I2CPLAT_ERR_OUT_PIPE_ENABLE;
  if (bam_pipe_disable(p->in.handle) != BAM_SUCCESS) return I2CPLAT_ERR_IN_PIPE_DISABLE;
  if (bam_pipe_enable(p->in.handle) != BAM_SUCCESS) return I2CPLAT_ERR_IN_PIPE_ENABLE;
  p->out.free = bam_pipe_getfreecount(p->out.handle);
  p->in.free = bam_pipe_getfreecount(p->in.handle);
  return 0;
}

// Also the failure path of I2CPLAT_Init, so it must cope with a partly built object: the zeros
// from memset mark what was not obtained. A failing step does not stop the later ones, the first
// error recorded is returned, and p is freed whatever the result.
uint32_t I2CPLAT_DeInit(i2c_plat *p) {
  if (!p) return 0;
  uint32_t first = 0;
  if (p->clock && DalDev_Detach(p->clock) != 0 && !first) first = I2CPLAT_ERR_CLOCK_DETACH;
  if (p->hwio && DalDev_Detach(p->hwio) != 0 && !first) first = I2CPLAT_ERR_HWIO_DETACH;
  // An engine without kMadeBam is one whose pipes did not both open; it still needs closing.
  if (p->made & kMadeBam || p->bam) {
    uint32_t rc = bam_close(p);
    if (!first) first = rc;
  }
  if (p->tlmm) {
    if ((p->made & kMadeTlmmOpened) && p->tlmm->iface->Close(p->tlmm) != 0 && !first) first = I2CPLAT_ERR_TLMM_CLOSE;
    if (DalDev_Detach(p->tlmm) != 0 && !first) first = I2CPLAT_ERR_TLMM_DETACH;
  }
  if (p->intc) DalDev_Detach(p->intc);
  if (p->dsr) dsr_destroy(p->dsr);
  sys_free(p);
  return first;
}

uint32_t I2CPLAT_Init(uint32_t id, i2c_plat **out) {
  *out = nullptr;
  auto *p = static_cast<i2c_plat *>(sys_malloc(sizeof(i2c_plat)));
  if (!p) return I2CPLAT_ERR_NO_MEMORY;
  memset(p, 0, sizeof *p);
  p->id = id;
  // Declared ahead of the first goto, since C++ does not let a jump pass an initialised variable
  // in the same scope; got and va sit in their own blocks for the same reason.
  uint32_t rc = 0;
  DalPropHandle h;
  uint32_t base_offset = 0;
  const char *core_clk, *bus_clk, *sda, *scl, *periph;
  if (DalProp_GetHandleById(id, &h) != 0) {
    rc = I2CPLAT_ERR_NO_PROPERTIES;
    goto fail;
  }
  prop(h, "SW_USE_POLLING_MODE", &p->polling);
  // Only the value 1 selects polling; 2, say, becomes 0 and means interrupt mode.
  p->polling = p->polling == 1;
  prop(h, "SW_DISABLE_PM", &p->disable_pm);
  prop(h, "SW_USE_BAM", &p->use_bam);
  p->use_bam = p->use_bam == 1;
  prop(h, "SW_ENABLE_DEVICE_LOGS", &p->log.enabled);
  prop(h, "SW_LOGS_CALL_TRACE_LEVEL", &p->log.trace_level);
  prop(h, "SW_LOGS_CALL_DATA_LEVEL", &p->log.data_level);
  prop(h, "SW_LOGS_YUB_WRITES_ENABLED", &p->log.yub_writes);
  prop(h, "SW_LOGS_YUB_READS_ENABLED", &p->log.yub_reads);
  if (p->use_bam && (!prop(h, "CHIP_BAM_PHYS_ADDR", &p->bam_pa) || !prop(h, "CHIP_BAM_INTRERRUPT_ID", &p->bam_irq) ||
                     !prop(h, "SW_BAM_THRESHOLD", &p->bam_threshold) ||
                     !prop(h, "CHIP_YUB_INPUT_BAM_PIPE_NUM", &p->in_pipe_num) ||
                     !prop(h, "CHIP_YUB_OUTPUT_BAM_PIPE_NUM", &p->out_pipe_num))) {
    rc = I2CPLAT_ERR_MISSING_PROPERTY;
    goto fail;
  }
  core_clk = prop_str(h, "CHIP_APP_CLK_NAME");
  bus_clk = prop_str(h, "CHIP_HCLK_NAME");
  sda = prop_str(h, "GPIO_I2C_SDA_STR");
  scl = prop_str(h, "GPIO_I2C_SCL_STR");
  periph = prop_str(h, "CHIP_PERIPH_SS_BASE_NAME");
  if (!core_clk || !bus_clk || !sda || !scl || !periph || !prop(h, "CHIP_APP_CLK_FREQ_KHZ", &p->clk_khz) ||
      !prop(h, "I2CYUB_GPIO_SDA_CFG", &p->sda_cfg) || !prop(h, "I2CYUB_GPIO_SCL_CFG", &p->scl_cfg) ||
      !prop(h, "CHIP_BLOCK_OFFSET", &base_offset) ||
      (!p->polling && (!prop(h, "CHIP_IRQ_ID", &p->irq) || !prop(h, "CHIP_IRQ_TRIGGER_CFG", &p->trigger)))) {
    rc = I2CPLAT_ERR_MISSING_PROPERTY;
    goto fail;
  }
  // Without the clock device the core cannot be clocked: the attach failure
  // is the platform's failure.
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &p->clock) != 0) {
    // Cleared so that I2CPLAT_DeInit does not try to detach a device that was not attached.
    p->clock = nullptr;
    rc = I2CPLAT_ERR_CLOCK_ATTACH;
    goto fail;
  }
  p->made |= kMadeClock;
  {
    uint32_t got = 0;
    if (DalClock_GetClockId(p->clock, core_clk, &p->core_clk) != 0) {
      rc = I2CPLAT_ERR_CORE_CLOCK_ID;
      goto fail;
    }
    if (DalClock_SetClockFrequency(p->clock, p->core_clk, p->clk_khz, CLOCK_FREQUENCY_KHZ_AT_MOST, &got) != 0) {
      rc = I2CPLAT_ERR_CORE_CLOCK_FREQ;
      goto fail;
    }
    if (DalClock_GetClockId(p->clock, bus_clk, &p->bus_clk) != 0) {
      rc = I2CPLAT_ERR_BUS_CLOCK_ID;
      goto fail;
    }
  }
  if (DalDev_AttachById(DALDEVICEID_HWIO, &p->hwio) != 0) {
    p->hwio = nullptr;
    rc = I2CPLAT_ERR_HWIO_ATTACH;
    goto fail;
  }
  {
    uint32_t va = 0;
    if (HWIO_MapRegion(p->hwio, periph, &va) != 0) {
      rc = I2CPLAT_ERR_MAP_REGION;
      goto fail;
    }
    p->core_va = va + base_offset;
  }
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_TLMM, TLMM_INTERFACE_VERSION, &p->tlmm) != 0) {
    p->tlmm = nullptr;
    rc = I2CPLAT_ERR_TLMM_ATTACH;
    goto fail;
  }
  p->made |= kMadeTlmmAttached;
  if (p->tlmm->iface->Open(p->tlmm, 0) != 0) {
    rc = I2CPLAT_ERR_TLMM_OPEN;
    goto fail;
  }
  p->made |= kMadeTlmmOpened;
  if (TLMM_GetGpioId(p->tlmm, sda, &p->sda_id) != 0) {
    rc = I2CPLAT_ERR_SDA_ID;
    goto fail;
  }
  if (TLMM_GetGpioId(p->tlmm, scl, &p->scl_id) != 0) {
    rc = I2CPLAT_ERR_SCL_ID;
    goto fail;
  }
  *out = p;
  return 0;
fail:
  I2CPLAT_DeInit(p);
  return rc;
}

uint32_t I2CPLAT_GetInfo(const i2c_plat *p, I2CPLAT_Info *info) {
  if (!p || !info) return I2CPLAT_ERR_NO_PROPERTIES;
  *info = I2CPLAT_Info{p->core_va, !p->polling, p->disable_pm, p->use_bam, p->bam_threshold, p->clk_khz};
  return 0;
}

// Standby does the same work as off and differs only in the state recorded. An error returns at
// once, before p->power is updated.
uint32_t I2CPLAT_SetPowerState(i2c_plat *p, uint32_t state) {
  if (state == I2C_POWER_ON) {
    if (!p->core_clk || !p->bus_clk) return I2CPLAT_ERR_NO_CLOCK_IDS;
    if (DalClock_EnableClock(p->clock, p->core_clk) != 0) return I2CPLAT_ERR_CORE_CLOCK_ON;
    if (DalClock_EnableClock(p->clock, p->bus_clk) != 0) return I2CPLAT_ERR_BUS_CLOCK_ON;
    if (!p->sda_id || !p->scl_id) return I2CPLAT_ERR_NO_PIN_IDS;
    // A setting of 22 (binary 10110) unpacks to direction 0, pull 3 and drive 2.
    TLMMGpioIdSettings sda = {p->sda_cfg & 1, (p->sda_cfg >> 1) & 3, (p->sda_cfg >> 3) & 0xF, 0};
    TLMMGpioIdSettings scl = {p->scl_cfg & 1, (p->scl_cfg >> 1) & 3, (p->scl_cfg >> 3) & 0xF, 0};
    if (TLMM_ConfigGpioId(p->tlmm, p->sda_id, &sda) != 0) return I2CPLAT_ERR_SDA_ACTIVE;
    if (TLMM_ConfigGpioId(p->tlmm, p->scl_id, &scl) != 0) return I2CPLAT_ERR_SCL_ACTIVE;
  } else if (state == I2C_POWER_OFF || state == I2C_POWER_STANDBY) {
    if (!p->core_clk || !p->bus_clk) return I2CPLAT_ERR_NO_CLOCK_IDS;
    if (DalClock_DisableClock(p->clock, p->core_clk) != 0) return I2CPLAT_ERR_CORE_CLOCK_OFF;
    if (DalClock_DisableClock(p->clock, p->bus_clk) != 0) return I2CPLAT_ERR_BUS_CLOCK_OFF;
    if (!p->sda_id || !p->scl_id) return I2CPLAT_ERR_NO_PIN_IDS;
    if (TLMM_ConfigGpioIdInactive(p->tlmm, p->sda_id) != 0) return I2CPLAT_ERR_SDA_INACTIVE;
    if (TLMM_ConfigGpioIdInactive(p->tlmm, p->scl_id) != 0) return I2CPLAT_ERR_SCL_INACTIVE;
  } else {
    return I2CPLAT_ERR_POWER_STATE;
  }
  p->power = state;
  return 0;
}

uint32_t I2CPLAT_RegisterIsr(i2c_plat *p, void (*isr)(void *), void (*ist)(void *), void *arg) {
  if (!p->intc && DalDev_AttachByIdChecked(0, DALDEVICEID_INTERRUPTCONTROLLER, INTCTL_INTERFACE_VERSION, &p->intc) != 0) {
    p->intc = nullptr;
    return I2CPLAT_ERR_INTC_ATTACH;
  }
  // The hooks and the deferred object have to be in place before IntCtl_RegisterIsr, as the
  // interrupt may fire as soon as it is registered and on_interrupt uses them.
  p->isr = isr;
  p->ist = ist;
  p->arg = arg;
  if (!p->dsr && !dsr_create(&p->dsr, on_deferred, p, DSR_PRI_MEDIUM, DSR_CONTEXT_ISR)) return I2CPLAT_ERR_ISR_REGISTER;
  if (IntCtl_RegisterIsr(p->intc, p->irq, on_interrupt, p, INTCTL_CONFIG(0, p->trigger)) != 0)
    return I2CPLAT_ERR_ISR_REGISTER;
  return 0;
}

// Leaves the controller attached and the deferred object alive for another registration;
// I2CPLAT_DeInit releases both.
uint32_t I2CPLAT_DeregisterIsr(i2c_plat *p) {
  if (!p->intc) return 0;
  return IntCtl_DeregisterIsr(p->intc, p->irq) == 0 ? 0 : I2CPLAT_ERR_ISR_DEREGISTER;
}
