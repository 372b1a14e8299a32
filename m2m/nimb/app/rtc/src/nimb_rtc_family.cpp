// Family 19 of the request dispatcher: loaded applications open the RTC
// under handles of their own and read or set the time through its ioctl.
#include <string.h>

#include "nimb_rm_internal.h"
#include "nimb_rtc.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// The descriptor is kept as descriptor + 1 so that descriptor 0 pairs too.
int32_t fd_of(nimb_rm_context *context, uint32_t handle) {
  return static_cast<int32_t>(nimb_rm_handle_firmware(context, NIMB_FAMILY_RTC, handle)) - 1;
}

uint32_t argument_size(uint32_t request) {
  switch (request) {
  case NIMB_RTC_GET_TIME:
  case NIMB_RTC_SET_TIME: return sizeof(nimb_rtc_time);
  case NIMB_RTC_GET_SECONDS:
  case NIMB_RTC_SET_SECONDS: return sizeof(uint32_t);
  default: return 0;
  }
}

}  // namespace

extern "C" uint32_t nimb_rtc_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  int32_t r;
  switch (subfamily) {
  case NIMB_RTC_SUB_OPEN: {
    char path[sizeof NIMB_RTC_PATH + 1] = {};
    for (uint32_t n = 0; n + 1 < sizeof path; n++) {
      if (!req.pointer || !in_context(context, req.pointer + n, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      path[n] = *reinterpret_cast<const char *>(req.pointer + n);
      if (!path[n]) break;
    }
    r = req.handle ? nimb_rtc_open(path, req.value) : -1;
    // A second descriptor under a handle already paired could never be
    // reached.
    if (r != -1 && !nimb_rm_handle_add(context, NIMB_FAMILY_RTC, static_cast<uint32_t>(r) + 1, req.handle)) {
      nimb_rtc_close(r);
      r = -1;
    }
    break;
  }
  case NIMB_RTC_SUB_CLOSE:
    r = nimb_rtc_close(fd_of(context, req.handle));
    if (r == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_RTC, req.handle);
    break;
  case NIMB_RTC_SUB_IOCTL: {
    const uint32_t size = argument_size(req.command);
    if (size && (!req.pointer || (req.pointer & 3u) || !in_context(context, req.pointer, size)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_rtc_ioctl(fd_of(context, req.handle), req.command, reinterpret_cast<void *>(req.pointer));
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// A stopped module's RTC descriptors are closed.
extern "C" void nimb_rtc_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_RTC, &app, &firmware))
    nimb_rtc_close(static_cast<int32_t>(firmware) - 1);
}
