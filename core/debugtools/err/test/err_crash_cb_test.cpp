// Crash-callback registration: ten slots, first free one wins, no removal.
#include <gtest/gtest.h>

#include "err.h"

namespace {

template <int N>
void cb() {}

TEST(ErrCrashCb, EleventhRegistrationIsRefusedAndFirstTenFillSlotsInOrder) {
  err_crash_cb cbs[] = {cb<0>, cb<1>, cb<2>, cb<3>, cb<4>, cb<5>, cb<6>, cb<7>, cb<8>, cb<9>};
  for (err_crash_cb f : cbs) EXPECT_EQ(err_crash_cb_register(f), 1u);
  EXPECT_EQ(err_crash_cb_register(cb<10>), 0u);
  for (unsigned i = 0; i < ERR_CRASH_CB_SLOTS; i++) {
    EXPECT_EQ(err_crash_record.callbacks[i].function, (uint32_t)reinterpret_cast<uintptr_t>(cbs[i]));
    EXPECT_EQ(err_crash_record.callbacks[i].called, 0u);
  }
}

}  // namespace
