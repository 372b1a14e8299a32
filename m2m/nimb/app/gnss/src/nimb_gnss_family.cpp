// Family 3 of the request dispatcher: loaded applications reach the GNSS
// API through handles of their own; position reports reach them, record
// and all, through the request-support tasks.
#include <string.h>

#include "nimb_gnss.h"
#include "nimb_rm_internal.h"
#include "nimb_os.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

}  // namespace

// The report travels in a block of the nimb pool, freed by its worker.
extern "C" void nimb_gnss_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t block,
                                        nimb_rm_context *context) {
  auto *ev = reinterpret_cast<nimb_gnss_event *>(block);
  ev->head.handle = handle;
  const uint16_t size = event == NIMB_GNSS_EVENT_POSITION ? sizeof(nimb_gnss_event) : sizeof(nimb_event20);
  nimb_rm_ind_event(NIMB_FAMILY_GNSS, &ev->head, size, context);
  nimb_os_free(ev);
}

namespace {

void trampoline(nimb_gnss_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  auto *ev = static_cast<nimb_gnss_event *>(nimb_os_calloc(1, sizeof(nimb_gnss_event)));
  if (!ev) return;
  ev->head.size = sizeof(nimb_event20);
  ev->head.event = static_cast<uint16_t>(event);
  ev->head.event_size = static_cast<uint16_t>(size);
  ev->head.value = size;
  if (event == NIMB_GNSS_EVENT_POSITION && data && size == sizeof ev->report) memcpy(ev->report, data, size);
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  r.words[3] = reinterpret_cast<uint32_t>(ev);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_gnss_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(ev);
}

}  // namespace

extern "C" uint32_t nimb_gnss_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  if (!response) {
    NIMB_TRACE("nimb_gnss_dispatcher_req_priv - nimb_resp == NULL - NIMB_REQIND_ERROR_INVALID_PARAMETER");
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  if (!request) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_gnss_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_GNSS, req.handle));
  uint32_t r;
  switch (subfamily) {
  case NIMB_GNSS_SUB_INIT: {
    // The object is paired with the handle the application gave in word 4,
    // as in every family, not with one made up here that it never sent;
    // a caller that reads its handle back finds that one where `pointer`
    // names.
    if (req.pointer && ((req.pointer & 3u) || !in_context(context, req.pointer, 4)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_gnss_handle made = nullptr;
    r = nimb_gnss_init(&made, trampoline, context);
    // A second object under a handle already paired could never be reached.
    if (r == NIMB_RESULT_SUCCESS &&
        !nimb_rm_handle_add(context, NIMB_FAMILY_GNSS, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_gnss_deinit(made);
      r = 0;
    }
    if (r == NIMB_RESULT_SUCCESS && req.pointer) memcpy(reinterpret_cast<void *>(req.pointer), &req.handle, 4);
    break;
  }
  case NIMB_GNSS_SUB_DEINIT:
    r = nimb_gnss_deinit(h);
    if (r == 1) nimb_rm_handle_remove(context, NIMB_FAMILY_GNSS, req.handle);
    break;
  case NIMB_GNSS_SUB_ENABLE: r = nimb_gnss_enable(h, req.command); break;
  case NIMB_GNSS_SUB_DISABLE: r = nimb_gnss_disable(h, req.command); break;
  case NIMB_GNSS_SUB_START: r = nimb_gnss_start(h); break;
  case NIMB_GNSS_SUB_STOP: r = nimb_gnss_stop(h); break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, r);
  return 0;
}

void nimb_gnss_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_GNSS, &app, &firmware))
    nimb_gnss_deinit(reinterpret_cast<nimb_gnss_handle>(firmware));
}
