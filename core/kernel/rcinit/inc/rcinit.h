/* The start-up framework: the table of every initialiser and task in eight
 * groups, the group walk that starts them, the handshakes, and the walk back
 * from group 7 to 0 at shutdown. */
#ifndef RCINIT_H
#define RCINIT_H

#include <stdint.h>

#include "rcevt.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCINIT_GROUPS 8u
#define RCINIT_GROUP_NONE 8u /* no group is current; also "not found" */

/* Entry kinds. 4, 5, 7 and 8 belong to task kinds of other runtimes that
 * this firmware does not create. */
#define RCINIT_KIND_POLICY 1u
#define RCINIT_KIND_INIT 2u
#define RCINIT_KIND_DAL_TASK 4u
#define RCINIT_KIND_POSIX_TASK 5u
#define RCINIT_KIND_TASK 6u
#define RCINIT_KIND_REX_TASK 7u
#define RCINIT_KIND_OTHER_TASK 8u

#define RCINIT_PRIO_INIT (-2)
#define RCINIT_ATTRIBUTE 0xFFu

typedef void (*rcinit_initfn)(void);
typedef void (*rcinit_taskfn)(uint32_t argument);

typedef struct {
  const char *name;
  uint32_t policy;
} rcinit_policy_name;

/* A policy function picks a policy by returning one of the list's names. */
typedef const char *(*rcinit_policyfn)(const rcinit_policy_name *names);

typedef union {
  rcinit_initfn init;
  rcinit_taskfn task;
  rcinit_policyfn policy;
} rcinit_entry;

/* A task's run-time record, in zero-initialised memory. An entry of
 * RCINIT_TASK_NOSTART keeps the task from being started. */
typedef struct {
  vekt_thread_t thread;
  void *stack;
  rcinit_taskfn entry;
} rcinit_task_context;

#define RCINIT_TASK_NOSTART ((rcinit_taskfn)1)

/* One entry of the start-up table: 32 bytes. */
typedef struct rcinit_info {
  const char *name;
  uint32_t hash; /* ELF hash of name */
  uint8_t kind;
  rcinit_entry entry; /* null when the code lives elsewhere */
  int16_t priority;   /* RCINIT_PRIO_INIT for initialisers */
  uint32_t stack_size;
  uint8_t attribute;
  rcinit_task_context *context; /* null for initialisers */
} rcinit_info;

typedef struct {
  const char *name;
  const rcinit_info *info;
} rcinit_name_row;

/* A group list: entries in start order, ended by a null pointer. A policy
 * is an array of eight of them. */
typedef const rcinit_info *const *rcinit_group;

/* What the framework walks: the image's table, or one a test supplies. Both
 * counts are rows plus one. */
typedef struct {
  const rcinit_name_row *name_index; /* sorted by name, ignoring case */
  uint32_t name_index_count;
  const rcinit_policy_name *policy_names;
  uint32_t policy_names_count;
  const rcinit_group *const *policy_table; /* null-terminated */
} rcinit_table_desc;

/* The image layer hands the framework the image's table before the boot;
 * until then the framework walks an empty one (null gives that back). */
void rcinit_image_table_set(const rcinit_table_desc *table);

/* Phases of the framework's state. */
#define RCINIT_PHASE_STARTED 1u
#define RCINIT_PHASE_POLICY 2u
#define RCINIT_PHASE_STACK_SIZE 3u
#define RCINIT_PHASE_STACK_ALLOC 4u
#define RCINIT_PHASE_STACK_ASSIGN 5u
#define RCINIT_PHASE_INITFN 6u
#define RCINIT_PHASE_TASKS 7u
#define RCINIT_PHASE_HANDSHAKE 8u
#define RCINIT_PHASE_DEFACK 9u
#define RCINIT_PHASE_RUNNING 10u
#define RCINIT_PHASE_SHUTDOWN 11u
#define RCINIT_PHASE_TERM_NOTIFY 12u
#define RCINIT_PHASE_TERM_WAIT 13u
#define RCINIT_PHASE_TERM_CALLBACKS 14u
#define RCINIT_PHASE_TERMINATED 254u
#define RCINIT_PHASE_IDLE 255u

/* Lookups; names compare without regard to case. */
const rcinit_info *rcinit_lookup(const char *name);
int16_t rcinit_lookup_prio(const char *name);
uint32_t rcinit_lookup_stksz(const char *name);
rcinit_initfn rcinit_lookup_entry(const char *name); /* the entry as stored, whatever its kind */
uint8_t rcinit_lookup_attribute(const char *name);
int32_t rcinit_lookup_policy(const char *name);
uint32_t rcinit_group_of_name(const char *name);
uint32_t rcinit_group_of_entry(rcinit_initfn function);
uint8_t rcinit_current_group(void);
uint32_t rcinit_current_policy(void);
uint32_t rcinit_current_phase(void);
vekt_thread_t rcinit_lookup_tcb(const char *name);

/* Start-up. */
void rcinit_bootstrap(void);
/* The application layer's hardware-variant read (the factory record's
 * variant, cached on its first read), which the start-up thread makes once
 * the termination pass is over; null for none. The layer registers it at
 * its own start: this layer cannot name it. */
typedef uint8_t (*rcinit_hw_variant_fn)(void);
void rcinit_hw_variant_source_set(rcinit_hw_variant_fn read);
/* The software trace events of the start-up go to the sinks the image sets,
 * the tracer's simple events, which lie above this layer (null for none):
 * 46 + the group as a group begins without arguments, and with the group
 * and a second word 57 and 58 around each initialiser (its function's
 * address) and 66 at each handshake (the task's name hash). */
#define RCINIT_TRACE_FUNC_ENTER 57u
#define RCINIT_TRACE_FUNC_EXIT 58u
#define RCINIT_TRACE_HANDSHAKE 66u
void rcinit_trace_event_sink_set(void (*sink)(uint32_t event));
void rcinit_trace_event_args_sink_set(void (*sink)(uint32_t event, uint32_t a1, uint32_t a2));
void *rcinit_main(void *argument);
void rcinit_init(void);
void rcinit_handshake_startup(void);
void rcinit_spawn_task(const rcinit_info *info, rcinit_taskfn entry);

/* Termination. A termination callback receives a pointer to its group's
 * remaining time-out in milliseconds. */
typedef void (*rcinit_termfn)(void *remaining_ms);

void rcinit_register_term_group(uint32_t group, uint32_t kind, const rcevt_sigex_t *waiter);
void rcinit_unregister_term_group(uint32_t group, uint32_t kind, const rcevt_sigex_t *waiter);
void rcinit_register_termfn_group(uint32_t group, rcinit_termfn function);
void rcinit_unregister_termfn_group(uint32_t group, rcinit_termfn function);
void rcinit_handshake_term(void);
void rcinit_terminate(void);

uint32_t rcinit_set_term_err_fatal(uint32_t value);
uint32_t rcinit_set_term_latency(uint32_t value);
uint32_t rcinit_set_term_timeout(uint32_t ms);
uint32_t rcinit_set_term_timeout_group(uint32_t group, uint32_t ms);

/* An orderly shutdown from outside the start-up framework: signals
 * "ssr:shutdown" and waits, at most timeout_ms, for one "ssr:ack" from each
 * thread registered on it. The system monitor asks it before a reset or a
 * power-off; the board's end of run (its time limit) asks it directly, as
 * that end is neither: through the monitor it would ask the modem for a
 * shutdown, wait for the modem's word or the monitor's time-out, and end in
 * the PMIC's power-off instead of the board's stop.
 * Call it from a thread. 0 when acknowledged, VEKT_ERR_TIMEOUT when not. */
int rcinit_request_shutdown(uint32_t timeout_ms);
/* The same for any named event and its acknowledgement: signals event and
 * waits until as many ack_event as event had registrants, or the time-out. */
int rcinit_notify_and_collect(const char *event, const char *ack_event, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
