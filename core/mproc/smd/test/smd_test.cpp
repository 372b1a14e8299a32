// SMD's client calls without its level threads running: what is answered
// at once and what waits in the level's queue, and the channel table's
// sharing of one entry by two openers.
#include <gtest/gtest.h>

#include "mproc_test_env.h"
#include "smd.h"
#include "smd_internal.h"
#include "smem.h"
#include "smsm.h"

namespace {

void tx(void *, uint8_t **, uint32_t *len) { *len = 0; }
void rx(void *, uint32_t, uint8_t **, uint32_t *size) { *size = 0; }
uint32_t skip(void *, uint32_t n) { return n; }

void with_smd(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    smsm_init();
    smd_init();
    body();
  });
}

TEST(Smd, AReadingIoctlIsAnsweredAtOnceAndAnyOtherWaitsInTheQueue) {
  with_smd([] {
    smd_open_param param{SMD_OPEN_FIFO_SIZE, 2048, 0, 0};
    smd_port_id id = smd_open_memcpy_3("QUEUED", SMD_APPS_MODEM, nullptr, tx, rx, skip, &param);
    smd_port *p = smd_port_get(id);
    ASSERT_NE(p, nullptr);
    uint32_t v = 0;
    smd_ioctl_arg get{0, 0, nullptr, nullptr, &v, nullptr};
    smd_ioctl(id, SMD_IOCTL_GET_MAX_XFER, &get);
    EXPECT_EQ(v, 2048u - 4);
    smd_ioctl_arg set{100, 0, nullptr, nullptr, nullptr, nullptr};
    smd_ioctl(id, SMD_IOCTL_SET_MAX_XFER, &set);
    EXPECT_EQ(p->queued_ioctls, 1u);
    smd_ioctl(id, SMD_IOCTL_GET_MAX_XFER, &get);
    EXPECT_EQ(v, 2048u - 4);  // the set has not run yet
    // A kick before the port is open is remembered, not queued.
    smd_kick_write(id);
    EXPECT_TRUE(p->kick_write);
    EXPECT_FALSE(p->process_queued);
  });
}

TEST(Smd, TwoOpenersOfOneNameShareTheEntryAndASecondRecordIsFatal) {
  with_smd([] {
    smd_port_id a = smd_alloc_channel("SHARED", SMD_APPS_MODEM, SMD_XFR_STREAM);
    smd_port_id b = smd_alloc_channel("SHARED", SMD_APPS_MODEM, SMD_XFR_NONE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a >> 8, SMEM_HOST_MODEM);
    EXPECT_NE(a & 0xFF, 0);  // index 0 is kept for "DS"
    EXPECT_EQ(smd_alloc_channel("DS", SMD_APPS_MODEM, SMD_XFR_NONE), (smd_port_id)(SMEM_HOST_MODEM << 8));
    EXPECT_EQ(smd_set_xfr_type(a, SMD_XFR_STREAM), SMD_XFR_RESULT_SET);
    EXPECT_EQ(smd_set_xfr_type(a, SMD_XFR_PACKET), SMD_XFR_RESULT_CONFLICT);
    EXPECT_EQ(smd_set_xfr_type(a, 3), SMD_XFR_RESULT_BAD);
    smd_port_alloc(a);
    EXPECT_DEATH(smd_port_alloc(a), "");
  });
}

}  // namespace
