/* The F3 trace RAM ring: the most recent F3 messages as packed records in a
 * 64 KB ring that crash dumps carry, whether or not a tool is connected. */
#ifndef F3_TRACE_H
#define F3_TRACE_H

#include <stdint.h>

#include "err.h"
#include "f3_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define F3_TRACE_RING_SIZE 65536u
#define F3_TRACE_MAGIC 0xA55A6BB6u
#define F3_TRACE_VERSION_SIZE 40u

/* control bits */
#define F3_TRACE_CONTROL_ON 0x01u
#define F3_TRACE_CONTROL_DIAGBUF_ONLY 0x08u
/* detail bits; bits 3-7 are the level filter */
#define F3_TRACE_DETAIL_ARGS 0x01u
#define F3_TRACE_DETAIL_TIMESTAMP 0x02u
#define F3_TRACE_DETAIL_WIDE 0x04u

/* Record kinds. */
#define F3_TRACE_KIND_ERR_FATAL 0u
#define F3_TRACE_KIND_HASHED 1u
#define F3_TRACE_KIND_PLAIN 2u

#define F3_TRACE_SOURCE_NV 1u
#define F3_TRACE_SOURCE_DEVCFG 2u
#define F3_TRACE_SOURCE_DIAG 3u

typedef struct {
  uint32_t reserved_a;
  uint32_t reserved_b;
  uint32_t self;
  char version[F3_TRACE_VERSION_SIZE];
} f3_trace_header;

/* The ring with its header directly behind it, as the dump tools find it. */
typedef struct {
  uint8_t ring[F3_TRACE_RING_SIZE];
  f3_trace_header header;
} f3_trace_block;

typedef struct {
  uint8_t control;
  uint8_t detail;
  uint8_t wrapped;
  uint32_t initialised;
  uint32_t init_once;
  uint32_t level_filter;
  uint32_t wide_bits;
  uint32_t write_offset;
  uint8_t config_source;
} f3_trace_ctl_type;

extern f3_trace_block f3_trace_ring;
extern f3_trace_ctl_type f3_trace_ctl;

/* dbuf_record: the message's diagnostic-buffer record or null; when it is
 * not null, dbuf_time is the time stamp that record carries. */
void f3_trace_write(const f3_msg_const *rec, const uint32_t *args, uint32_t count, const void *dbuf_record,
                    uint64_t dbuf_time, uint32_t kind);
void f3_trace_set_config(uint8_t control, uint8_t detail);
/* The error path's record (kind 0) of a fatal error. */
void f3_trace_err_fatal(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3);

/* Puts the ring and its control block into the board's dump now, before
 * the ring is set up (the error services do it at their first start-up
 * step, so that any reset leaves them). */
void f3_trace_retain(void);

/* Start-up entries of group 1, in this order. */
void diag_f3_trace_devcfg(void);
void diag_f3_trace_nvcfg(void);
void diag_f3_trace(void);

/* A fresh boot for tests. */
void f3_trace_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
