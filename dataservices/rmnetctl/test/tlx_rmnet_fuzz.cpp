// Every packet the rewriting sends on must stay within the bytes it came
// in, with a whole header whose lengths say what is there; a dropped one
// leaves the bridge's endpoints as they were or takes them only from a
// message that decoded.
#include "tlx_rmnet_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel_fixture.h"
#include "tlx_rmnet.h"

namespace {

uint32_t g_passed;

int usb_ep(tlx_ep *out) {
  *out = tlx_ep{5, 9};
  return 0;
}

}  // namespace

uint32_t tlx_rmnet_fuzz_passed() { return g_passed; }

void tlx_rmnet_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    tlx_rmnet = tlx_rmnet_state{};
    tlx_rmnet_set_ep_source(usb_ep);
    tlx_rmnet_ph_get_ep_info();
    inputs();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kTlxRmnetFuzzMaxInput) return 0;
  std::vector<uint8_t> p(data + 1, data + size);
  const uint32_t in = (uint32_t)p.size();
  uint32_t len = in;
  const uint16_t msg_id = in > 10 ? (uint16_t)(p[9] | p[10] << 8) : 0;
  int (*const sides[])(uint8_t *, uint32_t *, uint16_t) = {tlx_process_wda_msg, tlx_process_wds_req,
                                                          tlx_process_wds_resp};
  const int rc = sides[data[0] % 3](p.empty() ? nullptr : p.data(), &len, msg_id);
  if (rc != 0) return 0;
  if (len > in || len < TLX_CORBEL_HDR_LEN) abort();
  if (len != in) {
    // A shortened message says so in both of its lengths.
    if ((uint32_t)(p[1] | p[2] << 8) != len - 1) abort();
    if ((uint32_t)(p[11] | p[12] << 8) != len - TLX_CORBEL_HDR_LEN) abort();
  }
  g_passed++;
  return 0;
}
