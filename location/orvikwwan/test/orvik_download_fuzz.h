// The fuzz entry of the Orvik download decoder: an input is a server's
// message, decoded against a cell list of one cell. The decoder's state is
// on the system heap, so the inputs run on a booted kernel.
#ifndef ORVIK_DOWNLOAD_FUZZ_H
#define ORVIK_DOWNLOAD_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kOrvikDownloadFuzzMaxInput = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
void orvik_download_fuzz_around(const std::function<void()> &inputs);
uint32_t orvik_download_fuzz_decoded();

#endif
