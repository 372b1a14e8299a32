/* The agent's OS utilities: a synchronous face on the asynchronous nimb
 * system and PSM families (per task an event group, a callback that stores
 * the answer in the common record and raises the family's bit, request
 * functions that send, wait and read), its clock and one-shot timers; and
 * the text, hexadecimal and SHA-256 utilities shared by the agent's
 * modules (all of them take null pointers). */
#ifndef OSTRA_LWM2M_UTILS_OS_H
#define OSTRA_LWM2M_UTILS_OS_H

#include <stddef.h>
#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SIGNAL_MASK_NET 1u
#define LWM2M_SIGNAL_MASK_NV 2u
#define LWM2M_SIGNAL_MASK_SYS 4u
#define LWM2M_SIGNAL_MASK_SMS 8u
#define LWM2M_SIGNAL_MASK_PSM 16u

/* The system and PSM families as the agent sees them: a request returns
 * at once (1 accepted) and its answer comes to the callback given at init,
 * with the user data given there. Event codes are the families'. */
typedef void (*lwm2m_family_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response,
                                void *user_data);
typedef struct lwm2m_sys_family_ops {
  int32_t (*init)(uint32_t *handle, lwm2m_family_cb cb, void *user_data);
  int32_t (*deinit)(uint32_t handle);
  int32_t (*get_operating_mode)(uint32_t handle);
  int32_t (*set_operating_mode)(uint32_t handle, uint8_t mode, uint8_t persistent);
  int32_t (*get_pon_reason)(uint32_t handle, uint32_t *reason);
} lwm2m_sys_family_ops;
typedef struct lwm2m_psm_family_ops {
  int32_t (*init)(uint32_t *handle, lwm2m_family_cb cb, void *user_data);
  int32_t (*deinit)(uint32_t handle);
  int32_t (*get_enabled)(uint32_t handle);
  int32_t (*set_enabled)(uint32_t handle, uint8_t enabled);
  int32_t (*get_active_timer)(uint32_t handle);
  int32_t (*set_active_timer)(uint32_t handle, uint32_t value);
  int32_t (*get_periodic_timer)(uint32_t handle);
  int32_t (*set_periodic_timer)(uint32_t handle, uint32_t value);
} lwm2m_psm_family_ops;
/* The image sets both (the nimb system and PSM APIs). Until one is set
 * every exchange of it answers -1. */
void ostra_lwm2m_utils_sys_family_set(const lwm2m_sys_family_ops *ops);
void ostra_lwm2m_utils_psm_family_set(const lwm2m_psm_family_ops *ops);

#define LWM2M_SYS_EV_GET_MODE 1u
#define LWM2M_SYS_EV_SET_MODE 2u
#define LWM2M_SYS_EV_MODE_CHANGED 3u
#define LWM2M_PON_REASON_RTC 0x1u

/* The exchange locks, made once at the service's start. */
void ostra_lwm2m_utils_os_start(void);
int32_t ostra_lwm2m_utils_os_ev_init(nimb_os_ev_t *handle);
int32_t ostra_lwm2m_utils_os_ev_deinit(nimb_os_ev_t handle);
int32_t ostra_lwm2m_utils_sys_init(void);
int32_t ostra_lwm2m_utils_sys_deinit(void);
int32_t ostra_lwm2m_utils_sys_get_operating_mode(uint32_t task, uint16_t *mode);
int32_t ostra_lwm2m_utils_sys_set_operating_mode(uint32_t task, uint16_t mode);
int32_t ostra_lwm2m_utils_get_pon_reason_rtc(uint8_t *flag);
int32_t ostra_lwm2m_utils_psm_init(void);
int32_t ostra_lwm2m_utils_psm_deinit(void);
uint8_t ostra_lwm2m_utils_psm_is_init(void);
int32_t ostra_lwm2m_utils_psm_get_psm_enabled(uint8_t *out);
int32_t ostra_lwm2m_utils_psm_set_psm_enabled(uint8_t value);
int32_t ostra_lwm2m_utils_psm_get_active_timer(uint32_t *out);
int32_t ostra_lwm2m_utils_psm_set_active_timer(uint32_t value);
int32_t ostra_lwm2m_utils_psm_get_periodic_timer(uint32_t *out);
int32_t ostra_lwm2m_utils_psm_set_periodic_timer(uint32_t value);
void lwm2m_sysCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);
void lwm2m_psmCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);

int32_t ostra_lwm2m_utils_get_time_ms(uint64_t *out);
int32_t ostra_lwm2m_utils_get_elapsed_ms(uint64_t start, uint64_t *out);
uint64_t ostra_lwm2m_utils_ms_to_s(uint64_t ms);

typedef void (*lwm2m_tmr_cb)(nimb_hw_timer_t timer, uint32_t argument);
int32_t ostra_lwm2m_utils_tmr_start(nimb_hw_timer_t *handle, uint32_t ms, lwm2m_tmr_cb cb, uint32_t argument);
int32_t ostra_lwm2m_utils_tmr_restart(nimb_hw_timer_t handle);
int32_t ostra_lwm2m_utils_tmr_stop(nimb_hw_timer_t handle);

/* Text. */
int32_t ostra_lwm2m_utils_strlen(const char *text);
int32_t ostra_lwm2m_utils_strncmp(const char *a, const char *b, uint32_t n);
const char *ostra_lwm2m_utils_strstr(const char *text, const char *part);
int32_t ostra_lwm2m_utils_strncasecmp(const char *a, const char *b, int32_t n);
int32_t ostra_lwm2m_utils_strncpy0(char *dest, const char *src, uint32_t n);
char *ostra_lwm2m_utils_rstrip(char *text);
char *ostra_lwm2m_utils_lskip(const char *text);
void ostra_lwm2m_utils_cut_eol(char *text);
char *ostra_lwm2m_utils_find_eol(const char *text);
char *ostra_lwm2m_utils_find_chars(const char *text, const char *set);
uint8_t ostra_lwm2m_utils_is_printable(const char *text, uint32_t n);
uint8_t ostra_lwm2m_utils_hex_to_byte(const char *two);
void ostra_lwm2m_utils_bytes_to_hex(char *out, const uint8_t *bytes, uint32_t n);
uint8_t *ostra_lwm2m_utils_hex_to_bytes(uint8_t *out, const char *text, uint32_t n);

/* SHA-256. */
typedef struct lwm2m_sha256_ctx lwm2m_sha256_ctx;
lwm2m_sha256_ctx *ostra_lwm2m_utils_sha256_new(void);
int32_t ostra_lwm2m_utils_sha256_update(lwm2m_sha256_ctx *ctx, const void *data, uint32_t length);
int32_t ostra_lwm2m_utils_sha256_final(lwm2m_sha256_ctx *ctx, uint8_t digest[32]);
int32_t ostra_lwm2m_utils_sha256_hex(lwm2m_sha256_ctx *ctx, char *out, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
