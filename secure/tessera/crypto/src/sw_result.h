// The koru_SW front ends' one translation of provider results.
#pragma once
#include "koru_sw.h"
#include "prov.h"

static inline uint32_t sw_result(prov_result r) {
  switch (r) {
  case PROV_OK:
    return KORU_SW_OK;
  case PROV_ERR_PARAM:
    return KORU_SW_INVALID_ARG;
  case 3:
    return KORU_SW_WRONG_SIZE;
  case PROV_ERR_UNSUPPORTED:
    return KORU_SW_NOT_SUPPORTED;
  case PROV_ERR_NOMEM:
    return KORU_SW_NO_MEMORY;
  default:
    return KORU_SW_FAILURE;
  }
}
