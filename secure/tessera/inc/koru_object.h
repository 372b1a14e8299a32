/* Object references of the secure world: every call that crosses a trusted
 * application's boundary is an invoke on an {invoke, context} pair. */
#ifndef KORU_OBJECT_H
#define KORU_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ObjectCounts;
typedef union ObjectArg ObjectArg;
typedef int32_t (*ObjectInvoke)(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts);

typedef struct Object {
  ObjectInvoke invoke;
  uint32_t context;
} Object;

typedef struct ObjectBuf {
  void *ptr;
  uint32_t size;
} ObjectBuf;

union ObjectArg {
  ObjectBuf b;
  Object o;
};

#define Object_OP_retain 0xfffeu
#define Object_OP_release 0xffffu
#define Object_OP_METHOD_MASK 0xffffu

#define Object_OK 0
#define Object_ERROR 1
#define Object_ERROR_INVALID 2
#define Object_ERROR_SIZE_OUT 3
#define Object_ERROR_NO_ITEM 10
#define Object_ERROR_DUPLICATE 11
#define Object_ERROR_NOMEM 12

#define ObjectCounts_pack(nbi, nbo, noi, noo) \
  ((ObjectCounts)((nbi) | ((nbo) << 4) | ((noi) << 8) | ((noo) << 12)))
#define ObjectCounts_num_bi(c) ((c) & 0xfu)
#define ObjectCounts_num_bo(c) (((c) >> 4) & 0xfu)
#define ObjectCounts_num_oi(c) (((c) >> 8) & 0xfu)
#define ObjectCounts_num_oo(c) (((c) >> 12) & 0xfu)
#define ObjectCounts_total(c) \
  (ObjectCounts_num_bi(c) + ObjectCounts_num_bo(c) + ObjectCounts_num_oi(c) + ObjectCounts_num_oo(c))

static inline int Object_is_null(Object o) { return o.invoke == NULL; }

int32_t Object_invoke(Object o, uint32_t op, ObjectArg *args, ObjectCounts counts);
int32_t Object_retain(Object o);
int32_t Object_release(Object o);

/* A circular doubly linked list of {id, Object}; each node owns one reference. */
typedef struct ObjectListNode ObjectListNode;
typedef struct ObjectList {
  ObjectListNode *next;
  ObjectListNode *prev;
} ObjectList;
struct ObjectListNode {
  ObjectListNode *next;
  ObjectListNode *prev;
  uint32_t id;
  Object object;
};

void ObjectList_init(ObjectList *list);
Object ObjectList_find(ObjectList *list, uint32_t id);
int32_t ObjectList_append(ObjectList *list, uint32_t id, Object o);
void ObjectList_clear(ObjectList *list);

/* Kernel service objects opened by number. */
int32_t koru_open(uint32_t id, Object *out);
uint32_t koru_open_singleton(Object *out, uint32_t id);

/* Crossing into another domain, and serving this application's own objects. */
int32_t halvoIPC(uint32_t handle, uint32_t op, ObjectArg *args, ObjectCounts counts);

typedef struct halvo_server_record {
  uint32_t op;
  ObjectCounts counts;
  int32_t result;
  uint32_t release_pending;
  Object wait;
  Object target;
  ObjectArg args[60];
} halvo_server_record;

void halvoServerLoop(halvo_server_record *r);
void halvoExit(int32_t code);
int32_t Tarrow_Ioctl(uint32_t a, uint32_t b, uint32_t c);

/* The library's local objects registered with the application object. */
#define TESSERA_APP_OBJECT_ID_SERVICE_SINK 4u
#define TESSERA_APP_OBJECT_ID_GP_OPENER 5u
int32_t CServiceSink_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts);
int32_t CGPSessionOpener_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts);

#ifdef __cplusplus
}
#endif

#endif
