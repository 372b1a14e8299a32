// The client thread's cycles over objects of the test's own (no autostart
// file, the application's start wait, restart and factory reset), the
// ordered lists of the object record, the command queue under a producer
// and a consumer, and the module-call entry's refusals.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "iotapp_nexo.h"
#include "kernel_fixture.h"
#include "lwm2m_client.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "zubo_lwm2m.h"

namespace {

// The object table's create entries are called without arguments, so the factories below find the
// running test's objects through these pointers. SetUp aims them at the fixture's members before
// it patches the table.
lwm2m_fake::object *g_sec, *g_srv, *g_dev;
// The client thread raises these counters while the test thread polls them, hence the atomics.
std::atomic<int> g_builds, g_steps, g_deregisters, g_purges;
uint8_t g_mode;

lwm2m_object_t *make_sec() { return &g_sec->rec; }
lwm2m_object_t *make_srv() { return &g_srv->rec; }
// This factory alone counts. One pass over the object table calls it once, so g_builds is the
// number of client builds so far: a value of 2 means that a second cycle has built its objects.
lwm2m_object_t *make_dev() {
  g_builds++;
  return &g_dev->rec;
}

// Runs the body on a kernel thread over a newly booted file system. The three resets come before
// the boot so that nothing of an earlier test's files or counters is seen, and the parent
// directory is made before the one inside it.
void with_fs(const std::function<void()> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    body();
  });
}

class Lwm2mClient : public testing::Test {
 protected:
  // The number in braces is the object id. The records live inside the fixture, so they must not
  // be freed by the client and must not be reachable through the global table once the test has
  // ended.
  lwm2m_fake::object sec{0}, srv{1}, dev{3};
  lwm2m_object_entry saved[LWM2M_OBJECT_COUNT];
  void SetUp() override {
    // The table is global and shared by the tests in this program. The copy is taken before an
    // entry is changed, and TearDown puts it back.
    memcpy(saved, lwm2m_object_table, sizeof saved);
    g_sec = &sec;
    g_srv = &srv;
    g_dev = &dev;
    g_builds = g_steps = g_deregisters = g_purges = 0;
    g_mode = 0;
    // The test's own security, server and device objects (the fixture owns
    // them); the access control and APN profile objects are the core's; the
    // others are not built.
    for (uint32_t i = 4; i < LWM2M_OBJECT_COUNT; i++) lwm2m_object_table[i].create = nullptr;
    lwm2m_object_table[0].create = make_sec;
    lwm2m_object_table[1].create = make_srv;
    // The index is the place in the table, not the object id: the device object has id 3 but sits
    // at index 4.
    lwm2m_object_table[4].create = make_dev;
    // The three records are fixture members and not heap blocks, so freeing the client's objects
    // must leave them alone.
    for (uint32_t i : {0u, 1u, 4u}) lwm2m_object_table[i].destroy = [](lwm2m_object_t *) {};
    // The whole table is cleared first and then filled with the few services these tests need.
    // Clearing it later would drop the hooks set here.
    lwm2m_services = lwm2m_core_services{};
    lwm2m_services.signal = lwm2m_client_signal;
    // Counts as one step of the running client. A test that sees g_steps rise knows that the cycle
    // has passed its wait for the start request.
    lwm2m_services.registration_getStatus = [](lwm2m_context_t *) {
      g_steps++;
      return 0;
    };
    // Each identity is handed out as a new copy on the client's heap, not as a literal, because
    // the client frees the text it gets.
    lwm2m_services.get_imei = [] { return lwm2m_strdup("356938035643809"); };
    lwm2m_services.get_imsi = [] { return lwm2m_strdup("262011234567890"); };
    lwm2m_services.get_msisdn = [] { return lwm2m_strdup("491701234567"); };
    lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t, int) { return 0; };
    lwm2m_services.start_data_calls = [](lwm2m_context_t *, int) { return 0; };
    // Registration is only marked as pending on each listed server; nothing is sent, so the tests
    // need no network.
    lwm2m_services.registration_start = [](lwm2m_context_t *ctx, lwm2m_server_t *, uint32_t *) {
      for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) s->status = STATE_REG_PENDING;
      return 0;
    };
    lwm2m_services.registration_deregister = [](lwm2m_context_t *, lwm2m_server_t *) { g_deregisters++; };
    lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
    // g_mode is read when the hook runs and not when it is installed. A test can therefore still
    // choose the start mode after SetUp, as long as it does so before its client's cycle.
    lwm2m_client_neighbours.load_config = [] {
      lwm2m_client.cfg.STARTUP_MODE = g_mode;
      lwm2m_service_cfg.BOOT_UP_SLEEP_TIME = 0;
      lwm2m_config.PER_REGSTATUS_FEAT = 0;
      return 0;
    };
    lwm2m_client_neighbours.purge_persistence = [] { g_purges++; };
    // The cast drops the qualifier that memset does not accept. Clearing the flags keeps a carrier
    // value or a pending state of the previous test out of this one.
    memset(const_cast<lwm2m_client_flags *>(&lwm2m_run), 0, sizeof lwm2m_run);
    // A registration server, so that a deregistration would be seen.
    sec.add(0, lwm2m_fake::security("coap://127.0.0.1:5683", false, 101));
    // The id 101 is the same as in the security instance above, which is what joins the two
    // instances into one server account.
    srv.add(0, lwm2m_fake::server(101, 300));
  }
  void TearDown() override {
    // The patched entries lead to objects that die with the fixture, so the table is restored
    // here, before the members are destroyed.
    memcpy(lwm2m_object_table, saved, sizeof saved);
    lwm2m_services = lwm2m_core_services{};
    lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
  }
};

// True while a thread is suspended on the client's event flags. The tests use it together with
// g_builds: the counter rises in the middle of a build, and only the suspension shows that the
// cycle has finished building and is blocked.
bool waiting() { return lwm2m_client_signals.tx_event_flags_group_suspended_count > 0; }

// A client thread ended while its cycle waits leaves that cycle's build
// (context, objects, the application interface ready): it goes with the
// thread, as a shutdown takes it, so that the next test starts from
// nothing built.
void end_client(kt::thread &client) {
  // ThreadX deletes only a thread that is completed or terminated, so the terminate has to come
  // first.
  tx_thread_terminate(&client.tcb);
  tx_thread_delete(&client.tcb);
  // The pointer is kept in a local and both globals are cleared before the close, so neither of
  // them refers to a closed context. The objects are freed after it, while no context lists them
  // any more.
  lwm2m_context_t *ctx = lwm2m_client.context;
  lwm2m_client.context = nullptr;
  lwm2m_client_context = nullptr;
  if (ctx != nullptr) lwm2m_close(ctx);
  lwm2m_objects_free(lwm2m_objects);
  lwm2m_client.app.ready = 0;
}
void until(const std::function<bool()> &cond) {
  while (!cond()) tx_thread_sleep(1);
}

// The autostart file there and the start left to the application.
void start_by_application() {
  // The file is created and left empty: its presence is what counts. An ASSERT in a helper leaves
  // only the helper, which is why the callers wrap this call in ASSERT_NO_FATAL_FAILURE.
  int fd = efs_open(LWM2M_AUTOSTART_FILE, EFS_O_CREAT | EFS_O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  efs_close(fd);
  g_mode = 1;
}

TEST_F(Lwm2mClient, WithoutTheAutostartFileTheThreadEndsAndBuildsNothing) {
  with_fs([] {
    vekt_signal_init(&lwm2m_client_signals);
    // The cycle is called directly on the test's thread, which works because it returns here
    // instead of waiting. The -1 is also what ends the `while (... == 0)` loops of the client
    // threads in the other tests.
    EXPECT_EQ(lwm2m_client_cycle(), -1);
    EXPECT_EQ(g_builds, 0);
    EXPECT_EQ(lwm2m_client.context, nullptr);
    for (lwm2m_object_t *o : lwm2m_objects) EXPECT_EQ(o, nullptr);
    EXPECT_FALSE(lwm2m_client_app_ready());
  });
}

TEST_F(Lwm2mClient, ByApplicationTheClientWaitsForStartAndARestartBuildsAgainWithoutDeregistering) {
  with_fs([] {
    ASSERT_NO_FATAL_FAILURE(start_by_application());
    vekt_signal_init(&lwm2m_client_signals);
    kt::thread client;
    // A larger number is a lower priority in ThreadX, so the client runs only while the test
    // thread sleeps or blocks. The checks between two waits therefore see a client that stands
    // still.
    client.create("LWM2M", kt::kMainPriority + 1, [] {
      while (lwm2m_client_cycle() == 0) {
      }
    });
    // Both conditions are needed. The count alone could be seen before the build is complete, and
    // the suspension alone could belong to the cycle before.
    until([] { return g_builds == 1 && waiting(); });
    EXPECT_NE(lwm2m_client.context, nullptr);
    EXPECT_TRUE(lwm2m_client_app_ready());
    EXPECT_EQ(g_steps, 0) << "nothing runs before the start request";

    lwm2m_client_signal(LWM2M_SIG_RESTART);
    until([] { return g_builds == 2 && waiting(); });
    EXPECT_EQ(g_steps, 0) << "the next cycle waits again";
    EXPECT_EQ(g_deregisters, 0);

    // The restart is now tried on a client that has really run steps, unlike the first one, which
    // reached a client still waiting for its start.
    lwm2m_client_signal(LWM2M_SIG_START);
    until([] { return g_steps > 0; });
    lwm2m_client_signal(LWM2M_SIG_RESTART);
    until([] { return g_builds == 3 && waiting(); });
    EXPECT_EQ(g_deregisters, 0) << "a restart keeps the registration";
    EXPECT_EQ(g_purges, 0) << "and the files";

    lwm2m_client_signal(LWM2M_SIG_START);
    // g_steps is not reset between cycles, so the value is noted and a rise above it is awaited.
    // That proves that this third cycle is running before the factory reset is raised.
    const int steps = g_steps;
    until([&] { return g_steps > steps; });
    lwm2m_client_signal(LWM2M_SIG_FACTORY_RESET);
    until([] { return g_builds == 4 && waiting(); });
    EXPECT_GE(g_deregisters, 1) << "a factory reset deregisters the server";
    // The count was still 0 after the two restarts, so both purges belong to this one factory
    // reset.
    EXPECT_EQ(g_purges, 2) << "and purges before shutting down and before the next build";
    end_client(client);
  });
}

// A restart clears the client's record and its application lock with it:
// a mutex made after that lock stays on the kernel's created list (a walk
// from one made before finds it) and is deleted, and the next cycle's lock
// locks.
TEST_F(Lwm2mClient, ARestartLeavesTheMutexesMadeAfterTheClientsLockOnTheKernelsList) {
  with_fs([] {
    ASSERT_NO_FATAL_FAILURE(start_by_application());
    // The kernel links the control blocks themselves into its list of created mutexes, so they are
    // static and not on the thread's stack.
    static TX_MUTEX before, after;
    ASSERT_EQ(tx_mutex_create(&before, kt::name("before"), TX_NO_INHERIT), TX_SUCCESS);
    vekt_signal_init(&lwm2m_client_signals);
    kt::thread client;
    client.create("LWM2M", kt::kMainPriority + 1, [] {
      while (lwm2m_client_cycle() == 0) {
      }
    });
    until([] { return g_builds == 1 && waiting(); });
    // Created once the first build is waiting, this mutex comes behind the client's lock in the
    // list. Clearing that lock's memory without deleting it would cut the chain just before this
    // one.
    ASSERT_EQ(tx_mutex_create(&after, kt::name("after"), TX_NO_INHERIT), TX_SUCCESS);
    lwm2m_client_signal(LWM2M_SIG_RESTART);
    until([] { return g_builds == 2 && waiting(); });

    bool found = false;
    TX_MUTEX *m = &before;
    // The created list is a ring, so the walk is over when it comes back to `before`. The limit of
    // 10000 ends a walk in a damaged ring that no longer passes through `before`, and an entry
    // that is no mutex fails the info call.
    for (int n = 0; n < 10000 && !found; n++) {
      TX_MUTEX *next = nullptr;
      ASSERT_EQ(tx_mutex_info_get(m, nullptr, nullptr, nullptr, nullptr, nullptr, &next), TX_SUCCESS) << n;
      found = next == &after;
      if (next == &before) break;
      m = next;
    }
    EXPECT_TRUE(found) << "the walk from a mutex made before the client missed the one made after";
    EXPECT_EQ(tx_mutex_delete(&after), TX_SUCCESS);
    // The lock is that of the second cycle, made anew after the record was cleared. A try is used
    // so that a lock still held shows up as a failure and does not block the test.
    EXPECT_EQ(vekt_pimutex_try_lock(&lwm2m_client.app.mutex), VEKT_OK);
    EXPECT_EQ(vekt_pimutex_unlock(&lwm2m_client.app.mutex), VEKT_OK);
    end_client(client);
    EXPECT_EQ(tx_mutex_delete(&before), TX_SUCCESS);
  });
}

TEST_F(Lwm2mClient, AStepTimeoutOfZeroStillWaitsASecondAndAWakeOnlyBitIsTaken) {
  with_fs([] {
    vekt_signal_init(&lwm2m_client_signals);
    // The wait is measured in kernel ticks; 100 of them make up the second that is expected.
    const ULONG t0 = tx_time_get();
    lwm2m_client_handle_events(nullptr, 0);
    EXPECT_GE(tx_time_get() - t0, 100u) << "a zero timeout must not turn into a spin";
    // The bit is raised before the call, so the wait finds it set at once. What matters is that it
    // is gone afterwards.
    lwm2m_client_signal(LWM2M_SIG_STEP);
    lwm2m_client_handle_events(nullptr, 5);
    EXPECT_EQ(vekt_signal_get(&lwm2m_client_signals) & LWM2M_SIG_STEP, 0u) << "left set it would end every wait";
  });
}

// A carrier's APN-name bits go to the APN change handling and not to the
// data-call events; without a carrier they are only taken. The image's
// handling reads the names the connectivity monitoring object was given.
std::atomic<uint32_t> g_apn_bits, g_call_bits, g_raised;
TEST_F(Lwm2mClient, TheCarriersApnNameBitsReachTheApnChangeWithTheObjectsNames) {
  with_fs([] {
    vekt_signal_init(&lwm2m_client_signals);
    lwm2m_client_neighbours.handle_apn_change = [](lwm2m_context_t *, uint32_t bits) { g_apn_bits |= bits; };
    lwm2m_client_neighbours.handle_call_events = [](lwm2m_context_t *, uint32_t bits) { g_call_bits |= bits; };
    // The two name bits are sent in one signal with a data-call bit to show the split. With
    // carrier 1 the APN handler must get exactly the two names and the call handler exactly
    // V4_PRIMARY_UP; with carrier 0 the APN handler gets nothing and the call handler the same as
    // before.
    const uint32_t names = LWM2M_SIG_APN_CLASS3 | LWM2M_SIG_APN_CLASS7;
    struct {
      uint8_t carrier;
      uint32_t apn;
    } cases[] = {{1, names}, {0, 0}};
    for (const auto &k : cases) {
      SCOPED_TRACE(k.carrier);
      // The handlers only add bits, so both records start from zero for each case.
      g_apn_bits = g_call_bits = 0;
      lwm2m_run.carrier = k.carrier;
      lwm2m_client_signal(names | LWM2M_SIG_V4_PRIMARY_UP);
      lwm2m_client_handle_events(nullptr, 5);
      EXPECT_EQ(g_apn_bits.load(), k.apn);
      EXPECT_EQ(g_call_bits.load(), LWM2M_SIG_V4_PRIMARY_UP);
      EXPECT_EQ(vekt_signal_get(&lwm2m_client_signals) & names, 0u);
    }
    lwm2m_run.carrier = 0;

    // The wiring replaces the two recording handlers above with the real ones, so it comes after
    // the table of cases.
    lwm2m_client_wire();
    EXPECT_EQ(lwm2m_client_neighbours.handle_apn_change, &lwm2m_apn_change_handle);
    // A class 3 name with no record of that class: the handling still
    // reports the secondary call's change, which it does only with a name.
    snprintf(conn_m_class_apn_name[0], sizeof conn_m_class_apn_name[0], "%s", "second.example");
    // Installed after the wiring so that this recorder is the one in force when the APN change
    // raises its bits.
    lwm2m_services.signal = [](uint32_t bits) { g_raised |= bits; };
    g_raised = 0;
    lwm2m_context_t ctx{};
    lwm2m_apn_change_handle(&ctx, LWM2M_APN_SIG_CLASS3);
    EXPECT_EQ(g_raised.load() & LWM2M_DC_SIG_V4S_UP, LWM2M_DC_SIG_V4S_UP);
    // The name is a global of the monitoring object. Left filled, it would be found by later
    // tests.
    conn_m_class_apn_name[0][0] = '\0';
    lwm2m_neighbours = lwm2m_service_neighbours{};
  });
}

// The image's registration reaches the client's own server object: the
// instance of the account's short server id loses its APN link and takes
// the registered marker (its carrier value 0), which a reread shows.
TEST_F(Lwm2mClient, TheRegistrationsServerObjectSlotsChangeTheAccountsInstance) {
  with_fs([] {
    lwm2m_client_wire();
    ASSERT_NE(lwm2m_neighbours.clear_server_apn_link, nullptr);
    ASSERT_NE(lwm2m_neighbours.set_registered_marker, nullptr);
    lwm2m_object_t *so = object_server_new();
    ASSERT_NE(so, nullptr);
    lwm2m_data_t *d = lwm2m_data_new(1);
    d[0].id = 0;
    lwm2m_data_encode_int(101, &d[0]);
    ASSERT_EQ(prv_server_create(0, 1, d, so, 1), COAP_201_CREATED);
    lwm2m_data_free(1, d);
    // The instance starts with the list node, so the head of the object's instance list can be
    // read as the instance itself.
    auto *inst = reinterpret_cast<server_instance *>(so->instanceList);
    ASSERT_NE(inst, nullptr);
    inst->shortServerId = 101;
    // An object link packs the object id into the upper 16 bits and the instance id into the lower
    // ones. Here 11 and 0 give 720896, a link to /11/0; the -1 expected later has both halves at
    // 65535, which means no link.
    inst->apnLink = static_cast<int32_t>((11u << 16) | 0u);
    lwm2m_context_t ctx{};
    // The slots take only a short server id and find the server object through the client's
    // context, so a minimal context that lists just this object is enough.
    ctx.objectList = so;
    lwm2m_client.context = &ctx;
    lwm2m_neighbours.clear_server_apn_link(102);
    EXPECT_NE(inst->apnLink, -1) << "another account's instance";
    lwm2m_neighbours.clear_server_apn_link(101);
    EXPECT_EQ(inst->apnLink, -1);
    lwm2m_neighbours.set_registered_marker(101, 1);
    // The carrier values form a linked list keyed by id, so the marker is looked up by its id 0
    // and not by its position.
    lwm2m_carrier_value *c = inst->carrierValues;
    while (c != nullptr && c->id != 0) c = c->next;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 1);
    // The context is a local of this body; the global must let go of it before the body ends.
    lwm2m_client.context = nullptr;
    free_object_server(so);
    lwm2m_neighbours = lwm2m_service_neighbours{};
  });
}

TEST(Lwm2mClientObjects, ListsStayInIdOrderAndLookupFindsOnlyEqualIds) {
  lwm2m_list_t n[3]{};
  n[0].id = 3;
  n[1].id = 1;
  n[2].id = 2;
  lwm2m_list_t *head = nullptr;
  // Each add returns the head, which may be the new node. With 3, 1 and 2 added in that order, the
  // head moves from 3 to 1, and 2 then goes between them.
  for (auto &x : n) head = lwm2m_instance_list_add(head, &x);
  std::vector<uint16_t> order;
  for (lwm2m_list_t *p = head; p; p = p->next) order.push_back(p->id);
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(lwm2m_instance_list_find(head, 4), nullptr);
  EXPECT_EQ(lwm2m_instance_list_find(head, 2), &n[2]);

  lwm2m_object_t o[2]{};
  o[0].objID = 15;
  o[1].objID = 3;
  lwm2m_object_t *objs = lwm2m_object_list_add(lwm2m_object_list_add(nullptr, &o[0]), &o[1]);
  EXPECT_EQ(objs, &o[1]);
  // Id 4 falls between the listed 3 and 15. A search that stops at the first id not below 4 stands
  // on 15 and must still answer null.
  EXPECT_EQ(lwm2m_object_list_find(objs, 4), nullptr);
}

TEST(Lwm2mClientObjects, AnOperationWithoutItsCallbackIsNotAllowed) {
  lwm2m_services = lwm2m_core_services{};
  lwm2m_fake::object sec{0}, srv{1}, acl{2}, dev{3};
  dev.rec.executeFunc = nullptr;
  // Instance 0 exists, so the missing execute callback is the one thing left that can refuse
  // /3/0/4.
  dev.add(0, {});
  int owner = 0;
  lwm2m_context_t *ctx = lwm2m_init(&owner);
  lwm2m_object_t *objs[] = {&sec.rec, &srv.rec, &acl.rec, &dev.rec};
  ASSERT_EQ(lwm2m_configure(ctx, nullptr, 4, objs), COAP_NO_ERROR);
  lwm2m_uri_t uri{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 3, 0, 4, 0};
  EXPECT_EQ(object_execute(ctx, &uri, nullptr, 0), COAP_405_METHOD_NOT_ALLOWED);
  lwm2m_close(ctx);
}

TEST(Lwm2mClientRx, AFullQueueRefusesAndEveryAcceptedCommandComesOutInOrder) {
  kt::run([] {
    lwm2m_pkt_task_init();
    static coap_packet msgs[200];
    // Only the address of this variable is used, as a value for the queue to carry along.
    int ctx = 0;
    // One thread alone: 51 waiting, the next refused.
    for (int i = 0; i <= LWM2M_CMDQ_LIMIT; i++) ASSERT_EQ(lwm2m_enqueue_packet(1, &msgs[i], &ctx), 0) << i;
    EXPECT_EQ(lwm2m_enqueue_packet(1, &msgs[LWM2M_CMDQ_LIMIT + 1], &ctx), 1);
    EXPECT_EQ(lwm2m_enqueue_packet(1, nullptr, &ctx), 1);
    while (lwm2m_rx_cmd *c = lwm2m_cmdq_get()) lwm2m_free(c);

    // A producer against a consumer: what was accepted comes out once, in order.
    std::vector<int> accepted, taken;
    std::atomic<bool> produced{false};
    kt::thread producer;
    // Producer and consumer share one priority, so they take turns only where one gives way. The
    // producer yields after messages 0, 7, 14 and so on, which lets the queue build up and drain
    // again in between.
    producer.create("producer", kt::kMainPriority + 1, [&] {
      for (int i = 0; i < 200; i++) {
        if (lwm2m_enqueue_packet(1, &msgs[i], &ctx) == 0) accepted.push_back(i);
        if (i % 7 == 0) tx_thread_relinquish();
      }
      // Set after the last enqueue. The consumer may therefore stop when it sees the flag and an
      // empty queue, while an empty queue alone can just mean that the producer is slower.
      produced = true;
    });
    kt::thread consumer;
    consumer.create("consumer", kt::kMainPriority + 1, [&] {
      for (;;) {
        lwm2m_rx_cmd *c = lwm2m_cmdq_get();
        if (c == nullptr) {
          if (produced && lwm2m_cmdq_count() == 0) break;
          tx_thread_relinquish();
          continue;
        }
        // The messages are elements of one array, so the distance from its start gives back the
        // number the producer recorded.
        taken.push_back(static_cast<int>(static_cast<coap_packet *>(c->message) - msgs));
        lwm2m_free(c);
      }
    });
    // Waiting for the consumer to complete, and not only for an empty queue, makes sure that its
    // last entry is in `taken` before the lists are compared.
    until([&] { return produced && lwm2m_cmdq_count() == 0 && kt::state_of(&consumer.tcb) == TX_COMPLETED; });
    EXPECT_EQ(taken, accepted);
    EXPECT_GT(accepted.size(), static_cast<size_t>(LWM2M_CMDQ_LIMIT));
  });
}


// ---- services on the running client ----

struct running {
  lwm2m_fake::object sec{0}, srv{1}, acl{2}, dev{3}, ext{20000};
  int owner = 0;
  lwm2m_context_t *ctx = nullptr;
  running() {
    lwm2m_services = lwm2m_core_services{};
    // The defaults are loaded before the setting below is changed; the other way round they would
    // overwrite it.
    lwm2m_core_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;  // no file system here
    ctx = lwm2m_init(&owner);
    lwm2m_object_t *objs[] = {&sec.rec, &srv.rec, &acl.rec, &dev.rec, &ext.rec};
    lwm2m_configure(ctx, nullptr, 5, objs);
    // The client's service calls take no context argument; they find this one through the global
    // record.
    lwm2m_client.context = ctx;
  }
  ~running() {
    lwm2m_client.context = nullptr;
    lwm2m_close(ctx);
    lwm2m_services = lwm2m_core_services{};
  }
};

TEST(Lwm2mClientServices, InstancesForApplicationsAnswerExistingUnknownAndUndeliveredAsTheyShould) {
  running c;
  // Static, because the hook is a plain function pointer and its lambda cannot capture. It is set
  // to 0 by hand so that a repeated run of the test starts afresh.
  static int updates;
  updates = 0;
  lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t id, int with) {
    // Counts only a call with server id 0 and the last argument 1, so an update asked for in
    // another way would show as a missing count.
    if (id == 0 && with == 1) updates++;
    return 0;
  };
  c.dev.add(0, {});
  lwm2m_data_t *v = lwm2m_data_new(1);
  EXPECT_EQ(lwm2m_client_create_instance(v, 1, 3, 0), ZUBO_LWM2M_INSTANCE_EXISTS);
  EXPECT_TRUE(c.dev.calls.empty()) << "an existing instance never reaches the object";
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(lwm2m_client_create_instance(v, 1, 20000, 4), 0);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(lwm2m_client_create_instance(nullptr, 0, 20000, 5), -1) << "an application object needs values";
  lwm2m_data_free(1, v);
  EXPECT_EQ(lwm2m_client_delete_instance(3, 9), ZUBO_LWM2M_NOT_FOUND);
  EXPECT_EQ(lwm2m_client_delete_instance(3, 0), 0);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(lwm2m_object_instance_remove(20000, 4), static_cast<int>(COAP_500_INTERNAL_SERVER_ERROR))
      << "no application takes the delete";
  EXPECT_EQ(c.ext.find(4) != nullptr, true) << "and the object is not asked";
  // Without a context the calls answer by themselves: -1 for the delete and state 0.
  lwm2m_client.context = nullptr;
  EXPECT_EQ(lwm2m_client_delete_instance(3, 0), -1);
  EXPECT_EQ(lwm2m_client_state_get(), 0);
  lwm2m_client.context = c.ctx;
}

TEST(Lwm2mClientServices, AGetValueTreeHasTheShapeOfThePathEvenWhenTheCallbackFails) {
  running c;
  // The record holds this callback as an untyped pointer. The unary plus turns the lambda into a
  // function pointer, which the cast can then take.
  c.dev.rec.getValueFunc = reinterpret_cast<void *>(+[](uint32_t, uint32_t selector, uint32_t ids,
                                                        lwm2m_app_value_object *, lwm2m_object_t *) -> uint8_t {
    // Both arguments pack two numbers of 16 bits. The selector is object 3 with the flags 7, for
    // object, instance and resource; the ids are resource 9 and instance 0. So only a read of
    // /3/0/9 succeeds, and the row that names the object alone gets 1, which the caller sees as
    // -1.
    return selector == ((3u << 16) | 7u) && ids == ((9u << 16) | 0u) ? 0 : 1;
  });
  struct row {
    uint32_t flag;
    int want;
    uint16_t instances;
    bool resource;
  } rows[] = {
      {LWM2M_URI_FLAG_OBJECT_ID, -1, 0, false},
      {LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 0, 1, true},
  };
  for (const row &r : rows) {
    lwm2m_uri_t path{r.flag, 3, 0, 9, 0};
    lwm2m_app_value_object *tree = nullptr;
    EXPECT_EQ(lwm2m_client_get_value(&path, &tree), r.want) << r.flag;
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->id, 3);
    EXPECT_EQ(tree->instanceCount, r.instances);
    EXPECT_EQ(tree->instances != nullptr && tree->instances->resources != nullptr, r.resource);
    if (r.resource) {
      EXPECT_EQ(tree->instances->resources->id, 9);
    }
    lwm2m_app_value_object_free(tree);
  }
  lwm2m_uri_t none{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 1, 0, 2, 0};
  lwm2m_app_value_object *tree = nullptr;
  EXPECT_EQ(lwm2m_client_get_value(&none, &tree), -1) << "an object without the callback";
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->instances->resources->id, 2) << "the caller gets the tree it frees";
  lwm2m_app_value_object_free(tree);
}

TEST(Lwm2mClientServices, ALocalChangeOfAnObjectWithoutAWriteCallbackWritesNothing) {
  running c;
  static int notified;
  notified = 0;
  lwm2m_services.resource_value_changed = [](lwm2m_context_t *, const lwm2m_uri_t *) { notified++; };
  c.dev.add(0, {});
  lwm2m_uri_t uri{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 3, 0, 9, 0};
  handle_value_changed(c.ctx, &uri, "87", 2);
  // The fake object logs its calls, and "write 0" is a write to instance 0. The change thus went
  // through the object's own write callback before the notification was sent.
  EXPECT_EQ(c.dev.calls, (std::vector<std::string>{"write 0"}));
  EXPECT_EQ(notified, 1);
  c.dev.rec.writeFunc = nullptr;
  handle_value_changed(c.ctx, &uri, "88", 2);
  EXPECT_EQ(c.dev.calls.size(), 1u);
  EXPECT_EQ(notified, 1) << "nothing changed, nobody told";
}

TEST(Lwm2mClientKcall, DeprecatedAndUnusedIdsAreRefused) {
  // Two ids have an answer of their own, ZUBO_LWM2M_WITHDRAWN, so that an application can tell
  // them from the other refused ids, which get the plain -1.
  EXPECT_EQ(zubo_lwm2m_dispatch(0x1030D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ZUBO_LWM2M_WITHDRAWN);
  EXPECT_EQ(zubo_lwm2m_dispatch(0x1030E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ZUBO_LWM2M_WITHDRAWN);
  EXPECT_EQ(zubo_lwm2m_dispatch(0x10316, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(zubo_lwm2m_dispatch(0x10328, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(zubo_lwm2m_dispatch(0x10303 + 37, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
}

// The image's joins: the core's instance deletion answers in CoAP terms
// (202, 404, 500) and updates the registrations; a refused object 11
// create is taken out again without an update; the modem's identities and
// profile operations are the IoT application's clients'.
TEST(Lwm2mClientWiring, TheCoreDeletesThroughTheClientAndReachesTheModemClients) {
  running c;
  // The wiring comes after the constructor of `running`, which clears the service table.
  lwm2m_client_wire();
  // The identities are the IoT application's clients' texts, copied onto
  // the client's heap that frees them.
  EXPECT_NE(lwm2m_services.get_imei, nullptr);
  EXPECT_NE(lwm2m_services.get_imsi, nullptr);
  EXPECT_NE(lwm2m_services.get_msisdn, nullptr);
  static int updates;
  updates = 0;
  // Replaces the wired update with a counter, so it must follow the wiring. The delete under test
  // still runs through the wired entry.
  lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t, int) {
    updates++;
    return 0;
  };
  c.dev.add(0, {});
  c.dev.add(1, {});
  ASSERT_NE(lwm2m_services.delete_object_instance, nullptr);
  EXPECT_EQ(lwm2m_services.delete_object_instance(3, 0), COAP_202_DELETED);
  EXPECT_EQ(c.dev.find(0), nullptr);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(lwm2m_services.delete_object_instance(3, 0), COAP_404_NOT_FOUND) << "already gone";
  EXPECT_EQ(lwm2m_services.delete_object_instance(7, 0), COAP_500_INTERNAL_SERVER_ERROR) << "no such object";
  EXPECT_EQ(updates, 1);
  ASSERT_NE(lwm2m_neighbours.remove_instance, nullptr);
  // This path takes the instance out of the object as the delete does but leaves the registration
  // alone, so the count stays at 1.
  lwm2m_neighbours.remove_instance(3, 1);
  EXPECT_EQ(c.dev.find(1), nullptr);
  EXPECT_EQ(updates, 1) << "an instance no server was offered";
  // Object 11's profile operations reach the WDS client, which refuses
  // while it has not started: nothing is claimed done.
  apn_profile_request req{};
  snprintf(req.apn, sizeof req.apn, "%s", "internet");
  ASSERT_NE(lwm2m_neighbours.wds_create_apn_profile, nullptr);
  EXPECT_EQ(lwm2m_neighbours.wds_create_apn_profile(&req), -1);
  EXPECT_EQ(lwm2m_neighbours.wds_modify_apn_profile(&req), -1);
  // The destructor of `running` resets only the core's services. The two neighbour tables filled
  // by the wiring are cleared here.
  lwm2m_neighbours = lwm2m_service_neighbours{};
  lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
}

}  // namespace
