// Board internals shared by its models; nothing outside platform/board includes this.
#ifndef BOARD_INTERNAL_H
#define BOARD_INTERNAL_H

#include "board.h"

void board_clock_init(const board_config *cfg);
void board_clock_fini(void);
void board_cpu_init(void);
void board_intc_init(void);

/* The interrupt controller's state as the GIC register front end reads and
 * writes it (lock held). */
typedef struct {
  bool enabled, pending, active, edge;
  uint8_t priority, target, group;
} board_intc_line_state;
void board_intc_line_get(uint32_t line, board_intc_line_state *out);
void board_intc_set_active(uint32_t line, int active);
void board_intc_set_target(uint32_t line, uint8_t target);
void board_intc_set_group(uint32_t line, int group);
void board_intc_set_groups(uint32_t distributor, uint32_t cpu); /* bit 0 group 0, bit 1 group 1 */
uint32_t board_intc_distributor_groups(void);
uint32_t board_intc_cpu_groups(void);
void board_intc_set_priority_mask(uint8_t mask); /* lines of this priority and below are held back */
uint8_t board_intc_priority_mask(void);
uint32_t board_intc_highest_pending(void); /* regardless of the mask; 1023 when none */
uint8_t board_intc_running_priority(void); /* of the most urgent active line; 0xFF when idle */
void board_mem_init(void);
void board_mem_fini(void);
void board_stop_init(void);
void board_reset_init(void);

/* A device model: one file, one descriptor, listed once in the model table
 * (board_models.cpp). Bring-up calls every init in table order after RAM is
 * mapped, with the machine lock held; shutdown calls the finis in reverse.
 * init adds the model's register windows (board_mmio_add), alarms and IPC
 * listeners and resets its state, since a test process boots the board many
 * times; fini stops what init started, host threads and files included. */
typedef struct board_model {
  const char *name;
  void (*init)(void);
  void (*fini)(void); /* may be null */
} board_model;
void board_models_init(void);
void board_models_fini(void);

/* Charges one register access to the virtual clock (lock held). */
void board_clock_register_access_locked(void);

/* The kernel's preemption point, as a register access passes it (no lock). */
void board_preempt_point(void);

/* Condition variable tied to the machine lock, for waits inside the board. */
void board_wait_event_locked(const uint64_t *deadline_counts);

#endif
