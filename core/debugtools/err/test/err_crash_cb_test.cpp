// Crash-callback registration: ten slots, first free one wins, no removal.
#include <gtest/gtest.h>
#include <string.h>

#include "err.h"

namespace {

template <int N>
void cb() {}

// The slots are the crash record's, which outlives a test: each starts
// from free slots and gives back what the ones before it registered.
class ErrCrashCb : public ::testing::Test {
 protected:
  void SetUp() override {
    memcpy(saved_, err_crash_record.callbacks, sizeof saved_);
    memset(err_crash_record.callbacks, 0, sizeof err_crash_record.callbacks);
  }
  void TearDown() override { memcpy(err_crash_record.callbacks, saved_, sizeof saved_); }

 private:
  err_crash_cb_slot saved_[ERR_CRASH_CB_SLOTS];
};

TEST_F(ErrCrashCb, EleventhRegistrationIsRefusedAndFirstTenFillSlotsInOrder) {
  err_crash_cb cbs[] = {cb<0>, cb<1>, cb<2>, cb<3>, cb<4>, cb<5>, cb<6>, cb<7>, cb<8>, cb<9>};
  for (err_crash_cb f : cbs) EXPECT_EQ(err_crash_cb_register(f), 1u);
  EXPECT_EQ(err_crash_cb_register(cb<10>), 0u);
  for (unsigned i = 0; i < ERR_CRASH_CB_SLOTS; i++) {
    EXPECT_EQ(err_crash_record.callbacks[i].function, (uint32_t)reinterpret_cast<uintptr_t>(cbs[i]));
    EXPECT_EQ(err_crash_record.callbacks[i].called, 0u);
  }
}

}  // namespace
