// The receive path's fuzz entry and the switch that lets it use the task.
#ifndef DIAG_RX_FUZZ_H
#define DIAG_RX_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// While up, inputs also go through the running diagnostic task.
void diag_rx_fuzz_harness(bool up);
// Bytes the task sent the host over the run: a run that answers nothing
// did not reach the dispatcher.
size_t diag_rx_fuzz_answered();
// Runs inputs (the calls of the entry) through a booted diagnostic task: the
// set-up of both drivers. An input may end in a designed reset.
void diag_rx_fuzz_around(const std::function<void()> &inputs);

#endif
