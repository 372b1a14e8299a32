// RSA keys: generation, PKCS #8 import, SubjectPublicKeyInfo export, and
// encrypt, decrypt, sign and verify with their padding and digest rules.
// The whole message of an RSA operation is limited to the modulus size.
#include <cstring>

#include "koru_bigint.h"
#include "koru_pkcs8.h"
#include "koru_rsa.h"
#include "koru_utils.h"
#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// Runs RSA operations from begin to finish and moves keys in and out of one packed material
// buffer. That buffer starts with a little-endian directory of offset and length pairs; the parts
// follow in the order n, e, d, p, q, qinv, dp, dq. rsa_begin settles purpose, padding and digest,
// rsa_update feeds the hash or gathers raw bytes in overflowBuf, and rsa_finish builds a temporary
// working key, runs the primitive and drops the key. State between these calls lives in algCtx, so
// rsa_begin has to come first. Generation and import write the layout that export, secret
// encryption and upgrade read back.
constexpr uint32_t k_max_number = 512;
// The code below addresses the header by byte offsets, so a change in the struct's size has to
// stop the build.
static_assert(sizeof(lbx_rsa_key_blob_new_type_t) == LBX_RSA_HEADER_SIZE, "RSA material header");

// Hands the code back unchanged, so an error path can log and return in one expression.
int32_t failed(const char *where, int32_t rc) {
  koru_log(KORU_LOG_ERROR, "%s: %d", where, static_cast<int>(rc));
  return rc;
}

// Assembles the value byte by byte, so neither the alignment of p nor the host byte order matters:
// bytes 00 01 00 00 give 256.
uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One directory entry. The offset counts from the start of the material, header included, and an
// absent part has both fields zero.
struct rsa_part {
  uint32_t offset;
  uint32_t length;
};

// A component of the material, checked to lie inside it.
bool material_part(const uint8_t *m, uint32_t size, uint32_t which, rsa_part *out) {
  if (m == nullptr || size < LBX_RSA_HEADER_SIZE || which >= LBX_RSA_PARTS) return false;
  // Each entry takes eight bytes: for d, index 2, the offset sits at bytes 16 to 19 and the length
  // at 20 to 23.
  out->offset = get_le32(m + 8 * which);
  out->length = get_le32(m + 8 * which + 4);
  // An absent part passes here, so callers that need the part must test the length themselves.
  if (out->length == 0) return out->offset == 0;
  // The length is compared with the space left, since offset + length could wrap in 32 bits. With
  // size 1000 and offset 900, a length of 100 passes and 101 fails.
  return out->offset >= LBX_RSA_HEADER_SIZE && out->offset <= size && out->length <= size - out->offset;
}

// Revision outranks version: revision 4 with version 0 passes a request for version 2, while
// revision 2 fails whatever its version.
bool format_at_least(const lbx_tee_params &p, uint32_t version) {
  return (p.revision == 3 && p.version >= version) || p.revision > 3;
}

// Indexed by digest value, so the table must keep the order of the LBX_DIGEST constants. The bound
// check keeps a larger value from reading past the end.
uint32_t sig_hash_idx(uint32_t digest) {
  static const uint32_t idx[] = {KORU_HASH_IDX_NONE,   KORU_HASH_IDX_MD5,    KORU_HASH_IDX_SHA1,  KORU_HASH_IDX_SHA224,
                                 KORU_HASH_IDX_SHA256, KORU_HASH_IDX_SHA384, KORU_HASH_IDX_SHA512};
  return digest <= LBX_DIGEST_SHA_2_512 ? idx[digest] : 0;
}

// Indexed like sig_hash_idx; the result goes into the OAEP padding info that finish_crypt passes
// to the primitive.
uint32_t oaep_row(uint32_t digest) {
  static const uint32_t row[] = {1, 7, 2, 9, 8, 10, 11};
  return digest <= LBX_DIGEST_SHA_2_512 ? row[digest] : 0;
}

// Feeds the length check for PKCS #1 v1.5 signatures in finish_signature. SHA-256 gives 19, so its
// encoded digest takes 19 + 32 = 51 bytes.
uint32_t digest_info_prefix(uint32_t digest) {
  static const uint32_t prefix[] = {0, 0, 15, 0, 19, 19, 19};
  return digest <= LBX_DIGEST_SHA_2_512 ? prefix[digest] : 0;
}

// Clamps the count to the array's capacity first, so an oversized count in the key's parameters
// cannot drive the loop past the list.
bool listed(const uint32_t *list, uint32_t count, uint32_t cap, uint32_t value) {
  if (count > cap) count = cap;
  for (uint32_t i = 0; i < count; i++)
    if (list[i] == value) return true;
  return false;
}

// CRT needs format 3.1 or later, a key of at least 512 bits and all of p, q, qinv, dp and dq. A
// false result is no error: the caller then works with d alone.
bool crt_usable(const lbx_operation *op) {
  const lbx_keyblob &kb = op->keyblob;
  if (!format_at_least(kb.teeParams, 1) || kb.teeParams.keySize < 512) return false;
  for (uint32_t i = LBX_RSA_P; i < LBX_RSA_PARTS; i++) {
    rsa_part part{};
    if (!material_part(kb.keyMaterial.key_material, kb.keyMaterial.key_material_size, i, &part) || part.length == 0)
      return false;
  }
  return true;
}

// Zeroed so that slots not yet filled are null rather than garbage when a half-built key is
// released.
koru_rsa_key *new_key_record() {
  koru_rsa_key *key = static_cast<koru_rsa_key *>(koru_malloc(sizeof(koru_rsa_key)));
  if (key != nullptr) std::memset(key, 0, sizeof *key);
  return key;
}

// Maps a directory index to its field, so loops can walk the parts in material order. An index
// past dp lands on dq, so callers keep which below LBX_RSA_PARTS.
s_bigint **key_slot(koru_rsa_key *key, uint32_t which) {
  switch (which) {
  case LBX_RSA_N: return &key->n;
  case LBX_RSA_E: return &key->e;
  case LBX_RSA_D: return &key->d;
  case LBX_RSA_P: return &key->p;
  case LBX_RSA_Q: return &key->q;
  case LBX_RSA_QINV: return &key->qinv;
  case LBX_RSA_DP: return &key->dp;
  default: return &key->dq;
  }
}

// The working key of a finish from the key material: n and e always, the
// private parts unless the key lives in the secure processor.
int32_t build_working_key(lbx_operation *op, bool crt) {
  const lbx_key_material &km = op->keyblob.keyMaterial;
  koru_rsa_key *key = new_key_record();
  if (key == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  // Attached before it is filled: after the early returns below, rsa_finish still reaches the
  // partial key through algCtx and releases it.
  op->algCtx.rsaKey = key;
  // Relies on the order of the part indexes, since the loop loads everything from n up to this
  // one.
  uint32_t last = lbx_is_spu_key(op) ? LBX_RSA_E : (crt ? LBX_RSA_DQ : LBX_RSA_D);
  for (uint32_t i = LBX_RSA_N; i <= last; i++) {
    rsa_part part{};
    // Unlike in material_part, an empty part is a failure here. Outside the secure processor d is
    // required even for encrypt and verify.
    if (!material_part(km.key_material, km.key_material_size, i, &part) || part.length == 0)
      return LBX_ERR_MEMORY_ALLOCATION_FAILED;
    if (lbx2_rsa_init_key(key_slot(key, i), km.key_material + part.offset, part.length) != 0)
      return LBX_ERR_MEMORY_ALLOCATION_FAILED;
    // The padding and buffer checks of the finish code use this size, which comes from the
    // material and not from keySize: 256 bytes give 2048 bits.
    if (i == LBX_RSA_N) key->bits = part.length * 8;
  }
  return 0;
}

// Clears the pointer after the release, so a later rsa_abort does not meet a freed key.
void free_working_key(lbx_operation *op) {
  lbx2_rsa_free_key(op->algCtx.rsaKey);
  op->algCtx.rsaKey = nullptr;
}

// Taken from the parameters, for the calls made before a working key exists.
uint32_t key_bytes(const lbx_operation *op) { return op->keyblob.teeParams.keySize / 8; }

int32_t ensure_overflow(lbx_operation *op, uint32_t size) {
  lbx_alg_ctx &c = op->algCtx;
  // Repeated calls keep the buffer and the bytes gathered in it, so rsa_update and the finish code
  // can both call this without losing input.
  if (c.overflowBuf != nullptr) return 0;
  // A zero size still asks for one byte, so a null result means failure alone; overflowBufSize
  // keeps the zero.
  c.overflowBuf = static_cast<uint8_t *>(koru_malloc(size == 0 ? 1 : size));
  if (c.overflowBuf == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  std::memset(c.overflowBuf, 0, size == 0 ? 1 : size);
  c.overflowBufSize = size;
  c.overflowBufOffset = 0;
  return 0;
}

// Pads on the left with zeros, in place, which keeps the big-endian value: with a 2048-bit key,
// 250 bytes move up by 6 and bytes 0 to 5 become zero. The buffer must hold a full modulus even
// for a short message.
int32_t rsa_pad_none(uint8_t *data, uint32_t *length, uint32_t capacity, const koru_rsa_key *key) {
  uint32_t k = key->bits / 8;
  if (*length > k || capacity < k) {
    koru_log(KORU_LOG_ERROR, "Msg len greater than key size for LBX_PAD_NONE in %s", "rsa_pad_none");
    return LBX_ERR_INVALID_INPUT_LENGTH;
  }
  if (*length < k) {
    uint32_t shift = k - *length;
    // Source and destination can overlap, hence memmove. The fill comes second, or it would
    // overwrite the start of the message.
    std::memmove(data + shift, data, *length);
    std::memset(data, 0, shift);
    *length = k;
  }
  // The length check is not enough: a message of k bytes can still be a larger number than the
  // modulus.
  return lbx2_util_check_msg_gt_modulus(data, *length, key);
}

// Decides where message bytes go: into the hash for signatures with a digest, into overflowBuf
// otherwise. rsa_update and finish_signature must agree on this. An OAEP digest does not count, as
// it belongs to the padding.
bool uses_digest(const lbx_alg_ctx &c) {
  return (c.purpose == LBX_PURPOSE_SIGN || c.purpose == LBX_PURPOSE_VERIFY) && c.digest != LBX_DIGEST_NONE;
}

int32_t finish_crypt(lbx_operation *op, uint8_t *output, uint32_t capacity, uint32_t *written) {
  lbx_alg_ctx &c = op->algCtx;
  koru_rsa_key *key = c.rsaKey;
  uint32_t k = key->bits / 8;
  // Asks for a full modulus of room even on decryption, where the plaintext may be shorter.
  if (output == nullptr || capacity < k) return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
  uint32_t dbytes = lbx_digest_bits(c.digest) / 8;
  uint32_t koru_pad = KORU_RSA_NO_PAD;
  koru_rsa_oaep_pad_info oaep{oaep_row(c.digest), nullptr, 0};
  if (c.padding == LBX_PAD_RSA_PKCS1_1_5_ENCRYPT) koru_pad = KORU_RSA_PAD_PKCS1_ENCRYPT;
  if (c.padding == LBX_PAD_RSA_OAEP) koru_pad = KORU_RSA_PAD_OAEP;
  uint32_t out_len = capacity;
  int rc = 0;
  if (c.purpose == LBX_PURPOSE_DECRYPT) {
    // No buffer means that no input arrived. Encryption differs: it allocates one and goes on with
    // an empty message.
    if (c.overflowBuf == nullptr) {
      koru_log(KORU_LOG_ERROR, "overflow_buf NULL in %s", "rsa_finish");
      return LBX_ERR_INVALID_ARGUMENT;
    }
    uint32_t len = c.overflowBufOffset;
    if (c.padding == LBX_PAD_NONE) {
      int32_t r = rsa_pad_none(c.overflowBuf, &len, c.overflowBufSize, key);
      if (r != 0) return r;
      c.overflowBufOffset = len;
    } else if (c.padding == LBX_PAD_RSA_PKCS1_1_5_ENCRYPT) {
      // Padded ciphertext must be exactly one modulus long, while the unpadded case accepts less.
      // OAEP also needs room for two digests and two bytes, 66 for SHA-256.
      if (len != k) return LBX_ERR_INVALID_INPUT_LENGTH;
    } else if (len != k || len < (dbytes == 0 ? 42 : 2 * dbytes + 2)) {
      return LBX_ERR_INVALID_INPUT_LENGTH;
    }
    bool crt = crt_usable(op);
    key->type = crt ? KORU_RSA_KEY_PRIVATE_CRT : KORU_RSA_KEY_PRIVATE;
    rc = koru_rsa_decrypt(key, koru_pad, &oaep, c.overflowBuf, len, output, &out_len);
    // A failed CRT run gets a second try with d alone. out_len is set back first, since the failed
    // call may have changed it.
    if (rc != 0 && crt) {
      koru_log(KORU_LOG_ERROR, "lbx2_rsa_decrypt failed with ret: %d", rc);
      key->type = KORU_RSA_KEY_PRIVATE;
      out_len = capacity;
      rc = koru_rsa_decrypt(key, koru_pad, &oaep, c.overflowBuf, len, output, &out_len);
    }
  } else {
    int32_t r = ensure_overflow(op, k);
    if (r != 0) return r;
    uint32_t len = c.overflowBufOffset;
    if (c.padding == LBX_PAD_NONE) {
      if ((r = rsa_pad_none(c.overflowBuf, &len, c.overflowBufSize, key)) != 0) return r;
      c.overflowBufOffset = len;
    } else if (c.padding == LBX_PAD_RSA_PKCS1_1_5_ENCRYPT) {
      // This padding takes 11 bytes: two fixed ones, at least eight of filler and a zero
      // separator. A 256-byte modulus thus carries up to 245. Testing k first keeps the
      // subtraction from wrapping.
      if (k < 11 || len > k - 11) return LBX_ERR_INVALID_INPUT_LENGTH;
    } else {
      // OAEP spends two digests and two bytes: with SHA-256 and a 256-byte modulus, 256 - 64 - 2 =
      // 190 bytes are left for the message.
      uint32_t h = dbytes == 0 ? 40 : 2 * dbytes;
      if (k < h + 2 || len > k - h - 2) return LBX_ERR_INVALID_INPUT_LENGTH;
    }
    key->type = KORU_RSA_KEY_PUBLIC;
    rc = koru_rsa_encrypt(key, koru_pad, &oaep, c.overflowBuf, len, output, &out_len);
  }
  if (rc != 0) {
    // Wipes the whole capacity, so partial output does not stay with the caller, and returns one
    // code whatever the primitive reported.
    secure_fill(output, 0, capacity);
    return LBX_ERR_CRYPTO_FAILURE;
  }
  *written = out_len;
  return 0;
}

// Prepares the message the same way for both purposes, then signs or verifies. From the switch on,
// errors are collected in rc instead of returned, so that the digest buffer is wiped and freed at
// the single exit.
int32_t finish_signature(lbx_operation *op, const uint8_t *signature, uint32_t signature_length, uint8_t *output,
                         uint32_t capacity, uint32_t *written) {
  lbx_alg_ctx &c = op->algCtx;
  koru_rsa_key *key = c.rsaKey;
  uint32_t k = key->bits / 8;
  uint8_t *digest = nullptr;
  uint32_t dbytes = lbx_digest_bits(c.digest) / 8;
  const uint8_t *msg = nullptr;
  uint32_t msg_len = 0;
  int32_t rc = 0;
  if (uses_digest(c)) {
    digest = static_cast<uint8_t *>(koru_malloc(dbytes));
    if (digest == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
    if ((rc = lbx_hash_final(op, digest, dbytes)) != 0) {
      koru_free(digest);
      return rc;
    }
    msg = digest;
    msg_len = dbytes;
  } else {
    // An operation without input has no buffer yet; this turns the empty message into a valid
    // pointer with length zero.
    if ((rc = ensure_overflow(op, k)) != 0) return rc;
    msg = c.overflowBuf;
    msg_len = c.overflowBufOffset;
  }
  uint32_t koru_pad = KORU_RSA_NO_PAD;
  koru_rsa_pss_pad_info pss{sig_hash_idx(c.digest), 0};
  switch (c.padding) {
  case LBX_PAD_RSA_PKCS1_1_5_SIGN: {
    uint32_t prefix = digest_info_prefix(c.digest);
    // The modulus must hold prefix, padding and message: for SHA-256, 19 + 11 + 32 = 62 bytes. The
    // first test keeps the subtraction from wrapping.
    if (k < prefix + 11 || msg_len > k - prefix - 11) rc = LBX_ERR_INVALID_INPUT_LENGTH;
    koru_pad = KORU_RSA_PAD_PKCS1_SIGN;
    break;
  }
  case LBX_PAD_RSA_PSS:
    if (msg_len == 0)
      rc = LBX_ERR_INCOMPATIBLE_DIGEST;
    else if (k < 2 * msg_len + 2)
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    // Signing uses a salt as long as the digest; verification selects the any-salt padding mode
    // instead.
    pss.saltlen = msg_len;
    koru_pad = c.purpose == LBX_PURPOSE_SIGN ? KORU_RSA_PAD_PSS : KORU_RSA_PAD_PSS_ANY_SALT;
    break;
  case LBX_PAD_NONE:
    // Raw RSA works on the message itself, so a digest is refused. Padding happens inside
    // overflowBuf, which keeps msg valid, but msg_len must be read again because the message grows
    // to k bytes.
    if (c.digest != LBX_DIGEST_NONE) {
      rc = LBX_ERR_INCOMPATIBLE_PADDING_MODE;
    } else {
      rc = rsa_pad_none(c.overflowBuf, &c.overflowBufOffset, c.overflowBufSize, key);
      msg_len = c.overflowBufOffset;
    }
    break;
  default:
    rc = LBX_ERR_UNSUPPORTED_PADDING_MODE;
  }
  if (rc == 0 && c.purpose == LBX_PURPOSE_SIGN) {
    uint32_t sig_len = capacity;
    if (output == nullptr || capacity < k) {
      rc = LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
    } else if (lbx_is_spu_key(op)) {
      spu_sign(op, msg, msg_len, output, &sig_len);
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else {
      bool crt = crt_usable(op);
      key->type = crt ? KORU_RSA_KEY_PRIVATE_CRT : KORU_RSA_KEY_PRIVATE;
      int r = koru_rsa_sign_hash(key, koru_pad, &pss, pss.hashidx, msg, msg_len, output, &sig_len);
      // The same fallback as in finish_crypt, again with the length set back to the capacity
      // before the second call.
      if (r != 0 && crt) {
        koru_log(KORU_LOG_ERROR, "lbx2_rsa_sign_hash failed with ret: %d", r);
        key->type = KORU_RSA_KEY_PRIVATE;
        sig_len = capacity;
        r = koru_rsa_sign_hash(key, koru_pad, &pss, pss.hashidx, msg, msg_len, output, &sig_len);
      }
      if (r != 0)
        rc = LBX_ERR_INVALID_INPUT_LENGTH;
      else
        *written = sig_len;
    }
  } else if (rc == 0) {
    // A missing or short signature counts as a failed verification, not as a bad argument.
    if (signature == nullptr || signature_length < k) {
      rc = LBX_ERR_VERIFICATION_FAILED;
    } else {
      key->type = KORU_RSA_KEY_PUBLIC;
      if (koru_rsa_verify_signature(key, koru_pad, &pss, pss.hashidx, msg, msg_len, signature, signature_length) != 0)
        rc = LBX_ERR_VERIFICATION_FAILED;
    }
    *written = 0;
  }
  if (digest != nullptr) {
    secure_fill(digest, 0, dbytes);
    koru_free(digest);
  }
  return rc;
}

// Packs a generated key and hands the buffer to the key blob on success. On failure the
// half-written buffer may already hold private numbers, so it is wiped before it is freed.
int32_t lbx_rsa_serialize_key(lbx_operation *op, koru_rsa_key *key) {
  uint32_t n_bytes = key->bits / 8;
  // Room for eight numbers of modulus size, more than needed, as p, q and the CRT values are about
  // half as long. For 2048 bits that is the header plus 2048 bytes.
  uint32_t size = LBX_RSA_HEADER_SIZE + 8 * n_bytes;
  uint8_t *m = static_cast<uint8_t *>(koru_malloc(size));
  if (m == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  std::memset(m, 0, size);
  uint32_t at = LBX_RSA_HEADER_SIZE;
  for (uint32_t i = 0; i < LBX_RSA_PARTS; i++) {
    uint32_t len = 0;
    const s_bigint *num = *key_slot(key, i);
    // The limit is 512 bytes or the space left, whichever is smaller. Since at advances by the
    // real length, the parts lie back to back.
    if (lbx2_bigint_to_bin(m + at, &len, num, k_max_number < size - at ? k_max_number : size - at) != 0) {
      secure_fill(m, 0, size);
      koru_free(m);
      return -1;
    }
    put_le32(m + 8 * i, len == 0 ? 0 : at);
    put_le32(m + 8 * i + 4, len);
    at += len;
  }
  op->keyblob.keyMaterial.key_material = m;
  // Records the bytes used, not the larger allocation.
  op->keyblob.keyMaterial.key_material_size = at;
  return 0;
}

}  // namespace

int32_t rsa_generate(lbx_operation *key) {
  lbx_tee_params &p = key->keyblob.teeParams;
  // Sizes start at 256 bits and go up in steps of 64 to what a bigint holds: 2048 passes, 2050
  // does not.
  if (!p.keySize_present || p.keySize < 256 || p.keySize % 64 != 0 || p.keySize / 8 > BIGINT_MAX_BYTES)
    return failed("rsa_generate", LBX_ERR_UNSUPPORTED_KEY_SIZE);
  if (!p.rsaPublicExponent_present || (p.rsaPublicExponent != 3 && p.rsaPublicExponent != 65537)) {
    koru_log(KORU_LOG_ERROR, "rsaPublicExponent error: %llu", static_cast<unsigned long long>(p.rsaPublicExponent));
    return LBX_ERR_INVALID_ARGUMENT;
  }
  koru_rsa_key *work = new_key_record();
  int32_t rc = work == nullptr ? LBX_ERR_MEMORY_ALLOCATION_FAILED : 0;
  for (uint32_t i = 0; rc == 0 && i < LBX_RSA_PARTS; i++) {
    if (koru_util_init_s_bigint(key_slot(work, i)) != 0) {
      koru_log(KORU_LOG_ERROR, "lbx2_util_init_s_bigint failed");
      rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    }
  }
  if (rc == 0) {
    // The same 512-bit limit as in crt_usable; the two have to change together.
    work->type = p.keySize >= 512 ? KORU_RSA_KEY_PAIR_CRT : KORU_RSA_KEY_PAIR;
    uint8_t e[5];
    // Big-endian in five bytes: 65537 becomes 00 00 01 00 01.
    for (int i = 0; i < 5; i++) e[i] = static_cast<uint8_t>(p.rsaPublicExponent >> (8 * (4 - i)));
    rc = koru_rsa_key_gen(work, p.keySize / 8, e, sizeof e);
    if (rc != 0) koru_log(KORU_LOG_ERROR, "%s: koru_rsa_key_gen: %d", "rsa_generate", static_cast<int>(rc));
  }
  if (rc == 0) rc = lbx_rsa_serialize_key(key, work);
  // The material has its own copy of the numbers by now, so the working key goes on success and
  // failure alike.
  lbx2_rsa_free_key(work);
  if (rc != 0) return failed("rsa_generate", rc);
  return 0;
}

// Fixes the rules of the operation before any data is taken: which parameters must be present,
// then what the key allows, then which padding, purpose and digest fit together. The hash is
// started last, so a refused combination does not start one.
int32_t rsa_begin(lbx_operation *operation) {
  lbx_alg_ctx &c = operation->algCtx;
  const lbx_tee_params &p = operation->keyblob.teeParams;
  if (!c.purpose_present || c.purpose > LBX_PURPOSE_VERIFY) return failed("rsa_begin", LBX_ERR_UNSUPPORTED_PURPOSE);
  if (!c.padding_present) return failed("rsa_begin", LBX_ERR_UNSUPPORTED_PADDING_MODE);
  bool signing = c.purpose == LBX_PURPOSE_SIGN || c.purpose == LBX_PURPOSE_VERIFY;
  bool needs_digest = signing || c.padding == LBX_PAD_RSA_OAEP;
  if ((needs_digest && !c.digest_present) || (c.digest_present && c.digest > LBX_DIGEST_SHA_2_512))
    return failed("rsa_begin", LBX_ERR_UNSUPPORTED_DIGEST);
  // From here on the digest can be read without looking at digest_present, as uses_digest does.
  if (!c.digest_present) c.digest = LBX_DIGEST_NONE;
  // The key's own lists bind the private operations; encrypt and verify need just the public half
  // and skip them.
  if (c.purpose == LBX_PURPOSE_DECRYPT || c.purpose == LBX_PURPOSE_SIGN) {
    if (!listed(p.purposes, p.purposeCount, LBX_MAX_PURPOSES, c.purpose))
      return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_PURPOSE);
    if (needs_digest && !listed(p.digests, p.digestCount, LBX_MAX_DIGESTS, c.digest))
      return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_DIGEST);
    if (!listed(p.paddings, p.paddingCount, LBX_MAX_PADDINGS, c.padding))
      return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_PADDING_MODE);
  }
  bool crypting = c.purpose == LBX_PURPOSE_ENCRYPT || c.purpose == LBX_PURPOSE_DECRYPT;
  switch (c.padding) {
  case LBX_PAD_NONE:
    if (c.digest != LBX_DIGEST_NONE) return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_DIGEST);
    break;
  case LBX_PAD_RSA_OAEP:
  case LBX_PAD_RSA_PKCS1_1_5_ENCRYPT:
    if (!crypting) return failed("rsa_begin", LBX_ERR_UNSUPPORTED_PADDING_MODE);
    break;
  case LBX_PAD_RSA_PSS:
  case LBX_PAD_RSA_PKCS1_1_5_SIGN:
    if (!signing) return failed("rsa_begin", LBX_ERR_UNSUPPORTED_PADDING_MODE);
    break;
  default:
    return failed("rsa_begin", LBX_ERR_UNSUPPORTED_PADDING_MODE);
  }
  bool hashed = c.digest >= LBX_DIGEST_MD5 && c.digest <= LBX_DIGEST_SHA_2_512;
  if ((c.padding == LBX_PAD_RSA_OAEP || c.padding == LBX_PAD_RSA_PSS) && !hashed)
    return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_DIGEST);
  // PSS must fit the digest, a salt of the same length and two bytes. A 1024-bit key has 128 bytes
  // and SHA-512 needs 130, so that pair is refused before data arrives.
  if (c.padding == LBX_PAD_RSA_PSS && key_bytes(operation) < 2 * (lbx_digest_bits(c.digest) / 8) + 2)
    return failed("rsa_begin", LBX_ERR_INCOMPATIBLE_DIGEST);
  // OAEP has a digest too but starts no hash here, in line with uses_digest.
  if (signing && hashed) {
    int32_t rc = lbx_hash_init(operation);
    if (rc != 0) return failed("rsa_begin", rc);
  }
  return 0;
}

// Takes the input whole or fails, and produces no output; results come from rsa_finish. The length
// is added to *consumed, so the caller must have set a starting value.
int32_t rsa_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *,
                   uint32_t *output_length, uint32_t *consumed) {
  if (input_length == 0) {
    // The output length arrives holding the capacity; left so, it would
    // report the caller's whole buffer as written.
    if (output_length != nullptr) *output_length = 0;
    return 0;
  }
  if (operation == nullptr || input == nullptr || consumed == nullptr) return failed("rsa_update", LBX_ERR_INVALID_ARGUMENT);
  lbx_alg_ctx &c = operation->algCtx;
  int32_t rc = 0;
  if (uses_digest(c)) {
    if ((rc = lbx_hash_update(operation, input, input_length)) != 0) return failed("rsa_update", rc);
  } else {
    // The buffer is one modulus long and limits the total over all calls, not a single one: with a
    // 2048-bit key and 200 bytes gathered, 56 more fit.
    if ((rc = ensure_overflow(operation, key_bytes(operation))) != 0) return failed("rsa_update", rc);
    uint32_t room = c.overflowBufSize - c.overflowBufOffset;
    if (room < input_length) {
      koru_log(KORU_LOG_ERROR, "%s: room %u input %u", "rsa_update", static_cast<unsigned>(room),
               static_cast<unsigned>(input_length));
      return LBX_ERR_INVALID_INPUT_LENGTH;
    }
    std::memcpy(c.overflowBuf + c.overflowBufOffset, input, input_length);
    c.overflowBufOffset += input_length;
  }
  *consumed += input_length;
  if (output_length != nullptr) *output_length = 0;
  return 0;
}

// Past the argument check, every path releases the working key and the hash. output_length brings
// the capacity in and takes the written size out; it stays zero on failure.
int32_t rsa_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                   uint32_t signature_length, uint8_t *output, uint32_t *output_length) {
  if (operation == nullptr || output_length == nullptr) return failed("rsa_finish", LBX_ERR_INVALID_ARGUMENT);
  // Must be read before *output_length is cleared; a null output counts as no room.
  uint32_t capacity = output == nullptr ? 0 : *output_length;
  *output_length = 0;
  int32_t rc = 0;
  if (input != nullptr && input_length != 0) {
    uint32_t consumed = 0;
    // Trailing input takes the same route as earlier input, so the same limits hold for it.
    rc = rsa_update(operation, input, input_length, nullptr, nullptr, &consumed);
  }
  lbx_alg_ctx &c = operation->algCtx;
  if (rc == 0) {
    bool private_op = c.purpose == LBX_PURPOSE_DECRYPT || c.purpose == LBX_PURPOSE_SIGN;
    rc = build_working_key(operation, private_op && crt_usable(operation));
    if (rc == 0 && private_op && !lbx_is_spu_key(operation) && c.rsaKey->d == nullptr) rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
  }
  uint32_t written = 0;
  if (rc == 0) {
    if (c.purpose == LBX_PURPOSE_ENCRYPT || c.purpose == LBX_PURPOSE_DECRYPT)
      rc = finish_crypt(operation, output, capacity, &written);
    else
      rc = finish_signature(operation, signature, signature_length, output, capacity, &written);
  }
  free_working_key(operation);
  // No abort follows a finish: a failure before the digest was finished
  // would otherwise leave its context on the heap.
  lbx_hash_release(operation);
  if (rc != 0) return failed("rsa_finish", rc);
  *output_length = written;
  return 0;
}

// Releases what a started operation may hold. A null operation means there is nothing to do, so it
// succeeds.
int32_t rsa_abort(lbx_operation *operation) {
  if (operation == nullptr) return 0;
  free_working_key(operation);
  lbx_hash_release(operation);
  return 0;
}

// Parses the key, checks it against the parameters or fills them in, then packs it. The material
// is attached last, so a rejected key leaves keyMaterial as it was.
int32_t rsa_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length) {
  if (key_format != LBX_KEY_FORMAT_PKCS8) return failed("rsa_import", LBX_ERR_INCOMPATIBLE_KEY_FORMAT);
  // The parser takes a 16-bit length; a longer input would be cut short.
  if (key_data == nullptr || key_length == 0 || key_length > 0xFFFFu)
    return failed("rsa_import", LBX_ERR_IMPORT_PARAMETER_MISMATCH);
  koru_pkcs8_key rec;
  std::memset(&rec, 0, sizeof rec);
  int32_t rc = 0;
  lbx_tee_params &p = key->keyblob.teeParams;
  // n, e and d are required. The CRT values may be missing; they then get empty entries, which
  // crt_usable notices later.
  if (koru_secpkcs8_parse(key_data, key_length, &rec) != 0 || rec.key_type != KORU_PKCS8_KEY_RSA || rec.n_len == 0 ||
      rec.e_len == 0 || rec.d_len == 0) {
    rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  } else if (!p.keySize_present || p.keySize == 0) {
    // Without a requested size the modulus decides: 256 bytes give 2048 bits. A stated size has to
    // match exactly.
    p.keySize = rec.n_len * 8u;
    p.keySize_present = 1;
  } else if (rec.n_len != p.keySize / 8 || p.keySize % 8 != 0) {
    rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  }
  // Eight bytes is the most that the 64-bit exponent below can take without losing its high bytes.
  if (rc == 0 && (rec.n_len > k_max_number || rec.e_len > 8)) rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  if (rc == 0) {
    uint64_t e = 0;
    // Big-endian fold: 01 00 01 goes through 1 and 256 to 65537.
    for (uint32_t i = 0; i < rec.e_len; i++) e = (e << 8) | rec.e[i];
    // A stated exponent of zero counts as not stated and is filled in from the key.
    if (p.rsaPublicExponent_present && p.rsaPublicExponent != 0) {
      if (e != p.rsaPublicExponent) rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
    } else {
      p.rsaPublicExponent = e;
      p.rsaPublicExponent_present = 1;
    }
  }
  if (rc == 0) {
    // Must follow the index order of key_slot, as position alone tells later readers which part is
    // which.
    const uint8_t *parts[LBX_RSA_PARTS] = {rec.n, rec.e, rec.d, rec.p, rec.q, rec.qinv, rec.dp, rec.dq};
    uint32_t lens[LBX_RSA_PARTS] = {rec.n_len, rec.e_len, rec.d_len, rec.p_len, rec.q_len, rec.qinv_len, rec.dp_len, rec.dq_len};
    uint32_t size = LBX_RSA_HEADER_SIZE;
    for (uint32_t l : lens) size += l;
    uint8_t *m = static_cast<uint8_t *>(koru_malloc(size));
    if (m == nullptr) {
      rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    } else {
      std::memset(m, 0, size);
      uint32_t at = LBX_RSA_HEADER_SIZE;
      for (uint32_t i = 0; i < LBX_RSA_PARTS; i++) {
        put_le32(m + 8 * i, lens[i] == 0 ? 0 : at);
        put_le32(m + 8 * i + 4, lens[i]);
        if (lens[i] != 0) std::memcpy(m + at, parts[i], lens[i]);
        at += lens[i];
      }
      key->keyblob.keyMaterial.key_material = m;
      key->keyblob.keyMaterial.key_material_size = size;
    }
  }
  // rec points to or holds private numbers, so it is wiped on both outcomes.
  secure_fill(&rec, 0, sizeof rec);
  if (rc != 0) return failed("rsa_import", rc);
  return 0;
}

// Points parts into the key material without copying, so the result lasts as long as that buffer;
// rsa_key_upgrade, for one, can free it. It needs just n and e, which rsa_encrypt_decrypt_secret
// leaves readable.
int32_t rsa_public_key_info(lbx_operation *operation, spki_parts *parts) {
  const lbx_key_material &km = operation->keyblob.keyMaterial;
  rsa_part n{}, e{};
  if (!material_part(km.key_material, km.key_material_size, LBX_RSA_N, &n) ||
      !material_part(km.key_material, km.key_material_size, LBX_RSA_E, &e) || n.length == 0 || e.length == 0)
    return LBX_ERR_INVALID_ARGUMENT;
  std::memset(parts, 0, sizeof *parts);
  parts->oid = lbx_oid_rsaEncryption;
  parts->oidLen = sizeof lbx_oid_rsaEncryption;
  parts->hasParameters = 1;
  parts->keyKind = SPKI_KEY_KIND_RSA;
  parts->part1 = km.key_material + n.offset;
  parts->part1Len = n.length;
  parts->part2 = km.key_material + e.offset;
  parts->part2Len = e.length;
  return 0;
}

// Sets the algorithm fields and leaves the rest of parts as the caller had it. The answer is
// SHA-256 with RSA whatever digests the key lists.
int32_t rsa_signature_algorithm(lbx_operation *, spki_parts *parts) {
  parts->oid = lbx_oid_sha256WithRSAEncryption;
  parts->oidLen = sizeof lbx_oid_sha256WithRSAEncryption;
  parts->hasParameters = 1;
  return 0;
}

// Writes the public half alone. When it fails past the argument check, *written is zero.
int32_t rsa_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written) {
  if (output == nullptr || capacity == 0 || key == nullptr || written == nullptr)
    return failed("rsa_export", LBX_ERR_INVALID_ARGUMENT);
  *written = 0;
  if (key_format != LBX_KEY_FORMAT_X509) {
    koru_log(KORU_LOG_ERROR, "Unsupported key import format in %s", "rsa_export");
    koru_log(KORU_LOG_ERROR, "key format: %u", static_cast<unsigned>(key_format));
    return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
  }
  spki_parts parts{};
  int32_t rc = rsa_public_key_info(key, &parts);
  if (rc != 0) return failed("rsa_export", rc);
  rc = lbx_spki_export(&parts, output, capacity, written);
  if (rc != 0) return failed("rsa_export", rc);
  return 0;
}

// Without a purpose there is no answer, and *answer is left untouched.
int32_t rsa_is_public_operation(lbx_operation *operation, uint8_t *answer) {
  if (!operation->algCtx.purpose_present) return LBX_ERR_INCOMPATIBLE_PURPOSE;
  *answer = operation->algCtx.purpose == LBX_PURPOSE_ENCRYPT || operation->algCtx.purpose == LBX_PURPOSE_VERIFY;
  return 0;
}

// Encrypts or decrypts the private parts in place, as one run that starts at d. The directory
// stays readable, which is what lets the run be found before it is decrypted.
int32_t rsa_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length) {
  rsa_part d{};
  if (!material_part(data, data_length, LBX_RSA_D, &d) || d.length == 0)
    return failed("rsa_encrypt_decrypt_secret", LBX_ERR_INVALID_KEY_BLOB);
  uint32_t len = d.length;
  // From format 3.2 on the run reaches to dq, before that it is d alone, so both directions must
  // see the same format. A 256-byte d with five 128-byte parts gives 256 + 640 = 896 bytes.
  if (format_at_least(key->keyblob.teeParams, 2)) {
    for (uint32_t i = LBX_RSA_P; i < LBX_RSA_PARTS; i++) {
      rsa_part part{};
      if (!material_part(data, data_length, i, &part)) return failed("rsa_encrypt_decrypt_secret", LBX_ERR_INVALID_KEY_BLOB);
      // Adds up lengths without comparing offsets: this relies on the parts lying back to back, as
      // import and generation write them.
      len += part.length;
    }
  }
  // The subtraction cannot wrap, since material_part has shown that d.offset lies within
  // data_length.
  if (len > data_length - d.offset) return failed("rsa_encrypt_decrypt_secret", LBX_ERR_INVALID_KEY_BLOB);
  int32_t rc = encryptDecryptKeyBlob(direction, data + d.offset, len, nonce, nonce_length, tag, tag_length, key);
  if (rc != 0) return failed("rsa_encrypt_decrypt_secret", rc);
  return 0;
}

// Repacks material older than format 3.1 with n, e and d alone. The other directory entries stay
// zero and so read as absent. The revision and version are not changed here.
int32_t rsa_key_upgrade(lbx_operation *key) {
  const lbx_tee_params &p = key->keyblob.teeParams;
  if ((p.revision == 3 && p.version != 0) || p.revision > 3) return 0;
  lbx_key_material &km = key->keyblob.keyMaterial;
  if (km.key_material == nullptr) return LBX_ERR_INVALID_KEY_BLOB;
  rsa_part parts[3];
  uint32_t size = LBX_RSA_HEADER_SIZE;
  for (uint32_t i = 0; i < 3; i++) {
    // All three parts are checked before anything is allocated, so a bad blob is left untouched.
    if (!material_part(km.key_material, km.key_material_size, i, &parts[i])) return LBX_ERR_INVALID_KEY_BLOB;
    size += parts[i].length;
  }
  uint8_t *m = static_cast<uint8_t *>(koru_malloc(size));
  if (m == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  std::memset(m, 0, size);
  uint32_t at = LBX_RSA_HEADER_SIZE;
  for (uint32_t i = 0; i < 3; i++) {
    put_le32(m + 8 * i, parts[i].length == 0 ? 0 : at);
    put_le32(m + 8 * i + 4, parts[i].length);
    std::memcpy(m + at, km.key_material + parts[i].offset, parts[i].length);
    at += parts[i].length;
  }
  // The old buffer is the source of the copies, so it is wiped and freed after them; pointers into
  // it end here.
  secure_fill(km.key_material, 0, km.key_material_size);
  koru_free(km.key_material);
  km.key_material = m;
  km.key_material_size = size;
  return 0;
}
