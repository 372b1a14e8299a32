// Log records: allocated in the diagnostic buffer behind their 4-byte packet
// header, filled in place by the caller and committed; and the drain's
// outbound handler for log packets.
#include <cstring>

#include "diag.h"
#include "diagbuf.h"
#include "diag_log_internal.h"
#include "f3_msg.h"

namespace dlog {

namespace {

uint8_t *packet_of(const void *record) { return const_cast<uint8_t *>(static_cast<const uint8_t *>(record)) - kPacketHdr; }

void fill(uint8_t *packet, uint16_t code, uint32_t length) {
  packet[0] = DIAG_LOG_CMD_CODE;
  packet[1] = 0;
  packet[2] = static_cast<uint8_t>(length);
  packet[3] = static_cast<uint8_t>(length >> 8);
  auto rec = reinterpret_cast<diag_log_record *>(packet + kPacketHdr);
  rec->len = static_cast<uint16_t>(length);
  rec->code = code;
  diag_log_set_timestamp(rec);
}

bool length_ok(uint32_t length) {
  if (length < DIAG_LOG_MIN_LENGTH) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "Log record length %d too short", length);
    return false;
  }
  if (length + kPacketHdr > DIAGBUF_MAX_PAYLOAD) {
    F3_MSG_2(F3_SSID_DIAG, F3_LVL_HIGH, "Log record length %d over the limit %d", length, DIAGBUF_MAX_PAYLOAD);
    return false;
  }
  return true;
}

// The extended header record in front of a log packet allocated with one.
uint8_t *ext_of(uint8_t *packet) {
  // The pair is one claim: the header record's 8 bytes, guard and pad
  // (12 bytes) and the packet's own 4-byte header lie in between.
  return packet - 16;
}

// Only the packet of a pair carries the tags 2 and 1.
bool has_ext(const uint8_t *packet) {
  const auto h = reinterpret_cast<const diagbuf_header_type *>(packet - sizeof(diagbuf_header_type));
  return ((h->status_tags >> 4) & 3u) == 2 && ((h->status_tags >> 6) & 3u) == 1;
}

void *alloc(uint16_t code, uint32_t length, const uint32_t *id) {
  if (!length_ok(length)) return nullptr;
  const uint8_t streams = diag_log_status(code);
  if (!streams) return nullptr;
  // No record goes over the system trace hardware: the log path there
  // writes to a trace channel that the trace drivers do not offer (they
  // hand out bare stimulus ports), and nothing gives how a log packet is
  // framed on one, so a host could not read it. Every record goes into the
  // buffer.
  uint8_t *packet;
  if (id) {
    void *ext = nullptr;
    packet = static_cast<uint8_t *>(
        diagbuf_alloc_ext(DIAG_LOG_CMD_CODE, length + kPacketHdr, 0, DIAGBUF_KIND_1, &ext));
    if (!packet) return nullptr;
    auto e = static_cast<uint8_t *>(ext);
    // Byte 0 stays the log code so that the drain hands the header to the
    // log handler, which turns it into 0x98 on the way out.
    e[1] = 1;
    e[2] = 1;
    e[3] = 0;
    std::memcpy(e + 4, id, 4);
    diagbuf_set_stream(ext, streams);
  } else {
    packet = static_cast<uint8_t *>(diagbuf_alloc(DIAG_LOG_CMD_CODE, length + kPacketHdr, 0, DIAGBUF_KIND_1, 0, 0));
    if (!packet) return nullptr;
  }
  diagbuf_set_stream(packet, streams);
  fill(packet, code, length);
  return packet + kPacketHdr;
}

// Frames one piece of a log packet (or its extended header).
void send_piece(diag_fwd_frame *frame, uint8_t first, uint8_t last) {
  frame->state = first;
  frame->last = last;
  diagbuf_send_pkt(frame, DIAGBUF_SEND_FRAME);
}

// The outbound handler of code 0x10: called by the drain with the record.
void outbound(diag_fwd_frame *frame) {
  uint8_t *p = frame->start;
  const uint32_t length = static_cast<uint32_t>(frame->end - frame->start) + 1u;
  if (frame->state != DIAG_FWD_FRAME_NEW) { // resuming a piece the host items cut short
    diagbuf_send_pkt(frame, DIAGBUF_SEND_FRAME);
    if (frame->state == DIAG_FWD_FRAME_DONE && frame->last) g.ext_sent = 0;
    return;
  }
  if (g.state == DIAG_LOG_STATE_OFF) {
    frame->state = DIAG_FWD_FRAME_DONE;
    return;
  }
  if (length == kExtHdr) {
    // Sent only with its packet, which follows in the same claim.
    const uint8_t *next = p + 16;
    uint16_t code;
    std::memcpy(&code, next + kPacketHdr + 2, sizeof code);
    if (!(frame->stream & 1u) || !code_on(code)) {
      frame->state = DIAG_FWD_FRAME_DONE;
      return;
    }
    p[0] = kExtCode;
    g.ext_sent = 1;
    send_piece(frame, DIAG_FWD_FRAME_NEW, 0);
    return;
  }
  if (length < kPacketHdr + sizeof(diag_log_record)) {
    frame->state = DIAG_FWD_FRAME_DONE;
    return;
  }
  const void *rec = p + kPacketHdr;
  const uint16_t code = diag_log_get_code(rec);
  // The mask alone decides here: a one-shot record leaves in state 2.
  if (!(frame->stream & 1u) || !code_on(code)) {
    // Dropped; an extended header already on the wire still needs its end.
    if (!g.ext_sent) {
      frame->state = DIAG_FWD_FRAME_DONE;
      return;
    }
  }
  if (rec == g.last_committed) g.last_committed = nullptr;
  if (rec == g.one_shot) {
    g.one_shot = nullptr;
    clear_all_masks();
    g.state = g.state == DIAG_LOG_STATE_ONE_SHOT ? DIAG_LOG_STATE_NORMAL : DIAG_LOG_STATE_OFF;
    mask_changed();
  }
  send_piece(frame, g.ext_sent ? DIAG_FWD_FRAME_CONTINUE : DIAG_FWD_FRAME_NEW, 1);
  if (frame->state == DIAG_FWD_FRAME_DONE) g.ext_sent = 0;
}

} // namespace

} // namespace dlog

using namespace dlog;

extern "C" void *diag_log_record_alloc(uint16_t code, uint32_t length) { return alloc(code, length, nullptr); }

extern "C" void *diag_log_record_alloc_ex(uint16_t code, uint32_t length, uint8_t version, const uint32_t *id) {
  if (version == 0) return alloc(code, length, nullptr);
  if (version != 1 || !id) return nullptr;
  return alloc(code, length, id);
}

extern "C" void diag_log_record_shorten(void *record, uint32_t length) {
  if (!record) return;
  auto rec = static_cast<diag_log_record *>(record);
  if (length >= rec->len || length < sizeof(diag_log_record)) return;
  diagbuf_shorten(packet_of(record), length + kPacketHdr);
  uint8_t *packet = packet_of(record);
  packet[2] = static_cast<uint8_t>(length);
  packet[3] = static_cast<uint8_t>(length >> 8);
  rec->len = static_cast<uint16_t>(length);
}

extern "C" void diag_log_record_commit(void *record) {
  if (!record) return;
  g.last_committed = record;
  // Never on the trace path (see alloc): the buffer sends every record.
  uint8_t *packet = packet_of(record);
  const bool ext = has_ext(packet);
  diagbuf_commit(packet);
  if (ext) diagbuf_commit(ext_of(packet));
}

extern "C" void diag_log_record_free(void *record) {
  if (!record) return;
  uint8_t *packet = packet_of(record);
  const bool ext = has_ext(packet);
  // Shortening to 0 makes holes of the packet and of its extended header.
  diagbuf_shorten(packet, 0);
  diagbuf_commit(packet);
  if (ext) diagbuf_commit(ext_of(packet));
}

extern "C" bool diag_log_submit_ex(const void *record, uint8_t version, const uint32_t *id) {
  if (!record) return false;
  const auto *rec = static_cast<const diag_log_record *>(record);
  if (rec->len < sizeof(diag_log_record) || rec->len + kPacketHdr > DIAGBUF_MAX_PAYLOAD) return false;
  void *copy = diag_log_record_alloc_ex(rec->code, rec->len, version, id);
  if (!copy) return false;
  std::memcpy(copy, record, rec->len);
  diag_log_record_commit(copy);
  return true;
}

extern "C" bool diag_log_submit(const void *record) { return diag_log_submit_ex(record, 0, nullptr); }

extern "C" void diag_log_set_timestamp(void *record) {
  auto rec = static_cast<diag_log_record *>(record);
  const uint64_t ts = diag_time_stamp();
  rec->ts_lo = static_cast<uint32_t>(ts);
  rec->ts_hi = static_cast<uint32_t>(ts >> 32);
}

extern "C" void diag_log_set_code(void *record, uint16_t code) { static_cast<diag_log_record *>(record)->code = code; }

extern "C" uint16_t diag_log_get_code(const void *record) {
  uint16_t code;
  std::memcpy(&code, static_cast<const uint8_t *>(record) + 2, sizeof code);
  return code;
}

extern "C" void diag_log_flush(void) {
  if (g.state == DIAG_LOG_STATE_NORMAL && g.last_committed) {
    g.one_shot = g.last_committed;
    g.state = DIAG_LOG_STATE_ONE_SHOT;
  }
}

extern "C" uint8_t diag_log_state(void) { return g.state; }

namespace dlog {
void register_outbound() { diagbuf_register_outbound_pkt_handler(DIAG_LOG_CMD_CODE, outbound); }
} // namespace dlog
