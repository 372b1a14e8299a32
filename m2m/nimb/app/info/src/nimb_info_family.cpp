// Family 10 of the request dispatcher: loaded applications reach the
// information API through handles of their own; the answer's text is
// copied into the application's buffer.
#include <string.h>

#include "nimb_info.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

}  // namespace

extern "C" uint32_t nimb_info_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_info_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_INFO, req.handle));
  switch (subfamily) {
  case NIMB_INFO_SUB_INIT: {
    // The object is paired with the handle the application gave in word 4,
    // as in every family, not with one made up here that it never sent;
    // a caller that reads its handle back finds that one where `pointer`
    // names.
    if (req.pointer && ((req.pointer & 3u) || !in_context(context, req.pointer, 4)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_info_handle made = nullptr;
    uint32_t r = nimb_info_init(&made);
    // A second object under a handle already paired could never be reached.
    if (r == NIMB_RESULT_SUCCESS &&
        !nimb_rm_handle_add(context, NIMB_FAMILY_INFO, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_info_deinit(made);
      r = 0;
    }
    if (r == NIMB_RESULT_SUCCESS && req.pointer) memcpy(reinterpret_cast<void *>(req.pointer), &req.handle, 4);
    put_word(response, r);
    return 0;
  }
  case NIMB_INFO_SUB_DEINIT: {
    int32_t r = h ? nimb_info_deinit(h) : -1;
    if (h) nimb_rm_handle_remove(context, NIMB_FAMILY_INFO, req.handle);
    put_word(response, r == 0 ? 1u : 0u);
    return 0;
  }
  case NIMB_INFO_SUB_GET: {
    if (!req.pointer || !req.length || !in_context(context, req.pointer, req.length))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    const char *text = nullptr;
    uint32_t r = h ? nimb_info_get(h, req.command, &text) : 0;
    if (r == 1) {
      const size_t n = strnlen(text, req.length - 1);
      memcpy(reinterpret_cast<void *>(req.pointer), text, n);
      reinterpret_cast<char *>(req.pointer)[n] = '\0';
    }
    put_word(response, r);
    return 0;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

// A stopped module's information handles are released.
void nimb_info_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_INFO, &app, &firmware))
    nimb_info_deinit(reinterpret_cast<nimb_info_handle>(firmware));
}
