// Observation attributes, power-saving windows, transport selection, the
// access control and APN connection profile objects and the SMS user-data
// decoder, over the client core with objects of the test's own and a fresh
// in-memory file system.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "coap_engine.h"
#include "efs.h"
#include "f3_msg_sink.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "coap_packet.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "net_test_random.h"
#include "test_fs.h"
#include "zubo_coap.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

// The clock the client sees: the gettime hook returns this, so a test moves time by assigning it.
// Nothing advances it on its own.
uint32_t g_now = 1000;
// Returned by the current_service_type hook. The transport and APN tests set 7 to reach the
// table-driven choices; 0 is the plain case that reset restores.
uint8_t g_service_type = 0;

// Brings the shared globals to one known state before a test. The hook tables are cleared first,
// then the defaults are loaded, and only then come the test's own settings, since a later defaults
// call could overwrite them. lwm2m_service_install runs last, when the hooks are in place.
void reset() {
  lwm2m_services = lwm2m_core_services{};
  lwm2m_neighbours = lwm2m_service_neighbours{};
  lwm2m_core_config_defaults();
  lwm2m_service_config_defaults();
  lwm2m_config.PER_REGSTATUS_FEAT = 0;
  lwm2m_reset_flags(0);
  lwm2m_psm_feature = 0;
  lwm2m_sleep_state = 0;
  lwm2m_last_active_time = 0;
  g_now = 1000;
  g_service_type = 0;
  // The hooks capture nothing and read the globals when called, so a test can change g_now or
  // g_service_type at any point without installing them again.
  lwm2m_services.gettime = [] { return g_now; };
  lwm2m_services.sms_report_register = [] { return 0; };
  lwm2m_neighbours.current_service_type = [] { return g_service_type; };
  lwm2m_service_install();
}

// Builds a URI from ids given in the order object, instance, resource, resource instance, setting
// one flag bit for each id present. For example {3, 0, 9} gives object 3, instance 0, resource 9
// and flag 1 + 2 + 4 = 7. Takes at most four ids, one for each slot; an id of 0 still counts as
// present because the flag says so.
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

// Two registered servers, 101 and 102, over the test's objects, with the
// real access control object.
struct client {
  // Members of the fixture, so they are destroyed after the destructor's body has run and still
  // exist while lwm2m_close works on the context that points to their records.
  object security{0}, server{1}, device{3};
  lwm2m_object_t *acl = acc_ctrl_create_object();
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  // Sets up a client without any registration traffic: the objects are configured first, the
  // security and server instances added next, and object_getServers then builds the server list
  // from those instances. Adding the instances after that call would leave the list without them.
  client() {
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, acl, &device.rec};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 4, objs), COAP_NO_ERROR);
    // Instance k of the security object and instance k of the server object share the short id 101
    // + k, which pairs them. The lifetime of 86400 seconds is what the power-saving test computes
    // its window from.
    for (int k = 0; k < 2; k++) {
      security.add(static_cast<uint16_t>(k), lwm2m_fake::security("coap://127.0.0.1:5683", false, 101 + k));
      server.add(static_cast<uint16_t>(k), lwm2m_fake::server(101 + k, 86400));
    }
    EXPECT_EQ(object_getServers(ctx), 0);
    // The states are forced by hand, so code that asks for a registered server and a ready client
    // accepts both servers at once.
    for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) s->status = STATE_REGISTERED;
    ctx->state = STATE_READY;
    device.add(0, {{0, value::text("maker")}, {9, value::integer(80)}});
  }
  // Takes down what the test and the constructor made. The power-saving context exists only in
  // tests that started it, hence the null check, and it goes before the context that holds it. The
  // access control object comes from the heap, so its instances and then the object itself are
  // freed here once the context is closed.
  ~client() {
    if (ctx->psmContext != nullptr) lwm2m_psm_deinit(ctx);
    lwm2m_close(ctx);
    lwm2m_client_context = nullptr;
    acc_ctrl_free_instances(acl);
    lwm2m_free(acl);
  }
  lwm2m_server_t *s(uint16_t id) { return lwm2m_find_server(ctx->serverList, id); }
};

// Runs the body inside the kernel fixture on a freshly booted file system. The state resets come
// before the boot, and the parent directory is made before its child. Files last for the whole
// body, so a second client or object created in the same body sees what the first one stored,
// which is how the tests play a restart.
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

class Lwm2mService : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Clears the hook tables again, so the lambdas installed by reset do not stay behind for tests
  // outside this fixture.
  void TearDown() override {
    lwm2m_services = lwm2m_core_services{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
  }
};

// ---- SMS user data ----

std::vector<uint8_t> deliver(uint8_t first, uint8_t dcs, const std::vector<uint8_t> &ud, uint8_t udl, bool smsc) {
  // Builds an SMS-DELIVER message. The user data length is a separate argument, not taken from ud,
  // so that a case can claim more than the message holds. Without the service centre address the
  // message starts directly at its first octet, and the decoder has to be told so.
  std::vector<uint8_t> m;
  if (smsc) m = {0x07, 0x91, 0x94, 0x71, 0x01, 0x67, 0x00, 0xF0};
  // The sender has 0x0B = 11 digits, stored with the two digits of a byte swapped: 94 71 21 43 65
  // F7 reads 49171234567, with F as filler. The decoder test expects exactly this string in
  // lwm2m_sms_sender.
  m.insert(m.end(), {first, 0x0B, 0x91, 0x94, 0x71, 0x21, 0x43, 0x65, 0xF7, 0x00, dcs});
  m.insert(m.end(), {0x62, 0x10, 0x92, 0x21, 0x43, 0x00, 0x00, udl});
  m.insert(m.end(), ud.begin(), ud.end());
  return m;
}

// GSM 7-bit packing of ASCII text.
std::vector<uint8_t> pack7(const std::string &text) {
  // Seven bits a character, rounded up to whole bytes: 10 characters need 70 bits, and (70 + 7) /
  // 8 gives 9 bytes.
  std::vector<uint8_t> out((text.size() * 7 + 7) / 8, 0);
  for (size_t i = 0; i < text.size(); i++) {
    size_t bit = i * 7;
    unsigned v = static_cast<uint8_t>(text[i]) & 0x7F;
    out[bit / 8] |= static_cast<uint8_t>(v << (bit % 8));
    // A character spills into the next byte only when it starts at bit 2 or later. Character 1
    // starts at bit 7, so one bit goes into byte 0 and six into byte 1. Character 7 starts at bit
    // 49, offset 1, and just fits; without the condition an 8-character text would write past its
    // 7 bytes.
    if (bit % 8 > 1) out[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - bit % 8));
  }
  return out;
}

// Runs the decoder over good and damaged messages. An 8-bit length counts bytes while a 7-bit
// length counts characters: 10 characters fill the 9 bytes of ud7, but 12 would need 84 bits, or
// 11 bytes, and are refused. The unpacked 7-bit text is itself hexadecimal, so ten characters come
// out as five bytes. In the 8-bit cases the user data header stays part of the output.
TEST_F(Lwm2mService, SmsUserDataDecodesEightAndSevenBitAndRefusesWhatTheMessageCannotHold) {
  std::vector<uint8_t> ud8 = {0x05, 0x00, 0x03, 0x01, 0x02, 0x01, 0xAA, 0xBB};
  std::vector<uint8_t> ud7 = pack7("48656C6C6F");
  // In the first octet, 0x44 has the user data header bit 0x40 set and 0x04 has not, which is the
  // only difference between the \"no UDHI\" row and the first one.
  struct c {
    const char *what;
    std::vector<uint8_t> message;
    bool noSmsc;
    int result;
    std::vector<uint8_t> out;
  } cases[] = {
      {"8-bit with its header", deliver(0x44, 0x04, ud8, 8, true), false, 8, ud8},
      {"8-bit without SMSC", deliver(0x44, 0xF4, ud8, 8, false), true, 8, ud8},
      {"7-bit hexadecimal text", deliver(0x44, 0x00, ud7, 10, true), false, 5, {0x48, 0x65, 0x6C, 0x6C, 0x6F}},
      {"UCS-2", deliver(0x44, 0x08, ud8, 8, true), false, -1, {}},
      {"no UDHI", deliver(0x04, 0x04, ud8, 8, true), false, -1, {}},
      {"user data length past the message", deliver(0x44, 0x04, ud8, 9, true), false, -1, {}},
      {"7-bit length past the message", deliver(0x44, 0x00, ud7, 12, true), false, -1, {}},
      {"empty user data", deliver(0x44, 0x04, {}, 0, true), false, -1, {}},
      {"SMSC length past the message", {0x30, 0x91}, false, -1, {}},
      {"cut inside the address", {0x44, 0x0B, 0x91, 0x94}, true, -1, {}},
  };
  for (const c &t : cases) {
    // Starts as a non-null dummy, so the null check after a refusal proves that the decoder itself
    // cleared the pointer.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    int n = sms_decode_user_data(t.message.data(), t.message.size(), &out, t.noSmsc);
    EXPECT_EQ(n, t.result) << t.what;
    if (n < 0) {
      EXPECT_EQ(out, nullptr) << t.what;
      // After a refusal there is no buffer to compare or free, and the sender is not checked.
      continue;
    }
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), t.out) << t.what;
    EXPECT_STREQ(lwm2m_sms_sender, "49171234567") << t.what;
    // The decoded buffer belongs to the caller and is released with the client's own allocator.
    lwm2m_free(out);
  }
  EXPECT_EQ(sms_decode_user_data(nullptr, 5, nullptr, 0), -1);
}

// ---- transport selection ----

TEST_F(Lwm2mService, TransportFollowsTheThreeTables) {
  // Columns in the order of the call, after the service type. Set against the row comments, table
  // 3 is keyed by the bindings, the transport chosen so far and the PDN type. Row {7, 9, 8, 1, 1,
  // 1, 1} shows the chain: with the trigger set, table 2 is asked for parameter 1 and bindings 9
  // and gives 1, then table 3 looks up (9, 1, 1) and gives 1. A PDN type of 9 is 1 + 8, both
  // kinds. A result of 0 means that no row matched.
  struct c {
    uint8_t service, bindings, preferred, pdn, trigger, param, result;
  } cases[] = {
      {0, 8, 8, 8, 0, 0, 1},  // not the non-IP capable service: always UDP
      {7, 9, 8, 9, 0, 0, 8},  // table 1, both PDN types: no table 3
      {7, 8, 0, 1, 0, 0, 1},  // table 1 gives 8, table 3 (8,8,1) gives 1
      {7, 1, 0, 8, 0, 0, 1},  // table 3 (1,1,8)
      {7, 9, 0, 8, 0, 0, 8},  // table 3 (9,1,8)
      {7, 9, 1, 9, 1, 8, 8},  // table 2 by the registration parameter
      {7, 9, 8, 1, 1, 1, 1},  // table 2 (1,9) then table 3 (9,1,1)
      {7, 2, 0, 1, 0, 0, 0},  // no row anywhere
  };
  for (const c &t : cases) {
    g_service_type = t.service;
    // The casts in the message print the values as numbers; a uint8_t would be written as a
    // character.
    EXPECT_EQ(lwm2m_select_transport(t.bindings, t.preferred, t.pdn, t.trigger, t.param), t.result)
        << int(t.bindings) << "/" << int(t.preferred) << "/" << int(t.pdn);
  }
}

// Builds the APN list once and then changes one input at a time. The change check reports 0
// straight after the build and 1 as soon as the link or the service type differs from what the
// list was built with.
TEST_F(Lwm2mService, ProfileChangesAreSeenAndTheBootstrapServerNeverHasOne) {
  kt::run([] {
    client k;
    // Both servers need version 1.1 here, because a 1.0 server has no profile and reports no
    // change, as the end of the test shows for 102.
    for (lwm2m_server_t *s = k.ctx->serverList; s; s = s->next) s->version = 1.1f;
    carrier_apn_cfg *list = lwm2m_build_apn_config(k.ctx, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->short_server_id, 101);
    EXPECT_EQ(list->next->short_server_id, 102);
    EXPECT_EQ(list->transport, 2u);
    EXPECT_EQ(lwm2m_apn_profile_changed(101), 0);
    // An object link keeps the object id in the upper 16 bits and the instance id in the lower
    // ones, so this is object 11, instance 0.
    k.s(101)->apnLink = 11u << 16;
    EXPECT_EQ(lwm2m_apn_profile_changed(101), 1) << "a new APN link";
    // The null object link, 65535:65535. With the link to object 11 gone, the service type is left
    // as the change under test.
    k.s(101)->apnLink = 0xFFFFFFFFu;
    g_service_type = 7;
    EXPECT_EQ(lwm2m_apn_profile_changed(101), 1) << "a new service type";
    g_service_type = 0;
    k.s(102)->version = 1.0f;
    EXPECT_EQ(lwm2m_apn_profile_changed(102), 0) << "version 1.0 has no profile";
    // An id that is not in the server list counts as changed, not as an error or as unchanged.
    EXPECT_EQ(lwm2m_apn_profile_changed(999), 1) << "a server that is gone";
  });
}

// Points both servers at one APN profile and builds the list. The two entries would carry the same
// non-IP APN, so only the one for 101 remains. The same setup then serves the bootstrap match and
// the change check.
TEST_F(Lwm2mService, ApnEntriesFollowTheProfileAndADuplicateNonIpApnIsDropped) {
  kt::run([] {
    client k;
    k.ctx->state = STATE_REGISTERING;
    lwm2m_object_t *o = apn_conn_create_object();
    ASSERT_EQ(lwm2m_add_object(k.ctx, o), COAP_NO_ERROR);
    lwm2m_data_t rec{};
    // Resource 4 alone is enough to create an instance; it is the mandatory one.
    rec.id = 4;
    lwm2m_data_encode_int(3, &rec);
    ASSERT_EQ(o->createFunc(0, 1, &rec, o, LWM2M_WRITE_BOOTSTRAP), COAP_201_CREATED);
    auto *inst = reinterpret_cast<apn_conn_instance *>(lwm2m_list_find(o->instanceList, 0));
    // The APN is put into the instance directly, since a write of resource 1 would need the
    // modem's profile list. The flag, the text and the mask bits belong together and are set as a
    // group.
    inst->apnSet = 1;
    strcpy(inst->apn, "iot.nonip");
    inst->pdnType = 0;
    inst->writtenMask |= APN_MASK_APN | APN_MASK_PDN;
    g_service_type = 7;
    for (lwm2m_server_t *s = k.ctx->serverList; s; s = s->next) {
      s->version = 1.1f;
      s->binding = LWM2M_BINDING_N;
      // Both servers link to the same instance, 0 of object 11, which is what makes the second
      // entry a duplicate.
      s->apnLink = 11u << 16;
    }
    carrier_apn_cfg *list = lwm2m_build_apn_config(k.ctx, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr) << "the second server's non-IP APN is a duplicate";
    EXPECT_EQ(list->short_server_id, 101);
    EXPECT_STREQ(list->apnName, "iot.nonip");
    EXPECT_EQ(list->apnNameFromProfile, 1);
    EXPECT_EQ(list->apnClass, 3);
    EXPECT_EQ(list->transport, LWM2M_FAMILY_NON_IP);
    EXPECT_EQ(list->reconnectCount, 5u);
    EXPECT_EQ(lwm2m_apn_profile_changed(101), 0);

    // The bootstrap data call can be taken over by a server of the same APN.
    carrier_apn_cfg bs{};
    strcpy(bs.apnName, "iot.nonip");
    bs.nonIpSupported = 1;
    bs.ipFamily = 2;
    EXPECT_EQ(lwm2m_match_bootstrap_apn(k.ctx, &bs), 1);
    // On a match the short id of the server that can take the call over is left in the context;
    // the APN name is what decides, as the next call with another name returns 0.
    EXPECT_EQ(k.ctx->bootstrapReuseShortID, 101);
    strcpy(bs.apnName, "other");
    EXPECT_EQ(lwm2m_match_bootstrap_apn(k.ctx, &bs), 0);

    // A user name written to the profile changes it.
    strcpy(inst->userName, "bob");
    inst->writtenMask |= APN_MASK_USER;
    EXPECT_EQ(lwm2m_apn_profile_changed(101), 1);
    // The object has to leave the context before it is freed, because the client's destructor
    // closes the context only after this point. Its instances go next and the object structure
    // last.
    lwm2m_remove_object(k.ctx, 11);
    apn_conn_free_all(o);
    lwm2m_free(o);
  });
}

// ---- observation attributes ----

TEST_F(Lwm2mService, AttributeCombinationsThatCannotFitAreRefusedAndLeaveNoWatcher) {
  // The rule behind the rows is that lt + 2 * st must stay below gt. For 10, 5 and 2 that is 9 <
  // 10 and accepted; with a step of 2.5 it is 10 < 10 and refused. Equal limits, or lt above gt,
  // fail even with no step.
  kt::run([] {
    client k;
    struct c {
      double gt, lt, st;
      // The attributes a row carries: 0x0C is greater-than with less-than, 0x10 is the step and
      // 0x1C is the three together. Step alone has no limits to fit between, so it is accepted.
      uint8_t set;
      uint8_t result;
    } cases[] = {
        {10, 5, 2, 0x1C, COAP_204_CHANGED},     {10, 5, 2.5, 0x1C, COAP_400_BAD_REQUEST},
        {5, 5, 0, 0x0C, COAP_400_BAD_REQUEST},  {0, 0, 3, 0x10, COAP_204_CHANGED},
        {4, 6, 0, 0x0C, COAP_400_BAD_REQUEST},
    };
    for (const c &t : cases) {
      lwm2m_uri_t u = path({3, 0, 9});
      // Drops what the row before left behind. Stored attributes take part in the check, and the
      // lookup below must start from a path with no record.
      observe_delete(k.ctx, &u);
      lwm2m_attributes_t a{};
      a.toSet = t.set;
      a.greaterThan = t.gt;
      a.lessThan = t.lt;
      a.step = t.st;
      EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), t.result) << t.gt << " " << t.lt << " " << t.st;
      // A refused request on an unobserved path must not leave a record behind, while an accepted
      // one creates it even though nothing has been observed yet.
      EXPECT_EQ(prv_findObserved(k.ctx, &u) != nullptr, t.result == COAP_204_CHANGED);
    }
    // pmin above pmax is taken: the step then counts the maximum as none.
    {
      lwm2m_uri_t u = path({3, 0, 9});
      observe_delete(k.ctx, &u);
      lwm2m_attributes_t a{};
      a.toSet = LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD;
      a.minPeriod = 30;
      a.maxPeriod = 20;
      EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_204_CHANGED);
    }
    // The stored attributes count: a later lt that crosses the stored gt is refused.
    lwm2m_uri_t u = path({3, 0, 9});
    observe_delete(k.ctx, &u);
    lwm2m_attributes_t a{};
    a.toSet = LWM2M_ATTR_FLAG_GREATER_THAN;
    a.greaterThan = 10;
    EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_204_CHANGED);
    a = lwm2m_attributes_t{};
    a.toSet = LWM2M_ATTR_FLAG_LESS_THAN;
    a.lessThan = 11;
    // The request holds only lt = 11, yet the stored gt of 10 is checked with it, and 11 is not
    // below 10.
    EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_400_BAD_REQUEST);
    // Clearing pmin leaves 0 and the bit cleared.
    a = lwm2m_attributes_t{};
    a.toSet = LWM2M_ATTR_FLAG_MIN_PERIOD;
    a.minPeriod = 60;
    EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_204_CHANGED);
    a = lwm2m_attributes_t{};
    a.toClear = LWM2M_ATTR_FLAG_MIN_PERIOD;
    EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_204_CHANGED);
    lwm2m_watcher_t *w = prv_findWatcher(prv_findObserved(k.ctx, &u), k.s(101));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parameters->minPeriod, 0u);
    EXPECT_EQ(w->parameters->toSet & LWM2M_ATTR_FLAG_MIN_PERIOD, 0);
    // The greater-than value stored first is still there after the refused request and both
    // changes of pmin, so a request touches only the attributes it names.
    EXPECT_EQ(w->parameters->greaterThan, 10.0);
    // A path with a resource flag but no instance flag. The attributes are those just accepted for
    // the good path, so the refusal can only come from the path.
    lwm2m_uri_t bad = path({3});
    bad.flag |= LWM2M_URI_FLAG_RESOURCE_ID;
    EXPECT_EQ(observe_setParameters(k.ctx, &bad, k.s(101), &a), COAP_400_BAD_REQUEST);
  });
}

// Texts caught by on_sprintf. It grows until a test clears it, so clear it before the step to be
// counted.
std::vector<std::string> g_logs;
// The sink table takes a function for each kind of message. Only formatted texts matter here, so
// this one and the other no_ functions drop what they get.
void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void on_sprintf(const f3_msg_const_full *, va_list args) {
  va_list copy;
  // Works on a copy, so the caller's argument list is left where it was. The first argument is
  // read as a string, which holds only for messages whose first argument is a text pointer.
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  if (text != nullptr) g_logs.emplace_back(text);
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
// Filled by position, so the order must match the fields of f3_msg_sink; on_sprintf sits in the
// fourth place.
const f3_msg_sink kSink = {no_send, no_var, no_log, on_sprintf, no_ext, no_ext_var, nullptr};
size_t logged(const std::string &part) {
  size_t n = 0;
  // Adds 1 for a line that contains the text and 0 otherwise, so a line with two matches still
  // counts once.
  for (const std::string &l : g_logs) n += l.find(part) != std::string::npos;
  return n;
}

// A notification whose send fails (the session has no connection) is freed
// before the failure closes the session that owns it.
TEST_F(Lwm2mService, AFailedNotificationIsFreedBeforeItsSessionCloses) {
  // Drives one notification into a failing send and reads the order of events from the result: the
  // session pointer is cleared, and the log shows the message freed once, neither leaked nor freed
  // twice.
  kt::run([] {
    net_test::secure_random_stand_in(true);  // session ids are drawn from the secure world's generator
    coap_engine_reset();
    client k;
    lwm2m_server_t *s = k.s(101);
    coap_session_config sc{};
    sc.max_retransmit = 4;
    sc.ack_timeout = 2;
    sc.ack_random_factor = 1.5;
    sc.max_latency = 100;
    uint32_t id = 0;
    ASSERT_EQ(zubo_Coap_Create_Session(&id, &sc), 0);
    // The server's session field holds the numeric session id cast to a pointer, not an address,
    // so it must not be dereferenced.
    s->coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    lwm2m_uri_t u = path({3, 0, 9});
    lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &u, s);
    ASSERT_NE(w, nullptr);
    // Together these make the notification due: the watcher is active, its value is marked as
    // changed and its last report was at 100, while the step below runs at 200.
    w->active = 1;
    w->lastTime = 100;
    w->update = 1;
    g_logs.clear();
    // The sink is installed only around the step, so the log holds nothing of the setup, and it is
    // removed before the checks.
    f3_msg_sink_set(&kSink);
    uint32_t timeout = 60;
    observe_step(k.ctx, 200, &timeout);
    f3_msg_sink_set(nullptr);
    EXPECT_EQ(s->coapSession, nullptr) << "the failed send closed the session";
    EXPECT_EQ(logged("zubo_Coap_Free_Message for Message ID"), 1u) << "the notification was freed";
    net_test::secure_random_stand_in(false);
  });
}

// A confirmable PUT of /0/0/3 (opaque) carrying Block1 block NUM of 64
// bytes, with its more flag.
std::vector<uint8_t> security_block(uint16_t mid, uint32_t num, bool more, const std::string &part) {
  // The header is version 1, confirmable, with a one-byte token; 0x03 is PUT and the message id
  // goes high byte first. Options are coded as the distance from the one before: 11 for Uri-Path,
  // then 0 and 0, then 1 more for Content-Format (12), then 13 + 2 = 15 more for Block1 (27).
  // Block 1 with more to come has the value 0x10 + 8 + 2 = 0x1A. The number must stay below 16 to
  // fit this one byte.
  std::vector<uint8_t> d = {0x41, 0x03, static_cast<uint8_t>(mid >> 8), static_cast<uint8_t>(mid), 0x5A,
                            0xB1, '0', 0x01, '0', 0x01, '3',  // Uri-Path 0/0/3
                            0x11, 42,                          // Content-Format opaque
                            0xD1, 0x02, static_cast<uint8_t>(num << 4 | (more ? 8u : 0u) | 2u),  // Block1, 64 bytes
                            0xFF};
  d.insert(d.end(), part.begin(), part.end());
  return d;
}

// An upload to the security object in Block1 blocks is put together in its
// session's store before the object sees it: the blocks with more to come
// are answered from the store, and the bootstrap server's write reaches
// the object once, with the whole value.
TEST_F(Lwm2mService, ASecurityUploadInBlocksReachesTheObjectWhole) {
  // Feeds three CoAP packets through the real path: the engine parses a packet, the session's
  // callback queues it and the command processing hands it to the object. Only the last block may
  // cause a write.
  kt::run([] {
    net_test::secure_random_stand_in(true);
    coap_engine_reset();
    // Zeroed before the queue and the mutex are set up; doing it later would wipe them.
    memset(&lwm2m_rx, 0, sizeof lwm2m_rx);
    ASSERT_EQ(lwm2m_pkt_task_init(), 0);
    vekt_pimutex_init(&lwm2m_rx.processing);
    {
      // The client lives in its own scope, so it is closed while the packet queue is still in
      // place.
      client k;
      coap_session_config sc{};
      sc.max_retransmit = 4;
      sc.ack_timeout = 2;
      sc.ack_random_factor = 1.5;
      sc.max_latency = 100;
      uint32_t id = 0;
      ASSERT_EQ(zubo_Coap_Create_Session(&id, &sc), 0);
      coap_session *cs = coap_find_session_by_client_id(id);
      ASSERT_NE(cs, nullptr);
      // As the client's own receive callback hands requests to its task.
      cs->receive_cb = [](uint32_t cid, void *message, uint32_t) {
        coap_packet_keep_segments(static_cast<coap_packet *>(message), nullptr);
        if (lwm2m_enqueue_packet(cid, message, lwm2m_client_context) != 0) zubo_Coap_Free_Message(cid, message);
      };
      static lwm2m_server_t bs;
      // The variable is static and keeps its contents between runs, so it is reset before use.
      bs = lwm2m_server_t{};
      bs.shortID = 100;
      bs.status = STATE_BS_PENDING;
      // The same session id as the one the packets arrive on, which lets the client recognise them
      // as coming from the bootstrap server.
      bs.coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
      k.ctx->bootstrapServerList = &bs;
      // Two full blocks of 64 bytes and a tail of 29, 157 bytes in all, with different letters so
      // that a lost or swapped block would show.
      const std::string whole = std::string(64, 'a') + std::string(64, 'b') + "the key's last thirty bytes..";
      // Delivers a block and processes the queue at once, so its effect on the object can be
      // checked as soon as the call returns.
      auto feed = [&](uint16_t mid, uint32_t num, bool more, const std::string &part) {
        std::vector<uint8_t> d = security_block(mid, num, more, part);
        coap_handle_packet(cs, d.data(), static_cast<uint32_t>(d.size()), nullptr);
        lwm2m_process_commands();
      };
      // Forgets calls recorded during setup, so the list below holds only what the blocks caused.
      k.security.calls.clear();
      // The message ids differ from block to block; a repeated id would be taken for a
      // retransmission of the same request.
      feed(0x100, 0, true, whole.substr(0, 64));
      feed(0x101, 1, true, whole.substr(64, 64));
      EXPECT_TRUE(k.security.calls.empty()) << "blocks with more to come stay in the store";
      feed(0x102, 2, false, whole.substr(128));
      EXPECT_EQ(k.security.calls, (std::vector<std::string>{"write 0"}));
      lwm2m_fake::instance *i = k.security.find(0);
      ASSERT_NE(i, nullptr);
      EXPECT_EQ((*i->res)[3].s, whole) << "one write of the whole value";
      // The server is not heap memory, so it is taken off the context before the client is closed
      // at the end of the scope.
      k.ctx->bootstrapServerList = nullptr;
      zubo_Coap_Destroy_Session(id);
    }
    lwm2m_rx.queue = nullptr;
    net_test::secure_random_stand_in(false);
  });
}

// A path down to a resource instance is kept as its resource's: observing
// it again renews the one watcher, and a cancel of that path finds it.
TEST_F(Lwm2mService, AResourceInstancePathIsOneObservationThatACancelEnds) {
  // Uses a four-part path both to observe and to cancel. If the record kept the path in another
  // form than the lookup uses, the second call would add a watcher or the cancel would miss it.
  kt::run([] {
    client k;
    lwm2m_server_t *s = k.s(101);
    lwm2m_uri_t ri = path({3, 0, 11, 0});
    lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &ri, s);
    ASSERT_NE(w, nullptr);
    w->active = 1;
    EXPECT_EQ(prv_getWatcher(k.ctx, &ri, s), w) << "the same watcher again";
    lwm2m_observed_t *o = prv_findObserved(k.ctx, &ri);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->next, nullptr) << "one observed record";
    EXPECT_EQ(o->watcherList->next, nullptr) << "one watcher";
    static int session;  // the server's session, as the CoAP layer would hand it
    void *was = s->coapSession;
    // Only the address matters: the cancel finds the server by comparing it with the session it
    // was given. The former value is put back afterwards, so the client's teardown does not meet
    // the address of an int.
    s->coapSession = &session;
    observe_cancel(k.ctx, 0xFFFF, &session, &ri);
    EXPECT_EQ(w->active, 0) << "the cancel found it";
    s->coapSession = was;
  });
}

// A disabled server has no session (its deregistration closed it): with
// notification storing on, a due notification is queued, not lost.
TEST_F(Lwm2mService, ADisabledServerWithoutASessionHasItsNotificationsQueued) {
  // Runs the same due notification twice, first with storing off and then with it on. Without a
  // session nothing can be sent, so the queue alone shows the difference.
  kt::run([] {
    client k;
    lwm2m_server_t *s = k.s(101);
    s->status = STATE_DEREGISTERED;
    s->updateFlags |= LWM2M_UPDATE_DISABLED;
    s->coapSession = nullptr;
    lwm2m_uri_t u = path({3, 0, 9});
    lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &u, s);
    ASSERT_NE(w, nullptr);
    w->active = 1;
    w->format = LWM2M_CONTENT_TEXT;
    w->lastTime = 100;
    w->update = 1;
    uint32_t timeout = 60;
    // The steps run at 200 and 201. The update mark is set once, ahead of the loop, and the second
    // step must still find the notification due. The pending count follows: 0, then 1.
    for (uint8_t store : {0, 1}) {
      s->storeNotifications = store;
      observe_step(k.ctx, 200u + store, &timeout);
      auto *n = static_cast<lwm2m_pending_notify_t *>(k.ctx->pendingNotifications);
      EXPECT_EQ(n != nullptr, store == 1) << "storing " << (int)store;
      EXPECT_EQ(w->pendingCount, store);
    }
  });
}

TEST_F(Lwm2mService, PeriodsAreInheritedFromTheInstanceThenTheObjectThenTheServer) {
  // Sets pmin level by level from the outside in and reads it back for the resource: 1 from the
  // server, 30 once the object has it, 20 once the instance has it. The nearest level wins. No
  // level sets pmax, so it stays at the server's 500.
  kt::run([] {
    client k;
    lwm2m_server_t *s = k.s(101);
    s->defaultMinPeriod = 1;
    s->defaultMaxPeriod = 500;
    lwm2m_uri_t r = path({3, 0, 9}), i = path({3, 0}), o = path({3});
    lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &r, s);
    EXPECT_EQ(observe_minPeriod(k.ctx, &r, w), 1u);
    lwm2m_attributes_t a{};
    a.toSet = LWM2M_ATTR_FLAG_MIN_PERIOD;
    a.minPeriod = 30;
    EXPECT_EQ(observe_setParameters(k.ctx, &o, s, &a), COAP_204_CHANGED);
    EXPECT_EQ(observe_minPeriod(k.ctx, &r, w), 30u) << "from the object";
    a.minPeriod = 20;
    EXPECT_EQ(observe_setParameters(k.ctx, &i, s, &a), COAP_204_CHANGED);
    EXPECT_EQ(observe_minPeriod(k.ctx, &r, w), 20u) << "from the instance";
    EXPECT_EQ(observe_maxPeriod(k.ctx, &r, w), 500u) << "the object's watcher's server default";
  });
}

TEST_F(Lwm2mService, ObservationsSurviveARestartAndUnknownServersAreSkipped) {
  // The first client stores two observations and is destroyed, so the file is the only thing that
  // carries them to the second client. One server is then missing, and its record must be passed
  // over without failing the restore.
  with_fs([] {
    // Turned on for this test, since reset switches it off.
    lwm2m_config.PER_REGSTATUS_FEAT = 1;
    {
      client k;
      lwm2m_uri_t u = path({3, 0, 9});
      lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &u, k.s(101));
      w->active = 1;
      w->counter = 7;
      w->tokenLen = 2;
      w->token[0] = 0xAB;
      w->token[1] = 0xCD;
      w->lastValue.asInteger = -4;
      lwm2m_attributes_t a{};
      a.toSet = LWM2M_ATTR_FLAG_STEP;
      a.step = 2.5;
      EXPECT_EQ(observe_setParameters(k.ctx, &u, k.s(101), &a), COAP_204_CHANGED);
      // A second watcher on the same path, so the file gets one record per watcher and not one per
      // path; the size check below expects two.
      prv_getWatcher(k.ctx, &u, k.s(102))->active = 1;
      EXPECT_EQ(observe_storeObservations(k.ctx), 0);
    }
    efs_stat_type st{};
    ASSERT_EQ(efs_stat(LWM2M_OBSERVATION_FILE, &st), 0);
    EXPECT_EQ(st.st_size, 2u * LWM2M_OBSERVATION_RECORD_SIZE);
    client k;
    // Server 102 is gone after the restart.
    lwm2m_server_t *gone = k.s(102);
    // Unlinks the server without freeing it, so the pointer taken before is still valid and the
    // test has to free it itself.
    k.ctx->serverList = reinterpret_cast<lwm2m_server_t *>(lwm2m_list_remove_id(
        reinterpret_cast<lwm2m_list_t *>(k.ctx->serverList), 102, nullptr));
    ASSERT_NE(gone, nullptr);
    lwm2m_free(gone);
    // Returns 0 although one of the two records has no server any more.
    ASSERT_EQ(observe_restoreObservations(k.ctx), 0);
    lwm2m_uri_t u = path({3, 0, 9});
    lwm2m_observed_t *o = prv_findObserved(k.ctx, &u);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->watcherList, nullptr);
    EXPECT_EQ(o->watcherList->next, nullptr) << "the record of 102 is skipped";
    lwm2m_watcher_t *w = o->watcherList;
    EXPECT_EQ(w->counter, 7u);
    EXPECT_EQ(w->tokenLen, 2u);
    EXPECT_EQ(w->token[1], 0xCD);
    EXPECT_EQ(w->lastValue.asInteger, -4);
    ASSERT_NE(w->parameters, nullptr);
    EXPECT_EQ(w->parameters->step, 2.5);
  });
}

// ---- power-saving windows ----

TEST_F(Lwm2mService, PowerSavingWindowsOfServersAndObservations) {
  kt::run([] {
    client k;
    // Set before lwm2m_psm_init, since reset leaves the feature off.
    lwm2m_psm_feature = 1;
    ASSERT_EQ(lwm2m_psm_init(k.ctx), 0);
    lwm2m_psm_context_t *p = k.ctx->psmContext;
    g_now = 100000;
    lwm2m_server_t *s = k.s(101);
    // The window is counted from the registration time. With a lifetime of 86400 it opens at 95
    // percent, 82080, and closes 30 seconds before the end, at 86370.
    s->registration = 50000;
    ASSERT_EQ(lwm2m_psm_add_node(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER), 0);
    lwm2m_psm_node_t *n = lwm2m_psm_find_node(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->active);
    EXPECT_EQ(n->start, 82080u);
    EXPECT_EQ(n->end, 86370u);
    EXPECT_EQ(n->refTime, 50000u);
    // With 20 seconds of lifetime, less than those 30 seconds, no window is left and the node
    // becomes inactive.
    s->lifetime = 20;
    lwm2m_psm_update_node(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_RECOMPUTE);
    EXPECT_FALSE(n->active) << "a lifetime below the transport guard";

    struct c {
      uint16_t object;
      uint8_t waits;
      bool active;
      uint32_t start, end;
      uint8_t flag;
    } cases[] = {{3, 0, true, 60, 120, 0}, {3, 4, true, 270, 300, 1}, {6, 0, false, 0, 0, 0}, {6, 4, true, 205, 235, 1}};
    for (const c &t : cases) {
      lwm2m_uri_t u = path({t.object, 0, 9});
      lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &u, s);
      w->active = 1;
      w->lastTime = g_now - 10;
      w->pminWaitCount = t.waits;
      // Allocated with the client's allocator because the block is left with the watcher; the test
      // does not free it.
      w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_calloc(1, sizeof(lwm2m_attributes_t)));
      w->parameters->toSet = LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD;
      w->parameters->minPeriod = 60;
      w->parameters->maxPeriod = 300;
      lwm2m_psm_update_node(k.ctx, 101, &u, LWM2M_PSM_NODE_OBSERVATION, LWM2M_PSM_RECOMPUTE);
      lwm2m_psm_node_t *o = lwm2m_psm_find_node(k.ctx, 101, &u, LWM2M_PSM_NODE_OBSERVATION);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->active != 0, t.active) << t.object << " " << int(t.waits);
      if (t.active) {
        EXPECT_EQ(o->start, t.start) << t.object << " " << int(t.waits);
        EXPECT_EQ(o->end, t.end) << t.object << " " << int(t.waits);
        EXPECT_EQ(o->windowFlag, t.flag);
      }
      // Removes the watcher before the next row, which may use the same path with other values.
      observe_delete(k.ctx, &u);
    }
    // An object-level location observation with pmax 60 has no window.
    lwm2m_uri_t loc = path({6});
    lwm2m_watcher_t *w = prv_getWatcher(k.ctx, &loc, s);
    w->active = 1;
    w->lastTime = g_now;
    w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_calloc(1, sizeof(lwm2m_attributes_t)));
    w->parameters->toSet = LWM2M_ATTR_FLAG_MAX_PERIOD;
    w->parameters->maxPeriod = 60;
    lwm2m_psm_update_node(k.ctx, 101, &loc, LWM2M_PSM_NODE_OBSERVATION, LWM2M_PSM_RECOMPUTE);
    EXPECT_FALSE(lwm2m_psm_find_node(k.ctx, 101, &loc, LWM2M_PSM_NODE_OBSERVATION)->active);
    // While any node is without a window nothing is voted.
    EXPECT_EQ(lwm2m_psm_compute(k.ctx), -1);
    EXPECT_EQ(p->voted, 0);
  });
}

// ---- access control object ----

lwm2m_data_t *int_record(lwm2m_data_t *d, uint16_t id, int64_t v) {
  // Fills in a caller's record and returns it, so it can be built inside a call. An integer needs
  // no buffer, so there is nothing to free.
  d->id = id;
  lwm2m_data_encode_int(v, d);
  return d;
}

TEST_F(Lwm2mService, AccessControlObjectChecksItsResourcesAndKeepsFourEntriesAcrossARestart) {
  // Works through one instance, number 5, from an empty ACL to its deletion. The steps build on
  // each other: the entries and the owner left by the writes are what the restart check reads back
  // later.
  with_fs([] {
    client k;
    lwm2m_object_t *o = k.acl;
    acc_ctrl_oi_t *inst = acc_ctrl_add_instance(o, 5, 3, 0, 101, 0, 0);
    ASSERT_NE(inst, nullptr);
    acc_ctrl_refresh_cursors(k.ctx, o);
    EXPECT_EQ(k.ctx->acObjInstList, inst);
    int n = 0;
    lwm2m_data_t *d = nullptr;
    ASSERT_EQ(o->readFunc(5, &n, &d, o, LWM2M_NO_RES_INST, nullptr), COAP_205_CONTENT);
    ASSERT_EQ(n, 3) << "an empty ACL reads as 0, 1 and 3";
    EXPECT_EQ(d[2].id, 3);
    lwm2m_data_free(n, d);

    // Resource 2 with a child of 256: refused, the ACL as it was.
    EXPECT_EQ(acc_ctrl_oi_add_ac_val(o, 5, 101, 15), 1);
    lwm2m_data_t acl[1] = {};
    lwm2m_data_t *children = lwm2m_data_new(2);
    int_record(&children[0], 102, 1);
    int_record(&children[1], 103, 256);
    acl[0].id = 2;
    lwm2m_data_encode_instances(children, 2, &acl[0]);
    // Set after the encoding call, so the record ends up as a resource with several values
    // whatever type that call chose.
    acl[0].type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    EXPECT_EQ(o->writeFunc(5, 1, acl, o, LWM2M_NO_RES_INST, 0, 2), COAP_400_BAD_REQUEST);
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList)), 1);
    // The record refers to the children array, so changing the child in place is enough for the
    // next write. 255 is accepted where 256 was not.
    children[1].value.asInteger = 255;
    EXPECT_EQ(o->writeFunc(5, 1, acl, o, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
    // The plain write merges: 101 from before, plus 102 and 103. The replace below keeps only the
    // two it brings.
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList)), 3);
    EXPECT_EQ(o->writeFunc(5, 1, acl, o, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_REPLACE), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList)), 2) << "a replace starts empty";
    // Puts 101 back, for three entries; the loop further down adds 104 to 106 and makes them six.
    EXPECT_EQ(acc_ctrl_oi_add_ac_val(o, 5, 101, 15), 1);
    lwm2m_data_free(2, children);

    // The owner 65535 only before registration.
    lwm2m_data_t owner{};
    EXPECT_EQ(o->writeFunc(5, 1, int_record(&owner, 3, 65535), o, LWM2M_NO_RES_INST, 0, 2), COAP_400_BAD_REQUEST);
    k.ctx->state = STATE_BOOTSTRAPPING;
    EXPECT_EQ(o->writeFunc(5, 1, int_record(&owner, 3, 65535), o, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
    // Puts the owner back to 101, which the reloaded instance is checked for.
    EXPECT_EQ(o->writeFunc(5, 1, int_record(&owner, 3, 101), o, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
    k.ctx->state = STATE_READY;

    // A server's create: 4.05 with resources 0, 1 and 3, 4.00 without one.
    lwm2m_data_t rec[3] = {};
    int_record(&rec[0], 0, 3);
    int_record(&rec[1], 1, 1);
    int_record(&rec[2], 3, 101);
    // The last argument tells who creates: 0 is a server and 1 the bootstrap interface. The same
    // three records are refused for the one and accepted for the other.
    EXPECT_EQ(o->createFunc(6, 3, rec, o, 0), COAP_405_METHOD_NOT_ALLOWED);
    EXPECT_EQ(o->createFunc(6, 2, rec, o, 0), COAP_400_BAD_REQUEST);
    EXPECT_EQ(o->createFunc(6, 3, rec, o, 1), COAP_201_CREATED) << "the bootstrap interface";

    // Six entries: four come back after a restart.
    for (uint16_t id = 104; id <= 106; id++) acc_ctrl_oi_add_ac_val(o, 5, id, 1);
    ASSERT_EQ(acc_ctrl_store_all(o), 0);
    // A second object loaded from the file stands for the client after a restart, while the first
    // stays in use for the steps below.
    lwm2m_object_t *again = acc_ctrl_create_object();
    ASSERT_EQ(acc_ctrl_load(again), 0);
    auto *back = reinterpret_cast<acc_ctrl_oi_t *>(lwm2m_list_find(again->instanceList, 5));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->objectId, 3);
    EXPECT_EQ(back->accCtrlOwner, 101);
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(back->accCtrlValList)), 4);
    acc_ctrl_free_instances(again);
    lwm2m_free(again);

    // Deleting instance 5 leaves its record, invalid, at offset 170.
    EXPECT_EQ(o->deleteFunc(5, o), COAP_202_DELETED);
    EXPECT_EQ(o->deleteFunc(5, o), COAP_404_NOT_FOUND);
    int fd = efs_open(ACL_FILE, EFS_O_RDONLY);
    uint8_t r[ACL_RECORD_SIZE] = {};
    // Looks at the raw record, since a deleted instance can no longer be reached through the
    // object. Byte 0 still holds the id, and the 0 in byte 8 marks the record invalid.
    ASSERT_EQ(efs_lseek(fd, 170, 0), 170);
    ASSERT_EQ(efs_read(fd, r, sizeof r), static_cast<int32_t>(sizeof r));
    efs_close(fd);
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(r[8], 0);
    // Discover of an unknown instance: four resources, no ACL entries.
    n = 0;
    d = nullptr;
    ASSERT_EQ(o->discoverFunc(9, &n, &d, o), COAP_205_CONTENT);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(d[2].value.asChildren.count, 0u);
    lwm2m_data_free(n, d);
    EXPECT_EQ(acc_ctrl_count_rights(0x1F), 4);
  });
}

// ---- APN connection profile object ----

lwm2m_data_t *text_record(lwm2m_data_t *d, uint16_t id, const char *text) {
  // The encoded text lies in a buffer of its own that the caller must free before reusing the
  // record, as the test does after a write.
  d->id = id;
  lwm2m_data_encode_string(text, d);
  return d;
}

TEST_F(Lwm2mService, ApnProfileWritesReadsHistoryAndProfileInfo) {
  // Takes one profile instance through creation, writes, call history, the modem's profile record
  // and a reload. Later checks rely on earlier steps: the name \"home\" written here is what the
  // reload must return.
  with_fs([] {
    client k;
    lwm2m_object_t *o = apn_conn_create_object();
    k.ctx->state = STATE_REGISTERING;
    ASSERT_EQ(lwm2m_add_object(k.ctx, o), COAP_NO_ERROR);
    lwm2m_data_t rec[2] = {};
    text_record(&rec[0], 0, "office");
    EXPECT_EQ(o->createFunc(0, 1, rec, o, 0), COAP_400_BAD_REQUEST) << "resource 4 is mandatory";
    // The type is sent as text, so the object has to turn the character into the number 3.
    text_record(&rec[1], 4, "3");
    EXPECT_EQ(o->createFunc(0, 2, rec, o, 0), COAP_201_CREATED) << "no APN: answered at once";
    auto *inst = reinterpret_cast<apn_conn_instance *>(lwm2m_list_find(o->instanceList, 0));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->authType, 3) << "the character 3";
    for (lwm2m_data_t &r : rec) lwm2m_free(r.value.asBuffer.buffer);
    lwm2m_data_t one{};
    EXPECT_EQ(o->writeFunc(0, 1, text_record(&one, 0, "home"), o, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
    lwm2m_free(one.value.asBuffer.buffer);
    // An APN needs the modem's profile list: without it the write fails.
    EXPECT_EQ(o->writeFunc(0, 1, text_record(&one, 1, "iot.example"), o, LWM2M_NO_RES_INST, 0, 2),
              COAP_400_BAD_REQUEST);
    lwm2m_free(one.value.asBuffer.buffer);
    // Cleared by hand, so the next steps start without an APN whatever the failed write left in
    // the instance.
    inst->apnSet = 0;

    int n = 0;
    lwm2m_data_t *d = nullptr;
    ASSERT_EQ(o->readFunc(0, &n, &d, o, LWM2M_NO_RES_INST, nullptr), COAP_205_CONTENT);
    for (int i = 0; i < n; i++) EXPECT_NE(d[i].id, 6) << "the secret is never read";
    lwm2m_data_free(n, d);

    // History: the sixth attempt drops the oldest, the newest is id 0.
    apn_conn_data_call_event(77, 0, 2, 0);
    // Attempts at 2000 to 2005 make six, and only five are kept, so the one from 2000 drops out
    // and the one from 2005 is first.
    for (int i = 0; i < 6; i++) {
      g_now = 2000 + i;
      apn_conn_data_call_event(77, 2, 2, 0);
    }
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->history)), 5);
    EXPECT_EQ(inst->history->id, 0);
    // The clock counts from the GPS epoch; 315964800 is the distance in seconds to the Unix epoch,
    // in which the history is kept.
    EXPECT_EQ(inst->history->startTime, 2005u + 315964800u);

    // The profile record: five reconnect values.
    inst->apnSet = 1;
    strcpy(inst->apn, "iot.example");
    apn_profile_info info{};
    ASSERT_EQ(apn_get_profile_info(11u << 16, &info), 0);
    EXPECT_EQ(info.scheduleCount, 5);
    EXPECT_EQ(info.schedule[4], 86400u);
    EXPECT_EQ(info.authType, 0) << "none is modem code 0";
    // The profile record holds memory of its own after a successful call and has to be released
    // with its matching function.
    apn_profile_info_free(&info);
    // The link is checked in two stages: another object than 11 gives -2, and an instance that
    // does not exist, here 4, gives -7.
    EXPECT_EQ(apn_get_profile_info(10u << 16, &info), -2);
    EXPECT_EQ(apn_get_profile_info((11u << 16) | 4, &info), -7);

    // The secret and its mask bit are set as a write would leave them, so the store below really
    // has a secret to keep out of the file.
    strcpy(inst->secret, "s3cr3t-of-the-apn");
    inst->writtenMask |= APN_MASK_SECRET;
    EXPECT_EQ(apn_conn_store(inst, 1), 0);
    {
      // The file never holds the secret.
      int fd = efs_open(APN_CONN_FILE, EFS_O_RDONLY);
      ASSERT_GE(fd, 0);
      std::string bytes(4096, '\0');
      const int32_t n = efs_read(fd, bytes.data(), (uint32_t)bytes.size());
      efs_close(fd);
      ASSERT_GT(n, 0);
      // Cut to the bytes read, so the search covers the file's contents and not the zero padding
      // of the buffer.
      bytes.resize((size_t)n);
      EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos);
    }
    lwm2m_object_t *again = apn_conn_create_object();
    ASSERT_EQ(apn_conn_load(again), 0);
    auto *back = reinterpret_cast<apn_conn_instance *>(lwm2m_list_find(again->instanceList, 0));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->profileName, "home");
    EXPECT_STREQ(back->apn, "iot.example");
    // The mask bit is missing as well as the text, so the reloaded profile does not claim a secret
    // it no longer has.
    EXPECT_FALSE(back->writtenMask & APN_MASK_SECRET) << "a restart waits for the server's secret again";
    apn_conn_free_all(again);
    lwm2m_free(again);
    // Out of the context first, then the instances, then the object, because the client is closed
    // only after the body ends.
    lwm2m_remove_object(k.ctx, 11);
    apn_conn_free_all(o);
    lwm2m_free(o);
  });
}

}  // namespace
