// The PSM family over the PSM messages of the modem's device-management
// service. One client serves every handle and lives as long as the image;
// an answer that comes after its handle was closed (or its slot reopened
// under a new generation) is dropped. A handle has one request in flight.
#include "nimb_psm.h"

#include <string.h>

#include "nexo_client.h"
#include "nimb_handle_slots.h"
#include "nimb_os.h"
#include "psm_dms.h"

namespace {

constexpr uint32_t kWaitMs = 10000;

using slot = nimb_handle_slot<nimb_psm_cb>;

constinit nimb_handle_slots<slot, NIMB_PSM_HANDLES> g_slots;
constinit nimb_shared_client g_client{psm_dms::kService, kWaitMs};

nexo_client_type client() { return g_client.get(); }

bool take(uint32_t handle) { return g_slots.take(handle); }
void give_back(uint32_t handle) { g_slots.give_back(handle); }

// What a request is for: the event its answer comes as.
struct pending {
  uint32_t handle;
  uint32_t event;
  dms_psm_config req;
  void *resp;
};

void free_pending(pending *p) {
  nimb_os_free(p->resp);
  nimb_os_free(p);
}

// The turn is given back before the callback, which may send the next one.
void deliver(uint32_t handle, uint32_t event, const uint8_t *answer, uint32_t size) {
  nimb_psm_cb cb = nullptr;
  void *user = nullptr;
  bool known = g_slots.with(handle, [&](slot &s) {
    cb = s.cb;
    user = s.user;
    s.busy = false;
  });
  if (!known) return;
  if (cb) cb(handle, event, size, answer, user);
}

// A get's answer: the value the modem reports; one it does not report is
// an error, not a zero.
void get_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const dms_get_psm_config_resp *>(resp);
  uint8_t answer[8] = {1};
  uint32_t size = 8;
  bool answered = result == 0 && r->resp.result == 0;
  if (p->event == NIMB_PSM_EV_GET_ENABLE) {
    size = 2;
    if (answered && r->psm_enabled_valid) {
      answer[0] = 0;
      answer[1] = r->psm_enabled;
    }
  } else {
    bool active = p->event == NIMB_PSM_EV_GET_ACTIVE_TIMER;
    uint32_t v = active ? r->active_timer : r->periodic_update_timer;
    if (answered && (active ? r->active_timer_valid : r->periodic_update_timer_valid)) {
      answer[0] = 0;
      memcpy(answer + 4, &v, sizeof v);
    }
  }
  uint32_t handle = p->handle, event = p->event;
  free_pending(p);
  deliver(handle, event, answer, size);
}

// A set's answer: a refusal by the modem is the value refused (255); a
// request that got no answer is an error.
void set_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const dms_std_resp *>(resp);
  uint8_t answer[2] = {1, 0};
  if (result == 0) {
    answer[0] = 0;
    answer[1] = r->result == 0 ? NIMB_PSM_RESPONSE_ACCEPTED : NIMB_PSM_RESPONSE_REFUSED;
  }
  uint32_t handle = p->handle, event = p->event;
  free_pending(p);
  deliver(handle, event, answer, sizeof answer);
}

int32_t send(uint32_t handle, uint32_t event, const dms_psm_config *req) {
  if (!take(handle)) return -1;
  nexo_client_type c = client();
  auto *p = c ? static_cast<pending *>(nimb_os_calloc(1, sizeof(pending))) : nullptr;
  if (p) {
    p->handle = handle;
    p->event = event;
    if (req) p->req = *req;
    p->resp = req ? nimb_os_calloc(1, sizeof(dms_std_resp)) : nimb_os_calloc(1, sizeof(dms_get_psm_config_resp));
  }
  nexo_txn_handle txn = nullptr;
  int32_t sent = -1;
  if (p && p->resp)
    sent = req ? nexo_client_send_msg_async(c, DMS_SET_PSM_CONFIG, &p->req, sizeof p->req, p->resp,
                                            sizeof(dms_std_resp), set_done, p, &txn)
               : nexo_client_send_msg_async(c, DMS_GET_PSM_CONFIG, nullptr, 0, p->resp,
                                            sizeof(dms_get_psm_config_resp), get_done, p, &txn);
  if (sent != 0) {
    if (p) free_pending(p);
    give_back(handle);
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" int32_t nimb_psm_init(uint32_t *handle, nimb_psm_cb cb, void *user_data) {
  if (!handle || !cb) return -1;
  if (!client()) return -1;
  return g_slots.open(handle, {0, false, cb, user_data}) ? 1 : -1;
}

extern "C" int32_t nimb_psm_deinit(uint32_t handle) { return g_slots.close(handle) ? 1 : -1; }

extern "C" int32_t nimb_psm_get_enable(uint32_t handle) { return send(handle, NIMB_PSM_EV_GET_ENABLE, nullptr); }
extern "C" int32_t nimb_psm_get_active_timer(uint32_t handle) {
  return send(handle, NIMB_PSM_EV_GET_ACTIVE_TIMER, nullptr);
}
extern "C" int32_t nimb_psm_get_periodic_timer(uint32_t handle) {
  return send(handle, NIMB_PSM_EV_GET_PERIODIC_TIMER, nullptr);
}

extern "C" int32_t nimb_psm_set_enable(uint32_t handle, uint8_t enabled) {
  if (enabled > 1) return -1;
  dms_psm_config c{};
  c.psm_enabled_valid = 1;
  c.psm_enabled = enabled;
  return send(handle, NIMB_PSM_EV_SET_ENABLE, &c);
}

extern "C" int32_t nimb_psm_set_active_timer(uint32_t handle, uint32_t seconds) {
  dms_psm_config c{};
  c.active_timer_valid = 1;
  c.active_timer = seconds;
  return send(handle, NIMB_PSM_EV_SET_ACTIVE_TIMER, &c);
}

extern "C" int32_t nimb_psm_set_periodic_timer(uint32_t handle, uint32_t seconds) {
  dms_psm_config c{};
  c.periodic_update_timer_valid = 1;
  c.periodic_update_timer = seconds;
  return send(handle, NIMB_PSM_EV_SET_PERIODIC_TIMER, &c);
}
