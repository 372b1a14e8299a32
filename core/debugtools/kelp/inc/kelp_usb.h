/* KELP trace over USB: the SIO stream of the USB trace port (port 532) that
 * both USB sinks open and whose DTR they follow, the buffered sink's drain
 * of the ETR's circular area in blocks that point into the trace memory,
 * and the trace BAM that the USB stack connects to its trace endpoint. */
#ifndef KELP_USB_H
#define KELP_USB_H

#include <stdint.h>

#include "bam.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELP_SIO_PORT_USB_TRACE 532u
#define KELP_SIO_CLOSED 0xFFFFu
#define KELP_TRACE_BAM_PA 0x06064000u
#define KELP_TRACE_BAM_SIZE 0x15000u

/* Opens the stream for sink 3 (port 532, the hardware path) or 4 (the given
 * port, buffered): 0, or 1 for another sink or a failed open. Already open:
 * only DTR is looked at again. */
int kelp_sio_open(uint16_t port, uint8_t sink);
/* The DTR watch: the sink is enabled while the host holds DTR asserted. */
void kelp_sio_dtr_changed(void);
/* 0, or 2 when the stream was not open. */
int kelp_sio_close(void);
/* The ETR's circular area (the firmware's address, size in bytes): the TMC's
 * answer. */
int kelp_etr_buffer_set(uint32_t address, uint32_t size);
/* One block of the trace memory on the stream, without a copy: 0, or -1
 * when no item was free (nothing sent). */
int kelp_sio_send(uint32_t address, uint32_t length);
/* Sends length bytes from the area's current position, wrapping at its end. */
int kelp_sio_drain(uint32_t length);
/* The buffered sink's periodic drain of what the ETR has written. */
int kelp_drain_timer_start(void);
int kelp_drain_timer_stop(void);

typedef struct {
  uint32_t blocks_sent;
  uint32_t item_shortages;
  uint32_t current; /* the area's next unsent byte */
  uint32_t start, end;
} kelp_usb_stats;
void kelp_usb_stats_get(kelp_usb_stats *out);

/* Called by the USB stack as it sets up the trace endpoint: a pipe of the
 * trace BAM from a copy of its configuration, whose data buffer becomes the
 * ETR's. 0, or 1 for null arguments or a refused pipe. */
uint32_t kelp_usb_bam_connect(const bam_pipe_config_type *config, bam_pipe_handle *pipe, uint32_t *second);
/* The BAM result, or 1 without a pipe. */
uint32_t kelp_usb_bam_pipe_enable(void);
uint32_t kelp_usb_bam_pipe_disable(void);

#ifdef __cplusplus
}
#endif

#endif
