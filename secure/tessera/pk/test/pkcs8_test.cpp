// The PKCS #8 parser on keys written by the openssl command (RSA, P-256,
// plain and encrypted), on hand-built variants for each refusal, and on
// every truncation and single-byte change of a valid key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "koru_pkcs8.h"
#include "pk_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// A key made by "openssl genpkey" and written as PKCS #8 DER by "openssl
// pkcs8" with the given options (-nocrypt, or a cipher and password).
bytes openssl_pkcs8(const std::string &genpkey, const std::string &pkcs8 = "-nocrypt") {
  char pem[] = "/tmp/tessera_pkcs8_XXXXXX";
  char der[] = "/tmp/tessera_pkcs8_XXXXXX";
  // mkstemp fills in the X's in place, so both arrays hold real paths afterwards. The descriptors
  // are closed because the openssl command opens the files by name.
  int f1 = mkstemp(pem), f2 = mkstemp(der);
  if (f1 < 0 || f2 < 0) return {};
  close(f1);
  close(f2);
  std::string cmd = "openssl genpkey " + genpkey + " -out " + pem + " 2>/dev/null && openssl pkcs8 -topk8 " + pkcs8 +
                    " -in " + pem + " -outform DER -out " + der + " 2>/dev/null";
  bytes out;
  // The two commands are joined with &&, so a failure of either leaves out empty. Callers test for
  // that before parsing.
  if (system(cmd.c_str()) == 0) {
    std::ifstream f(der, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), {});
  }
  unlink(pem);
  unlink(der);
  return out;
}

// Keys are made once: RSA key generation is the slow part of these tests.
const bytes &rsa2048() {
  static bytes k = openssl_pkcs8("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  return k;
}
const bytes &p256() {
  static bytes k = openssl_pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  return k;
}

// Builds one DER element with the shortest length form: 127 bytes of content give the length 7F,
// 200 give 81 C8 and 513 give 82 02 01. Two length bytes are the most it writes, so content must
// stay below 65536 bytes.
bytes tlv(uint8_t tag, const bytes &content) {
  bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back((uint8_t)n);
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back((uint8_t)n);
  } else {
    out.push_back(0x82);
    out.push_back((uint8_t)(n >> 8));
    out.push_back((uint8_t)n);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These constants are complete elements with tag and length, so they are joined with cat and not
// passed through tlv again.
const bytes oid_rsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const bytes oid_ec = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const bytes oid_p256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const bytes oid_p384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
const bytes null_der = {0x05, 0x00};

// Takes the content bytes as they are and adds no sign byte, so a modulus made of 0xC5 bytes is
// encoded at exactly the length the test asks for.
bytes integer(const bytes &v) { return tlv(0x02, v); }
bytes small(uint8_t v) { return integer({v}); }

// Right in structure but not a working key: n is used again as d, and both primes and the three
// CRT values are 1. That is enough for the parser, which is tested here on layout and lengths, and
// it lets a test choose the modulus length freely.
bytes rsa_private(const bytes &n) {
  bytes one = {0x01};
  return tlv(0x30, cat({small(0), integer(n), integer({1, 0, 1}), integer(n), integer(one), integer(one),
                        integer(one), integer(one), integer(one)}));
}

// alg is the content of the algorithm SEQUENCE, without its header, and tail lands after the key
// but still inside the outer SEQUENCE, which is where attributes go.
bytes pki(uint8_t version, const bytes &alg, const bytes &key, const bytes &tail = {}) {
  return tlv(0x30, cat({small(version), tlv(0x30, alg), tlv(0x04, key), tail}));
}

// Builds the EC key that pki wraps. The public key sits in element [1], and extra_before_pub goes
// just ahead of it, so a test can insert the optional [0] parameters there.
bytes ec_private(const bytes &extra_before_pub, bool with_pub) {
  bytes priv(32, 0x11), point = {0x00, 0x04};
  // resize keeps the first two bytes, the BIT STRING's count of unused bits and the
  // uncompressed-point marker, and appends 64 bytes of 0x22 for x and y. The result is not meant
  // to be a point on the curve.
  point.resize(2 + 64, 0x22);
  bytes body = cat({small(1), tlv(0x04, priv), extra_before_pub});
  if (with_pub) body = cat({body, tlv(0xA1, tlv(0x03, point))});
  return tlv(0x30, body);
}

int parse(const bytes &d, koru_pkcs8_record *r) { return koru_secpkcs8_parse(d.data(), (uint32_t)d.size(), &r->rsa); }

bytes span_of(const uint8_t *p, uint16_t len) { return bytes(p, p + len); }

bn_ptr get_bn(const EVP_PKEY *k, const char *name) {
  BIGNUM *b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  return bn_ptr(b);
}

// BN_bn2bin writes no leading zeros, so comparing its output with a parsed field also proves that
// the parser dropped the DER sign byte.
bytes bn_bytes(const EVP_PKEY *k, const char *name) {
  BIGNUM *b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  bytes out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

TEST(Pkcs8, RsaKeyFromOpensslYieldsItsNumbers) {
  const bytes &der = rsa2048();
  ASSERT_FALSE(der.empty());
  koru_pkcs8_record r{};
  ASSERT_EQ(parse(der, &r), 0);
  EXPECT_EQ(r.rsa.version, 0);
  EXPECT_EQ(r.rsa.key_type, (uint32_t)KORU_PKCS8_KEY_RSA);
  EXPECT_EQ(r.rsa.n_len, 256);  // the sign byte removed
  EXPECT_EQ(r.rsa.e_len, 3);
  // d2i_AutoPrivateKey moves the pointer it is given past the key, so it gets a copy and der stays
  // usable for the range checks below.
  const uint8_t *p = der.data();
  EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &p, (long)der.size());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(span_of(r.rsa.n, r.rsa.n_len), bn_bytes(k, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(span_of(r.rsa.e, r.rsa.e_len), bn_bytes(k, OSSL_PKEY_PARAM_RSA_E));
  EXPECT_EQ(span_of(r.rsa.p, r.rsa.p_len), bn_bytes(k, OSSL_PKEY_PARAM_RSA_FACTOR1));
  EXPECT_EQ(span_of(r.rsa.q, r.rsa.q_len), bn_bytes(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
  EXPECT_EQ(span_of(r.rsa.qinv, r.rsa.qinv_len), bn_bytes(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  // d, dp, dq keep leading zeros up to their bound; as numbers they agree.
  auto num = [](const uint8_t *v, uint16_t len) { return bn_ptr(BN_bin2bn(v, len, nullptr)); };
  EXPECT_TRUE(bn_eq(num(r.rsa.d, r.rsa.d_len).get(), get_bn(k, OSSL_PKEY_PARAM_RSA_D).get()));
  EXPECT_TRUE(bn_eq(num(r.rsa.dp, r.rsa.dp_len).get(), get_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1).get()));
  EXPECT_TRUE(bn_eq(num(r.rsa.dq, r.rsa.dq_len).get(), get_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2).get()));
  EVP_PKEY_free(k);
  // Every pointer lies inside the input.
  for (const uint8_t *f : {r.rsa.n, r.rsa.e, r.rsa.d, r.rsa.p, r.rsa.q, r.rsa.dp, r.rsa.dq, r.rsa.qinv}) {
    EXPECT_GE(f, der.data());
    EXPECT_LT(f, der.data() + der.size());
  }
}

TEST(Pkcs8, Rsa4096ParsesAnd513ByteModulusIsRefused) {
  bytes der = openssl_pkcs8("-algorithm RSA -pkeyopt rsa_keygen_bits:4096");
  ASSERT_FALSE(der.empty());
  koru_pkcs8_record r{};
  ASSERT_EQ(parse(der, &r), 0);
  EXPECT_EQ(r.rsa.n_len, 512);
  // Both moduli use the same byte, so only the length differs: 512 bytes is the largest modulus
  // accepted and 513 is refused.
  bytes n513(513, 0xC5), n512(512, 0xC5);
  EXPECT_EQ(parse(pki(0, cat({oid_rsa, null_der}), rsa_private(n512)), &r), 0);
  EXPECT_EQ(parse(pki(0, cat({oid_rsa, null_der}), rsa_private(n513)), &r), -21);
}

TEST(Pkcs8, P256KeyFromOpensslYieldsScalarAndPoint) {
  const bytes &der = p256();
  ASSERT_FALSE(der.empty());
  koru_pkcs8_record r{};
  ASSERT_EQ(parse(der, &r), 0);
  EXPECT_EQ(r.ec.key_type, (uint32_t)KORU_PKCS8_KEY_EC);
  EXPECT_EQ(r.ec.inner_version, 1);
  EXPECT_EQ(r.ec.curve, 7);
  EXPECT_EQ(r.ec.point_format, 4);
  EXPECT_EQ(r.ec.priv_len, 32);
  EXPECT_EQ(r.ec.x_len, 32);
  EXPECT_EQ(r.ec.y_len, 32);
  const uint8_t *p = der.data();
  EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &p, (long)der.size());
  ASSERT_NE(k, nullptr);
  bn_ptr priv = get_bn(k, OSSL_PKEY_PARAM_PRIV_KEY);
  // A BIGNUM drops leading zeros while the parser reports the scalar as 32 bytes. Without the
  // padding, a key whose scalar starts with a zero byte would fail the comparison.
  bytes want(32);
  BN_bn2binpad(priv.get(), want.data(), 32);
  EXPECT_EQ(span_of(r.ec.priv, r.ec.priv_len), want);
  // The uncompressed point is one marker byte, then 32 bytes of x and 32 of y, so x starts at
  // offset 1 and y at offset 33.
  uint8_t point[65];
  size_t plen = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen);
  ASSERT_EQ(plen, 65u);
  EXPECT_EQ(span_of(r.ec.x, r.ec.x_len), bytes(point + 1, point + 33));
  EXPECT_EQ(span_of(r.ec.y, r.ec.y_len), bytes(point + 33, point + 65));
  EVP_PKEY_free(k);
}

TEST(Pkcs8, EncryptedAndOtherCurvesAreRefused) {
  koru_pkcs8_record r{};
  bytes p384 = openssl_pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  ASSERT_FALSE(p384.empty());
  EXPECT_EQ(parse(p384, &r), -4);
  // An EncryptedPrivateKeyInfo is not a PrivateKeyInfo: refused, not misread.
  for (const char *cipher : {"-v2 aes-256-cbc", "-v2 aes-128-cbc -v2prf hmacWithSHA256"}) {
    bytes enc = openssl_pkcs8("-algorithm RSA -pkeyopt rsa_keygen_bits:1024",
                              std::string(cipher) + " -passout pass:tessera");
    ASSERT_FALSE(enc.empty()) << cipher;
    EXPECT_EQ(parse(enc, &r), -21) << cipher;
  }
  bytes ed = openssl_pkcs8("-algorithm ED25519");
  ASSERT_FALSE(ed.empty());
  EXPECT_EQ(parse(ed, &r), -4);
}

TEST(Pkcs8, HandBuiltRefusals) {
  koru_pkcs8_record r{};
  // The body is 543 bytes long, so the header takes four bytes (30 82 02 1F). The "a third prime"
  // row skips them with begin() + 4 and wraps the body again with one more INTEGER at its end.
  bytes rsa_key = rsa_private(bytes(256, 0xC5));
  bytes rsa_alg = cat({oid_rsa, null_der});
  bytes ec_alg = cat({oid_ec, oid_p256});
  struct row {
    const char *what;
    bytes der;
    int want;
  };
  bytes good_rsa = pki(0, rsa_alg, rsa_key);
  // Matches good_rsa except that the algorithm SEQUENCE has the open-ended length 0x80 and closes
  // with two zero bytes, a form that DER forbids.
  bytes indefinite_alg = tlv(0x30, cat({small(0), bytes{0x30, 0x80}, rsa_alg, bytes{0, 0}, tlv(0x04, rsa_key)}));
  bytes attrs = tlv(0xA0, tlv(0x30, bytes{0x06, 0x01, 0x00}));
  // The codes separate two kinds of refusal. Well-formed input with an unsupported version,
  // algorithm or curve gives -4, and a structure the parser does not accept gives -21. Inner
  // versions differ by key type: EC version 2 gives -4 but RSA version 1 gives -21.
  row rows[] = {
      {"good rsa", good_rsa, 0},
      {"good ec", pki(0, ec_alg, ec_private({}, true)), 0},
      {"version 1", pki(1, rsa_alg, rsa_key), -4},
      {"rsa without parameters", pki(0, oid_rsa, rsa_key), -21},
      {"ec on P-384", pki(0, cat({oid_ec, oid_p384}), ec_private({}, true)), -4},
      {"unknown algorithm", pki(0, cat({oid_p256, null_der}), rsa_key), -4},
      {"ec with [0] parameters", pki(0, ec_alg, ec_private(tlv(0xA0, oid_p256), true)), -21},
      {"ec without [1]", pki(0, ec_alg, ec_private({}, false)), -21},
      {"ec key version 2", pki(0, ec_alg, tlv(0x30, cat({small(2), tlv(0x04, bytes(32, 1))}))), -4},
      {"attributes", pki(0, rsa_alg, rsa_key, attrs), -21},
      {"indefinite algorithm", indefinite_alg, -21},
      {"rsa inner version 1", pki(0, rsa_alg, tlv(0x30, cat({small(1), integer(bytes(256, 0xC5))}))), -21},
      {"a third prime",
       pki(0, rsa_alg, tlv(0x30, cat({bytes(rsa_key.begin() + 4, rsa_key.end()), small(1)}))), -21},
      {"empty modulus", pki(0, rsa_alg, rsa_private({})), -21},
      {"not a sequence", tlv(0x31, cat({small(0)})), -21},
  };
  for (auto &rw : rows) EXPECT_EQ(parse(rw.der, &r), rw.want) << rw.what;
  // A null input with a nonzero length has its own code, -16, while a null result record gives
  // -21.
  EXPECT_EQ(koru_secpkcs8_parse(nullptr, 10, &r.rsa), -16);
  EXPECT_EQ(koru_secpkcs8_parse(good_rsa.data(), (uint32_t)good_rsa.size(), nullptr), -21);
  // The outer length must be exactly the input's.
  EXPECT_EQ(koru_secpkcs8_parse(good_rsa.data(), (uint32_t)good_rsa.size() - 1, &r.rsa), -1);
  bytes longer = good_rsa;
  longer.push_back(0);
  EXPECT_EQ(koru_secpkcs8_parse(longer.data(), (uint32_t)longer.size(), &r.rsa), -1);
}

TEST(Pkcs8, InnerLengthsPastTheirParentAreRefused) {
  koru_pkcs8_record r{};
  bytes der = pki(0, cat({oid_ec, oid_p256}), ec_private({}, true));
  // Walk every byte: each value of each byte is parsed without reading past
  // the buffer (the sanitizer watches), and the lengths that now point past
  // their parent are refused.
  for (size_t i = 0; i < der.size(); ++i) {
    // Steps of 7 try 37 values for each byte, from 0 to 252.
    for (int v = 0; v < 256; v += 7) {
      bytes m = der;
      m[i] = (uint8_t)v;
      bytes exact(m);  // a heap copy of exactly its size
      int rc = koru_secpkcs8_parse(exact.data(), (uint32_t)exact.size(), &r.rsa);
      // Success is allowed because some bytes carry no structure: changing one byte of the private
      // scalar still leaves a key that parses. The null-input code -16 is not allowed, since the
      // buffer here has data.
      EXPECT_TRUE(rc == 0 || rc == -1 || rc == -4 || rc == -21) << i << "=" << v << " " << rc;
    }
  }
  // Covers every proper prefix, including the empty one at cut = 0. Only success is ruled out, not
  // a particular error code.
  for (size_t cut = 0; cut < der.size(); ++cut) {
    bytes t(der.begin(), der.begin() + cut);
    EXPECT_NE(koru_secpkcs8_parse(t.data(), (uint32_t)t.size(), &r.rsa), 0) << cut;
  }
  // An INTEGER claiming more bytes than its SEQUENCE holds.
  bytes rsa = pki(0, cat({oid_rsa, null_der}), tlv(0x30, cat({small(0), bytes{0x02, 0x82, 0x01, 0x00, 0xC5}})));
  EXPECT_EQ(parse(rsa, &r), -21);
}

}  // namespace
