// The engine's binary forms of a certificate with its key and of a CA list,
// and the PSK table the certificate store writes; shared by the converters and
// the objects that load them.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sharkssl {

inline constexpr uint8_t form_cert_key_magic[4] = {'S', 'K', 'C', '1'};
inline constexpr uint8_t form_ca_list_magic[4] = {'S', 'C', 'A', '1'};
inline constexpr uint8_t form_psk_magic = 0xB7;

// A held key's reference and its modulus size; key contexts point at it, so
// it lives beside them at a fixed address.
struct held_key {
  std::vector<uint8_t> ref;
  size_t key_len = 0;
};

// Each returns false on a malformed form and leaves the outputs to be freed by
// the caller. A form of a held key sets key up to ask the holder, with held
// as its context.
bool form_parse_cert_key(const uint8_t *form, size_t length, mbedtls_x509_crt *chain, mbedtls_pk_context *key,
                         held_key *held);
bool form_parse_ca_list(const uint8_t *form, size_t length, mbedtls_x509_crt *chain);

struct psk_entry {
  std::vector<uint8_t> identity;
  std::vector<uint8_t> key;
};
bool form_parse_psk_table(const uint8_t *form, size_t length, std::vector<psk_entry> *table);

}  // namespace sharkssl
