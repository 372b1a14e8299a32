// The serial event log: records are allocated under the lock (or, on the
// error-fatal path, without it) and filled by their writer afterwards; a
// record that does not fit the space left starts again at the buffer's
// start, over the oldest records.
#include "uart_log.h"

#include <string.h>

#include "dal.h"
#include "timetick.h"
#include "vekt.h"

// Zeroed memory is a valid starting state: a null write_ptr means not set up yet, and the first
// record then prepares the buffer.
uart_log_state_type uart_log_state;

namespace {

// Guards the write position, the space left and the sequence count. The contents of a record are
// filled outside it.
vekt_mutex_t g_lock;
// Kept apart from uart_log_state, so that clearing the log state does not create the lock a second
// time.
bool g_lock_made;
DalDeviceHandle *g_timer;
// Once set it is never cleared here; alloc reads it for each record, so a crash takes effect from
// the next record on.
volatile bool g_crash;

// Lazy setup at the first record. write_ptr doubles as the done flag and is set only after the
// timer is attached, so a failed attach leaves the log unprepared and that record is dropped.
bool ensure_init() {
  if (uart_log_state.write_ptr) return true;
  // Failing to make the lock does not stop the log: alloc then writes without locking.
  if (!g_lock_made) g_lock_made = vekt_pimutex_init(&g_lock) == 0;
  if (!g_timer && DalDev_AttachByName("SystemTimer", &g_timer) != DAL_SUCCESS) {
    g_timer = nullptr;
    return false;  // the next record tries again
  }
  uart_log_state.write_ptr = uart_log_state.buffer;
  uart_log_state.remaining = UART_LOG_BUFFER_SIZE;
  uart_log_state.size = UART_LOG_BUFFER_SIZE;
  // alloc never touches this word again, so a different value in a dump shows that something wrote
  // past the buffer.
  uart_log_state.end_marker = UART_LOG_END_MARKER;
  return true;
}

// A record of *n bytes (rounded up to a multiple of 4), its magic, time and
// sequence written; null and *n = 0 when it cannot fit at all.
uart_log_record *alloc(uint32_t *n) {
  if (!ensure_init()) {
    *n = 0;
    return nullptr;
  }
  *n = (*n + 3u) & ~3u;
  bool lock = !g_crash && g_lock_made;
  if (lock) vekt_pimutex_lock(&g_lock);
  uart_log_state_type &s = uart_log_state;
  // A record is never split over the end. With 96 bytes left, a 120-byte record goes to the
  // buffer's start and leaves 3976; the 96 bytes at the end keep their older contents.
  if (s.remaining < *n) {
    s.write_ptr = s.buffer;
    s.remaining = s.size;
  }
  uart_log_record *r = nullptr;
  // Still too small after the wrap means the record is larger than the whole buffer. It is
  // refused, but the write position stays at the start.
  if (s.remaining < *n) {
    *n = 0;
  } else {
    r = reinterpret_cast<uart_log_record *>(s.write_ptr);
    s.write_ptr += *n;
    s.remaining -= *n;
    uint64_t now = 0;
    // An unreadable clock costs only the timestamp; the record is still written, with time 0.
    if (Timetick_GetTimetick64(g_timer, &now) != DAL_SUCCESS) now = 0;
    // Records sharing a timestamp get 0, 1, 2 and so on. The record keeps only the low 8 bits, so
    // the 257th of one timestamp shows 0 again.
    if (now != s.last_timestamp) {
      s.last_timestamp = now;
      s.sequence = 0;
    }
    r->magic = UART_LOG_MAGIC_VALUES;
    r->timestamp = now;
    r->sequence = (uint8_t)s.sequence++;
  }
  // The space is already reserved here, so the writer can fill in the rest without holding up
  // others.
  if (lock) vekt_pimutex_unlock(&g_lock);
  return r;
}

// Every kind of record comes through here: header, then values, then bytes, then padding. The
// values and bytes are copied, so the caller's memory is free again on return.
uart_log_record *put(uint16_t file_id, uint16_t line, uint32_t count, const uint32_t *values, const void *bytes,
                     uint32_t byte_count) {
  // The byte count has to fit the record's 16-bit field. Sizes that pass here but exceed the
  // buffer are refused by alloc.
  if (count > UART_LOG_MAX_VALUES || byte_count > 0xFFFFu) return nullptr;
  uint32_t body = UART_LOG_HEADER_SIZE + 4u * count + byte_count;
  uint32_t n = body;
  uart_log_record *r = alloc(&n);
  if (!r) return nullptr;
  r->file_id = file_id;
  r->line = line;
  r->value_count = (uint8_t)count;
  r->byte_count = (uint16_t)byte_count;
  // The offset is the constant 20, not sizeof: the 64-bit timestamp can make the compiler round
  // the structure up to 24, which would leave a gap before the values.
  uint8_t *p = reinterpret_cast<uint8_t *>(r) + UART_LOG_HEADER_SIZE;
  if (count) memcpy(p, values, 4u * count);
  if (byte_count) memcpy(p + 4u * count, bytes, byte_count);
  // Two values and 5 bytes give a body of 20 + 8 + 5 = 33, rounded up to 36, so three 0xFF bytes
  // follow.
  memset(reinterpret_cast<uint8_t *>(r) + body, 0xFF, n - body);
  return r;
}

}  // namespace

// There is no way back: after this, records are allocated without the lock, even if a stopped
// thread still holds it.
extern "C" void uart_log_mark_crash(void) { g_crash = true; }

extern "C" void *uart_log_values(uint16_t file_id, uint16_t line, uint32_t count, const uint32_t *values) {
  return put(file_id, line, count, values, nullptr, 0);
}
extern "C" void *uart_log_event0(uint16_t file_id, uint16_t line) { return uart_log_values(file_id, line, 0, nullptr); }
extern "C" void *uart_log_event(uint16_t file_id, uint16_t line, uint32_t v1) {
  return uart_log_values(file_id, line, 1, &v1);
}
extern "C" void *uart_log_event2(uint16_t file_id, uint16_t line, uint32_t v1, uint32_t v2) {
  const uint32_t v[] = {v1, v2};
  return uart_log_values(file_id, line, 2, v);
}
extern "C" void *uart_log_event3(uint16_t file_id, uint16_t line, uint32_t v1, uint32_t v2, uint32_t v3) {
  const uint32_t v[] = {v1, v2, v3};
  return uart_log_values(file_id, line, 3, v);
}

extern "C" void *uart_log_data(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t count,
                               const uint32_t *values) {
  return put(file_id, line, count, values, bytes, byte_count);
}
extern "C" void *uart_log_data0(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count) {
  return uart_log_data(file_id, line, bytes, byte_count, 0, nullptr);
}
extern "C" void *uart_log_data1(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1) {
  return uart_log_data(file_id, line, bytes, byte_count, 1, &v1);
}
extern "C" void *uart_log_data2(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1,
                                uint32_t v2) {
  const uint32_t v[] = {v1, v2};
  return uart_log_data(file_id, line, bytes, byte_count, 2, v);
}
extern "C" void *uart_log_data3(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1,
                                uint32_t v2, uint32_t v3) {
  const uint32_t v[] = {v1, v2, v3};
  return uart_log_data(file_id, line, bytes, byte_count, 3, v);
}

extern "C" void *uart_log_string(uint16_t file_id, uint16_t line, const char *text, uint32_t count,
                                 const uint32_t *values) {
  // The text is stored without its terminator; byte_count gives its length. A null text makes a
  // record with values only.
  uart_log_record *r = put(file_id, line, count, values, text, text ? (uint32_t)strlen(text) : 0);
  // alloc marked the record as plain values; the other magic tells a dump reader that the bytes
  // are text.
  if (r) r->magic = UART_LOG_MAGIC_STRING;
  return r;
}
extern "C" void *uart_log_string0(uint16_t file_id, uint16_t line, const char *text) {
  return uart_log_string(file_id, line, text, 0, nullptr);
}
extern "C" void *uart_log_string1(uint16_t file_id, uint16_t line, const char *text, uint32_t v1) {
  return uart_log_string(file_id, line, text, 1, &v1);
}
extern "C" void *uart_log_string2(uint16_t file_id, uint16_t line, const char *text, uint32_t v1, uint32_t v2) {
  const uint32_t v[] = {v1, v2};
  return uart_log_string(file_id, line, text, 2, v);
}
extern "C" void *uart_log_string3(uint16_t file_id, uint16_t line, const char *text, uint32_t v1, uint32_t v2,
                                  uint32_t v3) {
  const uint32_t v[] = {v1, v2, v3};
  return uart_log_string(file_id, line, text, 3, v);
}
