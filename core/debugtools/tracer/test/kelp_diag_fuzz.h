// Fuzz entry of the trace commands of diagnostic subsystem 90 (the tracer's
// and KELP's), through a booted diagnostic task with both started.
#ifndef KELP_DIAG_FUZZ_H
#define KELP_DIAG_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kKelpDiagFuzzMaxInput = 200;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Requests answered over the run: a run that answers nothing did not reach
// the handlers.
size_t kelp_diag_fuzz_answered();
void kelp_diag_fuzz_around(const std::function<void()> &inputs);

#endif
