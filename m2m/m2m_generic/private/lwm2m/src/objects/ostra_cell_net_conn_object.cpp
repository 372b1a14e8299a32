// The Cellular Network Connectivity object (10): the SMS service centre,
// the radio-off period, the power-saving timers and modes, the eDRX values
// of the two narrow-band LTE modes, all read from and written to the modem
// through the agent's utilities, and the links to the enabled APN profiles.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_cell_net_conn_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 10;
constexpr int32_t kApnObject = 11;
constexpr uint16_t kProfiles = 20;
constexpr uint32_t kListLifeMs = 5000;
constexpr uint32_t kRadioDelayMs = 4000;
constexpr uint32_t kScaSize = 22;
constexpr uint32_t kPsmMax = 85708800;

struct profile_link {
  uint16_t ObjectId;
  uint16_t InstanceId;
  uint8_t Unread;
};

struct cell_net_conn {
  profile_link *List;
  uint32_t Count;
  // The list is dropped this long after it was built.
  uint64_t BuiltMs;
};

struct radio_arg {
  uint32_t Task;
  uint16_t Period;
};

nimb_hw_timer_t g_radio_timer;
radio_arg *g_radio_arg;

const ostra_resource_def kResources[] = {
    {0, "SMSC address", ResourceTypeEnum_TypeString, 0, 1, Operations_RW, 0},
    {1, "Disable radio period", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
    {4, "PSM Timer", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
    {5, "Active Timer", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
    {8, "eDRX parameters for WB-S1 mode", ResourceTypeEnum_TypeOpaque, 0, 1, Operations_RW, 0},
    {9, "eDRX parameters for NB-S1 mode", ResourceTypeEnum_TypeOpaque, 0, 1, Operations_RW, 0},
    {11, "Activated Profile Names", ResourceTypeEnum_TypeObjectLink, 1, kProfiles, Operations_R, kProfiles},
    {13, "Power Saving Modes", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {14, "Active Power Saving Modes", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_cell_net_conn_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Cellular Network connectivity", 0, 1, 1, kResources,
                               sizeof kResources / sizeof kResources[0], genericCellNetConnInfoHandler,
                               sizeof(cell_net_conn), nullptr, nullptr, init_cb};

cell_net_conn *record_of(Lwm2mStaticClient *client, int32_t instanceId) {
  MgmtInstance *rec = nullptr;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
    rec = mgmt_get_instance(client, kObject, instanceId, nullptr, false);
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  return rec ? static_cast<cell_net_conn *>(rec->PrivateData) : nullptr;
}

// The eDRX technology of a radio access technology: 8 WB-S1, 9 NB-S1.
int edrx_of(int32_t rat) { return rat == 8 ? 10 : rat == 9 ? 11 : -1; }

bool list_expired(const cell_net_conn *p) {
  uint64_t age = 0;
  return p->List && ostra_lwm2m_utils_get_elapsed_ms(p->BuiltMs, &age) == 0 && age >= kListLifeMs;
}

void radio_cb(nimb_hw_timer_t timer, uint32_t argument) {
  auto *a = reinterpret_cast<radio_arg *>(argument);
  if (!timer || !a) {
    LWM2M_ERR("Ostra_CellNetConnObject_DisableRadioPeriod_cb parameters error: h: %x, arg: %x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(timer)), static_cast<unsigned>(argument));
    return;
  }
  Ostra_CellNetConnObject_DisableRadioPeriod_cb(timer, argument);
}

int read_profile(Lwm2mStaticClient *client, ostra_tmp_vars *t, cell_net_conn *p, int32_t instanceId, int32_t ri,
                 void **data, uint32_t *size) {
  if (list_expired(p)) ostra_cell_net_conn_object_free_profiles(client, instanceId);
  bool unread = false;
  for (uint32_t k = 0; k < p->Count; ++k) unread |= p->List[k].Unread != 0;
  if (!p->List || (ri >= 0 && static_cast<uint32_t>(ri) < p->Count && !unread)) {
    if (ostra_cell_net_conn_object_build_profiles(client, instanceId) != 0) return 500;
  }
  uint16_t n = 0;
  if (ri < 0 || StaticClient_GetResourceInstanceCount(client, kObject, 11, &n) != 0 || ri >= n) {
    LWM2M_ERR("genericCellNetConnInfoHandler failed to reset Active Profile Data");
    ostra_cell_net_conn_object_free_profiles(client, instanceId);
    return 500;
  }
  uint16_t link[2] = {0, 0};
  if (static_cast<uint32_t>(ri) < p->Count) {
    link[0] = p->List[ri].ObjectId;
    link[1] = p->List[ri].InstanceId;
    p->List[ri].Unread = 0;
  }
  // An object link as the store keeps it: object id, then instance id.
  int32_t v = 0;
  memcpy(&v, link, sizeof v);
  return ostra_answer_int32(t, v, data, size);
}

int do_read(Lwm2mStaticClient *client, ostra_tmp_vars *t, cell_net_conn *p, int32_t instanceId, int32_t r, int32_t ri,
            void **data, uint32_t *size) {
  switch (r) {
  case 0: {
    char sca[LWM2M_SCA_SIZE + 1] = {};
    if (ostra_lwm2m_utils_sms_get_sca(sca) != 0 || strnlen(sca, sizeof sca) >= kScaSize) return 500;
    return ostra_answer_text(t, sca, data, size);
  }
  case 1: {
    uint16_t v = 0;
    if (ostra_lwm2m_utils_get_disable_radio_period(&v) != 0) return 500;
    return ostra_answer_int32(t, v, data, size);
  }
  case 4:
  case 5: {
    uint32_t v = 0;
    int32_t ok = r == 4 ? ostra_lwm2m_utils_psm_get_periodic_timer(&v) : ostra_lwm2m_utils_psm_get_active_timer(&v);
    if (ok != 0) return 500;
    return ostra_answer_int32(t, static_cast<int32_t>(v), data, size);
  }
  case 8:
  case 9: {
    uint8_t v = 0, mode = 0;
    if (ostra_lwm2m_utils_get_edrx(r == 8 ? 10 : 11, &v, &mode) != 0) return 500;
    return ostra_answer_bytes(t, &v, 1, data, size);
  }
  case 11: return read_profile(client, t, p, instanceId, ri, data, size);
  case 13: {
    int32_t rat = -1;
    if (ostra_lwm2m_utils_get_rat(&rat) != 0) return 500;
    return ostra_answer_int32(t, edrx_of(rat) > 0 ? 3 : 0, data, size);
  }
  case 14: {
    int32_t rat = -1;
    if (ostra_lwm2m_utils_get_rat(&rat) != 0 || edrx_of(rat) < 0) return 500;
    uint8_t psm = 0, v = 0, edrx = 0;
    if (ostra_lwm2m_utils_psm_get_psm_enabled(&psm) != 0 ||
        ostra_lwm2m_utils_get_edrx(static_cast<uint8_t>(edrx_of(rat)), &v, &edrx) != 0)
      return 500;
    return ostra_answer_int32(t, (psm ? 1 : 0) | (edrx ? 2 : 0), data, size);
  }
  default: return 500;
  }
}

// A radio-off still waiting is dropped (under the data mutex).
void cancel_radio() {
  if (!g_radio_timer) return;
  ostra_lwm2m_utils_tmr_stop(g_radio_timer);
  nimb_os_free(g_radio_arg);
  g_radio_timer = nullptr;
  g_radio_arg = nullptr;
}

int write_radio(uint16_t period) {
  uint32_t task = getCurrentTaskHandle();
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) != 0) return -1;
  // A later write replaces one still waiting: a 0 written after a period
  // must not be followed by the radio going off.
  cancel_radio();
  int32_t r = -1;
  if (period == 0) {
    r = ostra_lwm2m_utils_set_disable_radio_period(task, 0);
  } else if (auto *a = static_cast<radio_arg *>(nimb_os_calloc(1, sizeof(radio_arg)))) {
    *a = radio_arg{task, period};
    r = ostra_lwm2m_utils_tmr_start(&g_radio_timer, kRadioDelayMs, radio_cb, reinterpret_cast<uint32_t>(a));
    if (r != 0) {
      g_radio_timer = nullptr;
      nimb_os_free(a);
    } else {
      g_radio_arg = a;
    }
  }
  Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  return r == 0 ? 0 : -1;
}

int do_write(int32_t r, const void *value, uint32_t length, bool *changed) {
  if (!value || length >= 255) return 500;
  int64_t v = 0;
  int32_t ok = -1;
  switch (r) {
  case 0: {
    if (length >= kScaSize || memchr(value, 0, length)) return 500;
    char sca[kScaSize] = {};
    memcpy(sca, value, length);
    ok = ostra_lwm2m_utils_sms_set_sca(sca);
    break;
  }
  case 1:
    if (ostra_value_int64(value, length, &v) != 0 || v < 0 || v > 0xFFFF) return 500;
    ok = write_radio(static_cast<uint16_t>(v));
    break;
  case 4:
    if (ostra_value_int64(value, length, &v) != 0 || (v != 0 && (v < 600 || v > kPsmMax))) return 500;
    ok = ostra_lwm2m_utils_psm_set_periodic_timer(static_cast<uint32_t>(v));
    break;
  case 5:
    if (ostra_value_int64(value, length, &v) != 0 || (v != 0 && (v < 2 || v > 1860))) return 500;
    ok = ostra_lwm2m_utils_psm_set_active_timer(static_cast<uint32_t>(v));
    break;
  case 8:
  case 9: {
    if (length != 1) return 500;
    uint8_t tech = r == 8 ? 10 : 11, cur = 0, mode = 0;
    if (ostra_lwm2m_utils_get_edrx(tech, &cur, &mode) != 0) return 500;
    uint8_t nv = *static_cast<const uint8_t *>(value);
    ok = ostra_lwm2m_utils_set_edrx(tech, nv, 1);
    if (ok == 0 && !mode) ok = ostra_lwm2m_utils_set_edrx(tech, nv, 0);
    break;
  }
  case 14: {
    int32_t rat = -1;
    if (ostra_value_int64(value, length, &v) != 0 || v < 0 || v > 3) return 500;
    if (ostra_lwm2m_utils_get_rat(&rat) != 0 || edrx_of(rat) < 0) return 500;
    uint8_t tech = static_cast<uint8_t>(edrx_of(rat)), psm = 0, cur = 0, edrx = 0;
    if (ostra_lwm2m_utils_psm_get_psm_enabled(&psm) != 0 || ostra_lwm2m_utils_get_edrx(tech, &cur, &edrx) != 0)
      return 500;
    ok = 0;
    uint8_t want_psm = v & 1, want_edrx = (v >> 1) & 1;
    if (want_psm != (psm ? 1 : 0) && ostra_lwm2m_utils_psm_set_psm_enabled(want_psm) != 0) ok = -1;
    if (want_edrx != (edrx ? 1 : 0) && ostra_lwm2m_utils_set_edrx(tech, cur, want_edrx) != 0) ok = -1;
    break;
  }
  default: return 500;
  }
  if (ok != 0) return 500;
  *changed = true;
  return 204;
}

}  // namespace

extern "C" {

void ostra_cell_net_conn_object_define(Lwm2mStaticClient *client) {
  if (ostra_apn_conn_profile_object_max_instances() == 0) {
    LWM2M_ERR("Not able to define object %d. Object %d has no instances.", static_cast<int>(kObject),
              static_cast<int>(kApnObject));
    return;
  }
  ostra_object_define(client, &kDef);
}

int32_t ostra_cell_net_conn_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_cell_net_conn_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_cell_net_conn_object_create_instance(client, instanceId);
}

int32_t ostra_cell_net_conn_object_create_default(Lwm2mStaticClient *client) {
  return ostra_cell_net_conn_object_create_instance(client, 0);
}

int32_t ostra_cell_net_conn_object_free_profiles(Lwm2mStaticClient *client, int32_t instanceId) {
  cell_net_conn *p = record_of(client, instanceId);
  if (!p) return 3;
  nimb_os_free(p->List);
  p->List = nullptr;
  p->Count = 0;
  return 0;
}

int32_t ostra_cell_net_conn_object_build_profiles(Lwm2mStaticClient *client, int32_t instanceId) {
  cell_net_conn *p = record_of(client, instanceId);
  if (!p) return 3;
  ostra_cell_net_conn_object_free_profiles(client, instanceId);
  uint16_t ids[kProfiles] = {};
  uint32_t n = 0;
  uint16_t slots = 0;
  if (ostra_apn_conn_profile_object_get_instances(client, ids, kProfiles, &n) != 0 ||
      StaticClient_GetResourceInstanceCount(client, kObject, 11, &slots) != 0 || slots < n)
    return 3;
  if (n == 0) return 3;
  auto *list = static_cast<profile_link *>(nimb_os_calloc(n, sizeof(profile_link)));
  if (!list) return 3;
  uint32_t filled = 0;
  for (uint32_t k = 0; k < n; ++k) {
    list[k].Unread = 1;
    uint8_t enabled = 0;
    if (ostra_apn_conn_profile_object_get_enable(client, ids[k], &enabled) != 0) {
      nimb_os_free(list);
      return 3;
    }
    if (enabled == 1) list[filled++] = profile_link{static_cast<uint16_t>(kApnObject), ids[k], 1};
  }
  p->List = list;
  p->Count = n;
  ostra_lwm2m_utils_get_time_ms(&p->BuiltMs);
  return 0;
}

int32_t ostra_cell_net_conn_object_has_unread(Lwm2mStaticClient *client, int32_t instanceId) {
  cell_net_conn *p = record_of(client, instanceId);
  if (!p) return 3;
  for (uint32_t k = 0; k < p->Count; ++k)
    if (p->List[k].Unread) return 0;
  return 3;
}

void Ostra_CellNetConnObject_DisableRadioPeriod_cb(nimb_hw_timer_t timer, uint32_t argument) {
  auto *a = reinterpret_cast<radio_arg *>(argument);
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  bool held = Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0;
  // Only the timer still in force acts: one replaced by a later write has
  // already been stopped and its argument freed.
  if (timer != g_radio_timer) {
    if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
    return;
  }
  if (ostra_lwm2m_utils_set_disable_radio_period(a->Task, a->Period) != 0)
    LWM2M_ERR("Ostra_CellNetConnObject_DisableRadioPeriod_cb failed to set disable radio period!");
  if (ostra_lwm2m_utils_tmr_stop(timer) != 0)
    LWM2M_ERR("Ostra_CellNetConnObject_DisableRadioPeriod_cb ostra_lwm2m_utils_tmr_stop error!");
  g_radio_timer = nullptr;
  g_radio_arg = nullptr;
  nimb_os_free(a);
  if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
}

int genericCellNetConnInfoHandler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (operation == OstraOp_Delete) ostra_cell_net_conn_object_free_profiles(client, instanceId);
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "CellNetConn")) return k;
  auto *p = static_cast<cell_net_conn *>(rec->PrivateData);
  if (!p) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(client, t, p, instanceId, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return do_write(resourceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

// Before the client goes: its lists, and a radio-off still waiting.
void ostra_cell_net_conn_object_release(Lwm2mStaticClient *client) {
  ostra_cell_net_conn_object_free_profiles(client, 0);
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  bool held = Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0;
  if (held) cancel_radio();
  if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
}

}  // extern "C"
