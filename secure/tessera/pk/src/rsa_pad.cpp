// RSA paddings of PKCS #1: EME- and EMSA-PKCS1-v1_5, EME-OAEP, EMSA-PSS and
// MGF1. Decoders fold their checks so that a failure takes the same path
// wherever in the block it lies.
#include <string.h>

#include "koru_services.h"
#include "koru_sw.h"
#include "koru_utils.h"
#include "rsa_internal.h"
#include "tessera.h"

namespace rsa {

namespace {

// Row of the hash table, found by position: the hash id is the index, so rows can't be reordered.
// They aren't sorted by length either, as row 3 is 32 bytes and row 4 is 28. Row 1 has length 0
// and no prefix, which lets pkcs1_sign_encode place raw caller data and makes the MGF1 and PSS
// code refuse it.
struct hash_row {
  uint32_t len;
  uint32_t prefix_len;
  uint8_t prefix[19];
  uint8_t empty[64];  // digest of the empty string, the label hash of no label
};

// DigestInfo prefixes of RFC 8017, 9.2 note 1, by hash id.
const hash_row hash_rows[8] = {
    {0, 0, {}, {}},
    {0, 0, {}, {}},
    {20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07,
      0x09}},
    {32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}},
    {28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c},
     {0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
      0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f}},
    {48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     {0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
      0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
      0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b}},
    {64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     {0xcf, 0x83, 0xe1, 0x35, 0x7e, 0xef, 0xb8, 0xbd, 0xf1, 0x54, 0x28, 0x50, 0xd6, 0x6d, 0x80, 0x07,
      0xd6, 0x20, 0xe4, 0x05, 0x0b, 0x57, 0x15, 0xdc, 0x83, 0xf4, 0xa9, 0x21, 0xd3, 0x6c, 0xe9, 0xce,
      0x47, 0xd0, 0xd1, 0x3c, 0x5d, 0x85, 0xf2, 0xb0, 0xff, 0x83, 0x18, 0xd2, 0x87, 0x7e, 0xec, 0x2f,
      0x63, 0xb9, 0x31, 0xbd, 0x47, 0x41, 0x7a, 0x81, 0xa5, 0x38, 0x32, 0x7a, 0xf9, 0x27, 0xda, 0x3e}},
    {16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}},
};

// Hash pair of one OAEP variant. The label hash fixes the length of the seed and of the label
// digest; the MGF hash only drives mask generation, so the two may differ in size.
struct oaep_row {
  uint32_t label_hash;
  uint32_t mgf_hash;
};

// Indexed by the hashidx of the pad info, 2 to 11 after the callers' range check. Rows 2 to 6 use
// one hash for both roles, rows 7 to 11 keep SHA-1 for the mask whatever the label hash is.
const oaep_row oaep_rows[12] = {
    {0, 0},
    {0, 0},
    {KORU_HASH_IDX_SHA1, KORU_HASH_IDX_SHA1},
    {KORU_HASH_IDX_SHA256, KORU_HASH_IDX_SHA256},
    {KORU_HASH_IDX_SHA224, KORU_HASH_IDX_SHA224},
    {KORU_HASH_IDX_SHA384, KORU_HASH_IDX_SHA384},
    {KORU_HASH_IDX_SHA512, KORU_HASH_IDX_SHA512},
    {KORU_HASH_IDX_MD5, KORU_HASH_IDX_SHA1},
    {KORU_HASH_IDX_SHA256, KORU_HASH_IDX_SHA1},
    {KORU_HASH_IDX_SHA224, KORU_HASH_IDX_SHA1},
    {KORU_HASH_IDX_SHA384, KORU_HASH_IDX_SHA1},
    {KORU_HASH_IDX_SHA512, KORU_HASH_IDX_SHA1},
};

// Longest digest in hash_rows, the size of the stack arrays for digests and seeds. A longer hash
// in the table needs this raised, and the empty field with it.
constexpr uint32_t max_hash = 64;

void xor_into(uint8_t *dst, const uint8_t *mask, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] ^= mask[i];
}

// All ones when v is zero, in time independent of v.
uint8_t zero_mask(uint32_t v) { return static_cast<uint8_t>(((v | (0u - v)) >> 31) - 1u); }

// A short count from the generator is a failure. Zero bytes succeed without a call, so p may be
// null then, as it is for a PSS salt of length 0.
bool random_bytes(uint8_t *p, uint32_t n) { return n == 0 || koru_prng_getdata(p, n) == n; }

}  // namespace

// p must stay declared before len, since members are initialised in that order and len is computed
// from p. Both a size of 0 and a failed allocation leave p null and len 0, so callers have to test
// p themselves.
buffer::buffer(uint32_t n) : p(n != 0 ? static_cast<uint8_t *>(koru_malloc(n)) : nullptr), len(p ? n : 0) {}

// Clearing relies on len still being the allocated size, and has to come before the release. Early
// returns in the encoders and decoders depend on this to wipe their data blocks.
buffer::~buffer() {
  if (p != nullptr) {
    secure_fill(p, 0, len);
    koru_free(p);
  }
}

// Id 1 passes the range check but also yields 0, from its table row.
uint32_t hash_len(uint32_t id) { return id >= 1 && id <= 7 ? hash_rows[id].len : 0; }

// out must have room for the full digest of the id. The parts are fed to one hash context in
// order, which saves callers from joining them in a buffer first.
int hash_parts(uint32_t id, const hash_span *parts, uint32_t count, uint8_t *out) {
  if (id < KORU_HASH_IDX_SHA1 || id > KORU_HASH_IDX_MD5) return KORU_RSA_ERR_FAILURE;
  uint32_t h = 0;
  if (koru_SW_Hash_Init(&h, id) != 0) return KORU_RSA_ERR_FAILURE;
  int rc = KORU_RSA_OK;
  // An error ends the loop through rc instead of returning, so that the context opened above still
  // reaches its Deinit. Empty parts are skipped and may carry a null pointer.
  for (uint32_t i = 0; i < count && rc == KORU_RSA_OK; ++i) {
    if (parts[i].len != 0 && koru_sw_hash_update1(h, parts[i].p, parts[i].len) != 0) rc = KORU_RSA_ERR_FAILURE;
  }
  if (rc == KORU_RSA_OK && koru_sw_hash_final1(h, out, hash_rows[id].len) != 0) rc = KORU_RSA_ERR_FAILURE;
  koru_SW_Hash_Deinit(&h);
  return rc;
}

// Fills out with the digests of seed followed by a 4-byte big-endian counter from 0 up, cutting
// the last one short. With a 32-byte hash and outlen 223 that is seven digests, the last giving 31
// bytes. The seed is read again for each digest, so out must not overlap it.
int mgf1(uint32_t id, const uint8_t *seed, uint32_t seedlen, uint8_t *out, uint32_t outlen) {
  if (id < 1 || id > 7 || seed == nullptr || out == nullptr || seedlen == 0 || outlen == 0)
    return KORU_RSA_ERR_INVALID;
  const uint32_t hlen = hash_rows[id].len;
  if (hlen == 0) return KORU_RSA_ERR_FAILURE;
  uint8_t block[max_hash];
  int rc = KORU_RSA_OK;
  for (uint32_t done = 0, counter = 0; done < outlen && rc == KORU_RSA_OK; ++counter) {
    uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                    static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    hash_span parts[2] = {{seed, seedlen}, {c, 4}};
    // The digest goes to block, not straight to out, because hash_parts writes hlen bytes even
    // when fewer are left in out.
    rc = hash_parts(id, parts, 2, block);
    uint32_t n = outlen - done < hlen ? outlen - done : hlen;
    if (rc == KORU_RSA_OK) memcpy(out + done, block, n);
    done += n;
  }
  secure_fill(block, 0, sizeof block);
  return rc;
}

// Builds 00 02 PS 00 message over exactly k bytes. If *outspace is below k it is set to k and
// ERR_SIZE returned, so a caller can learn the size needed. A random generator failure can leave
// out partly written, with *outspace unchanged.
int pkcs1_encrypt_encode(const uint8_t *msg, uint32_t msglen, uint8_t *out, uint32_t *outspace, uint32_t k) {
  if (out == nullptr || outspace == nullptr || *outspace == 0 || (msg == nullptr && msglen != 0))
    return KORU_RSA_ERR_INVALID;
  // The 11 bytes are three fixed ones and at least 8 of padding. Testing k first keeps k - 11 from
  // wrapping.
  if (k < 11 || msglen > k - 11) return KORU_RSA_ERR_MESSAGE_LENGTH;
  if (*outspace < k) {
    *outspace = k;
    return KORU_RSA_ERR_SIZE;
  }
  // For k = 256 and a 32-byte message this is 221, and 2 + 221 + 1 + 32 gives 256 again.
  const uint32_t ps = k - msglen - 3;
  out[0] = 0x00;
  out[1] = 0x02;
  if (!random_bytes(out + 2, ps)) return KORU_RSA_ERR_FAILURE;
  // Padding must hold no zero byte, since the decoder takes the first zero after the header as the
  // separator. Each zero is redrawn until it is something else.
  for (uint32_t i = ps; i-- > 0;) {
    while (out[2 + i] == 0) {
      if (!random_bytes(out + 2 + i, 1)) return KORU_RSA_ERR_FAILURE;
    }
  }
  out[2 + ps] = 0x00;
  if (msglen != 0) memcpy(out + 3 + ps, msg, msglen);
  *outspace = k;
  return KORU_RSA_OK;
}

// Accepts blocks of 11 to k bytes that begin with 00 02. On entry *outlen is the room in out, on
// success the message length; a failure leaves both out and *outlen untouched.
int pkcs1_encrypt_decode(const uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t *outlen, uint32_t k) {
  if (in == nullptr || inlen == 0 || out == nullptr || outlen == nullptr || *outlen == 0) return KORU_RSA_ERR_INVALID;
  if (inlen > k || k < 11 || inlen < 11) return KORU_RSA_ERR_FAILURE;
  // One pass over the whole block: where it breaks does not change the time.
  uint8_t bad = static_cast<uint8_t>(~zero_mask(in[0]) | ~zero_mask(in[1] ^ 0x02u));
  uint8_t found = 0;
  uint32_t sep = 0;
  for (uint32_t i = 2; i < inlen; ++i) {
    // Once found is 0xFF its complement blocks further matches, so sep stays at the first zero and
    // zeros inside the message do no harm.
    uint8_t is_zero = zero_mask(in[i]) & static_cast<uint8_t>(~found);
    sep = is_zero ? i : sep;
    found |= is_zero;
  }
  bad |= static_cast<uint8_t>(~found);
  // Padding starts at index 2, so a separator at index 10 leaves exactly 8 bytes of it.
  bad |= static_cast<uint8_t>(sep < 10 ? 0xFF : 0);  // at least 8 bytes of PS
  if (bad != 0) return KORU_RSA_ERR_FAILURE;
  // With inlen 256 and the separator at 223 the message is 32 bytes. It may be empty, when the
  // separator is the last byte.
  const uint32_t mlen = inlen - sep - 1;
  if (mlen > *outlen) return KORU_RSA_ERR_FAILURE;
  if (mlen != 0) memcpy(out, in + sep + 1, mlen);
  *outlen = mlen;
  return KORU_RSA_OK;
}

// Builds 00 01 FF..FF 00 prefix digest over k bytes. ERR_SIZE has two causes: too little room,
// when *outspace is set to k, and a digest of the wrong length for its hash, when *outspace keeps
// its value.
int pkcs1_sign_encode(uint32_t hashidx, const uint8_t *hash, uint32_t hashlen, uint8_t *out, uint32_t *outspace,
                      uint32_t k) {
  if (out == nullptr || outspace == nullptr || *outspace == 0 || (hash == nullptr && hashlen != 0))
    return KORU_RSA_ERR_INVALID;
  if (hashidx < 1 || hashidx > 7) return KORU_RSA_ERR_FAILURE;
  const hash_row &row = hash_rows[hashidx];
  const uint32_t plen = row.prefix_len;
  if (k < plen + 11 || hashlen > k - plen - 11) return KORU_RSA_ERR_MESSAGE_LENGTH;
  if (*outspace < k) {
    *outspace = k;
    return KORU_RSA_ERR_SIZE;
  }
  // Without a hash the input is placed as it is, with any length that fits, even 0. A named hash
  // needs its exact digest length, or the length stated inside the prefix would not match the
  // bytes that follow.
  if (hashidx != KORU_HASH_IDX_NONE) {
    if (hash == nullptr || hashlen == 0) return KORU_RSA_ERR_INVALID;
    if (hashlen != row.len) return KORU_RSA_ERR_SIZE;
  }
  // At least 8 by the length check above. For k = 256, a 19-byte prefix and a 32-byte digest it is
  // 202.
  const uint32_t ps = k - 3 - plen - hashlen;
  out[0] = 0x00;
  out[1] = 0x01;
  memset(out + 2, 0xFF, ps);
  out[2 + ps] = 0x00;
  memcpy(out + 3 + ps, row.prefix, plen);
  if (hashlen != 0) memcpy(out + 3 + ps + plen, hash, hashlen);
  *outspace = k;
  return KORU_RSA_OK;
}

// Output is 00, masked seed, masked DB, where DB is label digest, zeros, 01, message. Too little
// room in out gives ERR_MESSAGE_LENGTH like an overlong message, and *outspace is not changed to
// the size needed.
int oaep_encode(const koru_rsa_oaep_pad_info *info, const uint8_t *msg, uint32_t msglen, uint32_t modbits,
                uint8_t *out, uint32_t *outspace) {
  if (info == nullptr || out == nullptr || outspace == nullptr || modbits == 0 || (msg == nullptr && msglen != 0) ||
      info->hashidx < 2 || info->hashidx > 11)
    return KORU_RSA_ERR_INVALID;
  const oaep_row row = oaep_rows[info->hashidx];
  const uint32_t k = (modbits + 7) / 8;
  const uint32_t hlen = hash_rows[row.label_hash].len;
  // For k = 256 and a 32-byte label hash the longest message is 190 bytes. The middle test must
  // precede the subtraction, and it also makes dblen greater than hlen, so mask can later hold the
  // seed mask.
  if (*outspace < k || k < 2 * hlen + 2 || msglen > k - 2 * hlen - 2) return KORU_RSA_ERR_MESSAGE_LENGTH;
  const uint32_t dblen = k - hlen - 1;
  buffer db(dblen), mask(dblen);
  if (db.p == nullptr || mask.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  uint8_t seed[max_hash];
  int rc = KORU_RSA_OK;
  if (info->label == nullptr) {
    memcpy(db.p, hash_rows[row.label_hash].empty, hlen);
  } else {
    hash_span label = {info->label, info->labellen};
    rc = hash_parts(row.label_hash, &label, 1, db.p);
  }
  if (rc == KORU_RSA_OK) {
    // With dblen 223, hlen 32 and a 32-byte message, 158 zeros follow the digest, 01 lands at
    // index 190 and the message fills 191 to 222.
    memset(db.p + hlen, 0, dblen - hlen - msglen - 1);
    db.p[dblen - msglen - 1] = 0x01;
    if (msglen != 0) memcpy(db.p + dblen - msglen, msg, msglen);
    if (!random_bytes(seed, hlen)) rc = KORU_RSA_ERR_FAILURE;
  }
  if (rc == KORU_RSA_OK) rc = mgf1(row.mgf_hash, seed, hlen, mask.p, dblen);
  if (rc == KORU_RSA_OK) {
    xor_into(db.p, mask.p, dblen);
    // The seed mask is derived from the already masked DB, so the DB has to be masked first. The
    // decoder undoes the two steps in the opposite order.
    rc = mgf1(row.mgf_hash, db.p, dblen, mask.p, hlen);
  }
  if (rc == KORU_RSA_OK) {
    xor_into(seed, mask.p, hlen);
    out[0] = 0x00;
    memcpy(out + 1, seed, hlen);
    memcpy(out + 1 + hlen, db.p, dblen);
    *outspace = k;
  }
  secure_fill(seed, 0, sizeof seed);
  return rc;
}

// Needs inlen equal to k and room for k bytes in out, even though the message is shorter. That way
// the room is settled before anything is unmasked, and the copy at the end needs no check of its
// own.
int oaep_decode(const koru_rsa_oaep_pad_info *info, const uint8_t *in, uint32_t inlen, uint32_t modbits,
                uint8_t *out, uint32_t *outlen) {
  if (info == nullptr || in == nullptr || inlen == 0 || modbits == 0 || out == nullptr || outlen == nullptr ||
      info->hashidx < 2 || info->hashidx > 11)
    return KORU_RSA_ERR_INVALID;
  const oaep_row row = oaep_rows[info->hashidx];
  const uint32_t k = (modbits + 7) / 8;
  const uint32_t hlen = hash_rows[row.label_hash].len;
  if (*outlen < k || inlen != k || k < 2 * hlen + 2) return KORU_RSA_ERR_FAILURE;
  const uint32_t dblen = k - hlen - 1;
  buffer db(dblen), mask(dblen);
  if (db.p == nullptr || mask.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  uint8_t seed[max_hash], lhash[max_hash];
  int rc = KORU_RSA_OK;
  if (info->label == nullptr) {
    memcpy(lhash, hash_rows[row.label_hash].empty, hlen);
  } else {
    hash_span label = {info->label, info->labellen};
    rc = hash_parts(row.label_hash, &label, 1, lhash);
  }
  memcpy(seed, in + 1, hlen);
  memcpy(db.p, in + 1 + hlen, dblen);
  // The masked DB yields the seed mask, and only the recovered seed can then yield the DB mask.
  if (rc == KORU_RSA_OK) rc = mgf1(row.mgf_hash, db.p, dblen, mask.p, hlen);
  if (rc == KORU_RSA_OK) {
    xor_into(seed, mask.p, hlen);
    rc = mgf1(row.mgf_hash, seed, hlen, mask.p, dblen);
  }
  if (rc == KORU_RSA_OK) {
    xor_into(db.p, mask.p, dblen);
    // Every check goes into one flag; the first 0x01 after the zeros is found
    // without leaving the loop early.
    uint8_t bad = static_cast<uint8_t>(~zero_mask(in[0]));
    bad |= static_cast<uint8_t>(timesafe_memcmp(db.p, lhash, hlen) != 0 ? 0xFF : 0);
    uint8_t found = 0;
    uint32_t one = 0;
    for (uint32_t i = hlen; i < dblen; ++i) {
      uint8_t is_one = zero_mask(db.p[i] ^ 0x01u) & static_cast<uint8_t>(~found);
      uint8_t is_zero = zero_mask(db.p[i]);
      // Before the separator only zeros are allowed. found still has its value from before this
      // byte, so the separator is let through by is_one, and message bytes after it are no longer
      // tested.
      bad |= static_cast<uint8_t>(~found & ~is_one & ~is_zero);
      one = is_one ? i : one;
      found |= is_one;
    }
    bad |= static_cast<uint8_t>(~found);
    if (bad != 0) {
      rc = KORU_RSA_ERR_FAILURE;
    } else {
      // With dblen 223 and the 01 at index 190 this gives 32.
      const uint32_t mlen = dblen - one - 1;
      if (mlen != 0) memcpy(out, db.p + one + 1, mlen);
      *outlen = mlen;
    }
  }
  secure_fill(seed, 0, sizeof seed);
  secure_fill(lhash, 0, sizeof lhash);
  return rc;
}

// Output is masked DB, H, BC, where H hashes eight zero bytes, mhash and a fresh salt. It is emlen
// bytes long, which can be one less than the modulus: 2049 bits need 257 bytes, but emlen is 256.
int pss_encode(uint32_t hashidx, uint32_t saltlen, const uint8_t *mhash, uint32_t mhashlen, uint32_t modbits,
               uint8_t *out, uint32_t *outspace) {
  if (out == nullptr || outspace == nullptr || (mhash == nullptr && mhashlen != 0) || hashidx < 1 || hashidx > 7 ||
      modbits < 2)
    return KORU_RSA_ERR_INVALID;
  const uint32_t hlen = hash_rows[hashidx].len;
  if (hlen == 0) return KORU_RSA_ERR_FAILURE;
  const uint32_t emlen = (modbits - 1 + 7) / 8;
  // Summed in 64 bits because saltlen can be any 32-bit value: 0xFFFFFFFF + 32 + 2 would wrap to
  // 33 and pass.
  if (*outspace < emlen || static_cast<uint64_t>(emlen) < static_cast<uint64_t>(hlen) + saltlen + 2)
    return KORU_RSA_ERR_MESSAGE_LENGTH;
  const uint32_t dblen = emlen - hlen - 1;
  buffer salt(saltlen), db(dblen);
  if ((saltlen != 0 && salt.p == nullptr) || db.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  if (!random_bytes(salt.p, saltlen)) return KORU_RSA_ERR_FAILURE;
  static const uint8_t zeros[8] = {};
  uint8_t h[max_hash];
  hash_span parts[3] = {{zeros, 8}, {mhash, mhashlen}, {salt.p, saltlen}};
  if (hash_parts(hashidx, parts, 3, h) != KORU_RSA_OK) return KORU_RSA_ERR_FAILURE;
  if (mgf1(hashidx, h, hlen, db.p, dblen) != KORU_RSA_OK) return KORU_RSA_ERR_FAILURE;
  // db holds the bare mask at this point, and DB is zeros, 01, salt. The zeros would change
  // nothing, so only the 01 and the salt are XORed in.
  db.p[dblen - saltlen - 1] ^= 0x01;
  if (saltlen != 0) xor_into(db.p + dblen - saltlen, salt.p, saltlen);
  // Clears the bits above modbits - 1 so that the encoded number stays below the modulus. For 2048
  // bits the shift is 1 and the mask 0x7F; for 2049 bits the shift is 0 and the byte is kept
  // whole.
  db.p[0] &= static_cast<uint8_t>(0xFFu >> (8 * emlen - (modbits - 1)));
  memcpy(out, db.p, dblen);
  memcpy(out + dblen, h, hlen);
  out[emlen - 1] = 0xBC;
  *outspace = emlen;
  return KORU_RSA_OK;
}

// Recovers the salt from the block, hashes it again with mhash and compares the result with the H
// stored there. A malformed block and a wrong digest both return ERR_SIGNATURE.
int pss_verify(uint32_t hashidx, int32_t saltlen, const uint8_t *mhash, uint32_t mhashlen, uint32_t modbits,
               const uint8_t *block, uint32_t blocklen) {
  if (block == nullptr || blocklen == 0 || (mhash == nullptr && mhashlen != 0) || hashidx < 1 || hashidx > 7 ||
      modbits < 2)
    return KORU_RSA_ERR_INVALID;
  const uint32_t hlen = hash_rows[hashidx].len;
  if (hlen == 0) return KORU_RSA_ERR_FAILURE;
  const uint32_t emlen = (modbits - 1 + 7) / 8;
  // A negative saltlen counts as 0 here, as the real length is known only after unmasking. The
  // check below keeps dblen and pad from wrapping.
  const uint32_t need = hlen + (saltlen > 0 ? static_cast<uint32_t>(saltlen) : 0) + 2;
  if (blocklen < emlen || emlen < need) return KORU_RSA_ERR_SIGNATURE;
  // A block longer than emLen (the modulus's top byte holds one bit) carries
  // only zeros in front of the encoded message.
  for (uint32_t i = 0; i < blocklen - emlen; ++i) {
    if (block[i] != 0) return KORU_RSA_ERR_SIGNATURE;
  }
  const uint8_t *em = block + (blocklen - emlen);
  const uint8_t top_mask = static_cast<uint8_t>(0xFFu >> (8 * emlen - (modbits - 1)));
  if (em[emlen - 1] != 0xBC || (em[0] & ~top_mask) != 0) return KORU_RSA_ERR_SIGNATURE;
  const uint32_t dblen = emlen - hlen - 1;
  const uint8_t *h = em + dblen;
  buffer db(dblen);
  if (db.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  if (mgf1(hashidx, h, hlen, db.p, dblen) != KORU_RSA_OK) return KORU_RSA_ERR_FAILURE;
  xor_into(db.p, em, dblen);
  // The encoder cleared these top bits after masking, so the XOR has just put mask bits there.
  // They must go before the zero padding is tested.
  db.p[0] &= top_mask;
  uint32_t slen;
  if (saltlen >= 0) {
    slen = static_cast<uint32_t>(saltlen);
    // Also the index of the 01 byte: 256 - 32 - 32 - 2 is 190, with dblen 223 and the salt in the
    // last 32 bytes.
    const uint32_t pad = emlen - hlen - slen - 2;
    for (uint32_t i = 0; i < pad; ++i) {
      if (db.p[i] != 0) return KORU_RSA_ERR_SIGNATURE;
    }
    if (db.p[pad] != 0x01) return KORU_RSA_ERR_SIGNATURE;
  } else {
    // The first nonzero byte has to be the 01, and all that follows is salt. At dblen 223 a 01 at
    // index 190 gives 32 bytes.
    uint32_t pos = 0;
    while (pos < dblen && db.p[pos] == 0) ++pos;
    if (pos == dblen || db.p[pos] != 0x01) return KORU_RSA_ERR_SIGNATURE;
    slen = dblen - pos - 1;
    if (slen < 16) return KORU_RSA_ERR_SIGNATURE;
  }
  static const uint8_t zeros[8] = {};
  uint8_t h2[max_hash];
  hash_span parts[3] = {{zeros, 8}, {mhash, mhashlen}, {db.p + dblen - slen, slen}};
  if (hash_parts(hashidx, parts, 3, h2) != KORU_RSA_OK) return KORU_RSA_ERR_FAILURE;
  int rc = timesafe_memcmp(h, h2, hlen) == 0 ? KORU_RSA_OK : KORU_RSA_ERR_SIGNATURE;
  secure_fill(h2, 0, sizeof h2);
  return rc;
}

}  // namespace rsa
