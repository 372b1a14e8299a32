// The nimb OS objects as their callers see them: handle checks before the
// kernel, attribute objects consumed by a creation, the items they report.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include "nimb_os.h"
#include "nimb_os_env.h"
#include "nimb_os_task.h"
#include "tx_api.h"

namespace {

uint32_t word(const char *s) { return reinterpret_cast<uint32_t>(s); }

nimb_os_q_t make_queue(uint32_t words, uint32_t size, uint32_t *result = nullptr, nimb_os_attr_t *left = nullptr) {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_q_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 4u, 6u, 0u, word("q"),
                                  words, size),
            0u);
  nimb_os_q_t q = nullptr;
  uint32_t r = nimb_os_q_init(&q, &attr);
  if (result) *result = r;
  if (left) *left = attr;
  else if (attr) nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return q;
}

nimb_os_sem_t make_sem(uint32_t type, uint32_t ceiling, uint32_t initial) {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_sem_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, 4u, 5u, 7u, 0u, type, ceiling, initial), 0u);
  nimb_os_sem_t s = nullptr;
  EXPECT_EQ(nimb_os_sem_init(&s, &attr), 0u);
  EXPECT_EQ(attr, nullptr);  // consumed
  return s;
}

nimb_os_mtx_t make_mutex() {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_RECORD_NAME, 4u, 0u, word("lock"), 1u),
            0u);
  nimb_os_mtx_t m = nullptr;
  EXPECT_EQ(nimb_os_mtx_init(&m, &attr), 0u);
  return m;
}

nimb_os_ev_t make_events() {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_ev_setAttrItem(&attr, 1, NIMB_OS_ATTR_CREATE, 0u), 0u);
  nimb_os_ev_t e = nullptr;
  EXPECT_EQ(nimb_os_ev_init(&e, &attr), 0u);
  return e;
}

TEST(NimbOsQueue, TwentyByteAreaHoldsFiveOneWordMessagesAndFourBytesIsTooSmall) {
  nimbt::boot([] {
    const uint32_t before = nimbt::pool_free();
    nimb_os_q_t q = make_queue(1, 20);
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(nimb_os_q_tx(q, &i, TX_NO_WAIT, 0), 0u) << i;
    uint32_t extra = 9;
    EXPECT_EQ(nimb_os_q_tx(q, &extra, TX_NO_WAIT, 0), TX_QUEUE_FULL);
    uint32_t n = 0;
    EXPECT_EQ(nimb_os_q_getItem(q, 9, &n, 0), 0u);
    EXPECT_EQ(n, 5u);
    uint32_t first = 7;
    EXPECT_EQ(nimb_os_q_rx(q, &first, TX_NO_WAIT), 0u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(nimb_os_q_deinit(q), 0u);
    EXPECT_EQ(nimbt::pool_free(), before);  // record and owned buffer both given back

    // Too small: refused, and the attribute stays for a retry.
    uint32_t r = 0;
    nimb_os_attr_t left = nullptr;
    EXPECT_EQ(make_queue(1, 4, &r, &left), nullptr);
    EXPECT_EQ(r, NIMB_OS_RESULT_NO_BUFFER);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(nimb_os_q_setAttrItem(&left, 1, 6u, 32u), 0u);
    nimb_os_q_t retry = nullptr;
    EXPECT_EQ(nimb_os_q_init(&retry, &left), 0u);
    EXPECT_EQ(nimb_os_q_deinit(retry), 0u);
    EXPECT_EQ(nimbt::pool_free(), before);
  });
}

TEST(NimbOsObjects, HandleOfAnotherKindGives254AndNullGives3BeforeTheKernel) {
  nimbt::boot([] {
    nimb_os_sem_t sem = make_sem(0, 0, 1);
    nimb_os_mtx_t mtx = make_mutex();
    nimb_os_q_t q = make_queue(1, 20);
    auto as_mtx = [](void *p) { return static_cast<nimb_os_mtx_t>(p); };
    auto as_sem = [](void *p) { return static_cast<nimb_os_sem_t>(p); };
    auto as_q = [](void *p) { return static_cast<nimb_os_q_t>(p); };
    auto as_ev = [](void *p) { return static_cast<nimb_os_ev_t>(p); };
    uint32_t msg = 0, flags = 0;
    struct row {
      const char *what;
      uint32_t got, want;
    } rows[] = {
        {"mtx_get(sem)", nimb_os_mtx_get(as_mtx(sem), TX_NO_WAIT), 254},
        {"mtx_put(sem)", nimb_os_mtx_put(as_mtx(sem)), 254},
        {"mtx_deinit(q)", nimb_os_mtx_deinit(as_mtx(q)), 254},
        {"sem_put(mtx)", nimb_os_sem_put(as_sem(mtx)), 254},
        {"q_tx(sem)", nimb_os_q_tx(as_q(sem), &msg, TX_NO_WAIT, 0), 254},
        {"ev_set(q)", nimb_os_ev_set(as_ev(q), 1, TX_OR), 254},
        {"ev_get(mtx)", nimb_os_ev_get(as_ev(mtx), 1, TX_OR, &flags, TX_NO_WAIT), 254},
        {"q_rx(null)", nimb_os_q_rx(nullptr, &msg, TX_WAIT_FOREVER), 3},
        {"sem_get(null)", nimb_os_sem_get(nullptr, TX_WAIT_FOREVER), 3},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // Nothing reached the kernel: the semaphore still has its unit.
    uint32_t count = 0;
    EXPECT_EQ(nimb_os_sem_getItem(sem, 7, &count, 0), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(nimb_os_sem_deinit(sem), 0u);
    EXPECT_EQ(nimb_os_sem_get(sem, TX_NO_WAIT), 254u);  // a deleted record keeps no magic
    nimb_os_mtx_deinit(mtx);
    nimb_os_q_deinit(q);
  });
}

TEST(NimbOsAttributes, SetterStopsAtADeleteAndGoesOnPastAnUnknownCommand) {
  nimbt::boot([] {
    const uint32_t before = nimbt::pool_free();
    nimb_os_attr_t attr = nullptr;
    EXPECT_EQ(nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ATTR_DELETE, NIMB_OS_ITEM_KERNEL_NAME, 0u,
                                      0u, word("x")),
              3u);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(nimbt::pool_free(), before);
    // An unknown command is recorded, the items after it still apply.
    EXPECT_EQ(nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, 9u, NIMB_OS_ITEM_RECORD_NAME, 0u, 1u, word("kept")),
              254u);
    nimb_os_mtx_t m = nullptr;
    ASSERT_EQ(nimb_os_mtx_init(&m, &attr), 0u);
    char name[8];
    EXPECT_EQ(nimb_os_mtx_getItem(m, NIMB_OS_ITEM_RECORD_NAME, name, sizeof name), 0u);
    EXPECT_STREQ(name, "kept");
    // An item before any create finds no attribute.
    nimb_os_attr_t none = nullptr;
    EXPECT_EQ(nimb_os_sem_setAttrItem(&none, 1, 5u, 2u), 3u);
    nimb_os_mtx_deinit(m);
    EXPECT_EQ(nimbt::pool_free(), before);
  });
}

TEST(NimbOsObjects, NameItemIsZeroFilledWhenLongerAndCutWithoutTerminatorWhenShorter) {
  nimbt::boot([] {
    nimb_os_mtx_t m = make_mutex();  // record name "lock"
    char longer[8];
    memset(longer, 'x', sizeof longer);
    EXPECT_EQ(nimb_os_mtx_getItem(m, NIMB_OS_ITEM_RECORD_NAME, longer, sizeof longer), 0u);
    EXPECT_EQ(std::memcmp(longer, "lock\0\0\0\0", 8), 0);
    char shorter[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(nimb_os_mtx_getItem(m, NIMB_OS_ITEM_RECORD_NAME, shorter, 2), 0u);
    EXPECT_EQ(std::memcmp(shorter, "loxx", 4), 0);
    uint32_t address = 0;
    EXPECT_EQ(nimb_os_mtx_getItem(m, NIMB_OS_ITEM_RECORD_NAME, &address, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(address), "lock");
    uint32_t v = 0;
    EXPECT_EQ(nimb_os_mtx_getItem(m, 5, &v, 0), 254u);
    nimb_os_mtx_deinit(m);
  });
}

// The mutex's waiting task, as getItem names it, is the nimb task that waits.
nimb_os_mtx_t g_contended;
VOID take_contended(ULONG done) {
  nimb_os_mtx_get(g_contended, TX_WAIT_FOREVER);
  nimb_os_mtx_put(g_contended);
  tx_semaphore_put(reinterpret_cast<TX_SEMAPHORE *>(done));
}

TEST(NimbOsMutex, RecursiveForItsOwnerAndNamesTheNimbTaskThatWaits) {
  nimbt::boot([] {
    g_contended = make_mutex();
    ASSERT_EQ(nimb_os_mtx_get(g_contended, TX_NO_WAIT), 0u);
    ASSERT_EQ(nimb_os_mtx_get(g_contended, TX_NO_WAIT), 0u);
    uint32_t count = 0;
    EXPECT_EQ(nimb_os_mtx_getItem(g_contended, 6, &count, 0), 0u);
    EXPECT_EQ(count, 2u);
    TX_SEMAPHORE done{};
    tx_semaphore_create(&done, kt::name("done"), 0);
    nimb_task_record *waiter = nullptr;
    // Higher priority than the body: it runs at once and blocks on the mutex.
    ASSERT_EQ(nimb_os_task_create(&waiter, "waiter", take_contended, reinterpret_cast<ULONG>(&done), 2048, 10, 10), 0u);
    uint32_t waiting = 0, first = 0;
    EXPECT_EQ(nimb_os_mtx_getItem(g_contended, 7, &waiting, 0), 0u);
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(nimb_os_mtx_getItem(g_contended, 8, &first, 0), 0u);
    EXPECT_EQ(first, reinterpret_cast<uint32_t>(waiter));
    // One put of two leaves it held; the second lets the waiter in.
    EXPECT_EQ(nimb_os_mtx_put(g_contended), 0u);
    EXPECT_EQ(tx_semaphore_get(&done, TX_NO_WAIT), TX_NO_INSTANCE);
    EXPECT_EQ(nimb_os_mtx_put(g_contended), 0u);
    EXPECT_EQ(tx_semaphore_get(&done, 1000), TX_SUCCESS);
    EXPECT_EQ(nimb_os_task_delete(waiter), 0u);
    EXPECT_EQ(nimb_os_mtx_deinit(g_contended), 0u);
  });
}

TEST(NimbOsSemaphore, PutHonoursTheTypesCeiling) {
  nimbt::boot([] {
    struct row {
      uint32_t type, ceiling, puts_accepted;
    } rows[] = {{NIMB_OS_SEM_TYPE_BINARY, 0, 1}, {NIMB_OS_SEM_TYPE_CEILING, 3, 3}, {0, 0, 5}};
    for (const row &r : rows) {
      nimb_os_sem_t s = make_sem(r.type, r.ceiling, 0);
      uint32_t accepted = 0;
      for (int i = 0; i < 5; i++)
        if (nimb_os_sem_put(s) == 0) accepted++;
      EXPECT_EQ(accepted, r.puts_accepted) << "type " << r.type;
      nimb_os_sem_deinit(s);
    }
  });
}

TEST(NimbOsEvents, ActualFlagsAreStoredEvenWhenTheWaitFails) {
  nimbt::boot([] {
    nimb_os_ev_t e = make_events();
    EXPECT_EQ(nimb_os_ev_set(e, 0x5, TX_OR), 0u);
    uint32_t actual = 0;
    EXPECT_EQ(nimb_os_ev_get(e, 0x3, TX_AND, &actual, 2), TX_NO_EVENTS);
    EXPECT_EQ(actual, 0x5u);
    EXPECT_EQ(nimb_os_ev_get(e, 0x1, TX_OR_CLEAR, &actual, TX_NO_WAIT), 0u);
    uint32_t now = 0;
    EXPECT_EQ(nimb_os_ev_getItem(e, 6, &now, 0), 0u);
    EXPECT_EQ(now, 0x4u);
    EXPECT_EQ(nimb_os_ev_deinit(e), 0u);
  });
}

}  // namespace
