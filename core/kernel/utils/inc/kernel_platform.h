/* What the kernel's timers, tick, time services, trace limiter and start-up
 * framework need of the drivers above them, as operations the image fills
 * by field name and registers before the boot: the kernel sits below the
 * drivers, so it calls them only through these tables. Handles are the
 * driver layer's own and are only kept and handed back. */
#ifndef KERNEL_PLATFORM_H
#define KERNEL_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The chip's system timer ("SystemTimer"). Every operation answers 0 when
 * done, as the driver does. */
typedef struct {
  int (*attach)(void **timer); /* a new reference on the device */
  int (*detach)(void *timer);
  int (*read_count)(void *timer, uint64_t *count);
  int (*get_frequency)(void *timer, uint32_t *hz);
  int (*to_ticks)(void *timer, uint64_t value, uint32_t unit, uint64_t *ticks);
  int (*from_ticks)(void *timer, uint64_t ticks, uint32_t unit, uint64_t *value);
  int (*program_match)(void *timer, uint64_t match, uint64_t now, uint64_t *programmed);
  int (*match_interrupt_enable)(void *timer, uint32_t enable);
  int (*min_rearm_ticks)(void *timer, uint32_t *ticks);
  int (*noop)(void *timer);
  /* The sleep clock's count, without a handle. */
  uint64_t (*sclk_now)(void);
  /* A delay that spins, usable with interrupts masked. */
  void (*busywait_us)(uint32_t microseconds);
} kernel_system_timer_ops;

/* The interrupt controller, attached by its device id. */
typedef struct {
  int (*attach)(void **intc);
  int (*detach)(void *intc);
  /* Nonzero when the handle is the controller's own device record. */
  int (*is_controller)(void *intc);
  int (*register_isr)(void *intc, uint32_t line, void (*isr)(void *), void *context, uint32_t trigger);
  int (*deregister_isr)(void *intc, uint32_t line);
} kernel_interrupt_ops;

/* An opened set of device properties: the driver's handle, held in place. */
typedef struct {
  uintptr_t words[2];
} kernel_prop_set;

/* The device configuration's properties. Opens and reads answer 0 when the
 * set or the property is there; a read gives the property's word. */
typedef struct {
  int (*open_by_id)(uint32_t device_id, kernel_prop_set *set);
  int (*open_by_name)(const char *name, kernel_prop_set *set);
  int (*read_u32)(const void *set, const char *name, uint32_t *value);
} kernel_prop_ops;

/* Copied; a null field, or a null table, is an operation not there: it
 * answers -1 (an attach or an open that fails, a read of nothing), the
 * sleep clock reads 0 and the delay returns at once. Set before the boot. */
void kernel_system_timer_ops_set(const kernel_system_timer_ops *ops);
void kernel_interrupt_ops_set(const kernel_interrupt_ops *ops);
void kernel_prop_ops_set(const kernel_prop_ops *ops);

/* The tables in force: every field is callable. */
const kernel_system_timer_ops *kernel_system_timer(void);
const kernel_interrupt_ops *kernel_interrupts(void);
const kernel_prop_ops *kernel_props(void);

#ifdef __cplusplus
}
#endif

#endif
