// The compressor and the compressed buffer: packets of the outbound stream
// collected into blocks, each compressed with LZ4 into a record of the
// ring; the drain sends complete records to the host as block packets.
// Everything here runs on the diagnostic task, so the ring needs no lock.
#include <lz4.h>
#include <string.h>

#include "diag_compress.h"
#include "diag_compress_internal.h"
#include "err.h"
#include "f3_msg.h"

namespace diagcmp {

cbuf_state g_cb;

namespace {

constexpr uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }
constexpr uint32_t kScratch = DIAG_CBUF_HEADER + DIAG_COMPRESS_INPUT_SIZE + DIAG_COMPRESS_INPUT_SIZE / 255u + 16u;

alignas(4) uint8_t g_ring[DIAG_COMPRESSED_BUF_SIZE];
alignas(4) uint8_t g_scratch[kScratch];
uint8_t g_input[DIAG_COMPRESS_INPUT_SIZE];
uint32_t g_input_fill;
// The packet being assembled from its pieces in the unframed encoding.
uint8_t g_pkt[DIAG_COMPRESS_PKT_MAX];
uint32_t g_pkt_fill;
bool g_pkt_overflow;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void sat_add(uint32_t *counter, uint32_t n) { *counter = *counter > UINT32_MAX - n ? UINT32_MAX : *counter + n; }

// Consumes the record at the read position without sending it: the oldest
// record gives way to a new one in circular buffering.
void drop_oldest() {
  uint32_t next = 0;
  int send = 0;
  if (diag_compressed_record_check(g_ring, sizeof g_ring, g_cb.rd, &next, &send) != 0)
    ERR_FATAL(g_ring[g_cb.rd], g_cb.rd, g_cb.used);
  const uint32_t span = next > g_cb.rd ? next - g_cb.rd : static_cast<uint32_t>(sizeof g_ring) - g_cb.rd;
  if (send) sat_add(&g_cb.lost, span);
  if (span > g_cb.used) ERR_FATAL(span, g_cb.used, g_cb.rd);
  g_cb.used -= span;
  g_cb.rd = next;
}

// Room for a record of size bytes at the write position, a wrap marker
// put before it when it does not fit before the ring's end. Circular
// buffering drops the oldest records until it fits; threshold buffering
// refuses.
bool reserve(uint32_t size, uint8_t mode) {
  const uint32_t ring = sizeof g_ring;
  for (;;) {
    const uint32_t rest = g_cb.wr + size > ring ? ring - g_cb.wr : 0;
    if (g_cb.used + rest + size <= ring) {
      if (rest) {
        g_ring[g_cb.wr] = DIAG_CBUF_WRAP;
        if (rest >= 4) {
          g_ring[g_cb.wr + 1] = DIAG_CBUF_MAGIC;
          put16(&g_ring[g_cb.wr + 2], rest);
        }
        g_cb.used += rest;
        g_cb.wr = 0;
        g_cb.wraps++;
      }
      g_ring[g_cb.wr] = DIAG_CBUF_WRITING;
      g_cb.granted++;
      return true;
    }
    if (mode != DIAG_BUFFERING_CIRCULAR || g_cb.used == 0) break;
    drop_oldest();
  }
  g_cb.refused++;
  diag_buffering_refused();
  return false;
}

// Compresses the staging area into a new record; false (input kept) when
// the ring has no room for it.
bool close_block(uint8_t mode) {
  if (g_input_fill == 0) return true;
  const int n = LZ4_compress_default(reinterpret_cast<const char *>(g_input),
                                     reinterpret_cast<char *>(g_scratch + DIAG_CBUF_HEADER),
                                     static_cast<int>(g_input_fill), static_cast<int>(kScratch - DIAG_CBUF_HEADER));
  if (n <= 0 || n > 0xFFFF) ERR_FATAL(n, g_input_fill, 0);
  const uint32_t size = align4(static_cast<uint32_t>(n)) + DIAG_CBUF_HEADER;
  if (!reserve(size, mode)) return false;
  uint8_t *rec = &g_ring[g_cb.wr];
  memcpy(rec + DIAG_CBUF_HEADER, g_scratch + DIAG_CBUF_HEADER, static_cast<uint32_t>(n));
  rec[1] = DIAG_CBUF_MAGIC;
  put16(rec + 2, static_cast<uint32_t>(n));
  rec[4] = g_cb.block_flag;
  rec[5] = 0;
  put16(rec + 6, 1);
  memset(rec + DIAG_CBUF_HEADER + n, 0, size - DIAG_CBUF_HEADER - static_cast<uint32_t>(n));
  sat_add(&g_cb.stored, size);
  g_cb.wr += size;
  if (g_cb.wr > sizeof g_ring) ERR_FATAL(g_cb.wr, size, 0);
  if (g_cb.wr == sizeof g_ring) g_cb.wr = 0;
  g_cb.used += size;
  rec[0] = DIAG_CBUF_COMPLETE;
  g_input_fill = 0;
  g_cb.blocks++;
  return true;
}

} // namespace

void reset_input() {
  g_input_fill = 0;
  g_pkt_fill = 0;
  g_pkt_overflow = false;
}

uint8_t *ring() { return g_ring; }

} // namespace diagcmp

using namespace diagcmp;

extern "C" int diag_compressed_record_check(const uint8_t *ring, uint32_t size, uint32_t pos, uint32_t *next,
                                            int *send) {
  *send = 0;
  *next = 0;
  if (size == 0 || (size & 3u) || pos >= size || (pos & 3u)) return -1;
  const uint32_t left = size - pos;
  const auto after = [&](uint32_t span) { return span >= left ? 0u : pos + span; };
  switch (ring[pos]) {
  case DIAG_CBUF_WRAP:
    return 0;
  case DIAG_CBUF_FILLER:
    *next = after(4);
    return 0;
  case DIAG_CBUF_SKIP:
  case DIAG_CBUF_COMPLETE: {
    if (left < DIAG_CBUF_HEADER) return -1;
    const uint32_t span = ((ring[pos + 2] | (ring[pos + 3] << 8)) + DIAG_CBUF_HEADER + 3u) & ~3u;
    // A record runs to the ring's end at most: only a wrap marker turns the
    // reader back to the start.
    if (span > left) return -1;
    *next = after(span);
    *send = ring[pos] == DIAG_CBUF_COMPLETE;
    return 0;
  }
  case DIAG_CBUF_WRITING:
    return 1;
  default:
    return -1;
  }
}

extern "C" bool diag_compress_add(const uint8_t *data, uint32_t length, bool close_block_flag) {
  const uint8_t mode = diag_buffering_mode_get();
  if (mode == DIAG_BUFFERING_STREAMING && !diag_buffering_active()) {
    // Nothing is kept while streaming.
    g_input_fill = 0;
    return false;
  }
  if (data && length) {
    if (length > sizeof g_input - g_input_fill) ERR_FATAL(length, g_input_fill, 0);
    memcpy(g_input + g_input_fill, data, length);
    g_input_fill += length;
  }
  if (!close_block_flag) return true;
  if (!close_block(mode)) return false;
  diag_buffering_stored();
  return true;
}

extern "C" uint32_t diag_compress_pending(void) { return g_input_fill; }

extern "C" uint32_t diag_compressed_buffer_used(void) { return g_cb.used; }

extern "C" uint8_t diag_compressed_buffer_use_pct(void) {
  return static_cast<uint8_t>(static_cast<uint64_t>(g_cb.used) * 100u / DIAG_COMPRESSED_BUF_SIZE);
}

extern "C" uint32_t diag_compressed_bytes_lost(void) { return g_cb.lost; }

extern "C" void diag_compress_set_block_flag(uint8_t flag) { g_cb.block_flag = flag; }

extern "C" void diag_compressed_stats_reset(void) {
  g_cb.granted = g_cb.refused = g_cb.lost = g_cb.stored = 0;
}

extern "C" void diag_compress_take(diag_fwd_frame *frame) {
  if (frame->state == DIAG_FWD_FRAME_NEW) {
    g_pkt_fill = 4;
    g_pkt_overflow = false;
    frame->state = DIAG_FWD_FRAME_PAYLOAD;
  } else if (frame->state == DIAG_FWD_FRAME_CONTINUE) {
    frame->state = DIAG_FWD_FRAME_PAYLOAD;
  } else if (frame->state == DIAG_FWD_FRAME_DONE) {
    return;
  }
  if (frame->start <= frame->end) {
    const uint32_t n = static_cast<uint32_t>(frame->end - frame->start) + 1u;
    // One byte stays for the end flag.
    if (g_pkt_fill + n + 1u > sizeof g_pkt)
      g_pkt_overflow = true;
    else
      memcpy(g_pkt + g_pkt_fill, frame->start, n);
    g_pkt_fill += g_pkt_overflow ? 0 : n;
    frame->start = frame->end + 1;
  }
  if (!frame->last) {
    frame->state = DIAG_FWD_FRAME_DONE;
    return;
  }
  if (g_pkt_overflow) {
    // Longer than any block takes: counted, and the stream goes on.
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: packet too long for a compressed block dropped (%d)", g_pkt_fill);
    g_cb.too_long++;
    frame->state = DIAG_FWD_FRAME_DONE;
    return;
  }
  const uint32_t payload = g_pkt_fill - 4u;
  g_pkt[0] = 0x7E;
  g_pkt[1] = 0x01;
  put16(g_pkt + 2, payload);
  g_pkt[g_pkt_fill] = 0x7E;
  const uint32_t total = g_pkt_fill + 1u;
  if (g_input_fill && total > sizeof g_input - g_input_fill) {
    // The pending block goes first; without room for it (threshold mode)
    // the packet waits for the drain.
    if (!diag_compress_add(nullptr, 0, true)) return;
  }
  diag_compress_add(g_pkt, total, false);
  frame->state = DIAG_FWD_FRAME_DONE;
}

extern "C" bool diag_compressed_buffer_drain_one(void) {
  if (g_cb.sending) {
    diagbuf_send_pkt(&g_cb.frame, DIAGBUF_SEND_FRAME);
    if (g_cb.frame.state != DIAG_FWD_FRAME_DONE) return false;
    g_cb.sending = false;
    uint8_t *rec = &g_ring[g_cb.rd];
    rec[0] = DIAG_CBUF_SENT;
    if (g_cb.send_span > g_cb.used) ERR_FATAL(g_cb.send_span, g_cb.used, g_cb.rd);
    g_cb.used -= g_cb.send_span;
    g_cb.rd = g_cb.send_next;
    return true;
  }
  if (g_cb.used == 0) return false;
  uint32_t next = 0;
  int send = 0;
  const int rc = diag_compressed_record_check(g_ring, sizeof g_ring, g_cb.rd, &next, &send);
  if (rc < 0) ERR_FATAL(g_ring[g_cb.rd], g_cb.rd, g_cb.used);
  if (rc > 0) return false; // the writer is still busy
  const uint32_t span = next > g_cb.rd ? next - g_cb.rd : static_cast<uint32_t>(sizeof g_ring) - g_cb.rd;
  if (!send) {
    if (span > g_cb.used) ERR_FATAL(span, g_cb.used, g_cb.rd);
    g_cb.used -= span;
    g_cb.rd = next;
    return true;
  }
  uint8_t *rec = &g_ring[g_cb.rd];
  const uint32_t length = get16(rec + 2);
  g_cb.frame = {.start = rec + 1,
                .end = rec + DIAG_CBUF_HEADER + length - 1,
                .last = 1,
                .state = DIAG_FWD_FRAME_NEW,
                .kind = 1,
                .stream = 1};
  g_cb.send_span = span;
  g_cb.send_next = next;
  g_cb.sending = true;
  return diag_compressed_buffer_drain_one();
}
