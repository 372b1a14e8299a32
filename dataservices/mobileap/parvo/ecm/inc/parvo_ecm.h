/* The access point's host side over USB Ethernet: the port the RmNet
 * bridge opens in ECM mode is followed by its DTR line. DTR on sets the
 * host's MAC address on "ecm5" and brings the interface up; DTR off takes
 * it down and clears the relay's host addresses. It also configures the
 * DHCP server's range from the settings file and switches NAT with the
 * backhaul. */
#ifndef PARVO_ECM_H
#define PARVO_ECM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARVO_CMD_UPDATE_DTR_REG 38u
#define PARVO_CMD_DTR_CHANGED 39u

typedef struct parvo_ecm_state {
  uint16_t stream;   /* the ECM port's stream; 0xFFFF: none */
  uint32_t dtr;      /* the last line state read */
  uint32_t dmz_host; /* network order, 0 = none */
  uint8_t up;        /* 1 after a bring-up, 0 after a bring-down */
} parvo_ecm_state;

extern parvo_ecm_state parvo_ecm;

/* The host side as a client of the manager: registered once, at the first
 * bring-up, and kept; the fields follow the manager's messages to it. */
typedef struct parvo_ecm_client_t {
  uint8_t registered;
  uint8_t client_index;
  uint32_t result; /* of the last response */
  uint32_t error;
  uint8_t handle_valid; /* message 2 */
  uint32_t instance;
  uint32_t ap_status;   /* message 3 */
  uint32_t wwan_status; /* messages 8, 9, 11, 12 */
  uint8_t reason_valid;
  uint32_t reason_type;
  uint32_t reason_code;
} parvo_ecm_client_t;

extern parvo_ecm_client_t parvo_ecm_client;

/* How the DTR callback hands command 39 to "parvo_task" (the task's
 * command queue installs it). */
typedef void (*parvo_ecm_queue_fn)(uint32_t command);
void parvo_ecm_set_queue(parvo_ecm_queue_fn queue);

/* Command 38: follows DTR on the port's stream. */
void parvo_update_dtr_reg(uint16_t stream);
/* The DTR watch: queues command 39. */
void parvo_ph_dtr_changed_cb(void);
/* Command 39, on "parvo_task". */
void parvo_dtr_changed(void);
/* 1 when DTR is on; also stored. */
uint32_t parvo_get_line_state(void);
/* Reads the port's MAC text and sets it on "ecm5": 0, or -1 (nothing set)
 * when the text is not twelve hexadecimal digits. */
int parvo_get_mac_address(void);
/* The first twelve characters as six bytes, high nibble first; -1 for any
 * other character. */
int parvo_mac_from_text(const char *text, uint8_t mac[6]);
/* The manager's messages to the host side (its client callback). */
void parvo_ecm_client_cb(uint32_t msg_id, void *record, uint8_t client_index);
void parvo_bring_up_std_ecm(void);
void parvo_bring_down_std_ecm(void);
/* From parvo_cfg's host-side addresses: 0, or 1 when one is not a valid
 * IPv4 unicast address or the server refuses them. */
int parvo_set_dhcp_address_range(void);
void parvo_enable_nat_on_apps(void);
void parvo_disable_nat_on_apps(void);
void parvo_ecm_reset(void);

#ifdef __cplusplus
}
#endif

#endif
