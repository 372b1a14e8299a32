/* The DSM buffer service as its users see it: pools and items, watermark
 * queues and the operations on packet bytes. */
#ifndef DSM_H
#define DSM_H

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"

#endif
