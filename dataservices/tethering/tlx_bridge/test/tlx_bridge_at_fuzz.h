// Fuzz entry of the bridge's AT command parser: AT lines as a host types
// them, forwarded as the modem does.
#ifndef TLX_BRIDGE_AT_FUZZ_H
#define TLX_BRIDGE_AT_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// A few dozen lines of the longest the modem forwards.
constexpr size_t kTlxBridgeAtFuzzMaxInput = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Commands the bridge answered over all inputs.
uint32_t tlx_bridge_at_fuzz_answers();
// Runs inputs on a fresh kernel with the bridge and the multiplexer up.
void tlx_bridge_at_fuzz_around(const std::function<void()> &inputs);

#endif
