/* The USB application API: one USB serial channel of a loaded application's
 * own, the serial port 0x0204 of the composition, driven through the USB
 * serial adaptation layer with stream id 1. The application opens it,
 * registers a receive and a disconnect callback, reads one received packet
 * at a time and writes one packet at a time. Loaded applications reach it
 * through the kernel calls 0x10401 to 0x10419; only the application that
 * opened the channel may use it. There is no close: the channel stays open
 * until reset. */
#ifndef ZUBO_USB_H
#define ZUBO_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_USB_OK 0
#define ZUBO_USB_ERROR (-1)
#define ZUBO_USB_ERR_IOCTL (-2)          /* unknown ioctl command */
#define ZUBO_USB_ERR_NO_BUFFER (-3)      /* no transmit item large enough, or the transmit queue is full */
#define ZUBO_USB_ERR_NOT_OPEN (-8)
#define ZUBO_USB_ERR_OPEN (-160001)      /* 0xFFFD8EFF: open already */
#define ZUBO_USB_ERR_NO_DATA (-160002)   /* 0xFFFD8EFE: nothing received */

/* Kernel calls: hx_kernel_call(id, a1, a2, block). */
#define ZUBO_USB_ID_BASE 0x10401u
#define ZUBO_USB_ID_COUNT 25u
#define ZUBO_USB_OPEN 0x10401u  /* () */
#define ZUBO_USB_READ 0x10402u  /* (pointer to the buffer pointer, size) */
#define ZUBO_USB_WRITE 0x10403u /* (buffer, size) */
#define ZUBO_USB_IOCTL 0x10404u /* (command, optional word) {callback function} */

/* Ioctl commands: the callback (no arguments) runs on the application's
 * callback thread. */
#define ZUBO_USB_IOCTL_RX_CB 0u         /* a packet was received */
#define ZUBO_USB_IOCTL_DISCONNECT_CB 1u /* the host let the port go; what was unread is gone */

/* The transmit queue's levels (bytes). */
#define ZUBO_USB_TX_LOW 8192u
#define ZUBO_USB_TX_HIGH 15360u
#define ZUBO_USB_TX_LIMIT 16384u
/* Received bytes held for the application before the host is held off. */
#define ZUBO_USB_RX_LIMIT 16384u

typedef void (*zubo_usb_app_cb)(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
                                unsigned long a5, unsigned long a6, unsigned long a7, unsigned long a8);

/* The firmware's side; buffers lie in the calling application's memory. */
int32_t zubo_USB_Open(void);
/* Copies the current packet into *buffer_ptr (size bytes of room) and moves
 * on to the next; a packet larger than the room, or a null buffer, is
 * refused (-1) and stays current. */
int32_t zubo_USB_Read(uint8_t **buffer_ptr, uint16_t size);
int32_t zubo_USB_Write(const uint8_t *buffer, uint16_t size);
int32_t zubo_USB_Ioctl(uint8_t command, zubo_usb_app_cb callback);

int32_t zubo_usb_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);

/* A stopped module that owns the channel: its callbacks are forgotten and
 * what it had not read is freed; the channel stays open (there is no close)
 * for the application when it starts again. */
void zubo_usb_module_stopped(const void *module);
/* Packets waiting to be read (tests and diagnostics). */
uint32_t zubo_usb_queued(void);
/* The channel back to its start, what it held freed (tests): called again
   after the serial layer stopped, it also lets the transmit queue go. */
void zubo_usb_reset(void);

#ifdef __cplusplus
}
#endif

#endif
