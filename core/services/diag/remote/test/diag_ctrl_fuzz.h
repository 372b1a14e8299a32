// The control-channel parser's fuzz entry, shared by the libFuzzer driver
// and the replay driver.
#ifndef DIAG_CTRL_FUZZ_H
#define DIAG_CTRL_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kDiagCtrlFuzzMaxInput = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
void diag_ctrl_fuzz_around(const std::function<void()> &inputs);
// Messages the parser took over every input.
uint32_t diag_ctrl_fuzz_taken();

#endif
