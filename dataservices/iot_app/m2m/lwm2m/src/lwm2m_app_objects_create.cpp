// Creating instances for an application: its own objects by the client state
// and the creation windows, and objects 5, 9, 10, 11 and 15 in the core.
#include "lwm2m_app_objects_internal.h"

#include "efs.h"
#include "fs_osal.h"

using namespace lwm2m_app_objects_impl;

namespace {

constexpr int kObjFlagsAppend = EFS_O_CREAT | EFS_O_WRONLY | EFS_O_APPEND;
constexpr int kObjFlagsFresh = EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_APPEND;

// 1 when the object file lists the object (and the instance, when asked); 0
// when not; the load's failure otherwise.
int persisted(uint16_t objectId, const uint16_t *instanceId) {
  lwm2m_app_object *list = nullptr;
  int r = lwm2m_app_load_objects(&list);
  if (r != 0) return r;
  auto *o = reinterpret_cast<lwm2m_app_object *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(list), objectId));
  int found = o != nullptr && (instanceId == nullptr || find_instance(o, *instanceId) != nullptr);
  free_loaded(list);
  return found;
}

void store_rebootstrap_request() {
  if (lwm2m_app_state.rebootstrap_stored) return;
  if (lwm2m_app_store_rebootstrap(1) == 0) lwm2m_app_state.rebootstrap_stored = 1;
}

}  // namespace

extern "C" {

int lwm2m_instance_info_to_data(const lwm2m_object_info_v2 *data, lwm2m_data_t **out, int *count) {
  const lwm2m_instance_info_v2 *inst = data ? data->instance_info : nullptr;
  if (data == nullptr || out == nullptr || count == nullptr || data->no_instances != 1 || inst == nullptr ||
      (inst->no_resources > 0 && inst->resource_info == nullptr) || !lwm2m_is_standard_object(data->object_ID)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - lwm2m_data[0x%x], instance_info[0x%x]",
                  word(data), word(inst));
    return -1;
  }
  *out = nullptr;
  *count = 0;
  if (inst->no_resources == 0) return 0;
  lwm2m_data_t *d = lwm2m_data_new(inst->no_resources);
  if (d == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Resource allocation failure for object resources\n");
    return ZUBO_LWM2M_NO_MEMORY;
  }
  int n = 0;
  for (const lwm2m_resource_info *r = inst->resource_info; r != nullptr && n < inst->no_resources; r = r->next, n++) {
    d[n].id = r->resource_id;
    switch (r->type) {
    case ZUBO_LWM2M_TYPE_STRING:
    case ZUBO_LWM2M_TYPE_OPAQUE:
      if (r->value.as_buffer.length > 0)
        lwm2m_data_encode_opaque(r->value.as_buffer.buffer, r->value.as_buffer.length, &d[n]);
      d[n].type = r->type;
      break;
    case ZUBO_LWM2M_TYPE_INTEGER: lwm2m_data_encode_int(r->value.as_integer, &d[n]); break;
    case ZUBO_LWM2M_TYPE_FLOAT: lwm2m_data_encode_float(r->value.as_float, &d[n]); break;
    case ZUBO_LWM2M_TYPE_BOOLEAN: lwm2m_data_encode_bool(r->value.as_boolean, &d[n]); break;
    case ZUBO_LWM2M_TYPE_OBJLINK: lwm2m_data_encode_objlink(r->value.as_objlink, &d[n]); break;
    default:
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Unsupported object resource type\n");
      lwm2m_data_free(inst->no_resources, d);
      return ZUBO_LWM2M_NOT_SUPPORTED;
    }
  }
  *out = d;
  *count = inst->no_resources;
  return 0;
}

int lwm2m_app_create_instance(lwm2m_app_handle *h, lwm2m_object_info_v2 *data) {
  if (h == nullptr || data == nullptr || data->instance_info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle [0x%x], lwm2m_data[0x%x]", hv(h), word(data));
    return -1;
  }
  bool listed = false;
  for (lwm2m_app_handle *p = lwm2m_app_state.handles; p != nullptr; p = p->next) listed = listed || p == h;
  if (!listed) return ZUBO_LWM2M_NOT_FOUND;
  const uint16_t objectId = data->object_ID, instanceId = data->instance_info->instance_ID;
  const bool standard = lwm2m_is_standard_object(objectId);
  lwm2m_app_handle *owner = lwm2m_app_owner_of(objectId);
  lwm2m_app_object *object = nullptr, *newObject = nullptr;
  if (owner != nullptr && owner != h && !standard) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Object[%d] is already created internally by another handle[0x%x] ",
                  objectId, hv(owner));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  if (owner != nullptr) {
    object = lwm2m_app_owned_object(owner, objectId);
    if (find_instance(object, instanceId) != nullptr) return ZUBO_LWM2M_INSTANCE_EXISTS;
    // A standard object another handle holds gains this handle's instance
    // in this handle's own entry.
    if (owner != h) object = lwm2m_app_owned_object(h, objectId);
  }
  if (object == nullptr) {
    newObject = static_cast<lwm2m_app_object *>(lwm2m_calloc(1, sizeof(lwm2m_app_object)));
    if (newObject == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                    "Resource allocation failure for object information for handle[0x%x]\n", hv(h));
      return ZUBO_LWM2M_NO_MEMORY;
    }
    newObject->id = objectId;
  }
  auto *inst = static_cast<lwm2m_app_instance *>(lwm2m_calloc(1, sizeof(lwm2m_app_instance)));
  if (inst == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Resource allocation failure for object instance information for handle[0x%x]\n", hv(h));
    lwm2m_free(newObject);
    return ZUBO_LWM2M_NO_MEMORY;
  }
  inst->id = instanceId;
  auto link = [&] {
    lwm2m_app_object *o = object != nullptr ? object : newObject;
    if (newObject != nullptr)
      h->objects = reinterpret_cast<lwm2m_app_object *>(
          lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(h->objects), reinterpret_cast<lwm2m_list_t *>(newObject)));
    o->instances = reinterpret_cast<lwm2m_app_instance *>(
        lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(o->instances), reinterpret_cast<lwm2m_list_t *>(inst)));
    newObject = nullptr;
    inst = nullptr;
  };
  int rc = 0;
  if (standard) {
    lwm2m_data_t *records = nullptr;
    int count = 0;
    rc = lwm2m_instance_info_to_data(data, &records, &count);
    if (rc != 0) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Parsing object instance of object[%d] failed[%d] for handle[0x%x]\n",
                    objectId, rc, hv(h));
    } else {
      rc = -1;
      if (lwm2m_client_context != nullptr) {
        lwm2m_data_t inst_rec{};
        inst_rec.type = LWM2M_TYPE_OBJECT_INSTANCE;
        inst_rec.id = instanceId;
        inst_rec.value.asChildren.count = static_cast<uint32_t>(count);
        inst_rec.value.asChildren.array = records;
        lwm2m_uri_t uri{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, objectId, instanceId, 0, 0};
        rc = object_isInstanceNew(lwm2m_client_context, objectId, instanceId)
                 ? (object_createInstance(lwm2m_client_context, &uri, &inst_rec) == COAP_201_CREATED ? 0 : -1)
                 : ZUBO_LWM2M_INSTANCE_EXISTS;
      }
      lwm2m_data_free(count, records);
      if (rc == 0) {
        if (lwm2m_app_store_object(objectId, instanceId, kObjFlagsAppend) != 0) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                        "Storing object[%d/%d] to persistence failed with error[%d] for handle[0x%x]\n", objectId,
                        instanceId, -1, hv(h));
          rc = -1;
        } else {
          link();
        }
      } else if (rc == ZUBO_LWM2M_INSTANCE_EXISTS) {
        // The core already has it (a restart): it is this handle's when the
        // object file says it was an application's.
        int p = persisted(objectId, &instanceId);
        if (p < 0) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                        "Loading objects from persistence failed with error[%d] for handle[0x%x]\n", p, hv(h));
          rc = -1;
        } else if (p == 1) {
          link();
        }
      } else {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Creating object instance of object[%d/%d] for handle[0x%x] failed[%d]\n",
                      objectId, instanceId, hv(h), rc);
        rc = -1;
      }
    }
  } else {
    const uint8_t state = lwm2m_app_state.client_state;
    const bool window = lwm2m_app_state.creation_window != 0;
    const bool coreWindow = IsInExtObjCreateWindow() != 0;
    if ((state == STATE_INITIAL || state == STATE_BOOTSTRAP_REQUIRED) && !window && !coreWindow) {
      int flags = kObjFlagsAppend;
      if (!lwm2m_app_state.persistence_reset) {
        lwm2m_app_state.persistence_reset = 1;
        int u = efs_unlink(LWM2M_APP_OBJ_FILE);
        // A file that was not there is already empty.
        if (u != 0 && efs_errno != EFS_ENOENT) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Removing the object persistence file failed[0x%x]",
                        static_cast<unsigned>(u));
          flags = kObjFlagsFresh;
        }
      }
      if (lwm2m_app_store_object(objectId, instanceId, flags) != 0) {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                      "Storing object[%d/%d] to persistence failed with error[%d] for handle[0x%x]\n", objectId,
                      instanceId, -1, hv(h));
        rc = -1;
      } else {
        link();
      }
    } else if ((state != STATE_INITIAL && state != STATE_BOOTSTRAPPING && state != STATE_REGISTER_REQUIRED &&
                state != STATE_READY) ||
               (!window && !coreWindow)) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Object[%d/%d] creation is not allowed for handle[0x%x] in state[%d]\n",
                    objectId, instanceId, hv(h), state);
      store_rebootstrap_request();
      rc = ZUBO_LWM2M_NOT_READY;
    } else {
      if (!coreWindow) {
        int p = persisted(objectId, nullptr);
        if (p < 0) {
          rc = -1;
        } else if (p == 0) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Object[%d] to be created for handle[0x%x] not allowed(not persisted) ",
                        objectId, hv(h));
          store_rebootstrap_request();
          rc = ZUBO_LWM2M_NOT_READY;
        }
      }
      if (rc == 0) {
        link();
        int u = lwm2m_services.update_registration != nullptr && lwm2m_client_context != nullptr
                    ? lwm2m_services.update_registration(lwm2m_client_context, 0, 1)
                    : -1;
        if (u != 0) {
          lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Registration update for object[%d/%d] failed[%d] for handle[0x%x]\n",
                        objectId, instanceId, u, hv(h));
          rc = -1;
        }
      }
    }
  }
  lwm2m_free(inst);
  lwm2m_free(newObject);
  if (rc == 0)
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Created object[%d/%d] for handle[0x%x] successfully\n", objectId,
                  instanceId, hv(h));
  return rc;
}

static int create_checks(uint32_t handle, uint16_t objectId, uint16_t instanceCount, const void *instances,
                         const lwm2m_resource_info *firstResources, uint16_t firstCount, bool v2, uint16_t instanceId) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || instanceCount == 0 || instances == nullptr ||
      (lwm2m_is_standard_object(objectId) && firstCount > 0 && firstResources == nullptr)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle [0x%x], lwm2m_data[0x%x]",
                  static_cast<unsigned>(handle), word(instances));
    return -1;
  }
  if (instanceCount > 1) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Creating multiple object instances not supported for handle [0x%x]",
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  if (objectId == LWM2M_MAX_ID || (v2 && instanceId == LWM2M_MAX_ID)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid object/Instance id");
    return -1;
  }
  if (lwm2m_is_standard_object(objectId) && !creatable_standard(objectId)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Creating object[%d] not supported for handle [0x%x]", objectId,
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  return 0;
}

int32_t zubo_Net_LWM2M_Create_Object_Instance(uint32_t handle, lwm2m_object_info *data) {
  if (data == nullptr) return create_checks(handle, 0, 0, nullptr, nullptr, 0, false, 0);
  const lwm2m_instance_info *i = data->instance_info;
  int rc = create_checks(handle, data->object_ID, data->no_instances, i, i ? i->resource_info : nullptr,
                         i ? i->no_resources : 0, false, 0);
  if (rc != 0) return rc;
  lwm2m_app_handle *h = nullptr;
  if ((rc = prologue(handle, &h)) != 0) return rc;
  lwm2m_object_info_v2 *wide = nullptr;
  uint8_t pool = 0;
  rc = lwm2m_object_data_widen(h, data, &wide, &pool);
  if (rc != 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Error in instance creation.");
  } else {
    rc = lwm2m_app_create_instance(h, wide);
    void *t = wide;
    lwm2m_object_data_free(h, &t, pool);
  }
  lwm2m_app_unlock();
  return rc;
}

int32_t zubo_Net_LWM2M_Create_Object_Instance_v2(uint32_t handle, lwm2m_object_info_v2 *data) {
  if (data == nullptr) return create_checks(handle, 0, 0, nullptr, nullptr, 0, true, 0);
  const lwm2m_instance_info_v2 *i = data->instance_info;
  int rc = create_checks(handle, data->object_ID, data->no_instances, i, i ? i->resource_info : nullptr,
                         i ? i->no_resources : 0, true, i ? i->instance_ID : 0);
  if (rc != 0) return rc;
  lwm2m_app_handle *h = nullptr;
  if ((rc = prologue(handle, &h)) != 0) return rc;
  rc = lwm2m_app_create_instance(h, data);
  lwm2m_app_unlock();
  return rc;
}

}  // extern "C"
