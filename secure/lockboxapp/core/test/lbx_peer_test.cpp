// lockboxapp in the secure world's own OS (hx_secureworld), driven through
// the peer's control socket as a client of ILockboxApp: what is checked is
// what a caller sees (results, blobs, ciphertexts and MACs against OpenSSL).
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lbx_peer_client.h"
#include "lockboxapp.h"

namespace {

namespace fs = std::filesystem;
using lbx_test::bytes;
using lbx_test::hex;
using lbx_test::unhex;

// The peer of this build.
struct peer : lbx_test::peer {
  explicit peer(const std::string &state, const std::string &config = "")
      : lbx_test::peer(HX_SECUREWORLD_PATH, state, config) {}
};

struct answer {
  // Starts at a value no test expects, so a call that never completed cannot pass for a success or
  // for an awaited refusal.
  int result = 99;
  std::vector<bytes> outs;
  std::vector<std::string> objects;
};

// Low byte first whatever the host: 256 becomes 00 01 00 00.
bytes u32(uint32_t v) { return bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Accepts fewer than four bytes: the missing ones stay zero, and an empty buffer reads as 0. Bytes
// past the fourth are ignored.
uint32_t as_u32(const bytes &b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
  return v;
}

// A client of the key-management service in one peer.
class lockbox {
public:
  // Loads the application and opens service 121. Replies have the form "ok <id>", so substr(3)
  // leaves the id that later commands name. A constructor cannot use ASSERT, so a failure here is
  // recorded and the test goes on.
  explicit lockbox(peer &p) : p_(p) {
    std::string r = p.cmd(std::string("load ") + HX_LOCKBOX_PATH);
    EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
    ta_ = r.substr(3);
    std::string o = p.cmd("open " + ta_ + " 121");
    EXPECT_EQ(o.rfind("ok ", 0), 0u) << o;
    svc_ = o.substr(3);
  }

  // Turns one invocation into a line of text for the peer and parses the reply. Inputs travel as
  // hex and outputs as the room offered, each list joined by commas: inputs {01 02} and {03} with
  // one output of 4 bytes and no object end the command with "0102,03 4 0". A list without buffers
  // is sent as "none", since an absent word would shift the ones after it.
  answer call(const std::string &obj, uint32_t op, const std::vector<bytes> &ins, const std::vector<uint32_t> &outs,
              uint32_t objects = 0) {
    std::string in_s, out_s;
    for (size_t i = 0; i < ins.size(); ++i) in_s += (i ? "," : "") + hex(ins[i]);
    for (size_t i = 0; i < outs.size(); ++i) out_s += (i ? "," : "") + std::to_string(outs[i]);
    std::string r = p_.cmd("call " + ta_ + " " + obj + " " + std::to_string(op) + " " + (ins.empty() ? "none" : in_s) +
                           " " + (outs.empty() ? "none" : out_s) + " " + std::to_string(objects));
    answer a;
    std::istringstream is(r);
    std::string ok, result, data;
    is >> ok >> result >> data;
    // "ended" stands where the number is expected and has to be caught before std::stoi, which
    // throws on it.
    if (ok != "ok" || result == "ended") {
      ADD_FAILURE() << r;
      return a;
    }
    a.result = std::stoi(result);
    std::stringstream ds(data == "none" ? "" : data);
    for (std::string part; std::getline(ds, part, ',');) a.outs.push_back(unhex(part));
    for (std::string id; is >> id;) a.objects.push_back(id);
    // Splitting yields no part for "none" or for an empty last field. Filling up with empty
    // buffers gives a completed call one entry per requested output, so tests can index outs even
    // after a refusal.
    a.outs.resize(outs.size());
    return a;
  }

  answer generate(const bytes &params, uint32_t room = 2047) {
    return call(svc_, ILockboxApp_OP_generateKey, {params}, {room});
  }
  answer import(const bytes &params, uint32_t format, const bytes &key) {
    return call(svc_, ILockboxApp_OP_importKey, {params, u32(format), key}, {2047});
  }
  answer characteristics(const bytes &blob, uint32_t room = 512) {
    return call(svc_, ILockboxApp_OP_getKeyCharacteristics, {blob}, {room});
  }
  // beginCipher: the answer's objects[0] is the operation.
  answer begin_cipher(uint32_t purpose, const bytes &blob, const bytes &params) {
    return call(svc_, ILockboxApp_OP_beginCipher, {u32(purpose), blob, params}, {512}, 1);
  }
  // Unlike beginCipher this offers no output buffer, so there is no begin response. Signing and
  // verifying start here, and encryption is refused on this path even for a key that allows it.
  answer begin(uint32_t purpose, const bytes &blob, const bytes &params) {
    return call(svc_, ILockboxApp_OP_begin, {u32(purpose), blob, params}, {}, 1);
  }
  // outs[0] holds the data produced and outs[1] the number of input bytes consumed. The two can
  // differ, as when a decryption holds back the tag.
  answer update(const std::string &op, const bytes &data, uint32_t room = 4096) {
    return call(op, ICipherOperation_OP_update, {data, kEmptyMap}, {room, 4});
  }
  // update of a sign or verify operation: out only the count consumed
  answer update_mac(const std::string &op, const bytes &data) {
    return call(op, ICipherOperation_OP_update, {data, kEmptyMap}, {4});
  }
  answer finish(const std::string &op, const bytes &data = {}, uint32_t room = 4096) {
    return call(op, ICipherOperation_OP_finish, {data, kEmptyMap}, {room});
  }
  const std::string &ta() const { return ta_; }
  std::string release(const std::string &obj) { return p_.cmd("release " + ta_ + " " + obj); }
  // The client's service reference goes first: the application stops
  // only with every block back on its heap.
  std::string stop() {
    release(svc_);
    return p_.cmd("stop " + ta_);
  }
  const std::string &service() const { return svc_; }

  // A map of zero pairs, for calls that take parameters but need none. It is not the same as an
  // empty buffer, which generateKey refuses with LBX_ERROR_INVALID_ARGUMENT.
  static inline const bytes kEmptyMap = {0xA0};

private:
  peer &p_;
  std::string ta_, svc_;
};

// {51: 32, 52: 256, 53: [0, 1], 55: [1], 56: [32], 60: 128, 62: true}
const bytes kAesGcmKey = {0xA7, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x00, 0x01, 0x18,
                          0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80, 0x18, 0x3E, 0xF5};
// {55: 1, 56: 32, 60: 128}
const bytes kGcmBegin = {0xA3, 0x18, 0x37, 0x01, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80};

// The parameters of kGcmBegin with the nonce added as a fourth pair. 0x40 | size is a valid
// byte-string head only up to 23 bytes: 12 gives 0x4C and 17 gives 0x51, while 24 or more would
// need a separate length byte.
bytes gcm_begin_with_nonce(const bytes &nonce) {
  bytes b = {0xA4, 0x18, 0x37, 0x01, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80, 0x18, 0x3A, uint8_t(0x40 | nonce.size())};
  b.insert(b.end(), nonce.begin(), nonce.end());
  return b;
}

bytes concat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test a fresh state directory, and more on request. Peers are locals of the test body,
// so they are destroyed before TearDown removes the directories they work in.
class Lockbox : public ::testing::Test {
protected:
  void SetUp() override { state = make_dir(); }
  void TearDown() override {
    for (auto &d : dirs) fs::remove_all(d);
  }
  std::string make_dir() {
    // A writable array, because mkdtemp puts the chosen name over the X characters.
    char tmpl[] = "/tmp/hxlbxXXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dirs.push_back(tmpl);
    return tmpl;
  }
  std::string state;
  std::vector<std::string> dirs;
};

TEST_F(Lockbox, AesGcmKeyIsDescribedAndEncryptsAndDecryptsThroughItsOperations) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  answer g = lb.generate(kAesGcmKey);
  ASSERT_EQ(g.result, 0);
  const bytes blob = g.outs[0];
  EXPECT_EQ(blob.size(), 427u);

  // 395 is the least room accepted, although the map written is only 36 bytes long. The room is
  // held against a fixed need and not against the actual answer, so 394 is refused below.
  answer c = lb.characteristics(blob, 395);
  ASSERT_EQ(c.result, 0);
  // Nine pairs, labels 51 to 59 in rising order. Label 54 appears as an empty array though the
  // request did not name it, and labels 60 and 62 of the request are not reported.
  const bytes want = {0xA9, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x00, 0x01, 0x18,
                      0x36, 0x80, 0x18, 0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20, 0x18, 0x39, 0x00, 0x18, 0x3A,
                      0x01, 0x18, 0x3B, 0x00};
  EXPECT_EQ(c.outs[0], want);
  EXPECT_EQ(lb.characteristics(blob, 394).result, LBX_ERROR_INSUFFICIENT_BUFFER_SPACE);

  // Encryption with a nonce the application draws; it comes back in the begin response.
  answer b = lb.begin_cipher(LBX_PURPOSE_ENCRYPT, blob, kGcmBegin);
  ASSERT_EQ(b.result, 0);
  // Four bytes of encoding, namely the map head, the two-byte label 58 and the head 0x4C, and then
  // the 12 nonce bytes.
  ASSERT_EQ(b.outs[0].size(), 16u);
  EXPECT_EQ(bytes(b.outs[0].begin(), b.outs[0].begin() + 4), (bytes{0xA1, 0x18, 0x3A, 0x4C}));
  const bytes nonce(b.outs[0].begin() + 4, b.outs[0].end());
  bytes plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
  answer u = lb.update(b.objects[0], plain);
  ASSERT_EQ(u.result, 0);
  // GCM ciphertext is as long as its plaintext, so update gives out all 100 bytes and the 16-byte
  // tag comes from finish alone.
  EXPECT_EQ(u.outs[0].size(), 100u);
  EXPECT_EQ(as_u32(u.outs[1]), 100u);
  answer f = lb.finish(b.objects[0]);
  ASSERT_EQ(f.result, 0);
  ASSERT_EQ(f.outs[0].size(), 16u);
  EXPECT_EQ(lb.finish(b.objects[0]).result, LBX_ERROR_INVALID_OPERATION_HANDLE) << "finish ended the operation";
  EXPECT_EQ(lb.release(b.objects[0]), "ok 0") << "releasing after finish does not fail";
  const bytes sealed = concat(u.outs[0], f.outs[0]);

  // Decryption holds the tag back: 84 bytes, then 16, then the finish checks it.
  auto decrypt = [&](const bytes &ct) {
    answer d = lb.begin_cipher(LBX_PURPOSE_DECRYPT, blob, gcm_begin_with_nonce(nonce));
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.outs[0].empty()) << "a decryption has no begin response";
    // Any last 16 bytes might be the tag, so 100 bytes in give 84 out. The second 16 bytes in push
    // out the 16 held so far, and what remains inside is the tag. The plaintext thus reaches the
    // caller before it is verified, and only the result of finish tells whether it may be used.
    answer u1 = lb.update(d.objects[0], bytes(ct.begin(), ct.begin() + 100));
    answer u2 = lb.update(d.objects[0], bytes(ct.begin() + 100, ct.end()));
    EXPECT_EQ(u1.outs[0].size(), 84u);
    EXPECT_EQ(u2.outs[0].size(), 16u);
    answer fin = lb.finish(d.objects[0]);
    lb.release(d.objects[0]);
    return std::make_pair(fin.result, concat(u1.outs[0], u2.outs[0]));
  };
  auto [ok, opened] = decrypt(sealed);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(opened, plain);
  bytes bad = sealed;
  // The last byte belongs to the tag, so both updates give the same lengths as before and the
  // damage shows only at finish.
  bad.back() ^= 1;
  EXPECT_EQ(decrypt(bad).first, LBX_ERROR_VERIFICATION_FAILED);
  EXPECT_EQ(lb.stop(), "ok 0") << "every record went back to the heap";
}

TEST_F(Lockbox, ImportedAesKeyEncryptsAsOpenSslDoesWithTheCallersNonce) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  bytes key(32), nonce(12), plain(37);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x30 + i);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(0xA0 + i);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
  // {51: 32, 53: [0], 55: [1], 56: [32], 60: 128, 62: true}
  answer im = lb.import({0xA6, 0x18, 0x33, 0x18, 0x20, 0x18, 0x35, 0x81, 0x00, 0x18, 0x37, 0x81, 0x01, 0x18, 0x38, 0x81,
                         0x18, 0x20, 0x18, 0x3C, 0x18, 0x80, 0x18, 0x3E, 0xF5},
                        LBX_KEY_FORMAT_RAW, key);
  ASSERT_EQ(im.result, 0);
  // Label 62 in the import is what lets an encryption take the caller's nonce. The key in
  // UsesTheKeyWasNotMadeForAreRefused lacks it and gets LBX_ERROR_CALLER_NONCE_PROHIBITED for a
  // nonce of the same length.
  answer b = lb.begin_cipher(LBX_PURPOSE_ENCRYPT, im.outs[0], gcm_begin_with_nonce(nonce));
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.outs[0], concat({0xA1, 0x18, 0x3A, 0x4C}, nonce)) << "the caller's nonce comes back";
  answer u = lb.update(b.objects[0], plain);
  answer f = lb.finish(b.objects[0]);
  ASSERT_EQ(f.result, 0);
  lb.release(b.objects[0]);

  bytes ct(plain.size()), tag(16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The import named no key size, so the 32 bytes of material alone make this AES-256. No nonce
  // length is set because 12 bytes is OpenSSL's default for GCM.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, ct.data(), &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + n, &n);
  // The tag exists only after EVP_EncryptFinal_ex, which adds no bytes to the ciphertext in GCM,
  // so ct stays at 37.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(u.outs[0], ct);
  EXPECT_EQ(f.outs[0], tag);
}

TEST_F(Lockbox, HmacKeySignsAsOpenSslDoesAndVerifiesTags) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  // {51: 128, 52: 256, 53: [2, 3], 54: [4], 60: 128}
  const bytes params = {0xA5, 0x18, 0x33, 0x18, 0x80, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35,
                        0x82, 0x02, 0x03, 0x18, 0x36, 0x81, 0x04, 0x18, 0x3C, 0x18, 0x80};
  // The same blob size as for the AES key, though the algorithm and the parameters differ.
  EXPECT_EQ(lb.generate(params).outs[0].size(), 427u);
  // The generated key never leaves the application, so a key known to both sides has to be
  // imported before OpenSSL can compute the same MAC.
  bytes key(32, 0x5C);
  answer im = lb.import(params, LBX_KEY_FORMAT_RAW, key);
  ASSERT_EQ(im.result, 0);
  const bytes blob = im.outs[0];
  const bytes msg = {'l', 'o', 'c', 'k', 'b', 'o', 'x'};
  const bytes sign_params = {0xA1, 0x18, 0x3C, 0x19, 0x01, 0x00};  // {60: 256}: the MAC length
  answer b = lb.begin(LBX_PURPOSE_SIGN, blob, sign_params);
  ASSERT_EQ(b.result, 0);
  ASSERT_EQ(lb.update_mac(b.objects[0], msg).result, 0);
  answer f = lb.finish(b.objects[0]);
  ASSERT_EQ(f.result, 0);
  lb.release(b.objects[0]);
  uint8_t mac[32];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), mac, &mac_len);
  EXPECT_EQ(f.outs[0], bytes(mac, mac + 32));

  // Folds two kinds of answer into one number: the 0 or 1 the operation wrote if the call
  // succeeded, otherwise its error code. The whole message goes in with the verify call, without
  // an update before it.
  auto verify = [&](const bytes &tag) {
    answer v = lb.begin(LBX_PURPOSE_VERIFY, blob, lockbox::kEmptyMap);
    EXPECT_EQ(v.result, 0);
    answer r = lb.call(v.objects[0], ICipherOperation_OP_verify, {msg, lockbox::kEmptyMap, tag}, {4});
    lb.release(v.objects[0]);
    return r.result == 0 ? int(as_u32(r.outs[0])) : r.result;
  };
  EXPECT_EQ(verify(bytes(mac, mac + 16)), 1) << "a tag of the minimum length verifies";
  bytes wrong(mac, mac + 16);
  wrong[3] ^= 0x40;
  // A wrong tag is not a failed call: the result is 0 and the verdict is 0. A caller that looks
  // only at the result would take it for a match.
  EXPECT_EQ(verify(wrong), 0);
  // 15 bytes are 120 bits, below the 128 the key sets under label 60. This is an error and not a
  // verdict of 0.
  EXPECT_EQ(verify(bytes(mac, mac + 15)), LBX_ERROR_INVALID_MAC_LENGTH);
}

TEST_F(Lockbox, BlobAlteredOrUsedUnderAnotherDeviceKeyIsRefused) {
  bytes blob;
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    lockbox lb(p);
    blob = lb.generate(kAesGcmKey).outs[0];
    ASSERT_EQ(blob.size(), 427u);
    for (size_t at : {size_t(0), size_t(8), size_t(0x35), size_t(0x147), size_t(0x16B), size_t(0x18B), blob.size() - 1}) {
      // A fresh copy for each offset, so exactly one bit differs from the good blob every time.
      bytes b = blob;
      b[at] ^= 0x01;
      EXPECT_EQ(lb.characteristics(b).result, LBX_ERROR_INVALID_KEY_BLOB) << "byte " << at;
    }
    EXPECT_EQ(lb.characteristics(concat(blob, {0})).result, LBX_ERROR_INVALID_KEY_BLOB) << "a byte appended";
    EXPECT_EQ(lb.characteristics(bytes(blob.begin(), blob.begin() + 395)).result, LBX_ERROR_INVALID_KEY_BLOB);
    // The untouched blob still opens after all the refusals, so these came from the changes and
    // left nothing behind in the application.
    EXPECT_EQ(lb.characteristics(blob).result, 0);
  }
  // Another state directory is another device key.
  peer other(make_dir());
  // The block above has ended the first peer, and this one starts on an empty directory. The blob
  // is byte for byte the one that opened before, so only the state can make the difference.
  ASSERT_TRUE(other.ok());
  lockbox lb2(other);
  EXPECT_EQ(lb2.characteristics(blob).result, LBX_ERROR_INVALID_KEY_BLOB);
  EXPECT_EQ(lb2.begin_cipher(LBX_PURPOSE_ENCRYPT, blob, kGcmBegin).result, LBX_ERROR_INVALID_KEY_BLOB);
}

TEST_F(Lockbox, BlobOpensAfterARestartUnlessTheKeyMaterialCipherSizeChanged) {
  bytes blob;
  {
    peer p(state);
    ASSERT_TRUE(p.ok());
    lockbox lb(p);
    blob = lb.generate(kAesGcmKey).outs[0];
  }
  {
    // A new process on the same directory: what opens the blob must come from the stored state, as
    // nothing in memory survived.
    peer p(state);
    ASSERT_TRUE(p.ok());
    lockbox lb(p);
    EXPECT_EQ(lb.characteristics(blob).result, 0);
  }
  const std::string config = make_dir() + "/lockbox.cfg";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the peer starts with it.
  std::ofstream(config) << "use_128_256 = 128\n";
  peer p(state, config);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  EXPECT_NE(lb.characteristics(blob).result, 0) << "the material was sealed under a 256-bit key";
  // A key made under the new setting opens again, which shows that the setting itself works and
  // only the older blob is affected.
  answer g = lb.generate(kAesGcmKey);
  ASSERT_EQ(g.result, 0);
  EXPECT_EQ(lb.characteristics(g.outs[0]).result, 0);
}

struct refusal {
  const char *name;
  uint32_t purpose;
  // Picks the method: beginCipher if true, begin if false.
  bool cipher;
  bytes begin_params;
  int result;
};

TEST_F(Lockbox, UsesTheKeyWasNotMadeForAreRefused) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  // {51: 32, 52: 256, 53: [0], 55: [1], 56: [32], 60: 128}: encryption only, GCM only
  answer g = lb.generate({0xA6, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x81, 0x00, 0x18,
                          0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80});
  ASSERT_EQ(g.result, 0);
  // The parameters keep to kGcmBegin but for the item under test; 0x60, for example, asks for a
  // 96-bit tag where the key demands 128. The 17-byte nonce gets LBX_ERROR_INVALID_NONCE although
  // this key takes no nonce from callers at all, so the length is judged before the permission.
  const refusal cases[] = {
      {"decrypt with an encrypt-only key", LBX_PURPOSE_DECRYPT, true, gcm_begin_with_nonce(bytes(12, 1)),
       LBX_ERROR_INCOMPATIBLE_PURPOSE},
      {"padding GCM does not take", LBX_PURPOSE_ENCRYPT, true, {0xA3, 0x18, 0x37, 0x18, 0x40, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80},
       LBX_ERROR_INCOMPATIBLE_PADDING_MODE},
      {"block mode the key lacks", LBX_PURPOSE_ENCRYPT, true, {0xA3, 0x18, 0x37, 0x01, 0x18, 0x38, 0x02, 0x18, 0x3C, 0x18, 0x80},
       LBX_ERROR_INCOMPATIBLE_BLOCK_MODE},
      {"tag shorter than the key's minimum", LBX_PURPOSE_ENCRYPT, true, {0xA3, 0x18, 0x37, 0x01, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x60},
       LBX_ERROR_INVALID_MAC_LENGTH},
      {"a nonce the key does not take from callers", LBX_PURPOSE_ENCRYPT, true, gcm_begin_with_nonce(bytes(12, 1)),
       LBX_ERROR_CALLER_NONCE_PROHIBITED},
      {"a nonce of 17 bytes", LBX_PURPOSE_ENCRYPT, true, gcm_begin_with_nonce(bytes(17, 1)), LBX_ERROR_INVALID_NONCE},
      {"signing through beginCipher", LBX_PURPOSE_SIGN, true, kGcmBegin, LBX_ERROR_INCOMPATIBLE_PURPOSE},
      {"encrypting through begin", LBX_PURPOSE_ENCRYPT, false, kGcmBegin, LBX_ERROR_INCOMPATIBLE_PURPOSE},
  };
  for (const refusal &c : cases) {
    answer a = c.cipher ? lb.begin_cipher(c.purpose, g.outs[0], c.begin_params) : lb.begin(c.purpose, g.outs[0], c.begin_params);
    EXPECT_EQ(a.result, c.result) << c.name;
    // The object slot is answered even on a refusal, with "0" in it, so a caller must look at the
    // result before using the id.
    EXPECT_EQ(a.objects.size(), 1u);
    if (!a.objects.empty()) {
      EXPECT_EQ(a.objects[0], "0") << c.name << ": no operation object";
    }
  }
  // A digest the HMAC key was not made for is not taken from the request:
  // the key's own digest is used, so the MAC length bounds what is allowed.
  // {51: 128, 52: 256, 53: [2], 54: [2], 60: 128}: SHA-1, signing
  answer h = lb.generate({0xA5, 0x18, 0x33, 0x18, 0x80, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x81, 0x02, 0x18,
                          0x36, 0x81, 0x02, 0x18, 0x3C, 0x18, 0x80});
  // SHA-1 yields 160 bits, so the 256 asked for below cannot be met. Digest 4 from the request
  // would allow them, as the HMAC test above shows, and the begin would then succeed.
  ASSERT_EQ(h.result, 0);
  EXPECT_EQ(lb.begin(LBX_PURPOSE_SIGN, h.outs[0], {0xA2, 0x18, 0x36, 0x04, 0x18, 0x3C, 0x19, 0x01, 0x00}).result,
            LBX_ERROR_UNSUPPORTED_MAC_LENGTH)
      << "256 bits from a SHA-1 key";
  EXPECT_EQ(lb.begin(LBX_PURPOSE_VERIFY, h.outs[0], lockbox::kEmptyMap).result, LBX_ERROR_INCOMPATIBLE_PURPOSE);
  EXPECT_EQ(lb.stop(), "ok 0");
}

struct bad_request {
  const char *name;
  bytes params;
  int result;
};

TEST_F(Lockbox, BadGenerateRequestsAreRefusedAndLeaveTheOutputZeroed) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  // For label 70 and algorithm 2 the parameter reader itself says LBX_ERROR_INVALID_TAG, but
  // generateKey answers LBX_ERROR_INVALID_ARGUMENT. The oversized string announces 0x00100000
  // bytes, 1048576, with one present.
  const bad_request cases[] = {
      {"unknown label", {0xA2, 0x18, 0x33, 0x18, 0x20, 0x18, 0x46, 0x01}, LBX_ERROR_INVALID_ARGUMENT},
      {"six purposes", {0xA1, 0x18, 0x35, 0x86, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01}, LBX_ERROR_UNSUPPORTED_PURPOSE},
      {"application data repeated", {0xA2, 0x18, 0x3D, 0x41, 0x01, 0x18, 0x3D, 0x41, 0x02}, LBX_ERROR_INVALID_ARGUMENT},
      {"truncated map", {0xA3, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34}, LBX_ERROR_INVALID_ARGUMENT},
      {"oversized byte string", {0xA1, 0x18, 0x3D, 0x5A, 0x00, 0x10, 0x00, 0x00, 0x01}, LBX_ERROR_INVALID_ARGUMENT},
      {"application id in a request", {0xA1, 0x00, 0x41, 0x01}, LBX_ERROR_INVALID_TAG},
      {"no algorithm", {0xA0}, LBX_ERROR_UNSUPPORTED_ALGORITHM},
      {"algorithm not offered", {0xA1, 0x18, 0x33, 0x02}, LBX_ERROR_INVALID_ARGUMENT},
      {"empty parameter buffer", {}, LBX_ERROR_INVALID_ARGUMENT},
  };
  for (const bad_request &c : cases) {
    // 600 bytes are more than a blob needs, so a lack of room cannot be the cause of any refusal
    // here.
    answer a = lb.generate(c.params, 600);
    EXPECT_EQ(a.result, c.result) << c.name;
    if (c.params.empty()) continue;  // refused before the output is touched
    EXPECT_TRUE(a.outs[0].empty()) << c.name << ": output length 0";
  }
  // One byte less than the 427 of a blob.
  EXPECT_EQ(lb.generate(kAesGcmKey, 426).result, LBX_ERROR_INSUFFICIENT_BUFFER_SPACE);
  // An update with forbidden parameters ends the operation.
  answer g = lb.generate(kAesGcmKey);
  answer b = lb.begin_cipher(LBX_PURPOSE_ENCRYPT, g.outs[0], kGcmBegin);
  ASSERT_EQ(b.result, 0);
  // The final 0x18 promises another byte that never comes, so the value of label 61 is incomplete.
  answer bad_update = lb.call(b.objects[0], ICipherOperation_OP_update, {bytes(5, 1), {0xA1, 0x18, 0x3D, 0x18}}, {64, 4});
  EXPECT_EQ(bad_update.result, LBX_ERROR_INVALID_ARGUMENT) << "a truncated update map";
  // This update would be valid on a live operation. The object still exists and has to be
  // released, or the stop at the end would not find every block returned.
  EXPECT_EQ(lb.update(b.objects[0], bytes(5, 1)).result, LBX_ERROR_INVALID_OPERATION_HANDLE);
  lb.release(b.objects[0]);
  // Wrong counts and fixed-size buffers of the wrong length.
  EXPECT_EQ(lb.call(lb.service(), ILockboxApp_OP_beginCipher, {bytes{0, 0}, g.outs[0], kGcmBegin}, {512}, 1).result,
            LBX_OBJ_INVALID);
  // The parameters are the ones that made a key above; only the missing output buffer makes this
  // call invalid.
  EXPECT_EQ(lb.call(lb.service(), ILockboxApp_OP_generateKey, {kAesGcmKey}, {}).result, LBX_OBJ_INVALID);
  EXPECT_EQ(lb.call(lb.service(), 9, {}, {}).result, LBX_OBJ_INVALID);
  EXPECT_EQ(lb.stop(), "ok 0");
}

TEST_F(Lockbox, BeginBeyondWhatTheApplicationHoldsIsRefusedAndTheOthersStayUsable) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  // {51: 128, 52: 256, 53: [2], 54: [4], 60: 128}
  answer g = lb.generate({0xA5, 0x18, 0x33, 0x18, 0x80, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x81, 0x02, 0x18,
                          0x36, 0x81, 0x04, 0x18, 0x3C, 0x18, 0x80});
  ASSERT_EQ(g.result, 0);
  const bytes sign = {0xA1, 0x18, 0x3C, 0x19, 0x01, 0x00};
  // At most 16 live operations, fewer when their contexts fill the heap first.
  std::vector<std::string> ops;
  // Declared outside the loop, because the refusal that ends it is examined afterwards. The size
  // test keeps the loop finite and still lets a seventeenth success be recorded, which the upper
  // bound below then reports.
  answer b;
  while ((b = lb.begin(LBX_PURPOSE_SIGN, g.outs[0], sign)).result == 0 && ops.size() <= 16) ops.push_back(b.objects[0]);
  EXPECT_LE(ops.size(), 16u);
  EXPECT_GE(ops.size(), 4u);
  EXPECT_TRUE(b.result == LBX_ERROR_TOO_MANY_OPERATIONS || b.result == LBX_ERROR_MEMORY_ALLOCATION_FAILED) << b.result;
  for (const std::string &op : ops) {
    // Every operation is used only after the refused begin, to show that the refusal did not
    // disturb the ones already running.
    EXPECT_EQ(lb.update_mac(op, {1, 2, 3}).result, 0);
    EXPECT_EQ(lb.finish(op).outs[0].size(), 32u);
    lb.release(op);
  }
  answer again = lb.begin(LBX_PURPOSE_SIGN, g.outs[0], sign);
  EXPECT_EQ(again.result, 0) << "finished operations give their room back";
  lb.release(again.objects[0]);
  EXPECT_EQ(lb.stop(), "ok 0");
}


// RSA and EC keys are made by tessera through the key operations library's
// rows; a build without that library answers -4 and the test has nothing to check.
TEST_F(Lockbox, RsaAndEcKeysSignAndOpenSslVerifiesWithTheExportedPublicKey) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  struct key_case {
    const char *name;
    bytes params;        // generate
    // Serves for the verifying begin as well. The RSA case names a padding under label 55, which
    // the EC case leaves out.
    bytes sign_params;   // begin
    bool ec;
  };
  const key_case cases[] = {
      // {51: 1, 52: 2048, 53: [2, 3], 54: [4], 55: [5], 59: 65537}
      {"RSA-2048",
       {0xA6, 0x18, 0x33, 0x01, 0x18, 0x34, 0x19, 0x08, 0x00, 0x18, 0x35, 0x82, 0x02, 0x03, 0x18, 0x36, 0x81, 0x04,
        0x18, 0x37, 0x81, 0x05, 0x18, 0x3B, 0x1A, 0x00, 0x01, 0x00, 0x01},
       {0xA2, 0x18, 0x36, 0x04, 0x18, 0x37, 0x05},
       false},
      // {51: 3, 52: 256, 53: [2, 3], 54: [4], 57: 1}
      {"EC P-256",
       {0xA5, 0x18, 0x33, 0x03, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x02, 0x03, 0x18, 0x36, 0x81, 0x04,
        0x18, 0x39, 0x01},
       {0xA1, 0x18, 0x36, 0x04},
       true},
  };
  const bytes msg = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'i', 'n', ' ', 't', 'h', 'e', ' ', 'T', 'A'};
  for (const key_case &c : cases) {
    answer g = lb.generate(c.params);
    // GTEST_SKIP returns from the whole test, so if the RSA row is absent the EC case is not tried
    // either.
    if (g.result == LBX_ERROR_UNSUPPORTED_ALGORITHM) GTEST_SKIP() << "no " << c.name << " row in this build";
    ASSERT_EQ(g.result, 0) << c.name;
    answer ex = lb.call(lb.service(), ILockboxApp_OP_exportKey, {g.outs[0], u32(LBX_KEY_FORMAT_X509)}, {1024});
    ASSERT_EQ(ex.result, 0) << c.name;
    // A separate pointer, since d2i_PUBKEY moves it past the bytes it has read.
    const unsigned char *der = ex.outs[0].data();
    EVP_PKEY *pub = d2i_PUBKEY(nullptr, &der, long(ex.outs[0].size()));
    ASSERT_NE(pub, nullptr) << c.name << ": the export is a SubjectPublicKeyInfo";

    answer b = lb.begin(LBX_PURPOSE_SIGN, g.outs[0], c.sign_params);
    ASSERT_EQ(b.result, 0) << c.name;
    ASSERT_EQ(lb.update_mac(b.objects[0], msg).result, 0);
    answer f = lb.finish(b.objects[0], {}, 512);
    lb.release(b.objects[0]);
    ASSERT_EQ(f.result, 0) << c.name;
    // A copy, because the EC branch rewrites it as DER while the key's own verification below
    // needs the signature as finish returned it.
    bytes sig = f.outs[0];
    if (c.ec) {
      // r and s of 32 bytes each, as OpenSSL's DER form for its verifier
      ASSERT_EQ(sig.size(), 64u);
      ECDSA_SIG *es = ECDSA_SIG_new();
      // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not
      // be freed separately.
      ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
      unsigned char *out = nullptr;
      // With out null, i2d_ECDSA_SIG allocates the buffer itself, which is why it goes back
      // through OPENSSL_free.
      int n = i2d_ECDSA_SIG(es, &out);
      sig.assign(out, out + n);
      OPENSSL_free(out);
      ECDSA_SIG_free(es);
    } else {
      EXPECT_EQ(sig.size(), 256u);
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL uses its RSA default, PKCS #1 v1.5; the key's signature has to
    // be in that form to verify.
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()), 1) << c.name;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pub);

    // The key's own verification agrees, and refuses a changed message.
    auto verify = [&](const bytes &m) {
      // As with HMAC, a result of 0 only says that the check ran; the verdict is the word in the
      // output.
      answer v = lb.begin(LBX_PURPOSE_VERIFY, g.outs[0], c.sign_params);
      EXPECT_EQ(v.result, 0);
      answer r = lb.call(v.objects[0], ICipherOperation_OP_verify, {m, lockbox::kEmptyMap, f.outs[0]}, {4});
      lb.release(v.objects[0]);
      return r.result == 0 ? int(as_u32(r.outs[0])) : r.result;
    };
    EXPECT_EQ(verify(msg), 1) << c.name;
    EXPECT_EQ(verify(concat(msg, {'!'})), 0) << c.name;
    // A digest the key was not made for.
    EXPECT_EQ(lb.begin(LBX_PURPOSE_SIGN, g.outs[0], c.ec ? bytes{0xA1, 0x18, 0x36, 0x06}
                                                            : bytes{0xA2, 0x18, 0x36, 0x06, 0x18, 0x37, 0x05})
                  .result,
              LBX_ERROR_INCOMPATIBLE_DIGEST)
        << c.name;
  }
}


TEST_F(Lockbox, OnlyServiceIdsZeroAnd121OpenAndGpSessionsAreRefused) {
  peer p(state);
  ASSERT_TRUE(p.ok());
  lockbox lb(p);
  // 120 and 122 are the neighbours of the valid id 121, so a comparison that is off by one would
  // show here.
  EXPECT_EQ(p.cmd("open " + lb.ta() + " 120"), "error open answered 2");
  EXPECT_EQ(p.cmd("open " + lb.ta() + " 122"), "error open answered 2");
  const std::string gp = p.cmd("open " + lb.ta() + " 0");
  ASSERT_EQ(gp.rfind("ok ", 0), 0u) << gp;
  // A GP client's open session (command 5, a 92-byte request) reaches the
  // application's entry point, which refuses it: TEE_ERROR_GENERIC, origin 4.
  std::string r = p.cmd("gp " + lb.ta() + " 5 " + hex(bytes(92, 0)) + " 16");
  std::istringstream is(r);
  std::string ok, result, req, rsp;
  is >> ok >> result >> req >> rsp;
  ASSERT_EQ(ok, "ok") << r;
  const bytes answer_words = unhex(rsp);
  ASSERT_EQ(answer_words.size(), 16u) << r;
  // The response is four words of four bytes. The third, at offset 8, is the result, and the
  // fourth, at offset 12, is its origin.
  EXPECT_EQ(as_u32(bytes(answer_words.begin() + 8, answer_words.begin() + 12)), 0xFFFF0000u) << r;
  EXPECT_EQ(as_u32(bytes(answer_words.begin() + 12, answer_words.end())), 4u) << r;
  // The object opened as service 0 counts as a live reference too, so it has to go before stop can
  // answer "ok 0".
  lb.release(gp.substr(3));
  EXPECT_EQ(lb.stop(), "ok 0");
}

}  // namespace
