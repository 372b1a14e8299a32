// Family 9 of the request dispatcher: the network-information API on
// handles of the application's own. Answers and indications come on the
// NEXO client's thread and reach the application, payload and all, through
// the request-support tasks.
#include <string.h>

#include "nimb_net.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

struct net_event {
  nimb_event20 head;
  nimb_net_app_reg reg;
};
static_assert(sizeof(nimb_net_app_reg) == sizeof(nimb_net_reg_status), "the application's record is the API's");

}  // namespace

// On a support task: the event as the application's indication; the block
// is the nimb pool's, freed here.
extern "C" void nimb_net_callback_priv(uint32_t handle, uint32_t, uint16_t, uint32_t block, nimb_rm_context *context) {
  auto *ev = reinterpret_cast<net_event *>(block);
  ev->head.handle = handle;
  nimb_rm_ind_event(NIMB_FAMILY_NET, &ev->head, static_cast<uint16_t>(sizeof ev->head + ev->head.event_size), context);
  nimb_os_free(ev);
}

namespace {

// On the NEXO client's thread: the payload copied, then posted.
void trampoline(nimb_net_handle h, uint32_t event, uint32_t size, void *payload, void *user) {
  auto *ev = static_cast<net_event *>(nimb_os_calloc(1, sizeof(net_event)));
  if (!ev) return;
  ev->head.size = sizeof ev->head;
  ev->head.event = static_cast<uint16_t>(event);
  const uint32_t n = payload && size <= sizeof ev->reg ? size : 0;
  if (n) memcpy(&ev->reg, payload, n);
  ev->head.event_size = static_cast<uint16_t>(n);
  ev->head.value = n;
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  r.words[3] = reinterpret_cast<uint32_t>(ev);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_net_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(ev);
}

}  // namespace

extern "C" uint32_t nimb_net_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  if (!response) {
    NIMB_TRACE("nimb_net_dispatcher_req_priv - nimb_resp == NULL - NIMB_REQIND_ERROR_INVALID_PARAMETER");
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  if (!request) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_NET_SUB_EDRX_SET) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_net_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_net_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_NET, req.handle));
  if (subfamily != NIMB_NET_SUB_INIT && !h) {
    put_word(response, 0);
    return 0;
  }
  int32_t r = 0;
  switch (subfamily) {
  case NIMB_NET_SUB_INIT: {
    if (!req.handle || h) break;
    nimb_net_handle made = nullptr;
    r = nimb_net_init(&made, trampoline, context);
    if (r == 1 && !nimb_rm_handle_add(context, NIMB_FAMILY_NET, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_net_deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_NET_SUB_DEINIT:
    r = nimb_net_deinit(h);
    if (r == 1) nimb_rm_handle_remove(context, NIMB_FAMILY_NET, req.handle);
    break;
  case NIMB_NET_SUB_CONF:
    r = req.id == 1 ? nimb_net_conf(h, 1, NIMB_NET_CONF_IND_MODE, req.value) : req.id == 0 ? 1 : 0;
    break;
  case NIMB_NET_SUB_CONF_GET: {
    if (!req.out || !in_context(context, req.out, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t mode = 0;
    r = nimb_net_conf(h, 1, NIMB_NET_CONF_GET_IND_MODE, reinterpret_cast<uint32_t>(&mode));
    if (r == 1) *reinterpret_cast<uint8_t *>(req.out) = mode;
    break;
  }
  case NIMB_NET_SUB_ENABLE_IND: r = nimb_net_enable_ind(h, req.id, req.value); break;
  case NIMB_NET_SUB_SIGNAL: r = nimb_net_get_signal_info(h); break;
  case NIMB_NET_SUB_BER: r = nimb_net_get_ber(h); break;
  case NIMB_NET_SUB_OPERATOR: r = nimb_net_get_current_operator_info(h); break;
  case NIMB_NET_SUB_CELLS: r = nimb_net_get_current_cell_list(h); break;
  case NIMB_NET_SUB_SCAN: r = nimb_net_get_available_nw_list(h); break;
  case NIMB_NET_SUB_REG_STATUS: r = nimb_net_get_reg_status_info(h); break;
  case NIMB_NET_SUB_EDRX_GET: r = nimb_net_get_edrx_info(h, req.technology); break;
  case NIMB_NET_SUB_EDRX_SET: r = nimb_net_set_edrx_info(h, req.technology, req.value, req.mode); break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(static_cast<uint8_t>(r)));
  return 0;
}

// A stopped module's handles; one with an answer still owed stays until
// it came (its deinit refuses), and is taken again at the next stop.
void nimb_net_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_NET, &app, &firmware))
    nimb_net_deinit(reinterpret_cast<nimb_net_handle>(firmware));
}
