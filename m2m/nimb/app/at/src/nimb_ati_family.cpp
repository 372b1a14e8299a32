// Family 21 of the request dispatcher: loaded applications drive AT
// instances under handles of their own; the instance's events reach them
// through the request-support tasks.
#include <string.h>

#include "nimb_ati.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// On the parser's thread: only posts.
void trampoline(nimb_ati_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  uint16_t count = 0;
  if (data && size == 2) memcpy(&count, data, sizeof count);
  r.words[3] = count;
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_ati_callback_priv;
  nimb_rm_post_callback(&r);
}

}  // namespace

// On a support task: the event as the application's indication.
extern "C" void nimb_ati_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t value,
                                       nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = handle;
  ev.event = static_cast<uint16_t>(event);
  ev.event_size = event == NIMB_ATI_EV_RESPONSE ? 2 : 0;
  ev.value = value;
  nimb_rm_ind_event(NIMB_FAMILY_ATI, &ev, sizeof ev, context);
}

extern "C" uint32_t nimb_ati_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_ati_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_ati_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_ATI, req.handle));
  switch (subfamily) {
  case NIMB_ATI_SUB_INIT: {
    if (!req.handle || h) {
      put_word(response, 0);
      return 0;
    }
    nimb_ati_handle made = nullptr;
    int32_t r = nimb_ati_init(&made, req.instance, trampoline, context);
    if (r == 1 && !nimb_rm_handle_add(context, NIMB_FAMILY_ATI, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_ati_deinit(made);
      r = 0;
    }
    put_word(response, static_cast<uint32_t>(static_cast<uint8_t>(r)));
    return 0;
  }
  case NIMB_ATI_SUB_DEINIT: {
    int32_t r = nimb_ati_deinit(h);
    if (r == 1) nimb_rm_handle_remove(context, NIMB_FAMILY_ATI, req.handle);
    put_word(response, static_cast<uint32_t>(static_cast<uint8_t>(r)));
    return 0;
  }
  case NIMB_ATI_SUB_SEND:
  case NIMB_ATI_SUB_RECEIVE: {
    if (req.length && (!req.buffer || !in_context(context, req.buffer, req.length)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    auto *buffer = reinterpret_cast<void *>(req.buffer);
    uint32_t r = subfamily == NIMB_ATI_SUB_SEND
                     ? static_cast<uint32_t>(static_cast<uint8_t>(nimb_ati_send_cmd(h, buffer, req.length)))
                     : nimb_ati_rcv_resp(h, buffer, req.length);
    put_word(response, r);
    return 0;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

void nimb_ati_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_ATI, &app, &firmware))
    nimb_ati_deinit(reinterpret_cast<nimb_ati_handle>(firmware));
}
