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
} sleep_lprm;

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

/* The low-power-resource layer of the sleep start-up: the registry and
 * "/node/sleep/lpr". */
void sleep_init(void);

/* Definitions of this processor's low-power resources. */
extern const sleep_pre_synth_lpr sleep_synth_lpr;
extern sleep_lpr *const sleep_lpr_table[4];
/* Clears their run-time fields (each start). */
void sleep_lpr_defs_reset(void);

#ifdef __cplusplus
}
#endif

#endif
