// Decoders and encoders of the diagnostic framing. The decoders keep their
// place across sources, so a frame may arrive in any number of pieces.
#include "diag_hdlc.h"

#include <string.h>

#include "crc.h"

namespace {

// Framed decoder states.
constexpr uint8_t kInFrame = 0;
constexpr uint8_t kHunting = 1; // after an overflow: skip to the next flag

// Unframed decoder states.
enum : uint8_t { kOffStart, kOffVersion, kOffLenLow, kOffLenHigh, kOffPayload, kOffEnd };
// One reset serves both decoders.
static_assert(kInFrame == kOffStart);

uint32_t put_escaped(uint8_t b, uint8_t *out, uint32_t at, uint32_t size) {
  if (b == DIAG_HDLC_FLAG || b == DIAG_HDLC_ESC) {
    if (at + 2 > size) return 0;
    out[at] = DIAG_HDLC_ESC;
    out[at + 1] = (uint8_t)(b ^ DIAG_HDLC_ESC_MASK);
    return 2;
  }
  if (at + 1 > size) return 0;
  out[at] = b;
  return 1;
}

} // namespace

extern "C" void diag_hdlc_decoder_init(diag_hdlc_decoder *decoder, uint8_t *dst, uint32_t dst_size) {
  decoder->dst = dst;
  decoder->dst_size = dst_size;
  diag_hdlc_decoder_reset(decoder);
}

extern "C" void diag_hdlc_decoder_reset(diag_hdlc_decoder *decoder) {
  decoder->dst_pos = 0;
  decoder->escape = 0;
  decoder->state = kInFrame;
  decoder->length = 0;
}

extern "C" diag_hdlc_result diag_hdlc_decode(diag_hdlc_decoder *d, const uint8_t *src, uint32_t src_len,
                                             uint32_t *pos, uint32_t *length) {
  while (*pos < src_len) {
    uint8_t b = src[(*pos)++];
    if (b == DIAG_HDLC_FLAG) {
      // A flag always ends the frame: it never appears escaped, so an escape
      // right before it means the frame was cut off (an abort), and treating
      // it as data would swallow the next frame as well.
      bool aborted = d->escape != 0;
      bool hunted = d->state == kHunting;
      uint32_t n = d->dst_pos;
      d->dst_pos = 0;
      d->escape = 0;
      d->state = kInFrame;
      if (hunted) continue;
      if (n == 0 && !aborted) continue;
      // Two frame-check bytes and at least the command code.
      if (aborted || n < 3 || crc16_reflected_step(0, d->dst, n) != DIAG_HDLC_CRC_RESIDUE) return DIAG_HDLC_BAD_CRC;
      *length = n - 2;
      return DIAG_HDLC_PACKET;
    }
    if (d->state == kHunting) continue;
    if (d->escape) {
      b ^= DIAG_HDLC_ESC_MASK;
      d->escape = 0;
    } else if (b == DIAG_HDLC_ESC) {
      d->escape = 1;
      continue;
    }
    if (d->dst_pos == d->dst_size) {
      // What follows up to the next flag belongs to the lost frame.
      d->dst_pos = 0;
      d->state = kHunting;
      return DIAG_HDLC_TOO_LONG;
    }
    d->dst[d->dst_pos++] = b;
  }
  return DIAG_HDLC_MORE;
}

extern "C" diag_hdlc_result diag_hdlc_off_decode(diag_hdlc_decoder *d, const uint8_t *src, uint32_t src_len,
                                                 uint32_t *pos, uint32_t *length) {
  while (*pos < src_len) {
    uint8_t b = src[*pos];
    switch (d->state) {
    case kOffStart:
      if (b != DIAG_HDLC_FLAG) goto bad;
      d->state = kOffVersion;
      break;
    case kOffVersion:
      if (b != DIAG_HDLC_OFF_VERSION) goto bad;
      d->state = kOffLenLow;
      break;
    case kOffLenLow:
      d->length = b;
      d->state = kOffLenHigh;
      break;
    case kOffLenHigh:
      d->length = (uint16_t)(d->length | (b << 8));
      if (d->length == 0 || d->length > d->dst_size) goto bad;
      d->dst_pos = 0;
      d->state = kOffPayload;
      break;
    case kOffPayload: {
      uint32_t n = d->length - d->dst_pos;
      if (n > src_len - *pos) n = src_len - *pos;
      memcpy(d->dst + d->dst_pos, src + *pos, n);
      d->dst_pos += n;
      *pos += n;
      if (d->dst_pos == d->length) d->state = kOffEnd;
      continue;
    }
    case kOffEnd:
      if (b != DIAG_HDLC_FLAG) goto bad;
      (*pos)++;
      *length = d->length;
      diag_hdlc_decoder_reset(d);
      return DIAG_HDLC_PACKET;
    }
    (*pos)++;
    continue;
  bad:
    (*pos)++;
    diag_hdlc_decoder_reset(d);
    return DIAG_HDLC_BAD_PACKET;
  }
  return DIAG_HDLC_MORE;
}

extern "C" uint32_t diag_hdlc_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < len; i++) {
    uint32_t n = put_escaped(payload[i], out, at, out_size);
    if (n == 0) return 0;
    at += n;
  }
  uint16_t crc = len ? crc16_reflected_step(0, payload, len) : 0;
  const uint8_t fcs[2] = {(uint8_t)(crc & 0xFF), (uint8_t)(crc >> 8)};
  for (uint8_t b : fcs) {
    uint32_t n = put_escaped(b, out, at, out_size);
    if (n == 0) return 0;
    at += n;
  }
  if (at + 1 > out_size) return 0;
  out[at++] = DIAG_HDLC_FLAG;
  return at;
}

extern "C" uint32_t diag_hdlc_off_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size) {
  if (len > 0xFFFF || len + DIAG_HDLC_OFF_OVERHEAD > out_size) return 0;
  out[0] = DIAG_HDLC_FLAG;
  out[1] = DIAG_HDLC_OFF_VERSION;
  out[2] = (uint8_t)(len & 0xFF);
  out[3] = (uint8_t)(len >> 8);
  if (len) memcpy(out + 4, payload, len);
  out[4 + len] = DIAG_HDLC_FLAG;
  return len + DIAG_HDLC_OFF_OVERHEAD;
}
