// Family 16 of the request dispatcher: loaded applications reach the nimb
// UART API through handles of their own, every text, buffer and output
// place checked against their memory, and their events delivered by the
// request-support tasks.
#include "nimb_dev_family.h"
#include "nimb_uart.h"

using namespace nimb_rm;

namespace {

// Incremented before use, so the first handle is 1; dispatch skips 0 and kNoHandle when it wraps.
uint32_t g_next_handle;

void deliver(uint32_t handle, uint32_t event, uint16_t, uint32_t value, nimb_rm_context *context) {
  // post_event does not put the size in its record, so it is worked out again from the event: 1
  // for the DTR flag, 4 for a byte count.
  nimb_dev::deliver_event(NIMB_FAMILY_UART, handle, event, event == NIMB_UART_EVENT_DTR ? 1 : 4, value, context);
}

// On the platform's callback context: only posts.
void service_callback(nimb_uart_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  nimb_dev::post_event(reinterpret_cast<uint32_t>(h), event, size, data, user, deliver);
}

// Must match what nimb_uart_ioctl writes for the same request, since this many bytes are checked
// and copied: request 3 puts a 32-bit baud, 15 a 16-bit timeout, 5 a single byte.
uint32_t out_size(uint32_t command) {
  switch (command) {
  case 1: return sizeof(nimb_uart_cfg);
  case 3: return 4;
  case 15:
  case 17: return 2;
  default: return 1;
  }
}

int32_t set_callback(nimb_uart_handle h, nimb_rm_context *context, bool wanted) {
  if (!wanted) return nimb_uart_ioctl(h, 18, 0);
  // The context goes in before the callback, so an event arriving between the two calls cannot
  // reach service_callback without it.
  int32_t a = nimb_uart_ioctl(h, 20, reinterpret_cast<uintptr_t>(context));
  int32_t b = nimb_uart_ioctl(h, 18, reinterpret_cast<uintptr_t>(service_callback));
  return a | b;
}

uint32_t family_ioctl(nimb_uart_handle h, const nimb_dev_req &req, void *response, nimb_rm_context *context) {
  const uint32_t c = req.command;
  int32_t r;
  if (c == 0) {
    nimb_uart_cfg cfg;
    if (!in_context(context, req.pointer, sizeof cfg)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memcpy(&cfg, reinterpret_cast<const void *>(req.pointer), sizeof cfg);
    const bool wanted = cfg.callback != nullptr;
    // The application's own function is no firmware callback.
    cfg.callback = nullptr;
    cfg.user = nullptr;
    r = nimb_uart_ioctl(h, 0, reinterpret_cast<uintptr_t>(&cfg));
    if (r == 0) r = set_callback(h, context, wanted);
  } else if (c == 18) {
    // The application's pointer is only tested for null; the function installed is
    // service_callback.
    r = set_callback(h, context, req.pointer != 0);
  } else if (c <= 17 && (c & 1u)) {
    // The answer is built here and copied out only on success, so a failed request leaves the
    // application's memory as it was.
    nimb_uart_cfg out{};
    const uint32_t n = out_size(c);
    if (!req.pointer || !in_context(context, req.pointer, n)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_uart_ioctl(h, c, reinterpret_cast<uintptr_t>(&out));
    // These two hold the firmware's own callback and context, which are not the application's to
    // see.
    if (c == 1) out.callback = nullptr, out.user = nullptr;
    if (r == 0) memcpy(reinterpret_cast<void *>(req.pointer), &out, n);
  } else if (c <= 16) {
    r = nimb_uart_ioctl(h, c, req.value);
  } else {
    // Commands above 18 end here, and the response word stays as it was. Number 20, for one, would
    // replace the context that service_callback is given.
    return 0;
  }
  nimb_dev::put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// dispatch puts .invalid in place of an application handle it does not know; known refuses it, so
// closing such a handle answers -1.
const nimb_dev::family<nimb_uart_handle> kUart = {
    .id = NIMB_FAMILY_UART,
    .invalid = NIMB_UART_HANDLE_INVALID,
    .open = nimb_uart_open,
    .close = nimb_uart_close,
    .read = nimb_uart_read,
    .write = nimb_uart_write,
    .ioctl = family_ioctl,
};

}  // namespace

extern "C" uint32_t nimb_uart_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  return nimb_dev::dispatch(kUart, g_next_handle, subfamily, request, response, context);
}

void nimb_uart_release_context(nimb_rm_context *context) { nimb_dev::release(kUart, context); }
