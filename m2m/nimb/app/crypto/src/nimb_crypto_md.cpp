// The digest, HMAC, CMAC and random-number families: streaming forms on a
// context in the crypto trusted application and one-shot forms, one command
// per call.
#include "nimb_crypto_internal.h"

namespace {

// One row of the digest table, a type number beside its output length in bytes.
struct md_len {
  uint32_t type, length;
};
// The longest entry, 64 bytes, is what the shared result buffers have to hold, so a longer digest
// added here means growing g_hmac_result too. Type 0 has a row of its own but gives 0, the same
// answer as an unknown type.
constexpr md_len kMdLengths[9] = {{0, 0}, {1, 16}, {2, 16}, {3, 16}, {4, 20}, {5, 28}, {6, 32}, {7, 48}, {8, 64}};

// Results of the one-shot forms when the caller gives no buffer; each call
// overwrites the last.
uint8_t g_md_result[100];
// Sized for the longest digest in kMdLengths.
uint8_t g_hmac_result[64];
uint8_t g_cmac_result[16];

// A context's data command {cmd, ctx_id, len, data} with a 12-byte response.
int32_t update_cmd(const char *name, uint32_t cmd, const nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len) {
  // The callers have already checked ctx, which is read here without a test.
  crypto_fn_trace t(name);
  // The 12 request bytes are the three words cmd, ctx_id and len. With 5 data bytes the request is
  // 17 bytes long.
  crypto_buf req(12 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(name));
  crypto_wr(req.p).u32(cmd).u32(ctx->ctx_id).u32(len).bytes(data, len);
  return t.end(crypto_exchange(name, req, rsp));
}

// {cmd, ctx_id} answered with n payload bytes, copied on success.
int32_t final_cmd(const char *name, uint32_t cmd, const nimb_crypto_ctx *ctx, uint8_t *out, uint32_t n) {
  crypto_fn_trace t(name);
  // The payload follows a 12-byte response header, so a 32-byte digest needs a 44-byte response.
  crypto_buf req(8), rsp(12 + n);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(name));
  crypto_wr(req.p).u32(cmd).u32(ctx->ctx_id);
  int32_t r = crypto_exchange(name, req, rsp);
  // On a result other than 1 the caller's buffer is left as it was. With n at 0, as for a digest
  // type missing from the table, the command still runs and nothing is copied.
  if (r == 1 && n) memcpy(out, rsp.p + 12, n);
  return t.end(r);
}

// The family inits: a zeroed context in the caller's place, the init
// command, and on failure the family's deinit and NULL.
int32_t family_init(const char *name, const char *cmd_name, uint32_t cmd, uint32_t words, uint32_t algo,
                    nimb_crypto_ctx **ctx, int32_t (*deinit)(nimb_crypto_ctx *)) {
  crypto_fn_trace t(name);
  // The library is set up here and in the one-shot forms. Setup, update and final do not call it,
  // so they depend on a context that came through an init.
  init_crypto_lib();
  if (!ctx) return t.end(crypto_null_arg(name));
  *ctx = crypto_ctx_new(words);
  if (!*ctx) return t.end(crypto_no_memory(name));
  (*ctx)->algo = algo;
  // This stores the id that later commands on the context send, so it has to run before setup,
  // update or final.
  int32_t r = crypto_init_cmd(cmd_name, cmd, *ctx, nullptr);
  if (r != 1) {
    // The deinit sends the family's free command and releases the context memory, so the pointer
    // is cleared only afterwards. Its own result is dropped, and the caller sees why the init
    // failed.
    deinit(*ctx);
    *ctx = nullptr;
  }
  return t.end(r);
}

// Shared end of a context's life. The memory is released whatever the command returned, so a
// failed result must not be answered with a second call. The pointer comes by value, and the
// caller has to drop its own copy.
int32_t family_free(const char *name, const char *cmd_name, uint32_t cmd, nimb_crypto_ctx *ctx) {
  crypto_fn_trace t(name);
  if (!ctx) return t.end(crypto_null_arg(name));
  // The command has to go first, since it reads the id out of the context that the next line
  // frees.
  int32_t r = crypto_simple(cmd_name, cmd, ctx);
  nimb_os_free(ctx);
  return t.end(r);
}

}  // namespace

// Gives 0 for a type outside the table. Callers use the result both to size responses and as the
// copy length, so 0 means no digest bytes at all.
extern "C" uint32_t nimb_crypto_md_digest_length(uint32_t type) {
  for (const auto &row : kMdLengths)
    if (row.type == type) return row.length;
  return 0;
}

// ---- digests

extern "C" int32_t nimb_crypto_md_init(nimb_crypto_ctx **ctx) {
  return family_init("nimb_crypto_md_init", "crypto_md_init", 2, 5, 0, ctx, nimb_crypto_md_deinit);
}

// Selects the digest for a context made by nimb_crypto_md_init. A NULL context gives 0 here, where
// update and final give -1.
extern "C" int32_t nimb_crypto_md_setup(nimb_crypto_ctx *ctx, uint32_t type) {
  static const char kName[] = "nimb_crypto_md_setup";
  crypto_fn_trace t(kName);
  if (!ctx) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_md_setup. Result [ FAIL ] Error: Invalid  NULL parameter \n");
    return t.end(0);
  }
  // An out-of-range type leaves algo at 0 but is still kept in param and sent, so the command
  // decides whether it is accepted. For example, type 9 gives algo 0 and param 9.
  ctx->algo = type >= 1 && type <= 8 ? type : 0;
  // nimb_crypto_md_final looks up the output length from this value, so setup has to come before
  // final.
  ctx->param = type;
  crypto_fn_trace c("crypto_md_setup");
  crypto_buf req(12), rsp(12);
  if (!req.p || !rsp.p) return t.end(c.end(crypto_no_memory(c.name)));
  crypto_wr(req.p).u32(6).u32(ctx->ctx_id).u32(type);
  // The inner end call is evaluated first, so the trace closes crypto_md_setup before the public
  // function.
  return t.end(c.end(crypto_exchange(c.name, req, rsp)));
}

extern "C" int32_t nimb_crypto_md_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len) {
  static const char kName[] = "nimb_crypto_md_update";
  crypto_fn_trace t(kName);
  if (!ctx || !data) return t.end(crypto_null_arg(kName));
  // An empty update is refused with -1 and sends no command, unlike nimb_crypto_hmac_update, which
  // lets a zero length through.
  if (len == 0) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_md_update. Result: [FAILL]  Error: Invalid len parameter\n");
    return t.end(-1);
  }
  return t.end(update_cmd("crypto_md_update", 3, ctx, data, len));
}

// The caller's buffer must hold the digest of the type given at setup, for example 32 bytes for
// type 6. No capacity is passed, so nothing here can check it.
extern "C" int32_t nimb_crypto_md_final(nimb_crypto_ctx *ctx, uint8_t *out) {
  static const char kName[] = "nimb_crypto_md_final";
  crypto_fn_trace t(kName);
  if (!ctx || !out) return t.end(crypto_null_arg(kName));
  return t.end(final_cmd("crypto_md_final", 4, ctx, out, nimb_crypto_md_digest_length(ctx->param)));
}

// One-shot digest in a single command, with no context involved. It returns the place the digest
// was written to, either the caller's buffer or g_md_result, and NULL on failure.
static uint8_t *crypto_md(uint32_t type, const uint8_t *data, uint32_t len, uint8_t *out) {
  static const char kName[] = "crypto_md";
  crypto_fn_trace t(kName);
  const uint32_t d = nimb_crypto_md_digest_length(type);
  crypto_buf req(12 + len);
  if (!req.p) {
    crypto_no_memory(kName);
    return nullptr;
  }
  crypto_wr(req.p).u32(5).u32(type).u32(len).bytes(data, len);
  // The range matches the non-empty rows of kMdLengths, so past this point d is at least 16.
  if (type < 1 || type > 8) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: crypto_md. Result [ FAIL ] Error: Invalid nimb_crypto_md_digest_length, md_info [%d]  \n",
                 (int)type);
    return nullptr;
  }
  crypto_buf rsp(12 + d);
  if (!rsp.p) {
    crypto_no_memory(kName);
    return nullptr;
  }
  // The whole result word is compared here, while the streaming commands look at its low byte
  // only.
  if (crypto_exchange(kName, req, rsp, crypto_result_width::whole_word) != 1) return nullptr;
  uint8_t *dst = out;
  if (!dst) {
    // Clearing first keeps the tail of an earlier, longer digest from showing. After a 64-byte
    // result, a 20-byte one leaves bytes 20 to 99 at zero.
    memset(g_md_result, 0, sizeof g_md_result);
    dst = g_md_result;
  }
  memcpy(dst, rsp.p + 12, d);
  t.end(1);
  return dst;
}

// Data must not be NULL even when len is 0. With no output buffer the returned pointer is shared
// by later calls, so copy the digest out before the next one.
extern "C" uint8_t *nimb_crypto_md(uint32_t type, const uint8_t *data, uint32_t len, uint8_t *out) {
  crypto_fn_trace t("nimb_crypto_md");
  init_crypto_lib();
  uint8_t *r = data ? crypto_md(type, data, len, out) : nullptr;
  crypto_trace(CRYPTO_TRACE_EDGE, "Function: nimb_crypto_md.End, result [%s]\n", r ? "NOT_NULL" : "NULL");
  return r;
}

extern "C" int32_t nimb_crypto_md_deinit(nimb_crypto_ctx *ctx) {
  return family_free("nimb_crypto_md_deinit", "crypto_md_free", 7, ctx);
}

// ---- HMAC

extern "C" int32_t nimb_crypto_hmac_init(nimb_crypto_ctx **ctx) {
  return family_init("nimb_crypto_hmac_init", "crypto_hmac_init", 8, 3, NIMB_CRYPTO_ALGO_HMAC, ctx,
                     nimb_crypto_hmac_deinit);
}

// Sets the digest type and key of a context. The type goes out as given, and a nonzero one is also
// remembered for the output length.
extern "C" int32_t nimb_crypto_hmac_setup(nimb_crypto_ctx *ctx, uint32_t type, const uint8_t *key, uint32_t key_len) {
  static const char kName[] = "nimb_crypto_hmac_setup";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  // Type 0 leaves the remembered type alone, so nimb_crypto_hmac_final still sizes its output from
  // the earlier setup.
  if (type != 0) {
    ctx->param = type;
    crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_hmac_setup. changed ctx->md_info = %d  ", (int)type);
  }
  crypto_fn_trace c("crypto_hmac_setup");
  crypto_buf req(16 + key_len), rsp(12);
  if (!req.p || !rsp.p) return t.end(c.end(crypto_no_memory(c.name)));
  crypto_wr w(req.p);
  w.u32(9).u32(ctx->ctx_id).u32(type).u32(key_len);
  if (key && key_len) w.bytes(key, key_len);
  else w.zeros(key_len);
  return t.end(c.end(crypto_exchange(c.name, req, rsp)));
}

extern "C" int32_t nimb_crypto_hmac_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len) {
  static const char kName[] = "nimb_crypto_hmac_update";
  crypto_fn_trace t(kName);
  if (!ctx || !data) return t.end(crypto_null_arg(kName));
  return t.end(update_cmd("crypto_hmac_update", 10, ctx, data, len));
}

// Writes as many bytes as the digest remembered by setup has, for example 20 for type 4.
extern "C" int32_t nimb_crypto_hmac_final(nimb_crypto_ctx *ctx, uint8_t *out) {
  static const char kName[] = "nimb_crypto_hmac_final";
  crypto_fn_trace t(kName);
  if (!ctx || !out) return t.end(crypto_null_arg(kName));
  return t.end(final_cmd("crypto_hmac_final", 11, ctx, out, nimb_crypto_md_digest_length(ctx->param)));
}

extern "C" uint8_t *nimb_crypto_hmac(uint32_t type, const uint8_t *key, uint32_t key_len, const uint8_t *data,
                                     uint32_t len, uint8_t *out) {
  static const char kName[] = "crypto_hmac";
  crypto_fn_trace t("nimb_crypto_hmac");
  init_crypto_lib();
  if (!key || !data || key_len == 0 || len == 0) return nullptr;
  crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_hmac .Start keylen[%d] inlen[%d]\n", (int)key_len, (int)len);
  const uint32_t d = nimb_crypto_md_digest_length(type);
  // Four words, then the key, then the data. A 16-byte key with 10 data bytes makes 16 + 16 + 10 =
  // 42 bytes.
  crypto_buf req(16 + key_len + len), rsp(12 + d);
  if (!req.p || !rsp.p) {
    crypto_no_memory(kName);
    return nullptr;
  }
  crypto_wr(req.p).u32(12).u32(type).u32(key_len).u32(len).bytes(key, key_len).bytes(data, len);
  if (crypto_exchange(kName, req, rsp, crypto_result_width::whole_word) != 1) return nullptr;
  // The fallback buffer is not cleared first, so only the digest's own length in it belongs to
  // this call.
  uint8_t *dst = out ? out : g_hmac_result;
  memcpy(dst, rsp.p + 12, d);
  t.end(1);
  return dst;
}

extern "C" int32_t nimb_crypto_hmac_reset(nimb_crypto_ctx *ctx) {
  static const char kName[] = "nimb_crypto_hmac_reset";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  return t.end(1);
}

extern "C" int32_t nimb_crypto_hmac_deinit(nimb_crypto_ctx *ctx) {
  return family_free("nimb_crypto_hmac_deinit", "crypto_hmac_free", 14, ctx);
}

// ---- CMAC

extern "C" int32_t nimb_crypto_cmac_init(nimb_crypto_ctx **ctx) {
  return family_init("nimb_crypto_cmac_init", "crypto_cmac_init", 15, 3, NIMB_CRYPTO_ALGO_CMAC, ctx,
                     nimb_crypto_cmac_deinit);
}

extern "C" int32_t nimb_crypto_cmac_setup(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t key_len) {
  static const char kName[] = "nimb_crypto_cmac_setup";
  crypto_fn_trace t(kName);
  if (!ctx || !key) return t.end(crypto_null_arg(kName));
  // Checked before the context is touched, so a refused length leaves param as it was.
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: nimb_crypto_cmac_setup. Result: [FAILL] Wrong key length parameter [%d]  \n", (int)key_len);
    return t.end(-1);
  }
  // Lengths 16, 24 and 32 become 1, 2 and 3. The last branch can stand for 32 alone because of the
  // check above.
  ctx->param = key_len == 16 ? 1 : key_len == 24 ? 2 : 3;
  crypto_fn_trace c("crypto_cmac_setup");
  crypto_buf req(16 + key_len), rsp(12);
  if (!req.p || !rsp.p) return t.end(c.end(crypto_no_memory(c.name)));
  crypto_wr(req.p).u32(16).u32(ctx->ctx_id).u32(0).u32(key_len).bytes(key, key_len);
  return t.end(c.end(crypto_exchange(c.name, req, rsp)));
}

// A zero length is reported in the same way as a NULL argument, with -1.
extern "C" int32_t nimb_crypto_cmac_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len) {
  static const char kName[] = "nimb_crypto_cmac_update";
  crypto_fn_trace t(kName);
  if (!ctx || !data || len == 0) return t.end(crypto_null_arg(kName));
  return t.end(update_cmd("crypto_cmac_update", 17, ctx, data, len));
}

extern "C" int32_t nimb_crypto_cmac_final(nimb_crypto_ctx *ctx, uint8_t *out) {
  static const char kName[] = "nimb_crypto_cmac_final";
  crypto_fn_trace t(kName);
  if (!ctx || !out) return t.end(crypto_null_arg(kName));
  // The output length is fixed at 16, whichever key length was set up.
  return t.end(final_cmd("crypto_cmac_final", 18, ctx, out, 16));
}

extern "C" uint8_t *nimb_crypto_cmac(uint32_t cipher_type, const uint8_t *key, uint32_t key_len, const uint8_t *data,
                                     uint32_t len, uint8_t *out) {
  static const char kName[] = "crypto_cmac";
  crypto_fn_trace t("nimb_crypto_cmac");
  init_crypto_lib();
  if (!key || !data || key_len == 0 || len == 0) return nullptr;
  // The response has room for 32 payload bytes, of which the first 16 are used.
  crypto_buf req(16 + key_len + len), rsp(44);
  if (!req.p || !rsp.p) {
    crypto_no_memory(kName);
    return nullptr;
  }
  crypto_wr(req.p).u32(19).u32(cipher_type).u32(key_len).u32(len).bytes(key, key_len).bytes(data, len);
  if (crypto_exchange(kName, req, rsp, crypto_result_width::whole_word) != 1) return nullptr;
  uint8_t *dst = out ? out : g_cmac_result;
  memcpy(dst, rsp.p + 12, 16);
  t.end(1);
  return dst;
}

extern "C" int32_t nimb_crypto_cmac_reset(nimb_crypto_ctx *ctx) {
  static const char kName[] = "nimb_crypto_cmac_reset";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  return t.end(crypto_simple("crypto_cmac_reset", 20, ctx));
}

extern "C" int32_t nimb_crypto_cmac_deinit(nimb_crypto_ctx *ctx) {
  return family_free("nimb_crypto_cmac_deinit", "crypto_cmac_free", 21, ctx);
}

// ---- random data

extern "C" uint32_t nimb_crypto_prng_get_data(uint8_t *buf, uint32_t len) {
  static const char kName[] = "nimb_crypto_prng_get_data";
  crypto_fn_trace t(kName);
  init_crypto_lib();
  if (!buf) {
    crypto_trace(CRYPTO_TRACE_FAIL, " Function: nimb_crypto_prng_get_data . Result: [ FAIL ] .NULL argument error\n");
    return 0;
  }
  if (len == 0) {
    crypto_trace(CRYPTO_TRACE_FAIL, " Function: nimb_crypto_prng_get_data . Result: [ FAIL ] .Zero data length\n");
    return 0;
  }
  // The response is a 12-byte header, a 4-byte count and then the data, hence 16 + len.
  crypto_buf req(8), rsp(16 + len);
  if (!req.p || !rsp.p) return static_cast<uint32_t>(t.end(crypto_no_memory(kName)));
  crypto_wr(req.p).u32(67).u32(len);
  if (crypto_exchange(kName, req, rsp, crypto_result_width::whole_word) != 1) return static_cast<uint32_t>(t.end(0));
  const uint32_t count = rsp.u32(12);
  // The count comes from the response, so it is bounded before it drives the copy. With len 32, a
  // count of 20 copies and returns 20, while a count of 40 returns 0 and leaves buf untouched.
  if (count < 1 || count > len) return static_cast<uint32_t>(t.end(0));
  memcpy(buf, rsp.p + 16, count);
  return static_cast<uint32_t>(t.end(static_cast<int32_t>(count)));
}
