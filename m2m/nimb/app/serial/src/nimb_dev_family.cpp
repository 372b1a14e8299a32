/*
 * Copies a caller's path text after checking its memory, and carries a device event in two steps:
 * post_event packs it into a callback record for a worker, and deliver_event turns the unpacked
 * values into the record indicated to the application.
 */
#include "nimb_dev_family.h"

using namespace nimb_rm;

namespace nimb_dev {

bool text_of(nimb_rm_context *context, uint32_t address, char (&out)[kPathMax + 1]) {
  for (uint32_t n = 0; n < kPathMax; n++) {
    if (!in_context(context, address + n, 1)) return false;
    out[n] = *reinterpret_cast<const char *>(address + n);
    if (!out[n]) return true;
  }
  return false;
}

void post_event(uint32_t firmware_handle, uint32_t event, uint32_t size, const void *data, void *context,
                nimb_rm_worker worker, bool no_wait) {
  nimb_rm_callback_record r{};
  r.words[0] = firmware_handle;
  r.words[1] = event;
  uint32_t value = 0;
  // At most four bytes are kept; a shorter datum, such as a one-byte flag, leaves the other bytes
  // of value zero.
  if (data) memcpy(&value, data, size < sizeof value ? size : sizeof value);
  r.words[3] = value;
  r.context = static_cast<nimb_rm_context *>(context);
  r.worker = worker;
  if (no_wait)
    nimb_rm_post_callback_no_wait(&r);
  else
    nimb_rm_post_callback(&r);
}

void deliver_event(uint16_t family, uint32_t firmware_handle, uint32_t event, uint16_t event_size, uint32_t value,
                   nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = firmware_handle;
  ev.event = static_cast<uint16_t>(event);
  ev.event_size = event_size;
  ev.value = value;
  nimb_rm_ind_event(family, &ev, sizeof ev, context);
}

}  // namespace nimb_dev
