// The fuzz entry of the five data-call services' messages as the codec
// decodes them (responses and indications on the firmware's side, requests
// on the modem's), shared by its libFuzzer target and its replay driver.
#ifndef NETMGR_MSGS_FUZZ_H
#define NETMGR_MSGS_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void netmgr_msgs_fuzz_input(const uint8_t *data, size_t size);

#endif
