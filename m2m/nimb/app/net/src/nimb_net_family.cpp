// Family 9 of the request dispatcher: the network-information API on
// handles of the application's own. Answers and indications come on the
// NEXO client's thread and reach the application, payload and all, through
// the request-support tasks.
#include <stddef.h>
#include <string.h>

#include "nimb_net.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

static_assert(sizeof(nimb_net_app_reg) == sizeof(nimb_net_reg_status), "the application's record is the API's");
static_assert(sizeof(nimb_net_app_signal) == sizeof(nimb_net_signal) &&
                  offsetof(nimb_net_app_signal, extra) == offsetof(nimb_net_signal, extra) &&
                  sizeof(nimb_net_app_operator) == sizeof(nimb_net_operator) &&
                  sizeof(nimb_net_app_list) == sizeof(nimb_net_list) &&
                  offsetof(nimb_net_app_list, first) == offsetof(nimb_net_list, first) &&
                  sizeof(nimb_net_app_network) == sizeof(nimb_net_network) &&
                  offsetof(nimb_net_app_network, next) == offsetof(nimb_net_network, next) &&
                  sizeof(nimb_net_app_cell) == sizeof(nimb_net_cell) &&
                  offsetof(nimb_net_app_cell, record) == offsetof(nimb_net_cell, record) &&
                  offsetof(nimb_net_app_cell, next) == offsetof(nimb_net_cell, next),
              "the application's records are the API's, a pointer a word");

// An answer's payload as the application gets it, in one block after the
// 20-byte event: the record, then what its pointers point to, each
// pointer replaced by the offset of its target from the payload's start
// (0 for none). A first pass without a block only measures, so the block
// is taken once, at its size, from the nimb pool.
class flat {
public:
  explicit flat(uint8_t *out) : out_(out) {}
  bool put(const void *bytes, uint32_t n, uint32_t *at) {
    *at = used_;
    if (n > kMax - used_) return false;
    if (out_ && n) memcpy(out_ + used_, bytes, n);
    used_ += n;
    return true;
  }
  void patch(uint32_t at, uint32_t value) {
    if (out_) memcpy(out_ + at, &value, sizeof value);
  }
  uint32_t size() const { return used_; }

private:
  static constexpr uint32_t kMax = 0xFFFF - sizeof(nimb_event20);
  uint8_t *out_;
  uint32_t used_ = 0;
};

bool flatten(uint32_t event, uint32_t size, const void *payload, flat *f) {
  uint32_t at = 0;
  if (!payload || !size) return true;
  switch (event) {
  case NIMB_NET_EV_SIGNAL: {
    const auto *r = static_cast<const nimb_net_signal *>(payload);
    if (!f->put(r, sizeof *r, &at)) return false;
    uint32_t extra = 0;
    if (r->extra && r->extra_size && !f->put(r->extra, r->extra_size, &extra)) return false;
    f->patch(offsetof(nimb_net_signal, extra), r->extra && r->extra_size ? extra : 0);
    return true;
  }
  case NIMB_NET_EV_NETWORKS: {
    const auto *r = static_cast<const nimb_net_list *>(payload);
    if (!f->put(r, sizeof *r, &at)) return false;
    uint32_t link = offsetof(nimb_net_list, first);
    f->patch(link, 0);
    for (auto *n = static_cast<const nimb_net_network *>(r->first); n; n = n->next) {
      uint32_t here = 0;
      if (!f->put(n, sizeof *n, &here)) return false;
      f->patch(link, here);
      link = here + offsetof(nimb_net_network, next);
      f->patch(link, 0);
    }
    return true;
  }
  case NIMB_NET_EV_CELLS: {
    const auto *r = static_cast<const nimb_net_list *>(payload);
    if (!f->put(r, sizeof *r, &at)) return false;
    uint32_t link = offsetof(nimb_net_list, first);
    f->patch(link, 0);
    for (auto *c = static_cast<const nimb_net_cell *>(r->first); c; c = c->next) {
      uint32_t here = 0, rec = 0;
      if (!f->put(c, sizeof *c, &here) || !f->put(c->record, c->size, &rec)) return false;
      f->patch(link, here);
      f->patch(here + offsetof(nimb_net_cell, record), rec);
      link = here + offsetof(nimb_net_cell, next);
      f->patch(link, 0);
    }
    return true;
  }
  default: return f->put(payload, size, &at);
  }
}

}  // namespace

// On a support task: the event as the application's indication; the block
// is the nimb pool's, freed here.
extern "C" void nimb_net_callback_priv(uint32_t handle, uint32_t, uint16_t, uint32_t block, nimb_rm_context *context) {
  auto *head = reinterpret_cast<nimb_event20 *>(block);
  head->handle = handle;
  nimb_rm_ind_event(NIMB_FAMILY_NET, head, static_cast<uint16_t>(sizeof *head + head->event_size), context);
  nimb_os_free(head);
}

namespace {

// On the NEXO client's thread: the payload copied, then posted. An answer
// that cannot be copied whole reaches the application as event 0.
void trampoline(nimb_net_handle h, uint32_t event, uint32_t size, void *payload, void *user) {
  flat measure(nullptr);
  const bool whole = flatten(event, size, payload, &measure);
  if (!whole) event = NIMB_NET_EV_FAILED;
  const uint32_t n = whole ? measure.size() : 0;
  auto *head = static_cast<nimb_event20 *>(nimb_os_calloc(1, sizeof(nimb_event20) + n));
  if (!head) return;
  head->size = sizeof *head;
  head->event = static_cast<uint16_t>(event);
  if (n) {
    flat out(reinterpret_cast<uint8_t *>(head + 1));
    flatten(event, size, payload, &out);
  }
  head->event_size = static_cast<uint16_t>(n);
  head->value = n;
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  r.words[3] = reinterpret_cast<uint32_t>(head);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_net_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(head);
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
