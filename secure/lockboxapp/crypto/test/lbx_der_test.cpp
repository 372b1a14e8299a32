// The DER writer's encodings, the reader's refusals of truncated and
// oversized fields, and the PKCS #8 parser over keys that OpenSSL wrote.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lbx_test_env.h"

namespace {

// Checks the DER writer against exact bytes, the reader against malformed input, and the PKCS #8
// parser against keys that OpenSSL encodes. The writer collects elements and gives its bytes only
// once each open element is closed. Writer and reader both record errors in their own state, so a
// test can make several calls and look at the outcome afterwards. The parser tests take one valid
// encoding and then shorten or extend it.
class LbxDer : public LbxTest {};

// Serializes in two calls: without a buffer the writer returns 2 and the length needed, then it
// fills a buffer of exactly that size.
bytes serialized(ASN1Writer *w) {
  uint32_t len = 0;
  EXPECT_EQ(ASN1Writer_serialize(w, nullptr, 0, &len), 2);
  bytes out(len);
  EXPECT_EQ(ASN1Writer_serialize(w, out.data(), len, &len), 0);
  return out;
}

TEST_F(LbxDer, WriterEncodesIntegersLengthsAndOpenElements) {
  ASN1Writer *w = ASN1Writer_new();
  ASN1Writer_beginConstructed(w, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  const uint8_t v[] = {0x00, 0x80};
  ASN1Writer_addInteger(w, v, 2);
  uint32_t len = 9;
  // With the SEQUENCE still open the answer is 1, not the 2 of a size query, and the length is
  // cleared.
  EXPECT_EQ(ASN1Writer_serialize(w, nullptr, 0, &len), 1);
  EXPECT_EQ(len, 0u);
  ASN1Writer_endConstructed(w);
  EXPECT_EQ(serialized(w), (bytes{0x30, 0x04, 0x02, 0x02, 0x00, 0x80}));
  ASN1Writer_free(w);

  // Long lengths, a high tag number and a bit string's unused bits.
  w = ASN1Writer_new();
  bytes big(300, 0x5A);
  ASN1Writer_beginConstructed(w, ASN1_CLASS_CONTEXT, 200);
  ASN1Writer_addPrimitive(w, ASN1_TAG_OCTET_STRING, big.data(), 300);
  ASN1Writer_endConstructed(w);
  bytes out = serialized(w);
  ASSERT_EQ(out.size(), 3u + 3u + 4u + 300u);
  // Tag 200 is above 30, so it follows 0xBF in base 128: 200 = 1 * 128 + 72, giving 81 48. The
  // outer length 0x0130 is 304, the 300 content bytes plus the 4 bytes of inner header.
  EXPECT_EQ(bytes(out.begin(), out.begin() + 10), (bytes{0xBF, 0x81, 0x48, 0x82, 0x01, 0x30, 0x04, 0x82, 0x01, 0x2C}));
  const uint8_t odd[] = {0x81};
  // DER wants unused bits to be zero. One bit is declared unused, but the lowest bit of 0x81 is
  // set.
  ASN1Writer_addBitString(w, 1, odd, 1);
  EXPECT_EQ(w->error, static_cast<uint32_t>(ASN1_WRITER_BAD_ARG));
  ASN1Writer_free(w);
}

TEST_F(LbxDer, ReaderRefusesBadLengthsAndStaysFailed) {
  struct row {
    bytes der;
    bool ok;
  } rows[] = {
      {{0x04, 0x80, 0x00, 0x00}, false},                                            // indefinite
      {{0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false},                          // nine length octets
      {{0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false},                          // above 32 bits
      {{0x04, 0x03, 0x01, 0x02}, false},                                            // past the end
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false},                          // huge
      {{0x04, 0x02, 0x01, 0x02}, true},
  };
  for (const row &r : rows) {
    // A failure sticks to its reader, so each row needs a fresh one.
    ASN1Reader rd;
    ASN1Reader_init(&rd, r.der.data(), static_cast<uint32_t>(r.der.size()));
    asn1_view v{};
    ASN1Reader_getElement(&rd, ASN1_TAG_OCTET_STRING, &v);
    EXPECT_EQ(ASN1Reader_failed(&rd) == 0, r.ok) << r.der.size();
  }
  const bytes ints = {0x02, 0x02, 0xFF, 0xFF, 0x02, 0x01, 0x05};
  ASN1Reader rd;
  ASN1Reader_init(&rd, ints.data(), static_cast<uint32_t>(ints.size()));
  int64_t x = 0;
  // The value is sign-extended from its own two bytes, so FF FF reads as -1.
  ASSERT_EQ(ASN1Reader_getInt64(&rd, &x), 1);
  EXPECT_EQ(x, -1);
  // A wrong tag poisons the reader: the valid INTEGER behind it is not read.
  asn1_view v{};
  EXPECT_EQ(ASN1Reader_getElement(&rd, ASN1_TAG_OCTET_STRING, &v), 0u);
  EXPECT_EQ(ASN1Reader_getInt64(&rd, &x), 0);
  // Leaving a SEQUENCE whose content was not all read fails.
  const bytes seq = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
  // Initializing again clears the failure left by the wrong tag.
  ASN1Reader_init(&rd, seq.data(), static_cast<uint32_t>(seq.size()));
  uint32_t saved = ASN1Reader_enter(&rd, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  ASN1Reader_getInt64(&rd, &x);
  // Only the first of the two INTEGERs was read, so 3 of the 6 content bytes remain.
  ASN1Reader_leave(&rd, saved);
  EXPECT_TRUE(ASN1Reader_failed(&rd));
}

bytes pkcs8_of(EVP_PKEY *pk) {
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk);
  // Given a null pointer, i2d allocates the buffer itself, so it must go back through
  // OPENSSL_free.
  unsigned char *der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

TEST_F(LbxDer, Pkcs8ParsesOpenSslKeysAndRefusesEveryTruncation) {
  EVP_PKEY *pk = EVP_EC_gen("P-384");
  bytes der = pkcs8_of(pk);
  lbx_pkcs8_key key{};
  ASSERT_EQ(pkcs8_parse(der.data(), static_cast<uint32_t>(der.size()), &key), 0);
  EXPECT_EQ(key.keyType, static_cast<uint32_t>(LBX_PKCS8_EC));
  EXPECT_EQ(key.curve, 2u);
  EXPECT_EQ(key.x.len, 48u);
  // Each proper prefix must fail, from the empty input to one byte short of the whole.
  for (size_t n = 0; n < der.size(); n++)
    EXPECT_NE(pkcs8_parse(der.data(), static_cast<uint32_t>(n), &key), 0) << n;
  // One byte after a complete key is refused too.
  der.push_back(0);
  EXPECT_EQ(pkcs8_parse(der.data(), static_cast<uint32_t>(der.size()), &key), -1);
  EVP_PKEY_free(pk);
  // The encoding is well formed here, so the curve alone brings the refusal, with an error of its
  // own.
  pk = EVP_EC_gen("secp256k1");
  der = pkcs8_of(pk);
  EXPECT_EQ(pkcs8_parse(der.data(), static_cast<uint32_t>(der.size()), &key), LBX_ERR_UNSUPPORTED_EC_CURVE);
  EVP_PKEY_free(pk);
}

}  // namespace
