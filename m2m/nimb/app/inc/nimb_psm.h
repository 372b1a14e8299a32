/* The PSM family: the modem's power-saving configuration (enabled, the
 * active timer and the periodic update timer, in seconds) through its
 * device-management service. Each request is answered in the handle's
 * callback: a get as event 1, 3 or 5 {error u8, value u8 for enabled; or
 * error u8, 3 pad bytes, value u32 for a timer}, a set as event 2, 4 or 6
 * {error u8, response u8: 1 accepted, 255 the value refused}. The calls
 * answer 1 when the request was taken, a negative value when it was
 * refused with nothing sent (a bad handle or value, or a handle whose
 * previous request is still unanswered). */
#ifndef NIMB_PSM_H
#define NIMB_PSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nimb_psm_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);

#define NIMB_PSM_EV_GET_ENABLE 1u
#define NIMB_PSM_EV_SET_ENABLE 2u
#define NIMB_PSM_EV_GET_ACTIVE_TIMER 3u
#define NIMB_PSM_EV_SET_ACTIVE_TIMER 4u
#define NIMB_PSM_EV_GET_PERIODIC_TIMER 5u
#define NIMB_PSM_EV_SET_PERIODIC_TIMER 6u
#define NIMB_PSM_RESPONSE_ACCEPTED 1u
#define NIMB_PSM_RESPONSE_REFUSED 255u
#define NIMB_PSM_HANDLES 16u

int32_t nimb_psm_init(uint32_t *handle, nimb_psm_cb cb, void *user_data);
int32_t nimb_psm_deinit(uint32_t handle);
int32_t nimb_psm_get_enable(uint32_t handle);
int32_t nimb_psm_set_enable(uint32_t handle, uint8_t enabled);
int32_t nimb_psm_get_active_timer(uint32_t handle);
int32_t nimb_psm_set_active_timer(uint32_t handle, uint32_t seconds);
int32_t nimb_psm_get_periodic_timer(uint32_t handle);
int32_t nimb_psm_set_periodic_timer(uint32_t handle, uint32_t seconds);

#ifdef __cplusplus
}
#endif

#endif
