/* The CDC ACM function driver: a serial port of the composition, on the
 * communication-class common layer, with its class requests checked
 * against the capabilities its adaptation layer declares and its
 * SERIAL_STATE notification. */
#ifndef HSU_ACM_H
#define HSU_ACM_H

#include <stdint.h>

#include "hsu_cdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ACM_CAP_COMM_FEATURE 0x1u
#define ACM_CAP_LINE_CODING 0x2u
#define ACM_CAP_SEND_BREAK 0x4u
#define ACM_CAP_NETWORK_CONNECTION 0x8u

/* The serial adaptation layer's init for one ACM function: fills the
 * callbacks, the init info and the application context; instance counts
 * the ACM functions of the core from 0. */
typedef int (*acm_app_init_fn)(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx,
                               uint8_t instance);
/* Installed by the serial adaptation layer before the stack starts; an ACM
 * function without one is left out of the composition. */
void cdc_acm_set_app_init(acm_app_init_fn fn);

int cdc_init_acm(core_t *core);
/* The core builds its function drivers afresh (its start or a new
 * composition): its ACM functions are numbered from 0 again. */
void cdc_acm_instances_reset(core_t *core);
int acm_handle_request(void *ctx, const uint8_t *setup);
int acm_notify_serial_state(cdc_ctx_t *ctx, uint16_t state);

#ifdef __cplusplus
}
#endif

#endif
