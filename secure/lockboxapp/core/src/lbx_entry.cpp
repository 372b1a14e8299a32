// lockboxapp's outer shell: the loader's entry, start and stop, the TA
// object, the key-management service ILockboxApp (service 121), the
// cipher-operation objects, and the GlobalPlatform glue, which refuses every
// GP session (the application's only service is ILockboxApp).
#include <link.h>
#include <pthread.h>

#include <cstring>

#include "koru_services.h"
#include "lbx_internal.h"
#include "tee_internal_api.h"

// The application's properties, exported for the loader.
extern "C" {
// Where the loader placed the stack and the heap; a loader that fills none
// leaves them null.
extern uint8_t app_stack_base[] __attribute__((weak));
extern uint8_t app_stack_limit[] __attribute__((weak));
extern uint8_t app_heap_base[] __attribute__((weak));
extern uint8_t app_heap_limit[] __attribute__((weak));
__attribute__((visibility("default"))) uint32_t ta_stackLimit = 0;
__attribute__((visibility("default"))) uint32_t ta_heapLimit = 0;
extern __attribute__((visibility("default"))) const char TA_APP_NAME[] = "lockboxapp";
extern __attribute__((visibility("default"))) const char ta_version[] = "1.0";
extern __attribute__((visibility("default"))) const char ta_description[] = "None";
extern __attribute__((visibility("default"))) const uint8_t ta_uuid[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
extern __attribute__((visibility("default"))) const uint32_t ta_stackSize = 10240;
extern __attribute__((visibility("default"))) const uint32_t ta_heapSize = 28672;
extern __attribute__((visibility("default"))) const uint8_t ta_multiSession = 1;
extern __attribute__((visibility("default"))) const uint8_t ta_filesNoPersist = 0;
extern __attribute__((visibility("default"))) const uint8_t ta_cryptoSelfTest = 0;
extern __attribute__((visibility("default"))) const uint32_t TA_MAX_STORAGE_FILES = 60;
extern __attribute__((visibility("default"))) const uint32_t ta_minExecTimeout = 800;
extern __attribute__((visibility("default"))) const uint32_t ta_minWaitTimeout = 50;
extern __attribute__((visibility("default"))) const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
extern __attribute__((visibility("default"))) const uint32_t ta_acceptBufSize = 8192;
extern __attribute__((visibility("default"))) const char TA_METADATA[49 + 16] =
    "m=x;n=lockboxapp;p=b:9ea409f7c98031004,82:6;s=79";
__attribute__((visibility("default"))) int32_t CElfFile_invoke(uint32_t, uint32_t op, ObjectArg *args,
                                                               ObjectCounts counts);
}

namespace {

alignas(16) uint8_t g_heap[28672];
koru_heap_ctl g_heap_ctl;
uint32_t g_heap_ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
uint16_t g_heap_idx[5] = {0, 1, 2, 3, 4};
koru_heap_cookies g_cookies{g_heap_ids, g_heap_idx, 0};

ObjectList g_registered;
bool g_initialised = false;
constexpr uint32_t kMemorySpaceUid = 6;  // CTAMemorySpace_UID

template <typename T>
T *from_ctx(uint32_t ctx) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(ctx));
}
template <typename T>
uint32_t to_ctx(T *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

bool read_u32(const ObjectArg &a, uint32_t *v) {
  if (a.b.size != 4 || a.b.ptr == nullptr) return false;
  std::memcpy(v, a.b.ptr, 4);
  return true;
}

bool empty(const ObjectArg &a) { return a.b.ptr == nullptr || a.b.size == 0; }

lbx_rsp rsp_of(ObjectArg &a) { return lbx_rsp{static_cast<uint8_t *>(a.b.ptr), 0, a.b.ptr ? a.b.size : 0}; }

// The bandwidth bracket of the handlers that do the crypto work.
struct bandwidth_vote {
  bandwidth_vote() { lbx_bandwidth(true); }
  ~bandwidth_vote() { lbx_bandwidth(false); }
};

// ICipherOperation: the cipher-operation objects that begin hands out.
using ICipherOperation = Object;

struct CCipherOperation {
  uint32_t refs;
  uint32_t pad;
  uint64_t handle;
};

int32_t cipher_refs(CCipherOperation *c, uint32_t op) {
  if (op == Object_OP_retain) {
    ++c->refs;
    return 0;
  }
  if (--c->refs == 0) {
    // An operation that already ended is no longer registered: the abort
    // then fails quietly, which the releasing caller never sees.
    operation_abort_handler(c->handle);
    lbx_wipe(c, sizeof *c);
    koru_free(c);
  }
  return 0;
}

int32_t ICipherOperation_finish(CCipherOperation *c, ObjectArg *args) {
  bandwidth_vote bw;
  lbx_rsp rsp = rsp_of(args[2]);
  const int32_t r = operation_finish_handler(c->handle, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size,
                                             static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size, nullptr, 0, &rsp);
  args[2].b.size = rsp.used;
  return r;
}

// update of a sign or verify operation: the count consumed is the one output.
int32_t ICipherOperation_update(CCipherOperation *c, ObjectArg *args, ObjectCounts counts) {
  if (counts != ObjectCounts_pack(2, 1, 0, 0) || args[2].b.size != 4) return LBX_OBJ_INVALID;
  bandwidth_vote bw;
  uint32_t consumed = 0;
  const int32_t r = operation_update_handler(c->handle, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size,
                                             static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size, nullptr,
                                             &consumed);
  if (r == 0) std::memcpy(args[2].b.ptr, &consumed, 4);
  return r;
}

// The signature is checked by the finish; a mismatch is a verdict, not a failure.
int32_t ICipherOperation_verify(CCipherOperation *c, ObjectArg *args, ObjectCounts counts) {
  if (counts != ObjectCounts_pack(3, 1, 0, 0) || args[3].b.size != 4) return LBX_OBJ_INVALID;
  bandwidth_vote bw;
  const int32_t r = operation_finish_handler(c->handle, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size,
                                             static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size,
                                             static_cast<uint8_t *>(args[2].b.ptr), args[2].b.size, nullptr);
  if (r != 0 && r != LBX_ERROR_VERIFICATION_FAILED) return r;
  const uint32_t verdict = r == 0 ? 1 : 0;
  std::memcpy(args[3].b.ptr, &verdict, 4);
  return 0;
}

int32_t CCipherOperation_invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *c = from_ctx<CCipherOperation>(ctx);
  op &= Object_OP_METHOD_MASK;
  if (op == Object_OP_retain || op == Object_OP_release) return cipher_refs(c, op);
  switch (op) {
  case ICipherOperation_OP_update: return ICipherOperation_update(c, args, counts);
  case ICipherOperation_OP_finish:
    if (counts != ObjectCounts_pack(2, 1, 0, 0)) return LBX_OBJ_INVALID;
    return ICipherOperation_finish(c, args);
  case ICipherOperation_OP_verify: return ICipherOperation_verify(c, args, counts);
  default: return LBX_OBJ_INVALID;
  }
}

int32_t CCipherOperation_invokeCipher(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *c = from_ctx<CCipherOperation>(ctx);
  op &= Object_OP_METHOD_MASK;
  if (op == Object_OP_retain || op == Object_OP_release) return cipher_refs(c, op);
  switch (op) {
  case ICipherOperation_OP_update: {
    if (counts != ObjectCounts_pack(2, 2, 0, 0) || args[3].b.size != 4) return LBX_OBJ_INVALID;
    bandwidth_vote bw;
    lbx_rsp rsp = rsp_of(args[2]);
    uint32_t consumed = 0;
    const int32_t r = operation_update_handler(c->handle, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size,
                                               static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size, &rsp,
                                               &consumed);
    args[2].b.size = rsp.used;
    if (r == 0) std::memcpy(args[3].b.ptr, &consumed, 4);
    return r;
  }
  case ICipherOperation_OP_finish:
    if (counts != ObjectCounts_pack(2, 1, 0, 0)) return LBX_OBJ_INVALID;
    return ICipherOperation_finish(c, args);
  default: return LBX_OBJ_INVALID;
  }
}

// ILockboxApp

// ILockboxApp: the key-management service object.
using ILockboxApp = Object;

struct CLockboxApp {
  uint32_t refs;
  Object env;
};

// begin and beginCipher: the operation object is made before the handler
// runs and freed again when it fails.
int32_t lbx_begin(CLockboxApp *s, bool cipher, ObjectArg *args, ObjectCounts counts) {
  const ObjectCounts want = cipher ? ObjectCounts_pack(3, 1, 0, 1) : ObjectCounts_pack(3, 0, 0, 1);
  uint32_t purpose = 0;
  if (counts != want || !read_u32(args[0], &purpose)) return LBX_OBJ_INVALID;
  if (cipher && purpose > LBX_PURPOSE_DECRYPT) {
    LBX_LOG("purpose %d invalid", static_cast<int>(purpose));
    return LBX_ERROR_INCOMPATIBLE_PURPOSE;
  }
  if (!cipher && purpose != LBX_PURPOSE_SIGN && purpose != LBX_PURPOSE_VERIFY) return LBX_ERROR_INCOMPATIBLE_PURPOSE;
  if (empty(args[1]) || empty(args[2])) return LBX_ERROR_INVALID_ARGUMENT;
  ObjectArg &out_obj = args[cipher ? 4 : 3];  // the ICipherOperation handed out
  auto *c = static_cast<CCipherOperation *>(koru_malloc(sizeof(CCipherOperation)));
  if (c == nullptr) {
    if (cipher) LBX_LOG("CCipherOperation alloc failed");
    return LBX_OBJ_NO_MEMORY;
  }
  std::memset(c, 0, sizeof *c);
  bandwidth_vote bw;
  lbx_rsp rsp{};
  if (cipher) rsp = rsp_of(args[3]);
  const int32_t r = operation_begin_handler(purpose, static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size,
                                            static_cast<uint8_t *>(args[2].b.ptr), args[2].b.size, s->env,
                                            cipher ? &rsp : nullptr, &c->handle);
  if (r != 0) {
    koru_free(c);
    if (cipher) LBX_LOG("operation_begin_handler failed with %d", r);
    return r;
  }
  if (cipher) args[3].b.size = rsp.used;
  c->refs = 1;
  const ICipherOperation operation{cipher ? CCipherOperation_invokeCipher : CCipherOperation_invoke, to_ctx(c)};
  out_obj.o = operation;
  return 0;
}

int32_t ILockboxApp_begin(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  return lbx_begin(s, false, args, counts);
}

int32_t ILockboxApp_beginCipher(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  return lbx_begin(s, true, args, counts);
}

int32_t ILockboxApp_generateKey(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  if (counts != ObjectCounts_pack(1, 1, 0, 0)) return LBX_OBJ_INVALID;
  if (empty(args[0]) || empty(args[1])) return LBX_ERROR_INVALID_ARGUMENT;
  std::memset(args[1].b.ptr, 0, args[1].b.size);
  bandwidth_vote bw;
  lbx_rsp rsp = rsp_of(args[1]);
  const int32_t r = genKeyHandler(static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size, s->env, &rsp);
  args[1].b.size = rsp.used;
  return r;
}

int32_t ILockboxApp_importKey(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  uint32_t format = 0;
  if (counts != ObjectCounts_pack(3, 1, 0, 0) || !read_u32(args[1], &format)) return LBX_OBJ_INVALID;
  if (empty(args[0]) || empty(args[2]) || empty(args[3])) return LBX_ERROR_INVALID_ARGUMENT;
  std::memset(args[3].b.ptr, 0, args[3].b.size);
  lbx_rsp rsp = rsp_of(args[3]);
  const int32_t r = importKeyHandler(static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size, format,
                                     static_cast<uint8_t *>(args[2].b.ptr), args[2].b.size, s->env, &rsp);
  args[3].b.size = rsp.used;
  return r;
}

int32_t ILockboxApp_exportKey(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  uint32_t format = 0;
  if (counts != ObjectCounts_pack(2, 1, 0, 0) || !read_u32(args[1], &format)) return LBX_OBJ_INVALID;
  if (empty(args[0]) || empty(args[2])) return LBX_ERROR_INVALID_ARGUMENT;
  lbx_rsp rsp = rsp_of(args[2]);
  const int32_t r = exportKeyHandler(static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size, format, s->env, &rsp);
  args[2].b.size = rsp.used;
  return r;
}

int32_t ILockboxApp_getKeyCharacteristics(CLockboxApp *s, ObjectArg *args, ObjectCounts counts) {
  if (counts != ObjectCounts_pack(1, 1, 0, 0)) return LBX_OBJ_INVALID;
  if (empty(args[0]) || empty(args[1])) return LBX_ERROR_INVALID_ARGUMENT;
  lbx_rsp rsp = rsp_of(args[1]);
  const int32_t r = getKeyCharacteristics(static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size, s->env, &rsp);
  args[1].b.size = rsp.used;
  return r;
}

int32_t CLockboxApp_invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *s = from_ctx<CLockboxApp>(ctx);
  op &= Object_OP_METHOD_MASK;
  switch (op) {
  case Object_OP_retain: ++s->refs; return 0;
  case Object_OP_release:
    if (--s->refs == 0) {
      Object_release(s->env);
      s->env = Object{nullptr, 0};
      koru_free(s);
    }
    return 0;
  case ILockboxApp_OP_generateKey: return ILockboxApp_generateKey(s, args, counts);
  case ILockboxApp_OP_importKey: return ILockboxApp_importKey(s, args, counts);
  case ILockboxApp_OP_exportKey: return ILockboxApp_exportKey(s, args, counts);
  case ILockboxApp_OP_getKeyCharacteristics: return ILockboxApp_getKeyCharacteristics(s, args, counts);
  case ILockboxApp_OP_begin: return ILockboxApp_begin(s, args, counts);
  case ILockboxApp_OP_beginCipher: return ILockboxApp_beginCipher(s, args, counts);
  default: return LBX_OBJ_INVALID;
  }
}

int32_t new_service(Object env, ObjectArg *out) {
  auto *s = static_cast<CLockboxApp *>(koru_malloc(sizeof(CLockboxApp)));
  if (s == nullptr) return LBX_OBJ_NO_MEMORY;
  std::memset(s, 0, sizeof *s);
  s->refs = 1;
  s->env = env;
  if (!Object_is_null(env)) Object_retain(env);
  const ILockboxApp service{CLockboxApp_invoke, to_ctx(s)};
  out->o = service;
  return 0;
}

int32_t open_service(uint32_t id, Object env, ObjectArg *out) {
  LBX_LOG("Crypto (Lockbox) Service - uid: %d", static_cast<int>(id));
  if (id == LBX_SERVICE_ID) return new_service(env, out);
  out->o = Object{nullptr, 0};
  return LBX_OBJ_INVALID;
}

// The GP glue: every session is refused by the entry points.

int32_t CGPEntryPointsSession_invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *closed = from_ctx<uint32_t>(ctx);
  switch (op & Object_OP_METHOD_MASK) {
  case 0: *closed = 1; return 0;
  case 1: {
    if (counts != ObjectCounts_pack(5, 5, 0, 0) || args[0].b.size != 12 || args[5].b.size != 8) return LBX_OBJ_INVALID;
    const uint32_t status[2] = {TEE_ERROR_GENERIC, 4};
    std::memcpy(args[5].b.ptr, status, sizeof status);
    return 0;
  }
  case Object_OP_retain: ++closed[1]; return 0;
  case Object_OP_release:
    if (--closed[1] == 0) {
      *closed = 1;
      koru_free(closed);
    }
    return 0;
  default: return LBX_OBJ_INVALID;
  }
}

int32_t lookup(ObjectArg *args, ObjectCounts counts) {
  uint32_t id;
  if (counts != ObjectCounts_pack(1, 0, 0, 1) || !read_u32(args[0], &id)) return LBX_OBJ_INVALID;
  args[1].o = ObjectList_find(&g_registered, id);
  return Object_is_null(args[1].o) ? Object_ERROR_NO_ITEM : 0;
}

int32_t CGPEntryPoints_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op & Object_OP_METHOD_MASK) {
  case 0: {
    if (counts != ObjectCounts_pack(6, 5, 1, 1) || args[0].b.size != 8 || args[6].b.size != 8) return LBX_OBJ_INVALID;
    uint32_t status[2] = {0, 3};
    auto *session = static_cast<uint32_t *>(koru_malloc(12));
    if (session == nullptr) {
      koru_log(KORU_LOG_FAILURE, "[%s] Failed to allocate CGPEntryPointsSession: %u bytes", "CGPEntryPoints_openSession",
               12u);
      status[0] = TEE_ERROR_OUT_OF_MEMORY;
      std::memcpy(args[6].b.ptr, status, sizeof status);
      return 0;
    }
    std::memset(session, 0, 12);
    session[1] = 1;
    // This application's open-session entry point refuses every session.
    status[0] = TEE_ERROR_GENERIC;
    status[1] = 4;
    std::memcpy(args[6].b.ptr, status, sizeof status);
    for (uint32_t i = 7; i < 11; ++i) args[i].b.size = 0;
    args[12].o = Object{CGPEntryPointsSession_invoke, to_ctx(session)};
    return 0;
  }
  case 1:
    if (counts != ObjectCounts_pack(0, 1, 0, 0) || args[0].b.size != 4) return LBX_OBJ_INVALID;
    std::memset(args[0].b.ptr, 0, 4);
    return 0;
  case 2: return 0;
  case 3: {
    uint32_t id;
    if (counts != ObjectCounts_pack(1, 0, 1, 0) || !read_u32(args[0], &id)) return LBX_OBJ_INVALID;
    return ObjectList_append(&g_registered, id, args[1].o) == Object_OK ? 0 : 1;
  }
  case 4: return lookup(args, counts);
  case Object_OP_retain:
  case Object_OP_release: return 0;
  default: return LBX_OBJ_INVALID;
  }
}

int32_t CGPApp_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op & Object_OP_METHOD_MASK) {
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != 36) return LBX_OBJ_INVALID;
    uint32_t w[9];
    std::memcpy(w, args[0].b.ptr, sizeof w);
    if (w[8] == 0) return 0;
    auto wide = [&](uint32_t i) { return static_cast<uint64_t>(w[i]) | static_cast<uint64_t>(w[i + 1]) << 32; };
    return static_cast<int32_t>(GPAppLib_handleRequest(context, w[8], wide(0), wide(2), wide(4), wide(6)));
  }
  case 1:
    if (counts != ObjectCounts_pack(0, 0, 1, 1)) return LBX_OBJ_INVALID;
    return new_service(args[0].o, &args[1]);
  case 2: {
    if (counts != ObjectCounts_pack(5, 5, 2, 1) || args[0].b.size != 8 || args[5].b.size != 8) return LBX_OBJ_INVALID;
    uint32_t head[2];
    std::memcpy(head, args[0].b.ptr, sizeof head);
    ObjectBuf in[4], out[4];
    for (uint32_t i = 0; i < 4; ++i) {
      in[i] = args[1 + i].b;
      out[i] = args[6 + i].b;
    }
    uint32_t status[2] = {0, 0};
    const uint32_t r = CApp_openSession(head[0], head[1], in, out, &status[0], &status[1], &args[12].o);
    std::memcpy(args[5].b.ptr, status, sizeof status);
    for (uint32_t i = 0; i < 4; ++i) args[6 + i].b.size = out[i].size;
    return static_cast<int32_t>(r);
  }
  case 3: {
    uint32_t id;
    if (counts != ObjectCounts_pack(1, 0, 0, 1) || !read_u32(args[0], &id)) return LBX_OBJ_INVALID;
    args[1].o = ObjectList_find(&g_registered, id);
    return Object_is_null(args[1].o) ? Object_ERROR_NO_ITEM : 0;
  }
  case Object_OP_retain:
  case Object_OP_release: return 0;
  default: return LBX_OBJ_INVALID;
  }
}

void stop_application() {
  LBX_LOG("lbxapp shutdown done");
  g_initialised = false;
  lbx_rpmb_release();
  lbx_operations_clear();
  lbx_checks_clear();
  lbx_release_shared_buffer();  // its failures are logged and change nothing here
  LBX_LOG("Lockbox App shutdown");
  GPAppLib_appShutdown();
  ObjectList_clear(&g_registered);
}

int32_t CTAApp_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op & Object_OP_METHOD_MASK) {
  case Object_OP_retain:
  case Object_OP_release: return 0;
  case 0: {
    uint32_t id;
    if (counts != ObjectCounts_pack(1, 0, 1, 1) || !read_u32(args[0], &id)) return LBX_OBJ_INVALID;
    if (id == 0) {
      args[2].o = Object{CGPApp_invoke, 0};
      return 0;
    }
    return open_service(id, args[1].o, &args[2]);
  }
  case 1:
    stop_application();
    tessera_release();
    return 0;
  default: return LBX_OBJ_INVALID;
  }
}

// This image's read-only and writable ranges as the loader mapped them.
int find_ranges(dl_phdr_info *info, size_t, void *data) {
  auto *props = static_cast<ta_properties *>(data);
  const auto marker = reinterpret_cast<uintptr_t>(&TA_APP_NAME);
  uintptr_t lo_ro = UINTPTR_MAX, hi_ro = 0, lo_rw = UINTPTR_MAX, hi_rw = 0;
  bool mine = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
    mine = mine || (marker >= start && marker < end);
    uintptr_t &lo = (ph.p_flags & PF_W) ? lo_rw : lo_ro;
    uintptr_t &hi = (ph.p_flags & PF_W) ? hi_rw : hi_ro;
    lo = start < lo ? start : lo;
    hi = end > hi ? end : hi;
  }
  if (!mine) return 0;
  props->image_start = static_cast<uint32_t>(lo_ro);
  props->ro_end = static_cast<uint32_t>(hi_ro);
  props->rw_start = static_cast<uint32_t>(lo_rw);
  props->rw_end = static_cast<uint32_t>(hi_rw);
  return 1;
}

void fill_start_record(tessera_start_record *rec, Object env) {
  std::memset(rec, 0, sizeof *rec);
  rec->version = 0x20001;
  rec->heap = &g_heap_ctl;
  rec->heap_cookies = &g_cookies;
  rec->env = env;
  rec->app = Object{CGPEntryPoints_invoke, 0};
  ta_properties &p = rec->props;
  dl_iterate_phdr(find_ranges, &p);
  // The loader here is the host's: the stack is the thread's own.
  pthread_attr_t attr;
  void *stack = nullptr;
  size_t stack_size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &stack, &stack_size);
    pthread_attr_destroy(&attr);
  }
  auto word = [](const void *a) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)); };
  if (app_stack_base && word(app_stack_limit) > word(app_stack_base)) {
    stack = app_stack_base;
    stack_size = static_cast<size_t>(app_stack_limit - app_stack_base);
  }
  p.ta_stackAddr = word(stack);
  p.ta_stackSize = stack ? static_cast<uint32_t>(stack_size) : ta_stackSize;
  ta_stackLimit = p.ta_stackAddr + p.ta_stackSize;
  // The heap is this image's own array unless the loader gave one.
  uint8_t *heap = g_heap;
  uint32_t heap_size = sizeof g_heap;
  if (app_heap_base && word(app_heap_limit) > word(app_heap_base)) {
    heap = app_heap_base;
    heap_size = static_cast<uint32_t>(app_heap_limit - app_heap_base);
  }
  p.ta_heapAddr = word(heap);
  p.ta_heapSize = heap_size;
  ta_heapLimit = p.ta_heapAddr + heap_size;
  p.ta_uuid = ta_uuid;
  p.ta_multiSession = ta_multiSession;
  p.ta_version = ta_version;
  p.ta_description = ta_description;
  p.ta_customProperties = nullptr;
  p.TA_CUSTOM_PROPERTIES_NUM = TA_CUSTOM_PROPERTIES_NUM;
  p.ta_filesNoPersist = ta_filesNoPersist;
  p.TA_MAX_STORAGE_FILES = TA_MAX_STORAGE_FILES;
  p.ta_cryptoSelfTest = ta_cryptoSelfTest;
  p.TA_APP_NAME = TA_APP_NAME;
  p.ta_minExecTimeout = ta_minExecTimeout;
  p.ta_minWaitTimeout = ta_minWaitTimeout;
}

}  // namespace

extern "C" int32_t CElfFile_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op == Object_OP_retain || op == Object_OP_release) return 0;
  if (op != 0 || counts != ObjectCounts_pack(0, 0, 2, 1)) return LBX_OBJ_INVALID;
  Object env = args[0].o;
  Object_retain(env);
  tessera_start_record rec;
  fill_start_record(&rec, env);
  ObjectList_init(&g_registered);
  uint32_t r = tessera_init(&rec);
  if (r != 0) {
    LBX_LOG("Failure in tessera_init():  %u", r);
    return LBX_OBJ_START_FAILED;
  }
  const int32_t reg = ObjectList_append(&g_registered, kMemorySpaceUid, args[1].o);
  if (reg != Object_OK) {
    LBX_LOG("Failed to register CTAMemorySpace_UID:  %u", static_cast<uint32_t>(reg));
    ObjectList_clear(&g_registered);
    return LBX_OBJ_START_FAILED;
  }
  if ((r = GPAppLib_init()) != 0) {
    LBX_LOG("Failure in GPAppLib_init():  %u", r);
    ObjectList_clear(&g_registered);
    return LBX_OBJ_START_FAILED;
  }
  GPAppLib_appInit();
  LBX_LOG("lbxapp init done");
  g_initialised = true;
  LBX_LOG("LOCKBOX Init ");
  args[2].o = Object{CTAApp_invoke, 0};
  return 0;
}
