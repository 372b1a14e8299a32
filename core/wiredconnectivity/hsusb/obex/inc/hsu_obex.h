/* The CDC OBEX function driver: a pair of bulk pipes without a notification
 * pipe, every class request left to its adaptation layer; the serial ports
 * of the composition (the diagnostic port among them) and the KELP trace
 * output (IN only) are OBEX functions. */
#ifndef HSU_OBEX_H
#define HSU_OBEX_H

#include <stdint.h>

#include "hsu_cdc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The OBEX class callback: bRequest, wValue, wIndex, wLength; 0 or more
 * when the request was taken. */
typedef int (*obex_class_request_fn)(uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                     cdc_appctx_t ctx);

/* The serial adaptation layer's init for one OBEX function: the callbacks,
 * the class callback, the init info and the application context; instance
 * counts the OBEX functions of the core from 0. */
typedef int (*obex_app_init_fn)(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, obex_class_request_fn *class_request,
                                cdc_init_info_t *info, cdc_appctx_t *app_ctx, uint8_t instance);
/* Installed by the serial adaptation layer before the stack starts; an OBEX
 * function without one is left out of the composition. */
void cdc_obex_set_app_init(obex_app_init_fn fn);

int cdc_init_obex(core_t *core);
/* The core builds its function drivers afresh: its OBEX functions are
 * numbered from 0 again. */
void cdc_obex_instances_reset(core_t *core);
int obex_handle_request(void *ctx, const uint8_t *setup);
int obex_enable(void *ctx);
void obex_disable(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
