// The package's signature: an ECDSA P-256 signature over the SHA-256 of the
// package header's first 0xDE bytes (tag, baseline names and the digest
// that covers every partition header and section), so one check vouches
// for the whole package. The verification key is the PEM file
// FOTA_PKG_KEY_PATH, in a reserved area applications cannot write. The
// image carries no key of its own: a key built in would be one whose
// private half has to live somewhere, and anyone holding it could sign an
// update every module installs. Without the file every package is refused.
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include "efs.h"
#include "fota_i.h"
#include "nimb_fota.h"

namespace {

// The key file, terminated for the PEM parser; false when there is none.
bool key_file_read(char *buf, uint32_t room, uint32_t *length) {
  int fd = efs_open(FOTA_PKG_KEY_PATH, EFS_O_RDONLY);
  if (fd < 0) return false;
  uint32_t used = 0;
  int32_t n = 0;
  while (used + 1 < room && (n = efs_read(fd, buf + used, room - 1 - used)) > 0) used += (uint32_t)n;
  efs_close(fd);
  buf[used] = 0;
  *length = used + 1;
  return true;
}

}  // namespace

extern "C" uint32_t fota_package_signature_verify(const uint8_t header[FOTA_PKG_HEADER_SIZE]) {
  uint32_t len = (uint32_t)header[FOTA_PKG_SIG_OFFSET] | (uint32_t)header[FOTA_PKG_SIG_OFFSET + 1] << 8;
  if (len == 0 || len > FOTA_PKG_SIG_MAX) {
    fota_trace("Package not signed");
    return FOTA_RES_SIGNATURE;
  }
  char file[512];
  uint32_t file_len = 0;
  if (!key_file_read(file, sizeof file, &file_len)) {
    fota_trace("No package key installed (%s): package refused", FOTA_PKG_KEY_PATH);
    return FOTA_RES_NO_KEY;
  }
  const unsigned char *key = reinterpret_cast<const unsigned char *>(file);
  const size_t key_len = file_len;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  uint32_t code = FOTA_RES_SIGNATURE;
  if (mbedtls_pk_parse_public_key(&pk, key, key_len) != 0 || !mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECDSA)) {
    // A broken key file refuses every package rather than falling back.
    fota_trace("Package key unusable");
  } else {
    uint8_t digest[32];
    mbedtls_sha256_ret(header, FOTA_PKG_SIG_OFFSET, digest, 0);
    if (mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest, header + FOTA_PKG_SIG_OFFSET + 2, len) == 0)
      code = FOTA_RES_OK;
    else
      fota_trace("Package signature Error");
  }
  mbedtls_pk_free(&pk);
  return code;
}
