// The PWM block: a channel-enable register and per channel its high count,
// second count, period and an update register that takes the new values.
#ifndef BOARD_PWM_H
#define BOARD_PWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_PWM_BASE 0x000C0000u
#define BOARD_PWM_SIZE 0x00004000u
#define BOARD_PWM_CHANNELS 2u

/* Test control (takes the machine lock): the values a channel runs with,
 * as last taken by an update, and whether it is enabled. */
typedef struct {
  uint32_t period, high, second;
  int enabled;
  uint32_t updates;
} board_pwm_channel_state;
void board_pwm_channel(uint32_t channel, board_pwm_channel_state *out);

#ifdef __cplusplus
}
#endif

#endif
