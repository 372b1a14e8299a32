// The location service client. Indications arrive on the NEXO framework's
// callback thread; a synchronous requester blocks on its slot until that
// thread hands the response payload over. The table lock is taken before a
// slot's mutex, never the other way round.
#include "loc_client.h"

#include <stdlib.h>
#include <string.h>

#include "loc_log.h"
#include "loc_nexo_v02.h"
#include "loc_os.h"
#include "vekt.h"

struct loc_client_record {
  void *cookie;
  nexo_client_type nexo;
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
  uint64_t eventMask;
  loc_client_record *self;
};

namespace {

struct ind_size {
  uint32_t id, size;
};
const ind_size kEventInds[] = {{loc_nexo::kPositionReport, loc_nexo::kPositionBytes},
                               {loc_nexo::kGeofenceBreach, loc_nexo::kBreachBytes},
                               {loc_nexo::kBatchFull, loc_nexo::kBatchFullBytes},
                               {loc_nexo::kNmea, loc_nexo::kNmeaBytes},
                               {loc_nexo::kSvReport, loc_nexo::kSvBytes},
                               {loc_nexo::kOrvikWwanDataService, loc_nexo::kOrvikWwanServiceBytes},
                               {loc_nexo::kTimeRequest, loc_nexo::kTimeRequestBytes},
                               {loc_nexo::kSpryDataRequest, loc_nexo::kSpryServersBytes},
                               {loc_nexo::kDistanceTrackingPosition, loc_nexo::kDistancePositionBytes}};
const ind_size kRespInds[] = {{loc_nexo::kAddGeofence, loc_nexo::kAddGeofenceIndBytes},
                              {loc_nexo::kRemoveGeofence, loc_nexo::kRemoveGeofenceIndBytes},
                              {loc_nexo::kInitBatching, loc_nexo::kBatchIndBytes},
                              {loc_nexo::kStartBatching, loc_nexo::kBatchIndBytes},
                              {loc_nexo::kReadBatch, loc_nexo::kReadBatchIndBytes},
                              {loc_nexo::kStopBatching, loc_nexo::kBatchIndBytes},
                              {loc_nexo::kReleaseBatching, loc_nexo::kBatchIndBytes},
                              {loc_nexo::kInjectPcid, loc_nexo::kInjectPcidIndBytes},
                              {loc_nexo::kGetSupportedFeatures, loc_nexo::kFeaturesBytes},
                              {loc_nexo::kOrvikWwanCellIdList, loc_nexo::kOrvikWwanCellIdIndBytes},
                              {loc_nexo::kOrvikWwanBsObsList, loc_nexo::kOrvikWwanBsObsIndBytes},
                              {loc_nexo::kOrvikWwanInject, loc_nexo::kInjectPcidIndBytes},
                              {loc_nexo::kGetSpryServers, loc_nexo::kSpryServersBytes},
                              {loc_nexo::kInjectTime, loc_nexo::kStatusIndBytes},
                              {loc_nexo::kSetSpryVersionCheck, loc_nexo::kStatusIndBytes},
                              {loc_nexo::kInjectSpryData, loc_nexo::kInjectSpryIndBytes},
                              {loc_nexo::kGetSpryConfigInfo, loc_nexo::kSpryConfigIndBytes},
                              {loc_nexo::kGetBackoffTime, loc_nexo::kBackoffIndBytes},
                              {loc_nexo::kGetZppFix, loc_nexo::kBestPositionIndBytes},
                              {loc_nexo::kGetBestAvailablePosition, loc_nexo::kBestPositionIndBytes},
                              {loc_nexo::kStartDistanceTracking, loc_nexo::kDistanceIndBytes},
                              {loc_nexo::kStopDistanceTracking, loc_nexo::kDistanceIndBytes},
                              {loc_nexo::kGetEnergyConsumed, loc_nexo::kEnergyIndBytes}};
const ind_size kReqs[] = {{loc_nexo::kRegEvents, loc_nexo::kRegBytes},
                          {loc_nexo::kStart, loc_nexo::kStartBytes},
                          {loc_nexo::kStop, loc_nexo::kStopBytes},
                          {loc_nexo::kAddGeofence, loc_nexo::kAddGeofenceBytes},
                          {loc_nexo::kRemoveGeofence, loc_nexo::kRemoveGeofenceBytes},
                          {loc_nexo::kInitBatching, loc_nexo::kInitBatchingBytes},
                          {loc_nexo::kStartBatching, loc_nexo::kStartBatchingBytes},
                          {loc_nexo::kReadBatch, loc_nexo::kReadBatchBytes},
                          {loc_nexo::kStopBatching, loc_nexo::kStopBatchingBytes},
                          {loc_nexo::kReleaseBatching, loc_nexo::kReleaseBatchingBytes},
                          {loc_nexo::kInjectPcid, loc_nexo::kInjectPcidBytes},
                          {loc_nexo::kGetSupportedFeatures, 0},
                          {loc_nexo::kOrvikWwanSwitch, loc_nexo::kOrvikWwanSwitchBytes},
                          {loc_nexo::kOrvikWwanCellIdList, loc_nexo::kOrvikWwanListReqBytes},
                          {loc_nexo::kOrvikWwanBsObsList, loc_nexo::kOrvikWwanListReqBytes},
                          {loc_nexo::kOrvikWwanInject, loc_nexo::kOrvikWwanInjectBytes},
                          {loc_nexo::kGetSpryServers, 0},
                          {loc_nexo::kInjectTime, loc_nexo::kInjectTimeBytes},
                          {loc_nexo::kSetSpryVersionCheck, loc_nexo::kWordBytes},
                          {loc_nexo::kInjectSpryData, loc_nexo::kInjectSpryBytes},
                          {loc_nexo::kGetSpryConfigInfo, loc_nexo::kWordBytes},
                          {loc_nexo::kGetBackoffTime, loc_nexo::kWordBytes},
                          {loc_nexo::kGetZppFix, loc_nexo::kWordBytes},
                          {loc_nexo::kGetBestAvailablePosition, loc_nexo::kWordBytes},
                          {loc_nexo::kStartDistanceTracking, loc_nexo::kStartDistanceBytes},
                          {loc_nexo::kStopDistanceTracking, loc_nexo::kStopDistanceBytes},
                          {loc_nexo::kGetEnergyConsumed, 0}};

bool valid(const loc_client_record *r) { return r && r->self == r && r->nexo; }

uint32_t map_error(int32_t error) {
  switch (error) {
  case 94: return eLOC_CLIENT_FAILURE_UNSUPPORTED;
  case 1:
  case 48: return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  case 23: return eLOC_CLIENT_FAILURE_ENGINE_BUSY;
  default: return eLOC_CLIENT_FAILURE_INTERNAL;
  }
}

void ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  auto *r = static_cast<loc_client_record *>(data);
  if (!r || r->self != r || r->nexo != handle) return;
  bool event = false;
  uint32_t size = locClientGetSizeAndTypeByIndId(msg_id, &event);
  if (!size) {
    LOC_LOGE("locClientIndCb: unknown indication 0x%x dropped", (unsigned)msg_id);
    return;
  }
  void *buf = calloc(1, size);
  if (!buf) return;
  if (len && nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, buf, size) != 0) {
    LOC_LOGE("locClientIndCb: indication 0x%x not decoded", (unsigned)msg_id);
    free(buf);
    return;
  }
  if (event) {
    if (r->eventIndCb) r->eventIndCb(r, msg_id, buf, r->cookie);
  } else if (r->respIndCb) {
    r->respIndCb(r, msg_id, buf, r->cookie);
  }
  free(buf);
}

void locClientErrorCb(nexo_client_type, int32_t, void *data) {
  auto *r = static_cast<loc_client_record *>(data);
  if (r && r->self == r && r->errorCb) r->errorCb(r, kLocClientServiceRestart, r->cookie);
}

uint32_t locClientNexoCtrlPointInit(loc_client_record *r, int32_t instance) {
  const nexo_idl_service_object *svc = &loc_nexo::idl::kService;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type notifier = 0;
  if (nexo_client_notifier_init(svc, &os, &notifier) != 0) return eLOC_CLIENT_FAILURE_INTERNAL;
  nexo_service_info info{};
  const uint32_t inst = instance < 0 ? 0xFFFFu : (uint32_t)instance;
  while (nexo_client_get_any_service(svc, inst, &info) != 0) {
    uint32_t bits = 0;
    vekt_signal_wait_timed(&os.signal, os.sig | os.timer_sig, 0, &bits, 5000 * VEKT_COUNTS_PER_MS);
    vekt_signal_clear(&os.signal, bits);
  }
  nexo_client_type client = 0;
  uint32_t st = eLOC_CLIENT_SUCCESS;
  if (nexo_client_init(&info, svc, ind_cb, r, nullptr, &client) != 0) {
    st = eLOC_CLIENT_FAILURE_INTERNAL;
  } else if (nexo_client_register_error_cb(client, locClientErrorCb, r) != 0) {
    nexo_client_release(client);
    st = eLOC_CLIENT_FAILURE_INTERNAL;
  } else {
    r->nexo = client;
  }
  nexo_client_release(notifier);
  return st;
}

// Synchronous requests.
constexpr uint32_t kSlots = 8;
struct sync_slot {
  loc_os_mutex m;
  locClientHandleType handle;
  loc_os_cond cond;
  uint8_t selected, waiting, received;
  uint32_t reqId;
  void *buffer;
  uint32_t indId;
};
struct sync_table {
  loc_os_mutex lock;
  bool inUse;
  bool slotInUse[kSlots];
  sync_slot slots[kSlots];
};
sync_table g_sync;
bool g_sync_ready = false;

void free_slot(uint32_t i) {
  loc_os_lock_guard hold(&g_sync.lock);
  sync_slot &s = g_sync.slots[i];
  loc_os_mutex_lock(&s.m);
  s.handle = nullptr;
  s.selected = s.waiting = s.received = 0;
  s.reqId = s.indId = 0;
  s.buffer = nullptr;
  loc_os_mutex_unlock(&s.m);
  g_sync.slotInUse[i] = false;
  bool any = false;
  for (bool u : g_sync.slotInUse) any = any || u;
  g_sync.inUse = any;
}

}  // namespace

const char *loc_get_v02_client_status_name(uint32_t status) {
  switch (status) {
  case eLOC_CLIENT_SUCCESS: return "eLOC_CLIENT_SUCCESS";
  case eLOC_CLIENT_FAILURE_UNSUPPORTED: return "eLOC_CLIENT_FAILURE_UNSUPPORTED";
  case eLOC_CLIENT_FAILURE_INVALID_PARAMETER: return "eLOC_CLIENT_FAILURE_INVALID_PARAMETER";
  case eLOC_CLIENT_FAILURE_ENGINE_BUSY: return "eLOC_CLIENT_FAILURE_ENGINE_BUSY";
  case eLOC_CLIENT_FAILURE_PHONE_OFFLINE: return "eLOC_CLIENT_FAILURE_PHONE_OFFLINE";
  case eLOC_CLIENT_FAILURE_TIMEOUT: return "eLOC_CLIENT_FAILURE_TIMEOUT";
  case eLOC_CLIENT_FAILURE_INVALID_HANDLE: return "eLOC_CLIENT_FAILURE_INVALID_HANDLE";
  default: return "eLOC_CLIENT_FAILURE_INTERNAL";
  }
}

uint32_t locClientGetSizeAndTypeByIndId(uint32_t indId, bool *event) {
  for (const ind_size &e : kEventInds)
    if (e.id == indId) {
      if (event) *event = true;
      return e.size;
    }
  for (const ind_size &e : kRespInds)
    if (e.id == indId) {
      if (event) *event = false;
      return e.size;
    }
  return 0;
}

uint32_t locClientOpenInstance(uint64_t mask, int32_t instance, const loc_client_callbacks *cbs,
                               locClientHandleType *handle, void *cookie) {
  if (!cbs || !handle || cbs->size != sizeof(loc_client_callbacks) || !cbs->respIndCb)
    return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  auto *r = static_cast<loc_client_record *>(calloc(1, sizeof(loc_client_record)));
  if (!r) return eLOC_CLIENT_FAILURE_INTERNAL;
  uint32_t st = locClientNexoCtrlPointInit(r, instance);
  if (st != eLOC_CLIENT_SUCCESS) {
    free(r);
    return st;
  }
  r->self = r;
  // The callbacks before the registration: the service may send an event
  // the moment it is registered.
  r->eventIndCb = cbs->eventIndCb;
  r->respIndCb = cbs->respIndCb;
  r->errorCb = cbs->errorCb;
  r->cookie = cookie;
  *handle = r;
  if (!locClientRegisterEventMask(r, mask)) {
    LOC_LOGE("locClientOpenInstance: event registration failed");
    locClientClose(handle);
    return eLOC_CLIENT_FAILURE_INTERNAL;
  }
  r->eventMask = mask;
  return eLOC_CLIENT_SUCCESS;
}

uint32_t locClientOpen(uint32_t maskLow, uint32_t maskHigh, const loc_client_callbacks *cbs,
                       locClientHandleType *handle, void *cookie) {
  const uint64_t mask = (uint64_t)maskHigh << 32 | maskLow;
  uint32_t st = locClientOpenInstance(mask, -1, cbs, handle, cookie);
  for (int i = 0; i < 20 && st != eLOC_CLIENT_SUCCESS && st != eLOC_CLIENT_FAILURE_INVALID_PARAMETER; i++) {
    vekt_timer_sleep(VEKT_COUNTS_PER_MS);
    st = locClientOpenInstance(mask, -1, cbs, handle, cookie);
  }
  return st;
}

uint32_t locClientSendReq(locClientHandleType handle, uint32_t reqId, const void *payload) {
  if (!valid(handle)) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  const ind_size *req = nullptr;
  for (const ind_size &e : kReqs)
    if (e.id == reqId) req = &e;
  if (!req) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  if (req->size && !payload) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  loc_nexo::StdResp resp{};
  int32_t rc = nexo_client_send_msg_sync(handle->nexo, reqId, req->size ? payload : nullptr, req->size, &resp,
                                         sizeof resp, 1000);
  if (rc == -2) return eLOC_CLIENT_FAILURE_PHONE_OFFLINE;
  if (rc != 0) return eLOC_CLIENT_FAILURE_INTERNAL;
  if (resp.result != 0) return map_error((int32_t)resp.error);
  if (reqId == loc_nexo::kRegEvents) handle->eventMask = loc_nexo::get<uint64_t>(static_cast<const uint8_t *>(payload), 0);
  return eLOC_CLIENT_SUCCESS;
}

bool locClientRegisterEventMask(locClientHandleType handle, uint64_t mask) {
  uint8_t req[loc_nexo::kRegBytes] = {};
  loc_nexo::put<uint64_t>(req, 0, mask);
  uint32_t st = locClientSendReq(handle, loc_nexo::kRegEvents, req);
  if (st != eLOC_CLIENT_SUCCESS) {
    LOC_LOGE("status %s", loc_get_v02_client_status_name(st));
    return false;
  }
  return true;
}

uint32_t locClientClose(locClientHandleType *handle) {
  if (!handle) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  loc_client_record *r = *handle;
  if (!valid(r)) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  if (nexo_client_release(r->nexo) != 0) return eLOC_CLIENT_FAILURE_INTERNAL;
  memset(r, 0, sizeof *r);
  free(r);
  *handle = nullptr;
  return eLOC_CLIENT_SUCCESS;
}

void loc_sync_req_reset() {
  g_sync = sync_table{};
  g_sync_ready = false;
}

void loc_sync_req_init() {
  if (g_sync_ready) return;
  loc_os_mutex_init(&g_sync.lock);
  for (sync_slot &s : g_sync.slots) {
    loc_os_mutex_init(&s.m);
    loc_os_cond_init(&s.cond);
  }
  g_sync_ready = true;
}

namespace {

// Reserves a slot for the request's answer; kSlots when all are taken.
uint32_t loc_sync_select_ind(locClientHandleType handle, uint32_t reqId, uint32_t indId, void *indBuffer) {
  loc_os_lock_guard hold(&g_sync.lock);
  for (uint32_t i = 0; i < kSlots; i++) {
    if (g_sync.slotInUse[i]) continue;
    g_sync.slotInUse[i] = true;
    g_sync.inUse = true;
    sync_slot &s = g_sync.slots[i];
    loc_os_mutex_lock(&s.m);
    s.handle = handle;
    s.reqId = reqId;
    s.indId = indId;
    s.buffer = indBuffer;
    s.selected = 1;
    s.waiting = s.received = 0;
    loc_os_mutex_unlock(&s.m);
    return i;
  }
  return kSlots;
}

// Waits for the slot's answer; one that came before the wait returns at
// once. 0, VEKT_ERR_TIMEOUT or another failure.
int loc_sync_wait_for_ind(uint32_t slot, uint32_t timeoutMs) {
  sync_slot &s = g_sync.slots[slot];
  int rc = 0;
  loc_os_mutex_lock(&s.m);
  if (!s.received) {
    if (s.waiting) {
      rc = -1;
    } else {
      s.waiting = 1;
      const uint64_t deadline = loc_os_time_ms() + timeoutMs;
      while (!s.received && rc == 0) {
        const uint64_t now = loc_os_time_ms();
        if (now >= deadline) {
          rc = VEKT_ERR_TIMEOUT;
          break;
        }
        int w = vekt_cond_wait_timed(&s.cond, &s.m, (uint32_t)((deadline - now) * VEKT_COUNTS_PER_MS));
        if (w != 0 && w != VEKT_ERR_TIMEOUT) rc = w;
      }
      s.waiting = 0;
    }
  }
  loc_os_mutex_unlock(&s.m);
  return rc;
}

}  // namespace

uint32_t loc_sync_send_req(locClientHandleType handle, uint32_t reqId, const void *payload, uint32_t timeoutMs,
                           uint32_t indId, void *indBuffer) {
  loc_sync_req_init();
  const uint32_t slot = loc_sync_select_ind(handle, reqId, indId, indBuffer);
  if (slot == kSlots) {
    LOC_LOGE("buffer full for this synchronous req %s", "");
    return eLOC_CLIENT_FAILURE_INTERNAL;
  }
  uint32_t st = locClientSendReq(handle, reqId, payload);
  if (st != eLOC_CLIENT_SUCCESS) {
    free_slot(slot);
    return st;
  }
  const int rc = loc_sync_wait_for_ind(slot, timeoutMs);
  free_slot(slot);
  if (rc != 0) {
    st = rc == VEKT_ERR_TIMEOUT ? eLOC_CLIENT_FAILURE_TIMEOUT : eLOC_CLIENT_FAILURE_INTERNAL;
    LOC_LOGE("loc_api_wait_for_ind failed, err %d, select id %d, status %s", rc, (int)slot,
             loc_get_v02_client_status_name(st));
  }
  return st;
}

uint32_t loc_sync_process_ind(locClientHandleType handle, uint32_t indId, const void *payload) {
  loc_sync_req_init();
  loc_os_lock_guard hold(&g_sync.lock);
  if (!g_sync.inUse) {
    LOC_LOGD("loc_sync_process_ind: no synchronous request for 0x%x", (unsigned)indId);
    return 0;
  }
  bool any = false;
  for (uint32_t i = 0; i < kSlots; i++) {
    if (!g_sync.slotInUse[i]) continue;
    any = true;
    sync_slot &s = g_sync.slots[i];
    loc_os_mutex_lock(&s.m);
    const bool mine = s.handle == handle && s.indId == indId && !s.received;
    if (mine) {
      const uint32_t size = locClientGetSizeAndTypeByIndId(indId, nullptr);
      if (s.buffer && payload) memcpy(s.buffer, payload, size);
      s.received = 1;
      if (s.waiting) loc_os_cond_signal(&s.cond);
    }
    loc_os_mutex_unlock(&s.m);
    if (mine) break;
  }
  if (!any) g_sync.inUse = false;
  return 0;
}
