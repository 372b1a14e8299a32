/* The network-information API: the signal, error rate, operator, cells,
 * available networks, registration status and eDRX settings of the
 * modem's network access service (NAS); the registration also told as it
 * changes. Every query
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
#define NIMB_NET_EV_SIGNAL 1u
#define NIMB_NET_EV_BER 2u
#define NIMB_NET_EV_OPERATOR 3u
#define NIMB_NET_EV_CELLS 4u
#define NIMB_NET_EV_NETWORKS 5u
#define NIMB_NET_EV_REG_STATUS 6u
#define NIMB_NET_EV_REG_IND 7u
#define NIMB_NET_EV_EDRX 8u
#define NIMB_NET_EV_EDRX_SET 9u
#define NIMB_NET_EV_IND_SET 10u

/* RATs of the records. */
#define NIMB_NET_RAT_GSM 0u
#define NIMB_NET_RAT_UMTS 2u
#define NIMB_NET_RAT_LTE_M1 7u
#define NIMB_NET_RAT_LTE_NB1 8u
#define NIMB_NET_RAT_LTE 9u
#define NIMB_NET_RAT_NONE 0xFFu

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

/* Event 1: the RAT, its RSSI (the signed dBm in a byte) and, behind
 * `extra`, nimb_net_umts_signal (UMTS) or nimb_net_lte_signal (LTE). */
typedef struct {
  uint8_t result;
  uint8_t rat;
  uint8_t rssi;
  uint8_t pad;
  uint16_t extra_size;
  uint16_t pad2;
  void *extra;
} nimb_net_signal;
typedef struct {
  uint16_t ecio;
} nimb_net_umts_signal;
typedef struct {
  uint8_t rsrq;
  uint8_t pad;
  uint16_t rsrp;
  uint16_t snr;
} nimb_net_lte_signal;

/* Event 2. */
typedef struct {
  uint8_t result;
  uint8_t rat;
  uint16_t ber; /* 0xFFFF: not available */
} nimb_net_ber;

/* Event 3. */
typedef struct {
  uint8_t result;
  uint8_t zero;
  uint16_t mcc;
  uint16_t mnc;
  uint8_t rat;
  uint8_t pad;
} nimb_net_operator;

/* Event 5: the networks, a list. Availability 0 unknown, 1 available, 2
 * current, 3 forbidden. */
typedef struct nimb_net_network {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t availability;
  uint8_t rat;
  uint16_t pad;
  struct nimb_net_network *next;
} nimb_net_network;

/* Event 4: the cells of one RAT, a list; `record` is one of the cell
 * records below, `size` bytes. Kinds: 1 the serving cell, 2 a neighbour
 * of the serving cell's RAT (and an LTE cell's WCDMA neighbours), 3 a GSM
 * neighbour of an LTE or UMTS cell. */
typedef struct nimb_net_cell {
  uint8_t neighbour;
  uint8_t rat;
  uint8_t kind;
  uint8_t pad;
  uint16_t size;
  uint16_t pad2;
  void *record;
  struct nimb_net_cell *next;
  uint8_t idle;
  uint8_t pad3[3];
} nimb_net_cell;

/* Events 4 and 5 share this record: a count and the list's first entry. */
typedef struct {
  uint8_t result;
  uint8_t zero;
  uint16_t count;
  void *first;
} nimb_net_list;

/* Cell records; signal levels in dB (LTE), dBm (GSM received levels) or
 * as the modem reports them (UMTS). */
#define NIMB_NET_LTE_CELL_SIZE 28u
#define NIMB_NET_GSM_CELL_SIZE 24u
#define NIMB_NET_UMTS_CELL_SIZE 20u
typedef struct {
  uint8_t zero;
  uint32_t cell_id;
  uint16_t mcc;
  uint16_t mnc;
  uint16_t tac;
  uint16_t earfcn;
  uint16_t pci;
  int16_t rsrq;
  int16_t rsrp;
  int16_t rssi;
  uint16_t srxlev;
} nimb_net_lte_serving;
typedef struct {
  uint8_t frequency; /* 1 intra-frequency, 2 inter-frequency */
  uint16_t earfcn;
  uint16_t pci;
  int16_t rsrq;
  int16_t rsrp;
  int16_t rssi;
  uint16_t srxlev;
} nimb_net_lte_neighbour;
typedef struct {
  uint16_t arfcn;
  uint8_t bsic;
  int16_t rssi;
  uint16_t srxlev;
} nimb_net_lte_gsm;
typedef struct {
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecno;
  uint16_t srxlev;
} nimb_net_lte_wcdma;
typedef struct {
  uint32_t cell_id;
  uint16_t mcc;
  uint16_t mnc;
  uint16_t lac;
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
} nimb_net_umts_serving;
typedef struct {
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
} nimb_net_umts_neighbour;
typedef struct {
  uint16_t arfcn;
  uint8_t bsic;
  int16_t rssi;
} nimb_net_umts_gsm;
typedef struct {
  uint32_t cell_id;
  uint16_t mcc;
  uint16_t mnc;
  uint16_t lac;
  uint16_t arfcn;
  uint8_t bsic;
  uint32_t timing_advance;
  int16_t rx_lev;
} nimb_net_gsm_serving;
typedef struct {
  uint32_t cell_id;
  uint16_t lac;
  uint16_t arfcn;
  uint8_t bsic;
  int16_t rx_lev;
} nimb_net_gsm_neighbour;

/* Event 8: the access technology (10 and 11 for LTE NB1 and NB2), the
 * cycle length (low 4 bits) and paging time window (high 4), enabled. */
typedef struct {
  uint8_t result;
  uint8_t technology;
  uint8_t value;
  uint8_t enabled;
} nimb_net_edrx;

/* The firmware's ask of the radio-access selection: the +WS46 value (12,
 * 22, 25, 28 to 31) and the #WS46 selection (0 to 2). */
typedef struct {
  uint8_t ws46;
  uint8_t selection;
} nimb_net_ws46;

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
/* 1, 0 when a reply is missing or out of range, -1 a null out. */
int32_t nimb_net_get_ws46(nimb_net_handle handle, nimb_net_ws46 *out);

#ifdef __cplusplus
}
#endif

#endif
