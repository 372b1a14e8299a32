// The client core's request handlers on a bare static client: the response
// codes of the methods, a failed write undone from its backup, the first
// free instance id at the top of the range, write-attributes and the
// discover texts that show them, and a disabled server left unanswered.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "lwm2m_client_core.h"
#include "lwm2m_observers.h"
#include "lwm2m_serdes.h"
#include "ostra_lwm2m_init.h"

namespace {

bool g_refuse_write;  // the live resource 14 refuses what it is given
std::string g_live = "live";
int g_exec_result = 204;

int live(void *, int32_t op, int32_t, int32_t, int32_t, int32_t, void **data, uint32_t *size, bool *changed) {
  switch (op) {
  case 2:
    *data = const_cast<char *>(g_live.data());
    *size = (uint32_t)g_live.size();
    return 205;
  case 3:
    if (g_refuse_write) return 400;
    g_live.assign(static_cast<const char *>(*data), *size);
    *changed = true;
    return 204;
  case 5: return 201;
  case 6: return 202;
  default: return 405;
  }
}

int exec(void *, int32_t op, int32_t, int32_t, int32_t, int32_t, void **, uint32_t *, bool *) {
  return op == 4 ? g_exec_result : 405;
}

// Object 3 (one instance): 0 R string, 4 E, 13 RW integer, 14 RW string of
// its own handler, 15 RW integer, optional. Object 9 (up to 10 instances):
// 0 RW integer, 1 RW integer with up to 4 instances, both optional.
struct core_fixture {
  Lwm2mStaticClient *sc = StaticClient_New();
  Lwm2mCore *core = StaticClient_GetCore(sc);
  PeerAddress peer{};
  core_fixture() {
    g_refuse_write = false;
    g_live = "live";
    g_exec_result = 204;
    EXPECT_EQ(StaticClient_DefineObject(sc, 3, "Device", 1, 1), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 0, "Manufacturer", ResourceTypeEnum_TypeString, 1, 1, Operations_R,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 4, "Reboot", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, exec), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 13, "Time", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 14, "Zone", ResourceTypeEnum_TypeString, 1, 1, Operations_RW,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_SetResourceOperationHandler(sc, 3, 14, live), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 15, "Extra", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineObject(sc, 9, "Nine", 0, 10), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 9, 0, "A", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 9, 1, "B", ResourceTypeEnum_TypeInteger, 0, 4, Operations_RW, nullptr),
              0);
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(core, 3, 0), 0);
    EXPECT_EQ(Lwm2mCore_SetResourceInstanceValue(core, 3, 0, 0, 0, "HX", 2), 0);
    set_int(3, 0, 13, 1000);
    EXPECT_EQ(Lwm2mCore_CreateOptionalResource(core, 3, 0, 15), 0);
    set_int(3, 0, 15, 7);
    Lwm2mCore_SetBootstrapState(core, 5);
    peer.sa.family = 2;
    peer.sa.port = 0x3316;
    peer.sa.u.v4.address = 0x0100007F;
  }
  ~core_fixture() { StaticClient_Free(&sc); }
  void set_int(int32_t o, int32_t i, int32_t r, int64_t v) {
    EXPECT_EQ(Lwm2mCore_SetResourceInstanceValue(core, o, i, r, 0, &v, 8), 0);
  }
  int64_t get_int(int32_t o, int32_t i, int32_t r, int32_t ri = 0) {
    const void *v = nullptr;
    uint16_t n = 0;
    if (Lwm2mCore_GetResourceInstanceValue(core, o, i, r, ri, &v, &n) < 0) return -999;
    int64_t x = 0;
    if (n == 8) memcpy(&x, v, 8);
    if (n == 4) {
      int32_t y;
      memcpy(&y, v, 4);
      x = y;
    }
    if (n == 1) x = *static_cast<const int8_t *>(v);
    return x;
  }
  // The server the peer is, in a registration state.
  void server(int state) {
    Lwm2mCoreServer &s = core->Servers[0];
    s.Used = 1;
    s.ShortServerID = 1;
    s.Peer = peer;
    s.State = state;
  }
  struct answer {
    int code;
    std::string body;
    int16_t format;
  };
  answer request(CoapRequestKind kind, const char *path, int format = 0, const std::string &payload = "",
                 const char *query = "") {
    CoapRequest r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.core = core;
    r.peer = peer;
    snprintf(r.path, sizeof r.path, "%s", path);
    snprintf(r.query, sizeof r.query, "%s", query);
    r.content_format = (int16_t)format;
    r.payload = reinterpret_cast<const uint8_t *>(payload.data());
    r.payload_len = (int)payload.size();
    static const uint8_t token[2] = {1, 2};
    r.token = token;
    r.token_len = 2;
    uint8_t buf[512];
    CoapResponse out{};
    out.buffer = buf;
    out.length = sizeof buf;
    out.code = -99;
    Lwm2mCore_CoapRequestCallback(&r, &out);
    return {out.code, std::string(reinterpret_cast<char *>(buf), out.length > 0 ? out.length : 0),
            out.content_format};
  }
};

std::string tlv_int(int type, int id, int64_t v) {
  uint8_t value[8], out[16];
  int n = tlv_encode_integer(v, value);
  int w = tlv_encode_element(out, sizeof out, type, id, value, n);
  return std::string(reinterpret_cast<char *>(out), w > 0 ? w : 0);
}
std::string tlv_text(int type, int id, const std::string &text) {
  uint8_t out[64];
  int w = tlv_encode_element(out, sizeof out, type, id, reinterpret_cast<const uint8_t *>(text.data()),
                             (int)text.size());
  return std::string(reinterpret_cast<char *>(out), w > 0 ? w : 0);
}
std::string tlv_wrap(int type, int id, const std::string &inner) {
  uint8_t out[128];
  int w = tlv_encode_element(out, sizeof out, type, id, reinterpret_cast<const uint8_t *>(inner.data()),
                             (int)inner.size());
  return std::string(reinterpret_cast<char *>(out), w > 0 ? w : 0);
}

void on_agent(void (*body)()) {
  lat::boot([body] {
    lat::on_task("KRV", [body] {
      setTaskIdentifier(0, 0);
      body();
    });
  });
}

TEST(Lwm2mCoreRequests, EachMethodAnswersItsCode) {
  on_agent([] {
    core_fixture f;
    const std::string one = tlv_int(TlvType_ResourceWithValue, 13, 5);
    const std::string ri1 = tlv_wrap(TlvType_MultipleResource, 13, tlv_int(TlvType_ResourceInstance, 1, 5));
    struct {
      CoapRequestKind kind;
      const char *path;
      int format;
      std::string payload;
      int code;
    } rows[] = {
        {COAP_REQUEST_READ, "/", 11542, "", 400},              // the whole client is the bootstrap server's
        {COAP_REQUEST_READ, "/3/0/13", 0, "", 205},
        {COAP_REQUEST_READ, "/3/0/99", 0, "", 404},            // no such endpoint
        {COAP_REQUEST_READ, "/3/0", 40, "", 405},              // a discover needs a server's id
        {COAP_REQUEST_WRITE, "/3", 11542, one, 400},           // no instance named
        {COAP_REQUEST_WRITE, "/3/0/0", 0, "Other", 405},       // read-only
        {COAP_REQUEST_WRITE, "/3/0/13", 11542, one, 204},
        {COAP_REQUEST_WRITE, "/3/0/13", 0, "12x", 400},        // not wholly a number
        {COAP_REQUEST_POST, "/3/0", 11542, ri1, 405},          // instance 1 of a single resource
        {COAP_REQUEST_POST, "/3/0/4", 0, "", 204},             // execute without arguments
        {COAP_REQUEST_DELETE, "/3/0", 0, "", 405},             // the device object stays
        {COAP_REQUEST_DELETE, "/3/0/13", 0, "", 405},          // a resource is no server's to delete
        {COAP_REQUEST_DELETE, "/9/3", 0, "", 404},
        {COAP_REQUEST_OBSERVE, "/3/0/13", 40, "", 405},
        {COAP_REQUEST_OBSERVE, "/3/5", 11542, "", 404},        // no such instance
        {COAP_REQUEST_CANCEL_OBSERVE, "/3/0/13", 0, "", 205},
    };
    for (auto &row : rows)
      EXPECT_EQ(f.request(row.kind, row.path, row.format, row.payload).code, row.code)
          << row.kind << " " << row.path;
    g_exec_result = 500;
    EXPECT_EQ(f.request(COAP_REQUEST_POST, "/3/0/4").code, 405) << "the handler failed";
  });
}

TEST(Lwm2mCoreRequests, ReadsFallBackToAFormatThatServesTheLevel) {
  on_agent([] {
    core_fixture f;
    auto a = f.request(COAP_REQUEST_READ, "/3/0/13", 1542);
    EXPECT_EQ(a.code, 205);
    EXPECT_EQ(a.format, 1542) << "the earlier TLV number is answered in kind";
    a = f.request(COAP_REQUEST_READ, "/3/0/13", 50);
    EXPECT_EQ(a.code, 205);
    EXPECT_EQ(a.format, Lwm2mCore_GetDefaultContentType(f.core)) << "an unknown format takes the default";
    ASSERT_EQ(Lwm2mCore_SetDefaultContentType(f.core, 0), 0);
    a = f.request(COAP_REQUEST_READ, "/3/0", 0);
    EXPECT_EQ(a.code, 205);
    EXPECT_EQ(a.format, 11542) << "plain text cannot hold an instance: the fallback does";
  });
}

// The first resource of an instance is written before the second one is
// refused: the backup puts the first one back.
TEST(Lwm2mCoreRequests, AFailedWriteIsUndoneFromItsBackup) {
  on_agent([] {
    core_fixture f;
    g_refuse_write = true;
    const std::string inst = tlv_int(TlvType_ResourceWithValue, 13, 42) + tlv_text(TlvType_ResourceWithValue, 14, "x");
    EXPECT_EQ(f.request(COAP_REQUEST_WRITE, "/3/0", 11542, inst).code, 400);
    EXPECT_EQ(f.get_int(3, 0, 13), 1000) << "restored";
    EXPECT_EQ(f.get_int(3, 0, 15), 7) << "an optional resource the payload left out is back too";
    EXPECT_EQ(g_live, "live");
    // A partial update that fails leaves the instance as it was.
    EXPECT_EQ(f.request(COAP_REQUEST_POST, "/3/0", 11542, inst).code, 400);
    EXPECT_EQ(f.get_int(3, 0, 13), 1000);
    // Accepted: the optional resource the replace left out is gone.
    g_refuse_write = false;
    EXPECT_EQ(f.request(COAP_REQUEST_WRITE, "/3/0", 11542, inst).code, 204);
    EXPECT_EQ(f.get_int(3, 0, 13), 42);
    EXPECT_EQ(g_live, "x");
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 3, 0, 15));
    EXPECT_TRUE(Lwm2mCore_Exists(f.core, 3, 0, 0)) << "a mandatory one stays";
  });
}

TEST(Lwm2mCoreRequests, ACreateTakesThePayloadsIdOrTheLowestFreeOne) {
  on_agent([] {
    core_fixture f;
    auto a = f.request(COAP_REQUEST_POST, "/9", 11542,
                       tlv_wrap(TlvType_ObjectInstance, 7, tlv_int(TlvType_ResourceWithValue, 0, 3)));
    EXPECT_EQ(a.code, 201);
    EXPECT_EQ(a.body, "/9/7");
    EXPECT_EQ(f.get_int(9, 7, 0), 3);
    a = f.request(COAP_REQUEST_POST, "/9", 11542, tlv_int(TlvType_ResourceWithValue, 0, 4));
    EXPECT_EQ(a.code, 201);
    EXPECT_EQ(a.body, "/9/0");
    EXPECT_EQ(f.request(COAP_REQUEST_POST, "/9", 11542,
                        tlv_wrap(TlvType_ObjectInstance, 7, tlv_int(TlvType_ResourceWithValue, 0, 3)))
                  .code,
              400)
        << "instance 7 exists";
    // A create whose value cannot be written leaves no instance behind.
    a = f.request(COAP_REQUEST_POST, "/9", 11542,
                  tlv_wrap(TlvType_ObjectInstance, 2,
                           tlv_wrap(TlvType_MultipleResource, 1, tlv_int(TlvType_ResourceInstance, 5, 1) +
                                                                    tlv_int(TlvType_ResourceInstance, 6, 1) +
                                                                    tlv_int(TlvType_ResourceInstance, 7, 1) +
                                                                    tlv_int(TlvType_ResourceInstance, 8, 1) +
                                                                    tlv_int(TlvType_ResourceInstance, 9, 1))));
    EXPECT_NE(a.code / 100, 2);
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 9, 2, -1));
    EXPECT_EQ(f.request(COAP_REQUEST_DELETE, "/9/7").code, 202);
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 9, 7, -1));
  });
}

TEST(Lwm2mCoreRequests, TheNextFreeInstanceIdStaysBelow0xFFFF) {
  on_agent([] {
    core_fixture f;
    ASSERT_EQ(object_tree_add_instance(f.core->Data.Objects, 9, 0), 0);
    ASSERT_EQ(object_tree_add_instance(f.core->Data.Objects, 9, 1), 0);
    struct {
      int32_t start;
      int32_t id;
    } rows[] = {{-1, 2}, {0, 2}, {5, 5}, {0xFFFD, 0xFFFD}, {0xFFFE, 0xFFFE}, {0xFFFF, -1}, {0x10000, -1}, {-2, -1}};
    for (auto &r : rows) EXPECT_EQ(Lwm2mCore_GetNextFreeObjectInstanceID(f.core, 9, r.start), r.id) << r.start;
    ASSERT_EQ(object_tree_add_instance(f.core->Data.Objects, 9, 0xFFFE), 0);
    EXPECT_EQ(Lwm2mCore_GetNextFreeObjectInstanceID(f.core, 9, 0xFFFE), -1) << "0xFFFF is no instance id";
    EXPECT_EQ(Lwm2mCore_GetNextFreeObjectInstanceID(nullptr, 9, 0), -1);
  });
}

TEST(Lwm2mCoreRequests, WriteAttributesShowInTheDiscover) {
  on_agent([] {
    core_fixture f;
    f.server(Lwm2mRegState_Registered);
    struct {
      const char *path;
      const char *query;
      int code;
    } rows[] = {
        {"/3/0/13", "?pmin=10&pmax=5", 204},     // kept; the observation takes the maximum as absent
        {"/3/0/13", "?pmin=10&pmax=0", 204},     // a maximum of 0 is not compared
        {"/3/0/13", "?gt=10&lt=2&st=4", 400},    // 2 + 8 is not below 10
        {"/3/0/13", "?gt=10.5&lt=2&st=4", 204},
        {"/3/0/13", "?pmin=abc", 400},
        {"/3/0/13", "?nope=1", 400},
        {"/3/0/4", "?pmin=1", 405},              // executable
        {"/3/0/13", "?pmin", 204},               // a reset without value
        {"/3/0/13", "?st=1.5", 204},
        {"/3/0", "?pmin=30", 204},
    };
    for (auto &r : rows)
      EXPECT_EQ(f.request(COAP_REQUEST_WRITE, r.path, 0, "", r.query).code, r.code) << r.path << r.query;
    auto a = f.request(COAP_REQUEST_READ, "/3/0", 40);
    ASSERT_EQ(a.code, 205);
    EXPECT_EQ(a.format, 40);
    EXPECT_EQ(a.body, "</3/0>;pmin=30,</3/0/0>,</3/0/4>,</3/0/13>;pmax=0;gt=10.5;lt=2;st=1.5,</3/0/14>,</3/0/15>");
    a = f.request(COAP_REQUEST_READ, "/3/0/13", 40);
    ASSERT_EQ(a.code, 205);
    EXPECT_EQ(a.body, "</3/0/13>;pmin=30;pmax=0;gt=10.5;lt=2;st=1.5") << "the instance's pmin inherited";
    ASSERT_EQ(f.request(COAP_REQUEST_WRITE, "/3/0/13", 0, "", "?st=2").code, 204);
    a = f.request(COAP_REQUEST_READ, "/3/0/13", 40);
    EXPECT_NE(a.body.find(";st=2"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(";st=2."), std::string::npos) << a.body;
    a = f.request(COAP_REQUEST_READ, "/3", 40);
    EXPECT_EQ(a.body, "</3>,</3/0>");
  });
}

TEST(Lwm2mCoreRequests, ADisabledOrUnregisteredServerGetsNoAnswer) {
  on_agent([] {
    core_fixture f;
    for (int state : {Lwm2mRegState_NotRegistered, Lwm2mRegState_Suspend, Lwm2mRegState_Suspending,
                      Lwm2mRegState_Suspended}) {
      f.server(state);
      EXPECT_EQ(f.request(COAP_REQUEST_READ, "/3/0/13").code, COAP_NO_RESPONSE) << state;
    }
    f.server(Lwm2mRegState_Registered);
    EXPECT_EQ(f.request(COAP_REQUEST_READ, "/3/0/13").code, 205);
    // Discover needs the bootstrap to be over.
    Lwm2mCore_SetBootstrapState(f.core, 4);
    EXPECT_EQ(f.request(COAP_REQUEST_READ, "/3/0", 40).code, 405);
  });
}

PeerAddress v6_peer(uint8_t last, uint16_t port_be, uint8_t secure) {
  PeerAddress p{};
  p.sa.family = 10;
  p.sa.port = port_be;
  const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  memcpy(p.sa.u.v6.address, a, 16);
  p.secure = secure;
  return p;
}

// Two IPv6 servers on one port are two peers; their URIs carry the IPv6
// text that the notification and the handshake resumption resolve.
TEST(Lwm2mCoreRequests, IPv6PeersAreToldApartAndNamedByTheirAddress) {
  on_agent([] {
    core_fixture f;
    const PeerAddress one = v6_peer(1, 0x3416, 1), two = v6_peer(2, 0x3416, 1);
    char uri[96];
    Lwm2mCore_PeerToUri(&one, uri, sizeof uri);
    EXPECT_STREQ(uri, "coaps://[2001:DB8::1]:5684");
    Lwm2mCore_PeerToUri(&f.peer, uri, sizeof uri);
    EXPECT_STREQ(uri, "coap://127.0.0.1:5683");
    EXPECT_FALSE(Lwm2mCore_SamePeer(&one, &two));
    EXPECT_TRUE(Lwm2mCore_SamePeer(&one, &one));
    PeerAddress v4 = f.peer;  // an IPv4 peer whose bytes sit where an IPv6 flow word would
    v4.sa.port = one.sa.port;
    EXPECT_FALSE(Lwm2mCore_SamePeer(&one, &v4));
    // The registered server is the first; the second, not registered, is not answered.
    f.peer = one;
    f.server(Lwm2mRegState_Registered);
    Lwm2mCoreServer &s2 = f.core->Servers[1];
    s2.Used = 1;
    s2.ShortServerID = 2;
    s2.Peer = two;
    s2.State = Lwm2mRegState_NotRegistered;
    EXPECT_EQ(f.request(COAP_REQUEST_READ, "/3/0/13").code, 205);
    f.peer = two;
    EXPECT_EQ(f.request(COAP_REQUEST_READ, "/3/0/13").code, COAP_NO_RESPONSE);
  });
}

// An unanswered notification marks its observation for one forced
// re-notification; the next outcome, whatever it is, ends it. A path
// without ids names no observation.
TEST(Lwm2mCoreRequests, AnUnansweredNotificationIsForcedOnce) {
  on_agent([] {
    core_fixture f;
    f.server(Lwm2mRegState_Registered);
    ASSERT_EQ(f.request(COAP_REQUEST_OBSERVE, "/3/0/13", 0).code, 205);
    auto forced = [&] {
      uint8_t state = 9;
      EXPECT_EQ(Lwm2m_GetForceObserverState(&f.core->Observers, 1, 3, 0, 13, &state), 0);
      return state;
    };
    // A write replaces the value, not the resource: the observation stays.
    ASSERT_EQ(f.request(COAP_REQUEST_WRITE, "/3/0/13", 11542, tlv_int(TlvType_ResourceWithValue, 13, 9)).code, 204);
    uint8_t exists = 0;
    ASSERT_EQ(Lwm2m_CheckIfObserveExist(&f.core->Observers, 1, 3, 0, 13, &exists), 0);
    EXPECT_EQ(exists, 1);
    const char *uri = "coap://127.0.0.1:5683/3/0/13";
    HandleNotificationAck(f.core, &f.peer, uri, 1);
    EXPECT_EQ(forced(), 0) << "an acknowledgement changes nothing";
    HandleNotificationAck(f.core, &f.peer, "coap://127.0.0.1:5683", 0);
    EXPECT_EQ(forced(), 0) << "no ids: no observation to force";
    HandleNotificationAck(f.core, &f.peer, uri, 0);
    EXPECT_EQ(forced(), 1);
    HandleNotificationAck(f.core, &f.peer, uri, 0);
    EXPECT_EQ(forced(), 0) << "the forced one went unanswered too: given up";
    HandleNotificationAck(f.core, &f.peer, uri, 0);
    EXPECT_EQ(forced(), 1) << "a later notification is watched afresh";
    HandleNotificationAck(f.core, &f.peer, uri, 1);
    EXPECT_EQ(forced(), 0);
    HandleNotificationAck(nullptr, &f.peer, uri, 0);  // refused, nothing to touch
  });
}

// The notification's URI of an IPv6 server holds the colons of its address:
// its ids are found after the bracketed host all the same, and the
// unanswered notification is forced as for an IPv4 server.
TEST(Lwm2mCoreRequests, AnIPv6ServersUnansweredNotificationIsForcedToo) {
  on_agent([] {
    core_fixture f;
    f.peer = v6_peer(1, 0x3416, 1);
    f.server(Lwm2mRegState_Registered);
    ASSERT_EQ(f.request(COAP_REQUEST_OBSERVE, "/3/0/13", 0).code, 205);
    char uri[96];
    Lwm2mCore_PeerToUri(&f.peer, uri, sizeof uri);
    const std::string path = std::string(uri) + "/3/0/13";
    HandleNotificationAck(f.core, &f.peer, path.c_str(), 0);
    uint8_t state = 9;
    ASSERT_EQ(Lwm2m_GetForceObserverState(&f.core->Observers, 1, 3, 0, 13, &state), 0);
    EXPECT_EQ(state, 1) << path;
    EXPECT_FALSE(lat::traced("HandleNotificationAck failed parsing URI details"));
  });
}

TEST(Lwm2mCoreRequests, TheDeletionRulesByRequester) {
  on_agent([] {
    core_fixture f;
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 9, 1), 1);
    struct {
      int type;
      int32_t o, i, r;
      int code;
    } rows[] = {
        {1, -1, -1, -1, 401},  // everything is the bootstrap server's to delete
        {1, 9, -1, -1, 405},   // a server names an instance
        {1, 9, 1, 0, 405},     // and never a resource
        {1, 3, 0, -1, 405},    // the device instance stays
        {1, 9, 5, -1, 404},
        {1, 9, 1, -1, 202},
    };
    for (auto &r : rows)
      EXPECT_EQ(Lwm2mCore_Delete(f.core, r.type, r.o, r.i, r.r, -1, false), r.code) << r.type << " " << r.o << "/" << r.i;
    // During a bootstrap a path that is not there is deleted all the same.
    Lwm2mCore_SetBootstrapState(f.core, 4);
    EXPECT_EQ(f.request(COAP_REQUEST_DELETE, "/9/3").code, 202);
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 9, 2), 2);
    EXPECT_EQ(Lwm2mCore_Delete(f.core, 2, -1, -1, -1, -1, false), 202);
    EXPECT_TRUE(Lwm2mCore_Exists(f.core, 3, 0, -1)) << "the device is not the bootstrap server's";
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 9, 2, -1));
    char links[64];
    ASSERT_GT(Lwm2mCore_BuildObjectLinks(f.core, nullptr, links, sizeof links, true), 0);
    EXPECT_STREQ(links, "</3/0>,</9>") << "an object without instances is still served";
  });
}

// A whole object goes instance by instance: each one, not only the first,
// with its stored values; the same for everything at once.
TEST(Lwm2mCoreRequests, DeletingAWholeObjectRemovesEveryInstance) {
  on_agent([] {
    core_fixture f;
    Lwm2mCore_SetBootstrapState(f.core, 4);
    for (int32_t whole : {9, -1}) {
      for (int32_t i : {1, 2, 5}) {
        ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 9, i), i);
        ASSERT_EQ(Lwm2mCore_CreateOptionalResource(f.core, 9, i, 0), 0);
        f.set_int(9, i, 0, 10 + i);
      }
      EXPECT_EQ(Lwm2mCore_Delete(f.core, 2, whole, -1, -1, -1, false), 202) << whole;
      for (int32_t i : {1, 2, 5}) {
        EXPECT_FALSE(Lwm2mCore_Exists(f.core, 9, i, -1)) << whole << ": /9/" << i;
        EXPECT_FALSE(store_exists(f.core->Data.Store, 9, i, -1)) << whole << ": the values of /9/" << i;
      }
      EXPECT_TRUE(Lwm2mCore_Exists(f.core, 3, 0, -1)) << "the device stays";
    }
  });
}

// A create of several instances counts them together against the object's
// maximum: two more than fit are refused whole, and nothing is created.
TEST(Lwm2mCoreRequests, ACreateOfSeveralInstancesKeepsTheMaximum) {
  on_agent([] {
    core_fixture f;
    ASSERT_EQ(StaticClient_DefineObject(f.sc, 11, "Eleven", 0, 2), 0);
    ASSERT_EQ(StaticClient_DefineResource(f.sc, 11, 0, "A", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW,
                                          nullptr),
              0);
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 11, 0), 0);
    auto inst = [](int id) { return tlv_wrap(TlvType_ObjectInstance, id, tlv_int(TlvType_ResourceWithValue, 0, id)); };
    EXPECT_EQ(f.request(COAP_REQUEST_POST, "/11", 11542, inst(1) + inst(2)).code, 405);
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 11, 1, -1));
    EXPECT_FALSE(Lwm2mCore_Exists(f.core, 11, 2, -1));
    EXPECT_EQ(f.request(COAP_REQUEST_POST, "/11", 11542, inst(1)).code, 201) << "one more fits";
  });
}

// A resource of several instances that must hold some is made with them,
// 0 up to its minimum, each with a value a read finds.
TEST(Lwm2mCoreRequests, ACreatedResourceHoldsItsMinimumOfInstances) {
  on_agent([] {
    core_fixture f;
    ASSERT_EQ(StaticClient_DefineObject(f.sc, 10, "Ten", 0, 2), 0);
    ASSERT_EQ(StaticClient_DefineResource(f.sc, 10, 0, "Two", ResourceTypeEnum_TypeInteger, 2, 4, Operations_RW,
                                          nullptr),
              0);
    ASSERT_EQ(StaticClient_DefineResource(f.sc, 10, 1, "One", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW,
                                          nullptr),
              0);
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 10, 0), 0);
    EXPECT_EQ(Lwm2mCore_CountResourceInstances(f.core, 10, 0, 0), 2);
    EXPECT_EQ(f.get_int(10, 0, 1), 0) << "a single one reads its instance 0";
    EXPECT_EQ(f.get_int(10, 0, 0, 0), 0);
    EXPECT_EQ(f.get_int(10, 0, 0, 1), 0);
    EXPECT_EQ(f.get_int(10, 0, 0, 2), -999) << "nothing beyond the minimum";
    auto a = f.request(COAP_REQUEST_READ, "/10/0/0", 11542);
    ASSERT_EQ(a.code, 205);
    EXPECT_EQ(a.body, tlv_wrap(TlvType_MultipleResource, 0,
                               tlv_int(TlvType_ResourceInstance, 0, 0) + tlv_int(TlvType_ResourceInstance, 1, 0)));
  });
}

TEST(Lwm2mCoreRequests, TheRegistrationLinksListEveryInstance) {
  on_agent([] {
    core_fixture f;
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(f.core, 9, 4), 4);
    char links[64];
    EXPECT_EQ(Lwm2mCore_BuildObjectLinks(f.core, nullptr, links, sizeof links, true), 13);
    EXPECT_STREQ(links, "</3/0>,</9/4>");
    EXPECT_EQ(Lwm2mCore_BuildObjectLinks(f.core, "/alt/", links, sizeof links, true), 21);
    EXPECT_STREQ(links, "</alt/3/0>,</alt/9/4>");
    char small[10];
    EXPECT_EQ(Lwm2mCore_BuildObjectLinks(f.core, nullptr, small, sizeof small, true), -1) << "never cut";
    EXPECT_EQ(Lwm2mCore_BuildObjectLinks(f.core, nullptr, links, sizeof links, false), 0);
    EXPECT_STREQ(links, "");
  });
}

}  // namespace
