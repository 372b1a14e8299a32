// The application records the device, firmware update and software
// management objects exchange with the applications: change records they
// hand to observers, and values they copy into an application's read.
#ifndef LWM2M_OBJ_APP_RECORDS_H
#define LWM2M_OBJ_APP_RECORDS_H

#include <string.h>

#include <initializer_list>

#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_service.h"
#include "zubo_lwm2m.h"

namespace lwm2m_objrec {

// A change record {object, one instance, one resource}; with a value its
// type and a copy of its bytes (or its scalar). Null when memory is short.
inline lwm2m_object_info_v2 *change_record(uint16_t objectId, uint16_t instanceId, uint16_t resourceId,
                                           const lwm2m_data_t *value) {
  auto *o = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_object_info_v2)));
  auto *i = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
  auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
  if (o == nullptr || i == nullptr || r == nullptr) {
    lwm2m_free(o);
    lwm2m_free(i);
    lwm2m_free(r);
    return nullptr;
  }
  o->object_ID = objectId;
  o->no_instances = 1;
  o->instance_info = i;
  i->instance_ID = instanceId;
  i->no_resources = 1;
  i->resource_info = r;
  r->resource_id = resourceId;
  if (value != nullptr) {
    r->type = value->type;
    if (value->type == LWM2M_TYPE_STRING || value->type == LWM2M_TYPE_OPAQUE) {
      const uint32_t n = value->value.asBuffer.length;
      r->value.as_buffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(n + 1));
      if (r->value.as_buffer.buffer == nullptr) {
        r->type = 0;
        void *t = o;
        lwm2m_object_data_free(nullptr, &t, 0);
        return nullptr;
      }
      if (n > 0) memcpy(r->value.as_buffer.buffer, value->value.asBuffer.buffer, n);
      r->value.as_buffer.buffer[n] = 0;
      r->value.as_buffer.length = n;
    } else if (value->type == LWM2M_TYPE_INTEGER) {
      r->value.as_integer = value->value.asInteger;
    } else if (value->type == LWM2M_TYPE_BOOLEAN) {
      r->value.as_boolean = value->value.asBoolean;
    } else if (value->type == LWM2M_TYPE_FLOAT) {
      r->value.as_float = value->value.asFloat;
    } else if (value->type == LWM2M_TYPE_OBJECT_LINK) {
      r->value.as_objlink = value->value.asObjLink;
    } else {
      r->type = 0;
    }
  }
  return o;
}

// Hands a change record to the observers of the path and frees it.
inline void notify(lwm2m_object_info_v2 *record, uint16_t objectId, uint16_t instanceId, uint16_t resourceId) {
  lwm2m_app_observe_notify(LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID,
                           objectId, instanceId, resourceId, record);
  void *t = record;
  lwm2m_object_data_free(nullptr, &t, 0);
}

// Tells the servers' observations that a resource changed.
inline void resource_changed(uint16_t objectId, uint16_t instanceId, uint16_t resourceId) {
  lwm2m_uri_t u{};
  u.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  u.objectId = objectId;
  u.instanceId = instanceId;
  u.resourceId = resourceId;
  lwm2m_client_resource_changed(&u);
}

// Moves one read value into an application's resource record: texts and
// child arrays are handed over (the value is left empty). 0, or -1 for a
// type the records cannot carry.
inline int move_value(lwm2m_data_t *d, lwm2m_resource_info *r) {
  r->resource_id = d->id;
  r->type = d->type;
  switch (d->type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
      r->value.as_buffer.length = d->value.asBuffer.length;
      r->value.as_buffer.buffer = d->value.asBuffer.buffer;
      d->value.asBuffer.buffer = nullptr;
      d->value.asBuffer.length = 0;
      d->type = LWM2M_TYPE_UNDEFINED;
      return 0;
    case LWM2M_TYPE_INTEGER: r->value.as_integer = d->value.asInteger; return 0;
    case LWM2M_TYPE_FLOAT: r->value.as_float = d->value.asFloat; return 0;
    case LWM2M_TYPE_BOOLEAN: r->value.as_boolean = d->value.asBoolean; return 0;
    case LWM2M_TYPE_OBJECT_LINK: r->value.as_objlink = d->value.asObjLink; return 0;
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
      const uint32_t n = d->value.asChildren.count;
      auto *a = static_cast<lwm2m_resource_info *>(lwm2m_calloc(n == 0 ? 1 : n, sizeof(lwm2m_resource_info)));
      if (a == nullptr) return -1;
      for (uint32_t k = 0; k < n; k++) {
        lwm2m_data_t *c = &d->value.asChildren.array[k];
        if (c->type == LWM2M_TYPE_STRING || c->type == LWM2M_TYPE_OPAQUE) continue;  // scalars only
        move_value(c, &a[k]);
      }
      r->value.as_multi.count = n;
      r->value.as_multi.array = a;
      return 0;
    }
    default: r->type = 0; return -1;
  }
}

// Moves read values into the resource records of an application's get:
// flag 4 fills the one record the request carries, flag 2 builds a chain
// under the instance node. 0 or -1.
inline int fill_app_read(uint32_t flags, int count, lwm2m_data_t *values, lwm2m_instance_info_v2 *inst,
                         lwm2m_resource_info *one) {
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    if (count != 1 || one == nullptr) return -1;
    return move_value(&values[0], one);
  }
  lwm2m_resource_info *head = nullptr, **tail = &head;
  for (int k = 0; k < count; k++) {
    auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
    if (r == nullptr || move_value(&values[k], r) != 0) {
      lwm2m_log(__FILE__, __LINE__, LWM2M_LOG_ERROR, "MALLOC FAILED \n");
      lwm2m_free(r);
      // Free the chain built so far; the instance node is the caller's.
      for (lwm2m_resource_info *p = head; p != nullptr;) {
        lwm2m_resource_info *n = p->next;
        if (p->type == LWM2M_TYPE_STRING || p->type == LWM2M_TYPE_OPAQUE) lwm2m_free(p->value.as_buffer.buffer);
        if (p->type == LWM2M_TYPE_MULTIPLE_RESOURCE) lwm2m_free(p->value.as_multi.array);
        lwm2m_free(p);
        p = n;
      }
      return -1;
    }
    *tail = r;
    tail = &r->next;
  }
  inst->resource_info = head;
  inst->no_resources = static_cast<uint16_t>(count);
  return 0;
}

// One application resource record as the object's value record (texts and
// opaque values copied): false for a type no single value has.
inline bool value_from_app(const lwm2m_resource_info *res, lwm2m_data_t *v) {
  v->id = res->resource_id;
  switch (res->type) {
    case LWM2M_TYPE_STRING:
      lwm2m_data_encode_nstring(reinterpret_cast<const char *>(res->value.as_buffer.buffer), res->value.as_buffer.length,
                                v);
      return true;
    case LWM2M_TYPE_OPAQUE: lwm2m_data_encode_opaque(res->value.as_buffer.buffer, res->value.as_buffer.length, v); return true;
    case LWM2M_TYPE_INTEGER: lwm2m_data_encode_int(res->value.as_integer, v); return true;
    case LWM2M_TYPE_BOOLEAN: lwm2m_data_encode_bool(res->value.as_boolean, v); return true;
    case LWM2M_TYPE_OBJECT_LINK: lwm2m_data_encode_objlink(res->value.as_objlink, v); return true;
    default: return false;
  }
}

// An application's get value made through the object's own read, so that
// an application sees what a server reading the same path would: one
// resource (flag 4, named by the instance's resource record) or the whole
// instance (flag 2, the resources the object reads for a whole instance).
// 0, or -1 when the read fails.
inline int read_for_app(lwm2m_object_t *object, uint32_t flags, uint16_t instanceId, uint16_t resourceId,
                        lwm2m_instance_info_v2 *inst) {
  int n = 0;
  lwm2m_data_t *values = nullptr;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    values = lwm2m_data_new(1);
    if (values == nullptr) return -1;
    values[0].id = resourceId;
    n = 1;
  }
  const uint8_t code = object->readFunc != nullptr
                           ? object->readFunc(instanceId, &n, &values, object, LWM2M_NO_RES_INST, nullptr)
                           : COAP_404_NOT_FOUND;
  int rc = code == COAP_205_CONTENT ? fill_app_read(flags, n, values, inst, inst->resource_info) : -1;
  if (rc == 0 && (flags & LWM2M_URI_FLAG_RESOURCE_ID)) inst->no_resources = 1;
  if (values != nullptr) lwm2m_data_free(n, values);
  return rc;
}

}  // namespace lwm2m_objrec

#endif
