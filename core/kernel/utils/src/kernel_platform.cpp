// The drivers' operations the image registers, each field falling back to
// "not there" so that a caller never calls a null pointer and never sees a
// success that did not happen.
#include "kernel_platform.h"

namespace {

constexpr int kNotThere = -1;

int no_attach(void **) { return kNotThere; }
int no_handle_op(void *) { return kNotThere; }
int no_read64(void *, uint64_t *) { return kNotThere; }
int no_read32(void *, uint32_t *) { return kNotThere; }
int no_convert(void *, uint64_t, uint32_t, uint64_t *) { return kNotThere; }
int no_match(void *, uint64_t, uint64_t, uint64_t *) { return kNotThere; }
int no_enable(void *, uint32_t) { return kNotThere; }
uint64_t no_sclk() { return 0; }
void no_wait(uint32_t) {}
int not_controller(void *) { return 0; }
int no_isr(void *, uint32_t, void (*)(void *), void *, uint32_t) { return kNotThere; }
int no_open_by_id(uint32_t, kernel_prop_set *) { return kNotThere; }
int no_open_by_name(const char *, kernel_prop_set *) { return kNotThere; }
int no_read_u32(const void *, const char *, uint32_t *) { return kNotThere; }

constexpr kernel_system_timer_ops kNoSystemTimer = {
    .attach = no_attach,
    .detach = no_handle_op,
    .read_count = no_read64,
    .get_frequency = no_read32,
    .to_ticks = no_convert,
    .from_ticks = no_convert,
    .program_match = no_match,
    .match_interrupt_enable = no_enable,
    .min_rearm_ticks = no_read32,
    .noop = no_handle_op,
    .sclk_now = no_sclk,
    .busywait_us = no_wait,
};

constexpr kernel_interrupt_ops kNoInterrupts = {
    .attach = no_attach,
    .detach = no_handle_op,
    .is_controller = not_controller,
    .register_isr = no_isr,
    .deregister_isr = no_enable,
};

constexpr kernel_prop_ops kNoProps = {
    .open_by_id = no_open_by_id,
    .open_by_name = no_open_by_name,
    .read_u32 = no_read_u32,
};

kernel_system_timer_ops g_timer = kNoSystemTimer;
kernel_interrupt_ops g_interrupts = kNoInterrupts;
kernel_prop_ops g_props = kNoProps;

template <typename F>
void take(F &slot, F given, F missing) {
  slot = given ? given : missing;
}

}  // namespace

extern "C" void kernel_system_timer_ops_set(const kernel_system_timer_ops *ops) {
  const kernel_system_timer_ops &o = ops ? *ops : kNoSystemTimer;
  const kernel_system_timer_ops &d = kNoSystemTimer;
  take(g_timer.attach, o.attach, d.attach);
  take(g_timer.detach, o.detach, d.detach);
  take(g_timer.read_count, o.read_count, d.read_count);
  take(g_timer.get_frequency, o.get_frequency, d.get_frequency);
  take(g_timer.to_ticks, o.to_ticks, d.to_ticks);
  take(g_timer.from_ticks, o.from_ticks, d.from_ticks);
  take(g_timer.program_match, o.program_match, d.program_match);
  take(g_timer.match_interrupt_enable, o.match_interrupt_enable, d.match_interrupt_enable);
  take(g_timer.min_rearm_ticks, o.min_rearm_ticks, d.min_rearm_ticks);
  take(g_timer.noop, o.noop, d.noop);
  take(g_timer.sclk_now, o.sclk_now, d.sclk_now);
  take(g_timer.busywait_us, o.busywait_us, d.busywait_us);
}

extern "C" void kernel_interrupt_ops_set(const kernel_interrupt_ops *ops) {
  const kernel_interrupt_ops &o = ops ? *ops : kNoInterrupts;
  const kernel_interrupt_ops &d = kNoInterrupts;
  take(g_interrupts.attach, o.attach, d.attach);
  take(g_interrupts.detach, o.detach, d.detach);
  take(g_interrupts.is_controller, o.is_controller, d.is_controller);
  take(g_interrupts.register_isr, o.register_isr, d.register_isr);
  take(g_interrupts.deregister_isr, o.deregister_isr, d.deregister_isr);
}

extern "C" void kernel_prop_ops_set(const kernel_prop_ops *ops) {
  const kernel_prop_ops &o = ops ? *ops : kNoProps;
  const kernel_prop_ops &d = kNoProps;
  take(g_props.open_by_id, o.open_by_id, d.open_by_id);
  take(g_props.open_by_name, o.open_by_name, d.open_by_name);
  take(g_props.read_u32, o.read_u32, d.read_u32);
}

extern "C" const kernel_system_timer_ops *kernel_system_timer(void) { return &g_timer; }
extern "C" const kernel_interrupt_ops *kernel_interrupts(void) { return &g_interrupts; }
extern "C" const kernel_prop_ops *kernel_props(void) { return &g_props; }
