// The bus layer of core 0: interrupt wrappers that only queue deferred
// work, bus notifications turned into LPM decisions, diagnostic events and
// bus-mode callbacks, and the timers that decide when LPM is entered.
#include "hsu_os_bus.h"

#include "board.h"
#include "dal.h"
#include "dsr.h"
#include "hsu_hal.h"
#include "err.h"
#include "diag_event.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "intctl.h"
#include "timetick.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kDescs = 2;
constexpr uint32_t kModeCbs = 10;
constexpr uint32_t kTrigger = INTCTL_TRIGGER_LEVEL_HIGH;
constexpr uint8_t kTimerRemoteWakeup = 10, kTimerLpmEntry = 11, kTimerDisconnected = 12, kTimerReattach = 13;
// Least time in milliseconds between a suspend and a remote wake-up; remote_wakeup puts off
// whatever is missing.
constexpr uint32_t kRemoteWakeupMinMs = 10;
constexpr uint32_t kEventSuspend = 0x585, kEventResume = 0x586;
constexpr uint32_t kReattachDelayMs = 2;

// The bus record of core 0, "SNPS USB Core" (core type 4).
struct hsu_os_bus_core {
  const char *name;
  uint8_t core_type;
  hsu_os_bus_resource resources[2]; // interrupt, memory
  hsu_os_bus_lpm_info lpm;
  uint32_t desc_count;
  hsu_os_bus_isr_desc *descs[kDescs];
  dsr_obj *lpm_dsr, *generic_dsr;
  DalDeviceHandle *intc;
  // Whether the lines are registered now, so that hooking or unhooking twice does nothing the
  // second time.
  uint8_t core_attached, phy_attached;
  uint8_t held_pwr_evt, held_hs_phy, held_core; // lines held off in LPM until its exit
  // Set by a resume notification and cleared by a suspend, so a second suspend without a resume
  // between them is ignored.
  uint8_t resumed;
  vekt_mutex_t mutex;
  // Outlives a repeated hsu_os_bus_init, so the mutex is created once until hsu_os_bus_reset
  // destroys it.
  bool mutex_ready;
  bool platform_ready;
  // The last mode handed to the callbacks; hsu_bus_mode_notify drops a repeat of it, and the LPM
  // sequence reads it to accept a software vote.
  uint32_t last_mode;
  struct {
    hsu_bus_mode_cb fn;
    void *arg;
  } mode_cbs[kModeCbs];
  hsu_os_bus_core_ops core_ops;
  hsu_os_bus_options options;
  uint32_t handling_event;
  uint32_t phy_failures, phy_recoveries;
  uint32_t dump[128];
};

uint32_t g_phy_recover; // the global recover-on-PHY-failure option, off at start

// Builds the start state for both the static record and hsu_os_bus_reset, so a test boot begins
// with the same values.
hsu_os_bus_core initial() {
  hsu_os_bus_core c{};
  c.name = "SNPS USB Core";
  c.core_type = 4;
  // For the interrupt resource the base is the line number and the size is 0, so checked() refuses
  // every register offset through it.
  c.resources[0] = {0, HSU_OS_BUS_CORE_IRQ, 0};
  c.resources[1] = {0, 0x01A00000u, 0x100000u};
  return c;
}
hsu_os_bus_core g = initial();

hsu_lpm_snps_ctx g_ctx;

// The record exists for core 0 alone, so any other index is fatal instead of being mapped to it.
void core0(uint32_t core) {
  if (core != 0) ERR_FATAL(core, 0, 0);
}

// Awake again, or a handler hooked: the lines held off come back, and the
// power events still set are taken by the controller's own handler, which
// clears them.
void release_held_lines() {
  // With no descriptor hooked the lines stay off, since nothing would clear what raised them;
  // hsu_os_bus_interrupt_init comes back here once one is.
  if (g.intc == nullptr || g.desc_count == 0) return;
  // The exchange takes the mark and clears it in one step, so each hold is answered by one enable
  // even if two callers meet here.
  if (__atomic_exchange_n(&g.held_pwr_evt, 0, __ATOMIC_ACQ_REL)) IntCtl_Enable(g.intc, HSU_OS_BUS_PWR_EVT_IRQ);
  if (__atomic_exchange_n(&g.held_hs_phy, 0, __ATOMIC_ACQ_REL)) IntCtl_Enable(g.intc, HSU_OS_BUS_HS_PHY_IRQ);
  if (__atomic_exchange_n(&g.held_core, 0, __ATOMIC_ACQ_REL) && g.core_attached)
    IntCtl_Enable(g.intc, HSU_OS_BUS_CORE_IRQ);
}

// The LPM sequence is entered only through here, under the mutex. The core, the feature flag and
// the kind are filled in afresh, while the votes in g_ctx carry over from call to call. It can
// block, which is why the interrupt wrappers queue hsu_os_lpm_dsr instead of calling it.
void lpm_call(bool enter, uint32_t kind) {
  vekt_pimutex_lock(&g.mutex);
  g_ctx.core = 0;
  g_ctx.lpm_feature_active = g.options.disable_lpm ? 0 : 1;
  g_ctx.kind = kind;
  if (enter) hsu_lpm_snps_enter(&g_ctx);
  else hsu_lpm_snps_exit(&g_ctx);
  // Tested after entries as well as exits: an entry that was filtered or still waits for its
  // second vote leaves the core awake, and its lines must be on.
  if (!g.lpm.in_lpm) release_held_lines();
  vekt_pimutex_unlock(&g.mutex);
}

void send_event(uint16_t id, uint16_t payload) { diag_event_report_payload(id, sizeof payload, &payload); }

// The interrupt wrappers: in LPM (or with an entry scheduled) an interrupt
// only queues the exit; otherwise each descriptor's ISR decides.
void core_wrapper(void *) {
  uint8_t old = hsu_log_context_get(0);
  hsu_log_context_set(0, 4);
  // A pending entry is called off and the ISRs below still run. Once in LPM the clocks are off, so
  // the wrapper returns before any ISR can touch the controller.
  if (g.lpm.entry_scheduled || g.lpm.in_lpm) {
    g.lpm.entry_scheduled = 0;
    if (g.lpm_dsr) dsr_enqueue(g.lpm_dsr, nullptr);
    if (g.lpm.in_lpm) {
      hsu_log_context_set(0, old);
      return;
    }
  }
  for (uint32_t i = 0; i < g.desc_count; i++) {
    hsu_os_bus_isr_desc *d = g.descs[i];
    // Only a return of exactly 1 asks for deferred work; a descriptor may therefore have no
    // deferred routine as long as its ISR does not return 1.
    if (d->isr(d->isr_arg) == 1) {
      if (d->dsr == nullptr) ERR_FATAL(i, 0, 0);
      // One deferred object serves every descriptor: each keeps its own
      // mark, so that a second descriptor's work is not lost while the
      // object is pending, nor run with the first one's routine.
      __atomic_store_n(&d->dsr_pending, 1u, __ATOMIC_RELEASE);
      dsr_enqueue(g.generic_dsr, nullptr);
    }
  }
  hsu_log_context_set(0, old);
}

// In LPM a PHY line only queues the exit, and with no controller handler
// hooked nothing clears what raised it: left on, the level line would be
// taken again at once, for ever, ahead of the deferred exit or the next
// start. It is held off until then (`lpm_call`, `hsu_os_bus_interrupt_init`).
void hold_in_lpm(uint32_t line, uint8_t &held) {
  if ((!g.lpm.in_lpm && g.desc_count > 0) || g.intc == nullptr) return;
  // The line is disabled before the mark is set, so whoever takes the mark enables it afterwards.
  // In the other order a release could enable first and the disable would then leave the line off
  // with no mark to bring it back.
  IntCtl_Disable(g.intc, line);
  __atomic_store_n(&held, 1, __ATOMIC_RELEASE);
}

// The exit hooks the core's line again before it leaves LPM: a host that
// connected meanwhile has the line raised, and only the controller's own
// handler, which an interrupt in LPM does not reach, clears it.
void core_irq_wrapper(void *ctx) {
  // Held before the wrapper queues the exit, so the exit finds the mark when it releases the
  // lines.
  hold_in_lpm(HSU_OS_BUS_CORE_IRQ, g.held_core);
  core_wrapper(ctx);
}

void hsu_os_usb3_pwr_evt_irq_wrapper(void *ctx) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s");
  hold_in_lpm(HSU_OS_BUS_PWR_EVT_IRQ, g.held_pwr_evt);
  core_wrapper(ctx);
}

void hsu_os_usb3_hs_phy_isr_wrapper(void *ctx) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s");
  hold_in_lpm(HSU_OS_BUS_HS_PHY_IRQ, g.held_hs_phy);
  core_wrapper(ctx);
}

void generic_dsr(dsr_obj *, void *, void *) {
  for (uint32_t i = 0; i < g.desc_count; i++) {
    hsu_os_bus_isr_desc *d = g.descs[i];
    // The mark is taken before the routine runs: an interrupt arriving during the routine sets it
    // again and queues another pass, so its work is not lost.
    if (d && __atomic_exchange_n(&d->dsr_pending, 0u, __ATOMIC_ACQ_REL)) d->dsr(d->dsr_arg);
  }
}

void arm(uint32_t &timer, uint32_t ms) { hsu_timer_set(&timer, ms, HSU_TIMER_UNIT_MS); }

// Exit of LPM from an interrupt, on a deferred-service worker.
void hsu_os_lpm_dsr(dsr_obj *, void *, void *) {
  g.lpm.entry_scheduled = 0;
  if (g.lpm.in_lpm) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, exit_lpm_intr");
    // Unhooks the core line for the length of the exit. If the cable was out at entry, the exit
    // sequence hooks it again itself; if it was in, the software exit leaves that to the code
    // below.
    hsu_os_bus_interrupt_uninit(0);
    lpm_call(false, HSU_LPM_KIND_SW);
    // With this option, no explicit wake-up delay and the cable in at entry, hooking the core line
    // is left to reattach_expired, which waits 2 ms first.
    if (g.options.reconnect_on_reset_during_suspend && g.options.remote_wakeup_delay_ms == 0 &&
        g.lpm.connected_at_entry) {
      arm(g.lpm.reattach_timer, 0);
    } else {
      hsu_os_bus_interrupt_init(0);
      // If what woke the core was not a cable, this timer puts it back to sleep after
      // entry_delay_ms, 1000 ms by default.
      arm(g.lpm.disconnected_timer, g.lpm.entry_delay_ms);
    }
  } else if (hsu_timer_get_remaining(&g.lpm.entry_timer, HSU_TIMER_UNIT_MS) > 0 && hsu_os_bus_is_connected(0)) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, cacnel lpm_entry_timer HSU int in LPM pend");
    hsu_timer_cancel(&g.lpm.entry_timer);
  }
}

void lpm_entry_expired(uint32_t core) {
  core0(core);
  // The timer has fired, so the flag goes first: an interrupt from here on is judged by in_lpm
  // alone.
  g.lpm.entry_scheduled = 0;
  lpm_call(true, HSU_LPM_KIND_SW);
}

void disconnected_expired(uint32_t core) {
  // Looks at the cable again at expiry, since it may have been plugged in while the timer ran.
  if (g.lpm.disconnected_check_armed && !hsu_os_bus_is_connected(core)) lpm_call(true, HSU_LPM_KIND_SW);
}

void remote_wakeup_expired(uint32_t core) {
  uint32_t pending = g.lpm.wakeup_pending;
  // Cleared before the host is woken, so that the next suspend may arm a delayed wake-up again.
  g.lpm.wakeup_pending = 0;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, is_remote_wakeup_pending %u", pending);
  // With no delay configured, a cleared mark means there is no request left to serve, for instance
  // after hsu_os_bus_resume withdrew it.
  if (g.options.remote_wakeup_delay_ms == 0 && !pending) return;
  // Without a core_state operation the state counts as 0, so the wake-up goes through wakeup_host.
  int state = g.core_ops.core_state ? g.core_ops.core_state(core) : 0;
  if (state == 3 && g.core_ops.remote_wakeup_all) g.core_ops.remote_wakeup_all(core);
  else if (g.core_ops.wakeup_host) g.core_ops.wakeup_host(core); // the core's, given by the selector
}

void reattach_expired(uint32_t) {
  // This sleeps in the timer's callback, so the core line comes back 2 ms after the expiry at the
  // earliest.
  hsu_os_sleep_ms(kReattachDelayMs);
  hsu_os_bus_interrupt_init(0);
}

void restart_core(uint32_t core) {
  if (g.core_ops.restart_core) g.core_ops.restart_core(core);
  else HSU_ULOG_FN(HSU_LOG_BUS, "%s, restart_waits_for_conf_sel, core %u", core); // before the selector started the stack
}

uint32_t now_ms() { return timetick_get_ms(); }

// Wakes the core, then checks that the suspend has lasted long enough. Returns -1 without a cable,
// 0 when the minimum has passed, and -11 when remote_wakeup_expired will wake the host later.
int remote_wakeup(uint32_t core) {
  if (!hsu_os_bus_is_connected(core)) return -1;
  hsu_os_bus_cancel_scheduled_lpm_entry(core);
  // Set before the exit, because the sequence logs it and clears it as it finishes.
  g.lpm.wakeup_in_progress = 1;
  lpm_call(false, HSU_LPM_KIND_SW);
  uint32_t now = now_ms();
  uint32_t elapsed = 0;
  // A time before the stamp means the millisecond count has wrapped. Elapsed stays 0, so the full
  // minimum of 10 ms is waited.
  if (now < g.lpm.suspend_stamp_ms) {
    g.lpm.suspend_stamp_ms = now;
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, suspend_to_remote_wakeup_elapsed_time, xcp_tick_wrapped_around, time_stamp %ums", now);
  } else {
    elapsed = now - g.lpm.suspend_stamp_ms;
  }
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, suspend_to_remote_wakeup_elaspsed_time %u", elapsed);
  // Suspended at 5000 ms and asked at 5004 ms, elapsed is 4, so the timer is armed for 6 ms and
  // -11 is returned. Asked at 5010 ms, elapsed is 10 and the call returns 0.
  if (elapsed < kRemoteWakeupMinMs) {
    uint32_t remaining = kRemoteWakeupMinMs - elapsed;
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, remote_wakup_min_delay_timer_scheduled, remaining_time %u, min_delay %u", remaining,
                kRemoteWakeupMinMs);
    g.lpm.wakeup_pending = 1;
    arm(g.lpm.remote_wakeup_timer, remaining);
    return -11;
  }
  hsu_bus_event_log(0xE, 0);
  return 0;
}

} // namespace

// The table is copied, so the caller's need not live on; null takes every operation away, and each
// use here tests its pointer first.
extern "C" void hsu_os_bus_core_ops_set(const hsu_os_bus_core_ops *ops) { g.core_ops = ops ? *ops : hsu_os_bus_core_ops{}; }

extern "C" void hsu_os_bus_allow_enumeration(uint32_t core) {
  core0(core);
  if (g.core_ops.allow_enumeration) g.core_ops.allow_enumeration(core);
}
// Copies the options; null puts them all back to zero.
extern "C" void hsu_os_bus_options_set(const hsu_os_bus_options *options) {
  g.options = options ? *options : hsu_os_bus_options{};
}

// Points at the live record, so a later hsu_os_bus_options_set shows through a pointer already
// held.
extern "C" const hsu_os_bus_options *hsu_os_bus_options_get(void) { return &g.options; }

extern "C" int hsu_os_bus_init(void) {
  hsu_hal_init();
  // Wipes the timer handles too, so it has to come before the timers are made. Descriptors,
  // options and core operations are left as they were.
  g.lpm = hsu_os_bus_lpm_info{};
  g.lpm.lpm_allowed = 1;
  g.lpm.entry_delay_ms = HSU_OS_BUS_LPM_ENTRY_DELAY_MS;
  g.lpm.disconnected_check_armed = 1;
  g.lpm.remote_wakeup_timer = hsu_timer_init(kTimerRemoteWakeup, HSU_TIMER_F_GIANT, remote_wakeup_expired, 0);
  g.lpm.entry_timer = hsu_timer_init(kTimerLpmEntry, HSU_TIMER_F_GIANT, lpm_entry_expired, 0);
  g.lpm.disconnected_timer = hsu_timer_init(kTimerDisconnected, HSU_TIMER_F_GIANT, disconnected_expired, 0);
  g.lpm.reattach_timer = hsu_timer_init(kTimerReattach, HSU_TIMER_F_GIANT, reattach_expired, 0);
  g.resumed = 0;
  if (!g.mutex_ready) g.mutex_ready = vekt_pimutex_init(&g.mutex) == 0;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, gpio_vdd_logging_not_configured");
  return 0;
}

extern "C" void hsu_os_bus_uninit(void) {}

extern "C" void hsu_os_bus_platform_init(void) {
  // Once a boot: the clients it makes are the core's for good, and the
  // selector's bring-up runs again on every core restart.
  if (g.platform_ready) return;
  g.platform_ready = true;
  hsu_vregmgr_init();
  // The rail comes up before the clock and oscillator clients are made.
  hsu_vregmgr_turn_on(0);
  hsu_clkmgr_init();
  hsu_xo_init();
}

extern "C" hsu_os_bus_lpm_info *hsu_os_bus_get_lpm_info(uint32_t core) {
  core0(core);
  return &g.lpm;
}

// Hooks one of at most two descriptors. The caller sets the core field beforehand and keeps the
// descriptor alive until teardown, because only its address is stored. A null ISR, another core or
// a third descriptor is fatal.
extern "C" int hsu_os_bus_setup_intr(hsu_os_bus_isr_desc *desc, uint32_t (*isr)(void *), void *isr_arg,
                                     void (*dsr)(void *), void *dsr_arg) {
  if (desc == nullptr || isr == nullptr || desc->core != 0 || g.desc_count >= kDescs || g.descs[g.desc_count])
    ERR_FATAL(g.desc_count, 0, 0);
  desc->isr = isr;
  desc->isr_arg = isr_arg;
  desc->dsr = dsr;
  desc->dsr_arg = dsr_arg;
  desc->sw_event_bits = 0;
  desc->dsr_pending = 0;
  g.descs[g.desc_count++] = desc;
  // Only after the count has gone up: hsu_os_bus_interrupt_init returns at once while no
  // descriptor is hooked.
  if (g.desc_count == 1) hsu_os_bus_interrupt_init(0);
  if (g.lpm_dsr == nullptr && !dsr_create(&g.lpm_dsr, hsu_os_lpm_dsr, &g, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) ERR_FATAL(0, 0, 0);
  if (g.generic_dsr == nullptr &&
      !dsr_create(&g.generic_dsr, generic_dsr, nullptr, DSR_PRI_HIGH, DSR_CONTEXT_ISR))
    ERR_FATAL(1, 0, 0);
  return 0;
}

// Descriptors come off in the reverse of the order they were hooked; any but the last one is
// fatal. The lines and deferred objects go with the final descriptor.
extern "C" void hsu_os_bus_teardown_intr(hsu_os_bus_isr_desc *desc) {
  if (g.desc_count == 0 || g.descs[g.desc_count - 1] != desc) ERR_FATAL(g.desc_count, 0, 0);
  g.descs[--g.desc_count] = nullptr;
  if (g.desc_count == 0) {
    // The lines are unhooked before the deferred objects are destroyed, since the wrappers behind
    // those lines queue them.
    hsu_os_bus_interrupt_uninit(0);
    if (g.phy_attached) {
      IntCtl_DeregisterIsr(g.intc, HSU_OS_BUS_PWR_EVT_IRQ);
      IntCtl_DeregisterIsr(g.intc, HSU_OS_BUS_HS_PHY_IRQ);
      g.phy_attached = 0;
    }
    // The deferred objects serve the descriptors still hooked.
    if (g.lpm_dsr) dsr_destroy(g.lpm_dsr);
    if (g.generic_dsr) dsr_destroy(g.generic_dsr);
    // Null makes the next hsu_os_bus_setup_intr create them again.
    g.lpm_dsr = g.generic_dsr = nullptr;
  }
}

// Hooks the core line, and the two PHY lines the first time. Setup, the LPM exit, the deferred
// exit and the reattach timer may each call it, in any order, because it returns when the core
// line is already hooked or no descriptor exists.
extern "C" void hsu_os_bus_interrupt_init(uint32_t core) {
  core0(core);
  if (g.desc_count == 0 || g.core_attached) return;
  if (g.intc == nullptr && (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g.intc) != 0 || g.intc == nullptr))
    ERR_FATAL(0, 0, 0);
  if (IntCtl_RegisterIsr(g.intc, HSU_OS_BUS_CORE_IRQ, core_irq_wrapper, nullptr, kTrigger) != 0) ERR_FATAL(75, 0, 0);
  g.core_attached = 1;
  // These two survive hsu_os_bus_interrupt_uninit, so a later hook of the core line must not
  // register them again.
  if (!g.phy_attached) {
    if (IntCtl_RegisterIsr(g.intc, HSU_OS_BUS_PWR_EVT_IRQ, hsu_os_usb3_pwr_evt_irq_wrapper, nullptr, kTrigger) != 0)
      ERR_FATAL(74, 0, 0);
    if (IntCtl_RegisterIsr(g.intc, HSU_OS_BUS_HS_PHY_IRQ, hsu_os_usb3_hs_phy_isr_wrapper, nullptr, kTrigger) != 0) ERR_FATAL(166, 0, 0);
    g.phy_attached = 1;
  }
  // The LPM exit calls this while in_lpm is still 1. The lines then stay held until lpm_call
  // releases them after the sequence.
  if (!g.lpm.in_lpm) release_held_lines();
}

// The power-event and PHY interrupts stay attached as wake-up sources.
extern "C" void hsu_os_bus_interrupt_uninit(uint32_t core) {
  core0(core);
  if (!g.core_attached) return;
  if (IntCtl_DeregisterIsr(g.intc, HSU_OS_BUS_CORE_IRQ) != 0) ERR_FATAL(75, 0, 0);
  g.core_attached = 0;
  __atomic_store_n(&g.held_core, 0, __ATOMIC_RELEASE); // the next hook enables it
}

extern "C" int hsu_os_bus_core_interrupt_attached(void) { return g.core_attached; }

namespace {
void single_uninit(uint32_t core, uint32_t irq) {
  core0(core);
  if (g.intc == nullptr || IntCtl_DeregisterIsr(g.intc, irq) != 0) ERR_FATAL(irq, 0, 0);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, core_index %u", core);
}

// Only the start offset needs testing: it is a multiple of the width and the size is 0x100000, so
// the last 4-byte access starts at 0xFFFFC and ends inside. Offset 0x100000 is fatal, and so is
// offset 2 with width 4.
hsu_os_bus_resource &checked(hsu_os_bus_resource *res, uint32_t offset, uint32_t width) {
  if (res == nullptr || res->core != 0 || offset % width != 0 || offset >= res->size) ERR_FATAL(offset, width, 0);
  return *res;
}

// A register touched while the core sleeps wakes it first, and lets it
// sleep again afterwards.
template <typename F> auto access(F f) {
  // Read before the wake-up, which clears in_lpm; afterwards nothing would tell that the core had
  // been asleep.
  bool was = g.lpm.in_lpm;
  if (was) hsu_os_bus_lpm_exit_for_access(0);
  auto v = f();
  // Without a cable this starts the entry delay, so a run of accesses shares one wake-up; with a
  // cable it casts the software vote at once.
  if (was) hsu_os_bus_schedule_lpm_entry(0);
  return v;
}
} // namespace

extern "C" void hsu_os_bus_lfps_interrupt_uninit(uint32_t core) { single_uninit(core, 235); }
extern "C" void hsu_os_bus_pwr_evnt_interrupt_uninit(uint32_t core) { single_uninit(core, HSU_OS_BUS_PWR_EVT_IRQ); }
extern "C" void hsu_os_bus_usb2_phy_interrupt_uninit(uint32_t core) { single_uninit(core, 168); }

namespace {
constexpr uint32_t kPhyBlockReg = 0x184, kPhyBlockBit = 0x800000u;

// Serves both directions: a write sends *value and a read fills it. Each failure is counted,
// whether or not a recovery follows, and a set kPhyBlockBit is fatal before the PHY is touched.
int phy_access(bool write, uint8_t reg, uint8_t *value, uint32_t recover, uint32_t core) {
  if (hsu_hal_read32(static_cast<uint8_t>(core), kPhyBlockReg) & kPhyBlockBit) ERR_FATAL(reg, core, 0);
  uint32_t rc = write ? hsu_hal_ulpi_write(static_cast<uint8_t>(core), 0, reg, *value)
                      : hsu_hal_ulpi_read(static_cast<uint8_t>(core), 0, reg, value);
  if (rc == HSU_HAL_OK) return 1;
  g.phy_failures++;
  // Both the caller and the global option must ask for recovery. The restart is queued on the
  // adaptation task and not run here, so the caller gets its 0 back first.
  if (recover && g_phy_recover) {
    g.phy_recoveries++;
    hsu_al_task_enqueue_cmd_with_lock(restart_core, core);
  }
  return 0;
}
} // namespace

extern "C" int hsu_os_bus_read_from_phy(uint8_t reg, uint8_t *value, uint32_t recover, uint32_t core) {
  if (value == nullptr) ERR_FATAL(reg, 0, 0);
  return phy_access(false, reg, value, recover, core);
}

extern "C" int hsu_os_bus_write_to_phy(uint8_t reg, uint8_t value, uint32_t recover, uint32_t core) {
  return phy_access(true, reg, &value, recover, core);
}

extern "C" void hsu_os_bus_phy_recovery_set(uint32_t on) { g_phy_recover = on; }
// Either pointer may be null when only the other count is wanted.
extern "C" void hsu_os_bus_phy_counters(uint32_t *failures, uint32_t *recoveries) {
  if (failures) *failures = g.phy_failures;
  if (recoveries) *recoveries = g.phy_recoveries;
}

extern "C" void hsu_os_bus_crash_dump(void) {
  uint32_t saved = vekt_int_lock();
  // With the clock off the registers are not read and the dump keeps what it held. With it on, 128
  // words are copied, from offset 0 to 0x1FC of the memory resource.
  if (hsu_clkmgr_is_clock_on(0))
    for (uint32_t i = 0; i < 128; i++) g.dump[i] = board_reg_read32(g.resources[1].base + 4 * i);
  vekt_int_unlock(saved);
}

// Hands out a pointer into the record: type 1 is the interrupt, type 3 the memory. Nothing is
// allocated, so the release only checks that the handle is one of these two.
extern "C" hsu_os_bus_resource *hsu_os_bus_alloc_resource(uint32_t core, uint32_t type, uint32_t rid) {
  core0(core);
  if ((type != 1 && type != 3) || rid != 0) ERR_FATAL(type, rid, 0);
  return &g.resources[type == 1 ? 0 : 1];
}

extern "C" void hsu_os_bus_release_resource(uint32_t core, hsu_os_bus_resource *handle) {
  core0(core);
  if (handle != &g.resources[0] && handle != &g.resources[1]) ERR_FATAL(0, 0, 0);
}

extern "C" uint8_t hsu_os_bus_space_read_1(hsu_os_bus_resource *res, uint32_t offset) {
  hsu_os_bus_resource &r = checked(res, offset, 1);
  return access([&] { return board_reg_read8(r.base + offset); });
}
extern "C" uint16_t hsu_os_bus_space_read_2(hsu_os_bus_resource *res, uint32_t offset) {
  hsu_os_bus_resource &r = checked(res, offset, 2);
  return access([&] { return board_reg_read16(r.base + offset); });
}
extern "C" uint32_t hsu_os_bus_space_read_4(hsu_os_bus_resource *res, uint32_t offset) {
  hsu_os_bus_resource &r = checked(res, offset, 4);
  return access([&] { return board_reg_read32(r.base + offset); });
}
extern "C" void hsu_os_bus_space_write_1(hsu_os_bus_resource *res, uint32_t offset, uint8_t value) {
  hsu_os_bus_resource &r = checked(res, offset, 1);
  // access() returns what its function returns, so the writers give a 0 after the write, which is
  // dropped.
  access([&] { return board_reg_write8(r.base + offset, value), 0; });
}
extern "C" void hsu_os_bus_space_write_2(hsu_os_bus_resource *res, uint32_t offset, uint16_t value) {
  hsu_os_bus_resource &r = checked(res, offset, 2);
  // Sampled here as well, since access() has already woken the core by the time the test below
  // runs.
  bool was = g.lpm.in_lpm;
  access([&] { return board_reg_write16(r.base + offset, value), 0; });
  if (was) hsu_os_bus_start_disconnected_check();
}
extern "C" void hsu_os_bus_space_write_4(hsu_os_bus_resource *res, uint32_t offset, uint32_t value) {
  hsu_os_bus_resource &r = checked(res, offset, 4);
  access([&] { return board_reg_write32(r.base + offset, value), 0; });
}

extern "C" int hsu_os_bus_is_connected(uint32_t core) {
  core0(core);
  // In LPM the answer is the cable state recorded at entry; a cable plugged in or pulled during
  // sleep shows only after the exit.
  return g.lpm.in_lpm ? g.lpm.connected_at_entry : hsu_vregmgr_is_vbus_high();
}

// Without a cable the entry waits for the timer and an interrupt can still call it off. With one,
// the software vote is cast now, and the sequence takes it only in the suspended mode.
extern "C" void hsu_os_bus_schedule_lpm_entry(uint32_t core) {
  core0(core);
  if (!hsu_os_bus_is_connected(core)) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, schedule lpm timer set");
    arm(g.lpm.entry_timer, g.lpm.entry_delay_ms);
    g.lpm.entry_scheduled = 1;
  } else {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, schedule lpm sw vote");
    lpm_call(true, HSU_LPM_KIND_SW);
  }
}

extern "C" void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core) {
  core0(core);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, core %u", core);
  // The flag and the timer go together: with the flag left set, the next interrupt would queue an
  // LPM exit for an entry that no longer comes.
  g.lpm.entry_scheduled = 0;
  hsu_timer_cancel(&g.lpm.entry_timer);
}

// Allowing LPM does not enter it: the disconnected timer makes the attempt after the entry delay,
// if no cable is in by then.
extern "C" void hsu_os_bus_lpm_enable(uint32_t core) {
  g.lpm.lpm_allowed = 1;
  if (core == 0) arm(g.lpm.disconnected_timer, g.lpm.entry_delay_ms);
}

extern "C" void hsu_os_bus_lpm_disable(uint32_t core) {
  core0(core);
  // The exit has to come before the permission is withdrawn, because the sequence filters exits
  // once lpm_allowed is 0 and a sleeping core would stay asleep. lpm_call takes and drops the
  // mutex itself, so the lock is taken only afterwards.
  lpm_call(false, HSU_LPM_KIND_SW);
  vekt_pimutex_lock(&g.mutex);
  g.lpm.lpm_allowed = 0;
  vekt_pimutex_unlock(&g.mutex);
}

extern "C" void hsu_os_bus_start_disconnected_check(void) {
  if (g.lpm.lpm_allowed) arm(g.lpm.disconnected_timer, g.lpm.entry_delay_ms);
}

extern "C" void hsu_os_bus_lpm_exit_for_access(uint32_t core) {
  core0(core);
  if (g.lpm.in_lpm) lpm_call(false, HSU_LPM_KIND_SW);
}

extern "C" void hsu_os_bus_lpm_enter_kind(uint32_t core, uint32_t kind) {
  core0(core);
  lpm_call(true, kind);
}

extern "C" void hsu_os_bus_lpm_exit_kind(uint32_t core, uint32_t kind) {
  core0(core);
  lpm_call(false, kind);
}

// Passes a cable change on as if the core had interrupted: the bits are left in each descriptor
// and the wrapper runs the ISRs. In LPM the wrapper only queues the exit, and the bits stay set in
// the descriptors.
extern "C" void hsu_os_bus_vbus_event(uint32_t core, uint32_t bits) {
  core0(core);
  // Interrupts are off so that an ISR on this processor cannot change the bits halfway through the
  // update.
  uint32_t saved = vekt_int_lock();
  for (uint32_t i = 0; i < g.desc_count; i++) g.descs[i]->sw_event_bits |= bits;
  vekt_int_unlock(saved);
  core_wrapper(nullptr);
}

extern "C" int hsu_os_bus_suspend(uint32_t core, uint32_t suspended) {
  if (core != 0) return -22;
  hsu_timer_cancel(&g.lpm.disconnected_timer);
  if (suspended) {
    // An explicit delay arms the host wake-up at suspend time, unless one is already pending.
    if (g.options.remote_wakeup_delay_ms && !g.lpm.wakeup_pending) {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, explicit_remote_wakeup_delay %ums", g.options.remote_wakeup_delay_ms);
      g.lpm.wakeup_pending = 1;
      arm(g.lpm.remote_wakeup_timer, g.options.remote_wakeup_delay_ms);
    }
    // remote_wakeup measures its 10 ms minimum from this stamp.
    g.lpm.suspend_stamp_ms = now_ms();
  }
  send_event(kEventSuspend, suspended ? 1 : 0);
  // The mode must be suspended before the next call, or the LPM sequence would refuse its software
  // vote.
  hsu_bus_mode_notify(0, HSU_BUS_MODE_SUSPENDED);
  hsu_os_bus_schedule_lpm_entry(core);
  return 0;
}

extern "C" int hsu_os_bus_resume(uint32_t core, uint32_t resumed) {
  if (core != 0) return -22;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, os_bus_resume, core %u, dev_mode_b %u", core, 1u);
  hsu_os_bus_cancel_scheduled_lpm_entry(core);
  // A host that resumed the bus by itself needs no wake-up, so a delayed one is withdrawn with its
  // timer.
  if (resumed) {
    hsu_timer_cancel(&g.lpm.remote_wakeup_timer);
    g.lpm.wakeup_pending = 0;
  }
  hsu_bus_mode_notify(0, HSU_BUS_MODE_RESUMED);
  return 0;
}

extern "C" int hsu_os_notify(uint32_t event, uint32_t arg) {
  // The core index is in the low 16 bits of the argument; the upper bits are ignored.
  uint32_t core = arg & 0xFFFFu;
  if (core != 0) ERR_FATAL(event, core, 0);
  g.handling_event = event;
  if (event <= HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE)
    hsu_ulog_enum(HSU_LOG_BUS, "%s, hsu_os_notify_entry, core_index %u", event + 1, HSU_LOG_ENUM_NOTIFY, 1, core);
  int rc = 0;
  switch (event) {
  case HSU_OS_NOTIFY_DEVICE_CONNECT:
    // The core's restart allows enumeration at its end. Allowed here as
    // well, the host enumerated the device at once and the restart then
    // took it off the bus under the host's transfers, which were lost.
    if (g.core_ops.allow_enumeration && !g.core_ops.restart_core) g.core_ops.allow_enumeration(core);
    hsu_al_task_enqueue_cmd_with_lock(restart_core, core);
    hsu_bus_mode_notify(core, HSU_BUS_MODE_CONNECTED);
    break;
  case HSU_OS_NOTIFY_DEVICE_DISCONNECT:
    // The entry scheduled below has its own timer, so the running cable check is dropped.
    hsu_timer_cancel(&g.lpm.disconnected_timer);
    if (g.core_ops.disallow_enumeration) g.core_ops.disallow_enumeration(core);
    hsu_os_bus_schedule_lpm_entry(core);
    hsu_bus_mode_notify(core, HSU_BUS_MODE_DISCONNECTED);
    break;
  case HSU_OS_NOTIFY_DEVICE_SUSPEND:
    // Acts once for each resume: resume, suspend, suspend runs hsu_os_bus_suspend for the first
    // suspend only, and a suspend before any resume does nothing.
    if (g.resumed) {
      hsu_os_bus_suspend(core, 1);
      g.resumed = 0;
      hsu_bus_event_log(0x15, core);
    }
    break;
  case HSU_OS_NOTIFY_DEVICE_RESUME:
    hsu_os_bus_resume(core, 1);
    g.resumed = 1;
    hsu_bus_event_log(0x16, core);
    break;
  case HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED:
    send_event(kEventResume, 1);
    hsu_bus_mode_notify(core, HSU_BUS_MODE_RESUME_COMPLETED);
    break;
  // The only event whose result reaches the caller: -1, -11 or 0 from remote_wakeup. The others
  // return 0.
  case HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP: rc = remote_wakeup(core); break;
  case HSU_OS_NOTIFY_DEVICE_CONFIGURED: hsu_bus_mode_notify(core, HSU_BUS_MODE_CONFIGURED); break;
  case HSU_OS_NOTIFY_DEVICE_UNCONFIGURED: hsu_bus_mode_notify(core, HSU_BUS_MODE_UNCONFIGURED); break;
  case HSU_OS_NOTIFY_DEVICE_RESET:
    hsu_bus_event_log(0x17, core);
    hsu_bus_mode_notify(core, HSU_BUS_MODE_RESET);
    break;
  default: break; // the speed change is an empty hook
  }
  return rc;
}

extern "C" void hsu_os_bus_memory_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

extern "C" void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
  core0(core);
  if (g.last_mode == mode) return;
  // Stored before the callbacks run, so one that calls hsu_bus_mode_get sees the new mode. They
  // run in slot order in the caller's context.
  g.last_mode = mode;
  for (auto &cb : g.mode_cbs)
    if (cb.fn) cb.fn(mode, cb.arg);
}

// Takes the first slot with both fields null and returns 1, or 0 when all ten are taken. A pair
// registered twice holds two slots and is called twice. The current mode is not reported on
// registering; hsu_bus_mode_get gives it.
extern "C" int hsu_bus_mode_register(uint32_t core, hsu_bus_mode_cb fn, void *arg) {
  core0(core);
  for (auto &cb : g.mode_cbs)
    if (cb.fn == nullptr && cb.arg == nullptr) {
      cb.fn = fn;
      cb.arg = arg;
      return 1;
    }
  return 0;
}

extern "C" void hsu_bus_mode_unregister(uint32_t core, hsu_bus_mode_cb fn, void *arg) {
  core0(core);
  // Function and argument must both match, and only the first match is freed, so a pair registered
  // twice needs two calls. An unknown pair is ignored.
  for (auto &cb : g.mode_cbs)
    if (cb.fn == fn && cb.arg == arg) {
      cb.fn = nullptr;
      cb.arg = nullptr;
      return;
    }
}

extern "C" uint32_t hsu_bus_mode_get(uint32_t core) {
  core0(core);
  return g.last_mode;
}

extern "C" hsu_lpm_snps_ctx *hsu_lpm_snps_get_ctx(void) { return &g_ctx; }

extern "C" void hsu_os_bus_reset(void) {
  // The mutex lives inside the record, so it is destroyed before the record is overwritten.
  // Resetting g_ctx below also drops the LPM votes.
  if (g.mutex_ready) vekt_pimutex_destroy(&g.mutex);
  g = initial();
  g_phy_recover = 0;
  g_ctx = hsu_lpm_snps_ctx{};
}
