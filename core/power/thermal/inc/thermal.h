/* The thermal engine: the "thermal" task reads the on-die and thermistor
 * sensors, compares their readings with the thresholds of its settings
 * (built in and from "/nv/item_files/thermal-engine/thermal-engine.conf")
 * and drives the mitigation devices: the CPU clock limit, rail floors and
 * restrictions, and the modem's mitigation levels. */
#ifndef THERMAL_H
#define THERMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERMAL_CONFIG_PATH "/nv/item_files/thermal-engine/thermal-engine.conf"
#define THERMAL_NAME_LEN 32
#define THERMAL_MAX_THRESHOLDS 8
#define THERMAL_MAX_ACTIONS 8
#define THERMAL_CONFIG_BUF 2048

/* ---- error codes (negative, in the errno style of the services) ---------- */
#define THERMAL_ERR_IO (-5)            /* the configuration file cannot be read */
#define THERMAL_ERR_NO_MEMORY (-12)    /* a sensor record cannot be allocated */
#define THERMAL_ERR_FAULT (-14)        /* an unknown device, sensor or client; a missing table or kind */
#define THERMAL_ERR_INVALID (-22)      /* a null or negative argument */
#define THERMAL_ERR_BAD_REQUEST (-24)  /* a request or a sensor registration with bad arguments */
#define THERMAL_ERR_DEVICE_ALLOC (-60) /* a device record cannot be allocated */

/* ---- logs ---------------------------------------------------------------- */
#define THERMAL_LOG_ERROR 0u
#define THERMAL_LOG_INFO 1u
#define THERMAL_LOG_DEBUG 2u
#define THERMAL_LOG_STATS 3u
void thermal_log_init(void);
void thermal_log_set_level(uint32_t level);
int thermal_log_level_is_valid(uint32_t level);
/* The message is formatted at once: arguments (and %s strings) need not
 * outlive the call. */
void thermal_log_printf(uint32_t level, uint32_t count, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Every message, formatted, also goes to tap (tests and tools; null: none). */
void thermal_log_set_tap(void (*tap)(uint32_t level, const char *text));

/* ---- settings -------------------------------------------------------------- */
enum { THERMAL_ALGO_NONE = -1, THERMAL_ALGO_MONITOR = 0, THERMAL_ALGO_PID = 1, THERMAL_ALGO_SS = 2,
       THERMAL_ALGO_UNKNOWN = 3 };

typedef struct {
  char device[THERMAL_NAME_LEN];
  int32_t info;
  int32_t device_index;
} thermal_action;

typedef struct {
  int32_t lvl_trig;
  int32_t lvl_clr;
  thermal_action actions[THERMAL_MAX_ACTIONS];
  int32_t num_actions;
} thermal_threshold;

typedef struct {
  char sensor[THERMAL_NAME_LEN];
  int32_t sampling;
  int32_t num_thresholds;
  uint8_t descending;
  thermal_threshold t[THERMAL_MAX_THRESHOLDS];
  int32_t thresholds_count, thresholds_clr_count, actions_count, action_info_count;
} thermal_tm_setting;

typedef struct {
  char sensor[THERMAL_NAME_LEN];
  char device[THERMAL_NAME_LEN];
  int32_t sampling;
  int32_t i_samples;
  int32_t set_point;
  int32_t set_point_clr;
  int32_t units_per_C;
  float p_const, i_const, d_const, err_weight;
} thermal_pid_setting;

typedef struct {
  char sensor[THERMAL_NAME_LEN];
  char device[THERMAL_NAME_LEN];
  int32_t sampling;
  int32_t set_point;
  int32_t set_point_clr;
  int32_t time_constant;
} thermal_ss_setting;

typedef struct setting_info {
  char desc[THERMAL_NAME_LEN];
  int32_t algo_type;
  uint8_t disabled;
  uint8_t needs_algo_type;
  struct setting_info *next;
  union {
    thermal_tm_setting tm;
    thermal_pid_setting pid;
    thermal_ss_setting ss;
  } data;
} setting_info;

typedef struct {
  int32_t default_sampling;
  setting_info *first;
  uint8_t debug;
} thermal_setting_list;

/* A device's description as the devices manager copies it out: 60 bytes. */
typedef struct {
  char name[THERMAL_NAME_LEN];
  int32_t num_lvls;
  uint8_t kind;
  uint8_t op_valid;
  int32_t max_op_value;
  uint32_t reserved[4];
} tmd_description;

/* What the parser checks names against, and where new settings come from. */
typedef struct {
  const char (*sensors)[THERMAL_NAME_LEN];
  uint32_t num_sensors;
  const tmd_description *devices;
  uint32_t num_devices;
  void *(*alloc)(uint32_t size); /* zeroed memory, or null */
} thermal_parse_ctx;

/* Parses text (length bytes, at most THERMAL_CONFIG_BUF - 1 taking part; the
 * text is changed in place) into list: 0, or -1 when the parse stopped. */
int thermal_config_parse(thermal_setting_list *list, char *text, uint32_t length, const thermal_parse_ctx *ctx);
/* The completion step: thresholds counted and sorted, default sampling. */
void thermal_config_complete(thermal_setting_list *list);
/* Adds the five built-in settings (with code 6 only: any other is fatal). */
void thermal_monitor_init_data(thermal_setting_list *list);
void thermal_add_builtin_settings(thermal_setting_list *list, void *(*alloc)(uint32_t size));
/* 0, THERMAL_ERR_IO when the file cannot be read, THERMAL_ERR_FAULT on any
 * other failure. */
int load_config(thermal_setting_list *list, const char *path);
setting_info *thermal_find_setting(thermal_setting_list *list, const char *desc);

/* ---- the chip ---------------------------------------------------------------- */
uint32_t thermal_chip_family_code(void);

/* ---- the task ------------------------------------------------------------------ */
void thermal_task(uint32_t argument); /* the start-up task "thermal" */
void thermal_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
