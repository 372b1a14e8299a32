// Family 15 of the request dispatcher: loaded applications reach the nimb
// USB serial API through handles of their own, every path and buffer
// checked against their memory, and their events delivered by the
// request-support tasks. An application never gives the driver a function
// or a user value of its own: the family's callback and the caller's
// context stand in for them, and the commands that would hand over or read
// back other values are refused.
#include <string.h>

#include <string>

#include "nimb_rm_internal.h"
#include "nimb_usb.h"

using namespace nimb_rm;

namespace {

constexpr uint32_t kPathMax = 64;
uint32_t g_next_handle;

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

bool text_of(nimb_rm_context *c, uint32_t address, std::string &out) {
  out.clear();
  for (uint32_t n = 0; n < kPathMax; n++) {
    if (!in_context(c, address + n, 1)) return false;
    char ch = *reinterpret_cast<const char *>(address + n);
    if (!ch) return true;
    out += ch;
  }
  return false;
}

void deliver(uint32_t handle, uint32_t event, uint16_t, uint32_t value, nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = nimb_rm_handle_application(context, NIMB_FAMILY_USB, handle);
  ev.event = static_cast<uint16_t>(event);
  ev.event_size = 4;
  ev.value = value;
  if (ev.handle) nimb_rm_ind(NIMB_FAMILY_USB, 0, &ev, sizeof ev, nullptr, 0, context);
}

// On the USB layer's context or the writer's thread: only posts.
void service_callback(nimb_usb_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  uint32_t value = 0;
  if (data) memcpy(&value, data, size < sizeof value ? size : sizeof value);
  r.words[3] = value;
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = deliver;
  nimb_rm_post_callback(&r);
}

}  // namespace

extern "C" uint32_t nimb_usb_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_usb_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_USB, req.handle));
  if (!h) h = NIMB_USB_HANDLE_INVALID;
  switch (subfamily) {
  case NIMB_USB_SUB_OPEN: {
    std::string path;
    if (!text_of(context, req.pointer, path)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_usb_handle made = nimb_usb_open(path.c_str(), req.value);
    uint32_t app = 0xFFFFFFFFu;
    if (made != NIMB_USB_HANDLE_INVALID) {
      do app = ++g_next_handle; while (app == 0 || app == 0xFFFFFFFFu);
      if (!nimb_rm_handle_add(context, NIMB_FAMILY_USB, reinterpret_cast<uint32_t>(made), app)) {
        nimb_usb_close(made);
        app = 0xFFFFFFFFu;
      }
    }
    put_word(response, app);
    return 0;
  }
  case NIMB_USB_SUB_CLOSE: {
    int32_t r = nimb_usb_close(h);
    if (r == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_USB, req.handle);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  case NIMB_USB_SUB_IOCTL: {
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
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  case NIMB_USB_SUB_READ:
  case NIMB_USB_SUB_WRITE: {
    if (req.length && (!req.pointer || !in_context(context, req.pointer, req.length)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    auto *buffer = reinterpret_cast<void *>(req.pointer);
    int32_t r = subfamily == NIMB_USB_SUB_READ ? nimb_usb_read(h, buffer, req.length)
                                               : nimb_usb_write(h, buffer, req.length);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

// A stopped module's USB devices are closed: nobody would read them any more.
extern "C" void nimb_usb_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_USB, &app, &firmware))
    nimb_usb_close(reinterpret_cast<nimb_usb_handle>(firmware));
}
