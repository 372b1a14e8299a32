/*
 * Starts tessera over the fake kernel for each test, builds operation records on its heap and runs
 * them through the algorithm's begin, update and finish. Records go into live when they are made,
 * and TearDown frees what is still there before comparing the heap with heap_base. A test that
 * frees a record itself must therefore take it out of live as well. Random bytes come from
 * OpenSSL, both for the tests and for the service tessera calls.
 */
#include "lbx_test_env.h"

#include <openssl/rand.h>

#include <cstring>

#include "koru_services.h"
#include "koru_utils.h"
#include "tessera_internal.h"

namespace {

int32_t real_random(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  // Accepts just the request koru_prng_getdata makes, operation 0 with one output buffer, so a
  // call of another shape fails visibly.
  if (op != 0 || counts != 0x10) return 2;
  return RAND_bytes(static_cast<uint8_t *>(args[0].b.ptr), static_cast<int>(args[0].b.size)) == 1 ? 0 : 1;
}

const uint8_t k_test_blob_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void fill_list(uint32_t *list, uint32_t *count, std::initializer_list<uint32_t> values) {
  *count = 0;
  // Stores the values in order and counts them: {2, 3} gives a count of 2. There is no bound here,
  // so callers must pass no more values than the array holds.
  for (uint32_t v : values) list[(*count)++] = v;
}

}  // namespace

// The key-blob code is not part of this library; a fixed key stands in for
// the device-bound one.
extern "C" int32_t encryptDecryptKeyBlob(uint32_t direction, uint8_t *data, uint32_t data_len, const uint8_t *nonce,
                                         uint32_t nonce_len, uint8_t *tag, uint32_t tag_len, lbx_operation *) {
  // The record argument is ignored, so all blobs in the tests share one key. Nonce and tag go
  // before the data here, unlike in this function's own order.
  return LBX2_Cipher_keyBlob(direction, k_test_blob_key, sizeof k_test_blob_key, nonce, nonce_len, tag, tag_len, data,
                             data_len);
}

void LbxTest::SetUp() {
  g_fake = &fk;
  ASSERT_EQ(a.start(), 0u);
  fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
  // Key generation votes for bandwidth while it searches for primes.
  fk.svc = [](int32_t n, const uint32_t *) -> uint64_t { return n == -104 ? 0 : 0xFFFFFFFFu; };
  // Taken last, so what start-up allocated is not counted as a leak.
  heap_base = heap_allocated();
}

void LbxTest::TearDown() {
  // Records have to go before the heap is compared, or each would count as a leak. g_fake is
  // cleared last, after the object lists are emptied.
  for (lbx_operation *op : live) free_op(op);
  live.clear();
  EXPECT_EQ(heap_allocated(), heap_base) << "heap blocks left behind";
  ObjectList_clear(&tessera_record()->singletons);
  ObjectList_clear(&tessera_record()->services);
  g_fake = nullptr;
}

uint32_t LbxTest::heap_allocated() {
  koru_heap_info info{};
  koru_query_heap_info(&info);
  return info.allocated;
}

// Call this before the test makes records of its own: it empties live, and anything else in there
// would no longer be freed. The key is small, with exponent 3, because only the side effect of
// generating it matters.
void LbxTest::warm_rsa_generation() {
  lbx_operation *warm = new_key(LBX_ALG_RSA, 512, {2});
  warm->keyblob.teeParams.rsaPublicExponent = 3;
  warm->keyblob.teeParams.rsaPublicExponent_present = 1;
  ASSERT_EQ(rsa_generate(warm), 0);
  free_op(warm);
  live.clear();
  heap_base = heap_allocated();
}

lbx_operation *LbxTest::new_key(uint32_t alg, uint32_t bits, std::initializer_list<uint32_t> purposes,
                                std::initializer_list<uint32_t> digests, std::initializer_list<uint32_t> paddings,
                                std::initializer_list<uint32_t> modes) {
  lbx_operation *op = static_cast<lbx_operation *>(koru_malloc(sizeof(lbx_operation)));
  // Zero filling leaves each present flag off and each pointer null, which free_op relies on to
  // skip buffers that were never set.
  std::memset(op, 0, sizeof *op);
  lbx_tee_params &p = op->keyblob.teeParams;
  p.magic = LBX_KEYBLOB_MAGIC;
  p.version = LBX_KEYBLOB_FORMAT_VERSION;
  p.revision = LBX_KEYBLOB_FORMAT_REVISION;
  p.algorithm = alg;
  p.algorithm_present = 1;
  p.keySize = bits;
  p.keySize_present = bits != 0;
  fill_list(p.purposes, &p.purposeCount, purposes);
  fill_list(p.digests, &p.digestCount, digests);
  fill_list(p.paddings, &p.paddingCount, paddings);
  fill_list(p.modes, &p.modeCount, modes);
  p.noAuthRequired = 1;
  live.push_back(op);
  return op;
}

lbx_operation *LbxTest::operation_on(const lbx_operation *key, uint32_t purpose) {
  lbx_operation *op = static_cast<lbx_operation *>(koru_malloc(sizeof(lbx_operation)));
  std::memset(op, 0, sizeof *op);
  op->keyblob.teeParams = key->keyblob.teeParams;
  const lbx_key_material &km = key->keyblob.keyMaterial;
  if (km.key_material != nullptr) {
    // The material is copied because free_op wipes and frees it per record; a shared pointer would
    // be freed twice.
    op->keyblob.keyMaterial.key_material = static_cast<uint8_t *>(koru_malloc(km.key_material_size));
    std::memcpy(op->keyblob.keyMaterial.key_material, km.key_material, km.key_material_size);
    op->keyblob.keyMaterial.key_material_size = km.key_material_size;
  }
  op->algCtx.purpose = purpose;
  op->algCtx.purpose_present = 1;
  live.push_back(op);
  return op;
}

void LbxTest::set_nonce(lbx_operation *op, const bytes &nonce) {
  // The record owns this copy and free_op releases it. An earlier pointer is overwritten, so set
  // the nonce once per record.
  op->algCtx.nonce = static_cast<uint8_t *>(koru_malloc(static_cast<uint32_t>(nonce.size())));
  std::memcpy(op->algCtx.nonce, nonce.data(), nonce.size());
  op->algCtx.nonceLen = static_cast<uint32_t>(nonce.size());
}

void LbxTest::free_op(lbx_operation *op) {
  const lbx_alg_ops *ops = lbx_get_alg_ops(op->keyblob.teeParams.algorithm);
  // Abort comes first, while the material and buffers it may need are still there.
  if (ops != nullptr) ops->abort(op);
  auto wipe = [](uint8_t *&p, uint32_t len) {
    if (p == nullptr) return;
    secure_fill(p, 0, len);
    koru_free(p);
    p = nullptr;
  };
  wipe(op->keyblob.keyMaterial.key_material, op->keyblob.keyMaterial.key_material_size);
  wipe(op->keyblob.pluginData, op->keyblob.pluginDataLen);
  wipe(op->algCtx.nonce, op->algCtx.nonceLen);
  wipe(op->algCtx.overflowBuf, op->algCtx.overflowBufSize);
  koru_free(op);
}

// Leaves op to its owner. If finish fails, out still holds what the updates wrote.
run_result run_op(lbx_operation *op, std::initializer_list<bytes> pieces, const bytes &signature, uint32_t capacity) {
  run_result r;
  const lbx_alg_ops *ops = lbx_get_alg_ops(op->keyblob.teeParams.algorithm);
  if ((r.rc = ops->begin(op)) != 0) return r;
  bytes buf(capacity);
  for (const bytes &piece : pieces) {
    uint32_t out_len = capacity, consumed = 0;
    r.rc = ops->update(op, piece.data(), static_cast<uint32_t>(piece.size()), buf.data(), &out_len, &consumed);
    if (r.rc != 0) return r;
    EXPECT_EQ(consumed, piece.size());
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + out_len);
  }
  uint32_t out_len = capacity;
  // An empty signature is passed as null with length 0, the form for purposes other than verify.
  r.rc = ops->finish(op, nullptr, 0, signature.empty() ? nullptr : signature.data(),
                     static_cast<uint32_t>(signature.size()), buf.data(), &out_len);
  if (r.rc == 0) r.out.insert(r.out.end(), buf.begin(), buf.begin() + out_len);
  return r;
}

bytes random_bytes(size_t n) {
  bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}
