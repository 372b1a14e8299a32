// Object references: invoke, the per-application object lists, kernel service
// objects opened by id (plain and cached), the crossing into the kernel and
// the loop that serves this application's own objects.
#include <cstring>

#include "tessera_internal.h"

extern "C" {

// Carries calls on object references and tracks who owns each reference; retain and release are
// themselves calls through the object's invoke function. koru_open_singleton looks in the record's
// list, opens through the environment on a miss and stores the result, while CServiceSink_invoke
// fills the services list by the same append. Kernel calls leave through halvoIPC and incoming
// ones are dispatched by halvoServerLoop; both count argument slots in the order input buffers,
// output buffers, input objects, output objects.
int32_t Object_invoke(Object o, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  return o.invoke(o.context, op, args, counts);
}

int32_t Object_retain(Object o) { return Object_invoke(o, Object_OP_retain, nullptr, 0); }

int32_t Object_release(Object o) { return Object_invoke(o, Object_OP_release, nullptr, 0); }

// The list head doubles as a sentinel node, so ObjectList must begin with the same link fields as
// ObjectListNode. An empty list points at itself, which spares append and clear any null checks.
void ObjectList_init(ObjectList *list) {
  auto *head = reinterpret_cast<ObjectListNode *>(list);
  list->next = head;
  list->prev = head;
}

Object ObjectList_find(ObjectList *list, uint32_t id) {
  auto *head = reinterpret_cast<ObjectListNode *>(list);
  for (ObjectListNode *n = list->next; n != head; n = n->next) {
    if (n->id == id) {
      // The caller receives a reference of its own and must release it.
      if (n->object.invoke) Object_retain(n->object);
      return n->object;
    }
  }
  return Object{nullptr, 0};
}

int32_t ObjectList_append(ObjectList *list, uint32_t id, Object o) {
  if (Object_is_null(o)) return Object_ERROR_NO_ITEM;
  Object present = ObjectList_find(list, id);
  if (!Object_is_null(present)) {
    Object_release(present);
    return Object_ERROR_DUPLICATE;
  }
  auto *node = static_cast<ObjectListNode *>(koru_malloc(sizeof(ObjectListNode)));
  if (!node) {
    koru_log(KORU_LOG_ERROR, "ObjectList_append() out of memory: %u bytes",
             static_cast<unsigned>(sizeof(ObjectListNode)));
    return Object_ERROR_NOMEM;
  }
  auto *head = reinterpret_cast<ObjectListNode *>(list);
  node->id = id;
  node->object = o;
  node->next = head;
  node->prev = list->prev;
  list->prev->next = node;
  list->prev = node;
  // The list holds its own reference; the caller's stays with the caller.
  Object_retain(o);
  return Object_OK;
}

void ObjectList_clear(ObjectList *list) {
  auto *head = reinterpret_cast<ObjectListNode *>(list);
  ObjectListNode *n = list->next;
  while (n != head) {
    ObjectListNode *next = n->next;
    // Unlinked before the release, so a release that walks the list no longer meets this node.
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = nullptr;
    n->prev = nullptr;
    if (n->object.invoke) Object_release(n->object);
    n->object = Object{nullptr, 0};
    koru_free(n);
    n = next;
  }
}

int32_t koru_open(uint32_t id, Object *out) {
  ObjectArg args[2];
  args[0] = tessera_buf(&id, sizeof id);
  args[1].o = Object{nullptr, 0};
  int32_t r = Object_invoke(tessera_record()->env, 0, args, ObjectCounts_pack(1, 0, 0, 1));
  *out = args[1].o;
  // The out slot is written on failure too, so a caller has to check it for a reference to
  // release.
  if (r == Object_OK && Object_is_null(args[1].o)) return Object_ERROR;
  return r;
}

// On a miss two references result: the one from koru_open goes to the caller, the one taken by the
// append stays in the list.
uint32_t koru_open_singleton(Object *out, uint32_t id) {
  tessera_thread_record *t = tessera_record();
  Object o = ObjectList_find(&t->singletons, id);
  if (Object_is_null(o)) {
    if (koru_open(id, &o) != Object_OK) {
      // A failed open that still filled the slot must not keep that reference.
      if (o.invoke) Object_release(o);
      o = Object{nullptr, 0};
    } else if (ObjectList_append(&t->singletons, id, o) != Object_OK) {
      Object_release(o);
      o = Object{nullptr, 0};
    }
  }
  *out = o;
  return o.invoke != nullptr;
}

int32_t halvoIPC(uint32_t handle, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  // The answer packs the result in the low 32 bits and the mask in the high 32: 0x0000000200000000
  // is result 0 with input object 1 held.
  uint64_t answer = sw_svc(-243, handle, op, tessera_ptr_word(args), counts, 0, 0);
  auto result = static_cast<int32_t>(answer & 0xffffffffu);
  auto held = static_cast<uint32_t>(answer >> 32);
  uint32_t first_oi = ObjectCounts_num_bi(counts) + ObjectCounts_num_bo(counts);
  uint32_t noi = ObjectCounts_num_oi(counts);
  // The kernel keeps the objects it reports in the mask whatever the result:
  // the reference taken here is the one it gives back later with a release.
  for (uint32_t i = 0; i < noi; ++i) {
    if ((held >> i) & 1u) Object_retain(args[first_oi + i].o);
  }
  if (result != Object_OK) return result;
  uint32_t first_oo = first_oi + noi;
  for (uint32_t i = 0; i < ObjectCounts_num_oo(counts); ++i) {
    Object o = args[first_oo + i].o;
    if (o.invoke != nullptr && o.invoke != halvoIPC) Object_retain(o);
  }
  return Object_OK;
}

void halvoServerLoop(halvo_server_record *r) {
  for (;;) {
    if (r->wait.invoke == nullptr || Object_invoke(r->wait, 0, nullptr, 0) != Object_OK) break;
    // The wakeup after a successful call with output objects only releases them; no call is
    // dispatched on it. With 1 input buffer and 1 input object the outputs start at index 2.
    if (r->release_pending) {
      uint32_t first_oo = ObjectCounts_num_bi(r->counts) + ObjectCounts_num_bo(r->counts) +
                          ObjectCounts_num_oi(r->counts);
      for (uint32_t i = 0; i < ObjectCounts_num_oo(r->counts); ++i) {
        Object o = r->args[first_oo + i].o;
        if (o.invoke) Object_release(o);
      }
      r->release_pending = 0;
      continue;
    }
    if (r->target.invoke == nullptr) {
      r->result = Object_ERROR_INVALID;
      continue;
    }
    r->result = Object_invoke(r->target, r->op, r->args, r->counts);
    if (r->result == Object_OK && ObjectCounts_num_oo(r->counts) != 0) r->release_pending = 1;
  }
  halvoExit(0);
}

// Returns if the environment call does, or if there is no environment.
void halvoExit(int32_t code) {
  ObjectArg arg = tessera_buf(&code, sizeof code);
  Object env = tessera_record()->env;
  if (env.invoke) Object_invoke(env, 2, &arg, ObjectCounts_pack(1, 0, 0, 0));
}

int32_t Tarrow_Ioctl(uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<int32_t>(tessera_svc(-79, a, b, c));
}

int32_t CServiceSink_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  uint32_t method = op & Object_OP_METHOD_MASK;
  // The sink keeps no reference count, so these succeed without effect.
  if (method == Object_OP_retain || method == Object_OP_release) return Object_OK;
  if (method != 0 || counts != ObjectCounts_pack(1, 0, 1, 0) || args[0].b.size != 4)
    return Object_ERROR_INVALID;
  uint32_t id;
  std::memcpy(&id, args[0].b.ptr, sizeof id);
  if (id != 1) return Object_ERROR_NO_ITEM;
  // A second registration of id 1 fails as a duplicate, which the caller sees as plain
  // Object_ERROR.
  return ObjectList_append(&tessera_record()->services, id, args[1].o) == Object_OK ? Object_OK
                                                                                  : Object_ERROR;
}

}  // extern "C"
