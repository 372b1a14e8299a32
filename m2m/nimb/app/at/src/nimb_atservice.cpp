// The module maker's AT-service requests and the callback registry its
// indication callback calls.
#include "nimb_atservice.h"

#include "nimb_app_internal.h"

namespace {

struct slot {
  nimb_atservice_cb callback;
  uint32_t data[2];
};
slot g_slots[NIMB_ATSERVICE_SLOTS];
uint8_t g_initialised;
nimb_atservice_send_fn g_send;

int32_t send(uint32_t msg, const uint32_t *req, uint32_t n, uint32_t *resp, uint32_t m) {
  if (g_initialised != 1 || !g_send) return -2;
  return g_send(msg, req, n, resp, m, NIMB_ATSERVICE_TIMEOUT_MS) == 0 ? 0 : -3;
}

void call(uint32_t index, uint32_t first, uint32_t second) {
  if (nimb_atservice_cb cb = g_slots[index].callback) {
    cb(first, second);
    return;
  }
  nimb_app_log(3, "nimb_atservice: slot %u has no callback", static_cast<unsigned>(index));
}

}  // namespace

extern "C" void nimb_atservice_client_set(uint8_t initialised, nimb_atservice_send_fn fn) {
  g_initialised = initialised;
  g_send = fn;
}

extern "C" int32_t nimb_atservice_get_state(uint32_t device, uint32_t *state) {
  if (!state) return -2;
  const uint32_t req[2] = {device, 0};
  uint32_t resp[2] = {};
  if (int32_t r = send(NIMB_ATSERVICE_MSG_STATE, req, 2, resp, 2)) return r;
  if (resp[0] != device || (resp[1] != 0 && resp[1] != 1 && resp[1] != 3)) return -1;
  *state = resp[1];
  return 0;
}

extern "C" int32_t nimb_atservice_set_state(uint32_t device) {
  const uint32_t req[2] = {device, 1};
  uint32_t resp[2] = {};
  if (int32_t r = send(NIMB_ATSERVICE_MSG_STATE, req, 2, resp, 2)) return r;
  return resp[0] == device ? 0 : -1;
}

extern "C" int32_t nimb_atservice_get_cfun_dtr(uint32_t *level, uint8_t *dtr) {
  if (!level || !dtr) return -2;
  const uint32_t req[1] = {NIMB_ATSERVICE_CFUN_MAGIC};
  uint32_t resp[3] = {};
  if (int32_t r = send(NIMB_ATSERVICE_MSG_CFUN_DTR, req, 1, resp, 3)) return r;
  if (resp[0] != NIMB_ATSERVICE_CFUN_MAGIC) return -1;
  *level = resp[1];
  *dtr = static_cast<uint8_t>(resp[2]);
  return 0;
}

extern "C" int32_t nimb_atservice_bridge_value(uint32_t value, uint32_t port_index) {
  const uint32_t req[2] = {port_index, value};
  uint32_t resp[3] = {};
  if (int32_t r = send(NIMB_ATSERVICE_MSG_BRIDGE, req, 2, resp, 3)) return r;
  return resp[0] == 0 && resp[2] == port_index ? 0 : -1;
}

extern "C" int32_t nimb_atservice_set_slot(uint32_t index, nimb_atservice_cb callback, uint32_t d1, uint32_t d2) {
  if (index >= NIMB_ATSERVICE_SLOTS) return -2;
  g_slots[index] = slot{callback, {d1, d2}};
  return 0;
}

extern "C" int32_t nimb_atservice_set_device_cb(int32_t device, nimb_atservice_cb callback) {
  if (device < -1 || device > 4) return -2;
  return nimb_atservice_set_slot(static_cast<uint32_t>(device + 1), callback, 0, 0);
}
extern "C" int32_t nimb_atservice_set_cfun_cb(nimb_atservice_cb cb) {
  return nimb_atservice_set_slot(NIMB_ATSERVICE_SLOT_CFUN, cb, 0, 0);
}
extern "C" int32_t nimb_atservice_set_dtr_cb(nimb_atservice_cb cb) {
  return nimb_atservice_set_slot(NIMB_ATSERVICE_SLOT_DTR, cb, 0, 0);
}
extern "C" int32_t nimb_atservice_set_lowpower_cb(nimb_atservice_cb cb) {
  return nimb_atservice_set_slot(NIMB_ATSERVICE_SLOT_LOWPOWER, cb, 0, 0);
}

extern "C" void nimb_atservice_device_indication(int32_t device, uint32_t first, uint32_t second) {
  if (device < -1 || device > 4) return;
  call(static_cast<uint32_t>(device + 1), first, second);
}

extern "C" void nimb_atservice_cfun_indication(int32_t level, uint32_t dtr_off) {
  call(NIMB_ATSERVICE_SLOT_CFUN, static_cast<uint32_t>(level), dtr_off);
  if (level == -1) call(NIMB_ATSERVICE_SLOT_DTR, 0, dtr_off);
  call(NIMB_ATSERVICE_SLOT_LOWPOWER, static_cast<uint32_t>(level), dtr_off);
}
