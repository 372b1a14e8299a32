// The send family: compact records of the record address and arguments on
// the hot path, complete packets for the formatted and extended sends.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagbuf.h"
#include "err_action.h"
#include "f3_trace.h"
#include "f3_msg_internal.h"
#include "f3_msg_diag.h"

namespace f3 {

void stamp(msg_hdr *hdr) {
  const uint64_t ts = diag_time_stamp();
  hdr->ts_lo = static_cast<uint32_t>(ts) & ~0x3FFu;
  hdr->ts_hi = static_cast<uint32_t>(ts >> 32);
}

bool is_hashed(const f3_msg_const *rec) { return (rec->text.hash & 3u) != 0; }

namespace {

uint8_t take_drops() {
  const uint32_t d = g.drops;
  g.drops = 0;
  return static_cast<uint8_t>(d > 255 ? 255 : d);
}

void count_drop() {
  ++g.drops;
  ++g.total;
}

void fill_hdr(msg_hdr *hdr, uint8_t code, uint32_t nargs) {
  hdr->code = code;
  hdr->ts_type = 0;
  hdr->nargs = static_cast<uint8_t>(nargs);
  hdr->drops = take_drops();
  stamp(hdr);
}

uint64_t stamp_of(const msg_hdr *hdr) { return (uint64_t)hdr->ts_hi << 32 | hdr->ts_lo; }

void send_compact(const f3_msg_const *rec, bool force_hash, uint32_t nargs, const uint32_t *args) {
  compact_rec *r = nullptr;  // only compared with null once committed
  uint64_t dbuf_time = 0;
  if (g.initialised && g.any_mask && f3_msg_enabled(rec)) {
    r = static_cast<compact_rec *>(
        diagbuf_alloc(kCodeHashed, sizeof(compact_rec) + 4 * nargs, 0, DIAGBUF_KIND_1, 0, 0));
    if (!r) {
      count_drop();
    } else {
      fill_hdr(&r->hdr, kCodeHashed, nargs);
      r->desc = reinterpret_cast<uintptr_t>(rec);
      r->hashed = force_hash || is_hashed(rec) ? 1 : 0;
      if (nargs) std::memcpy(r + 1, args, 4 * nargs);
      diagbuf_set_stream(r, 1);
      dbuf_time = stamp_of(&r->hdr);
      diagbuf_commit(r);
    }
  }
  // The ring takes messages once the service has initialised, whether or
  // not a tool is connected.
  if (g.initialised)
    f3_trace_write(rec, args, nargs, r, dbuf_time,
                   force_hash || is_hashed(rec) ? F3_TRACE_KIND_HASHED : F3_TRACE_KIND_PLAIN);
}

// Copies at most kMaxText bytes of [text, text + n) and a NUL.
uint32_t put_text(uint8_t *out, const char *text, size_t n) {
  if (n > kMaxText) n = kMaxText;
  std::memcpy(out, text, n);
  out[n] = 0;
  return static_cast<uint32_t>(n + 1);
}

// An extended-message packet (0x79) built whole in the ring, with the
// message-id prefix when given; the drain passes it through.
void send_complete(const f3_msg_const_full *rec, const void *id, uint32_t nargs, const uint32_t *args,
                   const char *format, size_t format_len) {
  const char *file = rec->file ? rec->file : "";
  const size_t file_len = strnlen(file, kMaxText);
  if (format_len > kMaxText) format_len = kMaxText;
  const uint32_t prefix = id ? sizeof(id_prefix) : 0;
  const uint32_t length = prefix + sizeof(msg_hdr) + 8 + 4 * nargs + (format_len + 1) + (file_len + 1);
  auto p = static_cast<uint8_t *>(
      diagbuf_alloc(id ? kCodeIdPrefix : kCodeExtMsg, length, 0, DIAGBUF_KIND_1, 0, 0));
  if (!p) {
    count_drop();
    return;
  }
  uint8_t *w = p;
  if (id) {
    id_prefix pre{kCodeIdPrefix, 1, 1, 0};
    std::memcpy(&pre.id, id, sizeof pre.id);
    std::memcpy(w, &pre, sizeof pre);
    w += sizeof pre;
  }
  msg_hdr hdr;
  fill_hdr(&hdr, kCodeExtMsg, nargs);
  std::memcpy(w, &hdr, sizeof hdr);
  w += sizeof hdr;
  std::memcpy(w, &rec->desc, 8); // line, ssid, level
  w += 8;
  if (nargs) std::memcpy(w, args, 4 * nargs);
  w += 4 * nargs;
  w += put_text(w, format, format_len);
  put_text(w, file, file_len);
  diagbuf_set_stream(p, 1);
  diagbuf_commit(p);
}

void send_ext(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t nargs, const uint32_t *args) {
  if (!rec || !g.initialised || !g.any_mask) return;
  if (id_kind != F3_MSG_ID_32) id = nullptr;
  else if (!id) return;
  if (nargs > kMaxRecordArgs) nargs = kMaxRecordArgs;
  const f3_msg_const *desc = &rec->desc;
  uint8_t streams = f3_msg_enabled(desc) ? 1 : 0;
  const uint32_t *m2 = rt_mask(desc->ssid, 2);
  if (m2 && (desc->level & *m2)) streams |= 2;
  if (!streams) return;
  if ((streams & 1) && g.complete_packet) {
    const char *format = desc->text.str ? desc->text.str : "";
    send_complete(rec, id, nargs, args, format, strnlen(format, kMaxText));
    streams &= ~1u;
  }
  if (!streams) return;
  const uint32_t prefix = id ? sizeof(id_prefix) : 0;
  auto p = static_cast<uint8_t *>(diagbuf_alloc(id ? kCodeIdPrefix : kCodeExtRecord,
                                                prefix + sizeof(ext_rec) + 4 * nargs, 0, DIAGBUF_KIND_1, 0, 0));
  if (!p) {
    count_drop();
    return;
  }
  if (id) {
    id_prefix pre{kCodeIdPrefix, 1, 1, 0};
    std::memcpy(&pre.id, id, sizeof pre.id);
    std::memcpy(p, &pre, sizeof pre);
  }
  auto r = reinterpret_cast<ext_rec *>(p + prefix);
  fill_hdr(&r->hdr, kCodeExtRecord, nargs);
  r->desc = reinterpret_cast<uintptr_t>(desc);
  if (nargs) std::memcpy(r + 1, args, 4 * nargs);
  diagbuf_set_stream(p, streams);
  diagbuf_commit(p);
}

// The message service's side of the sends, as the front hands them over.
void sink_send(const f3_msg_const *rec, uint32_t hashed, uint32_t nargs, const uint32_t *args) {
  send_compact(rec, hashed != 0, nargs, args);
}

void sink_send_var(const f3_msg_const *rec, uint32_t count, va_list ap) {
  if (!g.any_mask || !f3_msg_enabled(rec)) return;
  // The record's argument count is one byte.
  if (count > kMaxRecordArgs) count = kMaxRecordArgs;
  auto r = static_cast<compact_rec *>(
      diagbuf_alloc(kCodeHashed, sizeof(compact_rec) + 4 * count, 0, DIAGBUF_KIND_1, 0, 0));
  if (!r) {
    count_drop();
    return;
  }
  fill_hdr(&r->hdr, kCodeHashed, count);
  r->desc = reinterpret_cast<uintptr_t>(rec);
  r->hashed = is_hashed(rec) ? 1 : 0;
  auto args = reinterpret_cast<uint8_t *>(r + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = va_arg(ap, uint32_t);
    std::memcpy(args + 4 * i, &v, 4);
  }
  diagbuf_set_stream(r, 1);
  diagbuf_commit(r);
}

void sink_send_log(const f3_msg_const_full *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[] = {a1, a2, a3};
  send_compact(&rec->desc, false, 3, a);
  if (rec) err_log_put(rec->desc.line, rec->file);
}

uint32_t sink_wants_sprintf(const f3_msg_const_full *rec) {
  return rec && g.initialised && g.any_mask && f3_msg_enabled(&rec->desc) ? 1 : 0;
}

void sink_send_sprintf(const f3_msg_const_full *rec, va_list ap) {
  if (!sink_wants_sprintf(rec)) return;
  char text[kMaxText + 1];
  const int n = vsnprintf(text, sizeof text, rec->desc.text.str ? rec->desc.text.str : "", ap);
  if (n < 0) return;
  send_complete(rec, nullptr, 0, nullptr, text, strnlen(text, kMaxText));
}

void sink_send_ext_var(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t count, va_list ap) {
  if (count > kMaxRecordArgs) count = kMaxRecordArgs;
  uint32_t a[kMaxRecordArgs];
  for (uint32_t i = 0; i < count; ++i) a[i] = va_arg(ap, uint32_t);
  send_ext(rec, id_kind, id, count, a);
}

} // namespace

} // namespace f3

extern "C" const f3_msg_sink f3_msg_diag_sink = {
    .send = f3::sink_send,
    .send_var = f3::sink_send_var,
    .send_log = f3::sink_send_log,
    .send_sprintf = f3::sink_send_sprintf,
    .send_ext = f3::send_ext,
    .send_ext_var = f3::sink_send_ext_var,
    .wants_sprintf = f3::sink_wants_sprintf,
};
