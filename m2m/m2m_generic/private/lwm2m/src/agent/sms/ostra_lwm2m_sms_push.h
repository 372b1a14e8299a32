/* CoAP carried by SMS: eight push handles, each with the SMS numbers of
 * its agent's servers and the messages waiting for the CoAP engine, which
 * takes the oldest before it reads its socket. */
#ifndef OSTRA_LWM2M_SMS_PUSH_H
#define OSTRA_LWM2M_SMS_PUSH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_PUSH_HANDLES 8u
#define SMS_PUSH_WHITELIST 6u
#define SMS_PUSH_NUMBER_SIZE 30u
#define SMS_PUSH_BINARY 2u
#define SMS_PUSH_HEX_TEXT 3u

int32_t ostra_lwm2m_sms_push_open(int32_t *handle);
int32_t ostra_lwm2m_sms_push_whitelist_add(int32_t handle, const char *number);
/* True (1) when a handle's whitelist holds the number: the first such
 * handle into handles[0], *count := 1. */
uint8_t ostra_lwm2m_sms_push_match(const char *number, int32_t *handles, uint32_t *count);
int32_t SMS_push_add(int32_t handle, uint8_t kind, const void *text, uint32_t length);
int32_t ostra_lwm2m_sms_push_get_message(int32_t handle, void *buffer, uint32_t size);
uint8_t ostra_lwm2m_sms_push_pending(int32_t handle);
int32_t ostra_lwm2m_sms_push_close(int32_t handle);
/* Tests: every handle closed and emptied. */
void ostra_lwm2m_sms_push_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
