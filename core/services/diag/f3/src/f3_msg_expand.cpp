// The drain's expanders: compact records become extended, hashed or legacy
// message packets, sent in segments straight from the ring and the
// read-only records, so that no text is copied on the send path.
#include <algorithm>
#include <cstring>

#include "diagbuf.h"
#include "f3_msg.h"
#include "f3_msg_internal.h"

namespace f3 {

namespace {

constexpr uint32_t kMaxSegments = 8;

struct segment {
  const uint8_t *p;
  uint32_t n;
};

// The expansion in progress: the drain may stop it at any segment when the
// host items run out and resumes it with the same record.
struct expansion {
  const uint8_t *record = nullptr;
  segment segs[kMaxSegments];
  uint32_t count = 0;
  uint32_t next = 0;
  diag_fwd_frame piece{};
  // The packet's fixed part in one piece: the header with the packet code,
  // the line, ssid and level (and the hash), and the arguments when they are
  // few, so that the framer is entered once for all of them.
  uint8_t head[sizeof(msg_hdr) + 12 + 4 * kMaxTraceArgs] = {};
  uint32_t head_len = 0;
  legacy_pkt legacy{};
  // A short packet gathered into one piece, so that the framer is entered
  // once for the whole of it.
  uint8_t whole[kWholeMax] = {};
};

expansion g_exp;
const uint8_t kNul = 0;

void add(const void *p, uint32_t n) {
  if (n && g_exp.count < kMaxSegments) g_exp.segs[g_exp.count++] = {static_cast<const uint8_t *>(p), n};
}

void add_text(const char *text, size_t n) {
  add(text, static_cast<uint32_t>(std::min<size_t>(n, kMaxText)));
  add(&kNul, 1);
}

void head_put(const void *p, uint32_t n) {
  std::memcpy(g_exp.head + g_exp.head_len, p, n);
  g_exp.head_len += n;
}

// The fixed part with the arguments behind it, in one piece when they fit.
void add_head_and_args(const uint8_t *args, uint32_t nargs) {
  if (nargs <= kMaxTraceArgs) {
    head_put(args, 4u * nargs);
    add(g_exp.head, g_exp.head_len);
  } else {
    add(g_exp.head, g_exp.head_len);
    add(args, 4u * nargs);
  }
}

uint8_t level_index(uint32_t level) {
  for (uint8_t i = 0; i < 5; ++i)
    if (level & (1u << i)) return i;
  return 0;
}

void plan_legacy(const msg_hdr *hdr, const f3_msg_const *desc, const char *file, size_t file_len,
                 const char *format, size_t format_len, const uint8_t *args) {
  legacy_pkt &l = g_exp.legacy;
  std::memset(&l, 0, sizeof l);
  l.code = kCodeLegacy;
  l.quantity = 1;
  l.drop_count = g.drops;
  l.total = g.total;
  l.level = level_index(desc->level);
  std::memcpy(l.file, file, std::min(file_len, sizeof l.file - 1));
  l.line = desc->line;
  std::memcpy(l.format, format, std::min(format_len, sizeof l.format - 1));
  std::memcpy(l.args, args, 4u * std::min<uint32_t>(hdr->nargs, 3));
  l.ts_lo = hdr->ts_lo;
  l.ts_hi = hdr->ts_hi;
  add(&l, sizeof l);
}

// An extended message (0x79) from a record's header and arguments.
void plan_ext_msg(const msg_hdr *hdr, const f3_msg_const *desc, const char *file, size_t file_len,
                  const char *format, size_t format_len, const uint8_t *args) {
  if (g.legacy) {
    plan_legacy(hdr, desc, file, file_len, format, format_len, args);
    return;
  }
  // The code goes over the header once copied: patched in a copy that is
  // then read whole, the read would wait for the byte store to retire.
  head_put(hdr, sizeof *hdr);
  g_exp.head[g_exp.head_len - sizeof *hdr] = kCodeExtMsg;
  head_put(desc, 8); // line, ssid, level
  add_head_and_args(args, hdr->nargs);
  // The format's own terminator goes with it when the text ends there.
  if (format_len < kMaxText && format[format_len] == '\0')
    add(format, static_cast<uint32_t>(format_len + 1));
  else
    add_text(format, format_len);
  add_text(file, file_len);
}

// A compact record (0x92): plain records carry "file:format".
bool plan_compact(const uint8_t *p, uint32_t length) {
  if (length < sizeof(compact_rec)) return false;
  compact_rec r;
  std::memcpy(&r, p, sizeof r);
  if (length < sizeof r + 4u * r.hdr.nargs) return false;
  auto desc = reinterpret_cast<const f3_msg_const *>(static_cast<uintptr_t>(r.desc));
  const uint8_t *args = p + sizeof r;
  if (r.hashed) {
    head_put(p, sizeof(msg_hdr));
    head_put(desc, 8);
    head_put(&desc->text, 4);
    add_head_and_args(args, r.hdr.nargs);
    return true;
  }
  const char *text = desc->text.str;
  const char *colon = text ? std::strchr(text, ':') : nullptr;
  if (!colon) return false; // nothing to expand the message with
  const char *format = colon + 1;
  plan_ext_msg(&r.hdr, desc, text, static_cast<size_t>(colon - text), format, strnlen(format, kMaxText), args);
  return true;
}

// A compact extended record (0x7E) of a full-form call site.
bool plan_ext_record(const uint8_t *p, uint32_t length) {
  if (length < sizeof(ext_rec)) return false;
  ext_rec r;
  std::memcpy(&r, p, sizeof r);
  if (length < sizeof r + 4u * r.hdr.nargs) return false;
  auto full = reinterpret_cast<const f3_msg_const_full *>(static_cast<uintptr_t>(r.desc));
  const char *format = full->desc.text.str ? full->desc.text.str : "";
  const char *file = full->file ? full->file : "";
  plan_ext_msg(&r.hdr, &full->desc, file, strnlen(file, kMaxText), format, strnlen(format, kMaxText), p + sizeof r);
  return true;
}

bool plan(const diag_fwd_frame *frame) {
  const uint8_t *p = frame->start;
  const uint32_t length = static_cast<uint32_t>(frame->end - frame->start) + 1u;
  // Records meant only for other streams never reach the host.
  if (!(frame->stream & 1u)) return false;
  switch (p[0]) {
  case kCodeHashed:
    return plan_compact(p, length);
  case kCodeExtRecord:
    return plan_ext_record(p, length);
  case kCodeIdPrefix:
    if (length <= sizeof(id_prefix)) return false;
    if (p[sizeof(id_prefix)] == kCodeExtRecord) {
      // The prefix and the expansion leave as one packet.
      add(p, sizeof(id_prefix));
      return plan_ext_record(p + sizeof(id_prefix), length - sizeof(id_prefix));
    }
    add(p, length);
    return true;
  default:
    add(p, length);
    return true;
  }
}

// The planned segments as one, when they fit.
void gather() {
  if (g_exp.count < 2) return;
  uint32_t total = 0;
  for (uint32_t i = 0; i < g_exp.count; ++i) total += g_exp.segs[i].n;
  if (total > kWholeMax) return;
  uint8_t *w = g_exp.whole;
  for (uint32_t i = 0; i < g_exp.count; ++i) {
    std::memcpy(w, g_exp.segs[i].p, g_exp.segs[i].n);
    w += g_exp.segs[i].n;
  }
  g_exp.segs[0] = {g_exp.whole, total};
  g_exp.count = 1;
}

void expand(diag_fwd_frame *frame) {
  if (g_exp.record != frame->start) {
    // A new record before the last one's packet was out: that one is
    // skipped, and says so.
    if (g_exp.record)
      F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "f3: expansion of record %x cut off", (uintptr_t)g_exp.record);
    g_exp.record = frame->start;
    g_exp.count = 0;
    g_exp.head_len = 0;
    if (!plan(frame)) g_exp.count = 0;
    gather();
    g_exp.next = 0;
    g_exp.piece.state = DIAG_FWD_FRAME_DONE;
  }
  while (g_exp.next < g_exp.count || g_exp.piece.state != DIAG_FWD_FRAME_DONE) {
    if (g_exp.piece.state == DIAG_FWD_FRAME_DONE) {
      const segment &s = g_exp.segs[g_exp.next];
      g_exp.piece.start = const_cast<uint8_t *>(s.p);
      g_exp.piece.end = const_cast<uint8_t *>(s.p) + s.n - 1;
      g_exp.piece.last = g_exp.next + 1 == g_exp.count ? 1 : 0;
      g_exp.piece.state = g_exp.next == 0 ? DIAG_FWD_FRAME_NEW : DIAG_FWD_FRAME_CONTINUE;
      g_exp.piece.kind = 0;
      g_exp.piece.stream = frame->stream;
      ++g_exp.next;
    }
    diagbuf_send_pkt(&g_exp.piece, DIAGBUF_SEND_FRAME);
    if (g_exp.piece.state != DIAG_FWD_FRAME_DONE) return; // resumed on the next drain
  }
  g_exp.record = nullptr;
  frame->state = DIAG_FWD_FRAME_DONE;
}

} // namespace

void register_expanders() {
  for (uint8_t code : {kCodeExtRecord, kCodeHashed, kCodeExtMsg, kCodeIdPrefix})
    diagbuf_register_outbound_pkt_handler(code, expand);
}

} // namespace f3
