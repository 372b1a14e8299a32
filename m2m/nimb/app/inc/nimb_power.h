/* The power API of the application layer: a handle through which an
 * application reboots or shuts down the module. One reboot or shutdown is
 * under way at most; a second request is refused. */
#ifndef NIMB_POWER_H
#define NIMB_POWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nimb_power_record *nimb_power_handle;

/* 1 with a new handle in *out, 0 otherwise. */
uint32_t nimb_power_init(nimb_power_handle *out);
/* 1 when the handle was released, 0 for one that is not a power handle. */
uint32_t nimb_power_deinit(nimb_power_handle handle);
/* 1 once the reboot (or shutdown) has been asked of the system monitor, 0
 * for a bad handle or while one is already under way. */
uint32_t nimb_power_reboot(nimb_power_handle handle);
uint32_t nimb_power_shutdown(nimb_power_handle handle);

/* The module's shutdown (the system monitor's power-off); tests replace it
 * (null restores the system's). */
void nimb_sys_shutdown(void);
void nimb_sys_shutdown_hook_set(void (*hook)(void));

/* Family 20 of the request dispatcher, and the handles of a stopped module
 * released. */
struct nimb_rm_context;
uint32_t nimb_power_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                        struct nimb_rm_context *context);
void nimb_power_release_context(struct nimb_rm_context *context);

/* Tests: no request under way. */
void nimb_power_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
