/* What the kernel offers the board-specific code beside its public
 * services: tick processing, the scheduler's switch hook, the interrupt
 * context test and the run control of the simulated board. */
#ifndef TX_PORT_H
#define TX_PORT_H

#include "tx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One kernel tick: 192000 counts of the 19.2 MHz clock. */
#define TX_PORT_COUNTS_PER_TICK 192000u

/* The tick timer's interrupt handler calls this once per tick. */
VOID tx_port_tick(VOID);
/* After the processor slept through several ticks: process them at once. */
VOID tx_port_tick_advance(ULONG ticks);
/* Ticks until the earliest pending time-out (threads and timers), counting
 * deferrable ones only when asked; all ones when nothing is pending. */
ULONG tx_port_next_timeout(UINT include_deferrable);

/* Ticks left of a thread's pending time-out, 0 when it has none. With the
 * reload word of its timer (tx_thread_timer.re_initialize_ticks) this is
 * what the idle thread's wake-up scan reads. */
ULONG tx_port_thread_timeout_remaining(TX_THREAD *thread_ptr);
/* The 64-bit tick count behind tx_time_get. */
ULONG64 tx_port_ticks64(VOID);

/* Processor exceptions of kernel threads (on this host: a fault signal of
 * the thread's host thread). The caller becomes the one exception handler
 * and waits; when a thread faults, that thread is suspended where it stood
 * and the wait ends with it, the faulting instruction's address and the
 * data address of the fault. Only one thread may wait. Returns TX_SUCCESS,
 * TX_CALLER_ERROR outside a thread, or TX_NOT_AVAILABLE when another thread
 * is the handler already. */
UINT tx_port_exception_wait(TX_THREAD **thread, ULONG *instruction, ULONG *fault_address);

/* Nonzero while an interrupt handler runs. */
UINT tx_port_in_interrupt(VOID);
/* The kernel's own timer thread, on which timer callbacks run. */
TX_THREAD *tx_port_timer_thread(VOID);
/* The list of every created thread, linked by tx_thread_created_next. */
TX_THREAD *tx_port_created_threads(VOID);

/* Called by the scheduler before each switch; tx_port_thread_next tells
 * which thread is about to run (null when the processor goes idle). */
VOID tx_port_switch_hook_set(VOID (*hook)(VOID));
TX_THREAD *tx_port_thread_next(VOID);

/* Runs the kernel: define(arg) in the initialisation context, then the
 * scheduler until the board's run ends. Returns after every thread has been
 * stopped, so the board can be shut down or run again. */
VOID tx_port_kernel_run(VOID (*define)(VOID *), VOID *arg);
/* Counts the runs started in this process (1 during the first). State
 * kept in globals beyond a run (pointers into its heap) is stale once the
 * count has moved on; only tests run the kernel more than once. */
ULONG tx_port_run_count(VOID);
/* For state kept in globals beyond a run: nonzero the first time in a run
 * that it is called with this record, which it then marks with the run;
 * zero after. The mark comes before the caller forgets the earlier run's
 * state, so a caller that must make something before the mark keeps its
 * own test. */
UINT tx_port_first_in_run(ULONG *seen);
/* The image's handler for the board's run-end request (the --for time is
 * up): called once in interrupt context; the image shuts down in order and
 * then calls tx_port_kernel_stop. Without a handler the run stops at once. */
VOID tx_port_run_end_handler_set(VOID (*handler)(VOID));

/* Ends the run: the scheduler stops and tx_port_kernel_run returns. */
VOID tx_port_kernel_stop(INT exit_status);

#ifdef __cplusplus
}
#endif

#endif
