// hx_fotapkg: makes an update package (package header, partition headers,
// agent data) from old and new partition images.
//
//   hx_fotapkg -o PKG -k KEY [-b BLOCK] [--from NAME] [--to NAME] PART...
//   KEY: the PEM private key (EC P-256) that signs the package; the firmware
//        refuses a package its key does not verify. --unsigned leaves the
//        signature out (for tests of the refusal).
//   PART: raw:ID:NEW        the new content, copied
//         lzo:ID:NEW        the new content in LZO1X chunks of one block
//         delta:ID:OLD:NEW  a delta of OLD to NEW for the delta engine
//         erase-cnv:FIRST   erase the NV backup image's CNV slots from FIRST
//   A part followed by ",reboot" restarts the module after its phase.
#include <lzo/lzo1x.h>
#include <mbedtls/sha256.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void add32(bytes &b, uint32_t v) {
  uint8_t t[4];
  put32(t, v);
  b.insert(b.end(), t, t + 4);
}

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "hx_fotapkg: %s\n", why.c_str());
  exit(1);
}

bytes slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void sha(const bytes &b, uint8_t out[32]) { mbedtls_sha256_ret(b.data(), b.size(), out, 0); }

bytes lzo_chunks(const bytes &img, uint32_t block) {
  if (lzo_init() != LZO_E_OK) die("lzo_init");
  bytes out(16, 0);
  memcpy(out.data(), "CompressorX", 12);
  std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  for (size_t at = 0; at < img.size(); at += block) {
    bytes in(block, 0xFF);
    memcpy(in.data(), img.data() + at, std::min<size_t>(block, img.size() - at));
    bytes c(block + block / 16 + 64 + 3);
    lzo_uint clen = 0;
    if (lzo1x_1_compress(in.data(), block, c.data(), &clen, wrk.data()) != LZO_E_OK) die("lzo compress");
    add32(out, block);
    add32(out, (uint32_t)clen);
    out.insert(out.end(), c.begin(), c.begin() + clen);
  }
  add32(out, 0);
  add32(out, 0);
  return out;
}

// The ops of each new block: copies from the old image at or after the
// block's own start (still old when the engine builds it), else literals.
bytes delta_ops(const bytes &old, const bytes &neu, uint32_t block) {
  constexpr size_t kWin = 32;
  std::unordered_map<uint64_t, std::vector<uint32_t>> index;
  auto key = [](const uint8_t *p) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < kWin; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  };
  for (size_t o = 0; o + kWin <= old.size(); o += 8) index[key(old.data() + o)].push_back((uint32_t)o);
  bytes out;
  for (size_t start = 0; start < neu.size(); start += block) {
    size_t end = std::min<size_t>(start + block, neu.size());
    bytes ops;
    uint32_t count = 0;
    bytes lit;
    auto flush = [&] {
      if (lit.empty()) return;
      ops.push_back(1);
      add32(ops, (uint32_t)lit.size());
      ops.insert(ops.end(), lit.begin(), lit.end());
      lit.clear();
      count++;
    };
    size_t p = start;
    while (p < end) {
      size_t best = 0, best_src = 0;
      if (p + kWin <= end) {
        auto it = index.find(key(neu.data() + p));
        if (it != index.end())
          for (uint32_t src : it->second) {
            if (src < start) continue;
            size_t n = 0;
            while (p + n < end && src + n < old.size() && neu[p + n] == old[src + n]) n++;
            if (n > best) {
              best = n;
              best_src = src;
            }
          }
      }
      if (best >= kWin) {
        flush();
        ops.push_back(0);
        add32(ops, (uint32_t)best);
        add32(ops, (uint32_t)best_src);
        count++;
        p += best;
      } else {
        lit.push_back(neu[p++]);
      }
    }
    flush();
    add32(out, count);
    out.insert(out.end(), ops.begin(), ops.end());
  }
  return out;
}

bytes delta_data(const bytes &old, const bytes &neu, uint32_t block) {
  bytes ops = delta_ops(old, neu, block);
  uLongf zlen = compressBound(ops.size());
  bytes z(zlen);
  if (compress2(z.data(), &zlen, ops.data(), ops.size(), 9) != Z_OK) die("zlib compress");
  z.resize(zlen);
  bytes out;
  add32(out, 2 * block + 4096 + 65536);  // the engine's working memory
  add32(out, block);
  add32(out, 3);  // backup sectors: two progress records and the staged block
  const char magic[4] = {'H', 'X', 'D', '1'};
  out.insert(out.end(), magic, magic + 4);
  add32(out, block);
  add32(out, (uint32_t)old.size());
  add32(out, (uint32_t)neu.size());
  uint8_t d[32];
  sha(old, d);
  out.insert(out.end(), d, d + 32);
  sha(neu, d);
  out.insert(out.end(), d, d + 32);
  add32(out, (uint32_t)z.size());
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

// An ECDSA signature (DER) of a SHA-256 digest with the PEM key at path.
bytes sign_digest(const std::string &path, const uint8_t digest[32]) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) die("cannot read " + path);
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key) die("no private key in " + path);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256) die("not a P-256 key: " + path);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  bytes sig;
  if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_sign(ctx, nullptr, &len, digest, 32) > 0) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest, 32) <= 0) sig.clear();
    else sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (sig.empty() || sig.size() > 72) die("signing failed");
  return sig;
}

struct part {
  uint16_t id = 0, type = 0, check_src = 0, check_dst = 0, reboot = 0, erase = 1, first_cnv = 0;
  bytes old, neu, data;
};

std::vector<std::string> split(const std::string &s, char c) {
  std::vector<std::string> v;
  size_t a = 0;
  for (size_t b; (b = s.find(c, a)) != std::string::npos; a = b + 1) v.push_back(s.substr(a, b - a));
  v.push_back(s.substr(a));
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  std::string out, key, from = "OLD", to = "NEW";
  bool unsigned_ok = false;
  uint32_t block = 128 * 1024;
  std::vector<part> parts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) out = argv[++i];
    else if (a == "-k" && i + 1 < argc) key = argv[++i];
    else if (a == "--unsigned") unsigned_ok = true;
    else if (a == "-b" && i + 1 < argc) block = (uint32_t)strtoul(argv[++i], nullptr, 0);
    else if (a == "--from" && i + 1 < argc) from = argv[++i];
    else if (a == "--to" && i + 1 < argc) to = argv[++i];
    else {
      bool reboot = false;
      if (a.size() > 7 && a.compare(a.size() - 7, 7, ",reboot") == 0) {
        reboot = true;
        a.resize(a.size() - 7);
      }
      auto f = split(a, ':');
      part p;
      p.reboot = reboot;
      if (f[0] == "raw" && f.size() == 3) {
        p.id = (uint16_t)strtoul(f[1].c_str(), nullptr, 0);
        p.neu = slurp(f[2]);
        p.data = p.neu;
        p.check_dst = 1;
      } else if (f[0] == "lzo" && f.size() == 3) {
        p.id = (uint16_t)strtoul(f[1].c_str(), nullptr, 0);
        p.type = 1;
        p.neu = slurp(f[2]);
        p.data = lzo_chunks(p.neu, block);
        p.check_dst = 1;
      } else if (f[0] == "delta" && f.size() == 4) {
        p.id = (uint16_t)strtoul(f[1].c_str(), nullptr, 0);
        p.type = 2;
        p.old = slurp(f[2]);
        p.neu = slurp(f[3]);
        p.data = delta_data(p.old, p.neu, block);
        p.check_src = p.check_dst = 1;
      } else if (f[0] == "erase-cnv" && f.size() == 2) {
        p.type = 5;
        p.erase = 0;
        p.first_cnv = (uint16_t)strtoul(f[1].c_str(), nullptr, 0);
      } else {
        die("bad part " + a);
      }
      parts.push_back(std::move(p));
    }
  }
  if (out.empty() || parts.empty() || key.empty() == !unsigned_ok)
    die("usage: hx_fotapkg -o PKG {-k KEY | --unsigned} [-b BLOCK] [--from NAME] [--to NAME] PART...");
  if (from.size() > 63 || to.size() > 75) die("baseline name too long");
  size_t head = 480 + parts.size() * 256;
  bytes pkg(head, 0);
  memcpy(pkg.data() + 0x24, "UPD_PKG", 8);
  memcpy(pkg.data() + 0x32, from.c_str(), from.size() + 1);
  memcpy(pkg.data() + 0x72, to.c_str(), to.size() + 1);
  put16(pkg.data() + 0x1C2, (uint32_t)parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    part &p = parts[i];
    while (pkg.size() % 16) pkg.push_back(0xFF);
    uint8_t *h = pkg.data() + 0x1E0 + i * 256;
    put16(h + 0x10, p.id);
    uint8_t d[32];
    put32(h + 0x12, (uint32_t)p.old.size());
    put32(h + 0x16, (uint32_t)p.neu.size());
    sha(p.old, d);
    memcpy(h + 0x1A, d, 32);
    sha(p.neu, d);
    memcpy(h + 0x3A, d, 32);
    put32(h + 0xDA, (uint32_t)p.data.size());
    put32(h + 0xDE, (uint32_t)pkg.size());
    put16(h + 0xE2, p.type);
    put16(h + 0xE4, p.check_src);
    put16(h + 0xE6, p.check_dst);
    put16(h + 0xE8, 1);
    put16(h + 0xEA, p.reboot);
    put16(h + 0xEC, p.erase);
    put16(h + 0xF0, p.first_cnv);
    pkg.insert(pkg.end(), p.data.begin(), p.data.end());
  }
  // The header's digest covers everything after it: every partition header
  // and every section, so a damaged package is refused before it is used.
  put32(pkg.data() + 0x1BE, (uint32_t)(pkg.size() - 0x1BE));
  uint8_t d[32];
  mbedtls_sha256_ret(pkg.data() + 0x1BE, pkg.size() - 0x1BE, d, 0);
  memcpy(pkg.data() + 0xBE, d, 32);
  // The signature vouches for the tag, the names and that digest, so for
  // every byte behind it too.
  if (!key.empty()) {
    mbedtls_sha256_ret(pkg.data(), 0xDE, d, 0);
    bytes sig = sign_digest(key, d);
    put16(pkg.data() + 0xDE, (uint32_t)sig.size());
    memcpy(pkg.data() + 0xE0, sig.data(), sig.size());
  }
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char *>(pkg.data()), (std::streamsize)pkg.size());
  if (!f) die("cannot write " + out);
  return 0;
}
