// ECDSA and ECDH over the published Wycheproof vectors, and interoperation
// with OpenSSL: signatures and shared secrets both ways, generated keys
// through OpenSSL's key check, and the refusals of bad input.
#include "ecc_test_util.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include "json_lite.h"

namespace {

// Checks the curve engine in two ways: against recorded verdicts and against OpenSSL as a second
// implementation. The parameterised tests load one JSON file, turn each case's hex into bigvals
// and points with the helpers, call the engine and compare its return code, where 0 means success,
// with the case's result. Input that cannot be put in the engine's form is tallied as skipped, and
// run plus skipped has to equal the count the file states. The other tests make fresh keys and
// signatures and pass values across as BIGNUMs. The domains come from the fixture, whose SetUp
// must have run first.
std::string vector_path(const char *file) { return std::string(HX_WYCHEPROOF_DIR) + "/" + file; }
// A case's name is its file's, without the extension and in the letters
// and digits a test name may hold, so that it is the same in every build.
std::string case_name(const char *file) {
  std::string n(file);
  n = n.substr(0, n.find('.'));
  for (char &c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// Strips a leading sign byte of a Wycheproof hex number into a bigval; false
// when the value does not fit.
bool hex_to_bigval(ecc_bigval *out, const std::string &h) {
  bytes b = from_hex(h);
  return ecc_bytes_to_bigval(out, b.data(), static_cast<uint32_t>(b.size())) == 0;
}

// A cursor over borrowed DER bytes: the buffer must outlive the reader and the body pointers it
// hands out. A failed next can leave p partway through an element, so a reader is done after the
// first false.
struct der_reader {
  const uint8_t *p, *end;
  // One element: its tag, its contents, and the whole element's bytes.
  bool next(uint8_t *tag, const uint8_t **body, size_t *len, const uint8_t **start = nullptr, size_t *whole = nullptr) {
    const uint8_t *s = p;
    if (end - p < 2) return false;
    *tag = *p++;
    size_t n = *p++;
    // A length byte below 0x80 is the length itself; otherwise its low seven bits count the
    // big-endian length bytes that follow. 82 01 0A gives k = 2 and n = 1 << 8 | 10 = 266.
    if (n & 0x80) {
      int k = n & 0x7F;
      // A count of 0 is the indefinite form, which DER forbids. At most three length bytes keep n
      // under 2^24, so the shift cannot overflow.
      if (k == 0 || k > 3 || end - p < k) return false;
      n = 0;
      while (k-- > 0) n = n << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    *body = p;
    *len = n;
    p += n;
    if (start) *start = s;
    if (whole) *whole = static_cast<size_t>(p - s);
    return true;
  }
};

// The AlgorithmIdentifier and the point of a SubjectPublicKeyInfo.
bool split_spki(const bytes &der, bytes *alg, bytes *point) {
  der_reader r{der.data(), der.data() + der.size()};
  uint8_t tag;
  const uint8_t *body;
  size_t len;
  if (!r.next(&tag, &body, &len) || tag != 0x30) return false;
  der_reader in{body, body + len};
  const uint8_t *start;
  size_t whole;
  if (!in.next(&tag, &body, &len, &start, &whole) || tag != 0x30) return false;
  // Header included, so two identifiers can be compared byte for byte.
  alg->assign(start, start + whole);
  // The first byte of a BIT STRING counts the unused bits at its end. An encoded point is whole
  // bytes, so only 0 is taken, and that byte is left out of the point.
  if (!in.next(&tag, &body, &len) || tag != 0x03 || len < 1 || body[0] != 0) return false;
  point->assign(body + 1, body + len);
  return true;
}

struct tally {
  // An ECDH point that will not decode counts as run with a return code of -1, not as skipped.
  int run = 0, skipped = 0;
};

// An encoded point as the engine's affine point and its import mode.
bool decode_point(const bytes &pt, uint32_t f, ecc_affine_point *out, uint32_t *mode) {
  // Clears the flags and, for a compressed point, the rest of y, of which only one limb is set
  // later.
  std::memset(out, 0, sizeof *out);
  // Uncompressed is 04, x, y with f bytes for each coordinate: 65 bytes for f = 32 and 133 for f =
  // 66. The length is tested first, so an empty input is never indexed.
  if (pt.size() == 2 * f + 1 && pt[0] == 4) {
    ecc_bytes_to_bigval(&out->x, pt.data() + 1, f);
    ecc_bytes_to_bigval(&out->y, pt.data() + 1 + f, f);
    *mode = kEccImportFull;
    return true;
  }
  if (pt.size() == f + 1 && (pt[0] == 2 || pt[0] == 3)) {
    ecc_bytes_to_bigval(&out->x, pt.data() + 1, f);
    // Only the parity of y is carried: 02 gives 0 and 03 gives 1. The mode tells the engine that y
    // still has to be recovered from x.
    out->y.v[0] = pt[0] & 1;
    *mode = kEccImportCompressed;
    return true;
  }
  return false;
}

struct ecdsa_file {
  const char *file;
  uint32_t curve;
  uint32_t digest_alg;  // koru digest id
};

class EccVectors : public EccTest, public ::testing::WithParamInterface<ecdsa_file> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without the vectors the base fixture is not started and
    // the test body does not run.
    if (std::string(HX_WYCHEPROOF_DIR).empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
    EccTest::SetUp();
  }
};

TEST_P(EccVectors, EcdsaVerifiesAsTheVectorsSay) {
  const ecdsa_file &fcase = GetParam();
  json doc = json::parse_file(vector_path(fcase.file));
  auto d = domain(fcase.curve);
  tally t;
  for (const json &g : doc["testGroups"].arr) {
    ecc_affine_point Q = {};
    ASSERT_TRUE(hex_to_bigval(&Q.x, g["publicKey"]["wx"].str));
    ASSERT_TRUE(hex_to_bigval(&Q.y, g["publicKey"]["wy"].str));
    for (const json &tc : g["tests"].arr) {
      const std::string &result = tc["result"].str;
      bytes msg = from_hex(tc["msg"].str), sig = from_hex(tc["sig"].str);
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      // The signature's DER belongs to the key layer; here only strict DER
      // whose integers fit reaches the engine, and anything else must not
      // be a valid case.
      const unsigned char *p = sig.data();
      // d2i moves p past what it parsed, so comparing p with the end below finds trailing bytes.
      ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      bool strict = s != nullptr && p == sig.data() + sig.size();
      if (strict) {
        // The parser may take encodings that are not DER, such as a length written longer than
        // needed. Encoding the result again and comparing it with the input leaves only the one
        // strict form.
        unsigned char *re = nullptr;
        int n = i2d_ECDSA_SIG(s, &re);
        strict = n == static_cast<int>(sig.size()) && std::memcmp(re, sig.data(), sig.size()) == 0;
        OPENSSL_free(re);
      }
      ecc_bigval rs[2];
      // BN_bn2bin writes the magnitude only, so a negative r or s would lose its sign and be
      // tested as a different number. Testing strict first also keeps a null s away from the
      // getters.
      bool fits = strict && !BN_is_negative(ECDSA_SIG_get0_r(s)) && !BN_is_negative(ECDSA_SIG_get0_s(s));
      if (fits) {
        bytes rb(BN_num_bytes(ECDSA_SIG_get0_r(s))), sb(BN_num_bytes(ECDSA_SIG_get0_s(s)));
        BN_bn2bin(ECDSA_SIG_get0_r(s), rb.data());
        BN_bn2bin(ECDSA_SIG_get0_s(s), sb.data());
        fits = ecc_bytes_to_bigval(&rs[0], rb.data(), static_cast<uint32_t>(rb.size())) == 0 &&
               ecc_bytes_to_bigval(&rs[1], sb.data(), static_cast<uint32_t>(sb.size())) == 0;
      }
      ECDSA_SIG_free(s);
      if (!fits) {
        // Leaving a case out is only right when the vectors do not call it valid; this check keeps
        // the skips from hiding a good signature.
        EXPECT_NE(result, "valid");
        t.skipped++;
        continue;
      }
      int32_t rc = koru_SW_GENERIC_ECDSA_verify_ex(fcase.digest_alg, msg.data(), static_cast<uint32_t>(msg.size()),
                                                   &Q, rs, d.get());
      if (result == "valid") {
        EXPECT_EQ(rc, 0);
      } else if (result == "invalid") {
        EXPECT_NE(rc, 0);
      }
      t.run++;
    }
  }
  // A missing key in the JSON reads as an empty value, so a file of another shape would give no
  // cases and no failures; this floor catches that.
  EXPECT_GT(t.run, 100);
  EXPECT_EQ(t.run + t.skipped, static_cast<int>(doc["numberOfTests"].num)) << "every case is met";
  std::printf("%s: %d run, %d left to the DER layer\n", fcase.file, t.run, t.skipped);
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, EccVectors,
                         ::testing::Values(ecdsa_file{"ecdsa_secp256r1_sha256_test.json", 1, 3},
                                           ecdsa_file{"ecdsa_secp384r1_sha384_test.json", 2, 5},
                                           ecdsa_file{"ecdsa_secp521r1_sha512_test.json", 3, 6},
                                           ecdsa_file{"ecdsa_brainpoolP256r1_sha256_test.json", 4, 3}),
                         [](const ::testing::TestParamInfo<ecdsa_file> &i) { return case_name(i.param.file); });

struct ecdh_file {
  const char *file;
  uint32_t curve;
  bool raw_points;  // the public key is the encoded point itself
};

class EcdhVectors : public EccTest, public ::testing::WithParamInterface<ecdh_file> {
 protected:
  void SetUp() override {
    if (std::string(HX_WYCHEPROOF_DIR).empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
    EccTest::SetUp();
  }
};

TEST_P(EcdhVectors, EcdhAgreesAsTheVectorsSay) {
  const ecdh_file &fcase = GetParam();
  json doc = json::parse_file(vector_path(fcase.file));
  auto d = domain(fcase.curve);
  // Field size in bytes, which sets the widths of the coordinates and the secret. P-521 needs 66,
  // hence the 66-byte buffers below.
  uint32_t f = ecc_ecies_curve(fcase.curve)->size;
  tally t;
  bytes named_alg;
  for (const json &g : doc["testGroups"].arr) {
    for (const json &tc : g["tests"].arr) {
      const std::string &result = tc["result"].str;
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      bytes pub = from_hex(tc["public"].str), point;
      if (fcase.raw_points) {
        point = pub;
      } else {
        bytes alg;
        if (!split_spki(pub, &alg, &point)) {
          EXPECT_NE(result, "valid");
          t.skipped++;
          continue;
        }
        // Curve parameters other than the named curve's are the key
        // layer's to refuse: the first case names the curve.
        if (named_alg.empty()) named_alg = alg;
        if (alg != named_alg) {
          t.skipped++;
          continue;
        }
      }
      ecc_affine_point Q;
      uint32_t mode;
      ecc_bigval priv, shared;
      bool ok = decode_point(point, f, &Q, &mode) && hex_to_bigval(&priv, tc["private"].str);
      // When decoding fails, priv and mode may be unset; the -1 stands for a refusal without
      // calling the engine.
      int rc = ok ? ecc_ecdh(&shared, &priv, &Q, d.get(), mode) : -1;
      if (result == "valid") {
        ASSERT_EQ(rc, 0);
        uint8_t out[66];
        // Written at the full width f, so leading zero bytes are kept and the comparison with the
        // vector is exact.
        ASSERT_EQ(ecc_bigval_to_bytes(out, &shared, f, d.get(), 1), 0);
        EXPECT_EQ(bytes(out, out + f), from_hex(tc["shared"].str));
      } else if (result == "invalid") {
        EXPECT_NE(rc, 0);
      } else if (rc == 0) {
        uint8_t out[66];
        ASSERT_EQ(ecc_bigval_to_bytes(out, &shared, f, d.get(), 1), 0);
        EXPECT_EQ(bytes(out, out + f), from_hex(tc["shared"].str)) << "an accepted case still agrees";
      }
      t.run++;
    }
  }
  EXPECT_GT(t.run, 100);
  EXPECT_EQ(t.run + t.skipped, static_cast<int>(doc["numberOfTests"].num)) << "every case is met";
  std::printf("%s: %d run, %d left to the key layer\n", fcase.file, t.run, t.skipped);
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, EcdhVectors,
                         ::testing::Values(ecdh_file{"ecdh_secp256r1_ecpoint_test.json", 1, true},
                                           ecdh_file{"ecdh_secp256r1_test.json", 1, false},
                                           ecdh_file{"ecdh_secp384r1_test.json", 2, false},
                                           ecdh_file{"ecdh_secp521r1_test.json", 3, false},
                                           ecdh_file{"ecdh_brainpoolP256r1_test.json", 4, false}),
                         [](const ::testing::TestParamInfo<ecdh_file> &i) { return case_name(i.param.file); });

// ---- OpenSSL on the other side ----------------------------------------------

struct ossl_key {
  // Owned by this struct and freed with it, so an ossl_key must not be copied. EC_KEY_free accepts
  // null.
  EC_KEY *k = nullptr;
  ~ossl_key() { EC_KEY_free(k); }
};

// An OpenSSL key holding tessera's public point (and private key, if given).
EC_KEY *to_ossl(int nid, const ecc_affine_point &pub, const ecc_bigval *priv) {
  EC_KEY *k = EC_KEY_new_by_curve_name(nid);
  BIGNUM *x = bigval_to_bn(pub.x), *y = bigval_to_bn(pub.y);
  // OpenSSL copies the coordinates and the private number into the key, so the temporaries are
  // freed here; the returned key belongs to the caller.
  EC_KEY_set_public_key_affine_coordinates(k, x, y);
  BN_free(x);
  BN_free(y);
  if (priv != nullptr) {
    BIGNUM *dd = bigval_to_bn(*priv);
    EC_KEY_set_private_key(k, dd);
    BN_free(dd);
  }
  return k;
}

void from_ossl_pub(const EC_KEY *k, ecc_affine_point *out) {
  std::memset(out, 0, sizeof *out);
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k), x, y, nullptr);
  bn_to_bigval(&out->x, x);
  bn_to_bigval(&out->y, y);
  BN_free(x);
  BN_free(y);
}

TEST_F(EccTest, SignaturesAndSecretsInteroperateWithOpenSsl) {
  for (const curve_case &cc : k_curves) {
    SCOPED_TRACE(cc.name);
    auto d = domain(cc.ecies_index);
    uint32_t f = ecc_ecies_curve(cc.ecies_index)->size;
    ecc_bigval priv;
    ecc_affine_point pub;
    ASSERT_EQ(koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, d.get()), 0);
    ossl_key mine{to_ossl(cc.nid, pub, &priv)};
    EXPECT_EQ(EC_KEY_check_key(mine.k), 1) << "OpenSSL accepts the generated pair";

    const uint8_t msg[] = "a message signed on one side and checked on the other";
    uint8_t digest[32];
    SHA256(msg, sizeof msg, digest);
    for (int round = 0; round < 3; round++) {
      ecc_bigval sig[2];
      ASSERT_EQ(koru_SW_GENERIC_ECDSA_sign_ex(3, msg, sizeof msg, &priv, sig, d.get()), 0);
      ECDSA_SIG *s = ECDSA_SIG_new();
      // set0 hands both BIGNUMs over to s, so ECDSA_SIG_free releases them.
      ECDSA_SIG_set0(s, bigval_to_bn(sig[0]), bigval_to_bn(sig[1]));
      EXPECT_EQ(ECDSA_do_verify(digest, sizeof digest, s, mine.k), 1) << "OpenSSL verifies tessera's signature";
      ECDSA_SIG_free(s);
      EXPECT_EQ(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &pub, sig, d.get()), 0);
      // A second signature of the same digest has a fresh nonce.
      ecc_bigval again[2];
      ASSERT_EQ(koru_SW_GENERIC_ECDSA_sign(digest, sizeof digest, &priv, again, d.get()), 0);
      // r depends only on the nonce and the curve, so an equal r would mean a repeated nonce. This
      // is why the fixture draws real random bytes.
      EXPECT_NE(std::memcmp(&again[0], &sig[0], sizeof sig[0]), 0) << "the nonce never repeats";
    }

    ossl_key theirs{EC_KEY_new_by_curve_name(cc.nid)};
    ASSERT_EQ(EC_KEY_generate_key(theirs.k), 1);
    ecc_affine_point their_pub;
    from_ossl_pub(theirs.k, &their_pub);
    ECDSA_SIG *s = ECDSA_do_sign(digest, sizeof digest, theirs.k);
    ecc_bigval sig[2];
    bn_to_bigval(&sig[0], ECDSA_SIG_get0_r(s));
    bn_to_bigval(&sig[1], ECDSA_SIG_get0_s(s));
    ECDSA_SIG_free(s);
    EXPECT_EQ(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &their_pub, sig, d.get()), 0)
        << "tessera verifies OpenSSL's signature";
    // One flipped bit must break the signature. The array is declared inside the loop, so the next
    // curve starts from a new digest.
    digest[0] ^= 1;
    EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &their_pub, sig, d.get()), 0);

    ecc_bigval shared;
    ASSERT_EQ(koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &priv, &their_pub, d.get()), 0);
    std::vector<uint8_t> theirs_secret(f);
    // With no key derivation function OpenSSL returns the raw x coordinate, f bytes long, which is
    // what the engine's secret is compared with.
    ASSERT_EQ(ECDH_compute_key(theirs_secret.data(), f, EC_KEY_get0_public_key(mine.k), theirs.k, nullptr),
              static_cast<int>(f));
    uint8_t ours[66];
    ASSERT_EQ(ecc_bigval_to_bytes(ours, &shared, f, d.get(), 1), 0);
    EXPECT_EQ(bytes(ours, ours + f), theirs_secret) << "both sides derive the same secret";
  }
}

TEST_F(EccTest, BadSignaturesKeysAndPointsAreRefused) {
  auto d = domain(1);
  ecc_bigval priv, sig[2];
  ecc_affine_point pub;
  ASSERT_EQ(koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, d.get()), 0);
  uint8_t digest[32] = {1, 2, 3};
  ASSERT_EQ(koru_SW_GENERIC_ECDSA_sign(digest, sizeof digest, &priv, sig, d.get()), 0);
  // The untouched signature has to pass first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &pub, sig, d.get()), 0);
  ecc_bigval zero = {}, n_plus_r;
  ecc_bigval n = d->n;
  // r or s out of [1, n - 1], including r + n, which has the same residue.
  ecc_bigval cases[][2] = {{zero, sig[1]}, {sig[0], zero}, {n, sig[1]}, {sig[0], n}};
  for (auto &c : cases) EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &pub, c, d.get()), 0);
  std::memset(&n_plus_r, 0, sizeof n_plus_r);
  uint64_t carry = 0;
  // Adds 32-bit limbs, least significant first: FFFFFFFF + 1 leaves 0 and carries 1. n + r on
  // P-256 fits in 257 bits, far below the 576 that 18 limbs hold, so no carry is lost.
  for (int i = 0; i < 18; i++) {
    carry += static_cast<uint64_t>(n.v[i]) + sig[0].v[i];
    n_plus_r.v[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  ecc_bigval wide[2] = {n_plus_r, sig[1]};
  // A verifier that reduced r modulo n before the range check would accept this one.
  EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &pub, wide, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, 0, &pub, sig, d.get()), 0) << "an empty digest";

  ecc_affine_point inf = {};
  inf.flags = ECC_POINT_INFINITY;
  EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &inf, sig, d.get()), 0);
  ecc_bigval shared;
  EXPECT_NE(koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &priv, &inf, d.get()), 0);

  // Private keys of zero and of n or more.
  ecc_affine_point out;
  EXPECT_NE(koru_SW_GENERIC_ECC_pubkey_generate(&zero, &out, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECC_pubkey_generate(&n, &out, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &zero, &pub, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &n, &pub, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDSA_sign(digest, sizeof digest, &n, sig, d.get()), 0);
  EXPECT_EQ(koru_SW_GENERIC_ECC_pubkey_generate(&priv, &out, d.get()), 0);
  EXPECT_EQ(std::memcmp(&out, &pub, sizeof out), 0);

  // The invalid-curve attack: a point of small order on another curve
  // (same p and a, another b) must be refused, not multiplied.
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  // The usual addition and doubling formulas use a but not b, so a multiplication without a curve
  // check would run on this other curve without noticing.
  BN_add_word(b, 1);
  EC_GROUP *other = EC_GROUP_new_curve_GFp(p, a, b, nullptr);
  EC_POINT *pt = EC_POINT_new(other);
  BIGNUM *x = BN_new(), *y = BN_new();
  // Tries x = 1, 2, 3 and so on until one has a y on the other curve; about half of all values do.
  for (unsigned long xv = 1;; xv++) {
    BN_set_word(x, xv);
    if (EC_POINT_set_compressed_coordinates(other, pt, x, 0, nullptr) == 1) break;
  }
  EC_POINT_get_affine_coordinates(other, pt, x, y, nullptr);
  ecc_affine_point evil = {};
  bn_to_bigval(&evil.x, x);
  bn_to_bigval(&evil.y, y);
  // This call answers yes or no: 0 means not on the curve, while in the signing, verifying and
  // deriving calls 0 means success.
  EXPECT_EQ(koru_SW_GENERIC_ECC_affine_point_on_curve(&evil, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &priv, &evil, d.get()), 0);
  EXPECT_TRUE(ecc_is_zero(&shared, ECC_BIGVAL_LIMBS)) << "nothing of the secret comes out";
  EXPECT_NE(koru_SW_GENERIC_ECDSA_verify(digest, sizeof digest, &evil, sig, d.get()), 0);
  EC_POINT_free(pt);
  EC_GROUP_free(other);
  EC_GROUP_free(g);
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_free(x);
  BN_free(y);

  // Digest algorithms outside 2..7 are not supported.
  const uint8_t msg[] = "m";
  EXPECT_NE(koru_SW_GENERIC_ECDSA_sign_ex(1, msg, 1, &priv, sig, d.get()), 0);
  EXPECT_NE(koru_SW_GENERIC_ECDSA_sign_ex(8, msg, 1, &priv, sig, d.get()), 0);
  // A damaged domain record is refused.
  ecc_domain broken = *d;
  // The copy is not altered before the call and must still be refused, so a domain has to be used
  // in the object that init filled and not be copied.
  EXPECT_NE(koru_SW_GENERIC_ECDSA_sign(digest, sizeof digest, &priv, sig, &broken), 0);
}

}  // namespace
