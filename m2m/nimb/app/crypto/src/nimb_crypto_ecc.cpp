// The elliptic-curve family: a context on a built-in curve or on domain
// parameters the caller gives, its keys, ECDH and ECDSA, all inside the
// crypto trusted application. Points travel as {tag, len, X, Y}.
#include "nimb_crypto_internal.h"

namespace {

// Packs each elliptic-curve operation into a byte request, sends it, and copies results out of the
// response only when the exchange returns 1. A context starts in nimb_crypto_ecc_init, which also
// loads the parameters of a built-in curve; a custom curve gets none there and leaves them to
// nimb_crypto_ecc_dp_init or nimb_crypto_ecc_dp_import. Buffer sizes are worked out by hand from
// the fields written, so a change to a request's layout must change its size too.
constexpr uint32_t kMaxCoord = 32;

// Holds the numbers as hexadecimal text because nimb_crypto_ecc_dp_init takes strings and measures
// them with strlen.
struct curve_params {
  const char *p, *a, *b, *gx, *gy, *n;
};
// RFC 5639 brainpoolP256r1 and SEC 2 secp256r1.
constexpr curve_params kCurves[2] = {
    {"A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377",
     "7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9",
     "26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6",
     "8BD2AEB9CB7E57CB2C4B482FFC81B7AFB9DE27E1E3BD23C23A4453BD9ACE3262",
     "547EF835C3DAC4FD97F8461A14611DC9C27745132DED8E545C1D54C72F046997",
     "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7"},
    {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
};
// A named object, not a literal, since nimb_crypto_ecc_dp_init takes the cofactor by address and
// copies four bytes from it.
constexpr uint32_t kCofactor = 1;

// Writes 8 + 2 * len bytes, 72 for 32-byte coordinates, with Y directly after X and no padding for
// shorter ones. Callers must have limited len to kMaxCoord first: neither the 33-byte arrays nor
// the request buffers are checked here.
void put_point(crypto_wr &w, const nimb_crypto_ecc_point *pt) {
  w.u32(pt->tag).u32(pt->len).bytes(pt->x, pt->len).bytes(pt->y, pt->len);
}

}  // namespace

extern "C" int32_t nimb_crypto_ecc_dp_init(nimb_crypto_ctx *ctx, const char *p, const char *a, const char *b,
                                           const char *gx, const char *gy, const char *n, const uint32_t *h) {
  static const char kName[] = "crypto_ecc_dp_init";
  crypto_fn_trace t("nimb_crypto_ecc_dp_init");
  if (!ctx || !p || !a || !b || !gx || !gy || !n || !h) {
    crypto_trace(CRYPTO_TRACE_FAIL, "Function: nimb_crypto_ecc_dp_init. Result [ ERROR ], NULL argument parameter\n");
    return t.end(-1);
  }
  const char *texts[6] = {p, a, b, gx, gy, n};
  uint32_t lens[6], total = 0;
  // Stores each length while summing; terminating NULs are not counted. Six 64-character strings
  // give a total of 384 and a request of 424 bytes, where the 40 covers command, context id, seven
  // lengths and the four cofactor bytes.
  for (int i = 0; i < 6; i++) total += lens[i] = static_cast<uint32_t>(strlen(texts[i]));
  crypto_buf req(40 + total), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr w(req.p);
  w.u32(37).u32(ctx->ctx_id);
  for (uint32_t l : lens) w.u32(l);
  // The seventh length belongs to the cofactor, which is binary and not text, so its size is
  // fixed.
  w.u32(4);
  for (int i = 0; i < 6; i++) w.bytes(texts[i], lens[i]);
  w.bytes(h, 4);
  return t.end(crypto_exchange(kName, req, rsp));
}

// Starts the library before looking at the arguments, so a library that fails to start gives 0
// even for a null ctx. On success the caller owns the context and ends it with
// nimb_crypto_ecc_deinit.
extern "C" int32_t nimb_crypto_ecc_init(nimb_crypto_ctx **ctx, uint32_t curve) {
  static const char kName[] = "nimb_crypto_ecc_init";
  crypto_fn_trace t(kName);
  if (init_crypto_lib() != 0) return t.end(0);
  if (!ctx) return t.end(crypto_null_arg(kName));
  *ctx = crypto_ctx_new(3);
  if (!*ctx) return t.end(crypto_no_memory(kName));
  if (curve > NIMB_CRYPTO_ECC_CUSTOM) return t.end(0);
  // The curve number indexes the table directly; the custom curve has no row, and its null set
  // skips the parameter command below.
  const curve_params *set = curve < 2 ? &kCurves[curve] : nullptr;
  (*ctx)->algo = NIMB_CRYPTO_ALGO_ECC;
  (*ctx)->param = 2;
  const uint32_t mode = 2;
  int32_t r = crypto_init_cmd("crypto_ecc_init", 36, *ctx, &mode);
  // Parameters go out only after the init command succeeded, and their result then replaces its
  // result.
  if (set && r == 1) r = nimb_crypto_ecc_dp_init(*ctx, set->p, set->a, set->b, set->gx, set->gy, set->n, &kCofactor);
  return t.end(r);
}

extern "C" int32_t nimb_crypto_ecc_dp_import(nimb_crypto_ctx *ctx, uint8_t format, uint32_t len, const uint8_t *data) {
  static const char kName[] = "crypto_ecc_dp_import";
  crypto_fn_trace t("nimb_crypto_ecc_dp_import");
  if (!ctx || !data || len == 0) return t.end(crypto_null_arg("nimb_crypto_ecc_dp_import"));
  // The 18 is three words, the format byte and the five trailing zeros.
  crypto_buf req(18 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(70).u32(ctx->ctx_id).u32(len).u8(format).bytes(data, len).zeros(5);
  return t.end(crypto_exchange(kName, req, rsp));
}

extern "C" int32_t nimb_crypto_ecc_keypair_generate(nimb_crypto_ctx *ctx) {
  crypto_fn_trace t("nimb_crypto_ecc_keypair_generate");
  if (!ctx) return t.end(crypto_null_arg(t.name));
  return t.end(crypto_simple("crypto_ecc_keypair_generate", 38, ctx));
}

// With out null this is a length query: no secret is requested and *len receives the size
// reported. Otherwise *len is the capacity on entry and the secret's length on success.
extern "C" int32_t nimb_crypto_ecdh_shared_key_derive(nimb_crypto_ctx *ctx, uint8_t *out, uint16_t *len,
                                                      const nimb_crypto_ecc_point *peer) {
  static const char kName[] = "crypto_ecdh_shared_key_derive";
  crypto_fn_trace t("nimb_crypto_ecdh_shared_key_derive");
  if (!ctx || !len || !peer || peer->len > kMaxCoord) return t.end(crypto_null_arg(t.name));
  const uint16_t want = out ? *len : 0;
  // The request needs up to 82 bytes: 10 before the point and 72 for the point. The reply holds a
  // 12-byte header, a 16-bit length and the secret, so a capacity of 32 makes it 46 bytes.
  crypto_buf req(90), rsp(out ? want + 14u : 15u);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr w(req.p);
  w.u32(39).u32(ctx->ctx_id).u16(want);
  put_point(w, peer);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    const uint16_t n = rsp.u16(12);
    // The length comes from the reply, so it is checked before the copy; out and the reply buffer
    // only have room for want bytes. On refusal *len keeps the caller's value.
    if (out && n > want) {
      crypto_trace(CRYPTO_TRACE_FAIL, "Function: %s. Result: [ FAIL ]  Error: secret length %u above %u\n", kName, n,
                   want);
      return t.end(0);
    }
    *len = n;
    if (out) memcpy(out, rsp.p + 14, n);
  }
  return t.end(r);
}

extern "C" int32_t nimb_crypto_ecdsa_sign(nimb_crypto_ctx *ctx, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                                          uint32_t sig_len) {
  static const char kName[] = "crypto_ecdsa_sign";
  crypto_fn_trace t("nimb_crypto_ecdsa_sign");
  if (!ctx || !hash || !sig) return t.end(crypto_null_arg(t.name));
  // The caller fixes the signature size: sig_len goes into the request, sizes the reply and is
  // copied whole. A 32-byte hash and 64-byte signature take 48 bytes out and 76 back.
  crypto_buf req(16 + hash_len), rsp(12 + sig_len);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(40).u32(ctx->ctx_id).u32(sig_len).u32(hash_len).bytes(hash, hash_len);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) memcpy(sig, rsp.p + 12, sig_len);
  return t.end(r);
}

// The public key is optional. A flag byte says whether a point follows the signature, and the
// request grows by 76 bytes only when it does.
extern "C" int32_t nimb_crypto_ecdsa_verify(nimb_crypto_ctx *ctx, const uint8_t *hash, uint32_t hash_len,
                                            const nimb_crypto_ecc_point *pub, const uint8_t *sig, uint32_t sig_len) {
  static const char kName[] = "crypto_ecdsa_verify";
  crypto_fn_trace t("nimb_crypto_ecdsa_verify");
  if (!ctx || !hash || !sig || (pub && pub->len > kMaxCoord)) return t.end(crypto_null_arg(t.name));
  crypto_trace(CRYPTO_TRACE_DETAIL, pub ? "Function: pubkey is not NULL\n" : "Function: pubkey is NULL\n");
  crypto_buf req(17 + hash_len + sig_len + (pub ? 76 : 0)), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr w(req.p);
  w.u32(41).u32(ctx->ctx_id).u8(pub ? 1 : 0).u32(hash_len).u32(sig_len).bytes(hash, hash_len).bytes(sig, sig_len);
  if (pub) put_point(w, pub);
  return t.end(crypto_exchange(kName, req, rsp));
}

extern "C" int32_t nimb_crypto_ecc_public_key_import(nimb_crypto_ctx *ctx, const nimb_crypto_ecc_point *pub) {
  static const char kName[] = "crypto_ecc_public_key_import";
  crypto_fn_trace t("nimb_crypto_ecc_public_key_import");
  if (!ctx || !pub || pub->len > kMaxCoord) return t.end(crypto_null_arg(t.name));
  crypto_buf req(84), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr w(req.p);
  w.u32(42).u32(ctx->ctx_id);
  put_point(w, pub);
  return t.end(crypto_exchange(kName, req, rsp));
}

extern "C" int32_t nimb_crypto_ecc_private_key_import(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t len) {
  static const char kName[] = "crypto_ecc_private_key_import";
  crypto_fn_trace t("nimb_crypto_ecc_private_key_import");
  // The limit of 32 also ensures that the cast to 16 bits below loses nothing.
  if (!ctx || !key || len == 0 || len > kMaxCoord) {
    crypto_trace(CRYPTO_TRACE_FAIL,
                 "Function: nimb_crypto_ecc_private_key_import. Result: [ FAIL ]  Error: argument parameter incorrect\n");
    return t.end(-1);
  }
  crypto_buf req(10 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(43).u32(ctx->ctx_id).u16(static_cast<uint16_t>(len)).bytes(key, len);
  return t.end(crypto_exchange(kName, req, rsp));
}

extern "C" int32_t nimb_crypto_ecc_public_key_export(nimb_crypto_ctx *ctx, nimb_crypto_ecc_point *pub) {
  static const char kName[] = "crypto_ecc_public_key_export";
  crypto_fn_trace t("nimb_crypto_ecc_public_key_export");
  if (!ctx || !pub) return t.end(crypto_null_arg(t.name));
  crypto_buf req(8), rsp(88);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(45).u32(ctx->ctx_id);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    // This length decides where Y starts and how much is copied, so it is checked first. At 32, X
    // lies at offset 20 and Y at 52.
    const uint32_t len = rsp.u32(16);
    if (len > kMaxCoord) {
      crypto_trace(CRYPTO_TRACE_FAIL, "Function: crypto_ecc_public_key_export. Result: [ FAIL ]  Error: result key size is too big");
      memset(pub, 0, sizeof *pub);
      return t.end(0);
    }
    // Clearing first leaves zeros behind coordinates shorter than the arrays.
    memset(pub, 0, sizeof *pub);
    pub->tag = rsp.u32(12);
    pub->len = len;
    memcpy(pub->x, rsp.p + 20, len);
    memcpy(pub->y, rsp.p + 20 + len, len);
  }
  return t.end(r);
}

extern "C" int32_t nimb_crypto_ecc_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint16_t *len) {
  static const char kName[] = "crypto_ecc_keyblob_export";
  crypto_fn_trace t("nimb_crypto_ecc_keyblob_export");
  if (!ctx || !len) return t.end(crypto_null_arg(t.name));
  // A null blob asks for the size only: zeroing *len makes the request ask for no bytes, and the
  // reply's length lands in *len. A caller can then allocate that much and call again.
  if (!blob) {
    *len = 0;
    crypto_trace(CRYPTO_TRACE_DETAIL, "Function: crypto_ecc_keyblob_export.keyblob is NULL\n");
  }
  const uint16_t want = *len;
  crypto_buf req(10), rsp(blob ? want + 14u : 15u);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(47).u32(ctx->ctx_id).u16(want);
  int32_t r = crypto_exchange(kName, req, rsp);
  if (r == 1) {
    const uint16_t n = rsp.u16(12);
    // A blob larger than the capacity is refused before anything is copied, leaving *len
    // unchanged.
    if (blob && n > want) return t.end(0);
    *len = n;
    if (blob) memcpy(blob, rsp.p + 14, n);
  }
  return t.end(r);
}

extern "C" int32_t nimb_crypto_ecc_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t len) {
  static const char kName[] = "crypto_ecc_keyblob_import";
  crypto_fn_trace t("nimb_crypto_ecc_keyblob_import");
  if (!ctx || !blob) return t.end(crypto_null_arg(t.name));
  crypto_buf req(12 + len), rsp(12);
  if (!req.p || !rsp.p) return t.end(crypto_no_memory(kName));
  crypto_wr(req.p).u32(46).u32(ctx->ctx_id).u32(len).bytes(blob, len);
  return t.end(crypto_exchange(kName, req, rsp));
}

// The record is freed whatever the command returned, so ctx must not be used again, not even to
// retry after a failure. The command goes first because it still needs the context.
extern "C" int32_t nimb_crypto_ecc_deinit(nimb_crypto_ctx *ctx) {
  crypto_fn_trace t("nimb_crypto_ecc_deinit");
  if (!ctx) return t.end(crypto_null_arg(t.name));
  int32_t r = crypto_simple("crypto_ecc_free", 48, ctx);
  nimb_os_free(ctx);
  return t.end(r);
}
