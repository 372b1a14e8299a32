/* Low-power resources: the modes each piece of hardware offers while the
 * processor sleeps, the pre-synthesized combinations of them, and the
 * "/sleep/lpr" resource whose clients enable the modes of their resource. */
#ifndef SLEEP_LPR_H
#define SLEEP_LPR_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLEEP_LPR_RESOURCE "/sleep/lpr"

/* Query ids of "/sleep/lpr": the registry; register {lpr, client}. */
#define SLEEP_LPR_QUERY_REGISTRY 0x1000u
#define SLEEP_LPR_QUERY_REGISTER 0x1001u
#define SLEEP_LPR_QUERY_TYPE_REFERENCE 3u

/* Mode attributes. */
#define SLEEP_LPRM_IGNORE_SHARING 0x1u /* enter and exit regardless of the sharing count */
#define SLEEP_LPRM_NO_PROFILING 0x2u
#define SLEEP_LPRM_NO_CACHE 0x4u

/* Latency kinds: none, a table indexed by mode-table index, a function of
 * the processor frequency. */
#define SLEEP_LATENCY_NONE 0u
#define SLEEP_LATENCY_TABLE 1u
#define SLEEP_LATENCY_FUNCTION 2u

typedef struct sleep_latency {
  uint8_t kind;
  const uint32_t *table;
  uint32_t (*function)(uint32_t cpu_khz);
} sleep_latency;

typedef struct sleep_lpr sleep_lpr;
typedef struct CLprm CLprm;
typedef struct CLpr CLpr;

#define SLEEP_LPRM_MAX_PARENTS 3u

typedef struct sleep_lprm {
  const char *name;
  sleep_latency enter_latency;
  sleep_latency exit_latency;
  sleep_latency backoff;
  void (*enter)(uint64_t wakeup);
  void (*exit)(void);
  uint32_t attributes;
  uint32_t hook_data;
  int32_t sharing_count;
  uint8_t enabled;
  uint8_t config_disabled;
  uint32_t enter_count;
  sleep_lpr *lpr;
  CLprm *parents[SLEEP_LPRM_MAX_PARENTS];
  uint32_t parent_count;
  uint64_t enter_time;   /* timetick at entry */
  uint64_t time_in_mode; /* of the last sleep */
  uint64_t total_time;
  uint32_t *enter_count_by_table; /* one per frequency-table data slot */
  uint32_t slot_count;
  struct sleep_latency_cache *cache; /* null: recomputed each time */
} sleep_lprm;

/* A component's latencies of one sleep cycle, keyed by the cycle id. */
typedef struct sleep_latency_cache {
  uint32_t enter_key, exit_key, backoff_key;
  uint32_t enter, exit, backoff;
} sleep_latency_cache;

/* One frequency table of the solver: the processor frequency (the state of
 * "/clk/cpu") it serves, its mode table, and the slot that every per-slot
 * array of the registry keeps for it. */
typedef struct sleep_freq_lut {
  uint32_t frequency;
  uint32_t mode_table_index;
  uint32_t data_slot;
  struct sleep_freq_lut *next;
} sleep_freq_lut;

struct sleep_lpr {
  const char *name;
  uint32_t mode_count;
  sleep_lprm *modes;
  uint32_t sharing_cores;
  void (*init)(void);
  uint8_t registered;
  uint32_t enter_count;
};

typedef struct sleep_synth_mode_def {
  const char *name;
  uint32_t component_count;
  sleep_lprm *const *components;
} sleep_synth_mode_def;

#define SLEEP_SYNTH_MODES 3u

typedef struct sleep_pre_synth_lpr {
  const char *name;
  uint32_t mode_count;
  const sleep_synth_mode_def *modes;
  uint32_t sharing_cores;
} sleep_pre_synth_lpr;

struct CLprm {
  const char *name;
  CLpr *parent;
  uint8_t disabled; /* 1 until every component is enabled */
  sleep_lprm *const *components;
  uint32_t component_count;
  uint32_t enabled_components;
  uint32_t *static_enter;  /* per mode table; null unless every enter latency is a table */
  uint32_t *exit_cache;    /* per data slot; null unless every exit latency is a table */
  uint32_t *backoff_cache; /* per data slot; null unless every backoff is a table */
  sleep_lprm **entered;    /* components in the order they were entered */
  uint64_t wakeup_time;
  uint32_t slot_count;
};

struct CLpr {
  CLprm *modes[SLEEP_SYNTH_MODES];
  uint32_t enabled_count;
  struct CLprRegistry *registry;
  uint32_t sharing_cores;
  const sleep_pre_synth_lpr *definition;
};

typedef struct CLprRegistry {
  CLpr *synth_lpr;
  npa_client_handle registry_client;
  npa_client_handle latency_client;
  uint32_t last_latency;
  CLprm **min_mode; /* per data slot: the fastest usable mode, null when unknown */
  uint32_t slot_count;
} CLprRegistry;

/* One per "/sleep/lpr" client, made when its resource is registered. */
typedef struct sleep_client {
  sleep_lpr *lpr;
  uint32_t mask;
} sleep_client;

/* Registers lpr for client (fatal on failure). */
void sleep_lpr_register(sleep_lpr *lpr, npa_client_handle client);
/* 0 when the name is one of the table's ("cpu_vdd", "cxo", "rpm",
 * "vdd_dig") and was registered, 1 (and a warning) otherwise. */
int sleep_lpr_register_by_name(const char *name, npa_client_handle client);
/* The definition behind a name of the table, or null. */
sleep_lpr *sleep_lpr_find(const char *name);
/* A client's new mask of enabled modes; returns 0. */
npa_resource_state sleep_client_request(npa_resource *resource, npa_client *client, npa_resource_state request);

CLpr *lpr_registry_get_synth_lpr(CLprRegistry *registry, int32_t core);
int lpr_registry_has_enabled_mode(CLprRegistry *registry, int32_t core);
/* Enter+exit latency of the fastest usable mode at the table's slot; 0 when
 * none is usable. */
uint32_t lpr_registry_min_mode_latency(CLprRegistry *registry, const sleep_freq_lut *lut);
/* A new frequency table: every per-slot array gets its slot. */
void lpr_registry_add_slot(CLprRegistry *registry, const sleep_freq_lut *lut);

/* A synthesized mode's latencies at a frequency table in one sleep cycle
 * (timeticks; cycle id 0 never hits a cache). */
uint32_t CLprm_get_enter_latency(CLprm *mode, const sleep_freq_lut *lut, uint32_t cycle_id);
uint32_t CLprm_get_exit_latency(CLprm *mode, const sleep_freq_lut *lut, uint32_t cycle_id);
uint32_t CLprm_get_backoff(CLprm *mode, const sleep_freq_lut *lut, uint32_t cycle_id);
/* Enters the components in order / leaves them in reverse order. A data
 * slot of -1 counts no per-table entry. */
void CLprm_enter(CLprm *mode, uint64_t wakeup, int32_t data_slot);
void CLprm_exit(CLprm *mode, int32_t data_slot);

/* The low-power-resource layer of the sleep start-up: the registry and
 * "/node/sleep/lpr" (the idle plugin node comes first). */
void sleep_lpr_init(void);
/* The solver lock the registry's per-slot arrays share with the frequency
 * tables. */
void sleep_solver_lock(void);
void sleep_solver_unlock(void);
/* The frequency tables of core 0, in increasing frequency order. */
sleep_freq_lut *freq_lut_list_head(int32_t core);
/* Forgets the frequency tables (each start). */
void freq_lut_reset(void);

/* The sleep logs by level: 0 "Sleep WarningError", 1 "Sleep Requests",
 * 2 "Sleep Info", 3 "Sleep Profiling", 4 "Sleep Debug". */
void sleep_log_printf(uint32_t level, uint32_t count, const char *format, ...);
void sleep_log_set_level(uint32_t level);
/* Forgets the logs (each start): the next level set makes them afresh. */
void sleep_log_reset(void);
/* Timetick from "SystemTimer". */
uint64_t sleep_os_get_time(void);

/* Definitions of this processor's low-power resources. */
extern const sleep_pre_synth_lpr sleep_synth_lpr;
extern sleep_lpr *const sleep_lpr_table[4];
/* Clears their run-time fields (each start). */
void sleep_lpr_defs_reset(void);

#ifdef __cplusplus
}
#endif

#endif
