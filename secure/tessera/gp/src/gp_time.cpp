// GP time: the normal world's clock as it is, a system time built on it that
// never goes backwards, and TEE_Wait through the kernel's IWait service or
// the normal world's wait listener, honouring cancellation.
#include <cstring>

#include "gp_internal.h"

namespace {

constexpr uint32_t kIWaitService = 1;
constexpr uint32_t kNotCancellable = 0xFFFFFFFFu;
constexpr uint32_t kMonotonicTries = 1000;
constexpr uint32_t kNotMonotonic = 0x80000009u;

// The persistent-time object's name and handle wait for the GP persistent
// objects; the clock's part of the state is kept here.
struct gp_time_state {
  const char *persistent_name;
  void *persistent_handle;
  uint64_t persisted_system_ms;
  uint64_t persisted_app_ms;
  uint64_t last_ms;
  uint64_t last_uptime_ms;
};

gp_time_state *gp_time() { return static_cast<gp_time_state *>(tessera_record()->gp_time); }

// One wait: IWait when the kernel handed it over, else the listener.
// Returns false when neither could be asked; *cancelled tells the outcome.
TEE_Result gp_wait_once(uint32_t timeout, uint32_t cancel_id, bool cancellable, bool *cancelled, bool *used_iwait) {
  *cancelled = false;
  Object w = ObjectList_find(&tessera_record()->services, kIWaitService);
  *used_iwait = w.invoke != nullptr;
  if (*used_iwait) {
    uint32_t in[3] = {timeout, cancel_id, cancellable ? 1u : 0u};
    uint32_t events = 0;
    ObjectArg a[2] = {tessera_buf(in, sizeof in), tessera_buf(&events, sizeof events)};
    int32_t r = Object_invoke(w, 0, a, ObjectCounts_pack(1, 1, 0, 0));
    Object_release(w);
    if (r != Object_OK) return static_cast<TEE_Result>(r);
    koru_log(KORU_LOG_TRACE, "[%s] IWait service events: 0x%08X", "TEE_Wait", static_cast<unsigned>(events));
    *cancelled = (events & 1u) != 0;
    return TEE_SUCCESS;
  }
  TEE_Result r = GPTime_legacyWait(timeout, cancellable ? cancel_id : kNotCancellable);
  if (r == TEE_ERROR_CANCEL) {
    *cancelled = true;
    return TEE_SUCCESS;
  }
  return r;
}

uint64_t gp_elapsed(uint64_t since) { return koru_get_uptime() - since; }

// A wait that came back early must not pass for the time asked.
void GPTIME_enforceTimeout(uint64_t began, uint32_t timeout) {
  uint64_t waited = gp_elapsed(began);
  if (waited >= timeout) return;
  koru_log(KORU_LOG_FAILURE, "[%s] Timeout not elapsed: %llu vs %llu", "TEE_Wait", static_cast<unsigned long long>(waited),
           static_cast<unsigned long long>(timeout));
  TEE_Panic(TEE_ERROR_GENERIC);
}

}  // namespace

uint32_t gp_time_start() {
  auto *t = static_cast<gp_time_state *>(TEE_Malloc(sizeof(gp_time_state), 0));
  if (t == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  t->persistent_name = "gp_app_lib-Persistent-Time";
  tessera_record()->gp_time = t;
  return TEE_SUCCESS;
}

void gp_time_stop() {
  TEE_Free(tessera_record()->gp_time);
  tessera_record()->gp_time = nullptr;
}

extern "C" {

void TEE_GetREETime(TEE_Time *time) {
  uint32_t utc[2] = {0, 0};
  int32_t r = time_getutcsec(utc);
  if (r != 0) {
    koru_log(KORU_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", "TEE_GetREETime", __LINE__, "Error obtaining time from REE.",
             static_cast<unsigned>(r));
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  time->seconds = utc[0];
  time->millis = utc[1] / 1000000u;
  gp_time_state *t = gp_time();
  if (t == nullptr) return;
  uint64_t now = static_cast<uint64_t>(time->seconds) * 1000u + time->millis;
  uint64_t uptime = koru_get_uptime();
  if (now > t->last_ms) {
    t->last_ms = now;
  } else {
    uint64_t advanced = t->last_ms + (uptime - t->last_uptime_ms);
    t->last_ms = advanced < t->last_ms ? now : advanced;
  }
  t->last_uptime_ms = uptime;
}

void TEE_GetSystemTime(TEE_Time *time) {
  gp_time_state *t = gp_time();
  uint64_t before = t ? t->last_ms : 0;
  TEE_Time ree;
  bool increased = false;
  for (uint32_t i = 0; t != nullptr && !increased && i < kMonotonicTries; ++i) {
    TEE_GetREETime(&ree);
    increased = t->last_ms > before;
  }
  if (!increased) {
    koru_log(KORU_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", "TEE_GetSystemTime", __LINE__, "Time from HLOS non monotonic",
             static_cast<unsigned>(kNotMonotonic));
    TEE_Panic(kNotMonotonic);
  }
  time->seconds = static_cast<uint32_t>(t->last_ms / 1000u);
  time->millis = static_cast<uint32_t>(t->last_ms % 1000u);
}

TEE_Result TEE_Wait(uint32_t timeout) {
  const char *fn = "TEE_Wait";
  uint64_t began = koru_get_uptime();
  gp_operation *op = gp_running_operation();
  bool cancelled = false, iwait = false;
  if (op == nullptr) {
    TEE_Result r = gp_wait_once(timeout, 0, false, &cancelled, &iwait);
    if (r != TEE_SUCCESS) {
      koru_log(KORU_LOG_FAILURE, iwait ? "[%s] Error in IWait_wait: %d" : "[%s] Error in gpLegacyWait: %d", fn,
               static_cast<int>(r));
      TEE_Panic(TEE_ERROR_GENERIC);
    }
    GPTIME_enforceTimeout(began, timeout);
    return TEE_SUCCESS;
  }
  if (GPOperation_isCancelled(op, 0)) {
    koru_log(KORU_LOG_FAILURE, "[%s] Cancellation flag set", fn);
    return TEE_ERROR_CANCEL;
  }
  uint32_t wait = timeout;
  if (op->cancel_timeout != kGpNoTimeout) {
    uint64_t since = gp_elapsed(op->start_ms);
    if (since >= op->cancel_timeout && !op->masked) {
      op->cancelled = 1;
      return TEE_ERROR_CANCEL;
    }
    uint64_t left = since >= op->cancel_timeout ? 0 : op->cancel_timeout - since;
    if (left < wait) wait = static_cast<uint32_t>(left);
  }
  TEE_Result r = gp_wait_once(wait, op->cancel_id, !op->masked, &cancelled, &iwait);
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_FAILURE, iwait ? "[%s] Failed to contact IWait service: %d" : "[%s] gpLegacyWait failed: %d", fn,
             static_cast<int>(r));
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  if (cancelled) op->cancelled = 1;
  if (op->cancelled) return TEE_ERROR_CANCEL;
  if (op->cancel_timeout != kGpNoTimeout && gp_elapsed(op->start_ms) >= op->cancel_timeout) {
    if (op->masked) return TEE_SUCCESS;
    op->cancelled = 1;
    return TEE_ERROR_CANCEL;
  }
  return TEE_SUCCESS;
}

}  // extern "C"
