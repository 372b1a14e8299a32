// Values derived from the factory IMEI and the factory value (item 3), so
// that none of them is stored: the terminal id, the LwM2M identity, the
// bootstrap PSK identity and key, and the SMS payload key.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "efs.h"
#include "md5.h"
#include "nimb_info.h"
#include "nimb_item.h"
#include "nimb_sda_values.h"
#include "secure_ms_internal.h"

namespace {

constexpr uint32_t kFactoryItem = 3, kFactoryLen = 8, kImeiLen = 15;
// Defaults of the derivation constants; a module's setting file replaces
// them (3 bytes, then 5).
constexpr uint8_t kDefaultC3[3] = {0x48, 0x58, 0x33};
constexpr uint8_t kDefaultC5[5] = {0x48, 0x58, 0x33, 0x30, 0x30};

// The digits of S from a position, read as a decimal number until the
// first non-digit or the end.
uint64_t decimal(const char *s, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  return v;
}

// S as the derivations read it: at most 15 characters, zero-filled.
struct imei16 {
  char s[16] = {};
  explicit imei16(const char *from) { strncpy(s, from, kImeiLen); }
};

uint32_t sda_digits_ordered(const imei16 &m, uint32_t at, const int (&order)[6]) {
  char t[7] = {};
  for (int i = 0; i < 6; i++) t[i] = m.s[at + order[i]];
  return static_cast<uint32_t>(decimal(t, 6));
}
uint32_t sda_digits_plain(const imei16 &m, uint32_t at) { return static_cast<uint32_t>(decimal(m.s + at, 6)); }
uint32_t sda_digits_reversed(const imei16 &m, uint32_t at) { return sda_digits_ordered(m, at, {5, 4, 3, 2, 1, 0}); }
uint32_t sda_digits_pair_swapped(const imei16 &m, uint32_t at) {
  return sda_digits_ordered(m, at, {1, 0, 3, 2, 5, 4});
}
uint32_t sda_digits_swap_1_4(const imei16 &m, uint32_t at) { return sda_digits_ordered(m, at, {0, 4, 2, 3, 1, 5}); }
uint64_t sda_digits_long(const imei16 &m) { return decimal(m.s, kImeiLen); }

void be24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// The low 52 bits of X and the low 20 of v, big-endian, in 9 bytes.
void sda_pack_9(uint64_t x, uint32_t v, uint8_t out[9]) {
  x &= (1ull << 52) - 1;
  v &= (1u << 20) - 1;
  for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(x >> (44 - 8 * i));
  out[6] = static_cast<uint8_t>(((x & 0xF) << 4) | (v >> 16));
  out[7] = static_cast<uint8_t>(v >> 8);
  out[8] = static_cast<uint8_t>(v);
}

bool sha256(const uint8_t *data, uint32_t n, uint8_t out[32]) {
  nimb_hash_ctx *ctx = nullptr;
  if (nimb_hash_init(&ctx, NIMB_HASH_SHA256) != 0) return false;
  nimb_hash_buf in{const_cast<uint8_t *>(data), n};
  if (nimb_hash_update(ctx, &in, 1) != 0) return false;  // a refused update frees the context
  nimb_hash_buf o{out, 32};
  nimb_hash_out list{&o, 1};
  return nimb_hash_final(ctx, &list) == 0;
}

void md5(const uint8_t *data, uint32_t n, uint8_t out[16]) {
  md5_context_type c;
  md5_init(&c);
  md5_update(&c, data, n);
  md5_final(out, &c);
}

// MD5(SHA-256(B)).
bool md5_of_sha(const uint8_t *b, uint32_t n, uint8_t out[16]) {
  uint8_t h[32];
  if (!sha256(b, n, h)) return false;
  md5(h, 32, out);
  memset(h, 0, sizeof h);
  return true;
}

bool read_factory(uint8_t f[kFactoryLen]) {
  uint32_t size = 0;
  void *buf = nimb_item_alloc(kFactoryItem, &size);
  if (!buf) return false;
  const bool ok = size == kFactoryLen && nimb_item_read(kFactoryItem, buf, kFactoryLen) == 0;
  if (ok) memcpy(f, buf, kFactoryLen);
  memset(buf, 0, size);
  nimb_free_buffer(buf);
  return ok;
}

bool read_imei(char s[16]) {
  nimb_info_handle h = nullptr;
  if (nimb_info_init(&h) != 1) return false;
  const char *text = nullptr;
  const bool ok = nimb_info_get(h, NIMB_INFO_FACTORY_SERIAL, &text) == 1 && text;
  if (ok) {
    memset(s, 0, 16);
    strncpy(s, text, kImeiLen);
  }
  nimb_info_deinit(h);
  return ok;
}

char *hex_of(const uint8_t m[16]) {
  auto *out = static_cast<char *>(nimb_os_calloc(1, 33));
  if (!out) return nullptr;
  for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", m[i]);
  return out;
}

using derive_fn = bool (*)(const char *, const uint8_t *, uint8_t *);

// The reader's frame: both inputs read, the derivation, the hex text; the
// inputs wiped on every way out.
char *reader(derive_fn derive) {
  char s[16] = {};
  uint8_t f[kFactoryLen] = {}, m[16] = {};
  char *out = nullptr;
  if (read_factory(f) && read_imei(s) && derive(s, f, m)) out = hex_of(m);
  memset(f, 0, sizeof f);
  memset(m, 0, sizeof m);
  return out;
}

}  // namespace

void sda_constants(uint8_t c3[3], uint8_t c5[5]) {
  memcpy(c3, kDefaultC3, 3);
  memcpy(c5, kDefaultC5, 5);
  int fd = efs_open(SDA_CONSTANTS_PATH, EFS_O_RDONLY);
  if (fd < 0) return;
  uint8_t b[8];
  if (efs_read(fd, b, sizeof b) == static_cast<int32_t>(sizeof b)) {
    memcpy(c3, b, 3);
    memcpy(c5, b + 3, 5);
  }
  efs_close(fd);
}

bool sda_derive_tid(const char *imei, const uint8_t f[8], uint8_t out[16]) {
  imei16 s(imei);
  uint8_t b[11], h1[32], h2[32];
  memcpy(b, f, 8);
  be24(b + 8, sda_digits_plain(s, 2));
  const bool ok = sha256(b, sizeof b, h1) && sha256(h1, 32, h2);
  if (ok) md5(h2, 32, out);
  return ok;
}

bool sda_derive_psk_identity(const char *imei, const uint8_t f[8], uint8_t out[16]) {
  imei16 s(imei);
  uint8_t b[11];
  be24(b, sda_digits_plain(s, 8));
  memcpy(b + 3, f, 8);
  return md5_of_sha(b, sizeof b, out);
}

bool sda_derive_psk_key(const char *imei, const uint8_t f[8], uint8_t out[16]) {
  imei16 s(imei);
  uint8_t packed[9], b[43], c3[3], c5[5];
  sda_pack_9(sda_digits_long(s), sda_digits_reversed(s, 2) ^ sda_digits_pair_swapped(s, 8), packed);
  sda_constants(c3, c5);
  bool ok = sha256(packed, sizeof packed, b);
  memcpy(b + 32, c3, 3);
  memcpy(b + 35, f, 8);
  ok = ok && md5_of_sha(b, sizeof b, out);
  memset(b, 0, sizeof b);
  return ok;
}

bool sda_derive_sms_key(const char *imei, const uint8_t f[8], uint8_t out[16]) {
  imei16 s(imei);
  uint8_t packed[9], b[45], c3[3], c5[5];
  sda_pack_9(sda_digits_long(s), sda_digits_plain(s, 8) ^ sda_digits_swap_1_4(s, 2), packed);
  sda_constants(c3, c5);
  memcpy(b, c5, 5);
  bool ok = sha256(packed, sizeof packed, b + 5);
  memcpy(b + 37, f, 8);
  ok = ok && md5_of_sha(b, sizeof b, out);
  memset(b, 0, sizeof b);
  return ok;
}

extern "C" char *nimb_sda_get_tid(void) { return reader(sda_derive_tid); }

namespace {
std::atomic<const nimb_sda_identity_ops *> g_identity{nullptr};
}  // namespace

extern "C" void nimb_sda_identity_ops_set(const nimb_sda_identity_ops *ops) { g_identity.store(ops); }

// The configured value when its type is 1, else the terminal id.
extern "C" char *nimb_sda_get_identity(void) {
  const nimb_sda_identity_ops *ops = g_identity.load();
  uint8_t type = 0;
  if (ops && ops->get_tid_type && ops->get_tid_value && ops->get_tid_type(&type) == 0 && type == 1) {
    char value[33] = {};
    if (ops->get_tid_value(value, sizeof value) == 0 && strlen(value) == 32) {
      if (auto *out = static_cast<char *>(nimb_os_calloc(1, sizeof value))) {
        memcpy(out, value, sizeof value);
        return out;
      }
      return nullptr;
    }
  }
  return nimb_sda_get_tid();
}

extern "C" char *nimb_sda_get_psk_identity(void) { return reader(sda_derive_psk_identity); }

extern "C" char *nimb_sda_get_psk_key(void) { return reader(sda_derive_psk_key); }

extern "C" void *nimb_sda_get_sms_key(const char *imei, uint32_t form) {
  char s[16] = {};
  uint8_t f[kFactoryLen] = {}, m[16] = {};
  void *out = nullptr;
  bool have = read_factory(f);
  if (have && imei) strncpy(s, imei, kImeiLen);
  else if (have) have = read_imei(s);
  if (have && sda_derive_sms_key(s, f, m)) {
    if (form) {
      out = hex_of(m);
    } else if ((out = nimb_os_malloc(16))) {
      memcpy(out, m, 16);
    }
  }
  memset(f, 0, sizeof f);
  memset(m, 0, sizeof m);
  return out;
}
