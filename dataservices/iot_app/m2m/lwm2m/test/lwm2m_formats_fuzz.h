// The content-format readers' fuzz entry (TLV payloads, paths as text,
// Uri-Path segments), shared by libFuzzer's target and the replay driver of
// the ordinary build.
#ifndef LWM2M_FORMATS_FUZZ_H
#define LWM2M_FORMATS_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void lwm2m_formats_fuzz_input(const uint8_t *data, size_t size);

#endif
