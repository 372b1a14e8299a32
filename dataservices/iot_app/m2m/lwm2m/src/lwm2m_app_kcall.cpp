// The module-call handler of the LwM2M family: a loaded application's
// records are read only where they lie in its own memory, copied into the
// kernel before the operation runs (so the module cannot change them under
// it), and its outputs are written back only into its memory. A module may
// only use the handles it registered itself.
#include <string.h>

#include <type_traits>

#include "lwm2m_app.h"
#include "net_util.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

using zubo_handles::in_app_memory;

// Addresses cross this interface as 32-bit words. ptr widens a word through uintptr_t to make a
// pointer, and word is the reverse, keeping the low 32 bits.
void *ptr(uint32_t w) { return reinterpret_cast<void *>(static_cast<uintptr_t>(w)); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A null caller_module means the call came from the kernel itself. This test switches the memory
// checks, the object policy and the callback wrapping on or off throughout the handler.
bool module_caller() { return zubo_handles::caller_module() != nullptr; }
// Kernel callers pass for every range; a module passes only when the range lies in its own memory.
// Null is not treated specially here, so call sites test for zero themselves where it matters.
bool mine(uint32_t address, uint32_t size) { return !module_caller() || in_app_memory(address, size); }
bool mine(const void *p, uint32_t size) { return mine(word(p), size); }

// The caller's own text, at most max bytes with its terminator.
bool app_text(uint32_t address, uint32_t max) {
  // Zero is refused for kernel callers as well. Callers that allow a missing text test the word
  // before they call.
  if (!address) return false;
  if (!module_caller()) return true;
  // Each byte is checked before it is read, so the scan cannot run past the end of the module's
  // memory. With max 256, a text of 255 characters and its terminator passes, and one of 256
  // characters is refused because no terminator turns up within the limit.
  for (uint32_t i = 0; i < max; i++) {
    if (!in_app_memory(address + i, 1)) return false;
    if (*static_cast<const char *>(ptr(address + i)) == '\0') return true;
  }
  return false;
}

// Refused memory and refused sizes are reported with the same code as a bad parameter.
constexpr int32_t kRefused = ZUBO_LWM2M_INVALID_PARAM;
// Strings and opaque values an application hands over in one resource.
constexpr uint32_t kMaxBuffer = 0x10000;

// Turns the caller's function address into something the service can call. A kernel function is
// used as it stands, while a module's is wrapped by zubo_callback_create, with its dispatcher when
// it gave one. On failure *out is left untouched.
int32_t bind(uint32_t type, uint32_t function, uint32_t dispatcher, void **out) {
  if (!module_caller()) {
    *out = ptr(function);
    return 0;
  }
  // Only a module is refused for a null function; a kernel caller has already returned with
  // whatever address it gave.
  if (!function) return ZUBO_LWM2M_INVALID_PARAM;
  zubo_callback_fn fn = nullptr;
  if (zubo_callback_create(type, 0, 0, dispatcher ? ptr(dispatcher) : nullptr, ptr(function), &fn, nullptr) != 0)
    return -1;
  *out = reinterpret_cast<void *>(fn);
  return 0;
}

// A handle the calling module registered itself (kernel callers may use any).
bool callers_handle(uint32_t handle) {
  const void *m = zubo_handles::caller_module();
  if (m == nullptr) return true;
  // The lock is held across both the lookup and the comparison, because h points at the shared
  // handle record. Only the boolean result is carried out of the locked section.
  lwm2m_app_lock();
  lwm2m_app_handle *h = lwm2m_app_find_handle(handle);
  // An unknown handle and one registered by another module give the same false, and callers report
  // both as ZUBO_LWM2M_NOT_FOUND.
  const bool ok = h != nullptr && h->module == m;
  lwm2m_app_unlock();
  return ok;
}

// ---- copies of a module's records ----

void free_resources(lwm2m_resource_info *r) {
  // Frees a list made by import_resources. The link is read before the record is freed, and the
  // type decides which member of the value holds a block to release, so a copy's type must not
  // change between import and free.
  while (r != nullptr) {
    lwm2m_resource_info *next = r->next;
    if (r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE) lwm2m_free(r->value.as_buffer.buffer);
    // Only the block itself is released. The records inside it own nothing, since import_resources
    // does not copy their buffers.
    if (r->type == ZUBO_LWM2M_TYPE_MULTIPLE) lwm2m_free(r->value.as_multi.array);
    lwm2m_free(r);
    r = next;
  }
}

// The first count resources of a list, each checked and copied with its
// buffer (a multiple resource: its block of records, whose own buffers are
// not followed). Returns 0 or kRefused / -3.
int import_resources(const lwm2m_resource_info *src, uint32_t count, lwm2m_resource_info **out) {
  *out = nullptr;
  // tail holds the address of the link to fill next, so the copies keep the module's order without
  // walking the list again.
  lwm2m_resource_info **tail = out;
  // The walk stops at the count or at the end of the list, whichever comes first: a count of 5
  // over three records copies three. The count also bounds a list that loops back on itself.
  for (uint32_t n = 0; n < count && src != nullptr; n++) {
    if (!mine(src, sizeof *src)) return kRefused;
    auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
    if (r == nullptr) return ZUBO_LWM2M_NO_MEMORY;
    memcpy(r, src, sizeof *r);
    // The copy still holds the module's link. It is cleared before the record joins the kernel
    // list, so that a list cut short by an error ends here.
    r->next = nullptr;
    *tail = r;
    // The record is linked before its buffer is imported. If a later step fails, the partial list
    // stays reachable through *out, and the caller has to free it.
    tail = &r->next;
    if (r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE) {
      // Length and address are taken from the kernel's copy of the record, so the values checked
      // below are the ones used for the allocation and the copy.
      const uint32_t len = r->value.as_buffer.length;
      const uint8_t *buf = r->value.as_buffer.buffer;
      // Cleared before any check can fail; otherwise free_resources would hand the module's own
      // address to lwm2m_free when the import is undone.
      r->value.as_buffer.buffer = nullptr;
      if (len > 0) {
        // A buffer of exactly 65536 bytes passes and 65537 is refused. A zero length skips this
        // block and leaves the copy with a null buffer.
        if (len > kMaxBuffer || buf == nullptr || !mine(buf, len)) return kRefused;
        r->value.as_buffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(len));
        if (r->value.as_buffer.buffer == nullptr) return ZUBO_LWM2M_NO_MEMORY;
        memcpy(r->value.as_buffer.buffer, buf, len);
      }
    } else if (r->type == ZUBO_LWM2M_TYPE_MULTIPLE) {
      const uint32_t cnt = r->value.as_multi.count;
      const lwm2m_resource_info *arr = r->value.as_multi.array;
      // As with the buffer, the module's address must be gone from the copy before a return can
      // lead to free_resources.
      r->value.as_multi.array = nullptr;
      if (cnt > 0) {
        // The count is limited to 65535 before it is multiplied by the record size, which keeps
        // the byte count given to mine and lwm2m_malloc from wrapping around in 32 bits.
        if (cnt > 0xFFFF || arr == nullptr || !mine(arr, cnt * sizeof *arr)) return kRefused;
        r->value.as_multi.array = static_cast<lwm2m_resource_info *>(lwm2m_malloc(cnt * sizeof *arr));
        if (r->value.as_multi.array == nullptr) return ZUBO_LWM2M_NO_MEMORY;
        memcpy(r->value.as_multi.array, arr, cnt * sizeof *arr);
        // Nothing in the copied block points anywhere the kernel follows.
        for (uint32_t i = 0; i < cnt; i++) {
          r->value.as_multi.array[i].next = nullptr;
          if (r->value.as_multi.array[i].type <= ZUBO_LWM2M_TYPE_OPAQUE) r->value.as_multi.array[i].type = 0;
        }
      }
    }
    src = src->next;
  }
  return 0;
}

// Releases one tree built by import_object, whole or partial, and accepts null, so callers can
// free without looking at the result code. It does not follow the object's own next link;
// free_object_list does that.
template <typename Object, typename Instance>
void free_import(Object *o) {
  if (o == nullptr) return;
  Instance *i = o->instance_info;
  while (i != nullptr) {
    Instance *next = i->next;
    free_resources(i->resource_info);
    lwm2m_free(i);
    i = next;
  }
  lwm2m_free(o);
}

// An object data tree of either generation: the object record, its first
// instances (at most its count) and their resources (at most their counts).
template <typename Object, typename Instance>
int import_object(uint32_t address, Object **out) {
  *out = nullptr;
  if (!address || !mine(address, sizeof(Object))) return kRefused;
  auto *o = static_cast<Object *>(lwm2m_calloc(1, sizeof(Object)));
  if (o == nullptr) return ZUBO_LWM2M_NO_MEMORY;
  // From here on the instance count and the object id come from this copy. The policy checks and
  // the service therefore see the same object id.
  memcpy(o, ptr(address), sizeof *o);
  o->next = nullptr;
  const Instance *src = o->instance_info;
  // The module's instance list is detached before the loop. If the first instance is refused,
  // free_import then finds an empty list instead of addresses it does not own.
  o->instance_info = nullptr;
  Instance **tail = &o->instance_info;
  int rc = 0;
  // n is measured against the count in the kernel's copy, which the module cannot raise while the
  // loop runs. An error from the resources of one instance also ends the loop.
  for (uint32_t n = 0; rc == 0 && n < o->no_instances && src != nullptr; n++) {
    if (!mine(src, sizeof *src)) {
      rc = kRefused;
      break;
    }
    auto *i = static_cast<Instance *>(lwm2m_calloc(1, sizeof(Instance)));
    if (i == nullptr) {
      rc = ZUBO_LWM2M_NO_MEMORY;
      break;
    }
    memcpy(i, src, sizeof *i);
    i->next = nullptr;
    const lwm2m_resource_info *res = i->resource_info;
    // Detached for the same reason as the instance list. The address is kept in res for the import
    // that follows.
    i->resource_info = nullptr;
    *tail = i;
    // The instance joins the tree before its resources are imported, so a resource list that fails
    // halfway is still found and freed by free_import below.
    tail = &i->next;
    rc = import_resources(res, i->no_resources, &i->resource_info);
    // A list shorter than its count: the count the kernel walks is the list's.
    src = src->next;
  }
  // Unlike import_resources, a failure here leaves nothing for the caller: the partial tree is
  // freed and *out stays null.
  if (rc != 0) {
    free_import<Object, Instance>(o);
    return rc;
  }
  *out = o;
  return 0;
}

// The bootstrap information of a module: a chain of second-generation
// object data trees (objects 0, 1, 2 and 11 at most a few times over).
constexpr uint32_t kMaxBootstrapObjects = 16;

// free_import releases a single object and its instances, so the chain is walked here, reading
// each link before its object goes.
void free_object_list(lwm2m_object_info_v2 *o) {
  while (o != nullptr) {
    lwm2m_object_info_v2 *next = o->next;
    free_import<lwm2m_object_info_v2, lwm2m_instance_info_v2>(o);
    o = next;
  }
}

int import_object_list(uint32_t address, lwm2m_object_info_v2 **out) {
  *out = nullptr;
  lwm2m_object_info_v2 **tail = out;
  // An address of zero at the start gives an empty list and success. Sixteen objects are accepted;
  // if a seventeenth is linked, n reaches 16 and the whole chain is refused, which also ends a
  // chain that loops.
  for (uint32_t n = 0; address != 0; n++) {
    lwm2m_object_info_v2 *o = nullptr;
    int rc = n == kMaxBootstrapObjects ? kRefused
                                       : import_object<lwm2m_object_info_v2, lwm2m_instance_info_v2>(address, &o);
    if (rc != 0) {
      // The objects imported so far are complete trees already linked into *out, so one call
      // releases them. The failing object was freed by import_object itself.
      free_object_list(*out);
      *out = nullptr;
      return rc;
    }
    // The copy's link was cleared; the next object is the module's.
    address = word(static_cast<const lwm2m_object_info_v2 *>(ptr(address))->next);
    *tail = o;
    tail = &o->next;
  }
  return 0;
}

// An object request: the record and its first entries (at most its count).
template <typename Request, typename Entry>
int import_request(uint32_t address, Request *out, Entry **entries) {
  *entries = nullptr;
  // The request record lands in storage of the caller, and only the entries are allocated. They
  // are returned through *entries even on failure, so the caller must run free_entries on every
  // path after this call.
  if (!address || !mine(address, sizeof(Request))) return kRefused;
  memcpy(out, ptr(address), sizeof *out);
  const Entry *src = out->id_info;
  // Until all entries are copied the request holds no list at all, so the module's address does
  // not remain in it after an error.
  out->id_info = nullptr;
  Entry **tail = entries;
  for (uint32_t n = 0; n < out->no_obj_info && src != nullptr; n++) {
    if (!mine(src, sizeof *src)) return kRefused;
    auto *e = static_cast<Entry *>(lwm2m_calloc(1, sizeof(Entry)));
    if (e == nullptr) return ZUBO_LWM2M_NO_MEMORY;
    memcpy(e, src, sizeof *e);
    e->next = nullptr;
    *tail = e;
    tail = &e->next;
    src = src->next;
  }
  // The request now leads to the kernel's entries. It borrows them: freeing the entries leaves
  // this pointer dangling, so the request must not be used afterwards.
  out->id_info = *entries;
  return 0;
}

// Releases the entries made by import_request, whether the list is complete, partial or empty.
template <typename Entry>
void free_entries(Entry *e) {
  while (e != nullptr) {
    Entry *next = e->next;
    lwm2m_free(e);
    e = next;
  }
}

// What a loaded application may do with the standard objects.
#define KCALL_FILE "zubo_lwm2m_txm"
constexpr const char *kObserveRefused =
    "ZUBO_LWM2M_LOG : Observe operations on object[%d] not supported from LWM2M loaded applications";
constexpr const char *kCancelRefused =
    "ZUBO_LWM2M_LOG : Cancel observe operations on object[%d] not supported from LWM2M loaded applications";
constexpr const char *kCreateRefused =
    "ZUBO_LWM2M_LOG : Create operation on object[%d] not supported from LWM2M loaded applications";
constexpr const char *kDeleteRefused =
    "ZUBO_LWM2M_LOG : Delete operation on object[%d] not supported from LWM2M loaded applications";
// One refused entry refuses the whole request. With entries for objects 9 and 3, the first passes
// and the second stops the walk if lwm2m_is_standard_object holds for 3. An empty list passes.
// Call sites apply this to modules only.
template <typename Entry>
bool may_observe(const Entry *e, const char *refusal) {
  for (; e != nullptr; e = e->next)
    if (lwm2m_is_standard_object(e->object_ID) && e->object_ID != 9 && e->object_ID != 15) {
      lwm2m_log(KCALL_FILE, __LINE__, LWM2M_LOG_ERROR, refusal, e->object_ID);
      return false;
    }
  return true;
}
// The limit is on the number alone: 7 is refused and logged, 8 is allowed.
bool may_create_or_delete(uint16_t objectId, const char *refusal) {
  if (objectId > 7) return true;
  lwm2m_log(KCALL_FILE, __LINE__, LWM2M_LOG_ERROR, refusal, objectId);
  return false;
}

// Shared by both generations of observe. Request and Entry must belong to the generation that id
// names, because id picks the callback type while Entry picks the service function.
template <typename Request, typename Entry>
int32_t observe_call(uint32_t id, uint32_t handle, uint32_t cb, uint32_t request, uint32_t dispatcher) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  Request req{};
  Entry *entries = nullptr;
  int32_t rc = import_request<Request, Entry>(request, &req, &entries);
  // The policy runs on the copied entries and before bind, so a refused request does not create a
  // callback.
  if (rc == 0 && module_caller() && !may_observe(entries, kObserveRefused)) rc = ZUBO_LWM2M_NOT_SUPPORTED;
  void *fn = nullptr;
  const bool v2 = id == ZUBO_LWM2M_OBSERVE_V2;
  // A zero callback address is not an error here: bind is skipped and the service gets a null
  // function. Any failure of bind is reported as -1.
  if (rc == 0 && cb != 0 && bind(v2 ? ZUBO_LWM2M_OBSERVE_V2_CB_TYPE : ZUBO_LWM2M_OBSERVE_CB_TYPE, cb, dispatcher, &fn) != 0)
    rc = -1;
  if (rc == 0) {
    // The choice must be made at compile time, since req has the type of one generation and the
    // other call would not compile with it.
    if constexpr (std::is_same_v<Entry, lwm2m_id_info>)
      rc = zubo_Net_LWM2M_Observe(handle, reinterpret_cast<zubo_lwm2m_observe_cb>(fn), &req);
    else
      rc = zubo_Net_LWM2M_Observe_v2(handle, reinterpret_cast<zubo_lwm2m_observe_v2_cb>(fn), &req);
  }
  // Reached after success and after errors alike, because import_request may have left a partial
  // list.
  free_entries(entries);
  return rc;
}

// Serves cancel and delete in both generations. Every case is compiled for both request types,
// hence the casts; they hold only while the dispatcher pairs each id with its own Request type.
template <typename Request, typename Entry>
int32_t request_call(uint32_t id, uint32_t handle, uint32_t request) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  Request req{};
  Entry *entries = nullptr;
  int32_t rc = import_request<Request, Entry>(request, &req, &entries);
  if (rc == 0) {
    switch (id) {
    case ZUBO_LWM2M_CANCEL_OBSERVE:
      rc = module_caller() && !may_observe(entries, kCancelRefused)
               ? ZUBO_LWM2M_NOT_SUPPORTED
               : zubo_Net_LWM2M_Cancel_Observe(handle, reinterpret_cast<lwm2m_object_req *>(&req));
      break;
    case ZUBO_LWM2M_CANCEL_OBSERVE_V2:
      rc = module_caller() && !may_observe(entries, kCancelRefused)
               ? ZUBO_LWM2M_NOT_SUPPORTED
               : zubo_Net_LWM2M_Cancel_Observe_v2(handle, reinterpret_cast<lwm2m_object_req_v2 *>(&req));
      break;
    case ZUBO_LWM2M_DELETE_OBJECT_INSTANCE:
    case ZUBO_LWM2M_DELETE_OBJECT_INSTANCE_V2:
      if (module_caller() && entries != nullptr && !may_create_or_delete(entries->object_ID, kDeleteRefused)) {
        rc = ZUBO_LWM2M_NOT_SUPPORTED;
      } else if (id == ZUBO_LWM2M_DELETE_OBJECT_INSTANCE) {
        rc = zubo_Net_LWM2M_Delete_Object_Instance(handle, reinterpret_cast<lwm2m_object_req *>(&req));
      } else {
        rc = zubo_Net_LWM2M_Delete_Object_Instance_v2(handle, reinterpret_cast<lwm2m_object_req_v2 *>(&req));
      }
      break;
    default: rc = -1; break;
    }
  }
  free_entries(entries);
  return rc;
}

// Imports the whole tree, applies the module's limits to the copied object id, calls the service
// and frees the copy. After a failed import o is still null, which free_import accepts.
int32_t create_call(uint32_t id, uint32_t handle, uint32_t data) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  int32_t rc;
  if (id == ZUBO_LWM2M_CREATE_OBJECT_INSTANCE) {
    lwm2m_object_info *o = nullptr;
    rc = import_object<lwm2m_object_info, lwm2m_instance_info>(data, &o);
    if (rc == 0) {
      rc = module_caller() && !may_create_or_delete(o->object_ID, kCreateRefused) ? ZUBO_LWM2M_NOT_SUPPORTED
                                                                   : zubo_Net_LWM2M_Create_Object_Instance(handle, o);
    }
    free_import<lwm2m_object_info, lwm2m_instance_info>(o);
  } else {
    lwm2m_object_info_v2 *o = nullptr;
    rc = import_object<lwm2m_object_info_v2, lwm2m_instance_info_v2>(data, &o);
    if (rc == 0) {
      rc = module_caller() && !may_create_or_delete(o->object_ID, kCreateRefused) ? ZUBO_LWM2M_NOT_SUPPORTED
                                                                   : zubo_Net_LWM2M_Create_Object_Instance_v2(handle, o);
    }
    free_import<lwm2m_object_info_v2, lwm2m_instance_info_v2>(o);
  }
  return rc;
}

// The service function is passed in as get, so the template parameters and the function have to
// come from the same generation.
template <typename Request, typename Entry, typename Object>
int32_t get_call(uint32_t handle, uint32_t request, uint32_t out,
                 int32_t (*get)(uint32_t, Request *, Object **)) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  // The output address is checked before the service runs, so no tree is fetched that could not be
  // handed over.
  if (!out || !mine(out, 4)) return kRefused;
  Request req{};
  Entry *entries = nullptr;
  int32_t rc = import_request<Request, Entry>(request, &req, &entries);
  Object *tree = nullptr;
  if (rc == 0) rc = get(handle, &req, &tree);
  if (rc == 0) {
    // The caller receives the tree's address as a 32-bit word. On an error its output word is left
    // unchanged.
    const uint32_t w = word(tree);
    memcpy(ptr(out), &w, 4);
  }
  free_entries(entries);
  return rc;
}

// Of the standard objects a loaded application writes only 3 (resources 0,
// 1 and 22), 9, 10, 11 and 15.
template <typename Object>
bool may_write(const Object *o) {
  if (!lwm2m_is_standard_object(o->object_ID)) return true;
  // Logs and returns false, so a case can return its result directly. A negative resource selects
  // the message about the whole object; otherwise the object and resource pair is named.
  auto refuse = [&](int resource) {
    if (resource < 0)
      lwm2m_log(KCALL_FILE, __LINE__, LWM2M_LOG_ERROR,
                "ZUBO_LWM2M_LOG : Set operation on object[%d] not supported from LWM2M loaded applications", o->object_ID);
    else
      lwm2m_log(KCALL_FILE, __LINE__, LWM2M_LOG_ERROR,
                "ZUBO_LWM2M_LOG : Set operation on object/resource[%d/%d] not supported from LWM2M loaded applications",
                o->object_ID, resource);
    return false;
  };
  switch (o->object_ID) {
  case 9:
  case 10:
  case 11:
  case 15: return true;
  case 3:
    // Every resource of every instance has to be permitted. Resources 0 and 5 together are refused
    // because of 5, logged as 3/5, before anything is set. An object without resources passes.
    for (auto *i = o->instance_info; i != nullptr; i = i->next)
      for (const lwm2m_resource_info *r = i->resource_info; r != nullptr; r = r->next)
        if (r->resource_id != 0 && r->resource_id != 1 && r->resource_id != 22) return refuse(r->resource_id);
    return true;
  default: return refuse(-1);
  }
}

// Follows the same path as create_call, but with may_write, which needs the imported instances and
// resources and not just the object id.
int32_t set_call(uint32_t id, uint32_t handle, uint32_t data) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  int32_t rc;
  if (id == ZUBO_LWM2M_SET) {
    lwm2m_object_info *o = nullptr;
    rc = import_object<lwm2m_object_info, lwm2m_instance_info>(data, &o);
    if (rc == 0) rc = module_caller() && !may_write(o) ? ZUBO_LWM2M_NOT_SUPPORTED : zubo_Net_LWM2M_Set(handle, o);
    free_import<lwm2m_object_info, lwm2m_instance_info>(o);
  } else {
    lwm2m_object_info_v2 *o = nullptr;
    rc = import_object<lwm2m_object_info_v2, lwm2m_instance_info_v2>(data, &o);
    if (rc == 0) rc = module_caller() && !may_write(o) ? ZUBO_LWM2M_NOT_SUPPORTED : zubo_Net_LWM2M_Set_v2(handle, o);
    free_import<lwm2m_object_info_v2, lwm2m_instance_info_v2>(o);
  }
  return rc;
}

int32_t send_call(uint32_t handle, uint32_t message) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  if (!message || !mine(message, sizeof(lwm2m_app_data))) return kRefused;
  lwm2m_app_data m;
  // The record is read once. The payload address and length checked below come from this copy, not
  // from memory the module can still change.
  memcpy(&m, ptr(message), sizeof m);
  uint8_t *payload = nullptr;
  if (m.payload != nullptr && m.payload_len > 0) {
    if (m.payload_len > kMaxBuffer || !mine(m.payload, m.payload_len)) return kRefused;
    payload = static_cast<uint8_t *>(lwm2m_malloc(m.payload_len));
    if (payload == nullptr) return ZUBO_LWM2M_NO_MEMORY;
    memcpy(payload, m.payload, m.payload_len);
  }
  // The service sees only the kernel's payload, or null when there was none. That copy lives just
  // for the duration of the call.
  m.payload = payload;
  const int32_t rc = zubo_Net_LWM2M_Send_Message(handle, &m);
  lwm2m_free(payload);
  auto *out = static_cast<lwm2m_app_data *>(ptr(message));
  // Only the message id goes back, and it does so whatever rc is. Writing the whole record back
  // would replace the module's payload address with the kernel's.
  out->message_id = m.message_id;
  return rc;
}

// ---- typed values of the payload conversions ----

// What one conversion may take into the kernel, all levels together.
constexpr uint32_t kMaxValues = 1024;
// 0x40000 is 262144 bytes, room for four buffers of the largest size kMaxBuffer allows.
constexpr uint32_t kMaxValueBytes = 0x40000;
// Limits one write-attribute list, and with it the walk over a list that loops.
constexpr uint32_t kMaxAttributes = 64;

// One budget is passed by reference through every level of import_values, so nesting cannot
// multiply the limits. Both counters are raised only after a check against their limit, so the
// subtractions from the limits cannot wrap.
struct value_budget {
  uint32_t records = 0;
  uint32_t bytes = 0;
};

// count records of the module's layout, each read once, checked and turned
// into the core's (a buffer copied, children followed to the depth the
// data layer knows). Returns 0 or kRefused / -3; nothing is left on failure.
int import_values(uint32_t address, uint32_t count, int depth, value_budget &budget, lwm2m_data_t **out) {
  *out = nullptr;
  // No records is a success with a null result, and the address is not looked at.
  if (count == 0) return 0;
  // With 1000 records used, 24 remain and a count of 25 is refused. Checking the count first also
  // keeps the size multiplication in the next test small.
  if (depth > LWM2M_APP_VALUE_DEPTH || count > kMaxValues - budget.records) return kRefused;
  if (!address || !mine(address, count * static_cast<uint32_t>(sizeof(lwm2m_flat_data)))) return kRefused;
  // Charged before the children are followed, so that deeper levels see only what is left.
  budget.records += count;
  lwm2m_data_t *dst = lwm2m_data_new(static_cast<int>(count));
  if (dst == nullptr) return ZUBO_LWM2M_NO_MEMORY;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; i++) {
    lwm2m_flat_data s;
    // The whole record is copied before its type is examined. Type, length and address therefore
    // stay the same between check and use.
    memcpy(&s, ptr(address + i * static_cast<uint32_t>(sizeof s)), sizeof s);
    lwm2m_data_t &d = dst[i];
    d.id = s.id;
    d.block1More = s.block1_more;
    d.block1Num = s.block1_num;
    d.block1Size = s.block1_size;
    d.block1Offset = s.block1_offset;
    d.block1Total = s.block1_total;
    switch (s.type) {
      case LWM2M_TYPE_UNDEFINED:
      case LWM2M_TYPE_INTEGER:
      case LWM2M_TYPE_FLOAT:
      case LWM2M_TYPE_BOOLEAN:
      case LWM2M_TYPE_OBJECT_LINK:
        d.type = s.type;
        // For these types the value holds no address to follow, so its bytes are carried over as
        // they are.
        memcpy(&d.value, &s.value, sizeof s.value);
        break;
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE: {
        const uint32_t len = s.value.as_buffer.length;
        d.type = s.type;
        if (len == 0) break;
        // The single limit and the shared one both apply. With 0x38000 bytes used, a buffer of
        // 0x9000 is below kMaxBuffer but above the 0x8000 left, so it is refused.
        if (len > kMaxBuffer || len > kMaxValueBytes - budget.bytes || !mine(s.value.as_buffer.buffer, len)) {
          rc = kRefused;
          // This leaves only the switch; the loop then ends because rc is no longer zero.
          break;
        }
        budget.bytes += len;
        d.value.asBuffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(len));
        if (d.value.asBuffer.buffer == nullptr) {
          rc = ZUBO_LWM2M_NO_MEMORY;
          break;
        }
        memcpy(d.value.asBuffer.buffer, s.value.as_buffer.buffer, len);
        d.value.asBuffer.length = len;
        break;
      }
      case LWM2M_TYPE_OBJECT:
      case LWM2M_TYPE_OBJECT_INSTANCE:
      case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        d.type = s.type;
        lwm2m_data_t *children = nullptr;
        // Children are imported one level deeper with the same budget. If that fails, the inner
        // call has already freed its own array, and d is left without children.
        rc = import_values(word(s.value.as_children.array), s.value.as_children.count, depth + 1, budget, &children);
        if (rc == 0) {
          d.value.asChildren.array = children;
          d.value.asChildren.count = children != nullptr ? s.value.as_children.count : 0;
        }
        break;
      }
      // A type not listed above is refused, since nothing would tell whether its value contains an
      // address.
      default: rc = kRefused; break;
    }
  }
  if (rc != 0) {
    // The full count is given because the array was allocated with it, even if the loop stopped at
    // an earlier record.
    lwm2m_data_free(static_cast<int>(count), dst);
    return rc;
  }
  *out = dst;
  return 0;
}

void free_attributes(lwm2m_write_attr_info *a) {
  while (a != nullptr) {
    lwm2m_write_attr_info *next = a->next;
    lwm2m_free(a);
    a = next;
  }
}

// A write-attribute list of the module, each record checked and copied.
int import_attributes(uint32_t address, lwm2m_write_attr_info **out) {
  *out = nullptr;
  lwm2m_write_attr_info **tail = out;
  for (uint32_t n = 0; address != 0; n++) {
    // Sixty-four records are accepted and a sixty-fifth is refused. The records already copied are
    // freed, so the caller has nothing to release.
    if (n == kMaxAttributes || !mine(address, sizeof(lwm2m_write_attr_info))) {
      free_attributes(*out);
      *out = nullptr;
      return kRefused;
    }
    auto *a = static_cast<lwm2m_write_attr_info *>(lwm2m_malloc(sizeof(lwm2m_write_attr_info)));
    if (a == nullptr) {
      free_attributes(*out);
      *out = nullptr;
      return ZUBO_LWM2M_NO_MEMORY;
    }
    memcpy(a, ptr(address), sizeof *a);
    // The link is taken from the copy and must be read before it is cleared on the next line.
    address = word(a->next);
    a->next = nullptr;
    *tail = a;
    tail = &a->next;
  }
  return 0;
}

// A missing uri counts as success and leaves *uri alone. The callers then pass null to the service
// rather than the empty record.
bool import_uri(uint32_t address, lwm2m_obj_uri *uri) {
  if (!address) return true;
  if (!mine(address, sizeof *uri)) return false;
  memcpy(uri, ptr(address), sizeof *uri);
  return true;
}

// Encode (handle, uri, records, count, attributes, format, payload out,
// length out): a module's payload is placed in its pool by the service.
int32_t encode_call(uint32_t handle, uint32_t uri, uint32_t records, uint32_t count, uint32_t attributes,
                    uint32_t format, uint32_t payload_out, uint32_t length_out) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  // Kernel callers already use the core's record layout, so their pointers go straight through
  // without limits or copies.
  if (!module_caller())
    return zubo_Net_LWM2M_Encode_Data(handle, static_cast<const lwm2m_obj_uri *>(ptr(uri)),
                                      static_cast<lwm2m_data_t *>(ptr(records)), static_cast<int>(count),
                                      static_cast<const lwm2m_write_attr_info *>(ptr(attributes)),
                                      static_cast<uint16_t>(format), static_cast<uint8_t **>(ptr(payload_out)),
                                      static_cast<uint32_t *>(ptr(length_out)));
  lwm2m_obj_uri u{};
  // The addresses are all checked before anything is allocated, so this return has nothing to
  // free.
  if (!import_uri(uri, &u) || (payload_out && !mine(payload_out, 4)) || (length_out && !mine(length_out, 4)) ||
      count > kMaxValues)
    return kRefused;
  value_budget budget;
  lwm2m_data_t *values = nullptr;
  // The top level is depth 1, and each nested array adds one up to LWM2M_APP_VALUE_DEPTH.
  int32_t rc = records ? import_values(records, count, 1, budget, &values) : 0;
  lwm2m_write_attr_info *attrs = nullptr;
  if (rc == 0) rc = import_attributes(attributes, &attrs);
  uint8_t *payload = nullptr;
  uint32_t length = 0;
  if (rc == 0)
    rc = zubo_Net_LWM2M_Encode_Data(handle, uri ? &u : nullptr, values, static_cast<int>(count), attrs,
                                    static_cast<uint16_t>(format), payload_out ? &payload : nullptr,
                                    length_out ? &length : nullptr);
  if (rc == 0) {
    const uint32_t w = word(payload);
    memcpy(ptr(payload_out), &w, 4);
    memcpy(ptr(length_out), &length, 4);
  }
  // The copies are released on success and failure alike; the encoded payload is separate and is
  // not freed here.
  lwm2m_data_free(static_cast<int>(count), values);
  free_attributes(attrs);
  return rc;
}

// Decode (handle, uri, payload, length, format, records out, count out): a
// module's records, in its layout, are placed in its pool by the service.
int32_t decode_call(uint32_t handle, uint32_t uri, uint32_t payload, uint32_t length, uint32_t format,
                    uint32_t records_out, uint32_t count_out) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  if (!module_caller())
    return zubo_Net_LWM2M_Decode_Data(handle, static_cast<const lwm2m_obj_uri *>(ptr(uri)),
                                      static_cast<const uint8_t *>(ptr(payload)), length,
                                      static_cast<uint16_t>(format), static_cast<lwm2m_data_t **>(ptr(records_out)),
                                      static_cast<int *>(ptr(count_out)));
  lwm2m_obj_uri u{};
  if (!import_uri(uri, &u) || (records_out && !mine(records_out, 4)) || (count_out && !mine(count_out, 4)) ||
      length > kMaxBuffer || (payload && length && !mine(payload, length)))
    return kRefused;
  uint8_t *copy = nullptr;
  // Without an address or a length there is no copy, and the service is given null with length 0.
  if (payload && length) {
    copy = static_cast<uint8_t *>(lwm2m_malloc(length));
    if (copy == nullptr) return ZUBO_LWM2M_NO_MEMORY;
    memcpy(copy, ptr(payload), length);
  }
  lwm2m_data_t *values = nullptr;
  int n = 0;
  const int32_t rc = zubo_Net_LWM2M_Decode_Data(handle, uri ? &u : nullptr, copy, copy ? length : 0,
                                                static_cast<uint16_t>(format), records_out ? &values : nullptr,
                                                count_out ? &n : nullptr);
  // The input copy is needed only during the call and is freed before the result is examined.
  lwm2m_free(copy);
  if (rc == 0) {
    const uint32_t w = word(values);
    memcpy(ptr(records_out), &w, 4);
    memcpy(ptr(count_out), &n, 4);
  }
  return rc;
}

// The ownership test comes first, so a module cannot remove the shared records of a handle it does
// not own. If there are no such records, the deregistration simply goes ahead.
int32_t deregister_call(uint32_t handle) {
  if (!callers_handle(handle)) return ZUBO_LWM2M_NOT_FOUND;
  // The application's user-space records go first: nothing is placed in
  // its pool once the handle is on its way out.
  if (module_caller() && handle != 0 && net_shm_reg != nullptr && net_shm_find(handle, LWM2M_APP_SHM_KIND) != nullptr)
    net_shm_remove(net_shm_reg, handle, LWM2M_APP_SHM_KIND);
  return zubo_Net_LWM2M_DeRegister_App(handle);
}

}  // namespace

extern "C" {

// The words a1 to a8 are the raw arguments of the call and their meaning depends on id. Except for
// the two registrations and the withdrawn payload calls, a1 is the handle, and it is checked for
// ownership before the service is called.
int32_t zubo_lwm2m_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                            uint32_t a7, uint32_t a8, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_LWM2M_REGISTER_APP: {
    if (!a1 || !mine(a1, 4)) return kRefused;
    // The service writes to a kernel variable, and the caller's word is filled only on success.
    uint32_t h = 0;
    const int32_t rc = zubo_Net_LWM2M_Register_App(&h);
    if (rc == 0) memcpy(ptr(a1), &h, 4);
    return rc;
  }
  case ZUBO_LWM2M_REGISTER_APP_EXTENDED: {
    if (!a1 || !mine(a1, 4)) return kRefused;
    void *fn = nullptr;
    if (!a3) return kRefused;
    // The function is bound before registration because the service takes the callback as an
    // argument. Here a1 receives the handle, a2 is passed on unread, a3 is the function and a4 its
    // dispatcher.
    if (bind(ZUBO_LWM2M_APP_CB_TYPE, a3, a4, &fn) != 0) return -1;
    uint32_t h = 0;
    const int32_t rc = zubo_Net_LWM2M_Register_App_Extended(&h, ptr(a2), reinterpret_cast<zubo_lwm2m_app_cb>(fn));
    if (rc == 0) memcpy(ptr(a1), &h, 4);
    return rc;
  }
  case ZUBO_LWM2M_DEREGISTER_APP: return deregister_call(a1);
  case ZUBO_LWM2M_OBSERVE: return observe_call<lwm2m_object_req, lwm2m_id_info>(id, a1, a2, a3, a4);
  case ZUBO_LWM2M_OBSERVE_V2: return observe_call<lwm2m_object_req_v2, lwm2m_id_info_v2>(id, a1, a2, a3, a4);
  case ZUBO_LWM2M_CANCEL_OBSERVE:
  case ZUBO_LWM2M_DELETE_OBJECT_INSTANCE: return request_call<lwm2m_object_req, lwm2m_id_info>(id, a1, a2);
  case ZUBO_LWM2M_CANCEL_OBSERVE_V2:
  case ZUBO_LWM2M_DELETE_OBJECT_INSTANCE_V2: return request_call<lwm2m_object_req_v2, lwm2m_id_info_v2>(id, a1, a2);
  case ZUBO_LWM2M_CREATE_OBJECT_INSTANCE:
  case ZUBO_LWM2M_CREATE_OBJECT_INSTANCE_V2: return create_call(id, a1, a2);
  case ZUBO_LWM2M_SEND_MESSAGE: return send_call(a1, a2);
  // Both payload calls are answered without reading any argument, and kernel callers get the same
  // answer.
  case ZUBO_LWM2M_ENCODE_APP_PAYLOAD:
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "ZUBO_LWM2M_LOG : zubo_Net_LWM2M_Encode_App_Payload is deprecated from LWM2M loaded applications");
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "ZUBO_LWM2M_LOG : Please use zubo_Net_LWM2M_Encode_Data instead");
    return ZUBO_LWM2M_WITHDRAWN;
  case ZUBO_LWM2M_DECODE_APP_PAYLOAD:
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "ZUBO_LWM2M_LOG : zubo_Net_LWM2M_Decode_App_Payload is deprecated from LWM2M loaded applications");
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "ZUBO_LWM2M_LOG : Please use zubo_Net_LWM2M_Decode_Data instead");
    return ZUBO_LWM2M_WITHDRAWN;
  case ZUBO_LWM2M_WAKEUP: {
    if (!callers_handle(a1)) return ZUBO_LWM2M_NOT_FOUND;
    // Only the low 8 bits of the length count, so 300 becomes 44. The largest value, 255, fits the
    // 256-byte copy below.
    const uint8_t len = static_cast<uint8_t>(a3);
    if (a2 && len && !mine(a2, len)) return kRefused;
    uint8_t copy[256];
    if (a2 && len) memcpy(copy, ptr(a2), len);
    // An address given with length 0 still reaches the service as a non-null buffer, while a zero
    // address becomes null.
    return zubo_Net_LWM2M_Wakeup(a1, a2 ? copy : nullptr, len);
  }
  case ZUBO_LWM2M_CONFIG_CLIENT: {
    if (!callers_handle(a1)) return ZUBO_LWM2M_NOT_FOUND;
    if (a2 && !mine(a2, sizeof(lwm2m_client_config_data))) return kRefused;
    lwm2m_client_config_data c{};
    if (a2) memcpy(&c, ptr(a2), sizeof c);
    // Only a module's configuration of type 3 with a list needs the deep import. In the other
    // cases the service gets the copied record, or null if none was given.
    if (!module_caller() || c.config_type != 3 || c.bootstrap_info == nullptr)
      return zubo_Net_LWM2M_Config_Client(a1, a2 ? &c : nullptr);
    // A module's bootstrap information is walked in the kernel's copy only.
    lwm2m_object_info_v2 *list = nullptr;
    int32_t rc = import_object_list(word(c.bootstrap_info), &list);
    // import_object_list has already freed whatever it had copied, so returning directly leaks
    // nothing.
    if (rc != 0) return rc;
    // Only the local copy of the record is redirected; the module's own record keeps its pointer.
    // The list must outlive the service call and is freed right after it.
    c.bootstrap_info = list;
    rc = zubo_Net_LWM2M_Config_Client(a1, &c);
    free_object_list(list);
    return rc;
  }
  case ZUBO_LWM2M_GET_SERVER_PERIODS: {
    if (!callers_handle(a1)) return ZUBO_LWM2M_NOT_FOUND;
    // Either output may be absent. It is then passed to the service as null, so the service can
    // tell which value was asked for.
    if ((a3 && !mine(a3, 4)) || (a4 && !mine(a4, 4))) return kRefused;
    uint32_t pmin = 0, pmax = 0;
    const int32_t rc = zubo_Net_LWM2M_Get_Server_Periods(a1, static_cast<uint16_t>(a2), a3 ? &pmin : nullptr,
                                                         a4 ? &pmax : nullptr);
    if (rc == 0) {
      memcpy(ptr(a3), &pmin, 4);
      memcpy(ptr(a4), &pmax, 4);
    }
    return rc;
  }
  case ZUBO_LWM2M_SET_SERVER_LIFETIME:
    if (!callers_handle(a1)) return ZUBO_LWM2M_NOT_FOUND;
    // The limit of 256 includes the terminator. A zero address skips the check and is passed on as
    // null.
    if (a2 && !app_text(a2, 256)) return kRefused;
    return zubo_Net_LWM2M_Set_ServerLifeTime(a1, static_cast<const char *>(ptr(a2)), a3);
  case ZUBO_LWM2M_GET_SERVER_LIFETIME: {
    if (!callers_handle(a1)) return ZUBO_LWM2M_NOT_FOUND;
    if ((a2 && !app_text(a2, 256)) || (a3 && !mine(a3, 4))) return kRefused;
    uint32_t life = 0;
    const int32_t rc = zubo_Net_LWM2M_Get_ServerLifeTime(a1, static_cast<const char *>(ptr(a2)), a3 ? &life : nullptr);
    if (rc == 0) memcpy(ptr(a3), &life, 4);
    return rc;
  }
  case ZUBO_LWM2M_GET:
    return get_call<lwm2m_object_req, lwm2m_id_info, lwm2m_object_info>(a1, a2, a3, zubo_Net_LWM2M_Get);
  case ZUBO_LWM2M_GET_V2:
    return get_call<lwm2m_object_req_v2, lwm2m_id_info_v2, lwm2m_object_info_v2>(a1, a2, a3, zubo_Net_LWM2M_Get_v2);
  case ZUBO_LWM2M_SET:
  case ZUBO_LWM2M_SET_V2: return set_call(id, a1, a2);
  case ZUBO_LWM2M_ENCODE_DATA: return encode_call(a1, a2, a3, a4, a5, a6, a7, a8);
  case ZUBO_LWM2M_DECODE_DATA: return decode_call(a1, a2, a3, a4, a5, a6, a7);
  default: return -1;
  }
}

// Both id ranges lead to the same dispatcher. The second is registered only if the first
// succeeded, and the first nonzero result is returned.
int zubo_lwm2m_kcall_register(void) {
  int rc = zubo_register_handler_range(ZUBO_LWM2M_ID_BASE, ZUBO_LWM2M_ID_COUNT, zubo_lwm2m_dispatch);
  if (rc == 0) rc = zubo_register_handler_range(ZUBO_LWM2M_V2_ID_BASE, ZUBO_LWM2M_V2_ID_COUNT, zubo_lwm2m_dispatch);
  return rc;
}

}  // extern "C"
