// The application interface's handle list: registration and de-registration,
// the routing of the core's server requests and client events to the
// application that owns an object (or to every application), the copies
// each application receives, and the tear-down a reset asks for.
#include "lwm2m_app.h"
#include "lwm2m_device_objects.h"

#include "lwm2m_service.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "net_os.h"
#include "net_util.h"
#include "tx_api.h"
#include "txm_module.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

lwm2m_app_service lwm2m_app_state;
vekt_mutex_t lwm2m_app_mutex;
uint32_t lwm2m_app_callback_rest_ms = 100;

namespace {

bool g_mutex_made;

void make_mutex() {
  if (g_mutex_made) return;
  vekt_pimutex_init(&lwm2m_app_mutex);
  g_mutex_made = true;
}

}  // namespace

extern "C" {

void lwm2m_app_log(int line, uint32_t level, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const f3_msg_const_full rec = {{static_cast<uint16_t>(line), 65u, level, {"ZUBO_LWM2M_LOG : %s"}}, "zubo_lwm2m"};
  f3_msg_sprintf_n(&rec, 1, text);
}

// The mutex outlives a tear-down: a caller already waiting for it must find
// the service gone (the initialised flag clear), not a destroyed mutex.
void lwm2m_app_lock(void) {
  make_mutex();
  vekt_pimutex_lock(&lwm2m_app_mutex);
}

void lwm2m_app_unlock(void) { vekt_pimutex_unlock(&lwm2m_app_mutex); }

lwm2m_app_handle *lwm2m_app_find_handle(uint32_t value) {
  for (lwm2m_app_handle *h = lwm2m_app_state.handles; h != nullptr; h = h->next)
    if (h->value == value) return h;
  return nullptr;
}

int lwm2m_app_lock_handle(uint32_t handle, lwm2m_app_handle **h) {
  lwm2m_app_lock();
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_unlock();
    return ZUBO_LWM2M_NOT_READY;
  }
  *h = lwm2m_app_find_handle(handle);
  if (*h == nullptr) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid handle [0x%x] passed by the caller\n", static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_FOUND;
  }
  return 0;
}

void lwm2m_app_cancel_psm_vote(void) {
  if (lwm2m_psm_feature && lwm2m_client_context != nullptr) lwm2m_psm_cancel_vote(lwm2m_client_context);
}

// A loaded application's records come from its byte pool, the tenth word of
// the user-space data it registered under its handle; only a pool the kernel
// made for that module over its own data is taken.
static TX_BYTE_POOL *app_pool(const lwm2m_app_handle *h) {
  net_shm_entry *e = net_shm_find(h->value, LWM2M_APP_SHM_KIND);
  const auto *m = static_cast<const vekt_module_mem_areas *>(h->module);
  if (e == nullptr || e->region == 0 || e->region < m->data_start || static_cast<uint64_t>(e->region) + 40u > m->data_end)
    return nullptr;
  uint32_t pool = 0;
  memcpy(&pool, reinterpret_cast<const void *>(static_cast<uintptr_t>(e->region + 36u)), 4);
  auto *record = reinterpret_cast<TX_BYTE_POOL *>(static_cast<uintptr_t>(pool));
  if (pool < m->data_start || static_cast<uint64_t>(pool) + sizeof(TX_BYTE_POOL) > m->data_end ||
      !txm_module_manager_byte_pool_owned(static_cast<const TXM_MODULE_INSTANCE *>(h->module), record))
    return nullptr;
  return record;
}

int lwm2m_app_alloc(const lwm2m_app_handle *h, uint32_t size, void **out) {
  *out = nullptr;
  if (h == nullptr || h->module == nullptr) {
    *out = lwm2m_calloc(1, size ? size : 1);
    if (*out == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Memory allocation failure for handle[0x%x]",
                    h ? static_cast<unsigned>(h->value) : 0u);
      return ZUBO_LWM2M_NO_MEMORY;
    }
    return 0;
  }
  // A module without a pool gets nothing from the heap: it could not read
  // a record outside its own memory.
  TX_BYTE_POOL *pool = app_pool(h);
  if (pool == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "User space pool pointer is invalid for handle[0x%x]",
                  static_cast<unsigned>(h->value));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  void *block = nullptr;
  if (tx_byte_allocate(pool, &block, size ? size : 1, TX_NO_WAIT) != TX_SUCCESS) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "User space memory allocation failure for handle[0x%x]",
                  static_cast<unsigned>(h->value));
    return ZUBO_LWM2M_NO_MEMORY;
  }
  memset(block, 0, size ? size : 1);
  *out = block;
  return 0;
}

void lwm2m_app_release(const lwm2m_app_handle *h, void *block) {
  if (block == nullptr) return;
  if (h == nullptr || h->module == nullptr)
    lwm2m_free(block);
  else
    tx_byte_release(block);
}

// ---- ownership ----

lwm2m_app_object *lwm2m_app_owned_object(const lwm2m_app_handle *h, uint16_t objectId) {
  return reinterpret_cast<lwm2m_app_object *>(
      lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(h->objects), objectId));
}

lwm2m_app_handle *lwm2m_app_owner_of(uint16_t objectId) {
  for (lwm2m_app_handle *h = lwm2m_app_state.handles; h != nullptr; h = h->next)
    if (lwm2m_app_owned_object(h, objectId) != nullptr) return h;
  return nullptr;
}

void lwm2m_app_free_objects(lwm2m_app_handle *h) {
  while (h->objects != nullptr) {
    lwm2m_app_object *o = h->objects;
    h->objects = o->next;
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(o->instances));
    lwm2m_free(o);
  }
}

static void free_observe_list(lwm2m_app_observe **list) {
  while (*list != nullptr) {
    lwm2m_app_observe *o = *list;
    *list = o->next;
    lwm2m_free(o);
  }
}

void lwm2m_app_free_observations(lwm2m_app_handle *h) {
  free_observe_list(&h->observe_v1);
  free_observe_list(&h->observe_v2);
}

// ---- registration ----

static int cancel_vote() {
  if (lwm2m_psm_feature && lwm2m_client_context != nullptr) lwm2m_psm_cancel_vote(lwm2m_client_context);
  return 0;
}

static uint32_t (*g_random)(void) = secure_random_u32;

void lwm2m_app_set_random(uint32_t (*random_u32)(void)) { g_random = random_u32 ? random_u32 : secure_random_u32; }

// 0 when the random source gives nothing usable: a source that is down
// (it answers 0) must fail the registration, not hold the mutex forever.
static uint32_t fresh_value() {
  for (int tries = 0; tries < 16; tries++) {
    uint32_t v = g_random();
    // 0 is the handle no caller may pass.
    if (v != 0 && lwm2m_app_find_handle(v) == nullptr) return v;
  }
  return 0;
}

static int32_t register_app(uint32_t *handle, void *user_data, void *cb, bool extended) {
  if (!lwm2m_app_state.initialised || lwm2m_app_state.factory_reset_pending) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not ready for register");
    return ZUBO_LWM2M_NOT_READY;
  }
  if (handle == nullptr || (extended && cb == nullptr)) {
    if (extended)
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x], app_cb[0x%x]\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb)));
    else
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x]\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (extended) cancel_vote();
  auto *h = static_cast<lwm2m_app_handle *>(lwm2m_calloc(1, sizeof(lwm2m_app_handle)));
  if (h == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  extended ? "Resource allocation failure\n" : "Resource allocation failure for application handle context\n");
    return ZUBO_LWM2M_NO_MEMORY;
  }
  if (!extended) cancel_vote();
  lwm2m_app_lock();
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_unlock();
    lwm2m_free(h);
    return ZUBO_LWM2M_NOT_READY;
  }
  h->value = fresh_value();
  if (h->value == 0) {
    lwm2m_app_unlock();
    lwm2m_free(h);
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Resource allocation failure for application handle context\n");
    return -1;
  }
  h->id = lwm2m_app_state.counter++;
  h->user_data = user_data;
  h->callback = cb;
  h->module = zubo_handles::caller_module();
  lwm2m_app_state.handles = reinterpret_cast<lwm2m_app_handle *>(lwm2m_list_add(
      reinterpret_cast<lwm2m_list_t *>(lwm2m_app_state.handles), reinterpret_cast<lwm2m_list_t *>(h)));
  *handle = h->value;
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Successfully registered the application and allocated handle[0x%x -> 0x%x]\n",
                static_cast<unsigned>(h->value), static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
  lwm2m_app_unlock();
  return 0;
}

int32_t zubo_Net_LWM2M_Register_App(uint32_t *handle) { return register_app(handle, nullptr, nullptr, false); }

int32_t zubo_Net_LWM2M_Register_App_Extended(uint32_t *handle, void *user_data, zubo_lwm2m_app_cb app_cb) {
  return register_app(handle, user_data, reinterpret_cast<void *>(app_cb), true);
}

static void request_update_with_objects() {
  if (lwm2m_services.update_registration != nullptr && lwm2m_client_context != nullptr)
    lwm2m_services.update_registration(lwm2m_client_context, 0, 1);
}

static void unlink_handle(lwm2m_app_handle *h) {
  lwm2m_list_t *removed = nullptr;
  lwm2m_app_state.handles = reinterpret_cast<lwm2m_app_handle *>(
      lwm2m_list_remove_id(reinterpret_cast<lwm2m_list_t *>(lwm2m_app_state.handles), h->id, &removed));
}

// Drops what a handle owns, instance by instance; a standard instance the
// core will not delete ends it there with the core's result.
static int release_handle(lwm2m_app_handle *h) {
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " De-registering the application info pertaining to the handle[0x%x]\n",
                static_cast<unsigned>(h->value));
  lwm2m_app_free_observations(h);
  while (h->objects != nullptr) {
    lwm2m_app_object *o = h->objects;
    while (o->instances != nullptr) {
      lwm2m_app_instance *i = o->instances;
      if (lwm2m_is_standard_object(o->id)) {
        int r = -7;
        if (lwm2m_services.delete_object_instance != nullptr) {
          uint8_t code = lwm2m_services.delete_object_instance(o->id, i->id);
          r = code == COAP_202_DELETED ? 0 : code == COAP_404_NOT_FOUND ? -7 : -1;
        }
        if (r != 0 && r != -7) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Deleting object[%d/%d] failed for handle[0x%x] with status[%d]\n",
                        o->id, i->id, static_cast<unsigned>(h->value), r);
          return r;
        }
      }
      o->instances = i->next;
      device_ext_info_remove(o->id, i->id);  // the device object's link to it goes too
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Succesfully deleted object[%d/%d] for handle[0x%x]\n", o->id, i->id,
                    static_cast<unsigned>(h->value));
      lwm2m_free(i);
    }
    h->objects = o->next;
    lwm2m_free(o);
    request_update_with_objects();
  }
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO,
                " Successfully de-registered the application and released the resources for handle[0x%x]\n",
                static_cast<unsigned>(h->value));
  unlink_handle(h);
  lwm2m_free(h);
  return 0;
}

int32_t zubo_Net_LWM2M_DeRegister_App(uint32_t handle) {
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
    return ZUBO_LWM2M_NOT_READY;
  }
  if (handle == 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x]\n", 0u);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  cancel_vote();
  lwm2m_app_lock();
  lwm2m_app_handle *h = lwm2m_app_state.initialised ? lwm2m_app_find_handle(handle) : nullptr;
  if (h == nullptr) {
    lwm2m_app_unlock();
    if (!lwm2m_app_state.initialised) return ZUBO_LWM2M_NOT_READY;
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid handle [0x%x] passed by the caller\n", static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_FOUND;
  }
  int r = release_handle(h);
  lwm2m_app_unlock();
  return r;
}

void zubo_lwm2m_module_stopped(const void *module) {
  if (module == nullptr || !g_mutex_made) return;
  lwm2m_app_lock();
  for (;;) {
    lwm2m_app_handle *h = lwm2m_app_state.handles;
    while (h != nullptr && h->module != module) h = h->next;
    if (h == nullptr) break;
    // The module is gone: its callback object is too, and a standard
    // instance the core keeps is simply no longer the module's.
    h->callback = nullptr;
    if (release_handle(h) != 0) {
      lwm2m_app_free_objects(h);
      unlink_handle(h);
      lwm2m_free(h);
      request_update_with_objects();
    }
  }
  lwm2m_app_unlock();
}

// ---- delivery ----

static void to_app_record(const lwm2m_info *in, lwm2m_app_info *out) {
  memset(out, 0, sizeof *out);
  out->msg_type = in->msgType == LWM2M_MSG_SERVER_REQUEST ? in->operation : in->msgType;
  out->obj_mask = static_cast<uint8_t>(in->uri.flag & 0x0Fu);
  out->obj_id = in->uri.objectId;
  out->inst_id = in->uri.instanceId;
  out->res_id = in->uri.resourceId;
  out->res_inst_id = in->uri.resourceInstanceId;
  out->msg_id_len = in->tokenLen > ZUBO_LWM2M_MSG_ID_MAX ? ZUBO_LWM2M_MSG_ID_MAX : in->tokenLen;
  memcpy(out->msg_id, in->token, out->msg_id_len);
  // The short server id closes msg_id low byte first, as the answer reads it.
  if (out->msg_id_len >= 2 && in->shortID != 0) {
    out->msg_id[out->msg_id_len - 2] = static_cast<uint8_t>(in->shortID);
    out->msg_id[out->msg_id_len - 1] = static_cast<uint8_t>(in->shortID >> 8);
  }
  out->message_id = in->mid;
  out->content_type = in->contentFormat;
  out->payload_len = in->payload != nullptr ? in->payloadLen : 0;
  out->event = in->eventCode;
}

static void release_copy(const lwm2m_app_handle *h, lwm2m_app_info *copy) {
  if (copy == nullptr) return;
  lwm2m_app_release(h, copy->payload);
  lwm2m_app_release(h, copy->attributes);
  lwm2m_app_release(h, copy);
}

// One application: a copy of the record in its place, its callback, then the
// rest. called is set when a callback ran.
static int deliver(lwm2m_app_handle *h, const lwm2m_info *info, bool *called, bool *copyFailed) {
  *called = false;
  *copyFailed = false;
  lwm2m_app_info *copy = nullptr;
  int r = lwm2m_app_alloc(h, sizeof(lwm2m_app_info), reinterpret_cast<void **>(&copy));
  if (r != 0) {
    *copyFailed = true;
    return r;
  }
  to_app_record(info, copy);
  if (copy->payload_len > 0) {
    r = lwm2m_app_alloc(h, copy->payload_len, reinterpret_cast<void **>(&copy->payload));
    if (r == 0) memcpy(copy->payload, info->payload, copy->payload_len);
  }
  if (r == 0 && info->attributes != nullptr) {
    r = lwm2m_app_alloc(h, sizeof(lwm2m_write_attr_info), reinterpret_cast<void **>(&copy->attributes));
    if (r == 0) {
      lwm2m_write_attr_info *a = copy->attributes;
      a->id_set = copy->obj_mask;
      a->obj_id = copy->obj_id;
      a->inst_id = copy->inst_id;
      a->res_id = copy->res_id;
      a->res_inst_id = copy->res_inst_id;
      a->set_attr = info->attributes->toSet;
      a->clear_attr = info->attributes->toClear;
      a->min_period = info->attributes->minPeriod;
      a->max_period = info->attributes->maxPeriod;
      a->greater_than = info->attributes->greaterThan;
      a->less_than = info->attributes->lessThan;
      a->step = info->attributes->step;
    }
  }
  if (r != 0) {
    release_copy(h, copy);
    return r;
  }
  if (h->callback == nullptr) {
    // Nobody to hand it to: the copy is not the application's.
    release_copy(h, copy);
    return -1;
  }
  if (h->module != nullptr) {
    // Queued to the module's callback thread; the copy is the module's now.
    reinterpret_cast<zubo_callback_fn>(h->callback)(h->value, reinterpret_cast<uintptr_t>(copy),
                                                    reinterpret_cast<uintptr_t>(h->user_data), 0, 0, 0, 0, 0);
    r = 0;
  } else {
    r = reinterpret_cast<zubo_lwm2m_app_cb>(h->callback)(h->value, copy, h->user_data);
    release_copy(h, copy);
  }
  *called = true;
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Application callback status[%d] for handle[0x%x]\n", r,
                static_cast<unsigned>(h->value));
  // The rest wakes an idle processor: the caller holds the interface's
  // mutex, which the application's answer to this very request needs.
  if (lwm2m_app_callback_rest_ms) net_sleep_ms_nondeferrable(lwm2m_app_callback_rest_ms);
  return r;
}

static int deliver_to_owner(const lwm2m_info *info) {
  lwm2m_app_handle *h = lwm2m_app_owner_of(info->uri.objectId);
  if (h == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Handle doesn't exist for the object info[%d]\n", info->uri.objectId);
    return ZUBO_LWM2M_NOT_FOUND;
  }
  bool called = false, copyFailed = false;
  int r = deliver(h, info, &called, &copyFailed);
  if (r != 0)
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Application callback function failed with error[0x%x] for handle[0x%x]",
                  static_cast<unsigned>(r), static_cast<unsigned>(h->value));
  return r;
}

static int deliver_to_all(const lwm2m_info *info) {
  int result = -1;
  for (lwm2m_app_handle *h = lwm2m_app_state.handles; h != nullptr; h = h->next) {
    bool called = false, copyFailed = false;
    int r = deliver(h, info, &called, &copyFailed);
    if (copyFailed && h->module != nullptr) continue;
    if (copyFailed && r == ZUBO_LWM2M_NO_MEMORY) {
      result = r;
      break;
    }
    if (called || r == ZUBO_LWM2M_NO_MEMORY) result = r;
  }
  if (result != 0)
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Notifying all the applications through the callback failed with error[0x%x]",
                  static_cast<unsigned>(result));
  return result;
}

void lwm2m_app_remove_persistence(void) {
  int r = efs_unlink(LWM2M_APP_OBJ_FILE);
  if (r != 0) lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Removing the application object persistence file failed[0x%x]", r);
  r = efs_unlink(LWM2M_APP_REBOOTSTRAP_FILE);
  if (r != 0)
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Removing the application re-bootstrap persistence file failed[0x%x]", r);
}

static void tear_down(const lwm2m_info *info) {
  lwm2m_app_state.initialised = 0;
  deliver_to_all(info);
  while (lwm2m_app_state.handles != nullptr) {
    lwm2m_app_handle *h = lwm2m_app_state.handles;
    lwm2m_app_state.handles = h->next;
    lwm2m_app_free_observations(h);
    lwm2m_app_free_objects(h);
    lwm2m_free(h);
  }
  lwm2m_app_remove_persistence();
  lwm2m_extobj_attr_free();
  lwm2m_app_state = lwm2m_app_service{};
}

static bool names_app_object(const lwm2m_info *info, bool standardToo) {
  if ((info->uri.flag & 0x0Fu) == 0) return false;
  return standardToo || !lwm2m_is_standard_object(info->uri.objectId);
}

static int route(const lwm2m_info *info, uint8_t type) {
  switch (type) {
  case ZUBO_LWM2M_MSG_CANCEL_OBSERVE:
    if ((info->uri.flag & LWM2M_URI_FLAG_OBJECT_ID) == 0) return deliver_to_all(info);
    [[fallthrough]];
  case ZUBO_LWM2M_MSG_READ:
  case ZUBO_LWM2M_MSG_WRITE_REPLACE:
  case ZUBO_LWM2M_MSG_WRITE_PARTIAL:
  case ZUBO_LWM2M_MSG_WRITE_ATTR:
  case ZUBO_LWM2M_MSG_DISCOVER:
  case ZUBO_LWM2M_MSG_EXECUTE:
  case ZUBO_LWM2M_MSG_DELETE:
  case ZUBO_LWM2M_MSG_OBSERVE:
  case ZUBO_LWM2M_MSG_ACK:
  case ZUBO_LWM2M_MSG_CREATE:
    if (!names_app_object(info, type == ZUBO_LWM2M_MSG_DELETE)) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - object ID is not set in obj_mask[0x%x]\n",
                    static_cast<unsigned>(info->uri.flag & 0x0Fu));
      return ZUBO_LWM2M_INVALID_PARAM;
    }
    return deliver_to_owner(info);
  case ZUBO_LWM2M_MSG_DELETE_ALL: return deliver_to_all(info);
  case ZUBO_LWM2M_MSG_EVENT:
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Application callback notification with internal event[%d]", info->eventCode);
    switch (info->eventCode) {
    case ZUBO_LWM2M_EV_REGISTRATION_COMPLETED:
      lwm2m_app_state.device_active = 1;
      return deliver_to_all(info);
    case ZUBO_LWM2M_EV_FACTORY_RESET:
    case ZUBO_LWM2M_EV_CLIENT_RESET: tear_down(info); return 0;
    case ZUBO_LWM2M_EV_SEND_FAILED:
    case ZUBO_LWM2M_EV_RECEIVE_FAILED:
      if (!names_app_object(info, false)) {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - object ID is not set in obj_mask[0x%x]\n",
                      static_cast<unsigned>(info->uri.flag & 0x0Fu));
        return ZUBO_LWM2M_INVALID_PARAM;
      }
      return deliver_to_owner(info);
    case ZUBO_LWM2M_EV_SLEEP:
      if (!lwm2m_app_state.device_active) return 0;
      lwm2m_app_state.device_active = 0;
      return deliver_to_all(info);
    case ZUBO_LWM2M_EV_WAKEUP:
      if (lwm2m_app_state.device_active) return 0;
      lwm2m_app_state.device_active = 1;
      return deliver_to_all(info);
    default:
      if (info->eventCode > ZUBO_LWM2M_EV_BOOTSTRAP_START) {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M client internal event[0x%x] generated is not supported",
                      info->eventCode);
        return ZUBO_LWM2M_NOT_SUPPORTED;
      }
      return deliver_to_all(info);
    }
  default:
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M msg_type[0x%x] is not supported", type);
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
}

int lwm2m_client_application_notification(lwm2m_info *info) {
  if (info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - lwm2m_info[0x%x]\n", 0u);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
    return -1;
  }
  lwm2m_app_lock();
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_unlock();
    return -1;
  }
  const uint8_t type = info->msgType == LWM2M_MSG_SERVER_REQUEST ? info->operation : info->msgType;
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Application callback notification - msg_type[%d]", type);
  int r = route(info, type);
  lwm2m_app_unlock();
  return r;
}

// ---- the core's slots ----

static void set_state_copy(uint8_t state) { lwm2m_app_state.client_state = state; }
static void set_window(uint8_t value) { lwm2m_app_state.creation_window = value; }
static void set_persistence_reset(uint8_t value) { lwm2m_app_state.persistence_reset = value; }

static void for_each_app_object(void (*fn)(void *, uint16_t, const uint16_t *, uint16_t), void *arg) {
  // Walked under the service mutex (the caller holds it through app_lock).
  for (lwm2m_app_handle *h = lwm2m_app_state.handles; h != nullptr; h = h->next)
    for (lwm2m_app_object *o = h->objects; o != nullptr; o = o->next) {
      uint16_t ids[64];
      uint16_t n = 0;
      for (lwm2m_app_instance *i = o->instances; i != nullptr && n < 64; i = i->next) ids[n++] = i->id;
      // An object whose last instance went stays owned: offered as the object.
      if (!lwm2m_is_standard_object(o->id)) fn(arg, o->id, ids, n);
    }
}

void lwm2m_app_service_start(void) {
  make_mutex();
  lwm2m_app_lock();
  lwm2m_services.lwm2m_client_application_notification = lwm2m_client_application_notification;
  lwm2m_services.app_lock = lwm2m_app_lock;
  lwm2m_services.app_unlock = lwm2m_app_unlock;
  lwm2m_services.set_client_state_copy = set_state_copy;
  lwm2m_services.set_creation_window = set_window;
  lwm2m_services.set_persistence_reset = set_persistence_reset;
  lwm2m_services.for_each_app_object = for_each_app_object;
  uint32_t rebootstrap = 0;
  lwm2m_app_load_rebootstrap(&rebootstrap);
  lwm2m_app_state.rebootstrap_stored = rebootstrap != 0;
  lwm2m_app_state.initialised = 1;
  lwm2m_app_unlock();
  lwm2m_info info{};
  info.msgType = LWM2M_MSG_CLIENT_EVENT;
  info.eventCode = ZUBO_LWM2M_EV_STATE_INITIAL;
  lwm2m_client_application_notification(&info);
  info.eventCode = ZUBO_LWM2M_EV_WAKEUP;
  lwm2m_client_application_notification(&info);
}

}  // extern "C"
