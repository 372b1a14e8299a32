/* The diagnostic service's own DSM pools, created in this order by
 * diagdsm_init at the diagnostic task's start, and the flow flags their
 * memory levels drive: the host's on the host transmit pool, the modem
 * side's on the remote data pool. */
#ifndef DIAGDSM_H
#define DIAGDSM_H

#include <stdbool.h>
#include <stdint.h>

#include "dsm_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  DIAGDSM_HOST_RX = 0,     /* inbound host packets */
  DIAGDSM_HOST_TX = 1,     /* outbound data items to the host */
  DIAGDSM_REMOTE_DATA = 2, /* the modem's data, queued for forwarding */
  DIAGDSM_DUP_1 = 3,
  DIAGDSM_SPARE = 4,
  DIAGDSM_HOST_CMD_TX = 5, /* outbound command responses to the host */
  DIAGDSM_CMD_1 = 6,       /* the host command connection's receive queue */
  DIAGDSM_CMD_2 = 7,       /* its second queue */
  DIAGDSM_DUP_2 = 8,
  DIAGDSM_DUP_3 = 9,
  DIAGDSM_POOLS = 10,
} diagdsm_pool_kind;

/* The mark a command item carries in its kind byte. */
#define DIAGCOMM_CMD_ITEM_MARK 0x7Fu

/* Memory levels of the two flow-controlled pools: few when 3 items are
 * left, many again at 5. */
#define DIAGDSM_FEW_LEVEL 10
#define DIAGDSM_MANY_LEVEL 6
#define DIAGDSM_FEW_ITEMS 3u
#define DIAGDSM_MANY_ITEMS 5u

/* Creates the ten pools; a second call leaves them as they are. */
void diagdsm_init(void);
dsm_pool_id diagdsm_pool(diagdsm_pool_kind kind);
/* Item count times item size: the levels of the queues over a pool. */
uint32_t diagdsm_pool_bytes(diagdsm_pool_kind kind);

/* An item of the pool, a command item marked with DIAGCOMM_CMD_ITEM_MARK;
 * null (logged) when the pool has none left. */
dsm_item_type *diagcomm_alloc_dsm_item(dsm_pool_id pool, bool command);
bool diagcomm_is_cmd_item(const dsm_item_type *item);

/* The flow flags: off at the pool's few level, on again at its many level. */
bool diagcomm_sio_host_flow_on(void);
bool diagcomm_remote_flow_on(void);

#ifdef __cplusplus
}
#endif

#endif
