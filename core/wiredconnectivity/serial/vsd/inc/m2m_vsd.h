/* The virtual serial devices: five SIO ports (0x1C00 to 0x1C04) with no
 * wire behind them, whose far side is the module's own AT stack. What the
 * SIO client transmits is queued for the AT stack; what the AT stack writes
 * arrives at the client as received data. A device can be linked to the
 * physical port the host uses, which then carries out the modem-status
 * ioctls issued on the virtual port (remembered until the link exists). */
#ifndef M2M_VSD_H
#define M2M_VSD_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define M2M_VSD_DEV_COUNT 5u
#define M2M_VSD_PORT_BASE 0x1C00u
#define M2M_VSD_MAJOR 0x1Cu
/* The item kind of data received in stream modes 0 and 1. */
#define M2M_VSD_ITEM_KIND 26u
/* Ioctls 0 to 80 are remembered before a link. */
#define M2M_VSD_IOCTL_MAX 80u
#define M2M_VSD_IOCTL_PENDING_BYTES 11u
/* Command 0x31 is answered at once; 0x30 is command 6 as a UART takes it;
 * 0x50 is the USB form that a UART drops. */
#define M2M_VSD_IOCTL_QUERY 0x31u
#define M2M_VSD_IOCTL_UART_DTR 0x30u
#define M2M_VSD_IOCTL_USB_ONLY 0x50u
/* The UART's wake-up (the bridge's RTS relay). */
#define M2M_VSD_IOCTL_WAKE 0x2Du
/* The items of the diagnostic stream mode. */
#define M2M_VSD_DIAG_ITEM_SIZE 2048u

#define M2M_VSD_IPRCFG "/nv/item_files/ostra/iprcfg"
#define M2M_VSD_IPRCFG_DIR "/nv/item_files/ostra"
#define M2M_VSD_DEFAULT_RATE 17u

/* Driver side: the SIO slots. */
sio_status m2m_vsd_open(sio_open_type *open);
void m2m_vsd_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void m2m_vsd_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void m2m_vsd_transmit(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
void m2m_vsd_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void m2m_vsd_disable_device(sio_port_id port);
/* Start-up: the locks of every device, then the five ports with SIO. */
uint32_t m2m_vsd_driver_init(sio_register_fn register_fn);
uint32_t register_VSD_driver(sio_register_fn register_fn);

/* User side (the AT stack), device indices 0 to 4. */
uint32_t m2m_vsd_get_dev_count(void);
uint32_t m2m_vsd_dev2port_id(uint32_t index, sio_port_id *port);
uint32_t m2m_vsd_port2dev_id(sio_port_id port, uint32_t *index);
uint32_t m2m_vsd_rx_usr_data(uint32_t index, const void *data, uint32_t length);
uint32_t m2m_vsd_tx_usr_data(uint32_t index, void *buffer, uint32_t size);
typedef void (*m2m_vsd_tx_cb)(uint32_t index);
uint32_t m2m_vsd_register_tx_cb(uint32_t index, m2m_vsd_tx_cb callback);
/* The link context is the opaque word the UART driver binds the serial
 * bridge's stream of the virtual port with (siors_mdd_api_set_stream: the
 * DAL UART device the UART application API opened, its ioctl 10). The
 * linked port's ioctls go to the driver SIO has for the physical port, on
 * the bridge's stream of the virtual port. */
uint32_t m2m_vsd_link_phy_dev(uint32_t index, sio_port_id port, uint32_t context);
uint32_t m2m_vsd_get_linked_phy_dev(uint32_t index, sio_port_id *port, uint32_t *context);
uint32_t m2m_vsd_set_flowctrl(uint32_t index, uint32_t mode);
uint32_t m2m_vsd_vsd2smd(uint32_t index, uint32_t *smd_port);
uint32_t m2m_vsd_smd2vsd(uint32_t smd_port, uint32_t *index);
uint32_t m2m_vsd_get_pool_free_size(uint32_t index);
uint32_t m2m_vsd_get_rdm_config(uint8_t *value);
uint32_t vsd_tal_port_call(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void vsd_bridge_hook(uint32_t index, uint32_t value);
/* The serial AT/data bridge's side of the link, given by the bridge at its
 * start (the bridge lies above this layer): its stream of a virtual port,
 * the port-state restore that marks that stream as the one +IPR works on,
 * and the SMD-port numbering. Until it is given no device has a bridge. */
typedef struct {
  void (*find_port_rec)(sio_port_id phys_port, sio_stream_id **out);
  void (*restore_port_state)(sio_port_id phys_port);
  uint32_t (*get_port_idx)(sio_port_id phys_port);
  sio_port_id (*get_sio_port)(uint32_t idx);
  sio_port_id (*idx_to_smd)(uint32_t idx);
  uint32_t (*smd_to_idx)(sio_port_id smd_port);
} m2m_vsd_bridge_ops;
void m2m_vsd_set_bridge(const m2m_vsd_bridge_ops *ops);
/* The bridge's port record of a serial port (its first field the stream the
 * bridge keeps open on it): 1 and the record, or 0 without a bridge. */
uint32_t m2m_vsd_bridge_port_rec(sio_port_id port, sio_stream_id **out);
/* The bridge task's RTS relay (commands 25 and 26): a device linked to the
 * first UART has the UART stream of its bridge record woken, and the level
 * goes to the modem's AT service (below). */
void m2m_vsd_bridge_rts(uint32_t bridge, uint8_t level);
/* The modem AT service's request 11 (value, the bridge's port index) -> 0
 * on success. Its client lies above this layer, so the image sets it;
 * until then the bridge hook's value goes no further. */
typedef int32_t (*m2m_vsd_bridge_value_fn)(uint32_t value, uint32_t port_index);
void m2m_vsd_bridge_value_set(m2m_vsd_bridge_value_fn fn);

/* The serial layer's bit-rate code for a UART's configured rate. */
uint32_t vsd_uart_configured_rate(sio_port_id port);

/* Where the hardware variant comes from (the application layer's factory
 * store); without one the variant is unknown. */
void m2m_vsd_variant_source_set(uint8_t (*source)(void));

/* Tests: back to a fresh boot (no locks, devices closed). */
void m2m_vsd_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
