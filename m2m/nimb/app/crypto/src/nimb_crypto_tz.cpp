// The crypto library's one path to the secure world: opening the crypto
// trusted application, sending a command and fetching its log, the result
// mapping every family shares, and the storage's extended command blocks.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <atomic>

#include "nimb_crypto_internal.h"
#include "nimb_trace.h"
#include "tx_api.h"
#include "vemo_invoke.h"

namespace {

constexpr uint32_t kCmdGetAlgo = 69, kCmdLog = 71, kCmdExtended = 72;
// Taken from the struct, so trace_log can read the raw response bytes with memcpy and still follow
// the declared layout.
constexpr uint32_t kLogText = offsetof(tz_log_rsp, log), kLogTextLen = sizeof(tz_log_rsp::log),
                   kLogLenAt = offsetof(tz_log_rsp, log_len);
// The log buffer is allocated by the constant but read at the struct's offsets; if the two sizes
// differed, those reads could leave the buffer.
static_assert(sizeof(tz_log_rsp) == NIMB_CRYPTO_TZ_LOG_RSP, "the log response is 2064 bytes");

// The one shared state of the library, used under lib_guard. The opener yields the application
// object, and an all-zero state means not started.
struct crypto_lib_state {
  // Nonzero while a start is running or done; init_crypto_lib then returns at once.
  uint32_t crypto_lib_init = 0;
  void *app_handle = nullptr;
  Object opener{nullptr, nullptr};
  Object app{nullptr, nullptr};
  // Points into trace_log's stack buffer, so it is valid only while that loop runs and is cleared
  // after it.
  const char *log_cursor = nullptr;
} g_lib;

bool app_open() { return g_lib.app.invoke != nullptr || g_lib.app.context != nullptr; }

// Callers on several tasks share the library's start and each command with
// its log fetch: one holds them at a time (a task may take it again). Made
// at first use by the one task that wins the flag; the others wait for it.
TX_MUTEX g_lib_mutex;
std::atomic<int> g_lib_mutex_state{0};  // 0 none, 1 being made, 2 ready, 3 failed

// Must be called from a task, since a loser of the race sleeps one tick at a time until the state
// leaves 1. Returns null when the mutex could not be created, and state 3 is not retried.
TX_MUTEX *lib_mutex() {
  int expected = 0;
  if (g_lib_mutex_state.compare_exchange_strong(expected, 1)) {
    // Priority inheritance lifts a low-priority holder while a more urgent task waits, which
    // matters because the mutex is held across whole calls into the secure world.
    const bool made = tx_mutex_create(&g_lib_mutex, const_cast<CHAR *>("nimb_crypto"), TX_INHERIT) == TX_SUCCESS;
    g_lib_mutex_state = made ? 2 : 3;
  }
  while (g_lib_mutex_state == 1) tx_thread_sleep(1);
  return g_lib_mutex_state == 2 ? &g_lib_mutex : nullptr;
}

// Takes the mutex for a scope, so every early return gives it back. send_cmd_to_tz holds it while
// calling init_crypto_lib, which takes it again; ThreadX counts nested gets and needs one put for
// each. Copying is deleted because a copy would add a put without a get.
struct lib_guard {
  TX_MUTEX *m;
  lib_guard() : m(lib_mutex()) {
    if (m) tx_mutex_get(m, TX_WAIT_FOREVER);
  }
  ~lib_guard() {
    if (m) tx_mutex_put(m);
  }
  lib_guard(const lib_guard &) = delete;
  lib_guard &operator=(const lib_guard &) = delete;
};

// Makes one call to the application with two input buffers, the selector and the request, and one
// output buffer. The order of the array must match the counts given to ObjectCounts_pack, inputs
// first. The caller holds lib_guard.
int32_t invoke_cmd(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len, uint32_t *got) {
  uint32_t selector = 1;
  ObjectArg a[3];
  a[0].b = {&selector, sizeof selector};
  a[1].b = {const_cast<void *>(req), req_len};
  a[2].b = {rsp, rsp_len};
  int32_t rc = Object_invoke(g_lib.app, 0, a, ObjectCounts_pack(2, 1, 0, 0));
  *got = a[2].b.size;
  return rc;
}

// The log text's non-empty pieces between line feeds, each traced with the
// running offset.
void trace_log(const uint8_t *rsp) {
  uint32_t log_len;
  memcpy(&log_len, rsp + kLogLenAt, 4);
  crypto_trace(CRYPTO_TRACE_DETAIL, " Function: {%s} LOG OUTPUT resp->log_len=%d\n", "send_cmd_to_tz", (int)log_len);
  if (log_len == 0) return;
  // A private copy with one extra byte: strtok_r writes into the text, and the added zero ends it
  // even when the log fills its field. The reported log_len is only printed and tested for zero,
  // never used as a size.
  char text[kLogTextLen + 1];
  memcpy(text, rsp + kLogText, kLogTextLen);
  text[kLogTextLen] = 0;
  uint32_t offset = 0, pieces = 0;
  for (char *save = nullptr, *t = strtok_r(text, "\n", &save); t; t = strtok_r(nullptr, "\n", &save)) {
    g_lib.log_cursor = t;
    // One is added for the line feed. Empty lines are skipped by strtok_r and not counted, so
    // "ab", an empty line and "cd" give offsets 3 and 6.
    offset += static_cast<uint32_t>(strlen(t)) + 1;
    pieces++;
    crypto_trace(CRYPTO_TRACE_DETAIL, " TZ_LOG: [%d] [%d] %s\n", (int)log_len, (int)offset, t);
  }
  g_lib.log_cursor = nullptr;
  // Reached when a length was reported but the text is empty or holds only line feeds.
  if (pieces == 0) crypto_trace(CRYPTO_TRACE_DETAIL, " TZ_LOG: Error in string LOG: token NULL \n");
}

}  // namespace

// Text beyond 319 characters is cut by vsnprintf, which still ends the line with a zero.
void crypto_trace(uint32_t level, const char *fmt, ...) {
  char line[320];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  nimb_trace_log_text("nimb_crypto", 0, 0, level, line);
}

// Returns 0 so that callers can log and fail in one expression; crypto_null_arg does the same with
// -1, which keeps caller errors apart from failed operations.
int32_t crypto_no_memory(const char *name) {
  crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: Memory allocation error\n", name);
  return 0;
}

int32_t crypto_null_arg(const char *name) {
  crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: NULL argument parameter\n", name);
  return -1;
}

// The size is given in words because AES and DES contexts differ in length. The memory starts
// zeroed, and the deinit calls free it.
nimb_crypto_ctx *crypto_ctx_new(uint32_t words) {
  return static_cast<nimb_crypto_ctx *>(nimb_os_calloc(1, words * 4u));
}

// For calls that did not complete; crypto_trace_tza_fail is for commands that were answered with a
// failure.
extern "C" void crypto_trace_tza_call_fail(int code, const char *function) {
  crypto_trace(CRYPTO_TRACE_FAIL, "Function: {%s} TZA call: [ FAIL ] - Error : [%d] \n", function, code);
}

extern "C" void crypto_trace_tza_fail(int32_t cmd_result, int32_t nimb_result, const char *function) {
  crypto_trace(CRYPTO_TRACE_FAIL, "Function: {%s} Result: [ FAIL ] - Error TZA: [%d] NIMB [%d] \n", function,
               (int)cmd_result, (int)nimb_result);
}

extern "C" void crypto_trace_result(int result, const char *name) {
  if (result == 1) crypto_trace(CRYPTO_TRACE_DETAIL, "%s Result:[ SUCCESS ]", name);
  else crypto_trace(CRYPTO_TRACE_DETAIL, "%s Result:[ FAIL ]", name);
}

// Starts the application, gets an opener and opens the crypto service, in that order. Returns 0 at
// once when already started. A failed step returns its error and clears the flag, so the next call
// tries again.
extern "C" int init_crypto_lib(void) {
  lib_guard hold;
  crypto_trace(CRYPTO_TRACE_EDGE, " Function : {%s} Start  crypto_lib_init=%d", "init_crypto_lib",
               (int)g_lib.crypto_lib_init);
  if (g_lib.crypto_lib_init) return 0;
  // Raised before the steps, so every failure path has to lower it; otherwise later calls would
  // return 0 with no application open.
  g_lib.crypto_lib_init = 1;
  int rc = zubo_KORUCom_start_app(&g_lib.app_handle, NIMB_CRYPTO_APP_PATH, NIMB_CRYPTO_APP_NAME, 0);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function : init_crypto_lib. Result [ FAIL ] Error: zubo_KORUCom_start_app FAILED  with  err %d", rc);
    g_lib.crypto_lib_init = 0;
    return rc;
  }
  rc = zubo_VEMOInvoke_GetOpener(&g_lib.opener);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function : init_crypto_lib.  Result [ FAIL ] Error: zubo_VEMOInvoke_GetOpener  failed with err with %d",
                 rc);
    g_lib.crypto_lib_init = 0;
    return rc;
  }
  // Opened into a local first, so g_lib.app is set only by a complete start and app_open can rely
  // on it.
  Object app{nullptr, nullptr};
  rc = IOpener_open(g_lib.opener, NIMB_CRYPTO_SERVICE, &app);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function : init_crypto_lib.  Result [ FAIL ] Error: zubo_IOpener_open  failed with err with %d", rc);
    // The opener of a start that went no further is given back, so the
    // next try does not pile up references.
    Object_release(g_lib.opener);
    g_lib.opener = Object{nullptr, nullptr};
    g_lib.crypto_lib_init = 0;
    return rc;
  }
  g_lib.app = app;
  return 0;
}

// Sends one command, then fetches the trusted application's log for it. The guard covers both, so
// no other task's command can come between a command and its log. Returns 0 only when the command
// call succeeded with a full response and the log fetch reported no error.
extern "C" int send_cmd_to_tz(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len) {
  static const char kName[] = "send_cmd_to_tz";
  lib_guard hold;
  if (!app_open()) {
    // Starts the library on demand, so a caller that ignored a failed init gets another try here.
    int rc = init_crypto_lib();
    if (rc != 0) {
      crypto_trace(CRYPTO_TRACE_FAIL, " Function: {%s} -> Impossible to open TZA: err %d  \n", kName, rc);
      return rc;
    }
  }
  uint32_t got = 0;
  int32_t cmd_rc = invoke_cmd(req, req_len, rsp, rsp_len, &got);
  if (cmd_rc != 0) crypto_trace(CRYPTO_TRACE_FAIL, " Function: {%s} -> LOG. Result: [FAIL] = %d \n", kName, (int)cmd_rc);
  // A response cut short would leave fields the caller reads unwritten.
  else if (got < rsp_len) cmd_rc = NIMB_CRYPTO_ERR_SHORT_RSP;

  // The log is fetched after a failed command too, since that is when its text is most useful.
  crypto_trace(CRYPTO_TRACE_DETAIL, " Function: {%s} -> LOG.Start\n", kName);
  int32_t log_rc = 0;
  auto *log_req = static_cast<uint32_t *>(nimb_os_malloc(4));
  auto *log_rsp = static_cast<uint8_t *>(nimb_os_calloc(1, NIMB_CRYPTO_TZ_LOG_RSP));
  if (!log_req) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 " Function: {%s} -> LOG. Result: [FAIL]  Error: send_log_buf Memory allocation error \n", kName);
  } else if (!log_rsp) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 " Function: {%s} -> LOG. Result: [FAIL]  Error: rcv_log_buf Memory allocation error\n", kName);
  } else {
    *log_req = kCmdLog;
    uint32_t log_got = 0;
    log_rc = invoke_cmd(log_req, 4, log_rsp, NIMB_CRYPTO_TZ_LOG_RSP, &log_got);
    if (log_rc != 0) crypto_trace_tza_call_fail(log_rc, kName);
    else if (log_got < NIMB_CRYPTO_TZ_LOG_RSP) log_rc = NIMB_CRYPTO_ERR_SHORT_RSP;
    else trace_log(log_rsp);
  }
  nimb_os_free(log_req);
  nimb_os_free(log_rsp);
  // The command's error comes first. With a good command, a failed or short log fetch is what the
  // caller sees, while running out of memory for the log leaves log_rc at 0.
  return cmd_rc != 0 ? cmd_rc : log_rc;
}

// Sends a request and turns the answer into one number: 1 for success, 0 when the call or the
// command failed, otherwise the operation's own result. The response must be at least 12 bytes,
// since the words at 4 and 8 are read.
int32_t crypto_exchange(const char *name, const crypto_buf &req, const crypto_buf &rsp, crypto_result_width width) {
  int rc = send_cmd_to_tz(req.p, req.n, rsp.p, rsp.n);
  if (rc != 0) {
    crypto_trace_tza_call_fail(rc, name);
    return 0;
  }
  const int32_t cmd_result = static_cast<int32_t>(rsp.u32(4));
  const int32_t word = static_cast<int32_t>(rsp.u32(8));
  // By default only the low byte counts, read as signed: 0xFF becomes -1 and 0x101 becomes 1. With
  // whole_word the latter stays 257.
  const int32_t nimb = width == crypto_result_width::whole_word ? word : static_cast<int8_t>(word & 0xFF);
  if (cmd_result == 0 && nimb == 1) return 1;
  crypto_trace_tza_fail(cmd_result, nimb, name);
  // A nonzero command result gives 0 even if the result word says 1, so 1 is never returned for a
  // failed command.
  return cmd_result != 0 ? 0 : nimb;
}

// For commands that need only the context id and return no data, such as the two context frees.
int32_t crypto_simple(const char *name, uint32_t cmd, const nimb_crypto_ctx *ctx) {
  crypto_fn_trace t(name);
  crypto_buf req(sizeof(crypto_req_hdr)), rsp(sizeof(crypto_rsp_hdr));
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(name));
  crypto_wr(req.p).u32(cmd).u32(ctx->ctx_id);
  return t.end(crypto_exchange(name, req, rsp));
}

// Creates a context in the trusted application. The optional argument makes the request 8 bytes
// instead of 4, and the new id arrives in the fourth response word. ctx_id is written only on
// success.
int32_t crypto_init_cmd(const char *name, uint32_t cmd, nimb_crypto_ctx *ctx, const uint32_t *arg,
                        crypto_result_width width) {
  crypto_fn_trace t(name);
  crypto_buf req(arg ? 8 : 4), rsp(16);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(name));
  crypto_wr w(req.p);
  w.u32(cmd);
  if (arg) w.u32(*arg);
  int32_t r = crypto_exchange(name, req, rsp, width);
  if (r == 1) ctx->ctx_id = rsp.u32(12);
  return t.end(r);
}

extern "C" int deinit_crypto_lib(void) {
  lib_guard hold;
  crypto_trace(CRYPTO_TRACE_EDGE, "[nimb_crypto] Function: %s : Start", "deinit_crypto_lib");
  // Objects are released in the reverse of the order they were opened: the application first, then
  // the opener it came from.
  int32_t rc = Object_invoke(g_lib.app, Object_OP_release, nullptr, 0);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function : deinit_crypto_lib.  Result [ FAIL ] Error: IComTestApp_release  failed with err with %d",
                 (int)rc);
    return rc;
  }
  rc = Object_invoke(g_lib.opener, Object_OP_release, nullptr, 0);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function : deinit_crypto_lib.  Result [ FAIL ] Error: zubo_IOpener_release  failed with err with %d",
                 (int)rc);
    return rc;
  }
  g_lib.app = Object{nullptr, nullptr};
  g_lib.opener = Object{nullptr, nullptr};
  g_lib.crypto_lib_init = 0;
  // The handle is needed for this call, so it is cleared only afterwards. The result does not
  // affect the return value.
  zubo_KORUCom_shutdown_app(g_lib.app_handle);
  g_lib.app_handle = nullptr;
  return 0;
}

// Returns 4 in every case, so a null dst serves to ask for the size. Only the context id is
// written, in native byte order.
extern "C" uint32_t crypto_ctx_serialize(const nimb_crypto_ctx *ctx, void *dst) {
  if (dst && ctx) memcpy(dst, &ctx->ctx_id, 4);
  return 4;
}

// Requires a non-null ctx, which nimb_crypto_get_algo checks. Every failure returns 0, and the
// result word is compared whole, not by its low byte.
extern "C" uint32_t crypto_get_algo(nimb_crypto_ctx *ctx) {
  init_crypto_lib();
  crypto_buf req(8), rsp(16);
  if (!req.p || !rsp.p) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: crypto_crypto_get_algo. Result: [ FAIL ]  Error: Memory allocation error\n");
    return 0;
  }
  crypto_wr(req.p).u32(kCmdGetAlgo).u32(ctx->ctx_id);
  int rc = send_cmd_to_tz(req.p, req.n, rsp.p, rsp.n);
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: crypto_crypto_get_algo. Result: [ FAIL ]  Error:  send_cmd_to_tz error res [%d] \n", rc);
    return 0;
  }
  const int32_t cmd_result = static_cast<int32_t>(rsp.u32(4)), nimb = static_cast<int32_t>(rsp.u32(8));
  if (cmd_result != 0 || nimb != 1) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: crypto_crypto_get_algo. Result: [ FAIL ]  Error: error resp: cmd res [%d] nimb_res [%d]\n",
                 (int)cmd_result, (int)nimb);
    return 0;
  }
  return rsp.u32(12);
}

extern "C" uint32_t nimb_crypto_get_algo(nimb_crypto_ctx *ctx) {
  if (!ctx) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_get_algo. Result: [FAIL]  Error: NULL Ctx\n");
    return 0;
  }
  return crypto_get_algo(ctx);
}

// ---- extended command blocks

namespace {
constexpr uint32_t kBlockHdr = sizeof(tee_cmd_block), kRspHdr = 16;
// Places the response after the 8 header bytes and the payload, rounded up to 32: 39 is 8 + 31. A
// payload of 24 gives 32, and 25 gives 64.
uint32_t rsp_offset(uint32_t payload_len) { return (payload_len + 39u) & ~31u; }
}  // namespace

// Returns a block on a 32-byte boundary and keeps the distance to the real allocation in the byte
// before it. Such a block must go back through tee_cmd_aligned_free, not nimb_os_free.
extern "C" void *tee_cmd_aligned_alloc(uint32_t size) {
  auto *raw = static_cast<uint8_t *>(nimb_os_malloc(size + 63u));
  if (!raw) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  // An address that ends 8 past a boundary gives 24. An aligned one gives 32, not 0, so there is
  // always a byte in front to hold the shift.
  const uint32_t shift = 32u - static_cast<uint32_t>(at & 31u);  // 1 to 32
  raw[shift - 1] = static_cast<uint8_t>(shift);
  return raw + shift;
}

extern "C" void tee_cmd_aligned_free(void *block) {
  if (!block) return;
  auto *b = static_cast<uint8_t *>(block);
  nimb_os_free(b - b[-1]);
}

extern "C" uint8_t *tee_cmd_block_of(void *payload) { return static_cast<uint8_t *>(payload) - kBlockHdr; }

// Lays request and response out in one block: command, payload length, payload, padding up to
// rsp_offset, a 16-byte response header and capacity bytes of reply. The caller gets the payload's
// address, and tee_send or tee_send_reply later frees the block.
extern "C" void *tee_cmd_alloc(uint32_t cmd, uint32_t payload_len, uint32_t capacity) {
  const uint32_t r = rsp_offset(payload_len);
  auto *b = static_cast<uint8_t *>(tee_cmd_aligned_alloc(r + capacity + kRspHdr));
  if (!b) return nullptr;
  // Zeroing matters beyond the payload: when a call brings nothing back, tee_send_reply reads a
  // zero result from the response header.
  memset(b, 0, r + capacity + kRspHdr);
  crypto_wr(b).u32(cmd).u32(payload_len);
  // The fourth word carries the reply capacity, which is how tee_send_reply learns it from the
  // payload pointer alone.
  crypto_wr(b + r).u32(kCmdExtended).u32(0).u32(0).u32(capacity);
  return b + kBlockHdr;
}

// Starts a payload with up to two context records of 8 bytes: a 16-bit index, a 16-bit length of 4
// and the id. Returns the place where the caller writes its items_len bytes; with both contexts
// that is payload + 16. On failure both the return value and *payload are null.
extern "C" uint8_t *tee_cmd_ctx_records(const nimb_crypto_ctx *first, const nimb_crypto_ctx *second,
                                        uint32_t items_len, uint32_t capacity, uint8_t **payload) {
  const uint32_t records = (first ? 8u : 0u) + (second ? 8u : 0u);
  *payload = static_cast<uint8_t *>(tee_cmd_alloc(kCmdExtended, records + items_len, capacity));
  if (!*payload) return nullptr;
  crypto_wr w(*payload);
  if (first) w.u16(0).u16(4).u32(first->ctx_id);
  if (second) w.u16(1).u16(4).u32(second->ctx_id);
  return *payload + w.at;
}

extern "C" int32_t tee_send(void *payload, void *output, uint32_t *status) {
  return tee_send_reply(payload, output, status, nullptr);
}

// Sends a block made by tee_cmd_alloc and frees it whatever the outcome, so the payload pointer is
// dead afterwards. A failed call returns 0 with *status at 0, so the return value must be checked
// as well as the status.
extern "C" int32_t tee_send_reply(void *payload, void *output, uint32_t *status, uint32_t *reply_len) {
  if (reply_len) *reply_len = 0;
  if (!payload) {
    if (status) *status = static_cast<uint32_t>(-1);
    return 0;
  }
  uint8_t *b = tee_cmd_block_of(payload);
  uint32_t req_len, capacity;
  // The length locates the response, so the header's second word must still hold what
  // tee_cmd_alloc wrote.
  memcpy(&req_len, b + 4, 4);
  uint8_t *rsp = b + rsp_offset(req_len);
  // Read before sending, because the answer puts the reply's length in the same word.
  memcpy(&capacity, rsp + 12, 4);
  // Only the first word is rewritten; the payload length after it stays.
  crypto_wr(b).u32(kCmdExtended);
  int rc = send_cmd_to_tz(b, req_len + kBlockHdr, rsp, capacity + kRspHdr);
  uint32_t word, tee_err = 0, data_len;
  memcpy(&word, rsp + 4, 4);
  int32_t result = static_cast<int8_t>(word & 0xFF);
  if (rc != 0) {
    crypto_trace_tza_call_fail(rc, "tee_send");
    result = 0;
  } else {
    memcpy(&tee_err, rsp + 8, 4);
    memcpy(&data_len, rsp + 12, 4);
    // This is the length as it was answered, while the copy is bounded by the capacity; compare
    // the two before reading output by this number.
    if (reply_len) *reply_len = data_len;
    // Never more than the block holds, whatever length came back.
    if (output) memcpy(output, rsp + kRspHdr, data_len < capacity ? data_len : capacity);
  }
  if (status) *status = tee_err;
  if (result != 1 || tee_err != 0)
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s  [ FAIL ] Error nimb [ %d ] tee_err %d \n", "tee_send", (int)result,
                 (int)tee_err);
  tee_cmd_aligned_free(b);
  return result;
}

// Only forgets the recorded state: nothing is released and no guard is taken, so no other task may
// be inside the library.
extern "C" void crypto_lib_reset_for_test(void) {
  g_lib = crypto_lib_state{};
  g_lib_mutex_state = 0;
}
