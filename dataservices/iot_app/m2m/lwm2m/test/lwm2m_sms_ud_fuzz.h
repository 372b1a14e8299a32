// The SMS user-data decoder's fuzz entry, shared by libFuzzer's target and
// the replay driver of the ordinary build.
#ifndef LWM2M_SMS_UD_FUZZ_H
#define LWM2M_SMS_UD_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void lwm2m_sms_ud_fuzz_input(const uint8_t *data, size_t size);

#endif
