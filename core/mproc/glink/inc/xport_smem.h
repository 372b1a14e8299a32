/* The G-Link transport to the modem ("mpss"): a FIFO each way in the
 * shared-memory partition of host 1 (our transmit FIFO item 479, the
 * modem's item 480, their index pairs in item 478), rung through IPC target
 * 2 interrupt 3 and line 60 from the modem. Registered as "SMEM" with
 * priority 100. */
#ifndef XPORT_SMEM_H
#define XPORT_SMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPORT_SMEM_IN_IRQ 60u
#define XPORT_SMEM_OUT_TARGET 2u
#define XPORT_SMEM_OUT_IRQ 3u

/* The start-up entry "xport_smem" (group 0). Without room for its items in
 * shared memory the transport stays unregistered. A modem reset (its SMSM
 * reset bit) runs G-Link's restart for "mpss": the transport forgets the
 * modem's FIFO and negotiates again once the modem is back. */
void xport_smem_init(void);

#ifdef __cplusplus
}
#endif

#endif
