// The GP entry layer: the table of sessions that normal-world clients hold,
// the three requests they send (open, invoke, close), and the local session
// object that carries every GP operation to the application's own entry
// points through its GP entry object.
#include <cstring>

#include "gp_internal.h"
#include "koru_stor.h"

namespace {

// The values double as positions: GPAppLib_handleRequest subtracts GP_CMD_OPEN_SESSION and indexes
// k_handlers and k_request_min with the rest, so an invoke, 7, becomes index 2. They must stay
// consecutive and in the order of both tables.
enum gp_request_command : uint32_t {
  GP_CMD_OPEN_SESSION = 5,
  GP_CMD_CLOSE_SESSION = 6,
  GP_CMD_INVOKE_COMMAND = 7,
};

enum gp_app_op : uint32_t { GP_APP_OPEN = 0, GP_APP_CREATE = 1, GP_APP_DESTROY = 2 };
// These numbers serve on two objects: the session object behind GPSession_invoke and the
// application's own session object, to which it forwards.
enum gp_session_op : uint32_t { GP_SESSION_CLOSE = 0, GP_SESSION_INVOKE = 1 };

// The state also goes into the response's origin word when start-up failed, and the values equal
// the GP origins for the TEE, 3, and the trusted application, 4. A create call that failed is thus
// laid to the TEE, and one that ran and returned an error to the application.
enum class gp_app_state : uint32_t { create_failed = 3, created = 4 };

constexpr uint32_t kResponseMin = 16;
// Four client parameters follow a fixed head: 92 is 28 + 64, and kInvokeMin's 76 is 12 + 64. The
// heads' lengths appear again as kParamsAt in the handlers, so a changed layout touches both
// places.
constexpr uint32_t kOpenMin = 92;
constexpr uint32_t kCloseMin = 4;
constexpr uint32_t kInvokeMin = 76;
// The low six bits of a session id are the slot, the rest is id_base: with a base of 0x12345640
// the id 0x12345645 names slot 5.
constexpr uint32_t kSlotMask = 0x3F;
// TEE_LOGIN_TRUSTED_APP lies far above this limit, so a caller cannot claim that login by number;
// it is reached through a credentials object.
constexpr uint32_t kMaxLogin = 6;
constexpr uint32_t kReservedLogin = 3;
// Input buffers, output buffers, input objects, output objects: 5 + 5 + 4 + 0 makes the fourteen
// arguments that GPAppLib_invokeCommand fills.
constexpr ObjectCounts kSessionInvokeCounts = ObjectCounts_pack(5, 5, 4, 0);
constexpr uint32_t kSessionInvokeIn = 20;
constexpr uint32_t kSessionInvokeOut = 24;

// The request and response as they sit in the application's memory.
struct gp_response {
  uint32_t reserved;
  uint32_t session_id;
  uint32_t result;
  uint32_t origin;
};
static_assert(sizeof(gp_response) == kResponseMin);

// Built after the size and address checks of GPAppLib_handleRequest. The handlers read fixed
// offsets from req on the strength of those checks and do not test the length again.
struct gp_request_view {
  uint8_t *req;
  uint32_t req_size;
  gp_response *rsp;
};

// Copies the bytes, because a request has no promised alignment and a load through a cast pointer
// could fault. The caller answers for off + 4 lying inside the request.
uint32_t gp_word(const uint8_t *p, uint32_t off) {
  uint32_t w;
  std::memcpy(&w, p + off, sizeof w);
  return w;
}

// Leaves reserved and session_id untouched, so GPAppLib_openSession can store the new id first and
// answer afterwards.
void gp_answer(gp_response *rsp, uint32_t result, uint32_t origin) {
  rsp->result = result;
  rsp->origin = origin;
}

// Local sessions share one invoke function, so for them it is the context that tells two objects
// apart.
bool gp_same(Object a, Object b) { return a.invoke == b.invoke && a.context == b.context; }

gp_session *gp_session_of(uint32_t context) { return reinterpret_cast<gp_session *>(static_cast<uintptr_t>(context)); }

// Output sizes go back to the caller's words; a success never reports more
// than the buffer held, an error may report the size it needs.
void gp_store_sizes(GPParams *p, const ObjectArg *outs, TEE_Result result) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (!gp_is_output(gp_param_type(p->paramTypes, i)) || p->out[i].produced == nullptr) continue;
    uint32_t n = outs[i].b.size;
    // With a 64-byte buffer and 100 bytes reported, a success stores 64, while a short-buffer
    // error stores 100 and so tells the caller what to allocate.
    if (result == TEE_SUCCESS && n > p->out[i].size) n = p->out[i].size;
    *p->out[i].produced = n;
  }
}

// One GP operation on the application: the open step goes to the GP entry
// object, an invoke step to the session's own application object.
TEE_Result GPSession_runOperation(gp_session *s, gp_operation *op, uint32_t *origin) {
  bool open_step = op->kind == gp_operation_kind::open_step;
  gp_applib *st = gp_state();
  GPParams *p = op->params;
  // The application writes its result and origin here; they count only when the object call itself
  // returned Object_OK.
  uint32_t status[2] = {TEE_SUCCESS, TEE_ORIGIN_TEE};
  // Thirteen is what the open step needs: two heads, four inputs, the status, four outputs, one
  // object in and one out. An invoke step uses ten.
  ObjectArg a[13];
  uint32_t n = 0;
  uint32_t head_open[2] = {0, p->paramTypes};
  uint32_t head_invoke[3] = {op->command, p->paramTypes, op->cancel_id};
  if (open_step) {
    a[n++] = tessera_buf(head_open, sizeof head_open);
    a[n++] = tessera_buf(nullptr, 0);
  } else {
    a[n++] = tessera_buf(head_invoke, sizeof head_invoke);
  }
  for (uint32_t i = 0; i < 4; ++i) a[n++] = tessera_buf(p->in[i].ptr, p->in[i].size);
  a[n++] = tessera_buf(status, sizeof status);
  // The outputs start at 7 for an open and at 6 for an invoke; gp_store_sizes reads the returned
  // sizes from there.
  uint32_t first_out = n;
  for (uint32_t i = 0; i < 4; ++i) a[n++] = tessera_buf(p->out[i].ptr, p->out[i].size);
  // While the application runs, gp_running_operation finds the operation through current. The
  // previous session is put back after the call, so a nested open or invoke on another session
  // leaves the outer one in place.
  gp_session *previous = st->current;
  st->current = s;
  s->operation = op;
  int32_t r;
  if (open_step) {
    a[n++].o = Object{nullptr, 0};
    a[n].o = Object{nullptr, 0};
    r = Object_invoke(tessera_record()->app, GP_APP_OPEN, a, ObjectCounts_pack(6, 5, 1, 1));
    // a[n] is the output object at index 12, as n was not advanced past it. It is kept even when
    // the status reports a refusal, so that gp_session_drop can release it; unopened then stays 1
    // and no close is sent.
    if (r == Object_OK) s->app_session = a[n].o;
  } else {
    r = Object_invoke(s->app_session, GP_SESSION_INVOKE, a, ObjectCounts_pack(5, 5, 0, 0));
  }
  s->operation = nullptr;
  st->current = previous;
  // Without a completed call the status words mean nothing, so they are replaced by a generic
  // error from the TEE and the caller's size words stay unwritten.
  if (r != Object_OK) {
    koru_log(KORU_LOG_FAILURE, "[%s] Error calling applib: %d", "GPSession_runOperation", static_cast<int>(r));
    *origin = TEE_ORIGIN_TEE;
    return TEE_ERROR_GENERIC;
  }
  gp_store_sizes(p, &a[first_out], status[0]);
  // From here on invokes reach the application and a close is owed to it.
  if (open_step && status[0] == TEE_SUCCESS) s->unopened = 0;
  *origin = status[1];
  return status[0];
}

// The unopened flag turns a second close into Object_ERROR_NO_ITEM, so the application hears of it
// once. The reference to app_session is kept until gp_session_drop.
int32_t gp_session_close(gp_session *s) {
  if (s->unopened) return Object_ERROR_NO_ITEM;
  gp_applib *st = gp_state();
  gp_session *previous = st->current;
  st->current = s;
  Object_invoke(s->app_session, GP_SESSION_CLOSE, nullptr, 0);
  st->current = previous;
  s->unopened = 1;
  return Object_OK;
}

// Gives up one reference, and with the last one ends the session. A session nobody closed is
// closed first, while app_session is still held; the lower open_sessions count then lets an
// application limited to one session accept the next one.
void gp_session_drop(gp_session *s) {
  if (--s->refs > 0) return;
  if (!s->unopened) gp_session_close(s);
  if (s->app_session.invoke) Object_release(s->app_session);
  gp_state()->open_sessions -= 1;
  koru_free(s);
}

// The four parameters of an invoke as the parameter layer takes them: the
// input buffers (args 1-4), the output buffers with their sizes (6-9), the
// memory objects (10-13) and the result words of the first output buffer.
struct gp_invoke_slots {
  GPParams_inSlot in[4];
  GPParams_outSlot out[4];
  Object mem[4];
  uint32_t *words[4];
};

// The opener and the session's invoke share this argument layout. Indexes 0 and 5 are heads, so
// parameter 2 is input 3, output 8 and object 12.
void gp_invoke_slots_of(ObjectArg *args, uint32_t *out0, gp_invoke_slots *s) {
  for (uint32_t i = 0; i < 4; ++i) {
    s->in[i] = {args[1 + i].b.ptr, args[1 + i].b.size};
    // The third member points at the size inside the argument itself, so the size the application
    // produced travels back to whoever called the object.
    s->out[i] = {args[6 + i].b.ptr, args[6 + i].b.size, &args[6 + i].b.size};
    s->mem[i] = args[10 + i].o;
    s->words[i] = &out0[i];
  }
}

// Operation 1 of the session object: {command, cancellation id, time-out,
// paramTypes, memory-object mask}, the four parameter buffers both ways and
// the four memory objects; {four result words, result, origin} come back.
int32_t gp_session_invoke_command(gp_session *s, ObjectArg *args, ObjectCounts counts) {
  // The shape is settled before args is indexed: with other counts args[5] might not be an output
  // buffer, and a shorter one would be overrun by the six result words.
  if (counts != kSessionInvokeCounts || args[0].b.size != kSessionInvokeIn || args[5].b.size != kSessionInvokeOut)
    return Object_ERROR_INVALID;
  uint32_t head[5];
  std::memcpy(head, args[0].b.ptr, sizeof head);
  auto *out0 = static_cast<uint32_t *>(args[5].b.ptr);
  gp_invoke_slots slots;
  gp_invoke_slots_of(args, out0, &slots);
  // This is the answer for a closed session. Once the session is known to be open the default
  // becomes bad parameters, which remains when GPParams_prepareParams returns null.
  TEE_Result result = TEE_ERROR_BAD_STATE;
  uint32_t origin = TEE_ORIGIN_TEE;
  GPParams *p = nullptr;
  // A closed session has no application object left to carry the command.
  if (!s->unopened) {
    p = GPParams_prepareParams(head[3], slots.in, slots.out, slots.mem, head[4], slots.words);
    result = TEE_ERROR_BAD_PARAMETERS;
  }
  if (p != nullptr) {
    gp_operation op = gp_operation_make(gp_operation_kind::invoke_step, head[0], head[1], head[2], p);
    result = GPSession_runOperation(s, &op, &origin);
    GPParams_copyResults(p, result);
    GPParams_free(p);
  }
  // Failures of the GP operation travel in these words while the object call still returns
  // Object_OK, so a caller has to check both.
  out0[4] = result;
  out0[5] = origin;
  return Object_OK;
}

// Entry point behind the session object. Retain and release move the count here, and the release
// that brings it to zero frees s, so nothing may touch s after gp_session_drop.
int32_t GPSession_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  gp_session *s = gp_session_of(context);
  switch (op & Object_OP_METHOD_MASK) {
  case GP_SESSION_CLOSE: return gp_session_close(s);
  case GP_SESSION_INVOKE: return gp_session_invoke_command(s, args, counts);
  case Object_OP_retain: s->refs += 1; return Object_OK;
  case Object_OP_release: gp_session_drop(s); return Object_OK;
  default: return Object_ERROR_INVALID;
  }
}

// The slot a normal-world session id names, when the id is one of ours.
bool gp_lookup(const gp_request_view &v, uint32_t id, uint32_t *slot) {
  gp_applib *st = gp_state();
  // id_base is drawn at random in GPAppLib_init, so an id from another instance fails here unless
  // the bases coincide. Both refusals fill in the response themselves, and a handler that gets
  // false just returns.
  if ((id & ~kSlotMask) != st->id_base) {
    koru_log(KORU_LOG_FAILURE, "[%s] sessionId not matching TA unique ID: 0x%08X - 0x%08X", "GPAppLib_lookupSession",
             static_cast<unsigned>(id), static_cast<unsigned>(st->id_base));
    gp_answer(v.rsp, TEE_ERROR_KORUCOM_SESSION_ID, TEE_ORIGIN_TEE);
    return false;
  }
  *slot = id & kSlotMask;
  // Six slot bits name 64 slots, the table has 63: slot 63 is no session.
  if (*slot >= st->capacity || st->slots[*slot].invoke == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Failed to recover sessionId 0x%08X", "GPAppLib_lookupSession",
             static_cast<unsigned>(id));
    gp_answer(v.rsp, TEE_ERROR_KORUCOM_SESSION_ID, TEE_ORIGIN_TEE);
    return false;
  }
  return true;
}

// Places an opened session in the table; false when the table is full.
bool gp_place(Object session, uint32_t *slot) {
  gp_applib *st = gp_state();
  // An object already in the table shares its slot: the count goes up and no second reference is
  // taken. The whole table is compared before a free slot is looked for, as an empty slot may lie
  // in front of the match.
  for (uint32_t i = 0; i < st->capacity; ++i) {
    if (gp_same(st->slots[i], session)) {
      st->slot_counts[i] += 1;
      *slot = i;
      return true;
    }
  }
  for (uint32_t i = 0; i < st->capacity; ++i) {
    if (st->slots[i].invoke != nullptr) continue;
    // The table takes a reference of its own, so the caller still releases the one it holds.
    Object_retain(session);
    st->slots[i] = session;
    st->slot_counts[i] = 1;
    st->used += 1;
    *slot = i;
    return true;
  }
  return false;
}

// The entry is emptied before the release, because that release can be the last one and run the
// application's close code, which must not find a dying object in the table. The slot has to be
// occupied, or used would drop without cause.
void gp_clear_slot(uint32_t slot) {
  gp_applib *st = gp_state();
  Object o = st->slots[slot];
  st->slots[slot] = Object{nullptr, 0};
  st->slot_counts[slot] = 0;
  st->used -= 1;
  Object_release(o);
}

// The client parameters of a request, registered, converted and given back.
struct gp_client_params {
  // raw is a private copy in the client's layout, conv the form handed to the parameter layer. The
  // caller sets types before gp_client_params_take.
  GPUtils_clientParam raw[4];
  GPUtils_internalParam conv[4];
  uint32_t types;
  bool converted;
};

// The parameters are copied from the request once, so registration and conversion see the same
// words even if the client changes its memory in between. After a failure the caller still has to
// call gp_client_params_give_back.
TEE_Result gp_client_params_take(gp_client_params *c, const uint8_t *at) {
  std::memcpy(c->raw, at, sizeof c->raw);
  std::memset(c->conv, 0, sizeof c->conv);
  c->converted = false;
  TEE_Result r = GPUtils_registerAndPrepareSharedBufferForTA(c->types, c->raw);
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_FAILURE, "[%s] GPUtils_registerAndPrepareSharedBufferForTA(): 0x%08X", "GPAppLib",
             static_cast<unsigned>(r));
    return r;
  }
  r = GPUtils_convert_internal_params(c->types, c->raw, c->conv);
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_FAILURE, "[%s] GPUtils_convert_internal_params(): 0x%08X", "GPAppLib", static_cast<unsigned>(r));
    return r;
  }
  c->converted = true;
  return TEE_SUCCESS;
}

void gp_client_params_give_back(gp_client_params *c, uint8_t *at) {
  GPUtils_releaseSharedBufferForTA(c->types, c->raw);
  // After a failed take there are no results, and the parameters in the request stay as the client
  // sent them.
  if (!c->converted) return;
  GPUtils_copyBackClientParams(c->types, c->conv, c->raw);
  std::memcpy(at, c->raw, sizeof c->raw);
}

void GPAppLib_openSession(const gp_request_view &v) {
  constexpr uint32_t kParamsAt = 28;
  gp_client_params c{};
  // Read once and used from here on, so that registering, converting and giving back agree on the
  // layout.
  c.types = gp_word(v.req, 24);
  uint32_t origin = TEE_ORIGIN_TEE;
  TEE_Result r = gp_client_params_take(&c, v.req + kParamsAt);
  GPParams *p = nullptr;
  if (r == TEE_SUCCESS) {
    p = GPParams_newFromCA(c.types, c.conv);
    if (p == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
  }
  if (p != nullptr) {
    gp_open_args a{gp_word(v.req, 16), c.types, 0, kGpNoTimeout, Object{nullptr, 0}, p};
    Object session{nullptr, 0};
    r = GPTesseralib_openSession(&a, &session, &origin);
    uint32_t slot = 0;
    if (r != TEE_SUCCESS) {
      koru_log(KORU_LOG_FAILURE, "[%s] GPTesseralib_openSession() failed: %d", "GPAppLib_openSession",
               static_cast<int>(r));
    } else if (!gp_place(session, &slot)) {
      // The application has already accepted this session, so with a full table it is told to
      // close it. The release below then frees the session without a second close.
      Object_invoke(session, GP_SESSION_CLOSE, nullptr, 0);
      r = TEE_ERROR_OUT_OF_MEMORY;
      origin = TEE_ORIGIN_TEE;
    } else {
      v.rsp->session_id = gp_state()->id_base | slot;
    }
    if (session.invoke) Object_release(session);
  }
  gp_client_params_give_back(&c, v.req + kParamsAt);
  GPParams_free(p);
  gp_answer(v.rsp, r, origin);
}

void GPAppLib_closeSession(const gp_request_view &v) {
  uint32_t slot;
  if (!gp_lookup(v, gp_word(v.req, 0), &slot)) return;
  Object session = gp_state()->slots[slot];
  // An extra reference keeps the object alive through the close call, even if that call leads to
  // the slot being cleared.
  Object_retain(session);
  Object_invoke(session, GP_SESSION_CLOSE, nullptr, 0);
  Object_release(session);
  gp_clear_slot(slot);
  // A success whatever the close call returned: a GP client's close has no result to look at.
  gp_answer(v.rsp, TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP);
}

void GPAppLib_invokeCommand(const gp_request_view &v) {
  constexpr uint32_t kParamsAt = 12;
  uint32_t slot;
  if (!gp_lookup(v, gp_word(v.req, 0), &slot)) return;
  Object session = gp_state()->slots[slot];
  Object_retain(session);
  gp_client_params c{};
  c.types = gp_word(v.req, 8);
  TEE_Result r = gp_client_params_take(&c, v.req + kParamsAt);
  uint32_t origin = TEE_ORIGIN_TEE;
  if (r == TEE_SUCCESS) {
    // The mask, the last word, is 0 and the four objects are null, since a client's memory arrives
    // here as plain addresses.
    uint32_t head[5] = {gp_word(v.req, 4), 0, kGpNoTimeout, c.types, 0};
    // Starts as not ready, so an invoke that leaves the words unfilled is not taken for a success.
    uint32_t tail[6] = {0, 0, 0, 0, TEE_ERROR_KORUCOM_NOT_READY, TEE_ORIGIN_TEE};
    ObjectArg a[14];
    a[0] = tessera_buf(head, sizeof head);
    a[5] = tessera_buf(tail, sizeof tail);
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t t = gp_param_type(c.types, i);
      // A value parameter is passed as the address of its own converted pair, 8 bytes, so what the
      // application writes lands directly in conv; a memory reference passes the address held in
      // first.
      void *ptr = gp_is_memref(t) ? reinterpret_cast<void *>(static_cast<uintptr_t>(c.conv[i].first)) : &c.conv[i];
      uint32_t size = gp_is_memref(t) ? c.conv[i].second : (gp_is_value(t) ? 8u : 0u);
      // A memory reference keeps its input slot whatever its direction: the
      // output then names the same bytes and nothing is copied between them.
      bool in_used = gp_is_memref(t) || gp_is_input(t);
      a[1 + i] = tessera_buf(in_used ? ptr : nullptr, in_used ? size : 0);
      a[6 + i] = tessera_buf(gp_is_output(t) ? ptr : nullptr, gp_is_output(t) ? size : 0);
      a[10 + i].o = Object{nullptr, 0};
    }
    int32_t ir = Object_invoke(session, GP_SESSION_INVOKE, a, kSessionInvokeCounts);
    if (ir != Object_OK) {
      koru_log(KORU_LOG_FAILURE, "[%s] IGPSession_invokeCommand failed: %d", "GPAppLib_invokeCommand",
               static_cast<int>(ir));
      r = TEE_ERROR_KORUCOM_NOT_READY;
    } else {
      r = tail[4];
      origin = tail[5];
      // Value outputs are already in conv. A memory reference still needs its new size, and
      // gp_client_params_give_back then carries both to the client.
      for (uint32_t i = 0; i < 4; ++i)
        if (gp_is_memref(gp_param_type(c.types, i)) && gp_is_output(gp_param_type(c.types, i)))
          c.conv[i].second = a[6 + i].b.size;
    }
  }
  gp_client_params_give_back(&c, v.req + kParamsAt);
  Object_release(session);
  gp_answer(v.rsp, r, origin);
}

using gp_request_handler = void (*)(const gp_request_view &);
constexpr gp_request_handler k_handlers[3] = {
    GPAppLib_openSession,
    GPAppLib_closeSession,
    GPAppLib_invokeCommand,
};
constexpr uint32_t k_request_min[3] = {kOpenMin, kCloseMin, kInvokeMin};

void gp_free_state(gp_applib *s) {
  if (s == nullptr) return;
  koru_free(s->slots);
  koru_free(s->slot_counts);
  koru_free(s);
}

}  // namespace

ObjectInvoke gp_session_object_invoke() { return GPSession_invoke; }

// Null outside an open or invoke step as well as before the state exists. The operation lives on
// the stack of the running call, so the pointer must not be kept beyond it.
gp_operation *gp_running_operation() {
  gp_applib *st = gp_state();
  return (st == nullptr || st->current == nullptr) ? nullptr : st->current->operation;
}

// Shared by the client path and CGPSessionOpener_invoke. On success the session's single reference
// passes to the caller in *session; on failure *session stays null and the session is dropped
// again. The library state must exist.
uint32_t GPTesseralib_openSession(const gp_open_args *in, Object *session, uint32_t *origin) {
  const char *fn = "GPTesseralib_openSession";
  gp_applib *st = gp_state();
  const ta_properties *props = tessera_record()->props;
  *session = Object{nullptr, 0};
  *origin = TEE_ORIGIN_TEE;
  // open_sessions includes a session whose open step is still running, so a nested open is refused
  // too. Without properties no limit applies.
  if (props != nullptr && props->ta_multiSession == 0 && st->open_sessions != 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] multiSession not supported and one session already in progress", fn);
    return TEE_ERROR_BUSY;
  }
  if (in->login > kMaxLogin || in->login == kReservedLogin) {
    koru_log(KORU_LOG_FAILURE, "[%s] Invalid connectionMethod: 0x%08X", fn, static_cast<unsigned>(in->login));
    return TEE_ERROR_GENERIC;
  }
  auto *s = static_cast<gp_session *>(koru_malloc(sizeof(gp_session)));
  if (s == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Out of memory: %u B", "GPSession_ctor", static_cast<unsigned>(sizeof(gp_session)));
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  s->login = in->login;
  // Credentials replace the claimed login. The object is asked for a 16-byte identity; if the call
  // fails or the size differs, the session goes on with the login the caller gave.
  if (in->credentials.invoke) {
    uint8_t which = 0;
    uint8_t identity[16] = {};
    ObjectArg a[2] = {tessera_buf(&which, 1), tessera_buf(identity, sizeof identity)};
    if (Object_invoke(in->credentials, 1, a, ObjectCounts_pack(1, 1, 0, 0)) == Object_OK &&
        a[1].b.size == sizeof identity) {
      s->login = TEE_LOGIN_TRUSTED_APP;
      std::memcpy(s->identity, identity, sizeof identity);
    }
  }
  // Set before the operation runs, because gp_session_drop relies on these three when the open
  // fails: refs reaches 0, no close is sent and the count returns to its old value.
  s->refs = 1;
  s->unopened = 1;
  st->open_sessions += 1;
  gp_operation op = gp_operation_make(gp_operation_kind::open_step, 0, in->cancel_id, in->cancel_timeout, in->params);
  TEE_Result r = GPSession_runOperation(s, &op, origin);
  if (r == TEE_SUCCESS) {
    *session = Object{GPSession_invoke, tessera_ptr_word(s)};
  } else {
    gp_session_drop(s);
  }
  return r;
}

// The context is ignored and nothing is counted: the opener has no state of its own, so retain and
// release simply succeed.
extern "C" int32_t CGPSessionOpener_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  uint32_t method = op & Object_OP_METHOD_MASK;
  if (method == Object_OP_retain || method == Object_OP_release) return Object_OK;
  // The session invoke's layout extended by the credentials object at index 14 and the new session
  // at index 15.
  if (method != 0 || counts != ObjectCounts_pack(5, 5, 5, 1) || args[0].b.size != 24 || args[5].b.size != 24 ||
      gp_state() == nullptr)
    return Object_ERROR_INVALID;
  uint32_t head[6];
  std::memcpy(head, args[0].b.ptr, sizeof head);
  auto *out0 = static_cast<uint32_t *>(args[5].b.ptr);
  gp_invoke_slots slots;
  gp_invoke_slots_of(args, out0, &slots);
  Object session{nullptr, 0};
  uint32_t origin = TEE_ORIGIN_TEE;
  TEE_Result r = TEE_ERROR_BAD_PARAMETERS;
  GPParams *p = GPParams_prepareParams(head[4], slots.in, slots.out, slots.mem, head[5], slots.words);
  if (p != nullptr) {
    gp_open_args a{head[2], head[4], head[0], head[1], args[14].o, p};
    r = GPTesseralib_openSession(&a, &session, &origin);
    GPParams_copyResults(p, r);
    GPParams_free(p);
  }
  out0[4] = r;
  out0[5] = origin;
  // Null after a failure; otherwise the session's reference moves to the caller.
  args[15].o = session;
  return Object_OK;
}

extern "C" {

// The GP trusted storage's context, made and freed with the library's state.
uint32_t gpCommon_Init(void);
void gp_storage_shutdown(void);

// Builds the state in stages, with r carrying the first failure past the later ones. The thread
// record receives the state at the end, complete or null.
uint32_t GPAppLib_init(void) {
  tessera_thread_record *t = tessera_record();
  auto *s = static_cast<gp_applib *>(koru_malloc(sizeof(gp_applib)));
  if (s == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  uint32_t r = TEE_SUCCESS;
  uint32_t base = 0;
  if (koru_prng_getdata(&base, sizeof base) < sizeof base) r = TEE_ERROR_GENERIC;
  // Clears the six slot bits, so that gp_lookup can split id_base | slot again.
  s->id_base = base & ~kSlotMask;
  if (r == TEE_SUCCESS) {
    s->slots = static_cast<Object *>(koru_malloc(kGpSlots * sizeof(Object)));
    s->slot_counts = static_cast<uint32_t *>(koru_malloc(kGpSlots * sizeof(uint32_t)));
    if (s->slots == nullptr || s->slot_counts == nullptr) r = TEE_ERROR_GENERIC;
  }
  if (r == TEE_SUCCESS) r = gpCommon_Init();
  s->capacity = kGpSlots;
  if (r == TEE_SUCCESS) r = gp_props_start();
  if (r == TEE_SUCCESS) r = gp_time_start();
  if (r == TEE_SUCCESS && stor_client_context_init() != 0) r = TEE_ERROR_OUT_OF_MEMORY;
  // One clean-up serves a failure at whichever stage, so these stops also run for parts that were
  // not started and have to cope with that.
  if (r != TEE_SUCCESS) {
    stor_client_context_free();
    gp_time_stop();
    gp_props_stop();
    gp_storage_shutdown();
    gp_free_state(s);
    s = nullptr;
  }
  t->gp_applib = s;
  return r;
}

void GPAppLib_appInit(void) {
  tessera_thread_record *t = tessera_record();
  uint32_t created = TEE_ERROR_GENERIC;
  ObjectArg a[1] = {tessera_buf(&created, sizeof created)};
  // created counts only if the call itself succeeded. GPAppLib_handleRequest refuses requests
  // unless app_result is TEE_SUCCESS.
  if (t->app.invoke != nullptr && Object_invoke(t->app, GP_APP_CREATE, a, ObjectCounts_pack(0, 1, 0, 0)) == Object_OK) {
    t->app_result = created;
    t->app_state = static_cast<uint32_t>(gp_app_state::created);
  } else {
    t->app_result = TEE_ERROR_GENERIC;
    t->app_state = static_cast<uint32_t>(gp_app_state::create_failed);
  }
}

void GPAppLib_appShutdown(void) {
  tessera_thread_record *t = tessera_record();
  gp_applib *s = gp_state();
  if (t->app_result != TEE_SUCCESS || s == nullptr) return;
  // Sessions go first, while the application and the state still exist: gp_clear_slot may drop the
  // last reference, and gp_session_drop then needs both app_session and gp_state().
  for (uint32_t i = 0; i < s->capacity; ++i) {
    if (s->slots[i].invoke == nullptr) continue;
    Object_invoke(s->slots[i], GP_SESSION_CLOSE, nullptr, 0);
    gp_clear_slot(i);
  }
  if (t->app.invoke) Object_invoke(t->app, GP_APP_DESTROY, nullptr, 0);
  gp_props_stop();
  stor_client_context_free();
  gp_time_stop();
  if (t->app.invoke) Object_release(t->app);
  t->app = Object{nullptr, 0};
  gp_storage_shutdown();
  gp_free_state(s);
  t->gp_applib = nullptr;
}

// Returns an error for a request refused here, but TEE_SUCCESS once a handler ran; the handler's
// own outcome is in the response.
uint32_t GPAppLib_handleRequest(uint32_t, uint32_t command, uint64_t request, uint64_t request_size,
                                uint64_t response, uint64_t response_size) {
  const char *fn = "GPAppLib_handleRequest";
  tessera_thread_record *t = tessera_record();
  // An address beyond 32 bits cannot name this application's memory.
  if (response_size < kResponseMin || response == 0 || (response >> 32) != 0) {
    koru_log(KORU_LOG_FAILURE, "%s:%d %s retvalue=[0x%x]", fn, 61, "TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE ",
             static_cast<unsigned>(TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE));
    return TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE;
  }
  auto *rsp = reinterpret_cast<gp_response *>(static_cast<uintptr_t>(response));
  gp_answer(rsp, TEE_ERROR_KORUCOM_NOT_READY, TEE_ORIGIN_TEE);
  if (t->app_result != TEE_SUCCESS || gp_state() == nullptr) {
    uint32_t r = t->app_result != TEE_SUCCESS ? t->app_result : TEE_ERROR_BAD_STATE;
    gp_answer(rsp, r, t->app_state);
    koru_log(KORU_LOG_FAILURE, "%s:%d %s retvalue=[0x%x]", fn, 69, "Msg being sent to app after app_init_error=",
             static_cast<unsigned>(r));
    return r;
  }
  if (command < GP_CMD_OPEN_SESSION || command > GP_CMD_INVOKE_COMMAND) {
    koru_log(KORU_LOG_FAILURE, "[%s] Unsupported command: %x", fn, static_cast<unsigned>(command));
    gp_answer(rsp, TEE_ERROR_KORUCOM_UNSUPPORTED_COMMAND, TEE_ORIGIN_TEE);
    return TEE_ERROR_KORUCOM_UNSUPPORTED_COMMAND;
  }
  uint32_t index = command - GP_CMD_OPEN_SESSION;
  // An open request of 91 bytes is refused and one of 92 passes; the handlers' fixed offsets
  // depend on this.
  if (request_size < k_request_min[index] || request == 0 || (request >> 32) != 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] Incorrect size: reqSize=%llu sizeNeeded=%zu", fn,
             static_cast<unsigned long long>(request_size), static_cast<size_t>(k_request_min[index]));
    gp_answer(rsp, TEE_ERROR_KORUCOM_REQUEST_SIZE, TEE_ORIGIN_TEE);
    return TEE_ERROR_KORUCOM_REQUEST_SIZE;
  }
  gp_request_view v{reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(request)), static_cast<uint32_t>(request_size),
                    rsp};
  k_handlers[index](v);
  return TEE_SUCCESS;
}

}  // extern "C"
