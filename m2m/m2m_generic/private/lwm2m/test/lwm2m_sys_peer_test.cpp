// The nimb system family against the modem peer's device-management
// service: the operating mode read and set (the set answered, then the
// changed mode), a set the modem refuses, requests refused with nothing
// sent, a closed handle whose answer still on its way reaches nobody, two
// handles on two threads each hearing their own; and
// the agent's radio-disable period switching the modem's radio through it.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "board_pmic.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_sys.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_os.h"
#include "pm.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

// What a handle heard, in order: the event and its first three bytes.
struct heard {
  std::mutex m;
  std::vector<std::vector<int>> events;
  std::atomic<int> count{0};
  void add(uint32_t event, uint32_t size, const void *response) {
    const auto *r = static_cast<const int8_t *>(response);
    std::vector<int> row{static_cast<int>(event)};
    // A set's response byte is signed.
    for (uint32_t k = 0; r && k < size && k < 3; k++)
      row.push_back(k == 1 && event == NIMB_SYS_EV_SET_OPER_MODE ? r[k] : static_cast<uint8_t>(r[k]));
    {
      std::lock_guard<std::mutex> hold(m);
      events.push_back(row);
    }
    count++;
  }
  std::vector<std::vector<int>> take() {
    std::lock_guard<std::mutex> hold(m);
    std::vector<std::vector<int>> out;
    out.swap(events);
    return out;
  }
};

void on_answer(uint32_t, uint32_t event, uint32_t size, const void *response, void *user) {
  static_cast<heard *>(user)->add(event, size, response);
}

using rows = std::vector<std::vector<int>>;

alignas(8) uint8_t g_pool[NIMB_OS_MEM_POOL_SIZE];

// The board's power-on reasons: its key (as it boots by default), the RTC alarm.
constexpr uint8_t kPonKey = 0x01, kPonRtcAlarm = 0x04;

std::string modem_mode() { return cpe::ask("scenario get psm.oprt_mode"); }

// Sends on a firmware thread and waits until the handle heard `answers`
// more events; the send's own result. The answers land in the caller's
// heard, so they are waited for behind a failed check too.
template <typename Send>
int32_t ask_and_wait(heard &h, int answers, Send send) {
  const int before = h.count.load();
  int32_t r = -2;
  run_on_thread([&] { r = send(); });
  if (r == 1 && !eventually("the answers", [&] { return h.count.load() == before + answers; }, 120,
                            hx::after_failure::wait))
    return -3;
  return r;
}

TEST(NimbSysPeer, TheModeIsReadAndSetTheModemsRefusalAndBadRequestsAreAnswered) {
  board_pmic_set_power_on_reason(kPonRtcAlarm);
  cpe::with_call_path({"hx300-nimb-sys-", "psm.oprt_mode 0\n", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    heard h;
    uint32_t handle = 0;
    int32_t opened = 0;
    run_on_thread([&] { opened = nimb_sys_init(&handle, on_answer, &h); });
    ASSERT_EQ(opened, 1);

    ASSERT_EQ(ask_and_wait(h, 1, [&] { return nimb_sys_get_oper_mode(handle); }), 1);
    EXPECT_EQ(h.take(), (rows{{1, 0, 0, 0}})) << "online";
    // Radio off: the set's answer, then the mode the modem is in now.
    ASSERT_EQ(ask_and_wait(h, 2, [&] { return nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_LOW_POWER, 0); }), 1);
    EXPECT_EQ(h.take(), (rows{{2, 0, 1}, {3, 1, 0}}));
    EXPECT_EQ(modem_mode(), "OK 1");
    ASSERT_EQ(ask_and_wait(h, 2, [&] { return nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_LOW_POWER, 1); }), 1);
    EXPECT_EQ(h.take(), (rows{{2, 0, 1}, {3, 1, 1}}));
    EXPECT_EQ(modem_mode(), "OK 6") << "persistent low power";
    ASSERT_EQ(ask_and_wait(h, 1, [&] { return nimb_sys_get_oper_mode(handle); }), 1);
    EXPECT_EQ(h.take(), (rows{{1, 0, 1, 1}}));

    // Offline, the modem takes nothing but a reset: the refusal is an
    // answer (-1), and no changed mode follows it.
    ASSERT_EQ(ask_and_wait(h, 2, [&] { return nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_OFFLINE, 0); }), 1);
    EXPECT_EQ(h.take(), (rows{{2, 0, 1}, {3, 3, 0}}));
    ASSERT_EQ(ask_and_wait(h, 1, [&] { return nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_ONLINE, 0); }), 1);
    EXPECT_EQ(h.take(), (rows{{2, 0, -1}}));
    EXPECT_EQ(modem_mode(), "OK 3");

    // Refused with nothing sent: modes the family has no name for, a
    // persistence only low power has, other handles; and while a request
    // is out, the handle's next one.
    std::vector<int32_t> refused;
    int32_t busy = 0;
    uint32_t flags = 7;
    int32_t pon = 0;
    const int before = h.count.load();
    run_on_thread([&] {
      // The PMIC's layer, whose power-on reason the family reports.
      sdt::start_npa();
      pm_init();
      refused.push_back(nimb_sys_set_oper_mode(handle, 5, 0));
      refused.push_back(nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_ONLINE, 1));
      refused.push_back(nimb_sys_set_oper_mode(handle, NIMB_SYS_MODE_LOW_POWER, 2));
      refused.push_back(nimb_sys_get_oper_mode(0));
      refused.push_back(nimb_sys_get_oper_mode(handle + 0x100u));  // another generation of the slot
      refused.push_back(nimb_sys_init(nullptr, on_answer, &h));
      refused.push_back(nimb_sys_get_pon_reason(handle, nullptr));
      refused.push_back(nimb_sys_get_pon_reason(handle + 0x100u, &flags));
      pon = nimb_sys_get_pon_reason(handle, &flags);
      // The answer takes a round trip through the modem peer's process:
      // until it is in, the handle's next request is refused.
      if (nimb_sys_get_oper_mode(handle) == 1 && h.count.load() == before) busy = nimb_sys_get_oper_mode(handle);
    });
    for (size_t k = 0; k < refused.size(); ++k) EXPECT_EQ(refused[k], -1) << k;
    EXPECT_EQ(pon, 1);
    EXPECT_EQ(flags, NIMB_SYS_PON_RTC) << "the board powered on by its RTC alarm";
    EXPECT_NE(busy, 1) << "taken while the previous request was unanswered";
    ASSERT_TRUE(eventually("the answer", [&] { return h.count.load() == before + 1; }, 120, hx::after_failure::wait));
    EXPECT_EQ(h.take(), (rows{{1, 0, 3, 0}}));

    // Closed with an answer on its way: the answer reaches nobody, not the
    // handle that has the slot next (its own answer comes after it).
    heard next;
    const int heard_before = h.count.load();
    uint32_t second = 0;
    int32_t sent = 0, closed = 0, twice = 0, after = 0, reopened = 0, asked = 0;
    run_on_thread([&] {
      sent = nimb_sys_get_oper_mode(handle);
      closed = nimb_sys_deinit(handle);
      twice = nimb_sys_deinit(handle);
      after = nimb_sys_get_oper_mode(handle);
      reopened = nimb_sys_init(&second, on_answer, &next);
      asked = nimb_sys_get_oper_mode(second);
    });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(twice, -1);
    EXPECT_EQ(after, -1) << "a closed handle sends nothing";
    ASSERT_EQ(reopened, 1);
    EXPECT_EQ(second & 0xFFu, handle & 0xFFu) << "the same slot";
    ASSERT_EQ(asked, 1);
    ASSERT_TRUE(eventually("the reopened handle's answer", [&] { return next.count.load() == 1; }, 120,
                           hx::after_failure::wait));
    EXPECT_EQ(next.take(), (rows{{1, 0, 3, 0}}));
    EXPECT_EQ(h.count.load(), heard_before);
    run_on_thread([&] { closed = nimb_sys_deinit(second); });
    EXPECT_EQ(closed, 1);
    pm_reset_state();

    // Two handles on two threads, one setting and one reading: each hears
    // only its own answers, a set always its pair.
    cpe::ask("scenario set psm.oprt_mode 0");
    heard setter, getter;
    uint32_t hs = 0, hg = 0;
    int32_t rs = 0, rg = 0;
    run_on_thread([&] {
      rs = nimb_sys_init(&hs, on_answer, &setter);
      rg = nimb_sys_init(&hg, on_answer, &getter);
    });
    ASSERT_EQ(rs, 1);
    ASSERT_EQ(rg, 1);
    constexpr int kRounds = 10;
    std::atomic<int> finished{0};
    auto asker = [&](uint32_t handle, heard &mine, bool set) {
      for (int k = 0; k < kRounds; ++k) {
        const int want = mine.count.load() + (set ? 2 : 1);
        if ((set ? nimb_sys_set_oper_mode(handle, k % 2 ? NIMB_SYS_MODE_ONLINE : NIMB_SYS_MODE_LOW_POWER, 0)
                 : nimb_sys_get_oper_mode(handle)) != 1)
          break;
        while (mine.count.load() != want) tx_thread_sleep(1);  // lets the receiving side run
      }
      finished++;
    };
    kt::thread ts, tg;
    ts.create("setter", 30, [&] { asker(hs, setter, true); });
    tg.create("getter", 30, [&] { asker(hg, getter, false); });
    // The askers run on this frame's threads and stacks until they finish.
    ASSERT_TRUE(eventually("both askers to finish", [&] { return finished.load() == 2; }, 120, hx::after_failure::wait))
        << setter.count.load() << " " << getter.count.load();
    tx_thread_delete(&ts.tcb);
    tx_thread_delete(&tg.tcb);
    const rows sets = setter.take(), gets = getter.take();
    ASSERT_EQ(sets.size(), 2u * kRounds);
    ASSERT_EQ(gets.size(), 1u * kRounds);
    for (int k = 0; k < kRounds; ++k) {
      const int mode = k % 2 ? NIMB_SYS_MODE_ONLINE : NIMB_SYS_MODE_LOW_POWER;
      EXPECT_EQ(sets[2 * k], (std::vector<int>{2, 0, 1})) << k;
      EXPECT_EQ(sets[2 * k + 1], (std::vector<int>{3, mode, 0})) << k;
      EXPECT_EQ(gets[k][0], 1) << k;
      EXPECT_EQ(gets[k][1], 0) << k;
    }
    run_on_thread([&] {
      rs = nimb_sys_deinit(hs);
      rg = nimb_sys_deinit(hg);
    });
    EXPECT_EQ(rs, 1);
    EXPECT_EQ(rg, 1);
  });
  board_pmic_set_power_on_reason(kPonKey);
}

constexpr lwm2m_sys_family_ops kSys = {nimb_sys_init, nimb_sys_deinit, nimb_sys_get_oper_mode, nimb_sys_set_oper_mode,
                                       nimb_sys_get_pon_reason};

// The count of mode sets the modem took, from its "psm" line.
int mode_sets() {
  const std::string line = cpe::ask("psm");
  const size_t at = line.find("mode sets ");
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + 10);
}

// Runs fn on a nimb task of its own (an agent task to the registry) and
// waits for it.
void on_agent_task(const std::function<void()> &fn) {
  struct run {
    const std::function<void()> *fn;
    std::atomic<bool> done{false};
  } r;
  r.fn = &fn;
  nimb_task_record *t = nullptr;
  ASSERT_EQ(nimb_os_task_create(
                &t, "KRV",
                [](ULONG arg) {
                  auto *rr = reinterpret_cast<run *>(arg);
                  (*rr->fn)();
                  rr->done = true;
                },
                reinterpret_cast<ULONG>(&r), 16384, 100, 100),
            0u);
  // fn runs on in the caller's frame until it returns.
  ASSERT_TRUE(eventually("the agent task to return", [&] { return r.done.load(); }, 120, hx::after_failure::wait));
  nimb_os_task_delete(t);
}

TEST(Lwm2mSysPeer, TheRadioDisablePeriodSwitchesTheModemsRadioOffAndOnAgain) {
  cpe::with_call_path({"hx300-lwm2m-sys-", "psm.oprt_mode 0\n", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0u);
    initTaskDetails();
    ostra_lwm2m_utils_sys_family_set(&kSys);
    int32_t init = -1, off = -1, period_read = -1, again = -1, on = -1, read_mode = -1, offline = -1, refused = 0;
    uint16_t period = 0, mode = 9;
    int sets_after_off = -1, sets_after_again = -1;
    // The agent task opens its system family; the period is set from
    // another thread for it, as its timers do.
    on_agent_task([&] {
      setTaskIdentifier(0, 1);
      init = ostra_lwm2m_utils_sys_init();
      const uint32_t agent = getCurrentTaskHandle();
      run_on_thread([&] {
        off = ostra_lwm2m_utils_set_disable_radio_period(agent, 5);
        period_read = ostra_lwm2m_utils_get_disable_radio_period(&period);
        sets_after_off = mode_sets();
        // Already off: the mode is read, and no set goes to the modem.
        again = ostra_lwm2m_utils_set_disable_radio_period(agent, 5);
        sets_after_again = mode_sets();
        on = ostra_lwm2m_utils_set_disable_radio_period(agent, 0);
      }, "timer");
      read_mode = ostra_lwm2m_utils_sys_get_operating_mode(0, &mode);
      // An offline modem refuses to come online: the agent hears it.
      offline = ostra_lwm2m_utils_sys_set_operating_mode(0, NIMB_SYS_MODE_OFFLINE);
      refused = ostra_lwm2m_utils_sys_set_operating_mode(0, NIMB_SYS_MODE_ONLINE);
      ostra_lwm2m_utils_sys_deinit();
      ostra_lwm2m_utils_reset_state();
    });
    ASSERT_EQ(init, 0);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(period_read, 0);
    EXPECT_EQ(period, 5);
    EXPECT_EQ(sets_after_off, 1);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(sets_after_again, 1) << "setting the present mode sends no set";
    EXPECT_EQ(on, 0);
    EXPECT_EQ(read_mode, 0);
    EXPECT_EQ(mode, NIMB_SYS_MODE_ONLINE) << "radio on again";
    EXPECT_EQ(offline, 0);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(modem_mode(), "OK 3");
    ostra_lwm2m_utils_sys_family_set(nullptr);
  });
}

}  // namespace
