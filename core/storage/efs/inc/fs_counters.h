/* Flash counters by operation kind and the engine's purpose, and the call
 * counts and times of the public file calls. */
#ifndef FS_COUNTERS_H
#define FS_COUNTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FS_FOP_READ = 0,
  FS_FOP_WRITE = 1,
  FS_FOP_ERASE = 2,
  FS_FOP_PARTIAL_WRITE = 3,
  FS_FOP_BEGIN_ERASE = 4,
  FS_FOP_ERASE_STATUS = 5,
  FS_FOP_KINDS = 6,
};
#define FS_COUNTER_IDS 11u
#define FS_API_COUNTED 8u

typedef struct {
  uint32_t min, max, sum;
} fs_counter_time;

void fs_counters_init(void);
void fs_counters_add(uint32_t kind, uint32_t id, uint32_t count, uint32_t elapsed);
/* Totals in the order program, partial program, read, erase, erase begin,
 * erase status. */
void fs_counters_totals(uint32_t out[6]);
uint32_t fs_counters_count(uint32_t kind, uint32_t id);
void fs_counters_time(uint32_t kind, fs_counter_time *out);

/* Per-call profiling. */
#define FS_PROFILE_IDLE 0
#define FS_PROFILE_RUNNING 1 /* started, not yet stopped */
typedef struct {
  uint32_t api_id;
  uint64_t start;
  uint8_t state; /* FS_PROFILE_IDLE or FS_PROFILE_RUNNING */
} fs_profile_handle;

void fs_profile_init(void);
void fs_profile_start(fs_profile_handle *h, uint32_t api_id);
void fs_profile_stop(fs_profile_handle *h);
void fs_profile_add_int(fs_profile_handle *h, int32_t value);
void fs_profile_add_string(fs_profile_handle *h, const char *text);
void fs_profile_end(fs_profile_handle *h);
uint32_t fs_api_call_count(uint32_t api_id);

#ifdef __cplusplus
}
#endif

#endif
