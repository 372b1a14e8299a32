// Deleting an application's instances: of its own objects, and of objects 5,
// 9, 10, 11 and 15 in the core; the device object's link to one goes with it.
#include "lwm2m_app_objects_internal.h"

#include "lwm2m_device_objects.h"

using namespace lwm2m_app_objects_impl;

extern "C" {

static int delete_instance(uint32_t handle, uint16_t count, bool haveEntry, uint8_t idSet, uint16_t objectId,
                           uint16_t instanceId, const void *request) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || request == nullptr || count == 0 || !haveEntry) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x], lwm2mdata[0x%x]\n",
                  static_cast<unsigned>(handle), word(request));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (count > 1) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Deleting multiple object instances not supported for handle [0x%x]",
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  (void)idSet;
  lwm2m_app_handle *h = nullptr;
  int rc = prologue(handle, &h);
  if (rc != 0) return rc;
  const bool standard = lwm2m_is_standard_object(objectId);
  lwm2m_app_object *o = lwm2m_app_owned_object(h, objectId);
  lwm2m_app_instance *i = o != nullptr ? find_instance(o, instanceId) : nullptr;
  if (standard && !creatable_standard(objectId)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Deleting object instance for object ID[%d] not supported\n", objectId);
    rc = ZUBO_LWM2M_NOT_SUPPORTED;
  } else if (o == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Object[0x%x] information to be deleted not associated with handle[0x%x]\n", objectId, hv(h));
    rc = ZUBO_LWM2M_NOT_FOUND;
  } else if (i == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Object[0x%x/0x%x] information to be deleted not associated with handle[0x%x]\n", objectId,
                  instanceId, hv(h));
    rc = ZUBO_LWM2M_NOT_FOUND;
  } else {
    if (standard) {
      int r = -1;
      if (lwm2m_services.delete_object_instance != nullptr) {
        uint8_t code = lwm2m_services.delete_object_instance(objectId, instanceId);
        r = code == COAP_202_DELETED ? 0 : code == COAP_404_NOT_FOUND ? ZUBO_LWM2M_NOT_FOUND : -1;
      }
      if (r != 0 && r != ZUBO_LWM2M_NOT_FOUND) {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed[%d] to delete object[%d/%d] for handle[0x%x]\n", r, objectId,
                      instanceId, hv(h));
        rc = r;
      }
    }
    if (rc == 0) {
      lwm2m_list_t *removed = nullptr;
      o->instances = reinterpret_cast<lwm2m_app_instance *>(
          lwm2m_list_remove_id(reinterpret_cast<lwm2m_list_t *>(o->instances), instanceId, &removed));
      lwm2m_free(removed);
      device_ext_info_remove(objectId, instanceId);  // the device object's link to it goes too
      if (!standard && lwm2m_app_state.client_state == STATE_READY && lwm2m_services.update_registration != nullptr &&
          lwm2m_client_context != nullptr)
        lwm2m_services.update_registration(lwm2m_client_context, 0, 1);
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Successfully deleted object instance [%d/%d] for handle[0x%x]\n",
                    objectId, instanceId, hv(h));
    }
  }
  lwm2m_app_unlock();
  return rc;
}

int32_t zubo_Net_LWM2M_Delete_Object_Instance(uint32_t handle, lwm2m_object_req *request) {
  const lwm2m_id_info *e = request ? request->id_info : nullptr;
  return delete_instance(handle, request ? request->no_obj_info : 0, e != nullptr, e ? e->id_set : 0,
                         e ? e->object_ID : 0, e ? e->instance_ID : 0, request);
}

int32_t zubo_Net_LWM2M_Delete_Object_Instance_v2(uint32_t handle, lwm2m_object_req_v2 *request) {
  const lwm2m_id_info_v2 *e = request ? request->id_info : nullptr;
  return delete_instance(handle, request ? request->no_obj_info : 0, e != nullptr, e ? e->id_set : 0,
                         e ? e->object_ID : 0, e ? e->instance_ID : 0, request);
}

}  // extern "C"
