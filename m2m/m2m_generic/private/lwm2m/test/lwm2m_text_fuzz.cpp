// The text utilities' fuzz entry: the bytes split into two strings; the
// counted calls get buffers of exactly their count and no terminator, the
// others terminated copies, and each answer is checked against what it
// must be.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "lwm2m_fuzz.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

// Aborting makes a broken expectation a crash, so it ends the run at the input that caused it.
void check(bool ok) {
  if (!ok) abort();
}

// The block has no slack behind the n bytes, so a counted call that reads past its count leaves
// the allocation. An empty part still gets one byte, which stays unset.
std::unique_ptr<char[]> exact(const uint8_t *p, size_t n) {
  std::unique_ptr<char[]> b(new char[n ? n : 1]);
  if (n) memcpy(b.get(), p, n);
  return b;
}

std::unique_ptr<char[]> terminated(const uint8_t *p, size_t n) {
  std::unique_ptr<char[]> b(new char[n + 1]);
  if (n) memcpy(b.get(), p, n);
  b[n] = 0;
  return b;
}

}  // namespace

void lwm2m_text_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1) return;
  // The first byte picks the split and belongs to neither string. With size 6 and a first byte of
  // 8, split is 2: a is bytes 1 and 2, b is bytes 3 to 5.
  size_t split = data[0] % (size);
  const uint8_t *a = data + 1, *b = data + 1 + split;
  size_t na = split > size - 1 ? size - 1 : split, nb = size - 1 - na;
  if (b > data + size) b = data + size;

  // Counted: exactly n bytes, no terminator.
  auto ea = exact(a, na), eb = exact(b, nb);
  size_t n = na < nb ? na : nb;
  if (n) {
    int32_t r = ostra_lwm2m_utils_strncmp(ea.get(), eb.get(), static_cast<uint32_t>(n));
    // Equal bytes are not enough for a 0: a zero byte within the count means a string ended early,
    // which must answer -1 even when both ended alike.
    bool same = memcmp(ea.get(), eb.get(), n) == 0 && memchr(ea.get(), 0, n) == nullptr;
    check(r == (same ? 0 : -1));
    int32_t c = ostra_lwm2m_utils_strncasecmp(ea.get(), eb.get(), static_cast<int32_t>(n));
    // This holds one way only, since strings differing in case may also answer 0.
    if (same) check(c == 0);
  }
  uint8_t printable = ostra_lwm2m_utils_is_printable(ea.get(), static_cast<uint32_t>(na));
  if (na) {
    bool all = true;
    for (size_t i = 0; i < na; i++) all = all && a[i] >= 32 && a[i] <= 126;
    check(printable == (all ? 1 : 0));
  }
  // The extra byte takes the zero that the conversion writes behind its last byte, checked below.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[na / 2 + 1]);
  uint8_t *got = ostra_lwm2m_utils_hex_to_bytes(bytes.get(), ea.get(), static_cast<uint32_t>(na / 2));
  if (got) {
    std::unique_ptr<char[]> hex(new char[na / 2 * 2 + 1]);
    ostra_lwm2m_utils_bytes_to_hex(hex.get(), bytes.get(), static_cast<uint32_t>(na / 2));
    // Only real hex digits must come back, in upper case; what another character turns into is
    // left open.
    for (size_t i = 0; i < na / 2 * 2; i++)
      if (isxdigit(static_cast<unsigned char>(a[i]))) check(toupper(a[i]) == hex[i]);
    check(bytes[na / 2] == 0);
  }
  std::unique_ptr<char[]> dst(new char[na + 1]);
  check(ostra_lwm2m_utils_strncpy0(dst.get(), ea.get(), static_cast<uint32_t>(na)) == 0);
  check(strlen(dst.get()) <= na);

  // Terminated.
  auto ta = terminated(a, na), tb = terminated(b, nb);
  // A zero inside the input ends the copy early, so len can be below na.
  size_t len = strlen(ta.get());
  check(ostra_lwm2m_utils_strlen(ta.get()) == static_cast<int32_t>(len));
  const char *found = ostra_lwm2m_utils_strstr(ta.get(), tb.get());
  if (found) check(found >= ta.get() && found + strlen(tb.get()) <= ta.get() + len);
  char *stop = ostra_lwm2m_utils_find_chars(ta.get(), tb.get());
  // With no match the answer is the terminator's address, hence the inclusive end.
  check(stop >= ta.get() && stop <= ta.get() + len);
  char *eol = ostra_lwm2m_utils_find_eol(ta.get());
  if (eol) check(*eol == '\n' || *eol == '\r');
  char *skip = ostra_lwm2m_utils_lskip(ta.get());
  check(skip >= ta.get() && skip <= ta.get() + len);
  ostra_lwm2m_utils_rstrip(ta.get());
  check(strlen(ta.get()) <= len);
  ostra_lwm2m_utils_cut_eol(tb.get());
  check(strchr(tb.get(), '\n') == nullptr && strchr(tb.get(), '\r') == nullptr);
  if (na >= 2) (void)ostra_lwm2m_utils_hex_to_byte(ea.get());
}
