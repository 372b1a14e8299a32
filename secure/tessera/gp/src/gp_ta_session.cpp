// Sessions with other trusted applications, opened through the kernel's
// session opener, the library's own session for an object client, and the
// cancellation state of the running operation with the two ways the library
// learns of a cancellation: the kernel's IWait service and the normal world's
// wait-and-cancel listener.
#include <cstring>

#include "gp_internal.h"

namespace {

constexpr uint32_t kWaitListener = 0x1100;
constexpr uint32_t kIWaitService = 1;
constexpr uint32_t kLegacyZeroWait = 100;
constexpr uint32_t kNotCancellable = 0xFFFFFFFFu;
constexpr int32_t kOpenerTargetDead = -90;
constexpr int32_t kOpenerBusy = -99;
constexpr uint32_t kSessionHandleSize = 12;

struct TEE_TASession_record {
  Object session;
  uint32_t reserved;
};
static_assert(sizeof(TEE_TASession_record) == kSessionHandleSize);

// Programming errors of the caller end the application.
void gp_check_types(const char *fn, uint32_t types) {
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(types, i);
    if (t == 4 || t >= 8) {
      koru_log(KORU_LOG_FAILURE, "[%s] Bad paramTypes: %p", fn, reinterpret_cast<void *>(static_cast<uintptr_t>(types)));
      TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    }
  }
}

uint32_t gp_own_cancel_id() {
  gp_operation *op = gp_running_operation();
  return op ? op->cancel_id : 0;
}

void gp_params_from_caller(uint32_t types, const TEE_Param *params, GPUtils_internalParam conv[4]) {
  std::memset(conv, 0, 4 * sizeof conv[0]);
  for (uint32_t i = 0; params != nullptr && i < 4; ++i) {
    uint32_t t = gp_param_type(types, i);
    if (gp_is_memref(t)) conv[i] = {tessera_ptr_word(params[i].memref.buffer), params[i].memref.size};
    if (gp_is_value(t)) conv[i] = {params[i].value.a, params[i].value.b};
  }
}

void gp_params_to_caller(uint32_t types, const GPUtils_internalParam conv[4], TEE_Param *params) {
  for (uint32_t i = 0; params != nullptr && i < 4; ++i) {
    uint32_t t = gp_param_type(types, i);
    if (!gp_is_output(t)) continue;
    if (gp_is_memref(t)) params[i].memref.size = conv[i].second;
    if (gp_is_value(t)) params[i].value = {conv[i].first, conv[i].second};
  }
}

// The parameter buffers of one call, both ways, and where sizes come back.
uint32_t gp_param_args(const GPParams *p, ObjectArg *ins, ObjectArg *outs) {
  for (uint32_t i = 0; i < 4; ++i) {
    ins[i] = tessera_buf(p->in[i].ptr, p->in[i].size);
    outs[i] = tessera_buf(p->out[i].ptr, p->out[i].size);
  }
  return 4;
}

void gp_param_sizes_back(GPParams *p, const ObjectArg *outs) {
  for (uint32_t i = 0; i < 4; ++i)
    if (p->out[i].produced != nullptr && gp_is_memref(gp_param_type(p->paramTypes, i)))
      *p->out[i].produced = outs[i].b.size;
}

// The IWait service, when the kernel handed one over: events of one poll.
bool gp_iwait(uint32_t timeout, uint32_t cancel_id, bool cancellable, uint32_t *events, int32_t *err) {
  Object w = ObjectList_find(&tessera_record()->services, kIWaitService);
  if (w.invoke == nullptr) return false;
  uint32_t in[3] = {timeout, cancel_id, cancellable ? 1u : 0u};
  *events = 0;
  ObjectArg a[2] = {tessera_buf(in, sizeof in), tessera_buf(events, sizeof *events)};
  *err = Object_invoke(w, 0, a, ObjectCounts_pack(1, 1, 0, 0));
  Object_release(w);
  return true;
}

TEE_Result gp_session_call(Object session, uint32_t command, uint32_t timeout, uint32_t types, TEE_Param *params,
                           uint32_t *origin) {
  GPUtils_internalParam conv[4];
  gp_params_from_caller(types, params, conv);
  GPParams *p = GPParams_newFromCA(types, conv);
  if (p == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t head[5] = {command, gp_own_cancel_id(), timeout, types, 0};
  uint32_t tail[6] = {0, 0, 0, 0, TEE_ERROR_TARGET_DEAD, TEE_ORIGIN_TEE};
  ObjectArg a[14];
  a[0] = tessera_buf(head, sizeof head);
  a[5] = tessera_buf(tail, sizeof tail);
  gp_param_args(p, &a[1], &a[6]);
  for (uint32_t i = 0; i < 4; ++i) a[10 + i].o = Object{nullptr, 0};
  TEE_Result r = TEE_ERROR_TARGET_DEAD;
  int32_t ir = Object_invoke(session, 1, a, ObjectCounts_pack(5, 5, 4, 0));
  if (ir != Object_OK) {
    koru_log(KORU_LOG_FAILURE, "[%s] IGPSession_invokeCommand failed: %d", "TEE_InvokeTACommand", static_cast<int>(ir));
  } else {
    gp_param_sizes_back(p, &a[6]);
    gp_params_to_caller(types, conv, params);
    r = tail[4];
    *origin = tail[5];
  }
  GPParams_free(p);
  return r;
}

// The session object handed to an object client: the glue's 0x55 calls.
int32_t CApp_session_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  uint32_t method = op & Object_OP_METHOD_MASK;
  if (method != 1) return Object_invoke(Object{gp_session_object_invoke(), context}, op, args, counts);
  if (counts != ObjectCounts_pack(5, 5, 0, 0) || args[0].b.size != 12 || args[5].b.size != 8)
    return Object_ERROR_INVALID;
  uint32_t head[3];
  std::memcpy(head, args[0].b.ptr, sizeof head);
  uint32_t in_head[5] = {head[0], head[2], kGpNoTimeout, head[1], 0};
  uint32_t tail[6] = {0, 0, 0, 0, TEE_ERROR_TARGET_DEAD, TEE_ORIGIN_TEE};
  ObjectArg a[14];
  a[0] = tessera_buf(in_head, sizeof in_head);
  a[5] = tessera_buf(tail, sizeof tail);
  for (uint32_t i = 0; i < 4; ++i) {
    a[1 + i] = args[1 + i];
    a[6 + i] = args[6 + i];
    a[10 + i].o = Object{nullptr, 0};
  }
  int32_t r = Object_invoke(Object{gp_session_object_invoke(), context}, 1, a, ObjectCounts_pack(5, 5, 4, 0));
  if (r != Object_OK) return r;
  for (uint32_t i = 0; i < 4; ++i) args[6 + i].b.size = a[6 + i].b.size;
  std::memcpy(args[5].b.ptr, &tail[4], 8);
  return Object_OK;
}

}  // namespace

extern "C" {

bool GPOperation_isCancelled(gp_operation *op, uint32_t ask) {
  const char *fn = "GPOperation_isCancelled";
  if (op->cancel_timeout != kGpNoTimeout && koru_get_uptime() - op->start_ms >= op->cancel_timeout) {
    koru_log(KORU_LOG_TRACE, "[%s] cancellationRequestTimeout elapsed", fn);
    op->cancelled = 1;
    return true;
  }
  if (ask == 1 && op->cancel_id != 0) {
    uint32_t events = 0;
    int32_t err = 0;
    bool asked = gp_iwait(0, op->cancel_id, true, &events, &err);
    if (asked && err != Object_OK) koru_log(KORU_LOG_FAILURE, "[%s] Failed to contact IWait service: %d", fn, err);
    if (asked && err == Object_OK) {
      if (events & 1u) op->cancelled = 1;
    } else if (GPTime_legacyWait(0, op->cancel_id) == TEE_ERROR_CANCEL) {
      op->cancelled = 1;
    }
  }
  return op->cancelled != 0;
}

int TEE_GetCancellationFlag(void) {
  gp_operation *op = gp_running_operation();
  if (op == nullptr || op->masked) return 0;
  return GPOperation_isCancelled(op, 1) ? 1 : 0;
}

int TEE_MaskCancellation(void) {
  gp_operation *op = gp_running_operation();
  if (op == nullptr) return 1;
  int before = op->masked;
  op->masked = 1;
  return before;
}

int TEE_UnmaskCancellation(void) {
  gp_operation *op = gp_running_operation();
  if (op == nullptr) return 1;
  int before = op->masked;
  op->masked = 0;
  return before;
}

TEE_Result GPTime_legacyWait(uint32_t timeout, uint32_t cancel_id) {
  const char *fn = "GPTime_legacyWait";
  bool cancellable = cancel_id != kNotCancellable;
  if (!cancellable && timeout == kGpNoTimeout) {
    koru_log(KORU_LOG_FAILURE, "[%s] Cancellation is masked when trying to wait forever", fn);
    return TEE_ERROR_GENERIC;
  }
#pragma pack(push, 1)
  struct {
    uint32_t cancel_id;
    uint32_t timeout;
    uint8_t not_cancellable;
  } req{cancel_id, (timeout == 0 && cancellable) ? kLegacyZeroWait : timeout, static_cast<uint8_t>(!cancellable)};
#pragma pack(pop)
  static_assert(sizeof req == 9);
  uint32_t rsp[2] = {0, 0};
  if (koru_request_service(kWaitListener, &req, sizeof req, rsp, sizeof rsp) != 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] koru_request_service() failed", fn);
    return TEE_ERROR_GENERIC;
  }
  if (rsp[0] != cancel_id) {
    koru_log(KORU_LOG_FAILURE, "[%s] GPREQCANCEL_SERVICE returned incorrect sessionID, 0x%08X vs 0x%08X", fn,
             static_cast<unsigned>(rsp[0]), static_cast<unsigned>(cancel_id));
    return TEE_ERROR_GENERIC;
  }
  return rsp[1] == TEE_ERROR_CANCEL ? TEE_ERROR_CANCEL : TEE_SUCCESS;
}

TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout, uint32_t paramTypes,
                             TEE_Param params[4], TEE_TASessionHandle *session, uint32_t *returnOrigin) {
  const char *fn = "TEE_OpenTASession";
  uint32_t ignored_origin;
  uint32_t *origin = returnOrigin ? returnOrigin : &ignored_origin;
  *origin = TEE_ORIGIN_TEE;
  if (destination == nullptr || session == nullptr || (paramTypes >> 16) != 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] Bad Params: %p %p %p", fn, static_cast<const void *>(destination),
             static_cast<void *>(session), reinterpret_cast<void *>(static_cast<uintptr_t>(paramTypes)));
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  gp_check_types(fn, paramTypes);
  *session = nullptr;
  Object opener{nullptr, 0};
  if (!koru_open_singleton(&opener, KORU_SVC_GP_OPENER)) return TEE_ERROR_ACCESS_DENIED;
  TEE_Result r = TEE_ERROR_OUT_OF_MEMORY;
  auto *h = static_cast<TEE_TASession_record *>(koru_malloc(kSessionHandleSize));
  GPUtils_internalParam conv[4];
  gp_params_from_caller(paramTypes, params, conv);
  GPParams *p = h ? GPParams_newFromCA(paramTypes, conv) : nullptr;
  if (h == nullptr) koru_log(KORU_LOG_FAILURE, "[%s] Out of memory: %u bytes", fn, kSessionHandleSize);
  if (p != nullptr) {
    uint32_t head[4] = {gp_own_cancel_id(), cancellationRequestTimeout, paramTypes, 0};
    uint32_t tail[6] = {0, 0, 0, 0, TEE_ERROR_TARGET_DEAD, TEE_ORIGIN_TEE};
    ObjectArg a[16];
    a[0] = tessera_buf(head, sizeof head);
    a[1] = tessera_buf(destination, sizeof *destination);
    a[6] = tessera_buf(tail, sizeof tail);
    gp_param_args(p, &a[2], &a[7]);
    for (uint32_t i = 0; i < 4; ++i) a[11 + i].o = Object{nullptr, 0};
    a[15].o = Object{nullptr, 0};
    int32_t ir = Object_invoke(opener, 1, a, ObjectCounts_pack(6, 5, 4, 1));
    if (ir != Object_OK) {
      koru_log(KORU_LOG_FAILURE, "[%s] IGPInternal_openSession failed: %d", fn, static_cast<int>(ir));
      if (ir != kOpenerTargetDead && ir != kOpenerBusy) TEE_Panic(TEE_ERROR_GENERIC);
      r = ir == kOpenerBusy ? TEE_ERROR_BUSY : TEE_ERROR_TARGET_DEAD;
    } else {
      gp_param_sizes_back(p, &a[7]);
      gp_params_to_caller(paramTypes, conv, params);
      h->session = a[15].o;
      r = tail[4];
      *origin = tail[5];
    }
  }
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_FAILURE, "[%s] Failed to open a session with TA: 0x%08X", fn, static_cast<unsigned>(r));
    if (h != nullptr && h->session.invoke) Object_release(h->session);
    koru_free(h);
  } else {
    *session = reinterpret_cast<TEE_TASessionHandle>(h);
  }
  GPParams_free(p);
  Object_release(opener);
  return r;
}

TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout, uint32_t commandID,
                               uint32_t paramTypes, TEE_Param params[4], uint32_t *returnOrigin) {
  const char *fn = "TEE_InvokeTACommand";
  uint32_t ignored_origin;
  uint32_t *origin = returnOrigin ? returnOrigin : &ignored_origin;
  *origin = TEE_ORIGIN_TEE;
  if (session == nullptr || (paramTypes >> 16) != 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] Bad Params: %p %p", fn, static_cast<void *>(session),
             reinterpret_cast<void *>(static_cast<uintptr_t>(paramTypes)));
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  gp_check_types(fn, paramTypes);
  auto *h = reinterpret_cast<TEE_TASession_record *>(session);
  return gp_session_call(h->session, commandID, cancellationRequestTimeout, paramTypes, params, origin);
}

void TEE_CloseTASession(TEE_TASessionHandle session) {
  if (session == nullptr) return;
  auto *h = reinterpret_cast<TEE_TASession_record *>(session);
  Object_invoke(h->session, 0, nullptr, 0);
  Object_release(h->session);
  koru_free(h);
}

uint32_t CApp_openSession(uint32_t cancellationRequestTimeout, uint32_t paramTypes, const ObjectBuf in[4],
                          ObjectBuf out[4], uint32_t *result, uint32_t *origin, Object *session) {
  GPParams_inSlot ins[4];
  GPParams_outSlot outs[4];
  for (uint32_t i = 0; i < 4; ++i) {
    ins[i] = {in[i].ptr, in[i].size};
    outs[i] = {out[i].ptr, out[i].size, &out[i].size};
  }
  *session = Object{nullptr, 0};
  *origin = TEE_ORIGIN_TEE;
  *result = TEE_ERROR_BAD_PARAMETERS;
  GPParams *p = GPParams_prepareParams(paramTypes, ins, outs, nullptr, 0, nullptr);
  if (p == nullptr) return 0;
  gp_open_args a{TEE_LOGIN_PUBLIC, paramTypes, 0, cancellationRequestTimeout, Object{nullptr, 0}, p};
  Object s{nullptr, 0};
  *result = GPTesseralib_openSession(&a, &s, origin);
  if (*result == TEE_SUCCESS) *session = Object{CApp_session_invoke, s.context};
  GPParams_free(p);
  return 0;
}

}  // extern "C"
