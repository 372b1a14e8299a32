// PEM conversion into the engine's forms, and the CA-list builder.
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tls_test;

namespace {

// Checks PEM conversion, the CA-list builder and the PSK table check against inputs that must load
// and inputs that must be refused. Keys and certificates are made once by the openssl tool, and
// broken variants are derived from them by editing their text. Converted forms are then loaded
// into a SharkSsl object, so a conversion passes only if the engine accepts its output. Several
// checks shorten a valid form by a single byte to show that its length is verified.
struct pem_keys {
  temp_dir dir;
  std::string rsa_cert, rsa_key, rsa_pub, rsa_enc, small_cert, small_key, ed_key;
  pem_keys() {
    // The commands build on each other's files, so the chain stops at the first failure. The
    // -traditional option gives the encrypted key the DEK-Info header that the bad IV and unknown
    // cipher rows edit.
    bool ok = sh(dir.path, "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=r -days 2") &&
              sh(dir.path, "openssl pkey -in rsa.key -pubout -out rsa.pub") &&
              sh(dir.path, "openssl rsa -in rsa.key -aes128 -traditional -passout pass:secret -out rsa.enc") &&
              sh(dir.path, "openssl genrsa -out small.key 512") &&
              sh(dir.path, "openssl req -x509 -key small.key -out small.crt -subj /CN=s -days 2") &&
              sh(dir.path, "openssl genpkey -algorithm ed25519 -out ed.key");
    // One failed command, such as an openssl that refuses 512-bit keys, leaves all the strings
    // empty.
    if (!ok) return;
    rsa_cert = read_file(dir.file("rsa.crt"));
    rsa_key = read_file(dir.file("rsa.key"));
    rsa_pub = read_file(dir.file("rsa.pub"));
    rsa_enc = read_file(dir.file("rsa.enc"));
    small_cert = read_file(dir.file("small.crt"));
    small_key = read_file(dir.file("small.key"));
    ed_key = read_file(dir.file("ed.key"));
  }
};

const pem_keys &keys() {
  static pem_keys k;
  return k;
}

// Works on a copy and changes the first match only; without a match the text comes back as it was.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The DEK-Info line's IV is the hex after the comma.
std::string with_iv(std::string s, const std::string &iv) {
  size_t at = s.find("AES-128-CBC,");
  // The searched text is 12 characters long, and a 16-byte IV takes 32 hex digits after it. A
  // shorter iv shortens the line.
  if (at != std::string::npos) s.replace(at + 12, 32, iv);
  return s;
}

}  // namespace

TEST(SharkSslPem, ConversionResultsByInput) {
  const pem_keys &k = keys();
  const creds &c = shared_creds();
  // Empty strings mean the openssl setup failed; stopping here avoids a misleading failure in each
  // row.
  ASSERT_FALSE(k.rsa_key.empty());
  ASSERT_FALSE(c.server_key.empty());
  struct row {
    const char *what;
    std::string cert, key;
    const char *pass;
    int result;
  } rows[] = {
      {"rsa pair", k.rsa_cert, k.rsa_key, nullptr, 0},
      {"ec pair", c.server_cert, c.server_key, nullptr, 0},
      {"encrypted key with its pass phrase", k.rsa_cert, k.rsa_enc, "secret", 0},
      {"public key only", k.rsa_cert, k.rsa_pub, nullptr, SharkSsl_PemKeyNotPrivate},
      {"encrypted key without pass phrase", k.rsa_cert, k.rsa_enc, nullptr, SharkSsl_PemPassphraseRequired},
      {"wrong pass phrase", k.rsa_cert, k.rsa_enc, "other", SharkSsl_PemKeyParsing},
      {"bad IV", k.rsa_cert, with_iv(k.rsa_enc, "ZZ"), "secret", SharkSsl_PemWrongIV},
      {"unknown cipher", k.rsa_cert, replaced(k.rsa_enc, "AES-128-CBC", "XYZ-128-CBC"), "secret",
       SharkSsl_PemUnsupportedEncryption},
      {"key not PEM", k.rsa_cert, "just text", nullptr, SharkSsl_PemUnrecognizedKey},
      {"key of an algorithm the engine lacks", k.rsa_cert, k.ed_key, nullptr, SharkSsl_PemUnsupportedKey},
      {"512-bit modulus", k.small_cert, k.small_key, nullptr, SharkSsl_PemUnsupportedModulus},
      {"key of another certificate", k.rsa_cert, c.server_key, nullptr, SharkSsl_PemNotRelated},
      {"certificate not PEM", "not a certificate", k.rsa_key, nullptr, SharkSsl_PemUnrecognizedCert},
      {"certificate body damaged", replaced(k.rsa_cert, "MII", "AAA"), k.rsa_key, nullptr, SharkSsl_PemUnsupportedCert},
  };
  for (const row &r : rows) {
    uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(sharkssl_PEM(r.cert.c_str(), r.key.c_str(), r.pass, &out, &len), r.result) << r.what;
    // The output pointer must be set on success and stay null on an error.
    EXPECT_EQ(out != nullptr, r.result == 0) << r.what;
    if (out != nullptr) {
      // The form loads into an object whatever padding the store adds.
      std::vector<uint8_t> padded(out, out + len);
      // Rounds up to a multiple of 8, so 1001 bytes become 1008 while 1008 stay as they are. The
      // 0xFF filler must not disturb loading.
      padded.resize((len + 7) / 8 * 8, 0xFF);
      SharkSsl *o;
      ASSERT_EQ(SharkSsl_constructor(&o, SharkSsl_Server, 1), 0);
      EXPECT_EQ(SharkSsl_addCertificate(o, padded.data(), padded.size()), 1) << r.what;
      // One byte less than the form's real length must be refused, although the padded form loads.
      EXPECT_EQ(SharkSsl_addCertificate(o, padded.data(), len - 1), 0) << r.what << " cut short";
      SharkSsl_destructor(o);
    }
    sharkssl_free(out);
  }
}

TEST(SharkSslPem, ErrorTexts) {
  // The last two codes lie just outside the range from -3000 to -2988 and must give the generic
  // text.
  EXPECT_STREQ(sharkssl_PEM_text(-3000), "Memory allocation");
  EXPECT_STREQ(sharkssl_PEM_text(-2996), "Passphrase required,");
  EXPECT_STREQ(sharkssl_PEM_text(-2988), "Unsupported key version,");
  EXPECT_STREQ(sharkssl_PEM_text(-2987), "Internal");
  EXPECT_STREQ(sharkssl_PEM_text(-3001), "Internal");
}

TEST(SharkSslPem, KeyTypeOfForm) {
  const creds &c = shared_creds();
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(sharkssl_PEM(c.server_cert.c_str(), c.server_key.c_str(), nullptr, &out, &len), 0);
  EXPECT_EQ(sharkssl_keyType(out, len), SharkSsl_KeyEC);
  // Four bytes are too few to tell a key type, and the answer is 0.
  EXPECT_EQ(sharkssl_keyType(out, 4), 0);
  sharkssl_free(out);
}

TEST(SharkSslCAList, BuildsFromPemAndRefusesGarbage) {
  const creds &c = shared_creds();
  SharkSslCAListBuilder *b = SharkSslCAListBuilder_constructor();
  uint8_t *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(SharkSslCAListBuilder_list(b, &out, &len), -1);  // nothing added
  // The refused input must leave the builder usable, as the two certificates added next show.
  EXPECT_EQ(SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>("junk"), 4), -1);
  EXPECT_EQ(SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>(c.ca.data()), c.ca.size()), 0);
  EXPECT_EQ(SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>(c.ca2.data()), c.ca2.size()), 0);
  ASSERT_EQ(SharkSslCAListBuilder_list(b, &out, &len), 0);
  SharkSsl *o;
  ASSERT_EQ(SharkSsl_constructor(&o, SharkSsl_Client, 1), 0);
  EXPECT_EQ(SharkSsl_setCAList(o, out, len), 1);
  EXPECT_EQ(SharkSsl_setCAList(o, out, len - 1), 0);
  {
    // A live connection keeps the list it was made with.
    SharkSslCon *con = SharkSsl_createCon(o);
    ASSERT_NE(con, nullptr);
    // Refused only because con exists; the same call succeeds again once the connection is
    // terminated.
    EXPECT_EQ(SharkSsl_setCAList(o, out, len), 0);
    SharkSsl_terminateCon(o, con);
    EXPECT_EQ(SharkSsl_setCAList(o, out, len), 1);
  }
  // Flipping one bit of the first byte spoils the list for good, so this comes after the checks
  // that need it intact. No connection is left by now, so the refusal is due to the byte.
  out[0] ^= 1;
  EXPECT_EQ(SharkSsl_setCAList(o, out, len), 0);
  SharkSsl_destructor(o);
  sharkssl_free(out);
  SharkSslCAListBuilder_destructor(b);
}

TEST(SharkSslPsk, TableFormChecked) {
  SharkSsl *o;
  ASSERT_EQ(SharkSsl_constructor(&o, SharkSsl_Client, 1), 0);
  const uint8_t good[] = {0xB7, 0, 0, 1, 0, 2, 'i', 'd', 0, 2, 0x0A, 0x0B};
  EXPECT_EQ(SharkSsl_setPSKTable(o, good, sizeof good), 1);
  EXPECT_EQ(SharkSsl_setPSKTable(o, good, sizeof good - 1), 0);
  // Differs from good only in its fourth byte, 2 for 1, with no more data behind it.
  const uint8_t two_claimed[] = {0xB7, 0, 0, 2, 0, 2, 'i', 'd', 0, 2, 0x0A, 0x0B};
  EXPECT_EQ(SharkSsl_setPSKTable(o, two_claimed, sizeof two_claimed), 0);
  // Ends in a zero length where good has a 2 and two more bytes; an entry without a key must be
  // refused.
  const uint8_t empty_key[] = {0xB7, 0, 0, 1, 0, 2, 'i', 'd', 0, 0};
  EXPECT_EQ(SharkSsl_setPSKTable(o, empty_key, sizeof empty_key), 0);
  SharkSsl_destructor(o);
}
