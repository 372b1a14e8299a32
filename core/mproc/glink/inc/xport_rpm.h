/* The G-Link transport to the power processor: two FIFOs in the RPM's
 * message RAM, found through its table of contents, and the IPC interrupt
 * pair (out: processor 8 interrupt 0; in: line 200). */
#ifndef XPORT_RPM_H
#define XPORT_RPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPORT_RPM_MSG_RAM_BASE 0x00060000u
#define XPORT_RPM_TOC_OFFSET 0x2F00u
#define XPORT_RPM_TOC_MAGIC 0x67727430u
#define XPORT_RPM_TX_FIFO_ID 0x61703272u /* this processor to the RPM */
#define XPORT_RPM_RX_FIFO_ID 0x72326170u /* the RPM to this processor */
#define XPORT_RPM_IN_IRQ 200u
#define XPORT_RPM_OUT_PROC 8u
#define XPORT_RPM_OUT_IRQ 0u

/* The start-up entry "xport_rpm" (group 0). Without the table of contents
 * or either FIFO the transport stays unregistered (and opens to "rpm" find
 * no transport). */
void xport_rpm_init(void);

#ifdef __cplusplus
}
#endif

#endif
