/* Non-IP data calls on contexts whose modem profile is of PDP type non-IP:
 * activation, sending (normal or mobile-originated exception data) and one
 * callback per handle for the call's up and down events and the data
 * received. Its user is the AT command module of the non-IP data commands.
 * Results: 1 success, 0 failure, -1 where an operation says so. */
#ifndef NIMB_NIPD_H
#define NIMB_NIPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_NIPD_CIDS 20u
#define NIMB_NIPD_PDP_TYPE_NONIP 4u

#define NIMB_NIPD_EVENT_UP 0u
#define NIMB_NIPD_EVENT_DOWN 1u
#define NIMB_NIPD_EVENT_DATA 2u

typedef struct nimb_nipd_record *nimb_nipd_handle;
/* data and length only with NIMB_NIPD_EVENT_DATA, valid during the call. */
typedef void (*nimb_nipd_cb)(nimb_nipd_handle handle, uint32_t event, const void *data, uint32_t length, uint8_t cid,
                             void *user_data);

int32_t nimb_nipd_init(nimb_nipd_handle *handle, nimb_nipd_cb callback, void *user_data);
int32_t nimb_nipd_deinit(nimb_nipd_handle handle);
int32_t nimb_nipd_activate(nimb_nipd_handle handle, uint8_t cid, const char *username, const char *password,
                           uint8_t exception);
int32_t nimb_nipd_deactivate(nimb_nipd_handle handle, uint8_t cid);
int32_t nimb_nipd_send(nimb_nipd_handle handle, uint8_t cid, const void *data, uint32_t length);
int32_t _nimb_nipd_get_status_cid(nimb_nipd_handle handle, uint8_t cid, uint8_t *state);

#ifdef __cplusplus
}
#endif

#endif
