// The service centre's address through the nimb SMS family against the
// modem peer's SMS service: the agent reads the scenario's address, a set
// reaches the modem, bad requests are refused with nothing sent, and two
// handles asking at once each hear only their own answer.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "nimb_os.h"
#include "nimb_sms.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "tx_api.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

constexpr lwm2m_sms_family_ops kFamily = {nimb_sms_init, nimb_sms_deinit, nimb_sms_get_sca, nimb_sms_set_sca};

struct heard {
  std::atomic<int> answers{0};
  std::atomic<uint32_t> handle{0}, event{0};
  char sca[NIMB_SMS_SCA_SIZE] = {};
};

void on_answer(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user) {
  auto *h = static_cast<heard *>(user);
  auto *r = static_cast<const uint8_t *>(response);
  if (event == NIMB_SMS_EV_GET_SCA && size > 4 && r[0] == 0)
    memcpy(h->sca, r + 4, std::min<uint32_t>(size - 4, NIMB_SMS_SCA_SIZE));
  h->handle = handle;
  h->event = event;
  h->answers++;
}

alignas(8) uint8_t g_pool[NIMB_OS_MEM_POOL_SIZE];

TEST(NimbSmsPeer, TheAgentReadsAndWritesTheServiceCentreBadRequestsAreRefusedAndHandlesHearOnlyTheirOwn) {
  cpe::with_call_path({"hx300-nimb-sms-", "sms.smsc +15551230000\n", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    initTaskDetails();
    ostra_lwm2m_utils_sms_family_set(&kFamily);
    char first[LWM2M_SCA_SIZE] = {}, second[LWM2M_SCA_SIZE] = {};
    int32_t got = -1, set = -1, again = -1;
    run_on_thread([&] {
      got = ostra_lwm2m_utils_sms_get_sca(first);
      set = ostra_lwm2m_utils_sms_set_sca("+15559870000");
      again = ostra_lwm2m_utils_sms_get_sca(second);
    });
    EXPECT_EQ(got, 0);
    EXPECT_STREQ(first, "+15551230000");
    EXPECT_EQ(set, 0);
    EXPECT_EQ(again, 0);
    EXPECT_STREQ(second, "+15559870000") << "the modem keeps what was set";
    EXPECT_EQ(ostra_lwm2m_utils_sms_is_init(), 0) << "each exchange closes the family it opened";

    heard h;
    uint32_t handle = 0;
    int32_t opened = 0, longest = 0, probe = 0;
    std::vector<int32_t> refused;
    run_on_thread([&] {
      opened = nimb_sms_init(&handle, on_answer, &h);
      // Out-of-range addresses: nothing is sent, so no answer comes.
      for (const char *a : {"", "+", "12a4", "1+23", "+1234567890123456789012", "1234567890123456789012"})
        refused.push_back(nimb_sms_set_sca(handle, a));
      refused.push_back(nimb_sms_set_sca(handle, nullptr));
      refused.push_back(nimb_sms_init(nullptr, on_answer, &h));
      refused.push_back(nimb_sms_get_sca(0));
      refused.push_back(nimb_sms_get_sca(handle + 0x100u));  // another generation of the slot
      // The longest address the record holds is still taken.
      longest = nimb_sms_set_sca(handle, "+12345678901234567890");
      // The answer takes a round trip through the modem peer's process:
      // until it is in, the handle's next request is refused.
      if (h.answers.load() == 0) probe = nimb_sms_get_sca(handle);
    });
    ASSERT_EQ(opened, 1);
    for (size_t k = 0; k < refused.size(); ++k) EXPECT_EQ(refused[k], -1) << k;
    ASSERT_EQ(longest, 1);
    EXPECT_NE(probe, 1) << "taken while the previous request was unanswered";
    const int answers = probe == 1 ? 2 : 1;
    // The answer lands in h, of this frame: waited for behind a failed check too.
    ASSERT_TRUE(eventually("the answer", [&] { return h.answers.load() == answers; }, 120, hx::after_failure::wait));
    EXPECT_EQ(h.event.load(), probe == 1 ? NIMB_SMS_EV_GET_SCA : NIMB_SMS_EV_SET_SCA);
    EXPECT_EQ(h.handle.load(), handle);
    int32_t closed = 0, twice = 0, after = 0;
    run_on_thread([&] {
      closed = nimb_sms_deinit(handle);
      twice = nimb_sms_deinit(handle);
      after = nimb_sms_get_sca(handle);
    });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(twice, -1) << "closed once";
    EXPECT_EQ(after, -1) << "a closed handle sends nothing";
    EXPECT_EQ(h.answers.load(), answers);

    // Two handles asking at once: each hears only its own answers.
    heard a, b;
    uint32_t ha = 0, hb = 0;
    int32_t ra = 0, rb = 0;
    run_on_thread([&] {
      ra = nimb_sms_init(&ha, on_answer, &a);
      rb = nimb_sms_init(&hb, on_answer, &b);
    });
    ASSERT_EQ(ra, 1);
    ASSERT_EQ(rb, 1);
    ASSERT_NE(ha, hb);
    constexpr int kRounds = 20;
    std::atomic<int> sent_a{0}, sent_b{0};
    // Two kernel threads of the same priority, each asking on its own handle
    // as soon as its previous answer came.
    std::atomic<int> finished{0};
    auto asker = [&](uint32_t handle, heard &mine, std::atomic<int> &sent, bool get) {
      for (int k = 0; k < kRounds; ++k) {
        if ((get ? nimb_sms_get_sca(handle) : nimb_sms_set_sca(handle, "+12345678901234567890")) != 1) break;
        sent++;
        while (mine.answers.load() != k + 1) tx_thread_sleep(1);  // lets the receiving side run
      }
      finished++;
    };
    kt::thread ta, tb;
    ta.create("asker a", 30, [&] { asker(ha, a, sent_a, true); });
    tb.create("asker b", 30, [&] { asker(hb, b, sent_b, false); });
    // The askers run on this frame's threads and stacks until they finish.
    ASSERT_TRUE(eventually("both askers to finish", [&] { return finished.load() == 2; }, 120, hx::after_failure::wait))
        << a.answers.load() << " " << b.answers.load();
    tx_thread_delete(&ta.tcb);
    tx_thread_delete(&tb.tcb);
    EXPECT_EQ(sent_a.load(), kRounds);
    EXPECT_EQ(sent_b.load(), kRounds);
    EXPECT_EQ(a.answers.load(), kRounds);
    EXPECT_EQ(b.answers.load(), kRounds);
    EXPECT_EQ(a.handle.load(), ha);
    EXPECT_EQ(a.event.load(), NIMB_SMS_EV_GET_SCA);
    EXPECT_STREQ(a.sca, "+12345678901234567890");
    EXPECT_EQ(b.handle.load(), hb);
    EXPECT_EQ(b.event.load(), NIMB_SMS_EV_SET_SCA);
    run_on_thread([&] {
      ra = nimb_sms_deinit(ha);
      rb = nimb_sms_deinit(hb);
    });
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 1);
  });
}

}  // namespace
