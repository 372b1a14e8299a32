/* The framing of the diagnostic protocol: HDLC-like frames (0x7E end flag,
 * 0x7D escape, CRC-16/X-25) and the unframed packets used while HDLC is off.
 * Pure byte work, shared by the diagnostic task and the host tool. */
#ifndef DIAG_HDLC_H
#define DIAG_HDLC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_HDLC_FLAG 0x7Eu
#define DIAG_HDLC_ESC 0x7Du
#define DIAG_HDLC_ESC_MASK 0x20u
/* CRC-16/X-25 over a frame's bytes including its two CRC bytes. */
#define DIAG_HDLC_CRC_RESIDUE 0x0F47u
/* Unframed packet: 0x7E, 0x01, 16-bit little-endian length, payload, 0x7E. */
#define DIAG_HDLC_OFF_VERSION 0x01u
#define DIAG_HDLC_OFF_OVERHEAD 5u

/* Worst-case framed size of a payload: every byte and both CRC bytes
 * escaped, and the end flag. */
#define DIAG_HDLC_ENCODED_MAX(len) (2u * ((uint32_t)(len) + 2u) + 1u)

typedef enum {
  DIAG_HDLC_MORE = 0,    /* the source is used up inside a frame */
  DIAG_HDLC_PACKET = 1,  /* a whole packet is in the destination */
  DIAG_HDLC_BAD_CRC = 2, /* a frame ended with a wrong frame check: dropped */
  DIAG_HDLC_TOO_LONG = 3, /* the destination filled without an end: dropped */
  DIAG_HDLC_BAD_PACKET = 4 /* unframed input that is not a packet: dropped */
} diag_hdlc_result;

/* A decoder's state across sources; the destination is the caller's. */
typedef struct {
  uint8_t *dst;
  uint32_t dst_size;
  uint32_t dst_pos;
  uint8_t escape;  /* an escape was the last byte of the previous source */
  uint8_t state;   /* the unframed decoder's place in its packet */
  uint16_t length; /* the unframed packet's payload length */
} diag_hdlc_decoder;

void diag_hdlc_decoder_init(diag_hdlc_decoder *decoder, uint8_t *dst, uint32_t dst_size);
/* Forgets a partly decoded packet (framed or unframed). */
void diag_hdlc_decoder_reset(diag_hdlc_decoder *decoder);

/* Decodes framed bytes from src[*pos] on until a frame ends or the source
 * is used up; *pos is moved past what was used. On DIAG_HDLC_PACKET
 * *length is the payload without its frame check; the decoder is ready for
 * the next frame. Empty frames (a flag right after a flag) are skipped. */
diag_hdlc_result diag_hdlc_decode(diag_hdlc_decoder *decoder, const uint8_t *src, uint32_t src_len, uint32_t *pos,
                                  uint32_t *length);

/* The same for unframed packets. A packet that does not start with 0x7E
 * 0x01, does not end with 0x7E, is empty or longer than the destination
 * gives DIAG_HDLC_BAD_PACKET with *pos past the byte that showed it. */
diag_hdlc_result diag_hdlc_off_decode(diag_hdlc_decoder *decoder, const uint8_t *src, uint32_t src_len,
                                      uint32_t *pos, uint32_t *length);

/* Frames a payload into out: the escaped payload, the complemented CRC low
 * byte first (escaped), the end flag. The bytes written, or 0 when out is
 * too small (DIAG_HDLC_ENCODED_MAX always suffices). */
uint32_t diag_hdlc_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size);
/* An unframed packet; 0 when out is too small or len exceeds 0xFFFF. */
uint32_t diag_hdlc_off_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size);

#ifdef __cplusplus
}
#endif

#endif
