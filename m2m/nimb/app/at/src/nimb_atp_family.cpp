// Family 12 of the request dispatcher: loaded applications register AT
// commands under handles of their own and answer them; a forwarded
// command reaches them through the request-support tasks.
#include <string.h>

#include "nimb_atp.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// The parameters as the daemon gives them, each ended by a NUL, up to the
// first empty one or the room.
void copy_params(char *out, uint32_t room, const char *params) {
  uint32_t at = 0;
  while (at + 1 < room) {
    const uint32_t n = (uint32_t)strnlen(params, room - at - 1);
    if (n == 0) break;
    memcpy(out + at, params, n);
    at += n + 1;  // the NUL is in place: the record is zeroed
    params += n + 1;
  }
}

}  // namespace

// On a support task: the forwarded command as the application's
// indication; its block goes back to the nimb pool.
extern "C" void nimb_atp_callback_priv(uint32_t record, uint32_t, uint16_t, uint32_t, nimb_rm_context *context) {
  auto *ev = reinterpret_cast<nimb_atp_event *>(record);
  nimb_rm_ind_event(NIMB_FAMILY_ATP, &ev->head, sizeof *ev, context);
  nimb_os_free(ev);
}

namespace {

// On the forwarding daemon's thread: copies and posts.
void trampoline(nimb_atp_handle h, uint32_t event, const char *name, const char *params, uint8_t op, void *user) {
  auto *ev = static_cast<nimb_atp_event *>(nimb_os_calloc(1, sizeof(nimb_atp_event)));
  if (!ev) return;
  ev->head.size = sizeof ev->head;
  ev->head.handle = reinterpret_cast<uint32_t>(h);  // the application's, once on the support task
  ev->head.event = static_cast<uint16_t>(event);
  ev->head.event_size = sizeof *ev - sizeof ev->head;
  ev->head.value = op;
  strncpy(ev->name, name, sizeof ev->name - 1);
  copy_params(ev->params, sizeof ev->params, params);
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(ev);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_atp_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(ev);
}

// The application's text, NUL-ended within its length and its context.
bool text_of(nimb_rm_context *context, const nimb_atp_req &req, char *out, uint32_t room) {
  if (!req.text || !req.length || req.length >= room || !in_context(context, req.text, req.length)) return false;
  memcpy(out, reinterpret_cast<const void *>(req.text), req.length);
  out[req.length] = 0;
  return true;
}

}  // namespace

extern "C" uint32_t nimb_atp_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  NIMB_TRACE_1("nimb_atp_dispatcher_req_priv %d", subfamily);
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_atp_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_atp_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_ATP, req.handle));
  uint8_t r = 0;
  switch (subfamily) {
  case NIMB_ATP_SUB_INIT: {
    if (!req.handle || h) break;
    nimb_atp_handle made = nullptr;
    r = nimb_atp_init(&made, trampoline, context);
    if (r == 1 && !nimb_rm_handle_add(context, NIMB_FAMILY_ATP, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_atp_deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_ATP_SUB_DEINIT:
    r = nimb_atp_deinit(h);
    if (r == 1) nimb_rm_handle_remove(context, NIMB_FAMILY_ATP, req.handle);
    break;
  case NIMB_ATP_SUB_REGISTER:
  case NIMB_ATP_SUB_DEREGISTER:
  case NIMB_ATP_SUB_MSGOUT: {
    char text[NIMB_ATP_ANSWER_LEN];
    const uint32_t room = subfamily == NIMB_ATP_SUB_MSGOUT ? sizeof text : NIMB_ATP_NAME_LEN;
    if (!text_of(context, req, text, room)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == NIMB_ATP_SUB_REGISTER     ? nimb_atp_register(h, text)
        : subfamily == NIMB_ATP_SUB_DEREGISTER ? nimb_atp_deregister(h, text)
                                               : nimb_atp_msgout(h, text);
    break;
  }
  case NIMB_ATP_SUB_RELEASE: r = nimb_atp_release(h, req.value ? 1 : 0); break;
  default:
    // Input mode, rx/tx, profile parameters, URCs, forwarding, the
    // instance handle and the command configuration are not built.
    return subfamily <= 21 && subfamily != 9 ? NIMB_REQIND_ERROR_NOT_AVAILABLE : NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, r);
  return 0;
}

void nimb_atp_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_ATP, &app, &firmware))
    nimb_atp_deinit(reinterpret_cast<nimb_atp_handle>(firmware));
}
