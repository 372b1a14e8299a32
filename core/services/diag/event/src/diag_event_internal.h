// The event service's state, shared by the queue and report path and the
// mask commands.
#ifndef DIAG_EVENT_INTERNAL_H
#define DIAG_EVENT_INTERNAL_H

#include <cstdint>

#include "diag_event.h"
#include "queue.h"
#include "timer.h"
#include "vekt.h"

namespace event {

constexpr uint16_t kMaskBits = EVENT_LAST_ID + 1; // 3235
constexpr uint32_t kPresetBits = EVENT_PRESET_BYTES * 8;

// A queued event, from the diagnostic task's event heap.
struct __attribute__((packed)) event_rec {
  queue_link_type link;
  uint8_t streams;  // bit 0 stream 1 (bit 7 also taken as stream 1)
  uint8_t ext;      // nonzero: reported under an extended header
  uint32_t ext_id;
  uint16_t id;      // the event id, flags added when it is reported
  uint32_t ts_lo;   // time of the report call
  uint32_t ts_hi;
  uint8_t length;   // payload bytes, which follow
};
static_assert(sizeof(event_rec) == 21);

struct preset {
  uint8_t status;
  uint16_t bits;
  uint32_t length;
  uint8_t mask[EVENT_PRESET_BYTES];
};

struct service {
  uint8_t mask[EVENT_MASK_BYTES];
  preset presets[1]; // streams 1 and 2 share preset 1
  uint8_t *current;  // the mask of the current preset
  uint8_t preset_id = 1;
  uint8_t config = 0; // bit 0 reporting on for stream 1, bit 1 stream 2
  uint16_t last_id = EVENT_LAST_ID;
  queue_type q{};
  uint32_t queued_bytes = 0;
  void *last_to_report = nullptr;
  bool report_pending = false;
  void *flush_marker = nullptr;
  uint32_t drops = 0;
  uint64_t first_drop_ts = 0;
  uint32_t allocs = 0, alloc_failures = 0, reports = 0;
  uint32_t lost = 0; // every event dropped, for the statistics command
  uint32_t threshold = 128, per_packet = 50, packet_length = 512, stale_ms = 1000;
  timer_type report_timer{};
  timer_type stale_timer{};
  vekt_mutex_t alloc_lock{};  // "MUTEX_EVENT_CS"
  vekt_mutex_t qlen_lock{};   // "MUTEX_EVENT_Q_LEN_CS"
  vekt_mutex_t report_lock{}; // "MUTEX_EVENT_RPT_LAST_CS"
  vekt_mutex_t preset_lock{}; // "MUTEX_EVENT_PRESET_MASK_CS"
  bool ready = false;
};

extern service g;

void sat_inc(uint32_t *counter);
void request_report();
void start_stale_timer();
void stop_stale_timer();
void masks_changed();
void register_commands();

} // namespace event

#endif
