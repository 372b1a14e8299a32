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
constexpr uint32_t kNanosPerSecond = 1000000000u;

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
  gp_time_state *t = gp_time();
  if (t && t->persistent_handle) TEE_CloseObject(static_cast<TEE_ObjectHandle>(t->persistent_handle));
  TEE_Free(tessera_record()->gp_time);
  tessera_record()->gp_time = nullptr;
}

extern "C" {

void TEE_GetREETime(TEE_Time *time) {
  uint32_t utc[2] = {0, 0};
  int32_t r = time_getutcsec(utc);
  // Nanoseconds of a second or more are no time: taken, they would give a
  // millisecond field past 999 and move the system time ahead for good.
  if (r == 0 && utc[1] >= kNanosPerSecond) r = static_cast<int32_t>(TEE_ERROR_BAD_FORMAT);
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

namespace {

constexpr uint32_t kPersistentTimeSize = 24;
constexpr uint32_t kTimeFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE;

// The persistent-time object, opened once and kept in the state.
TEE_Result persistent_time_object(gp_time_state *t, bool create, TEE_ObjectHandle *h) {
  if (t->persistent_handle) {
    *h = static_cast<TEE_ObjectHandle>(t->persistent_handle);
    return TEE_SUCCESS;
  }
  const uint32_t len = static_cast<uint32_t>(std::strlen(t->persistent_name));
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, t->persistent_name, len, kTimeFlags, h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND && create) {
    r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, t->persistent_name, len, kTimeFlags, nullptr, nullptr, 0, h);
    if (r != TEE_SUCCESS)
      koru_log(KORU_LOG_ERROR, "[%s] Failed to create TA Persistent time object: 0x%08X", "TEE_SetTAPersistentTime",
               static_cast<unsigned>(r));
  } else if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_ERROR, "[%s] Error opening Persistent Time File: 0x%08X",
             create ? "TEE_SetTAPersistentTime" : "TEE_GetTAPersistentTime", static_cast<unsigned>(r));
  }
  if (r == TEE_SUCCESS) t->persistent_handle = *h;
  return r;
}

// A handle the store found corrupt was freed by it.
void forget_handle(gp_time_state *t, TEE_Result r) {
  if (r == TEE_ERROR_CORRUPT_OBJECT) t->persistent_handle = nullptr;
}

uint64_t ms_of(const TEE_Time &time) { return static_cast<uint64_t>(time.seconds) * 1000u + time.millis; }

}  // namespace

TEE_Result TEE_SetTAPersistentTime(const TEE_Time *time) {
  const char *fn = "TEE_SetTAPersistentTime";
  gp_time_state *t = gp_time();
  if (time == nullptr || t == nullptr) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  TEE_Time now{};
  TEE_GetSystemTime(&now);
  uint8_t rec[kPersistentTimeSize] = {};
  const uint64_t app = ms_of(*time), sys = ms_of(now);
  rec[0] = 1;
  std::memcpy(rec + 8, &sys, 8);
  std::memcpy(rec + 16, &app, 8);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = persistent_time_object(t, true, &h);
  if (r == TEE_SUCCESS) {
    r = TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET);
    if (r != TEE_SUCCESS)
      koru_log(KORU_LOG_ERROR, "[%s] Error seeking Persistent Time File: 0x%08X", fn, static_cast<unsigned>(r));
  }
  if (r == TEE_SUCCESS) {
    // The record goes from the application's own memory, as a caller's would.
    auto *buf = static_cast<uint8_t *>(TEE_Malloc(kPersistentTimeSize, 0));
    if (buf == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
    if (buf) {
      std::memcpy(buf, rec, sizeof rec);
      r = TEE_WriteObjectData(h, buf, kPersistentTimeSize);
      TEE_Free(buf);
    }
    if (r != TEE_SUCCESS) {
      koru_log(KORU_LOG_ERROR, "[%s] TEE_WriteObjectData() failed: 0x%08X", fn, static_cast<unsigned>(r));
      forget_handle(t, r);
    }
  }
  if (r == TEE_SUCCESS) {
    t->persisted_system_ms = sys;
    t->persisted_app_ms = app;
    return TEE_SUCCESS;
  }
  if (r == TEE_ERROR_OUT_OF_MEMORY || r == TEE_ERROR_STORAGE_NO_SPACE) return r;
  koru_log(KORU_LOG_ERROR, "[%s] Failed to write TA Persistent Time: 0x%08X", fn, static_cast<unsigned>(r));
  return TEE_ERROR_GENERIC;
}

TEE_Result TEE_GetTAPersistentTime(TEE_Time *time) {
  const char *fn = "TEE_GetTAPersistentTime";
  gp_time_state *t = gp_time();
  if (time == nullptr || t == nullptr) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = persistent_time_object(t, false, &h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) {
    koru_log(KORU_LOG_ERROR, "[%s] TA Persistent Time not set", fn);
    return TEE_ERROR_TIME_NOT_SET;
  }
  if (r != TEE_SUCCESS) return r;
  r = TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET);
  auto *buf = static_cast<uint8_t *>(TEE_Malloc(kPersistentTimeSize, 0));
  if (buf == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t n = 0;
  if (r == TEE_SUCCESS) r = TEE_ReadObjectData(h, buf, kPersistentTimeSize, &n);
  uint8_t rec[kPersistentTimeSize] = {};
  std::memcpy(rec, buf, sizeof rec);
  TEE_Free(buf);
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_ERROR, "[%s] TEE_ReadObjectData() failed: 0x%08X", fn, static_cast<unsigned>(r));
    forget_handle(t, r);
    return r;
  }
  if (n == 0 || rec[0] == 0) {
    koru_log(KORU_LOG_ERROR, "[%s] TA Persistent Time not set", fn);
    return TEE_ERROR_TIME_NOT_SET;
  }
  if (n < kPersistentTimeSize) return TEE_ERROR_CORRUPT_OBJECT;
  uint64_t sys = 0, app = 0;
  std::memcpy(&sys, rec + 8, 8);
  std::memcpy(&app, rec + 16, 8);
  TEE_Time now{};
  TEE_GetSystemTime(&now);
  if (ms_of(now) < sys) {
    koru_log(KORU_LOG_ERROR, "[%s] Time not increased since last TA persisted time", fn);
    return TEE_ERROR_GENERIC;
  }
  const uint64_t ms = app + (ms_of(now) - sys);
  const uint64_t seconds = ms / 1000u;
  time->seconds = static_cast<uint32_t>(seconds);
  time->millis = static_cast<uint32_t>(ms % 1000u);
  if (seconds > 0xFFFFFFFFull) {
    koru_log(KORU_LOG_ERROR, "[%s] Time Overflow has occurred (seconds): 0x%08X", fn,
             static_cast<unsigned>(time->seconds));
    return TEE_ERROR_OVERFLOW;
  }
  return TEE_SUCCESS;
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
