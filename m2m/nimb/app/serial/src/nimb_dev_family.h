// What the device families of the request dispatcher share (family 15, USB
// serial, and family 16, UART): the application's handles stand for the
// firmware's in the context's handle list, paths and buffers are checked
// against the caller's memory, and the events the device raises on its own
// context are posted to the request-support tasks, which deliver them.
// Only the ioctl commands are a family's own.
#ifndef NIMB_DEV_FAMILY_H
#define NIMB_DEV_FAMILY_H

#include <stdint.h>
#include <string.h>

#include "nimb_rm_internal.h"

namespace nimb_dev {

// The application's handle of a failed open.
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
// The longest path an application may name, without its NUL.
constexpr uint32_t kPathMax = 64;

// The response's word at 4.
inline void put_word(void *response, uint32_t value) {
  memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value);
}

// The NUL-ended text at address, all of it in the caller's memory and at
// most kPathMax characters long.
bool text_of(nimb_rm_context *context, uint32_t address, char (&out)[kPathMax + 1]);

// Posts a device event (first word of data, if any) for the worker to run
// on a support task; on the device's own callback context it only posts.
// With no_wait the event is dropped rather than waited for when every
// support record is busy: a driver's context holding its locks must not
// wait for an application's pace (the events still queued are delivered,
// and a reader woken by them reads what the dropped one told of).
void post_event(uint32_t firmware_handle, uint32_t event, uint32_t size, const void *data, void *context,
                nimb_rm_worker worker, bool no_wait = false);
// Delivers an event of the firmware handle as a nimb_event20 record to the
// context's application, if the handle is still the application's.
void deliver_event(uint16_t family, uint32_t firmware_handle, uint32_t event, uint16_t event_size, uint32_t value,
                   nimb_rm_context *context);

// A device family's API on its firmware handles.
template <typename Handle> struct family {
  uint16_t id;
  Handle invalid;
  Handle (*open)(const char *path, uint32_t flags, ...);
  int32_t (*close)(Handle handle);
  int32_t (*read)(Handle handle, void *buffer, uint32_t size);
  int32_t (*write)(Handle handle, const void *buffer, uint32_t length);
  // The family's ioctl request on a firmware handle (the invalid one when
  // the application's handle is not known).
  uint32_t (*ioctl)(Handle handle, const nimb_dev_req &req, void *response, nimb_rm_context *context);
};

// Subfamilies 0 open, 1 close, 2 ioctl, 3 read and 4 write of a device
// family; next_handle draws the application's handles.
template <typename Handle>
uint32_t dispatch(const family<Handle> &f, uint32_t &next_handle, uint16_t subfamily, void *request, void *response,
                  nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<Handle>(nimb_rm_handle_firmware(context, f.id, req.handle));
  if (!h) h = f.invalid;
  switch (subfamily) {
  case 0: {
    char path[kPathMax + 1];
    if (!text_of(context, req.pointer, path)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    Handle made = f.open(path, req.value);
    uint32_t app = kNoHandle;
    if (made != f.invalid) {
      do app = ++next_handle; while (app == 0 || app == kNoHandle);
      if (!nimb_rm_handle_add(context, f.id, reinterpret_cast<uint32_t>(made), app)) {
        f.close(made);
        app = kNoHandle;
      }
    }
    put_word(response, app);
    return 0;
  }
  case 1: {
    int32_t r = f.close(h);
    if (r == 0) nimb_rm_handle_remove(context, f.id, req.handle);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  case 2: return f.ioctl(h, req, response, context);
  case 3:
  case 4: {
    if (req.length && (!req.pointer || !nimb_rm::in_context(context, req.pointer, req.length)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    auto *buffer = reinterpret_cast<void *>(req.pointer);
    int32_t r = subfamily == 3 ? f.read(h, buffer, req.length) : f.write(h, buffer, req.length);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

// A stopped module's devices are closed: nobody would read them any more.
template <typename Handle> void release(const family<Handle> &f, nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, f.id, &app, &firmware)) f.close(reinterpret_cast<Handle>(firmware));
}

}  // namespace nimb_dev

#endif
