// The AES and DES families: a cipher context in the crypto trusted
// application, its key (generated, imported in the clear or as a blob),
// CBC and ECB, and the key's export as a blob.
#include "nimb_crypto_internal.h"

namespace {

// The values index kCmd in crypto_aes_des_externalkey_import, so their order is tied to that
// table. The other helpers only ask whether the family is AES, which lets the DES entries pass
// FAM_DES for triple DES too.
enum family : uint32_t { FAM_AES = 0, FAM_DES = 1, FAM_3DES2 = 2, FAM_3DES3 = 3 };
// A cipher request is five words plus a 16-byte IV field, 5 * 4 + 16 = 36, then the data. The
// response has three words, the 16-byte IV at offset 12, and the data at 28.
constexpr uint32_t kCipherReq = 36, kCipherRsp = 28;

}  // namespace

// Runs one cipher command for both families. The input is copied into the request and the result
// comes out of a separate response, so in and out may be the same buffer. No padding is added: len
// bytes go in and len bytes come back. On failure neither out nor iv is written.
static int32_t crypto_aes_des_encdec(uint32_t fam, nimb_crypto_ctx *ctx, uint32_t ecb, uint32_t dir, const uint8_t *in,
                                     uint8_t *out, uint32_t len, uint8_t *iv) {
  static const char kName[] = "crypto_aes_des_encdec";
  crypto_fn_trace t(kName);
  // CBC and ECB differ only in the command number: AES uses 51 and 52, the DES family 59 and 60.
  const uint32_t cmd = fam == FAM_AES ? (ecb ? 52 : 51) : (ecb ? 60 : 59);
  // For len 16 this makes a request of 52 bytes and a response of 44.
  crypto_buf req(kCipherReq + len), rsp(kCipherRsp + len);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr w(req.p);
  // The fifth word tells whether an IV follows. The IV field is there either way, so the data
  // starts at offset 36 in both cases.
  w.u32(cmd).u32(ctx->ctx_id).u32(dir).u32(len).u32(iv ? 1 : 0);
  // The field is 16 bytes for DES as well as AES, so a non-null iv must address 16 bytes that can
  // be read and, on success, written.
  if (iv) w.bytes(iv, 16);
  else w.zeros(16);
  w.bytes(in, len);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    memcpy(out, rsp.p + kCipherRsp, len);
    // The returned IV replaces the caller's, so a long CBC message can be handed over in several
    // calls with the same iv buffer.
    if (iv) memcpy(iv, rsp.p + 12, 16);
  }
  return t.end(r);
}

// Sends a clear key to the context that ctx_id names. The length is not checked here: the AES
// entry tests it first, and the DES entries pass fixed lengths.
static int32_t crypto_aes_des_externalkey_import(uint32_t fam, nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t len) {
  static const char kName[] = "crypto_aes_des_externalkey_import";
  // Indexed by family: AES 53, DES 63, two-key triple DES 61, three-key triple DES 62.
  static const uint32_t kCmd[] = {53, 63, 61, 62};
  // Keeps the index inside kCmd; a new family needs a table entry before this bound moves.
  if (fam > FAM_3DES3) return 0;
  crypto_fn_trace t(kName);
  crypto_buf req(12 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(kCmd[fam]).u32(ctx->ctx_id).u32(len).bytes(key, len);
  return t.end(crypto_exchange(kName, req, rsp));
}

// Same request layout as the clear import, but one command serves all DES kinds, so the family
// only chooses between 54 and 64.
static int32_t crypto_aes_des_keyblob_import(uint32_t fam, nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t len) {
  static const char kName[] = "crypto_aes_des_keyblob_import";
  crypto_fn_trace t(kName);
  crypto_buf req(12 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(fam == FAM_AES ? 54 : 64).u32(ctx->ctx_id).u32(len).bytes(blob, len);
  return t.end(crypto_exchange(kName, req, rsp));
}

// With a blob, *len is the buffer size on entry and the blob's length on success; with a null blob
// the call only asks for the length. For a 100-byte buffer, an 80-byte blob sets *len to 80, while
// a 120-byte blob returns 0 and leaves *len at 100.
static int32_t crypto_aes_des_keyblob_export(uint32_t fam, nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len) {
  static const char kName[] = "crypto_aes_des_keyblob_export";
  crypto_fn_trace t(kName);
  if (!len) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: crypto_aes_des_keyblob_export. Result: [ FAIL ]  Error: NULL pointer for keyblob length\n");
    return t.end(0);
  }
  // A length query sends a size of zero, whatever the caller left in *len. If the query then
  // fails, *len stays 0.
  if (!blob) *len = 0;
  const uint32_t want = *len;
  // The blob follows four header words, hence 16 bytes on top of its size. The query asks for one
  // byte beyond the header.
  crypto_buf req(12), rsp(blob ? want + 16 : 17);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(fam == FAM_AES ? 55 : 65).u32(ctx->ctx_id).u32(want);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    // The fourth word is the blob's length as the trusted application reports it; it is checked
    // against the buffer before it is used as a copy size.
    const uint32_t n = rsp.u32(12);
    if (blob && n > want) {
      // A blob larger than the buffer would be cut: refused, nothing copied.
      crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: blob length %u above %u\n", kName, n, want);
      return t.end(0);
    }
    *len = n;
    if (blob) memcpy(blob, rsp.p + 16, n);
  }
  return t.end(r);
}

// ---- AES

extern "C" int32_t nimb_crypto_aes_init(nimb_crypto_ctx **ctx) {
  static const char kName[] = "nimb_crypto_aes_init";
  crypto_fn_trace t(kName);
  // The library start comes before the null check, so even a call with a null ctx starts it. A
  // failed start returns 0, a null ctx -1.
  int rc = init_crypto_lib();
  if (rc != 0) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: %d on init_crypto_lib \n", kName, rc);
    return t.end(0);
  }
  if (!ctx) return t.end(crypto_null_arg(kName));
  *ctx = crypto_ctx_new(3);
  if (!*ctx) return t.end(crypto_no_memory(kName));
  (*ctx)->algo = NIMB_CRYPTO_ALGO_AES;
  // No argument is passed, so the request is the command word alone. On success the new context id
  // is stored in *ctx.
  int32_t r = crypto_init_cmd("crypto_aes_init", 49, *ctx, nullptr);
  if (r != 1) {
    // The deinit has already freed the memory, so the caller's pointer must be cleared after it; a
    // failed init leaves nothing to release.
    nimb_crypto_aes_deinit(*ctx);
    *ctx = nullptr;
  }
  return t.end(r);
}

// The key is made inside the trusted application and stays there: only the size goes out, and the
// 12-byte response has no room for a key.
extern "C" int32_t nimb_crypto_aes_generate_key(nimb_crypto_ctx *ctx, uint32_t keybits) {
  static const char kName[] = "nimb_crypto_aes_generate_key";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  // Recorded before the command runs, so param holds the requested size even when generation
  // fails.
  ctx->param = keybits;
  crypto_fn_trace c("crypto_aes_generate_key");
  crypto_buf req(12), rsp(12);
  if (!req.p || !rsp.p) return t.end(c.end(crypto_no_memory(c.name)));
  crypto_wr(req.p).u32(50).u32(ctx->ctx_id).u32(keybits);
  // Two traces are open, one for the public entry and one for the command; the inner one is closed
  // first and its result passed outward.
  return t.end(c.end(crypto_exchange(c.name, req, rsp)));
}

extern "C" int32_t nimb_crypto_aes_cbc_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out,
                                              uint32_t len, uint8_t *iv) {
  static const char kName[] = "nimb_crypto_aes_cbc_encdec";
  crypto_fn_trace t(kName);
  // A null iv is allowed and is not an argument error; the request then says that no IV is given.
  if (!ctx || !in || !out) return t.end(crypto_null_arg(kName));
  return t.end(crypto_aes_des_encdec(FAM_AES, ctx, 0, dir, in, out, len, iv));
}

extern "C" int32_t nimb_crypto_aes_ecb_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out) {
  static const char kName[] = "nimb_crypto_aes_ecb_encdec";
  crypto_fn_trace t(kName);
  if (!ctx || !in || !out) return t.end(crypto_null_arg(kName));
  // One 16-byte block per call, so in and out must each address 16 bytes.
  return t.end(crypto_aes_des_encdec(FAM_AES, ctx, 1, dir, in, out, 16, nullptr));
}

extern "C" int32_t nimb_crypto_aes_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t key_len) {
  static const char kName[] = "nimb_crypto_aes_externalkey_import";
  crypto_fn_trace t(kName);
  if (!ctx || !key) return t.end(crypto_null_arg(kName));
  // A wrong length returns -1, like a null argument, and nothing is sent.
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    // clang-format off
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_aes_externalkey_import. Result: [ FAIL ]  Error:  wrong key length[%d], must be: %d or %d or %d] bytes\n", (int)key_len, 16, 24, 32);
    // clang-format on
    return t.end(-1);
  }
  return t.end(crypto_aes_des_externalkey_import(FAM_AES, ctx, key, key_len));
}

extern "C" int32_t nimb_crypto_aes_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t blob_len) {
  static const char kName[] = "nimb_crypto_aes_keyblob_import";
  crypto_fn_trace t(kName);
  if (!ctx || !blob) return t.end(crypto_null_arg(kName));
  return t.end(crypto_aes_des_keyblob_import(FAM_AES, ctx, blob, blob_len));
}

extern "C" int32_t nimb_crypto_aes_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len) {
  static const char kName[] = "nimb_crypto_aes_keyblob_export";
  crypto_fn_trace t(kName);
  if (!ctx || !len) return t.end(crypto_null_arg(kName));
  return t.end(crypto_aes_des_keyblob_export(FAM_AES, ctx, blob, len));
}

// Ends the context on both sides. The memory is freed whatever the trusted application answers, so
// ctx must not be used again even when the result is not 1.
extern "C" int32_t nimb_crypto_aes_deinit(nimb_crypto_ctx *ctx) {
  static const char kName[] = "nimb_crypto_aes_deinit";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  // The command reads ctx_id from the context, so it has to go out before the free.
  int32_t r = crypto_simple("crypto_aes_free", 56, ctx);
  nimb_os_free(ctx);
  return t.end(r);
}

// ---- DES and triple DES

extern "C" int32_t nimb_crypto_des_init(nimb_crypto_ctx **ctx, uint32_t des_type) {
  static const char kName[] = "nimb_crypto_des_init";
  crypto_fn_trace t(kName);
  // The result can be ignored because send_cmd_to_tz tries the start again when the application is
  // not open, and fails the init command if that fails.
  init_crypto_lib();
  if (!ctx) return t.end(crypto_null_arg(kName));
  *ctx = crypto_ctx_new(4);
  if (!*ctx) return t.end(crypto_no_memory(kName));
  (*ctx)->algo = NIMB_CRYPTO_ALGO_DES;
  (*ctx)->param = des_type;
  // The whole result word must equal 1 here: 0x101 is a failure, though its low byte alone would
  // pass.
  int32_t r = crypto_init_cmd("crypto_des_init", 57, *ctx, &des_type, crypto_result_width::whole_word);
  // A failed init leaves the context with the caller, who releases it.
  return t.end(r == 1 ? 1 : 0);
}

extern "C" int32_t nimb_crypto_des_generate_key(nimb_crypto_ctx *ctx, uint32_t param) {
  static const char kName[] = "nimb_crypto_des_generate_key";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  // param2 is used by the DES code alone. DES contexts are allocated with four words and AES ones
  // with three, so an AES context must not be passed here.
  ctx->param2 = param;
  crypto_fn_trace c("crypto_des_generate_key");
  crypto_buf req(12), rsp(12);
  if (!req.p || !rsp.p) return t.end(c.end(crypto_no_memory(c.name)));
  crypto_wr(req.p).u32(58).u32(ctx->ctx_id).u32(param);
  return t.end(c.end(crypto_exchange(c.name, req, rsp)));
}

extern "C" int32_t nimb_crypto_des_cbc_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out,
                                              uint32_t len, uint8_t *iv) {
  static const char kName[] = "nimb_crypto_des_cbc_encdec";
  crypto_fn_trace t(kName);
  if (!ctx || !in || !out) return t.end(crypto_null_arg(kName));
  // FAM_DES covers triple DES as well, since the command numbers separate only AES from the rest;
  // the DES type was sent at init.
  return t.end(crypto_aes_des_encdec(FAM_DES, ctx, 0, dir, in, out, len, iv));
}

extern "C" int32_t nimb_crypto_des_ecb_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out) {
  static const char kName[] = "nimb_crypto_des_ecb_encdec";
  crypto_fn_trace t(kName);
  if (!ctx || !in || !out) return t.end(crypto_null_arg(kName));
  // The DES block is 8 bytes, so one call handles exactly that much.
  return t.end(crypto_aes_des_encdec(FAM_DES, ctx, 1, dir, in, out, 8, nullptr));
}

// Shared body of the three clear-key imports. The key comes without a length, so it must hold the
// full 8, 16 or 24 bytes that the entry names.
static int32_t des_import(const char *name, uint32_t fam, uint32_t len, nimb_crypto_ctx *ctx, const uint8_t *key) {
  crypto_fn_trace t(name);
  if (!ctx || !key) return t.end(crypto_null_arg(name));
  return t.end(crypto_aes_des_externalkey_import(fam, ctx, key, len));
}

extern "C" int32_t nimb_crypto_des_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key) {
  return des_import("nimb_crypto_des_externalkey_import", FAM_DES, 8, ctx, key);
}
extern "C" int32_t nimb_crypto_3des_2externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key) {
  return des_import("nimb_crypto_3des_2externalkey_import", FAM_3DES2, 16, ctx, key);
}
extern "C" int32_t nimb_crypto_3des_3externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key) {
  return des_import("nimb_crypto_3des_3externalkey_import", FAM_3DES3, 24, ctx, key);
}

extern "C" int32_t nimb_crypto_des_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t blob_len) {
  static const char kName[] = "nimb_crypto_des_keyblob_import";
  crypto_fn_trace t(kName);
  if (!ctx || !blob) return t.end(crypto_null_arg(kName));
  return t.end(crypto_aes_des_keyblob_import(FAM_DES, ctx, blob, blob_len));
}

extern "C" int32_t nimb_crypto_des_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len) {
  static const char kName[] = "nimb_crypto_des_keyblob_export";
  crypto_fn_trace t(kName);
  if (!ctx || !len) return t.end(crypto_null_arg(kName));
  return t.end(crypto_aes_des_keyblob_export(FAM_DES, ctx, blob, len));
}

// Also the way to release a context whose init failed, since nimb_crypto_des_init leaves that one
// allocated.
extern "C" int32_t nimb_crypto_des_deinit(nimb_crypto_ctx *ctx) {
  static const char kName[] = "nimb_crypto_des_deinit";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  int32_t r = crypto_simple("crypto_des_free", 66, ctx);
  nimb_os_free(ctx);
  return t.end(r);
}
