// The UART target layer over the DAL devices of this build: the clock
// device, the interrupt controller and the GPIO interrupt controller, the
// pin multiplexer, and the kernel's heap, mutexes, signals and timers.
#include "uart_tal.h"

#include <string.h>

#include <initializer_list>

#include "DalUart.h"
#include "clock.h"
#include "dalprop.h"
#include "gpioint.h"
#include "icbarb.h"
#include "intctl.h"
#include "memheap.h"
#include "tlmm.h"
#include "vekt_intlock.h"

// ---- properties ---------------------------------------------------------------

int tal_get_property(uint32_t dal_id, const char *name, uint32_t *value) {
  DalPropHandle h;
  DalPropValue v;
  if (DalProp_GetHandleById(dal_id, &h) != 0 || DalProp_GetValue(&h, name, 0, &v) != 0 ||
      v.type != DALPROP_TYPE_UINT32)
    return TAL_ERROR;
  *value = v.value;
  return TAL_OK;
}

const char *tal_get_string(uint32_t dal_id, const char *name) {
  DalPropHandle h;
  DalPropValue v;
  if (DalProp_GetHandleById(dal_id, &h) != 0 || DalProp_GetValue(&h, name, 0, &v) != 0 ||
      v.type == DALPROP_TYPE_UINT32)
    return nullptr;
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
}

namespace {
uint32_t prop_or_zero(uint32_t id, const char *name) {
  uint32_t v = 0;
  tal_get_property(id, name, &v);
  return v;
}

uint32_t handle_u32(const DalPropHandle *h, const char *name) {
  DalPropHandle copy = *h;
  DalPropValue v;
  if (DalProp_GetValue(&copy, name, 0, &v) != 0 || v.type != DALPROP_TYPE_UINT32) return 0;
  return v.value;
}

const char *handle_string(const DalPropHandle *h, const char *name) {
  DalPropHandle copy = *h;
  DalPropValue v;
  if (DalProp_GetValue(&copy, name, 0, &v) != 0 || v.type == DALPROP_TYPE_UINT32) return nullptr;
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
}

// Below this input clock the block's register traffic is light enough for
// the bus floor.
constexpr uint32_t kPnocFullRateHz = 16000000;
constexpr uint32_t kPnocFloor = 500000;

uint32_t vote(npa_client_handle client, uint32_t ib, uint32_t ab) {
  const icb_arb_request r = {2, 0, ib, ab, 0, 0, 0};
  return icb_arb_issue_request(client, &r, 1);
}

// Issues the votes chosen for the rate in force; the Nocap client asks only
// at the full rate and stands down below it.
int issue_votes(tal_clock *c) {
  if (!c->pnoc_client || !c->vote_chosen) return TAL_OK;
  if (vote(c->pnoc_client, c->vote_ib, c->vote_ab) != ICBARB_OK) return TAL_ERROR;
  if (c->nocap_client) {
    if (c->vote_nocap) {
      if (vote(c->nocap_client, c->nocap_ib, c->nocap_ab) != ICBARB_OK) return TAL_ERROR;
    } else {
      npa_complete_request(c->nocap_client);
    }
  }
  return TAL_OK;
}

void withdraw_votes(tal_clock *c) {
  if (c->pnoc_client) npa_complete_request(c->pnoc_client);
  if (c->nocap_client) npa_complete_request(c->nocap_client);
}
}  // namespace

// ---- clocks -------------------------------------------------------------------

int tal_clock_open(uint32_t dal_id, tal_clock **out) {
  *out = nullptr;
  DalPropHandle h;
  if (DalProp_GetHandleById(dal_id, &h) != 0) return TAL_ERROR;
  return tal_clock_open_from(&h, dal_id, out);
}

int tal_clock_open_from(const DalPropHandle *props, uint32_t dal_id, tal_clock **out) {
  *out = nullptr;
  auto *c = static_cast<tal_clock *>(tal_malloc(sizeof(tal_clock)));
  if (!c) return TAL_ERROR;
  memset(c, 0, sizeof *c);
  c->dal_id = dal_id;
  const char *uart_name = handle_string(props, "UartClockName");
  ClockIdType id = 0;
  if (DalDev_AttachById(DALDEVICEID_CLOCK, &c->clock) != 0 || !c->clock || !uart_name ||
      DalClock_GetClockId(c->clock, uart_name, &id) != 0)
    goto fail;
  c->uart_clk = id;
  c->manage_pclk = handle_u32(props, "ManagePCLK");
  if (c->manage_pclk) {
    const char *p = handle_string(props, "PClockName");
    if (!p || DalClock_GetClockId(c->clock, p, &id) != 0) goto fail;
    c->pclk = id;
  }
  c->reset_clock = handle_u32(props, "ResetClock");
  c->fund_freq = handle_u32(props, "ClockFundFreq");
  c->pnoc_vote = handle_u32(props, "PnocVoteEnable");
  if (c->pnoc_vote) {
    c->pnoc_ib = handle_u32(props, "PnocIBval");
    c->pnoc_ab = handle_u32(props, "PnocABval");
    c->pnoc_master = handle_u32(props, "PnocArbMaster");
    c->pnoc_slave = handle_u32(props, "PnocArbSlave");
    c->nocap_ib = handle_u32(props, "NocapIBval");
    c->nocap_ab = handle_u32(props, "NocapABval");
    c->nocap_master = handle_u32(props, "NocapArbMaster");
    c->nocap_slave = handle_u32(props, "NocapArbSlave");
    if (!c->pnoc_master || !c->pnoc_ib || !c->pnoc_ab) goto fail;
    const icb_arb_pair pnoc = {c->pnoc_master, c->pnoc_slave};
    c->pnoc_client = icb_arb_create_client("/node/core/bus/uart/pnocclk", &pnoc, 1);
    if (!c->pnoc_client) goto fail;
    if (c->nocap_ib && c->nocap_ab) {
      const icb_arb_pair nocap = {c->nocap_master, c->nocap_slave};
      c->nocap_client = icb_arb_create_client("/node/core/bus/uart/bimcclk", &nocap, 1);
      if (!c->nocap_client) goto fail;
    }
  } else {
    c->pnoc_ib = c->pnoc_ab = c->pnoc_master = c->pnoc_slave = 0;
    c->nocap_ib = c->nocap_ab = c->nocap_master = c->nocap_slave = 0;
  }
  *out = c;
  return TAL_OK;
fail:
  tal_clock_close(c);
  return TAL_ERROR;
}

int tal_clock_enable(tal_clock *c) {
  if (c->reset_clock && DalClock_ResetClock(c->clock, c->uart_clk, 0) != 0) return TAL_ERROR;
  if (!c->freq_set) {
    uint32_t got = 0;
    if (DalClock_SetClockFrequency(c->clock, c->uart_clk, 1000000, CLOCK_FREQUENCY_HZ_AT_LEAST, &got) != 0) return TAL_ERROR;
  }
  if (DalClock_EnableClock(c->clock, c->uart_clk) != 0) return TAL_ERROR;
  if (c->manage_pclk && c->pclk && DalClock_EnableClock(c->clock, c->pclk) != 0) return TAL_ERROR;
  c->clk_on = true;
  return issue_votes(c);
}

int tal_clock_disable(tal_clock *c) {
  int rc = DalClock_DisableClock(c->clock, c->uart_clk) == 0 ? 0 : -1;
  if (c->manage_pclk && c->pclk && DalClock_DisableClock(c->clock, c->pclk) != 0) rc = -1;
  // A block whose clock is off moves nothing on the bus.
  c->clk_on = false;
  withdraw_votes(c);
  return rc;
}

int tal_clock_set_frequency(tal_clock *c, uint32_t hz) {
  if (!hz) return TAL_ERROR;
  if (c->pnoc_client) {
    const bool full = hz >= kPnocFullRateHz;
    c->vote_ib = full ? c->pnoc_ib : kPnocFloor;
    c->vote_ab = full ? c->pnoc_ab : kPnocFloor;
    c->vote_nocap = full && c->nocap_client;
    c->vote_chosen = true;
    // With the clock off the votes wait for the enable.
    if (c->clk_on && issue_votes(c) != 0) return TAL_ERROR;
  }
  if (c->fund_freq) {
    uint32_t div = c->fund_freq / hz;
    if (!div || c->fund_freq % hz >= div) return TAL_ERROR;
    if (DalClock_SetClockDivider(c->clock, c->uart_clk, div) != 0) return TAL_ERROR;
  } else {
    uint32_t got = 0;
    if (DalClock_SetClockFrequency(c->clock, c->uart_clk, hz, CLOCK_FREQUENCY_HZ_EXACT, &got) != 0 || got != hz)
      return TAL_ERROR;
  }
  c->freq_set = true;
  return TAL_OK;
}

int tal_clock_can_set_frequency(const tal_clock *c, uint32_t hz) {
  if (!c || !hz) return 0;
  if (c->fund_freq) {
    uint32_t div = c->fund_freq / hz;
    return div && c->fund_freq % hz < div ? 1 : 0;
  }
  return DalClock_CanSetClockFrequencyExactly(c->clock, c->uart_clk, hz);
}

void tal_clock_close(tal_clock *c) {
  if (!c) return;
  for (npa_client_handle *cl : {&c->pnoc_client, &c->nocap_client}) {
    if (!*cl) continue;
    npa_complete_request(*cl);
    npa_destroy_client(*cl);
    *cl = nullptr;
  }
  if (c->clock) DalDev_Detach(c->clock);
  tal_free(c);
}

// ---- interrupts -----------------------------------------------------------------

uint32_t tal_intr_lock(void) { return vekt_int_lock(); }
void tal_intr_unlock(uint32_t posture) { vekt_int_unlock(posture); }

namespace {

tal_intr_record *find(tal_intr *t, uint32_t irq, uint32_t gpio) {
  for (tal_intr_record &r : t->rec)
    if (r.irq == irq && r.gpio == gpio && (irq || gpio)) return &r;
  return nullptr;
}

// The deferred call: runs the handler once per scheduling, and not while
// the record is disabled (enable runs what was put off).
void deferred(dsr_obj *, void *context, void *) {
  auto *r = static_cast<tal_intr_record *>(context);
  for (;;) {
    {
      vekt_int_lock_guard lock;
      if (r->state != TAL_INTR_SCHEDULED) return;
      if (r->disables) {
        r->state = TAL_INTR_SCHEDULED;
        return;
      }
      r->state = TAL_INTR_RUNNING;
    }
    if (r->deferred) r->deferred(r->data);
    vekt_int_lock_guard lock;
    r->state &= ~TAL_INTR_RUNNING;
  }
}

void wrapper(void *context) {
  auto *r = static_cast<tal_intr_record *>(context);
  r->in_handler = true;
  if (r->handler) r->handler(r->data);
  r->in_handler = false;
  if (r->irq) IntCtl_InterruptDone(r->owner->intc, r->irq);
}

void wait_not_running(tal_intr_record *r) {
  while (r->state & TAL_INTR_RUNNING) tal_sleep_ms(1);
}

}  // namespace

int tal_intr_open(uint32_t dal_id, tal_intr **out) {
  *out = nullptr;
  uint32_t sel_base = prop_or_zero(dal_id, "UartIntSelBase"), sel_val = prop_or_zero(dal_id, "UartIntSelVal");
  if ((sel_base == 0) != (sel_val == 0)) return TAL_ERROR;
  auto *t = static_cast<tal_intr *>(tal_malloc(sizeof(tal_intr)));
  if (!t) return TAL_ERROR;
  memset(t, 0, sizeof *t);
  t->dal_id = dal_id;
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_INTERRUPTCONTROLLER, INTCTL_INTERFACE_VERSION, &t->intc) != 0 ||
      DalDev_AttachById(DALDEVICEID_GPIOINT, &t->gpioint) != 0) {
    tal_intr_close(t);
    return TAL_ERROR;
  }
  for (tal_intr_record &r : t->rec) {
    r.owner = t;
    if (!dsr_create(&r.dsr, deferred, &r, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) {
      tal_intr_close(t);
      return TAL_ERROR;
    }
  }
  *out = t;
  return TAL_OK;
}

int tal_intr_register(tal_intr *t, uint32_t irq, uint32_t gpio, uint32_t trigger, tal_isr handler, tal_isr def,
                      void *data) {
  tal_intr_record *r = find(t, irq, gpio);
  if (!r)
    for (tal_intr_record &f : t->rec)
      if (!f.irq && !f.gpio) {
        r = &f;
        break;
      }
  if (!r) return TAL_ERROR;
  {
    vekt_int_lock_guard lock;
    r->irq = irq;
    r->gpio = gpio;
    r->handler = handler;
    r->deferred = def;
    r->data = data;
    r->state = 0;
    r->disables = 0;
  }
  int rc;
  if (irq) {
    uint32_t trig = trigger <= 3 ? trigger + 2 : 1;
    rc = IntCtl_RegisterIsr(t->intc, irq, wrapper, r, INTCTL_CONFIG(0, trig));
  } else {
    rc = GPIOIntr_RegisterIsr(t->gpioint, gpio, trigger <= 3 ? trigger : 0, wrapper, r);
  }
  if (rc != 0) {
    r->irq = r->gpio = 0;
    return TAL_ERROR;
  }
  r->registered = true;
  return TAL_OK;
}

namespace {
int deregister(tal_intr *t, uint32_t irq, uint32_t gpio, bool wait) {
  tal_intr_record *r = find(t, irq, gpio);
  if (!r) return TAL_ERROR;
  int rc = 0;
  if (r->registered)
    rc = irq ? IntCtl_DeregisterIsr(t->intc, irq) : GPIOIntr_DeregisterIsr(t->gpioint, gpio, wrapper);
  r->registered = false;
  if (wait) wait_not_running(r);
  vekt_int_lock_guard lock;
  r->irq = r->gpio = 0;
  r->state &= wait ? 0u : TAL_INTR_RUNNING;
  return rc == 0 ? TAL_OK : TAL_ERROR;
}
}  // namespace

int tal_intr_deregister(tal_intr *t, uint32_t irq, uint32_t gpio) { return deregister(t, irq, gpio, true); }
int tal_intr_deregister_own(tal_intr *t, uint32_t irq, uint32_t gpio) { return deregister(t, irq, gpio, false); }

void tal_intr_schedule(tal_intr *t, uint32_t irq, uint32_t gpio) {
  tal_intr_record *r = find(t, irq, gpio);
  if (!r) return;
  {
    vekt_int_lock_guard lock;
    r->state |= TAL_INTR_SCHEDULED;
  }
  dsr_enqueue(r->dsr, nullptr);
}

void tal_intr_disable(tal_intr *t, uint32_t irq, uint32_t gpio) {
  tal_intr_record *r = find(t, irq, gpio);
  if (!r) return;
  {
    vekt_int_lock_guard lock;
    r->disables++;
  }
  wait_not_running(r);
}

void tal_intr_enable(tal_intr *t, uint32_t irq, uint32_t gpio) {
  tal_intr_record *r = find(t, irq, gpio);
  if (!r) return;
  bool last;
  {
    vekt_int_lock_guard lock;
    if (r->disables) r->disables--;
    last = r->disables == 0;
  }
  if (!last) return;
  wait_not_running(r);
  if (r->state & TAL_INTR_SCHEDULED) dsr_enqueue(r->dsr, nullptr);
}

void tal_intr_close(tal_intr *t) {
  if (!t) return;
  for (tal_intr_record &r : t->rec) {
    if (r.registered) tal_intr_deregister(t, r.irq, r.gpio);
    if (r.dsr) dsr_destroy(r.dsr);
  }
  if (t->intc) DalDev_Detach(t->intc);
  if (t->gpioint) DalDev_Detach(t->gpioint);
  tal_free(t);
}

// ---- pins -------------------------------------------------------------------------

namespace {
const char *const kPinNames[4] = {"GpioTxDataName", "GpioRxDataName", "GpioCtsDataName", "GpioRfrDataName"};
const char *const kPinConfigs[4] = {"GpioTxConfig", "GpioRxConfig", "GpioCtsConfig", "GpioRfrConfig"};
constexpr uint32_t kCts = 2, kRfr = 3;

uint8_t (*g_variant_source)(void);

// The module's hardware variants 1 and 2 have no flow-control lines on the
// first UART. The variant is asked at each open: the application layer
// gives its source once it starts, after the first UART's first open, and
// until then (or with no variant stored) the lines are as the board data
// names them.
bool flow_pins_absent(uint32_t dal_id) {
  if (dal_id != DALUART_DEVICE_UART1) return false;
  uint8_t (*source)(void) = __atomic_load_n(&g_variant_source, __ATOMIC_ACQUIRE);
  if (!source) return false;
  const uint8_t variant = source() & 0x0F;
  return variant == 1 || variant == 2;
}
}  // namespace

extern "C" void uart_hw_variant_source_set(uint8_t (*source)(void)) {
  __atomic_store_n(&g_variant_source, source, __ATOMIC_RELEASE);
}

int tal_pins_open(uint32_t dal_id, tal_pins **out) {
  *out = nullptr;
  auto *p = static_cast<tal_pins *>(tal_malloc(sizeof(tal_pins)));
  if (!p) return TAL_ERROR;
  memset(p, 0, sizeof *p);
  p->dal_id = dal_id;
  if (DalDev_AttachById(DALDEVICEID_TLMM, &p->tlmm) != 0 || !p->tlmm || p->tlmm->iface->Open(p->tlmm, 0) != 0) {
    tal_pins_close(p);
    return TAL_ERROR;
  }
  const bool no_flow = flow_pins_absent(dal_id);
  for (uint32_t i = 0; i < 4; i++) {
    if (no_flow && (i == kCts || i == kRfr)) continue;
    const char *name = tal_get_string(dal_id, kPinNames[i]);
    if (!name) continue;
    if (tal_get_property(dal_id, kPinConfigs[i], &p->config[i]) != 0 || TLMM_GetGpioId(p->tlmm, name, &p->id[i]) != 0) {
      tal_pins_close(p);
      return TAL_ERROR;
    }
  }
  *out = p;
  return TAL_OK;
}

int tal_pins_enable(tal_pins *p) {
  for (uint32_t i = 0; i < 4; i++)
    if (p->id[i]) {
      // The pin is held by its id: it is configured through it, with the
      // direction, pull and drive of its configuration word.
      uint32_t c = p->config[i];
      TLMMGpioIdSettings s = {(c >> TLMM_GPIO_DIR_SHIFT) & 1u, (c >> TLMM_GPIO_PULL_SHIFT) & TLMM_GPIO_PULL_MASK,
                              (c >> TLMM_GPIO_DRIVE_SHIFT) & TLMM_GPIO_DRIVE_MASK, 0};
      if (TLMM_ConfigGpioId(p->tlmm, p->id[i], &s) != 0) return TAL_ERROR;
    }
  return TAL_OK;
}

int tal_pins_disable(tal_pins *p) {
  for (uint32_t i = 0; i < 4; i++)
    if (p->id[i] && TLMM_ConfigGpioIdInactive(p->tlmm, p->id[i]) != 0) return TAL_ERROR;
  return TAL_OK;
}

uint32_t tal_pins_rx_gpio(tal_pins *p) {
  uint32_t pin = 0;
  if (!p->id[1] || TLMM_GetGpioNumber(p->tlmm, p->config[1], &pin) != 0) return 0;
  return pin;
}

void tal_pins_close(tal_pins *p) {
  if (!p) return;
  if (p->tlmm) {
    for (uint32_t id : p->id)
      if (id) TLMM_ReleaseGpioId(p->tlmm, id);
    DalDev_Detach(p->tlmm);
  }
  tal_free(p);
}

// ---- OS services --------------------------------------------------------------------

void *tal_malloc(uint32_t size) { return sys_malloc(size); }
void tal_free(void *p) {
  if (p) sys_free(p);
}

vekt_mutex_t *tal_lock_create(void) {
  auto *m = static_cast<vekt_mutex_t *>(tal_malloc(sizeof(vekt_mutex_t)));
  if (m && vekt_pimutex_init(m) != 0) {
    tal_free(m);
    return nullptr;
  }
  return m;
}
void tal_lock_destroy(vekt_mutex_t *m) {
  if (!m) return;
  vekt_pimutex_destroy(m);
  tal_free(m);
}
void tal_lock(vekt_mutex_t *m) {
  if (m) vekt_pimutex_lock(m);
}
void tal_unlock(vekt_mutex_t *m) {
  if (m) vekt_pimutex_unlock(m);
}

vekt_signal_t *tal_event_create(void) {
  auto *e = static_cast<vekt_signal_t *>(tal_malloc(sizeof(vekt_signal_t)));
  if (e && vekt_signal_init(e) != 0) {
    tal_free(e);
    return nullptr;
  }
  return e;
}
void tal_event_destroy(vekt_signal_t *e) {
  if (!e) return;
  vekt_signal_destroy(e);
  tal_free(e);
}
void tal_event_set(vekt_signal_t *e) {
  if (e) vekt_signal_set(e, 1);
}
void tal_event_clear(vekt_signal_t *e) {
  if (e) vekt_signal_clear(e, 1);
}
int tal_event_wait(vekt_signal_t *e, uint32_t ms) {
  if (!e) return TAL_ERROR;
  uint32_t bits = 0;
  int rc = vekt_signal_wait_timed(e, 1, VEKT_SIGNAL_ANY, &bits, (uint64_t)ms * 19200u);
  if (rc == 0 && (bits & 1)) return TAL_OK;
  return rc == VEKT_ERR_TIMEOUT ? TAL_TIMEOUT : TAL_ERROR;
}

void tal_sleep_ms(uint32_t ms) { vekt_timer_sleep((uint64_t)ms * 19200u); }

int tal_dma_buffer_alloc(tal_dma_buffer *b, uint32_t size) {
  // RAM sits at its physical addresses on this chip's map, so a heap block
  // is reachable by the BAM as it is.
  // Eight-byte aligned, as a BAM takes its descriptor rings and bursts.
  b->region = tal_malloc(size + 8);
  if (!b->region) return TAL_ERROR;
  b->phys = ((uint32_t)(uintptr_t)b->region + 7u) & ~7u;
  b->virt = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b->phys));
  b->size = size;
  return TAL_OK;
}
void tal_dma_buffer_free(tal_dma_buffer *b) {
  tal_free(b->region);
  *b = tal_dma_buffer{};
}

int tal_map(tal_mapping *m, uint32_t phys, uint32_t size) {
  // There is no register-mapping service: blocks are reached at their
  // physical addresses.
  *m = tal_mapping{0, phys, phys, size};
  return phys ? 0 : -1;
}
void tal_unmap(tal_mapping *m) { *m = tal_mapping{}; }

void tal_trace(uint32_t, uint32_t, const char *, ...) {}
