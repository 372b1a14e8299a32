// The system family over the operating-mode messages of the modem's
// device-management service, and the power-on reason from the PMIC. One
// client serves every handle and lives as long as the image; an answer
// that comes after its handle was closed (or its slot reopened under a new
// generation) is dropped. A handle has one request in flight: a set's turn
// lasts until its mode has been read back, so that whoever waits for the
// changed mode always hears one answer or the other.
#include "nimb_sys.h"

#include <string.h>

#include "nexo_client.h"
#include "nimb_handle_slots.h"
#include "nimb_os.h"
#include "nimb_sys_nexo.h"
#include "pm.h"

namespace {

constexpr uint32_t kWaitMs = 10000;
constexpr uint8_t kPonReasonRtc = 0x04;  // the RTC alarm's bit of the PMIC's first power-on reason

using slot = nimb_handle_slot<nimb_sys_cb>;

constinit nimb_handle_slots<slot, NIMB_SYS_HANDLES> g_slots;
constinit nimb_shared_client g_client{nimb_sys_idl::kService, kWaitMs};

nexo_client_type client() { return g_client.get(); }

// What a request is for: a get, or a set and then the read-back of its mode.
struct pending {
  uint32_t handle;
  uint32_t event;
  nimb_dms_set_operating_mode_req set_req;
  dms_std_resp set_resp;
  dms_get_operating_mode_resp get_resp;
};

// The family's mode and persistence for the modem's; false for a mode the
// family has no name for (shutting down).
bool family_mode(uint32_t modem, uint8_t *mode, uint8_t *persistent) {
  *persistent = 0;
  if (modem <= NIMB_SYS_MODE_RESET) {
    *mode = static_cast<uint8_t>(modem);
    return true;
  }
  if (modem == NIMB_DMS_OPRT_PERSISTENT_LOW_POWER || modem == NIMB_DMS_OPRT_MODE_ONLY_LOW_POWER) {
    *mode = NIMB_SYS_MODE_LOW_POWER;
    *persistent = modem == NIMB_DMS_OPRT_PERSISTENT_LOW_POWER;
    return true;
  }
  return false;
}

void callback_of(uint32_t handle, nimb_sys_cb *cb, void **user, bool end_turn) {
  *cb = nullptr;
  *user = nullptr;
  g_slots.with(handle, [&](slot &s) {
    *cb = s.cb;
    *user = s.user;
    if (end_turn) s.busy = false;
  });
}

// The turn is given back before the last callback of a request, which may
// send the next one.
void deliver(uint32_t handle, uint32_t event, const void *answer, uint32_t size, bool end_turn) {
  nimb_sys_cb cb = nullptr;
  void *user = nullptr;
  callback_of(handle, &cb, &user, end_turn);
  if (cb) cb(handle, event, size, answer, user);
}

void set_failed(uint32_t handle, int8_t response) {
  nimb_sys_set_answer a{static_cast<uint8_t>(response == NIMB_SYS_RESPONSE_REFUSED ? 0 : 1), response};
  deliver(handle, NIMB_SYS_EV_SET_OPER_MODE, &a, sizeof a, true);
}

void get_done(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  uint8_t mode = 0, persistent = 0;
  bool answered = result == 0 && p->get_resp.resp.result == 0 && family_mode(p->get_resp.oprt_mode, &mode, &persistent);
  uint32_t handle = p->handle, event = p->event;
  nimb_os_free(p);
  if (event == NIMB_SYS_EV_GET_OPER_MODE) {
    nimb_sys_oper_mode_answer a{static_cast<uint8_t>(answered ? 0 : 1), answered ? mode : uint8_t{0},
                                answered ? persistent : uint8_t{0}};
    deliver(handle, event, &a, sizeof a, true);
    return;
  }
  // A set's read-back: without the mode there is no change to report, so
  // the set is reported unanswered rather than left waiting for one.
  if (!answered) {
    set_failed(handle, 0);
    return;
  }
  const nimb_sys_set_answer accepted{0, NIMB_SYS_RESPONSE_ACCEPTED};
  deliver(handle, NIMB_SYS_EV_SET_OPER_MODE, &accepted, sizeof accepted, false);
  const nimb_sys_mode_changed changed{mode, persistent};
  deliver(handle, NIMB_SYS_EV_OPER_MODE_CHANGED, &changed, sizeof changed, true);
}

int32_t send_get(pending *p) {
  nexo_txn_handle txn = nullptr;
  return nexo_client_send_msg_async(client(), DMS_GET_OPERATING_MODE, nullptr, 0, &p->get_resp, sizeof p->get_resp,
                                    get_done, p, &txn);
}

void set_done(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  uint32_t handle = p->handle;
  if (result != 0 || p->set_resp.result != 0) {
    nimb_os_free(p);
    // A refusal by the modem is an answer; a request that got none is not.
    set_failed(handle, result == 0 ? NIMB_SYS_RESPONSE_REFUSED : 0);
    return;
  }
  if (send_get(p) != 0) {
    nimb_os_free(p);
    set_failed(handle, 0);
  }
}

int32_t send(uint32_t handle, uint32_t event, uint8_t modem_mode) {
  if (!g_slots.take(handle)) return -1;
  nexo_client_type c = client();
  auto *p = c ? static_cast<pending *>(nimb_os_calloc(1, sizeof(pending))) : nullptr;
  int32_t sent = -1;
  if (p) {
    p->handle = handle;
    p->event = event;
    if (event == NIMB_SYS_EV_SET_OPER_MODE) {
      p->set_req.oprt_mode = modem_mode;
      nexo_txn_handle txn = nullptr;
      sent = nexo_client_send_msg_async(c, NIMB_DMS_SET_OPERATING_MODE, &p->set_req, sizeof p->set_req, &p->set_resp,
                                        sizeof p->set_resp, set_done, p, &txn);
    } else {
      sent = send_get(p);
    }
  }
  if (sent != 0) {
    nimb_os_free(p);
    g_slots.give_back(handle);
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" int32_t nimb_sys_init(uint32_t *handle, nimb_sys_cb cb, void *user_data) {
  if (!handle || !cb) return -1;
  if (!client()) return -1;
  return g_slots.open(handle, {0, false, cb, user_data}) ? 1 : -1;
}

extern "C" int32_t nimb_sys_deinit(uint32_t handle) { return g_slots.close(handle) ? 1 : -1; }

extern "C" int32_t nimb_sys_get_oper_mode(uint32_t handle) { return send(handle, NIMB_SYS_EV_GET_OPER_MODE, 0); }

extern "C" int32_t nimb_sys_set_oper_mode(uint32_t handle, uint8_t mode, uint8_t persistent) {
  // Only the low-power mode can outlast a restart of the modem.
  if (mode > NIMB_SYS_MODE_RESET || persistent > 1 || (persistent && mode != NIMB_SYS_MODE_LOW_POWER)) return -1;
  uint8_t modem = persistent ? NIMB_DMS_OPRT_PERSISTENT_LOW_POWER : mode;
  return send(handle, NIMB_SYS_EV_SET_OPER_MODE, modem);
}

extern "C" int32_t nimb_sys_get_pon_reason(uint32_t handle, uint32_t *flags) {
  if (!flags || !g_slots.known(handle)) return -1;
  uint8_t reason = 0;
  if (pm_pon_read_reason1(0, &reason) != 0) return -1;
  *flags = (reason & kPonReasonRtc) ? NIMB_SYS_PON_RTC : 0u;
  return 1;
}
