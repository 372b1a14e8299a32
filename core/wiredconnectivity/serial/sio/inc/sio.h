/* The stream layer every serial user goes through: ports registered by their
 * media drivers with a table of ten driver functions, streams opened on
 * them, and every call routed to the driver of the stream's port. */
#ifndef SIO_H
#define SIO_H

#include <stdint.h>

#include "dsm_pool.h"
#include "dsm_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* High byte the media driver family (major, below 29), low byte the port
 * within it (minor, below 64). */
typedef uint16_t sio_port_id;
typedef int16_t sio_stream_id;

#define SIO_MAJOR_COUNT 29u
#define SIO_MINOR_COUNT 64u
#define SIO_STREAM_COUNT 128u
#define SIO_NO_STREAM_ID ((sio_stream_id)-1)
#define SIO_PORT_MAJOR(port) ((uint32_t)(port) >> 8)
#define SIO_PORT_MINOR(port) ((uint32_t)(port)&0xFFu)

#define SIO_PORT_NULL 0x0000u
#define SIO_PORT_UART1 0x0101u
#define SIO_PORT_UART2 0x0102u
#define SIO_PORT_UART3 0x0103u
#define SIO_PORT_UART4 0x0104u
#define SIO_PORT_USB_MODEM 0x0201u
#define SIO_PORT_USB_DIAG 0x0202u
#define SIO_PORT_USB_NMEA 0x0203u
#define SIO_PORT_USB_SER3 0x0204u
#define SIO_PORT_USB_SER4 0x020Fu
#define SIO_PORT_USB_KELP 0x0214u
#define SIO_PORT_USB_DCI 0x0217u
#define SIO_PORT_USB_MODEM2 0x021Bu
#define SIO_PORT_USB_SER5 0x021Cu
#define SIO_PORT_USB_SER6 0x021Du
#define SIO_PORT_USB_NET_WWAN 0x0307u
#define SIO_PORT_USB_NET_WWAN2 0x0308u
#define SIO_PORT_USB_NET_WWAN3 0x0309u
#define SIO_PORT_USB_NET_WWAN4 0x030Du
#define SIO_PORT_USB_NET_WWAN5 0x030Eu
#define SIO_PORT_USB_IPCR 0x0316u
#define SIO_PORT_USB_LWIP 0x0318u
#define SIO_PORT_USB_DPL 0x0319u
#define SIO_PORT_THIRD_PARTY_OS 0x0501u
#define SIO_MAJOR_NULL_DRIVER 15u

typedef uint8_t sio_stream_type;
#define SIO_DIR_RX 0u
#define SIO_DIR_TX 1u
#define SIO_DIR_BOTH 2u

typedef uint8_t sio_stream_mode;
#define SIO_MODE_DETECT 0u
#define SIO_MODE_RAW 1u
#define SIO_MODE_PACKET 2u
#define SIO_MODE_ALT_POOL 3u
#define SIO_MODE_PLAIN 4u
#define SIO_MODE_COUNT 5u

typedef uint32_t sio_status;
#define SIO_OPEN_OK 0u
#define SIO_OPEN_BAD_PORT 1u
#define SIO_OPEN_UNAVAILABLE 2u
#define SIO_OPEN_NOT_READY 3u

/* The receive callback takes the chain over. */
typedef void (*sio_rx_func_ptr)(dsm_item_type **chain);

typedef struct {
  uint16_t stream_id;         /* written by SIO */
  sio_stream_type stream_type; /* written by sio_open */
  sio_stream_mode stream_mode;
  dsm_watermark_type *rx_queue;
  dsm_watermark_type *tx_queue;
  uint16_t rx_bitrate;
  uint16_t tx_bitrate;
  sio_port_id port_id;        /* 0 again when an open returns */
  uint8_t tail_char_used;
  uint8_t tail_char;
  sio_rx_func_ptr rx_func_ptr;
  uint8_t tx_flow;
  uint8_t rx_flow;
  uint32_t pass_through_1;
  uint32_t *open_param;       /* four words of the transport, or null */
  uint32_t pass_through_2;
} sio_open_type;

/* A caller-owned block whose meaning depends on the command. */
typedef union {
  void (*callback)(void);
  struct {
    void (*fn)(void *user);
    void *user;
  } cb_arg;
  uint8_t *state;
  struct {
    uint8_t tx_flow, rx_flow;
  } flow;
  uint16_t bitrate;
  uint16_t *bitrate_out;
  sio_open_type *open;
  uint32_t *word; /* a driver's own size and word commands */
} sio_ioctl_param;

typedef uint32_t sio_ioctl_cmd;
#define SIO_CTL_CARRIER_ON 0x00u
#define SIO_CTL_CARRIER_OFF 0x01u
#define SIO_CTL_READ_CARRIER 0x02u
#define SIO_CTL_RING_ON 0x03u
#define SIO_CTL_RING_OFF 0x04u
#define SIO_CTL_READ_RING 0x05u
#define SIO_CTL_WATCH_DTR 0x06u
#define SIO_CTL_UNWATCH_DTR 0x07u
#define SIO_CTL_RX_FLOW_ON 0x08u
#define SIO_CTL_RX_FLOW_OFF 0x09u
#define SIO_CTL_DSR_ON 0x0Au
#define SIO_CTL_DSR_OFF 0x0Bu
#define SIO_CTL_READ_DTR 0x0Cu
#define SIO_CTL_READ_RTS 0x0Du
#define SIO_CTL_SET_FLOW 0x0Eu
#define SIO_CTL_GET_FLOW 0x0Fu
#define SIO_CTL_AUTODETECT_ON 0x10u
#define SIO_CTL_SET_ESCAPE_CB 0x11u
#define SIO_CTL_SET_PACKET_CB 0x12u
#define SIO_CTL_SET_BITRATE 0x14u
#define SIO_CTL_SET_BITRATE_NOW 0x15u
#define SIO_CTL_FLUSH_TX 0x16u
#define SIO_CTL_SET_MODE 0x17u
#define SIO_CTL_WATCH_DTR_ARG 0x21u
#define SIO_CTL_UNWATCH_DTR_ARG 0x22u
#define SIO_CTL_WATCH_CARRIER_ARG 0x23u
#define SIO_CTL_UNWATCH_CARRIER_ARG 0x24u
#define SIO_CTL_WATCH_RING_ARG 0x25u
#define SIO_CTL_UNWATCH_RING_ARG 0x26u
#define SIO_CTL_GET_BITRATE 0x4Fu

typedef void (*sio_done_cb)(void);

/* The ten driver slots, in slot order; the first argument of every
 * data-path slot is the stream, the second the stream's port. */
typedef struct {
  sio_status (*open)(sio_open_type *open);
  void (*close)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
  void (*ioctl)(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
  void (*transmit)(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
  void (*flush_tx)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
  void (*disable_device)(sio_port_id port);
  sio_status (*control_open)(sio_open_type *open);
  void (*control_close)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
  void (*control_ioctl)(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
  void (*control_transmit)(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
} sio_port_driver_fns;

/* What a driver hands to sio_register_device_driver. */
typedef struct {
  uint32_t unused;   /* not read */
  uint32_t port_id;  /* the port in the low 16 bits */
  uint8_t flag;
  uint8_t driver_available;
  uint16_t attribute;
  const sio_port_driver_fns *driver_list; /* null entries take the default slot */
} sio_device_registration;

typedef uint32_t (*sio_register_fn)(sio_device_registration *reg);
/* A driver init: registers the driver's ports through the function SIO
 * hands it; non-zero on success. */
typedef uint32_t (*sio_driver_init_fn)(sio_register_fn register_fn);

/* The slots of the image's driver-init table. */
#define SIO_DRIVER_INIT_SLOTS 29u

/* The image hands over its driver-init table before the boot; sio_init runs
 * its filled slots in order and stops at the first that fails. */
void sio_driver_init_table_set(const sio_driver_init_fn *table, uint32_t count);

/* The init of port 0x0501, registered without a driver. */
uint32_t sio_third_party_os_init(sio_register_fn register_fn);

sio_stream_id sio_open(sio_open_type *open);
sio_stream_id sio_control_open(sio_open_type *open);
void sio_close(sio_stream_id stream, sio_done_cb done);
void sio_control_close(sio_stream_id stream, sio_done_cb done);
void sio_transmit(sio_stream_id stream, dsm_item_type *chain);
void sio_control_transmit(sio_stream_id stream, dsm_item_type *chain);
void sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void sio_control_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void sio_flush_tx(sio_stream_id stream, sio_done_cb done);
void sio_disable_device(sio_port_id port);
uint32_t sio_register_device_driver(sio_device_registration *reg);

/* The start-up initialiser "sio" (group 0). */
void sio_init(void);

/* The port a stream is open on; 0 (logged) for an id out of range, not in
 * use or without a port. */
sio_port_id sio_stream_to_port(sio_stream_id stream);

#ifdef __cplusplus
}
#endif

#endif
