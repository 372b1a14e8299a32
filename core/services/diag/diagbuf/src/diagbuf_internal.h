// The diagnostic buffer's state, shared by the ring, the framers and the
// drain of this component.
#ifndef DIAGBUF_INTERNAL_H
#define DIAGBUF_INTERNAL_H

#include <stdint.h>

#include "diagbuf.h"
#include "vekt.h"

static_assert(sizeof(diagbuf_header_type) == 4);

namespace diagbuf {

constexpr uint32_t kPositions = 0x20000u; // two laps: full and empty differ
constexpr uint32_t kOffsetMask = DIAGBUF_SIZE - 1u;
constexpr uint8_t kGuard0 = 0xDE;
constexpr uint8_t kGuard1 = 0xAD;
constexpr uint32_t kHandlerSlots = 5;
constexpr uint8_t kFreeCode = 0xFF;
constexpr uint32_t kChainItems = 4; // an escaped 6176-byte packet spans at most 2 items

// Framer states beyond the caller's 0 (new packet) and 1 (continuation).
constexpr uint8_t kFramePayload = DIAG_FWD_FRAME_PAYLOAD;
constexpr uint8_t kFrameCrcLow = 3;
constexpr uint8_t kFrameCrcHigh = 4;
constexpr uint8_t kFrameFlag = 6;
constexpr uint8_t kFrameOffTrailer = 7;
constexpr uint8_t kFrameRawEnd = 8;

struct handler_slot {
  uint8_t code;
  diagbuf_outbound_pkt_handler_type handler;
};

// One host transmit item of the chain being filled.
struct tx_item {
  void *handle;
  uint8_t *data;
  uint32_t size;
  uint32_t used;
};

struct state {
  uint8_t margin = 150;
  uint8_t hdlc_encode = 1;
  uint8_t hdlc_off = 0;
  uint8_t hdlc_off_request = 0;
  uint8_t off_framer_open = 0; // the HDLC-off framer is inside a packet
  uint8_t chain_continues = 0;
  uint8_t last_pkt_complete = 1;
  uint8_t drop_reset = 0;
  uint8_t *ring = nullptr;
  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t counters[4] = {};
  uint32_t shortages[2] = {};
  uint32_t pending = 0;
  uint32_t threshold = DIAGBUF_TX_THRESHOLD;
  // Drain cursor: the record being sent and its outbound handler.
  uint32_t cur_pos = 0;
  uint32_t cur_size = 0;
  diagbuf_outbound_pkt_handler_type cur_handler = nullptr;
  diag_fwd_frame frame{.start = nullptr,
                       .end = nullptr,
                       .last = 1,
                       .state = DIAG_FWD_FRAME_DONE,
                       .kind = 0,
                       .stream = 0};
  // Framers.
  uint16_t crc = 0xFFFF;
  uint8_t *off_len[2] = {};  // the HDLC-off length bytes, filled at packet end
  uint32_t off_count = 0;    // payload bytes of the open HDLC-off packet
  uint64_t burst_limit = 0;
  uint32_t burst_pause_ms = 0;
  uint64_t burst_sent = 0;
  handler_slot handlers[kHandlerSlots] = {};
  tx_item chain[kChainItems] = {};
  uint32_t chain_len = 0;
  const diagbuf_tx_ops *tx_ops = nullptr;
  vekt_mutex_t lock{};
  bool lock_ready = false;
  bool drain_requested = false; // a commit asked for the drain timer since the last drain
  bool items_short = false; // the last drain stopped for lack of host items
};

extern state g;

inline uint32_t offset_of(uint32_t pos) { return pos & kOffsetMask; }
inline uint32_t used_of(uint32_t head, uint32_t tail) { return (head - tail) & (kPositions - 1u); }
inline diagbuf_header_type *header_at(uint32_t pos) {
  return reinterpret_cast<diagbuf_header_type *>(g.ring + offset_of(pos));
}
inline uint8_t status_of(const diagbuf_header_type *h) { return h->status_tags & 0x0Fu; }
inline uint8_t pad_of(const diagbuf_header_type *h) { return h->pad_stream & 0x07u; }
// Every record, a hole included, covers header, payload, guard and pad.
inline uint32_t record_size(const diagbuf_header_type *h) { return 4u + h->length + 2u + pad_of(h); }
inline uint32_t alloc_size(uint32_t length) { return (length + 6u + 3u) & ~3u; }

// The header of a payload inside the ring, or null for any other pointer.
diagbuf_header_type *header_of(const void *payload);
void count_inc(uint32_t *counter);
// Sends the chain of filled transmit items, in order.
void chain_send();
// The time stamp (time_ts units) of a count of system clock ticks since boot.
uint64_t stamp_of_ticks(uint64_t ticks);

} // namespace diagbuf

#endif
