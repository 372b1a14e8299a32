// What the library, stream and application layers share inside the file
// system.
#ifndef FS_LIB_INTERNAL_H
#define FS_LIB_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a path leads, canonical, even when its last component does not
 * exist yet (out: 257 bytes); null with efs_errno set. */
char *fs_resolve_path(const char *path, char *out);
/* Empties the walks' stack directory "/.efs_private/iter"; 0 or -1. */
int fs_lib_iter_dir_reset(void);
/* Forgets the library's mutex, iteration and rules (a fresh start). */
void fs_lib_reset_state(void);
/* The API counters as stored: 8 entries of 12 bytes, 8 details of 56. */
void fs_api_counters_export(uint8_t entries[96], uint8_t details[448]);

#ifdef __cplusplus
}
#endif

#endif
