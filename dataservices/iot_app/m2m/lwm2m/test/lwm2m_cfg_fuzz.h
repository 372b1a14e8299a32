// The client's file readers' fuzz entry (configuration, carrier APN,
// bootstrap documents and the JSON reader), shared by libFuzzer's target and
// the replay driver of the ordinary build.
#ifndef LWM2M_CFG_FUZZ_H
#define LWM2M_CFG_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void lwm2m_cfg_fuzz_input(const uint8_t *data, size_t size);

#endif
