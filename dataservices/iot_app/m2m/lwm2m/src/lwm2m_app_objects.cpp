// Objects of the applications: creating and deleting instances (their own
// objects and a few standard ones), reading and writing standard objects,
// the copies of object data between the two record generations, and the
// files that let application objects survive a restart.
#include <stddef.h>
#include <string.h>

#include "efs.h"
#include "fs_osal.h"
#include "lwm2m_app.h"
#include "lwm2m_device_objects.h"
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

namespace {

constexpr int kObjFlagsAppend = EFS_O_CREAT | EFS_O_WRONLY | EFS_O_APPEND;
constexpr int kObjFlagsFresh = EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_APPEND;

unsigned hv(const lwm2m_app_handle *h) { return h ? static_cast<unsigned>(h->value) : 0u; }
unsigned word(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool creatable_standard(uint16_t id) { return id == 5 || id == 9 || id == 10 || id == 11 || id == 15; }

int prologue(uint32_t handle, lwm2m_app_handle **h) {
  if (lwm2m_psm_feature && lwm2m_client_context != nullptr) lwm2m_psm_cancel_vote(lwm2m_client_context);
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

bool not_initialised() {
  if (lwm2m_app_state.initialised) return false;
  lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
  return true;
}

lwm2m_app_instance *find_instance(lwm2m_app_object *o, uint16_t id) {
  return reinterpret_cast<lwm2m_app_instance *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(o->instances), id));
}

void free_loaded(lwm2m_app_object *list) {
  while (list != nullptr) {
    lwm2m_app_object *o = list;
    list = o->next;
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(o->instances));
    lwm2m_free(o);
  }
}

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

void free_resources(lwm2m_resource_info *r, bool pool, const lwm2m_app_handle *h);

void release(const lwm2m_app_handle *h, bool pool, void *p) {
  if (p == nullptr) return;
  if (pool)
    lwm2m_app_release(h, p);
  else
    lwm2m_free(p);
}

void free_resources(lwm2m_resource_info *r, bool pool, const lwm2m_app_handle *h) {
  while (r != nullptr) {
    lwm2m_resource_info *next = r->next;
    if (r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE) release(h, pool, r->value.as_buffer.buffer);
    if (r->type == ZUBO_LWM2M_TYPE_MULTIPLE) release(h, pool, r->value.as_multi.array);
    release(h, pool, r);
    r = next;
  }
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

template <typename Instance>
Instance *insert_instance(Instance *head, Instance *i) {
  if (head == nullptr || head->instance_ID > i->instance_ID) {
    i->next = head;
    return i;
  }
  Instance *p = head;
  while (p->next != nullptr && p->next->instance_ID <= i->instance_ID) p = p->next;
  i->next = p->next;
  p->next = i;
  return head;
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

// ---- persistence ----

int lwm2m_app_store_object(uint16_t objectId, uint16_t instanceId, int flags) {
  int fd = efs_open(LWM2M_APP_OBJ_FILE, flags, 0x1A4);
  if (fd < 0 && (flags & EFS_O_CREAT)) {
    // A host may create its objects before the client's first start made
    // the client's folder.
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    fd = efs_open(LWM2M_APP_OBJ_FILE, flags, 0x1A4);
  }
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to open application object persistence [%s] file",
                  LWM2M_APP_OBJ_FILE);
    return -1;
  }
  const uint8_t rec[4] = {static_cast<uint8_t>(objectId), static_cast<uint8_t>(objectId >> 8),
                          static_cast<uint8_t>(instanceId), static_cast<uint8_t>(instanceId >> 8)};
  int n = efs_write(fd, rec, sizeof rec);
  efs_close(fd);
  if (n != static_cast<int>(sizeof rec)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to persist the application object[%d/%d]", objectId, instanceId);
    return -1;
  }
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Successfully stored the application object[%d/%d]", objectId, instanceId);
  return 0;
}

int lwm2m_app_load_objects(lwm2m_app_object **out) {
  *out = nullptr;
  int fd = efs_open(LWM2M_APP_OBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Failed to open application object persistence [%s] file\n",
                  LWM2M_APP_OBJ_FILE);
    return 0;
  }
  int rc = 0;
  for (;;) {
    uint8_t rec[4];
    int n = efs_read(fd, rec, sizeof rec);
    if (n == 0) break;
    // A short last record is a write cut off: the file ends before it.
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n != 4) break;
    const uint16_t objectId = static_cast<uint16_t>(rec[0] | rec[1] << 8);
    const uint16_t instanceId = static_cast<uint16_t>(rec[2] | rec[3] << 8);
    auto *o = reinterpret_cast<lwm2m_app_object *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(*out), objectId));
    if (o == nullptr) {
      o = static_cast<lwm2m_app_object *>(lwm2m_calloc(1, sizeof(lwm2m_app_object)));
      if (o == nullptr) {
        rc = -3;
        break;
      }
      o->id = objectId;
      *out = reinterpret_cast<lwm2m_app_object *>(
          lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(*out), reinterpret_cast<lwm2m_list_t *>(o)));
    }
    if (find_instance(o, instanceId) != nullptr) continue;
    auto *i = static_cast<lwm2m_app_instance *>(lwm2m_calloc(1, sizeof(lwm2m_app_instance)));
    if (i == nullptr) {
      rc = -3;
      break;
    }
    i->id = instanceId;
    o->instances = reinterpret_cast<lwm2m_app_instance *>(
        lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(o->instances), reinterpret_cast<lwm2m_list_t *>(i)));
  }
  efs_close(fd);
  if (rc != 0) {
    free_loaded(*out);
    *out = nullptr;
  }
  return rc;
}

int lwm2m_app_store_rebootstrap(uint32_t value) {
  int fd = efs_open(LWM2M_APP_REBOOTSTRAP_FILE, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0x1A4);
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to open application re-bootstrap persistence [%s] file",
                  LWM2M_APP_REBOOTSTRAP_FILE);
    return -1;
  }
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)};
  int n = efs_write(fd, b, 4);
  efs_close(fd);
  if (n != 4) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to persist the application re-bootstrap information");
    return -1;
  }
  return 0;
}

int lwm2m_app_load_rebootstrap(uint32_t *value) {
  *value = 0;
  int fd = efs_open(LWM2M_APP_REBOOTSTRAP_FILE, EFS_O_RDONLY);
  if (fd < 0) return 0;
  uint8_t b[4];
  int n = efs_read(fd, b, 4);
  efs_close(fd);
  if (n != 4) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to read the persisted application re-bootstrap information");
    return -1;
  }
  *value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return 0;
}

// ---- create ----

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

// ---- delete ----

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

// ---- reads and writes of standard objects ----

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
