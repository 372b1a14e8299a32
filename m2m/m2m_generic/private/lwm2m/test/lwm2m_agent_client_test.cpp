// The agent's client: the object interface's reads, writes and executes
// reach the static client's objects; the agent core's operations on the
// calling task's client; the server object's records decide the servers;
// the security object resolves its URIs; a changed custom value reaches the
// observers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_mgmt_data.h"
#include "lwm2m_serdes.h"
#include "lwm2m_server_object.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_state_machine.h"
#include "nimb_os.h"
#include "ostra_lwm2m_main.h"
#include "lwm2m_util_skerry.h"

namespace {

// Written by reboot and reset by each agent_client, so a count belongs to one test. They are
// globals because reboot is a plain function with no test state of its own.
int g_execs;
std::string g_exec_args;
// Accepts operation 4, the execute, and answers 405 to any other without counting it. The
// arguments are copied into a string, so a test can look at them after the call. A null argument
// pointer is replaced by an empty text, and *size must be 0 in that case.
int reboot(void *, int32_t op, int32_t, int32_t, int32_t, int32_t, void **data, uint32_t *size, bool *) {
  if (op != 4) return 405;
  ++g_execs;
  g_exec_args.assign(static_cast<const char *>(*data ? *data : ""), *size);
  return 204;
}

// A client of the calling task with a device object: 0 (R string), 4 (E),
// 13 (RW integer), 14 (RW string).
struct agent_client {
  // A member and not a local of the constructor, so the pointer given to lwm2m_agent_client_new
  // stays valid as long as the fixture does.
  lwm2m_client_config cfg{};
  Lwm2mAgentClient *a = nullptr;
  Lwm2mCore *core = nullptr;
  // Must run inside lat::on_task, since it fills in the calling task's record. The order counts:
  // defaults before the client is made, the object before its resources, the definitions before
  // the instance, and the instance before its values. Several tests rely on the values set here:
  // HX in /3/0/0 and the 8-byte integer 1000 in /3/0/13.
  agent_client() {
    g_execs = 0;  // each test counts its own executes
    g_exec_args.clear();
    lwm2m_config_defaults(&cfg);
    a = lwm2m_agent_client_new("hx-agent", "lwm2m/KRV/", nullptr, 0, 3, &cfg);
    EXPECT_NE(a, nullptr);
    core = lwm2m_agent_client_core(a);
    Lwm2mStaticClient *sc = a->Static;
    EXPECT_EQ(StaticClient_DefineObject(sc, 3, "Device", 1, 1), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 0, "Manufacturer", ResourceTypeEnum_TypeString, 1, 1, Operations_R,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 4, "Reboot", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, reboot), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 13, "Current Time", ResourceTypeEnum_TypeInteger, 1, 1,
                                          Operations_RW, nullptr),
              0);
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(core, 3, 0), 0);
    EXPECT_EQ(Lwm2mCore_SetResourceInstanceValue(core, 3, 0, 0, 0, "HX", 2), 0);
    int64_t t = 1000;
    EXPECT_EQ(Lwm2mCore_SetResourceInstanceValue(core, 3, 0, 13, 0, &t, 8), 0);
    lwm2m_agent_client_install();
    obj_if_install_custom_values();
    setTaskIdentifier(0, 0);
    setTaskCustomizationIDForTask(0, "KRV");
    setTaskDirPath(0, 1);
    // The core operations are given a URI and no client, so they reach this client through the
    // task's record.
    getClientRecord()->client_instance = a;
  }
  // The record is cleared before the client is freed, so that the task does not keep a pointer to
  // freed memory.
  ~agent_client() {
    getClientRecord()->client_instance = nullptr;
    lwm2m_agent_client_free(a);
    obj_if_reset_state();  // the white lists live past the board
  }
};

// The leading 3 marks a path down to a resource; a read with 2 in its place is refused with -2 in
// the first test below.
lwm2m_core_uri uri(uint16_t o, uint16_t i, uint16_t r) { return {3, o, i, r, 0}; }

PeerAddress loopback_peer(uint16_t port) {
  PeerAddress p{};
  p.sa.family = 2;
  p.sa.port = htons(port);
  p.sa.u.v4.address = htonl(0x7F000001);
  return p;
}

// A server's request through the core's request path: its response code
// (-99 when none is set), the body into body when given.
int request(Lwm2mCore *core, const PeerAddress &peer, CoapRequestKind kind, const char *path, int format,
            const uint8_t *payload, int payload_len, std::string *body = nullptr, const char *query = "") {
  // Calls the core's callback directly, with no socket or message encoding between. out.length
  // goes in as the capacity of buf and is read back as the length of the body, so a body must fit
  // 256 bytes. The code starts at -99, which is no CoAP code, so a request left without an answer
  // can be told from one refused with a code. The payload is passed by pointer and has to stay
  // alive during the call.
  CoapRequest rq;
  memset(&rq, 0, sizeof rq);
  rq.kind = kind;
  rq.core = core;
  rq.peer = peer;
  snprintf(rq.path, sizeof rq.path, "%s", path);
  snprintf(rq.query, sizeof rq.query, "%s", query);
  rq.content_format = (int16_t)format;
  rq.payload = payload;
  rq.payload_len = payload_len;
  uint8_t buf[256];
  CoapResponse out{};
  out.buffer = buf;
  out.length = sizeof buf;
  out.code = -99;
  Lwm2mCore_CoapRequestCallback(&rq, &out);
  if (body) body->assign(reinterpret_cast<const char *>(buf), out.length > 0 ? out.length : 0);
  return out.code;
}

// Security instance 0: the bootstrap server at server_uri.
void add_bootstrap_security(Lwm2mCoreObjects &o, const char *server_uri) {
  // Resource 0 is the server's URI and resource 1 the flag that makes it a bootstrap server. A
  // failing ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop their own test as well.
  bool ch;
  ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, 0), 0);
  Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(server_uri),
                             static_cast<uint16_t>(strlen(server_uri)), &ch);
  const uint8_t yes = 1;
  Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 1, 0, &yes, 1, &ch);
}

TEST(Lwm2mAgentClient, TheAgentsRequestsReachTheStaticClientsObjects) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      const lwm2m_core_ops *ops = ostra_lwm2m_core_ops();
      char buf[16] = {};
      // Goes in as the capacity and comes out as the value's length, so it is set again before
      // each read. The value is compared with this length because it is not taken to end in a zero
      // byte.
      uint32_t len = sizeof buf;
      lwm2m_core_uri u = uri(3, 0, 0);
      ASSERT_EQ(ops->read(&u, buf, &len), 0);
      EXPECT_EQ(std::string(buf, len), "HX");
      // Too small a buffer: nothing copied, the length says what is needed.
      char small[1] = {'x'};
      len = sizeof small;
      // The call still returns 0, so a caller cannot tell from the result that nothing was copied;
      // it has to compare the length with its buffer. Here 1 goes in and 2, the length of HX,
      // comes out.
      ASSERT_EQ(ops->read(&u, small, &len), 0);
      EXPECT_EQ(len, 2u);
      EXPECT_EQ(small[0], 'x');
      // Two kinds of failure are kept apart: -1 for a resource path that cannot be read, whatever
      // the reason, and -2 for a URI that does not name a resource.
      struct {
        lwm2m_core_uri at;
        int32_t read;
      } reads[] = {
          {uri(3, 0, 4), -1},   // executable, not readable
          {uri(3, 1, 0), -1},   // no instance 1
          {uri(9, 0, 0), -1},   // no object 9
          {uri(1, 0, 1), -1},   // protected object
          {{2, 3, 0, 0, 0}, -2},  // not a resource path
      };
      for (auto &r : reads) {
        len = sizeof buf;
        EXPECT_EQ(ops->read(&r.at, buf, &len), r.read) << r.at.object << "/" << r.at.instance << "/" << r.at.resource;
      }
      // A negative number shows that the sign survives. The value travels as the 8 raw bytes of an
      // int64_t and is compared in the same form below.
      int64_t v = -7;
      u = uri(3, 0, 13);
      EXPECT_EQ(ops->write(&u, &v, 8, 0), 0);
      const void *stored = nullptr;
      uint16_t n = 0;
      ASSERT_EQ(Lwm2mCore_GetResourceInstanceValue(c.core, 3, 0, 13, 0, &stored, &n), 8);
      EXPECT_EQ(memcmp(stored, &v, 8), 0);
      u = uri(3, 0, 0);
      EXPECT_EQ(ops->write(&u, "Other", 5, 0), -1) << "not writable";
      // Reaches reboot with operation 4, which the count confirms. The same call on the integer
      // resource is refused, since that one is defined for reading and writing.
      u = uri(3, 0, 4);
      EXPECT_EQ(ops->execute(&u), 0);
      EXPECT_EQ(g_execs, 1);
      u = uri(3, 0, 13);
      EXPECT_EQ(ops->execute(&u), -1) << "not executable";
      uint8_t type = 0;
      ASSERT_EQ(ops->get_type(&u, &type), 0);
      EXPECT_EQ(type, ResourceTypeEnum_TypeInteger);
    });
  });
}

// A server instance and its security instance make a server of the core;
// a bootstrap server does not; a removed one is deregistered.
TEST(Lwm2mAgentClient, TheServerObjectsRecordsDecideTheServers) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mCoreObjects &o = c.a->Objects;
      bool ch;
      // Resource 0 is the URI, 1 the bootstrap flag in one byte, and 10 the short server id.
      // Integers are handed over as the 4 bytes of an int32_t in memory. The create call returns
      // the id of the instance made, so the check compares it with inst.
      auto security = [&](int32_t inst, int32_t ssid, const char *u, uint8_t bootstrap) {
        ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, inst), inst);
        Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 0, 0, reinterpret_cast<const uint8_t *>(u),
                                   static_cast<uint16_t>(strlen(u)), &ch);
        Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 1, 0, &bootstrap, 1, &ch);
        Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 10, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
      };
      // Resource 0 is the short server id, 1 the lifetime in seconds and 7 the binding. The short
      // server id is what ties a server instance to its security instance.
      auto server = [&](int32_t inst, int32_t ssid, int32_t lifetime, const char *binding) {
        ASSERT_EQ(Lwm2mServer_ObjectCreateHandler(&o.Server, 1, inst), inst);
        Lwm2mServer_WriteHandler(&o.Server, 1, inst, 0, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
        Lwm2mServer_WriteHandler(&o.Server, 1, inst, 1, 0, reinterpret_cast<uint8_t *>(&lifetime), 4, &ch);
        Lwm2mServer_WriteHandler(&o.Server, 1, inst, 7, 0, reinterpret_cast<const uint8_t *>(binding),
                                 static_cast<uint16_t>(strlen(binding)), &ch);
      };
      security(0, 101, "coap://127.0.0.1:5683", 0);
      security(1, 102, "coap://127.0.0.1:5685", 0);
      security(2, 103, "coap://127.0.0.1:5687", 1);
      server(0, 101, 60, "U");
      server(1, 102, 90, "UQ");
      server(2, 103, 30, "U");   // its security instance is a bootstrap server
      server(3, 104, 30, "U");   // no security instance at all
      // Of the four server instances, 101 and 102 have an ordinary security instance, 103 has a
      // bootstrap one and 104 has none, which leaves 2.
      EXPECT_EQ(lwm2m_agent_client_sync_servers(c.a), 2);
      const Lwm2mCoreServer *s101 = nullptr, *s102 = nullptr;
      int used = 0;
      // The table has fixed slots, and those with Used at 0 hold no server. The two pointers lead
      // into the table itself, so the checks further down see later changes without another
      // search.
      for (const Lwm2mCoreServer &s : c.core->Servers) {
        if (!s.Used) continue;
        used++;
        if (s.ShortServerID == 101) s101 = &s;
        if (s.ShortServerID == 102) s102 = &s;
      }
      EXPECT_EQ(used, 2);
      ASSERT_NE(s101, nullptr);
      ASSERT_NE(s102, nullptr);
      EXPECT_EQ(s101->Lifetime, 60u);
      EXPECT_STREQ(s102->Binding, "UQ");
      EXPECT_EQ(s102->Lifetime, 90u);
      EXPECT_EQ(lwm2m_agent_client_sync_servers(c.a), 2) << "a second pass adds nothing";
      // A lifetime written by the server goes out with an update.
      const_cast<Lwm2mCoreServer *>(s101)->State = Lwm2mRegState_Registered;
      int32_t lifetime = 120;
      Lwm2mServer_WriteHandler(&o.Server, 1, 0, 1, 0, reinterpret_cast<uint8_t *>(&lifetime), 4, &ch);
      // This pass brings the new lifetime into the core's entry, 60 becoming 120, and requests an
      // update. The state was set to Registered directly, as no registration is sent in this test.
      lwm2m_agent_client_sync_servers(c.a);
      EXPECT_EQ(s101->Lifetime, 120u);
      EXPECT_EQ(s101->UpdateRequested, 1);
      // The registered server whose instance goes is deregistered; the other
      // (never registered) simply leaves.
      ASSERT_EQ(Lwm2mServer_ObjectDeleteHandler(&o.Server, 1, 0), 0);
      ASSERT_EQ(Lwm2mServer_ObjectDeleteHandler(&o.Server, 1, 1), 0);
      // The result is already 0 although server 101 still has its deregistration ahead, so it
      // counts the servers that the records ask for and not the ones being wound up.
      EXPECT_EQ(lwm2m_agent_client_sync_servers(c.a), 0);
      EXPECT_EQ(s101->State, Lwm2mRegState_Deregister);
      EXPECT_EQ(s102->Used, 0);
    });
  });
}

TEST(Lwm2mAgentClient, SecurityUrisAreResolvedWhenAPeerIsMatched) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mCoreObjects &o = c.a->Objects;
      bool ch;
      const char *u = "coap://127.0.0.1:5683";
      ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, 0), 0);
      Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(u),
                                 static_cast<uint16_t>(strlen(u)), &ch);
      // Address and port are in network order. The braces zero the rest, so setting the first and
      // last byte is enough for 127.0.0.1.
      NetworkAddress peer{};
      peer.family = LWM2M_ADDR_IPV4;
      peer.port = htons(5683);
      peer.ipv4[0] = 127;
      peer.ipv4[3] = 1;
      // The instance was given only the text of a URI, so the match also shows that it was
      // resolved by the time the peer was compared.
      EXPECT_NE(GetSecurityInfo(&o.Security, &peer, SecurityPriority_Any), nullptr);
      peer.port = htons(5684);
      EXPECT_EQ(GetSecurityInfo(&o.Security, &peer, SecurityPriority_Any), nullptr) << "another port";
      // A URI that does not resolve matches nothing, and is not looked up again.
      const char *bad = "coap://";
      // Overwriting the URI has to discard the address resolved earlier: port 5683 matched before
      // this write and must not match after it.
      Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(bad),
                                 static_cast<uint16_t>(strlen(bad)), &ch);
      peer.port = htons(5683);
      EXPECT_EQ(GetSecurityInfo(&o.Security, &peer, SecurityPriority_Any), nullptr);
      SecurityInstance *i = security_find_instance(&o.Security, 0);
      ASSERT_NE(i, nullptr);
      // The value 2 records a lookup that failed, as distinct from one not yet made, and this is
      // what keeps the bad URI from being resolved again for each peer.
      EXPECT_EQ(i->AddressResolved, 2);
    });
  });
}

// The bootstrap server is known by its security instance; it writes what a
// server may not, and only while the bootstrap runs.
TEST(Lwm2mAgentClient, TheBootstrapServerWritesOnlyDuringTheBootstrap) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      ASSERT_NO_FATAL_FAILURE(add_bootstrap_security(c.a->Objects, "coap://127.0.0.1:5690"));
      // Uses the port of the security instance's URI; address and port are what identify the
      // bootstrap server here.
      const PeerAddress peer = loopback_peer(5690);
      ASSERT_EQ(Lwm2mSecurity_IsBootstrapServer(c.core, &peer), 1);
      auto call = [&](CoapRequestKind kind, const char *path, int format, const std::string &payload) {
        return request(c.core, peer, kind, path, format, reinterpret_cast<const uint8_t *>(payload.data()),
                       (int)payload.size());
      };
      // In these tests state 4 is a bootstrap in progress and state 5 one that is over. The same
      // peer sends both groups of requests, so the state alone makes the difference.
      Lwm2mCore_SetBootstrapState(c.core, 4);
      EXPECT_EQ(call(COAP_REQUEST_WRITE, "/3/0/0", 0, "Maker"), 204) << "read-only for servers only";
      EXPECT_EQ(call(COAP_REQUEST_WRITE, "/3/0/13", 0, "77"), 204);
      EXPECT_EQ(call(COAP_REQUEST_DELETE, "/3/0", 0, ""), 400) << "the device is not the bootstrap server's";
      EXPECT_EQ(call(COAP_REQUEST_READ, "/3/0", 40, ""), 405) << "the own agent has no bootstrap discover";
      const void *v = nullptr;
      uint16_t n = 0;
      // The five bytes of Maker have replaced the fixture's HX, so the 204 stands for a real
      // change and not just an accepted request.
      ASSERT_EQ(Lwm2mCore_GetResourceInstanceValue(c.core, 3, 0, 0, 0, &v, &n), 5);
      EXPECT_EQ(std::string(static_cast<const char *>(v), n), "Maker");
      Lwm2mCore_SetBootstrapState(c.core, 5);
      // Taken before the refused execute, so the comparison at the end shows that reboot did not
      // run. The -99 alone would only show that no code was set.
      const int execs = g_execs;
      EXPECT_EQ(call(COAP_REQUEST_POST, "/3/0/4", 0, ""), -99) << "refused without a code";
      EXPECT_EQ(call(COAP_REQUEST_DELETE, "/3/0", 0, ""), 400) << "the bootstrap is over";
      EXPECT_EQ(g_execs, execs) << "not executed";
    });
  });
}

// The bootstrap server's writes of /0/1 and /1/1 create the built-in
// objects' instances through the request path, a server reads its own
// back, and a delete removes them again.
TEST(Lwm2mAgentClient, TheBootstrapServerCreatesTheBuiltInObjectsInstances) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mCoreObjects &o = c.a->Objects;
      ASSERT_NO_FATAL_FAILURE(add_bootstrap_security(o, "coap://127.0.0.1:5690"));
      // The record was made through the security object's own handler, so its instance is also
      // entered in the object tree, where the discover below lists it as </0/0>.
      ASSERT_EQ(object_tree_add_instance(o.Data.Objects, 0, 0), 0);
      // Takes the peer as an argument, because the bootstrap server and the ordinary server send
      // the same kinds of request here and must get different answers.
      auto call = [&](const PeerAddress &peer, CoapRequestKind kind, const char *path, int format,
                      const std::string &payload, std::string *body = nullptr) {
        return request(c.core, peer, kind, path, format, reinterpret_cast<const uint8_t *>(payload.data()),
                       (int)payload.size(), body);
      };
      // Two peers on one host, told apart by port: 5690 is the bootstrap server's and 5700 the
      // port in the URI it is about to write.
      const PeerAddress bsPeer = loopback_peer(5690), dm = loopback_peer(5700);
      const std::string uri = "coap://127.0.0.1:5700";
      // TLV resources: the server's URI, not a bootstrap server, no security,
      // short server id 101; then its server instance: 101, lifetime 300, "U".
      std::string security = std::string("\xC8\x00", 2) + char(uri.size()) + uri + std::string("\xC1\x01\x00", 3) +
                             std::string("\xC1\x02\x03", 3) + std::string("\xC1\x0A\x65", 3);
      // In 0xC1 0x00 0x65 the bytes are the header for a resource with a one-byte value, resource
      // id 0, and the value 101. 0xC2 announces two bytes, and 0x01 0x2C is 300. The explicit
      // sizes are needed because the data has zero bytes in it, at which a string made from the
      // bare literal would end.
      std::string server = std::string("\xC1\x00\x65", 3) + std::string("\xC2\x01\x01\x2C", 4) +
                           std::string("\xC1\x07U", 3);
      Lwm2mCore_SetBootstrapState(c.core, 4);
      // Made by the write, yet a write: 2.04 Changed.
      EXPECT_EQ(call(bsPeer, COAP_REQUEST_WRITE, "/0/1", ContentType_Tlv, security), 204);
      EXPECT_EQ(call(bsPeer, COAP_REQUEST_WRITE, "/1/1", ContentType_Tlv, server), 204);
      // Writing an instance that already exists must give the same 204 and not a conflict, so a
      // bootstrap server may repeat its write.
      EXPECT_EQ(call(bsPeer, COAP_REQUEST_WRITE, "/1/1", ContentType_Tlv, server), 204) << "written again";
      SecurityInstance *si = security_find_instance(&o.Security, 1);
      ASSERT_NE(si, nullptr) << "one record, the built-in object's";
      EXPECT_EQ(std::string(si->ServerURI), uri);
      EXPECT_EQ(si->ShortServerID, 101);
      ServerInstance *sv = server_find_instance(&o.Server, 1);
      ASSERT_NE(sv, nullptr);
      EXPECT_EQ(sv->ShortServerID, 101);
      EXPECT_EQ(sv->Lifetime, 300);
      // The built-in object's record and the core's object tree have to agree; this asks the tree
      // about a resource of the instance whose record was just checked.
      EXPECT_EQ(Lwm2mCore_Exists(c.core, 1, 1, 1), 1);
      const void *v = nullptr;
      uint16_t n = 0;
      ASSERT_EQ(Lwm2mCore_GetResourceInstanceValue(c.core, 0, 1, 0, 0, &v, &n), (int)uri.size());
      EXPECT_EQ(std::string(static_cast<const char *>(v), n), uri);

      char *links = nullptr;
      int linksLength = 0;
      ASSERT_EQ(Lwm2mCore_BootstrapDiscoverAll(c.core, &links, &linksLength, nullptr), 200);
      // The text is copied by its length, after which the buffer that the call allocated is
      // released. The caller owns that buffer.
      const std::string all(links, linksLength);
      nimb_os_free(links);
      // The bootstrap server's own account /0/0 is listed without an ssid, while the new security
      // and server instances both carry 101.
      EXPECT_NE(all.find("</0/0>,</0/1>;ssid=101,</1/1>;ssid=101"), std::string::npos) << all;

      Lwm2mCore_SetBootstrapState(c.core, 5);
      // The instances written by the bootstrap now yield one ordinary server. It is marked
      // Registered directly below, so that requests from port 5700 come from a registered server.
      ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
      for (Lwm2mCoreServer &s : c.core->Servers)
        if (s.Used) s.State = Lwm2mRegState_Registered;
      std::string body;
      ASSERT_EQ(call(dm, COAP_REQUEST_READ, "/1/1/1", ContentType_PlainText, "", &body), 205);
      EXPECT_EQ(body, "300");
      EXPECT_EQ(call(dm, COAP_REQUEST_READ, "/0/1/0", ContentType_PlainText, ""), 405)
          << "no security resource is a server's";
      EXPECT_EQ(call(dm, COAP_REQUEST_DELETE, "/0/1", 0, ""), 401) << "a server deletes no security instance";

      // The bootstrap is opened again because deletes of these instances are accepted from the
      // bootstrap server only while it runs; the ordinary server has just been refused with 401.
      Lwm2mCore_SetBootstrapState(c.core, 4);
      EXPECT_EQ(call(bsPeer, COAP_REQUEST_DELETE, "/1/1", 0, ""), 202);
      EXPECT_EQ(call(bsPeer, COAP_REQUEST_DELETE, "/0/1", 0, ""), 202);
      EXPECT_EQ(server_find_instance(&o.Server, 1), nullptr);
      EXPECT_EQ(security_find_instance(&o.Security, 1), nullptr);
      // A resource of -1 asks about the instance as a whole. Record and tree entry both have to
      // go, so each is checked.
      EXPECT_EQ(Lwm2mCore_Exists(c.core, 0, 1, -1), 0);
      EXPECT_NE(security_find_instance(&o.Security, 0), nullptr) << "the bootstrap server's account stays";
    });
  });
}

TEST(Lwm2mAgentClient, AChangedCustomValueReachesTheObservers) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      // Names /3/0/13 down to its resource instance. Once white-listed, the path has two separate
      // values: the custom one, which goes 5, 9, 11 in this test, and the core's own, which stays
      // at 1000.
      ResourceKey k = {3, 0, 13, 0};
      int64_t v = 5;
      ValueSlot def = {8, reinterpret_cast<uint8_t *>(&v)};
      ASSERT_EQ(white_list_add(0, &k, &def, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
      const char *u = "coap://127.0.0.1:5683";
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, u, 60, "U"), 0);
      // The address is the one the core resolved from the URI, so the observation and the later
      // request come from the very peer the core knows as server 1.
      PeerAddress peer = c.core->Servers[0].Peer;
      const uint8_t token[1] = {7};
      ASSERT_EQ(Lwm2m_Observe(&c.core->Observers, &peer, token, 1, 3, 0, 13, 0,
                              [](Lwm2mObserveStore *, const PeerAddress *, uint32_t, const uint8_t *, uint32_t, int32_t,
                                 int32_t, int32_t, int, void *) {},
                              nullptr),
                0);
      Lwm2mObserver *obs = LookupObserver(&c.core->Observers, &peer, 3, 0, 13);
      ASSERT_NE(obs, nullptr);
      // Cleared first, so that a 1 afterwards can only come from the call under test. The same is
      // done before the server's write below.
      obs->changed = 0;
      int64_t now = 9;
      ASSERT_EQ(ostra_lwm2m_set_custom(&k, &now, 8), 0);
      EXPECT_EQ(obs->changed, 1);
      // A server's write of the white-listed value is the object
      // interface's; the core's own value is left alone.
      obs->changed = 0;
      int64_t w = 11;
      uint8_t value[8], tlv[16];
      // The encoding is done in two steps: the integer's bytes go into value, and these are then
      // wrapped in an element for resource 13. Each call returns the length it wrote, which is
      // passed on to the next.
      int vn = tlv_encode_integer(w, value);
      int tn = tlv_encode_element(tlv, sizeof tlv, TlvType_ResourceWithValue, 13, value, vn);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      EXPECT_EQ(request(c.core, peer, COAP_REQUEST_WRITE, "/3/0/13", 11542, tlv, tn), 204);
      EXPECT_EQ(obs->changed, 1);
      const void *got = nullptr;
      uint32_t size = 0;
      // Hands out a buffer that the caller must free. The 8 bytes are copied into an int64_t
      // before that, which also avoids reading a number through a pointer that may not be aligned
      // for it.
      ASSERT_EQ(ostra_lwm2m_get_custom(&k, &got, &size), 0);
      ASSERT_EQ(size, 8u);
      int64_t custom = 0;
      memcpy(&custom, got, 8);
      nimb_os_free(const_cast<void *>(got));
      EXPECT_EQ(custom, 11);
      const void *back = nullptr;
      uint16_t n = 0;
      // Had the server's write gone to the core's store as well, this would read 11 in place of
      // the fixture's 1000.
      ASSERT_EQ(Lwm2mCore_GetResourceInstanceValue(c.core, 3, 0, 13, 0, &back, &n), 8);
      int64_t stored = 0;
      memcpy(&stored, back, 8);
      EXPECT_EQ(stored, 1000) << "the store's own value is left alone";
    });
  });
}

// Observation on the core's own operations: the server object's default
// periods when the observe sets none, a disabled server held back, and an
// idle agent woken ahead of a due notification, which waits until the
// state machine lets it go.
int g_notified;
TEST(Lwm2mAgentClient, ObservationsFollowTheServerObjectAndTheStateMachine) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      ASSERT_NE(c.core->BuiltIn, nullptr);
      Lwm2mServerObject *so = &c.core->BuiltIn->Server;
      ASSERT_EQ(Lwm2mServer_ObjectCreateHandler(so, 1, 0), 0);
      // Returns the number of bytes taken, so 4 means that the integer was accepted.
      auto write = [&](int32_t r, int32_t v) {
        bool changed = false;
        return Lwm2mServer_WriteHandler(so, 1, 0, r, 0, reinterpret_cast<const uint8_t *>(&v), 4, &changed);
      };
      // Resource 0 is the short server id and must equal the 1 given to Lwm2mCore_AddServer, which
      // links the observer's server to these defaults. Resource 3 is the default maximum period,
      // 300 s, and resource 2 the default minimum, 10 s.
      ASSERT_EQ(write(0, 1), 4);
      ASSERT_EQ(write(3, 300), 4);
      ASSERT_EQ(write(2, 10), 4);
      // Registration is noted in two places, in the server object's record here and in the core's
      // server entry below, and both are set. Disabling the server later changes only the record.
      ASSERT_EQ(server_set_registration_state(so, 0, ServerState_Registered), 0);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      PeerAddress peer = c.core->Servers[0].Peer;
      const uint32_t t0 = 1700000000u;
      lat::set_clock(t0);
      g_notified = 0;
      const uint8_t token[1] = {7};
      ASSERT_EQ(Lwm2m_Observe(&c.core->Observers, &peer, token, 1, 3, 0, 13, 0,
                              [](Lwm2mObserveStore *, const PeerAddress *, uint32_t, const uint8_t *, uint32_t, int32_t,
                                 int32_t, int32_t, int, void *) { ++g_notified; },
                              nullptr),
                0);
      Lwm2mObserver *ob = LookupObserver(&c.core->Observers, &peer, 3, 0, 13);
      ASSERT_NE(ob, nullptr);
      // One call sets the clock and makes one pass over the observers. No real time passes, so
      // each expectation can be tied to an exact second.
      auto step_at = [&](uint32_t t) {
        lat::set_clock(t);
        Lwm2m_ProcessObservers(&c.core->Observers);
      };
      // The period must be exceeded and not just reached: at 300 s nothing is sent, at 301 s the
      // notification goes out. From then on the periods count from +301.
      step_at(t0 + 300);
      EXPECT_EQ(g_notified, 0) << "pmax 300 not passed yet";
      step_at(t0 + 301);
      EXPECT_EQ(g_notified, 1) << "the server's Default Maximum Period";

      // Disabled: a due change stays pending.
      ASSERT_EQ(server_set_registration_state(so, 0, ServerState_Disabled), 0);
      ob->changed = 1;
      // 11 s after the notification at +301 the minimum of 10 s is over, so the change would go
      // out now if the server were not disabled. The flag has to survive, or the change would be
      // lost.
      step_at(t0 + 312);
      EXPECT_EQ(g_notified, 1) << "a disabled server is not notified";
      EXPECT_EQ(ob->changed, 1);
      ASSERT_EQ(server_set_registration_state(so, 0, ServerState_Registered), 0);

      // An idle agent with a 5 s lead: woken ahead of pmin 10, notified once active.
      ASSERT_EQ(lwm2m_primitive_create(0), 0);
      ASSERT_EQ(lwm2m_sm_init(0, nullptr, 0), 0);
      lwm2m_state_machine_record *sm = lwm2m_sm_record();
      ASSERT_NE(sm, nullptr);
      // Sets the fields directly to put the machine in the state to be tested; expiration is the
      // lead of 5 s.
      sm->state = LWM2M_SM_IDLE;
      sm->ack_mode = 1;
      sm->expiration = 5;
      // The minimum period has long passed and the server is registered again, so the idle state
      // is the one thing holding the notification back. The pass posts a wake-up and keeps the
      // change pending.
      step_at(t0 + 313);
      EXPECT_EQ(g_notified, 1) << "the idle agent cannot send yet";
      EXPECT_EQ(ob->changed, 1) << "the change stays pending";
      uint8_t id = 0;
      void *payload = nullptr;
      ASSERT_EQ(lwm2m_primitive_get(0, &id, &payload), 0) << "NOTIFY_IND posted";
      EXPECT_EQ(id, OSTRA_NOTIFY_IND);
      step_at(t0 + 314);
      // The change was still pending in the second pass, but the wake-up must not be repeated, so
      // the queue is empty.
      EXPECT_EQ(lwm2m_primitive_get(0, &id, &payload), -1) << "posted once per pending notification";
      sm->state = LWM2M_SM_ACTIVE;
      // With the machine active, the same pending change is sent and its flag cleared, with no new
      // change needed.
      step_at(t0 + 315);
      EXPECT_EQ(g_notified, 2);
      EXPECT_EQ(ob->changed, 0);
      EXPECT_EQ(lwm2m_sm_free(), 0);
    });
  });
}

// An execute names its instance: one that is not there is not found, and
// nothing runs; the instance that is there runs its resource.
TEST(Lwm2mAgentClient, AnExecuteOnAnInstanceThatIsNotThereIsNotFound) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mServerObject *so = &c.core->BuiltIn->Server;
      // Created through the core and not through the server object's handler, so that the request
      // path can find /1/0 as an existing instance.
      ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.core, 1, 0), 0);
      int32_t id = 1;
      bool changed = false;
      ASSERT_EQ(Lwm2mServer_WriteHandler(so, 1, 0, 0, 0, reinterpret_cast<const uint8_t *>(&id), 4, &changed), 4);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      Lwm2mCore_SetBootstrapState(c.core, 5);
      PeerAddress peer = c.core->Servers[0].Peer;
      ServerInstance *s0 = server_find_instance(so, 0);
      ASSERT_NE(s0, nullptr);
      // Starts from 0, so a 1 at the end can only come from the execute.
      s0->UpdatePending = 0;
      // Instance 99 does not exist while resource 8 does on instance 0. The answer must be 404,
      // and the resource's action must not run with a server it could not find, which would show
      // as the -1 in the trace.
      EXPECT_EQ(request(c.core, peer, COAP_REQUEST_POST, "/1/99/8", 0, nullptr, 0), 404);
      EXPECT_FALSE(lat::traced("Registration Update triggered for server -1")) << "nothing ran";
      EXPECT_EQ(s0->UpdatePending, 0);
      EXPECT_EQ(request(c.core, peer, COAP_REQUEST_POST, "/1/0/8", 0, nullptr, 0), 204);
      EXPECT_EQ(s0->UpdatePending, 1);
    });
  });
}

// The bootstrap server's delete of a whole object takes every instance's
// access rights with it; a server given a new instance of that id later
// does not inherit the old owner's.
TEST(Lwm2mAgentClient, AWholeObjectsDeleteLeavesNoAccessRightsBehind) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mCoreObjects &o = c.a->Objects;
      ASSERT_NO_FATAL_FAILURE(add_bootstrap_security(o, "coap://127.0.0.1:5690"));
      ASSERT_EQ(object_tree_add_instance(o.Data.Objects, 0, 0), 0);
      ASSERT_EQ(StaticClient_DefineObject(c.a->Static, 9, "Nine", 0, 10), 0);
      // Two instances, so that a delete which clears the rights of just the first one is noticed.
      // The create call returns the instance id, hence the comparison with i.
      for (int32_t i : {1, 2}) {
        ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.core, 9, i), i);
        ASSERT_GE(acl_add_entry(&o.Acl, 9, i, 15, 101), 0);
      }
      ASSERT_GE(acl_add_entry(&o.Acl, 9, 0xFFFF, 16, 101), 0);  // the right to create
      Lwm2mCore_SetBootstrapState(c.core, 4);
      EXPECT_EQ(request(c.core, loopback_peer(5690), COAP_REQUEST_DELETE, "/9", 0, nullptr, 0), 202);
      // The instance and its rights are separate records, so both are looked up. A right left
      // behind would pass to whoever creates /9/1 or /9/2 next.
      for (int32_t i : {1, 2}) {
        EXPECT_FALSE(Lwm2mCore_Exists(c.core, 9, i, -1)) << i;
        EXPECT_EQ(acl_find_by_object_instance(&o.Acl, 9, i), nullptr) << "the rights of /9/" << i;
      }
      EXPECT_NE(acl_find_by_object_instance(&o.Acl, 9, 0xFFFF), nullptr) << "the object's own entry stays";
    });
  });
}

// A server's create of a dynamic object's instance goes through the
// dynamic-object service: the instance gets its value records and access
// rights, and its values are read and written through its handler.
TEST(Lwm2mAgentClient, AServerCreatesADynamicObjectsInstanceThroughItsService) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      // The dynamic objects' state is not part of the fixture, so it is reset before the client is
      // made and again at the end, to keep object 5000 out of other tests.
      mgmt_reset_state();
      agent_client c;
      DynamicObjectDefinition od = {5000, "Dyn", 0, 4};
      // The object has to be defined before the resource that belongs to it.
      ASSERT_EQ(dynamic_define_object(c.core->BuiltIn, &od), 0);
      DynamicResourceDefinition rd = {5000, 0, "Int", ResourceTypeEnum_TypeInteger, Operations_RW, 0, 1};
      ASSERT_EQ(dynamic_define_resource(c.core->BuiltIn, &rd), 0);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      Lwm2mCore_SetBootstrapState(c.core, 5);
      PeerAddress peer = c.core->Servers[0].Peer;
      // Three buffers for three layers: the number 42, the element for resource 0 around it, and
      // the element for instance 3 around that. Each layer copies the one inside, so it needs room
      // for the inner bytes and its own header.
      uint8_t value[8], res[16], inst[32];
      int vn = tlv_encode_integer(42, value);
      int rn = tlv_encode_element(res, sizeof res, TlvType_ResourceWithValue, 0, value, vn);
      int in = tlv_encode_element(inst, sizeof inst, TlvType_ObjectInstance, 3, res, rn);
      std::string body;
      // The POST names the object only; the instance id 3 comes from the payload, and the answer's
      // body gives the path that was made.
      ASSERT_EQ(request(c.core, peer, COAP_REQUEST_POST, "/5000", 11542, inst, in, &body), 201);
      EXPECT_EQ(body, "/5000/3");
      EXPECT_NE(mgmt_get_instance(c.core->BuiltIn, 5000, 3, nullptr, false), nullptr) << "the service's instance";
      EXPECT_NE(acl_find_by_object_instance(&c.core->BuiltIn->Acl, 5000, 3), nullptr) << "with its access rights";
      ASSERT_EQ(request(c.core, peer, COAP_REQUEST_READ, "/5000/3/0", ContentType_PlainText, nullptr, 0, &body), 205);
      EXPECT_EQ(body, "42");
      // The payload is the same as before, so it asks for instance 3 again. It is refused, not
      // treated as a write to the existing instance.
      EXPECT_EQ(request(c.core, peer, COAP_REQUEST_POST, "/5000", 11542, inst, in), 400) << "instance 3 exists";
      mgmt_reset_state();
    });
  });
}

// A maximum period written below the minimum is accepted and kept, and the
// observation takes it as absent: no periodic notification, neither from it
// nor from the server's default, while a change still waits for pmin. A
// maximum equal to the minimum is no such case.
TEST(Lwm2mAgentClient, AMaximumPeriodBelowTheMinimumCountsAsAbsent) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mServerObject *so = &c.core->BuiltIn->Server;
      ASSERT_EQ(Lwm2mServer_ObjectCreateHandler(so, 1, 0), 0);
      auto write = [&](int32_t r, int32_t v) {
        bool changed = false;
        return Lwm2mServer_WriteHandler(so, 1, 0, r, 0, reinterpret_cast<const uint8_t *>(&v), 4, &changed);
      };
      // The short server id ties this record to the server added below, whose id is also 1.
      ASSERT_EQ(write(0, 1), 4);
      ASSERT_EQ(write(3, 20), 4);  // the server's Default Maximum Period, below the pmin written
      ASSERT_EQ(server_set_registration_state(so, 0, ServerState_Registered), 0);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      Lwm2mCore_SetBootstrapState(c.core, 5);
      PeerAddress peer = c.core->Servers[0].Peer;
      ASSERT_EQ(request(c.core, peer, COAP_REQUEST_WRITE, "/3/0/13", 0, nullptr, 0, nullptr, "?pmin=60&pmax=30"), 204);
      std::string links;
      // Content format 40 asks for the attributes in link format and not for the value, so it
      // shows what was stored, while the passes below show what takes effect.
      ASSERT_EQ(request(c.core, peer, COAP_REQUEST_READ, "/3/0/13", 40, nullptr, 0, &links), 205);
      EXPECT_EQ(links, "</3/0/13>;pmin=60;pmax=30") << "kept as written";
      const uint32_t t0 = 1700000000u;
      lat::set_clock(t0);
      g_notified = 0;
      const uint8_t token[1] = {7};
      // Has no captures, so that it can be passed as a plain function pointer; this is why the
      // counter is a global.
      auto sender = [](Lwm2mObserveStore *, const PeerAddress *, uint32_t, const uint8_t *, uint32_t, int32_t, int32_t,
                       int32_t, int, void *) { ++g_notified; };
      ASSERT_EQ(Lwm2m_Observe(&c.core->Observers, &peer, token, 1, 3, 0, 13, 0, sender, nullptr), 0);
      Lwm2mObserver *ob = LookupObserver(&c.core->Observers, &peer, 3, 0, 13);
      ASSERT_NE(ob, nullptr);
      auto step_at = [&](uint32_t t) {
        lat::set_clock(t);
        Lwm2m_ProcessObservers(&c.core->Observers);
      };
      // 31 s is just past the written maximum of 30 and also past the server's default of 20, and
      // 1000 s is far past both. A notification at any of these times would mean that one of the
      // two was still in force.
      for (uint32_t t : {31u, 60u, 301u, 1000u}) {
        step_at(t0 + t);
        EXPECT_EQ(g_notified, 0) << "no maximum period in force, at +" << t;
      }
      // Only the maximum is set aside. The minimum of 60 s is still honoured, and at +1001 it has
      // passed, so the change goes out at once.
      ob->changed = 1;
      step_at(t0 + 1001);
      EXPECT_EQ(g_notified, 1) << "a change once pmin has passed";
      EXPECT_EQ(ob->changed, 0);
      // Equal periods: the maximum stays in force.
      ASSERT_EQ(request(c.core, peer, COAP_REQUEST_WRITE, "/3/0/13", 0, nullptr, 0, nullptr, "?pmax=60"), 204);
      // Periods count from the notification at +1001. At +1061 exactly 60 s have passed, which is
      // not yet more than the maximum; at +1062 it is exceeded. The query gave pmax alone, so the
      // minimum of 60 written before still applies.
      step_at(t0 + 1061);
      EXPECT_EQ(g_notified, 1);
      step_at(t0 + 1062);
      EXPECT_EQ(g_notified, 2) << "pmax 60 with pmin 60";
    });
  });
}

// The fate of a confirmable notification: reported to the applications;
// an unanswered one is notified again once, and the outcome of that try
// ends it; a reset cancels the observation.
TEST(Lwm2mAgentClient, AnUnansweredNotificationIsForcedOnceAndAResetCancels) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      // No port is replaced in this test, because no message is sent: the object is needed for the
      // table of callbacks that the core attaches to it.
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      PeerAddress peer = c.core->Servers[0].Peer;
      ASSERT_EQ(lwm2m_primitive_create(0), 0);
      uint8_t on = 1;
      // Acknowledgement reporting is switched on and then limited to /3/0/13; the trace checked
      // below names that path.
      ASSERT_EQ(lwm2m_nfyack_status(0, 1, &on), 0);
      lwm2m_nfyack_uri u = {3, 0, 13};
      ASSERT_EQ(lwm2m_nfyack_set_uri(0, 1, &u), 0);
      const uint8_t token[1] = {9};
      ASSERT_EQ(Lwm2m_Observe(&c.core->Observers, &peer, token, 1, 3, 0, 13, 0,
                              [](Lwm2mObserveStore *, const PeerAddress *, uint32_t, const uint8_t *, uint32_t, int32_t,
                                 int32_t, int32_t, int, void *) {},
                              nullptr),
                0);
      Lwm2mObserver *ob = LookupObserver(&c.core->Observers, &peer, 3, 0, 13);
      ASSERT_NE(ob, nullptr);
      // The callbacks through which the CoAP engine tells the core about a message's fate. Calling
      // them directly replaces waiting for an answer or a timeout.
      const coap_core_ops *ops = info->context->ops;
      ASSERT_NE(ops, nullptr);
      // First gives the observation the message id, as sending a notification would, since the
      // answer is matched by that id. In the calls below type 1 is an acknowledgement, 0 no answer
      // and 2 a reset.
      auto answer = [&](uint16_t mid, int type) {
        ASSERT_EQ(Lwm2m_SetObserveMid(&c.core->Observers, &peer, 3, 0, 13, mid), 0);
        ops->notify_answer(c.core, &peer, mid, nullptr, type);
      };
      lat::clear_lines();
      answer(70, 1);
      EXPECT_TRUE(lat::traced("Notify Ack reporting active on 3/0/13")) << "reported to the applications";
      EXPECT_EQ(ob->force_state, 0);
      // Cleared so that a 1 after the answer means that the notification was scheduled again by
      // it.
      ob->changed = 0;
      answer(71, 0);
      EXPECT_TRUE(lat::traced("Try to restore connection with the server."));
      EXPECT_EQ(ob->force_state, 1) << "notified again";
      EXPECT_EQ(ob->changed, 1);
      lat::clear_lines();
      ob->changed = 0;
      // The second failure in a row takes force_state from 1 back to 0 and leaves changed alone.
      // Without this limit a silent server would be notified again for ever.
      answer(72, 0);
      EXPECT_EQ(ob->force_state, 0) << "the second try ends it";
      EXPECT_EQ(ob->changed, 0);
      EXPECT_FALSE(lat::traced("Try to restore connection with the server."));
      // An answer to a message id no observation used changes nothing.
      ops->notify_answer(c.core, &peer, 999, nullptr, 0);
      EXPECT_EQ(ob->force_state, 0);
      // The observer is removed, so ob must not be used from here on; the check looks it up again.
      answer(73, 2);
      EXPECT_EQ(LookupObserver(&c.core->Observers, &peer, 3, 0, 13), nullptr) << "a reset cancels";
      // The core is detached before the object is destroyed, so that it does not keep a pointer to
      // it.
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
    });
  });
}


// CoAP carried by SMS: a request on a server-object resource queued on the
// agent's push handle is taken before the socket and answered to that
// server over the network, with the server's wake-up recorded; a request
// on any other object has nobody to be answered to.
std::vector<std::vector<uint8_t>> g_sms_sent;
// Global, as is the list of sent messages, because the port's functions are plain function
// pointers and cannot capture the test's variables.
PeerAddress g_sms_to;
TEST(Lwm2mAgentClient, ACoapRequestCarriedBySmsIsAnsweredToItsServer) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      Lwm2mCoreObjects &o = c.a->Objects;
      bool ch;
      const char *u = "coap://127.0.0.1:5683";
      int32_t ssid = 101, lifetime = 60;
      uint8_t no = 0;
      ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, 0), 0);
      // 21 is the length of the URI without its terminating zero.
      Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(u), 21, &ch);
      Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 1, 0, &no, 1, &ch);
      Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 10, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
      ASSERT_EQ(Lwm2mServer_ObjectCreateHandler(&o.Server, 1, 0), 0);
      Lwm2mServer_WriteHandler(&o.Server, 1, 0, 0, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
      Lwm2mServer_WriteHandler(&o.Server, 1, 0, 1, 0, reinterpret_cast<uint8_t *>(&lifetime), 4, &ch);
      Lwm2mCore_AddObjectEndpoint(c.core, 1);
      ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
      c.core->Servers[0].State = Lwm2mRegState_Registered;
      // The real port's SMS side and clock; the network side is the test's.
      dm_coap_port port = *coap_network_port();
      // Records the datagram and its destination instead of sending them, and returns 0 for
      // success.
      port.send = [](NetworkSocket *, net_address *to, const uint8_t *d, uint32_t n) -> int32_t {
        g_sms_sent.emplace_back(d, d + n);
        NetworkAddress_ToPeer(to, &g_sms_to);
        return 0;
      };
      // Reports no data, so a request that the engine handles in this test can only have come from
      // the SMS queue.
      port.read = [](NetworkSocket *, uint8_t *, uint32_t, net_address **, uint32_t *len) {
        *len = 0;
        return 1;
      };
      port.context_active = []() -> int32_t { return 1; };
      // The engine is given the address of a local variable, so it has to be set back to nullptr
      // before this block ends. The same holds for the other tests that replace the port.
      dm_coap_engine_set_port(&port);
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      int32_t h = -1;
      ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
      // The engine finds the queue through the calling task's record, so the opened handle is
      // stored there before any message is processed.
      ASSERT_EQ(setTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH, static_cast<uint32_t>(h)), 0);
      ASSERT_EQ(setTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH, 1), 0);
      // CON GET /1/0/1, message id 0x1234, token 0x7a.
      const uint8_t get_lifetime[] = {0x41, 0x01, 0x12, 0x34, 0x7a, 0xb1, '1', 0x01, '0', 0x01, '1'};
      ASSERT_EQ(SMS_push_add(h, SMS_PUSH_BINARY, get_lifetime, sizeof get_lifetime), 0);
      g_sms_sent.clear();
      coap_Process(info);
      EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 0) << "taken by the engine";
      ASSERT_EQ(g_sms_sent.size(), 1u);
      const std::vector<uint8_t> &a = g_sms_sent[0];
      ASSERT_GE(a.size(), 5u);
      // 0x61 differs from the request's 0x41 in the type bits only, which now say acknowledgement.
      // Message id and token must come back unchanged, or the server could not match the answer to
      // its request.
      EXPECT_EQ(a[0], 0x61) << "an acknowledgement with the token";
      EXPECT_GE(a[1], 0x40) << "a response (this fixture's server object has no definitions to read)";
      EXPECT_EQ(a[2], 0x12);
      EXPECT_EQ(a[3], 0x34);
      EXPECT_EQ(a[4], 0x7a);
      EXPECT_EQ(ntohs(g_sms_to.sa.port), 5683) << "to the server of instance 0";
      ServerInstance *si = server_find_instance(&o.Server, 0);
      ASSERT_NE(si, nullptr);
      EXPECT_NE(si->LastWakeUpSms, 0) << "its wake-up is recorded";
      // On the device object there is nobody to answer to.
      // (CON GET /3/0/0 as hexadecimal text, as a 7-bit SMS brings it.)
      ASSERT_EQ(SMS_push_add(h, SMS_PUSH_HEX_TEXT, "410112357bb13301300130", 22), 0);
      // Emptied so that the first request's answer is not counted. The 22 characters queued above
      // are the hexadecimal digits of an 11-byte message; it is taken from the queue like the
      // first one, but nothing may be sent for it.
      g_sms_sent.clear();
      coap_Process(info);
      EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 0);
      EXPECT_TRUE(g_sms_sent.empty());
      ASSERT_EQ(ostra_lwm2m_sms_push_close(h), 0);
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
      dm_coap_engine_set_port(nullptr);
    });
  });
}

// The engine's clock is the agent's seconds clock.
TEST(Lwm2mAgentClient, TheEnginesClockIsTheAgentsSecondsClock) {
  lat::boot([] {
    lat::set_clock(1700000123u);
    EXPECT_EQ(coap_network_port()->now_s(), 1700000123u);
    // A second reading after a jump shows that the port follows the clock and does not keep an
    // earlier value.
    lat::set_clock(1700000500u);
    EXPECT_EQ(coap_network_port()->now_s(), lwm2m_time(nullptr));
  });
}


// A server that never answers: the second attempt 60 s after the first, the
// third 150 s after the second (the wait grows with the attempts, counted
// from the previous one), then the attempts are used up: RegisterFailed with
// its count cleared. All on the virtual clock.
TEST(Lwm2mAgentClient, ARegistrationNobodyAnswersIsRetriedWithAGrowingWaitUntilTheAttemptsRunOut) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      // The limit and the timeout come from the task's client configuration; the times expected
      // below hold for 3 attempts and 30 s.
      getClientConfig()->dm_max_attempts = 3;
      getClientConfig()->dm_attempt_timeout = 30;
      dm_coap_port port = *coap_network_port();
      port.send = [](NetworkSocket *, net_address *, const uint8_t *, uint32_t) -> int32_t { return 0; };
      port.read = [](NetworkSocket *, uint8_t *, uint32_t, net_address **, uint32_t *len) {
        *len = 0;
        return 1;
      };
      port.context_active = []() -> int32_t { return 1; };
      dm_coap_engine_set_port(&port);
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      const uint32_t t0 = 1700000000u;
      lat::set_clock(t0);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      Lwm2mCoreServer &s = c.core->Servers[0];
      std::vector<uint32_t> attempts;
      uint64_t last = 0;
      // One pass for each virtual second. The bound of 600 s ends the loop if the state is not
      // reached, and the checks after it then fail instead of the test hanging.
      for (uint32_t t = t0; t < t0 + 600 && s.State != Lwm2mRegState_RegisterFailed; t++) {
        lat::set_clock(t);
        StaticClient_Process(c.a->Static);
        // A changed time stamp is what shows a new attempt. It is kept in seconds from the start,
        // so the list reads 0, 60, 210: gaps of 60 s and then 150 s.
        if (s.LastAttemptMs != last) attempts.push_back(static_cast<uint32_t>(s.LastAttemptMs / 1000 - t0));
        last = s.LastAttemptMs;
      }
      EXPECT_EQ(attempts, (std::vector<uint32_t>{0, 60, 210}));
      EXPECT_EQ(s.State, Lwm2mRegState_RegisterFailed);
      EXPECT_EQ(s.Attempts, 0u);
      EXPECT_TRUE(lat::traced("Change status to RegisterFailedRetry. Attempts 3"));
      // Registering again starts a new round.
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      // The cleared count matters here: the new round begins at attempt 1, where a count left at 3
      // would mean giving up at once.
      StaticClient_Process(c.a->Static);
      EXPECT_EQ(s.State, Lwm2mRegState_Registering);
      EXPECT_EQ(s.Attempts, 1u);
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
      dm_coap_engine_set_port(nullptr);
    });
  });
}

// An update nobody answers: the session is resumed and the update sent
// again 10 s later; when that fails too, a full registration follows.
TEST(Lwm2mAgentClient, AFailedUpdateResumesTheSessionThenRegistersAfresh) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      dm_coap_port port = *coap_network_port();
      port.send = [](NetworkSocket *, net_address *, const uint8_t *, uint32_t) -> int32_t { return 0; };
      port.read = [](NetworkSocket *, uint8_t *, uint32_t, net_address **, uint32_t *len) {
        *len = 0;
        return 1;
      };
      port.context_active = []() -> int32_t { return 1; };
      dm_coap_engine_set_port(&port);
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      const uint32_t t0 = 1700000000u;
      lat::set_clock(t0);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 600, "U"), 0);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      Lwm2mCoreServer &s = c.core->Servers[0];
      // Puts the server in the state a completed registration would leave, with its location and
      // time stamps, so the test can start at the update. t0 is widened to 64 bits before the
      // multiplication, since the milliseconds do not fit 32 bits.
      s.State = Lwm2mRegState_Registered;
      strcpy(s.Location, "/rd/5");
      s.LastRegistrationMs = s.LastAttemptMs = uint64_t{t0} * 1000;
      ASSERT_EQ(Lwm2m_SetUpdateRegistration(c.core), 0);
      std::vector<int> states;
      std::vector<uint32_t> times;
      // Stops once the full registration is under way. Processing comes before the condition is
      // checked again, so that last state is still recorded.
      for (uint32_t t = t0; t < t0 + 300 && s.State != Lwm2mRegState_Registering; t++) {
        lat::set_clock(t);
        StaticClient_Process(c.a->Static);
        // Stores a state only when it differs from the previous one, and its second with it, so
        // both lists have the same length and the same index refers to the same change.
        if (states.empty() || states.back() != s.State) states.push_back(s.State), times.push_back(t - t0);
      }
      EXPECT_EQ(states, (std::vector<int>{Lwm2mRegState_UpdatingRegistration, Lwm2mRegState_RestoreConnection,
                                          Lwm2mRegState_RestoreUpdate, Lwm2mRegState_Register,
                                          Lwm2mRegState_Registering}));
      // Checked before indexing, since a shorter list would be read past its end.
      ASSERT_EQ(times.size(), 5u);
      EXPECT_EQ(times[2] - times[1], 10u) << "the update follows the resume by 10 s";
      EXPECT_TRUE(lat::traced("Forcing now full registration."));
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
      dm_coap_engine_set_port(nullptr);
    });
  });
}

// The rows sit on both sides of each change of rule. Up to 250 s the results equal the lifetime
// less 30 s: 60 gives 30000 ms, 250 gives 220000. From 251 to 3600 s they equal 92 percent of it:
// 251 gives 230920. Above that they equal the lifetime less 300 s: 3601 gives 3301000, which is
// lower than the value for 3600.
TEST(Lwm2mAgentClient, TheUpdateIntervalOfALifetime) {
  const struct {
    uint32_t lifetime;
    uint64_t ms;
  } rows[] = {{60, 30000}, {61, 31000}, {250, 220000}, {251, 230920}, {3600, 3312000}, {3601, 3301000},
              {86400, 86100000}};
  for (const auto &r : rows) EXPECT_EQ(Lwm2m_UpdateInterval(r.lifetime), r.ms) << r.lifetime;
}


// The agent's state machine hears of a registration before it goes out and
// of its outcome; the request waits while the machine allows no session.
std::vector<std::vector<uint8_t>> g_sm_sent;
// Datagrams waiting to be received, oldest first; the test adds to it and the port's read function
// takes from it.
std::vector<std::vector<uint8_t>> g_sm_in;
// The sender reported for each of them. It is resolved once at the start of the test and freed at
// its end, after the engine has stopped using it.
net_address *g_sm_from;
TEST(Lwm2mAgentClient, TheStateMachineIsToldBeforeARegistrationAndOfItsOutcome) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      ASSERT_EQ(lwm2m_primitive_create(0), 0);
      ASSERT_EQ(lwm2m_sm_init(0, nullptr, 0), 0);
      g_sm_sent.clear();
      g_sm_in.clear();
      g_sm_from = NetworkAddress_Resolve("coap://127.0.0.1:5683", 21);
      dm_coap_port port = *coap_network_port();
      port.send = [](NetworkSocket *, net_address *, const uint8_t *d, uint32_t n) -> int32_t {
        g_sm_sent.emplace_back(d, d + n);
        return 0;
      };
      port.read = [](NetworkSocket *, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
        *len = 0;
        // With nothing queued, or with a datagram larger than the buffer, the length stays 0,
        // which tells the engine that nothing arrived.
        if (g_sm_in.empty() || g_sm_in[0].size() > size) return 1;
        memcpy(buf, g_sm_in[0].data(), g_sm_in[0].size());
        *len = static_cast<uint32_t>(g_sm_in[0].size());
        *from = g_sm_from;
        g_sm_in.erase(g_sm_in.begin());
        return 1;
      };
      port.context_active = []() -> int32_t { return 1; };
      dm_coap_engine_set_port(&port);
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      lat::set_clock(1700000000u);
      // Takes one primitive from the queue and returns the server event in it: -1 when the queue
      // is empty, -2 for a primitive without a payload. The payload belongs to the receiver, so it
      // is freed here once the event has been read.
      auto event = [](uint8_t *id) -> int {
        void *p = nullptr;
        if (lwm2m_primitive_get(0, id, &p) != 0) return -1;
        int e = p ? static_cast<lwm2m_srv_info *>(p)->server_event : -2;
        nimb_os_free(p);
        return e;
      };
      // The answer to the last request sent: an acknowledgement with its id and token.
      auto answer = [](uint8_t code, const std::vector<uint8_t> &options) {
        // Needs at least one sent request, as it reads the last one. An acknowledgement is matched
        // by message id and token, so both are copied: the id from bytes 2 and 3, and the token
        // from byte 4 on, with its length in the low four bits of byte 0.
        const std::vector<uint8_t> &r = g_sm_sent.back();
        uint8_t tkl = r[0] & 0x0F;
        std::vector<uint8_t> a = {static_cast<uint8_t>(0x60 | tkl), code, r[2], r[3]};
        a.insert(a.end(), r.begin() + 4, r.begin() + 4 + tkl);
        a.insert(a.end(), options.begin(), options.end());
        g_sm_in.push_back(a);
      };
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      Lwm2mCoreServer &s = c.core->Servers[0];
      uint8_t id = 0;
      // The machine has been initialised but is not active. The pass announces the registration
      // and sends nothing, and the server stays in Register so that a later pass can try again.
      StaticClient_Process(c.a->Static);
      EXPECT_TRUE(g_sm_sent.empty()) << "the agent is not enabled";
      EXPECT_EQ(s.State, Lwm2mRegState_Register);
      EXPECT_EQ(event(&id), 3) << "REGISTERING ahead";
      EXPECT_EQ(id, OSTRA_SRV_INFO_IND);
      StaticClient_Process(c.a->Static);
      EXPECT_EQ(event(&id), -1) << "told once";
      // Set directly to allow a session; the next pass then sends the request that was held back,
      // without another StaticClient_Register.
      lwm2m_sm_record()->state = LWM2M_SM_ACTIVE;
      StaticClient_Process(c.a->Static);
      ASSERT_EQ(g_sm_sent.size(), 1u);
      EXPECT_EQ(g_sm_sent[0][1], 0x02) << "the POST";
      EXPECT_EQ(s.State, Lwm2mRegState_Registering);
      // 0x41 is code 2.01. 0x82 is option 8, Location-Path, with two bytes, and 0x01 repeats the
      // option with one byte, so the segments rd and 5 become /rd/5.
      answer(0x41, {0x82, 'r', 'd', 0x01, '5'});  // 2.01, Location-Path rd/5
      StaticClient_Process(c.a->Static);
      EXPECT_EQ(s.State, Lwm2mRegState_Registered);
      EXPECT_STREQ(s.Location, "/rd/5");
      EXPECT_EQ(event(&id), 4) << "REGISTERED";
      EXPECT_EQ(id, OSTRA_SRV_INFO_IND);
      // The event and the DELETE are both expected right after this call, with no
      // StaticClient_Process between them.
      ASSERT_EQ(StaticClient_Deregister(c.a->Static), 0);
      EXPECT_EQ(event(&id), 5) << "DEREGISTERING ahead";
      ASSERT_EQ(g_sm_sent.size(), 2u);
      EXPECT_EQ(g_sm_sent[1][1], 0x04) << "the DELETE";
      answer(0x42, {});  // 2.02
      StaticClient_Process(c.a->Static);
      EXPECT_EQ(s.State, Lwm2mRegState_NotRegistered);
      // The outcome arrives as a different primitive, OSTRA_DEREGISTERED_IND, and not as the
      // OSTRA_SRV_INFO_IND used for the registration's events.
      EXPECT_EQ(event(&id), 6) << "DEREGISTERED";
      EXPECT_EQ(id, OSTRA_DEREGISTERED_IND);
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
      dm_coap_engine_set_port(nullptr);
      NetworkAddress_Free(&g_sm_from);
      EXPECT_EQ(lwm2m_sm_free(), 0);
    });
  });
}


TEST(Lwm2mAgentClient, TheRegistrationQuery) {
  lat::boot([] {
    Lwm2mStaticClient *sc = StaticClient_New();
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(StaticClient_SetEndPointName(sc, "ep1"), 0);
    // A zeroed server outside the core's table, so its lifetime is 0 and the query leaves lt out.
    Lwm2mCoreServer s{};
    strcpy(s.Binding, "U");
    char q[64];
    ASSERT_GT(Lwm2m_BuildRegistrationQuery(sc->Core, &s, q, sizeof q), 0);
    EXPECT_STREQ(q, "?ep=ep1&b=U&lwm2m=1.0") << "no lifetime without one";
    s.Lifetime = 86400;
    strcpy(s.Binding, "UQ");
    ASSERT_GT(Lwm2m_BuildRegistrationQuery(sc->Core, &s, q, sizeof q), 0);
    EXPECT_STREQ(q, "?ep=ep1&lt=86400&b=UQ&lwm2m=1.0");
    // The full text has 31 characters, so 20 bytes cannot hold it. The call fails instead of
    // returning a shortened query, which a server could read as a different but valid
    // registration.
    EXPECT_EQ(Lwm2m_BuildRegistrationQuery(sc->Core, &s, q, 20), -1) << "never cut";
    StaticClient_Free(&sc);
  });
}

// An update carries what changed: the lifetime, the binding, the object
// links (with their content format) only when the objects changed.
std::vector<std::vector<uint8_t>> g_up_sent;
TEST(Lwm2mAgentClient, AnUpdateCarriesWhatChanged) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      agent_client c;
      g_up_sent.clear();
      dm_coap_port port = *coap_network_port();
      port.send = [](NetworkSocket *, net_address *, const uint8_t *d, uint32_t n) -> int32_t {
        g_up_sent.emplace_back(d, d + n);
        return 0;
      };
      port.read = [](NetworkSocket *, uint8_t *, uint32_t, net_address **, uint32_t *len) {
        *len = 0;
        return 1;
      };
      port.context_active = []() -> int32_t { return 1; };
      dm_coap_engine_set_port(&port);
      CoapInfo *info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(info, nullptr);
      Lwm2mCore_SetCoapInfo(c.core, info);
      lat::set_clock(1700000000u);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 1, "coap://127.0.0.1:5683", 600, "U"), 0);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      Lwm2mCoreServer &s = c.core->Servers[0];
      // Each call first puts the server back to Registered with a location, because the previous
      // update left it in UpdatingRegistration. In contents, 1 stands for the lifetime, 2 for the
      // binding and 4 for the object links. Sending must clear these bits, or the next update
      // would repeat them. The datagram comes back as a string, empty if none was sent.
      auto update = [&](uint32_t contents) {
        s.State = Lwm2mRegState_Registered;
        strcpy(s.Location, "/rd/5");
        s.LastAttemptMs = uint64_t{1700000000u} * 1000;
        s.UpdateContents = contents;
        s.UpdateRequested = 1;
        g_up_sent.clear();
        StaticClient_Process(c.a->Static);
        EXPECT_EQ(s.State, Lwm2mRegState_UpdatingRegistration);
        EXPECT_EQ(s.UpdateContents, 0u);
        return g_up_sent.empty() ? std::string() : std::string(g_up_sent[0].begin(), g_up_sent[0].end());
      };
      auto has = [](const std::string &m, const std::string &part) { return m.find(part) != std::string::npos; };
      std::string m = update(1);
      EXPECT_TRUE(has(m, "lt=600"));
      EXPECT_FALSE(has(m, "b=U"));
      // The byte 0xff separates a CoAP message's options from its payload, so an update without
      // object links must not have it.
      EXPECT_FALSE(has(m, "\xff")) << "no payload";
      m = update(2);
      EXPECT_TRUE(has(m, "b=U"));
      EXPECT_FALSE(has(m, "lt="));
      m = update(4);
      EXPECT_FALSE(has(m, "lt="));
      // Looking for the marker and the first link together shows that the links are the payload
      // and that they start with the device instance.
      EXPECT_TRUE(has(m, "\xff</3/0>")) << "the links";
      Lwm2mCore_SetCoapInfo(c.core, nullptr);
      coap_Destroy(info);
      dm_coap_engine_set_port(nullptr);
    });
  });
}

}  // namespace
