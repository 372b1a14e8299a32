// The "+++" escape detection of a G-Link serial data stream, as a state
// machine over received items and guard-timer expiries: state 1 means a
// guard time of silence was seen, 2 to 4 count the "+" that followed in
// short items, and an expiry in state 4 (silence after them) is the escape.
#ifndef GLINK_SIO_ESCAPE_H
#define GLINK_SIO_ESCAPE_H

#include <stdint.h>

namespace glink_sio_escape {

constexpr uint32_t kGuardMs = 900;

// The state after one received item of len bytes.
uint8_t on_item(uint8_t state, const uint8_t *data, uint32_t len);

// The state after the guard timer expired; *escape set when the escape
// callback is due (the timer then restarts). An unknown state is fatal.
uint8_t on_expiry(uint8_t state, bool *escape);

}  // namespace glink_sio_escape

#endif
