/* The USB device controller as the board models it: the DWC3 core's global
 * and device registers, its event buffer and TRB rings in board RAM, the
 * endpoint and general commands, link states and the interrupt lines, with
 * the chip's USB wrapper (DBM, PHY control and power events) beside it. The
 * host side is a USB/IP server on a loopback TCP port that the board opens
 * at reset and lists in <state>/ports as "USB 127.0.0.1:PORT": a USB/IP
 * host that imports the device drives its endpoints as a host on the wire
 * would. VBUS comes from "vbus 1" on the control socket or from a host's
 * import. */
#ifndef BOARD_USB_H
#define BOARD_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_USB_BASE 0x01A00000u
#define BOARD_USB_SIZE 0x00010000u
#define BOARD_USB_WRAPPER_BASE 0x01AF8000u
#define BOARD_USB_WRAPPER_SIZE 0x00001000u
/* The core's interrupt and the wrapper's power-event interrupt. */
#define BOARD_USB_IRQ 75u
#define BOARD_USB_PWR_EVENT_IRQ 74u

/* Physical endpoints the core has (GHWPARAMS3), half of them IN. */
#define BOARD_USB_PHYS_EPS 16u
#define BOARD_USB_IN_EPS 8u

/* Controller registers (offsets from BOARD_USB_BASE). */
#define BOARD_USB_GSBUSCFG0 0xC100u
#define BOARD_USB_GSBUSCFG1 0xC104u
#define BOARD_USB_GCTL 0xC110u
#define BOARD_USB_GSNPSID 0xC120u
#define BOARD_USB_GHWPARAMS3 0xC14Cu
#define BOARD_USB_GUSB2PHYCFG 0xC200u
#define BOARD_USB_GEVNTADRLO(n) (0xC400u + 16u * (n))
#define BOARD_USB_GEVNTADRHI(n) (0xC404u + 16u * (n))
#define BOARD_USB_GEVNTSIZ(n) (0xC408u + 16u * (n))
#define BOARD_USB_GEVNTCOUNT(n) (0xC40Cu + 16u * (n))
#define BOARD_USB_DCFG 0xC700u
#define BOARD_USB_DCTL 0xC704u
#define BOARD_USB_DEVTEN 0xC708u
#define BOARD_USB_DSTS 0xC70Cu
#define BOARD_USB_DGCMDPAR 0xC710u
#define BOARD_USB_DGCMD 0xC714u
#define BOARD_USB_DALEPENA 0xC720u
#define BOARD_USB_DEPCMDPAR2(n) (0xC800u + 16u * (n))
#define BOARD_USB_DEPCMDPAR1(n) (0xC804u + 16u * (n))
#define BOARD_USB_DEPCMDPAR0(n) (0xC808u + 16u * (n))
#define BOARD_USB_DEPCMD(n) (0xC80Cu + 16u * (n))
/* The high-speed core's ULPI viewport: bit 30 runs an access, which the
 * PHY finishes at once; bit 29 writes; bits 23:16 the PHY register. */
#define BOARD_USB_ULPI_VIEWPORT 0x170u

/* Wrapper registers (offsets from BOARD_USB_WRAPPER_BASE). */
#define BOARD_USB_DBM_RESET 0x20Cu
#define BOARD_USB_HS_PHY_CTRL 0x810u
#define BOARD_USB_PWR_EVNT_IRQ_STAT 0x858u /* write 1 to clear */
#define BOARD_USB_PWR_EVNT_STATE 0x8F8u

/* The device as the USB/IP server presents it. */
#define BOARD_USB_BUSID "1-1"
#define BOARD_USB_PORT_NAME "USB"
/* The largest transfer buffer a USB/IP peer may submit; a larger one closes
 * its connection. */
#define BOARD_USB_MAX_TRANSFER (1u << 20)

/* Test hooks (each takes the machine lock). The USB/IP port (0 while the
 * board is down); whether a host is connected on the link and the board's
 * own enumeration has read the device's descriptors; the host suspending
 * (1) or resuming (0) the bus; the times the device signalled remote
 * wake-up; events the event buffer had no room for; a hung controller
 * (1: endpoint and general commands and the core soft reset written from
 * now on stay active and do nothing; 0: the controller answers again). */
uint16_t board_usb_port(void);
int board_usb_enumerated(void);
void board_usb_host_suspend(int suspend);
uint32_t board_usb_remote_wakeups(void);
uint32_t board_usb_events_dropped(void);
void board_usb_hold_commands(int hold);
/* VBUS set from outside (the control socket): the cable is the user's from
 * now on, so a cable a host's import plugged in and the server's VBUS steps
 * still to come give way to it. */
void board_usb_vbus_from_outside(int present);

#ifdef __cplusplus
}
#endif

#endif
