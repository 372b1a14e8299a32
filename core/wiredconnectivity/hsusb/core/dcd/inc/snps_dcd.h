/* The DWC3 device controller driver: its register map, TRBs, event buffer
 * and per-endpoint records, and the parts of it that stand on the controller
 * alone (endpoint and general commands, the hard interrupt's event count).
 * The rest of the driver waits for the USB device core and the USB OS
 * layers it is written against. */
#ifndef SNPS_DCD_H
#define SNPS_DCD_H

#include <stdint.h>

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
  void *dma; /* the DMA allocation (waits for the USB memory layer) */
  uint32_t size;
  uint8_t *end; /* virt + size rounded down to 4 */
  uint8_t *rd, *wr;
} snps_dcd_event_buffer;

/* Pending soft events. */
#define SNPS_SOFT_VBUS_LOW (1u << 0)
#define SNPS_SOFT_VBUS_HIGH (1u << 1)
#define SNPS_SOFT_L2_ENTRY (1u << 2)
#define SNPS_SOFT_L2_EXIT (1u << 3)

/* What the command and interrupt paths use of the driver's state; the full
 * record (device handle, endpoint records, core, control state) grows with
 * the rest of the driver. */
typedef struct snps_dcd_softc {
  uint8_t speed; /* 0 low, 1 full, 2 high, 3 SuperSpeed, 4 unknown */
  uint8_t platform_kind;
  snps_dcd_event_buffer event_buffer;
  uint8_t soft_events;
} snps_dcd_softc;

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

#ifdef __cplusplus
}
#endif

#endif
