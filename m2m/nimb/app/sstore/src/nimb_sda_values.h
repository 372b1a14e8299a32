// The factory-derived values from their two inputs, for the readers and
// their tests: S the factory IMEI (at most 15 characters used), F the
// 8-byte factory value. Each writes 16 bytes of MD5 output; false when a
// digest step fails.
#pragma once

#include <stdint.h>

bool sda_derive_tid(const char *imei, const uint8_t f[8], uint8_t out[16]);
bool sda_derive_psk_identity(const char *imei, const uint8_t f[8], uint8_t out[16]);
bool sda_derive_psk_key(const char *imei, const uint8_t f[8], uint8_t out[16]);
bool sda_derive_sms_key(const char *imei, const uint8_t f[8], uint8_t out[16]);
// The constants mixed into the two keys: the setting's, else the default.
void sda_constants(uint8_t c3[3], uint8_t c5[5]);
#define SDA_CONSTANTS_PATH "/nv/item_files/sda/derive_constants"
