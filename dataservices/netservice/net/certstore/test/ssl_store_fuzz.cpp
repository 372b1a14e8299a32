// The store's parsers on outside input: a PSK text table (a caller's, or
// a module's through the kernel calls) and an item file as flash holds it.
// The first byte picks the parser.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ssl_cert_store.h"

namespace {

// A table the parser made must walk exactly: count entries, each length
// within bounds, nothing left over.
void check_table(const uint8_t *t, int32_t n) {
  if (n < 4 || t[0] != 0xB7 || t[1] != 0) abort();
  uint32_t count = static_cast<uint32_t>(t[2] << 8 | t[3]), pos = 4;
  for (uint32_t i = 0; i < count; i++) {
    for (int part = 0; part < 2; part++) {
      if (pos + 2 > static_cast<uint32_t>(n)) abort();
      uint32_t len = static_cast<uint32_t>(t[pos] << 8 | t[pos + 1]);
      if (!len || (part == 1 && len > 256)) abort();
      pos += 2 + len;
    }
  }
  if (pos != static_cast<uint32_t>(n)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t *in = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);
  if (data[0] & 1) {
    // The output buffer is exactly what the store gives the parser.
    std::vector<uint8_t> out(n + 8);
    std::vector<char> text(in, in + n);
    int32_t got = ssl_psk_parse(text.data(), n, out.data(), static_cast<uint32_t>(out.size()));
    if (got > static_cast<int32_t>(out.size())) abort();
    if (got >= 0) check_table(out.data(), got);
  } else {
    std::vector<uint8_t> file(in, in + n);
    const uint8_t *nonce = nullptr, *sealed = nullptr;
    uint32_t sealed_length = 0;
    int layout = ssl_item_split(file.data(), n, &nonce, &sealed, &sealed_length);
    if (layout == 2 && (nonce != file.data() + 4 || sealed + sealed_length != file.data() + n || sealed_length < 16))
      abort();
  }
  return 0;
}
