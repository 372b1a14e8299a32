// The crypto self tests: known answers of HMAC, AES-CCM, triple DES, ECDH
// P-384 and RSA-2048, the ECDSA pairwise test, the state word they leave in
// the application's record and report to the kernel's self-test service,
// and the gate the crypto providers ask before they work.
#include <cstring>

#include "ecc_internal.h"
#include "koru_ecc.h"
#include "koru_rsa.h"
#include "koru_selftest.h"
#include "koru_sw.h"
#include "tessera_kcall.h"

namespace {

// Runs fixed inputs through the software crypto and compares the results, so that crypto which
// does not work can be refused. A provider asks selftest_gate, which picks the lite or full
// sequence by category; the sequence runs its tests in order and stops at the first failure. The
// outcome is kept in the record's selftest_state and sent to the kernel service, which is asked
// again when the record's state does not suffice, so a finished sequence is not repeated. In
// strict mode the HMAC of the loaded image is checked before the algorithms.
const uint8_t k_hmac_key1[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t k_hmac_msg[128] = {0x03, 0x0a, 0x11, 0x18, 0x1f, 0x26, 0x2d, 0x34, 0x3b, 0x42, 0x49, 0x50, 0x57, 0x5e, 0x65, 0x6c, 0x73, 0x7a, 0x81, 0x88, 0x8f, 0x96, 0x9d, 0xa4, 0xab, 0xb2, 0xb9, 0xc0, 0xc7, 0xce, 0xd5, 0xdc, 0xe3, 0xea, 0xf1, 0xf8, 0xff, 0x06, 0x0d, 0x14, 0x1b, 0x22, 0x29, 0x30, 0x37, 0x3e, 0x45, 0x4c, 0x53, 0x5a, 0x61, 0x68, 0x6f, 0x76, 0x7d, 0x84, 0x8b, 0x92, 0x99, 0xa0, 0xa7, 0xae, 0xb5, 0xbc, 0xc3, 0xca, 0xd1, 0xd8, 0xdf, 0xe6, 0xed, 0xf4, 0xfb, 0x02, 0x09, 0x10, 0x17, 0x1e, 0x25, 0x2c, 0x33, 0x3a, 0x41, 0x48, 0x4f, 0x56, 0x5d, 0x64, 0x6b, 0x72, 0x79, 0x80, 0x87, 0x8e, 0x95, 0x9c, 0xa3, 0xaa, 0xb1, 0xb8, 0xbf, 0xc6, 0xcd, 0xd4, 0xdb, 0xe2, 0xe9, 0xf0, 0xf7, 0xfe, 0x05, 0x0c, 0x13, 0x1a, 0x21, 0x28, 0x2f, 0x36, 0x3d, 0x44, 0x4b, 0x52, 0x59, 0x60, 0x67, 0x6e, 0x75, 0x7c};
const uint8_t k_hmac_mac1[20] = {0x53, 0x2c, 0xde, 0xdf, 0x84, 0x13, 0xfc, 0x57, 0x9c, 0xe0, 0xad, 0x41, 0x20, 0x99, 0xe8, 0x81, 0xb6, 0xf6, 0xd1, 0x51};
const uint8_t k_hmac_key2[20] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53};
const uint8_t k_hmac_mac2[64] = {0xc7, 0x22, 0x17, 0x4a, 0xb2, 0x22, 0x65, 0xa3, 0x75, 0x2f, 0x44, 0x8b, 0xd8, 0x9f, 0x41, 0x51, 0x5f, 0xd1, 0x02, 0x8e, 0x6e, 0x94, 0x91, 0x92, 0xcc, 0x76, 0x1a, 0xda, 0x5a, 0x6b, 0x91, 0x1e, 0x69, 0x00, 0x40, 0x51, 0x64, 0x97, 0xdf, 0xbe, 0x37, 0xcc, 0x2d, 0xd3, 0x80, 0x10, 0xe4, 0x13, 0xf5, 0x89, 0x79, 0xe1, 0x2c, 0x5c, 0x6f, 0x91, 0xfd, 0xa8, 0xbd, 0xbf, 0xdc, 0xca, 0x75, 0x41};
const uint8_t k_ccm_key[32] = {0x05, 0x10, 0x1b, 0x26, 0x31, 0x3c, 0x47, 0x52, 0x5d, 0x68, 0x73, 0x7e, 0x89, 0x94, 0x9f, 0xaa, 0xb5, 0xc0, 0xcb, 0xd6, 0xe1, 0xec, 0xf7, 0x02, 0x0d, 0x18, 0x23, 0x2e, 0x39, 0x44, 0x4f, 0x5a};
const uint8_t k_ccm_nonce[7] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
const uint8_t k_ccm_aad[32] = {0x00, 0x03, 0x06, 0x09, 0x0c, 0x0f, 0x12, 0x15, 0x18, 0x1b, 0x1e, 0x21, 0x24, 0x27, 0x2a, 0x2d, 0x30, 0x33, 0x36, 0x39, 0x3c, 0x3f, 0x42, 0x45, 0x48, 0x4b, 0x4e, 0x51, 0x54, 0x57, 0x5a, 0x5d};
const uint8_t k_ccm_pt[32] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
const uint8_t k_ccm_ct[32] = {0x0d, 0x43, 0xfd, 0x0c, 0x69, 0x6a, 0xf7, 0x0b, 0xe8, 0xe1, 0x0a, 0xb0, 0xb6, 0x83, 0x71, 0xbb, 0xbb, 0x72, 0xa3, 0x8f, 0xdf, 0x7e, 0xe6, 0x5b, 0xf5, 0x2c, 0xce, 0x68, 0xd6, 0x83, 0xf6, 0x9d};
// The tag's length of 4 appears as a literal in aes_pass, so a longer tag needs changes there too.
const uint8_t k_ccm_tag[4] = {0xf6, 0xa7, 0x9b, 0x02};
const uint8_t k_tdes_key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
const uint8_t k_tdes_pt[8] = {0x54, 0x68, 0x65, 0x20, 0x71, 0x75, 0x66, 0x63};
const uint8_t k_tdes_ct[8] = {0xa8, 0x26, 0xfd, 0x8c, 0xe5, 0x3b, 0x85, 0x5f};
const uint8_t k_ecdh_priv[48] = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78};
const uint8_t k_ecdh_peer_x[48] = {0xde, 0xc1, 0x3e, 0x89, 0xa1, 0xd4, 0x52, 0x21, 0x06, 0x50, 0x85, 0x0a, 0x6c, 0x28, 0x61, 0xb4, 0x94, 0x37, 0xed, 0x1a, 0x90, 0x81, 0x1d, 0x4f, 0xd7, 0x63, 0x19, 0x96, 0x1d, 0x31, 0x0e, 0xa9, 0xc4, 0xdf, 0x12, 0x82, 0x0a, 0x2c, 0xb2, 0x27, 0x15, 0xbe, 0x9f, 0xad, 0xa3, 0x91, 0xac, 0x53};
const uint8_t k_ecdh_peer_y[48] = {0xb0, 0x5f, 0x6c, 0xab, 0x2a, 0x64, 0x1d, 0x2b, 0xcf, 0xc3, 0xd1, 0x8e, 0x8f, 0xca, 0xfc, 0xad, 0xa4, 0xc6, 0x59, 0xf1, 0xfa, 0x23, 0xad, 0xe1, 0xb1, 0x74, 0x9c, 0xc6, 0xa1, 0x1d, 0x5a, 0x04, 0xff, 0x83, 0x27, 0xcc, 0xe7, 0x3f, 0x73, 0xd4, 0xc8, 0xec, 0xec, 0xb8, 0xb2, 0xe8, 0xf1, 0x35};
const uint8_t k_ecdh_shared[48] = {0x4a, 0xdc, 0x3b, 0x11, 0x4e, 0x48, 0x16, 0xbe, 0xcf, 0xa8, 0x2f, 0xc4, 0x1b, 0x93, 0xe2, 0x3e, 0xda, 0x82, 0xc7, 0xb8, 0xcd, 0x72, 0x9b, 0x8d, 0xc7, 0x49, 0x8e, 0x20, 0x4a, 0x5f, 0x67, 0xa8, 0xf3, 0xcf, 0xa7, 0xf0, 0x2c, 0x7f, 0xc1, 0x94, 0x05, 0xbe, 0xca, 0x4a, 0xa0, 0x90, 0xab, 0x63};
// The RSA numbers are hexadecimal text without a prefix, because selftest_rsa reads them with
// radix 16. All eight belong to one key, so replacing one means replacing the set and k_rsa_sig
// with it.
const char k_rsa_n[] = "AAD2C78519454999F0F9D7AF580E0F46E2A79C5D47E0B7CC6CA83EB10E39ADE4C994611CF5A98AF0633E3B2FEF6EB690E115089F5703F8A2C8C49EC29DD0508194796D3A9C499BE5C1B3507898923AC0BF356FF6A36005D97CB32A308F4E783C61454E75C213066C46B2592F0075CD660E0C7F2BB8BA6D62AAD5EED11639B6DE6DB7D06365007C08E1C32675C6CAAB38069F5B7B140396122772D3859A8C36190490978910A37C5D5B119120BCA136F20FC889CDCC697A7D89F2A9787DA93366E490CE3B98FC7FEE9582691BEBDE3B7A6B74E21155AB2DCC2D5D6B976C024096DA5E320E141C2F168828F2832EC8579E2D6BC7EA07DC345BDB80233E2CF03E4B";
const char k_rsa_e[] = "010001";
const char k_rsa_d[] = "348175324402380D4934824733199F387A926A4D81BA60C444E1B1E35A2C0077423E895B0D677F7D4403ECCD5F1AF8A2AF8C778A028505F7831E6C6E0573F24AE20830BAC32F1CEC120DBBBE55A71CC801FDBADC647B2F511A3337D49537D95D35C8C7C50A522EB73943B885E9EE4BA402CD74894BCE81B0C231DFA604DED8862497E55FEC7631819E198EFD8A49239477D8E5DDD702C46C0AA45C53D4BFC15D03416EB25D16C4D6ACB1828A7B00DE46F5470669599B7F0E7C73F03254D001F4A9341A0A48E2B16B569FB9B806012A90A6DAF6F6E86D85E017713757EAC76858FDD13CDF740DF6E581C4BE2729ABFFEAE194C875082CC701FF91AACD1A753801";
const char k_rsa_p[] = "E7B54EDB4F718AFEA83D766A709A7FF492FDCB2D54857BD4CE26A7BB2AD9059D6D88AF2088D08CC98DD54221D6E75E45852A6DB4A0ECD93731C7B6610F5CE7E2620D08D51238B4A28FDE01C17432F72665A4DBD268747223747252FEBDB41532A9FE3CC389A4E5C39512B9308CBB8975D56F24776C26B91AD73D47FE98F42441";
const char k_rsa_q[] = "BCBB6A407C926C91A6C662AFB7B45D5085F6FE6D19F829814661D6E54353BF4405423D8ECFB0581FE17715188C85448BC25B7868787D554DB8B8B7A343293C3545330167B5920C97C39EE8C7A992A7F092C7B71FD2ED59AE732850CDED8D29F68334B70FC3D6EB22A618762C1A627DC09F90BE29CE510B3B3D5A1BB8B310CF8B";
const char k_rsa_dp[] = "7D3346CCD1FC74326E0DE7F253ADE7FDEB7F1F4DFB21B56BA388D79116F1F54ABF68DFD820952FBDA8D9D6C61A2D228F46094B0612FE67D09F215EB6CB6A5411CB1167F859C43236B4AE2D1CAF00EAF2E07158263532D689B9DE1C627176E10D633570F7E7642692ABF6560299C8ABD9F3DDFE42593A03433192775866A56501";
const char k_rsa_dq[] = "96714AAC26E0CD5C7935B09AE37409E2533764EE7102098BBC1FE79E0F4225B7C1FD60768385CD69745F69588D42FA35F1F2DA1364E07B6C1DF058A9F2B25F0513A929D892BADE00E7F5B716D94C474494AC508434ADF08C07CDBE43B8B58B1AAED2098EAE8C9618A38FE23B1BB92106B7EB383AB8F48F6064727CA08954C02B";
const char k_rsa_qinv[] = "4BAEAC981F4B94F386D0C95B646BF7A5962578CE1836ED0A6C88863A411A8833A0C661F6E98FDAC4D7AE1A0661E9EACBC57E8EFB41D02F0E93547DA565E012C4163F34BEB4D376B727384C38988F170DCC24BEB8701F5C27160DF8D8380B9ACB9B81CD9AB035EB302D8DD71B5C1A20D5D4C4F85ACFBE617AFBAD26B1C375715C";
const uint8_t k_rsa_msg[32] = {0x01, 0x0e, 0x1b, 0x28, 0x35, 0x42, 0x4f, 0x5c, 0x69, 0x76, 0x83, 0x90, 0x9d, 0xaa, 0xb7, 0xc4, 0xd1, 0xde, 0xeb, 0xf8, 0x05, 0x12, 0x1f, 0x2c, 0x39, 0x46, 0x53, 0x60, 0x6d, 0x7a, 0x87, 0x94};
const uint8_t k_rsa_sig[256] = {0xa5, 0x9e, 0xb9, 0x74, 0x53, 0xd9, 0xde, 0xc2, 0xf0, 0x81, 0x96, 0x55, 0xc7, 0x93, 0x12, 0x83, 0xb9, 0xdb, 0x2b, 0xee, 0xca, 0x8f, 0xb2, 0x93, 0x22, 0x24, 0x64, 0x78, 0xe2, 0x3c, 0x11, 0xc7, 0xc9, 0x73, 0xbf, 0x06, 0xa4, 0x52, 0x0e, 0x51, 0x0d, 0x0b, 0x5e, 0x8c, 0x3b, 0x93, 0xea, 0x43, 0xde, 0xaf, 0x3c, 0x7c, 0xfd, 0xf5, 0x53, 0xf5, 0x24, 0x34, 0x34, 0x46, 0x25, 0x29, 0x86, 0x2a, 0xba, 0xa2, 0x3f, 0x55, 0x52, 0xb7, 0xf8, 0x38, 0x32, 0xbd, 0x21, 0xfd, 0x67, 0x06, 0x45, 0xb4, 0x79, 0x4a, 0x43, 0xfb, 0xce, 0x82, 0x85, 0xbc, 0x42, 0x3d, 0x34, 0x42, 0xd9, 0xc4, 0xd4, 0x8d, 0xd0, 0x0d, 0x7d, 0x96, 0x25, 0x34, 0x94, 0x90, 0x30, 0xe2, 0xc5, 0x86, 0x90, 0x70, 0x6b, 0xd9, 0x1a, 0xfd, 0xe1, 0x98, 0x5a, 0x41, 0xaa, 0xa1, 0x0a, 0x8b, 0x6b, 0x86, 0xdd, 0xc5, 0x95, 0xd7, 0xde, 0x1d, 0xd9, 0xeb, 0x46, 0x81, 0x22, 0x8c, 0x6e, 0xc0, 0xbf, 0xb2, 0x22, 0x9b, 0x0d, 0x72, 0x9e, 0xb0, 0x07, 0x6e, 0x62, 0xa4, 0x30, 0xc0, 0x0a, 0x59, 0x34, 0x60, 0x4f, 0x38, 0x45, 0x3e, 0x32, 0xda, 0x3a, 0xf8, 0xc4, 0x3e, 0x25, 0x0e, 0x1e, 0xa2, 0x05, 0xf9, 0x26, 0xd7, 0x1d, 0x60, 0xd5, 0xfa, 0x4f, 0x57, 0xc9, 0xa0, 0x61, 0x62, 0x54, 0x8a, 0x51, 0x9f, 0x7b, 0x12, 0xf5, 0x36, 0x0d, 0xeb, 0xb0, 0x95, 0xb5, 0x79, 0xd8, 0x10, 0x34, 0x91, 0x9a, 0x61, 0x41, 0xe0, 0xce, 0x69, 0xa0, 0xcd, 0x1e, 0x62, 0x1d, 0xd5, 0xfd, 0x90, 0x4b, 0xea, 0x40, 0x47, 0x27, 0x28, 0x8b, 0x00, 0x2a, 0x4a, 0x77, 0x32, 0x5e, 0xc5, 0x86, 0x9b, 0xe6, 0x53, 0x1e, 0x40, 0x7e, 0xb4, 0x0c, 0x16, 0x18, 0x95, 0xa0, 0x57, 0x19, 0x13, 0x20, 0x1a, 0xee, 0x68, 0x38, 0x6c, 0xc1, 0x24, 0x69, 0x1c};

// Number of the test made to fail, 0 for none: 1 HMAC, 2 AES, 3 triple DES, 4 ECDH, 6 the RSA
// signature. Nothing compares against 5, since the ECDSA test has no stored answer. The value
// stays until another is planted.
uint32_t g_planted = 0;

// The build step that signs the image computes the stored value with the
// same key: both take it from the build's TESSERA_INTEGRITY_KEY setting.
#ifndef TESSERA_INTEGRITY_KEY_BYTES
#error "TESSERA_INTEGRITY_KEY_BYTES comes from the build's TESSERA_INTEGRITY_KEY setting"
#endif
// The setting must give 32 bytes: a longer list does not compile, while a shorter one compiles and
// is filled up with zeros.
const uint8_t k_integrity_key_bytes[32] = {TESSERA_INTEGRITY_KEY_BYTES};

// The image as loaded, byte by byte. The region runs over the library's
// own constants and the padding between them, which an address-sanitized
// build marks unreadable, so this copy is exempt from the sanitizer; the
// volatile read keeps the loop from becoming a (checked) library memcpy.
__attribute__((no_sanitize("address"))) void image_copy(uint8_t *to, uintptr_t from, uint32_t n) {
  const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(from);
  for (uint32_t i = 0; i < n; i++) to[i] = p[i];
}

// A known answer compared as stored, or with one bit flipped when the tests
// planted a failure in this test.
bool matches(uint32_t test, const uint8_t *got, const uint8_t *want, uint32_t n) {
  // Only this local copy of the first byte changes. With test 1 planted, an expected 0x53 becomes
  // 0x52, so a correct 0x53 no longer matches. n must be at least 1, because want[0] is read and n
  // - 1 would wrap at zero.
  uint8_t first = want[0];
  if (g_planted == test) first ^= 1;
  return got[0] == first && std::memcmp(got + 1, want + 1, n - 1) == 0;
}

// The ids do not follow digest size: 3 gives 32 bytes and 4 gives 28. An unknown id gives 0.
uint32_t digest_length(uint32_t hash_id) {
  switch (hash_id) {
  case 2: return 20;
  case 3: return 32;
  case 4: return 28;
  case 5: return 48;
  case 6: return 64;
  default: return 0;
  }
}

// One HMAC known answer. The pointers borrow the static tables above, and mac_len has to equal
// digest_length(hash_id) or the test fails.
struct hmac_row {
  uint32_t hash_id;
  const uint8_t *msg;
  uint32_t msg_len;
  const uint8_t *key;
  uint32_t key_len;
  const uint8_t *mac;
  uint32_t mac_len;
};

const hmac_row k_hmac_rows[] = {
    {2, k_hmac_msg, sizeof k_hmac_msg, k_hmac_key1, sizeof k_hmac_key1, k_hmac_mac1, sizeof k_hmac_mac1},
    {6, k_hmac_msg, sizeof k_hmac_msg, k_hmac_key2, sizeof k_hmac_key2, k_hmac_mac2, sizeof k_hmac_mac2},
};

// Exchanges a single 32-bit word with the self-test service. The count word follows the direction:
// 0x10 passes the word as an output buffer, 0x1 as an input buffer. The ops used here are 0 to
// report a state, 1 to read it and 2 to read the strict flag. A service that cannot be opened and
// one that answers non-zero both give false.
bool service_call(uint32_t op, uint32_t *word, bool out) {
  ObjectArg a[1] = {tessera_buf(word, 4)};
  kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_SELFTEST, op, a, out ? ObjectCounts(0x10) : ObjectCounts(0x1));
  return r.opened && r.result == 0;
}

uint32_t &state_word() { return tessera_record()->selftest_state; }

// State 1 is enough here but not in full_done(), and state 3 counts as done in both, so a failed
// sequence is not tried again. If the record has no result, the service is asked; its answer also
// overwrites the record, which is why selftest_lite() can return state_word() right after.
bool lite_done() {
  uint32_t s = state_word();
  if (s == 1 || s == 2 || s == 3) return true;
  s = selftest_query_state();
  return s == 1 || s == 2 || s == 3;
}

bool full_done() {
  uint32_t s = state_word();
  if (s == 2 || s == 3) return true;
  s = selftest_query_state();
  return s == 2 || s == 3;
}

// 1 pass, 0 fail.
int aes_pass(bool encrypt) {
  // Zero marks that no cipher exists; the cleanup below relies on it after a failed init.
  uint32_t h = 0;
  bool ok = koru_SW_Cipher_Init(&h, KORU_SW_AES256) == KORU_SW_OK;
  // The payload length goes by pointer, but the AAD length goes in the size argument with a null
  // pointer.
  uint32_t dir = encrypt ? 0 : 1, mode = KORU_SW_MODE_CCM, payload = 32, aad_len = 32;
  ok = ok && koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4) == KORU_SW_OK;
  uint8_t tag[4];
  std::memcpy(tag, k_ccm_tag, 4);
  // For decryption the planted failure corrupts the expected tag instead of the output, so the
  // cipher's own tag check has to refuse the data.
  if (!encrypt && g_planted == 2) tag[0] ^= 1;
  // The cipher object takes its direction once it knows its mode.
  ok = ok && koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4) == KORU_SW_OK &&
       koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_ccm_key, 32) == KORU_SW_OK &&
       koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_ccm_nonce, 7) == KORU_SW_OK &&
       koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_CCM_PAYLOAD_LEN, &payload, 4) == KORU_SW_OK &&
       koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_CCM_AAD_LEN, nullptr, aad_len) == KORU_SW_OK &&
       koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag, 4) == KORU_SW_OK &&
       koru_SW_AE_UpdateAAD(h, k_ccm_aad, 32) == KORU_SW_OK;
  uint8_t out[32] = {};
  koru_sw_buf in{const_cast<uint8_t *>(encrypt ? k_ccm_pt : k_ccm_ct), 32}, ob{out, 32};
  koru_sw_buf_list ol{&ob, 1};
  ok = ok && koru_SW_CipherData(h, &in, 1, &ol) == KORU_SW_OK;
  // Encryption checks both the tag read back and the ciphertext; decryption compares the plaintext
  // only, as its tag was given to the cipher beforehand.
  if (ok && encrypt) {
    uint8_t got[4] = {};
    ok = koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, got, 4) == KORU_SW_OK && matches(2, got, k_ccm_tag, 4) &&
         matches(2, out, k_ccm_ct, 32);
  } else if (ok) {
    ok = std::memcmp(out, k_ccm_pt, 32) == 0;
  }
  if (h != 0) koru_SW_Cipher_DeInit(&h);
  secure_fill(out, 0, sizeof out);
  return ok ? 1 : 0;
}

// Works on one 8-byte block in ECB mode with a 24-byte key, so no IV is set. The handle is ctx[0].
// A planted failure touches only the encrypting pass, which is enough for selftest_tdes() to fail.
bool tdes_pass(bool encrypt) {
  uint32_t ctx[4] = {};
  bool ok = koru_SW_Cipher_DES_Init(ctx, 1) == KORU_SW_OK;
  uint32_t dir = encrypt ? 0 : 1, mode = KORU_SW_MODE_ECB;
  ok = ok && koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_MODE, &mode, 4) == KORU_SW_OK &&
       koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_DIRECTION, &dir, 4) == KORU_SW_OK &&
       koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_KEY, k_tdes_key, 24) == KORU_SW_OK;
  uint8_t out[8] = {};
  koru_sw_buf in{const_cast<uint8_t *>(encrypt ? k_tdes_pt : k_tdes_ct), 8}, ob{out, 8};
  koru_sw_buf_list ol{&ob, 1};
  ok = ok && koru_SW_CipherDESData(ctx[0], &in, 1, &ol) == KORU_SW_OK &&
       (encrypt ? matches(3, out, k_tdes_ct, 8) : std::memcmp(out, k_tdes_pt, 8) == 0);
  if (ctx[0] != 0) koru_SW_Cipher_DES_DeInit(ctx);
  return ok;
}

// The P-384 domain of the tests, on the heap: the record is large.
ecc_domain *selftest_domain() {
  const ecc_curve_params *c = ecc_selftest_curve(1);
  auto *d = static_cast<ecc_domain *>(koru_malloc(sizeof(ecc_domain)));
  // Lookup and allocation can fail separately, so the shared exit also frees a domain whose curve
  // is missing.
  if (c == nullptr || d == nullptr) {
    koru_free(d);
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  if (koru_SW_GENERIC_ECC_init(d, c->p, c->a, c->b, c->gx, c->gy, c->n, 1) != 0) {
    koru_free(d);
    return nullptr;
  }
  return d;
}

// Wipes the whole record before giving it back, and accepts null. A domain from selftest_domain()
// has to end here whether its test passed or failed.
void free_domain(ecc_domain *d) {
  if (d == nullptr) return;
  secure_fill(d, 0, sizeof *d);
  koru_free(d);
}

// Ties a field of the key to its hex text. The slot is the field's address, so one table serves to
// allocate the numbers and later to wipe and free them.
struct rsa_text {
  s_bigint **slot;
  const char *text;
};

// Ends a sequence at its first failure: logged, reported, state 3.
uint32_t fail(const char *what, const char *sequence) {
  koru_log(KORU_LOG_ERROR, "%s", what);
  koru_log(KORU_LOG_ERROR, "%s", sequence);
  // This logs a third line of its own before it stores and reports the state.
  selftest_set_state(SELFTEST_FAILED);
  return SELFTEST_FAILED;
}

}  // namespace

extern "C" {

const uint8_t *const tessera_integrity_key = k_integrity_key_bytes;
// Without an image (the unit tests link the archive) there is no integrity
// data; libtessera.so replaces this with its own (tessera_integrity_image.cpp).
__attribute__((weak)) tessera_integrity_data tessera_integrity = {0, 0, 0, 0};

// Plant before the sequence runs: once a final state is stored, selftest_lite() and
// selftest_full() return it without running a test. Passing 0 removes the failure.
void selftest_plant_failure(uint32_t test) { g_planted = test; }

// Asks the service on each call and keeps nothing. A failed call reads as not strict, and a
// non-zero flag is reduced to 1, the value callers compare with.
uint32_t strict_mode(void) {
  uint32_t flag = 0;
  return service_call(2, &flag, true) && flag != 0 ? 1 : 0;
}

// The application's own property is looked at first, which saves the service call when it is set.
// Without properties, or with a zero one, strict mode decides.
uint32_t selftest_required(void) {
  const ta_properties *p = tessera_record()->props;
  if (p != nullptr && p->ta_cryptoSelfTest != 0) return 1;
  return strict_mode();
}

void selftest_set_state(uint32_t state) {
  if (state == SELFTEST_FAILED) koru_log(KORU_LOG_ERROR, "SW crypto selftest failed");
  state_word() = state;
  // Only the results 1 to 3 reach the kernel, and a failed report is ignored; the record keeps the
  // state either way.
  if (state >= 1 && state <= 3) service_call(0, &state, false);
}

// A failed call counts as state 0, no result. Either way the record is overwritten, so a lite pass
// held there can be replaced.
uint32_t selftest_query_state(void) {
  uint32_t s = 0;
  if (!service_call(1, &s, true)) s = 0;
  state_word() = s;
  return s;
}

// Computes HMAC-SHA256 over the region and compares it with the stored value. It answers 0 for a
// match, 20 for bad bounds or a different value, and 1 when the HMAC itself could not be computed.
uint32_t integrity_check_module(void) {
  const tessera_integrity_data &g = tessera_integrity;
  // Order is tested before the subtraction, so reversed bounds cannot slip through by wrap-around.
  // The weak default has a value length of 0 rather than 32 and ends here with 20.
  if (g.value_end < g.value_start || g.region_end < g.region_start || g.value_end - g.value_start != 32) return 20;
  uint8_t out[32] = {};
  koru_sw_buf ob{out, 32};
  koru_sw_buf_list ol{&ob, 1};
  uint32_t h = 0;
  if (koru_SW_Hmac_Init(&h, KORU_SW_SHA256) != KORU_SW_OK) return 1;
  uint32_t r = koru_SW_Hash_SetParam(h, KORU_SW_HASH_PARAM_HMAC_KEY, tessera_integrity_key, 32, KORU_SW_SHA256);
  // The image is read a chunk at a time through a copy of its own (see
  // image_copy), so the HMAC never reads the image directly.
  uint8_t chunk[256];
  // The last chunk is cut to what remains: 600 bytes are fed as 256, 256 and 88. An error stops
  // the loop through r.
  for (uintptr_t at = g.region_start; r == KORU_SW_OK && at < g.region_end;) {
    uint32_t n = g.region_end - at < sizeof chunk ? static_cast<uint32_t>(g.region_end - at) : sizeof chunk;
    image_copy(chunk, at, n);
    koru_sw_buf part{chunk, n};
    r = koru_SW_Hmac_Update(h, &part, 1);
    at += n;
  }
  if (r == KORU_SW_OK) r = koru_SW_Hmac_Final(h, &ol);
  // Reached on errors too, so a handle that was opened is closed on each path.
  koru_SW_Hmac_Deinit(&h);
  secure_fill(chunk, 0, sizeof chunk);
  if (r != KORU_SW_OK) return 1;
  return timesafe_memcmp(out, reinterpret_cast<const void *>(g.value_start), 32) == 0 ? 0 : 20;
}

// Hands out the stored value only after it has been checked against the image. Both outputs are
// left alone on an error; 16 means a null pointer or fewer than 32 bytes of room.
uint32_t selftest_integrity_value(void *buf, uint32_t len, uint32_t *out_len) {
  if (buf == nullptr || out_len == nullptr || len < 32) return 16;
  const tessera_integrity_data &g = tessera_integrity;
  if (g.value_end < g.value_start || g.value_end - g.value_start != 32) return 20;
  uint32_t r = integrity_check_module();
  if (r != 0) return r;
  std::memcpy(buf, reinterpret_cast<const void *>(g.value_start), 32);
  *out_len = 32;
  return 0;
}

uint32_t selftest_hmac(void) {
  for (const hmac_row &r : k_hmac_rows) {
    uint8_t out[64] = {};
    uint32_t n = digest_length(r.hash_id);
    koru_sw_buf msg{const_cast<uint8_t *>(r.msg), r.msg_len}, ob{out, n};
    koru_sw_buf_list ol{&ob, 1};
    // The length comparison has to come before matches(), which would otherwise run with a length
    // of 0 for an unknown hash id.
    if (koru_SW_Hmac(r.key, r.key_len, &msg, 1, &ol, r.hash_id) != KORU_SW_OK || r.mac_len != n ||
        !matches(1, out, r.mac, n))
      return 1;
  }
  return 0;
}

// The passes answer 1 for success, the self tests 0. Decryption is run only if encryption passed.
uint32_t selftest_aes(void) { return aes_pass(true) == 1 && aes_pass(false) == 1 ? 0 : 1; }

uint32_t selftest_tdes(void) { return tdes_pass(true) && tdes_pass(false) ? 0 : 1; }

// Derives a shared value from a fixed private key and a fixed peer point and compares its 48
// bytes, the width of a P-384 coordinate. The derivation needs all three converted inputs, so the
// chain stops at the first step that fails.
uint32_t selftest_ecdh(void) {
  ecc_domain *d = selftest_domain();
  if (d == nullptr) return 1;
  ecc_affine_point peer{};
  ecc_bigval priv{}, shared{};
  uint8_t out[48] = {};
  bool ok = koru_SW_GENERIC_ECC_binary_to_bigval(&peer.x, k_ecdh_peer_x, 48, d, 0) == 0 &&
            koru_SW_GENERIC_ECC_binary_to_bigval(&peer.y, k_ecdh_peer_y, 48, d, 0) == 0 &&
            koru_SW_GENERIC_ECC_binary_to_bigval(&priv, k_ecdh_priv, 48, d, 0) == 0 &&
            koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &priv, &peer, d) == 0 &&
            koru_SW_GENERIC_ECC_bigval_to_binary(out, 48, &shared, d, 1) == 0 && matches(4, out, k_ecdh_shared, 48);
  // Runs on failure as well, so neither the private value nor the shared one is left on the stack.
  secure_fill(&priv, 0, sizeof priv);
  secure_fill(&shared, 0, sizeof shared);
  secure_fill(out, 0, sizeof out);
  free_domain(d);
  return ok ? 0 : 1;
}

// The key pair is generated on each run, so there is no stored signature to compare with; the test
// signs with the private half and verifies with the public half.
uint32_t selftest_ecdsa(void) {
  ecc_domain *d = selftest_domain();
  if (d == nullptr) return 1;
  ecc_bigval priv{};
  ecc_affine_point pub{};
  bool ok = koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, d) == 0;
  if (ok && strict_mode() != 1) {
    // Strict mode runs the pairwise test inside the generation; otherwise
    // it runs here.
    uint8_t digest[32];
    // A fixed pattern modulo 256 stands in for a real digest: i = 1 gives 36, and i = 9 gives 268,
    // stored as 12.
    for (uint32_t i = 0; i < 32; i++) digest[i] = static_cast<uint8_t>(i * 29 + 7);
    ecc_bigval sig[2] = {};
    ok = koru_SW_GENERIC_ECDSA_sign(digest, 32, &priv, sig, d) == 0 &&
         koru_SW_GENERIC_ECDSA_verify(digest, 32, &pub, sig, d) == 0;
  }
  secure_fill(&priv, 0, sizeof priv);
  free_domain(d);
  return ok ? 0 : 1;
}

// Signs, verifies, encrypts and decrypts with one 2048-bit key, switching key.type between private
// and public form. The signature is compared with a stored one, as PKCS#1 v1.5 signing has no
// random part; the encryption padding does, so that half is checked by a round trip.
uint32_t selftest_rsa(void) {
  koru_rsa_key key{};
  const rsa_text parts[] = {{&key.n, k_rsa_n},   {&key.e, k_rsa_e},   {&key.d, k_rsa_d},
                            {&key.p, k_rsa_p},   {&key.q, k_rsa_q},   {&key.dp, k_rsa_dp},
                            {&key.dq, k_rsa_dq}, {&key.qinv, k_rsa_qinv}};
  bool ok = true;
  for (const rsa_text &t : parts) {
    // The number must exist before text is read into it. A failure only clears ok and the loop
    // goes on; the key began zeroed, so the cleanup can tell filled slots from empty ones.
    if (koru_util_init_s_bigint(t.slot) != 0 ||
        koru_BIGINT_read_radix(reinterpret_cast<BIGINT *>(*t.slot), t.text, 16) != 0)
      ok = false;
  }
  key.bits = 2048;
  auto *sig = static_cast<uint8_t *>(koru_malloc(256));
  auto *ct = static_cast<uint8_t *>(koru_malloc(256));
  ok = ok && sig != nullptr && ct != nullptr;
  // Carries the buffer size into the call and the produced length out of it.
  uint32_t len = 256;
  if (ok) {
    key.type = KORU_RSA_KEY_PRIVATE_CRT;
    ok = koru_rsa_sign_ex(&key, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, k_rsa_msg, 32, sig, &len) ==
             0 &&
         len == 256 && matches(6, sig, k_rsa_sig, 256);
  }
  if (ok) {
    key.type = KORU_RSA_KEY_PUBLIC;
    ok = koru_rsa_verify_signature_ex(&key, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, k_rsa_msg, 32,
                                      sig, 256) == 0;
  }
  uint32_t ctlen = 256;
  if (ok) {
    ok = koru_rsa_encrypt(&key, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, k_rsa_msg, 32, ct, &ctlen) == 0 &&
         std::memcmp(ct, k_rsa_msg, 32) != 0;
  }
  if (ok) {
    key.type = KORU_RSA_KEY_PRIVATE_CRT;
    // The signature buffer is reused for the plaintext, so its full size is put back before the
    // call; a right result shortens it to 32.
    len = 256;
    ok = koru_rsa_decrypt(&key, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct, ctlen, sig, &len) == 0 && len == 32 &&
         std::memcmp(sig, k_rsa_msg, 32) == 0;
  }
  if (sig != nullptr) secure_fill(sig, 0, 256);
  if (ct != nullptr) secure_fill(ct, 0, 256);
  koru_free(sig);
  koru_free(ct);
  // The numbers are wiped before they are freed, and a slot that never got one is skipped.
  for (const rsa_text &t : parts) {
    if (*t.slot != nullptr) {
      secure_fill(*t.slot, 0, sizeof(s_bigint));
      koru_util_free_s_bigint(*t.slot);
    }
  }
  return ok ? 0 : 1;
}

uint32_t selftest_lite(void) {
  if (lite_done()) return state_word();
  // Set directly, without a report to the kernel. Provider calls made by the tests may ask
  // selftest_gate(), which passes them in this state; without it they would start the sequence
  // again.
  state_word() = SELFTEST_RUNNING;
  const char *seq = "Tesseralib lite mode crypto selftest failed";
  // The image check is made only in strict mode, so elsewhere a build without integrity data can
  // still pass.
  if (strict_mode() == 1 && integrity_check_module() != 0) return fail("integrity_check_module() failed", seq);
  if (selftest_hmac() != 0) return fail("selftest_hmac() failed", seq);
  if (selftest_aes() != 0) return fail("selftest_aes() failed", seq);
  selftest_set_state(SELFTEST_LITE_PASSED);
  return SELFTEST_LITE_PASSED;
}

// A stored lite pass does not shorten this: HMAC and AES are run again before the rest, and the
// new result replaces the lite one.
uint32_t selftest_full(void) {
  if (full_done()) return state_word();
  state_word() = SELFTEST_RUNNING;
  koru_log(KORU_LOG_PROGRESS, "Running full mode crypto selftest");
  const char *seq = "Tesseralib full mode crypto selftest failed";
  if (strict_mode() == 1 && integrity_check_module() != 0) return fail("integrity_check_module() failed", seq);
  if (selftest_hmac() != 0) return fail("selftest_hmac() failed", seq);
  if (selftest_aes() != 0) return fail("selftest_aes() failed", seq);
  if (selftest_tdes() != 0) return fail("selftest_tdes() failed", seq);
  if (selftest_ecdh() != 0) return fail("selftest_ecdh() failed", seq);
  if (selftest_ecdsa() != 0) return fail("selftest_ecdsa() failed", seq);
  if (selftest_rsa() != 0) return fail("selftest_rsa() failed", seq);
  selftest_set_state(SELFTEST_FULL_PASSED);
  return SELFTEST_FULL_PASSED;
}

// Answers 1 to let the provider go on and 0 to refuse. Once the stored state is 3, both sequences
// return it without a run, so categories 0 to 3 and 5 to 7 stay refused wherever self tests are
// required.
uint32_t selftest_gate(uint32_t category) {
  if (selftest_required() == 0) return 1;
  if (state_word() == SELFTEST_RUNNING) return 1;
  // Category 4 reaches the default below and is let through as well, without a test.
  if (category > 7) return 1;
  switch (category) {
  case 1:
  case 2:
  case 5:
  case 7: return selftest_full() == SELFTEST_FULL_PASSED ? 1 : 0;
  case 0:
  case 3:
  case 6: {
    uint32_t s = selftest_lite();
    // A full pass covers the lite one, and selftest_lite() returns it when it is already stored.
    return s == SELFTEST_LITE_PASSED || s == SELFTEST_FULL_PASSED ? 1 : 0;
  }
  default: return 1;
  }
}

}  // extern "C"
