// The I2C platform layer: properties of the device, the clock device's
// core and bus clocks, the SDA and SCL pins, the core's register block and
// its interrupt with a deferred half.
#include <string.h>

#include "clock.h"
#include "dalprop.h"
#include "hwio.h"
#include "i2c_internal.h"
#include "intctl.h"
#include "memheap.h"
#include "tlmm.h"

namespace {

constexpr uint32_t kMadeClock = 1, kMadeTlmmAttached = 8, kMadeTlmmOpened = 16;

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

}  // namespace

uint32_t I2CPLAT_DeInit(i2c_plat *p) {
  if (!p) return 0;
  uint32_t first = 0;
  if (p->clock && DalDev_Detach(p->clock) != 0 && !first) first = 0xE0000005u;
  if (p->hwio && DalDev_Detach(p->hwio) != 0 && !first) first = 0xE0000007u;
  if (p->tlmm) {
    if ((p->made & kMadeTlmmOpened) && p->tlmm->iface->Close(p->tlmm) != 0 && !first) first = 0xE0000022u;
    if (DalDev_Detach(p->tlmm) != 0 && !first) first = 0xE0000020u;
  }
  if (p->intc) DalDev_Detach(p->intc);
  if (p->dsr) dsr_destroy(p->dsr);
  sys_free(p);
  return first;
}

uint32_t I2CPLAT_Init(uint32_t id, i2c_plat **out) {
  *out = nullptr;
  auto *p = static_cast<i2c_plat *>(sys_malloc(sizeof(i2c_plat)));
  if (!p) return 0xE0000003u;
  memset(p, 0, sizeof *p);
  p->id = id;
  uint32_t rc = 0;
  DalPropHandle h;
  uint32_t base_offset = 0;
  const char *core_clk, *bus_clk, *sda, *scl, *periph;
  if (DalProp_GetHandleById(id, &h) != 0) {
    rc = 0xE0000001u;
    goto fail;
  }
  prop(h, "SW_USE_POLLING_MODE", &p->polling);
  p->polling = p->polling == 1;
  prop(h, "SW_DISABLE_PM", &p->disable_pm);
  prop(h, "SW_USE_BAM", &p->use_bam);
  core_clk = prop_str(h, "CHIP_APP_CLK_NAME");
  bus_clk = prop_str(h, "CHIP_HCLK_NAME");
  sda = prop_str(h, "GPIO_I2C_SDA_STR");
  scl = prop_str(h, "GPIO_I2C_SCL_STR");
  periph = prop_str(h, "CHIP_PERIPH_SS_BASE_NAME");
  if (!core_clk || !bus_clk || !sda || !scl || !periph || !prop(h, "CHIP_APP_CLK_FREQ_KHZ", &p->clk_khz) ||
      !prop(h, "I2CYUB_GPIO_SDA_CFG", &p->sda_cfg) || !prop(h, "I2CYUB_GPIO_SCL_CFG", &p->scl_cfg) ||
      !prop(h, "CHIP_BLOCK_OFFSET", &base_offset) ||
      (!p->polling && (!prop(h, "CHIP_IRQ_ID", &p->irq) || !prop(h, "CHIP_IRQ_TRIGGER_CFG", &p->trigger)))) {
    rc = 0xE0000002u;
    goto fail;
  }
  // Without the clock device the core cannot be clocked: the attach failure
  // is the platform's failure.
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &p->clock) != 0) {
    p->clock = nullptr;
    rc = 0xE0000004u;
    goto fail;
  }
  p->made |= kMadeClock;
  {
    uint32_t got = 0;
    if (DalClock_GetClockId(p->clock, core_clk, &p->core_clk) != 0) {
      rc = 0xE0000008u;
      goto fail;
    }
    if (DalClock_SetClockFrequency(p->clock, p->core_clk, p->clk_khz, CLOCK_FREQUENCY_KHZ_AT_MOST, &got) != 0) {
      rc = 0xE000002Au;
      goto fail;
    }
    if (DalClock_GetClockId(p->clock, bus_clk, &p->bus_clk) != 0) {
      rc = 0xE0000009u;
      goto fail;
    }
  }
  if (DalDev_AttachById(DALDEVICEID_HWIO, &p->hwio) != 0) {
    p->hwio = nullptr;
    rc = 0xE0000006u;
    goto fail;
  }
  {
    uint32_t va = 0;
    if (HWIO_MapRegion(p->hwio, periph, &va) != 0) {
      rc = 0xE0000013u;
      goto fail;
    }
    p->core_va = va + base_offset;
  }
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_TLMM, TLMM_INTERFACE_VERSION, &p->tlmm) != 0) {
    p->tlmm = nullptr;
    rc = 0xE000001Fu;
    goto fail;
  }
  p->made |= kMadeTlmmAttached;
  if (p->tlmm->iface->Open(p->tlmm, 0) != 0) {
    rc = 0xE0000021u;
    goto fail;
  }
  p->made |= kMadeTlmmOpened;
  if (TLMM_GetGpioId(p->tlmm, sda, &p->sda_id) != 0) {
    rc = 0xE0000023u;
    goto fail;
  }
  if (TLMM_GetGpioId(p->tlmm, scl, &p->scl_id) != 0) {
    rc = 0xE0000024u;
    goto fail;
  }
  *out = p;
  return 0;
fail:
  I2CPLAT_DeInit(p);
  return rc;
}

uint32_t I2CPLAT_SetPowerState(i2c_plat *p, uint32_t state) {
  if (state == 2) {
    if (!p->core_clk || !p->bus_clk) return 0xE0000030u;
    if (DalClock_EnableClock(p->clock, p->core_clk) != 0) return 0xE000000Fu;
    if (DalClock_EnableClock(p->clock, p->bus_clk) != 0) return 0xE0000011u;
    if (!p->sda_id || !p->scl_id) return 0xE000002Bu;
    TLMMGpioIdSettings sda = {p->sda_cfg & 1, (p->sda_cfg >> 1) & 3, (p->sda_cfg >> 3) & 0xF, 0};
    TLMMGpioIdSettings scl = {p->scl_cfg & 1, (p->scl_cfg >> 1) & 3, (p->scl_cfg >> 3) & 0xF, 0};
    if (TLMM_ConfigGpioId(p->tlmm, p->sda_id, &sda) != 0) return 0xE000002Cu;
    if (TLMM_ConfigGpioId(p->tlmm, p->scl_id, &scl) != 0) return 0xE000002Du;
  } else if (state == 0 || state == 1) {
    if (!p->core_clk || !p->bus_clk) return 0xE0000030u;
    if (DalClock_DisableClock(p->clock, p->core_clk) != 0) return 0xE0000010u;
    if (DalClock_DisableClock(p->clock, p->bus_clk) != 0) return 0xE0000012u;
    if (!p->sda_id || !p->scl_id) return 0xE000002Bu;
    if (TLMM_ConfigGpioIdInactive(p->tlmm, p->sda_id) != 0) return 0xE000002Eu;
    if (TLMM_ConfigGpioIdInactive(p->tlmm, p->scl_id) != 0) return 0xE000002Fu;
  } else {
    return 0xE000000Du;
  }
  p->power = state;
  return 0;
}

uint32_t I2CPLAT_RegisterIsr(i2c_plat *p, void (*isr)(void *), void (*ist)(void *), void *arg) {
  if (!p->intc && DalDev_AttachByIdChecked(0, DALDEVICEID_INTERRUPTCONTROLLER, INTCTL_INTERFACE_VERSION, &p->intc) != 0) {
    p->intc = nullptr;
    return 0xE0000014u;
  }
  p->isr = isr;
  p->ist = ist;
  p->arg = arg;
  if (!p->dsr && !dsr_create(&p->dsr, on_deferred, p, DSR_PRI_MEDIUM, DSR_CONTEXT_ISR)) return 0xE0000015u;
  if (IntCtl_RegisterIsr(p->intc, p->irq, on_interrupt, p, INTCTL_CONFIG(0, p->trigger)) != 0) return 0xE0000015u;
  return 0;
}

uint32_t I2CPLAT_DeregisterIsr(i2c_plat *p) {
  if (!p->intc) return 0;
  return IntCtl_DeregisterIsr(p->intc, p->irq) == 0 ? 0 : 0xE0000016u;
}
