/* The boot path: reset handler, warm start and power collapse, the kernel's
 * application-define hook and the first two threads. */
#ifndef VEKT_BOOT_H
#define VEKT_BOOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *start;
  void *end;
} vekt_heap_area_t;

/* The idle thread calls the hook to sleep, with the permitted sleep time as
 * a 64-bit timetick count (all ones: nothing limits it). */
void vekt_idle_hook_set(void (*hook)(uint64_t counts));
/* Called once by the application-define hook, when set. */
void vekt_start_hook_set(void (*hook)(void));
/* Mode 0 waits for an interrupt; 1 and 2 enter power collapse; else -4. */
int vekt_power_collapse(uint32_t mode, uint32_t argument, uint32_t deep);
void vekt_lpm_enter(uint32_t mode);
void vekt_system_halt(void) __attribute__((noreturn));
int vekt_heap_area_get(vekt_heap_area_t *out);
/* The idle thread's loop (the entry of "Idle"). */
void *vekt_idle_main(void *arg);
/* The moment the idle thread last went to sleep (timetick counts). */
uint64_t vekt_idle_sleep_start(void);
uint32_t vekt_warm_boot_count(void);

/* The reset handler; main hands the kernel its application-define hook and
 * enters the kernel. */
void boot_reset_handler(void);
int boot_main(void);
void tx_application_define(void *first_unused_memory);

#ifdef __cplusplus
}
#endif

#endif
