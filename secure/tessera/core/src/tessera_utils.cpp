// Small helpers other parts of the library lean on: bounded memory copies,
// secret wiping and comparison, narrow and wide strings, Base64.
#include <cstring>

#include "koru_bigint.h"
#include "tessera_internal.h"

extern "C" {

uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  if (n) std::memcpy(dst, src, n);
  return n;
}

uint32_t memmove_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  if (n) std::memmove(dst, src, n);
  return n;
}

void secure_fill(void *dst, uint8_t byte, uint32_t n) {
  // Volatile stores: a wipe before a free must not be optimised away.
  volatile uint8_t *p = static_cast<volatile uint8_t *>(dst);
  for (uint32_t i = 0; i < n; ++i) p[i] = byte;
}

uint32_t timesafe_memcmp(const void *a, const void *b, uint32_t n) {
  const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff != 0;
}

static int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int32_t koru_strnicmp(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    int ca = fold(static_cast<unsigned char>(a[i]));
    int cb = fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

uint32_t koru_strlcpy(char *dst, const char *src, uint32_t size) {
  uint32_t len = static_cast<uint32_t>(std::strlen(src));
  if (size > 0) {
    uint32_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

uint32_t koru_strlcat(char *dst, const char *src, uint32_t size) {
  uint32_t have = 0;
  while (have < size && dst[have] != '\0') ++have;
  uint32_t len = static_cast<uint32_t>(std::strlen(src));
  if (have == size) return size + len;
  uint32_t n = len < size - have - 1 ? len : size - have - 1;
  std::memcpy(dst + have, src, n);
  dst[have + n] = '\0';
  return have + len;
}

uint32_t koru_wstrlen(const uint16_t *s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

uint32_t koru_wstrlcpy(uint16_t *dst, const uint16_t *src, uint32_t size) {
  uint32_t len = koru_wstrlen(src);
  if (size == 0) return len;
  uint32_t n = len < size - 1 ? len : size - 1;
  std::memcpy(dst, src, n * sizeof(uint16_t));
  dst[n] = 0;
  return len;
}

uint32_t koru_wstrlcat(uint16_t *dst, const uint16_t *src, uint32_t size) {
  uint32_t have = koru_wstrlen(dst);
  uint32_t len = koru_wstrlen(src);
  if (size > 0 && have < size - 1) {
    uint32_t room = size - 1 - have;
    uint32_t n = len < room ? len : room;
    std::memcpy(dst + have, src, n * sizeof(uint16_t));
    dst[have + n] = 0;
  }
  return have + len;
}

uint16_t *koru_strtowstr(const char *src, uint16_t *dst, uint32_t dst_size) {
  if (src == nullptr || dst == nullptr) return nullptr;
  if (dst_size < 2) return dst;
  uint32_t slots = dst_size / 2;
  uint32_t len = static_cast<uint32_t>(std::strlen(src));
  uint32_t n = len < slots - 1 ? len : slots - 1;
  for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
  dst[n] = 0;
  return dst;
}

char *koru_wstrtostr(const uint16_t *src, char *dst, uint32_t n) {
  if (src == nullptr || dst == nullptr) return nullptr;
  uint32_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = static_cast<char>(src[i] & 0xff);
  dst[i] = '\0';
  return dst;
}

const uint16_t *koru_wstrchr(const uint16_t *s, uint16_t c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

int32_t koru_wstrcmp(const uint16_t *a, const uint16_t *b) {
  if (a == nullptr || b == nullptr) return 0;
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(*a) - static_cast<uint32_t>(*b));
}

void koru_util_load_s_bigint(s_bigint *dst, const uint8_t *data, uint32_t len) {
  if (dst == nullptr || data == nullptr) return;
  memset(dst, 0, sizeof *dst);
  while (len > 1 && data[0] == 0) {
    ++data;
    --len;
  }
  // A number too long for a record stays zero rather than half read.
  if (_ce_util_read_unsigned_bin(dst, data, len) != BIGINT_OK) memset(dst, 0, sizeof *dst);
}

uint32_t GPUtils_byteStringToBase64Encode(const GPUtils_buffer *in, GPUtils_buffer *out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr uint32_t bad = 0xFFFF0010u;
  if (in == nullptr || out == nullptr || in->ptr == nullptr || out->ptr == nullptr) return bad;
  uint32_t groups = in->len / 3 + (in->len % 3 != 0);
  if (groups > (0xFFFFFFFFu - 1) / 4 || out->len < groups * 4 + 1) return bad;
  auto *src = static_cast<const uint8_t *>(in->ptr);
  auto *dst = static_cast<char *>(out->ptr);
  uint32_t o = 0;
  for (uint32_t i = 0; i < in->len; i += 3) {
    uint32_t rest = in->len - i;
    uint32_t v = static_cast<uint32_t>(src[i]) << 16;
    if (rest > 1) v |= static_cast<uint32_t>(src[i + 1]) << 8;
    if (rest > 2) v |= src[i + 2];
    char quad[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], rest > 1 ? alphabet[(v >> 6) & 63] : '=',
                    rest > 2 ? alphabet[v & 63] : '='};
    for (char c : quad) {
      dst[o++] = c;
      koru_log(KORU_LOG_TRACE, "[%s] out_str[%c]", "GPUtils_byteStringToBase64Encode", c);
    }
  }
  dst[o] = '\0';
  out->len = o;
  return 0;
}

}  // extern "C"
