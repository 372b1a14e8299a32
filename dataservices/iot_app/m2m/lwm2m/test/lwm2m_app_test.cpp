// The LwM2M application interface over the client core with objects of the
// test's own: handles and their list ids, the routing of requests and
// events, application objects and their ownership, observation of standard
// objects, the checks of messages to servers, server periods and lifetimes,
// wake-up, the tear-down, and the module-call handler's refusals of a
// module's records outside its memory and of standard objects it may not
// touch.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_app.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "zubo_test_app.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

std::vector<std::string> g_seen;  // "handle-index type obj/inst/res" per callback
// One entry per call of the stubbed update_registration, as the id and the flag it was given: "0
// 1" is id 0 with the object list, "0 0" is id 0 without it.
std::vector<std::string> g_updates;
std::vector<uint32_t> g_handles;

// All three numbers are printed without asking which of them the message set, so a field left at
// zero shows as 0 and the text has the same shape for every request.
std::string uri_of(const lwm2m_app_info *i) {
  return std::to_string(i->obj_id) + "/" + std::to_string(i->inst_id) + "/" + std::to_string(i->res_id);
}

// The user pointer is no address but the small number given to registered(), which tells two
// applications apart in the log. A write of "42" to 2000/0/1 for application 2 is logged as "2 2
// 2000/0/1 42", and event 4 for application 1 as "1 11 ev4", 11 being the type of an event
// message.
int32_t app_cb(uint32_t handle, lwm2m_app_info *info, void *user) {
  const auto n = reinterpret_cast<uintptr_t>(user);
  std::string s = std::to_string(n) + " " + std::to_string(info->msg_type);
  if (info->msg_type == ZUBO_LWM2M_MSG_EVENT)
    s += " ev" + std::to_string(info->event);
  else
    s += " " + uri_of(info);
  // The text is built from pointer and length, since a payload carries no terminating zero that
  // could be relied on. An empty payload adds nothing, not even the space.
  if (info->payload_len) s += " " + std::string(reinterpret_cast<char *>(info->payload), info->payload_len);
  g_seen.push_back(s);
  EXPECT_NE(lwm2m_app_find_handle(handle), nullptr) << "called with the mutex held, its handle listed";
  return 0;
}

// Security, server, access control and device objects with one or two servers.
struct client {
  // The numbers are the LwM2M object ids. The objects begin without instances: start() fills in
  // security and server only, so a test that reads firmware or device data adds those instances
  // itself.
  object security{0}, server{1}, acl{2}, device{3}, firmware{5};
  lwm2m_context_t *ctx = nullptr;
  // Its address is the user data of the context; the value is not read here.
  int dummy = 0;
  client() { ctx = lwm2m_init(&dummy); }
  // The global pointer is cleared before the context is closed, so the service is not left with a
  // closed context. This matters because with_service sends its final client reset after the body
  // has returned and this object is gone. The fake objects are members and so outlive the close,
  // which runs in the destructor's body.
  ~client() {
    lwm2m_client_context = nullptr;
    if (ctx) lwm2m_close(ctx);
  }
  // Server k gets instance k, port 5683 + 2k, short id 101 + k and lifetime 300 + 300k. With two
  // servers that is 101 on port 5683 with 300 seconds and 102 on port 5685 with 600. A failed
  // ASSERT leaves only this function, with lwm2m_client_context still unset.
  void start(int servers) {
    for (int k = 0; k < servers; k++) {
      security.add(static_cast<uint16_t>(k),
                   lwm2m_fake::security("coap://127.0.0.1:" + std::to_string(5683 + 2 * k), false, 101 + k));
      server.add(static_cast<uint16_t>(k), lwm2m_fake::server(101 + k, 300 + 300 * k));
    }
    // The count handed to lwm2m_configure must match the length of this array.
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &acl.rec, &device.rec, &firmware.rec};
    ASSERT_EQ(lwm2m_configure(ctx, nullptr, 5, objs), COAP_NO_ERROR);
    // The context's server list is built here from the security and server instances, so those
    // have to be added first. Tests later read the list through ctx->serverList.
    ASSERT_EQ(object_getServers(ctx), 0);
    // The context is published last, when it is configured and knows its servers.
    lwm2m_client_context = ctx;
  }
};

// Runs a test body inside the kernel fixture on fresh storage, counters and service state, with
// empty logs. Much of the state involved is global, so a test that went round this function would
// see what the one before it left behind.
void with_service(const std::function<void()> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    // The file system has to be up before the directories are made, and mkdir makes one level at a
    // time, so the parent comes first.
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    lwm2m_services = lwm2m_core_services{};
    lwm2m_core_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    // The stub is installed after the service table was emptied above; the other way round it
    // would be wiped. It sends nothing, notes the call in g_updates and reports success.
    lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t id, int with) {
      g_updates.push_back(std::to_string(id) + " " + std::to_string(with));
      return 0;
    };
    lwm2m_psm_feature = 0;
    lwm2m_app_callback_rest_ms = 0;
    lwm2m_app_state = lwm2m_app_service{};
    g_seen.clear();
    g_updates.clear();
    g_handles.clear();
    // A predictable source in place of a random one: 0x5011, 0x5022, 0x5033 and so on. The counter
    // is static, so it runs on from one test to the next within the process and does not start
    // over.
    lwm2m_app_set_random([] {
      static uint32_t next = 0x5000;
      return next += 0x11;
    });
    lwm2m_app_service_start();
    // A failed ASSERT in the body returns from the body alone, so the reset below still runs and
    // the next test starts without this one's handles.
    body();
    // Whatever the test left registered goes with a client reset.
    lwm2m_info reset{};
    reset.msgType = LWM2M_MSG_CLIENT_EVENT;
    reset.eventCode = ZUBO_LWM2M_EV_CLIENT_RESET;
    lwm2m_client_application_notification(&reset);
    // Emptied only after the reset has been handled, so that the table is still filled while the
    // service tears itself down.
    lwm2m_services = lwm2m_core_services{};
  });
}

// Registers an application whose callback is app_cb and whose log entries begin with n. On failure
// the expectation is recorded and 0 comes back, a value the interface refuses as a handle, so
// later calls fail visibly as well.
uint32_t registered(uintptr_t n) {
  uint32_t h = 0;
  EXPECT_EQ(zubo_Net_LWM2M_Register_App_Extended(&h, reinterpret_cast<void *>(n), app_cb), 0);
  return h;
}

// One instance of an object, with resources.
struct object_data {
  // The object points to the instance and the instance to the resources, all inside this same
  // struct. A copy would still point into the original, so keep it in place and alive for the
  // whole call that uses it.
  lwm2m_resource_info res[3]{};
  lwm2m_instance_info_v2 inst{};
  lwm2m_object_info_v2 obj{};
  // At most three resources fit. They get the ids 0, 1, 2 and the integers 10, 11, 12, which a
  // test overwrites where it needs others.
  object_data(uint16_t objectId, uint16_t instanceId, uint16_t resources = 0) {
    obj.object_ID = objectId;
    obj.no_instances = 1;
    obj.instance_info = &inst;
    inst.instance_ID = instanceId;
    inst.no_resources = resources;
    inst.resource_info = resources ? res : nullptr;
    for (uint16_t k = 0; k < resources; k++) {
      res[k].resource_id = k;
      res[k].type = ZUBO_LWM2M_TYPE_INTEGER;
      res[k].value.as_integer = 10 + k;
      // The last resource ends the chain with null. With two resources, res[0] leads to res[1] and
      // res[1] to nothing.
      res[k].next = k + 1 < resources ? &res[k + 1] : nullptr;
    }
  }
};

// Creates an instance without resources. The record lives on this function's stack and is gone
// when the call returns.
int32_t create(uint32_t h, uint16_t objectId, uint16_t instanceId) {
  object_data d(objectId, instanceId);
  return zubo_Net_LWM2M_Create_Object_Instance_v2(h, &d.obj);
}

int32_t remove(uint32_t h, uint16_t objectId, uint16_t instanceId) {
  lwm2m_id_info_v2 e{};
  // Both bits are set so that the entry names one instance; the ids count only together with the
  // mask that declares them.
  e.id_set = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE;
  e.object_ID = objectId;
  e.instance_ID = instanceId;
  lwm2m_object_req_v2 r{};
  r.no_obj_info = 1;
  r.id_info = &e;
  return zubo_Net_LWM2M_Delete_Object_Instance_v2(h, &r);
}

// The application objects the registration payload would list.
std::string offered() {
  // Walks the objects through the service table, under the lock that table offers, and joins them
  // in link form: instances 0 and 1 of object 1000 give "</1000/0></1000/1>". The callback is a
  // plain function pointer without captures, so the string travels through its argument.
  std::string out;
  lwm2m_services.app_lock();
  lwm2m_services.for_each_app_object(
      [](void *arg, uint16_t o, const uint16_t *ids, uint16_t n) {
        auto *s = static_cast<std::string *>(arg);
        for (uint16_t k = 0; k < n; k++) *s += "</" + std::to_string(o) + "/" + std::to_string(ids[k]) + ">";
      },
      &out);
  lwm2m_services.app_unlock();
  return out;
}

// All three id flags are set whatever the caller passes, so leaving out instance and resource asks
// for 0 of each: request(op, 3000) means 3000/0/0. There is no payload; a test adds one
// afterwards.
lwm2m_info request(uint8_t op, uint16_t objectId, uint16_t instanceId = 0, uint16_t resourceId = 0) {
  lwm2m_info i{};
  i.msgType = LWM2M_MSG_SERVER_REQUEST;
  i.operation = op;
  i.uri = {LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, objectId, instanceId,
           resourceId, 0};
  return i;
}

// Everything but type and code stays zero, so the event names no object. Codes that need one are
// refused in this form, as the receive failure below shows.
lwm2m_info event(uint8_t code) {
  lwm2m_info i{};
  i.msgType = LWM2M_MSG_CLIENT_EVENT;
  i.eventCode = code;
  return i;
}

// List ids come from a counter that only moves on. Handles a and b take 0 and 1, a is removed, and
// c still gets 2: a freed id is not handed out again. Handle 0 is an invalid parameter, while a
// handle that has gone is merely not found.
TEST(Lwm2mApp, HandlesAreDistinctAndTakeTheirListIdsFromTheCounter) {
  with_service([] {
    uint32_t a = registered(1), b = 0;
    ASSERT_EQ(zubo_Net_LWM2M_Register_App(&b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(lwm2m_app_find_handle(a)->id, 0);
    EXPECT_EQ(lwm2m_app_find_handle(b)->id, 1);
    EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(a), 0) << "a handle that owns nothing";
    EXPECT_EQ(lwm2m_app_find_handle(a), nullptr);
    uint32_t c = registered(3);
    EXPECT_EQ(lwm2m_app_find_handle(c)->id, 2);
    EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(a), ZUBO_LWM2M_NOT_FOUND) << "gone";
    EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(0), ZUBO_LWM2M_INVALID_PARAM);
    EXPECT_EQ(zubo_Net_LWM2M_Register_App(nullptr), ZUBO_LWM2M_INVALID_PARAM);
    uint32_t d = 0;
    EXPECT_EQ(zubo_Net_LWM2M_Register_App_Extended(&d, nullptr, nullptr), ZUBO_LWM2M_INVALID_PARAM);
  });
}

TEST(Lwm2mApp, RequestsReachTheOwnerAloneAndEventsEveryApplicationByTheirRules) {
  with_service([] {
    uint32_t a = registered(1), b = registered(2);
    ASSERT_EQ(create(a, 1000, 0), 0);
    ASSERT_EQ(create(b, 2000, 0), 0);
    g_seen.clear();
    // The rows run in order and share the service's state. Registration completed makes the device
    // active, so the first wake-up is swallowed; sleep is delivered once and its repeat is not;
    // then one wake-up passes and its repeat is dropped. Moving a row changes what the later ones
    // expect.
    struct row {
      const char *what;
      lwm2m_info info;
      int result;
      std::vector<std::string> seen;
    } rows[] = {
        {"a read of a's object", request(LWM2M_APP_READ, 1000, 0, 3), 0, {"1 1 1000/0/3"}},
        {"a write of b's object", request(LWM2M_APP_WRITE_REPLACE, 2000, 0, 1), 0, {"2 2 2000/0/1 42"}},
        {"a read of a standard object", request(LWM2M_APP_READ, 3, 0, 0), ZUBO_LWM2M_INVALID_PARAM, {}},
        {"an object nobody owns", request(LWM2M_APP_READ, 3000), ZUBO_LWM2M_NOT_FOUND, {}},
        {"message type 0", lwm2m_info{}, ZUBO_LWM2M_NOT_SUPPORTED, {}},
        {"an event above 16", event(17), ZUBO_LWM2M_NOT_SUPPORTED, {}},
        {"registration completed", event(ZUBO_LWM2M_EV_REGISTRATION_COMPLETED), 0, {"1 11 ev4", "2 11 ev4"}},
        {"wake-up while active", event(ZUBO_LWM2M_EV_WAKEUP), 0, {}},
        {"sleep", event(ZUBO_LWM2M_EV_SLEEP), 0, {"1 11 ev11", "2 11 ev11"}},
        {"sleep again", event(ZUBO_LWM2M_EV_SLEEP), 0, {}},
        {"wake-up", event(ZUBO_LWM2M_EV_WAKEUP), 0, {"1 11 ev12", "2 11 ev12"}},
        {"wake-up again", event(ZUBO_LWM2M_EV_WAKEUP), 0, {}},
        {"receive failure without an object", event(ZUBO_LWM2M_EV_RECEIVE_FAILED), ZUBO_LWM2M_INVALID_PARAM, {}},
    };
    // The payload is added by position, so the write has to stay the second row. Two bytes are
    // announced, without the literal's terminating zero, and the log entry ends in "42".
    rows[1].info.payload = reinterpret_cast<const uint8_t *>("42");
    rows[1].info.payloadLen = 2;
    for (row &r : rows) {
      g_seen.clear();
      EXPECT_EQ(lwm2m_client_application_notification(&r.info), r.result) << r.what;
      EXPECT_EQ(g_seen, r.seen) << r.what;
    }
    // event() serves only to get a zeroed record with no URI; the message type is then replaced,
    // which makes it a cancelled observation that names no object.
    lwm2m_info cancel = event(0);
    cancel.msgType = ZUBO_LWM2M_MSG_CANCEL_OBSERVE;
    g_seen.clear();
    EXPECT_EQ(lwm2m_client_application_notification(&cancel), 0);
    EXPECT_EQ(g_seen.size(), 2u) << "a reset naming no object reaches everyone";
  });
}

TEST(Lwm2mApp, AnObjectBelongsToTheHandleThatCreatedItAndLeavesWithIt) {
  with_service([] {
    client c;
    // A client is needed because the firmware update instance is created in the core's own object
    // 5, where the test looks for it, and not among the application objects.
    c.start(1);
    uint32_t a = registered(1), b = registered(2);
    // The rows build on each other: the duplicate is refused because the first row created 1000/0,
    // and b is refused because a already owns object 1000, even though instance 5 is free.
    struct row {
      const char *what;
      uint32_t handle;
      uint16_t object, instance;
      int result;
    } rows[] = {
        {"an application object", a, 1000, 0, 0},
        {"a second instance of it", a, 1000, 1, 0},
        {"the same instance again", a, 1000, 0, ZUBO_LWM2M_INSTANCE_EXISTS},
        {"another handle's object", b, 1000, 5, ZUBO_LWM2M_NOT_SUPPORTED},
        {"the device object", a, 3, 1, ZUBO_LWM2M_NOT_SUPPORTED},
        {"object 0xFFFF", a, 0xFFFF, 0, -1},
        {"instance 0xFFFF", a, 1001, 0xFFFF, -1},
        {"a firmware update instance", b, 5, 0, 0},
        {"an unknown handle", 0x1234, 1002, 0, ZUBO_LWM2M_NOT_FOUND},
    };
    for (const row &r : rows) EXPECT_EQ(create(r.handle, r.object, r.instance), r.result) << r.what;
    EXPECT_NE(c.firmware.find(0), nullptr) << "created in the core";
    EXPECT_EQ(offered(), "</1000/0></1000/1>");
    object_data two(1002, 0);
    // Only the count is raised; the record still holds a single instance. The refusal therefore
    // comes from the count, as one call creates one instance.
    two.obj.no_instances = 2;
    EXPECT_EQ(zubo_Net_LWM2M_Create_Object_Instance_v2(a, &two.obj), ZUBO_LWM2M_NOT_SUPPORTED);
    // The object file holds one record a created instance.
    int fd = efs_open(LWM2M_APP_OBJ_FILE, EFS_O_RDONLY);
    // Three creations succeeded, 1000/0, 1000/1 and 5/0, and 12 bytes make four for each: object
    // id, then instance id, low byte first. Bytes 0 and 1 are the first object id, 1000, and bytes
    // 6 and 7 the second record's instance, 1. The buffer has room for 16, so a fourth record
    // would show up in the count.
    uint8_t rec[16] = {};
    EXPECT_EQ(efs_read(fd, rec, sizeof rec), 12);
    efs_close(fd);
    EXPECT_EQ(rec[0] | rec[1] << 8, 1000);
    EXPECT_EQ(rec[6] | rec[7] << 8, 1);

    EXPECT_EQ(remove(b, 1000, 0), ZUBO_LWM2M_NOT_FOUND) << "not b's";
    EXPECT_EQ(remove(a, 1000, 7), ZUBO_LWM2M_NOT_FOUND);
    EXPECT_EQ(remove(a, 3, 0), ZUBO_LWM2M_NOT_SUPPORTED);
    EXPECT_EQ(offered(), "</1000/0></1000/1>");
    EXPECT_EQ(remove(a, 1000, 0), 0);
    EXPECT_EQ(offered(), "</1000/1>");
    // Cleared here so that the check below sees only what the deregistration causes, and not
    // updates from the creations and removals before it.
    g_updates.clear();
    EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(a), 0);
    EXPECT_EQ(offered(), "");
    EXPECT_EQ(g_updates, std::vector<std::string>{"0 1"}) << "the next update leaves it out";
    EXPECT_EQ(create(b, 1000, 0), 0) << "free for another handle now";
  });
}

TEST(Lwm2mApp, ObservationsOfStandardObjectsAreKeptOnceAndDeliveredToTheirGeneration) {
  with_service([] {
    // Static, because the callbacks below are passed as plain function pointers and cannot capture
    // a local. It is cleared at once, since it would keep its entries if the test ran again.
    static std::vector<std::string> got;
    got.clear();
    uint32_t a = registered(1), b = registered(2);
    lwm2m_id_info_v2 e[3]{};
    // Three chained entries: 5/0, 5/0 again, and object 20. The call succeeds as a whole although
    // just one observation comes out of it, so its result does not tell how many entries were
    // kept.
    e[0] = {&e[1], ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 5, 0, 0};
    e[1] = {&e[2], ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 5, 0, 0};
    e[2] = {nullptr, ZUBO_LWM2M_MASK_OBJECT, 0, 20, 0, 0};
    lwm2m_object_req_v2 r{3, {}, e};
    auto v2 = [](uint32_t, lwm2m_object_info_v2 *d, int32_t *status) {
      got.push_back("v2 " + std::to_string(d->object_ID) + "/" + std::to_string(d->instance_info->instance_ID));
      *status = 0;
    };
    EXPECT_EQ(zubo_Net_LWM2M_Observe_v2(a, v2, &r), 0);
    int n = 0;
    for (lwm2m_app_observe *o = lwm2m_app_find_handle(a)->observe_v2; o; o = o->next) n++;
    EXPECT_EQ(n, 1) << "the same URI once, object 20 not at all";
    // First-generation records hold narrower instance ids. Instance 44 is chosen because 300
    // narrows to it: 300 - 256 = 44.
    lwm2m_id_info e1{nullptr, ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 5, 44, 0, {}};
    lwm2m_object_req r1{1, {}, &e1};
    auto v1 = [](uint32_t, lwm2m_object_info *d) {
      got.push_back("v1 " + std::to_string(d->object_ID) + "/" + std::to_string(d->instance_info->instance_ID));
      // The first-generation copy is the application's to free.
      void *copy = d;
      lwm2m_object_data_free(nullptr, &copy, 0);
      return 0;
    };
    EXPECT_EQ(zubo_Net_LWM2M_Observe(b, v1, &r1), 0);
    // No application watches 5/300. The case guards the comparison: if the id were narrowed before
    // matching, 300 would become 44 and b would be called by mistake. The notification returns 0
    // here and 1 where one application was reached.
    object_data d5(5, 300, 2);
    // Instance 300 reaches the second generation only; instance 44 the first.
    EXPECT_EQ(lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 5, 300, 0, &d5.obj), 0);
    EXPECT_EQ(got, std::vector<std::string>{}) << "a watches 5/0, b 5/44";
    object_data d0(5, 0, 2);
    EXPECT_EQ(lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 5, 0, 0, &d0.obj), 1);
    object_data d44(5, 44, 1);
    EXPECT_EQ(lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 5, 44, 0, &d44.obj), 1);
    EXPECT_EQ(got, (std::vector<std::string>{"v2 5/0", "v1 5/44"}));
    // The same request serves again, with its duplicate and its object 20. Entries without an
    // observation do not make the cancellation fail, so repeating it succeeds too.
    EXPECT_EQ(zubo_Net_LWM2M_Cancel_Observe_v2(a, &r), 0);
    EXPECT_EQ(zubo_Net_LWM2M_Cancel_Observe_v2(a, &r), 0) << "nothing left to cancel";
    EXPECT_EQ(lwm2m_app_find_handle(a)->observe_v2, nullptr);
    EXPECT_EQ(zubo_Net_LWM2M_Observe_v2(a, nullptr, &r), ZUBO_LWM2M_INVALID_PARAM);
  });
}

TEST(Lwm2mApp, MessagesAreRefusedForStandardObjectsUnknownServersAndAnInactiveDevice) {
  with_service([] {
    client c;
    c.start(1);
    uint32_t a = registered(1);
    // The message is valid but for the one thing each step below spoils, so each result can be
    // traced to a single check.
    lwm2m_app_data m{};
    m.msg_type = ZUBO_LWM2M_SEND_RESPONSE;
    m.obj_mask = ZUBO_LWM2M_MASK_OBJECT;
    m.obj_id = 1000;
    m.status = COAP_205_CONTENT;
    m.msg_id_len = 6;
    m.msg_id[4] = 101;  // short server id, low byte first
    // Putting the device to sleep comes first, because an inactive device refuses a message that
    // is otherwise in order. The registration event below then makes it active for the remaining
    // checks.
    lwm2m_info sleep = event(ZUBO_LWM2M_EV_SLEEP);
    lwm2m_client_application_notification(&sleep);
    EXPECT_EQ(zubo_Net_LWM2M_Send_Message(a, &m), ZUBO_LWM2M_NOT_READY) << "not active";
    lwm2m_info up = event(ZUBO_LWM2M_EV_REGISTRATION_COMPLETED);
    lwm2m_client_application_notification(&up);
    m.obj_id = 3;
    EXPECT_EQ(zubo_Net_LWM2M_Send_Message(a, &m), ZUBO_LWM2M_NOT_SUPPORTED);
    m.obj_id = 1000;
    m.msg_id[4] = 7;
    EXPECT_EQ(zubo_Net_LWM2M_Send_Message(a, &m), ZUBO_LWM2M_NOT_FOUND) << "no server 7";
    // The server id is still the unknown 7 at this point. An invalid parameter instead of "not
    // found" shows that the empty mask is noticed before the server is looked up.
    m.obj_mask = 0;
    EXPECT_EQ(zubo_Net_LWM2M_Send_Message(a, &m), ZUBO_LWM2M_INVALID_PARAM);
  });
}

TEST(Lwm2mApp, ServerPeriodsLifetimesAndWakeUp) {
  with_service([] {
    client c;
    c.start(1);
    uint32_t a = registered(1);
    // The periods start at 9 so that the zeros expected below prove the call wrote them. Only
    // server 101 exists: 102 is not found, and 0 is not a valid short id at all.
    uint32_t pmin = 9, pmax = 9, life = 0;
    EXPECT_EQ(zubo_Net_LWM2M_Get_Server_Periods(a, 101, &pmin, &pmax), 0);
    EXPECT_EQ(pmin, 0u);
    EXPECT_EQ(pmax, 0u);
    EXPECT_EQ(zubo_Net_LWM2M_Get_Server_Periods(a, 102, &pmin, &pmax), ZUBO_LWM2M_NOT_FOUND);
    EXPECT_EQ(zubo_Net_LWM2M_Get_Server_Periods(a, 0, &pmin, &pmax), ZUBO_LWM2M_INVALID_PARAM);
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, nullptr, &life), 0) << "the one server without a URL";
    EXPECT_EQ(life, 300u);
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, "coap://127.0.0.1:5683/rd?x", &life), 0) << "a URL it begins";
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, "coap://10.0.0.1:5683", &life), ZUBO_LWM2M_NOT_FOUND);
    g_seen.clear();
    EXPECT_EQ(zubo_Net_LWM2M_Set_ServerLifeTime(a, nullptr, 300), 0);
    EXPECT_EQ(g_seen, std::vector<std::string>{"1 11 ev14"}) << "the same lifetime: a lifetime update, no write";
    // Calling rfind with position 0 tests whether the text starts with "write". The last call on
    // the fake server object must not be one, since the lifetime did not change.
    EXPECT_TRUE(c.server.calls.empty() || c.server.calls.back().rfind("write", 0) != 0);
    EXPECT_EQ(zubo_Net_LWM2M_Set_ServerLifeTime(a, nullptr, 900), 0);
    // Resource 1 of the server object is the lifetime. A new value has to arrive both here and in
    // the core's server record, or the two would disagree about when the registration runs out.
    EXPECT_EQ(c.server.find(0)->res->at(1).i, 900);
    EXPECT_EQ(lwm2m_find_server(c.ctx->serverList, 101)->lifetime, 900u) << "the record follows";
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, nullptr, &life), 0);
    EXPECT_EQ(life, 900u);

    uint8_t id[3] = {1, 2, 3};
    lwm2m_info sleep = event(ZUBO_LWM2M_EV_SLEEP);
    lwm2m_client_application_notification(&sleep);
    // Cleared after the sleep event, so the one entry expected below stems from the wake-up call.
    g_updates.clear();
    EXPECT_EQ(zubo_Net_LWM2M_Wakeup(a, id, 3), 0);
    EXPECT_EQ(g_updates, std::vector<std::string>{"0 0"}) << "an update without the object list";
    // The event makes the device active again. The same wake-up call then still succeeds but has
    // no update to ask for.
    lwm2m_info up = event(ZUBO_LWM2M_EV_WAKEUP);
    lwm2m_client_application_notification(&up);
    g_updates.clear();
    EXPECT_EQ(zubo_Net_LWM2M_Wakeup(a, id, 3), 0);
    EXPECT_TRUE(g_updates.empty()) << "active already: nothing sent";
    EXPECT_EQ(zubo_Net_LWM2M_Wakeup(a, id, 0), ZUBO_LWM2M_INVALID_PARAM);
  });
}

TEST(Lwm2mApp, StandardObjectsAreReadInEitherGenerationAndWrittenOneResourceAtATime) {
  with_service([] {
    client c;
    c.start(1);
    // Instance 300 does not fit a first-generation id, which is what the first half of the test
    // turns on. The device instance is there for the writes in the second half.
    c.firmware.add(300, {{1, value::text("pkg")}, {3, value::integer(2)}});
    c.device.add(0, {{0, value::text("maker")}, {1, value::text("model")}});
    uint32_t a = registered(1);
    lwm2m_id_info e{nullptr, ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 5, 0, 0, {}};
    lwm2m_id_info_v2 e2{nullptr, ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 5, 300, 0};
    lwm2m_object_req r1{1, {}, &e};
    lwm2m_object_req_v2 r2{1, {}, &e2};
    lwm2m_object_info *v1 = nullptr;
    lwm2m_object_info_v2 *v2 = nullptr;
    EXPECT_EQ(zubo_Net_LWM2M_Get(a, &r1, &v1), ZUBO_LWM2M_NOT_FOUND) << "5/0 is not there";
    // The whole object in the first generation: instance 300 narrowed to 44.
    e.id_set = ZUBO_LWM2M_MASK_OBJECT;
    // With only the object bit set, the instance in the entry no longer counts, so the read that
    // failed for 5/0 now returns what object 5 holds.
    ASSERT_EQ(zubo_Net_LWM2M_Get(a, &r1, &v1), 0);
    ASSERT_NE(v1->instance_info, nullptr);
    EXPECT_EQ(v1->instance_info->instance_ID, 44);
    EXPECT_EQ(v1->instance_info->no_resources, 2);
    // The free function takes the address of a void pointer, hence the extra variable. Records
    // returned by a read belong to the caller, and the same function releases both generations.
    void *t = v1;
    lwm2m_object_data_free(nullptr, &t, 0);
    ASSERT_EQ(zubo_Net_LWM2M_Get_v2(a, &r2, &v2), 0);
    EXPECT_EQ(v2->instance_info->instance_ID, 300);
    const lwm2m_resource_info *res = v2->instance_info->resource_info;
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->resource_id, 1);
    // Built from pointer and length, since the buffer is counted and not known to end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(res->value.as_buffer.buffer), res->value.as_buffer.length), "pkg");
    EXPECT_EQ(res->next->value.as_integer, 2);
    t = v2;
    lwm2m_object_data_free(nullptr, &t, 0);
    e2.object_ID = 1000;
    EXPECT_EQ(zubo_Net_LWM2M_Get_v2(a, &r2, &v2), -1) << "only standard objects are read";
    // The count says two while a single entry is chained; the number alone is enough for the
    // refusal, which differs from the -1 given for an application object.
    r2.no_obj_info = 2;
    EXPECT_EQ(zubo_Net_LWM2M_Get_v2(a, &r2, &v2), ZUBO_LWM2M_NOT_SUPPORTED);

    // The record's one prepared resource is turned from an integer into a string, which is why
    // type, length and buffer are all replaced. Object 3, resource 1 held "model" until now.
    object_data w(3, 0, 1);
    w.res[0].resource_id = 1;
    w.res[0].type = ZUBO_LWM2M_TYPE_STRING;
    w.res[0].value.as_buffer.length = 5;
    w.res[0].value.as_buffer.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>("hx300"));
    EXPECT_EQ(zubo_Net_LWM2M_Set_v2(a, &w.obj), 0);
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "hx300");
    w.res[0].resource_id = 22;
    w.res[0].type = ZUBO_LWM2M_TYPE_OBJLINK;
    // An object link carries the object id in its upper 16 bits and the instance in its lower 16,
    // so this names 1000/0. Handle a has created no such instance.
    w.res[0].value.as_objlink = 1000u << 16;
    EXPECT_EQ(zubo_Net_LWM2M_Set_v2(a, &w.obj), ZUBO_LWM2M_NOT_SUPPORTED) << "a link to an instance not a's";
    object_data two(3, 0, 2);
    EXPECT_EQ(zubo_Net_LWM2M_Set_v2(a, &two.obj), ZUBO_LWM2M_NOT_SUPPORTED) << "two resources";
    object_data app(1000, 0, 1);
    EXPECT_EQ(zubo_Net_LWM2M_Set_v2(a, &app.obj), ZUBO_LWM2M_NOT_SUPPORTED) << "an application object";
  });
}

TEST(Lwm2mApp, PayloadsAreEncodedAndDecodedInTheFormatsTheDataLayerKnows) {
  with_service([] {
    uint32_t a = registered(1);
    // The path names resource 5700 of 3300/0, and the record below carries the same id. Its
    // integer 17 becomes the two characters "17" in the text format.
    lwm2m_obj_uri uri{ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE, 0, 3300, 0, 5700, 0};
    lwm2m_data_t *d = lwm2m_data_new(1);
    d[0].id = 5700;
    lwm2m_data_encode_int(17, d);
    uint8_t *payload = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(zubo_Net_LWM2M_Encode_Data(a, &uri, d, 1, nullptr, LWM2M_CONTENT_TEXT, &payload, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload), len), "17");
    // The encoded payload belongs to the caller. The records stay the caller's too: they are used
    // again for the failing calls below and freed once after those.
    lwm2m_free(payload);
    // Two kinds of refused format: 11543 passes the service's own check and fails in the data
    // layer, giving -1, whereas 99 is turned down by the service as not supported.
    EXPECT_EQ(zubo_Net_LWM2M_Encode_Data(a, &uri, d, 1, nullptr, 11543, &payload, &len), -1) << "refused by the data layer";
    EXPECT_EQ(zubo_Net_LWM2M_Encode_Data(a, &uri, d, 1, nullptr, 99, &payload, &len), ZUBO_LWM2M_NOT_SUPPORTED);
    EXPECT_EQ(zubo_Net_LWM2M_Encode_Data(a, &uri, d, 0, nullptr, LWM2M_CONTENT_TEXT, &payload, &len),
              ZUBO_LWM2M_INVALID_PARAM);
    EXPECT_EQ(zubo_Net_LWM2M_Encode_Data(0x77, &uri, d, 1, nullptr, LWM2M_CONTENT_TEXT, &payload, &len),
              ZUBO_LWM2M_NOT_FOUND);
    lwm2m_data_free(1, d);
    lwm2m_data_t *out = nullptr;
    int n = 0;
    const uint8_t text[] = {'4', '2'};
    ASSERT_EQ(zubo_Net_LWM2M_Decode_Data(a, &uri, text, 2, LWM2M_CONTENT_TEXT, &out, &n), 0);
    EXPECT_EQ(n, 1);
    // The decoded records are the caller's and are freed with the count the decoder returned, not
    // with an assumed 1.
    lwm2m_data_free(n, out);
    EXPECT_EQ(zubo_Net_LWM2M_Decode_Data(a, &uri, text, 2, LWM2M_CONTENT_LINK, &out, &n), ZUBO_LWM2M_NOT_SUPPORTED);
    // Attributes listed for a link-format encode are found by their URI
    // while it runs and gone after it.
    lwm2m_write_attr_info attr{};
    attr.id_set = ZUBO_LWM2M_MASK_OBJECT;
    attr.obj_id = 3300;
    attr.set_attr = 1;
    attr.min_period = 5;
    ASSERT_EQ(lwm2m_set_extobj_write_attr(&attr), 0);
    // The lookup compares the object id: 3300 finds the entry with its minimum period of 5, its
    // neighbour 3301 finds nothing.
    lwm2m_uri_t object{LWM2M_URI_FLAG_OBJECT_ID, 3300, 0, 0, 0}, other{LWM2M_URI_FLAG_OBJECT_ID, 3301, 0, 0, 0};
    ASSERT_NE(lwm2m_findByUri_extobj_attr(&object), nullptr);
    EXPECT_EQ(lwm2m_findByUri_extobj_attr(&object)->minPeriod, 5u);
    EXPECT_EQ(lwm2m_findByUri_extobj_attr(&other), nullptr);
    // The list is not tied to a handle, so it has to be emptied explicitly; otherwise the entry
    // would still be found by later lookups.
    lwm2m_extobj_attr_free();
    EXPECT_EQ(lwm2m_findByUri_extobj_attr(&object), nullptr);
  });
}

TEST(Lwm2mApp, TwoServersNeedAUrl) {
  with_service([] {
    client c;
    c.start(2);
    uint32_t a = registered(1), life = 0;
    // Without a URL the only server can be meant, but with two the request is ambiguous and
    // refused. Port 5685 selects the second, whose lifetime is 300 + 300 = 600.
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, nullptr, &life), ZUBO_LWM2M_INVALID_PARAM);
    EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(a, "coap://127.0.0.1:5685", &life), 0);
    EXPECT_EQ(life, 600u);
  });
}

// A caller already waiting for the mutex when a reset tears the service
// down finds the service gone, not a destroyed lock or a freed handle.
TEST(Lwm2mApp, ACallWaitingThroughATearDownIsTurnedAway) {
  with_service([] {
    static uint32_t victim;
    victim = registered(1);
    ASSERT_EQ(create(victim, 1000, 0), 0);
    // 99 marks a call that has not returned yet; both the check under the lock and the final wait
    // rely on it.
    std::atomic<int32_t> result{99};
    std::atomic<bool> go{false};
    // The lock is taken before the other thread is let go, which forces its call to block on the
    // mutex instead of finishing early.
    lwm2m_app_lock();
    kt::thread other;
    // In ThreadX a lower number is a higher priority, so the other thread runs as soon as it is
    // ready. It sleeps between its looks at the flag, or this thread would not get to set it.
    other.create("other", kt::kMainPriority - 1, [&] {
      while (!go) tx_thread_sleep(1);
      result = zubo_Net_LWM2M_DeRegister_App(victim);
    });
    go = true;
    while (lwm2m_app_mutex.u.kernel.tx_mutex_suspended_count == 0) tx_thread_sleep(1);
    // By now the mutex reports a suspended thread, so the other call is known to be waiting
    // inside. The reset is then handled by the thread that owns the mutex, which ThreadX lets its
    // owner take again.
    lwm2m_info reset = event(ZUBO_LWM2M_EV_CLIENT_RESET);
    EXPECT_EQ(lwm2m_client_application_notification(&reset), 0);
    EXPECT_EQ(result, 99) << "still waiting";
    // Releasing the mutex lets the waiter in. It has to look at the service's state again before
    // using its handle, because the handle was freed while it waited; "not ready" shows that it
    // did.
    lwm2m_app_unlock();
    while (result == 99) tx_thread_sleep(1);
    EXPECT_EQ(result, ZUBO_LWM2M_NOT_READY);
    EXPECT_EQ(lwm2m_app_state.handles, nullptr);
    uint32_t again = 0;
    EXPECT_EQ(zubo_Net_LWM2M_Register_App(&again), ZUBO_LWM2M_NOT_READY) << "until the client starts it again";
    EXPECT_LT(efs_open(LWM2M_APP_OBJ_FILE, EFS_O_RDONLY), 0) << "the object file went";
    lwm2m_app_lock();  // the mutex is free and whole
    lwm2m_app_unlock();
    // Started again so that the closing reset in with_service meets a running service, as it does
    // after the other tests.
    lwm2m_app_service_start();
  });
}

// ---- the module-call handler ----

alignas(8) uint8_t g_module_data[4096];
// A module whose data memory is the array above. Records placed in the array count as the module's
// own, while the test's locals and statics stand for firmware memory.
zbt::data_module g_module(g_module_data, sizeof g_module_data);
alignas(8) uint8_t g_other_data[256];
// A second module, for pointers that lie in a module's memory but not in the caller's, and for the
// use of a handle by someone who does not own it.
zbt::data_module g_other(g_other_data, sizeof g_other_data);

// Gives a typed view of the module's memory at a byte offset. Nothing checks bounds or overlap:
// the offsets in the tests are set by hand and must keep records apart, aligned and within the
// 4096 bytes.
template <typename T>
T *in_module(size_t offset) {
  return reinterpret_cast<T *>(g_module_data + offset);
}

// Makes a call as the given module, which is the caller for the time between enter and leave.
// Pointers travel as 32-bit words, hence zbt::addr at the call sites, and the arguments not given
// are zero.
int32_t kcall(void *module, uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3 = 0, uint32_t a4 = 0) {
  zbt::enter(module);
  int32_t r = zubo_lwm2m_dispatch(id, a1, a2, a3, a4, 0, 0, 0, 0, 0, 0, 0, 0);
  zbt::leave();
  return r;
}

TEST(Lwm2mAppKcall, AModulesRecordsOutsideItsMemoryAndStandardObjectsItMayNotTouchAreRefused) {
  with_service([] {
    client c;
    c.start(1);
    memset(g_module_data, 0, sizeof g_module_data);
    // A local of the test, so outside the module. The refusal must come before anything is
    // registered, or a handle would exist that its owner never learns of.
    uint32_t outside = 0;
    EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_REGISTER_APP, zbt::addr(&outside), 0), ZUBO_LWM2M_INVALID_PARAM);
    EXPECT_EQ(lwm2m_app_state.handles, nullptr) << "nothing registered";
    auto *handle = in_module<uint32_t>(0);
    ASSERT_EQ(kcall(&g_module, ZUBO_LWM2M_REGISTER_APP, zbt::addr(handle), 0), 0);
    const uint32_t h = *handle;

    // An object record in the module, its instance and resource.
    auto *obj = in_module<lwm2m_object_info_v2>(64);
    auto *inst = in_module<lwm2m_instance_info_v2>(128);
    auto *res = in_module<lwm2m_resource_info>(192);
    auto *text = in_module<uint8_t>(256);
    memcpy(text, "abc", 3);
    // Restores a complete, valid set of records, so that each row below differs from it in one
    // point only.
    auto reset_records = [&] {
      *obj = lwm2m_object_info_v2{nullptr, 1000, 1, inst};
      *inst = lwm2m_instance_info_v2{nullptr, 0, 1, res};
      *res = lwm2m_resource_info{};
      res->type = ZUBO_LWM2M_TYPE_STRING;
      res->value.as_buffer.length = 3;
      res->value.as_buffer.buffer = text;
    };
    static lwm2m_instance_info_v2 kernel_inst;
    static uint8_t kernel_text[8];
    // Each row spoils one link in the chain of object, instance, resource and buffer. The firmware
    // instance is a copy of the valid one, so only its place is wrong. The long string starts at
    // offset 256 and claims 4096 bytes, which would end at 4352, past the module's end.
    struct row {
      const char *what;
      std::function<void()> spoil;
      int32_t result;
    } rows[] = {
        {"the instance in the firmware", [&] { kernel_inst = *inst; obj->instance_info = &kernel_inst; },
         ZUBO_LWM2M_INVALID_PARAM},
        {"a string buffer in the firmware", [&] { res->value.as_buffer.buffer = kernel_text; }, ZUBO_LWM2M_INVALID_PARAM},
        {"a string running past the module", [&] { res->value.as_buffer.length = sizeof g_module_data; },
         ZUBO_LWM2M_INVALID_PARAM},
        {"a resource in another module", [&] { inst->resource_info = reinterpret_cast<lwm2m_resource_info *>(g_other_data); },
         ZUBO_LWM2M_INVALID_PARAM},
        {"the firmware update object", [&] { obj->object_ID = 5; }, ZUBO_LWM2M_NOT_SUPPORTED},
        {"the device object", [&] { obj->object_ID = 3; }, ZUBO_LWM2M_NOT_SUPPORTED},
    };
    for (row &r : rows) {
      reset_records();
      r.spoil();
      EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_CREATE_OBJECT_INSTANCE_V2, h, zbt::addr(obj)), r.result) << r.what;
    }
    EXPECT_EQ(offered(), "") << "nothing created by a refused call";
    // The unspoiled records are accepted, which shows that the refusals above came from the
    // spoiled parts and not from the set itself.
    reset_records();
    EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_CREATE_OBJECT_INSTANCE_V2, h, zbt::addr(obj)), 0);
    EXPECT_EQ(offered(), "</1000/0>");

    // Another module cannot use the handle; outputs go only to the caller.
    EXPECT_EQ(kcall(&g_other, ZUBO_LWM2M_DEREGISTER_APP, h, 0), ZUBO_LWM2M_NOT_FOUND);
    // The word for the result is a local of the test. The service would write to it, so an output
    // address is checked just like an input one.
    uint32_t life = 0;
    EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_GET_SERVER_LIFETIME, h, 0, zbt::addr(&life)), ZUBO_LWM2M_INVALID_PARAM);
    // Observation only of objects 9 and 15.
    auto *entry = in_module<lwm2m_id_info_v2>(512);
    *entry = lwm2m_id_info_v2{nullptr, ZUBO_LWM2M_MASK_OBJECT, 0, 3, 0, 0};
    auto *req = in_module<lwm2m_object_req_v2>(544);
    *req = lwm2m_object_req_v2{1, {}, entry};
    // The callback address 0x1000 is a mere placeholder: object 3 is refused, so it is not called.
    EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_OBSERVE_V2, h, 0x1000, zbt::addr(req)), ZUBO_LWM2M_NOT_SUPPORTED);
    EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_ENCODE_APP_PAYLOAD, h, 0), ZUBO_LWM2M_WITHDRAWN);
    EXPECT_EQ(kcall(&g_module, 0x10316u, h, 0), -1) << "an id the table does not list";
    // The module's stop takes its handle and its objects.
    g_updates.clear();
    // Stopping the module does the work of a deregistration it did not make itself, including the
    // request for an update with the shortened object list.
    zubo_lwm2m_module_stopped(&g_module);
    EXPECT_EQ(lwm2m_app_state.handles, nullptr);
    EXPECT_EQ(offered(), "");
    EXPECT_EQ(g_updates, std::vector<std::string>{"0 1"});
  });
}

// Like kcall, but for calls with more words. The list may hold at most eight, since it is copied
// into a fixed array; missing ones stay zero.
int32_t kcall8(void *module, uint32_t id, std::initializer_list<uint32_t> a) {
  uint32_t w[8] = {};
  std::copy(a.begin(), a.end(), w);
  zbt::enter(module);
  int32_t r = zubo_lwm2m_dispatch(id, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], 0, 0, 0, 0);
  zbt::leave();
  return r;
}

// Large enough that a buffer at offset 512 with 0x10001 bytes still ends inside it: 512 + 65537 =
// 66049 of 66560. A refusal of that length is thus due to the limit and not to the module's end.
alignas(8) uint8_t g_big_data[0x10000 + 1024];
zbt::data_module g_big(g_big_data, sizeof g_big_data);

// The payload conversions of a loaded application: its typed records (its
// own 40-byte layout) are taken only from its memory, within the limits of
// one conversion; a format the service does not know (-8) shows that the
// records were taken and reached the service.
TEST(Lwm2mAppKcall, AModulesTypedRecordsAreTakenOnlyFromItsMemoryAndWithinTheLimits) {
  with_service([] {
    client c;
    c.start(1);
    memset(g_module_data, 0, sizeof g_module_data);
    auto *handle = in_module<uint32_t>(0);
    ASSERT_EQ(kcall(&g_module, ZUBO_LWM2M_REGISTER_APP, zbt::addr(handle), 0), 0);
    const uint32_t h = *handle;
    auto *uri = in_module<lwm2m_obj_uri>(8);
    auto *out = in_module<uint32_t>(24);
    auto *len = in_module<uint32_t>(28);
    auto *text = in_module<uint8_t>(32);
    memcpy(text, "hx300", 5);
    // At 40 bytes each, 64 records reach from offset 64 to 2624, so the attribute record at 2752
    // stays clear of them.
    auto *rec = in_module<lwm2m_flat_data>(64);  // up to 64 records
    auto *attr = in_module<lwm2m_write_attr_info>(2752);
    const uint32_t unknown_format = 99;
    auto reset = [&] {
      *uri = lwm2m_obj_uri{ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE, 0, 3300, 0,
                           5750, 0};
      // The whole array is cleared, not just the first record, because nest() leaves types and
      // child pointers in those behind it.
      memset(rec, 0, 64 * sizeof *rec);
      rec[0].type = ZUBO_LWM2M_TYPE_STRING;
      rec[0].id = 5750;
      rec[0].value.as_buffer.length = 5;
      rec[0].value.as_buffer.buffer = text;
      *attr = lwm2m_write_attr_info{};
    };
    // A chain of n nested records (object, instance, multiple resource,
    // resource instance, ...) ending in an integer.
    auto nest = [&](int n) {
      for (int k = 0; k < n; k++) {
        rec[k].type = static_cast<uint8_t>(k < 3 ? k + 1 : 3);
        rec[k].value.as_children.count = 1;
        rec[k].value.as_children.array = &rec[k + 1];
      }
      rec[n].type = ZUBO_LWM2M_TYPE_INTEGER;
      rec[n].value.as_integer = 7;
    };
    static lwm2m_flat_data kernel_rec[1];
    static uint8_t kernel_text[8];
    static lwm2m_write_attr_info kernel_attr;
    // Captured by reference, so a row can change them as it changes the records; the loop sets
    // them back before each row.
    uint32_t count = 1, attrs = 0;
    // "Not supported" is the good outcome here, as it means the records got past the checks. For
    // the 200 records the sum is 64 + 200 * 40 = 8064, well past the module's 4096 bytes.
    struct row {
      const char *what;
      std::function<void()> spoil;
      int32_t result;
    } rows[] = {
        {"records as the module lays them out", [] {}, ZUBO_LWM2M_NOT_SUPPORTED},
        {"a string buffer in the firmware", [&] { rec[0].value.as_buffer.buffer = kernel_text; },
         ZUBO_LWM2M_INVALID_PARAM},
        {"a string running past the module",
         [&] { rec[0].value.as_buffer.length = sizeof g_module_data; }, ZUBO_LWM2M_INVALID_PARAM},
        {"records running past the module", [&] { count = 200; }, ZUBO_LWM2M_INVALID_PARAM},
        {"more records than one conversion takes", [&] { count = 1025; }, ZUBO_LWM2M_INVALID_PARAM},
        {"a type the client does not know", [&] { rec[0].type = 10; }, ZUBO_LWM2M_INVALID_PARAM},
        {"children down to a resource instance", [&] { nest(3); }, ZUBO_LWM2M_NOT_SUPPORTED},
        {"children nested deeper than a resource instance", [&] { nest(4); }, ZUBO_LWM2M_INVALID_PARAM},
        {"children in another module",
         [&] {
           rec[0].type = 3;
           rec[0].value.as_children.count = 1;
           rec[0].value.as_children.array = reinterpret_cast<lwm2m_flat_data *>(g_other_data);
         },
         ZUBO_LWM2M_INVALID_PARAM},
        {"attributes in the module", [&] { attrs = zbt::addr(attr); }, ZUBO_LWM2M_NOT_SUPPORTED},
        {"an attribute record in the firmware",
         [&] {
           attrs = zbt::addr(attr);
           attr->next = &kernel_attr;
         },
         ZUBO_LWM2M_INVALID_PARAM},
        {"an attribute chain that loops",
         [&] {
           attrs = zbt::addr(attr);
           // The record points to itself. The walk along the chain has to be bounded, or this call
           // would not return.
           attr->next = attr;
         },
         ZUBO_LWM2M_INVALID_PARAM},
    };
    for (row &r : rows) {
      reset();
      count = 1;
      attrs = 0;
      r.spoil();
      EXPECT_EQ(kcall8(&g_module, ZUBO_LWM2M_ENCODE_DATA,
                       {h, zbt::addr(uri), zbt::addr(rec), count, attrs, unknown_format, zbt::addr(out),
                        zbt::addr(len)}),
                r.result)
          << r.what;
    }
    reset();
    // A copy of the valid path, so that the only thing wrong with it is where it lies.
    static lwm2m_obj_uri kernel_uri = *uri;
    EXPECT_EQ(kcall8(&g_module, ZUBO_LWM2M_ENCODE_DATA,
                     {h, zbt::addr(&kernel_uri), zbt::addr(rec), 1, 0, unknown_format, zbt::addr(out), zbt::addr(len)}),
              ZUBO_LWM2M_INVALID_PARAM)
        << "the path in the firmware";
    EXPECT_EQ(kcall8(&g_module, ZUBO_LWM2M_ENCODE_DATA,
                     {h, zbt::addr(uri), zbt::addr(kernel_rec), 1, 0, unknown_format, zbt::addr(out), zbt::addr(len)}),
              ZUBO_LWM2M_INVALID_PARAM)
        << "records in the firmware";
    uint32_t kernel_out = 0;
    EXPECT_EQ(kcall8(&g_module, ZUBO_LWM2M_ENCODE_DATA,
                     {h, zbt::addr(uri), zbt::addr(rec), 1, 0, LWM2M_CONTENT_TEXT, zbt::addr(&kernel_out), zbt::addr(len)}),
              ZUBO_LWM2M_INVALID_PARAM)
        << "the payload's word in the firmware";
    EXPECT_EQ(kernel_out, 0u);
    // Taken and encoded, the payload has no place without the module's
    // pool: refused, and nothing written to the module.
    *out = 0x5A5A5A5A;
    EXPECT_EQ(kcall8(&g_module, ZUBO_LWM2M_ENCODE_DATA,
                     {h, zbt::addr(uri), zbt::addr(rec), 1, 0, LWM2M_CONTENT_TEXT, zbt::addr(out), zbt::addr(len)}),
              ZUBO_LWM2M_INVALID_PARAM);
    // The marker is intact, so a module that sees the call fail does not find a half-made result
    // or a firmware address in its word.
    EXPECT_EQ(*out, 0x5A5A5A5Au);
    // The records lie outside the calling module as well, which alone would give an invalid
    // parameter. "Not found" shows that the handle is checked first.
    EXPECT_EQ(kcall8(&g_other, ZUBO_LWM2M_ENCODE_DATA,
                     {h, zbt::addr(uri), zbt::addr(rec), 1, 0, LWM2M_CONTENT_TEXT, zbt::addr(out), zbt::addr(len)}),
              ZUBO_LWM2M_NOT_FOUND)
        << "another module's handle";

    // Decode: the payload and both outputs in the module; the link format
    // (-8) shows the payload reached the service.
    auto decode = [&](void *module, uint32_t payload, uint32_t length, uint32_t format, uint32_t records_out) {
      return kcall8(module, ZUBO_LWM2M_DECODE_DATA, {h, zbt::addr(uri), payload, length, format, records_out, zbt::addr(len)});
    };
    EXPECT_EQ(decode(&g_module, zbt::addr(text), 2, LWM2M_CONTENT_LINK, zbt::addr(out)), ZUBO_LWM2M_NOT_SUPPORTED);
    EXPECT_EQ(decode(&g_module, zbt::addr(kernel_text), 2, LWM2M_CONTENT_LINK, zbt::addr(out)), ZUBO_LWM2M_INVALID_PARAM)
        << "a payload in the firmware";
    EXPECT_EQ(decode(&g_module, zbt::addr(text), sizeof g_module_data, LWM2M_CONTENT_LINK, zbt::addr(out)),
              ZUBO_LWM2M_INVALID_PARAM)
        << "a payload running past the module";
    EXPECT_EQ(decode(&g_module, zbt::addr(text), 2, LWM2M_CONTENT_TEXT, zbt::addr(&kernel_out)), ZUBO_LWM2M_INVALID_PARAM)
        << "the records' word in the firmware";
    *out = 0x5A5A5A5A;
    EXPECT_EQ(decode(&g_module, zbt::addr(text), 2, LWM2M_CONTENT_TEXT, zbt::addr(out)), ZUBO_LWM2M_INVALID_PARAM)
        << "decoded, but no pool to hold the records";
    EXPECT_EQ(*out, 0x5A5A5A5Au);
    zubo_lwm2m_module_stopped(&g_module);

    // A module large enough to hold a buffer past the 64 KiB limit.
    memset(g_big_data, 'x', sizeof g_big_data);
    // The handle, path and record are placed after the fill with 'x', which would otherwise
    // overwrite them.
    auto *big_handle = reinterpret_cast<uint32_t *>(g_big_data);
    ASSERT_EQ(kcall(&g_big, ZUBO_LWM2M_REGISTER_APP, zbt::addr(big_handle), 0), 0);
    const uint32_t bh = *big_handle;
    auto *buri = reinterpret_cast<lwm2m_obj_uri *>(g_big_data + 8);
    *buri = lwm2m_obj_uri{ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE, 0, 3300, 0, 0, 0};
    auto *brec = reinterpret_cast<lwm2m_flat_data *>(g_big_data + 64);
    uint8_t *bbuf = g_big_data + 512;
    // Both sides of the limit: 65536 bytes are accepted and get as far as the format check, one
    // byte more is refused. Encoding applies the limit to a record's buffer, decoding to the
    // payload.
    for (uint32_t length : {0x10000u, 0x10001u}) {
      *brec = lwm2m_flat_data{};
      brec->type = ZUBO_LWM2M_TYPE_OPAQUE;
      brec->value.as_buffer.length = length;
      brec->value.as_buffer.buffer = bbuf;
      EXPECT_EQ(kcall8(&g_big, ZUBO_LWM2M_ENCODE_DATA,
                       {bh, zbt::addr(buri), zbt::addr(brec), 1, 0, unknown_format, zbt::addr(g_big_data + 24),
                        zbt::addr(g_big_data + 28)}),
                length == 0x10000u ? ZUBO_LWM2M_NOT_SUPPORTED : ZUBO_LWM2M_INVALID_PARAM)
          << length;
      EXPECT_EQ(kcall8(&g_big, ZUBO_LWM2M_DECODE_DATA,
                       {bh, zbt::addr(buri), zbt::addr(bbuf), length, LWM2M_CONTENT_LINK, zbt::addr(g_big_data + 24),
                        zbt::addr(g_big_data + 28)}),
                length == 0x10000u ? ZUBO_LWM2M_NOT_SUPPORTED : ZUBO_LWM2M_INVALID_PARAM)
          << length;
    }
    zubo_lwm2m_module_stopped(&g_big);
  });
}

// A module's bootstrap information (configuration kind 3) is its chain of
// object data trees, taken only from its memory: an object, instance or
// resource elsewhere, or a chain without end, is refused before the client
// sees it; a chain in its memory reaches the client's configuration.
TEST(Lwm2mAppKcall, AModulesBootstrapInformationIsTakenOnlyFromItsMemory) {
  with_service([] {
    client c;
    c.start(1);
    memset(g_module_data, 0, sizeof g_module_data);
    auto *handle = in_module<uint32_t>(0);
    ASSERT_EQ(kcall(&g_module, ZUBO_LWM2M_REGISTER_APP, zbt::addr(handle), 0), 0);
    const uint32_t h = *handle;
    auto *cfg = in_module<lwm2m_client_config_data>(16);
    auto *objs = in_module<lwm2m_object_info_v2>(64);  // two objects
    auto *inst = in_module<lwm2m_instance_info_v2>(128);
    auto *res = in_module<lwm2m_resource_info>(192);
    static lwm2m_object_info_v2 kernel_obj;
    static lwm2m_resource_info kernel_res;
    // Two chained objects, 0 and 1, that share one instance and its resource. Sharing is no loop,
    // so this set has to pass, and each row then spoils one link of it.
    auto reset = [&] {
      *cfg = lwm2m_client_config_data{0, 3, {}, objs};
      objs[0] = lwm2m_object_info_v2{&objs[1], 0, 1, inst};
      objs[1] = lwm2m_object_info_v2{nullptr, 1, 1, inst};
      *inst = lwm2m_instance_info_v2{nullptr, 0, 1, res};
      *res = lwm2m_resource_info{};
      res->type = ZUBO_LWM2M_TYPE_INTEGER;
    };
    reset();
    // Getting the client's own answer is what the valid set can show here. It differs from the
    // invalid parameter of the rows below, so the two outcomes cannot be confused.
    const int32_t reached = kcall(&g_module, ZUBO_LWM2M_CONFIG_CLIENT, h, zbt::addr(cfg));
    EXPECT_EQ(reached, ZUBO_LWM2M_NOT_READY) << "the client's own answer: it has no objects here";
    // The third row spoils the second object and leaves the first intact, so it fails only if the
    // check follows the chain to its end. In the last row object 1 leads back to object 0.
    struct row {
      const char *what;
      std::function<void()> spoil;
    } rows[] = {
        {"the second object in the firmware", [&] { objs[0].next = &kernel_obj; }},
        {"a resource in the firmware", [&] { inst->resource_info = &kernel_res; }},
        {"an instance in another module",
         [&] { objs[1].instance_info = reinterpret_cast<lwm2m_instance_info_v2 *>(g_other_data); }},
        {"a chain that loops", [&] { objs[1].next = &objs[0]; }},
    };
    for (row &r : rows) {
      reset();
      r.spoil();
      EXPECT_EQ(kcall(&g_module, ZUBO_LWM2M_CONFIG_CLIENT, h, zbt::addr(cfg)), ZUBO_LWM2M_INVALID_PARAM) << r.what;
    }
    zubo_lwm2m_module_stopped(&g_module);
  });
}

// The hand-over to a kernel application is the records and the buffer
// themselves; a module without a pool gets nothing, and the kernel's copies
// are freed either way.
TEST(Lwm2mApp, TheHandOverGivesAKernelApplicationItsOwnRecordsAndAModuleOnlyItsPool) {
  // A handle whose module pointer is null stands for a kernel application. The functions are
  // called directly with handles made here, so no running service is needed.
  lwm2m_app_handle kernel{};
  lwm2m_data_t *d = lwm2m_data_new(1);
  lwm2m_data_encode_int(5, d);
  void *out = nullptr;
  ASSERT_EQ(lwm2m_flat_data_copy_to_uspace(&kernel, 1, d, &out, 1), 0);
  // The same pointer comes back: nothing was copied, the records changed hands, and the test frees
  // them once.
  EXPECT_EQ(out, d);
  lwm2m_data_free(1, d);
  EXPECT_EQ(lwm2m_flat_data_copy_to_uspace(&kernel, 0, nullptr, &out, 1), ZUBO_LWM2M_INVALID_PARAM);
  lwm2m_app_handle module{};
  module.module = &g_module;
  d = lwm2m_data_new(1);
  lwm2m_data_encode_string("hx", d);
  // The refused records are already freed by the call, so freeing them here again would be a
  // double free. The same holds for the buffer in the last call of this test.
  EXPECT_EQ(lwm2m_flat_data_copy_to_uspace(&module, 1, d, &out, 1), ZUBO_LWM2M_INVALID_PARAM) << "no pool";
  // The four bytes are left unset because only the pointer is compared.
  auto *buffer = static_cast<uint8_t *>(lwm2m_malloc(4));
  uint8_t *payload = nullptr;
  ASSERT_EQ(lwm2m_common_data_copy_to_uspace(&kernel, buffer, &payload, 4, 1), 0);
  EXPECT_EQ(payload, buffer);
  lwm2m_free(buffer);
  buffer = static_cast<uint8_t *>(lwm2m_malloc(4));
  EXPECT_EQ(lwm2m_common_data_copy_to_uspace(&module, buffer, &payload, 4, 1), ZUBO_LWM2M_INVALID_PARAM);
}

}  // namespace
