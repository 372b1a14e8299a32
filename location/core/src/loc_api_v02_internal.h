// What the parts of the NEXO location engine share: the message codec's
// accessors and the checks its conversions make of a number.
#ifndef LOC_API_V02_INTERNAL_H
#define LOC_API_V02_INTERNAL_H

#include "loc_api_v02.h"

#include <math.h>

#include "loc_nexo_v02.h"

namespace ravel_core {

using loc_nexo::get;

inline bool finite_f(float v) { return isfinite(v) != 0; }

// An uncertainty is kept only when it is a real, non-negative number.
inline bool uncertainty(const uint8_t *ind, uint32_t validAt, uint32_t at, float &out) {
  if (!ind[validAt]) return false;
  float v = get<float>(ind, at);
  if (!finite_f(v) || v < 0) return false;
  out = v;
  return true;
}

}  // namespace ravel_core

#endif
