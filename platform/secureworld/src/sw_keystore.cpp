// The device key: 32 random bytes drawn at the first start, kept in the state
// only sealed (AES-256-GCM under the fuse bank's key), held in locked memory
// while the peer runs and wiped at exit. Nothing ever prints or returns it.
#include "sw_keystore.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr char kMagic[8] = {'H', 'X', 'S', 'W', 'K', 'E', 'Y', '1'};
constexpr uint32_t kKey = 32, kNonce = 12, kTag = 16;
constexpr uint32_t kSealed = sizeof kMagic + kNonce + kKey + kTag + sizeof(sw_identity);

struct secrets {
  uint8_t device_key[kKey];
};
secrets *g_secrets = nullptr;
sw_identity g_identity{};

enum class read_status { ok, missing, refused };

// The peer's own files only: no link followed, a regular file of the peer's
// user that no one else may read or write. Anything else was planted.
read_status read_file(const std::string &path, std::vector<uint8_t> *out, std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return read_status::missing;
    *why = path + ": " + std::strerror(errno == ELOOP ? EPERM : errno) +
           (errno == ELOOP ? " (a symbolic link)" : "");
    return read_status::refused;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    *why = path + " is not a private file of this user";
    return read_status::refused;
  }
  out->clear();
  uint8_t buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + n);
  ::close(fd);
  if (n != 0) {
    *why = "cannot read " + path;
    return read_status::refused;
  }
  return read_status::ok;
}

// Written to a temporary name and renamed, so a crash never leaves half a
// file. The temporary is made new (exclusive, no link followed): a name
// planted there beforehand is removed, never written through.
bool write_file(const std::string &path, const uint8_t *data, size_t len) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len) && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool gcm(bool enc, const uint8_t key[kKey], const uint8_t nonce[kNonce], const uint8_t *aad, size_t aad_len,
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

bool fuse_key(const std::string &fuse_file, uint8_t key[kKey], std::string *error) {
  std::vector<uint8_t> f;
  read_status rs = read_file(fuse_file, &f, error);
  if (rs == read_status::refused) return false;
  if (rs == read_status::ok) {
    if (f.size() != kKey) {
      *error = "fuse bank " + fuse_file + " is not " + std::to_string(kKey) + " bytes";
      return false;
    }
  } else {
    f.resize(kKey);
    if (RAND_bytes(f.data(), kKey) != 1 || !write_file(fuse_file, f.data(), kKey)) {
      *error = "cannot create fuse bank " + fuse_file;
      return false;
    }
  }
  std::memcpy(key, f.data(), kKey);
  OPENSSL_cleanse(f.data(), f.size());
  return true;
}

bool hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *const *parts, const size_t *lens, int n,
                 uint8_t out[32]) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const uint8_t empty = 0;
  bool ok = c && EVP_MAC_init(c, key_len ? key : &empty, key_len, params) == 1;
  for (int i = 0; ok && i < n; ++i) ok = EVP_MAC_update(c, parts[i], lens[i]) == 1;
  size_t len = 0;
  if (ok) ok = EVP_MAC_final(c, out, &len, 32) == 1 && len == 32;
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace

bool sw_keystore_open(const std::string &state_dir, const std::string &fuse_file, std::string *error) {
  uint8_t kek[kKey];
  if (!fuse_key(fuse_file, kek, error)) return false;
  void *mem = mmap(nullptr, sizeof(secrets), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    *error = "no memory for the key store";
    return false;
  }
  mlock(mem, sizeof(secrets));  // best effort: keeps the key out of swap where allowed
  madvise(mem, sizeof(secrets), MADV_DONTDUMP);
  g_secrets = static_cast<secrets *>(mem);

  std::string path = state_dir + "/devkey.sealed";
  std::vector<uint8_t> sealed;
  bool ok = true;
  // Only a key that is not there is made anew: one that cannot be read is
  // kept for its owner to look at, never replaced.
  read_status rs = read_file(path, &sealed, error);
  if (rs == read_status::refused) {
    ok = false;
  } else if (rs == read_status::ok) {
    const uint8_t *nonce = sealed.data() + sizeof kMagic;
    const uint8_t *ct = nonce + kNonce;
    const uint8_t *tag_in = ct + kKey;
    const uint8_t *ident = tag_in + kTag;
    uint8_t tag[kTag];
    if (sealed.size() != kSealed || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
      *error = "sealed device key " + path + " is malformed";
      ok = false;
    } else {
      std::memcpy(tag, tag_in, kTag);
      // The identity travels beside the key, covered by the tag.
      ok = gcm(false, kek, nonce, ident, sizeof(sw_identity), ct, kKey, g_secrets->device_key, tag);
      if (!ok) *error = "sealed device key " + path + " does not open with this fuse bank";
      if (ok) std::memcpy(&g_identity, ident, sizeof g_identity);
    }
  } else {
    std::vector<uint8_t> out(kSealed);
    uint8_t *nonce = out.data() + sizeof kMagic;
    uint8_t *ct = nonce + kNonce;
    uint8_t *tag = ct + kKey;
    uint8_t *ident = tag + kTag;
    g_identity.jtag_id = 0x0017E0E1u;  // the VCX7705's part number in its JTAG id
    ok = RAND_bytes(g_secrets->device_key, kKey) == 1 && RAND_bytes(nonce, kNonce) == 1 &&
         RAND_bytes(g_identity.serial, sizeof g_identity.serial) == 1 &&
         RAND_bytes(g_identity.uuid, sizeof g_identity.uuid) == 1;
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::memcpy(ident, &g_identity, sizeof g_identity);
    ok = ok && gcm(true, kek, nonce, ident, sizeof g_identity, g_secrets->device_key, kKey, ct, tag) &&
         write_file(path, out.data(), out.size());
    if (!ok) *error = "cannot create sealed device key " + path;
  }
  OPENSSL_cleanse(kek, sizeof kek);
  if (!ok) sw_keystore_close();
  return ok;
}

void sw_keystore_close() {
  if (!g_secrets) return;
  OPENSSL_cleanse(g_secrets, sizeof *g_secrets);
  munmap(g_secrets, sizeof *g_secrets);
  g_secrets = nullptr;
}

const sw_identity &sw_keystore_identity() { return g_identity; }

sw_state_status sw_state_read(const std::string &path, std::vector<uint8_t> *out, std::string *why) {
  switch (read_file(path, out, why)) {
  case read_status::ok: return sw_state_status::ok;
  case read_status::missing: return sw_state_status::missing;
  default: return sw_state_status::refused;
  }
}

bool sw_state_write(const std::string &path, const uint8_t *data, size_t len) { return write_file(path, data, len); }

bool sw_kdf(const uint8_t *key, uint32_t key_len, const uint8_t *label, uint32_t label_len, const uint8_t *ctx,
            uint32_t ctx_len, uint8_t *out, uint32_t out_len) {
  if (out_len == 0 || out_len > 255u * 32u || out == nullptr) return false;
  if (key == nullptr || key_len == 0) {
    if (!g_secrets) return false;
    key = g_secrets->device_key;
    key_len = kKey;
  }
  static const uint8_t zero = 0;
  uint8_t bits[4] = {static_cast<uint8_t>((out_len * 8) >> 24), static_cast<uint8_t>((out_len * 8) >> 16),
                     static_cast<uint8_t>((out_len * 8) >> 8), static_cast<uint8_t>(out_len * 8)};
  uint8_t block[32];
  bool ok = true;
  for (uint32_t i = 1, done = 0; ok && done < out_len; ++i) {
    uint8_t counter[4] = {0, 0, 0, static_cast<uint8_t>(i)};
    const uint8_t *parts[] = {counter, label ? label : &zero, &zero, ctx ? ctx : &zero, bits};
    const size_t lens[] = {4, label ? label_len : 0u, 1, ctx ? ctx_len : 0u, 4};
    ok = hmac_sha256(key, key_len, parts, lens, 5, block);
    uint32_t n = out_len - done < 32 ? out_len - done : 32;
    std::memcpy(out + done, block, n);
    done += n;
  }
  OPENSSL_cleanse(block, sizeof block);
  if (!ok) OPENSSL_cleanse(out, out_len);
  return ok;
}

bool sw_device_cmac(uint32_t key_bits, const uint8_t *a, uint32_t a_len, const uint8_t *b, uint32_t b_len,
                    uint8_t mac[16]) {
  static const uint8_t label[] = "device cmac key";
  uint8_t ctx[4] = {0, 0, static_cast<uint8_t>(key_bits >> 8), static_cast<uint8_t>(key_bits)};
  uint8_t key[32];
  uint32_t key_len = key_bits / 8;
  if (!sw_kdf(nullptr, 0, label, sizeof label - 1, ctx, sizeof ctx, key, key_len)) return false;
  EVP_MAC *m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *c = m ? EVP_MAC_CTX_new(m) : nullptr;
  char cipher[16];
  std::strcpy(cipher, key_bits == 128 ? "AES-128-CBC" : "AES-256-CBC");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  size_t len = 0;
  bool ok = c && EVP_MAC_init(c, key, key_len, params) == 1 && (a_len == 0 || EVP_MAC_update(c, a, a_len) == 1) &&
            (b_len == 0 || EVP_MAC_update(c, b, b_len) == 1) && EVP_MAC_final(c, mac, &len, 16) == 1 && len == 16;
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}
