/* The USB device core's records shared with its controller drivers and
 * function drivers: the request, the pipe, the core's event entries and the
 * controller driver's operations. */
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
#define REQUEST_READY 0u
/* flags */
#define REQUEST_SHORT (1u << 0)     /* shorter than the host asked */
#define REQUEST_READ (1u << 1)      /* an OUT transfer */
#define REQUEST_OWNS_BUF (1u << 2)  /* the core allocated the DMA buffer */
#define REQUEST_ZLP_REPLY (1u << 3) /* a zero-length data reply */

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
  /* The device core's. */
  uint8_t direction;      /* endpoint 0 data stages */
  uint32_t buffer_size;
  void *dma_handle;       /* jdma_handle of a buffer the core owns */
  uintptr_t caller_word;  /* the function driver's; a long ep0 reply keeps the replaced request */
  uint16_t test_selector; /* SET_FEATURE TEST_MODE */
  uint8_t bam_pipe;
  uint8_t ep0_buffer;     /* the buffer is the core's endpoint-0 buffer */
};

/* USB endpoint types. */
enum { PIPE_CONTROL = 0, PIPE_ISOC = 1, PIPE_BULK = 2, PIPE_INTR = 3 };
/* Pipe statuses. */
enum { PIPE_ENABLED = 1, PIPE_DISABLED = 2, PIPE_STALLED = 3, PIPE_ABORTING = 4 };

/* Pipe attribute bits. */
#define PIPE_ATTR_OUT 0x01u
#define PIPE_ATTR_SYNC(a) (((a) >> 1) & 3u)
#define PIPE_ATTR_USAGE(a) (((a) >> 3) & 3u)

typedef struct pipe_desc_t {
  uint8_t address; /* endpoint number, bit 7 IN (the controller's pipe allocation sets it) */
  uint8_t type;
  uint16_t max_packet_size; /* the current one, chosen for the speed at enable */
  uint8_t poll_interval; /* bInterval */
  uint8_t hs_ss_interval; /* the isochronous interval exponent */
  uint8_t ss_max_streams, ss_max_burst;
  uint8_t status;
  void *dcd_handle; /* the controller driver's endpoint record */
  request_t *req_queue; /* head of the pipe's queue, linked by next_queue */
  uint16_t hw_accel_xfer_rsc;
  /* Declared by the function driver. */
  uint16_t max_packet_ss, max_packet_hs, max_packet_fs;
  uint8_t attributes; /* PIPE_ATTR_* */
  uint8_t mult;
  uint16_t bytes_per_interval;
  uint32_t extra_len;
  const uint8_t *extra_desc; /* class-specific descriptors after the endpoint's */
  uint8_t hw_accel;
  request_t *req_tail;
} pipe_desc_t;

/* The core's entries the controller driver calls; any may be null. */
typedef struct core_events_t {
  int (*core_handle_ep0)(void *core, const uint8_t *setup, uint8_t speed);
  void (*core_disconnect)(void *core);
  void (*core_connected)(void *core, uint8_t speed);
  void (*core_suspend)(void *core);
  void (*core_resume)(void *core);
  int (*core_enable)(void *core);
  int (*core_disable)(void *core);
} core_events_t;

/* A controller driver's operations as the core calls them, the driver's
 * own handle first; any slot may be null. */
typedef struct dcd_ops_t {
  int (*pre_reconfig)(void *dcd);
  int (*alloc_pipe)(void *dcd, pipe_desc_t *pipe, uint8_t config, uint8_t iface, uint8_t alt);
  int (*free_pipe)(void *dcd, pipe_desc_t *pipe);
  int (*get_ep_status)(void *dcd, uint8_t *status, uint8_t ep_address);
  int (*handle_feature)(void *dcd, uint16_t feature, uint8_t recipient, uint16_t index, int set);
  uint8_t (*get_ep0_max_packet)(void *dcd);
  int (*set_test_mode)(void *dcd, uint8_t selector);
  void (*register_core_events)(void *dcd, const core_events_t *events, void *core);
  int (*ioctl)(void *dcd, uint32_t cmd, void *arg);
  int (*function_wakeup_request)(void *dcd, uint8_t iface);
  uint8_t (*get_pipe_iface_index)(void *dcd, pipe_desc_t *pipe);
  int (*enable)(void *dcd, int full_speed_only);
  int (*disable)(void *dcd);
  int (*vbus_connect)(void *dcd);
  int (*allow_enumeration)(void *dcd);
  int (*disallow_enumeration)(void *dcd);
  int (*set_address_state)(void *dcd, uint8_t address, int wait_for_status);
  int (*set_config_state)(void *dcd, uint8_t config);
  int (*enable_ep)(void *dcd, pipe_desc_t *pipe);
  int (*disable_ep)(void *dcd, pipe_desc_t *pipe);
  int (*abort_ep)(void *dcd, pipe_desc_t *pipe);
  int (*stall_ep)(void *dcd, pipe_desc_t *pipe, int set);
  int (*send_io_request)(void *dcd, pipe_desc_t *pipe, request_t *req);
  void (*handle_tx_completion)(void *dcd, pipe_desc_t *pipe);
  int (*wake_the_host)(void *dcd);
  void (*set_bam_pipe_params)(void *dcd, uint32_t connection, pipe_desc_t *prod, uint8_t prod_idx,
                              const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                              const uint32_t cons_words[4]);
  int (*dbm_init)(void *dcd);
  int (*dbm_ep_init)(void *dcd, uint8_t idx);
  int (*dbm_ep_reset)(void *dcd, uint8_t idx);
  int (*dbm_ep_set_fifo)(void *dcd, uint8_t idx, uint32_t addr, uint32_t size);
  int (*init_ep_trbs_hw_accel)(void *dcd, pipe_desc_t *pipe, void **handle, void **virt, uint32_t *phys, uint32_t n);
  int (*populate_ep_trb_hw_accel)(void *dcd, pipe_desc_t *pipe, uint32_t n, uint32_t *buf_addr, uint32_t buf_size,
                                  void *trbs, uint32_t trbs_phys, uint32_t *link_phys, uint8_t interrupter);
  int (*begin_hw_accel_xfer)(void *dcd, pipe_desc_t *pipe, uint32_t trb_phys, uint8_t channel, int use_doorbell);
  void (*set_hwo_bit__updatexfer_ul)(void *dcd, pipe_desc_t *pipe, uint32_t count, void *first_trb);
  int (*abort_ep_hw_accel)(void *dcd, pipe_desc_t *pipe);
  int (*disable_ep_hw_accel)(void *dcd, pipe_desc_t *pipe);
  int (*enable_ep_data_struct_only)(void *dcd, pipe_desc_t *pipe);
  void (*get_ep_num)(void *dcd, pipe_desc_t *pipe, uint8_t *num);
  request_t *(*get_ep_cur_req)(void *dcd, pipe_desc_t *pipe);
} dcd_ops_t;

#ifdef __cplusplus
}
#endif

#endif
