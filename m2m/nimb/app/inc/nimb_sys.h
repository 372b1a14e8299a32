/* The system family: the modem's operating mode through its
 * device-management service, and the module's power-on reason. Modes:
 * 0 online, 1 low power (radio off), 2 factory test, 3 offline,
 * 4 resetting; only low power can be persistent (kept over a restart of
 * the modem). A request is answered in the handle's callback: a get as
 * event 1 {error u8, mode u8, persistent u8}, a set as event 2 {error u8,
 * response i8: 1 accepted, -1 refused by the modem} and, once accepted,
 * event 3 {mode u8, persistent u8} with the mode the modem is now in. An
 * error of 0 is an answer; 1 means none came. The requests answer 1 when
 * sent, -1 when refused with nothing sent (a bad handle or value, or a
 * handle whose previous request is still unanswered). */
#ifndef NIMB_SYS_H
#define NIMB_SYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nimb_sys_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);

#define NIMB_SYS_EV_GET_OPER_MODE 1u
#define NIMB_SYS_EV_SET_OPER_MODE 2u
#define NIMB_SYS_EV_OPER_MODE_CHANGED 3u

#define NIMB_SYS_MODE_ONLINE 0u
#define NIMB_SYS_MODE_LOW_POWER 1u
#define NIMB_SYS_MODE_FACTORY_TEST 2u
#define NIMB_SYS_MODE_OFFLINE 3u
#define NIMB_SYS_MODE_RESET 4u

#define NIMB_SYS_RESPONSE_ACCEPTED 1
#define NIMB_SYS_RESPONSE_REFUSED (-1)

/* Power-on reason flags. */
#define NIMB_SYS_PON_RTC 0x1u /* woken by the RTC alarm */

#define NIMB_SYS_HANDLES 16u

typedef struct {
  uint8_t error;
  uint8_t mode;
  uint8_t persistent;
} nimb_sys_oper_mode_answer;

typedef struct {
  uint8_t error;
  int8_t response;
} nimb_sys_set_answer;

typedef struct {
  uint8_t mode;
  uint8_t persistent;
} nimb_sys_mode_changed;

/* 1 with a handle, -1 otherwise (no callback, no service, no free slot). */
int32_t nimb_sys_init(uint32_t *handle, nimb_sys_cb cb, void *user_data);
/* 1 closed; an answer still owed is dropped. */
int32_t nimb_sys_deinit(uint32_t handle);
int32_t nimb_sys_get_oper_mode(uint32_t handle);
int32_t nimb_sys_set_oper_mode(uint32_t handle, uint8_t mode, uint8_t persistent);
/* 1 with the flags of this start's power-on reason, -1 for a bad handle
 * or argument or a reason that cannot be read (flags untouched). */
int32_t nimb_sys_get_pon_reason(uint32_t handle, uint32_t *flags);

#ifdef __cplusplus
}
#endif

#endif
