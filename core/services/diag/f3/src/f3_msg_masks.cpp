// The subsystem-id ranges with their build and run-time masks, the wanted
// check of every send, and the message configuration commands.
#include <array>
#include <cstring>

#include "diagbuf.h"
#include "diagpkt.h"
#include "f3_msg_internal.h"

namespace f3 {

service g;

namespace {

template <uint16_t First, uint16_t Last> struct ids {
  static constexpr uint16_t first = First;
  static constexpr uint16_t last = Last;
  static constexpr uint32_t count = Last - First + 1u;
};

template <typename R> constexpr std::array<uint32_t, R::count> fill(uint32_t mask) {
  std::array<uint32_t, R::count> a{};
  for (auto &m : a) m = mask;
  return a;
}

// The levels each subsystem compiled in: only reported to the tool.
constexpr std::array<uint32_t, 130> row0_build() {
  auto a = fill<ids<0, 129>>(0x1E);
  for (uint16_t id : {0, 5, 18, 21, 33, 114}) a[id] = 0x1F;
  return a;
}

using r0 = ids<0, 129>;
using r1 = ids<500, 506>;
using r2 = ids<1000, 1007>;
using r3 = ids<2000, 2008>;
using r4 = ids<3000, 3014>;
using r5 = ids<4000, 4010>;
using r6 = ids<4500, 4584>;
using r7 = ids<4600, 4616>;
using r8 = ids<5000, 5036>;
using r9 = ids<5500, 5517>;
using r10 = ids<6000, 6081>;
using r11 = ids<6500, 6521>;
using r12 = ids<7000, 7003>;
using r13 = ids<7100, 7111>;
using r14 = ids<7200, 7201>;
using r15 = ids<8000, 8000>;
using r16 = ids<8500, 8531>;
using r17 = ids<9000, 9008>;
using r18 = ids<9400, 9427>;
using r19 = ids<9500, 9521>;
using r20 = ids<10200, 10210>;
using r21 = ids<10251, 10255>;
using r22 = ids<10300, 10300>;
using r23 = ids<10350, 10377>;
using r24 = ids<10400, 10415>;

constexpr auto b0 = row0_build();
constexpr auto b1 = fill<r1>(0x1E);
constexpr auto b2 = fill<r2>(0x1E);
constexpr auto b3 = fill<r3>(0x1F);
constexpr auto b4 = fill<r4>(0x1E);
constexpr auto b5 = fill<r5>(0x1C);
constexpr auto b6 = fill<r6>(0x3F);
constexpr auto b7 = fill<r7>(0x1E);
constexpr auto b8 = fill<r8>(0x1C);
constexpr auto b9 = fill<r9>(0x1E);
constexpr auto b10 = fill<r10>(0x1E);
constexpr auto b11 = fill<r11>(0x1C);
constexpr auto b12 = fill<r12>(0x1F);
constexpr auto b13 = fill<r13>(0x1E);
constexpr auto b14 = fill<r14>(0x1C);
constexpr auto b15 = fill<r15>(0x1E);
constexpr auto b16 = fill<r16>(0x1E);
constexpr auto b17 = fill<r17>(0x1C);
constexpr auto b18 = fill<r18>(0x18);
constexpr auto b19 = fill<r19>(0x1E);
constexpr auto b20 = fill<r20>(0x1F);
constexpr auto b21 = fill<r21>(0x1E);
constexpr auto b22 = fill<r22>(0x1C);
constexpr auto b23 = fill<r23>(0x1E);
constexpr auto b24 = fill<r24>(0x1F);

// Run-time masks: stream 1 in the table rows, stream 2 beside them.
template <typename R> struct rt {
  static inline uint32_t s1[R::count];
  static inline uint32_t s2[R::count];
};

#define F3_ROW(n) {r##n::first, r##n::last, b##n.data(), rt<r##n>::s1}
#define F3_S2(n) rt<r##n>::s2

uint32_t *const g_stream2[F3_MSG_RANGE_COUNT] = {
    F3_S2(0),  F3_S2(1),  F3_S2(2),  F3_S2(3),  F3_S2(4),  F3_S2(5),  F3_S2(6),  F3_S2(7),  F3_S2(8),
    F3_S2(9),  F3_S2(10), F3_S2(11), F3_S2(12), F3_S2(13), F3_S2(14), F3_S2(15), F3_S2(16), F3_S2(17),
    F3_S2(18), F3_S2(19), F3_S2(20), F3_S2(21), F3_S2(22), F3_S2(23), F3_S2(24)};

constexpr uint32_t kLegacyMasks[5] = {0x1F, 0x1E, 0x1C, 0x18, 0x10};

uint32_t *stream_masks(const f3_msg_range &row, uint8_t stream) {
  return stream == 2 ? g_stream2[&row - f3_msg_ranges] : row.rt_masks;
}

void masks_changed() {
  recompute_any_mask();
  // Reporting the new masks to the modem's control channel waits for the
  // diagnostic control channels.
  diag_mask_change_notify(2);
}

// Byte access to little-endian request and response fields.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One row holding all of [first, last], or null.
const f3_msg_range *row_holding(uint16_t first, uint16_t last) {
  const f3_msg_range *row = range_of(first);
  return row && last <= row->last ? row : nullptr;
}

// The five configuration operations after a prefix of hdr request bytes
// (125: code and sub-command; 75/18/97: subsystem header, stream and
// sub-command), which the response repeats.
void *config(const uint8_t *req, uint16_t length, uint32_t hdr, uint8_t stream) {
  const uint8_t sub = req[hdr - 1];
  const uint8_t *body = req + hdr;
  const uint32_t body_len = length - hdr;
  uint8_t code = req[0];
  g.legacy = 0;
  auto bad = [&] { return diagpkt_error_response(DIAG_BAD_PARM_F, req, length); };
  auto alloc = [&](uint32_t len) -> uint8_t * {
    auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(code, hdr + len));
    if (rsp) std::memcpy(rsp, req, hdr);
    return rsp;
  };

  switch (sub) {
  case 1: { // the ranges
    uint8_t *rsp = alloc(6 + 4 * F3_MSG_RANGE_COUNT);
    if (!rsp) return nullptr;
    uint8_t *p = rsp + hdr;
    p[0] = 1, p[1] = 0;
    put32(p + 2, F3_MSG_RANGE_COUNT);
    for (uint32_t i = 0; i < F3_MSG_RANGE_COUNT; ++i) {
      put16(p + 6 + 4 * i, f3_msg_ranges[i].first);
      put16(p + 8 + 4 * i, f3_msg_ranges[i].last);
    }
    return rsp;
  }
  case 2:   // build masks
  case 3: { // run-time masks
    if (body_len < 4) return bad();
    const uint16_t first = get16(body), last = get16(body + 2);
    if (first > last) return bad();
    const f3_msg_range *row = row_holding(first, last);
    const uint32_t n = row ? last - first + 1u : 0u;
    uint8_t *rsp = alloc(6 + 4 * n);
    if (!rsp) return nullptr;
    uint8_t *p = rsp + hdr;
    put16(p, first), put16(p + 2, last);
    p[4] = row ? 1 : 0, p[5] = 0;
    if (row) {
      const uint32_t *masks = sub == 2 ? row->build_masks : stream_masks(*row, stream);
      for (uint32_t i = 0; i < n; ++i) put32(p + 6 + 4 * i, masks[first - row->first + i]);
    }
    return rsp;
  }
  case 4: { // set run-time masks
    if (body_len < 6) return bad();
    const uint16_t first = get16(body), last = get16(body + 2);
    if (first > last) return bad();
    const uint32_t n = last - first + 1u;
    if (body_len < 6 + 4 * n) return bad();
    bool all = true;
    for (uint32_t i = 0; i < n; ++i)
      all &= msg_set_rt_mask(static_cast<uint16_t>(first + i), stream, get32(body + 6 + 4 * i)) != 0;
    masks_changed();
    uint8_t *rsp = alloc(6 + 4 * n);
    if (!rsp) return nullptr;
    std::memcpy(rsp + hdr, body, 6 + 4 * n);
    rsp[hdr + 4] = all ? 1 : 0;
    return rsp;
  }
  case 5: { // set every run-time mask
    if (body_len < 6) return bad();
    const uint32_t mask = get32(body + 2);
    msg_set_all_masks(mask, stream);
    uint8_t *rsp = alloc(6);
    if (!rsp) return nullptr;
    rsp[hdr] = 1, rsp[hdr + 1] = 0;
    put32(rsp + hdr + 2, mask);
    return rsp;
  }
  default:
    return bad();
  }
}

diagpkt_table_entry g_plain_rows[] = {
    {kCodeLegacy, kCodeLegacy, msg_cmd_legacy, 0},
    {125, 125, msg_cmd_config, 0},
};
diagpkt_table_entry g_stream_rows[] = {{97, 97, msg_cmd_stream_config, 0}};
diagpkt_table_desc g_plain_tbl = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 2, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT, g_plain_rows};
diagpkt_table_desc g_stream_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT,
                                   g_stream_rows};

} // namespace

uint32_t *rt_mask(uint16_t ssid, uint8_t stream) {
  const f3_msg_range *row = range_of(ssid);
  return row ? &stream_masks(*row, stream)[ssid - row->first] : nullptr;
}

const f3_msg_range *range_of(uint16_t ssid) {
  uint32_t lo = 0, hi = F3_MSG_RANGE_COUNT;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const f3_msg_range &row = f3_msg_ranges[mid];
    if (ssid < row.first)
      hi = mid;
    else if (ssid > row.last)
      lo = mid + 1;
    else
      return &row;
  }
  return nullptr;
}

void recompute_any_mask() {
  uint8_t any = 0;
  for (const auto &row : f3_msg_ranges)
    for (uint32_t i = 0; i <= static_cast<uint32_t>(row.last - row.first); ++i) {
      if (row.rt_masks[i]) any |= 1;
      if (stream_masks(row, 2)[i]) any |= 2;
    }
  g.any_mask = any;
}

} // namespace f3

using namespace f3;

extern "C" const f3_msg_range f3_msg_ranges[F3_MSG_RANGE_COUNT] = {
    F3_ROW(0),  F3_ROW(1),  F3_ROW(2),  F3_ROW(3),  F3_ROW(4),  F3_ROW(5),  F3_ROW(6),  F3_ROW(7),  F3_ROW(8),
    F3_ROW(9),  F3_ROW(10), F3_ROW(11), F3_ROW(12), F3_ROW(13), F3_ROW(14), F3_ROW(15), F3_ROW(16), F3_ROW(17),
    F3_ROW(18), F3_ROW(19), F3_ROW(20), F3_ROW(21), F3_ROW(22), F3_ROW(23), F3_ROW(24)};

extern "C" uint32_t f3_msg_enabled(const f3_msg_const *rec) {
  const uint32_t *mask = rt_mask(rec->ssid, 1);
  return mask && (rec->level & *mask) ? 1u : 0u;
}

extern "C" void msg_set_all_masks(uint32_t mask, uint8_t stream) {
  for (const auto &row : f3_msg_ranges)
    for (uint32_t i = 0; i <= static_cast<uint32_t>(row.last - row.first); ++i) {
      if (stream == 0 || stream == 1) row.rt_masks[i] = mask;
      if (stream == 0 || stream == 2) stream_masks(row, 2)[i] = mask;
    }
  masks_changed();
}

extern "C" int msg_get_rt_mask(uint16_t ssid, uint8_t stream, uint32_t *mask) {
  const uint32_t *m = stream == 1 || stream == 2 ? rt_mask(ssid, stream) : nullptr;
  if (!m) return 0;
  *mask = *m;
  return 1;
}

extern "C" int msg_set_rt_mask(uint16_t ssid, uint8_t stream, uint32_t mask) {
  uint32_t *m = stream == 1 || stream == 2 ? rt_mask(ssid, stream) : nullptr;
  if (!m) return 0;
  *m = mask;
  return 1;
}

extern "C" uint32_t msg_drop_count(void) { return g.drops; }
extern "C" uint32_t msg_total_count(void) { return g.total; }

extern "C" void *msg_cmd_config(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 2) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  return config(req, length, 2, 1);
}

extern "C" void *msg_cmd_stream_config(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 6 || (req[4] != 1 && req[4] != 2))
    return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  return config(req, length, 6, req[4]);
}

extern "C" void *msg_cmd_legacy(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 3 || get16(req + 1) > 4) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  msg_set_all_masks(kLegacyMasks[get16(req + 1)], 0);
  g.legacy = 1;
  auto rsp = static_cast<legacy_pkt *>(diagpkt_response_alloc(kCodeLegacy, sizeof(legacy_pkt)));
  if (!rsp) return nullptr;
  std::memset(rsp, 0, sizeof *rsp);
  rsp->code = kCodeLegacy;
  rsp->drop_count = g.drops;
  rsp->total = g.total;
  return rsp;
}

extern "C" void msg_init(void) {
  register_expanders();
  if (!g.initialised) {
    diagpkt_table_register(&g_plain_tbl);
    diagpkt_table_register(&g_stream_tbl);
  }
  // The working copy of the ranges for the modem's own ranges comes with
  // the control channel.
  g.initialised = 1;
}
