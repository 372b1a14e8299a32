/* Secure-object invoke: local objects that stand for secure objects, the
 * driver that marshals one invoke into one message and one monitor call, its
 * entries for firmware code and for loaded applications (kernel calls
 * 0x10483 to 0x1048C), VEMOProxyObj and the client environment's opener, and
 * the trusted-application loader on top. */
#ifndef VEMO_INVOKE_H
#define VEMO_INVOKE_H

#include <stdint.h>

#include "vemo_object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_CMD_FIRST 0x10483u
#define VEMO_CMD_COUNT 10u
#define VEMO_CMD_OPEN 0x10484u
#define VEMO_CMD_INVOKE 0x10485u
#define VEMO_CMD_RELEASE 0x10486u

#define VEMO_ERR_OVERFLOW 47
#define VEMO_ERR_UNKNOWN_OBJECT 46
#define VEMO_ERR_TABLE_FULL 43
#define VEMO_ERR_NOMEM 42
#define VEMO_ERR_BAD (-4)
#define VEMO_ERR_CRED (-7)
#define VEMO_ERR_BAD_OBJECT (-92)
#define VEMO_ERR_PROXY_NOMEM (-97)
#define VEMO_ERR_REFCOUNT_OP (-98)

#define VEMO_INVOKE_SMC_ID 0x32000600u
#define VEMO_CALLER_FIRMWARE 0u
#define VEMO_CALLER_APP_CLASS 0x500Du

/* The invoke request: 20 bytes. */
typedef struct {
  uint32_t op;
  uint32_t counts;
  int32_t result;
  uint32_t arg_size; /* 8 */
  uint32_t args;     /* address of the argument array */
} vemo_invoke_req;

/* Firmware code's entry: open (arg: int32_t *handle), invoke (handle, arg:
 * vemo_invoke_req *), release (handle). */
int32_t vemo_invoke_handler(uint32_t cmd, int32_t handle, void *arg);
/* The loaded applications' entry (the kernel-call handler). */
int32_t vemo_invoke_handler_user(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                 uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                 uint32_t w9);
/* 0 when [addr, addr + len) lies wholly in the calling application's own
 * memory, 1 otherwise. */
int vemo_check_kernel_range(uint32_t addr, uint32_t len);

/* The secure side's answer in an invoke message of size bytes: output
 * buffers copied to the caller's (args: two words per argument, buffers
 * {address, length}, objects {handle, 0}), output objects entered in the
 * handle table for owner. 0, or 47 when the answer does not fit. */
int32_t vemo_marshal_out(const uint8_t *msg, uint32_t size, uint32_t counts, uint32_t *args, uint32_t owner);

/* The credentials of a caller (CBOR, at most 32 bytes): 0 and the length, or
 * 10 (buffer too small) or 12 (other encoder failures). */
int vemo_credentials(uint32_t caller, uint8_t *buf, uint32_t size, uint32_t *len);

Object VEMOProxyObj_new(uint32_t h_teehandle);
int32_t VEMOProxyObj_invoke(void *context, uint32_t op, ObjectArg *args, ObjectCounts counts);
int zubo_VEMOInvoke_GetOpener(Object *opener);

/* Trusted-application loading. The application loader is opened as id 3;
 * its operation 0 takes a whole image and answers the application's
 * controller, whose operation 2 answers the application object. */
typedef Object IAppLoader;
#define IAppLoader_OP_loadFromBuffer 0u
int IOpener_open(Object opener, uint32_t id, Object *out);
int32_t IAppLoader_loadFromBuffer(IAppLoader loader, const void *image, uint32_t len, Object *controller);
void get_app_loader(IAppLoader *loader);
void load_ta(Object *controller, const char *path);
void get_app_object(Object *app, const char *path, Object *controller);
void *read_file_whole(const char *path, uint32_t *size);

/* The start-up entry "vemo_invoke": the handle table, the application
 * entry, then the key-management application. */
void vemo_invoke_init(void);

static inline int32_t Object_invoke(Object o, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  return o.invoke ? o.invoke(o.context, op, args, counts) : VEMO_ERR_BAD_OBJECT;
}
static inline void Object_release(Object o) {
  if (o.invoke) o.invoke(o.context, Object_OP_release, 0, 0);
}

#ifdef __cplusplus
}
#endif

#endif
