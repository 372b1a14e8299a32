// The "SystemTimer" properties of this build: the timer block, the frame the
// timer services program, and the frame's interrupt.
#include "board.h"
#include "dalprop.h"
#include "timetick.h"

namespace {

// Publishes the timer's base, offsets and interrupt number as a constant table of name and value
// pairs; the static_asserts stop the build if the addresses or the interrupt drift from the
// board's definitions.
constexpr uint32_t kBase = 0x0B000000;
constexpr uint32_t kFrameOffset = 0x21000;
constexpr uint32_t kAccessOffset = 0x20000;
constexpr uint32_t kIntVector = 38;
static_assert(kBase + kFrameOffset == BOARD_SYSTEM_TIMER_FRAME_BASE);
static_assert(kBase + kAccessOffset == BOARD_SYSTEM_TIMER_ACCESS_BASE);
static_assert(kIntVector == BOARD_SYSTEM_TIMER_FRAME_IRQ);

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}

const DalPropSourceEntry kEntries[] = {
    u32("TLXMER_BASE", kBase),
    u32("TLXMER_OFFSET", kFrameOffset),
    u32("TLXMER_FRAME", 0),
    u32("TLXMER_AC_OFFSET", kAccessOffset),
    u32("TLXMER_INTVECTNUM", kIntVector),
    u32("TLXMER_CNT_VIRTUAL_OFFSET", 8),
    u32("TLXMER_CVAL_VIRTUAL_OFFSET", 16),
};

}  // namespace

// With no ids listed, the device is described by its name alone; extern "C" also gives this const
// object the external linkage it would otherwise lack.
extern "C" const DalPropDeviceSource dalprop_src_timetick = {
    .device_name = TIMETICK_DEVICE_NAME,
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
