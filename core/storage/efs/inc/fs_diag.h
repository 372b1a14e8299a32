/* The diagnostic file-system commands: subsystem 62 and plain command 0x59,
 * registered with the diagnostic dispatcher at file-system start. */
#ifndef FS_DIAG_H
#define FS_DIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DIAG_SUBSYS 62u
#define FS_DIAG_PLAIN_CMD 0x59u

void fs_diag_init(void);
/* Closes every slot and clears the cache (tests and hello). */
void fs_diag_reset(void);

/* The handlers as the dispatcher calls them. */
void *fs_diag_subsys_dispatch(void *request, uint16_t length);
void *fs_diag_plain(void *request, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
