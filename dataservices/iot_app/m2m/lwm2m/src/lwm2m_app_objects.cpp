// Objects of the applications: the records loaded applications share with the
// kernel, the copies of object data between the two record generations, and
// the checks every object request starts with. Creating, deleting, reading and
// writing instances and the object files are in lwm2m_app_objects_*.cpp.
#include "lwm2m_app_objects_internal.h"

#include <stddef.h>
#include <string.h>

#include "lwm2m_service.h"

static_assert(sizeof(lwm2m_resource_info) == 40 && offsetof(lwm2m_resource_info, value) == 8,
              "the resource record is shared with loaded applications");
static_assert(sizeof(lwm2m_object_info) == 12 && sizeof(lwm2m_instance_info) == 12 &&
                  sizeof(lwm2m_object_info_v2) == 12 && sizeof(lwm2m_instance_info_v2) == 12,
              "object data records are shared with loaded applications");
static_assert(offsetof(lwm2m_object_info, instance_info) == offsetof(lwm2m_object_info_v2, instance_info) &&
                  offsetof(lwm2m_instance_info, resource_info) == offsetof(lwm2m_instance_info_v2, resource_info),
              "one walk frees both generations");
static_assert(sizeof(lwm2m_app_info) == 44 && offsetof(lwm2m_app_info, payload) == 32 &&
                  offsetof(lwm2m_app_info, event) == 40,
              "the notification record is shared with loaded applications");
static_assert(sizeof(lwm2m_app_data) == 44 && offsetof(lwm2m_app_data, observe_seq) == 28 &&
                  offsetof(lwm2m_app_data, payload) == 40,
              "the message record is shared with loaded applications");
static_assert(sizeof(lwm2m_write_attr_info) == 64 && offsetof(lwm2m_write_attr_info, step) == 48,
              "the attribute record is shared with loaded applications");

using namespace lwm2m_app_objects_impl;

namespace lwm2m_app_objects_impl {

unsigned hv(const lwm2m_app_handle *h) { return h ? static_cast<unsigned>(h->value) : 0u; }
unsigned word(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool creatable_standard(uint16_t id) { return id == 5 || id == 9 || id == 10 || id == 11 || id == 15; }

int prologue(uint32_t handle, lwm2m_app_handle **h) {
  lwm2m_app_cancel_psm_vote();
  return lwm2m_app_lock_handle(handle, h);
}

bool not_initialised() {
  if (lwm2m_app_state.initialised) return false;
  lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
  return true;
}

lwm2m_app_instance *find_instance(lwm2m_app_object *o, uint16_t id) {
  return reinterpret_cast<lwm2m_app_instance *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(o->instances), id));
}

}  // namespace lwm2m_app_objects_impl

namespace {

void release(const lwm2m_app_handle *h, bool pool, void *p) {
  if (p == nullptr) return;
  if (pool)
    lwm2m_app_release(h, p);
  else
    lwm2m_free(p);
}

void *place(const lwm2m_app_handle *h, bool pool, uint32_t size, int *rc) {
  void *p = nullptr;
  if (pool) {
    *rc = lwm2m_app_alloc(h, size, &p);
    return p;
  }
  p = lwm2m_calloc(1, size);
  if (p == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Memory allocation failure for handle[0x%x]", hv(h));
    *rc = ZUBO_LWM2M_NO_MEMORY;
  }
  return p;
}

}  // namespace

namespace lwm2m_app_objects_impl {

void free_resources(lwm2m_resource_info *r, bool pool, const lwm2m_app_handle *h) {
  while (r != nullptr) {
    lwm2m_resource_info *next = r->next;
    if (r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE) release(h, pool, r->value.as_buffer.buffer);
    if (r->type == ZUBO_LWM2M_TYPE_MULTIPLE) release(h, pool, r->value.as_multi.array);
    release(h, pool, r);
    r = next;
  }
}

lwm2m_resource_info *insert_resource(lwm2m_resource_info *head, lwm2m_resource_info *r) {
  if (head == nullptr || head->resource_id > r->resource_id) {
    r->next = head;
    return r;
  }
  lwm2m_resource_info *p = head;
  while (p->next != nullptr && p->next->resource_id <= r->resource_id) p = p->next;
  r->next = p->next;
  p->next = r;
  return head;
}

}  // namespace lwm2m_app_objects_impl

namespace {

// The resources of one instance, copied one by one in resource id order;
// limit bounds the walk (the source's count when widening).
int copy_resources(const lwm2m_app_handle *h, bool pool, const lwm2m_resource_info *src, uint32_t limit,
                   lwm2m_resource_info **out) {
  *out = nullptr;
  int rc = 0;
  for (uint32_t n = 0; src != nullptr && n < limit; src = src->next, n++) {
    auto *r = static_cast<lwm2m_resource_info *>(place(h, pool, sizeof(lwm2m_resource_info), &rc));
    if (r == nullptr) break;
    memcpy(r, src, sizeof *r);
    r->next = nullptr;
    // Opaque values get their own copy too: a loaded application could not
    // follow the sender's pointer, and every tree owns its buffers.
    const bool text = src->type == ZUBO_LWM2M_TYPE_STRING || src->type == ZUBO_LWM2M_TYPE_OPAQUE;
    if (text && src->value.as_buffer.buffer != nullptr && src->value.as_buffer.length != 0) {
      r->value.as_buffer.buffer = static_cast<uint8_t *>(place(h, pool, src->value.as_buffer.length, &rc));
      if (r->value.as_buffer.buffer != nullptr)
        memcpy(r->value.as_buffer.buffer, src->value.as_buffer.buffer, src->value.as_buffer.length);
    } else if (text) {
      r->value.as_buffer.buffer = nullptr;
    }
    if (src->type == ZUBO_LWM2M_TYPE_MULTIPLE && src->value.as_multi.array != nullptr &&
        src->value.as_multi.count != 0) {
      const uint32_t size = src->value.as_multi.count * static_cast<uint32_t>(sizeof(lwm2m_resource_info));
      r->value.as_multi.array = static_cast<lwm2m_resource_info *>(place(h, pool, size, &rc));
      if (r->value.as_multi.array != nullptr) memcpy(r->value.as_multi.array, src->value.as_multi.array, size);
    } else if (src->type == ZUBO_LWM2M_TYPE_MULTIPLE) {
      r->value.as_multi.array = nullptr;
    }
    *out = insert_resource(*out, r);
    if (rc != 0) break;
  }
  if (rc != 0) {
    free_resources(*out, pool, h);
    *out = nullptr;
  }
  return rc;
}

// The ids of either generation, read through one view.
struct instance_view {
  const void *next;
  uint16_t id;
  uint16_t count;
  const lwm2m_resource_info *resources;
};

instance_view view_v1(const void *p) {
  auto *i = static_cast<const lwm2m_instance_info *>(p);
  return {i->next, i->instance_ID, i->no_resources, i->resource_info};
}
instance_view view_v2(const void *p) {
  auto *i = static_cast<const lwm2m_instance_info_v2 *>(p);
  return {i->next, i->instance_ID, i->no_resources, i->resource_info};
}

// A tree copy into an object record of generation Object; narrow truncates
// 16-bit ids to 8 bits.
template <typename Object, typename Instance>
int copy_tree(const lwm2m_app_handle *h, bool pool, uint16_t objectId, uint16_t instanceCount, const void *firstInstance,
              instance_view (*view)(const void *), bool bounded, Object **out) {
  int rc = 0;
  *out = nullptr;
  auto *o = static_cast<Object *>(place(h, pool, sizeof(Object), &rc));
  if (o == nullptr) return rc;
  o->object_ID = objectId;
  o->no_instances = static_cast<decltype(o->no_instances)>(instanceCount);
  uint32_t n = 0;
  for (const void *p = firstInstance; p != nullptr && (!bounded || n < instanceCount); n++) {
    instance_view v = view(p);
    auto *i = static_cast<Instance *>(place(h, pool, sizeof(Instance), &rc));
    if (i == nullptr) break;
    i->instance_ID = static_cast<decltype(i->instance_ID)>(v.id);
    i->no_resources = static_cast<decltype(i->no_resources)>(v.count);
    o->instance_info = insert_instance(o->instance_info, i);
    rc = copy_resources(h, pool, v.resources, bounded ? v.count : 0xFFFFFFFFu, &i->resource_info);
    if (rc != 0) break;
    p = v.next;
  }
  if (rc != 0) {
    void *t = o;
    lwm2m_object_data_free(h, &t, pool);
    return rc;
  }
  *out = o;
  return 0;
}

}  // namespace

extern "C" {

void lwm2m_object_data_free(const lwm2m_app_handle *h, void **data, uint8_t pool) {
  if (data == nullptr || *data == nullptr) return;
  auto *o = static_cast<lwm2m_object_info_v2 *>(*data);
  lwm2m_instance_info_v2 *i = o->instance_info;
  while (i != nullptr) {
    lwm2m_instance_info_v2 *next = i->next;
    free_resources(i->resource_info, pool != 0, h);
    release(h, pool != 0, i);
    i = next;
  }
  release(h, pool != 0, o);
  *data = nullptr;
}

int lwm2m_object_data_widen(const lwm2m_app_handle *h, const lwm2m_object_info *src, lwm2m_object_info_v2 **out,
                            uint8_t *pool) {
  // The widened copy serves the call only: it stays in the kernel.
  *pool = 0;
  return copy_tree<lwm2m_object_info_v2, lwm2m_instance_info_v2>(h, false, src->object_ID, src->no_instances,
                                                                  src->instance_info, view_v1, true, out);
}

int lwm2m_object_data_copy_to_app(const lwm2m_app_handle *h, const lwm2m_object_info_v2 *src, lwm2m_object_info **out,
                                  uint8_t *pool) {
  *pool = h != nullptr && h->module != nullptr;
  return copy_tree<lwm2m_object_info, lwm2m_instance_info>(h, *pool != 0, src->object_ID, src->no_instances,
                                                           src->instance_info, view_v2, false, out);
}

int lwm2m_object_data_copy_to_app_v2(const lwm2m_app_handle *h, lwm2m_object_info_v2 *src, lwm2m_object_info_v2 **out,
                                     uint8_t releaseSource) {
  if (h == nullptr || h->module == nullptr) {
    *out = src;
    return 0;
  }
  int rc = copy_tree<lwm2m_object_info_v2, lwm2m_instance_info_v2>(h, true, src->object_ID, src->no_instances,
                                                                    src->instance_info, view_v2, false, out);
  if (rc == 0 && releaseSource) {
    void *t = src;
    lwm2m_object_data_free(nullptr, &t, 0);
  }
  return rc;
}

}  // extern "C"
