// The USB stack's log channels, rings and bus-event counters. Records are
// written in place with interrupts masked: the controller's interrupt
// wrappers log as much as the threads do.
#include "hsu_log.h"

#include <stdarg.h>
#include <initializer_list>
#include <string.h>

#include "dal.h"
#include "err.h"
#include "hsu_os.h"
#include "jos_mem.h"
#include "f3_msg.h"
#include "timetick.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

// Keeps the USB stack's diagnostics in two forms. Text goes through the variadic hsu_ulog calls,
// which gather their arguments into a word array and hand it to emit for the channel's ULog
// handle. Binary history sits in g_log: last-record rings, bus-event counters and captured data,
// stamped by hsu_log_timestamp and updated with interrupts masked. hsu_log_init has to run before
// bus events, captures or channel text are kept; until then those calls return without storing
// anything. Two watchdogs, a status report and the per-module debug levels complete it.
struct channel {
  ULogHandle handle;
  uint32_t size;
  const char *name;
};

// A channel's position is its type number, so the order has to match the HSU_LOG_ values. Handles
// start null and are filled by hsu_log_ulog_init; the size is the byte count passed to ULog and
// added to the running total.
channel g_channels[HSU_LOG_TYPES] = {
    {nullptr, 1024, "usb_nexo_if_0"},  {nullptr, 1024, "usb_nexo_if_1"},  {nullptr, 1024, "usb_nexo_if_2"},
    {nullptr, 1024, "usb_nexo_if_3"},  {nullptr, 1024, "usb_nexo_if_4"},  {nullptr, 1024, "usb_nexo_if_5"},
    {nullptr, 1024, "usb_nexo_if_6"},  {nullptr, 1024, "usb_nexo_if_7"},  {nullptr, 1024, "usb_nexo_if_8"},
    {nullptr, 1024, "usb_nexo_if_9"},  {nullptr, 1024, "usb_nexo_if_10"}, {nullptr, 1024, "usb_nexo_if_11"},
    {nullptr, 1024, "usb_nexo_if_12"}, {nullptr, 1024, "usb_nexo_if_13"}, {nullptr, 1024, "usb_nexo_if_14"},
    {nullptr, 1024, "usb_nexo_if_15"}, {nullptr, 2048, "usb_bam"},        {nullptr, 4096, "usb_bus"},
    {nullptr, 16384, "usb_data"},      {nullptr, 1024, "usb_snps_ctrl"},  {nullptr, 2048, "usb_snps"},
    {nullptr, 1024, "usb_ser4"},       {nullptr, 16384, "usb_reg"},       {nullptr, 16, "usb_audio"},
    {nullptr, 1024, "usb_dbg_e"},      {nullptr, 16384, "usb_eng"},
};

constexpr uint32_t kCreateFlags = 0x10301u;

// One flat table holds several enums, each starting at the base given in its heading. A name is
// found at base + value, so adding or dropping an entry shifts all the groups behind it. Fillers
// such as HSU_DUMMY_1 keep the chapter 9 names aligned with their request codes: SET_ADDRESS is
// request 5 and sits at 73 + 5 = 78.
const char *const kNames[HSU_LOG_ENUM_NAMES] = {
    // bus notifications + 1
    "EMPTY", "NOTIFY_DEVICE_CONNECT", "NOTIFY_DEVICE_DISCONNECT", "NOTIFY_DEVICE_SUSPEND", "NOTIFY_DEVICE_RESUME",
    "NOTIFY_DEVICE_RESUME_COMPLETED", "NOTIFY_DEVICE_REMOTE_WAKEUP", "NOTIFY_DEVICE_CONFIGURED",
    "NOTIFY_DEVICE_UNCONFIGURED", "NOTIFY_DEVICE_RESET", "NOTIFY_DEVICE_SPEED_CHANGE",
    // 11: BAM state-machine events
    "HSU_BAM_SM_NIL_EVT", "HSU_HOST_READY_RISE_EVT", "HSU_HOST_READY_FALL_EVT", "HSU_BUS_SUSPEND_EVT",
    "HSU_BUS_RESUME_EVT", "HSU_BUS_RESET_EVT", "HSU_BUS_CONFIGURED_EVT", "HSU_IPA_SUSPEND_COMPLETE_IND_EVT",
    "HSU_IPA_DATA_ACTIVITY_EVT", "HSU_TIMER_EVT",
    // 21: BAM state-machine states
    "HSU_BAM_SM_NIL_STATE", "FLOW_ENABLED_STATE", "FLOW_DISABLING_FROM_FORCE_SHUTDOWN",
    "FLOW_DISABLED_FROM_FORCE_SHUTDOWN", "DATA_ACTIVITY_WHILE_IN_FORCE_SHUTDOWN", "ENUMERATION_WITH_AP",
    "FLOW_DISABLING_FROM_SUSPEND", "FLOW_DISABLED_FROM_SUSPEND", "DATA_ACTIVITY_WHILE_SUSPENDED",
    "BOOTUP_FLOW_DISABLED",
    // 31: core speeds
    "SPEED_LOW", "SPEED_FULL", "SPEED_HIGH", "SPEED_SUPER", "SPEED_UNKNOWN",
    // 36: interface kinds
    "NO_HSU_IFACE", "MS_HSU_IFACE", "DIAG_HSU_IFACE", "NMEA_HSU_IFACE", "SER3_HSU_IFACE", "SER4_HSU_IFACE",
    "SER5_HSU_IFACE", "SER6_HSU_IFACE", "DCI_HSU_IFACE", "KELP_HSU_IFACE", "VCX_HSU_IFACE", "CSVT_HSU_IFACE",
    "NET1_HSU_IFACE", "NET2_HSU_IFACE", "NET3_HSU_IFACE", "NET4_HSU_IFACE", "NET5_HSU_IFACE", "NET6_HSU_IFACE",
    "NET7_HSU_IFACE", "NET8_HSU_IFACE", "MBIM_HSU_IFACE", "GNSS_HSU_IFACE", "IPCR_HSU_IFACE", "AUDIO_HSU_IFACE",
    "NUM_OF_HSU_IFACE",
    // 61: clock and bus-vote states
    "HSU_CLKMGR__CLK_OFF", "HSU_CLKMGR__CLK_ON", "HSU_CLKMGR__NPA__CLK_OFF", "HSU_CLKMGR__NPA__CLK_ON",
    // 65: core kinds
    "USB2_CI_CORE", "UNKNOWN_CORE",
    // 67: LPM call kinds
    "PWR_EVNT_SW", "PWR_EVNT_PHY_L2", "PWR_EVNT_PHY_P3", "PWR_EVNT_SS_PHY_LFPS", "PWR_EVNT_HS_PHY_INTR",
    "GENERIC_WAKEUP_EVNT",
    // 73: chapter 9 requests
    "HSU_CHP9_REQ_GET_STATUS", "HSU_CHP9_REQ_CLEAR_FEATURE", "HSU_DUMMY_1", "HSU_CHP9_REQ_SET_FEATURE",
    "HSU_DUMMY_2", "HSU_CHP9_REQ_SET_ADDRESS", "HSU_CHP9_REQ_GET_DESCRIPTOR", "HSU_CHP9_REQ_SET_DESCRIPTOR",
    "HSU_CHP9_REQ_GET_CONFIGURATION", "HSU_CHP9_REQ_SET_CONFIGURATION", "HSU_CHP9_REQ_GET_INTERFACE",
    "HSU_CHP9_REQ_SET_INTERFACE", "HSU_CHP9_REQ_SYNCH_FRAME", "HSU_CHP9_OUT_OF_CMD",
    // 87: descriptor types
    "GET_DESCRIPTOR_INVALID", "GET_DEVICE_DESCRIPTOR", "GET_CONFIG_DESCRIPTOR", "GET_STRING_DESCRIPTOR",
    "GET_INTERFACE_DESCRIPTOR", "GET_ENDPOINT_DESCRIPTOR", "GET_DEVICE_QUALIFIER_DESCRIPTOR",
    "GET_OTHER_SPEED_CONFIG_DESCRIPTOR", "GET_INTERFACE_POWER_DESCRIPTOR", "GET_OTG_DESCRIPTOR",
    "GET_DEBUG_DESCRIPTOR", "GET_INTERFACE_ASSOCIATION_DESCRIPTOR", "GET_0x0C", "GET_0x0D", "GET_0x0E",
    "GET_BOS_DESCRIPTOR", "GET_DEVICE_CAPABILITY", "GET_DEVICE_DESCRIPTOR_OUT_OF_ULOG",
    // 105: CDC transfer results
    "TX_CDC_TRANSFER_ERROR", "TX_CDC_TRANSFER_OK", "TX_CDC_TRANSFER_CANCELLED", "RX_CDC_TRANSFER_ERROR",
    "RX_CDC_TRANSFER_OK", "RX_CDC_TRANSFER_CANCELLED",
    // 111: controller control events
    "SNPS_CTRL_EVT_UNKNOWN", "SNPS_CTRL_EVT_XFER_COMPLETE", "SNPS_CTRL_EVT_XFER_NOTREADY",
    "SNPS_CTRL_EVT_XFER_ERROR", "SNPS_CTRL_EVT_CORE_REQ",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == HSU_LOG_ENUM_NAMES);

constexpr uint32_t kRings = 6;
constexpr uint32_t kTimerRing = 5;

// Everything the binary logs share. The two pointers stay null until hsu_log_init allocates them,
// and the functions that use them test for that.
struct state {
  uint32_t total_ulog;
  uint32_t last_timer_ms;
  uint64_t start_stamp;
  // Each ring holds a single record, the latest one; a new event overwrites it.
  hsu_log_ring_record rings[kRings];
  hsu_bus_event_record *bus_events; // 65 records; index = id
  hsu_dun_log_record *dun;
  // Slot the next capture goes to; once the table has wrapped it is also the oldest one.
  uint32_t dun_next;
  uint8_t dun_flags; // bit n: capture flag n
  uint8_t context[5];
};

DalDeviceHandle *g_timer; // "SystemTimer", attached on first use

// armed_ms doubles as the armed flag: zero means idle, anything else is the period in force.
struct hsu_log_watchdog {
  hsu_timer_handle_type timer;
  uint32_t armed_ms;
};
hsu_log_watchdog g_watchdogs[2];

// Context byte 0 rests at 255 and the others at 0, the same values hsu_log_context_clear writes
// back.
state g_log = {0, 0, 0, {}, nullptr, nullptr, 0, 0, {255, 0, 0, 0, 0}};

// Runs ahead of emit, which indexes g_channels by type with no check of its own.
void check_type(uint32_t type, const char *format) {
  if (type >= HSU_LOG_TYPES || format == nullptr) ERR_FATAL(type, 0, 0);
}

// ULog keeps the format pointer and the words; a switch hands them on
// because a va_list cannot be rebuilt from an array.
void emit(uint32_t type, const char *format, const uint32_t *w, uint32_t n) {
  ULogHandle h = g_channels[type].handle;
  if (h == nullptr) return; // a channel its owner has not created
  // Masking keeps an interrupt's record from landing in the middle of a thread's.
  uint32_t saved = vekt_int_lock();
  switch (n) {
  case 0: ULogFront_Printf(h, 0, format); break;
  case 1: ULogFront_Printf(h, 1, format, w[0]); break;
  case 2: ULogFront_Printf(h, 2, format, w[0], w[1]); break;
  case 3: ULogFront_Printf(h, 3, format, w[0], w[1], w[2]); break;
  case 4: ULogFront_Printf(h, 4, format, w[0], w[1], w[2], w[3]); break;
  case 5: ULogFront_Printf(h, 5, format, w[0], w[1], w[2], w[3], w[4]); break;
  case 6: ULogFront_Printf(h, 6, format, w[0], w[1], w[2], w[3], w[4], w[5]); break;
  default: ULogFront_Printf(h, 7, format, w[0], w[1], w[2], w[3], w[4], w[5], w[6]); break;
  }
  vekt_int_unlock(saved);
}

// Copies count words to w starting at index at and returns the total now in use. The limit is
// tested before the first write: with one word already placed and max 6, the seven-word arrays of
// the callers are exactly filled. After the call the caller may only va_end its list.
uint32_t take_words(uint32_t *w, uint32_t at, uint32_t count, uint32_t max, va_list args) {
  if (count > max) ERR_FATAL(count, max, 0);
  for (uint32_t i = 0; i < count; i++) w[at + i] = va_arg(args, uint32_t);
  return at + count;
}

// A pointer as a log word. ULog formats later, so a string passed this way for %s has to outlive
// the log; names and literals in static storage do.
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Interrupt context has no thread to name, so it is recorded as 0.
uint32_t current_thread() { return vekt_isr_context() ? 0 : word(vekt_thread_get_id()); }

void ring_write(uint32_t ring, uint32_t id, uint32_t a, uint32_t b, bool thread) {
  uint64_t now = hsu_log_timestamp(); // the timer device is not read with interrupts masked
  uint32_t saved = vekt_int_lock();
  g_log.rings[ring] = {now, id, a, b, thread ? current_thread() : 0};
  vekt_int_unlock(saved);
}

} // namespace

extern "C" void hsu_log_ulog_init(uint32_t type) {
  if (type >= HSU_LOG_TYPES) ERR_FATAL(type, 0, 0);
  channel &c = g_channels[type];
  // A second call for the same type returns here, so the size is not added to the total twice.
  if (c.handle != nullptr) return;
  int rc = ULogFront_CreateLog(&c.handle, c.name, c.size, kCreateFlags, ULOG_LOCK_INT);
  // A log that ULog already holds under this name is accepted; other failures are fatal.
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) ERR_FATAL(type, rc, 0);
  g_log.total_ulog += c.size;
  // The total includes the channel just made: usb_bam brings it to 2048, then usb_bus to 2048 +
  // 4096 = 6144.
  uint32_t w[2] = {word(c.name), g_log.total_ulog};
  emit(type, "ulog_type %s, total_ulog %u, init_success", w, 2);
}

extern "C" void hsu_log_init(uint32_t with_audio, uint32_t dun_log_enabled) {
  // Starts at the BAM channel, leaving the interface channels below it to hsu_log_ulog_init calls
  // made elsewhere. The audio channel is made only on request.
  for (uint32_t t = HSU_LOG_BAM; t < HSU_LOG_TYPES; t++)
    if (t != HSU_LOG_AUDIO || with_audio) hsu_log_ulog_init(t);
  // Allocated on the first call and reused by later ones. hsu_uncached_alloc is fatal on failure,
  // so the result is used without a null test.
  if (g_log.dun == nullptr)
    g_log.dun = static_cast<hsu_dun_log_record *>(hsu_uncached_alloc(HSU_DUN_LOG_RECORDS * sizeof(hsu_dun_log_record)));
  memset(g_log.dun, 0, HSU_DUN_LOG_RECORDS * sizeof(hsu_dun_log_record));
  // Turns the capture mode into flag bits. hsu_dun_log tests bits 0 and 1 only: mode 3 gives 0x1
  // and captures direction 2, mode 4 gives 0x2 and captures direction 1, mode 1 captures both.
  // Modes of 8 and above capture nothing.
  static constexpr uint8_t kFlags[8] = {0, 0x3, 0xC, 0x1, 0x2, 0x9, 0x6, 0xF};
  g_log.dun_flags = dun_log_enabled < 8 ? kFlags[dun_log_enabled] : 0;
  if (g_log.bus_events == nullptr)
    g_log.bus_events = static_cast<hsu_bus_event_record *>(
        hsu_uncached_alloc((HSU_BUS_EVENT_MAX + 1) * sizeof(hsu_bus_event_record)));
  memset(g_log.bus_events, 0, (HSU_BUS_EVENT_MAX + 1) * sizeof(hsu_bus_event_record));
  memset(g_log.rings, 0, sizeof g_log.rings);
  g_log.last_timer_ms = timetick_get_ms();
  g_log.start_stamp = hsu_log_timestamp();
}

// Null means either a type out of range or a channel not created yet.
extern "C" ULogHandle hsu_log_handle(uint32_t type) { return type < HSU_LOG_TYPES ? g_channels[type].handle : nullptr; }
extern "C" const char *hsu_log_channel_name(uint32_t type) {
  return type < HSU_LOG_TYPES ? g_channels[type].name : nullptr;
}
extern "C" uint32_t hsu_log_total_ulog_bytes(void) { return g_log.total_ulog; }

// Takes up to six 32-bit words after count; more is fatal. The number and width of the arguments
// have to match count, since va_arg cannot check them.
extern "C" void hsu_ulog(uint32_t type, const char *format, uint32_t count, ...) {
  check_type(type, format);
  uint32_t w[7];
  va_list args;
  va_start(args, count);
  uint32_t n = take_words(w, 0, count, 6, args);
  va_end(args);
  emit(type, format, w, n);
}

// The function name becomes word 0, so the format has to begin with a %s for it, ahead of the
// counted arguments.
extern "C" void hsu_ulog_fn(uint32_t type, const char *format, const char *function, uint32_t count, ...) {
  check_type(type, format);
  uint32_t w[7] = {word(function)};
  va_list args;
  va_start(args, count);
  uint32_t n = take_words(w, 1, count, 6, args);
  va_end(args);
  emit(type, format, w, n);
}

extern "C" const char *hsu_log_enum_name(uint32_t value, uint32_t base) {
  // Testing base first keeps the subtraction from wrapping, and comparing against the remainder
  // avoids an overflow in base + value. Base 111 with value 5 would be entry 116, one past the
  // end, and is fatal.
  if (base >= HSU_LOG_ENUM_NAMES || value >= HSU_LOG_ENUM_NAMES - base) ERR_FATAL(value, base, 0);
  return kNames[base + value];
}

// The name is looked up here, at log time, and goes first; at most three more words follow it.
extern "C" void hsu_ulog_enum(uint32_t type, const char *format, uint32_t value, uint32_t base, uint32_t count, ...) {
  check_type(type, format);
  uint32_t w[7] = {word(hsu_log_enum_name(value, base))};
  va_list args;
  va_start(args, count);
  uint32_t n = take_words(w, 1, count, 3, args);
  va_end(args);
  emit(type, format, w, n);
}

// Two names take words 0 and 1, so with three extra arguments five words are the most it sends.
extern "C" void hsu_ulog_enum2(uint32_t type, const char *format, uint32_t value1, uint32_t base1, uint32_t value2,
                               uint32_t base2, uint32_t count, ...) {
  check_type(type, format);
  uint32_t w[7] = {word(hsu_log_enum_name(value1, base1)), word(hsu_log_enum_name(value2, base2))};
  va_list args;
  va_start(args, count);
  uint32_t n = take_words(w, 2, count, 3, args);
  va_end(args);
  emit(type, format, w, n);
}

extern "C" void hsu_bus_event_log(uint32_t id, uint32_t core) {
  // Id 0 is refused although the table has a record for it; valid ids run from 1 to
  // HSU_BUS_EVENT_MAX. A bad id is fatal whichever core it names.
  if (id == 0 || id > HSU_BUS_EVENT_MAX) ERR_FATAL(id, core, 0);
  // Only core 0 is counted, and events that arrive before hsu_log_init are dropped.
  if (core != 0 || g_log.bus_events == nullptr) return;
  uint64_t now = hsu_log_timestamp();
  uint32_t saved = vekt_int_lock();
  hsu_bus_event_record &r = g_log.bus_events[id];
  r.cleared = 0;
  r.count++;
  r.id = static_cast<uint8_t>(id);
  r.last = now;
  r.ring[r.ring_index].stamp = now;
  r.ring[r.ring_index].zero = 0;
  // ring_index is the slot to write next. After eight events it is back at 0, so the ninth
  // overwrites the first stamp and leaves the index at 1.
  r.ring_index = static_cast<uint8_t>((r.ring_index + 1) % HSU_BUS_EVENT_STAMPS);
  vekt_int_unlock(saved);
}

// Unlike the logging call, a bad id or another core simply reads as 0.
extern "C" uint32_t hsu_bus_event_count(uint32_t id, uint32_t core) {
  if (core != 0 || id == 0 || id > HSU_BUS_EVENT_MAX || g_log.bus_events == nullptr) return 0;
  return g_log.bus_events[id].count;
}

// Hands out the live record, not a copy: its fields change with the next event of that id.
extern "C" const hsu_bus_event_record *hsu_bus_event_get(uint32_t id) {
  if (id == 0 || id > HSU_BUS_EVENT_MAX || g_log.bus_events == nullptr) return nullptr;
  return &g_log.bus_events[id];
}

extern "C" void hsu_log_code_event(uint8_t code, uint32_t value) { ring_write(0, code, value, 0, false); }
extern "C" void hsu_log_id_event(uint16_t id, uint32_t value) { ring_write(1, id, value, 0, false); }
extern "C" void hsu_log_id_byte_event(uint16_t id, uint32_t flag, uint8_t value) {
  if (flag != 0) return; // the flagged form only reaches an empty hook
  ring_write(2, id, value, 0, false);
}
// This ring and the DMA ring also record the calling thread.
extern "C" void hsu_log_sync_event(uint16_t id, uint32_t value) { ring_write(3, id, value, 0, true); }
extern "C" void hsu_log_dma_event(uint16_t id, uint32_t a, uint32_t b) { ring_write(4, id, a, b, true); }
extern "C" void hsu_log_timer_event(uint32_t timer) {
  uint32_t now = timetick_get_ms();
  uint64_t stamp = hsu_log_timestamp();
  uint32_t saved = vekt_int_lock();
  // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
  // gives 32.
  uint32_t since = now - g_log.last_timer_ms;
  g_log.last_timer_ms = now;
  g_log.rings[kTimerRing] = {stamp, timer, since, 0, 0};
  vekt_int_unlock(saved);
}
// Returns a copy; an index past the last ring gives a zeroed record.
extern "C" hsu_log_ring_record hsu_log_ring_last(uint32_t ring) {
  return ring < kRings ? g_log.rings[ring] : hsu_log_ring_record{};
}

extern "C" void hsu_dun_log(uint8_t direction, const void *data, uint32_t length) {
  if (data == nullptr || length == 0 || g_log.dun == nullptr) return;
  // A direction other than 1 or 2 needs no bit, so the test below fails and it is never captured.
  uint8_t need = direction == 2 ? 0x1 : direction == 1 ? 0x2 : 0;
  if ((g_log.dun_flags & need) == 0) return;
  uint32_t keep = length < HSU_DUN_LOG_COPY ? length : HSU_DUN_LOG_COPY;
  uint64_t now = hsu_log_timestamp();
  uint32_t saved = vekt_int_lock();
  hsu_dun_log_record &r = g_log.dun[g_log.dun_next];
  // The slot owns its copy, so the one from the previous round is freed before the pointer is
  // replaced.
  if (r.copy != nullptr) jos_heap_free(r.copy, __FILE_NAME__, __LINE__);
  r.copy = static_cast<uint8_t *>(jos_heap_alloc(keep, 0, __FILE_NAME__, __LINE__));
  // A failed allocation still leaves a record with stamp, direction and length, so readers have to
  // test copy for null.
  if (r.copy != nullptr) memcpy(r.copy, data, keep);
  r.stamp = now;
  r.direction = direction;
  // The full transfer length, not the bytes kept: a 200-byte transfer stores 128 bytes and a
  // length of 200.
  r.length = length;
  g_log.dun_next = (g_log.dun_next + 1) % HSU_DUN_LOG_RECORDS;
  vekt_int_unlock(saved);
}
// The index is a slot number, not an age; hsu_dun_log_next tells where the newest record ends.
extern "C" const hsu_dun_log_record *hsu_dun_log_get(uint32_t index) {
  return g_log.dun != nullptr && index < HSU_DUN_LOG_RECORDS ? &g_log.dun[index] : nullptr;
}
extern "C" uint32_t hsu_dun_log_next(void) { return g_log.dun_next; }

extern "C" void hsu_log_context_set(uint32_t index, uint8_t value) {
  if (index >= 5) ERR_FATAL(index, 0, 0);
  g_log.context[index] = value;
}
// Goes through the setter, so an index of 5 or more is fatal here too, while hsu_log_context_get
// returns 0 for it.
extern "C" void hsu_log_context_clear(uint32_t index) { hsu_log_context_set(index, index == 0 ? 255 : 0); }
extern "C" void hsu_log_context_snapshot(uint8_t *out5) {
  if (out5 == nullptr) ERR_FATAL(0, 0, 0);
  memcpy(out5, g_log.context, 5);
}
extern "C" uint8_t hsu_log_context_get(uint32_t index) { return index < 5 ? g_log.context[index] : 0; }

extern "C" uint64_t hsu_log_timestamp(void) {
  // The first caller attaches the device, later ones reuse the handle, and a failed attach is
  // fatal.
  if (g_timer == nullptr && DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_timer) != 0) ERR_FATAL(0, 0, 0);
  uint64_t now = 0;
  Timetick_GetTimetick64(g_timer, &now);
  return now;
}

// Puts the module back to its load-time state by forgetting handles and pointers. It frees no
// memory and cancels no timer, so it belongs at the start of a fresh boot, ahead of hsu_log_init.
extern "C" void hsu_log_reset(void) {
  for (channel &c : g_channels) c.handle = nullptr;
  g_timer = nullptr;
  for (hsu_log_watchdog &w : g_watchdogs) w = {};
  g_log = state{0, 0, 0, {}, nullptr, nullptr, 0, 0, {255, 0, 0, 0, 0}};
}

namespace {


// Runs when an armed period passes without a disarm, and stops the system with the watchdog's
// number and period. The mask keeps the index inside the two-entry array.
void watchdog_expired(uint32_t which) { ERR_FATAL(which, g_watchdogs[which & 1].armed_ms, 0); }

uint8_t g_debug_levels[JOS_DEBUG_MODULES];

} // namespace

extern "C" void hsu_log_watchdog_arm(uint32_t which, uint32_t ms) {
  if (which > 1) ERR_FATAL(which, 0, 0);
  hsu_log_watchdog &w = g_watchdogs[which];
  // The timer is created on the first arm and kept, so later arms only set it again.
  if (w.timer == 0) w.timer = hsu_timer_init(static_cast<uint8_t>(7 + which), HSU_TIMER_F_GIANT, watchdog_expired, which);
  // Arming twice without a disarm in between is fatal.
  if (w.armed_ms != 0) ERR_FATAL(which, w.armed_ms, 0);
  // A period of 0 is stored as 1, because 0 would read as not armed.
  w.armed_ms = ms ? ms : 1;
  hsu_timer_set(&w.timer, ms, HSU_TIMER_UNIT_MS);
}

extern "C" void hsu_log_watchdog_disarm(uint32_t which) {
  if (which > 1) ERR_FATAL(which, 0, 0);
  hsu_log_watchdog &w = g_watchdogs[which];
  // Disarming a watchdog that was never armed is allowed: there is no timer to cancel yet.
  if (w.timer) hsu_timer_cancel(&w.timer);
  w.armed_ms = 0;
}

extern "C" void hsu_log_status_report(uint8_t platform_kind, uint8_t platform_byte, uint32_t core_state) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "hsu_log_status_report, platform %u, byte %u", platform_kind, platform_byte);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "hsu_log_status_report, time_ms %u", timetick_get_ms());
  // Null before hsu_log_init; the count and stamp are then reported as 0.
  const hsu_bus_event_record *r = hsu_bus_event_get(3);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_HIGH, "hsu_log_status_report, core_state %u, event3_count %u, event3_last %u",
        core_state, r ? r->count : 0, r ? static_cast<uint32_t>(r->last) : 0);
}

extern "C" void jos_debug_levels_init(void) {
  // The default goes in first, since the lines after it override single modules.
  for (uint8_t &l : g_debug_levels) l = 2;
  for (uint32_t m : {0u, 10u, 20u, 30u, 40u, 60u, 240u}) g_debug_levels[m] = 6;
  g_debug_levels[35] = 1;
  // The per-module registration hook is empty.
}

// A module number out of range reads as level 0.
extern "C" uint8_t jos_debug_level(uint32_t module) { return module < JOS_DEBUG_MODULES ? g_debug_levels[module] : 0; }
