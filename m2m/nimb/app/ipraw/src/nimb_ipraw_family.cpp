// Family 13 of the request dispatcher: raw IP sockets on handles of the
// application's own. The polling task's counts reach the application as
// events through the request-support tasks; send and recv run on the
// caller's thread straight into and out of its memory, once checked.
#include <string.h>

#include "nimb_ipraw.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// 0 stands for "not wanted"; anything else must lie in the caller's memory.
bool optional_room(nimb_rm_context *c, uint32_t address, uint32_t length) {
  return !address || in_context(c, address, length);
}

}  // namespace

// On a support task: the count as the application's indication.
extern "C" void nimb_ipraw_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t count,
                                         nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = handle;
  ev.event = static_cast<uint16_t>(event);
  ev.value = count;
  nimb_rm_ind_event(NIMB_FAMILY_IPRAW, &ev, sizeof ev, context);
}

namespace {

// On "IPRawTask" with the handle list locked: only posts.
void trampoline(nimb_ipraw_handle h, uint32_t event, uint16_t count, void *user) {
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  r.words[3] = count;
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_ipraw_callback_priv;
  nimb_rm_post_callback(&r);
}

}  // namespace

extern "C" uint32_t nimb_ipraw_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                   nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_IPRAW_SUB_RECV) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_ipraw_req req;
  memcpy(&req, request, sizeof req);
  const uint32_t *a = req.arg;
  auto h = reinterpret_cast<nimb_ipraw_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_IPRAW, req.handle));
  int32_t r = 0;
  switch (subfamily) {
  case NIMB_IPRAW_SUB_INIT: {
    if (!req.handle || h) break;
    nimb_ipraw_handle made = nullptr;
    r = nimb_ipraw_init(&made, trampoline, context);
    if (made && !nimb_rm_handle_add(context, NIMB_FAMILY_IPRAW, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_ipraw_deinit(made);
      r = 0;
    } else if (made && r != 1) {
      // A handle the task cannot serve would never hear of its data.
      nimb_rm_handle_remove(context, NIMB_FAMILY_IPRAW, req.handle);
      nimb_ipraw_deinit(made);
    }
    break;
  }
  case NIMB_IPRAW_SUB_DEINIT:
    if (!h) break;
    nimb_rm_handle_remove(context, NIMB_FAMILY_IPRAW, req.handle);
    r = nimb_ipraw_deinit(h);
    break;
  case NIMB_IPRAW_SUB_CONF_SET:
    r = h ? nimb_ipraw_conf_set(h, static_cast<uint8_t>(a[0] > 0xFF ? 0xFF : a[0]),
                                static_cast<uint16_t>(a[1]), static_cast<uint8_t>(a[2] > 0xFF ? 0 : a[2]))
          : -1;
    break;
  case NIMB_IPRAW_SUB_CONF_GET: {
    if (!optional_room(context, a[0], 1) || !optional_room(context, a[1], 2) || !optional_room(context, a[2], 1))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t family = 0, cid = 0;
    uint16_t timeout = 0;
    r = h ? nimb_ipraw_conf_get(h, &family, &timeout, &cid) : -1;
    if (r == 1) {
      if (a[0]) *reinterpret_cast<uint8_t *>(a[0]) = family;
      if (a[1]) memcpy(reinterpret_cast<void *>(a[1]), &timeout, 2);
      if (a[2]) *reinterpret_cast<uint8_t *>(a[2]) = cid;
    }
    break;
  }
  case NIMB_IPRAW_SUB_SEND:
  case NIMB_IPRAW_SUB_RECV: {
    const int32_t length = static_cast<int32_t>(a[1]);
    if (length < 0 || !a[0] || !in_context(context, a[0], length ? static_cast<uint32_t>(length) : 1))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (!h) {
      r = -1;
      break;
    }
    r = subfamily == NIMB_IPRAW_SUB_SEND ? nimb_ipraw_send(h, reinterpret_cast<const void *>(a[0]), length)
                                         : nimb_ipraw_recv(h, reinterpret_cast<void *>(a[0]), length);
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// A stopped module's raw sockets close with it.
void nimb_ipraw_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_IPRAW, &app, &firmware))
    nimb_ipraw_deinit(reinterpret_cast<nimb_ipraw_handle>(firmware));
}
