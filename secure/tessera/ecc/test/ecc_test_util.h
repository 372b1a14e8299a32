// Shared pieces of the curve tests: a fixture with tessera started and real
// random bytes, domains of the carried curves, and conversions to OpenSSL.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ecc_internal.h"
#include "koru_services.h"
#include "tessera_fake_kernel.h"

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string &s) {
  bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The random service of the fake kernel, with OpenSSL's bytes instead of a
// fixed pattern (a repeating pattern would give the same nonce every time).
inline int32_t openssl_random_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 0 || counts != 0x10) return 2;
  RAND_bytes(static_cast<unsigned char *>(args[0].b.ptr), static_cast<int>(args[0].b.size));
  return 0;
}

struct curve_case {
  const char *name;
  uint32_t ecies_index;
  int nid;
};

inline const curve_case k_curves[] = {{"P-224", 0, NID_secp224r1},
                                      {"P-256", 1, NID_X9_62_prime256v1},
                                      {"P-384", 2, NID_secp384r1},
                                      {"P-521", 3, NID_secp521r1},
                                      {"brainpoolP256r1", 4, NID_brainpoolP256r1}};

class EccTest : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_RANDOM] = Object{openssl_random_invoke, 0};
  }
  // A domain of a carried curve, owned by the test.
  std::unique_ptr<ecc_domain> domain(uint32_t index) {
    auto d = std::make_unique<ecc_domain>();
    const ecc_curve_params *c = ecc_ecies_curve(index);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(koru_SW_GENERIC_ECC_init(d.get(), c->p, c->a, c->b, c->gx, c->gy, c->n, 1), 0);
    return d;
  }
};

inline void bn_to_bigval(ecc_bigval *out, const BIGNUM *b) {
  bytes buf(BN_num_bytes(b));
  BN_bn2bin(b, buf.data());
  ASSERT_EQ(ecc_bytes_to_bigval(out, buf.data(), static_cast<uint32_t>(buf.size())), 0);
}

inline BIGNUM *bigval_to_bn(const ecc_bigval &v) {
  unsigned char buf[4 * ECC_BIGVAL_LIMBS];
  for (uint32_t i = 0; i < 4 * ECC_BIGVAL_LIMBS; i++) buf[sizeof buf - 1 - i] = static_cast<unsigned char>(v.v[i / 4] >> (8 * (i % 4)));
  return BN_bin2bn(buf, sizeof buf, nullptr);
}
