// The NV API and the PSM family against the modem peer: items read and
// written through its NV service (the scenario's values, an unknown item,
// a value too long, a buffer too short, two handles on two threads), the
// agent's identity and host-text slots over them, and the agent's PSM
// exchanges over the peer's PSM configuration.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "nimb_nv.h"
#include "nimb_nv_nexo.h"
#include "nimb_os.h"
#include "nimb_psm.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_os.h"
#include "tx_api.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

constexpr uint32_t kIdentity = 50155, kHost = 50200;

struct heard {
  std::atomic<int> answers{0};
  std::atomic<uint32_t> handle{0}, event{0}, item{0}, result{9}, length{0};
  std::atomic<const void *> data{nullptr};
};

void on_answer(uint32_t handle, uint32_t event, uint32_t size, const void *ev, void *user) {
  auto *h = static_cast<heard *>(user);
  const auto *e = static_cast<const nimb_nv_event_data *>(ev);
  if (size == sizeof(nimb_nv_event_data) && e) {
    h->item = e->item;
    h->result = e->result;
    h->length = e->length;
    h->data = e->data;
  }
  h->handle = handle;
  h->event = event;
  h->answers++;
}

alignas(8) uint8_t g_pool[NIMB_OS_MEM_POOL_SIZE];

const char kScenario[] =
    "nv.50155.1 IdentityOne\n"
    "nv.50200.2 HostModel\n"
    "psm.active_timer 60\n"
    "psm.tau 3600\n";

// Sends one request on the calling thread and waits for its answer.
template <typename Send>
int32_t ask_and_wait(heard &h, Send send) {
  const int before = h.answers.load();
  int32_t r = -2;
  run_on_thread([&] { r = send(); });
  // The answer lands in the caller's heard (and a read's bytes in its
  // buffer), so it is waited for behind a failed check too.
  if (r == 1 &&
      !eventually("the answer", [&] { return h.answers.load() == before + 1; }, 120, hx::after_failure::wait))
    return -3;
  return r;
}

TEST(NimbNvPeer, ItemsFollowTheScenarioWritesAreKeptAndBadRequestsAreRefused) {
  cpe::with_call_path({"hx300-nimb-nv-", kScenario, ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    heard h;
    uint32_t handle = 0;
    int32_t opened = 0;
    uint32_t identity_size = 0, host_size = 0, unknown_size = 9;
    run_on_thread([&] {
      opened = nimb_nv_init(&handle, on_answer, &h);
      identity_size = nimb_nv_get_size(handle, kIdentity);
      host_size = nimb_nv_get_size(handle, kHost);
      unknown_size = nimb_nv_get_size(handle, 12345);
    });
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(identity_size, 195u);
    EXPECT_EQ(host_size, 390u);
    EXPECT_EQ(unknown_size, 0u) << "no such item";

    std::vector<uint8_t> item(195, 0xEE);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_read(handle, kIdentity, 195, item.data()); }), 1);
    EXPECT_EQ(h.event.load(), NIMB_NV_EV_READ);
    EXPECT_EQ(h.item.load(), kIdentity);
    EXPECT_EQ(h.result.load(), 1u);
    EXPECT_EQ(h.length.load(), 195u);
    EXPECT_EQ(h.data.load(), item.data()) << "the answer is in the caller's buffer";
    EXPECT_EQ(item[0], 0) << "an unset slot is zeros";
    EXPECT_STREQ(reinterpret_cast<const char *>(item.data() + 65), "IdentityOne");

    // An unknown item and a buffer shorter than the item: answered as
    // failures, the buffer untouched.
    uint8_t small[10];
    memset(small, 0xEE, sizeof small);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_read(handle, 12345, sizeof small, small); }), 1);
    EXPECT_EQ(h.result.load(), 0u);
    EXPECT_EQ(h.data.load(), nullptr);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_read(handle, kIdentity, sizeof small, small); }), 1);
    EXPECT_EQ(h.result.load(), 0u) << "the item does not fit the buffer";
    for (uint8_t b : small) EXPECT_EQ(b, 0xEE);

    // A value longer than the item is refused by the modem, one longer
    // than a message carries is not sent; the item keeps its value.
    std::vector<uint8_t> too_long(196, 'x');
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_write(handle, kIdentity, 196, too_long.data()); }), 1);
    EXPECT_EQ(h.event.load(), NIMB_NV_EV_WRITE);
    EXPECT_EQ(h.result.load(), 0u);
    std::vector<uint8_t> huge(NIMB_NV_ITEM_MAX + 1, 'x');
    int32_t refused = 0;
    run_on_thread([&] { refused = nimb_nv_write(handle, kIdentity, NIMB_NV_ITEM_MAX + 1, huge.data()); });
    EXPECT_EQ(refused, -1);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_write(handle, 12345, 4, "abc"); }), 1);
    EXPECT_EQ(h.result.load(), 0u) << "no such item to write";
    std::vector<uint8_t> back(195, 0);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_read(handle, kIdentity, 195, back.data()); }), 1);
    EXPECT_EQ(back, item) << "nothing changed by the refused writes";

    // A whole item written is read back.
    std::vector<uint8_t> value(195, 0);
    memcpy(value.data(), "zero", 4);
    memcpy(value.data() + 130, "two", 3);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_write(handle, kIdentity, 195, value.data()); }), 1);
    EXPECT_EQ(h.result.load(), 1u);
    ASSERT_EQ(ask_and_wait(h, [&] { return nimb_nv_read(handle, kIdentity, 195, back.data()); }), 1);
    EXPECT_EQ(back, value);

    // One request in flight a handle; a closed handle sends nothing.
    int32_t first = 0, second = 1, closed = 0, twice = 1, after = 0;
    const int before = h.answers.load();
    run_on_thread([&] {
      first = nimb_nv_read(handle, kIdentity, 195, back.data());
      if (h.answers.load() == before) second = nimb_nv_read(handle, kIdentity, 195, back.data());
    });
    ASSERT_EQ(first, 1);
    EXPECT_NE(second, 1) << "taken while the previous request was unanswered";
    ASSERT_TRUE(eventually("the read's answer", [&] { return h.answers.load() >= before + 1; }, 120,
                           hx::after_failure::wait));
    run_on_thread([&] {
      closed = nimb_nv_deinit(handle);
      twice = nimb_nv_deinit(handle);
      after = nimb_nv_read(handle, kIdentity, 195, back.data());
    });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(after, -1);
  });
}

TEST(NimbNvPeer, TwoHandlesOnTwoThreadsEachHearOnlyTheirOwnItem) {
  cpe::with_call_path({"hx300-nimb-nv2-", kScenario, ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    heard a, b;
    uint32_t ha = 0, hb = 0;
    int32_t ra = 0, rb = 0;
    run_on_thread([&] {
      ra = nimb_nv_init(&ha, on_answer, &a);
      rb = nimb_nv_init(&hb, on_answer, &b);
    });
    ASSERT_EQ(ra, 1);
    ASSERT_EQ(rb, 1);
    ASSERT_NE(ha, hb);
    constexpr int kRounds = 15;
    std::atomic<int> finished{0}, good_a{0}, good_b{0};
    std::vector<uint8_t> buf_a(195), buf_b(390);
    // Thread a writes the identity item with the round's number and reads
    // it back; thread b reads the host item, which a never touches.
    auto thread_a = [&] {
      for (int k = 0; k < kRounds; ++k) {
        std::vector<uint8_t> v(195, 0);
        snprintf(reinterpret_cast<char *>(v.data()), 65, "round%d", k);
        int want = a.answers.load() + 1;
        if (nimb_nv_write(ha, kIdentity, 195, v.data()) != 1) break;
        while (a.answers.load() != want) tx_thread_sleep(1);
        if (a.event.load() != NIMB_NV_EV_WRITE || a.result.load() != 1) break;
        want++;
        if (nimb_nv_read(ha, kIdentity, 195, buf_a.data()) != 1) break;
        while (a.answers.load() != want) tx_thread_sleep(1);
        if (a.item.load() == kIdentity && buf_a == v) good_a++;
      }
      finished++;
    };
    auto thread_b = [&] {
      for (int k = 0; k < kRounds; ++k) {
        int want = b.answers.load() + 1;
        if (nimb_nv_read(hb, kHost, 390, buf_b.data()) != 1) break;
        while (b.answers.load() != want) tx_thread_sleep(1);
        if (b.item.load() == kHost && b.result.load() == 1 &&
            strcmp(reinterpret_cast<const char *>(buf_b.data() + 130), "HostModel") == 0)
          good_b++;
      }
      finished++;
    };
    kt::thread ta, tb;
    ta.create("nv a", 30, thread_a);
    tb.create("nv b", 30, thread_b);
    // The two run on this frame's threads and stacks until they finish.
    ASSERT_TRUE(eventually("both threads to finish", [&] { return finished.load() == 2; }, 120,
                           hx::after_failure::wait))
        << a.answers.load() << " " << b.answers.load();
    tx_thread_delete(&ta.tcb);
    tx_thread_delete(&tb.tcb);
    EXPECT_EQ(good_a.load(), kRounds);
    EXPECT_EQ(good_b.load(), kRounds);
    EXPECT_EQ(a.handle.load(), ha);
    EXPECT_EQ(b.handle.load(), hb);
    EXPECT_EQ(a.answers.load(), 2 * kRounds);
    EXPECT_EQ(b.answers.load(), kRounds);
    run_on_thread([&] {
      ra = nimb_nv_deinit(ha);
      rb = nimb_nv_deinit(hb);
    });
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 1);
  });
}

constexpr lwm2m_psm_family_ops kPsm = {nimb_psm_init,          nimb_psm_deinit,          nimb_psm_get_enable,
                                       nimb_psm_set_enable,    nimb_psm_get_active_timer, nimb_psm_set_active_timer,
                                       nimb_psm_get_periodic_timer, nimb_psm_set_periodic_timer};

TEST(Lwm2mNvPeer, TheAgentsSlotsAndPsmValuesFollowTheModem) {
  cpe::with_call_path({"hx300-lwm2m-nv-", kScenario, ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    initTaskDetails();
    ostra_lwm2m_utils_psm_family_set(&kPsm);
    // Every helper thread is one task to the registry, so the steps below
    // share the agent's slots.
    int32_t init = -1, get1 = -1, set1 = -1, set2 = -1, host = -1, host_set = -1, bad = 0, bad_section = 0;
    char one[66] = {}, zero[66] = {}, two[66] = {}, after[66] = {}, model[66] = {}, host_after[66] = {},
         next_section[66] = {};
    uint8_t *whole = nullptr;
    int32_t read_item = -1;
    run_on_thread([&] {
      setTaskIdentifier(0, 1);
      init = ostra_lwm2m_utils_nv_init();
      get1 = ostra_lwm2m_utils_nv_get_identity(one, 1);
      set1 = ostra_lwm2m_utils_nv_set_identity("abcdef", 1);
      ostra_lwm2m_utils_nv_get_identity(zero, 0);
      ostra_lwm2m_utils_nv_get_identity(after, 1);
      // 70 characters: the slot is filled, without a terminator.
      set2 = ostra_lwm2m_utils_nv_set_identity(std::string(70, 'q').c_str(), 2);
      ostra_lwm2m_utils_nv_get_identity(two, 2);
      bad = ostra_lwm2m_utils_nv_get_identity(one + 0, 3);
      host = ostra_lwm2m_utils_nv_get_host_text(model, 0, 1);
      host_set = ostra_lwm2m_utils_nv_set_host_text("Maker", 2, 0);
      ostra_lwm2m_utils_nv_get_host_text(host_after, 2, 0);
      ostra_lwm2m_utils_nv_get_host_text(next_section, 0, 1);
      bad_section = ostra_lwm2m_utils_nv_get_host_text(model + 0, 0, 3);
      read_item = ostra_lwm2m_utils_nv_read_item(&whole, kIdentity);
    });
    ASSERT_EQ(init, 0);
    EXPECT_EQ(get1, 0);
    EXPECT_STREQ(one, "IdentityOne");
    EXPECT_EQ(set1, 0);
    EXPECT_STREQ(after, "abcdef");
    EXPECT_STREQ(zero, "") << "slot 0 unchanged";
    EXPECT_EQ(set2, 0);
    EXPECT_EQ(std::string(two), std::string(65, 'q')) << "the slot holds 65 bytes, the last ones of the item";
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(host, 0);
    EXPECT_STREQ(model, "HostModel") << "section 1, instance 0";
    EXPECT_EQ(host_set, 0);
    EXPECT_STREQ(host_after, "Maker");
    EXPECT_STREQ(next_section, "Maker") << "instance 2 of a section is instance 0 of the next";
    EXPECT_EQ(bad_section, -1);
    ASSERT_EQ(read_item, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(whole + 65), "abcdef");
    EXPECT_EQ(whole[130], 'q');
    nimb_os_free(whole);

    int32_t active = -1, periodic = -1, set_active = -1, active_again = -1, set_off = -1, enabled_now = -1;
    uint32_t a = 0, p = 0, a2 = 0;
    uint8_t on = 9;
    run_on_thread([&] {
      active = ostra_lwm2m_utils_psm_get_active_timer(&a);
      periodic = ostra_lwm2m_utils_psm_get_periodic_timer(&p);
      set_active = ostra_lwm2m_utils_psm_set_active_timer(120);
      active_again = ostra_lwm2m_utils_psm_get_active_timer(&a2);
      set_off = ostra_lwm2m_utils_psm_set_psm_enabled(0);
      enabled_now = ostra_lwm2m_utils_psm_get_psm_enabled(&on);
    });
    EXPECT_EQ(active, 0);
    EXPECT_EQ(a, 60u);
    EXPECT_EQ(periodic, 0);
    EXPECT_EQ(p, 3600u);
    EXPECT_EQ(set_active, 0);
    EXPECT_EQ(active_again, 0);
    EXPECT_EQ(a2, 120u) << "the modem keeps what was set";
    EXPECT_EQ(set_off, 0);
    EXPECT_EQ(enabled_now, 0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(ostra_lwm2m_utils_psm_is_init(), 0) << "each exchange closes the family it opened";
    run_on_thread([&] { init = ostra_lwm2m_utils_nv_deinit(); });
    EXPECT_EQ(init, 0);
    ostra_lwm2m_utils_psm_family_set(nullptr);
  });
}

}  // namespace
