// Reads and writes of standard objects for an application: the core's values
// as an object data tree, the device object's links filtered to the caller's
// instances, and one-resource sets through the object's callbacks.
#include "lwm2m_app_objects_internal.h"

#include <string.h>

using namespace lwm2m_app_objects_impl;

namespace {

// One typed value of the core as a resource record (heap); a multiple
// resource carries its instances as a block of records with their scalar
// values (a text inside one is not carried).
bool resource_from_data(const lwm2m_data_t *d, lwm2m_resource_info *r) {
  memset(r, 0, sizeof *r);
  r->resource_id = d->id;
  r->type = d->type;
  switch (d->type) {
  case LWM2M_TYPE_STRING:
  case LWM2M_TYPE_OPAQUE:
    r->value.as_buffer.length = d->value.asBuffer.length;
    if (d->value.asBuffer.length > 0 && d->value.asBuffer.buffer != nullptr) {
      r->value.as_buffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(d->value.asBuffer.length));
      if (r->value.as_buffer.buffer == nullptr) return false;
      memcpy(r->value.as_buffer.buffer, d->value.asBuffer.buffer, d->value.asBuffer.length);
    }
    break;
  case LWM2M_TYPE_INTEGER: r->value.as_integer = d->value.asInteger; break;
  case LWM2M_TYPE_FLOAT: r->value.as_float = d->value.asFloat; break;
  case LWM2M_TYPE_BOOLEAN: r->value.as_boolean = d->value.asBoolean; break;
  case LWM2M_TYPE_OBJECT_LINK: r->value.as_objlink = d->value.asObjLink; break;
  case LWM2M_TYPE_MULTIPLE_RESOURCE: {
    const uint32_t n = d->value.asChildren.count;
    r->value.as_multi.count = n;
    if (n == 0) break;
    r->value.as_multi.array = static_cast<lwm2m_resource_info *>(lwm2m_calloc(n, sizeof(lwm2m_resource_info)));
    if (r->value.as_multi.array == nullptr) return false;
    for (uint32_t k = 0; k < n; k++) {
      const lwm2m_data_t *c = &d->value.asChildren.array[k];
      lwm2m_resource_info *rc = &r->value.as_multi.array[k];
      rc->resource_id = c->id;
      rc->type = c->type;
      if (c->type == LWM2M_TYPE_INTEGER) rc->value.as_integer = c->value.asInteger;
      else if (c->type == LWM2M_TYPE_FLOAT) rc->value.as_float = c->value.asFloat;
      else if (c->type == LWM2M_TYPE_BOOLEAN) rc->value.as_boolean = c->value.asBoolean;
      else if (c->type == LWM2M_TYPE_OBJECT_LINK) rc->value.as_objlink = c->value.asObjLink;
      else rc->type = 0;
    }
    break;
  }
  default: return false;
  }
  return true;
}

lwm2m_instance_info_v2 *instance_from_data(uint16_t id, int count, const lwm2m_data_t *d) {
  auto *i = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
  if (i == nullptr) return nullptr;
  i->instance_ID = id;
  for (int k = 0; k < count; k++) {
    auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
    if (r == nullptr || !resource_from_data(&d[k], r)) {
      if (r != nullptr) free_resources(r, false, nullptr);
      free_resources(i->resource_info, false, nullptr);
      lwm2m_free(i);
      return nullptr;
    }
    i->resource_info = insert_resource(i->resource_info, r);
    i->no_resources++;
  }
  return i;
}

// The core's values of a URI as an object data tree (heap): 0, or the
// family's code.
int read_tree(const lwm2m_uri_t *uri, lwm2m_object_info_v2 **out) {
  *out = nullptr;
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return -1;
  lwm2m_uri_t u = *uri;
  int count = 0;
  lwm2m_data_t *d = nullptr;
  uint8_t code = object_readData(ctx, &u, &count, &d, nullptr);
  if (code != COAP_205_CONTENT) return code == COAP_404_NOT_FOUND ? ZUBO_LWM2M_NOT_FOUND : -1;
  auto *o = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_object_info_v2)));
  int rc = o == nullptr ? ZUBO_LWM2M_NO_MEMORY : 0;
  if (rc == 0) o->object_ID = uri->objectId;
  if (rc == 0 && LWM2M_URI_IS_SET_INSTANCE(uri)) {
    o->instance_info = instance_from_data(uri->instanceId, count, d);
    if (o->instance_info == nullptr) rc = ZUBO_LWM2M_NO_MEMORY;
    else o->no_instances = 1;
  } else if (rc == 0) {
    for (int k = 0; k < count && rc == 0; k++) {
      if (d[k].type != LWM2M_TYPE_OBJECT_INSTANCE) continue;
      lwm2m_instance_info_v2 *i =
          instance_from_data(d[k].id, static_cast<int>(d[k].value.asChildren.count), d[k].value.asChildren.array);
      if (i == nullptr) {
        rc = ZUBO_LWM2M_NO_MEMORY;
        break;
      }
      o->instance_info = insert_instance(o->instance_info, i);
      o->no_instances++;
    }
  }
  lwm2m_data_free(count, d);
  if (rc != 0) {
    void *t = o;
    lwm2m_object_data_free(nullptr, &t, 0);
    return rc;
  }
  *out = o;
  return 0;
}

bool owns_instance(const lwm2m_app_handle *h, uint16_t objectId, uint16_t instanceId) {
  lwm2m_app_object *o = lwm2m_app_owned_object(h, objectId);
  return o != nullptr && find_instance(o, instanceId) != nullptr;
}

template <typename Request>
int get_checks(uint32_t handle, const Request *request, const void *out) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || request == nullptr || out == nullptr || request->no_obj_info == 0 || request->id_info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Invalid input parameters - handle [0x%x], lwm2m_info_req[0x%x], lwm2m_data[0x%x]\n",
                  static_cast<unsigned>(handle), word(request), word(out));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (request->no_obj_info > 1) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Querying multiple object instances not supported for handle [0x%x]",
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  if (!lwm2m_is_standard_object(request->id_info->object_ID)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Querying for object[%d] information not supported for handle[0x%x]",
                  request->id_info->object_ID, static_cast<unsigned>(handle));
    return -1;
  }
  return 0;
}

template <typename Entry>
lwm2m_uri_t uri_of_entry(const Entry *e) {
  lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID, e->object_ID, 0, 0, 0};
  if (e->id_set & ZUBO_LWM2M_MASK_INSTANCE) {
    u.flag |= LWM2M_URI_FLAG_INSTANCE_ID;
    u.instanceId = e->instance_ID;
    if (e->id_set & ZUBO_LWM2M_MASK_RESOURCE) {
      u.flag |= LWM2M_URI_FLAG_RESOURCE_ID;
      u.resourceId = e->resource_ID;
    }
  }
  return u;
}

int get_internal(lwm2m_app_handle *h, const lwm2m_uri_t &u, lwm2m_object_info_v2 **tree) {
  int rc = read_tree(&u, tree);
  if (rc != 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Retrieving the object instance information failed[%d] for handle[0x%x]\n",
                  rc, static_cast<unsigned>(h->value));
    return rc;
  }
  if (u.objectId == 3 && ((LWM2M_URI_IS_SET_INSTANCE(&u) && u.instanceId == 0) ||
                          (LWM2M_URI_IS_SET_RESOURCE(&u) && u.resourceId == 22))) {
    rc = lwm2m_app_filter_object_links(h, *tree);
    if (rc != 0) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Updating the object link information failed[%d] for handle[0x%x]\n",
                    rc, static_cast<unsigned>(h->value));
      void *t = *tree;
      lwm2m_object_data_free(nullptr, &t, 0);
      *tree = nullptr;
    }
  }
  return rc;
}

}  // namespace

extern "C" {

int lwm2m_app_filter_object_links(const lwm2m_app_handle *h, lwm2m_object_info_v2 *data) {
  lwm2m_instance_info_v2 *inst = data ? data->instance_info : nullptr;
  if (h == nullptr || inst == nullptr || inst->resource_info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle[0x%x]\n", hv(h));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_resource_info *r = inst->resource_info;
  while (r != nullptr && r->resource_id != 22) r = r->next;
  if (r == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Object link resource information not found for handle [0x%x]\n", hv(h));
    return 0;
  }
  // A single link arrives as the resource itself, several as its instances.
  const bool multiple = r->type == ZUBO_LWM2M_TYPE_MULTIPLE;
  const uint32_t n = multiple ? r->value.as_multi.count : 1;
  lwm2m_resource_info *links = multiple ? r->value.as_multi.array : r;
  uint32_t kept = 0;
  for (uint32_t k = 0; k < n; k++) {
    const uint32_t l = links[k].value.as_objlink;
    if (owns_instance(h, static_cast<uint16_t>(l >> 16), static_cast<uint16_t>(l & 0xFFFF))) kept++;
  }
  auto *fresh = static_cast<lwm2m_resource_info *>(lwm2m_calloc(kept ? kept : 1, sizeof(lwm2m_resource_info)));
  if (fresh == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Resource allocation failure for resource information for handle[0x%x]\n",
                  hv(h));
    return ZUBO_LWM2M_NO_MEMORY;
  }
  if (kept == 0) {
    fresh[0].type = ZUBO_LWM2M_TYPE_OBJLINK;
    fresh[0].value.as_objlink = 0xFFFFFFFFu;
  } else {
    uint32_t j = 0;
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t l = links[k].value.as_objlink;
      if (!owns_instance(h, static_cast<uint16_t>(l >> 16), static_cast<uint16_t>(l & 0xFFFF))) continue;
      fresh[j].resource_id = links[k].resource_id;
      fresh[j].type = links[k].type;
      fresh[j].value.as_objlink = l;
      fresh[j].next = nullptr;
      j++;
    }
  }
  if (multiple) lwm2m_free(r->value.as_multi.array);
  r->type = ZUBO_LWM2M_TYPE_MULTIPLE;
  r->value.as_multi.count = kept ? kept : 1;
  r->value.as_multi.array = fresh;
  return 0;
}

int32_t zubo_Net_LWM2M_Get_v2(uint32_t handle, lwm2m_object_req_v2 *request, lwm2m_object_info_v2 **data) {
  int rc = get_checks(handle, request, data);
  if (rc != 0) return rc;
  lwm2m_app_handle *h = nullptr;
  if ((rc = prologue(handle, &h)) != 0) return rc;
  lwm2m_object_info_v2 *tree = nullptr;
  rc = get_internal(h, uri_of_entry(request->id_info), &tree);
  if (rc == 0) {
    lwm2m_object_info_v2 *copy = nullptr;
    rc = lwm2m_object_data_copy_to_app_v2(h, tree, &copy, 1);
    if (rc != 0) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Copying from kernel space to user space failed[%d] for handle[0x%x]\n",
                    rc, hv(h));
      void *t = tree;
      lwm2m_object_data_free(nullptr, &t, 0);
    } else {
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Retrieving the object instance information successful for handle[0x%x]\n",
                    hv(h));
      *data = copy;
    }
  }
  lwm2m_app_unlock();
  return rc;
}

int32_t zubo_Net_LWM2M_Get(uint32_t handle, lwm2m_object_req *request, lwm2m_object_info **data) {
  int rc = get_checks(handle, request, data);
  if (rc != 0) return rc;
  lwm2m_app_handle *h = nullptr;
  if ((rc = prologue(handle, &h)) != 0) return rc;
  lwm2m_object_info_v2 *tree = nullptr;
  rc = get_internal(h, uri_of_entry(request->id_info), &tree);
  if (rc == 0) {
    lwm2m_object_info *copy = nullptr;
    uint8_t pool = 0;
    rc = lwm2m_object_data_copy_to_app(h, tree, &copy, &pool);
    if (rc != 0)
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Copying from kernel space to user space failed[%d] for handle[0x%x]\n",
                    rc, hv(h));
    else
      *data = copy;
    void *t = tree;
    lwm2m_object_data_free(nullptr, &t, 0);
  }
  lwm2m_app_unlock();
  return rc;
}

static int set_instance(uint32_t handle, uint16_t objectId, uint16_t instanceCount, uint16_t instanceId,
                        uint16_t resourceCount, const lwm2m_resource_info *r, const void *data) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  const bool standard = lwm2m_is_standard_object(objectId);
  if (handle == 0 || data == nullptr || instanceCount == 0 || r == nullptr || (standard && resourceCount == 0)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle [0x%x], lwm2m_data[0x%x]",
                  static_cast<unsigned>(handle), word(data));
    return -1;
  }
  if (instanceCount > 1 || resourceCount > 1) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting multiple object instances/resources not supported for handle [0x%x]",
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  if (!standard) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting object[%d] information not supported for handle[0x%x]", objectId,
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  lwm2m_app_handle *h = nullptr;
  int rc = prologue(handle, &h);
  if (rc != 0) return rc;
  if (objectId == 3 && instanceId == 0 && r->resource_id == 22) {
    const uint32_t l = r->value.as_objlink;
    const uint16_t lo = static_cast<uint16_t>(l >> 16), li = static_cast<uint16_t>(l & 0xFFFF);
    if (!owns_instance(h, lo, li)) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Object link[%d->%d] can't be set using handle[0x%x]\n", lo, li, hv(h));
      lwm2m_app_unlock();
      return ZUBO_LWM2M_NOT_SUPPORTED;
    }
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Object link[%d->%d] can be set using handle[0x%x]\n", lo, li, hv(h));
  }
  lwm2m_object_info_v2 one{nullptr, objectId, 1, nullptr};
  lwm2m_instance_info_v2 inst{nullptr, instanceId, 1, const_cast<lwm2m_resource_info *>(r)};
  one.instance_info = &inst;
  lwm2m_data_t *records = nullptr;
  int count = 0;
  lwm2m_object_t *target = lwm2m_client_context ? lwm2m_find_object(lwm2m_client_context, objectId) : nullptr;
  if (target != nullptr && target->setValueFunc != nullptr) {
    // An object with a set value callback takes the application's values
    // itself (its write callback refuses what only applications may set).
    auto set = reinterpret_cast<int (*)(lwm2m_object_info_v2 *, lwm2m_object_t *)>(target->setValueFunc);
    if (set(&one, target) == 1) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Setting object information successful for handle[0x%x]\n", hv(h));
    } else {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting object information failed[%d] for handle[0x%x]\n", 0, hv(h));
      rc = -1;
    }
    lwm2m_app_unlock();
    return rc;
  }
  rc = lwm2m_instance_info_to_data(&one, &records, &count);
  if (rc == 0) {
    lwm2m_object_t *o = lwm2m_client_context ? lwm2m_find_object(lwm2m_client_context, objectId) : nullptr;
    uint8_t code = o != nullptr && o->writeFunc != nullptr
                       ? o->writeFunc(instanceId, count, records, o, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_PARTIAL)
                       : COAP_404_NOT_FOUND;
    lwm2m_data_free(count, records);
    if (code == COAP_204_CHANGED) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Setting object information successful for handle[0x%x]\n", hv(h));
    } else {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting object information failed[%d] for handle[0x%x]\n", code, hv(h));
      rc = -1;
    }
  } else {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Copying failed[%d] for handle[0x%x]\n", rc, hv(h));
  }
  lwm2m_app_unlock();
  return rc;
}

int32_t zubo_Net_LWM2M_Set(uint32_t handle, lwm2m_object_info *data) {
  const lwm2m_instance_info *i = data ? data->instance_info : nullptr;
  return set_instance(handle, data ? data->object_ID : 0, data ? data->no_instances : 0, i ? i->instance_ID : 0,
                      i ? i->no_resources : 0, i ? i->resource_info : nullptr, data);
}

int32_t zubo_Net_LWM2M_Set_v2(uint32_t handle, lwm2m_object_info_v2 *data) {
  const lwm2m_instance_info_v2 *i = data ? data->instance_info : nullptr;
  return set_instance(handle, data ? data->object_ID : 0, data ? data->no_instances : 0, i ? i->instance_ID : 0,
                      i ? i->no_resources : 0, i ? i->resource_info : nullptr, data);
}

}  // extern "C"
