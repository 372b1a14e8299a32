/* The RmNet control bridge's modem side: the data port mapper (DPM) that
 * routes "DATA40_CNTL" and the host's USB endpoint, the rewriting of the
 * endpoint identifiers in the host's data-format and data-service messages
 * (the modem sees the module's endpoint, the host the one it sent), and
 * the version records the bridge serves. Runs on "tlx_task". */
#ifndef TLX_RMNET_H
#define TLX_RMNET_H

#include <stdint.h>

#include "netmgr_nexo_msgs.h"
#include "nexo_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLX_CORBEL_HDR_LEN 13u
#define TLX_SERVICE_WDS 1u
#define TLX_SERVICE_WDA 26u
#define TLX_CTL_PORT_NAME "DATA40_CNTL"

/* Messages whose endpoint TLV is rewritten. */
#define TLX_WDA_SET_DATA_FORMAT 0x20u
#define TLX_WDA_GET_DATA_FORMAT 0x21u
#define TLX_WDA_SET_WENDEL_SETTINGS 0x2Bu
#define TLX_WDA_GET_WENDEL_SETTINGS 0x2Cu
#define TLX_WDS_START_NETWORK 0x20u
#define TLX_WDS_BIND_MUX_DATA_PORT 0xA2u
#define TLX_WDS_GET_LAST_THROUGHPUT_INFO 0xA4u

#define TLX_DPM_OPEN_PORT 0x20u
#define TLX_DPM_CLOSE_PORT 0x21u

typedef struct {
  uint8_t type;
  uint32_t iface_id;
} tlx_ep;

/* The fields of the bridge's state this side uses. */
typedef struct tlx_rmnet_state {
  uint8_t dpm_ready;
  nexo_client_type dpm_client;
  nexo_client_type dpm_notifier;
  nexo_client_os_params dpm_os;
  tlx_ep usb_ep;    /* read from the USB port */
  tlx_ep host_ep;   /* as the host sent it */
  tlx_ep module_ep; /* what the modem sees */
} tlx_rmnet_state;

extern tlx_rmnet_state tlx_rmnet;

/* The USB port's endpoint (serial ioctl 78 on the RmNet port); 0 or -1.
 * The serial side of the bridge sets it before a port open. */
typedef int (*tlx_ep_info_fn)(tlx_ep *out);
void tlx_rmnet_set_ep_source(tlx_ep_info_fn fn);
int tlx_rmnet_ph_get_ep_info(void);

void tlx_rmnet_ep_info_translation_req(uint32_t *iface_id, uint8_t *type);
void tlx_rmnet_ep_info_translation_resp(uint32_t *iface_id, uint8_t *type);

int tlx_rmnet_nexo_message_decode(const nexo_idl_service_object *service, uint32_t kind, uint16_t msg_id,
                                  const uint8_t *packet, uint32_t length, void *record, uint32_t size);
/* Encodes the record back behind the packet's header; *length is the
 * packet's length in and the new one out (the header's lengths follow). */
int tlx_rmnet_nexo_message_encode(const nexo_idl_service_object *service, uint32_t kind, uint16_t msg_id,
                                  const void *record, uint32_t size, uint8_t *packet, uint32_t *length);

/* The rewriting, on the packet in place: 0 (sent on, changed or not) or -1
 * (the packet is dropped). */
int tlx_process_wda_msg(uint8_t *packet, uint32_t *length, uint16_t msg_id);
int tlx_process_wds_req(uint8_t *packet, uint32_t *length, uint16_t msg_id);
int tlx_process_wds_resp(uint8_t *packet, uint32_t *length, uint16_t msg_id);

/* The DPM client. */
int tlx_dpm_init(void);
int tlx_dpm_client_init(void);
int tlx_dpm_port_open(void);
int tlx_dpm_port_close(void);
extern const nexo_idl_service_object tlx_dpm_service;

/* The DPM's open and close requests as the bridge sends them. */
#define TLX_DPM_NAME_MAX 32u
typedef struct {
  char port_name[TLX_DPM_NAME_MAX + 1];
  nm_ep ep;
} tlx_dpm_ctl_port;

typedef struct {
  uint8_t ctl_ports_valid;
  uint32_t ctl_ports_len;
  tlx_dpm_ctl_port ctl_ports[1];
  uint8_t data_ports_valid;
  uint32_t data_ports_len;
  nm_ep data_ports[1];
} tlx_dpm_open_req;

typedef struct {
  uint8_t ctl_names_valid;
  uint32_t ctl_names_len;
  char ctl_names[1][TLX_DPM_NAME_MAX + 1];
  uint8_t data_eps_valid;
  uint32_t data_eps_len;
  nm_ep data_eps[1];
} tlx_dpm_close_req;

void tlx_dpm_fill_open(tlx_dpm_open_req *req, const tlx_ep *usb);
void tlx_dpm_fill_close(tlx_dpm_close_req *req, const tlx_ep *usb);

/* Version records (application request 0x1034F). */
typedef struct {
  uint16_t major;
  uint16_t minor;
  uint8_t patch;
  char text[21];
} __attribute__((packed)) tlx_version_record;

int tlx_port_cfg_get(uint32_t index, tlx_version_record *out);

#ifdef __cplusplus
}
#endif

#endif
