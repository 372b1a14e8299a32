// One table reaches every key algorithm: the command handlers and the key
// blob look the key's algorithm up here and call the slot they need.
#include <cstddef>

#include "lbx_alg.h"

namespace {

int32_t aes_hmac_public_operation(lbx_operation *, uint8_t *answer) {
  if (answer != nullptr) *answer = 0;  // every AES and HMAC use needs the secret key
  return 0;
}

const lbx_alg_ops k_alg_table[] = {
    {LBX_ALG_RSA, rsa_generate, rsa_begin, rsa_update, rsa_finish, rsa_abort, rsa_import, rsa_export,
     rsa_is_public_operation, rsa_encrypt_decrypt_secret, rsa_public_key_info, rsa_signature_algorithm,
     rsa_key_upgrade},
    {LBX_ALG_EC, ecc_generate, ecc_begin, ecc_update, ecc_finish, ecc_abort, ecc_import, ecc_export,
     ecc_is_public_operation, ecc_encrypt_decrypt_secret, ecc_public_key_info, ecc_signature_algorithm, nullptr},
    {LBX_ALG_AES, aes_generate, aes_begin, aes_update, aes_finish, aes_abort, aes_import, aes_export,
     aes_hmac_public_operation, aes_encrypt_decrypt_secret, nullptr, nullptr, nullptr},
    {LBX_ALG_HMAC, hmac_generate, hmac_begin, hmac_update, hmac_finish, hmac_abort, hmac_import, hmac_export,
     aes_hmac_public_operation, hmac_encrypt_decrypt_secret, nullptr, nullptr, nullptr},
};

}  // namespace

const lbx_alg_ops *lbx_get_alg_ops(uint32_t algorithm) {
  for (size_t i = sizeof k_alg_table / sizeof k_alg_table[0]; i > 0; i--)
    if (k_alg_table[i - 1].algorithm == algorithm) return &k_alg_table[i - 1];
  return nullptr;
}
