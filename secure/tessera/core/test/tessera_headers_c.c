/* Trusted applications may be written in C: every public header of tessera
 * must compile as C on its own and together. */
#include "koru_not_offered.h"
#include "koru_object.h"
#include "koru_pkcs8.h"
#include "koru_rsa.h"
#include "koru_services.h"
#include "koru_bigint.h"
#include "koru_stor.h"
#include "koru_ecc.h"
#include "koru_pkey.h"
#include "koru_utils.h"
#include "tee_internal_api.h"
#include "tee_internal_bigint.h"
#include "tessera.h"
#include "tessera_posix.h"

int tessera_headers_c_check(void) {
  Object o = {0, 0};
  return Object_is_null(o) + (int)sizeof(tessera_start_record) + koru_i2c_open(1, 2) + (int)sizeof(GPParams) +
         (int)sizeof(koru_stor_device_info) + (int)TESSERA_FS_PATH_MAX;
}
