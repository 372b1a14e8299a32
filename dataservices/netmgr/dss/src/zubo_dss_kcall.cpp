// The data-service family's kernel calls and the delivery of a call's
// events into the loaded application that holds the handle.
//
// A handle made through a kernel call belongs to the module that made it:
// every later call naming it must come from that module, so one
// application cannot stop or read another's call by guessing its number.
// Every pointer is checked to lie in the calling module's memory for the
// length the operation uses, and what the operation reads is copied into
// the firmware first, so another thread of the application cannot change a
// checked value under the call.
//
// Events reach the application through its callback object (type 73) on
// the module's callback thread. The payload goes into the region the
// application registered for the handle (application type 0); the
// delivering thread then waits for the application's answer before it
// delivers the next event, as the region is reused and the module manager
// folds calls made while one is pending into one.
#include <stddef.h>
#include <string.h>

#include "ds_log.h"
#include "memheap.h"
#include "net_util.h"
#include "tx_api.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_dss.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

constexpr uint32_t kCallbackType = 73;
// An application that does not answer an event within this bound (it is
// stuck, or it stopped) no longer holds up the other handles' events.
constexpr ULONG kAnswerTicks = 500;

struct app_handle {
  bool in_use;
  zubo_DSS_Hndl handle;
  const void *module;
  zubo_callback_fn callback;
  uint32_t user_data;
};

app_handle g_apps[NETMGR_MAX_STORES];
zubo_handles::family_lock g_lock;
TX_SEMAPHORE g_answered;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

void on_answer(unsigned long) { tx_semaphore_put(&g_answered); }

// The caller's own handle, or 0.
bool owned(zubo_DSS_Hndl handle) {
  if (!handle) return false;
  const void *m = zubo_handles::caller_module();
  zubo_handles::guard g(g_lock);
  for (const app_handle &a : g_apps)
    if (a.in_use && a.handle == handle && a.module == m) return true;
  return false;
}

// [start, start + size) in the module's data area; the delivering thread
// is the firmware's, so the module is named, not the caller.
bool in_module_data(const void *module, uint32_t start, uint32_t size) {
  const auto *m = static_cast<const vekt_module_mem_areas *>(module);
  const uint64_t end = (uint64_t)start + size;
  return start >= m->data_start && end <= m->data_end;
}

// The kernel side of every application handle's callback record.
void app_event(zubo_DSS_Hndl handle, void *, int32_t event, dss_evt_payload *payload, int32_t link_index) {
  if (event < DSS_EVT_NET_IS_CONN || event > DSS_EVT_NIPD_DL_DATA || !payload) return;
  app_handle a{};
  {
    zubo_handles::guard g(g_lock);
    for (const app_handle &e : g_apps)
      if (e.in_use && e.handle == handle) a = e;
  }
  if (!a.in_use || !a.callback) return;
  // A stopped module's memory is no longer its own.
  if (txm_module_manager_callbacks_bound(static_cast<const TXM_MODULE_INSTANCE *>(a.module)) == 0) return;
  uint32_t region = 0;
  if (net_shm_lookup(handle, ZUBO_DSS_APP_TYPE, &region) != 0) {
    DS_LOG("No memory pool for handle[%p]: event[%d] not delivered", (void *)(uintptr_t)handle, (int)event);
    return;
  }
  const uint32_t length = payload->data && payload->length ? payload->length : 0;
  if (!in_module_data(a.module, region, sizeof(uint32_t) * 2 + length)) {
    DS_LOG("Memory pool of handle[%p] cannot hold event[%d] of %u bytes", (void *)(uintptr_t)handle, (int)event,
           (unsigned)length);
    return;
  }
  const uint32_t pair[2] = {length ? region + 8 : 0, length};
  memcpy(ptr(region), pair, sizeof pair);
  if (length) memcpy(ptr(region + 8), payload->data, length);
  // An answer left over from an event whose wait ran out belongs to none.
  while (tx_semaphore_get(&g_answered, TX_NO_WAIT) == TX_SUCCESS) {
  }
  a.callback(handle, a.user_data, (unsigned long)event, region, (unsigned long)link_index, 0, 0, 0);
  if (tx_semaphore_get(&g_answered, kAnswerTicks) != TX_SUCCESS)
    DS_LOG("Handle[%p] did not answer event[%d]", (void *)(uintptr_t)handle, (int)event);
}

int32_t get_handle(uint32_t function, uint32_t user_data, uint32_t out) {
  if (!function || !out || !mine(out, 4)) return -2;
  const void *m = zubo_handles::caller_module();
  int slot = -1;
  {
    zubo_handles::guard g(g_lock);
    for (int i = 0; i < (int)NETMGR_MAX_STORES && slot < 0; i++)
      if (!g_apps[i].in_use) slot = i;
    if (slot < 0) return -1;
    g_apps[slot] = app_handle{true, 0, m, nullptr, user_data};
  }
  // One callback object a table slot: the slot's next handle rebinds it.
  zubo_callback_fn cb = nullptr;
  if (zubo_callback_create(kCallbackType, (uint32_t)slot, 0, nullptr, ptr(function), &cb, on_answer) != 0) {
    zubo_handles::guard g(g_lock);
    g_apps[slot] = app_handle{};
    return -1;
  }
  {
    zubo_handles::guard g(g_lock);
    g_apps[slot].callback = cb;
  }
  zubo_DSS_Hndl h = 0;
  const int rc = zubo_DSS_Get_Data_Srvc_Hndl(app_event, nullptr, &h);
  zubo_handles::guard g(g_lock);
  if (rc != 0) {
    g_apps[slot] = app_handle{};
    return rc;
  }
  g_apps[slot].handle = h;
  memcpy(ptr(out), &h, 4);
  return 0;
}

// The handle's region goes with it: the registry has room for a few dozen
// entries, and no call of the application's takes one out.
void forget(zubo_DSS_Hndl handle) {
  {
    zubo_handles::guard g(g_lock);
    for (app_handle &a : g_apps)
      if (a.in_use && a.handle == handle) a = app_handle{};
  }
  if (net_shm_reg) net_shm_remove(net_shm_reg, handle, 0);
}

int32_t release_handle(zubo_DSS_Hndl handle) {
  if (!handle) return -2;
  if (!owned(handle)) return -2;
  const int rc = zubo_DSS_Rel_Data_Srvc_Hndl(handle);
  if (rc != 0) return rc;
  forget(handle);
  return 0;
}

int32_t set_param(zubo_DSS_Hndl handle, uint8_t identifier, uint32_t value) {
  if (!handle || !value || !mine(value, sizeof(netmgr_param_info))) return -2;
  netmgr_param_info info;
  memcpy(&info, ptr(value), sizeof info);
  char text[NETMGR_APN_MAX + 1] = {};
  // The texts (APN, user name, password) are the application's: copied, for
  // the length the layer reads, once checked.
  if (identifier >= 2 && identifier <= 4 && info.pointer) {
    const uint32_t at = (uint32_t)(uintptr_t)info.pointer;
    if (info.number < 1 || info.number > NETMGR_APN_MAX) return zubo_DSS_Set_Data_Call_Param(handle, identifier, &info);
    if (!mine(at, (uint32_t)info.number)) return -2;
    memcpy(text, ptr(at), (size_t)info.number);
    info.pointer = text;
  }
  return zubo_DSS_Set_Data_Call_Param(handle, identifier, &info);
}

int32_t addresses(zubo_DSS_Hndl handle, uint32_t out, uint32_t count) {
  if (!handle || !out || count == 0) return -2;
  if (count > 0xFFFF || !mine(out, count * (uint32_t)sizeof(netmgr_addr_record))) return -2;
  // A call has at most an IPv4 and an IPv6 record.
  netmgr_addr_record records[2] = {};
  const uint32_t n = count < 2 ? count : 2;
  const int rc = zubo_DSS_Get_IP_Addr(handle, records, n);
  if (rc != 0) return rc;
  memset(ptr(out), 0, count * sizeof(netmgr_addr_record));
  memcpy(ptr(out), records, n * sizeof(netmgr_addr_record));
  return 0;
}

int32_t name(int (*op)(zubo_DSS_Hndl, char *, uint32_t), zubo_DSS_Hndl handle, uint32_t buffer, uint32_t length) {
  if (!handle || !buffer || !length || !mine(buffer, length)) return -2;
  char local[64] = {};
  const uint32_t n = length < sizeof local ? length : (uint32_t)sizeof local;
  const int rc = op(handle, local, n);
  if (rc == 0) memcpy(ptr(buffer), local, n);
  return rc;
}

int32_t nipd_send(zubo_DSS_Hndl handle, uint32_t data, uint32_t length, uint8_t kind) {
  if (!handle || !data || !length || length > NETMGR_NIPD_MAX || !mine(data, length)) return -2;
  void *copy = sys_malloc(length);
  if (!copy) return -3;
  memcpy(copy, ptr(data), length);
  const int rc = zubo_DSS_Nipd_Send(handle, copy, length, kind);
  sys_free(copy);
  return rc;
}

static_assert(sizeof(zubo_dss_filter) == sizeof(netmgr_filter) &&
                  sizeof(zubo_dss_filter_req) == sizeof(netmgr_filter_req) &&
                  offsetof(zubo_dss_filter_req, filters) == offsetof(netmgr_filter_req, filters) &&
                  sizeof(zubo_dss_filter_rsp) == sizeof(netmgr_filter_rsp) &&
                  offsetof(zubo_dss_filter_rsp, errors) == offsetof(netmgr_filter_rsp, errors) &&
                  sizeof(zubo_dss_filter_remove_req) == sizeof(netmgr_filter_remove_req),
              "the applications' filter records are the service layer's");
static_assert(ZUBO_DSS_PARAM_PROFILE_3GPP == NETMGR_PARAM_PROFILE_3GPP && ZUBO_DSS_PARAM_APN == NETMGR_PARAM_APN &&
                  ZUBO_DSS_PARAM_USERNAME == NETMGR_PARAM_USERNAME && ZUBO_DSS_PARAM_PASSWORD == NETMGR_PARAM_PASSWORD &&
                  ZUBO_DSS_PARAM_AUTH_PREF == NETMGR_PARAM_AUTH_PREF &&
                  ZUBO_DSS_PARAM_PROFILE_3GPP2 == NETMGR_PARAM_PROFILE_3GPP2 &&
                  ZUBO_DSS_PARAM_TECHNOLOGY == NETMGR_PARAM_TECHNOLOGY &&
                  ZUBO_DSS_PARAM_IP_FAMILY == NETMGR_PARAM_IP_FAMILY &&
                  ZUBO_DSS_PARAM_EXT_TECH_PREF == NETMGR_PARAM_EXT_TECH_PREF &&
                  ZUBO_DSS_PARAM_MO_EXCEPTION == NETMGR_PARAM_MO_EXCEPTION,
              "the applications' call parameters are the service layer's");
static_assert(ZUBO_DSS_IP_FAMILY_V4 == NETMGR_FAMILY_V4 && ZUBO_DSS_IP_FAMILY_V6 == NETMGR_FAMILY_V6 &&
                  ZUBO_DSS_IP_FAMILY_V4V6 == NETMGR_FAMILY_V4V6 && ZUBO_DSS_FAMILY_INDEX_V4 == NETMGR_IDX_V4 &&
                  ZUBO_DSS_FAMILY_INDEX_V6 == NETMGR_IDX_V6,
              "the applications' IP families are the service layer's");

// The request names as many filters as it holds: its head is read first,
// then the filters it counts, each range checked before it is copied.
int32_t add_filters(zubo_DSS_Hndl handle, uint32_t request, uint32_t response) {
  constexpr uint32_t kHead = offsetof(netmgr_filter_req, filters);
  if (!request || !response || !mine(request, kHead) || !mine(response, sizeof(netmgr_filter_rsp))) return -2;
  netmgr_filter_req head;
  memcpy(&head, ptr(request), kHead);
  if (head.count > NETMGR_FILTERS_MAX || !mine(request, kHead + head.count * (uint32_t)sizeof(netmgr_filter)))
    return -2;
  auto *req = static_cast<netmgr_filter_req *>(sys_malloc(sizeof(netmgr_filter_req)));
  auto *rsp = static_cast<netmgr_filter_rsp *>(sys_malloc(sizeof(netmgr_filter_rsp)));
  if (!req || !rsp) {
    sys_free(req);
    sys_free(rsp);
    return -3;
  }
  memset(req, 0, sizeof *req);
  memcpy(req, ptr(request), kHead + head.count * sizeof(netmgr_filter));
  req->count = head.count;  // as checked, whatever the application wrote since
  memset(rsp, 0, sizeof *rsp);
  const int rc = zubo_DSS_Add_MO_Exception_IPData_Filters(handle, req, rsp);
  // The error entries tell the application which filters failed, also
  // when none was taken.
  if (rc == 0 || rc == -1) memcpy(ptr(response), rsp, sizeof *rsp);
  sys_free(req);
  sys_free(rsp);
  return rc;
}

int32_t remove_filters(zubo_DSS_Hndl handle, uint32_t request) {
  constexpr uint32_t kHead = offsetof(netmgr_filter_remove_req, handles);
  if (!request || !mine(request, kHead)) return -2;
  uint32_t count = 0;
  memcpy(&count, ptr(request), sizeof count);
  if (count > NETMGR_FILTERS_MAX || !mine(request, kHead + count * 4)) return -2;
  netmgr_filter_remove_req req{};
  memcpy(req.handles, ptr(request + kHead), count * 4);
  req.count = count;
  return zubo_DSS_Remove_MO_Exception_IPData_Filters(handle, &req);
}

// An out-value of the given size: the operation writes the firmware's copy,
// which goes to the application only on success.
template <typename T, typename Op>
int32_t out_value(uint32_t out, Op &&op) {
  if (!out || !mine(out, sizeof(T))) return -2;
  T value{};
  const int rc = op(&value);
  if (rc == 0) memcpy(ptr(out), &value, sizeof value);
  return rc;
}

}  // namespace

extern "C" int32_t zubo_dss_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (id < ZUBO_DSS_ID_INIT || id > ZUBO_DSS_ID_LAST) return 0;
  if (id == ZUBO_DSS_ID_INIT) return zubo_DSS_Init(a1);
  if (id == ZUBO_DSS_ID_RELEASE) return zubo_DSS_Release(a1);
  if (id == ZUBO_DSS_ID_GET_HNDL) return get_handle(a1, a2, w0);
  const zubo_DSS_Hndl h = a1;
  if (!h) return -2;
  if (id == ZUBO_DSS_ID_REL_HNDL) return release_handle(h);
  if (!owned(h)) return -2;
  switch (id) {
  case ZUBO_DSS_ID_SET_PARAM: return set_param(h, (uint8_t)a2, w0);
  case ZUBO_DSS_ID_START: return zubo_DSS_Start_Data_Call(h);
  case ZUBO_DSS_ID_STOP: return zubo_DSS_Stop_Data_Call(h);
  case ZUBO_DSS_ID_GET_PKT_STATS:
    return out_value<netmgr_data_stats>(a2, [&](netmgr_data_stats *s) { return zubo_DSS_Get_Pkt_Stats(h, s); });
  case ZUBO_DSS_ID_RESET_PKT_STATS: return zubo_DSS_Reset_Pkt_Stats(h);
  case ZUBO_DSS_ID_GET_END_REASON:
    return out_value<zubo_DSS_Call_End_Reason>(
        a2, [&](zubo_DSS_Call_End_Reason *r) { return zubo_DSS_Get_Call_End_Reason(h, r, (uint8_t)w0); });
  case ZUBO_DSS_ID_GET_CALL_TECH:
    return out_value<uint8_t>(a2, [&](uint8_t *t) { return zubo_DSS_Get_Call_Tech(h, t); });
  case ZUBO_DSS_ID_GET_BEARER_TECH:
    return out_value<uint8_t>(a2, [&](uint8_t *t) { return zubo_DSS_Get_Current_Data_Bearer_Tech(h, t); });
  case ZUBO_DSS_ID_GET_DEVICE_NAME: return name(zubo_DSS_Get_Device_Name, h, a2, w0);
  case ZUBO_DSS_ID_GET_PORT_NAME: return name(zubo_DSS_Get_Nexo_Port_Name, h, a2, w0);
  case ZUBO_DSS_ID_GET_ADDR_COUNT:
    return out_value<uint32_t>(a2, [&](uint32_t *c) { return zubo_DSS_Get_IP_Addr_Count(h, c); });
  case ZUBO_DSS_ID_GET_ADDR: return addresses(h, a2, w0);
  case ZUBO_DSS_ID_GET_MTU:
    return out_value<uint32_t>(a2, [&](uint32_t *m) { return zubo_DSS_Get_Link_Mtu(h, m); });
  case ZUBO_DSS_ID_GET_ADDR_FAMILY:
    return out_value<netmgr_addr_record>(
        a2, [&](netmgr_addr_record *r) { return zubo_DSS_Get_IP_Addr_per_family(h, r, (int32_t)w0); });
  case ZUBO_DSS_ID_NIPD_SEND: return nipd_send(h, a2, w0, (uint8_t)w1);
  case ZUBO_DSS_ID_GET_MTU_FAMILY:
    return out_value<uint32_t>(w0, [&](uint32_t *m) { return zubo_DSS_Get_Link_Mtu_per_family(h, a2, m); });
  case ZUBO_DSS_ID_ADD_FILTERS: return add_filters(h, a2, w0);
  case ZUBO_DSS_ID_REMOVE_FILTERS: return remove_filters(h, a2);
  case ZUBO_DSS_ID_SET_TRANSFER_STATUS: return zubo_DSS_Set_Data_Transfer_Status(h, a2);
  default: return 0;
  }
}

extern "C" int zubo_dss_caller_owns(zubo_DSS_Hndl handle) { return owned(handle) ? 1 : 0; }

extern "C" void zubo_dss_module_stopped(const void *module) {
  zubo_DSS_Hndl handles[NETMGR_MAX_STORES] = {};
  const uint32_t n = zubo_handles::take_module_records(g_lock, g_apps, module, handles);
  // A stopped module's calls end with it; their events reach nobody.
  for (uint32_t i = 0; i < n; i++) {
    zubo_DSS_Rel_Data_Srvc_Hndl(handles[i]);
    if (net_shm_reg) net_shm_remove(net_shm_reg, handles[i], 0);
  }
}

extern "C" int zubo_dss_kcall_init(void) {
  // Made at each start of the network manager, as the kernel's objects are.
  memset(&g_answered, 0, sizeof g_answered);
  if (tx_semaphore_create(&g_answered, const_cast<CHAR *>("zubo_dss_answered"), 0) != TX_SUCCESS) return -1;
  {
    zubo_handles::guard g(g_lock);
    for (app_handle &a : g_apps) a = app_handle{};
  }
  return zubo_register_handler_range(ZUBO_DSS_ID_INIT, ZUBO_DSS_ID_COUNT, zubo_dss_dispatch);
}
