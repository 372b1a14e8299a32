// The RSA family: a key in the crypto trusted application, generated or
// imported, its public half and blob exported, and the four operations.
// The key size the context remembers sizes every output.
#include "nimb_crypto_internal.h"

// Creates the context and its counterpart behind the command interface. The command carries two
// arguments and family_init sends none, so the steps are written out here. On success the caller
// owns the context and ends it with nimb_crypto_rsa_deinit. On failure after the NULL check, the
// caller's pointer is NULL.
extern "C" int32_t nimb_crypto_rsa_init(nimb_crypto_ctx **ctx, uint32_t padding, uint32_t param2) {
  static const char kName[] = "nimb_crypto_rsa_init";
  crypto_fn_trace t(kName);
  init_crypto_lib();
  if (!ctx) return t.end(crypto_null_arg(kName));
  *ctx = crypto_ctx_new(5);
  if (!*ctx) return t.end(crypto_no_memory(kName));
  (*ctx)->algo = NIMB_CRYPTO_ALGO_RSA;
  (*ctx)->param = padding;
  (*ctx)->param2 = param2;
  crypto_fn_trace c("crypto_rsa_init");
  // The response has one word after its 12-byte header, the id of the new context.
  crypto_buf req(12), rsp(16);
  int32_t r = 0;
  if (!req.p || !rsp.p) {
    r = crypto_no_memory(c.name);
  } else {
    crypto_wr(req.p).u32(22).u32(padding).u32(param2);
    r = crypto_exchange(c.name, req, rsp);
    // The id is taken on success only. The later commands name the key's context by it.
    if (r == 1) (*ctx)->ctx_id = rsp.u32(12);
  }
  c.end(r);
  // Reached for a failed buffer allocation as well as a failed command, so the context is released
  // on both paths. The pointer is cleared after the deinit has used it.
  if (r != 1) {
    nimb_crypto_rsa_deinit(*ctx);
    *ctx = nullptr;
  }
  return t.end(r);
}

// The size counts bytes, because the other functions use the remembered value directly as a buffer
// length. A 2048-bit key is therefore 256.
extern "C" int32_t nimb_crypto_rsa_generate_key(nimb_crypto_ctx *ctx, uint32_t key_size, uint32_t param) {
  static const char kName[] = "nimb_crypto_rsa_generate_key";
  crypto_fn_trace t(kName);
  if (!ctx) return t.end(crypto_null_arg(kName));
  // Remembered before the command runs, so the new size stays in the context even if generation
  // fails.
  ctx->key_size = key_size;
  crypto_buf req(16), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(23).u32(ctx->ctx_id).u32(key_size).u32(param);
  return t.end(crypto_exchange("crypto_rsa_generate_key", req, rsp));
}

// Writes a full key_size bytes to out on success, whatever in_len was, so out must be that large.
// A 5-byte input under a 256-byte key still fills 256 bytes.
extern "C" int32_t nimb_crypto_rsa_encrypt(nimb_crypto_ctx *ctx, uint32_t mode, uint32_t in_len, const uint8_t *in,
                                           uint8_t *out) {
  static const char kName[] = "crypto_rsa_encrypt";
  crypto_fn_trace t("nimb_crypto_rsa_encrypt");
  if (!ctx || !in || !out) return t.end(crypto_null_arg("nimb_crypto_rsa_encrypt"));
  const uint32_t k = ctx->key_size;
  crypto_buf req(16 + in_len), rsp(12 + k);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_rsa_encrypt.  rbuf_len [%d] ctx->key_size [%d]\n", (int)rsp.n,
               (int)k);
  crypto_wr(req.p).u32(26).u32(ctx->ctx_id).u32(mode).u32(in_len).bytes(in, in_len);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) memcpy(out, rsp.p + 12, k);
  return t.end(r);
}

// Encrypts with mode 0 and an input length worked out from the padding, since the caller passes
// none. The input must therefore hold exactly what the switch computes. A NULL context gives 0,
// while a NULL in or out is caught by nimb_crypto_rsa_encrypt and gives -1.
extern "C" int32_t nimb_crypto_rsa_public(nimb_crypto_ctx *ctx, const uint8_t *in, uint8_t *out) {
  if (!ctx) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_rsa_public. Result [ FAIL ] Error: Invalid  NULL parameter \n");
    return 0;
  }
  const uint32_t k = ctx->key_size;
  uint32_t n = 0;
  // For a 256-byte key the input is 245 bytes with padding 0, 214 with padding 1 and 256 with
  // padding 4. The comparisons stop the unsigned subtraction from wrapping on a short key, and
  // another padding value gives 0.
  switch (ctx->param) {
  case 0: n = k >= 11 ? k - 11 : 0; break;
  case 1: n = k >= 42 ? k - 42 : 0; break;
  case 4: n = k; break;
  default: n = 0; break;
  }
  return nimb_crypto_rsa_encrypt(ctx, 0, n, in, out);
}

// Reads exactly key_size bytes from in and writes at most cap bytes to out. Only on success does
// out_len receive the real length; otherwise both outputs stay as they were.
extern "C" int32_t nimb_crypto_rsa_decrypt(nimb_crypto_ctx *ctx, uint32_t mode, uint32_t *out_len, uint8_t *out,
                                           uint32_t cap, const uint8_t *in) {
  static const char kName[] = "crypto_rsa_decrypt";
  crypto_fn_trace t("nimb_crypto_rsa_decrypt");
  if (!ctx || !out_len || !out || !in) return t.end(crypto_null_arg("nimb_crypto_rsa_decrypt"));
  const uint32_t k = ctx->key_size;
  // The data starts at offset 16, after the header and a length word, so the response always has
  // room for cap bytes.
  crypto_buf req(16 + k), rsp(17 + cap);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(27).u32(ctx->ctx_id).u32(mode).u32(cap).bytes(in, k);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    const uint32_t n = rsp.u32(12);
    // This bound protects both sides of the copy below, the caller's buffer and the response. With
    // cap 256, a length of 200 is copied, and 300 ends in result 0.
    if (n > cap) {
      crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: output length %u above %u\n", kName, n, cap);
      return t.end(0);
    }
    *out_len = n;
    memcpy(out, rsp.p + 16, n);
  }
  return t.end(r);
}

// Decrypts with mode 1 and the key size as capacity, so out should have room for key_size bytes.
// The decrypted length stays in a local variable, and the caller gets only the result.
extern "C" int32_t nimb_crypto_rsa_private(nimb_crypto_ctx *ctx, const uint8_t *in, uint8_t *out) {
  if (!ctx) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_rsa_private. Result [ FAIL ] Error: Invalid  NULL parameter \n");
    return 0;
  }
  uint32_t n = 0;
  return nimb_crypto_rsa_decrypt(ctx, 1, &n, out, ctx->key_size, in);
}

// The signature is always key_size bytes long, and sig must have room for that many.
extern "C" int32_t nimb_crypto_rsa_sign(nimb_crypto_ctx *ctx, uint32_t p1, uint32_t p2, uint32_t hash_len,
                                        const uint8_t *hash, uint8_t *sig) {
  static const char kName[] = "crypto_rsa_sign";
  crypto_fn_trace t("nimb_crypto_rsa_sign");
  if (!ctx || !hash || !sig) return t.end(crypto_null_arg("nimb_crypto_rsa_sign"));
  const uint32_t k = ctx->key_size;
  crypto_buf req(20 + hash_len), rsp(13 + k);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(28).u32(ctx->ctx_id).u32(p1).u32(p2).u32(hash_len).bytes(hash, hash_len);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) memcpy(sig, rsp.p + 12, k);
  return t.end(r);
}

// Takes no signature length: key_size bytes are read from sig. Compare the result with 1, because
// a negative failure would also count as true in a plain C condition.
extern "C" int32_t nimb_crypto_rsa_verify(nimb_crypto_ctx *ctx, const uint8_t *opt, uint32_t opt_len, uint32_t param,
                                          uint32_t hash_len, const uint8_t *hash, const uint8_t *sig) {
  static const char kName[] = "crypto_rsa_verify";
  crypto_fn_trace t("nimb_crypto_rsa_verify");
  if (!ctx || !hash || !sig) return t.end(crypto_null_arg("nimb_crypto_rsa_verify"));
  // Without opt its length is forced to 0, so a stray opt_len neither enlarges the request nor
  // reaches the command.
  const uint32_t k = ctx->key_size, l = opt ? opt_len : 0;
  crypto_buf req(20 + l + hash_len + k), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  // The length words come as hash_len then l, but the bytes follow as opt, hash, signature. The
  // two orders differ and have to stay that way for the fields to match.
  crypto_wr(req.p).u32(29).u32(ctx->ctx_id).u32(param).u32(hash_len).u32(l).bytes(opt, l).bytes(hash, hash_len).bytes(
      sig, k);
  return t.end(crypto_exchange(kName, req, rsp));
}

// Imports a key from five separate components. Each pointer must be non-NULL, though a length may
// be 0, in which case that component adds no bytes.
extern "C" int32_t nimb_crypto_rsa_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *c1, uint32_t l1,
                                                      const uint8_t *c2, uint32_t l2, const uint8_t *c3, uint32_t l3,
                                                      const uint8_t *c4, uint32_t l4, const uint8_t *c5, uint32_t l5,
                                                      uint32_t padding) {
  static const char kName[] = "crypto_rsa_externalkey_import";
  crypto_fn_trace t("nimb_crypto_rsa_externalkey_import");
  if (!ctx || !c1 || !c2 || !c3 || !c4 || !c5) return t.end(crypto_null_arg("nimb_crypto_rsa_externalkey_import"));
  // The length of the first component becomes the key size, which sizes later outputs and sets how
  // much the operations read. The padding replaces the one given at init and so changes the input
  // length in nimb_crypto_rsa_public.
  ctx->key_size = l1;
  ctx->param = padding;
  // Eight words come first, with the five lengths together ahead of the data. Components of 256,
  // 3, 256, 128 and 128 bytes make 32 + 771 = 803.
  crypto_buf req(32 + l1 + l2 + l3 + l4 + l5), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p)
      .u32(30)
      .u32(ctx->ctx_id)
      .u32(padding)
      .u32(l1)
      .u32(l2)
      .u32(l3)
      .u32(l4)
      .u32(l5)
      .bytes(c1, l1)
      .bytes(c2, l2)
      .bytes(c3, l3)
      .bytes(c4, l4)
      .bytes(c5, l5);
  return t.end(crypto_exchange(kName, req, rsp));
}

extern "C" int32_t nimb_crypto_rsa_public_key_import(nimb_crypto_ctx *ctx, const uint8_t *mod, uint32_t mod_len,
                                                     const uint8_t *exp, uint32_t exp_len) {
  static const char kName[] = "crypto_rsa_public_key_import";
  crypto_fn_trace t("nimb_crypto_rsa_public_key_import");
  if (!ctx || !mod || !exp) return t.end(crypto_null_arg("nimb_crypto_rsa_public_key_import"));
  // Refused before key_size is changed, so the context keeps its earlier size.
  if (mod_len == 0 || exp_len == 0) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: crypto_rsa_public_key_import.Result: [ FAIL ]  Error: Invalid argument\n");
    return t.end(0);
  }
  // The modulus length in bytes is the key size from here on.
  ctx->key_size = mod_len;
  crypto_buf req(16 + mod_len + exp_len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(31).u32(ctx->ctx_id).u32(mod_len).u32(exp_len).bytes(mod, mod_len).bytes(exp, exp_len);
  return t.end(crypto_exchange(kName, req, rsp));
}

// The length arguments work both ways: capacity going in, actual length coming out. With both
// buffers NULL this is a size query that reports the lengths and copies nothing. Bytes are copied
// only when both buffers are given.
extern "C" int32_t nimb_crypto_rsa_public_key_export(nimb_crypto_ctx *ctx, uint8_t *mod, uint32_t *mod_len,
                                                     uint8_t *exp, uint32_t *exp_len) {
  static const char kName[] = "crypto_rsa_public_key_export";
  crypto_fn_trace t("nimb_crypto_rsa_public_key_export");
  if (!ctx || !mod_len || !exp_len) return t.end(crypto_null_arg("nimb_crypto_rsa_public_key_export"));
  uint32_t modulus_size = 0, public_exponent_size = 0;
  // The incoming length counts only when there is a buffer for it. In a size query it may be
  // uninitialised, since it is not read.
  if (mod) modulus_size = *mod_len;
  else crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_rsa_public_key_export. modulus NULL\n");
  if (exp) public_exponent_size = *exp_len;
  else crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_rsa_public_key_export. public_exponent NULL\n");
  const uint32_t ms = modulus_size, es = public_exponent_size;
  crypto_buf req(16), rsp(ms + es + ((mod || exp) ? 20 : 21));
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(32).u32(ctx->ctx_id).u32(ms).u32(es);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    // The payload is two length words at offsets 12 and 16, then the modulus and the exponent back
    // to back from offset 20.
    const uint32_t nl = rsp.u32(12), el = rsp.u32(16);
    if (mod && exp) {
      // Lengths beyond the buffers or the response are refused, not cut.
      if (nl > ms || el > es || 20u + nl + el > rsp.n) {
        crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: lengths %u %u above %u %u\n", kName, nl,
                     el, ms, es);
        return t.end(0);
      }
      memcpy(mod, rsp.p + 20, nl);
      // The exponent starts after the modulus's actual length, not its capacity. With 256 modulus
      // bytes it begins at 276, even if the caller offered 512.
      memcpy(exp, rsp.p + 20 + nl, el);
    }
    *mod_len = nl;
    *exp_len = el;
  }
  return t.end(r);
}

// Call it with a NULL blob to learn the size, then again with a buffer and its capacity in len.
extern "C" int32_t nimb_crypto_rsa_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len) {
  static const char kName[] = "crypto_rsa_keyblob_export";
  crypto_fn_trace t("nimb_crypto_rsa_keyblob_export");
  if (!ctx || !len) return t.end(crypto_null_arg("nimb_crypto_rsa_keyblob_export"));
  if (!blob) {
    crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_rsa_keyblob_export.keyblob is NULL\n");
    *len = 0;
  }
  const uint32_t want = *len;
  crypto_buf req(12), rsp(blob ? want + 16 : 17);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(33).u32(ctx->ctx_id).u32(want);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    const uint32_t n = rsp.u32(12);
    // A blob larger than the capacity is refused before len is updated, so the caller's value
    // survives.
    if (blob && n > want) return t.end(0);
    *len = n;
    // The copy also needs the whole word at offset 8 to be 1. Otherwise the length is reported and
    // the buffer stays as it was.
    if (blob && rsp.u32(8) == 1) memcpy(blob, rsp.p + 16, n);
  }
  return t.end(r);
}

// The blob goes out unchanged as one run of len bytes behind three words, and only a result comes
// back.
extern "C" int32_t nimb_crypto_rsa_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t len) {
  static const char kName[] = "crypto_rsa_keyblob_import";
  crypto_fn_trace t("nimb_crypto_rsa_keyblob_import");
  if (!ctx || !blob) return t.end(crypto_null_arg("nimb_crypto_rsa_keyblob_import"));
  crypto_buf req(12 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(34).u32(ctx->ctx_id).u32(len).bytes(blob, len);
  return t.end(crypto_exchange(kName, req, rsp));
}

// Ends the context for good, also on the failure path of nimb_crypto_rsa_init. The command goes
// first because it needs the id, and the memory is freed whatever it returns, so the pointer must
// not be used again.
extern "C" int32_t nimb_crypto_rsa_deinit(nimb_crypto_ctx *ctx) {
  crypto_fn_trace t("nimb_crypto_rsa_deinit");
  if (!ctx) return t.end(crypto_null_arg("nimb_crypto_rsa_deinit"));
  int32_t r = crypto_simple("crypto_rsa_free", 35, ctx);
  nimb_os_free(ctx);
  return t.end(r);
}
