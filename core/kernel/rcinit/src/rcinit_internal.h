// The start-up framework's run-time record and the helpers its start-up,
// termination and lookup files share.
#ifndef RCINIT_INTERNAL_H
#define RCINIT_INTERNAL_H

#include <stdint.h>

#include "kernel_platform.h"
#include "rcevt.h"
#include "rcinit.h"
#include "vekt.h"

constexpr uint32_t kRcinitRegisterRows = 50;
constexpr uint32_t kRcinitRowNameLen = 16;
constexpr uint32_t kRcinitNoRow = kRcinitRegisterRows;

constexpr uint32_t kRcinitStackOverhead = 408;

// Worker and spawn signal bits.
constexpr uint32_t kWorkerGo = 0x1;
constexpr uint32_t kWorkerDone = 0x2;
constexpr uint32_t kSpawnHandshake = 0x4;

struct rcinit_task_record {
  uint8_t group; // RCINIT_GROUP_NONE marks a free row
  char name[kRcinitRowNameLen];
  uint32_t acked;
  uint32_t repeated;
  uint32_t other_group;
  uint32_t thread_id;
};

struct rcinit_term_settings {
  uint32_t err_fatal;
  uint32_t latency;
  uint32_t timeout_ms; // bailout
  uint32_t group_timeout_ms[RCINIT_GROUPS];
};

struct rcinit_group_stack {
  uint8_t *block;
  uint8_t *next;
  uint8_t *end;
};

struct rcinit_state_type {
  uint32_t phase;
  uint8_t group;
  uint32_t policy;
  const rcinit_group *policy_groups;
  rcinit_group group_list;
  uint8_t list_index;
  bool policy_chosen;
  rcinit_initfn running_initfn; // kept for post-mortem inspection

  rcevt_handle define;
  rcevt_handle defack;
  rcevt_handle term[RCINIT_GROUPS];
  uint32_t group_started;
  uint32_t define_base;

  rcinit_group worker_list;
  vekt_signal_t worker_signal;
  vekt_signal_t spawn_signal;
  bool spawn_live;

  rcinit_group_stack stacks[RCINIT_GROUPS];
  uint32_t stack_total;

  int tls_key; // each framework task's own rcinit_info
  int rcxh_tls_key;

  rcinit_term_settings term_settings;
  // What a group's termination callbacks are handed a pointer to.
  uint32_t term_remaining_ms[RCINIT_GROUPS];

  bool registers_ready;
  vekt_mutex_t register_lock;
  rcinit_task_record start_register[kRcinitRegisterRows];
  rcinit_task_record term_register[kRcinitRegisterRows];

  const rcinit_table_desc *table;
};

extern rcinit_state_type rcinit_state;

// The calling task's table entry, or null for a thread the framework did
// not start.
const rcinit_info *rcinit_self_info();
// Name and hash for messages about the caller: its entry's, or its thread's.
struct rcinit_caller {
  const rcinit_info *info;
  char name[kRcinitRowNameLen + 1];
  uint32_t hash;
};
rcinit_caller rcinit_identify_caller();
uint32_t rcinit_thread_id();

void rcinit_registers_init();
// Returns false when the register is full.
bool rcinit_register_add(rcinit_task_record *rows, uint8_t group, const char *name, uint32_t thread_id);
// The marking rule: the row marked, or kRcinitNoRow.
uint32_t rcinit_register_mark(rcinit_task_record *rows);
// Copies the name of the first unacknowledged row of a group; false if none.
bool rcinit_register_first_missing(const rcinit_task_record *rows, uint8_t group, char *name_out);

// Number of policies in the current table.
uint32_t rcinit_policy_count();

// The termination settings of a "tms_rcinit" property set: each property
// there replaces its setting through the setter.
void rcinit_term_settings_read(const void *set); /* an opened property set */

// A test's own table instead of the image's; and a fresh framework for a
// test that boots a fresh kernel (the table's contexts included).
void rcinit_table_select(const rcinit_table_desc *table);
void rcinit_reset();

#endif
