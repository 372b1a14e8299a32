// Fuzz entry of the BAM descriptor ring and interrupt status parsing.
#ifndef BAM_DESC_FUZZ_H
#define BAM_DESC_FUZZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Brings up (on) and releases (off) the BAM client the inputs run through;
// inside a booted BAM environment.
void bam_desc_fuzz_harness(bool on);
uint32_t bam_desc_fuzz_events();

#endif
