/* The UART serial port driver: the SIO driver of the UART ports 0x101 to
 * 0x104, one port record per UART device, packets out through the DAL UART
 * driver and received bytes in as DSM items. */
#ifndef SIORS232_MDD_H
#define SIORS232_MDD_H

#include <stdint.h>

#include "DalUart.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIORS_DEVICE_COUNT 2u

/* The UART entry of SIO's driver initialisation list. */
uint32_t uart_sio_init(sio_register_fn register_fn);

/* The device index of a port (0 first UART, 1 second, 2 third, 3 the
 * coexistence UART), -1 for another port or one the build leaves out. */
int32_t uart_port_to_device(sio_port_id port);
/* The baud rate of an SIO bit-rate code; 0 for a code without one. */
uint32_t siors_mdd_bitrate_to_baud(uint16_t code);
/* Whether the port's device can run at a bit-rate code (its clock makes
 * the rate's input clock exactly): 1 yes, 0 no, -1 when the port has no
 * device of this driver to ask. Nothing changes. */
int32_t siors_mdd_bitrate_supported(sio_port_id port, uint16_t code);

/* The driver table's slots. */
sio_status siors_mdd_open(sio_open_type *open);
void siors_mdd_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void siors_mdd_transmit(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
void siors_mdd_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void siors_mdd_disable_device(sio_port_id port);
void siors232_mdd_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);

/* A port opened by another client (the UART application API) handed to the
 * driver with its DAL context, and taken back; 0 success, 1 refused. */
uint32_t siors_mdd_api_set_stream(sio_port_id port, sio_stream_id stream, DalUartDevice *dal);
uint32_t siors_mdd_api_reset_stream(sio_stream_id stream);
uint32_t siors_mdd_api_set_flowctrl(sio_port_id port, uint32_t enable);

/* The handlers of a DAL UART device made for this driver: the callback
 * data is the SIO port id (a number, not a record's address). The driver's
 * own devices are made with them; a client that makes a device to hand
 * over with siors_mdd_api_set_stream gives them too, or the driver never
 * hears of its completions and received data. */
void siors_mdd_rx_service(void *port);
void siors_mdd_tx_done(void *port);
void siors_mdd_event_cb(void *port, uint32_t events);

/* The driver's state back to before uart_sio_init (tests). */
void siors_mdd_reset(void);

#ifdef __cplusplus
}
#endif

#endif
