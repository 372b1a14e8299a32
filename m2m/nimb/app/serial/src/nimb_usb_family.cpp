// Family 15 of the request dispatcher: loaded applications reach the nimb
// USB serial API through handles of their own, every path and buffer
// checked against their memory, and their events delivered by the
// request-support tasks. An application never gives the driver a function
// or a user value of its own: the family's callback and the caller's
// context stand in for them, and the commands that would hand over or read
// back other values are refused.
#include "nimb_dev_family.h"
#include "nimb_usb.h"

using namespace nimb_rm;

namespace {

uint32_t g_next_handle;

void deliver(uint32_t handle, uint32_t event, uint16_t, uint32_t value, nimb_rm_context *context) {
  nimb_dev::deliver_event(NIMB_FAMILY_USB, handle, event, 4, value, context);
}

// On the USB layer's context (under the stack's giant mutex) or the
// writer's thread: only posts, and never waits. A post that waited for a
// busy application held the whole USB stack, and with it the application's
// own next write.
void service_callback(nimb_usb_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  nimb_dev::post_event(reinterpret_cast<uint32_t>(h), event, size, data, user, deliver, true);
}

uint32_t family_ioctl(nimb_usb_handle h, const nimb_dev_req &req, void *response, nimb_rm_context *context) {
  int32_t r = -1;
  bool wanted = false, known_command = true;
  if (req.command == 0) {
    uint32_t first = 0;
    if (req.pointer) {
      if (!in_context(context, req.pointer, sizeof first)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      memcpy(&first, reinterpret_cast<const void *>(req.pointer), sizeof first);
    }
    wanted = first != 0;
  } else if (req.command == 2) {
    wanted = req.pointer != 0;
  } else {
    // The other commands hand the driver the application's values or
    // read the firmware's back.
    known_command = false;
  }
  if (known_command) {
    uintptr_t pair[2] = {0, 0};
    if (wanted) {
      pair[0] = reinterpret_cast<uintptr_t>(service_callback);
      pair[1] = reinterpret_cast<uintptr_t>(context);
    }
    r = nimb_usb_ioctl(h, 0, reinterpret_cast<uintptr_t>(pair));
  }
  nimb_dev::put_word(response, static_cast<uint32_t>(r));
  return 0;
}

const nimb_dev::family<nimb_usb_handle> kUsb = {
    .id = NIMB_FAMILY_USB,
    .invalid = NIMB_USB_HANDLE_INVALID,
    .open = nimb_usb_open,
    .close = nimb_usb_close,
    .read = nimb_usb_read,
    .write = nimb_usb_write,
    .ioctl = family_ioctl,
};

}  // namespace

extern "C" uint32_t nimb_usb_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  return nimb_dev::dispatch(kUsb, g_next_handle, subfamily, request, response, context);
}

extern "C" void nimb_usb_release_context(nimb_rm_context *context) { nimb_dev::release(kUsb, context); }
