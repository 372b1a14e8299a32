// The escape detection's transitions.
#include "glink_sio_escape.h"

#include "err.h"

namespace glink_sio_escape {

namespace {
// In states 1 and 2 a short item advances the count by one per "+" and any
// other byte starts over.
uint8_t count_plus(uint8_t state, const uint8_t *data, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    if (data[i] != '+') return 0;
    state++;
  }
  return state;
}
}  // namespace

uint8_t on_item(uint8_t state, const uint8_t *data, uint32_t len) {
  switch (state) {
  case 0: return 0;
  case 1: return len < 4 ? count_plus(state, data, len) : 0;
  case 2: return len < 3 ? count_plus(state, data, len) : 0;
  case 3: return len == 1 && data[0] == '+' ? 4 : 0;
  case 4:
  case 5: return len ? 0 : state;
  default: ERR_FATAL(state, len, 0);
  }
  return 0;
}

uint8_t on_expiry(uint8_t state, bool *escape) {
  *escape = false;
  switch (state) {
  case 0:
  case 2:
  case 3: return 1;
  case 1: return 1;
  case 5: return 0;
  case 4: *escape = true; return 0;
  default: ERR_FATAL(state, 0, 0);
  }
  return 0;
}

}  // namespace glink_sio_escape
