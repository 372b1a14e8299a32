/* The 27.010 multiplexer's API for the serial AT/data bridge: the AT+CMUX
 * parameters, the start on a physical stream, the task signals the bridge
 * task serves, and the logical ports 0x0901-0x0903 it then opens. */
#ifndef DS_MUX_API_H
#define DS_MUX_API_H

#include <stdint.h>

#include "dsm_pool.h"
#include "dsm_queue.h"
#include "sio.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_MUX_SIO_PORT_1 0x0901u
#define DS_MUX_SIO_PORT_2 0x0902u
#define DS_MUX_SIO_PORT_3 0x0903u

/* Results of the setters and the start calls. */
#define DS_MUX_SUCCESS 0
#define DS_MUX_FAILURE 1
#define DS_MUX_NULL_PARAM 2
#define DS_MUX_INVALID_PARAM 3
#define DS_MUX_INVALID_STATE 4

/* Mask bits of the parameter record. */
#define DS_MUX_MASK_MODE 0x001u
#define DS_MUX_MASK_SUBSET 0x002u
#define DS_MUX_MASK_PORT_SPEED 0x004u
#define DS_MUX_MASK_N1 0x008u
#define DS_MUX_MASK_T1 0x010u
#define DS_MUX_MASK_N2 0x020u
#define DS_MUX_MASK_T2 0x040u
#define DS_MUX_MASK_T3 0x080u
#define DS_MUX_MASK_K 0x100u

typedef struct {
  uint16_t mask;
  uint8_t mode;
  uint8_t subset;
  uint8_t port_speed;
  uint16_t n1;
  uint16_t t1;
  uint8_t n2;
  uint16_t t2;
  uint32_t t3;
  uint8_t k;
} ds_mux_cmux_params;

int ds_mux_set_oprt_mode(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_subset(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_port_speed(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_N1(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_T1(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_N2(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_T2(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_T3(uint32_t value, ds_mux_cmux_params *params);
int ds_mux_set_K(uint32_t value, ds_mux_cmux_params *params);

/* Client events: callback(event, 0, user data). */
#define DS_MUX_EVENT_UP 2u
#define DS_MUX_EVENT_START_FAILED 3u
#define DS_MUX_EVENT_CLOSED_DOWN 5u
typedef void (*ds_mux_event_cb)(uint32_t event, uint32_t reserved, void *user);
typedef struct {
  ds_mux_event_cb callback;
  void *user;
} ds_mux_event_info;

int ds_mux_passive_init(const ds_mux_cmux_params *params);
int ds_mux_active_init(sio_stream_id stream, const ds_mux_event_info *event_info);
/* The running multiplexer's parameters, null while none are stored. */
const ds_mux_cmux_params *ds_mux_get_params(void);

/* The bridge hands every item received on the physical stream here. */
void ds_mux_update_phys_rx_wmk(dsm_item_type *item);
/* Takes the first chain of a logical port's receive watermark, or null. */
dsm_item_type *ds_mux_logical_dequeue_rx(uint8_t dlci);

/* SIO's driver init of the logical ports. */
uint32_t ds_mux_ext_sio_init(sio_register_fn register_fn);

/* The task framework, served by the bridge task: power-up once, start once
 * before its loop, then wait on the signal object for the enabled mask and
 * dispatch what was raised. */
void ds_mux_powerup(void);
void ds_mux_task_start(void);
vekt_signal_t *ds_mux_get_sig_obj(void);
uint32_t ds_mux_get_sig_mask(void);
void ds_mux_dispatch_sigs(uint32_t raised);
/* Lists the set bits of a mask, lowest first; returns how many. */
uint32_t ds_mux_sig_bits_to_ids(uint32_t mask, uint8_t ids[32]);

#ifdef __cplusplus
}
#endif

#endif
