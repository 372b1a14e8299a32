// The codec against a real broker: mosquitto on the loopback takes the
// packets it builds and sends back packets it must parse, for every flow a
// client makes (QoS 0 to 2 both ways, subscribe, unsubscribe, ping, will,
// a refused login).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_packet.h"

namespace {

using bytes = std::vector<uint8_t>;

// Views only: the text must outlive the packet built from it.
mqttp_str s(const std::string &text) { return mqttp_str{text.data(), static_cast<uint16_t>(text.size())}; }
mqttp_str s(const char *text) { return mqttp_str{text, static_cast<uint16_t>(std::char_traits<char>::length(text))}; }

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket is
// closed so that the broker can bind the port itself.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts the
// connection.
int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// mosquitto with two listeners: one open to anyone, one that refuses
// anonymous clients. Stopped and its directory removed at the end.
struct broker {
  std::string dir;
  uint16_t open_port = 0, closed_port = 0;
  // Stays -1 until the fork, as dir stays empty until mkdtemp succeeds, so the destructor can tell
  // how far the constructor came.
  pid_t pid = -1;

  broker() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mqtt-broker-XXXXXX";
    std::vector<char> b(templ.begin(), templ.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) return;
    dir = b.data();
    open_port = free_port();
    closed_port = free_port();
    std::ofstream(dir + "/mosquitto.conf") << "per_listener_settings true\n"
                                           << "persistence false\n"
                                           << "user root\n"  // a dropped user would lose the death signal
                                           << "listener " << open_port << " 127.0.0.1\n"
                                           << "allow_anonymous true\n"
                                           << "listener " << closed_port << " 127.0.0.1\n"
                                           << "allow_anonymous false\n";
    pid = fork();
    if (pid == 0) {
      // The broker goes with the test even when the test aborts, and holds
      // none of the test's output: ctest waits for its pipe to close.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      close(log);
      execlp("mosquitto", "mosquitto", "-c", (dir + "/mosquitto.conf").c_str(), static_cast<char *>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and stream buffers that the
      // child copied from the test process.
      _exit(127);
    }
  }
  ~broker() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waits until the broker has ended, so that it is reaped and no longer uses the directory
      // removed next.
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  // The broker is up once both listeners take a connection (a hang guard
  // of 30 s, not a timing assumption).
  bool ready() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      // Both ports are tried anew in each round, and the probes are closed without a byte sent.
      int a = dial(open_port), b = dial(closed_port);
      if (a >= 0) close(a);
      if (b >= 0) close(b);
      if (a >= 0 && b >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

struct client {
  int fd = -1;
  // Holds bytes received but not yet handed out. One read may bring several packets, or part of
  // one, so the rest waits here for the next call of packet.
  bytes in;
  explicit client(uint16_t port) : fd(dial(port)) {}
  ~client() {
    if (fd >= 0) close(fd);
  }
  void send(const uint8_t *b, int n) {
    // Callers pass a serialiser's result straight in, so a negative MQTTP_E_* fails here before it
    // could become a huge size. A failed ASSERT leaves only this method, not the calling test.
    ASSERT_GT(n, 0);
    ASSERT_EQ(write(fd, b, static_cast<size_t>(n)), n);
  }
  // One whole packet, framed with the codec's own length reader.
  bytes packet() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      uint32_t total = 0;
      // total is set only when the header is whole, so the return value is looked at first; the
      // packet is then cut out once all its bytes are there.
      if (mqttp_frame_len(in.data(), in.size(), &total) == 1 && in.size() >= total) {
        bytes p(in.begin(), in.begin() + total);
        in.erase(in.begin(), in.begin() + total);
        return p;
      }
      // An empty result stands for a time-out, a closed connection or a read error alike.
      if (std::chrono::steady_clock::now() > end) return {};
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 200 ms brings the loop back to the deadline check while the broker is
      // silent.
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t b[2048];
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) return {};
      in.insert(in.end(), b, b + n);
    }
  }
  uint8_t connect(const mqttp_connect_opts &o, uint8_t *present = nullptr) {
    uint8_t b[256];
    send(b, mqttp_serialize_connect(b, sizeof b, &o));
    bytes p = packet();
    // code starts at 0xFF so that a CONNACK that does not parse cannot pass for 0, which means
    // accepted.
    uint8_t sp = 0, code = 0xFF;
    EXPECT_EQ(mqttp_deserialize_connack(&sp, &code, p.data(), p.size()), 1);
    if (present) *present = sp;
    return code;
  }
};

mqttp_connect_opts opts(const char *id, bool clean = true) {
  mqttp_connect_opts o{};
  o.client_id = s(id);
  o.keep_alive_s = 60;
  o.clean_session = clean;
  return o;
}

class MqttBroker : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one gets its own broker process, ports and
  // directory, and no session carries over.
  broker b;
  void SetUp() override { ASSERT_TRUE(b.ready()) << "mosquitto did not start"; }
};

TEST_F(MqttBroker, EveryQosFlowsBothWaysThroughTheBroker) {
  client c(b.open_port);
  // Named strings, because s only points at their text and the filter is used again for the
  // unsubscribe at the end.
  const std::string id = "hx-codec", filter = "hx/t/#", topic = "hx/t/a";
  ASSERT_EQ(c.connect(opts(id.c_str())), 0);
  uint8_t buf[512];
  const mqttp_str f[] = {s(filter)};
  const uint8_t q[] = {2};
  c.send(buf, mqttp_serialize_subscribe(buf, sizeof buf, 0x0101, 1, f, q));
  bytes p = c.packet();
  uint16_t id16 = 0;
  int count = 0;
  uint8_t granted[4];
  ASSERT_EQ(mqttp_deserialize_suback(&id16, 4, &count, granted, p.data(), p.size()), 1);
  EXPECT_EQ(id16, 0x0101);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(granted[0], 2);

  for (uint8_t qos = 0; qos <= 2; ++qos) {
    SCOPED_TRACE(qos);
    // At QoS 1 the remaining length is 8 for the topic, 2 for the id and 301 for the body: 311,
    // coded as 0xB7 0x02.
    std::string body(300u + qos, static_cast<char>('a' + qos));  // two length bytes
    mqttp_publish out{0, qos, 0, static_cast<uint16_t>(qos ? 0x2000 + qos : 0), s(topic),
                      reinterpret_cast<const uint8_t *>(body.data()), static_cast<uint32_t>(body.size())};
    c.send(buf, mqttp_serialize_publish(buf, sizeof buf, &out));
    // The handshake for our own message and the broker's delivery of it back to us may interleave,
    // so each is tracked by itself. QoS 0 has no acknowledgement and starts out acked.
    bool acked = qos == 0, delivered = false;
    while (!acked || !delivered) {
      p = c.packet();
      ASSERT_FALSE(p.empty());
      mqttp_type t;
      uint16_t ack_id = 0;
      if (p[0] >> 4 == MQTTP_PUBLISH) {
        mqttp_publish in{};
        ASSERT_EQ(mqttp_deserialize_publish(&in, p.data(), p.size()), 1);
        EXPECT_EQ(in.qos, qos);
        EXPECT_EQ(std::string(in.topic.data, in.topic.len), topic);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.payload), in.payload_len), body);
        // Replies carry in.packet_id, the id the broker chose for its delivery. It is independent
        // of out.packet_id, which only our own handshake uses.
        if (qos == 1) c.send(buf, mqttp_serialize_ack(buf, sizeof buf, MQTTP_PUBACK, in.packet_id));
        if (qos == 2) c.send(buf, mqttp_serialize_ack(buf, sizeof buf, MQTTP_PUBREC, in.packet_id));
        // A QoS 2 delivery is not finished by its PUBLISH; it counts once the broker's PUBREL has
        // come.
        delivered = qos < 2;
        continue;
      }
      ASSERT_EQ(mqttp_deserialize_ack(&t, &ack_id, p.data(), p.size()), 1);
      if (t == MQTTP_PUBACK || t == MQTTP_PUBCOMP) {
        EXPECT_EQ(ack_id, out.packet_id);
        acked = true;
      } else if (t == MQTTP_PUBREC) {
        // The second half of our QoS 2 send: PUBREC is answered with PUBREL under the same id, and
        // the broker's PUBCOMP then sets acked.
        EXPECT_EQ(ack_id, out.packet_id);
        c.send(buf, mqttp_serialize_ack(buf, sizeof buf, MQTTP_PUBREL, ack_id));
      } else if (t == MQTTP_PUBREL) {
        // The broker's half of the QoS 2 delivery to us.
        c.send(buf, mqttp_serialize_ack(buf, sizeof buf, MQTTP_PUBCOMP, ack_id));
        delivered = true;
      }
    }
  }

  c.send(buf, mqttp_serialize_zero(buf, sizeof buf, MQTTP_PINGREQ));
  p = c.packet();
  // 0xD0 is packet type 13, PINGRESP, shifted into the high four bits; the zero is its remaining
  // length.
  EXPECT_EQ(p, (bytes{0xD0, 0x00}));
  c.send(buf, mqttp_serialize_unsubscribe(buf, sizeof buf, 0x0102, 1, f));
  p = c.packet();
  mqttp_type t;
  ASSERT_EQ(mqttp_deserialize_ack(&t, &id16, p.data(), p.size()), 1);
  EXPECT_EQ(t, MQTTP_UNSUBACK);
  EXPECT_EQ(id16, 0x0102);
  c.send(buf, mqttp_serialize_zero(buf, sizeof buf, MQTTP_DISCONNECT));
}

TEST_F(MqttBroker, AWillReachesASubscriberAndALoginIsRefusedWithItsCode) {
  client watcher(b.open_port);
  ASSERT_EQ(watcher.connect(opts("hx-watch")), 0);
  uint8_t buf[256];
  const std::string will_topic = "hx/will";
  const mqttp_str f[] = {s(will_topic)};
  const uint8_t q[] = {1};
  watcher.send(buf, mqttp_serialize_subscribe(buf, sizeof buf, 1, 1, f, q));
  // 0x90 is a SUBACK. Waiting for it puts the subscription in place before the other client goes,
  // or the will could be published with nobody listening.
  ASSERT_EQ(watcher.packet()[0], 0x90);
  {
    // The block is there for its end: the client's destructor closes the socket, and a DISCONNECT
    // sent before that would make the broker drop the will.
    client dying(b.open_port);
    mqttp_connect_opts o = opts("hx-dying");
    o.will_flag = 1;
    o.will_topic = s(will_topic);
    static const uint8_t gone[] = {'g', 'o', 'n', 'e'};
    o.will_message = gone;
    o.will_message_len = 4;
    o.will_qos = 1;
    ASSERT_EQ(dying.connect(o), 0);
  }  // closed without DISCONNECT: the broker sends the will
  bytes p = watcher.packet();
  mqttp_publish will{};
  ASSERT_EQ(mqttp_deserialize_publish(&will, p.data(), p.size()), 1);
  EXPECT_EQ(std::string(will.topic.data, will.topic.len), will_topic);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(will.payload), will.payload_len), "gone");

  client anonymous(b.closed_port);
  EXPECT_EQ(anonymous.connect(opts("hx-anon")), 5);  // not authorised
  client named(b.closed_port);
  mqttp_connect_opts o = opts("hx-named");
  o.has_user_name = 1;
  o.user_name = s("nobody");
  o.has_password = 1;
  static const uint8_t pw[] = {'x'};
  o.password = pw;
  o.password_len = 1;
  // Any refusal will do here, while the anonymous login above must get exactly 5.
  EXPECT_NE(named.connect(o), 0);
}

TEST_F(MqttBroker, ASessionThatIsNotCleanIsPresentOnTheNextConnect) {
  // 9 is neither possible answer, so a 0 or 1 seen below was written by connect.
  uint8_t present = 9;
  {
    client c(b.open_port);
    ASSERT_EQ(c.connect(opts("hx-keep", false), &present), 0);
    // The broker is new and has no session for this id yet.
    EXPECT_EQ(present, 0);
    uint8_t buf[64];
    const mqttp_str f[] = {s("hx/keep")};
    const uint8_t q[] = {1};
    c.send(buf, mqttp_serialize_subscribe(buf, sizeof buf, 5, 1, f, q));
    ASSERT_EQ(c.packet()[0], 0x90);
    // Leaving in good order does not end the session: clean_session was 0, so the broker keeps it,
    // subscription included.
    c.send(buf, mqttp_serialize_zero(buf, sizeof buf, MQTTP_DISCONNECT));
  }
  client again(b.open_port);
  // The same client id and again no clean session; a clean one would discard what was kept and
  // report 0.
  ASSERT_EQ(again.connect(opts("hx-keep", false), &present), 0);
  EXPECT_EQ(present, 1);
}

}  // namespace
