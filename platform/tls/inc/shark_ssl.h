// The TLS and DTLS engine under the SSL wrapper: a byte-in/byte-out state
// machine per connection. It owns no socket; the wrapper copies received bytes
// into the connection's input buffer, runs a read step and sends whatever the
// engine hands back. Nothing of the library the engine is built on shows here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SharkSsl SharkSsl;
typedef struct SharkSslCon SharkSslCon;

enum { SharkSsl_Server = 1, SharkSsl_Client = 2 };

// Results of the read step, the record build and the alert build.
enum {
  SharkSslCon_Error = 1,
  SharkSslCon_AllocationError = 2,
  SharkSslCon_Decrypted = 3,
  SharkSslCon_Handshake = 4,
  SharkSslCon_NeedMoreData = 5,
  SharkSslCon_AlertSend = 6,
  SharkSslCon_AlertRecv = 7,
  SharkSslCon_Encrypted = 8,
  SharkSslCon_HandshakeNotComplete = 9,
  SharkSslCon_CertificateError = 11,
  // More bytes reported received than getBufLen gave room for; nothing was taken.
  SharkSslCon_BufferFull = 13,
};

enum { SharkSsl_AlertWarning = 1, SharkSsl_AlertFatal = 2 };

// Protocol versions: major in the high, minor in the low four bits of the wire bytes.
enum {
  SharkSsl_TLS_1_0 = 0x31, SharkSsl_TLS_1_1 = 0x32, SharkSsl_TLS_1_2 = 0x33,
  SharkSsl_DTLS_1_0 = 0xEF, SharkSsl_DTLS_1_2 = 0xED,
};

// PEM conversion results (0 is success).
enum {
  SharkSsl_PemKeyNotPrivate = 1,
  SharkSsl_PemAlloc = -3000,
  SharkSsl_PemKeyParsing = -2999,
  SharkSsl_PemWrongIV = -2998,
  SharkSsl_PemWrongKeyLength = -2997,
  SharkSsl_PemPassphraseRequired = -2996,
  SharkSsl_PemUnrecognizedKey = -2995,
  SharkSsl_PemUnsupportedKey = -2994,
  SharkSsl_PemUnsupportedModulus = -2993,
  SharkSsl_PemUnsupportedEncryption = -2992,
  SharkSsl_PemNotRelated = -2991,
  SharkSsl_PemUnrecognizedCert = -2990,
  SharkSsl_PemUnsupportedCert = -2989,
  SharkSsl_PemUnsupportedKeyVersion = -2988,
};

enum { SharkSsl_KeyRSA = 1, SharkSsl_KeyEC = 2, SharkSsl_KeyHeldRSA = 3 };

// An RSA key the engine never sees: the certificate form's key type 3, whose
// key bytes are the holder's reference to it (a key blob of the
// key-management application). The engine asks the holder for each private
// operation. sign: a PKCS #1 v1.5 signature of data (a DigestInfo, or the
// raw hashes of the older protocols) into sig (sig_room bytes, the
// modulus's size); decrypt: a PKCS #1 v1.5 encrypted block into out. Both
// answer 0 and the length, or a negative code. The holder is the process's
// one; without one a held key signs nothing.
typedef struct SharkSslKeyHolder {
  int (*rsa_sign)(const uint8_t *ref, size_t ref_length, const uint8_t *data, size_t length, uint8_t *sig,
                  size_t sig_room, size_t *sig_length);
  int (*rsa_decrypt)(const uint8_t *ref, size_t ref_length, const uint8_t *in, size_t length, uint8_t *out,
                     size_t out_room, size_t *out_length);
} SharkSslKeyHolder;
void SharkSsl_setKeyHolder(const SharkSslKeyHolder *holder);

// A resumable session as the wrapper saves it; the master secret is only ever
// written out encrypted by the certificate store.
typedef struct SharkSslSession {
  uint8_t id[32];
  uint8_t id_len;
  uint16_t cipher_suite;
  uint8_t master[48];
  uint32_t created;  // UNIX seconds
  uint16_t flags;    // engine bits, copied back unchanged
} SharkSslSession;

typedef struct SharkSslTime {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
} SharkSslTime;

// One certificate of the peer's chain; the strings are terminated.
enum { SharkSslCert_MaxNames = 8, SharkSslCert_NameLen = 128 };
typedef struct SharkSslCertInfo {
  uint8_t serial[32];
  uint8_t serial_len;
  char common_name[SharkSslCert_NameLen];
  uint8_t dns_count, uri_count;
  char dns[SharkSslCert_MaxNames][SharkSslCert_NameLen];
  char uri[SharkSslCert_MaxNames][SharkSslCert_NameLen];
  SharkSslTime valid_from, valid_to;
} SharkSslCertInfo;

// Engine objects. Returns 0, or -1 on a bad role or no memory.
int SharkSsl_constructor(SharkSsl **object, uint8_t role, uint16_t session_cache_size);
void SharkSsl_destructor(SharkSsl *object);
uint8_t SharkSsl_role(const SharkSsl *object);

// Credentials in the engine's binary forms. 1 accepted, 0 refused. The object
// keeps its own copy; connections made afterwards use them. A CA list is not
// replaced while connections of the object exist.
int SharkSsl_addCertificate(SharkSsl *object, const uint8_t *cert_key_form, size_t length);
int SharkSsl_setCAList(SharkSsl *object, const uint8_t *ca_list, size_t length);
int SharkSsl_setPSKTable(SharkSsl *object, const uint8_t *psk_table, size_t length);
// The object's session cache: the latest sessions of full client handshakes,
// newest first. Copies entry `index` out; 1 when there is one.
int SharkSsl_cachedSession(SharkSsl *object, uint16_t index, SharkSslSession *session);

SharkSslCon *SharkSsl_createCon(SharkSsl *object);
SharkSslCon *SharkSsl_createDtlsCon(SharkSsl *object);
void SharkSsl_terminateCon(SharkSsl *object, SharkSslCon *con);

// Input: copy up to getBufLen bytes to getBuf, then run readStep with their
// count (0 to continue after a previous result). For DTLS one call is one datagram.
uint8_t *SharkSslCon_getBuf(SharkSslCon *con);
uint16_t SharkSslCon_getBufLen(const SharkSslCon *con);
int SharkSslCon_decrypt(SharkSslCon *con, uint16_t received);
// Plain data after result 3.
uint16_t SharkSslCon_getDecData(SharkSslCon *con, const uint8_t **data);
// Bytes to send after results 4, 6 and 8 (handshake, alert, encrypted record).
uint16_t SharkSslCon_getHandshakeData(SharkSslCon *con, const uint8_t **data);
uint16_t SharkSslCon_getEncData(SharkSslCon *con, const uint8_t **data);
// The alert of result 6 or 7.
uint8_t SharkSslCon_getAlertLevel(const SharkSslCon *con);
uint8_t SharkSslCon_getAlertDescription(const SharkSslCon *con);

int SharkSslCon_encrypt(SharkSslCon *con, const uint8_t *data, uint16_t length);
// Builds an alert record; 6 with its bytes (getEncData), else 1.
int SharkSslCon_writeAlert(SharkSslCon *con, uint8_t level, uint8_t description);

int SharkSslCon_isHandshakeComplete(const SharkSslCon *con);
int SharkSslCon_isClosed(const SharkSslCon *con);
int SharkSslCon_isResumed(const SharkSslCon *con);
int SharkSslCon_resumeSession(SharkSslCon *con, const SharkSslSession *session);
uint8_t SharkSslCon_getProtocol(const SharkSslCon *con);
int SharkSslCon_setProtocolVersion(SharkSslCon *con, uint8_t version);
// 0 chosen; -1 not one of the engine's suites or unsupported here; -2 too late or too many.
int SharkSslCon_selectCiphersuite(SharkSslCon *con, uint16_t iana_id);
uint16_t SharkSslCon_getCiphersuite(const SharkSslCon *con);
int SharkSslCon_setSNI(SharkSslCon *con, const char *name, uint16_t length);
int SharkSslCon_resizeInputBuf(SharkSslCon *con, uint16_t size);
uint16_t SharkSslCon_getInputBufSize(const SharkSslCon *con);
uint16_t SharkSslCon_getRecordOverhead(const SharkSslCon *con);
// DTLS retransmission: the current time-out in whole seconds (at least 1, 0
// when nothing waits for an answer); after it passed, timerExpired and a read
// step with no input resend the last flight.
uint32_t SharkSslCon_getDtlsTimeout(const SharkSslCon *con);
void SharkSslCon_dtlsTimerExpired(SharkSslCon *con);
// DTLS servers: the client's address as the socket gives it, before the
// handshake; the server answers a hello only once the client echoed a cookie
// bound to it. Returns 1, or 0 on a client or a TLS connection.
int SharkSslCon_setClientId(SharkSslCon *con, const uint8_t *id, uint16_t length);
// The peer's chain (0 when it sent none) and whether it verified against the CA list.
int SharkSslCon_getPeerChainLength(const SharkSslCon *con);
int SharkSslCon_getPeerCert(const SharkSslCon *con, int index, SharkSslCertInfo *info);
int SharkSslCon_trustedCA(const SharkSslCon *con);
// A certificate of our own (DER or PEM): its names and dates, and its
// subject as text when subject is given. 1, or 0 when it does not parse.
int SharkSsl_parseCert(const uint8_t *cert, size_t length, SharkSslCertInfo *info, char *subject,
                       size_t subject_size);

// The engine's table of suites, in preference order.
extern const uint16_t sharkssl_cipher_suites[55];
int sharkssl_isSupportedSuite(uint16_t iana_id);

// PEM (or DER) certificate and private key into the binary form; *out is
// malloc'd. Returns 0, 1 when the key is not private, or a code above.
int sharkssl_PEM(const char *cert, const char *key, const char *passphrase, uint8_t **out, size_t *out_length);
const char *sharkssl_PEM_text(int code);
int sharkssl_keyType(const uint8_t *cert_key_form, size_t length);
// An RSA form's key as a PKCS #8 PrivateKeyInfo (0, -1 another kind or a
// malformed form), and the same form with a holder's reference in the key's
// place (type 3; 0 or -1). *out is malloc'd; the caller wipes the key's.
int sharkssl_privateKeyInfo(const uint8_t *cert_key_form, size_t length, uint8_t **out, size_t *out_length);
int sharkssl_heldKeyForm(const uint8_t *cert_key_form, size_t length, const uint8_t *ref, size_t ref_length,
                         uint8_t **out, size_t *out_length);
void sharkssl_free(void *p);

// CA list builder from PEM or DER certificates.
typedef struct SharkSslCAListBuilder SharkSslCAListBuilder;
SharkSslCAListBuilder *SharkSslCAListBuilder_constructor(void);
int SharkSslCAListBuilder_add(SharkSslCAListBuilder *b, const uint8_t *cert, size_t length);
int SharkSslCAListBuilder_list(SharkSslCAListBuilder *b, uint8_t **out, size_t *out_length);
void SharkSslCAListBuilder_destructor(SharkSslCAListBuilder *b);

#ifdef __cplusplus
}
#endif
