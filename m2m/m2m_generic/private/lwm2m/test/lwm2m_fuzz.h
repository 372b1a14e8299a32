// The fuzz entries of the agent's configuration reader and text utilities.
#ifndef LWM2M_FUZZ_H
#define LWM2M_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void lwm2m_config_fuzz_input(const uint8_t *data, size_t size);
void lwm2m_text_fuzz_input(const uint8_t *data, size_t size);
void lwm2m_tlv_fuzz_input(const uint8_t *data, size_t size);
void lwm2m_tree_fuzz_input(const uint8_t *data, size_t size);
void lwm2m_sms_fuzz_input(const uint8_t *data, size_t size);

#endif
