// PEM conversion of credentials into the engine's binary forms, the CA-list
// builder and the parsers the objects use to load those forms back.
#include "shark_ssl.h"
#include "shark_ssl_form.h"

#include <mbedtls/asn1.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace sharkssl {
namespace {

// Appends v with its high byte first, the order reader::u32 reads back: 512 is stored as 00 00 02
// 00.
void put32(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A bounded reader: every length read from a stored form is checked against what is left.
struct reader {
  const uint8_t *p;
  size_t left;
  // Compares n with left before p moves, so a huge stored length such as 0xFFFFFFFF is refused
  // without forming a pointer past the end. On failure p, left and *out are unchanged. On success
  // *out points into the form itself; nothing is copied.
  bool take(size_t n, const uint8_t **out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  bool u16(uint16_t *v) {
    const uint8_t *b;
    if (!take(2, &b)) return false;
    *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool u32(uint32_t *v) {
    const uint8_t *b;
    if (!take(4, &b)) return false;
    *v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
  }
};

// mbed TLS can add a low-level code to a high-level one in a single negative number, and these two
// take it apart. For -0x3D64 the high part is -0x3D00, the bits from 0x80 up, and the low part is
// -0x64, the seven bits below.
int high_level(int ret) { return -((-ret) & 0xFF80); }
int low_level(int ret) { return -((-ret) & 0x007F); }

// Allocation failures are sorted out first, or a shortage of memory would be blamed on the text.
// After that the PEM marker decides between text not recognised as a certificate and one that
// could not be read.
int map_cert_error(int ret, const char *text) {
  if (ret == MBEDTLS_ERR_X509_ALLOC_FAILED || ret == MBEDTLS_ERR_PEM_ALLOC_FAILED) return SharkSsl_PemAlloc;
  if (std::strstr(text, "-----BEGIN CERTIFICATE-----") == nullptr) return SharkSsl_PemUnrecognizedCert;
  return SharkSsl_PemUnsupportedCert;
}

// Goes from the most exact match to the vaguest: whole codes, then the high part alone, then the
// text, then the ASN.1 length errors in the low part. A key whose DER ends early arrives as
// invalid format plus out of data and becomes SharkSsl_PemWrongKeyLength.
int map_key_error(int ret, const char *text) {
  int high = high_level(ret);
  int low = low_level(ret);
  switch (ret) {
  case MBEDTLS_ERR_PK_ALLOC_FAILED:
  case MBEDTLS_ERR_PEM_ALLOC_FAILED: return SharkSsl_PemAlloc;
  case MBEDTLS_ERR_PK_PASSWORD_REQUIRED:
  case MBEDTLS_ERR_PEM_PASSWORD_REQUIRED: return SharkSsl_PemPassphraseRequired;
  case MBEDTLS_ERR_PEM_INVALID_ENC_IV: return SharkSsl_PemWrongIV;
  case MBEDTLS_ERR_PEM_UNKNOWN_ENC_ALG:
  case MBEDTLS_ERR_PEM_FEATURE_UNAVAILABLE: return SharkSsl_PemUnsupportedEncryption;
  case MBEDTLS_ERR_PK_UNKNOWN_PK_ALG:
  case MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE: return SharkSsl_PemUnsupportedKey;
  default: break;
  }
  if (high == MBEDTLS_ERR_PK_KEY_INVALID_VERSION) return SharkSsl_PemUnsupportedKeyVersion;
  if (std::strstr(text, "-----BEGIN") == nullptr) return SharkSsl_PemUnrecognizedKey;
  if (high == MBEDTLS_ERR_PK_KEY_INVALID_FORMAT &&
      (low == MBEDTLS_ERR_ASN1_INVALID_LENGTH || low == MBEDTLS_ERR_ASN1_OUT_OF_DATA || low == MBEDTLS_ERR_ASN1_LENGTH_MISMATCH))
    return SharkSsl_PemWrongKeyLength;
  return SharkSsl_PemKeyParsing;
}

// Shared by the held keys of the whole process and null until SharkSsl_setKeyHolder stores one.
// The callbacks load it once per operation, so their null test and their call see the same holder.
std::atomic<const SharkSslKeyHolder *> g_holder{nullptr};

// The holder signs what it is given as it stands: the DigestInfo is built
// here, from the hash mbed TLS chose.
int held_sign(void *ctx, int (*)(void *, unsigned char *, size_t), void *, int mode, mbedtls_md_type_t md,
              unsigned int hash_len, const unsigned char *hash, unsigned char *sig) {
  auto *h = static_cast<held_key *>(ctx);
  const SharkSslKeyHolder *k = g_holder.load();
  if (mode != MBEDTLS_RSA_PRIVATE) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  if (k == nullptr || k->rsa_sign == nullptr) return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
  // The DER around a digest takes 10 fixed bytes plus the OID, which is capped at 16 below, so 26
  // of the 32 extra bytes at most; the rest of the room is for the longest digest.
  uint8_t info[32 + MBEDTLS_MD_MAX_SIZE];
  size_t n = 0;
  // With no digest type the input is passed on unchanged, as for the 36 bytes of joined MD5 and
  // SHA-1 that TLS 1.1 signs without a DigestInfo.
  if (md == MBEDTLS_MD_NONE) {
    if (hash_len > sizeof info) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    std::memcpy(info, hash, hash_len);
    n = hash_len;
  } else {
    const char *oid = nullptr;
    size_t oid_len = 0;
    const mbedtls_md_info_t *mi = mbedtls_md_info_from_type(md);
    if (mi == nullptr || mbedtls_oid_get_oid_by_md(md, &oid, &oid_len) != 0 || oid_len > 16) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    const size_t hl = mbedtls_md_get_size(mi);
    // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING hash }: every length below 128.
    info[n++] = 0x30;
    // For SHA-256 the OID has 9 bytes and the digest 32: the outer length is 8 + 9 + 32 = 49, the
    // inner one 4 + 9 = 13, and 51 bytes go to the holder.
    info[n++] = static_cast<uint8_t>(8 + oid_len + hl);
    info[n++] = 0x30;
    info[n++] = static_cast<uint8_t>(4 + oid_len);
    info[n++] = 0x06;
    info[n++] = static_cast<uint8_t>(oid_len);
    std::memcpy(info + n, oid, oid_len);
    n += oid_len;
    info[n++] = 0x05;
    info[n++] = 0x00;
    info[n++] = 0x04;
    info[n++] = static_cast<uint8_t>(hl);
    std::memcpy(info + n, hash, hl);
    n += hl;
  }
  size_t got = 0;
  const int rc = k->rsa_sign(h->ref.data(), h->ref.size(), info, n, sig, h->key_len, &got);
  // A signature must fill the modulus length exactly, so a holder that reports success with a
  // shorter one still fails the operation.
  return rc == 0 && got == h->key_len ? 0 : MBEDTLS_ERR_RSA_PRIVATE_FAILED;
}

int held_decrypt(void *ctx, int mode, size_t *olen, const unsigned char *input, unsigned char *output, size_t room) {
  auto *h = static_cast<held_key *>(ctx);
  const SharkSslKeyHolder *k = g_holder.load();
  if (mode != MBEDTLS_RSA_PRIVATE) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  if (k == nullptr || k->rsa_decrypt == nullptr) return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
  size_t got = 0;
  if (k->rsa_decrypt(h->ref.data(), h->ref.size(), input, h->key_len, output, room, &got) != 0 || got > room)
    return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
  *olen = got;
  return 0;
}

size_t held_len(void *ctx) { return static_cast<held_key *>(ctx)->key_len; }

// The parts of a certificate form: its header, the certificates, and the key.
struct form_parts {
  const uint8_t *header;
  size_t certs_length;  // header and certificates
  const uint8_t *key;
  uint32_t key_length;
};

// Walks the certificates without parsing them, just to find where they end and the key begins. The
// results point into form, so form must outlive parts. On failure parts may be half filled.
bool split_form(const uint8_t *form, size_t length, form_parts *parts) {
  if (form == nullptr) return false;
  reader r{form, length};
  const uint8_t *b;
  if (!r.take(8, &b) || std::memcmp(b, form_cert_key_magic, 4) != 0 || b[5] == 0) return false;
  for (unsigned i = 0; i < b[5]; i++) {
    uint32_t n;
    const uint8_t *der;
    if (!r.u32(&n) || !r.take(n, &der)) return false;
  }
  parts->header = b;
  // This is the offset of the key's length field. One certificate of 500 bytes gives 8 + 4 + 500 =
  // 512, and sharkssl_heldKeyForm copies just that much.
  parts->certs_length = static_cast<size_t>(r.p - form);
  return r.u32(&parts->key_length) && parts->key_length != 0 && r.take(parts->key_length, &parts->key);
}

// Writes the shortest DER length: 100 is the single byte 64, 200 is 81 C8, 1190 is 82 04 A6. Two
// length bytes are the most it writes, so n must stay below 0x10000; sharkssl_privateKeyInfo caps
// the key to keep to that.
void put_der_length(std::vector<uint8_t> &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

bool hand_out(const std::vector<uint8_t> &v, uint8_t **out, size_t *out_length) {
  *out = static_cast<uint8_t *>(std::malloc(v.size()));
  if (*out == nullptr) return false;
  std::memcpy(*out, v.data(), v.size());
  *out_length = v.size();
  return true;
}

}  // namespace

// Reads an 8-byte header (magic, key type, certificate count, two bytes it skips), the
// certificates behind their 4-byte lengths, then the key or reference. chain and key must be
// initialised by the caller. With an empty chain the first stored certificate becomes its head, so
// chain->pk is that one's public key.
bool form_parse_cert_key(const uint8_t *form, size_t length, mbedtls_x509_crt *chain, mbedtls_pk_context *key,
                         held_key *held) {
  reader r{form, length};
  const uint8_t *b;
  if (!r.take(8, &b) || std::memcmp(b, form_cert_key_magic, 4) != 0 || b[5] == 0) return false;
  for (unsigned i = 0; i < b[5]; i++) {
    uint32_t n;
    const uint8_t *der;
    if (!r.u32(&n) || !r.take(n, &der) || mbedtls_x509_crt_parse_der(chain, der, n) != 0) return false;
  }
  uint32_t n;
  const uint8_t *der;
  if (!r.u32(&n) || !r.take(n, &der)) return false;
  if (b[4] != SharkSsl_KeyHeldRSA) return mbedtls_pk_parse_key(key, der, n, nullptr, 0) == 0;
  // The key's public half is the certificate's.
  if (n == 0 || held == nullptr || mbedtls_pk_get_type(&chain->pk) != MBEDTLS_PK_RSA) return false;
  held->ref.assign(der, der + n);
  held->key_len = mbedtls_pk_get_len(&chain->pk);
  // The context stores the pointer to held, not a copy, so held must stay where it is until key is
  // freed.
  return mbedtls_pk_setup_rsa_alt(key, held, held_decrypt, held_sign, held_len) == 0;
}

bool form_parse_ca_list(const uint8_t *form, size_t length, mbedtls_x509_crt *chain) {
  reader r{form, length};
  const uint8_t *b;
  uint16_t count, pad;
  if (!r.take(4, &b) || std::memcmp(b, form_ca_list_magic, 4) != 0 || !r.u16(&count) || !r.u16(&pad) || count == 0)
    return false;
  for (unsigned i = 0; i < count; i++) {
    uint32_t n;
    const uint8_t *der;
    if (!r.u32(&n) || !r.take(n, &der) || mbedtls_x509_crt_parse_der(chain, der, n) != 0) return false;
  }
  return true;
}

// The table is cleared only once the header is accepted, so a wrong header leaves the old entries;
// a fault further in leaves the entries read up to there. Identities and keys must be non-empty,
// and a key may have up to 256 bytes.
bool form_parse_psk_table(const uint8_t *form, size_t length, std::vector<psk_entry> *table) {
  reader r{form, length};
  const uint8_t *b;
  uint16_t count;
  if (!r.take(2, &b) || b[0] != form_psk_magic || b[1] != 0 || !r.u16(&count) || count == 0) return false;
  table->clear();
  for (unsigned i = 0; i < count; i++) {
    uint16_t n;
    const uint8_t *bytes;
    psk_entry e;
    if (!r.u16(&n) || n == 0 || !r.take(n, &bytes)) return false;
    e.identity.assign(bytes, bytes + n);
    if (!r.u16(&n) || n == 0 || n > 256 || !r.take(n, &bytes)) return false;
    e.key.assign(bytes, bytes + n);
    table->push_back(std::move(e));
  }
  return true;
}

}  // namespace sharkssl

using namespace sharkssl;

// Turns a PEM chain and its private key into the form form_parse_cert_key reads. Success is 0,
// with a buffer to be given back through sharkssl_free. The certificate that belongs to the key
// must come first in cert, since the pair check looks at chain.pk.
extern "C" int sharkssl_PEM(const char *cert, const char *key, const char *passphrase, uint8_t **out,
                            size_t *out_length) {
  if (cert == nullptr || key == nullptr || out == nullptr || out_length == nullptr) return SharkSsl_PemKeyParsing;
  *out = nullptr;
  *out_length = 0;
  if (std::strstr(key, "PUBLIC KEY-----") != nullptr) return SharkSsl_PemKeyNotPrivate;

  mbedtls_x509_crt chain;
  mbedtls_pk_context pk;
  mbedtls_x509_crt_init(&chain);
  mbedtls_pk_init(&pk);
  std::vector<uint8_t> form(form_cert_key_magic, form_cert_key_magic + 4);
  std::vector<uint8_t> der(16384);
  int rc = 0;
  // mbed TLS takes PEM only with the closing zero counted in the length, hence the + 1 here and
  // for the key.
  int ret = mbedtls_x509_crt_parse(&chain, reinterpret_cast<const uint8_t *>(cert), std::strlen(cert) + 1);
  if (ret != 0) {
    // A positive result is the number of certificates that failed while others parsed; a partly
    // read chain is refused.
    rc = ret > 0 ? SharkSsl_PemUnsupportedCert : map_cert_error(ret, cert);
    goto done;
  }
  ret = mbedtls_pk_parse_key(&pk, reinterpret_cast<const uint8_t *>(key), std::strlen(key) + 1,
                             reinterpret_cast<const uint8_t *>(passphrase), passphrase ? std::strlen(passphrase) : 0);
  if (ret != 0) {
    rc = map_key_error(ret, key);
    goto done;
  }
  {
    uint8_t type;
    if (mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA) {
      size_t bits = mbedtls_pk_get_bitlen(&pk);
      if (bits < 1024 || bits > 4096) {
        rc = SharkSsl_PemUnsupportedModulus;
        goto done;
      }
      type = SharkSsl_KeyRSA;
    } else if (mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY) {
      type = SharkSsl_KeyEC;
    } else {
      rc = SharkSsl_PemUnsupportedKey;
      goto done;
    }
    if (mbedtls_pk_check_pair(&chain.pk, &pk) != 0) {
      rc = SharkSsl_PemNotRelated;
      goto done;
    }
    unsigned count = 0;
    for (const mbedtls_x509_crt *c = &chain; c != nullptr && c->raw.len != 0; c = c->next) count++;
    if (count > 255) {
      rc = SharkSsl_PemUnsupportedCert;
      goto done;
    }
    form.push_back(type);
    form.push_back(static_cast<uint8_t>(count));
    form.push_back(0);
    form.push_back(0);
    for (const mbedtls_x509_crt *c = &chain; c != nullptr && c->raw.len != 0; c = c->next) {
      put32(form, static_cast<uint32_t>(c->raw.len));
      form.insert(form.end(), c->raw.p, c->raw.p + c->raw.len);
    }
    // The DER writer fills the buffer from its end.
    int n = mbedtls_pk_write_key_der(&pk, der.data(), der.size());
    if (n <= 0) {
      rc = n == MBEDTLS_ERR_PK_ALLOC_FAILED ? SharkSsl_PemAlloc : SharkSsl_PemUnsupportedKey;
      goto done;
    }
    put32(form, static_cast<uint32_t>(n));
    form.insert(form.end(), der.end() - n, der.end());
    *out = static_cast<uint8_t *>(std::malloc(form.size()));
    if (*out == nullptr) {
      rc = SharkSsl_PemAlloc;
      goto done;
    }
    std::memcpy(*out, form.data(), form.size());
    *out_length = form.size();
  }
// Success and failure both end here. der and form can hold the private key, so they are wiped
// before their vectors release the memory; the buffer in *out is separate and stays.
done:
  mbedtls_platform_zeroize(der.data(), der.size());
  mbedtls_platform_zeroize(form.data(), form.size());
  mbedtls_pk_free(&pk);
  mbedtls_x509_crt_free(&chain);
  return rc;
}

extern "C" const char *sharkssl_PEM_text(int code) {
  static const char *const texts[] = {
      "Memory allocation", "Key parsing", "Wrong IV in key,", "Wrong key length", "Passphrase required,",
      "Unrecognized key format,", "Unsupported key format,", "Unsupported modulus length in key,",
      "Unsupported encryption type,", "Certificate and Key are not related,", "Unrecognized certificate format,",
      "Unsupported certificate format,", "Unsupported key version,"};
  if (code < SharkSsl_PemAlloc || code > SharkSsl_PemUnsupportedKeyVersion) return "Internal";
  return texts[code - SharkSsl_PemAlloc];
}

extern "C" int sharkssl_keyType(const uint8_t *form, size_t length) {
  if (form == nullptr || length < 8 || std::memcmp(form, form_cert_key_magic, 4) != 0) return 0;
  return form[4];
}

extern "C" void sharkssl_free(void *p) { std::free(p); }

// Stores the pointer, not the struct, so the holder must live as long as a held key may be used;
// null takes it away.
extern "C" void SharkSsl_setKeyHolder(const SharkSslKeyHolder *holder) { g_holder.store(holder); }

// Accepts a plain RSA form only: a held one has a reference where the key would be, and an EC key
// does not match the fixed algorithm bytes.
extern "C" int sharkssl_privateKeyInfo(const uint8_t *form, size_t length, uint8_t **out, size_t *out_length) {
  form_parts f{};
  if (out == nullptr || out_length == nullptr || !split_form(form, length, &f) || f.header[4] != SharkSsl_KeyRSA ||
      f.key_length > 0xFF00)
    return -1;
  // PrivateKeyInfo { version 0, rsaEncryption with NULL parameters, the RSAPrivateKey }.
  static const uint8_t head[] = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
                                 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04};
  std::vector<uint8_t> inner(head, head + sizeof head);
  put_der_length(inner, f.key_length);
  std::vector<uint8_t> v;
  // Reserves the whole result up front, so the vector does not move after the key is in it and
  // leave a copy in released memory. A key of 1190 bytes gives 22 in inner, 1216 in the result and
  // 1220 reserved.
  v.reserve(inner.size() + f.key_length + 8);
  v.push_back(0x30);
  put_der_length(v, inner.size() + f.key_length);
  v.insert(v.end(), inner.begin(), inner.end());
  v.insert(v.end(), f.key, f.key + f.key_length);
  const bool ok = hand_out(v, out, out_length);
  mbedtls_platform_zeroize(v.data(), v.size());
  return ok ? 0 : -1;
}

extern "C" int sharkssl_heldKeyForm(const uint8_t *form, size_t length, const uint8_t *ref, size_t ref_length,
                                    uint8_t **out, size_t *out_length) {
  form_parts f{};
  if (out == nullptr || out_length == nullptr || ref == nullptr || ref_length == 0 || ref_length > 0xFFFF ||
      !split_form(form, length, &f) || f.header[4] != SharkSsl_KeyRSA)
    return -1;
  std::vector<uint8_t> v(form, form + f.certs_length);
  v[4] = SharkSsl_KeyHeldRSA;
  put32(v, static_cast<uint32_t>(ref_length));
  v.insert(v.end(), ref, ref + ref_length);
  return hand_out(v, out, out_length) ? 0 : -1;
}

struct SharkSslCAListBuilder {
  std::vector<std::vector<uint8_t>> certs;
};

extern "C" SharkSslCAListBuilder *SharkSslCAListBuilder_constructor(void) { return new (std::nothrow) SharkSslCAListBuilder; }

extern "C" void SharkSslCAListBuilder_destructor(SharkSslCAListBuilder *b) { delete b; }

// Each certificate is parsed before it is taken, so a list never holds bytes the objects cannot load.
extern "C" int SharkSslCAListBuilder_add(SharkSslCAListBuilder *b, const uint8_t *cert, size_t length) {
  if (b == nullptr || cert == nullptr || length == 0) return -1;
  std::vector<uint8_t> text(cert, cert + length);
  if (text.back() != 0) text.push_back(0);
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // PEM wants its terminator counted; DER must be given exactly.
  bool pem = std::strstr(reinterpret_cast<const char *>(text.data()), "-----BEGIN CERTIFICATE-----") != nullptr;
  int ret = pem ? mbedtls_x509_crt_parse(&chain, text.data(), text.size()) : mbedtls_x509_crt_parse_der(&chain, cert, length);
  if (ret != 0) {
    mbedtls_x509_crt_free(&chain);
    return -1;
  }
  for (const mbedtls_x509_crt *c = &chain; c != nullptr && c->raw.len != 0; c = c->next)
    b->certs.emplace_back(c->raw.p, c->raw.p + c->raw.len);
  mbedtls_x509_crt_free(&chain);
  return 0;
}

// Builds a fresh copy and leaves the builder as it was. The count has two bytes, high one first:
// 300 certificates are stored as 01 2C. An empty builder is refused, as form_parse_ca_list refuses
// a count of zero.
extern "C" int SharkSslCAListBuilder_list(SharkSslCAListBuilder *b, uint8_t **out, size_t *out_length) {
  if (b == nullptr || out == nullptr || out_length == nullptr || b->certs.empty() || b->certs.size() > 0xFFFF) return -1;
  std::vector<uint8_t> form(form_ca_list_magic, form_ca_list_magic + 4);
  form.push_back(static_cast<uint8_t>(b->certs.size() >> 8));
  form.push_back(static_cast<uint8_t>(b->certs.size()));
  form.push_back(0);
  form.push_back(0);
  for (const auto &c : b->certs) {
    put32(form, static_cast<uint32_t>(c.size()));
    form.insert(form.end(), c.begin(), c.end());
  }
  *out = static_cast<uint8_t *>(std::malloc(form.size()));
  if (*out == nullptr) return -1;
  std::memcpy(*out, form.data(), form.size());
  *out_length = form.size();
  return 0;
}
