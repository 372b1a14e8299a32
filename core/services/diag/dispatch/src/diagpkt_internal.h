// The dispatcher's records and the calls its files share.
#ifndef DIAGPKT_INTERNAL_H
#define DIAGPKT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "diagpkt.h"
#include "queue.h"

#define DIAGPKT_HDR_PATTERN 0xDEADD00Du
#define DIAGPKT_COMMITTED_PATTERN 0x21522FF2u
#define DIAGPKT_OVERRUN_BYTE_0 0xDEu
#define DIAGPKT_OVERRUN_BYTE_1 0xADu

// An immediate response: one block of the response heap.
struct diagpkt_response {
  queue_link_type link;
  diag_cmd_rsp callback;
  void *parameter;
  uint32_t guard;
  uint32_t capacity;
  uint32_t length;
  uint8_t bytes[];
};
static_assert(offsetof(diagpkt_response, bytes) == 24, "immediate response header");

// A delayed response: one block of the system heap.
struct diagpkt_delay_response {
  queue_link_type link;
  uint32_t guard;
  uint32_t length;
  uint8_t bytes[];
};
static_assert(offsetof(diagpkt_delay_response, bytes) == 12, "delayed response header");
static_assert(sizeof(diagpkt_table_entry) == 12, "table row");
static_assert(sizeof(diagpkt_table_desc) == 20, "table descriptor");
static_assert(sizeof(diagpkt_subsys_hdr_v2_type) == 12, "delayed subsystem header");

// The request being handled: its completion callback goes with the first
// response allocated for it.
struct diagpkt_context {
  uint8_t active;
  diag_cmd_rsp callback;
  void *parameter;
};
extern diagpkt_context diagpkt_ctx;

// The first row of a registered, locally served table that holds key.
const diagpkt_table_entry *diagpkt_find(uint16_t cmd_code, uint16_t subsys_id, uint16_t key,
                                        const diagpkt_table_desc **desc);
void diagpkt_delay_queue_init(void);
uint16_t diagpkt_last_delayed_rsp_id(void);

// The modem's tables: one holds the key; its slots in order for the report.
bool diagpkt_remote_find(uint16_t cmd_code, uint16_t subsys_id, uint16_t key);
const diagpkt_table_desc *diagpkt_remote_slot(uint32_t slot);

// Master table slots in order, for the table report: null past the end.
uint32_t diagpkt_master_count(void);
const diagpkt_table_desc *diagpkt_master_slot(uint32_t slot);

#endif
