/* The USB serial adaptation layer: the SIO entries of the USB serial ports
 * (open, transmit, close, ioctl, flush) over the USB serial functions that
 * the USB device stack gives it, and the SIO driver of those ports. Until a
 * stack has given its functions every open answers
 * HSU_AL_SER_NOT_INITIALISED. */
#ifndef HSU_AL_SER_H
#define HSU_AL_SER_H

#include <stdint.h>

#include "dsm_pool.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_SER_OPENED 0u
#define HSU_AL_SER_BAD_PORT 1u /* no record, a port not listed, or the function's open failed */
#define HSU_AL_SER_NO_SLOT 2u  /* a modem port without its ACM function, or open already */
#define HSU_AL_SER_NOT_INITIALISED 3u

/* What the USB device stack gives the layer: the serial functions' open
 * (HSU_AL_SER_OPENED, _BAD_PORT or _NO_SLOT), transmit (the function owns
 * the chain) and close, and the USB serial data pool. close_done, when
 * given, is used instead of close: it calls done once the stream's
 * transfers are aborted and the port is free again. */
typedef struct {
  int32_t (*open)(sio_open_type *open);
  void (*transmit)(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
  void (*close)(sio_stream_id stream, sio_port_id port);
  dsm_pool_id pool;
  void (*close_done)(sio_stream_id stream, sio_port_id port, void (*done)(void));
} hsu_al_ser_functions;
/* The device stack's start (tests); null: no stack. */
void hsu_al_ser_functions_set(const hsu_al_ser_functions *functions);
/* The functions' line commands; flush calls done once what was transmitted
 * has been taken by the host or dropped with its stream. */
typedef struct {
  void (*ioctl)(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
  void (*flush_tx)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
} hsu_al_ser_line_functions;
/* Null: none (commands logged, flushes done at once). */
void hsu_al_ser_line_functions_set(const hsu_al_ser_line_functions *functions);

/* 1 for the ten USB serial ports (0x201, 0x21B, 0x202, 0x203, 0x204,
 * 0x20F, 0x21C, 0x21D, 0x217, 0x214). */
int hsu_al_ser_port_is_usb(sio_port_id port);
sio_status hsu_al_ser_open(sio_open_type *open);
/* close_done (may be null) is called once the stream is closed. */
void hsu_al_ser_close(sio_stream_id stream, sio_port_id port, void (*close_done)(void));
/* A null chain is refused and logged. */
void hsu_al_ser_transmit(sio_stream_id stream, sio_port_id port, dsm_item_type *chain);
/* The pool transmitted data goes in; null without a stack. */
dsm_pool_id hsu_al_ser_pool(void);
/* Without a function for the port the command is logged and, for a read,
 * the state is 0. */
void hsu_al_ser_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
/* done (may be null) at once without a function for the port. */
void hsu_al_ser_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done);
/* The SIO driver init of the USB serial ports. */
uint32_t hsu_al_ser_sio_init(sio_register_fn register_fn);

#ifdef __cplusplus
}
#endif

#endif
