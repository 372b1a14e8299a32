// Datagram bytes in: what the codec accepts has its Uri-Path decoded as an
// LwM2M path, without and with an alternate path. The decoder answers 0,
// 4.00 or 4.04; a decoded path names ids below 65535 in order (no
// resource without an instance) and prints back as the segments it came
// from. The codec's memory is the system heap's: the inputs run on a
// booted board.
#include "lwm2m_uri_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "coap_packet.h"
#include "kernel_fixture.h"
#include "lwm2m_core.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void decode(const char *alt, const coap_multi_option *segments) {
  lwm2m_uri_t uri;
  uint8_t r = lwm2m_decode_uri(alt, segments, &uri);
  check(r == COAP_NO_ERROR || r == COAP_400_BAD_REQUEST || r == COAP_404_NOT_FOUND);
  if (r != COAP_NO_ERROR) return;
  if (uri.flag & LWM2M_URI_MASK_TYPE) {
    check((uri.flag & ~LWM2M_URI_MASK_TYPE) == 0);
    return;
  }
  static const uint32_t chain[] = {0x1, 0x3, 0x7, 0xF};
  bool ok = false;
  for (uint32_t c : chain) ok = ok || uri.flag == c;
  check(ok);
  char text[32];
  int depth = 0;
  check(lwm2m_uri_toString(&uri, text, sizeof text, &depth) > 0);
  // The printed path is the numeric segments after the alternate path.
  const coap_multi_option *s = segments;
  if (alt != nullptr) s = s->next;
  std::string joined;
  for (int d = 0; d < depth; d++, s = s->next) {
    check(s != nullptr);
    std::string seg(reinterpret_cast<const char *>(s->data), s->len);
    joined += "/" + std::to_string(std::stoul(seg));
  }
  check(joined == text);
}

}  // namespace

void lwm2m_uri_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] { inputs(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_uri_fuzz_input(data, size);
  return 0;
}

void lwm2m_uri_fuzz_input(const uint8_t *data, size_t size) {
  if (size > kLwm2mUriFuzzMaxInput) return;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  coap_packet p;
  if (coap_packet_parse(&p, copy.get(), static_cast<uint32_t>(size), nullptr) == 0) {
    decode(nullptr, p.uri_path);
    decode("/lwm2m", p.uri_path);
  }
  coap_packet_free_options(&p, nullptr);
  coap_mem_free(nullptr, p.payload);
}
