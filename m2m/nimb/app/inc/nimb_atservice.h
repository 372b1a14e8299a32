/* The module maker's AT service on the modem: the three request operations
 * of its client and the table of callbacks that the client's indication
 * callback calls. The client itself (its start, its AT-line send and its
 * indication callback) belongs to the AT command interface; until it marks
 * itself up every request answers -2. */
#ifndef NIMB_ATSERVICE_H
#define NIMB_ATSERVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_ATSERVICE_SLOTS 9u
#define NIMB_ATSERVICE_SLOT_CFUN 6u
#define NIMB_ATSERVICE_SLOT_DTR 7u
#define NIMB_ATSERVICE_SLOT_LOWPOWER 8u
#define NIMB_ATSERVICE_TIMEOUT_MS 1000u
#define NIMB_ATSERVICE_MSG_STATE 6u
#define NIMB_ATSERVICE_MSG_CFUN_DTR 10u
#define NIMB_ATSERVICE_MSG_BRIDGE 11u
#define NIMB_ATSERVICE_CFUN_MAGIC 0xABBAu

/* (first, second): a device callback gets what its device's indication
 * carries; the CFUN, DTR and low-power ones get (level, DTR-off). */
typedef void (*nimb_atservice_cb)(uint32_t first, uint32_t second);

/* The client's side: its state (1 up) and the synchronous send it offers,
 * (message id, request words, their count, response words, their count,
 * time-out) → 0 sent. */
typedef int32_t (*nimb_atservice_send_fn)(uint32_t msg_id, const uint32_t *req, uint32_t req_words, uint32_t *resp,
                                          uint32_t resp_words, uint32_t timeout_ms);
void nimb_atservice_client_set(uint8_t initialised, nimb_atservice_send_fn send);

int32_t nimb_atservice_get_state(uint32_t device, uint32_t *state);
int32_t nimb_atservice_set_state(uint32_t device);
int32_t nimb_atservice_get_cfun_dtr(uint32_t *level, uint8_t *dtr);
int32_t nimb_atservice_bridge_value(uint32_t value, uint32_t port_index);

int32_t nimb_atservice_set_slot(uint32_t slot, nimb_atservice_cb callback, uint32_t data1, uint32_t data2);
int32_t nimb_atservice_set_device_cb(int32_t device, nimb_atservice_cb callback);
int32_t nimb_atservice_set_cfun_cb(nimb_atservice_cb callback);
int32_t nimb_atservice_set_dtr_cb(nimb_atservice_cb callback);
int32_t nimb_atservice_set_lowpower_cb(nimb_atservice_cb callback);

/* What the client's indication callback calls: a device's indication
 * (devices -1 to 4), and a CFUN indication (level -1: a DTR-only change). */
void nimb_atservice_device_indication(int32_t device, uint32_t first, uint32_t second);
void nimb_atservice_cfun_indication(int32_t level, uint32_t dtr_off);

#ifdef __cplusplus
}
#endif

#endif
