// Log masks: the local preset the status checks read, the remote masks kept
// for the modem, and the log commands of the host tool.
#include <algorithm>
#include <array>
#include <cstring>

#include "diag.h"
#include "diagpkt.h"
#include "diag_log_internal.h"
#include "diagcomm_port.h"
#include "diagcomm_remote.h"
#include "err.h"
#include "osal.h"

namespace dlog {

// Keeps one on/off bit per log code and lets the host tool read and change those bits. Requests
// 115 and 75/18 code 98 meet in configure(), while the two legacy commands write equipment 1
// directly; these paths end in mask_changed(), which sends the change notice and renews the sleep
// vote. All state is in g: mask is what the status checks read, composite is rebuilt from it after
// an edit, and remote holds separate masks for the modem. diag_log_init() has to run first,
// because it creates the locks and registers the command tables.
service g;

namespace {

// The last item of each equipment id, as the build's log codes need them;
// 14 and 15 have no local masks.
constexpr uint16_t kLastItem[DIAG_LOG_EQUIP_COUNT] = {
    0x000, 3209, 0x07F, 0x02F, 0x4FF, 0x01F, 0x01F, 0x01F, 0x01F, 0x01F, 0x01F, 0x0FF, 0x07F, 0x0FF, 0, 0};

// Running sum of the mask sizes, so the masks of ids 0 to 13 lie back to back in one array. Id 0
// takes 1 byte and id 1 takes 3209 / 8 + 1 = 402, so id 2 starts at byte 403. The extra last entry
// is the total.
constexpr std::array<uint16_t, DIAG_LOG_LOCAL_EQUIP_LAST + 2> offsets() {
  std::array<uint16_t, DIAG_LOG_LOCAL_EQUIP_LAST + 2> o{};
  for (uint32_t e = 0; e <= DIAG_LOG_LOCAL_EQUIP_LAST; ++e) o[e + 1] = static_cast<uint16_t>(o[e] + kLastItem[e] / 8 + 1);
  return o;
}
constexpr auto kOffset = offsets();
// Ties the item table to the array size in the header: raising a last item past a byte boundary
// stops the build until DIAG_LOG_MASK_BYTES follows.
static_assert(kOffset[DIAG_LOG_LOCAL_EQUIP_LAST + 1] == DIAG_LOG_MASK_BYTES);

// Must round as offsets() does, or an equipment's mask would run into the next one. Last item 47
// gives 6 bytes.
uint32_t mask_bytes(uint8_t e) { return kLastItem[e] / 8u + 1u; }

// Low bit first: item 10 is bit 2 of byte 1. There is no range check, so the caller bounds i.
bool get_bit(const uint8_t *mask, uint32_t i) { return (mask[i / 8] >> (i % 8)) & 1u; }
void set_bit(uint8_t *mask, uint32_t i, bool on) {
  if (on)
    mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | 1u << (i % 8));
  else
    mask[i / 8] = static_cast<uint8_t>(mask[i / 8] & ~(1u << (i % 8)));
}

// Goes byte by byte because the packet fields may be unaligned, such as the one at req + 1. The
// cast on the top byte keeps a value of 0x80 or more from being shifted into the sign bit of an
// int.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void rebuild_composite(uint32_t from, uint32_t count) {
  // One preset: the composite is that preset.
  std::memcpy(g.composite + from, g.mask + from, count);
}

// Votes 0 as soon as one local code is on and 1 when the whole mask is empty. The remote masks
// have no part in it.
void cpu_vote() {
  bool any = false;
  for (uint8_t b : g.mask) any |= b != 0;
  diag_sleep_vote(2, any ? 0 : 1);
}

// Items [0, count) of equipment e from a low-bit-first bit string; the
// rest of its items cleared, locally and in the remote mask.
void set_equip(uint8_t e, uint32_t count, const uint8_t *bits) {
  // A count above the equipment's items is cut here. In the loop below, i < local is tested first,
  // so bits is not read past the items supplied.
  const uint32_t local = std::min<uint32_t>(count, kLastItem[e] + 1u);
  uint8_t *m = g.mask + kOffset[e];
  for (uint32_t i = 0; i <= kLastItem[e]; ++i) set_bit(m, i, i < local && get_bit(bits, i));
  rebuild_composite(kOffset[e], mask_bytes(e));
  const uint32_t remote = std::min<uint32_t>(count, DIAG_LOG_REMOTE_ITEMS);
  std::memset(g.remote[e], 0, DIAG_LOG_REMOTE_BYTES);
  // Since the loop runs upward, the last set bit leaves the highest item here. 0 stands both for
  // item 0 alone and for an empty mask.
  g.remote_last[e] = 0;
  for (uint32_t i = 0; i < remote; ++i)
    if (get_bit(bits, i)) {
      set_bit(g.remote[e], i, true);
      g.remote_last[e] = static_cast<uint16_t>(i);
    }
  g.remote_changed[e] = 1;
}

// Writes {equipment, items, mask} of e; the bytes written.
uint32_t put_equip(uint8_t *out, uint8_t e, bool valid_only) {
  put32(out, e);
  put32(out + 4, kLastItem[e] + 1u);
  // Each bit of the mask bytes is written, including the spare ones after the last item, so the
  // reply holds no leftover data. Equipment 1 has 402 bytes or 3216 bits, of which 3210 to 3215
  // are cleared.
  if (valid_only) {
    // Every item up to the last is valid in this build.
    for (uint32_t i = 0; i < mask_bytes(e) * 8; ++i) set_bit(out + 8, i, i <= kLastItem[e]);
  } else {
    std::memcpy(out + 8, g.mask + kOffset[e], mask_bytes(e));
  }
  return 8 + mask_bytes(e);
}

void *bad(const void *req, uint16_t length) { return diagpkt_error_response(DIAG_BAD_PARM_F, req, length); }

// The five configuration operations; body is the request from its
// equipment-id field on, prefix the response bytes before the operation's
// own fields (status included), copied from the request.
void *configure(const uint8_t *req, uint16_t length, uint32_t op, uint32_t body_at, uint32_t prefix,
                uint8_t status_at) {
  // Copies the request's prefix, then zeroes it from status_at on. For command 115 that turns
  // bytes 8 to 11, where the request has its equipment id, into a zero status; an 8-byte request
  // still gets all 12 prefix bytes defined.
  auto reply = [&](uint32_t extra) -> uint8_t * {
    auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(req[0], prefix + extra));
    if (!rsp) return nullptr;
    std::memcpy(rsp, req, std::min<uint32_t>(prefix, length));
    std::memset(rsp + status_at, 0, prefix - status_at);
    return rsp;
  };
  const uint8_t *body = req + body_at;
  // Stays 0 for a request that ends at or before the body, so the subtraction cannot wrap.
  // Operations 0 and 1 need no body and still work then.
  const uint32_t body_len = length > body_at ? length - body_at : 0;
  switch (op) {
  case 0: {
    // The masks are cleared before the reply is allocated, so the change stands even if there is
    // no room for the answer.
    clear_all_masks();
    mask_changed();
    return reply(0);
  }
  case 1: {
    uint8_t *rsp = reply(4 * DIAG_LOG_EQUIP_COUNT);
    if (rsp)
      for (uint32_t e = 0; e < DIAG_LOG_EQUIP_COUNT; ++e) put32(rsp + prefix + 4 * e, kLastItem[e]);
    return rsp;
  }
  case 2:
  case 4: {
    // The id is compared as a full 32-bit value before it is narrowed; 0x100 would otherwise pass
    // as equipment 0.
    if (body_len < 4 || get32(body) > DIAG_LOG_LOCAL_EQUIP_LAST) return bad(req, length);
    const auto e = static_cast<uint8_t>(get32(body));
    uint8_t *rsp = reply(8 + mask_bytes(e));
    // Operation 2 reports which items are valid, operation 4 which are on now. Both replies have
    // the same layout.
    if (rsp) put_equip(rsp + prefix, e, op == 2);
    return rsp;
  }
  case 3: {
    if (body_len < 8 || get32(body) > DIAG_LOG_LOCAL_EQUIP_LAST) return bad(req, length);
    const auto e = static_cast<uint8_t>(get32(body));
    const uint32_t count = get32(body + 4);
    // Capping the count first keeps the addition from overflowing and matches the most set_equip()
    // will read. A count of 10 needs 2 mask bytes, so a body of at least 10 bytes.
    const uint32_t needed = (std::min<uint32_t>(count, DIAG_LOG_REMOTE_ITEMS) + 7u) / 8u;
    if (body_len < 8 + needed) return bad(req, length);
    set_equip(e, count, body + 8);
    mask_changed();
    uint8_t *rsp = reply(8 + mask_bytes(e));
    // Sends back the mask as stored, with the equipment's own item count, which can differ from
    // the count requested.
    if (rsp) put_equip(rsp + prefix, e, false);
    return rsp;
  }
  default:
    return bad(req, length);
  }
}

diagpkt_table_entry g_plain_rows[] = {
    {115, 115, diag_log_cmd_config, 0},
    {120, 120, diag_log_cmd_on_demand, 0},
    {93, 93, diag_log_cmd_legacy_mask, 0},
    {15, 15, diag_log_cmd_legacy_mask32, 0},
};
diagpkt_table_entry g_preset_rows[] = {{98, 98, diag_log_cmd_preset_config, 0}};
diagpkt_table_entry g_query_rows[] = {
    {521, 521, diag_log_cmd_get_equip_mask, 0},
    {523, 523, diag_log_cmd_get_last_items, 0},
};
// The row counts in these descriptors (4, 1 and 2) are written by hand and have to change along
// with the row arrays.
diagpkt_table_desc g_plain_tbl = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 4, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT, g_plain_rows};
diagpkt_table_desc g_preset_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT, g_preset_rows};
diagpkt_table_desc g_query_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, g_query_rows};

} // namespace

// An id without a local mask gives 0, which is also the real offset of equipment 0, so callers
// check the id beforehand.
uint16_t offset_of(uint8_t equipment) { return equipment <= DIAG_LOG_LOCAL_EQUIP_LAST ? kOffset[equipment] : 0; }

// Code 0x1C89 is equipment 1, item 3209, and is the last valid one there; 0x1C8A fails, as does
// any code from 0xE000 up.
bool code_valid(uint16_t code) {
  const uint8_t e = code >> 12;
  return e <= DIAG_LOG_LOCAL_EQUIP_LAST && (code & 0xFFFu) <= kLastItem[e];
}

// code_valid() must come first: it keeps both the offset lookup and the bit index within their
// arrays.
bool code_on(uint16_t code) { return code_valid(code) && get_bit(g.mask + kOffset[code >> 12], code & 0xFFFu); }

void clear_all_masks() {
  std::memset(g.mask, 0, sizeof g.mask);
  std::memset(g.composite, 0, sizeof g.composite);
  std::memset(g.remote, 0, sizeof g.remote);
  std::memset(g.remote_last, 0, sizeof g.remote_last);
  // Marks the mask of every equipment id as changed, since an emptied remote mask is a change too.
  std::memset(g.remote_changed, 1, sizeof g.remote_changed);
}

void mask_changed() {
  diag_mask_change_notify(1);
  cpu_vote();
}

void register_commands() {
  diagpkt_table_register(&g_plain_tbl);
  diagpkt_table_register(&g_preset_tbl);
  diagpkt_table_register(&g_query_tbl);
}

} // namespace dlog

using namespace dlog;

// Both one-shot states give 0 here even when the code's bit is set.
extern "C" uint8_t diag_log_status(uint16_t code) {
  return g.state == DIAG_LOG_STATE_NORMAL && code_on(code) ? 1 : 0;
}

extern "C" void diag_log_config_mask(uint32_t code, bool enable, uint8_t stream, uint8_t preset) {
  // One stream and one preset in this build; stream 0 means every stream.
  if (stream > 1 || preset != 1) return;
  if (code == DIAG_LOG_ALL_CODES) {
    // Goes item by item instead of filling the bytes, so the spare bits after each equipment's
    // last item stay 0.
    for (uint8_t e = 0; e <= DIAG_LOG_LOCAL_EQUIP_LAST; ++e)
      for (uint32_t i = 0; i <= kLastItem[e]; ++i) set_bit(g.mask + kOffset[e], i, enable);
    rebuild_composite(0, DIAG_LOG_MASK_BYTES);
    mask_changed();
    return;
  }
  const auto c = static_cast<uint16_t>(code);
  if (code <= 0xFFFF && code_valid(c)) set_bit(g.mask + kOffset[c >> 12], c & 0xFFFu, enable);
  // The range test uses the full code, as c has lost the upper bits. An item past the end is
  // clamped to the last byte of its equipment, so the copy stays inside that mask: for 0x3050,
  // item 80 becomes 47, byte 5.
  if (code <= 0xFFFF && (c >> 12) <= DIAG_LOG_LOCAL_EQUIP_LAST)
    rebuild_composite(kOffset[c >> 12] + (std::min<uint32_t>(c & 0xFFFu, kLastItem[c >> 12]) / 8), 1);
  // A single code only renews the vote; the change notice is sent for the all-codes case alone.
  cpu_vote();
}

extern "C" void diag_log_config_remote_mask(uint32_t code, bool enable, uint8_t stream, uint8_t preset) {
  if (stream > 1 || preset > 1) ERR_FATAL(stream, preset, code);
  if (code == DIAG_LOG_ALL_CODES) {
    std::memset(g.remote, enable ? 0xFF : 0, sizeof g.remote);
    for (uint32_t e = 0; e < DIAG_LOG_EQUIP_COUNT; ++e) {
      // The 500 bytes hold exactly 4000 items, so with everything on the highest is 3999.
      g.remote_last[e] = enable ? DIAG_LOG_REMOTE_ITEMS - 1 : 0;
      g.remote_changed[e] = 1;
    }
    return;
  }
  const uint32_t e = (code >> 12) & 0xFu, item = code & 0xFFFu;
  // Twelve bits can name items up to 4095, but the remote mask ends at 3999; the rest are ignored.
  if (code > 0xFFFF || item >= DIAG_LOG_REMOTE_ITEMS) return;
  set_bit(g.remote[e], item, enable);
  // Only enabling moves this value. Turning an item off leaves it, so it is an upper bound on the
  // items set through this call.
  if (enable && item > g.remote_last[e]) g.remote_last[e] = static_cast<uint16_t>(item);
  g.remote_changed[e] = 1;
}

// Item 0x123 of equipment 1 becomes 0x1123. Item bits above the twelfth are dropped, while an
// equipment id of 16 or more is a fatal error.
extern "C" uint16_t diag_log_make_code(uint16_t item, uint16_t equipment) {
  if (equipment >= DIAG_LOG_EQUIP_COUNT) ERR_FATAL(equipment, item, 0);
  return static_cast<uint16_t>((equipment & 15u) << 12 | (item & 0xFFFu));
}

extern "C" void diag_log_set_preset(void) {
  // Only preset 1 exists: the mask pointers never move.
  osal_enter_crit_sect(&g.preset_lock);
  rebuild_composite(0, DIAG_LOG_MASK_BYTES);
  osal_exit_crit_sect(&g.preset_lock);
  mask_changed();
}

extern "C" uint16_t diag_log_last_item(uint8_t equipment) {
  return equipment < DIAG_LOG_EQUIP_COUNT ? kLastItem[equipment] : 0;
}

extern "C" void diag_log_set_remote_last_item(uint8_t equipment, uint16_t last_item) {
  if (equipment >= DIAG_LOG_EQUIP_COUNT) ERR_FATAL(equipment, last_item, 0);
  g.modem_last[equipment] = last_item;
}

// Slots fill from the front and are not released one by one, so a code already registered is found
// before the first empty slot and its callback is replaced. Returns false for a null callback or
// when all 64 slots hold other codes.
extern "C" bool diag_log_on_demand_register(uint16_t code, diag_log_on_demand_cb callback) {
  if (!callback) return false;
  bool done = false;
  osal_enter_crit_sect(&g.on_demand_lock);
  for (auto &slot : g.on_demand)
    if (!slot.callback || slot.code == code) {
      slot = {code, callback};
      done = true;
      break;
    }
  osal_exit_crit_sect(&g.on_demand_lock);
  return done;
}

extern "C" void diag_log_init(void) {
  // Locks and command tables are set up on the first call only; a repeated call just resets the
  // masks, the callbacks and the record pointers.
  if (!g.locks_ready) {
    // "MUTEX_LOG_ON_DEMAND" and "MUTEX_LOG_PRESET_MASK_CS"
    if (osal_init_crit_sect(&g.on_demand_lock) != OSAL_SUCCESS || osal_init_crit_sect(&g.preset_lock) != OSAL_SUCCESS)
      ERR_FATAL(0, 0, 0);
    g.locks_ready = 1;
    register_commands();
  }
  clear_all_masks();
  // Undoes the marks clear_all_masks() has just set, so the start-up clearing does not count as a
  // change.
  std::memset(g.remote_changed, 0, sizeof g.remote_changed);
  std::memset(g.on_demand, 0, sizeof g.on_demand);
  g.last_committed = g.one_shot = nullptr;
  g.ext_sent = 0;
  diag_sleep_vote(2, 1);
  register_outbound();
  // No trace channel is opened for the log path over the trace hardware
  // (diag_log_record.cpp says why), so the modem's switch of that path
  // finds none and is only logged.
  g.state = DIAG_LOG_STATE_NORMAL;
}

extern "C" void *diag_log_cmd_config(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 8) return bad(request, length);
  // {115, 3 pad, operation, then equipment, items, mask}; the response
  // repeats code and operation and adds a 32-bit status.
  return configure(req, length, get32(req + 4), 8, 12, 8);
}

extern "C" void *diag_log_cmd_preset_config(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  // {header, stream, operation, preset, reserved, then equipment, items, mask}.
  if (!req || length < 8 || req[6] != 1) return bad(request, length);
  // Here the status is a single byte that takes the place of the reserved byte 7, and the
  // operation's own fields follow at once.
  return configure(req, length, req[5], 8, 8, 7);
}

extern "C" void *diag_log_cmd_legacy_mask(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 3) return bad(request, length);
  const uint32_t n = req[1] | req[2] << 8;
  // The length must match exactly: 10 items take 2 mask bytes, so 5 in all. A count of 0 is a
  // query and has no mask.
  if (length != 3 + (n + 7) / 8) return bad(request, length);
  constexpr uint8_t e = 1;
  if (n == 0) {
    // The item count and the valid items, item 0 in the high bit.
    const uint32_t bytes = mask_bytes(e);
    auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(93, 3 + bytes));
    if (!rsp) return nullptr;
    const uint32_t items = kLastItem[e] + 1u;
    rsp[1] = static_cast<uint8_t>(items), rsp[2] = static_cast<uint8_t>(items >> 8);
    std::memset(rsp + 3, 0, bytes);
    // Of the 402 bytes the last covers only items 3208 and 3209, so it ends up as 0xC0.
    for (uint32_t i = 0; i < items; ++i) rsp[3 + i / 8] = static_cast<uint8_t>(rsp[3 + i / 8] | 0x80u >> (i % 8));
    return rsp;
  }
  uint8_t bits[DIAG_LOG_REMOTE_BYTES] = {};
  const uint32_t count = std::min<uint32_t>(n, kLastItem[e] + 1u);
  // This command sends item 0 in the high bit, so the order is turned round for set_bit(). Item 9
  // is bit 6 of byte 1: 0x40 shifted left by 1 gives 0x80.
  for (uint32_t i = 0; i < count; ++i) set_bit(bits, i, (req[3 + i / 8] << (i % 8)) & 0x80u);
  for (uint32_t i = 0; i <= kLastItem[e]; ++i) set_bit(g.mask + kOffset[e], i, i < count && get_bit(bits, i));
  rebuild_composite(kOffset[e], mask_bytes(e));
  mask_changed();
  return diagpkt_response_alloc(93, 1);
}

extern "C" void *diag_log_cmd_legacy_mask32(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 5) return bad(request, length);
  const uint32_t bits = get32(req + 1);
  constexpr uint8_t e = 1;
  // The 32 bits are low bit first, unlike command 93: a value of 5 turns on items 0 and 2. Items
  // from 32 up are cleared, and testing i < 32 first avoids a shift wider than the word.
  for (uint32_t i = 0; i <= kLastItem[e]; ++i) set_bit(g.mask + kOffset[e], i, i < 32 && ((bits >> i) & 1u));
  rebuild_composite(kOffset[e], mask_bytes(e));
  mask_changed();
  auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(15, 5));
  if (rsp) std::memcpy(rsp, req, 5);
  return rsp;
}

extern "C" void *diag_log_cmd_on_demand(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 3) return bad(request, length);
  const uint16_t code = static_cast<uint16_t>(req[1] | req[2] << 8);
  diag_log_on_demand_cb cb = nullptr;
  osal_enter_crit_sect(&g.on_demand_lock);
  for (const auto &slot : g.on_demand)
    if (slot.callback && slot.code == code) cb = slot.callback;
  osal_exit_crit_sect(&g.on_demand_lock);
  // Called after the lock is released, so a slow callback does not hold up registration. It runs
  // before the feature check below, so its effect remains even if the answer is dropped. Without a
  // callback the status is 1.
  const uint8_t status = cb ? cb(code) : 1;
  auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(120, 4));
  if (!rsp) return nullptr;
  rsp[1] = req[1], rsp[2] = req[2], rsp[3] = status;
  // Log on demand is a feature of the modem's side: the answer goes out
  // only once the modem's feature mask announced it.
  uint8_t remote[2];
  if (diagcomm_feature_mask_remote(remote) && (remote[0] & DIAG_FEATURE_LOG_ON_DEMAND) && diagcomm_status())
    return rsp;
  diagpkt_response_free(rsp);
  return nullptr;
}

extern "C" void *diag_log_cmd_get_equip_mask(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  // {header, 32-bit equipment, preset}
  if (!req || length < 9) return bad(request, length);
  const uint32_t e = get32(req + 4);
  if (e > DIAG_LOG_LOCAL_EQUIP_LAST || req[8] != 1) return bad(request, length);
  const uint32_t bytes = mask_bytes(static_cast<uint8_t>(e));
  // Ten bytes come before the mask: the 4-byte header, the equipment id, the preset and the
  // status. Equipment 3 thus gets 16 bytes.
  auto rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, 521, 10 + bytes));
  if (!rsp) return nullptr;
  put32(rsp + 4, e);
  rsp[8] = req[8];
  rsp[9] = 0;
  std::memcpy(rsp + 10, g.mask + kOffset[e], bytes);
  return rsp;
}

extern "C" void *diag_log_cmd_get_last_items(void *request, uint16_t length) {
  if (!request || length < 4) return bad(request, length);
  auto rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, 523, 5 + 4 * DIAG_LOG_EQUIP_COUNT));
  if (!rsp) return nullptr;
  rsp[4] = 0;
  // The list starts at the odd offset 5, right after the status byte, which put32() can handle.
  // Ids 14 and 15 are listed as 0.
  for (uint32_t e = 0; e < DIAG_LOG_EQUIP_COUNT; ++e) put32(rsp + 5 + 4 * e, kLastItem[e]);
  return rsp;
}
