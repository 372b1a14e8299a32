// ULog's records and the helpers its files share: the log and multi-log
// records, locking, the ring's word access and the time stamp.
#ifndef ULOG_INTERNAL_H
#define ULOG_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "core_mutex.h"
#include "core_mutex_direct.h"
#include "ulog.h"

struct ULogReadState {
  uint32_t read;     // free-running; masked on access
  uint32_t overruns; // times the reader was moved up to the oldest message
};

struct ULogWriteState {
  uint32_t write;  // free-running
  uint32_t oldest; // free-running
  uint32_t status; // ULOG_WRITE_* bits, handed to the reader
};

// The log record: 124 bytes from the heap, never freed.
struct ULogRecord {
  ULogRecord *next;
  uint32_t kind;
  char name[24];
  uint32_t status;
  uint8_t *buffer;
  uint32_t buffer_size;
  uint32_t mask;
  uint32_t requested_size;
  uint32_t realloc_size;
  uint32_t flags;
  uint32_t lock_kind;
  CoreMutex *lock;
  ULogRecord *header_area; // holds the enable bit
  ULogReadState *read_state;
  ULogWriteState *write_state;
  uint32_t msg_bytes;
  uint32_t msg_start;
  int32_t unset;
  char *header_text;
  uint32_t read_options;
  uint32_t multipart_start;
  uint8_t transport;
  uint8_t trace_protocol;
  uint8_t option_bits;
  uint8_t reset_count;
  void *tracer_client;
  const ULogTransportVtbl *client_transport;
  ULogTimestampFn timestamp_fn;
  uint32_t slot_count;
};

struct ULogMemberLink {
  ULogMemberLink *next;
  ULogRecord *log;
  uint32_t reserved[6];
};

// A multi-log shares only the first two words with a log record: every
// operation looks at kind before anything else.
struct ULogMultiRecord {
  ULogRecord *next;
  uint32_t kind;
  ULogMemberLink *members; // sorted by record address, the order they are locked in
  uint32_t count;
  CoreMutex *lock;
  uint32_t reserved[3];
};

namespace ulog {

constexpr uint32_t kKindLog = 4;
constexpr uint32_t kKindMulti = 0x80000001u;

// Record status bits, and the failure marks creation leaves.
constexpr uint32_t kCreated = 0x1;
constexpr uint32_t kEnabled = 0x2; // in the header area's status
constexpr uint32_t kMultipartOpen = 0x4;
constexpr uint32_t kReadBusy = 0x20;
constexpr uint32_t kOverrunSeen = 0x80;
constexpr uint32_t kFailBuffer = 8;
constexpr uint32_t kFailAssign = 16;
constexpr uint32_t kFailLock = 24;

constexpr uint8_t kTransportRam = 0;
constexpr uint8_t kTransportTrace = 1;
constexpr uint8_t kTransportClient = 2;

constexpr uint8_t kOptionCreated = 0x1;
constexpr uint8_t kOptionIntLock = 0x2; // the lock object keeps interrupts out

constexpr uint32_t kReadOptionRestart = 0x1;

constexpr uint32_t kMinBuffer = 64;
constexpr uint32_t kHeaderWords = 3; // length-and-type word and the time stamp

inline uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

inline bool is_multi(const ULogRecord *h) { return h && (h->kind & 0x80000000u); }
inline ULogMultiRecord *as_multi(ULogRecord *h) { return reinterpret_cast<ULogMultiRecord *>(h); }

inline bool enabled(const ULogRecord *l) { return l->header_area && (l->header_area->status & kEnabled); }
inline bool writable(const ULogRecord *l) {
  return enabled(l) && (l->flags & ULOG_FLAG_MANAGED) && l->buffer && l->write_state && l->read_state;
}

inline bool has_lock(const ULogRecord *l) {
  return l->lock && (l->lock_kind == ULOG_LOCK_OS || l->lock_kind == ULOG_LOCK_INT);
}
inline void lock(ULogRecord *l) {
  if (has_lock(l)) Core_MutexLock(l->lock);
}
inline void unlock(ULogRecord *l) {
  if (has_lock(l)) Core_MutexUnlock(l->lock);
}
// The same lock for one message written and released in one call: a kernel
// thread takes an OS lock's kernel mutex in one step.
inline CoreMutexHold hold(ULogRecord *l) { return has_lock(l) ? core_mutex_hold(l->lock) : CoreMutexHold{nullptr}; }
inline void release(ULogRecord *l, CoreMutexHold held) {
  if (has_lock(l)) core_mutex_release(l->lock, held);
}

// Messages start on word boundaries and the buffer is a power of two of at
// least 64 bytes, so a word never straddles the end.
inline uint32_t word_at(const ULogRecord *l, uint32_t index) {
  uint32_t w;
  memcpy(&w, l->buffer + (index & l->mask), sizeof w);
  return w;
}
inline void put_word(ULogRecord *l, uint32_t index, uint32_t w) { memcpy(l->buffer + (index & l->mask), &w, sizeof w); }
inline void or_length(ULogRecord *l, uint32_t index, uint32_t length) {
  put_word(l, index, word_at(l, index) | (length << 16));
}

void copy_in(ULogRecord *l, uint32_t index, const void *src, uint32_t n);
void copy_out(const ULogRecord *l, uint32_t index, void *dst, uint32_t n);

// The global lock guards the list and creation; made on first use.
void global_lock();
void global_unlock();

// The log's own time source, or the "SystemTimer" count (fatal when that
// device cannot be attached). Null gives the system count.
uint64_t system_time();
inline uint64_t timestamp(const ULogRecord *l) {
  if (l && !is_multi(l) && l->timestamp_fn) return l->timestamp_fn();
  return system_time();
}

// Memory under the creation flags' rule: only a low byte of exactly 1 may
// take from the heap.
void *alloc(const ULogRecord *l, uint32_t bytes);
// A lock of the log's kind; never null (the Core mutexes fail fatally).
CoreMutex *make_lock(uint32_t lock_kind);

extern ULogRecord *log_list;  // newest first; under the global lock

// With the log's lock held: drops the oldest messages until n more bytes
// fit. False when they cannot. A message that fits already costs one
// comparison, and one that fits once the oldest message is dropped (a full
// ring's steady state) a few more, here; the rest is make_room_slow's.
bool make_room_slow(ULogRecord *l, uint32_t n);
inline bool make_room(ULogRecord *l, uint32_t n) {
  const uint32_t step = align4(n);
  ULogWriteState *ws = l->write_state;
  if (step > ULOG_MAX_MSG_BYTES || step > l->buffer_size) return make_room_slow(l, n);
  const uint32_t room = l->buffer_size - step;
  if (ws->write - ws->oldest <= room) return true;
  const uint32_t oldest_step = align4(word_at(l, ws->oldest) >> 16);
  if (oldest_step < 8 || oldest_step > ULOG_MAX_MSG_BYTES || ws->write - (ws->oldest + oldest_step) > room)
    return make_room_slow(l, n);
  if (l->read_state->read == ws->oldest) ws->status |= ULOG_WRITE_READER_OVERRUN;
  ws->oldest += oldest_step;
  return true;
}
void reset_locked(ULogRecord *l);

// Sends one message through whatever the handle writes to: the RAM buffer,
// the client's transport, or every enabled member of a multi-log.
int transport_write(ULogRecord *h, uint32_t len1, const void *data1, uint32_t len2, const void *data2);
int transport_multipart(ULogRecord *h, bool begin);

// The tests boot many boards in one process, and the image's data outlives
// each board's RAM: these forget what ULog kept of the last boot.
void forget_boot();
void forget_boot_multi();
void forget_boot_diag();

}  // namespace ulog

#endif
