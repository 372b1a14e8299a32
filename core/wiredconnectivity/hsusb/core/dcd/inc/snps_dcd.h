/* The DWC3 device controller driver: its register map, TRBs, event buffer
 * and per-endpoint records; attach and bring-up, TRB rings and requests,
 * endpoint 0's control transfers, the interrupt path with device events and
 * remote wake-up, and the hardware-accelerated endpoints. It logs to the
 * USB log layer's "usb_snps" and "usb_snps_ctrl" channels and counts its
 * USB events there, and takes its interrupt lock, delays, barrier and link
 * speed from the USB OS, bus and LPM layers. The device core calls it
 * through its dcd_ops_t table; attached by the driver framework on the
 * stack's OS layers, it hooks its interrupt through the bus layer, takes
 * DMA blocks from the USB memory pool, arms the requests' time-out work
 * items and notifies the bus layer. On a bare board (its own tests) it
 * runs on a DMA window, called by whoever owns IRQ 75. */
#ifndef SNPS_DCD_H
#define SNPS_DCD_H

#include <stdint.h>

#include "hsu_core_types.h"
#include "hsu_os_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Controller registers, offsets from the core's base (0x01A00000). */
#define SNPS_GSBUSCFG0 0xC100u
#define SNPS_GSBUSCFG1 0xC104u
#define SNPS_GCTL 0xC110u
#define SNPS_GHWPARAMS3 0xC14Cu
#define SNPS_GUSB2PHYCFG 0xC200u
#define SNPS_GEVNTADRLO(n) (0xC400u + 16u * (n))
#define SNPS_GEVNTADRHI(n) (0xC404u + 16u * (n))
#define SNPS_GEVNTSIZ(n) (0xC408u + 16u * (n))
#define SNPS_GEVNTCOUNT(n) (0xC40Cu + 16u * (n))
#define SNPS_DCFG 0xC700u
#define SNPS_DCTL 0xC704u
#define SNPS_DEVTEN 0xC708u
#define SNPS_DSTS 0xC70Cu
#define SNPS_DGCMDPAR 0xC710u
#define SNPS_DGCMD 0xC714u
#define SNPS_DALEPENA 0xC720u
#define SNPS_DEPCMDPAR2(n) (0xC800u + 16u * (n))
#define SNPS_DEPCMDPAR1(n) (0xC804u + 16u * (n))
#define SNPS_DEPCMDPAR0(n) (0xC808u + 16u * (n))
#define SNPS_DEPCMD(n) (0xC80Cu + 16u * (n))
/* The wrapper block (0x01AF8000), as an offset from the core's base. */
#define SNPS_WRAPPER 0xF8000u
#define SNPS_PWR_EVNT_IRQ_STAT (SNPS_WRAPPER + 0x858u)
#define SNPS_PWR_EVNT_STATE (SNPS_WRAPPER + 0x8F8u)
#define SNPS_WRAP_DBM_EP_CFG(n) (SNPS_WRAPPER + 0x000u + 4u * (n))
#define SNPS_WRAP_DBM_DATA_FIFO_SIZE(n) (SNPS_WRAPPER + 0x080u + 4u * (n))
#define SNPS_WRAP_DBM_DATA_FIFO(n) (SNPS_WRAPPER + 0x100u + 8u * (n))
#define SNPS_WRAP_DBM_200 (SNPS_WRAPPER + 0x200u)
#define SNPS_WRAP_DBM_204 (SNPS_WRAPPER + 0x204u)
#define SNPS_WRAP_DBM_DISABLE_UPDXFER (SNPS_WRAPPER + 0x298u)
#define SNPS_WRAP_GSI_GENERAL_CFG (SNPS_WRAPPER + 0x8FCu)
#define SNPS_WRAP_GSI_RING_BASE_LO(k) (SNPS_WRAPPER + 0x910u + 4u * ((k) - 1u))
#define SNPS_WRAP_GSI_DBL_ADDR_L(k) (SNPS_WRAPPER + 0x920u + 4u * ((k) - 1u))
#define SNPS_WRAP_GSI_RING_BASE_HI(k) (SNPS_WRAPPER + 0x930u + 4u * ((k) - 1u))
#define SNPS_WRAP_GSI_DOORBELL(k) (SNPS_WRAPPER + 0x984u + 4u * ((k) - 1u))

#define SNPS_CMD_ACTIVE (1u << 10)
#define SNPS_DCTL_RUN_STOP (1u << 31)
#define SNPS_DCTL_LINK_REQUEST_MASK (0xFu << 5)
#define SNPS_GUSB2PHYCFG_SUSPHY (1u << 6)
/* The speed code of DSTS bits 2:0 for a SuperSpeed connection. */
#define SNPS_DSTS_SPEED_SS 4u

/* Results. */
#define SNPS_DCD_TIMEOUT (-110)
/* A command that stays active this long has timed out (ms). */
#define SNPS_DCD_CMD_TIMEOUT_MS 10u

/* The controller's 16-byte transfer request block. */
typedef struct snps_trb {
  uint32_t buf_lo;
  uint32_t buf_hi;
  uint32_t size_sts; /* bits 23:0 size (after completion: bytes not moved), 31:28 status */
  uint32_t ctrl;
} snps_trb;
#define SNPS_TRB_HWO (1u << 0)
#define SNPS_TRB_LST (1u << 1)
#define SNPS_TRB_CHN (1u << 2)
#define SNPS_TRB_CSP (1u << 3)
#define SNPS_TRB_TYPE_SHIFT 4u
#define SNPS_TRB_TYPE_MASK (0x3Fu << 4)
#define SNPS_TRB_ISP (1u << 10)
#define SNPS_TRB_IOC (1u << 11)
#define SNPS_TRB_SETUP_PENDING (1u << 29)
enum {
  SNPS_TRB_NORMAL = 1,
  SNPS_TRB_CONTROL_SETUP = 2,
  SNPS_TRB_CONTROL_STATUS2 = 3,
  SNPS_TRB_CONTROL_STATUS3 = 4,
  SNPS_TRB_CONTROL_DATA = 5,
  SNPS_TRB_ISOC = 6,
  SNPS_TRB_LINK = 8,
};

/* Event buffer 0 as the driver keeps it. */
typedef struct snps_dcd_event_buffer {
  uint8_t *virt;
  uint32_t phys;
  void *dma; /* the DMA allocation (jdma_alloc's, with the stack's start-up) */
  uint32_t size;
  uint8_t *end; /* virt + size rounded down to 4 */
  uint8_t *rd, *wr;
} snps_dcd_event_buffer;

/* Pending soft events. */
#define SNPS_SOFT_VBUS_LOW (1u << 0)
#define SNPS_SOFT_VBUS_HIGH (1u << 1)
#define SNPS_SOFT_L2_ENTRY (1u << 2)
#define SNPS_SOFT_L2_EXIT (1u << 3)

/* Wrapper registers of bring-up and addressing. */
#define SNPS_WRAP_DBM_RESET (SNPS_WRAPPER + 0x20Cu)
#define SNPS_WRAP_DBM_GEN_CFG (SNPS_WRAPPER + 0x210u)
#define SNPS_WRAP_DBM_EVT_ADR_LO (SNPS_WRAPPER + 0x260u)
#define SNPS_WRAP_DBM_EVT_ADR_HI (SNPS_WRAPPER + 0x264u)
#define SNPS_WRAP_DBM_EVT_SIZE (SNPS_WRAPPER + 0x268u)
#define SNPS_WRAP_GENERAL_CFG (SNPS_WRAPPER + 0x808u)
#define SNPS_WRAP_80C (SNPS_WRAPPER + 0x80Cu)
#define SNPS_WRAP_HS_PHY_CTRL (SNPS_WRAPPER + 0x810u)

#define SNPS_DCTL_SOFT_RESET (1u << 30)
#define SNPS_GEVNTSIZ_MASK (1u << 31)
/* Disconnect, USB reset, connection done, wake-up, hibernation request,
 * suspend and erratic error. */
#define SNPS_DEVTEN_DEFAULT 0x277u

/* Device states; a state below SNPS_STATE_CONNECTED is not connected. */
enum {
  SNPS_STATE_DETACHED = 0,
  SNPS_STATE_ATTACHED = 1,
  SNPS_STATE_ENABLED = 2,
  SNPS_STATE_CONNECTED = 4,
  SNPS_STATE_ADDRESSED = 5,
  SNPS_STATE_CONFIGURED = 6,
};

/* The core's states the driver reads (the device core's own codes). */
#define SNPS_CORE_ACTIVE 5u
#define SNPS_CORE_SUSPENDED 6u
/* DEVTEN's link-state-change event. */
#define SNPS_DEVTEN_ULSTCNG (1u << 3)

/* Results. */
#define SNPS_DCD_ENOTENABLED (-1)
#define SNPS_DCD_ENOMEM (-12)
#define SNPS_DCD_EINVAL (-22)
#define SNPS_DCD_ENOTSUP (-95)
#define SNPS_DCD_EATTACHED (-1000)

struct snps_dcd_softc;

/* One TRB ring of an endpoint (one per stream); its last slot is the link
 * TRB. The pointers are slot indexes. */
typedef struct snps_dcd_trb_ring {
  snps_trb *trbs;
  uint32_t phys;
  uint8_t size;
  uint8_t enqueue, dequeue;
  request_t *chain; /* the requests whose TRBs are in the ring */
  uint16_t xfer_rsc; /* 0 while no transfer runs */
  uint32_t initialised;
} snps_dcd_trb_ring;

/* One physical endpoint: n is endpoint n/2, OUT for even n, IN for odd. */
typedef struct snps_dcd_ep {
  uint8_t phys_num;
  uint8_t logical_num;
  uint8_t fifo_num;
  uint8_t config_num, iface_plus1, alt_plus1; /* of the bound pipe; 0 free */
  pipe_desc_t *pipe;
  uint32_t is_in;
  uint8_t allowed_types; /* bit set indexed by the USB endpoint type */
  uint16_t max_packet;
  snps_dcd_trb_ring *rings;
  uint16_t ring_count;
  uint8_t ss_burst, ss_streams;
  uint32_t timeout_pending;
  /* The time-out work item (on the stack's OS layers; on a bare board a
   * request's time-out arms nothing and the ring scan runs from
   * snps_dcd_handle_tx_completion and XferInProgress only). */
  uint32_t has_timeout_task;
  struct jtask *timeout_task;
  struct snps_dcd_softc *sc;
  uint8_t ring_size; /* in TRBs */
  uint32_t isoc_interval;
  uint32_t isoc_start_needed, isoc_in_progress;
} snps_dcd_ep;

/* The driver's state, one per controller. */
typedef struct snps_dcd_softc {
  void *dev; /* the framework's device */
  uint8_t speed; /* 0 low, 1 full, 2 high, 3 SuperSpeed, 4 unknown */
  uint8_t platform_kind;
  uint8_t num_eps, num_in_eps;
  snps_dcd_ep *eps;
  /* DMA memory of the controller on a bare board: [dma_phys, dma_phys +
   * dma_size) in device RAM, handed out from dma_used up; 0 on the stack's
   * layers, where blocks come from jdma_alloc. */
  uint32_t dma_phys, dma_size, dma_used;
  snps_dcd_event_buffer event_buffer;
  uint8_t state;
  uint8_t soft_events;
  /* Endpoint 0: the control request with the setup packet's buffer, the
   * next TRB's type, the core's request waiting for the host, the host
   * waiting for a request, and the control state. */
  uint8_t *setup_buf;
  uint32_t setup_phys;
  uint8_t ep0_trb_type;
  request_t ctrl_req;
  request_t *ep0_pending;
  uint32_t ep0_not_ready;
  uint8_t ctrl_state;
  uint32_t ctrl_errors;
  uint32_t enum_allowed, vbus_connect_pending, remote_wakeup;
  /* The bound core and its entries (given by core_register_dcd, or by the
   * least core of hsu_min_core.h in the driver's own tests); null while no
   * core is bound. */
  void *core;
  const core_events_t *core_events;
  /* The bus layer's pending VBUS word (bit 0 low, bit 1 high), set beside
   * the interrupt (taken from its descriptor's sw_event_bits when the
   * interrupt is hooked through the bus layer). */
  uint32_t bus_vbus_events;
  /* The USB OS layer's interrupt lock, and a spin word beside it: the hard
   * interrupt may run on another host thread than the deferred routine. */
  uint32_t int_spinlock;
  uint32_t int_lock;
  /* DMA blocks handed out of the window (offset, size). */
  uint32_t dma_blocks[64][2];
  uint32_t dma_nblocks;
  uint32_t interrupt_hooked; /* the hook through the bus layer */
  /* Set by the driver framework's attach once the stack's OS layers run:
   * the interrupt is hooked through the bus layer, DMA blocks come from
   * jdma_alloc when no window is given, and bus events are notified. */
  uint32_t os_layers;
  hsu_os_bus_isr_desc bus_desc;
  /* The bus layer's memory and interrupt resources of the core, held from
   * attach to detach. */
  hsu_os_bus_resource *mem_res, *irq_res;
  void *dma_handles[64]; /* jdma handles beside dma_blocks */
} snps_dcd_softc;

/* Attach: the endpoint records and event buffer 0; 0, SNPS_DCD_EATTACHED,
 * SNPS_DCD_ENOMEM or SNPS_DCD_EINVAL (endpoint counts the driver cannot
 * serve). Detach gives everything back and is safe on a detached softc. */
int snps_usb3_dcd_attach(snps_dcd_softc *sc, void *dev);
/* The bound core's state as the core itself keeps it (SNPS_CORE_ACTIVE,
 * SNPS_CORE_SUSPENDED, or another of its states); 0 when none is bound. */
uint8_t snps_dcd_core_state(const snps_dcd_softc *sc);
int snps_usb3_dcd_detach(snps_dcd_softc *sc);
/* Bring-up: core, DBM reset, event buffer, interrupt, endpoint 0, and the
 * connect when enumeration is allowed. Disable takes it all down. */
int snps_dcd_ops_enable(snps_dcd_softc *sc, int full_speed_only);
int snps_dcd_ops_disable(snps_dcd_softc *sc);
/* DCTL core soft reset: 0, or SNPS_DCD_TIMEOUT after 100 polls. */
int snps_dcd_device_soft_reset(snps_dcd_softc *sc);
void snps_dcd_config_core(snps_dcd_softc *sc);
void snps_dcd_config_events(snps_dcd_softc *sc);
int snps_dcd_enable_ep0(snps_dcd_softc *sc);
int snps_dcd_disable_ep0(snps_dcd_softc *sc);
int snps_dcd_link_rx_detect(snps_dcd_softc *sc);
/* Enumeration control: the controller runs only once enumeration is
 * allowed and a connect was asked for in the enabled state. */
int snps_dcd_ops_vbus_connect(snps_dcd_softc *sc);
int snps_dcd_pre_reconfig(snps_dcd_softc *sc);
int snps_dcd_ops_allow_enumeration(snps_dcd_softc *sc);
int snps_dcd_ops_disallow_enumeration(snps_dcd_softc *sc);
int snps_dcd_ops_set_address_state(snps_dcd_softc *sc, uint8_t address, int wait_for_status);
int snps_dcd_ops_set_config_state(snps_dcd_softc *sc, uint8_t config);
int snps_dcd_get_frame_number(snps_dcd_softc *sc, uint16_t *frame);
int snps_dcd_ops_set_test_mode(snps_dcd_softc *sc, uint8_t selector);
int snps_dcd_set_u1u2_init(snps_dcd_softc *sc, int enable);
/* SET_SEL's six bytes: the exit latency of the deepest accepted U state
 * (0 above 125 us) to the controller; 0, SNPS_DCD_EINVAL or the command's
 * time-out. */
int snps_dcd_handle_set_sel(snps_dcd_softc *sc, const uint8_t *data, uint32_t len);
#define SNPS_IOCTL_CORE_ENABLE 0x10u
#define SNPS_IOCTL_CORE_DISABLE 0x11u
#define SNPS_IOCTL_SET_ISOCH_DELAY 0x1Eu
#define SNPS_IOCTL_SET_SEL 0x1Fu
/* The driver's ioctl; SET_SEL takes its six data bytes as arg. */
int snps_usb3_dcd_ioctl(snps_dcd_softc *sc, uint32_t cmd, void *arg);

/* Control states and events of endpoint 0. */
enum {
  SNPS_CTRL_SETUP_START = 1,
  SNPS_CTRL_SETUP_RCVD = 2,
  SNPS_CTRL_DATA_OR_STATUS2 = 3,
  SNPS_CTRL_DATA_INTERPRETE = 4,
  SNPS_CTRL_STATUS3_IN = 5,
  SNPS_CTRL_STATUS3_OUT = 6,
};
enum {
  SNPS_CTRL_EV_XFER_DONE = 1,
  SNPS_CTRL_EV_NOT_READY = 2,
  SNPS_CTRL_EV_ERROR = 3,
  SNPS_CTRL_EV_REQUEST = 4,
};

/* DMA memory of the controller's window, 'align' a power of two; null when
 * the window has no room. Free takes the physical address. */
void *snps_dcd_dma_alloc(snps_dcd_softc *sc, uint32_t size, uint32_t align, uint32_t *phys);
void snps_dcd_dma_free(snps_dcd_softc *sc, uint32_t phys);

/* The core's pipe operations (dcd_ops_t). A null pipe is endpoint 0. */
int snps_dcd_ops_enable_ep(snps_dcd_softc *sc, pipe_desc_t *pipe);
int snps_dcd_ops_disable_ep(snps_dcd_softc *sc, pipe_desc_t *pipe);
int snps_dcd_ops_abort_ep(snps_dcd_softc *sc, pipe_desc_t *pipe);
int snps_dcd_ops_stall_ep(snps_dcd_softc *sc, pipe_desc_t *pipe, int set);
int snps_dcd_ops_send_io_request(snps_dcd_softc *sc, pipe_desc_t *pipe, request_t *req);
void snps_dcd_handle_tx_completion(snps_dcd_softc *sc, pipe_desc_t *pipe);

/* Rings, requests and endpoint events. */
int snps_dcd_init_ep_streams(snps_dcd_ep *ep);
int snps_dcd_uninit_ep_streams(snps_dcd_ep *ep);
int snps_dcd_init_trbs(snps_dcd_ep *ep, snps_dcd_trb_ring *ring);
int snps_dcd_config_ep_cfg(snps_dcd_ep *ep, int modify);
int snps_dcd_config_ep_xfer(snps_dcd_ep *ep);
int snps_dcd_config_ep(snps_dcd_ep *ep);
int snps_dcd_config_device_resources(snps_dcd_softc *sc, uint32_t index);
int snps_dcd_stall_ep(snps_dcd_ep *ep, int set);
int snps_dcd_dalepena_ep(snps_dcd_ep *ep);
int snps_dcd_unconfig_ep(snps_dcd_ep *ep);
int snps_dcd_enqueue_request(snps_dcd_ep *ep, request_t *req);
void snps_dcd_handle_timeout(snps_dcd_ep *ep);
int snps_dcd_handle_xfer_completion(snps_dcd_ep *ep, uint16_t stream);
int snps_dcd_start_next_transfer(snps_dcd_ep *ep);
void snps_dcd_dequeue_request(snps_dcd_ep *ep, request_t *req);
int snps_dcd_abort_xfer(snps_dcd_ep *ep);
int snps_dcd_submit_isoc_request(snps_dcd_ep *ep, uint16_t frame, int is_new);
void snps_dcd_handle_ep_event(snps_dcd_softc *sc, uint8_t ep, uint8_t type, uint8_t status, uint16_t param);
/* The largest packet of an endpoint type at a speed (0 low .. 3 SuperSpeed). */
uint16_t snps_dcd_max_packet_limit(uint8_t type, uint8_t speed);

/* Endpoint 0 and its control-transfer state machine. */
int snps_dcd_abort_ep0(snps_dcd_softc *sc);
int snps_dcd_send_setup_request(snps_dcd_softc *sc);
int snps_dcd_send_status_request(snps_dcd_softc *sc);
int snps_dcd_ctrl_sm_notify(snps_dcd_ep *ep, request_t *req, int event);
void snps_dcd_ctrl_sm_error(snps_dcd_softc *sc);

/* The deferred routine and the device events. */
void snps_dcd_soft_intr(snps_dcd_softc *sc);
void snps_dcd_handle_device_event(snps_dcd_softc *sc, uint8_t type, uint8_t info);
int snps_dcd_handle_connect(snps_dcd_softc *sc);
int snps_dcd_handle_disconnect(snps_dcd_softc *sc);
int snps_dcd_handle_reset(snps_dcd_softc *sc);
/* Remote wake-up: 0 (also when the bus layer retries it later), -1 when
 * refused. */
int snps_dcd_ops_wake_the_host(snps_dcd_softc *sc);
/* The interrupt lock shared by the hard interrupt and the deferred
 * routine. */
uint32_t snps_dcd_int_lock(snps_dcd_softc *sc);
void snps_dcd_int_unlock(snps_dcd_softc *sc, uint32_t saved);

/* Hardware-accelerated endpoints: the device BAM manager (four DBM
 * endpoints tied to BAM pipes) and the GSI interface. */
#define SNPS_DBM_EPS 4u
#define SNPS_DBM_FREE 0xFFu
typedef struct dbm_ep_info {
  uint8_t dbm_ep_num; /* SNPS_DBM_FREE: free */
  uint8_t phys_ep_num;
  uint8_t producer;
  uint32_t connection;
  uint32_t data_fifo_addr, data_fifo_size, word2, word3;
} dbm_ep_info;
void snps_dcd_set_bam_pipe_params(snps_dcd_softc *sc, uint32_t connection, pipe_desc_t *prod, uint8_t prod_idx,
                                  const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                                  const uint32_t cons_words[4]);
int snps_dcd_ops_dbm_init(snps_dcd_softc *sc);
int snps_dcd_ops_dbm_ep_init(snps_dcd_softc *sc, uint8_t idx);
int snps_dcd_dbm_ep_reset(snps_dcd_softc *sc, uint8_t idx);
int snps_dcd_dbm_ep_set_fifo(snps_dcd_softc *sc, uint8_t idx, uint32_t addr, uint32_t size);
/* Forgets the DBM's initialised flags (the whole-DBM reset at enable). */
void snps_dcd_dbm_forget(void);
const dbm_ep_info *snps_dcd_dbm_record(uint8_t idx);
uint8_t snps_dcd_find_dbm_ep(uint8_t phys_ep);
void snps_dcd_prepare_trb_for_infinite_transfer_mode(snps_dcd_ep *ep);
int snps_dcd_setup_event_buf_and_gsi_interrupters(snps_dcd_softc *sc, uint8_t n, uint32_t count);
int snps_dcd_reset_event_buffer(snps_dcd_softc *sc, uint8_t n);
int snps_dcd_ops_gsi_general_cfg(snps_dcd_softc *sc);
int snps_dcd_ops_gsi_post_channel_connect_init(snps_dcd_softc *sc, uint32_t ignored, uint8_t k, uint32_t v1,
                                               uint32_t v2);
int snps_dcd_usb_gsi_endpoint_config(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t interrupter);
int snps_dcd_ops_enable_ep_data_struct_only(snps_dcd_softc *sc, pipe_desc_t *pipe);
int snps_dcd_ops_init_ep_trbs_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe, void **handle, void **virt,
                                       uint32_t *phys, uint32_t n);
int snps_dcd_ops_populate_ep_trb_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t n, uint32_t *buf_addr,
                                          uint32_t buf_size, snps_trb *trbs, uint32_t trbs_phys,
                                          uint32_t *link_phys, uint8_t interrupter);
int snps_dcd_ops_begin_hw_accel_xfer(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t trb_phys, uint8_t k,
                                     int use_doorbell);
void snps_dcd_ops_set_hwo_bit__updatexfer_ul(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t count,
                                             snps_trb *first);
int snps_dcd_ops_abort_ep_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe);
int snps_dcd_ops_disable_ep_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe);
void snps_dcd_ops_get_ep_num(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t *num);
request_t *snps_dcd_ops_get_ep_cur_req(snps_dcd_softc *sc, pipe_desc_t *pipe);

/* Pipe allocation for the core: binds a pipe to a free physical endpoint of
 * its direction (or the one its address names) and sets its address. */
int snps_dcd_ops_alloc_pipe(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t config, uint8_t iface, uint8_t alt);
int snps_dcd_ops_free_pipe(snps_dcd_softc *sc, pipe_desc_t *pipe);
/* GET_STATUS of an endpoint (1 halted); -22 for one not in use. */
int snps_dcd_ops_get_ep_status(snps_dcd_softc *sc, uint8_t *status, uint8_t address);
/* SET/CLEAR_FEATURE ENDPOINT_HALT; -22 for anything else. */
int snps_dcd_ops_handle_feature(snps_dcd_softc *sc, uint16_t feature, uint8_t recipient, uint16_t index, int set);
uint8_t snps_dcd_ops_get_ep0_max_packet(snps_dcd_softc *sc);
void snps_dcd_ops_register_core_events(snps_dcd_softc *sc, const core_events_t *events, void *core);

/* The driver's dcd_ops_t, its softc the handle of every slot. */
extern const dcd_ops_t snps_dcd_ops;

/* Endpoint command on physical endpoint ep: 0, or SNPS_DCD_TIMEOUT when it
 * stayed active for 10 ms. The command's status word (bits 31:16 of the
 * last DEPCMD read) goes to status when given. */
int snps_dcd_write_ep_command(snps_dcd_softc *sc, uint8_t ep, uint32_t cmd, uint32_t par0, uint32_t par1, uint32_t par2,
                              uint16_t *status);
/* General (device) command: 0 or SNPS_DCD_TIMEOUT. */
int snps_dcd_write_general_command(snps_dcd_softc *sc, uint32_t cmd, uint32_t param);
/* The hard interrupt: power events, the event count and the write pointer.
 * 1 when the deferred routine has work. */
int snps_dcd_intr(snps_dcd_softc *sc);
/* The pair hooked through the bus layer: the hard interrupt, and the
 * deferred routine under the giant mutex. */
uint32_t snps_dcd_bus_isr(void *sc);
void snps_dcd_bus_dsr(void *sc);

#ifdef __cplusplus
}
#endif

#endif
