// SubjectPublicKeyInfo of the keys lockboxapp exports: RSA (n, e) and EC
// points on the NIST curves, as X.509 carries them.
#include <cstring>

#include "lbx_der.h"
#include "lbx_errors.h"
#include "koru_utils.h"
#include "tessera.h"

// Builds the DER form of a public key and copies it to a caller's buffer. lbx_spki_export calls
// X509SubKeyInfo_write_noCert, which has X509SubKeyInfo_write encode the algorithm identifier and
// key bits into a temporary state, then wraps them in the outer SEQUENCE. writer_to_buffer
// measures an encoding before it allocates room for it. Both X509 functions release their
// temporaries at one exit label.
const uint8_t lbx_oid_rsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// The array sizes matter: the RSA code passes sizeof as the OID length, so a spare element would
// end up in the output.
const uint8_t lbx_oid_sha256WithRSAEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const uint8_t lbx_oid_ecPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const uint8_t lbx_oid_ecdsaWithSHA256[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const uint8_t lbx_oid_secp224r1[5] = {0x2B, 0x81, 0x04, 0x00, 0x21};
const uint8_t lbx_oid_prime256v1[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t lbx_oid_secp384r1[5] = {0x2B, 0x81, 0x04, 0x00, 0x22};
const uint8_t lbx_oid_secp521r1[5] = {0x2B, 0x81, 0x04, 0x00, 0x23};

namespace {

// Measures, allocates and writes a writer's encoding.
int32_t writer_to_buffer(ASN1Writer *w, uint8_t **out, uint32_t *out_len) {
  uint32_t len = 0;
  // Without a buffer the serializer answers 2 and reports the size needed; 0 means that the bytes
  // were written.
  if (ASN1Writer_serialize(w, nullptr, 0, &len) != 2 || len == 0) return LBX_ERR_INVALID_ARGUMENT;
  uint8_t *buf = static_cast<uint8_t *>(koru_malloc(len));
  if (buf == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  // The outputs are set after this succeeds, so a failed call leaves the caller's pointer as it
  // was.
  if (ASN1Writer_serialize(w, buf, len, &len) != 0) {
    koru_free(buf);
    return LBX_ERR_INVALID_ARGUMENT;
  }
  *out = buf;
  *out_len = len;
  return 0;
}

// Accepts null because the exit paths can get here before anything was allocated.
void free_wiped(uint8_t *p, uint32_t len) {
  if (p == nullptr) return;
  secure_fill(p, 0, len);
  koru_free(p);
}

}  // namespace

// Produces the contents of SubjectPublicKeyInfo without the outer SEQUENCE. The buffer stays in
// state, and the caller has to free it.
int32_t X509SubKeyInfo_write(x509_cert_state *state, const uint8_t *oid, uint32_t oid_len, uint8_t has_parameters,
                             const uint8_t *curve_oid, uint32_t curve_oid_len, uint32_t key_kind,
                             const uint8_t *part1, uint32_t part1_len, const uint8_t *part2, uint32_t part2_len) {
  if (state == nullptr) return LBX_ERR_INVALID_ARGUMENT;
  // The first error sticks: later calls with the same state return it and do no work.
  if (state->error != 0) return state->error;
  int32_t rc = 0;
  // Declared ahead of the first goto, because C++ forbids a jump past an initialisation in the
  // same scope.
  uint8_t *key_bits = nullptr;
  uint32_t key_bits_len = 0;
  ASN1Writer *w = nullptr;
  if (oid == nullptr || oid_len == 0 || part1 == nullptr || part1_len == 0 || part2 == nullptr || part2_len == 0 ||
      (key_kind != SPKI_KEY_KIND_RSA && has_parameters && (curve_oid == nullptr || curve_oid_len == 0))) {
    rc = LBX_ERR_INVALID_ARGUMENT;
    goto out;
  }
  if (key_kind == SPKI_KEY_KIND_RSA) {
    ASN1Writer *kw = ASN1Writer_new();
    if (kw == nullptr) {
      rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
      goto out;
    }
    // An RSA key is DER in itself, a SEQUENCE of n and e, whose bytes become the content of the
    // BIT STRING.
    ASN1Writer_beginConstructed(kw, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
    ASN1Writer_addInteger(kw, part1, part1_len);
    ASN1Writer_addInteger(kw, part2, part2_len);
    ASN1Writer_endConstructed(kw);
    // The add calls return nothing that is checked here, so a node that could not be made shows up
    // in the writer's error field, tested once before serialising.
    rc = kw->error == ASN1_WRITER_NO_NODE ? LBX_ERR_MEMORY_ALLOCATION_FAILED : writer_to_buffer(kw, &key_bits, &key_bits_len);
    ASN1Writer_free(kw);
    if (rc != 0) goto out;
  } else {
    // An uncompressed point: 04 || X || Y, both halves of one size.
    if (part1_len != part2_len) {
      rc = LBX_ERR_INVALID_ARGUMENT;
      goto out;
    }
    // The marker byte plus two coordinates: 32-byte halves give 65 bytes.
    key_bits_len = 1 + 2 * part1_len;
    key_bits = static_cast<uint8_t *>(koru_malloc(key_bits_len));
    if (key_bits == nullptr) {
      rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
      goto out;
    }
    key_bits[0] = 0x04;
    std::memcpy(key_bits + 1, part1, part1_len);
    std::memcpy(key_bits + 1 + part1_len, part2, part2_len);
  }
  w = ASN1Writer_new();
  if (w == nullptr) {
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    goto out;
  }
  ASN1Writer_beginConstructed(w, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  ASN1Writer_addPrimitive(w, ASN1_TAG_OID, oid, oid_len);
  // RSA carries an explicit NULL as its parameters, an EC key the OID of its curve.
  if (has_parameters) {
    if (key_kind == SPKI_KEY_KIND_RSA)
      ASN1Writer_addPrimitive(w, ASN1_TAG_NULL, nullptr, 0);
    else
      ASN1Writer_addPrimitive(w, ASN1_TAG_OID, curve_oid, curve_oid_len);
  }
  ASN1Writer_endConstructed(w);
  ASN1Writer_addBitString(w, 0, key_bits, key_bits_len);
  if (w->error == ASN1_WRITER_NO_NODE) {
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    goto out;
  }
  rc = writer_to_buffer(w, &state->subjectPublicKeyInfo, &state->subjectPublicKeyInfoLen);
out:
  // The writer goes before the buffer it was given, so the order holds even if it keeps pointers
  // instead of copies.
  ASN1Writer_free(w);
  free_wiped(key_bits, key_bits_len);
  if (rc != 0) {
    koru_log(KORU_LOG_ERROR, "%s:%d", "X509SubKeyInfo_write", rc);
    state->error = rc;
  }
  return rc;
}

int32_t X509SubKeyInfo_write_noCert(const uint8_t *oid, uint32_t oid_len, uint8_t has_parameters,
                                    const uint8_t *curve_oid, uint32_t curve_oid_len, uint32_t key_kind,
                                    const uint8_t *part1, uint32_t part1_len, const uint8_t *part2,
                                    uint32_t part2_len, x509_output *out) {
  if (out == nullptr) return LBX_ERR_INVALID_ARGUMENT;
  // Cleared before the first step that can fail, so an error does not leave a stale pointer in
  // out.
  out->data = nullptr;
  out->len = 0;
  int32_t rc = 0;
  ASN1Writer *w = nullptr;
  x509_cert_state *state = static_cast<x509_cert_state *>(koru_malloc(sizeof(x509_cert_state)));
  if (state == nullptr) {
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    goto out;
  }
  // X509SubKeyInfo_write returns at once if state->error is not zero, so the state must start
  // zeroed.
  std::memset(state, 0, sizeof *state);
  rc = X509SubKeyInfo_write(state, oid, oid_len, has_parameters, curve_oid, curve_oid_len, key_kind, part1, part1_len,
                            part2, part2_len);
  if (rc != 0) goto out;
  w = ASN1Writer_new();
  if (w == nullptr) {
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    goto out;
  }
  ASN1Writer_beginConstructed(w, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  // Added as raw bytes, since they already carry their own tags and lengths.
  ASN1Writer_addRaw(w, state->subjectPublicKeyInfo, state->subjectPublicKeyInfoLen);
  ASN1Writer_endConstructed(w);
  rc = w->error == ASN1_WRITER_NO_NODE ? LBX_ERR_MEMORY_ALLOCATION_FAILED : writer_to_buffer(w, &out->data, &out->len);
out:
  ASN1Writer_free(w);
  if (state != nullptr) {
    free_wiped(state->subjectPublicKeyInfo, state->subjectPublicKeyInfoLen);
    secure_fill(state, 0, sizeof *state);
    koru_free(state);
  }
  if (rc != 0) koru_log(KORU_LOG_ERROR, "%s:%d", "X509SubKeyInfo_write_noCert", rc);
  return rc;
}

int32_t lbx_spki_export(const spki_parts *parts, uint8_t *output, uint32_t capacity, uint32_t *written) {
  x509_output der{};
  int32_t rc = X509SubKeyInfo_write_noCert(parts->oid, parts->oidLen, parts->hasParameters, parts->curveOid,
                                           parts->curveOidLen, parts->keyKind, parts->part1, parts->part1Len,
                                           parts->part2, parts->part2Len, &der);
  // The size is known after encoding, so the capacity is checked here. A buffer that is too small
  // gets nothing rather than a cut-off key.
  if (rc == 0 && der.len > capacity) rc = LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
  if (rc == 0) {
    std::memcpy(output, der.data, der.len);
    *written = der.len;
  }
  koru_free(der.data);
  return rc;
}
