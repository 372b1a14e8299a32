/* The forwarding queue: everything bound for the PC tool passes through
 * it, the service's own data items (framed by the diagnostic buffer) and
 * the modem's data packets taken in from its data connection. The queue is
 * the remote data connection's receive queue; the modem's packets move on
 * to a second queue, where the diagnostic task frames them for the host
 * between two packets of the service's own. */
#ifndef DIAG_FWD_H
#define DIAG_FWD_H

#include <stdbool.h>
#include <stdint.h>

#include "dsm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both queues over their pools' bytes; once, after diagdsm_init. */
void diag_fwd_init(void);
dsm_watermark_type *diag_fwd_queue(void);
bool diag_fwd_queue_empty(void);
/* Streaming: the task that forwards is woken; a buffering mode leaves it
 * to the drain. */
void diag_fwd_kick(void);
/* Port 0: the queued packets go to the host in order (the modem's to the
 * framing queue); port -1: the host item being filled goes out. The count
 * of packets taken. */
uint32_t diag_fwd_process(int32_t port);
/* The next of the modem's packets to frame, or null. */
dsm_item_type *diag_fwd_remote_take(void);
bool diag_fwd_remote_pending(void);
/* A datagram of the modem's data connection waits, or the remote data
 * pool has room again: the intake runs. */
void diag_fwd_remote_data_notify(void);

#ifdef __cplusplus
}
#endif

#endif
