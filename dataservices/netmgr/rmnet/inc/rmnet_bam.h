/* The IP stack's RmNet data links "rmnet_data0" to "rmnet_data3": IP
 * packets framed with the Wendel header (pad count, mux id = link index + 1,
 * padded length, most significant octet first) behind 8 bytes of BAM-DMUX
 * header room; and the data services' packet log records (code 0x11EB). */
#ifndef RMNET_BAM_H
#define RMNET_BAM_H

#include <stdint.h>

#include "dsm.h"
#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RMNET_DATA_LINKS 4
#define RMNET_WENDEL_HDR_LEN 4
#define RMNET_BAM_HDR_ROOM 8
#define RMNET_BAM_MARKER 0xf4520badu
#define RMNET_MTU 1500
#define RMNET_IF_TYPE 209
#define DS_LOG_PACKET_CODE 0x11EB
#define DS_LOG_PACKET_HDR_LEN 20   /* the log service fills the first 12 */
#define DS_LOG_PACKET_FRAG_MAX 256
#define DS_LOG_PACKET_LAST_FRAG 0x8000u

int rmnet_bam_iface_init(int index);
/* Opens BAM-DMUX channel 0 for the data links (the stack's start-up): 0 or
 * bam_dmux_open's error. */
int rmnet_bam_open(void);
/* 0 once BAM-DMUX queued the framed packet, or its error (the packet is
 * freed); -3 without room for the headers. */
int rmnet_bam_tx(net_pkt *packet);
void rmnet_bam_rx(void *buffer, uint32_t length);
int rmnet_bam_loopback_tx(net_pkt *packet);
int rmnet_bam_get_iface_idx(const net_iface *iface);
/* 0, or 1 when the packet's buffer has no room for padding and headers. */
int rmnet_bam_add_wendel_hdr(net_pkt *packet, int index);
/* Buffers refused by the receive path (too short, mux id outside 1 to 5). */
uint32_t rmnet_bam_rx_refused(void);

/* 1 when every record was logged, 0 when one could not be allocated or
 * filled (logging stops there). */
int ds_log_packet_to_diag(dsm_item_type *chain, uint32_t length, uint32_t tag, uint16_t sequence);

/* Where the records go; the diagnostic log service unless replaced
 * (diagnostic tooling and tests see the records as committed). */
typedef struct {
  void *(*alloc)(uint16_t code, uint32_t length);
  void (*commit)(void *record);
  void (*free)(void *record);
} ds_log_packet_sink;
void ds_log_packet_sink_set(const ds_log_packet_sink *sink);

#ifdef __cplusplus
}
#endif

#endif
