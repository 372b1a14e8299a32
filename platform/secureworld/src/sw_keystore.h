// The chip's key hardware: the device key, kept sealed in the peer's state
// and usable only through derivation and CMAC; and the device's identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sw_identity {
  uint32_t jtag_id;
  uint8_t serial[8];
  uint8_t uuid[16];
};

// Opens (or on first start creates) the sealed device key under state_dir,
// sealed with the key of the fuse bank file. false and a message on failure.
bool sw_keystore_open(const std::string &state_dir, const std::string &fuse_file, std::string *error);
void sw_keystore_close();
const sw_identity &sw_keystore_identity();

// SP 800-108 counter-mode KDF with HMAC-SHA-256; a null key (or length 0)
// means the device key. false for an output length of 0 or above 8160.
bool sw_kdf(const uint8_t *key, uint32_t key_len, const uint8_t *label, uint32_t label_len, const uint8_t *ctx,
            uint32_t ctx_len, uint8_t *out, uint32_t out_len);

// AES-CMAC over a || b under a key derived from the device key (128 or 256 bits).
bool sw_device_cmac(uint32_t key_bits, const uint8_t *a, uint32_t a_len, const uint8_t *b, uint32_t b_len,
                    uint8_t mac[16]);

// The peer's private state files, as the key store keeps its own: read only
// when they are regular files of this user that no one else may touch;
// written whole to a new file and renamed over the old one.
enum class sw_state_status { ok, missing, refused };
sw_state_status sw_state_read(const std::string &path, std::vector<uint8_t> *out, std::string *why);
bool sw_state_write(const std::string &path, const uint8_t *data, size_t len);
