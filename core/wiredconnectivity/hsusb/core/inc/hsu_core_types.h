/* The USB device core's records as its controller drivers see them: the
 * request, the pipe and the core's event entries. These are the fields the
 * DWC3 driver reads and writes; the device core (waits for the device core)
 * owns these types and will widen them with its own fields. */
#ifndef HSU_CORE_TYPES_H
#define HSU_CORE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request statuses. */
enum {
  REQUEST_QUEUED = 1,    /* given to the hardware */
  REQUEST_CANCELLED = 2,
  REQUEST_PENDING = 3,   /* its TRBs are still the hardware's */
  REQUEST_COMPLETED = 5,
};
#define REQUEST_READ (1u << 1) /* flags: an OUT transfer */

typedef struct request_t request_t;
typedef void (*request_complete_cb)(request_t *req);

struct request_t {
  uint32_t flags;
  void *buffer;
  uint32_t buffer_phys;
  uint32_t transfer_size, bytes_transferred;
  uint8_t status;
  request_complete_cb complete; /* called with the first request of a chain */
  void *context;
  request_t *next_queue; /* the pipe's queue */
  request_t *next_chain; /* the rest of a write chain */
  uint32_t single_request; /* the core keeps it in the pipe's queue */
  uint32_t bam_mode, bam_accounted;
  uint32_t timeout_ms; /* 0: none */
  uint32_t completed_count; /* on the first request of a chain */
  /* The controller driver's own words. */
  uint8_t zlp;
  uint32_t out_roundup;
};

/* USB endpoint types. */
enum { PIPE_CONTROL = 0, PIPE_ISOC = 1, PIPE_BULK = 2, PIPE_INTR = 3 };
/* Pipe statuses. */
enum { PIPE_ENABLED = 1, PIPE_DISABLED = 2, PIPE_STALLED = 3, PIPE_ABORTING = 4 };

typedef struct pipe_desc_t {
  uint8_t address; /* endpoint number, bit 7 IN */
  uint8_t type;
  uint16_t max_packet_size;
  uint8_t poll_interval; /* bInterval */
  uint8_t hs_ss_interval; /* the isochronous interval exponent */
  uint8_t ss_max_streams, ss_max_burst;
  uint8_t status;
  void *dcd_handle; /* the controller driver's endpoint record */
  request_t *req_queue; /* head of the pipe's queue, linked by next_queue */
  uint16_t hw_accel_xfer_rsc;
} pipe_desc_t;

/* The core's entries the controller driver calls; any may be null. */
typedef struct core_events_t {
  int (*core_handle_ep0)(void *core, const uint8_t *setup, uint8_t speed);
  void (*core_disconnect)(void *core);
  void (*core_connected)(void *core, uint8_t speed);
  void (*core_suspend)(void *core);
  void (*core_resume)(void *core);
} core_events_t;

#ifdef __cplusplus
}
#endif

#endif
