// The device core against a stand-in controller: transfers while the bus
// is suspended (remote wake-up, its 2000 ms give-up, refusals), a request
// that is not ready, a reply to an expired setup packet, duplicated
// controller numbers, a function driver registered out of turn, a
// reconfiguration asked for while one runs, and the build of the
// configurations running out of memory at each of its steps.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "hsu_acm.h"
#include "hsu_core.h"
#include "hsu_os.h"
#include "jos_mem.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"

namespace {

using namespace hsutf;

struct fake_dcd {
  std::vector<request_t *> sent;
  std::vector<pipe_desc_t *> aborted;
  int wakeups = 0;
  uint8_t next[2] = {};
} g_fake;

// Built once and shared by the tests. The members are lambdas without captures, as plain function
// pointers require, so their state has to live in g_fake.
const dcd_ops_t &fake_ops() {
  static dcd_ops_t o = [] {
    dcd_ops_t d{};
    d.alloc_pipe = [](void *, pipe_desc_t *p, uint8_t, uint8_t, uint8_t) {
      const uint8_t in = (p->attributes & PIPE_ATTR_OUT) ? 0 : 1;
      // IN and OUT pipes are numbered separately from 1, with bit 7 marking IN: the first IN pipe
      // gets 0x81 and the first OUT pipe 0x01.
      p->address = (uint8_t)(++g_fake.next[in] | (in << 7));
      return 0;
    };
    d.enable = [](void *, int) { return 0; };
    d.set_config_state = [](void *, uint8_t) { return 0; };
    d.enable_ep = [](void *, pipe_desc_t *p) { return p->status = PIPE_ENABLED, 0; };
    d.disable_ep = [](void *, pipe_desc_t *p) { return p->status = PIPE_DISABLED, 0; };
    d.send_io_request = [](void *, pipe_desc_t *, request_t *r) { return g_fake.sent.push_back(r), 0; };
    // A null pipe means endpoint 0 and is only recorded. For a real pipe the requests are marked
    // before the queue is emptied, since the walk starts from its head. No completion handler is
    // called here.
    d.abort_ep = [](void *, pipe_desc_t *p) {
      g_fake.aborted.push_back(p);
      if (p)
        for (request_t *r = p->req_queue; r; r = r->next_queue) r->status = REQUEST_CANCELLED;
      if (p) p->req_queue = p->req_tail = nullptr;
      return 0;
    };
    d.wake_the_host = [](void *) { return ++g_fake.wakeups, 0; };
    return d;
  }();
  return o;
}

int g_dcd;

// The n-th heap allocation from the arming on fails (the link wraps
// jos_heap_alloc); 0 lets every allocation through.
std::atomic<int> g_heap_calls{0}, g_heap_fail_at{0};

}  // namespace

extern "C" void *__real_jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line);
// Calls are counted only while armed, and the equality makes exactly one of them fail: armed with
// 3, calls 1 and 2 pass, call 3 returns null and call 4 passes again. Cleanup after the failure
// therefore has a working heap.
extern "C" void *__wrap_jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line) {
  if (g_heap_fail_at && ++g_heap_calls == g_heap_fail_at) return nullptr;
  return __real_jos_heap_alloc(size, flags, file, line);
}

namespace {

// A configured core on the stand-in, under the giant mutex.
void with_core(const std::function<void(core_t *)> &body) {
  // The ASSERT macros return only from the function they stand in. One that fails in the set-up
  // skips the body and the teardown, while one that fails inside the body still lets the teardown
  // run.
  hsupt::with_usb_platform([&] {
    hsu_giant_guard hold;
    ASSERT_EQ(jos_sync_init(), 0);
    g_fake = fake_dcd{};
    make_params(0x9001);
    g_a = fn_a{};
    g_b = fn_b{};
    controller_entry_t entry = {0, 2, &g_params};
    ASSERT_EQ(core_init(&entry, 1), 0);
    core_t *core = nullptr;
    ASSERT_EQ(core_register_dcd(&g_dcd, &fake_ops(), &core), 0);
    ASSERT_EQ(core_enable(core), 0);
    core->speed = SPEED_HIGH;
    ASSERT_EQ(chp9_handle_set_configuration(core, 1), 0);
    body(core);
    core_disable(core);
    core_unregister_dcd(core);
    core_uninit();
    jos_sync_uninit();
  });
}

// The request is set to transfer its whole buffer. The caller owns it and gives it back with
// core_request_free.
request_t *ready_req(uint32_t size) {
  request_t *r = core_request_alloc(size, nullptr);
  r->transfer_size = size;
  return r;
}

TEST(HsuCore, AWriteWhileSuspendedWakesTheHostAndGoesOutOnResume) {
  with_core([](core_t *core) {
    core->remote_wakeup_enabled = 1;
    core_suspend(core);
    ASSERT_EQ(core->core_state, CORE_SUSPENDED);
    request_t *w = ready_req(64);
    EXPECT_EQ(core_send_data(core, &g_a.data[0], w), 0);
    EXPECT_EQ(g_fake.wakeups, 1);
    EXPECT_TRUE(g_fake.sent.empty()) << "held until the host resumes";
    EXPECT_EQ(g_a.data[0].req_queue, w);
    request_t *w2 = ready_req(64);
    EXPECT_EQ(core_send_data(core, &g_a.data[0], w2), 0);
    EXPECT_EQ(g_fake.wakeups, 1) << "one wake-up for both";
    core_resume(core);
    EXPECT_EQ(core->remote_wakeup_pending, 0u);
    ASSERT_FALSE(g_fake.sent.empty());
    EXPECT_EQ(g_fake.sent[0], w) << "the queue's head goes out first";
    core_request_free(w);
    core_request_free(w2);
  });
}

TEST(HsuCore, SuspendedTransfersAreRefusedWithoutRemoteWakeupAndReadsAlways) {
  with_core([](core_t *core) {
    core_suspend(core);
    request_t *w = ready_req(64);
    EXPECT_EQ(core_send_data(core, &g_a.data[0], w), HSU_CORE_ESUSPENDED);
    EXPECT_EQ(g_a.data[0].req_queue, nullptr) << "nothing queued";
    EXPECT_EQ(g_fake.wakeups, 0);
    // Allowing remote wake-up changes the answer for writes only; the read below is still refused
    // and not queued.
    core->remote_wakeup_enabled = 1;
    request_t *r = ready_req(64);
    EXPECT_EQ(core_read_data(core, &g_a.data[1], r), HSU_CORE_ESUSPENDED);
    EXPECT_EQ(g_a.data[1].req_queue, nullptr);
    core_request_free(w);
    core_request_free(r);
  });
}

TEST(HsuCore, AHostThatDoesNotResumeGetsItsInPipesAborted) {
  with_core([](core_t *core) {
    core->remote_wakeup_enabled = 1;
    core_suspend(core);
    request_t *w = ready_req(64);
    ASSERT_EQ(core_send_data(core, &g_a.data[0], w), 0);
    ASSERT_EQ(core->remote_wakeup_pending, 1u);
    // with_core holds the giant mutex around the body. It is let go here so that the give-up can
    // run, and the wait of 5000 ms leaves room for its 2000 ms. It is taken again before the
    // results are read and the teardown runs.
    HSU_GIANT_UNLOCK();
    EXPECT_TRUE(hsupt::wait_for([&] { return core->remote_wakeup_pending == 0; }, 5000));
    HSU_GIANT_LOCK();
    ASSERT_GE(g_fake.aborted.size(), 2u);
    EXPECT_EQ(g_fake.aborted[0], nullptr) << "endpoint 0 first";
    EXPECT_EQ(g_fake.aborted[1], &g_a.data[0]);
    EXPECT_EQ(w->status, REQUEST_CANCELLED);
    core_request_free(w);
  });
}

TEST(HsuCore, RefusalsOfRequestsRepliesAndRegistrations) {
  with_core([](core_t *core) {
    request_t *w = ready_req(64);
    // Poses as a request still in flight; the refusal must come before it is linked into the
    // pipe's queue.
    w->status = REQUEST_QUEUED;
    EXPECT_EQ(core_send_data(core, &g_a.data[0], w), HSU_CORE_ENOTREADY);
    EXPECT_EQ(g_a.data[0].req_queue, nullptr);
    core_request_free(w);
    // A reply to a setup packet that a newer one replaced is dropped.
    const size_t before = g_fake.sent.size();
    // The cast keeps the number within a byte, so a setup_seq of 0 gives 255, which still differs
    // from the current one. Dropping the reply counts as success, hence the 0.
    EXPECT_EQ(post_command_reply(core, 4, 4, (uint8_t)(core->setup_seq - 1)), 0);
    EXPECT_EQ(g_fake.sent.size(), before);
    EXPECT_EQ(core_register_fd(core, &kOpsA, &g_a), HSU_CORE_EWRONGSTATE) << "only while the drivers are built";
  });
}

TEST(HsuCore, DuplicatedControllersAndAReconfigurationInsideOne) {
  with_core([](core_t *) {
    core_uninit();
    controller_entry_t twice[2] = {{0, 2, &g_params}, {0, 2, &g_params}};
    EXPECT_EQ(core_init(twice, 2), HSU_CORE_EINVAL);
    controller_entry_t one = {0, 2, &g_params};
    ASSERT_EQ(core_init(&one, 1), 0);
    core_t *core = nullptr;
    ASSERT_EQ(core_register_dcd(&g_dcd, &fake_ops(), &core), 0);
    // Static because the callback cannot capture and still be a function pointer. Both start at 1,
    // so a 0 shows that the callback ran and that each reconfiguration succeeded.
    static int inner = 1, outer = 1;
    ASSERT_EQ(core_reconfig(0, &g_params,
                            [](void *, int rc) {
                              outer = rc;
                              inner = core_reconfig(0, &g_params, nullptr, nullptr);
                            },
                            nullptr),
              0);
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(inner, 0) << "the first had finished when its callback ran";
    EXPECT_EQ(core->reconfig_in_progress, 0u);
    // Poses as a reconfiguration that is still running, a state the calls above have already left
    // by the time they return.
    core->reconfig_in_progress = 1;
    EXPECT_EQ(core_reconfig(0, &g_params, nullptr, nullptr), HSU_CORE_EINVAL);
    core->reconfig_in_progress = 0;
  });
}

// The stand-in's pipes that are allocated and not yet freed.
std::set<pipe_desc_t *> g_live_pipes;

// Heap blocks in use: those behind free DMA blocks are the DMA allocator's
// own, kept for reuse.
uint32_t heap_in_use() {
  jos_mem_stats s{};
  jos_mem_get_stats(&s);
  return s.live_blocks - s.freelist_len;
}

uint32_t dma_in_use() {
  jos_mem_stats s{};
  jos_mem_get_stats(&s);
  return s.dma_blocks;
}

const dcd_ops_t &pipe_counting_ops() {
  static dcd_ops_t o = [] {
    dcd_ops_t d = fake_ops();
    d.alloc_pipe = [](void *, pipe_desc_t *p, uint8_t, uint8_t, uint8_t) {
      p->dcd_handle = p;
      g_live_pipes.insert(p);
      return 0;
    };
    d.free_pipe = [](void *, pipe_desc_t *p) {
      p->dcd_handle = nullptr;
      g_live_pipes.erase(p);
      return 0;
    };
    return d;
  }();
  return o;
}

int acm_init(cdc_ctx_t *, cdc_callbacks_t *cbs, cdc_init_info_t *, cdc_appctx_t *, uint8_t) {
  cbs->write_multi_complete_h = [](cdc_iostatus_t *, void **, uint32_t *, uint32_t, cdc_appctx_t) {};
  return 0;
}

TEST(HsuCore, AnAllocationFailingAtAnyStepOfTheBuildGivesEverythingBack) {
  hsupt::with_usb_platform([] {
    hsu_giant_guard hold;
    ASSERT_EQ(jos_sync_init(), 0);
    cdc_acm_set_app_init(acm_init);
    make_params(0x9001);
    // Two configurations: the first with a vendor function, an ACM function
    // (a driver context of its own) and a string, the second with the other
    // vendor function.
    fd_instance_t first[2] = {{FD_TYPE_VENDOR, 1, init_a}, {FD_TYPE_ACM, 1, nullptr}};
    fd_instance_t second[1] = {{FD_TYPE_VENDOR, 1, init_b}};
    config_param_t configs[2] = {{2, first, "First", 0, 250}, {1, second, nullptr, 0, 100}};
    // g_params now points at arrays on this lambda's stack, so each core built from it must be
    // gone before the lambda returns.
    g_params.configs = configs;
    g_params.config_count = 2;
    const uint32_t heap = heap_in_use(), dma = dma_in_use();
    bool built = false;
    int n = 1;
    // Round n fails the n-th allocation, and the first round in which both calls return 0 ends the
    // loop. If the build made 40 allocations and needed each one, rounds 1 to 40 would fail and
    // round 41 get through.
    for (; n < 500 && !built; n++) {
      g_heap_calls = 0;
      g_heap_fail_at = n;
      controller_entry_t entry = {0, 2, &g_params};
      int rc = core_init(&entry, 1);
      core_t *core = nullptr;
      if (!rc) rc = core_register_dcd(&g_dcd, &pipe_counting_ops(), &core);
      // Disarmed before the teardown and the checks, so that the failure can only hit the build.
      g_heap_fail_at = 0;
      if (!rc) {
        built = true;
        EXPECT_FALSE(g_live_pipes.empty());
        core_unregister_dcd(core);
      }
      // Checked before core_uninit: after a failed registration nothing has called
      // core_unregister_dcd, so the registration must have freed its pipes itself.
      EXPECT_TRUE(g_live_pipes.empty()) << g_live_pipes.size() << " pipes held after allocation " << n << " failed";
      core_uninit();
      EXPECT_EQ(heap_in_use(), heap) << "heap blocks left after allocation " << n << " failed";
      EXPECT_EQ(dma_in_use(), dma) << "DMA blocks left after allocation " << n << " failed";
      // The baseline is taken once, so a leak would be reported again in every later round.
      if (heap_in_use() != heap) break;
    }
    EXPECT_TRUE(built) << "the build never got through, last " << n;
    // The loop adds one more to n after the successful round, so n above 10 means that at least
    // nine rounds failed first.
    EXPECT_GT(n, 10) << "the build takes more than a handful of allocations";
    cdc_acm_set_app_init(nullptr);
    g_live_pipes.clear();
    jos_sync_uninit();
  });
}

}  // namespace
