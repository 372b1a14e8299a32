/* The buffering modes of the outbound stream and the compressed buffer.
 * In streaming (mode 0) packets go to the host as they come; in threshold
 * buffering (1) and circular buffering (2) the diagnostic task compresses
 * them with LZ4 in blocks into a ring of records, drained to the host as
 * packets {0x9B, u16 compressed length, block flag, 0, u16 1, LZ4 block}
 * when a threshold is crossed, on request, or when streaming resumes. The
 * bytes of a block are the packets in the unframed encoding
 * {0x7E, 0x01, u16 length, payload, 0x7E}. Diagnostic task only. */
#ifndef DIAG_COMPRESS_H
#define DIAG_COMPRESS_H

#include <stdbool.h>
#include <stdint.h>

#include "diagbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_COMPRESSED_BUF_SIZE 0x10000u /* bytes of the ring */
#define DIAG_COMPRESS_INPUT_SIZE 8192u    /* input bytes of one block */
#define DIAG_COMPRESS_PKT_MAX 8192u       /* longest packet a block takes, unframed encoding included */

#define DIAG_BUFFERING_STREAMING 0u
#define DIAG_BUFFERING_THRESHOLD 1u
#define DIAG_BUFFERING_CIRCULAR 2u

/* Record states, byte 0 of a record. */
#define DIAG_CBUF_COMPLETE 0xA0u
#define DIAG_CBUF_WRAP 0xA1u
#define DIAG_CBUF_SENT 0xA2u
#define DIAG_CBUF_WRITING 0xA3u
#define DIAG_CBUF_FILLER 0xA4u
#define DIAG_CBUF_SKIP 0xA5u
#define DIAG_CBUF_MAGIC 0x9Bu
#define DIAG_CBUF_HEADER 8u

/* Subsystem 18 command of the buffering modes. */
#define DIAG_BUFFERING_CMD 517u

void diag_buffering_init(void);
/* Mode, thresholds and drains; the results are the values in force. */
/* The buffering state's mode byte: DIAG_BUFFERING_STREAMING, _THRESHOLD or
 * _CIRCULAR. */
typedef uint8_t diag_buffering_mode;
diag_buffering_mode diag_buffering_mode_set(diag_buffering_mode mode);
diag_buffering_mode diag_buffering_mode_get(void);
void diag_buffering_mode_apply(diag_buffering_mode mode);
uint8_t diag_buffering_hiwm_set(uint8_t percent);
uint8_t diag_buffering_lowm_set(uint8_t percent);
void diag_buffering_force_drain(void);
void *diag_buffering_cmd(void *request, uint16_t length);

/* True while packets of the stream are compressed rather than framed:
 * a buffering mode, or streaming whose buffer still drains. */
bool diag_buffering_active(void);
/* The drain's work at the start of each pass over the diagnostic buffer:
 * false while the ring's records must wait (streaming resumes only once the
 * compressed buffer is empty, and a block packet that is half sent ends
 * first). */
bool diag_buffering_service(void);
/* The end of a pass: the pending block is closed. */
void diag_buffering_pass_end(void);
/* Takes a piece of an outbound packet (diagbuf_send_pkt's descriptor) into
 * the compressor; the descriptor is left unfinished while the compressor
 * has no room (threshold mode waiting for its drain). */
void diag_compress_take(diag_fwd_frame *frame);

/* The compressor and its ring. */
bool diag_compress_add(const uint8_t *data, uint32_t length, bool close_block);
uint32_t diag_compress_pending(void);
uint8_t diag_compressed_buffer_use_pct(void);
uint32_t diag_compressed_buffer_used(void);
/* Sends or skips the record at the read position; false when nothing was
 * consumed (empty, a record being written, or out of host items). */
bool diag_compressed_buffer_drain_one(void);
uint32_t diag_compressed_bytes_lost(void);
/* Byte 4 of the blocks: 1, or 0 once both sides' feature masks forward
 * responses. */
void diag_compress_set_block_flag(uint8_t flag);
void diag_compressed_stats_reset(void);

/* The check of the record at a read position, shared by the drain and its
 * fuzz target: 0 with *next (the following read position) and *send (1
 * for a complete block, whose host packet is ring[pos + 1 .. pos + 8 +
 * length)), 1 for a record being written, -1 for a record that breaks the
 * ring's bounds or has an unknown state (an unrecoverable error to the
 * drain). */
int diag_compressed_record_check(const uint8_t *ring, uint32_t size, uint32_t pos, uint32_t *next, int *send);

#ifdef __cplusplus
}
#endif

#endif
