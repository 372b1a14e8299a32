// The GP layer's records shared by its own files: the session table, the
// session record and the operation that a session runs.
#pragma once

#include <cstdint>

#include "tee_internal_api.h"
#include "tessera_internal.h"

struct gp_session;

enum class gp_operation_kind : uint32_t { open_step = 0, invoke_step = 1 };

// One running GP operation and its cancellation state; it lives for the
// call, on the stack of the layer that runs it.
struct gp_operation {
  gp_operation_kind kind;
  uint32_t cancel_id;  // 0: no cancellation id
  uint8_t cancelled;
  uint8_t masked;
  uint32_t command;
  uint32_t cancel_timeout;  // ms, 0xFFFFFFFF: none
  uint64_t start_ms;
  uint32_t paramTypes;
  GPParams *params;
};

constexpr uint32_t kGpNoTimeout = 0xFFFFFFFFu;

static inline gp_operation gp_operation_make(gp_operation_kind kind, uint32_t command, uint32_t cancel_id,
                                             uint32_t cancel_timeout, GPParams *params) {
  return gp_operation{kind,          cancel_id,          0, 1, command, cancel_timeout, koru_get_uptime(),
                      params ? params->paramTypes : 0, params};
}

// The operation the current session runs, or null.
gp_operation *gp_running_operation();
extern "C" bool GPOperation_isCancelled(gp_operation *op, uint32_t ask);

// The invoke function of the library's local session objects.
ObjectInvoke gp_session_object_invoke();

struct gp_session {
  int32_t refs;
  uint32_t login;
  uint8_t identity[16];
  Object app_session;
  gp_operation *operation;
  uint8_t unopened;
};
static_assert(sizeof(gp_session) == 40);

constexpr uint32_t kGpSlots = 63;

struct gp_applib {
  gp_session *current;
  uint32_t open_sessions;
  uint32_t id_base;
  Object *slots;
  uint32_t *slot_counts;
  uint32_t capacity;
  uint32_t used;
};
static_assert(sizeof(gp_applib) == 28);
static_assert(sizeof(GPParams) == 264);

static inline gp_applib *gp_state() { return static_cast<gp_applib *>(tessera_record()->gp_applib); }

static inline uint32_t gp_param_type(uint32_t types, uint32_t i) { return (types >> (i * 4)) & 0xFu; }
static inline bool gp_is_memref(uint32_t t) { return t >= 5 && t <= 7; }
static inline bool gp_is_value(uint32_t t) { return t >= 1 && t <= 3; }
static inline bool gp_is_input(uint32_t t) { return t == 1 || t == 3 || t == 5 || t == 7; }
static inline bool gp_is_output(uint32_t t) { return t == 2 || t == 3 || t == 6 || t == 7; }

// The failure trace every GP function leaves with its own name and line.
#define GP_LOG_RESULT(fn, r) \
  koru_log(KORU_LOG_FAILURE, "%s:%d %s retvalue=[0x%x]", __FILE__, __LINE__, fn, static_cast<unsigned>(r))

// Opens a session on this application (shared with sessions of other
// applications): the local session object, or the error and its origin.
struct gp_open_args {
  uint32_t login;
  uint32_t paramTypes;
  uint32_t cancel_id;
  uint32_t cancel_timeout;
  Object credentials;
  GPParams *params;
};
uint32_t GPTesseralib_openSession(const gp_open_args *in, Object *session, uint32_t *origin);

// GP time's state, started and freed with the entry layer.
uint32_t gp_time_start();
void gp_time_stop();

// The property state (the version texts and bytes), started and freed with
// the entry layer.
uint32_t gp_props_start();
void gp_props_stop();
