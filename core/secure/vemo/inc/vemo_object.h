/* Objects of the normal world's secure-object layer: {invoke, context}; every
 * call is invoke(context, operation, arguments, counts). Operation 0xfffe
 * retains, 0xffff releases. An argument is 8 bytes: a buffer {pointer,
 * length} or an object. */
#ifndef VEMO_OBJECT_H
#define VEMO_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ObjectCounts;
typedef union ObjectArg ObjectArg;
typedef int32_t (*ObjectInvoke)(void *context, uint32_t op, ObjectArg *args, ObjectCounts counts);
typedef struct {
  ObjectInvoke invoke;
  void *context;
} Object;
typedef struct {
  void *ptr;
  uint32_t size;
} ObjectBuf;
union ObjectArg {
  ObjectBuf b;
  Object o;
};

#define Object_OP_retain 0xfffeu
#define Object_OP_release 0xffffu
#define ObjectCounts_pack(nbi, nbo, noi, noo) ((ObjectCounts)((nbi) | ((nbo) << 4) | ((noi) << 8) | ((noo) << 12)))
#define ObjectCounts_num_bi(c) ((c) & 0xfu)
#define ObjectCounts_num_bo(c) (((c) >> 4) & 0xfu)
#define ObjectCounts_num_oi(c) (((c) >> 8) & 0xfu)
#define ObjectCounts_num_oo(c) (((c) >> 12) & 0xfu)
#define ObjectCounts_total(c) \
  (ObjectCounts_num_bi(c) + ObjectCounts_num_bo(c) + ObjectCounts_num_oi(c) + ObjectCounts_num_oo(c))

/* The local object-handle table: handles 100 to 163, each with its owner (0
 * the firmware, else a loaded application's module id). */
#define DRV_OBJ_ENTRIES 64
#define DRV_OBJ_BASE 100
#define DRV_OBJ_ERR_UNKNOWN (-92)
#define DRV_OBJ_ERR_FULL (-93)
int drv_obj_init(void);
int drv_obj_open(ObjectInvoke invoke, void *context, uint32_t owner);
int drv_obj_recover(int handle, Object *obj, uint32_t *owner);
int drv_obj_remove(int handle, uint32_t owner);
/* Test hook: every entry released and the table emptied. */
void drv_obj_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
