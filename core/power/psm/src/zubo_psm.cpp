// Loaded applications' way to the PSM client API: one module-call handler
// for ids 0x1041A to 0x1042D that checks the application's pointers, and
// forwarders that give firmware tasks the same calls and result mapping.
#include "psm_internal.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {
constexpr uint32_t kCallbackIdentity = 0xDEADCAFEu;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// A client id names a vote only for the module that registered it: another
// application passing it would cancel or unregister a vote not its own.
bool callers_client(int32_t id) {
  return psm_client_is_valid(id) && psm_client_owner(id) == zubo_handles::caller_module();
}

int register_app(uint32_t id_ptr, uint32_t function, uint32_t buffer, uint32_t context) {
  zubo_callback_fn handle = nullptr;
  int32_t made = zubo_callback_create(ZUBO_PSM_CALLBACK_TYPE, kCallbackIdentity, 0, ptr(context), ptr(function),
                                      &handle, nullptr);
  if (made != 0 || !handle || !buffer || !zubo_handles::in_app_memory(id_ptr, sizeof(int32_t)) ||
      !zubo_handles::in_app_memory(buffer, sizeof(psm_status_msg))) {
    PSM_LOG_ERR("Invalid memory passed in Zubo call.");
    return PSM_ERR_FAIL;
  }
  return psm_client_register_with_msg(static_cast<int32_t *>(ptr(id_ptr)), reinterpret_cast<void *>(handle),
                                      static_cast<psm_status_msg *>(ptr(buffer)));
}

int optimal_interval(int32_t client, uint32_t group_ptr, uint32_t result_ptr) {
  if (!zubo_handles::in_app_memory(group_ptr, sizeof(psm_interval_group)) ||
      !zubo_handles::in_app_memory(result_ptr, sizeof(psm_interval))) {
    PSM_LOG_ERR("Invalid memory passed for optimal interval.");
    return PSM_ERR_FAIL;
  }
  auto *group = static_cast<psm_interval_group *>(ptr(group_ptr));
  psm_interval_group copy = *group;  // read once: the application may change it meanwhile
  uint64_t bytes = (uint64_t)(copy.count > 0 ? copy.count : 0) * sizeof(psm_interval);
  if (copy.count <= 0 || bytes > 0xFFFFFFFFull ||
      !zubo_handles::in_app_memory(reinterpret_cast<uintptr_t>(copy.intervals), (uint32_t)bytes)) {
    PSM_LOG_ERR("Invalid memory passed for optimal interval.");
    return PSM_ERR_FAIL;
  }
  return psm_client_optimal_interval(client, &copy, static_cast<psm_interval *>(ptr(result_ptr)));
}
}  // namespace

extern "C" int32_t zubo_psm_map_result(int code) { return code >= 1 && code <= 7 ? -180000 - code : 0; }

extern "C" int32_t zubo_PSM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  PSM_LOG_LOW("function entry");
  const int32_t client = (int32_t)a1;
  int rc = PSM_ERR_NONE;
  switch (id) {
  case ZUBO_PSM_REGISTER: rc = register_app(a1, a2, w0, w1); break;
  case ZUBO_PSM_OPTIMAL_INTERVAL: rc = optimal_interval(client, a2, w0); break;
  case ZUBO_PSM_ENTER_POWER_SAVE:
  case ZUBO_PSM_ENTER_PSM_WITH_RANGE: {
    uint32_t size = id == ZUBO_PSM_ENTER_POWER_SAVE ? sizeof(psm_info) : sizeof(psm_info_with_range);
    if (!zubo_handles::in_app_memory(a2, size)) {
      PSM_LOG_ERR("Invalid memory passed in Zubo call.");
      rc = PSM_ERR_FAIL;
    } else if (!callers_client(client)) {
      rc = PSM_ERR_APP_NOT_REGISTERED;
    } else if (id == ZUBO_PSM_ENTER_POWER_SAVE) {
      rc = psm_client_enter_power_save(client, static_cast<psm_info *>(ptr(a2)));
    } else {
      rc = psm_client_enter_psm_with_range(client, static_cast<psm_info_with_range *>(ptr(a2)));
    }
    break;
  }
  case ZUBO_PSM_UNREGISTER:
  case ZUBO_PSM_ENTER_BACKOFF:
  case ZUBO_PSM_CANCEL_POWER_SAVE:
  case ZUBO_PSM_LOAD_MODEM:
  case ZUBO_PSM_HEALTH_CHECK_ACK:
    if (!callers_client(client)) {
      rc = id == ZUBO_PSM_ENTER_BACKOFF ? PSM_ERR_WRONG_ARGUMENTS : PSM_ERR_APP_NOT_REGISTERED;
      break;
    }
    if (id == ZUBO_PSM_UNREGISTER) rc = psm_client_unregister(client);
    else if (id == ZUBO_PSM_ENTER_BACKOFF) rc = psm_client_enter_backoff(client);
    else if (id == ZUBO_PSM_CANCEL_POWER_SAVE) rc = psm_cancel_power_save(client);
    else if (id == ZUBO_PSM_LOAD_MODEM) rc = psm_client_load_modem(client);
    else rc = psm_client_health_check_ack(client);
    break;
  default: break;  // the rest of the range does nothing
  }
  int32_t mapped = zubo_psm_map_result(rc);
  PSM_LOG_LOW("Exit with return value %d", (int)mapped);
  return mapped;
}

extern "C" int32_t zubo_PSM_Client_Register(int32_t *client_id, void *callback, psm_status_msg *status_buffer) {
  return zubo_psm_map_result(psm_client_register_with_msg(client_id, callback, status_buffer));
}
extern "C" int32_t zubo_PSM_Client_Unregister(int32_t id) { return zubo_psm_map_result(psm_client_unregister(id)); }
extern "C" int32_t zubo_PSM_Client_Enter_Power_Save(int32_t id, psm_info *info) {
  return zubo_psm_map_result(psm_client_enter_power_save(id, info));
}
extern "C" int32_t zubo_PSM_Client_Enter_Backoff(int32_t id) { return zubo_psm_map_result(psm_client_enter_backoff(id)); }
extern "C" int32_t zubo_PSM_Client_Cancel_Power_Save(int32_t id) { return zubo_psm_map_result(psm_cancel_power_save(id)); }
extern "C" int32_t zubo_PSM_Client_Load_Modem(int32_t id) { return zubo_psm_map_result(psm_client_load_modem(id)); }
extern "C" int32_t zubo_PSM_Client_Health_Check_Ack(int32_t id) {
  return zubo_psm_map_result(psm_client_health_check_ack(id));
}
extern "C" int32_t zubo_PSM_Client_Optimal_Interval(int32_t id, psm_interval_group *group, psm_interval *result) {
  return zubo_psm_map_result(psm_client_optimal_interval(id, group, result));
}
extern "C" int32_t zubo_PSM_Client_Enter_Psm_With_Range(int32_t id, psm_info_with_range *info) {
  return zubo_psm_map_result(psm_client_enter_psm_with_range(id, info));
}
