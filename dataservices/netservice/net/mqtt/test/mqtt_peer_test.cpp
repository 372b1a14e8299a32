// The MQTT client over the IP stack's test link: mosquitto in the test's
// namespace for the flows a broker answers (QoS 0 to 2 both ways, shared
// connections, a session kept across connects), and a fake broker of the
// test's own for the misbehaviours (a refused CONNACK, a missing PUBACK or
// PINGRESP, a fifth remaining-length byte, acknowledgements out of order).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "efs.h"
#include "hx_module.h"
#include "txm_module.h"
#include "vekt.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "mqtt_link_fixture.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "test_fs.h"
#include "zubo_mqtt_internal.h"
#include "zubo_socket.h"

namespace {

using bytes = std::vector<uint8_t>;
using mqtt_link::kHost;
using net_test::ip;

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so it gets
// the string's own writable buffer. A failure comes back as an empty string, which SetUp asserts
// against before a broker writes its files there.
std::string temp_dir() {
  const char *t = getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/mqtt_peer.XXXXXX";
  char *d = mkdtemp(pattern.data());
  return d ? std::string(d) : std::string();
}

using broker = mqtt_link::mosquitto;
using mqtt_link::slurp;
using mqtt_link::wait_for;

// A broker of the test's own: a host thread in the namespace accepts one
// connection and runs a script on it.
struct fake_broker {
  // Opened by the thread before the constructor returns, and public because some scripts accept a
  // second connection on it themselves. The destructor closes it once the thread has been joined.
  int listener = -1;
  std::thread thread;
  // Set once the script has returned and its connection is closed, or when no client came. Tests
  // use it to end a wait early when a script gave up.
  std::atomic<bool> done{false};
  // Empty while nothing went wrong. The constructor, the thread or the script puts a reason here;
  // tests check it right after construction, and those whose script can fail check it again after
  // the run.
  std::string failure;
  // rcvbuf, when given, is the receive buffer of the connections accepted
  // (a broker that reads nothing then holds little of what is sent).
  fake_broker(const std::string &ns, uint16_t port, std::function<void(int, fake_broker &)> script, int rcvbuf = 0) {
    // Lives on the constructor's stack although the thread holds a reference to it. That works
    // because the thread stores to it once and leaves it alone afterwards, while the constructor
    // stays in its loop until it sees that store.
    std::atomic<int> state{0};
    // ns, port, script and rcvbuf are copied into the thread because they are parameters that end
    // with the constructor, long before the script runs. What the script itself captured by
    // reference must outlive this object, so tests declare their flags and lists ahead of the
    // broker.
    thread = std::thread([&, ns, port, script, rcvbuf] {
      int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
      // setns moves the calling thread alone into the namespace. That is why the broker has a
      // thread of its own, and why the socket is opened after this call: a socket belongs to the
      // namespace its thread was in at that moment.
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
        state = -1;
        return;
      }
      close(nsfd);
      listener = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Set on the listener before listen, so that accepted connections inherit it and the window
      // offered in the handshake is already small. Linux doubles the value: 4096 asks for 8192
      // bytes of buffer, bookkeeping included.
      if (rcvbuf) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kHost, &a.sin_addr);
      if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
        state = -1;
        return;
      }
      state = 1;
      pollfd p{listener, POLLIN, 0};
      // Two minutes bound the wait for a client. Without a bound, a test that fails before it
      // connects would leave the destructor's join waiting for good.
      if (poll(&p, 1, 120000) != 1) {
        failure = "no connection";
        done = true;
        return;
      }
      int fd = accept(listener, nullptr, nullptr);
      script(fd, *this);
      // The connection is closed here, not by the script, so a script must leave fd a valid number
      // that is its own. Closing before done is set means whoever sees done knows the peer has
      // been told.
      close(fd);
      done = true;
    });
    while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread has already returned in this case, so done stays false; a test has to look at
    // failure rather than wait for done.
    if (state < 0) failure = "cannot listen";
  }
  ~fake_broker() {
    // Waits for the script to end, so each script needs a way out: a read that times out, a closed
    // connection, or a flag the test sets.
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

// One whole packet from the peer, or empty on a time-out or a close.
bytes read_packet(int fd, int timeout_ms = 60000) {
  bytes b;
  uint32_t total = 0;
  for (;;) {
    // The frame length is asked for once two bytes are in, the shortest MQTT packet there is. For
    // a SUBACK 90 03 hi lo 02 the total is 5, and the packet is returned when the fifth byte
    // arrives. A length that is not complete yet simply means another byte is read.
    if (b.size() >= 2 && mqttp_frame_len(b.data(), b.size(), &total) == 1 && b.size() >= total) return b;
    pollfd p{fd, POLLIN, 0};
    // The time-out starts again for each byte, so it bounds the silence between bytes and not the
    // time for the whole packet.
    if (poll(&p, 1, timeout_ms) != 1) return {};
    uint8_t c;
    // One byte per read, so nothing of the next packet is taken from the socket: there is no
    // buffer that could carry it over to the next call. A close in the middle of a packet discards
    // the part already read.
    if (read(fd, &c, 1) != 1) return {};
    b.push_back(c);
  }
}
// A write may take fewer bytes than asked, so the rest is sent from where it stopped. An error
// ends it without a report; the script notices at its next read from the same peer.
void write_all(int fd, const bytes &b) {
  size_t at = 0;
  while (at < b.size()) {
    ssize_t n = write(fd, b.data() + at, b.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}
// Returns 0 for anything that does not parse as a PUBLISH. MQTT does not allow 0 as a packet id,
// so the result cannot be confused with a real one.
uint16_t id_of_publish(const bytes &p) {
  mqttp_publish pub{};
  return mqttp_deserialize_publish(&pub, p.data(), p.size()) == 1 ? pub.packet_id : 0;
}
// The whole packet is four bytes: type and flags, the length 2, then the id. Tests compare it with
// what they read byte for byte, which checks the flags and the length along with the id.
bytes ack(mqttp_type t, uint16_t id) {
  bytes b(4);
  mqttp_serialize_ack(b.data(), 4, t, id);
  return b;
}
// CONNECT from the client, answered by a CONNACK with the code given.
bool accept_connect(int fd, uint8_t code = 0) {
  // The packet type is the high half of the first byte. Any other first packet, a close or a
  // time-out gives false, and the scripts then return, which closes the connection.
  bytes c = read_packet(fd);
  if (c.empty() || (c[0] >> 4) != MQTTP_CONNECT) return false;
  // A CONNACK: length 2, session-present 0, then the return code. With session-present fixed at 0,
  // tests of a kept session need mosquitto instead.
  write_all(fd, {0x20, 0x02, 0x00, code});
  return true;
}

// What the application's four callbacks saw.
struct events {
  // Guards the four lists. The callbacks append from the stack's threads while the test's body
  // reads, so tests go through with() or count_of().
  std::mutex m;
  std::vector<int32_t> connect;
  std::vector<std::string> messages;  // "topic=payload"
  std::vector<std::string> subs;      // "ok topic qos"
  // One {type, qos, id} for each publish event, where type is the MQTT number of the
  // acknowledgement: 4 PUBACK, 5 PUBREC, 7 PUBCOMP. A finished QoS 2 publish with id 9 therefore
  // leaves {5, 2, 9} and {7, 2, 9}.
  std::vector<std::vector<uint32_t>> pubs;
  // Runs f under the lock and returns its result by value, since plain auto drops references: a
  // lambda that returns g_ev.messages hands back a copy that can be examined after the lock is
  // gone. The mutex is not recursive, so f must not call with(), clear() or count_of().
  template <typename F> auto with(F f) {
    std::lock_guard<std::mutex> g(m);
    return f();
  }
  // Called for each test by SetUp, and in the middle of a test where events from before a
  // reconnect must not be counted with those after it.
  void clear() {
    std::lock_guard<std::mutex> g(m);
    connect.clear();
    messages.clear();
    subs.clear();
    pubs.clear();
  }
};
// Global because the callbacks are plain functions and find their record by name. All handles of a
// test write into the same lists.
events g_ev;

void cb_connect(unsigned long, unsigned long code, unsigned long, unsigned long, unsigned long, unsigned long,
                unsigned long, unsigned long) {
  // The arguments arrive as unsigned long; the cast to int32_t gives a negative code its sign
  // back.
  g_ev.with([&] { g_ev.connect.push_back(static_cast<int32_t>(code)); });
}
void cb_sub(unsigned long, unsigned long ok, unsigned long topic, unsigned long len, unsigned long qos,
            unsigned long, unsigned long, unsigned long) {
  // The topic comes as an address and a length, so the string is built from both and does not rely
  // on a terminator. It is copied here, inside the callback.
  std::string t(reinterpret_cast<const char *>(topic), len);
  g_ev.with([&] { g_ev.subs.push_back(std::to_string(ok) + " " + t + " " + std::to_string(static_cast<int>(qos))); });
}
void cb_msg(unsigned long, unsigned long, unsigned long topic, unsigned long tlen, unsigned long payload,
            unsigned long plen, unsigned long, unsigned long) {
  // Copied during the callback, before the lock is taken. With the payload's length given, zero
  // bytes in a payload survive into the record.
  std::string m = std::string(reinterpret_cast<const char *>(topic), tlen) + "=" +
                  std::string(reinterpret_cast<const char *>(payload), plen);
  g_ev.with([&] { g_ev.messages.push_back(m); });
}
void cb_pub(unsigned long, unsigned long type, unsigned long qos, unsigned long id, unsigned long, unsigned long,
            unsigned long, unsigned long) {
  g_ev.with([&] { g_ev.pubs.push_back({static_cast<uint32_t>(type), static_cast<uint32_t>(qos), static_cast<uint32_t>(id)}); });
}

// The local address and port are zero, which leaves both to the stack. clean 0 asks the broker to
// keep the session; keep_alive is in seconds, and the CONNACK is waited for up to 30 s.
zubo_mqtt_config app_config(uint16_t port, const char *id, uint8_t clean = 1, uint32_t keep_alive = 60) {
  zubo_mqtt_config c{};
  zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}}, remote{ZUBO_AF_INET, htons(port), ip(kHost), {}};
  memcpy(c.local, &local, sizeof local);
  memcpy(c.broker, &remote, sizeof remote);
  // c starts zeroed and the last byte is not written, so the id stays terminated. The length on
  // the next line is that of the full id, so id must fit client_id with its terminator.
  strncpy(c.client_id, id, sizeof c.client_id - 1);
  c.client_id_len = static_cast<uint32_t>(strlen(id));
  c.keep_alive_s = keep_alive;
  c.clean_session = clean;
  c.connack_wait_s = 30;
  return c;
}

uint32_t new_handle() {
  uint32_t h = 0;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns one. After a failure h is still 0 and the caller's connect reports the trouble.
  EXPECT_EQ(zubo_mqtt_new(&h), 0);
  // The index picks the kind of event: 0 connection, 1 subscription, 2 message, 3 publish. They
  // are set before the caller connects, so the first connection event is recorded too.
  zubo_mqtt_set_callback(h, 0, cb_connect);
  zubo_mqtt_set_callback(h, 1, cb_sub);
  zubo_mqtt_set_callback(h, 2, cb_msg);
  zubo_mqtt_set_callback(h, 3, cb_pub);
  return h;
}

class MqttPeer : public mqtt_link::fixture<net_test::with_stack> {
 protected:
  void SetUp() override {
    fixture::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone. Without this check the rest
    // would run on a machine that has no link or no mosquitto.
    if (IsSkipped()) return;
    dir_ = temp_dir();
    ASSERT_FALSE(dir_.empty());
    g_ev.clear();
  }
  void TearDown() override {
    // dir_ stays empty when the test was skipped, and then there is nothing to remove.
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  // Boots the stack with the link, a file system and the MQTT task's loop,
  // then runs body.
  void run(net_link::tap_link &link, const std::function<void()> &body) {
    boot(
        link,
        [] {
          // Each boot's file system takes a thread-local key: the table
          // starts empty with the boot, or the keys run out over the suite.
          vekt_tls_init();
          // A single process boots the stack once per test, so what the previous boot left in the
          // file system's static state is reset before tfs::boot sets it up again. The MQTT client
          // starts after this, because it reads and writes its persistence file there.
          fs_osal_reset_state();
          fs_device_reset_state();
          fs_counters_init();
          tfs::boot();
        },
        body);
  }
  // Holds mosquitto's configuration and log for one test. Being fresh for each test, the log that
  // ready() searches has no line from an earlier broker.
  std::string dir_;
};

// Takes the list by reference and reads its size under g_ev's lock, so v has to be one of g_ev's
// own lists. connect and pubs have other element types, and tests read those through with().
size_t count_of(std::vector<std::string> &v) {
  return g_ev.with([&] { return v.size(); });
}

TEST_F(MqttPeer, QosZeroOneTwoGoBothWaysThroughMosquitto) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1883, "hx-both");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    // The callback has run by the time the blocking connect returns, so no wait is needed here.
    EXPECT_EQ(g_ev.with([] { return g_ev.connect; }), std::vector<int32_t>{0});
    ASSERT_EQ(zubo_mqtt_subscribe(h, "t/+", 2), 0);
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 1; })) << slurp(b.log);
    EXPECT_EQ(g_ev.with([] { return g_ev.subs[0]; }), "1 t/+ 2");
    // The same topic again with the same callback and QoS is refused whole.
    EXPECT_EQ(zubo_mqtt_subscribe(h, "t/+", 2), -(20024 + 25));
    const char *payloads[3] = {"zero", "one", "two"};
    uint16_t ids[3] = {};
    // The index is both the payload and the QoS: "zero" goes with QoS 0, "one" with 1 and "two"
    // with 2. The handle subscribed with QoS 2, so the broker does not lower any of them on the
    // way back.
    for (int q = 0; q < 3; q++)
      ASSERT_EQ(zubo_mqtt_publish_ext(h, "t/x", reinterpret_cast<const uint8_t *>(payloads[q]),
                                      static_cast<int32_t>(strlen(payloads[q])), q, 0, &ids[q]),
                0);
    // A QoS 0 publish carries no packet id, and 0 is what the caller gets for it.
    EXPECT_EQ(ids[0], 0);
    // Three publish events belong to two publishes: one for QoS 1 (PUBACK), two for QoS 2 (PUBREC
    // and PUBCOMP), none for QoS 0.
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.messages) == 3 && g_ev.with([] { return g_ev.pubs.size(); }) == 3; }))
        << slurp(b.log);
    std::vector<std::string> m = g_ev.with([] { return g_ev.messages; });
    // The three messages finish exchanges of different lengths, so their order of arrival is not
    // fixed; sorting makes the comparison independent of it. The publish events below are sorted
    // for the same reason, which puts them in order of type.
    std::sort(m.begin(), m.end());
    EXPECT_EQ(m, (std::vector<std::string>{"t/x=one", "t/x=two", "t/x=zero"}));
    std::vector<std::vector<uint32_t>> p = g_ev.with([] { return g_ev.pubs; });
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, (std::vector<std::vector<uint32_t>>{{4, 1, ids[1]}, {5, 2, ids[2]}, {7, 2, ids[2]}}));
    EXPECT_EQ(zubo_mqtt_unsubscribe(h, "t/+"), 0);
    // The topic went with the first unsubscribe, so the second one is refused with -(20024 + 22) =
    // -20046.
    EXPECT_EQ(zubo_mqtt_unsubscribe(h, "t/+"), -(20024 + 22));
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    // The handle gave up its connection in the first disconnect, so the second has nothing to end.
    EXPECT_EQ(zubo_mqtt_disconnect(h), -1);
    // A disconnect returns before the connection is gone: the task still sends the DISCONNECT and
    // closes. The test waits for the list to empty, which also lets boot see the task park before
    // the link is taken away.
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
  EXPECT_NE(slurp(b.log).find("Received DISCONNECT from hx-both"), std::string::npos) << slurp(b.log);
}

TEST_F(MqttPeer, TwoConnectsOfOneIdentityShareTheirConnection) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    mqtt_client_config c{};
    zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}}, remote{ZUBO_AF_INET, htons(1883), ip(kHost), {}};
    memcpy(c.local, &local, sizeof local);
    memcpy(c.remote, &remote, sizeof remote);
    strcpy(c.client_id, "hx-shared");
    // The length of "hx-shared" without its terminator.
    c.client_id_len = 9;
    c.clean_session = 1;
    c.connack_wait_s = 30;
    // 0xFF makes a reason that the call left untouched stand out from the ones it sets.
    uint8_t reason = 0xFF, sp = 0;
    mqtt_conn *a = mqtt_connect(&c, nullptr, &reason, &sp);
    ASSERT_NE(a, nullptr) << int(reason);
    EXPECT_EQ(a->state, MQTT_MQTT_CONNECTED);
    mqtt_conn *b2 = mqtt_connect(&c, nullptr, &reason, &sp);
    // The same configuration gives the same pointer back, with one more holder. Each connect
    // therefore needs its own disconnect: the first returns MQTT_R_STILL_HELD and changes nothing
    // on the wire, the second returns MQTT_R_OK and ends the connection.
    EXPECT_EQ(b2, a);
    EXPECT_EQ(mqtt_disconnect(a, nullptr, &reason), 0);
    EXPECT_EQ(reason, MQTT_R_STILL_HELD);
    EXPECT_EQ(mqtt_conn_list, a) << "the first disconnect keeps it";
    EXPECT_EQ(mqtt_disconnect(a, nullptr, &reason), 0);
    EXPECT_EQ(reason, MQTT_R_OK);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    // The list lock is free again: another connect takes it.
    mqtt_conn *d = mqtt_connect(&c, nullptr, &reason, &sp);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mqtt_disconnect(d, nullptr, &reason), 0);
  });
}

TEST_F(MqttPeer, TheTenthTopicIsTakenAndTheEleventhRefusedUntilOneGoes) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1883, "hx-ten");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    for (int i = 1; i <= 10; i++) {
      const std::string t = "ten/" + std::to_string(i);
      ASSERT_EQ(zubo_mqtt_subscribe(h, t.c_str(), 1), 0) << t;
    }
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 10; })) << slurp(b.log);
    EXPECT_EQ(zubo_mqtt_subscribe(h, "ten/11", 1), -(20024 + MQTT_R_INVALID)) << "an eleventh topic";
    // The refused subscribe left the table as it was.
    EXPECT_EQ(mqtt_topic_count(zubo_mqtt_conn_of(h)), 10u);
    ASSERT_EQ(zubo_mqtt_unsubscribe(h, "ten/3"), 0);
    EXPECT_EQ(zubo_mqtt_subscribe(h, "ten/11", 1), 0) << "room again once one went";
    // Eleven events in all: ten from the loop and one for the accepted "ten/11". Neither the
    // refused attempt nor the unsubscribe adds to the list.
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 11; })) << slurp(b.log);
    EXPECT_EQ(mqtt_topic_count(zubo_mqtt_conn_of(h)), 10u);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
}

TEST_F(MqttPeer, ASessionThatIsNotCleanComesBackFromThePersistenceFile) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    uint32_t h = new_handle();
    // The 0 asks for a session that is kept, both at the broker and in the client's file.
    zubo_mqtt_config cfg = app_config(1883, "hx-keep", 0);
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "k/1", 1), 0);
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 1; }));
    std::string f = tfs::read_file(MQTT_PERSIST_PATH);
    // One identity makes exactly one record, and it is already there while the connection is up,
    // not just after the disconnect.
    ASSERT_EQ(f.size(), MQTT_PERSIST_RECORD);
    // The record starts with the client id: seven characters and a zero byte. The length 8 is
    // passed explicitly, as the string would otherwise end before that zero.
    EXPECT_EQ(f.substr(0, 8), std::string("hx-keep\0", 8));
    ASSERT_EQ(zubo_mqtt_disconnect(h), 0);
    // The old connection must have left the list before the new handle connects; otherwise the
    // subscription could come from memory and the file would not be tested.
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    ASSERT_EQ(zubo_mqtt_destroy(h), 0);

    // A new handle with the same identity: the broker kept the session, the
    // client its subscription, and a message on it reaches the callback.
    g_ev.clear();
    uint32_t h2 = new_handle();
    ASSERT_EQ(zubo_mqtt_connect(h2, &cfg), 0);
    // No subscribe was made on h2. The connect reports the restored subscription through the same
    // callback, before it returns.
    EXPECT_EQ(g_ev.with([] { return g_ev.subs; }), std::vector<std::string>{"1 k/1 1"});
    mqtt_conn *conn = zubo_mqtt_conn_of(h2);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(mqtt_topic_count(conn), 1u);
    ASSERT_EQ(zubo_mqtt_publish(h2, "k/1", reinterpret_cast<const uint8_t *>("back"), 4, 1, 0), 0);
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.messages) == 1; })) << slurp(b.log);
    EXPECT_EQ(g_ev.with([] { return g_ev.messages[0]; }), "k/1=back");
    EXPECT_EQ(zubo_mqtt_disconnect(h2), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
  // The pair in mosquitto's log is session-present and the return code. (1, 0) shows that the
  // broker recognised the session on the second connect; the first one, with no session yet,
  // cannot have logged this.
  EXPECT_NE(slurp(b.log).find("Sending CONNACK to hx-keep (1, 0)"), std::string::npos) << slurp(b.log);
}

TEST_F(MqttPeer, ANonBlockingConnectCompletesOnTheTask) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1883, "hx-nb");
    cfg.nonblocking = 1;
    // With nonblocking set, 0 says that the connect has begun. Its outcome comes later through the
    // connection callback, which is what the next line waits for.
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size(); }) == 1; })) << slurp(b.log);
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[0]; }), 0);
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
}

// Eleven QoS 2 messages await their PUBREL at once: the DUP copies of the
// tenth and the eleventh are answered and not delivered again, and the
// PUBRELs, last first, each find their record and empty the queue.
TEST_F(MqttPeer, Qos2MessagesPastTheTenthAwaitingPubrelAreKeptAndReleased) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  constexpr uint16_t kMessages = 11;
  // The script counts here from its own thread, so these are atomic, and they are declared before
  // the broker because its destructor still waits for that thread.
  std::atomic<int> pubrecs{0}, pubcomps{0};
  std::atomic<bool> finished{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    bytes sub = read_packet(fd);
    if (sub.empty() || (sub[0] >> 4) != MQTTP_SUBSCRIBE) return;
    // The SUBACK repeats the packet id of the SUBSCRIBE and grants QoS 2. The id sits in bytes 2
    // and 3 because the packet is short enough for a single length byte.
    write_all(fd, {0x90, 0x03, sub[2], sub[3], 0x02});
    // Sends one message and reads the answer before the next, so each PUBREC is matched with its
    // own id. An answer of another type or id is not counted.
    auto publish = [&](uint16_t id, bool dup) {
      mqttp_publish p{};
      p.qos = 2;
      p.dup = dup;
      p.packet_id = id;
      p.topic = {"m", 1};
      const std::string payload = std::to_string(id);
      p.payload = reinterpret_cast<const uint8_t *>(payload.data());
      p.payload_len = static_cast<uint32_t>(payload.size());
      bytes b(32);
      // The buffer is cut to the length the serializer returns. 32 bytes are ample: 2 of header, 3
      // of topic, 2 of id and at most 2 of payload make 9.
      b.resize(static_cast<size_t>(mqttp_serialize_publish(b.data(), b.size(), &p)));
      write_all(fd, b);
      bytes r = read_packet(fd);
      if (r == ack(MQTTP_PUBREC, id)) pubrecs++;
    };
    for (uint16_t id = 1; id <= kMessages; id++) publish(id, false);
    // The PUBRELs have not been sent yet, so both ids are still open at the client. Their copies
    // must be answered again, which brings the PUBRECs to 11 + 2 = 13, but not delivered again.
    publish(10, true);
    publish(11, true);
    // From the newest to the oldest, so that a client which looked at the head of its queue alone
    // would miss. The loop ends when id reaches 0, before the unsigned value could wrap.
    for (uint16_t id = kMessages; id >= 1; id--) {
      write_all(fd, ack(MQTTP_PUBREL, id));
      if (read_packet(fd) == ack(MQTTP_PUBCOMP, id)) pubcomps++;
    }
    // Keeps the connection open while the test looks at it. The short time-out lets the loop
    // notice finished within about 100 ms.
    while (!finished) {
      bytes p = read_packet(fd, 100);
      if (!p.empty() && (p[0] >> 4) == MQTTP_DISCONNECT) return;
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-eleven");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "m", 2), 0);
    // fb.done ends the wait when the script gave up, and the counts below then say how far it got.
    ASSERT_TRUE(wait_for([&] { return pubcomps.load() == kMessages || fb.done.load(); }));
    EXPECT_EQ(pubrecs.load(), kMessages + 2);
    EXPECT_EQ(pubcomps.load(), kMessages);
    std::vector<std::string> m = g_ev.with([] { return g_ev.messages; });
    EXPECT_EQ(m.size(), size_t{kMessages}) << "each message once";
    EXPECT_EQ(std::count(m.begin(), m.end(), "m=11"), 1);
    mqtt_conn *c = zubo_mqtt_conn_of(h);
    EXPECT_EQ(c->state, MQTT_MQTT_CONNECTED);
    EXPECT_TRUE(wait_for([&] { return c->tx == nullptr; })) << "every PUBREL took its record";
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    finished = true;
  });
}

// A relay in the namespace between the client and mosquitto: it forwards
// whole packets both ways, asks a filter about each (false drops it), and
// cuts both sides of the connection when told; then it takes the next one.
struct relay {
  enum direction { to_broker, to_client };
  using filter = std::function<bool(int conn, direction, const bytes &)>;
  std::thread thread;
  // cut ends the current connection once and is cleared by the relay's thread; stop ends the
  // thread itself. Both are polled, so they take effect within about 100 ms.
  std::atomic<bool> stop{false}, cut{false};
  std::atomic<int> state{0};
  // Guards to_broker_seen alone. The filter runs without it, on the relay's thread, so what a
  // filter shares with the test has to be atomic.
  std::mutex m;
  std::vector<std::pair<int, bytes>> to_broker_seen;  // (connection, packet) as forwarded
  relay(const std::string &ns, uint16_t port, uint16_t broker_port, filter f) {
    thread = std::thread([this, ns, port, broker_port, f] {
      int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
        state = -1;
        return;
      }
      close(nsfd);
      int listener = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kHost, &a.sin_addr);
      if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
        state = -1;
        return;
      }
      state = 1;
      // conn numbers the connections from 0, which lets a filter treat the first one differently
      // from the reconnects. A client that is accepted while the broker cannot be reached uses up
      // a number as well.
      for (int conn = 0; !stop; conn++) {
        pollfd lp{listener, POLLIN, 0};
        while (!stop && poll(&lp, 1, 100) != 1) {
        }
        if (stop) break;
        int client = accept(listener, nullptr, nullptr);
        int broker = socket(AF_INET, SOCK_STREAM, 0);
        // The broker listens on the same address, so the port is all that changes.
        sockaddr_in b = a;
        b.sin_port = htons(broker_port);
        if (connect(broker, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
          close(client);
          close(broker);
          continue;
        }
        // One buffer per direction. TCP may split a packet over several reads or put several into
        // one, and the filter is to see whole packets.
        bytes pending[2];
        // Index 0 is client to broker and index 1 broker to client; d, pending and the direction
        // given to the filter all follow this.
        const int from[2] = {client, broker}, to[2] = {broker, client};
        while (!stop && !cut) {
          pollfd p[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
          if (poll(p, 2, 100) <= 0) continue;
          bool closed = false;
          for (int d = 0; d < 2; d++) {
            // A hang-up or an error is passed on to read as well, which then returns 0 or less and
            // ends the connection on both sides.
            if (!(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buf[2048];
            ssize_t n = read(from[d], buf, sizeof buf);
            if (n <= 0) {
              closed = true;
              break;
            }
            pending[d].insert(pending[d].end(), buf, buf + n);
            uint32_t total = 0;
            // A loop, since one read can complete several packets. For example, 90 bytes holding
            // two PUBLISHes and the start of a third give two turns, and the rest stays in pending
            // for the next read.
            while (pending[d].size() >= 2 && mqttp_frame_len(pending[d].data(), pending[d].size(), &total) == 1 &&
                   pending[d].size() >= total) {
              bytes pkt(pending[d].begin(), pending[d].begin() + total);
              pending[d].erase(pending[d].begin(), pending[d].begin() + total);
              // A dropped packet is neither recorded nor forwarded, and the packets behind it in
              // the same read still go through the filter.
              if (!f(conn, d == 0 ? to_broker : to_client, pkt)) continue;
              if (d == 0) {
                std::lock_guard<std::mutex> g(m);
                to_broker_seen.emplace_back(conn, pkt);
              }
              write_all(to[d], pkt);
            }
          }
          if (closed) break;
        }
        // Closing both sides makes the client and the broker each see a lost connection. An
        // incomplete packet in pending is lost with it, as it would be on a real cut.
        close(client);
        close(broker);
        // Cleared after the closes, so the cut applies to this connection and the next one is
        // relayed normally.
        cut = false;
      }
      close(listener);
    });
    while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~relay() {
    // stop has to come before the join, as the thread's loops have no other end.
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Returns a copy, because the thread may still be adding to the list while the caller goes
  // through it.
  std::vector<std::pair<int, bytes>> seen() {
    std::lock_guard<std::mutex> g(m);
    return to_broker_seen;
  }
};

// The id is big-endian in bytes 2 and 3: 01 02 gives 258. A packet shorter than four bytes gives
// 0, which is no valid id.
uint16_t ack_id(const bytes &p) { return p.size() >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0; }

// The counterpart of events for tests that call the connection layer directly; its callbacks have
// other signatures and receive the connection.
struct kept_session_events {
  std::mutex m;
  std::vector<int32_t> connect;
  std::vector<std::string> messages;
  std::vector<std::vector<uint32_t>> pubs;
};
kept_session_events g_kept;
void kept_event(mqtt_conn *, int32_t code) {
  std::lock_guard<std::mutex> g(g_kept.m);
  g_kept.connect.push_back(code);
}
void kept_message(mqtt_conn *, int32_t event, const char *topic, uint32_t tlen, const uint8_t *payload,
                  uint32_t plen, int32_t, uint32_t) {
  // Anything but event 2 is left out, so messages holds deliveries alone.
  if (event != 2) return;
  std::lock_guard<std::mutex> g(g_kept.m);
  g_kept.messages.push_back(std::string(topic, tlen) + "=" + std::string(reinterpret_cast<const char *>(payload), plen));
}
void kept_pub(mqtt_conn *, uint32_t type, uint32_t qos, uint32_t id) {
  std::lock_guard<std::mutex> g(g_kept.m);
  g_kept.pubs.push_back({type, qos, id});
}

// The connection is cut with one QoS 2 publish awaiting its PUBREC (the
// broker's PUBREC lost), one awaiting its PUBCOMP (our PUBREL lost) and a
// QoS 2 message to us awaiting its PUBREL (our PUBREC lost); on the
// reconnect with the session kept the first goes again with DUP, the
// second's PUBREL again, the broker's DUP copy of the third is answered
// without a second delivery, and each message reaches the subscriber once.
TEST_F(MqttPeer, AQos2ExchangeCutMidwayIsCompletedOnceAfterTheReconnect) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  // The relay's thread learns the ids as the packets pass. id_z_in is kept apart from the ids the
  // test gets from its publishes because the broker numbers what it sends on its own: the same
  // number may be in use in both directions.
  std::atomic<uint16_t> id_x{0}, id_y{0}, id_z_in{0};
  std::atomic<bool> pubrec_x_dropped{false}, pubrel_y_dropped{false}, pubrec_z_dropped{false};
  relay r(link.ns(), 1885, 1883, [&](int conn, relay::direction d, const bytes &p) {
    // Packets are dropped on the first connection alone; the reconnect, number 1, passes
    // untouched.
    if (conn != 0) return true;
    const uint8_t type = static_cast<uint8_t>(p[0] >> 4);
    mqttp_publish pub{};
    if (d == relay::to_broker && type == MQTTP_PUBLISH && mqttp_deserialize_publish(&pub, p.data(), p.size()) == 1) {
      const std::string topic(pub.topic.data, pub.topic.len);
      // The PUBLISH of x and y necessarily passes before any acknowledgement of it, so the id is
      // known by the time the checks below need it.
      if (topic == "cut/x") id_x = pub.packet_id;
      if (topic == "cut/y") id_y = pub.packet_id;
    }
    if (d == relay::to_client && type == MQTTP_PUBLISH && mqttp_deserialize_publish(&pub, p.data(), p.size()) == 1 &&
        std::string(pub.topic.data, pub.topic.len) == "cut/z")
      id_z_in = pub.packet_id;
    // Until the id is learnt it is 0, and the check for a nonzero id keeps a packet from matching
    // by accident. From then on, each PUBREC for z is dropped, also one sent again before the cut.
    if (d == relay::to_broker && type == MQTTP_PUBREC && id_z_in && ack_id(p) == id_z_in) {
      pubrec_z_dropped = true;
      return false;
    }
    if (d == relay::to_client && type == MQTTP_PUBREC && id_x && ack_id(p) == id_x) {
      pubrec_x_dropped = true;
      return false;
    }
    if (d == relay::to_broker && type == MQTTP_PUBREL && id_y && ack_id(p) == id_y) {
      pubrel_y_dropped = true;
      return false;
    }
    return true;
  });
  ASSERT_EQ(r.state.load(), 1);
  {
    std::lock_guard<std::mutex> g(g_kept.m);
    g_kept.connect.clear();
    g_kept.messages.clear();
    g_kept.pubs.clear();
  }
  auto kept = [](auto f) {
    std::lock_guard<std::mutex> g(g_kept.m);
    return f();
  };
  run(link, [&] {
    mqtt_client_config cfg{};
    zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}}, remote{ZUBO_AF_INET, htons(1885), ip(kHost), {}};
    memcpy(cfg.local, &local, sizeof local);
    memcpy(cfg.remote, &remote, sizeof remote);
    strcpy(cfg.client_id, "hx-cut");
    cfg.client_id_len = 6;
    cfg.clean_session = 0;
    cfg.keep_alive_s = 60;
    cfg.connack_wait_s = 30;
    cfg.event = kept_event;
    uint8_t reason = 0xFF;
    mqtt_conn *c = mqtt_connect(&cfg, nullptr, &reason, nullptr);
    ASSERT_NE(c, nullptr) << int(reason);
    const char *topics[1] = {"cut/#"};
    // The length of "cut/#", passed next to the pointer.
    const uint32_t lengths[1] = {5};
    const int32_t qos[1] = {2};
    int32_t results[1] = {};
    ASSERT_EQ(mqtt_subscribe2(c, topics, lengths, qos, results, 1, kept_message, 0, &reason), 0);
    // Waits for the SUBSCRIBE's record to leave the transmit queue as well, so that later an empty
    // queue means the QoS 2 exchanges are over.
    ASSERT_TRUE(wait_for([&] { return mqtt_topic_count(c) == 1 && c->tx == nullptr; }));
    uint16_t x = 0, y = 0, z = 0;
    ASSERT_EQ(mqtt_publish2(c, "cut/y", 5, reinterpret_cast<const uint8_t *>("Y"), 1, 2, 0, &reason, kept_pub, &y), 0);
    ASSERT_EQ(mqtt_publish2(c, "cut/x", 5, reinterpret_cast<const uint8_t *>("X"), 1, 2, 0, &reason, kept_pub, &x), 0);
    // z goes through whole; its delivery to us is cut after our PUBREC.
    ASSERT_EQ(mqtt_publish2(c, "cut/z", 5, reinterpret_cast<const uint8_t *>("Z"), 1, 2, 0, &reason, kept_pub, &z), 0);
    // All three exchanges must have reached their broken point before the cut, or the reconnect
    // would have less to repair than the test claims.
    ASSERT_TRUE(wait_for([&] { return pubrec_x_dropped.load() && pubrel_y_dropped.load() && pubrec_z_dropped.load(); }))
        << slurp(b.log);
    r.cut = true;
    // A blocking connect tells no event: the first is the cut's.
    ASSERT_TRUE(wait_for([&] { return kept([] { return g_kept.connect.size() == 1; }); }));
    EXPECT_EQ(kept([] { return g_kept.connect[0]; }), MQTT_EV_DYING);
    // The broker passes a QoS 2 message on when it has the PUBREL. For x it never got one, as the
    // client still waits for the PUBREC, and y's was dropped; z's exchange from the publisher was
    // complete.
    EXPECT_EQ(kept([] { return g_kept.messages; }), std::vector<std::string>{"cut/z=Z"})
        << "only z was released to the subscriber";
    // The same identity connects again: the kept session is taken up.
    mqtt_conn *again = mqtt_connect(&cfg, nullptr, &reason, nullptr);
    // The dead connection still has its holder, so it is not freed, and the connect revives it in
    // place. It now counts two holders, which is why the end of the test disconnects twice.
    ASSERT_EQ(again, c);
    ASSERT_TRUE(wait_for([&] {
      return kept([] { return g_kept.messages.size() >= 3; }) && c->state == MQTT_MQTT_CONNECTED && c->tx == nullptr;
    })) << slurp(b.log);
    std::vector<std::string> m = kept([] { return g_kept.messages; });
    std::sort(m.begin(), m.end());
    EXPECT_EQ(m, (std::vector<std::string>{"cut/x=X", "cut/y=Y", "cut/z=Z"}));
    // What the reconnect sent: x's PUBLISH with DUP, y's PUBREL again.
    bool dup_x = false, pubrel_y = false;
    // Connection 1 is the reconnect. The list holds what the relay forwarded, so these packets did
    // go out to the broker.
    for (const auto &[conn, p] : r.seen()) {
      if (conn != 1) continue;
      // 0x08 is the DUP bit of a PUBLISH's first byte.
      if ((p[0] >> 4) == MQTTP_PUBLISH && id_of_publish(p) == x) dup_x = (p[0] & 0x08) != 0;
      if (p == ack(MQTTP_PUBREL, y)) pubrel_y = true;
    }
    EXPECT_TRUE(dup_x) << "x's PUBLISH again, with DUP";
    EXPECT_TRUE(pubrel_y) << "y's PUBREL again";
    std::vector<std::vector<uint32_t>> p = kept([] { return g_kept.pubs; });
    // One PUBCOMP event for each publish: repeating the exchange must not tell the application
    // twice.
    EXPECT_EQ(std::count(p.begin(), p.end(), std::vector<uint32_t>{7, 2, x}), 1);
    EXPECT_EQ(std::count(p.begin(), p.end(), std::vector<uint32_t>{7, 2, y}), 1);
    // Still one message each once the broker has nothing more to send.
    EXPECT_EQ(mqtt_disconnect(c, nullptr, &reason), 0);
    EXPECT_EQ(reason, MQTT_R_STILL_HELD);
    EXPECT_EQ(mqtt_disconnect(c, nullptr, &reason), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    // Looked at after the connection is gone, when nothing more can arrive, so a late second copy
    // would show up here.
    EXPECT_EQ(kept([] { return g_kept.messages.size(); }), 3u);
  });
}

alignas(4096) UCHAR g_module_memory[512 * 1024];
// Room for ten kernel stacks and 1024 bytes on top. These areas are static, and thus outlive the
// body of the test that uses them.
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

// The module's data area begins with the mailbox, which the test and the module share. data_start
// has to be set, so this is called after the load.
hx_mailbox *mailbox(TXM_MODULE_INSTANCE &m) {
  return reinterpret_cast<hx_mailbox *>(m.txm_module_instance_areas.data_start);
}

TEST_F(MqttPeer, ASampleModuleSubscribesAndAnswersThroughTheKernelCalls) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/mqtt_app.bin", std::ios::binary);
  std::vector<UCHAR> img((std::istreambuf_iterator<char>(f)), {});
  // A missing file reads as an empty image and fails here, before any of the stack is started.
  ASSERT_GT(img.size(), 4096u);
  if (system("command -v mosquitto_pub >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mosquitto clients";
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    ASSERT_EQ(zubo_mqtt_register(), 0);
    // g_app is static, so it is cleared before the manager uses it. The steps after it depend on
    // each other: manager, object pool, kernel stacks, then the load.
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("mqtt"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_app);
    // The broker's address and port are written before the start, because the module may read them
    // as soon as it runs.
    mb->param = ip(kHost);
    mb->words[0] = 1883;
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    // State 9 ends the wait too, so a module that stops with an error is reported at once with its
    // result and not after the time-out.
    ASSERT_TRUE(wait_for([&] { return mb->state == 2 || mb->state == 9; })) << slurp(b.log);
    ASSERT_EQ(mb->state, 2u) << "result " << static_cast<int32_t>(mb->result);
    EXPECT_EQ(mb->words[2], 1u) << "granted QoS";
    EXPECT_EQ(mb->counter, 1u) << "one connect event";
    std::string out;
    // The echo is retained: the subscriber gets it whether it starts before
    // or after the module answers.
    int rc = link.run_in_ns(std::string("sh -c 'mosquitto_pub -h ") + kHost + " -q 1 -t hx/in -m hello && mosquitto_sub -h " +
                                kHost + " -t hx/out -C 1 -W 60'",
                            &out, 90);
    // The publish runs first and the subscriber only if it succeeded. -C 1 makes the subscriber
    // leave after one message and -W 60 bounds its wait, below the 90 allowed for the whole
    // command.
    EXPECT_EQ(rc, 0) << out << slurp(b.log);
    EXPECT_EQ(out, "got 1\n");
    EXPECT_EQ(mb->callbacks, 1u);
    // "hx/in" has five characters, and so has "hello" for the payload below.
    EXPECT_EQ(mb->words[3], 5u) << "topic length";
    EXPECT_EQ(mb->words[4], 5u) << "payload length";
    // words[5] reads 0xFFFFFFFF until the result of the echo's publish is in, and 0 then means
    // success.
    ASSERT_TRUE(wait_for([&] { return mb->words[5] != 0xFFFFFFFFu; }));
    EXPECT_EQ(mb->words[5], 0u) << "the echo's publish";
    // The stop takes the module's client with it: its connection goes, and
    // all five slots are free again.
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    uint32_t h = 0;
    // Taking all the slots in a row works only if the stopped module's handle was given back.
    for (int i = 0; i < ZUBO_MQTT_SLOTS; i++) EXPECT_EQ(zubo_mqtt_new(&h), 0) << "slot " << i;
  });
}

// ---- a broker that misbehaves ----------------------------------------------

TEST_F(MqttPeer, ACodeFiveConnackFailsTheConnectAfterTheEventGotEight) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  fake_broker fb(link.ns(), 1884, [](int fd, fake_broker &) { accept_connect(fd, 5); read_packet(fd, 5000); });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-refused");
    // The refusal is told twice, in different terms: the callback gets 8, and the call returns
    // -20031. The list is empty with no wait, so the connection is gone by the time the call
    // returns.
    EXPECT_EQ(zubo_mqtt_connect(h, &cfg), -20031);
    EXPECT_EQ(g_ev.with([] { return g_ev.connect; }), std::vector<int32_t>{8});
    EXPECT_EQ(mqtt_conn_list, nullptr);
  });
}

// A global counter, as the event callback is a plain function. It counts refusals of both
// connects, which share one configuration.
std::atomic<int> g_refusals{0};
void count_refusal(mqtt_conn *, int32_t code) {
  if (code == 8) g_refusals++;
}

// The second connect of an identity finds the first one's connection still
// waiting for its CONNACK: it waits without the list lock, is not handed
// the connection the refusal then frees, and makes (and fails) its own.
TEST_F(MqttPeer, ASecondConnectWaitsForTheFirstsRefusalWithoutHoldingTheListLock) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<int> connects{0};
  std::atomic<bool> refuse_first{false}, finished{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &self) {
    // The CONNECT is read but not answered until refuse_first is set; that holds the first connect
    // in its wait for the CONNACK while the second one arrives.
    bytes c = read_packet(fd);
    if (c.empty() || (c[0] >> 4) != MQTTP_CONNECT) return;
    connects++;
    while (!refuse_first && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write_all(fd, {0x20, 0x02, 0x00, 0x05});
    // The second connect's own connection, refused the same way.
    for (;;) {
      // The second connection is accepted by the script itself, as the fake broker accepts one.
      // The poll is short so that finished can end the loop if no second connect comes.
      pollfd p{self.listener, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) break;
      if (finished) return;
    }
    int second = accept(self.listener, nullptr, nullptr);
    bytes c2 = read_packet(second);
    if (!c2.empty() && (c2[0] >> 4) == MQTTP_CONNECT) {
      connects++;
      write_all(second, {0x20, 0x02, 0x00, 0x05});
    }
    read_packet(second, 5000);
    close(second);
  });
  ASSERT_EQ(fb.failure, "");
  g_refusals = 0;
  run(link, [&] {
    mqtt_client_config cfg{};
    zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}}, remote{ZUBO_AF_INET, htons(1884), ip(kHost), {}};
    memcpy(cfg.local, &local, sizeof local);
    memcpy(cfg.remote, &remote, sizeof remote);
    strcpy(cfg.client_id, "hx-twice");
    cfg.client_id_len = 8;
    cfg.clean_session = 1;
    cfg.connack_wait_s = 60;
    cfg.event = count_refusal;
    // What each connecting thread leaves for the test. done is stored last, so conn and reason can
    // be read once it is true.
    struct outcome {
      std::atomic<bool> done{false};
      mqtt_conn *conn = nullptr;
      uint8_t reason = 0xFF;
    } first, second;
    kt::thread a, b;
    a.create("first", 17, [&] {
      first.conn = mqtt_connect(&cfg, nullptr, &first.reason, nullptr);
      first.done = true;
    });
    // The broker has the first CONNECT, so the first connection exists and is waiting when the
    // second thread starts.
    ASSERT_TRUE(wait_for([&] { return connects.load() == 1; }));
    // Above the test's priority: it runs until it waits, before create returns.
    b.create("second", 15, [&] {
      second.conn = mqtt_connect(&cfg, nullptr, &second.reason, nullptr);
      second.done = true;
    });
    // The second thread has run up to its wait by now. Had it been handed the first connection or
    // failed straight away, done would be set.
    EXPECT_FALSE(second.done.load());
    // The list lock is free while the second connect waits: the driver runs.
    const bool free_lock = mqtt_port_mutex_timed_lock(mqtt_client_lock, 2 * 19200000u) == 0;
    EXPECT_TRUE(free_lock) << "the waiting connect holds the client lock";
    if (free_lock) mqtt_port_mutex_unlock(mqtt_client_lock);
    refuse_first = true;
    const bool ended = wait_for([&] { return first.done.load() && second.done.load(); });
    // Set before the assertion, which returns on failure: the script's loops depend on this flag
    // to end, and the broker's destructor waits for them.
    finished = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(first.conn, nullptr);
    EXPECT_EQ(first.reason, MQTT_R_REFUSED);
    EXPECT_EQ(second.conn, nullptr) << "handed the connection the first refusal freed";
    EXPECT_EQ(second.reason, MQTT_R_REFUSED);
    // Two CONNECTs and two refusals show that the second connect opened a connection of its own
    // and did not just take over the first one's result.
    EXPECT_EQ(connects.load(), 2);
    EXPECT_EQ(g_refusals.load(), 2);
    EXPECT_EQ(mqtt_conn_list, nullptr);
  });
}

TEST_F(MqttPeer, AQos1PublishWithoutPubackIsSentAgainWithDupThreeTimes) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::vector<bytes> seen;
  std::mutex m;
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    for (;;) {
      // A fourth copy would come 5 s after the third; 12 s is its bound.
      bytes p = read_packet(fd, seen.size() >= 4 ? 12000 : 60000);
      if (p.empty() || (p[0] >> 4) == MQTTP_DISCONNECT) return;
      // The list is read by the test as well, hence the lock; the size is read without it above
      // because this thread is the sole writer.
      std::lock_guard<std::mutex> g(m);
      seen.push_back(p);
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-dup");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    uint16_t id = 0;
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "d", reinterpret_cast<const uint8_t *>("x"), 1, 1, 0, &id), 0);
    // The script ends after 12 s of silence behind the fourth packet, or on a close. Waiting for
    // it, rather than for four packets, is what would reveal a fifth.
    ASSERT_TRUE(wait_for([&] { return fb.done.load(); }, 120));
    zubo_mqtt_disconnect(h);
    std::lock_guard<std::mutex> g(m);
    // The original and three copies.
    ASSERT_EQ(seen.size(), 4u);
    // 0x32 is type 3 with QoS 1 in bits 1 and 2. The copies add the DUP bit: 0x32 | 0x08 = 0x3A.
    EXPECT_EQ(seen[0][0], 0x32) << "the first copy has no DUP";
    for (int i = 1; i < 4; i++) {
      EXPECT_EQ(seen[i][0], 0x3A) << "copy " << i;
      EXPECT_EQ(id_of_publish(seen[i]), id);
    }
  });
}

TEST_F(MqttPeer, WithoutPingrespTheConnectionIsDyingAfterTwoPingreqs) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<int> pings{0};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    for (;;) {
      bytes p = read_packet(fd);
      if (p.empty()) return;
      // C0 00 is the complete PINGREQ. It is counted and left unanswered.
      if (p == bytes{0xC0, 0x00}) pings++;
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    // A keep-alive of 2 s, so that the pings and the verdict come within seconds.
    zubo_mqtt_config cfg = app_config(1884, "hx-ping", 1, 2);
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    // The first event is the successful connect, the second the loss.
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size(); }) == 2; }));
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[1]; }), MQTT_EV_DYING);
    ASSERT_TRUE(wait_for([&] { return pings.load() >= 2; }));
    EXPECT_EQ(pings.load(), 2);
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_DYING);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    // No wait here: the connection is already dying, so the disconnect frees it on the spot, with
    // nothing left to send.
    EXPECT_EQ(mqtt_conn_list, nullptr);
  });
}

TEST_F(MqttPeer, AFifthRemainingLengthByteMakesTheConnectionDying) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    // A PUBLISH header whose first four length bytes all have the continuation bit (0x80) set, so
    // a fifth would be needed. MQTT allows four, which makes the length invalid whatever the fifth
    // byte holds.
    write_all(fd, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00});
    read_packet(fd);
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-len");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size(); }) == 2; }));
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[1]; }), MQTT_EV_DYING);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
  });
}

// True when the peer closes the connection within the bound (not a
// time-out); what it sends before is read and dropped.
bool peer_closes(int fd, int timeout_ms = 60000) {
  // The time-out starts again after each read, so it bounds the peer's silence and not the total
  // time.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t b[256];
    ssize_t n = read(fd, b, sizeof b);
    // 0 is an orderly close. A reset counts as well, since a peer that closes with data still
    // unread sends one; any other error does not.
    if (n <= 0) return n == 0 || errno == ECONNRESET;
  }
}

TEST_F(MqttPeer, APublishWithBothQosBitsSetClosesTheConnection) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<bool> closed{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    bytes sub = read_packet(fd);
    if (sub.empty() || (sub[0] >> 4) != MQTTP_SUBSCRIBE) return;
    write_all(fd, {0x90, 0x03, sub[2], sub[3], 0x02});
    // A valid QoS 2 publish (the last QoS counted), then one with QoS bits 3.
    write_all(fd, {0x34, 0x07, 0x00, 0x01, 'q', 0x00, 0x01, 'o', 'k'});
    write_all(fd, {0x36, 0x07, 0x00, 0x01, 'q', 0x00, 0x02, 'n', 'o'});
    closed = peer_closes(fd);
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-qos3");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "q", 2), 0);
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size(); }) == 2; }));
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[1]; }), MQTT_EV_DYING);
    // closed is written by the script, so it is read once the script is over.
    ASSERT_TRUE(wait_for([&] { return fb.done.load(); }));
    EXPECT_TRUE(closed.load()) << "the client closes the connection";
    // The valid message was delivered and the invalid one was not. The counters say the same: one
    // QoS 2 PUBLISH received and one parse error.
    EXPECT_EQ(g_ev.with([] { return g_ev.messages; }), std::vector<std::string>{"q=ok"});
    EXPECT_EQ(mqtt_stats.received[MQTTP_PUBLISH][2], 1u);
    EXPECT_EQ(mqtt_stats.err_parse, 1u);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    EXPECT_EQ(mqtt_conn_list, nullptr);
  });
}

TEST_F(MqttPeer, APubrecForAQos2PublishBehindAQos1OneIsAccepted) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<bool> pubrel{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    // The two publishes arrive in the order they were made, QoS 1 first, so q2 is the QoS 2 one.
    bytes q1 = read_packet(fd), q2 = read_packet(fd);
    if (q2.empty()) return;
    // The QoS 1 publish stays unacknowledged; the QoS 2 one is received.
    write_all(fd, ack(MQTTP_PUBREC, id_of_publish(q2)));
    for (;;) {
      bytes p = read_packet(fd);
      if (p.empty()) return;
      // Repeated copies of the QoS 1 publish also come through this loop and are left unanswered.
      if ((p[0] >> 4) == MQTTP_PUBREL) {
        pubrel = true;
        write_all(fd, ack(MQTTP_PUBCOMP, static_cast<uint16_t>(p[2] << 8 | p[3])));
      }
      if ((p[0] >> 4) == MQTTP_DISCONNECT) return;
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-order");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    uint16_t id2 = 0;
    ASSERT_EQ(zubo_mqtt_publish(h, "o", reinterpret_cast<const uint8_t *>("1"), 1, 1, 0), 0);
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "o", reinterpret_cast<const uint8_t *>("2"), 1, 2, 0, &id2), 0);
    // Two publish events, or the connection's DYING event.
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.pubs.size() == 2 || g_ev.connect.size() > 1; }); }));
    EXPECT_TRUE(pubrel.load());
    // No {4, 1, id} in the list: the QoS 1 publish is still open at the head of the queue while
    // the exchange behind it runs to its end.
    EXPECT_EQ(g_ev.with([] { return g_ev.pubs; }),
              (std::vector<std::vector<uint32_t>>{{5, 2, id2}, {7, 2, id2}}));
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
  });
}

TEST_F(MqttPeer, AQos2MessageSentTwiceByTheBrokerIsDeliveredOnce) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::vector<bytes> answers;
  std::mutex m;
  std::atomic<bool> finished{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    bytes sub = read_packet(fd);
    if (sub.empty() || (sub[0] >> 4) != MQTTP_SUBSCRIBE) return;
    write_all(fd, {0x90, 0x03, sub[2], sub[3], 0x02});
    mqttp_publish p{};
    p.qos = 2;
    p.packet_id = 7;
    p.topic = {"q/2", 3};
    p.payload = reinterpret_cast<const uint8_t *>("once");
    p.payload_len = 4;
    bytes b(64);
    b.resize(static_cast<size_t>(mqttp_serialize_publish(b.data(), b.size(), &p)));
    write_all(fd, b);
    bytes r1 = read_packet(fd);
    // The same bytes again with DUP set and the same id 7, as a broker sends them when it missed
    // the PUBREC. 0x34 becomes 0x3C.
    b[0] |= 0x08;
    write_all(fd, b);
    bytes r2 = read_packet(fd);
    write_all(fd, ack(MQTTP_PUBREL, 7));
    bytes r3 = read_packet(fd);
    {
      std::lock_guard<std::mutex> g(m);
      // Stored in one go under the lock, so a size of 3 tells the test that the script is past its
      // three reads. An answer that did not come is an empty packet and fails its comparison.
      answers = {r1, r2, r3};
    }
    // Open until the test has looked at the connection.
    while (!finished) {
      bytes p = read_packet(fd, 100);
      if (!p.empty() && (p[0] >> 4) == MQTTP_DISCONNECT) return;
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-once");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "q/#", 2), 0);
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> g(m);
      return answers.size() == 3;
    }));
    std::lock_guard<std::mutex> g(m);
    // Both copies get a PUBREC: if the second were ignored, a broker that lost the first answer
    // could not go on. Delivery happens for the first one alone.
    EXPECT_EQ(answers[0], ack(MQTTP_PUBREC, 7));
    EXPECT_EQ(answers[1], ack(MQTTP_PUBREC, 7));
    EXPECT_EQ(answers[2], ack(MQTTP_PUBCOMP, 7));
    EXPECT_EQ(g_ev.with([] { return g_ev.messages; }), std::vector<std::string>{"q/2=once"});
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    finished = true;
  });
}

}  // namespace

// A broker that queues a burst for the client sends it as fast as TCP takes
// it: every message arrives, once and in order, and the connection stays up.
struct flood_case {
  int qos;
  int count;
};
class MqttFlood : public MqttPeer, public testing::WithParamInterface<flood_case> {};

TEST_P(MqttFlood, ABrokersBurstArrivesWholeAndInOrderWithTheConnectionUp) {
  if (system("command -v mosquitto_pub >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mosquitto clients";
  const flood_case fc = GetParam();
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  // mosquitto holds 20 messages in flight and by default drops what it
  // queues past 1000 for a client slower than the burst: on a loaded host
  // any client is, so the queue is unbounded and how fast the client reads
  // is the benchmark's to judge, not this test's.
  broker b(link.ns(), dir_, 1883, "max_queued_messages 0\n");
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1883, "hx-flood");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "flood/#", fc.qos), 0);
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 1; })) << slurp(b.log);
    std::string out;
    // seq writes one number per line and mosquitto_pub -l publishes each line as a message, so the
    // payloads are "1" to the count and show order as well as completeness.
    const int rc = link.run_in_ns("sh -c 'seq 1 " + std::to_string(fc.count) + " | mosquitto_pub -h " + kHost +
                                      " -t flood/in -q " + std::to_string(fc.qos) + " -l'",
                                  &out, 120);
    ASSERT_EQ(rc, 0) << out;
    auto dropped = [&] { return b.text().find("Outgoing messages are being dropped") != std::string::npos; };
    // Counts the looks so that the broker's log is read at every fiftieth one, about twice a
    // second. The log is verbose and grows with each message, and reading it at each look would
    // slow the test itself.
    uint32_t looks = 0;
    const bool all = wait_for(
        [&] {
          // Also true when the connection is lost or the broker reports drops, so a failed run
          // ends early; the assertions after it tell which case it was. The null check comes
          // before the state is read.
          return count_of(g_ev.messages) >= static_cast<size_t>(fc.count) || zubo_mqtt_conn_of(h) == nullptr ||
                 zubo_mqtt_conn_of(h)->state != MQTT_MQTT_CONNECTED || (++looks % 50 == 0 && dropped());
        },
        180);
    const std::vector<std::string> m = g_ev.with([] { return g_ev.messages; });
    EXPECT_TRUE(all) << "waited for " << fc.count << " messages, got " << m.size();
    EXPECT_FALSE(dropped()) << "the broker dropped messages it queued for the client";
    // Exactly the count: a message delivered twice would make the list too long.
    ASSERT_EQ(m.size(), static_cast<size_t>(fc.count)) << "the connection is " << mqtt_state_name(zubo_mqtt_conn_of(h)->state);
    // Message 0 must be "flood/in=1". ASSERT stops at the first mismatch, since one lost message
    // would shift all those behind it.
    for (int i = 0; i < fc.count; i++) ASSERT_EQ(m[i], "flood/in=" + std::to_string(i + 1)) << "message " << i;
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(g_ev.with([] { return g_ev.connect; }), std::vector<int32_t>{0}) << "no DYING event";
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
}

// QoS 2 takes four packets per message in place of two, and runs with fewer messages.
INSTANTIATE_TEST_SUITE_P(Bursts, MqttFlood, testing::Values(flood_case{1, 3000}, flood_case{2, 1000}),
                         [](const testing::TestParamInfo<flood_case> &i) {
                           return "Qos" + std::to_string(i.param.qos) + "x" + std::to_string(i.param.count);
                         });

// A broker's second answer to one publish (its reply to a copy sent again)
// finds nothing in flight: it is ignored and the connection carries on.
struct late_ack_case {
  const char *name;
  int qos;
  // What the broker sends for the publish's id, in order ("PUBREL" is read).
  std::vector<const char *> script;
};
// The fixture of MqttPeer with a script of acknowledgements as its parameter.
class MqttLateAck : public MqttPeer, public testing::WithParamInterface<late_ack_case> {};

TEST_P(MqttLateAck, AnAcknowledgementForAnIdNotInFlightIsIgnored) {
  const late_ack_case lc = GetParam();
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &self) {
    if (!accept_connect(fd)) return;
    bytes pub = read_packet(fd);
    const uint16_t id = id_of_publish(pub);
    // Each step is sent, or for PUBREL awaited, in turn. Two steps in a row that send go out back
    // to back, so the duplicate arrives right behind the real answer.
    for (const char *step : lc.script) {
      const std::string s(step);
      if (s == "PUBREL") {
        bytes p = read_packet(fd);
        if (p.empty() || (p[0] >> 4) != MQTTP_PUBREL) {
          self.failure = "no PUBREL";
          return;
        }
      } else {
        // Any step that is not PUBREL, PUBACK or PUBREC is sent as a PUBCOMP.
        write_all(fd, ack(s == "PUBACK" ? MQTTP_PUBACK : s == "PUBREC" ? MQTTP_PUBREC : MQTTP_PUBCOMP, id));
      }
    }
    for (;;) {
      // After the script this loop acknowledges the probe publish, which the test sends to see
      // whether the connection still works. A PUBREL sent once more is read and dropped.
      bytes p = read_packet(fd);
      if (p.empty() || (p[0] >> 4) == MQTTP_DISCONNECT) return;
      if ((p[0] >> 4) == MQTTP_PUBLISH) write_all(fd, ack(MQTTP_PUBACK, id_of_publish(p)));
    }
  });
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-late");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    uint16_t id = 0, probe = 0;
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "o", reinterpret_cast<const uint8_t *>("1"), 1, lc.qos, 0, &id), 0);
    // A QoS 1 publish gives one event (PUBACK), a QoS 2 publish two (PUBREC and PUBCOMP).
    const size_t events = lc.qos == 1 ? 1 : 2;
    // More than one connect event means the connection was lost, and waiting longer would be
    // pointless.
    ASSERT_TRUE(wait_for([&] { return g_ev.with([&] { return g_ev.pubs.size() >= events || g_ev.connect.size() > 1; }); }))
        << "waited for the publish's " << events << " events";
    // The duplicate went in right behind the real answer: a publish after
    // it shows the connection still carries packets both ways.
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "o", reinterpret_cast<const uint8_t *>("2"), 1, 1, 0, &probe), 0)
        << "the connection is " << mqtt_state_name(zubo_mqtt_conn_of(h)->state);
    ASSERT_TRUE(wait_for([&] { return g_ev.with([&] { return g_ev.pubs.size() > events || g_ev.connect.size() > 1; }); }))
        << "waited for the probe's PUBACK";
    std::vector<std::vector<uint32_t>> want;
    if (lc.qos == 1) want = {{4, 1, id}, {4, 1, probe}};
    else want = {{5, 2, id}, {7, 2, id}, {4, 1, probe}};
    // The exact list shows that the duplicate added no event of its own and was not taken for the
    // probe's acknowledgement.
    EXPECT_EQ(g_ev.with([] { return g_ev.pubs; }), want);
    EXPECT_EQ(g_ev.with([] { return g_ev.connect; }), std::vector<int32_t>{0}) << "no DYING event";
    EXPECT_EQ(zubo_mqtt_conn_of(h)->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
  });
  EXPECT_EQ(fb.failure, "");
}

// In PubrecAgainBeforePubcomp the publish is already waiting for its PUBCOMP when the second
// PUBREC comes, so the id is known but the step is past. In the other three the exchange is over
// and the id is no longer in use.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, MqttLateAck,
    testing::Values(late_ack_case{"PubackTwice", 1, {"PUBACK", "PUBACK"}},
                    late_ack_case{"PubrecAgainBeforePubcomp", 2, {"PUBREC", "PUBREL", "PUBREC", "PUBCOMP"}},
                    late_ack_case{"PubrecAgainAfterPubcomp", 2, {"PUBREC", "PUBREL", "PUBCOMP", "PUBREC"}},
                    late_ack_case{"PubcompTwice", 2, {"PUBREC", "PUBREL", "PUBCOMP", "PUBCOMP"}}),
    [](const testing::TestParamInfo<late_ack_case> &i) { return std::string(i.param.name); });

// QoS 2 through the family across a dropped connection of a session that
// is not clean: the relay drops one packet of the exchange of a message the
// handle publishes to its own subscription, and cuts. The handle connects
// again (on the dead connection, or after a disconnect) and the message
// reaches the subscriber once; a second message after it shows that no
// copy of the first is still to come.
enum class reconnect_way { on_the_dead_handle, disconnect_then_connect };
// One run of the test: which packet is lost, and how the handle gets back to its session.
struct cut_case {
  const char *name;
  relay::direction dir;
  mqttp_type type;  // the packet dropped, the first of its kind that way
  reconnect_way way;
};
class MqttCut : public MqttPeer, public testing::WithParamInterface<cut_case> {};

TEST_P(MqttCut, Qos2IsExactlyOnceAcrossTheCut) {
  const cut_case cc = GetParam();
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  broker b(link.ns(), dir_, 1883);
  ASSERT_TRUE(b.ready()) << slurp(b.log);
  // armed stays false while the handle connects and subscribes, so those packets pass and the
  // first packet that can be dropped belongs to the message's exchange.
  std::atomic<bool> dropped{false}, armed{false};
  // The filter refers to r inside its own initializer. It is called when packets flow, and those
  // start with the connect further down, after r is complete.
  relay r(link.ns(), 1885, 1883, [&](int conn, relay::direction d, const bytes &p) {
    if (conn != 0 || !armed) return true;
    if (dropped) return false;  // nothing more goes through before the cut
    if (d != cc.dir || (p[0] >> 4) != cc.type) return true;
    dropped = true;
    // The relay looks at cut once the packets of the current read are through the filter. The
    // check of dropped above keeps those from passing in the meantime.
    r.cut = true;
    return false;
  });
  ASSERT_EQ(r.state.load(), 1);
  run(link, [&] {
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1885, "hx-cut2", 0);
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    ASSERT_EQ(zubo_mqtt_subscribe(h, "cut/#", 2), 0);
    ASSERT_TRUE(wait_for([] { return count_of(g_ev.subs) == 1; })) << slurp(b.log);
    armed = true;
    uint16_t id = 0, end = 0;
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "cut/m", reinterpret_cast<const uint8_t *>("M"), 1, 2, 0, &id), 0);
    // Event 1 is the first connect's, event 2 the loss.
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size() == 2; }); }))
        << "waited for the cut's DYING event; dropped " << dropped.load();
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[1]; }), MQTT_EV_DYING);
    if (cc.way == reconnect_way::disconnect_then_connect) {
      // Here the handle lets go of the dead connection first, so the open exchange has to survive
      // without a holder.
      ASSERT_EQ(zubo_mqtt_disconnect(h), 0);
      ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    } else {
      ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0) << "a connect on the handle of the dead connection";
    }
    ASSERT_TRUE(wait_for([] { return g_ev.with([] { return g_ev.connect.size() == 3; }); }))
        << "waited for the reconnect's event";
    // Unlike the first connect's 0, the code here is MQTT_EV_CONNECTED, and in both ways of
    // reconnecting exactly one event is expected.
    EXPECT_EQ(g_ev.with([] { return g_ev.connect[2]; }), MQTT_EV_CONNECTED);
    ASSERT_TRUE(wait_for([&] { return zubo_mqtt_conn_of(h) && zubo_mqtt_conn_of(h)->state == MQTT_MQTT_CONNECTED; }));
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "cut/end", reinterpret_cast<const uint8_t *>("E"), 1, 2, 0, &end), 0);
    // Both conditions are needed: the PUBCOMP ends the handle's own publish, and the message shows
    // that the broker's delivery came through.
    auto done = [&] {
      return g_ev.with([&] {
        return std::count(g_ev.pubs.begin(), g_ev.pubs.end(), std::vector<uint32_t>{7, 2, end}) == 1 &&
               std::find(g_ev.messages.begin(), g_ev.messages.end(), "cut/end=E") != g_ev.messages.end();
      });
    };
    ASSERT_TRUE(wait_for(done)) << "waited for the second message and its PUBCOMP; messages: "
                                << g_ev.with([] { return g_ev.messages.size(); });
    // Compared unsorted: the first message comes before the second, and a repeated "cut/m=M" would
    // make the list longer.
    EXPECT_EQ(g_ev.with([] { return g_ev.messages; }), (std::vector<std::string>{"cut/m=M", "cut/end=E"}));
    EXPECT_EQ(g_ev.with([&] { return std::count(g_ev.pubs.begin(), g_ev.pubs.end(), std::vector<uint32_t>{7, 2, id}); }), 1)
        << "the first message's PUBCOMP, once";
    // Without this a run in which the chosen packet never passed would prove nothing.
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
}

// Seven points in the exchange times two ways to reconnect give 14 cases. The message goes to the
// handle's own subscription, so "Our" and "Brokers" packets cover its way out as well as its way
// back.
std::vector<cut_case> cut_cases() {
  const struct {
    const char *name;
    relay::direction dir;
    mqttp_type type;
  } points[] = {
      {"OurPublish", relay::to_broker, MQTTP_PUBLISH},   {"BrokersPubrec", relay::to_client, MQTTP_PUBREC},
      {"OurPubrel", relay::to_broker, MQTTP_PUBREL},     {"BrokersPubcomp", relay::to_client, MQTTP_PUBCOMP},
      {"OurPubrec", relay::to_broker, MQTTP_PUBREC},     {"BrokersPubrel", relay::to_client, MQTTP_PUBREL},
      {"OurPubcomp", relay::to_broker, MQTTP_PUBCOMP},
  };
  std::vector<cut_case> v;
  for (const auto &p : points) {
    v.push_back({p.name, p.dir, p.type, reconnect_way::on_the_dead_handle});
    v.push_back({p.name, p.dir, p.type, reconnect_way::disconnect_then_connect});
  }
  return v;
}

// The name joins the lost packet and the way back, for example
// OurPublishThenConnectOnTheDeadHandle. Names must be unique, and the packet's name alone would
// occur twice.
INSTANTIATE_TEST_SUITE_P(CutPoints, MqttCut, testing::ValuesIn(cut_cases()), [](const testing::TestParamInfo<cut_case> &i) {
  return std::string(i.param.name) +
         (i.param.way == reconnect_way::on_the_dead_handle ? "ThenConnectOnTheDeadHandle" : "ThenDisconnectAndConnect");
});

namespace {

// Publishes QoS 0 messages of 4 KB to "fill" until `backlog` of them wait in
// the transmit queue (the broker reads nothing, so the socket's buffers
// fill); the number published, or 0 when they could not be queued.
int fill_until_queued(uint32_t h, mqtt_conn *conn, int backlog = 1) {
  // Each message is 4096 times one letter, picked by its number modulo 26: 0 gives 'a', 27 gives
  // 'b'. is_fill recomputes it to recognise the message. The loop is bounded at 2000 messages,
  // about 8 MB, in case the socket keeps taking them.
  std::string payload(4096, 'a');
  for (int i = 0; i < 2000; i++) {
    std::fill(payload.begin(), payload.end(), static_cast<char>('a' + i % 26));
    if (zubo_mqtt_publish(h, "fill", reinterpret_cast<const uint8_t *>(payload.data()),
                          static_cast<int32_t>(payload.size()), 0, 0) != 0)
      return 0;
    // The MQTT task sends from this queue and unlinks records, so the list is walked under the
    // connection's lock.
    MQTT_LOCK(conn->mutex);
    int waiting = 0;
    for (const mqtt_tx_record *r = conn->tx; r; r = r->next)
      if (r->sent < r->len) waiting++;
    MQTT_UNLOCK(conn->mutex);
    // i counts from 0, so i + 1 is the number published. Records sent in full that await an
    // acknowledgement do not count as waiting, so an open QoS 1 publish does not disturb the
    // result.
    if (waiting >= backlog) return i + 1;
  }
  return 0;
}

// True when p is the i-th message fill_until_queued published.
bool is_fill(const bytes &p, int i) {
  mqttp_publish pub{};
  if (mqttp_deserialize_publish(&pub, p.data(), p.size()) != 1 || pub.qos != 0) return false;
  if (std::string(pub.topic.data, pub.topic.len) != "fill" || pub.payload_len != 4096) return false;
  // All bytes are compared, so a packet with foreign bytes in the middle fails even when its
  // header is intact.
  return std::all_of(pub.payload, pub.payload + pub.payload_len,
                     [i](uint8_t c) { return c == static_cast<uint8_t>('a' + i % 26); });
}

}  // namespace

// A connect of an identity whose last holder has just disconnected, while
// that connection still sends its queued packets and its DISCONNECT, gets a
// connection of its own: the old one is on its way out, however its end goes
// (the broker reads the rest, or resets it).
struct unheld_case {
  const char *name;
  bool broker_resets;
};
class MqttUnheld : public MqttPeer, public testing::WithParamInterface<unheld_case> {};

TEST_P(MqttUnheld, AConnectAfterTheLastDisconnectNeverTakesTheLeavingConnection) {
  const unheld_case uc = GetParam();
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<bool> stop{false}, probe{false};
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &self) {
    if (!accept_connect(fd)) return;
    // The first connection is not read until the second one is up.
    pollfd lp{self.listener, POLLIN, 0};
    // The first connection goes unread all this time. With the small receive buffer the client's
    // queue stalls, and its DISCONNECT stays behind the fills.
    while (!stop && poll(&lp, 1, 100) != 1) {
    }
    if (stop) return;
    int second = accept(self.listener, nullptr, nullptr);
    if (!accept_connect(second)) {
      close(second);
      return;
    }
    if (uc.broker_resets) {
      // Closed with a reset; the number stays the script's (on /dev/null),
      // for the fake broker's own close.
      linger l{1, 0};
      // With linger on and a time of 0, closing the socket discards what is pending and sends a
      // reset in place of an orderly end.
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      int nul = open("/dev/null", O_RDONLY);
      // dup2 closes the socket that fd stood for, which sends the reset, and puts /dev/null in its
      // place in one step. The number is thus not free for another thread's open before the fake
      // broker closes it.
      dup2(nul, fd);
      close(nul);
    } else if (!peer_closes(fd)) {
      self.failure = "the first connection was not closed";
    }
    for (;;) {
      bytes p = read_packet(second);
      if (p.empty() || (p[0] >> 4) == MQTTP_DISCONNECT) break;
      mqttp_publish pub{};
      if (mqttp_deserialize_publish(&pub, p.data(), p.size()) == 1 &&
          std::string(pub.topic.data, pub.topic.len) == "probe")
        probe = true;
    }
    close(second);
  }, 4096);
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    // Sets stop when the body is left by any path, including the return of a failed ASSERT. The
    // script's wait for a second connection would otherwise go on for good, and the broker's
    // destructor with it.
    struct stop_broker {
      std::atomic<bool> &s;
      ~stop_broker() { s = true; }
    } guard{stop};
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-unheld");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    mqtt_conn *first = zubo_mqtt_conn_of(h);
    // Enough waits that the queue is not sent out before the disconnect.
    ASSERT_GT(fill_until_queued(h, first, 4), 0) << "no publish had to wait";
    ASSERT_EQ(zubo_mqtt_disconnect(h), 0);
    // Directly after the disconnect, while the fills keep the old connection in the list with the
    // same identity.
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    mqtt_conn *again = zubo_mqtt_conn_of(h);
    // The old connection still exists at this point, so a different pointer means a different
    // connection and not the same memory used again.
    ASSERT_NE(again, first);
    ASSERT_EQ(again->state, MQTT_MQTT_CONNECTED);
    // True when the new connection is the one entry in the list. The list is read under the client
    // lock because the task removes the old connection from it.
    auto only_again = [&] {
      MQTT_LOCK(mqtt_client_lock);
      const bool only = mqtt_conn_list == again && again->next == nullptr;
      MQTT_UNLOCK(mqtt_client_lock);
      return only;
    };
    EXPECT_TRUE(wait_for(only_again, 60)) << "the leaving connection is still listed";
    // A message over the new connection after the old one has gone, to show that its end did not
    // take the new one along.
    ASSERT_EQ(zubo_mqtt_publish(h, "probe", reinterpret_cast<const uint8_t *>("p"), 1, 0, 0), 0);
    EXPECT_TRUE(wait_for([&] { return probe.load(); }, 60));
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
  EXPECT_EQ(fb.failure, "");
}

INSTANTIATE_TEST_SUITE_P(Ends, MqttUnheld,
                         testing::Values(unheld_case{"BrokerReadsTheRest", false}, unheld_case{"BrokerResets", true}),
                         [](const testing::TestParamInfo<unheld_case> &i) { return std::string(i.param.name); });

// A QoS 1 publish whose PUBACK is overdue is sent again only between whole
// packets: while a later packet is cut on the wire (the broker stopped
// reading), the copy waits for its end.
TEST_F(MqttPeer, AnOverduePublishIsSentAgainOnlyBetweenWholePackets) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::atomic<bool> go{false}, stop{false};
  // How many packets precede the copy. The test stores it before it sets go, and the script reads
  // it after go.
  std::atomic<int> fills{0};
  std::vector<bytes> seen;
  std::mutex m;
  fake_broker fb(link.ns(), 1884, [&](int fd, fake_broker &) {
    if (!accept_connect(fd)) return;
    // The QoS 1 publish, read but not acknowledged. Its id is needed for the PUBACK that ends the
    // test's exchange.
    bytes first = read_packet(fd);
    while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stop) return;
    // The fills, then the publish's copy (bounded: a stream out of step
    // reads as a length that never completes).
    for (int i = 0; i <= fills; i++) {
      bytes p = read_packet(fd, 20000);
      std::lock_guard<std::mutex> g(m);
      seen.push_back(p);
      if (p.empty()) return;
    }
    write_all(fd, ack(MQTTP_PUBACK, id_of_publish(first)));
    while (!stop) {
      bytes p = read_packet(fd, 100);
      if (!p.empty() && (p[0] >> 4) == MQTTP_DISCONNECT) return;
    }
  }, 4096);
  ASSERT_EQ(fb.failure, "");
  run(link, [&] {
    // Lets the script's loops end when an assertion leaves the body early.
    struct stop_broker {
      std::atomic<bool> &s;
      ~stop_broker() { s = true; }
    } guard{stop};
    uint32_t h = new_handle();
    zubo_mqtt_config cfg = app_config(1884, "hx-whole");
    ASSERT_EQ(zubo_mqtt_connect(h, &cfg), 0);
    mqtt_conn *conn = zubo_mqtt_conn_of(h);
    uint16_t id = 0;
    ASSERT_EQ(zubo_mqtt_publish_ext(h, "r", reinterpret_cast<const uint8_t *>("1"), 1, 1, 0, &id), 0);
    // Enough waits that the socket's buffer stays full past the overdue
    // PUBACK, with one of the waiting packets cut.
    const int n = fill_until_queued(h, conn, 8);
    ASSERT_GT(n, 0) << "no publish had to wait";
    // Finds the publish by its id and the PUBACK it awaits, under the lock because the task may
    // change the queue. A record that is not found counts as not due.
    auto overdue = [&] {
      MQTT_LOCK(conn->mutex);
      const mqtt_tx_record *r = conn->tx;
      while (r && !(r->awaited == MQTTP_PUBACK && r->msg_id == id)) r = r->next;
      const bool due = r && net_cticks() - r->time >= MQTT_RETRANSMIT_CTICKS;
      MQTT_UNLOCK(conn->mutex);
      return due;
    };
    // Only once the PUBACK is overdue, with the socket still blocked, is the client tempted to
    // send the copy into the middle of a cut packet. The broker starts to read after that.
    ASSERT_TRUE(wait_for(overdue, 60)) << "waited for the PUBACK to be overdue";
    fills = n;
    go = true;
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> g(m);
      return seen.size() == static_cast<size_t>(n) + 1 || (!seen.empty() && seen.back().empty());
    }, 90));
    {
      std::lock_guard<std::mutex> g(m);
      ASSERT_EQ(seen.size(), static_cast<size_t>(n) + 1);
      // The fills come out whole and in order: a copy put into the middle of one would break that
      // packet or shift those behind it.
      for (int i = 0; i < n; i++) ASSERT_TRUE(is_fill(seen[i], i)) << "fill " << i << " of " << n;
      ASSERT_FALSE(seen[n].empty());
      // 0x3A is a QoS 1 PUBLISH with DUP. It comes as packet n, counted from 0, right after the
      // last fill.
      EXPECT_EQ(seen[n][0], 0x3A) << "the publish's copy, with DUP";
      EXPECT_EQ(id_of_publish(seen[n]), id);
    }
    EXPECT_EQ(conn->state, MQTT_MQTT_CONNECTED);
    EXPECT_EQ(zubo_mqtt_disconnect(h), 0);
  });
}
