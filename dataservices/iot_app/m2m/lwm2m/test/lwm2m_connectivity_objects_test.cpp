// The connectivity monitoring, connectivity statistics and cellular network
// connectivity objects without a modem, over the core's dispatch on the
// timer services' boot with a fresh in-memory file system: writes out of
// range, the files across a restart, the delete markers, the collection
// period and the detach period on the virtual clock.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "timer_env.h"
#include "tx_api.h"

namespace {

// g_signals collects the bits raised since it was last set to 0, for exact comparisons. g_wake
// gets the same bits as a kernel signal, so that a thread can block on them.
std::atomic<uint32_t> g_signals{0};
vekt_signal_t g_wake;

// Builds a URI from one to four ids, as deep as the list is long. {10, 0} sets the flags 1 and 2,
// so 3, and names an instance; {4, 0, 30000, 1} sets all four, so 15, and names a resource
// instance. The arrays have four places, so a longer list is not allowed.
lwm2m_uri_t path(std::initializer_list<uint16_t> ids) {
  static const uint32_t bits[] = {1, 2, 4, 8};
  lwm2m_uri_t u{};
  uint16_t *f[] = {&u.objectId, &u.instanceId, &u.resourceId, &u.resourceInstanceId};
  int i = 0;
  for (uint16_t id : ids) {
    *f[i] = id;
    u.flag |= bits[i++];
  }
  return u;
}

// Gives each body a new file system and default globals. A body may build several clients one
// after the other: the files stay while the objects are made anew, which is how these tests play a
// restart.
void with_fs(const std::function<void()> &body) {
  tmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    lwm2m_services = lwm2m_core_services{};
    lwm2m_core_config_defaults();
    g_signals = 0;
    vekt_signal_init(&g_wake);
    // Installed after the service table was cleared and g_wake was set up, since the hook uses
    // both from the first signal on.
    lwm2m_services.signal = [](uint32_t bits) {
      g_signals |= bits;
      vekt_signal_set(&g_wake, bits);
    };
    conn_m_carrier = 0;
    conn_s_collection_stopped = 0;
    body();
    // The hook is taken out before the signal it sets is destroyed.
    lwm2m_services = lwm2m_core_services{};
    vekt_signal_destroy(&g_wake);
  });
}

// One server over the three objects, as the client builds them.
struct client {
  lwm2m_fake::object security{0}, server{1}, device{3};
  // The three real objects are made by the member initialisers, so delete markers and stored
  // values must already be on the file system when a client is constructed. The same holds for
  // conn_m_carrier, which a test sets beforehand.
  lwm2m_object_t *connM = object_conn_m_new();
  lwm2m_object_t *connS = object_conn_s_new();
  lwm2m_object_t *cellNw = object_cell_nw_conn_new();
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  client() {
    // A new object 10 without an instance is loaded from its record. If the record says that the
    // instance was deleted, the list stays empty.
    if (cellNw != nullptr && cellNw->instanceList == nullptr) cell_nw_load(cellNw);
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &device.rec, connM, connS, cellNw};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 6, objs), COAP_NO_ERROR);
    security.add(0, lwm2m_fake::security("coap://127.0.0.1:5683", false, 101));
    server.add(0, lwm2m_fake::server(101, 86400));
    // The server list is made from the security and server instances, so both have to be added
    // first. The state is then set to ready by hand, as no registration takes place.
    EXPECT_EQ(object_getServers(ctx), 0);
    ctx->state = STATE_READY;
  }
  ~client() {
    // The objects are the test's: the context only lists them.
    ctx->objectList = nullptr;
    lwm2m_close(ctx);
    lwm2m_client_context = nullptr;
    // The real objects were made by their own constructors and go back through the matching free
    // routines, after the context that listed them is closed.
    free_object_conn_m(connM);
    free_object_conn_s(connS);
    free_object_cell_nw_conn(cellNw);
  }
  uint8_t write(std::initializer_list<uint16_t> ids, const std::string &payload,
                uint16_t format = LWM2M_CONTENT_TEXT) {
    lwm2m_uri_t u = path(ids);
    // The dispatch takes a pointer to bytes that are not const, so it is given a copy and the
    // caller's text stays as it is.
    std::string copy = payload;
    return object_write(ctx, &u, format, reinterpret_cast<uint8_t *>(copy.data()), copy.size(), nullptr, 0,
                        LWM2M_WRITE_PARTIAL);
  }
  // The text of a single resource (or resource instance), or the code.
  std::string read(std::initializer_list<uint16_t> ids) {
    lwm2m_uri_t u = path(ids);
    int n = 0;
    lwm2m_data_t *d = nullptr;
    uint8_t r = object_readData(ctx, &u, &n, &d, nullptr);
    // A CoAP code has its class in the upper three bits and its detail in the lower five. 132 is
    // thus 4 and 4 and comes out as "code 4.4", without the zero of the usual 4.04.
    if (r != COAP_205_CONTENT) return "code " + std::to_string(r >> 5) + "." + std::to_string(r & 0x1F);
    std::string out;
    for (int k = 0; k < n; k++) out += text(d[k]);
    lwm2m_data_free(n, d);
    return out;
  }
  static std::string text(const lwm2m_data_t &v) {
    switch (v.type) {
      case LWM2M_TYPE_INTEGER: return std::to_string(v.value.asInteger);
      case LWM2M_TYPE_STRING:
        return std::string(reinterpret_cast<const char *>(v.value.asBuffer.buffer), v.value.asBuffer.length);
      case LWM2M_TYPE_OBJECT_LINK:
        // The link is split into its two halves: 0x00200001 reads "32:1", and a link with all bits
        // set reads "65535:65535", the form for no link.
        return std::to_string(v.value.asObjLink >> 16) + ":" + std::to_string(v.value.asObjLink & 0xFFFF);
      // Each child is written as its id, an equals sign and its text, with commas between them, so
      // the children 0 and 1 of a list read like "0=bootstrap,1=factory". The order is that of the
      // object's answer.
      case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        std::string s;
        for (uint32_t c = 0; c < v.value.asChildren.count; c++)
          s += (c ? "," : "") + std::to_string(v.value.asChildren.array[c].id) + "=" +
               text(v.value.asChildren.array[c]);
        return s;
      }
      default: return "?";
    }
  }
  // Reads a whole instance 0 and returns the resource ids in the order served. A read that fails
  // gives an empty list.
  std::vector<uint16_t> instance_resources(uint16_t object) {
    lwm2m_uri_t u = path({object, 0});
    int n = 0;
    lwm2m_data_t *d = nullptr;
    std::vector<uint16_t> ids;
    if (object_readData(ctx, &u, &n, &d, nullptr) != COAP_205_CONTENT) return ids;
    for (int k = 0; k < n; k++) ids.push_back(d[k].id);
    lwm2m_data_free(n, d);
    return ids;
  }
};

// A missing, unreadable or empty file gives an empty string, and up to 1024 bytes are read. The
// string is built with its length because the records contain zero bytes between their fields.
std::string file_bytes(const char *name) {
  int fd = efs_open(name, EFS_O_RDONLY);
  if (fd < 0) return "";
  char buf[1024];
  int32_t n = efs_read(fd, buf, sizeof buf);
  efs_close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool exists(const char *name) {
  efs_stat_type st{};
  return efs_stat(name, &st) == 0;
}

// Every writable resource refuses what is out of its range and keeps its
// value; read-only ones answer 4.05 to a server.
TEST(Lwm2mConnectivityObjects, OutOfRangeWritesAreRefusedAndKeepTheValue) {
  with_fs([] {
    client c;
    // Both resources get a valid value first, so the reads after the table can show that the
    // refused writes left 60 and 7 in place.
    ASSERT_EQ(c.write({7, 0, 8}, "60"), COAP_204_CHANGED);
    ASSERT_EQ(c.write({10, 0, 1}, "7"), COAP_204_CHANGED);
    // Several rows stand just outside a limit: 4294967296 is one above the largest 32-bit value,
    // 65536 one above 16 bits, 599 one below the smallest accepted 600, and 1861 one above the
    // accepted 1860. The rows with 4.05 show that a resource closed to servers is refused as such,
    // even with a well-formed value.
    struct row {
      std::initializer_list<uint16_t> path;
      std::string payload;
      uint16_t format;
      uint8_t code;
    } rows[] = {
        {{7, 0, 8}, "4294967296", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{7, 0, 8}, "-1", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{7, 0, 8}, "ten", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{7, 0, 2}, "1", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{7, 0, 5}, "1", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{10, 0, 1}, "65536", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 1}, "-1", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 4}, "599", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 4}, "86400001", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 5}, "1", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 5}, "1861", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 0}, "0123456789012345678901", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 9}, "ab", LWM2M_CONTENT_OPAQUE, COAP_400_BAD_REQUEST},
        {{10, 0, 9}, "5", LWM2M_CONTENT_TEXT, COAP_400_BAD_REQUEST},
        {{10, 0, 3}, "1:2", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{10, 0, 6}, "1", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{10, 0, 11}, "11:0", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{4, 0, 2}, "5", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
        {{4, 0, 30000, 1}, "x", LWM2M_CONTENT_TEXT, COAP_405_METHOD_NOT_ALLOWED},
    };
    for (const row &r : rows) {
      lwm2m_uri_t u = path(r.path);
      EXPECT_EQ(c.write(r.path, r.payload, r.format), r.code)
          << "/" << u.objectId << "/" << u.instanceId << "/" << u.resourceId << " " << r.payload;
    }
    EXPECT_EQ(c.read({7, 0, 8}), "60");
    EXPECT_EQ(c.read({10, 0, 1}), "7");
    EXPECT_EQ(c.write({7, 0, 8}, "4294967295"), COAP_204_CHANGED) << "the top of the range";
    EXPECT_EQ(c.read({7, 0, 8}), "4294967295");
    EXPECT_EQ(c.write({10, 0, 1}, "65535"), COAP_204_CHANGED);
  });
}

// With the carrier flag the class names are the server's to write (not
// class 2), each raises its signal and the file keeps them across a
// restart, each in its class's slot.
TEST(Lwm2mConnectivityObjects, ClassApnNamesAreWrittenSignalledAndRestored) {
  with_fs([] {
    // Set before the client is built, so the object starts with its carrier names.
    conn_m_carrier = 1;
    {
      client c;
      EXPECT_EQ(c.instance_resources(4),
                (std::vector<uint16_t>{0, 1, 2, 3, 8, 9, 10, 30000}))
          << "no class-2 name: no resource 7; no data call: no addresses";
      EXPECT_EQ(c.read({4, 0, 30000}), "1=VZWINTERNET,2=VZWCLASS6,3=VZWIOTTS");
      // Child 0 is the class 2 name, which a server may not write. It answers as if it did not
      // exist, and the file must not be created as a side effect.
      EXPECT_EQ(c.write({4, 0, 30000, 0}, "class2"), COAP_404_NOT_FOUND);
      EXPECT_FALSE(exists(CONN_M_FILE)) << "nothing written";
      // The client thread, woken by the signal, finds the whole new name.
      static std::string seen;
      static vekt_signal_t done;
      vekt_signal_init(&done);
      kt::thread lwm2m;
      // This thread has a higher priority than the test's. The signal raised inside the write
      // wakes it at once, before the write returns, so it reads the name as it stands at that
      // moment. The name must therefore be stored completely before the bit is set.
      lwm2m.create("LWM2M", kt::kMainPriority - 1, [] {
        tmt::wait_bits(&g_wake, LWM2M_SIG_CLASS6_APN);
        // Index 1 is the class 6 name. It is written through resource instance 2, because the name
        // array has no entry for class 2 or for the unused child.
        seen = conn_m_class_apn_name[1];
        vekt_signal_set(&done, 1);
      });
      EXPECT_EQ(c.write({4, 0, 30000, 2}, "m2m.class6"), COAP_204_CHANGED);
      tmt::wait_bits(&done, 1);
      EXPECT_EQ(seen, "m2m.class6");
      tx_thread_terminate(&lwm2m.tcb);
      tx_thread_delete(&lwm2m.tcb);
      vekt_signal_destroy(&done);
      EXPECT_EQ(g_signals.load(), LWM2M_SIG_CLASS6_APN);
      EXPECT_STREQ(conn_m_class_apn_name[1], "m2m.class6");
      EXPECT_EQ(c.read({4, 0, 30000, 2}), "m2m.class6");
      EXPECT_EQ(c.read({4, 0, 30000, 0}), "code 4.4");
      // A replace whose child 0 fails keeps the names as they were.
      lwm2m_data_t *v = lwm2m_data_new(1);
      lwm2m_data_t *kids = lwm2m_data_new(2);
      kids[0].id = 1;
      lwm2m_data_encode_string("replaced", &kids[0]);
      kids[1].id = 0;
      lwm2m_data_encode_string("class2", &kids[1]);
      v[0].id = 30000;
      // The children now belong to v[0], so the single free of v below releases them too.
      lwm2m_data_include(kids, 2, &v[0]);
      g_signals = 0;
      // The callback is called directly because a text payload through the dispatch carries one
      // value and not a list of children.
      EXPECT_EQ(c.connM->writeFunc(0, 1, v, c.connM, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_REPLACE),
                COAP_405_METHOD_NOT_ALLOWED);
      lwm2m_data_free(1, v);
      EXPECT_EQ(c.read({4, 0, 30000}), "1=VZWINTERNET,2=m2m.class6,3=VZWIOTTS");
      EXPECT_EQ(g_signals.load(), 0u) << "nothing told to the data calls";
      EXPECT_EQ(c.read({4, 0, 1, 3}), "code 4.4") << "at most three bearers";
      std::string f = file_bytes(CONN_M_FILE);
      // The file is a row of slots of equal size. Resource instance n is found at n times
      // CONN_M_SLOT_SIZE, and slot 0 is kept for class 2 although it has no name here.
      ASSERT_EQ(f.size(), CONN_M_FILE_SIZE);
      EXPECT_EQ(f[0], '\0') << "the class-2 slot stays empty";
      EXPECT_STREQ(f.data() + CONN_M_SLOT_SIZE, "VZWINTERNET");
      EXPECT_STREQ(f.data() + 2 * CONN_M_SLOT_SIZE, "m2m.class6");
      EXPECT_STREQ(f.data() + 3 * CONN_M_SLOT_SIZE, "VZWIOTTS");
    }
    // A second client over the same files, as after a restart; the names in memory come from the
    // file now.
    client c;
    carrier_apn_cfg a2{}, a3{};
    a2.apnClass = 2;
    strcpy(a2.apnName, "factory.class2");
    a3.apnClass = 3;
    strcpy(a3.apnName, "factory.class3");
    // The factory list holds a class 2 and a class 3 record. The restore matches them by class:
    // class 3 takes the stored name in place of "factory.class3", while the empty class 2 slot
    // must not wipe "factory.class2".
    a2.next = &a3;
    c.ctx->factoryApnConfigList = &a2;
    ASSERT_EQ(conn_m_restore_apn(c.ctx), 0);
    // The records are locals of the test, so the context lets go of them before it is closed.
    c.ctx->factoryApnConfigList = nullptr;
    EXPECT_EQ(c.read({4, 0, 30000}), "1=VZWINTERNET,2=m2m.class6,3=VZWIOTTS");
    EXPECT_STREQ(a2.apnName, "factory.class2") << "no stored class-2 name: the factory's stays";
    EXPECT_STREQ(a3.apnName, "VZWINTERNET");
  });
}

// When the data calls start, the APN list becomes the bootstrap APN then
// the calls' APNs, each once.
TEST(Lwm2mConnectivityObjects, TheApnListFollowsTheDataCalls) {
  with_fs([] {
    client c;
    carrier_apn_cfg f1{}, f2{}, d1{}, d2{};
    strcpy(f1.apnName, "factory");
    strcpy(f2.apnName, "bootstrap");
    f2.isBootstrap = 1;
    // The bootstrap record is the second in the list. Its coming first in the APN list is thus due
    // to its flag and not to its place.
    f1.next = &f2;
    strcpy(d1.apnName, "internet");
    strcpy(d2.apnName, "bootstrap");
    d1.next = &d2;
    c.ctx->factoryApnConfigList = &f1;
    // Without data calls the update reports -1, but it still leaves the bootstrap APN in the list.
    EXPECT_EQ(conn_m_update_apn_list(c.ctx), -1) << "no data calls";
    EXPECT_EQ(c.read({4, 0, 7}), "0=bootstrap");
    c.ctx->apnConfigList = &d1;
    ASSERT_EQ(conn_m_load_apn_list(c.ctx), 0);
    EXPECT_EQ(c.read({4, 0, 7}), "0=bootstrap,1=factory");
    // The update empties the list, puts in the bootstrap APN and goes on with the calls:
    // "internet" is added and the call named "bootstrap" is skipped as already present. The
    // factory name from the load before is gone.
    EXPECT_EQ(conn_m_update_apn_list(c.ctx), 0);
    EXPECT_EQ(c.read({4, 0, 7}), "0=bootstrap,1=internet") << "emptied first, no name twice";
    c.ctx->factoryApnConfigList = nullptr;
    c.ctx->apnConfigList = nullptr;
  });
}

// A server's delete leaves a marker that keeps objects 4 and 7 without an
// instance after a restart; a create brings instance 0 back, whatever id
// was asked for, and removes the marker.
TEST(Lwm2mConnectivityObjects, DeletedInstancesStayDeletedUntilACreate) {
  with_fs([] {
    {
      // The scope ends this client before the next one is built, so only the files carry the
      // deletion over.
      client c;
      lwm2m_uri_t u4 = path({4, 0}), u7 = path({7, 0});
      ASSERT_EQ(object_delete(c.ctx, &u4), COAP_202_DELETED);
      ASSERT_EQ(object_delete(c.ctx, &u7), COAP_202_DELETED);
    }
    EXPECT_TRUE(exists(CONN_M_DELETE_FILE));
    EXPECT_TRUE(exists(CONN_S_DELETE_FILE));
    client c;
    EXPECT_EQ(c.read({4, 0, 0}), "code 4.4");
    EXPECT_EQ(c.read({7, 0, 2}), "code 4.4");
    lwm2m_data_t v[4] = {};
    // The four values that the create of object 4 needs. The first call passes a count of 3 and so
    // leaves out id 4, which is refused; the second passes all four.
    const uint16_t ids[] = {0, 1, 2, 4};
    for (int k = 0; k < 4; k++) {
      v[k].id = ids[k];
      v[k].type = LWM2M_TYPE_INTEGER;
    }
    EXPECT_EQ(c.connM->createFunc(5, 3, v, c.connM, 0), COAP_400_BAD_REQUEST) << "resource 4 missing";
    EXPECT_EQ(c.connM->createFunc(5, 4, v, c.connM, 0), COAP_201_CREATED);
    ASSERT_NE(c.connM->instanceList, nullptr);
    EXPECT_EQ(c.connM->instanceList->id, 0) << "instance 0 whatever the request asked";
    EXPECT_FALSE(exists(CONN_M_DELETE_FILE));
    lwm2m_data_t period{};
    period.id = 8;
    period.type = LWM2M_TYPE_INTEGER;
    period.value.asInteger = 30;
    EXPECT_EQ(c.connS->createFunc(3, 1, &period, c.connS, 0), COAP_201_CREATED);
    EXPECT_EQ(c.connS->instanceList->id, 0);
    // Two ids are in play. The instance list has 0, which is what servers address, while the
    // record behind userData keeps the 3 that was asked for.
    EXPECT_EQ(static_cast<conn_stat_instance *>(c.connS->userData)->instanceId, 3) << "the record keeps 3";
    EXPECT_EQ(c.read({7, 0, 8}), "30");
    EXPECT_FALSE(exists(CONN_S_DELETE_FILE));
  });
}

// The service centre's address goes through the SMS client; one it refuses
// keeps the old one.
std::string g_smsc;
TEST(Lwm2mConnectivityObjects, TheServiceCentreAddressIsTheSmsClients) {
  with_fs([] {
    client c;
    EXPECT_EQ(c.read({10, 0, 0}), "code 5.0") << "no SMS client";
    EXPECT_EQ(c.write({10, 0, 0}, "+15550001"), COAP_400_BAD_REQUEST);
    g_smsc = "+15550001";
    // The getter returns a new heap copy each time, so the global text is never handed out itself.
    cell_nw_sms.get_smsc = [] { return strdup(g_smsc.c_str()); };
    // Plays a modem that accepts every address but +19999. The -1 must come back to the server as
    // 4.00, with neither the address nor the record changed.
    cell_nw_sms.set_smsc = [](const char *a) {
      if (strcmp(a, "+19999") == 0) return -1;
      g_smsc = a;
      return 0;
    };
    EXPECT_EQ(c.read({10, 0, 0}), "+15550001");
    EXPECT_EQ(c.write({10, 0, 0}, "+15550002"), COAP_204_CHANGED);
    EXPECT_EQ(g_smsc, "+15550002");
    EXPECT_EQ(c.write({10, 0, 0}, "+19999"), COAP_400_BAD_REQUEST) << "the modem refused";
    EXPECT_EQ(g_smsc, "+15550002");
    // The record is read after the refused write and still holds the address accepted before it.
    std::string f = file_bytes(CELL_NW_FILE);
    ASSERT_EQ(f.size(), CELL_NW_RECORD_SIZE);
    EXPECT_STREQ(f.data(), "+15550002");
    // 24 digits, four more than are served; the read ends after the twentieth.
    g_smsc = "123456789012345678901234";
    EXPECT_EQ(c.read({10, 0, 0}), "12345678901234567890") << "kept to 20 characters";
    // The hooks are global and are cleared so that the next test starts without an SMS client
    // again.
    cell_nw_sms = {nullptr, nullptr};
  });
}

// The change routines of the value-change path: what each object stores
// itself, and what it leaves to its write or refuses.
TEST(Lwm2mConnectivityObjects, ChangeRoutinesTakeOnlyTheirResources) {
  with_fs([] {
    client c;
    // Makes a single value of type string, the form in which a changed value arrives. The change
    // routines have to turn the text into a number themselves.
    auto value = [](uint16_t id, const std::string &t) {
      lwm2m_data_t *v = lwm2m_data_new(1);
      v->id = id;
      lwm2m_data_encode_nstring(t.data(), t.size(), v);
      return v;
    };
    // The rows run in order on the same objects, and this matters for resource 4 of object 10: 599
    // is below the range, the first 600 is stored, and the second 600 is refused because it
    // changes nothing. Text of 72 characters is too long for an address, and "x" is no number.
    struct row {
      uint8_t (*fn)(const lwm2m_data_t *, lwm2m_object_t *);
      lwm2m_object_t *object;
      uint16_t id;
      std::string text;
      uint8_t code;
    } rows[] = {
        {conn_m_change, c.connM, 2, "-80", COAP_204_CHANGED},
        {conn_m_change, c.connM, 3, "x", COAP_400_BAD_REQUEST},
        {conn_m_change, c.connM, 4, "10.1.2.3", COAP_204_CHANGED},
        {conn_m_change, c.connM, 5, std::string(72, '1'), COAP_400_BAD_REQUEST},
        {conn_m_change, c.connM, 0, "6", COAP_405_METHOD_NOT_ALLOWED},
        {conn_m_change, c.connM, 10, "310", COAP_405_METHOD_NOT_ALLOWED},
        {conn_s_change, c.connS, 2, "1", COAP_204_CHANGED},
        {conn_s_change, c.connS, 8, "1", COAP_404_NOT_FOUND},
        {cell_nw_change, c.cellNw, 4, "599", COAP_400_BAD_REQUEST},
        {cell_nw_change, c.cellNw, 4, "600", COAP_204_CHANGED},
        {cell_nw_change, c.cellNw, 4, "600", COAP_400_BAD_REQUEST},
        {cell_nw_change, c.cellNw, 5, "1861", COAP_400_BAD_REQUEST},
        {cell_nw_change, c.cellNw, 5, "1860", COAP_204_CHANGED},
        {cell_nw_change, c.cellNw, 1, "5", COAP_405_METHOD_NOT_ALLOWED},
    };
    for (const row &r : rows) {
      lwm2m_data_t *v = value(r.id, r.text);
      EXPECT_EQ(r.fn(v, r.object), r.code) << "/" << r.object->objID << "/0/" << r.id << " " << r.text;
      lwm2m_data_free(1, v);
    }
    // The codes alone do not show that a value was stored, so the instance records are checked
    // too: -80, the address, and the two timers at the accepted 600 and 1860.
    auto *m = static_cast<conn_mon_instance *>(c.connM->userData);
    EXPECT_EQ(m->signalStrength, -80);
    ASSERT_NE(m->ipList, nullptr);
    EXPECT_STREQ(m->ipList->value, "10.1.2.3");
    auto *n = static_cast<cell_nw_instance *>(c.cellNw->userData);
    EXPECT_EQ(n->psmTimer, 600u);
    EXPECT_EQ(n->activeTimer, 1860u);
  });
}

// Resource 11 links the enabled APN connection profiles, or says none.
TEST(Lwm2mConnectivityObjects, ActivatedProfilesAreTheEnabledApnProfiles) {
  with_fs([] {
    client c;
    EXPECT_EQ(c.read({10, 0, 11}), "0=65535:65535") << "no object 11";
    lwm2m_object_t *apn = apn_conn_create_object();
    ASSERT_NE(apn, nullptr);
    // Objects and instances begin with the same list node, so the context's object list can be
    // handled with the general list calls. The add returns the head that has to be stored back.
    auto *objects = reinterpret_cast<lwm2m_list_t *>(c.ctx->objectList);
    c.ctx->objectList = reinterpret_cast<lwm2m_object_t *>(lwm2m_list_add(objects, reinterpret_cast<lwm2m_list_t *>(apn)));
    EXPECT_EQ(c.read({10, 0, 11}), "0=65535:65535") << "no instance";
    for (uint16_t id : {2, 5, 7}) {
      // Taken from the client's heap because apn_conn_free_all gives the instances back there.
      auto *i = static_cast<apn_conn_instance *>(lwm2m_calloc(1, sizeof(apn_conn_instance)));
      i->instanceId = id;
      i->enabled = id != 5;
      apn->instanceList = lwm2m_list_add(apn->instanceList, reinterpret_cast<lwm2m_list_t *>(i));
    }
    // Profile 5 is disabled and left out. The numbers before the equals signs count the links and
    // are not profile ids, so 1 stands for profile 7 and there is no entry 2.
    EXPECT_EQ(c.read({10, 0, 11}), "0=11:2,1=11:7");
    EXPECT_EQ(c.read({10, 0, 11, 1}), "11:7");
    EXPECT_EQ(c.read({10, 0, 11, 2}), "code 4.4");
    lwm2m_list_t *gone = nullptr;
    // Object 11 is taken out of the context's list before its instances and the object itself are
    // freed, so the list does not lead to freed memory.
    c.ctx->objectList = reinterpret_cast<lwm2m_object_t *>(
        lwm2m_list_remove_id(reinterpret_cast<lwm2m_list_t *>(c.ctx->objectList), 11, &gone));
    apn_conn_free_all(apn);
    lwm2m_free(apn);
  });
}

// Object 10 keeps its values and its existence in its record.
TEST(Lwm2mConnectivityObjects, CellularInstanceSurvivesARestartAndItsDelete) {
  with_fs([] {
    {
      client c;
      EXPECT_FALSE(exists(CELL_NW_FILE)) << "no write yet";
      EXPECT_EQ(c.read({10, 0, 3}), "65535:65535");
      ASSERT_EQ(c.write({10, 0, 1}, "30"), COAP_204_CHANGED);
      std::string f = file_bytes(CELL_NW_FILE);
      ASSERT_EQ(f.size(), CELL_NW_RECORD_SIZE);
      uint32_t period = 0, link = 0;
      // The fields are copied out of the byte string, which has no alignment to rely on: the
      // period is at offset 24, the link at 28 and the presence mark at 41.
      memcpy(&period, f.data() + 24, 4);
      memcpy(&link, f.data() + 28, 4);
      EXPECT_EQ(period, 30u);
      EXPECT_EQ(link, 0xFFFFFFFFu);
      EXPECT_EQ(f[41], 1) << "present";
      // An application's set of the vendor link is stored; a period out of
      // range is not.
      lwm2m_resource_info res{};
      res.resource_id = 3;
      res.type = LWM2M_TYPE_OBJECT_LINK;
      res.value.as_objlink = 0x00200001u;
      lwm2m_instance_info inst{};
      inst.no_resources = 1;
      inst.resource_info = &res;
      lwm2m_object_info obj{};
      obj.object_ID = 10;
      obj.no_instances = 1;
      obj.instance_info = &inst;
      // The answer is 1 when the value was taken and 0 when it was refused. 65536 is one above the
      // range, so the period of 30 stays.
      EXPECT_EQ(cell_nw_app_set(&obj, c.cellNw), 1);
      res.resource_id = 1;
      res.type = LWM2M_TYPE_INTEGER;
      res.value.as_integer = 65536;
      EXPECT_EQ(cell_nw_app_set(&obj, c.cellNw), 0);
      EXPECT_EQ(c.read({10, 0, 1}), "30");
    }
    {
      client c;
      EXPECT_EQ(c.read({10, 0, 1}), "30") << "loaded from the record";
      EXPECT_EQ(c.read({10, 0, 3}), "32:1");
      lwm2m_uri_t u = path({10, 0});
      ASSERT_EQ(object_delete(c.ctx, &u), COAP_202_DELETED);
      // The delete keeps the file and clears only the presence mark, so a missing file and a
      // deleted instance remain two different cases for the next load.
      EXPECT_EQ(file_bytes(CELL_NW_FILE)[41], 0) << "absent";
    }
    client c;
    EXPECT_EQ(c.cellNw->instanceList, nullptr);
    EXPECT_EQ(c.read({10, 0, 1}), "code 4.4");
    lwm2m_data_t v{};
    v.id = 1;
    lwm2m_data_encode_int(5, &v);
    // A create is the way back after a delete: it makes the instance, stores the period of 5 and
    // sets the presence mark again.
    EXPECT_EQ(c.cellNw->createFunc(0, 1, &v, c.cellNw, 0), COAP_201_CREATED);
    EXPECT_EQ(c.read({10, 0, 1}), "5");
    EXPECT_EQ(file_bytes(CELL_NW_FILE)[41], 1);
  });
}

// The detach period: a write raises the detach request, and the timer the
// client thread arms raises the attach once that many minutes have passed.
TEST(Lwm2mConnectivityObjects, TheDetachTimerRaisesTheAttachAfterThePeriod) {
  with_fs([] {
    client c;
    ASSERT_EQ(c.write({10, 0, 1}, "2"), COAP_204_CHANGED);
    EXPECT_EQ(g_signals.load(), LWM2M_SIG_DETACH);
    // The time is taken before the timer is armed, so the measured span cannot come out shorter
    // than the period.
    uint64_t start = tmt::now();
    ASSERT_EQ(cell_nw_start_detach_timer(c.cellNw), 2);
    EXPECT_EQ(tmt::wait_bits(&g_wake, LWM2M_SIG_ATTACH), LWM2M_SIG_ATTACH);
    // Two minutes are 120 seconds, and the attach may come up to one second later. The clock is
    // virtual, so the limits can be this narrow.
    EXPECT_GE(tmt::now() - start, 120 * 1000 * tmt::kMs);
    EXPECT_LT(tmt::now() - start, 121 * 1000 * tmt::kMs);
    g_signals = 0;
    ASSERT_EQ(c.write({10, 0, 1}, "0"), COAP_204_CHANGED);
    EXPECT_EQ(g_signals.load(), LWM2M_SIG_DETACH) << "a period of 0 minutes";
    // With a period of 0 the attach is raised within the call itself, so no wait is needed. The
    // test masks the bit because the detach bit of the write above is still in g_signals.
    EXPECT_EQ(cell_nw_start_detach_timer(c.cellNw), 0);
    EXPECT_NE(g_signals.load() & LWM2M_SIG_ATTACH, 0u) << "over at once";
  });
}

// Statistics: nothing before a Start, and the collection period, which the
// timer thread ends, freezes what the reads serve.
TEST(Lwm2mConnectivityObjects, TheCollectionPeriodEndsTheMeasurement) {
  with_fs([] {
    client c;
    EXPECT_EQ(c.read({7, 0, 2}), "0");
    EXPECT_EQ(c.read({7, 0, 3}), "0");
    ASSERT_EQ(c.write({7, 0, 8}, "10"), COAP_204_CHANGED);
    lwm2m_uri_t start = path({7, 0, 6}), stop = path({7, 0, 7}), tx = path({7, 0, 2});
    // Taken before the Start, so the 10 seconds of the collection end no earlier than t0 plus 10.
    // The checks at 9 and 11 seconds lie on either side of that.
    uint64_t t0 = tmt::now();
    ASSERT_EQ(object_execute(c.ctx, &start, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(conn_s_collection_stopped, 0);
    EXPECT_EQ(c.read({7, 0, 5}), "0") << "no packet since the Start: no division";
    // The virtual clock: the timer task, above this thread, has run the
    // expiry before the clock reaches the second after it.
    tmt::sleep_until(t0 + 9 * 1000 * tmt::kMs);
    EXPECT_EQ(conn_s_collection_stopped, 0) << "not before the period";
    tmt::sleep_until(t0 + 11 * 1000 * tmt::kMs);
    EXPECT_EQ(conn_s_collection_stopped, 1);
    // Resource 2 is a counter and not an action, so executing it is refused with 4.05.
    EXPECT_EQ(object_execute(c.ctx, &tx, nullptr, 0), COAP_405_METHOD_NOT_ALLOWED);
    ASSERT_EQ(object_execute(c.ctx, &start, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(conn_s_collection_stopped, 0) << "a Start begins again";
    // The Stop sets the same flag that the end of the period sets, at once and without waiting for
    // the timer.
    ASSERT_EQ(object_execute(c.ctx, &stop, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(conn_s_collection_stopped, 1);
  });
}

}  // namespace
