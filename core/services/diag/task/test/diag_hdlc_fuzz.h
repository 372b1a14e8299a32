// The deframers' fuzz entry, shared by the libFuzzer target and the
// receive path's replay driver.
#ifndef DIAG_HDLC_FUZZ_H
#define DIAG_HDLC_FUZZ_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kDiagHdlcFuzzMaxInput = 4096;

// Aborts when a deframer breaks an invariant; longer inputs are skipped.
void diag_hdlc_fuzz_input(const uint8_t *data, size_t size);
// Where the input is cut in two (the first byte decides).
size_t diag_hdlc_fuzz_split(const uint8_t *data, size_t size);

#endif
