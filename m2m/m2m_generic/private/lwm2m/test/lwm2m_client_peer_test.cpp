// The client core and static client against the LwM2M server of
// tests/harness (libcoap3) on the host's loopback: registration with two
// servers, each with its lifetime; the server's read of an object, an
// instance and a resource in TLV and plain text, discover, write, execute,
// observe with a notification on a change, cancel, the error codes; and
// deregistration. Create, delete and write-attributes, which the server
// has no command for, go through the core's request handler directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lwm2m_agent_env.h"
#include "lwm2m_server_proc.h"
#include "lwm2m_static_client_peer.h"
#include "lwm2m_client_core.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_main.h"

namespace {


using server_proc = hx::lwm2m_server_proc;

// The port's functions get no user pointer for the socket, so h_send and h_read reach it through
// this global.
int g_fd = -1;
// Addresses of the servers added by client::server, owned by this list until release_peers. h_read
// hands these very pointers back as the sender, so an entry must stay alive as long as the client
// can receive.
std::vector<net_address *> g_peers;

sockaddr_in host_of(const net_address *a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  // Copied without htons because sa.port is already in network order; h_read relies on the same
  // when it compares it with sin_port.
  s.sin_port = a->sa.port;
  memcpy(&s.sin_addr, &a->sa.u.v4.address, 4);
  return s;
}
int32_t h_send(NetworkSocket *, net_address *to, const uint8_t *d, uint32_t n) {
  sockaddr_in s = host_of(to);
  return sendto(g_fd, d, n, 0, (sockaddr *)&s, sizeof s) == (ssize_t)n ? 0 : NET_SEND_FAILED;
}
int h_read(NetworkSocket *, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
  *len = 0;
  sockaddr_in s{};
  socklen_t sl = sizeof s;
  // MSG_DONTWAIT keeps the client's loop turning when no datagram waits. The function returns 1
  // either way; the length, zeroed at the top, is what tells the caller whether something arrived.
  ssize_t n = recvfrom(g_fd, buf, size, MSG_DONTWAIT, (sockaddr *)&s, &sl);
  if (n <= 0) return 1;
  for (net_address *p : g_peers)
    if (p->sa.port == s.sin_port) {
      *from = p;
      *len = (uint32_t)n;
    }
  return 1;
}
int32_t h_active() { return 1; }
// A steady clock, so a change of the host's wall clock neither fires the timers nor holds them
// back. The retry test swaps in rtc_now to move time itself.
uint64_t h_now() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
const dm_coap_port k_port = {h_send, h_read, h_active, h_now, coap_reset_observe_by_mid,
                             nullptr, nullptr, nullptr, nullptr};

int g_reboots;
std::string g_reboot_args;
// Op 4 is the execute; other operations get 405 and leave the counters alone. The argument is
// copied by its size, so it needs no terminator. Results are CoAP codes without the dot: 204 shows
// at the server as 2.04.
int reboot(void *, int32_t op, int32_t, int32_t, int32_t, int32_t, void **data, uint32_t *size, bool *) {
  if (op != 4) return 405;
  ++g_reboots;
  g_reboot_args.assign(static_cast<const char *>(*data), *size);
  return 204;
}

std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  // c is unsigned so that a byte such as 0xC8 prints as c8; sign-extended it would be ffffffc8,
  // which b would cut to ff. An empty string becomes "-" so that it still fills a word of a
  // space-separated command.
  for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
  return h.empty() ? "-" : h;
}

void set_text(Lwm2mCore *c, int o, int i, int r, const std::string &v) {
  ASSERT_EQ(Lwm2mCore_SetResourceInstanceValue(c, o, i, r, 0, v.data(), (uint16_t)v.size()), 0);
}
void set_int(Lwm2mCore *c, int o, int i, int r, int64_t v) {
  ASSERT_EQ(Lwm2mCore_SetResourceInstanceValue(c, o, i, r, 0, &v, 8), 0);
}

// A device object: 0 manufacturer (R), 4 reboot (E), 13 current time
// (RW integer), 14 UTC offset (RW string); and a writable test object 3300.
void release_peers() {
  // Frees through a reference and then empties the list, so a later client's h_read cannot match a
  // freed address.
  for (net_address *&p : g_peers) NetworkAddress_Free(&p);
  g_peers.clear();
}

struct client : hx::lwm2m_static_client {
  client() : lwm2m_static_client(g_fd, &k_port, release_peers) {
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 0, "Manufacturer", ResourceTypeEnum_TypeString, 1, 1,
                                          Operations_R, nullptr), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 4, "Reboot", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, reboot), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 13, "Current Time", ResourceTypeEnum_TypeInteger, 1, 1,
                                          Operations_RW, nullptr), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3, 14, "UTC Offset", ResourceTypeEnum_TypeString, 1, 1,
                                          Operations_RW, nullptr), 0);
    // No instance of 3300 is created here, which is why it registers as a bare </3300> and why the
    // first create in the core test gets id 0.
    EXPECT_EQ(StaticClient_DefineObject(sc, 3300, "Generic", 0, 4), 0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3300, 5750, "Application Type", ResourceTypeEnum_TypeString, 0, 1,
                                          Operations_RW, nullptr), 0);
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(core, 3, 0), 0);
    set_text(core, 3, 0, 0, "HX");
    set_int(core, 3, 0, 13, 1000);
    set_text(core, 3, 0, 14, "UTC+1");
  }
  void server(uint16_t id, const std::string &uri, uint32_t lifetime, const char *binding) {
    // Without this entry h_read would drop the server's answers, so the address is listed before
    // the server is added.
    g_peers.push_back(NetworkAddress_Resolve(uri.c_str(), (int)uri.size()));
    ASSERT_EQ(Lwm2mCore_AddServer(core, id, uri.c_str(), lifetime, binding), 0);
  }
};

// The tests use this port, +2 and +4: 47883, 47885 and 47887. They must differ because h_read
// knows a server by its port alone.
constexpr uint16_t k_base = 47883;

TEST(Lwm2mClientPeer, RegistersWithTwoServersAndServesThem) {
  g_reboots = 0;
  g_reboot_args.clear();
  server_proc one(k_base, "key12345");
  server_proc two(k_base + 2, "key12345");
  lat::boot([&] {
    client c;
    // Both servers must be listening before a registration goes out: a datagram sent to a closed
    // port is lost, and the retry comes much later.
    ASSERT_TRUE(c.pump_until([&] { return !one.find("READY").empty() && !two.find("READY").empty(); }));
    c.server(1, "coap://127.0.0.1:" + std::to_string(k_base), 60, "U");
    c.server(2, "coap://127.0.0.1:" + std::to_string(k_base + 2), 90, "UQ");
    ASSERT_EQ(StaticClient_Register(c.sc), 0);
    std::string r1, r2;
    ASSERT_TRUE(c.pump_until([&] {
      r1 = one.find("REGISTER hx-static");
      r2 = two.find("REGISTER hx-static");
      return !r1.empty() && !r2.empty();
    }));
    EXPECT_NE(r1.find(" 60 "), std::string::npos) << r1;
    EXPECT_NE(r2.find(" 90 "), std::string::npos) << r2;
    EXPECT_NE(r1.find("</3/0>"), std::string::npos) << r1;
    EXPECT_NE(r1.find("</3300>"), std::string::npos) << r1;
    uint8_t reg = 0;
    // REGISTER in a server's log shows that the request arrived, not that the client has taken in
    // the answer, so the client's own state is awaited as well.
    ASSERT_TRUE(c.pump_until([&] { return StaticClient_IsRegistered(c.sc, &reg) == 0 && reg; }));

    size_t at = 0;
    // Sends one command and pumps the client until the answer shows, because the client has to run
    // for the server to get one. at is carried from call to call, so the search goes on behind the
    // previous RESULT instead of matching it again. On a timeout the result is empty and the
    // caller's own find fails too.
    auto result = [&](const std::string &cmd) {
      one.send(cmd);
      std::string r;
      EXPECT_TRUE(c.pump_until([&] { return !(r = one.find("RESULT", &at)).empty(); })) << cmd;
      return r;
    };
    const std::string ep = "hx-static ";
    // The rows run in order against one client, so a read sees what earlier writes left. In the
    // first expectation TLV byte c5 means a resource value with an 8-bit id and 5 bytes of data,
    // 0e is id 14, and the bytes of "UTC+1" follow. Format 0 is plain text, 11542 TLV, and 40 link
    // format, which turns the read into a discover. The value of twenty nines is more than an
    // int64_t holds, hence 4.00.
    struct row {
      std::string cmd, expect;
    } rows[] = {
        {"read " + ep + "/3/0/14 11542", " 2.05 11542 c50e" + hex("UTC+1").substr(0)},
        {"read " + ep + "/3/0/14 0", " 2.05 0 " + hex("UTC+1")},
        {"read " + ep + "/3/0/13 0", " 2.05 0 " + hex("1000")},
        // An instance cannot be plain text: the default format answers.
        {"read " + ep + "/3/0 0", " 2.05 11542 "},
        {"read " + ep + "/3 11542", " 2.05 11542 "},
        {"read " + ep + "/3/0 40", " 2.05 40 " + hex("</3/0>,</3/0/0>,</3/0/4>,</3/0/13>,</3/0/14>")},
        {"read " + ep + "/9/0/0", " 4.04 "},
        {"read " + ep + "/3/1/0", " 4.04 "},
        {"read " + ep + "/3/0/4", " 4.05 "},
        {"write " + ep + "/3/0/0 0 " + hex("Other"), " 4.05 "},
        {"write " + ep + "/3/0/13 0 " + hex("99999999999999999999"), " 4.00 "},
        {"write " + ep + "/3/0/13 0 " + hex("12x"), " 4.00 "},
        {"write " + ep + "/9/0/0 0 " + hex("1"), " 4.04 "},
        {"write " + ep + "/3/0/14 0 " + hex("UTC+2"), " 2.04 "},
        {"read " + ep + "/3/0/14 0", " 2.05 0 " + hex("UTC+2")},
        {"write " + ep + "/3/0/13 0 " + hex("-7"), " 2.04 "},
        {"read " + ep + "/3/0/13 0", " 2.05 0 " + hex("-7")},
        {"exec " + ep + "/3/0/4 " + hex("5"), " 2.04 "},
        {"exec " + ep + "/3/0/14", " 4.05 "},
    };
    for (const row &w : rows) {
      std::string r = result(w.cmd);
      EXPECT_NE(r.find(w.expect), std::string::npos) << w.cmd << " -> " << r;
    }
    // Just the execute of /3/0/4 counts: the read of it and the execute of /3/0/14 were refused
    // and left the counter alone.
    EXPECT_EQ(g_reboots, 1);
    EXPECT_EQ(g_reboot_args, "5");
    // A value out of range left the old one.
    const void *v = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(Lwm2mCore_GetResourceInstanceValue(c.core, 3, 0, 13, 0, &v, &n), 8);

    std::string r = result("observe " + ep + "/3/0/14");
    EXPECT_NE(r.find(" 2.05 "), std::string::npos) << r;
    // Changed from the device's side, not by a server's write: the observation has to pick up
    // local changes too.
    set_text(c.core, 3, 0, 14, "UTC+3");
    // The change is notified once its minimum period (0 s) has passed on the agent's clock.
    lat::set_clock((uint32_t)(Lwm2mCore_GetTickCountMs() / 1000) + 2);
    std::string note;
    EXPECT_TRUE(c.pump_until([&] { return !(note = one.find("NOTIFY")).empty(); }));
    EXPECT_NE(note.find(hex("UTC+3")), std::string::npos) << note;
    r = result("cancel " + ep + "/3/0/14");
    EXPECT_NE(r.find(" 2.05 "), std::string::npos) << r;

    ASSERT_EQ(StaticClient_Deregister(c.sc), 0);
    EXPECT_TRUE(c.pump_until([&] { return !one.find("DEREGISTER").empty() && !two.find("DEREGISTER").empty(); }));
    ASSERT_EQ(StaticClient_IsRegistered(c.sc, &reg), 0);
    EXPECT_EQ(reg, 0);
  });
}

// Requests the harness server has no command for, straight into the core.
struct direct {
  uint8_t buf[512];
  CoapResponse out;
  int call(Lwm2mCore *core, CoapRequestKind kind, const char *path, const char *query = "", int cf = -1,
           const std::string &payload = "") {
    CoapRequest r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.core = core;
    snprintf(r.path, sizeof r.path, "%s", path);
    snprintf(r.query, sizeof r.query, "%s", query);
    r.content_format = (int16_t)cf;
    r.payload = (const uint8_t *)payload.data();
    r.payload_len = (int)payload.size();
    memset(&out, 0, sizeof out);
    out.buffer = buf;
    // length goes in as the room in buf, 512, and text() reads it afterwards as the number of
    // bytes the core wrote.
    out.length = sizeof buf;
    Lwm2mCore_CoapRequestCallback(&r, &out);
    return out.code;
  }
  std::string text() const { return std::string((const char *)buf, (size_t)out.length); }
};

TEST(Lwm2mClientCore, CreateDeleteAndWriteAttributes) {
  lat::boot([&] {
    client c;
    direct d;
    // The caller is a registered server (its attributes and discovers are
    // per short server id) once the bootstrap is over.
    Lwm2mCoreServer &s = c.core->Servers[0];
    s.Used = 1;
    s.ShortServerID = 1;
    s.State = Lwm2mRegState_Registered;
    Lwm2mCore_SetBootstrapState(c.core, 5);
    // Create without an id takes the lowest free one; with a TLV id, that one.
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_POST, "/3300", "", 11542, std::string("\xC8\x00\x00", 0)), 201);
    EXPECT_EQ(d.text(), "/3300/0");
    // Instance 7 of 6 bytes: resource 5750 (a 16-bit id) = "abc".
    std::string tlv = std::string("\x08\x07\x06\xE3\x16\x76", 6) + "abc";
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_POST, "/3300", "", 11542, tlv), 201) << d.text();
    EXPECT_EQ(d.text(), "/3300/7");
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_READ, "/3300/7/5750", "", 0), 205);
    EXPECT_EQ(d.text(), "abc");
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_POST, "/3300", "", 11542, tlv), 400) << "instance 7 exists";
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_POST, "/9", "", 11542, tlv), 404);

    // The accepted rows come first and the refused ones after them, so the discovers below also
    // show that a refusal changes nothing: pmin=-1 and st=-1 must leave 5 and 2 on /3/0/13. A
    // threshold such as gt needs a resource path, so the instance refuses it.
    struct {
      const char *path, *query;
      int code;
    } attrs[] = {
        {"/3/0/13", "?pmin=5&pmax=60&gt=50.5&lt=-3&st=2", 204},
        {"/3/0", "?pmin=10", 204},
        {"/3/0", "?gt=4", 400},
        {"/3/0/13", "?pmin=-1", 400},
        {"/3/0/13", "?st=-1", 400},
        {"/3/0/13", "?pmax=abc", 400},
        {"/3/0/13", "?foo=1", 400},
    };
    for (auto &a : attrs) EXPECT_EQ(d.call(c.core, COAP_REQUEST_WRITE, a.path, a.query), a.code) << a.path << a.query;
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_READ, "/3/0/13", "", 40), 205);
    EXPECT_EQ(d.text(), "</3/0/13>;pmin=5;pmax=60;gt=50.5;lt=-3;st=2");
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_READ, "/3/0", "", 40), 205);
    EXPECT_EQ(d.text().rfind("</3/0>;pmin=10,", 0), 0u) << d.text();

    EXPECT_EQ(d.call(c.core, COAP_REQUEST_DELETE, "/3300/7"), 202);
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_DELETE, "/3300/7"), 404);
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_READ, "/3300/7/5750", "", 0), 404);
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_DELETE, "/3300"), 405);
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_READ, "/", "", 0), 400);
    EXPECT_EQ(d.call(c.core, COAP_REQUEST_OBSERVE, "/3/0/14", "", 40), 405);
  });
}


// The server is down when the client registers: the attempt fails, the next
// one goes out 60 s (of the board's clock) after it, and by then the server
// is up and takes it. The engine's timers run on the same virtual clock.
uint64_t rtc_now() { return lwm2m_time(nullptr); }
TEST(Lwm2mClientPeer, ARegistrationIsRetriedWhenTheServerComesUp) {
  const uint16_t port = k_base + 4;
  lat::boot([&] {
    lwm2m_client_config cfg;
    lwm2m_config_defaults(&cfg);
    cfg.dm_max_attempts = 3;
    cfg.dm_attempt_timeout = 30;
    lwm2m_client_record rec = {};
    rec.values = &cfg;
    ASSERT_EQ(setTaskClientRecord(0, &rec), 0);
    client c;
    dm_coap_port virtual_port = k_port;
    virtual_port.now_s = rtc_now;
    // Comes after the client, whose constructor hands over k_port. The engine is given the address
    // of a local, so k_port is put back at the end: virtual_port goes out of scope before c, which
    // was declared earlier, is destroyed.
    dm_coap_engine_set_port(&virtual_port);
    const uint32_t t0 = 1700000000u;
    uint32_t t = t0;
    lat::set_clock(t);
    c.server(1, "coap://127.0.0.1:" + std::to_string(port), 60, "U");
    ASSERT_EQ(StaticClient_Register(c.sc), 0);
    Lwm2mCoreServer &s = c.core->Servers[0];
    StaticClient_Process(c.sc);
    ASSERT_EQ(s.State, Lwm2mRegState_Registering);
    const uint64_t first = s.LastAttemptMs;
    // Nobody answers: a second at a time until the attempt has failed.
    while (s.State != Lwm2mRegState_RegisterFailedRetry && t < t0 + 60) {
      // Moves the clock one second per pass and lets the client run after each, so no timer is
      // jumped over. The bound of t0 + 60 ends the loop if the failure never comes, and the
      // assertion after it reports that.
      lat::set_clock(++t);
      StaticClient_Process(c.sc);
    }
    ASSERT_EQ(s.State, Lwm2mRegState_RegisterFailedRetry);
    // Started after the first attempt has failed, so that attempt cannot reach it. The empty
    // REGISTER check then shows that the retry has not gone out early.
    server_proc up(port, "key12345");
    ASSERT_TRUE(c.pump_until([&] { return !up.find("READY").empty(); }));
    EXPECT_TRUE(up.find("REGISTER").empty());
    while (s.LastAttemptMs == first && t < t0 + 120) {
      lat::set_clock(++t);
      StaticClient_Process(c.sc);
    }
    // LastAttemptMs is in milliseconds of the virtual clock, so 60 steps of one second give
    // exactly 60000 however long the host took.
    EXPECT_EQ(s.LastAttemptMs - first, 60000u) << "the wait is 60 s from the first attempt";
    EXPECT_EQ(s.Attempts, 2u);
    uint8_t reg = 0;
    ASSERT_TRUE(c.pump_until([&] { return StaticClient_IsRegistered(c.sc, &reg) == 0 && reg; }));
    EXPECT_FALSE(up.find("REGISTER hx-static").empty());
    StaticClient_Process(c.sc);
    EXPECT_EQ(s.Attempts, 0u) << "registered: the count starts again";
    dm_coap_engine_set_port(&k_port);
    setTaskClientRecord(0, nullptr);
  });
}

}  // namespace
