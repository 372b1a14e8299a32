/* DCVS, the CPU's dynamic clock and voltage scaling: the "/core/cpu"
 * resource (MIPS) that maps onto the clock plan, its start-up entries and the
 * notification events the algorithms and their listeners share. */
#ifndef DCVS_H
#define DCVS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "core_cpu" (group 0): the nodes "node/core/cpu/bus" and
 * "/node/core/cpu". */
void core_cpu_init(void);
/* Start-up entry "dcvs" (group 6): the marker "/init/dcvs/startup", which
 * starts the algorithm. */
void dcvs_init(void);

/* Notification events. */
#define DCVS_EVENT_CLOCK_CHANGED 1u

typedef void (*dcvs_event_cb)(uint32_t event, void *payload, void *context);

/* 1 when registered or removed, 0 otherwise (also before the resource exists). */
int dcvs_event_register(uint32_t event, dcvs_event_cb callback, void *context);
int dcvs_event_unregister(uint32_t event, dcvs_event_cb callback, void *context);
/* How many listeners were called; an unknown event calls none. */
uint32_t dcvs_event_notify(uint32_t event, void *context);

/* The first plan entry with at least mips, else the last one. */
uint32_t dcvs_plan_index(uint32_t mips);

#ifdef __cplusplus
}
#endif

#endif
