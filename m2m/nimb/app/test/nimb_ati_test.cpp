// The AT-instance API over an AT stack of the test's own: the rings'
// bounds, the parser-side events, and the ports an instance attaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimb_ati.h"
#include "nimb_os_env.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> g_attaches;
uint32_t g_served = 1;
uint32_t port_map(uint32_t instance, uint32_t *available) {
  *available = instance < g_served ? 1 : 0;
  return 1;
}
int32_t attach(uint32_t user, uint32_t lower) {
  g_attaches.push_back({user, lower});
  return 0;
}
int32_t reattach(uint32_t user, uint32_t lower) {
  g_attaches.push_back({user, 100 + lower});
  return 0;
}
uint32_t attached(uint32_t) { return 3; }
const nimb_ati_stack_ops kStack = {port_map, attach, reattach, attached};

std::vector<uint32_t> g_events;
uint32_t g_last_count;
void on_event(nimb_ati_handle, uint32_t event, uint32_t size, void *data, void *) {
  g_events.push_back(event);
  if (event == NIMB_ATI_EV_RESPONSE && size == 2) g_last_count = *static_cast<uint16_t *>(data);
}
std::vector<uint32_t> g_notified;
void notify(uint32_t, uint32_t waiting) { g_notified.push_back(waiting); }

TEST(NimbAti, InitChecksTheInstanceTheMapAndTheCallback) {
  nimbt::boot([] {
    nimb_ati_handle h = nullptr;
    nimb_ati_stack_set(nullptr);
    EXPECT_EQ(nimb_ati_init(&h, 0, on_event, nullptr), -1) << "no AT stack: no port map";
    nimb_ati_stack_set(&kStack);
    g_served = 1;
    EXPECT_EQ(nimb_ati_init(&h, 3, on_event, nullptr), -1);
    EXPECT_EQ(nimb_ati_init(&h, 1, on_event, nullptr), -1) << "instance 1 not served";
    EXPECT_EQ(nimb_ati_init(&h, 0, nullptr, nullptr), -1);
    g_attaches.clear();
    ASSERT_EQ(nimb_ati_init(&h, 0, on_event, nullptr), 1);
    EXPECT_EQ(g_attaches, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 5}}));
    g_attaches.clear();
    EXPECT_EQ(nimb_ati_deinit(h), 1);
    EXPECT_EQ(g_attaches, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 103}})) << "the saved port 3 back";
    EXPECT_EQ(nimb_ati_deinit(h), -1);
    nimb_ati_stack_set(nullptr);
  });
}

TEST(NimbAti, RingsHold4095BytesAndEventsFollowTheParser) {
  nimbt::boot([] {
    nimb_ati_stack_set(&kStack);
    g_served = 3;
    nimb_ati_handle h = nullptr;
    ASSERT_EQ(nimb_ati_init(&h, 2, on_event, nullptr), 1);
    EXPECT_EQ(nimb_ati_send_cmd(h, "ATI\r", 4), 0) << "no notify function yet";
    ASSERT_EQ(nimb_ati_set_notify(2, notify), 0);
    EXPECT_EQ(nimb_ati_set_notify(1, notify), -1);
    std::string big(4096, 'A');
    EXPECT_EQ(nimb_ati_send_cmd(h, big.data(), 4096), 0);
    char buf[5000];
    EXPECT_EQ(nimb_ati_read_cmd(2, buf, sizeof buf), 0) << "refused whole, the ring stays empty";
    g_notified.clear();
    ASSERT_EQ(nimb_ati_send_cmd(h, "ATI\r", 4), 1);
    EXPECT_EQ(g_notified, std::vector<uint32_t>{4});
    EXPECT_EQ(nimb_ati_read_cmd(2, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ATI\r");
    // Responses pile up until the ring is full; the last write stores what fits.
    EXPECT_EQ(nimb_ati_resp_room(2), 4095u);
    std::string chunk(1000, 'r');
    for (int i = 0; i < 4; i++) EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 1000);
    g_events.clear();
    EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 95);
    EXPECT_EQ(g_last_count, 95u);
    EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 0);
    EXPECT_EQ(g_events, std::vector<uint32_t>{NIMB_ATI_EV_RESPONSE}) << "nothing written, no event";
    EXPECT_EQ(nimb_ati_rcv_resp(h, buf, sizeof buf), 4095u);
    // Running and online states.
    g_events.clear();
    EXPECT_EQ(nimb_ati_running_state(2, 1), 0);
    EXPECT_EQ(nimb_ati_running_state(2, 1), -1) << "no change";
    EXPECT_EQ(nimb_ati_online_mode(2, 1), 0);
    EXPECT_EQ(nimb_ati_running_state(5, 1), -1);
    EXPECT_EQ(g_events, (std::vector<uint32_t>{NIMB_ATI_EV_RUNNING, NIMB_ATI_EV_ONLINE + NIMB_ATI_EV_STOPPED}));
    EXPECT_EQ(nimb_ati_running_state(2, 1), 0) << "the online change cleared it";
    EXPECT_EQ(nimb_ati_deinit(h), 1);
    nimb_ati_stack_set(nullptr);
  });
}

}  // namespace
