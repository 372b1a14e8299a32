// The decoder's fuzz entry: the first byte picks a message of the test
// service, the rest is its TLVs as the modem would send them. Whatever the
// bytes, the decoder answers 0 or a codec status and stays inside the
// structure (an exact-size allocation, so ASan sees any step past it); a
// structure it accepted encodes again and decodes once more.
#include "nexo_idl_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "nexo_idl.h"
#include "nexo_idl_test_service.h"

namespace {

using namespace nexo_test;

struct pick {
  uint32_t kind;
  uint16_t id;
};
constexpr pick kPicks[] = {{NEXO_IDL_REQUEST, 0x01}, {NEXO_IDL_REQUEST, 0x02}, {NEXO_IDL_REQUEST, 0x04},
                           {NEXO_IDL_REQUEST, 0x05}, {NEXO_IDL_REQUEST, 0x20}, {NEXO_IDL_RESPONSE, 0x01},
                           {NEXO_IDL_INDICATION, 0x30}};

void check(bool ok) {
  if (!ok) abort();
}

bool status_known(int32_t rc) {
  return rc == 0 || (rc <= NEXO_IDL_LIB_ERR_ARG_TOO_LONG && rc >= NEXO_IDL_LIB_ERR_RANGE_CHECK) || rc == 7;
}

}  // namespace

void nexo_idl_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return;
  const pick &p = kPicks[data[0] % (sizeof kPicks / sizeof kPicks[0])];
  uint32_t len = 0;
  check(nexo_idl_get_message_c_struct_len(&kService, p.kind, p.id, &len) == 0);
  const uint32_t n = (uint32_t)size - 1;
  std::unique_ptr<uint8_t[]> wire(new uint8_t[n ? n : 1]);
  memcpy(wire.get(), data + 1, n);
  std::unique_ptr<uint8_t[]> s(new uint8_t[len]);
  int32_t rc = nexo_idl_message_decode(&kService, p.kind, p.id, n ? wire.get() : nullptr, n, s.get(), len);
  check(status_known(rc));
  if (rc != 0) return;

  uint32_t cap = 0;
  check(nexo_idl_get_max_message_len(&kService, p.kind, p.id, &cap) == 0);
  cap += 1024;
  std::unique_ptr<uint8_t[]> again(new uint8_t[cap]);
  uint32_t out = 0;
  rc = nexo_idl_message_encode(&kService, p.kind, p.id, s.get(), len, again.get(), cap, &out);
  check(status_known(rc));
  check(out <= cap);
  if (rc != 0) return;
  std::unique_ptr<uint8_t[]> s2(new uint8_t[len]);
  rc = nexo_idl_message_decode(&kService, p.kind, p.id, again.get(), out, s2.get(), len);
  check(status_known(rc));
}
