// The built-in trusted root of the HTTPS package downloads (fota_http_root.cpp).
#ifndef FOTA_HTTP_ROOT_H
#define FOTA_HTTP_ROOT_H

#include <stdint.h>

extern const uint8_t kFotaHttpRoot[947];

#endif
