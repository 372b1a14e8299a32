// Non-IP data calls: what is refused before the data-call layer is asked.
#include <gtest/gtest.h>

#include "nimb_nipd.h"
#include "nimb_os_env.h"

namespace {

struct seen {
  int events = 0;
};

void on_event(nimb_nipd_handle, uint32_t, const void *, uint32_t, uint8_t, void *user) {
  static_cast<seen *>(user)->events++;
}

// A cid without a call sends nothing, and an activation whose profile
// cannot be read as a non-IP one keeps no data-service handle for the cid.
TEST(NimbNipd, ACidWithoutACallRefusesItsDataAndAFailedActivationLeavesItSo) {
  nimbt::boot([] {
    EXPECT_EQ(nimb_nipd_init(nullptr, on_event, nullptr), -1);
    seen s;
    nimb_nipd_handle h = nullptr;
    ASSERT_EQ(nimb_nipd_init(&h, on_event, &s), 1);
    ASSERT_NE(h, nullptr);
    const uint8_t data[4] = {1, 2, 3, 4};
    struct row {
      uint8_t cid;
      int32_t want;
    } rows[] = {{1, -1}, {19, -1}, {20, -1}, {255, -1}};
    for (const row &r : rows) EXPECT_EQ(nimb_nipd_send(h, r.cid, data, sizeof data), r.want) << int(r.cid);
    uint8_t state = 0xEE;
    EXPECT_EQ(_nimb_nipd_get_status_cid(h, 20, &state), -1);
    EXPECT_EQ(state, 0xEE);
    EXPECT_EQ(_nimb_nipd_get_status_cid(h, 19, &state), 1);
    EXPECT_EQ(state, 0);
    // No modem answers here: the profile cannot be read.
    EXPECT_EQ(nimb_nipd_activate(h, 1, nullptr, nullptr, 1), 0);
    EXPECT_EQ(nimb_nipd_send(h, 1, data, sizeof data), -1);
    EXPECT_EQ(nimb_nipd_deactivate(h, 1), 1);
    EXPECT_EQ(s.events, 0);
    EXPECT_EQ(nimb_nipd_deinit(nullptr), 0);
    EXPECT_EQ(nimb_nipd_deinit(h), 1);
  });
}

}  // namespace
