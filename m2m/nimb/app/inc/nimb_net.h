/* The network-information API: the registration status of the modem's
 * network access service (NAS), asked or told as it changes. Every query
 * answers through the handle's callback: callback(handle, event, payload
 * size, payload, user data); the payload starts with a result byte (0 the
 * modem answered, 1 it did not). Results: 1 sent, 0 failure, -1 a null
 * handle where stated. */
#ifndef NIMB_NET_H
#define NIMB_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_NET_EV_FAILED 0u
#define NIMB_NET_EV_REG_STATUS 6u
#define NIMB_NET_EV_REG_IND 7u
#define NIMB_NET_EV_IND_SET 10u

#define NIMB_NET_CONF_IND_MODE 1u     /* 0 synchronous, 1 asynchronous */
#define NIMB_NET_CONF_GET_IND_MODE 2u /* into the byte the value points to */

typedef struct nimb_net_record *nimb_net_handle;
typedef void (*nimb_net_cb)(nimb_net_handle handle, uint32_t event, uint32_t size, void *payload, void *user_data);

/* Events 6 and 7: the registration state in 3GPP TS 27.007 numbering, the
 * RAT (0 GSM, 2 UMTS, 7 to 9 LTE, 0xFF none), the service domain, the
 * location or tracking area code and the cell identity. */
typedef struct {
  uint8_t result;
  uint8_t state;
  uint8_t rat;
  uint8_t domain;
  uint16_t area;
  uint16_t pad;
  uint32_t cell;
} nimb_net_reg_status;

int32_t nimb_net_init(nimb_net_handle *handle, nimb_net_cb callback, void *user_data);
int32_t nimb_net_deinit(nimb_net_handle handle);
int32_t nimb_net_conf(nimb_net_handle handle, uint32_t count, uint32_t id, uint32_t value);
int32_t nimb_net_enable_ind(nimb_net_handle handle, uint32_t indication, uint32_t enable);
int32_t nimb_net_get_signal_info(nimb_net_handle handle);
int32_t nimb_net_get_ber(nimb_net_handle handle);
int32_t nimb_net_get_current_operator_info(nimb_net_handle handle);
int32_t nimb_net_get_current_cell_list(nimb_net_handle handle);
int32_t nimb_net_get_available_nw_list(nimb_net_handle handle);
int32_t nimb_net_get_reg_status_info(nimb_net_handle handle);
int32_t nimb_net_get_edrx_info(nimb_net_handle handle, uint8_t technology);
int32_t nimb_net_set_edrx_info(nimb_net_handle handle, uint8_t technology, uint8_t value, uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif
