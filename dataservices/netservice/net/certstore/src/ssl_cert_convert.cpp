// What callers give the store (PEM or DER certificates and keys, CA
// certificates, PSK tables as text) turned into the stored forms.
#include <string.h>

#include "f3_msg.h"
#include "memheap.h"
#include "shark_ssl.h"
#include "ssl_cert_store.h"
#include "ssl_store_internal.h"

namespace {

// Checks a caller's credential, rewrites it and hands the result to SSL_cert_store, which encrypts
// and saves it. SSL_cert_convert_and_store picks the conversion by the record's kind, and
// ssl_cert_convert_files only builds such a record from raw buffers and calls it. A
// device-identity certificate passes through unchanged. An RSA key is first swapped for a blob of
// the registered key operations when these can take it. Once a store succeeds, the sessions saved
// under the same name and kind are deleted.
#define CERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

// The -1 for any other character is what lets ssl_psk_parse refuse a key with a stray space or
// letter; 'b' and 'B' both give 11.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A terminated copy of a caller's buffer (which need not be terminated).
char *terminated(const uint8_t *buf, uint32_t size) {
  // The extra byte holds the terminator, so size must stay below UINT32_MAX. The copy belongs to
  // the caller, who gives it back through wipe_free with the same size.
  auto *p = static_cast<char *>(sys_malloc(size + 1));
  if (!p) return nullptr;
  memcpy(p, buf, size);
  p[size] = 0;
  return p;
}

// Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
// about to be freed. Null is accepted, so an error path can pass both copies without knowing which
// allocation failed.
void wipe_free(char *p, uint32_t n) {
  if (!p) return;
  volatile char *v = p;
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
  sys_free(p);
}

void wipe_bytes(uint8_t *p, size_t n) {
  volatile uint8_t *v = p;
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

// An RSA key goes into the key-management application when it takes keys:
// the form keeps its blob, and no clear copy of the key is left here. 0 (the
// form replaced, the old one wiped and freed), 1 not taken (an EC key, or
// no such operations), or -3.
int hold_key(uint8_t **form, size_t *form_len) {
  // Both operations are required: a key that was imported but could not be used for signing or
  // decryption would be lost to the handshake. A return of 1 leaves the form untouched, and the
  // caller goes on with the key inside it.
  const ssl_km_ops *km = ssl_store_km();
  if (!km || !km->import_rsa_key || !km->rsa || sharkssl_keyType(*form, *form_len) != SharkSsl_KeyRSA) return 1;
  uint8_t *info = nullptr, *blob = nullptr, *held = nullptr;
  size_t info_len = 0, held_len = 0;
  uint32_t blob_len = 0;
  if (sharkssl_privateKeyInfo(*form, *form_len, &info, &info_len) != 0) return -3;
  int rc = km->import_rsa_key(info, static_cast<uint32_t>(info_len), &blob, &blob_len);
  // The PKCS #8 copy holds the clear key, so it is wiped before the result is looked at; that way
  // a refused import leaves no copy behind either.
  wipe_bytes(info, info_len);
  sharkssl_free(info);
  if (rc != 0 || !blob) {
    CERR("Converting client certificate failed - %s\n", "the key-management application refused the key");
    return -3;
  }
  // The new form is built from the old one plus the blob, so the old form may be wiped only after
  // this succeeds. On failure the caller still owns the old form and has to wipe it.
  rc = sharkssl_heldKeyForm(*form, *form_len, blob, blob_len, &held, &held_len);
  sys_free(blob);
  if (rc != 0) return -3;
  wipe_bytes(*form, *form_len);
  sharkssl_free(*form);
  *form = held;
  *form_len = held_len;
  return 0;
}

// Returns -2 for missing input, -3 when memory runs out, -1 when the key could not be moved into
// the key-management application, the engine's own code for PEM trouble, and otherwise what
// SSL_cert_store returns.
int32_t convert_cert(const ssl_cert_info *info, const char *name) {
  const auto &c = info->info.cert;
  if (!c.cert_buf || !c.cert_size || !c.key_buf || !c.key_size) {
    CERR("Invalid input parameters!");
    return -2;
  }
  char *cert = terminated(c.cert_buf, c.cert_size);
  char *key = terminated(c.key_buf, c.key_size);
  if (!cert || !key) {
    CERR("Allocating memory for certificate/key buffer failed!");
    wipe_free(cert, c.cert_size);
    wipe_free(key, c.key_size);
    return -3;
  }
  char *pass = nullptr;
  uint32_t pass_len = 0;
  if (c.pass_key) {
    pass_len = static_cast<uint32_t>(strlen(c.pass_key));
    pass = terminated(reinterpret_cast<const uint8_t *>(c.pass_key), pass_len);
    if (!pass) {
      CERR("Allocating memory for password key buffer failed!");
      wipe_free(cert, c.cert_size);
      wipe_free(key, c.key_size);
      return -3;
    }
  }
  uint8_t *form = nullptr;
  size_t form_len = 0;
  int rc = sharkssl_PEM(cert, key, pass, &form, &form_len);
  // From here on the form is the only working copy of the key; the text copies and the password go
  // before the result is judged, so each later return has just the form to deal with.
  wipe_free(cert, c.cert_size);
  wipe_free(key, c.key_size);
  wipe_free(pass, pass_len);
  if (rc == SharkSsl_PemKeyNotPrivate) {
    CERR("Converting client certificate failed - provide PRIVATE key\n");
    if (form) sharkssl_free(form);
    return rc;
  }
  if (rc < 0) {
    CERR("Converting client certificate failed - %s\n", sharkssl_PEM_text(rc));
    if (form) sharkssl_free(form);
    return rc;
  }
  // A result that is not negative but brings no form is treated as an allocation failure, so the
  // key type is never read from a null pointer.
  if (!form || !form_len) return SharkSsl_PemAlloc;
  int type = sharkssl_keyType(form, form_len);
  if (type == SharkSsl_KeyRSA) {
    // A refusal by the application ends the conversion instead of falling back to storing the key
    // itself. Only the answer 1, not taken, lets the RSA form continue as it is.
    const int held = hold_key(&form, &form_len);
    if (held < 0) {
      wipe_bytes(form, form_len);
      sharkssl_free(form);
      return -1;
    }
    if (held == 0) type = SharkSsl_KeyHeldRSA;
  }
  if (type != SharkSsl_KeyRSA && type != SharkSsl_KeyEC && type != SharkSsl_KeyHeldRSA) {
    CERR("wrong key type!\n");
    volatile uint8_t *v = form;
    for (size_t i = 0; i < form_len; i++) v[i] = 0;
    sharkssl_free(form);
    return SharkSsl_PemUnsupportedKey;
  }
  // Rounds up to a multiple of 8 and fills the gap with 0xFF: a form of 1001 bytes becomes 1008
  // with 7 filler bytes, while one of 1000 stays as it is. The stored length is therefore the
  // padded one.
  const uint32_t padded = static_cast<uint32_t>((form_len + 7) & ~size_t(7));
  auto *out = static_cast<uint8_t *>(sys_malloc(padded));
  int32_t result = -3;
  if (out) {
    memcpy(out, form, form_len);
    memset(out + form_len, 0xFF, padded - form_len);
    result = SSL_cert_store(name, SSL_CERT_KIND_CERT, out, padded);
    volatile uint8_t *v = out;
    for (uint32_t i = 0; i < padded; i++) v[i] = 0;
    sys_free(out);
  }
  volatile uint8_t *v = form;
  for (size_t i = 0; i < form_len; i++) v[i] = 0;
  sharkssl_free(form);
  return result;
}

int32_t convert_ca_list(const ssl_cert_info *info, const char *name) {
  const auto &l = info->info.ca_list;
  // The upper limit is the size of the certs array, so the loops below cannot index past it. All
  // entries are checked before the builder exists, which leaves nothing to undo on bad input.
  if (l.count < 1 || l.count > SSL_CA_LIST_MAX) {
    CERR("Invalid input parameters!");
    return -2;
  }
  for (uint32_t i = 0; i < l.count; i++)
    if (!l.certs[i] || !l.certs[i]->buf || !l.certs[i]->size) {
      CERR("Invalid input parameters!");
      return -2;
    }
  SharkSslCAListBuilder *b = SharkSslCAListBuilder_constructor();
  if (!b) return -3;
  int rc = 0;
  for (uint32_t i = 0; i < l.count && rc == 0; i++) rc = SharkSslCAListBuilder_add(b, l.certs[i]->buf, l.certs[i]->size);
  uint8_t *list = nullptr;
  size_t list_len = 0;
  // The list is all or nothing: one certificate that the builder rejects stops the adding loop and
  // nothing is stored.
  if (rc != 0 || SharkSslCAListBuilder_list(b, &list, &list_len) != 0 || !list) {
    CERR("Converting to certificate authority list failed!\n");
    SharkSslCAListBuilder_destructor(b);
    if (list) sharkssl_free(list);
    return -1;
  }
  SharkSslCAListBuilder_destructor(b);
  const int32_t stored = SSL_cert_store(name, SSL_CERT_KIND_CA_LIST, list, static_cast<uint32_t>(list_len));
  sharkssl_free(list);
  return stored;
}

int32_t convert_psk(const ssl_cert_info *info, const char *name) {
  const auto &p = info->info.psk;
  if (!p.text || !p.size) {
    CERR("Invalid input parameters!");
    return -2;
  }
  // The parser gets this same size as its limit and fails rather than write beyond it. The text is
  // measured by p.size and needs no terminator.
  auto *out = static_cast<uint8_t *>(sys_malloc(p.size + 8));
  if (!out) return -3;
  int32_t n = ssl_psk_parse(p.text, p.size, out, p.size + 8);
  int32_t rc = n > 0 ? SSL_cert_store(name, SSL_CERT_KIND_PSK_TABLE, out, static_cast<uint32_t>(n)) : -1;
  // The whole buffer is wiped, not just n bytes, because a table refused at a late line already
  // has the keys of the earlier lines in it.
  volatile uint8_t *v = out;
  for (uint32_t i = 0; i < p.size + 8; i++) v[i] = 0;
  sys_free(out);
  return rc;
}

}  // namespace

// One entry a line: identity, ':' and the key in hexadecimal; an identity
// between '|' may hold ':'. Any malformed line fails the whole table.
extern "C" int32_t ssl_psk_parse(const char *text, uint32_t text_length, uint8_t *out, uint32_t out_size) {
  // Writing starts at offset 4, since the header needs the entry count and is filled in last. For
  // example "a:0102" gives B7 00 00 01, then 00 01 61 for the identity and 00 02 01 02 for the
  // key, and the result is 11.
  if (!text || !out || out_size < 4) return -1;
  uint32_t pos = 0, w = 4, count = 0;
  while (pos < text_length) {
    uint32_t end = pos;
    while (end < text_length && text[end] != '\r' && text[end] != '\n') end++;
    // Empty lines are skipped, which also handles "\r\n": the two characters end two lines, the
    // second of them empty.
    if (end > pos) {
      uint32_t id_start = pos, id_end, key_start;
      if (text[pos] == '|') {
        id_start = pos + 1;
        id_end = id_start;
        while (id_end < end && text[id_end] != '|') id_end++;
        // The closing '|' must be followed at once by ':'. In "|a:b|:0f" the identity is "a:b" and
        // the key starts two characters after it ends.
        if (id_end >= end || id_end + 1 >= end || text[id_end + 1] != ':') return -1;
        key_start = id_end + 2;
      } else {
        id_end = pos;
        while (id_end < end && text[id_end] != ':') id_end++;
        if (id_end >= end) return -1;
        key_start = id_end + 1;
      }
      const uint32_t id_len = id_end - id_start;
      const uint32_t digits = end - key_start;
      // A key is 1 to 256 whole bytes, hence an even number of digits from 2 to 512. The identity
      // limit is what its two length bytes can express.
      if (id_len < 1 || id_len > 65535 || digits < 2 || (digits & 1u) || digits / 2 > 256) return -1;
      // The room is checked for the complete entry, its two 2-byte lengths included, before the
      // first byte is written. The count stops at what the header's two bytes can hold.
      if (count == 65535 || w + 4 + id_len + digits / 2 > out_size) return -1;
      out[w++] = static_cast<uint8_t>(id_len >> 8);
      out[w++] = static_cast<uint8_t>(id_len);
      memcpy(out + w, text + id_start, id_len);
      w += id_len;
      out[w++] = static_cast<uint8_t>((digits / 2) >> 8);
      out[w++] = static_cast<uint8_t>(digits / 2);
      for (uint32_t i = key_start; i < end; i += 2) {
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[w++] = static_cast<uint8_t>(hi << 4 | lo);
      }
      count++;
    }
    pos = end + 1;
  }
  if (!count) return -1;
  out[0] = 0xB7;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(count >> 8);
  out[3] = static_cast<uint8_t>(count);
  return static_cast<int32_t>(w);
}

// Returns -2 for bad input and -8 for a kind it has no conversion for, which includes the session
// kind.
extern "C" int32_t SSL_cert_convert_and_store(const ssl_cert_info *info, const char *name) {
  if (!info || !name) {
    CERR("Invalid input parameters!");
    return -2;
  }
  int32_t rc;
  switch (info->kind) {
  case SSL_CERT_KIND_CERT:
    rc = convert_cert(info, name);
    break;
  case SSL_CERT_KIND_CA_LIST:
    rc = convert_ca_list(info, name);
    break;
  case SSL_CERT_KIND_PSK_TABLE:
    rc = convert_psk(info, name);
    break;
  case SSL_CERT_KIND_DI_CERT:
    // This check matters beyond tidiness: SSL_cert_store takes null data or a zero size as a
    // request to delete the stored item.
    if (!info->info.di.buf || !info->info.di.size) {
      CERR("Invalid input parameters!");
      return -2;
    }
    rc = SSL_cert_store(name, SSL_CERT_KIND_DI_CERT, info->info.di.buf, info->info.di.size);
    break;
  default:
    CERR("Certificate type %d not supported\n", info->kind);
    return -8;
  }
  // A replaced credential invalidates the sessions saved with it.
  if (rc == 0) ssl_store_delete_sessions(info->kind, name);
  return rc;
}

extern "C" int32_t ssl_cert_convert_files(uint32_t kind, const char *name, const uint8_t *first, uint32_t first_size,
                                          const uint8_t *second, uint32_t second_size) {
  // The record and the CA entry live on this stack and only point at the caller's buffers, which
  // is enough because the conversion finishes before the return. No password can be given this
  // way, as pass_key is null.
  ssl_cert_info info{};
  ssl_cert_buf entry{first, first_size};
  info.kind = static_cast<uint8_t>(kind);
  switch (kind) {
  case SSL_CERT_KIND_CERT: info.info.cert = {first, first_size, second, second_size, nullptr}; break;
  case SSL_CERT_KIND_CA_LIST:
    info.info.ca_list.count = 1;
    info.info.ca_list.certs[0] = &entry;
    break;
  case SSL_CERT_KIND_PSK_TABLE: info.info.psk = {first_size, reinterpret_cast<const char *>(first)}; break;
  case SSL_CERT_KIND_DI_CERT: info.info.di = {first_size, first}; break;
  default: return -8;
  }
  return SSL_cert_convert_and_store(&info, name);
}
