// The certificate store's key operations, run inside lockboxapp. The store's
// key exists here only as the application's blob; no key byte, blob byte or
// plaintext is ever logged.
#include "ssl_km_ta.h"

#include <string.h>

#include "cbor_encode.h"
#include "f3_msg.h"
#include "lockboxapp.h"
#include "memheap.h"
#include "vemo_invoke.h"

namespace {

#define KMLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define KMERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

// Both parameter maps are built in this many bytes, so a label added to either encoder has to fit
// here as well.
constexpr uint32_t kParamsSize = 128;
// The shortest tag length, in bits, written into both the new key's map and every cipher map, so
// the two agree by construction.
constexpr uint32_t kMacBits = 64;

// The application's service object. A null invoke means not opened yet, which is what ensure_kmobj
// tests, and a successful open is kept here across calls.
Object g_kmobj{nullptr, nullptr};

// One encoder for key generation and the cipher calls; its callers are
// serialised by the store.
cbor_encode_ctx g_enc;
// The encoded map that g_enc writes. Its first g_params_len bytes are valid from finish_params
// until clear_params, so a call that hands them over must come between the two.
uint8_t g_params[kParamsSize];
uint32_t g_params_len;

// Zeroes through a volatile pointer, so the compiler may not drop the stores even when the buffer
// is freed or goes out of scope right after.
void wipe(void *p, uint32_t n) {
  volatile uint8_t *v = static_cast<uint8_t *>(p);
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
}

// Opens the service on first use, so no entry point depends on the caller having run the
// initialisation. Once g_kmobj is set, this is a single test.
bool ensure_kmobj() {
  if (g_kmobj.invoke) return true;
  if (ssl_KM_TA_crypto_services_initialize() != 0) {
    KMERR("SSL_KM_TA: ssl_KM_TA_crypto_services_initialize failed");
    return false;
  }
  return true;
}

void add_int(int64_t label, int64_t v) { CBOREncode_AddInt64ToMapN(&g_enc, nullptr, label, CBOR_NO_TAG, v); }
// An element of the array opened last. Array members carry no label, so this differs from add_int
// only in passing CBOR_NO_LABEL.
void add_elem(int64_t v) { CBOREncode_AddInt64ToMapN(&g_enc, nullptr, CBOR_NO_LABEL, CBOR_NO_TAG, v); }

// The open, add and close calls above are not checked one by one, so this result is the only place
// where a failed encoding shows. g_params may be handed to the application only after it returned
// true.
bool finish_params() {
  const int rc = CBOREncode_Finish(&g_enc, &g_params_len);
  if (rc != CBOR_SUCCESS) {
    KMERR("SSL_KM_TA: QCBOREncode_Finish failed with %d", rc);
    return false;
  }
  return true;
}

// AES-256 for encryption and decryption in GCM without padding, the nonce
// ours: every stored item brings its own.
bool encode_keygen() {
  memset(g_params, 0, sizeof g_params);
  CBOREncode_Init(&g_enc, g_params, sizeof g_params);
  CBOREncode_OpenMapInMapN(&g_enc, nullptr, CBOR_NO_LABEL, CBOR_NO_TAG);
  add_int(LBX_LABEL_ALGORITHM, LBX_ALG_AES);
  // Purpose, padding and block mode are arrays here because a key lists all that it permits.
  // encode_cipher gives block mode and padding as single integers, the one choice for that
  // operation.
  CBOREncode_OpenArrayInMapN(&g_enc, nullptr, LBX_LABEL_PURPOSE, CBOR_NO_TAG);
  add_elem(LBX_PURPOSE_ENCRYPT);
  add_elem(LBX_PURPOSE_DECRYPT);
  CBOREncode_CloseArrayOrMap(&g_enc);
  add_int(LBX_LABEL_KEY_SIZE, 256);
  CBOREncode_OpenArrayInMapN(&g_enc, nullptr, LBX_LABEL_PADDING, CBOR_NO_TAG);
  add_elem(LBX_PAD_NONE);
  CBOREncode_CloseArrayOrMap(&g_enc);
  CBOREncode_OpenArrayInMapN(&g_enc, nullptr, LBX_LABEL_BLOCK_MODE, CBOR_NO_TAG);
  add_elem(LBX_MODE_GCM);
  CBOREncode_CloseArrayOrMap(&g_enc);
  add_int(LBX_LABEL_MIN_MAC_LENGTH, kMacBits);
  // Without this entry the key would not be marked as taking a nonce from its caller, and
  // encode_cipher supplies one for each operation.
  CBOREncode_AddSimpleToMapN(&g_enc, nullptr, LBX_LABEL_CALLER_NONCE, CBOR_NO_TAG, CBOR_SIMPLE_TRUE);
  CBOREncode_CloseArrayOrMap(&g_enc);
  return finish_params();
}

// Builds the map for one operation. ssl_KM_TA_crypt encodes it once and passes the same bytes to
// the begin, to each update and to the finish, so it must stay untouched until the finish has
// returned.
bool encode_cipher(const uint8_t nonce[SSL_KM_NONCE_LEN]) {
  memset(g_params, 0, sizeof g_params);
  CBOREncode_Init(&g_enc, g_params, sizeof g_params);
  CBOREncode_OpenMapInMapN(&g_enc, nullptr, CBOR_NO_LABEL, CBOR_NO_TAG);
  add_int(LBX_LABEL_BLOCK_MODE, LBX_MODE_GCM);
  add_int(LBX_LABEL_MIN_MAC_LENGTH, kMacBits);
  add_int(LBX_LABEL_PADDING, LBX_PAD_NONE);
  CBOREncode_AddBytesToMapN(&g_enc, nullptr, LBX_LABEL_NONCE, CBOR_NO_TAG, nonce, SSL_KM_NONCE_LEN);
  CBOREncode_CloseArrayOrMap(&g_enc);
  return finish_params();
}

// The nonce travels in the parameters: they are cleared once the call is done.
void clear_params() {
  wipe(g_params, sizeof g_params);
  g_params_len = 0;
}

}  // namespace

extern "C" int ssl_KM_TA_crypto_services_initialize(void) {
  Object opener{nullptr, nullptr};
  int rc = zubo_VEMOInvoke_GetOpener(&opener);
  if (rc != 0) {
    KMERR("SSL_KM_TA:FAILED to zubo_VEMOInvoke_GetOpener with %d", rc);
    return rc;
  }
  Object obj{nullptr, nullptr};
  rc = IOpener_open(opener, LBX_SERVICE_ID, &obj);
  // The opener is needed only for this one open. Releasing it before the result is looked at
  // covers the success and the failure path alike.
  Object_release(opener);
  if (rc != 0 || !obj.invoke) {
    // A success code without an object would leave later calls with nothing to invoke, so it is
    // turned into an error before it is returned.
    if (rc == 0) rc = -1;
    KMERR("SSL_KM_TA: FAILED to IOpener_open with %d", rc);
    g_kmobj = Object{nullptr, nullptr};
    return rc;
  }
  // A second initialisation keeps the first object: no reference is lost.
  if (g_kmobj.invoke) Object_release(obj);
  else g_kmobj = obj;
  KMLOG("SSL_KM_TA: Initialize successful and got the kmobj");
  return 0;
}

extern "C" int ssl_KM_TA_generate_key_blob(uint8_t **blob, uint32_t *length) {
  if (!blob || !length) {
    KMERR("SSL_TZ: Invalid Key blob parameters");
    return -1;
  }
  // The service and the parameters come before the allocation, so the early returns here have no
  // buffer to free.
  if (!ensure_kmobj()) return -1;
  if (!encode_keygen()) return -1;
  auto *buf = static_cast<uint8_t *>(sys_calloc(1, SSL_KM_KEY_BLOB_SIZE));
  if (!buf) {
    KMERR("SSL_TZ: Key blob allocation failure");
    return -1;
  }
  // The argument array lists input buffers, then output buffers, then input objects, then output
  // objects, and ObjectCounts_pack gives the four counts in that order. Here (1, 1, 0, 0) is the
  // parameters in and the blob out. Changing the array means changing the counts with it.
  ObjectArg a[2];
  a[0].b = {g_params, g_params_len};
  a[1].b = {buf, SSL_KM_KEY_BLOB_SIZE};
  const int32_t rc =
      Object_invoke(g_kmobj, ILockboxApp_OP_generateKey, a, ObjectCounts_pack(1, 1, 0, 0));
  clear_params();
  // The size field of an output argument holds the answer's length after the call. It is checked
  // against the real buffer before anybody uses it, and an oversized answer is logged as -1
  // because rc itself is 0.
  if (rc != 0 || a[1].b.size > SSL_KM_KEY_BLOB_SIZE) {
    KMERR("SSL_KM_TA:ILockboxApp_generateKey failed with %d", rc != 0 ? rc : -1);
    wipe(buf, SSL_KM_KEY_BLOB_SIZE);
    sys_free(buf);
    return -1;
  }
  const uint32_t got = a[1].b.size;
  KMLOG("SSL_KM_TA: Generating KM key blob successful. key_material_len:%d ", (int)got);
  *blob = buf;
  // An empty answer still returns 0 and hands over the buffer while *length keeps its old value,
  // so a caller sets it to 0 beforehand to recognise that case.
  if (got) *length = got;
  return 0;
}

// Runs one operation in three steps: begin gives a cipher object, updates feed the input in pieces
// of at most SSL_KM_CHUNK bytes, and finish completes or checks the tag. All output gathers in
// tmp, and *out is set only after the finish succeeded.
extern "C" int ssl_KM_TA_crypt(const uint8_t *blob, uint32_t blob_length, const uint8_t nonce[SSL_KM_NONCE_LEN],
                               const uint8_t *in, uint32_t in_length, uint8_t **out, uint32_t *out_length,
                               int op) {
  if (!blob || !blob_length || !nonce || !in || !in_length || !out || !out_length) {
    KMERR("SSL_KM_TA: Invalid ptr for encryption ");
    return -1;
  }
  KMLOG("SSL_KM_TA: KM Encryption/decryption key_buf_size: %d in_buf_size:%d in_buf_size:%d", (int)blob_length,
        (int)in_length, (int)in_length);
  if (!ensure_kmobj()) return -1;
  if (op != SSL_KM_OP_ENCRYPT && op != SSL_KM_OP_DECRYPT) {
    KMERR("SSL_KM_TA: Invalid operation_type");
    return -1;
  }
  // Keeps the sum for cap below from wrapping: an in_length of 0xFFFFFFF8 plus 16 would come out
  // as 8, far less than the input.
  if (in_length > UINT32_MAX - SSL_KM_TAG_ROOM) {
    KMERR("SSL_KM_TA: Temp buffer allocation failure");
    return -1;
  }
  if (!encode_cipher(nonce)) {
    clear_params();
    return -1;
  }
  // Room for the input and its tag, but never less than one full chunk: 100 bytes of input give
  // 116, raised to 512, while 1000 bytes give 1016.
  uint32_t cap = in_length + SSL_KM_TAG_ROOM;
  if (cap < SSL_KM_CHUNK) cap = SSL_KM_CHUNK;
  auto *tmp = static_cast<uint8_t *>(sys_calloc(1, cap));
  if (!tmp) {
    KMERR("SSL_KM_TA: Temp buffer allocation failure");
    clear_params();
    return -1;
  }
  // Everything the cleanup code uses is declared before the first goto, and the steps below keep
  // their own variables in inner blocks, since C++ forbids a jump past an initialisation that is
  // still in scope at the label. The null object tells cleanup that there is nothing to release
  // yet.
  Object cipher{nullptr, nullptr};
  uint32_t consumed_total = 0, produced = 0;
  int32_t rc;
  {
    // The operation code goes out unchanged as the purpose, so SSL_KM_OP_ENCRYPT and
    // SSL_KM_OP_DECRYPT must keep the application's purpose values. The check of op above keeps
    // any other purpose from being asked for.
    uint32_t purpose = static_cast<uint32_t>(op);
    uint8_t rsp[LBX_BEGIN_RESPONSE_SIZE];
    ObjectArg b[5];
    b[0].b = {&purpose, sizeof purpose};
    b[1].b = {const_cast<uint8_t *>(blob), blob_length};
    b[2].b = {g_params, g_params_len};
    b[3].b = {rsp, sizeof rsp};
    b[4].o = Object{nullptr, nullptr};
    rc = Object_invoke(g_kmobj, ILockboxApp_OP_beginCipher, b, ObjectCounts_pack(3, 1, 0, 1));
    // The begin response has to be received, but nothing in it is used here, so it is cleared at
    // once.
    wipe(rsp, sizeof rsp);
    // The object slot is read only after a success. A failed call leaves cipher null, and cleanup
    // then skips the release.
    if (rc == 0) cipher = b[4].o;
    if (rc != 0 || !cipher.invoke) {
      KMERR("SSL_KM_TA:ILockboxApp_beginCipher for encryption/decryption failed with %d", rc != 0 ? rc : -1);
      goto cleanup;
    }
  }
  while (consumed_total < in_length) {
    // For 1000 bytes of input the chunks are 512 and 488. If each update gives back as much as it
    // took, the second has 1016 - 512 = 504 bytes of room and the finish has the last 16, just
    // enough for the tag.
    const uint32_t chunk = in_length - consumed_total < SSL_KM_CHUNK ? in_length - consumed_total : SSL_KM_CHUNK;
    // The output area never runs past the buffer: the last chunks leave
    // less than a whole area of room.
    const uint32_t room = cap - produced < SSL_KM_CHUNK ? cap - produced : SSL_KM_CHUNK;
    uint32_t consumed = 0;
    ObjectArg u[4];
    u[0].b = {const_cast<uint8_t *>(in) + consumed_total, chunk};
    u[1].b = {g_params, g_params_len};
    u[2].b = {tmp + produced, room};
    u[3].b = {&consumed, sizeof consumed};
    rc = Object_invoke(cipher, ICipherOperation_OP_update, u, ObjectCounts_pack(2, 2, 0, 0));
    // An answer claiming more than it was given or room for, or nothing
    // taken at all, would loop or run past the buffers.
    if (rc == 0 && (u[2].b.size > room || consumed > chunk || consumed == 0 || u[3].b.size != sizeof consumed))
      rc = -1;
    if (rc != 0) {
      KMERR("SSL_KM_TA:ICipherOperation_update for encryption/decryption failed with %d", rc);
      goto cleanup;
    }
    produced += u[2].b.size;
    // Advances by what the application took, not by what was offered, so a partly consumed chunk
    // has its remainder offered again in the next pass.
    consumed_total += consumed;
  }
  {
    const uint32_t room = cap - produced < SSL_KM_CHUNK ? cap - produced : SSL_KM_CHUNK;
    ObjectArg f[3];
    // The updates have already taken the whole input, so the finish gets an empty input buffer.
    // The slot stays because the call still counts two inputs.
    f[0].b = {nullptr, 0};
    f[1].b = {g_params, g_params_len};
    f[2].b = {tmp + produced, room};
    rc = Object_invoke(cipher, ICipherOperation_OP_finish, f, ObjectCounts_pack(2, 1, 0, 0));
    if (rc == 0 && f[2].b.size > room) rc = -1;
    // A decryption whose tag does not match fails here: nothing of what the
    // updates gave may reach the caller.
    if (rc != 0) {
      KMERR("SSL_KM_TA:ICipherOperation_finish for encryption/decryption failed with %d", rc);
      goto cleanup;
    }
    produced += f[2].b.size;
  }
  clear_params();
  *out = tmp;
  if (produced) *out_length = produced;
  KMLOG("SSL_KM_TA: Encryption/decryption successful in_buf_consumed_total_len:%d temp_out_buf_len:%d  ",
        (int)consumed_total, (int)produced);
  Object_release(cipher);
  return 0;

// Every jump here comes after tmp was allocated. The whole buffer is wiped before it is freed,
// because the updates of a decryption may already have put plaintext into it.
cleanup:
  clear_params();
  wipe(tmp, cap);
  sys_free(tmp);
  // The last release ends the operation inside the application.
  if (cipher.invoke) Object_release(cipher);
  return -1;
}

namespace {

// The fixed parameter maps of the client-certificate key, as constants: no
// encoder is shared with the store's calls.
// {algorithm: RSA, purposes: [decrypt, sign], digests: [none], paddings: [PKCS #1 encrypt, PKCS #1 sign]}
const uint8_t kRsaImportParams[] = {0xA4, 0x18, 0x33, 0x01, 0x18, 0x35, 0x82, 0x01, 0x02, 0x18,
                                    0x36, 0x81, 0x00, 0x18, 0x37, 0x82, 0x04, 0x05};
// {digest: none, padding: PKCS #1 sign}
const uint8_t kRsaSignParams[] = {0xA2, 0x18, 0x36, 0x00, 0x18, 0x37, 0x05};
// {padding: PKCS #1 encrypt}
const uint8_t kRsaDecryptParams[] = {0xA1, 0x18, 0x37, 0x04};
// Passed with the update and finish calls of an RSA operation, whose real parameters went in with
// the begin.
const uint8_t kNoParams[] = {0xA0};

}  // namespace

// The parameters come from a constant, so g_enc and g_params are not touched and this needs no
// turn among the store's calls for their sake.
extern "C" int ssl_KM_TA_import_rsa_key(const uint8_t *pkcs8, uint32_t pkcs8_length, uint8_t **blob,
                                        uint32_t *length) {
  if (!pkcs8 || !pkcs8_length || !blob || !length) {
    KMERR("SSL_TZ: Invalid Key blob parameters");
    return -1;
  }
  if (!ensure_kmobj()) return -1;
  auto *buf = static_cast<uint8_t *>(sys_calloc(1, SSL_KM_KEY_BLOB_SIZE));
  if (!buf) {
    KMERR("SSL_TZ: Key blob allocation failure");
    return -1;
  }
  // Tells the application how to read the third argument. It is a local variable because the
  // argument takes an address.
  uint32_t format = LBX_KEY_FORMAT_PKCS8;
  ObjectArg a[4];
  a[0].b = {const_cast<uint8_t *>(kRsaImportParams), sizeof kRsaImportParams};
  a[1].b = {&format, sizeof format};
  a[2].b = {const_cast<uint8_t *>(pkcs8), pkcs8_length};
  a[3].b = {buf, SSL_KM_KEY_BLOB_SIZE};
  const int32_t rc = Object_invoke(g_kmobj, ILockboxApp_OP_importKey, a, ObjectCounts_pack(3, 1, 0, 0));
  // Unlike key generation, an empty answer counts as a failure here, so after a return of 0
  // *length is always set and not zero.
  if (rc != 0 || a[3].b.size == 0 || a[3].b.size > SSL_KM_KEY_BLOB_SIZE) {
    KMERR("SSL_KM_TA:ILockboxApp_importKey failed with %d", rc != 0 ? rc : -1);
    sys_free(buf);
    return -1;
  }
  KMLOG("SSL_KM_TA: Importing KM key blob successful. key_material_len:%d ", (int)a[3].b.size);
  *blob = buf;
  *length = a[3].b.size;
  return 0;
}

extern "C" int ssl_KM_TA_rsa(const uint8_t *blob, uint32_t blob_length, int op, const uint8_t *in,
                             uint32_t in_length, uint8_t *out, uint32_t out_room, uint32_t *out_length) {
  // The input goes to the application in a single update, so it may not exceed SSL_KM_CHUNK; 512
  // bytes is the block of a 4096-bit RSA key.
  if (!blob || !blob_length || !in || !in_length || in_length > SSL_KM_CHUNK || !out || !out_room || !out_length ||
      (op != SSL_KM_RSA_SIGN && op != SSL_KM_RSA_DECRYPT)) {
    KMERR("SSL_KM_TA: Invalid ptr for encryption ");
    return -1;
  }
  if (!ensure_kmobj()) return -1;
  const bool sign = op == SSL_KM_RSA_SIGN;
  const uint8_t *params = sign ? kRsaSignParams : kRsaDecryptParams;
  const uint32_t params_length = sign ? sizeof kRsaSignParams : sizeof kRsaDecryptParams;
  Object operation{nullptr, nullptr};
  int32_t rc;
  // The operation codes of this interface are not the application's purposes, SSL_KM_RSA_SIGN
  // being 0, so they are translated here instead of passed on as in ssl_KM_TA_crypt.
  uint32_t purpose = sign ? LBX_PURPOSE_SIGN : LBX_PURPOSE_DECRYPT;
  uint8_t rsp[LBX_BEGIN_RESPONSE_SIZE];
  {
    ObjectArg b[5];
    b[0].b = {&purpose, sizeof purpose};
    b[1].b = {const_cast<uint8_t *>(blob), blob_length};
    b[2].b = {const_cast<uint8_t *>(params), params_length};
    // A signature's operation hands out only the object; a decryption's
    // answers its begin response too.
    if (sign) {
      b[3].o = Object{nullptr, nullptr};
      rc = Object_invoke(g_kmobj, ILockboxApp_OP_begin, b, ObjectCounts_pack(3, 0, 0, 1));
      if (rc == 0) operation = b[3].o;
    } else {
      b[3].b = {rsp, sizeof rsp};
      b[4].o = Object{nullptr, nullptr};
      rc = Object_invoke(g_kmobj, ILockboxApp_OP_beginCipher, b, ObjectCounts_pack(3, 1, 0, 1));
      if (rc == 0) operation = b[4].o;
    }
  }
  if (rc != 0 || !operation.invoke) {
    KMERR("SSL_KM_TA:ILockboxApp_begin failed with %d", rc != 0 ? rc : -1);
    return -1;
  }
  // produced stays 0 for a signature, whose update has no output buffer: the whole signature then
  // comes from the finish.
  uint32_t produced = 0, consumed = 0;
  if (sign) {
    ObjectArg u[3];
    u[0].b = {const_cast<uint8_t *>(in), in_length};
    u[1].b = {const_cast<uint8_t *>(kNoParams), sizeof kNoParams};
    u[2].b = {&consumed, sizeof consumed};
    rc = Object_invoke(operation, ICipherOperation_OP_update, u, ObjectCounts_pack(2, 1, 0, 0));
  } else {
    // The plaintext comes with the finish: an update of a decryption only
    // gathers the block.
    ObjectArg u[4];
    u[0].b = {const_cast<uint8_t *>(in), in_length};
    u[1].b = {const_cast<uint8_t *>(kNoParams), sizeof kNoParams};
    u[2].b = {out, out_room};
    u[3].b = {&consumed, sizeof consumed};
    rc = Object_invoke(operation, ICipherOperation_OP_update, u, ObjectCounts_pack(2, 2, 0, 0));
    if (rc == 0) produced = u[2].b.size;
  }
  // There is no loop to offer a remainder again, so a partly taken input is an error: 200 bytes
  // consumed of 256 ends in -1. The check of produced also has to come before the finish, where
  // out_room - produced would otherwise wrap.
  if (rc == 0 && (consumed != in_length || produced > out_room)) rc = -1;
  if (rc == 0) {
    ObjectArg f[3];
    f[0].b = {nullptr, 0};
    f[1].b = {const_cast<uint8_t *>(kNoParams), sizeof kNoParams};
    // The finish writes behind whatever the update gave, within the room that is left, and its
    // size is checked against that same room before it is added.
    f[2].b = {out + produced, out_room - produced};
    rc = Object_invoke(operation, ICipherOperation_OP_finish, f, ObjectCounts_pack(2, 1, 0, 0));
    if (rc == 0 && f[2].b.size > out_room - produced) rc = -1;
    if (rc == 0) produced += f[2].b.size;
  }
  // The last release ends the operation inside the application.
  Object_release(operation);
  if (rc != 0) {
    KMERR("SSL_KM_TA:ICipherOperation for the client key failed with %d", rc);
    // The calls write straight into the caller's buffer, so after a failed update or finish all of
    // it is zeroed and no partial plaintext is left there.
    wipe(out, out_room);
    return -1;
  }
  *out_length = produced;
  return 0;
}

// After this ensure_kmobj finds no object and opens the service again, so a test can go through
// the first-use path more than once.
extern "C" void ssl_km_ta_reset_for_test(void) {
  if (g_kmobj.invoke) Object_release(g_kmobj);
  g_kmobj = Object{nullptr, nullptr};
  clear_params();
}
