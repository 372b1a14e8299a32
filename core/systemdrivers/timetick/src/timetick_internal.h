// Shared inside the timetick component: the "SystemTimer" property names
// and the resets that let a test bring up a fresh board in the same process.
#ifndef TIMETICK_INTERNAL_H
#define TIMETICK_INTERNAL_H

#include <stdint.h>

namespace timetick_prop {
constexpr const char *kBase = "TLXMER_BASE";
constexpr const char *kFrameOffset = "TLXMER_OFFSET";
constexpr const char *kFrame = "TLXMER_FRAME";
constexpr const char *kAccessOffset = "TLXMER_AC_OFFSET";
constexpr const char *kIntVector = "TLXMER_INTVECTNUM";
constexpr const char *kCounterOffset = "TLXMER_CNT_VIRTUAL_OFFSET";
constexpr const char *kCompareOffset = "TLXMER_CVAL_VIRTUAL_OFFSET";
} // namespace timetick_prop

// Drop the handles the busy-wait and the legacy count keep for the life of
// the system (the image never calls these).
void busywait_reset();
void timetick_legacy_reset();

#endif
