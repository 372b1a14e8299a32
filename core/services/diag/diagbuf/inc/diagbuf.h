/* The diagnostic buffer: one 64 KB lock-free ring that every producer of
 * outbound diagnostic packets writes into and only the diag task drains. */
#ifndef DIAGBUF_H
#define DIAGBUF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGBUF_SIZE 0x10000u         /* bytes of the ring */
#define DIAGBUF_MAX_PAYLOAD 6176u     /* longest payload of one record */
#define DIAGBUF_FIXED_RESERVE 320u    /* kept free on top of the caller's reserve */
#define DIAGBUF_TX_ITEM_SIZE 8192u    /* bytes of one host transmit item */
#define DIAGBUF_TX_THRESHOLD 8192u    /* default drain threshold in committed bytes */

/* Record status, bits 0-3 of header byte 0. */
#define DIAGBUF_UNCOMMIT_S 0u
#define DIAGBUF_COMMIT_S 1u
#define DIAGBUF_WRAP_S 2u
#define DIAGBUF_HOLE_S 3u
#define DIAGBUF_NOT_READY_S 4u

/* Allocation kinds: each has its own drop and allocation counters. */
#define DIAGBUF_KIND_1 1u /* logs, F3 messages, events */
#define DIAGBUF_KIND_2 2u

/* diagbuf_drain results. */
#define DIAGBUF_DRAIN_EMPTY 0
#define DIAGBUF_DRAIN_MORE 1
#define DIAGBUF_DRAIN_WAIT 2

/* The 4-byte header in front of every payload in the ring. */
typedef struct {
  uint8_t status_tags; /* bits 0-3 status, 4-5 tag a, 6-7 tag b */
  uint8_t pad_stream;  /* bits 0-2 pad count, 3-7 stream field */
  uint16_t length;     /* payload bytes */
} diagbuf_header_type;

/* One piece of a packet handed to the framer. The caller sets state
 * DIAG_FWD_FRAME_NEW (or DIAG_FWD_FRAME_CONTINUE) and the framer leaves it at
 * DIAG_FWD_FRAME_DONE once every byte of the piece is out; until then start
 * has moved past the bytes taken. Responses of the dispatcher travel through
 * the same descriptor. */
#define DIAG_FWD_FRAME_NEW 0u      /* the first piece of a packet */
#define DIAG_FWD_FRAME_CONTINUE 1u /* a piece that continues the previous one's packet */
#define DIAG_FWD_FRAME_PAYLOAD 2u  /* the piece's bytes are being taken */
#define DIAG_FWD_FRAME_DONE 5u
typedef struct {
  uint8_t *start;  /* first byte not yet framed */
  uint8_t *end;    /* last byte of the piece */
  uint8_t last;    /* 1: the packet ends with this piece (CRC and flag follow) */
  uint8_t state;
  uint8_t kind;    /* 0 data; nonzero: a response that must go out at once */
  uint8_t stream;
} diag_fwd_frame;

/* diagbuf_send_pkt flags: bit 0 clear makes the call do nothing. The
 * framer is HDLC, or the unframed encoding once HDLC is switched off. */
#define DIAGBUF_SEND_FRAME 0x1u

/* An outbound packet handler expands or passes on the record the drain
 * found: frame describes the record's payload. It sends its packet with
 * diagbuf_send_pkt and sets frame->state to DIAG_FWD_FRAME_DONE once the
 * whole record is out; left unfinished, the drain calls it again for the
 * same record when host items are available again. */
typedef void (*diagbuf_outbound_pkt_handler_type)(diag_fwd_frame *frame);

/* The host port layer's transmit items, registered by the port side. Each
 * item is an opaque handle with a byte area; the ring never frees one. */
typedef struct {
  /* An empty item: *data and *size set, or null when none is left. */
  void *(*tx_alloc)(uint8_t **data, uint32_t *size);
  /* The item leaves with its first used bytes; the port owns it now. */
  void (*tx_send)(void *item, uint32_t used);
  /* Nonzero while the host data connection is open. */
  int (*host_open)(void);
} diagbuf_tx_ops;

/* ---- producers: any task, interrupt handlers included ----------------- */

void diagbuf_init(void);
/* Null when the service is not up, the payload is too long or the ring has
 * no room beyond reserve + 320 bytes (counted against kind). */
void *diagbuf_alloc(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind, uint8_t tag_a,
                    uint8_t tag_b);
/* An 8-byte extended header record (tags 1 and 1) and, right behind it in
 * the same lap, a record of length (tags 2 and 1), both uncommitted; the
 * second payload, with the first through *ext. Commit the second first:
 * the drain then takes the pair as one frame. */
void *diagbuf_alloc_ext(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind, void **ext);
void diagbuf_commit(void *payload);
void diagbuf_shorten(void *payload, uint32_t length);
void diagbuf_set_stream(void *payload, uint8_t value);
uint8_t diagbuf_get_stream(const void *payload);

/* The service's time stamp (bits 63-16: 1.25 ms units, 15-0: 1/49152 of
 * one): the time services' system time (time_get), or the board's count
 * since boot while they give none. */
uint64_t diag_time_stamp(void);

/* ---- the diag task -------------------------------------------------------- */

/* Sends until the ring is empty, a record is not ready, the host items run
 * out or a signal of mask arrives on the diag task. */
int diagbuf_drain(uint32_t mask);
void diagbuf_send_pkt(diag_fwd_frame *frame, uint32_t flags);
/* Nonzero while packets reach the host: a port is bound and open, and the
 * host tool is at work. */
int diagbuf_host_ready(void);
/* Nonzero while no packet is half framed: another packet may start. */
int diagbuf_between_packets(void);
/* Sends the partly filled transmit item, if any. */
void diagbuf_send_pending(void);
void diagbuf_flush(void);
void diagbuf_flush_timeout(uint32_t ms);
void diagbuf_register_outbound_pkt_handler(uint8_t code, diagbuf_outbound_pkt_handler_type handler);
void diagbuf_set_tx_threshold(uint32_t bytes);
void diagbuf_set_throttle(uint64_t bytes, uint32_t ms);
void diagbuf_set_tx_ops(const diagbuf_tx_ops *ops);
/* Termination callback of start-up group 7. */
void diagbuf_shutdown(void *remaining_ms);

/* HDLC-off state: the task's receive decoder follows the same switch. */
uint8_t diagbuf_hdlc_off(void);
void diagbuf_hdlc_off_request(uint8_t on);
void diagbuf_hdlc_off_clear(void); /* both flags, back to HDLC framing */

/* ---- counters (saturating at 0xFFFFFFFF) --------------------------------- */

typedef enum {
  DIAGBUF_CNT_DROP_1 = 0,  /* a: kind 1 refused for lack of room */
  DIAGBUF_CNT_DROP_2 = 1,  /* b: kind 2 refused */
  DIAGBUF_CNT_ALLOC_1 = 2, /* c: kind 1 allocated */
  DIAGBUF_CNT_ALLOC_2 = 3, /* d: kind 2 allocated */
} diagbuf_counter_type;

uint32_t diagbuf_count_get(diagbuf_counter_type counter);
/* Kind 1 clears a and c, kind 2 clears b and d; either raises the
 * drop-reset flag that the drop statistics take. */
void diagbuf_count_clear(uint8_t kind);
uint8_t diagbuf_drop_reset_take(void); /* the flag, cleared */
/* Transmit-item shortages, counted by the port layer: 0 data, 1 command. */
void diagbuf_tx_shortage_count(uint8_t which);
uint32_t diagbuf_tx_shortage_get_clear(uint8_t which);
uint32_t diagbuf_tx_shortage_get(uint8_t which);
/* 1: frame packets for the host (HDLC); 0: copy them without framing. */
void diagbuf_set_hdlc_encode(uint8_t on);
uint8_t diagbuf_hdlc_encode_get(void);

#ifdef __cplusplus
}
#endif

#endif
