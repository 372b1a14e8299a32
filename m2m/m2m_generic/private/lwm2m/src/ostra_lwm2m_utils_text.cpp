// The agent's text and hexadecimal utilities. Every one takes null
// pointers, and the ones given a count read no further than it (nor past a
// terminator met before it). Kept free of the OS for the fuzz target.
#include <ctype.h>
#include <string.h>

#include "ostra_lwm2m_utils_os.h"

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

extern "C" int32_t ostra_lwm2m_utils_strlen(const char *text) {
  return text ? static_cast<int32_t>(strlen(text)) : -1;
}

extern "C" int32_t ostra_lwm2m_utils_strncmp(const char *a, const char *b, uint32_t n) {
  if (!a || !b || n == 0) return -2;
  for (uint32_t i = 0; i < n; i++)
    if (a[i] == 0 || b[i] == 0 || a[i] != b[i]) return -1;
  return 0;
}

extern "C" const char *ostra_lwm2m_utils_strstr(const char *text, const char *part) {
  if (!text || !part || strlen(part) > strlen(text)) return nullptr;
  return strstr(text, part);
}

extern "C" int32_t ostra_lwm2m_utils_strncasecmp(const char *a, const char *b, int32_t n) {
  if (n == 0) return 0;
  if (!a || !b || n < 1) return -1;
  for (int32_t i = 0; i < n; i++) {
    int ca = tolower(static_cast<unsigned char>(a[i])), cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_strncpy0(char *dest, const char *src, uint32_t n) {
  if (!dest || !src) return -2;
  uint32_t i = 0;
  for (; i < n && src[i]; i++) dest[i] = src[i];
  for (; i < n; i++) dest[i] = 0;
  dest[n] = 0;
  return 0;
}

extern "C" char *ostra_lwm2m_utils_rstrip(char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && is_space(text[n - 1])) text[--n] = 0;
  return text;
}

extern "C" char *ostra_lwm2m_utils_lskip(const char *text) {
  if (!text) return nullptr;
  while (*text && is_space(*text)) text++;
  return const_cast<char *>(text);
}

extern "C" void ostra_lwm2m_utils_cut_eol(char *text) {
  if (!text) return;
  for (size_t i = 0, n = strlen(text); i < n; i++)
    if (text[i] == '\r' || text[i] == '\n') text[i] = 0;
}

extern "C" char *ostra_lwm2m_utils_find_eol(const char *text) {
  if (!text) return nullptr;
  const char *p = strchr(text, '\n');
  if (!p) p = strchr(text, '\r');
  return const_cast<char *>(p);
}

extern "C" char *ostra_lwm2m_utils_find_chars(const char *text, const char *set) {
  if (!text) return nullptr;
  if (!set) return const_cast<char *>(text + strlen(text));
  return const_cast<char *>(text + strcspn(text, set));
}

extern "C" uint8_t ostra_lwm2m_utils_is_printable(const char *text, uint32_t n) {
  if (!text || n == 0) return 0;
  for (uint32_t i = 0; i < n; i++)
    if (static_cast<unsigned char>(text[i]) < 32 || static_cast<unsigned char>(text[i]) > 126) return 0;
  return 1;
}

extern "C" uint8_t ostra_lwm2m_utils_hex_to_byte(const char *two) {
  if (!two) return 0;
  int hi = hex_value(two[0]);
  int lo = two[0] ? hex_value(two[1]) : -1;  // a terminator ends the pair
  return static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
}

extern "C" void ostra_lwm2m_utils_bytes_to_hex(char *out, const uint8_t *bytes, uint32_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!out || !bytes) return;
  for (uint32_t i = 0; i < n; i++) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
}

extern "C" uint8_t *ostra_lwm2m_utils_hex_to_bytes(uint8_t *out, const char *text, uint32_t n) {
  if (!out || !text || (n & 1u)) return nullptr;
  // A text that ends before its 2n characters is refused, not read past.
  if (memchr(text, 0, 2u * n) != nullptr) return nullptr;
  for (uint32_t i = 0; i < n; i++) out[i] = ostra_lwm2m_utils_hex_to_byte(text + 2 * i);
  out[n] = 0;
  return out;
}
