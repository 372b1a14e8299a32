// The response reader fed a response in pieces: whatever it returns, the
// body it gives is exactly what followed the header, and never more than
// the bound.
#include "spry_response_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "kernel_fixture.h"
#include "spry_data_request.h"

namespace {

uint32_t g_bodies;

struct stream {
  const uint8_t *data;
  size_t size, at;
  // Most bytes one read hands over; 0 sets no limit beyond the size the reader asks for.
  uint8_t step;
};

int32_t next(void *ctx, char *buffer, int32_t size) {
  auto *s = static_cast<stream *>(ctx);
  if (s->at >= s->size) return 0;
  // The smallest of three limits wins: with step 3, size 128 and 2 bytes left, the read gives 2.
  size_t n = s->step ? s->step : (size_t)size;
  if (n > (size_t)size) n = (size_t)size;
  if (n > s->size - s->at) n = s->size - s->at;
  memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return (int32_t)n;
}

}  // namespace

void spry_response_fuzz_around(const std::function<void()> &inputs) { kt::run([&] { inputs(); }); }

uint32_t spry_response_fuzz_bodies() { return g_bodies; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kSpryResponseFuzzMaxInput) size = kSpryResponseFuzzMaxInput;
  if (size < 2) return 0;
  // The mask drops the top bit, so 0x83 gives pieces of 3 and 0x80 gives 0, whole reads.
  stream s{data + 2, size - 2, 0, (uint8_t)(data[0] & 0x7F)};
  ravel_spry::StringBuffer got;
  ravel_spry::SpryUrl location;
  const int32_t rc = ravel_spry::spryReadResponse(next, &s, (data[1] & 1) != 0, got, location);
  const std::string body(got.data(), got.length());
  if (rc == ravel_spry::SPRY_DOWNLOAD_SUCCESS) {
    // Only the bytes handed out count, since the reader may stop before the input ends.
    const std::string all(reinterpret_cast<const char *>(s.data), s.at);
    const size_t end = all.find("\r\n\r\n");
    // A match leaves end + 4 within the string, so compare cannot throw, even for an empty body.
    if (end == std::string::npos || all.compare(end + 4, std::string::npos, body) != 0) abort();
    g_bodies++;
  }
  // Checked after failed reads too.
  if (body.size() > ravel_spry::kSpryMaxResponse) abort();
  return 0;
}
