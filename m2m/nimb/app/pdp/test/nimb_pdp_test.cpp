// The data-call tracker against a data-call layer of the test's own: the
// events arrive on a thread of their own while an application thread
// activates a cid or lets a handle go, as the data-call thread and the
// applications do on the module.
#include <gtest/gtest.h>

#include <functional>

#include "nimb_list.h"
#include "nimb_os.h"
#include "nimb_os_env.h"
#include "nimb_os_task.h"
#include "nimb_pdp.h"
#include "tx_api.h"
#include "zubo_dss.h"

namespace {

// The data-call layer: one call at a time, its event callback kept so the
// test's data-call thread can raise the call's events.
struct fake_dss {
  zubo_DSS_Net_Cb cb = nullptr;
  void *user = nullptr;
  zubo_DSS_Hndl next = 0x50;
  zubo_DSS_Hndl last = 0;
  int released = 0;
} g_dss;

// Run once, on the test's thread, in the middle of the list add the
// tracker makes for an activation: the moment a thread switch lands there.
void (*g_on_add)() = nullptr;

}  // namespace

extern "C" {
int __wrap_zubo_DSS_Init(uint32_t) { return 0; }
int __wrap_zubo_DSS_Get_Data_Srvc_Hndl(zubo_DSS_Net_Cb cb, void *user, zubo_DSS_Hndl *h) {
  g_dss.cb = cb;
  g_dss.user = user;
  *h = g_dss.last = ++g_dss.next;
  return 0;
}
int __wrap_zubo_DSS_Rel_Data_Srvc_Hndl(zubo_DSS_Hndl) {
  g_dss.released++;
  return 0;
}
int __wrap_zubo_DSS_Set_Data_Call_Param(zubo_DSS_Hndl, uint8_t, const netmgr_param_info *) { return 0; }
int __wrap_zubo_DSS_Start_Data_Call(zubo_DSS_Hndl) { return 0; }
int __wrap_zubo_DSS_Stop_Data_Call(zubo_DSS_Hndl) { return 0; }
int __wrap_zubo_DSS_Get_Pkt_Stats(zubo_DSS_Hndl, netmgr_data_stats *) { return -1; }
int __wrap_zubo_DSS_Get_Link_Mtu(zubo_DSS_Hndl, uint32_t *) { return -1; }

int32_t __real_nimbList_add(nimbList_record *list, uintptr_t item);
int32_t __wrap_nimbList_add(nimbList_record *list, uintptr_t item) {
  if (void (*hook)() = g_on_add) {
    g_on_add = nullptr;
    hook();
  }
  return __real_nimbList_add(list, item);
}
}

namespace {

constexpr uint8_t kCid = 3;
constexpr uint32_t kNone = 0xFFu;

struct told {
  uint32_t last = kNone;
  int count = 0;
};

void on_event(nimb_pdp_handle, uint32_t event, uint8_t, void *user) {
  told *t = static_cast<told *>(user);
  t->last = event;
  t->count++;
}

// The data-call thread: raises the event it is given, then says so.
struct dss_thread {
  TX_SEMAPHORE go{}, done{};
  int32_t event = 0;
  nimb_task_record *task = nullptr;
};
dss_thread *g_thread;

VOID dss_entry(ULONG) {
  for (;;) {
    tx_semaphore_get(&g_thread->go, TX_WAIT_FOREVER);
    g_dss.cb(g_dss.last, g_dss.user, g_thread->event, nullptr, 0);
    tx_semaphore_put(&g_thread->done);
  }
}

// Priority 10 is above the test body's: the data-call thread runs as soon
// as it is woken, as an event preempts an application on the module.
void with_dss_thread(const std::function<void(dss_thread &)> &body) {
  nimbt::boot([&] {
    g_dss = fake_dss{};
    dss_thread t;
    g_thread = &t;
    tx_semaphore_create(&t.go, const_cast<CHAR *>("go"), 0);
    tx_semaphore_create(&t.done, const_cast<CHAR *>("done"), 0);
    ASSERT_EQ(nimb_os_task_create(&t.task, "dss", dss_entry, 0, 4096, 10, 10), 0u);
    body(t);
    EXPECT_EQ(nimb_os_task_delete(t.task), 0u);
    tx_semaphore_delete(&t.done);
    tx_semaphore_delete(&t.go);
    g_thread = nullptr;
  });
}

void raise(dss_thread &t, int32_t event) {
  t.event = event;
  tx_semaphore_put(&t.go);
}

bool wait_done(dss_thread &t) { return tx_semaphore_get(&t.done, 1000) == TX_SUCCESS; }

// A second handle joins a cid just as the call goes down on the data-call
// thread: the list the join works on is not destroyed under it, and the
// joiner hears of the call's end after it heard the call was up.
TEST(NimbPdp, ACallThatGoesDownWhileAHandleJoinsTheCidLeavesTheJoinIntact) {
  with_dss_thread([](dss_thread &t) {
    told a, b;
    nimb_pdp_handle ha = nullptr, hb = nullptr;
    ASSERT_EQ(nimb_pdp_init(&ha, on_event, &a), 1);
    ASSERT_EQ(nimb_pdp_init(&hb, on_event, &b), 1);
    ASSERT_EQ(nimb_pdp_activate(ha, kCid, "apn", nullptr, nullptr, NIMB_PDP_IPV4), 1);
    raise(t, DSS_EVT_NET_IS_CONN);
    ASSERT_TRUE(wait_done(t));
    ASSERT_EQ(a.last, NIMB_PDP_UP);
    g_on_add = [] { raise(*g_thread, DSS_EVT_NET_NO_NET); };
    EXPECT_EQ(nimb_pdp_activate(hb, kCid, "apn", nullptr, nullptr, NIMB_PDP_IPV4), 1);
    EXPECT_EQ(g_on_add, nullptr) << "the join added the handle";
    ASSERT_TRUE(wait_done(t)) << "the down event was handled";
    EXPECT_EQ(a.last, NIMB_PDP_DOWN);
    EXPECT_EQ(b.count, 2) << "up as it joined, then down with the call";
    EXPECT_EQ(b.last, NIMB_PDP_DOWN) << "the joiner was in the list the event told";
    EXPECT_EQ(g_dss.released, 1);
    uint8_t state = 0xEE;
    EXPECT_EQ(nimb_pdp_get_status(ha, kCid, &state), 1);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(nimb_pdp_deinit(ha), 1);
    EXPECT_EQ(nimb_pdp_deinit(hb), 1);
  });
}

// While the data-call thread tells the cid's handles one by one, another
// thread lets a later handle of the list go: that handle is neither called
// nor read after it was freed, and its memory still comes back.
struct deiniter {
  nimb_pdp_handle victim = nullptr;
  nimb_task_record *task = nullptr;
  TX_SEMAPHORE go{};
  int32_t result = -1;
};
deiniter *g_deiniter;

VOID deinit_entry(ULONG) {
  tx_semaphore_get(&g_deiniter->go, TX_WAIT_FOREVER);
  g_deiniter->result = nimb_pdp_deinit(g_deiniter->victim);
  tx_semaphore_get(&g_deiniter->go, TX_WAIT_FOREVER);
}

// The first handle's callback wakes the application thread, which runs at
// once (above the data-call thread) and deinits the second handle.
void first_told(nimb_pdp_handle h, uint32_t event, uint8_t cid, void *user) {
  on_event(h, event, cid, user);
  tx_semaphore_put(&g_deiniter->go);
}

TEST(NimbPdp, AHandleDeinitialisedWhileTheCidsEventIsToldIsNotCalledAfterwards) {
  with_dss_thread([](dss_thread &t) {
    const uint32_t free_before = nimbt::pool_free();
    told a, b;
    nimb_pdp_handle ha = nullptr, hb = nullptr;
    ASSERT_EQ(nimb_pdp_init(&ha, first_told, &a), 1);
    ASSERT_EQ(nimb_pdp_init(&hb, on_event, &b), 1);
    ASSERT_EQ(nimb_pdp_activate(ha, kCid, "apn", nullptr, nullptr, NIMB_PDP_IPV4), 1);
    ASSERT_EQ(nimb_pdp_activate(hb, kCid, "apn", nullptr, nullptr, NIMB_PDP_IPV4), 1);
    deiniter d;
    d.victim = hb;
    g_deiniter = &d;
    tx_semaphore_create(&d.go, const_cast<CHAR *>("deinit"), 0);
    ASSERT_EQ(nimb_os_task_create(&d.task, "app", deinit_entry, 0, 4096, 5, 5), 0u);
    raise(t, DSS_EVT_NET_IS_CONN);
    ASSERT_TRUE(wait_done(t));
    EXPECT_EQ(d.result, 1) << "the deinit ran while the event was being told";
    EXPECT_EQ(a.last, NIMB_PDP_UP);
    EXPECT_EQ(b.count, 0) << "a handle let go is not called";
    // The call's end reaches the one handle left.
    raise(t, DSS_EVT_NET_NO_NET);
    ASSERT_TRUE(wait_done(t));
    EXPECT_EQ(a.last, NIMB_PDP_DOWN);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(nimb_pdp_deinit(ha), 1);
    EXPECT_EQ(nimb_os_task_delete(d.task), 0u);
    tx_semaphore_delete(&d.go);
    g_deiniter = nullptr;
    EXPECT_EQ(nimbt::pool_free(), free_before) << "both handles and the list came back";
  });
}

}  // namespace
