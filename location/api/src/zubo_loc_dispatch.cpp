// The location module calls: every pointer a loaded application passes is
// checked to lie in its own memory before the operation sees it, and its
// callbacks become callback objects that run on its callback thread.
#include <string.h>

#include "loc_api_v02.h"
#include "loc_log.h"
#include "rcecb.h"
#include "spry_adapter.h"
#include "zubo_handles.h"
#include "zubo_loc_internal.h"

namespace {

constexpr uint32_t kTableBytes = 48;
constexpr uint32_t kCallbackIdentity = 0xDEADCAFEu;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool in_app(uint32_t a, uint64_t size) {
  return size <= 0xFFFFFFFFull && zubo_handles::in_app_memory(a, (uint32_t)size);
}

int32_t app_init(uint32_t result, uint32_t table, uint32_t entry) {
  if (!in_app(result, 4) || !in_app(table, 4)) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  uint32_t size = *static_cast<const uint32_t *>(ptr(table));
  if (size > kTableBytes || size % 4 != 0) return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  if (!in_app(table, size ? size : 4)) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  uint32_t words[kTableBytes / 4] = {};
  memcpy(words, ptr(table), size);
  for (uint32_t i = 1; i <= 10; i++) {
    if (!words[i]) continue;
    zubo_callback_fn object = nullptr;
    if (zubo_callback_create(ZUBO_LOC_CALLBACK_TYPE_FIRST + i - 1, kCallbackIdentity, 0, ptr(entry), ptr(words[i]),
                             &object, zubo_loc_callback_done) != 0 ||
        !object)
      return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
    words[i] = (uint32_t)reinterpret_cast<uintptr_t>(object);
  }
  zubo_Location_Callbacks cbs;
  static_assert(sizeof cbs == sizeof words, "the table is twelve words");
  memcpy(&cbs, words, sizeof cbs);
  uint32_t id = 0;
  uint32_t r = zubo_loc_init_for(&id, &cbs, zubo_handles::caller_module());
  if (r == ZUBO_LOCATION_ERROR_SUCCESS) *static_cast<uint32_t *>(ptr(result)) = id;
  return (int32_t)r;
}

// A client id names a client only for the module that made it.
bool callers(uint32_t clientId) {
  const void *self = zubo_handles::caller_module();
  if (!self) return false;  // module calls come from modules only
  uint32_t ids[16];
  uint32_t n = zubo_loc_clients_of(self, ids, 16);
  for (uint32_t i = 0; i < n; i++)
    if (ids[i] == clientId) return true;
  return false;
}

}  // namespace

extern "C" int32_t zubo_loc_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  constexpr int32_t kBad = ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  const uint32_t a3 = w0, a4 = w1, a5 = w2;
  if (id == ZUBO_LOC_INIT) return app_init(a1, a2, a3);
  if (id > ZUBO_LOC_ID_LAST) return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  switch (id) {
  case ZUBO_LOC_MODIFY_GEOFENCES: return (int32_t)zubo_Loc_Modify_Geofences();
  case ZUBO_LOC_PAUSE_GEOFENCES: return (int32_t)zubo_Loc_Pause_Geofences();
  case ZUBO_LOC_RESUME_GEOFENCES: return (int32_t)zubo_Loc_Resume_Geofences();
  case ZUBO_LOC_START_MOTION_TRACKING: return (int32_t)zubo_Loc_Start_Motion_Tracking(a1);
  case ZUBO_LOC_STOP_MOTION_TRACKING: return (int32_t)zubo_Loc_Stop_Motion_Tracking(a1);
  default: break;
  }
  // Another module's client is no client of this caller.
  if (!callers(a1)) return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  auto *opts = static_cast<const zubo_Location_Options *>(ptr(a2));
  auto *out2 = static_cast<uint32_t *>(ptr(a2));
  auto *out3 = static_cast<uint32_t *>(ptr(a3));
  switch (id) {
  case ZUBO_LOC_DEINIT: return (int32_t)zubo_Loc_Deinit(a1);
  case ZUBO_LOC_START_TRACKING:
  case ZUBO_LOC_START_BATCHING:
    if ((a2 && !in_app(a2, sizeof(zubo_Location_Options))) || !in_app(a3, 4)) return kBad;
    return (int32_t)(id == ZUBO_LOC_START_TRACKING ? zubo_Loc_Start_Tracking(a1, opts, out3)
                                                    : zubo_Loc_Start_Batching(a1, opts, out3));
  case ZUBO_LOC_STOP_TRACKING: return (int32_t)zubo_Loc_Stop_Tracking(a1, a2);
  case ZUBO_LOC_UPDATE_TRACKING_OPTIONS:
  case ZUBO_LOC_UPDATE_BATCHING_OPTIONS: {
    if (a3 && !in_app(a3, sizeof(zubo_Location_Options))) return kBad;
    auto *o = static_cast<const zubo_Location_Options *>(ptr(a3));
    return (int32_t)(id == ZUBO_LOC_UPDATE_TRACKING_OPTIONS ? zubo_Loc_Update_Tracking_Options(a1, a2, o)
                                                            : zubo_Loc_Update_Batching_Options(a1, a2, o));
  }
  case ZUBO_LOC_STOP_BATCHING: return (int32_t)zubo_Loc_Stop_Batching(a1, a2);
  case ZUBO_LOC_GET_BATCHED_LOCATIONS: return (int32_t)zubo_Loc_Get_Batched_Locations(a1, a2, a3);
  case ZUBO_LOC_ADD_GEOFENCES:
    if ((a3 && !in_app(a3, (uint64_t)a2 * sizeof(zubo_Geofence_Option))) ||
        (a4 && !in_app(a4, (uint64_t)a2 * sizeof(zubo_Geofence_Info))) || !in_app(a5, 4))
      return kBad;
    return (int32_t)zubo_Loc_Add_Geofences(a1, a2, static_cast<const zubo_Geofence_Option *>(ptr(a3)),
                                           static_cast<const zubo_Geofence_Info *>(ptr(a4)),
                                           static_cast<uint32_t **>(ptr(a5)));
  case ZUBO_LOC_REMOVE_GEOFENCES:
    if (a3 && !in_app(a3, (uint64_t)a2 * 4)) return kBad;
    return (int32_t)zubo_Loc_Remove_Geofences(a1, a2, static_cast<const uint32_t *>(ptr(a3)));
  case ZUBO_LOC_GET_SINGLE_SHOT:
    if (!in_app(a3, 4)) return kBad;
    return (int32_t)zubo_Loc_Get_Single_Shot(a1, a2 & 0xFF, out3);
  case ZUBO_LOC_CANCEL_SINGLE_SHOT: return (int32_t)zubo_Loc_Cancel_Single_Shot(a1, a2);
  case ZUBO_LOC_SET_USER_BUFFER:
    if (!a2 || !a3 || !in_app(a2, a3)) return kBad;
    return (int32_t)zubo_Loc_Set_User_Buffer(a1, static_cast<uint8_t *>(ptr(a2)), a3);
  case ZUBO_LOC_START_GET_GNSS_DATA:
  case ZUBO_LOC_START_GET_META_DATA:
  case ZUBO_LOC_GET_BEST_AVAILABLE_POSITION:
    if (!in_app(a2, 4)) return kBad;
    if (id == ZUBO_LOC_START_GET_GNSS_DATA) return (int32_t)zubo_Loc_Start_Get_Gnss_Data(a1, out2);
    if (id == ZUBO_LOC_START_GET_META_DATA) return (int32_t)zubo_Loc_Start_Get_Meta_Data(a1, out2);
    return (int32_t)zubo_Loc_Get_Best_Available_Position(a1, out2);
  case ZUBO_LOC_STOP_GET_GNSS_DATA: return (int32_t)zubo_Loc_Stop_Get_Gnss_Data(a1, a2);
  case ZUBO_LOC_GET_SINGLE_SHOT_V2:
    if (!in_app(a2, sizeof(zubo_Singleshot_Params)) || !in_app(a3, 4)) return kBad;
    return (int32_t)zubo_Loc_Get_Single_Shot_V2(a1, static_cast<const zubo_Singleshot_Params *>(ptr(a2)), out3);
  default: return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  }
}

namespace {

// The engine's synchronous requests take up to a second each; the close
// waits behind whatever the message task is running.
constexpr uint32_t kEngineCloseMs = 3000;

// At the start of the termination, while the processor's links still
// run: the engine lives in the system heap, in board memory that the
// host's leak check neither sees nor finds mapped at the end, so its
// client record is freed here or by no one. (A termination callback of a
// group would have to be registered by a task of the start-up table, and
// the location row has none.)
void location_term() {
  if (!ravel_core::LocDualContext::shutdownLocFgContext(kEngineCloseMs)) LOC_LOGE("location engine not closed");
}

}  // namespace

extern "C" void init_location_hal_test(void) {
  // Every adapter made from now on talks to the modem's location service.
  ravel_core::loc_api_v02_register();
  // The first adapter also starts the assistance-data client.
  ravel_spry::spry_entry_register();
  rcecb_register_name("termgroups", location_term);
  if (zubo_register_handler_range(ZUBO_LOC_ID_BASE, ZUBO_LOC_ID_COUNT, zubo_loc_dispatch) != 0)
    LOC_LOGE("location module calls not registered");
}

extern "C" void zubo_loc_module_stopped(const void *module) {
  // Its callback objects die with it: its clients must not outlive them.
  uint32_t ids[16];
  uint32_t n = zubo_loc_clients_of(module, ids, 16);
  for (uint32_t i = 0; i < n; i++) zubo_Loc_Deinit(ids[i]);
}
