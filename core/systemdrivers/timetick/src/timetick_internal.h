// The "SystemTimer" properties of this build, shared by the device and the
// busy-wait; they become property reads once the device configuration has
// its property blocks.
#ifndef TIMETICK_INTERNAL_H
#define TIMETICK_INTERNAL_H

#include <stdint.h>

#include "board.h"

namespace timetick_prop {
constexpr uint32_t kBase = 0x0B000000;         // "TLXMER_BASE"
constexpr uint32_t kFrameOffset = 0x21000;     // "TLXMER_OFFSET"
constexpr uint32_t kFrame = 0;                 // "TLXMER_FRAME"
constexpr uint32_t kAccessOffset = 0x20000;    // "TLXMER_AC_OFFSET"
constexpr uint32_t kIntVector = 38;            // "TLXMER_INTVECTNUM"
constexpr uint32_t kCounterOffset = 8;         // "TLXMER_CNT_VIRTUAL_OFFSET"
constexpr uint32_t kCompareOffset = 16;        // "TLXMER_CVAL_VIRTUAL_OFFSET"

static_assert(kBase + kFrameOffset == BOARD_SYSTEM_TIMER_FRAME_BASE);
static_assert(kBase + kAccessOffset == BOARD_SYSTEM_TIMER_ACCESS_BASE);
static_assert(kIntVector == BOARD_SYSTEM_TIMER_FRAME_IRQ);
} // namespace timetick_prop

#endif
