// Two callers of the FOTA API at once. The nimb pool's allocator is wrapped
// at link time: an armed thread's next allocation or free hands the
// processor to a thread of higher priority, so the other caller runs at
// exactly that point of the first one's call, as a task woken there would.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "flash_env.h"
#include "kernel_fixture.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "tx_api.h"
#include "../fota_api_i.h"

extern "C" void *__real_nimb_os_malloc(uint32_t size);
extern "C" void __real_nimb_os_free(void *block);

namespace {

alignas(8) uint8_t g_pool[1u << 20];

// The thread whose next allocation (or free) lets the other caller in.
TX_THREAD *g_alloc_armed, *g_free_armed;
TX_SEMAPHORE g_cut_in;

void cut_in_if(TX_THREAD *&armed) {
  if (armed && tx_thread_identify() == armed) {
    armed = nullptr;
    tx_semaphore_put(&g_cut_in);
  }
}

}  // namespace

extern "C" void *__wrap_nimb_os_malloc(uint32_t size) {
  cut_in_if(g_alloc_armed);
  return __real_nimb_os_malloc(size);
}

extern "C" void __wrap_nimb_os_free(void *block) {
  cut_in_if(g_free_armed);
  __real_nimb_os_free(block);
}

namespace {

constexpr UINT kFirst = 25, kSecond = 20;  // the second preempts the first
// Far beyond what any wait here takes in virtual time (ticks of 10 ms).
constexpr ULONG kBound = 100 * 100;

void run(const char *name, const std::function<void()> &body) {
  flt::run(flt::fresh_dir(name), [&] {
    nimb_os_mem_pool_init(g_pool, sizeof g_pool);
    nimb_fota_reset_state();
    // The downloads' waits pass at once: the tests want their ends.
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    ASSERT_EQ(tx_semaphore_create(&g_cut_in, kt::name("cut_in"), 0), (UINT)TX_SUCCESS);
    body();
    g_alloc_armed = g_free_armed = nullptr;
    tx_semaphore_delete(&g_cut_in);
    fota_update_env_set(nullptr);
  });
}

// One caller's handle and what its callback heard.
struct caller {
  nimb_fota_handle h = nullptr;
  TX_SEMAPHORE heard{};
  uint32_t calls = 0, result = 0xFF;
  explicit caller(const char *name) { tx_semaphore_create(&heard, kt::name(name), 0); }
  ~caller() { tx_semaphore_delete(&heard); }
  static void on_end(nimb_fota_handle, uint32_t, uint32_t, void *response, void *user) {
    auto *c = static_cast<caller *>(user);
    c->calls++;
    c->result = static_cast<nimb_fota_download_response *>(response)->result;
    tx_semaphore_put(&c->heard);
  }
  bool init() { return nimb_fota_init(&h, on_end, this) == 1; }
  // The download's end, with a bound far beyond its virtual time.
  bool wait_end() { return tx_semaphore_get(&heard, kBound) == TX_SUCCESS; }
};

// Runs fn on a thread of the priority and waits for it to return.
struct task {
  kt::thread t;
  TX_SEMAPHORE done{};
  std::function<void()> fn;
  task(const char *name, UINT priority, std::function<void()> body) : fn(std::move(body)) {
    tx_semaphore_create(&done, kt::name(name), 0);
    EXPECT_EQ(t.create(name, priority, [this] {
      fn();
      tx_semaphore_put(&done);
    }), (UINT)TX_SUCCESS);
  }
  void join() {
    EXPECT_EQ(tx_semaphore_get(&done, kBound), (UINT)TX_SUCCESS);
    tx_thread_terminate(&t.tcb);
    tx_thread_delete(&t.tcb);
    tx_semaphore_delete(&done);
  }
};

// The URL has no '/': each download ends at once with status 1.
fota_ftp_request bad_url_request() {
  fota_ftp_request r{};
  strcpy(r.url, "ftp://nowhere");
  r.context_active = 1;
  return r;
}

TEST(FotaApiRace, OfTwoDownloadStartsAtOnceOneRunsAndTheOtherIsToldBusy) {
  run("fota-race-delta", [] {
    caller agent("agent"), family("family");
    ASSERT_TRUE(agent.init());
    ASSERT_TRUE(family.init());
    fota_ftp_request req = bad_url_request();
    uint32_t first = 9, second = 9, second_code = 0;
    // The family's start is woken at the agent's first allocation, after
    // the agent's busy test.
    task b("family", kSecond, [&] {
      tx_semaphore_get(&g_cut_in, TX_WAIT_FOREVER);
      second = nimb_fota_get_delta(family.h, FOTA_DOWNLOAD_FTP, &req);
      // Read at once: the agent's start stores its own result later.
      if (second == 0) second_code = family.h->shared->last_result;
    });
    task a("agent", kFirst, [&] {
      g_alloc_armed = tx_thread_identify();
      first = nimb_fota_get_delta(agent.h, FOTA_DOWNLOAD_FTP, &req);
    });
    a.join();
    b.join();
    EXPECT_EQ(first + second, 1u) << "agent " << first << ", family " << second;
    EXPECT_EQ(second_code, (uint32_t)FOTA_RES_BUSY);
    // The one that started hears its end, once.
    caller &started = first ? agent : family;
    ASSERT_TRUE(started.wait_end());
    EXPECT_EQ(started.result, 1u);
    EXPECT_EQ(agent.calls + family.calls, 1u);
    // Nothing is left running on the record: the last handle can go.
    ASSERT_EQ(nimb_fota_deinit(family.h), 1u);
    ASSERT_EQ(nimb_fota_deinit(agent.h), 1u);
    uint32_t code = 0;
    EXPECT_EQ(nimb_fota_last_result_get(agent.h, &code), 0u) << "the handle is gone";
  });
}

TEST(FotaApiRace, AnInitWhileTheLastDeinitFreesTheRecordGetsARecordOfItsOwn) {
  run("fota-race-deinit", [] {
    nimb_fota_handle last = nullptr, fresh = nullptr;
    ASSERT_EQ(nimb_fota_init(&last, nullptr, nullptr), 1u);
    uint32_t made = 0;
    // The init comes at the deinit's first free.
    task b("init", kSecond, [&] {
      tx_semaphore_get(&g_cut_in, TX_WAIT_FOREVER);
      made = nimb_fota_init(&fresh, nullptr, nullptr);
    });
    task a("deinit", kFirst, [&] {
      g_free_armed = tx_thread_identify();
      EXPECT_EQ(nimb_fota_deinit(last), 1u);
    });
    a.join();
    b.join();
    ASSERT_EQ(made, 1u);
    // The new handle hangs on the record in use, not on the one freed
    // (both callers are done: nothing else reads the list now).
    ASSERT_NE(g_fota.shared, nullptr);
    EXPECT_EQ(fresh->shared, g_fota.shared);
    EXPECT_EQ(g_fota.handles, fresh);
    EXPECT_EQ(fresh->next, nullptr);
    EXPECT_EQ(nimb_fota_reset(fresh), 1u);
    EXPECT_EQ(nimb_fota_deinit(fresh), 1u);
  });
}

// A check with reports to an AT port is running when another caller asks
// for a check of its own: the other is refused as busy, and the running
// check keeps its port and report level.
TEST(FotaApiRace, ACheckRefusedAsBusyLeavesTheRunningChecksPort) {
  run("fota-race-port", [] {
    nimb_fota_handle mine = nullptr, other = nullptr;
    ASSERT_EQ(nimb_fota_init(&mine, nullptr, nullptr), 1u);
    ASSERT_EQ(nimb_fota_init(&other, nullptr, nullptr), 1u);
    void *const my_port = reinterpret_cast<void *>(0x1111), *const other_port = reinterpret_cast<void *>(0x2222);
    uint32_t refused_setup = 9, refused_plain = 9;
    void *port_seen = nullptr, *port_after_plain = nullptr;
    uint16_t level_seen = 0;
    // The other caller comes at the running check's first allocation.
    task b("other", kSecond, [&] {
      tx_semaphore_get(&g_cut_in, TX_WAIT_FOREVER);
      refused_setup = nimb_fota_update_package_check_setup(other, other_port, 8, 0, 9);
      port_seen = g_fota.at_port;
      level_seen = g_fota.report_level;
      refused_plain = nimb_fota_update_package_check(other, 0);
      port_after_plain = g_fota.at_port;
    });
    uint32_t checked = 9;
    task a("mine", kFirst, [&] {
      g_alloc_armed = tx_thread_identify();
      checked = nimb_fota_update_package_check_setup(mine, my_port, 7, 0, 3);
    });
    a.join();
    b.join();
    EXPECT_EQ(refused_setup, 0u);
    EXPECT_EQ(refused_plain, 0u);
    EXPECT_EQ(port_seen, my_port);
    EXPECT_EQ(level_seen, 3u);
    EXPECT_EQ(port_after_plain, my_port);
    EXPECT_EQ(checked, 0u) << "the package area holds no package";
    uint32_t code = 0;
    ASSERT_EQ(nimb_fota_last_result_get(mine, &code), 1u);
    EXPECT_EQ(code, (uint32_t)FOTA_RES_NO_TAG) << "the running check ran to its own end";
    EXPECT_EQ(g_fota.at_port, nullptr) << "detached after the check";
    EXPECT_EQ(nimb_fota_deinit(other), 1u);
    EXPECT_EQ(nimb_fota_deinit(mine), 1u);
  });
}

// The callback of a download wakes a task of higher priority that
// releases the last handle: the release waits for the callback to return
// rather than end the download's task inside it. A release from inside
// the callback itself is refused as busy, and the callback goes on.
TEST(FotaApiRace, ADeinitDuringADownloadsCallbackWaitsForTheCallbackToReturn) {
  run("fota-race-callback", [] {
    struct ctx {
      nimb_fota_handle h = nullptr;
      uint32_t from_inside = 9, during = 9;
      bool returned = false, returned_before_release = false;
    } c;
    auto cb = [](nimb_fota_handle h, uint32_t, uint32_t, void *, void *user) {
      auto *x = static_cast<ctx *>(user);
      x->from_inside = nimb_fota_deinit(h);
      tx_semaphore_put(&g_cut_in);  // the releasing task runs here
      x->returned = true;
    };
    ASSERT_EQ(nimb_fota_init(&c.h, cb, &c), 1u);
    task b("release", kSecond, [&] {
      tx_semaphore_get(&g_cut_in, TX_WAIT_FOREVER);
      c.during = nimb_fota_deinit(c.h);
      c.returned_before_release = c.returned;
    });
    fota_ftp_request req = bad_url_request();
    ASSERT_EQ(nimb_fota_get_delta(c.h, FOTA_DOWNLOAD_FTP, &req), 1u);
    b.join();
    EXPECT_EQ(c.from_inside, 0u) << "released from inside its own callback";
    EXPECT_EQ(c.during, 1u);
    EXPECT_TRUE(c.returned_before_release) << "the callback's task was ended inside it";
    uint32_t code = 0;
    EXPECT_EQ(nimb_fota_last_result_get(c.h, &code), 0u) << "the handle is gone";
  });
}

}  // namespace
