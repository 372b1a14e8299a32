// Fuzz entry of the bridge's endpoint rewriting: a host's or the modem's
// control packet, the first input byte choosing the side (0 a WDA request,
// 1 a WDS request, 2 a WDS response).
#ifndef TLX_RMNET_FUZZ_H
#define TLX_RMNET_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kTlxRmnetFuzzMaxInput = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Packets sent on (decoded, or passed unchanged) over all inputs.
uint32_t tlx_rmnet_fuzz_passed();
void tlx_rmnet_fuzz_around(const std::function<void()> &inputs);

#endif
