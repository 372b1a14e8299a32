// The fuzz entries of the agent's CoAP codec and object-definition XML reader.
#ifndef DM_COAP_FUZZ_H
#define DM_COAP_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void dm_coap_fuzz_input(const uint8_t *data, size_t size);
void dm_xml_fuzz_input(const uint8_t *data, size_t size);

#endif
