// The AT service's requests over a client of the test's own, and the
// callback slots its indications reach.
#include <gtest/gtest.h>

#include <vector>

#include "nimb_atservice.h"

namespace {

// Runs the AT service against a fake transport that records each request and plays back prepared
// answer words, and against callbacks that log which slot ran and with what arguments. All of this
// sits in globals shared by the tests, so every expectation depends on the answers and slots set
// just before it.
std::vector<uint32_t> g_sent;
uint32_t g_answer[3];
int32_t g_send_result;
int32_t fake_send(uint32_t msg, const uint32_t *req, uint32_t n, uint32_t *resp, uint32_t m, uint32_t timeout) {
  // Assignment drops the previous request, so g_sent holds only the latest one: message id,
  // timeout, then the request words.
  g_sent = {msg, timeout};
  g_sent.insert(g_sent.end(), req, req + n);
  // At most three words are copied, the size of g_answer; a longer response buffer keeps its
  // remaining words as they were.
  for (uint32_t i = 0; i < m && i < 3; i++) resp[i] = g_answer[i];
  return g_send_result;
}

std::vector<std::vector<uint32_t>> g_calls;
// The leading number in each record tells the callbacks apart, so one comparison checks both who
// ran and in what order.
void cfun(uint32_t a, uint32_t b) { g_calls.push_back({6, a, b}); }
void dtr(uint32_t a, uint32_t b) { g_calls.push_back({7, a, b}); }
void lowpower(uint32_t a, uint32_t b) { g_calls.push_back({8, a, b}); }
void device(uint32_t a, uint32_t b) { g_calls.push_back({0, a, b}); }

TEST(NimbAtService, RequestsCheckTheClientAndTheirEchoes) {
  uint32_t state = 9;
  uint32_t level = 0;
  uint8_t flag = 0;
  nimb_atservice_client_set(0, fake_send);
  EXPECT_EQ(nimb_atservice_get_state(2, &state), -2) << "the client is not up";
  EXPECT_EQ(nimb_atservice_bridge_value(1, 2), -2);
  nimb_atservice_client_set(1, fake_send);
  g_send_result = -1;
  EXPECT_EQ(nimb_atservice_set_state(2), -3);
  g_send_result = 0;
  // The first answer word must echo the argument 2; the second carries the state.
  g_answer[0] = 2;
  g_answer[1] = 3;
  EXPECT_EQ(nimb_atservice_get_state(2, &state), 0);
  EXPECT_EQ(state, 3u);
  EXPECT_EQ(g_sent, (std::vector<uint32_t>{6, 1000, 2, 0}));
  g_answer[1] = 2;
  EXPECT_EQ(nimb_atservice_get_state(2, &state), -1) << "state 2 is not one of 0, 1, 3";
  g_answer[0] = 1;
  EXPECT_EQ(nimb_atservice_set_state(2), -1) << "echo mismatch";
  g_answer[0] = NIMB_ATSERVICE_CFUN_MAGIC;
  g_answer[1] = 4;
  g_answer[2] = 1;
  EXPECT_EQ(nimb_atservice_get_cfun_dtr(&level, &flag), 0);
  EXPECT_EQ(level, 4u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(nimb_atservice_get_cfun_dtr(nullptr, &flag), -2);
  // For the bridge the third answer word must echo the second argument, 5, which also travels
  // ahead of 77 in the request.
  g_answer[0] = 0;
  g_answer[2] = 5;
  EXPECT_EQ(nimb_atservice_bridge_value(77, 5), 0);
  EXPECT_EQ(g_sent, (std::vector<uint32_t>{11, 1000, 5, 77}));
  g_answer[2] = 4;
  EXPECT_EQ(nimb_atservice_bridge_value(77, 5), -1);
  nimb_atservice_client_set(0, nullptr);
}

TEST(NimbAtService, ACfunIndicationReachesItsSlotsInOrder) {
  EXPECT_EQ(nimb_atservice_set_slot(9, cfun, 0, 0), -2);
  EXPECT_EQ(nimb_atservice_set_device_cb(5, device), -2);
  EXPECT_EQ(nimb_atservice_set_device_cb(-1, device), 0);
  nimb_atservice_set_cfun_cb(cfun);
  nimb_atservice_set_dtr_cb(dtr);
  nimb_atservice_set_lowpower_cb(lowpower);
  g_calls.clear();
  nimb_atservice_cfun_indication(1, 0);
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint32_t>>{{6, 1, 0}, {8, 1, 0}}));
  g_calls.clear();
  // The dtr slot joins in only when the first argument is -1, and it is then passed 0 in place of
  // that value.
  nimb_atservice_cfun_indication(-1, 1);
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint32_t>>{{6, 0xFFFFFFFFu, 1}, {7, 0, 1}, {8, 0xFFFFFFFFu, 1}}));
  g_calls.clear();
  nimb_atservice_set_dtr_cb(nullptr);
  nimb_atservice_cfun_indication(-1, 0);  // an empty slot is skipped
  EXPECT_EQ(g_calls.size(), 2u);
  g_calls.clear();
  nimb_atservice_device_indication(-1, 3, 4);
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint32_t>>{{0, 3, 4}}));
  // The slots outlive the test, so they are emptied here.
  for (uint32_t s = 0; s < NIMB_ATSERVICE_SLOTS; s++) nimb_atservice_set_slot(s, nullptr, 0, 0);
}

}  // namespace
