// The agent's CoAP side (bridge, engine, codec and the DTLS layer on mbed
// TLS) against the LwM2M server of tests/harness on libcoap3, over the
// host's loopback: registration, update and deregistration over coap://
// and coaps:// with the PSK, the server's read, write, execute, observe
// with a notification and cancel, each answer judged by libcoap3; a wrong
// PSK refused. The core is the test's own handler; datagrams go through
// host UDP sockets in place of the stack's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_abstraction.h"
#include "dtls_abstraction.h"
#include "loopback_port.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_server_proc.h"

namespace {

using server_proc = hx::lwm2m_server_proc;

// Shared by raw_send and h_read. The session constructor opens it and the destructor closes it, so
// one session may live at a time.
int g_fd = -1;

// The port is copied without a byte swap because the record already holds it in network order, as
// sockaddr_in does. Only the IPv4 member of the union is read, so peers here must be IPv4.
sockaddr_in host_of(const net_address *a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = a->sa.port;
  memcpy(&s.sin_addr, &a->sa.u.v4.address, 4);
  return s;
}

// Returns 1 only when the whole datagram was taken. It serves twice: h_send calls it for finished
// datagrams, and the DTLS layer gets it through DTLS_SetRawSend for the records it sends by
// itself.
int raw_send(NetworkSocket *, const net_address *to, const uint8_t *d, int n) {
  sockaddr_in s = host_of(to);
  return sendto(g_fd, d, (size_t)n, 0, (sockaddr *)&s, sizeof s) == n;
}

// For a secure peer, a false from DTLS_Encrypt, as while the handshake still runs, becomes
// NET_SEND_PENDING and not a failure. The static buffer is sent before the next call can overwrite
// it.
int32_t h_send(NetworkSocket *sock, net_address *to, const uint8_t *d, uint32_t n) {
  if (to->secure) {
    static uint8_t c[DTLS_BUFFER_SIZE];
    int cl = 0;
    if (!DTLS_Encrypt(to, d, (int)n, c, sizeof c, &cl, sock)) return NET_SEND_PENDING;
    return raw_send(sock, to, c, cl) ? 0 : NET_SEND_FAILED;
  }
  return raw_send(sock, to, d, (int)n) ? 0 : NET_SEND_FAILED;
}

// Peers are the servers the test resolved; a datagram names its port.
std::vector<net_address *> g_peers;
// The return value is 1 on every path, so only *len tells the caller whether there is something to
// process. Handshake records, unknown senders and an empty socket all leave it at 0.
int h_read(NetworkSocket *sock, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
  *len = 0;
  sockaddr_in s{};
  socklen_t sl = sizeof s;
  // Must not block, since pump_until calls the process step in a loop and checks its condition
  // between steps.
  ssize_t n = recvfrom(g_fd, buf, size, MSG_DONTWAIT, (sockaddr *)&s, &sl);
  if (n <= 0) return 1;
  for (net_address *p : g_peers) {
    // Both ports are in network order and compare directly. The port alone identifies the peer,
    // which is enough while every server sits on the same loopback address.
    if (p->sa.port != s.sin_port) continue;
    *from = p;
    if (!p->secure) {
      *len = (uint32_t)n;
      return 1;
    }
    static uint8_t plain[DTLS_BUFFER_SIZE];
    int pl = 0;
    // A handshake record is consumed here and yields no application data, so the caller sees a
    // length of 0.
    if (!DTLS_Decrypt(p, buf, (int)n, plain, sizeof plain, &pl, sock) || pl <= 0) return 1;
    // A DTLS record's plaintext is shorter than the record, so it fits where the record was read.
    memcpy(buf, plain, (size_t)pl);
    *len = (uint32_t)pl;
    return 1;
  }
  return 1;
}
int32_t h_active() { return 1; }
// Whole seconds of a monotonic clock, so a change of the host's wall clock cannot disturb timeouts
// during a run.
uint64_t h_now() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
const dm_coap_port k_port = {h_send, h_read, h_active, h_now, coap_reset_observe_by_mid,
                             nullptr, nullptr, nullptr, nullptr};

// The test's core: one Integer-ish text resource, writable, and an executable one.
std::string g_value = "HX300";
// Filled by core on an observe request and handed back to coap_SendNotify, because a notification
// must carry the token of the observation it belongs to.
std::vector<uint8_t> g_observe_token;
int g_executed;
// The order of the branches matters: the write to /3/0/14 is caught first, and the later branch on
// the same path then answers whatever other kind arrives, be it read, observe or cancel. Codes are
// decimal, so 2.05 is 205.
void core(CoapRequest *r, CoapResponse *out) {
  std::string path = r->path;
  if (r->kind == COAP_REQUEST_WRITE && path == "/3/0/14") {
    // The payload is taken by its length; nothing here relies on a NUL behind it.
    g_value.assign((const char *)r->payload, (size_t)r->payload_len);
    out->code = 204;
    out->length = 0;
  } else if (r->kind == COAP_REQUEST_POST && path == "/3/0/4") {
    ++g_executed;
    out->code = 204;
    out->length = 0;
  } else if (path == "/3/0/14") {
    // Only an observe request stores its token, so a plain read in between leaves the one needed
    // for the notification alone.
    if (r->kind == COAP_REQUEST_OBSERVE) g_observe_token.assign(r->token, r->token + r->token_len);
    out->code = 205;
    out->content_format = 0;
    out->length = (int)g_value.size();
    memcpy(out->buffer, g_value.data(), g_value.size());
  } else {
    out->code = 404;
    out->length = 0;
  }
}
// Identity and key are returned with explicit lengths and no terminator. The key must equal the
// one given to server_proc in the tests that expect a session.
int psk_of(void *, uint8_t *id, int *il, uint8_t *key, int *kl) {
  memcpy(id, "node-1", 6);
  *il = 6;
  memcpy(key, "secretkey123", 12);
  *kl = 12;
  return 0;
}
const coap_core_ops k_ops = {nullptr, psk_of, nullptr, nullptr, nullptr};

// A code of 0 means that no answer has come yet, which is what the waiting loops test. The request
// keeps a pointer to this object, so it has to outlive the exchange.
struct reg_answer {
  int code = 0;
  std::string path;
};
void on_reg(void *ctx, void *, const char *path, int code, int, const uint8_t *, int) {
  auto *a = static_cast<reg_answer *>(ctx);
  a->code = code;
  a->path = path;
}

// Gives the payload form used in the server's command and result lines: "UTC+1" becomes
// 5554432b31. Iterating as unsigned char keeps bytes above 0x7F from being sign-extended into more
// than two digits.
std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
  return h;
}

// Runs the agent's process step until cond holds (a minute at most).
template <typename F>
bool pump_until(CoapInfo *info, F cond) {
  // The limit is measured on the monotonic clock. The condition is checked after each process
  // step, so at least one step runs even if it already holds.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    coap_Process(info);
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Builds the agent's side in order: socket, DTLS state, engine port, CoAP object, handlers. Tests
// create it inside lat::boot and add their peer afterwards.
struct session {
  CoapInfo *info;
  session() {
    g_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the kernel picks a free one for the client.
    bind(g_fd, (sockaddr *)&a, sizeof a);
    dtls_reset_state();
    dm_coap_engine_set_port(&k_port);
    info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
    // Handshake records leave through this hook, while encrypted application data comes back from
    // DTLS_Encrypt and leaves through h_send. Both end at the same socket.
    DTLS_SetRawSend(raw_send);
    coap_SetRequestHandler(info, core);
    // Only its address is used; the callbacks in this file never read it.
    static int core_ctx;
    coap_SetCoreContext(info, &core_ctx);
    coap_SetCoreOps(info, &k_ops);
  }
  // Peers are released after the sessions that were made for them, and the socket closes last, so
  // anything sent during teardown still has a descriptor to go to.
  ~session() {
    coap_Destroy(info);
    DTLS_FreeTaskSessions();
    dm_coap_engine_set_port(nullptr);
    for (net_address *&p : g_peers) NetworkAddress_Free(&p);
    g_peers.clear();
    close(g_fd);
  }
  // Must run before the first answer is expected, since h_read drops datagrams from ports that are
  // not in g_peers. The reference taken here is given back by the session destructor.
  void peer(const std::string &uri) { g_peers.push_back(NetworkAddress_Resolve(uri.c_str(), (int)uri.size())); }
};

// Four servers' ports in a row (each a plain and a DTLS port), this
// process's own: trees that run side by side must not reach each other's.
const uint16_t k_port_base = harness::free_loopback_ports(8);

// One full client life: register, serve the server's commands, notify, update, deregister. A
// failed ASSERT leaves only this function, not the calling test.
void register_and_serve(server_proc &srv, session &s, const std::string &base, const char *ep) {
  reg_answer reg;
  std::string uri = base + "/rd?ep=" + ep + "&lt=60&lwm2m=1.1";
  // Content format 40 is the link format, and the 6 bytes of payload are the object list. The
  // later update and delete pass -1 and no payload.
  coap_createCoapRequest(DM_COAP_POST, uri.c_str(), 40, 0, (const uint8_t *)"</3/0>", 6, on_reg, &reg);
  ASSERT_TRUE(pump_until(s.info, [&] { return reg.code != 0; })) << "no answer to the registration";
  ASSERT_EQ(reg.code, 201);
  std::string line;
  ASSERT_TRUE(pump_until(s.info, [&] { return !(line = srv.find(std::string("REGISTER ") + ep)).empty(); }));
  EXPECT_NE(line.find("</3/0>"), std::string::npos);
  EXPECT_EQ(reg.path.rfind("/rd/", 0), 0u) << reg.path;

  // The position is kept across all commands, so each search goes on behind the last RESULT and an
  // old line cannot pass for the new answer.
  size_t at = 0;
  auto result = [&](const std::string &cmd) {
    srv.send(cmd);
    std::string r;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a lambda that returns a value. On a
    // timeout the string stays empty and the caller's check fails too.
    EXPECT_TRUE(pump_until(s.info, [&] { return !(r = srv.find("RESULT", &at)).empty(); })) << cmd;
    return r;
  };
  // The line holds code, content format and payload in hex. Comparing with g_value rather than a
  // literal makes this hold for whatever value is there on entry.
  std::string r = result(std::string("read ") + ep + " /3/0/14");
  EXPECT_NE(r.find(" 2.05 0 " + hex(g_value)), std::string::npos) << r;
  r = result(std::string("write ") + ep + " /3/0/14 0 " + hex("UTC+1"));
  EXPECT_NE(r.find(" 2.04 "), std::string::npos) << r;
  EXPECT_EQ(g_value, "UTC+1");
  r = result(std::string("exec ") + ep + " /3/0/4");
  EXPECT_NE(r.find(" 2.04 "), std::string::npos) << r;
  r = result(std::string("read ") + ep + " /9/9/9");
  EXPECT_NE(r.find(" 4.04 "), std::string::npos) << r;

  // Cleared first, so that a non-empty token afterwards proves this observe request reached core.
  g_observe_token.clear();
  r = result(std::string("observe ") + ep + " /3/0/14");
  EXPECT_NE(r.find(" 2.05 0 " + hex("UTC+1")), std::string::npos) << r;
  ASSERT_FALSE(g_observe_token.empty());
  // Changed before notifying, so the value in the NOTIFY line cannot be mistaken for the one in
  // the observe answer.
  g_value = "UTC+2";
  // The last argument is the observe number, and the server prints it ahead of the content format:
  // " 2 0 " is number 2, format 0.
  uint16_t mid = coap_SendNotify(s.info, base.c_str(), g_observe_token.data(), (int)g_observe_token.size(), 0,
                                 (const uint8_t *)g_value.data(), (int)g_value.size(), 2);
  ASSERT_NE(mid, 0);
  std::string n;
  EXPECT_TRUE(pump_until(s.info, [&] { return !(n = srv.find("NOTIFY")).empty(); }));
  EXPECT_NE(n.find(" 2 0 " + hex("UTC+2")), std::string::npos) << n;
  r = result(std::string("cancel ") + ep + " /3/0/14");
  EXPECT_NE(r.find(" 2.05 "), std::string::npos) << r;

  reg_answer upd;
  // reg.path starts with a slash, so it can be appended to the base directly; the server's lines
  // lack that slash, hence the substr(1) below.
  std::string loc = base + reg.path + "?lt=120";
  coap_createCoapRequest(DM_COAP_POST, loc.c_str(), -1, 0, nullptr, 0, on_reg, &upd);
  ASSERT_TRUE(pump_until(s.info, [&] { return upd.code != 0; }));
  EXPECT_EQ(upd.code, 204);
  EXPECT_TRUE(pump_until(s.info, [&] { return !srv.find("UPDATE " + reg.path.substr(1) + " lt=120").empty(); }));
  reg_answer del;
  coap_createCoapRequest(DM_COAP_DELETE, (base + reg.path).c_str(), -1, 0, nullptr, 0, on_reg, &del);
  ASSERT_TRUE(pump_until(s.info, [&] { return del.code != 0; }));
  EXPECT_EQ(del.code, 202);
  EXPECT_TRUE(pump_until(s.info, [&] { return !srv.find("DEREGISTER " + reg.path.substr(1)).empty(); }));
}

TEST(DmCoapServerPeer, PlainCoapRegistersAndIsServed) {
  server_proc srv(k_port_base, "secretkey123");
  lat::boot([&] {
    session s;
    // Waiting for READY keeps the first datagram from reaching a port nobody listens on yet.
    ASSERT_TRUE(pump_until(s.info, [&] { return !srv.find("READY").empty(); }));
    std::string base = "coap://127.0.0.1:" + std::to_string(k_port_base);
    s.peer(base);
    register_and_serve(srv, s, base, "hx-plain");
  });
}

TEST(DmCoapServerPeer, CoapsWithThePskRegistersAndIsServed) {
  server_proc srv(k_port_base + 2, "secretkey123");
  lat::boot([&] {
    session s;
    ASSERT_TRUE(pump_until(s.info, [&] { return !srv.find("READY").empty(); }));
    // The server gets the plain port of its pair, and the DTLS port is the next one: pair 2 and 3
    // here, so coaps goes to offset 3.
    std::string base = "coaps://127.0.0.1:" + std::to_string(k_port_base + 3);
    s.peer(base);
    register_and_serve(srv, s, base, "hx-secure");
  });
}

TEST(DmCoapServerPeer, LostDtlsSessionIsMadeAfresh) {
  // Held by pointer so that the process can be ended and started again on the same ports in the
  // middle of the test.
  auto srv = std::make_unique<server_proc>(k_port_base + 6, "secretkey123");
  lat::boot([&] {
    session s;
    ASSERT_TRUE(pump_until(s.info, [&] { return !srv->find("READY").empty(); }));
    std::string base = "coaps://127.0.0.1:" + std::to_string(k_port_base + 7);
    s.peer(base);
    const std::string rd = base + "/rd?ep=hx-again&lt=60";
    reg_answer first;
    coap_createCoapRequest(DM_COAP_POST, rd.c_str(), 40, 0, (const uint8_t *)"</3/0>", 6, on_reg, &first);
    ASSERT_TRUE(pump_until(s.info, [&] { return first.code != 0; }));
    ASSERT_EQ(first.code, 201);
    // The server restarts and knows the session no more; the core closes
    // it before registering again, so the next exchange shakes hands anew.
    srv.reset();
    srv = std::make_unique<server_proc>(k_port_base + 6, "secretkey123");
    ASSERT_TRUE(pump_until(s.info, [&] { return !srv->find("READY").empty(); }));
    coap_ResetDtlsSession(base.c_str());
    // The peer record itself survives the reset and stays in g_peers; only its session is gone, so
    // h_read can still match the new server's datagrams.
    EXPECT_FALSE(DTLS_IsConnected(g_peers[0]));
    reg_answer again;
    coap_createCoapRequest(DM_COAP_POST, rd.c_str(), 40, 0, (const uint8_t *)"</3/0>", 6, on_reg, &again);
    ASSERT_TRUE(pump_until(s.info, [&] { return again.code != 0; }));
    EXPECT_EQ(again.code, 201);
    EXPECT_TRUE(pump_until(s.info, [&] { return !srv->find("REGISTER hx-again").empty(); }));
  });
}

TEST(DmCoapServerPeer, WrongPskIsRefused) {
  server_proc srv(k_port_base + 4, "anotherkey99");
  lat::boot([&] {
    session s;
    ASSERT_TRUE(pump_until(s.info, [&] { return !srv.find("READY").empty(); }));
    std::string base = "coaps://127.0.0.1:" + std::to_string(k_port_base + 5);
    s.peer(base);
    reg_answer reg;
    coap_createCoapRequest(DM_COAP_POST, (base + "/rd?ep=hx-bad&lt=60").c_str(), 40, 0, (const uint8_t *)"</3/0>", 6,
                           on_reg, &reg);
    // The server drops the client's Finished; the handshake runs out of
    // its retransmissions and nothing is registered.
    EXPECT_TRUE(pump_until(s.info, [&] { return lat::traced("DTLS handshake failed"); }));
    // Any code but 201 will do, including 0 when the callback was never called.
    EXPECT_NE(reg.code, 201);
    srv.send("list");
    // END closes the listing. Only after it has arrived does a missing CLIENT line mean that the
    // client is not registered.
    EXPECT_TRUE(pump_until(s.info, [&] { return !srv.find("END").empty(); }));
    EXPECT_EQ(srv.find("CLIENT hx-bad"), "");
  });
}

}  // namespace
