// Family 24 of the request dispatcher: loaded applications reach the
// backup service through handles of their own.
#include <string.h>

#include "nimb_appmng.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

}  // namespace

extern "C" uint32_t nimb_backup_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                    nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_backup_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_BACKUP, req.handle));
  switch (subfamily) {
  case NIMB_BACKUP_SUB_INIT: {
    // The object is paired with the handle the application gave in word 4,
    // as in every family, not with one made up here that it never sent;
    // a caller that reads its handle back finds that one where `pointer`
    // names.
    if (req.pointer && ((req.pointer & 3u) || !in_context(context, req.pointer, 4)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_backup_handle made = nullptr;
    uint32_t r = nimb_backup_init(&made, 0, 0) == 1 ? NIMB_RESULT_SUCCESS : 0u;
    // A second object under a handle already paired could never be reached.
    if (r == NIMB_RESULT_SUCCESS &&
        !nimb_rm_handle_add(context, NIMB_FAMILY_BACKUP, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_backup_deinit(made);
      r = 0;
    }
    if (r == NIMB_RESULT_SUCCESS && req.pointer) memcpy(reinterpret_cast<void *>(req.pointer), &req.handle, 4);
    put_word(response, r);
    return 0;
  }
  case NIMB_BACKUP_SUB_DEINIT: {
    uint32_t r = h && nimb_backup_deinit(h) == 1 ? 1u : 0u;
    if (r == 1) nimb_rm_handle_remove(context, NIMB_FAMILY_BACKUP, req.handle);
    put_word(response, r);
    return 0;
  }
  case NIMB_BACKUP_SUB_REQUEST: put_word(response, h && nimb_backup_request(h) == 1 ? 1u : 0u); return 0;
  case NIMB_BACKUP_SUB_SET_ENABLE:
    put_word(response, h && req.value <= 1 && nimb_backup_set_enable(h, static_cast<uint8_t>(req.value)) == 1 ? 1u : 0u);
    return 0;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

// A stopped module's backup handles are closed.
extern "C" void nimb_backup_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_BACKUP, &app, &firmware))
    nimb_backup_deinit(reinterpret_cast<nimb_backup_handle>(firmware));
}
