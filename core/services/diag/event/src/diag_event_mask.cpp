// Event masks: the reporting mask every report checks, the preset record
// behind it, and the mask commands of the host tool.
#include <algorithm>
#include <cstring>

#include "diag.h"
#include "diagcomm_port.h"
#include "diagcomm_remote.h"
#include "diagpkt.h"
#include "diag_event_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"

namespace event {

service g;

namespace {

constexpr uint8_t kCmdReportControl = 0x60;
constexpr uint8_t kCmdMaskGet = 0x81;
constexpr uint8_t kCmdMaskSet = 0x82;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

void *bad(const void *req, uint16_t length) { return diagpkt_error_response(DIAG_BAD_PARM_F, req, length); }

// Copies the first bits of src into dst; in a last partial byte the bits
// not given keep their value.
void copy_bits(uint8_t *dst, const uint8_t *src, uint32_t bits) {
  std::memcpy(dst, src, bits / 8);
  if (const uint32_t rest = bits % 8) {
    const auto keep = static_cast<uint8_t>(0xFFu << rest);
    dst[bits / 8] = static_cast<uint8_t>((dst[bits / 8] & keep) | (src[bits / 8] & ~keep));
  }
}

// Stream 1 or 2, preset 1: n bits given in `bytes` bytes.
void set_from_bits(uint16_t n, const uint8_t *mask, uint32_t bytes) {
  const uint32_t used = std::min<uint32_t>(n, 8 * bytes);
  preset &p = g.presets[0];
  osal_enter_crit_sect(&g.preset_lock);
  copy_bits(g.mask, mask, std::min<uint32_t>(used, kMaskBits));
  const uint32_t preset_bits = std::min<uint32_t>(used, kPresetBits);
  copy_bits(p.mask, mask, preset_bits);
  p.bits = static_cast<uint16_t>(std::max<uint32_t>(p.bits, preset_bits));
  p.length = std::max<uint32_t>(p.length, (preset_bits + 7) / 8);
  p.status = EVENT_PRESET_FROM_MASK;
  osal_exit_crit_sect(&g.preset_lock);
  masks_changed();
}

void set_all(bool on) {
  osal_enter_crit_sect(&g.preset_lock);
  std::memset(g.mask, on ? 0xFF : 0, sizeof g.mask);
  std::memset(g.presets[0].mask, on ? 0xFF : 0, sizeof g.presets[0].mask);
  g.presets[0].status = on ? EVENT_PRESET_ALL_ON : EVENT_PRESET_ALL_OFF;
  osal_exit_crit_sect(&g.preset_lock);
  masks_changed();
}

diagpkt_table_entry g_plain_rows[] = {
    {kCmdReportControl, kCmdReportControl, diag_event_cmd_report_control, 0},
    {kCmdMaskGet, kCmdMaskGet, diag_event_cmd_mask_get, 0},
    {kCmdMaskSet, kCmdMaskSet, diag_event_cmd_mask_set, 0},
};
diagpkt_table_entry g_preset_rows[] = {{96, 96, diag_event_cmd_preset_mask, 0}};
diagpkt_table_entry g_read_rows[] = {{519, 519, diag_event_cmd_mask_read, 0}};
diagpkt_table_desc g_plain_tbl = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 3, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT, g_plain_rows};
diagpkt_table_desc g_preset_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_MIRRORED, DIAGPKT_NO_PORT, g_preset_rows};
diagpkt_table_desc g_read_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, g_read_rows};

void signal_timer(timer_type *timer, uint32_t sig) {
  if (timer_def(timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &diag_tcb()->signal, sig) != TIMER_OK)
    ERR_FATAL(sig, 0, 0);
}

} // namespace

void masks_changed() { diag_mask_change_notify(0); }

void register_commands() {
  diagpkt_table_register(&g_plain_tbl);
  diagpkt_table_register(&g_preset_tbl);
  diagpkt_table_register(&g_read_tbl);
}

} // namespace event

using namespace event;

extern "C" bool diag_event_enabled(uint16_t id) {
  return id <= EVENT_LAST_ID && g.current && ((g.current[id / 8] >> (id % 8)) & 1u);
}

extern "C" void diag_event_set_all(uint8_t on, uint8_t stream) {
  // Streams 1 and 2 share the storage of preset 1.
  if (stream > 2) return;
  set_all(on != 0);
}

extern "C" void diag_event_clear_masks(void) { set_all(false); }

extern "C" void diag_event_select_preset(void) {
  osal_enter_crit_sect(&g.preset_lock);
  g.current = g.mask; // the reporting mask of the one preset
  const uint8_t status = g.presets[0].status;
  osal_exit_crit_sect(&g.preset_lock);
  diag_event_report_control(status == EVENT_PRESET_ALL_OFF ? 0 : 1, 1);
}

extern "C" void diag_event_set_last_id(uint16_t last_id) { g.last_id = last_id; }

extern "C" void diag_event_init(void) {
  if (!g.ready) {
    if (osal_init_crit_sect(&g.alloc_lock) != OSAL_SUCCESS || osal_init_crit_sect(&g.qlen_lock) != OSAL_SUCCESS ||
        osal_init_crit_sect(&g.report_lock) != OSAL_SUCCESS || osal_init_crit_sect(&g.preset_lock) != OSAL_SUCCESS)
      ERR_FATAL(0, 0, 0);
    queue_init(&g.q);
    signal_timer(&g.report_timer, EVENT_DRAIN_SIG);
    signal_timer(&g.stale_timer, EVENT_STALE_SIG);
    register_commands();
    g.ready = true;
  }
  std::memset(g.mask, 0xFF, sizeof g.mask);
  preset &p = g.presets[0];
  std::memset(p.mask, 0xFF, sizeof p.mask);
  p.status = EVENT_PRESET_ALL_ON;
  p.bits = kMaskBits;
  p.length = EVENT_MASK_BYTES;
  g.current = g.mask;
  g.config = 1;
}

extern "C" void *diag_event_cmd_report_control(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 2) return bad(request, length);
  const uint8_t on = req[1] ? 1 : 0;
  diag_event_report_control(on, 1);
  diag_event_set_all(on, 1);
  diag_update_remote_masks(DIAG_REMOTE_MASK_EVENT, 1, 1, true);
  if (!diagcomm_status()) return nullptr;
  auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(kCmdReportControl, 3));
  if (rsp) put16(rsp + 1, 0);
  return rsp;
}

extern "C" void *diag_event_cmd_mask_get(void *request, uint16_t length) {
  if (!request || length < 1) return bad(request, length);
  // A remote last id beyond this build's mask is answered with the bits
  // the mask holds.
  const uint32_t bits = std::min<uint32_t>(g.last_id + 1u, EVENT_MASK_BYTES * 8u);
  const uint32_t bytes = std::min<uint32_t>(g.last_id / 8u + 1u, EVENT_MASK_BYTES);
  auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(kCmdMaskGet, 6 + bytes));
  if (!rsp) return nullptr;
  rsp[1] = 0;
  put16(rsp + 2, 0);
  put16(rsp + 4, static_cast<uint16_t>(bits));
  std::memcpy(rsp + 6, g.mask, bytes);
  return rsp;
}

extern "C" void *diag_event_cmd_mask_set(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length < 6) return bad(request, length);
  set_from_bits(get16(req + 4), req + 6, length - 6u);
  diag_update_remote_masks(DIAG_REMOTE_MASK_EVENT, 1, 1, true);
  if (!diagcomm_status()) return nullptr;
  const preset &p = g.presets[0];
  auto rsp = static_cast<uint8_t *>(diagpkt_response_alloc(kCmdMaskSet, 6 + p.length));
  if (!rsp) return nullptr;
  rsp[1] = 0;
  put16(rsp + 2, 0);
  put16(rsp + 4, p.bits);
  std::memcpy(rsp + 6, p.mask, p.length);
  return rsp;
}

extern "C" void *diag_event_cmd_preset_mask(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  // {header, stream, operation, preset, value | 16-bit bits and mask}
  if (!req || length < 8) return bad(request, length);
  const uint8_t stream = req[4], op = req[5], preset_id = req[6];
  if ((stream != 1 && stream != 2) || preset_id > 1 || op < 1 || op > 3 || (preset_id == 0 && op != 3))
    return bad(request, length);
  const preset &p = g.presets[0];
  if (op == 3) {
    diag_event_set_all(req[7], stream);
    if (preset_id == 1) diag_update_remote_masks(DIAG_REMOTE_MASK_EVENT, 1, 1, true);
    if (!diagcomm_status()) return nullptr;
    auto rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, 96, 9));
    if (!rsp) return nullptr;
    std::memcpy(rsp + 4, req + 4, 4);
    rsp[8] = 0;
    return rsp;
  }
  if (op == 2) {
    if (length < 9) return bad(request, length);
    set_from_bits(get16(req + 7), req + 9, length - 9u);
    diag_update_remote_masks(DIAG_REMOTE_MASK_EVENT, 1, 1, true);
    if (!diagcomm_status()) return nullptr;
  }
  auto rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, 96, 10 + p.length));
  if (!rsp) return nullptr;
  rsp[4] = stream, rsp[5] = op, rsp[6] = preset_id, rsp[7] = 0;
  put16(rsp + 8, p.bits);
  std::memcpy(rsp + 10, p.mask, p.length);
  return rsp;
}

extern "C" void *diag_event_cmd_mask_read(void *request, uint16_t length) {
  auto req = static_cast<const uint8_t *>(request);
  if (!req || length != 5 || req[4] != 1) return bad(request, length);
  auto rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, 519, 8 + EVENT_MASK_BYTES));
  if (!rsp) return nullptr;
  rsp[4] = 1, rsp[5] = 0;
  put16(rsp + 6, kMaskBits);
  std::memcpy(rsp + 8, g.mask, EVENT_MASK_BYTES);
  return rsp;
}

extern "C" void diag_event_mask_to_remote(uint8_t port_type, uint8_t port, uint8_t stream, uint8_t preset_id,
                                          bool send_now) {
  if (stream != 1 || preset_id != 1) ERR_FATAL(stream, preset_id, 0);
  if (port_type != DIAGCOMM_PORT_SMD || port != 0 || !diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL) ||
      !diagcomm_ctrl_mask_pending(DIAG_CTRL_MASK_EVENT, stream, preset_id))
    return;
  diagcomm_ctrl_mask_clear(DIAG_CTRL_MASK_EVENT, stream, preset_id);
  const bool with_preset = diagcomm_feature_both(DIAG_FEATURE_PRESETS);
  const uint32_t type = with_preset ? DIAG_CTRL_MSG_EVENT_MASK_PRESET : DIAG_CTRL_MSG_EVENT_MASK;
  // The mask is taken under its lock into a copy: the send may wait for
  // the control channel's own lock.
  uint8_t head[16];
  uint8_t mask[EVENT_MASK_BYTES];
  osal_enter_crit_sect(&g.preset_lock);
  const uint8_t status = g.presets[0].status;
  const uint32_t mask_len = status == EVENT_PRESET_FROM_MASK ? EVENT_MASK_BYTES : 0;
  std::memcpy(mask, g.mask, mask_len);
  osal_exit_crit_sect(&g.preset_lock);
  uint32_t at = 8;
  head[at++] = stream;
  if (with_preset) head[at++] = preset_id;
  head[at++] = status;
  head[at++] = diag_event_report_config();
  std::memcpy(head + at, &mask_len, 4);
  at += 4;
  const uint32_t body = at - 8 + mask_len;
  std::memcpy(head, &type, 4);
  std::memcpy(head + 4, &body, 4);
  if (diagcomm_ctrl_send_mult_pkt(head, at, mask_len ? mask : nullptr, mask_len, send_now, nullptr) == 0)
    diagcomm_ctrl_mask_set(DIAG_CTRL_MASK_EVENT, stream, preset_id);
}

extern "C" void diag_event_mask_from_remote(uint32_t type, const uint8_t *body, uint32_t length) {
  if (!body) return;
  if (type == DIAG_CTRL_MSG_LAST_EVENT_ID) {
    uint32_t version;
    uint16_t last;
    if (length < 6 || (std::memcpy(&version, body, 4), version != 1)) {
      F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: last event id message of %d bytes ignored", length);
      return;
    }
    std::memcpy(&last, body + 4, 2);
    g.last_id = last;
    return;
  }
  const uint32_t head = type == DIAG_CTRL_MSG_EVENT_MASK ? 7u : 8u;
  if (type != DIAG_CTRL_MSG_EVENT_MASK && type != DIAG_CTRL_MSG_EVENT_MASK_PRESET) return;
  uint32_t mask_len = 0;
  if (length >= head) std::memcpy(&mask_len, body + head - 4, 4);
  if (length < head || mask_len != length - head || body[0] != 1 ||
      (type == DIAG_CTRL_MSG_EVENT_MASK_PRESET && body[1] != 1)) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: event mask message of %d bytes ignored", length);
    return;
  }
  const uint8_t status = body[head - 6];
  const uint8_t *mask = body + head;
  preset &p = g.presets[0];
  osal_enter_crit_sect(&g.preset_lock);
  switch (status) {
  case EVENT_PRESET_ALL_OFF:
  case EVENT_PRESET_ALL_ON:
    std::memset(g.mask, status == EVENT_PRESET_ALL_ON ? 0xFF : 0, sizeof g.mask);
    std::memset(p.mask, status == EVENT_PRESET_ALL_ON ? 0xFF : 0, sizeof p.mask);
    p.status = status;
    break;
  case EVENT_PRESET_FROM_MASK: {
    const uint32_t n = std::min<uint32_t>(mask_len, EVENT_MASK_BYTES);
    std::memcpy(g.mask, mask, n);
    std::memcpy(p.mask, mask, n);
    p.status = status;
    break;
  }
  default:
    break;
  }
  const uint8_t now = p.status;
  osal_exit_crit_sect(&g.preset_lock);
  diag_event_report_control(now == EVENT_PRESET_ALL_ON || now == EVENT_PRESET_FROM_MASK ? 1 : 0, 1);
  masks_changed();
}
