// GP operation handles: the algorithms the library accepts, and creating,
// describing, resetting, copying and freeing an operation. Every algorithm
// runs in software over the koru_SW contexts.
#include <cstring>

#include "gp_crypto.h"
#include "gp_operation.h"
#include "koru_ecc.h"
#include "koru_rsa.h"
#include "koru_sw.h"

namespace {

// Chooses the test key_size_ok applies to maxKeySize. none accepts only 0, list needs an exact
// match in sizes, any accepts every value, and the others are ranges with a step.
enum class key_rule : uint8_t { none, hmac, list, rsa, dsa_sha1, any, dh };
// Decides which context make_backend builds and how TEE_FreeOperation releases it, so a new value
// needs a branch in both switches.
enum class backend : uint8_t { hash, hmac, cbc_mac, aes, des, asym };

// One accepted algorithm with everything TEE_AllocateOperation needs to check the request and fill
// the record. Lengths in block and digest are bytes, while key sizes are bits.
struct alg_row {
  uint32_t alg;
  uint32_t algoClass;
  key_rule rule;
  // Both bounds are inclusive and in bits; they are read only under key_rule::hmac and stay 0 in
  // the other rows.
  uint32_t lo, hi;      // hmac range
  uint32_t sizes[3];    // list (0 ends)
  // How many key attributes the handle holds. RSA signature rows have 8 here for signing and 2 in
  // slots_other for verifying; RSA cipher rows have 2 for encrypting and 8 for decrypting.
  uint8_t slots;        // for the first allowed mode
  uint8_t slots_other;  // for the second (RSA, ECDSA)
  // Size of the blockBuf that make_backend allocates; 0 means the handle gets none, as for digests
  // and asymmetric algorithms.
  uint32_t block;
  // Becomes the record's digestLength. For a MAC row it is the length of the full tag, for a
  // signature row that of the hash being signed, and for ciphers 0.
  uint32_t digest;
  backend be;
  uint32_t param;       // hash id, or koru_SW cipher mode
  uint32_t underlying;  // the digest, or the CBC cipher of a CBC-MAC / CMAC
};

// Short names that keep the table rows below narrow.
constexpr uint32_t C = TEE_OPERATION_CIPHER, M = TEE_OPERATION_MAC, A = TEE_OPERATION_AE, D = TEE_OPERATION_DIGEST,
                   AC = TEE_OPERATION_ASYMMETRIC_CIPHER, AS = TEE_OPERATION_ASYMMETRIC_SIGNATURE,
                   KD = TEE_OPERATION_KEY_DERIVATION;

// An algorithm is supported exactly when it has a row here. Lookup goes by alg, so row order
// carries no meaning, but the fields are positional and must follow alg_row. Example: the AES XTS
// row takes 128 or 256 bits and 2 slots, one for each of its two AES keys.
const alg_row k_algs[] = {
    {TEE_ALG_MD5, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 16, backend::hash, KORU_SW_MD5, TEE_ALG_MD5},
    {TEE_ALG_SHA1, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 20, backend::hash, KORU_SW_SHA1, TEE_ALG_SHA1},
    {TEE_ALG_SHA224, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 28, backend::hash, KORU_SW_SHA224, TEE_ALG_SHA224},
    {TEE_ALG_SHA256, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 32, backend::hash, KORU_SW_SHA256, TEE_ALG_SHA256},
    {TEE_ALG_SHA384, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 48, backend::hash, KORU_SW_SHA384, TEE_ALG_SHA384},
    {TEE_ALG_SHA512, D, key_rule::none, 0, 0, {0, 0, 0}, 0, 0, 0, 64, backend::hash, KORU_SW_SHA512, TEE_ALG_SHA512},
    {TEE_ALG_HMAC_MD5, M, key_rule::hmac, 64, 512, {0, 0, 0}, 1, 1, 64, 16, backend::hmac, KORU_SW_MD5, TEE_ALG_MD5},
    {TEE_ALG_HMAC_SHA1, M, key_rule::hmac, 80, 512, {0, 0, 0}, 1, 1, 64, 20, backend::hmac, KORU_SW_SHA1,
     TEE_ALG_SHA1},
    {TEE_ALG_HMAC_SHA224, M, key_rule::hmac, 112, 512, {0, 0, 0}, 1, 1, 64, 28, backend::hmac, KORU_SW_SHA224,
     TEE_ALG_SHA224},
    {TEE_ALG_HMAC_SHA256, M, key_rule::hmac, 192, 1024, {0, 0, 0}, 1, 1, 64, 32, backend::hmac, KORU_SW_SHA256,
     TEE_ALG_SHA256},
    {TEE_ALG_HMAC_SHA384, M, key_rule::hmac, 256, 1024, {0, 0, 0}, 1, 1, 128, 48, backend::hmac, KORU_SW_SHA384,
     TEE_ALG_SHA384},
    {TEE_ALG_HMAC_SHA512, M, key_rule::hmac, 256, 1024, {0, 0, 0}, 1, 1, 128, 64, backend::hmac, KORU_SW_SHA512,
     TEE_ALG_SHA512},
    {TEE_ALG_AES_CBC_MAC_NOPAD, M, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 16, backend::cbc_mac, 0,
     TEE_ALG_AES_CBC_NOPAD},
    {TEE_ALG_AES_CBC_MAC_PKCS5, M, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 16, backend::cbc_mac, 0,
     TEE_ALG_AES_CBC_NOPAD},
    {TEE_ALG_AES_CMAC, M, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 16, backend::cbc_mac, 0,
     TEE_ALG_AES_CBC_NOPAD},
    {TEE_ALG_DES_CBC_MAC_NOPAD, M, key_rule::list, 0, 0, {64, 0, 0}, 1, 1, 8, 8, backend::cbc_mac, 0,
     TEE_ALG_DES_CBC_NOPAD},
    {TEE_ALG_DES_CBC_MAC_PKCS5, M, key_rule::list, 0, 0, {64, 0, 0}, 1, 1, 8, 8, backend::cbc_mac, 0,
     TEE_ALG_DES_CBC_NOPAD},
    {TEE_ALG_DES3_CBC_MAC_NOPAD, M, key_rule::list, 0, 0, {128, 192, 0}, 1, 1, 8, 8, backend::cbc_mac, 0,
     TEE_ALG_DES3_CBC_NOPAD},
    {TEE_ALG_DES3_CBC_MAC_PKCS5, M, key_rule::list, 0, 0, {128, 192, 0}, 1, 1, 8, 8, backend::cbc_mac, 0,
     TEE_ALG_DES3_CBC_NOPAD},
    {TEE_ALG_AES_ECB_NOPAD, C, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_ECB, 0},
    {TEE_ALG_AES_CBC_NOPAD, C, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_CBC, 0},
    {TEE_ALG_AES_CTR, C, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_CTR, 0},
    {TEE_ALG_AES_CTS, C, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_CBC_CS2, 0},
    {TEE_ALG_AES_XTS, C, key_rule::list, 0, 0, {128, 256, 0}, 2, 2, 16, 0, backend::aes, KORU_SW_MODE_XTS, 0},
    {TEE_ALG_AES_CCM, A, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_CCM, 0},
    {TEE_ALG_AES_GCM, A, key_rule::list, 0, 0, {128, 192, 256}, 1, 1, 16, 0, backend::aes, KORU_SW_MODE_GCM, 0},
    {TEE_ALG_DES_ECB_NOPAD, C, key_rule::list, 0, 0, {64, 0, 0}, 1, 1, 8, 0, backend::des, KORU_SW_MODE_ECB, 0},
    {TEE_ALG_DES_CBC_NOPAD, C, key_rule::list, 0, 0, {64, 0, 0}, 1, 1, 8, 0, backend::des, KORU_SW_MODE_CBC, 0},
    {TEE_ALG_DES3_ECB_NOPAD, C, key_rule::list, 0, 0, {128, 192, 0}, 1, 1, 8, 0, backend::des, KORU_SW_MODE_ECB, 0},
    {TEE_ALG_DES3_CBC_NOPAD, C, key_rule::list, 0, 0, {128, 192, 0}, 1, 1, 8, 0, backend::des, KORU_SW_MODE_CBC, 0},
    {TEE_ALG_RSA_NOPAD, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_V1_5, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA224, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA384, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512, AC, key_rule::rsa, 0, 0, {0, 0, 0}, 2, 8, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_MD5, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 16, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 20, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 28, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 32, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA384, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 48, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 64, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 20, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA224, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 28, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 32, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 48, backend::asym, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA512, AS, key_rule::rsa, 0, 0, {0, 0, 0}, 8, 2, 0, 64, backend::asym, 0, 0},
    {TEE_ALG_DSA_SHA1, AS, key_rule::dsa_sha1, 0, 0, {0, 0, 0}, 4, 4, 0, 20, backend::asym, 0, 0},
    {TEE_ALG_DSA_SHA224, AS, key_rule::list, 0, 0, {2048, 0, 0}, 4, 4, 0, 28, backend::asym, 0, 0},
    {TEE_ALG_DSA_SHA256, AS, key_rule::list, 0, 0, {2048, 3072, 0}, 4, 4, 0, 32, backend::asym, 0, 0},
    {TEE_ALG_ECDSA_SHA1, AS, key_rule::any, 0, 0, {0, 0, 0}, 2, 3, 0, 20, backend::asym, 0, 0},
    {TEE_ALG_ECDSA_SHA224, AS, key_rule::any, 0, 0, {0, 0, 0}, 2, 3, 0, 28, backend::asym, 0, 0},
    {TEE_ALG_ECDSA_SHA256, AS, key_rule::any, 0, 0, {0, 0, 0}, 2, 3, 0, 32, backend::asym, 0, 0},
    {TEE_ALG_ECDSA_SHA384, AS, key_rule::any, 0, 0, {0, 0, 0}, 2, 3, 0, 48, backend::asym, 0, 0},
    {TEE_ALG_ECDSA_SHA512, AS, key_rule::any, 0, 0, {0, 0, 0}, 2, 3, 0, 64, backend::asym, 0, 0},
    {TEE_ALG_ECDH_DERIVE_SHARED_SECRET, KD, key_rule::any, 0, 0, {0, 0, 0}, 4, 4, 0, 0, backend::asym, 0, 0},
    {TEE_ALG_DH_DERIVE_SHARED_SECRET, KD, key_rule::dh, 0, 0, {0, 0, 0}, 4, 4, 0, 0, backend::asym, 0, 0},
};

// Linear scan that returns nullptr for an unknown algorithm. The row lives in the static table, so
// the pointer stays valid and must not be freed.
const alg_row *alg_row_of(uint32_t alg) {
  for (const alg_row &r : k_algs)
    if (r.alg == alg) return &r;
  return nullptr;
}

// Judges the requested maximum key size in bits before any backend is built; later code, such as
// aes_size_index, counts on sizes having passed here.
bool key_size_ok(const alg_row &r, uint32_t bits) {
  switch (r.rule) {
  case key_rule::none: return bits == 0;
  // For HMAC SHA256 the range is 192 to 1024: 200 passes, 196 fails because it is not whole bytes,
  // and 184 fails as too short.
  case key_rule::hmac: return bits % 8 == 0 && bits >= r.lo && bits <= r.hi;
  case key_rule::list:
    // Unused entries are 0 and are skipped, otherwise a request for 0 bits would match the padding
    // of a row such as {64, 0, 0}.
    for (uint32_t s : r.sizes)
      if (s != 0 && s == bits) return true;
    return false;
  // The low eight bits must be clear, so sizes go in steps of 256: 1024 and 2048 pass, 1088 does
  // not. The largest size that passes is 4096, since 4128 is 0x1020.
  case key_rule::rsa: return bits >= 256 && bits <= 4128 && (bits & 0xFF) == 0;
  // Steps of 64 bits, so 512, 576 and so on up to 1024.
  case key_rule::dsa_sha1: return bits >= 512 && bits <= 1024 && bits % 64 == 0;
  // Used by the ECDSA and ECDH rows. The curve is not known at allocation, so no size is refused
  // here.
  case key_rule::any: return true;
  case key_rule::dh: return bits >= 256 && bits <= 2048 && bits % 8 == 0;
  }
  return false;
}

// The modes of a class, the first one first; 0xFF: none.
void modes_of(uint32_t algoClass, uint32_t out[2]) {
  // Classes with a single mode leave the second entry at 0xFF.
  out[0] = out[1] = 0xFF;
  switch (algoClass) {
  case TEE_OPERATION_DIGEST: out[0] = TEE_MODE_DIGEST; break;
  case TEE_OPERATION_MAC: out[0] = TEE_MODE_MAC; break;
  case TEE_OPERATION_CIPHER:
  case TEE_OPERATION_AE:
  case TEE_OPERATION_ASYMMETRIC_CIPHER:
    // The order matters: the slots field of a row belongs to out[0] and slots_other to out[1].
    // Swapping the two would give an RSA encrypt handle 8 slots and a decrypt handle 2.
    out[0] = TEE_MODE_ENCRYPT;
    out[1] = TEE_MODE_DECRYPT;
    break;
  case TEE_OPERATION_ASYMMETRIC_SIGNATURE:
    out[0] = TEE_MODE_SIGN;
    out[1] = TEE_MODE_VERIFY;
    break;
  case TEE_OPERATION_KEY_DERIVATION: out[0] = TEE_MODE_DERIVE; break;
  }
}

// Works out the usage bits recorded as requiredKeyUsage, from the class and, where the class has
// two directions, from the mode. It expects a mode that modes_of allows for the class; each
// two-way test treats any other value as the second mode.
uint32_t usage_of(const alg_row &r, uint32_t mode) {
  switch (r.algoClass) {
  // CBC-MAC and CMAC also ask for the encrypt usage, because they run on a nested CBC cipher
  // operation in encrypt mode; HMAC has no cipher beneath it.
  case TEE_OPERATION_MAC: return r.be == backend::hmac ? TEE_USAGE_MAC : TEE_USAGE_ENCRYPT | TEE_USAGE_MAC;
  case TEE_OPERATION_CIPHER:
  case TEE_OPERATION_AE: return mode == TEE_MODE_ENCRYPT ? TEE_USAGE_ENCRYPT : TEE_USAGE_DECRYPT;
  case TEE_OPERATION_ASYMMETRIC_CIPHER:
    // Unpadded RSA is the bare key operation: the public one serves encryption and verification
    // alike, the private one decryption and signing, so both usages are asked for.
    if (r.alg == TEE_ALG_RSA_NOPAD)
      return mode == TEE_MODE_ENCRYPT ? TEE_USAGE_ENCRYPT | TEE_USAGE_VERIFY : TEE_USAGE_DECRYPT | TEE_USAGE_SIGN;
    return mode == TEE_MODE_ENCRYPT ? TEE_USAGE_ENCRYPT : TEE_USAGE_DECRYPT;
  case TEE_OPERATION_ASYMMETRIC_SIGNATURE: return mode == TEE_MODE_SIGN ? TEE_USAGE_SIGN : TEE_USAGE_VERIFY;
  case TEE_OPERATION_KEY_DERIVATION: return TEE_USAGE_DERIVE;
  // Digests end here: they take no key and so need no usage.
  default: return 0;
  }
}

// Every size other than 256 and 192 gives the AES128 index, which is right only because
// key_size_ok has already limited AES rows to 128, 192 and 256.
uint32_t aes_size_index(uint32_t bits) {
  return bits == 256 ? KORU_SW_AES256 : bits == 192 ? KORU_SW_AES192 : KORU_SW_AES128;
}

// The low byte of an algorithm id names the cipher family, whatever the class. The CBC-MAC ids
// share it with the plain ciphers, so a caller that must tell them apart has to test
// is_cbc_mac_alg first, as GPCrypto_CopyCryptoHandle does.
bool is_des_alg(uint32_t alg) { return (alg & 0xFFu) == 0x11u || (alg & 0xFFu) == 0x13u; }
bool is_aes_alg(uint32_t alg) { return (alg & 0xFFu) == 0x10u; }
// A range test that relies on the HMAC ids being consecutive from MD5 to SHA512; is_digest_alg
// relies on the same for the digests.
bool is_hmac_alg(uint32_t alg) { return alg >= TEE_ALG_HMAC_MD5 && alg <= TEE_ALG_HMAC_SHA512; }
bool is_digest_alg(uint32_t alg) { return alg >= TEE_ALG_MD5 && alg <= TEE_ALG_SHA512; }
// The top four bits hold the class, and 3 is MAC. What remains after the HMACs is the CBC-MAC
// family, CMAC included.
bool is_cbc_mac_alg(uint32_t alg) { return (alg >> 28) == 3u && !is_hmac_alg(alg); }

// The DES context record: its first word is the koru_SW cipher handle.
constexpr uint32_t kDesContextWords = 4;

// Builds the context and sets its mode and direction, for allocation and again for every reset.
// The caller must have released an earlier context first, since rec->context is overwritten. On
// failure nothing is undone here; the record keeps what was made.
TEE_Result make_des_context(gp_op_record *rec, uint32_t mode_value, uint32_t direction) {
  auto *ctx = static_cast<uint32_t *>(TEE_Malloc(kDesContextWords * 4, 0));
  if (ctx == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  // Stored before the cipher is initialised, so that after a failure below free_des_context still
  // finds the memory. The address is kept in a 32-bit word, which requires addresses that fit in
  // one.
  rec->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  // Order is fixed by the short circuit: ctx[0] is the handle that Init fills in, and the two
  // SetParam calls need it.
  if (koru_SW_Cipher_DES_Init(ctx, 1) != KORU_SW_OK ||
      koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_MODE, &mode_value, 4) != KORU_SW_OK ||
      koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_DIRECTION, &direction, 4) != KORU_SW_OK)
    return TEE_ERROR_NOT_SUPPORTED;
  return TEE_SUCCESS;
}

// Turns the stored word back into the pointer make_des_context put there; a context of 0 gives a
// null pointer.
uint32_t *des_context(const gp_op_record *rec) {
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(rec->context));
}

// Releases the cipher handle, then wipes and frees the words that held it. Clearing rec->context
// makes a second call harmless and lets make_des_context store a new one.
void free_des_context(gp_op_record *rec) {
  uint32_t *ctx = des_context(rec);
  if (ctx == nullptr) return;
  // The words start as zero, because TEE_Malloc with hint 0 clears the memory, so a zero handle
  // means that Init never produced one and there is nothing to shut down.
  if (ctx[0] != 0 && koru_SW_Cipher_DES_DeInit(ctx) != KORU_SW_OK)
    GPC_PANIC("koru_SW_Cipher_DES_DeInit failed", TEE_ERROR_BAD_PARAMETERS);
  secure_fill(ctx, 0, kDesContextWords * 4);
  TEE_Free(ctx);
  rec->context = 0;
}

// Builds what can exist before a key is known. When a step fails, whatever was already made stays
// in rec, and TEE_AllocateOperation releases it through TEE_FreeOperation.
TEE_Result make_backend(const alg_row &row, gp_op_record *rec, uint32_t mode, uint32_t maxKeySize) {
  switch (row.be) {
  case backend::hash:
    if (koru_SW_Hash_Init(&rec->context, row.param) != KORU_SW_OK) {
      GPC_LOG(KORU_LOG_ERROR, "Hash_Init() failed.", TEE_ERROR_GENERIC);
      return TEE_ERROR_GENERIC;
    }
    // A digest needs neither key nor separate init, so it is ready as soon as its hash context
    // exists.
    rec->handleState |= TEE_HANDLE_FLAG_INITIALIZED;
    return TEE_SUCCESS;
  case backend::aes: {
    // Local copies, because SetParam takes an address. The mode doubles as the direction:
    // TEE_MODE_ENCRYPT is 0 and TEE_MODE_DECRYPT is 1.
    uint32_t m = row.param, dir = mode;
    if (koru_SW_Cipher_Init(&rec->context, aes_size_index(maxKeySize)) != KORU_SW_OK ||
        koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_MODE, &m, 4) != KORU_SW_OK ||
        koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_DIRECTION, &dir, 4) != KORU_SW_OK) {
      GPC_LOG(KORU_LOG_ERROR, "koru_SW_Cipher_Init error", TEE_ERROR_NOT_SUPPORTED);
      return TEE_ERROR_NOT_SUPPORTED;
    }
    break;
  }
  case backend::des: {
    TEE_Result r = make_des_context(rec, row.param, mode);
    if (r != TEE_SUCCESS) {
      GPC_LOG(KORU_LOG_ERROR, "koru_SW_Cipher_Init error", r);
      return r;
    }
    break;
  }
  case backend::hmac: koru_log(KORU_LOG_TRACE, "[%s] HMAC", "TEE_AllocateOperation"); break;
  // The context stays 0 here. Once the MAC runs, it holds the handle of a nested CBC operation
  // with the row's underlying algorithm.
  case backend::cbc_mac:
    koru_log(KORU_LOG_TRACE, row.alg == TEE_ALG_AES_CMAC ? "[%s] CMAC" : "[%s] CBC-MAC", "TEE_AllocateOperation");
    break;
  case backend::asym:
    // An RSA handle gets its key object now and keeps the pointer in context; gp_rsa_of gets it
    // back when the handle is freed.
    if (gp_is_rsa_alg(row.alg)) {
      koru_rsa_key *key = gp_rsa_new();
      if (key == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
      rec->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
      return TEE_SUCCESS;
    }
    // DH and DSA need no context: their numbers stay in the slots; the
    // curve domain of ECDSA and ECDH is made when the key (and so the
    // curve) is known.
    if (row.alg == TEE_ALG_DH_DERIVE_SHARED_SECRET || gp_is_ecc_alg(row.alg) || (row.alg & 0xF00000FFu) == 0x70000031u)
      return TEE_SUCCESS;
    return TEE_ERROR_NOT_SUPPORTED;
  }
  // Only the cipher and MAC backends get this far; hash and asym have returned. The buffer holds
  // one block, for example 16 bytes for AES and 128 for HMAC SHA512.
  if (row.block != 0) {
    rec->blockBuf = static_cast<uint8_t *>(TEE_Malloc(row.block, 0));
    if (rec->blockBuf == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  }
  return TEE_SUCCESS;
}

// Turns a handle of any class into its container and panics on a bad one, so callers need no error
// path of their own.
gp_key_container *checked_container(TEE_OperationHandle h) {
  TEE_Result r = GPCrypto_isTEEOperationHandleValid(h, kGpAnyClass);
  if (r != TEE_SUCCESS) GPC_PANIC("GPCrypto_isTEEOperationHandleValid() failed.", r);
  return gp_container(h);
}

}  // namespace

extern "C" {

// Checks the handle itself, then that it carries an operation record, then the class unless
// kGpAnyClass is passed. It reports a failure instead of panicking and leaves that choice to the
// caller.
TEE_Result GPCrypto_isTEEOperationHandleValid(TEE_OperationHandle operation, uint32_t algoClass) {
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) {
    GPC_LOG(KORU_LOG_ERROR, "GPMemoryMgmt_verifyHandle() failed.", r);
    return r;
  }
  const gp_op_record *rec = gp_record(gp_container(operation));
  // The handle can pass the first check and still have no record attached; the class test below
  // reads the record, so this must come first.
  if (rec == nullptr) {
    GPC_LOG(KORU_LOG_ERROR, "Bad Parameters chandle=NULL", TEE_ERROR_BAD_STATE);
    return TEE_ERROR_BAD_STATE;
  }
  if (algoClass != kGpAnyClass && algoClass != rec->algoClass) {
    koru_log(KORU_LOG_TRACE, "[%s] pCryptoObj->algoClass[0x%x] algoClass[0x%x]", __func__,
             static_cast<unsigned>(rec->algoClass), static_cast<unsigned>(algoClass));
    GPC_LOG(KORU_LOG_ERROR, "CryptoObj Algo_Class does not match. ", TEE_ERROR_BAD_STATE);
    return TEE_ERROR_BAD_STATE;
  }
  return TEE_SUCCESS;
}

// Allocates record and container, checks the request against the table, builds the backend, then
// the key slots, and fills in the descriptive fields last. The handle is stored in *operation
// early so that one failure path can release it; after a failure the caller finds TEE_HANDLE_NULL
// there.
TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize) {
  koru_log(KORU_LOG_TRACE, "[%s] alg=0x%08X mode=0x%08X, maxKeySize=%u", __func__, static_cast<unsigned>(algorithm),
           static_cast<unsigned>(mode), static_cast<unsigned>(maxKeySize));
  if (operation == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  // Hint 0 gives zeroed memory. TEE_FreeOperation depends on that: a zero algorithm, context or
  // buffer pointer tells it that the part was never made.
  auto *rec = static_cast<gp_op_record *>(TEE_Malloc(sizeof(gp_op_record), 0));
  auto *c = static_cast<gp_key_container *>(TEE_Malloc(sizeof(gp_key_container), 0));
  if (rec == nullptr || c == nullptr) {
    // Either pointer may be null here; TEE_Free ignores null.
    TEE_Free(rec);
    TEE_Free(c);
    *operation = TEE_HANDLE_NULL;
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  // The record must be attached before anything below can fail, because TEE_FreeOperation panics
  // on a container without one.
  c->tag = kKeyContainerTag;
  c->payload = rec;
  *operation = reinterpret_cast<TEE_OperationHandle>(c);
  koru_log(KORU_LOG_TRACE, "[%s] Case %x, maxkey size %d", __func__, static_cast<unsigned>(algorithm),
           static_cast<int>(maxKeySize));

  TEE_Result r = TEE_SUCCESS;
  const alg_row *row = alg_row_of(algorithm);
  uint32_t modes[2] = {0xFF, 0xFF};
  if (row != nullptr) modes_of(row->algoClass, modes);
  // The null test comes first, as key_size_ok dereferences the row. An unknown algorithm and a bad
  // key size give the same result.
  if (row == nullptr || !key_size_ok(*row, maxKeySize)) {
    r = TEE_ERROR_NOT_SUPPORTED;
  } else if (mode != modes[0] && mode != modes[1]) {
    if (row->algoClass == TEE_OPERATION_DIGEST)
      koru_log(KORU_LOG_TRACE, "[%s] Invalid DIGEST Operation. mode[0x%x] algo_class[0x%x]", __func__,
               static_cast<unsigned>(mode), static_cast<unsigned>(row->algoClass));
    else if (row->algoClass == TEE_OPERATION_MAC)
      koru_log(KORU_LOG_TRACE, "[%s] Invalid MAC Operation. mode[0x%x] algo_class[0x%x]", __func__,
               static_cast<unsigned>(mode), static_cast<unsigned>(row->algoClass));
    else if (row->algoClass == TEE_OPERATION_CIPHER || row->algoClass == TEE_OPERATION_AE)
      GPC_LOG(KORU_LOG_ERROR, "Cipher Incorrect Mode.", TEE_ERROR_NOT_SUPPORTED);
    r = TEE_ERROR_NOT_SUPPORTED;
  }
  if (r == TEE_SUCCESS) {
    // The algorithm has to be in the record before make_backend runs: TEE_FreeOperation picks the
    // backend to release by it, and a context from a half-finished setup would otherwise be left
    // behind.
    rec->algorithm = algorithm;
    rec->algoClass = row->algoClass;
    rec->mode = mode;
    rec->requiredKeyUsage = usage_of(*row, mode);
    // XTS is the one algorithm here with two keys. The flag later steers TEE_CopyOperation to
    // TEE_SetOperationKey2 and changes what TEE_GetOperationInfo reports.
    if (algorithm == TEE_ALG_AES_XTS) rec->handleState = TEE_HANDLE_FLAG_EXPECT_TWO_KEYS;
    r = make_backend(*row, rec, mode, maxKeySize);
  }
  if (r == TEE_SUCCESS) {
    // For an RSA signature handle, signing gives 8 slots and verifying 2. A digest gives 0 and
    // gets no slot array.
    uint32_t n = mode == modes[0] ? row->slots : row->slots_other;
    uint32_t ids[8] = {};
    // key_rule::any marks the ECDSA and ECDH rows, whose first slot is created with the curve
    // attribute id. The remaining ids stay 0.
    if (row->rule == key_rule::any) ids[0] = TEE_ATTR_ECC_CURVE;
    if (n != 0) {
      // The slot buffers are sized from maxKeySize, so a longer key must never be put into this
      // handle later.
      c->slots = gp_new_slots(ids, n, gp_bytes_of_bits(maxKeySize));
      if (c->slots == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
    }
    // The count is stored only once the array exists, so the failure path does not hand
    // gp_free_slots a count for a null array.
    if (r == TEE_SUCCESS) c->slotCount = n;
  }
  if (r != TEE_SUCCESS) {
    TEE_FreeOperation(*operation);
    *operation = TEE_HANDLE_NULL;
    GPC_LOG(KORU_LOG_ERROR, "Failed, gp_crypto_result=", r);
    // Only these two codes go back to the caller. Another one, such as TEE_ERROR_GENERIC from a
    // failed hash init, panics.
    if (r != TEE_ERROR_NOT_SUPPORTED && r != TEE_ERROR_OUT_OF_MEMORY) TEE_Panic(r);
    return r;
  }
  rec->operationClass = row->algoClass;
  rec->underlying = row->underlying;
  rec->digestLength = row->digest;
  rec->blockSize = row->block;
  rec->maxKeySize = maxKeySize;
  c->maxSize = maxKeySize;
  // A digest has no key to wait for, and TEE_ResetOperation panics without this flag.
  if (row->algoClass == TEE_OPERATION_DIGEST) rec->handleState |= TEE_HANDLE_FLAG_KEY_SET;
  return TEE_SUCCESS;
}

// Releases an operation in any stage of construction, so it also serves as the cleanup for a
// failed TEE_AllocateOperation. Buffers and backend go first, since their sizes and kind are read
// from the record, then the slots, the record and finally the container. A null handle panics.
void TEE_FreeOperation(TEE_OperationHandle operation) {
  koru_log(KORU_LOG_TRACE, "[%s] operation=%p", __func__, static_cast<void *>(operation));
  if (operation == nullptr) GPC_PANIC("operation NULL", TEE_ERROR_BAD_PARAMETERS);
  if (GPMemoryMgmt_verifyHandle(operation) != TEE_SUCCESS)
    GPC_PANIC("operation handle invalid", TEE_ERROR_BAD_PARAMETERS);
  gp_key_container *c = gp_container(operation);
  gp_op_record *rec = gp_record(c);
  if (rec == nullptr) GPC_PANIC("operation chandle NULL", TEE_ERROR_BAD_PARAMETERS);
  if (rec->blockBuf != nullptr) {
    secure_fill(rec->blockBuf, 0, rec->blockSize);
    TEE_Free(rec->blockBuf);
  }
  if (rec->aadBuf != nullptr) {
    secure_fill(rec->aadBuf, 0, rec->aadLen);
    TEE_Free(rec->aadBuf);
  }
  // A handle whose allocation failed half-way holds no algorithm yet, and
  // only what was built is released.
  const alg_row *row = rec->algorithm != 0 ? alg_row_of(rec->algorithm) : nullptr;
  if (row != nullptr) {
    switch (row->be) {
    case backend::aes:
      // A zero context means that the cipher was never initialised.
      if (rec->context != 0 && koru_SW_Cipher_DeInit(&rec->context) != KORU_SW_OK)
        GPC_PANIC("koru_SW_Cipher_DeInit failed", TEE_ERROR_BAD_PARAMETERS);
      break;
    case backend::des: free_des_context(rec); break;
    case backend::hmac:
      if (rec->context != 0) koru_SW_Hmac_Deinit(&rec->context);
      break;
    case backend::cbc_mac:
      // The context is itself an operation handle, so the function calls itself. That goes one
      // level deep, because the nested algorithm is a CBC cipher and not another MAC.
      if (rec->context != 0) TEE_FreeOperation(gp_nested_operation(rec));
      break;
    case backend::hash:
      if (rec->context != 0) koru_SW_Hash_Deinit(&rec->context);
      break;
    case backend::asym:
      if (gp_is_rsa_alg(rec->algorithm)) gp_rsa_free(gp_rsa_of(rec));
      if ((rec->algorithm & 0xF00000FFu) == 0x70000042u) koru_log(KORU_LOG_TRACE, "ECDSA Free");
      if (rec->algorithm == TEE_ALG_ECDH_DERIVE_SHARED_SECRET) koru_log(KORU_LOG_TRACE, "ECDH Free");
      // The curve domain appears only once a key is set, so a handle that never had one has
      // nothing to wipe.
      if (gp_is_ecc_alg(rec->algorithm) && rec->context != 0) {
        secure_fill(gp_ecc_of(rec), 0, sizeof(ecc_domain));
        TEE_Free(gp_ecc_of(rec));
      }
      break;
    }
  }
  rec->context = 0;
  gp_free_slots(c->slots, c->slotCount);
  // Wiped before it is freed, so that key sizes, state and pointers do not stay behind in the
  // heap.
  secure_fill(rec, 0, sizeof *rec);
  TEE_Free(rec);
  c->slots = nullptr;
  c->payload = nullptr;
  // Clearing the tag and the pointers before the free means the released memory no longer looks
  // like a live container.
  c->tag = 0;
  TEE_Free(c);
}

void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *operationInfo) {
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  const gp_op_record *rec = gp_record(gp_container(operation));
  if (operationInfo == nullptr || rec == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // One keySize and one usage cannot describe two keys, so an XTS handle reports 0 for both;
  // TEE_GetOperationInfoMultiple gives the values per key.
  bool two = (rec->handleState & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) != 0;
  *operationInfo = TEE_OperationInfo{rec->algorithm,  rec->operationClass,        rec->mode,
                                     rec->digestLength, rec->maxKeySize,        two ? 0 : rec->keySize,
                                     two ? 0 : rec->requiredKeyUsage, rec->handleState};
  const TEE_OperationInfo &i = *operationInfo;
  koru_log(KORU_LOG_TRACE, "[%s] Info: 0x%x / 0x%x / 0x%x / 0x%x / %u / %u / 0x%x / 0x%x", __func__,
           static_cast<unsigned>(i.algorithm), static_cast<unsigned>(i.operationClass), static_cast<unsigned>(i.mode),
           static_cast<unsigned>(i.digestLength), static_cast<unsigned>(i.maxKeySize),
           static_cast<unsigned>(i.keySize), static_cast<unsigned>(i.requiredKeyUsage),
           static_cast<unsigned>(i.handleState));
}

// Fills a fixed head followed by one entry per key slot. *operationSize is the buffer size on
// entry; when it is too small, it is replaced by the size needed and TEE_ERROR_SHORT_BUFFER is
// returned.
TEE_Result TEE_GetOperationInfoMultiple(TEE_OperationHandle operation, TEE_OperationInfoMultiple *info,
                                        uint32_t *operationSize) {
  koru_log(KORU_LOG_TRACE, "[%s] +", __func__);
  koru_log(KORU_LOG_TRACE, "[%s] VerifyHandle", __func__);
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) {
    koru_log(KORU_LOG_ERROR, "[%s] Bad Handle", __func__);
    GPC_PANIC0(r);
  }
  koru_log(KORU_LOG_TRACE, "[%s] Check operation", __func__);
  const gp_key_container *c = gp_container(operation);
  const gp_op_record *rec = gp_record(c);
  if (info == nullptr || rec == nullptr || operationSize == nullptr) {
    koru_log(KORU_LOG_ERROR, "[%s] Bad operation or op handle is NULL", __func__);
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  constexpr uint32_t head = sizeof(TEE_OperationInfoMultiple);
  // The comparison keeps the unsigned subtraction from wrapping when the buffer is smaller than
  // the head. The division rounds down, so room for one and a half entries counts as 1.
  uint32_t maxKeys = *operationSize < head ? 0 : (*operationSize - head) / sizeof(TEE_OperationInfoKey);
  koru_log(KORU_LOG_TRACE, "[%s] Set params (*operationSize = %u, maxKeys = %u )", __func__,
           static_cast<unsigned>(*operationSize), static_cast<unsigned>(maxKeys));
  // The head is written only into room the caller gave for it.
  if (*operationSize < head) {
    koru_log(KORU_LOG_ERROR, "[%s] Buffer too short for number of keys required", __func__);
    *operationSize = head + c->slotCount * static_cast<uint32_t>(sizeof(TEE_OperationInfoKey));
    return TEE_ERROR_SHORT_BUFFER;
  }
  // The head is filled before the entries are counted, so a caller whose buffer holds only the
  // head still learns numberOfKeys along with the short-buffer result.
  info->algorithm = rec->algorithm;
  info->operationClass = rec->operationClass;
  info->mode = rec->mode;
  info->digestLength = rec->digestLength;
  info->maxKeySize = rec->maxKeySize;
  info->handleState = rec->handleState;
  info->operationState = rec->operationState;
  // The slot count stands for the number of keys: 2 for XTS, 1 for the other ciphers, 0 for a
  // digest.
  info->numberOfKeys = c->slotCount;
  koru_log(KORU_LOG_TRACE, "[%s] Info: 0x%x / 0x%x / 0x%x / 0x%x / %u / 0x%x / 0x%x / %u", __func__,
           static_cast<unsigned>(info->algorithm), static_cast<unsigned>(info->operationClass),
           static_cast<unsigned>(info->mode), static_cast<unsigned>(info->digestLength),
           static_cast<unsigned>(info->maxKeySize), static_cast<unsigned>(info->handleState),
           static_cast<unsigned>(info->operationState), static_cast<unsigned>(info->numberOfKeys));
  // An XTS handle with room for one entry ends here: 2 exceeds 1, and the size becomes the head
  // plus two entries.
  if (info->numberOfKeys > maxKeys) {
    koru_log(KORU_LOG_ERROR, "[%s] Buffer too short for number of keys required", __func__);
    *operationSize = head + c->slotCount * static_cast<uint32_t>(sizeof(TEE_OperationInfoKey));
    return TEE_ERROR_SHORT_BUFFER;
  }
  for (uint32_t i = 0; i < info->numberOfKeys; i++) {
    // The record holds a single size and usage, so every entry gets the same pair.
    info->keyInformation[i] = TEE_OperationInfoKey{rec->keySize, rec->requiredKeyUsage};
    koru_log(KORU_LOG_TRACE, "[%s] key[%zu]: %u / 0x%x", __func__, static_cast<size_t>(i),
             static_cast<unsigned>(rec->keySize), static_cast<unsigned>(rec->requiredKeyUsage));
  }
  koru_log(KORU_LOG_TRACE, "[%s] -", __func__);
  return TEE_SUCCESS;
}

// Drops the running state and returns the operation to its initial state while the key stays in
// its slots. After it, everything but a digest needs a new init. A handle without a key panics.
void TEE_ResetOperation(TEE_OperationHandle operation) {
  gp_key_container *c = checked_container(operation);
  gp_op_record *rec = gp_record(c);
  if (rec == nullptr) GPC_PANIC("NULL chandle", TEE_ERROR_BAD_PARAMETERS);
  if (!(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Bad TEE_HANDLE_FLAG_KEY_SET state", TEE_ERROR_BAD_STATE);
  switch (rec->algoClass) {
  case TEE_OPERATION_CIPHER:
    if (rec->blockBuf != nullptr) secure_fill(rec->blockBuf, 0, rec->blockSize);
    rec->buffered = 0;
    // The DES context is replaced instead of reset. The old one must go first, because
    // make_des_context overwrites the pointer to it.
    if (is_des_alg(rec->algorithm)) {
      free_des_context(rec);
      // The mode is read back from the algorithm id, where bits 8 to 11 are 1 for CBC; the other
      // DES cipher rows are ECB.
      uint32_t m = (rec->algorithm & 0xF00u) == 0x100u ? KORU_SW_MODE_CBC : KORU_SW_MODE_ECB;
      if (make_des_context(rec, m, rec->mode == TEE_MODE_ENCRYPT ? 0 : 1) != TEE_SUCCESS)
        GPC_PANIC("Error in koru_SW_DES_xxx", TEE_ERROR_GENERIC);
    } else if (koru_SW_Cipher_Reset(rec->context) != KORU_SW_OK) {
      GPC_PANIC("Error in koru_SW_Cipher_Reset", TEE_ERROR_GENERIC);
    }
    break;
  case TEE_OPERATION_MAC:
    rec->finalised = 0;
    if (rec->blockBuf != nullptr) secure_fill(rec->blockBuf, 0, rec->blockSize);
    rec->buffered = 0;
    if (is_hmac_alg(rec->algorithm)) {
      // The HMAC context is made by the first MAC init; before it there is
      // nothing to reset.
      if (rec->context != 0 && koru_SW_Hmac_Reset(rec->context) != KORU_SW_OK)
        GPC_PANIC("koru_SW_Hmac_Reset() failed.", TEE_ERROR_GENERIC);
    } else if (rec->context != 0) {
      // The nested cipher is discarded along with its chaining state. Zeroing the context
      // afterwards keeps TEE_FreeOperation from releasing it a second time.
      TEE_FreeOperation(gp_nested_operation(rec));
      rec->context = 0;
    }
    break;
  case TEE_OPERATION_AE:
    if (rec->aadBuf != nullptr) {
      secure_fill(rec->aadBuf, 0, rec->aadLen);
      TEE_Free(rec->aadBuf);
      // TEE_FreeOperation frees this buffer when the pointer is not null, so it must be cleared
      // here.
      rec->aadBuf = nullptr;
    }
    if (koru_SW_Cipher_Reset(rec->context) != KORU_SW_OK) GPC_PANIC("koru_SW_Cipher_Reset() failed.", TEE_ERROR_GENERIC);
    break;
  case TEE_OPERATION_DIGEST:
    if (koru_SW_Hash_Reset(rec->context) != KORU_SW_OK) GPC_PANIC("koru_SW_Hash_Reset() failed.", TEE_ERROR_GENERIC);
    break;
  // Asymmetric and key derivation operations hold no running state; they leave with flags and
  // state unchanged.
  default: return;
  }
  // The hash context can take data again at once, so a digest keeps the flag.
  // TEE_HANDLE_FLAG_KEY_SET is left alone for all classes.
  if (rec->algoClass != TEE_OPERATION_DIGEST) rec->handleState &= ~TEE_HANDLE_FLAG_INITIALIZED;
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
}

}  // extern "C"

// Copies the whole record and then restores what belongs to the destination: its context, block
// buffer, key size limit and finalised mark. Both records must have the same algorithm, which
// TEE_CopyOperation checks, so that their block buffers are equally long.
void GPCrypto_CopyOperationInfo(gp_op_record *dst, const gp_op_record *src) {
  koru_log(KORU_LOG_TRACE, "[%s] ", __func__);
  uint8_t *own_block = dst->blockBuf;
  uint32_t own_max = dst->maxKeySize;
  // Has to happen before the assignment, which overwrites the pointer and would leak the buffer.
  if (dst->aadBuf != nullptr) {
    secure_fill(dst->aadBuf, 0, dst->aadLen);
    TEE_Free(dst->aadBuf);
    dst->aadBuf = nullptr;
  }
  uint32_t context = dst->context;
  uint8_t finalised = dst->finalised;
  *dst = *src;
  dst->context = context;
  dst->finalised = finalised;
  // The destination's slot buffers were sized by its own maximum; taking the
  // source's would let a later key overrun them.
  dst->maxKeySize = own_max;
  dst->blockBuf = own_block;
  // Only the bytes waiting in the source's buffer matter; with 5 bytes pending in a 16-byte AES
  // block, 5 are copied.
  if (own_block != nullptr && src->blockBuf != nullptr) std::memcpy(own_block, src->blockBuf, src->buffered);
  // The assignment left the source's pointer here. Keeping it would make both handles free the
  // same memory, so the data is duplicated below.
  dst->aadBuf = nullptr;
  if (src->aadBuf != nullptr && src->aadLen != 0) {
    dst->aadBuf = static_cast<uint8_t *>(TEE_Malloc(src->aadLen, 0));
    if (dst->aadBuf == nullptr) GPC_PANIC0(TEE_ERROR_OUT_OF_MEMORY);
    std::memcpy(dst->aadBuf, src->aadBuf, src->aadLen);
  }
}

// Copies the backend's running state first and the record after it. The branch order counts: the
// MAC tests come before the AES and DES tests, which look only at the low byte and would also
// match CBC-MAC ids.
void GPCrypto_CopyCryptoHandle(gp_op_record *dst, const gp_op_record *src) {
  koru_log(KORU_LOG_TRACE, "[%s] Algorithm: 0x%08X", __func__, static_cast<unsigned>(src->algorithm));
  uint32_t r = KORU_SW_OK;
  // The copy calls take the source context's handle itself as the value.
  const uint32_t from = src->context;
  const void *from_handle = reinterpret_cast<const void *>(static_cast<uintptr_t>(from));
  if (is_digest_alg(src->algorithm)) {
    const alg_row *row = alg_row_of(src->algorithm);
    r = koru_SW_Hash_SetParam(dst->context, KORU_SW_HASH_PARAM_COPY, from_handle, 4, row->param);
  } else if (is_hmac_alg(src->algorithm)) {
    // Without a source context the MAC was never started: nothing runs yet.
    if (from != 0) r = koru_SW_Hash_SetParam(dst->context, KORU_SW_HASH_PARAM_HMAC_COPY, from_handle, 0, 1);
  } else if (is_cbc_mac_alg(src->algorithm)) {
    // With no nested operation in the source, its MAC has not started and there is no chaining
    // state to carry over.
    if (from != 0) {
      if (dst->context == 0) {
        TEE_OperationHandle nested = TEE_HANDLE_NULL;
        // Uses the source's maximum key size, so that the key of the source's nested cipher fits
        // the new one.
        TEE_Result a = TEE_AllocateOperation(&nested, src->underlying, TEE_MODE_ENCRYPT, src->maxKeySize);
        if (a != TEE_SUCCESS) GPC_PANIC0(a);
        dst->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nested));
      }
      // Copies the nested CBC operation as a full operation, key and chaining state included; the
      // inner call ends in the plain cipher branch below.
      TEE_CopyOperation(gp_nested_operation(dst), gp_nested_operation(src));
    }
  } else if (is_aes_alg(src->algorithm) && src->algoClass != TEE_OPERATION_ASYMMETRIC_CIPHER) {
    r = koru_SW_Cipher_SetParam(dst->context, KORU_SW_PARAM_COPY, from_handle, 4);
  } else if (is_des_alg(src->algorithm)) {
    // The value passed is the cipher handle in the first word of each DES context, not the address
    // of the context.
    r = koru_SW_Cipher_DES_SetParam(des_context(dst)[0], 8,
                                    reinterpret_cast<const void *>(static_cast<uintptr_t>(des_context(src)[0])), 4);
  } else if (src->algoClass < TEE_OPERATION_ASYMMETRIC_CIPHER) {
    // A symmetric or digest algorithm that matched no branch is an error. Asymmetric and
    // derivation algorithms keep KORU_SW_OK, having no running state, and only their record is
    // copied.
    r = KORU_SW_FAILURE;
  }
  if (r != KORU_SW_OK) GPC_PANIC0(TEE_ERROR_GENERIC);
  GPCrypto_CopyOperationInfo(dst, src);
  // GPCrypto_CopyOperationInfo put the destination's own mark back; after a full state copy the
  // source's mark is the right one.
  dst->finalised = src->finalised;
}

// Makes the destination continue where the source stands: it is reset if in use, given the
// source's key, and then given the running state. Mismatched algorithm or mode, a key too long for
// the destination and any failing step panic.
extern "C" void TEE_CopyOperation(TEE_OperationHandle dstOperation, TEE_OperationHandle srcOperation) {
  koru_log(KORU_LOG_TRACE, "[%s] ", __func__);
  if (dstOperation == nullptr || srcOperation == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // TEE_SUCCESS is 0, so the result is nonzero when either check fails. If both fail, the panic
  // code is a mix of the two.
  TEE_Result r = GPMemoryMgmt_verifyHandle(dstOperation) | GPMemoryMgmt_verifyHandle(srcOperation);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  gp_op_record *dst = gp_record(gp_container(dstOperation));
  const gp_op_record *src = gp_record(gp_container(srcOperation));
  if (dst == nullptr || src == nullptr || dst->algorithm != src->algorithm || dst->mode != src->mode)
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (dst->operationState != TEE_OPERATION_STATE_INITIAL) TEE_ResetOperation(dstOperation);
  if (src->algoClass != TEE_OPERATION_DIGEST) {
    const bool two_keys = (src->handleState & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) != 0;
    // A source without a key must yield a destination without one, so a key already there is
    // cleared by setting a null key.
    if (!(src->handleState & TEE_HANDLE_FLAG_KEY_SET)) {
      if (dst->handleState & TEE_HANDLE_FLAG_KEY_SET) {
        TEE_Result r = two_keys ? TEE_SetOperationKey2(dstOperation, nullptr, nullptr)
                                : TEE_SetOperationKey(dstOperation, nullptr);
        if (r != TEE_SUCCESS) GPC_PANIC0(r);
      }
    } else if (two_keys) {
      // The two XTS keys travel as AES objects made from the source's slots.
      if (src->keySize > dst->maxKeySize) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
      const gp_key_container *sc = gp_container(srcOperation);
      // Both slots are read below, so a container with fewer must stop here.
      if (sc->slotCount < 2 || sc->slots == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
      TEE_ObjectHandle keys[2] = {TEE_HANDLE_NULL, TEE_HANDLE_NULL};
      TEE_Result r = TEE_SUCCESS;
      // Stops at the first failure; handles not reached stay TEE_HANDLE_NULL, which the freeing
      // loop below skips.
      for (int i = 0; i < 2 && r == TEE_SUCCESS; i++) {
        r = TEE_AllocateTransientObject(TEE_TYPE_AES, src->keySize, &keys[i]);
        if (r == TEE_SUCCESS) r = TEE_PopulateTransientObject(keys[i], &sc->slots[i], 1);
      }
      if (r == TEE_SUCCESS) r = TEE_SetOperationKey2(dstOperation, keys[0], keys[1]);
      // The temporary key objects are released before r is examined, so they go on success and
      // failure alike.
      for (TEE_ObjectHandle k : keys)
        if (k != TEE_HANDLE_NULL) TEE_FreeTransientObject(k);
      if (r != TEE_SUCCESS) GPC_PANIC0(r);
    } else {
      // The destination's slots were sized for its own maximum. A 256-bit key cannot go into a
      // handle allocated for 128.
      if (src->keySize > dst->maxKeySize) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
      // The source operation is passed in place of a key object: its container already holds the
      // key attributes, so no temporary object is needed.
      TEE_Result r = TEE_SetOperationKey(dstOperation, reinterpret_cast<TEE_ObjectHandle>(srcOperation));
      if (r != TEE_SUCCESS) GPC_PANIC0(r);
    }
    // The HMAC state copy needs a context in the destination, and only a MAC init creates one. It
    // comes after the key has been set, because the init works with that key.
    if (is_hmac_alg(src->algorithm) && dst->context == 0 && src->context != 0) TEE_MACInit(dstOperation, nullptr, 0);
  }
  // Runs last, so that the source's state and flags replace whatever setting the key and the MAC
  // init left in the destination.
  GPCrypto_CopyCryptoHandle(dst, src);
}
