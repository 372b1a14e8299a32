/* The nimb USB serial API: file-like access to the USB serial functions,
 * one SIO stream each through the USB serial adaptation layer
 * (hsu_al_ser.h), with
 * non-blocking reads of the packets received and writes cut into items of
 * the USB serial data pool. A write answers the bytes the layer took: none
 * while the host has the port closed (DTR low), and no more than the
 * transmit watermark has room for while the host does not read. A device
 * open under a shareable open can be opened again; the first handle is set
 * aside until the second closes. */
#ifndef NIMB_USB_H
#define NIMB_USB_H

#include <stdint.h>

#include "dsm_pool.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_USB_DEVICES 8u
#define NIMB_USB_SHAREABLE 0x80000000u
#define NIMB_USB_TX_DNE 1024u
/* Bytes received and not read past which the host is held off; it is let
 * on again once half of them are read. */
#define NIMB_USB_RX_LIMIT 16384u
#define NIMB_USB_EVENT_RX 0u
#define NIMB_USB_EVENT_TX_DONE 1u

typedef struct nimb_usb_record *nimb_usb_handle;
typedef void (*nimb_usb_cb)(nimb_usb_handle handle, uint32_t event, uint32_t size, void *data, void *user);
#define NIMB_USB_HANDLE_INVALID ((nimb_usb_handle)(intptr_t)-1)

nimb_usb_handle nimb_usb_open(const char *path, uint32_t flags, ...);
int32_t nimb_usb_close(nimb_usb_handle handle);
int32_t nimb_usb_read(nimb_usb_handle handle, void *buffer, uint32_t size);
int32_t nimb_usb_write(nimb_usb_handle handle, const void *buffer, uint32_t length);
int32_t nimb_usb_ioctl(nimb_usb_handle handle, uint32_t request, uintptr_t argument);
/* The port id of a device, 0 for none. */
sio_port_id nimb_usb_port_of(uint32_t device);


#ifdef __cplusplus
}
#endif

#endif
