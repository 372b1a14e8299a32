// NPA remote resources against the board's RPM model: defined before the
// RPM client starts, requests forwarded as key-value requests with the
// acknowledgement waited for (or not), the polling barrier, and next-active
// requests beyond the payload budget deferred and then flushed, not lost.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board_rpm.h"
#include "glink.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "npa_remote.h"
#include "rpm.h"
#include "rpm_internal.h"
#include "rpm_test_env.h"

namespace {

constexpr uint32_t kClk1 = RPM_KEY('c', 'l', 'k', '1');
constexpr uint32_t kKHz = RPM_KEY('K', 'H', 'z', 0);

struct remote {
  char name[16];
  uint32_t rpm[2];
  npa_remote_resource_definition def{};
  remote(uint32_t id, npa_resource_driver_fcn variant = npa_remote_resource_available) {
    snprintf(name, sizeof name, "/clk/t%u", id);
    rpm[0] = kClk1;
    rpm[1] = id;
    def = {name, reinterpret_cast<const char *>(rpm), NPA_RPM_PROTOCOL, &npa_plugin_max, variant, "KHz",
           0xFFFFFFFF, 0, nullptr, nullptr};
  }
};

int g_built;
void built(void *, unsigned int, void *, unsigned int) { g_built++; }

TEST(NpaRemote, ADefinitionWaitsForTheRpmAndItsInitialStateIsSent) {
  static remote r(0);
  g_built = 0;
  rpm_test::run(
      [] {
        EXPECT_EQ(g_built, 1);
        ASSERT_NE(r.def.handle, nullptr);
        EXPECT_EQ(board_rpm_value32(0, kClk1, 0, kKHz, 0), 4800u);
        EXPECT_EQ(board_rpm_value32(0, kClk1, 0, RPM_KEY('m', 'a', 'x', 0), 0), 0xFFFFFFFFu);
      },
      [] {
        npa_remote_define_resource_cb(&r.def, 4800, built, nullptr);
        EXPECT_EQ(g_built, 0);  // no protocol before "/init/rpm"
        EXPECT_NE(npa_query_resource_available(NPA_RPM_PROTOCOL), NPA_QUERY_SUCCESS);
      });
}

TEST(NpaRemote, RequestsReachTheRpmOnceAndWaitForTheAcknowledgement) {
  static remote r(1);
  rpm_test::run([] {
    npa_remote_define_resource(&r.def, 0);
    npa_client_handle c = npa_create_sync_client("/clk/t1", "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    uint32_t before = board_rpm_resource_messages(0, kClk1, 1);
    npa_issue_request(c, 19200);
    EXPECT_EQ(board_rpm_value32(0, kClk1, 1, kKHz, 0), 19200u);
    EXPECT_TRUE(rpm_all_acked());  // the driver waited
    npa_issue_request(c, 19200);
    EXPECT_EQ(board_rpm_resource_messages(0, kClk1, 1), before + 1);
  });
}

TEST(NpaRemote, FireAndForgetDoesNotWaitAndTheNextRequestWaitsForIt) {
  static remote r(2);
  rpm_test::run([] {
    npa_remote_define_resource(&r.def, 0);
    npa_client_handle c = npa_create_sync_client("/clk/t2", "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    board_rpm_hold_acks(1);
    npa_request_attr_set(c, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_request(c, 100);  // returns with the acknowledgement outstanding
    EXPECT_FALSE(rpm_all_acked());
    struct {
      kt::thread t;
      volatile bool done = false;
    } w;
    npa_client_handle c2 = npa_create_sync_client("/clk/t2", "test2", NPA_CLIENT_REQUIRED, 0, nullptr);
    w.t.create("second", kt::kMainPriority - 1, [&] {
      npa_issue_request(c2, 50);  // changes nothing, yet waits for the older message
      w.done = true;
    });
    rpm_test::settle();
    EXPECT_FALSE(w.done);
    board_rpm_hold_acks(0);
    board_rpm_release_acks(0);
    rpm_test::settle();
    EXPECT_TRUE(w.done);
  });
}

TEST(NpaRemote, PollingModeChurnsInsteadOfBlocking) {
  static remote r(3);
  rpm_test::run([] {
    npa_remote_define_resource(&r.def, 0);
    npa_client_handle mode = npa_create_sync_client(NPA_RPM_POLLING_MODE, "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(mode, nullptr);
    npa_issue_request(mode, 1);
    npa_client_handle c = npa_create_sync_client("/clk/t3", "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    rpm_test::log_lines();
    // The acknowledgement waits in the FIFO until the barrier polls for it.
    glink_handle_type ch = rpm_client_channel();
    ASSERT_EQ(glink_rpm_mask_rx_irq(ch, 1), GLINK_STATUS_SUCCESS);
    npa_issue_request(c, 300);
    ASSERT_EQ(glink_rpm_mask_rx_irq(ch, 0), GLINK_STATUS_SUCCESS);
    std::vector<std::string> lines = rpm_test::log_lines();
    bool churned = false;
    for (const std::string &l : lines) churned |= l.rfind("\tchurning (", 0) == 0;
    EXPECT_TRUE(churned);
    EXPECT_EQ(board_rpm_value32(0, kClk1, 3, kKHz, 0), 300u);
    // The polling barrier leaves the client free for every other thread.
    struct {
      kt::thread t;
      volatile bool done = false;
    } other;
    other.t.create("other", kt::kMainPriority - 1, [&] {
      kvp_t *k = kvp_create(0);
      uint32_t v = 7;
      kvp_put(k, kKHz, 4, &v);
      rpm_barrier(rpm_post_request(RPM_ACTIVE_SET, kClk1, 99, k));
      kvp_destroy(k);
      other.done = true;
    });
    rpm_test::settle();
    EXPECT_TRUE(other.done);
    EXPECT_EQ(board_rpm_value32(0, kClk1, 99, kKHz, 0), 7u);
  });
}

TEST(NpaRemote, NextActiveRequestsBeyondTheBudgetAreDeferredThenFlushed) {
  static std::vector<remote> rs;
  rs.clear();
  rs.reserve(40);
  for (uint32_t i = 0; i < 40; i++) rs.emplace_back(10 + i);
  rpm_test::run([] {
    std::vector<npa_client_handle> cs;
    for (remote &r : rs) {
      npa_remote_define_resource(&r.def, 0);
      cs.push_back(npa_create_sync_client(r.name, "nas", NPA_CLIENT_REQUIRED, 0, nullptr));
    }
    for (size_t i = 0; i < cs.size(); i++) {
      npa_request_attr_set(cs[i], NPA_REQUEST_NEXT_AWAKE);
      npa_issue_request(cs[i], 1000 + (uint32_t)i);
    }
    rpm_barrier(rpm_force_sync(RPM_NEXT_ACTIVE_SET));
    // 28 bytes each within 800: the last ones did not fit.
    uint32_t sent = 0;
    for (uint32_t i = 0; i < 40; i++) sent += board_rpm_value(2, kClk1, 10 + i, kKHz, nullptr, 0) == 4;
    EXPECT_GT(sent, 20u);
    EXPECT_LT(sent, 40u);
    EXPECT_EQ(board_rpm_value32(0, kClk1, 49, kKHz, 99), 0u);  // still its initial state
    // A request that waits for the RPM flushes what was held back first.
    npa_issue_request(cs[0], 5);
    for (uint32_t i = sent; i < 40; i++)
      EXPECT_EQ(board_rpm_value32(0, kClk1, 10 + i, kKHz, 0), 1000 + i) << i;
  });
}

}  // namespace
