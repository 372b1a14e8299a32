/* lockboxapp's ASN.1 DER codec: a bounds-checked reader (the PKCS #8
 * parser reads keys with it), a list-based writer that measures and then
 * writes, and the SubjectPublicKeyInfo encoder of public-key export. */
#ifndef LBX_DER_H
#define LBX_DER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Identifier word: class and constructed bits of the identifier octet in
 * bits 29..31, tag number in bits 0..13. */
#define ASN1_CLASS_UNIVERSAL 0x00000000u
#define ASN1_CLASS_CONTEXT 0x80000000u
#define ASN1_CONSTRUCTED 0x20000000u
#define ASN1_ID_WORD(octet_bits, number) ((((uint32_t)(octet_bits)&0xE0u) << 24) | ((uint32_t)(number)&0x3FFFu))
#define ASN1_RAW_NODE 0xFFFFFFFFu
#define ASN1_MAX_TAG_NUMBER 16383u

enum {
  ASN1_TAG_INTEGER = 2,
  ASN1_TAG_BIT_STRING = 3,
  ASN1_TAG_OCTET_STRING = 4,
  ASN1_TAG_NULL = 5,
  ASN1_TAG_OID = 6,
  ASN1_TAG_SEQUENCE = 16
};

#define ASN1_READER_FAILED 0xFFFFFFFFu

typedef struct ASN1Reader {
  const uint8_t *data;
  uint32_t size;     /* end of the current window */
  uint32_t position; /* ASN1_READER_FAILED once anything failed */
  uint32_t implicitTag;
} ASN1Reader;

typedef struct asn1_view {
  const uint8_t *data;
  uint32_t len;
} asn1_view;

typedef struct asn1_bit_string {
  uint8_t unusedBits;
  const uint8_t *data;
  uint32_t len;
} asn1_bit_string;

void ASN1Reader_init(ASN1Reader *reader, const uint8_t *data, uint32_t size);
/* Sets the identifier the next expect takes in place of its own. */
void ASN1Reader_setImplicitTag(ASN1Reader *reader, uint32_t class_bits, uint32_t tag_number);
int ASN1Reader_failed(const ASN1Reader *reader);
/* At the end of the current window (and not failed). */
int ASN1Reader_atEnd(const ASN1Reader *reader);
uint32_t ASN1Reader_getElement(ASN1Reader *reader, uint8_t identifier, asn1_view *out);
uint32_t ASN1Reader_enter(ASN1Reader *reader, uint32_t class_bits, uint32_t tag_number);
void ASN1Reader_leave(ASN1Reader *reader, uint32_t saved_size);
int ASN1Reader_getInt64(ASN1Reader *reader, int64_t *out);
uint32_t ASN1Reader_getUnsignedInteger(ASN1Reader *reader, asn1_view *out);
int ASN1Reader_getBitString(ASN1Reader *reader, asn1_bit_string *out);
int ASN1Reader_getNull(ASN1Reader *reader);

enum { ASN1_WRITER_OK = 0, ASN1_WRITER_BAD_ARG = 1, ASN1_WRITER_NO_NODE = 3 };

typedef struct ASN1WriterNode {
  struct ASN1WriterNode *older;
  struct ASN1WriterNode *newer;
  uint32_t identifier;
  uint32_t contentLength;
  const uint8_t *data;
  uint32_t dataLength;
  uint8_t ownsData;
  uint32_t depth;
  uint32_t encodedSize;
} ASN1WriterNode;

typedef struct ASN1Writer {
  ASN1WriterNode *newest;
  uint32_t depth;
  uint32_t error;
} ASN1Writer;

ASN1Writer *ASN1Writer_new(void);
void ASN1Writer_free(ASN1Writer *writer);
uint32_t ASN1Writer_beginConstructed(ASN1Writer *writer, uint32_t class_bits, uint32_t tag_number);
void ASN1Writer_endConstructed(ASN1Writer *writer);
void ASN1Writer_addPrimitive(ASN1Writer *writer, uint8_t identifier, const uint8_t *data, uint32_t length);
/* Bytes that are already DER, written as they are. */
void ASN1Writer_addRaw(ASN1Writer *writer, const uint8_t *data, uint32_t length);
void ASN1Writer_addInteger(ASN1Writer *writer, const uint8_t *magnitude, uint32_t length);
void ASN1Writer_addBitString(ASN1Writer *writer, uint8_t unused_bits, const uint8_t *data, uint32_t length);
/* 0 written; 1 a constructed element is still open (length 0); 2 the
 * capacity is below the length, which is set (a null output measures). */
int ASN1Writer_serialize(ASN1Writer *writer, uint8_t *output, uint32_t capacity, uint32_t *length);

enum { SPKI_KEY_KIND_RSA = 1, SPKI_KEY_KIND_EC = 3 };

/* What an algorithm's public-key-information routine fills. */
typedef struct spki_parts {
  const uint8_t *oid; /* content octets of the algorithm identifier */
  uint32_t oidLen;
  uint8_t hasParameters;
  const uint8_t *curveOid;
  uint32_t curveOidLen;
  uint32_t keyKind;
  const uint8_t *part1; /* n for RSA, X for EC */
  uint32_t part1Len;
  const uint8_t *part2; /* e for RSA, Y for EC */
  uint32_t part2Len;
} spki_parts;

/* The certificate state the public-key encoder works in. */
typedef struct x509_cert_state {
  int32_t error; /* latched result of the first failure */
  uint8_t *subjectPublicKeyInfo; /* owned: AlgorithmIdentifier and BIT STRING, no outer SEQUENCE */
  uint32_t subjectPublicKeyInfoLen;
} x509_cert_state;

typedef struct x509_output {
  uint8_t *data; /* koru_malloc'd; the caller frees it */
  uint32_t len;
} x509_output;

int32_t X509SubKeyInfo_write(x509_cert_state *state, const uint8_t *oid, uint32_t oid_len, uint8_t has_parameters,
                             const uint8_t *curve_oid, uint32_t curve_oid_len, uint32_t key_kind,
                             const uint8_t *part1, uint32_t part1_len, const uint8_t *part2, uint32_t part2_len);
int32_t X509SubKeyInfo_write_noCert(const uint8_t *oid, uint32_t oid_len, uint8_t has_parameters,
                                    const uint8_t *curve_oid, uint32_t curve_oid_len, uint32_t key_kind,
                                    const uint8_t *part1, uint32_t part1_len, const uint8_t *part2,
                                    uint32_t part2_len, x509_output *out);
/* The parts as SubjectPublicKeyInfo into output (at most capacity bytes;
 * LBX_ERR_INSUFFICIENT_BUFFER_SPACE when it does not fit). */
int32_t lbx_spki_export(const spki_parts *parts, uint8_t *output, uint32_t capacity, uint32_t *written);

/* The PKCS #8 PrivateKeyInfo parser; the views point into the input. */
enum { LBX_PKCS8_RSA = 1, LBX_PKCS8_EC = 3 };
typedef struct lbx_pkcs8_key {
  uint32_t keyType;
  uint32_t keySize; /* bits (EC: the curve's size) */
  uint32_t curve;   /* EC curve value 0..3 */
  asn1_view priv;   /* EC private scalar, leading zero bytes dropped */
  asn1_view x;
  asn1_view y;
  asn1_view rsa[9]; /* RSAPrivateKey's integers: version, n, e, d, p, q, dp, dq, qinv */
} lbx_pkcs8_key;

int32_t pkcs8_parse(const uint8_t *der, uint32_t der_len, lbx_pkcs8_key *out);

/* Object identifiers, content octets. */
extern const uint8_t lbx_oid_rsaEncryption[9];
extern const uint8_t lbx_oid_sha256WithRSAEncryption[9];
extern const uint8_t lbx_oid_ecPublicKey[7];
extern const uint8_t lbx_oid_ecdsaWithSHA256[8];
extern const uint8_t lbx_oid_secp224r1[5];
extern const uint8_t lbx_oid_prime256v1[8];
extern const uint8_t lbx_oid_secp384r1[5];
extern const uint8_t lbx_oid_secp521r1[5];

#ifdef __cplusplus
}
#endif

#endif
