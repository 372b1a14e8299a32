// lockboxapp's own CBOR (RFC 8949) subset: a decoder of definite-length
// items with small-integer map keys, the reader that turns items into key
// parameters, and a definite-length encoder.
#pragma once

#include <cstdint>

// Decoded item types.
enum : uint8_t {
  LBX_CBOR_NONE = 0,
  LBX_CBOR_INT = 2,
  LBX_CBOR_UINT = 3,
  LBX_CBOR_ARRAY = 4,
  LBX_CBOR_MAP = 5,
  LBX_CBOR_BYTES = 6,
  LBX_CBOR_TEXT = 7,
  LBX_CBOR_POSBIGNUM = 9,
  LBX_CBOR_NEGBIGNUM = 10,
  LBX_CBOR_DATE_STRING = 11,
  LBX_CBOR_DATE_EPOCH = 12,
  LBX_CBOR_SIMPLE = 13,
  LBX_CBOR_FALSE = 20,
  LBX_CBOR_TRUE = 21,
  LBX_CBOR_NULL = 22,
  LBX_CBOR_UNDEF = 23,
  LBX_CBOR_TAG_MARK = 254
};

// Decoder errors.
enum : int32_t {
  LBX_CBOR_ERR_NESTING = 2,
  LBX_CBOR_ERR_TOO_MANY = 3,
  LBX_CBOR_ERR_UNSUPPORTED = 5,
  LBX_CBOR_ERR_END = 6,
  LBX_CBOR_ERR_INT_OVERFLOW = 9,
  LBX_CBOR_ERR_MAP_LABEL = 10,
  LBX_CBOR_ERR_NO_LABEL = 12,
  LBX_CBOR_ERR_DATE_OVERFLOW = 13,
  LBX_CBOR_ERR_BAD_SIMPLE = 14,
  LBX_CBOR_ERR_BAD_TAG_CONTENT = 15
};

// Encoder errors.
enum : int32_t {
  LBX_CBOR_ENC_BUFFER_TOO_SMALL = 1,
  LBX_CBOR_ENC_NESTING = 2,
  LBX_CBOR_ENC_TOO_MANY = 3,
  LBX_CBOR_ENC_CLOSE_NOTHING = 4,
  LBX_CBOR_ENC_OPEN = 11
};

struct lbx_cbor_value {
  int64_t i;  // types 2 (two's complement) and 3 (as unsigned); simple value
  const uint8_t *ptr;  // strings, big numbers, date strings
  uint32_t len;
  uint16_t count;  // arrays and maps
};

struct lbx_cbor_item {
  uint8_t dataType;
  uint8_t nestingLevel;
  uint8_t labelType;
  lbx_cbor_value value;
  lbx_cbor_value label;
  uint64_t tagBits;
};

constexpr uint32_t kLbxCborLevels = 11;
constexpr uint16_t kLbxCborCheck = 0xB00F;

struct lbx_cbor_level {
  uint16_t remaining;
  uint8_t type;
};

struct lbx_cbor_decoder {
  const uint8_t *in;
  uint32_t len;
  uint32_t off;
  uint16_t check;
  uint8_t error;  // a read would have passed the end of the input
  uint8_t mode;   // 0 integer or string keys, 1 text keys, 2 no key pairing
  lbx_cbor_level levels[kLbxCborLevels];
  uint8_t depth;  // open levels above the top
  lbx_cbor_item last_labelled;
  uint8_t have_last_labelled;
};

void lbx_cbor_init(lbx_cbor_decoder *d, const void *in, uint32_t len, uint8_t mode);
int32_t lbx_cbor_next(lbx_cbor_decoder *d, lbx_cbor_item *item);
// After the end (6): whether the input stopped inside an item or inside a
// container whose announced entries never came.
bool lbx_cbor_truncated(const lbx_cbor_decoder *d);

// A key parameter: the tag and its 8-byte value.
struct lbx_param {
  uint32_t tag;
  uint64_t u;            // enumerated, 32- and 64-bit, boolean
  const uint8_t *bytes;  // byte tags
  uint32_t bytes_len;
  uint8_t int_bytes[8];  // an integer given for a byte tag
};
const uint8_t *lbx_param_bytes(const lbx_param *p);

int32_t lbx_cbor_next_param(lbx_cbor_decoder *d, lbx_param *p);

struct lbx_cbor_open {
  uint32_t start;
  uint32_t items;
  uint8_t major;
};

struct lbx_cbor_encoder {
  uint8_t *out;
  uint32_t capacity;
  uint32_t used;
  int32_t error;
  lbx_cbor_open open[kLbxCborLevels - 1];
  uint32_t depth;
};

void lbx_cbor_enc_init(lbx_cbor_encoder *e, void *out, uint32_t capacity);
// label < 0: no label (an array element or a top-level item).
void lbx_cbor_enc_open_map(lbx_cbor_encoder *e, int64_t label);
void lbx_cbor_enc_open_array(lbx_cbor_encoder *e, int64_t label);
void lbx_cbor_enc_int(lbx_cbor_encoder *e, int64_t label, int64_t value);
void lbx_cbor_enc_bytes(lbx_cbor_encoder *e, int64_t label, const void *data, uint32_t len);
void lbx_cbor_enc_close(lbx_cbor_encoder *e);
int32_t lbx_cbor_enc_finish(lbx_cbor_encoder *e, uint32_t *length);
