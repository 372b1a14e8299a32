/* The SMS family's service-centre address over the modem's SMS service:
 * each request is answered in the handle's callback, event 8 for a set
 * {error u8, response u8 (1 accepted)} and event 9 for a get {error u8,
 * pad u8, size u16 counting the NUL, address text}. The calls answer 1
 * when the request was taken, a negative value when it was refused with
 * nothing sent (a bad handle or address, or a handle whose previous
 * request is still unanswered). */
#ifndef NIMB_SMS_H
#define NIMB_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nimb_sms_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);

#define NIMB_SMS_EV_SET_SCA 8u
#define NIMB_SMS_EV_GET_SCA 9u
/* The address record: up to 21 characters and the NUL. */
#define NIMB_SMS_SCA_SIZE 22u
#define NIMB_SMS_HANDLES 4u

int32_t nimb_sms_init(uint32_t *handle, nimb_sms_cb cb, void *user_data);
int32_t nimb_sms_deinit(uint32_t handle);
int32_t nimb_sms_get_sca(uint32_t handle);
/* An optional '+' then digits, NUL-terminated inside the record. */
int32_t nimb_sms_set_sca(uint32_t handle, const char *address);

#ifdef __cplusplus
}
#endif

#endif
