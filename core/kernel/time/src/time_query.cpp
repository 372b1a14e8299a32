// The time query of the zubo time call: read in the format asked, then
// written out. An application's destination is checked against its own
// memory before a byte is written, so a loaded application cannot have
// the kernel write into the firmware for it.
#include "zubo_time.h"

#include <string.h>

#include "qw.h"
#include "time_genoff.h"
#include "time_jul.h"
#include "timer.h"
#include "vekt_mem.h"

namespace {

constexpr int32_t kOk = 0, kCopyFailed = -1, kBadArgument = -2;

static_assert(sizeof(qword_type) == 8 && sizeof(time_julian_type) == 14, "the formats fit the 16-byte buffer");

}  // namespace

extern "C" int32_t zubo_time_get_body(uint32_t format, void *buffer, uint32_t caller_tag) {
  if (!buffer) return kBadArgument;
  union {
    qword_type stamp;
    uint64_t ms;
    uint32_t secs;
    time_julian_type julian;
    uint8_t bytes[ZUBO_TIME_BUFFER_SIZE];
  } value;
  memset(&value, 0, sizeof value);
  uint32_t size = 0;
  switch (format) {
  case ZUBO_TIME_FORMAT_TIMESTAMP:
    time_get(&value.stamp);
    size = sizeof value.stamp;
    break;
  case ZUBO_TIME_FORMAT_MS:
    value.ms = time_get_ms_native();
    size = sizeof value.ms;
    break;
  case ZUBO_TIME_FORMAT_SECS:
    value.secs = time_get_secs();
    size = sizeof value.secs;
    break;
  case ZUBO_TIME_FORMAT_JULIAN:
    time_get_julian(&value.julian);
    size = sizeof value.julian;
    break;
  default:
    return kBadArgument;
  }
  if (caller_tag == TIMER_CALLER_APPLICATION)
    return vekt_user_copy(buffer, size, &value, size) == 0 ? kOk : kCopyFailed;
  memcpy(buffer, &value, size);
  return kOk;
}
