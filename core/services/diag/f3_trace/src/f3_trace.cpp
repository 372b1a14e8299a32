// The F3 trace RAM ring: writers on any thread or interrupt claim their bytes
// by compare-exchange on the write offset and then copy a packed record
// (magic, control, record address, optional time stamp, arguments at the
// narrowest common width) with wrap-around at any byte.
#include "f3_trace.h"

#include <string.h>

#include "board.h"
#include "dalprop.h"
#include "diagbuf.h"
#include "diagpkt.h"
#include "err_action.h"

// Keeps a running history of messages in RAM. f3_trace_write filters a message by control bits and
// level, brings the ring up on first use, claims a stretch of bytes and packs the record's address
// and arguments into it. Settings reach f3_trace_set_config from device properties, NV items or a
// diagnostic command, and the latest call wins. Two flags order the start: init_once picks the one
// caller that prepares the ring, and initialised lets writers in when that is done.
f3_trace_block f3_trace_ring;
// Until a configuration is set the filter passes the five low level bits only; setting the same
// detail 0xFF through f3_trace_set_config would widen it to 0xFFFFFFFF.
f3_trace_ctl_type f3_trace_ctl = {0x01, 0xFF, 0, 0, 0, 0x1F, 0xFFFFFFE0u, 0, 0};

namespace {

constexpr uint32_t kHeadLen = 10;
// Bits 16 to 63 of the time stamp; the low 16 bits are not stored.
constexpr uint32_t kTimeLen = 6;
constexpr uint16_t kCtlAlways = 0x2000;
constexpr uint16_t kTraceCmd = 526;
constexpr uint32_t kErrLevel = F3_LVL_FATAL;

// The error path's temporary message record: one per boot, since the path
// runs once.
f3_msg_const g_err_record;

// The alignment keeps the two low bits of the address clear, since a text word with one of them
// set counts as a hash.
alignas(4) constexpr char kNoControlText[] = "diag_f3_trace.c:no diag_f3_trace_control property";
alignas(4) constexpr char kNoDetailText[] = "diag_f3_trace.c:no diag_f3_trace_detail property";
alignas(4) constexpr char kNvRegText[] = "diag_f3_trace.c:f3_trace item group not registered";
constexpr f3_msg_const kNoControl = {90, 7, F3_LVL_HIGH, {kNoControlText}};
constexpr f3_msg_const kNoDetail = {101, 7, F3_LVL_HIGH, {kNoDetailText}};
constexpr f3_msg_const kNvReg = {379, 7, F3_LVL_HIGH, {kNvRegText}};

const nv_item_entry kNvItems[] = {
    {"f3_trace_control", 1, 0},
    {"f3_trace_detail", 1, 0},
    {"f3_trace_max_files", 1, 0},
};

bool g_retained;

void retain() {
  if (g_retained) return;
  g_retained = board_retain_region("f3_trace_ring", &f3_trace_ring, sizeof f3_trace_ring) == 0 &&
               board_retain_region("f3_trace_ctl", &f3_trace_ctl, sizeof f3_trace_ctl) == 0;
}

void f3_trace_init() {
  uint32_t expected = 0;
  // One caller wins and the others return without waiting, which is why f3_trace_write looks at
  // initialised again and drops its message if the winner is still busy.
  if (!__atomic_compare_exchange_n(&f3_trace_ctl.init_once, &expected, 1u, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  f3_trace_ctl.write_offset = 0;
  f3_trace_ctl.wrapped = 0;
  f3_trace_header &h = f3_trace_ring.header;
  h.reserved_a = 0;
  h.reserved_b = 0;
  h.self = (uint32_t)(uintptr_t)&h;
  memset(h.version, 0, sizeof h.version);
  const char *version = err_crash_record.image_version;
  for (size_t i = 0; i + 1 < sizeof h.version && version[i]; i++) h.version[i] = version[i];
  retain();
  // Stored last with release order, so a writer that reads 1 also sees the offset and header set
  // above.
  __atomic_store_n(&f3_trace_ctl.initialised, 1u, __ATOMIC_RELEASE);
}

// Moves pos along, so consecutive calls join up. Four bytes at 65534 land at 65534, 65535, 0 and
// 1.
void put(uint32_t &pos, const void *data, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < len; i++) {
    f3_trace_ring.ring[pos] = p[i];
    pos = (pos + 1) % F3_TRACE_RING_SIZE;
  }
}

// Width code: 3 one byte, 2 two, 1 three, 0 four.
uint32_t width_code(const uint32_t *args, uint32_t count) {
  // The largest value sets the width for the whole record: {5, 0x1234} gives code 2, so 5 takes
  // two bytes as well.
  uint32_t code = 3;
  for (uint32_t i = 0; i < count; i++) {
    if (args[i] >= 0x1000000u) return 0;
    if (args[i] >= 0x10000u) {
      code = code < 1 ? code : 1;
    } else if (args[i] > 0xFFu) {
      code = code < 2 ? code : 2;
    }
  }
  return code;
}

// Subsystem 18, command 526: {header, u32 sub-command, u32 control, u32 detail}.
void *trace_config_cmd(void *request, uint16_t length) {
  if (length < 8) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  const uint8_t *req = static_cast<const uint8_t *>(request);
  uint32_t sub, control, detail;
  memcpy(&sub, req + 4, 4);
  if (sub != 0 || length < 16) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  memcpy(&control, req + 8, 4);
  memcpy(&detail, req + 12, 4);
  f3_trace_ctl.config_source = F3_TRACE_SOURCE_DIAG;
  f3_trace_set_config((uint8_t)control, (uint8_t)detail);
  auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kTraceCmd, 8));
  // The new settings are already in force here, even if there is no room for an answer.
  if (!rsp) return nullptr;
  memset(rsp + 4, 0, 4);
  return rsp;
}

const diagpkt_table_entry kRows[] = {{kTraceCmd, kTraceCmd, trace_config_cmd, 0}};
diagpkt_table_desc g_table = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kRows};

}  // namespace

extern "C" void f3_trace_retain(void) {
  // Clearing the flag forces a registration now; f3_trace_init later finds it done and does not
  // repeat it.
  g_retained = false;
  retain();
}

extern "C" void f3_trace_reset_state(void) {
  f3_trace_ctl = {0x01, 0xFF, 0, 0, 0, 0x1F, 0xFFFFFFE0u, 0, 0};
  memset(&f3_trace_ring, 0, sizeof f3_trace_ring);
  g_retained = false;
}

extern "C" void f3_trace_set_config(uint8_t control, uint8_t detail) {
  f3_trace_ctl.control = control;
  f3_trace_ctl.detail = detail;
  // Detail bits 3 to 7 become filter bits 0 to 4: 0x23 gives the filter 0x04, with arguments and
  // time stamp on.
  uint32_t filter = detail >> 3;
  if (detail & F3_TRACE_DETAIL_WIDE) filter |= f3_trace_ctl.wide_bits;
  f3_trace_ctl.level_filter = filter;
}

extern "C" void f3_trace_write(const f3_msg_const *rec, const uint32_t *args, uint32_t count,
                               const void *dbuf_record, uint64_t dbuf_time, uint32_t kind) {
  const f3_trace_ctl_type &c = f3_trace_ctl;
  if (!rec || kind >= 3 || !(c.control & F3_TRACE_CONTROL_ON)) return;
  // In this mode a message needs a diagnostic-buffer record, and the level filter is not
  // consulted.
  if (c.control & F3_TRACE_CONTROL_DIAGBUF_ONLY) {
    if (!dbuf_record) return;
  } else if (!(rec->level & c.level_filter)) {
    return;
  }
  if (!__atomic_load_n(&f3_trace_ctl.initialised, __ATOMIC_ACQUIRE)) {
    f3_trace_init();
    if (!__atomic_load_n(&f3_trace_ctl.initialised, __ATOMIC_ACQUIRE)) return;
  }
  if (!(c.detail & F3_TRACE_DETAIL_ARGS) || !args) count = 0;
  count &= 31;
  uint32_t code = count ? width_code(args, count) : 3;
  uint32_t width = 4 - code;
  bool with_time = (c.detail & F3_TRACE_DETAIL_TIMESTAMP) != 0;
  uint32_t length = kHeadLen + (with_time ? kTimeLen : 0) + count * width;

  uint32_t start = __atomic_load_n(&f3_trace_ctl.write_offset, __ATOMIC_RELAXED);
  uint32_t next;
  do {
    next = start + length;
    // A record has at most 10 + 6 + 31 * 4 = 140 bytes, so one subtraction is enough: 65530 + 18 =
    // 65548 becomes 12. A failed exchange reloads start, and next is worked out anew.
    if (next >= F3_TRACE_RING_SIZE) {
      next -= F3_TRACE_RING_SIZE;
      f3_trace_ctl.wrapped = 1;
    }
  } while (!__atomic_compare_exchange_n(&f3_trace_ctl.write_offset, &start, next, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));

  uint32_t magic = F3_TRACE_MAGIC;
  // Two one-byte arguments with a time stamp and kind 2 give 0x2000 | 0x200 | 0x0C | 1 | 2 | 0x20
  // = 0x222F.
  uint16_t ctl = (uint16_t)(kCtlAlways | (count & 31) << 8 | code << 2 | (count ? 1u : 0u) |
                            (with_time ? 2u : 0u) | (kind & 15) << 4);
  uint32_t address = (uint32_t)(uintptr_t)rec;
  uint32_t pos = start;
  put(pos, &magic, 4);
  put(pos, &ctl, 2);
  put(pos, &address, 4);
  if (with_time) {
    uint64_t ts = dbuf_record ? dbuf_time : (diag_time_stamp() & ~0x3FFull);
    uint16_t mid = (uint16_t)(ts >> 16);
    uint32_t high = (uint32_t)(ts >> 32);
    put(pos, &mid, 2);
    put(pos, &high, 4);
  }
  for (uint32_t i = 0; i < count; i++) put(pos, &args[i], width);
}

extern "C" void f3_trace_err_fatal(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (!record) return;
  // The ring holds only the address of the message record, so the record needs static storage to
  // be there when the ring is read.
  g_err_record.line = record->line;
  g_err_record.ssid = 0;
  g_err_record.level = kErrLevel;
  g_err_record.text.str = record->format;
  const uint32_t args[3] = {p1, p2, p3};
  f3_trace_write(&g_err_record, args, 3, nullptr, 0, F3_TRACE_KIND_ERR_FATAL);
}

extern "C" void diag_f3_trace_devcfg(void) {
  DalPropHandle props;
  DalPropValue v;
  if (DalProp_GetHandleByName("diag_f3_trace", &props) != DAL_SUCCESS ||
      DalProp_GetValue(&props, "diag_f3_trace_control", 0, &v) != DAL_SUCCESS) {
    f3_msg_send0(&kNoControl);
    return;
  }
  uint8_t control = (uint8_t)v.value;
  if (!(control & F3_TRACE_CONTROL_ON)) {
    f3_trace_set_config(0, 0);
    return;
  }
  if (DalProp_GetValue(&props, "diag_f3_trace_detail", 0, &v) != DAL_SUCCESS) {
    f3_msg_send0(&kNoDetail);
    return;
  }
  f3_trace_ctl.config_source = F3_TRACE_SOURCE_DEVCFG;
  f3_trace_set_config(control, (uint8_t)v.value);
}

extern "C" void diag_f3_trace_nvcfg(void) {
  // Starts from the settings in force, so an item that cannot be read leaves its setting alone,
  // and the source changes only if a value differs.
  uint8_t control = f3_trace_ctl.control, detail = f3_trace_ctl.detail;
  if (!nv_group_register(&nv_group_f3_trace, 0, 0, 2, kNvItems, "config")) {
    f3_msg_send0(&kNvReg);
  }
  uint8_t v;
  if (nv_group_read(&nv_group_f3_trace, 0, 1, &v) == NV_GROUP_READ_OK) control = v;
  if (nv_group_read(&nv_group_f3_trace, 1, 1, &v) == NV_GROUP_READ_OK) detail = v;
  if (control != f3_trace_ctl.control || detail != f3_trace_ctl.detail) {
    f3_trace_ctl.config_source = F3_TRACE_SOURCE_NV;
    f3_trace_set_config(control, detail);
  }
}

extern "C" void diag_f3_trace(void) {
  // Does nothing if an earlier message has already brought the ring up, so records written before
  // this step stay.
  f3_trace_init();
  diagpkt_table_register(&g_table);
}
