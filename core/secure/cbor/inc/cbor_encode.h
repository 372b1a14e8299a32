/* A small CBOR (RFC 8949) encoder into a caller's buffer. Items are appended,
 * or a container's head is inserted at its start when it is closed, so one
 * pass suffices. Errors are sticky and reported by CBOREncode_Finish. */
#ifndef CBOR_ENCODE_H
#define CBOR_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface of a one-pass encoder whose whole state sits in a caller-owned cbor_encode_ctx and
   whose output goes to the caller's buffer. CBOREncode_Init comes first, then items are added and
   containers opened and closed in nested order, and CBOREncode_Finish gives the result code and
   length. Each add or open call can put a text or integer label and a tag before its item. */
#define CBOR_OUT_BUF_MAGIC 0xB0Fu
#define CBOR_MAX_NESTING 10
/* The levels array has one more entry for the top level, so ten containers can be open at once and
   the eleventh open fails. */
#define CBOR_MAX_ITEMS 65534u
/* INT64_MAX means no integer label, so it cannot itself be encoded as one. */
#define CBOR_NO_LABEL INT64_MAX
#define CBOR_NO_TAG UINT64_MAX

#define CBOR_SUCCESS 0
#define CBOR_ERR_BUFFER_TOO_SMALL 1
#define CBOR_ERR_NESTING_TOO_DEEP 2
#define CBOR_ERR_TOO_MANY_ITEMS 3
#define CBOR_ERR_CLOSE_UNOPENED 4
#define CBOR_ERR_STRING_TOO_LONG 7
#define CBOR_ERR_CONTAINER_OPEN 11
#define CBOR_ERR_BAD_SIMPLE 12

#define CBOR_MAJOR_ARRAY 4u
#define CBOR_MAJOR_MAP 5u
#define CBOR_SIMPLE_FALSE 20u
#define CBOR_SIMPLE_TRUE 21u
#define CBOR_SIMPLE_NULL 22u
#define CBOR_SIMPLE_UNDEF 23u

typedef struct {
  uint8_t *buf;
  uint32_t size;
  uint32_t len;
  uint32_t magic;
  uint8_t err;
} cbor_out_buf;

typedef struct {
  /* Offset at which the container's head is inserted on close; no room is reserved for it. */
  uint32_t start;
  uint16_t count;
  uint8_t major;
  uint8_t wrap;
} cbor_level;

typedef struct {
  cbor_out_buf out;
  uint8_t error;
  cbor_level levels[CBOR_MAX_NESTING + 1];
  /* Points into levels of this same struct, so a plain copy of the context would still refer to
     the original. */
  cbor_level *cur;
} cbor_encode_ctx;

void CBOREncode_Init(cbor_encode_ctx *ctx, void *buf, uint32_t size);
void CBOREncode_AddInt64ToMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag, int64_t v);
void CBOREncode_AddUInt64ToMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag, uint64_t v);
void CBOREncode_AddBytesToMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag,
                               const void *p, size_t len);
void CBOREncode_AddTextToMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag,
                              const char *p, size_t len);
void CBOREncode_AddEncoded(cbor_encode_ctx *ctx, const void *p, size_t len, uint32_t items);
void CBOREncode_AddSimpleToMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag,
                                uint8_t simple);
void CBOREncode_AddFloat(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag, float v);
void CBOREncode_AddDouble(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag, double v);
void CBOREncode_OpenArrayInMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag);
void CBOREncode_OpenMapInMapN(cbor_encode_ctx *ctx, const char *label, int64_t nlabel, uint64_t tag);
void CBOREncode_CloseArrayOrMap(cbor_encode_ctx *ctx);
int CBOREncode_Finish(cbor_encode_ctx *ctx, uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
