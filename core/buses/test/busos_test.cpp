// The bus OS layers: handle kinds, bounded copies, and waits that end at
// their time-out on the virtual clock.
#include <gtest/gtest.h>

#include "board.h"
#include "bus_test_env.h"
#include "busos_common.h"
#include "ibusos.h"
#include "memheap.h"
#include "tx_port.h"

namespace {

// Checks the I2C and SPI variants of the OS layer side by side, as they differ in places: what
// closing a handle does, and which code a short copy returns. Each body runs inside bst::run, and
// the wait test measures elapsed time with the board clock.
TEST(BusOs, CloseHandleDispatchesOnTheKindByte) {
  bst::run([] {
    I2COS_CRITSEC_HANDLE cs = nullptr;
    ASSERT_EQ(I2COS_CreateCriticalSection(&cs), 0u);
    EXPECT_EQ(IBUSOS_CloseHandle(cs), 0u);  // the SPI layer leaves critical sections alone
    EXPECT_EQ(I2COS_EnterCriticalSection(cs), 0u);
    EXPECT_EQ(I2COS_LeaveCriticalSection(cs), 0u);
    EXPECT_EQ(I2COS_CloseHandle(cs), 0u);
    uint8_t *odd = static_cast<uint8_t *>(sys_malloc(8));
    // The first byte of a handle is its kind; 2 is one that both close functions refuse, so the
    // block is still the test's to free.
    odd[0] = 2;
    EXPECT_EQ(IBUSOS_CloseHandle(odd), IBUSOS_ERROR_INVALID_HANDLE_TYPE);
    EXPECT_EQ(I2COS_CloseHandle(odd), I2COS_ERROR_INVALID_HANDLE_TYPE);
    sys_free(odd);
  });
}

TEST(BusOs, ShortCopiesCopyTheDestinationAndSaySo) {
  bst::run([] {
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
    EXPECT_EQ(IBUSOS_Memcpy(dst, 4, src, 8), IBUSOS_ERROR_SHORT_COPY);
    EXPECT_EQ(dst[3], 4);
    // Four bytes fit, so the fifth keeps its initial zero even though the source holds eight.
    EXPECT_EQ(dst[4], 0);
    EXPECT_EQ(I2COS_Memcpy(dst, 8, src, 8), 0u);
    EXPECT_EQ(I2COS_Memcpy(dst, 2, src, 8), 0xFFFFFFFFu);
  });
}

TEST(BusOs, WaitsEndAtTheirTimeOutInMilliseconds) {
  bst::run([] {
    I2COS_EVENT_HANDLE e = nullptr;
    ASSERT_EQ(I2COS_CreateEvent(&e), 0u);
    uint64_t t0 = board_clock_now();
    EXPECT_EQ(I2COS_Wait(e, 3), I2COS_WAIT_TIMEOUT);
    uint64_t waited = board_clock_now() - t0;
    // At least the time asked, at most one kernel tick more.
    EXPECT_GE(waited, 3 * BOARD_COUNTS_PER_MS);
    EXPECT_LE(waited, 3 * BOARD_COUNTS_PER_MS + TX_PORT_COUNTS_PER_TICK);
    I2COS_SetEvent(e);
    EXPECT_EQ(I2COS_Wait(e, 3), I2COS_WAIT_SET);
    I2COS_ClearEvent(e);
    // Without the clear, the event set above could end this wait early and hide a missing
    // time-out.
    EXPECT_EQ(I2COS_Wait(e, 1), I2COS_WAIT_TIMEOUT);
    I2COS_CloseHandle(e);
    IBUSOS_EVENT_HANDLE s = nullptr;
    ASSERT_EQ(IBUSOS_CreateEvent(&s), 0u);
    EXPECT_EQ(IBUSOS_Wait(s, 2), IBUSOS_ERROR_TIMEOUT);
    IBUSOS_SetEvent(s);
    EXPECT_EQ(IBUSOS_Wait(s, 2), 0u);
    IBUSOS_CloseHandle(s);
  });
}

}  // namespace
