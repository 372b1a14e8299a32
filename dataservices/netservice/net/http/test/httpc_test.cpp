// The HTTP client over the module's loopback against servers of the test's
// own (threads on the stack's sockets): the requests as they leave, sized
// and chunked bodies split across reads in every place, a server that goes
// quiet or closes early, the session limits, caller values that would
// write header lines of their own, and the kernel calls' ownership checks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "httpc_i.h"
#include "httpc_resolver.h"
#include "kernel_fixture.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "tx_api.h"

namespace {

using net_test::ip;

struct delivery {
  int32_t state;
  uint32_t code;
  std::string data;
  std::string header;
  uint32_t length;
};

struct recorder {
  std::mutex m;
  std::vector<delivery> got;
  std::atomic<int> count{0};
  std::atomic<bool> final{false};
  size_t size() {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  }
  std::string body() {
    std::lock_guard<std::mutex> l(m);
    std::string b;
    for (const delivery &d : got) b += d.data;
    return b;
  }
};

void record(void *arg, int32_t state, void *response) {
  auto *r = static_cast<recorder *>(arg);
  const auto *rsp = static_cast<const httpc_response *>(response);
  delivery d{state, rsp->resp_code, {}, {}, rsp->length};
  if (rsp->data) d.data.assign(static_cast<const char *>(rsp->data), rsp->length);
  if (rsp->header) d.header.assign(static_cast<const char *>(rsp->header), rsp->header_length);
  {
    std::lock_guard<std::mutex> l(r->m);
    r->got.push_back(d);
  }
  r->count++;
  if (state <= 0) r->final = true;
}

template <typename F> bool wait_for(F f, int ticks = 60000) {
  for (int i = 0; i < ticks; i++) {
    if (f()) return true;
    tx_thread_sleep(1);
  }
  return f();
}

void with_client(const std::function<void()> &body) {
  net_test::with_stack([&] {
    if (!httpc_g.started) {
      ASSERT_EQ(httpc_init(), 0);
    }
    body();
    zubo_httpc_stop();
  });
}

zubo_sockaddr_in addr4(uint16_t port) {
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_port = net_swap16(port);
  a.sin_addr = ip("127.0.0.1");
  return a;
}

// A server on 127.0.0.1:port that answers each accepted connection's
// requests with a script; its thread runs for the test.
struct server {
  int32_t listener = -1;
  kt::thread t;
  std::mutex m;
  std::vector<std::string> requests;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};

  // Reads one request: its header and the body its Content-length tells.
  // The buffer is the server's: the thread may be ended inside a read,
  // holding nothing of the host's heap.
  char buf[16384];
  uint32_t len = 0;
  bool read_request(int32_t d) {
    len = 0;
    for (;;) {
      buf[len] = 0;
      if (const char *eoh = strstr(buf, "\r\n\r\n")) {
        uint32_t cl = 0;
        const char *at = strstr(buf, "Content-length: ");
        if (at && at < eoh) cl = static_cast<uint32_t>(strtoul(at + 16, nullptr, 10));
        if (len >= static_cast<uint32_t>(eoh - buf) + 4 + cl) return true;
      }
      if (len >= sizeof buf - 1) return false;
      int32_t n = zubo_recv(d, buf + len, static_cast<int32_t>(sizeof buf - 1 - len), 0);
      if (n <= 0) return false;
      len += static_cast<uint32_t>(n);
    }
  }

  // script(connection index, descriptor, request) answers one request;
  // false closes the connection.
  void start(uint16_t port, std::function<bool(int, int32_t, const std::string &)> script) {
    listener = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in a = addr4(port);
    ASSERT_EQ(zubo_bind(listener, &a, sizeof a), 0);
    ASSERT_EQ(zubo_listen(listener, 2), 0);
    t.create("server", 30, [this, script] {
      for (int c = 0;; c++) {
        uint8_t peer[32];
        uint32_t plen = sizeof peer;
        int32_t d = zubo_accept(listener, peer, &plen);
        if (d < 0) break;
        accepted++;
        for (;;) {
          if (!read_request(d)) break;
          {
            std::lock_guard<std::mutex> l(m);
            requests.emplace_back(buf, len);
          }
          if (!script(c, d, requests.back())) break;
        }
        zubo_socketclose(d);
      }
      done = true;
    });
  }
  std::string request(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return i < requests.size() ? requests[i] : std::string();
  }
  size_t request_count() {
    std::lock_guard<std::mutex> l(m);
    return requests.size();
  }
  ~server() {
    if (listener >= 0) zubo_socketclose(listener);
  }
};

void send_text(int32_t d, const std::string &s) {
  size_t at = 0;
  while (at < s.size()) {
    int32_t n = zubo_send(d, s.data() + at, static_cast<int32_t>(s.size() - at), 0);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// ---- requests as they leave ---------------------------------------------------

TEST(HttpClient, AGetCarriesTheDefaultFieldsAndASizedBodyComesInTwoReads) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7400, [&](int, int32_t d, const std::string &) {
      send_text(d, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: b\r\n\r\nhello");
      // The rest only after the first part was delivered: a read of its own.
      wait_for([&] { return r.count.load() >= 1; });
      send_text(d, "world");
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 256, 256);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7400), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "index.html"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(srv.request(0),
              "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:7400\r\nAccept: text/html, */*\r\n"
              "User-Agent: OKA Client\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-length: 0\r\nConnection: keep-alive\r\nCache-control: no-cache\r\n\r\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.got[0].state, HTTPC_RX_MORE_DATA);
    EXPECT_EQ(r.got[0].code, 200u);
    EXPECT_EQ(r.got[0].header, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: b\r\n\r\n");
    EXPECT_EQ(r.got[1].state, HTTPC_RX_FINISHED);
    EXPECT_EQ(r.got[1].header, "") << "the header goes with the first delivery only";
    EXPECT_EQ(r.body(), "helloworld");
    // The same connection serves the next request; a space is sent as %20
    // and the parameters follow the target.
    r.final = false;
    ASSERT_EQ(zubo_httpc_set_param(h, "a b", "x&y"), 0);
    ASSERT_EQ(zubo_httpc_set_param(h, "k", "~v."), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/p q"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(srv.accepted.load(), 1);
    EXPECT_EQ(srv.request(1).substr(0, srv.request(1).find("\r\n")), "GET /p%20q?a+b=x%26y&k=~v. HTTP/1.1");
    EXPECT_EQ(srv.request(1).find("Content-length"), std::string::npos) << "not for a GET with parameters";
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
  });
}

// A host name is named through the resolver registered with the client:
// the session connects where it says; with no resolver a name does not
// resolve and nothing is connected.
std::vector<std::pair<std::string, uint16_t>> g_asked;
int resolve_web_test(const char *host, httpc_host_addr *address) {
  g_asked.emplace_back(host, address->family);
  if (strcmp(host, "web.test") != 0 || address->family != ZUBO_AF_INET) return -1;
  address->addr.v4 = net_test::ip("127.0.0.1");
  return 0;
}

TEST(HttpClient, AHostNameConnectsWhereTheRegisteredResolverSays) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7409, [&](int, int32_t d, const std::string &) {
      send_text(d, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 256, 256);
    ASSERT_NE(h, 0u);
    httpc_resolver_set(nullptr);
    EXPECT_EQ(zubo_httpc_connect(h, "web.test", 7409), HTTPC_ERR_CONNECT);
    EXPECT_EQ(srv.accepted.load(), 0);
    g_asked.clear();
    httpc_resolver_set(resolve_web_test);
    ASSERT_EQ(zubo_httpc_connect(h, "web.test", 7409), 0);
    EXPECT_EQ(g_asked, (std::vector<std::pair<std::string, uint16_t>>{{"web.test", ZUBO_AF_INET}}));
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_NE(srv.request(0).find("\r\nHost: web.test:7409\r\n"), std::string::npos);
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
  });
}

TEST(HttpClient, EachMethodsRequestLineLengthAndBody) {
  struct method_case {
    uint8_t method;
    const char *line;
    bool length, body;
  };
  const method_case cases[] = {
      {HTTPC_POST, "POST /r HTTP/1.1", true, true},   {HTTPC_PUT, "PUT /r HTTP/1.1", true, true},
      {HTTPC_PATCH, "PATCH /r HTTP/1.1", true, true}, {HTTPC_HEAD, "HEAD /r HTTP/1.1", false, false},
      {HTTPC_GET, "GET /r HTTP/1.1", true, false},
  };
  with_client([&] {
    recorder r;
    server srv;
    srv.start(7401, [&](int, int32_t d, const std::string &) {
      send_text(d, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 128);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7401), 0);
    size_t n = 0;
    for (const method_case &c : cases) {
      r.final = false;
      ASSERT_EQ(zubo_httpc_add_header_field(h, "X-Token", "t 1"), 0);
      if (c.method != HTTPC_GET) {
        ASSERT_EQ(zubo_httpc_set_body(h, "{\"v\":1}", 7), 0);
      }
      ASSERT_EQ(zubo_httpc_request(h, c.method, "/r"), 0);
      ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
      const std::string req = srv.request(n++);
      EXPECT_EQ(req.substr(0, req.find("\r\n")), c.line);
      const std::string fields = c.length ? (c.body ? "Content-length: 7\r\n" : "Content-length: 0\r\n") : "";
      EXPECT_NE(req.find("Host: 127.0.0.1:7401\r\n" + fields + "X-Token: t 1\r\n\r\n"), std::string::npos) << req;
      EXPECT_EQ(req.find("User-Agent"), std::string::npos) << "the caller's fields replace the default ones";
      EXPECT_EQ(req.size() >= 7 && req.compare(req.size() - 7, 7, "{\"v\":1}") == 0, c.body) << req;
    }
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_FALSE(r.got.empty());
    const delivery &head = r.got[3];
    EXPECT_EQ(head.state, HTTPC_RX_FINISHED);
    EXPECT_EQ(head.data, "") << "a HEAD response has no data";
    EXPECT_EQ(head.length, 2u) << "its length is the Content-Length";
  });
}

// The Host line for each kind of host, written on a connected session.
TEST(HttpClient, TheHostLineNamesThePortUnlessItIsTheSchemesOwn) {
  struct host_case {
    const char *host;
    uint16_t port;
    uint8_t literal;
    const char *line;
  };
  const host_case cases[] = {
      {"example.com", 443, 0, "Host: example.com\r\n"},
      {"example.com", 80, 0, "Host: example.com\r\n"},
      {"example.com", 8080, 0, "Host: example.com:8080\r\n"},
      {"fe80::1", 8080, 1, "Host: [fe80::1]:8080\r\n"},
      {"2001:db8::5", 443, 1, "Host: [2001:db8::5]:443\r\n"},
  };
  with_client([&] {
    recorder r;
    server srv;
    srv.start(7402, [&](int, int32_t, const std::string &) { return true; });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7402), 0);
    size_t n = 0;
    for (const host_case &c : cases) {
      httpc_session *s = httpc_lock_session(h);
      ASSERT_NE(s, nullptr);
      strcpy(s->host, c.host);
      s->port = c.port;
      s->ipv6_literal = c.literal;
      s->method = HTTPC_GET;
      EXPECT_EQ(httpc_send_request(s, "/"), 0);
      s->request_pending = 0;
      httpc_unlock_session(s);
      ASSERT_TRUE(wait_for([&] { return srv.request_count() > n; }));
      EXPECT_NE(srv.request(n++).find("\r\n" + std::string(c.line)), std::string::npos) << c.host << ":" << c.port;
    }
  });
}

TEST(HttpClient, CallerValuesCannotWriteLinesOfTheirOwn) {
  with_client([] {
    recorder r;
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(zubo_httpc_add_header_field(h, "X-A", "v\r\nX-Evil: 1"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_add_header_field(h, "X-A\r\nX-Evil", "1"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_add_header_field(h, "X-A:", "1"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_add_header_field(h, "", "1"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_connect(h, "127.0.0.1\r\nX-Evil: 1", 80), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_request(h, HTTPC_GET, "/a HTTP/1.1\r\nX-Evil: 1\r\n"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_request(h, 7, "/"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_request(h, 0, "/"), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), HTTPC_ERR_ARG) << "not connected";
    // A field that just fits (name, ": ", value, CR LF = 64 bytes), then none.
    EXPECT_EQ(zubo_httpc_add_header_field(h, "N", std::string(59, 'v').c_str()), 0);
    EXPECT_EQ(zubo_httpc_add_header_field(h, "N", ""), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_set_body(h, std::string(65, 'b').data(), 65), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_set_body(h, std::string(64, 'b').data(), 64), 0);
  });
}

TEST(HttpClient, SessionLimitsAndTimeOutBounds) {
  with_client([] {
    recorder r;
    EXPECT_EQ(zubo_httpc_new_session(2999, 0, record, &r, 16, 16), 0u);
    EXPECT_EQ(zubo_httpc_new_session(0, 0, nullptr, &r, 16, 16), 0u);
    EXPECT_EQ(zubo_httpc_new_session(0, 0, record, &r, 0, 16), 0u);
    EXPECT_EQ(zubo_httpc_new_session(0, 0, record, &r, 16, 0), 0u);
    uint32_t h[4];
    for (uint32_t &x : h) {
      x = zubo_httpc_new_session(&x == &h[0] ? 3000 : 0, 0, record, &r, 16, 16);
      ASSERT_NE(x, 0u);
    }
    EXPECT_EQ(zubo_httpc_new_session(0, 0, record, &r, 16, 16), 0u) << "a fifth session";
    for (int i = 0; i < 4; i++)
      for (int k = i + 1; k < 4; k++) EXPECT_NE(h[i], h[k]);
    EXPECT_EQ(zubo_httpc_free_session(h[2]), 0);
    EXPECT_EQ(zubo_httpc_free_session(h[2]), HTTPC_ERR_ARG) << "a freed handle is unknown";
    const uint32_t again = zubo_httpc_new_session(0, 0, record, &r, 16, 16);
    ASSERT_NE(again, 0u);
    httpc_session *s = httpc_lock_session(again);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->index, 2u) << "the first free slot";
    httpc_unlock_session(s);
    // A stopped client frees every session and refuses new ones.
    EXPECT_EQ(zubo_httpc_stop(), 0);
    EXPECT_EQ(zubo_httpc_stop(), -1);
    EXPECT_EQ(zubo_httpc_set_body(h[0], nullptr, 0), HTTPC_ERR_ARG);
    EXPECT_EQ(zubo_httpc_new_session(0, 0, record, &r, 16, 16), 0u);
    EXPECT_EQ(zubo_httpc_start(), 0);
    EXPECT_NE(zubo_httpc_new_session(0, 0, record, &r, 16, 16), 0u);
  });
}

// ---- the response task ---------------------------------------------------------

TEST(HttpClient, AQuietServerTimesOutAndTheSessionIsFreeAgain) {
  with_client([] {
    recorder r;
    server srv;
    std::atomic<bool> release{false};
    srv.start(7403, [&](int, int32_t, const std::string &) {
      wait_for([&] { return release.load(); }, 600000);
      return false;
    });
    const uint32_t h = zubo_httpc_new_session(3000, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7403), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    EXPECT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), HTTPC_ERR_CONNECTED) << "a request is pending";
    const ULONG t0 = tx_time_get();
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }, 600000));
    EXPECT_GE(tx_time_get() - t0, 280u) << "not before its time-out";
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.got[0].state, HTTPC_RX_ERROR_TIMEOUT);
    // The session is disconnected, and its lock is free for another thread.
    std::atomic<int32_t> rc{1};
    kt::thread other;
    other.create("other", 20, [&] { rc = zubo_httpc_connect(h, "127.0.0.1", 7403); });
    ASSERT_TRUE(wait_for([&] { return rc.load() != 1; }));
    EXPECT_EQ(rc.load(), 0) << "idle again, it connects";
    release = true;
  });
}

// A server that takes no byte of the request for the session's time-out
// fails it as one that sends no byte of the answer does: the caller is
// told, the half-sent request's connection goes, and the client's other
// sessions are served again.
TEST(HttpClient, AServerTakingNoBytesOfTheRequestFailsItAtTheTimeOut) {
  with_client([] {
    recorder r;
    // Connections wait in the backlog, never accepted, never read.
    const int32_t listener = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in a = addr4(7411);
    ASSERT_EQ(zubo_bind(listener, &a, sizeof a), 0);
    ASSERT_EQ(zubo_listen(listener, 2), 0);
    constexpr uint32_t kBody = 128 * 1024; // past both ends' socket buffers
    const uint32_t h = zubo_httpc_new_session(3000, 0, record, &r, kBody, 64);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7411), 0);
    ASSERT_EQ(zubo_httpc_set_body(h, std::string(kBody, 'b').data(), kBody), 0);
    std::atomic<int32_t> rc{1};
    kt::thread caller;
    caller.create("caller", 20, [&] { rc = zubo_httpc_request(h, HTTPC_POST, "/up"); });
    ASSERT_TRUE(wait_for([&] { return rc.load() != 1; }, 600000)) << "the request never ended";
    EXPECT_EQ(rc.load(), HTTPC_ERR_SEND);
    httpc_session *s = httpc_lock_session(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, HTTPC_STATE_IDLE) << "a connection holding half a request carries no other";
    EXPECT_EQ(s->socket, -1);
    EXPECT_EQ(s->request_pending, 0);
    httpc_unlock_session(s);
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
    zubo_socketclose(listener);
  });
}

TEST(HttpClient, AServerClosingEarlyEndsTheResponseAndTheNextRequestReconnects) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7404, [&](int c, int32_t d, const std::string &) {
      if (c == 0) {
        send_text(d, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        wait_for([&] { return r.count.load() >= 1; });
        return false;
      }
      send_text(d, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7404), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.got[0].state, HTTPC_RX_MORE_DATA);
    EXPECT_EQ(r.got[0].data, "partial");
    EXPECT_EQ(r.got[1].state, HTTPC_RX_ERROR_CLOSED);
    r.final = false;
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0) << "the session reconnects to its host";
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(srv.accepted.load(), 2);
    EXPECT_EQ(r.got.back().state, HTTPC_RX_FINISHED);
    EXPECT_EQ(r.got.back().data, "new");
  });
}

TEST(HttpClient, AChunkedResponseOverTheSocketAndTheNextOneOnTheSameConnection) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7405, [&](int, int32_t d, const std::string &req) {
      if (req.find("/first") != std::string::npos) {
        send_text(d, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n");
        // The empty line that ends the body in a read of its own.
        wait_for([&] { return r.count.load() >= 2; });
        send_text(d, "\r\n");
      } else {
        send_text(d, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      }
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7405), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/first"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(r.body(), "hello world");
    EXPECT_EQ(r.got.back().state, HTTPC_RX_FINISHED);
    r.final = false;
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/second"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(r.got.back().state, HTTPC_RX_FINISHED);
    EXPECT_EQ(r.got.back().code, 204u) << "the first response's last CR LF was not taken for the second's start";
  });
}

// An HTTP/1.0 server's body without a length runs until it closes.
TEST(HttpClient, ABodyWithoutALengthEndsWithTheServersClose) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7408, [&](int, int32_t d, const std::string &) {
      send_text(d, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst ");
      wait_for([&] { return r.count.load() >= 1; });
      send_text(d, "second");
      wait_for([&] { return r.count.load() >= 2; });
      return false;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7408), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(r.body(), "first second");
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].state, HTTPC_RX_MORE_DATA);
    EXPECT_EQ(r.got[1].state, HTTPC_RX_MORE_DATA);
    EXPECT_EQ(r.got[2].state, HTTPC_RX_FINISHED);
    EXPECT_EQ(r.got[2].code, 200u);
  });
}

// The callback sends the next request from inside its delivery: the
// session's lock is the delivering task's already and is taken again.
struct chained {
  recorder r;
  uint32_t handle = 0;
  std::atomic<int32_t> second{1};
};
void chain(void *arg, int32_t state, void *response) {
  auto *c = static_cast<chained *>(arg);
  record(&c->r, state, response);
  if (state == HTTPC_RX_FINISHED && c->second.load() == 1) c->second = zubo_httpc_request(c->handle, HTTPC_GET, "/next");
}

TEST(HttpClient, ACallbackSendsTheNextRequestFromItsDelivery) {
  with_client([] {
    chained c;
    server srv;
    srv.start(7406, [&](int, int32_t d, const std::string &) {
      send_text(d, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
      return true;
    });
    c.handle = zubo_httpc_new_session(0, 0, chain, &c, 64, 64);
    ASSERT_EQ(zubo_httpc_connect(c.handle, "127.0.0.1", 7406), 0);
    ASSERT_EQ(zubo_httpc_request(c.handle, HTTPC_GET, "/first"), 0);
    ASSERT_TRUE(wait_for([&] { return c.r.count.load() >= 2; }));
    EXPECT_EQ(c.second.load(), 0);
    EXPECT_EQ(srv.request_count(), 2u);
    EXPECT_NE(srv.request(1).find("GET /next HTTP/1.1"), std::string::npos);
    // The lock is left free: another thread takes the session afterwards.
    std::atomic<int32_t> rc{1};
    kt::thread other;
    other.create("other", 20, [&] { rc = zubo_httpc_clear_header(c.handle); });
    ASSERT_TRUE(wait_for([&] { return rc.load() != 1; }));
    EXPECT_EQ(rc.load(), 0);
  });
}

TEST(HttpClient, PlainAndTunnellingProxies) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7407, [&](int, int32_t d, const std::string &req) {
      send_text(d, req.compare(0, 8, "CONNECT ") == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                      : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\npx");
      return true;
    });
    // A plain proxy: the socket to it, then the target the requests name.
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), HTTPC_ERR_ARG) << "not connected";
    ASSERT_EQ(zubo_httpc_proxy_connect(h, "127.0.0.1", 7407, 0), 0);
    EXPECT_EQ(zubo_httpc_proxy_connect(h, "example.com", 8080, 1), HTTPC_ERR_ARG) << "the proxy is not secure";
    ASSERT_EQ(zubo_httpc_proxy_connect(h, "example.com", 8080, 0), 0);
    EXPECT_EQ(zubo_httpc_proxy_connect(h, "example.com", 8080, 0), HTTPC_ERR_CONNECTED);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "http://example.com:8080/x"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); }));
    EXPECT_EQ(srv.request(0).substr(0, srv.request(0).find("\r\n\r\n") + 4),
              "GET http://example.com:8080/x HTTP/1.1\r\nHost: example.com:8080\r\nAccept: text/html, */*\r\n"
              "User-Agent: OKA Client\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-length: 0\r\n"
              "Connection: keep-alive\r\nCache-control: no-cache\r\n\r\n");
    EXPECT_EQ(r.body(), "px");
    // A tunnel: CONNECT names the target, and its answer ends at once.
    ASSERT_EQ(zubo_httpc_disconnect(h), 0); // the server takes one connection at a time
    recorder t;
    const uint32_t k = zubo_httpc_new_session(0, 0, record, &t, 64, 64);
    ASSERT_EQ(zubo_httpc_proxy_connect(k, "127.0.0.1", 7407, 1), 0);
    ASSERT_EQ(zubo_httpc_request(k, HTTPC_CONNECT, "example.com"), 0);
    ASSERT_TRUE(wait_for([&] { return t.final.load(); }));
    const std::string req = srv.request(1);
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "CONNECT example.com:443 HTTP/1.1");
    EXPECT_NE(req.find("\r\nHost: example.com:443\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Content-length"), std::string::npos);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.got[0].state, HTTPC_RX_FINISHED);
    EXPECT_EQ(t.got[0].code, 200u);
    // Without a TLS object the tunnel's TLS cannot be made: the session
    // is disconnected, never left claiming a secure connection.
    EXPECT_EQ(zubo_httpc_proxy_connect(k, "example.com", 443, 1), HTTPC_ERR_SSL);
    httpc_session *s = httpc_lock_session(k);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, HTTPC_STATE_IDLE);
    EXPECT_EQ(s->socket, -1);
    httpc_unlock_session(s);
  });
}

// ---- parsing, read by read ------------------------------------------------------

struct feed_case {
  const char *name;
  std::vector<std::string> reads;
  uint8_t method;
  std::vector<int32_t> states;
  std::string body;
};

TEST(HttpClientParse, ReadsSplitAnywhereAndBadServersAreRefused) {
  const std::string big(9000, 'h');
  // A header that fills the receive buffer to its last byte, and one byte more.
  const std::string head = "HTTP/1.1 200 OK\r\nX: ", tail = "\r\nContent-Length: 0\r\n\r\n";
  const std::string full = head + std::string(HTTPC_RX_BUFFER_SIZE - 1 - head.size() - tail.size(), 'f') + tail;
  const std::string over = head + std::string(HTTPC_RX_BUFFER_SIZE - head.size() - tail.size(), 'f') + tail;
  const feed_case cases[] = {
      {"sized, in one read", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, HTTPC_GET, {0}, "abc"},
      {"header split", {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 3\r\n\r", "\nabc"}, HTTPC_GET, {0}, "abc"},
      {"code with spaces", {"HTTP/1.1   404 Not Found\r\ncontent-length:  1  \r\n\r\nx"}, HTTPC_GET, {0}, "x"},
      {"length then a letter", {"HTTP/1.1 200 OK\r\nContent-Length: 10a\r\n\r\n"}, HTTPC_GET, {-7}, ""},
      {"length past 31 bits", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"}, HTTPC_GET, {-7}, ""},
      {"two lengths that differ", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: y\r\ncontent-length: 5\r\n\r\nabcde"},
       HTTPC_GET, {-7}, ""},
      {"one length twice", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"}, HTTPC_GET, {0},
       "abc"},
      {"no code", {"HTTP/1.1 abc\r\n\r\n"}, HTTPC_GET, {-5}, ""},
      {"code 99", {"HTTP/1.1 099 x\r\n\r\n"}, HTTPC_GET, {-5}, ""},
      {"short status line", {"HTTP\r\n\r\n"}, HTTPC_GET, {-5}, ""},
      {"HEAD with a length", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, HTTPC_HEAD, {0}, ""},
      {"header too big", {big, big}, HTTPC_GET, {-6}, ""},
      {"header at the buffer's size", {full.substr(0, 4000), full.substr(4000)}, HTTPC_GET, {0}, ""},
      {"header one byte past it", {over.substr(0, 4000), over.substr(4000)}, HTTPC_GET, {-6}, ""},
      {"other coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"}, HTTPC_GET, {-7}, ""},
      {"other coding in a second field",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\ntransfer-encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       HTTPC_GET, {-7}, ""},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, HTTPC_GET,
       {1, 0}, "abc"},
      {"size line split",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"}, HTTPC_GET,
       {1, 0}, "0123456789abcdef"},
      {"data split, CR LF split",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 \r\nab", "cd\r", "\n2\r\nef\r\n0\r\nX-T: 1\r\n",
        "\r\n"},
       HTTPC_GET, {1, 1, 1, 0}, "abcdef"},
      {"size not hex", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, HTTPC_GET, {-7}, ""},
      {"size too long", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000000001\r\n"}, HTTPC_GET,
       {-7}, ""},
      {"size past 31 bits", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\n"}, HTTPC_GET, {-7}, ""},
      {"data overrunning its size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n"}, HTTPC_GET,
       {1, -7}, "ab"},
  };
  with_client([&] {
    for (const feed_case &c : cases) {
      recorder r;
      const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
      ASSERT_NE(h, 0u);
      for (const std::string &read : c.reads) {
        httpc_session *s = httpc_lock_session(h);
        ASSERT_NE(s, nullptr);
        if (&read == &c.reads[0]) {
          s->method = c.method;
          s->request_pending = 1;
        }
        httpc_parse_response(s, read.data(), static_cast<uint32_t>(read.size()));
        httpc_unlock_session(s);
      }
      std::vector<int32_t> states;
      for (const delivery &d : r.got) states.push_back(d.state);
      EXPECT_EQ(states, c.states) << c.name;
      EXPECT_EQ(r.body(), c.body) << c.name;
      httpc_session *s = httpc_lock_session(h);
      EXPECT_EQ(s->request_pending, 0) << c.name;
      httpc_unlock_session(s);
      if (!r.got.empty() && r.got[0].state >= 0) {
        EXPECT_EQ(r.got[0].header.substr(0, 9), "HTTP/1.1 ") << c.name << ": the first delivery has the header";
      }
      EXPECT_EQ(zubo_httpc_free_session(h), 0);
    }
  });
}

// Interim (1xx) responses are skipped; the final one after them is the
// answer. A 204 or 304 ends at its header, with or without a length.
struct header_end_case {
  const char *name;
  std::vector<std::string> reads;
  std::vector<int32_t> states;
  uint32_t code;
  std::string body;
};

// n interim responses and a final 200 with the body "ok", cut into reads of
// at most `read` bytes (what one socket read takes).
std::string interim_text(int n) {
  std::string t;
  for (int i = 0; i < n; i++) t += "HTTP/1.1 100 Continue\r\n\r\n";
  return t + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}
std::vector<std::string> interim_burst(int n, size_t read) {
  const std::string t = interim_text(n);
  std::vector<std::string> reads;
  for (size_t at = 0; at < t.size(); at += read) reads.push_back(t.substr(at, read));
  return reads;
}

TEST(HttpClientParse, InterimAndBodilessResponsesEndAtTheirHeader) {
  const header_end_case cases[] = {
      {"304", {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"}, {0}, 304, ""},
      {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, {0}, 204, ""},
      {"304 with the length of what it did not send",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n"}, {0}, 304, ""},
      {"204 with a length", {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"}, {0}, 204, ""},
      {"100 then 200 in one read",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {0}, 200, "ok"},
      {"100 then 200 in two reads", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       {0}, 200, "ok"},
      {"100 split, then 200", {"HTTP/1.1 100 Cont", "inue\r\n\r", "\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       {0}, 200, "ok"},
      {"102 and 103 with fields, then 200 chunked",
       {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       {1, 0}, 200, "ok"},
      {"199 then 304", {"HTTP/1.1 199 Whatever\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"}, {0}, 304, ""},
      {"100 then a bad status", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 abc\r\n\r\n"}, {-5}, 0, ""},
      {"1000 interim responses in reads that fill the buffer, then 200", interim_burst(1000, 8349), {0}, 200, "ok"},
  };
  with_client([&] {
    for (const header_end_case &c : cases) {
      recorder r;
      const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 64, 64);
      ASSERT_NE(h, 0u);
      for (size_t k = 0; k < c.reads.size(); k++) {
        httpc_session *s = httpc_lock_session(h);
        ASSERT_NE(s, nullptr);
        if (k == 0) {
          s->method = HTTPC_GET;
          s->request_pending = 1;
        }
        // Nothing is delivered before the final response's header.
        if (k + 1 < c.reads.size()) {
          EXPECT_EQ(r.size(), 0u) << c.name;
        }
        httpc_parse_response(s, c.reads[k].data(), static_cast<uint32_t>(c.reads[k].size()));
        httpc_unlock_session(s);
      }
      std::vector<int32_t> states;
      for (const delivery &d : r.got) states.push_back(d.state);
      EXPECT_EQ(states, c.states) << c.name;
      EXPECT_EQ(r.body(), c.body) << c.name;
      httpc_session *s = httpc_lock_session(h);
      EXPECT_EQ(s->request_pending, 0) << c.name << ": ended at the header, not waiting for the server's close";
      EXPECT_EQ(s->flags & HTTPC_F_UNTIL_CLOSE, 0) << c.name;
      httpc_unlock_session(s);
      if (c.code) {
        ASSERT_FALSE(r.got.empty()) << c.name;
        EXPECT_EQ(r.got[0].code, c.code) << c.name;
        const std::string status = "HTTP/1.1 " + std::to_string(c.code);
        EXPECT_EQ(r.got[0].header.substr(0, status.size()), status) << c.name << ": the final response's header";
      }
      EXPECT_EQ(zubo_httpc_free_session(h), 0);
    }
  });
}

// A burst of interim responses far longer than the receive buffer, sent at
// once: each is dropped as it is read, and the final 200 is the answer.
TEST(HttpClient, AThousandInterimResponsesInOneBurstEndInTheFinalOne) {
  with_client([] {
    recorder r;
    server srv;
    srv.start(7410, [&](int, int32_t d, const std::string &) {
      send_text(d, interim_text(1000));
      return true;
    });
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 256, 256);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(zubo_httpc_connect(h, "127.0.0.1", 7410), 0);
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    ASSERT_TRUE(wait_for([&] { return r.final.load(); })) << "waited for the response's last delivery";
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.got[0].state, HTTPC_RX_FINISHED);
    EXPECT_EQ(r.got[0].code, 200u);
    EXPECT_EQ(r.got[0].header, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(r.body(), "ok");
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
  });
}

// ---- the kernel calls ------------------------------------------------------------

TEST(HttpClientKcall, IdsPastTheLastAndAnotherCallersSessionsAreRefused) {
  with_client([] {
    recorder r;
    const uint32_t h = zubo_httpc_new_session(0, 0, record, &r, 16, 16);
    ASSERT_NE(h, 0u);
    for (uint32_t id = 0x102E9; id <= 0x102EE; id++)
      EXPECT_EQ(zubo_httpc_kcall_handler(id, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    // A session the firmware made is no application's to free or drive.
    EXPECT_EQ(zubo_httpc_kcall_handler(ZUBO_HTTPC_ID_FREE_SESSION, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(zubo_httpc_kcall_handler(ZUBO_HTTPC_ID_CLEAR_HEADER, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(zubo_httpc_kcall_handler(ZUBO_HTTPC_ID_NEW_SESSION, 0, 0, 0x1000, 0, 16, 16, 0, 0, 0, 0, 0, 0), 0)
        << "no module: no session";
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
  });
}

}  // namespace
