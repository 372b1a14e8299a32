// The fake normal world, crypto engine and kernel calls of the store tests.
#include "store_fake_world.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "gp_version_rpmb.h"
#include "koru_services.h"

// Builds a simulated surrounding for the store inside one process: constructing fake_world
// registers the service objects and the svc closure with the fake_kernel and fills gp_version_rpmb
// with the partition functions. A storage request comes in through listener_invoke, which checks
// its buffers and passes the bytes to fake_gp_listener::answer; that records the request and works
// on an in-memory map of files. Key derivation, random and RPMB calls find their state through
// g_world, so a world must be alive when they run, and the one constructed last is the one they
// use. Cipher and HMAC state is kept in globals beside it.
fake_world *g_world = nullptr;

namespace {

uint32_t u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put(std::vector<uint8_t> &b, uint32_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Stops at 256 bytes, the width of a path field, so a path that fills its field needs no
// terminating zero.
std::string path_at(const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 256)); }

int32_t listener_invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *l = reinterpret_cast<fake_gp_listener *>(static_cast<uintptr_t>(ctx));
  // Answered before the counts and buffers are looked at, since such a call need not carry the
  // arguments of ops 0 and 1.
  if (op >= 0xfffe) return 0;
  if (op == 1) {
    if (counts != ObjectCounts_pack(1, 1, 0, 0) || args[0].b.size != 4 || args[1].b.size < 4) return 2;
    if (u32(static_cast<uint8_t *>(args[0].b.ptr)) != 0x7000) return 10;
    l->size_queries++;
    std::memcpy(args[1].b.ptr, &l->size, 4);
    args[1].b.size = 4;
    return 0;
  }
  if (op != 0 || counts != ObjectCounts_pack(2, 1, 0, 0) || args[0].b.size != 4) return 2;
  // Listener 11 is answered here and never reaches answer(), so clock reads are not recorded and
  // neither forced_error nor cut_after affects them.
  if (u32(static_cast<uint8_t *>(args[0].b.ptr)) == 11 && args[2].b.size >= 16) {
    // The normal world's UTC clock.
    uint32_t rsp[4] = {0, l->utc_seconds, 0, 0};
    std::memcpy(args[2].b.ptr, rsp, sizeof rsp);
    return 0;
  }
  if (u32(static_cast<uint8_t *>(args[0].b.ptr)) != 0x7000) return 10;
  if (args[1].b.size > l->size) return 2;
  // Refuses before answer() runs: the request is not recorded and no file changes, so a caller can
  // repeat it without doing it twice.
  if (l->size_out_times > 0) {
    l->size_out_times--;
    return Object_ERROR_SIZE_OUT;
  }
  std::vector<uint8_t> rsp = l->answer(static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size);
  // The answer is cut to the caller's buffer, and the size handed back says how much was really
  // copied.
  uint32_t n = rsp.size() < args[2].b.size ? static_cast<uint32_t>(rsp.size()) : args[2].b.size;
  std::memcpy(args[2].b.ptr, rsp.data(), n);
  args[2].b.size = n;
  return 0;
}

// The cipher engine's AES-256 context (one at a time is enough here).
struct cipher_fake {
  uint8_t key[32] = {}, iv[16] = {};
  uint32_t mode = 0;
} g_cipher;

int32_t cipher_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op >= 0xfffe) return 0;
  switch (op) {
  case 0: {
    uint32_t pv[2];
    std::memcpy(pv, args[0].b.ptr, 8);
    if (pv[0] != 2) return 2;
    g_cipher.mode = pv[1];
    return 0;
  }
  case 2: {
    uint32_t p = u32(static_cast<uint8_t *>(args[0].b.ptr));
    // Parameter 0 is the key and 1 the IV, each taken at its exact length only, so a short key
    // cannot leave old bytes behind it.
    if (p == 0 && args[1].b.size == 32) std::memcpy(g_cipher.key, args[1].b.ptr, 32);
    else if (p == 1 && args[1].b.size == 16) std::memcpy(g_cipher.iv, args[1].b.ptr, 16);
    else return 2;
    return 0;
  }
  // Op 4 encrypts and op 5 decrypts. Each call starts a new context from the stored IV, so no
  // counter position carries over: data split over two calls gets the same keystream twice unless
  // the IV is set in between.
  case 4:
  case 5: {
    if (counts != ObjectCounts_pack(1, 1, 0, 0) || g_cipher.mode != 2 || args[1].b.size < args[0].b.size) return 2;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_256_ctr(), nullptr, g_cipher.key, g_cipher.iv, op == 4) == 1 &&
              EVP_CipherUpdate(c, static_cast<uint8_t *>(args[1].b.ptr), &out, static_cast<uint8_t *>(args[0].b.ptr),
                               static_cast<int>(args[0].b.size)) == 1;
    EVP_CIPHER_CTX_free(c);
    args[1].b.size = static_cast<uint32_t>(out);
    return ok ? 0 : 1;
  }
  default: return 2;
  }
}

struct hmac_fake {
  std::vector<uint8_t> key, data;
} g_hmac;

int32_t hmac_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
  if (op >= 0xfffe) return 0;
  // Op 2 carries the key in its second argument; the data of op 0 and the output of op 1 are in
  // the first.
  auto *p = static_cast<uint8_t *>(args[op == 2 ? 1 : 0].b.ptr);
  uint32_t n = args[op == 2 ? 1 : 0].b.size;
  switch (op) {
  case 2:
    g_hmac.key.assign(p, p + n);
    g_hmac.data.clear();
    return 0;
  case 0: g_hmac.data.insert(g_hmac.data.end(), p, p + n); return 0;
  case 1: {
    unsigned len = 0;
    uint8_t mac[32];
    HMAC(EVP_sha256(), g_hmac.key.data(), static_cast<int>(g_hmac.key.size()), g_hmac.data.data(), g_hmac.data.size(),
         mac, &len);
    std::memcpy(p, mac, n < 32 ? n : 32);
    // The key stays, so the next message can start with op 0 at once.
    g_hmac.data.clear();
    return 0;
  }
  default: return 2;
  }
}

// The kernel's key derivation: HMAC of label and context under a device key.
int32_t crypto_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op >= 0xfffe) return 0;
  if (op != 1 || counts != ObjectCounts_pack(3, 1, 0, 0) || args[0].b.size != 0) return 2;
  std::vector<uint8_t> in(static_cast<uint8_t *>(args[1].b.ptr), static_cast<uint8_t *>(args[1].b.ptr) + args[1].b.size);
  // The separator keeps the split between label and context in the result: "ab" with "c" gives
  // ab|c, "a" with "bc" gives a|bc.
  in.push_back('|');
  in.insert(in.end(), static_cast<uint8_t *>(args[2].b.ptr), static_cast<uint8_t *>(args[2].b.ptr) + args[2].b.size);
  unsigned len = 0;
  uint8_t mac[32];
  HMAC(EVP_sha256(), g_world->device_secret.data(), 32, in.data(), in.size(), mac, &len);
  std::memcpy(args[3].b.ptr, mac, args[3].b.size < 32 ? args[3].b.size : 32);
  return 0;
}

int32_t random_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
  if (op >= 0xfffe) return 0;
  auto *p = static_cast<uint8_t *>(args[0].b.ptr);
  for (uint32_t i = 0; i < args[0].b.size; ++i) {
    // A fixed sequence, so runs repeat exactly: from the initial 1 the counter becomes 1103527590,
    // and the first byte is 0xC6. The counter lives in the world, so a second request continues
    // the sequence.
    g_world->random_counter = g_world->random_counter * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(g_world->random_counter >> 16);
  }
  return 0;
}

int32_t rpmb_init_fake(uint32_t id, const void *, void *handle) {
  g_world->rpmb.inits++;
  if (!g_world->rpmb.present || id != 3) return -1;
  uint32_t h[2] = {2, 0};
  std::memcpy(handle, h, 8);
  return 0;
}
int32_t rpmb_open_fake(const void *, uint32_t, void *handle) {
  if (!g_world->rpmb.partition_exists) return -4;
  uint32_t h[2] = {1, 0};
  std::memcpy(handle, h, 8);
  return 0;
}
// Counts refused attempts too. A successful add also wipes the stored sector, so a new partition
// reads as zeros.
int32_t rpmb_add_fake(const void *, uint32_t, uint32_t sectors) {
  g_world->rpmb.adds++;
  if (sectors != 4) return -2;
  g_world->rpmb.partition_exists = true;
  std::fill(g_world->rpmb.sector.begin(), g_world->rpmb.sector.end(), 0);
  return 0;
}
// Of the partition's four sectors only the first is backed; any other range is refused.
int32_t rpmb_read_fake(const void *, uint32_t first, uint32_t count, void *out) {
  if (first != 0 || count != 1) return -2;
  std::memcpy(out, g_world->rpmb.sector.data(), 512);
  return 0;
}
int32_t rpmb_write_fake(const void *, uint32_t first, uint32_t count, const void *data) {
  if (first != 0 || count != 1) return -2;
  g_world->rpmb.writes++;
  std::memcpy(g_world->rpmb.sector.data(), data, 512);
  return 0;
}

}  // namespace

// A request holds the command at 0, a path at 4 and, from 260, the offset, count and backup words,
// with write data at 272. The answer has its status at 4 and a byte count at 8, with read data
// from 12.
std::vector<uint8_t> fake_gp_listener::answer(const uint8_t *req, uint32_t n) {
  raw.emplace_back(req, req + n);
  uint32_t cmd = u32(req);
  request r{cmd, cmd == 12 ? "" : path_at(req + 4), 0, 0, 0, n};
  if (cmd == 0 || cmd == 1) {
    r.offset = u32(req + 260);
    r.count = u32(req + 264);
  }
  if (cmd == 1) r.backup = u32(req + 268);
  requests.push_back(r);
  std::vector<uint8_t> rsp(cmd == 0 ? size : cmd == 1 ? 12 : 8, 0);
  // The request is already in the list here, so cut_after = 3 lets three through and fails the
  // fourth. A forced error takes precedence over the cut.
  if (forced_error || (cut_after != 0 && requests.size() > cut_after)) {
    put(rsp, 4, static_cast<uint32_t>(forced_error ? forced_error : -1));
    return rsp;
  }
  switch (cmd) {
  case 0: {
    auto it = files.find(r.path);
    if (it == files.end()) {
      put(rsp, 4, 2);
      return rsp;
    }
    // A read is capped by per_transfer, and that plus the 12-byte head must fit in size: 8192 + 12
    // = 8204 of 12288. For a 10000-byte file, offset 8192 yields 1808 bytes; an offset at or past
    // the end yields 0 bytes with status 0, not an error.
    uint32_t want = r.count < per_transfer ? r.count : per_transfer, got = 0;
    if (r.offset < it->second.size()) {
      got = static_cast<uint32_t>(it->second.size()) - r.offset;
      if (got > want) got = want;
      std::memcpy(rsp.data() + 12, it->second.data() + r.offset, got);
    }
    put(rsp, 8, got);
    return rsp;
  }
  case 1: {
    std::vector<uint8_t> &f = files[r.path];
    // Copies the file as it stands before this write. A new or empty file makes no backup, so an
    // earlier .bak stays.
    if (r.backup && !f.empty()) files[r.path + ".bak"] = f;
    std::vector<uint8_t> &g = files[r.path];
    uint32_t take = r.count < per_transfer ? r.count : per_transfer;
    // Writes only ever grow a file: a gap before the offset is filled with zeros, and a shorter
    // rewrite keeps the old tail.
    if (g.size() < r.offset + take) g.resize(r.offset + take, 0);
    std::memcpy(g.data() + r.offset, req + 272, take);
    put(rsp, 8, take);
    return rsp;
  }
  case 2:
    put(rsp, 4, files.erase(r.path) ? 0 : 2);
    return rsp;
  case 3: {
    // The new path starts at 260, where reads and writes have their offset.
    std::string to = path_at(req + 260);
    auto it = files.find(r.path);
    if (it == files.end()) {
      put(rsp, 4, 2);
      return rsp;
    }
    files[to] = it->second;
    files.erase(r.path);
    return rsp;
  }
  default: put(rsp, 4, static_cast<uint32_t>(-1)); return rsp;
  }
}

// The context word has 32 bits, so the listener must lie at an address that fits in them and stay
// there while the object is in use.
Object fake_gp_listener::obj() { return Object{listener_invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }

fake_world::fake_world(fake_kernel &k) : fk(k) {
  g_world = this;
  for (uint32_t i = 0; i < 32; ++i) app_id[i] = static_cast<uint8_t>(i);
  fk.services[KORU_SVC_LISTENER] = listener.obj();
  fk.services[KORU_SVC_CIPHER_BASE + 1] = Object{cipher_invoke, 0};
  fk.services[KORU_SVC_HMAC_SHA256] = Object{hmac_invoke, 0};
  fk.services[KORU_SVC_CRYPTO] = Object{crypto_invoke, 0};
  fk.services[KORU_SVC_RANDOM] = Object{random_invoke, 0};
  // Arguments that are pointers also come as 32-bit words. Failure is 0xFFFFFFFF, not a 64-bit -1,
  // because the value is widened from uint32_t.
  fk.svc = [this](int32_t n, const uint32_t *a) -> uint64_t {
    auto ptr = [](uint32_t w) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(w)); };
    switch (n) {
    case -97:
      if (a[1] != 32) return static_cast<uint32_t>(-1);
      std::memcpy(ptr(a[0]), app_id, 32);
      return 0;
    case -9:
      if (a[0] != 23 || a[2] != 1) return static_cast<uint32_t>(-1);
      *ptr(a[1]) = fuse_alt;
      return 0;
    case -75: std::memcpy(ptr(a[0]), &secure_state, 4); return 0;
    case -95: {
      // Counted before the checks, so refused reads show up as well.
      cfg_reads++;
      const char *name = reinterpret_cast<const char *>(ptr(a[0]));
      // The length in a[1] includes the terminating zero, 29 for this name; checking that last
      // byte first keeps strcmp inside the buffer.
      if (!has_rpmb_property || a[1] == 0 || name[a[1] - 1] != 0 ||
          std::strcmp(name, "tessera_gppo_rpmb_enablement") != 0 || a[4] < 12)
        return static_cast<uint32_t>(-1);
      uint32_t rec[3] = {1, 4, rpmb_property};
      std::memcpy(ptr(a[3]), rec, 12);
      return 0;
    }
    default: return static_cast<uint32_t>(-1);
    }
  };
  gp_version_rpmb = gp_version_rpmb_ops{rpmb_init_fake, rpmb_open_fake, rpmb_add_fake, rpmb_read_fake, rpmb_write_fake};
}

fake_world::~fake_world() {
  // The closure captures this world, so it must not outlive it in the kernel, which the world only
  // refers to.
  fk.svc = nullptr;
  g_world = nullptr;
}

// Puts file contents first, then raw requests, so a test can search for bytes that should not have
// left in the clear. Data of a deleted or overwritten file is still found through the request that
// wrote it.
std::vector<uint8_t> fake_world::everything_sent() const {
  std::vector<uint8_t> all;
  for (auto &[name, bytes] : listener.files) all.insert(all.end(), bytes.begin(), bytes.end());
  for (auto &r : listener.raw) all.insert(all.end(), r.begin(), r.end());
  return all;
}
