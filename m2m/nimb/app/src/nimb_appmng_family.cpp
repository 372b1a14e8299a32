// Family 29 of the request dispatcher: loaded applications reach the
// application manager. A handle an application names is looked up among
// the manager's own before anything of it is read, and every text and
// output place it names is checked against its memory.
#include <string.h>

#include "nimb_appmng.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

constexpr uint32_t kTextMax = 128;

nimb_app_handle *known(uint32_t handle) {
  if (!handle) return nullptr;
  for (uint32_t i = 0; i < nimb_appMng_getAppCount(); i++) {
    nimb_app_handle *h = nimb_appMng_getHandleByIndex(i);
    if (reinterpret_cast<uint32_t>(h) == handle) return h;
  }
  return nullptr;
}

// The zero-terminated text at address, all of it in the caller's memory
// (its terminator within kTextMax bytes), copied into out.
bool text_of(nimb_rm_context *c, uint32_t address, char (&out)[kTextMax]) {
  for (uint32_t n = 0; n < kTextMax; n++) {
    if (!in_context(c, address + n, 1)) return false;
    out[n] = *reinterpret_cast<const char *>(address + n);
    if (!out[n]) return true;
  }
  return false;
}

}  // namespace

extern "C" uint32_t nimb_appMng_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                    nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_appmng_req req;
  memcpy(&req, request, sizeof req);
  nimb_app_handle *h = known(req.handle);
  // A handle that is not the manager's is refused as the manager refuses
  // a missing one; its memory is never read.
  const uint32_t unknown = req.handle ? NIMB_APPMNG_RESULT_NOT_IN_LIST : NIMB_APPMNG_RESULT_BAD_ARG;
  uint32_t result;
  char text[kTextMax];
  switch (subfamily) {
  case NIMB_APPMNG_SUB_START: result = h ? select_start_app_on_delay(h) : unknown; break;
  case NIMB_APPMNG_SUB_STOP: result = h ? nimb_appMng_stop(h) : unknown; break;
  case NIMB_APPMNG_SUB_DELETE: result = h ? nimb_appMng_deleteItem(h) : unknown; break;
  case NIMB_APPMNG_SUB_SET_ITEM: {
    uintptr_t value = req.value;
    if (req.selector == NIMB_APPMNG_SET_ARG) {
      if (!text_of(context, req.value, text)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      value = reinterpret_cast<uintptr_t>(text);
    }
    result = h ? nimb_appMng_setItem(h, req.selector, value, req.index) : unknown;
    break;
  }
  case NIMB_APPMNG_SUB_GET_ITEM: {
    if (!h) {
      result = unknown;
      break;
    }
    if (!req.out || !in_context(context, req.out, req.out_size)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    char out[256] = {};
    result = nimb_appMng_getItem(h, req.selector, out, req.index);
    if (result == 0) {
      uint32_t need = req.selector == NIMB_APPMNG_GET_NAME || req.selector == NIMB_APPMNG_GET_ARG
                          ? static_cast<uint32_t>(strlen(out)) + 1
                      : req.selector == NIMB_APPMNG_GET_ARG_COUNT ? 1u
                                                                  : 4u;
      if (need > req.out_size) result = NIMB_APPMNG_RESULT_BAD_ARG;
      else memcpy(reinterpret_cast<void *>(req.out), out, need);
    }
    break;
  }
  case NIMB_APPMNG_SUB_COUNT: result = nimb_appMng_getAppCount(); break;
  case NIMB_APPMNG_SUB_BY_INDEX:
    result = req.index ? reinterpret_cast<uint32_t>(nimb_appMng_getHandleByIndex(req.index - 1)) : 0;
    break;
  case NIMB_APPMNG_SUB_BY_NAME:
    if (!text_of(context, req.value, text)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    result = reinterpret_cast<uint32_t>(nimb_appMng_getHandleByName(text));
    break;
  case NIMB_APPMNG_SUB_NOTHING: result = 0; break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  uint32_t word = result;
  memcpy(static_cast<uint8_t *>(response) + 4, &word, sizeof word);
  return 0;
}
