// The two framers: HDLC (escaping and CRC-16/X-25) and the unframed
// encoding used once the host switched HDLC off, written into a chain of
// host transmit items that leaves as one stream.
#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "diag.h"
#include "diag_compress.h"
#include "diagbuf_internal.h"
#include "err.h"

namespace diagbuf {

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEsc = 0x7D;
constexpr uint8_t kEscMask = 0x20;
constexpr uint8_t kOffVersion = 0x01;
// The response to subsystem 18 command 536 that turns HDLC off.
constexpr uint8_t kHdlcOffRsp[6] = {75, 18, 0x18, 0x02, 1, 0};

// Bytes of the packet being framed: its first six and its count, to spot
// the HDLC-off response when it ends.
uint8_t g_sig[6];
uint32_t g_pkt_len;

bool host_ready() {
  return g.tx_ops && g.tx_ops->host_open() && (diag_activity_get() & DIAG_ACTIVITY_HOST);
}

tx_item *current() { return g.chain_len ? &g.chain[g.chain_len - 1] : nullptr; }

// Room for n bytes in the current item, chaining a new one when it lacks
// it; false when the port has no item left.
bool reserve(uint32_t n) {
  tx_item *item = current();
  if (item && item->size - item->used >= n) return true;
  if (g.chain_len == kChainItems) {
    // An unframed packet's length bytes are still open in the chain; no
    // packet spans this many items, so this is a broken bound.
    if (g.off_framer_open) ERR_FATAL(g.chain_len, g.off_count, 0);
    chain_send();
  }
  tx_item next{};
  next.handle = g.tx_ops->tx_alloc(&next.data, &next.size);
  if (!next.handle) return false;
  if (next.size < n) ERR_FATAL(next.size, n, 0);
  g.chain[g.chain_len++] = next;
  return true;
}

void put(uint8_t byte) {
  tx_item *item = current();
  item->data[item->used++] = byte;
}

// One byte under HDLC escaping into room already reserved.
void put_escaped(uint8_t byte) {
  if (byte == kFlag || byte == kEsc) {
    put(kEsc);
    put(byte ^ kEscMask);
  } else {
    put(byte);
  }
}

// One payload byte under the framer in force; false when out of items.
bool put_payload(uint8_t byte) {
  if (g.hdlc_off || !g.hdlc_encode) {
    if (!reserve(1)) return false;
    put(byte);
    return true;
  }
  if (!reserve(byte == kFlag || byte == kEsc ? 2 : 1)) return false;
  put_escaped(byte);
  return true;
}

// CRC-16/X-25 sixteen bytes at a time: table k gives a byte's share of the
// register after k further bytes. The 16-bit register reaches only the
// first two bytes of a block, so only their two lookups wait for the
// previous block; the other fourteen are independent of it.
struct crc_slices {
  uint16_t t[16][256];
  constexpr crc_slices() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0x8408u : crc >> 1;
      t[0][i] = static_cast<uint16_t>(crc);
    }
    for (int k = 1; k < 16; ++k)
      for (uint32_t i = 0; i < 256; ++i)
        t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
  }
};
constexpr crc_slices kCrc;

// The running register (not inverted) over one more byte.
inline uint32_t crc_byte(uint32_t crc, uint8_t byte) { return kCrc.t[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8); }

inline uint32_t load32(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);  // the module is little-endian, as the host is
  return w;
}

// The shares of the four bytes of w after k, k-1, k-2 and k-3 further
// bytes (k >= 3).
inline uint32_t crc_shares(uint32_t w, int k) {
  return kCrc.t[k][w & 0xFFu] ^ kCrc.t[k - 1][(w >> 8) & 0xFFu] ^ kCrc.t[k - 2][(w >> 16) & 0xFFu] ^
         kCrc.t[k - 3][w >> 24];
}

// A block of N (4, 8 or 16) bytes: the register enters its first two only.
template <int N>
inline uint32_t crc_block(uint32_t crc, const uint8_t *p) {
  const uint32_t w0 = load32(p);
  uint32_t rest = kCrc.t[N - 3][(w0 >> 16) & 0xFFu] ^ kCrc.t[N - 4][w0 >> 24];
  if constexpr (N >= 8) rest ^= crc_shares(load32(p + 4), N - 5);
  if constexpr (N >= 16) rest ^= crc_shares(load32(p + 8), N - 9) ^ crc_shares(load32(p + 12), N - 13);
  const uint32_t x = (crc ^ w0) & 0xFFFFu;
  return kCrc.t[N - 1][x & 0xFFu] ^ kCrc.t[N - 2][x >> 8] ^ rest;
}

// The register over n more bytes.
uint32_t crc_run(uint32_t crc, const uint8_t *p, uint32_t n) {
  for (; n >= 16; p += 16, n -= 16) crc = crc_block<16>(crc, p);
  if (n >= 8) {
    crc = crc_block<8>(crc, p);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    crc = crc_block<4>(crc, p);
    p += 4;
    n -= 4;
  }
  // Two or three last bytes in one step as well: the register has left
  // after the first two.
  if (n < 2) return n ? crc_byte(crc, *p) : crc;
  const uint32_t x = (crc ^ (p[0] | static_cast<uint32_t>(p[1]) << 8)) & 0xFFFFu;
  if (n == 2) return kCrc.t[1][x & 0xFFu] ^ kCrc.t[0][x >> 8];
  return kCrc.t[2][x & 0xFFu] ^ kCrc.t[1][x >> 8] ^ kCrc.t[0][p[2]];
}

bool needs_escape(uint8_t byte) { return byte == kFlag || byte == kEsc; }

// How many of the n bytes at src come before the first one to escape (n
// when none does).
uint32_t plain_prefix(const uint8_t *src, uint32_t n) {
  uint32_t i = 0;
#ifdef __SSE2__
  if (n >= 16) {
    const __m128i flag = _mm_set1_epi8(static_cast<char>(kFlag));
    const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
    const auto special = [&](uint32_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, esc))));
    };
    for (; i + 16 <= n; i += 16)
      if (const uint32_t m = special(i)) return i + static_cast<uint32_t>(__builtin_ctz(m));
    if (i == n) return n;
    // The last 16 bytes again, never past the end: only the bytes not yet
    // looked at count.
    if (const uint32_t m = special(n - 16) >> (16 - (n - i))) return i + static_cast<uint32_t>(__builtin_ctz(m));
    return n;
  }
#endif
  for (; i < n; ++i)
    if (needs_escape(src[i])) return i;
  return n;
}

// Copies bytes up to the first one to escape, at most room, folding them
// into the CRC; unframed (no escaping, no check bytes) all of them. The
// count copied.
uint32_t copy_run(uint8_t *dst, const uint8_t *src, uint32_t room, bool escaping, uint16_t *crc_io) {
  const uint32_t n = escaping ? plain_prefix(src, room) : room;
  std::memcpy(dst, src, n);
  if (escaping) *crc_io = static_cast<uint16_t>(crc_run(*crc_io, src, n));
  return n;
}

// The payload bytes that follow start up to the next one to escape, copied
// as one run into what the current item has room for. False when the port
// has no item left; start then stays at the first byte not taken.
bool put_run(diag_fwd_frame *frame) {
  const bool escaping = !(g.hdlc_off || !g.hdlc_encode);
  if (escaping && needs_escape(*frame->start)) {
    const uint8_t byte = *frame->start;
    if (!put_payload(byte)) return false;
    g.crc = static_cast<uint16_t>(crc_byte(g.crc, byte));
    if (g_pkt_len < sizeof g_sig) g_sig[g_pkt_len] = byte;
    ++g_pkt_len;
    ++g.off_count;
    ++frame->start;
    return true;
  }
  if (!reserve(1)) return false;
  tx_item *item = current();
  const uint32_t left = static_cast<uint32_t>(frame->end - frame->start) + 1u;
  const uint32_t room = std::min(item->size - item->used, left);
  const uint8_t *run = frame->start;
  const uint32_t n = copy_run(item->data + item->used, run, room, escaping, &g.crc);
  item->used += n;
  for (uint32_t i = 0; i < n && g_pkt_len + i < sizeof g_sig; ++i) g_sig[g_pkt_len + i] = run[i];
  g_pkt_len += n;
  g.off_count += n;
  frame->start += n;
  return true;
}

void packet_start(diag_fwd_frame *frame) {
  const uint32_t remaining = frame->start <= frame->end ? static_cast<uint32_t>(frame->end - frame->start) + 1u : 0u;
  // A packet that would not fit behind what the item holds starts a fresh
  // item, so that short packets are not split across items.
  tx_item *item = current();
  const uint32_t margin = frame->last ? std::min<uint32_t>(g.margin, remaining + 3u) : g.margin;
  if (item && g.last_pkt_complete && item->used + remaining + margin >= DIAGBUF_TX_ITEM_SIZE) chain_send();
  g.crc = 0xFFFF;
  g_pkt_len = 0;
}

void packet_done() {
  g.last_pkt_complete = 1;
  if (g.hdlc_off_request && !g.hdlc_off && g_pkt_len == sizeof kHdlcOffRsp &&
      std::memcmp(g_sig, kHdlcOffRsp, sizeof kHdlcOffRsp) == 0)
    g.hdlc_off = 1; // everything after this flag goes out unframed
}

} // namespace

void chain_send() {
  for (uint32_t i = 0; i < g.chain_len; ++i) {
    tx_item &item = g.chain[i];
    g.tx_ops->tx_send(item.handle, item.used);
    g.burst_sent += item.used;
  }
  g.chain_len = 0;
  if (g.burst_limit && g.burst_sent >= g.burst_limit) {
    g.burst_sent = 0;
    diag_pause(g.burst_pause_ms);
  }
}

} // namespace diagbuf

using namespace diagbuf;

extern "C" void diagbuf_send_pkt(diag_fwd_frame *frame, uint32_t flags) {
  if (!(flags & DIAGBUF_SEND_FRAME)) return;
  // The buffering modes compress the stream; responses still go at once.
  if (frame && frame->kind == 0 && diag_buffering_active()) {
    diag_compress_take(frame);
    return;
  }
  if (!host_ready()) {
    if (g.chain_len) chain_send();
    if (frame) frame->state = DIAG_FWD_FRAME_DONE;
    g.off_framer_open = 0;
    g.last_pkt_complete = 1;
    return;
  }
  if (!frame) {
    // The unframed length bytes are filled in only when the packet ends.
    if (g.chain_len && !g.off_framer_open) chain_send();
    return;
  }

  for (;;) {
    switch (frame->state) {
    case DIAG_FWD_FRAME_NEW:
      packet_start(frame);
      if (g.hdlc_off) {
        if (!reserve(4)) return;
        put(kFlag);
        put(kOffVersion);
        g.off_len[0] = &current()->data[current()->used];
        put(0);
        g.off_len[1] = &current()->data[current()->used];
        put(0);
        g.off_count = 0;
        g.off_framer_open = 1;
      }
      g.last_pkt_complete = 0;
      frame->state = kFramePayload;
      break;
    case DIAG_FWD_FRAME_CONTINUE:
      g.last_pkt_complete = 0;
      frame->state = kFramePayload;
      break;
    case kFramePayload:
      while (frame->start <= frame->end)
        if (!put_run(frame)) return;
      if (!frame->last) {
        frame->state = DIAG_FWD_FRAME_DONE;
        return;
      }
      if (g.hdlc_off)
        frame->state = kFrameOffTrailer;
      else if (g.hdlc_encode)
        frame->state = kFrameCrcLow;
      else
        frame->state = kFrameRawEnd;
      break;
    case kFrameCrcLow:
      if (const tx_item *item = current(); item && item->size - item->used >= 5) {
        // The whole trailer fits: both check bytes, escaped, and the flag.
        put_escaped(static_cast<uint8_t>(~g.crc & 0xFFu));
        put_escaped(static_cast<uint8_t>((~g.crc >> 8) & 0xFFu));
        put(kFlag);
        frame->state = DIAG_FWD_FRAME_DONE;
        packet_done();
        chain_send();
        return;
      }
      if (!put_payload(static_cast<uint8_t>(~g.crc & 0xFFu))) return;
      frame->state = kFrameCrcHigh;
      break;
    case kFrameCrcHigh:
      if (!put_payload(static_cast<uint8_t>((~g.crc >> 8) & 0xFFu))) return;
      frame->state = kFrameFlag;
      break;
    case kFrameFlag:
      if (!reserve(1)) return;
      put(kFlag);
      frame->state = DIAG_FWD_FRAME_DONE;
      packet_done();
      chain_send();  // the last piece is out: so is its item
      return;
    case kFrameOffTrailer:
      if (!reserve(1)) return;
      put(kFlag);
      *g.off_len[0] = static_cast<uint8_t>(g.off_count & 0xFFu);
      *g.off_len[1] = static_cast<uint8_t>(g.off_count >> 8);
      g.off_framer_open = 0;
      frame->state = DIAG_FWD_FRAME_DONE;
      packet_done();
      chain_send();  // the last piece is out: so is its item
      return;
    case kFrameRawEnd: // copied without framing: nothing follows
      frame->state = DIAG_FWD_FRAME_DONE;
      packet_done();
      chain_send();  // the last piece is out: so is its item
      return;
    case DIAG_FWD_FRAME_DONE:
      return;
    default:
      ERR_FATAL(frame->state, 0, 0);
    }
  }
}

extern "C" int diagbuf_host_ready(void) { return host_ready() ? 1 : 0; }

extern "C" int diagbuf_between_packets(void) {
  return g.frame.state == DIAG_FWD_FRAME_DONE && g.last_pkt_complete && !g.off_framer_open ? 1 : 0;
}

extern "C" void diagbuf_send_pending(void) { diagbuf_send_pkt(nullptr, DIAGBUF_SEND_FRAME); }
