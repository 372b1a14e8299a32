// The Wycheproof RSA sets for the key size and paddings tessera offers:
// PKCS #1 v1.5 and PSS signatures, PKCS #1 v1.5 and OAEP decryption. A
// "valid" case must pass, an "invalid" one must fail, "acceptable" may go
// either way.
#include <gtest/gtest.h>

#include "json_lite.h"
#include "koru_pkcs8.h"
#include "pk_fake_services.h"
#include "rsa_key_util.h"
#include "tessera_deps_test.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &s) {
  bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string vector_path(const char *name) { return std::string(PK_VECTOR_DIR) + "/" + name; }

uint32_t hash_id(const std::string &sha) {
  if (sha == "SHA-1") return KORU_HASH_IDX_SHA1;
  if (sha == "SHA-224") return KORU_HASH_IDX_SHA224;
  if (sha == "SHA-256") return KORU_HASH_IDX_SHA256;
  if (sha == "SHA-384") return KORU_HASH_IDX_SHA384;
  if (sha == "SHA-512") return KORU_HASH_IDX_SHA512;
  return 0;
}

struct counts {
  int valid = 0, invalid = 0, acceptable = 0;
};

// Public key of a verification group; private CRT key of a decryption group.
void load_group_key(test_key &t, const json &g) {
  if (g.has("publicKey")) {
    set_rec_bytes(t.k.n, unhex(g["publicKey"]["modulus"].s));
    set_rec_bytes(t.k.e, unhex(g["publicKey"]["publicExponent"].s));
    t.k.type = KORU_RSA_KEY_PUBLIC;
    return;
  }
  const json &k = g["privateKey"];
  set_rec_bytes(t.k.n, unhex(k["modulus"].s));
  set_rec_bytes(t.k.e, unhex(k["publicExponent"].s));
  set_rec_bytes(t.k.d, unhex(k["privateExponent"].s));
  set_rec_bytes(t.k.p, unhex(k["prime1"].s));
  set_rec_bytes(t.k.q, unhex(k["prime2"].s));
  set_rec_bytes(t.k.dp, unhex(k["exponent1"].s));
  set_rec_bytes(t.k.dq, unhex(k["exponent2"].s));
  set_rec_bytes(t.k.qinv, unhex(k["coefficient"].s));
  t.k.type = KORU_RSA_KEY_PRIVATE_CRT;
}

// The group's private key read through the PKCS #8 parser instead, from the
// DER the set carries; its modulus must be the one the set names.
void load_group_key_pkcs8(test_key &t, const json &g, bytes &der) {
  der = unhex(g["privateKeyPkcs8"].s);
  koru_pkcs8_key k{};
  ASSERT_EQ(koru_secpkcs8_parse(der.data(), (uint32_t)der.size(), &k), 0);
  ASSERT_EQ(k.key_type, (uint32_t)KORU_PKCS8_KEY_RSA);
  auto rec = [](s_bigint *r, const uint8_t *p, uint16_t len) { set_rec_bytes(r, bytes(p, p + len)); };
  rec(t.k.n, k.n, k.n_len);
  rec(t.k.e, k.e, k.e_len);
  rec(t.k.d, k.d, k.d_len);
  rec(t.k.p, k.p, k.p_len);
  rec(t.k.q, k.q, k.q_len);
  rec(t.k.dp, k.dp, k.dp_len);
  rec(t.k.dq, k.dq, k.dq_len);
  rec(t.k.qinv, k.qinv, k.qinv_len);
  t.k.type = KORU_RSA_KEY_PRIVATE_CRT;
  bytes n = unhex(g["privateKey"]["modulus"].s);
  while (!n.empty() && n[0] == 0) n.erase(n.begin());
  EXPECT_EQ(bytes(k.n, k.n + k.n_len), n);
}

bool load(const char *name, json &out) {
  try {
    out = json::load(vector_path(name));
  } catch (const std::exception &e) {
    ADD_FAILURE() << e.what();
    return false;
  }
  return true;
}

// A "valid" case must succeed (and, where there is a message, give it); an
// "invalid" one must fail: an operation that succeeds with some other
// message has still accepted what it should have refused.
void expect_result(const json &t, bool ok, bool matches, counts &c) {
  const std::string &r = t["result"].s;
  if (r == "valid") {
    ++c.valid;
    EXPECT_TRUE(ok && matches) << "tcId " << t["tcId"].s << " " << t["comment"].s;
  } else if (r == "invalid") {
    ++c.invalid;
    EXPECT_FALSE(ok) << "tcId " << t["tcId"].s << " " << t["comment"].s;
  } else {
    ++c.acceptable;
    EXPECT_TRUE(!ok || matches) << "tcId " << t["tcId"].s << " " << t["comment"].s;
  }
}

// Every case of the file was run, whatever its flags.
void expect_all_run(const json &v, const counts &c) {
  EXPECT_EQ(c.valid + c.invalid + c.acceptable, int(v["numberOfTests"].num()));
}

class RsaWycheproof : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string(PK_VECTOR_DIR).empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
    pk_fake_reset();
    live = test_heap_live();
  }
  void TearDown() override { EXPECT_EQ(test_heap_live(), live); }
  uint32_t live = 0;
};

TEST_F(RsaWycheproof, Pkcs1SignaturesSha256) {
  json v;
  ASSERT_TRUE(load("rsa_signature_2048_sha256_test.json", v));
  counts c;
  for (const json &g : v["testGroups"].arr) {
    test_key key;
    load_group_key(key, g);
    uint32_t h = hash_id(g["sha"].s);
    ASSERT_EQ(h, (uint32_t)KORU_HASH_IDX_SHA256);
    for (const json &t : g["tests"].arr) {
      bytes msg = unhex(t["msg"].s), sig = unhex(t["sig"].s);
      int rc = koru_rsa_verify_signature_ex(&key.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, h, msg.data(),
                                            (uint32_t)msg.size(), sig.data(), (uint32_t)sig.size());
      expect_result(t, rc == 0, true, c);
    }
  }
  expect_all_run(v, c);
  EXPECT_GT(c.valid, 0);
  EXPECT_GT(c.invalid, 100);
}

TEST_F(RsaWycheproof, PssSignaturesSha256Salt32) {
  json v;
  ASSERT_TRUE(load("rsa_pss_2048_sha256_mgf1_32_test.json", v));
  counts c;
  for (const json &g : v["testGroups"].arr) {
    test_key key;
    load_group_key(key, g);
    uint32_t h = hash_id(g["sha"].s);
    ASSERT_EQ(hash_id(g["mgfSha"].s), h);  // our MGF1 hash is the message hash
    koru_rsa_pss_pad_info info{h, (uint32_t)g["sLen"].num()};
    for (const json &t : g["tests"].arr) {
      bytes msg = unhex(t["msg"].s), sig = unhex(t["sig"].s);
      int rc = koru_rsa_verify_signature_ex(&key.k, KORU_RSA_PAD_PSS, &info, h, msg.data(), (uint32_t)msg.size(),
                                            sig.data(), (uint32_t)sig.size());
      expect_result(t, rc == 0, true, c);
    }
  }
  expect_all_run(v, c);
  EXPECT_GT(c.valid, 0);
  EXPECT_GT(c.invalid, 0);
}

TEST_F(RsaWycheproof, Pkcs1Decryption) {
  json v;
  ASSERT_TRUE(load("rsa_pkcs1_2048_test.json", v));
  counts c;
  for (const json &g : v["testGroups"].arr) {
    test_key key;
    load_group_key(key, g);
    for (const json &t : g["tests"].arr) {
      bytes ct = unhex(t["ct"].s), want = unhex(t["msg"].s), out(256);
      uint32_t len = 256;
      int rc = koru_rsa_decrypt(&key.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), (uint32_t)ct.size(),
                                out.data(), &len);
      out.resize(rc == 0 ? len : 0);
      expect_result(t, rc == 0, out == want, c);
    }
  }
  expect_all_run(v, c);
  EXPECT_GT(c.valid, 0);
  EXPECT_GT(c.invalid, 0);
}

void run_oaep(const char *file, uint32_t row) {
  json v;
  ASSERT_TRUE(load(file, v));
  counts c;
  for (const json &g : v["testGroups"].arr) {
    test_key key;
    bytes der;
    load_group_key_pkcs8(key, g, der);
    for (const json &t : g["tests"].arr) {
      bytes ct = unhex(t["ct"].s), want = unhex(t["msg"].s), label = unhex(t["label"].s), out(256);
      // No label goes through the stored digests of the empty string.
      koru_rsa_oaep_pad_info info{row, label.empty() ? nullptr : label.data(), (uint32_t)label.size()};
      uint32_t len = 256;
      int rc = koru_rsa_decrypt(&key.k, KORU_RSA_PAD_OAEP, &info, ct.data(), (uint32_t)ct.size(), out.data(), &len);
      out.resize(rc == 0 ? len : 0);
      expect_result(t, rc == 0, out == want, c);
    }
  }
  expect_all_run(v, c);
  EXPECT_GT(c.valid, 0);
  EXPECT_GT(c.invalid, 0);
}

TEST_F(RsaWycheproof, OaepSha1) { run_oaep("rsa_oaep_2048_sha1_mgf1sha1_test.json", 2); }
TEST_F(RsaWycheproof, OaepSha256) { run_oaep("rsa_oaep_2048_sha256_mgf1sha256_test.json", 3); }

}  // namespace
