// The replay-protected memory block: the chip (frames in, frames out, its
// state in one file) and the kernel's driver that turns sector reads and
// writes of storage device 11 into authenticated exchanges with it.
#include "sw_rpmb.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "sw_keystore.h"

namespace {

// The chip's file: magic, block count, write counter, key state, the
// sealed key (nonce, ciphertext, tag), then the blocks. The header's
// integers are little-endian.
constexpr char kMagic[8] = {'H', 'X', 'R', 'P', 'M', 'B', '0', '1'};
constexpr uint32_t kNonce = 12, kTag = 16;
constexpr uint32_t kOffBlocks = 8, kOffCounter = 12, kOffKeyed = 16, kOffSeal = 20;
constexpr uint32_t kHeader = kOffSeal + kNonce + SW_RPMB_KEY + kTag;
constexpr uint32_t kMaxBlocks = 0x10000;  // the 16-bit address field
constexpr uint32_t kMacFrom = SW_RPMB_DATA;
constexpr uint32_t kMacLen = SW_RPMB_FRAME - SW_RPMB_DATA;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The chip's sealing key: bound to this device, so the file is worth
// nothing to whoever copies it off the device.
bool seal_key(uint8_t out[32]) {
  static const uint8_t label[] = "rpmb chip seal";
  return sw_kdf(nullptr, 0, label, sizeof label - 1, nullptr, 0, out, 32);
}

bool gcm(bool enc, const uint8_t key[32], const uint8_t nonce[kNonce], const uint8_t *aad, size_t aad_len,
         const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[kTag]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) == 1 &&
            EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) == 1;
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(c, out + n, &n) == 1;
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

uint8_t *secret_page() {
  void *mem = mmap(nullptr, SW_RPMB_KEY, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  mlock(mem, SW_RPMB_KEY);  // best effort, as for the device key
  madvise(mem, SW_RPMB_KEY, MADV_DONTDUMP);
  return static_cast<uint8_t *>(mem);
}

void secret_free(uint8_t *p) {
  if (!p) return;
  OPENSSL_cleanse(p, SW_RPMB_KEY);
  munmap(p, SW_RPMB_KEY);
}

}  // namespace

uint16_t sw_rpmb_get16(const uint8_t *f, uint32_t o) { return static_cast<uint16_t>(f[o] << 8 | f[o + 1]); }
uint32_t sw_rpmb_get32(const uint8_t *f, uint32_t o) {
  return static_cast<uint32_t>(f[o]) << 24 | static_cast<uint32_t>(f[o + 1]) << 16 |
         static_cast<uint32_t>(f[o + 2]) << 8 | f[o + 3];
}
void sw_rpmb_put16(uint8_t *f, uint32_t o, uint16_t v) {
  f[o] = static_cast<uint8_t>(v >> 8);
  f[o + 1] = static_cast<uint8_t>(v);
}
void sw_rpmb_put32(uint8_t *f, uint32_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool sw_rpmb_mac(const uint8_t key[SW_RPMB_KEY], const uint8_t *frames, uint32_t count, uint8_t mac[32]) {
  EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = m ? EVP_MAC_CTX_new(m) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  bool ok = c && EVP_MAC_init(c, key, SW_RPMB_KEY, params) == 1;
  for (uint32_t i = 0; ok && i < count; ++i)
    ok = EVP_MAC_update(c, frames + static_cast<size_t>(i) * SW_RPMB_FRAME + kMacFrom, kMacLen) == 1;
  size_t len = 0;
  ok = ok && EVP_MAC_final(c, mac, &len, 32) == 1 && len == 32;
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  return ok;
}

// ---- the chip ----

sw_rpmb_device::~sw_rpmb_device() { close(); }

bool sw_rpmb_device::open(const std::string &path, uint32_t blocks, std::string *error) {
  close();
  if (blocks == 0 || blocks > kMaxBlocks) {
    *error = "an RPMB of " + std::to_string(blocks) + " blocks";
    return false;
  }
  key_ = secret_page();
  if (!key_) {
    *error = "no memory for the RPMB key";
    return false;
  }
  path_ = path;
  std::vector<uint8_t> f;
  sw_state_status st = sw_state_read(path, &f, error);
  if (st == sw_state_status::refused) {
    close();
    return false;
  }
  if (st == sw_state_status::missing) {
    blocks_ = blocks;
    counter_ = 0;
    keyed_ = false;
    data_.assign(static_cast<size_t>(blocks) * SW_RPMB_BLOCK, 0);
    if (!persist()) {
      *error = "cannot create the RPMB " + path;
      close();
      return false;
    }
    open_ = true;
    return true;
  }
  uint32_t n = f.size() >= kHeader ? le32(&f[kOffBlocks]) : 0;
  if (f.size() < kHeader || std::memcmp(f.data(), kMagic, sizeof kMagic) != 0 || n == 0 || n > kMaxBlocks ||
      f.size() != kHeader + static_cast<size_t>(n) * SW_RPMB_BLOCK || le32(&f[kOffKeyed]) > 1) {
    *error = "RPMB " + path + " is malformed";
    close();
    return false;
  }
  blocks_ = n;
  counter_ = le32(&f[kOffCounter]);
  keyed_ = le32(&f[kOffKeyed]) == 1;
  if (keyed_) {
    uint8_t kek[32], tag[kTag];
    std::memcpy(tag, &f[kOffSeal + kNonce + SW_RPMB_KEY], kTag);
    bool ok = seal_key(kek) &&
              gcm(false, kek, &f[kOffSeal], f.data(), kOffKeyed, &f[kOffSeal + kNonce], SW_RPMB_KEY, key_, tag);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!ok) {
      *error = "the key of RPMB " + path + " does not open on this device";
      close();
      return false;
    }
  }
  data_.assign(f.begin() + kHeader, f.end());
  open_ = true;
  return true;
}

void sw_rpmb_device::close() {
  secret_free(key_);
  key_ = nullptr;
  open_ = false;
  keyed_ = false;
  data_.clear();
  pending_ = 0;
  last_op_ = 0;
}

bool sw_rpmb_device::persist() {
  std::vector<uint8_t> f(kHeader + data_.size(), 0);
  std::memcpy(f.data(), kMagic, sizeof kMagic);
  put_le32(&f[kOffBlocks], blocks_);
  put_le32(&f[kOffCounter], counter_);
  put_le32(&f[kOffKeyed], keyed_ ? 1 : 0);
  if (keyed_) {
    uint8_t kek[32], tag[kTag];
    bool ok = seal_key(kek) && RAND_bytes(&f[kOffSeal], kNonce) == 1 &&
              gcm(true, kek, &f[kOffSeal], f.data(), kOffKeyed, key_, SW_RPMB_KEY, &f[kOffSeal + kNonce], tag);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!ok) return false;
    std::memcpy(&f[kOffSeal + kNonce + SW_RPMB_KEY], tag, kTag);
  }
  if (!data_.empty()) std::memcpy(&f[kHeader], data_.data(), data_.size());
  return sw_state_write(path_, f.data(), f.size());
}

uint16_t sw_rpmb_device::with_expiry(uint16_t result) const {
  return counter_ == 0xFFFFFFFFu ? static_cast<uint16_t>(result | SW_RPMB_COUNTER_EXPIRED) : result;
}

void sw_rpmb_device::program_key(const uint8_t *frame) {
  last_op_ = SW_RPMB_PROGRAM_KEY;
  last_address_ = 0;
  if (keyed_) {  // the key is programmed once in the chip's life
    last_result_ = SW_RPMB_GENERAL_FAILURE;
    return;
  }
  std::memcpy(key_, frame + SW_RPMB_KEY_MAC, SW_RPMB_KEY);
  keyed_ = true;
  if (!persist()) {
    keyed_ = false;
    OPENSSL_cleanse(key_, SW_RPMB_KEY);
    last_result_ = SW_RPMB_WRITE_FAILURE;
    return;
  }
  last_result_ = SW_RPMB_OK;
}

void sw_rpmb_device::write_data(const uint8_t *frames, uint32_t count) {
  last_op_ = SW_RPMB_WRITE;
  const uint8_t *last = frames + (count - 1) * SW_RPMB_FRAME;
  uint16_t address = sw_rpmb_get16(frames, SW_RPMB_ADDRESS);
  last_address_ = address;
  if (!keyed_) {
    last_result_ = SW_RPMB_NO_KEY;
    return;
  }
  bool same = sw_rpmb_get16(frames, SW_RPMB_COUNT) == count;
  for (uint32_t i = 1; same && i < count; ++i) {
    const uint8_t *f = frames + i * SW_RPMB_FRAME;
    same = sw_rpmb_get16(f, SW_RPMB_TYPE) == SW_RPMB_WRITE && sw_rpmb_get16(f, SW_RPMB_ADDRESS) == address &&
           sw_rpmb_get32(f, SW_RPMB_COUNTER) == sw_rpmb_get32(frames, SW_RPMB_COUNTER) &&
           sw_rpmb_get16(f, SW_RPMB_COUNT) == count;
  }
  if (!same || count > kMaxWriteBlocks) {
    last_result_ = with_expiry(SW_RPMB_GENERAL_FAILURE);
    return;
  }
  uint8_t mac[32];
  if (!sw_rpmb_mac(key_, frames, count, mac) || CRYPTO_memcmp(mac, last + SW_RPMB_KEY_MAC, 32) != 0) {
    last_result_ = with_expiry(SW_RPMB_AUTH_FAILURE);
    return;
  }
  if (counter_ == 0xFFFFFFFFu) {
    last_result_ = with_expiry(SW_RPMB_WRITE_FAILURE);
    return;
  }
  if (sw_rpmb_get32(frames, SW_RPMB_COUNTER) != counter_) {
    last_result_ = with_expiry(SW_RPMB_COUNTER_FAILURE);
    return;
  }
  if (static_cast<uint32_t>(address) + count > blocks_) {
    last_result_ = with_expiry(SW_RPMB_ADDRESS_FAILURE);
    return;
  }
  // Kept aside until the file holds the new state: a failed write changes nothing.
  std::vector<uint8_t> before(data_.begin() + address * SW_RPMB_BLOCK,
                              data_.begin() + (address + count) * SW_RPMB_BLOCK);
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(&data_[(address + i) * SW_RPMB_BLOCK], frames + i * SW_RPMB_FRAME + SW_RPMB_DATA, SW_RPMB_BLOCK);
  counter_ += 1;
  if (!persist()) {
    counter_ -= 1;
    std::memcpy(&data_[address * SW_RPMB_BLOCK], before.data(), before.size());
    last_result_ = with_expiry(SW_RPMB_WRITE_FAILURE);
    return;
  }
  last_result_ = with_expiry(SW_RPMB_OK);
}

void sw_rpmb_device::write_frames(const uint8_t *frames, uint32_t count) {
  pending_ = 0;
  if (!open_ || frames == nullptr || count == 0) return;
  uint16_t type = sw_rpmb_get16(frames, SW_RPMB_TYPE);
  switch (type) {
  case SW_RPMB_PROGRAM_KEY:
    if (count == 1) {
      program_key(frames);
    } else {
      last_op_ = SW_RPMB_PROGRAM_KEY;
      last_result_ = SW_RPMB_GENERAL_FAILURE;
    }
    return;
  case SW_RPMB_WRITE: write_data(frames, count); return;
  case SW_RPMB_READ_COUNTER:
  case SW_RPMB_READ:
  case SW_RPMB_RESULT_READ:
    if (count != 1) return;
    pending_ = type;
    std::memcpy(pending_frame_, frames, SW_RPMB_FRAME);
    return;
  default: return;
  }
}

bool sw_rpmb_device::read_frames(uint8_t *frames, uint32_t count) {
  if (!open_ || frames == nullptr || count == 0) return false;
  std::memset(frames, 0, static_cast<size_t>(count) * SW_RPMB_FRAME);
  uint16_t type = pending_;
  pending_ = 0;
  uint8_t *last = frames + (count - 1) * SW_RPMB_FRAME;
  if (type == 0) {  // a read without its request
    sw_rpmb_put16(last, SW_RPMB_RESULT, with_expiry(SW_RPMB_GENERAL_FAILURE));
    return true;
  }
  if (type != SW_RPMB_READ && count != 1) return false;
  switch (type) {
  case SW_RPMB_RESULT_READ: {
    if (last_op_ == 0) {
      sw_rpmb_put16(last, SW_RPMB_RESULT, with_expiry(SW_RPMB_GENERAL_FAILURE));
      return true;
    }
    sw_rpmb_put16(last, SW_RPMB_TYPE, sw_rpmb_response_of(last_op_));
    sw_rpmb_put16(last, SW_RPMB_RESULT, last_result_);
    if (last_op_ == SW_RPMB_WRITE && keyed_) {
      sw_rpmb_put32(last, SW_RPMB_COUNTER, counter_);
      sw_rpmb_put16(last, SW_RPMB_ADDRESS, last_address_);
      sw_rpmb_mac(key_, last, 1, last + SW_RPMB_KEY_MAC);
    }
    return true;
  }
  case SW_RPMB_READ_COUNTER: {
    sw_rpmb_put16(last, SW_RPMB_TYPE, sw_rpmb_response_of(type));
    std::memcpy(last + SW_RPMB_NONCE, pending_frame_ + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN);
    if (!keyed_) {
      sw_rpmb_put16(last, SW_RPMB_RESULT, SW_RPMB_NO_KEY);
      return true;
    }
    sw_rpmb_put32(last, SW_RPMB_COUNTER, counter_);
    sw_rpmb_put16(last, SW_RPMB_RESULT, with_expiry(SW_RPMB_OK));
    sw_rpmb_mac(key_, last, 1, last + SW_RPMB_KEY_MAC);
    return true;
  }
  case SW_RPMB_READ: {
    uint16_t address = sw_rpmb_get16(pending_frame_, SW_RPMB_ADDRESS);
    uint16_t result = !keyed_ ? static_cast<uint16_t>(SW_RPMB_NO_KEY)
                      : static_cast<uint32_t>(address) + count > blocks_ ? with_expiry(SW_RPMB_ADDRESS_FAILURE)
                                                                          : with_expiry(SW_RPMB_OK);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *f = frames + i * SW_RPMB_FRAME;
      sw_rpmb_put16(f, SW_RPMB_TYPE, sw_rpmb_response_of(type));
      std::memcpy(f + SW_RPMB_NONCE, pending_frame_ + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN);
      sw_rpmb_put16(f, SW_RPMB_ADDRESS, address);
      sw_rpmb_put16(f, SW_RPMB_COUNT, static_cast<uint16_t>(count));
      sw_rpmb_put16(f, SW_RPMB_RESULT, result);
      if (result == SW_RPMB_OK || result == (SW_RPMB_OK | SW_RPMB_COUNTER_EXPIRED))
        std::memcpy(f + SW_RPMB_DATA, &data_[(address + i) * SW_RPMB_BLOCK], SW_RPMB_BLOCK);
    }
    if (keyed_) sw_rpmb_mac(key_, frames, count, last + SW_RPMB_KEY_MAC);
    return true;
  }
  default: return false;
  }
}

// ---- the kernel's driver ----

namespace {

std::mutex g_m;
std::unique_ptr<sw_rpmb_device> g_chip;

constexpr uint32_t kBlocksPerSector = SW_RPMB_SECTOR / SW_RPMB_BLOCK;
constexpr uint32_t kReadBlocks = 64;
constexpr uint32_t kFail = static_cast<uint32_t>(-1);

struct frame_buf {
  std::vector<uint8_t> bytes;
  explicit frame_buf(uint32_t n) : bytes(static_cast<size_t>(n) * SW_RPMB_FRAME, 0) {}
  uint8_t *at(uint32_t i) { return bytes.data() + static_cast<size_t>(i) * SW_RPMB_FRAME; }
  ~frame_buf() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Keyed work on the chip: the key is derived for the exchange and wiped after it.
struct auth_key {
  uint8_t k[SW_RPMB_KEY];
  bool ok;
  auth_key() : ok(sw_rpmb_auth_key(k)) {}
  ~auth_key() { OPENSSL_cleanse(k, sizeof k); }
};

bool mac_ok(const uint8_t *key, uint8_t *frames, uint32_t count) {
  uint8_t mac[32];
  uint8_t *last = frames + (count - 1) * SW_RPMB_FRAME;
  return sw_rpmb_mac(key, frames, count, mac) && CRYPTO_memcmp(mac, last + SW_RPMB_KEY_MAC, 32) == 0;
}

// The chip's result with the expiry bit, or the driver's own verdict on an
// answer that does not prove itself.
uint16_t read_counter(sw_rpmb_device &chip, const uint8_t *key, uint32_t *counter) {
  frame_buf req(1), rsp(1);
  sw_rpmb_put16(req.at(0), SW_RPMB_TYPE, SW_RPMB_READ_COUNTER);
  if (RAND_bytes(req.at(0) + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN) != 1) return SW_RPMB_GENERAL_FAILURE;
  chip.write_frames(req.at(0), 1);
  if (!chip.read_frames(rsp.at(0), 1)) return SW_RPMB_GENERAL_FAILURE;
  uint16_t result = sw_rpmb_get16(rsp.at(0), SW_RPMB_RESULT);
  if ((result & 0x7f) != SW_RPMB_OK) return result;
  if (sw_rpmb_get16(rsp.at(0), SW_RPMB_TYPE) != sw_rpmb_response_of(SW_RPMB_READ_COUNTER) ||
      CRYPTO_memcmp(rsp.at(0) + SW_RPMB_NONCE, req.at(0) + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN) != 0 ||
      !mac_ok(key, rsp.at(0), 1))
    return SW_RPMB_AUTH_FAILURE;
  *counter = sw_rpmb_get32(rsp.at(0), SW_RPMB_COUNTER);
  return result;
}

uint16_t result_read(sw_rpmb_device &chip, uint8_t *rsp) {
  frame_buf req(1);
  sw_rpmb_put16(req.at(0), SW_RPMB_TYPE, SW_RPMB_RESULT_READ);
  chip.write_frames(req.at(0), 1);
  if (!chip.read_frames(rsp, 1)) return SW_RPMB_GENERAL_FAILURE;
  return sw_rpmb_get16(rsp, SW_RPMB_RESULT);
}

uint16_t program(sw_rpmb_device &chip, const uint8_t *key) {
  frame_buf req(1), rsp(1);
  sw_rpmb_put16(req.at(0), SW_RPMB_TYPE, SW_RPMB_PROGRAM_KEY);
  std::memcpy(req.at(0) + SW_RPMB_KEY_MAC, key, SW_RPMB_KEY);
  chip.write_frames(req.at(0), 1);
  return result_read(chip, rsp.at(0));
}

// One authenticated write of at most kMaxWriteBlocks blocks.
uint16_t write_blocks(sw_rpmb_device &chip, const uint8_t *key, uint16_t address, const uint8_t *data, uint32_t n) {
  uint32_t counter = 0;
  uint16_t r = read_counter(chip, key, &counter);
  if ((r & 0x7f) != SW_RPMB_OK) return r;  // a spent counter is the write's to refuse
  frame_buf req(n), rsp(1);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *f = req.at(i);
    if (data) std::memcpy(f + SW_RPMB_DATA, data + static_cast<size_t>(i) * SW_RPMB_BLOCK, SW_RPMB_BLOCK);
    sw_rpmb_put32(f, SW_RPMB_COUNTER, counter);
    sw_rpmb_put16(f, SW_RPMB_ADDRESS, address);
    sw_rpmb_put16(f, SW_RPMB_COUNT, static_cast<uint16_t>(n));
    sw_rpmb_put16(f, SW_RPMB_TYPE, SW_RPMB_WRITE);
  }
  if (!sw_rpmb_mac(key, req.at(0), n, req.at(n - 1) + SW_RPMB_KEY_MAC)) return SW_RPMB_GENERAL_FAILURE;
  chip.write_frames(req.at(0), n);
  r = result_read(chip, rsp.at(0));
  if ((r & 0x7f) != SW_RPMB_OK) return r;
  if (sw_rpmb_get16(rsp.at(0), SW_RPMB_TYPE) != sw_rpmb_response_of(SW_RPMB_WRITE) || !mac_ok(key, rsp.at(0), 1) ||
      sw_rpmb_get32(rsp.at(0), SW_RPMB_COUNTER) != counter + 1 || sw_rpmb_get16(rsp.at(0), SW_RPMB_ADDRESS) != address)
    return SW_RPMB_AUTH_FAILURE;
  return r;
}

uint16_t read_blocks(sw_rpmb_device &chip, const uint8_t *key, uint16_t address, uint8_t *out, uint32_t n) {
  frame_buf req(1), rsp(n);
  sw_rpmb_put16(req.at(0), SW_RPMB_TYPE, SW_RPMB_READ);
  sw_rpmb_put16(req.at(0), SW_RPMB_ADDRESS, address);
  if (RAND_bytes(req.at(0) + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN) != 1) return SW_RPMB_GENERAL_FAILURE;
  chip.write_frames(req.at(0), 1);
  if (!chip.read_frames(rsp.at(0), n)) return SW_RPMB_GENERAL_FAILURE;
  uint16_t r = sw_rpmb_get16(rsp.at(n - 1), SW_RPMB_RESULT);
  if ((r & 0x7f) != SW_RPMB_OK) return r;
  if (!mac_ok(key, rsp.at(0), n)) return SW_RPMB_AUTH_FAILURE;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *f = rsp.at(i);
    if (sw_rpmb_get16(f, SW_RPMB_TYPE) != sw_rpmb_response_of(SW_RPMB_READ) ||
        sw_rpmb_get16(f, SW_RPMB_ADDRESS) != address ||
        CRYPTO_memcmp(f + SW_RPMB_NONCE, req.at(0) + SW_RPMB_NONCE, SW_RPMB_NONCE_LEN) != 0)
      return SW_RPMB_AUTH_FAILURE;
  }
  for (uint32_t i = 0; i < n; ++i)
    std::memcpy(out + static_cast<size_t>(i) * SW_RPMB_BLOCK, rsp.at(i) + SW_RPMB_DATA, SW_RPMB_BLOCK);
  return r;
}

// A sector range of device 11, checked before anything reaches the chip:
// 0, -1 for a bad argument, or the address failure the chip would give.
uint32_t range_check(const sw_rpmb_device &chip, const uint8_t *block, uint32_t first, uint32_t count,
                     const void *buf) {
  if (block == nullptr || buf == nullptr || count == 0) return kFail;
  uint32_t id;
  std::memcpy(&id, block, 4);
  if (id != SW_RPMB_DEVICE_ID) return kFail;
  uint32_t sectors = chip.blocks() / kBlocksPerSector;
  return first < sectors && count <= sectors - first ? 0 : SW_RPMB_ADDRESS_FAILURE;
}

// The chip's result as the system call answers it: 0 for success (expired
// or not), else the code.
uint32_t sys_result(uint16_t r) { return (r & 0x7f) == SW_RPMB_OK ? 0 : r; }

}  // namespace

bool sw_rpmb_auth_key(uint8_t key[SW_RPMB_KEY]) {
  static const uint8_t label[] = "rpmb authentication key";
  return sw_kdf(nullptr, 0, label, sizeof label - 1, nullptr, 0, key, SW_RPMB_KEY);
}

bool sw_rpmb_open(const std::string &state_dir, std::string *error) {
  std::lock_guard<std::mutex> lk(g_m);
  auto chip = std::make_unique<sw_rpmb_device>();
  if (!chip->open(state_dir + "/rpmb.bin", SW_RPMB_DEVICE_BLOCKS, error)) return false;
  auth_key key;
  uint32_t counter = 0;
  uint16_t r = key.ok ? read_counter(*chip, key.k, &counter) : static_cast<uint16_t>(SW_RPMB_GENERAL_FAILURE);
  // A new chip: the kernel programs its key, once for the device's life.
  if (key.ok && r == SW_RPMB_NO_KEY) r = program(*chip, key.k);
  if ((r & 0x7f) != SW_RPMB_OK) {
    *error = "the RPMB does not answer to this device's key (result " + std::to_string(r) + ")";
    return false;
  }
  g_chip = std::move(chip);
  return true;
}

void sw_rpmb_close() {
  std::lock_guard<std::mutex> lk(g_m);
  g_chip.reset();
}

sw_rpmb_device *sw_rpmb_chip() { return g_chip.get(); }

uint32_t sw_rpmb_sys_info(const uint8_t *block, uint32_t *sector_size, uint32_t *sectors) {
  std::lock_guard<std::mutex> lk(g_m);
  if (!g_chip || block == nullptr || sector_size == nullptr || sectors == nullptr) return kFail;
  uint32_t id;
  std::memcpy(&id, block, 4);
  if (id != SW_RPMB_DEVICE_ID) return kFail;
  *sector_size = SW_RPMB_SECTOR;
  *sectors = g_chip->blocks() / kBlocksPerSector;
  return 0;
}

uint32_t sw_rpmb_sys_read(uint32_t first, uint32_t count, uint8_t *out, const uint8_t *block) {
  std::lock_guard<std::mutex> lk(g_m);
  if (!g_chip) return kFail;
  if (uint32_t bad = range_check(*g_chip, block, first, count, out)) return bad;
  auth_key key;
  if (!key.ok) return kFail;
  uint32_t address = first * kBlocksPerSector, left = count * kBlocksPerSector;
  while (left > 0) {
    uint32_t n = left < kReadBlocks ? left : kReadBlocks;
    uint16_t r = read_blocks(*g_chip, key.k, static_cast<uint16_t>(address), out, n);
    if (sys_result(r) != 0) return r;
    out += static_cast<size_t>(n) * SW_RPMB_BLOCK;
    address += n;
    left -= n;
  }
  return 0;
}

uint32_t sw_rpmb_sys_write(uint32_t first, uint32_t count, const uint8_t *data, const uint8_t *block) {
  std::lock_guard<std::mutex> lk(g_m);
  if (!g_chip) return kFail;
  if (uint32_t bad = range_check(*g_chip, block, first, count, data)) return bad;
  auth_key key;
  if (!key.ok) return kFail;
  uint32_t address = first * kBlocksPerSector, left = count * kBlocksPerSector;
  while (left > 0) {
    uint32_t n = left < sw_rpmb_device::kMaxWriteBlocks ? left : sw_rpmb_device::kMaxWriteBlocks;
    uint16_t r = write_blocks(*g_chip, key.k, static_cast<uint16_t>(address), data, n);
    if (sys_result(r) != 0) return r;
    data += static_cast<size_t>(n) * SW_RPMB_BLOCK;
    address += n;
    left -= n;
  }
  return 0;
}

uint32_t sw_rpmb_sys_enabled(uint32_t *enabled) {
  std::lock_guard<std::mutex> lk(g_m);
  if (enabled == nullptr) return kFail;
  *enabled = 0;
  if (!g_chip) return 0;
  auth_key key;
  uint32_t counter = 0;
  if (key.ok && (read_counter(*g_chip, key.k, &counter) & 0x7f) == SW_RPMB_OK) *enabled = 1;
  return 0;
}
