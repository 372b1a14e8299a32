/* The nimb calls the networking samples share: a request whose answer is a
 * word (0xEE00 plus the dispatcher's code when the dispatcher refuses it),
 * a socket request, a PDP request for one context and the context-up
 * event. A sample waiting on the network sleeps with hx_sleep_ms (hx_io.h),
 * which wakes on time. */
#ifndef HX_NIMB_H
#define HX_NIMB_H

#include <stdint.h>

#include "hx_app.h"
#include "hx_io.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t hx_nimb_request(nimb_app *app, uint16_t family, uint16_t sub, void *req);
uint32_t hx_nimb_sock(nimb_app *app, uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2,
                      uint32_t a3, uint32_t a4);
uint32_t hx_nimb_pdp(nimb_app *app, uint16_t sub, uint32_t handle, uint32_t cid, const char *apn);
/* 1 when a delivery record is a PDP context's up event. */
int hx_nimb_pdp_up(uint32_t record);

#ifdef __cplusplus
}
#endif

#endif
