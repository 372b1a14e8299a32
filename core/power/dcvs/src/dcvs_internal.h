// DCVS's records: the clock plan, the context of core 0 with the state the
// "/core/cpu" plug-in keeps, the algorithms' table, the kernel's timer slots
// and the platform calls (load, timers, NV) that tests stand in for.
#ifndef DCVS_INTERNAL_H
#define DCVS_INTERNAL_H

#include <stdint.h>

#include "core_event.h"
#include "dcvs.h"
#include "icbarb.h"
#include "npa_resource.h"
#include "timer.h"
#include "ulog.h"
#include "vekt.h"

struct dcvs_plan_entry {
  uint32_t mips;
  uint32_t khz;
  uint32_t mbps;
};

struct dcvs_target {
  const dcvs_plan_entry *plan;
  uint32_t count;
  uint32_t (*khz_to_mips)(uint32_t khz);
  uint32_t tick_rate;
};
extern const dcvs_target dcvs_target_cpu;

// ---- NV parameters -----------------------------------------------------------

enum : uint32_t { DCVS_PARAM_U32 = 1, DCVS_PARAM_TEXT = 2 };
constexpr uint32_t DCVS_TEXT_SIZE = 6;  // five characters and the terminator

struct dcvs_param {
  const char *name;
  uint32_t kind;
  uint32_t value;    // u32 default
  const char *text;  // text default
};

struct dcvs_param_table {
  const char *section;
  const dcvs_param *params;
  uint32_t count;
};

extern const dcvs_param_table dcvs_params_startup, dcvs_params_monitor;

// The value of a u32 parameter: "Core0", then "CoreAll", then "Default",
// then the compiled default.
uint32_t dcvs_param_u32(const dcvs_param_table *table, const char *name);
// A text parameter into out (DCVS_TEXT_SIZE bytes, always terminated).
void dcvs_param_text(const dcvs_param_table *table, const char *name, char *out);
// The first start of a boot: the files of "CoreAll" and "Default" that do
// not read yet.
void dcvs_write_defaults(void);
void dcvs_write_monitor_defaults(void);

// ---- the context ---------------------------------------------------------------

struct dcvs_ctx;

struct dcvs_algorithm {
  const char *name;
  const dcvs_param_table *parameters;
  uint32_t (*init)(dcvs_ctx *ctx);
  void (*configure)(dcvs_ctx *ctx);
  uint32_t (*request)(dcvs_ctx *ctx);
  uint32_t (*maximum)(dcvs_ctx *ctx);
  uint32_t (*start)(dcvs_ctx *ctx);
  uint32_t (*stop)(dcvs_ctx *ctx);
};
extern const dcvs_algorithm *const dcvs_algorithms[4];  // search order

struct dcvs_cpu_state {
  uint32_t initialized;
  npa_client_handle mips_changed_client;
  npa_client_handle startup_client;
  npa_query_handle cpu_query;
  uint32_t started;
  uint32_t max_mips;
  const dcvs_target *target;
  uint32_t active_floor;
  int32_t last_floor_delta;
  int32_t isochronous_count;
  uint32_t impulse_seen;
  uint32_t internal_pending;
  uint32_t priority_captured;
  uint32_t captured_priority;
  CoreEventNotification *event_notifier;  // null until made
  CoreEventNotification notifier_storage;
  uint32_t chip_322;
};

struct dcvs_core_data {
  uint32_t mips;
  uint32_t algorithm_started;
  ULogHandle log;
  const dcvs_algorithm *algorithm;
  npa_resource *clock_resource;
  npa_query_handle clock_query;
  const dcvs_target *target;
};

typedef void (*dcvs_timer_cb)(dcvs_ctx *ctx);

constexpr uint32_t DCVS_TIMER_SLOTS = 4;

struct dcvs_timer_slot {
  timer_type timer;
  dcvs_timer_cb callback;
  uint32_t index;  // 0: the main timer, 1..4 the slots
};

struct dcvs_kernel {
  dcvs_timer_slot main;
  vekt_mutex_t mutex;
  dcvs_timer_slot slots[DCVS_TIMER_SLOTS];  // a null callback: free
};

struct dcvs_bus_request {
  npa_client_handle client;
  icb_arb_request request;
};

struct classic_state;
struct cpu_monitor_state;

struct dcvs_ctx {
  npa_resource_definition *resource_def;
  dcvs_cpu_state *cpu_state;
  dcvs_core_data *core;
  cpu_monitor_state *monitor;
  void *algorithm_data;
  dcvs_kernel *kernel;
  dcvs_bus_request bus_request;
  const char *clock_resource_name;
  const char *startup_wait[1];
  uint32_t core_id;
};

dcvs_ctx *dcvs_context(void);

// ---- the kernel ----------------------------------------------------------------

void dcvs_kernel_start(dcvs_ctx *ctx);
void dcvs_kernel_start_main(dcvs_ctx *ctx, dcvs_timer_cb callback, uint32_t period_ms);
uint32_t dcvs_kernel_register_timer(dcvs_ctx *ctx, dcvs_timer_cb callback);
uint32_t dcvs_kernel_start_timer(dcvs_ctx *ctx, uint32_t slot, uint32_t period_ms);
void dcvs_kernel_stop_timer(dcvs_ctx *ctx, uint32_t slot);

// The idle thread's run time and the time since the accounting was reset,
// in timeticks.
struct dcvs_load_sample {
  uint64_t idle;
  uint64_t sys;
};
dcvs_load_sample dcvs_load_now(void);

// What DCVS takes from its platform. Tests install their own.
struct dcvs_platform_ops {
  int64_t (*idle_ticks)(void);
  int64_t (*sys_ticks)(void);
  void (*reset_idle)(void);
  // A one-shot timer of period_ms on the slot's record; 1 when armed.
  uint32_t (*arm)(dcvs_timer_slot *slot, uint32_t period_ms);
  void (*stop)(dcvs_timer_slot *slot);
  int (*nv_get)(const char *path, void *buffer, uint32_t length);
  int (*nv_put)(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode);
};
extern const dcvs_platform_ops dcvs_platform_default;
void dcvs_platform_set(const dcvs_platform_ops *ops);  // null: the default
const dcvs_platform_ops *dcvs_platform(void);

// Runs a slot's callback as its expiry would (0: the main timer).
void dcvs_kernel_expire(dcvs_ctx *ctx, uint32_t slot);

// ---- the core ------------------------------------------------------------------

// Issues the internal request that re-evaluates "/core/cpu".
void dcvs_notify_mips_changed(dcvs_ctx *ctx);
uint32_t dcvs_top_mips(const dcvs_ctx *ctx);
npa_resource *dcvs_cpu_resource(dcvs_ctx *ctx);

// The CPU monitor, started with the core.
void dcvs_monitor_start(dcvs_ctx *ctx);

// Forgets the previous run's state (tests boot several times).
void dcvs_reset_state(void);

#endif
